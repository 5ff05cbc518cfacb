// ov8host: the command-line host. It embeds the control as a page does: it registers the
// control's module into its registry folder, creates the control by ProgID, hands it the
// URL and options by name, calls Play and prints what it polls every 500 ms until the end
// of the stream, a time limit, Ctrl-C or "stop" on its input; its input takes the verbs
// play, pause, ff N, rw N, seek MS, vol N and stop.
//
//   ov8host [--headless] [--seconds N] [--options TEXT] [--verbose] [--pcm-dump FILE]
//           [--register] [--log-dir DIR] [--log-level N] [--auth-dir DIR] [--help] URL
//
// --pcm-dump appends every PCM block queued on the sound device to FILE, for tests that
// compare what reached the device with a decoder's own output.
//
// Exit status 0 when the play ended without an error (a warning such as a stream that
// nothing decodes is shown, not an error), 1 after an error, 2 for unusable arguments.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cctype>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <iostream>
#include <thread>

#include "host/ov8host_control.h"
#include "platform/win_ddraw.h"
#include "platform/win_gdi.h"
#include "platform/win_thread.h"
#include "platform/win_registry.h"
#include "platform/win_waveout.h"
#include "zel_util/ms_timer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

namespace {

std::atomic<int> g_interrupted{0};

void on_signal(int)
{
    g_interrupted.store(1);
}

// The engine's records go to the standard error stream; without --verbose only errors.
int g_log_level = ZELLOG_ERROR;

int host_log(void*, int level, const char* format, va_list args)
{
    if (level > g_log_level) return 0;
    // Without --verbose a log file takes the errors in our place: the front end's hook for
    // it stands in front of ours and passes every record on.
    if (g_log_level < ZELLOG_DEBUG && zel_log_get_hook(nullptr) != host_log) return 0;
    std::vfprintf(stderr, format, args);
    return 0;
}

// Assertion reports are the engine's own diagnostics: shown with --verbose only.
int host_assert(void*, const char* expression, const char* file, int line)
{
    if (g_log_level >= ZELLOG_DEBUG)
        std::fprintf(stderr,
                     "\n[assertion failed]:\n    file: %s\n    line: %d\n    Expression: %s\n\n",
                     file, line, expression);
    return 0;
}

void print_poll(uint32_t t_ms, const host_poll& p)
{
    std::printf("t=%u state=%s playtime=%s video_buf=%s audio_buf=%s bandwidth=%s status=\"%s\" "
                "width=%d height=%d "
                "fps=%.3f channels=%d transport=\"%s\" volume=%s active=%d\n",
                t_ms, p.state.c_str(), p.playtime.c_str(), p.video_buf.c_str(), p.audio_buf.c_str(),
                p.bandwidth.c_str(), p.status.c_str(), p.width, p.height, p.fps, p.channels,
                p.transport.c_str(), p.volume.c_str(), p.active);
    std::fflush(stdout);
}

void dump_pcm(void* ctx, HWAVEOUT, const void* data, uint32_t bytes)
{
    std::fwrite(data, 1, bytes, static_cast<FILE*>(ctx));
}

// Lines of the standard input, read on their own thread and taken by the host's thread,
// which alone calls the control.
struct input_lines {
    std::mutex mu;
    std::deque<std::string> lines;

    void start()
    {
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard<std::mutex> lock(mu);
                lines.push_back(line);
            }
        }).detach();
    }
    bool take(std::string* out)
    {
        std::lock_guard<std::mutex> lock(mu);
        if (lines.empty()) return false;
        *out = lines.front();
        lines.pop_front();
        return true;
    }
};

const char k_front_end_key[] = "SOFTWARE\\Zel Technologies\\Orvana Client";
// The command keywords of the log levels 1 to 4, each the first the front end looks for.
const char* const k_level_keywords[] = {"", "errorlog", "infolog", "debuglog", "tracelog"};

