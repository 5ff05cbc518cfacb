/*
 * Turns one frame of coefficients into PCM: synthFrame calls synthFrameFloat, which undoes M/S
 * coding and runs synthChannel per channel, and the floats are then rounded to 16 bits.
 * synthChannel transforms the coefficients in place, blends them with what the previous frame left
 * in the overlap buffer and leaves its own first half there for the next call, so frames must come
 * in stream order. The tag in overlapKind says how that buffer is scaled and laid out.
 * initWindowTables has to run before initWindows, which folds window and transform scale into the
 * factors used here.
 */
#include "xacDXcommon/xac_synth.h"

#include <cmath>

#include "xacDXcommon/xac_dct4.h"

namespace {

// Single-precision forms of cL, 1/cL and the factors between the two scalings of the
// short part of an overlap buffer.
const float kLongScale = -0.0013810679f;
const float kLongInverse = -724.07733f;
// The ratio of the two scales: (sqrt(2)/1024) / (sqrt(2)/128) = 1/8. Pending values stored with it
// can go through the short pairs although they came from a 1024-point transform.
const float kShortDown = 0.125f;
const float kShortUp = 8.0f;

float sineSlope[512];

} // namespace

void initWindowTables(void)
{
    // Only the lower half of the 1024-point rise is stored; it ends at i = 511 with about 0.7066,
    // just below sqrt(1/2). The upper half comes from sqrt(1 - w * w) in initWindows.
    for (int i = 0; i < 512; i++) sineSlope[i] = (float)std::sin(M_PI * (i + 0.5) / 2048.0);
}

const float* longWindowTable(uint32_t sampleRate, int32_t monomode)
{
    // At 32000 Hz stereo gets the sine slope and mono the flat one; at 24000 Hz and below monomode
    // makes no difference.
    if (sampleRate > 24000 && (sampleRate > 32000 || monomode != 2)) return sineSlope;
    return xacLongWindowFlat;
}

const float* shortWindowTable(void)
{
    return xacShortWindow;
}

void initWindows(XacDXDecoder* dec)
{
    XacDXSynth* s = xacSynthState(dec);
    const float* WL = longWindowTable(dec->params.sampleRate, dec->monomode);
    const float* WS = shortWindowTable();
    const double cL = -std::sqrt(2.0) / 1024.0, cS = -std::sqrt(2.0) / 128.0;
    for (int i = 0; i < 512; i++) {
        const double w = WL[i];
        // The transform scale is folded in here, so overlapAdd needs no extra multiplication. The
        // two factors are the slope and its power complement: their squares sum to cL * cL.
        s->longPairs[i][0] = (float)(w * cL);
        s->longPairs[i][1] = (float)(std::sqrt(1.0 - w * w) * cL);
    }
    for (int i = 0; i < 64; i++) {
        const double w = WS[i], c = std::sqrt(1.0 - w * w);
        s->shortPairs[i][0] = (float)(w * cS);
        s->shortPairs[i][1] = (float)(c * cS);
        // A transition meets pending values in short scale (factors 0 and 3, with cS) and fresh
        // 1024-point output in long scale (factors 1 and 2, with cL). Factor 2 equals -w * cL: the
        // minus sign of overlapAdd's a * q - b * p is already in it.
        s->transitionQuads[i][0] = (float)(w * cS);
        s->transitionQuads[i][1] = (float)(c * cL);
        s->transitionQuads[i][2] = (float)(w * std::sqrt(2.0) / 1024.0);
        s->transitionQuads[i][3] = (float)(c * cS);
        s->plainShortPairs[i][0] = (float)w;
        s->plainShortPairs[i][1] = (float)c;
    }
    zeroFloats(&s->overlap[0][0], 2 * 512);
    s->overlapKind[0] = s->overlapKind[1] = XAC_OVERLAP_NONE;
    selectWaveSynth(dec);
}

int16_t xacPcmConvert(float v)
{
    // Half away from zero, cut toward zero, clamped before the conversion so that no value,
    // however large, overflows it; branch-free so that a frame's loop vectorises.
    float r = v + std::copysign(0.5f, v);
    r = r > 32767.0f ? 32767.0f : r;
    // The lower limit is -32767, so -32768 is never output.
    r = r < -32767.0f ? -32767.0f : r;
    r = r == r ? r : 0.0f; // not a number
    return (int16_t)(int32_t)r;
}

