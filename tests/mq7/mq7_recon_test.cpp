// The block routines on the worked values of their design, in every routine column, and
// the columns against each other on random valid input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_recon.h"
#include "tests/mq7/mq7_dsp_columns.h"

namespace {

TEST(Mq7Slots, SelectionFollowsTheProcessor)
{
    struct Case {
        uint32_t edx;
        int column;
    } cases[] = {{kMq7CpuNone, MQ7_DSP_C},
                 {kMq7CpuMmx, MQ7_DSP_MMX},
                 {kMq7CpuMmxSse, MQ7_DSP_MMX},
                 {kMq7CpuSse2, MQ7_DSP_SSE2}};
    for (const Case& c : cases) {
        // Selects the routine column for this processor; the checks below read the global slots
        // while it is in force.
        Mq7Column col(c.edx);
        EXPECT_EQ(mq7_dsp_column, c.column) << c.edx;
        bool simd = c.column != MQ7_DSP_C, sse2 = c.column == MQ7_DSP_SSE2;
        EXPECT_EQ(mq7_idct4x4, sse2 ? mq7_idct4x4_sse2 : simd ? mq7_idct4x4_mmx : mq7_idct4x4_c);
        EXPECT_EQ(mq7_idct_dc, sse2 ? mq7_idct_dc_sse2 : simd ? mq7_idct_dc_mmx : mq7_idct_dc_c);
        EXPECT_EQ(mq7_dequant_block, sse2   ? mq7_dequant_block_sse2
                                     : simd ? mq7_dequant_block_mmx
                                            : mq7_dequant_block_c);
        // There is a whole-macroblock routine in the SSE2 column alone. Elsewhere the slot is
        // null, so code that uses it has to test it first.
        EXPECT_EQ(mq7_recon_mb, sse2 ? mq7_recon_mb_sse2 : nullptr);
        // The SSE2 column shares these routines with the MMX column, so the checks ask whether the
        // slot holds the MMX routine exactly when either is selected.
        EXPECT_EQ(mq7_sixtap_predict == mq7_sixtap_predict_mmx, simd);
        EXPECT_EQ(mq7_recon_block_y == mq7_recon_block_y_mmx, simd);
        EXPECT_EQ(mq7_recon_block_uv == mq7_recon_block_uv_c, !simd);
        EXPECT_EQ(mq7_clear_mmx_state == mq7_emms, simd);
        // Called twice to show that the slot can be used in the C column too and that a repeated
        // call does no harm.
        mq7_clear_mmx_state();
        mq7_clear_mmx_state();
    }
}

TEST(Mq7Slots, OnlyTheFirstInstanceSelects)
{
    mq7_force_cpu(kMq7CpuNone);
    Mq7Decoder* a = mq7d_create();
    EXPECT_EQ(mq7_dsp_column, MQ7_DSP_C);
    // Changing the processor while an instance exists must not change the routines that instance
    // is running on.
    mq7_force_cpu(kMq7CpuSse2);
    Mq7Decoder* b = mq7d_create();
    EXPECT_EQ(mq7_dsp_column, MQ7_DSP_C); // the second instance leaves the slots alone
    mq7d_destroy(a);
    mq7d_destroy(b);
    // Selection depends on the number of live instances, so the count has to fall back to zero
    // before the SSE2 setting takes effect.
    Mq7Decoder* c = mq7d_create(); // after the last one went, the next selects again
    EXPECT_EQ(mq7_dsp_column, MQ7_DSP_SSE2);
    mq7d_destroy(c);
    win_cpu_force(nullptr);
}

TEST(Mq7Blocks, DequantisationKeepsTheLow16Bits)
{
    for (uint32_t edx : kMq7Columns) {
        Mq7Column col(edx);
        // The entries not listed are zero, which the check of dq[3] relies on.
        int16_t q[16] = {30, -2, 100}, dq[16];
        uint16_t f[16] = {1127, 7, 4};
        Mq7BlockDesc b{};
        b.qcoeff = q, b.dqcoeff = dq, b.dequant = f;
        mq7_dequant_block(&b);
        // 30 * 1127 = 33810 does not fit a signed 16-bit value, so the low 16 bits read as 33810 -
        // 65536 = -31726.
        EXPECT_EQ(dq[0], 30 * 1127 - 65536);
        EXPECT_EQ(dq[0], -31726);
        EXPECT_EQ(dq[1], -14);
        EXPECT_EQ(dq[2], 400);
        EXPECT_EQ(dq[3], 0);
    }
}

// Transforms a block with just its first two coefficients set. The pitch of 8 is in bytes, so four
// 16-bit results follow each other per row and out[4 * r + c] is row r, column c. The input is
// aligned for the SSE2 routine.
void idct(Mq7IdctFn fn, int16_t dc, int16_t ac1, int16_t out[16])
{
    alignas(16) int16_t in[16] = {dc, ac1};
    fn(in, out, 8);
}

TEST(Mq7Blocks, DcOnlyTransformRoundsTowardMinusInfinity)
{
    struct Case {
        int16_t dc, value;
    } cases[] = {{100, 12}, {-100, -13}, {4, 0}, {-4, -1}, {87, 11}, {0, 0}};
    for (uint32_t edx : kMq7Columns) {
        Mq7Column col(edx);
        for (const Case& c : cases) {
            int16_t a[16], b[16];
            // The short form and the full transform have to agree when the DC is the one
            // coefficient set, since either may then be used for the block.
            idct(mq7_idct_dc, c.dc, 0, a);
            idct(mq7_idct4x4, c.dc, 0, b);
            for (int k = 0; k < 16; k++) {
                EXPECT_EQ(a[k], c.value) << c.dc;
                EXPECT_EQ(b[k], c.value) << c.dc;
            }
        }
    }
}

TEST(Mq7Blocks, OneHorizontalFrequencyGivesFallingColumns)
{
    for (uint32_t edx : kMq7Columns) {
        Mq7Column col(edx);
        int16_t out[16];
        idct(mq7_idct4x4, 0, 100, out);
        for (int r = 0; r < 4; r++) {
            // Coefficient 1 varies along the row alone, so the four rows are identical. Rounding
            // down is what makes the outer and inner pairs mirror each other here.
            EXPECT_EQ(out[4 * r + 0], 16);
            EXPECT_EQ(out[4 * r + 1], 7);
            EXPECT_EQ(out[4 * r + 2], -7);
            EXPECT_EQ(out[4 * r + 3], -16);
        }
        // Index 4 is the first coefficient of the second row, the vertical counterpart: the same
        // four values now run down the columns.
        alignas(16) int16_t in[16] = {0, 0, 0, 0, 100};
        mq7_idct4x4(in, out, 8);
        for (int c = 0; c < 4; c++) {
            EXPECT_EQ(out[c], 16);
            EXPECT_EQ(out[4 + c], 7);
            EXPECT_EQ(out[8 + c], -7);
            EXPECT_EQ(out[12 + c], -16);
        }
    }
}

TEST(Mq7Blocks, ExtremeValuesWrapInCAndSaturateInMmx)
{
    // -31726 is what 30 x 1127 dequantises to.
    int16_t out[16];
    // The routines are called by name here and not through the slots, because the C and MMX
    // results differ for such input.
    idct(mq7_idct_dc_c, -31726, 0, out);
    EXPECT_EQ(out[0], -3966); // 32-bit intermediate
    // out[5] is row 1, column 1. With only a DC set, any position would show the same value.
    idct(mq7_idct4x4_c, -31726, 0, out);
    EXPECT_EQ(out[5], 1827); // horizontal value wrapped to 16 bits
    idct(mq7_idct_dc_mmx, -31726, 0, out);
    EXPECT_EQ(out[0], -2896); // saturated at -32768
    idct(mq7_idct4x4_mmx, -31726, 0, out);
    EXPECT_EQ(out[5], -2896);
    // The MMX DC-only form reads the second coefficient too.
    idct(mq7_idct_dc_mmx, 100, 10, out);
    // With a second coefficient of 10 the MMX form gives 14 where the C form gives 12, so the two
    // are interchangeable only when that coefficient is zero.
    EXPECT_EQ(out[0], 14);
    idct(mq7_idct_dc_c, 100, 10, out);
    EXPECT_EQ(out[0], 12);
}

TEST(Mq7Blocks, FullAndDcOnlyAgreeUpTo23170)
{
    for (uint32_t edx : kMq7Columns) {
        Mq7Column col(edx);
        // 23170 times the square root of two is about 32767.3, so up to here the horizontal value
        // still fits 16 bits and neither wraps nor saturates. Steps of 97 sample the range without
        // trying each value.
        for (int dc = -23170; dc <= 23170; dc += 97) {
            int16_t a[16], b[16];
            idct(mq7_idct_dc, (int16_t)dc, 0, a);
            idct(mq7_idct4x4, (int16_t)dc, 0, b);
            ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << dc;
        }
    }
}

TEST(Mq7Blocks, ColumnsAgreeOnRandomValidBlocks)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coef(-2048, 2047), pixel(0, 255), frac(0, 7);
    for (int n = 0; n < 2000; n++) {
        alignas(16) int16_t in[16];
        // The divisor runs from 1 to 16 with n, so the coefficients range from about 4096 in
        // magnitude down to about 256.
        for (auto& v : in) v = (int16_t)(coef(rng) * 2 / (1 + n % 16)); // sums stay within 16 bits
        int16_t c_out[16], m_out[16];
        mq7_idct4x4_c(in, c_out, 8);
        mq7_idct4x4_mmx(in, m_out, 8);
        ASSERT_EQ(std::memcmp(c_out, m_out, sizeof c_out), 0) << n;
        // The MMX short form reads this coefficient, so it is cleared before the two are compared.
        // The remaining ones stay random and must have no influence on the difference.
        in[1] = 0;
        mq7_idct_dc_c(in, c_out, 8);
        mq7_idct_dc_mmx(in, m_out, 8);
        ASSERT_EQ(std::memcmp(c_out, m_out, sizeof c_out), 0) << n;

        uint8_t src[16 * 16];
        // One round in three uses pure 0 and 255 pixels, whose hard edges push the filter sums
        // past both ends of the byte range.
        for (auto& p : src) p = (uint8_t)(n % 3 ? pixel(rng) : (pixel(rng) & 1) * 255);
        uint8_t c_pred[4 * 8], m_pred[4 * 8];
        int x = frac(rng), y = frac(rng);
        // Starting at row 5, column 5 of a 16 x 16 source leaves five pixels before the 4 x 4
        // block and seven after it, enough for the reach of a six-tap filter.
        mq7_sixtap_predict_c(src + 5 * 16 + 5, 16, x, y, c_pred, 8);
        mq7_sixtap_predict_mmx(src + 5 * 16 + 5, 16, x, y, m_pred, 8);
        // Only four of the eight bytes in a prediction row belong to the block; the others are
        // uninitialised and stay out of the comparison.
        for (int r = 0; r < 4; r++)
            ASSERT_EQ(std::memcmp(c_pred + 8 * r, m_pred + 8 * r, 4), 0)
                << n << " " << x << "," << y;

        int16_t q[16], dq_c[16], dq_m[16];
        uint16_t f[16];
        // Factors go up to 1 + 255 * 7 = 1786, so many products overflow 16 bits and the low-bits
        // rule is compared as well.
        for (int k = 0; k < 16; k++)
            q[k] = (int16_t)coef(rng), f[k] = (uint16_t)(1 + pixel(rng) * 7);
        Mq7BlockDesc b{};
        b.qcoeff = q, b.dequant = f;
        b.dqcoeff = dq_c;
        mq7_dequant_block_c(&b);
        // The same descriptor is reused with another output, so both routines see identical
        // coefficients and factors.
        b.dqcoeff = dq_m;
        mq7_dequant_block_mmx(&b);
        ASSERT_EQ(std::memcmp(dq_c, dq_m, sizeof dq_c), 0);
    }
    // MMX registers overlap the x87 floating-point registers, so the state is cleared before other
    // code does floating-point work.
    mq7_emms();
}

