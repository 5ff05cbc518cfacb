// MMX post-processing: the two deblocking passes (four pixels at a time in 16-bit lanes),
// add noise and deinterlace. Without SSE2 for this file the intrinsics run on the MMX
// unit; keep floating point out of it (the noise tables are built elsewhere, after emms).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("no-sse2")
#endif

#include <cstddef>
#include <mmintrin.h>

#include <cstdint>
#include <cstring>

#include "mq7_decoder/mq7_postproc.h"

namespace {

// Copying through memcpy lets p have any alignment.
[[gnu::always_inline]] inline __m64 load8(const uint8_t* p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

[[gnu::always_inline]] inline void store8(uint8_t* p, __m64 v)
{
    std::memcpy(p, &v, 8);
}

// Four pixels widened to 16-bit lanes.
[[gnu::always_inline]] inline __m64 load4w(const uint8_t* p)
{
    // Reads exactly four bytes, so a tap at x + 2 touches nothing beyond x + 5.
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_pi8(_mm_cvtsi32_si64(v), _mm_setzero_si64());
}

// Packs with saturation to 0..255 and writes only four bytes, leaving the neighbouring strip
// alone.
[[gnu::always_inline]] inline void store4w(uint8_t* p, __m64 w)
{
    int32_t v = _mm_cvtsi64_si32(_mm_packs_pu16(w, w));
    std::memcpy(p, &v, 4);
}

// Gives an all-ones lane where |n - c| exceeds the threshold. The sign mask s forms the absolute
// value: d = -5 gives s = -1, d ^ s = 4, and 4 - (-1) = 5. A difference equal to the threshold is
// not far.
[[gnu::always_inline]] inline __m64 far_from(__m64 n, __m64 c, __m64 threshold)
{
    __m64 d = _mm_sub_pi16(n, c);
    __m64 s = _mm_srai_pi16(d, 15);
    return _mm_cmpgt_pi16(_mm_sub_pi16(_mm_xor_si64(d, s), s), threshold);
}

// The 5-tap value, or c where a neighbour lies beyond the threshold (signed 16-bit compare).
[[gnu::always_inline]] inline __m64 deblock_tap(__m64 c, __m64 n0, __m64 n1, __m64 n2, __m64 n3,
                                                __m64 threshold)
{
    __m64 far = _mm_or_si64(_mm_or_si64(far_from(n0, c, threshold), far_from(n1, c, threshold)),
                            _mm_or_si64(far_from(n2, c, threshold), far_from(n3, c, threshold)));
    // The weights are 16 for each neighbour and 64 for the centre, 128 in total. With c 100 and
    // neighbours 104, 104, 96 and 100 this is (6464 + 6400 + 64) >> 7 = 101. The largest sum, 255
    // * 128 + 64 = 32704, still fits a 16-bit lane.
    __m64 sum = _mm_add_pi16(_mm_add_pi16(n0, n1), _mm_add_pi16(n2, n3));
    __m64 f =
        _mm_add_pi16(_mm_add_pi16(_mm_slli_pi16(sum, 4), _mm_slli_pi16(c, 6)), _mm_set1_pi16(64));
    f = _mm_srli_pi16(f, 7);
    // Chooses per lane without branching: c where any neighbour was far, the filtered value
    // elsewhere.
    return _mm_or_si64(_mm_and_si64(far, c), _mm_andnot_si64(far, f));
}

// Keeps the low 16 bits as a signed value, like the C pass. INT_MAX becomes -1, which every
// absolute difference exceeds, so the pixels then pass through unchanged.
inline short threshold16(int threshold)
{
    return (short)(uint16_t)(unsigned)threshold;
}

} // namespace

// The taps lie along the row; the strips of four are walked down the plane. src needs two readable
// pixels on either side of the rounded-up width.
void mq7_pp_deblock_down_mmx(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                             int threshold)
{
    __m64 t = _mm_set1_pi16(threshold16(threshold));
    int w4 = (width + 3) & ~3;
    for (int x = 0; x < w4; x += 4) {
        // Two extra rows are filtered because the across pass reads two rows below the last one.
        for (int y = 0; y < height + 2; y++) {
            const uint8_t* s = src + (ptrdiff_t)y * stride + x;
            __m64 r = deblock_tap(load4w(s), load4w(s - 2), load4w(s - 1), load4w(s + 1),
                                  load4w(s + 2), t);
            store4w(dst + (ptrdiff_t)y * stride + x, r);
        }
    }
}

// Filters vertically in place, over the output of the down pass. The two rows above the plane must
// be writable, since row 0 is copied into them to stand in for its missing neighbours.
void mq7_pp_deblock_across_mmx(uint8_t* plane, int stride, int height, int width, int threshold)
{
    __m64 t = _mm_set1_pi16(threshold16(threshold));
    int w4 = (width + 3) & ~3;
    std::memcpy(plane - 2 * (ptrdiff_t)stride, plane, (size_t)w4);
    std::memcpy(plane - (ptrdiff_t)stride, plane, (size_t)w4);
    for (int x = 0; x < w4; x += 4) {
        uint8_t* p = plane + x;
        // Results wait two rows, so the taps above still see first-pass values.
        __m64 pending[2] = {_mm_setzero_si64(), _mm_setzero_si64()};
        for (int y = 0; y < height; y++) {
            uint8_t* row = p + (ptrdiff_t)y * stride;
            __m64 r = deblock_tap(load4w(row), load4w(row - 2 * stride), load4w(row - stride),
                                  load4w(row + stride), load4w(row + 2 * stride), t);
            // Row y - 2 has the same parity as y, so its result sits in this slot. It can be
            // stored now because the taps for row y are already loaded and later rows reach back
            // only to y - 1.
            if (y >= 2) store4w(row - 2 * stride, pending[y & 1]);
            pending[y & 1] = r;
        }
        // Writes the results still waiting, at most two: for height 5, rows 3 and 4.
        for (int y = height < 2 ? 0 : height - 2; y < height; y++)
            store4w(p + (ptrdiff_t)y * stride, pending[y & 1]);
    }
}

void mq7_add_noise_mmx(uint8_t* plane, int width, int height, int stride, int strength)
{
    _mm_empty(); // the tables are built in floating point
    int8_t distribution[256], samples[MQ7_NOISE_SAMPLES + 16];
    int m = mq7_noise_tables(strength, distribution, samples);
    __m64 vm = _mm_set1_pi8((char)m), v2m = _mm_set1_pi8((char)(2 * m));
    for (int y = 0; y < height; y++) {
        uint8_t* p = plane + (ptrdiff_t)y * stride;
        // One random start per row shifts the noise pattern between rows.
        int r = mq7_pp_random() & 255;
        for (int x = 0; x < width; x += 8) {
            // The three saturating steps clamp the pixel to m..255 - m, so the wrapping add of
            // noise no larger than m cannot overflow. With m 10, 3 becomes 0, 20, 10 and 250
            // becomes 240, 255, 245.
            __m64 v = _mm_subs_pu8(_mm_adds_pu8(_mm_subs_pu8(load8(p + x), vm), v2m), vm);
            v = _mm_add_pi8(v,
                            load8((const uint8_t*)samples + ((x + r) & (MQ7_NOISE_SAMPLES - 1))));
            store8(p + x, v);
        }
    }
}

// Blends each inner row with its neighbours as (a + 2b + c + 2) >> 2: 10, 20, 40 gives 23. src and
// dst must be separate, as the row above has to be read unfiltered.
void mq7_deinterlace_plane_mmx(const uint8_t* src, uint8_t* dst, int width, int height, int stride)
{
    if (height <= 0 || width <= 0) return;
    std::memcpy(dst, src, (size_t)width);
    if (height <= 2) {
        if (height == 2) std::memcpy(dst + stride, src + stride, (size_t)width);
        return;
    }
    __m64 zero = _mm_setzero_si64(), two = _mm_set1_pi16(2);
    for (int y = 1; y < height - 1; y++) {
        const uint8_t* s = src + (ptrdiff_t)y * stride;
        uint8_t* d = dst + (ptrdiff_t)y * stride;
        // Whole groups of eight are written, so a width that is not a multiple of eight spills up
        // to seven pixels into the row's padding.
        for (int x = 0; x < width; x += 8) {
            __m64 a = load8(s + x - stride), b = load8(s + x), c = load8(s + x + stride);
            __m64 lo =
                _mm_add_pi16(_mm_add_pi16(_mm_unpacklo_pi8(a, zero), _mm_unpacklo_pi8(c, zero)),
                             _mm_slli_pi16(_mm_unpacklo_pi8(b, zero), 1));
            __m64 hi =
                _mm_add_pi16(_mm_add_pi16(_mm_unpackhi_pi8(a, zero), _mm_unpackhi_pi8(c, zero)),
                             _mm_slli_pi16(_mm_unpackhi_pi8(b, zero), 1));
            lo = _mm_srli_pi16(_mm_add_pi16(lo, two), 2);
            hi = _mm_srli_pi16(_mm_add_pi16(hi, two), 2);
            store8(d + x, _mm_packs_pu16(lo, hi));
        }
    }
    // The last row has no row below it and is copied, like the first.
    std::memcpy(dst + (ptrdiff_t)(height - 1) * stride, src + (ptrdiff_t)(height - 1) * stride,
                (size_t)width);
}
