// The wavelet filter bank, the fast root stage and the two trees, against a double-
// precision model of the same filtering written here; and the encoder's analysis as the
// synthesis's inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/xac/xac_test_util.h"
#include "tools/xac_enc/xac_enc_transform.h"
#include "xacDXcommon/xac_dct4.h"
#include "xacDXcommon/xac_wavelet.h"
#include "zel_util/zel_log.h"

namespace {

// Set to zero in SetUp, so each test reads its own number of assertions.
int gAssertCount;
int countAssert(void*, const char*, const char*, int)
{
    gAssertCount++;
    return 0;
}

class XacWaveletTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The set-up is taken before the counter is attached and released after it is detached, so
        // assertions from the set-up itself do not count towards a test.
        ASSERT_EQ(transformInit(), 0);
        gAssertCount = 0;
        zel_util_set_assert_callback(countAssert, nullptr);
    }
    void TearDown() override
    {
        zel_util_set_assert_callback(nullptr, nullptr);
        transformTerm();
    }
};

std::vector<float> randomFloats(size_t n, unsigned seed)
{
    return xacTestRandomFloats(n, seed);
}

// Model of one band's synthesis: every input times its synthesis vector, in doubles.
void modelBand(const float* in, double* out, int n, const WaveFilter* f)
{
    // L outputs are reached by each input, s is the distance between neighbouring main inputs, and
    // H and T count the inputs with special vectors at the head and the tail.
    const int L = f->taps, s = f->step, H = f->counts[0], T = f->counts[1];
    // The number of full windows of L outputs that fit in n. For waveLo10 and n = 16 that is (16 -
    // 10) / 2 + 1 = 4, which with four edge inputs makes the band's 8 inputs.
    const int c = (n - L) / s + 1;
    // Head inputs come first in the band. Each has its own row of L weights, and all of them land
    // on the first L outputs.
    for (int t = 0; t < H; t++)
        for (int k = 0; k < L; k++) out[k] += (double)in[t] * f->edges[0][t * L + k];
    // Main inputs share one kernel, applied back to front and moved s outputs per input. The
    // result is added to out, so several bands can be summed into one signal.
    for (int j = 0; j < c; j++)
        for (int p = 0; p < L; p++) out[s * j + p] += (double)in[H + j] * f->kernel[L - 1 - p];
    // Tail inputs follow the main ones and land on the last L outputs.
    for (int t = 0; t < T; t++)
        for (int k = 0; k < L; k++)
            out[n - L + k] += (double)in[H + c + t] * f->edges[1][t * L + k];
}

// The two-band filter length follows the node's size: 64 outputs take the 40-tap pair, 32 the
// 20-tap pair and 16 the 10-tap pair. Band 0 is the low filter and band 1 the high one.
const WaveFilter* pairFor(int n, int band)
{
    return (n >= 41 ? waveSet40 : n >= 21 ? waveSet20 : waveSet10)[band];
}

// Tree walk of a tree string, every node by the model, the root included.
void modelTree(const char* tree, int* pos, float* buf, int n, bool reversed)
{
    // The string lists nodes parent first, one digit each: the number of bands, or 0 for a leaf.
    // The position is shared through the pointer, so each call resumes where the previous subtree
    // ended.
    const char kind = tree[(*pos)++];
    // A leaf's coefficients already are its band signal, so buf stays as it is.
    if (kind == '0') return;
    const int bands = kind - '0', m = n / bands;
    // Children come first because each one turns its slice of buf into the band signal this node
    // then filters. Odd-numbered children are marked as reversed.
    for (int b = 0; b < bands; b++) modelTree(tree, pos, buf + b * m, m, (b & 1) != 0);
    // The sum needs its own storage, since the bands in buf are still being read while outputs are
    // written.
    std::vector<double> sig((size_t)n, 0.0);
    for (int b = 0; b < bands; b++) {
        // A reversed node hands out its filters from the far end, so with four bands its band 0
        // uses filter 3. Ignoring this would put the child's bands in the wrong frequency order.
        const int fb = reversed ? bands - 1 - b : b;
        modelBand(buf + b * m, sig.data(), n, bands == 4 ? waveSetQuad[fb] : pairFor(n, fb));
    }
    for (int i = 0; i < n; i++) buf[i] = (float)sig[(size_t)i];
}

