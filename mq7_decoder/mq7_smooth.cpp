// Variance-limited smoothing of the luma plane and the chroma filter of the smoothing step.
#include <cstddef>
#include <cstdlib>

#include "mq7_decoder/mq7_postproc.h"

// Values run from 0 to 14. The dithered passes add a random start up to 63, a line offset up to
// 127 and x & 127, so index 317 is the highest they reach and a wider mask needs a longer table.
const uint8_t mq7_pp_dither[318] = {
    8,  5,  2,  2,  8,  12, 4,  9,  8,  3,  0,  3,  9,  0,  0,  0,  8,  3,  14, 4,  10, 1,  11,
    14, 1,  14, 9,  6,  12, 11, 8,  6,  10, 0,  0,  8,  9,  0,  3,  14, 8,  11, 13, 4,  2,  9,
    0,  3,  9,  6,  1,  2,  3,  14, 13, 1,  8,  2,  9,  7,  3,  3,  1,  13, 13, 6,  6,  5,  2,
    7,  11, 9,  11, 8,  7,  3,  2,  0,  13, 13, 14, 4,  12, 5,  12, 10, 8,  10, 13, 10, 4,  14,
    4,  10, 0,  8,  11, 1,  13, 7,  7,  14, 6,  14, 13, 2,  13, 5,  4,  4,  0,  10, 0,  5,  13,
    2,  12, 7,  11, 13, 8,  0,  4,  10, 7,  2,  7,  2,  2,  5,  3,  4,  7,  3,  3,  14, 14, 5,
    9,  13, 3,  14, 3,  6,  3,  0,  11, 8,  13, 1,  13, 1,  12, 0,  10, 9,  7,  6,  2,  8,  5,
    2,  13, 7,  1,  13, 14, 7,  6,  7,  9,  6,  10, 11, 7,  8,  7,  5,  14, 8,  4,  4,  0,  8,
    7,  10, 0,  8,  14, 11, 3,  12, 5,  7,  14, 3,  14, 5,  2,  6,  11, 12, 12, 8,  0,  11, 13,
    1,  2,  0,  5,  10, 14, 7,  8,  0,  4,  11, 0,  8,  0,  3,  10, 5,  8,  0,  11, 6,  7,  8,
    10, 7,  13, 9,  2,  5,  1,  5,  10, 2,  4,  3,  5,  6,  10, 8,  9,  4,  11, 14, 0,  10, 0,
    5,  13, 2,  12, 7,  11, 13, 8,  0,  4,  10, 7,  2,  7,  2,  2,  5,  3,  4,  7,  3,  3,  14,
    14, 5,  9,  13, 3,  14, 3,  6,  3,  0,  11, 8,  13, 1,  13, 1,  12, 0,  10, 9,  7,  6,  2,
    8,  5,  2,  13, 7,  1,  13, 14, 7,  6,  7,  9,  6,  10, 11, 7,  8,  7,  5,
};

int mq7_pp_variance_limit(int q)
{
    // Without this floor the square would grow again for small q, as t is 0 at q = 10 and -12 at q
    // = 0. At 20, t is -37 + 50 = 13 and the limit 56.
    if (q < 20) q = 20;
    int t = (10 * q - 500) / 8 + 50;
    return (t * t) / 3;
}

