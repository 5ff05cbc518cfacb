// The plain inverse transforms on worked values, and the reduced and DC routines against
// the full one where they must agree. The encoder reconstructs through these, so they are
// pinned here before any round trip relies on them.
#include <gtest/gtest.h>

#include <cstring>

#include "mq6_decoder/mq6_idct.h"
#include "mq6_decoder/mq6_tables.h"
#include "tools/mq6_enc/mq6e_random.h"

namespace {

void factors_for(int q, uint16_t f[64])
{
    f[0] = (uint16_t)(4 * mq6_dc_dequant[q]);
    for (int i = 1; i < 64; i++) f[i] = (uint16_t)(4 * mq6_ac_dequant[q]);
}

void expect_flat(const int16_t r[64], int16_t v)
{
    for (int i = 0; i < 64; i++) ASSERT_EQ(r[i], v) << i;
}

TEST(Mq6Idct, DcOnlyWorkedValues)
{
    uint16_t f[64];
    factors_for(0, f);
    int16_t c[64] = {}, r[64];
    struct Case {
        int16_t dc, residual;
    };
    for (const Case& k : {Case{1, 6}, Case{-1, -6}, Case{200, 1175}, Case{0, 0}}) {
        c[0] = k.dc;
        mq6d_idct_dc_c(c, f, r);
        expect_flat(r, k.residual);
    }
    // Other coefficients are ignored.
    c[0] = 1;
    c[1] = 50;
    mq6d_idct_dc_c(c, f, r);
    expect_flat(r, 6);
}

TEST(Mq6Idct, FullTransformOfADcMatchesTheDcRoutine)
{
    uint16_t f[64];
    factors_for(0, f);
    int16_t c[64] = {}, r[64];
    c[0] = 1; // d = 188: (M(C4, M(C4, 188)) + 8) >> 4 = 6
    mq6d_idct_full_c(c, f, r);
    expect_flat(r, 6);
    mq6d_idct10_c(c, f, r);
    expect_flat(r, 6);
}

TEST(Mq6Idct, ReducedEqualsFullOnTheFirstTenPositions)
{
    for (uint32_t seed = 1; seed <= 300; seed++) {
        Mq6EncRandom rng{seed};
        uint16_t f[64];
        factors_for((int)mq6e_random_below(&rng, 64), f);
        int16_t c[64] = {}, full[64], reduced[64];
        for (int i = 0; i < 10; i++)
            c[mq6_zigzag[i]] = (int16_t)((int)mq6e_random_below(&rng, 121) - 60);
        mq6d_idct_full_c(c, f, full);
        mq6d_idct10_c(c, f, reduced);
        ASSERT_EQ(0, std::memcmp(full, reduced, sizeof full)) << seed;
        // What lies beyond the ten is not read.
        c[mq6_zigzag[10]] = 33;
        c[mq6_zigzag[63]] = -7;
        mq6d_idct10_c(c, f, reduced);
        ASSERT_EQ(0, std::memcmp(full, reduced, sizeof full)) << seed;
    }
}

TEST(Mq6Idct, LastCoefficientUsesTheAcFactor)
{
    uint16_t f[64];
    factors_for(0, f);
    f[63] = 1; // the plain routine takes factors[1] for every AC position
    int16_t c[64] = {}, r[64], r_ref[64];
    c[63] = 3;
    mq6d_idct_full_c(c, f, r);
    factors_for(0, f);
    mq6d_idct_full_c(c, f, r_ref);
    EXPECT_EQ(0, std::memcmp(r, r_ref, sizeof r));
    bool any = false;
    for (int i = 0; i < 64; i++) any |= r[i] != 0;
    EXPECT_TRUE(any);
}

TEST(Mq6Idct, FullTransformIsLinearForSmallInputs)
{
    // Separable: a horizontal-only basis function gives identical rows.
    uint16_t f[64];
    factors_for(63, f);
    int16_t c[64] = {}, r[64];
    c[1] = 40;
    mq6d_idct_full_c(c, f, r);
    for (int y = 1; y < 8; y++) ASSERT_EQ(0, std::memcmp(r, r + 8 * y, 8 * sizeof(int16_t)));
    EXPECT_GT(r[0], 0);
    EXPECT_LT(r[7], 0);
    EXPECT_EQ(r[0], -r[7]);
}

TEST(Mq6Idct, LargeLevelsWrapWithoutFault)
{
    uint16_t f[64];
    factors_for(0, f);
    int16_t c[64], r[64];
    for (int i = 0; i < 64; i++) c[i] = (int16_t)(i % 2 ? 32767 : -32768);
    mq6d_idct_full_c(c, f, r);
    mq6d_idct10_c(c, f, r);
    mq6d_idct_dc_c(c, f, r);
    SUCCEED();
}

} // namespace
