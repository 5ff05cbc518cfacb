// DCT-IV of 1024, 512 and 128 points through a complex FFT of half the size between a
// pre-twiddle and a post-twiddle, y[k] = sum x[n] cos(pi/N (n + 1/2)(k + 1/2)), unscaled
// (applied twice it gives N/2 times the input). transformInit builds the three sizes for
// the codec library's first user and transformTerm frees them with its last; the
// post-twiddles of all sizes share one table read with a stride. Also the hand-over to the
// wavelet-packet synthesis of a decoder and the small copy helpers of the synthesis.
#pragma once

#include <cstdint>

struct XacDXDecoder;

struct Dct4Table {
    uint32_t logn;
    float* wb; // N floats: cos, -sin of pi (j + 0.25) / N for j < N/2
};

extern Dct4Table xacDct1024;
extern Dct4Table xacDct512;
extern Dct4Table xacDct128;

// 0, or -1 when a table cannot be allocated (then nothing stays built or counted).
int32_t transformInit(void);
void transformTerm(void);
int32_t transformUsers(void);
int32_t dct4Init(Dct4Table* table);
void dct4Free(Dct4Table* table);
void dct4(float* x, const Dct4Table* table);

typedef void (*XacWaveSynthFn)(XacDXDecoder* dec, float* buf, uint32_t n);
// Runs the decoder's wavelet synthesis on n = 1024 or 512 coefficients in place, then
// multiplies the n outputs by 512.
void runWaveSynth(XacDXDecoder* dec, float* buf, uint32_t n);
// The routine of the decoder's rate class: up to 40000 Hz, or above.
XacWaveSynthFn waveSynthFor(uint32_t sampleRate);
void selectWaveSynth(XacDXDecoder* dec);

void copyFloats(float* dst, const float* src, uint32_t n);
void zeroFloats(float* dst, uint32_t n);
