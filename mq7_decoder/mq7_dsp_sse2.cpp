// SSE2 block routines, beside their C twins in mq7_dsp.cpp: 8 or 16 values a step where the
// MMX routines take 4, each giving its C twin's results. The six-tap filters keep their sums
// in saturated 16-bit lanes (see the tap order below); the transforms wrap as the C twins do.
#include <emmintrin.h>

#include <cstdint>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"

namespace {

typedef __m128i V;

[[gnu::always_inline]] inline V load8_widened(const uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)p), _mm_setzero_si128());
}

// The two never-positive taps are added first: a partial sum can then only saturate upward,
// where the true result clamps to 255 as well.
const int tap_order[6] = {1, 4, 0, 5, 2, 3};

struct Taps {
    V t[6];
    explicit Taps(int offset)
    {
        for (int k = 0; k < 6; k++) t[k] = _mm_set1_epi16(mq7_sixtap_filters[offset & 7][k]);
    }
};

// The odd offsets have no outer taps: their products are 0 and are left out.
inline bool has_outer_taps(int offset)
{
    return mq7_sixtap_filters[offset & 7][0] || mq7_sixtap_filters[offset & 7][5];
}

// (sum of taps x values + 64) >> 7 in eight lanes, before the clamp to bytes.
template <bool outer>
[[gnu::always_inline]] inline V filter6(const V v[6], const Taps& taps)
{
    V s = _mm_setzero_si128();
    for (int t : tap_order)
        if (outer || (t != 0 && t != 5)) s = _mm_adds_epi16(s, _mm_mullo_epi16(v[t], taps.t[t]));
    return _mm_srai_epi16(_mm_adds_epi16(s, _mm_set1_epi16(64)), 7);
}

// Eight horizontally filtered values of a row from column x on, clamped to 0..255.
template <bool outer>
[[gnu::always_inline]] inline V horizontal8(const uint8_t* x, const Taps& taps)
{
    V row = _mm_loadu_si128((const __m128i*)(x - 2)); // columns -2 .. 13
    V zero = _mm_setzero_si128();
    V v[6] = {_mm_unpacklo_epi8(row, zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 1), zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 2), zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 3), zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 4), zero),
              _mm_unpacklo_epi8(_mm_srli_si128(row, 5), zero)};
    V f = filter6<outer>(v, taps);
    return _mm_unpacklo_epi8(_mm_packus_epi16(f, f), zero);
}

template <int N, bool outer>
void horizontal_rows(const uint8_t* row, int src_pitch, int rows, int xoffset, V* out)
{
    Taps h(xoffset);
    for (int r = 0; r < rows; r++, row += src_pitch)
        for (int k = 0; k < N / 8; k++) *out++ = horizontal8<outer>(row + 8 * k, h);
}

template <int N, bool outer>
void vertical_rows(const V* in, int yoffset, uint8_t* dst, int dst_pitch)
{
    constexpr int halves = N / 8;
    Taps v(yoffset);
    for (int r = 0; r < N; r++, dst += dst_pitch, in += halves) {
        V f[halves];
        for (int k = 0; k < halves; k++) {
            V col[6];
            for (int t = 0; t < 6; t++) col[t] = in[t * halves + k];
            f[k] = filter6<outer>(col, v);
        }
        if (N == 16)
            _mm_storeu_si128((__m128i*)dst, _mm_packus_epi16(f[0], f[halves - 1]));
        else
            _mm_storel_epi64((__m128i*)dst, _mm_packus_epi16(f[0], f[0]));
    }
}

