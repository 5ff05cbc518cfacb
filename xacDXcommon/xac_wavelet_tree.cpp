// The two wavelet-packet trees unrolled into fixed sequences of band filterings. Inner
// nodes stay in two stack work areas; the root goes through the fast-convolution stage.
#include <cstring>

#include "xacDXcommon/xac_wavelet.h"
#include "zel_util/zel_log.h"

namespace {

inline void clear(float* x, int32_t n)
{
    std::memset(x, 0, (size_t)n * sizeof(float));
}

// One two-band node of n samples at out from the bands at a and b, with filters fa and fb.
inline void node2(const float* a, const float* b, float* out, int32_t n, const WaveFilter& fa,
                  const WaveFilter& fb)
{
    // Both bands add into the same n outputs, so out must be zero on entry.
    waveBandSynth(a, out, n, &fa);
    waveBandSynth(b, out, n, &fb);
}

// One four-band node of n samples at out from four bands of n/4 at the given places.
inline void node4(const float* b0, const float* b1, const float* b2, const float* b3, float* out,
                  int32_t n, bool reversed)
{
    const WaveFilter* const* set = waveSetQuad;
    const float* bands[4] = {b0, b1, b2, b3};
    // The reversed order serves a node that is itself an odd band of its parent, where decimation
    // has mirrored the frequency axis.
    for (int32_t i = 0; i < 4; i++) waveBandSynth(bands[i], out, n, set[reversed ? 3 - i : i]);
}

} // namespace

// Builds the first quarter as four 64-sample bands in U, with V as scratch. Filter order swaps
// from node to node (low-high, then high-low), since a decimated high band is mirrored in
// frequency; under an already swapped parent the two flips cancel, as for V + 64. On return V is
// all zero and U is zero from 256 up, which the callers need for their own nodes.
void waveSynthLowQuarter1024(const float* buf, float* V, float* U)
{
    clear(V, 1024);
    clear(U, 1024);
    node2(buf + 0, buf + 16, V + 0, 32, waveLo20, waveHi20);
    node2(buf + 32, buf + 48, V + 32, 32, waveHi20, waveLo20);
    node2(buf + 64, buf + 80, V + 64, 32, waveLo20, waveHi20);
    node2(buf + 96, buf + 112, V + 96, 32, waveHi20, waveLo20);
    node2(V + 0, V + 32, U + 0, 64, waveLo40, waveHi40);
    node2(V + 64, V + 96, U + 64, 64, waveHi40, waveLo40);
    // V[0..127] is the only part written since the full clear.
    clear(V, 128);
    node2(buf + 128, buf + 160, U + 128, 64, waveLo40, waveHi40);
    node2(buf + 192, buf + 224, U + 192, 64, waveHi40, waveLo40);
}

// The same quarter at half the length, ending as four 32-sample bands in V. Filter length shrinks
// with node size (10 taps for 16 samples, 20 for 32), which keeps n at or above the kernel length
// that waveEdgeSynth needs.
void waveSynthLowQuarter512(const float* buf, float* U, float* V)
{
    clear(U, 512);
    clear(V, 512);
    node2(buf + 0, buf + 8, U + 0, 16, waveLo10, waveHi10);
    node2(buf + 16, buf + 24, U + 16, 16, waveHi10, waveLo10);
    node2(buf + 32, buf + 40, U + 32, 16, waveLo10, waveHi10);
    node2(buf + 48, buf + 56, U + 48, 16, waveHi10, waveLo10);
    node2(U + 0, U + 16, V + 0, 32, waveLo20, waveHi20);
    node2(U + 32, U + 48, V + 32, 32, waveHi20, waveLo20);
    clear(U, 64);
    node2(buf + 64, buf + 80, V + 64, 32, waveLo20, waveHi20);
    node2(buf + 96, buf + 112, V + 96, 32, waveHi20, waveLo20);
}

void waveSynthHigh(XacDXDecoder* dec, float* buf, uint32_t n)
{
    float U[1024], V[1024];
    if (n == 1024) {
        waveSynthLowQuarter1024(buf, V, U);
        node4(U + 0, U + 64, U + 128, U + 192, V + 0, 256, false);
        node4(buf + 256, buf + 320, buf + 384, buf + 448, V + 256, 256, true);
        node2(buf + 512, buf + 640, V + 512, 256, waveLo40, waveHi40);
        // V holds bands 0 to 2 at 0, 256 and 512 while band 3 is still in buf at 768, the layout
        // waveFftRoot takes. The scale is 2 / N, and U, no longer needed, receives the output.
        waveFftRoot(buf, V, U, 10, 1.0f / 512.0f);
    } else if (n == 512) {
        waveSynthLowQuarter512(buf, U, V);
        node4(V + 0, V + 32, V + 64, V + 96, U + 0, 128, false);
        node4(buf + 128, buf + 160, buf + 192, buf + 224, U + 128, 128, true);
        node2(buf + 256, buf + 320, U + 256, 128, waveLo40, waveHi40);
        waveFftRoot(buf, U, V, 9, 1.0f / 256.0f);
    } else {
        zel_util_assert("0", "xac_wavelet_tree.cpp", __LINE__);
    }
}

void waveSynthLow(XacDXDecoder* dec, float* buf, uint32_t n)
{
    float U[1024], V[1024];
    if (n == 1024) {
        waveSynthLowQuarter1024(buf, V, U);
        // Lands in the part of U that the quarter routine left at zero.
        node2(buf + 256, buf + 288, U + 256, 64, waveLo40, waveHi40);
        node2(buf + 320, buf + 352, U + 320, 64, waveHi40, waveLo40);
        node4(U + 0, U + 64, U + 128, U + 192, V + 0, 256, false);
        // Mixed depth: two of the bands come from the nodes just built, two straight from buf.
        node4(U + 256, U + 320, buf + 384, buf + 448, V + 256, 256, true);
        node4(buf + 512, buf + 576, buf + 640, buf + 704, V + 512, 256, false);
        waveFftRoot(buf, V, U, 10, 1.0f / 512.0f);
    } else if (n == 512) {
        waveSynthLowQuarter512(buf, U, V);
        node2(buf + 128, buf + 144, V + 128, 32, waveLo20, waveHi20);
        node2(buf + 160, buf + 176, V + 160, 32, waveHi20, waveLo20);
        node4(V + 0, V + 32, V + 64, V + 96, U + 0, 128, false);
        node4(V + 128, V + 160, buf + 192, buf + 224, U + 128, 128, true);
        node4(buf + 256, buf + 288, buf + 320, buf + 352, U + 256, 128, false);
        waveFftRoot(buf, U, V, 9, 1.0f / 256.0f);
    } else {
        zel_util_assert("0", "xac_wavelet_tree.cpp", __LINE__);
    }
}
