/*
 * Runs the ACM adapter against scripted codec drivers and checks both what the drivers were asked
 * and what the decoding framework got back. A test installs a driver, registers a decoder for its
 * tag, then creates and starts a source, which opens and prepares an ACM stream.
 * ZelDxa_AlterXSource supplies a compressed block and decompress turns it into 16-bit frames,
 * while the driver's log records each message for later checks. Installed drivers and registered
 * decoders outlive a single call and are shared by all tests, so every test has to leave both
 * empty.
 */
#include "decoder_framework/acm_adapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/decoder_framework/scripted_codecs.h"
#include "zel_util/zel_mem.h"

namespace {

const uint32_t TAG = 0x1234;

// Fixture that owns the drivers and sources of one test. Helpers add to its two lists, and
// TearDown takes everything apart in the order streams, decoders, drivers, so a leaked stream or
// driver handle fails the test that caused it.
class AcmTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Sources go first because stopping one closes its stream, which still needs the installed
        // driver. Some tests have already stopped theirs, so the result is ignored here.
        for (XSource* s : sources_) {
            ZelDxa_StopXSource(s);
            ZelDxa_DestroyXSource(s);
        }
        // Covers the tags the tests register. Those a test never registered, or has already
        // removed, merely return a code that is ignored.
        for (uint32_t t : {TAG, 0x55u, 0x2u, 0x3u, 0x4u, 0x5u}) ZelDxa_UnregisterDecoder(t);
        // Counted before the drivers are removed, so that the removal cannot hide a handle the
        // adapter left open.
        EXPECT_EQ(win_acm_open_stream_count(), 0u);
        EXPECT_EQ(win_acm_open_driver_count(), 0u);
        win_acm_remove_all_drivers();
    }

    // Installs a driver offering the given tags and returns a pointer that stays valid until the
    // fixture is destroyed, even after win_acm_remove_all_drivers. Tests change its answers and
    // limits through this pointer, before or after the stream is opened.
    ScriptedAcmDriver* driver(std::vector<uint32_t> tags,
                              uint32_t support = ACMDRIVERDETAILS_SUPPORTF_CODEC)
    {
        drivers_.push_back(std::make_unique<ScriptedAcmDriver>());
        ScriptedAcmDriver* d = drivers_.back().get();
        d->tags = tags;
        d->support = support;
        EXPECT_GT(d->install(), 0);
        return d;
    }

    // A registered, started source for tag with the given format.
    XSource* source(uint32_t tag, uint16_t channels, uint16_t block_align = 4,
                    const uint8_t* extra = nullptr, uint16_t extra_size = 0, int expect_start = 0)
    {
        int rc = ZelDxa_RegisterDecoder(acmdxa_create, tag);
        // A test may call this several times for one tag, as the failure test does, so finding the
        // tag already registered is accepted.
        EXPECT_TRUE(rc == DXA_OK || rc == DXA_ERR_DUPLICATE);
        XSource* s = nullptr;
        EXPECT_EQ(ZelDxa_CreateXSource(&s, tag), DXA_OK);
        if (s == nullptr) return nullptr;
        // Stored before the start, so a source whose start fails is still stopped and destroyed,
        // and the test can reach it through sources_.back().
        sources_.push_back(s);
        EXPECT_EQ(ZelDxa_StartXSource(s, channels, 22050, 4000, block_align, 4, extra, extra_size),
                  expect_start);
        return s;
    }

    // One decompress call through the callback slot, as the framework makes it.
    int decompress(XSource* s, std::vector<int16_t>& out, uint32_t frames, uint32_t* got)
    {
        return s->state->decompress(s, out.data(), nullptr, frames, got);
    }

    // Held by pointer so that a driver keeps its address when the vector grows; the raw pointers
    // given to tests depend on that.
    std::vector<std::unique_ptr<ScriptedAcmDriver>> drivers_;
    std::vector<XSource*> sources_;
};

bool registered(uint32_t tag)
{
    return ZelDxa_QueryFormat(tag) == DXA_OK;
}

