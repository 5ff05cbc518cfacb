// SSE2 forms of inter prediction: the whole-pixel residual add, the bilinear and 4-tap
// sub-pixel filters, and the prediction-block edge filters, each giving the plain routine's
// pixels. A row of eight pixels is one vector of 16-bit lanes; the 4-tap sums are formed
// as their positive and negative parts, the bilinear ones fit 16 bits (two non-negative
// taps summing to 128). Pixel plus residual wraps in 16 bits before the
// unsigned pack, as the plain clamp does. Reads stay within the plain routines' taps.
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

#include "mq6_decoder/mq6_predict.h"
#include "mq6_decoder/mq6_simd.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

inline __m128i load8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

inline __m128i load_residual(const int16_t* r)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
}

// Eight predicted values plus eight residuals, clamped to pixels.
inline void store_sum(uint8_t* dst, __m128i predicted, const int16_t* residual)
{
    __m128i sum = _mm_add_epi16(predicted, load_residual(residual));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(sum, sum));
}

// A 4-tap phase as the magnitudes of its taps: the outer two are never positive and the
// inner two never negative in any tap set.
struct Taps4 {
    __m128i outer0, inner1, inner2, outer3;
};

inline Taps4 taps4_of(const int32_t* t)
{
    return Taps4{_mm_set1_epi16((short)-t[0]), _mm_set1_epi16((short)t[1]),
                 _mm_set1_epi16((short)t[2]), _mm_set1_epi16((short)-t[3])};
}

// clamp((p0 t0 + p1 t1 + p2 t2 + p3 t3 + 64) >> 7, 0, 255) for eight lanes, in unsigned
// 16-bit lanes: the inner products sum to at most 255 x 160 and the outer ones to at most
// 255 x 30, so the difference saturating at 0 before the shift gives the clamped value.
inline __m128i tap4(__m128i p0, __m128i p1, __m128i p2, __m128i p3, const Taps4& t)
{
    __m128i inner = _mm_add_epi16(_mm_mullo_epi16(p1, t.inner1), _mm_mullo_epi16(p2, t.inner2));
    __m128i outer = _mm_add_epi16(_mm_mullo_epi16(p0, t.outer0), _mm_mullo_epi16(p3, t.outer3));
    __m128i v = _mm_subs_epu16(_mm_add_epi16(inner, _mm_set1_epi16(64)), outer);
    return _mm_min_epi16(_mm_srli_epi16(v, 7), _mm_set1_epi16(255));
}

inline __m128i tap4_at(const uint8_t* s, intptr_t step, const Taps4& t)
{
    return tap4(load8(s - step), load8(s), load8(s + step), load8(s + 2 * step), t);
}

// (p0 t0 + p1 t1 + 64) >> 7 with t0 + t1 = 128, both at least 0.
inline __m128i tap2(__m128i p0, __m128i p1, __m128i t0, __m128i t1)
{
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(p0, t0), _mm_mullo_epi16(p1, t1));
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(64)), 7);
}

} // namespace

void mq6d_add_residual_sse2(const uint8_t* src, int32_t src_stride, const int16_t* residual,
                            uint8_t* dst, int32_t dst_stride)
{
    for (int r = 0; r < 8; r++, src += src_stride, dst += dst_stride, residual += 8)
        store_sum(dst, load8(src), residual);
}

void mq6d_bilinear_1d_sse2(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                           int32_t src_stride, int32_t dst_stride, const int32_t* taps)
{
    const __m128i t0 = _mm_set1_epi16((short)taps[0]), t1 = _mm_set1_epi16((short)taps[1]);
    for (int r = 0; r < 8; r++, src += src_stride, dst += dst_stride, residual += 8)
        store_sum(dst, tap2(load8(src), load8(src + step), t0, t1), residual);
}

void mq6d_bicubic_1d_sse2(const uint8_t* src, const int16_t* residual, uint8_t* dst, int32_t step,
                          int32_t src_stride, int32_t dst_stride, const int32_t* taps)
{
    const Taps4 t = taps4_of(taps);
    for (int r = 0; r < 8; r++, src += src_stride, dst += dst_stride, residual += 8)
        store_sum(dst, tap4_at(src, step, t), residual);
}

void mq6d_bilinear_2d_sse2(const uint8_t* src, const int16_t* residual, uint8_t* dst,
                           int32_t src_stride, int32_t dst_stride, const int32_t* taps_x,
                           const int32_t* taps_y)
{
    const __m128i x0 = _mm_set1_epi16((short)taps_x[0]), x1 = _mm_set1_epi16((short)taps_x[1]);
    const __m128i y0 = _mm_set1_epi16((short)taps_y[0]), y1 = _mm_set1_epi16((short)taps_y[1]);
    __m128i above = tap2(load8(src), load8(src + 1), x0, x1);
    for (int r = 0; r < 8; r++, dst += dst_stride, residual += 8) {
        src += src_stride;
        __m128i below = tap2(load8(src), load8(src + 1), x0, x1);
        store_sum(dst, tap2(above, below, y0, y1), residual);
        above = below;
    }
}

