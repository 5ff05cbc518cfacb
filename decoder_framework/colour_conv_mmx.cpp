// The MMX converter set. The x86-64 compiler would carry these intrinsics in SSE registers;
// without SSE2 for this file they run on the MMX unit as designed, and every converter ends
// with emms. Keep floating point out of this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("no-sse2")
#endif

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <mmintrin.h>

#include "decoder_framework/colour_conv.h"

namespace {

[[gnu::always_inline]] inline __m64 load8(const uint8_t* p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

[[gnu::always_inline]] inline __m64 load4(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si64(static_cast<int>(v));
}

[[gnu::always_inline]] inline void store8(uint8_t* p, __m64 v)
{
    std::memcpy(p, &v, 8);
}

[[gnu::always_inline]] inline void store4(uint8_t* p, __m64 v)
{
    const uint32_t w = static_cast<uint32_t>(_mm_cvtsi64_si32(v));
    std::memcpy(p, &w, 4);
}

// Rows still to convert, including row r: the MMX set counts rows from the bottom.
[[gnu::always_inline]] inline int32_t rows_left(const CcSourcePicture* p, int32_t r)
{
    return p->y_height - r;
}

// Rows go through the C library's copy: on current processors its wide moves beat the 8-byte
// MMX step, which is bound by stores at about twice the time of a block copy.
void copy_plane(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_stride,
                int32_t width, int32_t height)
{
    if (width <= 0) return;
    for (int32_t r = 0; r < height; ++r) {
        std::memcpy(dst + static_cast<ptrdiff_t>(r) * dst_pitch,
                    src - static_cast<ptrdiff_t>(r) * src_stride, static_cast<size_t>(width));
    }
}

void to_planar(uint8_t* dest, int32_t pitch, const CcSourcePicture* p, bool v_first)
{
    const int32_t chroma_pitch = (pitch + 1) >> 1;
    copy_plane(dest, pitch, p->y, p->y_stride, p->y_width, p->y_height);
    const uint8_t* second = v_first ? p->v : p->u;
    const uint8_t* third = v_first ? p->u : p->v;
    copy_plane(p->dst_plane2, chroma_pitch, second, p->uv_stride, p->uv_width, p->uv_height);
    copy_plane(p->dst_plane2 + p->plane3_offset, chroma_pitch, third, p->uv_stride, p->uv_width,
               p->uv_height);
    _mm_empty();
}

// (3 x near + far + 2) >> 2 for four chroma samples, packed into the low four bytes.
[[gnu::always_inline]] inline __m64 blend_chroma(__m64 near4, __m64 far4)
{
    const __m64 zero = _mm_setzero_si64();
    const __m64 n = _mm_unpacklo_pi8(near4, zero);
    const __m64 f = _mm_unpacklo_pi8(far4, zero);
    const __m64 sum =
        _mm_add_pi16(_mm_add_pi16(_mm_mullo_pi16(n, _mm_set1_pi16(3)), f), _mm_set1_pi16(2));
    return _mm_packs_pu16(_mm_srli_pi16(sum, 2), zero);
}

// Eight pixels of packed 4:2:2 from eight luma bytes and four samples of each chroma row.
template <bool Uyvy>
[[gnu::always_inline]] inline void packed_eight(uint8_t* out, __m64 luma, __m64 u4, __m64 v4)
{
    const __m64 uv = _mm_unpacklo_pi8(u4, v4);
    if (Uyvy) {
        store8(out, _mm_unpacklo_pi8(uv, luma));
        store8(out + 8, _mm_unpackhi_pi8(uv, luma));
    } else {
        store8(out, _mm_unpacklo_pi8(luma, uv));
        store8(out + 8, _mm_unpackhi_pi8(luma, uv));
    }
}

template <bool Uyvy>
void to_packed_yuv(uint8_t* dest, int32_t pitch, const CcSourcePicture* p)
{
    const int32_t w = p->y_width;
    const int32_t h = p->y_height;
    for (int32_t r = 0; r < h; ++r) {
        const CcPackedRows rows = cc_packed_rows(p, r);
        const uint8_t *y = rows.y, *un = rows.u_near, *vn = rows.v_near, *uf = rows.u_far,
                      *vf = rows.v_far;
        uint8_t* out = dest + static_cast<ptrdiff_t>(r) * pitch;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8) {
            const int32_t c = x / 2;
            packed_eight<Uyvy>(out + 2 * x, load8(y + x),
                               blend_chroma(load4(un + c), load4(uf + c)),
                               blend_chroma(load4(vn + c), load4(vf + c)));
        }
        if (x < w) {
            // The rest of the row through a scratch group, reading only the samples that exist.
            const int32_t left = w - x;
            const int32_t samples = (left + 1) / 2;
            const int32_t c = x / 2;
            uint8_t luma[8] = {}, u_near[4] = {}, u_far[4] = {}, v_near[4] = {}, v_far[4] = {};
            std::memcpy(luma, y + x, static_cast<size_t>(left));
            std::memcpy(u_near, un + c, static_cast<size_t>(samples));
            std::memcpy(u_far, uf + c, static_cast<size_t>(samples));
            std::memcpy(v_near, vn + c, static_cast<size_t>(samples));
            std::memcpy(v_far, vf + c, static_cast<size_t>(samples));
            uint8_t scratch[16];
            packed_eight<Uyvy>(scratch, load8(luma), blend_chroma(load4(u_near), load4(u_far)),
                               blend_chroma(load4(v_near), load4(v_far)));
            std::memcpy(out + 2 * x, scratch, static_cast<size_t>(2 * left));
        }
    }
    _mm_empty();
}

// The 16-bit tables spread into whole registers once per call, so that each look-up is one
// 64-bit load: Y' in four words, (ub, -ug, 0, 0) and (0, -vg, vr, 0).
struct WordTables {
    __m64 y[256];
    __m64 u[256];
    __m64 v[256];
};

void spread_tables(WordTables* t)
{
    for (int i = 0; i < 256; ++i) {
        const short luma = static_cast<short>(cc_y_table16[i] & 0xFFFF);
        t->y[i] = _mm_set1_pi16(luma);
        t->u[i] = _mm_set_pi16(0, 0, static_cast<short>(cc_u_table16[i] >> 16),
                               static_cast<short>(cc_u_table16[i] & 0xFFFF));
        t->v[i] = _mm_set_pi16(0, static_cast<short>(cc_v_table16[i] >> 16),
                               static_cast<short>(cc_v_table16[i] & 0xFFFF), 0);
    }
}

// Bytes B, G, R, clamp(Y') of two pixels sharing one chroma sample: the chroma words
// (ub, ug', vr, 0) added to four copies of each Y' with signed saturation, then packed to
// bytes with unsigned saturation.
[[gnu::always_inline]] inline __m64 rgb_pair(const WordTables& t, int y0, int y1, int u, int v)
{
    const __m64 chroma = _mm_adds_pi16(t.u[u], t.v[v]);
    return _mm_packs_pu16(_mm_adds_pi16(t.y[y0], chroma), _mm_adds_pi16(t.y[y1], chroma));
}

// Up to four pixels from column x; those past the count get neutral values, not reads.
[[gnu::always_inline]] inline void rgb_group(const WordTables& t, const uint8_t* y,
                                             const uint8_t* u, const uint8_t* v, int32_t x,
                                             int32_t count, __m64* first, __m64* second)
{
    const int c = x / 2;
    *first = rgb_pair(t, y[x], count > 1 ? y[x + 1] : 16, u[c], v[c]);
    if (count > 2) {
        *second = rgb_pair(t, y[x + 2], count > 3 ? y[x + 3] : 16, u[c + 1], v[c + 1]);
    } else {
        *second = _mm_setzero_si64();
    }
}

// The dither bytes d, d, d, 0 of pixels 0 and 1 (low) and 2 and 3 (high) of a dither row.
[[gnu::always_inline]] inline void dither_row(int32_t row, __m64* low, __m64* high)
{
    const uint8_t* d = cc_dither_4x4[row & 3];
    *low =
        _mm_setr_pi8(static_cast<char>(d[0]), static_cast<char>(d[0]), static_cast<char>(d[0]), 0,
                     static_cast<char>(d[1]), static_cast<char>(d[1]), static_cast<char>(d[1]), 0);
    *high =
        _mm_setr_pi8(static_cast<char>(d[2]), static_cast<char>(d[2]), static_cast<char>(d[2]), 0,
                     static_cast<char>(d[3]), static_cast<char>(d[3]), static_cast<char>(d[3]), 0);
}

// Two pixels of bytes (B, G, R, x) in 32-bit lanes to their 16-bit words in both lanes.
template <bool Is565>
[[gnu::always_inline]] inline __m64 pack16_lanes(__m64 bgr)
{
    if (Is565) {
        const __m64 b = _mm_and_si64(_mm_srli_pi32(bgr, 3), _mm_set1_pi32(0x1F));
        const __m64 g = _mm_and_si64(_mm_srli_pi32(bgr, 5), _mm_set1_pi32(0x7E0));
        const __m64 r = _mm_and_si64(_mm_srli_pi32(bgr, 8), _mm_set1_pi32(0xF800));
        // Biased into the signed range so that the signed pack keeps all 16 bits.
        return _mm_sub_pi32(_mm_or_si64(_mm_or_si64(b, g), r), _mm_set1_pi32(0x8000));
    }
    const __m64 b = _mm_and_si64(_mm_srli_pi32(bgr, 3), _mm_set1_pi32(0x1F));
    const __m64 g = _mm_and_si64(_mm_srli_pi32(bgr, 6), _mm_set1_pi32(0x3E0));
    const __m64 r = _mm_and_si64(_mm_srli_pi32(bgr, 9), _mm_set1_pi32(0x7C00));
    return _mm_or_si64(_mm_or_si64(b, g), r);
}

template <bool Is565>
void to_rgb16(uint8_t* dest, int32_t pitch, const CcSourcePicture* p)
{
    WordTables t;
    spread_tables(&t);
    const int32_t w = p->y_width;
    for (int32_t r = 0; r < p->y_height; ++r) {
        const int32_t k = r / 2;
        const uint8_t* y = p->y - static_cast<ptrdiff_t>(r) * p->y_stride;
        const uint8_t* u = p->u - static_cast<ptrdiff_t>(k) * p->uv_stride;
        const uint8_t* v = p->v - static_cast<ptrdiff_t>(k) * p->uv_stride;
        uint8_t* out = dest + static_cast<ptrdiff_t>(r) * pitch;
        __m64 dither_low, dither_high;
        dither_row(rows_left(p, r), &dither_low, &dither_high);
        for (int32_t x = 0; x < w; x += 4) {
            const int32_t count = (w - x < 4) ? w - x : 4;
            __m64 first, second;
            rgb_group(t, y, u, v, x, count, &first, &second);
            first = pack16_lanes<Is565>(_mm_adds_pu8(first, dither_low));
            second = pack16_lanes<Is565>(_mm_adds_pu8(second, dither_high));
            __m64 words = _mm_packs_pi32(first, second);
            if (Is565) words = _mm_xor_si64(words, _mm_set1_pi16(static_cast<short>(0x8000)));
            if (count == 4) {
                store8(out + 2 * x, words);
            } else {
                uint8_t scratch[8];
                store8(scratch, words);
                std::memcpy(out + 2 * x, scratch, static_cast<size_t>(2 * count));
            }
        }
    }
    _mm_empty();
}

} // namespace

