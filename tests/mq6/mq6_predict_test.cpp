// Inter prediction on worked values: the filters' taps and phases, the lower-address
// rule, the adaptive choice, clamping, the prediction-block loop filter and the variance,
// and reads kept inside the reference allocation for vectors far outside the picture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_modes.h"
#include "mq6_decoder/mq6_predict.h"
#include "mq6_decoder/mq6_slots.h"
#include "mq6_decoder/mq6_tables.h"
#include "tests/mq6/mq6_test_util.h"

namespace {

// One luma plane of 64 x 64 with a border of 48, filled with a pattern whose every pixel
// differs from its neighbours.
struct Plane {
    enum { W = 64 + 96, H = 64 + 96 };
    std::vector<uint8_t> px = std::vector<uint8_t>(W * H);
    Plane()
    {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                px[y * W + x] = (uint8_t)((x * 7 + y * 13 + (x * y) % 5) & 255);
    }
    int at(int x, int y) const { return px[y * W + x]; }
    Mq6PredPlace place(int x, int y, int chroma = 0) const
    {
        Mq6PredPlace p;
        p.plane_offset = 0;
        p.stride = W;
        p.rows = H;
        p.x = x;
        p.y = y;
        p.row_step = 1;
        p.chroma = chroma;
        return p;
    }
};

Mq6PredSettings settings(int profile, int filter_mode)
{
    Mq6PredSettings s{};
    s.profile = (uint8_t)profile;
    s.filter_mode = (uint8_t)filter_mode;
    s.tap_set = 16;
    s.q_index = 63;
    return s;
}

std::vector<uint8_t> predict(const Plane& pl, const Mq6PredSettings& s, int x, int y, Mq6Mv mv,
                             int chroma = 0, const int16_t* residual = nullptr)
{
    static const int16_t zero[64] = {};
    std::vector<uint8_t> out(Plane::W * 8, 0);
    uint8_t work[192];
    Mq6PredPlace p = pl.place(x, y, chroma);
    mq6d_predict_block(&s, pl.px.data(), &p, mv, residual ? residual : zero, out.data(), work);
    return out;
}

int out_at(const std::vector<uint8_t>& o, int x, int y)
{
    return o[y * Plane::W + x];
}

TEST(Mq6Predict, QuarterPixelLeftTakesTheLowerAddressWithTaps32And96)
{
    mq6_test_global_init();
    Plane pl;
    std::vector<uint8_t> o = predict(pl, settings(0, 0), 60, 60, Mq6Mv{-1, 0});
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            ASSERT_EQ(out_at(o, x, y),
                      (pl.at(59 + x, 60 + y) * 32 + pl.at(60 + x, 60 + y) * 96 + 64) >> 7);
}

TEST(Mq6Predict, WholePixelVectorCopiesTheShiftedBlock)
{
    Plane pl;
    // (4, -4): one pixel right and one buffer row lower in memory.
    std::vector<uint8_t> o = predict(pl, settings(1, 1), 60, 60, Mq6Mv{4, -4});
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) ASSERT_EQ(out_at(o, x, y), pl.at(61 + x, 59 + y));
}

TEST(Mq6Predict, ChromaEighthsUseTheTwoDirectionBilinearFilter)
{
    Plane pl;
    std::vector<uint8_t> o = predict(pl, settings(1, 1), 40, 40, Mq6Mv{3, 5}, 1);
    const int32_t *tx = mq6_bilinear_taps[3], *ty = mq6_bilinear_taps[5];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int a = (pl.at(40 + x, 40 + y) * tx[0] + pl.at(41 + x, 40 + y) * tx[1] + 64) >> 7;
            int b = (pl.at(40 + x, 41 + y) * tx[0] + pl.at(41 + x, 41 + y) * tx[1] + 64) >> 7;
            ASSERT_EQ(out_at(o, x, y), (a * ty[0] + b * ty[1] + 64) >> 7);
        }
}

