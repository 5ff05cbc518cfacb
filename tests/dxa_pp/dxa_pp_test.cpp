/*
 * Runs the audio decoder plugin between a scripted decoder behind it and a recording sink after
 * it. An entry given to dxa_pp_input reaches the decoder's reset callback as a block, the
 * decompress callback turns it into numbered samples, and the sink records each offer before
 * answering from a queue. Both scripts are globals, because the callbacks are plain functions; the
 * fixture resets them and registers the decoder before a test opens its instance. Tests set the
 * script first and then read order, time stamps and back-pressure from the recorded calls.
 */
#include "player_plugin/dxa_pp/dxa_pp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/zel_util/log_capture.h"
#include "zel_util/zel_mem.h"

namespace {

// A decoder registered for the test's tags. Each input block decodes to frames_per_block
// sample frames, at most frames_per_call of them per decode call; sample k of the whole
// run has the value k, so the order of outputs shows in their bytes.
struct ScriptedDecoder {
    // With these defaults one block gives two outputs of 1152 frames.
    uint32_t frames_per_block = 2304;
    uint32_t frames_per_call = 1152;
    int decode_answer = DXA_OK; // an error to give instead of decoding
    // Frames of the current block still to be delivered: reset fills it, decompress counts it down
    // and flush drops it.
    uint32_t left = 0;
    // Counts single 16-bit values, not frames, and runs on from block to block. A stereo output of
    // 1152 frames advances it by 2304.
    int16_t next_sample = 0;
    int flushes = 0;
    bool flush_fails = false;
    std::vector<std::vector<uint8_t>> blocks; // inputs seen at each reset
    std::vector<uint8_t> extra;
    uint16_t channels = 0;
};
ScriptedDecoder g_dec;
// Only its address matters: it is the non-null result that tells the library the decoder was
// created.
int g_private;

int scripted_decompress(XSource* s, int16_t* out, int16_t*, uint32_t frames, uint32_t* got)
{
    // An error leaves the output, the frame count and the sample numbering untouched.
    if (g_dec.decode_answer < 0) return g_dec.decode_answer;
    // The smallest of what is left, what the caller has room for and the per-call limit is
    // delivered.
    uint32_t n = g_dec.left < frames ? g_dec.left : frames;
    if (n > g_dec.frames_per_call) n = g_dec.frames_per_call;
    for (uint32_t i = 0; i < n * g_dec.channels; i++) out[i] = g_dec.next_sample++;
    g_dec.left -= n;
    *got = n;
    // A 3456-frame block answers more output twice, with 2304 and then 1152 frames left, and OK on
    // the third call.
    return g_dec.left ? DXA_MORE_OUTPUT : DXA_OK;
}

int scripted_reset(XSource* s)
{
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    ZelDxa_GetXSourceInputLength(s, &len);
    ZelDxa_GetXSourceInputData(s, &data);
    // Each block the decoder is given passes here once, so the size of blocks tells whether an
    // entry was really decoded or only held back.
    g_dec.blocks.emplace_back(data, data + len);
    g_dec.left = g_dec.frames_per_block;
    return DXA_OK;
}

int scripted_open(XSource* s)
{
    const uint8_t* extra = nullptr;
    uint16_t n = 0;
    // The channel count is kept because decompress needs it to turn frames into samples.
    ZelDxa_GetXSourceFormat(s, &g_dec.channels, nullptr, nullptr, nullptr, nullptr, &extra, &n);
    g_dec.extra.assign(extra, extra + n);
    return DXA_OK;
}

int scripted_ok(XSource*)
{
    return DXA_OK;
}

int scripted_flush(XSource*)
{
    // The call is counted and the rest of the block dropped even when the script makes the flush
    // fail.
    g_dec.flushes++;
    g_dec.left = 0;
    return g_dec.flush_fails ? -20 : DXA_OK;
}

void* scripted_create(XSource* s, uint32_t)
{
    ZelDxa_SetDecompressCallback(s, scripted_decompress);
    ZelDxa_SetResetCallback(s, scripted_reset);
    ZelDxa_SetOpenCallback(s, scripted_open);
    ZelDxa_SetCloseCallback(s, scripted_ok);
    ZelDxa_SetFreeCallback(s, scripted_ok);
    ZelDxa_SetFlushCallback(s, scripted_flush);
    return &g_private;
}

// The next plugin: records every call and answers from a script (0 when it runs out).
struct Call {
    std::vector<uint8_t> data;
    int64_t ts;
    std::string format; // "-" for none
    int type;
};
struct Sink {
    std::vector<Call> calls;
    std::deque<int> answers;
};
Sink g_sink;

// Stands in for the following plugin's input. Refused offers are recorded like accepted ones, so
// an output refused once and then taken appears twice in calls.
int sink_input(void* instance, const uint8_t* data, int length, int64_t ts, const char* format,
               int type)
{
    EXPECT_EQ(instance, &g_sink);
    g_sink.calls.push_back(
        {std::vector<uint8_t>(data, data + length), ts, format ? format : "-", type});
    if (g_sink.answers.empty()) return 0;
    // One answer is used up per call. Once the queue is empty each call is accepted, so a test
    // scripts only the refusals and whatever comes before them.
    int a = g_sink.answers.front();
    g_sink.answers.pop_front();
    return a;
}

int16_t first_sample(const Call& c)
{
    int16_t v;
    // The bytes are copied out because a byte buffer need not be aligned for 16-bit reads.
    std::memcpy(&v, c.data.data(), 2);
    return v;
}

// A complete description. Leaving out avg_bps or nc gives an instance that is not set up yet.
const char* kMp3 = "media=audio,type=mp3,sr=44100,nc=2,avg_bps=16000";

class DxaPPTest : public ::testing::Test {
protected:
    void* inst = nullptr;
    // The node and the list belong to the fixture, not to open(), so they are still there for each
    // later input.
    ov_output_node node{};
    ov_output_list list{};
    void SetUp() override
    {
        g_dec = ScriptedDecoder{};
        g_sink = Sink{};
        for (uint32_t tag : {0x55u, 0x61u, 0x500u})
            ASSERT_EQ(ZelDxa_RegisterDecoder(scripted_create, tag), DXA_OK);
        node.pp_out.input = sink_input;
        node.pp_out.instance = &g_sink;
        list.head = list.tail = &node;
    }
    void TearDown() override
    {
        // The instance goes before its decoder is unregistered. inst is still null in tests that
        // open nothing or keep their own pointer.
        dxa_pp_close(inst);
        for (uint32_t tag : {0x55u, 0x61u, 0x500u}) ZelDxa_UnregisterDecoder(tag);
    }
    DxaPP* open(const char* format, int want = OV_OK)
    {
        EXPECT_EQ(dxa_pp_open(format, "", &inst), want);
        // The output is attached only when an instance was made, so a test can also use this for a
        // refused open.
        if (inst) {
            EXPECT_EQ(dxa_pp_set_output(inst, &list), OV_OK);
        }
        return static_cast<DxaPP*>(inst);
    }
    int input(const std::vector<uint8_t>& data, int64_t ts, int type = OV_INPUT_DATA,
              const char* format = nullptr)
    {
        // Empty data goes in as a null pointer with length 0, the form used here for updates, time
        // stamps and the end of the stream.
        return dxa_pp_input(inst, data.empty() ? nullptr : data.data(),
                            static_cast<int>(data.size()), ts, format, type);
    }
};

TEST_F(DxaPPTest, QueryAnswersThePcmItWillProduce)
{
    // The type is a name in either letter case or a decimal tag: 1280 is 0x500, which is
    // registered, while 119 has no decoder and gives -5. The answer repeats only the rate and
    // channels that were given, and a missing avg_bps does not prevent it. A samples-per-block
    // value of 65537 would wrap to 1 in 16 bits and is refused.
    struct Case {
        const char* text;
        const char* answer; // NULL: refused
        const char* log;    // expected in the log, or NULL
    } cases[] = {
        {kMp3, "media=audio,type=pcm,sr=44100,nc=2", nullptr},
        {"media=audio,type=MP3,sr=44100,nc=2", "media=audio,type=pcm", nullptr},
        {"media=audio,type= yt4,sr=8000,nc=1,avg_bps=1000", "media=audio,type=pcm,sr=8000,nc=1",
         nullptr},
        {"cf=OVRTP|media=audio,type=1280,sr=48000,nc=2,avg_bps=24000",
         "media=audio,type=pcm,sr=48000,nc=2", nullptr},
        {"media=audio,type=abc,sr=44100,nc=2,avg_bps=1", nullptr,
         "dxa_pp: unsupported audio format:abc\n"},
        {"media=audio,type=119,sr=44100,nc=2,avg_bps=1", nullptr, "dxa_pp: _QueryFormat: ret:-5\n"},
        {"media=audio,sr=44100,nc=2,avg_bps=1", nullptr, nullptr},
        {"media=audio,type=mp3,extra=-1 5", nullptr, "dxa_pp: bad extra byte count:-1\n"},
        {"media=audio,type=mp3,extra=100 1 2", nullptr, "dxa_pp: bad extra byte count:100\n"},
        {"media=audio,type=mp3,sr=44100,nc=2,avg_bps=1,spb=65537", nullptr,
         "dxa_pp: bad samples per block:65537\n"},
        {"media=audio,type=mp3,sr=44100,nc=2,avg_bps=1,spb=-4", nullptr,
         "dxa_pp: bad samples per block:-4\n"},
        {"media=video,type=MQ62", nullptr, nullptr},
        {"media=audio,type=mp3|x", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps an earlier case's message from satisfying this one.
        log_capture log;
        // Starting from -1 shows that the query itself wrote input number 0.
        int in = -1;
        char* a = dxa_pp_query(nullptr, c.text, &in);
        if (c.answer) {
            ASSERT_NE(a, nullptr) << c.text;
            EXPECT_STREQ(a, c.answer);
            EXPECT_EQ(in, 0);
        } else {
            EXPECT_EQ(a, nullptr) << c.text;
        }
        if (c.log) {
            EXPECT_NE(log.text.find(c.log), std::string::npos) << c.text << "\n" << log.text;
        }
        // The answer is an allocated string that the caller has to free.
        zel_free(a);
    }
    DxaPP* d = open(kMp3);
    int in = 0;
    // The same text is accepted without an instance, so the refusal comes from the open instance
    // alone.
    EXPECT_EQ(dxa_pp_query(d, kMp3, &in), nullptr) << "an instance takes one stream";
    // A null place for the input number is refused even with a good format.
    EXPECT_EQ(dxa_pp_query(nullptr, kMp3, nullptr), nullptr);
}

// PCM is refused as always (the renderer takes it without decoding), but that expected
// refusal is no error: it is logged at debug level.
TEST_F(DxaPPTest, RefusalOfPcmIsLoggedAtDebugLevel)
{
    struct Case {
        const char* text;
        int level;
    } cases[] = {
        {"media=audio,type=1,sr=8000,nc=1,avg_bps=16000", ZELLOG_DEBUG},
        // The answer of a decoder in front, asked again while the chain is built.
        {"media=audio,type=pcm", ZELLOG_DEBUG},
        {"media=audio,type= PCM,sr=8000,nc=1", ZELLOG_DEBUG},
        {"media=audio,type=119,sr=8000,nc=1,avg_bps=16000", ZELLOG_ERROR},
    };
    // The refusal text is the same in each case, so only the recorded level tells the expected PCM
    // refusal from the real error for tag 119.
    for (const Case& c : cases) {
        log_capture log;
        int in = -1;
        EXPECT_EQ(dxa_pp_query(nullptr, c.text, &in), nullptr) << c.text;
        EXPECT_NE(log.text.find("dxa_pp: _QueryFormat: ret:-5\n"), std::string::npos) << log.text;
        ASSERT_EQ(log.levels.size(), 2u) << log.text; // the query's debug line, then the refusal
        EXPECT_EQ(log.levels.back(), c.level) << c.text;
    }
}

TEST_F(DxaPPTest, OpenSetsUpTheDecoderAndBuffers)
{
    DxaPP* d = open(kMp3);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->set_up, 1);
    EXPECT_STREQ(d->output_format, "media=audio,type=pcm,sr=44100,nc=2");
    // Each buffer holds 2304 frames of 4 bytes. The scripted decoder fills half of that per call,
    // which is why the outputs in these tests are 4608 bytes.
    EXPECT_EQ(d->buffer_size, 9216u);
    EXPECT_EQ(d->frame_bytes, 4u);
    // 44100 frames a second at 4 bytes each.
    EXPECT_EQ(d->output_bytes_per_sec, 176400u);
    EXPECT_EQ(d->spb, 1152u);
    EXPECT_EQ(d->stored_index, -1);
    // The description has no cf=OVRTP part, so no framing byte is expected in front of the data.
    EXPECT_EQ(d->framing, 0u);
    ASSERT_NE(d->src_wave, nullptr);
    EXPECT_EQ(d->src_wave->wFormatTag, 0x55);
    EXPECT_EQ(d->src_wave->nBlockAlign, 1);
    EXPECT_EQ(d->src_wave->nAvgBytesPerSec, 16000u);
    // The two buffers lie back to back, the second starting where the first one's 9216 bytes end.
    EXPECT_EQ(d->buffers[1].address, d->buffers[0].address + 9216);
    // The value was stored by the scripted open callback, so the decoder was already opened along
    // with the instance.
    EXPECT_EQ(g_dec.channels, 2);
}

TEST_F(DxaPPTest, ExtraBytesFollowTheFormat)
{
    // The first number is the count and the rest are decimal byte values, so 17 and 34 become 0x11
    // and 0x22. A list that is too short is filled with zero, as in "3 1 2", values beyond the
    // count are ignored, and a count with no list at all gives no bytes.
    struct Case {
        const char* extra;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"2 17 34", {0x11, 0x22}},
        {"3 1 2", {1, 2, 0}},
        {"0 5", {}},
        {"5", {}},
    };
    for (const Case& c : cases) {
        std::string text =
            std::string("media=audio,type=yt4,sr=8000,nc=1,avg_bps=1000,extra=") + c.extra;
        void* i = nullptr;
        ASSERT_EQ(dxa_pp_open(text.c_str(), "", &i), OV_OK) << c.extra;
        DxaPP* d = static_cast<DxaPP*>(i);
        EXPECT_EQ(d->src_wave->cbSize, c.bytes.size()) << c.extra;
        // The extra bytes sit directly behind the structure in the same allocation, and cbSize is
        // their length.
        std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(d->src_wave) + sizeof(WAVEFORMATEX),
                                   reinterpret_cast<uint8_t*>(d->src_wave) + sizeof(WAVEFORMATEX) +
                                       d->src_wave->cbSize);
        EXPECT_EQ(after, c.bytes) << c.extra;
        EXPECT_EQ(g_dec.extra, c.bytes) << "the decoder sees them too: " << c.extra;
        // The text names no samples per block, so this is the default for the format; mp3 gets
        // 1152.
        EXPECT_EQ(d->spb, 4096u);
        dxa_pp_close(i);
    }
}

