// Inter-frame syntax of our MQ6 test encoder: the mode-statistics and vector-probability
// updates, and per macroblock the mode (repeat bit or tree, by the context of its own
// near-vector search) and the vectors, each the exact inverse of the decoder's reading.
#pragma once

#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_bool.h"

// The probabilities of one frame's mode coding.
struct Mq6EncModeCoder {
    uint8_t same[3][10];
    uint8_t tree[3][10][9];
    int last_mode;
};

// Resets what a key frame resets: statistics, vector probabilities, the grid.
void mq6e_inter_key_reset(Mq6Encoder* enc, int mb_rows, int mb_cols);
// False (enc->error set) when a delta or index cannot be coded.
bool mq6e_check_inter(Mq6Encoder* enc, const Mq6EncFrame* f);
void mq6e_write_mode_probs(Mq6Encoder* enc, const Mq6EncFrame* f, Mq6BoolEncoder* be,
                           Mq6EncModeCoder* mc);
void mq6e_write_mv_probs(Mq6Encoder* enc, const Mq6EncFrame* f, Mq6BoolEncoder* be);
// Writes the mode and vectors of macroblock (r, c) and gives the six block vectors the
// decoder derives and the mode written (choose_near: modes 2 and 6 become the modes that
// take their vector from the search when it holds it); false (enc->error set) for a
// vector too far from its predictor.
bool mq6e_write_mb_modes(Mq6Encoder* enc, Mq6EncModeCoder* mc, Mq6BoolEncoder* be, int r, int c,
                         const Mq6EncMb& mb, bool choose_near, Mq6EncMv out[6], int* mode_out);
