// The instance and frame layer: hand-worked pixels, field macroblocks, what it refuses
// (with its log lines), the bad-frames statistics file, truncated frames, timing.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "mq6_decoder/mq6_log.h"
#include "tests/mq6/mq6_clip_util.h"
#include "tests/mq6/mq6_test_util.h"
#include "zel_util/zel_log.h"

namespace {

// Collects log output for as long as it lives. The constructor hands its own address to the hook
// and the destructor takes the hook out, so the object must stay where it was built and only one
// can be active at a time. Lines are joined with nothing added between them, and each is cut at
// 511 characters.
struct LogCapture {
    std::string text;
    static int hook(void* ctx, int, const char* format, va_list args)
    {
        char line[512];
        std::vsnprintf(line, sizeof line, format, args);
        ((LogCapture*)ctx)->text += line;
        return 0;
    }
    LogCapture() { zel_log_set_hook(hook, this); }
    ~LogCapture() { zel_log_set_hook(nullptr, nullptr); }
};

// A key frame of one macroblock, 16 x 16 pixels, in mode 1 with its levels at zero. It decodes to
// a flat 128, so a test sets only the levels it wants to see.
Mq6EncFrame one_mb_frame(int q)
{
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    f.q_index = q;
    f.mb_rows = f.mb_cols = f.display_rows = f.display_cols = 1;
    f.mbs.assign(1, Mq6EncMb{});
    f.mbs[0].mode = 1;
    return f;
}

// Uses a fresh encoder on each call, so a frame written here owes nothing to earlier ones. Inter
// headers need an encoder that has already written a key frame, so the tests that want them keep
// their own.
std::vector<uint8_t> write(const Mq6EncFrame& f)
{
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK) << enc.error;
    return bytes;
}

uint8_t pixel(const Yv12Buffer* f, int plane, int x, int y)
{
    const uint8_t* p = plane == 0 ? f->y : plane == 1 ? f->u : f->v;
    return p[(size_t)y * (plane ? f->uv_stride : f->y_stride) + x];
}

TEST(Mq6Pixels, HandWorkedIntraValues)
{
    Mq6EncFrame f = one_mb_frame(0);
    f.mbs[0].levels[0][0] = 1; // luma DC 1 at quantiser 0: residual (188 + 15) >> 5 = 6
    f.mbs[0].levels[1][0] = 1;
    f.mbs[0].levels[2][0] = 1;
    f.mbs[0].levels[3][0] = 1;
    f.mbs[0].levels[4][0] = 128; // the U predictor is 128: a zero difference
    f.mbs[0].levels[5][0] = 0;   // V: -128 from the predictor
    Mq6DecoderHandle dec(16, 16);
    Mq6Capture cap;
    cap.attach(dec.dec);
    ASSERT_EQ(mq6_test_decode(dec.dec, write(f)), MQ6D_OK);
    // All four blocks carry DC 1, so the whole luma plane is 128 + 6 = 134.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) ASSERT_EQ(pixel(dec->last_frame, 0, x, y), 134);
    // 128 x 188 / 32 is far above 127: the pixel saturates.
    EXPECT_EQ(pixel(dec->last_frame, 1, 3, 3), 255);
    EXPECT_EQ(pixel(dec->last_frame, 2, 3, 3), 128);
    ASSERT_EQ(cap.mbs.size(), 1u);
    // The captured level is the DC with its predictor added, 128, though the difference coded for
    // it was 0.
    EXPECT_EQ(cap.mbs[0].levels[4][0], 128);
}