TEST_F(DxaPPTest, OneEntryGivesTwoOutputsTimedOneAfterTheOther)
{
    open(kMp3);
    EXPECT_EQ(input({1, 2, 3}, 90000), OV_OK);
    ASSERT_EQ(g_sink.calls.size(), 2u);
    for (const Call& c : g_sink.calls) {
        // 1152 frames of 2 channels and 2 bytes make 4608 bytes.
        EXPECT_EQ(c.data.size(), 4608u);
        EXPECT_EQ(c.type, OV_INPUT_DATA);
        EXPECT_EQ(c.format, "-");
    }
    EXPECT_EQ(g_sink.calls[0].ts, 90000);
    // Time stamps run at 90000 a second: 1152 frames at 44100 Hz last 1152 * 90000 / 44100 = 2351
    // units, rounded down.
    EXPECT_EQ(g_sink.calls[1].ts, 90000 + 2351);
    // The first output used up values 0 to 2303.
    EXPECT_EQ(first_sample(g_sink.calls[1]), 2304);
    ASSERT_EQ(g_dec.blocks.size(), 1u);
    EXPECT_EQ(g_dec.blocks[0], (std::vector<uint8_t>{1, 2, 3}));
    // The next entry starts again from its own time stamp.
    EXPECT_EQ(input({4}, 200000), OV_OK);
    ASSERT_EQ(g_sink.calls.size(), 4u);
    // Had the time run on from the first entry, this would be 90000 + 4702.
    EXPECT_EQ(g_sink.calls[2].ts, 200000);
}

