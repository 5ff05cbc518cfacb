/*
 * Light deblocking of whole planes over the 8x8 grid: a row of blocks is copied to the
 * destination, then its edges are smoothed there in place. mq6d_loop_filter_pass builds one bound
 * table from the state's q and runs the same pass over Y, U and V. The pass reaches the edge
 * filters through mq6_pp_dsp; the plain ones here apply one four-pixel filter to eight lines.
 */
#include <cstring>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"
#include "mq6_decoder/mq6_slots.h"

namespace {

inline int32_t absi(int32_t v)
{
    return v < 0 ? -v : v;
}

// x0 x1 | x2 x3 at p, p + step, p + 2 step, p + 3 step.
inline void edge_filter(uint8_t* p, int32_t step, const int32_t* bound)
{
    int32_t x0 = p[0], x1 = p[step], x2 = p[2 * step], x3 = p[3 * step];
    bool flat = absi(x0 - x1) <= 1 && absi(x2 - x3) <= 1;
    int32_t v = flat ? 3 * (x2 - x1) : x0 - x3 + 3 * (x2 - x1);
    // v lies in -1020..1020, so the index runs from -127 to 128 and bound must point inside its
    // table, not at its start. For 100 100 | 108 108, v is 24 and the index 3; if bound gives 3
    // there, the result is 101 103 | 105 107.
    int32_t f = bound[(v + 4) >> 3];
    p[step] = mq6_clamp255[x1 + f];
    p[2 * step] = mq6_clamp255[x2 - f];
    if (flat) {
        int32_t h = f >> 1;
        p[0] = mq6_clamp255[x0 + h];
        p[3 * step] = mq6_clamp255[x3 - h];
    }
}

void edge_pass_plane(Mq6PostProcState* s, const int32_t* bound, const uint8_t* src, uint8_t* dst,
                     int32_t stride, int32_t cols, int32_t rows)
{
    for (int32_t i = 0; i < rows; i++) {
        for (int32_t r = 8 * i; r < 8 * i + 8; r++)
            std::memcpy(dst + r * stride, src + r * stride, (size_t)stride);
        uint8_t* row = dst + 8 * i * stride;
        if (i > 0) mq6_pp_dsp.filter_horiz_edge(s, row, stride, bound);
        for (int32_t j = 1; j < cols; j++) {
            // This changes the last two columns of block j - 1, whose top edge is already done;
            // swapping the order changes pixels where edges cross.
            mq6_pp_dsp.filter_vert_edge(s, row + 8 * j - 2, stride, bound);
            if (i > 0) mq6_pp_dsp.filter_horiz_edge(s, row + 8 * j, stride, bound);
        }
    }
}

} // namespace

void mq6d_pp_filter_vert_edge_c(Mq6PostProcState*, uint8_t* x0, int32_t stride,
                                const int32_t* bound)
{
    for (int r = 0; r < 8; r++) edge_filter(x0 + r * stride, 1, bound);
}

void mq6d_pp_filter_horiz_edge_c(Mq6PostProcState*, uint8_t* x2, int32_t stride,
                                 const int32_t* bound)
{
    for (int c = 0; c < 8; c++) edge_filter(x2 + c - 2 * stride, stride, bound);
}

void mq6d_loop_filter_pass(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst)
{
    Mq6PostProcState* s = dec->pp_state;
    const int32_t* bound = mq6_pp_dsp.build_bound_table(s, mq6_pp_deblock_limits[s->q]);
    edge_pass_plane(s, bound, src->y, dst->y, src->y_stride, src->y_width / 8, src->y_height / 8);
    edge_pass_plane(s, bound, src->u, dst->u, src->uv_stride, src->uv_width / 8,
                    src->uv_height / 8);
    edge_pass_plane(s, bound, src->v, dst->v, src->uv_stride, src->uv_width / 8,
                    src->uv_height / 8);
}