TEST(Mq7Blocks, ReconstructionClampsAndFollowsTheDestinationPitch)
{
    for (uint32_t edx : kMq7Columns) {
        Mq7Column col(edx);
        // Prediction and residual both have 16 entries per row, independent of the 40 bytes per
        // row of the frame.
        uint8_t pred[16 * 4];
        int16_t res[16 * 4];
        std::memset(pred, 250, sizeof pred);
        for (auto& r : res) r = 10;
        pred[16] = 3, res[16] = -5;     // row 1, column 0
        pred[1] = 100, res[1] = -32000; // saturates rather than wraps
        uint8_t frame[4 * 40] = {};
        uint8_t* base = frame;
        Mq7BlockDesc b{};
        // dst_base holds the address of a pointer, not the pixels themselves, so base has to
        // outlive the calls. Offset 2 puts the block in columns 2 to 5.
        b.predictor = pred, b.residual = res, b.dst_base = &base, b.dst_offset = 2,
        b.dst_pitch = 40;
        mq7_recon_block_y(&b);
        // 250 + 10 = 260 clamps to 255.
        EXPECT_EQ(frame[2], 255);
        EXPECT_EQ(frame[3], 0);
        // Row 1 starts at 40 + 2 = 42, where 3 - 5 = -2 clamps to 0.
        EXPECT_EQ(frame[42], 0);
        EXPECT_EQ(frame[3 * 40 + 5], 255);
        // Columns 1 and 6 are the direct neighbours of the block and must keep their 0.
        EXPECT_EQ(frame[1], 0);
        EXPECT_EQ(frame[6], 0);
    }
}

