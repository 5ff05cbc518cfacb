// MQ7 post-processing: the three steps the output stage chooses from (deblocking, full =
// deblocking plus dithered smoothing, smoothing), their filters, add noise, deinterlace and
// the statistics text. Each step reads the last decoded frame and writes the
// post-processing frame of the same layout; the decoder's reference frames are never
// written. Frames carry a 36-pixel border, which the filters read and write as documented.
//
// Random numbers (dither offsets, noise) come from the C library's rand() unless a test
// installs its own source with mq7_pp_set_random.
#pragma once

#include <cstdint>

#include "decoder_framework/yv12_buffer.h"

// --- steps (source = last decoded frame, destination = post-processing frame) ---
void mq7_deblock(const Yv12Buffer* src, Yv12Buffer* dst, int q);
void mq7_postproc_full(const Yv12Buffer* src, Yv12Buffer* dst, int q);
void mq7_postproc_smooth(const Yv12Buffer* src, Yv12Buffer* dst, int q);

// --- deblocking ---
// Strength of the deblocking threshold for a quality value; kept within int range.
int mq7_pp_strength(int x);

typedef void (*Mq7DeblockDownFn)(const uint8_t* src, uint8_t* dst, int stride, int height,
                                 int width, int threshold);
typedef void (*Mq7DeblockAcrossFn)(uint8_t* plane, int stride, int height, int width,
                                   int threshold);
// Slots of the two passes: MMX when the processor has it, else C (same bytes).
extern Mq7DeblockDownFn mq7_pp_deblock_down;
extern Mq7DeblockAcrossFn mq7_pp_deblock_across;
void mq7_pp_deblock_down_c(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                           int threshold);
void mq7_pp_deblock_across_c(uint8_t* plane, int stride, int height, int width, int threshold);
void mq7_pp_deblock_down_mmx(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                             int threshold);
void mq7_pp_deblock_across_mmx(uint8_t* plane, int stride, int height, int width, int threshold);

// Fills the post-processing slots (deblocking passes, and add noise and deinterlace of
// mq7_dsp.h) for a column: MQ7_DSP_C, MQ7_DSP_MMX or MQ7_DSP_SSE2.
void mq7_select_pp_column(int column);

// --- smoothing ---
int mq7_pp_variance_limit(int q);
void mq7_pp_smooth_across(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                          int q);
void mq7_pp_smooth_across_dither(uint8_t* plane, int stride, int height, int width, int q);
void mq7_pp_smooth_down(uint8_t* plane, int stride, int height, int width, int q);
void mq7_pp_filter_chroma(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                          int threshold);
extern const uint8_t mq7_pp_dither[318];

// --- add noise and deinterlace ---
enum { MQ7_NOISE_SAMPLES = 2048 };
double mq7_gaussian(double sigma, double mu, double x);
// Builds the distribution (256 values) and the sample table (2048 values, then its first
// 16 repeated so that a SIMD group read at any start stays inside); returns m, the
// largest noise magnitude.
int mq7_noise_tables(int strength, int8_t distribution[256],
                     int8_t samples[MQ7_NOISE_SAMPLES + 16]);
void mq7_add_noise_c(uint8_t* plane, int width, int height, int stride, int strength);
void mq7_add_noise_mmx(uint8_t* plane, int width, int height, int stride, int strength);
void mq7_add_noise_sse2(uint8_t* plane, int width, int height, int stride, int strength);
void mq7_deinterlace_plane_c(const uint8_t* src, uint8_t* dst, int width, int height, int stride);
void mq7_deinterlace_plane_mmx(const uint8_t* src, uint8_t* dst, int width, int height, int stride);
void mq7_deinterlace_plane_sse2(const uint8_t* src, uint8_t* dst, int width, int height,
                                int stride);

// --- random source ---
typedef int (*Mq7RandomFn)(void* ctx);
// NULL goes back to rand().
void mq7_pp_set_random(Mq7RandomFn fn, void* ctx);
int mq7_pp_random();

// --- statistics text ---
// White-on-black 5x5 glyphs into the luma plane from its top-left pixel, 7 pixels apart;
// nothing is drawn at or beyond width columns or height rows.
void mq7_draw_text(const char* text, uint8_t* plane, int stride, int width, int height);
extern const uint32_t mq7_font[59];
