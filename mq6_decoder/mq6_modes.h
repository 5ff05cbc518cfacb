// Inter-frame statistics, macroblock modes and motion vectors, all read from the first
// partition: the per-frame mode-statistics and vector-probability updates, the mode of
// each macroblock (repeat or tree, by the context the near-vector search gives), and the
// six block vectors, which the reconstruction then reads from the block descriptors.
#pragma once

#include <cstdint>

struct Mq6Decoder;
struct Mq6Mv;

// Offsets inside one component's 17 vector probabilities (mv_probs[c]).
enum { MQ6_MV_LONG_FLAG = 0, MQ6_MV_SIGN = 1, MQ6_MV_SHORT = 2, MQ6_MV_LONG = 9 };

void mq6d_read_mode_probs(Mq6Decoder* dec);
int32_t mq6d_read_mode_delta(Mq6Decoder* dec);
void mq6d_build_mode_trees(Mq6Decoder* dec);
uint32_t mq6d_read_mb_mode(Mq6Decoder* dec, uint32_t previous_mode, uint32_t context);
uint32_t mq6d_read_block_mode(Mq6Decoder* dec);

// Reference 1 fills near_last and writes the mode context; reference 2 fills near_golden.
void mq6d_find_near_mvs(Mq6Decoder* dec, uint32_t row, uint32_t column, int32_t reference,
                        uint32_t* context);
// Mode 2 predicts from near_last, any other from near_golden.
void mq6d_read_mv(Mq6Decoder* dec, Mq6Mv* out, uint32_t mode);
void mq6d_read_mv_probs(Mq6Decoder* dec, uint8_t frame_type);
void mq6d_decode_modes_mvs(Mq6Decoder* dec, uint32_t row, uint32_t column);