TEST(Mq6Pixels, FieldMacroblockInterleavesTheLumaBlocks)
{
    Mq6EncFrame f = one_mb_frame(63);
    f.interlaced = 1;
    f.field_prob = 100;
    f.mbs[0].field = 1;
    // With 15 added for rounding, (320 + 15) >> 5 = 10 and (-320 + 15) >> 5 = -10, since the shift
    // rounds down. Blocks 0 and 1 fill the even rows with 138, blocks 2 and 3 the odd rows with
    // 118.
    const int16_t dc[4] = {40, 40, -40, -40}; // factor 8: residual 10 and -10
    for (int b = 0; b < 4; b++) f.mbs[0].levels[b][0] = dc[b];
    Mq6DecoderHandle dec(16, 16);
    ASSERT_EQ(mq6_test_decode(dec.dec, write(f)), MQ6D_OK);
    EXPECT_EQ(dec->interlaced, 1u);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(pixel(dec->last_frame, 0, x, y), y % 2 ? 118 : 138) << x << "," << y;
    // The same levels frame-coded put blocks 0, 1 above blocks 2, 3.
    f.mbs[0].field = 0;
    ASSERT_EQ(mq6_test_decode(dec.dec, write(f)), MQ6D_OK);
    for (int y = 0; y < 16; y++) ASSERT_EQ(pixel(dec->last_frame, 0, 5, y), y < 8 ? 138 : 118);
}

TEST(Mq6Frames, RefusedFramesSayWhy)
{
    Mq6DecoderHandle dec(16, 16);
    LogCapture log;
    Mq6EncFrame f = one_mb_frame(10);
    std::vector<uint8_t> key = write(f);
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> tmp; // the encoder writes inter headers only after a key frame
    ASSERT_EQ(mq6e_write_frame(&enc, &f, &tmp), MQ6E_OK);
    Mq6EncFrame inter = f;
    inter.key = 0;
    std::vector<uint8_t> inter_bytes;
    ASSERT_EQ(mq6e_write_header(&enc, &inter, &inter_bytes), MQ6E_OK);
    // Only the decoder lacks a key frame; the header comes from an encoder that has one behind it.
    EXPECT_EQ(mq6_test_decode(dec.dec, inter_bytes), MQ6D_ERR_NO_KEY_FRAME);
    EXPECT_NE(log.text.find("before the first key frame"), std::string::npos);
    ASSERT_EQ(mq6_test_decode(dec.dec, key), MQ6D_OK);
    // Profile 1 without a separate partition has no place for Huffman codes.
    Mq6EncFrame huff = f;
    huff.huffman = 1;
    huff.separate_partition = 0;
    std::vector<uint8_t> huff_bytes;
    ASSERT_EQ(mq6e_write_header(&enc, &huff, &huff_bytes), MQ6E_OK);
    EXPECT_EQ(mq6_test_decode(dec.dec, huff_bytes), MQ6D_ERR_UNSUPPORTED);
    EXPECT_NE(log.text.find("Huffman-coded frame without a token partition"), std::string::npos);
    EXPECT_EQ(mq6d_decode_frame(dec.dec, nullptr, 10), MQ6D_ERR_FORMAT);
    EXPECT_EQ(mq6d_decode_frame(dec.dec, key.data(), 0), MQ6D_ERR_FORMAT);
    // The last good picture stays.
    EXPECT_EQ(pixel(dec->last_frame, 0, 0, 0), 128);
}

