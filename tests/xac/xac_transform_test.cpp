// FFTs, DCT-IV and the transform set-up's lifetime, against double-precision models.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "tests/xac/xac_test_util.h"
#include "tools/xac_enc/xac_enc_transform.h"
#include "xacDXcommon/xac_dct4.h"
#include "xacDXcommon/xac_fft.h"
#include "xacDXcommon/xac_synth.h"
#include "xacDXcommon/xac_wavelet.h"
#include "zel_util/zel_log.h"

namespace {

using cd = std::complex<double>;

// Filled by recordAssert and emptied by each new AssertCapture, so a count read in a test covers
// just that test's own capture.
std::vector<std::string> gAsserts;
int recordAssert(void*, const char* expr, const char*, int)
{
    gAsserts.push_back(expr);
    return 0;
}

// Scope guard for the process-wide assert callback: the destructor detaches it even when a fatal
// ASSERT leaves the test early, so a later test does not write into gAsserts by accident.
struct AssertCapture {
    AssertCapture()
    {
        gAsserts.clear();
        zel_util_set_assert_callback(recordAssert, nullptr);
    }
    ~AssertCapture() { zel_util_set_assert_callback(nullptr, nullptr); }
};

std::vector<float> randomFloats(size_t n, unsigned seed)
{
    return xacTestRandomFloats(n, seed);
}

// Quadratic-time reference transform without any scaling. A sign of -1 gives the forward direction
// and +1 the inverse, so an inverse result is n times the usual normalised one.
std::vector<cd> directDft(const std::vector<cd>& x, int sign)
{
    const size_t n = x.size();
    std::vector<cd> X(n);
    for (size_t k = 0; k < n; k++) {
        cd s = 0;
        // Reducing j * k modulo n keeps the angle within one turn, which keeps the reference
        // accurate for large indices: with n = 8, j = 3 and k = 5 the product 15 becomes 7, the
        // same point on the circle.
        for (size_t j = 0; j < n; j++)
            s += x[j] * std::polar(1.0, sign * 2.0 * M_PI * (double)((j * k) % n) / (double)n);
        X[k] = s;
    }
    return X;
}

// Reads interleaved real and imaginary parts, the layout the transforms under test work on in
// place.
std::vector<cd> toComplex(const std::vector<float>& v)
{
    std::vector<cd> c(v.size() / 2);
    for (size_t k = 0; k < c.size(); k++) c[k] = cd(v[2 * k], v[2 * k + 1]);
    return c;
}

// Largest distance in the complex plane over the bins of want; got must hold at least two floats
// for each of them.
double maxError(const std::vector<float>& got, const std::vector<cd>& want)
{
    double e = 0;
    for (size_t k = 0; k < want.size(); k++)
        e = std::max(e, std::abs(cd(got[2 * k], got[2 * k + 1]) - want[k]));
    return e;
}

// Each test that needs the transform tables holds one set-up reference.
class XacTransformTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but gtest still runs TearDown.
    void SetUp() override { ASSERT_EQ(transformInit(), 0); }
    void TearDown() override { transformTerm(); }
};

// Tolerances: single-precision transforms of inputs in [-1, 1] stay within a few units of
// the float epsilon times the size's log and the inputs' magnitude.
TEST_F(XacTransformTest, SplitRadixMatchesDirectDftAtEverySizeItServes)
{
    ASSERT_EQ(fftSize(), 512u);
    for (uint32_t n : {2u, 8u, 16u, 32u, 64u, 256u, 512u}) {
        // The buffer holds 2 * n floats for n complex points. The seed is n itself, so a failing
        // size can be reproduced alone.
        std::vector<float> x = randomFloats(2 * n, n);
        // The reference has to be taken before the call below, which overwrites x with its
        // spectrum.
        std::vector<cd> want = directDft(toComplex(x), -1);
        fftSplitRadix(x.data(), n);
        EXPECT_LT(maxError(x, want), 2e-6 * n) << "n = " << n;
    }
}

