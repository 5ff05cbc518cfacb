// Filters of the wavelet bank, their edge vectors, and the one-band synthesis step.
#include <cmath>
#include <vector>

#include "xacDXcommon/xac_wavelet.h"
#include "zel_util/zel_log.h"

float waveKernelHi40[40], waveKernelHi20[20], waveKernelHi10[10];

const char* const waveTreeLow = "4422002002200200200200420020000400000";
const char* const waveTreeHigh = "4422002002200200200200400002000";

namespace {

// Edge vector storage per filter: head vectors one after the other, then tail vectors.
template <int H, int T, int L>
struct Edges {
    // A count of zero would make an empty array, which the language does not allow, hence the
    // minimum of one row.
    float head[H > 0 ? H : 1][L];
    float tail[T > 0 ? T : 1][L];
};

Edges<16, 4, 84> eQuad0;
Edges<16, 4, 84> eQuad1;
Edges<13, 7, 84> eQuad2;
Edges<15, 5, 84> eQuad3;
Edges<11, 8, 40> eLo40;
Edges<8, 11, 40> eHi40;
Edges<5, 4, 20> eLo20;
Edges<4, 5, 20> eHi20;
Edges<1, 3, 10> eLo10;
Edges<3, 1, 10> eHi10;

// Each pair sums to (taps - step) / step: 16 + 4 = 80 / 4 for the four-band filters, 11 + 8 = 38 /
// 2 for 40 taps. Together with the main inputs this accounts for exactly n / step inputs, so one
// count cannot change alone.
const int32_t cQuad0[2] = {16, 4}, cQuad1[2] = {16, 4}, cQuad2[2] = {13, 7}, cQuad3[2] = {15, 5};
const int32_t cLo40[2] = {11, 8}, cHi40[2] = {8, 11}, cLo20[2] = {5, 4}, cHi20[2] = {4, 5};
const int32_t cLo10[2] = {1, 3}, cHi10[2] = {3, 1};

#define EDGE_PTRS(e)                                                                               \
    {                                                                                              \
        e.head[0], e.tail[0]                                                                       \
    }
// Only the addresses are fixed here; the vectors behind them are zero until buildEdges fills them.
const float* const pQuad0[2] = EDGE_PTRS(eQuad0);
const float* const pQuad1[2] = EDGE_PTRS(eQuad1);
const float* const pQuad2[2] = EDGE_PTRS(eQuad2);
const float* const pQuad3[2] = EDGE_PTRS(eQuad3);
const float* const pLo40[2] = EDGE_PTRS(eLo40);
const float* const pHi40[2] = EDGE_PTRS(eHi40);
const float* const pLo20[2] = EDGE_PTRS(eLo20);
const float* const pHi20[2] = EDGE_PTRS(eHi20);
const float* const pLo10[2] = EDGE_PTRS(eLo10);
const float* const pHi10[2] = EDGE_PTRS(eHi10);
#undef EDGE_PTRS

} // namespace

// The edge table holds the first head vector and the first tail vector; the others of each
// group follow them in memory.
const WaveFilter waveQuad0 = {4, 84, waveKernelQuad0, cQuad0, pQuad0};
const WaveFilter waveQuad1 = {4, 84, waveKernelQuad1, cQuad1, pQuad1};
const WaveFilter waveQuad2 = {4, 84, waveKernelQuad2, cQuad2, pQuad2};
const WaveFilter waveQuad3 = {4, 84, waveKernelQuad3, cQuad3, pQuad3};
const WaveFilter waveLo40 = {2, 40, waveKernelLo40, cLo40, pLo40};
const WaveFilter waveHi40 = {2, 40, waveKernelHi40, cHi40, pHi40};
const WaveFilter waveLo20 = {2, 20, waveKernelLo20, cLo20, pLo20};
const WaveFilter waveHi20 = {2, 20, waveKernelHi20, cHi20, pHi20};
const WaveFilter waveLo10 = {2, 10, waveKernelLo10, cLo10, pLo10};
const WaveFilter waveHi10 = {2, 10, waveKernelHi10, cHi10, pHi10};

const WaveFilter* const waveSetQuad[4] = {&waveQuad0, &waveQuad1, &waveQuad2, &waveQuad3};
const WaveFilter* const waveSet40[2] = {&waveLo40, &waveHi40};
const WaveFilter* const waveSet20[2] = {&waveLo20, &waveHi20};
const WaveFilter* const waveSet10[2] = {&waveLo10, &waveHi10};