// The log folder and level, and the folder authentication files may be read from, as a
// user sets them up: the registry values the front end reads at every player start. Level 0
// names no level, so nothing is logged. False when the registry cannot be written.
bool write_log_settings(const std::string& dir, int level, const std::string& auth_dir)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, k_front_end_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    if (!dir.empty())
        RegSetValueExA(key, "logDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                       static_cast<DWORD>(dir.size() + 1));
    if (!auth_dir.empty())
        RegSetValueExA(key, "authDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(auth_dir.c_str()),
                       static_cast<DWORD>(auth_dir.size() + 1));
    if (level >= 0) {
        const char* command = k_level_keywords[level > 4 ? 4 : level];
        RegSetValueExA(key, "controlCommandStr", 0, REG_SZ, reinterpret_cast<const BYTE*>(command),
                       static_cast<DWORD>(std::strlen(command) + 1));
    }
    RegCloseKey(key);
    return true;
}

// A text value of the front end's key as it reads one (at most 512 bytes); false for none.
bool read_front_end_value(const char* name, std::string* out)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, k_front_end_key, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buf[513] = {};
    DWORD type = 0, size = 512;
    const bool ok = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf),
                                     &size) == ERROR_SUCCESS &&
                    type == REG_SZ && size > 0;
    RegCloseKey(key);
    if (ok) *out = buf;
    return ok;
}

// The folder the front end writes its log file in at a player start, as it reads the
// registry (a folder and a level keyword); "" when it writes none.
std::string log_file_folder()
{
    std::string dir, command;
    if (!read_front_end_value("logDir", &dir) ||
        !read_front_end_value("controlCommandStr", &command))
        return "";
    bool level = util_stristr(command.c_str(), "templog") != nullptr;
    for (int i = 1; i <= 4; i++)
        level = level || util_stristr(command.c_str(), k_level_keywords[i]) != nullptr;
    if (!level) return "";
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Makes the log folder dir (ending in '/') as the front end does at a player start, level by
// level; "" when a log file can then be written in it, else why not. The front end itself
// drops the log without a word, so the host is the one to say so.
std::string log_folder_problem(const std::string& dir)
{
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        const std::string level = dir.substr(0, slash + 1);
        if (mkdir(level.c_str(), 0777) != 0 && errno != EEXIST)
            return "cannot make " + level + " (" + std::strerror(errno) + ")";
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot write in " + dir + " (" + std::strerror(errno) + ")";
    return "";
}

// A hidden window makes the window layer choose its display backend now (SDL when a display
// opens, else headless), so that its displays are known; the name of the one chosen.
const char* probe_display()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ov8host_probe";
    RegisterClassA(&wc);
    HWND probe = CreateWindowExA(0, "ov8host_probe", "", WS_POPUP, 0, 0, 1, 1, 0, 0, 0, nullptr);
    const char* name = win_gdi_backend_name();
    if (probe) DestroyWindow(probe);
    UnregisterClassA("ov8host_probe", 0);
    return name;
}

// The page's window, which the control is handed as a page hands it the window it sits in:
// the pictures go there. Closing it on a display ends the play as Ctrl-C does.
LRESULT video_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_CLOSE) {
        g_interrupted.store(1);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

HWND make_video_window()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = video_window_proc;
    wc.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    wc.lpszClassName = "ov8host_video";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, "ov8host_video", "ov8host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, 0, nullptr);
    if (hwnd) {
        ShowWindow(hwnd, SW_SHOW);
        UpdateWindow(hwnd);
    }
    return hwnd;
}

// Gives the window's client the clip's shape once its size is known: the clip's own size,
// or the largest of its aspect ratio that fits the screen with the window's frame. The
// window moves as far as it must for its whole frame to lie on the screen.
void fit_window_to_clip(HWND hwnd, int width, int height)
{
    RECT outer{}, client{}, screen{};
    if (width <= 0 || height <= 0 || !GetWindowRect(hwnd, &outer) ||
        !GetClientRect(hwnd, &client) || !GetWindowRect(GetDesktopWindow(), &screen))
        return;
    const int frame_w = (outer.right - outer.left) - client.right,
              frame_h = (outer.bottom - outer.top) - client.bottom;
    const int room_w = (screen.right - screen.left) - frame_w,
              room_h = (screen.bottom - screen.top) - frame_h;
    // Whole pixels, rounded down, so that no rounding puts the frame past the screen's edge.
    int w = width, h = height;
    if (room_w > 0 && w > room_w) {
        w = room_w;
        h = int(int64_t(height) * room_w / width);
    }
    if (room_h > 0 && h > room_h) {
        h = room_h;
        w = int(int64_t(width) * room_h / height);
    }
    w = std::max(1, w);
    h = std::max(1, h);
    const int x =
        std::max(screen.left, std::min(int(outer.left), int(screen.right) - (w + frame_w)));
    const int y =
        std::max(screen.top, std::min(int(outer.top), int(screen.bottom) - (h + frame_h)));
    MoveWindow(hwnd, x, y, w + frame_w, h + frame_h, TRUE);
}

