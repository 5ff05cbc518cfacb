/*
 * Smooths the edges between 8x8 blocks, plane by plane, and measures on the way how busy each
 * block is. A band filters the horizontal edge below one block row from the source, then that
 * row's vertical edges in the destination, where the first result already lies; a tail pass
 * handles the vertical edges of the last row. Both filters share one line routine, which picks a
 * strong low-pass or a small correction bounded by the table in state->bound. The activity sums
 * stay in block_activity, where the deringing filter reads them.
 */
#include <cstdlib>
#include <cstring>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"
#include "mq6_decoder/mq6_slots.h"

// Correction limit by state->q, which must lie in 0..63. The last three entries are 0, which makes
// the bound table all zeros, so the weak correction then changes nothing.
const int32_t mq6_pp_deblock_limits[64] = {
    15, 15, 15, 15, 10, 10, 10, 10, 10, 10, 10, 10, 10, 9, 8, 8, 8, 8, 8, 8, 8, 8,
    8,  8,  8,  7,  7,  7,  7,  7,  7,  7,  6,  6,  6,  6, 5, 5, 5, 5, 5, 4, 4, 4,
    4,  4,  4,  3,  3,  3,  3,  3,  3,  2,  2,  2,  2,  2, 1, 1, 1, 0, 0, 0};

namespace {

// The ten samples of one line across an edge, s4 and s5 beside it.
struct EdgeLine {
    int32_t s[10];
};

// Copies the line from five samples before p to four after it, so filter_line can write over the
// same samples without disturbing its input.
inline EdgeLine read_line(const uint8_t* p, int32_t step)
{
    EdgeLine l;
    for (int i = 0; i < 10; i++) l.s[i] = p[(i - 5) * step];
    return l;
}

inline int32_t near_sum(const EdgeLine& l)
{
    return std::abs(l.s[1] - l.s[0]) + std::abs(l.s[2] - l.s[1]) + std::abs(l.s[3] - l.s[2]) +
           std::abs(l.s[4] - l.s[3]);
}

inline int32_t far_sum(const EdgeLine& l)
{
    return std::abs(l.s[6] - l.s[5]) + std::abs(l.s[7] - l.s[6]) + std::abs(l.s[8] - l.s[7]) +
           std::abs(l.s[9] - l.s[8]);
}

// Writes s1..s8 of the line at dst (s5 at dst): the strong low-pass where both sides are
// smooth and the step small, else the bounded correction of s4 and s5.
void filter_line(const EdgeLine& l, uint8_t* dst, int32_t step, int32_t up, int32_t down,
                 int32_t flat_limit, int32_t smooth_limit, const int32_t* bound)
{
    const int32_t* s = l.s;
    int32_t o[10];
    std::memcpy(o, s, sizeof o);
    // Strong filtering needs both sides smooth and a small step, so that a real picture edge or
    // texture is not blurred away.
    if (up < smooth_limit && down < smooth_limit && std::abs(s[5] - s[4]) < flat_limit) {
        // The weights of each sum add up to 8, and the 4 rounds. Near the ends s0 and s9 are
        // counted several times in place of samples beyond the line.
        o[1] = (3 * s[0] + 2 * s[1] + s[2] + s[3] + s[4] + 4) >> 3;
        o[2] = (2 * s[0] + s[1] + 2 * s[2] + s[3] + s[4] + s[5] + 4) >> 3;
        o[3] = (s[0] + s[1] + s[2] + 2 * s[3] + s[4] + s[5] + s[6] + 4) >> 3;
        o[4] = (s[1] + s[2] + s[3] + 2 * s[4] + s[5] + s[6] + s[7] + 4) >> 3;
        o[5] = (s[2] + s[3] + s[4] + 2 * s[5] + s[6] + s[7] + s[8] + 4) >> 3;
        o[6] = (s[3] + s[4] + s[5] + 2 * s[6] + s[7] + s[8] + s[9] + 4) >> 3;
        o[7] = (s[4] + s[5] + s[6] + 2 * s[7] + s[8] + 2 * s[9] + 4) >> 3;
        o[8] = (s[5] + s[6] + s[7] + 2 * s[8] + 3 * s[9] + 4) >> 3;
    } else {
        // The index stays within -127..128. Samples 100, 100, 108, 108 in s3..s6 give (24 - 8 + 4)
        // >> 3 = 2, so with a limit above 2 the step of 8 becomes 102 to 106.
        int32_t f = bound[(3 * (s[5] - s[4]) + s[3] - s[6] + 4) >> 3];
        o[4] = mq6_clamp255[s[4] + f];
        o[5] = mq6_clamp255[s[5] - f];
    }
    // Unchanged samples are written too, since dst may be another frame that still lacks them.
    for (int i = 1; i <= 8; i++) dst[(i - 5) * step] = (uint8_t)o[i];
}

inline int32_t min255(int32_t v)
{
    return v < 255 ? v : 255;
}

} // namespace

// Builds a tent: small steps are corrected in full, larger ones less and less, and steps of twice
// the limit or more not at all. With limit 4, 3 gives 3, 6 gives 2, -6 gives -2 and 8 gives 0.
int32_t* mq6d_pp_build_bound_table_c(Mq6PostProcState* state, int32_t limit)
{
    int32_t* mid = state->bound_storage + 256;
    std::memset(state->bound_storage, 0, 512 * sizeof(int32_t));
    for (int32_t d = -255; d <= 255; d++) {
        int32_t a = std::abs(d), sign = d < 0 ? -1 : 1;
        mid[d] = a < limit ? d : a < 2 * limit ? sign * (2 * limit - a) : 0;
    }
    return mid;
}

