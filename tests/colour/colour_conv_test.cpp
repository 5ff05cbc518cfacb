/*
 * Checks the picture converters byte by byte against a second calculation that does not use their
 * tables. A Picture supplies the planes, a converter writes into an Output with guard bytes, and
 * expected_row gives the wanted bytes for the plain or the MMX set, whose results differ in
 * several places. The packed converters are run only after cc_build_tables has filled the shared
 * tables. The later tests look at the x87 state that MMX code leaves behind and at the registry, a
 * global table that cc_init fills by processor class and that keeps its entries from one test to
 * the next unless start_over is called.
 */
#include "decoder_framework/colour_conv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder_framework/cpu_detect.h"
#include "decoder_framework/yv12_buffer.h"
#include "decoder_framework/yv12_scale.h"
#include "platform/win_cpu.h"

namespace {

// A picture laid out as the decoders hold it: bottom row first in memory, so the record
// points at the last rows. The buffers end exactly at the last byte a converter may read,
// so the address sanitizer catches any read past the picture.
struct Picture {
    int32_t w, h;
    std::vector<uint8_t> luma, cb, cr;
    CcSourcePicture pic{};

    Picture(int32_t width, int32_t height, uint32_t seed) : w(width), h(height)
    {
        // Chroma sizes round up, so a 3x5 picture stores 2x3 chroma samples and its last odd
        // column and row have chroma of their own.
        const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        // The luma stride is even whatever the width, so the chroma stride is exactly half of it:
        // width 3 gives 10 and 5.
        const int32_t y_stride = 2 * cw + 6, uv_stride = y_stride / 2;
        luma.resize(static_cast<size_t>((h - 1) * y_stride + w));
        cb.resize(static_cast<size_t>((ch - 1) * uv_stride + cw));
        cr.resize(cb.size());
        // A fixed generator and seed give the same picture in every run, so a failure can be
        // repeated.
        std::mt19937 rng(seed);
        for (auto* plane : {&luma, &cb, &cr}) {
            for (auto& b : *plane) b = static_cast<uint8_t>(rng());
        }
        pic.y_width = w;
        pic.y_height = h;
        pic.y_stride = y_stride;
        // The record carries the chroma size rounded down while the planes hold it rounded up. For
        // width 3 it says 1 although column 1 exists too, so a packed converter has to go by
        // y_width to reach the last odd pixel.
        pic.uv_width = w / 2;
        pic.uv_height = h / 2;
        pic.uv_stride = uv_stride;
        // Points at the last stored row, which is the top of the picture. Output row r is found by
        // going back r strides, and the two chroma pointers work alike.
        pic.y = luma.data() + static_cast<ptrdiff_t>(h - 1) * y_stride;
        pic.u = cb.data() + static_cast<ptrdiff_t>(ch - 1) * uv_stride;
        pic.v = cr.data() + static_cast<ptrdiff_t>(ch - 1) * uv_stride;
    }
    // Output row r, column x, as the converters see it.
    int Y(int32_t r, int32_t x) const
    {
        return pic.y[-static_cast<ptrdiff_t>(r) * pic.y_stride + x];
    }
    int U(int32_t k, int32_t c) const
    {
        return pic.u[-static_cast<ptrdiff_t>(k) * pic.uv_stride + c];
    }
    int V(int32_t k, int32_t c) const
    {
        return pic.v[-static_cast<ptrdiff_t>(k) * pic.uv_stride + c];
    }
    void fill(int y, int u, int v)
    {
        std::fill(luma.begin(), luma.end(), static_cast<uint8_t>(y));
        std::fill(cb.begin(), cb.end(), static_cast<uint8_t>(u));
        std::fill(cr.begin(), cr.end(), static_cast<uint8_t>(v));
    }
};

// Fills an Output before conversion. Any other value in a guard band, or in pixels a converter
// should leave alone, shows that it wrote there.
const uint8_t kUntouched = 0xAB;

// Destination rows with a guard band after each, and the guard checked.
struct Output {
    int32_t row_bytes, pitch, rows;
    std::vector<uint8_t> bytes;
    Output(int32_t row_bytes_, int32_t rows_)
        : row_bytes(row_bytes_), pitch(row_bytes_ + 16), rows(rows_)
    {
        bytes.assign(static_cast<size_t>(pitch * rows), kUntouched);
    }
    uint8_t* row(int32_t r) { return bytes.data() + static_cast<ptrdiff_t>(r) * pitch; }
    // Looks only at the bytes between row_bytes and the pitch. Pixels left alone inside a row are
    // checked separately by the converter test.
    bool guards_intact() const
    {
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t i = row_bytes; i < pitch; ++i) {
                if (bytes[static_cast<size_t>(r * pitch + i)] != kUntouched) return false;
            }
        }
        return true;
    }
};

// The colour arithmetic as written down, in double precision, independent of the tables.
int trunc_of(double v)
{
    // The cast cuts toward zero and does not round down: -18.624 becomes -18, not -19. The
    // converter tables hold values cut in the same way.
    return static_cast<int>(v);
}
int luma_of(int y)
{
    return trunc_of(1.164 * (y - 16));
}
int clamp255(int v)
{
    return std::min(255, std::max(0, v));
}
struct Components {
    int r, g, b, luma;
};
Components components(int y, int u, int v)
{
    // Each product is cut to an integer by itself before the sum, as in the tables; cutting the
    // sum once gives other results. For u = v = 127 the green terms are both cut to 0, while their
    // sum of -1.205 would be cut to -1. The results are not clamped, so callers have to do that.
    const int l = luma_of(y), cu = u - 128, cv = v - 128;
    return {l + trunc_of(1.596 * cv), l - trunc_of(0.392 * cu) - trunc_of(0.813 * cv),
            l + trunc_of(2.017 * cu), l};
}

// Offsets of 0 to 7, the range of the three low bits that a 5-bit field drops. Indexed by row and
// column modulo 4, with the row counted differently in the two sets.
const int kDither[4][4] = {{0, 6, 1, 7}, {4, 2, 5, 3}, {1, 7, 0, 6}, {5, 3, 4, 2}};