double energy(const std::vector<float>& v)
{
    double e = 0;
    for (float x : v) e += (double)x * x;
    return e;
}

TEST_F(XacWaveletTest, KernelsAndEdgeVectorsHoldTheirStatedValues)
{
    // Expected values are rounded to about six digits, hence a tolerance instead of equality.
    const float lo10Head[10] = {0.927566f,  0.177274f,   -0.310289f,  -0.0412935f, 0.0993399f,
                                -0.007993f, -0.0161112f, 0.00427181f, 0.0f,        0.0f};
    for (int k = 0; k < 10; k++) EXPECT_NEAR(waveLo10.edges[0][k], lo10Head[k], 2e-6) << k;
    EXPECT_EQ(waveKernelHi40[25], -0.298862755f);
    // The high kernel is the low one read backwards with alternating signs, minus at even
    // positions and plus at odd ones. These three lines sample that rule at positions 0, 1 and 9.
    EXPECT_EQ(waveKernelHi40[0], -waveKernelLo40[39]);
    EXPECT_EQ(waveKernelHi40[1], waveKernelLo40[38]);
    EXPECT_EQ(waveKernelHi10[9], waveKernelLo10[0]);
    struct K {
        const WaveFilter* f;
        double sum;
    };
    // The kernel sum is the gain for a constant signal: the square root of the band count for a
    // low filter (2 for four bands, about 1.414 for two) and 0 for the highest band. The squares
    // sum to 1 in each case.
    for (K k : {K{&waveQuad0, 2.0}, K{&waveLo40, std::sqrt(2.0)}, K{&waveLo20, std::sqrt(2.0)},
                K{&waveLo10, std::sqrt(2.0)}, K{&waveQuad3, 0.0}, K{&waveHi40, 0.0}}) {
        double s = 0, e = 0;
        for (int i = 0; i < k.f->taps; i++) {
            s += k.f->kernel[i];
            e += (double)k.f->kernel[i] * k.f->kernel[i];
        }
        EXPECT_NEAR(s, k.sum, 2e-6);
        EXPECT_NEAR(e, 1.0, 2e-6);
    }
    // This count makes every band hold exactly n / step inputs. With 84 taps and step 4 there are
    // 20 edge inputs; for n = 128 the 12 main ones bring it to 32.
    for (const WaveFilter* f : {&waveQuad0, &waveQuad1, &waveQuad2, &waveQuad3, &waveLo40,
                                &waveHi40, &waveLo20, &waveHi20, &waveLo10, &waveHi10})
        EXPECT_EQ(f->counts[0] + f->counts[1], f->taps / f->step - 1);
}

// The edge vectors of one set and side, by Gram-Schmidt in double precision from the
// truncated synthesis vectors, taken in the order the format fixes (filter, then its input
// indices). Computed here from the kernels alone, so that any other order shows.
struct EdgeInput {
    const WaveFilter* f;
    // Both ends are included, and first may be larger than last: {2, 0} visits 2, 1, 0.
    int first, last; // input indices, walked from first to last
};

