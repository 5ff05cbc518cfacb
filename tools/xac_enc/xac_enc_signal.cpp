/*
 * Codes PCM by inverting the decoder's synthesis numerically. contribute models where a block's
 * transform outputs land in two successive frames; foldFor probes it with unit vectors and caches
 * the resulting sparse matrix. For each block xacEncEncodeSignal correlates 2048 samples with that
 * matrix, untransform turns the result into coefficients, and quantiseChannel picks scale factors
 * and integers for xacEncWriteFrame. The shared window and gain tables must be filled before the
 * first call, because the cached matrices outlive it.
 */
#include "tools/xac_enc/xac_enc_signal.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "tools/xac_enc/xac_enc.h"
#include "tools/xac_enc/xac_enc_transform.h"
#include "xacDXcommon/readCommon.h"
#include "xacDXcommon/xac_synth.h"

namespace {

// True when the overlap a block leaves for the next frame uses the long slope. Start is long on
// its left side only and Stop on its right only; Short and the wavelet types are short on both.
bool rightLong(int type)
{
    return type == XAC_WIN_LONG || type == XAC_WIN_STOP;
}

bool leftLong(int type)
{
    return type == XAC_WIN_LONG || type == XAC_WIN_START;
}

// The decoder's window values and constants, as doubles of its single-precision tables.
struct Windows {
    double lp[512], lq[512];               // long pairs
    double sp[64], sq[64];                 // short pairs
    double q0[64], q1[64], q2[64], q3[64]; // transition quads
    double flat = -0.0013810679f;          // the flat parts' scale
    // 0.125 takes the short scale sqrt(2) / 128 to sqrt(2) / 1024, the size of the long and flat
    // weights.
    double down = 0.125f;                  // the pending short values' scale
};

Windows windowsFor(uint32_t rate, int channels)
{
    const float* WL = longWindowTable(rate, channels == 1 ? 2 : 0);
    const float* WS = shortWindowTable();
    // The squares of a slope's two weights add up to the scale squared, because the second comes
    // from sqrt(1 - s²): 2 / 1024² for long pairs, 2 / 128² for short ones.
    const double cL = -std::sqrt(2.0) / 1024.0, cS = -std::sqrt(2.0) / 128.0;
    Windows w;
    for (int i = 0; i < 512; i++) {
        w.lp[i] = (float)(WL[i] * cL);
        w.lq[i] = (float)(std::sqrt(1.0 - (double)WL[i] * WL[i]) * cL);
    }
    for (int i = 0; i < 64; i++) {
        const double s = WS[i], c = std::sqrt(1.0 - s * s);
        w.sp[i] = w.q0[i] = (float)(s * cS);
        w.sq[i] = w.q3[i] = (float)(c * cS);
        w.q1[i] = (float)(c * cL);
        w.q2[i] = (float)(s * std::sqrt(2.0) / 1024.0);
    }
    return w;
}

// Where the block's 1024 transform outputs X land: Y holds the block's own frame (0..1023)
// and the next frame (1024..2047). Mirrors the decoder's windowing and overlap steps with
// the transforms left out, so that probing it with unit vectors gives its sparse matrix.
void contribute(const Windows& w, int type, const double* X, double* Y)
{
    double* next = Y + 1024;
    // Into the block's own frame.
    if (leftLong(type)) {
        for (int j = 0; j < 512; j++) {
            Y[j] += -X[512 + j] * w.lp[j];
            Y[1023 - j] += X[512 + j] * w.lq[j];
        }
    } else if (type == XAC_WIN_SHORT) {
        // Eight windows of 128 outputs: 0 to 3 fill Y[448..959], 4 straddles the frame border at
        // 1024, and 5 to 7 go to next[64..447]. O collects the part behind the border.
        double O[512] = {};
        auto add = [&](const double* Xw, const double* Pw, double* Z) { // overlapAdd, short pairs
            for (int j = 0; j < 64; j++) {
                const double a = Pw ? Pw[63 - j] : 0.0, b = Xw[64 + j];
                Z[j] += a * w.sq[j] - b * w.sp[j];
                Z[127 - j] += a * w.sp[j] + b * w.sq[j];
            }
        };
        // The first window has no predecessor inside the block. Its partners are the previous
        // block's pending values, which that block put at these same 128 positions through its
        // next[448..575].
        add(X, nullptr, Y + 448);
        for (int k = 1; k <= 3; k++) add(X + 128 * k, X + 128 * (k - 1), Y + 448 + 128 * k);
        double tmp[128] = {};
        add(X + 512, X + 384, tmp);
        for (int j = 0; j < 64; j++) {
            Y[960 + j] += tmp[j];
            O[j] = tmp[64 + j];
        }
        for (int k = 5; k <= 7; k++) add(X + 128 * k, X + 128 * (k - 1), O + 64 + 128 * (k - 5));
        for (int j = 0; j < 448; j++) next[j] += O[j];
        for (int j = 0; j < 64; j++) { // pending values X7[0..63], taken up by the next frame
            const double a = X[896 + 63 - j];
            next[575 - j] += a * w.q0[j];
            next[448 + j] += a * w.q3[j];
        }
        return;
    } else {
        // A short left slope leaves Y[0..447] untouched, crosses over in Y[448..575] and is flat
        // from 576 on.
        for (int j = 0; j < 64; j++) {
            Y[575 - j] += X[960 + j] * w.q1[j];
            Y[448 + j] += X[960 + j] * w.q2[j];
        }
        for (int j = 0; j < 448; j++) Y[576 + j] += X[959 - j] * w.flat;
    }
    // Into the next frame, through the overlap buffer.
    if (rightLong(type)) {
        for (int j = 0; j < 512; j++) {
            next[j] += X[511 - j] * w.lq[j];
            next[1023 - j] += X[511 - j] * w.lp[j];
        }
    } else {
        // The mirror image: next[0..447] is flat, next[448..575] fades out and the rest stays
        // zero, so the following block must have a short left side.
        for (int j = 0; j < 448; j++) next[j] += X[511 - j] * w.flat;
        for (int j = 0; j < 64; j++) {
            const double a = X[63 - j] * w.down;
            next[575 - j] += a * w.q0[j];
            next[448 + j] += a * w.q3[j];
        }
    }
}

struct Entry {
    int pos;
    double weight;
};

// Per transform output: the samples it reaches, and the sum of its squared weights.
struct Fold {
    std::vector<Entry> entries[1024];
    double gain[1024];
};

// Rate and channel count matter only through the long window they select, so the key holds whether
// that is the flat one, plus the type; a further long table would need a key of its own. The
// reference stays valid after the lock is released, since entries are never erased and each Fold
// sits behind its own pointer.
const Fold& foldFor(uint32_t rate, int channels, int type)
{
    static std::mutex lock;
    static std::map<std::tuple<bool, int>, std::unique_ptr<Fold>> cache;
    const bool flatSlope = longWindowTable(rate, channels == 1 ? 2 : 0) == xacLongWindowFlat;
    std::lock_guard<std::mutex> g(lock);
    std::unique_ptr<Fold>& f = cache[{flatSlope, type}];
    if (f) return *f;
    f = std::make_unique<Fold>();
    const Windows w = windowsFor(rate, channels);
    std::vector<double> X(1024, 0.0), Y(2048);
    for (int i = 0; i < 1024; i++) {
        X[(size_t)i] = 1.0;
        std::fill(Y.begin(), Y.end(), 0.0);
        contribute(w, type, X.data(), Y.data());
        X[(size_t)i] = 0.0;
        double gain = 0;
        for (int p = 0; p < 2048; p++)
            if (Y[(size_t)p] != 0.0) {
                f->entries[i].push_back({p, Y[(size_t)p]});
                gain += Y[(size_t)p] * Y[(size_t)p];
            }
        f->gain[i] = gain;
    }
    return *f;
}

// The transform outputs X back to coefficients, for the block's type.
void untransform(int type, bool highRate, double* X, double* coef)
{
    auto inverseDct = [](const double* in, double* out, int N) {
        xacEncDct4(in, out, N);
        for (int k = 0; k < N; k++) out[k] *= 2.0 / N;
    };
    if (type == XAC_WIN_SHORT) {
        for (int k = 0; k < 8; k++) inverseDct(X + 128 * k, coef + 128 * k, 128);
        return;
    }
    if (type < XAC_WIN_W11 || type == XAC_WIN_W00) {
        inverseDct(X, coef, 1024);
        return;
    }
    std::reverse(X, X + 1024);
    if (type == XAC_WIN_W11) {
        for (int i = 0; i < 1024; i++) X[i] /= 512.0;
        xacEncWaveAnalysis(X, coef, 1024, highRate);
        return;
    }
    // Mixed frames: undo the junction rotation, then each half on its own.
    const float* WS = shortWindowTable();
    // A and B lie mirrored about the middle, from 448 and 575 to 511 and 512. Since w² + c² = 1
    // the step is a pure rotation and loses nothing.
    for (int j = 0; j < 64; j++) {
        const double w = WS[j], c = (float)std::sqrt(1.0 - (double)WS[j] * WS[j]);
        const double A = X[448 + j], B = X[575 - j];
        X[448 + j] = A * c + B * w;
        X[575 - j] = B * c - A * w;
    }
    const int waveAt = type == XAC_WIN_W10 ? 0 : 512, dctAt = 512 - waveAt;
    double half[512];
    for (int i = 0; i < 512; i++) half[i] = X[waveAt + i] / 512.0;
    xacEncWaveAnalysis(half, coef + waveAt, 512, highRate);
    // The index runs backwards because only the wavelet half stays reversed. The halving brings
    // the total scale to 2 / 512 / 2 = 1/512, the same as 2 / 1024 for a full-length DCT.
    for (int i = 0; i < 512; i++) half[i] = X[dctAt + 511 - i] / 2.0;
    inverseDct(half, coef + dctAt, 512);
}

// Inverts |q|^1.5 x gain: c = -80 at gain 10 gives 8^(2/3) = 4, so -4. The cap 2^25 - 1 is the
// largest magnitude readEscape can deliver, 2^24 plus 24 one bits.
int power15Quantise(double c, double gain)
{
    const double m = std::pow(std::fabs(c) / gain, 2.0 / 3.0);
    const int q = (int)std::min(std::floor(m + 0.5), (double)((1 << 25) - 1));
    return c < 0 ? -q : q;
}

// Relies on xacGain rising with its index. A gain above the whole table gets the last entry, and
// the quantised values then exceed the aimed limit.
int smallestScaleAtLeast(double gain)
{
    for (int s = 0; s < XAC_GAIN_SIZE; s++)
        if (xacGain[s] >= gain) return s;
    return XAC_GAIN_SIZE - 1;
}

// Takes for each band the smallest scale factor that keeps its peak within quantLimit. With a
// limit of 300 and a peak of 100000 the gain must reach 100000 / 5196 = 19.25; entry 16 (19.91) is
// the first that does, and the peak becomes 293.
void quantiseChannel(const XacEncSignalParams& p, const XacBandLayout* l, const double* coef,
                     XacEncChannel* ch)
{
    const int nb = l->bandsPerWindow;
    int previous = -1;
    for (int band = 0; band < l->totalBands; band++) {
        const int start = band ? l->bandEnds[band - 1] : 0, end = l->bandEnds[band];
        double peak = 0;
        for (int k = start; k < end; k++) peak = std::max(peak, std::fabs(coef[k]));
        // Codebook 0 sends no scale factor, so a silent band leaves previous alone, as
        // readScaleFactors does.
        if (peak == 0.0) {
            ch->codebook[band] = 0;
            continue;
        }
        int sf = smallestScaleAtLeast(peak / std::pow((double)p.quantLimit, 1.5));
        // Larger steps cannot be written. Clamping upwards makes the band coarser than aimed,
        // possibly all zero; clamping downwards makes it finer, so magnitudes can pass quantLimit.
        if (previous >= 0) sf = std::clamp(sf, previous - 60, previous + 60);
        previous = sf;
        ch->scale[band / nb][band % nb] = (uint8_t)sf;
        bool any = false;
        for (int k = start; k < end; k++) {
            ch->q[k] = power15Quantise(coef[k], xacGain[sf]);
            any = any || ch->q[k] != 0;
        }
        // A band in the scale-factor chain stays coded, so that the chain's steps hold.
        ch->codebook[band] = any ? -1 : 1;
    }
}

} // namespace

