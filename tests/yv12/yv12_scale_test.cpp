/*
 * Checks the scaler bit for bit against a slow model that computes each output pixel directly.
 * Random pictures go through the scaling calls, and the expected planes are worked out from the
 * same source buffer, so pixels read past the picture edge agree too. Destinations are first
 * filled with 0xEE, which tells untouched bytes from cleared ones. The kernels sit in one global
 * table, so a test that scales installs the C or the MMX set first. Further tests compare the two
 * sets directly and check placement, clearing and refused sizes.
 */
#include "decoder_framework/yv12_scale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Frees the planes on scope exit, so an ASSERT that leaves a test early still releases them.
// Copying one would run the release twice on the same allocation.
struct Buffer {
    Yv12Buffer b{};
    ~Buffer() { yv12_free_frame_buffer(&b); }
};

// Rounds up for a >= 0 and b > 0: ceil_div(148, 5) is 152 / 5 = 30, while plain division gives 29.
int32_t ceil_div(int32_t a, int32_t b)
{
    return (a + b - 1) / b;
}
// Blends in 256ths with rounding. The weight pairs used here sum to 256, which keeps the result
// within a byte: 51 * 0 + 205 * 100 + 128 = 20628, and shifted by 8 that is 80.
uint8_t weigh(int a, int p, int b, int q)
{
    return static_cast<uint8_t>((a * p + b * q + 128) >> 8);
}
// Halves round up: 10 and 21 give 32 >> 1 = 16.
uint8_t average(int p, int q)
{
    return static_cast<uint8_t>((p + q + 1) >> 1);
}

// One output pixel of a group from its source pixels s[0..] and the following pixel.
uint8_t group_output(int code, int j, const int* s, int next)
{
    // Output j lies at source position j * in / out, and the weights are that position's fraction
    // in 256ths. For 4 in and 5 out, output 1 lies at 0.8, hence 51 for s[0] and 205 for s[1].
    // Only the last output of a group needs the following pixel.
    switch (code) {
    case 8: {
        const int out[5] = {s[0], weigh(51, s[0], 205, s[1]), weigh(102, s[1], 154, s[2]),
                            weigh(154, s[2], 102, s[3]), weigh(205, s[3], 51, next)};
        return static_cast<uint8_t>(out[j]);
    }
    case 6: {
        const int out[5] = {s[0], weigh(102, s[0], 154, s[1]), weigh(205, s[1], 51, s[2]),
                            weigh(51, s[1], 205, s[2]), weigh(154, s[2], 102, next)};
        return static_cast<uint8_t>(out[j]);
    }
    case 5: return j == 0 ? static_cast<uint8_t>(s[0]) : average(s[0], next);
    default: return static_cast<uint8_t>(s[j]);
    }
}

int in_per_group(int code)
{
    return code == 8 ? 4 : code == 6 ? 3 : code == 5 ? 1 : 1;
}
int out_per_group(int code)
{
    return code == 8 || code == 6 ? 5 : code == 5 ? 2 : 1;
}

