// Fast Fourier transforms of the xac synthesis, on single-precision data in place.
// The split-radix complex FFT runs over shared tables sized for the largest request and
// kept by a plain reference count (fftInit/fftTerm, called by the DCT-IV set-up during the
// library's first init); the radix-2 and packed real FFTs use fixed 512-entry sine and
// cosine tables built by the first fftInit and kept for the process's lifetime.
// Complex data is interleaved (re, im). A packed real spectrum of N samples holds X(0),
// X(N/2), then Re/Im of X(1) .. X(N/2 - 1). No transform allocates; none takes a lock: all
// calls come from the thread that drives the audio decoders.
#pragma once

#include <cstdint>

void fftInit(uint32_t n);
void fftTerm(void);
void fftFreeTables(void);
uint32_t bitRev(uint32_t i, uint32_t n, uint32_t stg);
// Forward DFT of n points (2, or a power of two from 8 up to the tables' size).
void fftSplitRadix(float* data, uint32_t n);
// DFT of 2^logN points, forward for inverse 0, else with the positive exponent; unscaled.
void fftRadix2(float* data, uint32_t logN, int32_t inverse);
// Forward: N = 2^logN real samples become their packed spectrum (scale unused). Inverse:
// a packed spectrum becomes samples times scale / 2 x N; scale 2/N inverts the forward call.
void realFft(float* data, uint32_t logN, int32_t inverse, float scale);
void fftSinCosInit(void);

// Module state, for the set-up's users and for tests.
uint32_t fftUsers(void);
uint32_t fftSize(void);
extern float sinTable512[512];
extern float cosTable512[512];
