// Reconstruction of MQ7 macroblocks: block layouts, intra and inter prediction, the
// per-macroblock dequantisation and inverse transform, and the drivers that write a
// macroblock into the new frame. The block routines themselves sit behind the routine
// slots of mq7_dsp.h. The macroblock loop calls these in the order the frame decoding
// gives; an encoder may call them on its own instance for closed-loop reconstruction.
#pragma once

#include <cstdint>

#include "decoder_framework/yv12_buffer.h"

struct Mq7Decoder;
struct Mq7BlockDesc;

enum Mq7BlockLayout {
    MQ7_LAYOUT_RASTER = 0,
    MQ7_LAYOUT_LINES = 1,
    MQ7_LAYOUT_FIELDS = 2,
    MQ7_LAYOUT_LINE_GROUPS = 3,
    MQ7_LAYOUT_SHEAR_RIGHT = 4,
    MQ7_LAYOUT_SHEAR_LEFT = 5,
    MQ7_LAYOUT_FIELDS_SHEAR_RIGHT = 6,
    MQ7_LAYOUT_FIELDS_SHEAR_LEFT = 7,
};

enum Mq7SubblockMode {
    MQ7_SB_DC = 0,
    MQ7_SB_GRADIENT = 1,
    MQ7_SB_VERT = 2,
    MQ7_SB_HORIZ = 3,
    MQ7_SB_DOWN_LEFT = 4,
    MQ7_SB_DOWN_RIGHT = 5,
    MQ7_SB_VERT_RIGHT = 6,
    MQ7_SB_VERT_LEFT = 7,
    MQ7_SB_HORIZ_DOWN = 8,
    MQ7_SB_HORIZ_UP = 9,
};

// Layouts.
void mq7_block_layout_row(Mq7BlockDesc* b, int stride, uint8_t** base, int pitch, int offset,
                          int which);
void mq7_block_layout(Mq7Decoder* dec, int layout, int which);
void mq7_setup_mb_blocks(Mq7Decoder* dec);
// The destination layout the current macroblock uses.
int mq7_mb_dst_layout(const Mq7Decoder* dec);

// Whole-macroblock reconstruction from predictor and residual.
void mq7_reconstruct_mb(Mq7Decoder* dec);
void mq7_recon_uv_blocks(Mq7Decoder* dec);

// Intra prediction.
void mq7_predict_intra_16x16(Mq7Decoder* dec);
void mq7_predict_intra_uv(Mq7Decoder* dec);
void mq7_predict_intra_4x4(Mq7BlockDesc* block, uint32_t mode, uint8_t* predictor);
void mq7_replicate_above_right(Mq7Decoder* dec);
void mq7_predict_intra_4x4_mb(Mq7Decoder* dec);
void mq7_init_intra_border(Yv12Buffer* frame);
void mq7_extend_row_right(Yv12Buffer* frame, uint8_t* y, uint8_t* u, uint8_t* v);

// Inter prediction. The block predictor keeps every byte it reads within [lo, hi): a
// vector that would reach beyond the bordered reference plane is clamped to its edge.
void mq7_build_uv_mvs(Mq7Decoder* dec);
void mq7_build_inter_predictors(Mq7Decoder* dec);
void mq7_build_inter_predictor_b(Mq7BlockDesc* block, int pitch, const uint8_t* lo,
                                 const uint8_t* hi);

// Per-macroblock dequantisation and reconstruction.
void mq7d_build_dequant(Mq7Decoder* dec);
void mq7d_set_mb_dequant(Mq7Decoder* dec);
void mq7d_dequant_idct_mb(Mq7Decoder* dec);
void mq7d_predict_reconstruct_mb(Mq7Decoder* dec);
void mq7_y2_dc_predict(int16_t* pred, int16_t* dc, int16_t* count);