// The enlarged plane, worked out pixel by pixel: rows first (the last group of a row is
// the one holding the row's last source pixel), then columns of the enlarged rows (the last
// group is the one holding the last output row).
std::vector<uint8_t> reference_plane(const uint8_t* src, int32_t stride, int32_t sw, int h_code,
                                     int v_code, int32_t W, int32_t H)
{
    const int hs = in_per_group(h_code), hd = out_per_group(h_code);
    // Unscaled columns are walked in groups of four rows, where px[o % 4] picks the row itself:
    // output row 6 is row 2 of group 1, source row 6.
    const int vs = v_code == 10 ? 4 : in_per_group(v_code),
              vd = v_code == 10 ? 4 : out_per_group(v_code);
    const int32_t h_groups = ceil_div(sw, hs);
    // Enlarges source row i to W pixels. The results are already rounded to bytes, and the column
    // pass blends those bytes, so swapping the two passes could change low bits.
    auto row = [&](int32_t i) {
        std::vector<int> out(static_cast<size_t>(W));
        const uint8_t* s = src + static_cast<ptrdiff_t>(i) * stride;
        for (int32_t o = 0; o < W; ++o) {
            if (h_code == 10) {
                out[static_cast<size_t>(o)] = s[o];
                continue;
            }
            const int32_t g = o / hd;
            int px[4];
            for (int k = 0; k < hs; ++k) px[k] = s[g * hs + k];
            // The last group has no follower and blends with its own last pixel. With sw = 30 and
            // groups of 4 there are 8 groups, and group 7 reads s[28] to s[31], two pixels past
            // the row, so the source needs a filled border.
            const int next = (g + 1 < h_groups) ? s[(g + 1) * hs] : s[g * hs + hs - 1];
            out[static_cast<size_t>(o)] = group_output(h_code, o % hd, px, next);
        }
        return out;
    };
    const int32_t v_groups = ceil_div(H, vd);
    std::vector<uint8_t> result(static_cast<size_t>(W * H));
    for (int32_t o = 0; o < H; ++o) {
        const int32_t g = o / vd;
        std::vector<std::vector<int>> rows;
        // The last group can reach below the picture as well: for H = 1 at 4:5 it reads source
        // rows 0 to 3, of which only row 0 belongs to the picture.
        for (int k = 0; k < vs; ++k) rows.push_back(row(g * vs + k));
        const std::vector<int> next = (g + 1 < v_groups) ? row((g + 1) * vs) : rows.back();
        for (int32_t x = 0; x < W; ++x) {
            int px[4];
            for (int k = 0; k < vs; ++k)
                px[k] = rows[static_cast<size_t>(k)][static_cast<size_t>(x)];
            result[static_cast<size_t>(o * W + x)] =
                v_code == 10 ? static_cast<uint8_t>(px[o % 4])
                             : group_output(v_code, o % vd, px, next[static_cast<size_t>(x)]);
        }
    }
    return result;
}

struct Ratio {
    int32_t out, in;
    // Ten times in over out, truncated: 4/5 gives 8, 3/5 gives 6, 1/2 gives 5 and 1/1 gives 10.
    // These are the codes the model switches on.
    int code() const { return 10 * in / out; }
};

const Ratio kRatios[] = {{1, 1}, {5, 4}, {5, 3}, {2, 1}};

// Size after the source is rounded up to whole blocks, 3 pixels for 5/3 and 8 otherwise. A source
// of 30 at 5/4 gives 5 * 8 * 4 / 4 = 40. Multiplying before dividing keeps the result exact for
// the supported ratios.
int32_t padded(int32_t source, Ratio r)
{
    return r.in == 3 ? r.out * ceil_div(source, 3) : r.out * 8 * ceil_div(source, 8) / r.in;
}

// The standard fixes the output of mt19937 for a given seed, so a failing case repeats with the
// same picture.
void random_picture(Yv12Buffer& b, uint32_t seed)
{
    std::mt19937 rng(seed);
    const int32_t rows = b.y_height + 2 * b.border;
    for (int32_t i = 0; i < b.y_stride * rows; ++i) b.allocation[i] = static_cast<uint8_t>(rng());
    // Chroma is filled only inside its visible size, so the border extension has to come last,
    // after all three planes hold their final pixels.
    for (uint8_t* plane : {b.u, b.v}) {
        for (int32_t r = 0; r < b.uv_height; ++r) {
            for (int32_t x = 0; x < b.uv_width; ++x)
                plane[r * b.uv_stride + x] = static_cast<uint8_t>(rng());
        }
    }
    yv12_extend_borders(&b);
}

struct Set {
    const char* name;
    void (*install)();
};
// GoogleTest finds this overload by argument lookup and prints the set's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Set& set, std::ostream* os)
{
    *os << set.name;
}

class Scaling : public ::testing::TestWithParam<Set> {
protected:
    // Runs before each parameterized test, so the global kernel table holds the set under test
    // whatever an earlier test left there.
    void SetUp() override { GetParam().install(); }
};