// Whether the options leave DirectDraw surfaces on: the renderer reads vr_use_ddraw in any
// case, the last one given winning, as a number.
bool ddraw_wanted(const std::string& options)
{
    bool on = true;
    size_t at = 0;
    while (at <= options.size()) {
        size_t end = options.find('&', at);
        if (end == std::string::npos) end = options.size();
        const std::string item = options.substr(at, end - at);
        const size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (key == "vr_use_ddraw" && eq != std::string::npos)
            on = std::atoi(item.c_str() + eq + 1) != 0;
        at = end + 1;
    }
    return on;
}

// The pixels of the window's client that are not its black background: what was drawn.
int drawn_pixels(HWND hwnd)
{
    RECT r{};
    if (!GetClientRect(hwnd, &r)) return 0;
    std::vector<uint32_t> pixels(static_cast<size_t>(r.right) * static_cast<size_t>(r.bottom));
    int w = 0, h = 0;
    if (pixels.empty() || !win_gdi_read_client(hwnd, pixels.data(), pixels.size(), &w, &h))
        return 0;
    return static_cast<int>(
        std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) { return p != 0; }));
}

void pump_messages()
{
    MSG msg;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

const char kUsage[] =
    "usage: ov8host [--headless] [--seconds N] [--options TEXT] [--verbose] [--pcm-dump FILE] "
    "[--register] "
    "[--log-dir DIR] [--log-level N] [--auth-dir DIR] [--help] URL\n"
    "  URL             rtsp://..., http://... or file://... (schemes in any case), or a file path\n"
    "  --headless      use the headless sound and display devices even where real ones open\n"
    "  --seconds N     close the play after N seconds (N > 0)\n"
    "  --options TEXT  engine options k=v&k=v, after ov_eof_behavior=1; for instance\n"
    "                  ov_eof_behavior=0 pause at the end, 2 keep the handle open\n"
    "                  ov_max_buffer=MS rebuffer when more than MS ms are buffered\n"
    "                  ov_empty_behavior=0 no rebuffer when a stream runs dry\n"
    "                  default_trans=udp|interleaved RTSP transport; buffer_milli=MS RTSP "
    "buffering\n"
    "                  vid_buf_milli=MS, aud_buf_milli=MS file buffering; avir_start_time=S start "
    "at S s\n"
    "                  vr_use_ddraw=0 draw video without DirectDraw surfaces\n"
    "  --verbose       print the engine's log records (standard error), beside any log file\n"
    "  --pcm-dump FILE write every PCM block queued on the sound device to FILE\n"
    "  --register      register the control into the registry folder again (it is registered\n"
    "                  on first use); OV_REGISTRY_DIR names the folder; without a URL the host\n"
    "                  registers and exits\n"
    "  --log-dir DIR   the front end's log folder, written into the registry, where it stays\n"
    "  --log-level N   its level: 0 none, 1 errors, 2 info, 3 debug, 4 trace\n"
    "  --auth-dir DIR  the only folder the control reads authentication files from, written\n"
    "                  into the registry\n"
    "  standard input  play, pause, ff N, rw N (N 1 to 5), seek MS, vol N (0 to 10000), stop\n";

struct host_args {
    bool headless = false;
    double seconds = 0;
    std::string options = "ov_eof_behavior=1";
    std::string url;
    std::string pcm_dump;
    bool register_control = false;
    std::string log_dir;
    int log_level = -1;
    std::string auth_dir;
};

// 0 to run, 1 for --help (usage printed), 2 for arguments the host cannot use (usage and
// the reason printed).
int parse_args(int argc, char** argv, host_args* out)
{
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "ov8host: %s\n%s", why.c_str(), kUsage);
        return 2;
    };
    bool have_url = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 1;
        } else if (a == "--headless") {
            out->headless = true;
        } else if (a == "--verbose") {
            g_log_level = ZELLOG_TRACE;
        } else if (a == "--seconds") {
            if (!has_value) return refuse("--seconds needs a number");
            const char* text = argv[++i];
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            if (!*text || *end || !(v > 0) || v > 1e9)
                return refuse(std::string("--seconds takes a number above 0, not \"") + text +
                              "\"");
            out->seconds = v;
        } else if (a == "--pcm-dump") {
            if (!has_value || !*argv[i + 1]) return refuse("--pcm-dump needs a file");
            out->pcm_dump = argv[++i];
        } else if (a == "--register") {
            out->register_control = true;
        } else if (a == "--log-dir") {
            if (!has_value || !*argv[i + 1]) return refuse("--log-dir needs a folder");
            out->log_dir = argv[++i];
        } else if (a == "--auth-dir") {
            if (!has_value || !*argv[i + 1]) return refuse("--auth-dir needs a folder");
            out->auth_dir = argv[++i];
        } else if (a == "--log-level") {
            if (!has_value) return refuse("--log-level needs a number");
            const char* text = argv[++i];
            char* end = nullptr;
            const long v = std::strtol(text, &end, 10);
            if (!*text || *end || v < 0 || v > 4)
                return refuse(std::string("--log-level takes 0 to 4, not \"") + text + "\"");
            out->log_level = static_cast<int>(v);
        } else if (a == "--options") {
            if (!has_value) return refuse("--options needs a text");
            out->options += "&";
            out->options += argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return refuse("unknown option " + a);
        } else if (have_url) {
            return refuse("one URL only");
        } else {
            out->url = a;
            have_url = true;
        }
    }
    // Registering is a task of its own: without a URL the host registers and leaves.
    if (!have_url && out->register_control) return 0;
    if (!have_url || out->url.empty()) return refuse("no URL");
    return 0;
}