// Each case installs one driver, registers all tags, compares the registry with the expected tags,
// then undoes everything so the next case starts empty. PCM is looked up too and is in no expected
// list, so it must never be registered.
TEST_F(AcmTest, EnabledCodecDriversRegisterEveryTagButPcm)
{
    struct Case {
        const char* name;
        uint32_t support;
        std::vector<uint32_t> tags;
        uint32_t declared; // UINT32_MAX: as many as listed
        std::vector<uint32_t> expect;
        // How many tag detail queries the driver should see. Zero means it was rejected by its
        // support flags before its tags were read. PCM still costs a query, since it is only
        // recognised from the answer.
        size_t tag_queries;
    };
    const Case cases[] = {
        {"codec",
         ACMDRIVERDETAILS_SUPPORTF_CODEC,
         {WAVE_FORMAT_PCM, 2, 0x55},
         UINT32_MAX,
         {2, 0x55},
         3},
        {"disabled",
         ACMDRIVERDETAILS_SUPPORTF_CODEC | ACMDRIVERDETAILS_SUPPORTF_DISABLED,
         {2},
         UINT32_MAX,
         {},
         0},
        {"no codec flag", 0x4, {2}, UINT32_MAX, {}, 0},
        {"pcm only", ACMDRIVERDETAILS_SUPPORTF_CODEC, {WAVE_FORMAT_PCM}, UINT32_MAX, {}, 1},
        // The tag query that fails ends the driver's list.
        {"short list", ACMDRIVERDETAILS_SUPPORTF_CODEC, {3}, 3, {3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAcmDriver* d = driver(c.tags, c.support);
        d->declared_tags = c.declared;
        EXPECT_EQ(acmdxa_register_all(), 0);
        for (uint32_t t : {2u, 3u, 0x55u, (uint32_t)WAVE_FORMAT_PCM}) {
            bool want = false;
            for (uint32_t e : c.expect) want |= e == t;
            EXPECT_EQ(registered(t), want) << std::hex << t;
        }
        EXPECT_EQ(d->of(ACMDM_FORMATTAG_DETAILS).size(), c.tag_queries);
        EXPECT_EQ(acmdxa_unregister_all(), 0);
        for (uint32_t e : c.expect) EXPECT_FALSE(registered(e));
        EXPECT_EQ(win_acm_open_driver_count(), 0u);
        // Without this the driver of this case would be enumerated again in the next one and add
        // its tags there.
        win_acm_remove_all_drivers();
    }
}

TEST_F(AcmTest, TagsAlreadyTakenStayWithTheirFirstDecoderAndWalkFailuresAreReported)
{
    // Static, so the lambda can use it without a capture; only a lambda without captures converts
    // to the plain function pointer DxaCreateFn.
    static int speex_private;
    DxaCreateFn first = [](XSource*, uint32_t) -> void* { return &speex_private; };
    ASSERT_EQ(ZelDxa_RegisterDecoder(first, 0x2), DXA_OK);
    driver({2, 3});
    EXPECT_EQ(acmdxa_register_all(), 0); // a duplicate is no error
    XSource* s = nullptr;
    ASSERT_EQ(ZelDxa_CreateXSource(&s, 0x2), DXA_OK);
    // The private pointer comes from the first create function, which shows that the adapter did
    // not replace the decoder already registered for tag 2.
    EXPECT_EQ(s->priv, &speex_private);
    ZelDxa_DestroyXSource(s);
    EXPECT_TRUE(registered(3));
    EXPECT_EQ(ZelDxa_UnregisterDecoder(0x2), DXA_OK);
    EXPECT_EQ(acmdxa_unregister_all(), 0); // tag 2 no longer registered: no error
    EXPECT_FALSE(registered(3));

    // A failing enumeration is an error of the whole walk and gives -99. A failure to open or
    // query a single driver only skips that driver, so the result stays 0. Each injected failure
    // hits one call: the last registration succeeds without any reset.
    win_acm_fail_call(WIN_ACM_DRIVER_ENUM, 1, MMSYSERR_ERROR);
    EXPECT_EQ(acmdxa_register_all(), -99);
    win_acm_fail_call(WIN_ACM_DRIVER_OPEN, 1, MMSYSERR_NOMEM);
    EXPECT_EQ(acmdxa_register_all(), 0); // that driver is skipped
    EXPECT_FALSE(registered(3));
    win_acm_fail_call(WIN_ACM_DRIVER_DETAILS, 1, MMSYSERR_ERROR);
    EXPECT_EQ(acmdxa_register_all(), 0);
    EXPECT_FALSE(registered(3));
    EXPECT_EQ(acmdxa_register_all(), 0);
    EXPECT_TRUE(registered(3));
    EXPECT_EQ(acmdxa_unregister_all(), 0);
}

// With no extra bytes for tag 0x55, the adapter must build the longer MPEGLAYER3WAVEFORMAT itself.
// The block size in the extension is taken from the block align, 417 here, and the bits per sample
// become 0 although the source was started with 4.
TEST_F(AcmTest, LayerThreeWithoutExtraBytesGetsTheStandardExtension)
{
    ScriptedAcmDriver* d = driver({0x55});
    ASSERT_NE(source(0x55, 2, 417), nullptr);
    auto opens = d->of(ACMDM_STREAM_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    const std::vector<uint8_t>& src = opens[0].src_format;
    ASSERT_EQ(src.size(), sizeof(MPEGLAYER3WAVEFORMAT));
    MPEGLAYER3WAVEFORMAT mp3;
    std::memcpy(&mp3, src.data(), sizeof(mp3));
    EXPECT_EQ(mp3.wfx.wFormatTag, 0x55);
    EXPECT_EQ(mp3.wfx.nChannels, 2);
    EXPECT_EQ(mp3.wfx.nSamplesPerSec, 22050u);
    EXPECT_EQ(mp3.wfx.nAvgBytesPerSec, 4000u);
    EXPECT_EQ(mp3.wfx.nBlockAlign, 417);
    EXPECT_EQ(mp3.wfx.wBitsPerSample, 0);
    // The size counts only the bytes after WAVEFORMATEX: 30 bytes for the whole structure less 18
    // for the base leaves 12.
    EXPECT_EQ(mp3.wfx.cbSize, 12);
    EXPECT_EQ(mp3.wID, MPEGLAYER3_ID_MPEG);
    EXPECT_EQ(mp3.fdwFlags, 0u);
    EXPECT_EQ(mp3.nBlockSize, 417);
    EXPECT_EQ(mp3.nFramesPerBlock, 1);
    EXPECT_EQ(mp3.nCodecDelay, 0);
    EXPECT_EQ(opens[0].open_flags, ACM_STREAMOPENF_NONREALTIME);

    WAVEFORMATEX dst;
    ASSERT_EQ(opens[0].dst_format.size(), sizeof(dst));
    std::memcpy(&dst, opens[0].dst_format.data(), sizeof(dst));
    EXPECT_EQ(dst.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(dst.nChannels, 2);
    EXPECT_EQ(dst.nSamplesPerSec, 22050u);
    EXPECT_EQ(dst.wBitsPerSample, 16);
    // The destination is 16-bit PCM with the source's channels and rate: 2 channels of 2 bytes
    // make 4 bytes a frame, and 4 times 22050 gives 88200 bytes a second.
    EXPECT_EQ(dst.nBlockAlign, 4);
    EXPECT_EQ(dst.nAvgBytesPerSec, 4u * 22050u);
    EXPECT_EQ(dst.cbSize, 0);

    auto prepares = d->of(ACMDM_STREAM_PREPARE);
    ASSERT_EQ(prepares.size(), 1u);
    // The buffers are prepared once at full size, 128 KiB for input and 384 KiB for output. Later
    // tests rely on both numbers, the first as the limit for waiting input.
    EXPECT_EQ(prepares[0].src_length, 0x20000u);
    EXPECT_EQ(prepares[0].dst_length, 0x60000u);
}

// Once the caller supplies extra bytes, even tag 0x55 gets no built-in extension: the format is 18
// bytes plus the 3 given, and the bits per sample stay 4.
TEST_F(AcmTest, ExtraBytesAndOtherFieldsPassUnchanged)
{
    ScriptedAcmDriver* d = driver({0x55, TAG});
    static const uint8_t extra[] = {9, 8, 7};
    for (uint32_t tag : {0x55u, TAG}) {
        SCOPED_TRACE(tag);
        // Both tags share one driver, so the log is emptied to make entry 0 the open of the
        // current tag.
        d->log.clear();
        ASSERT_NE(source(tag, 1, 100, extra, 3), nullptr);
        const std::vector<uint8_t> src = d->of(ACMDM_STREAM_OPEN)[0].src_format;
        ASSERT_EQ(src.size(), sizeof(WAVEFORMATEX) + 3);
        WAVEFORMATEX wf;
        std::memcpy(&wf, src.data(), sizeof(wf));
        EXPECT_EQ(wf.wFormatTag, tag);
        EXPECT_EQ(wf.wBitsPerSample, 4);
        EXPECT_EQ(wf.cbSize, 3);
        EXPECT_EQ(std::vector<uint8_t>(src.begin() + sizeof(WAVEFORMATEX), src.end()),
                  std::vector<uint8_t>(extra, extra + 3));
    }
}

// Four separate setups, each with its own driver: no memory for the format copy, a refused open, a
// refused prepare, and a stop whose unprepare and close both fail. The first three end in the
// start call, the last in the stop call.
TEST_F(AcmTest, OpenAndCloseFailuresGiveTheirCodes)
{
    {
        driver({TAG});
        ASSERT_EQ(ZelDxa_RegisterDecoder(acmdxa_create, TAG), DXA_OK);
        XSource* s = nullptr;
        ASSERT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_OK);
        sources_.push_back(s);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr); // the copy of the source format
        EXPECT_EQ(ZelDxa_StartXSource(s, 2, 8000, 1, 4, 16, nullptr, 0), DXA_ERR_NO_MEMORY);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        // The format copy is made before the stream is opened, so running out of memory leaves
        // nothing to close.
        EXPECT_EQ(win_acm_open_stream_count(), 0u);
        win_acm_remove_all_drivers();
    }
    {
        ScriptedAcmDriver* d = driver({TAG});
        d->stream_open_answer = ACMERR_NOTPOSSIBLE;
        // Capturing starts before the source does, because the messages are written during the
        // start call.
        testing::internal::CaptureStderr();
        source(TAG, 2, 4, nullptr, 0, -10);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("acmStreamOpen reports ACMERR_NOTPOSSIBLE (code = 512)\n"),
                  std::string::npos);
        EXPECT_NE(err.find("MMSYSERR_INVALHANDLE The specified handle is invalid = 5\n"),
                  std::string::npos);
        // Nothing to convert with: decoding is refused, not crashed.
        std::vector<int16_t> out(8);
        // Starts at a value other than 0, so the check below proves that a refused call writes the
        // count itself.
        uint32_t got = 7;
        EXPECT_EQ(decompress(sources_.back(), out, 4, &got), -10);
        EXPECT_EQ(got, 0u);
        win_acm_remove_all_drivers();
    }
    {
        ScriptedAcmDriver* d = driver({TAG});
        d->prepare_answer = MMSYSERR_INVALPARAM;
        testing::internal::CaptureStderr();
        source(TAG, 2, 4, nullptr, 0, -10);
        // The stream opened before the prepare failed; the stop closes it.
        EXPECT_EQ(win_acm_open_stream_count(), 1u);
        EXPECT_EQ(ZelDxa_StopXSource(sources_.back()), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(win_acm_open_stream_count(), 0u);
        win_acm_remove_all_drivers();
    }
    {
        ScriptedAcmDriver* d = driver({TAG});
        XSource* s = source(TAG, 2);
        d->unprepare_answer = MMSYSERR_ERROR;
        d->close_answer = ACMERR_BUSY;
        testing::internal::CaptureStderr();
        // Both steps fail, yet stop returns the single code -11 after trying each of them.
        EXPECT_EQ(ZelDxa_StopXSource(s), -11);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("\nacmStreamUnprepareHeader reports error = 1"), std::string::npos);
        EXPECT_NE(err.find("\nacmStreamClose ... ACMERR_BUSY reported\n"), std::string::npos);
        // Closing went on: the unprepare and close were both asked, with the prepared lengths.
        auto unprepare = d->of(ACMDM_STREAM_UNPREPARE);
        ASSERT_EQ(unprepare.size(), 1u);
        EXPECT_EQ(unprepare[0].src_length, 0x20000u);
        EXPECT_EQ(unprepare[0].dst_length, 0x60000u);
        EXPECT_EQ(d->of(ACMDM_STREAM_CLOSE).size(), 1u);
        // The busy stream stays open in the layer until the driver lets it go.
        EXPECT_EQ(win_acm_open_stream_count(), 1u);
        d->close_answer = MMSYSERR_NOERROR;
        // Closes the stream by the handle in the log, now that the driver agrees. Otherwise the
        // stream count in TearDown would not be 0.
        EXPECT_EQ(acmStreamClose(d->of(ACMDM_STREAM_CLOSE)[0].stream, 0), MMSYSERR_NOERROR);
        win_acm_remove_all_drivers();
    }
}

// Converted bytes form one running sequence; every handed-out byte must be the next one.
void expect_sequence(const std::vector<int16_t>& out, uint32_t frames, uint32_t channels,
                     uint64_t* next)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(out.data());
    for (uint32_t k = 0; k < frames * channels * 2; k++) {
        // ASSERT leaves only this helper, not the calling test. The counter is kept by the caller
        // and runs on across calls, so a lost, repeated or shifted byte shows up at the first
        // wrong position. Values wrap at 256.
        ASSERT_EQ(bytes[k], (uint8_t)(*next & 0xFF)) << "byte " << k;
        (*next)++;
    }
}

