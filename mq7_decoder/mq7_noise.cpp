// Add noise (its tables and the C version) and the C deinterlace.
#include <cstddef>
#include <cmath>
#include <cstring>

#include "mq7_decoder/mq7_postproc.h"

// Adds film-like noise to a plane and smooths interlaced lines, both in plain C. mq7_gaussian
// gives the bell curve from which mq7_noise_tables builds a 256-entry distribution and a random
// sample table; mq7_add_noise_c builds these tables anew on each call and adds samples to the
// pixels. mq7_deinterlace_plane_c stands apart and shares no state with them.
double mq7_gaussian(double sigma, double mu, double x)
{
    return std::exp(-(x - mu) * (x - mu) / (2 * sigma * sigma)) / (sigma * 2.50662827319888);
}

int mq7_noise_tables(int strength, int8_t distribution[256], int8_t samples[MQ7_NOISE_SAMPLES + 16])
{
    // Strength 0 gives a spread of 1.8 and strength 63 gives 1.0, so a higher value means weaker
    // noise.
    double sigma = (63 - strength) * 0.8 / 63 + 1.0;
    int stored = 0;
    for (double v = -32.0; v < 32.0; v += 1.0) {
        int n = (int)(256 * mq7_gaussian(sigma, 0, v) + 0.5);
        // Counts may add up to a little more than 256: the surplus at the end is dropped.
        for (int k = 0; k < n && stored < 256; k++) distribution[stored++] = (int8_t)v;
    }
    for (int k = stored; k < 256; k++) distribution[k] = 0;
    for (int i = 0; i < MQ7_NOISE_SAMPLES; i++) samples[i] = distribution[mq7_pp_random() & 255];
    // Repeats the first 16 samples after the end, so a 16-byte read that starts inside the table
    // stays within the array.
    std::memcpy(samples + MQ7_NOISE_SAMPLES, samples, 16);
    // Values were stored in ascending order, so the first entry is the most negative. At strength
    // 63 it is -3 and the result is 3.
    return -distribution[0];
}

void mq7_add_noise_c(uint8_t* plane, int width, int height, int stride, int strength)
{
    int8_t distribution[256], samples[MQ7_NOISE_SAMPLES + 16];
    int m = mq7_noise_tables(strength, distribution, samples);
    for (int y = 0; y < height; y++) {
        uint8_t* p = plane + (ptrdiff_t)y * stride;
        int r = mq7_pp_random() & 255;
        for (int x = 0; x < width; x++) {
            // Pulls the pixel in by the largest noise value so the sum cannot wrap: with m = 3 it
            // stays within 3 to 252 before up to 3 is added or taken away.
            int v = p[x] < m ? m : p[x] > 255 - m ? 255 - m : p[x];
            // The sample index wraps, so rows wider than the table repeat its start.
            p[x] = (uint8_t)(v + samples[(x + r) & (MQ7_NOISE_SAMPLES - 1)]);
        }
    }
}

// Blends each inner row with the rows above and below at weights 1-2-1: 10, 20 and 40 give 92 >> 2
// = 23. The first and last rows lack a neighbour and are copied. src and dst must not overlap,
// since each row needs the unfiltered row above.
void mq7_deinterlace_plane_c(const uint8_t* src, uint8_t* dst, int width, int height, int stride)
{
    if (height <= 0 || width <= 0) return;
    std::memcpy(dst, src, (size_t)width);
    if (height <= 2) {
        if (height == 2) std::memcpy(dst + stride, src + stride, (size_t)width);
        return;
    }
    for (int y = 1; y < height - 1; y++) {
        const uint8_t* s = src + (ptrdiff_t)y * stride;
        uint8_t* d = dst + (ptrdiff_t)y * stride;
        for (int x = 0; x < width; x++)
            d[x] = (uint8_t)((s[x - stride] + 2 * s[x] + s[x + stride] + 2) >> 2);
    }
    std::memcpy(dst + (ptrdiff_t)(height - 1) * stride, src + (ptrdiff_t)(height - 1) * stride,
                (size_t)width);
}
