// SSE2 loop-filter routines. The luma inner-edge pair filters 16 positions per call and does
// not look at the count (they serve only the luma slots, where it is 2); the macroblock-edge
// and chroma routines filter 16 positions for a count of 2 and 8 for a count of 1.
#include <emmintrin.h>

#include <cstdint>

#include "mq7_decoder/mq7_loopfilter.h"

namespace {

// Smooths block edges with 128-bit vectors, either one edge of one plane or whole macroblocks of
// Y, U and V. The wrappers supply the operations for the shared filter code included after them,
// whose lf_filter_rows works in place on eight vectors lying across an edge. Horizontal edges load
// rows directly; vertical edges go through transpose_16x8 and come back through store_transposed.
// The macroblock drivers at the end use the same helpers and pair U with V in one vector. The
// limit and threshold arrays are read with aligned loads and must lie on 16-byte boundaries, while
// pixels may have any alignment.
typedef __m128i V;

[[gnu::always_inline]] inline V v_or(V a, V b)
{
    return _mm_or_si128(a, b);
}
[[gnu::always_inline]] inline V v_and(V a, V b)
{
    return _mm_and_si128(a, b);
}
[[gnu::always_inline]] inline V v_xor(V a, V b)
{
    return _mm_xor_si128(a, b);
}
[[gnu::always_inline]] inline V v_andnot(V a, V b)
{
    return _mm_andnot_si128(a, b);
}
[[gnu::always_inline]] inline V v_adds_i8(V a, V b)
{
    return _mm_adds_epi8(a, b);
}
[[gnu::always_inline]] inline V v_subs_i8(V a, V b)
{
    return _mm_subs_epi8(a, b);
}
[[gnu::always_inline]] inline V v_subs_u8(V a, V b)
{
    return _mm_subs_epu8(a, b);
}
[[gnu::always_inline]] inline V v_cmpeq_i8(V a, V b)
{
    return _mm_cmpeq_epi8(a, b);
}
[[gnu::always_inline]] inline V v_set1_i8(char c)
{
    return _mm_set1_epi8(c);
}

// Doubling each byte into a 16-bit lane puts its sign in the top bit, so a shift by 8 + n both
// sign-extends and divides. The results fit a signed byte, so the saturating pack changes nothing:
// x = 100 with n = 3 gives 12. The count goes through a register because n is a function argument.
[[gnu::always_inline]] inline V v_sra_i8(V x, int n)
{
    V lo = _mm_sra_epi16(_mm_unpacklo_epi8(x, x), _mm_cvtsi32_si128(8 + n));
    V hi = _mm_sra_epi16(_mm_unpackhi_epi8(x, x), _mm_cvtsi32_si128(8 + n));
    return _mm_packs_epi16(lo, hi);
}

// Weights each signed byte by tap / 128 with 63 added before the shift, so exact halves round
// down: w = 64 with tap = 1 gives 127 >> 7 = 0, and w = 65 gives 1. Results beyond a signed byte
// saturate in the pack.
[[gnu::always_inline]] inline V v_tap(V w, int tap)
{
    V t = _mm_set1_epi16((short)tap), r = _mm_set1_epi16(63);
    V lo = _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8);
    V hi = _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8);
    lo = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(lo, t), r), 7);
    hi = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(hi, t), r), 7);
    return _mm_packs_epi16(lo, hi);
}

} // namespace

#include "mq7_decoder/mq7_loopfilter_simd.inc"

