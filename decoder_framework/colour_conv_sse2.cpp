// The SSE2 members of the MMX converter set: sixteen pixels a step, the same bytes as the MMX
// routines they stand in for. Packed YUV blends chroma rows as the MMX set does; for RGB,
// instead of the 16-bit tables the products are formed in the
// lanes from the high half of a 16-bit multiply, with constants that give every table entry
// exactly (the tests convert every value). The two output rows of a chroma row share its
// arithmetic.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

#include "decoder_framework/colour_conv.h"

namespace {

// trunc(k x) with k = K / 2^(16 - Shift): the high half of a signed multiply rounds down,
// and none of these products is a whole number below 0, so a negative x takes one more.
template <int Shift, int K>
[[gnu::always_inline]] inline __m128i times(__m128i x, __m128i negative)
{
    return _mm_sub_epi16(
        _mm_mulhi_epi16(_mm_slli_epi16(x, Shift), _mm_set1_epi16(static_cast<short>(K))), negative);
}

// The factors of the tables: 1.164 for Y', 2.017, 0.392 for U', 0.813 and 1.596 for V'.
[[gnu::always_inline]] inline __m128i luma_term(__m128i y)
{
    const __m128i a = _mm_sub_epi16(y, _mm_set1_epi16(16));
    return times<2, 19070>(a, _mm_srai_epi16(a, 15));
}

// The chroma terms of 16 pixels, each of the eight samples serving two neighbours.
struct Chroma {
    __m128i blue[2], green[2], red[2];
};

[[gnu::always_inline]] inline Chroma chroma_of(const uint8_t* u, const uint8_t* v)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i uc = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), bias);
    const __m128i vc = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), bias);
    const __m128i un = _mm_srai_epi16(uc, 15), vn = _mm_srai_epi16(vc, 15);
    const __m128i ub = times<3, 16523>(uc, un);
    const __m128i g =
        _mm_sub_epi16(zero, _mm_add_epi16(times<0, 25691>(uc, un), times<1, 26625>(vc, vn)));
    const __m128i vr = times<2, 26149>(vc, vn);
    Chroma c;
    c.blue[0] = _mm_unpacklo_epi16(ub, ub), c.blue[1] = _mm_unpackhi_epi16(ub, ub);
    c.green[0] = _mm_unpacklo_epi16(g, g), c.green[1] = _mm_unpackhi_epi16(g, g);
    c.red[0] = _mm_unpacklo_epi16(vr, vr), c.red[1] = _mm_unpackhi_epi16(vr, vr);
    return c;
}

enum class Format { Rgb32, Rgb565, Rgb555 };

