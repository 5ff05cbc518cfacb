// MMX forms of the prediction-block loop filter, four rows (or columns) of the 12 at a
// time in 16-bit lanes, and the MMX-state clearing routine. The x86-64 compiler would
// carry these intrinsics in SSE registers; without SSE2 for this file they run on the MMX
// unit, and the decoder clears the state once the frame is decoded.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("no-sse2")
#endif

#include <cstdint>
#include <cstring>
#include <mmintrin.h>

#include "mq6_decoder/mq6_mmx_util.h"

#include "mq6_decoder/mq6_simd.h"
#include "mq6_decoder/mq6_tables.h"

int16_t mq6_pred_filter_limits_mmx[64][4];

namespace {

using mq6_mmx::load4;
using mq6_mmx::store4;
using mq6_mmx::transpose4;

typedef __m64 V;
inline V v_add16(V a, V b)
{
    return _mm_add_pi16(a, b);
}
inline V v_sub16(V a, V b)
{
    return _mm_sub_pi16(a, b);
}
inline V v_xor(V a, V b)
{
    return _mm_xor_si64(a, b);
}
inline V v_andnot(V a, V b)
{
    return _mm_andnot_si64(a, b);
}
inline V v_cmpgt16(V a, V b)
{
    return _mm_cmpgt_pi16(a, b);
}
inline V v_srai16(V a, int n)
{
    return _mm_srai_pi16(a, n);
}
inline V v_set1_16(short x)
{
    return _mm_set1_pi16(x);
}
inline V v_zero()
{
    return _mm_setzero_si64();
}

} // namespace

#include "mq6_decoder/mq6_pred_edge_simd.inc"

namespace {

inline __m64 limit_of(uint32_t q)
{
    __m64 v;
    std::memcpy(&v, mq6_pred_filter_limits_mmx[q & 63], 8);
    return v;
}

} // namespace

void mq6d_build_pred_filter_limits_mmx()
{
    for (int q = 0; q < 64; q++)
        for (int i = 0; i < 4; i++)
            mq6_pred_filter_limits_mmx[q][i] = (int16_t)mq6_pred_filter_limits[q];
}

void mq6d_pred_filter_vert_edge_mmx(uint32_t q_index, uint8_t* p, uint32_t stride)
{
    __m64 lim = limit_of(q_index);
    for (int group = 0; group < 3; group++) {
        uint8_t* r = p - 2 + 4 * group * (int32_t)stride;
        __m64 a = load4(r), b = load4(r + stride), c = load4(r + 2 * stride),
              d = load4(r + 3 * stride);
        transpose4(a, b, c, d); // a..d now hold the columns p[-2] .. p[1] of four rows
        pe_filter(a, b, c, d, lim);
        transpose4(a, b, c, d);
        store4(r, a);
        store4(r + stride, b);
        store4(r + 2 * stride, c);
        store4(r + 3 * stride, d);
    }
}

void mq6d_pred_filter_horiz_edge_mmx(uint32_t q_index, uint8_t* p, uint32_t stride)
{
    __m64 lim = limit_of(q_index);
    for (int group = 0; group < 3; group++) {
        uint8_t* c0 = p + 4 * group;
        __m64 a = load4(c0 - 2 * stride), b = load4(c0 - stride), c = load4(c0),
              d = load4(c0 + stride);
        pe_filter(a, b, c, d, lim);
        store4(c0 - stride, b);
        store4(c0, c);
    }
}

void mq6d_emms()
{
    _mm_empty();
}
