// The xac frame reader, against hand-made bit strings and against frames of our encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/xac_enc/xac_enc.h"
#include "xacDXcommon/readCommon.h"
#include "xacDXcommon/xacHuff.h"

namespace {

// "0101 1..." -> bytes, most significant bit first; blanks are ignored, the tail is zero.
std::vector<uint8_t> bitsToBytes(const std::string& bits)
{
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        // A byte is added only when its first bit arrives, so the size is the bit count rounded
        // up: 19 bits give 3 bytes, and a string without bits gives an empty vector.
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= (uint8_t)(0x80 >> (n % 8));
        n++;
    }
    return out;
}

std::string repeat(const std::string& s, int n)
{
    std::string r;
    while (n-- > 0) r += s;
    return r;
}

// Looks a code up in the encoder's own table and spells it out for bitsToBytes. A one-value book
// uses the value itself as the symbol, which therefore must not be negative; other books go
// through xacEncSymbolIndex. A symbol outside the table makes at() throw.
std::string codeOf(int book, std::vector<int> values)
{
    const XacEncBook& b = xacEncBook(book);
    const size_t symbol =
        b.dims == 1 ? (size_t)values[0] : (size_t)xacEncSymbolIndex(b.dims, values.data());
    const XacEncCode& c = b.codes.at(symbol);
    std::string s;
    // Going from bit length - 1 down to 0 keeps the code's leading zeros, which are part of it.
    for (int i = c.length - 1; i >= 0; i--) s += ((c.bits >> i) & 1u) ? '1' : '0';
    return s;
}

// Steps of -60..60 are stored in book 16 as symbols 0..120, hence the offset; a step of -3 is
// symbol 57.
std::string scaleStep(int delta)
{
    return codeOf(16, {delta + 60});
}

// Computes |q|^1.5 times the gain and puts the sign back; with q = 16 at gain 1 the result is 64.
// The results are compared bit for bit, so the types matter as much as the formula: below 10000
// the power is rounded to float before the gain is applied, from 10000 on the product is formed in
// long double and rounded once.
float dequantised(int32_t q, int sf)
{
    if (q == 0) return 0.0f;
    const float g = xacGain[sf];
    const int m = std::abs(q);
    float mag = m < 10000 ? (float)std::pow((double)m, 1.5) * g
                          : (float)((long double)m * std::sqrt((long double)m) * (long double)g);
    return q < 0 ? -mag : mag;
}

// Each test runs between xacDXcommonInit and xacDXcommonTerm. The helpers call the reader's inner
// functions on a decoder set up by hand, and c0 and c1 are the output buffers that successive
// reads in a test overwrite.
class XacReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test runs on a common part
        // that did not start.
        XacDXError err;
        ASSERT_EQ(xacDXcommonInit(&err), 0);
    }
    void TearDown() override { xacDXcommonTerm(); }

    // Builds a decoder directly from the stream's parameters. Bit 0 of flags tells the reader that
    // section lengths are coded as they are instead of one less.
    static XacDXDecoder decoder(int channels, uint32_t rate = 44100, uint32_t flags = 0)
    {
        XacDXDecoder dec = {};
        dec.params = {0, flags, 0, rate, (uint32_t)channels};
        dec.mono = channels == 1;
        dec.monomode = channels == 1 ? 2 : 0;
        // The layouts are set last because they go by the parameters filled in above; readCXdata
        // refuses a decoder that has none.
        setBandLayouts(&dec);
        return dec;
    }

    // Reads the frame from a heap copy of exactly its size, so that a read past it is caught.
    static int32_t read(XacDXDecoder& dec, const std::vector<uint8_t>& frame, int32_t strict,
                        float* c0, float* c1, std::string* err = nullptr)
    {
        std::vector<uint8_t> exact(frame);
        ::testing::internal::CaptureStderr();
        // An empty frame is passed as a null pointer with length 0. The reader reports errors on
        // stderr, and gtest allows one capture at a time, so the capture is ended after every
        // call, whether or not the caller wants the text.
        int32_t r = readCXdata(&dec, exact.empty() ? nullptr : exact.data(), (int32_t)exact.size(),
                               strict, c0, c1);
        std::string text = ::testing::internal::GetCapturedStderr();
        if (err) *err = text;
        return r;
    }

    // Not initialised: a test may look only at what it filled in or what a successful read wrote.
    float c0[XAC_FRAME_SAMPLES], c1[XAC_FRAME_SAMPLES];
};

// A mono Long frame: M/S bit 0 and one codebook-0 section over all 49 bands.
const char* kZeroLong = "0 000 0 0000 11111 10001";