namespace {

inline const float* headVector(const WaveFilter* f, int32_t t)
{
    return f->edges[0] + t * f->taps;
}

inline const float* tailVector(const WaveFilter* f, int32_t t)
{
    return f->edges[1] + t * f->taps;
}

// Reverses the low pass and alternates its signs, which for even L makes the result orthogonal to
// the low pass at every even shift. For L = 10, hi[0] = -lo[9] and hi[1] = lo[8].
void buildHighPass(const float* lo, float* hi, int32_t L)
{
    for (int32_t k = 0; k < L; k++) hi[k] = (k & 1) ? lo[L - 1 - k] : -lo[L - 1 - k];
}

// One entry of a Gram-Schmidt order: filter, head (true) or tail, and its input index.
struct EdgeRef {
    const WaveFilter* filter;
    int32_t input;
};

// The synthesis vector of an edge input as if it were a main input, cut to the L outputs
// the edge reaches.
std::vector<double> truncatedVector(const WaveFilter* f, bool head, int32_t t)
{
    const int32_t L = f->taps, s = f->step, H = f->counts[0];
    std::vector<double> v((size_t)L, 0.0);
    for (int32_t k = 0; k < L; k++) {
        // p is the place in the reversed kernel that falls on output k. Head input t sits H - t
        // steps before the first main input, tail input t sits t + 1 steps after the last. For
        // waveLo10, H = 1 and t = 0 give p = k + 2: the first two reversed taps are cut off and
        // v[8] and v[9] stay zero.
        int32_t p = head ? k + s * (H - t) : k - s * (t + 1);
        if (p >= 0 && p < L) v[(size_t)k] = f->kernel[L - 1 - p];
    }
    return v;
}

// Gram-Schmidt in the given order: each vector loses its components along those already done and
// is scaled to length one. Earlier entries keep more of their shape, so another order gives
// another filter bank. The vectors of one call must be linearly independent, since the scaling
// divides by the remaining length.
void orthonormalise(const EdgeRef* order, int32_t count, bool head)
{
    std::vector<std::vector<double>> done;
    for (int32_t i = 0; i < count; i++) {
        const WaveFilter* f = order[i].filter;
        std::vector<double> v = truncatedVector(f, head, order[i].input);
        for (const std::vector<double>& u : done) {
            // The projection is taken from the already reduced v, not from the original vector,
            // which keeps rounding errors smaller.
            double dot = 0.0;
            for (size_t k = 0; k < v.size(); k++) dot += v[k] * u[k];
            for (size_t k = 0; k < v.size(); k++) v[k] -= dot * u[k];
        }
        double norm = 0.0;
        for (double x : v) norm += x * x;
        norm = std::sqrt(norm);
        for (double& x : v) x /= norm;
        // The cast is allowed because the vectors live in the non-const Edges objects; only the
        // filters' pointers to them are const. The place depends on the input index, not on the
        // processing order.
        float* dst = const_cast<float*>(head ? headVector(f, order[i].input)
                                             : tailVector(f, order[i].input));
        for (size_t k = 0; k < v.size(); k++) dst[k] = (float)v[k];
        done.push_back(std::move(v));
    }
}

// Appends filter f's inputs from first to last (either direction) to the order.
void appendRange(std::vector<EdgeRef>& order, const WaveFilter* f, int32_t first, int32_t last)
{
    // Both ends are included, as the end test follows the push: (2, 0) appends 2, 1, 0 and (0, 0)
    // appends a single entry.
    const int32_t d = first <= last ? 1 : -1;
    for (int32_t t = first;; t += d) {
        order.push_back({f, t});
        if (t == last) break;
    }
}

// Builds the vectors in families, one per block end and filter group, so that the bands of a group
// are orthogonal to each other as well. Each run goes from the input nearest the main inputs
// outwards (head indices fall, tail indices rise) and so starts with the least truncated vector.
// Every input must appear exactly once in its family, because an omitted one would keep a zero
// vector; the four-band heads add up to 16 + 16 + 13 + 15 = 60.
void buildEdges()
{
    struct Run {
        const WaveFilter* f;
        int32_t first, last;
    };
    struct Family {
        bool head;
        std::vector<Run> runs;
    };
    const Family families[] = {
        {true, {{&waveLo10, 0, 0}, {&waveHi10, 2, 0}}},
        {false, {{&waveHi10, 0, 0}, {&waveLo10, 0, 2}}},
        {true, {{&waveLo20, 4, 0}, {&waveHi20, 3, 0}}},
        {false, {{&waveLo20, 0, 3}, {&waveHi20, 0, 4}}},
        {true, {{&waveLo40, 10, 0}, {&waveHi40, 7, 0}}},
        {false, {{&waveLo40, 0, 7}, {&waveHi40, 0, 10}}},
        {true,
         {{&waveQuad0, 15, 0},
          {&waveQuad1, 15, 3},
          {&waveQuad2, 12, 1},
          {&waveQuad3, 14, 1},
          {&waveQuad2, 0, 0},
          {&waveQuad1, 2, 0},
          {&waveQuad3, 0, 0}}},
        {false,
         {{&waveQuad0, 0, 3},
          {&waveQuad1, 0, 3},
          {&waveQuad2, 0, 3},
          {&waveQuad3, 0, 4},
          {&waveQuad2, 4, 6}}},
    };
    for (const Family& fam : families) {
        std::vector<EdgeRef> order;
        for (const Run& r : fam.runs) appendRange(order, r.f, r.first, r.last);
        orthonormalise(order.data(), (int32_t)order.size(), fam.head);
    }
}

} // namespace