// Rebuilds the edge vectors from the kernels and compares each with the stored row. The order list
// must not be empty, and its filters must share one length, because L is taken from the first
// entry.
void checkEdgeFamily(const std::vector<EdgeInput>& order, bool head, const char* name)
{
    SCOPED_TRACE(name);
    const int L = order[0].f->taps;
    // Finished vectors of all filters handled so far. Later ones are made orthogonal to the whole
    // list, across filters, which is why the order changes the result.
    std::vector<std::vector<double>> done;
    int compared = 0;
    for (const EdgeInput& in : order) {
        const WaveFilter* f = in.f;
        const int step = f->step, H = f->counts[0];
        // The direction follows from first and last, and the end is tested at the bottom of the
        // loop, so an entry with first equal to last still runs once.
        for (int t = in.first;; t += in.first <= in.last ? 1 : -1) {
            // The synthesis vector of a main input placed step x (t - H) before the main ones
            // (head) or step x (t + 1) after the last output window's start (tail).
            std::vector<double> v((size_t)L, 0.0);
            // For waveHi10 at the head H is 3, so t = 2 gives a shift of -2 and t = 0 gives -6; at
            // the tail t = 0 gives +2.
            const int shift = head ? step * (t - H) : step * (t + 1);
            for (int k = 0; k < L; k++) {
                // Taps that would fall outside the window are cut off. With a shift of -2, output
                // 0 takes p = 2, so the first two taps are lost and outputs 8 and 9 stay 0.
                const int p = k - shift;
                if (p >= 0 && p < L) v[(size_t)k] = f->kernel[L - 1 - p];
            }
            // Removes the part along each earlier vector. The dot product uses the already reduced
            // v, which limits rounding error over the 60 vectors of the four-band head.
            for (const std::vector<double>& u : done) {
                double dot = 0;
                for (int k = 0; k < L; k++) dot += v[(size_t)k] * u[(size_t)k];
                for (int k = 0; k < L; k++) v[(size_t)k] -= dot * u[(size_t)k];
            }
            // Scaling to unit length completes the step; the sign is not altered, so a stored
            // vector with flipped sign would fail.
            double norm = 0;
            for (double x : v) norm += x * x;
            norm = std::sqrt(norm);
            for (double& x : v) x /= norm;
            // Edge vectors are stored as consecutive rows of L floats, indexed by the input's
            // place in the head or tail group.
            const float* stored = f->edges[head ? 0 : 1] + (size_t)t * L;
            for (int k = 0; k < L; k++)
                ASSERT_NEAR(stored[k], v[(size_t)k], 2e-6) << "input " << t << ", output " << k;
            done.push_back(v);
            compared++;
            if (t == in.last) break;
        }
    }
    // Every edge input of every filter in the set was compared, once.
    std::vector<const WaveFilter*> filters;
    int expected = 0;
    // A filter may appear in several entries, as waveQuad2 does, so its count is added just once.
    // A mismatch means the order list misses an input or names one twice.
    for (const EdgeInput& in : order)
        if (std::find(filters.begin(), filters.end(), in.f) == filters.end()) {
            filters.push_back(in.f);
            expected += in.f->counts[head ? 0 : 1];
        }
    EXPECT_EQ(compared, expected);
}

TEST_F(XacWaveletTest, EdgeVectorsFollowTheirGramSchmidtOrder)
{
    // The 10-tap head has one low and three high inputs, and the tail the reverse. Together they
    // are the four edge inputs each filter of that length needs.
    checkEdgeFamily({{&waveLo10, 0, 0}, {&waveHi10, 2, 0}}, true, "10 taps, head");
    checkEdgeFamily({{&waveHi10, 0, 0}, {&waveLo10, 0, 2}}, false, "10 taps, tail");
    checkEdgeFamily({{&waveLo20, 4, 0}, {&waveHi20, 3, 0}}, true, "20 taps, head");
    checkEdgeFamily({{&waveLo20, 0, 3}, {&waveHi20, 0, 4}}, false, "20 taps, tail");
    checkEdgeFamily({{&waveLo40, 10, 0}, {&waveHi40, 7, 0}}, true, "40 taps, head");
    checkEdgeFamily({{&waveLo40, 0, 7}, {&waveHi40, 0, 10}}, false, "40 taps, tail");
    // The last inputs of three filters are held back until the other vectors are done. Moving any
    // entry changes the projections taken from the later vectors, so this list has to match the
    // stored tables exactly.
    checkEdgeFamily({{&waveQuad0, 15, 0},
                     {&waveQuad1, 15, 3},
                     {&waveQuad2, 12, 1},
                     {&waveQuad3, 14, 1},
                     {&waveQuad2, 0, 0},
                     {&waveQuad1, 2, 0},
                     {&waveQuad3, 0, 0}},
                    true, "4-band bank, head");
    checkEdgeFamily({{&waveQuad0, 0, 3},
                     {&waveQuad1, 0, 3},
                     {&waveQuad2, 0, 3},
                     {&waveQuad3, 0, 4},
                     {&waveQuad2, 4, 6}},
                    false, "4-band bank, tail");
}