TEST(Mq6Predict, BicubicTapsOfTheTapSetAndPerPassClamping)
{
    Plane pl;
    Mq6PredSettings s = settings(1, 1);
    s.tap_set = 3;
    // (2, 0): half a pixel right, phase 4 of set 3.
    std::vector<uint8_t> o = predict(pl, s, 60, 60, Mq6Mv{2, 0});
    const int32_t* t = mq6_bicubic_taps[3][4];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int v = (pl.at(59 + x, 60 + y) * t[0] + pl.at(60 + x, 60 + y) * t[1] +
                     pl.at(61 + x, 60 + y) * t[2] + pl.at(62 + x, 60 + y) * t[3] + 64) >>
                    7;
            ASSERT_EQ(out_at(o, x, y), v < 0 ? 0 : v > 255 ? 255 : v);
        }
    // A hard step overshoots and is clamped after the pass.
    Plane step;
    for (int y = 0; y < Plane::H; y++)
        for (int x = 0; x < Plane::W; x++) step.px[y * Plane::W + x] = x < 64 ? 0 : 255;
    o = predict(step, s, 60, 60, Mq6Mv{-2, -2});
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) ASSERT_LE(out_at(o, x, y), 255);
    EXPECT_EQ(out_at(o, 0, 0), 0);
    EXPECT_EQ(out_at(o, 7, 0), 255);
}

TEST(Mq6Predict, AdaptiveModeTakesBilinearBeyondTheVectorThreshold)
{
    Plane pl;
    Mq6PredSettings adaptive = settings(1, 2);
    adaptive.mv_threshold_bits = 3; // T = 16
    adaptive.variance_threshold = 1;
    Mq6PredSettings bilinear = settings(1, 0), bicubic = settings(1, 1);
    EXPECT_EQ(predict(pl, adaptive, 60, 60, Mq6Mv{17, 0}),
              predict(pl, bilinear, 60, 60, Mq6Mv{17, 0}));
    EXPECT_EQ(predict(pl, adaptive, 60, 60, Mq6Mv{15, 0}),
              predict(pl, bicubic, 60, 60, Mq6Mv{15, 0}));
    EXPECT_NE(predict(pl, bilinear, 60, 60, Mq6Mv{15, 0}),
              predict(pl, bicubic, 60, 60, Mq6Mv{15, 0}));
    // A flat area has variance 0, below any threshold: bilinear.
    Plane flat;
    std::fill(flat.px.begin(), flat.px.end(), 77);
    EXPECT_EQ(out_at(predict(flat, adaptive, 60, 60, Mq6Mv{1, 1}), 3, 3), 77);
    // Threshold 0: the 4-tap filter without a variance.
    adaptive.variance_threshold = 0;
    EXPECT_EQ(predict(pl, adaptive, 60, 60, Mq6Mv{5, 0}),
              predict(pl, bicubic, 60, 60, Mq6Mv{5, 0}));
}

TEST(Mq6Predict, ResidualSumsClampTo0And255)
{
    uint8_t src[64], dst[64];
    std::memset(src, 20, sizeof src);
    int16_t res[64];
    for (int i = 0; i < 64; i++) res[i] = i % 2 ? 300 : -300;
    mq6d_add_residual(src, 8, res, dst, 8);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 255);
}

TEST(Mq6Predict, FarVectorsReadInsideTheBorderedPlane)
{
    // The plane is exactly its allocation: a read outside is a sanitizer finding.
    Plane pl;
    const Mq6Mv far[] = {
        {-32768, -32768}, {32767, 32767}, {-1021, 1023}, {1023, -1021}, {-7, 32767}};
    for (int lf = 0; lf < 2; lf++)
        for (Mq6Mv mv : far)
            for (int chroma = 0; chroma < 2; chroma++) {
                Mq6PredSettings s = settings(1, 1);
                s.loop_filter = (uint8_t)(2 * lf);
                std::vector<uint8_t> o = predict(pl, s, 48, 48, mv, chroma);
                (void)o;
            }
    // Clamped to the plane's corner area, a vector far to the top left reads there.
    std::vector<uint8_t> o = predict(pl, settings(0, 0), 48, 48, Mq6Mv{-4000, -4000});
    EXPECT_EQ(out_at(o, 0, 0), pl.at(2, 2));
}

