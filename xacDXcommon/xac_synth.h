// The xac spectral synthesis: M/S reconstruction, the inverse transform of each window
// type (DCT-IV of 1024, eight of 128, or the wavelet-packet synthesis with DCT-IV halves),
// windowed overlap-add through a per-channel overlap buffer and 16-bit conversion. Its state
// is the codec's part of the decoder record, set up by initWindows at creation; synthFrame
// then turns the frame reader's 2 x 1024 coefficients into one frame of PCM.
#pragma once

#include <cstdint>

#include "xacDXcommon/xacDX.h"
#include "xacDXcommon/xac_dct4.h"

enum XacOverlapKind {
    XAC_OVERLAP_NONE = 0,
    XAC_OVERLAP_LONG = 1,  // first half of the last 1024-point DCT-IV output
    XAC_OVERLAP_SHORT = 2, // 448 finished samples, then the 64 pending values of a short slope
};

struct XacDXSynth {
    float overlap[2][512];
    int32_t overlapKind[2];
    float longPairs[512][2];
    float shortPairs[64][2];
    float transitionQuads[64][4];
    float plainShortPairs[64][2];
    XacWaveSynthFn waveSynth;
};

inline XacDXSynth* xacSynthState(XacDXDecoder* dec)
{
    return (XacDXSynth*)xacDXcodecPart(dec);
}

// Window slopes: the rising first halves of the long (512) and short (64) slopes.
extern const float xacLongWindowFlat[512];
extern const float xacShortWindow[64];
// Builds the computed slope; the library's first init runs it.
void initWindowTables(void);
// The long slope of a stream: the sine slope above 24000 Hz when above 32000 Hz or stereo,
// else the flatter one. monomode is 2 for mono streams.
const float* longWindowTable(uint32_t sampleRate, int32_t monomode);
const float* shortWindowTable(void);

void initWindows(XacDXDecoder* dec);
// coef holds channel 0 then channel 1 (1024 each); out NULL advances the state only.
void synthFrame(XacDXDecoder* dec, float* coef, int16_t* out);
// The same, leaving the samples as floats before conversion (y0, y1: 1024 each; y1 unused
// for mono).
void synthFrameFloat(XacDXDecoder* dec, float* coef, float* y0, float* y1);
void synthChannel(XacDXDecoder* dec, int32_t windowType, int32_t* overlapKind, float* X, float* O,
                  float* Y);
void msStereo(const XacBandLayout* layout, int32_t groups, const uint8_t* groupEnds,
              const uint8_t* msFlags, float* c1, float* c0);
void overlapAdd(const float* X, const float* P, float* Z, const float (*pairs)[2], int32_t n);
int16_t xacPcmConvert(float v);
