// The av_render descriptor, description checks, opening of media on one instance, options and
// parameters, on the headless audio and display backends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win_gdi.h"
#include "platform/win_time.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "player_plugin/av_render/av_render_video.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "mq7_decoder/mq7_adapter.h"
#include "tests/mq7/mq7_test_stream.h"
#include "tests/av_render/scripted_video.h"
#include "tests/zel_util/log_capture.h"
#include "zel_util/zel_mem.h"

namespace {

// These tests call the plugin's entry points directly, without the core, and share one instance
// pointer held by the fixture. Opening a format creates the instance or adds the other medium to
// it, and the input calls then feed it PCM and scripted or MQ7 frames. Results are read back
// through return codes, parameters, captured log text and the fields of the instance and its
// picture ring. The video formats carry cf=OVRTP, so a test that feeds pictures puts a framing
// byte in front of each frame.
const char* kVideo = "cf=OVRTP|media=video,type=TSTV,w=64,h=48";
const char* kAudio = "media=audio,type=pcm,sr=8000,nc=1,bits_ps=16";

// Holds the one instance that a test builds up through open(). Tests that need a fresh instance
// midway close avr_ and null it themselves, so that TearDown does not close it twice.
class AvRenderPlugin : public ::testing::Test {
protected:
    // The backends are chosen before any open, and the TSTV decoder is registered because a video
    // description is accepted only when its type has a decoder: the query test has type=NONE
    // refused.
    void SetUp() override
    {
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS);
        ASSERT_EQ(scripted_video_register(), 0);
    }
    void TearDown() override
    {
        // Runs with a null pointer after tests that keep their instance in a local variable or
        // have closed it already.
        av_render_close(avr_);
        avr_ = nullptr;
        // The log level is shared by the whole process and the parameter test sets it to 1.
        // Restoring it keeps later tests able to find their expected lines in the captured log.
        av_render_loglevel.store(ZELLOG_DEBUG);
    }
    // Passes the current instance in and stores what comes back, so open(kVideo) followed by
    // open(kAudio) gives one instance with both media, while a null avr_ asks for a new one.
    AvRender* open(const char* format, int expected = 0, const char* options = nullptr)
    {
        void* inst = avr_;
        // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that
        // returns a value. Callers that depend on the instance check it for null themselves.
        EXPECT_EQ(av_render_open(format, options, &inst), expected) << format;
        avr_ = static_cast<AvRender*>(inst);
        return avr_;
    }
    AvRender* avr_ = nullptr;
};

TEST_F(AvRenderPlugin, DescriptorHasTwoInputsAndEndsChains)
{
    ov_player_plugin* pp = av_render_get_plugin();
    ASSERT_NE(pp, nullptr);
    EXPECT_STREQ(pp->name, "av_render player plugin v1.0.2.2");
    EXPECT_STREQ(pp->pclass, "renderer+decoder");
    EXPECT_EQ(pp->n_inputs, 2u);
    EXPECT_EQ(pp->input[0], &av_render_vinput);
    EXPECT_EQ(pp->input[1], &av_render_ainput);
    av_render_free_plugin(pp);

    // Fails the first allocation and then, below, the second, so both the early failure and the
    // one with an allocation already made must end in a null descriptor.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    log_capture log;
    EXPECT_EQ(av_render_get_plugin(), nullptr);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 2, nullptr);
    EXPECT_EQ(av_render_get_plugin(), nullptr);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    EXPECT_NE(log.text.find("av_render_get_plugin: error allocating"), std::string::npos);
}

TEST_F(AvRenderPlugin, QueryTakesVideoWithADecoderAndPcm)
{
    struct Case {
        const char* format;
        bool accepted;
        // Compared only for accepted formats; the 0 in the refused rows is a filler. Input 0 is
        // video and input 1 is audio, as in the descriptor.
        int input;
    } cases[] = {
        {"cf=OVRTP|media=video,type=TSTV,w=320,h=240", true, 0},
        {"media=video,type=TSTV,w=320,h=240", true, 0},
        {"MEDIA=VIDEO,type=tstv,W=8,H=8", false, 0}, // parsing starts at the lower-case name
        {"cf=OVRTP|media=video,type=TSTV,w=320,h=240|x", false, 0},
        {"media=video,w=320,h=240", false, 0},
        {"media=video,type=TSTV,w=0,h=240", false, 0},
        {"media=video,type=TSTV,w=320", false, 0},
        {"media=video,type=NONE,w=320,h=240", false, 0},
        {"media=video,type= TSTV,w=16,h=16,bitcount=24", true, 0},
        {"media=audio,type=pcm,sr=44100,nc=2", true, 1},
        {"media=audio,type=pcm", true, 1},
        {"media=audio,type=85,sr=44100,nc=2", false, 0},
        {"media=clipinfo,range_start=0", false, 0},
    };
    for (const Case& c : cases) {
        int input = -1;
        char* answer = av_render_query(nullptr, c.format, &input);
        EXPECT_EQ(answer != nullptr, c.accepted) << c.format;
        if (answer) {
            EXPECT_STREQ(answer, "step3:profit");
            EXPECT_EQ(input, c.input) << c.format;
            // The answer string belongs to the caller and must go back through zel_free.
            zel_free(answer);
        }
    }
    int input = 0;
    // A missing format or a missing place for the input number gives no answer, even where the
    // rest of the call is valid.
    EXPECT_EQ(av_render_query(nullptr, nullptr, &input), nullptr);
    EXPECT_EQ(av_render_query(nullptr, kVideo, nullptr), nullptr);
}

