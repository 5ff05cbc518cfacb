// An MQ7 clip made by our encoder played through the engine from a file, over HTTP and over
// RTSP into a host window on the headless display: every picture that reaches the window
// is the encoder's reconstruction converted by the colour converter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decoder_framework/colour_conv.h"
#include "mq7_decoder/mq7_adapter.h"
#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "platform/win_gdi.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "player_plugin/dxa_pp/dxa_pp.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "tests/http_source/http_test_server.h"
#include "tests/mq7_play/mq7_play_support.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_server/rtsp_server.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 12;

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
        if (state != 2) return; // repaints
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
    mq7_play_drain_messages();
}

template <typename Pred>
bool serve_until(recorder& rec, Pred pred)
{
    return mq7_play_serve_until(rec.mu, rec.cv, pred);
}

class Mq7Play : public testing::Test {
protected:
    void SetUp() override
    {
        zel_log_set_hook(quiet_log, nullptr);
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
        ASSERT_TRUE(win_gdi_set_screen(640, 480, 32, 1));
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        WNDCLASSA wc;
        std::memset(&wc, 0, sizeof(wc));
        wc.lpfnWndProc = DefWindowProcA;
        wc.hbrBackground = HBRUSH(GetStockObject(BLACK_BRUSH));
        wc.lpszClassName = "mq7_play_host";
        RegisterClassA(&wc);
        ASSERT_EQ(mq7dxv_register(), 0);
        ASSERT_EQ(OrvanaRegisterStreamPlugin(rtsp_get_plugin()), 0);
        ASSERT_EQ(OrvanaRegisterStreamPlugin(aviReader_get_plugin()), 0);
        ov_player_plugin* dxa = dxa_pp_get_plugin();
        ov_player_plugin* avr = av_render_get_plugin();
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(dxa), 0);
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(avr), 0);
        dxa_pp_free_plugin(dxa);
        dxa_pp_free_plugin(avr);

        Mq7PictureOptions opt;
        opt.q_index = 30;
        opt.key_interval = 6;
        ASSERT_EQ(mq7e_encode_sequence(MQ7_SCENE_MOVING, kWidth, kHeight, kFrames, &opt, &frames_,
                                       &recon_),
                  0);
        for (const Mq7Picture& p : recon_) expected_.push_back(mq7_play_window_pixels(p));

        clip_ = "mq7_play_" + std::to_string(getpid()) + ".avi";
        avi_mux_stream v = avi_mux_video("MQ70", kWidth, kHeight, 25, 1, kFrames, 0, 1);
        for (int i = 0; i < kFrames; i++) {
            v.frames[size_t(i)].bytes = frames_[size_t(i)].bytes;
            v.frames[size_t(i)].size = uint32_t(frames_[size_t(i)].bytes.size());
            v.frames[size_t(i)].key = frames_[size_t(i)].key;
        }
        const int blocks = 5;
        avi_mux_stream a = avi_mux_audio(1, 1, 8000, blocks, 1600, 800);
        for (int i = 0; i < blocks; i++) a.frames[size_t(i)].bytes.assign(1600, 0);
        ASSERT_EQ(avi_mux_write_file(clip_.c_str(), avi_mux_options{}, {v, a}), 0);
        std::ifstream in(clip_, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        char* cwd = get_current_dir_name();
        ASSERT_NE(cwd, nullptr);
        path_ = std::string(cwd) + "/" + clip_;
        std::free(cwd);
    }
    void TearDown() override
    {
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        mq7dxv_unregister();
        win_waveout_select_backend(WIN_WAVEOUT_AUTO);
        std::remove(clip_.c_str());
        zel_log_set_hook(nullptr, nullptr);
    }

    std::vector<std::vector<uint32_t>> play(const std::string& url, const char* type)
    {
        recorder rec;
        HWND hwnd = CreateWindowEx(0, "mq7_play_host", "host", WS_POPUP | WS_VISIBLE, 40, 20,
                                   kWidth, kHeight, 0, 0, 0, nullptr);
        EXPECT_NE(hwnd, 0u);
        rec.window = hwnd;
        av_render_win32_set_present_hook(recorder::on_present, &rec);
        void* handle = nullptr;
        EXPECT_EQ(Orvana_Open(url.c_str(), type, "ov_eof_behavior=1&avr_pplevel=0",
                              recorder::on_event, &rec, 1, 0, &handle),
                  0);
        EXPECT_TRUE(serve_until(rec, [&] { return rec.opened; }));
        EXPECT_EQ(rec.open_rv, 0);
        std::string id = mq7_play_renderer_id(handle);
        EXPECT_FALSE(id.empty());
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

    // Every shown picture is one of the reconstructions, in order; a late picture may be
    // skipped by the renderer on a busy machine, but most arrive.
    void expect_reconstructions(const std::vector<std::vector<uint32_t>>& shown)
    {
        EXPECT_GE(shown.size(), size_t(kFrames / 2));
        size_t next = 0;
        for (size_t i = 0; i < shown.size(); i++) {
            size_t j = next;
            while (j < expected_.size() && shown[i] != expected_[j]) j++;
            ASSERT_LT(j, expected_.size())
                << "picture " << i << " is none of the reconstructions from " << next;
            next = j + 1;
        }
    }

    std::vector<Mq7EncodedFrame> frames_;
    std::vector<Mq7Picture> recon_;
    std::vector<std::vector<uint32_t>> expected_;
    std::string clip_, path_;
    std::vector<uint8_t> bytes_;
};

TEST_F(Mq7Play, FromAFile)
{
    expect_reconstructions(play("file://" + path_, "aviReader"));
}

TEST_F(Mq7Play, OverHttp)
{
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, bytes_); });
    expect_reconstructions(play(server.url("/clip.avi"), "aviReader"));
}

TEST_F(Mq7Play, OverRtsp)
{
    rtsp_server::clip c;
    rtsp_server::medium video;
    video.media_line = "video 0 RTP/AVP 96";
    video.rtpmap = "96 X-MQ70/90000";
    video.fmtp = "96 width=64;height=48;rate=25;scale=1;prebuffer=20000";
    video.control = "trackID=1";
    video.extra = "a=range:npt=0-0.48\r\n";
    c.media = {video};
    rtsp_server::server server(c);
    ASSERT_EQ(server.start(), 0);
    std::map<int, rtp_sender::stream_script> scripts;
    ASSERT_EQ(rtp_sender::scripts_from_file(path_, {90000.0}, &scripts), 0);
    std::map<int, rtp_sender::stream_script> video_only{{0, scripts[0]}};
    rtp_sender::sender sender(server, video_only);
    expect_reconstructions(play(server.url(), "rtsp"));
    sender.stop();
    server.stop();
}

} // namespace
