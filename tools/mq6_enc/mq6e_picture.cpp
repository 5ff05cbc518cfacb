/*
 * Turns a picture into quantised levels and turns such levels back into pixels. Describing a key
 * picture visits the macroblocks in raster order and takes each of their six blocks through the
 * forward transform and the quantiser. Reconstruction walks the same blocks through the inverse
 * transforms, but it also needs the coefficient counts known once the frame is written, so the
 * order is describe, write, reconstruct. The block layout and the zigzag table are shared by both
 * directions and must stay in step.
 */
#include "tools/mq6_enc/mq6e_picture.h"

#include <algorithm>
#include <cmath>

#include "mq6_decoder/mq6_idct.h"
#include "mq6_decoder/mq6_recon.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

struct PlaneRef {
    const uint8_t* data;
    int stride;
};

// Where block b of macroblock (r, c) lies: plane 0..2 and its top-left pixel.
void block_place(int b, int r, int c, int* plane, int* x, int* y)
{
    // Blocks 0 to 3 are the luma quadrants in raster order, 4 and 5 the chroma blocks. For
    // macroblock (1, 2), block 3 lies in plane 0 at x = 40, y = 24, and block 4 in plane 1 at x =
    // 16, y = 8.
    if (b < 4) {
        *plane = 0;
        *x = 16 * c + 8 * (b & 1);
        *y = 16 * r + 8 * (b >> 1);
    } else {
        *plane = b - 3;
        *x = 8 * c;
        *y = 8 * r;
    }
}

// Orthonormal 8x8 DCT of (pixel - 128), in zigzag order.
void forward_dct(const uint8_t* src, int stride, double out_zigzag[64])
{
    int32_t values[64];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) values[8 * y + x] = src[y * stride + x] - 128;
    mq6e_forward_dct(values, out_zigzag);
}

} // namespace

void mq6e_forward_dct(const int32_t values[64], double out_zigzag[64])
{
    static double basis[8][8];
    static bool ready;
    if (!ready) {
        // The smaller factor for k = 0 makes the basis orthonormal, so a block with the same value
        // v everywhere gets 8v as its first coefficient: 10 gives 80.
        for (int k = 0; k < 8; k++)
            for (int n = 0; n < 8; n++)
                basis[k][n] =
                    (k ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * n + 1) * k * M_PI / 16);
        ready = true;
    }
    double rows[8][8];
    // Rows are transformed first, then the columns of that result; h is the horizontal and v the
    // vertical frequency.
    for (int y = 0; y < 8; y++)
        for (int k = 0; k < 8; k++) {
            double s = 0;
            for (int x = 0; x < 8; x++) s += basis[k][x] * values[8 * y + x];
            rows[y][k] = s;
        }
    double raster[64];
    for (int h = 0; h < 8; h++)
        for (int v = 0; v < 8; v++) {
            double s = 0;
            for (int y = 0; y < 8; y++) s += basis[v][y] * rows[y][h];
            raster[8 * v + h] = s;
        }
    for (int i = 0; i < 64; i++) out_zigzag[i] = raster[mq6_zigzag[i]];
}

void mq6e_quantise(const double coef[64], int q_index, int16_t levels[64])
{
    // The bitstream's factors are four times these steps, as are the transform's inputs.
    double dc_step = mq6_dc_dequant[q_index], ac_step = mq6_ac_dequant[q_index];
    // Halves round away from zero: a coefficient of 80 with a step of 32 is 2.5 and becomes 3, and
    // -80 becomes -3. Clamping comes before the cast so that a large quotient saturates instead of
    // wrapping.
    for (int i = 0; i < 64; i++) {
        double level = std::round(coef[i] / (i ? ac_step : dc_step));
        levels[i] = (int16_t)std::clamp(level, -(double)MQ6E_MAX_LEVEL, (double)MQ6E_MAX_LEVEL);
    }
}

void mq6e_block_residual(const int16_t levels[64], int q_index, uint32_t count,
                         int16_t residual[64])
{
    // Position 0 is the DC in both zigzag and raster order and the other 63 factors are equal, so
    // the factors need no reordering.
    uint16_t factors[64];
    factors[0] = (uint16_t)(4 * mq6_dc_dequant[q_index]);
    std::fill(factors + 1, factors + 64, (uint16_t)(4 * mq6_ac_dequant[q_index]));
    int16_t raster[64] = {};
    for (int i = 0; i < 64; i++) raster[mq6_zigzag[i]] = levels[i];
    // The count selects the transform, not the levels themselves: 10 takes the short one, 11 the
    // full one. A count other than the writer's could therefore give a different residual from the
    // decoder's.
    if (count <= 1)
        mq6d_idct_dc_c(raster, factors, residual);
    else if (count <= 10)
        mq6d_idct10_c(raster, factors, residual);
    else
        mq6d_idct_full_c(raster, factors, residual);
}