namespace {

[[gnu::always_inline]] inline V load16(const uint8_t* p)
{
    return _mm_loadu_si128((const __m128i*)p);
}
[[gnu::always_inline]] inline void store16(uint8_t* p, V v)
{
    _mm_storeu_si128((__m128i*)p, v);
}

// 16 rows of 8 bytes (r[k] in the low half) into 8 columns of 16 bytes.
void transpose_16x8(const V in[16], V out[8])
{
    V a[8], b[8], c[4], d[4];
    // Only the low halves of the input take part, so whatever the high halves hold is ignored.
    for (int k = 0; k < 8; k++) a[k] = _mm_unpacklo_epi8(in[2 * k], in[2 * k + 1]);
    for (int k = 0; k < 4; k++) {
        b[2 * k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);
        b[2 * k + 1] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]);
    }
    // b[0], b[1]: rows 0-3, columns 0-3 and 4-7; b[2], b[3]: rows 4-7; b[4]..b[7]: rows 8-15.
    c[0] = _mm_unpacklo_epi32(b[0], b[2]);
    c[1] = _mm_unpackhi_epi32(b[0], b[2]);
    c[2] = _mm_unpacklo_epi32(b[1], b[3]);
    c[3] = _mm_unpackhi_epi32(b[1], b[3]);
    d[0] = _mm_unpacklo_epi32(b[4], b[6]);
    d[1] = _mm_unpackhi_epi32(b[4], b[6]);
    d[2] = _mm_unpacklo_epi32(b[5], b[7]);
    d[3] = _mm_unpackhi_epi32(b[5], b[7]);
    // c[k] has columns 2k and 2k + 1 of rows 0-7 and d[k] has them for rows 8-15; joining the
    // halves gives full 16-row columns.
    for (int k = 0; k < 4; k++) {
        out[2 * k] = _mm_unpacklo_epi64(c[k], d[k]);
        out[2 * k + 1] = _mm_unpackhi_epi64(c[k], d[k]);
    }
}

// 8 columns of 16 bytes back into 16 rows of 8 bytes: rows 0-7 at top, top + stride, ...,
// rows 8-15 (when `rows` is 16) at bottom, bottom + stride, ...
void store_transposed(uint8_t* top, uint8_t* bottom, int stride, const V col[8], int rows = 16)
{
    V e[8], f[4], g[4];
    for (int k = 0; k < 4; k++) {
        e[2 * k] = _mm_unpacklo_epi8(col[2 * k], col[2 * k + 1]);     // rows 0-7
        e[2 * k + 1] = _mm_unpackhi_epi8(col[2 * k], col[2 * k + 1]); // rows 8-15
    }
    f[0] = _mm_unpacklo_epi16(e[0], e[2]); // rows 0-3, columns 0-3
    f[1] = _mm_unpackhi_epi16(e[0], e[2]); // rows 4-7
    f[2] = _mm_unpacklo_epi16(e[1], e[3]); // rows 8-11
    f[3] = _mm_unpackhi_epi16(e[1], e[3]); // rows 12-15
    g[0] = _mm_unpacklo_epi16(e[4], e[6]); // the same rows, columns 4-7
    g[1] = _mm_unpackhi_epi16(e[4], e[6]);
    g[2] = _mm_unpacklo_epi16(e[5], e[7]);
    g[3] = _mm_unpackhi_epi16(e[5], e[7]);
    // Each pass writes four rows, so 8 rows take two passes and bottom is then never touched.
    for (int k = 0; k < rows / 4; k++) {
        V two_lo = _mm_unpacklo_epi32(f[k], g[k]); // rows 4k, 4k + 1
        V two_hi = _mm_unpackhi_epi32(f[k], g[k]); // rows 4k + 2, 4k + 3
        // k = 0 and 1 write at top and top + 4 * stride, k = 2 and 3 at bottom and bottom + 4 *
        // stride. Separate pointers let the two groups of eight rows lie in different planes.
        uint8_t* row = (k < 2 ? top : bottom) + (4 * (k & 1)) * stride;
        _mm_storel_epi64((__m128i*)row, two_lo);
        _mm_storel_epi64((__m128i*)(row + stride), _mm_unpackhi_epi64(two_lo, two_lo));
        _mm_storel_epi64((__m128i*)(row + 2 * stride), two_hi);
        _mm_storel_epi64((__m128i*)(row + 3 * stride), _mm_unpackhi_epi64(two_hi, two_hi));
    }
}

// 16 positions for a count of 2, else 8 (in the low halves).
void horiz_edge(uint8_t* s, int stride, const int8_t* e, const int8_t* i, const int8_t* t,
                int count, bool mb)
{
    // These loads fault on an address that is not a multiple of 16.
    V ve = _mm_load_si128((const __m128i*)e), vi = _mm_load_si128((const __m128i*)i);
    V vt = _mm_load_si128((const __m128i*)t);
    V r[8];
    if (count == 2) {
        for (int k = 0; k < 8; k++) r[k] = load16(s + (k - 4) * stride);
        lf_filter_rows(r, ve, vi, vt, mb);
        for (int k = 1; k < 7; k++) store16(s + (k - 4) * stride, r[k]);
        return;
    }
    // Loads eight pixels and zeroes the upper half. The filter runs on those zero lanes too, but
    // the narrow store below drops them, so nothing beyond the eight positions is read or written.
    for (int k = 0; k < 8; k++) r[k] = _mm_loadl_epi64((const __m128i*)(s + (k - 4) * stride));
    lf_filter_rows(r, ve, vi, vt, mb);
    for (int k = 1; k < 7; k++) _mm_storel_epi64((__m128i*)(s + (k - 4) * stride), r[k]);
}

