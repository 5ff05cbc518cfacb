// The render thread against the manual clock: pictures are presented when the audio clock
// (or, without audio, the instance's own clock) reaches them, the lag rule, the end of the
// video stream, and joining the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/win_gdi.h"
#include "platform/win_time.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "player_plugin/av_render/av_render_video.h"
#include "tests/av_render/scripted_video.h"

namespace {

const char* kVideo = "cf=OVRTP|media=video,type=TSTV,w=32,h=24";
const char* kAudio = "media=audio,type=pcm,sr=8000,nc=1,bits_ps=16"; // 16 bytes per ms
constexpr int kBoundMs = 10000;

template <typename Pred>
bool wait_until(Pred pred, int bound_ms = kBoundMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

int64_t ticks(int64_t ms)
{
    return ms * 90;
}

class AvRenderSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS);
        ASSERT_EQ(scripted_video_register(), 0);
        win_time_manual_enable(0);
    }
    void TearDown() override
    {
        av_render_close(avr_);
        avr_ = nullptr;
        win_time_manual_disable();
    }
    void open(bool video, bool audio)
    {
        void* inst = nullptr;
        if (video) {
            ASSERT_EQ(av_render_open(kVideo, nullptr, &inst), 0);
        }
        if (audio) {
            ASSERT_EQ(av_render_open(kAudio, nullptr, &inst), 0);
        }
        avr_ = static_cast<AvRender*>(inst);
    }
    int video(uint32_t n, int64_t ts_ms, bool marker, int type = OV_INPUT_DATA)
    {
        std::vector<uint8_t> f = scripted_video_frame(n);
        f.insert(f.begin(), uint8_t(marker ? 1 : 0));
        return av_render_vinput(avr_, f.data(), int(f.size()), ticks(ts_ms), nullptr, type);
    }
    int audio(uint32_t bytes, int64_t ts_ms)
    {
        std::vector<uint8_t> pcm(bytes, 0);
        return av_render_ainput(avr_, pcm.data(), int(bytes), ticks(ts_ms), nullptr, OV_INPUT_DATA);
    }
    uint32_t ready() { return av_render_video_ready_frames(avr_); }
    uint32_t passes() { return avr_->thread ? avr_->thread->passes.load() : 0; }
    // Waits until the render thread has made a pass after `since` and waits again, with
    // `waiters` threads asleep on the manual clock in all.
    bool settled(uint32_t since, int waiters)
    {
        return wait_until([&] { return passes() > since && win_time_manual_waiters() >= waiters; });
    }
    uint32_t shown_colour()
    {
        uint32_t hwnd = 0;
        int size = 4;
        if (av_render_get_param(avr_, "disp_handle", &hwnd, &size) != 0) return 0;
        std::vector<uint32_t> px(640 * 480);
        int w = 0, h = 0;
        if (!win_gdi_read_client(HWND(hwnd), px.data(), px.size(), &w, &h) || w < 1 || h < 1)
            return 0;
        return px[size_t(h / 2) * size_t(w) + size_t(w / 2)] & 0xFFFFFF;
    }
    AvRender* avr_ = nullptr;
};