// Checks that a medium already set up is refused a second time while the other one is still
// accepted, by the query as well as by the open.
TEST_F(AvRenderPlugin, OneInstanceServesOneStreamOfEachMedium)
{
    open(kVideo);
    ASSERT_NE(avr_, nullptr);
    EXPECT_EQ(avr_->vid_setup, 1);
    EXPECT_EQ(avr_->video_framing, 1u);
    int input = -1;
    EXPECT_EQ(av_render_query(avr_, kVideo, &input), nullptr);
    char* answer = av_render_query(avr_, kAudio, &input);
    ASSERT_NE(answer, nullptr);
    zel_free(answer);
    EXPECT_EQ(input, 1);
    open(kAudio);
    EXPECT_EQ(avr_->aud_setup, 1);
    // Both set up: the audio clock drives the video.
    EXPECT_EQ(avr_->video->vr.audio_clock, &av_render_audio_clock);
    EXPECT_EQ(av_render_query(avr_, kAudio, &input), nullptr);
    EXPECT_EQ(av_render_query(avr_, kVideo, &input), nullptr);
    // A refused open on an existing instance must leave the caller's pointer as it was, whereas a
    // refused open of a new instance leaves null.
    void* inst = avr_;
    EXPECT_EQ(av_render_open(kVideo, nullptr, &inst), OV_INVALID_PARAMS);
    EXPECT_EQ(inst, avr_);
}

TEST_F(AvRenderPlugin, PcmWithoutRateIsTakenAndSetUpFromTheFirstCompleteEntry)
{
    open("media=audio,type=pcm");
    ASSERT_NE(avr_, nullptr);
    EXPECT_EQ(avr_->aud_setup, 0);
    int input = -1;
    // The audio place is already taken by the open, although aud_setup is still 0, so even a
    // complete description gets no answer here.
    EXPECT_EQ(av_render_query(avr_, "media=audio,type=pcm,sr=8000,nc=1", &input), nullptr);
    // Before a description: control entries are answered, media refused; the time-stamp
    // entry's base is kept for the set-up that the first entry with a description makes.
    uint8_t pcm[64] = {0};
    EXPECT_EQ(av_render_ainput(avr_, nullptr, 0, 0, nullptr, OV_INPUT_NULL_UPDATE),
              OV_BUFFER_EMPTY);
    EXPECT_EQ(av_render_ainput(avr_, nullptr, 0, 0, nullptr, OV_INPUT_PAUSED), 0);
    EXPECT_EQ(av_render_ainput(avr_, nullptr, 0, 18000, nullptr, OV_INPUT_TIMESTAMP), 0);
    EXPECT_EQ(av_render_ainput(avr_, pcm, sizeof pcm, 18000, nullptr, OV_INPUT_DATA),
              OV_INVALID_PARAMS);
    EXPECT_EQ(av_render_ainput(avr_, pcm, sizeof pcm, 18900, "media=audio,type=pcm,sr=8000,nc=1",
                               OV_INPUT_DATA),
              0);
    EXPECT_EQ(avr_->aud_setup, 1);
    // Both media entries had 64 bytes; a total of 64 shows that the refused one was not written.
    EXPECT_EQ(avr_->ar.bytes_written, 64);
    // The base stays at the time-stamp entry's 18000 and is not replaced by the first media's
    // 18900, which lies 900 ticks, or 10 ms at 90 kHz, later.
    EXPECT_EQ(avr_->abase, 18000);
    EXPECT_EQ(avr_->abase_marked, 1);
}

