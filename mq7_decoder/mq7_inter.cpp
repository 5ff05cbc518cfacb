// Inter prediction: chroma vectors from the luma ones, whole-pixel copies and the six-tap
// sub-pixel filter through the reference layout of each block.
#include <cstddef>
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_recon.h"

static inline int16_t chroma_component(int s)
{
    return (int16_t)(s >= 0 ? (s + 4) / 8 : (s - 4) / 8);
}

void mq7_build_uv_mvs(Mq7Decoder* dec)
{
    for (int rj = 0; rj < 2; rj++)
        for (int cj = 0; cj < 2; cj++) {
            int b = 8 * rj + 2 * cj;
            const Mq7Mv *m0 = &dec->blocks[b].mv, *m1 = &dec->blocks[b + 1].mv;
            const Mq7Mv *m4 = &dec->blocks[b + 4].mv, *m5 = &dec->blocks[b + 5].mv;
            Mq7Mv mv;
            mv.row = chroma_component(m0->row + m1->row + m4->row + m5->row);
            mv.col = chroma_component(m0->col + m1->col + m4->col + m5->col);
            dec->blocks[16 + 2 * rj + cj].mv = mv;
            dec->blocks[20 + 2 * rj + cj].mv = mv;
        }
}

// Position of a block's source from lo, kept where every byte the filter may touch lies in
// [lo, hi); *moved says whether the vector had to be held back.
static const uint8_t* block_source(const Mq7BlockDesc* b, const uint8_t* lo, const uint8_t* hi,
                                   bool* moved)
{
    int r = b->mv.row, c = b->mv.col;
    int p = b->ref_pitch;
    const uint8_t* src = *b->ref_base + b->ref_offset;
    // Distances from src to the first and past the last byte the filter may touch.
    ptrdiff_t before = (p >= 0 ? 2 * (ptrdiff_t)p : -6 * (ptrdiff_t)p) + 2;
    // The SIMD filter fetches its rows in 8-byte pieces, up to 10 bytes right of a row start.
    ptrdiff_t after = (p >= 0 ? 6 * (ptrdiff_t)p : -2 * (ptrdiff_t)p) + 10;
    ptrdiff_t at = (src - lo) + (ptrdiff_t)(r >> 3) * b->mv_stride + (c >> 3);
    ptrdiff_t min_at = before, max_at = (hi - lo) - after;
    *moved = at < min_at || at > max_at;
    if (at < min_at) at = min_at;
    if (at > max_at) at = max_at;
    return lo + at;
}

void mq7_build_inter_predictor_b(Mq7BlockDesc* b, int pitch, const uint8_t* lo, const uint8_t* hi)
{
    bool moved;
    const uint8_t* src = block_source(b, lo, hi, &moved);
    int r = b->mv.row, c = b->mv.col;
    int p = b->ref_pitch;
    if ((r | c) & 7) {
        mq7_sixtap_predict(src, p, c & 7, r & 7, b->predictor, pitch);
        return;
    }
    for (int k = 0; k < 4; k++) std::memcpy(b->predictor + k * pitch, src + k * p, 4);
}

static inline bool same_mv(const Mq7Mv& a, const Mq7Mv& b)
{
    return a.row == b.row && a.col == b.col;
}

// Predicts the n x n blocks first .. first + count - 1 (raster order, n/4 a row) as one block
// when they share a vector, lie in raster order in the reference and none would be held back;
// false leaves the work to the block predictor. The result is the same either way.
static bool predict_square(Mq7Decoder* dec, int first, int count, int n, const uint8_t* lo,
                           const uint8_t* hi)
{
    const Mq7BlockDesc* b = &dec->blocks[first];
    if (b->ref_pitch != b->mv_stride) return false;
    for (int i = 1; i < count; i++)
        if (!same_mv(b[i].mv, b->mv)) return false;
    bool moved_first, moved_last;
    const uint8_t* src = block_source(b, lo, hi, &moved_first);
    block_source(&b[count - 1], lo, hi, &moved_last);
    if (moved_first || moved_last) return false;
    int r = b->mv.row, c = b->mv.col, p = b->ref_pitch;
    if ((r | c) & 7) {
        (n == 16 ? mq7_sixtap_predict16x16 : mq7_sixtap_predict8x8)(src, p, c & 7, r & 7,
                                                                    b->predictor, n);
        return true;
    }
    if (n == 16)
        for (int k = 0; k < 16; k++) std::memcpy(b->predictor + k * 16, src + k * p, 16);
    else
        for (int k = 0; k < 8; k++) std::memcpy(b->predictor + k * 8, src + k * p, 8);
    return true;
}

void mq7_build_inter_predictors(Mq7Decoder* dec)
{
    const Yv12Buffer* ref = dec->mb.ref_frame == 2 ? &dec->fs.golden : &dec->fs.last;
    const uint8_t* y_lo = ref->allocation;
    const uint8_t* y_hi = y_lo + (size_t)(2 * ref->border + ref->y_height) * ref->y_stride;
    int cb = ref->border / 2;
    size_t uv_size = (size_t)(2 * cb + ref->uv_height) * ref->uv_stride;
    const uint8_t* u_lo = ref->u - (ptrdiff_t)cb * ref->uv_stride - cb;
    const uint8_t* v_lo = ref->v - (ptrdiff_t)cb * ref->uv_stride - cb;
    if (!predict_square(dec, 0, 16, 16, y_lo, y_hi))
        for (int i = 0; i < 16; i++) mq7_build_inter_predictor_b(&dec->blocks[i], 16, y_lo, y_hi);
    if (!predict_square(dec, 16, 4, 8, u_lo, u_lo + uv_size))
        for (int i = 16; i < 20; i++)
            mq7_build_inter_predictor_b(&dec->blocks[i], 8, u_lo, u_lo + uv_size);
    if (!predict_square(dec, 20, 4, 8, v_lo, v_lo + uv_size))
        for (int i = 20; i < 24; i++)
            mq7_build_inter_predictor_b(&dec->blocks[i], 8, v_lo, v_lo + uv_size);
}