// Selects whose results to expect. The sets differ in the chroma blend, the fourth byte of 32-bit
// pixels, the dithering and the pixels left over at the end of a row.
enum class Set { Plain, Mmx };

// Expected bytes of output row r for a packed type.
std::vector<uint8_t> expected_row(DxvSurfaceType type, Set set, const Picture& p, int32_t r)
{
    // The length of the result carries meaning: where it is shorter than the row, the caller
    // expects the remaining bytes untouched.
    std::vector<uint8_t> out;
    const int32_t k = r / 2;
    const bool plain = set == Set::Plain;
    // The plain RGB converters leave the last y_width mod 4 pixels of a row alone.
    const int32_t rgb_count = plain ? p.w / 4 * 4 : p.w;
    // Chroma is not interpolated for RGB: two neighbouring pixels, and two rows, share one sample
    // of each plane.
    auto rgb = [&](int32_t x) { return components(p.Y(r, x), p.U(k, x / 2), p.V(k, x / 2)); };
    switch (type) {
    case ZELDXV_UYVY:
    case ZELDXV_YUY2: {
        int32_t n = k;
        // The MMX set mixes in a second chroma row, the one below for odd rows and the one above
        // for even rows. The first and last rows use only their own, since for an even height the
        // row after the last chroma row does not exist.
        if (!plain && r != 0 && r != p.h - 1) n = (r & 1) ? k + 1 : k - 1;
        n = std::min(n, (p.h + 1) / 2 - 1);
        auto chroma = [&](bool is_u, int32_t c) {
            const int near = is_u ? p.U(k, c) : p.V(k, c), far = is_u ? p.U(n, c) : p.V(n, c);
            // Three parts of the own row and one part of the other, with 2 added for rounding.
            // When both are the same row, as in the plain set, the value comes out unchanged: (4c
            // + 2) >> 2 = c.
            return static_cast<uint8_t>((3 * near + far + 2) >> 2);
        };
        for (int32_t x = 0; x < p.w; ++x) {
            // Even pixels carry the U sample and odd pixels the V sample of their pair, so the
            // last pixel of an odd width has U but no V.
            const uint8_t c = chroma((x & 1) == 0, x / 2);
            const uint8_t y = static_cast<uint8_t>(p.Y(r, x));
            if (type == ZELDXV_YUY2) {
                out.push_back(y), out.push_back(c);
            } else {
                out.push_back(c), out.push_back(y);
            }
        }
        return out;
    }
    case ZELDXV_RGB8888:
        for (int32_t x = 0; x < rgb_count; ++x) {
            const Components c = rgb(x);
            // Bytes run blue, green, red in memory. The fourth byte is 0 in the plain set and the
            // clamped luma in the MMX set.
            out.insert(out.end(),
                       {static_cast<uint8_t>(clamp255(c.b)), static_cast<uint8_t>(clamp255(c.g)),
                        static_cast<uint8_t>(clamp255(c.r)),
                        static_cast<uint8_t>(plain ? 0 : clamp255(c.luma))});
        }
        return out;
    case ZELDXV_RGB888:
        for (int32_t x = 0; x < rgb_count; ++x) {
            const Components c = rgb(x);
            out.insert(out.end(),
                       {static_cast<uint8_t>(clamp255(c.b)), static_cast<uint8_t>(clamp255(c.g)),
                        static_cast<uint8_t>(clamp255(c.r))});
        }
        return out;
    case ZELDXV_RGB555:
    case ZELDXV_RGB565: {
        const bool is565 = type == ZELDXV_RGB565;
        for (int32_t x = 0; x < rgb_count; ++x) {
            const Components c = rgb(x);
            // The plain set dithers before clamping, rows from the top; the MMX set after
            // clamping, rows counted from the bottom.
            const int d = plain ? kDither[r & 3][x & 3] : kDither[(p.h - r) & 3][x & 3];
            // The order of adding and clamping shows near black. For v = -5 and a dither of 7 the
            // plain set gets 2 and the MMX set gets 7, which in the 6-bit green field become 0 and
            // 1.
            auto field = [&](int v) {
                return plain ? clamp255(v + d) : std::min(255, clamp255(v) + d);
            };
            const int R = field(c.r), G = field(c.g), B = field(c.b);
            // Red takes the top bits and blue the lowest. White is 0xFFFF with six green bits and
            // 0x7FFF with five, where the top bit stays 0.
            const int word = is565 ? ((R >> 3) << 11) | ((G >> 2) << 5) | (B >> 3)
                                   : ((R >> 3) << 10) | ((G >> 3) << 5) | (B >> 3);
            // The low byte goes first, so each pixel reads as a little-endian word.
            out.push_back(static_cast<uint8_t>(word & 0xFF));
            out.push_back(static_cast<uint8_t>(word >> 8));
        }
        return out;
    }
    // Planar types have no packed row, and the empty result stands for that.
    default: return out;
    }
}

int bytes_per_pixel_of(DxvSurfaceType type)
{
    switch (type) {
    case ZELDXV_RGB8888: return 4;
    case ZELDXV_RGB888: return 3;
    // Covers the four 16-bit types in kPacked: UYVY, YUY2, RGB555 and RGB565.
    default: return 2;
    }
}

// One row of the parameterised tests. The name becomes the suffix of the test name, so it has to
// be unique and made of letters, digits and underscores.
struct ConverterCase {
    const char* name;
    DxvSurfaceType type;
    Set set;
    CcConvertFn fn;
};

