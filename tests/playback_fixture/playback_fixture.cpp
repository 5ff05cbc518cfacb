/*
 * Plays clips through the core and records what comes back. The core's callback appends to a
 * reports object under its mutex and wakes waiters, while the host thread alternates between
 * dispatching window messages and looking for the report it needs. play_to_end builds open, window
 * handover, play and close on that. HostWindowTest sets up the display, sound and window class
 * around it, and play_in_window adds a hook that reads the window back after each new picture.
 */
#include "tests/playback_fixture/playback_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "platform/win_ddraw.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "player_plugin/dxa_pp/dxa_pp.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace playback_fixture {

namespace {

const char kHostClass[] = "playback_host";

// What a window showed after each present of a picture, read on the render thread.
struct window_recorder {
    std::mutex mu;
    HWND window = 0;
    window_show shown;

    static void on_present(void* ctx, int64_t ts, int64_t, uint32_t state)
    {
        if (state != 2) return; // repaints of the last picture
        window_recorder* r = static_cast<window_recorder*>(ctx);
        int w = 0, h = 0;
        // The first read passes no buffer and only asks for the size; the second fills a buffer of
        // that size.
        win_gdi_read_client(r->window, nullptr, 0, &w, &h);
        std::vector<uint32_t> px(size_t(w) * size_t(h));
        // A failed read still stores an empty picture, so pictures and stamps keep matching
        // indexes.
        if (!win_gdi_read_client(r->window, px.data(), px.size(), &w, &h)) px.clear();
        bool ddraw = win_ddraw_live_objects() > 0;
        std::lock_guard<std::mutex> lk(r->mu);
        r->shown.pictures.push_back(std::move(px));
        r->shown.stamps.push_back(ts);
        if (!ddraw) r->shown.shown_without_ddraw++;
    }
};

// Closes a handle that a failed play leaves open and waits for its end.
struct open_handle {
    void* handle;
    reports& r;
    // Runs on every way out of play_to_end, including the early return of a failed ASSERT. It
    // waits for the close report and then the threads, since the callback writes into r, which
    // belongs to the caller.
    ~open_handle()
    {
        if (!handle) return;
        Orvana_Close(handle);
        r.wait(CLOSE_CB);
        Orvana_WaitHandleThreads(10000);
    }
};

} // namespace

int quiet_log(void*, int, const char*, va_list)
{
    return 0;
}

void reports::callback(void* ctx, int reason, int rv, int flags, const char* info)
{
    reports* r = static_cast<reports*>(ctx);
    std::lock_guard<std::mutex> lock(r->mu);
    // Counted before the report is stored, so a completion carries its own number: the first one
    // is listed with requests_done 1, and reports after it also show 1 until the next completion.
    // The range test needs the request reasons to stay contiguous from PLAY_CB to RW_CB.
    if (reason >= PLAY_CB && reason <= RW_CB) r->requests_done++;
    r->list.push_back({reason, rv, info ? info : "", r->requests_done.load()});
    if (reason == INFO_CB && flags == CB_ERROR && info) r->error_texts.push_back(info);
    if (reason == INFO_CB && flags == CB_PROGRESS && info) r->progress_texts.push_back(info);
    r->changed.notify_all();
}

// Gives the first match, not the latest, so a caller after a repeated reason must pass a from
// beyond the older ones. An rv equal to kNoReport could not be told from a missing report.
int reports::find_locked(int reason, size_t from) const
{
    for (size_t i = from; i < list.size(); i++)
        if (list[i].reason == reason) return list[i].rv;
    return kNoReport;
}

int reports::wait(int reason, size_t from, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mu);
    // The wait releases mu while it sleeps, which lets the callback add reports. After a timeout
    // the second search gives kNoReport, or a report that came at the last moment.
    changed.wait_for(lock, bound, [&] { return find_locked(reason, from) != kNoReport; });
    return find_locked(reason, from);
}

int reports::find(int reason, size_t from)
{
    std::lock_guard<std::mutex> lock(mu);
    return find_locked(reason, from);
}

int reports::phase_of(int reason, size_t from)
{
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = from; i < list.size(); i++)
        if (list[i].reason == reason) return list[i].requests_done;
    return -1;
}

size_t reports::count()
{
    std::lock_guard<std::mutex> lock(mu);
    return list.size();
}

std::vector<std::string> reports::errors()
{
    std::lock_guard<std::mutex> lock(mu);
    return error_texts;
}

void serve_messages()
{
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// Waits in slices of 5 ms so that window messages are served between them. The lock is taken after
// the messages are dispatched and dropped at the end of each turn, so a window procedure never
// runs with mu held. The deadline is checked after a search, so even a bound of zero looks once.
int serve_until(reports& r, int reason, std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        serve_messages();
        std::unique_lock<std::mutex> lk(r.mu);
        if (r.changed.wait_for(lk, std::chrono::milliseconds(5),
                               [&] { return r.find_locked(reason, 0) != kNoReport; }))
            return r.find_locked(reason, 0);
        if (std::chrono::steady_clock::now() > deadline) return kNoReport;
    }
}