TEST_F(XacTransformTest, SplitRadixImpulseAndSingleToneGiveTheirSpectra)
{
    const uint32_t n = 64;
    std::vector<float> x(2 * n, 0.0f);
    // A unit impulse at index 0 has a flat spectrum: every bin is 1 + 0i, so a wrong twiddle
    // factor or a lost bin shows directly.
    x[0] = 1.0f;
    fftSplitRadix(x.data(), n);
    for (uint32_t k = 0; k < n; k++) {
        EXPECT_NEAR(x[2 * k], 1.0f, 1e-6);
        EXPECT_NEAR(x[2 * k + 1], 0.0f, 1e-6);
    }
    // One turn of exp(+2 pi i j / n) over the block. Under the forward sign it gathers in bin 1
    // with height n = 64; a transform with the opposite sign would put it in bin 63.
    for (uint32_t j = 0; j < n; j++) {
        x[2 * j] = (float)std::cos(2 * M_PI * j / n);
        x[2 * j + 1] = (float)std::sin(2 * M_PI * j / n);
    }
    fftSplitRadix(x.data(), n);
    for (uint32_t k = 0; k < n; k++) {
        EXPECT_NEAR(x[2 * k], k == 1 ? 64.0f : 0.0f, 2e-5) << k;
        EXPECT_NEAR(x[2 * k + 1], 0.0f, 2e-5) << k;
    }
}

TEST_F(XacTransformTest, SplitRadixRefusesASizeAboveItsTables)
{
    AssertCapture capture;
    // The 1024 points exceed the 512 the fixture's tables serve. The call must report this once
    // and leave the data bit for bit as it was.
    std::vector<float> x = randomFloats(2 * 1024, 3), before = x;
    fftSplitRadix(x.data(), 1024);
    EXPECT_EQ(x, before);
    EXPECT_EQ(gAsserts.size(), 1u);
}

TEST_F(XacTransformTest, Radix2MatchesDirectDftBothWaysAndRoundTripsTimesN)
{
    // The largest case, 1024 points, is twice fftSize() under this fixture, so this routine's
    // limit is its own and not that of the split-radix tables.
    for (uint32_t logN : {1u, 2u, 5u, 9u, 10u}) {
        const uint32_t n = 1u << logN;
        for (int inverse : {0, 1}) {
            std::vector<float> x = randomFloats(2 * n, logN * 7 + inverse);
            std::vector<cd> want = directDft(toComplex(x), inverse ? 1 : -1);
            fftRadix2(x.data(), logN, inverse);
            EXPECT_LT(maxError(x, want), 2e-6 * n) << n << " inverse " << inverse;
        }
        std::vector<float> x = randomFloats(2 * n, logN), y = x;
        // Neither direction scales, so forward then inverse returns n times the input; for n = 32
        // a sample of 0.5 comes back as 16. The tolerance grows with n * n because both the values
        // and their error grow.
        fftRadix2(y.data(), logN, 0);
        fftRadix2(y.data(), logN, 1);
        for (size_t i = 0; i < x.size(); i++) ASSERT_NEAR(y[i], n * x[i], 4e-6 * n * n) << i;
    }
    AssertCapture capture;
    // Eight floats are far fewer than the 4096 that 2^11 complex points need, so the refusal has
    // to come before any element is touched.
    std::vector<float> x = randomFloats(8, 1), before = x;
    fftRadix2(x.data(), 11, 0);
    EXPECT_EQ(x, before);
    ASSERT_EQ(gAsserts.size(), 1u);
    EXPECT_EQ(gAsserts[0], "logN <= 10");
}

