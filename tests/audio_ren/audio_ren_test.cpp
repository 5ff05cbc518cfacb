/*
 * Checks the audio renderer against a headless wave device, mostly under a clock that moves only
 * when a test advances it, so that times and byte counts can be compared exactly. The first tests
 * parse descriptions into a wave format. Those built on the fixture then queue audio, start the
 * device, advance the clock and compare position, free blocks and written bytes. The rest make
 * device calls and allocations fail and look for open devices left behind. Backend, format filter,
 * injected failures and clock are shared by the whole process, so tests choose the backend they
 * need and take filters away again.
 */
#include "player_plugin/av_render/audio_ren.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvana/plugin_common.h"
#include "platform/win_time.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/audio_ren_win32.h"
#include "tests/zel_util/log_capture.h"
#include "zel_util/zel_mem.h"

namespace {

// With 16-bit samples this is 4 bytes a frame and 176400 bytes a second, the rate behind the byte
// counts below.
const char* kStereo = "media=audio,type=pcm,sr=44100,nc=2";

TEST(AudioRenQuery, AcceptsPcmDescriptions)
{
    win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
    // Accepted and complete are separate results: a description without a rate or channel count is
    // accepted with complete 0, and no format is stored. The rows also show that "1" works like
    // "pcm", that unknown keys are ignored, and that the "cf=OVRTP|" prefix sets framing to 1.
    struct Case {
        const char* text;
        bool accepted;
        int complete;
        uint32_t framing;
        const char* log; // expected in the log, or NULL
    } cases[] = {
        {"media=audio,type=pcm,sr=44100,nc=2", true, 1, 0, nullptr},
        {"media=audio,TYPE= PCM,SR=44100,NC=2,extra=whatever", true, 1, 0, nullptr},
        {"media=audio,type=1,sr=8000,nc=1,bits_ps=8", true, 1, 0, nullptr},
        {"cf=OVRTP|media=audio,type=pcm,sr=44100,nc=2", true, 1, 1, nullptr},
        {"CF=ovrtp|MEDIA=AUDIO,type=pcm,sr=44100,nc=2", false, 0, 0, nullptr},
        {"media=audio,type=pcm", true, 0, 0, nullptr},
        {"media=audio,type=pcm,sr=44100", true, 0, 0, nullptr},
        {"media=audio,type=85,sr=44100,nc=2", false, 0, 0, "ar: unsupported audio format:85\n"},
        {"media=audio,sr=44100,nc=2", false, 0, 0, nullptr},
        {"media=audio,type=pcm,sr=44100,nc=2,bits_ps=12", false, 0, 0,
         "ar: unsupported output format: sr:44100, bits_ps:12, nc:2\n"},
        {"media=audio,type=pcm,sr=44100,nc=70000", false, 0, 0, "ar: unsupported output format"},
        {"media=video,type=MQ62", false, 0, 0, nullptr},
        {"media=audio,type=pcm|x", false, 0, 0, nullptr},
        {"cf=OVRTP|media=audio,type=pcm|sr=1", false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        log_capture log;
        AudioRen ar{};
        // Starts at -1, so a query that failed to write it would show, also for refused
        // descriptions.
        int complete = -1;
        char* answer = audio_ren_query(&ar, c.text, &complete);
        EXPECT_EQ(answer != nullptr, c.accepted) << c.text;
        if (answer) {
            EXPECT_STREQ(answer, "step3:profit");
        }
        EXPECT_EQ(complete, c.complete) << c.text;
        EXPECT_EQ(ar.dst_wave != nullptr, c.complete == 1) << c.text;
        EXPECT_EQ(ar.framing, c.framing) << c.text;
        if (c.log) {
            EXPECT_NE(log.text.find(c.log), std::string::npos) << c.text << "\n" << log.text;
        }
        // Runs for refused descriptions too, where the answer is null.
        zel_free(answer);
        audio_ren_close(&ar);
    }
    EXPECT_EQ(win_waveout_open_count(), 0u);
}

// With no sample size in the text, 16 bits are assumed. The derived fields follow: 2 channels of 2
// bytes make a block of 4, and 44100 blocks make 176400 bytes a second.
TEST(AudioRenQuery, CompletesTheFormatAndStoresIt)
{
    win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
    AudioRen ar{};
    int complete = 0;
    char* answer = audio_ren_query(&ar, kStereo, &complete);
    ASSERT_NE(answer, nullptr);
    zel_free(answer);
    ASSERT_NE(ar.dst_wave, nullptr);
    ASSERT_NE(ar.src_wave, nullptr);
    const WAVEFORMATEX& w = *ar.dst_wave;
    EXPECT_EQ(w.wFormatTag, 1);
    EXPECT_EQ(w.nChannels, 2);
    EXPECT_EQ(w.nSamplesPerSec, 44100u);
    EXPECT_EQ(w.wBitsPerSample, 16);
    EXPECT_EQ(w.nBlockAlign, 4);
    EXPECT_EQ(w.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(w.cbSize, 0);
    // Without a complete pointer (or renderer) nothing is stored.
    AudioRen other{};
    answer = audio_ren_query(&other, kStereo, nullptr);
    EXPECT_NE(answer, nullptr);
    EXPECT_EQ(other.dst_wave, nullptr);
    zel_free(answer);
    audio_ren_close(&ar);
}

TEST(AudioRenQuery, RefusedByTheDevice)
{
    win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
    // Plays a device that refuses one rate, so the query fails on a description that is otherwise
    // well formed.
    win_waveout_set_format_filter(
        [](const WAVEFORMATEX* f) -> BOOL { return f->nSamplesPerSec != 22050; });
    log_capture log;
    AudioRen ar{};
    // Starts at 1 so that the check below proves the refusal clears it.
    int complete = 1;
    EXPECT_EQ(audio_ren_query(&ar, "media=audio,type=pcm,sr=22050,nc=1", &complete), nullptr);
    EXPECT_EQ(complete, 0);
    // The log shows bits_ps as 0 because the description gave none; the assumed 16 does not appear
    // there.
    EXPECT_NE(log.text.find("ar: unsupported output format: sr:22050, bits_ps:0, nc:1\n"),
              std::string::npos);
    // The filter outlives this test unless it is removed, and would refuse 22050 Hz in later ones.
    win_waveout_set_format_filter(nullptr);
}

// A renderer opened for 44100 Hz 16-bit stereo on the headless device and the manual clock.
class AudioRenDevice : public ::testing::Test {
protected:
    AudioRen ar{};
    // The order matters: the query stores the format that both the open and the prefill need, and
    // paused is set before the open so that the device starts paused. Tests therefore begin with a
    // stopped clock and must call audio_ren_restart() to hear anything.
    void SetUp() override
    {
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        win_time_manual_enable(1000000);
        int complete = 0;
        char* answer = audio_ren_query(&ar, kStereo, &complete);
        ASSERT_NE(answer, nullptr);
        zel_free(answer);
        ar.paused = 1;
        ASSERT_EQ(audio_ren_open(&ar), OV_OK);
        ASSERT_EQ(audio_ren_set_prefill(&ar, 250), OV_OK);
    }
    // The open count is taken after the close, so each fixture test also checks that its device
    // was released.
    void TearDown() override
    {
        audio_ren_close(&ar);
        EXPECT_EQ(win_waveout_open_count(), 0u);
        win_time_manual_disable();
    }
    // Position in milliseconds. Both outputs start at values the renderer would not give, so one
    // left unwritten is noticed.
    int64_t ms(uint8_t* paused = nullptr)
    {
        int64_t t = -1;
        uint8_t p = 9;
        EXPECT_EQ(audio_ren_time_played(&ar, 1000.0, &t, &p), OV_OK);
        if (paused) *paused = p;
        return t;
    }
    // Writes n bytes in calls of at most a block; the number of calls it took.
    int write(uint32_t n, uint8_t value = 7)
    {
        std::vector<uint8_t> data(n, value);
        uint32_t at = 0;
        int calls = 0;
        while (at < n) {
            uint32_t taken = 0;
            int rv = audio_ren_render(&ar, data.data() + at, n - at, &taken);
            EXPECT_EQ(rv, OV_OK);
            // A failed render takes no bytes, so without this the loop would never end.
            if (rv != OV_OK) break;
            at += taken;
            calls++;
        }
        return calls;
    }
    uint32_t queued()
    {
        uint32_t q = 0;
        EXPECT_EQ(audio_ren_bytes_queued(&ar, &q), OV_OK);
        return q;
    }
    // The manual clock counts in microseconds.
    void advance_ms(int64_t n) { win_time_manual_advance(n * 1000); }
};

// The size is the byte rate times the milliseconds over 1000: 176400 * 250 / 1000 is 44100, and 1
// ms gives 176.4, cut to 176, which is still whole frames of 4 bytes. Negative times count as 0.
TEST_F(AudioRenDevice, PrefillIsAQuarterSecondOfBytes)
{
    EXPECT_EQ(ar.prefill_bytes, 44100);
    struct Case {
        int32_t ms;
        int32_t bytes;
    } cases[] = {{250, 44100}, {1, 176}, {0, 0}, {-40, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(audio_ren_set_prefill(&ar, c.ms), OV_OK);
        EXPECT_EQ(ar.prefill_bytes, c.bytes) << c.ms;
    }
    // No format has been stored in this renderer, so there is no byte rate to compute with.
    AudioRen empty{};
    EXPECT_EQ(audio_ren_set_prefill(&empty, 250), OV_INVALID_PARAMS);
}

TEST_F(AudioRenDevice, OpensPausedWithEveryBlockFree)
{
    AudioRenWin32* w = ar.pltfrm_internals;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->device_paused, 1);
    EXPECT_EQ(queued(), 0u);
    // Free blocks are recognised by the done flag, so it has to be set from the start, before any
    // block has been played.
    for (WAVEHDR& h : w->blocks) {
        EXPECT_EQ(h.dwBufferLength, 32768u);
        EXPECT_EQ(win_waveout_header_flags(&h) & (WHDR_DONE | WHDR_PREPARED),
                  WHDR_DONE | WHDR_PREPARED);
    }
    EXPECT_EQ(ms(), 0);
}

// A block holds 32768 bytes and one call fills at most one block, so 40000 bytes take two calls:
// 32768 and then 7232. The second block's length shrinks to what it really holds.
TEST_F(AudioRenDevice, LongEntryTakesOneBlockPerCall)
{
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
    uint32_t taken = 0;
    ASSERT_EQ(audio_ren_render(&ar, data.data(), 40000, &taken), OV_OK);
    EXPECT_EQ(taken, 32768u);
    // The old value of taken is used for the pointer and the size before the call overwrites it.
    ASSERT_EQ(audio_ren_render(&ar, data.data() + taken, 40000 - taken, &taken), OV_OK);
    EXPECT_EQ(taken, 7232u);
    AudioRenWin32* w = ar.pltfrm_internals;
    EXPECT_EQ(w->blocks[0].dwBufferLength, 32768u);
    EXPECT_EQ(w->blocks[1].dwBufferLength, 7232u);
    EXPECT_EQ(0, std::memcmp(w->blocks[1].lpData, data.data() + 32768, 7232));
    EXPECT_EQ(ar.bytes_written, 40000);
    EXPECT_EQ(queued(), 40000u);
    uint32_t low = 0;
    EXPECT_EQ(audio_ren_bytes_written(&ar, &low), OV_OK);
    EXPECT_EQ(low, 40000u);
}

TEST_F(AudioRenDevice, FullBlocksWhilePlayingAskForTheEntryAgain)
{
    // Fills all 32 blocks, 1048576 bytes, while the device is still paused.
    EXPECT_EQ(write(32 * 32768), 32);
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    // Starts at 5 to show that a full device sets it to 0, so the caller offers the whole entry
    // again.
    uint32_t taken = 5;
    uint8_t byte = 1;
    EXPECT_EQ(audio_ren_render(&ar, &byte, 1, &taken), OV_BUFFER_FULL);
    EXPECT_EQ(taken, 0u);
    // One block's worth of play frees the first block again.
    advance_ms(186); // 32768 bytes take 185.76 ms
    EXPECT_GT(ms(), 0);
    EXPECT_EQ(audio_ren_render(&ar, &byte, 1, &taken), OV_OK);
    EXPECT_EQ(taken, 1u);
}

// Every entry takes a block of its own however short it is, so 32 short ones use up the blocks
// before the prefill is reached. A player waiting for the prefill would then never start, so the
// prefill has to give way once the blocks are full.
TEST_F(AudioRenDevice, ShortEntriesBelowThePrefillStillStartPlayback)
{
    // 32 entries of 1000 bytes hold 32000 bytes, less than the 44100-byte prefill.
    for (int i = 0; i < 32; i++) ASSERT_EQ(write(1000), 1);
    uint32_t taken = 0;
    uint8_t data[1000] = {};
    EXPECT_EQ(audio_ren_render(&ar, data, sizeof data, &taken), OV_BUFFER_FULL);
    uint32_t written = 0;
    audio_ren_bytes_written(&ar, &written);
    EXPECT_GE(static_cast<int64_t>(written), ar.prefill_bytes) << "playback can start";
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    advance_ms(10);
    // 10 ms is 1764 bytes, more than the first 1000-byte entry, so one block is free again for the
    // next render.
    EXPECT_EQ(ms(), 10);
    EXPECT_EQ(audio_ren_render(&ar, data, sizeof data, &taken), OV_OK);
    // A reset brings the prefill back.
    ASSERT_EQ(audio_ren_reset(&ar), OV_OK);
    EXPECT_EQ(ar.prefill_bytes, 44100);
}

TEST_F(AudioRenDevice, DiscontinuityFillsTheGapWithSilence)
{
    // 0.3 s at 176400 bytes a second.
    write(52920);                                           // 0.3 s
    // The time is in 90 kHz ticks: 45000 is 0.5 s, or byte 88200. With 52920 written the gap is
    // 35280 bytes, one full block of 32768 and one of 2512.
    ASSERT_EQ(audio_ren_render_silence(&ar, 45000), OV_OK); // 0.5 s after the base
    EXPECT_EQ(ar.bytes_written, 88200);
    AudioRenWin32* w = ar.pltfrm_internals;
    // 52920 bytes took blocks 0 and 1; the 35280 bytes of silence blocks 2 and 3.
    EXPECT_EQ(w->blocks[2].dwBufferLength, 32768u);
    EXPECT_EQ(w->blocks[3].dwBufferLength, 2512u);
    EXPECT_EQ(w->blocks[3].lpData[0], 0);
    EXPECT_EQ(w->next_block, 4u);
    // A late entry inserts nothing.
    ASSERT_EQ(audio_ren_render_silence(&ar, 9000), OV_OK);
    EXPECT_EQ(ar.bytes_written, 88200);
}

TEST_F(AudioRenDevice, SilenceStopsAtFullBlocksAndResumesMeasuredAgain)
{
    // Started first, so that blocks can come free while the silence is being written.
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    // 10 s of gap is far more than the 32 blocks hold.
    EXPECT_EQ(audio_ren_render_silence(&ar, 900000), OV_BUFFER_FULL);
    EXPECT_EQ(ar.bytes_written, 32 * 32768);
    advance_ms(200);
    // The result is dropped; the call is made so that the position is read at the new time before
    // more silence is written.
    ms();
    // The same target is passed again, as the remaining gap is measured from the bytes written so
    // far. In 200 ms 35280 bytes were played, which frees one whole block and not yet a second, so
    // the total grows to 33 blocks.
    EXPECT_EQ(audio_ren_render_silence(&ar, 900000), OV_BUFFER_FULL);
    EXPECT_EQ(ar.bytes_written, 33 * 32768);
}

TEST_F(AudioRenDevice, ClockFollowsBytesPlayedInFractionsOfASecond)
{
    write(176400); // 1 s
    advance_ms(100);
    uint8_t paused = 0;
    EXPECT_EQ(ms(&paused), 0) << "the device opened paused";
    EXPECT_EQ(paused, 1);
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    advance_ms(250);
    EXPECT_EQ(ms(&paused), 250);
    EXPECT_EQ(paused, 0);
    int64_t ticks = 0;
    // The second argument is the number of units per second, so 250 ms reads as 22500 at 90000.
    // The paused pointer may be null.
    ASSERT_EQ(audio_ren_time_played(&ar, 90000.0, &ticks, nullptr), OV_OK);
    EXPECT_EQ(ticks, 22500);
    advance_ms(10);
    EXPECT_EQ(ms(), 260);
    ASSERT_EQ(audio_ren_pause(&ar), OV_OK);
    // Time that passes during a pause must not count: after the restart the clock goes on from
    // 260.
    advance_ms(500);
    EXPECT_EQ(ms(&paused), 260);
    EXPECT_EQ(paused, 1);
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    advance_ms(40);
    EXPECT_EQ(ms(), 300);
}

TEST_F(AudioRenDevice, ResetStartsTheClockAgainAndKeepsThePause)
{
    write(176400);
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    // The record's own flag now says playing, yet the reset below still leaves the device paused
    // until it is restarted.
    ar.paused = 0;
    advance_ms(300);
    EXPECT_EQ(ms(), 300);
    ASSERT_EQ(audio_ren_reset(&ar), OV_OK);
    uint8_t paused = 0;
    EXPECT_EQ(ms(&paused), 0);
    EXPECT_EQ(paused, 1);
    // Written bytes and queue both go back to 0 although most of the second of audio had not been
    // played, so the next entry counts from a new base.
    EXPECT_EQ(ar.bytes_written, 0);
    EXPECT_EQ(queued(), 0u);
    write(17640);
    advance_ms(100);
    EXPECT_EQ(ms(), 0) << "paused after the reset";
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    advance_ms(100);
    EXPECT_EQ(ms(), 100);
}

// Once the last byte is played the device position stands still, so the renderer has to carry the
// time on by itself. The test follows that switch through a pause, a restart and a reset.
TEST_F(AudioRenDevice, EndOfAudioHandsTheClockToTheTimer)
{
    write(17640); // 100 ms
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    advance_ms(50);
    ms();
    // Half of the 100 ms is still queued, so the end is refused for now and the caller has to ask
    // again.
    EXPECT_EQ(audio_ren_eof(&ar), OV_BUFFER_FULL);
    advance_ms(50);
    EXPECT_EQ(ms(), 100);
    EXPECT_EQ(queued(), 0u);
    ASSERT_EQ(audio_ren_eof(&ar), OV_OK);
    // The end is accepted once; asking again is an error until a reset.
    EXPECT_EQ(audio_ren_eof(&ar), OV_ERROR);
    uint8_t paused = 1;
    advance_ms(400);
    // The 100 ms of audio plus 400 ms on the timer.
    EXPECT_EQ(ms(&paused), 500);
    EXPECT_EQ(paused, 0) << "video after the end of audio must see the clock running";
    ASSERT_EQ(audio_ren_pause(&ar), OV_OK);
    advance_ms(1000);
    // The second that passes while paused is not added, so the timer resumes from 500 and reaches
    // 600 after another 100 ms.
    EXPECT_EQ(ms(&paused), 500);
    EXPECT_EQ(paused, 1);
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    advance_ms(100);
    EXPECT_EQ(ms(&paused), 600);
    EXPECT_EQ(paused, 0);
    ASSERT_EQ(audio_ren_reset(&ar), OV_OK);
    // The reset takes back the end of audio, so the clock follows the device again.
    EXPECT_EQ(ar.eof.load(), 0);
    EXPECT_EQ(ms(), 0);
}

TEST_F(AudioRenDevice, PositionFailureReadsZero)
{
    write(17640);
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);
    advance_ms(50);
    log_capture log;
    // Makes one position call fail.
    win_waveout_fail_call(WIN_WAVEOUT_GET_POSITION, 1, MMSYSERR_ERROR);
    int64_t t = -1;
    uint8_t paused = 0;
    EXPECT_EQ(audio_ren_time_played(&ar, 1000.0, &t, &paused), OV_ERROR);
    // On failure both outputs are still written, as time 0 and paused, so a caller that ignores
    // the result does not read stale values.
    EXPECT_EQ(t, 0);
    EXPECT_EQ(paused, 1);
    EXPECT_NE(log.text.find("audio_ren_time_played: waveOutGetPosition() returned:1\n"),
              std::string::npos);
    // The failure leaves no trace: the next call reads the true position.
    EXPECT_EQ(ms(), 50);
}

// The byte count must grow only when the device has taken the block; otherwise later silence and
// timing would be measured from audio that was never queued.
TEST_F(AudioRenDevice, WriteFailureIsAnError)
{
    win_waveout_fail_call(WIN_WAVEOUT_WRITE, 1, MMSYSERR_ERROR);
    uint32_t taken = 9;
    uint8_t byte = 0;
    EXPECT_EQ(audio_ren_render(&ar, &byte, 1, &taken), OV_ERROR);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(ar.bytes_written, 0);
}

// Fails the open at different depths. One refused open is made good by a second try with plain
// flags; later failures must undo what was done before them, leaving no device open and no
// internals in the record.
TEST(AudioRenOpen, RetriesWithoutSyncAndCleansUpFailures)
{
    win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
    // Two rows use special values: nth 0 with the open call means that every open is refused, and
    // WIN_WAVEOUT_CALL_COUNT means that no device call fails, just the allocation counted by
    // mem_fail_nth.
    struct Case {
        const char* name;
        WinWaveOutCall call;
        uint32_t nth;
        uint32_t mem_fail_nth; // 0: none
        int want;
    } cases[] = {
        {"first open refused", WIN_WAVEOUT_OPEN, 1, 0, OV_OK},
        {"both opens refused", WIN_WAVEOUT_OPEN, 0, 0, OV_ERROR},
        {"tenth header", WIN_WAVEOUT_PREPARE, 10, 0, OV_NO_MEM},
        {"fifth block area", WIN_WAVEOUT_CALL_COUNT, 0, 6, OV_NO_MEM},
    };
    for (const Case& c : cases) {
        AudioRen ar{};
        int complete = 0;
        // Queried before any failure is set up, so that the query succeeds and its allocations are
        // not counted.
        char* answer = audio_ren_query(&ar, kStereo, &complete);
        ASSERT_NE(answer, nullptr);
        zel_free(answer);
        if (c.call == WIN_WAVEOUT_OPEN && c.nth == 0) {
            // A filter that refuses every format stands for a device that can't be opened at all,
            // with or without the extra flag.
            win_waveout_set_format_filter([](const WAVEFORMATEX*) -> BOOL { return FALSE; });
        } else if (c.call != WIN_WAVEOUT_CALL_COUNT) {
            win_waveout_fail_call(c.call, c.nth, MMSYSERR_NOMEM);
        }
        if (c.mem_fail_nth) zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, c.mem_fail_nth, nullptr);
        EXPECT_EQ(audio_ren_open(&ar), c.want) << c.name;
        // Switched off at once, so that the checks and the next case can allocate again.
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        win_waveout_set_format_filter(nullptr);
        if (c.want == OV_OK) {
            // The second try carried no flag besides CALLBACK_NULL.
            EXPECT_EQ(win_waveout_last_open_flags(), CALLBACK_NULL) << c.name;
            EXPECT_NE(ar.pltfrm_internals, nullptr);
        } else {
            EXPECT_EQ(ar.pltfrm_internals, nullptr) << c.name;
            EXPECT_EQ(win_waveout_open_count(), 0u) << c.name;
        }
        // Called for failed opens as well: close has to accept a renderer that has a format but no
        // device.
        audio_ren_close(&ar);
        EXPECT_EQ(win_waveout_open_count(), 0u) << c.name;
    }
}

// Without a device the clock reads 0 and paused, for an unopened renderer and a null one alike.
// The calls differ in their result: time and end of audio give OV_ERROR, pause and restart
// OV_INVALID_PARAMS.
TEST(AudioRenClock, NoDeviceNoTime)
{
    AudioRen ar{};
    int64_t t = -1;
    uint8_t paused = 0;
    EXPECT_EQ(audio_ren_time_played(&ar, 1000.0, &t, &paused), OV_ERROR);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(audio_ren_time_played(nullptr, 1000.0, &t, &paused), OV_ERROR);
    EXPECT_EQ(audio_ren_eof(&ar), OV_ERROR);
    EXPECT_EQ(audio_ren_pause(&ar), OV_INVALID_PARAMS);
    EXPECT_EQ(audio_ren_restart(&ar), OV_INVALID_PARAMS);
}

} // namespace