// GoogleTest finds this by argument lookup and prints the name of the case; otherwise a failure
// would show the raw bytes of the struct.
void PrintTo(const ConverterCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each converter is paired with the set whose bytes it has to give. 24-bit RGB has no SSE2 entry,
// and the registry tests likewise expect its MMX member on SSE2 processors.
const ConverterCase kPacked[] = {
    {"uyvy_c", ZELDXV_UYVY, Set::Plain, cc_yv12_to_uyvy_c},
    {"yuy2_c", ZELDXV_YUY2, Set::Plain, cc_yv12_to_yuy2_c},
    {"rgb555_c", ZELDXV_RGB555, Set::Plain, cc_yv12_to_rgb555_c},
    {"rgb565_c", ZELDXV_RGB565, Set::Plain, cc_yv12_to_rgb565_c},
    {"rgb24_c", ZELDXV_RGB888, Set::Plain, cc_yv12_to_rgb24_c},
    {"rgb32_c", ZELDXV_RGB8888, Set::Plain, cc_yv12_to_rgb32_c},
    {"uyvy_mmx", ZELDXV_UYVY, Set::Mmx, cc_yv12_to_uyvy_mmx},
    {"yuy2_mmx", ZELDXV_YUY2, Set::Mmx, cc_yv12_to_yuy2_mmx},
    {"rgb555_mmx", ZELDXV_RGB555, Set::Mmx, cc_yv12_to_rgb555_mmx},
    {"rgb565_mmx", ZELDXV_RGB565, Set::Mmx, cc_yv12_to_rgb565_mmx},
    {"rgb24_mmx", ZELDXV_RGB888, Set::Mmx, cc_yv12_to_rgb24_mmx},
    {"rgb32_mmx", ZELDXV_RGB8888, Set::Mmx, cc_yv12_to_rgb32_mmx},
    // The SSE2 members give the MMX set's bytes.
    {"uyvy_sse2", ZELDXV_UYVY, Set::Mmx, cc_yv12_to_uyvy_sse2},
    {"yuy2_sse2", ZELDXV_YUY2, Set::Mmx, cc_yv12_to_yuy2_sse2},
    {"rgb555_sse2", ZELDXV_RGB555, Set::Mmx, cc_yv12_to_rgb555_sse2},
    {"rgb565_sse2", ZELDXV_RGB565, Set::Mmx, cc_yv12_to_rgb565_sse2},
    {"rgb32_sse2", ZELDXV_RGB8888, Set::Mmx, cc_yv12_to_rgb32_sse2},
};

class Tables : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tables are global, so they stay filled
    // afterwards.
    static void SetUpTestSuite() { cc_build_tables(); }
};

TEST_F(Tables, HoldTheTellingRows)
{
    // The expected numbers are products cut toward zero: 1.164 * -16 = -18.6 gives -18, and 1.164
    // * 239 = 278.2 gives 278. In the chroma tables 2.017 * -128 = -258.2 gives -258, and 2.017 *
    // 127 = 256.2 gives 256.
    EXPECT_EQ(cc_y_table[0], -18);
    EXPECT_EQ(cc_y_table[16], 0);
    EXPECT_EQ(cc_y_table[235], 254);
    EXPECT_EQ(cc_y_table[255], 278);
    EXPECT_EQ(cc_u_table[0].ub, -258);
    EXPECT_EQ(cc_u_table[0].ug, -50);
    EXPECT_EQ(cc_u_table[255].ub, 256);
    EXPECT_EQ(cc_u_table[255].ug, 49);
    EXPECT_EQ(cc_v_table[0].vr, -204);
    EXPECT_EQ(cc_v_table[0].vg, -104);
    EXPECT_EQ(cc_v_table[255].vr, 202);
    EXPECT_EQ(cc_v_table[255].vg, 103);
    // The packed tables hold the same numbers, the green terms negated.
    for (int i = 0; i < 256; ++i) {
        // Each packed entry holds two signed 16-bit halves: luma twice, then blue low and green
        // high for U, and green low and red high for V. Masking or shifting alone loses the sign
        // of the low half, so the cast to int16_t restores it.
        EXPECT_EQ(static_cast<int16_t>(cc_y_table16[i] & 0xFFFF), cc_y_table[i]);
        EXPECT_EQ(static_cast<int16_t>(cc_y_table16[i] >> 16), cc_y_table[i]);
        EXPECT_EQ(static_cast<int16_t>(cc_u_table16[i] & 0xFFFF), cc_u_table[i].ub);
        EXPECT_EQ(static_cast<int16_t>(cc_u_table16[i] >> 16), -cc_u_table[i].ug);
        EXPECT_EQ(static_cast<int16_t>(cc_v_table16[i] & 0xFFFF), -cc_v_table[i].vg);
        EXPECT_EQ(static_cast<int16_t>(cc_v_table16[i] >> 16), cc_v_table[i].vr);
    }
}

TEST_F(Tables, ClampTablesFoldClampingAndPlacement)
{
    const CcClampTables& t = cc_clamp_tables;
    // The tables begin at CC_CLAMP_MIN, so the entry for a sum n lies at n - CC_CLAMP_MIN and
    // negative sums can be looked up.
    auto at = [](const int32_t* table, int n) { return table[n - CC_CLAMP_MIN]; };
    // Each row lists what a table gives for sums below, inside and above the byte range. A sum of
    // 100 becomes 100 >> 3 = 12 in a 5-bit field and 100 >> 2 = 25 in the 6-bit green one, already
    // shifted into place. Sums below 0 give 0, and those above 255 give the full field.
    const struct {
        const int32_t* table;
        int32_t at_minus1, at_100, at_255, at_256, at_542;
    } rows[] = {
        {t.r32, 0, 100 << 16, 0xFF0000, 0xFF0000, 0xFF0000},
        {t.g32, 0, 100 << 8, 0xFF00, 0xFF00, 0xFF00},
        {t.b32, 0, 100, 0xFF, 0xFF, 0xFF},
        {t.r555, 0, 12 << 10, 0x7C00, 0x7C00, 0x7C00},
        {t.g555, 0, 12 << 5, 0x3E0, 0x3E0, 0x3E0},
        {t.b555, 0, 12, 0x1F, 0x1F, 0x1F},
        {t.r565, 0, 12 << 11, 0xF800, 0xF800, 0xF800},
        {t.g565, 0, 25 << 5, 0x7E0, 0x7E0, 0x7E0},
        {t.b565, 0, 12, 0x1F, 0x1F, 0x1F},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(at(row.table, CC_CLAMP_MIN), 0);
        EXPECT_EQ(at(row.table, -1), row.at_minus1);
        EXPECT_EQ(at(row.table, 100), row.at_100);
        EXPECT_EQ(at(row.table, 255), row.at_255);
        EXPECT_EQ(at(row.table, 256), row.at_256);
        EXPECT_EQ(at(row.table, CC_CLAMP_MAX), row.at_542);
    }
    const uint8_t dither[4][4] = {{0, 6, 1, 7}, {4, 2, 5, 3}, {1, 7, 0, 6}, {5, 3, 4, 2}};
    EXPECT_EQ(std::memcmp(cc_dither_4x4, dither, sizeof dither), 0);
}