bool xacEncSequenceValid(const std::vector<int>& types)
{
    for (size_t i = 0; i < types.size(); i++) {
        if (types[i] < 0 || types[i] > 7) return false;
        if (i > 0 && rightLong(types[i - 1]) != leftLong(types[i])) return false;
    }
    return true;
}

std::vector<int> xacEncPatternTypes(XacEncPattern pattern, size_t n)
{
    // Each cycle starts with a long left side and ends in Stop, so it can wrap round or be cut
    // after n blocks without an invalid neighbour.
    static const std::vector<int> shortCycle = {XAC_WIN_LONG,  XAC_WIN_LONG,  XAC_WIN_START,
                                                XAC_WIN_SHORT, XAC_WIN_SHORT, XAC_WIN_STOP};
    static const std::vector<int> waveCycle = {XAC_WIN_LONG,  XAC_WIN_START, XAC_WIN_W11,
                                               XAC_WIN_W10,   XAC_WIN_W01,   XAC_WIN_W00,
                                               XAC_WIN_SHORT, XAC_WIN_STOP};
    std::vector<int> types(n, XAC_WIN_LONG);
    if (pattern == XAC_PATTERN_LONG) return types;
    const std::vector<int>& cycle = pattern == XAC_PATTERN_SHORT_SWITCH ? shortCycle : waveCycle;
    for (size_t i = 0; i < n; i++) types[i] = cycle[i % cycle.size()];
    return types;
}

