/*
 * Smooths ringing inside 8x8 blocks, with a strength chosen per block from the activity sums that
 * deblocking left in block_activity; deblocking therefore has to run first on the same picture.
 * Quiet blocks are copied, moderately busy ones get the mid filter, busy ones the high filter, and
 * very busy ones may get it three times. Both filters are one five-point routine with different
 * caps and slopes, reached through mq6_pp_dsp.
 */
#include <cstring>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"
#include "mq6_decoder/mq6_slots.h"

// Indexed by q, 0 to 63. From 59 on both this strength and the edge weight are 0, so the filter
// returns its input unchanged.
const int32_t mq6_dering_strength[64] = {
    9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5, 5, 5, 5, 5, 5, 4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 0, 0, 0, 0, 0};
// Weight given to a neighbour across a very large difference. A negative value pushes the sample
// away from that neighbour, which sharpens the edge instead of blurring it.
const int32_t mq6_dering_edge_weight[64] = {
    -12, -11, -10, -10, -9, -9, -9, -9, -6, -6, -6, -6, -6, -6, -6, -6, -4, -4, -4, -4, -4, -4,
    -4,  -4,  -2,  -2,  -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, 0,  0,  0,  0,
    0,   0,   0,   0,   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

namespace {

// Bounds on a block's activity sum, whose largest possible value is 8160.
enum { kLumaVeryBusy = 2880, kChromaVeryBusy = 5760, kBusy = 2304, kModerate = 384 };

// The closer two samples are, the more they are mixed. With strength 6, slope 1 and cap 18, a
// difference of 10 gives 18, 30 gives 8, 60 gives 0 and 110 gives the negative weight.
inline int32_t pair_weight(int32_t a, int32_t b, int32_t strength, int32_t negative, int32_t cap,
                           int32_t slope)
{
    int32_t d = a > b ? a - b : b - a;
    int32_t w = strength + 32 - slope * d;
    if (w < -64) return negative;
    if (w < 0) return 0;
    return w < cap ? w : cap;
}

// The five-point filter of one 8x8 block; slope 1 is the high filter, 2 the mid one. All
// weights come from the picture as it was; rows are then written in order, so in place
// the upper neighbour of rows 1..7 is already filtered.
void dering_block(const uint8_t* src, uint8_t* dst, int32_t stride, int32_t q,
                  const int32_t* strength_table, int32_t cap_max, int32_t slope)
{
    int32_t t = strength_table[q], n = mq6_dering_edge_weight[q];
    // With four weights of at most 32 the centre sample's share, 128 less their sum, cannot fall
    // below zero.
    int32_t cap = 3 * t < cap_max ? 3 * t : cap_max;
    // One weight per pair of adjacent samples, shared by both, hence the ninth row and column. The
    // outer pairs reach one sample beyond the block on every side, so those samples must be
    // readable even at the plane's edge.
    int32_t wv[9][8], wh[8][9];
    for (int y = 0; y <= 8; y++)
        for (int x = 0; x < 8; x++)
            wv[y][x] =
                pair_weight(src[(y - 1) * stride + x], src[y * stride + x], t, n, cap, slope);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x <= 8; x++)
            wh[y][x] = pair_weight(src[y * stride + x - 1], src[y * stride + x], t, n, cap, slope);
    for (int y = 0; y < 8; y++) {
        // The row is collected here first so that, in place, each sample still sees its unfiltered
        // left neighbour.
        uint8_t out[8];
        const uint8_t* row = src + y * stride;
        for (int x = 0; x < 8; x++) {
            int32_t wu = wv[y][x], wd = wv[y + 1][x], wl = wh[y][x], wr = wh[y][x + 1];
            // The weights total 128, so flat areas keep their value. A sample of 100 among four
            // neighbours of 108, each weighted 18, gives (5600 + 7776 + 64) >> 7 = 105.
            int32_t v = (row[x] * (128 - wu - wd - wl - wr) + row[x - stride] * wu +
                         row[x + stride] * wd + row[x - 1] * wl + row[x + 1] * wr + 64) >>
                        7;
            // Negative weights can push the result out of the byte range.
            out[x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        std::memcpy(dst + y * stride, out, 8);
    }
}

int32_t very_busy_luma(const Mq6PostProcState* s)
{
    // Below level 6 the bound is out of reach, which turns the repeated filtering off.
    return s->level >= 6 ? kLumaVeryBusy : 0x7fffffff;
}

// One plane of blocks in raster order; chroma planes have no neighbour test.
void dering_plane(Mq6PostProcState* s, const uint8_t* src, uint8_t* dst, int32_t stride,
                  int32_t rows, int32_t cols, int32_t first, bool luma)
{
    const int32_t* act = s->block_activity;
    int32_t very_busy = luma ? very_busy_luma(s) : (s->level >= 6 ? kChromaVeryBusy : 0x7fffffff);
    for (int32_t r = 0; r < rows; r++)
        for (int32_t c = 0; c < cols; c++) {
            // Blocks are numbered as in deblocking, so first has to match the offsets used there.
            int32_t i = first + r * cols + c;
            const uint8_t* sb = src + 8 * r * stride + 8 * c;
            uint8_t* db = dst + 8 * r * stride + 8 * c;
            int32_t a = act[i];
            if (a > very_busy) {
                mq6_pp_dsp.dering_high(s, sb, db, stride, s->q, mq6_dering_strength);
                bool again = !luma;
                // A luma block is filtered again when a direct neighbour exceeds the higher bound
                // of 5760. The position tests keep the index inside this plane, or inside this
                // field when fields are filtered apart.
                if (luma)
                    again = (c > 0 && act[i - 1] > kChromaVeryBusy) ||
                            (c < cols - 1 && act[i + 1] > kChromaVeryBusy) ||
                            (r < rows - 1 && act[i + cols] > kChromaVeryBusy) ||
                            (r > 0 && act[i - cols] > kChromaVeryBusy);
                if (again) {
                    // Later runs filter what the first one wrote.
                    mq6_pp_dsp.dering_high(s, db, db, stride, s->q, mq6_dering_strength);
                    mq6_pp_dsp.dering_high(s, db, db, stride, s->q, mq6_dering_strength);
                }
            } else if (a > kBusy) {
                // A sum of 2500 is filtered once here and 2000 goes to the mid filter. A luma sum
                // of 3000 comes here below level 6 and takes the branch above from level 6 on.
                mq6_pp_dsp.dering_high(s, sb, db, stride, s->q, mq6_dering_strength);
            } else if (a > kModerate) {
                mq6_pp_dsp.dering_mid(s, sb, db, stride, s->q, mq6_dering_strength);
            } else {
                // Even untouched blocks must reach dst, which otherwise would keep old samples
                // there.
                mq6d_pp_copy_block8(sb, db, stride);
            }
        }
}

void dering_frame(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst, bool fields)
{
    Mq6PostProcState* s = dec->pp_state;
    int32_t rows = (int32_t)dec->block_rows, cols = (int32_t)dec->block_cols;
    // Chroma stride is taken as half the luma stride, and src's strides serve dst as well, so both
    // frames need the same layout.
    int32_t ys = src->y_stride, uvs = ys / 2;
    if (fields) {
        dering_plane(s, src->y, dst->y, 2 * ys, rows / 2, cols, 0, true);
        dering_plane(s, src->y + ys, dst->y + ys, 2 * ys, rows / 2, cols, (rows / 2) * cols, true);
    } else {
        dering_plane(s, src->y, dst->y, ys, rows, cols, 0, true);
    }
    int32_t n = rows * cols;
    dering_plane(s, src->u, dst->u, uvs, rows / 2, cols / 2, n, false);
    // The V offset equals deblocking's n + n / 4 as long as rows and cols are even.
    dering_plane(s, src->v, dst->v, uvs, rows / 2, cols / 2, n + (rows / 2) * (cols / 2), false);
}

} // namespace

void mq6d_pp_copy_block8(const uint8_t* src, uint8_t* dst, int32_t stride)
{
    // In place there is nothing to move, and memcpy must not be given overlapping blocks.
    if (src == dst) return;
    for (int y = 0; y < 8; y++) std::memcpy(dst + y * stride, src + y * stride, 8);
}

void mq6d_dering_high_c(Mq6PostProcState*, const uint8_t* src, uint8_t* dst, int32_t stride,
                        int32_t q, const int32_t* strength)
{
    dering_block(src, dst, stride, q, strength, 32, 1);
}

// Twice the slope makes weights fade at half the difference: with strength 6 they reach zero at 19
// instead of 38.
void mq6d_dering_mid_c(Mq6PostProcState*, const uint8_t* src, uint8_t* dst, int32_t stride,
                       int32_t q, const int32_t* strength)
{
    dering_block(src, dst, stride, q, strength, 24, 2);
}

void mq6d_dering(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst)
{
    dering_frame(dec, src, dst, false);
}

// Field by field for luma; its counters are split in halves as mq6d_deblock_interlaced fills them,
// so the two belong together.
void mq6d_dering_interlaced(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst)
{
    dering_frame(dec, src, dst, true);
}
