/*
 * Drives the audio decoder interface with a fake codec: dec_create hooks the dec_ callbacks onto a
 * source, and the tests then start it, feed it and decode from it through the ZelDxa calls. The
 * callbacks take their answers from the global g_dec and log their names there, so a test writes
 * its script before the call that consults it and reads the log afterwards. The registry outlives
 * a single test, which is why the fixture notes each tag it registers and removes them all at the
 * end. The destination test at the bottom needs no decoder and stands outside the fixture.
 */
#include "decoder_framework/dxa_interface.h"

#include <gtest/gtest.h>

#include "zel_util/zel_mem.h"

#include <string>
#include <vector>

namespace {

// A decoder whose decompress writes sample value base + k for the k-th sample it writes
// (interleaved with the source's channel count) and answers as scripted.
struct ScriptedDecoder {
    // Callback names in the order they ran. Tests clear it to leave their own setup out of the
    // comparison.
    std::vector<std::string> calls;
    int open_answer = 0;
    int close_answer = 0;
    int reset_answer = 0;
    // Handed back by dec_decompress as it is; a negative value also stops it from writing samples.
    int decompress_answer = DXA_OK;
    int64_t give = -1; // frames to claim per call; -1: all asked for
    int16_t base = 100;
    // The install flags are read while dec_create runs, so they have to be set before
    // ZelDxa_CreateXSource; changing them later does nothing to an existing source.
    bool install_decompress = true;
    bool install_open = true;
    bool install_close = true;
    bool install_flush = false;
    bool create_fails = false;
    // Arguments of the latest decompress call, from which tests see how many frames were offered
    // and where in the destination the write was to begin.
    uint32_t last_frames = 0;
    int16_t* last_out = nullptr;
    int16_t* last_out2 = nullptr;
    uint32_t create_tag = 0;
};
ScriptedDecoder g_dec;
// Its address alone matters: the create functions return it and dec_free checks that the source
// still holds it.
int g_private;

// Reads the count back through the public getter, which accepts null for the fields not wanted.
uint16_t source_channels(XSource* s)
{
    uint16_t ch = 0;
    ZelDxa_GetXSourceFormat(s, &ch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return ch;
}

// Logs its arguments, then writes a rising sequence so that each sample shows its place. With base
// 100, a stereo source and 3 frames, it writes 6 samples, 100 to 105.
int dec_decompress(XSource* s, int16_t* out, int16_t* out2, uint32_t frames, uint32_t* got)
{
    g_dec.calls.push_back("decompress");
    g_dec.last_frames = frames;
    g_dec.last_out = out;
    g_dec.last_out2 = out2;
    uint32_t n = g_dec.give < 0 ? frames : (uint32_t)g_dec.give;
    uint32_t samples = n * source_channels(s);
    // The test against frames keeps an exaggerated claim from overrunning the buffer: with give at
    // 40 and 8 frames offered nothing is written, yet 40 is still reported.
    if (g_dec.decompress_answer >= 0)
        for (uint32_t k = 0; k < samples && n <= frames; k++) out[k] = (int16_t)(g_dec.base + k);
    *got = n;
    // The frame count has been set by now even for a negative answer, so a test can check that the
    // caller discards it.
    return g_dec.decompress_answer;
}
// Logs "free?" when the private pointer is not the one dec_create returned, which breaks any
// comparison of the call list. The answer of -50 must not surface: destroy is expected to give
// DXA_OK regardless.
int dec_free(XSource* s)
{
    g_dec.calls.push_back(ZelDxa_GetXSourcePrivate(s) == &g_private ? "free" : "free?");
    return -50;
}
int dec_reset(XSource*)
{
    g_dec.calls.push_back("reset");
    return g_dec.reset_answer;
}
int dec_open(XSource*)
{
    g_dec.calls.push_back("open");
    return g_dec.open_answer;
}
int dec_close(XSource*)
{
    g_dec.calls.push_back("close");
    return g_dec.close_answer;
}
// An answer of -33 cannot be confused with the 0 that a source without a flush callback gives.
int dec_flush(XSource*)
{
    g_dec.calls.push_back("flush");
    return -33;
}

// A scripted failure returns before any callback is attached. Otherwise free and reset are always
// attached, while the other four depend on their flags.
void* dec_create(XSource* s, uint32_t tag)
{
    g_dec.calls.push_back("create");
    g_dec.create_tag = tag;
    if (g_dec.create_fails) return nullptr;
    if (g_dec.install_decompress) ZelDxa_SetDecompressCallback(s, dec_decompress);
    ZelDxa_SetFreeCallback(s, dec_free);
    ZelDxa_SetResetCallback(s, dec_reset);
    if (g_dec.install_open) ZelDxa_SetOpenCallback(s, dec_open);
    if (g_dec.install_close) ZelDxa_SetCloseCallback(s, dec_close);
    if (g_dec.install_flush) ZelDxa_SetFlushCallback(s, dec_flush);
    return &g_private;
}
// Attaches no callbacks at all; its log entry tells the tests which of the registered functions
// was chosen.
void* other_create(XSource*, uint32_t)
{
    g_dec.calls.push_back("other");
    return &g_private;
}

const uint32_t TAG = 0x500;

// Gives each test a fresh script and an emptied registry, and offers helpers for registering and
// for getting a started source.
class DxaTest : public ::testing::Test {
protected:
    void SetUp() override { g_dec = ScriptedDecoder(); }
    // Two passes, because a tag can be listed twice when a test removes and registers it again.
    // The answers of the first pass are ignored, as a test may already have removed a tag itself;
    // the second pass then confirms that none is left.
    void TearDown() override
    {
        for (uint32_t t : registered_) ZelDxa_UnregisterDecoder(t);
        for (uint32_t t : registered_) EXPECT_EQ(ZelDxa_QueryFormat(t), DXA_ERR_NOT_REGISTERED);
    }
    // Notes the tag only on success, so a registration refused as a duplicate adds no second entry
    // to clean up.
    int reg(DxaCreateFn create, uint32_t tag)
    {
        int rc = ZelDxa_RegisterDecoder(create, tag);
        if (rc == DXA_OK) registered_.push_back(tag);
        return rc;
    }
    // Returns a source that is open for decoding, with the log cleared of "create" and "open". The
    // caller must destroy it. EXPECT is used because the ASSERT macros need a function returning
    // void.
    XSource* started(uint16_t channels)
    {
        EXPECT_EQ(reg(dec_create, TAG), DXA_OK);
        XSource* s = nullptr;
        EXPECT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_OK);
        EXPECT_EQ(ZelDxa_StartXSource(s, channels, 44100, 16000, 2048, 16, nullptr, 0), DXA_OK);
        g_dec.calls.clear();
        return s;
    }
    std::vector<uint32_t> registered_;
};

TEST_F(DxaTest, RegistrationOrderIsSearchOrderAndTagsAreComparedWhole)
{
    ASSERT_EQ(reg(dec_create, TAG), DXA_OK);
    ASSERT_EQ(reg(other_create, 0x501), DXA_OK);
    EXPECT_EQ(reg(other_create, TAG), DXA_ERR_DUPLICATE); // equal to the head
    EXPECT_EQ(reg(dec_create, 0x501), DXA_ERR_DUPLICATE); // equal to a later node
    // 0x10500 and 0x500 share their low 16 bits, so a lookup that cut tags to 16 bits would answer
    // duplicate here.
    ASSERT_EQ(reg(other_create, 0x10500), DXA_OK);        // no folding of any kind
    EXPECT_EQ(ZelDxa_QueryFormat(TAG), DXA_OK);
    EXPECT_EQ(ZelDxa_QueryFormat(0x502), DXA_ERR_NOT_REGISTERED);

    XSource* s = nullptr;
    ASSERT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_OK);
    // Creating a source does not open the decoder; that waits for ZelDxa_StartXSource.
    EXPECT_EQ(g_dec.calls, std::vector<std::string>{"create"});
    EXPECT_EQ(g_dec.create_tag, TAG);
    EXPECT_EQ(s->version, DXA_INTERFACE_VERSION);
    EXPECT_EQ(s->state->tag, TAG);
    EXPECT_EQ(ZelDxa_DestroyXSource(s), DXA_OK);

