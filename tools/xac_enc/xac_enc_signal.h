// Signal layer of our xac test encoder: PCM in, frames out. Each block's coefficients are
// the inverse of the decoder's synthesis for its window type: the windowing and folding
// undone through its adjoint (its columns are orthogonal, so the adjoint divided by each
// column's gain inverts it), then the inverse of the transform (the DCT-IV, the wavelet
// analysis, or both halves of a mixed frame). A uniform quantiser in the decoder's
// companded domain (|q|^1.5 times the band's gain) and the frame writer finish each frame.
// The decoder's output lags the input by one frame (1024 samples).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum { XAC_ENC_DELAY = 1024 };

struct XacEncSignalParams {
    uint32_t sampleRate = 44100;
    int channels = 1;
    // Largest quantised magnitude a band aims at: larger is finer.
    int quantLimit = 300;
    bool msStereo = false; // code stereo frames as M/S in every band
    uint32_t flags = 0;    // bit 0: section lengths as they are
};

// Window types, one per block; the decoder's overlaps must match from block to block:
// after Long or Stop comes Long or Start, after any other type Short, Stop or a wavelet type.
bool xacEncSequenceValid(const std::vector<int>& types);
// A sequence of n blocks: all Long, or cycling through the short or the wavelet switches.
enum XacEncPattern { XAC_PATTERN_LONG, XAC_PATTERN_SHORT_SWITCH, XAC_PATTERN_WAVELET_SWITCH };
std::vector<int> xacEncPatternTypes(XacEncPattern pattern, size_t n);

// Number of blocks that code samples sample frames (with the delay and a closing block).
size_t xacEncBlockCount(size_t samples);

// pcm: interleaved channels as doubles on the 16-bit scale. types: one per block (empty:
// all Long), xacEncBlockCount(samples) entries. 0, or -1 for an invalid sequence or a frame
// the writer refuses. The codec library (or its transform tables) must be initialised.
int xacEncEncodeSignal(const XacEncSignalParams& params, const std::vector<double>& pcm,
                       const std::vector<int>& types, std::vector<std::vector<uint8_t>>* frames);