// A picture is presented when the audio time reaches it. Bases from the first media of
// each stream lie on one time line (audio and video may start apart); bases from time-stamp
// entries name one moment in each stream's own time.
TEST_F(AvRenderSync, PictureAheadOfTheAudioClockIsShownWhenItIsDue)
{
    struct Case {
        bool markers;
        int64_t audio_start_ms;
        int64_t video_start_ms; // with markers: the video's time-stamp entry
        int64_t picture_ms;
        int64_t due_after_ms;
    } cases[] = {
        {false, 0, 40, 40, 40}, {false, 500, 600, 600, 100}, {false, 200, 230, 230, 30},
        {false, 0, 0, 0, 0},    {true, 2000, 100, 140, 40},  {true, 100, 100, 150, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.markers ? "markers " : "") << "audio at "
                                        << c.audio_start_ms << " picture at " << c.picture_ms);
        open(true, true);
        if (c.markers) {
            ASSERT_EQ(av_render_vinput(avr_, nullptr, 0, ticks(c.video_start_ms), nullptr,
                                       OV_INPUT_TIMESTAMP),
                      0);
            ASSERT_EQ(av_render_ainput(avr_, nullptr, 0, ticks(c.audio_start_ms), nullptr,
                                       OV_INPUT_TIMESTAMP),
                      0);
        }
        ASSERT_EQ(video(7, c.picture_ms, true), 0);
        ASSERT_EQ(ready(), 1u);
        uint32_t p0 = passes();
        int64_t start_us = win_time_manual_now_us();
        ASSERT_EQ(audio(8000, c.audio_start_ms), 0); // 500 ms, above the 250 ms prefill: starts
        ASSERT_EQ(avr_->paused, 0);
        int64_t ahead = c.due_after_ms;
        if (ahead > 0) {
            ASSERT_TRUE(settled(p0, 2)); // the render thread and the audio device sleep
            win_time_manual_advance((ahead - 1) * 1000);
            ASSERT_TRUE(win_time_manual_wait_for_waiters(2, kBoundMs));
            EXPECT_EQ(ready(), 1u) << "shown early";
            win_time_manual_advance(1000);
        }
        ASSERT_TRUE(wait_until([&] { return ready() == 0; }));
        EXPECT_EQ(win_time_manual_now_us() - start_us, ahead * 1000);
        EXPECT_EQ(shown_colour(), scripted_video_colour(7));
        EXPECT_EQ(avr_->video->vr.video_state, V_PLAY);
        av_render_close(avr_);
        avr_ = nullptr;
    }
}

TEST_F(AvRenderSync, AudioSetUpFromAnEntryDrivesTheVideo)
{
    void* inst = nullptr;
    ASSERT_EQ(av_render_open(kVideo, nullptr, &inst), 0);
    ASSERT_EQ(av_render_open("media=audio,type=pcm", nullptr, &inst), 0);
    avr_ = static_cast<AvRender*>(inst);
    ASSERT_EQ(avr_->aud_setup, 0);
    ASSERT_EQ(video(0, 0, true), 0);
    ASSERT_EQ(video(1, 40, false), 0);
    ASSERT_NE(avr_->thread, nullptr); // running before the audio exists
    uint32_t p = passes();
    std::vector<uint8_t> pcm(8000, 0);
    ASSERT_EQ(av_render_ainput(avr_, pcm.data(), int(pcm.size()), 0, kAudio, OV_INPUT_DATA), 0);
    ASSERT_EQ(avr_->aud_setup, 1);
    EXPECT_EQ(avr_->video->vr.audio_clock, &av_render_audio_clock);
    ASSERT_TRUE(wait_until([&] { return ready() == 1; }));
    ASSERT_TRUE(settled(p, 2));
    win_time_manual_advance(39 * 1000);
    ASSERT_TRUE(win_time_manual_wait_for_waiters(2, kBoundMs));
    EXPECT_EQ(ready(), 1u);
    win_time_manual_advance(1000);
    ASSERT_TRUE(wait_until([&] { return ready() == 0; }));
}

TEST_F(AvRenderSync, PictureFarBehindIsShownAtOnceAndWaitsForTheNextMarker)
{
    struct Case {
        int64_t behind_ms;
        int32_t state_after;
    } cases[] = {{800, V_WAIT_FOR_MARKER}, {750, V_PLAY}, {751, V_WAIT_FOR_MARKER}, {0, V_PLAY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.behind_ms << " ms behind");
        open(true, true);
        ASSERT_EQ(video(0, 0, true), 0);
        uint32_t p = passes();
        ASSERT_EQ(audio(32000, 0), 0); // 2 s of audio in one block
        ASSERT_TRUE(wait_until([&] { return ready() == 0; }));
        ASSERT_TRUE(settled(p, 2));
        p = passes();
        win_time_manual_advance(1000 * 1000);
        ASSERT_TRUE(settled(p, 2));
        // The next picture is due 50 ms on; the clock then jumps past it by the lag.
        int64_t played_ms = 0;
        uint8_t device_paused = 1;
        ASSERT_EQ(av_render_audio_clock(avr_, 1000.0, &played_ms, &device_paused), 0);
        ASSERT_EQ(device_paused, 0);
        p = passes();
        ASSERT_EQ(video(1, played_ms + 50, true), 0);
        win_time_manual_advance(1000); // the starved thread looks every millisecond
        ASSERT_TRUE(settled(p, 2));
        EXPECT_EQ(ready(), 1u);
        EXPECT_EQ(avr_->video->vr.video_state, V_PLAY);
        p = passes();
        win_time_manual_advance((49 + c.behind_ms) * 1000);
        ASSERT_TRUE(settled(p, 2));
        EXPECT_EQ(ready(), 0u);
        EXPECT_EQ(avr_->video->vr.video_state, c.state_after);
        av_render_close(avr_);
        avr_ = nullptr;
    }
}

