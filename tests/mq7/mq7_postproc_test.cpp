// Post-processing filters: their worked values, the MMX and SSE2 variants against C, and
// the reach of each filter outside the picture.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "decoder_framework/yv12_buffer.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_postproc.h"
#include "platform/win_cpu.h"

namespace {

// A plane of w x h inside a border of 36 on every side.
struct Plane {
    int w, h, stride;
    std::vector<uint8_t> mem;
    // The fill value covers the border as well as the picture, so a later write outside the
    // picture shows up as a changed byte.
    Plane(int w_, int h_, int fill = 0)
        : w(w_), h(h_), stride(w_ + 72), mem((size_t)(h_ + 72) * (w_ + 72), (uint8_t)fill)
    {
    }
    // Worked out from mem on each call, so a copied Plane points into its own storage and not into
    // that of the plane it was copied from.
    uint8_t* p() { return mem.data() + 36 * stride + 36; }
    // Coordinates may lie in the border: x from -36 to w + 35 and y from -36 to h + 35 stay inside
    // mem.
    uint8_t& at(int x, int y) { return p()[y * stride + x]; }
    void randomise(std::mt19937& rng, int lo, int hi)
    {
        // Both ends are included: for 90 to 110 the remainder is taken modulo 21, giving 0 to 20
        // on top of 90. The border is randomised too.
        for (uint8_t& b : mem) b = (uint8_t)(lo + (int)(rng() % (unsigned)(hi - lo + 1)));
    }
};

// A fixed sequence in place of rand(), so that two variants draw the same numbers.
struct Sequence {
    uint32_t state;
    // Registers the address of this object as the context, so the object has to stay in place and
    // alive while filters draw numbers.
    explicit Sequence(uint32_t seed) : state(seed) { mq7_pp_set_random(next, this); }
    // Unregisters the callback before the state it points to goes away. It clears whatever is
    // registered, so two sequences should not overlap in lifetime.
    ~Sequence() { mq7_pp_set_random(nullptr, nullptr); }
    static int next(void* ctx)
    {
        Sequence* s = static_cast<Sequence*>(ctx);
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. Seed 1 becomes
        // 1103527590, and bits 16 to 30 of that give 16838 as the first number.
        s->state = s->state * 1103515245u + 12345u;
        return (int)((s->state >> 16) & 0x7FFF);
    }
};

TEST(Mq7PostProc, StrengthTable)
{
    const int q[] = {0, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    const int s[] = {0, 1, 2, 4, 5, 5, 6, 7, 9, 12, 17};
    for (int k = 0; k < 11; k++) EXPECT_EQ(mq7_pp_strength(q[k]), s[k]) << q[k];
    EXPECT_EQ(mq7_pp_strength(300), 1109);
    // Far beyond what fits an int: the result stays at the int range's end.
    EXPECT_EQ(mq7_pp_strength(90 * 10000), INT_MAX);
}

TEST(Mq7PostProc, VarianceLimitTable)
{
    // 20 and 21 sit on either side of the point where the limit leaves its floor of 56.
    const int q[] = {0, 20, 21, 25, 30, 40, 50, 60, 90};
    const int limit[] = {56, 56, 65, 120, 208, 481, 833, 1281, 3333};
    for (int k = 0; k < 9; k++) EXPECT_EQ(mq7_pp_variance_limit(q[k]), limit[k]) << q[k];
}

TEST(Mq7PostProc, DeblockPassesMmxGiveTheBytesOfC)
{
    std::mt19937 rng(3);
    // Besides ordinary values these include 255 and 300 around the end of the byte range, 40000
    // beyond a signed 16-bit lane, and a negative threshold.
    const int thresholds[] = {0, 3, 12, 40, 255, 300, 40000, -5};
    for (int width : {16, 21, 64}) {
        for (int t : thresholds) {
            Plane src(width, 24), a(width, 24), b(width, 24);
            // Neighbouring pixels differ by at most 20, so thresholds 3 and 12 fall inside the
            // spread and both outcomes of the comparison occur, while 40 lies above it.
            src.randomise(rng, 90, 110);
            a.randomise(rng, 0, 255);
            // Both destinations start with the same random bytes. Comparing the whole of mem then
            // covers the border too, and a variant that writes further out than the other is
            // caught.
            b.mem = a.mem;
            mq7_pp_deblock_down_c(src.p(), a.p(), src.stride, 24, width, t);
            mq7_pp_deblock_down_mmx(src.p(), b.p(), src.stride, 24, width, t);
            ASSERT_EQ(a.mem, b.mem) << "down, width " << width << " threshold " << t;
            // The across pass works in place on the result of the down pass. The assertion above
            // guarantees that both variants start it from equal planes.
            mq7_pp_deblock_across_c(a.p(), a.stride, 24, width, t);
            mq7_pp_deblock_across_mmx(b.p(), b.stride, 24, width, t);
            ASSERT_EQ(a.mem, b.mem) << "across, width " << width << " threshold " << t;
        }
    }
}

TEST(Mq7PostProc, DeblockAtStrengthZeroCopiesAndAStepKeepsItsPixel)
{
    std::mt19937 rng(4);
    Yv12Buffer src{}, dst{};
    ASSERT_EQ(yv12_alloc_frame_buffer(&src, 32, 32, 36), 0);
    ASSERT_EQ(yv12_alloc_frame_buffer(&dst, 32, 32, 36), 0);
    for (int i = 0; i < src.frame_size; i++) src.allocation[i] = (uint8_t)(rng() & 255);
    // The random fill reached the border too, so it is rebuilt from the picture before the filter
    // runs.
    yv12_extend_borders(&src);
    mq7_deblock(&src, &dst, 0);
    for (int y = 0; y < 32; y++)
        ASSERT_EQ(std::memcmp(src.y + y * src.y_stride, dst.y + y * dst.y_stride, 32), 0);
    for (int y = 0; y < 16; y++)
        ASSERT_EQ(std::memcmp(src.v + y * src.uv_stride, dst.v + y * dst.uv_stride, 16), 0);

    // Flat 100 with a column of 130 at x = 10: the pixels at x = 9 and 11 see the step.
    Plane flat(32, 8, 100), out(32, 8);
    // The column runs through the border rows as well, so from top to bottom no column of the
    // plane has a step in it.
    for (int y = -36; y < 44; y++) flat.at(10, y) = 130;
    mq7_pp_deblock_down_c(flat.p(), out.p(), flat.stride, 8, 32, 20);
    // The output plane started at 0, so a 100 here shows that the filter also writes pixels it
    // leaves unsmoothed.
    EXPECT_EQ(out.at(9, 3), 100);
    EXPECT_EQ(out.at(11, 3), 100);
    EXPECT_EQ(out.at(5, 3), 100);
    yv12_free_frame_buffer(&src);
    yv12_free_frame_buffer(&dst);
}

TEST(Mq7PostProc, FullLevelFiltersChromaAcrossOnlyDeblockLevelBothWays)
{
    Yv12Buffer src{}, full{}, deb{};
    ASSERT_EQ(yv12_alloc_frame_buffer(&src, 32, 32, 36), 0);
    ASSERT_EQ(yv12_alloc_frame_buffer(&full, 32, 32, 36), 0);
    ASSERT_EQ(yv12_alloc_frame_buffer(&deb, 32, 32, 36), 0);
    // Luma and V stay flat at 128, which leaves the U rows as the one thing in the picture that a
    // filter can change.
    std::memset(src.allocation, 128, (size_t)src.frame_size);
    // Chroma rows alternate 120 and 126: a step only across rows.
    for (int y = 0; y < 16; y++) std::memset(src.u + y * src.uv_stride, y & 1 ? 126 : 120, 16);
    yv12_extend_borders(&src);
    Sequence seq(1);
    // Strength 7 passes the row step of 6, so a vertical chroma pass would change the rows.
    mq7_postproc_full(&src, &full, 60);
    mq7_deblock(&src, &deb, 60);
    for (int y = 0; y < 16; y++)
        for (int x : {0, 5, 15}) {
            // Within a row the U values are constant, so a pass along the row returns them
            // unchanged.
            EXPECT_EQ(full.u[y * full.uv_stride + x], y & 1 ? 126 : 120) << y << "," << x;
            // The deblock level also mixes rows, which pulls 120 and 126 towards each other.
            EXPECT_NE(deb.u[y * deb.uv_stride + x], y & 1 ? 126 : 120) << y << "," << x;
        }
    yv12_free_frame_buffer(&src);
    yv12_free_frame_buffer(&full);
    yv12_free_frame_buffer(&deb);
}

TEST(Mq7PostProc, FlatLinesStayFlatThroughEverySmoothingFilter)
{
    Sequence seq(9);
    // 0 and 255 are the ends of the byte range, where a rounding or dither error would wrap or
    // clamp visibly.
    for (int v : {0, 77, 255}) {
        Plane a(40, 30, v), b(40, 30, v);
        mq7_pp_smooth_across(a.p(), b.p(), a.stride, 30, 40, 20);
        EXPECT_EQ(b.mem, a.mem);
        mq7_pp_smooth_across_dither(a.p(), a.stride, 30, 40, 20);
        mq7_pp_smooth_down(a.p(), a.stride, 30, 40, 20);
        // b still holds the flat plane from the first filter, so it serves as the reference for
        // the two in-place filters, border included.
        EXPECT_EQ(a.mem, b.mem) << v;
    }
}

TEST(Mq7PostProc, OnePixelOfTwoHundredKeepsItsWindowUnsmoothed)
{
    Plane src(40, 1, 100), dst(40, 1);
    src.at(20, 0) = 200;
    mq7_pp_smooth_across(src.p(), dst.p(), src.stride, 1, 40, 20);
    // 13 to 27 is 20 - 7 to 20 + 7: the pixels with the bright one at most seven away.
    for (int x = 13; x <= 27; x++) EXPECT_EQ(dst.at(x, 0), src.at(x, 0)) << x;
    EXPECT_EQ(dst.at(5, 0), 100);
}

TEST(Mq7PostProc, DitheredFilterLagsElevenPixelsAndFillsTheBorderWithTheFirst)
{
    std::mt19937 rng(5);
    Sequence seq(2);
    Plane a(48, 4);
    a.randomise(rng, 100, 103); // flat enough to smooth
    // The filter overwrites its input, so the original pixels are kept for the comparison.
    Plane before = a;
    mq7_pp_smooth_across_dither(a.p(), a.stride, 4, 48, 90);
    bool changed = false;
    for (int y = 0; y < 4; y++) {
        // Output lands eleven pixels behind the input: reading 0 to 47 writes -11 to 36. The last
        // eleven pixels, 37 to 47, therefore keep their old values.
        for (int x = 37; x < 48; x++) EXPECT_EQ(a.at(x, y), before.at(x, y));
        // The first eleven outputs fall into the left border and repeat the row's first pixel. A
        // caller needs at least that much writable border.
        for (int x = -11; x < 0; x++) EXPECT_EQ(a.at(x, y), before.at(0, y));
        for (int x = 0; x < 37; x++) changed |= a.at(x, y) != before.at(x, y);
    }
    EXPECT_TRUE(changed);

    // The same lag, now by rows: 40 rows leave 29 to 39 untouched, and rows -11 to -1 receive row
    // 0 of their column.
    Plane d(8, 40);
    d.randomise(rng, 100, 103);
    Plane dbefore = d;
    mq7_pp_smooth_down(d.p(), d.stride, 40, 8, 90);
    for (int x = 0; x < 8; x++) {
        for (int y = 29; y < 40; y++) EXPECT_EQ(d.at(x, y), dbefore.at(x, y));
        for (int y = -11; y < 0; y++) EXPECT_EQ(d.at(x, y), dbefore.at(x, 0));
    }
}

TEST(Mq7PostProc, TwoDitheredCallsDifferTheUnditheredAgree)
{
    std::mt19937 rng(6);
    Plane a(64, 16);
    a.randomise(rng, 60, 66);
    Plane b = a, c = a, d = a;
    {
        // The inner block ends this sequence before the next one registers itself.
        Sequence s1(100);
        mq7_pp_smooth_across_dither(a.p(), a.stride, 16, 64, 90);
    }
    {
        Sequence s2(101);
        mq7_pp_smooth_across_dither(b.p(), b.stride, 16, 64, 90);
    }
    EXPECT_NE(a.mem, b.mem);
    // c and d were copied before any dithering, so the source and both destinations start out
    // equal and the whole planes can be compared, border included.
    mq7_pp_smooth_across(d.p(), c.p(), d.stride, 16, 64, 90);
    Plane e = d;
    mq7_pp_smooth_across(d.p(), e.p(), d.stride, 16, 64, 90);
    EXPECT_EQ(c.mem, e.mem);
}

TEST(Mq7PostProc, ChromaFilterWithThresholdZeroCopies)
{
    std::mt19937 rng(7);
    Plane s(20, 10), d(20, 10);
    s.randomise(rng, 0, 3);
    mq7_pp_filter_chroma(s.p(), d.p(), s.stride, 10, 20, 0);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 20; x++) EXPECT_EQ(d.at(x, y), s.at(x, y));
    Plane s2(20, 1, 50), d2(20, 1);
    // The difference of 2 equals the threshold passed below, which shows that the limit itself
    // still counts as smooth.
    s2.at(10, 0) = 52;
    mq7_pp_filter_chroma(s2.p(), d2.p(), s2.stride, 1, 20, 2);
    // Four neighbours of 50, the centre weighted by four, and 4 for rounding: (4 + 200 + 208) >> 3
    // = 412 >> 3 = 51. An unfiltered pixel would have stayed at 52.
    EXPECT_EQ(d2.at(10, 0), (4 + 50 * 4 + 4 * 52) >> 3);
}

// Entry k of the result says how often lo + k occurs among the 256 entries of dist. Values outside
// lo to hi are not counted.
std::vector<int> value_counts(const int8_t* dist, int lo, int hi)
{
    std::vector<int> counts;
    for (int v = lo; v <= hi; v++) {
        int n = 0;
        for (int k = 0; k < 256; k++) n += dist[k] == v;
        counts.push_back(n);
    }
    return counts;
}

TEST(Mq7PostProc, NoiseDistributions)
{
    Sequence seq(1);
    // The 16 extra bytes hold a repeat of the table's start, which the last check of this test
    // compares.
    int8_t dist[256], samples[MQ7_NOISE_SAMPLES + 16];
    // The return value is the largest noise magnitude. The counts below it add up to 256, the size
    // of the table.
    EXPECT_EQ(mq7_noise_tables(63, dist, samples), 3);
    EXPECT_EQ(value_counts(dist, -3, 3), (std::vector<int>{1, 14, 62, 102, 62, 14, 1}));
    // 257 counted, the last entry (a 5) dropped.
    EXPECT_EQ(mq7_noise_tables(0, dist, samples), 5);
    EXPECT_EQ(value_counts(dist, -5, 5),
              (std::vector<int>{1, 5, 14, 31, 49, 57, 49, 31, 14, 5, 0}));
    EXPECT_EQ(mq7_noise_tables(-27, dist, samples), 6);
    EXPECT_EQ(std::memcmp(samples, samples + MQ7_NOISE_SAMPLES, 16), 0);
}

TEST(Mq7PostProc, NoiseVariantsAgreeWithinTheWidthAndClamp)
{
    // Here width comes before height and the stride follows, whereas the smoothing filters take
    // the stride first, then rows, then columns.
    typedef void (*NoiseFn)(uint8_t*, int, int, int, int);
    const NoiseFn variants[] = {mq7_add_noise_c, mq7_add_noise_mmx, mq7_add_noise_sse2};
    for (int strength : {63, 20, -27}) {
        std::vector<Plane> out;
        for (NoiseFn fn : variants) {
            Plane p(50, 6);
            // Columns cycle through black, white and mid grey, so both clamps and the plain
            // addition are exercised in every row.
            for (int y = 0; y < 6; y++)
                for (int x = 0; x < 50; x++)
                    p.at(x, y) = (uint8_t)(x % 3 == 0 ? 0 : x % 3 == 1 ? 255 : 128);
            // A fresh sequence with the same seed for each variant makes them all draw identical
            // noise.
            Sequence seq(77);
            fn(p.p(), 50, 6, p.stride, strength);
            out.push_back(p);
        }
        // The noise magnitude for the strength; 63 and -27 give the 3 and 6 seen in the
        // distribution test.
        int m = strength == 63 ? 3 : strength == 20 ? 4 : 6;
        // The comparison stops at the width. 50 is a multiple of neither 8 nor 16, so the last
        // group of a vector variant is only partly inside the picture.
        for (size_t k = 1; k < out.size(); k++)
            for (int y = 0; y < 6; y++)
                for (int x = 0; x < 50; x++)
                    ASSERT_EQ(out[k].at(x, y), out[0].at(x, y)) << k << " " << x << "," << y;
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 50; x += 3) {
                EXPECT_LE(out[0].at(x, y), 2 * m); // a 0 became m plus noise, no wrap
                // White is first lowered to 255 - m and then loses at most m more: with m = 3 it
                // stays at 249 or above.
                EXPECT_GE(out[0].at(x + 1, y), 255 - 2 * m);
            }
    }
}

