/*
 * Interpolates 8x8 blocks from reference pixels, adds the residual, and softens grid edges in a
 * scratch copy of the reference. mq6d_filter_predict derives the direction from two pixel
 * addresses, picks the taps and calls through the mq6_pred_dsp table, the one piece of mutable
 * state shared here, which starts with the plain routines. Where edge smoothing is wanted,
 * mq6d_loop_filter_area has to fill the work area before interpolation reads from it at stride 16.
 */
#include "mq6_decoder/mq6_predict.h"

#include <cstdlib>
#include <cstring>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_recon.h"
#include "mq6_decoder/mq6_slots.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

inline uint8_t clamp255(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Steps 12 times by along, moving the two pixels that meet at the edge towards each other by the
// same amount; across is the distance from one side to the other.
void pred_edge(uint32_t q_index, uint8_t* p, int32_t across, int32_t along)
{
    int32_t limit = (int32_t)mq6_pred_filter_limits[q_index & 63];
    for (int i = 0; i < 12; i++, p += along) {
        int32_t a = p[-2 * across], b = p[-across], c = p[0], d = p[across];
        int32_t f = (3 * (c - b) + a - d + 4) >> 3;
        int32_t g = std::abs(f);
        // The correction grows up to limit, then shrinks to nothing at twice the limit, so strong
        // steps, likely real detail, survive. With limit 6, a flat 100 against 140 gives f = 84 >>
        // 3 = 10 and m = 12 - 10 = 2, hence 102 and 138; against 180, f is 20 and nothing changes.
        int32_t m = g <= limit ? g : g < 2 * limit ? 2 * limit - g : 0;
        int32_t F = f < 0 ? -m : m;
        // m never exceeds limit, so the table is indexed from -limit to 255 + limit and must cover
        // both overhangs.
        p[-across] = mq6_clamp255[b + F];
        p[0] = mq6_clamp255[c - F];
    }
}

} // namespace

constexpr Mq6PredDsp mq6_pred_dsp_plain = {
    .add_residual = mq6d_add_residual,
    .bilinear_1d = mq6d_bilinear_1d,
    .bicubic_1d = mq6d_bicubic_1d,
    .bilinear_2d = mq6d_bilinear_2d,
    .bicubic_2d = mq6d_bicubic_2d,
    .loop_filter_area = mq6d_loop_filter_area,
};
// Constant-initialised, so code that runs before any set-up (our encoder) finds the plain set.
constinit Mq6PredDsp mq6_pred_dsp = mq6_pred_dsp_plain;

void mq6d_add_residual(const uint8_t* src, int32_t src_stride, const int16_t* residual,
                       uint8_t* dst, int32_t dst_stride)
{
    for (int r = 0; r < 8; r++, src += src_stride, dst += dst_stride, residual += 8)
        for (int x = 0; x < 8; x++) dst[x] = mq6_clamp_sum16(src[x] + residual[x]);
}

void mq6d_bilinear_1d(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                      int32_t src_stride, int32_t dst_stride, const int32_t* taps)
{
    for (int r = 0; r < 8; r++, src += src_stride, dst += dst_stride, residual += 8)
        for (int x = 0; x < 8; x++) {
            // Needs no clamp: non-negative taps summing to 128 keep the result between the two
            // pixels.
            int32_t v = (src[x] * taps[0] + src[x + step] * taps[1] + 64) >> 7;
            dst[x] = mq6_clamp_sum16(v + residual[x]);
        }
}

void mq6d_bicubic_1d(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                     int32_t src_stride, int32_t dst_stride, const int32_t* taps)
{
    for (int r = 0; r < 8; r++, src += src_stride, dst += dst_stride, residual += 8)
        for (int x = 0; x < 8; x++) {
            const uint8_t* s = src + x;
            // Negative outer taps can overshoot, so the prediction is clamped before the residual
            // joins: 270 with residual -20 must give 235, not 250.
            int32_t v = clamp255((s[-step] * taps[0] + s[0] * taps[1] + s[step] * taps[2] +
                                  s[2 * step] * taps[3] + 64) >>
                                 7);
            dst[x] = mq6_clamp_sum16(v + residual[x]);
        }
}

void mq6d_bilinear_2d(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t src_stride,
                      int32_t dst_stride, const int32_t* taps_x, const int32_t* taps_y)
{
    // Nine rows, because the vertical pass for the last block row also reads the row below. Each
    // pass rounds to whole pixel values, so merging them would change results.
    int32_t mid[9][8];
    for (int r = 0; r < 9; r++, src += src_stride)
        for (int x = 0; x < 8; x++)
            mid[r][x] = (src[x] * taps_x[0] + src[x + 1] * taps_x[1] + 64) >> 7;
    for (int r = 0; r < 8; r++, dst += dst_stride, residual += 8)
        for (int x = 0; x < 8; x++) {
            int32_t v = (mid[r][x] * taps_y[0] + mid[r + 1][x] * taps_y[1] + 64) >> 7;
            dst[x] = mq6_clamp_sum16(v + residual[x]);
        }
}