// Replaces whatever the picture held with zero luma and neutral chroma.
void mq6e_picture_alloc(Mq6EncPicture* p, int width, int height)
{
    p->width = width;
    p->height = height;
    p->y.assign((size_t)width * height, 0);
    p->u.assign((size_t)width * height / 4, 128);
    p->v.assign((size_t)width * height / 4, 128);
}

int mq6e_describe_key_picture(const Mq6EncPicture* src, int q_index, Mq6EncFrame* f)
{
    // The limit of 4080 is 255 macroblocks of 16 pixels. The check precedes all writes, so a
    // refused picture leaves f untouched.
    if (src->width <= 0 || src->height <= 0 || src->width % 16 || src->height % 16 ||
        src->width > 4080 || src->height > 4080 || q_index < 0 || q_index > 63)
        return MQ6E_ERR_INVALID;
    f->key = 1;
    f->interlaced = 0;
    f->q_index = q_index;
    f->mb_rows = f->display_rows = src->height / 16;
    f->mb_cols = f->display_cols = src->width / 16;
    f->mbs.assign((size_t)f->mb_rows * f->mb_cols, Mq6EncMb{});
    PlaneRef planes[3] = {{src->y.data(), src->width},
                          {src->u.data(), src->width / 2},
                          {src->v.data(), src->width / 2}};
    for (int r = 0; r < f->mb_rows; r++)
        for (int c = 0; c < f->mb_cols; c++) {
            Mq6EncMb& mb = f->mbs[(size_t)r * f->mb_cols + c];
            mb.mode = 1;
            for (int b = 0; b < 6; b++) {
                int plane, x, y;
                block_place(b, r, c, &plane, &x, &y);
                double coef[64];
                forward_dct(planes[plane].data + (size_t)y * planes[plane].stride + x,
                            planes[plane].stride, coef);
                mq6e_quantise(coef, q_index, mb.levels[b]);
            }
        }
    return MQ6E_OK;
}

// Expects six counts per macroblock, in raster order and then block order: block 3 of macroblock 2
// reads counts[15].
void mq6e_reconstruct_key(const Mq6EncFrame* f, const std::vector<uint32_t>& counts,
                          Mq6EncPicture* out)
{
    mq6e_picture_alloc(out, f->mb_cols * 16, f->mb_rows * 16);
    uint8_t* planes[3] = {out->y.data(), out->u.data(), out->v.data()};
    int strides[3] = {out->width, out->width / 2, out->width / 2};
    for (int r = 0; r < f->mb_rows; r++)
        for (int c = 0; c < f->mb_cols; c++) {
            size_t m = (size_t)r * f->mb_cols + c;
            for (int b = 0; b < 6; b++) {
                int16_t residual[64];
                mq6e_block_residual(f->mbs[m].levels[b], f->q_index, counts[6 * m + b], residual);
                int plane, x, y;
                block_place(b, r, c, &plane, &x, &y);
                // Puts back the 128 that forward_dct subtracted.
                for (int yy = 0; yy < 8; yy++)
                    for (int xx = 0; xx < 8; xx++)
                        planes[plane][(size_t)(y + yy) * strides[plane] + x + xx] =
                            mq6_clamp_sum16(residual[8 * yy + xx] + 128);
            }
        }
}

double mq6e_psnr(const Mq6EncPicture* a, const Mq6EncPicture* b)
{
    double se = 0;
    size_t n = 0;
    const std::vector<uint8_t>*pa[3] = {&a->y, &a->u, &a->v}, *pb[3] = {&b->y, &b->u, &b->v};
    for (int p = 0; p < 3; p++) {
        // Only the length both planes share is compared, so the figure means something only for
        // pictures of equal dimensions.
        size_t len = std::min(pa[p]->size(), pb[p]->size());
        for (size_t i = 0; i < len; i++) {
            double d = (double)(*pa[p])[i] - (*pb[p])[i];
            se += d * d;
        }
        n += len;
    }
    // Identical pictures would divide by zero, so they get a fixed 99 dB. For scale, an error of 1
    // in each sample gives about 48.1 dB.
    if (se == 0 || n == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * (double)n / se);
}