// Key frames refused for their headers (a version above 8, no macroblock rows, Huffman
// tokens without a partition) leave every header field as it was: the inter frames that
// follow decode as if the refused frames had never come.
TEST(Mq6Frames, ARefusedKeyFrameHeaderChangesNothing)
{
    Mq6MovingClip clip = mq6_test_moving_clip(32, 32, 4, 4, 0, 1, 0);
    ASSERT_EQ(clip.frames.size(), 4u);
    std::vector<std::vector<uint8_t>> refused;
    std::vector<uint8_t> version = clip.frames[0];
    version[1] = 0xFF; // version 31, profile 3, interlaced
    refused.push_back(version);
    struct Variant {
        int version, profile, interlaced, rows, scaling_mode, huffman;
    } variants[] = {{6, 0, 1, 0, 3, 0}, {7, 2, 1, 2, 2, 1}};
    // The first variant has no macroblock rows, the second asks for Huffman tokens. Their version,
    // profile and interlaced values all differ from the clip's 8, 1 and 0, so a field taken over
    // before the refusal would show in the comparisons below.
    for (const Variant& v : variants) {
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.version = v.version;
        f.profile = v.profile;
        f.interlaced = v.interlaced;
        f.mb_rows = v.rows;
        f.mb_cols = f.display_rows = f.display_cols = 2;
        f.scaling_mode = v.scaling_mode;
        f.huffman = v.huffman;
        Mq6Encoder enc;
        mq6e_init(&enc);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(mq6e_write_header(&enc, &f, &bytes), MQ6E_OK);
        // Zeros after the header keep the data from ending right there, so the refusal is for the
        // header's values and not for its length.
        bytes.resize(bytes.size() + 16, 0);
        refused.push_back(bytes);
    }
    Mq6DecoderHandle dec(32, 32), reference(32, 32);
    ASSERT_EQ(mq6_test_decode(dec.dec, clip.frames[0]), MQ6D_OK);
    ASSERT_EQ(mq6_test_decode(reference.dec, clip.frames[0]), MQ6D_OK);
    // Only dec gets these frames, between the shared key frame and the inter frames; reference
    // shows what decoding gives without them.
    for (const auto& bytes : refused) EXPECT_LT(mq6_test_decode(dec.dec, bytes), 0);
    EXPECT_EQ(dec->version, reference->version);
    EXPECT_EQ(dec->profile, reference->profile);
    EXPECT_EQ(dec->interlaced, reference->interlaced);
    EXPECT_EQ(dec->scaling_mode, reference->scaling_mode);
    EXPECT_EQ(dec->huffman_tokens, reference->huffman_tokens);
    for (size_t n = 1; n < clip.frames.size(); n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(mq6_test_decode(dec.dec, clip.frames[n]), MQ6D_OK);
        ASSERT_EQ(mq6_test_decode(reference.dec, clip.frames[n]), MQ6D_OK);
        const Yv12Buffer *a = dec->last_frame, *b = reference->last_frame;
        // The whole allocation is compared, borders included, since inter prediction may read from
        // them.
        EXPECT_EQ(std::memcmp(a->allocation, b->allocation, (size_t)a->frame_size), 0);
    }
}

TEST(Mq6Frames, StartRefusesSizesOutOfBounds)
{
    mq6_test_global_init();
    LogCapture log;
    // Not null and never followed: the first refusal must overwrite it with null. A side of 4096
    // is accepted and 4097 is not, and stopping a decoder that is already null returns 0.
    Mq6Decoder* dec = reinterpret_cast<Mq6Decoder*>(1);
    for (auto size : {std::pair{4097, 16}, std::pair{16, 4097}, std::pair{-16, 16}}) {
        EXPECT_EQ(mq6d_start(&dec, size.first, size.second), -2);
        EXPECT_EQ(dec, nullptr);
    }
    EXPECT_NE(log.text.find("refused"), std::string::npos);
    ASSERT_EQ(mq6d_start(&dec, 4096, 16), 0);
    EXPECT_EQ(mq6d_stop(&dec), 0);
    EXPECT_EQ(dec, nullptr);
    EXPECT_EQ(mq6d_stop(&dec), 0);
}

TEST(Mq6Frames, StreamWithoutDeclaredSizeTakesTheKeyFramesSize)
{
    mq6_test_global_init();
    Mq6Decoder* dec = nullptr;
    ASSERT_EQ(mq6d_start(&dec, 0, 0), 0);
    ASSERT_NE(dec, nullptr);
    std::vector<uint8_t> key = write(one_mb_frame(20));
    Mq6EncFrame inter = one_mb_frame(20);
    inter.key = 0;
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    Mq6EncFrame first = one_mb_frame(20); // the encoder writes inter headers after a key frame
    // Serves only to bring the encoder past a key frame; the next call puts the inter header in
    // bytes instead.
    ASSERT_EQ(mq6e_write_frame(&enc, &first, &bytes), MQ6E_OK);
    ASSERT_EQ(mq6e_write_header(&enc, &inter, &bytes), MQ6E_OK);
    EXPECT_EQ(mq6_test_decode(dec, bytes), MQ6D_ERR_NO_KEY_FRAME);
    // With 0 x 0 declared, the picture size comes from this key frame, 16 x 16. No size was
    // requested, so nothing is scaled and scaled_frame stays without memory.
    ASSERT_EQ(mq6_test_decode(dec, key), MQ6D_OK);
    EXPECT_EQ(dec->last_frame->y_width, 16);
    EXPECT_EQ(dec->scaled_frame->allocation, nullptr);
    mq6d_stop(&dec);
}

