// Loop filter: parameter sets, the macroblock walk, the edge drivers and the C edge routines.
#include "mq7_decoder/mq7_loopfilter.h"

#include <cstdlib>
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"

// These start on the generic drivers, which reach the edge routines through the parameter set.
Mq7LfMbFn mq7_lf_left_edge_mb = mq7_lf_mb_left_edge;
Mq7LfMbFn mq7_lf_top_edge_mb = mq7_lf_mb_top_edge;
Mq7LfMbFn mq7_lf_inner_edges_mb = mq7_lf_inner_edges;

// Changes only the global slots. mq7_lf_build_params copies them into each parameter set, so a new
// column takes effect when sets are next built.
void mq7_select_lf_column(int column)
{
    bool sse2 = column >= MQ7_DSP_SSE2;
    mq7_lf_left_edge_mb = sse2 ? mq7_lf_mb_left_edge_sse2 : mq7_lf_mb_left_edge;
    mq7_lf_top_edge_mb = sse2 ? mq7_lf_mb_top_edge_sse2 : mq7_lf_mb_top_edge;
    mq7_lf_inner_edges_mb = sse2 ? mq7_lf_inner_edges_sse2 : mq7_lf_inner_edges;
    if (column >= MQ7_DSP_SSE2) {
        // 16-byte routines throughout: on today's processors they beat the 8-byte MMX ones
        // even on 8-position chroma edges.
        mq7_lf_mb_vert_edge = mq7_lf_mb_vert_edge_sse2;
        mq7_lf_mb_horiz_edge = mq7_lf_mb_horiz_edge_sse2;
        // This column gives luma and chroma inner edges different routines, while the MMX and C
        // columns use one routine for both.
        mq7_lf_inner_vert_edges_y = mq7_lf_inner_vert_edges_sse2;
        mq7_lf_inner_horiz_edges_y = mq7_lf_inner_horiz_edges_sse2;
        mq7_lf_inner_vert_edges_uv = mq7_lf_inner_vert_edge_sse2;
        mq7_lf_inner_horiz_edges_uv = mq7_lf_inner_horiz_edge_sse2;
    } else if (column == MQ7_DSP_MMX) {
        mq7_lf_mb_vert_edge = mq7_lf_mb_vert_edge_mmx;
        mq7_lf_mb_horiz_edge = mq7_lf_mb_horiz_edge_mmx;
        mq7_lf_inner_vert_edges_y = mq7_lf_inner_vert_edge_mmx;
        mq7_lf_inner_horiz_edges_y = mq7_lf_inner_horiz_edge_mmx;
        mq7_lf_inner_vert_edges_uv = mq7_lf_inner_vert_edge_mmx;
        mq7_lf_inner_horiz_edges_uv = mq7_lf_inner_horiz_edge_mmx;
    } else {
        mq7_lf_mb_vert_edge = mq7_lf_mb_vert_edge_c;
        mq7_lf_mb_horiz_edge = mq7_lf_mb_horiz_edge_c;
        mq7_lf_inner_vert_edges_y = mq7_lf_inner_vert_edge_c;
        mq7_lf_inner_horiz_edges_y = mq7_lf_inner_horiz_edge_c;
        mq7_lf_inner_vert_edges_uv = mq7_lf_inner_vert_edge_c;
        mq7_lf_inner_horiz_edges_uv = mq7_lf_inner_horiz_edge_c;
    }
    // The simple filter has no SIMD form.
    mq7_lf_simple_slots[0] = mq7_lf_simple_vert_edge_c;
    // Slots 0 and 1 serve macroblock edges, 2 and 3 inner edges. Both pairs hold the same
    // routines, so in the simple filter the two kinds of edge differ only in the limit passed.
    mq7_lf_simple_slots[1] = mq7_lf_simple_horiz_edge_c;
    mq7_lf_simple_slots[2] = mq7_lf_simple_vert_edge_c;
    mq7_lf_simple_slots[3] = mq7_lf_simple_horiz_edge_c;
}

// --- parameters ---

int mq7_lf_threshold(int level, int key_frame)
{
    // The result is compared with pixel steps in high_variance. Level 20 gives 1 on a key frame
    // and 2 otherwise; level 40 gives 2 and 3.
    if (key_frame) return level >= 40 ? 2 : level >= 15 ? 1 : 0;
    return level >= 40 ? 3 : level >= 20 ? 2 : level >= 15 ? 1 : 0;
}