TEST_F(AvRenderSync, VideoAloneFollowsTheInstanceClock)
{
    open(true, false);
    // Video alone starts once the ring is full: the entry that finds it full comes again.
    for (uint32_t i = 0; i < 8; i++) ASSERT_EQ(video(i, 1000 + i * 40, i == 0), 0);
    EXPECT_EQ(avr_->clear, 1);
    ASSERT_EQ(video(8, 1000 + 8 * 40, false), OV_BUFFER_FULL);
    EXPECT_EQ(avr_->clear, 0);
    ASSERT_TRUE(wait_until([&] { return ready() == 7; })); // the first at once
    for (uint32_t k = 1; k < 8; k++) {
        // Only the render thread sleeps on the manual clock here.
        ASSERT_TRUE(win_time_manual_wait_for_waiters(1, kBoundMs));
        win_time_manual_advance(39 * 1000);
        ASSERT_TRUE(win_time_manual_wait_for_waiters(1, kBoundMs));
        EXPECT_EQ(ready(), 8 - k) << "picture " << k << " early";
        win_time_manual_advance(1000);
        ASSERT_TRUE(wait_until([&] { return ready() == 7 - k; })) << "picture " << k;
        EXPECT_EQ(shown_colour(), scripted_video_colour(k));
    }
    int64_t played = -1;
    int size = 8;
    ASSERT_EQ(av_render_get_param(avr_, "playtime", &played, &size), 0);
    EXPECT_EQ(played, 7 * 40); // played since the start
}

TEST_F(AvRenderSync, VideoEndAnswersFullUntilDrainedThenDone)
{
    open(true, false);
    ASSERT_EQ(video(0, 0, true), 0);
    ASSERT_EQ(video(1, 40, false), 0);
    EXPECT_EQ(av_render_vinput(avr_, nullptr, 0, 0, nullptr, OV_INPUT_NULL_UPDATE), 0);
    // The end starts playback and leaves a repaint-only picture at the end time.
    EXPECT_EQ(av_render_vinput(avr_, nullptr, 0, ticks(80), nullptr, OV_INPUT_EOF), OV_BUFFER_FULL);
    ASSERT_TRUE(wait_until([&] { return ready() == 2; }));
    for (uint32_t left = 2; left > 0; left--) {
        EXPECT_EQ(av_render_vinput(avr_, nullptr, 0, ticks(80), nullptr, OV_INPUT_EOF),
                  OV_BUFFER_FULL);
        ASSERT_TRUE(win_time_manual_wait_for_waiters(1, kBoundMs));
        win_time_manual_advance(40 * 1000);
        ASSERT_TRUE(wait_until([&] { return ready() == left - 1; }));
    }
    EXPECT_EQ(av_render_vinput(avr_, nullptr, 0, ticks(80), nullptr, OV_INPUT_EOF), 0);
    EXPECT_EQ(av_render_vinput(avr_, nullptr, 0, 0, nullptr, OV_INPUT_NULL_UPDATE), OV_DONE);
    EXPECT_EQ(av_render_vinput(avr_, nullptr, 0, 0, nullptr, OV_INPUT_NULL_UPDATE), OV_DONE);
}

TEST_F(AvRenderSync, ClearWakesTheThreadAndEmptiesTheRing)
{
    open(true, true);
    ASSERT_EQ(video(0, 0, true), 0);
    ASSERT_EQ(video(1, 5000, false), 0); // far away
    uint32_t p = passes();
    ASSERT_EQ(audio(8000, 0), 0);
    ASSERT_TRUE(wait_until([&] { return ready() == 1; }));
    ASSERT_TRUE(settled(p, 2));
    ASSERT_EQ(av_render_pause(avr_), 0);
    p = passes();
    ASSERT_EQ(av_render_clear_data(avr_), 0);
    // Woken without any clock movement.
    ASSERT_TRUE(wait_until([&] { return passes() > p; }));
    EXPECT_EQ(ready(), 0u);
    EXPECT_EQ(avr_->clear, 1);
    EXPECT_EQ(avr_->vbase_missing, 1);
    EXPECT_EQ(avr_->abase_missing, 1);
    // A new start after the clear: the first picture is due at once again.
    ASSERT_EQ(video(2, 9000, true), 0);
    ASSERT_EQ(audio(8000, 9000), 0);
    ASSERT_TRUE(wait_until([&] { return ready() == 0; }));
    EXPECT_EQ(shown_colour(), scripted_video_colour(2));
}

