// SIMD twins of the MQ6 transforms and intra reconstruction. They are reached through the
// routine slots (mq6_slots.h), which mq6d_select_simd_transforms fills on SSE2 processors
// (MMX ones the MMX set) after the plain set; the coefficient order builder goes with them, so the token layout
// always matches the transform that reads it.
#pragma once

#include <cstdint>

#include "mq6_decoder/mq6_quant.h"

struct Mq6Decoder;

void mq6d_idct_dc_mmx(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_idct10_mmx(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_idct_full_mmx(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_build_idct_order_mmx(Mq6QuantRecord* q);
void mq6d_recon_intra_mmx(Mq6Decoder* dec);
void mq6d_idct_dc_sse2(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_idct10_sse2(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_idct_full_sse2(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_build_idct_order_sse2(Mq6QuantRecord* q);
void mq6d_recon_intra_sse2(Mq6Decoder* dec);
void mq6d_select_simd_transforms();

// Prediction-block loop filter, MMX (the same pixels as the plain filters).
extern int16_t mq6_pred_filter_limits_mmx[64][4];
void mq6d_build_pred_filter_limits_mmx();
void mq6d_pred_filter_vert_edge_mmx(uint32_t q_index, uint8_t* p, uint32_t stride);
void mq6d_pred_filter_horiz_edge_mmx(uint32_t q_index, uint8_t* p, uint32_t stride);
// SSE2 inter prediction and edge filters, with the plain routines' pixels (mq6_predict.h
// has the slots that choose them).
void mq6d_add_residual_sse2(const uint8_t* src, int32_t src_stride, const int16_t* residual,
                            uint8_t* dst, int32_t dst_stride);
void mq6d_bilinear_1d_sse2(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                           int32_t src_stride, int32_t dst_stride, const int32_t* taps);
void mq6d_bicubic_1d_sse2(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                          int32_t src_stride, int32_t dst_stride, const int32_t* taps);
void mq6d_bilinear_2d_sse2(const uint8_t* src, const int16_t* residual, uint8_t* dst,
                           int32_t src_stride, int32_t dst_stride, const int32_t* taps_x,
                           const int32_t* taps_y);
void mq6d_bicubic_2d_sse2(const uint8_t* src, const int16_t* residual, uint8_t* dst,
                          int32_t src_stride, int32_t dst_stride, const int32_t* taps_x,
                          const int32_t* taps_y);
void mq6d_loop_filter_area_sse2(uint32_t q_index, const uint8_t* src, uint32_t row_stride,
                                int32_t xi, int32_t yi, uint8_t* work);
void mq6d_pred_filter_vert_edge_sse2(uint32_t q_index, uint8_t* p, uint32_t stride);
void mq6d_pred_filter_horiz_edge_sse2(uint32_t q_index, uint8_t* p, uint32_t stride);
// Clears the MMX state: the MMX-state slot on processors with MMX.
void mq6d_emms();