int mq7_lf_interior_limit(int level, int sharpness)
{
    // Level 32 with sharpness 5 is halved twice to 8 and then capped at 9 - 5 = 4. With sharpness
    // 0 the level passes through, and the floor of 1 catches cases such as level 1 with sharpness
    // 1.
    int limit = level;
    if (sharpness > 0) {
        limit >>= 1;
        if (sharpness > 4) limit >>= 1;
        if (limit > 9 - sharpness) limit = 9 - sharpness;
    }
    return limit < 1 ? 1 : limit;
}

void mq7_lf_build_params(Mq7LoopFilterParams* p, int level, int sharpness, int key_frame,
                         int simple)
{
    int interior = mq7_lf_interior_limit(level, sharpness);
    int threshold = mq7_lf_threshold(level, key_frame);
    // Each value is repeated 16 times so that SIMD routines can load it as a vector; the C
    // routines index the same bytes by position.
    std::memset(p->y_interior, interior, 16);
    std::memset(p->y_inner_limit, level, 16);
    std::memset(p->y_inner_threshold, threshold, 16);
    std::memset(p->y_mb_limit, level + 2, 16);
    std::memset(p->y_mb_threshold, threshold, 16);
    std::memset(p->uv_interior, interior, 16);
    // Chroma inner edges take twice the level, unlike the luma ones. The highest level, 63, gives
    // 126, which still fits an int8_t.
    std::memset(p->uv_inner_limit, 2 * level, 16);
    std::memset(p->uv_inner_threshold, threshold, 16);
    std::memset(p->uv_mb_limit, level + 2, 16);
    std::memset(p->uv_mb_threshold, threshold, 16);
    if (simple) {
        p->mb_vert = mq7_lf_simple_slots[0];
        p->mb_horiz = mq7_lf_simple_slots[1];
        p->inner_vert_y = p->inner_vert_uv = mq7_lf_simple_slots[2];
        p->inner_horiz_y = p->inner_horiz_uv = mq7_lf_simple_slots[3];
        // The generic drivers are set whatever the column, because they call the edge routines
        // stored in this set and so reach the simple ones.
        p->left_edge = mq7_lf_mb_left_edge;
        p->top_edge = mq7_lf_mb_top_edge;
        p->inner_edges = mq7_lf_inner_edges;
    } else {
        p->left_edge = mq7_lf_left_edge_mb;
        p->top_edge = mq7_lf_top_edge_mb;
        p->inner_edges = mq7_lf_inner_edges_mb;
        p->mb_vert = mq7_lf_mb_vert_edge;
        p->mb_horiz = mq7_lf_mb_horiz_edge;
        p->inner_vert_y = mq7_lf_inner_vert_edges_y;
        p->inner_horiz_y = mq7_lf_inner_horiz_edges_y;
        p->inner_vert_uv = mq7_lf_inner_vert_edges_uv;
        p->inner_horiz_uv = mq7_lf_inner_horiz_edges_uv;
    }
}

// --- edge drivers ---

void mq7_lf_mb_left_edge(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs,
                         const Mq7LoopFilterParams* p)
{
    // The last argument counts groups of eight positions: two for 16 luma lines, one for 8 chroma
    // lines. The filter reads four pixels and may change three on the far side of the edge, so a
    // left neighbour must exist.
    p->mb_vert(y, ys, p->y_mb_limit, p->y_interior, p->y_mb_threshold, 2);
    p->mb_vert(u, uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, 1);
    p->mb_vert(v, uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, 1);
}

void mq7_lf_mb_top_edge(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs,
                        const Mq7LoopFilterParams* p)
{
    p->mb_horiz(y, ys, p->y_mb_limit, p->y_interior, p->y_mb_threshold, 2);
    p->mb_horiz(u, uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, 1);
    p->mb_horiz(v, uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, 1);
}

// Each field meets the same field of the macroblock above.
void mq7_lf_mb_top_edge_field(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs,
                              const Mq7LoopFilterParams* p)
{
    // Doubling the stride keeps each pass inside one field. The first pass taps lines -8, -6, -4,
    // -2 and 0, 2, 4, 6; the second, starting one line lower, taps the odd lines from -7 to 7.
    p->mb_horiz(y, 2 * ys, p->y_mb_limit, p->y_interior, p->y_mb_threshold, 2);
    p->mb_horiz(y + ys, 2 * ys, p->y_mb_limit, p->y_interior, p->y_mb_threshold, 2);
    p->mb_horiz(u, 2 * uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, 1);
    p->mb_horiz(u + uvs, 2 * uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, 1);
    p->mb_horiz(v, 2 * uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, 1);
    p->mb_horiz(v + uvs, 2 * uvs, p->uv_mb_limit, p->uv_interior, p->uv_mb_threshold, 1);
}