// The n unit coefficients of a node give n orthonormal outputs.
TEST_F(XacWaveletTest, EveryNodeSizeIsAnOrthonormalSynthesis)
{
    struct Node {
        const WaveFilter* const* set;
        int bands, n;
    };
    for (Node node :
         {Node{waveSet10, 2, 16}, Node{waveSet20, 2, 32}, Node{waveSet40, 2, 64},
          Node{waveSet40, 2, 256}, Node{waveSetQuad, 4, 128}, Node{waveSetQuad, 4, 256}}) {
        const int n = node.n, m = n / node.bands;
        std::vector<std::vector<float>> outs;
        // Each pass feeds a single 1 through the node, so outs collects the rows of its synthesis
        // matrix.
        for (int i = 0; i < n; i++) {
            std::vector<float> coef((size_t)n, 0.0f), out((size_t)n, 0.0f);
            coef[(size_t)i] = 1.0f;
            // waveBandSynth adds to its output, so out starts at zero and collects all bands,
            // which lie one after another in coef.
            for (int b = 0; b < node.bands; b++)
                waveBandSynth(coef.data() + b * m, out.data(), n, node.set[b]);
            outs.push_back(out);
        }
        double worst = 0;
        // The dot product is symmetric, so pairs with j >= i are enough. A row with itself must
        // give 1 and with any other row 0.
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++) {
                double dot = 0;
                for (int k = 0; k < n; k++)
                    dot += (double)outs[(size_t)i][(size_t)k] * outs[(size_t)j][(size_t)k];
                worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
            }
        EXPECT_LT(worst, 2e-6) << "node of " << n;
    }
}

TEST_F(XacWaveletTest, BandSynthAddsKernelsAndEdgeVectorsWhereTheyBelong)
{
    // One main input: the reversed kernel at step x j.
    std::vector<float> in(64, 0.0f), out(128, 0.0f);
    const int H = waveQuad1.counts[0], j = 5;
    // Main inputs start after the H head inputs. Input j = 5 at step 4 covers outputs 20 to 103,
    // and with a weight of 1 the kernel values must arrive unchanged.
    in[(size_t)(H + j)] = 1.0f;
    waveBandSynth(in.data(), out.data(), 128, &waveQuad1);
    for (int k = 0; k < 128; k++) {
        const int p = k - 4 * j;
        EXPECT_EQ(out[(size_t)k], p >= 0 && p < 84 ? waveKernelQuad1[83 - p] : 0.0f) << k;
    }
    // Called again with the same band it accumulates.
    std::vector<float> once = out;
    waveBandSynth(in.data(), out.data(), 128, &waveQuad1);
    for (int k = 0; k < 128; k++) EXPECT_EQ(out[(size_t)k], 2.0f * once[(size_t)k]);
    // The lo10 head input: its head vector, nothing else.
    std::vector<float> b10(8, 0.0f), o10(16, 0.0f);
    // Index 0 is the one head input of waveLo10, so its stored vector must fill outputs 0 to 9 and
    // leave the other six at zero.
    b10[0] = 1.0f;
    waveBandSynth(b10.data(), o10.data(), 16, &waveLo10);
    for (int k = 0; k < 16; k++) EXPECT_EQ(o10[(size_t)k], k < 10 ? waveLo10.edges[0][k] : 0.0f);
    // A zero band leaves the output as it is.
    std::vector<float> zero(32, 0.0f), kept = randomFloats(64, 4), before = kept;
    waveBandSynth(zero.data(), kept.data(), 64, &waveHi40);
    EXPECT_EQ(kept, before);
}