TEST_F(AcmTest, PendingOutputIsHandedOutInThePiecesAskedFor)
{
    ScriptedAcmDriver* d = driver({TAG});
    // 10000 bytes are 2500 stereo frames of 4 bytes. Asking for 1000 leaves 1500 pending, and
    // asking for exactly those empties the buffer, so the second call returns DXA_OK and a single
    // conversion serves both.
    d->out_per_call = 10000;
    XSource* s = source(TAG, 2);
    std::vector<uint8_t> block(600, 0x5A);
    ASSERT_EQ(ZelDxa_AlterXSource(s, block.data(), (uint32_t)block.size()), DXA_OK);
    std::vector<int16_t> out(4000);
    uint32_t got = 0;
    uint64_t next = 0;
    EXPECT_EQ(decompress(s, out, 1000, &got), DXA_MORE_OUTPUT);
    EXPECT_EQ(got, 1000u);
    expect_sequence(out, got, 2, &next);
    EXPECT_EQ(decompress(s, out, 1500, &got), DXA_OK);
    EXPECT_EQ(got, 1500u);
    expect_sequence(out, got, 2, &next);
    auto converts = d->of(ACMDM_STREAM_CONVERT);
    ASSERT_EQ(converts.size(), 1u);
    EXPECT_EQ(converts[0].convert_flags, ACM_STREAMCONVERTF_BLOCKALIGN);
    EXPECT_EQ(converts[0].src_bytes, block);
    EXPECT_EQ(converts[0].dst_length, 0x60000u);

    // Again without new input: only what still waits is converted, the block not twice.
    EXPECT_EQ(decompress(s, out, 10, &got), DXA_MORE_OUTPUT);
    converts = d->of(ACMDM_STREAM_CONVERT);
    ASSERT_EQ(converts.size(), 2u);
    // All 600 bytes were used by the first conversion, so the driver is called with empty input.
    // It still produces 10000 bytes, which is why the call for 10 frames reports more output.
    EXPECT_EQ(converts[1].src_length, 0u);
}

