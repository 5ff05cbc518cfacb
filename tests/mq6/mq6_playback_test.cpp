// MQ6 clips from our encoder played through the core, the file reader (from a file and
// over HTTP) and av_render into a headless host window: with post-processing off, every
// picture the window shows is the encoder's reconstruction as the colour converter draws
// it, a progressive clip in one pass and an interlaced one field by field.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "mq6_decoder/mq6_adapter.h"
#include "platform/win_ddraw.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "tests/http_source/http_test_server.h"
#include "tests/mq6/mq6_clip_util.h"
#include "tests/playback_fixture/playback_fixture.h"
#include "tests/playback_fixture/rtsp_video.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/rtp_sender/rtp_sender.h"

namespace {

constexpr int kFrames = 6;
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// make_clip alone fills the file bytes; the inter-frame and RTSP tests set just recon, the one
// member that expect_pictures reads.
struct clip {
    std::vector<uint8_t> file;
    std::vector<Mq6EncPicture> recon;
};

// Muxes a clip of key frames to path and returns its bytes with the reconstructions, so one call
// serves both the file test and the HTTP test. The checks inside are EXPECT because gtest's fatal
// macros need a function that returns void.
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
    // The sound track is three chunks of 1600 bytes, filled with 0x11, 0x12 and 0x13, so the
    // reader has to keep two streams apart.
    avi_mux_stream a = avi_mux_audio(1, 1, 8000, 3, 1600, 800);
    for (int i = 0; i < 3; i++) a.frames[size_t(i)].bytes.assign(1600, uint8_t(0x11 + i));
    EXPECT_EQ(avi_mux_write_file(path.c_str(), avi_mux_options{}, {v, a}), 0);
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies the raw bytes; istream_iterator would skip those that look like
    // white space and shift the rest.
    c.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return c;
}

// Draws each reconstruction with the expected converter output and compares it pixel by pixel with
// the window. A fatal failure returns from this function alone, so the caller's loop still goes on
// to its next case.
void expect_pictures(const std::vector<std::vector<uint32_t>>& got, const clip& c, bool fields)
{
    // Must come before the loop, which indexes got up to kFrames - 1; a dropped or repeated
    // picture ends the comparison here.
    ASSERT_EQ(got.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++) {
        std::vector<uint8_t> want =
            mq6_test_expected_drawing(c.recon[size_t(i)], ZELDXV_RGB8888, 4 * kWidth, fields);
        ASSERT_EQ(got[size_t(i)].size(), size_t(kWidth * kHeight));
        for (int p = 0; p < kWidth * kHeight; p++) {
            // The expected drawing is bytes with a pitch of 4 * 64 = 256 and no padding, so pixel
            // p starts at 4 * p. Bytes 0x10, 0x20, 0x30 become 0x302010; the fourth byte is left
            // out here and masked off in the window's pixel.
            uint32_t w = uint32_t(want[size_t(4 * p)]) | uint32_t(want[size_t(4 * p + 1)]) << 8 |
                         uint32_t(want[size_t(4 * p + 2)]) << 16;
            ASSERT_EQ(got[size_t(i)][size_t(p)] & 0xFFFFFF, w)
                << "picture " << i << " at " << p % kWidth << "," << p / kWidth;
        }
    }
}

class Mq6Playback : public playback_fixture::HostWindowTest {
protected:
    void SetUp() override
    {
        // A fatal failure in a called function would not stop SetUp by itself; the wrapper makes
        // it return before anything is registered.
        ASSERT_NO_FATAL_FAILURE(HostWindowTest::SetUp());
        win_ddraw_reset();
        ASSERT_EQ(mq6dxv_register(), 0);
        // Every duration far over budget: the level choice keeps post-processing off.
        mq6_test_slow_clock(1000);
        ASSERT_NO_FATAL_FAILURE(playback_fixture::register_playback_plugins(
            {rtsp_get_plugin(), aviReader_get_plugin()}));
    }
    void TearDown() override
    {
        // The slowed clock outlives a single test object, so it is put back here for whatever runs
        // next in the process.
        mq6_test_real_clock();
        mq6dxv_unregister();
        HostWindowTest::TearDown();
    }
    std::string path(const char* name) { return scratch_path(std::string("mq6_playback_") + name); }
    std::vector<std::vector<uint32_t>> play(const std::string& url, const char* type = "aviReader")
    {
        return play_in_window(url, type, "", kWidth, kHeight).pictures;
    }
};

