// file:// URLs of muxer files played through the core into scripted renderers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "tests/avi_source/avi_test_files.h"
#include "tests/scripted_players/scripted_players.h"

namespace {

const auto kBound = std::chrono::seconds(20);

// Counts the completed requests; the renderers' inputs and the completions both run on the
// handle thread, so each input knows which request it follows.
std::atomic<int> avir_phase{0};

struct app_events {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> events; // reason, rv
    std::vector<int> phases;                 // avir_phase once each event was counted
    static void callback(void* ctx, int reason, int rv, int, const char*)
    {
        app_events* a = static_cast<app_events*>(ctx);
        std::lock_guard<std::mutex> lock(a->mu);
        if (reason >= PLAY_CB && reason <= RW_CB) avir_phase++;
        a->events.push_back({reason, rv});
        a->phases.push_back(avir_phase.load());
        a->changed.notify_all();
    }
    // The phase its first report of `reason` after the first `from` reports made, or -1.
    int phase_of(int reason, size_t from)
    {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = from; i < events.size(); i++)
            if (events[i].first == reason) return phases[i];
        return -1;
    }
    // Waits for a report of `reason` after the first `from` reports; its rv, or -9999.
    int wait(int reason, size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mu);
        int rv = -9999;
        changed.wait_for(lock, kBound, [&] {
            for (size_t i = from; i < events.size(); i++)
                if (events[i].first == reason) {
                    rv = events[i].second;
                    return true;
                }
            return false;
        });
        return rv;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return events.size();
    }
};

// A renderer that takes everything and reports done after the end of its stream.
int avir_render_answer(const scripted::call& c, std::atomic<bool>* eof)
{
    if (c.type == OV_INPUT_EOF) *eof = true;
    if (c.type == OV_INPUT_DATA || c.type == OV_INPUT_TIMESTAMP || c.type == OV_INPUT_DISCONTINUITY)
        *eof = false;
    if (c.type == OV_INPUT_NULL_UPDATE && *eof) return OV_DONE;
    return OV_OK;
}

class AviPlayback : public ::testing::Test {
protected:
    AviPlayback() : video_("video_renderer", "renderer"), audio_("audio_renderer", "renderer") {}