class Converter : public ::testing::TestWithParam<ConverterCase> {
protected:
    static void SetUpTestSuite() { cc_build_tables(); }
};

// Every packed converter against the written-down arithmetic, on sizes around its group
// widths and on odd sizes, never writing past a row.
TEST_P(Converter, MatchesTheArithmeticAndStaysInsideItsRows)
{
    const ConverterCase& c = GetParam();
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1},  {3, 5},   {17, 9}, {4095, 2}, {2, 2},
                                                 {4, 4},  {7, 3},   {8, 6},  {9, 8},    {10, 4},
                                                 {16, 7}, {33, 12}, {64, 16}};
    // Every size gets a different picture, and every converter sees the same series of pictures.
    uint32_t seed = 1;
    for (const auto& [w, h] : sizes) {
        Picture p(w, h, seed++);
        Output out(w * bytes_per_pixel_of(c.type), h);
        c.fn(out.row(0), out.pitch, &p.pic);
        ASSERT_TRUE(out.guards_intact()) << w << "x" << h;
        for (int32_t r = 0; r < h; ++r) {
            const std::vector<uint8_t> want = expected_row(c.type, c.set, p, r);
            // The plain RGB converters write nothing for widths below 4, such as 1 and 3. The
            // expected row is then empty and its data pointer may be null, so it is not passed to
            // memcmp.
            if (!want.empty()) {
                ASSERT_EQ(std::memcmp(out.row(r), want.data(), want.size()), 0)
                    << w << "x" << h << " row " << r;
            }
            // Checks the pixels a converter must leave alone. For plain RGB555 at width 17, bytes
            // 0 to 31 are converted and bytes 32 and 33 must keep the fill value.
            for (int32_t i = static_cast<int32_t>(want.size()); i < out.row_bytes; ++i) {
                ASSERT_EQ(out.row(r)[i], kUntouched)
                    << "written past the converted pixels, row " << r;
            }
        }
    }
}

// A negative pitch walks the destination upwards.
TEST_P(Converter, FollowsANegativePitch)
{
    const ConverterCase& c = GetParam();
    Picture p(12, 6, 7);
    Output up(12 * bytes_per_pixel_of(c.type), 6), down(12 * bytes_per_pixel_of(c.type), 6);
    c.fn(down.row(0), down.pitch, &p.pic);
    // Starts at the last row and steps back, so output row r lands in row 5 - r of the second
    // buffer.
    c.fn(up.row(5), -up.pitch, &p.pic);
    // The comparison runs over the whole pitch, so the guard bytes after each row are compared as
    // well.
    for (int32_t r = 0; r < 6; ++r)
        EXPECT_EQ(std::memcmp(down.row(r), up.row(5 - r), static_cast<size_t>(down.pitch)), 0);
}

INSTANTIATE_TEST_SUITE_P(AllPacked, Converter, ::testing::ValuesIn(kPacked),
                         [](const ::testing::TestParamInfo<ConverterCase>& info) {
                             return std::string(info.param.name);
                         });

// The SSE2 members against their MMX twins on every pair of chroma values, every luma value
// and every dither row (the RGB ones form their products in the lanes, not from the tables),
// with an odd height for the last row's pairing and chroma blend.
TEST(Sse2Converters, EqualTheirMmxTwinsOnEveryValue)
{
    // This test has no fixture, so it builds the tables itself before using the MMX converters.
    cc_build_tables();
    // The 512x515 picture has 256 chroma columns and 258 chroma rows. The column number serves as
    // U and the row number as V, so all 65536 pairs occur; rows 256 and 257 wrap round to V values
    // 0 and 1.
    Picture p(512, 515, 3); // an odd height leaves a last row without its pair
    for (int32_t k = 0; k < 258; ++k) {
        for (int32_t c = 0; c < 256; ++c) {
            p.pic.u[-static_cast<ptrdiff_t>(k) * p.pic.uv_stride + c] = static_cast<uint8_t>(c);
            p.pic.v[-static_cast<ptrdiff_t>(k) * p.pic.uv_stride + c] = static_cast<uint8_t>(k);
        }
    }
    for (int32_t r = 0; r < p.h; ++r) {
        uint8_t* row = p.pic.y - static_cast<ptrdiff_t>(r) * p.pic.y_stride;
        // 512 columns in steps of one run through all 256 luma values twice in each row, and the 7
        // * r shifts them against the chroma columns and the dither pattern.
        for (int32_t x = 0; x < p.w; ++x) row[x] = static_cast<uint8_t>(x + 7 * r);
    }
    const struct {
        CcConvertFn mmx, sse2;
        int32_t bytes;
    } twins[] = {{cc_yv12_to_uyvy_mmx, cc_yv12_to_uyvy_sse2, 2},
                 {cc_yv12_to_yuy2_mmx, cc_yv12_to_yuy2_sse2, 2},
                 {cc_yv12_to_rgb555_mmx, cc_yv12_to_rgb555_sse2, 2},
                 {cc_yv12_to_rgb565_mmx, cc_yv12_to_rgb565_sse2, 2},
                 {cc_yv12_to_rgb32_mmx, cc_yv12_to_rgb32_sse2, 4}};
    for (const auto& t : twins) {
        // The rows are packed without padding and compared as one block, so a difference at a row
        // end is seen too.
        std::vector<uint8_t> want(static_cast<size_t>(p.w * t.bytes * p.h)), got(want.size());
        t.mmx(want.data(), p.w * t.bytes, &p.pic);
        t.sse2(got.data(), p.w * t.bytes, &p.pic);
        EXPECT_EQ(want, got) << t.bytes << " bytes per pixel";
    }
}