void cc_yv12_to_yv12_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_planar(dest, pitch, picture, true);
}

void cc_yv12_to_i420_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_planar(dest, pitch, picture, false);
}

void cc_yv12_to_uyvy_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_packed_yuv<true>(dest, pitch, picture);
}

void cc_yv12_to_yuy2_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_packed_yuv<false>(dest, pitch, picture);
}

void cc_yv12_to_rgb555_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_rgb16<false>(dest, pitch, picture);
}

void cc_yv12_to_rgb565_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_rgb16<true>(dest, pitch, picture);
}

void cc_yv12_to_rgb24_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* p)
{
    WordTables t;
    spread_tables(&t);
    const int32_t w = p->y_width;
    const __m64 three_low = _mm_set_pi32(0, 0x00FFFFFF);
    const __m64 three_high = _mm_set_pi32(0x0000FFFF, static_cast<int>(0xFF000000u));
    for (int32_t r = 0; r < p->y_height; ++r) {
        const int32_t k = r / 2;
        const uint8_t* y = p->y - static_cast<ptrdiff_t>(r) * p->y_stride;
        const uint8_t* u = p->u - static_cast<ptrdiff_t>(k) * p->uv_stride;
        const uint8_t* v = p->v - static_cast<ptrdiff_t>(k) * p->uv_stride;
        uint8_t* out = dest + static_cast<ptrdiff_t>(r) * pitch;
        for (int32_t x = 0; x < w; x += 4) {
            const int32_t count = (w - x < 4) ? w - x : 4;
            __m64 first, second;
            rgb_group(t, y, u, v, x, count, &first, &second);
            // Drop the fourth byte of each pixel: six bytes from each pair.
            const __m64 six_a = _mm_or_si64(_mm_and_si64(first, three_low),
                                            _mm_and_si64(_mm_srli_si64(first, 8), three_high));
            const __m64 six_b = _mm_or_si64(_mm_and_si64(second, three_low),
                                            _mm_and_si64(_mm_srli_si64(second, 8), three_high));
            const __m64 head = _mm_or_si64(six_a, _mm_slli_si64(six_b, 48));
            const __m64 tail = _mm_srli_si64(six_b, 16);
            if (count == 4) {
                store8(out + 3 * x, head);
                store4(out + 3 * x + 8, tail);
            } else {
                uint8_t scratch[12];
                store8(scratch, head);
                store4(scratch + 8, tail);
                std::memcpy(out + 3 * x, scratch, static_cast<size_t>(3 * count));
            }
        }
    }
    _mm_empty();
}