// Every pair of ratios, into a destination of the enlarged size, on even and odd sizes:
// the planes match the pixel-by-pixel model and the Y strips up to the padded size are 0.
TEST_P(Scaling, EveryRatioPairMatchesTheModel)
{
    // Most of these sizes end in a partial group for at least one ratio, and 1 x 1 has nothing but
    // a partial group.
    const std::pair<int32_t, int32_t> sizes[] = {{64, 48}, {40, 30}, {37, 23}, {1, 1},
                                                 {3, 5},   {17, 9},  {4095, 2}};
    uint32_t seed = 1;
    for (const Ratio& hr : kRatios) {
        for (const Ratio& vr : kRatios) {
            for (const auto& [W, H] : sizes) {
                // Smallest source that covers the output: W = 37 at 5/4 needs ceil(148 / 5) = 30
                // pixels.
                const int32_t ws = ceil_div(W * hr.in, hr.out), hs = ceil_div(H * vr.in, vr.out);
                Buffer src, dst;
                ASSERT_EQ(yv12_alloc_frame_buffer(&src.b, ws, hs, 16), 0);
                ASSERT_EQ(yv12_alloc_frame_buffer(&dst.b, W, H, 16), 0);
                random_picture(src.b, seed++);
                // The filler must not be 0, or the strips expected to be cleared would pass
                // without being written.
                std::memset(dst.b.allocation, 0xEE, static_cast<size_t>(dst.b.frame_size));
                yv12_scale_or_copy(&src.b, &dst.b, W, H, 1, hr.out, hr.in, vr.out, vr.in);
                const std::string where = std::to_string(W) + "x" + std::to_string(H) + " h " +
                                          std::to_string(hr.out) + "/" + std::to_string(hr.in) +
                                          " v " + std::to_string(vr.out) + "/" +
                                          std::to_string(vr.in);
                const std::vector<uint8_t> want_y =
                    reference_plane(src.b.y, src.b.y_stride, ws, hr.code(), vr.code(), W, H);
                for (int32_t r = 0; r < H; ++r) {
                    ASSERT_EQ(std::memcmp(dst.b.y + r * dst.b.y_stride, want_y.data() + r * W,
                                          static_cast<size_t>(W)),
                              0)
                        << where << " luma row " << r;
                }
                // For 37 x 23 doubled, the 19 x 12 source pads to 48 x 32. Columns 37 to 47 of
                // rows 0 to 22 and the whole of rows 23 to 31 must then be 0. The 16-pixel border
                // holds this overhang.
                const int32_t wp = padded(ws, hr), hp = padded(hs, vr);
                for (int32_t r = 0; r < hp; ++r) {
                    for (int32_t x = (r < H ? W : 0); x < wp; ++x)
                        ASSERT_EQ(dst.b.y[r * dst.b.y_stride + x], 0) << where;
                }
                // Odd sizes round up in chroma, so a 37 x 23 picture has 19 x 12 chroma planes.
                // Only the picture area is compared here, since the zero strips are a luma matter.
                const int32_t cw = (W + 1) / 2, ch = (H + 1) / 2;
                for (const auto& [from, to] :
                     {std::pair{src.b.u, dst.b.u}, std::pair{src.b.v, dst.b.v}}) {
                    const std::vector<uint8_t> want = reference_plane(
                        from, src.b.y_stride / 2, (ws + 1) / 2, hr.code(), vr.code(), cw, ch);
                    for (int32_t r = 0; r < ch; ++r) {
                        ASSERT_EQ(std::memcmp(to + r * dst.b.uv_stride, want.data() + r * cw,
                                              static_cast<size_t>(cw)),
                                  0)
                            << where << " chroma row " << r;
                    }
                }
            }
        }
    }
}

TEST_P(Scaling, KernelExamples)
{
    const Yv12ScalerKernels& k = yv12_scaler_kernels;
    uint8_t src[32] = {0, 100, 200, 250};
    uint8_t out[64] = {};
    k.hscale_4_5(src, 4, out, 5);
    // The third value is (102 * 100 + 154 * 200 + 128) >> 8 = 160. The fifth blends 250 with
    // itself, as this is the last group.
    const uint8_t want_4_5[5] = {0, 80, 160, 220, 250};
    EXPECT_EQ(std::memcmp(out, want_4_5, 5), 0);
    const uint8_t pair[32] = {10, 20};
    k.hscale_1_2(pair, 2, out, 4);
    const uint8_t want_1_2[4] = {10, 15, 20, 20};
    EXPECT_EQ(std::memcmp(out, want_1_2, 4), 0);
    // A vertical 4:5 group uses the next group's first row; the last group repeats its own.
    uint8_t column[6 * 8] = {};
    const uint8_t rows[6] = {0, 100, 200, 250, 0, 50};
    for (int r = 0; r < 6; ++r) std::memset(column + 8 * r, rows[r], 8);
    k.vscale_4_5(column, 8, 8);
    // (205 * 250 + 51 * 50 + 128) >> 8 = 210, whereas the last-group kernel below leaves 250 in
    // this row.
    EXPECT_EQ(column[8 * 4], weigh(205, 250, 51, 50));
    // The call above overwrote its own input, so the rows are set up again.
    for (int r = 0; r < 6; ++r) std::memset(column + 8 * r, rows[r], 8);
    k.vscale_4_5_last(column, 8, 8);
    const uint8_t want_column[5] = {0, 80, 160, 220, 250};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(column[8 * r + 7], want_column[r]) << r;
}