    // Removing the head leaves the rest findable; the same tag can then come back at the tail.
    EXPECT_EQ(ZelDxa_UnregisterDecoder(TAG), DXA_OK);
    EXPECT_EQ(ZelDxa_UnregisterDecoder(TAG), DXA_ERR_NOT_REGISTERED);
    EXPECT_EQ(ZelDxa_QueryFormat(0x501), DXA_OK);
    ASSERT_EQ(reg(other_create, TAG), DXA_OK);
    ASSERT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_OK);
    // The log still holds "create" and "free" from the first source, hence back(). "other" shows
    // that the new registration is used and nothing of the old one survives.
    EXPECT_EQ(g_dec.calls.back(), "other");
    ZelDxa_DestroyXSource(s);
}

// The sentinel is never dereferenced; it shows whether the out pointer was written. An empty
// registry leaves it alone, while an unknown tag in a filled registry or a failing create function
// sets it to null.
TEST_F(DxaTest, FailedCreationLeavesOutAsTheCaseSays)
{
    XSource* sentinel = reinterpret_cast<XSource*>(0x1234);
    XSource* s = sentinel;
    EXPECT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_ERR_NOT_REGISTERED);
    EXPECT_EQ(s, sentinel); // empty registry
    ASSERT_EQ(reg(dec_create, TAG), DXA_OK);
    EXPECT_EQ(ZelDxa_CreateXSource(&s, 0x77), DXA_ERR_NOT_REGISTERED);
    EXPECT_EQ(s, nullptr); // unknown tag
    // The previous step left null here, so without the sentinel the last check would pass even if
    // the call wrote nothing.
    s = sentinel;
    g_dec.create_fails = true;
    EXPECT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_ERR_NO_MEMORY);
    EXPECT_EQ(s, nullptr);
}