class Colours : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cc_build_tables(); }
    // Puts a 16-bit pixel together from its two bytes, low byte first, without depending on
    // alignment.
    static uint32_t word16(const Output& o, int32_t r, int32_t x)
    {
        const uint8_t* b = o.bytes.data() + r * o.pitch + 2 * x;
        return b[0] | (b[1] << 8);
    }
};

TEST_F(Colours, BlackAndWhiteInEveryRgbType)
{
    for (Set set : {Set::Plain, Set::Mmx}) {
        const bool plain = set == Set::Plain;
        Picture p(8, 4, 1);
        // Luma 16 gives a luma term of 0 and chroma 128 removes the colour terms, so whatever
        // shows up in the output comes from the dithering alone.
        p.fill(16, 128, 128);
        Output o555(16, 4), o565(16, 4), o24(24, 4), o32(32, 4);
        (plain ? cc_yv12_to_rgb555_c : cc_yv12_to_rgb555_mmx)(o555.row(0), o555.pitch, &p.pic);
        (plain ? cc_yv12_to_rgb565_c : cc_yv12_to_rgb565_mmx)(o565.row(0), o565.pitch, &p.pic);
        (plain ? cc_yv12_to_rgb24_c : cc_yv12_to_rgb24_mmx)(o24.row(0), o24.pitch, &p.pic);
        (plain ? cc_yv12_to_rgb32_c : cc_yv12_to_rgb32_mmx)(o32.row(0), o32.pitch, &p.pic);
        for (int32_t r = 0; r < 4; ++r) {
            // The MMX set counts dither rows from the bottom, so for height 4 the output rows 0 to
            // 3 use pattern rows 0, 3, 2 and 1.
            const int dither_row = plain ? r : (4 - r) & 3;
            for (int32_t x = 0; x < 8; ++x) {
                EXPECT_EQ(word16(o555, r, x), 0u);
                // Only the 6-bit green field sees a dither of 4 or more.
                EXPECT_EQ(word16(o565, r, x), kDither[dither_row][x & 3] >= 4 ? 0x20u : 0u)
                    << r << "," << x;
                for (int i = 0; i < 3; ++i) EXPECT_EQ(o24.row(r)[3 * x + i], 0);
                for (int i = 0; i < 3; ++i) EXPECT_EQ(o32.row(r)[4 * x + i], 0);
            }
        }
        // Luma 255 gives 278 before clamping. Both sets end at 255 whatever the dither adds, so
        // every field is full.
        p.fill(255, 128, 128);
        (plain ? cc_yv12_to_rgb555_c : cc_yv12_to_rgb555_mmx)(o555.row(0), o555.pitch, &p.pic);
        (plain ? cc_yv12_to_rgb565_c : cc_yv12_to_rgb565_mmx)(o565.row(0), o565.pitch, &p.pic);
        (plain ? cc_yv12_to_rgb24_c : cc_yv12_to_rgb24_mmx)(o24.row(0), o24.pitch, &p.pic);
        for (int32_t r = 0; r < 4; ++r) {
            for (int32_t x = 0; x < 8; ++x) {
                EXPECT_EQ(word16(o555, r, x), 0x7FFFu);
                EXPECT_EQ(word16(o565, r, x), 0xFFFFu);
                for (int i = 0; i < 3; ++i) EXPECT_EQ(o24.row(r)[3 * x + i], 0xFF);
            }
        }
    }
}

TEST_F(Colours, TheFourthByteOf32BitRgb)
{
    Picture p(4, 2, 1);
    p.fill(235, 128, 128);
    Output plain(16, 2), mmx(16, 2);
    cc_yv12_to_rgb32_c(plain.row(0), plain.pitch, &p.pic);
    cc_yv12_to_rgb32_mmx(mmx.row(0), mmx.pitch, &p.pic);
    for (int32_t x = 0; x < 4; ++x) {
        // 1.164 * 219 = 254.9 is cut to 254 in all three colours. Only the MMX set repeats the
        // luma in the fourth byte.
        const uint8_t want_plain[4] = {254, 254, 254, 0}, want_mmx[4] = {254, 254, 254, 254};
        EXPECT_EQ(std::memcmp(plain.row(1) + 4 * x, want_plain, 4), 0);
        EXPECT_EQ(std::memcmp(mmx.row(1) + 4 * x, want_mmx, 4), 0);
    }
}

TEST_F(Colours, PackedChromaRowsPlainRepeatsMmxBlends)
{
    Picture p(8, 6, 1);
    p.fill(50, 0, 0);
    const uint8_t rows[3] = {0, 100, 200};
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 4; ++c) {
            // Rows are written going back from the pointer, so chroma row 0 belongs to output rows
            // 0 and 1 at the top.
            p.pic.u[-k * p.pic.uv_stride + c] = rows[k];
            p.pic.v[-k * p.pic.uv_stride + c] = rows[k];
        }
    }
    Output plain(16, 6), mmx(16, 6);
    cc_yv12_to_uyvy_c(plain.row(0), plain.pitch, &p.pic);
    cc_yv12_to_uyvy_mmx(mmx.row(0), mmx.pitch, &p.pic);
    // The blended values follow from three parts near and one part far: row 1 is (0 + 100 + 2) >>
    // 2 = 25, row 2 is (300 + 0 + 2) >> 2 = 75, row 3 is (300 + 200 + 2) >> 2 = 125 and row 4 is
    // (600 + 100 + 2) >> 2 = 175. Rows 0 and 5 are not blended.
    const int want_plain[6] = {0, 0, 100, 100, 200, 200}, want_mmx[6] = {0, 25, 75, 125, 175, 200};
    for (int r = 0; r < 6; ++r) {
        // In UYVY bytes 0 and 2 are the U and V of the first pixel pair; both planes hold the same
        // values here.
        EXPECT_EQ(plain.row(r)[0], want_plain[r]);
        EXPECT_EQ(plain.row(r)[2], want_plain[r]);
        EXPECT_EQ(mmx.row(r)[0], want_mmx[r]) << r;
        EXPECT_EQ(mmx.row(r)[2], want_mmx[r]) << r;
    }
}

