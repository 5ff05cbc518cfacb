// Post-processing steps, the deblocking strength and the C deblocking passes.
#include "mq7_decoder/mq7_postproc.h"

#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mq7_decoder/mq7_dsp.h"

Mq7DeblockDownFn mq7_pp_deblock_down = mq7_pp_deblock_down_c;
Mq7DeblockAcrossFn mq7_pp_deblock_across = mq7_pp_deblock_across_c;

void mq7_select_pp_column(int column)
{
    bool simd = column != MQ7_DSP_C;
    mq7_pp_deblock_down = simd ? mq7_pp_deblock_down_mmx : mq7_pp_deblock_down_c;
    mq7_pp_deblock_across = simd ? mq7_pp_deblock_across_mmx : mq7_pp_deblock_across_c;
    mq7_add_noise = column == MQ7_DSP_SSE2 ? mq7_add_noise_sse2
                    : simd                 ? mq7_add_noise_mmx
                                           : mq7_add_noise_c;
    mq7_deinterlace_plane = column == MQ7_DSP_SSE2 ? mq7_deinterlace_plane_sse2
                            : simd                 ? mq7_deinterlace_plane_mmx
                                                   : mq7_deinterlace_plane_c;
}

// --- random source ---

static Mq7RandomFn random_fn;
static void* random_ctx;

void mq7_pp_set_random(Mq7RandomFn fn, void* ctx)
{
    random_fn = fn;
    random_ctx = ctx;
}

int mq7_pp_random()
{
    return random_fn ? random_fn(random_ctx) : std::rand();
}

// --- strength ---

int mq7_pp_strength(int x)
{
    double v = ((6e-05 * x * x * x + 0.0065) - 0.0067 * x * x) + 0.306 * x + 0.5;
    // Large levels times large q leave the int range; the conversion is kept defined.
    if (v >= (double)INT_MAX) return INT_MAX;
    if (v <= (double)INT_MIN) return INT_MIN;
    return (int)v;
}

// --- steps ---

static void deblock_plane(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                          int s, bool both)
{
    mq7_pp_deblock_down(src, dst, stride, height, width, s);
    if (both) mq7_pp_deblock_across(dst, stride, height, width, s);
}

void mq7_deblock(const Yv12Buffer* src, Yv12Buffer* dst, int q)
{
    int s = mq7_pp_strength(q);
    deblock_plane(src->y, dst->y, src->y_stride, src->y_height, src->y_width, s, true);
    deblock_plane(src->u, dst->u, src->uv_stride, src->uv_height, src->uv_width, s, true);
    deblock_plane(src->v, dst->v, src->uv_stride, src->uv_height, src->uv_width, s, true);
}

void mq7_postproc_full(const Yv12Buffer* src, Yv12Buffer* dst, int q)
{
    int s = mq7_pp_strength(q);
    deblock_plane(src->y, dst->y, src->y_stride, src->y_height, src->y_width, s, true);
    // Chroma gets the horizontal pass only at this level.
    deblock_plane(src->u, dst->u, src->uv_stride, src->uv_height, src->uv_width, s, false);
    deblock_plane(src->v, dst->v, src->uv_stride, src->uv_height, src->uv_width, s, false);
    int t = (3 * q) / 2;
    mq7_pp_smooth_across_dither(dst->y, src->y_stride, src->y_height, src->y_width, t);
    mq7_pp_smooth_down(dst->y, src->y_stride, src->y_height, src->y_width, t);
}

void mq7_postproc_smooth(const Yv12Buffer* src, Yv12Buffer* dst, int q)
{
    mq7_pp_smooth_across(src->y, dst->y, src->y_stride, src->y_height, src->y_width, q);
    mq7_pp_smooth_down(dst->y, src->y_stride, src->y_height, src->y_width, q);
    mq7_pp_filter_chroma(src->u, dst->u, src->uv_stride, src->uv_height, src->uv_width, q);
    mq7_pp_filter_chroma(src->v, dst->v, src->uv_stride, src->uv_height, src->uv_width, q);
}

// --- C deblocking passes ---

// The 5-tap value at c with neighbours n[0..3], or c when a neighbour is too far from it.
static inline uint8_t deblock_tap(int c, int n0, int n1, int n2, int n3, int threshold)
{
    if (std::abs(n0 - c) > threshold || std::abs(n1 - c) > threshold ||
        std::abs(n2 - c) > threshold || std::abs(n3 - c) > threshold)
        return (uint8_t)c;
    return (uint8_t)((16 * (n0 + n1 + n2 + n3) + 64 * c + 64) >> 7);
}

// The threshold compares as its low 16 bits taken as a signed number.
static inline int threshold16(int threshold)
{
    return (int16_t)(uint16_t)(unsigned)threshold;
}

void mq7_pp_deblock_down_c(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                           int threshold)
{
    int t = threshold16(threshold);
    int w4 = (width + 3) & ~3;
    for (int y = 0; y < height + 2; y++) {
        const uint8_t* s = src + (ptrdiff_t)y * stride;
        uint8_t* d = dst + (ptrdiff_t)y * stride;
        for (int x = 0; x < w4; x++)
            d[x] = deblock_tap(s[x], s[x - 2], s[x - 1], s[x + 1], s[x + 2], t);
    }
}

void mq7_pp_deblock_across_c(uint8_t* plane, int stride, int height, int width, int threshold)
{
    int t = threshold16(threshold);
    int w4 = (width + 3) & ~3;
    // The rows above take row 0's first-pass values, so that row 0's taps read those.
    std::memcpy(plane - 2 * (ptrdiff_t)stride, plane, (size_t)w4);
    std::memcpy(plane - (ptrdiff_t)stride, plane, (size_t)w4);
    // First-pass values of the two rows above the current one, before they are replaced.
    std::vector<uint8_t> above2(plane - 2 * (ptrdiff_t)stride, plane - 2 * (ptrdiff_t)stride + w4);
    std::vector<uint8_t> above1(plane - (ptrdiff_t)stride, plane - (ptrdiff_t)stride + w4);
    std::vector<uint8_t> row((size_t)w4);
    for (int y = 0; y < height; y++) {
        uint8_t* p = plane + (ptrdiff_t)y * stride;
        for (int x = 0; x < w4; x++)
            row[x] = deblock_tap(p[x], above2[x], above1[x], p[x + stride], p[x + 2 * stride], t);
        above2.swap(above1);
        std::memcpy(above1.data(), p, (size_t)w4);
        std::memcpy(p, row.data(), (size_t)w4);
    }
}