// zel_mem_fail_call makes the allocation with the given ordinal fail, and 0 switches that off
// again. It has to be switched off before any step that is meant to succeed.
TEST_F(DxaTest, AllocationFailuresLeaveNothingBehind)
{
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(reg(dec_create, TAG), DXA_ERR_NO_MEMORY);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    EXPECT_EQ(ZelDxa_QueryFormat(TAG), DXA_ERR_NOT_REGISTERED);
    ASSERT_EQ(reg(dec_create, TAG), DXA_OK);
    for (uint32_t nth : {1u, 2u}) { // the handle, then the state record
        SCOPED_TRACE(nth);
        XSource* s = reinterpret_cast<XSource*>(0x1);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        EXPECT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_ERR_NO_MEMORY);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        EXPECT_EQ(s, nullptr);
    }
    // dec_create would have logged "create", so the framework makes both of its own allocations
    // before it asks the decoder for anything.
    EXPECT_TRUE(g_dec.calls.empty());
    AudioDst* dst = reinterpret_cast<AudioDst*>(0x1);
    int16_t pcm[4];
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(ZelDxa_CreateAudioDst(&dst, pcm, nullptr, 4, 16, 1, 8000), DXA_ERR_NO_MEMORY);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    EXPECT_EQ(dst, nullptr);
}