std::string renderer_id(void* handle)
{
    char* list = nullptr;
    if (Orvana_GetPPList(handle, 2, &list) != 0 || !list) return "";
    std::string id(list);
    zel_free(list);
    // The id is the text before the first '&'; without one, find gives npos and the whole string
    // is kept.
    return id.substr(0, id.find('&'));
}

std::string in_working_dir(const std::string& name)
{
    char* cwd = get_current_dir_name();
    EXPECT_NE(cwd, nullptr);
    std::string path = std::string(cwd ? cwd : ".") + "/" + name;
    std::free(cwd);
    return path;
}

// A failed ASSERT returns from this function only: the caller goes on unless it checks for a fatal
// failure itself.
void register_playback_plugins(std::initializer_list<const ov_stream_plugin*> sources,
                               bool decode_audio)
{
    for (const ov_stream_plugin* sp : sources) ASSERT_EQ(OrvanaRegisterStreamPlugin(sp), 0);
    if (decode_audio) {
        ov_player_plugin* dxa = dxa_pp_get_plugin();
        ASSERT_NE(dxa, nullptr);
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(dxa), 0);
        dxa_pp_free_plugin(dxa);
    }
    ov_player_plugin* avr = av_render_get_plugin();
    ASSERT_NE(avr, nullptr);
    ASSERT_EQ(OrvanaRegisterPlayerPlugin(avr), 0);
    av_render_free_plugin(avr);
}

void play_to_end(reports& r, const std::string& url, const char* type, const std::string& options,
                 HWND window)
{
    // Options of "a=1" become "ov_eof_behavior=1&a=1"; empty options add no trailing '&'.
    const std::string all = "ov_eof_behavior=1" + (options.empty() ? "" : "&" + options);
    void* handle = nullptr;
    ASSERT_EQ(Orvana_Open(url.c_str(), type, all.c_str(), reports::callback, &r, 1, 0, &handle), 0);
    open_handle guard{handle, r};
    ASSERT_EQ(serve_until(r, OPEN_CB), 0);
    // Done between open and play: the renderer can only be asked for once the open has completed,
    // and it should have its window before pictures flow.
    if (window) {
        std::string id = renderer_id(handle);
        ASSERT_FALSE(id.empty());
        // The window is the host's: the renderer presents into it from here on.
        ASSERT_EQ(Orvana_SetPPParam(handle, id.c_str(), "disp_handle",
                                    reinterpret_cast<const void*>(uintptr_t(window)), 4),
                  0);
        serve_messages();
    }
    ov_state_data sd{0, 0, 1, -1.0, -1.0};
    ASSERT_EQ(OrvanaSetPlayerState(handle, OVIS_PLAY, &sd), 0);
    // Any rv of the close will do; only a close that never came fails.
    ASSERT_NE(serve_until(r, CLOSE_CB), kNoReport) << "the clip never ended";
    // The handle has closed itself, so the guard must not close it again.
    guard.handle = nullptr;
    ASSERT_EQ(Orvana_WaitHandleThreads(10000), 0);
}

void HostWindowTest::SetUp()
{
    zel_log_set_hook(quiet_log, nullptr);
    if (real_display_) {
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_SDL));
    } else {
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
        ASSERT_TRUE(win_gdi_set_screen(640, 480, 32, 1));
    }
    win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = DefWindowProcA;
    wc.hbrBackground = HBRUSH(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kHostClass;
    // TearDown leaves the class registered, so a later test in the same process may find the name
    // taken; the result is not looked at.
    RegisterClassA(&wc);
}

// The log hook goes last, so freeing the plugins is still quiet.
void HostWindowTest::TearDown()
{
    OrvanaFreeStreamPlugins();
    OrvanaFreePlayerPlugins();
    win_waveout_select_backend(WIN_WAVEOUT_AUTO);
    for (const std::string& p : files_) std::remove(p.c_str());
    zel_log_set_hook(nullptr, nullptr);
}

HWND HostWindowTest::create_host_window(int width, int height)
{
    return CreateWindowEx(0, kHostClass, "host", WS_POPUP | WS_VISIBLE, 40, 20, width, height, 0, 0,
                          0, nullptr);
}

window_show HostWindowTest::play_in_window(const std::string& url, const char* type,
                                           const std::string& options, int width, int height)
{
    window_recorder rec;
    HWND hwnd = create_host_window(width, height);
    EXPECT_NE(hwnd, 0u);
    rec.window = hwnd;
    // The hook holds a pointer to the local rec, so it has to be removed before this function
    // returns.
    av_render_win32_set_present_hook(window_recorder::on_present, &rec);
    reports r;
    play_to_end(r, url, type, options, hwnd);
    av_render_win32_set_present_hook(nullptr, nullptr);
    std::vector<std::string> errors = r.errors();
    // The message is built only when the check fails, so front() is never called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    DestroyWindow(hwnd);
    serve_messages();
    // A member of a local is not moved implicitly; without std::move every picture would be
    // copied.
    return std::move(rec.shown);
}

std::string HostWindowTest::scratch_path(const std::string& stem)
{
    // The process id keeps test programs running side by side off each other's files. The path is
    // noted before any file exists, so a half-written one is removed too.
    files_.push_back(in_working_dir(stem + "_" + std::to_string(getpid()) + ".avi"));
    return files_.back();
}

} // namespace playback_fixture
