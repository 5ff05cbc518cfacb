// An MQ7 clip made by our encoder played through the engine from a file, over HTTP and over
// RTSP into a host window on the headless display: every picture that reaches the window
// is the encoder's reconstruction converted by the colour converter.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mq7_decoder/mq7_adapter.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "tests/http_source/http_test_server.h"
#include "tests/mq7_play/mq7_play_support.h"
#include "tests/playback_fixture/playback_fixture.h"
#include "tests/playback_fixture/rtsp_video.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 12;

class Mq7Play : public playback_fixture::HostWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HostWindowTest::SetUp());
        ASSERT_EQ(mq7dxv_register(), 0);
        ASSERT_NO_FATAL_FAILURE(playback_fixture::register_playback_plugins(
            {rtsp_get_plugin(), aviReader_get_plugin()}, true));

        avi_mux_stream v;
        std::vector<Mq7Picture> recon;
        ASSERT_NO_FATAL_FAILURE(mq7_play_moving_clip(kWidth, kHeight, kFrames, &v, &recon));
        for (const Mq7Picture& p : recon) expected_.push_back(mq7_play_window_pixels(p));

        path_ = scratch_path("mq7_play");
        const int blocks = 5;
        avi_mux_stream a = avi_mux_audio(1, 1, 8000, blocks, 1600, 800);
        for (int i = 0; i < blocks; i++) a.frames[size_t(i)].bytes.assign(1600, 0);
        ASSERT_EQ(avi_mux_write_file(path_.c_str(), avi_mux_options{}, {v, a}), 0);
        std::ifstream in(path_, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void TearDown() override
    {
        mq7dxv_unregister();
        HostWindowTest::TearDown();
    }

    std::vector<std::vector<uint32_t>> play(const std::string& url, const char* type)
    {
        return play_in_window(url, type, "avr_pplevel=0", kWidth, kHeight).pictures;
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

    std::vector<std::vector<uint32_t>> expected_;
    std::string path_;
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
    playback_fixture::rtsp_file_video rtsp(playback_fixture::one_video_clip(
        "X-MQ70", "width=64;height=48;rate=25;scale=1;prebuffer=20000", "a=range:npt=0-0.48\r\n"));
    ASSERT_NO_FATAL_FAILURE(rtsp.start(path_));
    expect_reconstructions(play(rtsp.url(), "rtsp"));
    rtsp.stop();
}

} // namespace
