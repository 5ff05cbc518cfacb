/*
 * Provides two separate families of in-place transforms. The split-radix path reads gTable and
 * gRevtab, which are rebuilt for the largest size requested and serve smaller powers of two
 * through a stride; the radix-2 and packed real path reads the fixed sine and cosine tables.
 * fftInit must run before either, and each call needs its own fftTerm, the last of which frees
 * only the resizable tables. A transform request outside the supported sizes is reported and
 * leaves the data unchanged.
 */
#include "xacDXcommon/xac_fft.h"

#include <cmath>

#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

float sinTable512[512];
float cosTable512[512];

namespace {

uint32_t gUsers;
uint32_t gSize;
// Holds each reversed index doubled, as the float offset of a point's real part, so a reader
// halves it to get the point number.
uint32_t* gRevtab;
float* gTable; // per entry: cos a, -sin a, cos 3a, -sin 3a with a = 2 pi k / gSize
bool gSinCosBuilt;

const long double kPi = 3.141592653589793238462643383279502884L;

void report(const char* expression, int line)
{
    zel_util_assert(expression, "xac_fft.cpp", line);
}

struct Cpx {
    float re, im;
};

inline Cpx load(const float* d, uint32_t k)
{
    return {d[2 * k], d[2 * k + 1]};
}

inline void store(float* d, uint32_t k, Cpx v)
{
    d[2 * k] = v.re;
    d[2 * k + 1] = v.im;
}

inline Cpx mul(Cpx a, Cpx b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline Cpx add(Cpx a, Cpx b)
{
    return {a.re + b.re, a.im + b.im};
}

inline Cpx sub(Cpx a, Cpx b)
{
    return {a.re - b.re, a.im - b.im};
}

inline Cpx conj(Cpx a)
{
    return {a.re, -a.im};
}

// 4-point DFT of the block at x, outputs left in bit-reversed order (X0, X2, X1, X3).
inline void dft4(float* x)
{
    Cpx a = load(x, 0), b = load(x, 1), c = load(x, 2), d = load(x, 3);
    Cpx s0 = add(a, c), d0 = sub(a, c), s1 = add(b, d), d1 = sub(b, d);
    store(x, 0, add(s0, s1));
    store(x, 1, sub(s0, s1));
    store(x, 2, {d0.re + d1.im, d0.im - d1.re}); // d0 - i d1
    store(x, 3, {d0.re - d1.im, d0.im + d1.re}); // d0 + i d1
}

// Radix-2 step of an 8-point block, then its two 4-point halves.
inline void dft8(float* x)
{
    // Entry gSize / 8 has the angle 2 pi / 8 for any table size, so no stride has to be passed in.
    const float c = gTable[4 * (gSize / 8)]; // cos(pi/4)
    for (uint32_t j = 0; j < 4; j++) {
        Cpx a = load(x, j), b = load(x, j + 4);
        Cpx s = add(a, b), d = sub(a, b);
        store(x, j, s);
        // The differences are turned by exp(-i pi j / 4). Here j = 1 is (1 - i)c, j = 2 is just -i
        // and j = 3 is -(1 + i)c, which avoids full complex products.
        switch (j) {
        case 0: store(x, 4, d); break;
        case 1: store(x, 5, {(d.re + d.im) * c, (d.im - d.re) * c}); break;
        case 2: store(x, 6, {d.im, -d.re}); break;
        default: store(x, 7, {(d.im - d.re) * c, -(d.re + d.im) * c}); break;
        }
    }
    dft4(x);
    dft4(x + 8);
}

// Split-radix decimation in frequency of a block of L points; t is the table stride of L.
void splitBlock(float* x, uint32_t L, uint32_t t)
{
    // Halving and quartering a power of two from 16 up ends at these two sizes: 16 splits into 8,
    // 4 and 4.
    if (L == 4) {
        dft4(x);
        return;
    }
    if (L == 8) {
        dft8(x);
        return;
    }
    const uint32_t q = L / 4;
    // The sums go to the first half, which yields the even bins; the third quarter yields bins 4k
    // + 1 and the last one bins 4k + 3.
    for (uint32_t j = 0; j < q; j++) {
        Cpx a = load(x, j), b = load(x, j + q), c = load(x, j + 2 * q), d = load(x, j + 3 * q);
        store(x, j, add(a, c));
        store(x, j + q, add(b, d));
        Cpx u = sub(a, c), v = sub(b, d);
        const float* w = gTable + 4 * (j * t);
        Cpx w1 = {w[0], w[1]}, w3 = {w[2], w[3]};
        store(x, j + 2 * q, mul({u.re + v.im, u.im - v.re}, w1)); // (u - i v) w^j
        store(x, j + 3 * q, mul({u.re - v.im, u.im + v.re}, w3)); // (u + i v) w^3j
    }
    // Shorter blocks need wider table steps: with tables for 512 points and L = 64, t is 8, the
    // half uses 16 and the quarters 32. Offsets into x are doubled because a point is two floats.
    splitBlock(x, L / 2, 2 * t);
    splitBlock(x + 2 * (L / 2), q, 4 * t);
    splitBlock(x + 2 * (L / 2 + q), q, 4 * t);
}

} // namespace

uint32_t fftUsers(void)
{
    return gUsers;
}

uint32_t fftSize(void)
{
    return gSize;
}

void fftSinCosInit(void)
{
    if (gSinCosBuilt) return;
    for (int i = 0; i < 512; i++) {
        long double a = (long double)i * kPi / 512.0L;
        sinTable512[i] = (float)sinl(a);
        cosTable512[i] = (float)cosl(a);
    }
    gSinCosBuilt = true;
}

uint32_t bitRev(uint32_t i, uint32_t n, uint32_t stg)
{
    // Takes bits off the top of i and adds them to r from the bottom. For i = 6, n = 8, stg = 3,
    // the step with 4 gives r = 1, the step with 2 gives r = 3 and the last adds nothing, so 110
    // becomes 011.
    uint32_t r = 0, w = 1;
    for (uint32_t s = 0; s < stg; s++) {
        n >>= 1;
        if (n <= i) {
            i -= n;
            r += w;
        }
        w <<= 1;
    }
    return r;
}

void fftFreeTables(void)
{
    zel_free(gRevtab);
    zel_free(gTable);
    gRevtab = nullptr;
    gTable = nullptr;
    gSize = 0;
}

void fftInit(uint32_t n)
{
    // The caller is counted before any check, so even a call that builds nothing must be matched
    // by fftTerm.
    if (gUsers++ == 0) fftSinCosInit();
    if (n <= gSize) return;
    uint32_t stg = 0;
    while (stg < 31 && (1u << stg) < n) stg++;
    if (stg > 20) {
        report("stg <= 20", __LINE__);
        return;
    }
    // stg is log2 of n rounded up: n = 6 gives 3, and since 8 is not 6 the size is refused with
    // the existing tables kept.
    if (n != (1u << stg)) {
        report("n == (unsigned int) (1 << stg)", __LINE__);
        return;
    }
    // The first split steps through n / 4 twiddle positions, so that many entries serve every
    // smaller block too.
    const uint32_t m = n / 4;
    if (!m) {
        report("m", __LINE__);
        return;
    }
    // gSize stays 0 until both new tables are complete. After a failed allocation there are no
    // tables, and fftSplitRadix then refuses all sizes but 2.
    fftFreeTables();
    gRevtab = (uint32_t*)zel_malloc(n * (uint32_t)sizeof(uint32_t));
    if (!gRevtab) {
        report("revtab", __LINE__);
        return;
    }
    for (uint32_t i = 0; i < n; i++) gRevtab[i] = 2 * bitRev(i, n, stg);
    gTable = (float*)zel_malloc(m * 4 * (uint32_t)sizeof(float));
    if (!gTable) {
        report("fftTable", __LINE__);
        fftFreeTables();
        return;
    }
    for (uint32_t k = 0; k < m; k++) {
        long double a = (long double)k * 2.0L * kPi / (long double)n;
        gTable[4 * k] = (float)cosl(a);
        gTable[4 * k + 1] = (float)-sinl(a);
        gTable[4 * k + 2] = (float)cosl(3.0L * a);
        gTable[4 * k + 3] = (float)-sinl(3.0L * a);
    }
    gSize = n;
}

void fftTerm(void)
{
    if (gUsers == 0) return;
    if (--gUsers == 0) fftFreeTables();
}

void fftSplitRadix(float* data, uint32_t n)
{
    // Two points need no twiddles, so this case works without tables.
    if (n == 2) {
        Cpx a = load(data, 0), b = load(data, 1);
        store(data, 0, add(a, b));
        store(data, 1, sub(a, b));
        return;
    }
    // A size the tables do not serve leaves the data as it was.
    if (!gTable || n < 8 || n > gSize || (n & (n - 1)) != 0) {
        report("n <= fftSize", __LINE__);
        return;
    }
    const uint32_t s = gSize / n;
    splitBlock(data, n, s);
    // Decimation in frequency leaves the bins in bit-reversed order.
    for (uint32_t i = 0; i < n; i++) {
        // The stride serves the reversal as well: with tables for 512 and n = 64, i = 1 reads
        // entry 8, whose 9-bit reversal is 32, the same as the 6-bit reversal of 1. Testing i < r
        // swaps each pair once.
        uint32_t r = gRevtab[i * s] / 2;
        if (i < r) {
            Cpx a = load(data, i);
            store(data, i, load(data, r));
            store(data, r, a);
        }
    }
}

void fftRadix2(float* data, uint32_t logN, int32_t inverse)
{
    if (logN > 10) {
        report("logN <= 10", __LINE__);
        return;
    }
    const uint32_t n = 1u << logN;
    if (n > 2) {
        // r counts in reversed order beside i, for n = 8 as 0, 4, 2, 6, 1, 5, 3, 7, so this path
        // does not depend on gRevtab.
        for (uint32_t i = 0, r = 0; i < n; i++) {
            if (i < r) {
                Cpx a = load(data, i);
                store(data, i, load(data, r));
                store(data, r, a);
            }
            uint32_t bit = n >> 1; // reversed increment
            while (bit && (r & bit)) {
                r ^= bit;
                bit >>= 1;
            }
            r |= bit;
        }
    }
    const float sign = inverse ? 1.0f : -1.0f;
    for (uint32_t h = 1; h < n; h *= 2) {
        // The twiddle angle is pi j / h and table entries lie pi / 512 apart. At logN 10, h
        // reaches 512 and t falls to 1, which is why larger sizes are refused.
        const uint32_t t = 512 / h;
        for (uint32_t j = 0; j < h; j++) {
            Cpx w = {cosTable512[j * t], sign * sinTable512[j * t]};
            for (uint32_t k = j; k < n; k += 2 * h) {
                Cpx u = mul(w, load(data, k + h));
                Cpx x = load(data, k);
                store(data, k + h, sub(x, u));
                store(data, k, add(x, u));
            }
        }
    }
}

void realFft(float* data, uint32_t logN, int32_t inverse, float scale)
{
    if (logN == 0) return;
    // logN may be as high as 10, because the complex transform inside has only half as many
    // points, at most 512.
    if (logN - 1 > 9) {
        report("logN <= 9", __LINE__);
        return;
    }
    const uint32_t M = 1u << (logN - 1);
    const uint32_t t = 512 / M;
    const float sign = inverse ? 1.0f : -1.0f;
    if (!inverse) {
        fftRadix2(data, logN - 1, 0);
        // Even samples served as real parts and odd ones as imaginary parts, so r and i are their
        // two sums. X(0) = r + i and X(N/2) = r - i are both real and share the first slot.
        const float r = data[0], i = data[1];
        data[0] = r + i;
        data[1] = r - i;
        // e is the spectrum of the even samples and o that of the odd ones. Bins k and M - k each
        // need both inputs, so they are loaded and stored together.
        for (uint32_t k = 1; k < M / 2; k++) {
            Cpx zk = load(data, k), zm = conj(load(data, M - k));
            Cpx e = {(zk.re + zm.re) * 0.5f, (zk.im + zm.im) * 0.5f};
            Cpx d = {(zk.re - zm.re) * 0.5f, (zk.im - zm.im) * 0.5f};
            Cpx o = {d.im, -d.re}; // -i d
            Cpx wo = mul({cosTable512[k * t], sign * sinTable512[k * t]}, o);
            store(data, k, add(e, wo));
            store(data, M - k, conj(sub(e, wo)));
        }
        // The middle bin is its own partner, and there the split reduces to a conjugate.
        if (M > 1) data[2 * (M / 2) + 1] = -data[2 * (M / 2) + 1];
        return;
    }
    // Folds the 0.5 of the even and odd split into the scale. For N = 8 the 4-point inverse
    // multiplies by 4, so scale 0.25 gives back the original samples.
    const float h = scale * 0.5f;
    const float x0 = data[0], xh = data[1];
    data[0] = h * (x0 + xh);
    data[1] = h * (x0 - xh);
    for (uint32_t k = 1; k < M / 2; k++) {
        Cpx xk = load(data, k), xm = conj(load(data, M - k));
        Cpx e = {h * (xk.re + xm.re), h * (xk.im + xm.im)};
        Cpx d = {h * (xk.re - xm.re), h * (xk.im - xm.im)};
        Cpx o = {-d.im, d.re}; // i d
        Cpx wo = mul({cosTable512[k * t], sign * sinTable512[k * t]}, o);
        store(data, k, add(e, wo));
        store(data, M - k, conj(sub(e, wo)));
    }
    // The middle bin takes the full scale, since its two equal halves would have added up to that.
    if (M > 1) {
        data[2 * (M / 2)] *= scale;
        data[2 * (M / 2) + 1] *= -scale;
    }
    fftRadix2(data, logN - 1, inverse);
}
