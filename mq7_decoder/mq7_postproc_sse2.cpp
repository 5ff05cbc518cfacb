// SSE2 add noise (16 pixels at a time) and deinterlace (8 pixels per step).
#include <cstddef>
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "mq7_decoder/mq7_postproc.h"

// Adds noise to a luma plane in place and blends neighbouring rows to hide interlacing, using SSE2
// registers. The two routines are independent and share no state. Noise comes from a table built
// on each call and read from a random start per row, after pixels are clamped so that the addition
// cannot wrap. Both work in whole groups, so rows need padding beyond the width.
void mq7_add_noise_sse2(uint8_t* plane, int width, int height, int stride, int strength)
{
    int8_t distribution[256], samples[MQ7_NOISE_SAMPLES + 16];
    int m = mq7_noise_tables(strength, distribution, samples);
    __m128i vm = _mm_set1_epi8((char)m), v2m = _mm_set1_epi8((char)(2 * m));
    for (int y = 0; y < height; y++) {
        uint8_t* p = plane + (ptrdiff_t)y * stride;
        int r = mq7_pp_random() & 255;
        for (int x = 0; x < width; x += 16) {
            __m128i v = _mm_loadu_si128((const __m128i*)(p + x));
            v = _mm_subs_epu8(_mm_adds_epu8(_mm_subs_epu8(v, vm), v2m), vm);
            v = _mm_add_epi8(
                v,
                _mm_loadu_si128((const __m128i*)(samples + ((x + r) & (MQ7_NOISE_SAMPLES - 1)))));
            _mm_storeu_si128((__m128i*)(p + x), v);
        }
    }
}

void mq7_deinterlace_plane_sse2(const uint8_t* src, uint8_t* dst, int width, int height, int stride)
{
    if (height <= 0 || width <= 0) return;
    std::memcpy(dst, src, (size_t)width);
    // With one or two rows there is no inner row to blend, so the rows are copied.
    if (height <= 2) {
        if (height == 2) std::memcpy(dst + stride, src + stride, (size_t)width);
        return;
    }
    __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    for (int y = 1; y < height - 1; y++) {
        const uint8_t* s = src + (ptrdiff_t)y * stride;
        uint8_t* d = dst + (ptrdiff_t)y * stride;
        for (int x = 0; x < width; x += 8) {
            __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(s + x - stride)), zero);
            __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(s + x)), zero);
            __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(s + x + stride)), zero);
            // Sixteen-bit lanes hold the largest sum, 4 * 255 + 2 = 1022.
            __m128i v = _mm_add_epi16(_mm_add_epi16(a, c), _mm_slli_epi16(b, 1));
            v = _mm_srli_epi16(_mm_add_epi16(v, two), 2);
            _mm_storel_epi64((__m128i*)(d + x), _mm_packus_epi16(v, v));
        }
    }
    std::memcpy(dst + (ptrdiff_t)(height - 1) * stride, src + (ptrdiff_t)(height - 1) * stride,
                (size_t)width);
}
