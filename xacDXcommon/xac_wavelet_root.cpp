// Root node of the wavelet-packet trees by fast convolution: the four bands' main inputs go
// through their spectra, meet the kernels' frequency responses and come back with one
// inverse real FFT; the edge inputs are then added directly.
#include <cmath>
#include <cstring>

#include "xacDXcommon/xac_fft.h"
#include "xacDXcommon/xac_wavelet.h"
#include "zel_util/zel_log.h"

float waveFreqTable[4][1024];

void waveBuildRootTables(void)
{
    const double pi = 3.14159265358979323846;
    for (int32_t b = 0; b < 4; b++) {
        const WaveFilter* f = waveSetQuad[b];
        const int32_t advance = 4 * f->counts[0];
        float* T = waveFreqTable[b];
        for (int32_t k = 0; k <= 512; k++) {
            double re = 0.0, im = 0.0;
            for (int32_t q = 0; q < 84; q++) {
                // Rotates the reversed kernel left by 4 outputs per head input: with 13 head
                // inputs, q = 52 lands on position 0 and q = 0 on 972. The band spectra in
                // waveFftRoot include the head slots, so without this shift the main inputs would
                // come out 52 samples late.
                const int32_t p = (q - advance + 1024) % 1024;
                const double a = -2.0 * pi * (double)p * (double)k / 1024.0;
                re += f->kernel[83 - q] * std::cos(a);
                im += f->kernel[83 - q] * std::sin(a);
            }
            // Bins 0 and 512 of a real sequence have no imaginary part, so bin 512 takes the slot
            // that bin 0 leaves free.
            if (k == 0)
                T[0] = (float)re;
            else if (k == 512)
                T[1] = (float)re;
            else {
                T[2 * k] = (float)re;
                T[2 * k + 1] = (float)im;
            }
        }
    }
}

void waveClearEdges(float* band, int32_t m, const int32_t* counts)
{
    std::memset(band, 0, (size_t)counts[0] * sizeof(float));
    std::memset(band + m - counts[1], 0, (size_t)counts[1] * sizeof(float));
}

namespace {

struct Bin {
    float re, im;
};

// Bin r of a packed spectrum of m points, r from 0 to m - 1 (the upper half by symmetry).
inline Bin packedBin(const float* X, int32_t m, int32_t r)
{
    if (r == 0) return {X[0], 0.0f};
    if (2 * r == m) return {X[1], 0.0f};
    if (2 * r < m) return {X[2 * r], X[2 * r + 1]};
    // For m = 256, bin 200 is the conjugate of bin 56.
    return {X[2 * (m - r)], -X[2 * (m - r) + 1]};
}

} // namespace

void waveFftCombine(const float* X0, const float* X1, const float* X2, const float* X3, float* Y,
                    const float* T0, const float* T1, const float* T2, const float* T3, int32_t N,
                    int32_t s)
{
    const float* X[4] = {X0, X1, X2, X3};
    const float* T[4] = {T0, T1, T2, T3};
    const int32_t M = N / 4;
    float dc = 0.0f, nyquist = 0.0f;
    for (int32_t b = 0; b < 4; b++) {
        dc += T[b][0] * X[b][0];
        // Bin N / 2 is a multiple of M, so it meets the band's bin 0 again and not the band's own
        // Nyquist value.
        nyquist += T[b][1] * X[b][0];
    }
    Y[0] = dc;
    Y[1] = nyquist;
    for (int32_t j = 1; j < N / 2; j++) {
        const int32_t t = j * s; // below 512: a complex bin of the tables
        float re = 0.0f, im = 0.0f;
        for (int32_t b = 0; b < 4; b++) {
            // Inserting three zeros after each input repeats the M-point spectrum four times over
            // the N bins: for N = 1024, j = 300 reads bin 44.
            const Bin u = packedBin(X[b], M, j % M);
            const float tr = T[b][2 * t], ti = T[b][2 * t + 1];
            re += tr * u.re - ti * u.im;
            im += tr * u.im + ti * u.re;
        }
        Y[2 * j] = re;
        Y[2 * j + 1] = im;
    }
}

void waveFftRoot(float* buf, float* work, float* out, int32_t logN, float scale)
{
    if (logN != 10 && logN != 9) {
        zel_util_assert("logN == 10 || logN == 9", "xac_wavelet_root.cpp", __LINE__);
        return;
    }
    const int32_t N = 1 << logN, M = N / 4;
    std::memcpy(buf, work, (size_t)(3 * M) * sizeof(float));
    // Both areas now hold all four bands: the FFTs use up buf, while work keeps the original
    // inputs for waveEdgeSynth.
    std::memcpy(work + 3 * M, buf + 3 * M, (size_t)M * sizeof(float));
    // Edge inputs have vectors of their own and must not pass through the plain kernel as well.
    // Without them the last main run ends at N - 1, so the circular convolution does not wrap
    // round.
    for (int32_t b = 0; b < 4; b++) waveClearEdges(buf + b * M, M, waveSetQuad[b]->counts);
    for (int32_t b = 0; b < 4; b++) realFft(buf + b * M, (uint32_t)(logN - 2), 0, 0.0f);
    waveFftCombine(buf, buf + M, buf + 2 * M, buf + 3 * M, out, waveFreqTable[0], waveFreqTable[1],
                   waveFreqTable[2], waveFreqTable[3], N, 1024 / N);
    realFft(out, (uint32_t)logN, 1, scale);
    // Follows the inverse transform because it adds to finished samples. out needs no clearing
    // beforehand, as waveFftCombine writes all N values.
    for (int32_t b = 0; b < 4; b++) waveEdgeSynth(work + b * M, out, N, waveSetQuad[b]);
    std::memcpy(buf, out, (size_t)N * sizeof(float));
}
