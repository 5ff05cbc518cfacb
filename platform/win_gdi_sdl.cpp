// The SDL display backend. SDL's video calls belong to the thread that started SDL video, so
// one display thread owns all of it: other threads hand it requests and frames, and it
// carries SDL's window events back into the window layer.
#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_gdi_internal.h"
#include "platform/win_sdl_env.h"

using namespace win_gdi_internal;

namespace {

struct display_window {
    SDL_Window* window = nullptr;
    uint32_t sdl_id = 0;
    int width = 0; // the size asked for; SDL reports others as a user's resize
    int height = 0;
    std::vector<uint32_t> frame; // the latest frame, kept to show again when exposed
    int frame_width = 0;
    int frame_height = 0;
    bool frame_pending = false;
    uint64_t presented = 0;
};

struct display_state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> requests; // run on the display thread
    std::map<HWND, display_window> windows;
    bool started = false;
    bool opened = false;
    const char* driver = nullptr; // SDL's static name of the video driver opened
    uint32_t wake_event = 0;
    monitor_layout layout;
    std::thread thread;
};

display_state& ds()
{
    static display_state* s = new display_state(); // lives until the process ends
    return *s;
}

// Runs fn on the display thread and waits for it.
void run_on_display(std::function<void()> fn)
{
    display_state& s = ds();
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.opened) return;
        s.requests.push_back([&] {
            fn();
            std::lock_guard<std::mutex> l(s.mu);
            done = true;
            s.cv.notify_all();
        });
    }
    // No event is pushed from this thread: on X11 that sends a wake-up to a window the display
    // thread may be destroying, and the X error it draws ends the process. The display loop
    // takes the queue within its short wait instead.
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait(lock, [&] { return done; });
}

void wake_display()
{
    // The display loop looks at its queue every few milliseconds (see run_on_display).
}

// Display thread: converts a window's latest frame onto its SDL surface and shows it. The
// frame is converted under the lock, straight from where sdl_present left it.
void show_frame(HWND hwnd, bool exposed)
{
    display_state& s = ds();
    SDL_Window* win;
    bool converted = false, fresh;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end() || (!exposed && !it->second.frame_pending)) return;
        display_window& w = it->second;
        fresh = w.frame_pending;
        w.frame_pending = false;
        win = w.window;
        SDL_Surface* surf = SDL_GetWindowSurface(win);
        if (surf && w.frame_width > 0 && w.frame_height > 0) {
            int cw = std::min(w.frame_width, surf->w), ch = std::min(w.frame_height, surf->h);
            if (SDL_MUSTLOCK(surf)) SDL_LockSurface(surf);
            SDL_ConvertPixels(cw, ch, SDL_PIXELFORMAT_RGB888, w.frame.data(), w.frame_width * 4,
                              surf->format->format, surf->pixels, surf->pitch);
            if (SDL_MUSTLOCK(surf)) SDL_UnlockSurface(surf);
            converted = true;
        }
    }
    if (converted) SDL_UpdateWindowSurface(win);
    // Showing a frame again for an exposed window is no new picture.
    if (!fresh) return;
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.windows.find(hwnd);
    if (it != s.windows.end()) it->second.presented++;
    s.cv.notify_all();
}

HWND hwnd_of(uint32_t sdl_id)
{
    display_state& s = ds();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& kv : s.windows)
        if (kv.second.sdl_id == sdl_id) return kv.first;
    return 0;
}

void handle_event(const SDL_Event& e)
{
    if (e.type != SDL_WINDOWEVENT) return;
    HWND hwnd = hwnd_of(e.window.windowID);
    if (!hwnd) return;
    switch (e.window.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
        display_state& s = ds();
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            display_window& w = s.windows[hwnd];
            if (w.width != e.window.data1 || w.height != e.window.data2) {
                w.width = e.window.data1;
                w.height = e.window.data2;
                changed = true;
            }
        }
        if (changed) display_resized(hwnd, e.window.data1, e.window.data2);
        break;
    }
    case SDL_WINDOWEVENT_CLOSE: display_closed(hwnd); break;
    case SDL_WINDOWEVENT_EXPOSED: show_frame(hwnd, true); break;
    default: break;
    }
}


bool read_layout(monitor_layout* layout)
{
    int n = SDL_GetNumVideoDisplays();
    if (n < 1) return false;
    layout->monitors.clear();
    for (int i = 0; i < n; i++) {
        SDL_Rect r;
        if (SDL_GetDisplayBounds(i, &r) != 0) return false;
        layout->monitors.push_back(RECT{r.x, r.y, r.x + r.w, r.y + r.h});
    }
    SDL_DisplayMode mode;
    layout->bits_per_pixel = 32;
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0 && SDL_BYTESPERPIXEL(mode.format) < 4)
        layout->bits_per_pixel = SDL_BYTESPERPIXEL(mode.format) * 8;
    return true;
}

// Short enough that frames and requests queued by other threads wait no longer than a
// frame's fraction for the display thread.
constexpr int kDisplayWaitMs = 4;

void display_loop()
{
    display_state& s = ds();
    for (;;) {
        SDL_Event e;
        // Frames and requests queued by other threads are taken after each short wait.
        if (SDL_WaitEventTimeout(&e, kDisplayWaitMs)) {
            do {
                handle_event(e);
            } while (SDL_PollEvent(&e));
        }
        std::deque<std::function<void()>> requests;
        std::vector<HWND> pending;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            requests.swap(s.requests);
            for (auto& kv : s.windows)
                if (kv.second.frame_pending) pending.push_back(kv.first);
        }
        for (auto& r : requests) r();
        for (HWND h : pending) show_frame(h, false);
    }
}