    void SetUp() override
    {
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        ASSERT_EQ(OrvanaRegisterStreamPlugin(aviReader_get_plugin()), OV_OK);
        video_.on_query(scripted::query_rule{"media=video", OV_QUERY_RENDERS});
        audio_.on_query(scripted::query_rule{"media=audio", OV_QUERY_RENDERS});
        video_.set_input_handler([this](const scripted::call& c) {
            bool hold = false;
            if (c.type == OV_INPUT_DATA) {
                std::lock_guard<std::mutex> lock(frames_mu_);
                int phase = avir_phase.load();
                video_frames_.push_back({phase, c.data});
                hold = phase == hold_phase_ && ++held_frames_ > kHeldAfter;
            }
            if (c.type == OV_INPUT_EOF) {
                std::lock_guard<std::mutex> lock(frames_mu_);
                video_ends_.push_back(avir_phase.load());
                frames_changed_.notify_all();
            }
            int answer = avir_render_answer(c, &video_eof_);
            return hold ? OV_BUFFER_FULL : answer;
        });
        audio_.set_input_handler(
            [this](const scripted::call& c) { return avir_render_answer(c, &audio_eof_); });
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(video_.descriptor()), OV_OK);
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(audio_.descriptor()), OV_OK);
    }

    void TearDown() override
    {
        if (handle_ && app_.wait(CLOSE_CB) == -9999) {
            Orvana_Close(handle_);
            app_.wait(CLOSE_CB);
        }
        EXPECT_EQ(Orvana_WaitHandleThreads(20000), OV_OK);
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
    }

    void open_ok(const std::string& path, const char* options = "")
    {
        std::string url = "file://" + path;
        ASSERT_EQ(Orvana_Open(url.c_str(), "aviReader", options, app_events::callback, &app_, 0, 0,
                              &handle_),
                  OV_OK);
        ASSERT_EQ(app_.wait(OPEN_CB), OV_OK);
    }

    int request(int state, ov_state_data d)
    {
        size_t from = app_.count();
        mark_ = from;
        int rv = OrvanaSetPlayerState(handle_, state, &d);
        if (rv != OV_OK) return rv;
        rv = app_.wait(state + 2, from);
        phase_ = app_.phase_of(state + 2, from);
        return rv;
    }

    // Waits until the video renderer saw the end of the stream in `phase`: an end left over
    // from the part before must not end the wait.
    bool video_ended_in(int phase)
    {
        std::unique_lock<std::mutex> lock(frames_mu_);
        return frames_changed_.wait_for(lock, kBound, [&] {
            for (int p : video_ends_)
                if (p == phase) return true;
            return false;
        });
    }

    static ov_state_data plain(int scale = 1)
    {
        ov_state_data d;
        std::memset(&d, 0, sizeof d);
        d.scale = scale;
        d.scale_set = scale != 1;
        d.start = -1.0;
        d.end = -1.0;
        return d;
    }

    // Plays from the start until the renderer got data and holds the play there, so that the
    // next request finds it playing; then forgets what the renderer got.
    void play_until_data()
    {
        // The end of the part before pauses the handle; requests wait for that to complete.
        ASSERT_NE(app_.wait(PAUSE_CB, mark_), -9999);
        video_.clear_calls();
        {
            // The play's completion is the next request report; the hold ends with the request after it.
            std::lock_guard<std::mutex> lock(frames_mu_);
            hold_phase_ = avir_phase.load() + 1;
            held_frames_ = 0;
        }
        ov_state_data d = plain();
        d.range_set = 1;
        d.start = 0;
        ASSERT_EQ(request(OVIS_PLAY, d), OV_OK);
        ASSERT_EQ(phase_, hold_phase_);
        ASSERT_TRUE(video_.wait_until(
            [](const std::vector<scripted::call>& calls) {
                for (const scripted::call& c : calls)
                    if (c.op == "input" && c.type == OV_INPUT_DATA) return true;
                return false;
            },
            kBound));
        // The renderer now refuses the play's entries until the next request replaces them.
        ASSERT_TRUE(video_.wait_until(
            [](const std::vector<scripted::call>& calls) {
                int n = 0;
                for (const scripted::call& c : calls)
                    n += c.op == "input" && c.type == OV_INPUT_DATA;
                return n > kHeldAfter;
            },
            kBound));
        video_.clear_calls();
        video_eof_ = false;
    }

    static bool ended(const std::vector<scripted::call>& calls)
    {
        for (const scripted::call& c : calls)
            if (c.op == "input" && c.type == OV_INPUT_EOF) return true;
        return false;
    }

    static std::vector<scripted::call> data_inputs(const scripted::scripted_player& p)
    {
        std::vector<scripted::call> v;
        for (const scripted::call& c : p.inputs())
            if (c.type == OV_INPUT_DATA || c.type == OV_INPUT_DISCONTINUITY) v.push_back(c);
        return v;
    }

    scripted::scripted_player video_, audio_;
    std::atomic<bool> video_eof_{false}, audio_eof_{false};
    app_events app_;
    // The video frames that arrived after the request that made `phase`.
    std::vector<std::vector<uint8_t>> video_frames_of(int phase)
    {
        std::lock_guard<std::mutex> lock(frames_mu_);
        std::vector<std::vector<uint8_t>> v;
        for (auto& f : video_frames_)
            if (f.first == phase) v.push_back(f.second);
        return v;
    }
    // The key frames among them, by frame number.
    std::vector<int> key_frames_of(int phase, const avi_mux_stream& s)
    {
        std::vector<int> keys;
        for (const std::vector<uint8_t>& d : video_frames_of(phase)) {
            EXPECT_FALSE(d.empty());
            if (d.empty()) continue;
            EXPECT_EQ(d[0], 1);
            for (int k = 0; k < int(s.frames.size()); k++)
                if (std::vector<uint8_t>(d.begin() + 1, d.end()) == avi_mux_frame_bytes(s, 0, k))
                    keys.push_back(k);
        }
        return keys;
    }

    void* handle_ = nullptr;
    size_t mark_ = 0;
    int phase_ = -1;                      // the phase the last request's completion made
    static constexpr int kHeldAfter = 12; // frames of the held play the renderer takes
    int hold_phase_ = -1;                 // the phase whose play the renderer holds
    int held_frames_ = 0;
    std::mutex frames_mu_;
    std::condition_variable frames_changed_;
    std::vector<std::pair<int, std::vector<uint8_t>>> video_frames_;
    std::vector<int> video_ends_; // the phase of each end of stream the video renderer saw
};