void mq6d_bicubic_2d_sse2(const uint8_t* src, const int16_t* residual, uint8_t* dst,
                          int32_t src_stride, int32_t dst_stride, const int32_t* taps_x,
                          const int32_t* taps_y)
{
    const Taps4 tx = taps4_of(taps_x), ty = taps4_of(taps_y);
    // mid[r + 1] holds block row r, from one row above the block to two below it.
    __m128i mid[11];
    src -= src_stride;
    for (int r = 0; r < 11; r++, src += src_stride) mid[r] = tap4_at(src, 1, tx);
    for (int r = 0; r < 8; r++, dst += dst_stride, residual += 8)
        store_sum(dst, tap4(mid[r], mid[r + 1], mid[r + 2], mid[r + 3], ty), residual);
}

namespace {

typedef __m128i V;
inline V v_add16(V a, V b)
{
    return _mm_add_epi16(a, b);
}
inline V v_sub16(V a, V b)
{
    return _mm_sub_epi16(a, b);
}
inline V v_xor(V a, V b)
{
    return _mm_xor_si128(a, b);
}
inline V v_andnot(V a, V b)
{
    return _mm_andnot_si128(a, b);
}
inline V v_cmpgt16(V a, V b)
{
    return _mm_cmpgt_epi16(a, b);
}
inline V v_srai16(V a, int n)
{
    return _mm_srai_epi16(a, n);
}
inline V v_set1_16(short x)
{
    return _mm_set1_epi16(x);
}
inline V v_zero()
{
    return _mm_setzero_si128();
}

} // namespace

#include "mq6_decoder/mq6_pred_edge_simd.inc"

namespace {

inline __m128i limit_of(uint32_t q)
{
    return _mm_set1_epi16((short)mq6_pred_filter_limits[q & 63]);
}

inline __m128i load4(const uint8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return _mm_cvtsi32_si128((int)w);
}

// Four rows of the four pixels around the edge, row after row in one vector.
inline __m128i gather_rows(const uint8_t* p, intptr_t stride)
{
    __m128i r01 = _mm_unpacklo_epi32(load4(p), load4(p + stride));
    __m128i r23 = _mm_unpacklo_epi32(load4(p + 2 * stride), load4(p + 3 * stride));
    return _mm_unpacklo_epi64(r01, r23);
}

// Rows 0-3 in x and 4-7 in y, the four pixels of each around the edge, filtered across
// their middle: the changed pair of row r in 16-bit lane r.
inline __m128i filter_gathered(__m128i x, __m128i y, __m128i lim)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = _mm_unpacklo_epi8(x, y), hi = _mm_unpackhi_epi8(x, y);
    __m128i even = _mm_unpacklo_epi8(lo, hi), odd = _mm_unpackhi_epi8(lo, hi);
    __m128i ab = _mm_unpacklo_epi8(even, odd),
            cd = _mm_unpackhi_epi8(even, odd); // a0..a7 b0..b7, c.. d..
    __m128i a = _mm_unpacklo_epi8(ab, zero), b = _mm_unpackhi_epi8(ab, zero);
    __m128i c = _mm_unpacklo_epi8(cd, zero), d = _mm_unpackhi_epi8(cd, zero);
    pe_filter(a, b, c, d, lim);
    __m128i bytes = _mm_packus_epi16(b, c);
    return _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8)); // b0 c0 b1 c1 ...
}

inline void store_pairs(uint8_t* p, intptr_t stride, __m128i pairs, int rows)
{
    uint16_t out[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pairs);
    for (int r = 0; r < rows; r++) std::memcpy(p - 1 + r * stride, &out[r], 2);
}

} // namespace

void mq6d_pred_filter_vert_edge_sse2(uint32_t q_index, uint8_t* p, uint32_t stride)
{
    const __m128i lim = limit_of(q_index);
    const intptr_t s = stride;
    __m128i top = gather_rows(p - 2, s), middle = gather_rows(p - 2 + 4 * s, s);
    __m128i bottom = gather_rows(p - 2 + 8 * s, s);
    store_pairs(p, s, filter_gathered(top, middle, lim), 8);
    store_pairs(p + 8 * s, s, filter_gathered(bottom, bottom, lim), 4);
}

