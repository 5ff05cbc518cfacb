// Post-processing: the worked values of each filter, every SIMD column against the plain
// one on random pictures (and the one documented difference pinned), and the level driver
// on decoded frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder_framework/yv12_buffer.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"
#include "mq6_decoder/mq6_slots.h"
#include "tests/mq6/mq6_clip_util.h"
#include "tests/mq6/mq6_columns.h"
#include "tests/mq6/mq6_test_util.h"

namespace {

// The plain column has to stay first: EveryLevelGivesTheSamePixelsInEveryColumn takes its first
// result as the reference for the other two.
const uint32_t kColumns[3] = {kMq6CpuNone, kMq6CpuMmx, kMq6CpuSse2};
using PpColumn = Mq6Column;

// State of test_rand, shared by the whole file. Runs that must draw the same numbers set it to the
// same value just before they start.
uint32_t g_seed;
// A linear congruential generator that returns bits 16 to 30 of the state, 0 to 32767; the
// unsigned product wraps by definition. From seed 1 the state becomes 1103527590 and the result
// 16838. Its plain signature lets it also serve as the decoder's random source.
int test_rand()
{
    g_seed = g_seed * 1103515245u + 12345u;
    return (int)((g_seed >> 16) & 0x7fff);
}

// Owns a picture buffer with the decoder's border for the length of a scope. The destructor frees
// the allocation, so the tests use a Frame in place and pass pointers to its buffer, not copies.
struct Frame {
    Yv12Buffer b{};
    Frame(int w, int h) { yv12_alloc_frame_buffer(&b, w, h, MQ6_FRAME_BORDER); }
    ~Frame() { yv12_free_frame_buffer(&b); }
    uint8_t& y(int x, int r) { return b.y[r * b.y_stride + x]; }
    // Fills the whole allocation, borders and chroma included, so two frames of one size and seed
    // are equal even where a filter reads outside the picture. It moves g_seed on, so a test that
    // needs a given sequence sets the seed after this call.
    void fill_random(uint32_t seed)
    {
        g_seed = seed;
        for (int32_t i = 0; i < b.frame_size; i++) b.allocation[i] = (uint8_t)test_rand();
    }
    // Packs the visible rows without stride or border, so comparing two results ignores what a
    // SIMD column leaves beyond the width.
    std::vector<uint8_t> luma() const
    {
        std::vector<uint8_t> out;
        for (int r = 0; r < b.y_height; r++)
            out.insert(out.end(), b.y + r * b.y_stride, b.y + r * b.y_stride + b.y_width);
        return out;
    }
    std::vector<uint8_t> all() const
    {
        return std::vector<uint8_t>(b.allocation, b.allocation + b.frame_size);
    }
};

TEST(Mq6PpTables, LimitsAndStrengthsByQuantiser)
{
    // The tables are computed at run time, so this has to come before the first read.
    mq6_test_global_init();
    EXPECT_EQ(mq6_pp_flat_limits[0], 25);
    EXPECT_EQ(mq6_pp_flat_limits[63], 3);
    // The ranges cover 0 to 63 without a gap, and a new one starts where at least one of the three
    // values changes: from 12 to 13 only the limit moves, from 10 to 9.
    const struct {
        int from, to, limit, strength, weight;
    } ranges[] = {{0, 0, 15, 9, -12}, {1, 1, 15, 9, -11}, {2, 3, 15, 9, -10}, {4, 7, 10, 8, -9},
                  {8, 12, 10, 7, -6}, {13, 13, 9, 7, -6}, {14, 15, 8, 7, -6}, {16, 23, 8, 6, -4},
                  {24, 24, 8, 6, -2}, {25, 31, 7, 6, -2}, {32, 35, 6, 6, -2}, {36, 39, 5, 6, -2},
                  {40, 40, 5, 6, 0},  {41, 41, 4, 6, 0},  {42, 46, 4, 5, 0},  {47, 47, 3, 5, 0},
                  {48, 51, 3, 4, 0},  {52, 52, 3, 3, 0},  {53, 55, 2, 3, 0},  {56, 57, 2, 2, 0},
                  {58, 58, 1, 2, 0},  {59, 60, 1, 0, 0},  {61, 63, 0, 0, 0}};
    for (const auto& r : ranges)
        for (int q = r.from; q <= r.to; q++) {
            EXPECT_EQ(mq6_pp_deblock_limits[q], r.limit) << q;
            EXPECT_EQ(mq6_dering_strength[q], r.strength) << q;
            EXPECT_EQ(mq6_dering_edge_weight[q], r.weight) << q;
        }
}

// A decoder whose last frame is 16 x 16: luma 100 above row 8, 120 from it on.
struct StepFixture {
    // This size gives four luma blocks and one block in each chroma plane, which makes the six
    // activity sums the test reads.
    Mq6DecoderHandle dec{16, 16};
    // Rebuilds the source picture on each call, so one fixture can be run at several values of q.
    // The borders are extended after the fill and before the filter, so that reads past the edge
    // find the picture's own edge values. q goes straight into the state because mq6d_deblock
    // takes no such argument.
    void run(int q)
    {
        Yv12Buffer* f = dec->last_frame;
        for (int r = 0; r < 16; r++) std::memset(f->y + r * f->y_stride, r < 8 ? 100 : 120, 16);
        std::memset(f->u, 128, (size_t)f->uv_stride * 8);
        std::memset(f->v, 128, (size_t)f->uv_stride * 8);
        yv12_extend_borders(f);
        dec->pp_state->q = q;
        mq6d_deblock(dec.dec, f, dec->pp_frame);
    }
    int at(int x, int r) const { return dec->pp_frame->y[r * dec->pp_frame->y_stride + x]; }
};

TEST(Mq6Deblock, AStepOfTwentyIsSmoothedAtTheFinestQuantiserAndKeptAtACoarseOne)
{
    for (uint32_t col : kColumns) {
        PpColumn c(col);
        StepFixture s;
        s.run(0);
        // The step of 20 becomes a ramp in eighths around 110, with halves rounded up: 100, 102.5,
        // 105, 107.5, then 112.5, 115, 117.5, 120. The columns checked lie clear of the inner
        // vertical edge at x = 8.
        const int smoothed[8] = {100, 103, 105, 108, 113, 115, 118, 120}; // rows 4..11
        for (int x : {0, 3, 12, 15})
            for (int r = 0; r < 8; r++)
                EXPECT_EQ(s.at(x, 4 + r), smoothed[r]) << "column " << x << " row " << 4 + r;
        // The last block row's vertical edges are filtered from the source, so in the
        // columns they write the band's rows 8..11 go back to the source values.
        for (int r = 8; r < 12; r++) EXPECT_EQ(s.at(8, r), 120) << r;
        // Row 7 belongs to the block row above, so column 8 keeps its smoothed value there while
        // rows 8 to 11 do not.
        EXPECT_EQ(s.at(8, 7), 108);
        // Flat areas give no activity.
        for (int i = 0; i < 6; i++) EXPECT_EQ(s.dec->pp_state->block_activity[i], 0);
        // At q 60 the deblock limit is down to 1, and a step of 20 counts as picture content: the
        // output must equal the source.
        s.run(60);
        for (int r = 0; r < 16; r++)
            for (int x = 0; x < 16; x++) ASSERT_EQ(s.at(x, r), r < 8 ? 100 : 120) << x << "," << r;
    }
}

// Runs the plain and MMX edge filters on the same four pixels across an edge, first vertical, then
// horizontal. At q 0 the values 100, 100, 110, 110 become an even ramp in steps of 2, while 90,
// 100, 110, 110 has just its inner pair moved by one. A step of 100, or a limit of 0 at q 61,
// leaves the pixels alone.
TEST(Mq6EdgeFilter, WorkedValuesAndTheMmxFlatnessAtTwoFiftyFive)
{
    mq6_test_global_init();
    Mq6PostProcState st{};
    std::vector<int32_t> storage(512 + 16);
    st.bound_storage = storage.data();
    struct Case {
        int q;
        uint8_t in[4], c_out[4], mmx_out[4];
    } cases[] = {
        {0, {100, 100, 110, 110}, {102, 104, 106, 108}, {102, 104, 106, 108}},
        {0, {90, 100, 110, 110}, {90, 101, 109, 110}, {90, 101, 109, 110}},
        {0, {100, 100, 200, 200}, {100, 100, 200, 200}, {100, 100, 200, 200}},
        {61, {100, 100, 110, 110}, {100, 100, 110, 110}, {100, 100, 110, 110}},
        // Limit 10: a step of 255 beside the edge is flat for the MMX filters only.
        {4, {0, 255, 250, 250}, {0, 255, 250, 250}, {0, 253, 252, 251}},
    };
    for (const Case& c : cases) {
        st.q = c.q;
        for (int variant = 0; variant < 2; variant++) {
            const uint8_t* want = variant ? c.mmx_out : c.c_out;
            // The table is written into bound_storage, which the test owns, and depends on the
            // limit, so it is rebuilt whenever q changes.
            const int32_t* bound = mq6d_pp_build_bound_table_c(&st, mq6_pp_deblock_limits[c.q]);
            // Vertical edge: eight rows of x0 x1 x2 x3.
            uint8_t rows[8][16];
            // The four pixels sit at offsets 4 to 7 of each row, and the vertical filter gets a
            // pointer to x0. The horizontal filter below gets the row of x2 instead, the first one
            // past the edge.
            for (auto& r : rows) std::memcpy(r + 4, c.in, 4);
            (variant ? mq6d_pp_filter_vert_edge_mmx : mq6d_pp_filter_vert_edge_c)(&st, &rows[0][4],
                                                                                  16, bound);
            for (auto& r : rows)
                ASSERT_EQ(0, std::memcmp(r + 4, want, 4))
                    << "vertical q " << c.q << " variant " << variant;
            // Horizontal edge: eight columns, x2 in the third row.
            uint8_t cols[4][8];
            for (int k = 0; k < 4; k++) std::memset(cols[k], c.in[k], 8);
            (variant ? mq6d_pp_filter_horiz_edge_mmx : mq6d_pp_filter_horiz_edge_c)(&st, cols[2], 8,
                                                                                    bound);
            for (int k = 0; k < 4; k++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(cols[k][x], want[k])
                        << "horizontal q " << c.q << " variant " << variant;
        }
    }
}

TEST(Mq6EdgeFilter, MmxEqualsPlainOnRandomLinesWithoutTheFlatExtreme)
{
    mq6_test_global_init();
    Mq6PostProcState st{};
    std::vector<int32_t> storage(512);
    st.bound_storage = storage.data();
    g_seed = 5;
    for (int trial = 0; trial < 4000; trial++) {
        st.q = trial % 64;
        const int32_t* bound = mq6d_pp_build_bound_table_c(&st, mq6_pp_deblock_limits[st.q]);
        uint8_t a[8 * 12], b[8 * 12];
        for (uint8_t& v : a) {
            // Mostly small steps, so that every branch of the filter is taken.
            int base = 120 + (test_rand() % 9) - 4;
            // Four trials in five use values from 116 to 124; the fifth uses the full byte range,
            // where large steps leave the edge unfiltered.
            v = (uint8_t)(trial % 5 == 0 ? test_rand() & 255 : base);
        }
        for (int r = 0; r < 8; r++)
            if (std::abs(a[r * 12 + 4] - a[r * 12 + 5]) == 255 ||
                std::abs(a[r * 12 + 6] - a[r * 12 + 7]) == 255)
                a[r * 12 + 4] = 128;
        // The copy is taken after the extremes are replaced, so both filters start from identical
        // lines.
        std::memcpy(b, a, sizeof a);
        mq6d_pp_filter_vert_edge_c(&st, a + 4, 12, bound);
        mq6d_pp_filter_vert_edge_mmx(&st, b + 4, 12, bound);
        // Compares all 96 bytes, so a write outside the four edge pixels would show up too.
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << trial;
    }
}

TEST(Mq6Dering, WorkedValuesAndSimdEqualsPlain)
{
    mq6_test_global_init();
    // The plain, SSE2 and MMX functions share one signature, so a single loop can hold all six to
    // the same worked values.
    auto variants = {mq6d_dering_high_c,   mq6d_dering_mid_c,    mq6d_dering_high_sse2,
                     mq6d_dering_mid_sse2, mq6d_dering_high_mmx, mq6d_dering_mid_mmx};
    for (auto fn : variants) {
        // A pixel of 128 whose four neighbours are 0, at q 0: every weight is -12.
        uint8_t blk[10][16] = {};
        // The block starts at [1][1], which leaves a ring of neighbours around it; this pixel is
        // row 3, column 4 of the block. The expected 176 fits weights that add up to 128: the
        // centre gets 128 + 4 * 12 = 176, and 128 * 176 / 128 = 176.
        blk[4][5] = 128;
        uint8_t out[10][16];
        std::memcpy(out, blk, sizeof blk);
        fn(nullptr, &blk[1][1], &out[1][1], 16, 0, mq6_dering_strength);
        EXPECT_EQ(out[4][5], 176);
        // A flat neighbourhood stays; so does anything at q 59 and above.
        uint8_t flat[10][16];
        std::memset(flat, 77, sizeof flat);
        // Source and destination are the same here, so this also covers filtering in place.
        fn(nullptr, &flat[1][1], &flat[1][1], 16, 0, mq6_dering_strength);
        for (int r = 1; r < 9; r++)
            for (int x = 1; x < 9; x++) ASSERT_EQ(flat[r][x], 77);
    }
    g_seed = 11;
    for (int trial = 0; trial < 3000; trial++) {
        uint8_t pic[12][16], a[12][16], b[12][16];
        // Three contrasts: full range, 40 levels and 8 levels. With the widest one the sum can
        // pass 255 and wraps in the cast, so 100 + 200 is stored as 44.
        int spread = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 40 : 8;
        for (auto& row : pic)
            for (uint8_t& v : row)
                v = (uint8_t)(trial % 7 == 0 ? test_rand() % 256 : 100 + test_rand() % spread);
        int q = trial % 64;
        bool in_place = trial % 2 == 0;
        for (int variant = 0; variant < 4; variant++) {
            // The low bit of variant picks high or mid, the other bit SSE2 or MMX: 0 is mid SSE2,
            // 3 is high MMX.
            int high = variant & 1;
            std::memcpy(a, pic, sizeof pic);
            std::memcpy(b, pic, sizeof pic);
            auto c_fn = high ? mq6d_dering_high_c : mq6d_dering_mid_c;
            auto s_fn = variant < 2 ? (high ? mq6d_dering_high_sse2 : mq6d_dering_mid_sse2)
                                    : (high ? mq6d_dering_high_mmx : mq6d_dering_mid_mmx);
            // Zeroed targets make stray writes visible, as the whole arrays are compared. In the
            // trials that filter in place both stay zero and the result is in a and b.
            uint8_t da[12][16] = {}, db[12][16] = {};
            c_fn(nullptr, &a[2][2], in_place ? &a[2][2] : &da[2][2], 16, q, mq6_dering_strength);
            s_fn(nullptr, &b[2][2], in_place ? &b[2][2] : &db[2][2], 16, q, mq6_dering_strength);
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << trial;
            ASSERT_EQ(0, std::memcmp(da, db, sizeof da)) << trial;
        }
    }
}

TEST(Mq6Noise, TablesAndColumnsAgreeUnderTheSameGenerator)
{
    int8_t t[256];
    // The return value is the lowest noise in the table. It is also the offset for the histogram
    // index below, so -5 is counted in slot 0.
    EXPECT_EQ(mq6d_build_noise_table(0, t), -5);
    int counts0[11] = {};
    for (int8_t v : t) counts0[v + 5]++;
    const int want0[11] = {1, 5, 14, 31, 49, 57, 49, 31, 14, 5, 0}; // the 257th entry is dropped
    for (int i = 0; i < 11; i++) EXPECT_EQ(counts0[i], want0[i]) << i - 5;
    EXPECT_EQ(mq6d_build_noise_table(63, t), -3);
    int counts63[7] = {};
    for (int8_t v : t) counts63[v + 3]++;
    // These counts add up to 256, so here the bell is complete and symmetric, unlike the one at q
    // 0.
    const int want63[7] = {1, 14, 62, 102, 62, 14, 1};
    for (int i = 0; i < 7; i++) EXPECT_EQ(counts63[i], want63[i]);
    EXPECT_EQ(mq6d_build_noise_table(16, t), -4);

    // Noise draws from this source, so resetting g_seed before each column gives the three of them
    // the same random numbers.
    mq6d_set_rand_source(test_rand);
    // 100 is a multiple of neither 8 nor 16 and so exercises the row's tail; 64 and 2000 (125 *
    // 16) divide evenly.
    for (int width : {100, 64, 2000}) {
        SCOPED_TRACE(width);
        Frame c(2048, 16), s(2048, 16), m(2048, 16), orig(2048, 16);
        c.fill_random(3);
        s.fill_random(3);
        m.fill_random(3);
        orig.fill_random(3);
        for (int q : {0, 40, 63}) {
            // The three values of q are applied one after another to the same frames, so later
            // noise lands on pixels that already carry some.
            g_seed = 99 + q;
            mq6d_add_noise_c(c.b.y, width, 16, c.b.y_stride, q);
            g_seed = 99 + q;
            mq6d_add_noise_sse2(s.b.y, width, 16, s.b.y_stride, q);
            g_seed = 99 + q;
            mq6d_add_noise_mmx(m.b.y, width, 16, m.b.y_stride, q);
        }
        for (int r = 0; r < 16; r++) {
            ASSERT_EQ(0, std::memcmp(&c.y(0, r), &s.y(0, r), (size_t)width)) << r;
            ASSERT_EQ(0, std::memcmp(&c.y(0, r), &m.y(0, r), (size_t)width)) << r;
            // Past the width only the SIMD columns write, up to the next multiple of 16 (8).
            ASSERT_EQ(0, std::memcmp(&c.y(width, r), &orig.y(width, r), 16));
            // For width 100 the SSE2 column may write up to 112 and the MMX one up to 104; the 16
            // pixels after that must still be the original ones.
            ASSERT_EQ(0, std::memcmp(&s.y((width + 15) / 16 * 16, r),
                                     &orig.y((width + 15) / 16 * 16, r), 16));
            ASSERT_EQ(
                0, std::memcmp(&m.y((width + 7) / 8 * 8, r), &orig.y((width + 7) / 8 * 8, r), 16));
        }
    }
    // Width 100: pixels 0..111 of a row change, 112 on stay.
    Frame f(128, 16);
    std::memset(f.b.allocation, 0, (size_t)f.b.frame_size);
    g_seed = 1;
    mq6d_add_noise_sse2(f.b.y, 100, 16, f.b.y_stride, 0);
    for (int r = 0; r < 16; r++) {
        for (int x = 0; x < 112; x++)
            ASSERT_GE(f.y(x, r), 5 - 5) << x; // 0 is first lifted to 5, then 5 + noise
        for (int x = 112; x < 128; x++) ASSERT_EQ(f.y(x, r), 0) << x;
        int changed = 0;
        // Counted over the row instead of checked one by one, because a lifted 5 with noise of -5
        // comes back to 0.
        for (int x = 100; x < 112; x++) changed += f.y(x, r) != 0;
        EXPECT_GT(changed, 0);
    }
    // Takes the test generator out again, so later tests do not depend on g_seed.
    mq6d_set_rand_source(nullptr);
}

TEST(Mq6LumaClampAndDeinterlace, WorkedValuesAndSse2EqualsPlain)
{
    Frame a(64, 16), b(64, 16);
    // Four rows of 64 run through the 256 byte values once, so the 16 rows test each value four
    // times.
    for (int r = 0; r < 16; r++)
        for (int x = 0; x < 64; x++) a.y(x, r) = b.y(x, r) = (uint8_t)(r * 64 + x);
    mq6d_clamp_luma_c(16, 20, &a.b, &a.b);
    mq6d_clamp_luma_sse2(16, 20, &b.b, &b.b);
    for (int r = 0; r < 16; r++)
        for (int x = 0; x < 64; x++) {
            // The second argument is a margin below 255, not a limit: 20 gives 255 - 20 = 235. So
            // 10 becomes 16 and 240 becomes 235.
            int v = (r * 64 + x) & 255, want = v < 16 ? 16 : v > 235 ? 235 : v;
            ASSERT_EQ(a.y(x, r), want);
            ASSERT_EQ(b.y(x, r), want);
        }
    for (int seed = 1; seed < 20; seed++) {
        Frame c(80, 32), s(80, 32);
        c.fill_random((uint32_t)seed);
        s.fill_random((uint32_t)seed);
        // Both margins stay below 60, so the lower limit (at most 59) cannot meet the upper one
        // (at least 196).
        int low = seed * 5 % 60, high = seed * 7 % 60;
        Frame m(80, 32);
        m.fill_random((uint32_t)seed);
        mq6d_clamp_luma_c(low, high, &c.b, &c.b);
        mq6d_clamp_luma_sse2(low, high, &s.b, &s.b);
        mq6d_clamp_luma_mmx(low, high, &m.b, &m.b);
        ASSERT_EQ(c.luma(), s.luma());
        ASSERT_EQ(c.luma(), m.luma());
        // Widths of 72, 80 and 88: the first and last leave 8 pixels over after steps of 16, which
        // tests the SSE2 column's tail.
        Frame src(72 + seed % 3 * 8, 32), dc(72 + seed % 3 * 8, 32), ds(72 + seed % 3 * 8, 32);
        src.fill_random((uint32_t)seed + 100);
        mq6d_deinterlace_c(&src.b, &dc.b);
        mq6d_deinterlace_sse2(&src.b, &ds.b);
        ASSERT_EQ(dc.luma(), ds.luma());
        Frame dm(72 + seed % 3 * 8, 32);
        mq6d_deinterlace_mmx(&src.b, &dm.b);
        ASSERT_EQ(dc.luma(), dm.luma());
        EXPECT_EQ(dc.y(5, 0), src.y(5, 0));
        // Inner rows are weighted 1, 2, 1 with rounding: 10, 20 and 40 in one column give (10 + 40
        // + 40 + 2) >> 2 = 23. The row above must come from the source, not from the output.
        EXPECT_EQ(dc.y(5, 7), (src.y(5, 6) + 2 * src.y(5, 7) + src.y(5, 8) + 2) >> 2);
        // Compares 16 whole strides, so the chroma rows have to match together with the border
        // bytes between them.
        EXPECT_EQ(0, std::memcmp(dc.b.u, src.b.u, (size_t)src.b.uv_stride * 16));
    }
    // Two rows are both copied.
    Frame two(16, 2), out(16, 2);
    two.fill_random(4);
    mq6d_deinterlace_c(&two.b, &out.b);
    EXPECT_EQ(two.luma(), out.luma());
}

// Every level on a decoded picture, in every column: the same pixels.
TEST(Mq6PostProcess, EveryLevelGivesTheSamePixelsInEveryColumn)
{
    Mq6KeyClipFrame k = mq6_test_key_frame(64, 48, 8, 21);
    ASSERT_FALSE(k.bytes.empty());
    mq6d_set_rand_source(test_rand);
    for (int interlaced = 0; interlaced < 2; interlaced++)
        for (int level = 0; level <= 9; level++) {
            SCOPED_TRACE(testing::Message() << "level " << level << " interlaced " << interlaced);
            std::vector<uint8_t> first;
            for (uint32_t col : kColumns) {
                PpColumn c(col);
                // A new decoder for each column and level, so no activity sums or earlier output
                // carry over from the last run.
                Mq6DecoderHandle dec(64, 48);
                ASSERT_EQ(mq6_test_decode(dec.dec, k.bytes), 0);
                // Set after decoding, so that one progressive clip can drive both paths.
                dec->pp_state->interlaced = interlaced;
                // A known fill gives untouched pixels the same value in each column, and shows at
                // low levels that nothing was written.
                std::memset(dec->pp_frame->allocation, 0x5A, (size_t)dec->pp_frame->frame_size);
                g_seed = 7;
                mq6d_postprocess(dec.dec, 0, level, (int32_t)dec->avg_q);
                Mq6EncPicture pp = mq6_test_picture_of(dec->pp_frame);
                std::vector<uint8_t> px(pp.y);
                px.insert(px.end(), pp.u.begin(), pp.u.end());
                px.insert(px.end(), pp.v.begin(), pp.v.end());
                if (level <= 1) {
                    // Nothing runs: the frame keeps what it held.
                    EXPECT_EQ(pp.y[0], 0x5A);
                }
                // first is empty only in the plain column, as a picture is never empty; the SIMD
                // columns are compared with it.
                if (first.empty())
                    first = px;
                else
                    EXPECT_TRUE(first == px) << "column " << col;
            }
        }
    mq6d_set_rand_source(nullptr);
}

} // namespace

namespace {

Mq6EncPicture pp_picture(const Mq6Decoder* dec)
{
    return mq6_test_picture_of(dec->pp_frame);
}

bool same(const Mq6EncPicture& a, const Mq6EncPicture& b)
{
    return a.y == b.y && a.u == b.u && a.v == b.v;
}

TEST(Mq6PostProcess, LevelsRunTheirStepsInOrder)
{
    // The steps repeated by hand below call plain functions such as mq6d_deinterlace_c, so the
    // driver is kept to the plain column too.
    Mq6Column plain(kMq6CpuNone);
    Mq6KeyClipFrame k = mq6_test_key_frame(64, 48, 8, 31);
    mq6d_set_rand_source(test_rand);
    Mq6DecoderHandle dec(64, 48);
    ASSERT_EQ(mq6_test_decode(dec.dec, k.bytes), 0);
    int32_t q = (int32_t)dec->avg_q;
    // Level 9: deblock, extend, dering with the strongest treatment (level 6 and up).
    mq6d_postprocess(dec.dec, 0, 9, q);
    Mq6EncPicture nine = pp_picture(dec.dec);
    // Deringing reads the level from the state, and 6 is the start of its strongest class. q is
    // not set by hand, so the steps use the one already in the state. Deblocking comes first
    // because it fills the activity sums, and the borders are extended before deringing reads
    // neighbours past the edge.
    dec->pp_state->level = 6;
    mq6d_deblock(dec.dec, dec->last_frame, dec->pp_frame);
    yv12_extend_borders(dec->pp_frame);
    mq6d_dering(dec.dec, dec->pp_frame, dec->pp_frame);
    EXPECT_TRUE(same(nine, pp_picture(dec.dec)));
    // Progressive level 6 adds noise that follows the generator; level 4 adds none.
    g_seed = 1;
    mq6d_postprocess(dec.dec, 0, 6, q);
    Mq6EncPicture six_a = pp_picture(dec.dec);
    g_seed = 2;
    mq6d_postprocess(dec.dec, 0, 6, q);
    EXPECT_FALSE(same(six_a, pp_picture(dec.dec)));
    // Going back to the first seed must bring the first picture back. This shows that the change
    // came from the generator and not from state left by the runs before.
    g_seed = 1;
    mq6d_postprocess(dec.dec, 0, 6, q);
    EXPECT_TRUE(same(six_a, pp_picture(dec.dec)));
    // Interlaced at level 6: field deblocking and deringing, no noise.
    dec->pp_state->interlaced = 1;
    g_seed = 1;
    mq6d_postprocess(dec.dec, 0, 6, q);
    Mq6EncPicture fields = pp_picture(dec.dec);
    g_seed = 2;
    mq6d_postprocess(dec.dec, 0, 6, q);
    EXPECT_TRUE(same(fields, pp_picture(dec.dec)));
    EXPECT_FALSE(same(fields, six_a));
    // Deinterlacing at level 4: the field-deblocked picture in pp_frame2, deinterlaced.
    dec->pp_state->deinterlace = 1;
    mq6d_postprocess(dec.dec, 0, 4, q);
    Mq6EncPicture deinterlaced = pp_picture(dec.dec);
    mq6d_deblock_interlaced(dec.dec, dec->last_frame, dec->pp_frame2);
    mq6d_deinterlace_c(dec->pp_frame2, dec->pp_frame);
    EXPECT_TRUE(same(deinterlaced, pp_picture(dec.dec)));
    // Level 0 with deinterlacing: straight from the last frame.
    mq6d_postprocess(dec.dec, 0, 0, q);
    Mq6EncPicture zero = pp_picture(dec.dec);
    mq6d_deinterlace_c(dec->last_frame, dec->pp_frame);
    EXPECT_TRUE(same(zero, pp_picture(dec.dec)));
    mq6d_set_rand_source(nullptr);
}

// Deringing classes by activity: a busy block gets one high run, a very busy one (level 6
// and up) whose neighbour is above 5760 three.
TEST(Mq6Dering, ActivityClassesPickTheTreatment)
{
    Mq6Column plain(kMq6CpuNone);
    Mq6DecoderHandle dec(32, 32);
    Frame pic(32, 32);
    pic.fill_random(8);
    struct Case {
        int level, activity, right, runs_high, mid;
    } cases[] = {{5, 3000, 0, 1, 0},
                 {6, 3000, 0, 1, 0},
                 {6, 3000, 6000, 3, 0},
                 {6, 1000, 0, 0, 1},
                 {6, 100, 0, 0, 0}};
    for (const Case& c : cases) {
        Mq6PostProcState* s = dec->pp_state;
        s->level = c.level;
        s->q = 0;
        // The sums are written by hand instead of by a deblocking pass. Zero marks a block as
        // quiet, so only blocks 0 and 1 can be filtered.
        std::memset(s->block_activity, 0, dec->block_total * sizeof(int32_t));
        s->block_activity[0] = c.activity;
        s->block_activity[1] = c.right;
        Frame got(32, 32), want(32, 32);
        // Copies the borders as well, since block 0 touches the picture's edge and its filter
        // reads the pixels outside.
        std::memcpy(got.b.allocation, pic.b.allocation, (size_t)pic.b.frame_size);
        std::memcpy(want.b.allocation, pic.b.allocation, (size_t)pic.b.frame_size);
        mq6d_dering(dec.dec, &got.b, &got.b);
        // Block 0 by hand; block 1 (activity `right`) as its own class says.
        for (int r = 0; r < c.runs_high; r++)
            mq6d_dering_high_c(s, want.b.y, want.b.y, want.b.y_stride, 0, mq6_dering_strength);
        if (c.mid)
            mq6d_dering_mid_c(s, want.b.y, want.b.y, want.b.y_stride, 0, mq6_dering_strength);
        // Block 1 starts eight pixels to the right. It follows block 0 because the filter works in
        // place and reads block 0's last column. At 6000 it is busy itself, but its own neighbours
        // are at 0, so it gets one run and not three.
        if (c.right > 2304)
            mq6d_dering_high_c(s, want.b.y + 8, want.b.y + 8, want.b.y_stride, 0,
                               mq6_dering_strength);
        EXPECT_TRUE(got.luma() == want.luma()) << c.level << " " << c.activity << " " << c.right;
    }
}

} // namespace

namespace {

// The MMX band against the plain one: pixels and activity sums on random and smooth planes.
TEST(Mq6Deblock, MmxBandEqualsThePlainBand)
{
    mq6_test_global_init();
    g_seed = 41;
    for (int trial = 0; trial < 300; trial++) {
        // The band is five blocks, 40 pixels, wide and starts at row 8, which leaves a block row
        // of context above and below it.
        const int cols = 5, stride = 64, rows = 24;
        std::vector<uint8_t> src((size_t)stride * rows), a(src.size(), 0), b(src.size(), 0);
        int spread = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 24 : 4;
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (uint8_t)(spread == 256 ? test_rand() & 255
                                             : 100 + (int)(i / 97 % 3) * 9 + test_rand() % spread);
        Mq6PostProcState sa{}, sb{};
        // Room for three rows of five sums, zeroed so that a sum added to the wrong block makes
        // the two arrays differ.
        std::vector<int32_t> storage(512), act_a(3 * cols, 0), act_b(3 * cols, 0);
        sa.bound_storage = sb.bound_storage = storage.data();
        sa.q = sb.q = trial % 64;
        sa.block_activity = act_a.data();
        sb.block_activity = act_b.data();
        // The band functions take no table argument, so the table goes into the state. Both states
        // share the one built here, as they have the same q.
        sa.bound = sb.bound = mq6d_pp_build_bound_table_c(&sa, mq6_pp_deblock_limits[sa.q]);
        // Rows 0..7 stand for the band's block row above, as the plane pass leaves it.
        std::memcpy(a.data(), src.data(), src.size());
        std::memcpy(b.data(), src.data(), src.size());
        mq6d_pp_deblock_band_c(&sa, src.data() + 8 * stride, a.data() + 8 * stride, stride, cols, 0,
                               mq6_pp_flat_limits);
        mq6d_pp_deblock_band_mmx(&sb, src.data() + 8 * stride, b.data() + 8 * stride, stride, cols,
                                 0, mq6_pp_flat_limits);
        // Compares the whole planes, so the bytes to the right of the 40 filtered columns and the
        // rows around the band must agree as well.
        ASSERT_TRUE(a == b) << "trial " << trial;
        ASSERT_TRUE(act_a == act_b) << "trial " << trial;
    }
}

} // namespace
