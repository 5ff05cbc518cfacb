// The MMX edge filters of the level-8 pass and their limit record, and the MMX noise,
// deinterlace and luma clamp (eight pixels a step, so up to seven pixels past a row's end
// change in the frame's border). The x86-64 compiler
// would carry these intrinsics in SSE registers; without SSE2 for this file they run on
// the MMX unit; each filter leaves the MMX state clear, so floating point may follow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("no-sse2")
#endif

#include <cstdint>
#include <cstring>
#include <mmintrin.h>

#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"

namespace {

// The edge filter on four lines at once, 16-bit lanes. Flatness is judged on differences
// taken modulo 256 as signed bytes, so a step of 255 counts as flat.
inline void filter4(__m64 &x0, __m64 &x1, __m64 &x2, __m64 &x3, int32_t limit)
{
    __m64 d01 = _mm_srai_pi16(_mm_slli_pi16(_mm_sub_pi16(x0, x1), 8), 8);
    __m64 d23 = _mm_srai_pi16(_mm_slli_pi16(_mm_sub_pi16(x2, x3), 8), 8);
    __m64 flat01 = _mm_and_si64(_mm_cmpgt_pi16(d01, _mm_set1_pi16(-2)), _mm_cmpgt_pi16(_mm_set1_pi16(2), d01));
    __m64 flat23 = _mm_and_si64(_mm_cmpgt_pi16(d23, _mm_set1_pi16(-2)), _mm_cmpgt_pi16(_mm_set1_pi16(2), d23));
    __m64 flat = _mm_and_si64(flat01, flat23);
    __m64 step = _mm_sub_pi16(x2, x1);
    __m64 v = _mm_add_pi16(_mm_add_pi16(step, step), step);
    v = _mm_add_pi16(v, _mm_andnot_si64(flat, _mm_sub_pi16(x0, x3)));
    __m64 q = _mm_srai_pi16(_mm_add_pi16(v, _mm_set1_pi16(4)), 3);
    __m64 sign = _mm_srai_pi16(q, 15);
    __m64 g = _mm_sub_pi16(_mm_xor_si64(q, sign), sign);
    __m64 lim = _mm_set1_pi16((int16_t)limit);
    __m64 dist = _mm_sub_pi16(lim, g);
    __m64 dsign = _mm_srai_pi16(dist, 15);
    __m64 m = _mm_sub_pi16(lim, _mm_sub_pi16(_mm_xor_si64(dist, dsign), dsign)); // L - |L - g|
    m = _mm_andnot_si64(_mm_cmpgt_pi16(_mm_setzero_si64(), m), m);               // at least 0
    __m64 f = _mm_sub_pi16(_mm_xor_si64(m, sign), sign);
    __m64 h = _mm_and_si64(_mm_srai_pi16(f, 1), flat);
    x1 = _mm_add_pi16(x1, f);
    x2 = _mm_sub_pi16(x2, f);
    x0 = _mm_add_pi16(x0, h);
    x3 = _mm_sub_pi16(x3, h);
}

inline __m64 load4(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return _mm_unpacklo_pi8(_mm_cvtsi32_si64((int)w), _mm_setzero_si64());
}

inline void store4(uint8_t *p, __m64 words)
{
    uint32_t w = (uint32_t)_mm_cvtsi64_si32(_mm_packs_pu16(words, words));
    std::memcpy(p, &w, 4);
}

// 4 x 4 words: row i of the input becomes lane i of every output.
inline void transpose4(__m64 &a, __m64 &b, __m64 &c, __m64 &d)
{
    __m64 ab_lo = _mm_unpacklo_pi16(a, b), ab_hi = _mm_unpackhi_pi16(a, b);
    __m64 cd_lo = _mm_unpacklo_pi16(c, d), cd_hi = _mm_unpackhi_pi16(c, d);
    a = _mm_unpacklo_pi32(ab_lo, cd_lo);
    b = _mm_unpackhi_pi32(ab_lo, cd_lo);
    c = _mm_unpacklo_pi32(ab_hi, cd_hi);
    d = _mm_unpackhi_pi32(ab_hi, cd_hi);
}

} // namespace

int32_t *mq6d_pp_build_bound_table_mmx(Mq6PostProcState *state, int32_t limit)
{
    uintptr_t mid = (uintptr_t)(state->bound_storage + 256);
    int16_t *rec = (int16_t *)(mid & ~(uintptr_t)31);
    for (int i = 0; i < 4; i++) {
        rec[i] = (int16_t)limit;
        rec[4 + i] = 1;
        rec[8 + i] = 4;
    }
    return (int32_t *)rec;
}

void mq6d_pp_filter_vert_edge_mmx(Mq6PostProcState *state, uint8_t *p, int32_t stride, const int32_t *)
{
    int32_t limit = mq6_pp_deblock_limits[state->q];
    for (int group = 0; group < 2; group++) {
        uint8_t *r = p + 4 * group * stride;
        // Four rows of x0..x3, transposed so that each register holds one column.
        __m64 x0 = load4(r), x1 = load4(r + stride), x2 = load4(r + 2 * stride), x3 = load4(r + 3 * stride);
        transpose4(x0, x1, x2, x3);
        filter4(x0, x1, x2, x3, limit);
        transpose4(x0, x1, x2, x3);
        store4(r, x0);
        store4(r + stride, x1);
        store4(r + 2 * stride, x2);
        store4(r + 3 * stride, x3);
    }
    _mm_empty();
}

