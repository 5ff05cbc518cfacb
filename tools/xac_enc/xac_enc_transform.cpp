/*
 * Computes the encoder's forward transforms by direct summation. xacEncWaveAnalysis walks a tree
 * string from its root through analyseNode, which picks a filter per child band and lets
 * xacEncBandAnalysis produce that band; xacEncDct4 stands apart with its own cosine tables. The
 * filters and trees must be set up before the first wavelet call.
 */
#include "tools/xac_enc/xac_enc_transform.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "xacDXcommon/xac_wavelet.h"

void xacEncDct4(const double* in, double* out, int32_t N)
{
    // cos(pi (2n + 1)(2k + 1) / 4N) taken from one period of 8N entries.
    static std::mutex lock;
    // One table per power of two, N = 1024 being index 10. A table is filled under the lock and
    // never resized afterwards, so it can be read once the lock is released.
    static std::vector<double> tables[11];
    int32_t logn = 0;
    while ((1 << logn) < N) logn++;
    std::vector<double>* table;
    {
        std::lock_guard<std::mutex> g(lock);
        table = &tables[logn];
        if (table->empty()) {
            table->resize((size_t)(8 * N));
            for (int32_t m = 0; m < 8 * N; m++)
                (*table)[(size_t)m] = std::cos(M_PI * m / (4.0 * N));
        }
    }
    const int32_t period = 8 * N;
    for (int32_t k = 0; k < N; k++) {
        double sum = 0.0;
        const int32_t a = 2 * k + 1;
        int32_t m = a; // (2n + 1)(2k + 1) for n = 0
        for (int32_t n = 0; n < N; n++) {
            sum += in[n] * (*table)[(size_t)m];
            // For N = 4 and k = 3, m runs 7, 21, 3, 17 within the period of 32.
            m = (m + 2 * a) % period;
        }
        out[k] = sum;
    }
}

void xacEncBandAnalysis(const double* sig, double* in, int32_t n, const WaveFilter* f)
{
    const int32_t L = f->taps, H = f->counts[0], T = f->counts[1];
    // Needs n >= L. Head rows, sliding positions and tail rows must together make n / step values,
    // or the bands of a node would not join up.
    const int32_t c = (n - L) / f->step + 1;
    for (int32_t t = 0; t < H; t++) {
        double sum = 0.0;
        for (int32_t k = 0; k < L; k++) sum += f->edges[0][t * L + k] * sig[k];
        in[t] = sum;
    }
    for (int32_t j = 0; j < c; j++) {
        double sum = 0.0;
        const int32_t u = L - 1 + f->step * j;
        for (int32_t p = 0; p < L; p++) sum += f->kernel[p] * sig[u - p];
        in[H + j] = sum;
    }
    for (int32_t t = 0; t < T; t++) {
        double sum = 0.0;
        for (int32_t k = 0; k < L; k++) sum += f->edges[1][t * L + k] * sig[n - L + k];
        in[H + c + t] = sum;
    }
}

namespace {

const WaveFilter* pairFilter(int32_t n, int32_t band)
{
    const WaveFilter* const* set = n >= 41 ? waveSet40 : n >= 21 ? waveSet20 : waveSet10;
    return set[band];
}

// Analysis of the node whose sub-tree starts at tree[*pos]: splits sig[0 .. n-1] into its
// child bands in place, then each child further.
void analyseNode(const char* tree, int32_t* pos, double* sig, int32_t n, bool reversed)
{
    const char kind = tree[(*pos)++];
    if (kind == '0') return;
    const int32_t bands = kind - '0';
    const int32_t m = n / bands;
    std::vector<double> copy(sig, sig + n);
    for (int32_t b = 0; b < bands; b++) {
        // An odd child arrives with its spectrum mirrored by the decimation, so its own bands take
        // the filters in reverse order.
        const int32_t filterBand = reversed ? bands - 1 - b : b;
        const WaveFilter* f = bands == 4 ? waveSetQuad[filterBand] : pairFilter(n, filterBand);
        xacEncBandAnalysis(copy.data(), sig + b * m, n, f);
    }
    // pos is shared by the whole recursion: each child consumes its entire sub-tree before the
    // next one reads its digit.
    for (int32_t b = 0; b < bands; b++) analyseNode(tree, pos, sig + b * m, m, (b & 1) != 0);
}

} // namespace

void xacEncWaveAnalysis(const double* sig, double* coef, int32_t n, bool highRate)
{
    for (int32_t i = 0; i < n; i++) coef[i] = sig[i];
    int32_t pos = 0;
    analyseNode(highRate ? waveTreeHigh : waveTreeLow, &pos, coef, n, false);
}
