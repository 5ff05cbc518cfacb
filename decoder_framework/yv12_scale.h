// Enlarging a decoded YV12 picture into a larger display buffer by the fixed ratios 5/4,
// 5/3 and 2 per direction (or copying it), centred. The kernels come in a C and an MMX
// set, chosen once from the processor's features.
#pragma once

#include <cstdint>

#include "decoder_framework/yv12_buffer.h"

// A horizontal kernel enlarges one row; a vertical kernel works in place on the rows of one
// output group, whose source rows already sit at the group's first rows.
typedef void (*Yv12HScaleFn)(const uint8_t* src, int32_t src_width, uint8_t* dst,
                             int32_t dst_width);
typedef void (*Yv12VScaleFn)(uint8_t* first_row, int32_t stride, int32_t width);

// The nine slots, in their fixed order.
struct Yv12ScalerKernels {
    Yv12VScaleFn vscale_1_2_last; // slot 0
    Yv12VScaleFn vscale_1_2;      // slot 1
    Yv12HScaleFn hscale_4_5;      // slot 2
    Yv12HScaleFn hscale_3_5;      // slot 3
    Yv12HScaleFn hscale_1_2;      // slot 4
    Yv12VScaleFn vscale_3_5_last; // slot 5
    Yv12VScaleFn vscale_3_5;      // slot 6
    Yv12VScaleFn vscale_4_5_last; // slot 7
    Yv12VScaleFn vscale_4_5;      // slot 8
};

// Empty until yv12_scaler_init (or one of the setters) runs; refilled, never emptied.
extern Yv12ScalerKernels yv12_scaler_kernels;

// Fills the table: the MMX set when the processor has MMX, else the C set.
void yv12_scaler_init();
void yv12_scaler_set_mmx();
void yv12_scaler_set_c();

// What one scaling is made of. width and height are the size of the enlarged picture;
// (h_out, h_in) and (v_out, v_in) say how many output pixels are made of how many source
// pixels in each direction.
struct Yv12ScaleParams {
    int32_t width;
    int32_t height;
    int32_t h_out;
    int32_t h_in;
    int32_t v_out;
    int32_t v_in;
    const Yv12Buffer* src;
    Yv12Buffer* dst;
};

// Mode 0 and 1 scale into the centre of dst, mode 2 makes a centred copy, any other mode
// does nothing.
void yv12_scale_or_copy(const Yv12Buffer* src, Yv12Buffer* dst, int32_t width, int32_t height,
                        int32_t mode, int32_t h_out, int32_t h_in, int32_t v_out, int32_t v_in);

// Scales the three planes; clears the Y strips between the picture and the padded area
// that the kernels may fill. 1, or 0 when the Y plane's ratio is not supported.
int yv12_scale_frame(const Yv12ScaleParams* params, int32_t y_offset, int32_t chroma_offset);

// Scales one plane. 1, or 0 (nothing written) when either ratio code is not supported.
int yv12_scale_plane(const Yv12ScaleParams* params, const uint8_t* src, int32_t src_stride,
                     int32_t src_width, int32_t src_height, uint8_t* dst, int32_t dst_stride,
                     int32_t dst_width, int32_t dst_height);

// The 1:1 kernels, outside the table.
void yv12_copy_row(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width);
void yv12_row_noop(uint8_t* first_row, int32_t stride, int32_t width);

// The two members of every kernel.
void yv12_hscale_4_5_c(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width);
void yv12_hscale_3_5_c(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width);
void yv12_hscale_1_2_c(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width);
void yv12_vscale_4_5_c(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_4_5_last_c(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_3_5_c(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_3_5_last_c(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_1_2_c(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_1_2_last_c(uint8_t* first_row, int32_t stride, int32_t width);

void yv12_hscale_4_5_mmx(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width);
void yv12_hscale_3_5_mmx(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width);
void yv12_hscale_1_2_mmx(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width);
void yv12_vscale_4_5_mmx(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_4_5_last_mmx(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_3_5_mmx(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_3_5_last_mmx(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_1_2_mmx(uint8_t* first_row, int32_t stride, int32_t width);
void yv12_vscale_1_2_last_mmx(uint8_t* first_row, int32_t stride, int32_t width);
