// The wavelet-packet synthesis of the xac window types w11, w10 and w01: the filter bank
// (an 84-tap 4-band bank and 2-band pairs of 40, 20 and 10 taps, each band's first and last
// inputs handled by orthonormal edge vectors), the one-band synthesis step, the root stage
// computed by fast convolution, and the two unrolled trees (rates up to 40000 Hz and above).
// waveInitTables builds the derived tables (high-pass kernels, edge vectors, the root's
// frequency responses) in static storage; the transform set-up calls it before any frame.
// Every routine adds into or works on caller buffers and allocates nothing.
#pragma once

#include <cstdint>

struct XacDXDecoder;

struct WaveFilter {
    int32_t step; // upsampling factor: 4 or 2
    int32_t taps; // kernel length L
    const float* kernel;
    const int32_t* counts;     // head inputs H, tail inputs T
    const float* const* edges; // H head vectors then T tail vectors, L floats each
};

extern const WaveFilter waveQuad0, waveQuad1, waveQuad2, waveQuad3;
extern const WaveFilter waveLo40, waveHi40, waveLo20, waveHi20, waveLo10, waveHi10;
// Filter sets in band order.
extern const WaveFilter* const waveSetQuad[4];
extern const WaveFilter* const waveSet40[2];
extern const WaveFilter* const waveSet20[2];
extern const WaveFilter* const waveSet10[2];

extern const float waveKernelQuad0[84], waveKernelQuad1[84], waveKernelQuad2[84],
    waveKernelQuad3[84];
extern const float waveKernelLo40[40], waveKernelLo20[20], waveKernelLo10[10];
extern float waveKernelHi40[40], waveKernelHi20[20], waveKernelHi10[10];

// Root frequency responses: packed 1024-point spectra of each quad kernel reversed and
// advanced by 4 x its head count.
extern float waveFreqTable[4][1024];

// Tree strings in pre-order: '0' leaf, '2' two-band split, '4' four-band split.
extern const char* const waveTreeLow;
extern const char* const waveTreeHigh;

void waveInitTables(void);

// Adds the synthesis of the band in[0 .. n/step - 1] into out[0 .. n - 1].
void waveBandSynth(const float* in, float* out, int32_t n, const WaveFilter* filter);
// Adds only the contributions of the band's head and tail inputs.
void waveEdgeSynth(const float* in, float* out, int32_t n, const WaveFilter* filter);

void waveClearEdges(float* band, int32_t m, const int32_t* counts);
void waveFftCombine(const float* X0, const float* X1, const float* X2, const float* X3, float* Y,
                    const float* T0, const float* T1, const float* T2, const float* T3, int32_t N,
                    int32_t s);
// Root node of N = 2^logN samples (logN 10 or 9): bands 0..2 in work, band 3 in buf.
void waveFftRoot(float* buf, float* work, float* out, int32_t logN, float scale);

void waveSynthLowQuarter1024(const float* buf, float* work, float* result);
void waveSynthLowQuarter512(const float* buf, float* work, float* result);
void waveSynthLow(XacDXDecoder* dec, float* buf, uint32_t n);
void waveSynthHigh(XacDXDecoder* dec, float* buf, uint32_t n);