// Takes one source through its states in order: never started, failed open, good open, failed
// close, good close, then new input. Each step builds on the state the one before it left.
TEST_F(DxaTest, StartStopAndInputFollowTheStoredFormat)
{
    ASSERT_EQ(reg(dec_create, TAG), DXA_OK);
    XSource* s = nullptr;
    ASSERT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_OK);
    // The source is checked further down to hold these very addresses, so a caller has to keep the
    // bytes alive for as long as the source may use them.
    static const uint8_t block[] = {1, 2, 3, 4};
    static const uint8_t extra[] = {0xAA, 0xBB};
    EXPECT_EQ(ZelDxa_AlterXSource(s, block, 4), DXA_ERR_FORMAT); // never started
    EXPECT_EQ(ZelDxa_StartXSource(s, 0, 8000, 1000, 4, 16, nullptr, 0), DXA_ERR_FORMAT);

    // The decoder's own code is passed through, and a failed open leaves the started flag clear.
    g_dec.open_answer = -9;
    EXPECT_EQ(ZelDxa_StartXSource(s, 2, 22050, 5000, 512, 4, extra, 2), -9);
    EXPECT_EQ(s->state->flags & DXA_XSOURCE_STARTED, 0u);
    // The format stays stored, so input is accepted after the failed open.
    EXPECT_EQ(ZelDxa_AlterXSource(s, block, 4), DXA_OK);
    // These start at values other than the expected ones, so a getter that skipped a field would
    // be noticed.
    uint16_t ch = 0, align = 0, bits = 0, extra_size = 0;
    uint32_t rate = 0, avg = 0;
    const uint8_t* got_extra = nullptr;
    EXPECT_EQ(ZelDxa_GetXSourceFormat(s, &ch, &rate, &avg, &align, &bits, &got_extra, &extra_size),
              DXA_OK);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(rate, 22050u);
    EXPECT_EQ(avg, 5000u);
    EXPECT_EQ(align, 512);
    EXPECT_EQ(bits, 4);
    EXPECT_EQ(got_extra, extra); // not copied
    EXPECT_EQ(extra_size, 2);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ZelDxa_GetXSourceInputData(s, &data), DXA_OK);
    EXPECT_EQ(ZelDxa_GetXSourceInputLength(s, &length), DXA_OK);
    EXPECT_EQ(data, block);
    EXPECT_EQ(length, 4u);
    // A null out pointer gets the same code as a missing callback does.
    EXPECT_EQ(ZelDxa_GetXSourceInputData(s, nullptr), DXA_ERR_NO_CALLBACK);
    EXPECT_EQ(ZelDxa_GetXSourceInputLength(s, nullptr), DXA_ERR_NO_CALLBACK);

    g_dec.open_answer = 0;
    EXPECT_EQ(ZelDxa_StartXSource(s, 2, 22050, 5000, 512, 4, extra, 2), DXA_OK);
    EXPECT_NE(s->state->flags & DXA_XSOURCE_STARTED, 0u);
    // A failing close is passed on and the source stays started, so the stop can be tried again,
    // as happens next.
    g_dec.close_answer = -4;
    EXPECT_EQ(ZelDxa_StopXSource(s), -4);
    EXPECT_NE(s->state->flags & DXA_XSOURCE_STARTED, 0u);
    g_dec.close_answer = 0;
    EXPECT_EQ(ZelDxa_StopXSource(s), DXA_OK);
    EXPECT_EQ(s->state->flags & DXA_XSOURCE_STARTED, 0u);

    // A new block resets the decoder whatever the reset answers; destroy does not close.
    g_dec.reset_answer = -3;
    g_dec.calls.clear();
    EXPECT_EQ(ZelDxa_AlterXSource(s, block, 2), DXA_OK);
    EXPECT_EQ(ZelDxa_ResetXSource(s), -3);
    EXPECT_EQ(ZelDxa_FlushXSource(s), 0); // no flush callback
    EXPECT_EQ(ZelDxa_DestroyXSource(s), DXA_OK);
    // The first "reset" comes from the new block, whose call answers DXA_OK despite the -3; the
    // second is the explicit reset, which does pass the -3 on.
    EXPECT_EQ(g_dec.calls, (std::vector<std::string>{"reset", "reset", "free"}));
}