// A frame-sized plane with a border, for the prediction routines.
struct Plane {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(96 * 96, 0);
    int stride = 96;
    // The origin lies 40 pixels in from the top and the left, so x and y may run from -40 to 55.
    uint8_t* at(int x, int y) { return bytes.data() + (y + 40) * stride + x + 40; }
};

TEST(Mq7Intra, SubBlockWorkedCases)
{
    Plane p;
    uint8_t* f = p.at(0, 0);
    Mq7BlockDesc b{};
    b.dst_base = &f, b.dst_offset = 0, b.dst_pitch = p.stride;
    uint8_t pred[16 * 4];
    // Nine bytes: the above-left pixel, the four above the block and the four above and to the
    // right.
    std::memset(f - p.stride - 1, 128, 9); // above row with above-left
    for (int k = 0; k < 4; k++) f[k * p.stride - 1] = 128;
    mq7_predict_intra_4x4(&b, MQ7_SB_DC, pred);
    EXPECT_EQ(pred[0], 128);
    EXPECT_EQ(pred[3 * 16 + 3], 128);

    // All eight pixels above are set because this mode reaches past the block's own four columns.
    std::memset(f - p.stride, 200, 8);
    mq7_predict_intra_4x4(&b, MQ7_SB_DOWN_LEFT, pred);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) EXPECT_EQ(pred[16 * r + c], 200);

    const uint8_t left[4] = {0, 0, 0, 100};
    // The pixel left of row k lies one byte before that row in the frame, so the edges are read
    // from the frame itself and not passed in.
    for (int k = 0; k < 4; k++) f[k * p.stride - 1] = left[k];
    mq7_predict_intra_4x4(&b, MQ7_SB_HORIZ_UP, pred);
    EXPECT_EQ(pred[0], 0);
    for (int c = 0; c < 4; c++) EXPECT_EQ(pred[48 + c], 100);
    // (0 + 3 * 100 + 2) >> 2 = 302 >> 2 = 75.
    EXPECT_EQ(pred[16 + 3], 75); // (L2 + 3 L3 + 2) >> 2
}

