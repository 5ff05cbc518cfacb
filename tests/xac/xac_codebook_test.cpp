// Properties of the xac codebooks, value tables, band layouts and reader tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "xacDXcommon/readCommon.h"
#include "xacDXcommon/xacHuff.h"
#include "zel_util/zel_mem.h"

namespace {

// Checks the codebooks, value tables, band layouts and shared-table lifetime against numbers kept
// here. The codebook tests walk kRows, read each raw code stream with StreamParser and turn
// symbols into values with tupleOf, so the tables the library builds are judged by a second,
// simpler reading of the same streams. The XacTables fixture sets the library up around each of
// its tests. The XacLibrary tests do without it, and the one on table lifetime needs a user count
// of zero when it starts.
struct BookRow {
    int book;
    int dims; // 4 quads, 2 pairs, 1 scale-factor symbols
    int largest;
    // (2 * largest + 1) ^ dims for the quads and pairs: codebook 3 has 5^4 = 625 and codebook 12
    // has 21^2 = 441. Codebook 16 simply has the 121 symbols 0 to 120.
    int symbols;
    int indexBits;
    // Equal to symbols for pairs and scale factors. Quad books code only half of them, rounded up:
    // (81 + 1) / 2 = 41 for codebook 1.
    int codes;
    int treeDepth;
    int lutDepth;
    // Follows from the tree: n leaves cost 1 + indexBits bits each and the n - 1 internal nodes
    // one bit each. Codebook 1 needs 41 * 8 + 40 = 368 bits, which is 46 bytes.
    int streamBytes;
    const unsigned char* stream;
    // Taken with sizeof from the array itself, so comparing it with streamBytes checks the real
    // table against the stated size.
    size_t streamSize;
};

// The book number is pasted into the stream's name, so it must be a literal. The stream must be
// visible as an array, not a pointer, for sizeof to give its length.
#define ROW(b, d, L, s, ib, c, td, ld, sz)                                                         \
    {                                                                                              \
        b, d, L, s, ib, c, td, ld, sz, xacHufStream##b, sizeof(xacHufStream##b)                    \
    }
// Rows stand in book order without gaps, because StatedCodesHold finds codebook n at kRows[n - 1].
const BookRow kRows[] = {
    ROW(1, 4, 1, 81, 7, 41, 9, 9, 46),           ROW(2, 4, 1, 81, 7, 41, 7, 7, 46),
    ROW(3, 4, 2, 625, 10, 313, 17, 8, 470),      ROW(4, 4, 2, 625, 10, 313, 14, 8, 470),
    ROW(5, 4, 3, 2401, 12, 1201, 18, 8, 2102),   ROW(6, 4, 3, 2401, 12, 1201, 17, 8, 2102),
    ROW(7, 4, 4, 6561, 13, 3281, 17, 8, 6152),   ROW(8, 4, 4, 6561, 13, 3281, 16, 8, 6152),
    ROW(9, 2, 5, 121, 7, 121, 13, 8, 136),       ROW(10, 2, 5, 121, 7, 121, 9, 9, 136),
    ROW(11, 2, 7, 225, 8, 225, 12, 8, 282),      ROW(12, 2, 10, 441, 9, 441, 14, 8, 607),
    ROW(13, 2, 12, 625, 10, 625, 16, 8, 938),    ROW(14, 2, 13, 729, 10, 729, 14, 8, 1094),
    ROW(15, 2, 16, 1089, 11, 1089, 17, 8, 1770), ROW(16, 1, 121, 121, 7, 121, 21, 8, 136),
};
#undef ROW

struct ParsedCode {
    // The path from the root to the leaf as '0' and '1' characters, so its length is the code
    // length.
    std::string bits;
    int symbol;
};

// Reads a code stream the plain way: pre-order, 1 = leaf + index, 0 = internal.
struct StreamParser {
    const unsigned char* data;
    size_t bytes;
    int indexBits;
    size_t bit = 0;
    bool overrun = false;
    std::vector<ParsedCode> codes;