void msStereo(const XacBandLayout* layout, int32_t groups, const uint8_t* groupEnds,
              const uint8_t* msFlags, float* c1, float* c0)
{
    const int32_t nb = layout->bandsPerWindow;
    int32_t window = 0;
    for (int32_t g = 0; g < groups; g++) {
        for (; window < groupEnds[g]; window++) {
            const int32_t base = window * layout->coefsPerWindow;
            for (int32_t j = 0; j < nb; j++) {
                if (!msFlags[g * nb + j]) continue;
                const int32_t start = j == 0 ? 0 : layout->windowEnds[j - 1];
                for (int32_t k = base + start; k < base + layout->windowEnds[j]; k++) {
                    const float a = c0[k], b = c1[k];
                    // With c0 = 3 and c1 = 5 this gives c0 = 2 and c1 = 8; both inputs are read
                    // first because the results replace them.
                    c0[k] = b - a;
                    c1[k] = a + b;
                }
            }
        }
    }
}

// Blends n pending values P, read backwards, with the second half of the 2n-point transform X. Z
// is filled from both ends towards the middle, so n pairs serve 2n outputs. Z must not overlap P
// or that half of X, which are still being read.
void overlapAdd(const float* X, const float* P, float* Z, const float (*pairs)[2], int32_t n)
{
    for (int32_t j = 0; j < n; j++) {
        const float a = P[n - 1 - j], b = X[n + j];
        const float p = pairs[j][0], q = pairs[j][1];
        Z[j] = a * q - b * p;
        Z[2 * n - 1 - j] = a * p + b * q;
    }
}

namespace {

// Front and back have separate factors because the short kind holds 448 finished samples ahead of
// 64 pending values. XAC_OVERLAP_NONE needs no conversion, as its buffer is all zero.
void rescaleOverlap(float* O, float front, float back)
{
    for (int32_t i = 0; i < 448; i++) O[i] *= front;
    for (int32_t i = 448; i < 512; i++) O[i] *= back;
}

// Keeps the block's first half for a following short slope: 448 finished samples and the
// 64 values still pending.
void storeReversed(const float* X, float* O)
{
    for (int32_t j = 0; j < 448; j++) O[j] = X[511 - j] * kLongScale;
    for (int32_t j = 0; j < 64; j++) O[448 + j] = X[j] * kShortDown;
}

void shortBlocks(XacDXSynth* s, float* X, float* O, float* Y)
{
    for (int32_t w = 0; w < 8; w++) dct4(X + 128 * w, &xacDct128);
    // Uses the pending values at O + 448 before the last copy below replaces them. synthChannel
    // has already sent O[0..447] to Y, so that part is free for the next frame's samples.
    overlapAdd(X, O + 448, Y + 448, s->shortPairs, 64);
    for (int32_t w = 1; w <= 3; w++)
        overlapAdd(X + 128 * w, X + 128 * (w - 1), Y + 448 + 128 * w, s->shortPairs, 64);
    // Block 4 straddles the frame end: its 128 samples are built in O, the first 64 complete Y at
    // 960..1023, and the other 64 move to the front of O, where blocks 5 to 7 continue up to
    // O[447].
    overlapAdd(X + 128 * 4, X + 128 * 3, O, s->shortPairs, 64);
    copyFloats(Y + 960, O, 64);
    copyFloats(O, O + 64, 64);
    for (int32_t w = 5; w <= 7; w++)
        overlapAdd(X + 128 * w, X + 128 * (w - 1), O + 64 + 128 * (w - 5), s->shortPairs, 64);
    copyFloats(O + 448, X + 128 * 7, 64);
}

void waveBlock(XacDXDecoder* dec, int32_t windowType, float* X)
{
    if (windowType == XAC_WIN_W11) {
        runWaveSynth(dec, X, 1024);
    } else {
        float* W = windowType == XAC_WIN_W10 ? X : X + 512;
        float* D = windowType == XAC_WIN_W10 ? X + 512 : X;
        runWaveSynth(dec, W, 512);
        dct4(D, &xacDct512);
        // Reverses the DCT half so that it runs in the same direction as the wavelet half before
        // the two are joined.
        for (int32_t j = 0; j < 256; j++) {
            const float a = D[j], b = D[511 - j];
            D[j] = 2.0f * b;
            D[511 - j] = 2.0f * a;
        }
        const float(*pairs)[2] = xacSynthState(dec)->plainShortPairs;
        // Joins the halves across X[448..575] by rotating mirrored pairs. The slope is smallest at
        // j = 0, so the outer samples hardly change and the mixing is strongest next to the centre
        // at 512.
        for (int32_t j = 0; j < 64; j++) {
            const float a = X[448 + j], b = X[575 - j];
            const float w = pairs[j][0], s = pairs[j][1];
            X[448 + j] = a * s - b * w;
            X[575 - j] = b * s + a * w;
        }
    }
    // synthChannel reads a 1024-point block backwards, as in Y[576 + j] = X[959 - j], so the block
    // is turned round to fit.
    for (int32_t j = 0; j < 512; j++) {
        const float t = X[j];
        X[j] = X[1023 - j];
        X[1023 - j] = t;
    }
}

} // namespace

