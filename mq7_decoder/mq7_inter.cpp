// Inter prediction: chroma vectors from the luma ones, whole-pixel copies and the six-tap
// sub-pixel filter through the reference layout of each block.
#include <cstddef>
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_recon.h"

static inline int16_t chroma_component(int s) { return (int16_t)(s >= 0 ? (s + 4) / 8 : (s - 4) / 8); }

void mq7_build_uv_mvs(Mq7Decoder *dec)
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

void mq7_build_inter_predictor_b(Mq7BlockDesc *b, int pitch, const uint8_t *lo, const uint8_t *hi)
{
    int r = b->mv.row, c = b->mv.col;
    int p = b->ref_pitch;
    const uint8_t *src = *b->ref_base + b->ref_offset;
    // Distances from src to the first and past the last byte the filter may touch.
    ptrdiff_t before = (p >= 0 ? 2 * (ptrdiff_t)p : -6 * (ptrdiff_t)p) + 2;
    // The SIMD filter fetches its rows in 8-byte pieces, up to 10 bytes right of a row start.
    ptrdiff_t after = (p >= 0 ? 6 * (ptrdiff_t)p : -2 * (ptrdiff_t)p) + 10;
    ptrdiff_t at = (src - lo) + (ptrdiff_t)(r >> 3) * b->mv_stride + (c >> 3);
    ptrdiff_t min_at = before, max_at = (hi - lo) - after;
    if (at < min_at)
        at = min_at;
    if (at > max_at)
        at = max_at;
    src = lo + at;
    if ((r | c) & 7) {
        mq7_sixtap_predict(src, p, c & 7, r & 7, b->predictor, pitch);
        return;
    }
    for (int k = 0; k < 4; k++)
        std::memcpy(b->predictor + k * pitch, src + k * p, 4);
}

void mq7_build_inter_predictors(Mq7Decoder *dec)
{
    const Yv12Buffer *ref = dec->mb.ref_frame == 2 ? &dec->fs.golden : &dec->fs.last;
    const uint8_t *y_lo = ref->allocation;
    const uint8_t *y_hi = y_lo + (size_t)(2 * ref->border + ref->y_height) * ref->y_stride;
    int cb = ref->border / 2;
    size_t uv_size = (size_t)(2 * cb + ref->uv_height) * ref->uv_stride;
    const uint8_t *u_lo = ref->u - (ptrdiff_t)cb * ref->uv_stride - cb;
    const uint8_t *v_lo = ref->v - (ptrdiff_t)cb * ref->uv_stride - cb;
    for (int i = 0; i < 16; i++)
        mq7_build_inter_predictor_b(&dec->blocks[i], 16, y_lo, y_hi);
    for (int i = 16; i < 20; i++)
        mq7_build_inter_predictor_b(&dec->blocks[i], 8, u_lo, u_lo + uv_size);
    for (int i = 20; i < 24; i++)
        mq7_build_inter_predictor_b(&dec->blocks[i], 8, v_lo, v_lo + uv_size);
}