    // Takes n bits, highest bit of each byte first, and returns them as a number. Running past the
    // end sets overrun, returns 0 and leaves the position at the end.
    unsigned take(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; i++, bit++) {
            if (bit >= bytes * 8) {
                overrun = true;
                return 0;
            }
            v = v << 1 | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
        }
        return v;
    }
    // Walks one subtree and appends its leaves in stream order, the 0 branch before the 1 branch.
    // The prefix is the code of the node being read.
    void node(const std::string& prefix)
    {
        // Without this stop the recursion would not end: past the stream take returns 0, which
        // reads as one more internal node.
        if (overrun) return;
        if (take(1)) {
            codes.push_back({prefix, (int)take(indexBits)});
            return;
        }
        node(prefix + "0");
        node(prefix + "1");
    }
};

// Splits a packed table entry into its values, four or two of them; a scale-factor entry is its
// own single value.
std::vector<int> unpack(int dims, int16_t packed)
{
    std::vector<int> v;
    for (int i = 0; i < dims; i++)
        v.push_back(dims == 4   ? hufQuadValue(packed, i)
                    : dims == 2 ? hufPairValue(packed, i)
                                : packed);
    return v;
}

std::vector<int> tupleOf(const BookRow& r, int symbol)
{
    // Books of one dimension share a table. That works because the tables are ordered by largest
    // magnitude, so a book with a smaller range uses just the front part.
    const int16_t* values = r.dims == 4 ? xacHufVal4 : r.dims == 2 ? xacHufVal2 : xacHufValScale;
    return unpack(r.dims, values[symbol]);
}

class XacTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        XacDXError err;
        ASSERT_EQ(xacDXcommonInit(&err), 0);
    }
    void TearDown() override { xacDXcommonTerm(); }
};

TEST_F(XacTables, EveryCodebookHasTheStatedShape)
{
    for (const BookRow& r : kRows) {
        SCOPED_TRACE("codebook " + std::to_string(r.book));
        const XacHufTable& t = xacHufTables[r.book];
        EXPECT_EQ(t.treeDepth, r.treeDepth);
        EXPECT_EQ(t.lutDepth, r.lutDepth);
        EXPECT_LE(t.lutDepth, t.treeDepth);
        EXPECT_EQ(t.largest, r.largest);
        EXPECT_EQ(t.symbols, r.symbols);
        EXPECT_EQ(t.indexBits, r.indexBits);
        // The index width is the smallest that fits: 2401 symbols need 12 bits, since 2048 < 2401
        // <= 4096.
        EXPECT_EQ((1 << (r.indexBits - 1)) < r.symbols && r.symbols <= (1 << r.indexBits), true);
        EXPECT_EQ(r.streamSize, (size_t)r.streamBytes);

        StreamParser p{r.stream, r.streamSize, r.indexBits};
        p.node("");
        // Fatal, because after an overrun the list of codes is incomplete and the checks below
        // would mean nothing.
        ASSERT_FALSE(p.overrun);
        EXPECT_EQ((int)p.codes.size(), r.codes);
        // The tree uses the stream to its last byte, and the padding is zero.
        EXPECT_EQ((p.bit + 7) / 8, r.streamSize);
        // Reads what is left of the last byte. Codebook 3 uses 313 * 11 + 312 = 3755 of its 3760
        // bits, leaving five padding bits.
        EXPECT_EQ(p.take((int)(r.streamSize * 8 - p.bit)), 0u);

        size_t deepest = 0;
        std::set<int> seen;
        for (const ParsedCode& c : p.codes) {
            deepest = std::max(deepest, c.bits.size());
            EXPECT_LT(c.symbol, r.symbols);
            EXPECT_TRUE(seen.insert(c.symbol).second) << "symbol " << c.symbol << " coded twice";
        }
        EXPECT_EQ((int)deepest, r.treeDepth);
        if (r.dims == 4) {
            // Exactly the quads of even sum get a code.
            for (int s = 0; s < r.symbols; s++) {
                std::vector<int> v = tupleOf(r, s);
                int sum = v[0] + v[1] + v[2] + v[3];
                // An odd negative sum gives -1 for % 2 in C++, so comparing with 0 sorts both
                // signs correctly.
                EXPECT_EQ(seen.count(s) == 1, sum % 2 == 0) << "symbol " << s;
            }
        } else {
            // No symbol is out of range or coded twice, so a full count means that every symbol
            // has a code.
            EXPECT_EQ((int)seen.size(), r.symbols);
        }
    }
}