TEST_F(XacTransformTest, RealFftGivesThePackedSpectrumAndInvertsWithItsScale)
{
    for (uint32_t logN : {1u, 2u, 3u, 7u, 8u, 10u}) {
        const uint32_t N = 1u << logN;
        std::vector<float> x = randomFloats(N, 100 + logN), X = x;
        std::vector<cd> xc(N);
        for (uint32_t j = 0; j < N; j++) xc[j] = x[j];
        std::vector<cd> want = directDft(xc, -1);
        // The forward call passes a scale of 0 and is still expected to give the full spectrum, so
        // the scale matters for the inverse alone.
        realFft(X.data(), logN, 0, 0.0f);
        const double tol = 2e-6 * N;
        // For real input, bins 0 and N / 2 are purely real, so the packed form stores them
        // together in the first two floats. For N = 2 these are the whole spectrum and the loop
        // below does not run.
        EXPECT_NEAR(X[0], want[0].real(), tol);
        EXPECT_NEAR(X[1], want[N / 2].real(), tol);
        for (uint32_t k = 1; k < N / 2; k++) {
            EXPECT_NEAR(X[2 * k], want[k].real(), tol) << N << " bin " << k;
            EXPECT_NEAR(X[2 * k + 1], want[k].imag(), tol) << N << " bin " << k;
        }
        // Two copies of the same spectrum show the inverse's scale: 2 / N restores the samples,
        // while 1 leaves them N / 2 times too large, 512 times for N = 1024.
        std::vector<float> back = X, half = X;
        realFft(back.data(), logN, 1, 2.0f / N);
        realFft(half.data(), logN, 1, 1.0f);
        for (uint32_t j = 0; j < N; j++) {
            ASSERT_NEAR(back[j], x[j], 4e-6 * logN) << N << " sample " << j;
            ASSERT_NEAR(half[j], N / 2.0 * x[j], 4e-6 * N * logN) << N << " sample " << j;
        }
    }
}

TEST_F(XacTransformTest, RealFftOfOnesAndOfTheAlternatingSequence)
{
    const uint32_t N = 256;
    std::vector<float> ones(N, 1.0f), alt(N);
    // The alternating sequence is the highest frequency the block can hold, so its energy goes to
    // packed slot 1, while the constant sequence goes to slot 0. Each sums to 256 there and
    // cancels in the other slots.
    for (uint32_t j = 0; j < N; j++) alt[j] = (j & 1) ? -1.0f : 1.0f;
    realFft(ones.data(), 8, 0, 0.0f);
    realFft(alt.data(), 8, 0, 0.0f);
    for (uint32_t i = 0; i < N; i++) {
        EXPECT_NEAR(ones[i], i == 0 ? 256.0f : 0.0f, 1e-4) << i;
        EXPECT_NEAR(alt[i], i == 1 ? 256.0f : 0.0f, 1e-4) << i;
    }
}

TEST(XacFftTables, KeepTheLargestSizeAndLiveUntilTheLastTerm)
{
    // The counts below are absolute, so this test needs a start without any reference held; it
    // uses no fixture for the same reason.
    ASSERT_EQ(fftUsers(), 0u) << "another test left a reference";
    fftInit(512);
    EXPECT_EQ(fftSize(), 512u);
    const float sin1 = sinTable512[1];
    // Smaller requests add a user but must not shrink the tables, since the first user still
    // relies on 512.
    fftInit(64);
    EXPECT_EQ(fftSize(), 512u);
    fftInit(128);
    EXPECT_EQ(fftUsers(), 3u);
    fftTerm();
    fftTerm();
    EXPECT_EQ(fftSize(), 512u);
    fftTerm();
    EXPECT_EQ(fftSize(), 0u);
    EXPECT_EQ(fftUsers(), 0u);
    EXPECT_EQ(sinTable512[1], sin1); // the fixed tables stay
    EXPECT_FLOAT_EQ(sinTable512[256], 1.0f);
    EXPECT_FLOAT_EQ(cosTable512[0], 1.0f);
    fftTerm(); // unmatched: nothing happens
    EXPECT_EQ(fftUsers(), 0u);
    // After a full release the next request starts afresh: 64 is served as 64 and the earlier 512
    // is not remembered.
    fftInit(64);
    EXPECT_EQ(fftSize(), 64u);
    fftTerm();
}