void mq7_lf_inner_edges(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs,
                        const Mq7LoopFilterParams* p)
{
    // Horizontal edges go before vertical ones, and in rising order. Taps reach four pixels each
    // way, so row 8 reads lines that row 4 has already changed, and a different order would give
    // different pixels.
    for (int row = 4; row < 16; row += 4)
        p->inner_horiz_y(y + row * ys, ys, p->y_inner_limit, p->y_interior, p->y_inner_threshold,
                         2);
    // An 8x8 chroma block has a single inner edge in each direction, at 4.
    p->inner_horiz_uv(u + 4 * uvs, uvs, p->uv_inner_limit, p->uv_interior, p->uv_inner_threshold,
                      1);
    p->inner_horiz_uv(v + 4 * uvs, uvs, p->uv_inner_limit, p->uv_interior, p->uv_inner_threshold,
                      1);
    for (int col = 4; col < 16; col += 4)
        p->inner_vert_y(y + col, ys, p->y_inner_limit, p->y_interior, p->y_inner_threshold, 2);
    p->inner_vert_uv(u + 4, uvs, p->uv_inner_limit, p->uv_interior, p->uv_inner_threshold, 1);
    p->inner_vert_uv(v + 4, uvs, p->uv_inner_limit, p->uv_interior, p->uv_inner_threshold, 1);
}

// Vertical edges first; the horizontal edge is each field's middle; no chroma horizontal edge.
void mq7_lf_inner_edges_field(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs,
                              const Mq7LoopFilterParams* p)
{
    for (int col = 4; col < 16; col += 4)
        p->inner_vert_y(y + col, ys, p->y_inner_limit, p->y_interior, p->y_inner_threshold, 2);
    p->inner_vert_uv(u + 4, uvs, p->uv_inner_limit, p->uv_interior, p->uv_inner_threshold, 1);
    p->inner_vert_uv(v + 4, uvs, p->uv_inner_limit, p->uv_interior, p->uv_inner_threshold, 1);
    p->inner_horiz_y(y + 8 * ys, 2 * ys, p->y_inner_limit, p->y_interior, p->y_inner_threshold, 2);
    p->inner_horiz_y(y + 9 * ys, 2 * ys, p->y_inner_limit, p->y_interior, p->y_inner_threshold, 2);
}

// --- frame ---

// A macroblock coded as two fields: destination layout bits 3-4 equal 2. Only frames that
// enable the block-layout feature have field macroblocks; entries left from an earlier
// frame are not looked at.
static int is_field_mb(const Mq7Decoder* dec, const Mq7MbInfo* mi)
{
    if (!dec->segment_enabled[3] || !mi->segment_present[3]) return 0;
    // The mask keeps the index within the four segment entries.
    uint32_t value = dec->segment_values[3][mi->segment_index[3] & 3];
    // A value of 16 has 2 in bits 3-4 and marks a field macroblock; 24 has 3 there and does not.
    return ((value >> 3) & 3) == 2;
}

void mq7_loop_filter_frame(Mq7FrameState* fs, Mq7Decoder* dec, int level, int sharpness)
{
    Yv12Buffer* f = &fs->last;
    if (!f->allocation || !fs->mb_info) return;
    // Entry 0 is the frame's level and entries 1 to 4 belong to the segments. A segment's level
    // replaces the frame's rather than adding to it.
    int levels[5] = {level, level, level, level, level};
    if (dec->segment_enabled[1])
        for (int s = 0; s < 4; s++) levels[1 + s] = (int)(dec->segment_values[1][s] & 63);
    Mq7LoopFilterParams params[5];
    int key = fs->frame_type == 0;
    int simple = fs->filter_type != 0;
    // All five sets are built once per frame, so each macroblock only picks a pointer.
    for (int i = 0; i < 5; i++) mq7_lf_build_params(&params[i], levels[i], sharpness, key, simple);

    int rows = f->y_height / 16, cols = f->y_width / 16;
    // The limits keep the walk inside the macroblock table even if the frame buffer is larger.
    if (rows > fs->mb_rows) rows = fs->mb_rows;
    if (cols > fs->mb_cols) cols = fs->mb_cols;
    int ys = f->y_stride, uvs = f->uv_stride;
    for (int r = 0; r < rows; r++) {
        const Mq7MbInfo* mi = fs->mb_info + (size_t)r * fs->mb_info_stride;
        uint8_t* y = f->y + (size_t)16 * r * ys;
        uint8_t* u = f->u + (size_t)8 * r * uvs;
        uint8_t* v = f->v + (size_t)8 * r * uvs;
        for (int c = 0; c < cols; c++, mi++, y += 16, u += 8, v += 8) {
            int index = dec->segment_enabled[1] && mi->segment_present[1]
                            ? 1 + (mi->segment_index[1] & 3)
                            : 0;
            // Level 0 skips this macroblock's own edges, but its pixels can still change when the
            // macroblock to the right or below filters the edge they share.
            if (levels[index] == 0) continue;
            const Mq7LoopFilterParams* p = &params[index];
            // Column 0 has no left neighbour and row 0 none above, so those edges are skipped.
            // Vertical edges cross no lines, so field macroblocks share this driver.
            if (c > 0) p->left_edge(y, u, v, ys, uvs, p);
            if (is_field_mb(dec, mi)) {
                // Field macroblocks call the field drivers directly in every column; only the edge
                // routines inside the set vary.
                if (r > 0) mq7_lf_mb_top_edge_field(y, u, v, ys, uvs, p);
                mq7_lf_inner_edges_field(y, u, v, ys, uvs, p);
            } else {
                if (r > 0) p->top_edge(y, u, v, ys, uvs, p);
                p->inner_edges(y, u, v, ys, uvs, p);
            }
        }
    }
}

