/*
 * Checks the waveOut calls on a headless audio device whose time is a clock moved by hand. A test
 * opens a device, queues blocks, advances the clock and compares the byte position and the done
 * flags with what the byte rate predicts. The fixture starts the clock before it opens the device
 * and closes the device before it stops the clock. The backend choice, the clock, the format
 * filter and the write tap are settings outside any one device, so whoever changes them puts them
 * back.
 */
#include "platform/win_waveout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/win_time.h"

namespace {

WAVEFORMATEX pcm(uint32_t rate, uint16_t channels, uint16_t bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // The two derived fields follow from the others: 2 channels of 16 bits give 4 bytes a frame,
    // and 4 * 44100 gives 176400 bytes a second.
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return f;
}

struct Block {
    std::vector<char> data;
    WAVEHDR hdr{};
    explicit Block(uint32_t n) : data(n, 1)
    {
        // The header points into the vector's own buffer, so a test that assigns new contents to
        // data must set lpData again.
        hdr.lpData = data.data();
        hdr.dwBufferLength = n;
    }
    // Read through the layer's helper and not from the header directly, because the device's own
    // thread may set the flag at the same moment.
    bool done() { return win_waveout_header_flags(&hdr) & WHDR_DONE; }
};

uint64_t position(HWAVEOUT h)
{
    MMTIME t{};
    // Milliseconds are asked for, but the device answers in bytes and says so by changing wType.
    // Callers must look at wType before they read the union.
    t.wType = TIME_MS;
    EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.wType, TIME_BYTES);
    return t.u.cb;
}

// A headless device at 44100 Hz, 16-bit stereo (176400 bytes a second) on the manual clock.
class Headless : public ::testing::Test {
protected:
    HWAVEOUT h = 0;
    void SetUp() override
    {
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        win_time_manual_enable(5000000);
        WAVEFORMATEX f = pcm(44100, 2, 16);
        ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, WAVE_ALLOWSYNC), MMSYSERR_NOERROR);
        ASSERT_STREQ(win_waveout_backend_name(h), "headless");
    }
    void TearDown() override
    {
        // A test that closes the device itself sets h to 0, which skips the second close.
        if (h) {
            EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
        }
        EXPECT_EQ(win_waveout_open_count(), 0u);
        win_time_manual_disable();
        win_waveout_select_backend(WIN_WAVEOUT_AUTO);
    }
    void queue(Block& b)
    {
        // A header must be prepared before it is written, or the write is refused as unprepared.
        ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    }
    // The manual clock counts microseconds.
    void advance_ms(int64_t ms) { win_time_manual_advance(ms * 1000); }
};

TEST(WaveOutOpen, TakesOnlyConsistentPcmFormats)
{
    win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
    WAVEFORMATEX good = pcm(44100, 2, 16);
    WAVEFORMATEX tag = good;
    tag.wFormatTag = 0x55;
    WAVEFORMATEX align = good;
    align.nBlockAlign = 2;
    WAVEFORMATEX rate = good;
    rate.nAvgBytesPerSec = 1000;
    // Its block align of 3 and its byte rate agree with each other, so only the sample size itself
    // can be the reason for refusing it.
    WAVEFORMATEX bits = pcm(44100, 2, 12);
    WAVEFORMATEX none = pcm(44100, 0, 16);
    struct Case {
        const char* name;
        WAVEFORMATEX f;
        MMRESULT want;
    } cases[] = {
        {"16-bit stereo", good, MMSYSERR_NOERROR},
        {"8-bit mono", pcm(8000, 1, 8), MMSYSERR_NOERROR},
        {"not pcm", tag, WAVERR_BADFORMAT},
        {"block align", align, WAVERR_BADFORMAT},
        {"byte rate", rate, WAVERR_BADFORMAT},
        {"12 bits", bits, WAVERR_BADFORMAT},
        {"no channels", none, WAVERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        HWAVEOUT h = 0;
        EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &c.f, 0, 0, 0), c.want) << c.name;
        // A query checks the format without opening anything, which is why a null handle pointer
        // is accepted. It must give the same verdict as a real open.
        EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &c.f, 0, 0, WAVE_FORMAT_QUERY), c.want)
            << c.name;
        if (h) {
            EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
        }
    }
    HWAVEOUT h = 0;
    EXPECT_EQ(waveOutOpen(&h, 3, &good, 0, 0, 0), MMSYSERR_BADDEVICEID);
    // A callback value without a flag telling its kind is refused.
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &good, 0x1234, 0, 0), MMSYSERR_INVALFLAG);
    EXPECT_EQ(win_waveout_open_count(), 0u);
    win_waveout_select_backend(WIN_WAVEOUT_AUTO);
}