namespace {

// Running sums of a 15-pixel window along a line: p at the line's first pixel, step between
// pixels. The window starts over positions -8..6 and moves one position per advance.
struct Window {
    const uint8_t* p;
    ptrdiff_t step;
    int sum = 0, squares = 0;
    // Eight pixels before the line must be readable; advance(0) then drops position -8 and takes
    // in 7, which centres the window on the first pixel.
    Window(const uint8_t* line, ptrdiff_t step_) : p(line), step(step_)
    {
        for (int k = -8; k <= 6; k++) {
            int v = p[k * step];
            sum += v;
            squares += v * v;
        }
    }
    // Makes the window positions x - 7 .. x + 7.
    void advance(int x)
    {
        // Only the two end pixels are touched, so x has to rise by one per call, starting at 0.
        int in = p[(x + 7) * step], out = p[(x - 8) * step];
        sum += in - out;
        squares += in * in - out * out;
    }
    // The right side is 225 times the variance, which avoids a division. Under a limit of 56, one
    // pixel off by 1 gives 14 and passes, one off by 2 gives 56 and does not.
    bool flat(int limit) const { return limit > 15 * squares - sum * sum; }
};

// The dithered in-place filter along lines; results are stored 11 positions late through
// a 16-entry ring so that every window read sees unfiltered pixels.
void smooth_dither_line(uint8_t* p, ptrdiff_t step, int count, int limit, int base)
{
    uint8_t ring[16];
    // The first eleven turns store entries not computed yet, at positions -11 to -1, so the line's
    // first pixel is repeated there.
    for (uint8_t& r : ring) r = p[0];
    Window w(p, step);
    for (int x = 0; x < count; x++) {
        w.advance(x);
        uint8_t v = p[x * step];
        ring[x & 15] = v;
        // The centre counts twice, which makes 16 weights, and the dither value replaces a fixed
        // rounding term. The largest total, 16 * 255 + 14, still shifts down to 255.
        if (w.flat(limit))
            ring[x & 15] = (uint8_t)((mq7_pp_dither[base + (x & 127)] + w.sum + v) >> 4);
        p[(x - 11) * step] = ring[(x - 11) & 15];
    }
}

} // namespace

// Unlike the dithered passes this one has no delay ring, so src and dst must not overlap.
void mq7_pp_smooth_across(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                          int q)
{
    int limit = mq7_pp_variance_limit(q);
    for (int y = 0; y < height; y++) {
        const uint8_t* s = src + (ptrdiff_t)y * stride;
        uint8_t* d = dst + (ptrdiff_t)y * stride;
        Window w(s, 1);
        for (int x = 0; x < width; x++) {
            w.advance(x);
            d[x] = w.flat(limit) ? (uint8_t)((w.sum + s[x] + 8) >> 4) : s[x];
        }
    }
}

void mq7_pp_smooth_across_dither(uint8_t* plane, int stride, int height, int width, int q)
{
    int limit = mq7_pp_variance_limit(q);
    // One random start serves the whole plane; the multiple of y shifts the dither from row to
    // row.
    int r = mq7_pp_random() & 63;
    for (int y = 0; y < height; y++)
        smooth_dither_line(plane + (ptrdiff_t)y * stride, 1, width, limit, r + ((19 * y) & 127));
}

void mq7_pp_smooth_down(uint8_t* plane, int stride, int height, int width, int q)
{
    int limit = mq7_pp_variance_limit(q);
    int r = mq7_pp_random() & 63;
    for (int x = 0; x < width; x++)
        smooth_dither_line(plane + x, stride, height, limit, r + ((17 * x) & 127));
}

void mq7_pp_filter_chroma(const uint8_t* src, uint8_t* dst, int stride, int height, int width,
                          int threshold)
{
    for (int y = 0; y < height; y++) {
        const uint8_t* s = src + (ptrdiff_t)y * stride;
        uint8_t* d = dst + (ptrdiff_t)y * stride;
        for (int x = 0; x < width; x++) {
            int c = s[x];
            bool near = std::abs(c - s[x - 2]) <= threshold &&
                        std::abs(c - s[x - 1]) <= threshold &&
                        std::abs(c - s[x + 1]) <= threshold && std::abs(c - s[x + 2]) <= threshold;
            // The weights 1, 1, 4, 1, 1 add up to 8. With threshold 4, the pixels 10, 10, 14, 10,
            // 10 give (4 + 40 + 56) >> 3 = 12.
            d[x] = near ? (uint8_t)((4 + s[x - 2] + s[x - 1] + 4 * c + s[x + 1] + s[x + 2]) >> 3)
                        : (uint8_t)c;
        }
    }
}
