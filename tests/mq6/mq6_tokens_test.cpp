// Boolean-coded tokens on hand-written decisions: each case writes the bits the token
// syntax prescribes with the probabilities it prescribes, followed by a trailer, so that a
// decision read with a wrong probability or left out shows as a lost trailer.
#include <gtest/gtest.h>

#include <cstring>

#include "mq6_decoder/mq6_context.h"
#include "mq6_decoder/mq6_tables.h"
#include "mq6_decoder/mq6_tokens.h"
#include "tests/mq6/mq6_test_util.h"
#include "tools/mq6_enc/mq6e_bool.h"
#include "tools/mq6_enc/mq6e_random.h"

namespace {

struct TokenFixture : ::testing::Test {
    Mq6DecoderHandle dec{16, 16};
    Mq6BoolEncoder be;
    std::vector<uint8_t> bytes;

    void SetUp() override
    {
        ASSERT_NE(dec.dec, nullptr);
        dec->version = 8;
        mq6d_build_scan_order(dec.dec, mq6_scan_bands_progressive);
        std::memcpy(dec->band_map, mq6_band_map_bool, sizeof dec->band_map);
        for (int i = 0; i < 64; i++)
            dec->coef_position[i] = (uint8_t)mq6_zigzag[dec->scan_order[i]];
        // Distinct probabilities everywhere, so that reading with the wrong set shows.
        Mq6EncRandom rng{77};
        for (auto& v : dec->dc_probs[0]) v = (uint8_t)(1 + mq6e_random_below(&rng, 255));
        std::memcpy(dec->dc_probs[1], dec->dc_probs[0], 11);
        for (uint8_t* p = &dec->ac_probs[0][0][0][0];
             p < &dec->ac_probs[0][0][0][0] + sizeof dec->ac_probs; p++)
            *p = (uint8_t)(1 + mq6e_random_below(&rng, 255));
        std::memcpy(dec->zrl_probs, mq6_zrl_default_probs, sizeof dec->zrl_probs);
        mq6d_derive_dc_context_probs(dec.dec);
        mq6d_reset_above_context(dec.dec);
        mq6d_reset_left_context(dec.dec);
        for (int b = 0; b < 6; b++)
            dec->blocks[b].above_ctx =
                b < 4 ? dec->above_ctx[0] + 6 + (b & 1) : dec->above_ctx[b - 3] + 3;
        mq6e_bool_start(&be);
    }

    void bit(int b, uint8_t p) { mq6e_bool_write(&be, b, p); }
    const uint8_t* ac(int kind, int index)
    {
        return dec->ac_probs[0][kind][mq6_band_map_bool[index]];
    }
    const uint8_t* dc_ctx(int ctx) { return dec->dc_ctx_probs[0][ctx]; }

    // Blocks 1..5 end at once: DC zero (their context), end of block at index 1.
    void empty_blocks(int first)
    {
        for (int b = first; b < 6; b++) {
            int t = b < 4 ? 0 : 1;
            bit(0, dec->dc_ctx_probs[t][context_of(b)][0]);
            bit(0, dec->ac_probs[t][0][0][0]);
            bit(0, dec->ac_probs[t][0][0][1]);
        }
    }
    int context_of(int b) { return ctx_expected[b]; }
    int ctx_expected[6] = {0, 0, 0, 0, 0, 0};

