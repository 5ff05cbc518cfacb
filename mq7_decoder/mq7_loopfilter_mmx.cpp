// MMX loop-filter routines: 8 positions per group. Without SSE2 for this file the
// intrinsics run on the MMX unit; the routines leave the MMX state in use (the output stage
// clears it before its floating point). Keep floating point out of this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("no-sse2")
#endif

#include <mmintrin.h>

#include <cstdint>
#include <cstring>

#include "mq7_decoder/mq7_loopfilter.h"

namespace {

// Smooths the pixels on both sides of an edge in a plane, using 64-bit vectors. The small wrappers
// give the shared filter code of mq7_loopfilter_simd.inc its vector type and operations, so they
// have to come before that include. Each exported routine goes to horiz_edge or vert_edge with a
// flag for macroblock or inner edges; these load eight lines across the edge, run lf_filter_rows
// on them in place and write the result back. A vertical edge is transposed before and after, so
// one filter serves both directions.
typedef __m64 V;

[[gnu::always_inline]] inline V v_or(V a, V b)
{
    return _mm_or_si64(a, b);
}
[[gnu::always_inline]] inline V v_and(V a, V b)
{
    return _mm_and_si64(a, b);
}
[[gnu::always_inline]] inline V v_xor(V a, V b)
{
    return _mm_xor_si64(a, b);
}
[[gnu::always_inline]] inline V v_andnot(V a, V b)
{
    return _mm_andnot_si64(a, b);
}
[[gnu::always_inline]] inline V v_adds_i8(V a, V b)
{
    return _mm_adds_pi8(a, b);
}
[[gnu::always_inline]] inline V v_subs_i8(V a, V b)
{
    return _mm_subs_pi8(a, b);
}
[[gnu::always_inline]] inline V v_subs_u8(V a, V b)
{
    return _mm_subs_pu8(a, b);
}
[[gnu::always_inline]] inline V v_cmpeq_i8(V a, V b)
{
    return _mm_cmpeq_pi8(a, b);
}
[[gnu::always_inline]] inline V v_set1_i8(char c)
{
    return _mm_set1_pi8(c);
}

// MMX has no byte shift, so each byte is doubled into a 16-bit lane: shifting by 8 sign-extends it
// and n more does the real shift. With x = -5 and n = 3 the lane is 0xFBFB, and shifting by 11
// gives -1, which is -5 / 8 rounded down.
[[gnu::always_inline]] inline V v_sra_i8(V x, int n)
{
    V lo = _mm_srai_pi16(_mm_unpacklo_pi8(x, x), 8 + n);
    V hi = _mm_srai_pi16(_mm_unpackhi_pi8(x, x), 8 + n);
    return _mm_packs_pi16(lo, hi);
}

// Computes (w * tap + 63) >> 7 per signed byte, saturated to a signed byte: w = 10 with tap = 27
// gives 333 >> 7 = 2. The lanes are 16 bits wide, so a tap above 255 could overflow the product
// for w = -128.
[[gnu::always_inline]] inline V v_tap(V w, int tap)
{
    V t = _mm_set1_pi16((short)tap), r = _mm_set1_pi16(63);
    V lo = _mm_srai_pi16(_mm_unpacklo_pi8(w, w), 8);
    V hi = _mm_srai_pi16(_mm_unpackhi_pi8(w, w), 8);
    lo = _mm_srai_pi16(_mm_add_pi16(_mm_mullo_pi16(lo, t), r), 7);
    hi = _mm_srai_pi16(_mm_add_pi16(_mm_mullo_pi16(hi, t), r), 7);
    return _mm_packs_pi16(lo, hi);
}

} // namespace

#include "mq7_decoder/mq7_loopfilter_simd.inc"

namespace {

[[gnu::always_inline]] inline V load8(const uint8_t* p)
{
    V v;
    std::memcpy(&v, p, 8);
    return v;
}

[[gnu::always_inline]] inline void store8(uint8_t* p, V v)
{
    std::memcpy(p, &v, 8);
}

// 8 rows of 8 bytes into 8 columns; the transposition is its own inverse.
void transpose_8x8(V r[8])
{
    V a[8], b[8];
    for (int k = 0; k < 4; k++) {
        a[2 * k] = _mm_unpacklo_pi8(r[2 * k], r[2 * k + 1]);     // columns 0-3
        a[2 * k + 1] = _mm_unpackhi_pi8(r[2 * k], r[2 * k + 1]); // columns 4-7
    }
    for (int h = 0; h < 2; h++) {     // rows 0-3, rows 4-7
        for (int k = 0; k < 2; k++) { // columns 0-3, columns 4-7
            V x = a[4 * h + k], y = a[4 * h + 2 + k];
            b[4 * h + 2 * k] = _mm_unpacklo_pi16(x, y); // two columns of four rows
            b[4 * h + 2 * k + 1] = _mm_unpackhi_pi16(x, y);
        }
    }
    // b[c] holds columns 2c and 2c + 1 of rows 0-3 and b[4 + c] the same columns of rows 4-7, so
    // joining them completes two columns.
    for (int c = 0; c < 4; c++) {
        r[2 * c] = _mm_unpacklo_pi32(b[c], b[4 + c]);
        r[2 * c + 1] = _mm_unpackhi_pi32(b[c], b[4 + c]);
    }
}

// s points at the first row below the edge: r[0..3] lie above it and r[4..7] start at s.
void horiz_edge(uint8_t* s, int stride, const int8_t* e, const int8_t* i, const int8_t* t,
                int count, bool mb)
{
    V ve = load8((const uint8_t*)e), vi = load8((const uint8_t*)i), vt = load8((const uint8_t*)t);
    for (int g = 0; g < count; g++, s += 8) {
        V r[8];
        for (int k = 0; k < 8; k++) r[k] = load8(s + (k - 4) * stride);
        lf_filter_rows(r, ve, vi, vt, mb);
        // The two outermost rows only feed the filter, so they are not written back.
        for (int k = 1; k < 7; k++) store8(s + (k - 4) * stride, r[k]);
    }
}

void vert_edge(uint8_t* s, int stride, const int8_t* e, const int8_t* i, const int8_t* t, int count,
               bool mb)
{
    V ve = load8((const uint8_t*)e), vi = load8((const uint8_t*)i), vt = load8((const uint8_t*)t);
    for (int g = 0; g < count; g++, s += 8 * stride) {
        V r[8];
        // Starts four pixels left of the edge, so after the transposition r[3] and r[4] are the
        // columns that meet at it.
        for (int k = 0; k < 8; k++) r[k] = load8(s - 4 + k * stride);
        transpose_8x8(r);
        lf_filter_rows(r, ve, vi, vt, mb);
        transpose_8x8(r);
        for (int k = 0; k < 8; k++) store8(s - 4 + k * stride, r[k]);
    }
}

} // namespace

void mq7_lf_inner_horiz_edge_mmx(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                 const int8_t* t, int count)
{
    horiz_edge(s, stride, e, i, t, count, false);
}

void mq7_lf_inner_vert_edge_mmx(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                const int8_t* t, int count)
{
    vert_edge(s, stride, e, i, t, count, false);
}

void mq7_lf_mb_horiz_edge_mmx(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                              const int8_t* t, int count)
{
    horiz_edge(s, stride, e, i, t, count, true);
}

void mq7_lf_mb_vert_edge_mmx(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                             const int8_t* t, int count)
{
    vert_edge(s, stride, e, i, t, count, true);
}
