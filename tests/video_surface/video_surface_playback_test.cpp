// A clip made by our muxer played through the core, the file reader and av_render into a
// host window: with a DirectDraw driver on the display (overlay or offscreen surface, 1:1
// and stretched) the window's framebuffer holds, picture for picture, exactly what the GDI
// path puts there; surfaces lost during playback cost a picture, not the rest of the clip.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "platform/win_ddraw.h"
#include "platform/win_gdi.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "tests/av_render/scripted_video.h"
#include "tools/avi_mux/avi_mux.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

constexpr int kFrames = 12;
// 30 pixels of 4 bytes: the DirectDraw surface's rows (64-byte aligned) are wider than the
// picture's, the GDI bitmap's are not.
constexpr int kWidth = 30;
constexpr int kHeight = 22;

int quiet_log(void*, int, const char*, va_list)
{
    return 0;
}

// Failed checks reported by the engine (a lost surface reports one as it costs a picture).
std::atomic<int> g_assertions{0};
int count_assertion(void*, const char*, const char*, int)
{
    g_assertions++;
    return 0;
}

// What the window showed right after each picture was presented.
struct recorder {
    std::mutex mu;
    std::condition_variable cv;
    HWND window = 0;
    std::vector<std::vector<uint32_t>> pictures;
    std::vector<int64_t> stamps;
    uint32_t shown_without_ddraw = 0; // pictures shown while no DirectDraw object was alive
    bool opened = false;
    bool closed = false;
    int open_rv = 1;
    std::vector<std::string> errors;

    static void on_present(void* ctx, int64_t ts, int64_t, uint32_t state)
    {
        if (state != 2) return; // repaints of the last picture
        recorder* r = static_cast<recorder*>(ctx);
        int w = 0, h = 0;
        win_gdi_read_client(r->window, nullptr, 0, &w, &h);
        std::vector<uint32_t> px(size_t(w) * size_t(h));
        if (!win_gdi_read_client(r->window, px.data(), px.size(), &w, &h)) px.clear();
        bool ddraw = win_ddraw_live_objects() > 0;
        std::lock_guard<std::mutex> lk(r->mu);
        r->pictures.push_back(std::move(px));
        r->stamps.push_back(ts);
        if (!ddraw) r->shown_without_ddraw++;
    }
    static void on_event(void* ctx, int reason, int rv, int flags, const char* info)
    {
        recorder* r = static_cast<recorder*>(ctx);
        std::lock_guard<std::mutex> lk(r->mu);
        if (reason == OPEN_CB) {
            r->opened = true;
            r->open_rv = rv;
        } else if (reason == CLOSE_CB) {
            r->closed = true;
        } else if (reason == INFO_CB && flags == CB_ERROR && info) {
            r->errors.push_back(info);
        }
        r->cv.notify_all();
    }
};