TEST_F(AvRenderPlugin, RefusedOpenOfANewInstanceLeavesNone)
{
    void* inst = nullptr;
    EXPECT_EQ(av_render_open("media=video,type=NONE,w=8,h=8", nullptr, &inst), OV_INVALID_PARAMS);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(av_render_open(nullptr, nullptr, &inst), OV_INVALID_PARAMS);
    EXPECT_EQ(av_render_open(kVideo, nullptr, nullptr), OV_INVALID_PARAMS);
}

TEST_F(AvRenderPlugin, FailingAudioDeviceLeavesNoInstance)
{
    // The device fails while its first buffer is being prepared, so the open has to give up
    // partway through its set-up and still hand back no instance.
    win_waveout_fail_call(WIN_WAVEOUT_PREPARE, 1, MMSYSERR_NOMEM);
    void* inst = nullptr;
    EXPECT_LT(av_render_open(kAudio, nullptr, &inst), 0);
    EXPECT_EQ(inst, nullptr);
}

// Keys match by case and by whole length, and a key without a value changes nothing. The untouched
// defaults are -1 for pp_level and 0 for add_noise.
TEST_F(AvRenderPlugin, OptionKeysCompareExactly)
{
    struct Case {
        const char* options;
        int level;
        int noise;
    } cases[] = {
        {"avr_pplevel=4", 4, 0},
        {"AVR_PPLEVEL=4", -1, 0},
        {"x=1&avr_addnoise=1&avr_pplevel=6", 6, 1},
        {"avr_pplevelx=3&avr_pplevel", -1, 0},
        {nullptr, -1, 0},
    };
    for (const Case& c : cases) {
        AvRender* a = open(kAudio, 0, c.options);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->pp_level, c.level) << (c.options ? c.options : "(none)");
        EXPECT_EQ(a->add_noise, c.noise) << (c.options ? c.options : "(none)");
        // Without this close the next open() would hand in the old instance, whose audio is
        // already set up, instead of starting from the defaults.
        av_render_close(avr_);
        avr_ = nullptr;
    }
}

TEST_F(AvRenderPlugin, ParametersCheckTheirSizes)
{
    open(kAudio);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int64_t t = -1;
    int size = 8;
    EXPECT_EQ(av_render_get_param(avr_, "playtime", &t, &size), 0);
    EXPECT_EQ(t, 0); // nothing played yet
    // The size must match the parameter exactly: 8 bytes for playtime, 16 for astats, 4 for
    // loglevel. It is passed by pointer, so it is set again before a call that needs another
    // value.
    size = 4;
    EXPECT_EQ(av_render_get_param(avr_, "playtime", &t, &size), OV_INVALID_PARAMS);
    uint8_t stats[16];
    size = 16;
    EXPECT_EQ(av_render_get_param(avr_, "astats", stats, &size), 0);
    size = 12;
    EXPECT_EQ(av_render_get_param(avr_, "astats", stats, &size), OV_INVALID_PARAMS);
    size = 16;
    EXPECT_EQ(av_render_get_param(avr_, "vstats", stats, &size), OV_INVALID_PARAMS); // no video
    EXPECT_EQ(av_render_get_param(avr_, "playtime\n", &t, &size), OV_INVALID_PARAMS);
    int32_t level = 1;
    EXPECT_EQ(av_render_set_param(avr_, "loglevel", &level, 4), 0);
    EXPECT_EQ(av_render_loglevel.load(), 1);
    EXPECT_EQ(av_render_set_param(avr_, "loglevel", &level, 2), OV_INVALID_PARAMS);
    EXPECT_EQ(av_render_set_param(avr_, "disp_handle", reinterpret_cast<void*>(1), 4),
              OV_INVALID_PARAMS);
    EXPECT_EQ(av_render_set_output(avr_, nullptr), OV_INVALID_PARAMS);
}

// One second of this format is 8000 samples of 2 bytes, 16000 bytes, so 1600 queued bytes last 100
// ms. That is below the 250 ms prefill, so playback has not started and all the bytes are still
// queued.
TEST_F(AvRenderPlugin, AstatsReportsQueuedBytesAndTheirDuration)
{
    open(kAudio);
    uint8_t pcm[1600] = {0}; // 100 ms at 16000 bytes per second
    ASSERT_EQ(av_render_ainput(avr_, pcm, sizeof pcm, 0, nullptr, OV_INPUT_DATA), 0);
    // Filled with 9 so that the two zero words are seen to be written, not left over.
    uint32_t words[4] = {9, 9, 9, 9};
    int size = 16;
    ASSERT_EQ(av_render_get_param(avr_, "astats", words, &size), 0);
    EXPECT_EQ(words[0], 1600u);
    EXPECT_EQ(words[1], 100u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[3], 0u);
}

