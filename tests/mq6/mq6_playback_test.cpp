// MQ6 clips from our encoder played through the core, the file reader (from a file and
// over HTTP) and av_render into a headless host window: with post-processing off, every
// picture the window shows is the encoder's reconstruction as the colour converter draws
// it, a progressive clip in one pass and an interlaced one field by field.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "mq6_decoder/mq6_adapter.h"
#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "platform/win_ddraw.h"
#include "platform/win_gdi.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "tests/http_source/http_test_server.h"
#include "tests/mq6/mq6_clip_util.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_server/rtsp_server.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

constexpr int kFrames = 6;
constexpr int kWidth = 64;
constexpr int kHeight = 48;

int quiet_log(void*, int, const char*, va_list)
{
    return 0;
}

struct recorder {
    std::mutex mu;
    std::condition_variable cv;
    HWND window = 0;
    std::vector<std::vector<uint32_t>> pictures;
    bool opened = false, closed = false;
    int open_rv = 1;
    std::vector<std::string> errors;

    static void on_present(void* ctx, int64_t, int64_t, uint32_t state)
    {
        if (state != 2) return;
        recorder* r = static_cast<recorder*>(ctx);
        int w = 0, h = 0;
        win_gdi_read_client(r->window, nullptr, 0, &w, &h);
        std::vector<uint32_t> px(size_t(w) * size_t(h));
        if (!win_gdi_read_client(r->window, px.data(), px.size(), &w, &h)) px.clear();
        std::lock_guard<std::mutex> lk(r->mu);
        r->pictures.push_back(std::move(px));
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

struct clip {
    std::vector<uint8_t> file;
    std::vector<Mq6EncPicture> recon;
};

clip make_clip(const char (&fourcc)[5], int interlaced, const std::string& path)
{
    clip c;
    avi_mux_stream v = avi_mux_video(fourcc, kWidth, kHeight, 25, 1, kFrames, 16, 1);
    for (int i = 0; i < kFrames; i++) {
        Mq6KeyClipFrame k =
            mq6_test_key_frame(kWidth, kHeight, 20 + 6 * i, 40u + (uint32_t)i, interlaced);
        EXPECT_FALSE(k.bytes.empty());
        v.frames[size_t(i)].bytes = k.bytes;
        v.frames[size_t(i)].size = (uint32_t)k.bytes.size();
        v.frames[size_t(i)].key = true;
        c.recon.push_back(k.recon);
    }
    avi_mux_stream a = avi_mux_audio(1, 1, 8000, 3, 1600, 800);
    for (int i = 0; i < 3; i++) a.frames[size_t(i)].bytes.assign(1600, uint8_t(0x11 + i));
    EXPECT_EQ(avi_mux_write_file(path.c_str(), avi_mux_options{}, {v, a}), 0);
    std::ifstream in(path, std::ios::binary);
    c.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return c;
}

std::vector<std::vector<uint32_t>> play(const std::string& url, const char* type = "aviReader")
{
    recorder rec;
    HWND hwnd = CreateWindowEx(0, "mq6_playback_host", "host", WS_POPUP | WS_VISIBLE, 0, 0, kWidth,
                               kHeight, 0, 0, 0, nullptr);
    EXPECT_NE(hwnd, 0u);
    rec.window = hwnd;
    av_render_win32_set_present_hook(recorder::on_present, &rec);
    void* handle = nullptr;
    EXPECT_EQ(Orvana_Open(url.c_str(), type, "ov_eof_behavior=1", recorder::on_event, &rec, 1, 0,
                          &handle),
              0);
    EXPECT_TRUE(serve_until(rec, [&] { return rec.opened; }));
    EXPECT_EQ(rec.open_rv, 0);
    std::string id = renderer_id(handle);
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
    return std::move(rec.pictures);
}

void expect_pictures(const std::vector<std::vector<uint32_t>>& got, const clip& c, bool fields)
{
    ASSERT_EQ(got.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++) {
        std::vector<uint8_t> want =
            mq6_test_expected_drawing(c.recon[size_t(i)], ZELDXV_RGB8888, 4 * kWidth, fields);
        ASSERT_EQ(got[size_t(i)].size(), size_t(kWidth * kHeight));
        for (int p = 0; p < kWidth * kHeight; p++) {
            uint32_t w = uint32_t(want[size_t(4 * p)]) | uint32_t(want[size_t(4 * p + 1)]) << 8 |
                         uint32_t(want[size_t(4 * p + 2)]) << 16;
            ASSERT_EQ(got[size_t(i)][size_t(p)] & 0xFFFFFF, w)
                << "picture " << i << " at " << p % kWidth << "," << p / kWidth;
        }
    }
}

class Mq6Playback : public testing::Test {
protected:
    void SetUp() override
    {
        zel_log_set_hook(quiet_log, nullptr);
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
        ASSERT_TRUE(win_gdi_set_screen(640, 480, 32, 1));
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        win_ddraw_reset();
        WNDCLASSA wc;
        std::memset(&wc, 0, sizeof(wc));
        wc.lpfnWndProc = DefWindowProcA;
        wc.hbrBackground = HBRUSH(GetStockObject(BLACK_BRUSH));
        wc.lpszClassName = "mq6_playback_host";
        RegisterClassA(&wc);
        ASSERT_EQ(mq6dxv_register(), 0);
        // Every duration far over budget: the level choice keeps post-processing off.
        mq6_test_slow_clock(1000);
        ASSERT_EQ(OrvanaRegisterStreamPlugin(rtsp_get_plugin()), 0);
        ASSERT_EQ(OrvanaRegisterStreamPlugin(aviReader_get_plugin()), 0);
        ov_player_plugin* pp = av_render_get_plugin();
        ASSERT_NE(pp, nullptr);
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(pp), 0);
        av_render_free_plugin(pp);
        char* cwd = get_current_dir_name();
        ASSERT_NE(cwd, nullptr);
        dir_ = cwd;
        std::free(cwd);
    }
    void TearDown() override
    {
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        mq6_test_real_clock();
        mq6dxv_unregister();
        win_waveout_select_backend(WIN_WAVEOUT_AUTO);
        for (const std::string& p : files_) std::remove(p.c_str());
        zel_log_set_hook(nullptr, nullptr);
    }
    std::string path(const char* name)
    {
        std::string p = dir_ + "/mq6_playback_" + std::to_string(getpid()) + "_" + name + ".avi";
        files_.push_back(p);
        return p;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(Mq6Playback, FromAFileThePicturesAreTheReconstruction)
{
    const struct {
        const char* name;
        char fourcc[5];
        int interlaced;
    } cases[] = {{"progressive MQ60", "MQ60", 0},
                 {"progressive MQ62", "MQ62", 0},
                 {"two fields MQ61", "MQ61", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(c.fourcc);
        clip cl = make_clip(c.fourcc, c.interlaced, p);
        expect_pictures(play("file://" + p), cl, c.interlaced != 0);
    }
}

// Inter frames between key frames, boolean-coded with the prediction loop filter and
// Huffman-coded, progressive and with field macroblocks.
TEST_F(Mq6Playback, MovingClipsWithInterFramesShowTheReconstruction)
{
    const struct {
        const char* name;
        int huffman, loop_filter, interlaced;
    } cases[] = {{"boolean, loop filter", 0, 1, 0}, {"huffman", 1, 0, 0}, {"fields", 0, 1, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Mq6MovingClip m = mq6_test_moving_clip(kWidth, kHeight, kFrames, 3, k.huffman,
                                               k.loop_filter, k.interlaced);
        ASSERT_EQ(m.frames.size(), size_t(kFrames));
        mq6_test_slow_clock(1000); // the encoder's set-up measured the clock again
        std::string p = path(k.name[0] == 'b'   ? "moving_bool"
                             : k.name[0] == 'h' ? "moving_huff"
                                                : "moving_fields");
        avi_mux_stream v = avi_mux_video("MQ61", kWidth, kHeight, 25, 1, kFrames, 16, 3);
        for (int i = 0; i < kFrames; i++) {
            v.frames[size_t(i)].bytes = m.frames[size_t(i)];
            v.frames[size_t(i)].size = (uint32_t)m.frames[size_t(i)].size();
            v.frames[size_t(i)].key = m.key[size_t(i)];
        }
        avi_mux_stream a = avi_mux_audio(1, 1, 8000, 3, 1600, 800);
        for (int i = 0; i < 3; i++) a.frames[size_t(i)].bytes.assign(1600, uint8_t(0x11 + i));
        ASSERT_EQ(avi_mux_write_file(p.c_str(), avi_mux_options{}, {v, a}), 0);
        clip cl;
        cl.recon = m.recon;
        expect_pictures(play("file://" + p), cl, k.interlaced != 0);
    }
}

TEST_F(Mq6Playback, OverHttpThePicturesAreTheReconstruction)
{
    for (int interlaced = 0; interlaced < 2; interlaced++) {
        SCOPED_TRACE(interlaced);
        clip cl = make_clip("MQ62", interlaced, path(interlaced ? "http_fields" : "http"));
        http_test_server server([&](http_test_conn& conn) { http_test_serve(conn, cl.file); });
        expect_pictures(play(server.url("/clip.avi")), cl, interlaced != 0);
    }
}

TEST_F(Mq6Playback, OverRtspThePicturesAreTheReconstruction)
{
    for (int interlaced = 0; interlaced < 2; interlaced++) {
        SCOPED_TRACE(interlaced);
        rtsp_server::clip c;
        rtsp_server::medium video;
        video.media_line = "video 0 RTP/AVP 96";
        video.rtpmap = "96 X-MQ62/90000";
        video.fmtp = "96 width=" + std::to_string(kWidth) + ";height=" + std::to_string(kHeight) +
                     ";rate=25;scale=1;prebuffer=2000";
        video.control = "trackID=1";
        c.media = {video};
        rtsp_server::server server(c);
        ASSERT_EQ(server.start(), 0);
        clip cl;
        rtp_sender::stream_script script;
        for (int i = 0; i < kFrames; i++) {
            Mq6KeyClipFrame k =
                mq6_test_key_frame(kWidth, kHeight, 20 + 6 * i, 40u + (uint32_t)i, interlaced);
            rtp_sender::frame f;
            f.data = k.bytes;
            f.key = true;
            f.ts = (uint32_t)i * 3600;
            script.frames.push_back(f);
            cl.recon.push_back(k.recon);
        }
        rtp_sender::sender sender(server, {{0, script}});
        expect_pictures(play(server.url(), "rtsp"), cl, interlaced != 0);
        sender.stop();
        server.stop();
    }
}

} // namespace
