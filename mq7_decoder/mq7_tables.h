// Constant tables of the MQ7 bitstream, shared by the decoder and our test encoder.
#pragma once

#include <cstdint>

// Trees: pairs of entries, entry i + bit is the successor of the node at i; a positive
// entry indexes the next pair, an entry of 0 or below is the leaf -entry.
extern const int8_t mq7_bmode_tree[18];
extern const int8_t mq7_ymode_tree[8];
extern const int8_t mq7_kf_ymode_tree[8];
extern const int8_t mq7_uv_mode_tree[6];
extern const int8_t mq7_mbsplit_tree[6];
extern const int8_t mq7_mv_ref_tree[8];
extern const int8_t mq7_sub_mv_ref_tree[6];
extern const int8_t mq7_small_mv_tree[14];
extern const int8_t mq7_coef_tree[22];

enum {
    MQ7_NUM_BMODES = 10,
    MQ7_NUM_YMODES = 5,
    MQ7_NUM_UV_MODES = 4,
    MQ7_NUM_TOKENS = 12,
    MQ7_TOKEN_EOB = 11,
    MQ7_MV_PROB_COUNT = 17,
};

// Luma macroblock modes: intra 0-4, inter 5-9.
enum Mq7IntraMode {
    MQ7_MB_DC = 0,
    MQ7_MB_VERT = 1,
    MQ7_MB_HORIZ = 2,
    MQ7_MB_GRADIENT = 3,
    MQ7_MB_SUBBLOCKS = 4
};
enum Mq7InterMode {
    MQ7_MB_NEAREST = 5,
    MQ7_MB_NEAR = 6,
    MQ7_MB_ZERO = 7,
    MQ7_MB_NEW = 8,
    MQ7_MB_SPLIT = 9
};
enum Mq7PartitionMode {
    MQ7_SUB_LEFT = 10,
    MQ7_SUB_ABOVE = 11,
    MQ7_SUB_ZERO = 12,
    MQ7_SUB_NEW = 13
};

// Motion-vector probability layout per component.
enum { MQ7_MVP_IS_LONG = 0, MQ7_MVP_SIGN = 1, MQ7_MVP_SHORT = 2, MQ7_MVP_LONG_BITS = 9 };

extern const int32_t mq7_zigzag[16];
extern const uint8_t mq7_coef_bands[16];
extern const uint8_t mq7_next_ctx[MQ7_NUM_TOKENS];

// Extra bits of the six token categories (tokens 5-10).
struct Mq7TokenCategory {
    int base;
    int bits;
    const uint8_t* probs;
};
extern const Mq7TokenCategory mq7_token_categories[6];

extern const uint8_t mq7_mode_contexts[31][4];
extern const int mq7_near_mv_rows[12];
extern const int mq7_near_mv_cols[12];
extern const int mq7_near_mv_weights[12];
extern const int mq7_near_mv_subblocks[12];

extern const uint8_t mq7_mbsplit_probs[3];
extern const int mq7_mbsplit_count[4];
extern const uint8_t mq7_mbsplits[4][16];

extern const uint8_t mq7_default_mv_probs[2][MQ7_MV_PROB_COUNT];
extern const uint8_t mq7_mv_update_probs[2][MQ7_MV_PROB_COUNT];
extern const uint8_t mq7_default_sub_mv_ref_probs[3];

// Symbol counts of the mode trees, symbol 0 first.
extern const uint32_t mq7_ymode_counts[MQ7_NUM_YMODES];
extern const uint32_t mq7_kf_ymode_counts[MQ7_NUM_YMODES];
extern const uint32_t mq7_uv_mode_counts[MQ7_NUM_UV_MODES];
extern const uint32_t mq7_kf_uv_mode_counts[MQ7_NUM_UV_MODES];
extern const uint32_t mq7_bmode_counts[MQ7_NUM_BMODES];

extern const uint8_t mq7_coef_update_probs[4][8][3][11];
extern const uint32_t mq7_coef_counts[4][8][3][12];
extern const uint32_t mq7_kf_bmode_counts[10][10][10];

extern const int16_t mq7_y1_dc_table[128];
extern const int16_t mq7_y1_ac_table[128];
extern const int16_t mq7_y2_dc_table[128];
extern const int16_t mq7_y2_ac_table[128];

// Factor look-ups by 7-bit quantiser index (higher bits are ignored).
int mq7_q_y1_dc(int index);
int mq7_q_y1_ac(int index);
int mq7_q_y2_dc(int index);
int mq7_q_y2_ac(int index);
int mq7_q_uv_dc(int index);
int mq7_q_uv_ac(int index);
