// Coefficient scan order and block contexts: the scan built from the per-position band
// table with its end-of-block limits, the left and above contexts that token decoding and
// DC prediction read, their resets, and the DC probabilities by context.
#pragma once

#include <cstdint>

struct Mq6Decoder;

void mq6d_build_scan_order(Mq6Decoder* dec, const uint8_t bands[64]);
void mq6d_derive_dc_context_probs(Mq6Decoder* dec);
void mq6d_reset_left_context(Mq6Decoder* dec);
void mq6d_reset_above_context(Mq6Decoder* dec);
