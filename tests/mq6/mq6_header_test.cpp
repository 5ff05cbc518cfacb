// The frame header: where the first partition starts, the key-frame fields by version and
// profile, scaling ratios, re-sizing, inter-frame fields, and the headers it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "mq6_decoder/mq6_decoder.h"
#include "tests/mq6/mq6_test_util.h"
#include "zel_util/zel_mem.h"

namespace {

// Each test describes a frame, has the encoder write its header, and calls the header parser
// directly, so the return values seen are the parser's own (-1, -4) and not the MQ6D codes of the
// frame layer. The bytes stay reachable through copy, which lets a test check where the parser
// placed the first partition.
struct HeaderFixture : ::testing::Test {
    Mq6DecoderHandle dec{16, 16};
    Mq6Encoder enc;
    std::unique_ptr<uint8_t[]> copy;
    std::vector<uint8_t> bytes;

    void SetUp() override
    {
        ASSERT_NE(dec.dec, nullptr);
        mq6e_init(&enc);
    }
    static Mq6EncFrame key(int version, int profile, int separate)
    {
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.version = version;
        f.profile = profile;
        f.separate_partition = separate;
        f.q_index = 17;
        f.mb_rows = f.display_rows = 2;
        f.mb_cols = f.display_cols = 3;
        return f;
    }
    // A non-void function cannot use the ASSERT macros, so a failed write is recorded with EXPECT
    // and the parse still runs; callers judge the returned code.
    int parse(const Mq6EncFrame& f)
    {
        EXPECT_EQ(mq6e_write_header(&enc, &f, &bytes), MQ6E_OK) << enc.error;
        return parse_bytes(bytes);
    }
    int parse_bytes(const std::vector<uint8_t>& b)
    {
        // The allocation is exactly as long as the header, so a memory checker can see a read past
        // its end. It must stay alive after the parse, because bool_first.buffer points into it.
        copy.reset(new uint8_t[b.size()]);
        std::memcpy(copy.get(), b.data(), b.size());
        dec->frame_data = copy.get();
        dec->frame_size = (uint32_t)b.size();
        // The parser starts from state that its caller prepares: the data pointer, the size and
        // the bit reader must all refer to the same copy.
        mq6_bits_start(&dec->header_bits, copy.get(), (uint32_t)b.size());
        return mq6d_parse_frame_header(dec.dec);
    }
};

TEST_F(HeaderFixture, Version8WithoutSeparatePartition)
{
    Mq6EncFrame f = key(8, 1, 0);
    f.adaptive_filter = 1;
    f.variance_bits = 3;
    f.mv_threshold_bits = 5;
    f.tap_set = 11;
    ASSERT_EQ(parse(f), 0);
    // Two header bytes come before the first partition here. With an offset field the tests below
    // expect 4, so the field takes two bytes.
    EXPECT_EQ(dec->bool_first.buffer, copy.get() + 2);
    EXPECT_EQ(dec->filter_mode, 2);
    EXPECT_EQ(dec->variance_threshold, 3u);
    EXPECT_EQ(dec->mv_threshold_bits, 5);
    EXPECT_EQ(dec->tap_set, 11);
    EXPECT_EQ(dec->quant->q_index, 17u);
    EXPECT_EQ(dec->quant->factors[0], 140);
    EXPECT_EQ(dec->coded_width, 48u);
    EXPECT_EQ(dec->coded_height, 32u);
}

TEST_F(HeaderFixture, Version6ShiftsTheVarianceAndUsesTapSet16)
{
    Mq6EncFrame f = key(6, 1, 1);
    f.adaptive_filter = 1;
    f.variance_bits = 3;
    f.tap_set = 11;
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->bool_first.buffer, copy.get() + 4);
    // Version 6 shifts the coded value left by 5: 3 << 5 = 96. Version 8 above keeps the plain 3.
    EXPECT_EQ(dec->variance_threshold, 96u);
    EXPECT_EQ(dec->tap_set, 16);
}

