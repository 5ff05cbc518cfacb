// Forward transforms of our xac test encoder: a direct DCT-IV (the DCT-IV is its own
// inverse up to the factor N/2) and the wavelet-packet analysis, each tree node's transpose
// (the nodes are orthogonal, so analysis followed by the decoder's synthesis gives the
// signal back). Double precision; the filter bank comes from the decoder's shared tables,
// so the codec library (or at least its transform tables) must be initialised.
#pragma once

#include <cstdint>

// out[k] = sum in[n] cos(pi/N (n + 1/2)(k + 1/2)); N a power of two up to 1024.
void xacEncDct4(const double* in, double* out, int32_t N);
// The transpose of waveBandSynth: the band in[0 .. n/step - 1] from the signal sig[0 .. n-1].
struct WaveFilter;
void xacEncBandAnalysis(const double* sig, double* in, int32_t n, const WaveFilter* filter);
// Coefficients whose tree synthesis (without the hand-over's factor 512) is sig; n 1024 or
// 512, highRate picks the tree of rates above 40000 Hz.
void xacEncWaveAnalysis(const double* sig, double* coef, int32_t n, bool highRate);