// The frame's 19 bits take 3 bytes. A length field of 11111 means that another field follows and
// is added, so the section is 31 + 17 = 48, plus the one left out of the coded length: 49 bands.
TEST_F(XacReader, AllZeroFrame)
{
    XacDXDecoder dec = decoder(1);
    std::vector<uint8_t> frame = bitsToBytes(kZeroLong);
    ASSERT_EQ(frame.size(), 3u);
    // The fill values differ from 0 and from each other, so the zeros found in c0 must have been
    // written by the reader and the 7s in c1 show that it was not touched.
    for (float& v : c0) v = 9.0f;
    for (float& v : c1) v = 7.0f;
    EXPECT_EQ(read(dec, frame, 1, c0, c1), 3);
    for (int i = 0; i < XAC_FRAME_SAMPLES; i++) {
        ASSERT_EQ(c0[i], 0.0f) << i;
        ASSERT_EQ(c1[i], 7.0f) << "mono leaves the second channel alone";
    }
    EXPECT_EQ(dec.windowType, XAC_WIN_LONG);
    EXPECT_EQ(dec.groups, 1);
    EXPECT_EQ(dec.groupEnds[0], 1);
    EXPECT_EQ(dec.msPresent, 0);

    // One spare byte: accepted with strict 0 (one byte less used), refused with strict 1.
    frame.push_back(0);
    std::string err;
    EXPECT_EQ(read(dec, frame, 0, c0, c1, &err), 3);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read(dec, frame, 1, c0, c1, &err), -1);
    // Of the 24 bits in the three bytes taken, 19 were used, which leaves the 5 in the message.
    EXPECT_EQ(err, "\nERROR in readCXdata, cxLen = 4, inPtr - cxFrame = 3, bits = 5\n");

    // With section lengths coded as they are, the same frame is 31 then 18.
    XacDXDecoder plain = decoder(1, 44100, 1);
    EXPECT_EQ(read(plain, bitsToBytes("0 000 0 0000 11111 10010"), 1, c0, c1), 3);
    // Taken as they are, 31 + 17 cover only 48 of the 49 bands. The reader goes on to another
    // section, which needs 4 + 5 bits where 5 are left. A mono channel is reported as the left
    // one.
    EXPECT_EQ(read(plain, bitsToBytes(kZeroLong), 1, c0, c1, &err), -1);
    EXPECT_EQ(err, "decChan Left failed\n");
}