    void decode()
    {
        for (int i = 0; i < 200; i++) bit(i % 3 == 0, 77);
        mq6e_bool_finish(&be);
        bytes = be.out;
        mq6_bool_start(&dec->bool_first, bytes.data(), (uint32_t)bytes.size());
        dec->token_reader = &dec->bool_first;
        mq6d_decode_tokens_bool(dec.dec);
        for (int i = 0; i < 200; i++)
            ASSERT_EQ(mq6_bool_decode(&dec->bool_first, 77), (uint32_t)(i % 3 == 0))
                << "trailer bit " << i;
    }
    int16_t level(int block, int scan_index)
    {
        return dec->blocks[block].coeffs[dec->coef_position[scan_index]];
    }
};

TEST_F(TokenFixture, EndOfBlockAtIndexOne)
{
    empty_blocks(0);
    decode();
    for (int b = 0; b < 6; b++) {
        EXPECT_EQ(dec->blocks[b].coeff_count, dec->eob_limit[1]);
        for (int i = 0; i < 64; i++) ASSERT_EQ(dec->blocks[b].coeffs[i], 0);
        EXPECT_EQ(dec->blocks[b].left_ctx->nonzero_dc, 0);
        EXPECT_EQ(dec->blocks[b].above_ctx->nonzero_dc, 0);
    }
}

TEST_F(TokenFixture, RunEndingAtFortyIsFollowedByACoefficient)
{
    bit(1, dc_ctx(0)[0]); // DC 1
    bit(0, dc_ctx(0)[2]);
    mq6e_bool_write_half(&be, 0);
    bit(1, ac(1, 1)[0]); // index 1: -1
    bit(0, ac(1, 1)[2]);
    mq6e_bool_write_half(&be, 1);
    bit(0, ac(1, 2)[0]); // index 2: a run of 38 (9 + 29), from the first run table
    bit(1, ac(1, 2)[1]);
    const uint8_t* z = dec->zrl_probs[0];
    bit(1, z[0]);
    bit(1, z[4]);
    for (int b = 0; b < 6; b++) bit((29 >> b) & 1, z[8 + b]);
    bit(1, ac(0, 40)[2]); // index 40, no m[0] or m[1]: 2, with the kind-0 band-5 set
    bit(0, ac(0, 40)[3]);
    bit(0, ac(0, 40)[4]);
    mq6e_bool_write_half(&be, 0);
    bit(0, ac(2, 41)[0]); // end of block at 41
    bit(0, ac(2, 41)[1]);
    ctx_expected[1] = 1; // Y1's left neighbour is Y0
    ctx_expected[2] = 1; // Y2's left is the lower luma entry, fresh; its above is Y0's column
    empty_blocks(1);
    decode();
    EXPECT_EQ(level(0, 0), 1);
    EXPECT_EQ(level(0, 1), -1);
    for (int i = 2; i < 40; i++) ASSERT_EQ(level(0, i), 0);
    EXPECT_EQ(level(0, 40), 2);
    EXPECT_EQ(dec->blocks[0].coeff_count, dec->eob_limit[41]);
}

TEST_F(TokenFixture, LongRunAtIndexFiveEndsTheBlock)
{
    bit(0, dc_ctx(0)[0]);
    for (int i = 1; i <= 4; i++) { // four coefficients of 1
        bit(1, ac(i == 1 ? 0 : 1, i)[0]);
        bit(0, ac(i == 1 ? 0 : 1, i)[2]);
        mq6e_bool_write_half(&be, 0);
    }
    bit(0, ac(1, 5)[0]);
    bit(1, ac(1, 5)[1]);
    const uint8_t* z = dec->zrl_probs[0]; // index 5 still takes the first table
    bit(1, z[0]);
    bit(1, z[4]);
    for (int b = 0; b < 6; b++) bit(1, z[8 + b]); // 9 + 63 = 72
    empty_blocks(1);
    decode();
    EXPECT_EQ(dec->blocks[0].coeff_count, dec->eob_limit[63]);
    EXPECT_EQ(level(0, 4), 1);
}

TEST_F(TokenFixture, CoefficientAtSixtyThreeEndsWithoutEndOfBlock)
{
    bit(0, dc_ctx(0)[0]);
    bit(0, ac(0, 1)[0]); // run of 62 from index 1
    bit(1, ac(0, 1)[1]);
    const uint8_t* z = dec->zrl_probs[0];
    bit(1, z[0]);
    bit(1, z[4]);
    for (int b = 0; b < 6; b++) bit(((62 - 9) >> b) & 1, z[8 + b]);
    bit(0, ac(0, 63)[2]); // 1 at index 63
    mq6e_bool_write_half(&be, 1);
    empty_blocks(1);
    decode();
    EXPECT_EQ(level(0, 63), -1);
    EXPECT_EQ(dec->blocks[0].coeff_count, dec->eob_limit[63]);
}

TEST_F(TokenFixture, LargestTokenWithItsSign)
{
    const uint8_t *c = dc_ctx(0), *d = dec->dc_probs[0];
    bit(1, c[0]);
    bit(1, c[2]);
    bit(1, c[3]);
    bit(1, d[6]);
    bit(1, d[8]);
    bit(1, d[10]); // token 10
    const Mq6TokenCategory& cat = mq6_token_table[5];
    for (int b = 10; b >= 0; b--) bit(1, cat.probs[b]);
    mq6e_bool_write_half(&be, 1);
    bit(0, ac(2, 1)[0]);
    bit(0, ac(2, 1)[1]);
    ctx_expected[1] = 1;
    ctx_expected[2] = 1;
    empty_blocks(1);
    decode();
    EXPECT_EQ(level(0, 0), -2114);
    EXPECT_EQ(dec->blocks[0].left_ctx->nonzero_dc, 0); // Y1 wrote it last, with a zero DC
}

TEST_F(TokenFixture, SecondLumaBlockTakesItsContextFromBothNeighbours)
{
    dec->above_ctx[0][7].nonzero_dc = 1; // above Y1 and Y3
    // Y0: DC 3 (context 0): c[2] 1, c[3] 0, c[4] 1, then d[5] 0.
    const uint8_t* d = dec->dc_probs[0];
    bit(1, dc_ctx(0)[0]);
    bit(1, dc_ctx(0)[2]);
    bit(0, dc_ctx(0)[3]);
    bit(1, dc_ctx(0)[4]);
    bit(0, d[5]);
    mq6e_bool_write_half(&be, 0);
    bit(0, ac(2, 1)[0]);
    bit(0, ac(2, 1)[1]);
    // Y1: left (Y0) 1 + above 1 = context 2; DC -1.
    bit(1, dc_ctx(2)[0]);
    bit(0, dc_ctx(2)[2]);
    mq6e_bool_write_half(&be, 1);
    bit(0, ac(1, 1)[0]);
    bit(0, ac(1, 1)[1]);
    ctx_expected[2] = 1; // Y2: left fresh, above Y0's column
    ctx_expected[3] = 1; // Y3: left Y2 (a zero DC), above Y1's column
    empty_blocks(2);
    decode();
    EXPECT_EQ(level(0, 0), 3);
    EXPECT_EQ(level(1, 0), -1);
}

} // namespace