// First a valid source whose decoder lacks callbacks, then handles that are null, have no state or
// have a state not marked valid.
TEST_F(DxaTest, MissingCallbacksAndBadHandlesAreRefused)
{
    g_dec.install_open = false;
    g_dec.install_close = false;
    g_dec.install_decompress = false;
    g_dec.install_flush = true;
    ASSERT_EQ(reg(dec_create, TAG), DXA_OK);
    XSource* s = nullptr;
    ASSERT_EQ(ZelDxa_CreateXSource(&s, TAG), DXA_OK);
    EXPECT_EQ(ZelDxa_StartXSource(s, 1, 8000, 1, 1, 16, nullptr, 0), DXA_ERR_NO_CALLBACK);
    EXPECT_EQ(ZelDxa_StopXSource(s), DXA_ERR_NO_CALLBACK);
    EXPECT_EQ(ZelDxa_FlushXSource(s), -33);
    int16_t pcm[8];
    // The fields are buffer, second buffer, size in frames, position, bits, channels and rate.
    AudioDst dst{pcm, nullptr, 8, 0, 16, 1, 8000};
    // Starts at 99 to prove that the count is zeroed even when the call is refused.
    uint32_t done = 99;
    EXPECT_EQ(ZelDxa_dxS(s, &dst, 4, &done), DXA_ERR_INVALID);
    EXPECT_EQ(done, 0u);
    ZelDxa_DestroyXSource(s);

    // Both handles live on the stack, so destroy has to refuse them before it tries to free
    // anything.
    XSourceState not_valid_state{};
    XSource not_valid{DXA_INTERFACE_VERSION, &not_valid_state, nullptr};
    XSource no_state{DXA_INTERFACE_VERSION, nullptr, nullptr};
    // The lambdas capture nothing and so convert to plain function pointers, which lets calls with
    // different argument lists share one table.
    struct Op {
        const char* name;
        int (*call)(XSource*);
    };
    const Op ops[] = {
        {"start", [](XSource* x) { return ZelDxa_StartXSource(x, 1, 1, 1, 1, 16, nullptr, 0); }},
        {"stop", [](XSource* x) { return ZelDxa_StopXSource(x); }},
        {"alter", [](XSource* x) { return ZelDxa_AlterXSource(x, nullptr, 0); }},
        {"reset", [](XSource* x) { return ZelDxa_ResetXSource(x); }},
        {"flush", [](XSource* x) { return ZelDxa_FlushXSource(x); }},
        {"format",
         [](XSource* x) {
             return ZelDxa_GetXSourceFormat(x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
         }},
        {"length",
         [](XSource* x) {
             uint32_t l;
             return ZelDxa_GetXSourceInputLength(x, &l);
         }},
        {"dxS",
         [](XSource* x) {
             int16_t p[2];
             AudioDst d{p, nullptr, 2, 0, 16, 1, 8000};
             uint32_t n;
             return ZelDxa_dxS(x, &d, 1, &n);
         }},
        {"destroy", [](XSource* x) { return ZelDxa_DestroyXSource(x); }},
    };
    // A missing state record and a state without its valid mark share one code here; the null
    // handle has its own.
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(nullptr), DXA_ERR_NULL);
        EXPECT_EQ(op.call(&not_valid), DXA_ERR_INVALID);
        EXPECT_EQ(op.call(&no_state), DXA_ERR_INVALID);
    }
}

