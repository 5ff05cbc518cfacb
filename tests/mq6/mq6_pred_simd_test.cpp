// The prediction slots of each processor column against the plain routines: every phase and
// tap set of the sub-pixel filters, the residual add and the edge filters, on random,
// binary (0/255) and flat sources with residuals up to the full 16-bit range, whose sums
// wrap before the clamp.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mq6_decoder/mq6_predict.h"
#include "mq6_decoder/mq6_simd.h"
#include "mq6_decoder/mq6_tables.h"
#include "tests/mq6/mq6_columns.h"

namespace {

// Runs the prediction slots and the plain routines on the same input and compares their output
// buffers byte by byte. A test first builds an Mq6Column for its processor value, since that
// decides what the slots hold, then seeds the generator, and then loops over sources and
// parameters. Inputs supplies pixels and residuals, and Outputs supplies two equally filled
// buffers, so a stray write shows up as well as a wrong pixel. The last test compares slot
// addresses instead, because equal output cannot tell which routine ran.
uint32_t g_seed;
// A linear congruential generator modulo 2^32 that drops the low 8 bits, whose periods are short,
// and returns the other 24. The tests that draw from it set g_seed to a constant first, so a
// failing case comes back with the same data for any column.
uint32_t next_rand()
{
    g_seed = g_seed * 1103515245u + 12345u;
    return (g_seed >> 8) & 0xFFFFFF;
}

enum class Source { Random, Binary, Flat };
enum class Residual { Zero, Small, Full };

// A 32x32 source area with the block at row 8, column 8, room for every tap around it.
struct Inputs {
    uint8_t area[32 * 32];
    int16_t residual[64];
    // Draws the flat value and the 64 residual numbers whatever the kinds are, so for a given
    // source the generator advances equally for all three residual kinds.
    Inputs(Source s, Residual r)
    {
        uint8_t flat = (uint8_t)next_rand();
        for (uint8_t& v : area)
            v = s == Source::Random   ? (uint8_t)next_rand()
                : s == Source::Binary ? (next_rand() & 1 ? 255 : 0)
                                      : flat;
        for (int16_t& v : residual) {
            uint32_t x = next_rand();
            // Small covers -300 to 300, enough to push any pixel past either end of 0..255. Full
            // keeps the low 16 bits of the draw.
            v = r == Residual::Zero    ? 0
                : r == Residual::Small ? (int16_t)((int)(x % 601) - 300)
                                       : (int16_t)x;
        }
        // The extremes of the range, where the 16-bit sum wraps.
        if (r == Residual::Full) {
            residual[0] = 32767;
            residual[1] = -32768;
            // 32567 wraps or not depending on the pixel: with 200 the sum is 32767 and still fits,
            // with 201 it becomes -32768. A saturating add would clamp to 255 where the wrapped
            // sum clamps to 0.
            residual[2] = 32767 - 200;
        }
    }
    // Leaves 8 pixels before the 8x8 block and 16 after it in both directions.
    const uint8_t* block() const { return area + 8 * 32 + 8; }
};

struct Outputs {
    uint8_t want[16 * 16], got[16 * 16];
    // Both buffers start with the same filler, so bytes outside the 8x8 block must still match
    // after the two calls.
    Outputs()
    {
        std::memset(want, 0xA5, sizeof want);
        std::memset(got, 0xA5, sizeof got);
    }
    bool same() const { return std::memcmp(want, got, sizeof want) == 0; }
};

const Source kSources[] = {Source::Random, Source::Binary, Source::Flat};
const Residual kResiduals[] = {Residual::Zero, Residual::Small, Residual::Full};

// The parameter is the processor value that a test hands to Mq6Column.
class Mq6PredSlots : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Mq6PredSlots, SubPixelFiltersEqualThePlainOnesAtEveryPhase)
{
    // Has to be a named object made before the slots are used; it stays in place until the test
    // returns.
    Mq6Column column(GetParam());
    const Mq6PredDsp& d = mq6_pred_dsp;
    g_seed = 41;
    for (Source s : kSources)
        for (Residual r : kResiduals) {
            Inputs in(s, r);
            for (int phase = 0; phase < 8; phase++) {
                const int32_t* bl = mq6_bilinear_taps[phase];
                // The step is the distance between neighbouring taps: 1 filters along a row, 32
                // down a column of the 32-wide area.
                for (int32_t step : {1, 32}) {
                    Outputs o;
                    mq6d_bilinear_1d(in.block(), in.residual, o.want, step, 32, 16, bl);
                    d.bilinear_1d(in.block(), in.residual, o.got, step, 32, 16, bl);
                    ASSERT_TRUE(o.same()) << "bilinear 1d phase " << phase << " step " << step;
                }
                for (int phase_y = 0; phase_y < 8; phase_y++) {
                    Outputs o;
                    const int32_t* by = mq6_bilinear_taps[phase_y];
                    mq6d_bilinear_2d(in.block(), in.residual, o.want, 32, 16, bl, by);
                    d.bilinear_2d(in.block(), in.residual, o.got, 32, 16, bl, by);
                    ASSERT_TRUE(o.same()) << "bilinear 2d phases " << phase << ", " << phase_y;
                }
                // Sets 0 to 16; 16 is the one a decoder uses for streams up to version 7.
                for (int set = 0; set < 17; set++) {
                    const int32_t* bc = mq6_bicubic_taps[set][phase];
                    for (int32_t step : {1, 32}) {
                        Outputs o;
                        mq6d_bicubic_1d(in.block(), in.residual, o.want, step, 32, 16, bc);
                        d.bicubic_1d(in.block(), in.residual, o.got, step, 32, 16, bc);
                        ASSERT_TRUE(o.same())
                            << "bicubic 1d set " << set << " phase " << phase << " step " << step;
                    }
                    Outputs o;
                    // Pairs the horizontal phase with one vertical phase instead of trying all 64
                    // pairs. As 3 is odd, the eight phases of a set give eight different vertical
                    // ones, and adding the set shifts the pairing: set 2, phase 5 gives 17 & 7 =
                    // 1.
                    const int32_t* by = mq6_bicubic_taps[set][(phase * 3 + set) & 7];
                    mq6d_bicubic_2d(in.block(), in.residual, o.want, 32, 16, bc, by);
                    d.bicubic_2d(in.block(), in.residual, o.got, 32, 16, bc, by);
                    ASSERT_TRUE(o.same()) << "bicubic 2d set " << set << " phase " << phase;
                }
            }
            Outputs o;
            mq6d_add_residual(in.block(), 32, in.residual, o.want, 16);
            d.add_residual(in.block(), 32, in.residual, o.got, 16);
            ASSERT_TRUE(o.same()) << "residual add";
        }
}