TEST_F(HeaderFixture, ProfileZeroAlwaysCarriesTheOffsetAndNoFilterFields)
{
    // Planted values: profile 0 carries no filter fields, so 7 and 9 must survive the parse.
    dec->filter_mode = 7;
    dec->tap_set = 9;
    Mq6EncFrame f = key(8, 0, 0);
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->bool_first.buffer, copy.get() + 4);
    // The token partition follows; empty here, it is one zero byte.
    EXPECT_EQ(dec->partition_offset + 1, (uint32_t)bytes.size());
    EXPECT_EQ(dec->filter_mode, 7);
    EXPECT_EQ(dec->tap_set, 9);
}

TEST_F(HeaderFixture, ScalingRatios)
{
    Mq6EncFrame f = key(8, 1, 0);
    f.mb_cols = 20;
    f.mb_rows = 15;
    f.display_cols = 25;
    f.display_rows = 20;
    ASSERT_EQ(parse(f), 0);
    // The ratio is the smallest that covers the display size. Across, 20 * 5 / 4 = 25 fits
    // exactly, giving 5:4. Down, 15 * 5 / 4 = 18.75 falls short of 20, so 5:3 is taken.
    EXPECT_EQ(dec->h_out, 5u);
    EXPECT_EQ(dec->h_in, 4u);
    EXPECT_EQ(dec->v_out, 5u);
    EXPECT_EQ(dec->v_in, 3u);
    EXPECT_EQ(dec->display_width, 400u);
    f.display_cols = 41; // 100 < 123: 2:1
    f.display_rows = 15; // 1:1
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->h_out, 2u);
    EXPECT_EQ(dec->h_in, 1u);
    EXPECT_EQ(dec->v_out, 1u);
    EXPECT_EQ(dec->v_in, 1u);
}

TEST_F(HeaderFixture, SameGridKeepsTheBuffersAndANewOutputSizeBlanksTheScaledFrame)
{
    Mq6DecoderHandle other(100, 100); // declared size differs: a scaled frame exists
    Mq6Decoder* saved = dec.dec;
    // Lends the other decoder to the fixture, so that parse() and the dec-> checks work on the one
    // that has a scaled frame.
    dec.dec = other.dec;
    Mq6EncFrame f = key(8, 1, 0);
    ASSERT_EQ(parse(f), 0);
    uint8_t* base = dec->new_base;
    Yv12Buffer* scaled = dec->scaled_frame;
    ASSERT_NE(scaled->allocation, nullptr);
    std::memset(scaled->y, 99, 16);
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->new_base, base);
    EXPECT_EQ(scaled->y[0], 99); // same output size: not blanked
    // The coded grid stays 3 x 2 while the output grows to 4 columns: the reference buffers are
    // kept, but the old scaled picture no longer fits and is cleared.
    f.display_cols = 4;
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->new_base, base);
    EXPECT_EQ(scaled->y[0], 0);
    f.mb_cols = 5;
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->coded_width, 80u);
    EXPECT_EQ(dec->block_cols, 10u);
    dec.dec = saved;
}

TEST_F(HeaderFixture, InterFrameFields)
{
    Mq6EncFrame k = key(8, 1, 0);
    k.bicubic = 1;
    k.tap_set = 4;
    ASSERT_EQ(parse(k), 0);
    Mq6EncFrame f = k;
    f.key = 0;
    f.q_index = 40;
    f.golden_refresh = 1;
    f.loop_filter = 1;
    f.loop_filter_selector = 1;
    f.filter_settings = 0;
    f.adaptive_filter = 1; // not coded: the settings flag is 0
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->frame_type, 1);
    EXPECT_EQ(dec->bool_first.buffer, copy.get() + 1);
    EXPECT_EQ(dec->golden_refresh, 1u);
    // Flag and selector both set give 3. Further down the flag is cleared while the selector stays
    // 1, and the result is 0.
    EXPECT_EQ(dec->pred_loop_filter, 3);
    EXPECT_EQ(dec->filter_mode, 1);
    EXPECT_EQ(dec->tap_set, 4);
    EXPECT_EQ(dec->quant->q_index, 40u);
    f.filter_settings = 1;
    f.variance_bits = 3;
    f.tap_set = 2;
    f.loop_filter = 0;
    f.separate_partition = 1;
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->bool_first.buffer, copy.get() + 3);
    EXPECT_EQ(dec->pred_loop_filter, 0);
    EXPECT_EQ(dec->filter_mode, 2);
    EXPECT_EQ(dec->variance_threshold, 3u); // inter frames never shift it
    EXPECT_EQ(dec->tap_set, 2);
}

