// The boolean decoder and the raw reader on worked bytes, their bound at the end of the
// data, and our encoder's writers as their exact inverse.
#include <gtest/gtest.h>

#include <memory>

#include "mq6_decoder/mq6_bool.h"
#include "tools/mq6_enc/mq6e_bool.h"
#include "tools/mq6_enc/mq6e_random.h"

namespace {

// With range 255 the split is 1 + ((254 x 128) >> 8) = 128. The top byte 0x80 = 128 reaches it, so
// the decision is 1 and the range left is 255 - 128 = 127. One shift doubles that to 254 and takes
// bit_count from 8 to 7.
TEST(Mq6Bool, FirstDecisionOnTopBitSet)
{
    const uint8_t bytes[] = {0x80, 0x00, 0x00, 0x00, 0x00};
    Mq6BoolDecoder bd;
    mq6_bool_start(&bd, bytes, sizeof bytes);
    EXPECT_EQ(bd.value, 0x80000000u);
    EXPECT_EQ(mq6_bool_decode(&bd, 128), 1u);
    EXPECT_EQ(bd.range, 254u);
    EXPECT_EQ(bd.bit_count, 7);
}

// A half decision splits the range in two, rounding up, so from 255 a 0 leaves 128 and its single
// shift makes 256. That is more than a byte holds, so range needs a wider type, and the following
// split is taken from range - 1 = 255.
TEST(Mq6Bool, HalfDecisionAt255LeavesRange256AndTheNextSplitIs255)
{
    const uint8_t bytes[] = {0x00, 0x00, 0x00, 0x00};
    Mq6BoolDecoder bd;
    mq6_bool_start(&bd, bytes, sizeof bytes);
    EXPECT_EQ(mq6_bool_decode_half(&bd), 0u);
    EXPECT_EQ(bd.range, 256u);
    EXPECT_EQ(bd.bit_count, 7);
    // split = 1 + ((255 x 255) >> 8) = 255: a 0 leaves range 255 with no shift.
    EXPECT_EQ(mq6_bool_decode(&bd, 255), 0u);
    EXPECT_EQ(bd.range, 255u);
    EXPECT_EQ(bd.bit_count, 7);
}

TEST(Mq6Bool, EightShiftsLoadExactlyOneByte)
{
    const uint8_t bytes[] = {0x00, 0x00, 0x00, 0x00, 0xA5, 0x5A};
    Mq6BoolDecoder bd;
    mq6_bool_start(&bd, bytes, sizeof bytes);
    // On zero bytes each half decision costs one shift, so seven leave bit_count at 1 with nothing
    // loaded. The eighth brings in byte 4, 0xA5, at the low end of value and sets the count back
    // to 8.
    for (int i = 0; i < 7; i++) mq6_bool_decode_half(&bd);
    EXPECT_EQ(bd.position, 4u);
    mq6_bool_decode_half(&bd);
    EXPECT_EQ(bd.position, 5u);
    EXPECT_EQ(bd.bit_count, 8);
    EXPECT_EQ(bd.value & 0xFF, 0xA5u);
}

TEST(Mq6Bool, Literals)
{
    // The seven half decisions 1 0 1 1 1 0 1, written one at a time.
    Mq6BoolEncoder be;
    mq6e_bool_start(&be);
    for (int bit : {1, 0, 1, 1, 1, 0, 1}) mq6e_bool_write_half(&be, bit);
    mq6e_bool_finish(&be);
    Mq6BoolDecoder bd;
    mq6_bool_start(&bd, be.out.data(), (uint32_t)be.out.size());
    // Counts of zero or less return 0 and leave the decoder state alone, so the seven bits that
    // follow are still there: 1011101 = 0x5D, first bit highest.
    EXPECT_EQ(mq6_bool_read_literal(&bd, 0), 0u);
    EXPECT_EQ(mq6_bool_read_literal(&bd, -3), 0u);
    EXPECT_EQ(bd.bit_count, 8); // nothing read
    EXPECT_EQ(mq6_bool_read_literal(&bd, 7), 0x5Du);
    EXPECT_EQ(bd.bit_count, 1);
}

TEST(Mq6Bool, ReadsPastTheEndTakeZerosAndStayInTheBuffer)
{
    // A heap block of exactly two bytes: a read beyond it is a sanitizer finding.
    std::unique_ptr<uint8_t[]> data(new uint8_t[2]{0xFF, 0xFF});
    Mq6BoolDecoder bd;
    mq6_bool_start(&bd, data.get(), 2);
    EXPECT_EQ(bd.value, 0xFFFF0000u);
    for (int i = 0; i < 10000; i++) mq6_bool_decode(&bd, (uint32_t)(1 + i % 255));
    EXPECT_GT(bd.position, 2u); // counted, so the frame layer can report it
    Mq6HeaderBits hb;
    mq6_bits_start(&hb, data.get(), 2);
    EXPECT_EQ(mq6_bits_read(&hb, 16), 0xFFFFu);
    EXPECT_EQ(mq6_bits_read(&hb, 16), 0u);
    EXPECT_EQ(mq6_bits_read(&hb, 16), 0u);
}

TEST(Mq6Bits, SixteenBitReadAcrossGroups)
{
    // Bytes are loaded in groups of four. After 8 + 16 bits only 0x78 of the first group is left,
    // so the next 16-bit read has to load the second group in the middle of a value.
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    Mq6HeaderBits hb;
    mq6_bits_start(&hb, bytes, sizeof bytes);
    EXPECT_EQ(mq6_bits_read(&hb, 8), 0x12u);
    EXPECT_EQ(mq6_bits_read(&hb, 16), 0x3456u);
    EXPECT_EQ(hb.bits, 8u);
    // Eight bits left: they are the high byte, the next group's first byte the low one.
    EXPECT_EQ(mq6_bits_read(&hb, 16), 0x789Au);
    EXPECT_EQ(hb.position, 8u);
    EXPECT_EQ(hb.bits, 24u);
    EXPECT_EQ(mq6_bits_read(&hb, 1), 1u);
    EXPECT_EQ(mq6_bits_read(&hb, 7), 0x3Cu);
}

TEST(Mq6BoolEncoder, RandomDecisionsDecodeBack)
{
    for (uint32_t seed = 1; seed <= 200; seed++) {
        Mq6EncRandom rng{seed};
        struct Op {
            int kind; // 0 full, 1 half, 2 literal
            uint32_t prob, value;
            int bits;
        };
        // Kept in writing order: the decoder has to be asked with the same kind, probability and
        // width each time, or everything after the mismatch decodes wrongly.
        std::vector<Op> ops;
        Mq6BoolEncoder be;
        mq6e_bool_start(&be);
        int n = 1 + (int)mq6e_random_below(&rng, 3000);
        for (int i = 0; i < n; i++) {
            Op op{(int)mq6e_random_below(&rng, 3), 0, 0, 0};
            // Skewed probabilities make long runs of 255s and so carries.
            op.prob = mq6e_random_below(&rng, 4) == 0 ? 1 + mq6e_random_below(&rng, 255)
                                                      : (seed % 2 ? 255 : 1) + 0u;
            if (op.kind == 2) {
                op.bits = (int)mq6e_random_below(&rng, 17);
                // For zero bits the mask is (1 << 0) - 1 = 0, so an empty literal expects 0; the
                // widest has 16 bits.
                op.value = mq6e_random_next(&rng) & ((1u << op.bits) - 1);
                mq6e_bool_write_literal(&be, op.value, op.bits);
            } else {
                uint32_t p0 = op.kind == 0 ? op.prob : 128;
                // A 0 comes up in p0 of 256 draws, as the probability says: at 255 nearly all
                // decisions are 0, at 1 nearly all are 1.
                op.value = mq6e_random_below(&rng, 256) >= p0 ? 1 : 0;
                if (op.kind == 0)
                    mq6e_bool_write(&be, (int)op.value, op.prob);
                else
                    mq6e_bool_write_half(&be, (int)op.value);
            }
            ops.push_back(op);
        }
        mq6e_bool_finish(&be);
        Mq6BoolDecoder bd;
        mq6_bool_start(&bd, be.out.data(), (uint32_t)be.out.size());
        for (size_t i = 0; i < ops.size(); i++) {
            const Op& op = ops[i];
            uint32_t got = op.kind == 0   ? mq6_bool_decode(&bd, op.prob)
                           : op.kind == 1 ? mq6_bool_decode_half(&bd)
                                          : mq6_bool_read_literal(&bd, op.bits);
            ASSERT_EQ(got, op.value) << "seed " << seed << " op " << i;
        }
    }
}

TEST(Mq6BitWriter, PatchedOffsetReadsBack)
{
    Mq6BitWriter w{};
    mq6e_bits_put(&w, 1, 1);
    mq6e_bits_put(&w, 0x2A, 6);
    mq6e_bits_put(&w, 0, 16);
    mq6e_bits_put(&w, 5, 3);
    // The fields before it take 1 + 6 bits, so the 16-bit placeholder runs from bit 7, the last of
    // byte 0, to bit 22. The patch touches three bytes and must leave the neighbours at bits 6 and
    // 23 as they are.
    mq6e_bits_patch(&w, 7, 0xBEEF, 16);
    Mq6HeaderBits hb;
    mq6_bits_start(&hb, w.bytes.data(), (uint32_t)w.bytes.size());
    EXPECT_EQ(mq6_bits_read(&hb, 1), 1u);
    EXPECT_EQ(mq6_bits_read(&hb, 6), 0x2Au);
    EXPECT_EQ(mq6_bits_read(&hb, 16), 0xBEEFu);
    EXPECT_EQ(mq6_bits_read(&hb, 3), 5u);
}

} // namespace