TEST_F(DxaPPTest, RefusalWithOutputRemainingWouldBlock)
{
    g_dec.frames_per_block = 3456; // three outputs
    open(kMp3);
    g_sink.answers = {0, OV_BUFFER_FULL};
    // The second output is refused while a third is still in the decoder, so the plugin stops
    // there and asks to be called again.
    EXPECT_EQ(input({9}, 1000), OV_WOULDBLOCK);
    ASSERT_EQ(g_sink.calls.size(), 2u);
    // The NULL update offers the refused output first, with its time stamp, then the rest.
    EXPECT_EQ(input({}, 0, OV_INPUT_NULL_UPDATE), OV_OK);
    ASSERT_EQ(g_sink.calls.size(), 4u);
    EXPECT_EQ(g_sink.calls[2].ts, 1000 + 2351);
    EXPECT_EQ(first_sample(g_sink.calls[2]), 2304);
    EXPECT_EQ(g_sink.calls[3].ts, 1000 + 2351 + 2351);
    EXPECT_EQ(first_sample(g_sink.calls[3]), 4608);
    // The update only drained what was there; no new block was started.
    EXPECT_EQ(g_dec.blocks.size(), 1u);
    // Nothing left: a NULL update is forwarded.
    EXPECT_EQ(input({}, 0, OV_INPUT_NULL_UPDATE), OV_OK);
    ASSERT_EQ(g_sink.calls.size(), 5u);
    EXPECT_EQ(g_sink.calls[4].type, OV_INPUT_NULL_UPDATE);
    EXPECT_TRUE(g_sink.calls[4].data.empty());
}

