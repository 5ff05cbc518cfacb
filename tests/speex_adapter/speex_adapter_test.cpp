// The Speex adapter through the audio decoder interface, on packets made by libspeex's own
// encoder: its PCM against libspeex's decode of the same packets, in every mode, mono and
// stereo, whatever piece sizes are asked for; its refusals of bad formats and its codes for
// bad blocks; libspeex's texts kept off the error stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder_framework/dxa_interface.h"
#include "speex_adapter/speex_adapter.h"
#include "tools/speex_enc/speex_enc.h"
#include "zel_util/zel_log.h"

namespace {

const int kQuality = 8;

speex_enc_stream encode(int mode, int channels, int packets, int frames_per_packet = 1,
                        int seed = 0)
{
    speex_enc_stream s;
    int frame = mode == 0 ? 160 : mode == 1 ? 320 : 640;
    std::vector<int16_t> pcm = speex_enc_signal(speex_enc_mode_rate(mode), channels,
                                                frame * frames_per_packet * packets, seed);
    EXPECT_EQ(0, speex_enc_encode(mode, channels, kQuality, frames_per_packet, pcm, &s));
    EXPECT_EQ(size_t(packets), s.packets.size());
    return s;
}

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& packets, size_t from, size_t n)
{
    std::vector<uint8_t> block;
    for (size_t i = from; i < from + n && i < packets.size(); i++)
        block.insert(block.end(), packets[i].begin(), packets[i].end());
    return block;
}

class Source {
public:
    Source()
    {
        EXPECT_EQ(DXA_OK, speexdxa_register());
        EXPECT_EQ(DXA_OK, ZelDxa_CreateXSource(&src_, WAVE_FORMAT_SPEEX));
    }
    ~Source()
    {
        if (dst_) ZelDxa_DestroyAudioDst(dst_);
        if (src_) {
            ZelDxa_StopXSource(src_);
            ZelDxa_DestroyXSource(src_);
        }
        speexdxa_unregister();
    }
    int start(uint16_t channels, uint32_t rate, uint16_t block_align,
              const std::vector<uint8_t>& extra)
    {
        extra_ = extra;
        channels_ = channels;
        return ZelDxa_StartXSource(src_, channels, rate, rate * 2 * channels, block_align, 16,
                                   extra_.empty() ? nullptr : extra_.data(),
                                   uint16_t(extra_.size()));
    }
    int start(const speex_enc_stream& s)
    {
        return start(uint16_t(s.channels), uint32_t(s.rate), s.block_align, s.extra);
    }
    // One decode call of up to frames sample frames; appends what came to pcm.
    int call(uint32_t frames, std::vector<int16_t>* pcm, uint32_t* got_out = nullptr)
    {
        uint32_t room = frames == 0 ? 1 : frames;
        buffer_.assign(size_t(room) * channels_, 0);
        if (!dst_) {
            EXPECT_EQ(DXA_OK, ZelDxa_CreateAudioDst(&dst_, buffer_.data(), nullptr, int32_t(room),
                                                    16, channels_, 8000));
        }
        ZelDxa_AlterAudioDst(dst_, buffer_.data(), nullptr, int32_t(room), 0, 0, 0);
        uint32_t got = 0;
        int rc = ZelDxa_dxS(src_, dst_, frames, &got);
        if (pcm) pcm->insert(pcm->end(), buffer_.begin(), buffer_.begin() + long(got) * channels_);
        if (got_out) *got_out = got;
        return rc;
    }
    // Gives the block and decodes it in pieces of `piece` frames until the block is used up.
    int block(const std::vector<uint8_t>& bytes, uint32_t piece, std::vector<int16_t>* pcm)
    {
        block_ = bytes;
        EXPECT_EQ(DXA_OK, ZelDxa_AlterXSource(src_, block_.data(), uint32_t(block_.size())));
        for (int guard = 0; guard < 1000000; guard++) {
            int rc = call(piece, pcm);
            if (rc != DXA_MORE_OUTPUT) return rc;
        }
        return -1000;
    }
    SpeexDxaState* state() { return static_cast<SpeexDxaState*>(ZelDxa_GetXSourcePrivate(src_)); }
    XSource* src() { return src_; }

private:
    XSource* src_ = nullptr;
    AudioDst* dst_ = nullptr;
    uint16_t channels_ = 1;
    std::vector<uint8_t> extra_;
    std::vector<uint8_t> block_;
    std::vector<int16_t> buffer_;
};