TEST_F(HeaderFixture, InterFrameOfVersion7UsesTapSet16)
{
    Mq6EncFrame k = key(7, 2, 0);
    k.tap_set = 4;
    ASSERT_EQ(parse(k), 0);
    EXPECT_EQ(dec->tap_set, 16);
    // Overwrites what the key frame left, so that the 16 below can come only from the inter
    // header.
    dec->tap_set = 3;
    Mq6EncFrame f = k;
    f.key = 0;
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(dec->tap_set, 16);
}

TEST_F(HeaderFixture, RefusedHeaders)
{
    Mq6EncFrame f = key(9, 1, 0);
    EXPECT_EQ(parse(f), -1);
    f = key(8, 1, 0);
    f.mb_rows = 0;
    EXPECT_EQ(parse(f), -4);
    f = key(8, 1, 0);
    f.mb_cols = 5;
    // The limit is inclusive: 5 columns are 80 pixels and refused, 4 are exactly 64 and accepted.
    // It stays in force for the rest of the test, whose 48 x 32 frames fit.
    mq6d_set_max_size(dec.dec, 64, 64);
    EXPECT_EQ(parse(f), -4);
    f.mb_cols = 4;
    EXPECT_EQ(parse(f), 0);
    f = key(8, 1, 1);
    ASSERT_EQ(mq6e_write_header(&enc, &f, &bytes), MQ6E_OK);
    // The offset names the (one-byte, empty) token partition: cut it and one more byte.
    ASSERT_EQ(parse_bytes(bytes), 0);
    ASSERT_EQ(dec->partition_offset + 1, bytes.size());
    // The offset is size - 1 and the cut data is size - 2 long, so the partition would start one
    // byte past the end.
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 2);
    EXPECT_EQ(parse_bytes(cut), -4);
    // Through the frame layer these are header errors.
    EXPECT_EQ(mq6_test_decode(dec.dec, cut), MQ6D_ERR_HEADER);
    f = key(9, 1, 0);
    ASSERT_EQ(mq6e_write_header(&enc, &f, &bytes), MQ6E_OK);
    EXPECT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_ERR_HEADER);
}

TEST(Mq6Resize, FailedResizeRefusesFramesUntilTheNextGoodKeyFrame)
{
    Mq6DecoderHandle dec(16, 16);
    Mq6Encoder enc;
    mq6e_init(&enc);
    Mq6EncPicture pic = mq6_test_make_picture(64, 32, 5);
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    ASSERT_EQ(mq6e_describe_key_picture(&pic, 40, &f), MQ6E_OK);
    std::vector<uint8_t> key;
    ASSERT_EQ(mq6e_write_frame(&enc, &f, &key), MQ6E_OK);
    Mq6EncFrame inter = f;
    inter.key = 0;
    std::vector<uint8_t> inter_bytes;
    ASSERT_EQ(mq6e_write_header(&enc, &inter, &inter_bytes), MQ6E_OK);
    for (uint32_t nth = 1; nth <= 6; nth++) {
        // Makes the nth allocation of the re-size fail. The hook is cleared right after the
        // decode, so it cannot reach the calls that follow.
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        int rc = mq6_test_decode(dec.dec, key);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        EXPECT_EQ(rc, MQ6D_ERR_HEADER) << nth;
        // The failed size must not count as current. If it did, the next pass would see an
        // unchanged size, skip the allocations and miss its planned failure.
        EXPECT_EQ(dec->size_valid, 0u);
        EXPECT_EQ(mq6_test_decode(dec.dec, inter_bytes), MQ6D_ERR_NO_KEY_FRAME);
    }
    ASSERT_EQ(mq6_test_decode(dec.dec, key), MQ6D_OK);
    EXPECT_EQ(dec->coded_width, 64u);
    EXPECT_EQ(mq6_test_decode(dec.dec, inter_bytes), MQ6D_OK);
}

} // namespace
