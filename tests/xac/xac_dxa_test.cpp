// The xac adapter through the audio decoder interface: registration, open from the WAVE
// format, block decoding for both tags, delivery in pieces, and bad blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "decoder_framework/dxa_interface.h"
#include "tools/xac_enc/xac_enc.h"
#include "tools/xac_enc/xac_enc_signal.h"
#include "xacDXcommon/xac_codec.h"
#include "xacDXcommon/xac_dxa.h"

namespace {

// Builds an interleaved sine signal, 300 Hz on channel 0 and 500 Hz on channel 1, and encodes it.
// The count is in samples per channel, and the result can hold one frame more than the samples
// fill: 6 * 1024 samples give 7 frames.
std::vector<std::vector<uint8_t>> toneFrames(int channels, size_t samples)
{
    std::vector<double> pcm(samples * (size_t)channels);
    for (size_t i = 0; i < samples; i++)
        for (int c = 0; c < channels; c++)
            pcm[i * (size_t)channels + (size_t)c] =
                9000.0 * std::sin(2 * M_PI * (300.0 + 200 * c) * i / 44100.0);
    XacEncSignalParams p;
    p.channels = channels;
    std::vector<std::vector<uint8_t>> frames;
    XacDXError err;
    xacDXinit(&err); // the encoder reads the shared tables
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
    // failure is recorded and the caller still gets whatever frames were made.
    EXPECT_EQ(xacEncEncodeSignal(p, pcm, {}, &frames), 0);
    // Pairs with the init above. Tests read xacDXusers() as an absolute number, so a reference
    // left here would upset their counts and the check in TearDown.
    xacDXterm();
    return frames;
}

// The codec's own decode of the frames, in order.
std::vector<int16_t> codecDecode(const std::vector<std::vector<uint8_t>>& frames, int channels)
{
    XacDXError err;
    xacDXinit(&err);
    XacDXParams p = {0, 0, 0, 44100, (uint32_t)channels};
    // One decoder takes the whole sequence, so state carried from frame to frame matches a source
    // that is fed the same blocks in the same order.
    XacDXDecoder* d = xacDXcreate(&err, &p);
    std::vector<int16_t> pcm;
    std::vector<int16_t> one(1024 * (size_t)channels);
    for (const auto& f : frames) {
        const uint8_t* in = f.data();
        uint32_t len = (uint32_t)f.size();
        EXPECT_EQ(xacDXdecompressFrame(&err, d, one.data(), &in, &len, 0), 0);
        // Appends the full 1024 samples per channel, so the result's length is frames * 1024 *
        // channels.
        pcm.insert(pcm.end(), one.begin(), one.end());
    }
    xacDXdestroy(d);
    xacDXterm();
    return pcm;
}

// Holds one source at a time. A test calls start once, then give and drain for each block. A test
// that needs a second source must destroy the first and null src itself, since start overwrites
// the pointer.
class XacDxa : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(xacdxa_register(), 0); }
    void TearDown() override
    {
        // The source goes first, while its tags are still registered. The user count is read last,
        // so it shows whether destroying the source returned its library reference.
        if (src) ZelDxa_DestroyXSource(src);
        EXPECT_EQ(xacdxa_unregister(), 0);
        EXPECT_EQ(xacDXusers(), 0);
    }
    // 0 or open's result.
    int start(uint16_t tag, int channels, std::vector<uint8_t> extraBytes)
    {
        // Kept in a member so that the pointer handed to the framework stays good after this call,
        // even when the caller passed a temporary.
        extra = std::move(extraBytes);
        EXPECT_EQ(ZelDxa_CreateXSource(&src, tag), 0);
        return ZelDxa_StartXSource(src, (uint16_t)channels, 44100, 0, 0, 16, extra.data(),
                                   (uint16_t)extra.size());
    }
    int give(const std::vector<uint8_t>& block)
    {
        // Decoding is asked for in later calls, so the block is copied to a member that lives
        // until the next give. Callers can then pass temporaries.
        current = block;
        return ZelDxa_AlterXSource(src, current.data(), (uint32_t)current.size());
    }
    // Takes everything buffered in pieces of frames sample frames.
    int drain(std::vector<int16_t>* out, uint32_t frames, int channels)
    {
        for (int guard = 0; guard < 100000; guard++) {
            // One extra value sits behind the request as a marker. With 100 stereo frames the
            // piece has 201 values, and index 200 must still be 0x5a5a afterwards.
            std::vector<int16_t> piece((size_t)frames * (size_t)channels + 1, 0x5a5a);
            uint32_t got = 0;
            int r = xacdxa_decompress(src, piece.data(), nullptr, frames, &got);
            if (r < 0) return r;
            EXPECT_EQ(piece.back(), 0x5a5a); // nothing written past the request
            // Comes before the DXA_OK test because the last piece can carry samples too. The
            // adapter counts sample frames, hence the factor for channels.
            out->insert(out->end(), piece.begin(), piece.begin() + (long)got * channels);
            if (r == DXA_OK) return 0;
        }
        return -1000;
    }
    XSource* src = nullptr;
    std::vector<uint8_t> extra, current;
};

