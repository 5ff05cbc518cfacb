// Size figures and arrays, scan order and block contexts, DC context probabilities, the
// quantiser record, the routine slots and the clock ratings, on the design's worked values.
#include <gtest/gtest.h>

#include <cstring>

#include "mq6_decoder/mq6_alloc.h"
#include "mq6_decoder/mq6_clock.h"
#include "mq6_decoder/mq6_context.h"
#include "mq6_decoder/mq6_idct.h"
#include "mq6_decoder/mq6_mbloop.h"
#include "mq6_decoder/mq6_slots.h"
#include "mq6_decoder/mq6_tables.h"
#include "tests/mq6/mq6_columns.h"
#include "tests/mq6/mq6_test_util.h"
#include "zel_util/zel_mem.h"

namespace {

TEST(Mq6Sizes, QcifFigures)
{
    Mq6DecoderHandle dec(176, 144);
    ASSERT_NE(dec.dec, nullptr);
    EXPECT_EQ(dec->block_cols, 22u);
    EXPECT_EQ(dec->block_rows, 18u);
    EXPECT_EQ(dec->block_total, 22u * 18 * 3 / 2);
    // The strides add 48 luma pixels of border per side, 176 + 96 = 272, and half of that for
    // chroma, 88 + 48 = 136. The macroblock grid has six extra rows and columns: 9 + 6 and 11 + 6.
    EXPECT_EQ(dec->y_stride, 272u);
    EXPECT_EQ(dec->uv_stride, 136u);
    EXPECT_EQ(dec->mb_rows, 15u);
    EXPECT_EQ(dec->mb_cols, 17u);
    EXPECT_EQ(dec->mb_count, 15u * 17);
    EXPECT_EQ(dec->u_offset, 240u * 272);
    // The U plane takes a quarter of the luma size, 120 x 136 = 240 x 272 / 4, so V starts at 5/4
    // of it.
    EXPECT_EQ(dec->v_offset, 240u * 272 * 5 / 4);
    // The plane offsets are where the frame buffers put their planes.
    EXPECT_EQ(dec->last_frame->u - dec->last_base,
              (ptrdiff_t)(dec->u_offset + 24 * dec->uv_stride + 24));
    EXPECT_EQ(dec->last_frame->v - dec->last_base,
              (ptrdiff_t)(dec->v_offset + 24 * dec->uv_stride + 24));
    // Offsets to neighbouring macroblocks in an array with mb_cols = 17 entries per row: -17 is
    // above, -1 left, -18 above left, -34 two rows up. Another picture width needs other figures.
    const int32_t near[12] = {-17, -1, -18, -16, -34, -2, -19, -35, -33, -15, -36, -32};
    EXPECT_EQ(0, std::memcmp(dec->near_mv_offsets, near, sizeof near));
    EXPECT_EQ(dec->scaled_frame->allocation, nullptr); // declared size = coded size
}

TEST(Mq6Sizes, DeclaredSizeNotAMultipleOfSixteen)
{
    // Blocks round down, 350 / 8 = 43, while macroblocks cover the size rounded up to 16: 352 x
    // 208 gives 22 + 6 columns and 13 + 6 rows.
    Mq6DecoderHandle dec(350, 200);
    ASSERT_NE(dec.dec, nullptr);
    EXPECT_EQ(dec->block_cols, 43u);
    EXPECT_EQ(dec->block_rows, 25u);
    EXPECT_EQ(dec->mb_rows, 19u);
    EXPECT_EQ(dec->mb_cols, 28u);
}

TEST(Mq6Sizes, ScaledFrameOnlyWhenTheCodedSizeDiffers)
{
    Mq6DecoderHandle dec(176, 144);
    ASSERT_NE(dec.dec, nullptr);
    struct Case {
        uint32_t req_w, req_h, w, h;
        bool scaled;
    };
    const Case cases[] = {{176, 144, 176, 144, false},
                          {0, 0, 176, 144, false},
                          {176, 144, 176, 160, true},
                          {160, 144, 176, 144, true}};
    // One decoder is sized again for each case, so mq6d_alloc_for_size must cope with arrays that
    // are already there. A requested size of 0 counts as no request, and one differing dimension
    // is enough to need a scaled frame.
    for (const Case& c : cases) {
        dec->requested_width = c.req_w;
        dec->requested_height = c.req_h;
        dec->coded_width = c.w;
        dec->coded_height = c.h;
        ASSERT_EQ(mq6d_alloc_for_size(dec.dec), 0);
        EXPECT_EQ(dec->scaled_frame->allocation != nullptr, c.scaled) << c.req_w << "x" << c.req_h;
        if (c.scaled) {
            EXPECT_EQ(dec->scaled_frame->y_width, (int32_t)c.req_w);
            EXPECT_EQ(dec->scaled_frame->border, 16);
        }
    }
}

TEST(Mq6Sizes, FailedAllocationLeavesNoArrays)
{
    Mq6DecoderHandle dec(64, 64);
    ASSERT_NE(dec.dec, nullptr);
    // Each round makes a different allocation inside the call fail, from the first to the eighth.
    // Whichever it is, the arrays made before it must be gone and their pointers null. The fault
    // is then disarmed, and the last call shows that the decoder can still be sized.
    for (uint32_t nth = 1; nth <= 8; nth++) {
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        int rc = mq6d_alloc_for_size(dec.dec);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        EXPECT_EQ(rc, -1) << nth;
        EXPECT_EQ(dec->coef_buffer, nullptr);
        EXPECT_EQ(dec->mb_modes, nullptr);
        EXPECT_EQ(dec->last_frame, nullptr);
        EXPECT_EQ(dec->new_base, nullptr);
    }
    EXPECT_EQ(mq6d_alloc_for_size(dec.dec), 0);
}

struct ScanFixture : ::testing::Test {
    Mq6DecoderHandle dec{16, 16};
};

TEST_F(ScanFixture, ProgressiveBandsGiveTheZigzagScan)
{
    for (int version : {6, 7, 8}) {
        dec->version = (uint8_t)version;
        mq6d_build_scan_order(dec.dec, mq6_scan_bands_progressive);
        for (int i = 0; i < 64; i++) {
            // Positions are counted in zigzag order, so the identity is the zigzag scan itself.
            // The limit is the highest position met so far in the scan, plus one from version 7
            // on.
            ASSERT_EQ(dec->scan_order[i], i);
            ASSERT_EQ(dec->eob_limit[i], i + (version > 6 ? 1 : 0));
        }
    }
}

TEST_F(ScanFixture, InterlacedScan)
{
    const uint8_t expected[64] = {0,  2,  1,  3,  4,  5,  8,  9,  10, 11, 20, 7,  21, 12, 19, 35,
                                  6,  18, 22, 34, 23, 36, 13, 17, 33, 37, 48, 14, 24, 16, 25, 32,
                                  38, 47, 49, 15, 31, 26, 30, 39, 46, 50, 57, 27, 29, 40, 41, 45,
                                  51, 28, 42, 43, 56, 58, 44, 52, 53, 54, 55, 59, 60, 61, 62, 63};
    dec->version = 6;
    mq6d_build_scan_order(dec.dec, mq6_scan_bands_interlaced);
    EXPECT_EQ(0, std::memcmp(dec->scan_order, expected, 64));
    EXPECT_EQ(dec->eob_limit[1], 2);
    dec->version = 7;
    mq6d_build_scan_order(dec.dec, mq6_scan_bands_interlaced);
    EXPECT_EQ(dec->eob_limit[1], 3);
}

TEST_F(ScanFixture, BandTablesOfOneBandAndALatePositionFirst)
{
    uint8_t bands[64];
    // With all positions in one band, ties keep their ascending order. Moving position 63 to band
    // 0 then puts it right after position 0, which stays first although its band is 15. From there
    // on the limit is 63 + 1 = 64.
    std::memset(bands, 15, sizeof bands);
    dec->version = 6;
    mq6d_build_scan_order(dec.dec, bands);
    for (int i = 0; i < 64; i++) ASSERT_EQ(dec->scan_order[i], i);
    bands[63] = 0;
    dec->version = 8;
    mq6d_build_scan_order(dec.dec, bands);
    EXPECT_EQ(dec->scan_order[1], 63);
    for (int i = 1; i < 64; i++) ASSERT_EQ(dec->eob_limit[i], 64);
}

TEST_F(ScanFixture, DcContextProbabilities)
{
    std::memset(dec->dc_probs, 128, sizeof dec->dc_probs);
    mq6d_derive_dc_context_probs(dec.dec);
    const uint8_t luma0[5] = {194, 1, 210, 187, 163};
    EXPECT_EQ(0, std::memcmp(dec->dc_ctx_probs[0][0], luma0, 5));
    dec->dc_probs[0][0] = 255;
    // The context probabilities are derived copies, so a change in dc_probs shows only after
    // another call.
    mq6d_derive_dc_context_probs(dec.dec);
    EXPECT_EQ(dec->dc_ctx_probs[0][2][0], 125);
    for (int p : {1, 255})
        for (int n = 0; n < 5; n++) {
            std::memset(dec->dc_probs, p, sizeof dec->dc_probs);
            mq6d_derive_dc_context_probs(dec.dec);
            for (int c = 0; c < 3; c++) ASSERT_GE(dec->dc_ctx_probs[1][c][n], 1);
        }
}

TEST_F(ScanFixture, ResetsMatchNoReference)
{
    dec->above_ctx[0][0] = {1, 0, 55};
    dec->left_ctx[3] = {1, 2, -9};
    dec->last_dc[0][1] = 7;
    mq6d_reset_above_context(dec.dec);
    mq6d_reset_left_context(dec.dec);
    for (uint32_t i = 0; i < dec->block_cols + 8; i++) {
        EXPECT_EQ(dec->above_ctx[0][i].ref_frame, 4);
        EXPECT_EQ(dec->above_ctx[0][i].nonzero_dc, 0);
        EXPECT_EQ(dec->above_ctx[0][i].dc, 0);
    }
    for (const auto& e : dec->left_ctx) EXPECT_EQ(e.ref_frame, 4);
    // Reference 4 matches no frame, so no neighbour counts for prediction and last_dc supplies the
    // predictor. Both chroma planes start at 128 for reference 0, luma at 0.
    const int16_t rows[3][3] = {{0, 0, 0}, {128, 0, 0}, {128, 0, 0}};
    for (int p = 0; p < 3; p++)
        for (int r = 0; r < 3; r++) EXPECT_EQ(dec->last_dc[p][r], rows[p][r]);
}

TEST_F(ScanFixture, DcPredictionAveragesTowardZero)
{
    struct Case {
        int16_t above, left, coded;
        int16_t expected;
    };
    // Both neighbours have reference 0, so the predictor is their mean cut toward zero: (-3 + 0) /
    // 2 = -1, not -2. In the third case (-4 + 2) / 2 + 10 = 9.
    const Case cases[] = {{-3, 0, 0, -1}, {3, 0, 0, 1}, {-4, 2, 10, 9}, {100, 200, -1, 149}};
    for (const Case& c : cases) {
        mq6d_reset_above_context(dec.dec);
        mq6d_reset_left_context(dec.dec);
        Mq6BlockDesc& b = dec->blocks[0];
        // Block 0 gets an above cell of its own and the other five use the next column, so their
        // results do not overwrite the one checked.
        b.above_ctx = dec->above_ctx[0] + 6;
        for (int i = 1; i < 6; i++)
            dec->blocks[i].above_ctx = dec->above_ctx[i < 4 ? 0 : i - 3] + 7;
        *b.above_ctx = {0, 0, c.above};
        *b.left_ctx = {0, 0, c.left};
        dec->mb_mode = 1;
        b.coeffs[0] = c.coded;
        mq6d_predict_dc(dec.dec);
        EXPECT_EQ(b.coeffs[0], c.expected) << c.above << " " << c.left;
        EXPECT_EQ(dec->last_dc[0][0], c.expected);
        EXPECT_EQ(b.above_ctx->dc, c.expected);
        EXPECT_EQ(b.left_ctx->ref_frame, 0);
        // Prediction is added in place, so the coefficients are cleared before the next case; a
        // leftover would be taken for a coded difference.
        std::memset(dec->coef_buffer, 0, 6 * 64 * sizeof(int16_t));
    }
}

TEST(Mq6Quant, FactorsByIndex)
{
    Mq6Column plain(kMq6CpuNone);
    Mq6QuantRecord* q = mq6d_alloc_quant();
    ASSERT_NE(q, nullptr);
    // No quantiser index is -1, so the first update is bound to build the factors.
    q->last_q_index = -1;
    struct Case {
        uint32_t index;
        uint16_t dc, ac;
    };
    for (const Case& c : {Case{0, 188, 376}, Case{63, 8, 4}, Case{17, 140, 196}}) {
        q->q_index = c.index;
        mq6d_update_dequant(q, 6);
        EXPECT_EQ(q->factors[0], c.dc) << c.index;
        for (int i = 1; i < 64; i++) ASSERT_EQ(q->factors[i], c.ac);
        EXPECT_EQ(q->order, mq6_zigzag);
    }
    // The same index again rebuilds nothing.
    q->factors[5] = 1;
    // The record's index is still 17. The index alone decides on a rebuild, not the version
    // argument, which is 8 here instead of 6, so the marker survives.
    mq6d_update_dequant(q, 8);
    EXPECT_EQ(q->factors[5], 1);
    mq6d_free_quant(&q);
    EXPECT_EQ(q, nullptr);
    // The first call set q to null through its address, so a second one must accept null.
    mq6d_free_quant(&q);
}

TEST(Mq6Slots, TransformsByCountAndTables)
{
    Mq6Column plain(kMq6CpuNone);
    // The table is indexed by coefficient count, 0 to 64: up to 1 takes the DC routine, 2 to 10
    // the ten-coefficient one, and from 11 on the full one.
    EXPECT_EQ(mq6d_idct_by_count[0], mq6d_idct_dc_c);
    EXPECT_EQ(mq6d_idct_by_count[1], mq6d_idct_dc_c);
    EXPECT_EQ(mq6d_idct_by_count[2], mq6d_idct10_c);
    EXPECT_EQ(mq6d_idct_by_count[10], mq6d_idct10_c);
    EXPECT_EQ(mq6d_idct_by_count[11], mq6d_idct_full_c);
    EXPECT_EQ(mq6d_idct_by_count[64], mq6d_idct_full_c);
    EXPECT_EQ(mq6d_build_idct_order, mq6d_build_idct_order_c);
    EXPECT_NE(mq6d_recon_by_mode[1], mq6d_recon_by_mode[0]);
    EXPECT_EQ(mq6d_recon_by_mode[0], mq6d_recon_by_mode[5]);
    EXPECT_EQ(mq6_pp_flat_limits[0], 25);
    EXPECT_EQ(mq6_pp_flat_limits[63], 3);
    // The clamp table is addressed from a point inside it, so indexes below 0 are valid and
    // clamping a pixel needs no compare.
    EXPECT_EQ(mq6_clamp255[-1], 0);
    EXPECT_EQ(mq6_clamp255[300], 255);
    EXPECT_EQ(mq6_clamp255[77], 77);
    EXPECT_EQ(mq6_idct_constants[0], 0xFFFF);
    EXPECT_EQ(mq6_idct_constants[5], 0xFFFF);
    EXPECT_EQ(mq6_idct_constants[1], 0);
    EXPECT_EQ(mq6_idct_constants[16], 64277);
    EXPECT_EQ(mq6_idct_constants[19], 64277);
    EXPECT_EQ(mq6_idct_constants[16 + 6 * 4], 12785);
    EXPECT_EQ(mq6_idct_constants[44], 8);
    EXPECT_EQ(mq6_idct_constants[47], 8);
    // A second set-up leaves everything as the first did.
    Mq6IdctFn before[65];
    std::memcpy(before, mq6d_idct_by_count, sizeof before);
    mq6d_global_init();
    EXPECT_EQ(0, std::memcmp(before, mq6d_idct_by_count, sizeof before));
}

TEST(Mq6Clock, Ratings)
{
    struct Case {
        uint32_t raw, rating;
    };
    // A rating of 0 has to stay 0: with a cpu_mhz of 0 the frame layer reports decode times of 0.
    for (const Case& c : {Case{666, 667}, Case{733, 733}, Case{866, 866}, Case{955, 950},
                          Case{790, 800}, Case{683, 667}, Case{0, 0}})
        EXPECT_EQ(mq6d_snap_clock_mhz(c.raw), c.rating) << c.raw;
}

TEST(Mq6Clock, TicksAdvance)
{
    uint32_t a, b;
    mq6d_read_tsc(&a);
    mq6d_read_tsc(&b);
    EXPECT_NE(a, b);
}

TEST(Mq6FieldFlag, ProbabilityFollowsThePreviousMacroblock)
{
    // After a field macroblock the probability is halved, yet 1 stays 1. After a frame macroblock
    // it goes half the way to 256: 200 + 56 / 2 = 228, while 255 + 1 / 2 rounds down to 255.
    EXPECT_EQ(mq6d_field_prob_after(200, 1), 100u);
    EXPECT_EQ(mq6d_field_prob_after(200, 0), 228u);
    EXPECT_EQ(mq6d_field_prob_after(0, 0), 128u);
    EXPECT_EQ(mq6d_field_prob_after(255, 0), 255u);
    EXPECT_EQ(mq6d_field_prob_after(1, 1), 1u);
}

} // namespace