// Where a URL goes: the stream plugin type, the URL as the engine gets it (scheme in lower
// case, a path made a file URL) and the first status. False for a scheme no plugin reads.
struct source {
    const char* type = nullptr;
    std::string uri;
    const char* first_status = "";
};

bool source_of(const std::string& url, source* out)
{
    // A scheme is letters, digits, "+", "-" or "." after a letter, then "://", at the start.
    size_t n = 0;
    while (n < url.size() && (std::isalnum(static_cast<unsigned char>(url[n])) || url[n] == '+' ||
                              url[n] == '-' || url[n] == '.'))
        n++;
    const bool has_scheme =
        n > 0 && std::isalpha(static_cast<unsigned char>(url[0])) && url.compare(n, 3, "://") == 0;
    if (!has_scheme) {
        // A bare path, relative or absolute, is a local file.
        std::string path = url;
        if (path[0] != '/') {
            char* cwd = get_current_dir_name();
            path = std::string(cwd ? cwd : ".") + "/" + path;
            std::free(cwd);
        }
        out->type = "aviReader";
        out->uri = "file://" + path;
        out->first_status = "Loading file...";
        return true;
    }
    std::string scheme = url.substr(0, n);
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    out->uri = scheme + url.substr(n);
    if (scheme == "file" || scheme == "http") {
        out->type = "aviReader";
        out->first_status = "Loading file...";
    } else if (scheme == "rtsp") {
        out->type = "rtsp";
        out->first_status = "Connecting...";
    } else {
        return false;
    }
    return true;
}

// The sound library's own messages, which the platform keeps off the standard error stream.
void sound_library_message(const char* line)
{
    if (g_log_level >= ZELLOG_DEBUG) zel_log_debug("ov8host: %s", line);
}