TEST_F(XacDxa, RegistersBothTagsOnce)
{
    EXPECT_EQ(ZelDxa_QueryFormat(WAVE_FORMAT_XAC), 0);
    EXPECT_EQ(ZelDxa_QueryFormat(WAVE_FORMAT_XAC_MULTI), 0);
    EXPECT_EQ(xacdxa_register(), DXA_ERR_DUPLICATE);
    EXPECT_EQ(xacdxa_unregister(), 0);
    EXPECT_EQ(xacdxa_unregister(), DXA_ERR_NOT_REGISTERED);
    // Registers again because TearDown expects its own unregister to succeed.
    EXPECT_EQ(xacdxa_register(), 0);
}

TEST_F(XacDxa, Tag500DeliversEachFrameInPiecesAndEqualsTheCodec)
{
    auto frames = toneFrames(2, 5000);
    std::vector<int16_t> want = codecDecode(frames, 2);
    ASSERT_EQ(start(WAVE_FORMAT_XAC, 2, xacEncWaveExtra(1024, 1, 0, 0, 0)), 0);
    // Both helpers have given their references back by now, so the one user left is the open
    // source.
    EXPECT_EQ(xacDXusers(), 1);
    std::vector<int16_t> got;
    for (size_t i = 0; i < frames.size(); i++) {
        ASSERT_EQ(give(xacEncBlock500(frames[i])), 0);
        if (i == 0) {
            std::vector<int16_t> piece(200);
            uint32_t n = 0;
            ASSERT_EQ(xacdxa_decompress(src, piece.data(), nullptr, 100, &n), DXA_MORE_OUTPUT);
            EXPECT_EQ(n, 100u);
            got.insert(got.end(), piece.begin(), piece.end());
            // A request for zero frames must report zero and consume nothing. The piece isn't
            // appended, so a skipped sample would show in the final comparison.
            ASSERT_EQ(xacdxa_decompress(src, piece.data(), nullptr, 0, &n), DXA_MORE_OUTPUT);
            EXPECT_EQ(n, 0u);
            // 924 frames of the block remain, which makes nine pieces of 100 and one of 24.
            ASSERT_EQ(drain(&got, 100, 2), 0);
        } else {
            ASSERT_EQ(drain(&got, 4096, 2), 0);
        }
    }
    EXPECT_EQ(got, want);
}

TEST_F(XacDxa, Tag500RefusesASpareByteAndKeepsTheStream)
{
    auto frames = toneFrames(1, 3000);
    ASSERT_EQ(start(WAVE_FORMAT_XAC, 1, xacEncWaveExtra(1024, 1, 0, 0, 0)), 0);
    std::vector<uint8_t> spare = frames[0];
    spare.push_back(0);
    ASSERT_EQ(give(spare), 0);
    std::vector<int16_t> out(1024);
    uint32_t got = 12345;
    EXPECT_EQ(xacdxa_decompress(src, out.data(), nullptr, 1024, &got), XACDXA_ERR_BAD_INPUT);
    // A refused block leaves the caller's count as it was, so the odd start value must survive.
    EXPECT_EQ(got, 12345u);
    // The next block decodes.
    ASSERT_EQ(give(frames[1]), 0);
    std::vector<int16_t> pcm;
    EXPECT_EQ(drain(&pcm, 1024, 1), 0);
    EXPECT_EQ(pcm.size(), 1024u);
}

TEST_F(XacDxa, Tag501WalksItsFramesAndAcceptsAShortBlockEndingExactly)
{
    auto frames = toneFrames(2, 6 * 1024);
    std::vector<int16_t> want = codecDecode(frames, 2);
    ASSERT_EQ(frames.size(), 7u);
    ASSERT_EQ(start(WAVE_FORMAT_XAC_MULTI, 2, xacEncWaveExtra(1024, 4, 0, 0, 0)), 0);
    std::vector<int16_t> got;
    ASSERT_EQ(give(xacEncBlock501({frames.begin(), frames.begin() + 4})), 0);
    // 1500 doesn't divide the 1024 of a frame, so requests cross frame borders: 4096 comes out as
    // 1500, 1500 and 1096.
    ASSERT_EQ(drain(&got, 1500, 2), 0);
    EXPECT_EQ(got.size(), 4u * 2048);
    // Three frames where four are announced: accepted, with the PCM count of four.
    ASSERT_EQ(give(xacEncBlock501({frames.begin() + 4, frames.end()})), 0);
    std::vector<int16_t> tail;
    ASSERT_EQ(drain(&tail, 1 << 20, 2), 0);
    ASSERT_EQ(tail.size(), 4u * 2048);
    // Only the three frames really present have a reference to compare with. The fourth frame's
    // share is checked by count alone.
    got.insert(got.end(), tail.begin(), tail.begin() + 3 * 2048);
    EXPECT_EQ(got, want);
}