TEST_F(Colours, DitherRowsRunDownForPlainAndUpForMmx)
{
    // A grey whose 5-bit fields sit just below a step: a dither of d >= 4 lifts every field.
    Picture p(4, 8, 1);
    p.fill(16 + 100, 128, 128); // Y' = trunc(1.164 x 100) = 116 = 0b1110100: +4 reaches 120
    Output plain(8, 8), mmx(8, 8);
    cc_yv12_to_rgb555_c(plain.row(0), plain.pitch, &p.pic);
    cc_yv12_to_rgb555_mmx(mmx.row(0), mmx.pitch, &p.pic);
    // 116 >> 3 is 14, and with a dither of at least 4 the sum reaches 120, where the field becomes
    // 15. Whether a pixel is low or high therefore tells which pattern row was used.
    const uint32_t low = (14 << 10) | (14 << 5) | 14, high = (15 << 10) | (15 << 5) | 15;
    for (int r = 0; r < 8; ++r) {
        const int mmx_row = (8 - r) & 3;
        EXPECT_EQ(mmx_row, (4 - r % 4) % 4); // 0, 3, 2, 1, 0, ...
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(word16(plain, r, x), kDither[r & 3][x] >= 4 ? high : low) << r << "," << x;
            EXPECT_EQ(word16(mmx, r, x), kDither[mmx_row][x] >= 4 ? high : low) << r << "," << x;
        }
    }
}

TEST_F(Colours, WidthTenPlainWritesEightPixelsMmxAllTen)
{
    Picture p(10, 2, 3);
    Output plain(20, 2), mmx(20, 2);
    cc_yv12_to_rgb555_c(plain.row(0), plain.pitch, &p.pic);
    cc_yv12_to_rgb555_mmx(mmx.row(0), mmx.pitch, &p.pic);
    for (int r = 0; r < 2; ++r) {
        // Byte 16 begins pixel 8, the first of the two that the plain set leaves alone at width
        // 10. The MMX set fills all 20 bytes.
        EXPECT_EQ(plain.row(r)[16], kUntouched);
        EXPECT_EQ(plain.row(r)[19], kUntouched);
        const std::vector<uint8_t> want = expected_row(ZELDXV_RGB555, Set::Mmx, p, r);
        ASSERT_EQ(want.size(), 20u);
        EXPECT_EQ(std::memcmp(mmx.row(r), want.data(), 20), 0);
    }
}

// The planar copies: luma rows, then the two chroma planes in the order of the type, chroma
// rows (pitch + 1) >> 1 apart.
TEST(PlanarConverter, PlacesThePlanesInTheOrderOfTheType)
{
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1},    {3, 5},   {17, 9},
                                                 {4095, 2}, {16, 16}, {18, 10}};
    for (bool yv12 : {true, false}) {
        for (const auto& [w, h] : sizes) {
            Picture p(w, h, static_cast<uint32_t>(w * 31 + h));
            const int32_t pitch = w + 9;
            // The chroma pitch comes from the destination pitch and not from the width. For width
            // 3 the pitch is 12, so chroma rows lie 6 bytes apart although each holds one sample.
            const int32_t chroma_pitch = (pitch + 1) >> 1;
            // Planar copies round the chroma size down, unlike the packed converters. A 1x1
            // picture has no chroma at all, and the one row still allocated for it must stay
            // untouched.
            const int32_t cw = w / 2, ch = h / 2;
            std::vector<uint8_t> luma(static_cast<size_t>(pitch * h), kUntouched);
            const int32_t plane = chroma_pitch * std::max(ch, 1);
            std::vector<uint8_t> chroma(static_cast<size_t>(2 * plane), kUntouched);
            p.pic.dst_plane2 = chroma.data();
            // The third plane is given as an offset from the second, not as a pointer. Here the
            // two lie one after the other in a single vector.
            p.pic.plane3_offset = plane;
            (yv12 ? cc_yv12_to_yv12_mmx : cc_yv12_to_i420_mmx)(luma.data(), pitch, &p.pic);
            for (int32_t r = 0; r < h; ++r) {
                for (int32_t x = 0; x < pitch; ++x) {
                    const int want = x < w ? p.Y(r, x) : kUntouched;
                    ASSERT_EQ(luma[static_cast<size_t>(r * pitch + x)], want) << w << "x" << h;
                }
            }
            for (int32_t k = 0; k < std::max(ch, 1); ++k) {
                for (int32_t x = 0; x < chroma_pitch; ++x) {
                    const bool inside = k < ch && x < cw;
                    // YV12 stores V before U, and I420 stores U before V; apart from that the two
                    // layouts are the same.
                    const int first = inside ? (yv12 ? p.V(k, x) : p.U(k, x)) : kUntouched;
                    const int second = inside ? (yv12 ? p.U(k, x) : p.V(k, x)) : kUntouched;
                    ASSERT_EQ(chroma[static_cast<size_t>(k * chroma_pitch + x)], first);
                    ASSERT_EQ(chroma[static_cast<size_t>(plane + k * chroma_pitch + x)], second);
                }
            }
        }
    }
}

// The x87 tag word after a routine: 0xFFFF when every register is empty, that is when
// the MMX state was cleared.
uint16_t x87_tag_word()
{
    // The 32-bit protected mode form of the x87 environment takes 28 bytes, with the tag word at
    // offset 8.
    uint8_t env[28];
    __asm__ volatile("fnstenv %0" : "=m"(env));
    // fnstenv masks the floating-point exceptions after storing the environment, so it is loaded
    // back to leave the state as it was found.
    __asm__ volatile("fldenv %0" : : "m"(env));
    return static_cast<uint16_t>(env[8] | (env[9] << 8));
}

TEST(MmxState, TheTagWordShowsALeftMmxState)
{
    // Checks the probe itself before the other tests rely on it: an MMX instruction marks the x87
    // registers as in use, and emms marks them all empty again.
    __asm__ volatile("pxor %%mm0, %%mm0" ::: "mm0");
    EXPECT_NE(x87_tag_word(), 0xFFFF);
    __asm__ volatile("emms");
    EXPECT_EQ(x87_tag_word(), 0xFFFF);
}

