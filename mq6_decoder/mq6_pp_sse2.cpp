// SSE2 post-processing routines: film-grain noise 16 pixels a step, the two dering block
// filters a row of 8 at a time, the deinterlace and the luma clamp. Each gives the pixels
// of its plain twin; add noise and the clamp also change the pixels up to the next multiple
// of 16 past a row's end, which lie in the frame's border.
#include <emmintrin.h>

#include <cstring>

#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"

namespace {

// Widens eight pixels to 16-bit lanes, because the differences and weighted sums built from them
// don't fit a byte.
inline __m128i load8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)p), _mm_setzero_si128());
}

// Weights of the pairs (a, b), eight lanes: S + 32 - slope x d, then the edge weight below
// -64, 0 below 0, else at most cap.
inline __m128i pair_weights(__m128i a, __m128i b, int32_t slope, __m128i base, __m128i negative,
                            __m128i cap)
{
    // Unsigned saturation makes one of the two differences 0, so the OR is the absolute
    // difference.
    __m128i d = _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
    if (slope == 2) d = _mm_add_epi16(d, d);
    __m128i w = _mm_sub_epi16(base, d);
    // Both masks are taken before w is changed, and a lane below -64 is also below 0: it is zeroed
    // first and then receives the edge weight. With base 42 and cap 30 at slope 1, a difference of
    // 5 gives 37, capped to 30; 50 gives -8, so 0; 110 gives -68, so the edge weight.
    __m128i below64 = _mm_cmplt_epi16(w, _mm_set1_epi16(-64));
    __m128i below0 = _mm_cmplt_epi16(w, _mm_setzero_si128());
    w = _mm_min_epi16(w, cap);
    w = _mm_andnot_si128(below0, w);
    return _mm_or_si128(_mm_andnot_si128(below64, w), _mm_and_si128(below64, negative));
}

// Replaces each pixel of an 8x8 block by a weighted mean of itself and its four direct neighbours,
// with weights that shrink as the neighbour differs more. It reads one pixel beyond the block on
// all four sides, so those must be readable. q indexes both strength and mq6_dering_edge_weight,
// so it must lie in the range of both tables.
void dering_sse2(const uint8_t* src, uint8_t* dst, int32_t stride, int32_t q,
                 const int32_t* strength, int32_t cap_max, int32_t slope)
{
    int32_t t = strength[q];
    int32_t cap = 3 * t < cap_max ? 3 * t : cap_max;
    const __m128i base = _mm_set1_epi16((int16_t)(t + 32)),
                  negative = _mm_set1_epi16((int16_t)mq6_dering_edge_weight[q]),
                  capv = _mm_set1_epi16((int16_t)cap);
    // up has a ninth entry because the weight between rows y and y + 1 serves twice: as the lower
    // weight of row y and as the upper weight of row y + 1.
    __m128i up[9], left[8], right[8];
    for (int y = 0; y <= 8; y++)
        up[y] = pair_weights(load8(src + (y - 1) * stride), load8(src + y * stride), slope, base,
                             negative, capv);
    for (int y = 0; y < 8; y++) {
        const uint8_t* row = src + y * stride;
        __m128i c = load8(row);
        left[y] = pair_weights(load8(row - 1), c, slope, base, negative, capv);
        right[y] = pair_weights(c, load8(row + 1), slope, base, negative, capv);
    }
    const __m128i bias = _mm_set1_epi16(16384 + 64), unbias = _mm_set1_epi16(16384);
    // Row y is stored before row y + 1 reads src row y as its upper neighbour. If dst is the same
    // memory as src, that read sees filtered pixels, while the weights still come from the
    // unfiltered ones.
    for (int y = 0; y < 8; y++) {
        const uint8_t* row = src + y * stride;
        __m128i p = load8(row), a = load8(row - stride), b = load8(row + stride),
                l = load8(row - 1), r = load8(row + 1);
        __m128i wu = up[y], wd = up[y + 1], wl = left[y], wr = right[y];
        // The five weights add up to 128, which the shift by 7 divides out, so a flat area keeps
        // its value: 100 gives 12800, plus 64 for rounding, and 12864 >> 7 is 100.
        __m128i centre = _mm_sub_epi16(_mm_set1_epi16(128),
                                       _mm_add_epi16(_mm_add_epi16(wu, wd), _mm_add_epi16(wl, wr)));
        // Sums wrap modulo 2^16; with the bias the true total lies within 0..65535.
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(p, centre), _mm_mullo_epi16(a, wu));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(b, wd));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(l, wl));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(r, wr));
        // Edge weights can make the total negative. The bias lifts it into unsigned range and the
        // saturating subtraction then stops at 0: a total of -500 becomes 15948 and then 0. Totals
        // that are too large are cut to 255 by the pack below.
        sum = _mm_subs_epu16(_mm_add_epi16(sum, bias), unbias);
        sum = _mm_srli_epi16(sum, 7);
        _mm_storel_epi64((__m128i*)(dst + y * stride), _mm_packus_epi16(sum, sum));
    }
}

} // namespace

void mq6d_dering_high_sse2(Mq6PostProcState*, const uint8_t* src, uint8_t* dst, int32_t stride,
                           int32_t q, const int32_t* strength)
{
    // With strength 10 the cap is 30 here, and a difference of 12 weighs 42 - 12 = 30.
    dering_sse2(src, dst, stride, q, strength, 32, 1);
}