void mq6d_pred_filter_horiz_edge_sse2(uint32_t q_index, uint8_t* p, uint32_t stride)
{
    const __m128i lim = limit_of(q_index), zero = _mm_setzero_si128();
    const intptr_t s = stride;
    // Columns 0-7 as one vector of each row, columns 8-11 as a second.
    for (int half = 0; half < 2; half++) {
        uint8_t* c0 = p + 8 * half;
        __m128i a, b, c, d;
        if (half == 0) {
            a = load8(c0 - 2 * s), b = load8(c0 - s), c = load8(c0), d = load8(c0 + s);
        } else {
            a = _mm_unpacklo_epi8(load4(c0 - 2 * s), zero),
            b = _mm_unpacklo_epi8(load4(c0 - s), zero);
            c = _mm_unpacklo_epi8(load4(c0), zero), d = _mm_unpacklo_epi8(load4(c0 + s), zero);
        }
        pe_filter(a, b, c, d, lim);
        __m128i bc = _mm_packus_epi16(b, c);
        if (half == 0) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(c0 - s), bc);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(c0), _mm_srli_si128(bc, 8));
        } else {
            uint32_t wb = (uint32_t)_mm_cvtsi128_si32(bc),
                     wc = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(bc, 8));
            std::memcpy(c0 - s, &wb, 4);
            std::memcpy(c0, &wc, 4);
        }
    }
}

namespace {

// The vertical edge between columns E - 1 and E of twelve rows held in registers: the four
// pixels around it gathered as in the slot routine, the two changed ones put back.
template <int E>
void vert_edge_in_rows(__m128i rows[12], __m128i lim)
{
    __m128i x[12];
    for (int r = 0; r < 12; r++) x[r] = _mm_srli_si128(rows[r], E - 2);
    __m128i groups[3];
    for (int g = 0; g < 3; g++)
        groups[g] = _mm_unpacklo_epi64(_mm_unpacklo_epi32(x[4 * g], x[4 * g + 1]),
                                       _mm_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]));
    const __m128i mask = _mm_slli_si128(_mm_cvtsi32_si128(0xFFFF), E - 1);
    for (int half = 0; half < 2; half++) {
        __m128i pairs = filter_gathered(groups[2 * half], half ? groups[2] : groups[1], lim);
        int count = half ? 4 : 8;
        for (int i = 0; i < count; i++) {
            __m128i pair = _mm_slli_si128(_mm_cvtsi32_si128(_mm_extract_epi16(pairs, 0)), E - 1);
            __m128i& row = rows[8 * half + i];
            row = _mm_or_si128(_mm_andnot_si128(mask, row), pair);
            pairs = _mm_srli_si128(pairs, 2);
        }
    }
}

// The horizontal edge above row e, across the twelve columns (and the four zero bytes
// after them, which stay zero and are not stored).
void horiz_edge_in_rows(__m128i rows[12], int e, __m128i lim)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i out[2][2];
    for (int half = 0; half < 2; half++) {
        auto words = [&](__m128i v) {
            return half ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero);
        };
        __m128i a = words(rows[e - 2]), b = words(rows[e - 1]), c = words(rows[e]),
                d = words(rows[e + 1]);
        pe_filter(a, b, c, d, lim);
        out[half][0] = b, out[half][1] = c;
    }
    rows[e - 1] = _mm_packus_epi16(out[0][0], out[1][0]);
    rows[e] = _mm_packus_epi16(out[0][1], out[1][1]);
}

} // namespace

void mq6d_loop_filter_area_sse2(uint32_t q_index, const uint8_t* src, uint32_t row_stride,
                                int32_t xi, int32_t yi, uint8_t* work)
{
    // The copy and both edges in registers, stored once: narrower loads of freshly stored
    // bytes at other offsets would wait for the stores to drain.
    const __m128i lim = limit_of(q_index);
    const uint8_t* s = src - 2 * row_stride - 2;
    __m128i rows[12];
    for (int r = 0; r < 12; r++, s += row_stride)
        rows[r] =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), load4(s + 8));
    switch ((uint32_t)(-xi) & 7) {
    case 1: vert_edge_in_rows<3>(rows, lim); break;
    case 2: vert_edge_in_rows<4>(rows, lim); break;
    case 3: vert_edge_in_rows<5>(rows, lim); break;
    case 4: vert_edge_in_rows<6>(rows, lim); break;
    case 5: vert_edge_in_rows<7>(rows, lim); break;
    case 6: vert_edge_in_rows<8>(rows, lim); break;
    case 7: vert_edge_in_rows<9>(rows, lim); break;
    default: break;
    }
    uint32_t fy = (uint32_t)(-yi) & 7;
    if (fy) horiz_edge_in_rows(rows, (int)fy + 2, lim);
    for (int r = 0; r < 12; r++) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(work + 16 * r), rows[r]);
        uint32_t tail = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(rows[r], 8));
        std::memcpy(work + 16 * r + 8, &tail, 4);
    }
}
