// SIMD twins of the MQ6 transforms and intra reconstruction. They are reached through the
// routine slots (mq6_slots.h), which mq6d_select_simd_transforms fills on SSE2 processors
// after the plain set; the coefficient order builder goes with them, so the token layout
// always matches the transform that reads it.
#pragma once

#include <cstdint>

#include "mq6_decoder/mq6_quant.h"

struct Mq6Decoder;

void mq6d_idct_dc_sse2(const int16_t *coefs, const uint16_t *factors, int16_t *residual);
void mq6d_idct10_sse2(const int16_t *coefs, const uint16_t *factors, int16_t *residual);
void mq6d_idct_full_sse2(const int16_t *coefs, const uint16_t *factors, int16_t *residual);
void mq6d_build_idct_order_sse2(Mq6QuantRecord *q);
void mq6d_recon_intra_sse2(Mq6Decoder *dec);
void mq6d_select_simd_transforms();
