// SSSE3 whole-block six-tap filters, chosen in the SSE2 column when the processor has
// SSSE3. Byte multiply-adds take two taps at once, paired so that a pair's sum can never
// saturate: (-2, +3) are both never negative, (-1, 0) and (+1, +2) each mix a never-positive
// tap with a positive one. The pairs are added (-1, 0) + (+1, +2) first, which can only
// saturate upward, where the result clamps to 255 anyway, then (-2, +3), never negative:
// every output is the C twin's byte.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("ssse3")
#endif

#include <tmmintrin.h>

#include <cstdint>

#include "mq7_decoder/mq7_dsp.h"

// clang ignores the GCC pragma: it takes the target as an attribute of every function here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#endif

namespace {

typedef __m128i V;

// Tap pairs as signed bytes, repeated: (t0, t5), (t1, t2), (t3, t4).
struct PairTaps {
    V outer, left, right;
    bool has_outer;
    explicit PairTaps(int offset)
    {
        const int16_t* t = mq7_sixtap_filters[offset & 7];
        auto pair = [](int a, int b) {
            return _mm_set1_epi16(
                (short)((uint16_t)(uint8_t)(int8_t)a | (uint16_t)(uint8_t)(int8_t)b << 8));
        };
        outer = pair(t[0], t[5]);
        left = pair(t[1], t[2]);
        right = pair(t[3], t[4]);
        has_outer = t[0] || t[5];
    }
};

[[gnu::always_inline]] inline V sum_pairs(V o, V l, V r, const PairTaps& taps)
{
    V s = _mm_adds_epi16(_mm_maddubs_epi16(l, taps.left), _mm_maddubs_epi16(r, taps.right));
    if (taps.has_outer) s = _mm_adds_epi16(s, _mm_maddubs_epi16(o, taps.outer));
    return _mm_srai_epi16(_mm_adds_epi16(s, _mm_set1_epi16(64)), 7);
}

// Eight horizontally filtered outputs from column x on, as bytes in the low half.
[[gnu::always_inline]] inline V horizontal8(const uint8_t* x, const PairTaps& taps)
{
    V row = _mm_loadu_si128((const __m128i*)(x - 2)); // columns -2 .. 13
    const V outer_order = _mm_setr_epi8(0, 5, 1, 6, 2, 7, 3, 8, 4, 9, 5, 10, 6, 11, 7, 12);
    const V left_order = _mm_setr_epi8(1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9);
    const V right_order = _mm_setr_epi8(3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11);
    V f = sum_pairs(_mm_shuffle_epi8(row, outer_order), _mm_shuffle_epi8(row, left_order),
                    _mm_shuffle_epi8(row, right_order), taps);
    return _mm_packus_epi16(f, f);
}

// N (8 or 16) outputs of one row from six rows of bytes (rows -2 .. +3 around it).
template <int N>
[[gnu::always_inline]] inline V vertical(const V r[6], const PairTaps& taps)
{
    V lo = sum_pairs(_mm_unpacklo_epi8(r[0], r[5]), _mm_unpacklo_epi8(r[1], r[2]),
                     _mm_unpacklo_epi8(r[3], r[4]), taps);
    if (N == 8) return _mm_packus_epi16(lo, lo);
    V hi = sum_pairs(_mm_unpackhi_epi8(r[0], r[5]), _mm_unpackhi_epi8(r[1], r[2]),
                     _mm_unpackhi_epi8(r[3], r[4]), taps);
    return _mm_packus_epi16(lo, hi);
}

template <int N>
[[gnu::always_inline]] inline void store_row(uint8_t* dst, V v)
{
    if (N == 16)
        _mm_storeu_si128((__m128i*)dst, v);
    else
        _mm_storel_epi64((__m128i*)dst, v);
}

template <int N>
[[gnu::always_inline]] inline V load_row(const uint8_t* p)
{
    return N == 16 ? _mm_loadu_si128((const __m128i*)p) : _mm_loadl_epi64((const __m128i*)p);
}

template <int N>
[[gnu::always_inline]] inline V horizontal_row(const uint8_t* row, const PairTaps& taps)
{
    V lo = horizontal8(row, taps);
    return N == 16 ? _mm_unpacklo_epi64(lo, horizontal8(row + 8, taps)) : lo;
}

// Offset 0 of either pass hands its input on unchanged, so that pass is left out.
template <int N>
void sixtap_square(const uint8_t* src, int src_pitch, int xoffset, int yoffset, uint8_t* dst,
                   int dst_pitch)
{
    xoffset &= 7;
    yoffset &= 7;
    // Tap 0 of offset 0 (128) is no signed byte: offset 0 only ever skips its pass.
    PairTaps h(xoffset);
    if (!yoffset) {
        for (int r = 0; r < N; r++, src += src_pitch, dst += dst_pitch)
            store_row<N>(dst, xoffset ? horizontal_row<N>(src, h) : load_row<N>(src));
        return;
    }
    // The intermediate rows -2 .. N + 2, as bytes (the horizontal pass clamps to bytes).
    V inter[N + 5];
    const uint8_t* row = src - 2 * src_pitch;
    for (int r = 0; r < N + 5; r++, row += src_pitch)
        inter[r] = xoffset ? horizontal_row<N>(row, h) : load_row<N>(row);
    PairTaps v(yoffset);
    for (int r = 0; r < N; r++, dst += dst_pitch) store_row<N>(dst, vertical<N>(inter + r, v));
}

} // namespace

void mq7_sixtap_predict16x16_ssse3(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                   uint8_t* dst, int dst_pitch)
{
    sixtap_square<16>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}

void mq7_sixtap_predict8x8_ssse3(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                 uint8_t* dst, int dst_pitch)
{
    sixtap_square<8>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