// Runs readSections alone. A section is a 4-bit codebook and one or more length fields, of 5 bits
// for the long and w11 windows and 3 bits for short ones; a field of all ones is continued by the
// next. Each section starts where the one before ended, and the last must end exactly at the band
// count. In the short case 15 * 7 + 6 + 1 = 112, in the w11 case 31 + 31 + 25 + 1 = 88, while 31 +
// 18 + 1 = 50 is one band too many for Long.
TEST_F(XacReader, Sections)
{
    const struct {
        const char* name;
        int windowType;
        uint32_t flags;
        std::string bits;
        std::vector<int> ends; // empty: refused
    } cases[] = {
        {"32 bands as 31 and 0", XAC_WIN_LONG, 0, "0000 11111 00000  0011 10000", {32, 49}},
        {"31 bands as 30", XAC_WIN_LONG, 0, "0101 11110  0000 10001", {31, 49}},
        {"coded length 0 is empty", XAC_WIN_LONG, 1, "0000 00000  0000 11111 10010", {0, 49}},
        {"ends past the bands", XAC_WIN_LONG, 0, "0000 11111 10010", {}},
        {"all sections empty", XAC_WIN_LONG, 1, repeat("0000 00000 ", 49), {}},
        {"short, 112 bands in one", XAC_WIN_SHORT, 0, "0000" + repeat("111", 15) + "110", {112}},
        {"wavelet w11 low rate", XAC_WIN_W11, 0, "0000 11111 11111 11001", {88}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XacDXDecoder dec = decoder(1, 22050, c.flags);
        // The bit reader starts in the low half of the first byte, as the first four bits of a
        // frame are its flag and window type. The leading 0000 stands in for them, and the zeros
        // behind keep the end of the data away from the accepted cases.
        std::vector<uint8_t> buf = bitsToBytes("0000 " + c.bits + repeat("0", 64));
        xacBitsStart(&dec.bits, buf.data(), (uint32_t)buf.size());
        XacSections s;
        int32_t ok = readSections(&dec, dec.layouts[c.windowType], &s);
        EXPECT_EQ(ok != 0, !c.ends.empty());
        // After a refusal the contents of s mean nothing, so they are not looked at.
        if (!ok) continue;
        ASSERT_EQ(s.count, (int)c.ends.size());
        for (size_t i = 0; i < c.ends.size(); i++) EXPECT_EQ(s.end[i], c.ends[i]);
    }
}

// Each of the seven grouping bits belongs to one window after the first: 1 joins it to the window
// before, 0 starts a new group. For 1011101 the windows fall into 0-1, 2-5 and 6-7, which gives
// the exclusive ends 2, 6 and 8.
TEST_F(XacReader, ShortGroupingAndMsFlags)
{
    // An all-zero short channel: one codebook-0 section over 112 bands.
    const std::string zeroShort = "0000" + repeat("111", 15) + "110";
    std::string flags14 = "10110011100011";
    const struct {
        const char* name;
        std::string grouping;
        std::vector<int> ends;
    } cases[] = {
        {"one group of eight", "1111111", {8}},
        {"eight groups of one", "0000000", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"three groups", "1011101", {2, 6, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // After the M/S bit come 14 flags for each group, not for each window, so their number
        // depends on the grouping bits before them. A mistake in the grouping would shift
        // everything that follows.
        std::string bits =
            "0 011 " + c.grouping + " 1 " + repeat(flags14, (int)c.ends.size()) + zeroShort;
        XacDXDecoder dec = decoder(1);
        std::vector<uint8_t> frame = bitsToBytes(bits);
        ASSERT_EQ(read(dec, frame, 1, c0, c1), (int32_t)frame.size());
        ASSERT_EQ(dec.groups, (int)c.ends.size());
        for (size_t g = 0; g < c.ends.size(); g++) {
            EXPECT_EQ(dec.groupEnds[g], c.ends[g]);
            for (int j = 0; j < 14; j++) EXPECT_EQ(dec.msFlags[g * 14 + j], flags14[j] - '0');
        }
        EXPECT_EQ(dec.msPresent, 1);
    }
}

// The first coded band takes its factor from 7 plain bits, and each later one adds a Huffman-coded
// step to the factor before it. Bands of codebook 0 take no bits and leave the running value
// alone: in the first case band 5 is band 1's 20 plus -3. The sum must stay within 0..96, so 36 +
// 60 is accepted, while 37 + 60 = 97 and 59 - 60 = -1 are refused.
TEST_F(XacReader, ScaleFactors)
{
    // Long layout; bands 0, 1 and 5 coded in one section each, the rest codebook 0.
    XacSections s = {};
    // The 46 coded bands need one plain factor and 45 steps; the repeat counts in the cases below
    // must follow if these sections change.
    const int books[] = {1, 0, 1};
    const int ends[] = {2, 5, 49};
    s.count = 3;
    for (int i = 0; i < 3; i++) {
        s.codebook[i] = (uint8_t)books[i];
        s.end[i] = (uint8_t)ends[i];
    }
    // Bands 0, 1, then 5..48: 46 coded bands in all.
    const struct {
        const char* name;
        std::string bits;
        std::vector<int> expect; // factors of bands 0, 1, 5, 6; empty: refused
    } cases[] = {
        {"difference 0 keeps the value",
         "0010100 " + scaleStep(0) + scaleStep(-3) + scaleStep(2) + repeat(scaleStep(0), 42),
         {20, 20, 17, 19}},
        {"up to the top", "0100100 " + scaleStep(60) + repeat(scaleStep(0), 44), {36, 96, 96, 96}},
        {"first 127", "1111111 " + repeat(scaleStep(0), 45), {}},
        {"first 97", "1100001 " + repeat(scaleStep(0), 45), {}},
        {"below 0", "0111011 " + scaleStep(-60) + repeat(scaleStep(0), 44), {}},
        {"above 96", "0100101 " + scaleStep(60) + repeat(scaleStep(0), 44), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XacDXDecoder dec = decoder(1);
        // The grouping normally comes from the frame header, which this test bypasses, so a single
        // group of one window is set by hand.
        dec.groups = 1;
        dec.groupEnds[0] = 1;
        std::vector<uint8_t> buf = bitsToBytes("0000 " + c.bits + repeat("0", 64));
        xacBitsStart(&dec.bits, buf.data(), (uint32_t)buf.size());
        uint8_t scale[XAC_MAX_BANDS];
        int32_t ok = readScaleFactors(&dec, &xacLayoutLong, dec.groupEnds, &s, scale);
        ASSERT_EQ(ok != 0, !c.expect.empty());
        if (!ok) continue;
        EXPECT_EQ(scale[0], c.expect[0]);
        EXPECT_EQ(scale[1], c.expect[1]);
        EXPECT_EQ(scale[2], 0) << "bands not coded get 0";
        EXPECT_EQ(scale[5], c.expect[2]);
        EXPECT_EQ(scale[6], c.expect[3]);
    }
}

// An escape is k ones, a zero and then k + 4 bits, with the value 2^(k+4) plus those bits: 110
// 101010 has k = 2 and gives 64 + 42 = 106. At most 20 ones are allowed, which makes 2^25 - 1 the
// largest value; with 21 ones the result is -1, whatever follows.
TEST_F(XacReader, Escapes)
{
    const struct {
        std::string bits;
        int32_t m;
    } cases[] = {
        {"0 0000", 16},
        {"0 1111", 31},
        {"10 00000", 32},
        {"110 101010", 64 + 42},
        {repeat("1", 20) + "0" + repeat("1", 24), (1 << 25) - 1},
        {repeat("1", 21) + "0", -1},
        {repeat("1", 40), -1},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf = bitsToBytes("0000 " + c.bits + repeat("0", 32));
        XacDXBitReader br;
        xacBitsStart(&br, buf.data(), (uint32_t)buf.size());
        EXPECT_EQ(readEscape(&br), c.m) << c.bits;
    }
}

// pos is the next byte to load and count the number of loaded bits not yet used. Starting drops
// the high half of byte 0, so four bytes give 28 bits, and the reads of 4, 1, 10, 12 and 1 use
// them up exactly without an overrun.
TEST_F(XacReader, BitReader)
{
    const uint8_t data[] = {0xa5, 0x3c, 0xff, 0x01};
    XacDXBitReader br;
    xacBitsStart(&br, data, sizeof data);
    EXPECT_EQ(br.count, 4);
    EXPECT_EQ(xacBitsRead(&br, 4), 0x5u);    // low half of byte 0
    EXPECT_EQ(xacBitsRead1(&br), 0u);        // 0x3c = 0011 1100
    EXPECT_EQ(xacBitsRead(&br, 10), 0x1e7u); // 011 1100 111
    EXPECT_EQ(xacBitsRead(&br, 12), 0xf80u); // 11111 0000000
    EXPECT_EQ(xacBitsRead(&br, 1), 1u);
    EXPECT_FALSE(xacBitsOverrun(&br));
    // Past the end the bits read as 0 and the position still moves on.
    EXPECT_EQ(xacBitsRead(&br, 9), 0u);
    EXPECT_EQ(br.pos, 6u);
    EXPECT_TRUE(xacBitsOverrun(&br));

    // The look-ahead stops at the end; using its zero bits is an overrun, leaving them is not.
    xacBitsStart(&br, data, 2);
    // Two bytes hold 12 usable bits. The look-ahead fills count up to 28 with 16 zero bits while
    // pos stays at the end, so the first 12 bits taken are real and the 13th is padding.
    xacBitsLookAhead(&br, 8);
    EXPECT_EQ(br.pos, 2u);
    EXPECT_EQ(br.count, 28);
    EXPECT_FALSE(xacBitsOverrun(&br));
    br.count -= 12;
    EXPECT_FALSE(xacBitsOverrun(&br));
    br.count -= 1;
    EXPECT_TRUE(xacBitsOverrun(&br));
}

// --- frames from our encoder ---

struct RandomFrame {
    XacEncFrame frame;
    int32_t expectAt(int ch, int k) const;
};

// Values of one band: zero, small, medium, large or escaped, with some sparse bands.
void fillBand(std::mt19937& rng, int32_t* q, int n)
{
    // The repeated entries weight the draw: 3 of 15 bands are all zero, and most of the others
    // stay within small codebooks. The last entry is the largest value an escape can carry.
    static const int tops[] = {
        0, 0, 0, 1, 1, 2, 3, 4, 7, 12, 15, 40, 1 << 12, 1 << 20, (1 << 25) - 1};
    const int top = tops[rng() % (sizeof tops / sizeof tops[0])];
    const bool sparse = rng() % 3 == 0;
    for (int i = 0; i < n; i++) {
        if (top == 0 || (sparse && rng() % 4 != 0)) {
            q[i] = 0;
            continue;
        }
        int32_t m = (int32_t)(rng() % ((uint32_t)top + 1));
        if (top > 15 && rng() % 2) m = (int32_t)(rng() % 16); // big bands still hold small values
        q[i] = rng() % 2 ? -m : m;
    }
    // Half of the small bands are made to suit the quad codebooks (even sums).
    if (top <= 4 && rng() % 2)
        for (int i = 0; i + 4 <= n; i += 4)
            if (((q[i] + q[i + 1] + q[i + 2] + q[i + 3]) & 1) != 0)
                q[i + 3] += q[i + 3] > 0 ? -1 : 1;
}

// A codebook that can hold the band, chosen at random, or -1 to let the encoder choose.
int8_t randomBook(std::mt19937& rng, const int32_t* q, int n)
{
    // Three bands in four are left to the encoder's choice.
    if (rng() % 4 != 0) return -1;
    int m = 0;
    bool even = true;
    for (int i = 0; i < n; i++) m = std::max(m, std::abs(q[i]));
    if (m == 0) return 0;
    // Codebooks 1 to 8 code four values at a time and can hold only groups with an even sum, so a
    // single odd group rules them all out for the band.
    for (int i = 0; i + 4 <= n; i += 4)
        even = even && ((q[i] + q[i + 1] + q[i + 2] + q[i + 3]) & 1) == 0;
    // The largest magnitude each codebook can hold. The entry for 15 is above any value used here,
    // so that codebook always fits and the list drawn from below is never empty.
    static const int largest[16] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 7, 10, 12, 13, 1 << 30};
    std::vector<int8_t> fit;
    for (int c = 1; c <= 15; c++)
        if (m <= largest[c] && (c > 8 || even)) fit.push_back((int8_t)c);
    return fit[rng() % fit.size()];
}

// Builds a valid frame from the seed alone. It uses the generator's raw numbers and no standard
// distribution, whose results differ between libraries, so a seed named in a failure message gives
// the same frame everywhere. Adding or moving a draw changes every frame after it.
XacEncFrame randomFrame(uint32_t seed, int windowType, int channels, uint32_t rate, uint32_t flags)
{
    std::mt19937 rng(seed);
    XacEncFrame f;
    f.windowType = windowType;
    f.channels = channels;
    f.sampleRate = rate;
    f.flags = flags;
    for (bool& j : f.join) j = rng() % 2;
    f.msPresent = rng() % 2;
    for (uint8_t& m : f.msFlags) m = rng() % 2;
    const XacBandLayout* l = xacEncLayout(windowType, rate);
    // The groups follow from the window type and the join flags, so these must be set before this
    // call.
    const std::vector<int> groups = xacEncGroupEnds(f);
    const int nb = l->bandsPerWindow;
    for (int c = 0; c < channels; c++) {
        XacEncChannel& ch = f.ch[c];
        const int quiet = rng() % 8; // some channels are nearly silent
        for (int b = 0; b < l->totalBands; b++) {
            const int start = b == 0 ? 0 : l->bandEnds[b - 1];
            const int n = l->bandEnds[b] - start;
            if (quiet == 0 && rng() % 8 != 0)
                std::fill(ch.q + start, ch.q + start + n, 0);
            else
                fillBand(rng, ch.q + start, n);
            // The codebook is picked after the values are final, since it has to be able to hold
            // them.
            ch.codebook[b] = randomBook(rng, ch.q + start, n);
        }
        // Scale factors walk over the coded bands in reading order, in steps of -60..60.
        int sf = (int)(rng() % 97);
        int start = 0;
        for (size_t g = 0; g < groups.size(); g++) {
            // All windows of a group share one factor for band j, so the band counts as coded if
            // it is coded in any of them. A forced codebook other than 0 counts even when all its
            // values are zero.
            for (int j = 0; j < nb; j++) {
                bool coded = false;
                for (int w = start; w < groups[g]; w++) {
                    const int b = w * nb + j;
                    const int s = b == 0 ? 0 : l->bandEnds[b - 1];
                    coded = coded || ch.codebook[b] > 0 ||
                            std::any_of(ch.q + s, ch.q + l->bandEnds[b],
                                        [](int32_t v) { return v != 0; });
                }
                // The walk must not move on a band that is not coded. Two moves of up to 60
                // between coded neighbours could leave a difference such as 0 to 96, for which
                // there is no step code.
                if (!coded) continue;
                // Clamping can only shorten the step, so it stays within -60..60.
                sf = std::clamp(sf + (int)(rng() % 121) - 60, 0, 96);
                ch.scale[g][j] = (uint8_t)sf;
            }
            start = groups[g];
        }
    }
    return f;
}

// Bands are numbered window by window, while factors are kept per group. With 14 bands per window,
// band 17 is band 3 of window 1, and with group ends 2, 6 and 8 it takes its factor from group 0.
// No mid/side mixing is applied even if the frame has flags for it: the reader is expected to
// report the flags and deliver the spectra as sent.
void expectedCoefs(const XacEncFrame& f, int c, float* out)
{
    const XacBandLayout* l = xacEncLayout(f.windowType, f.sampleRate);
    const std::vector<int> groups = xacEncGroupEnds(f);
    for (int b = 0; b < l->totalBands; b++) {
        const int w = b / l->bandsPerWindow, j = b % l->bandsPerWindow;
        int g = 0;
        while (w >= groups[(size_t)g]) g++;
        for (int k = b == 0 ? 0 : l->bandEnds[b - 1]; k < l->bandEnds[b]; k++)
            out[k] = dequantised(f.ch[c].q[k], f.ch[c].scale[g][j]);
    }
}

void expectFrameRead(const XacDXDecoder& dec, const XacEncFrame& f, const float* c0,
                     const float* c1)
{
    // This is filled band by band, so the comparison below needs layouts whose bands cover the
    // whole frame.
    float want[XAC_FRAME_SAMPLES];
    for (int c = 0; c < f.channels; c++) {
        expectedCoefs(f, c, want);
        const float* got = c == 0 ? c0 : c1;
        // Comparing the bytes also tells -0 from 0 and catches a difference in the last bit. A
        // failed ASSERT leaves only this helper, so a caller that loops has to check
        // HasFatalFailure itself.
        for (int k = 0; k < XAC_FRAME_SAMPLES; k++)
            ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(float)), 0)
                << "channel " << c << " coefficient " << k << ": " << got[k] << " vs " << want[k]
                << " (q " << f.ch[c].q[k] << ")";
    }
    const std::vector<int> groups = xacEncGroupEnds(f);
    const XacBandLayout* l = xacEncLayout(f.windowType, f.sampleRate);
    EXPECT_EQ(dec.windowType, f.windowType);
    ASSERT_EQ(dec.groups, (int)groups.size());
    for (size_t g = 0; g < groups.size(); g++) EXPECT_EQ(dec.groupEnds[g], groups[g]);
    EXPECT_EQ(dec.msPresent != 0, f.msPresent);
    if (f.msPresent) {
        for (size_t i = 0; i < groups.size() * (size_t)l->bandsPerWindow; i++)
            EXPECT_EQ(dec.msFlags[i], f.msFlags[i]) << i;
    }
}

TEST_F(XacReader, RoundTripsOfRandomSpectra)
{
    int frames = 0;
    for (uint32_t seed = 0; seed < 200; seed++) {
        for (int wt = 0; wt < 8; wt++) {
            for (int channels = 1; channels <= 2; channels++) {
                // The two lowest bits of the seed choose the rate and the section length coding,
                // so any four seeds in a row cover all four combinations.
                const uint32_t rate = seed % 2 ? 44100 : 32000;
                const uint32_t flags = (seed / 2) % 2;
                // The part added for window and channels lies in 1..16, below the factor 97, so no
                // two frames get the same seed.
                XacEncFrame f = randomFrame(seed * 97 + (uint32_t)(wt * 2 + channels), wt, channels,
                                            rate, flags);
                std::vector<uint8_t> bytes;
                ASSERT_EQ(xacEncWriteFrame(f, &bytes), 0);
                // Rate, channels and flags are not carried in the frame, so the decoder must be
                // given the encoder's values.
                XacDXDecoder dec = decoder(channels, rate, flags);
                std::string err;
                ASSERT_EQ(read(dec, bytes, 1, c0, c1, &err), (int32_t)bytes.size())
                    << "seed " << seed << " window " << wt << " channels " << channels << ": "
                    << err;
                expectFrameRead(dec, f, c0, c1);
                if (HasFatalFailure())
                    FAIL() << "seed " << seed << " window " << wt << " channels " << channels;
                frames++;
            }
        }
    }
    EXPECT_EQ(frames, 200 * 16);
}

TEST_F(XacReader, EveryCodebookAndEscapeRoundTrips)
{
    // One band per codebook with values at its limits; codebook 15 with escapes of each size.
    for (int book = 1; book <= 15; book++) {
        SCOPED_TRACE("codebook " + std::to_string(book));
        XacEncFrame f;
        f.windowType = XAC_WIN_LONG;
        const int largest = xacEncBook(book).largest;
        int32_t* q = f.ch[0].q;
        if (book <= 8) {
            const int L = largest;
            // Every group has an even sum, which these codebooks need, and the largest value
            // appears with both signs.
            const int32_t quads[][4] = {{L, -L, 0, 0}, {-L, -L, L, L}, {1, 1, 0, 0}, {0, 0, 0, 0}};
            for (int i = 0; i < 4; i++) std::copy(quads[i], quads[i] + 4, q + 4 * i);
        } else if (book < 15) {
            const int32_t v[] = {largest, -largest, 0, 1, -1, largest - 1, 0, 0};
            std::copy(v, v + 8, q);
        } else {
            // 15 is the largest value coded without an escape and 16 the smallest with one;
            // between 31 and 32 the escape grows by a prefix bit. -9999 and 10000 lie on either
            // side of the point where dequantised changes its arithmetic.
            const int32_t v[] = {16,      -3, -15, 31, 32, -9999, 10000, 12345678, -((1 << 25) - 1),
                                 1 << 24, 0,  0};
            std::copy(v, v + 12, q);
            f.ch[0].codebook[2] = 15; // band 2 is coefficients 8..11
        }
        f.ch[0].codebook[0] = f.ch[0].codebook[1] = (int8_t)book;
        // The steps between the factors, 7 and 56, stay within the codable 60, and 96 puts the
        // largest escape at the highest factor allowed.
        f.ch[0].scale[0][0] = 33;
        f.ch[0].scale[0][1] = 40;
        f.ch[0].scale[0][2] = 96;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(xacEncWriteFrame(f, &bytes), 0);
        XacDXDecoder dec = decoder(1);
        ASSERT_EQ(read(dec, bytes, 1, c0, c1), (int32_t)bytes.size());
        expectFrameRead(dec, f, c0, c1);
    }
    // The stated case: (16, -3) in codebook 15 is an escape followed by a plain value.
    XacEncFrame f;
    f.ch[0].q[0] = 16;
    f.ch[0].q[1] = -3;
    f.ch[0].codebook[0] = 15;
    f.ch[0].scale[0][0] = 3; // gain 1
    std::vector<uint8_t> bytes;
    ASSERT_EQ(xacEncWriteFrame(f, &bytes), 0);
    XacDXDecoder dec = decoder(1);
    ASSERT_EQ(read(dec, bytes, 1, c0, c1), (int32_t)bytes.size());
    EXPECT_EQ(c0[0], 64.0f);
    EXPECT_EQ(c0[1], -(float)std::pow(3.0, 1.5));
    // Forcing a codebook that cannot hold the band is refused by the encoder.
    f.ch[0].codebook[0] = 14;
    // Codebook 14 goes up to 13 and the band holds a 16.
    EXPECT_EQ(xacEncWriteFrame(f, &bytes), -1);
}

// Each frame is read with strict 0, so the refusal comes from the damage and not from bytes left
// over. The same decoder then reads an intact Long frame, which shows that nothing from the
// refused Short frame stays behind.
TEST_F(XacReader, DamagedFramesAreRefusedAndTheDecoderGoesOn)
{
    const struct {
        const char* name;
        XacEncDamage damage;
        int channel;
        const char* text;
    } cases[] = {
        {"reserved flag", XAC_DAMAGE_ENH_FLAG, 0, ""},
        {"section past the end, left", XAC_DAMAGE_SECTION_PAST_END, 0, "decChan Left failed\n"},
        {"section past the end, right", XAC_DAMAGE_SECTION_PAST_END, 1, "decChan Right failed\n"},
        {"first scale factor 127", XAC_DAMAGE_SCALE_FIRST_RANGE, 0, "decChan Left failed\n"},
        {"scale factor step out of range", XAC_DAMAGE_SCALE_DELTA_RANGE, 1,
         "decChan Right failed\n"},
        {"escape too long", XAC_DAMAGE_ESCAPE_TOO_LONG, 0, "decChan Left failed\n"},
    };
    XacEncFrame good = randomFrame(5, XAC_WIN_LONG, 2, 44100, 0);
    std::vector<uint8_t> goodBytes;
    ASSERT_EQ(xacEncWriteFrame(good, &goodBytes), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XacEncFrame f = randomFrame(11, XAC_WIN_SHORT, 2, 44100, 0);
        for (int ch = 0; ch < 2; ch++) {
            f.ch[ch].q[100] = 100000; // an escape to break, in band 12 of window 0
            // The random frame may have forced a codebook too small for 100000, which the encoder
            // would refuse.
            f.ch[ch].codebook[12] = -1;
            // Band 12 may not have been coded before, in which case its factor was not part of the
            // random walk. One value for all makes every step 0, so the damage is the only thing
            // wrong in the frame.
            for (auto& group : f.ch[ch].scale)
                for (uint8_t& sf : group) sf = 40;
        }
        f.damage = c.damage;
        f.damageChannel = c.channel;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(xacEncWriteFrame(f, &bytes), 0);
        XacDXDecoder dec = decoder(2);
        std::string err;
        EXPECT_EQ(read(dec, bytes, 0, c0, c1, &err), -1);
        EXPECT_EQ(err, c.text);
        ASSERT_EQ(read(dec, goodBytes, 1, c0, c1), (int32_t)goodBytes.size());
        expectFrameRead(dec, good, c0, c1);
    }
}

// A frame cut anywhere never reads past what it was given (the copies are exact, so the
// address sanitizer sees any such read): it is refused, or, where only Huffman codes ran on
// into the look-ahead's zero padding, accepted with no more bytes used than it has.
TEST_F(XacReader, TruncatedFramesNeverReadPastTheirData)
{
    for (uint32_t seed = 0; seed < 6; seed++) {
        XacEncFrame f = randomFrame(seed + 300, (int)seed % 8, 1 + (int)seed % 2, 44100, 0);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(xacEncWriteFrame(f, &bytes), 0);
        XacDXDecoder dec = decoder(f.channels);
        int refused = 0;
        // Starts at 0, so the empty frame with its null pointer is covered too.
        for (size_t n = 0; n < bytes.size(); n++) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (long)n);
            int32_t used = read(dec, cut, 0, c0, c1);
            // A refusal passes this check as well, since -1 is below every length; the count after
            // the loop shows that some cuts were really refused.
            ASSERT_LE(used, (int32_t)n)
                << "seed " << seed << " cut to " << n << " of " << bytes.size();
            refused += used == -1;
        }
        EXPECT_GT(refused, 0);
        ASSERT_EQ(read(dec, bytes, 0, c0, c1), (int32_t)bytes.size());
        expectFrameRead(dec, f, c0, c1);
    }
}