bool sdl_open()
{
    display_state& s = ds();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.started) return s.opened;
    s.started = true;
    bool result = false, answered = false;
    s.thread = std::thread([&] {
        // The window system's own framebuffer: an accelerated one would make the window again.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        win_sdl_env::quiet_sdl_log();
        bool ok = win_sdl_env::prepare_video() && SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        // SDL falls back to a driver without a display; that is no display for us.
        const char* driver = ok ? SDL_GetCurrentVideoDriver() : nullptr;
        if (ok && win_sdl_env::no_device_driver(driver, "SDL_VIDEODRIVER")) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            ok = false;
        }
        monitor_layout layout;
        if (ok) ok = read_layout(&layout);
        uint32_t wake = ok ? SDL_RegisterEvents(1) : (uint32_t)-1;
        ok = ok && wake != (uint32_t)-1;
        if (!ok) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        {
            std::lock_guard<std::mutex> l(s.mu);
            s.opened = ok;
            s.driver = ok ? driver : nullptr;
            s.wake_event = wake;
            s.layout = layout;
            result = ok;
            answered = true;
            s.cv.notify_all();
        }
        if (ok) display_loop();
    });
    s.cv.wait(lock, [&] { return answered; });
    if (result)
        s.thread.detach(); // serves until the process ends
    else
        s.thread.join();
    return result;
}

void sdl_create(HWND hwnd, const char* title, int x, int y, int width, int height, bool visible,
                bool resizable)
{
    std::string t = title ? title : "";
    run_on_display([&] {
        Uint32 flags = (visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN) |
                       (resizable ? SDL_WINDOW_RESIZABLE : 0);
        SDL_Window* win =
            SDL_CreateWindow(t.c_str(), x, y, std::max(1, width), std::max(1, height), flags);
        if (!win) return;
        display_window w;
        w.window = win;
        w.sdl_id = SDL_GetWindowID(win);
        w.width = width;
        w.height = height;
        display_state& s = ds();
        std::lock_guard<std::mutex> lock(s.mu);
        s.windows[hwnd] = std::move(w);
    });
}

void sdl_destroy(HWND hwnd)
{
    run_on_display([&] {
        display_state& s = ds();
        SDL_Window* win = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            auto it = s.windows.find(hwnd);
            if (it == s.windows.end()) return;
            win = it->second.window;
            s.windows.erase(it);
            s.cv.notify_all();
        }
        SDL_DestroyWindow(win);
    });
}

void sdl_show(HWND hwnd, bool visible, bool minimised)
{
    run_on_display([&] {
        display_state& s = ds();
        SDL_Window* win;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            auto it = s.windows.find(hwnd);
            if (it == s.windows.end()) return;
            win = it->second.window;
        }
        if (!visible)
            SDL_HideWindow(win);
        else if (minimised)
            SDL_MinimizeWindow(win);
        else {
            SDL_ShowWindow(win);
            SDL_RestoreWindow(win);
        }
    });
}

void sdl_resize(HWND hwnd, int x, int y, int width, int height)
{
    run_on_display([&] {
        display_state& s = ds();
        SDL_Window* win;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            auto it = s.windows.find(hwnd);
            if (it == s.windows.end()) return;
            it->second.width = width;
            it->second.height = height;
            win = it->second.window;
        }
        SDL_SetWindowSize(win, std::max(1, width), std::max(1, height));
        SDL_SetWindowPosition(win, x, y);
    });
}

void sdl_present(HWND hwnd, const uint32_t* pixels, int width, int height)
{
    display_state& s = ds();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end()) return;
        display_window& w = it->second;
        w.frame.assign(pixels, pixels + (size_t)width * height);
        w.frame_width = width;
        w.frame_height = height;
        w.frame_pending = true;
    }
    wake_display();
}

uint64_t sdl_presented(HWND hwnd)
{
    display_state& s = ds();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? 0 : it->second.presented;
}

bool sdl_wait_presented(HWND hwnd, uint64_t after, DWORD ms)
{
    display_state& s = ds();
    std::unique_lock<std::mutex> lock(s.mu);
    return s.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        auto it = s.windows.find(hwnd);
        return it == s.windows.end() || it->second.presented > after;
    }) && s.windows.count(hwnd);
}

bool sdl_native_window(HWND hwnd, uint64_t* id)
{
    // Asked each time: SDL may have made the window system's window anew.
    uint64_t native = 0;
    run_on_display([&] {
        display_state& s = ds();
        SDL_Window* win;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            auto it = s.windows.find(hwnd);
            if (it == s.windows.end()) return;
            win = it->second.window;
        }
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(win, &info) && info.subsystem == SDL_SYSWM_X11)
            native = (uint64_t)info.info.x11.window;
    });
    *id = native;
    return native != 0;
}

bool sdl_screen(monitor_layout* layout)
{
    display_state& s = ds();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.opened) return false;
    *layout = s.layout;
    return true;
}

} // namespace

namespace win_gdi_internal {

const char* sdl_video_driver()
{
    display_state& s = ds();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.opened ? s.driver : nullptr;
}

const backend sdl_backend = {
    .name = "sdl",
    .open = sdl_open,
    .create = sdl_create,
    .destroy = sdl_destroy,
    .show = sdl_show,
    .resize = sdl_resize,
    .present = sdl_present,
    .presented = sdl_presented,
    .wait_presented = sdl_wait_presented,
    .native_window = sdl_native_window,
    .screen = sdl_screen,
};

} // namespace win_gdi_internal