// An N x N block (N 8 or 16): the horizontal pass into 16-bit rows of N values, then the
// vertical pass. Offset 0 of either pass hands its input on unchanged, so that pass is left out.
template <int N>
[[gnu::always_inline]] inline void sixtap_square(const uint8_t* src, int src_pitch, int xoffset,
                                                 int yoffset, uint8_t* dst, int dst_pitch)
{
    constexpr int halves = N / 8;
    alignas(16) int16_t inter[(N + 5) * N];
    xoffset &= 7;
    yoffset &= 7;
    int first = yoffset ? -2 : 0, rows = yoffset ? N + 5 : N;
    const uint8_t* row = src + first * src_pitch;
    V* out = (V*)inter;
    if (xoffset && has_outer_taps(xoffset)) {
        horizontal_rows<N, true>(row, src_pitch, rows, xoffset, out);
    } else if (xoffset) {
        horizontal_rows<N, false>(row, src_pitch, rows, xoffset, out);
    } else {
        for (int r = 0; r < rows; r++, row += src_pitch)
            for (int k = 0; k < halves; k++) *out++ = load8_widened(row + 8 * k);
    }
    const V* in = (const V*)inter;
    if (!yoffset) {
        for (int r = 0; r < N; r++, dst += dst_pitch, in += halves) {
            if (N == 16)
                _mm_storeu_si128((__m128i*)dst, _mm_packus_epi16(in[0], in[1]));
            else
                _mm_storel_epi64((__m128i*)dst, _mm_packus_epi16(in[0], in[0]));
        }
        return;
    }
    if (has_outer_taps(yoffset))
        vertical_rows<N, true>(in, yoffset, dst, dst_pitch);
    else
        vertical_rows<N, false>(in, yoffset, dst, dst_pitch);
}

} // namespace

void mq7_sixtap_predict16x16_sse2(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                  uint8_t* dst, int dst_pitch)
{
    sixtap_square<16>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}

void mq7_sixtap_predict8x8_sse2(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                uint8_t* dst, int dst_pitch)
{
    sixtap_square<8>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}

// --- dequantisation, inverse transforms, reconstruction ---

void mq7_dequant_block_sse2(Mq7BlockDesc* b)
{
    for (int k = 0; k < 16; k += 8)
        _mm_storeu_si128((__m128i*)(b->dqcoeff + k),
                         _mm_mullo_epi16(_mm_loadu_si128((const __m128i*)(b->qcoeff + k)),
                                         _mm_loadu_si128((const __m128i*)(b->dequant + k))));
}