TEST_F(AcmTest, UnusedInputWaitsAndJoinsTheNextBlock)
{
    ScriptedAcmDriver* d = driver({TAG});
    // The driver takes 100 of the 150 bytes, leaving 50. The next conversion must offer those 50
    // followed by the 70 new ones, 120 bytes in order. The 40 bytes of output are 20 mono frames.
    d->use_per_call = 100;
    d->out_per_call = 40;
    XSource* s = source(TAG, 1);
    std::vector<uint8_t> a(150), b(70);
    for (size_t k = 0; k < a.size(); k++) a[k] = (uint8_t)k;
    for (size_t k = 0; k < b.size(); k++) b[k] = (uint8_t)(200 + k);
    std::vector<int16_t> out(64);
    uint32_t got = 0;
    ASSERT_EQ(ZelDxa_AlterXSource(s, a.data(), (uint32_t)a.size()), DXA_OK);
    EXPECT_EQ(decompress(s, out, 64, &got), DXA_OK);
    EXPECT_EQ(got, 20u);
    ASSERT_EQ(ZelDxa_AlterXSource(s, b.data(), (uint32_t)b.size()), DXA_OK);
    EXPECT_EQ(decompress(s, out, 64, &got), DXA_OK);
    auto converts = d->of(ACMDM_STREAM_CONVERT);
    ASSERT_EQ(converts.size(), 2u);
    std::vector<uint8_t> expect(a.begin() + 100, a.end());
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(converts[1].src_bytes, expect);
}