TEST_F(AvRenderPlugin, InputTypesOutsideTheListAreRefused)
{
    open(kVideo);
    open(kAudio);
    log_capture log;
    EXPECT_EQ(av_render_vinput(avr_, nullptr, 0, 0, nullptr, 6), OV_INVALID_PARAMS);
    EXPECT_EQ(av_render_ainput(avr_, nullptr, 0, 0, nullptr, 6), OV_INVALID_PARAMS);
    EXPECT_EQ(av_render_vinput(nullptr, nullptr, 0, 0, nullptr, OV_INPUT_DATA), OV_INVALID_PARAMS);
    EXPECT_EQ(av_render_ainput(nullptr, nullptr, 0, 0, nullptr, OV_INPUT_DATA), OV_INVALID_PARAMS);
    EXPECT_NE(log.text.find("av_render_vinput: unrecognized input type:6!"), std::string::npos);
    // The audio input logs as av_render_input, without the "a" of its function name; the text
    // searched for has to keep that form.
    EXPECT_NE(log.text.find("av_render_input: unrecognized input type:6!"), std::string::npos);
}

TEST_F(AvRenderPlugin, VstatsGivesReadyPicturesTheirSpanAndFill)
{
    open(kVideo);
    // Decoding starts at a marker frame (first byte's bit 0).
    for (uint32_t i = 0; i < 4; i++) {
        std::vector<uint8_t> f = scripted_video_frame(i);
        // The framing byte goes in front of the scripted frame; only the first picture has the
        // marker bit set, and the later ones follow it without one.
        f.insert(f.begin(), uint8_t(i == 0 ? 1 : 0));
        ASSERT_EQ(av_render_vinput(avr_, f.data(), int(f.size()), int64_t(i) * 3600, nullptr,
                                   OV_INPUT_DATA),
                  0);
    }
    uint8_t stats[16];
    int size = 16;
    ASSERT_EQ(av_render_get_param(avr_, "vstats", stats, &size), 0);
    uint32_t ready, ms, zero;
    float fill;
    std::memcpy(&ready, stats, 4);
    std::memcpy(&ms, stats + 4, 4);
    std::memcpy(&fill, stats + 8, 4);
    std::memcpy(&zero, stats + 12, 4);
    EXPECT_EQ(ready, 4u);
    // Four pictures at 0, 3600, 7200 and 10800 ticks span 10800 / 90 = 120 ms from first to last;
    // the last picture's own 40 ms are not counted.
    EXPECT_EQ(ms, 120u);
    // Four ready pictures in a ring of eight give a fill of 0.5.
    EXPECT_FLOAT_EQ(fill, 0.5f);
    EXPECT_EQ(zero, 0u);
    size = 8;
    EXPECT_EQ(av_render_get_param(avr_, "vstats", stats, &size), OV_INVALID_PARAMS);
    // The display is the renderer's own window.
    uint32_t hwnd = 0;
    size = 4;
    EXPECT_EQ(av_render_get_param(avr_, "disp_handle", &hwnd, &size), 0);
    EXPECT_NE(hwnd, 0u);
    EXPECT_EQ(av_render_set_param(avr_, "disp_handle", reinterpret_cast<void*>(uintptr_t(hwnd)), 2),
              OV_INVALID_PARAMS);
}

TEST_F(AvRenderPlugin, FramesBeforeAMarkerOnlyRepaint)
{
    open(kVideo);
    // The list of decoded numbers outlives a single test, so it is cleared before the steps are
    // counted.
    scripted_video_reset();
    struct Step {
        uint8_t framing;
        int type;
    } steps[] = {
        {0, OV_INPUT_DATA},          // waits for a marker: not decoded
        {1, OV_INPUT_DATA},          // marker: decoded, now playing
        {0, OV_INPUT_DATA},          // decoded
        {0, OV_INPUT_DISCONTINUITY}, // back to waiting: not decoded
        {0, OV_INPUT_DATA},          // not decoded
        {1, OV_INPUT_DATA},          // decoded
    };
    // Each frame carries the number of its step, counted from 0, so the decoded list names the
    // steps that reached the decoder: 1, 2 and 5.
    uint32_t n = 0;
    for (const Step& s : steps) {
        std::vector<uint8_t> f = scripted_video_frame(n);
        f.insert(f.begin(), s.framing);
        ASSERT_EQ(
            av_render_vinput(avr_, f.data(), int(f.size()), int64_t(n) * 3600, nullptr, s.type), 0);
        n++;
    }
    EXPECT_EQ(scripted_video_decoded(), (std::vector<uint32_t>{1, 2, 5}));
    // Entries that were not decoded still take a place in the ring as repaints, so all six count
    // as ready.
    EXPECT_EQ(av_render_video_ready_frames(avr_), 6u);
}

