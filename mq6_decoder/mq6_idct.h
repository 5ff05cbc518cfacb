// Inverse DCT of one 8x8 block, dequantisation included: the DC-only routine (coefficient
// counts 0 and 1), the reduced one (counts 2 to 10: only the first ten zigzag positions
// are read) and the full transform. The plain routines read coefficients in raster order
// (the zigzag order table of mq6d_build_idct_order_c) and write 8 rows of 8 residuals.
#pragma once

#include <cstdint>

#include "mq6_decoder/mq6_quant.h"

void mq6d_idct_dc_c(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_idct10_c(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_idct_full_c(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
void mq6d_build_idct_order_c(Mq6QuantRecord* q);