// 16 pixels from 16 luma bytes at y; the dither bytes of the row are added to B, G and R
// with unsigned saturation before the 16-bit formats drop their low bits.
template <Format F>
[[gnu::always_inline]] inline void convert16(uint8_t* out, const uint8_t* y, const Chroma& c,
                                             __m128i dither)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i y0 = luma_term(_mm_unpacklo_epi8(luma, zero));
    const __m128i y1 = luma_term(_mm_unpackhi_epi8(luma, zero));
    __m128i b = _mm_packus_epi16(_mm_add_epi16(y0, c.blue[0]), _mm_add_epi16(y1, c.blue[1]));
    __m128i g = _mm_packus_epi16(_mm_add_epi16(y0, c.green[0]), _mm_add_epi16(y1, c.green[1]));
    __m128i r = _mm_packus_epi16(_mm_add_epi16(y0, c.red[0]), _mm_add_epi16(y1, c.red[1]));
    if (F == Format::Rgb32) {
        const __m128i a = _mm_packus_epi16(y0, y1);
        const __m128i bg0 = _mm_unpacklo_epi8(b, g), bg1 = _mm_unpackhi_epi8(b, g);
        const __m128i ra0 = _mm_unpacklo_epi8(r, a), ra1 = _mm_unpackhi_epi8(r, a);
        __m128i* o = reinterpret_cast<__m128i*>(out);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(bg0, ra0));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bg0, ra0));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bg1, ra1));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bg1, ra1));
        return;
    }
    b = _mm_adds_epu8(b, dither), g = _mm_adds_epu8(g, dither), r = _mm_adds_epu8(r, dither);
    // Words B | R << 8 give R's field by a mask and B's by a shift.
    __m128i words[2];
    const __m128i br[2] = {_mm_unpacklo_epi8(b, r), _mm_unpackhi_epi8(b, r)};
    const __m128i gw[2] = {_mm_unpacklo_epi8(g, zero), _mm_unpackhi_epi8(g, zero)};
    for (int i = 0; i < 2; ++i) {
        const __m128i blue = _mm_and_si128(_mm_srli_epi16(br[i], 3), _mm_set1_epi16(0x1F));
        if (F == Format::Rgb565) {
            const __m128i red = _mm_and_si128(br[i], _mm_set1_epi16(static_cast<short>(0xF800)));
            const __m128i green = _mm_and_si128(_mm_slli_epi16(gw[i], 3), _mm_set1_epi16(0x7E0));
            words[i] = _mm_or_si128(_mm_or_si128(red, green), blue);
        } else {
            const __m128i red = _mm_and_si128(_mm_srli_epi16(br[i], 1), _mm_set1_epi16(0x7C00));
            const __m128i green = _mm_and_si128(_mm_slli_epi16(gw[i], 2), _mm_set1_epi16(0x3E0));
            words[i] = _mm_or_si128(_mm_or_si128(red, green), blue);
        }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + 1, words[1]);
}

// The dither bytes of a row for columns 0..15; the MMX set counts its rows from the bottom.
[[gnu::always_inline]] inline __m128i dither_of(int32_t rows_left)
{
    const uint8_t* d = cc_dither_4x4[rows_left & 3];
    uint32_t four;
    std::memcpy(&four, d, 4);
    return _mm_set1_epi32(static_cast<int>(four));
}

template <Format F>
void to_rgb(uint8_t* dest, int32_t pitch, const CcSourcePicture* p)
{
    constexpr int32_t kBytes = F == Format::Rgb32 ? 4 : 2;
    const int32_t w = p->y_width, h = p->y_height;
    const int32_t whole = w & ~15;
    for (int32_t r = 0; r < h; r += 2) {
        const int32_t rows = r + 1 < h ? 2 : 1;
        const uint8_t* u = p->u - static_cast<ptrdiff_t>(r / 2) * p->uv_stride;
        const uint8_t* v = p->v - static_cast<ptrdiff_t>(r / 2) * p->uv_stride;
        const int32_t second = r + rows - 1;
        const uint8_t* y[2] = {p->y - static_cast<ptrdiff_t>(r) * p->y_stride,
                               p->y - static_cast<ptrdiff_t>(second) * p->y_stride};
        uint8_t* out[2] = {dest + static_cast<ptrdiff_t>(r) * pitch,
                           dest + static_cast<ptrdiff_t>(second) * pitch};
        const __m128i dither[2] = {dither_of(h - r), dither_of(h - r - 1)};
        for (int32_t x = 0; x < whole; x += 16) {
            const Chroma c = chroma_of(u + x / 2, v + x / 2);
            for (int i = 0; i < rows; ++i)
                convert16<F>(out[i] + kBytes * x, y[i] + x, c, dither[i]);
        }
        if (whole < w) {
            // The rest of the row through a scratch group, reading only the samples that exist.
            const int32_t left = w - whole, samples = (left + 1) / 2;
            uint8_t u8[8] = {}, v8[8] = {};
            std::memcpy(u8, u + whole / 2, static_cast<size_t>(samples));
            std::memcpy(v8, v + whole / 2, static_cast<size_t>(samples));
            const Chroma c = chroma_of(u8, v8);
            for (int i = 0; i < rows; ++i) {
                uint8_t luma[16] = {}, scratch[64];
                std::memcpy(luma, y[i] + whole, static_cast<size_t>(left));
                convert16<F>(scratch, luma, c, dither[i]);
                std::memcpy(out[i] + kBytes * whole, scratch, static_cast<size_t>(kBytes * left));
            }
        }
    }
}