void mq6d_pp_filter_horiz_edge_mmx(Mq6PostProcState *state, uint8_t *p, int32_t stride, const int32_t *)
{
    int32_t limit = mq6_pp_deblock_limits[state->q];
    for (int group = 0; group < 2; group++) {
        uint8_t *c = p + 4 * group;
        __m64 x0 = load4(c - 2 * stride), x1 = load4(c - stride), x2 = load4(c), x3 = load4(c + stride);
        filter4(x0, x1, x2, x3, limit);
        store4(c - 2 * stride, x0);
        store4(c - stride, x1);
        store4(c, x2);
        store4(c + stride, x3);
    }
    _mm_empty();
}

namespace {

inline __m64 load8(const uint8_t *p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store8(uint8_t *p, __m64 v) { std::memcpy(p, &v, 8); }

} // namespace

void mq6d_clamp_luma_mmx(int32_t low, int32_t high, Yv12Buffer *frame, Yv12Buffer *)
{
    int32_t both = low + high > 255 ? 255 : low + high;
    const __m64 vl = _mm_set1_pi8((char)low), vb = _mm_set1_pi8((char)both), vh = _mm_set1_pi8((char)high);
    for (int32_t r = 0; r < frame->y_height; r++) {
        uint8_t *row = frame->y + r * frame->y_stride;
        for (int32_t x = 0; x < frame->y_width; x += 8)
            store8(row + x, _mm_subs_pu8(_mm_adds_pu8(_mm_subs_pu8(load8(row + x), vl), vb), vh));
    }
    _mm_empty();
}

void mq6d_deinterlace_mmx(Yv12Buffer *src, Yv12Buffer *dst)
{
    int32_t w = src->y_width, h = src->y_height, s = src->y_stride;
    if (h > 0)
        std::memcpy(dst->y, src->y, (size_t)w);
    const __m64 two = _mm_set1_pi16(2), zero = _mm_setzero_si64();
    for (int32_t r = 1; r < h - 1; r++) {
        const uint8_t *a = src->y + (r - 1) * s, *m = a + s, *b = m + s;
        uint8_t *d = dst->y + r * s;
        for (int32_t x = 0; x < w; x += 8) {
            __m64 va = load8(a + x), vm = load8(m + x), vb = load8(b + x);
            __m64 lo = _mm_add_pi16(_mm_add_pi16(_mm_unpacklo_pi8(va, zero), _mm_unpacklo_pi8(vb, zero)),
                                    _mm_add_pi16(_mm_slli_pi16(_mm_unpacklo_pi8(vm, zero), 1), two));
            __m64 hi = _mm_add_pi16(_mm_add_pi16(_mm_unpackhi_pi8(va, zero), _mm_unpackhi_pi8(vb, zero)),
                                    _mm_add_pi16(_mm_slli_pi16(_mm_unpackhi_pi8(vm, zero), 1), two));
            store8(d + x, _mm_packs_pu16(_mm_srli_pi16(lo, 2), _mm_srli_pi16(hi, 2)));
        }
    }
    _mm_empty();
    if (h > 1)
        std::memcpy(dst->y + (h - 1) * s, src->y + (h - 1) * s, (size_t)w);
    size_t chroma = (size_t)src->uv_stride * (size_t)src->uv_height;
    std::memcpy(dst->u, src->u, chroma);
    std::memcpy(dst->v, src->v, chroma);
}

void mq6d_add_noise_mmx(uint8_t *luma, int32_t width, int32_t height, int32_t stride, int32_t q)
{
    // The filters before this one leave the MMX state in use, and the table is computed in
    // floating point (in another file).
    _mm_empty();
    int8_t table[256];
    int8_t noise[MQ6_NOISE_VALUES + 8];
    int32_t k = -mq6d_build_noise_table(q, table);
    for (int i = 0; i < MQ6_NOISE_VALUES; i++)
        noise[i] = table[mq6d_rand() & 255];
    std::memcpy(noise + MQ6_NOISE_VALUES, noise, 8);
    // clamp(v, k, 255 - k) with saturating bytes: subtract k, add 2k, subtract k.
    const __m64 vk = _mm_set1_pi8((char)k), v2k = _mm_set1_pi8((char)(2 * k));
    for (int32_t y = 0; y < height; y++) {
        uint8_t *row = luma + y * stride;
        int32_t o = mq6d_rand() & 255;
        for (int32_t x = 0; x < width; x += 8) {
            __m64 v = _mm_subs_pu8(_mm_adds_pu8(_mm_subs_pu8(load8(row + x), vk), v2k), vk);
            // Rows beyond the buffer wrap around it instead of reading past it.
            __m64 n = load8((const uint8_t *)noise + ((o + x) & (MQ6_NOISE_VALUES - 1)));
            store8(row + x, _mm_add_pi8(v, n));
        }
    }
    _mm_empty();
}
