// The body of a frame: per-frame statistics (defaults on key frames, coded updates of the
// token probabilities and the scan), then the macroblocks row by row: field flag, tokens,
// DC prediction, inverse transform and reconstruction by mode.
#pragma once

#include <cstdint>

struct Mq6Decoder;

void mq6d_decode_mb_rows(Mq6Decoder* dec);
void mq6d_read_coef_probs(Mq6Decoder* dec, uint8_t frame_type);
void mq6d_predict_dc(Mq6Decoder* dec);
// The probability of a field macroblock after the previous one of the row.
uint32_t mq6d_field_prob_after(uint32_t field_prob, uint32_t previous_field);
