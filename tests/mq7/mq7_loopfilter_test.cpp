// The loop filter: its worked values, its edge routines against each other, and the
// frame walk against the edge routines applied one by one in the documented order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decoder_framework/yv12_buffer.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_loopfilter.h"
#include "tests/mq7/mq7_dsp_columns.h"
#include "tests/mq7/mq7_test_stream.h"
#include "platform/win_cpu.h"

namespace {

// The luma inner-edge routine each column runs: a test checks it after creating its
// decoders, whose global set-up picks the column again from the processor.
const Mq7LfEdgeFn kInnerY[3] = {mq7_lf_inner_vert_edge_c, mq7_lf_inner_vert_edge_mmx,
                                mq7_lf_inner_vert_edges_sse2};

// Sharpness 0 neither shifts nor caps, so 63 comes back whole. A sharpness above 0 shifts the
// level right and then caps it at 9 minus the sharpness, while the lower bound of 1 keeps the
// limit from reaching zero.
TEST(Mq7LoopFilter, InteriorLimitExamples)
{
    EXPECT_EQ(mq7_lf_interior_limit(63, 0), 63);
    EXPECT_EQ(mq7_lf_interior_limit(40, 5), 4); // 40 >> 2 = 10, capped to 9 - 5
    EXPECT_EQ(mq7_lf_interior_limit(1, 1), 1);  // 0, raised to 1
    // Sharpness 3 shifts by one bit only, 20 >> 1 = 10, where sharpness 5 above shifts by two.
    EXPECT_EQ(mq7_lf_interior_limit(20, 3), 6); // 10, capped to 6
}

// The second argument is 1 for a key frame; the reference walk below passes frame_type == 0 for
// it. Level 14 gives 0 on both kinds of frame and 15 already gives 1 on an inter frame, which pins
// the lowest step from both sides.
TEST(Mq7LoopFilter, ThresholdExamples)
{
    EXPECT_EQ(mq7_lf_threshold(20, 1), 1);
    EXPECT_EQ(mq7_lf_threshold(20, 0), 2);
    EXPECT_EQ(mq7_lf_threshold(14, 1), 0);
    EXPECT_EQ(mq7_lf_threshold(14, 0), 0);
    EXPECT_EQ(mq7_lf_threshold(40, 1), 2);
    EXPECT_EQ(mq7_lf_threshold(40, 0), 3);
    EXPECT_EQ(mq7_lf_threshold(15, 0), 1);
}

// Both inputs have 4 in their low three bits, the case where the two taps differ by one. For 124,
// adding 4 passes the signed byte maximum, and 127 >> 3 is 15. The second tap must still be 14, so
// it cannot be worked out separately as (124 + 3) >> 3, which is 15 too.
TEST(Mq7LoopFilter, InnerTapExamples)
{
    int f1, f2;
    mq7_lf_inner_taps(124, &f1, &f2);
    EXPECT_EQ(f1, 15);
    EXPECT_EQ(f2, 14);
    mq7_lf_inner_taps(-4, &f1, &f2);
    EXPECT_EQ(f1, 0);
    EXPECT_EQ(f2, -1);
}

// From level 20 come a macroblock edge limit of 20 + 2 = 22, a luma inner limit of 20 and a chroma
// inner limit of 2 * 20 = 40. The last elements are read in several arrays to show that the value
// fills the whole vector and not just its first byte.
TEST(Mq7LoopFilter, ParameterSetsFollowTheLevel)
{
    mq7_select_lf_column(0);
    Mq7LoopFilterParams p;
    mq7_lf_build_params(&p, 20, 0, 0, 1);
    EXPECT_EQ(p.y_mb_limit[0], 22);
    EXPECT_EQ(p.y_inner_limit[15], 20);
    EXPECT_EQ(p.uv_inner_limit[7], 40);
    EXPECT_EQ(p.uv_mb_limit[0], 22);
    // 2 is the inter-frame threshold for level 20; a key frame would have 1.
    EXPECT_EQ(p.y_mb_threshold[3], 2);
    EXPECT_EQ(p.mb_vert, mq7_lf_simple_vert_edge_c);
    EXPECT_EQ(p.inner_horiz_uv, mq7_lf_simple_horiz_edge_c);
}

typedef Mq7LoopFilterEdgeFn EdgeFn;

// One limit repeated in 16 bytes, the form in which the edge routines take their limits. The
// 16-byte alignment lets SSE2 code use aligned loads. The bytes are signed, so values must stay
// within 127; the largest level, 63, doubled for chroma gives 126.
struct alignas(16) Vec {
    int8_t b[16];
    explicit Vec(int v) { std::memset(b, v, 16); }
};

// An 8-pixel-deep vertical edge of 16 rows inside a 32 x 32 area; q0 at column 16.
struct EdgeArea {
    uint8_t px[32 * 32];
    // Row 8, column 16: the edge covers rows 8 to 23, with 8 untouched rows above and below that
    // reveal a routine running too far.
    uint8_t* q0_vert() { return px + 8 * 32 + 16; }
    // Row 16, column 8: the same edge turned, covering columns 8 to 23, with p0 in row 15.
    uint8_t* q0_horiz() { return px + 16 * 32 + 8; }
};

// The rows on each side are flat, so the interior differences are zero and only the step across
// the edge can decide. With a limit of 10, a step of 10 must be filtered and one of 11 left alone.
// This fixes the comparison as inclusive and made on the plain difference of the two edge pixels.
TEST(Mq7LoopFilter, DifferenceEqualToTheLimitIsFilteredOneAboveIsNot)
{
    const EdgeFn routines[] = {mq7_lf_inner_horiz_edge_c,  mq7_lf_mb_horiz_edge_c,
                               mq7_lf_simple_horiz_edge_c, mq7_lf_inner_horiz_edge_mmx,
                               mq7_lf_mb_horiz_edge_mmx,   mq7_lf_inner_horiz_edges_sse2};
    for (EdgeFn fn : routines) {
        for (int diff = 10; diff <= 11; diff++) {
            EdgeArea a;
            for (int r = 0; r < 32; r++) std::memset(a.px + r * 32, r < 16 ? 100 : 100 + diff, 32);
            Vec e(10), i(20), t(5);
            fn(a.q0_horiz(), 32, e.b, i.b, t.b, 2);
            // One column is enough, since every column holds the same values. Either side of the
            // edge may move, so both are compared with what was written.
            bool changed = a.px[15 * 32 + 8] != 100 || a.px[16 * 32 + 8] != 100 + diff;
            EXPECT_EQ(changed, diff == 10) << "difference " << diff;
        }
    }
}

// Fills the area with noise around a base value and a step of -40 to 39 at the middle row and the
// middle column, so the same area serves horizontal and vertical edges. The spread of 1 to 24
// makes some areas nearly flat and others rough enough to fail the interior limit.
void fill_random_edge(std::mt19937& rng, EdgeArea* a)
{
    int base = (int)(rng() % 256);
    int spread = 1 + (int)(rng() % 24);
    int step = (int)(rng() % 80) - 40;
    for (int r = 0; r < 32; r++)
        for (int c = 0; c < 32; c++) {
            // The step is added in two diagonally opposite quarters, so its sign flips halfway
            // along each edge and one call sees both directions. Clamping rather than wrapping
            // produces runs of 0 and 255, which exercise the saturating arithmetic.
            int v = base + (int)(rng() % spread) - spread / 2 + ((r >= 16) != (c >= 16) ? step : 0);
            a->px[r * 32 + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

// A C routine and the SIMD routine that must match it. The count is in units of 8 pixels along the
// edge: 2 for a 16-pixel luma edge, 1 for an 8-pixel chroma edge.
struct Pair {
    EdgeFn c, simd;
    bool vertical;
    int count;
};

TEST(Mq7LoopFilter, SimdRoutinesGiveTheBytesOfTheirCTwinsOnRandomEdges)
{
    const Pair pairs[] = {
        {mq7_lf_inner_horiz_edge_c, mq7_lf_inner_horiz_edge_mmx, false, 2},
        {mq7_lf_inner_horiz_edge_c, mq7_lf_inner_horiz_edge_mmx, false, 1},
        {mq7_lf_inner_vert_edge_c, mq7_lf_inner_vert_edge_mmx, true, 2},
        {mq7_lf_inner_vert_edge_c, mq7_lf_inner_vert_edge_mmx, true, 1},
        {mq7_lf_mb_horiz_edge_c, mq7_lf_mb_horiz_edge_mmx, false, 2},
        {mq7_lf_mb_vert_edge_c, mq7_lf_mb_vert_edge_mmx, true, 2},
        {mq7_lf_mb_vert_edge_c, mq7_lf_mb_vert_edge_mmx, true, 1},
        {mq7_lf_inner_horiz_edge_c, mq7_lf_inner_horiz_edges_sse2, false, 2},
        {mq7_lf_inner_vert_edge_c, mq7_lf_inner_vert_edges_sse2, true, 2},
    };
    // The fixed seed makes a failing case repeatable. The generator runs on from pair to pair, so
    // the pairs see different edges.
    std::mt19937 rng(7);
    for (const Pair& p : pairs) {
        int filtered = 0;
        for (int n = 0; n < 3000; n++) {
            EdgeArea a, b;
            fill_random_edge(rng, &a);
            // The copy has to be taken before either routine runs, because both filter in place.
            b = a;
            Vec e(rng() % 127), i(rng() % 64), t(rng() % 4);
            uint8_t* sa = p.vertical ? a.q0_vert() : a.q0_horiz();
            uint8_t* sb = p.vertical ? b.q0_vert() : b.q0_horiz();
            EdgeArea before = a;
            p.c(sa, 32, e.b, i.b, t.b, p.count);
            p.simd(sb, 32, e.b, i.b, t.b, p.count);
            // The whole 32 x 32 area is compared, so a SIMD routine that writes beyond its edge
            // fails even when the edge itself is right.
            ASSERT_EQ(std::memcmp(a.px, b.px, sizeof a.px), 0) << "case " << n;
            filtered += std::memcmp(a.px, before.px, sizeof a.px) != 0;
        }
        EXPECT_GT(filtered, 500); // the cases reach the filters, not only the masks
    }
}

// The left side repeats 90, 99, 108, 117, so p0 is 117 against a q0 of 110, a step of 7 that
// passes the limit of 30. The neighbours on the left differ by 9 and more, which an interior limit
// of zero would reject. The change expected at the end therefore also shows that the simple filter
// ignores its interior and threshold arguments.
TEST(Mq7LoopFilter, SimpleFilterChangesOnlyTheTwoPixelsAtTheEdge)
{
    EdgeArea a;
    for (int r = 0; r < 32; r++)
        for (int c = 0; c < 32; c++) a.px[r * 32 + c] = (uint8_t)(c < 16 ? 90 + (c & 3) * 9 : 110);
    EdgeArea before = a;
    Vec e(30), unused(0);
    mq7_lf_simple_vert_edge_c(a.q0_vert(), 32, e.b, unused.b, unused.b, 2);
    for (int r = 0; r < 32; r++)
        for (int c = 0; c < 32; c++) {
            // A count of 2 covers rows 8 to 23, and only p0 and q0 in those rows may change.
            bool edge = r >= 8 && r < 24 && (c == 15 || c == 16);
            if (!edge) {
                EXPECT_EQ(a.px[r * 32 + c], before.px[r * 32 + c]) << r << "," << c;
            }
        }
    EXPECT_NE(a.px[8 * 32 + 16], 110);
}

// A frame state with a synthetic picture and macroblock grid.
struct Frame {
    std::unique_ptr<Mq7Decoder, void (*)(Mq7Decoder*)> dec{mq7d_create(), mq7d_destroy};
    Mq7FrameState* fs() { return &dec->fs; }
    Frame(int w, int h, uint32_t seed)
    {
        // ASSERT cannot be used in a constructor because it returns from the function, so a failed
        // allocation is only recorded here.
        EXPECT_EQ(mq7_alloc_frame_buffers(fs(), w, h), 0);
        // Any value but 0 is an inter frame, which selects the higher thresholds. The reference
        // walk reads the same field, so both sides of a comparison use one threshold.
        fs()->frame_type = 1;
        std::mt19937 rng(seed);
        Yv12Buffer* b = &fs()->last;
        // Blocky content: flat 4x4 blocks with small noise, so that most edges pass the masks.
        auto plane = [&](uint8_t* p, int pw, int ph, int stride) {
            // Block counts are rounded up so that a plane whose size is not a multiple of 4 still
            // finds a value for its last partial block.
            std::vector<int> block(((pw + 3) / 4) * ((ph + 3) / 4));
            // Values of 60 to 179 plus noise of 0 to 4 reach at most 183, so the cast to a byte
            // never wraps.
            for (int& v : block) v = 60 + (int)(rng() % 120);
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++)
                    p[y * stride + x] =
                        (uint8_t)(block[(y / 4) * ((pw + 3) / 4) + x / 4] + (int)(rng() % 5));
        };
        // The three planes draw from one generator in turn, so equal sizes and seeds give equal
        // pictures. The comparison of two frames below depends on that.
        plane(b->y, b->y_width, b->y_height, b->y_stride);
        plane(b->u, b->uv_width, b->uv_height, b->uv_stride);
        plane(b->v, b->uv_width, b->uv_height, b->uv_stride);
        yv12_extend_borders(b);
    }
    // Returns the whole allocation, borders included, so a stray write outside the picture shows
    // up in a comparison as well.
    std::vector<uint8_t> bytes() const
    {
        const Yv12Buffer* b = &dec->fs.last;
        return std::vector<uint8_t>(b->allocation, b->allocation + b->frame_size);
    }
};

// The walk written out with the C routines: left, top, inner horizontal, inner vertical.
void reference_walk(Mq7Decoder* dec, int level, int sharpness)
{
    Mq7FrameState* fs = &dec->fs;
    Yv12Buffer* b = &fs->last;
    Vec interior(mq7_lf_interior_limit(level, sharpness)),
        th(mq7_lf_threshold(level, fs->frame_type == 0));
    // These are built once for the whole frame, with the same sums that the parameter test checks:
    // level + 2, level and 2 * level.
    Vec mb_limit(level + 2), y_inner(level), uv_inner(2 * level);
    // Macroblocks go in raster order, each with all its edges before the next. Filtering a left or
    // top edge reads and changes pixels its neighbour has already filtered, so another order would
    // give other bytes.
    for (int r = 0; r < fs->mb_rows; r++)
        for (int c = 0; c < fs->mb_cols; c++) {
            const Mq7MbInfo* mi = fs->mb_info + r * fs->mb_info_stride + c;
            int lv = level;
            // Segment feature 1 replaces the frame level for a macroblock that carries it.
            if (dec->segment_enabled[1] && mi->segment_present[1])
                lv = (int)dec->segment_values[1][mi->segment_index[1]];
            // Level zero skips the macroblock altogether, its left and top edges included.
            if (lv == 0) continue;
            EXPECT_EQ(lv, level) << "the reference walk knows one level";
            uint8_t* y = b->y + 16 * r * b->y_stride + 16 * c;
            uint8_t* u = b->u + 8 * r * b->uv_stride + 8 * c;
            uint8_t* v = b->v + 8 * r * b->uv_stride + 8 * c;
            int ys = b->y_stride, uvs = b->uv_stride;
            // The first column has no left neighbour and the first row none above, so the frame's
            // outer edges are not touched.
            if (c > 0) {
                mq7_lf_mb_vert_edge_c(y, ys, mb_limit.b, interior.b, th.b, 2);
                mq7_lf_mb_vert_edge_c(u, uvs, mb_limit.b, interior.b, th.b, 1);
                mq7_lf_mb_vert_edge_c(v, uvs, mb_limit.b, interior.b, th.b, 1);
            }
            if (r > 0) {
                mq7_lf_mb_horiz_edge_c(y, ys, mb_limit.b, interior.b, th.b, 2);
                mq7_lf_mb_horiz_edge_c(u, uvs, mb_limit.b, interior.b, th.b, 1);
                mq7_lf_mb_horiz_edge_c(v, uvs, mb_limit.b, interior.b, th.b, 1);
            }
            // Luma has inner edges at 4, 8 and 12. A chroma block is 8 pixels wide and high and
            // has just the one at 4.
            for (int k = 4; k < 16; k += 4)
                mq7_lf_inner_horiz_edge_c(y + k * ys, ys, y_inner.b, interior.b, th.b, 2);
            mq7_lf_inner_horiz_edge_c(u + 4 * uvs, uvs, uv_inner.b, interior.b, th.b, 1);
            mq7_lf_inner_horiz_edge_c(v + 4 * uvs, uvs, uv_inner.b, interior.b, th.b, 1);
            // The inner vertical edges cross the horizontal ones already filtered, so swapping the
            // two groups would change the pixels near each crossing.
            for (int k = 4; k < 16; k += 4)
                mq7_lf_inner_vert_edge_c(y + k, ys, y_inner.b, interior.b, th.b, 2);
            mq7_lf_inner_vert_edge_c(u + 4, uvs, uv_inner.b, interior.b, th.b, 1);
            mq7_lf_inner_vert_edge_c(v + 4, uvs, uv_inner.b, interior.b, th.b, 1);
        }
}

TEST(Mq7LoopFilter, FrameWalkMatchesTheEdgeRoutinesInOrder)
{
    mq7_select_lf_column(0);
    Frame a(64, 48, 1), b(64, 48, 1);
    // Without equal starting pictures, the comparison after filtering would prove nothing.
    ASSERT_EQ(a.bytes(), b.bytes());
    std::vector<uint8_t> before = a.bytes();
    mq7_loop_filter_frame(a.fs(), a.dec.get(), 30, 2);
    reference_walk(b.dec.get(), 30, 2);
    EXPECT_EQ(a.bytes(), b.bytes());
    // Guards against both walks agreeing because neither of them did anything.
    EXPECT_NE(a.bytes(), before);
}

TEST(Mq7LoopFilter, FrameBordersAreNeverFiltered)
{
    for (int column = 0; column < 3; column++) {
        Mq7Column forced(kMq7Columns[column]);
        Frame f(48, 32, 3);
        // If creating the decoder had undone the forced choice, the loop could test one column
        // three times and still pass.
        ASSERT_EQ(mq7_lf_inner_vert_edges_y, kInnerY[column]);
        Yv12Buffer* b = &f.fs()->last;
        // A strong step into the border: a filter across the frame edge would smooth it.
        for (int y = -4; y < b->y_height + 4; y++)
            for (int x = -4; x < 0; x++) {
                b->y[y * b->y_stride + x] = 0;
                // With x from -1 down to -4 this reaches columns width to width + 3, the mirror
                // image of the left border.
                b->y[y * b->y_stride + b->y_width - 1 - x] = 0;
            }
        // Four full strides starting at row -4, column -4, which take in the rows just above the
        // picture.
        std::vector<uint8_t> border(b->y - 4 * b->y_stride - 4,
                                    b->y - 4 * b->y_stride - 4 + 4 * b->y_stride);
        // The frame filter must also leave border extension to its caller: extending here would
        // overwrite the zeros with picture values and fail the checks below.
        mq7_loop_filter_frame(f.fs(), f.dec.get(), 63, 0);
        for (int y = 0; y < b->y_height; y++)
            for (int x = -4; x < 0; x++) EXPECT_EQ(b->y[y * b->y_stride + x], 0);
        std::vector<uint8_t> after(b->y - 4 * b->y_stride - 4,
                                   b->y - 4 * b->y_stride - 4 + 4 * b->y_stride);
        EXPECT_EQ(border, after);
    }
}

// The 24 macroblocks mix three cycles: no own level on every fifth, one of four segment levels by
// i % 4, and field filtering on every third. Macroblock 0 uses the frame level 30 with fields, 1
// has level 45 without, 3 has level 63 with fields, and 6 has level 0, so skipping is mixed in
// too.
TEST(Mq7LoopFilter, ColumnsAgreeOnWholeFramesWithSegmentsAndFields)
{
    std::vector<uint8_t> results[3];
    for (int column = 0; column < 3; column++) {
        Mq7Column forced(kMq7Columns[column]);
        Frame f(96, 64, 11);
        ASSERT_EQ(mq7_lf_inner_vert_edges_y, kInnerY[column]);
        Mq7Decoder* dec = f.dec.get();
        dec->segment_enabled[1] = 1;
        dec->segment_values[1][0] = 20;
        dec->segment_values[1][1] = 45;
        dec->segment_values[1][2] = 0;
        dec->segment_values[1][3] = 63;
        dec->segment_enabled[3] = 1;
        dec->segment_values[3][1] = 2u << 3; // fields as destination
        for (int i = 0; i < f.fs()->mb_count; i++) {
            // Turns the running number into a row and a column, since the info rows are
            // mb_info_stride apart, which need not equal mb_cols.
            Mq7MbInfo* mi = f.fs()->mb_info + (i / f.fs()->mb_cols) * f.fs()->mb_info_stride +
                            i % f.fs()->mb_cols;
            mi->segment_present[1] = i % 5 != 0;
            mi->segment_index[1] = (uint8_t)(i % 4);
            mi->segment_present[3] = i % 3 == 0;
            mi->segment_index[3] = 1;
        }
        mq7_loop_filter_frame(f.fs(), dec, 30, 1);
        results[column] = f.bytes();
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

TEST(Mq7LoopFilter, SegmentOfLevelZeroStaysUnfiltered)
{
    mq7_select_lf_column(0);
    Frame f(32, 32, 5);
    Mq7Decoder* dec = f.dec.get();
    dec->segment_enabled[1] = 1;
    dec->segment_values[1][2] = 0;
    dec->segment_values[1][0] = 40;
    Mq7FrameState* fs = f.fs();
    for (int i = 0; i < 4; i++) {
        Mq7MbInfo* mi = fs->mb_info + (i / 2) * fs->mb_info_stride + i % 2;
        mi->segment_present[1] = 1;
        // Macroblock 3, at row 1 and column 1, gets segment 2 with level 0; the other three get
        // level 40.
        mi->segment_index[1] = i == 3 ? 2 : 0;
    }
    Yv12Buffer* b = &fs->last;
    std::vector<uint8_t> inside;
    auto mb3 = [&]() {
        std::vector<uint8_t> v;
        // The inner area of macroblock (1, 1), away from the edges its neighbours filter.
        for (int y = 20; y < 29; y++)
            for (int x = 20; x < 29; x++) v.push_back(b->y[y * b->y_stride + x]);
        return v;
    };
    std::vector<uint8_t> before = mb3();
    std::vector<uint8_t> all_before = f.bytes();
    mq7_loop_filter_frame(fs, dec, 40, 0);
    EXPECT_EQ(mb3(), before);
    // The rest of the picture has to change, or a filter that did nothing at all would pass.
    EXPECT_NE(f.bytes(), all_before);
}

TEST(Mq7LoopFilter, FieldTopEdgeFiltersEachFieldAgainstItsOwnFieldAbove)
{
    mq7_select_lf_column(0);
    Frame f(16, 32, 9);
    Mq7Decoder* dec = f.dec.get();
    Mq7FrameState* fs = f.fs();
    Yv12Buffer* b = &fs->last;
    // Even rows 100, odd rows 160 in the top macroblock; the bottom one 104 and 164: each
    // field has a small step at the macroblock edge, the frame rows a large one.
    for (int y = 0; y < 32; y++)
        std::memset(b->y + y * b->y_stride, (y & 1 ? 160 : 100) + (y >= 16 ? 4 : 0), 16);
    dec->segment_enabled[3] = 1;
    dec->segment_values[3][0] = 2u << 3;
    fs->mb_info[fs->mb_info_stride].segment_present[3] = 1;
    fs->mb_info[fs->mb_info_stride].segment_index[3] = 0;
    Frame g(16, 32, 9);
    for (int y = 0; y < 32; y++)
        std::memset(g.fs()->last.y + y * g.fs()->last.y_stride,
                    (y & 1 ? 160 : 100) + (y >= 16 ? 4 : 0), 16);
    Mq7LoopFilterParams p;
    // Level 20 gives a macroblock edge limit of 22. Within a field the step is 4 and passes;
    // between frame rows 15 and 16 it is 160 - 104 = 56 and would be rejected, so movement in
    // these rows can only come from filtering by field.
    mq7_lf_build_params(&p, 20, 0, 0, 0);
    mq7_lf_mb_top_edge_field(b->y + 16 * b->y_stride, b->u + 8 * b->uv_stride,
                             b->v + 8 * b->uv_stride, b->y_stride, b->uv_stride, &p);
    // Row 16 (even) moved toward row 14's 100, row 17 (odd) toward row 15's 160.
    EXPECT_LT(b->y[16 * b->y_stride], 104);
    EXPECT_LT(b->y[17 * b->y_stride], 164);
    EXPECT_GT(b->y[14 * b->y_stride], 100);
    EXPECT_GT(b->y[15 * b->y_stride], 160);
    // Both fields have the same step of 4 and differ only in brightness, so their last rows must
    // move by the same amount.
    EXPECT_EQ(b->y[15 * b->y_stride] - 160, b->y[14 * b->y_stride] - 100);
}

// Forces processor descriptions and checks which routines the selection installs. Bits 23, 25 and
// 26 of the leaf 1 EDX register report MMX, SSE and SSE2. SSE without SSE2 stays on the MMX
// routines, and no bits at all means C.
TEST(Mq7LoopFilter, ProcessorRulePicksTheColumn)
{
    WinCpuForced cpu{};
    cpu.id_flag_toggles = 1;
    // 13 bytes are the 12 letters and the terminating zero.
    std::memcpy(cpu.vendor, "GenuineIntel", 13);
    cpu.max_leaf = 1;
    cpu.family = 6;
    struct Case {
        uint32_t edx;
        Mq7LfEdgeFn y_inner, uv_inner, mb;
    } cases[] = {
        {(1u << 23) | (1u << 25) | (1u << 26), mq7_lf_inner_vert_edges_sse2,
         mq7_lf_inner_vert_edge_sse2, mq7_lf_mb_vert_edge_sse2},
        {(1u << 23) | (1u << 25), mq7_lf_inner_vert_edge_mmx, mq7_lf_inner_vert_edge_mmx,
         mq7_lf_mb_vert_edge_mmx},
        {1u << 23, mq7_lf_inner_vert_edge_mmx, mq7_lf_inner_vert_edge_mmx, mq7_lf_mb_vert_edge_mmx},
        {0, mq7_lf_inner_vert_edge_c, mq7_lf_inner_vert_edge_c, mq7_lf_mb_vert_edge_c},
    };
    for (const Case& c : cases) {
        cpu.leaf1_edx = c.edx;
        win_cpu_force(&cpu);
        // The routine pointers are set only when the selection runs, so it has to follow each
        // forced description.
        mq7_select_dsp();
        EXPECT_EQ(mq7_lf_inner_vert_edges_y, c.y_inner);
        EXPECT_EQ(mq7_lf_inner_vert_edges_uv, c.uv_inner);
        EXPECT_EQ(mq7_lf_mb_vert_edge, c.mb);
        // The simple filter stays with the C routine whichever processor is described.
        EXPECT_EQ(mq7_lf_simple_slots[0], mq7_lf_simple_vert_edge_c);
    }
    // Dropping the forced description is not enough: the pointers still hold the last case, plain
    // C, until the selection runs again for the tests that follow.
    win_cpu_force(nullptr);
    mq7_select_dsp();
}

// A stream decoded with the filter off and filtered afterwards by the walk above matches
// the decoder's own filtered frames.
TEST(Mq7LoopFilter, DecoderFiltersItsStreamAsTheEdgeRoutinesDo)
{
    mq7_select_dsp();
    Mq7TestStreamOptions o;
    o.width = 80;
    o.height = 48;
    o.frames = 5;
    o.filter_level = 34;
    // Key and inter frames carry different levels, so the walk has to take the level from each
    // decoded frame.
    o.inter_filter_level = 22;
    o.sharpness = 3;
    auto frames = mq7_test_stream(o);
    ASSERT_EQ(frames.size(), 5u);
    std::unique_ptr<Mq7Decoder, void (*)(Mq7Decoder*)> a(mq7d_create(), mq7d_destroy),
        b(mq7d_create(), mq7d_destroy);
    for (size_t n = 0; n < frames.size(); n++) {
        Yv12Buffer out_a{}, out_b{};
        ASSERT_EQ(mq7d_decode_frame(a.get(), (unsigned)frames[n].size(), frames[n].data(), &out_a),
                  0);
        Mq7LoopFilterFrameFn filter = mq7_loop_filter_frame_slot;
        // An empty slot makes the decoder skip filtering. The slot is global, so it is put back
        // right after the call and before the result is asserted: a failed ASSERT leaves the test
        // at once and would otherwise leave filtering off for later tests.
        mq7_loop_filter_frame_slot = nullptr;
        int rc = mq7d_decode_frame(b.get(), (unsigned)frames[n].size(), frames[n].data(), &out_b);
        mq7_loop_filter_frame_slot = filter;
        ASSERT_EQ(rc, 0);
        std::vector<uint8_t> unfiltered(b->fs.last.allocation,
                                        b->fs.last.allocation + b->fs.last.frame_size);
        reference_walk(b.get(), b->fs.filter_level, b->fs.sharpness);
        EXPECT_NE(std::memcmp(unfiltered.data(), b->fs.last.allocation, unfiltered.size()), 0)
            << "frame " << n;
        // The next frame predicts from this picture and may reach into its borders, so they are
        // rebuilt from the filtered pixels. The comparison below covers them as well.
        yv12_extend_borders(&b->fs.last);
        // The golden frame must hold the filtered picture too, or later frames predicted from it
        // would drift away from the first decoder.
        if (b->fs.golden_refresh) yv12_copy_frame(&b->fs.last, &b->fs.golden);
        const Yv12Buffer &la = a->fs.last, &lb = b->fs.last;
        EXPECT_EQ(std::memcmp(la.allocation, lb.allocation, (size_t)la.frame_size), 0)
            << "frame " << n;
    }
}

TEST(Mq7LoopFilter, ColumnsAgreeOnDecodedStreams)
{
    mq7_select_dsp();
    for (int filter_type : {0, 1}) {
        Mq7TestStreamOptions o;
        o.width = 96;
        o.height = 64;
        o.frames = 4;
        o.filter_level = 45;
        o.inter_filter_level = 17;
        o.sharpness = 2;
        o.filter_type = filter_type;
        o.seed = 3 + filter_type;
        auto frames = mq7_test_stream(o);
        ASSERT_EQ(frames.size(), 4u);
        std::vector<std::vector<uint8_t>> pictures[3];
        for (int column : {MQ7_DSP_C, MQ7_DSP_MMX, MQ7_DSP_SSE2}) {
            Mq7Column forced(kMq7Columns[column]);
            // Each column decodes the stream from the start with its own decoder. Its filtered
            // pictures are the references for its later frames, so a single wrong byte can spread
            // and is more likely to be noticed.
            std::unique_ptr<Mq7Decoder, void (*)(Mq7Decoder*)> dec(mq7d_create(), mq7d_destroy);
            ASSERT_EQ(mq7_lf_inner_vert_edges_y, kInnerY[column]);
            for (const auto& f : frames) {
                Yv12Buffer out{};
                ASSERT_EQ(mq7d_decode_frame(dec.get(), (unsigned)f.size(), f.data(), &out), 0);
                pictures[column].emplace_back(out.allocation, out.allocation + out.frame_size);
            }
        }
        EXPECT_EQ(pictures[MQ7_DSP_C], pictures[MQ7_DSP_MMX]) << "filter type " << filter_type;
        EXPECT_EQ(pictures[MQ7_DSP_C], pictures[MQ7_DSP_SSE2]) << "filter type " << filter_type;
    }
    mq7_select_dsp();
}

} // namespace