// --- C edge routines ---

namespace {

inline int clamp_s8(int x)
{
    return x < -128 ? -128 : x > 127 ? 127 : x;
}
// Moving pixels to -128..127 lets the filter saturate as signed bytes do.
inline int signed_pixel(uint8_t p)
{
    return (int)p - 128;
}
// The argument must already be clamped to -128..127, or the cast would wrap.
inline uint8_t pixel_of(int s)
{
    return (uint8_t)(s + 128);
}

// Pointers to p3..q3 of one position: step is the distance across the edge.
struct Taps {
    uint8_t* px[8]; // p3, p2, p1, p0, q0, q1, q2, q3
    Taps(uint8_t* s, int step)
    {
        // s is q0, so k = 4 gives s itself and k = 3 gives p0, one step before it.
        for (int k = 0; k < 8; k++) px[k] = s + (k - 4) * step;
    }
    uint8_t& p(int k) { return *px[3 - k]; }
    uint8_t& q(int k) { return *px[4 + k]; }
};

// Returns true when the position should be filtered: each step between neighbours on one side is
// at most i and the step across the edge at most e. With e = 32, pixels 100 and 130 pass but 100
// and 140 do not.
bool edge_mask(Taps& t, int e, int i)
{
    return std::abs(t.p(3) - t.p(2)) <= i && std::abs(t.p(2) - t.p(1)) <= i &&
           std::abs(t.p(1) - t.p(0)) <= i && std::abs(t.q(1) - t.q(0)) <= i &&
           std::abs(t.q(2) - t.q(1)) <= i && std::abs(t.q(3) - t.q(2)) <= i &&
           std::abs(t.p(0) - t.q(0)) <= e;
}

// The comparison is strict, so a threshold of 0 makes any difference beside the edge count as high
// variance.
bool high_variance(Taps& t, int th)
{
    return std::abs(t.p(1) - t.p(0)) > th || std::abs(t.q(1) - t.q(0)) > th;
}

// Changes p0 and q0, and also p1 and q1 when variance is low. With 100 on the p side and 110 on
// the q side, a = 30 and both taps are 4, giving 104 and 106; the outer pair moves by 2, to 102
// and 108.
void inner_position(Taps& t, int e, int i, int th)
{
    if (!edge_mask(t, e, i)) return;
    bool hev = high_variance(t, th);
    int ps1 = signed_pixel(t.p(1)), ps0 = signed_pixel(t.p(0));
    int qs0 = signed_pixel(t.q(0)), qs1 = signed_pixel(t.q(1));
    int a = clamp_s8((hev ? clamp_s8(ps1 - qs1) : 0) + 3 * (qs0 - ps0));
    int f1, f2;
    mq7_lf_inner_taps(a, &f1, &f2);
    t.q(0) = pixel_of(clamp_s8(qs0 - f1));
    t.p(0) = pixel_of(clamp_s8(ps0 + f2));
    if (!hev) {
        int u = (f1 + 1) >> 1;
        t.q(1) = pixel_of(clamp_s8(qs1 - u));
        t.p(1) = pixel_of(clamp_s8(ps1 + u));
    }
}

// Low variance spreads the correction over three pixels a side, while high variance changes only
// p0 and q0. The outer difference is always included here, unlike in inner_position.
void mb_position(Taps& t, int e, int i, int th)
{
    if (!edge_mask(t, e, i)) return;
    bool hev = high_variance(t, th);
    int ps2 = signed_pixel(t.p(2)), ps1 = signed_pixel(t.p(1)), ps0 = signed_pixel(t.p(0));
    int qs0 = signed_pixel(t.q(0)), qs1 = signed_pixel(t.q(1)), qs2 = signed_pixel(t.q(2));
    int w = clamp_s8(clamp_s8(ps1 - qs1) + 3 * (qs0 - ps0));
    if (hev) {
        int f1, f2;
        mq7_lf_inner_taps(w, &f1, &f2);
        t.q(0) = pixel_of(clamp_s8(qs0 - f1));
        t.p(0) = pixel_of(clamp_s8(ps0 + f2));
        return;
    }
    // For 100 against 110, w = -10 + 30 = 20 and the three corrections are 4, 3 and 1. The pixels
    // from p2 to q2 become 101, 103, 104, 106, 107, 109.
    int a = (27 * w + 63) >> 7;
    t.q(0) = pixel_of(clamp_s8(qs0 - a));
    t.p(0) = pixel_of(clamp_s8(ps0 + a));
    a = (18 * w + 63) >> 7;
    t.q(1) = pixel_of(clamp_s8(qs1 - a));
    t.p(1) = pixel_of(clamp_s8(ps1 + a));
    a = (9 * w + 63) >> 7;
    t.q(2) = pixel_of(clamp_s8(qs2 - a));
    t.p(2) = pixel_of(clamp_s8(ps2 + a));
}

// Tests only the step across the edge, ignoring interior limits and variance, and changes only p0
// and q0.
void simple_position(Taps& t, int e)
{
    if (std::abs(t.p(0) - t.q(0)) > e) return;
    int ps1 = signed_pixel(t.p(1)), ps0 = signed_pixel(t.p(0));
    int qs0 = signed_pixel(t.q(0)), qs1 = signed_pixel(t.q(1));
    int a = clamp_s8(clamp_s8(ps1 - qs1) + 3 * (qs0 - ps0));
    int f1, f2;
    mq7_lf_inner_taps(a, &f1, &f2);
    t.q(0) = pixel_of(clamp_s8(qs0 - f1));
    t.p(0) = pixel_of(clamp_s8(ps0 + f2));
}

enum Kind { INNER, MB, SIMPLE };

// along: step between positions; across: step from one tap to the next.
void filter_edge(Kind kind, uint8_t* s, int along, int across, const int8_t* e, const int8_t* i,
                 const int8_t* t, int count)
{
    // The mask keeps the index inside the 16-byte vectors for any count.
    for (int k = 0; k < 8 * count; k++) {
        Taps taps(s + k * along, across);
        if (kind == INNER)
            inner_position(taps, e[k & 15], i[k & 15], t[k & 15]);
        else if (kind == MB)
            mb_position(taps, e[k & 15], i[k & 15], t[k & 15]);
        else
            simple_position(taps, e[k & 15]);
    }
}

} // namespace