TEST_F(AviPlayback, PlaysAFileUrlWithItsDataFormatTimestampsKeyFlagsAndEnd)
{
    std::vector<avi_mux_stream> s = avi_test_streams(25, 600, 5, 30);
    avi_test_file f(avi_test_mux({}, s));
    open_ok(f.path(), "ov_eof_behavior=1");
    ASSERT_EQ(request(OVIS_PLAY, plain()), OV_OK);
    ASSERT_TRUE(video_.wait_until(ended, kBound));
    ASSERT_TRUE(audio_.wait_until(ended, kBound));
    EXPECT_EQ(app_.wait(CLOSE_CB), OV_OK);

    // Each renderer was asked with its own description, framing part first.
    std::vector<scripted::call> q = video_.calls_of("open");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].text.rfind("cf=OVRTP|media=video,type=MQ62,size=40,w=320,h=240,", 0), 0u)
        << q[0].text;
    q = audio_.calls_of("open");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].text.rfind("cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,", 0), 0u) << q[0].text;
    EXPECT_NE(q[0].text.find(",extra=3 1 2 3,"), std::string::npos) << q[0].text;

    for (int st = 0; st < 2; st++) {
        SCOPED_TRACE(st);
        std::vector<scripted::call> d = data_inputs(st == 0 ? video_ : audio_);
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
    ASSERT_EQ(Orvana_GetSPParam(handle_, "clip-info", clip, &size), OV_OK);
    EXPECT_STREQ(
        clip,
        "media=clipinfo,range_start=0.000000,range_end=4.000000&media=video,type=MQ62,w=320,h=240,"
        "rate=25,scale=1");

    // A PLAY with a range from 2.5 s starts at key frame 60 (2.4 s).
    ov_state_data d = plain();
    d.range_set = 1;
    d.start = 2.5;
    ASSERT_EQ(request(OVIS_PLAY, d), OV_OK);
    ASSERT_TRUE(video_.wait_until(ended, kBound));
    std::vector<scripted::call> v = data_inputs(video_);
    ASSERT_EQ(v.size(), 40u);
    EXPECT_EQ(v[0].timestamp, int64_t(60 / 25.0 * 90000));
    EXPECT_EQ(std::vector<uint8_t>(v[0].data.begin() + 1, v[0].data.end()),
              avi_mux_frame_bytes(s[0], 0, 60));

    // Fast forward from the start at 4x: key frames only, in order; trick play starts from
    // playing.
    play_until_data();
    d = plain(4);
    d.range_set = 1;
    d.start = 0;
    ASSERT_EQ(request(OVIS_FF, d), OV_OK);
    int ff_phase = phase_;
    ASSERT_TRUE(video_ended_in(ff_phase));
    EXPECT_EQ(key_frames_of(ff_phase, s[0]),
              (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));

    // Rewind from 2 s: key frames going back to the start.
    play_until_data();
    d = plain(-4);
    d.range_set = 1;
    d.start = 0;
    d.end = 2.0;
    ASSERT_EQ(request(OVIS_RW, d), OV_OK);
    int rw_phase = phase_;
    ASSERT_TRUE(video_ended_in(rw_phase));
    EXPECT_EQ(key_frames_of(rw_phase, s[0]), (std::vector<int>{50, 40, 30, 20, 10, 0}));
}

TEST_F(AviPlayback, MissingFileFailsTheOpen)
{
    ASSERT_EQ(Orvana_Open("file:///nonexistent/clip.avi", "aviReader", "", app_events::callback,
                          &app_, 0, 0, &handle_),
              OV_OK);
    EXPECT_EQ(app_.wait(OPEN_CB), OV_NOT_FOUND);
    EXPECT_EQ(app_.wait(CLOSE_CB), OV_NOT_FOUND);
    handle_ = nullptr;
}

} // namespace