void waveBuildRootTables(void);

void waveInitTables(void)
{
    buildHighPass(waveKernelLo40, waveKernelHi40, 40);
    waveKernelHi40[25] = -0.298862755f; // the bank's one value that departs from the rule
    buildHighPass(waveKernelLo20, waveKernelHi20, 20);
    buildHighPass(waveKernelLo10, waveKernelHi10, 10);
    // Needs the finished high-pass kernels, including the replaced value, because the edge vectors
    // are cut from them.
    buildEdges();
    waveBuildRootTables();
}

namespace {

// Each output's edge sum is formed in double precision over the inputs in order, then added
// to the output and rounded once. The outputs advance together so that the loop vectorises.
template <int C>
void edgeSum(const float* __restrict in, const float* __restrict vectors, float* __restrict out,
             int32_t L)
{
    // 84 is the longest kernel; shorter filters use only the first L sums.
    double acc[84] = {};
    for (int32_t t = 0; t < C; t++) {
        const double x = in[t];
        const float* __restrict v = vectors + t * L;
        for (int32_t k = 0; k < L; k++) acc[k] += x * (double)v[k];
    }
    for (int32_t k = 0; k < L; k++) out[k] = (float)((double)out[k] + acc[k]);
}

// Picks the edgeSum instance with a fixed number of inputs. The cases are exactly the counts in
// the tables above; a filter with another count adds nothing and returns false until it gets a
// case here.
bool edgeSide(int32_t count, const float* in, const float* vectors, float* out, int32_t L)
{
    switch (count) {
    case 1: edgeSum<1>(in, vectors, out, L); return true;
    case 3: edgeSum<3>(in, vectors, out, L); return true;
    case 4: edgeSum<4>(in, vectors, out, L); return true;
    case 5: edgeSum<5>(in, vectors, out, L); return true;
    case 7: edgeSum<7>(in, vectors, out, L); return true;
    case 8: edgeSum<8>(in, vectors, out, L); return true;
    case 11: edgeSum<11>(in, vectors, out, L); return true;
    case 13: edgeSum<13>(in, vectors, out, L); return true;
    case 15: edgeSum<15>(in, vectors, out, L); return true;
    case 16: edgeSum<16>(in, vectors, out, L); return true;
    default: return false;
    }
}

// The kernel is read reversed once so that each main input adds one contiguous run; the
// sums and their order per output are those of the plain tap loop.
template <int L, int S>
void mainInputs(const float* __restrict in, float* __restrict out, int32_t c,
                const float* __restrict k)
{
    float r[L];
    for (int32_t p = 0; p < L; p++) r[p] = k[L - 1 - p];
    for (int32_t j = 0; j < c; j++) {
        const float x = in[j];
        // Successive inputs start S outputs apart, so their runs of L overlap and add up. in and
        // out must be separate arrays for __restrict to hold.
        float* __restrict o = out + S * j;
        for (int32_t p = 0; p < L; p++) o[p] = o[p] + r[p] * x;
    }
}

} // namespace

void waveEdgeSynth(const float* in, float* out, int32_t n, const WaveFilter* filter)
{
    const int32_t L = filter->taps, H = filter->counts[0], T = filter->counts[1];
    // Main inputs are those whose whole run of L outputs fits into n. For waveLo40 and n = 64 that
    // is (64 - 40) / 2 + 1 = 13, and 11 + 13 + 8 = 32 = 64 / 2 inputs. n must be at least L, or
    // the tail would begin before out.
    const int32_t c = (n - L) / filter->step + 1;
    if (!edgeSide(H, in, headVector(filter, 0), out, L))
        zel_util_assert("0", "xac_wavelet_bank.cpp", __LINE__);
    // The tail vectors cover the last L outputs; when n is below 2 * L, head and tail share some
    // outputs and their sums add.
    if (!edgeSide(T, in + H + c, tailVector(filter, 0), out + n - L, L))
        zel_util_assert("0", "xac_wavelet_bank.cpp", __LINE__);
}

void waveBandSynth(const float* in, float* out, int32_t n, const WaveFilter* filter)
{
    waveEdgeSynth(in, out, n, filter);
    const int32_t L = filter->taps, H = filter->counts[0];
    const int32_t c = (n - L) / filter->step + 1;
    switch (L) {
    case 84: mainInputs<84, 4>(in + H, out, c, filter->kernel); break;
    case 40: mainInputs<40, 2>(in + H, out, c, filter->kernel); break;
    case 20: mainInputs<20, 2>(in + H, out, c, filter->kernel); break;
    default:
        // The 10-tap filters use the direct form: input j reaches outputs step * j to step * j + L
        // - 1, with the kernel read backwards.
        for (int32_t j = 0; j < c; j++) {
            const float x = in[H + j];
            const int32_t u = L - 1 + filter->step * j;
            for (int32_t p = 0; p < L; p++) out[u - p] = out[u - p] + filter->kernel[p] * x;
        }
        break;
    }
}