// The leftover grows by one byte a round: 1001 bytes give 250 frames and 1 byte, then 1002, 1003
// and finally 1004 bytes, which make 251 frames with nothing left. That adds up to 250 + 250 + 250
// + 251 = 1001.
TEST_F(AcmTest, CutSampleFramesAreKeptForTheNextCallNotMisaligned)
{
    ScriptedAcmDriver* d = driver({TAG});
    d->out_per_call = 1001; // a quarter of a stereo frame is left over each time
    XSource* s = source(TAG, 2);
    std::vector<uint8_t> block(16, 1);
    std::vector<int16_t> out(2 * 400);
    uint32_t got = 0;
    uint64_t next = 0;
    uint32_t total_frames = 0;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ZelDxa_AlterXSource(s, block.data(), (uint32_t)block.size()), DXA_OK);
        int rc = DXA_MORE_OUTPUT;
        // Drains the block in pieces of 100 frames, such as 100, 100 and 50. A leftover smaller
        // than a frame does not count as more output; otherwise this loop would not end after the
        // last whole frame.
        while (rc == DXA_MORE_OUTPUT) {
            rc = decompress(s, out, 100, &got);
            ASSERT_GE(rc, 0);
            expect_sequence(out, got, 2, &next);
            total_frames += got;
        }
    }
    // 4004 bytes converted: 1001 whole frames handed out, nothing lost on the way.
    EXPECT_EQ(total_frames, 1001u);
}