void drain_messages()
{
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// Waits for pred while the host thread serves its window's messages (the renderer paints
// the overlay's colour key from them), at most a minute.
template <typename Pred>
bool serve_until(recorder& rec, Pred pred)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        drain_messages();
        std::unique_lock<std::mutex> lk(rec.mu);
        if (rec.cv.wait_for(lk, std::chrono::milliseconds(5), pred)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

std::string renderer_id(void* handle)
{
    char* list = nullptr;
    if (Orvana_GetPPList(handle, 2, &list) != 0 || !list) return "";
    std::string id(list);
    zel_free(list);
    return id.substr(0, id.find('&'));
}

struct played {
    std::vector<std::vector<uint32_t>> pictures;
    uint32_t shown_without_ddraw = 0;
    uint32_t ddraw_objects_created = 0;
    int assertions = 0;
};

// Plays the clip into a fresh host window of scale times the picture's size.
played play_into_window(const std::string& url, int scale, const char* options)
{
    played out;
    recorder rec;
    HWND hwnd = CreateWindowEx(0, "vs_playback_host", "host", WS_POPUP | WS_VISIBLE, 40, 20,
                               kWidth * scale, kHeight * scale, 0, 0, 0, nullptr);
    EXPECT_NE(hwnd, 0u);
    rec.window = hwnd;
    av_render_win32_set_present_hook(recorder::on_present, &rec);
    scripted_video_reset();
    g_assertions = 0;
    void* handle = nullptr;
    std::string all =
        std::string("ov_eof_behavior=1") + (options ? "&" : "") + (options ? options : "");
    EXPECT_EQ(
        Orvana_Open(url.c_str(), "aviReader", all.c_str(), recorder::on_event, &rec, 1, 0, &handle),
        0);
    EXPECT_TRUE(serve_until(rec, [&] { return rec.opened; }));
    EXPECT_EQ(rec.open_rv, 0);
    std::string id = renderer_id(handle);
    EXPECT_FALSE(id.empty());
    // The window is the host's: the renderer presents into it from here on.
    EXPECT_EQ(Orvana_SetPPParam(handle, id.c_str(), "disp_handle",
                                reinterpret_cast<const void*>(uintptr_t(hwnd)), 4),
              0);
    drain_messages();
    ov_state_data sd{0, 0, 1, -1.0, -1.0};
    EXPECT_EQ(OrvanaSetPlayerState(handle, OVIS_PLAY, &sd), 0);
    EXPECT_TRUE(serve_until(rec, [&] { return rec.closed; })) << "the clip never ended";
    EXPECT_EQ(Orvana_WaitHandleThreads(10000), 0);
    av_render_win32_set_present_hook(nullptr, nullptr);
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
    DestroyWindow(hwnd);
    drain_messages();

    EXPECT_EQ(scripted_video_decoded().size(), size_t(kFrames));
    EXPECT_EQ(rec.pictures.size(), size_t(kFrames));
    for (size_t i = 0; i < rec.stamps.size(); i++)
        EXPECT_EQ(rec.stamps[i], int64_t(i) * 3600) << "picture " << i << " out of order";
    out.pictures = std::move(rec.pictures);
    out.shown_without_ddraw = rec.shown_without_ddraw;
    out.ddraw_objects_created = win_ddraw_objects_created();
    out.assertions = g_assertions.load();
    return out;
}

enum class driver { none, usual, overlay_only, offscreen_only };
// The display's surfaces are lost in the middle of playback; restorable, or only by making
// them anew.
enum class loss { none, restorable, for_good };

struct path_case {
    const char* name;
    driver drv;
    const char* options;
    int scale;
    bool ddraw;
    loss lost;
};

// Empty when the pictures agree, else where they first differ.
std::string first_difference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                             int width)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "at %d,%d: %06x instead of %06x",
                          int(i % size_t(width)), int(i / size_t(width)), got[i], want[i]);
            return text;
        }
    return "";
}

class VideoSurfacePlayback : public testing::Test {
protected:
    void SetUp() override
    {
        zel_log_set_hook(quiet_log, nullptr);
        zel_util_set_assert_callback(count_assertion, nullptr);
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
        ASSERT_TRUE(win_gdi_set_screen(640, 480, 32, 1));
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        WNDCLASSA wc;
        std::memset(&wc, 0, sizeof(wc));
        wc.lpfnWndProc = DefWindowProcA;
        wc.hbrBackground = HBRUSH(GetStockObject(BLACK_BRUSH));
        wc.lpszClassName = "vs_playback_host";
        RegisterClassA(&wc);
        ASSERT_EQ(scripted_video_register(), 0);
        scripted_video_set_pattern(true);
        ASSERT_EQ(OrvanaRegisterStreamPlugin(aviReader_get_plugin()), 0);
        ov_player_plugin* pp = av_render_get_plugin();
        ASSERT_NE(pp, nullptr);
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(pp), 0);
        av_render_free_plugin(pp);

        clip_ = "video_surface_playback_" + std::to_string(getpid()) + ".avi";
        // 12 pictures at 25 a second over 8000 Hz 16-bit mono PCM.
        avi_mux_stream v = avi_mux_video("TSTV", kWidth, kHeight, 25, 1, kFrames, 16, 1);
        for (int i = 0; i < kFrames; i++) {
            v.frames[size_t(i)].bytes = scripted_video_frame(uint32_t(i));
            v.frames[size_t(i)].size = 16;
            v.frames[size_t(i)].key = true;
        }
        const int blocks = 5;
        avi_mux_stream a = avi_mux_audio(1, 1, 8000, blocks, 1600, 800);
        for (int i = 0; i < blocks; i++) a.frames[size_t(i)].bytes.assign(1600, uint8_t(0x11 + i));
        ASSERT_EQ(avi_mux_write_file(clip_.c_str(), avi_mux_options{}, {v, a}), 0);
        char* cwd = get_current_dir_name();
        ASSERT_NE(cwd, nullptr);
        url_ = "file://" + std::string(cwd) + "/" + clip_;
        std::free(cwd);
    }
    void TearDown() override
    {
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        scripted_video_set_pattern(false);
        win_ddraw_reset();
        win_waveout_select_backend(WIN_WAVEOUT_AUTO);
        std::remove(clip_.c_str());
        zel_log_set_hook(nullptr, nullptr);
        zel_util_set_assert_callback(nullptr, nullptr);
    }
    static void install(driver d, loss lost = loss::none)
    {
        win_ddraw_reset();
        if (d == driver::none) return;
        WinDdrawProfile p;
        win_ddraw_default_profile(&p);
        if (d == driver::overlay_only) p.offscreen_formats[0] = 0;
        if (d == driver::offscreen_only) p.overlay_formats[0] = 0;
        if (lost != loss::none) p.lose_at_call = 16; // a few pictures in
        p.restore_fails = lost == loss::for_good;
        ASSERT_TRUE(win_ddraw_set_profile(0, &p));
    }
    std::string clip_;
    std::string url_;
};

