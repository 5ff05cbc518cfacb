// The MMX members of the scaler kernels. The x86-64 compiler would carry these intrinsics in
// SSE registers; without SSE2 for this file they run on the MMX unit as designed. Keep
// floating point out of this file. The kernels leave the MMX state in use: their caller
// clears it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("no-sse2")
#endif

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <mmintrin.h>

#include "decoder_framework/yv12_scale.h"

namespace {

// The memcpy helpers accept any byte address, which the kernels need because they also load from
// one pixel further on.
inline __m64 load8(const uint8_t* p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store8(uint8_t* p, __m64 v)
{
    std::memcpy(p, &v, 8);
}

// After a pack the lowest lane sits in the lowest byte, so store32 writes it to the lowest
// address.
inline uint32_t low32(__m64 v)
{
    return static_cast<uint32_t>(_mm_cvtsi64_si32(v));
}

inline void store32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// (a x p + b x q + 128) >> 8 on four 16-bit lanes; the largest sum fits unsigned 16 bits.
inline __m64 weigh4(__m64 a, __m64 p, __m64 b, __m64 q)
{
    const __m64 round = _mm_set1_pi16(128);
    // Each weight pair sums to 256, so white stays white: 255 x 256 + 128 = 65408, and >> 8 gives
    // 255. Sums above 32767 look negative as signed lanes, so the shift must be the logical one.
    return _mm_srli_pi16(
        _mm_add_pi16(_mm_add_pi16(_mm_mullo_pi16(a, p), _mm_mullo_pi16(b, q)), round), 8);
}

// Halves round up: 10 and 11 give (21 + 1) >> 1 = 11.
inline __m64 average4(__m64 p, __m64 q)
{
    return _mm_srli_pi16(_mm_add_pi16(_mm_add_pi16(p, q), _mm_set1_pi16(1)), 1);
}

// Counts a partial group as a whole one: 9 pixels in fours make (9 + 3) / 4 = 3 groups. It expects
// a >= 0 and b > 0.
inline int32_t ceil_div(int32_t a, int32_t b)
{
    return (a + b - 1) / b;
}

} // namespace

void yv12_hscale_4_5_mmx(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width)
{
    const int32_t groups = ceil_div(src_width, 4);
    const __m64 zero = _mm_setzero_si64();
    // Outputs lie 4/5 of a source pixel apart, at 0, 0.8, 1.6, 2.4 and 3.2. Output 0 is a plain
    // copy; lane j makes output j + 1 from pixels j and j + 1. With s0 = 0 and s1 = 100, output 1
    // is (205 x 100 + 128) >> 8 = 80.
    const __m64 a = _mm_setr_pi16(51, 102, 154, 205);
    const __m64 b = _mm_setr_pi16(205, 154, 102, 51);
    int32_t g = 0;
    // Two groups per step while the second is not the row's last (whose next pixel repeats).
    for (; g + 2 < groups; g += 2) {
        const uint8_t* s = src + 4 * g;
        uint8_t* d = dst + 5 * g;
        const __m64 here = load8(s);
        // This load reaches s[8], the first pixel of the group after the pair. The loop condition
        // guarantees that group exists, so the pixel lies within the row.
        const __m64 next = load8(s + 1);
        const __m64 lo = weigh4(a, _mm_unpacklo_pi8(here, zero), b, _mm_unpacklo_pi8(next, zero));
        const __m64 hi = weigh4(a, _mm_unpackhi_pi8(here, zero), b, _mm_unpackhi_pi8(next, zero));
        const __m64 packed = _mm_packs_pu16(lo, hi);
        d[0] = s[0];
        store32(d + 1, low32(packed));
        d[5] = s[4];
        // The upper four bytes are the blended pixels of the second group, whose own first pixel
        // was copied to d[5].
        store32(d + 6, low32(_mm_srli_si64(packed, 32)));
    }
    // For a non-empty row, one or two groups remain here, including the one at the row's end. Both
    // widths shrink by what the loop consumed and produced.
    yv12_hscale_4_5_c(src + 4 * g, src_width - 4 * g, dst + 5 * g, dst_width - 5 * g);
}

void yv12_hscale_3_5_mmx(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width)
{
    const int32_t groups = ceil_div(src_width, 3);
    const __m64 zero = _mm_setzero_si64();
    // Lanes: d1 from (s0, s1), d2 from (s1, s2), d4 from (s2, s3); d3 from (s1, s2) apart.
    const __m64 a = _mm_setr_pi16(102, 205, 154, 0);
    // Outputs lie 3/5 of a source pixel apart, at 0, 0.6, 1.2, 1.8 and 2.4. Two of them fall
    // between s1 and s2, but a lane yields one result, so the second needs its own weights a3 and
    // b3.
    const __m64 b = _mm_setr_pi16(154, 51, 102, 0);
    const __m64 a3 = _mm_setr_pi16(0, 51, 0, 0);
    const __m64 b3 = _mm_setr_pi16(0, 205, 0, 0);
    int32_t g = 0;
    for (; g + 1 < groups; ++g) {
        const uint8_t* s = src + 3 * g;
        uint8_t* d = dst + 5 * g;
        uint32_t here32, next32;
        std::memcpy(&here32, s, 4);
        std::memcpy(&next32, s + 1, 4);
        const __m64 p = _mm_unpacklo_pi8(_mm_cvtsi32_si64(static_cast<int>(here32)), zero);
        const __m64 q = _mm_unpacklo_pi8(_mm_cvtsi32_si64(static_cast<int>(next32)), zero);
        // The bytes of w are d1, d2, d4 and 0; w3 holds d3 in its second byte and zeros elsewhere,
        // since a lane with zero weights gives 128 >> 8 = 0.
        const uint32_t w = low32(_mm_packs_pu16(weigh4(a, p, b, q), zero));
        const uint32_t w3 = low32(_mm_packs_pu16(weigh4(a3, p, b3, q), zero));
        // Assembles d0 to d3 in one word: s0 in byte 0, d1 and d2 moved up to bytes 1 and 2, and
        // d3 moved from byte 1 to byte 3.
        store32(d, s[0] | ((w & 0xFFFFu) << 8) | ((w3 & 0xFF00u) << 16));
        d[4] = static_cast<uint8_t>(w >> 16);
    }
    yv12_hscale_3_5_c(src + 3 * g, src_width - 3 * g, dst + 5 * g, dst_width - 5 * g);
}

void yv12_hscale_1_2_mmx(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width)
{
    const __m64 zero = _mm_setzero_si64();
    int32_t i = 0;
    // A step needs nine pixels, because the eighth mean also uses the pixel after it. A non-empty
    // row therefore leaves 1 to 8 pixels for the C member; a width of 9 takes one step and leaves
    // 1.
    for (; i + 9 <= src_width; i += 8) {
        const __m64 here = load8(src + i);
        const __m64 next = load8(src + i + 1);
        const __m64 lo = average4(_mm_unpacklo_pi8(here, zero), _mm_unpacklo_pi8(next, zero));
        const __m64 hi = average4(_mm_unpackhi_pi8(here, zero), _mm_unpackhi_pi8(next, zero));
        const __m64 mean = _mm_packs_pu16(lo, hi);
        // Interleaving puts each source pixel at an even output position and the mean with its
        // right neighbour just after it.
        store8(dst + 2 * i, _mm_unpacklo_pi8(here, mean));
        store8(dst + 2 * i + 8, _mm_unpackhi_pi8(here, mean));
    }
    yv12_hscale_1_2_c(src + i, src_width - i, dst + 2 * i, dst_width - 2 * i);
}

namespace {

// Eight columns of a group at a time; the columns left over go through the C member, which
// computes the same values.
inline void vscale_4_5_eight(uint8_t* p, int32_t stride, bool last)
{
    const __m64 zero = _mm_setzero_si64();
    // The source rows are all loaded before anything is stored, because the results overwrite rows
    // 1 to 3 of the same group.
    const __m64 rows[4] = {load8(p), load8(p + stride), load8(p + 2 * stride),
                           load8(p + 3 * stride)};
    // Row 5 is the first row of the next group, so its source must already be in place; scaling
    // leaves a group's first row unchanged. The last group has no such row and blends row 3 with
    // itself, which makes row 4 a copy of it.
    const __m64 next = last ? rows[3] : load8(p + 5 * stride);
    const int weights[4][2] = {{51, 205}, {102, 154}, {154, 102}, {205, 51}};
    __m64 out[4];
    for (int j = 0; j < 4; ++j) {
        const __m64 first = rows[j];
        const __m64 second = j < 3 ? rows[j + 1] : next;
        const __m64 a = _mm_set1_pi16(static_cast<short>(weights[j][0]));
        const __m64 b = _mm_set1_pi16(static_cast<short>(weights[j][1]));
        const __m64 lo =
            weigh4(a, _mm_unpacklo_pi8(first, zero), b, _mm_unpacklo_pi8(second, zero));
        const __m64 hi =
            weigh4(a, _mm_unpackhi_pi8(first, zero), b, _mm_unpackhi_pi8(second, zero));
        out[j] = _mm_packs_pu16(lo, hi);
    }
    for (int j = 0; j < 4; ++j) store8(p + (j + 1) * stride, out[j]);
}

inline void vscale_3_5_eight(uint8_t* p, int32_t stride, bool last)
{
    const __m64 zero = _mm_setzero_si64();
    const __m64 s0 = load8(p), s1 = load8(p + stride), s2 = load8(p + 2 * stride);
    const __m64 next = last ? s2 : load8(p + 5 * stride);
    // Output row j + 1 blends firsts[j] with seconds[j]. With s1 = 100 and s2 = 200, row 2 becomes
    // (205 x 100 + 51 x 200 + 128) >> 8 = 120 and row 3 becomes 180.
    const __m64 firsts[4] = {s0, s1, s1, s2};
    const __m64 seconds[4] = {s1, s2, s2, next};
    const int weights[4][2] = {{102, 154}, {205, 51}, {51, 205}, {154, 102}};
    __m64 out[4];
    for (int j = 0; j < 4; ++j) {
        const __m64 a = _mm_set1_pi16(static_cast<short>(weights[j][0]));
        const __m64 b = _mm_set1_pi16(static_cast<short>(weights[j][1]));
        const __m64 lo =
            weigh4(a, _mm_unpacklo_pi8(firsts[j], zero), b, _mm_unpacklo_pi8(seconds[j], zero));
        const __m64 hi =
            weigh4(a, _mm_unpackhi_pi8(firsts[j], zero), b, _mm_unpackhi_pi8(seconds[j], zero));
        out[j] = _mm_packs_pu16(lo, hi);
    }
    // Rows 1 and 2 are sources as well as targets, so storing waits until the four results are
    // computed.
    for (int j = 0; j < 4; ++j) store8(p + (j + 1) * stride, out[j]);
}

// Only row 1 is written: the mean of row 0 and row 2, the latter being the next group's first row.
inline void vscale_1_2_eight(uint8_t* p, int32_t stride)
{
    const __m64 zero = _mm_setzero_si64();
    const __m64 here = load8(p), next = load8(p + 2 * stride);
    const __m64 lo = average4(_mm_unpacklo_pi8(here, zero), _mm_unpacklo_pi8(next, zero));
    const __m64 hi = average4(_mm_unpackhi_pi8(here, zero), _mm_unpackhi_pi8(next, zero));
    store8(p + stride, _mm_packs_pu16(lo, hi));
}

} // namespace

void yv12_vscale_4_5_mmx(uint8_t* first_row, int32_t stride, int32_t width)
{
    // Rounds down to a multiple of 8: a width of 20 gives 16 columns here and 4 for the C member.
    const int32_t whole = width & ~7;
    for (int32_t x = 0; x < whole; x += 8) vscale_4_5_eight(first_row + x, stride, false);
    yv12_vscale_4_5_c(first_row + whole, stride, width - whole);
}

void yv12_vscale_4_5_last_mmx(uint8_t* first_row, int32_t stride, int32_t width)
{
    const int32_t whole = width & ~7;
    for (int32_t x = 0; x < whole; x += 8) vscale_4_5_eight(first_row + x, stride, true);
    yv12_vscale_4_5_last_c(first_row + whole, stride, width - whole);
}

void yv12_vscale_3_5_mmx(uint8_t* first_row, int32_t stride, int32_t width)
{
    const int32_t whole = width & ~7;
    for (int32_t x = 0; x < whole; x += 8) vscale_3_5_eight(first_row + x, stride, false);
    yv12_vscale_3_5_c(first_row + whole, stride, width - whole);
}

// For the bottom group: passing true keeps the helper from reading a row below it.
void yv12_vscale_3_5_last_mmx(uint8_t* first_row, int32_t stride, int32_t width)
{
    const int32_t whole = width & ~7;
    for (int32_t x = 0; x < whole; x += 8) vscale_3_5_eight(first_row + x, stride, true);
    yv12_vscale_3_5_last_c(first_row + whole, stride, width - whole);
}

void yv12_vscale_1_2_mmx(uint8_t* first_row, int32_t stride, int32_t width)
{
    const int32_t whole = width & ~7;
    for (int32_t x = 0; x < whole; x += 8) vscale_1_2_eight(first_row + x, stride);
    yv12_vscale_1_2_c(first_row + whole, stride, width - whole);
}

void yv12_vscale_1_2_last_mmx(uint8_t* first_row, int32_t stride, int32_t width)
{
    const int32_t whole = width & ~7;
    // With no following row to average with, row 1 repeats row 0.
    for (int32_t x = 0; x < whole; x += 8) store8(first_row + stride + x, load8(first_row + x));
    yv12_vscale_1_2_last_c(first_row + whole, stride, width - whole);
}