// (3 x near + far + 2) >> 2 for eight chroma samples.
[[gnu::always_inline]] inline __m128i blend_chroma(const uint8_t* near8, const uint8_t* far8)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i n =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(near8)), zero);
    const __m128i f =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(far8)), zero);
    const __m128i sum =
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(n, n), n), _mm_add_epi16(f, _mm_set1_epi16(2)));
    return _mm_srli_epi16(sum, 2);
}

// Sixteen pixels of packed 4:2:2 from sixteen luma bytes and eight blended samples of each chroma row.
template <bool Uyvy>
[[gnu::always_inline]] inline void packed16(uint8_t* out, const uint8_t* y, const uint8_t* un,
                                            const uint8_t* uf, const uint8_t* vn, const uint8_t* vf)
{
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i u = blend_chroma(un, uf), v = blend_chroma(vn, vf);
    const __m128i chroma = _mm_or_si128(u, _mm_slli_epi16(v, 8)); // u0 v0 u1 v1 ... as bytes
    __m128i* o = reinterpret_cast<__m128i*>(out);
    if (Uyvy) {
        _mm_storeu_si128(o, _mm_unpacklo_epi8(chroma, luma));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(chroma, luma));
    } else {
        _mm_storeu_si128(o, _mm_unpacklo_epi8(luma, chroma));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(luma, chroma));
    }
}

template <bool Uyvy>
void to_packed_yuv(uint8_t* dest, int32_t pitch, const CcSourcePicture* p)
{
    const int32_t w = p->y_width, h = p->y_height;
    const int32_t whole = w & ~15;
    for (int32_t r = 0; r < h; ++r) {
        const CcPackedRows rows = cc_packed_rows(p, r);
        const uint8_t *y = rows.y, *un = rows.u_near, *vn = rows.v_near, *uf = rows.u_far,
                      *vf = rows.v_far;
        uint8_t* out = dest + static_cast<ptrdiff_t>(r) * pitch;
        for (int32_t x = 0; x < whole; x += 16) {
            const int32_t c = x / 2;
            packed16<Uyvy>(out + 2 * x, y + x, un + c, uf + c, vn + c, vf + c);
        }
        if (whole < w) {
            const int32_t left = w - whole, samples = (left + 1) / 2, c = whole / 2;
            uint8_t luma[16] = {}, u_near[8] = {}, u_far[8] = {}, v_near[8] = {}, v_far[8] = {},
                    scratch[32];
            std::memcpy(luma, y + whole, static_cast<size_t>(left));
            std::memcpy(u_near, un + c, static_cast<size_t>(samples));
            std::memcpy(u_far, uf + c, static_cast<size_t>(samples));
            std::memcpy(v_near, vn + c, static_cast<size_t>(samples));
            std::memcpy(v_far, vf + c, static_cast<size_t>(samples));
            packed16<Uyvy>(scratch, luma, u_near, u_far, v_near, v_far);
            std::memcpy(out + 2 * whole, scratch, static_cast<size_t>(2 * left));
        }
    }
}

} // namespace

void cc_yv12_to_uyvy_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_packed_yuv<true>(dest, pitch, picture);
}

void cc_yv12_to_yuy2_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_packed_yuv<false>(dest, pitch, picture);
}

void cc_yv12_to_rgb555_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_rgb<Format::Rgb555>(dest, pitch, picture);
}

void cc_yv12_to_rgb565_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_rgb<Format::Rgb565>(dest, pitch, picture);
}

void cc_yv12_to_rgb32_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_rgb<Format::Rgb32>(dest, pitch, picture);
}
