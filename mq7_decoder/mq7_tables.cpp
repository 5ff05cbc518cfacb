/*
 * Supplies the constant data that turns decoded bits into modes, motion vectors and coefficients,
 * and the dequantisation factors. A tree walk yields a symbol, which can then index a companion
 * table, as a split leaf does with the partition maps. For coefficients, the scan position selects
 * a band, and band and context together select the probabilities. Nothing here changes at run
 * time, but several tables depend on each other's order and length, so they have to be edited
 * together.
 */
#include "mq7_decoder/mq7_tables.h"

// Bits 1, 1, 1, 0, 0 visit the pairs at 0, 2, 4, 6 and 8 and end on entry 8, which is leaf 3.
const int8_t mq7_bmode_tree[18] = {0,  2,  -1, 4,  -2, 6,  8,  12, -3,
                                   10, -5, -6, -4, 14, -7, 16, -8, -9};
const int8_t mq7_ymode_tree[8] = {0, 2, 4, 6, -1, -2, -3, -4};
const int8_t mq7_kf_ymode_tree[8] = {-4, 2, 4, 6, 0, -1, -2, -3};
const int8_t mq7_uv_mode_tree[6] = {0, 2, -1, 4, -2, -3};
// The leaves are row numbers of mq7_mbsplits and mq7_mbsplit_count; a single 0 bit selects row 3,
// with 16 partitions.
const int8_t mq7_mbsplit_tree[6] = {-3, 2, -2, 4, 0, -1};
const int8_t mq7_mv_ref_tree[8] = {-7, 2, -5, 4, -6, 6, -8, -9};
const int8_t mq7_sub_mv_ref_tree[6] = {-10, 2, -11, 4, -12, -13};
// Each leaf takes three bits, high bit first: 1, 0, 1 goes through pairs 8 and 10 to leaf 5.
const int8_t mq7_small_mv_tree[14] = {2, 8, 4, 6, 0, -1, -2, -3, 10, 12, -4, -5, -6, -7};
// The node at i uses probability i >> 1. The token reader spells this tree out by hand, so both
// must change together.
const int8_t mq7_coef_tree[22] = {-11, 2,  0,  4,  -1, 6,  8,  12, -2, 10, -3,
                                  -4,  14, 16, -5, -6, 18, 20, -7, -8, -9, -10};

const int32_t mq7_zigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Indexed by scan position, not by place in the block.
const uint8_t mq7_coef_bands[16] = {0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7};
const uint8_t mq7_next_ctx[MQ7_NUM_TOKENS] = {0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0};

static const uint8_t cat1_probs[] = {159};
static const uint8_t cat2_probs[] = {165, 145};
static const uint8_t cat3_probs[] = {173, 148, 140};
static const uint8_t cat4_probs[] = {176, 155, 140, 135};
static const uint8_t cat5_probs[] = {180, 157, 141, 134, 130};
static const uint8_t cat6_probs[] = {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129};

// Each base is the previous base plus 2 to the power of its bits, as in 19 + 16 = 35, so the
// ranges neither overlap nor leave gaps.
const Mq7TokenCategory mq7_token_categories[6] = {
    {5, 1, cat1_probs},  {7, 2, cat2_probs},  {11, 3, cat3_probs},
    {19, 4, cat4_probs}, {35, 5, cat5_probs}, {67, 11, cat6_probs},
};