struct MatchCase {
    int mode;
    int channels;
    uint32_t piece;
};

std::string match_name(const ::testing::TestParamInfo<MatchCase>& i)
{
    const char* modes[] = {"narrow", "wide", "ultrawide"};
    return std::string(modes[i.param.mode]) + (i.param.channels == 2 ? "Stereo" : "Mono") +
           "Piece" + std::to_string(i.param.piece);
}

class SpeexMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SpeexMatches, DeliversLibspeexsDecodeSampleForSample)
{
    const MatchCase c = GetParam();
    speex_enc_stream s = encode(c.mode, c.channels, 23);
    std::vector<int16_t> want = speex_enc_reference_decode(s);
    ASSERT_EQ(size_t(23) * s.frame_size * c.channels, want.size());
    Source src;
    ASSERT_EQ(DXA_OK, src.start(s));
    EXPECT_EQ(s.frame_size, src.state()->frame_size);
    std::vector<int16_t> got;
    // Blocks of 5 packets and a last one of 3.
    for (size_t at = 0; at < s.packets.size(); at += 5)
        ASSERT_EQ(DXA_OK, src.block(join(s.packets, at, 5), c.piece, &got));
    ASSERT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
}

INSTANTIATE_TEST_SUITE_P(ModesChannelsPieces, SpeexMatches,
                         ::testing::Values(MatchCase{0, 1, 1}, MatchCase{0, 1, 77},
                                           MatchCase{0, 1, 100000}, MatchCase{0, 2, 1},
                                           MatchCase{0, 2, 160}, MatchCase{1, 1, 319},
                                           MatchCase{1, 1, 4096}, MatchCase{1, 2, 3},
                                           MatchCase{1, 2, 321}, MatchCase{2, 1, 640},
                                           MatchCase{2, 1, 999}, MatchCase{2, 2, 7},
                                           MatchCase{2, 2, 100000}),
                         match_name);

TEST(SpeexAdapter, StereoAsksForTheHandlerAndTwiceTheBytes)
{
    // A stereo stream opened as one channel skips the stereo bits and gives libspeex's mono
    // decode; opened as two it spreads every frame.
    speex_enc_stream s = encode(1, 2, 6);
    speex_enc_stream mono = s;
    mono.channels = 1;
    std::vector<int16_t> want_mono = speex_enc_reference_decode(mono);
    std::vector<int16_t> want_stereo = speex_enc_reference_decode(s);
    for (int channels : {1, 2}) {
        Source src;
        ASSERT_EQ(DXA_OK, src.start(uint16_t(channels), 16000, s.block_align, s.extra));
        std::vector<int16_t> got;
        uint32_t frames = 0;
        ZelDxa_AlterXSource(src.src(), nullptr, 0);
        std::vector<uint8_t> block = join(s.packets, 0, 6);
        ASSERT_EQ(DXA_OK, ZelDxa_AlterXSource(src.src(), block.data(), uint32_t(block.size())));
        ASSERT_EQ(DXA_MORE_OUTPUT, src.call(100, &got, &frames));
        EXPECT_EQ(100u, frames);
        // What stays buffered is the rest of the 6 frames, in bytes of this channel count.
        EXPECT_EQ(uint32_t(6 * 320 - 100) * 2u * uint32_t(channels), src.state()->bytes_buffered);
        while (src.call(1000, &got) == DXA_MORE_OUTPUT) {}
        EXPECT_TRUE((channels == 1 ? want_mono : want_stereo) == got) << channels;
    }
}

