// Routine slots of the MQ7 decoder: the hot per-block routines (dequantisation, inverse
// transforms, six-tap prediction, reconstruction, loop-filter edges) and the output
// stage's add-noise, deinterlace and MMX-state clear, reached through process-wide
// pointers. mq7_select_dsp and mq7_select_common_dsp fill them once from the processor
// features (the SSE2 column, else MMX, else C; within the SSE2 column the whole-block
// six-tap filters take SSSE3 where the processor has it); callers never test the processor.
// A test picks a column by forcing a made-up processor (win_cpu_force) and selecting again.
#pragma once

#include <cstdint>

struct Mq7BlockDesc;
struct Mq7Decoder;
struct Mq7FrameState;

typedef void (*Mq7DequantFn)(Mq7BlockDesc* block);
typedef void (*Mq7IdctFn)(const int16_t* input, int16_t* output, int pitch);
typedef void (*Mq7SixtapFn)(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                            uint8_t* dst, int dst_pitch);
// Loop-filter edge: pixel pointer at q0 of the first position, stride, the edge-limit,
// interior-limit and threshold vectors (16 equal signed bytes each), 8-position groups.
typedef void (*Mq7LoopFilterEdgeFn)(uint8_t* s, int stride, const int8_t* edge_limit,
                                    const int8_t* interior_limit, const int8_t* threshold,
                                    int count);
typedef void (*Mq7ClearMmxFn)();
// Prediction plus residual of a whole macroblock from the work area (luma 16x16, then U and
// V 8x8, in the work area's raster order) into a new frame whose blocks lie in raster order.
typedef void (*Mq7ReconMbFn)(const uint8_t* predictor, const int16_t* residual, uint8_t* y,
                             uint8_t* u, uint8_t* v, int y_stride, int uv_stride);
typedef void (*Mq7ReconFn)(Mq7BlockDesc* block);
typedef void (*Mq7AddNoiseFn)(uint8_t* plane, int width, int height, int stride, int strength);
typedef void (*Mq7DeinterlaceFn)(const uint8_t* src, uint8_t* dst, int width, int height,
                                 int stride);
// The whole-frame loop filter over fs->last; NULL until a loop filter is linked in, and
// the frame driver skips the filter while it is NULL or the frame's level is 0.
typedef void (*Mq7LoopFilterFrameFn)(Mq7FrameState* fs, Mq7Decoder* dec, int level, int sharpness);

// Decoder slots (mq7_select_dsp).
extern Mq7DequantFn mq7_dequant_block;
extern Mq7IdctFn mq7_idct_dc;
extern Mq7IdctFn mq7_idct4x4;
extern Mq7SixtapFn mq7_sixtap_predict;
// The same filter over a whole 16x16 luma or 8x8 chroma block whose 4x4 blocks share one
// vector: what the 4x4 routine gives block by block, without filtering shared rows again.
extern Mq7SixtapFn mq7_sixtap_predict16x16;
extern Mq7SixtapFn mq7_sixtap_predict8x8;
extern Mq7LoopFilterEdgeFn mq7_lf_mb_vert_edge;
extern Mq7LoopFilterEdgeFn mq7_lf_mb_horiz_edge;
extern Mq7LoopFilterEdgeFn mq7_lf_inner_vert_edges_y;
extern Mq7LoopFilterEdgeFn mq7_lf_inner_horiz_edges_y;
extern Mq7LoopFilterEdgeFn mq7_lf_inner_vert_edges_uv;
extern Mq7LoopFilterEdgeFn mq7_lf_inner_horiz_edges_uv;
// Simple filter: macroblock vertical, macroblock horizontal, inner vertical, inner horizontal.
extern Mq7LoopFilterEdgeFn mq7_lf_simple_slots[4];
extern Mq7LoopFilterFrameFn mq7_loop_filter_frame_slot;