void cc_yv12_to_rgb32_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* p)
{
    WordTables t;
    spread_tables(&t);
    const int32_t w = p->y_width;
    for (int32_t r = 0; r < p->y_height; ++r) {
        const int32_t k = r / 2;
        const uint8_t* y = p->y - static_cast<ptrdiff_t>(r) * p->y_stride;
        const uint8_t* u = p->u - static_cast<ptrdiff_t>(k) * p->uv_stride;
        const uint8_t* v = p->v - static_cast<ptrdiff_t>(k) * p->uv_stride;
        uint8_t* out = dest + static_cast<ptrdiff_t>(r) * pitch;
        int32_t x = 0;
        for (; x + 4 <= w; x += 4) {
            uint32_t luma;
            uint16_t blue, red;
            std::memcpy(&luma, y + x, 4);
            std::memcpy(&blue, u + x / 2, 2);
            std::memcpy(&red, v + x / 2, 2);
            store8(out + 4 * x,
                   rgb_pair(t, luma & 0xFF, (luma >> 8) & 0xFF, blue & 0xFF, red & 0xFF));
            store8(out + 4 * x + 8,
                   rgb_pair(t, (luma >> 16) & 0xFF, luma >> 24, blue >> 8, red >> 8));
        }
        for (; x + 2 <= w; x += 2)
            store8(out + 4 * x, rgb_pair(t, y[x], y[x + 1], u[x / 2], v[x / 2]));
        if (x < w) store4(out + 4 * x, rgb_pair(t, y[x], 16, u[x / 2], v[x / 2]));
    }
    _mm_empty();
}