TEST_F(DxaPPTest, RefusedOnlyOutputGoesFirstNextTime)
{
    g_dec.frames_per_block = 1152;
    open(kMp3);
    g_sink.answers = {OV_BUFFER_FULL};
    // The refused output was the block's last, so the plugin can hold it and still report the
    // entry as taken.
    EXPECT_EQ(input({1}, 5000), OV_OK) << "the entry reached the decoder: consumed";
    g_sink.answers = {OV_BUFFER_FULL};
    // The held output is tried before the new entry is touched. Because that fails, block 2 has
    // not reached the decoder and the caller must send it again.
    EXPECT_EQ(input({2}, 9000), OV_BUFFER_FULL) << "still refused: the entry is offered again";
    EXPECT_EQ(g_dec.blocks.size(), 1u);
    EXPECT_EQ(input({2}, 9000), OV_OK);
    // Three offers of the first output and one of the second make four calls.
    ASSERT_EQ(g_sink.calls.size(), 4u);
    EXPECT_EQ(g_sink.calls[2].ts, 5000);
    EXPECT_EQ(first_sample(g_sink.calls[2]), 0);
    EXPECT_EQ(g_sink.calls[3].ts, 9000);
    EXPECT_EQ(first_sample(g_sink.calls[3]), 2304);
    ASSERT_EQ(g_dec.blocks.size(), 2u);
}