size_t xacEncBlockCount(size_t samples)
{
    // Rounds up and adds the closing block, which supplies the other half of the last frame's
    // overlap: 44100 samples give 44 + 1 = 45, and no samples still give 1.
    return (samples + 1023) / 1024 + 1;
}

int xacEncEncodeSignal(const XacEncSignalParams& p, const std::vector<double>& pcm,
                       const std::vector<int>& typesIn, std::vector<std::vector<uint8_t>>* frames)
{
    if (!frames || (p.channels != 1 && p.channels != 2) || p.quantLimit < 1) return -1;
    const size_t samples = pcm.size() / (size_t)p.channels;
    const size_t blocks = xacEncBlockCount(samples);
    std::vector<int> types = typesIn.empty() ? std::vector<int>(blocks, XAC_WIN_LONG) : typesIn;
    if (types.size() != blocks || !xacEncSequenceValid(types)) return -1;
    // One zero frame ahead (the decoder's lag) and zeros behind, per channel.
    const size_t padded = (blocks + 1) * 1024;
    std::vector<std::vector<double>> x((size_t)p.channels, std::vector<double>(padded, 0.0));
    for (size_t i = 0; i < samples; i++)
        for (int c = 0; c < p.channels; c++)
            x[(size_t)c][1024 + i] = pcm[i * (size_t)p.channels + (size_t)c];
    const bool high = p.sampleRate > 40000;
    // Earlier failures leave the caller's frames as they were; a refusal by the writer leaves the
    // blocks coded so far.
    frames->clear();
    for (size_t t = 0; t < blocks; t++) {
        const int type = types[t];
        const Fold& fold = foldFor(p.sampleRate, p.channels, type);
        XacEncFrame f;
        f.windowType = type;
        f.channels = p.channels;
        f.sampleRate = p.sampleRate;
        f.flags = p.flags;
        double coef[2][1024];
        for (int c = 0; c < p.channels; c++) {
            const double* seg = x[(size_t)c].data() + t * 1024;
            double X[1024];
            for (int i = 0; i < 1024; i++) {
                double sum = 0;
                for (const Entry& e : fold.entries[i]) sum += e.weight * seg[e.pos];
                X[i] = fold.gain[i] > 0 ? sum / fold.gain[i] : 0.0;
            }
            untransform(type, high, X, coef[c]);
        }
        const XacBandLayout* layout = xacEncLayout(type, p.sampleRate);
        if (p.channels == 2 && p.msStereo) {
            // Reversible as l = second - first, r = second + first: l = 300 and r = 100 become
            // -100 and 200.
            for (int k = 0; k < 1024; k++) {
                const double l = coef[0][k], r = coef[1][k];
                coef[0][k] = (r - l) / 2.0;
                coef[1][k] = (l + r) / 2.0;
            }
            f.msPresent = true;
            const int groups = layout->windows; // no grouping: every short window its own group
            for (int i = 0; i < groups * layout->bandsPerWindow; i++) f.msFlags[i] = 1;
        }
        for (int c = 0; c < p.channels; c++) quantiseChannel(p, layout, coef[c], &f.ch[c]);
        std::vector<uint8_t> bytes;
        if (xacEncWriteFrame(f, &bytes) != 0) return -1;
        frames->push_back(std::move(bytes));
    }
    return 0;
}