TEST_F(XacTables, StatedCodesHold)
{
    // Looks a code up by its value instead of its symbol number. A tuple that has no code, such as
    // a quad of odd sum, gives "none".
    auto codeOf = [](int book, std::vector<int> tuple) {
        const BookRow& r = kRows[book - 1];
        StreamParser p{r.stream, r.streamSize, r.indexBits};
        p.node("");
        for (const ParsedCode& c : p.codes)
            if (tupleOf(r, c.symbol) == tuple) return c.bits;
        return std::string("none");
    };
    const struct {
        int book;
        std::vector<int> value;
        std::string code;
    } cases[] = {
        {16, {60}, "00"},         {16, {59}, "010"},  {16, {61}, "100"},   {16, {58}, "110"},
        {16, {62}, "1010"},       {16, {57}, "1110"}, {16, {63}, "01100"}, {1, {0, 0, 0, 0}, "0"},
        {2, {0, 0, 0, 0}, "110"}, {9, {0, 0}, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf(c.book, c.value), c.code) << "codebook " << c.book;
    // Differences of -60 and +60, the two ends of the range; 21 bits is also the depth of this
    // tree.
    EXPECT_EQ(codeOf(16, {0}).size(), 20u);
    EXPECT_EQ(codeOf(16, {120}).size(), 21u);

    // Codebook 2's zero quad has its shortest code.
    StreamParser p{xacHufStream2, sizeof xacHufStream2, 7};
    p.node("");
    // The zero quad's code 110 has three bits, so it is enough that no code is shorter.
    for (const ParsedCode& c : p.codes) EXPECT_GE(c.bits.size(), 3u);

    // The first byte can be followed by hand: 0x40 starts 0, 1, so the root is internal and its 0
    // branch is a leaf. The next seven bits are zero, which gives symbol 0 the one-bit code 0.
    const unsigned char head[] = {0x40, 0x02, 0xfb, 0x05};
    EXPECT_TRUE(std::equal(head, head + 4, xacHufStream1));
}

// Small magnitudes get short codes: the mean code length grows with the largest magnitude
// of the tuple (with the magnitude of the difference for codebook 16). Left out: the escape
// marker of codebook 15, which stands for every larger value, and the differences of +-60,
// whose lengths are fixed by the format.
TEST_F(XacTables, CodeLengthsFollowMagnitude)
{
    for (const BookRow& r : kRows) {
        SCOPED_TRACE("codebook " + std::to_string(r.book));
        StreamParser p{r.stream, r.streamSize, r.indexBits};
        p.node("");
        // Sum of code lengths and number of codes for each magnitude. The map iterates in rising
        // key order, which the comparison with the previous mean relies on.
        std::map<int, std::pair<double, int>> byMagnitude;
        for (const ParsedCode& c : p.codes) {
            int m = 0;
            for (int v : tupleOf(r, c.symbol))
                m = std::max(m, r.dims == 1 ? std::abs(v - 60) : std::abs(v));
            if ((r.book == 15 && m == 16) || (r.book == 16 && m == 60)) continue;
            byMagnitude[m].first += (double)c.bits.size();
            byMagnitude[m].second++;
        }
        double last = 0;
        for (auto& [m, sum] : byMagnitude) {
            double mean = sum.first / sum.second;
            // Equal means are accepted; only a mean shorter than that of the magnitude before it
            // fails.
            EXPECT_GE(mean, last) << "magnitude " << m;
            last = mean;
        }
    }
}

// Every code of every codebook decodes to its value and uses exactly its own bits, whatever
// bits follow it: this checks the look-up tables and flattened trees against the streams.
TEST_F(XacTables, DecodeGivesEveryCodeBack)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(14);
    for (const BookRow& r : kRows) {
        SCOPED_TRACE("codebook " + std::to_string(r.book));
        const XacHufTable& t = xacHufTables[r.book];
        const int16_t* values = r.dims == 4   ? xacHufVal4
                                : r.dims == 2 ? xacHufVal2
                                              : xacHufValScale;
        StreamParser p{r.stream, r.streamSize, r.indexBits};
        p.node("");
        for (const ParsedCode& c : p.codes) {
            // The first pass follows the code with ones, the second with random bits, so a decoder
            // that lets later bits into its result gets caught.
            for (int trial = 0; trial < 2; trial++) {
                // Four bits of header, the code, then filler (all ones, then random).
                std::string bits = "0000" + c.bits;
                while (bits.size() < 96) bits += trial == 0 ? '1' : char('0' + (rng() & 1));
                std::vector<uint8_t> buf(bits.size() / 8);
                for (size_t i = 0; i < bits.size(); i++)
                    if (bits[i] == '1') buf[i / 8] |= (uint8_t)(0x80 >> (i % 8));
                XacDXBitReader br;
                xacBitsStart(&br, buf.data(), (uint32_t)buf.size());
                int16_t got = hufDecode(&br, &t);
                ASSERT_EQ(got, values[c.symbol]) << "code " << c.bits;
                // Bits consumed are those loaded from the buffer less those still held in the
                // reader, less the four header bits. After a two-bit code 8 * pos - count is 6.
                ASSERT_EQ((int)(8 * br.pos) - br.count - 4, (int)c.bits.size())
                    << "code " << c.bits;
            }
        }
    }
}