// A decoder that refuses a frame, or has no picture before its first key frame, never makes
// the ring show a buffer it did not draw into, nor an assertion report: such an entry
// repaints the previous picture, and a refused MQ7 frame after a key frame redraws the last
// picture.
TEST_F(AvRenderPlugin, UndrawnBuffersOnlyRepaintAndRefusedFramesAssertNothing)
{
    ASSERT_EQ(mq7dxv_register(), 0);
    Mq7TestStreamOptions o;
    o.frames = 2;
    auto frames = mq7_test_stream(o);
    // The first three bytes of the inter frame, too little for the decoder to accept.
    std::vector<uint8_t> cut(frames[1].begin(), frames[1].begin() + 3);
    log_capture log;
    open("cf=OVRTP|media=video,type=MQ70,w=64,h=48", 0, "avr_pplevel=0"); // a redraw is then exact
    struct Step {
        const std::vector<uint8_t>* frame;
        uint32_t state;
    } steps[] = {
        {&frames[1], VSTORAGE_REPAINT}, // inter frame before the key frame: nothing drawn
        {&frames[0], VSTORAGE_DRAW},
        {&cut, VSTORAGE_DRAW}, // refused: the last picture is drawn again
    };
    int n = 0;
    for (const Step& step : steps) {
        std::vector<uint8_t> f = *step.frame;
        // Every entry carries the marker bit, so a repaint here comes from the decoder having
        // drawn nothing and not from waiting for a marker.
        f.insert(f.begin(), uint8_t(1));
        ASSERT_EQ(av_render_vinput(avr_, f.data(), int(f.size()), int64_t(n) * 3600, nullptr,
                                   OV_INPUT_DATA),
                  0);
        n++;
    }
    vrw32* w = avr_->video->vr.vrw32;
    ASSERT_NE(w, nullptr);
    // The instance is new and its ring has not wrapped, so entry i is the picture of step i.
    for (int i = 0; i < n; i++)
        EXPECT_EQ(video_ren_entry_state(&w->output_bufs[i]), steps[i].state) << "entry " << i;
    // Pitch times the 48 rows of the format: the whole picture, including any padding at the row
    // ends.
    size_t bytes = size_t(avr_->video->vr.pitch) * 48;
    // The refused frame's buffer must hold the same bytes as the key frame's buffer before it,
    // which shows that the last picture was really drawn again.
    EXPECT_EQ(std::memcmp(w->output_bufs[1].addr, w->output_bufs[2].addr, bytes), 0);
    EXPECT_TRUE(log.assertions.empty()) << log.assertions.front();
    EXPECT_NE(log.text.find("refused"), std::string::npos) << log.text;
    // Closed here rather than in TearDown, so that the instance is gone before the decoder it uses
    // is unregistered.
    av_render_close(avr_);
    avr_ = nullptr;
    mq7dxv_unregister();
}

// A failing decoder's entry repaints instead of showing the buffer, with an error line and
// no assertion report.
TEST_F(AvRenderPlugin, AFailedDecodeRepaintsThePreviousPicture)
{
    open(kVideo);
    scripted_video_reset();
    log_capture log;
    std::vector<uint8_t> good = scripted_video_frame(0), bad = {1, 2}; // too short for the decoder
    good.insert(good.begin(), uint8_t(1));
    bad.insert(bad.begin(), uint8_t(1));
    ASSERT_EQ(av_render_vinput(avr_, good.data(), int(good.size()), 0, nullptr, OV_INPUT_DATA), 0);
    // The input call still answers 0: a frame that fails to decode is taken as an entry, and only
    // that entry's state and the log tell of the failure.
    ASSERT_EQ(av_render_vinput(avr_, bad.data(), int(bad.size()), 3600, nullptr, OV_INPUT_DATA), 0);
    vrw32* w = avr_->video->vr.vrw32;
    EXPECT_EQ(video_ren_entry_state(&w->output_bufs[0]), VSTORAGE_DRAW);
    EXPECT_EQ(video_ren_entry_state(&w->output_bufs[1]), VSTORAGE_REPAINT);
    EXPECT_TRUE(log.assertions.empty());
    EXPECT_NE(log.text.find("not drawn"), std::string::npos) << log.text;
}

} // namespace
