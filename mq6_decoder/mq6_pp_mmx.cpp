// MMX post-processing routines: the edge filters of the level-8 pass with their limit
// record, the dering filters, and noise, deinterlace and luma clamp (eight pixels a step,
// so up to seven pixels past a row's end change in the frame's border). The x86-64
// compiler would carry these intrinsics in SSE registers; without SSE2 for this file they
// run on the MMX unit. Each routine leaves the MMX state clear, so floating point may
// follow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("no-sse2")
#endif

#include <cstdint>
#include <cstring>
#include <mmintrin.h>

#include "mq6_decoder/mq6_mmx_util.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"

namespace {

using mq6_mmx::load4;
using mq6_mmx::store4;
using mq6_mmx::transpose4;

// The edge filter on four lines at once, 16-bit lanes. Flatness is judged on differences
// taken modulo 256 as signed bytes, so a step of 255 counts as flat.
inline void filter4(__m64& x0, __m64& x1, __m64& x2, __m64& x3, int32_t limit)
{
    __m64 d01 = _mm_srai_pi16(_mm_slli_pi16(_mm_sub_pi16(x0, x1), 8), 8);
    __m64 d23 = _mm_srai_pi16(_mm_slli_pi16(_mm_sub_pi16(x2, x3), 8), 8);
    __m64 flat01 =
        _mm_and_si64(_mm_cmpgt_pi16(d01, _mm_set1_pi16(-2)), _mm_cmpgt_pi16(_mm_set1_pi16(2), d01));
    __m64 flat23 =
        _mm_and_si64(_mm_cmpgt_pi16(d23, _mm_set1_pi16(-2)), _mm_cmpgt_pi16(_mm_set1_pi16(2), d23));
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


} // namespace

int32_t* mq6d_pp_build_bound_table_mmx(Mq6PostProcState* state, int32_t limit)
{
    uintptr_t mid = (uintptr_t)(state->bound_storage + 256);
    int16_t* rec = (int16_t*)(mid & ~(uintptr_t)31);
    for (int i = 0; i < 4; i++) {
        rec[i] = (int16_t)limit;
        rec[4 + i] = 1;
        rec[8 + i] = 4;
    }
    return (int32_t*)rec;
}

void mq6d_pp_filter_vert_edge_mmx(Mq6PostProcState* state, uint8_t* p, int32_t stride,
                                  const int32_t*)
{
    int32_t limit = mq6_pp_deblock_limits[state->q];
    for (int group = 0; group < 2; group++) {
        uint8_t* r = p + 4 * group * stride;
        // Four rows of x0..x3, transposed so that each register holds one column.
        __m64 x0 = load4(r), x1 = load4(r + stride), x2 = load4(r + 2 * stride),
              x3 = load4(r + 3 * stride);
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

void mq6d_pp_filter_horiz_edge_mmx(Mq6PostProcState* state, uint8_t* p, int32_t stride,
                                   const int32_t*)
{
    int32_t limit = mq6_pp_deblock_limits[state->q];
    for (int group = 0; group < 2; group++) {
        uint8_t* c = p + 4 * group;
        __m64 x0 = load4(c - 2 * stride), x1 = load4(c - stride), x2 = load4(c),
              x3 = load4(c + stride);
        filter4(x0, x1, x2, x3, limit);
        store4(c - 2 * stride, x0);
        store4(c - stride, x1);
        store4(c, x2);
        store4(c + stride, x3);
    }
    _mm_empty();
}

namespace {

inline __m64 load8(const uint8_t* p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store8(uint8_t* p, __m64 v)
{
    std::memcpy(p, &v, 8);
}

} // namespace

void mq6d_clamp_luma_mmx(int32_t low, int32_t high, Yv12Buffer* frame, Yv12Buffer*)
{
    int32_t both = low + high > 255 ? 255 : low + high;
    const __m64 vl = _mm_set1_pi8((char)low), vb = _mm_set1_pi8((char)both),
                vh = _mm_set1_pi8((char)high);
    for (int32_t r = 0; r < frame->y_height; r++) {
        uint8_t* row = frame->y + r * frame->y_stride;
        for (int32_t x = 0; x < frame->y_width; x += 8)
            store8(row + x, _mm_subs_pu8(_mm_adds_pu8(_mm_subs_pu8(load8(row + x), vl), vb), vh));
    }
    _mm_empty();
}

void mq6d_deinterlace_mmx(Yv12Buffer* src, Yv12Buffer* dst)
{
    int32_t w = src->y_width, h = src->y_height, s = src->y_stride;
    if (h > 0) std::memcpy(dst->y, src->y, (size_t)w);
    const __m64 two = _mm_set1_pi16(2), zero = _mm_setzero_si64();
    for (int32_t r = 1; r < h - 1; r++) {
        const uint8_t *a = src->y + (r - 1) * s, *m = a + s, *b = m + s;
        uint8_t* d = dst->y + r * s;
        for (int32_t x = 0; x < w; x += 8) {
            __m64 va = load8(a + x), vm = load8(m + x), vb = load8(b + x);
            __m64 lo =
                _mm_add_pi16(_mm_add_pi16(_mm_unpacklo_pi8(va, zero), _mm_unpacklo_pi8(vb, zero)),
                             _mm_add_pi16(_mm_slli_pi16(_mm_unpacklo_pi8(vm, zero), 1), two));
            __m64 hi =
                _mm_add_pi16(_mm_add_pi16(_mm_unpackhi_pi8(va, zero), _mm_unpackhi_pi8(vb, zero)),
                             _mm_add_pi16(_mm_slli_pi16(_mm_unpackhi_pi8(vm, zero), 1), two));
            store8(d + x, _mm_packs_pu16(_mm_srli_pi16(lo, 2), _mm_srli_pi16(hi, 2)));
        }
    }
    _mm_empty();
    if (h > 1) std::memcpy(dst->y + (h - 1) * s, src->y + (h - 1) * s, (size_t)w);
    size_t chroma = (size_t)src->uv_stride * (size_t)src->uv_height;
    std::memcpy(dst->u, src->u, chroma);
    std::memcpy(dst->v, src->v, chroma);
}

void mq6d_add_noise_mmx(uint8_t* luma, int32_t width, int32_t height, int32_t stride, int32_t q)
{
    // The filters before this one leave the MMX state in use, and the table is computed in
    // floating point (in another file).
    _mm_empty();
    int8_t table[256];
    int8_t noise[MQ6_NOISE_VALUES + 8];
    int32_t k = -mq6d_build_noise_table(q, table);
    for (int i = 0; i < MQ6_NOISE_VALUES; i++) noise[i] = table[mq6d_rand() & 255];
    std::memcpy(noise + MQ6_NOISE_VALUES, noise, 8);
    // clamp(v, k, 255 - k) with saturating bytes: subtract k, add 2k, subtract k.
    const __m64 vk = _mm_set1_pi8((char)k), v2k = _mm_set1_pi8((char)(2 * k));
    for (int32_t y = 0; y < height; y++) {
        uint8_t* row = luma + y * stride;
        int32_t o = mq6d_rand() & 255;
        for (int32_t x = 0; x < width; x += 8) {
            __m64 v = _mm_subs_pu8(_mm_adds_pu8(_mm_subs_pu8(load8(row + x), vk), v2k), vk);
            // Rows beyond the buffer wrap around it instead of reading past it.
            __m64 n = load8((const uint8_t*)noise + ((o + x) & (MQ6_NOISE_VALUES - 1)));
            store8(row + x, _mm_add_pi8(v, n));
        }
    }
    _mm_empty();
}

namespace {

inline __m64 weights4(__m64 a, __m64 b, int32_t slope, __m64 base, __m64 negative, __m64 cap)
{
    __m64 d = _mm_or_si64(_mm_subs_pu16(a, b), _mm_subs_pu16(b, a));
    if (slope == 2) d = _mm_add_pi16(d, d);
    __m64 w = _mm_sub_pi16(base, d);
    __m64 below64 = _mm_cmpgt_pi16(_mm_set1_pi16(-64), w);
    __m64 below0 = _mm_cmpgt_pi16(_mm_setzero_si64(), w);
    __m64 over = _mm_cmpgt_pi16(w, cap);
    w = _mm_or_si64(_mm_andnot_si64(over, w), _mm_and_si64(over, cap));
    w = _mm_andnot_si64(below0, w);
    return _mm_or_si64(_mm_andnot_si64(below64, w), _mm_and_si64(below64, negative));
}

// The block filter four columns at a time (two halves of each row), 16-bit lanes; the
// sums wrap modulo 2^16 and a bias keeps the true total within 0..65535.
void dering_mmx(const uint8_t* src, uint8_t* dst, int32_t stride, int32_t q,
                const int32_t* strength, int32_t cap_max, int32_t slope)
{
    int32_t t = strength[q];
    int32_t cap = 3 * t < cap_max ? 3 * t : cap_max;
    const __m64 base = _mm_set1_pi16((int16_t)(t + 32)),
                negative = _mm_set1_pi16((int16_t)mq6_dering_edge_weight[q]),
                capv = _mm_set1_pi16((int16_t)cap);
    __m64 up[2][9], left[2][8], right[2][8];
    for (int h = 0; h < 2; h++) {
        const uint8_t* col = src + 4 * h;
        for (int y = 0; y <= 8; y++)
            up[h][y] = weights4(load4(col + (y - 1) * stride), load4(col + y * stride), slope, base,
                                negative, capv);
        for (int y = 0; y < 8; y++) {
            const uint8_t* row = col + y * stride;
            __m64 c = load4(row);
            left[h][y] = weights4(load4(row - 1), c, slope, base, negative, capv);
            right[h][y] = weights4(c, load4(row + 1), slope, base, negative, capv);
        }
    }
    const __m64 bias = _mm_set1_pi16(16384 + 64), unbias = _mm_set1_pi16(16384);
    for (int y = 0; y < 8; y++) {
        __m64 out[2];
        for (int h = 0; h < 2; h++) {
            const uint8_t* row = src + y * stride + 4 * h;
            __m64 p = load4(row), a = load4(row - stride), b = load4(row + stride),
                  l = load4(row - 1), r = load4(row + 1);
            __m64 wu = up[h][y], wd = up[h][y + 1], wl = left[h][y], wr = right[h][y];
            __m64 centre = _mm_sub_pi16(_mm_set1_pi16(128),
                                        _mm_add_pi16(_mm_add_pi16(wu, wd), _mm_add_pi16(wl, wr)));
            __m64 sum = _mm_add_pi16(_mm_mullo_pi16(p, centre), _mm_mullo_pi16(a, wu));
            sum = _mm_add_pi16(sum, _mm_mullo_pi16(b, wd));
            sum = _mm_add_pi16(sum, _mm_mullo_pi16(l, wl));
            sum = _mm_add_pi16(sum, _mm_mullo_pi16(r, wr));
            sum = _mm_subs_pu16(_mm_add_pi16(sum, bias), unbias);
            out[h] = _mm_srli_pi16(sum, 7);
        }
        store8(dst + y * stride, _mm_packs_pu16(out[0], out[1]));
    }
    _mm_empty();
}

} // namespace

void mq6d_dering_high_mmx(Mq6PostProcState*, const uint8_t* src, uint8_t* dst, int32_t stride,
                          int32_t q, const int32_t* strength)
{
    dering_mmx(src, dst, stride, q, strength, 32, 1);
}

void mq6d_dering_mid_mmx(Mq6PostProcState*, const uint8_t* src, uint8_t* dst, int32_t stride,
                         int32_t q, const int32_t* strength)
{
    dering_mmx(src, dst, stride, q, strength, 24, 2);
}