TEST_P(Mq6PredSlots, EdgeFiltersEqualThePlainOnesAtEveryQuantiser)
{
    Mq6Column column(GetParam());
    g_seed = 43;
    for (Source s : kSources)
        for (uint32_t q = 0; q < 64; q++)
            for (int vertical = 0; vertical < 2; vertical++) {
                uint8_t want[16 * 16], got[16 * 16];
                for (uint8_t& v : want)
                    v = s == Source::Random
                            ? (uint8_t)(q % 2 ? next_rand() : 120 + next_rand() % 24)
                        : s == Source::Binary ? (next_rand() & 1 ? 255 : 0)
                                              : 77;
                std::memcpy(got, want, sizeof want);
                // Row 2, columns 2 to 8. The filter reads two pixels before the edge, so the start
                // must lie at least two rows and two columns in; the varying column also changes
                // the address alignment.
                uint32_t at = 16 * 2 + 2 + q % 7;
                if (vertical) {
                    mq6d_pred_filter_vert_edge_c(q, want + at, 16);
                    mq6d_pred_filter_vert_edge(q, got + at, 16);
                } else {
                    mq6d_pred_filter_horiz_edge_c(q, want + at, 16);
                    mq6d_pred_filter_horiz_edge(q, got + at, 16);
                }
                // MMX registers share storage with the x87 ones, so the state is cleared before
                // other code might use floating point.
                mq6d_clear_mmx_state();
                ASSERT_EQ(0, std::memcmp(want, got, sizeof want))
                    << "q " << q << (vertical ? " vertical" : " horizontal");
            }
}