INSTANTIATE_TEST_SUITE_P(BothSets, Scaling,
                         ::testing::Values(Set{"c", yv12_scaler_set_c},
                                           Set{"mmx", yv12_scaler_set_mmx}),
                         [](const ::testing::TestParamInfo<Set>& info) {
                             // Becomes the end of the test name, as in
                             // BothSets/Scaling.KernelExamples/mmx, so names must be unique and
                             // use only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The MMX kernels against their C twins on random rows, compared over everything the C
// member writes.
TEST(ScalerKernels, MmxMembersMatchTheirCTwins)
{
    struct HPair {
        Yv12HScaleFn c, mmx;
        int in, out;
    } h_pairs[] = {{yv12_hscale_4_5_c, yv12_hscale_4_5_mmx, 4, 5},
                   {yv12_hscale_3_5_c, yv12_hscale_3_5_mmx, 3, 5},
                   {yv12_hscale_1_2_c, yv12_hscale_1_2_mmx, 1, 2}};
    struct VPair {
        Yv12VScaleFn c, mmx;
    } v_pairs[] = {{yv12_vscale_4_5_c, yv12_vscale_4_5_mmx},
                   {yv12_vscale_4_5_last_c, yv12_vscale_4_5_last_mmx},
                   {yv12_vscale_3_5_c, yv12_vscale_3_5_mmx},
                   {yv12_vscale_3_5_last_c, yv12_vscale_3_5_last_mmx},
                   {yv12_vscale_1_2_c, yv12_vscale_1_2_mmx},
                   {yv12_vscale_1_2_last_c, yv12_vscale_1_2_last_mmx}};
    std::mt19937 rng(42);
    // An MMX register holds 8 bytes, so widths 1 to 70 cover whole registers and every remainder.
    for (int32_t width = 1; width <= 70; ++width) {
        // The 8 extra random bytes give both versions the same defined input when a partial last
        // group reads past the width.
        std::vector<uint8_t> src(static_cast<size_t>(width + 8));
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        for (const HPair& p : h_pairs) {
            // Whole vectors are compared, so a byte written past out_width by just one version
            // shows up unless it is 0. Width 7 at 4:5 yields 9 pixels in a 30-byte buffer.
            std::vector<uint8_t> a(static_cast<size_t>(2 * width + 16), 0), b = a;
            const int32_t out_width = ceil_div(width * p.out, p.in);
            p.c(src.data(), width, a.data(), out_width);
            p.mmx(src.data(), width, b.data(), out_width);
            ASSERT_EQ(a, b) << "horizontal " << p.in << ":" << p.out << " width " << width;
        }
        // Six rows are the most a vertical group touches: five outputs and the next group's first
        // row. Each kernel gets its own copy because it overwrites its input.
        std::vector<uint8_t> rows(static_cast<size_t>(6 * width));
        for (auto& b : rows) b = static_cast<uint8_t>(rng());
        for (const VPair& p : v_pairs) {
            std::vector<uint8_t> a = rows, b = rows;
            p.c(a.data(), width, width);
            p.mmx(b.data(), width, width);
            ASSERT_EQ(a, b) << "vertical width " << width;
        }
    }
}

TEST(ScalerFrame, PaddedAreaOfTheExample)
{
    yv12_scaler_set_mmx();
    Buffer src, dst;
    // Both source sizes are multiples of 8, so padding adds nothing: 5 * 8 * 64 / 4 = 640 and 2 *
    // 8 * 30 = 480.
    ASSERT_EQ(yv12_alloc_frame_buffer(&src.b, 512, 240, 16), 0);
    ASSERT_EQ(yv12_alloc_frame_buffer(&dst.b, 640, 480, 16), 0);
    random_picture(src.b, 5);
    std::memset(dst.b.allocation, 0xEE, static_cast<size_t>(dst.b.frame_size));
    const Yv12ScaleParams params{640, 480, 5, 4, 2, 1, &src.b, &dst.b};
    EXPECT_EQ(yv12_scale_frame(&params, 0, 0), 1);
    // The padded area is the picture itself: nothing is cleared or written below or right of it.
    EXPECT_EQ(dst.b.y[480 * dst.b.y_stride], 0xEE);
    EXPECT_EQ(dst.b.y[479 * dst.b.y_stride + 640], 0xEE);
    const std::vector<uint8_t> want = reference_plane(src.b.y, src.b.y_stride, 512, 8, 5, 640, 480);
    // Row 479 is the second output of the last doubled group, so it averages source row 239 with
    // itself.
    EXPECT_EQ(std::memcmp(dst.b.y + 479 * dst.b.y_stride, want.data() + 479 * 640, 640), 0);
}

TEST(ScalerFrame, AnUnsupportedRatioOnlyClearsTheLumaStrips)
{
    yv12_scaler_set_c();
    Buffer src, dst;
    ASSERT_EQ(yv12_alloc_frame_buffer(&src.b, 16, 12, 16), 0);
    ASSERT_EQ(yv12_alloc_frame_buffer(&dst.b, 16, 16, 16), 0);
    random_picture(src.b, 8);
    std::memset(dst.b.allocation, 0xEE, static_cast<size_t>(dst.b.frame_size + 2 * dst.b.y_stride));
    // The strips are cleared before the ratio is turned down, so a result of 0 does not mean an
    // untouched destination.
    const Yv12ScaleParams params{16, 16, 1, 1, 10, 7, &src.b, &dst.b}; // vertical code 7
    EXPECT_EQ(yv12_scale_frame(&params, 0, 0), 0);
    // 160 / 7 truncates to 22, so rows 16 to 21 are cleared while rows 22 and 23 keep the filler.
    const int32_t hp = 10 * 8 * ceil_div(12, 8) / 7; // 22 rows
    for (int32_t r = 0; r < hp + 2; ++r) {
        for (int32_t x = 0; x < 16; ++x) {
            const uint8_t want = (r >= 16 && r < hp) ? 0 : 0xEE;
            ASSERT_EQ(dst.b.y[r * dst.b.y_stride + x], want) << r << "," << x;
        }
    }
    EXPECT_EQ(dst.b.u[0], 0xEE);
    EXPECT_EQ(dst.b.v[0], 0xEE);
    // Through the placement the result is ignored; the planes stay as they were.
    yv12_scale_or_copy(&src.b, &dst.b, 16, 16, 0, 7, 10, 1, 1);
    EXPECT_EQ(dst.b.y[0], 0xEE);
}

TEST(ScalerFrame, PlacementCentresTheEnlargedPicture)
{
    yv12_scaler_set_mmx();
    // Offsets are half the spare room, rounded down: (101 - 64) / 2 = 18 columns and (77 - 48) / 2
    // = 14 rows, and half of those in chroma.
    const struct {
        int32_t dst_w, dst_h, mode;
        int32_t y_rows, y_cols, c_rows, c_cols;
    } cases[] = {
        {352, 288, 0, 120, 144, 60, 72}, {101, 77, 1, 14, 18, 7, 9}, {64, 48, 1, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        Buffer src, dst;
        ASSERT_EQ(yv12_alloc_frame_buffer(&src.b, 32, 24, 16), 0);
        ASSERT_EQ(yv12_alloc_frame_buffer(&dst.b, c.dst_w, c.dst_h, 16), 0);
        random_picture(src.b, 3);
        std::memset(dst.b.allocation, 0xEE, static_cast<size_t>(dst.b.frame_size));
        yv12_scale_or_copy(&src.b, &dst.b, 64, 48, c.mode, 2, 1, 2, 1);
        const std::vector<uint8_t> want =
            reference_plane(src.b.y, src.b.y_stride, 32, 5, 5, 64, 48);
        for (int32_t r = 0; r < 48; ++r) {
            ASSERT_EQ(std::memcmp(dst.b.y + (c.y_rows + r) * dst.b.y_stride + c.y_cols,
                                  want.data() + r * 64, 64),
                      0)
                << r;
        }
        if (c.y_rows > 0) {
            EXPECT_EQ(dst.b.y[(c.y_rows - 1) * dst.b.y_stride + c.y_cols], 0xEE);
        }
        const std::vector<uint8_t> want_u =
            reference_plane(src.b.u, src.b.y_stride / 2, 16, 5, 5, 32, 24);
        EXPECT_EQ(std::memcmp(dst.b.u + c.c_rows * dst.b.uv_stride + c.c_cols, want_u.data(), 32),
                  0);
    }
}

// Sizes that would take the kernels or the strip clearing outside a buffer's block are
// refused before anything is written (borders absorb smaller misfits).
TEST(ScalerFrame, RefusesBuffersTooSmallForTheScaling)
{
    yv12_scaler_set_mmx();
    const struct {
        int32_t src_w, src_h, dst_w, dst_h, border;
        int32_t width, height;
    } cases[] = {
        {1, 1, 2, 2, 0, 2, 2},       // no border: the 16 x 16 padded area runs past the block
        {32, 24, 48, 36, 0, 64, 48}, // destination smaller than the enlarged picture
        {16, 12, 64, 48, 0, 64, 48}, // source smaller than what 64 x 48 reads
    };
    for (const auto& c : cases) {
        Buffer src, dst;
        ASSERT_EQ(yv12_alloc_frame_buffer(&src.b, c.src_w, c.src_h, c.border), 0);
        ASSERT_EQ(yv12_alloc_frame_buffer(&dst.b, c.dst_w, c.dst_h, c.border), 0);
        // Takes in the two strides past frame_size, so a stray write just beyond the planes is
        // seen too.
        const size_t block = static_cast<size_t>(dst.b.frame_size + 2 * dst.b.y_stride);
        std::memset(dst.b.allocation, 0xEE, block);
        yv12_scale_or_copy(&src.b, &dst.b, c.width, c.height, 1, 2, 1, 2, 1);
        const Yv12ScaleParams params{c.width, c.height, 2, 1, 2, 1, &src.b, &dst.b};
        EXPECT_EQ(yv12_scale_frame(&params, 0, 0), 0);
        for (size_t i = 0; i < block; ++i) ASSERT_EQ(dst.b.allocation[i], 0xEE) << i;
    }
    // Null buffers go with the oversized width, so the refusal has to come without using them.
    const Yv12ScaleParams huge{0x7FFFFFF, 16, 2, 1, 2, 1, nullptr, nullptr};
    EXPECT_EQ(yv12_scale_frame(&huge, 0, 0), 0);
    uint8_t plane[64] = {};
    // An output ratio of 0 would divide by zero when the code is formed.
    const Yv12ScaleParams zero_ratio{8, 8, 0, 1, 2, 1, nullptr, nullptr};
    EXPECT_EQ(yv12_scale_plane(&zero_ratio, plane, 8, 4, 4, plane, 8, 8, 8), 0);
    const Yv12ScaleParams doubling{8, 8, 2, 1, 2, 1, nullptr, nullptr};
    EXPECT_EQ(yv12_scale_plane(&doubling, plane, 8, 4, 4, plane + 32, 8, 8, -3), 0);
    EXPECT_EQ(yv12_scale_plane(&doubling, plane, 8, 0, 4, plane + 32, 8, 8, 8), 0);
}

TEST(ScalerFrame, ModeTwoCopiesCentredAndOtherModesDoNothing)
{
    Buffer src, dst;
    ASSERT_EQ(yv12_alloc_frame_buffer(&src.b, 320, 240, 16), 0);
    ASSERT_EQ(yv12_alloc_frame_buffer(&dst.b, 352, 288, 16), 0);
    random_picture(src.b, 2);
    std::memset(dst.b.allocation, 0xEE, static_cast<size_t>(dst.b.frame_size));
    // Mode 3 goes first, while the destination is still all filler; after the mode 2 copy this
    // pixel could no longer show that nothing happened.
    yv12_scale_or_copy(&src.b, &dst.b, 0, 0, 3, 0, 0, 0, 0);
    EXPECT_EQ(dst.b.y[24 * dst.b.y_stride + 16], 0xEE);
    // The ratios and sizes are 0 because a plain copy does not use them. The offsets are (352 -
    // 320) / 2 = 16 columns and (288 - 240) / 2 = 24 rows, halved for chroma.
    yv12_scale_or_copy(&src.b, &dst.b, 0, 0, 2, 0, 0, 0, 0);
    EXPECT_EQ(std::memcmp(dst.b.y + 24 * dst.b.y_stride + 16, src.b.y, 320), 0);
    EXPECT_EQ(std::memcmp(dst.b.v + 12 * dst.b.uv_stride + 8, src.b.v, 160), 0);
    EXPECT_EQ(dst.b.y[24 * dst.b.y_stride + 15], 0xEE);
}

} // namespace