// s points at the first pixel right of the edge; four pixels on each side of it are read and
// written back in every row.
void vert_edge(uint8_t* s, int stride, const int8_t* e, const int8_t* i, const int8_t* t, int count,
               bool mb)
{
    int rows = count == 2 ? 16 : 8;
    V in[16], r[8];
    for (int k = 0; k < rows; k++) in[k] = _mm_loadl_epi64((const __m128i*)(s - 4 + k * stride));
    // For eight rows the second half repeats the first, so the transposition has defined input
    // without reading further rows of the plane. Passing rows to store_transposed keeps the copies
    // from being stored.
    for (int k = rows; k < 16; k++) in[k] = in[k - 8];
    transpose_16x8(in, r);
    lf_filter_rows(r, _mm_load_si128((const __m128i*)e), _mm_load_si128((const __m128i*)i),
                   _mm_load_si128((const __m128i*)t), mb);
    store_transposed(s - 4, s - 4 + 8 * stride, stride, r, rows);
}

} // namespace

void mq7_lf_mb_horiz_edge_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                               const int8_t* t, int count)
{
    horiz_edge(s, stride, e, i, t, count, true);
}

void mq7_lf_mb_vert_edge_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                              const int8_t* t, int count)
{
    vert_edge(s, stride, e, i, t, count, true);
}

void mq7_lf_inner_horiz_edge_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                  const int8_t* t, int count)
{
    horiz_edge(s, stride, e, i, t, count, false);
}

void mq7_lf_inner_vert_edge_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                 const int8_t* t, int count)
{
    vert_edge(s, stride, e, i, t, count, false);
}

// Filters one 16-pixel inner edge with s at the first row below it. The unnamed last parameter
// keeps the signature in line with the routines that take a count.
void mq7_lf_inner_horiz_edges_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                   const int8_t* t, int)
{
    V r[8];
    for (int k = 0; k < 8; k++) r[k] = load16(s + (k - 4) * stride);
    lf_filter_rows(r, _mm_load_si128((const __m128i*)e), _mm_load_si128((const __m128i*)i),
                   _mm_load_si128((const __m128i*)t), false);
    // Writes back only two rows on each side of the edge, so a change the inner filter made to
    // rows 1 or 6 would be lost here.
    for (int k = 2; k < 6; k++) store16(s + (k - 4) * stride, r[k]);
}

// The 16 rows are consecutive in one plane, so the second group of eight is stored from 8 * stride
// below the first.
void mq7_lf_inner_vert_edges_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                  const int8_t* t, int)
{
    V rows[16], r[8];
    for (int k = 0; k < 16; k++) rows[k] = _mm_loadl_epi64((const __m128i*)(s - 4 + k * stride));
    transpose_16x8(rows, r);
    lf_filter_rows(r, _mm_load_si128((const __m128i*)e), _mm_load_si128((const __m128i*)i),
                   _mm_load_si128((const __m128i*)t), false);
    store_transposed(s - 4, s - 4 + 8 * stride, stride, r);
}

// --- whole-macroblock drivers ---
// The edges of the generic drivers in the same order, with the rows of U and V side by side
// in one vector (the planes never meet), the three luma inner vertical edges on one
// transposition of the macroblock and its inner horizontal edges on one load of its rows.

namespace {

// U goes in the low half and V in the high half; eight bytes are read from each plane.
[[gnu::always_inline]] inline V load_uv(const uint8_t* u, const uint8_t* v)
{
    return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)u),
                              _mm_loadl_epi64((const __m128i*)v));
}

[[gnu::always_inline]] inline void store_uv(uint8_t* u, uint8_t* v, V x)
{
    _mm_storel_epi64((__m128i*)u, x);
    _mm_storel_epi64((__m128i*)v, _mm_unpackhi_epi64(x, x));
}

[[gnu::always_inline]] inline V vec(const int8_t* p)
{
    return _mm_load_si128((const __m128i*)p);
}

