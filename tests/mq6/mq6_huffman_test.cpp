// Huffman codes derived from probabilities, on worked values, and the token bit reader.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_huffman.h"

namespace {

void collect(const Mq6HuffTree &t, uint16_t child, const std::string &prefix, std::map<int, std::string> *codes)
{
    if (child & 1) {
        (*codes)[child >> 1] = prefix;
        return;
    }
    collect(t, t.slots[child >> 1][0], prefix + "0", codes);
    collect(t, t.slots[child >> 1][1], prefix + "1", codes);
}

std::map<int, std::string> codes_of(const Mq6HuffTree &t)
{
    std::map<int, std::string> codes;
    collect(t, t.slots[0][0], "0", &codes);
    collect(t, t.slots[0][1], "1", &codes);
    return codes;
}

TEST(Mq6Huffman, TokenCodesFromEvenProbabilities)
{
    uint8_t p[11];
    std::fill(p, p + 11, 128);
    uint32_t w[12];
    mq6d_token_tree_freqs(p, w);
    const uint32_t want_w[12] = {63, 63, 15, 7, 7, 7, 7, 3, 3, 3, 3, 64};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(w[i], want_w[i]) << i;
    Mq6HuffTree t;
    mq6d_build_huffman_tree(&t, w, 12);
    std::map<int, std::string> c = codes_of(t);
    const std::map<int, std::string> want = {{11, "11"},    {0, "10"},    {1, "01"},     {2, "0011"},
                                             {5, "00101"},  {6, "00100"}, {3, "00011"},  {4, "00010"},
                                             {9, "000011"}, {10, "000010"}, {7, "000001"}, {8, "000000"}};
    EXPECT_EQ(c, want);
}

TEST(Mq6Huffman, ZeroRunCodesFromEvenProbabilities)
{
    uint8_t z[14];
    std::fill(z, z + 14, 128);
    uint32_t w[9];
    mq6d_zrl_tree_freqs(z, w);
    const uint32_t want_w[9] = {32, 31, 31, 31, 15, 15, 15, 15, 63};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(w[i], want_w[i]) << i;
    Mq6HuffTree t;
    mq6d_build_huffman_tree(&t, w, 9);
    const std::map<int, std::string> want = {{8, "11"},  {0, "101"},  {1, "100"},  {2, "011"}, {3, "010"},
                                             {6, "0011"}, {7, "0010"}, {4, "0001"}, {5, "0000"}};
    EXPECT_EQ(codes_of(t), want);
}

TEST(Mq6Huffman, TiesAndZeroWeights)
{
    // Three leaves only: build through the list directly with n = 3.
    uint32_t w3[3] = {5, 5, 5};
    Mq6HuffTree t;
    mq6d_build_huffman_tree(&t, w3, 3);
    EXPECT_EQ(t.slots[1][0], 2 << 1 | 1);
    EXPECT_EQ(t.slots[1][1], 1 << 1 | 1);
    EXPECT_EQ(t.slots[0][0], 0 << 1 | 1);
    EXPECT_EQ(t.slots[0][1], 1 << 1);
    uint32_t w4[4] = {0, 0, 0, 0};
    mq6d_build_huffman_tree(&t, w4, 4);
    EXPECT_EQ(w4[0], 1u);
    const std::map<int, std::string> want = {{1, "00"}, {0, "01"}, {3, "10"}, {2, "11"}};
    EXPECT_EQ(codes_of(t), want);
    // A probability of 255 leaves weight 0 below its 1 branch; those leaves still get codes.
    uint8_t p[11];
    std::fill(p, p + 11, 255);
    uint32_t w[12];
    mq6d_token_tree_freqs(p, w);
    mq6d_build_huffman_tree(&t, w, 12);
    EXPECT_EQ(codes_of(t).size(), 12u);
}

TEST(Mq6Huffman, BitReaderCrossesWordsAndStopsAtTheEnd)
{
    const uint8_t data[6] = {0xF8, 0x00, 0x00, 0x01, 0xAB, 0xCD};
    Mq6TokenBits r{0, 0, data, data + 6};
    EXPECT_EQ(mq6d_token_bits(&r, 5), 0x1Fu);
    EXPECT_EQ(mq6d_token_bits(&r, 22), 0u);
    // 5 bits left in the window (00001), 11 wanted: 6 more come from the next word.
    EXPECT_EQ(mq6d_token_bits(&r, 11), (1u << 6) | (0xAB >> 2));
    // The second word held only 2 bytes of data; zeros follow.
    EXPECT_EQ(mq6d_token_bits(&r, 10), ((0xABu & 3) << 8) | 0xCD);
    EXPECT_EQ(mq6d_token_bits(&r, 14), 0u);
    EXPECT_EQ(mq6d_token_bits(&r, 20), 0u);
    EXPECT_EQ(r.ptr, data + 6);
}

} // namespace
