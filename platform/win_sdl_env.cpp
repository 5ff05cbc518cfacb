#include "platform/win_sdl_env.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win_waveout.h"

namespace {

std::atomic<WinWaveOutMessageHook> g_message_hook{nullptr};

// The sound library's handler form: file, line, function, error, format, arguments.
void sound_library_message(const char* file, int line, const char* function, int err,
                           const char* format, ...)
{
    const WinWaveOutMessageHook hook = g_message_hook.load();
    if (!hook) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line_text[700];
    std::snprintf(line_text, sizeof line_text, "sound library: %s:%d (%s) %s%s%s\n",
                  file ? file : "?", line, function ? function : "?", text, err ? ": " : "",
                  err ? std::strerror(err < 0 ? -err : err) : "");
    hook(line_text);
}

// SDL's own log (its drivers' notices, such as the disk sound driver's) goes the same way as
// the sound library's messages instead of onto the standard error stream.
void sdl_message(void*, int, SDL_LogPriority priority, const char* message)
{
    const WinWaveOutMessageHook hook = g_message_hook.load();
    if (!hook) return;
    static const char* const names[] = {"",     "VERBOSE", "DEBUG",   "INFO",
                                        "WARN", "ERROR",   "CRITICAL"};
    const int p = int(priority);
    char line_text[700];
    std::snprintf(line_text, sizeof line_text, "SDL: %s: %s\n",
                  p > 0 && p < int(SDL_NUM_LOG_PRIORITIES) ? names[p] : "?",
                  message ? message : "");
    hook(line_text);
}

bool set(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

} // namespace

void win_waveout_set_message_hook(WinWaveOutMessageHook hook)
{
    g_message_hook.store(hook);
}

namespace win_sdl_env {

bool prepare_video()
{
    if (set("SDL_VIDEODRIVER") || set("WAYLAND_DISPLAY")) return true;
    if (!set("DISPLAY")) return false;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    return true;
}

bool no_device_driver(const char* name, const char* env_name)
{
    if (!name) return true;
    const char* asked = std::getenv(env_name);
    if (asked && SDL_strcasecmp(asked, name) == 0) return false;
    for (const char* n : {"offscreen", "dummy", "disk", "evdev"})
        if (SDL_strcasecmp(name, n) == 0) return true;
    return false;
}

void quiet_sdl_log()
{
    static std::once_flag once;
    std::call_once(once, [] { SDL_LogSetOutputFunction(sdl_message, nullptr); });
}

void quiet_sound_library()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The same library SDL loads for its sound driver; not linked, since SDL may not use it.
        void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) return;
        using handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using setter = int (*)(handler);
        const setter set_handler =
            reinterpret_cast<setter>(dlsym(lib, "snd_lib_error_set_handler"));
        if (set_handler) set_handler(sound_library_message);
        // Kept open: the handler must stay installed while SDL uses the library.
    });
}

} // namespace win_sdl_env