// One filter call serves the same edge in both planes, so U and V share the stride and the limits.
// Both pointers stand at the first row below the edge; four rows above them are read and three of
// those are written.
void horiz_uv(uint8_t* u, uint8_t* v, int stride, const int8_t* e, const int8_t* i, const int8_t* t,
              bool mb)
{
    V r[8];
    for (int k = 0; k < 8; k++) r[k] = load_uv(u + (k - 4) * stride, v + (k - 4) * stride);
    lf_filter_rows(r, vec(e), vec(i), vec(t), mb);
    for (int k = 1; k < 7; k++) store_uv(u + (k - 4) * stride, v + (k - 4) * stride, r[k]);
}

// Rows 0-7 of the transposition come from U and rows 8-15 from V. store_transposed sends them back
// the same way, with u - 4 as its top and v - 4 as its bottom.
void vert_uv(uint8_t* u, uint8_t* v, int stride, const int8_t* e, const int8_t* i, const int8_t* t,
             bool mb)
{
    V in[16], r[8];
    for (int k = 0; k < 8; k++) {
        in[k] = _mm_loadl_epi64((const __m128i*)(u - 4 + k * stride));
        in[8 + k] = _mm_loadl_epi64((const __m128i*)(v - 4 + k * stride));
    }
    transpose_16x8(in, r);
    lf_filter_rows(r, vec(e), vec(i), vec(t), mb);
    store_transposed(u - 4, v - 4, stride, r);
}

} // namespace

// The pointers stand at the macroblock's first pixel in each plane. The filter reads and rewrites
// four columns to the left of them, so a left neighbour or border must exist there.
void mq7_lf_mb_left_edge_sse2(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs,
                              const Mq7LoopFilterParams* p)
{
    vert_edge(y, ys, p->y_mb_limit, p->y_interior, p->y_mb_threshold, 2, true);
    vert_uv(u, v, uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, true);
}

// Needs four rows above the macroblock in each plane and changes up to three of them, so the row
// of macroblocks above has to be still in place.
void mq7_lf_mb_top_edge_sse2(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs,
                             const Mq7LoopFilterParams* p)
{
    horiz_edge(y, ys, p->y_mb_limit, p->y_interior, p->y_mb_threshold, 2, true);
    horiz_uv(u, v, uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, true);
}

void mq7_lf_inner_edges_sse2(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs,
                             const Mq7LoopFilterParams* p)
{
    V e = vec(p->y_inner_limit), i = vec(p->y_interior), t = vec(p->y_inner_threshold);
    V rows[16];
    for (int k = 0; k < 16; k++) rows[k] = load16(y + k * ys);
    // Each call works on rows edge - 4 to edge + 3 in place, so neighbouring edges overlap: edge 8
    // takes rows 4-11, of which edge 4 has already filtered rows 4-7. Ascending order is therefore
    // part of the result.
    for (int edge = 4; edge < 16; edge += 4) lf_filter_rows(rows + edge - 4, e, i, t, false);
    // Two rows each side of an edge are kept, as in the single-edge routine: edge 4 reaches up to
    // row 2 and edge 12 down to row 13.
    for (int k = 2; k < 14; k++) store16(y + k * ys, rows[k]);
    horiz_uv(u + 4 * uvs, v + 4 * uvs, uvs, p->uv_inner_limit, p->uv_interior,
             p->uv_inner_threshold, false);

    // Columns 0-7 and 8-15 of the 16 rows, transposed: cols[c] is column c.
    V left[16], right[16], cols[16];
    for (int k = 0; k < 16; k++) {
        left[k] = _mm_loadl_epi64((const __m128i*)(y + k * ys));
        right[k] = _mm_loadl_epi64((const __m128i*)(y + 8 + k * ys));
    }
    transpose_16x8(left, cols);
    transpose_16x8(right, cols + 8);
    // Edge 8 uses columns 4-11, which span both transposed halves, so the three edges are finished
    // before either half is stored.
    for (int edge = 4; edge < 16; edge += 4) lf_filter_rows(cols + edge - 4, e, i, t, false);
    store_transposed(y, y + 8 * ys, ys, cols);
    store_transposed(y + 8, y + 8 + 8 * ys, ys, cols + 8);
    // A chroma block is 8 pixels wide, so its one inner vertical edge is at column 4 and the
    // filter covers the full width.
    vert_uv(u + 4, v + 4, uvs, p->uv_inner_limit, p->uv_interior, p->uv_inner_threshold, false);
}
