/*
 * Computes each DCT-IV in place by folding N real values into N/2 complex points, running the
 * split-radix FFT over them and unfolding the result. Set-up is counted in layers: the first
 * transformInit builds three size tables, each of which also holds a reference on the shared
 * post-twiddles and on the FFT tables, and the last transformTerm unwinds them. dct4 reads these
 * globals unchecked, so set-up must have succeeded first. In the same way runWaveSynth calls
 * through a pointer in the decoder's synthesis state, which selectWaveSynth fills from the sample
 * rate.
 */
#include "xacDXcommon/xac_dct4.h"

#include <cmath>
#include <cstring>

#include "xacDXcommon/xac_fft.h"
#include "xacDXcommon/xac_synth.h"
#include "xacDXcommon/xac_wavelet.h"
#include "zel_util/zel_mem.h"

Dct4Table xacDct1024 = {10, nullptr};
Dct4Table xacDct512 = {9, nullptr};
Dct4Table xacDct128 = {7, nullptr};

namespace {

const long double kPi = 3.141592653589793238462643383279502884L;

// The post-twiddles cos, sin of pi j / N for j = 1 .. N/2, built for the largest size.
struct PostTable {
    uint32_t logn;
    float* tbl;
};
PostTable myTab;
// Number of size tables built; the shared post-twiddles are freed when it returns to zero.
int32_t myTabUsers;
int32_t gTransformUsers;

void freeMyTab()
{
    zel_free(myTab.tbl);
    myTab.tbl = nullptr;
    myTab.logn = 0;
}

} // namespace

int32_t dct4Init(Dct4Table* table)
{
    const uint32_t N = 1u << table->logn;
    table->wb = (float*)zel_malloc(N * (uint32_t)sizeof(float));
    if (!table->wb) return -1;
    for (uint32_t j = 0; j < N / 2; j++) {
        long double a = kPi * ((long double)j + 0.25L) / (long double)N;
        table->wb[2 * j] = (float)cosl(a);
        table->wb[2 * j + 1] = (float)-sinl(a);
    }
    // Building logn 10 first makes the later calls with 9 and 7 skip this block and share the
    // larger table.
    if (myTab.logn <= table->logn) {
        freeMyTab();
        myTab.tbl = (float*)zel_malloc(N * (uint32_t)sizeof(float));
        if (!myTab.tbl) {
            zel_free(table->wb);
            table->wb = nullptr;
            return -1;
        }
        myTab.logn = table->logn;
        // The pair for j is stored at j - 1, because j = 0 is simply (1, 0) and is left out.
        for (uint32_t j = 1; j <= N / 2; j++) {
            long double a = kPi * (long double)j / (long double)N;
            myTab.tbl[2 * (j - 1)] = (float)cosl(a);
            myTab.tbl[2 * (j - 1) + 1] = (float)sinl(a);
        }
    }
    // The FFT has half the points, so logn 10 asks for 512. Each built table takes one reference
    // here, which dct4Free returns.
    fftInit(1u << (myTab.logn - 1));
    myTabUsers++;
    return 0;
}

void dct4Free(Dct4Table* table)
{
    // A null wb means this table holds no references, so nothing may be given back for it.
    if (!table->wb) return;
    fftTerm();
    zel_free(table->wb);
    table->wb = nullptr;
    if (--myTabUsers <= 0) {
        myTabUsers = 0;
        freeMyTab();
    }
}

int32_t transformInit(void)
{
    if (gTransformUsers > 0) {
        gTransformUsers++;
        return 0;
    }
    // A failed dct4Init leaves nothing counted, so only the sizes built before it are undone.
    if (dct4Init(&xacDct1024) != 0) return -1;
    if (dct4Init(&xacDct512) != 0) {
        dct4Free(&xacDct1024);
        return -1;
    }
    if (dct4Init(&xacDct128) != 0) {
        dct4Free(&xacDct512);
        dct4Free(&xacDct1024);
        return -1;
    }
    waveInitTables();
    gTransformUsers = 1;
    return 0;
}

void transformTerm(void)
{
    if (gTransformUsers <= 0) return;
    if (--gTransformUsers > 0) return;
    dct4Free(&xacDct128);
    dct4Free(&xacDct512);
    dct4Free(&xacDct1024);
}

int32_t transformUsers(void)
{
    return gTransformUsers;
}

void dct4(float* x, const Dct4Table* table)
{
    const uint32_t N = 1u << table->logn;
    const uint32_t half = N / 2;
    const float* wb = table->wb;
    // Pre-twiddle, the pairs m and half - 1 - m together so that no input is lost.
    for (uint32_t m = 0; m < half / 2; m++) {
        // One pass touches just x[2m], x[2m + 1], x[N - 2 - 2m] and x[N - 1 - 2m], and loads all
        // four before the first store.
        const uint32_t b = half - 1 - m;
        float ar = x[2 * m], ai = x[N - 1 - 2 * m];
        float br = x[2 * b], bi = x[N - 1 - 2 * b];
        x[2 * m] = ar * wb[2 * m] - ai * wb[2 * m + 1];
        x[2 * m + 1] = ar * wb[2 * m + 1] + ai * wb[2 * m];
        x[2 * b] = br * wb[2 * b] - bi * wb[2 * b + 1];
        x[2 * b + 1] = br * wb[2 * b + 1] + bi * wb[2 * b];
    }
    fftSplitRadix(x, half);
    // Post-twiddle: front point k and back point half - 1 - k together.
    const uint32_t stride = 1u << (myTab.logn - table->logn);
    const float* tw = myTab.tbl;
    for (uint32_t k = 0; k < half / 2; k++) {
        const uint32_t b = half - 1 - k;
        float c0 = 1.0f, s0 = 0.0f;
        // Angle zero is not in the table. For 128 points on a 1024-point table the stride is 8, so
        // k = 3 reads j = 24, and 24/1024 equals 3/128.
        if (k) {
            c0 = tw[2 * (k * stride - 1)];
            s0 = tw[2 * (k * stride - 1) + 1];
        }
        const float c1 = tw[2 * (b * stride - 1)], s1 = tw[2 * (b * stride - 1) + 1];
        const float p0 = x[2 * k], q0 = x[2 * k + 1];
        const float p1 = x[2 * b], q1 = x[2 * b + 1];
        x[2 * k] = p0 * c0 + q0 * s0;
        x[N - 1 - 2 * k] = p0 * s0 - q0 * c0;
        x[2 * b] = p1 * c1 + q1 * s1;
        x[N - 1 - 2 * b] = p1 * s1 - q1 * c1;
    }
}

void runWaveSynth(XacDXDecoder* dec, float* buf, uint32_t n)
{
    xacSynthState(dec)->waveSynth(dec, buf, n);
    for (uint32_t i = 0; i < n; i++) buf[i] *= 512.0f;
}

XacWaveSynthFn waveSynthFor(uint32_t sampleRate)
{
    // A rate of exactly 40000 takes waveSynthLow; 44100 takes waveSynthHigh.
    return sampleRate > 40000 ? waveSynthHigh : waveSynthLow;
}

void selectWaveSynth(XacDXDecoder* dec)
{
    xacSynthState(dec)->waveSynth = waveSynthFor(dec->params.sampleRate);
}

void copyFloats(float* dst, const float* src, uint32_t n)
{
    // memmove allows the two ranges to overlap.
    std::memmove(dst, src, n * sizeof(float));
}

void zeroFloats(float* dst, uint32_t n)
{
    std::memset(dst, 0, n * sizeof(float));
}