TEST(WaveOutOpen, FilterAndFailureHooksRefuse)
{
    win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
    WAVEFORMATEX f = pcm(22050, 1, 16);
    win_waveout_set_format_filter(
        [](const WAVEFORMATEX* w) -> BOOL { return w->nSamplesPerSec != 22050; });
    HWAVEOUT h = 0;
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, 0), WAVERR_BADFORMAT);
    win_waveout_set_format_filter(nullptr);
    // The second open from here on fails. The first one below succeeds, the next gets
    // MMSYSERR_NOMEM, and the one after that works again.
    win_waveout_fail_call(WIN_WAVEOUT_OPEN, 2, MMSYSERR_NOMEM);
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR);
    HWAVEOUT h2 = 0;
    EXPECT_EQ(waveOutOpen(&h2, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOMEM);
    EXPECT_EQ(waveOutOpen(&h2, WAVE_MAPPER, &f, 0, 0, WAVE_ALLOWSYNC), MMSYSERR_NOERROR);
    EXPECT_EQ(win_waveout_last_open_flags(), WAVE_ALLOWSYNC);
    EXPECT_NE(h, h2);
    EXPECT_EQ(win_waveout_open_count(), 2u);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h2), MMSYSERR_NOERROR);
    // A closed handle is no longer known, so closing it twice is reported and does no harm to the
    // open count.
    EXPECT_EQ(waveOutClose(h2), MMSYSERR_INVALHANDLE);
    win_waveout_select_backend(WIN_WAVEOUT_AUTO);
}

TEST_F(Headless, ConsumesAtTheByteRateAndStopsWhenDry)
{
    Block a(17640), b(17640); // 100 ms each
    queue(a);
    queue(b);
    EXPECT_EQ(position(h), 0u);
    advance_ms(50);
    EXPECT_EQ(position(h), 8820u);
    EXPECT_FALSE(a.done());
    advance_ms(50);
    EXPECT_EQ(position(h), 17640u);
    EXPECT_TRUE(a.done());
    EXPECT_FALSE(b.done());
    // Only 100 ms of data are left, so the position stops at 35280, the end of the second block,
    // and the other 400 ms count for nothing.
    advance_ms(500);
    EXPECT_EQ(position(h), 35280u);
    EXPECT_TRUE(b.done());
    // Written after the queue ran dry, a block plays from the time it arrives.
    Block c(3528);
    queue(c);
    advance_ms(10);
    EXPECT_EQ(position(h), 35280u + 1764u);
    advance_ms(10);
    EXPECT_EQ(position(h), 35280u + 3528u);
    EXPECT_TRUE(c.done());
}

TEST_F(Headless, PositionStaysOnWholeSampleFrames)
{
    Block a(400);
    queue(a);
    win_time_manual_advance(10); // 1.764 bytes
    EXPECT_EQ(position(h), 0u);
    // The clock now stands 30 microseconds on. The 5.292 bytes are cut to 4, one whole frame of
    // 16-bit stereo, and not to 5.
    win_time_manual_advance(20); // 5.292 bytes
    EXPECT_EQ(position(h), 4u);
}

TEST_F(Headless, PauseStopsThePositionAndRestartResumesIt)
{
    Block a(35280);
    queue(a);
    advance_ms(40);
    ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
    EXPECT_EQ(position(h), 7056u);
    // Time spent in the pause is not made up later: after the restart 10 ms add just 1764 bytes to
    // the 7056.
    advance_ms(1000);
    EXPECT_EQ(position(h), 7056u);
    EXPECT_FALSE(a.done());
    ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
    advance_ms(10);
    EXPECT_EQ(position(h), 8820u);
}

TEST_F(Headless, ResetReturnsBlocksAndKeepsThePause)
{
    Block a(17640), b(17640);
    queue(a);
    queue(b);
    advance_ms(30);
    ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_TRUE(a.done());
    EXPECT_TRUE(b.done());
    // A reset gives back the blocks as done and sets the position to 0, but only waveOutRestart
    // ends the pause.
    EXPECT_EQ(position(h), 0u);
    Block c(17640);
    queue(c);
    advance_ms(100);
    EXPECT_EQ(position(h), 0u) << "still paused after the reset";
    EXPECT_FALSE(c.done());
    ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
    advance_ms(100);
    EXPECT_EQ(position(h), 17640u);
    // A reset while playing leaves the device playing.
    Block d(17640);
    queue(d);
    ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(position(h), 0u);
    Block e(1764);
    queue(e);
    advance_ms(10);
    EXPECT_EQ(position(h), 1764u);
}

