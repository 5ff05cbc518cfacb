// Syntax layer of our MQ7 test encoder: writes frames from a description that a test or a
// tool builds (modes, vectors, quantised coefficients). It keeps the same persistent state
// as a decoder would (probabilities, scan, macroblock grid) and makes its own decisions
// about motion-vector prediction, so what it writes can be checked against the parser.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/mq7_enc/mq7e_bool.h"

struct Mq7EncMv {
    int16_t row;
    int16_t col;
};

struct Mq7EncSegmentFeature {
    int enabled;
    int present_prob; // 0-255
    int tree_prob_coded[3];
    int tree_probs[3]; // used when coded, else 255
    int value_coded[4];
    uint32_t values[4]; // used when coded, else 0; width 7, 6, none, 8 for features 0-3
};

struct Mq7EncMb {
    uint8_t segment_present[4]; // for the features enabled in the frame
    uint8_t segment_index[4];
    int ref_frame;          // inter frames: 0 intra, 1 last, 2 golden
    int y_mode;             // 0-4 intra, 5-9 inter
    int uv_mode;            // intra macroblocks
    uint8_t sub_modes[16];  // y_mode 4
    Mq7EncMv mv;            // y_mode 5-8: the vector (must match nearest/near/zero)
    int partitioning;       // y_mode 9
    int part_modes[16];     // 10 left, 11 above, 12 zero, 13 new
    Mq7EncMv part_mvs[16];  // the partition vectors (left/above/zero must match)
    int16_t coeffs[25][16]; // quantised coefficients, transform order; block 24 is Y2
};

struct Mq7EncFrame {
    int key;
    int width, height, hscale, vscale; // key frames
    Mq7EncSegmentFeature segments[4];
    int q_index;
    int q_update[5]; // Y1 DC, Y2 DC, Y2 AC, UV DC, UV AC
    int q_indices[5];
    int golden_refresh;              // inter frames
    int fade, fade_alpha, fade_beta; // signed bytes
    int filter_type;
    int custom_scan;
    uint8_t scan_values[16]; // positions 1-15, indices into the zigzag order
    int filter_level, sharpness;
    uint8_t coef_update[4][8][3][11];
    uint8_t coef_values[4][8][3][11];
    int prob_intra, prob_last; // inter frames
    int ymode_update;
    uint8_t ymode_probs[4];
    int uv_mode_update;
    uint8_t uv_mode_probs[3];
    uint8_t mv_update[2][17];
    uint8_t mv_values[2][17];  // 7-bit coded values: probability 2v, or 1 for 0
    std::vector<Mq7EncMb> mbs; // raster order, rows x cols of the picture
};

// What the encoder keeps per macroblock between frames, laid out as the decoder's grid
// (one border row above, one border record ending each row).
struct Mq7EncSub {
    uint32_t mode;
    Mq7EncMv mv;
};
struct Mq7EncMbState {
    uint32_t y_mode, uv_mode, ref_frame;
    Mq7EncMv mv;
    uint32_t partitioning;
    uint8_t segment_present[4], segment_index[4];
    Mq7EncSub partitions[16];
    Mq7EncSub blocks[16];
};

struct Mq7Encoder {
    int width, height, mb_rows, mb_cols, stride;
    int have_key;
    std::vector<Mq7EncMbState> grid;
    uint8_t coef_probs[4][8][3][11];
    uint8_t ymode_probs[4], uv_mode_probs[3], kf_ymode_probs[4], kf_uv_mode_probs[3];
    uint8_t bmode_probs[9], sub_mv_ref_probs[3];
    uint8_t kf_bmode_probs[10][10][9];
    uint8_t mv_probs[2][17];
    int32_t scan[16];
    const char* error; // why the last frame was refused
};

enum { MQ7E_OK = 0, MQ7E_ERR_INVALID = -2 };

void mq7e_init(Mq7Encoder* enc);
// The grid as it stands while a frame's macroblocks are chosen one by one: a test that
// builds an inter frame commits each macroblock to learn the predictors of the next.
struct Mq7EncPredictor {
    std::vector<Mq7EncMbState> grid;
    int mb_rows, mb_cols, stride;
};
void mq7e_predict_begin(const Mq7Encoder* enc, Mq7EncPredictor* pred);
// Predictors of macroblock `index` from the committed macroblocks before it.
void mq7e_predict_mvs(const Mq7EncPredictor* pred, int index, Mq7EncMv* nearest, Mq7EncMv* nearby,
                      Mq7EncMv* best);
// The vector a left or above partition mode yields for partition j of `mb` (its earlier
// partitions filled in) at macroblock `index`.
Mq7EncMv mq7e_partition_neighbour_mv(const Mq7EncPredictor* pred, int index, const Mq7EncMb* mb,
                                     int j, int mode);
void mq7e_predict_commit(Mq7EncPredictor* pred, int index, const Mq7EncMb* mb);

// Positions a block is coded up to (16 when no end-of-block token follows) for its
// coefficients in the given scan from position `first`; -1 when they cannot be coded.
int mq7e_block_end(const int16_t coeff[16], const int32_t scan[16], int first);

// Writes one frame into *out. MQ7E_OK, or MQ7E_ERR_INVALID with enc->error set, in which
// case the encoder's state is as before.
int mq7e_write_frame(Mq7Encoder* enc, const Mq7EncFrame* frame, std::vector<uint8_t>* out);
