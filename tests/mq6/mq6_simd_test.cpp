// SIMD transforms against the plain ones: equal residuals on random blocks within the 16-bit
// range, the DC wrap of the SSE2 DC-only routine pinned, and whole key frames decoding to
// the same pictures in every column.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mq6_decoder/mq6_idct.h"
#include "mq6_decoder/mq6_predict.h"
#include "mq6_decoder/mq6_simd.h"
#include "mq6_decoder/mq6_tables.h"
#include "tests/mq6/mq6_clip_util.h"
#include "tests/mq6/mq6_columns.h"

namespace {

// Each test that draws numbers sets its own seed first, so the trial number in a failure message
// leads back to the same data on the next run.
uint32_t g_seed;
// Gives 0 to 32767, bits 16 to 30 of the state; the state itself wraps modulo 2^32, which unsigned
// arithmetic makes well defined.
int next_rand()
{
    g_seed = g_seed * 1103515245u + 12345u;
    return (int)((g_seed >> 16) & 0x7fff);
}

TEST(Mq6SimdIdct, DcOnlyAndItsSixteenBitWrap)
{
    alignas(16) int16_t coefs[64] = {};
    alignas(16) uint16_t factors[64];
    alignas(16) int16_t c_out[64], s_out[64];
    factors[0] = 188;
    for (int i = 1; i < 64; i++) factors[i] = 376;
    // The wanted values fit (dc * 188 + 15) >> 5: 203 >> 5 is 6 and -173 >> 5 is -6. For 200 the
    // product 37600 exceeds 32767; kept in sixteen bits it becomes -27936, and (-27936 + 15) >> 5
    // is -873 instead of 1175.
    const struct {
        int16_t dc, c_want, sse2_want;
    } cases[] = {{1, 6, 6}, {-1, -6, -6}, {0, 0, 0}, {200, 1175, -873}};
    for (const auto& c : cases) {
        coefs[0] = c.dc;
        coefs[1] = 50; // ignored by the DC-only routines
        alignas(16) int16_t m_out[64];
        mq6d_idct_dc_c(coefs, factors, c_out);
        mq6d_idct_dc_sse2(coefs, factors, s_out);
        mq6d_idct_dc_mmx(coefs, factors, m_out);
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(c_out[i], c.c_want) << c.dc;
            ASSERT_EQ(m_out[i], c.c_want) << c.dc;
            ASSERT_EQ(s_out[i], c.sse2_want) << c.dc;
        }
    }
}

TEST(Mq6SimdIdct, FullAndReducedEqualThePlainOnesWithinTheSixteenBitRange)
{
    g_seed = 17;
    for (int trial = 0; trial < 5000; trial++) {
        int q = next_rand() % 64;
        alignas(16) uint16_t factors[64];
        factors[0] = (uint16_t)(mq6_dc_dequant[q] * 4);
        for (int i = 1; i < 64; i++) factors[i] = (uint16_t)(mq6_ac_dequant[q] * 4);
        // Raster levels for the plain routines, the transposed layout for SSE2.
        alignas(16) int16_t raster[64] = {}, transposed[64] = {}, quadrants[64] = {};
        // Even trials fill just the first ten zigzag positions, the input the ten-coefficient
        // routines are given here. Odd trials draw up to twenty positions, where a repeated
        // position overwrites the earlier level.
        bool reduced = trial % 2 == 0;
        int n = reduced ? 10 : 1 + next_rand() % 20;
        for (int k = 0; k < n; k++) {
            int zz = reduced ? k : next_rand() % 64;
            int pos = (int)mq6_zigzag[zz];
            // Holds level * factor near 3000. With a factor of 376, 12000 / 1504 + 1 is 8, so
            // levels run from -8 to 8 and reach 3008; the + 1 stops a large factor from leaving
            // only zeros.
            int limit = 12000 / (factors[pos ? 1 : 0] * 4) + 1;
            raster[pos] = (int16_t)(next_rand() % (2 * limit + 1) - limit);
        }
        // Raster position 14 (v 1, h 6) goes to 8 * 6 + 1 = 49 in the transposed block and to 8 *
        // 2 + 4 + 1 = 21 in the quadrant layout.
        for (int v = 0; v < 8; v++)
            for (int h = 0; h < 8; h++) {
                transposed[8 * h + v] = raster[8 * v + h];
                // Each 4x4 quadrant transposed in place.
                quadrants[8 * (4 * (v / 4) + h % 4) + 4 * (h / 4) + v % 4] = raster[8 * v + h];
            }
        alignas(16) int16_t c_out[64], s_out[64], m_out[64];
        if (reduced) {
            mq6d_idct10_c(raster, factors, c_out);
            mq6d_idct10_sse2(transposed, factors, s_out);
            mq6d_idct10_mmx(quadrants, factors, m_out);
        } else {
            mq6d_idct_full_c(raster, factors, c_out);
            mq6d_idct_full_sse2(transposed, factors, s_out);
            mq6d_idct_full_mmx(quadrants, factors, m_out);
        }
        ASSERT_EQ(0, std::memcmp(c_out, s_out, sizeof c_out)) << "trial " << trial;
        ASSERT_EQ(0, std::memcmp(c_out, m_out, sizeof c_out)) << "mmx, trial " << trial;
    }
}

