// file:// URLs of muxer files played through the core into scripted renderers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "orvana/orvana.h"
#include "tests/avi_source/avi_test_files.h"
#include "tests/playback_fixture/scripted_playback.h"

namespace {

using playback_fixture::ended;
using playback_fixture::plain_state;

constexpr auto kBound = playback_fixture::kReportBound;

class AviPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(HasFailure()) << "the plugins were not registered";
        p_.video_answer = [this](const scripted::call& c, int phase, int answer) {
            bool hold =
                c.type == OV_INPUT_DATA && phase == hold_phase_ && ++held_frames_ > kHeldAfter;
            return hold ? OV_BUFFER_FULL : answer;
        };
    }

    void open_ok(const std::string& path, const char* options = "")
    {
        ASSERT_EQ(p_.open("file://" + path, options), OV_OK);
    }

    // Plays from the start until the renderer got data and holds the play there, so that the
    // next request finds it playing; then forgets what the renderer got.
    void play_until_data()
    {
        // The end of the part before pauses the handle; requests wait for that to complete.
        ASSERT_NE(p_.app.wait(PAUSE_CB, p_.mark), playback_fixture::kNoReport);
        p_.video.clear_calls();
        // The play's completion is the next request report; the hold ends with the request after it.
        held_frames_ = 0;
        hold_phase_ = p_.app.requests_done.load() + 1;
        ov_state_data d = plain_state();
        d.range_set = 1;
        d.start = 0;
        ASSERT_EQ(p_.request(OVIS_PLAY, d), OV_OK);
        ASSERT_EQ(p_.phase, hold_phase_);
        ASSERT_TRUE(p_.video.wait_until(
            [](const std::vector<scripted::call>& calls) {
                for (const scripted::call& c : calls)
                    if (c.op == "input" && c.type == OV_INPUT_DATA) return true;
                return false;
            },
            kBound));
        // The renderer now refuses the play's entries until the next request replaces them.
        ASSERT_TRUE(p_.video.wait_until(
            [](const std::vector<scripted::call>& calls) {
                int n = 0;
                for (const scripted::call& c : calls)
                    n += c.op == "input" && c.type == OV_INPUT_DATA;
                return n > kHeldAfter;
            },
            kBound));
        p_.video.clear_calls();
        p_.video_eof = false;
    }

    static std::vector<scripted::call> data_inputs(const scripted::scripted_player& p)
    {
        std::vector<scripted::call> v;
        for (const scripted::call& c : p.inputs())
            if (c.type == OV_INPUT_DATA || c.type == OV_INPUT_DISCONTINUITY) v.push_back(c);
        return v;
    }

    // The key frames among the video frames of `phase`, by frame number.
    std::vector<int> key_frames_of(int phase, const avi_mux_stream& s)
    {
        std::vector<int> keys;
        for (const std::vector<uint8_t>& d : p_.video_frames_of(phase)) {
            EXPECT_FALSE(d.empty());
            if (d.empty()) continue;
            EXPECT_EQ(d[0], 1);
            for (int k = 0; k < int(s.frames.size()); k++)
                if (std::vector<uint8_t>(d.begin() + 1, d.end()) == avi_mux_frame_bytes(s, 0, k))
                    keys.push_back(k);
        }
        return keys;
    }

    // Before the playback, which closes its handle when destroyed: the renderer's answers read
    // these until then.
    static constexpr int kHeldAfter = 12; // frames of the held play the renderer takes
    std::atomic<int> hold_phase_{-1};     // the phase whose play the renderer holds
    std::atomic<int> held_frames_{0};
    playback_fixture::scripted_playback p_;
};