// Worked values of six sub-block modes on uneven edges (clamps of the gradient at both
// ends included), worked out by hand from the mode formulas, not from the decoder.
TEST(Mq7Intra, SubBlockModesGiveTheirWorkedValues)
{
    Plane p;
    uint8_t* f = p.at(0, 0);
    // The last four values above belong to the block to the upper right: the 129 ending each VERT
    // row needs the 7, as (10 + 2 * 250 + 7 + 2) >> 2 = 129.
    const uint8_t above[8] = {40, 90, 10, 250, 7, 120, 66, 201}, left[4] = {222, 5, 131, 60};
    for (int k = 0; k < 8; k++) f[k - p.stride] = above[k];
    for (int k = 0; k < 4; k++) f[k * p.stride - 1] = left[k];
    f[-p.stride - 1] = 17; // above-left
    struct Case {
        uint32_t mode;
        // For the gradient a pixel is left + above - above-left: 222 + 40 - 17 = 245 at the top
        // left, 222 + 90 - 17 = 295 clamps to 255 beside it, and 5 + 10 - 17 = -2 clamps to 0 in
        // row 1. HORIZ smooths the left edge: (17 + 2 * 222 + 5 + 2) >> 2 = 117.
        uint8_t expect[4][4];
    } cases[] = {
        {MQ7_SB_GRADIENT,
         {{245, 255, 215, 255}, {28, 78, 0, 238}, {154, 204, 124, 255}, {83, 133, 53, 255}}},
        {MQ7_SB_VERT, {{47, 58, 90, 129}, {47, 58, 90, 129}, {47, 58, 90, 129}, {47, 58, 90, 129}}},
        {MQ7_SB_HORIZ,
         {{117, 117, 117, 117}, {91, 91, 91, 91}, {82, 82, 82, 82}, {78, 78, 78, 78}}},
        {MQ7_SB_VERT_RIGHT,
         {{29, 65, 50, 130}, {74, 47, 58, 90}, {117, 29, 65, 50}, {91, 74, 47, 58}}},
        {MQ7_SB_VERT_LEFT,
         {{65, 50, 130, 129}, {58, 90, 129, 96}, {50, 130, 129, 78}, {90, 129, 96, 113}}},
        {MQ7_SB_HORIZ_DOWN,
         {{120, 74, 47, 58}, {114, 117, 120, 74}, {68, 91, 114, 117}, {96, 82, 68, 91}}},
    };
    Mq7BlockDesc b{};
    b.dst_base = &f, b.dst_offset = 0, b.dst_pitch = p.stride;
    for (const Case& c : cases) {
        uint8_t pred[64];
        // A fixed fill keeps the result repeatable should a mode leave a pixel unwritten.
        std::memset(pred, 0xEE, sizeof pred);
        mq7_predict_intra_4x4(&b, c.mode, pred);
        for (int r = 0; r < 4; r++)
            for (int col = 0; col < 4; col++)
                EXPECT_EQ(pred[16 * r + col], c.expect[r][col])
                    << "mode " << c.mode << " at " << r << "," << col;
    }
}