// Splits the correction into one part subtracted from q0 and one added to p0. When a is 4 modulo
// 8, f2 is one less, so both sides don't round up together: a = 4 gives 1 and 0, a = 12 gives 2
// and 1. Clamping before the shift keeps f1 within -16..15.
void mq7_lf_inner_taps(int a, int* f1, int* f2)
{
    *f1 = clamp_s8(a + 4) >> 3;
    *f2 = (a & 7) == 4 ? *f1 - 1 : *f1;
}

// Along a horizontal edge, positions are one byte apart and taps one stride apart; the vertical
// versions swap the two steps.
void mq7_lf_inner_horiz_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                               const int8_t* t, int count)
{
    filter_edge(INNER, s, 1, stride, e, i, t, count);
}

void mq7_lf_inner_vert_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                              const int8_t* t, int count)
{
    filter_edge(INNER, s, stride, 1, e, i, t, count);
}

void mq7_lf_mb_horiz_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                            const int8_t* t, int count)
{
    filter_edge(MB, s, 1, stride, e, i, t, count);
}

void mq7_lf_mb_vert_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                           const int8_t* t, int count)
{
    filter_edge(MB, s, stride, 1, e, i, t, count);
}

// The i and t vectors are accepted only to match the slot signature; the simple filter doesn't use
// them.
void mq7_lf_simple_horiz_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                const int8_t* t, int count)
{
    filter_edge(SIMPLE, s, 1, stride, e, i, t, count);
}

void mq7_lf_simple_vert_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                               const int8_t* t, int count)
{
    filter_edge(SIMPLE, s, stride, 1, e, i, t, count);
}
