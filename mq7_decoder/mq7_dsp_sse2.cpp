// SSE2 block routines, beside their C twins in mq7_dsp.cpp: 8 or 16 pixels a step where the
// MMX routines take 4. Like those they keep every intermediate in saturated 16-bit lanes,
// which gives the C routines' bytes (see the tap order below), and leave the MMX state alone.
#include <emmintrin.h>

#include <cstdint>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"

namespace {

typedef __m128i V;

[[gnu::always_inline]] inline V load8_widened(const uint8_t *p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
}

// The two never-positive taps are added first: a partial sum can then only saturate upward,
// where the true result clamps to 255 as well.
const int tap_order[6] = {1, 4, 0, 5, 2, 3};

struct Taps {
    V t[6];
    explicit Taps(int offset)
    {
        for (int k = 0; k < 6; k++)
            t[k] = _mm_set1_epi16(mq7_sixtap_filters[offset & 7][k]);
    }
};

// (sum of taps x values + 64) >> 7 in eight lanes, before the clamp to bytes.
[[gnu::always_inline]] inline V filter6(const V v[6], const Taps &taps)
{
    V s = _mm_setzero_si128();
    for (int t : tap_order)
        s = _mm_adds_epi16(s, _mm_mullo_epi16(v[t], taps.t[t]));
    return _mm_srai_epi16(_mm_adds_epi16(s, _mm_set1_epi16(64)), 7);
}

// Eight horizontally filtered values of a row from column x on, clamped to 0..255.
[[gnu::always_inline]] inline V horizontal8(const uint8_t *x, const Taps &taps)
{
    V row = _mm_loadu_si128((const __m128i *)(x - 2)); // columns -2 .. 13
    V zero = _mm_setzero_si128();
    V v[6] = {_mm_unpacklo_epi8(row, zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 1), zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 2), zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 3), zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 4), zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 5), zero)};
    V f = filter6(v, taps);
    return _mm_unpacklo_epi8(_mm_packus_epi16(f, f), zero);
}

// An N x N block (N 8 or 16): the horizontal pass into 16-bit rows of N values, then the
// vertical pass. Offset 0 of either pass hands its input on unchanged, so that pass is left out.
template <int N>
[[gnu::always_inline]] inline void sixtap_square(const uint8_t *src, int src_pitch, int xoffset, int yoffset,
                                                 uint8_t *dst, int dst_pitch)
{
    constexpr int halves = N / 8;
    alignas(16) int16_t inter[(N + 5) * N];
    xoffset &= 7;
    yoffset &= 7;
    int first = yoffset ? -2 : 0, rows = yoffset ? N + 5 : N;
    const uint8_t *row = src + first * src_pitch;
    V *out = (V *)inter;
    if (xoffset) {
        Taps h(xoffset);
        for (int r = 0; r < rows; r++, row += src_pitch)
            for (int k = 0; k < halves; k++)
                *out++ = horizontal8(row + 8 * k, h);
    } else {
        for (int r = 0; r < rows; r++, row += src_pitch)
            for (int k = 0; k < halves; k++)
                *out++ = load8_widened(row + 8 * k);
    }
    const V *in = (const V *)inter;
    if (!yoffset) {
        for (int r = 0; r < N; r++, dst += dst_pitch, in += halves) {
            if (N == 16)
                _mm_storeu_si128((__m128i *)dst, _mm_packus_epi16(in[0], in[1]));
            else
                _mm_storel_epi64((__m128i *)dst, _mm_packus_epi16(in[0], in[0]));
        }
        return;
    }
    Taps v(yoffset);
    for (int r = 0; r < N; r++, dst += dst_pitch, in += halves) {
        V f[halves];
        for (int k = 0; k < halves; k++) {
            V col[6];
            for (int t = 0; t < 6; t++)
                col[t] = in[t * halves + k];
            f[k] = filter6(col, v);
        }
        if (N == 16)
            _mm_storeu_si128((__m128i *)dst, _mm_packus_epi16(f[0], f[halves - 1]));
        else
            _mm_storel_epi64((__m128i *)dst, _mm_packus_epi16(f[0], f[0]));
    }
}

} // namespace

void mq7_sixtap_predict16x16_sse2(const uint8_t *src, int src_pitch, int xoffset, int yoffset, uint8_t *dst,
                                  int dst_pitch)
{
    sixtap_square<16>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}

void mq7_sixtap_predict8x8_sse2(const uint8_t *src, int src_pitch, int xoffset, int yoffset, uint8_t *dst,
                                int dst_pitch)
{
    sixtap_square<8>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}