TEST(SpeexAdapter, RateZeroInTheFormatTakesTheHeadersRate)
{
    speex_enc_stream s = encode(0, 1, 2);
    for (uint32_t rate : {0u, 11025u}) {
        Source src;
        ASSERT_EQ(DXA_OK, src.start(1, rate, s.block_align, s.extra));
        int set = 0;
        speex_decoder_ctl(src.state()->decoder, SPEEX_GET_SAMPLING_RATE, &set);
        EXPECT_EQ(rate == 0 ? 8000 : 11025, set);
    }
}

TEST(SpeexAdapter, SpareBytesBehindTheLastPacketAreIgnored)
{
    speex_enc_stream s = encode(0, 1, 2);
    std::vector<int16_t> want = speex_enc_reference_decode(s);
    Source src;
    ASSERT_EQ(DXA_OK, src.start(s));
    std::vector<uint8_t> block = join(s.packets, 0, 2);
    block.insert(block.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    std::vector<int16_t> got;
    ASSERT_EQ(DXA_OK, src.block(block, 4096, &got));
    EXPECT_TRUE(want == got);
}

TEST(SpeexAdapter, APacketOfTwoFramesDecodesBoth)
{
    speex_enc_stream s = encode(1, 2, 4, 2);
    std::vector<int16_t> want = speex_enc_reference_decode(s);
    ASSERT_EQ(size_t(8) * 320 * 2, want.size());
    Source src;
    ASSERT_EQ(DXA_OK, src.start(s));
    std::vector<int16_t> got;
    ASSERT_EQ(DXA_OK, src.block(join(s.packets, 0, 1), 100000, &got));
    EXPECT_EQ(size_t(2) * 320 * 2, got.size());
    ASSERT_EQ(DXA_OK, src.block(join(s.packets, 1, 3), 50, &got));
    EXPECT_TRUE(want == got);
}

TEST(SpeexAdapter, ZeroFramesCopyNothingAndACallAfterTheEndDecodesTheBlockAgain)
{
    speex_enc_stream s = encode(0, 1, 3);
    Source src;
    ASSERT_EQ(DXA_OK, src.start(s));
    std::vector<uint8_t> block = join(s.packets, 0, 3);
    ASSERT_EQ(DXA_OK, ZelDxa_AlterXSource(src.src(), block.data(), uint32_t(block.size())));
    std::vector<int16_t> got;
    uint32_t frames = 99;
    EXPECT_EQ(DXA_MORE_OUTPUT, src.call(0, &got, &frames));
    EXPECT_EQ(0u, frames);
    EXPECT_EQ(3u * 160 * 2, src.state()->bytes_buffered);
    EXPECT_EQ(DXA_OK, src.call(480, &got, &frames));
    EXPECT_EQ(480u, frames);
    // No new block: the same packets are decoded once more, on the decoder's later state.
    EXPECT_EQ(DXA_OK, src.call(480, &got, &frames));
    EXPECT_EQ(480u, frames);
}

TEST(SpeexAdapter, ABlocksPcmBeyondTheBufferIsCutAtTheLastFrameThatFits)
{
    // Ultra-wide-band stereo frames are 2560 bytes: 51 fit in the 131,072-byte buffer.
    speex_enc_stream s = encode(2, 2, 64);
    Source src;
    ASSERT_EQ(DXA_OK, src.start(s));
    std::vector<int16_t> got;
    ASSERT_EQ(DXA_OK, src.block(join(s.packets, 0, 60), 1000, &got));
    EXPECT_EQ(size_t(51) * 640 * 2, got.size());
    ASSERT_EQ(DXA_OK, src.block(join(s.packets, 60, 4), 1000, &got));
    // The decoder never saw the dropped packets.
    speex_enc_stream seen = s;
    seen.packets.erase(seen.packets.begin() + 51, seen.packets.begin() + 60);
    std::vector<int16_t> want = speex_enc_reference_decode(seen);
    EXPECT_TRUE(want == got);
}

TEST(SpeexAdapter, ABlockShorterThanOnePacketGivesNothing)
{
    speex_enc_stream s = encode(0, 1, 1);
    Source src;
    ASSERT_EQ(DXA_OK, src.start(s));
    std::vector<uint8_t> block = s.packets[0];
    block.pop_back();
    std::vector<int16_t> got;
    EXPECT_EQ(DXA_OK, src.block(block, 4096, &got));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(0u, src.state()->bytes_buffered);
}

// The header inside the extra bytes, for damaging it in place.
enum : size_t {
    kVersionId = 2 + 28,
    kMode = 2 + 40,
    kModeBitstreamVersion = 2 + 44,
};

void put32(std::vector<uint8_t>* extra, size_t at, int32_t v)
{
    for (int i = 0; i < 4; i++) (*extra)[at + i] = uint8_t(uint32_t(v) >> (8 * i));
}

TEST(SpeexAdapter, OpenRefusesWhatCannotBeDecoded)
{
    speex_enc_stream s = encode(1, 1, 1);
    struct Case {
        const char* what;
        uint16_t channels;
        uint16_t block_align;
        std::vector<uint8_t> extra;
        int rc;
    };
    auto with = [&](size_t at, int32_t v) {
        std::vector<uint8_t> e = s.extra;
        put32(&e, at, v);
        return e;
    };
    std::vector<uint8_t> short_extra(s.extra.begin(), s.extra.end() - 1);
    std::vector<uint8_t> bad_magic = s.extra;
    bad_magic[2] = 's';
    const Case cases[] = {
        {"no extra", 1, s.block_align, {}, SPEEXDXA_ERR_FORMAT},
        {"extra of 81 bytes", 1, s.block_align, short_extra, SPEEXDXA_ERR_FORMAT},
        {"not a Speex header", 1, s.block_align, bad_magic, SPEEXDXA_ERR_FORMAT},
        {"mode 3", 1, s.block_align, with(kMode, 3), SPEEXDXA_ERR_FORMAT},
        {"mode -1", 1, s.block_align, with(kMode, -1), SPEEXDXA_ERR_FORMAT},
        {"version id 2", 1, s.block_align, with(kVersionId, 2), SPEEXDXA_ERR_FORMAT},
        {"newer bitstream", 1, s.block_align, with(kModeBitstreamVersion, 5), SPEEXDXA_ERR_FORMAT},
        {"older bitstream", 1, s.block_align, with(kModeBitstreamVersion, 3), SPEEXDXA_ERR_FORMAT},
        {"block align 0", 1, 0, s.extra, SPEEXDXA_ERR_FORMAT},
        {"3 channels", 3, s.block_align, s.extra, SPEEXDXA_ERR_FORMAT},
        // The framework itself refuses a format without channels before the open runs.
        {"0 channels", 0, s.block_align, s.extra, DXA_ERR_FORMAT},
        {"the stream as it is", 1, s.block_align, s.extra, DXA_OK},
    };
    for (const Case& c : cases) {
        Source src;
        EXPECT_EQ(c.rc, src.start(c.channels, 16000, c.block_align, c.extra)) << c.what;
        EXPECT_EQ(c.rc == DXA_OK, src.state()->decoder != nullptr) << c.what;
        // A decode after a refused open answers instead of reaching libspeex without a decoder.
        if (c.rc != DXA_OK) {
            std::vector<uint8_t> block = s.packets[0];
            ZelDxa_AlterXSource(src.src(), block.data(), uint32_t(block.size()));
            if (c.channels != 0) {
                EXPECT_EQ(SPEEXDXA_ERR_FORMAT, src.call(100, nullptr)) << c.what;
            }
        }
        // A player stops the source it failed to start, whether or not the open ran.
        EXPECT_EQ(DXA_OK, ZelDxa_StopXSource(src.src())) << c.what;
    }
}

TEST(SpeexAdapter, OpenWithoutChannelsIsRefusedByTheAdapterToo)
{
    // Called directly, as a framework that let a count of 0 through would call it.
    Source src;
    EXPECT_EQ(SPEEXDXA_ERR_FORMAT, speexdxa_open(src.src()));
    EXPECT_EQ(nullptr, src.state()->decoder);
}

TEST(SpeexAdapter, CallsWithoutAPrivateRecordAnswerNoState)
{
    XSource bare{};
    uint32_t got = 7;
    int16_t out[4];
    EXPECT_EQ(SPEEXDXA_ERR_NO_STATE, speexdxa_open(&bare));
    EXPECT_EQ(SPEEXDXA_ERR_NO_STATE, speexdxa_close(&bare));
    EXPECT_EQ(SPEEXDXA_ERR_NO_STATE, speexdxa_reset(&bare));
    EXPECT_EQ(SPEEXDXA_ERR_NO_STATE, speexdxa_decompress(&bare, out, nullptr, 4, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0, speexdxa_free(&bare));
}

TEST(SpeexAdapter, RegistrationIsOncePerTag)
{
    EXPECT_EQ(DXA_OK, speexdxa_register());
    EXPECT_EQ(DXA_ERR_DUPLICATE, speexdxa_register());
    EXPECT_EQ(DXA_OK, ZelDxa_QueryFormat(WAVE_FORMAT_SPEEX));
    EXPECT_EQ(DXA_OK, speexdxa_unregister());
    EXPECT_EQ(DXA_ERR_NOT_REGISTERED, speexdxa_unregister());
    EXPECT_EQ(DXA_ERR_NOT_REGISTERED, ZelDxa_QueryFormat(WAVE_FORMAT_SPEEX));
}

TEST(SpeexAdapter, AStartAfterAStopDecodesAFreshStream)
{
    speex_enc_stream s = encode(0, 2, 4);
    std::vector<int16_t> want = speex_enc_reference_decode(s);
    Source src;
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(DXA_OK, src.start(s)) << round;
        std::vector<int16_t> got;
        ASSERT_EQ(DXA_OK, src.block(join(s.packets, 0, 4), 33, &got));
        EXPECT_TRUE(want == got) << round;
        ASSERT_EQ(DXA_OK, ZelDxa_StopXSource(src.src()));
    }
}

TEST(SpeexAdapter, ARefusedSecondStartLeavesNothingToDecodeWith)
{
    speex_enc_stream s = encode(0, 1, 2);
    Source src;
    ASSERT_EQ(DXA_OK, src.start(s));
    ASSERT_EQ(DXA_OK, ZelDxa_StopXSource(src.src()));
    EXPECT_EQ(SPEEXDXA_ERR_FORMAT, src.start(1, 8000, 0, s.extra));
    EXPECT_EQ(nullptr, src.state()->decoder);
    std::vector<uint8_t> block = join(s.packets, 0, 2);
    ASSERT_EQ(DXA_OK, ZelDxa_AlterXSource(src.src(), block.data(), uint32_t(block.size())));
    EXPECT_EQ(SPEEXDXA_ERR_FORMAT, src.call(100, nullptr));
}

// Captures the log and the error stream's bytes while it lives.
class Captured {
public:
    Captured()
    {
        zel_log_set_hook(&Captured::hook, this);
        previous_level_ = speexdxa_loglevel.exchange(ZELLOG_INFO);
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~Captured() { finish(); }
    void finish()
    {
        if (!file_) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) err_.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        zel_log_set_hook(nullptr, nullptr);
        speexdxa_loglevel.store(previous_level_);
    }
    std::string log, err_;

private:
    static int hook(void* ctx, int level, const char* format, va_list args)
    {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Captured*>(ctx)->log += text;
        return 0;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
    int previous_level_ = ZELLOG_ERROR;
};

struct PadCase {
    const char* what;
    int mode;
    uint8_t pad;
    int rc;
};

std::string pad_name(const ::testing::TestParamInfo<PadCase>& i)
{
    return i.param.what;
}

class SpeexPadded : public ::testing::TestWithParam<PadCase> {};

// Every packet padded with 4 bytes: 0xFF reads as more wide-band layers than there are,
// which libspeex calls a corrupt stream; zero bytes read as frames of the empty mode, which libspeex decodes.
TEST_P(SpeexPadded, PaddedPacketsGiveTheirCodeAndKeepLibspeexOffTheErrorStream)
{
    const PadCase c = GetParam();
    speex_enc_stream s = encode(c.mode, 1, 3);
    std::vector<int16_t> want = speex_enc_reference_decode(s);
    speex_enc_stream padded = s;
    for (auto& p : padded.packets) p.insert(p.end(), 4, c.pad);
    padded.block_align = uint16_t(s.block_align + 4);
    Source src;
    ASSERT_EQ(DXA_OK, src.start(padded));
    std::vector<int16_t> got;
    Captured cap;
    int rc = src.block(join(padded.packets, 0, 3), 4096, &got);
    // After an error the frames decoded before it are still there to take.
    int after = rc == SPEEXDXA_ERR_CORRUPT ? src.call(4096, &got) : DXA_OK;
    cap.finish();
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ("", cap.err_);
    const size_t frame = size_t(s.frame_size);
    if (c.rc == SPEEXDXA_ERR_CORRUPT) {
        // The frame decoded before the bad bits stays buffered and comes with the next call.
        EXPECT_EQ(DXA_OK, after);
        ASSERT_EQ(frame, got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
        EXPECT_NE(std::string::npos, cap.log.find("speexdxa: libspeex notification: ")) << cap.log;
        EXPECT_NE(std::string::npos, cap.log.find("The stream is corrupted.")) << cap.log;
    } else {
        // Each packet's own frame comes first; the padding adds frames of its own.
        ASSERT_GT(got.size(), want.size());
        EXPECT_EQ(0u, got.size() % frame);
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + long(frame), got.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Pads, SpeexPadded,
                         ::testing::Values(PadCase{"narrowFF", 0, 0xFF, SPEEXDXA_ERR_CORRUPT},
                                           PadCase{"wideFF", 1, 0xFF, SPEEXDXA_ERR_CORRUPT},
                                           PadCase{"ultrawideFF", 2, 0xFF, SPEEXDXA_ERR_CORRUPT},
                                           PadCase{"narrowZero", 0, 0x00, DXA_OK},
                                           PadCase{"wideZero", 1, 0x00, DXA_OK}),
                         pad_name);

TEST(SpeexAdapter, OtherTextsOnTheErrorStreamStillGetThere)
{
    Captured cap;
    std::fprintf(stderr, "plain %d\n", 1);
    cap.finish();
    EXPECT_EQ("plain 1\n", cap.err_);
}

} // namespace

// The checked printer this adapter puts in the process must keep the C library's own checks
// outside a quiet scope: a %n in a writable format still ends the process.
extern "C" int __fprintf_chk(FILE* stream, int flag, const char* format, ...);

namespace {

TEST(SpeexAdapterDeathTest, AWritablePercentNIsStillRefusedOutsideAQuietScope)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("LIBC_FATAL_STDERR_", "1", 1); // the C library's report to the error stream
            FILE* sink = std::fopen("/dev/null", "w");
            char format[] = "%d%n\n";
            int count = 0;
            __fprintf_chk(sink ? sink : stderr, 1, format, 7, &count);
            std::fprintf(stderr, "written %d\n", count);
            std::exit(0);
        },
        "%n in writable segment");
}

} // namespace
