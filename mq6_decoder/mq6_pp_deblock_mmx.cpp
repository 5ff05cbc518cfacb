// The MMX deblocking band: four lines across an edge at a time in 16-bit lanes, the
// smoothness sums saturated at 255 as the plain band does, the tent computed from the
// bounding limit instead of read from the table, the vertical edges handled by transposing
// 4 x 4 tiles. Built without SSE2, so the intrinsics run on the MMX unit; the band leaves
// the MMX state clear.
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

inline __m64 absdiff(__m64 a, __m64 b)
{
    return _mm_or_si64(_mm_subs_pu16(a, b), _mm_subs_pu16(b, a));
}

inline __m64 min255(__m64 v)
{
    const __m64 m = _mm_set1_pi16(255);
    __m64 over = _mm_cmpgt_pi16(v, m);
    return _mm_or_si64(_mm_andnot_si64(over, v), _mm_and_si64(over, m));
}

inline int32_t lane_sum(__m64 v)
{
    int16_t w[4];
    std::memcpy(w, &v, 8);
    return w[0] + w[1] + w[2] + w[3];
}

inline __m64 select(__m64 mask, __m64 a, __m64 b)
{
    return _mm_or_si64(_mm_and_si64(mask, a), _mm_andnot_si64(mask, b));
}

// Filters s[1..8] of four lines in place; returns the two sums (saturated) through near/far.
inline void band4(__m64 s[10], int32_t flat_limit, int32_t smooth_limit, int32_t bound_limit,
                  int32_t* near_sum, int32_t* far_sum)
{
    __m64 up = _mm_add_pi16(_mm_add_pi16(absdiff(s[1], s[0]), absdiff(s[2], s[1])),
                            _mm_add_pi16(absdiff(s[3], s[2]), absdiff(s[4], s[3])));
    __m64 down = _mm_add_pi16(_mm_add_pi16(absdiff(s[6], s[5]), absdiff(s[7], s[6])),
                              _mm_add_pi16(absdiff(s[8], s[7]), absdiff(s[9], s[8])));
    *near_sum = lane_sum(min255(up));
    *far_sum = lane_sum(min255(down));
    const __m64 t = _mm_set1_pi16((int16_t)smooth_limit), l = _mm_set1_pi16((int16_t)flat_limit);
    __m64 strong = _mm_and_si64(_mm_and_si64(_mm_cmpgt_pi16(t, up), _mm_cmpgt_pi16(t, down)),
                                _mm_cmpgt_pi16(l, absdiff(s[5], s[4])));
    const __m64 four = _mm_set1_pi16(4);
    auto avg = [&](__m64 a, __m64 b, __m64 c, __m64 d, __m64 e, __m64 f, __m64 g, __m64 h) {
        __m64 sum = _mm_add_pi16(_mm_add_pi16(_mm_add_pi16(a, b), _mm_add_pi16(c, d)),
                                 _mm_add_pi16(_mm_add_pi16(e, f), _mm_add_pi16(g, h)));
        return _mm_srli_pi16(_mm_add_pi16(sum, four), 3);
    };
    __m64 o[10];
    o[1] = avg(s[0], s[0], s[0], s[1], s[1], s[2], s[3], s[4]);
    o[2] = avg(s[0], s[0], s[1], s[2], s[2], s[3], s[4], s[5]);
    o[3] = avg(s[0], s[1], s[2], s[3], s[3], s[4], s[5], s[6]);
    o[4] = avg(s[1], s[2], s[3], s[4], s[4], s[5], s[6], s[7]);
    o[5] = avg(s[2], s[3], s[4], s[5], s[5], s[6], s[7], s[8]);
    o[6] = avg(s[3], s[4], s[5], s[6], s[6], s[7], s[8], s[9]);
    o[7] = avg(s[4], s[5], s[6], s[7], s[7], s[8], s[9], s[9]);
    o[8] = avg(s[5], s[6], s[7], s[8], s[8], s[9], s[9], s[9]);
    // The default correction: the tent of the step, sign(v) x max(B - |B - |v||, 0).
    __m64 step = _mm_sub_pi16(s[5], s[4]);
    __m64 v = _mm_add_pi16(_mm_add_pi16(_mm_add_pi16(step, step), step), _mm_sub_pi16(s[3], s[6]));
    v = _mm_srai_pi16(_mm_add_pi16(v, four), 3);
    __m64 sign = _mm_srai_pi16(v, 15);
    __m64 g = _mm_sub_pi16(_mm_xor_si64(v, sign), sign);
    __m64 b = _mm_set1_pi16((int16_t)bound_limit);
    __m64 dist = _mm_sub_pi16(b, g);
    __m64 dsign = _mm_srai_pi16(dist, 15);
    __m64 m = _mm_sub_pi16(b, _mm_sub_pi16(_mm_xor_si64(dist, dsign), dsign));
    m = _mm_andnot_si64(_mm_cmpgt_pi16(_mm_setzero_si64(), m), m);
    __m64 f = _mm_sub_pi16(_mm_xor_si64(m, sign), sign);
    // Clamped to 0..255 when packed.
    __m64 d4 = _mm_add_pi16(s[4], f), d5 = _mm_sub_pi16(s[5], f);
    for (int i = 1; i <= 8; i++) s[i] = select(strong, o[i], i == 4 ? d4 : i == 5 ? d5 : s[i]);
}

} // namespace