TEST_F(XacDxa, Tag501BadLengthsEndInTheErrorCodes)
{
    auto frames = toneFrames(1, 3 * 1024);
    ASSERT_EQ(start(WAVE_FORMAT_XAC_MULTI, 1, xacEncWaveExtra(1024, 3, 0, 0, 0)), 0);
    XacDxaState* s = (XacDxaState*)ZelDxa_GetXSourcePrivate(src);
    std::vector<int16_t> out(4096);
    uint32_t got = 0;
    // The deltas alter the announced length of the frame at the same position, leaving its data
    // alone. A code of 0 means the error record isn't compared for that case.
    struct Case {
        const char* name;
        std::vector<int> delta;
        int32_t code; // error record after the block
    };
    for (const Case& c :
         {Case{"frame one byte longer than its data", {1, 0, 0}, 0},
          Case{"last frame claims past the block", {0, 0, 5}, XACDX_ERR_BAD_BLOCK},
          Case{"first frame claims far past the block", {30000, 0, 0}, XACDX_ERR_BAD_BLOCK},
          Case{"frame one byte shorter than its data", {0, -1, 0}, XACDX_ERR_BAD_BLOCK}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(give(xacEncBlock501({frames.begin(), frames.begin() + 3}, c.delta)), 0);
        EXPECT_EQ(xacdxa_decompress(src, out.data(), nullptr, 4096, &got), XACDXA_ERR_BAD_INPUT);
        if (c.code) {
            EXPECT_EQ(s->error.code, c.code);
        }
    }
    // The stream goes on with the next good block.
    ASSERT_EQ(give(xacEncBlock501({frames.begin(), frames.begin() + 3})), 0);
    std::vector<int16_t> pcm;
    EXPECT_EQ(drain(&pcm, 4096, 1), 0);
    // Exactly three frames, so the refused blocks left no samples queued ahead of this one.
    EXPECT_EQ(pcm.size(), 3u * 1024);
}

TEST_F(XacDxa, BadFramesThroughTheAdapter)
{
    struct Case {
        const char* name;
        XacEncDamage damage;
    };
    ASSERT_EQ(start(WAVE_FORMAT_XAC, 1, xacEncWaveExtra(1024, 1, 0, 0, 0)), 0);
    XacDxaState* s = (XacDxaState*)ZelDxa_GetXSourcePrivate(src);
    for (const Case& c : {Case{"enhancement bit", XAC_DAMAGE_ENH_FLAG},
                          Case{"section end", XAC_DAMAGE_SECTION_PAST_END},
                          Case{"scale factor 127", XAC_DAMAGE_SCALE_FIRST_RANGE},
                          Case{"escape above 24", XAC_DAMAGE_ESCAPE_TOO_LONG}}) {
        SCOPED_TRACE(c.name);
        XacEncFrame f;
        f.ch[0].q[10] = 100000; // an escape in band 2
        // Coefficient 10 lies in band 2, so that band gets a scale factor.
        f.ch[0].scale[0][2] = 40;
        f.damage = c.damage;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(xacEncWriteFrame(f, &bytes), 0);
        ASSERT_EQ(give(bytes), 0);
        std::vector<int16_t> out(1025, 0x5a5a);
        uint32_t got = 77;
        EXPECT_EQ(xacdxa_decompress(src, out.data(), nullptr, 1024, &got), XACDXA_ERR_BAD_INPUT);
        EXPECT_EQ(got, 77u);
        EXPECT_EQ(s->error.code, XACDX_ERR_BAD_BLOCK);
        // Compares the whole buffer, not just the marker at its end: a bad frame must not leave
        // partial output.
        EXPECT_EQ(out, std::vector<int16_t>(1025, 0x5a5a));
    }
}

TEST_F(XacDxa, OpenChecksExtraBytesAndThePcmBound)
{
    struct Case {
        uint16_t tag;
        std::vector<uint8_t> extra;
        int want;
    };
    // e17 is copied before e15 loses its byte, so the two end up one below and one above the
    // accepted length.
    std::vector<uint8_t> e15 = xacEncWaveExtra(1024, 1, 0, 0, 0), e17 = e15;
    e15.pop_back();
    e17.push_back(0);
    // The bound lies at 1024 * 256 = 262144 frames for the multi tag. The larger products probe
    // 32-bit arithmetic: 32768 * 32768 frames of two 16-bit channels is 2^32 bytes, which would
    // wrap to 0. With the other tag a count of 60000 is accepted.
    for (const Case& c :
         {Case{WAVE_FORMAT_XAC, e15, XACDXA_ERR_BAD_INPUT},
          Case{WAVE_FORMAT_XAC, e17, XACDXA_ERR_BAD_INPUT},
          Case{WAVE_FORMAT_XAC_MULTI, xacEncWaveExtra(1024, 256, 0, 0, 0), 0},
          Case{WAVE_FORMAT_XAC_MULTI, xacEncWaveExtra(1024, 257, 0, 0, 0), XACDXA_ERR_TOO_LARGE},
          Case{WAVE_FORMAT_XAC_MULTI, xacEncWaveExtra(32768, 32768, 0, 0, 0), XACDXA_ERR_TOO_LARGE},
          Case{WAVE_FORMAT_XAC_MULTI, xacEncWaveExtra(65535, 65535, 0, 0, 0), XACDXA_ERR_TOO_LARGE},
          Case{WAVE_FORMAT_XAC, xacEncWaveExtra(1024, 60000, 0, 0, 0), 0},
          Case{WAVE_FORMAT_XAC, xacEncWaveExtra(1024, 1, 1, 0, 0), XACDXA_ERR_DECODER}}) {
        EXPECT_EQ(start(c.tag, 2, c.extra), c.want);
        // Close after a failed open gives the library reference back once, and twice is harmless.
        EXPECT_EQ(xacDXusers(), 1);
        // Fetched before closing and read after it, so the private state must outlive close and
        // lasts until the source is destroyed.
        XacDxaState* s = (XacDxaState*)ZelDxa_GetXSourcePrivate(src);
        EXPECT_EQ(xacdxa_close(src), 0);
        EXPECT_EQ(xacdxa_close(src), 0);
        EXPECT_EQ(s->decoder, nullptr);
        EXPECT_EQ(xacDXusers(), 0);
        ZelDxa_DestroyXSource(src);
        // Keeps TearDown from destroying the same source twice, should the test stop before the
        // next start.
        src = nullptr;
    }
    // Not closed here, so TearDown's user count also covers destroying a source whose open failed.
    EXPECT_EQ(start(WAVE_FORMAT_XAC, 3, xacEncWaveExtra(1024, 1, 0, 0, 0)), XACDXA_ERR_DECODER);
}

TEST_F(XacDxa, ABlockAskedAgainWithoutResetDecodesFromItsStart)
{
    auto frames = toneFrames(1, 2048);
    ASSERT_EQ(start(WAVE_FORMAT_XAC, 1, xacEncWaveExtra(1024, 1, 0, 0, 0)), 0);
    ASSERT_EQ(give(frames[0]), 0);
    std::vector<int16_t> a, b;
    ASSERT_EQ(drain(&a, 1024, 1), 0);
    ASSERT_EQ(drain(&b, 1024, 1), 0); // same block, the decoder moved on by one frame
    // Only the sizes are compared, because the decoder's carried state differs between the two
    // passes and the samples may too.
    EXPECT_EQ(a.size(), 1024u);
    EXPECT_EQ(b.size(), 1024u);
}

TEST_F(XacDxa, MonoSourceIntoAStereoDestinationThroughTheFramework)
{
    auto frames = toneFrames(1, 2048);
    // Decodes just the first frame on a fresh decoder, the same state the source starts from.
    std::vector<int16_t> want = codecDecode({frames[0]}, 1);
    ASSERT_EQ(start(WAVE_FORMAT_XAC, 1, xacEncWaveExtra(1024, 1, 0, 0, 0)), 0);
    ASSERT_EQ(give(frames[0]), 0);
    std::vector<int16_t> buffer(2 * 1024);
    AudioDst* dst = nullptr;
    ASSERT_EQ(ZelDxa_CreateAudioDst(&dst, buffer.data(), nullptr, 1024, 16, 2, 44100), 0);
    uint32_t done = 0;
    EXPECT_EQ(ZelDxa_dxS(src, dst, 1024, &done), DXA_OK);
    EXPECT_EQ(done, 1024u);
    for (int i = 0; i < 1024; i++) {
        // The mono sample must appear unchanged in both the left and the right slot.
        ASSERT_EQ(buffer[(size_t)(2 * i)], want[(size_t)i]);
        ASSERT_EQ(buffer[(size_t)(2 * i + 1)], want[(size_t)i]);
    }
    ZelDxa_DestroyAudioDst(dst);
}

} // namespace