TEST_F(XacWaveletTest, BandSynthMatchesTheModelForEveryFilter)
{
    struct C {
        const WaveFilter* f;
        int n;
    };
    for (C c : {C{&waveLo10, 16}, C{&waveHi10, 16}, C{&waveLo20, 32}, C{&waveHi20, 32},
                C{&waveLo40, 64}, C{&waveHi40, 256}, C{&waveQuad0, 128}, C{&waveQuad1, 256},
                C{&waveQuad2, 512}, C{&waveQuad3, 1024}}) {
        // A band has one input per step outputs, for example 256 / 4 = 64 for waveQuad1.
        std::vector<float> in = randomFloats((size_t)(c.n / c.f->step), (unsigned)c.n + c.f->taps);
        // The output starts with random values, and want begins from the same ones, so an
        // implementation that overwrote instead of adding would fail.
        std::vector<float> out = randomFloats((size_t)c.n, 77);
        std::vector<double> want(out.begin(), out.end());
        waveBandSynth(in.data(), out.data(), c.n, c.f);
        modelBand(in.data(), want.data(), c.n, c.f);
        for (int k = 0; k < c.n; k++)
            ASSERT_NEAR(out[(size_t)k], want[(size_t)k], 2e-6)
                << c.n << " " << c.f->taps << " at " << k;
    }
    EXPECT_EQ(gAssertCount, 0);
}

TEST_F(XacWaveletTest, RootTablesStartWithTheKernelsGains)
{
    // The kernels are given to nine digits, so their gains hold to about 1e-5.
    EXPECT_NEAR(waveFreqTable[0][0], 2.0f, 1e-5);
    // The first two entries of a band's table are its gain at zero frequency and at half the
    // sampling rate, the order realFft packs its first two values in. Band 0 passes the former
    // with gain 2 and band 3 the latter.
    EXPECT_NEAR(waveFreqTable[0][1], 0.0f, 1e-5);
    EXPECT_NEAR(waveFreqTable[3][0], 0.0f, 1e-5);
    EXPECT_NEAR(waveFreqTable[3][1], 2.0f, 1e-5);
}

// Fills work bands 0..2 and buf band 3 from one random vector of four bands; returns it.
std::vector<float> rootInputs(int N, unsigned seed, std::vector<float>& buf,
                              std::vector<float>& work)
{
    std::vector<float> bands = randomFloats((size_t)N, seed);
    const int M = N / 4;
    // Both buffers are first filled with unrelated noise. The parts not overwritten below keep it,
    // so a root stage that read a band from the wrong place would give a visible error.
    buf = randomFloats((size_t)N, seed + 1);
    work = randomFloats((size_t)N, seed + 2);
    // The root reads bands 0 to 2 from work and band 3 from the last quarter of buf. For N = 1024
    // that is 768 floats in work and 256 in buf.
    std::copy(bands.begin(), bands.begin() + 3 * M, work.begin());
    std::copy(bands.begin() + 3 * M, bands.end(), buf.begin() + 3 * M);
    return bands;
}

TEST_F(XacWaveletTest, FastRootEqualsDirectFilteringOfTheFourBands)
{
    for (int logN : {10, 9}) {
        const int N = 1 << logN, M = N / 4;
        std::vector<float> buf, work, out((size_t)N);
        std::vector<float> bands = rootInputs(N, (unsigned)logN, buf, work);
        std::vector<float> direct((size_t)N, 0.0f);
        std::vector<double> model((size_t)N, 0.0);
        for (int b = 0; b < 4; b++) {
            // The same bands go through the plain float filter and the double model, so a failure
            // tells whether the fast path differs from both or the two references differ from each
            // other.
            waveBandSynth(bands.data() + b * M, direct.data(), N, waveSetQuad[b]);
            modelBand(bands.data() + b * M, model.data(), N, waveSetQuad[b]);
        }
        // The result replaces buf. The last argument, 2 / N, is the factor with which the inverse
        // real FFT returns its input.
        waveFftRoot(buf.data(), work.data(), out.data(), logN, 2.0f / N);
        double err = 0, errDirect = 0;
        for (int k = 0; k < N; k++) {
            err = std::max(err, std::fabs(buf[(size_t)k] - model[(size_t)k]));
            errDirect = std::max(errDirect, (double)std::fabs(buf[(size_t)k] - direct[(size_t)k]));
        }
        // Inputs in [-1, 1]; the FFT path rounds a few times more than the direct one.
        EXPECT_LT(err, 1e-5) << N;
        EXPECT_LT(errDirect, 1e-5) << N;
    }
}