TEST_F(AvRenderSync, PauseHoldsThePictureAndResumeContinuesTheClock)
{
    open(true, true);
    ASSERT_EQ(video(0, 0, true), 0);
    ASSERT_EQ(video(1, 40, false), 0);
    uint32_t p = passes();
    ASSERT_EQ(audio(8000, 0), 0);
    ASSERT_TRUE(wait_until([&] { return ready() == 1; }));
    ASSERT_TRUE(settled(p, 2));
    win_time_manual_advance(20 * 1000); // half way to the next picture
    ASSERT_TRUE(win_time_manual_wait_for_waiters(2, kBoundMs));
    ASSERT_EQ(av_render_pause(avr_), 0);
    // Paused: the audio clock stands, the picture stays however long the pause lasts.
    for (int i = 0; i < 10; i++) {
        p = passes();
        win_time_manual_advance(30 * 1000);
        ASSERT_TRUE(settled(p, 1)); // the paused device no longer sleeps on the clock
        EXPECT_EQ(ready(), 1u);
    }
    int64_t played = -1;
    int size = 8;
    ASSERT_EQ(av_render_get_param(avr_, "playtime", &played, &size), 0);
    EXPECT_EQ(played, 20);
    uint8_t playing = 0;
    p = passes();
    ASSERT_EQ(av_render_play(avr_, 0, &playing), 0);
    EXPECT_EQ(playing, 1);
    ASSERT_TRUE(settled(p, 2));
    win_time_manual_advance(19 * 1000);
    ASSERT_TRUE(win_time_manual_wait_for_waiters(2, kBoundMs));
    EXPECT_EQ(ready(), 1u) << "shown early";
    win_time_manual_advance(1000);
    ASSERT_TRUE(wait_until([&] { return ready() == 0; }));
}

std::atomic<int> g_repaints{0};
void count_repaints(void*, int64_t, int64_t, uint32_t state)
{
    if (state == 0) g_repaints++;
}

TEST_F(AvRenderSync, EmptyRingIsRepaintedOnceNotAtEveryPoll)
{
    open(true, true);
    ASSERT_EQ(video(0, 0, true), 0);
    uint32_t p = passes();
    ASSERT_EQ(audio(8000, 0), 0);
    ASSERT_TRUE(wait_until([&] { return ready() == 0; }));
    // Counted from here: the one repaint on running dry may come just before or after.
    g_repaints = 0;
    av_render_win32_set_present_hook(count_repaints, nullptr);
    for (int i = 0; i < 50; i++) { // the starved thread looks every millisecond
        ASSERT_TRUE(settled(p, 2));
        p = passes();
        win_time_manual_advance(1000);
    }
    ASSERT_TRUE(settled(p, 2));
    av_render_win32_set_present_hook(nullptr, nullptr);
    EXPECT_LE(g_repaints.load(), 1);
}

TEST_F(AvRenderSync, CloseJoinsTheThreadWhetherItRunsOrSleeps)
{
    // Closed right after the thread was started, before it may have run at all.
    for (int i = 0; i < 20; i++) {
        open(true, false);
        ASSERT_EQ(video(0, 0, true), 0);
        ASSERT_NE(avr_->thread, nullptr);
        av_render_close(avr_);
        avr_ = nullptr;
    }
    // Closed while the thread sleeps for a picture far ahead.
    open(true, true);
    ASSERT_EQ(video(0, 60000, true), 0);
    uint32_t p = passes();
    ASSERT_EQ(audio(8000, 0), 0);
    ASSERT_TRUE(settled(p, 2));
    av_render_close(avr_);
    avr_ = nullptr;
}

} // namespace