TEST(Mq7Intra, DownRightFollowsItsDiagonals)
{
    Plane p;
    uint8_t* f = p.at(0, 0);
    // L3..L0 = 10, 20, 30, 40; Q = 50; A0..A3 = 60, 70, 80, 90.
    for (int k = 0; k < 4; k++) f[k * p.stride - 1] = (uint8_t)(40 - 10 * k);
    f[-p.stride - 1] = 50;
    // Read from the bottom left, around the corner and along the top, the edge rises by 10 per
    // pixel, so pixel (r, c) is 50 + 10 * (c - r). The corner gives (40 + 2 * 50 + 60 + 2) >> 2 =
    // 50.
    for (int k = 0; k < 8; k++) f[k - p.stride] = (uint8_t)(60 + 10 * k);
    Mq7BlockDesc b{};
    b.dst_base = &f, b.dst_pitch = p.stride;
    uint8_t pred[64];
    mq7_predict_intra_4x4(&b, MQ7_SB_DOWN_RIGHT, pred);
    // A straight ramp along the edge: every diagonal averages to its middle value.
    const uint8_t expect[4][4] = {
        {50, 60, 70, 80}, {40, 50, 60, 70}, {30, 40, 50, 60}, {20, 30, 40, 50}};
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) EXPECT_EQ(pred[16 * r + c], expect[r][c]) << r << "," << c;
}

TEST(Mq7Intra, RightBorderTakesTheLastPixelOfEachLine)
{
    Yv12Buffer fb{};
    ASSERT_EQ(yv12_alloc_frame_buffer(&fb, 32, 16, MQ7_FRAME_BORDER), 0);
    std::memset(fb.allocation, 0, (size_t)fb.frame_size);
    fb.y[3 * fb.y_stride + 31] = 37;
    fb.u[2 * fb.uv_stride + 15] = 37;
    // The pointers name the first pixel beyond the right edge of each plane, which is where the
    // filling starts.
    mq7_extend_row_right(&fb, fb.y + 32, fb.u + 16, fb.v + 16);
    int count = 0;
    // The scan covers 40 pixels of a zeroed border while 36 are expected, so a fill that runs too
    // far is noticed as well as one that stops short.
    for (int x = 32; x < 32 + 40; x++) count += fb.y[3 * fb.y_stride + x] == 37;
    EXPECT_EQ(count, 36);
    count = 0;
    for (int x = 16; x < 16 + 20; x++) count += fb.u[2 * fb.uv_stride + x] == 37;
    EXPECT_EQ(count, 18);
    yv12_free_frame_buffer(&fb);
}