TEST_F(XacWaveletTest, FastRootEdgeOnlyBandsReachOnlyTheEnds)
{
    for (int logN : {10, 9}) {
        const int N = 1 << logN, M = N / 4;
        std::vector<float> buf, work, out((size_t)N);
        std::vector<float> bands = rootInputs(N, 30u + logN, buf, work);
        for (int b = 0; b < 4; b++) {
            const int H = waveSetQuad[b]->counts[0], T = waveSetQuad[b]->counts[1];
            // Clears the main inputs and keeps the H head and T tail inputs, twenty per band in
            // total.
            for (int i = H; i < M - T; i++) {
                // Band 3 lives in buf and the others in work, so the address depends on the band.
                float* target = b < 3 ? &work[(size_t)(b * M + i)] : &buf[(size_t)(b * M + i)];
                *target = 0.0f;
            }
        }
        waveFftRoot(buf.data(), work.data(), out.data(), logN, 2.0f / N);
        // Each edge vector spans 84 outputs from its own end, so everything between the two spans
        // must vanish up to the FFT's rounding.
        for (int k = 84; k < N - 84; k++) ASSERT_NEAR(buf[(size_t)k], 0.0f, 1e-6) << N << " " << k;
        // Guards against passing with an output that is zero throughout.
        EXPECT_GT(energy(buf), 1.0);
    }
}

TEST_F(XacWaveletTest, FastRootUnitMainInputIsTheReversedKernel)
{
    const int N = 1024, j = 37;
    std::vector<float> buf((size_t)N, 0.0f), work((size_t)N, 0.0f), out((size_t)N);
    // waveQuad0 has 16 head inputs, so main input 37 sits at index 53 and its kernel covers
    // outputs 148 to 231.
    work[(size_t)(16 + j)] = 1.0f; // band 0, main input j
    waveFftRoot(buf.data(), work.data(), out.data(), 10, 1.0f / 512.0f);
    for (int k = 0; k < N; k++) {
        const int p = k - 4 * j;
        ASSERT_NEAR(buf[(size_t)k], p >= 0 && p < 84 ? waveKernelQuad0[83 - p] : 0.0f, 1e-6) << k;
    }
}

TEST_F(XacWaveletTest, FastRootRefusesOtherSizes)
{
    std::vector<float> buf = randomFloats(256, 1), before = buf, work(256), out(256);
    // The root takes logN 9 and 10. For 8 it must raise one assertion and leave buf untouched.
    waveFftRoot(buf.data(), work.data(), out.data(), 8, 1.0f / 128.0f);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(gAssertCount, 1);
}

struct Tree {
    XacWaveSynthFn fn;
    const char* string;
};
// Both strings open with a four-band root and describe its first child identically. They differ in
// the next two: the low tree splits the second into 2, 2, 0, 0 and the third into four leaves,
// while the high tree has four leaves and then two. The fourth child is a leaf in both.
const Tree kTrees[] = {{waveSynthLow, "4422002002200200200200420020000400000"},
                       {waveSynthHigh, "4422002002200200200200400002000"}};

TEST_F(XacWaveletTest, TreeStringsAreTheLibrarysOwn)
{
    // Ties the copies above to the library's strings, so the walk below checks the trees the
    // library states.
    EXPECT_STREQ(waveTreeLow, kTrees[0].string);
    EXPECT_STREQ(waveTreeHigh, kTrees[1].string);
}

TEST_F(XacWaveletTest, UnrolledTreesEqualTheWalkOfTheirStrings)
{
    for (const Tree& t : kTrees)
        for (int n : {1024, 512}) {
            std::vector<float> buf = randomFloats((size_t)n, (unsigned)n), model = buf;
            int pos = 0;
            modelTree(t.string, &pos, model.data(), n, false);
            // The walk must end exactly at the terminator; leftover characters would mean that the
            // string and the walk disagree on the tree's shape.
            EXPECT_EQ(t.string[pos], '\0');
            // The unrolled routine gets a null first argument here and works on the buffer alone,
            // in place.
            t.fn(nullptr, buf.data(), (uint32_t)n);
            double err = 0;
            for (int k = 0; k < n; k++)
                err = std::max(err, (double)std::fabs(buf[(size_t)k] - model[(size_t)k]));
            EXPECT_LT(err, 2e-5) << t.string << " n = " << n;
        }
}