TEST_F(AcmTest, ResetDropsPendingWholeFramesButKeepsAlignment)
{
    ScriptedAcmDriver* d = driver({TAG});
    d->out_per_call = 1002; // stereo: 250 frames and 2 bytes
    XSource* s = source(TAG, 2);
    std::vector<uint8_t> block(8, 1);
    std::vector<int16_t> out(2 * 300);
    uint32_t got = 0;
    ASSERT_EQ(ZelDxa_AlterXSource(s, block.data(), 8), DXA_OK);
    // Takes 100 of the 250 frames, so 150 whole frames and the 2 odd bytes are still pending when
    // the next block arrives.
    EXPECT_EQ(decompress(s, out, 100, &got), DXA_MORE_OUTPUT);
    // New input before the block was drained: its remaining frames are lost, but the
    // output of the next block still starts on a frame.
    ASSERT_EQ(ZelDxa_AlterXSource(s, block.data(), 8), DXA_OK);
    EXPECT_EQ(decompress(s, out, 300, &got), DXA_OK);
    EXPECT_EQ(got, 251u); // (2 kept + 1002) / 4
    uint64_t next = 1000; // the kept half frame began at byte 1000
    expect_sequence(out, got, 2, &next);
}

// Waiting input may fill the 0x20000 byte buffer but not exceed it. With 0x1F000 waiting, 0x2000
// more would make 0x21000 and is refused with -12 before the driver is called, while 0x1000 more
// fits exactly.
TEST_F(AcmTest, OverflowIsCheckedOnlyWhenABlockIsAdded)
{
    ScriptedAcmDriver* d = driver({TAG});
    d->use_per_call = 0; // consumes nothing: everything waits
    XSource* s = source(TAG, 1);
    std::vector<uint8_t> big(0x1F000, 1), small(0x2000, 2);
    std::vector<int16_t> out(16);
    uint32_t got = 0;
    ASSERT_EQ(ZelDxa_AlterXSource(s, big.data(), (uint32_t)big.size()), DXA_OK);
    EXPECT_EQ(decompress(s, out, 16, &got), DXA_OK);
    // Decoding again with the same block: it was taken already, so no overflow.
    EXPECT_EQ(decompress(s, out, 16, &got), DXA_OK);
    ASSERT_EQ(ZelDxa_AlterXSource(s, small.data(), (uint32_t)small.size()), DXA_OK);
    size_t converts = d->of(ACMDM_STREAM_CONVERT).size();
    EXPECT_EQ(decompress(s, out, 16, &got), -12);
    EXPECT_EQ(d->of(ACMDM_STREAM_CONVERT).size(), converts); // nothing changed
    std::vector<uint8_t> fits(0x1000, 3);
    ASSERT_EQ(ZelDxa_AlterXSource(s, fits.data(), (uint32_t)fits.size()), DXA_OK);
    EXPECT_EQ(decompress(s, out, 16, &got), DXA_OK);
    // 0x1F000 plus 0x1000: the refused block left no bytes behind, and the earlier input is still
    // there.
    EXPECT_EQ(d->of(ACMDM_STREAM_CONVERT).back().src_length, 0x20000u);
}