TEST(Mq7Inter, ChromaVectorsRoundHalfAwayFromZero)
{
    struct Case {
        // The four vectors are summed and divided by eight, halves going away from zero: 8 gives
        // (8 + 4) / 8 = 1, -6 gives (-6 - 4) / 8 = -1, and 2 gives 6 / 8 = 0.
        int16_t rows[4];
        int16_t expect;
    } cases[] = {{{2, 2, 2, 2}, 1},
                 {{-2, -2, -2, 0}, -1},
                 {{2, 0, 0, 0}, 0},
                 {{6, 6, 6, 6}, 3},
                 {{-6, -6, -6, -6}, -3}};
    for (const Case& c : cases) {
        Mq7Decoder* dec = mq7d_create();
        // The 2x2 luma blocks over chroma block 3: 10, 11, 14, 15.
        const int luma[4] = {10, 11, 14, 15};
        // The columns take the negated rows, so each case also checks the opposite sign.
        for (int k = 0; k < 4; k++) dec->blocks[luma[k]].mv = {c.rows[k], (int16_t)-c.rows[k]};
        mq7_build_uv_mvs(dec);
        // Blocks 16 to 19 and 20 to 23 are the two chroma planes, so 19 and 23 are block 3 of each
        // and share one vector.
        EXPECT_EQ(dec->blocks[19].mv.row, c.expect);
        EXPECT_EQ(dec->blocks[23].mv.row, c.expect);
        EXPECT_EQ(dec->blocks[23].mv.col, (int16_t)-c.expect);
        // The luma blocks over chroma block 0 kept their zero vectors, so nothing may leak in from
        // the other quadrant.
        EXPECT_EQ(dec->blocks[16].mv.row, 0);
        mq7d_destroy(dec);
    }
}

TEST(Mq7Inter, VectorsSplitIntoWholeAndFraction)
{
    Plane p;
    for (size_t i = 0; i < p.bytes.size(); i++) p.bytes[i] = (uint8_t)(i * 37 + (i >> 5));
    uint8_t* base = p.at(8, 8);
    alignas(16) uint8_t pred[8 * 4], want[8 * 4];
    Mq7BlockDesc b{};
    b.ref_base = &base, b.ref_pitch = p.stride, b.mv_stride = p.stride, b.predictor = pred;
    // The bounds of readable memory, hi being one past the last byte. The predictor uses them to
    // keep its reads inside the plane.
    const uint8_t *lo = p.bytes.data(), *hi = lo + p.bytes.size();
    // Row -3: one row up, vertical fraction 5.
    b.mv = {-3, 0};
    mq7_build_inter_predictor_b(&b, 8, lo, hi);
    // Vectors are in eighths here: -3 is -1 * 8 + 5, so the expected block is filtered from one
    // row up with vertical fraction 5.
    mq7_sixtap_predict_c(base - p.stride, p.stride, 0, 5, want, 8);
    for (int r = 0; r < 4; r++) EXPECT_EQ(std::memcmp(pred + 8 * r, want + 8 * r, 4), 0);
    // Whole-pixel vectors copy.
    b.mv = {16, -8};
    // 16 is two rows down and -8 one column left, both without a fraction, so the result is a
    // plain copy.
    mq7_build_inter_predictor_b(&b, 8, lo, hi);
    for (int r = 0; r < 4; r++)
        EXPECT_EQ(std::memcmp(pred + 8 * r, base + (r + 2) * p.stride - 1, 4), 0);
    // Fraction 4 both ways over a flat area keeps it; a lone bright pixel clamps at 0 first.
    std::fill(p.bytes.begin(), p.bytes.end(), 200);
    b.mv = {4, 4};
    mq7_build_inter_predictor_b(&b, 8, lo, hi);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) EXPECT_EQ(pred[8 * r + c], 200);
    // A vector far outside the plane reads at its edge instead of outside memory.
    b.mv = {-32000, 32000};
    // -32000 is 4000 whole rows upwards. No pixels are compared: what counts is that the call
    // stays within lo and hi.
    mq7_build_inter_predictor_b(&b, 8, lo, hi);
    // The opposite corner, now with fractions: 32001 leaves 1 and -32001 leaves 7, so the
    // filtering path has to respect the bounds as well.
    b.mv = {32001, -32001};
    mq7_build_inter_predictor_b(&b, 8, lo, hi);
}