TEST_F(XacWaveletTest, TreesAreOrthogonal)
{
    for (const Tree& t : kTrees)
        for (int n : {1024, 512}) {
            std::vector<float> zero((size_t)n, 0.0f);
            // Zero input must give exact zeros, without tolerance, so nothing stale from an
            // earlier call leaks into the output.
            t.fn(nullptr, zero.data(), (uint32_t)n);
            EXPECT_EQ(energy(zero), 0.0);
            std::vector<float> a = randomFloats((size_t)n, 5), b = randomFloats((size_t)n, 6);
            double dotIn = 0;
            for (int i = 0; i < n; i++) dotIn += (double)a[(size_t)i] * b[(size_t)i];
            // Energy and dot product of the inputs have to be taken first, since both transforms
            // overwrite their buffers.
            const double ea = energy(a);
            t.fn(nullptr, a.data(), (uint32_t)n);
            t.fn(nullptr, b.data(), (uint32_t)n);
            double dotOut = 0;
            for (int i = 0; i < n; i++) dotOut += (double)a[(size_t)i] * b[(size_t)i];
            // Equal energy shows that lengths are kept, and the next check that angles are too.
            // Both tolerances scale with the signal's energy.
            EXPECT_NEAR(energy(a), ea, 1e-5 * ea);
            EXPECT_NEAR(dotOut, dotIn, 1e-5 * ea);
        }
}

TEST_F(XacWaveletTest, TreesAgreeOnTheirSharedPart)
{
    for (int n : {1024, 512}) {
        std::vector<float> a = randomFloats((size_t)n, 11);
        // Clears the root's second and third bands, indices 256 to 767 for n = 1024, where the two
        // trees differ. What remains takes the same path in both, so the results must match
        // exactly.
        for (int i = n / 4; i < 3 * n / 4; i++)
            a[(size_t)i] = 0.0f; // only the leaves of node A and leaf D
        std::vector<float> b = a;
        waveSynthLow(nullptr, a.data(), (uint32_t)n);
        waveSynthHigh(nullptr, b.data(), (uint32_t)n);
        EXPECT_EQ(a, b) << n;
    }
}

TEST_F(XacWaveletTest, TreesRefuseOtherSizes)
{
    for (const Tree& t : kTrees) {
        std::vector<float> buf = randomFloats(256, 2), before = buf;
        t.fn(nullptr, buf.data(), 256);
        EXPECT_EQ(buf, before);
    }
    // One assertion per tree, two in total, and no change to either buffer.
    EXPECT_EQ(gAssertCount, 2);
}

TEST_F(XacWaveletTest, SynthesisAfterTheEncodersAnalysisGivesTheSignalBack)
{
    for (bool high : {false, true})
        for (int n : {1024, 512}) {
            std::vector<float> x = randomFloats((size_t)n, 40u + n + high);
            std::vector<double> xd(x.begin(), x.end()), coef((size_t)n);
            // The analysis runs in doubles and must use the tree that matches the synthesis below;
            // mixing the two would return a different signal.
            xacEncWaveAnalysis(xd.data(), coef.data(), n, high);
            // Coefficients are narrowed to float before synthesis, so the error bound covers that
            // rounding as well as the tree's own.
            std::vector<float> buf(coef.begin(), coef.end());
            (high ? waveSynthHigh : waveSynthLow)(nullptr, buf.data(), (uint32_t)n);
            double err = 0;
            for (int k = 0; k < n; k++)
                err = std::max(err, (double)std::fabs(buf[(size_t)k] - x[(size_t)k]));
            EXPECT_LT(err, 2e-5) << (high ? "high" : "low") << " n = " << n;
        }
}

} // namespace