void mq6d_dering_mid_sse2(Mq6PostProcState*, const uint8_t* src, uint8_t* dst, int32_t stride,
                          int32_t q, const int32_t* strength)
{
    // The lower cap and double slope smooth less across differences: with strength 10 the cap is
    // 24, and a difference of 12 weighs 42 - 24 = 18.
    dering_sse2(src, dst, stride, q, strength, 24, 2);
}

void mq6d_add_noise_sse2(uint8_t* luma, int32_t width, int32_t height, int32_t stride, int32_t q)
{
    int8_t table[256];
    alignas(16) int8_t noise[MQ6_NOISE_VALUES + 16];
    int32_t k = -mq6d_build_noise_table(q, table);
    // Takes the same draws in the same order as the plain version, 2048 here and then one per row,
    // so an equal generator sequence gives equal noise.
    for (int i = 0; i < MQ6_NOISE_VALUES; i++) noise[i] = table[mq6d_rand() & 255];
    // The first 16 again after the end, so that a group reaching past it needs no split.
    std::memcpy(noise + MQ6_NOISE_VALUES, noise, 16);
    const __m128i lo = _mm_set1_epi8((char)k), hi = _mm_set1_epi8((char)(255 - k));
    for (int32_t y = 0; y < height; y++) {
        uint8_t* row = luma + y * stride;
        int32_t o = mq6d_rand() & 255;
        for (int32_t x = 0; x < width; x += 16) {
            __m128i v = _mm_loadu_si128((const __m128i*)(row + x));
            v = _mm_min_epu8(_mm_max_epu8(v, lo), hi);
            // Rows beyond 1792 pixels wrap around the buffer instead of reading past it.
            int32_t at = (o + x) & (MQ6_NOISE_VALUES - 1);
            __m128i n = _mm_loadu_si128((const __m128i*)(noise + at));
            // The signed noise is added modulo 256, which is exact because v was first held to
            // k..255 - k: with k = 3, a pixel of 1 becomes 3, and noise -3 brings it to 0.
            _mm_storeu_si128((__m128i*)(row + x), _mm_add_epi8(v, n));
        }
    }
}

void mq6d_deinterlace_sse2(Yv12Buffer* src, Yv12Buffer* dst)
{
    int32_t w = src->y_width, h = src->y_height, s = src->y_stride;
    if (h > 0) std::memcpy(dst->y, src->y, (size_t)w);
    const __m128i two = _mm_set1_epi16(2), zero = _mm_setzero_si128();
    for (int32_t r = 1; r < h - 1; r++) {
        const uint8_t *a = src->y + (r - 1) * s, *m = a + s, *b = m + s;
        uint8_t* d = dst->y + r * s;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            __m128i va = _mm_loadu_si128((const __m128i*)(a + x)),
                    vm = _mm_loadu_si128((const __m128i*)(m + x)),
                    vb = _mm_loadu_si128((const __m128i*)(b + x));
            // The sum reaches 4 * 255 + 2 = 1022, hence the 16-bit lanes; after the shift it is at
            // most 255, so the pack loses nothing.
            __m128i lo = _mm_add_epi16(
                _mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)),
                _mm_add_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(vm, zero), 1), two));
            __m128i hi = _mm_add_epi16(
                _mm_add_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)),
                _mm_add_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(vm, zero), 1), two));
            _mm_storeu_si128((__m128i*)(d + x),
                             _mm_packus_epi16(_mm_srli_epi16(lo, 2), _mm_srli_epi16(hi, 2)));
        }
        // Finishes the row pixel by pixel, so nothing past the width is written: a width of 40
        // takes two groups and then 8 single pixels.
        for (; x < w; x++) d[x] = (uint8_t)((a[x] + 2 * m[x] + b[x] + 2) >> 2);
    }
    if (h > 1) std::memcpy(dst->y + (h - 1) * s, src->y + (h - 1) * s, (size_t)w);
    size_t chroma = (size_t)src->uv_stride * (size_t)src->uv_height;
    std::memcpy(dst->u, src->u, chroma);
    std::memcpy(dst->v, src->v, chroma);
}

void mq6d_clamp_luma_sse2(int32_t low, int32_t high, Yv12Buffer* frame, Yv12Buffer*)
{
    int32_t both = low + high > 255 ? 255 : low + high;
    const __m128i vl = _mm_set1_epi8((char)low), vb = _mm_set1_epi8((char)both),
                  vh = _mm_set1_epi8((char)high);
    for (int32_t r = 0; r < frame->y_height; r++) {
        uint8_t* row = frame->y + r * frame->y_stride;
        for (int32_t x = 0; x < frame->y_width; x += 16) {
            __m128i v = _mm_loadu_si128((const __m128i*)(row + x));
            // Clamps without comparing, by saturating at 0 and then at 255. With low 16 and high
            // 20, 5 goes 0, 36, 16; 100 goes 84, 120, 100; and 250 goes 234, 255, 235.
            v = _mm_subs_epu8(_mm_adds_epu8(_mm_subs_epu8(v, vl), vb), vh);
            _mm_storeu_si128((__m128i*)(row + x), v);
        }
    }
}
