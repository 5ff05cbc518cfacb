/*
 * Plain versions of three luma steps: random noise, a vertical blend of lines and a clamp to a
 * range. For noise, q shapes a 256-entry table, 2048 samples are drawn from it through the
 * replaceable g_rand, and each row reads them from a random offset. The blend needs a second
 * buffer, while noise and clamp work in place.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mq6_decoder/mq6_pp_filters.h"

namespace {

int library_rand()
{
    return std::rand();
}

Mq6RandFn g_rand = library_rand;

} // namespace

void mq6d_set_rand_source(Mq6RandFn fn)
{
    g_rand = fn ? fn : library_rand;
}

int mq6d_rand()
{
    return g_rand();
}

int32_t mq6d_build_noise_table(int32_t q, int8_t table[256])
{
    double s = (63 - q) * 0.012698412698412698 + 1.0;
    double a = 256.0 / (std::sqrt(6.2831853) * s);
    int p = 0;
    for (int v = -32; v < 32; v++) {
        // The count of each value follows a bell curve. At q = 63, s is 1 and the values 0, 1, 2,
        // 3 get 102, 62, 14, 1 entries, negatives alike: 256 in all, with table[0] = -3.
        int n = (int)(a * std::exp(-(double)(v * v) / (2.0 * s * s)) + 0.5);
        for (int k = 0; k < n && p < 256; k++) table[p++] = (int8_t)v;
    }
    while (p < 256) table[p++] = 0;
    return table[0];
}

void mq6d_add_noise_c(uint8_t* luma, int32_t width, int32_t height, int32_t stride, int32_t q)
{
    int8_t table[256];
    int8_t noise[MQ6_NOISE_VALUES];
    int32_t k = -mq6d_build_noise_table(q, table);
    for (int i = 0; i < MQ6_NOISE_VALUES; i++) noise[i] = table[mq6d_rand() & 255];
    for (int32_t y = 0; y < height; y++) {
        uint8_t* row = luma + y * stride;
        int32_t o = mq6d_rand() & 255;
        for (int32_t x = 0; x < width; x++) {
            int32_t p = row[x];
            // Keeps room for the noise so that the byte can't wrap: k = 3 holds the pixel to
            // 3..252.
            p = p < k ? k : p > 255 - k ? 255 - k : p;
            // Rows beyond 1793 pixels wrap around the buffer instead of reading past it.
            row[x] = (uint8_t)(p + noise[(o + x) & (MQ6_NOISE_VALUES - 1)]);
        }
    }
}

void mq6d_deinterlace_c(Yv12Buffer* src, Yv12Buffer* dst)
{
    int32_t w = src->y_width, h = src->y_height, s = src->y_stride;
    if (h > 0) std::memcpy(dst->y, src->y, (size_t)w);
    for (int32_t r = 1; r < h - 1; r++) {
        const uint8_t *a = src->y + (r - 1) * s, *m = a + s, *b = m + s;
        uint8_t* d = dst->y + r * s;
        // The row above must still be unfiltered, so dst can't share src's luma. 10, 50, 20 gives
        // 132 >> 2 = 33.
        for (int32_t x = 0; x < w; x++) d[x] = (uint8_t)((a[x] + 2 * m[x] + b[x] + 2) >> 2);
    }
    if (h > 1) std::memcpy(dst->y + (h - 1) * s, src->y + (h - 1) * s, (size_t)w);
    size_t chroma = (size_t)src->uv_stride * (size_t)src->uv_height;
    std::memcpy(dst->u, src->u, chroma);
    std::memcpy(dst->v, src->v, chroma);
}

void mq6d_clamp_luma_c(int32_t low, int32_t high, Yv12Buffer* frame, Yv12Buffer*)
{
    uint8_t map[256];
    // high is a distance down from 255: low 16 and high 20 keep 16..235.
    for (int v = 0; v < 256; v++)
        map[v] = (uint8_t)(v > 255 - high ? 255 - high : v < low ? low : v);
    for (int32_t r = 0; r < frame->y_height; r++) {
        uint8_t* row = frame->y + r * frame->y_stride;
        for (int32_t x = 0; x < frame->y_width; x++) row[x] = map[row[x]];
    }
}