// One probe decides the sound backend, so that the host can say which one plays; the name
// says the driver too ("sdl (pulseaudio)").
std::string choose_audio_backend(bool headless)
{
    std::string name = "headless";
    if (!headless) {
        win_waveout_select_backend(WIN_WAVEOUT_AUTO);
        WAVEFORMATEX probe{};
        probe.wFormatTag = WAVE_FORMAT_PCM;
        probe.nChannels = 2;
        probe.nSamplesPerSec = 44100;
        probe.wBitsPerSample = 16;
        probe.nBlockAlign = 4;
        probe.nAvgBytesPerSec = 44100 * 4;
        HWAVEOUT hwo = 0;
        if (waveOutOpen(&hwo, WAVE_MAPPER, &probe, 0, 0, 0) == MMSYSERR_NOERROR) {
            const char* backend = win_waveout_backend_name(hwo);
            const char* driver = win_waveout_driver_name(hwo);
            // SDL's dummy driver plays into nothing: that is no device, as the README says.
            if (backend && std::strcmp(backend, "sdl") == 0 &&
                !(driver && std::strcmp(driver, "dummy") == 0))
                name = std::string("sdl (") + (driver ? driver : "?") + ")";
            waveOutClose(hwo);
        }
    }
    win_waveout_select_backend(name == "headless" ? WIN_WAVEOUT_HEADLESS : WIN_WAVEOUT_REAL);
    return name;
}