TEST(Mq7PostProc, NoiseOnPlanesWiderThanItsTableStaysInside)
{
    Sequence seq(3);
    Plane p(2400, 3, 128);
    mq7_add_noise_c(p.p(), 2400, 3, p.stride, 40);
    mq7_add_noise_sse2(p.p(), 2400, 3, p.stride, 40);
    mq7_add_noise_mmx(p.p(), 2400, 3, p.stride, 40);
    SUCCEED(); // the sanitizer build checks the reads
}

TEST(Mq7PostProc, DeinterlaceAlternatingRowsAndVariantsAgree)
{
    typedef void (*DeintFn)(const uint8_t*, uint8_t*, int, int, int);
    const DeintFn variants[] = {mq7_deinterlace_plane_c, mq7_deinterlace_plane_mmx,
                                mq7_deinterlace_plane_sse2};
    Plane src(20, 9);
    // Nine rows put a 0 row at both ends, and each inner row lies between two rows of the other
    // value.
    for (int y = 0; y < 9; y++) std::memset(&src.at(0, y), y & 1 ? 200 : 0, 20);
    for (DeintFn fn : variants) {
        Plane dst(20, 9);
        fn(src.p(), dst.p(), 20, 9, src.stride);
        EXPECT_EQ(dst.at(3, 0), 0);
        EXPECT_EQ(dst.at(3, 8), 0);
        // An inner row comes out as an even mix of 0 and 200, whichever of the two it held itself.
        for (int y = 1; y < 8; y++)
            for (int x = 0; x < 20; x++) ASSERT_EQ(dst.at(x, y), 100) << x << "," << y;
    }
    std::mt19937 rng(8);
    // 37 columns leave five over after groups of 8 or 16, so the vector variants have to deal with
    // a partial group.
    Plane r(37, 11);
    r.randomise(rng, 0, 255);
    Plane c(37, 11), m(37, 11), s(37, 11);
    mq7_deinterlace_plane_c(r.p(), c.p(), 37, 11, r.stride);
    mq7_deinterlace_plane_mmx(r.p(), m.p(), 37, 11, r.stride);
    mq7_deinterlace_plane_sse2(r.p(), s.p(), 37, 11, r.stride);
    for (int y = 0; y < 11; y++)
        for (int x = 0; x < 37; x++) {
            ASSERT_EQ(m.at(x, y), c.at(x, y));
            ASSERT_EQ(s.at(x, y), c.at(x, y));
        }
}