void mq6d_pp_deblock_band_mmx(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst,
                              int32_t stride, int32_t block_cols, int32_t first_block,
                              const int32_t* limits)
{
    const int32_t flat = limits[state->q];
    const int32_t smooth = (3 * flat) >> 2;
    const int32_t bound = mq6_pp_deblock_limits[state->q];
    int32_t* act = state->block_activity;
    for (int32_t j = 0; j < block_cols; j++) {
        int32_t a = first_block + j, below = a + block_cols;
        // The horizontal edge at this row, columns 8j..8j+7, from the source.
        for (int32_t x = 8 * j; x < 8 * j + 8; x += 4) {
            __m64 s[10];
            for (int i = 0; i < 10; i++) s[i] = load4(src + (i - 5) * stride + x);
            int32_t up, down;
            band4(s, flat, smooth, bound, &up, &down);
            act[a] += up;
            act[below] += down;
            for (int i = 1; i <= 8; i++) store4(dst + (i - 5) * stride + x, s[i]);
        }
        if (j == 0) continue;
        // The vertical edge at column 8j of the block row above, in place.
        for (int32_t r = -8; r < 0; r += 4) {
            uint8_t* p = dst + r * stride + 8 * j;
            __m64 t[12];
            for (int tile = 0; tile < 3; tile++) {
                const uint8_t* c = p - 5 + 4 * tile;
                t[4 * tile] = load4(c);
                t[4 * tile + 1] = load4(c + stride);
                t[4 * tile + 2] = load4(c + 2 * stride);
                t[4 * tile + 3] = load4(c + 3 * stride);
                transpose4(t[4 * tile], t[4 * tile + 1], t[4 * tile + 2], t[4 * tile + 3]);
            }
            __m64 s[10];
            std::memcpy(s, t, sizeof s); // columns 8j-5 .. 8j+4
            int32_t left, right;
            band4(s, flat, smooth, bound, &left, &right);
            act[a - 1] += left;
            act[a] += right;
            // Columns 8j-4 .. 8j-1 and 8j .. 8j+3 back into the four rows.
            transpose4(s[1], s[2], s[3], s[4]);
            transpose4(s[5], s[6], s[7], s[8]);
            for (int i = 0; i < 4; i++) {
                store4(p + i * stride - 4, s[1 + i]);
                store4(p + i * stride, s[5 + i]);
            }
        }
    }
    _mm_empty();
}