TEST(MmxState, EveryMmxConverterClearsIt)
{
    cc_build_tables();
    Picture p(37, 6, 5);
    // One buffer serves every converter: 37 pixels of up to 4 bytes in each of 6 rows. The pitch
    // stays 148 even for the narrower types.
    std::vector<uint8_t> out(37 * 4 * 6 + 64);
    // The planar converters space chroma rows (148 + 1) >> 1 = 74 bytes apart, and 6 luma rows
    // need 3 of them, so each plane takes 222 bytes.
    const int32_t chroma_plane = ((37 * 4 + 1) >> 1) * 3;
    std::vector<uint8_t> chroma(2 * chroma_plane);
    p.pic.dst_plane2 = chroma.data();
    p.pic.plane3_offset = chroma_plane;
    const CcConvertFn all[] = {cc_yv12_to_yv12_mmx,  cc_yv12_to_i420_mmx,   cc_yv12_to_uyvy_mmx,
                               cc_yv12_to_yuy2_mmx,  cc_yv12_to_rgb555_mmx, cc_yv12_to_rgb565_mmx,
                               cc_yv12_to_rgb24_mmx, cc_yv12_to_rgb32_mmx};
    for (CcConvertFn fn : all) {
        __asm__ volatile("pxor %%mm0, %%mm0" ::
                             : "mm0"); // dirty, so only the converter can clean it
        // The tag word is read straight after the call, so nothing else can have cleared the state
        // in between.
        fn(out.data(), 37 * 4, &p.pic);
        EXPECT_EQ(x87_tag_word(), 0xFFFF);
    }
}

TEST(MmxState, ScalingWithTheMmxKernelsClearsIt)
{
    // Selects the kernels the scaler will use, and has to come before the scaling calls of this
    // test.
    yv12_scaler_set_mmx();
    std::vector<uint8_t> src(64 * 64, 90), dst(160 * 160, 0);
    // The ratios fit the sizes passed below: 32 * 5 / 4 = 40 across and 24 * 5 / 3 = 40 down.
    const Yv12ScaleParams params{40, 40, 5, 4, 5, 3, nullptr, nullptr};
    __asm__ volatile("pxor %%mm0, %%mm0" ::: "mm0");
    ASSERT_EQ(yv12_scale_plane(&params, src.data(), 64, 32, 24, dst.data(), 160, 40, 40), 1);
    EXPECT_EQ(x87_tag_word(), 0xFFFF);
    // And through the entry the decoders call.
    Yv12Buffer from{}, to{};
    ASSERT_EQ(yv12_alloc_frame_buffer(&from, 32, 24, 16), 0);
    ASSERT_EQ(yv12_alloc_frame_buffer(&to, 64, 48, 16), 0);
    std::memset(from.allocation, 60, static_cast<size_t>(from.frame_size));
    __asm__ volatile("pxor %%mm0, %%mm0" ::: "mm0");
    // The ratios of 1 to 2 match the step from 32x24 to 64x48. The source is uniformly 60, so the
    // first output pixel must be 60 as well.
    yv12_scale_or_copy(&from, &to, 64, 48, 1, 2, 1, 2, 1);
    EXPECT_EQ(x87_tag_word(), 0xFFFF);
    EXPECT_EQ(to.y[0], 60);
    yv12_free_frame_buffer(&from);
    yv12_free_frame_buffer(&to);
}

// The registry: its reset on first use, the set chosen by processor class, its limit.
class Registry : public ::testing::Test {
protected:
    // Lifts the forced processor description after each test, even a failed one, so that it does
    // not reach later tests.
    void TearDown() override { win_cpu_force(nullptr); }
    // The converter table is global and still holds the entries of earlier tests. Setting this
    // flag makes the next cc_init start from an empty table.
    static void start_over() { cc_first_use = 1; }
    // Describes a processor to the detection code in place of the real one. The vendor text must
    // have at least 12 characters, since exactly 12 are copied without a terminator.
    static void force(const char* vendor, uint32_t family, uint32_t model, uint32_t edx)
    {
        WinCpuForced f{};
        f.id_flag_toggles = 1;
        std::memcpy(f.vendor, vendor, 12);
        f.max_leaf = 1;
        f.family = family;
        f.model = model;
        f.leaf1_edx = edx;
        win_cpu_force(&f);
    }
};

// Bits 23, 25 and 26 of the CPUID leaf 1 EDX register report MMX, SSE and SSE2.
const uint32_t kMmxSse = (1u << 23) | (1u << 25) | (1u << 26);
const uint32_t kMmxWithoutSse2 = (1u << 23) | (1u << 25);

TEST_F(Registry, MmxClassesGetEveryTypeButYvyu)
{
    start_over();
    force("AuthenticAMD", 15, 2, kMmxWithoutSse2);
    EXPECT_EQ(cc_init(), 0);
    // Eight entries are the two planar types and the six packed ones. A type that was never
    // registered, like a value that is no type at all, gets the no-converter function and not a
    // null pointer.
    EXPECT_EQ(cc_converter_count, 8);
    EXPECT_EQ(cc_find_converter(ZELDXV_YV12), cc_yv12_to_yv12_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_I420), cc_yv12_to_i420_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_UYVY), cc_yv12_to_uyvy_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_YUY2), cc_yv12_to_yuy2_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_RGB555), cc_yv12_to_rgb555_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_RGB565), cc_yv12_to_rgb565_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_RGB888), cc_yv12_to_rgb24_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_RGB8888), cc_yv12_to_rgb32_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_YVYU), cc_no_converter());
    EXPECT_EQ(cc_find_converter(ZELDXV_NULL), cc_no_converter());
    EXPECT_EQ(cc_find_converter(0xFFFFFFFFu), cc_no_converter());
}

