// Inter prediction of one 8x8 block: whole-pixel copies, the bilinear and 4-tap sub-pixel
// filters (one- and two-direction), and the prediction-block loop filter that smooths
// the reference grid's block edges inside a 12x12 copy of the area a vector reads. Each
// routine adds the block's raster-order residual and clamps.
//
// The motion-compensated reconstruction (mq6_recon.cpp) picks the routine; our test
// encoder calls the same routines for its closed-loop reconstruction.
#pragma once

#include <cstdint>

struct Mq6Decoder;
struct Mq6Mv;

// What the prediction of a frame takes from its header.
struct Mq6PredSettings {
    uint8_t profile, filter_mode, mv_threshold_bits, tap_set, loop_filter;
    uint32_t variance_threshold, q_index;
};

// A block's place: its plane inside a frame allocation, the block's first pixel in that
// plane, and its row step in plane rows (2 for the luma of a field macroblock).
struct Mq6PredPlace {
    uint32_t plane_offset;
    int32_t stride, rows;
    int32_t x, y;
    int32_t row_step;
    int32_t chroma;
};

// Predicts one block from frame (an allocation base) displaced by mv, adds the residual
// and writes it at dst with the block's row stride; work is a 192-byte area for the
// loop-filtered copy. The read position is kept inside the bordered plane.
void mq6d_predict_block(const Mq6PredSettings* s, const uint8_t* frame, const Mq6PredPlace* p,
                        Mq6Mv mv, const int16_t* residual, uint8_t* dst, uint8_t* work);

void mq6d_add_residual(const uint8_t* src, int32_t src_stride, const int16_t* residual,
                       uint8_t* dst, int32_t dst_stride);
// p1 the block's integer position, p2 its neighbour in the vector's direction; the
// filter starts at the lower address of the two, phases in eighths.
void mq6d_filter_predict(uint8_t* dst, int32_t dst_stride, const int16_t* residual,
                         const uint8_t* p1, const uint8_t* p2, int32_t src_stride, uint32_t fx,
                         uint32_t fy, int32_t bicubic, uint8_t tap_set);
void mq6d_bilinear_1d(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                      int32_t src_stride, int32_t dst_stride, const int32_t* taps);
void mq6d_bicubic_1d(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                     int32_t src_stride, int32_t dst_stride, const int32_t* taps);
void mq6d_bilinear_2d(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t src_stride,
                      int32_t dst_stride, const int32_t* taps_x, const int32_t* taps_y);
void mq6d_bicubic_2d(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t src_stride,
                     int32_t dst_stride, const int32_t* taps_x, const int32_t* taps_y);

// Population variance of the 16 samples at even rows and columns, rounded down.
uint32_t mq6d_block_variance(const uint8_t* block, uint32_t stride);
void mq6d_copy_ref_block12(const uint8_t* src, uint8_t* dst, uint32_t src_stride,
                           uint32_t dst_stride);
// Edge filters across the vertical edge left of p (12 rows) and the horizontal edge
// above p (12 columns), limited by the quantiser index.
void mq6d_pred_filter_vert_edge_c(uint32_t q_index, uint8_t* p, uint32_t stride);
void mq6d_pred_filter_horiz_edge_c(uint32_t q_index, uint8_t* p, uint32_t stride);
// Copies the 12x12 area around the displaced block (src: its top-left reference pixel at
// the vector's integer position) into the work area at stride 16 and filters the grid
// edges that cross it; fx and fy are those integer parts' phases against the 8x8 grid.
void mq6d_loop_filter_area(uint32_t q_index, const uint8_t* src, uint32_t row_stride, int32_t xi,
                           int32_t yi, uint8_t* work);
void mq6d_loop_filter_pred_block(Mq6Decoder* dec, const uint8_t* reference, int32_t mv_x,
                                 int32_t mv_y, uint32_t block_index);

// The routines inter prediction calls, chosen once from the processor (mq6d_select_pred_dsp):
// the plain ones until then, and on processors without SSE2.
struct Mq6PredDsp {
    void (*add_residual)(const uint8_t* src, int32_t src_stride, const int16_t* residual,
                         uint8_t* dst, int32_t dst_stride);
    void (*bilinear_1d)(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                        int32_t src_stride, int32_t dst_stride, const int32_t* taps);
    void (*bicubic_1d)(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                       int32_t src_stride, int32_t dst_stride, const int32_t* taps);
    void (*bilinear_2d)(const uint8_t* src, const int16_t* residual, uint8_t* dst,
                        int32_t src_stride, int32_t dst_stride, const int32_t* taps_x,
                        const int32_t* taps_y);
    void (*bicubic_2d)(const uint8_t* src, const int16_t* residual, uint8_t* dst,
                       int32_t src_stride, int32_t dst_stride, const int32_t* taps_x,
                       const int32_t* taps_y);
    void (*loop_filter_area)(uint32_t q_index, const uint8_t* src, uint32_t row_stride, int32_t xi,
                             int32_t yi, uint8_t* work);
};
extern Mq6PredDsp mq6_pred_dsp;
extern const Mq6PredDsp mq6_pred_dsp_plain;

// The vector's integer part, rounded toward zero.
static inline int32_t mq6_mv_int(int32_t v, uint32_t shift)
{
    return v >= 0 ? v >> shift : -((-v) >> shift);
}