TEST(XacFftTables, BadSizesAreReportedAndStillCounted)
{
    AssertCapture capture;
    // 48 is not a power of two and 2 is too small; each raises one assertion and builds nothing,
    // yet both count as users.
    fftInit(48);
    fftInit(2);
    EXPECT_EQ(fftSize(), 0u);
    fftInit(256);
    // 2^21 goes past the limit of 20 stages. It is reported, counted, and leaves the 256-point
    // tables in place.
    fftInit(1u << 21);
    fftInit(48); // within what the tables serve: nothing to check
    EXPECT_EQ(fftUsers(), 5u);
    EXPECT_EQ(fftSize(), 256u);
    // Five calls for five inits, failed ones included: a caller pairs each init with a term
    // whatever the outcome.
    for (int i = 0; i < 5; i++) fftTerm();
    EXPECT_EQ(fftSize(), 0u);
    ASSERT_EQ(gAsserts.size(), 3u);
    EXPECT_EQ(gAsserts[0], "n == (unsigned int) (1 << stg)");
    EXPECT_EQ(gAsserts[1], "m");
    EXPECT_EQ(gAsserts[2], "stg <= 20");
}

TEST(XacFftTables, BitReversal)
{
    // The arguments are value, size and bit count. In three bits 001 becomes 100, which is 4, and
    // 110 becomes 011, which is 3.
    EXPECT_EQ(bitRev(1, 8, 3), 4u);
    EXPECT_EQ(bitRev(6, 8, 3), 3u);
    EXPECT_EQ(bitRev(1, 512, 9), 256u);
    EXPECT_EQ(bitRev(0x155, 1024, 10), 0x2aau);
}

// Plain DCT-IV sum without a scale factor. Applied twice it gives N / 2 times the input, which the
// tests below use as the round-trip factor.
std::vector<double> directDct4(const std::vector<float>& x)
{
    const size_t N = x.size();
    std::vector<double> y(N);
    for (size_t k = 0; k < N; k++) {
        double s = 0;
        for (size_t n = 0; n < N; n++) s += x[n] * std::cos(M_PI / N * (n + 0.5) * (k + 0.5));
        y[k] = s;
    }
    return y;
}

TEST_F(XacTransformTest, Dct4MatchesTheDirectSumAtItsThreeSizes)
{
    const Dct4Table* tables[] = {&xacDct1024, &xacDct512, &xacDct128};
    for (const Dct4Table* t : tables) {
        const size_t N = (size_t)1 << t->logn;
        std::vector<float> x = randomFloats(N, (unsigned)N);
        std::vector<double> want = directDct4(x);
        dct4(x.data(), t);
        double err = 0;
        for (size_t k = 0; k < N; k++) err = std::max(err, std::fabs(x[k] - want[k]));
        // The bound follows the size: for N = 1024 it is 3e-6 * 32 * 10, just under 1e-3.
        EXPECT_LT(err, 3e-6 * std::sqrt((double)N) * t->logn) << N;
    }
}

TEST_F(XacTransformTest, Dct4OfAFourPointImpulseAndTwiceGivesHalfNTimes)
{
    // A private table of four points (logn = 2) whose wb starts null; dct4Init has to succeed
    // before dct4 may use it.
    Dct4Table t4 = {2, nullptr};
    ASSERT_EQ(dct4Init(&t4), 0);
    float x[4] = {1, 0, 0, 0};
    dct4(x, &t4);
    // With only x[0] set, the sum keeps its n = 0 term, cos(pi / 4 * 0.5 * (k + 0.5)), which is
    // the expected value here.
    for (int k = 0; k < 4; k++) EXPECT_NEAR(x[k], std::cos(M_PI * (k + 0.5) / 8), 1e-6) << k;
    dct4Free(&t4);
    EXPECT_NE(xacDct128.wb, nullptr); // the shared post-twiddles stay for the other sizes

    std::vector<float> y = randomFloats(128, 9), z = y;
    dct4(z.data(), &xacDct128);
    dct4(z.data(), &xacDct128);
    for (size_t i = 0; i < y.size(); i++) ASSERT_NEAR(z[i], 64.0f * y[i], 1e-4) << i;
}