// Input is given up only after a successful conversion. One block goes through a driver error,
// then a driver claiming one byte more than it was offered, and finally a good call, and the
// driver must see the same 10 bytes each time.
TEST_F(AcmTest, ConversionErrorsKeepTheWaitingInput)
{
    ScriptedAcmDriver* d = driver({TAG});
    d->out_per_call = 8;
    XSource* s = source(TAG, 1);
    std::vector<uint8_t> block(10, 7);
    std::vector<int16_t> out(16);
    uint32_t got = 5;
    ASSERT_EQ(ZelDxa_AlterXSource(s, block.data(), 10), DXA_OK);
    d->convert_answer = MMSYSERR_ERROR;
    EXPECT_EQ(decompress(s, out, 16, &got), -99);
    EXPECT_EQ(got, 0u);
    d->convert_answer = MMSYSERR_NOERROR;
    d->use_more = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(decompress(s, out, 16, &got), -99);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n Acm decoder used more data than available \n");
    d->use_more = 0;
    EXPECT_EQ(decompress(s, out, 16, &got), DXA_OK);
    // 8 bytes of output are 4 mono frames.
    EXPECT_EQ(got, 4u);
    auto converts = d->of(ACMDM_STREAM_CONVERT);
    ASSERT_EQ(converts.size(), 3u);
    for (const auto& c : converts) EXPECT_EQ(c.src_bytes, block); // waiting, never doubled
}

// Goes through the public framework calls instead of the callback slot, with the decoder
// registered by acmdxa_register_all. The adapter yields mono samples, and each must appear in both
// channels of the destination.
TEST_F(AcmTest, MonoCodecDecodesThroughTheFrameworkIntoAStereoDestination)
{
    ScriptedAcmDriver* d = driver({TAG});
    d->out_per_call = 20; // 10 mono samples
    EXPECT_EQ(acmdxa_register_all(), 0);
    XSource* s = nullptr;
    ASSERT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_OK);
    sources_.push_back(s);
    ASSERT_EQ(ZelDxa_StartXSource(s, 1, 8000, 800, 2, 4, nullptr, 0), DXA_OK);
    // Filled with -1 so that samples the decoder did not write can be told from written ones.
    std::vector<int16_t> pcm(2 * 16, -1);
    AudioDst* dst = nullptr;
    ASSERT_EQ(ZelDxa_CreateAudioDst(&dst, pcm.data(), nullptr, 16, 16, 2, 8000), DXA_OK);
    std::vector<uint8_t> block(4, 0);
    ASSERT_EQ(ZelDxa_AlterXSource(s, block.data(), 4), DXA_OK);
    uint32_t done = 0;
    EXPECT_EQ(ZelDxa_dxS(s, dst, 16, &done), DXA_OK);
    EXPECT_EQ(done, 10u);
    for (uint32_t k = 0; k < 10; k++) {
        // Rebuilds a sample from the driver's running bytes, low byte first: for k = 1 the bytes 2
        // and 3 give 0x0302, or 770.
        int16_t mono = (int16_t)((2 * k) | ((2 * k + 1) << 8));
        EXPECT_EQ(pcm[2 * k], mono) << k;
        EXPECT_EQ(pcm[2 * k + 1], mono) << k;
    }
    // Index 20 is the left sample of frame 10, the first one after the 10 decoded frames, and must
    // be untouched although 16 frames were asked for.
    EXPECT_EQ(pcm[20], -1);
    ZelDxa_DestroyAudioDst(dst);
    EXPECT_EQ(acmdxa_unregister_all(), 0);
}

} // namespace