TEST_F(DxaPPTest, IncompleteDescriptionWaitsForAnEntryThatCompletesIt)
{
    // Without avg_bps the format can't be set up, yet opening succeeds and the instance waits.
    DxaPP* d = open("cf=OVRTP|media=audio,type=mp3,sr=44100,nc=2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->set_up, 0);
    // A data entry that brings no format can't complete the set-up, so it is refused and nothing
    // reaches the sink.
    EXPECT_EQ(input({0, 1}, 0), OV_INVALID_PARAMS);
    EXPECT_TRUE(g_sink.calls.empty());
    EXPECT_EQ(input({0, 7, 8}, 4500, OV_INPUT_DATA,
                    "cf=OVRTP|media=audio,type=mp3,sr=22050,nc=1,avg_bps=8000"),
              OV_OK);
    EXPECT_EQ(d->set_up, 1);
    ASSERT_EQ(g_sink.calls.size(), 2u);
    EXPECT_EQ(g_sink.calls[0].format, "media=audio,type=pcm,sr=22050,nc=1")
        << "the first output carries it";
    EXPECT_EQ(g_sink.calls[1].format, "-");
    // Mono now: 1152 frames of 2 bytes. The entry's description has replaced the one given at
    // open.
    EXPECT_EQ(g_sink.calls[0].data.size(), 2304u);
    // A single block shows that the entry refused earlier was not kept for later.
    ASSERT_EQ(g_dec.blocks.size(), 1u);
    EXPECT_EQ(g_dec.blocks[0], (std::vector<uint8_t>{7, 8})) << "the framing byte is dropped";
}

TEST_F(DxaPPTest, EndOfStreamIsPassedOnAndItsAnswersComeBack)
{
    open(kMp3);
    g_sink.answers = {OV_BUFFER_FULL};
    // The sink's refusal of the end goes back to the caller, who has to send the end again.
    EXPECT_EQ(input({}, 0, OV_INPUT_EOF), OV_BUFFER_FULL);
    EXPECT_EQ(input({}, 0, OV_INPUT_EOF), OV_OK);
    ASSERT_EQ(g_sink.calls.size(), 2u);
    EXPECT_EQ(g_sink.calls[1].type, OV_INPUT_EOF);
    g_sink.answers = {OV_DONE};
    // After the end, a NULL update carries the sink's answer back, which is how the caller learns
    // that playback is done.
    EXPECT_EQ(input({}, 0, OV_INPUT_NULL_UPDATE), OV_DONE);
    ASSERT_EQ(g_sink.calls.size(), 3u);
    EXPECT_EQ(g_sink.calls[2].type, OV_INPUT_NULL_UPDATE);
    // A data entry ends the end state.
    EXPECT_EQ(input({5}, 100), OV_OK);
    EXPECT_EQ(g_sink.calls.back().type, OV_INPUT_DATA);
}

TEST_F(DxaPPTest, HeldOutputIsPlayedBeforeTheEnd)
{
    g_dec.frames_per_block = 1152;
    open(kMp3);
    g_sink.answers = {OV_BUFFER_FULL};
    // The only output is refused here and stays held when the end arrives.
    EXPECT_EQ(input({1}, 7000), OV_OK);
    g_sink.answers = {OV_BUFFER_FULL};
    EXPECT_EQ(input({}, 0, OV_INPUT_EOF), OV_BUFFER_FULL) << "still refused: the end waits";
    EXPECT_EQ(input({}, 0, OV_INPUT_EOF), OV_OK);
    // The held output is offered three times, and the end follows only after it is accepted.
    ASSERT_EQ(g_sink.calls.size(), 4u);
    EXPECT_EQ(g_sink.calls[2].type, OV_INPUT_DATA);
    EXPECT_EQ(g_sink.calls[2].ts, 7000);
    EXPECT_EQ(g_sink.calls[2].data.size(), 4608u);
    EXPECT_EQ(g_sink.calls[3].type, OV_INPUT_EOF);
}

TEST_F(DxaPPTest, TimestampDropsHeldOutputAndDiscontinuityMarksTheNext)
{
    open(kMp3);
    g_sink.answers = {0, OV_BUFFER_FULL};
    // The second output is refused, but it was the last of its block, so the entry counts as taken
    // and the output is held.
    EXPECT_EQ(input({1}, 0), OV_OK);
    EXPECT_EQ(input({}, 777, OV_INPUT_TIMESTAMP), OV_OK);
    // The decoder is flushed as well, so nothing decoded before the jump can come out after it.
    EXPECT_EQ(g_dec.flushes, 1);
    EXPECT_EQ(g_sink.calls.back().type, OV_INPUT_TIMESTAMP);
    EXPECT_EQ(g_sink.calls.back().ts, 777);
    size_t before = g_sink.calls.size();
    EXPECT_EQ(input({2}, 3000, OV_INPUT_DISCONTINUITY), OV_OK);
    EXPECT_EQ(g_dec.flushes, 2);
    // Two new outputs only; a surviving held output would have come first and made three.
    ASSERT_EQ(g_sink.calls.size(), before + 2) << "the held output was dropped";
    // Only the type of the first output changes: it passes the discontinuity on to the sink
    // together with its data.
    EXPECT_EQ(g_sink.calls[before].type, OV_INPUT_DISCONTINUITY);
    EXPECT_EQ(g_sink.calls[before].ts, 3000);
}

// A stream whose first block does not decode is an error, logged with the entry's bytes.
TEST_F(DxaPPTest, DecodingErrorIsReportedWithTheEntrysBytes)
{
    open(kMp3);
    // Set after opening, so that the set-up succeeds and the failure belongs to the first block.
    g_dec.decode_answer = -9;
    log_capture log;
    EXPECT_EQ(input({0xAB, 0x01}, 0), OV_ERROR);
    // The message gives the decoder's answer, the 2304 frames there was room for and the entry's 2
    // bytes.
    EXPECT_NE(log.text.find("dxa_pp_input: a_d=-9 m_t_d=2304 d_l=2\n"), std::string::npos)
        << log.text;
    EXPECT_NE(log.text.find("0xab 0x1"), std::string::npos) << log.text;
    EXPECT_TRUE(log.assertions.empty());
}

// After a block that decoded, a refused block is played as silence of that block's length
// and the stream goes on with the next block.
TEST_F(DxaPPTest, ARefusedBlockAfterAGoodOneIsPlayedAsSilence)
{
    open(kMp3);
    log_capture log;
    ASSERT_EQ(input({0x01}, 0), OV_OK);
    size_t good = 0;
    for (const auto& c : g_sink.calls) good += c.data.size();
    // 2304 frames of 2 bytes and 2 channels, 9216 bytes, is the length the silence has to match.
    ASSERT_EQ(good, size_t(g_dec.frames_per_block) * 2 * g_dec.channels);
    const size_t before = g_sink.calls.size();
    g_dec.decode_answer = -9;
    EXPECT_EQ(input({0x02}, 90000), OV_OK);
    std::vector<uint8_t> silence;
    // The outputs are joined first, so the check holds however the silence is split into calls.
    for (size_t i = before; i < g_sink.calls.size(); i++)
        silence.insert(silence.end(), g_sink.calls[i].data.begin(), g_sink.calls[i].data.end());
    EXPECT_EQ(silence, std::vector<uint8_t>(good, 0));
    EXPECT_NE(log.text.find("dxa_pp_input: a_d=-9"), std::string::npos) << log.text;
    EXPECT_TRUE(log.assertions.empty());
    g_dec.decode_answer = DXA_OK;
    const size_t after_bad = g_sink.calls.size();
    EXPECT_EQ(input({0x03}, 180000), OV_OK);
    ASSERT_GT(g_sink.calls.size(), after_bad);
    // Real samples are back. The refused block used up no numbers, so this block starts at value
    // 4608 and can't be mistaken for silence.
    EXPECT_NE(g_sink.calls.back().data, std::vector<uint8_t>(g_sink.calls.back().data.size(), 0));
}

// Returning null makes creating the source fail for a tag that is nevertheless registered.
void* failing_create(XSource*, uint32_t)
{
    return nullptr;
}

TEST_F(DxaPPTest, FailuresOfSetUpAndClear)
{
    EXPECT_EQ(dxa_pp_open(nullptr, "", &inst), OV_INVALID_PARAMS);
    EXPECT_EQ(dxa_pp_input(nullptr, nullptr, 0, 0, nullptr, OV_INPUT_DATA), OV_INVALID_PARAMS);
    // Tag 0x600 is the 1536 used below. It has a decoder entry, so the failure comes from creating
    // the source, not from looking the format up.
    ASSERT_EQ(ZelDxa_RegisterDecoder(failing_create, 0x600), DXA_OK);
    // With a decoder registered for tag 1, PCM input passes the lookup and the open gets as far as
    // the audio destination, where it fails.
    ASSERT_EQ(ZelDxa_RegisterDecoder(scripted_create, 1), DXA_OK);
    // Without 0x61 the name yt4 has no decoder, although its description is complete.
    ZelDxa_UnregisterDecoder(0x61);
    // An unknown or incomplete format still gives an instance, since a later entry may bring a
    // usable one. A failure while creating the source or the destination gives an error and no
    // instance.
    struct Case {
        const char* text;
        int want;
        bool instance;
        const char* log;
    } cases[] = {
        {"media=audio,type=yt4,sr=8000,nc=1,avg_bps=1", OV_OK, true,
         "dxa_pp: _QueryFormat: ret:-5\n"},
        {"media=audio,type=mp3,sr=8000,avg_bps=1", OV_OK, true, "setup possible:0\n"},
        {"media=audio,type=1536,sr=8000,nc=1,avg_bps=1", OV_ERROR, false,
         "dxa_pp_open: error creating xaudio src, ret:-7\n"},
        {"media=audio,type=1,sr=8000,nc=1,avg_bps=1", OV_ERROR, false, "error creating audio dst"},
    };
    for (const Case& c : cases) {
        log_capture log;
        void* i = nullptr;
        EXPECT_EQ(dxa_pp_open(c.text, "", &i), c.want) << c.text;
        EXPECT_EQ(i != nullptr, c.instance) << c.text;
        if (i) {
            EXPECT_EQ(static_cast<DxaPP*>(i)->set_up, 0) << c.text;
        }
        EXPECT_NE(log.text.find(c.log), std::string::npos) << c.text << "\n" << log.text;
        dxa_pp_close(i);
    }
    // TearDown removes only the fixture's three tags, so the two added here must go now or they
    // would change the answers in later tests.
    ZelDxa_UnregisterDecoder(0x600);
    ZelDxa_UnregisterDecoder(1);

    log_capture log;
    DxaPP* d = open(kMp3);
    // Set after opening, so only the clear meets the failing flush.
    g_dec.flush_fails = true;
    EXPECT_EQ(dxa_pp_clear_data(d), OV_ERROR);
    EXPECT_EQ(dxa_pp_clear_data(nullptr), OV_INVALID_PARAMS);
    // 6 is not an input type the plugin knows; it is refused and logged without reaching the sink.
    EXPECT_EQ(input({}, 0, 6), OV_INVALID_PARAMS);
    EXPECT_NE(log.text.find("dxa_pp_input: unrecognized input type:6!\n"), std::string::npos);
}

TEST(DxaPPPlugin, DescriptorAndParameters)
{
    ov_player_plugin* pp = dxa_pp_get_plugin();
    ASSERT_NE(pp, nullptr);
    EXPECT_STREQ(pp->name, "dxa player plugin v1.2.0.4");
    EXPECT_STREQ(pp->pclass, "decoder");
    EXPECT_EQ(pp->n_inputs, 1u);
    EXPECT_EQ(pp->input[0], dxa_pp_input);
    EXPECT_EQ(pp->get_param, nullptr);
    EXPECT_NE(pp->clear_data, nullptr);
    int32_t level = 2;
    struct Case {
        const char* name;
        const void* value;
        int size;
        int want;
    } cases[] = {
        {"loglevel", &level, 4, OV_OK},
        {"loglevel", &level, 2, OV_INVALID_PARAMS},
        {"LogLevel", &level, 4, OV_INVALID_PARAMS},
        {"loglevel", nullptr, 4, OV_INVALID_PARAMS},
        {nullptr, &level, 4, OV_INVALID_PARAMS},
    };
    log_capture log;
    for (const Case& c : cases)
        EXPECT_EQ(pp->set_param(nullptr, c.name, c.value, c.size), c.want)
            << (c.name ? c.name : "null");
    // Only the first case may change the level.
    EXPECT_EQ(dxa_pp_loglevel.load(), 2);
    // The null value and the null name assert, in that order; a wrong size or an unknown name is
    // just refused.
    EXPECT_EQ(log.assertions, (std::vector<std::string>{"value", "param"}));
    // The level is shared by the whole process, and other tests here count debug lines, so it has
    // to be put back.
    dxa_pp_loglevel.store(ZELLOG_DEBUG);
    dxa_pp_free_plugin(pp);
}

} // namespace
