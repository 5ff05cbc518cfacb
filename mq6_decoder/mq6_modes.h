// Inter-frame statistics, macroblock modes and motion vectors. Inter frames are refused
// before their body is read, so these are not reached yet.
#pragma once

#include <cstdint>

struct Mq6Decoder;

void mq6d_read_mode_probs(Mq6Decoder *dec);
void mq6d_read_mv_probs(Mq6Decoder *dec, uint8_t frame_type);
void mq6d_decode_modes_mvs(Mq6Decoder *dec, uint32_t row, uint32_t column);