TEST(Mq7Mb, Y2DcPredictionCountsRepeats)
{
    int16_t pred = 0, count = 0;
    // The prediction is not added until count has passed 3. The fifth call still enters with 3,
    // which is why the 50 comes back unchanged throughout the loop.
    for (int n = 0; n < 5; n++) {
        int16_t dc = 50;
        mq7_y2_dc_predict(&pred, &dc, &count);
        EXPECT_EQ(dc, 50);
        EXPECT_EQ(count, n);
    }
    // count is 4 on entry, so the prediction now applies: 0 + 50 = 50. That equals the previous
    // value, and the count goes on to 5.
    int16_t dc = 0;
    mq7_y2_dc_predict(&pred, &dc, &count);
    EXPECT_EQ(dc, 50);
    EXPECT_EQ(count, 5);
    // The prediction is added once more, -100 + 50 = -50. The result breaks the run, so the count
    // returns to 0 and -50 becomes the new prediction.
    dc = -100;
    mq7_y2_dc_predict(&pred, &dc, &count);
    EXPECT_EQ(dc, -50);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pred, -50);
}

TEST(Mq7Layouts, BlocksLandWhereTheLayoutSays)
{
    Mq7Decoder* dec = mq7d_create();
    // One byte is enough, as the layouts compute offsets and read no pixels.
    uint8_t plane[1];
    dec->dst_frame_rec.y_stride = dec->ref_frame_rec.y_stride = 100;
    dec->dst_frame_rec.uv_stride = dec->ref_frame_rec.uv_stride = 60;
    dec->dst_frame_rec.y = dec->ref_frame_rec.y = plane;
    // Gives the offset at which line k of a block starts, in the destination or the reference
    // frame.
    auto line_of = [&](const Mq7BlockDesc& b, int k, bool dst) {
        int off = dst ? b.dst_offset + k * b.dst_pitch : b.ref_offset + k * b.ref_pitch;
        return off;
    };
    mq7_block_layout(dec, MQ7_LAYOUT_FIELDS, 1);
    for (int i = 0; i < 16; i++)
        for (int k = 0; k < 4; k++) {
            int off = line_of(dec->blocks[i], k, true);
            int line = (off + 50) / 100; // columns stay within 0-15
            // Blocks 0 to 7 cover the even lines of the macroblock and blocks 8 to 15 the odd
            // ones.
            EXPECT_EQ(line % 2, i < 8 ? 0 : 1) << i;
        }
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(((dec->blocks[16 + j].dst_offset + k * dec->blocks[16 + j].dst_pitch) / 60) %
                          2,
                      j < 2 ? 0 : 1);
    // The first block of the odd lines starts one line down, at one luma stride.
    EXPECT_EQ(dec->blocks[8].dst_offset, 100);
    EXPECT_EQ(dec->blocks[0].mv_stride, 100);
    EXPECT_EQ(dec->blocks[16].mv_stride, 60);

    mq7_block_layout(dec, MQ7_LAYOUT_LINES, 1);
    EXPECT_EQ(dec->blocks[5].dst_offset, 500); // macroblock line 5
    // In this layout a block holds one whole line of 16 pixels, so its four rows are consecutive
    // runs of 4.
    EXPECT_EQ(dec->blocks[5].dst_pitch, 4);
    EXPECT_EQ(dec->blocks[17].dst_offset, 4); // chroma stays raster
    EXPECT_EQ(dec->blocks[17].dst_pitch, 60);

    mq7_block_layout(dec, MQ7_LAYOUT_SHEAR_LEFT, 0);
    const Mq7BlockDesc& b15 = dec->blocks[12]; // rows 12-15
    EXPECT_EQ(b15.ref_offset + 3 * b15.ref_pitch, 15 * 100 - 15);
    mq7_block_layout(dec, MQ7_LAYOUT_FIELDS_SHEAR_LEFT, 0);
    EXPECT_EQ(dec->blocks[4].ref_offset, 800 - 4);
    EXPECT_EQ(dec->blocks[4].ref_pitch, 199);
    EXPECT_EQ(dec->blocks[12].ref_offset, 100 + 800 - 4);
    EXPECT_EQ(dec->blocks[0].mv_stride, 100); // reference layouts leave the vector stride
    Mq7BlockDesc before = dec->blocks[3];
    // 8 names no layout, and the descriptor has to stay as it was, byte for byte.
    mq7_block_layout(dec, 8, 0);
    EXPECT_EQ(std::memcmp(&before, &dec->blocks[3], sizeof before), 0);
    mq7d_destroy(dec);
}

} // namespace
