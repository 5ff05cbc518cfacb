/*
 * Checks the bool decoder against results worked out by arithmetic, against streams the test
 * encoder has just written, and against the 64-bit window that takes over its state. A read
 * narrows a range and shifts it back up, so its result depends on the reads before it; two readers
 * must therefore be given the same probabilities in the same order. Random cases come from fixed
 * seeds, so a failing seed, size or bit number can be run again.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mq7_decoder/mq7_bool.h"
#include "mq7_decoder/mq7_tables.h"
#include "tools/mq7_enc/mq7e_bool.h"
#include "tools/mq7_enc/mq7e_random.h"

namespace {

TEST(Mq7BoolDecoder, ZeroPartitionReadsZeroAtEveryProbability)
{
    const uint8_t zeros[16] = {0};
    for (int p : {1, 2, 60, 128, 200, 254, 255}) {
        Mq7BoolDecoder bd;
        mq7_bool_start(&bd, zeros, sizeof zeros);
        // Splits follow 1 + ((range - 1) x p >> 8). At p = 1 a zero bit leaves range 1, which
        // takes seven shifts to reach 128, so 400 reads use 2800 bits and run far past the 128
        // given.
        for (int i = 0; i < 400; i++)
            ASSERT_EQ(mq7_bool_read(&bd, p), 0) << "probability " << p << " bit " << i;
    }
}

TEST(Mq7BoolDecoder, HalfProbabilitySplitAtFullRange)
{
    struct Case {
        uint8_t first;
        int bit;
        uint32_t range;
        int bit_count;
    } cases[] = {
        {0x7F, 0, 128, 8}, // below 0x80000000: 0, range 128, no shift
        {0x80, 1, 254, 7}, // at or above: 1, range 127 doubled by one shift
        {0xFF, 1, 254, 7},
    };
    for (const Case& c : cases) {
        const uint8_t data[4] = {c.first, 0x12, 0x34, 0x56};
        Mq7BoolDecoder bd;
        mq7_bool_start(&bd, data, 4);
        EXPECT_EQ(mq7_bool_read(&bd, 128), c.bit);
        EXPECT_EQ(bd.range, c.range);
        EXPECT_EQ(bd.bit_count, c.bit_count);
    }
}

TEST(Mq7BoolDecoder, LiteralOfWidthZeroReadsNothing)
{
    const uint8_t data[8] = {0xA5, 0x5A, 0xC3, 0x3C, 1, 2, 3, 4};
    Mq7BoolDecoder bd;
    mq7_bool_start(&bd, data, sizeof data);
    Mq7BoolDecoder before = bd;
    EXPECT_EQ(mq7_bool_read_literal(&bd, 0), 0u);
    EXPECT_EQ(bd.range, before.range);
    EXPECT_EQ(bd.value, before.value);
    EXPECT_EQ(bd.pos, before.pos);
}

TEST(Mq7BoolDecoder, KeyFrameLumaTreeGivesSubblocksAfterOneZeroBit)
{
    const uint8_t zeros[8] = {0};
    // Just the first entry counts here. A second zero bit, say at 156, would give the split 1 +
    // (143 x 156 >> 8) = 88 and leave range 176 instead of 144.
    const uint8_t probs[4] = {145, 156, 163, 128};
    Mq7BoolDecoder bd;
    mq7_bool_start(&bd, zeros, sizeof zeros);
    EXPECT_EQ(mq7_tree_read(&bd, mq7_kf_ymode_tree, probs), MQ7_MB_SUBBLOCKS);
    EXPECT_EQ(bd.range, 144u); // one bit read: split 1 + (254 x 145 >> 8), no shift
}

// Past its end a partition reads as if zeros followed, whatever lies behind it in memory.
TEST(Mq7BoolDecoder, ReadsZerosPastThePartitionEnd)
{
    Mq7EncRandom rng{12345};
    for (int size : {0, 1, 3, 4, 5, 9}) {
        // Behind the end one buffer holds 0xFF and the other 0, so a decoder that looked past size
        // would part from its twin. The sizes lie around four bytes, the width of the value.
        std::vector<uint8_t> bytes(64, 0xFF), padded(64, 0);
        for (int i = 0; i < size; i++) bytes[i] = padded[i] = (uint8_t)mq7e_random_next(&rng);
        Mq7BoolDecoder cut, zero;
        mq7_bool_start(&cut, bytes.data(), size);
        mq7_bool_start(&zero, padded.data(), (int)padded.size());
        for (int i = 0; i < 200; i++) {
            int p = 1 + mq7e_random_below(&rng, 255);
            ASSERT_EQ(mq7_bool_read(&cut, p), mq7_bool_read(&zero, p))
                << "size " << size << " bit " << i;
        }
    }
}

// The encoder is the decoder's inverse for any bits, probabilities and literal widths.
TEST(Mq7BoolDecoder, EncoderRoundTrip)
{
    for (uint32_t seed = 1; seed <= 300; seed++) {
        Mq7EncRandom rng{seed * 2654435761u};
        struct Item {
            int kind; // 0 bit, 1 literal, 2 tree symbol
            int prob_or_width;
            uint32_t value;
        };
        std::vector<Item> items;
        int n = 1 + mq7e_random_below(&rng, 2000);
        // Extreme probabilities in some streams, so carries ripple through runs of 0xFF.
        bool skewed = seed % 3 == 0;
        for (int i = 0; i < n; i++) {
            Item it;
            it.kind = mq7e_random_below(&rng, 10) == 0   ? 1
                      : mq7e_random_below(&rng, 10) == 0 ? 2
                                                         : 0;
            if (it.kind == 1) {
                // Widths run from 0 to 16. The mask keeps the low bits the literal can carry:
                // width 3 gives 7, and width 0 gives 0, the value an empty literal returns.
                it.prob_or_width = mq7e_random_below(&rng, 17);
                it.value = mq7e_random_next(&rng) & ((1u << it.prob_or_width) - 1);
            } else if (it.kind == 2) {
                it.prob_or_width = 0;
                it.value = (uint32_t)mq7e_random_below(&rng, MQ7_NUM_TOKENS);
            } else {
                // A skewed stream draws from 1 to 3 or 252 to 255. The others draw from 0 to 255;
                // 0 is usable because the split formula adds 1, so the zero side is not empty.
                it.prob_or_width =
                    skewed ? (mq7e_random_below(&rng, 2) ? 1 + mq7e_random_below(&rng, 3)
                                                         : 252 + mq7e_random_below(&rng, 4))
                           : mq7e_random_below(&rng, 256);
                it.value = (uint32_t)mq7e_random_below(&rng, 2);
                // The probability is that of a zero bit, so 2 makes 1 likely and 253 makes 0
                // likely. Three draws in four take the likely bit; the rest keep the random one.
                if (skewed && mq7e_random_below(&rng, 4))
                    it.value = it.prob_or_width < 128; // the likely bit, mostly
            }
            items.push_back(it);
        }
        uint8_t tree_probs[11];
        for (auto& p : tree_probs) p = (uint8_t)(1 + mq7e_random_below(&rng, 255));
        Mq7BoolEncoder be;
        mq7e_bool_start(&be);
        for (const Item& it : items) {
            if (it.kind == 0)
                mq7e_bool_write(&be, (int)it.value, it.prob_or_width);
            else if (it.kind == 1)
                mq7e_bool_write_literal(&be, it.value, it.prob_or_width);
            else
                ASSERT_TRUE(mq7e_tree_write(&be, mq7_coef_tree, tree_probs, (int)it.value));
        }
        mq7e_bool_finish(&be);
        Mq7BoolDecoder bd;
        mq7_bool_start(&bd, be.out.data(), (int)be.out.size());
        // Items have to be read back in the order and with the probabilities they were written
        // with. One wrong read puts the decoder out of step, so ASSERT stops at the first
        // mismatch.
        for (size_t i = 0; i < items.size(); i++) {
            const Item& it = items[i];
            uint32_t got = it.kind == 0   ? (uint32_t)mq7_bool_read(&bd, it.prob_or_width)
                           : it.kind == 1 ? mq7_bool_read_literal(&bd, it.prob_or_width)
                                          : (uint32_t)mq7_tree_read(&bd, mq7_coef_tree, tree_probs);
            ASSERT_EQ(got, it.value) << "seed " << seed << " item " << i;
        }
        EXPECT_LE(bd.pos, (int)be.out.size() + 4);
    }
}

TEST(Mq7Trees, EveryLeafOfEveryTreeRoundTrips)
{
    struct Tree {
        const int8_t* tree;
        std::vector<int> leaves;
    } trees[] = {
        {mq7_bmode_tree, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {mq7_ymode_tree, {0, 1, 2, 3, 4}},
        {mq7_kf_ymode_tree, {0, 1, 2, 3, 4}},
        {mq7_uv_mode_tree, {0, 1, 2, 3}},
        {mq7_mbsplit_tree, {0, 1, 2, 3}},
        {mq7_mv_ref_tree, {5, 6, 7, 8, 9}},
        {mq7_sub_mv_ref_tree, {10, 11, 12, 13}},
        {mq7_small_mv_tree, {0, 1, 2, 3, 4, 5, 6, 7}},
        {mq7_coef_tree, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    // One table serves every tree: the largest, with twelve leaves, uses eleven entries, and
    // smaller trees use fewer. It includes the extremes 1 and 255.
    const uint8_t probs[11] = {30, 200, 128, 1, 255, 90, 170, 64, 240, 12, 128};
    for (const Tree& t : trees) {
        Mq7BoolEncoder be;
        mq7e_bool_start(&be);
        for (int leaf : t.leaves) ASSERT_TRUE(mq7e_tree_write(&be, t.tree, probs, leaf));
        EXPECT_FALSE(mq7e_tree_write(&be, t.tree, probs, 99));
        mq7e_bool_finish(&be);
        Mq7BoolDecoder bd;
        mq7_bool_start(&bd, be.out.data(), (int)be.out.size());
        for (int leaf : t.leaves) EXPECT_EQ(mq7_tree_read(&bd, t.tree, probs), leaf);
    }
}

} // namespace

namespace {

// The 64-bit window reads the bits the 32-bit decoder reads, and hands back a state from
// which the 32-bit decoder goes on alike: runs of random length at random probabilities,
// switching between the two, over partitions from empty to longer than any run, whose ends
// the reads pass.
TEST(Mq7BoolWindow, ReadsWhatTheByteDecoderReads)
{
    Mq7EncRandom rng{21};
    for (int size : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40, 300}) {
        for (int round = 0; round < 20; round++) {
            // Sixteen more random bytes lie behind the partition end, so a window that took them
            // as content would differ from the byte decoder, which reads zeros there.
            std::vector<uint8_t> data((size_t)size + 16);
            for (auto& b : data) b = (uint8_t)mq7e_random_next(&rng);
            if (round == 1) std::fill(data.begin(), data.end(), 0xFF);
            Mq7BoolDecoder a, b;
            mq7_bool_start(&a, data.data(), size);
            mq7_bool_start(&b, data.data(), size);
            // One decoder reads bit by bit throughout while the other goes through a window in
            // each run. A run may have no reads at all, and then begin followed by end must leave
            // the state as it was.
            for (int run = 0; run < 12; run++) {
                int reads = mq7e_random_below(&rng, 60);
                Mq7BoolWindow w;
                mq7_bool_window_begin(&w, &b);
                for (int k = 0; k < reads; k++) {
                    // Round 2 uses just 1 and 255, where the unlikely bit leaves a range of 1 and
                    // so forces seven shifts at once, the most there can be.
                    int prob = round == 2 ? 1 + mq7e_random_below(&rng, 2) * 254
                                          : 1 + mq7e_random_below(&rng, 255);
                    ASSERT_EQ(mq7_bool_window_read(&w, prob), mq7_bool_read(&a, prob))
                        << "size " << size << " round " << round << " run " << run << " read " << k;
                }
                mq7_bool_window_end(&w, &b);
                // All four fields must match, position included: whatever the window loaded ahead
                // has to be handed back by end.
                ASSERT_EQ(b.value, a.value) << "size " << size << " run " << run;
                ASSERT_EQ(b.range, a.range);
                ASSERT_EQ(b.bit_count, a.bit_count);
                ASSERT_EQ(b.pos, a.pos);
                int between = mq7e_random_below(&rng, 5);
                for (int k = 0; k < between; k++)
                    ASSERT_EQ(mq7_bool_read(&b, 128), mq7_bool_read(&a, 128));
            }
        }
    }
}

} // namespace