void mq6d_bicubic_2d(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t src_stride,
                     int32_t dst_stride, const int32_t* taps_x, const int32_t* taps_y)
{
    int32_t mid[11][8];
    // Starts one row up, as the vertical taps reach one row above and two below: 1 + 8 + 2 = 11
    // rows.
    src -= src_stride;
    for (int r = 0; r < 11; r++, src += src_stride)
        for (int x = 0; x < 8; x++) {
            const uint8_t* s = src + x;
            mid[r][x] = clamp255(
                (s[-1] * taps_x[0] + s[0] * taps_x[1] + s[1] * taps_x[2] + s[2] * taps_x[3] + 64) >>
                7);
        }
    // mid[r + 1] holds block row r.
    for (int r = 0; r < 8; r++, dst += dst_stride, residual += 8)
        for (int x = 0; x < 8; x++) {
            int32_t v = clamp255((mid[r][x] * taps_y[0] + mid[r + 1][x] * taps_y[1] +
                                  mid[r + 2][x] * taps_y[2] + mid[r + 3][x] * taps_y[3] + 64) >>
                                 7);
            dst[x] = mq6_clamp_sum16(v + residual[x]);
        }
}

void mq6d_filter_predict(uint8_t* dst, int32_t dst_stride, const int16_t* residual,
                         const uint8_t* p1, const uint8_t* p2, int32_t src_stride, uint32_t fx,
                         uint32_t fy, int32_t bicubic, uint8_t tap_set)
{
    const uint8_t* p = p1 < p2 ? p1 : p2;
    intptr_t d = p2 > p1 ? p2 - p1 : p1 - p2;
    const int32_t *tx, *ty;
    if (bicubic) {
        tx = mq6_bicubic_taps[tap_set <= 16 ? tap_set : 16][fx & 7];
        ty = mq6_bicubic_taps[tap_set <= 16 ? tap_set : 16][fy & 7];
    } else {
        tx = mq6_bilinear_taps[fx & 7];
        ty = mq6_bilinear_taps[fy & 7];
    }
    const Mq6PredDsp& dsp = mq6_pred_dsp;
    // The address distance tells the direction: 1 is horizontal and uses the x taps, one stride is
    // vertical and uses the y taps.
    if (d == 1) {
        (bicubic ? dsp.bicubic_1d : dsp.bilinear_1d)(p, residual, dst, 1, src_stride, dst_stride,
                                                     tx);
    } else if (d == src_stride) {
        (bicubic ? dsp.bicubic_1d : dsp.bilinear_1d)(p, residual, dst, src_stride, src_stride,
                                                     dst_stride, ty);
    } else {
        // d is the stride minus one (the vector points down-left) or plus one.
        const uint8_t* start = d == src_stride - 1 ? p - 1 : p;
        (bicubic ? dsp.bicubic_2d : dsp.bilinear_2d)(start, residual, dst, src_stride, dst_stride,
                                                     tx, ty);
    }
}

uint32_t mq6d_block_variance(const uint8_t* block, uint32_t stride)
{
    uint32_t s = 0, q = 0;
    for (int r = 0; r < 8; r += 2)
        for (int c = 0; c < 8; c += 2) {
            uint32_t v = block[r * stride + c];
            s += v;
            q += v * v;
        }
    // Equals q/16 - (s/16)^2 over a common divisor, rounded once. Eight samples of 0 and eight of
    // 2 give (16 * 32 - 16 * 16) >> 8 = 1. The largest product, 16 * 16 * 255 * 255, fits 32 bits.
    return (16 * q - s * s) >> 8;
}

void mq6d_copy_ref_block12(const uint8_t* src, uint8_t* dst, uint32_t src_stride,
                           uint32_t dst_stride)
{
    for (int r = 0; r < 12; r++, src += src_stride, dst += dst_stride) std::memcpy(dst, src, 12);
}

void mq6d_pred_filter_vert_edge_c(uint32_t q_index, uint8_t* p, uint32_t stride)
{
    pred_edge(q_index, p, 1, (int32_t)stride);
}

void mq6d_pred_filter_horiz_edge_c(uint32_t q_index, uint8_t* p, uint32_t stride)
{
    pred_edge(q_index, p, (int32_t)stride, 1);
}

void mq6d_loop_filter_area(uint32_t q_index, const uint8_t* src, uint32_t row_stride, int32_t xi,
                           int32_t yi, uint8_t* work)
{
    mq6d_copy_ref_block12(src - 2 * row_stride - 2, work, row_stride, 16);
    // Distance from the block's start to the next grid line: xi = 3 gives 5, and the two-pixel
    // margin puts that edge at work column 7. Phase 0 needs no filtering in that direction. The
    // vertical edge goes first, and the horizontal pass reads its output where they cross, so the
    // order affects pixels.
    uint32_t fx = (uint32_t)(-xi) & 7, fy = (uint32_t)(-yi) & 7;
    if (fx) mq6d_pred_filter_vert_edge(q_index, work + fx + 2, 16);
    if (fy) mq6d_pred_filter_horiz_edge(q_index, work + 16 * (fy + 2), 16);
}