// Common slots (mq7_select_common_dsp).
extern Mq7ClearMmxFn mq7_clear_mmx_state;
extern Mq7ReconFn mq7_recon_block_y;
extern Mq7ReconFn mq7_recon_block_uv;
// NULL where the column has no whole-macroblock routine: the blocks are then reconstructed one by one.
extern Mq7ReconMbFn mq7_recon_mb;
extern Mq7AddNoiseFn mq7_add_noise;
extern Mq7DeinterlaceFn mq7_deinterlace_plane;

// Column a selection took: 0 C, 1 MMX, 2 SSE2 (for tests and benchmarks).
enum { MQ7_DSP_C = 0, MQ7_DSP_MMX = 1, MQ7_DSP_SSE2 = 2 };
extern int mq7_dsp_column;

void mq7_get_cpu_flags(int* mmx, int* sse, int* sse2);
// 1 when cpuid reports SSSE3: the SSE2 column then takes the SSSE3 whole-block filters.
int mq7_cpu_has_ssse3();
void mq7_select_dsp();
void mq7_select_common_dsp();
void mq7_no_emms();
void mq7_emms();

// Variants of the block routines.
void mq7_dequant_block_c(Mq7BlockDesc* b);
void mq7_dequant_block_mmx(Mq7BlockDesc* b);
void mq7_idct4x4_c(const int16_t* input, int16_t* output, int pitch);
void mq7_idct4x4_mmx(const int16_t* input, int16_t* output, int pitch);
void mq7_idct_dc_c(const int16_t* input, int16_t* output, int pitch);
void mq7_idct_dc_mmx(const int16_t* input, int16_t* output, int pitch);
void mq7_recon_block_y_c(Mq7BlockDesc* b);
void mq7_recon_block_uv_c(Mq7BlockDesc* b);
void mq7_recon_block_y_mmx(Mq7BlockDesc* b);
void mq7_recon_block_uv_mmx(Mq7BlockDesc* b);
void mq7_recon_mb_sse2(const uint8_t* predictor, const int16_t* residual, uint8_t* y, uint8_t* u,
                       uint8_t* v, int y_stride, int uv_stride);
void mq7_dequant_block_sse2(Mq7BlockDesc* b);
void mq7_idct4x4_sse2(const int16_t* input, int16_t* output, int pitch);
void mq7_idct_dc_sse2(const int16_t* input, int16_t* output, int pitch);
void mq7_sixtap_predict_c(const uint8_t* src, int src_pitch, int xoffset, int yoffset, uint8_t* dst,
                          int dst_pitch);
void mq7_sixtap_predict_mmx(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                            uint8_t* dst, int dst_pitch);
void mq7_sixtap_predict16x16_c(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                               uint8_t* dst, int dst_pitch);
void mq7_sixtap_predict8x8_c(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                             uint8_t* dst, int dst_pitch);
void mq7_sixtap_predict16x16_mmx(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                 uint8_t* dst, int dst_pitch);
void mq7_sixtap_predict8x8_mmx(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                               uint8_t* dst, int dst_pitch);
void mq7_sixtap_predict16x16_sse2(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                  uint8_t* dst, int dst_pitch);
void mq7_sixtap_predict8x8_sse2(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                uint8_t* dst, int dst_pitch);
void mq7_sixtap_predict16x16_ssse3(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                   uint8_t* dst, int dst_pitch);
void mq7_sixtap_predict8x8_ssse3(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                 uint8_t* dst, int dst_pitch);
void mq7_sixtap_2d_c(const uint8_t* src, uint8_t* dst, int src_pitch, int dst_pitch,
                     const int16_t* htaps, const int16_t* vtaps);
void mq7_sixtap_pass1_c(const uint8_t* src, int* out, int src_pitch, int pixel_step, int rows,
                        int cols, const int16_t* taps);
void mq7_sixtap_pass2_c(const int* src, uint8_t* dst, int dst_pitch, int src_pitch, int pixel_step,
                        int rows, int cols, const int16_t* taps);

extern const int16_t mq7_sixtap_filters[8][6];