// The position counts frames upward without wrapping, and the write index is its remainder by the
// size. The frames offered to the decoder stop at the end of the buffer, and the caller sees from
// the count how many were taken.
TEST_F(DxaTest, DecodeCallSplitsAtTheEndOfTheDestinationAndWidensMono)
{
    struct Case {
        const char* name;
        uint16_t source_channels;
        int32_t dst_channels;
        int32_t size;
        int32_t position;
        uint32_t frames;
        // Serves both as the decoder's scripted answer and as the result expected from ZelDxa_dxS,
        // which passes it on.
        int answer;
        uint32_t expect_passed; // frames offered to the decoder
        uint32_t expect_index;  // frame index it writes at
    };
    // In "split at the end", 250 modulo 100 gives index 50, which leaves room for 50 of the 80
    // frames, and the position moves on to 300. In the last row 16 - 13 leaves room for 3 of 10.
    const Case cases[] = {
        {"fits", 2, 2, 100, 0, 80, DXA_OK, 80, 0},
        {"split at the end", 2, 2, 100, 250, 80, DXA_MORE_OUTPUT, 50, 50},
        {"exactly to the end", 1, 1, 100, 20, 80, DXA_OK, 80, 20},
        {"mono widened", 1, 2, 100, 0, 10, DXA_OK, 10, 0},
        {"mono widened, split", 1, 2, 16, 13, 10, DXA_MORE_OUTPUT, 3, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row registers TAG anew, so the fixture's set-up and tear-down are run by hand
        // around it; otherwise the second row would be refused as a duplicate.
        SetUp();
        XSource* s = started(c.source_channels);
        g_dec.decompress_answer = c.answer;
        // Four spare samples lie past the end, and everything starts at -1, a value the decoder
        // does not produce as it counts up from 100.
        std::vector<int16_t> pcm((size_t)c.size * c.dst_channels + 4, -1);
        std::vector<int16_t> second((size_t)c.size + 4, -1);
        AudioDst dst{pcm.data(), c.dst_channels == 2 ? second.data() : nullptr,
                     c.size,     c.position,
                     16,         c.dst_channels,
                     44100};
        uint32_t done = 0;
        EXPECT_EQ(ZelDxa_dxS(s, &dst, c.frames, &done), c.answer);
        EXPECT_EQ(g_dec.last_frames, c.expect_passed);
        // The main buffer is interleaved, so the frame index is multiplied by the channel count;
        // the second buffer advances by the frame index alone.
        EXPECT_EQ(g_dec.last_out, pcm.data() + (size_t)c.expect_index * c.dst_channels);
        EXPECT_EQ(g_dec.last_out2, c.dst_channels == 2 ? second.data() + c.expect_index : nullptr);
        EXPECT_EQ(done, c.expect_passed);
        EXPECT_EQ(dst.position, c.position + (int32_t)c.expect_passed);
        size_t first = (size_t)c.expect_index * c.dst_channels;
        size_t samples = (size_t)c.expect_passed * c.dst_channels;
        // For "mono widened, split", first is 26 and samples is 6: pcm[26] to pcm[31] must hold
        // 100, 100, 101, 101, 102, 102. The decoder itself wrote just three samples at 26, so they
        // are spread out after it returns.
        for (size_t k = 0; k < pcm.size(); k++) {
            SCOPED_TRACE(k);
            if (k < first || k >= first + samples) {
                EXPECT_EQ(pcm[k], -1); // nothing outside the frames written
            } else if (c.source_channels == 1 && c.dst_channels == 2) {
                EXPECT_EQ(pcm[k], (int16_t)(g_dec.base + (k - first) / 2)); // each sample twice
            } else {
                EXPECT_EQ(pcm[k], (int16_t)(g_dec.base + (k - first)));
            }
        }
        for (int16_t v : second) EXPECT_EQ(v, -1); // no decoder writes the second buffer
        ZelDxa_DestroyXSource(s);
        TearDown();
        // Keeps the fixture's own TearDown from going over the tags of all the rows once more.
        registered_.clear();
    }
}

TEST_F(DxaTest, DecoderErrorLeavesPositionAndCountUnchanged)
{
    XSource* s = started(2);
    g_dec.decompress_answer = -12;
    // The decoder claims 5 frames along with its error; neither the count nor the position may
    // take them over.
    g_dec.give = 5;
    int16_t pcm[64];
    AudioDst dst{pcm, nullptr, 32, 7, 16, 2, 44100};
    uint32_t done = 123;
    EXPECT_EQ(ZelDxa_dxS(s, &dst, 10, &done), -12);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(dst.position, 7);
    ZelDxa_DestroyXSource(s);
}

TEST_F(DxaTest, DecodeRefusesWhatWouldWriteOutsideTheDestination)
{
    XSource* s = started(2);
    static const uint8_t block[] = {1};
    int16_t pcm[64];
    uint32_t done = 0;
    AudioDst empty{pcm, nullptr, 0, 0, 16, 2, 44100};
    EXPECT_EQ(ZelDxa_dxS(s, &empty, 4, &done), DXA_ERR_FORMAT);
    // Four stereo frames are 8 samples, twice what four mono frames take up.
    AudioDst mono{pcm, nullptr, 32, 0, 16, 1, 44100}; // stereo source into a mono buffer
    EXPECT_EQ(ZelDxa_dxS(s, &mono, 4, &done), DXA_ERR_FORMAT);
    EXPECT_EQ(ZelDxa_dxS(s, nullptr, 4, &done), DXA_ERR_NULL_ARG);
    // A decoder claiming more frames than it was offered is held to the offer.
    AudioDst small{pcm, nullptr, 8, 0, 16, 2, 44100};
    // With 8 frames offered and 40 claimed, the count and the position both advance by 8.
    g_dec.give = 40;
    EXPECT_EQ(ZelDxa_AlterXSource(s, block, 1), DXA_OK);
    EXPECT_EQ(ZelDxa_dxS(s, &small, 8, &done), DXA_OK);
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(small.position, 8);
    // Input present with length 0 is refused before the decoder runs.
    EXPECT_EQ(ZelDxa_AlterXSource(s, block, 0), DXA_OK);
    // Setting the input has just run the reset callback, so the log is cleared to make its
    // emptiness after the decode meaningful.
    g_dec.calls.clear();
    // The decode table above never sets any input and still succeeds, so it is a block given with
    // length 0 that is refused here.
    EXPECT_EQ(ZelDxa_dxS(s, &small, 4, &done), DXA_ERR_NO_CALLBACK);
    EXPECT_TRUE(g_dec.calls.empty());
    ZelDxa_DestroyXSource(s);
}

TEST(DxaDestination, CreateAndAlterKeepOrReplaceFieldsAsGiven)
{
    int16_t a[8], b[8], c[8];
    AudioDst* sentinel = reinterpret_cast<AudioDst*>(0x99);
    AudioDst* dst = sentinel;
    // Zero channels are refused before the out pointer is touched, whereas a failed allocation
    // sets it to null.
    EXPECT_EQ(ZelDxa_CreateAudioDst(&dst, a, nullptr, 256, 16, 0, 44100), DXA_ERR_FORMAT);
    EXPECT_EQ(dst, sentinel);

    // For the alter call, a null pointer or a 0 means "keep the present value"; the expect fields
    // give the destination afterwards.
    struct Case {
        const char* name;
        int32_t channels; // of the destination before
        int16_t* buffer2_before;
        int16_t* buffer; // arguments
        int16_t* buffer2;
        int32_t size, bits, ch, rate;
        int16_t* expect_buffer;
        int16_t* expect_buffer2;
        int32_t expect_size, expect_bits, expect_ch, expect_rate;
    };
    // The second buffer follows the channel change: going from two channels to one clears it,
    // though null was passed, while the first row stays at one channel and keeps b.
    const Case cases[] = {
        {"mono, new buffer and size", 1, b, c, nullptr, 512, 0, 0, 0, c, b, 512, 16, 1, 8000},
        {"stereo keeps buffer2", 2, b, nullptr, nullptr, 0, 0, 0, 0, a, b, 64, 16, 2, 8000},
        {"stereo takes buffer2", 2, b, nullptr, c, 0, 0, 0, 0, a, c, 64, 16, 2, 8000},
        {"to one channel", 2, b, nullptr, nullptr, 0, 8, 1, 22050, a, nullptr, 64, 8, 1, 22050},
        {"to two channels", 1, nullptr, c, b, 32, 0, 2, 0, c, b, 32, 16, 2, 8000},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(ZelDxa_CreateAudioDst(&dst, a, t.buffer2_before, 64, 16, t.channels, 8000),
                  DXA_OK);
        // Create stores buffer2 as alter does; put the "before" state in place directly.
        dst->buffer2 = t.buffer2_before;
        // Altering is expected to rewind to 0, even in the second row, where every argument says
        // keep.
        dst->position = 77;
        EXPECT_EQ(ZelDxa_AlterAudioDst(dst, t.buffer, t.buffer2, t.size, t.bits, t.ch, t.rate),
                  DXA_OK);
        int16_t *buf = nullptr, *buf2 = nullptr;
        int32_t size = 0, bits = 0, ch = 0, rate = 0, pos = -1;
        EXPECT_EQ(ZelDxa_GetAudioDst(dst, &buf, &buf2, &size, &bits, &ch, &rate, &pos), DXA_OK);
        EXPECT_EQ(buf, t.expect_buffer);
        EXPECT_EQ(buf2, t.expect_buffer2);
        EXPECT_EQ(size, t.expect_size);
        EXPECT_EQ(bits, t.expect_bits);
        EXPECT_EQ(ch, t.expect_ch);
        EXPECT_EQ(rate, t.expect_rate);
        EXPECT_EQ(pos, 0);
        EXPECT_EQ(ZelDxa_SetAudioDstPosition(dst, 5), DXA_OK);
        EXPECT_EQ(dst->position, 5);
        EXPECT_EQ(ZelDxa_DestroyAudioDst(dst), DXA_OK);
    }
    // The channel count already stored is what gets refused, although the call itself asks for one
    // channel.
    AudioDst no_channels{a, nullptr, 8, 0, 16, 0, 8000};
    EXPECT_EQ(ZelDxa_AlterAudioDst(&no_channels, a, nullptr, 8, 0, 1, 0), DXA_ERR_FORMAT);
    EXPECT_EQ(ZelDxa_AlterAudioDst(nullptr, a, nullptr, 8, 0, 1, 0), DXA_ERR_NULL_ARG);
    EXPECT_EQ(
        ZelDxa_GetAudioDst(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        DXA_ERR_NULL_ARG);
    EXPECT_EQ(ZelDxa_SetAudioDstPosition(nullptr, 1), DXA_ERR_NULL_ARG);
    EXPECT_EQ(ZelDxa_DestroyAudioDst(nullptr), DXA_ERR_NULL_ARG);
}

} // namespace