// The last codes of a frame may lie in the look-ahead's padding: the bytes taken still fit
// the length, so the frame is accepted and reads as it did with its zero byte.
TEST_F(XacReader, LastCodesInTheLookAheadPaddingAreAccepted)
{
    // After the header come codebook 1 for one band, codebook 0 for 31 + 16 + 1 = 48 bands and the
    // first factor 0111100 = 60. That leaves five bits, 10000, in the fifth byte; the values
    // continue into the zero byte, which the look-ahead's zeros can replace.
    const std::vector<uint8_t> full = {0x00, 0x80, 0x3F, 0x07, 0x90, 0x00};
    const std::vector<uint8_t> cut(full.begin(), full.end() - 1);
    XacDXDecoder dec = decoder(1);
    ASSERT_EQ(read(dec, full, 1, c0, c1), 6);
    std::vector<float> want(c0, c0 + XAC_FRAME_SAMPLES);
    EXPECT_EQ(want[1], -5e5f);
    EXPECT_EQ(want[2], 5e5f);
    ASSERT_EQ(read(dec, cut, 1, c0, c1), 5);
    EXPECT_EQ(std::vector<float>(c0, c0 + XAC_FRAME_SAMPLES), want);
    // Cut one more byte and a plain read runs past the end: refused.
    const std::vector<uint8_t> shorter(full.begin(), full.begin() + 3);
    EXPECT_EQ(read(dec, shorter, 0, c0, c1), -1);
}