TEST(Mq6Frames, TruncatedFramesStayInsideTheirBytes)
{
    Mq6EncPicture pic = mq6_test_make_picture(48, 32, 9);
    for (int profile : {0, 1}) {
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.profile = profile;
        ASSERT_EQ(mq6e_describe_key_picture(&pic, 45, &f), MQ6E_OK);
        std::vector<uint8_t> bytes = write(f);
        Mq6DecoderHandle dec(48, 32);
        mq6d_loglevel = ZELLOG_NONE;
        // Cuts at each length up to 16, then in steps that grow by one per 16 bytes, which keeps
        // long frames quick to test.
        for (size_t n = 1; n < bytes.size(); n += 1 + n / 16) {
            // A vector of just the cut length, so a read past it leaves the heap block, where a
            // sanitizer sees it.
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (long)n);
            int rc = mq6_test_decode(dec.dec, cut);
            // A cut may fail in the header; beyond that, zeros are read for the lost bytes and
            // decoding ends normally. The check does not stop the test on failure, so the log
            // level is still put back below.
            EXPECT_TRUE(rc == MQ6D_OK || rc == MQ6D_ERR_HEADER) << n << ": " << rc;
        }
        mq6d_loglevel = ZELLOG_ERROR;
    }
}

TEST(Mq6Frames, BadFramesGoOnlyToTheConfiguredFolder)
{
    namespace fs = std::filesystem;
    // The process id keeps test runs side by side out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("mq6_badframes_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path here = fs::current_path() / "badframes.stt";
    // A file left by an earlier run would make the checks for its absence fail.
    fs::remove(here);
    Mq6EncPicture pic = mq6_test_make_picture(48, 32, 2);
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    f.separate_partition = 0; // tokens in the first partition, so a cut frame is read past
    ASSERT_EQ(mq6e_describe_key_picture(&pic, 50, &f), MQ6E_OK);
    std::vector<uint8_t> bytes = write(f);
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (long)bytes.size() / 2);
    Mq6DecoderHandle dec(48, 32);
    ASSERT_EQ(mq6_test_decode(dec.dec, cut), MQ6D_OK); // decoded and shown all the same
    EXPECT_GT(dec->bool_first.position, cut.size());
    EXPECT_FALSE(fs::exists(here));
    mq6d_set_badframes_folder(dec.dec, dir.c_str());
    uint32_t counter = mq6_badframes_counter;
    ASSERT_EQ(mq6_test_decode(dec.dec, cut), MQ6D_OK);
    ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK); // whole: no line
    // The counter goes up for both frames decoded since the folder was set, but only the cut one
    // writes a line. That line holds the count from before it was raised.
    EXPECT_EQ(mq6_badframes_counter, counter + 2);
    std::ifstream in(dir / "badframes.stt");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    int c = -1, pos = -1, size = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &c, &pos, &size), 3);
    EXPECT_EQ(c, (int)counter);
    EXPECT_GT(pos, size);
    EXPECT_EQ(size, (int)cut.size());
    EXPECT_EQ(line.size(), 27u); // three fields of 8 and their blanks
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_FALSE(fs::exists(here));
    fs::remove_all(dir);
}

TEST(Mq6Frames, TimingAndQuantiserAverage)
{
    Mq6DecoderHandle dec(16, 16);
    std::vector<uint8_t> bytes = write(one_mb_frame(33));
    // Without a clock rate no time can be worked out, so the duration must come out as 0 rather
    // than divide by it.
    dec->cpu_mhz = 0;
    ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
    EXPECT_EQ(dec->decode_us, 0u);
    EXPECT_EQ(dec->avg_q, 33u);
    EXPECT_EQ(dec->key_frame_seen, 1u);
    // At 1 MHz a tick counts as a microsecond, so even this short decode gives more than 0. The
    // average starts from this first real measurement instead of mixing it with the earlier 0.
    dec->cpu_mhz = 1;
    ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
    EXPECT_GT(dec->decode_us, 0u);
    EXPECT_EQ(dec->decode_avg_us, dec->decode_us);
}

} // namespace