TEST(Mq6PredFilter, EdgeFilterStepAndTent)
{
    mq6_test_global_init();
    // Column 3 of the work area, rows of a = 100, b = 100 | c = 104, d = 104 at index 63.
    uint8_t work[16 * 12];
    for (int r = 0; r < 12; r++)
        for (int c = 0; c < 16; c++) work[16 * r + c] = c < 3 ? 100 : 104;
    mq6d_pred_filter_vert_edge_c(63, work + 3, 16);
    for (int r = 0; r < 12; r++) {
        EXPECT_EQ(work[16 * r + 2], 101);
        EXPECT_EQ(work[16 * r + 3], 103);
        EXPECT_EQ(work[16 * r + 1], 100);
        EXPECT_EQ(work[16 * r + 4], 104);
    }
    // The tent: limit 8 at index 20; with a = b and d = c, f = (2 (c - b) + 4) >> 3.
    struct Case {
        int step, moved;
    };
    const Case cases[] = {{32, 8}, {60, 1}, {62, 0}, {0, 0}, {-32, -8}};
    for (const Case& k : cases) {
        uint8_t area[16 * 12];
        for (int r = 0; r < 12; r++)
            for (int c = 0; c < 16; c++) area[16 * r + c] = (uint8_t)(r < 5 ? 100 : 100 + k.step);
        mq6d_pred_filter_horiz_edge_c(20, area + 16 * 5, 16);
        SCOPED_TRACE(k.step);
        EXPECT_EQ(area[16 * 4 + 7], 100 + k.moved);
        EXPECT_EQ(area[16 * 5 + 7], 100 + k.step - k.moved);
    }
}

TEST(Mq6PredFilter, AreaOnTheGridIsAPlainCopy)
{
    Plane pl;
    uint8_t work[192];
    mq6d_loop_filter_area(0, &pl.px[60 * Plane::W + 60], Plane::W, 8, -16, work);
    for (int r = 0; r < 12; r++)
        for (int c = 0; c < 12; c++) ASSERT_EQ(work[16 * r + c], pl.at(58 + c, 58 + r));
    // xi = -1 puts the reference grid's edge at column 3.
    Plane flat;
    for (int y = 0; y < Plane::H; y++)
        for (int x = 0; x < Plane::W; x++)
            flat.px[y * Plane::W + x] = (uint8_t)(x % 8 == 0   ? 104
                                                  : x % 8 == 7 ? 100
                                                  : x % 8 < 4  ? 104
                                                               : 100);
    mq6d_loop_filter_area(63, &flat.px[60 * Plane::W + 63], Plane::W, -1, 0, work);
    // Source column 63 - 2 + 3 = 64 is a grid column: b = 100 (63), c = 104 (64).
    EXPECT_EQ(work[3], 103);
    EXPECT_EQ(work[2], 101);
}

TEST(Mq6PredFilter, VarianceOfSixteenSamples)
{
    uint8_t block[64];
    std::memset(block, 9, sizeof block);
    EXPECT_EQ(mq6d_block_variance(block, 8), 0u);
    // Rows 0 and 4 hold 0, rows 2 and 6 hold 16 at the sampled columns: 8 and 8.
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) block[8 * r + c] = (uint8_t)(r % 4 == 2 ? 16 : 0);
    EXPECT_EQ(mq6d_block_variance(block, 8), 64u);
}

TEST(Mq6Modes, ProbabilitiesFromTheDefaultStatistics)
{
    Mq6DecoderHandle dec(16, 16);
    std::memcpy(dec->mode_stats, mq6_mode_stats_default, sizeof dec->mode_stats);
    mq6d_build_mode_trees(dec.dec);
    EXPECT_EQ(dec->mode_same_probs[0][0], 98);
    const uint8_t q0[9] = {216, 26, 138, 1, 168, 73, 213, 153, 253};
    EXPECT_EQ(0, std::memcmp(dec->mode_tree_probs[0][0], q0, 9));
    EXPECT_EQ(dec->mode_same_probs[0][3], 127);
    const uint8_t q3[9] = {216, 176, 138, 219, 1, 73, 213, 153, 253};
    EXPECT_EQ(0, std::memcmp(dec->mode_tree_probs[0][3], q3, 9));
    std::memset(dec->mode_stats, 0, sizeof dec->mode_stats);
    mq6d_build_mode_trees(dec.dec);
    for (int c = 0; c < 3; c++)
        for (int m = 0; m < 10; m++) {
            EXPECT_EQ(dec->mode_same_probs[c][m], 255);
            for (int i = 0; i < 9; i++) EXPECT_EQ(dec->mode_tree_probs[c][m][i], 1);
        }
}

} // namespace