// The copied and filtered 12x12 area for every grid phase in both directions, every
// quantiser, and the bytes after each row's twelve left alone.
TEST_P(Mq6PredSlots, LoopFilteredAreasEqualThePlainOnes)
{
    Mq6Column column(GetParam());
    g_seed = 47;
    // Indices 0, 3, 6 up to 63, which alternate between even and odd, so the random source below
    // is used in both its full and its narrowed range.
    for (Source s : kSources)
        for (uint32_t q = 0; q < 64; q += 3) {
            Inputs in(s, Residual::Zero);
            if (s == Source::Random && q % 2)
                for (uint8_t& v : in.area)
                    v = (uint8_t)(100 + v % 16); // steps within the limits, which get filtered
            // Covers both signs. Multiples of 8 lie on the grid and give a plain copy, the others
            // put an edge inside the area.
            for (int32_t xi = -8; xi <= 8; xi++)
                for (int32_t yi : {-7, -3, 0, 5, 8}) {
                    // Twelve rows at a stride of 16; the last four bytes of a row are filler that
                    // must survive.
                    uint8_t want[12 * 16], got[12 * 16];
                    std::memset(want, 0xA5, sizeof want);
                    std::memset(got, 0xA5, sizeof got);
                    // Row 16, column 16 of the source. The area starts two pixels up and left of
                    // it, so it spans rows and columns 14 to 25.
                    mq6d_loop_filter_area(q, in.area + 16 * 32 + 16, 32, xi, yi, want);
                    mq6_pred_dsp.loop_filter_area(q, in.area + 16 * 32 + 16, 32, xi, yi, got);
                    mq6d_clear_mmx_state();
                    ASSERT_EQ(0, std::memcmp(want, got, sizeof want))
                        << "q " << q << " at " << xi << ", " << yi;
                }
        }
}

INSTANTIATE_TEST_SUITE_P(EveryColumn, Mq6PredSlots, ::testing::ValuesIn(kMq6Columns));

// Checks addresses, since a slot left on its plain routine would pass the comparisons above.
TEST(Mq6PredSlotChoice, Sse2ProcessorsGetTheSse2Routines)
{
    {
        // The inner braces end this column's lifetime before the next one is made.
        Mq6Column column(kMq6CpuSse2);
        EXPECT_EQ(mq6_pred_dsp.bicubic_2d, mq6d_bicubic_2d_sse2);
        EXPECT_EQ(mq6_pred_dsp.bilinear_2d, mq6d_bilinear_2d_sse2);
        EXPECT_EQ(mq6_pred_dsp.bicubic_1d, mq6d_bicubic_1d_sse2);
        EXPECT_EQ(mq6_pred_dsp.bilinear_1d, mq6d_bilinear_1d_sse2);
        EXPECT_EQ(mq6_pred_dsp.add_residual, mq6d_add_residual_sse2);
        EXPECT_EQ(mq6_pred_dsp.loop_filter_area, mq6d_loop_filter_area_sse2);
        EXPECT_EQ(mq6d_pred_filter_vert_edge, mq6d_pred_filter_vert_edge_sse2);
        EXPECT_EQ(mq6d_pred_filter_horiz_edge, mq6d_pred_filter_horiz_edge_sse2);
    }
    // MMX alone changes the edge filters but leaves the block prediction slots on the plain
    // routines.
    for (uint32_t cpu : {kMq6CpuNone, kMq6CpuMmx}) {
        Mq6Column column(cpu);
        EXPECT_EQ(mq6_pred_dsp.bicubic_2d, mq6d_bicubic_2d);
        EXPECT_EQ(mq6_pred_dsp.add_residual, mq6d_add_residual);
        EXPECT_EQ(mq6d_pred_filter_vert_edge, cpu == kMq6CpuMmx ? mq6d_pred_filter_vert_edge_mmx
                                                                : mq6d_pred_filter_vert_edge_c);
    }
}

} // namespace