TEST_F(Headless, HeaderRulesAreKept)
{
    Block a(1764);
    EXPECT_EQ(waveOutWrite(h, &a.hdr, sizeof a.hdr), WAVERR_UNPREPARED);
    EXPECT_EQ(waveOutPrepareHeader(h, &a.hdr, 4), MMSYSERR_INVALPARAM);
    queue(a);
    // A header that is still queued can be neither written again nor unprepared until its block is
    // done.
    EXPECT_EQ(waveOutWrite(h, &a.hdr, sizeof a.hdr), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutUnprepareHeader(h, &a.hdr, sizeof a.hdr), WAVERR_STILLPLAYING);
    advance_ms(10);
    EXPECT_EQ(position(h), 1764u);
    EXPECT_EQ(waveOutUnprepareHeader(h, &a.hdr, sizeof a.hdr), MMSYSERR_NOERROR);
    EXPECT_EQ(win_waveout_header_flags(&a.hdr) & WHDR_PREPARED, 0u);
    // No open device has this handle.
    EXPECT_EQ(waveOutWrite(h + 7, &a.hdr, sizeof a.hdr), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutGetPosition(h, nullptr, sizeof(MMTIME)), MMSYSERR_INVALPARAM);
}

TEST_F(Headless, FailedCallsChangeNothing)
{
    struct Case {
        WinWaveOutCall call;
        MMRESULT (*run)(HWAVEOUT, WAVEHDR*);
    } cases[] = {
        {WIN_WAVEOUT_WRITE, [](HWAVEOUT d, WAVEHDR* w) { return waveOutWrite(d, w, sizeof *w); }},
        {WIN_WAVEOUT_PAUSE, [](HWAVEOUT d, WAVEHDR*) { return waveOutPause(d); }},
        {WIN_WAVEOUT_RESET, [](HWAVEOUT d, WAVEHDR*) { return waveOutReset(d); }},
        {WIN_WAVEOUT_GET_POSITION,
         [](HWAVEOUT d, WAVEHDR*) {
             MMTIME t{};
             return waveOutGetPosition(d, &t, sizeof t);
         }},
    };
    for (const Case& c : cases) {
        Block a(1764);
        ASSERT_EQ(waveOutPrepareHeader(h, &a.hdr, sizeof a.hdr), MMSYSERR_NOERROR);
        win_waveout_fail_call(c.call, 1, MMSYSERR_ERROR);
        // The first call meets the injected error and the second must work. For the write this
        // proves that the failed call queued nothing, as a queued header would give
        // WAVERR_STILLPLAYING.
        EXPECT_EQ(c.run(h, &a.hdr), MMSYSERR_ERROR) << c.call;
        EXPECT_EQ(c.run(h, &a.hdr), MMSYSERR_NOERROR) << c.call;
        // Reset takes back the block the write case queued, and the restart undoes the pause case,
        // so each case begins with an idle, running device.
        ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
    }
}

TEST_F(Headless, DoneFlagAppearsWithoutAnyCall)
{
    Block a(1764);
    queue(a);
    // The device's thread sleeps on the clock until the block is due.
    ASSERT_TRUE(win_time_manual_wait_for_waiters(1, 10000));
    advance_ms(20);
    // The deadline uses the real clock, because the manual one stands still while the loop waits
    // for the device's thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!a.done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(a.done());
}

TEST_F(Headless, CloseReturnsQueuedBlocks)
{
    Block a(17640);
    queue(a);
    ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    // Tells TearDown that the device is already closed.
    h = 0;
    EXPECT_TRUE(a.done());
}

} // namespace

namespace {

struct TapLog {
    HWAVEOUT hwo = 0;
    std::vector<char> bytes;
};

// The bytes are copied during the call, so the log does not depend on the block's buffer
// afterwards.
void tapInto(void* ctx, HWAVEOUT hwo, const void* data, uint32_t bytes)
{
    TapLog* log = static_cast<TapLog*>(ctx);
    log->hwo = hwo;
    log->bytes.insert(log->bytes.end(), static_cast<const char*>(data),
                      static_cast<const char*>(data) + bytes);
}

} // namespace

TEST_F(Headless, WriteTapSeesEveryQueuedBlockAndNothingRefused)
{
    TapLog log;
    win_waveout_set_write_tap(tapInto, &log);
    Block a(8), b(4), refused(4);
    a.data = {1, 2, 3, 4, 5, 6, 7, 8};
    // The assignment above may have moved the vector's buffer. The lengths set by the constructor
    // still fit, 8 and 4 bytes.
    a.hdr.lpData = a.data.data();
    b.data = {9, 10, 11, 12};
    b.hdr.lpData = b.data.data();
    ASSERT_EQ(waveOutPrepareHeader(h, &a.hdr, sizeof a.hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &a.hdr, sizeof a.hdr), MMSYSERR_NOERROR);
    // Never prepared, so the write is refused and its bytes must not show up in the log.
    EXPECT_EQ(waveOutWrite(h, &refused.hdr, sizeof refused.hdr), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    // The tap holds a pointer to the local log, so it is removed before the test ends.
    win_waveout_set_write_tap(nullptr, nullptr);
    EXPECT_EQ(log.hwo, h);
    EXPECT_EQ(log.bytes, std::vector<char>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // The clock has not moved, so both blocks are still queued; without the reset, unpreparing
    // them would be refused.
    EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutUnprepareHeader(h, &a.hdr, sizeof a.hdr), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutUnprepareHeader(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
}