TEST_F(AviPlayback, PlaysAFileUrlWithItsDataFormatTimestampsKeyFlagsAndEnd)
{
    std::vector<avi_mux_stream> s = avi_test_streams(25, 600, 5, 30);
    avi_test_file f(avi_test_mux({}, s));
    open_ok(f.path(), "ov_eof_behavior=1");
    ASSERT_EQ(p_.request(OVIS_PLAY, plain_state()), OV_OK);
    ASSERT_TRUE(p_.video.wait_until(ended, kBound));
    ASSERT_TRUE(p_.audio.wait_until(ended, kBound));
    EXPECT_EQ(p_.app.wait(CLOSE_CB), OV_OK);

    // Each renderer was asked with its own description, framing part first.
    std::vector<scripted::call> q = p_.video.calls_of("open");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].text.rfind("cf=OVRTP|media=video,type=MQ62,size=40,w=320,h=240,", 0), 0u)
        << q[0].text;
    q = p_.audio.calls_of("open");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].text.rfind("cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,", 0), 0u) << q[0].text;
    EXPECT_NE(q[0].text.find(",extra=3 1 2 3,"), std::string::npos) << q[0].text;

    for (int st = 0; st < 2; st++) {
        SCOPED_TRACE(st);
        std::vector<scripted::call> d = data_inputs(st == 0 ? p_.video : p_.audio);
        ASSERT_EQ(d.size(), s[size_t(st)].frames.size());
        double fps = double(s[size_t(st)].rate) / s[size_t(st)].scale;
        int64_t ts = 0;
        for (size_t i = 0; i < d.size(); i++) {
            EXPECT_EQ(d[i].timestamp, ts) << i;
            ts += int64_t(1 / fps * 90000);
            ASSERT_FALSE(d[i].data.empty());
            EXPECT_EQ(d[i].data[0], s[size_t(st)].frames[i].key ? 1 : 0) << i;
            EXPECT_EQ(std::vector<uint8_t>(d[i].data.begin() + 1, d[i].data.end()),
                      avi_mux_frame_bytes(s[size_t(st)], st, int(i)))
                << i;
        }
    }
}

TEST_F(AviPlayback, PlayRangeSeeksFastForwardAndRewindShowKeyFramesAndClipInfo)
{
    std::vector<avi_mux_stream> s = avi_test_streams(100, 500, 10, 0); // 4 s at 25 fps
    avi_test_file f(avi_test_mux({}, s));
    // The end of each part pauses the handle instead of closing it.
    open_ok(f.path(), "ov_eof_behavior=0");

    char clip[512];
    int size = sizeof clip;
    ASSERT_EQ(Orvana_GetSPParam(p_.handle, "clip-info", clip, &size), OV_OK);
    EXPECT_STREQ(
        clip,
        "media=clipinfo,range_start=0.000000,range_end=4.000000&media=video,type=MQ62,w=320,h=240,"
        "rate=25,scale=1");

    // A PLAY with a range from 2.5 s starts at key frame 60 (2.4 s).
    ov_state_data d = plain_state();
    d.range_set = 1;
    d.start = 2.5;
    ASSERT_EQ(p_.request(OVIS_PLAY, d), OV_OK);
    ASSERT_TRUE(p_.video.wait_until(ended, kBound));
    std::vector<scripted::call> v = data_inputs(p_.video);
    ASSERT_EQ(v.size(), 40u);
    EXPECT_EQ(v[0].timestamp, int64_t(60 / 25.0 * 90000));
    EXPECT_EQ(std::vector<uint8_t>(v[0].data.begin() + 1, v[0].data.end()),
              avi_mux_frame_bytes(s[0], 0, 60));

    // Fast forward from the start at 4x: key frames only, in order; trick play starts from
    // playing.
    play_until_data();
    d = plain_state(4);
    d.range_set = 1;
    d.start = 0;
    ASSERT_EQ(p_.request(OVIS_FF, d), OV_OK);
    int ff_phase = p_.phase;
    ASSERT_TRUE(p_.video_ended_in(ff_phase));
    EXPECT_EQ(key_frames_of(ff_phase, s[0]),
              (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));

    // Rewind from 2 s: key frames going back to the start.
    play_until_data();
    d = plain_state(-4);
    d.range_set = 1;
    d.start = 0;
    d.end = 2.0;
    ASSERT_EQ(p_.request(OVIS_RW, d), OV_OK);
    int rw_phase = p_.phase;
    ASSERT_TRUE(p_.video_ended_in(rw_phase));
    EXPECT_EQ(key_frames_of(rw_phase, s[0]), (std::vector<int>{50, 40, 30, 20, 10, 0}));
}

TEST_F(AviPlayback, MissingFileFailsTheOpen)
{
    ASSERT_EQ(Orvana_Open("file:///nonexistent/clip.avi", "aviReader", "",
                          playback_fixture::reports::callback, &p_.app, 0, 0, &p_.handle),
              OV_OK);
    EXPECT_EQ(p_.app.wait(OPEN_CB), OV_NOT_FOUND);
    EXPECT_EQ(p_.app.wait(CLOSE_CB), OV_NOT_FOUND);
    p_.handle = nullptr;
}

} // namespace