void synthChannel(XacDXDecoder* dec, int32_t windowType, int32_t* overlapKind, float* X, float* O,
                  float* Y)
{
    XacDXSynth* s = xacSynthState(dec);
    if (windowType == XAC_WIN_LONG || windowType == XAC_WIN_START) {
        // longPairs carry cL themselves, so they need the buffer in raw transform scale.
        if (*overlapKind == XAC_OVERLAP_SHORT) rescaleOverlap(O, kLongInverse, kShortUp);
        dct4(X, &xacDct1024);
        overlapAdd(X, O, Y, s->longPairs, 512);
        if (windowType == XAC_WIN_LONG) {
            copyFloats(O, X, 512);
            *overlapKind = XAC_OVERLAP_LONG;
        } else {
            storeReversed(X, O);
            *overlapKind = XAC_OVERLAP_SHORT;
        }
        return;
    }
    if (*overlapKind == XAC_OVERLAP_LONG) rescaleOverlap(O, kLongScale, kShortDown);
    // The first 448 values are finished samples; only the last 64 still wait for a slope.
    copyFloats(Y, O, 448);
    if (windowType == XAC_WIN_SHORT) {
        shortBlocks(s, X, O, Y);
        *overlapKind = XAC_OVERLAP_SHORT;
        return;
    }
    if (windowType == XAC_WIN_STOP || windowType == XAC_WIN_W00)
        dct4(X, &xacDct1024);
    else
        waveBlock(dec, windowType, X);
    for (int32_t j = 0; j < 64; j++) {
        const float a = O[511 - j], b = X[960 + j];
        const float* q = s->transitionQuads[j];
        Y[575 - j] = a * q[0] + b * q[1];
        Y[448 + j] = a * q[3] + b * q[2];
    }
    // Beyond the short slope the window is flat, so X[959] down to X[512] need only the transform
    // scale. Together 448 + 128 + 448 samples fill the frame.
    for (int32_t j = 0; j < 448; j++) Y[576 + j] = X[959 - j] * kLongScale;
    if (windowType == XAC_WIN_STOP) {
        copyFloats(O, X, 512);
        *overlapKind = XAC_OVERLAP_LONG;
    } else {
        storeReversed(X, O);
        *overlapKind = XAC_OVERLAP_SHORT;
    }
}

void synthFrameFloat(XacDXDecoder* dec, float* coef, float* y0, float* y1)
{
    XacDXSynth* s = xacSynthState(dec);
    const int32_t type = dec->windowType;
    if (dec->mono) {
        synthChannel(dec, type, &s->overlapKind[0], coef, s->overlap[0], y0);
        return;
    }
    if (dec->msPresent)
        msStereo(dec->layouts[type], dec->groups, dec->groupEnds, dec->msFlags,
                 coef + XAC_FRAME_SAMPLES, coef);
    synthChannel(dec, type, &s->overlapKind[1], coef + XAC_FRAME_SAMPLES, s->overlap[1], y1);
    synthChannel(dec, type, &s->overlapKind[0], coef, s->overlap[0], y0);
}

void synthFrame(XacDXDecoder* dec, float* coef, int16_t* out)
{
    float y[2][XAC_FRAME_SAMPLES];
    synthFrameFloat(dec, coef, y[0], y[1]);
    if (!out) return;
    if (dec->mono) {
        for (int32_t i = 0; i < XAC_FRAME_SAMPLES; i++) out[i] = xacPcmConvert(y[0][i]);
        return;
    }
    for (int32_t i = 0; i < XAC_FRAME_SAMPLES; i++) {
        out[2 * i] = xacPcmConvert(y[0][i]);
        out[2 * i + 1] = xacPcmConvert(y[1][i]);
    }
}
