// MQ7 loop filter: smooths the block edges of each decoded frame in place, before the frame
// becomes the reference and is shown. mq7_loop_filter_frame walks the macroblocks in raster
// order (left edge, top edge, then the inner edges) with the frame's level or a segment's;
// the edge routines are reached through slots that mq7_select_lf_column fills once from the
// processor features (C, MMX or SSE2), so callers never test the processor themselves.
#pragma once

#include <cstdint>

#include "mq7_decoder/mq7_dsp.h"

struct Mq7Decoder;
struct Mq7FrameState;

// The edge routines have the slot signature of mq7_dsp.h: s points at q0 of the first
// position; count = groups of 8 positions (2 luma, 1 chroma); the three vectors hold 16
// equal bytes each.
typedef Mq7LoopFilterEdgeFn Mq7LfEdgeFn;
struct Mq7LoopFilterParams;
// A macroblock's edge driver (the form of mq7_lf_mb_left_edge and the others below).
typedef void (*Mq7LfMbFn)(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                          const Mq7LoopFilterParams* p);
// The drivers the frame filter calls for frame macroblocks: the generic ones below in the C
// and MMX columns and for the simple filter, whole-macroblock SSE2 ones in the SSE2 column.
extern Mq7LfMbFn mq7_lf_left_edge_mb;
extern Mq7LfMbFn mq7_lf_top_edge_mb;
extern Mq7LfMbFn mq7_lf_inner_edges_mb;

// Thresholds of one level index as 16-byte vectors, aligned for the SSE2 loads.
struct alignas(16) Mq7LoopFilterParams {
    int8_t y_interior[16];
    int8_t y_inner_limit[16];
    int8_t y_inner_threshold[16];
    int8_t y_mb_limit[16];
    int8_t y_mb_threshold[16];
    int8_t uv_interior[16];
    int8_t uv_inner_limit[16];
    int8_t uv_inner_threshold[16];
    int8_t uv_mb_limit[16];
    int8_t uv_mb_threshold[16];
    Mq7LfEdgeFn mb_vert;
    Mq7LfEdgeFn mb_horiz;
    Mq7LfEdgeFn inner_vert_y;
    Mq7LfEdgeFn inner_horiz_y;
    Mq7LfEdgeFn inner_vert_uv;
    Mq7LfEdgeFn inner_horiz_uv;
    Mq7LfMbFn left_edge;
    Mq7LfMbFn top_edge;
    Mq7LfMbFn inner_edges;
};

// Fills the loop-filter slots of mq7_dsp.h for a column (MQ7_DSP_C, _MMX or _SSE2); the
// decoder's selection calls it, tests and benchmarks call it to pick a column.
void mq7_select_lf_column(int column);

// Filters fs->last in place with frame level (1-63) and sharpness (0-7).
void mq7_loop_filter_frame(Mq7FrameState* fs, Mq7Decoder* dec, int level, int sharpness);

// Parameter set for one level; key_frame selects the threshold table.
void mq7_lf_build_params(Mq7LoopFilterParams* p, int level, int sharpness, int key_frame,
                         int simple);
int mq7_lf_interior_limit(int level, int sharpness);
int mq7_lf_threshold(int level, int key_frame);

// Edge drivers at a macroblock's top-left pixel of each plane.
void mq7_lf_mb_left_edge(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                         const Mq7LoopFilterParams* p);
void mq7_lf_mb_top_edge(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                        const Mq7LoopFilterParams* p);
void mq7_lf_mb_top_edge_field(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                              const Mq7LoopFilterParams* p);
void mq7_lf_inner_edges(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                        const Mq7LoopFilterParams* p);
void mq7_lf_inner_edges_field(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                              const Mq7LoopFilterParams* p);

// The same edges, in the same order, 16 positions a step.
void mq7_lf_mb_left_edge_sse2(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                              const Mq7LoopFilterParams* p);
void mq7_lf_mb_top_edge_sse2(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                             const Mq7LoopFilterParams* p);
void mq7_lf_inner_edges_sse2(uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int uv_stride,
                             const Mq7LoopFilterParams* p);

// The routines of the slots.
void mq7_lf_inner_horiz_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                               const int8_t* t, int count);
void mq7_lf_inner_vert_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                              const int8_t* t, int count);
void mq7_lf_mb_horiz_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                            const int8_t* t, int count);
void mq7_lf_mb_vert_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                           const int8_t* t, int count);
void mq7_lf_simple_horiz_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                const int8_t* t, int count);
void mq7_lf_simple_vert_edge_c(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                               const int8_t* t, int count);
void mq7_lf_inner_horiz_edge_mmx(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                 const int8_t* t, int count);
void mq7_lf_inner_vert_edge_mmx(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                const int8_t* t, int count);
void mq7_lf_mb_horiz_edge_mmx(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                              const int8_t* t, int count);
void mq7_lf_mb_vert_edge_mmx(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                             const int8_t* t, int count);
// 16 positions for a count of 2, 8 for a count of 1.
void mq7_lf_mb_horiz_edge_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                               const int8_t* t, int count);
void mq7_lf_mb_vert_edge_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                              const int8_t* t, int count);
void mq7_lf_inner_horiz_edge_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                  const int8_t* t, int count);
void mq7_lf_inner_vert_edge_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                 const int8_t* t, int count);
void mq7_lf_inner_horiz_edges_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                   const int8_t* t, int count);
void mq7_lf_inner_vert_edges_sse2(uint8_t* s, int stride, const int8_t* e, const int8_t* i,
                                  const int8_t* t, int count);

// The per-position arithmetic of the normal inner filter, for tests of its worked values.
void mq7_lf_inner_taps(int a, int* f1, int* f2);