namespace {

// The low 16 bits of each 32-bit lane of a and b, as signed values: the transform keeps its
// intermediates and outputs that way, where a saturating pack would clip them.
[[gnu::always_inline]] inline V narrow_wrapping(V a, V b)
{
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

// (M[0][k], M[1][k]) and (M[2][k], M[3][k]) in 32-bit lane k.
const int16_t idct_pairs01[8]
    __attribute__((aligned(16))) = {23170, 30274, 23170, 12540, 23170, -12540, 23170, -30274};
const int16_t idct_pairs23[8]
    __attribute__((aligned(16))) = {23170, 12540, -23170, -30274, -23170, 30274, 23170, -12540};

// The 32-bit sums of the transform wrap as the format's do (paddd wraps like the C twin).
[[gnu::always_inline]] inline V idct_sums(V pair01, V pair23, V m01, V m23)
{
    return _mm_add_epi32(_mm_madd_epi16(pair01, m01), _mm_madd_epi16(pair23, m23));
}

} // namespace

void mq7_idct4x4_sse2(const int16_t* in, int16_t* output, int pitch)
{
    V x01 = _mm_loadu_si128((const __m128i*)in), x23 = _mm_loadu_si128((const __m128i*)(in + 8));
    V m01 = _mm_load_si128((const __m128i*)idct_pairs01),
      m23 = _mm_load_si128((const __m128i*)idct_pairs23);
    // Horizontal: lane k of row r from the pairs (x[r][0], x[r][1]) and (x[r][2], x[r][3]).
    V h0 = _mm_srai_epi32(
        idct_sums(_mm_shuffle_epi32(x01, 0x00), _mm_shuffle_epi32(x01, 0x55), m01, m23), 14);
    V h1 = _mm_srai_epi32(
        idct_sums(_mm_shuffle_epi32(x01, 0xAA), _mm_shuffle_epi32(x01, 0xFF), m01, m23), 14);
    V h2 = _mm_srai_epi32(
        idct_sums(_mm_shuffle_epi32(x23, 0x00), _mm_shuffle_epi32(x23, 0x55), m01, m23), 14);
    V h3 = _mm_srai_epi32(
        idct_sums(_mm_shuffle_epi32(x23, 0xAA), _mm_shuffle_epi32(x23, 0xFF), m01, m23), 14);
    V t01 = narrow_wrapping(h0, h1), t23 = narrow_wrapping(h2, h3);
    // Vertical: lane c of output row k from the pairs (t[0][c], t[1][c]) and (t[2][c], t[3][c]).
    V p01 = _mm_unpacklo_epi16(t01, _mm_unpackhi_epi64(t01, t01));
    V p23 = _mm_unpacklo_epi16(t23, _mm_unpackhi_epi64(t23, t23));
    V round = _mm_set1_epi32(131072);
    V out[4];
    for (int k = 0; k < 4; k++) {
        V b01 = _mm_set1_epi32((int)((uint32_t)(uint16_t)idct_pairs01[2 * k] |
                                     (uint32_t)(uint16_t)idct_pairs01[2 * k + 1] << 16));
        V b23 = _mm_set1_epi32((int)((uint32_t)(uint16_t)idct_pairs23[2 * k] |
                                     (uint32_t)(uint16_t)idct_pairs23[2 * k + 1] << 16));
        out[k] = _mm_srai_epi32(_mm_add_epi32(idct_sums(p01, p23, b01, b23), round), 18);
    }
    V o01 = narrow_wrapping(out[0], out[1]), o23 = narrow_wrapping(out[2], out[3]);
    uint8_t* o = (uint8_t*)output;
    _mm_storel_epi64((__m128i*)o, o01);
    _mm_storel_epi64((__m128i*)(o + pitch), _mm_unpackhi_epi64(o01, o01));
    _mm_storel_epi64((__m128i*)(o + 2 * pitch), o23);
    _mm_storel_epi64((__m128i*)(o + 3 * pitch), _mm_unpackhi_epi64(o23, o23));
}

void mq7_idct_dc_sse2(const int16_t* in, int16_t* output, int pitch)
{
    // The C twin's arithmetic (input[1] is not read), stored 8 bytes a row.
    int32_t h = (in[0] * 23170) >> 14;
    int16_t value = (int16_t)((int32_t)((uint32_t)(h * 23170) + 131072u) >> 18);
    V all = _mm_set1_epi16(value);
    uint8_t* o = (uint8_t*)output;
    for (int k = 0; k < 4; k++) _mm_storel_epi64((__m128i*)(o + k * pitch), all);
}

void mq7_recon_mb_sse2(const uint8_t* pred, const int16_t* res, uint8_t* y, uint8_t* u, uint8_t* v,
                       int ys, int uvs)
{
    // Saturating 16-bit adds of bytes and residuals, packed to bytes: the C twin's clamp.
    V zero = _mm_setzero_si128();
    for (int r = 0; r < 16; r++, pred += 16, res += 16, y += ys) {
        V p = _mm_loadu_si128((const __m128i*)pred);
        V lo = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), _mm_loadu_si128((const __m128i*)res));
        V hi =
            _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), _mm_loadu_si128((const __m128i*)(res + 8)));
        _mm_storeu_si128((__m128i*)y, _mm_packus_epi16(lo, hi));
    }
    // U rows in the low half, V rows in the high half.
    for (int r = 0; r < 8; r++, pred += 8, res += 8, u += uvs, v += uvs) {
        V p = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)pred),
                                 _mm_loadl_epi64((const __m128i*)(pred + 64)));
        V lo = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), _mm_loadu_si128((const __m128i*)res));
        V hi =
            _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), _mm_loadu_si128((const __m128i*)(res + 64)));
        V b = _mm_packus_epi16(lo, hi);
        _mm_storel_epi64((__m128i*)u, b);
        _mm_storel_epi64((__m128i*)v, _mm_unpackhi_epi64(b, b));
    }
}
