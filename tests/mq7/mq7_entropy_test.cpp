/*
 * Checks the tables that the decoder's entropy stage starts from, against numbers written out in
 * the tests. The Mq7Defaults fixture gives each of its tests a newly created decoder that has seen
 * no frame, so what they read from dec->fs is what creation put there. The other tests call the
 * tree and quantizer functions directly and need no decoder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_entropy.h"
#include "mq7_decoder/mq7_tables.h"

namespace {

// Widens to int so a mismatch prints as numbers. n has to stay within the row, since p carries no
// length.
std::vector<int> bytes(const uint8_t* p, int n)
{
    return std::vector<int>(p, p + n);
}

class Mq7Defaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        dec = mq7d_create();
        // A fatal failure in SetUp keeps the test body from running, so the bodies use dec
        // unchecked.
        ASSERT_NE(dec, nullptr);
    }
    void TearDown() override { mq7d_destroy(dec); }
    Mq7Decoder* dec = nullptr;
};

TEST_F(Mq7Defaults, ModeProbabilitiesFromCounts)
{
    // A tree of n leaves has n - 1 nodes with one probability each, hence 9 values for the ten 4x4
    // modes.
    const Mq7FrameState& fs = dec->fs;
    EXPECT_EQ(bytes(fs.ymode_probs, 4), (std::vector<int>{112, 86, 140, 37}));
    EXPECT_EQ(bytes(fs.kf_ymode_probs, 4), (std::vector<int>{145, 156, 163, 128}));
    EXPECT_EQ(bytes(fs.uv_mode_probs, 3), (std::vector<int>{162, 101, 204}));
    EXPECT_EQ(bytes(fs.kf_uv_mode_probs, 3), (std::vector<int>{142, 114, 183}));
    EXPECT_EQ(bytes(fs.bmode_probs, 9), (std::vector<int>{120, 90, 79, 133, 87, 85, 80, 111, 151}));
    EXPECT_EQ(bytes(fs.sub_mv_ref_probs, 3), (std::vector<int>{180, 162, 25}));
}

TEST_F(Mq7Defaults, CoefficientProbabilitiesFromCounts)
{
    EXPECT_EQ(bytes(dec->fs.coef_probs[1][0][0], 11),
              (std::vector<int>{198, 35, 237, 223, 193, 187, 162, 160, 145, 155, 62}));
    // Rows without counts come out as 128 throughout.
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(bytes(dec->fs.coef_probs[0][0][c], 11), std::vector<int>(11, 128));
        EXPECT_EQ(bytes(dec->fs.coef_probs[2][7][c], 11), std::vector<int>(11, 128));
    }
}

TEST_F(Mq7Defaults, KeyFrameSubblockProbabilitiesAreSetOnlyOnKeyFrames)
{
    // Nothing uses them before the first key frame, so creation leaves them clear.
    EXPECT_EQ(dec->fs.kf_bmode_probs[0][0][0], 0);
    uint8_t kf[10][10][9];
    mq7_init_kf_bmode_probs(kf);
    // Worked by hand from the count rows [0][0] and [0][4] of the key-frame 4x4-mode table.
    EXPECT_EQ(bytes(kf[0][0], 9), (std::vector<int>{231, 120, 48, 89, 115, 113, 120, 152, 112}));
    EXPECT_EQ(bytes(kf[0][4], 9), (std::vector<int>{144, 71, 10, 38, 171, 213, 144, 34, 26}));
    // However one-sided the counts, a probability stays within 1 to 255; NodeEdgeCases shows both
    // limits.
    for (int a = 0; a < 10; a++)
        for (int l = 0; l < 10; l++)
            for (int k = 0; k < 9; k++) ASSERT_TRUE(kf[a][l][k] >= 1 && kf[a][l][k] <= 255);
}

TEST(Mq7TreeProbs, NodeEdgeCases)
{
    // Two-leaf tree: one node whose branches carry the leaves' counts.
    const int8_t tree[2] = {0, -1};
    Mq7TreeToken enc[2];
    mq7_tree_tokens(enc, tree);
    struct Case {
        uint32_t zero, one;
        int prob;
    } cases[] = {{0, 0, 128}, {1, 0, 255},       {0, 1, 1},      {1, 1, 128},
                 {3, 1, 192}, {1000000, 1, 255}, {1, 1000000, 1}};
    // The result is the zero branch's share in 256ths: 3 against 1 gives 3 * 256 / 4 = 192. 1
    // against 0 would give 256 and is held to 255, 0 against 1 would give 0 and is raised to 1,
    // and no counts at all give 128.
    for (const Case& c : cases) {
        uint32_t counts[2] = {c.zero, c.one};
        uint32_t branch[1][2];
        uint8_t p;
        mq7_tree_probs_from_counts(2, enc, tree, &p, branch, counts, 256, 1);
        EXPECT_EQ(p, c.prob) << c.zero << "/" << c.one;
    }
}

TEST(Mq7TreeProbs, EncodingsFollowThePaths)
{
    Mq7TreeToken enc[12];
    mq7_tree_tokens(enc, mq7_coef_tree);
    // value holds the path with its first branch in the highest bit; length is needed because
    // leading 0 branches do not show in value.
    EXPECT_EQ(enc[MQ7_TOKEN_EOB].value, 0);
    EXPECT_EQ(enc[MQ7_TOKEN_EOB].length, 1);
    EXPECT_EQ(enc[0].value, 2); // 1, 0
    EXPECT_EQ(enc[0].length, 2);
    EXPECT_EQ(enc[10].value, 0x7F); // the deepest leaf: seven 1 bits
    EXPECT_EQ(enc[10].length, 7);
}

TEST(Mq7QuantTables, FactorLookups)
{
    struct Case {
        int (*fn)(int);
        int index, factor;
    } cases[] = {
        {mq7_q_y1_dc, 0, 4},      {mq7_q_y1_dc, 127, 572},  {mq7_q_y1_ac, 0, 4},
        {mq7_q_y1_ac, 127, 1127}, {mq7_q_y2_dc, 0, 7},      {mq7_q_y2_dc, 127, 1148},
        {mq7_q_y2_ac, 0, 7},      {mq7_q_y2_ac, 127, 1719}, {mq7_q_uv_dc, 91, 131},
        {mq7_q_uv_dc, 92, 132},   {mq7_q_uv_dc, 127, 132},  {mq7_q_uv_ac, 64, 86},
        {mq7_q_y2_ac, 64, 149},   {mq7_q_y1_dc, 50, 45},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.index), c.factor) << c.index;
    // Stops at 126 because each step looks at i + 1. Y1 factors may repeat between neighbours, Y2
    // factors must rise at every index.
    for (int i = 0; i < 127; i++) {
        EXPECT_LE(mq7_q_y1_dc(i), mq7_q_y1_dc(i + 1));
        EXPECT_LE(mq7_q_y1_ac(i), mq7_q_y1_ac(i + 1));
        EXPECT_LT(mq7_q_y2_dc(i), mq7_q_y2_dc(i + 1));
        EXPECT_LT(mq7_q_y2_ac(i), mq7_q_y2_ac(i + 1));
    }
}

} // namespace