TEST_F(Registry, Sse2ProcessorsGetTheSse2MembersInTheMmxSetsPlaces)
{
    for (const char* vendor : {"AuthenticAMD", "GenuineIntel"}) {
        start_over();
        force(vendor, 15, 2, kMmxSse);
        EXPECT_EQ(cc_init(), 0);
        EXPECT_EQ(cc_converter_count, 8);
        const DxvSurfaceType order[] = {ZELDXV_YV12,   ZELDXV_I420,   ZELDXV_UYVY,
                                        ZELDXV_YUY2,   ZELDXV_RGB555, ZELDXV_RGB565,
                                        ZELDXV_RGB888, ZELDXV_RGB8888};
        // Checks the order of the table, which stays that of the types whichever members are
        // chosen. Order matters when the table is nearly full, because the last types are then the
        // ones left out.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(cc_converter_table[i].type, order[i]) << vendor;
        EXPECT_EQ(cc_find_converter(ZELDXV_YV12), cc_yv12_to_yv12_mmx);
        EXPECT_EQ(cc_find_converter(ZELDXV_UYVY), cc_yv12_to_uyvy_sse2);
        EXPECT_EQ(cc_find_converter(ZELDXV_YUY2), cc_yv12_to_yuy2_sse2);
        EXPECT_EQ(cc_find_converter(ZELDXV_RGB555), cc_yv12_to_rgb555_sse2);
        EXPECT_EQ(cc_find_converter(ZELDXV_RGB565), cc_yv12_to_rgb565_sse2);
        // 24-bit RGB and the two planar types keep their MMX members here, so an SSE2 processor
        // runs a mixture of both.
        EXPECT_EQ(cc_find_converter(ZELDXV_RGB888), cc_yv12_to_rgb24_mmx);
        EXPECT_EQ(cc_find_converter(ZELDXV_RGB8888), cc_yv12_to_rgb32_sse2);
    }
}

TEST_F(Registry, OtherClassesGetThePlainSetWithoutPlanarTypes)
{
    const struct {
        const char* vendor;
        uint32_t family, model;
    } plain_classes[] = {{"GenuineIntel", 6, 1}, {"GenuineIntel", 5, 2}, {"SomeoneElse!", 6, 5}};
    for (const auto& c : plain_classes) {
        start_over();
        // The MMX bit is set for all three, so the plain set must follow from vendor, family and
        // model and not from the feature bit alone.
        force(c.vendor, c.family, c.model, 1u << 23);
        EXPECT_EQ(cc_init(), 0);
        // Only the six packed types: the plain set has no planar members, so YV12 and I420 find no
        // converter.
        EXPECT_EQ(cc_converter_count, 6);
        EXPECT_EQ(cc_find_converter(ZELDXV_UYVY), cc_yv12_to_uyvy_c);
        EXPECT_EQ(cc_find_converter(ZELDXV_YUY2), cc_yv12_to_yuy2_c);
        EXPECT_EQ(cc_find_converter(ZELDXV_RGB555), cc_yv12_to_rgb555_c);
        EXPECT_EQ(cc_find_converter(ZELDXV_RGB565), cc_yv12_to_rgb565_c);
        EXPECT_EQ(cc_find_converter(ZELDXV_RGB888), cc_yv12_to_rgb24_c);
        EXPECT_EQ(cc_find_converter(ZELDXV_RGB8888), cc_yv12_to_rgb32_c);
        EXPECT_EQ(cc_find_converter(ZELDXV_YV12), cc_no_converter());
        EXPECT_EQ(cc_find_converter(ZELDXV_I420), cc_no_converter());
        EXPECT_EQ(cc_find_converter(ZELDXV_YVYU), cc_no_converter());
    }
}

TEST_F(Registry, StopsAt32EntriesAndTheFirstSetKeepsAnswering)
{
    start_over();
    force("AuthenticAMD", 15, 2, kMmxWithoutSse2);
    // The reset happens in the first call only, so the entries pile up: four calls of 8 fill the
    // table to 32 with repeated types.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cc_init(), 0);
    EXPECT_EQ(cc_converter_count, 32);
    force("GenuineIntel", 6, 1, 1u << 23); // a plain-set class now
    EXPECT_EQ(cc_init(), -1);
    EXPECT_EQ(cc_add_converter(ZELDXV_YVYU, cc_yv12_to_yuy2_c), -1);
    EXPECT_EQ(cc_converter_count, 32);
    // Neither the failed cc_init nor the failed add changes an entry, so the look-up still gives
    // the MMX members although the forced processor now belongs to the plain class.
    EXPECT_EQ(cc_find_converter(ZELDXV_YV12), cc_yv12_to_yv12_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_UYVY), cc_yv12_to_uyvy_mmx);
    EXPECT_EQ(cc_find_converter(ZELDXV_YVYU), cc_no_converter());
    // The reset acts once: a later reset keeps the entries.
    cc_reset();
    EXPECT_EQ(cc_converter_count, 32);
}

TEST_F(Registry, APartlyFullTableTakesWhatFits)
{
    start_over();
    force("GenuineIntel", 6, 1, 1u << 23);
    // Five calls of 6 entries make 30 and leave two places free.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cc_init(), 0);
    EXPECT_EQ(cc_converter_count, 30);
    EXPECT_EQ(cc_init(), -1); // two more fit, the rest do not
    EXPECT_EQ(cc_converter_count, 32);
    // The sixth call fails as a whole but keeps what it managed to add, the first two types of the
    // plain set.
    EXPECT_EQ(cc_converter_table[30].type, ZELDXV_UYVY);
    EXPECT_EQ(cc_converter_table[31].type, ZELDXV_YUY2);
}

TEST(BytesPerPixel, OfEveryType)
{
    const struct {
        // Planar types count 1 byte, the size of a luma sample, so the figure leaves out their
        // chroma planes. The null type and unknown values give -1, which callers have to check
        // before computing a pitch.
        DxvSurfaceType type;
        int bytes;
    } cases[] = {{ZELDXV_I420, 1},    {ZELDXV_YV12, 1},  {ZELDXV_RGB555, 2}, {ZELDXV_RGB565, 2},
                 {ZELDXV_YUY2, 2},    {ZELDXV_YVYU, 2},  {ZELDXV_UYVY, 2},   {ZELDXV_RGB888, 3},
                 {ZELDXV_RGB8888, 4}, {ZELDXV_NULL, -1}, {0x12345678u, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(cc_bytes_per_pixel(c.type), c.bytes) << std::hex << c.type;
}

} // namespace