TEST(Mq6SimdIdct, TheSimdOrdersAreTheZigzagInTheirLayouts)
{
    Mq6QuantRecord q{}, m{};
    mq6d_build_idct_order_sse2(&q);
    mq6d_build_idct_order_mmx(&m);
    for (int i = 0; i < 64; i++) {
        // The order tables must place a level where the random trials above put it by hand: raster
        // position 14 has to give 49 and 21 again.
        uint32_t r = mq6_zigzag[i], v = r / 8, h = r % 8;
        EXPECT_EQ(q.order[i], h * 8 + v);
        EXPECT_EQ(m.order[i], 8 * (4 * (v / 4) + h % 4) + 4 * (h / 4) + v % 4);
    }
}

TEST(Mq6SimdPredFilter, MmxEdgeFiltersEqualThePlainOnes)
{
    // No decoder handle is made here, so the test does the global set-up itself.
    mq6_test_global_init();
    mq6d_build_pred_filter_limits_mmx();
    // At quantiser index 63 (limit 2): 100 100 | 104 104 gives 101 and 103.
    uint8_t row[16] = {0, 0, 100, 100, 104, 104};
    for (int variant = 0; variant < 2; variant++) {
        uint8_t area[12 * 16];
        for (int r = 0; r < 12; r++) std::memcpy(area + 16 * r, row, 16);
        (variant ? mq6d_pred_filter_vert_edge_mmx : mq6d_pred_filter_vert_edge_c)(63, area + 4, 16);
        for (int r = 0; r < 12; r++) {
            EXPECT_EQ(area[16 * r + 3], 101);
            EXPECT_EQ(area[16 * r + 4], 103);
        }
    }
    g_seed = 23;
    for (int trial = 0; trial < 4000; trial++) {
        uint8_t a[16 * 16], b[16 * 16];
        int spread = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 60 : 12;
        for (uint8_t& v : a)
            v = (uint8_t)(spread == 256 ? next_rand() & 255 : 120 + next_rand() % spread);
        std::memcpy(b, a, sizeof a);
        uint32_t q = (uint32_t)(trial % 64);
        bool vertical = trial % 2 == 0;
        // The start leaves two pixels before the edge, and trial % 7 shifts it through seven
        // alignments.
        uint8_t *pa = a + 16 * 2 + 2 + trial % 7, *pb = b + 16 * 2 + 2 + trial % 7;
        if (vertical) {
            mq6d_pred_filter_vert_edge_c(q, pa, 16);
            mq6d_pred_filter_vert_edge_mmx(q, pb, 16);
        } else {
            mq6d_pred_filter_horiz_edge_c(q, pa, 16);
            mq6d_pred_filter_horiz_edge_mmx(q, pb, 16);
        }
        // Comparing the whole area also shows a write away from the edge.
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "trial " << trial;
    }
    // MMX registers share the x87 state, which must be released before later floating-point code
    // runs.
    mq6d_emms();
}

TEST(Mq6SimdColumns, KeyFramesDecodeToTheSamePicturesInEveryColumn)
{
    for (int q : {0, 20, 45, 63}) {
        Mq6KeyClipFrame k = mq6_test_key_frame(96, 64, q, 5u + (uint32_t)q);
        ASSERT_FALSE(k.bytes.empty());
        for (uint32_t col : kMq6Columns) {
            // Declared before the decoder, so the column is in place when it starts and, as locals
            // die in reverse order, until it has stopped.
            Mq6Column c(col);
            Mq6DecoderHandle dec(96, 64);
            ASSERT_EQ(mq6_test_decode(dec.dec, k.bytes), 0);
            Mq6EncPicture got = mq6_test_picture_of(dec->last_frame);
            EXPECT_TRUE(got.y == k.recon.y && got.u == k.recon.u && got.v == k.recon.v)
                << "q " << q << " column " << col;
        }
    }
}

} // namespace