TEST_F(XacTransformTest, EncoderDct4IsTheDecodersUpToHalfN)
{
    for (int N : {128, 512, 1024}) {
        std::vector<float> x = randomFloats((size_t)N, (unsigned)N + 1);
        std::vector<double> xd(x.begin(), x.end()), y((size_t)N);
        xacEncDct4(xd.data(), y.data(), N);
        std::vector<double> want = directDct4(x);
        // The encoder works in doubles and is held to a far tighter bound than the float decoder,
        // so the round trip below mostly measures dct4.
        for (int k = 0; k < N; k++) ASSERT_NEAR(y[(size_t)k], want[(size_t)k], 1e-9 * N) << k;
        std::vector<float> yf(y.begin(), y.end());
        dct4(yf.data(), N == 1024 ? &xacDct1024 : N == 512 ? &xacDct512 : &xacDct128);
        for (int k = 0; k < N; k++)
            ASSERT_NEAR(yf[(size_t)k], N / 2.0 * x[(size_t)k], 2e-6 * N) << k;
    }
}

TEST(XacTransformSetUp, TwoUsersShareTheTablesUntilTheSecondTerm)
{
    ASSERT_EQ(transformUsers(), 0);
    ASSERT_EQ(transformInit(), 0);
    // Kept to prove that the second init reuses the same storage: a rebuild could move it under a
    // user who already holds the pointer.
    float* wb = xacDct1024.wb;
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(fftSize(), 512u);
    EXPECT_EQ(fftUsers(), 3u); // one per DCT size
    ASSERT_EQ(transformInit(), 0);
    EXPECT_EQ(xacDct1024.wb, wb); // nothing rebuilt
    transformTerm();
    EXPECT_NE(xacDct128.wb, nullptr);
    EXPECT_EQ(fftSize(), 512u);
    transformTerm();
    EXPECT_EQ(xacDct1024.wb, nullptr);
    EXPECT_EQ(xacDct512.wb, nullptr);
    EXPECT_EQ(xacDct128.wb, nullptr);
    EXPECT_EQ(fftSize(), 0u);
    EXPECT_EQ(fftUsers(), 0u);
    // One term more than there were inits: the count must stay at 0 and not go negative, or the
    // next init would be miscounted.
    transformTerm();
    EXPECT_EQ(transformUsers(), 0);
}

// A decoder record with room for the synthesis state, enough for the hand-over.
struct FakeDecoder {
    // Only the address of common is passed to the library, yet the chosen routine is read back
    // from synth, so both must live in one object in this order.
    XacDXDecoder common;
    XacDXSynth synth;
};

TEST_F(XacTransformTest, HandOverPicksTheRoutineByRateAndScalesBy512)
{
    struct Case {
        uint32_t rate;
        XacWaveSynthFn fn;
    };
    // 40000 and 40001 pin the switch point: the low tree serves rates up to and including 40000.
    for (Case c : {Case{32000, waveSynthLow}, Case{40000, waveSynthLow}, Case{40001, waveSynthHigh},
                   Case{48000, waveSynthHigh}}) {
        static FakeDecoder d;
        // The object is static and outlives each pass, so it is reset here; otherwise a routine
        // left by the previous case could satisfy the check.
        d = FakeDecoder();
        d.common.params.sampleRate = c.rate;
        selectWaveSynth(&d.common);
        EXPECT_EQ(d.synth.waveSynth, c.fn) << c.rate;
        for (uint32_t n : {1024u, 512u}) {
            std::vector<float> x = randomFloats(n, c.rate + n), want = x;
            c.fn(nullptr, want.data(), n);
            runWaveSynth(&d.common, x.data(), n);
            // Exact equality is fair because both sides run the same routine and 512 is a power of
            // two, so the multiplication changes just the exponent.
            for (uint32_t i = 0; i < n; i++)
                ASSERT_EQ(x[i], want[i] * 512.0f) << c.rate << " " << i;
        }
    }
}

} // namespace