TEST_F(XacTables, GoldenDecodes)
{
    // Codebook 16: 00 is difference 0 in two bits, 01100 is +3 in five.
    const struct {
        uint8_t byte0, byte1;
        int book;
        int16_t value;
        int bits;
    } cases[] = {
        {0x00, 0x00, 16, 60, 2},
        {0x06, 0x00, 16, 63, 5}, // 0000 0110 0...
        {0x00, 0x00, 1, 0, 1},
    };
    for (const auto& c : cases) {
        // The six bytes not named are zero, so the reader finds zero bits after the short codes.
        uint8_t buf[8] = {c.byte0, c.byte1};
        XacDXBitReader br;
        xacBitsStart(&br, buf, sizeof buf);
        EXPECT_EQ(hufDecode(&br, &xacHufTables[c.book]), c.value);
        EXPECT_EQ((int)(8 * br.pos) - br.count - 4, c.bits);
    }
    // The single bit 0 of codebook 1 is found in the 9-bit look-up, handing back 8 bits.
    EXPECT_EQ(xacHufTables[1].unused[0], 8);
    // Nine zero bits are the code 0 with eight bits of filler, and the value is the packed zero
    // quad.
    EXPECT_EQ(xacHufTables[1].lut[0], 0);
}

TEST_F(XacTables, ValueTablesFollowTheShellOrder)
{
    // Entry 9 = 3^2 is the first pair beyond magnitude 1, as entry 81 = 3^4 is the first such
    // quad.
    EXPECT_EQ(unpack(2, xacHufVal2[9]), (std::vector<int>{-2, -2}));
    EXPECT_EQ(unpack(4, xacHufVal4[81]), (std::vector<int>{-2, -2, -2, -2}));
    // The order is not plain counting: all pairs that start with -1 come first, then those that
    // start with 1, and only then those that start with 0.
    const std::vector<std::vector<int>> shell1 = {{-1, -1}, {-1, 0}, {-1, 1}, {1, -1},
                                                  {1, 0},   {1, 1},  {0, -1}, {0, 1}};
    for (int i = 0; i < 8; i++) EXPECT_EQ(unpack(2, xacHufVal2[1 + i]), shell1[i]);
    EXPECT_EQ(xacHufVal2[0], 0);
    EXPECT_EQ(xacHufVal4[0], 0);
    for (int i = 0; i < XAC_HUF_SCALE_SIZE; i++) EXPECT_EQ(xacHufValScale[i], i);

    // The first (2L + 1)^d entries are exactly the tuples with every value in -L..L.
    for (int dims : {2, 4}) {
        const int16_t* table = dims == 2 ? xacHufVal2 : xacHufVal4;
        // The ranges of the largest books: 33^2 = 1089 pairs for codebook 15 and 9^4 = 6561 quads
        // for codebooks 7 and 8.
        const int top = dims == 2 ? 16 : 4;
        std::set<int16_t> seen;
        // Kept across the shells, so each pass of L checks only the entries that the larger range
        // adds.
        int at = 0;
        for (int L = 0; L <= top; L++) {
            const int end = (int)std::pow(2 * L + 1, dims);
            for (; at < end; at++) {
                std::vector<int> v = unpack(dims, table[at]);
                int m = 0;
                for (int x : v) m = std::max(m, std::abs(x));
                // Every new entry must reach L and none may repeat. Shell 1 of the pairs has 9 - 1
                // = 8 entries, just the number of pairs whose largest magnitude is 1.
                ASSERT_EQ(m, L) << "dims " << dims << " entry " << at;
                ASSERT_TRUE(seen.insert(table[at]).second) << "dims " << dims << " entry " << at;
            }
        }
    }
    // Within a shell: -L with the cube first, lexicographic with the last value fastest.
    EXPECT_EQ(unpack(2, xacHufVal2[10]), (std::vector<int>{-2, -1}));
    // Five pairs start with -2 (entries 9 to 13) and five with 2 (14 to 18), so entry 19 is the
    // first that starts with -1. For quads each such group has 5^3 = 125 entries.
    EXPECT_EQ(unpack(2, xacHufVal2[14]), (std::vector<int>{2, -2}));
    EXPECT_EQ(unpack(2, xacHufVal2[19]), (std::vector<int>{-1, -2}));
    EXPECT_EQ(unpack(4, xacHufVal4[82]), (std::vector<int>{-2, -2, -2, -1}));
    EXPECT_EQ(unpack(4, xacHufVal4[81 + 125]), (std::vector<int>{2, -2, -2, -2}));
    EXPECT_EQ(unpack(4, xacHufVal4[81 + 250]), (std::vector<int>{-1, -2, -2, -2}));
}