TEST(Mq7PostProc, TextDrawsSevenPixelCellsClippedToThePicture)
{
    Plane a(100, 10, 77), b(100, 10, 77);
    mq7_draw_text("F:1", a.p(), a.stride, 100, 10);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 100; x++) {
            uint8_t v = a.at(x, y);
            // Three cells of seven columns plus one closing column make 3 * 7 + 1 = 22. The fill
            // of 77 is neither text nor background, so it marks untouched pixels.
            if (x < 22 && y < 5) {
                EXPECT_TRUE(v == 0 || v == 255) << x << "," << y;
            } else {
                EXPECT_EQ(v, 77) << x << "," << y;
            }
        }
    // F: top row set in columns 0-4.
    for (int x = 0; x < 5; x++) EXPECT_EQ(a.at(x, 0), 255);
    mq7_draw_text("f:1", b.p(), b.stride, 100, 10);
    EXPECT_EQ(a.mem, b.mem);
    Plane c(100, 10, 77);
    // These three characters still take up their cells, with background in the middle row.
    mq7_draw_text("[~\x01", c.p(), c.stride, 100, 10);
    for (int x = 0; x < 22; x++) EXPECT_EQ(c.at(x, 2), 0);
    // A picture narrower than the text: nothing beyond its width or height.
    Plane d(10, 3, 77);
    // Eight characters would need 57 columns, so the picture's edge cuts through the second cell,
    // and its height cuts off the lower two rows of the glyphs.
    mq7_draw_text("ABCDEFGH", d.p(), d.stride, 10, 3);
    for (int y = -36; y < 39; y++)
        for (int x = -36; x < 46; x++)
            if (x >= 10 || y >= 3 || x < 0 || y < 0) {
                ASSERT_EQ(d.at(x, y), 77) << x << "," << y;
            }
}

