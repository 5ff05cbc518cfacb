// Huffman codes derived from probabilities, on worked values, the token bit reader, and
// token decoding with its block runs on hand-made bits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_huffman.h"
#include "mq6_decoder/mq6_tables.h"
#include "tests/mq6/mq6_test_util.h"
#include "tools/mq6_enc/mq6e_bool.h"

namespace {

void collect(const Mq6HuffTree& t, uint16_t child, const std::string& prefix,
             std::map<int, std::string>* codes)
{
    if (child & 1) {
        (*codes)[child >> 1] = prefix;
        return;
    }
    collect(t, t.slots[child >> 1][0], prefix + "0", codes);
    collect(t, t.slots[child >> 1][1], prefix + "1", codes);
}

std::map<int, std::string> codes_of(const Mq6HuffTree& t)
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
    for (int i = 0; i < 12; i++) EXPECT_EQ(w[i], want_w[i]) << i;
    Mq6HuffTree t;
    mq6d_build_huffman_tree(&t, w, 12);
    std::map<int, std::string> c = codes_of(t);
    const std::map<int, std::string> want = {
        {11, "11"},   {0, "10"},    {1, "01"},     {2, "0011"},    {5, "00101"},  {6, "00100"},
        {3, "00011"}, {4, "00010"}, {9, "000011"}, {10, "000010"}, {7, "000001"}, {8, "000000"}};
    EXPECT_EQ(c, want);
}

TEST(Mq6Huffman, ZeroRunCodesFromEvenProbabilities)
{
    uint8_t z[14];
    std::fill(z, z + 14, 128);
    uint32_t w[9];
    mq6d_zrl_tree_freqs(z, w);
    const uint32_t want_w[9] = {32, 31, 31, 31, 15, 15, 15, 15, 63};
    for (int i = 0; i < 9; i++) EXPECT_EQ(w[i], want_w[i]) << i;
    Mq6HuffTree t;
    mq6d_build_huffman_tree(&t, w, 9);
    const std::map<int, std::string> want = {{8, "11"},   {0, "101"},  {1, "100"},
                                             {2, "011"},  {3, "010"},  {6, "0011"},
                                             {7, "0010"}, {4, "0001"}, {5, "0000"}};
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

// The table decoding against the walk, bit for bit: trees from random and extreme node
// probabilities (codes up to 11 bits, which go past the table), on random data that runs
// past its end.
TEST(Mq6Huffman, TableDecodingTakesTheWalksSymbolsAndBits)
{
    uint32_t seed = 5;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int trial = 0; trial < 300; trial++) {
        uint8_t p[14];
        for (uint8_t& v : p)
            v = (uint8_t)(trial % 3 == 0   ? 1 + next() % 255
                          : trial % 3 == 1 ? (next() & 1 ? 255 : 1)
                                           : 128);
        uint32_t w[12];
        int n = trial % 2 ? 12 : 9;
        if (n == 12)
            mq6d_token_tree_freqs(p, w);
        else
            mq6d_zrl_tree_freqs(p, w);
        Mq6HuffTree tree{};
        Mq6HuffLookup lookup{};
        mq6d_build_huffman_tree(&tree, w, n);
        mq6d_build_huff_lookup(&tree, &lookup);
        std::vector<uint8_t> data(1 + next() % 40);
        for (uint8_t& b : data) b = (uint8_t)(trial % 5 == 0 ? 0 : next());
        Mq6TokenBits walk{0, 0, data.data(), data.data() + data.size()}, table = walk;
        for (int i = 0; i < 80; i++) {
            ASSERT_EQ(mq6d_huff_decode_lookup(&table, &tree, &lookup),
                      mq6d_huff_decode(&walk, &tree))
                << "trial " << trial << " symbol " << i;
            ASSERT_EQ(table.bits_left, walk.bits_left);
            ASSERT_EQ(table.window, walk.window);
            ASSERT_EQ(table.ptr, walk.ptr);
            if (i % 7 == 3) {
                ASSERT_EQ(mq6d_token_bits(&table, i % 12), mq6d_token_bits(&walk, i % 12));
            }
        }
    }
}

} // namespace