TEST_F(XacTables, BandLayouts)
{
    const struct {
        const char* name;
        const XacBandLayout* layout;
        int windows, coefs, bands, sectionBits;
    } cases[] = {
        {"long", &xacLayoutLong, 1, 1024, 49, 5},
        {"short", &xacLayoutShort, 8, 128, 14, 3},
        {"w11 low", &xacLayoutWave[0][0], 1, 1024, 88, 5},
        {"w10 low", &xacLayoutWave[0][1], 1, 1024, 79, 5},
        {"w01 low", &xacLayoutWave[0][2], 1, 1024, 79, 5},
        {"w11 high", &xacLayoutWave[1][0], 1, 1024, 80, 5},
        {"w10 high", &xacLayoutWave[1][1], 1, 1024, 75, 5},
        {"w01 high", &xacLayoutWave[1][2], 1, 1024, 75, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const XacBandLayout* l = c.layout;
        EXPECT_EQ(l->windows, c.windows);
        EXPECT_EQ(l->coefsPerWindow, c.coefs);
        EXPECT_EQ(l->bandsPerWindow, c.bands);
        EXPECT_EQ(l->totalBands, c.bands * c.windows);
        EXPECT_EQ(l->sectionBits, c.sectionBits);
        int last = 0;
        // The ends must rise strictly, so no band is empty, and be multiples of 4, so whole quads
        // fit in each band. The last end must be the window's full length.
        for (int j = 0; j < l->bandsPerWindow; j++) {
            EXPECT_GT(l->windowEnds[j], last);
            EXPECT_EQ(l->windowEnds[j] % 4, 0);
            last = l->windowEnds[j];
        }
        EXPECT_EQ(last, c.coefs);
        for (int w = 0; w < l->windows; w++)
            for (int j = 0; j < l->bandsPerWindow; j++)
                EXPECT_EQ(l->bandEnds[w * l->bandsPerWindow + j], l->windowEnds[j] + w * c.coefs);
    }
    // Spot checks of the runs, and the halves of w10 and w01.
    EXPECT_EQ(xacLayoutLong.windowEnds[9], 40);
    EXPECT_EQ(xacLayoutLong.windowEnds[10], 48);
    EXPECT_EQ(xacLayoutLong.windowEnds[25], 224);
    EXPECT_EQ(xacLayoutLong.windowEnds[28], 288);
    EXPECT_EQ(xacLayoutLong.windowEnds[47], 880);
    EXPECT_EQ(xacLayoutShort.windowEnds[12], 108);
    for (int rate = 0; rate < 2; rate++) {
        const XacBandLayout &w10 = xacLayoutWave[rate][1], &w01 = xacLayoutWave[rate][2];
        // Number of bands in the lower half of w10. With the 35 of its upper half that makes 79
        // bands for the low rates and 75 for the high ones.
        const int h = rate ? 40 : 44;
        EXPECT_EQ(w10.windowEnds[h - 1], 512);
        EXPECT_EQ(w10.windowEnds[h], 516);
        EXPECT_EQ(w01.windowEnds[34], 512);
        EXPECT_EQ(w01.windowEnds[35], 520);
        // w10 and w01 hold the same two halves in opposite order, so each half of one must match
        // the other's after a shift of 512.
        for (int j = 0; j < 35; j++) EXPECT_EQ(w10.windowEnds[h + j], w01.windowEnds[j] + 512);
        for (int j = 0; j < h; j++) EXPECT_EQ(w01.windowEnds[35 + j], w10.windowEnds[j] + 512);
    }
    EXPECT_EQ(xacLayoutWave[0][0].windowEnds[15], 128);
    EXPECT_EQ(xacLayoutWave[0][0].windowEnds[16], 144);
    EXPECT_EQ(xacLayoutWave[1][0].windowEnds[63], 512);
    EXPECT_EQ(xacLayoutWave[1][0].windowEnds[64], 528);
}

TEST_F(XacTables, DecodersGetTheLayoutsOfTheirRate)
{
    const struct {
        uint32_t rate, flags;
        int waveClass, adjust;
    } cases[] = {{8000, 0, 0, 1}, {40000, 1, 0, 0}, {40001, 0, 1, 1}, {44100, 7, 1, 0}};
    for (const auto& c : cases) {
        // Filled by hand instead of created, so only the rate and the flags are set when the
        // layouts are chosen.
        XacDXDecoder dec = {};
        dec.params.sampleRate = c.rate;
        dec.params.flags = c.flags;
        setBandLayouts(&dec);
        EXPECT_EQ(dec.sectionAdjust, c.adjust) << c.rate;
        for (int t : {XAC_WIN_LONG, XAC_WIN_START, XAC_WIN_STOP, XAC_WIN_W00})
            EXPECT_EQ(dec.layouts[t], &xacLayoutLong);
        EXPECT_EQ(dec.layouts[XAC_WIN_SHORT], &xacLayoutShort);
        // Relies on the window types from XAC_WIN_W11 on being numbered in the order of the layout
        // table: w11, w10, w01.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(dec.layouts[XAC_WIN_W11 + i], &xacLayoutWave[c.waveClass][i]) << c.rate;
    }
}

TEST_F(XacTables, ReaderTables)
{
    const struct {
        int i;
        // Ten steps multiply the gain by ten in the entries 0, 10, 20 and 60: 0.5, 5, 50 and 5e5.
        // The comparison is exact, so these are the stored floats.
        float gain;
    } gains[] = {{0, 0.5f}, {3, 1.0f}, {10, 5.0f}, {19, 39.71875f}, {20, 50.0f}, {60, 5e5f}};
    for (const auto& g : gains) EXPECT_EQ(xacGain[g.i], g.gain) << g.i;
    EXPECT_EQ(maxfac, 97);
    EXPECT_EQ(xacPow15[0], 0.0f);
    // Entry n is n to the power 1.5: 4 * 2 = 8. The last check needs the table to reach at least
    // index 9999.
    EXPECT_EQ(xacPow15[4], 8.0f);
    EXPECT_EQ(xacPow15[9999], (float)std::pow(9999.0, 1.5));
}

TEST(XacLibrary, TablesLiveUntilTheLastUserLeaves)
{
    ASSERT_EQ(hufUsers(), 0);
    hufTermTables(); // without a user: nothing happens
    EXPECT_EQ(hufUsers(), 0);
    // The result tells a first user, which builds the tables (1), from a later one, which only
    // raises the count (0).
    EXPECT_EQ(hufInitTables(), 1);
    // Copied, since the tables' pointers are null once the last user has left.
    std::vector<uint16_t> firstTree(xacHufTables[7].tree,
                                    xacHufTables[7].tree + xacHufTables[7].treeWords);
    EXPECT_EQ(hufInitTables(), 0);
    EXPECT_EQ(hufUsers(), 2);
    hufTermTables();
    // One of the two users is still there, so the tables must be as well.
    EXPECT_NE(xacHufTables[5].lut, nullptr);
    hufTermTables();
    EXPECT_EQ(hufUsers(), 0);
    for (int c = 1; c <= XAC_HUF_BOOKS; c++) {
        EXPECT_EQ(xacHufTables[c].lut, nullptr);
        EXPECT_EQ(xacHufTables[c].tree, nullptr);
    }
    // A later first user builds the same tables again.
    EXPECT_EQ(hufInitTables(), 1);
    EXPECT_EQ(std::vector<uint16_t>(xacHufTables[7].tree,
                                    xacHufTables[7].tree + xacHufTables[7].treeWords),
              firstTree);
    hufTermTables();
}

TEST(XacLibrary, AllocationFailureLeavesNoUserAndNoTables)
{
    // Every allocation of the set-up in turn fails once; the next set-up then succeeds.
    for (uint32_t nth = 1;; nth++) {
        XacDXError err;
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        int32_t r = xacDXcommonInit(&err);
        // Disarms the hook straight away, so that a failure not yet used up cannot hit a later
        // allocation.
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        if (r == 0) {
            // nth - 1 is the number of allocations that were made to fail, here more than one for
            // each of the 16 codebooks.
            EXPECT_GT(nth - 1, 16u); // the allocations the set-up makes
            xacDXcommonTerm();
            break;
        }
        // The call returns the negated code, while the record holds it as a positive number.
        ASSERT_EQ(r, -XACDX_ERR_NO_MEMORY);
        EXPECT_EQ(err.code, XACDX_ERR_NO_MEMORY);
        EXPECT_STREQ(err.message, "Unable to allocate memory\n");
        EXPECT_EQ(hufUsers(), 0);
        for (int c = 1; c <= XAC_HUF_BOOKS; c++)
            ASSERT_EQ(xacHufTables[c].lut, nullptr) << "after failure " << nth;
    }
}

TEST(XacLibrary, ErrorRecord)
{
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {XACDX_ERR_VERSION, "Unsupported version of bitstream"},
        {XACDX_ERR_CHANNELS, "Must be 1 or 2 channels"},
        {XACDX_ERR_BAD_BLOCK, "Invalid compressed data block"},
        {XACDX_ERR_NO_MEMORY, "Unable to allocate memory\n"},
    };
    // The numbers are pinned as well as the names, since callers may compare them directly.
    EXPECT_EQ(XACDX_ERR_VERSION, 1);
    EXPECT_EQ(XACDX_ERR_CHANNELS, 4);
    EXPECT_EQ(XACDX_ERR_BAD_BLOCK, 5);
    EXPECT_EQ(XACDX_ERR_NO_MEMORY, 7);
    for (const auto& c : cases) {
        XacDXError err;
        xacDXsetError(&err, c.code);
        EXPECT_EQ(err.code, c.code);
        EXPECT_STREQ(err.message, c.text);
        // These messages are not marked as owned by the record.
        EXPECT_EQ(err.owned, 0);
        xacDXclearError(&err);
        EXPECT_EQ(err.code, 0);
        EXPECT_STREQ(err.message, "");
    }
}

} // namespace
