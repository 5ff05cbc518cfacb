// Post-processing filters of the MQ6 decoder: deblocking over the 8x8 grid, deringing
// inside blocks, the light edge pass of level 8, film-grain noise, vertical deinterlace
// and the luma clamp. The driver (mq6d_postprocess) and the frame layer reach the hot
// routines through mq6_pp_dsp (mq6_slots.h); every variant of a slot gives the pixels of
// its plain twin except the MMX edge filters, which count a step of 255 as flat.
#pragma once

#include <cstdint>

#include "decoder_framework/yv12_buffer.h"

struct Mq6Decoder;
struct Mq6PostProcState;

extern const int32_t mq6_pp_deblock_limits[64];
extern const int32_t mq6_dering_strength[64];
extern const int32_t mq6_dering_edge_weight[64];

// Driver: runs the steps of `level` from last_frame into pp_frame (see the .cpp table).
void mq6d_postprocess(Mq6Decoder* dec, uint32_t frame_type, int32_t level, int32_t q);

// Deblocking.
void mq6d_deblock(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst);
void mq6d_deblock_interlaced(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst);
void mq6d_pp_set_bound_table(Mq6PostProcState* state);
int32_t* mq6d_pp_build_bound_table_c(Mq6PostProcState* state, int32_t limit);
int32_t* mq6d_pp_build_bound_table_mmx(Mq6PostProcState* state, int32_t limit);
void mq6d_pp_deblock_plane(Mq6PostProcState* state, int32_t stride, int32_t first_block,
                           int32_t block_cols, int32_t block_rows, const uint8_t* src,
                           uint8_t* dst);
void mq6d_pp_deblock_band_c(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst,
                            int32_t stride, int32_t block_cols, int32_t first_block,
                            const int32_t* limits);
void mq6d_pp_deblock_band_mmx(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst,
                              int32_t stride, int32_t block_cols, int32_t first_block,
                              const int32_t* limits);
void mq6d_pp_deblock_plane_tail(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst,
                                int32_t stride, int32_t block_cols, int32_t first_block,
                                const int32_t* limits);

// Deringing.
void mq6d_dering(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst);
void mq6d_dering_interlaced(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst);
void mq6d_pp_copy_block8(const uint8_t* src, uint8_t* dst, int32_t stride);
void mq6d_dering_high_c(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst, int32_t stride,
                        int32_t q, const int32_t* strength);
void mq6d_dering_mid_c(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst, int32_t stride,
                       int32_t q, const int32_t* strength);
void mq6d_dering_high_mmx(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst, int32_t stride,
                          int32_t q, const int32_t* strength);
void mq6d_dering_mid_mmx(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst, int32_t stride,
                         int32_t q, const int32_t* strength);
void mq6d_dering_high_sse2(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst,
                           int32_t stride, int32_t q, const int32_t* strength);
void mq6d_dering_mid_sse2(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst, int32_t stride,
                          int32_t q, const int32_t* strength);

// Level-8 edge pass.
void mq6d_loop_filter_pass(Mq6Decoder* dec, const Yv12Buffer* src, Yv12Buffer* dst);
void mq6d_pp_filter_vert_edge_c(Mq6PostProcState* state, uint8_t* x0, int32_t stride,
                                const int32_t* bound);
void mq6d_pp_filter_horiz_edge_c(Mq6PostProcState* state, uint8_t* x2, int32_t stride,
                                 const int32_t* bound);
void mq6d_pp_filter_vert_edge_mmx(Mq6PostProcState* state, uint8_t* x0, int32_t stride,
                                  const int32_t* bound);
void mq6d_pp_filter_horiz_edge_mmx(Mq6PostProcState* state, uint8_t* x2, int32_t stride,
                                   const int32_t* bound);

// Noise, deinterlace, luma clamp.
typedef int (*Mq6RandFn)();
// The generator the noise draws from (the C library's rand unless a test injects one);
// NULL puts rand back.
void mq6d_set_rand_source(Mq6RandFn fn);
int mq6d_rand();
// The 256-entry noise table for q; returns its first (most negative) value.
int32_t mq6d_build_noise_table(int32_t q, int8_t table[256]);
// Noise rows hold this many values; a row longer than the buffer wraps around it.
enum { MQ6_NOISE_VALUES = 2048 };
void mq6d_add_noise_c(uint8_t* luma, int32_t width, int32_t height, int32_t stride, int32_t q);
void mq6d_add_noise_mmx(uint8_t* luma, int32_t width, int32_t height, int32_t stride, int32_t q);
void mq6d_add_noise_sse2(uint8_t* luma, int32_t width, int32_t height, int32_t stride, int32_t q);
void mq6d_deinterlace_c(Yv12Buffer* src, Yv12Buffer* dst);
void mq6d_deinterlace_mmx(Yv12Buffer* src, Yv12Buffer* dst);
void mq6d_deinterlace_sse2(Yv12Buffer* src, Yv12Buffer* dst);
void mq6d_clamp_luma_c(int32_t low, int32_t high, Yv12Buffer* frame, Yv12Buffer* same_frame);
void mq6d_clamp_luma_mmx(int32_t low, int32_t high, Yv12Buffer* frame, Yv12Buffer* same_frame);
void mq6d_clamp_luma_sse2(int32_t low, int32_t high, Yv12Buffer* frame, Yv12Buffer* same_frame);