namespace {

// A decoder after a key frame that updated nothing: every token probability is 128, so
// the codes are those of TokenCodesFromEvenProbabilities (end 11, zero 10, one 01) and
// the zero-run codes of ZeroRunCodesFromEvenProbabilities (long run 11).
struct HuffBlocks {
    Mq6DecoderHandle dec{16, 16};
    std::vector<uint8_t> data;
    HuffBlocks()
    {
        Mq6Encoder enc;
        mq6e_init(&enc);
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.mb_rows = f.mb_cols = f.display_rows = f.display_cols = 1;
        f.mbs.assign(1, Mq6EncMb{});
        f.mbs[0].mode = 1;
        std::vector<uint8_t> bytes;
        EXPECT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK);
        EXPECT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
        std::memset(dec->zrl_probs, 128, sizeof dec->zrl_probs);
        mq6d_build_huffman_tables(dec.dec);
        std::memcpy(dec->band_map, mq6_band_map_huffman, sizeof dec->band_map);
        std::memset(dec->huffman_state, 0, sizeof dec->huffman_state);
    }
    void run(const char* bits)
    {
        Mq6BitWriter w{};
        for (const char* p = bits; *p; p++)
            if (*p == '0' || *p == '1') mq6e_bits_put(&w, (uint32_t)(*p - '0'), 1);
        data = w.bytes;
        dec->huff_reader = Mq6TokenBits{0, 0, data.data(), data.data() + data.size()};
        mq6d_decode_tokens_huffman(dec.dec);
    }
    uint32_t count(int b) const { return dec->blocks[b].coeff_count; }
};

TEST(Mq6HuffmanTokens, ZeroDcRunSkipsTheSamePlaneTypeOnly)
{
    HuffBlocks h;
    // Y0: zero DC, run count 2 + 01 = 3; end at index 1, AC run 0. Y1-Y3: DC skipped, end
    // at 1 with AC run 0 each. U: DC 1 (sign 0), end at 1. V: end of block at the DC.
    h.run("10 10 01  11 00   11 00  11 00  11 00   01 0 11 00   11");
    EXPECT_EQ(h.dec->huffman_state[0], 0u);
    EXPECT_EQ(h.dec->blocks[4].coeffs[0], 1);
    for (int b = 0; b < 5; b++) EXPECT_EQ(h.count(b), h.dec->eob_limit[1]) << b;
    EXPECT_EQ(h.count(5), h.dec->eob_limit[0]);
}

TEST(Mq6HuffmanTokens, AcRunOf73AndADcEndThatLeavesItPending)
{
    HuffBlocks h;
    // Y0: DC 1, end at index 1 with the count 11 1 111111 = 73. Y1: end at its DC, which
    // leaves the run alone. Y2, Y3: DC 1 each, no AC by the run. U, V: end at the DC.
    h.run("01 0 11 11 1 111111   11   01 0   01 0   11   11");
    EXPECT_EQ(h.dec->huffman_state[2], 71u);
    EXPECT_EQ(h.dec->huffman_state[3], 0u);
    EXPECT_EQ(h.count(1), h.dec->eob_limit[0]);
    EXPECT_EQ(h.count(2), h.dec->eob_limit[1]);
    EXPECT_EQ(h.dec->blocks[3].coeffs[0], 1);
}

TEST(Mq6HuffmanTokens, LongZeroRunEndsTheBlock)
{
    HuffBlocks h;
    // Y0: DC -1 (sign 1), then a zero and the long run 11 + 111111: 72 places, past the end.
    h.run("01 1 10 11 111111   11 11 11 11 11");
    EXPECT_EQ(h.dec->blocks[0].coeffs[0], -1);
    EXPECT_EQ(h.count(0), h.dec->eob_limit[63]);
    // Every later block ended at its DC and read its own symbol.
    for (int b = 1; b < 6; b++) EXPECT_EQ(h.count(b), h.dec->eob_limit[0]) << b;
}

} // namespace