std::string choose_video_backend(bool headless)
{
    win_gdi_select_backend(headless ? WIN_GDI_BACKEND_HEADLESS : WIN_GDI_BACKEND_AUTO);
    std::string backend = probe_display();
    // SDL's offscreen and dummy drivers show nothing: the headless display does the same.
    if (backend == "sdl") {
        const std::string driver = win_gdi_display_driver();
        if (driver != "offscreen" && driver != "dummy") return "sdl (" + driver + ")";
        win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS);
        backend = probe_display();
    }
    return backend;
}

} // namespace
int main(int argc, char** argv)
{
    host_args args;
    const int parsed = parse_args(argc, argv, &args);
    if (parsed != 0) return parsed == 1 ? 0 : 2;
    // A log folder that cannot be written is refused before it reaches the registry, where
    // it would stay for later runs.
    if (!args.log_dir.empty()) {
        std::string dir = args.log_dir;
        if (dir.back() != '/') dir += '/';
        const std::string problem = log_folder_problem(dir);
        if (!problem.empty()) {
            std::fprintf(stderr, "ov8host: the log cannot be written in %s: %s\n", dir.c_str(),
                         problem.c_str());
            return 2;
        }
    }
    source src;
    if (!args.url.empty() && !source_of(args.url, &src)) {
        host_poll p;
        p.state = "error";
        p.status = "ERROR : Unknown scheme";
        p.playtime = p.video_buf = p.audio_buf = p.bandwidth = "-";
        p.transport = "unknown";
        // No control was made, so nothing answers for the volume.
        p.volume = "-";
        print_poll(0, p);
        return 1;
    }
    const std::string uri = src.uri;
    const double seconds = args.seconds;
    const std::string options = args.options;

    zel_log_set_hook(host_log, nullptr);
    win_waveout_set_message_hook(sound_library_message);
    const std::string audio_backend = choose_audio_backend(args.headless);
    const std::string video_backend = choose_video_backend(args.headless);
    // Every display gets the usual DirectDraw driver, so pictures go through DirectDraw
    // surfaces as on a machine that has them; vr_use_ddraw=0 in --options turns that off.
    win_ddraw_install_drivers();
    const HWND video_window = make_video_window();
    // The id a user can look the window up by: the display's own (X11) one; none headless.
    char window_text[32] = "none";
    uint64_t native_window = 0;
    if (video_window && win_gdi_display_native_window(video_window, &native_window))
        std::snprintf(window_text, sizeof window_text, "0x%llx",
                      static_cast<unsigned long long>(native_window));
    const bool settings_written =
        (args.log_dir.empty() && args.log_level < 0 && args.auth_dir.empty()) ||
        write_log_settings(args.log_dir, args.log_level, args.auth_dir);
    // Log settings stay in the registry from run to run: say where they send the log, or
    // that a folder an earlier run named can no longer take it.
    const std::string log_folder = log_file_folder();
    const std::string log_problem = log_folder.empty() ? "" : log_folder_problem(log_folder);
    std::fprintf(
        stderr,
        "ov8host: audio backend %s; video backend %s %s DirectDraw surfaces; video window %s%s%s\n",
        audio_backend.c_str(), video_backend.c_str(), ddraw_wanted(options) ? "with" : "without",
        window_text, log_folder.empty() || !log_problem.empty() ? "" : "; log file in ",
        log_problem.empty() ? log_folder.c_str() : "");
    if (!log_problem.empty())
        std::fprintf(stderr, "ov8host: no log file: the log cannot be written in %s: %s\n",
                     log_folder.c_str(), log_problem.c_str());
    if (!settings_written) std::fprintf(stderr, "ov8host: cannot write the log settings\n");

    FILE* pcm_dump = nullptr;
    if (!args.pcm_dump.empty()) {
        pcm_dump = std::fopen(args.pcm_dump.c_str(), "wb");
        if (!pcm_dump) {
            std::fprintf(stderr, "ov8host: cannot write %s\n", args.pcm_dump.c_str());
            return 2;
        }
        win_waveout_set_write_tap(dump_pcm, pcm_dump);
    }
    zel_util_set_assert_callback(host_assert, nullptr);

    host_control control;
    std::string why;
    if (args.url.empty()) {
        // --register alone.
        if (control.create(OV8ATL_PATH, true, &why) != 0) {
            std::fprintf(stderr, "ov8host: %s\n", why.c_str());
            return 1;
        }
        control.release();
        std::fprintf(stderr, "ov8host: the control is registered in %s\n",
                     win_registry_root_dir().c_str());
        return 0;
    }
    if (control.create(OV8ATL_PATH, args.register_control, &why) != 0) {
        std::fprintf(stderr, "ov8host: %s\n", why.c_str());
        host_poll p;
        p.state = "error";
        p.status = "ERROR : " + why;
        p.playtime = p.video_buf = p.audio_buf = p.bandwidth = p.volume = "-";
        print_poll(0, p);
        return 1;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    input_lines input;
    input.start();

    uint32_t t0 = get_time_ms();
    control.play(uri, options, video_window);
    bool stop_requested = false;
    bool fitted = false;
    int most_drawn = 0;
    uint32_t next_poll = 0;
    for (;;) {
        uint32_t now = get_time_ms() - t0;
        std::string line;
        while (input.take(&line)) {
            std::string refused;
            if (!control.verb(line, &refused))
                std::fprintf(stderr, "ov8host: %s\n", refused.c_str());
            else if (line.rfind("stop", 0) == 0)
                stop_requested = true;
        }
        pump_messages();
        control.refresh();
        if (video_window && !fitted && control.poll().width > 0 && control.poll().height > 0) {
            fit_window_to_clip(video_window, control.poll().width, control.poll().height);
            fitted = true;
        }
        if (now >= next_poll || control.ended()) {
            print_poll(now, control.poll());
            next_poll += 500;
            if (video_window) most_drawn = std::max(most_drawn, drawn_pixels(video_window));
        }
        if (control.ended()) break;
        if (!stop_requested && (g_interrupted.load() || (seconds > 0 && now >= seconds * 1000.0))) {
            control.stop();
            stop_requested = true;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    const bool failed = control.failed();
    if (g_log_level >= ZELLOG_DEBUG && video_window) {
        RECT client{};
        GetClientRect(video_window, &client);
        std::fprintf(stderr,
                     "ov8host: video window %s: %d pixels drawn at most in a %dx%d client\n",
                     window_text, most_drawn, int(client.right), int(client.bottom));
    }
    if (pcm_dump) {
        // The control and its player are gone before the tap and the file.
        control.release();
        win_waveout_set_write_tap(nullptr, nullptr);
        std::fclose(pcm_dump);
    }
    // The player has ended and given the window back: it goes before the control.
    control.release();
    if (video_window) DestroyWindow(video_window);
    return failed ? 1 : 0;
}