TEST_F(XacReader, DecoderWithoutLayoutsRefusesFrames)
{
    // setBandLayouts is left out here, so the pointers to the layouts are null.
    XacDXDecoder dec = {};
    dec.mono = 1;
    EXPECT_EQ(read(dec, bitsToBytes(kZeroLong), 0, c0, c1), -1);
    XacDXDecoder stereo = decoder(2);
    // The frame is one that a mono decoder accepts; here the second channel has no buffer. The
    // temporary vector lives until the call returns.
    EXPECT_EQ(readCXdata(&stereo, bitsToBytes(kZeroLong).data(), 3, 0, c0, nullptr), -1);
}

TEST(XacEncoderBlocks, ExtraBytesAndBlockLayouts)
{
    // The numbers are stored little-endian: 1024 and 3 in two bytes each, then three of four
    // bytes, 16 in all.
    std::vector<uint8_t> extra = xacEncWaveExtra(1024, 3, 0, 0x01020304, 0x80000001);
    const std::vector<uint8_t> want = {0x00, 0x04, 0x03, 0x00, 0,    0, 0, 0,
                                       0x04, 0x03, 0x02, 0x01, 0x01, 0, 0, 0x80};
    EXPECT_EQ(extra, want);
    const std::vector<uint8_t> a = {1, 2, 3}, b = {4};
    EXPECT_EQ(xacEncBlock500(a), a);
    // Block layout 501 puts a two-byte little-endian length before each frame. The second argument
    // changes only the stated lengths, here 3 + 1 and 1 - 1, and leaves the data as it is.
    EXPECT_EQ(xacEncBlock501({a, b}), (std::vector<uint8_t>{3, 0, 1, 2, 3, 1, 0, 4}));
    EXPECT_EQ(xacEncBlock501({a, b}, {1, -1}), (std::vector<uint8_t>{4, 0, 1, 2, 3, 0, 0, 4}));
}

// Our encoder's own tuple order agrees with the decoder's value tables.
TEST_F(XacReader, EncoderSymbolOrderMatchesTheValueTables)
{
    // Unpacks each table entry and expects its own index back. Covering the whole table proves the
    // order for every pair, on which the codes written by the encoder depend.
    for (int i = 0; i < XAC_HUF_VAL2_SIZE; i++) {
        int v[2] = {hufPairValue(xacHufVal2[i], 0), hufPairValue(xacHufVal2[i], 1)};
        ASSERT_EQ(xacEncSymbolIndex(2, v), i);
    }
    for (int i = 0; i < XAC_HUF_VAL4_SIZE; i++) {
        int v[4];
        for (int k = 0; k < 4; k++) v[k] = hufQuadValue(xacHufVal4[i], k);
        ASSERT_EQ(xacEncSymbolIndex(4, v), i);
    }
}

} // namespace