TEST_F(Mq6Playback, FromAFileThePicturesAreTheReconstruction)
{
    const struct {
        const char* name;
        // Four letters and the terminating null: make_clip takes a reference to an array of
        // exactly five characters.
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
        // The file name hangs on the first letter of the case name. A new case starting with
        // neither b nor h would share the name moving_fields.
        std::string p = path(k.name[0] == 'b'   ? "moving_bool"
                             : k.name[0] == 'h' ? "moving_huff"
                                                : "moving_fields");
        avi_mux_stream v = avi_mux_video("MQ61", kWidth, kHeight, 25, 1, kFrames, 16, 3);
        for (int i = 0; i < kFrames; i++) {
            v.frames[size_t(i)].bytes = m.frames[size_t(i)];
            v.frames[size_t(i)].size = (uint32_t)m.frames[size_t(i)].size();
            // Unlike make_clip, where each frame is a key frame, the flag comes from the encoder's
            // own list, so the container marks inter frames as such.
            v.frames[size_t(i)].key = m.key[size_t(i)];
        }
        avi_mux_stream a = avi_mux_audio(1, 1, 8000, 3, 1600, 800);
        for (int i = 0; i < 3; i++) a.frames[size_t(i)].bytes.assign(1600, uint8_t(0x11 + i));
        ASSERT_EQ(avi_mux_write_file(p.c_str(), avi_mux_options{}, {v, a}), 0);
        clip cl;
        // The file bytes stay empty, since the player opens the clip by its path.
        cl.recon = m.recon;
        expect_pictures(play("file://" + p), cl, k.interlaced != 0);
    }
}

TEST_F(Mq6Playback, OverHttpThePicturesAreTheReconstruction)
{
    for (int interlaced = 0; interlaced < 2; interlaced++) {
        SCOPED_TRACE(interlaced);
        clip cl = make_clip("MQ62", interlaced, path(interlaced ? "http_fields" : "http"));
        // The handler holds cl by reference and serves it from memory. cl is declared before the
        // server, so it is destroyed after it and outlasts the connections.
        http_test_server server([&](http_test_conn& conn) { http_test_serve(conn, cl.file); });
        expect_pictures(play(server.url("/clip.avi")), cl, interlaced != 0);
    }
}

TEST_F(Mq6Playback, OverRtspThePicturesAreTheReconstruction)
{
    for (int interlaced = 0; interlaced < 2; interlaced++) {
        SCOPED_TRACE(interlaced);
        rtsp_server::server server(playback_fixture::one_video_clip(
            "X-MQ62", "width=" + std::to_string(kWidth) + ";height=" + std::to_string(kHeight) +
                          ";rate=25;scale=1;prebuffer=2000"));
        ASSERT_EQ(server.start(), 0);
        clip cl;
        rtp_sender::stream_script script;
        for (int i = 0; i < kFrames; i++) {
            Mq6KeyClipFrame k =
                mq6_test_key_frame(kWidth, kHeight, 20 + 6 * i, 40u + (uint32_t)i, interlaced);
            rtp_sender::frame f;
            f.data = k.bytes;
            f.key = true;
            // RTP video runs on a 90 kHz clock, so at 25 pictures a second one picture lasts 90000
            // / 25 = 3600 ticks; the six stamps run from 0 to 18000.
            f.ts = (uint32_t)i * 3600;
            script.frames.push_back(f);
            cl.recon.push_back(k.recon);
        }
        rtp_sender::sender sender(server, {{0, script}});
        expect_pictures(play(server.url(), "rtsp"), cl, interlaced != 0);
        // The sender was built on the server, so it is stopped first.
        sender.stop();
        server.stop();
    }
}

} // namespace