TEST(Mq7PostProc, ProcessorRuleFillsTheOutputSlots)
{
    WinCpuForced cpu{};
    cpu.id_flag_toggles = 1;
    std::memcpy(cpu.vendor, "GenuineIntel", 13);
    // Leaf 1 has to be reported as present, as it carries the feature bits set in the loop.
    cpu.max_leaf = 1;
    cpu.family = 6;
    struct Case {
        // Bits 23, 25 and 26 of EDX announce MMX, SSE and SSE2. The deblocking pass uses its MMX
        // form in the SSE2 case as well.
        uint32_t edx;
        Mq7AddNoiseFn noise;
        Mq7DeinterlaceFn deinterlace;
        Mq7DeblockDownFn down;
    } cases[] = {
        {(1u << 23) | (1u << 25) | (1u << 26), mq7_add_noise_sse2, mq7_deinterlace_plane_sse2,
         mq7_pp_deblock_down_mmx},
        {(1u << 23) | (1u << 25), mq7_add_noise_mmx, mq7_deinterlace_plane_mmx,
         mq7_pp_deblock_down_mmx},
        {0, mq7_add_noise_c, mq7_deinterlace_plane_c, mq7_pp_deblock_down_c},
    };
    for (const Case& c : cases) {
        cpu.leaf1_edx = c.edx;
        win_cpu_force(&cpu);
        mq7_select_common_dsp();
        EXPECT_EQ(mq7_add_noise, c.noise);
        EXPECT_EQ(mq7_deinterlace_plane, c.deinterlace);
        EXPECT_EQ(mq7_pp_deblock_down, c.down);
    }
    // The forced description is a local of this test, so it is withdrawn first and the slots are
    // then chosen again for the tests that follow.
    win_cpu_force(nullptr);
    mq7_select_common_dsp();
}

} // namespace