// Must run after q changes and before the plain band or the tail, as both read state->bound.
void mq6d_pp_set_bound_table(Mq6PostProcState* state)
{
    state->bound = mq6d_pp_build_bound_table_c(state, mq6_pp_deblock_limits[state->q]);
}

void mq6d_pp_deblock_band_c(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst,
                            int32_t stride, int32_t block_cols, int32_t first_block,
                            const int32_t* limits)
{
    const int32_t flat = limits[state->q];
    const int32_t smooth = (3 * flat) >> 2;
    int32_t* act = state->block_activity;
    for (int32_t j = 0; j < block_cols; j++) {
        // a is the block above the horizontal edge and b the one below it.
        int32_t a = first_block + j, b = a + block_cols;
        for (int32_t x = 8 * j; x < 8 * j + 8; x++) {
            EdgeLine l = read_line(src + x, stride);
            int32_t up = near_sum(l), down = far_sum(l);
            // Capping each line at 255 keeps one hard edge from dominating. A block collects from
            // up to four edges of eight lines, so its sum is at most 32 * 255 = 8160.
            act[a] += min255(up);
            act[b] += min255(down);
            filter_line(l, dst + x, stride, up, down, flat, smooth, state->bound);
        }
        // Column 0 has no block to its left, hence no vertical edge.
        if (j == 0) continue;
        // These eight rows are complete in dst by now: the upper four came from the previous band
        // or the initial copy, the lower four from the loop above. Edges must go left to right, as
        // each reads one sample that the edge before it wrote.
        for (int32_t r = -8; r < 0; r++) {
            uint8_t* p = dst + r * stride + 8 * j;
            EdgeLine l = read_line(p, 1);
            int32_t left = near_sum(l), right = far_sum(l);
            act[a - 1] += min255(left);
            act[a] += min255(right);
            filter_line(l, p, 1, left, right, flat, smooth, state->bound);
        }
    }
}

void mq6d_pp_deblock_plane_tail(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst,
                                int32_t stride, int32_t block_cols, int32_t, const int32_t* limits)
{
    const int32_t flat = limits[state->q];
    // This limit grows with the square of the flat limit, unlike the band's: a flat limit of 40
    // gives 150 here and 30 there.
    const int32_t smooth = (3 * flat * flat) >> 5;
    for (int32_t j = 1; j < block_cols; j++)
        for (int32_t r = 0; r < 8; r++) {
            EdgeLine l = read_line(src + r * stride + 8 * j, 1);
            filter_line(l, dst + r * stride + 8 * j, 1, near_sum(l), far_sum(l), flat, smooth,
                        state->bound);
        }
}

void mq6d_pp_deblock_plane(Mq6PostProcState* state, int32_t stride, int32_t first_block,
                           int32_t block_cols, int32_t block_rows, const uint8_t* src, uint8_t* dst)
{
    if (block_rows <= 0 || block_cols <= 0) return;
    // The first band writes from row 4 down, so the top four rows have to come from the source.
    for (int32_t r = 0; r < 4; r++) std::memcpy(dst + r * stride, src + r * stride, (size_t)stride);
    // Band 1 filters the edge between rows 7 and 8, writing rows 4 to 11, and then the vertical
    // edges of rows 0 to 7.
    for (int32_t k = 1; k < block_rows; k++)
        mq6_pp_dsp.deblock_band(state, src + 8 * k * stride, dst + 8 * k * stride, stride,
                                block_cols, first_block + (k - 1) * block_cols, mq6_pp_flat_limits);
    // No band reaches the last four rows, and the tail leaves the outermost four columns on each
    // side alone.
    for (int32_t r = 8 * block_rows - 4; r < 8 * block_rows; r++)
        std::memcpy(dst + r * stride, src + r * stride, (size_t)stride);
    int32_t last = 8 * (block_rows - 1) * stride;
    mq6d_pp_deblock_plane_tail(state, src + last, dst + last, stride, block_cols,
                               first_block + (block_rows - 1) * block_cols, mq6_pp_flat_limits);
}

namespace {

void deblock_frame(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst, bool fields)
{
    Mq6PostProcState* s = dec->pp_state;
    int32_t rows = src->y_height / 8, cols = src->y_width / 8, n = rows * cols;
    // The bands add to the counters, so they start from zero for each frame. A 352x288 picture has
    // 1584 luma blocks, U from 1584 and V from 1980, 2376 in all.
    std::memset(s->block_activity, 0, (size_t)(n + 2 * (n / 4)) * sizeof(int32_t));
    mq6d_pp_set_bound_table(s);
    int32_t ys = src->y_stride, uvs = src->uv_stride;
    if (fields) {
        // Each field is filtered as a plane of half the rows at twice the stride, and the second
        // field's counters start at n / 2. Chroma is filtered as a whole frame in either case.
        mq6d_pp_deblock_plane(s, 2 * ys, 0, cols, rows / 2, src->y, dst->y);
        mq6d_pp_deblock_plane(s, 2 * ys, n / 2, cols, rows / 2, src->y + ys, dst->y + ys);
    } else {
        mq6d_pp_deblock_plane(s, ys, 0, cols, rows, src->y, dst->y);
    }
    mq6d_pp_deblock_plane(s, uvs, n, cols / 2, rows / 2, src->u, dst->u);
    mq6d_pp_deblock_plane(s, uvs, n + n / 4, cols / 2, rows / 2, src->v, dst->v);
}

} // namespace

void mq6d_deblock(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst)
{
    deblock_frame(dec, src, dst, false);
}

void mq6d_deblock_interlaced(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst)
{
    deblock_frame(dec, src, dst, true);
}