const uint8_t mq7_mode_contexts[31][4] = {
    {3, 3, 1, 246},       {7, 89, 66, 239},     {10, 90, 78, 238},    {14, 118, 95, 241},
    {14, 123, 106, 238},  {20, 140, 109, 240},  {13, 155, 103, 238},  {21, 158, 99, 240},
    {27, 82, 108, 232},   {19, 99, 123, 217},   {45, 139, 148, 236},  {50, 117, 144, 235},
    {57, 128, 164, 238},  {69, 139, 171, 239},  {74, 154, 179, 238},  {112, 165, 186, 242},
    {98, 143, 185, 245},  {105, 153, 190, 250}, {124, 167, 192, 245}, {131, 186, 203, 246},
    {59, 184, 222, 224},  {148, 215, 214, 213}, {137, 211, 210, 219}, {190, 227, 128, 228},
    {183, 228, 128, 228}, {194, 234, 128, 228}, {202, 236, 128, 228}, {205, 240, 128, 228},
    {205, 244, 128, 228}, {225, 246, 128, 228}, {233, 251, 128, 228},
};

// These four arrays run in parallel, one neighbour per index, each above or to the left. The
// weights add up to 30, the last row of mq7_mode_contexts.
const int mq7_near_mv_rows[12] = {-1, 0, -1, -1, -2, 0, -1, -2, -2, -1, -2, -2};
const int mq7_near_mv_cols[12] = {0, -1, -1, 1, 0, -2, -2, -1, 1, 2, -2, 2};
const int mq7_near_mv_weights[12] = {8, 8, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1};
const int mq7_near_mv_subblocks[12] = {12, 3, 15, 12, 12, 3, 15, 15, 12, 12, 15, 12};

const uint8_t mq7_mbsplit_probs[3] = {110, 111, 150};
const int mq7_mbsplit_count[4] = {2, 2, 4, 16};
const uint8_t mq7_mbsplits[4][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};

const uint8_t mq7_default_mv_probs[2][MQ7_MV_PROB_COUNT] = {
    {162, 128, 225, 146, 172, 147, 214, 39, 156, 247, 210, 135, 68, 138, 220, 239, 246},
    {164, 128, 204, 170, 119, 235, 140, 230, 228, 244, 184, 201, 44, 173, 221, 239, 253},
};
const uint8_t mq7_mv_update_probs[2][MQ7_MV_PROB_COUNT] = {
    {237, 246, 253, 253, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 250, 250, 252},
    {231, 243, 245, 253, 254, 254, 254, 254, 254, 254, 254, 254, 254, 254, 251, 251, 254},
};
const uint8_t mq7_default_sub_mv_ref_probs[3] = {180, 162, 25};

// The largest count belongs to the leaf reached with one bit: symbol 0 here, symbol 4 in the
// mq7_kf_ymode tables.
const uint32_t mq7_ymode_counts[MQ7_NUM_YMODES] = {8080, 1908, 1582, 1007, 5874};
const uint32_t mq7_kf_ymode_counts[MQ7_NUM_YMODES] = {1607, 915, 812, 811, 5455};
const uint32_t mq7_uv_mode_counts[MQ7_NUM_UV_MODES] = {59483, 13605, 16492, 4230};
const uint32_t mq7_kf_uv_mode_counts[MQ7_NUM_UV_MODES] = {5319, 1904, 1703, 674};
const uint32_t mq7_bmode_counts[MQ7_NUM_BMODES] = {43891, 17694, 10036, 3920, 3363,
                                                   2546,  5119,  3221,  2471, 1723};

// The mask wraps instead of clamping: 130 reads entry 2 and -1 reads entry 127.
int mq7_q_y1_dc(int index)
{
    return mq7_y1_dc_table[index & 127];
}
int mq7_q_y1_ac(int index)
{
    return mq7_y1_ac_table[index & 127];
}
int mq7_q_y2_dc(int index)
{
    return mq7_y2_dc_table[index & 127];
}
int mq7_q_y2_ac(int index)
{
    return mq7_y2_ac_table[index & 127];
}
// Chroma DC follows the luma DC factors up to a cap of 132.
int mq7_q_uv_dc(int index)
{
    int v = mq7_y1_dc_table[index & 127];
    return v > 132 ? 132 : v;
}
// Shares the luma AC table without a cap, so an edit there changes chroma too.
int mq7_q_uv_ac(int index)
{
    return mq7_y1_ac_table[index & 127];
}