TEST_F(VideoSurfacePlayback, DirectDrawPathPresentsTheSamePixelsAsGdi)
{
    // The GDI pictures at each scale are the reference.
    std::map<int, played> gdi;
    for (int scale : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "GDI at scale " << scale);
        install(driver::none);
        gdi[scale] = play_into_window(url_, scale, nullptr);
        EXPECT_EQ(gdi[scale].ddraw_objects_created, 0u);
        EXPECT_EQ(gdi[scale].assertions, 0);
        ASSERT_EQ(gdi[scale].pictures.size(), size_t(kFrames));
    }
    // At 1:1 GDI shows the decoded pictures themselves.
    for (int n = 0; n < kFrames; n++) {
        const std::vector<uint32_t>& px = gdi[1].pictures[size_t(n)];
        ASSERT_EQ(px.size(), size_t(kWidth * kHeight));
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                ASSERT_EQ(px[size_t(y * kWidth + x)], scripted_video_pixel(uint32_t(n), x, y))
                    << "picture " << n << " at " << x << "," << y;
    }

    const path_case cases[] = {
        {"usual driver", driver::usual, nullptr, 1, true, loss::none},
        {"overlay", driver::overlay_only, nullptr, 1, true, loss::none},
        {"overlay stretched", driver::overlay_only, nullptr, 2, true, loss::none},
        {"offscreen", driver::offscreen_only, nullptr, 1, true, loss::none},
        {"offscreen stretched", driver::offscreen_only, nullptr, 2, true, loss::none},
        {"overlay lost, restored", driver::overlay_only, nullptr, 1, true, loss::restorable},
        {"overlay lost for good", driver::overlay_only, nullptr, 1, true, loss::for_good},
        {"offscreen lost, restored", driver::offscreen_only, nullptr, 1, true, loss::restorable},
        {"offscreen lost for good", driver::offscreen_only, nullptr, 1, true, loss::for_good},
        {"driver present, DirectDraw turned off", driver::usual, "vr_use_ddraw=0", 1, false,
         loss::none},
    };
    std::map<driver, uint32_t> made_without_loss; // DirectDraw objects a clean playback makes
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.drv, c.lost);
        played p = play_into_window(url_, c.scale, c.options);
        if (c.ddraw) {
            // A loss costs the picture being presented: it goes while no surface exists.
            EXPECT_LE(p.shown_without_ddraw, c.lost == loss::none ? 0u : 1u)
                << "presented without DirectDraw";
        } else {
            EXPECT_EQ(p.ddraw_objects_created, 0u);
        }
        // A loss costs the picture being presented; the surface is made anew for the next.
        if (c.lost == loss::none) {
            EXPECT_EQ(p.assertions, 0);
            made_without_loss[c.drv] = p.ddraw_objects_created;
        } else {
            // The loss was met: a picture was reported lost, or the surfaces were made anew.
            EXPECT_TRUE(p.assertions > 0 || p.ddraw_objects_created > made_without_loss[c.drv])
                << "the surfaces were never lost";
        }
        if (c.lost == loss::for_good) {
            EXPECT_GT(p.ddraw_objects_created, made_without_loss[c.drv])
                << "the surfaces were never made anew";
        }
        ASSERT_EQ(p.pictures.size(), size_t(kFrames));
        // A loss costs the picture being presented, and the window's repaint for the new
        // surface may still cover the next one; every later picture is shown as GDI shows it.
        int first_wrong = -1;
        for (int n = 0; n < kFrames; n++) {
            std::string diff = first_difference(p.pictures[size_t(n)],
                                                gdi[c.scale].pictures[size_t(n)], kWidth * c.scale);
            if (diff.empty()) continue;
            if (first_wrong < 0) first_wrong = n;
            if (c.lost != loss::none && n <= first_wrong + 1) continue;
            ADD_FAILURE() << "picture " << n << " " << diff;
        }
    }
    EXPECT_EQ(win_ddraw_live_objects(), 0u);
}

} // namespace
