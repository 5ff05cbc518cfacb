// Pictures our encoder makes decode to exactly the encoder's own reconstruction, and look
// like their sources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_inspect.h"
#include "tools/mq7_enc/mq7e_picture.h"

namespace {

// Compares the visible rounded-up area of two frame records plane by plane.
::testing::AssertionResult same_picture(const Yv12Buffer& a, const Yv12Buffer& b)
{
    // The loops below use the first record's size for both, so the sizes must agree first. Each
    // record is then indexed by its own stride, which lets pictures with different row spacing
    // compare equal.
    if (a.y_width != b.y_width || a.y_height != b.y_height)
        return ::testing::AssertionFailure() << "sizes differ";
    for (int y = 0; y < a.y_height; y++)
        for (int x = 0; x < a.y_width; x++)
            if (a.y[y * a.y_stride + x] != b.y[y * b.y_stride + x])
                return ::testing::AssertionFailure()
                       << "luma differs at " << x << "," << y << ": "
                       << (int)a.y[y * a.y_stride + x] << " vs " << (int)b.y[y * b.y_stride + x];
    for (int y = 0; y < a.uv_height; y++)
        for (int x = 0; x < a.uv_width; x++)
            if (a.u[y * a.uv_stride + x] != b.u[y * b.uv_stride + x] ||
                a.v[y * a.uv_stride + x] != b.v[y * b.uv_stride + x])
                return ::testing::AssertionFailure() << "chroma differs at " << x << "," << y;
    return ::testing::AssertionSuccess();
}

// One encoder run. The name also becomes the last part of the test's name, so it must be unique
// and use only letters, digits and underscores.
struct Case {
    const char* name;
    int scene, width, height, frames;
    Mq7PictureOptions opt;
};

// The values follow the order in the table of cases below; the search range is fixed at 4 for all
// of them.
Mq7PictureOptions options(int q, int key, int golden, int variety, int segments, int layouts)
{
    Mq7PictureOptions o;
    o.q_index = q;
    o.key_interval = key;
    o.golden_interval = golden;
    o.variety = variety;
    o.segments = segments;
    o.layouts = layouts;
    o.search_range = 4;
    return o;
}

class Mq7PictureRoundTrip : public ::testing::TestWithParam<Case> {};

// Encoder and decoder both carry reference frames from one picture to the next, so frames go
// through in order and are compared after each step. The first frame that drifts is then the one
// reported, not a later one that inherited the error.
TEST_P(Mq7PictureRoundTrip, DecoderHoldsTheEncodersReconstruction)
{
    const Case& c = GetParam();
    Mq7PictureEncoder pe;
    ASSERT_EQ(mq7e_picture_init(&pe, &c.opt), MQ7E_OK);
    Mq7Decoder* dec = mq7d_create();
    ASSERT_NE(dec, nullptr);
    int modes[10] = {0};
    for (int n = 0; n < c.frames; n++) {
        Mq7Picture pic;
        mq7e_scene_picture(c.scene, c.width, c.height, n, &pic);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(mq7e_encode_picture(&pe, &pic, &bytes), MQ7E_OK) << pe.error;
        Yv12Buffer out;
        ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)bytes.size(), bytes.data(), &out), MQ7D_OK);
        ASSERT_TRUE(same_picture(out, pe.shadow->fs.last)) << c.name << " frame " << n;
        // A wrong golden frame would not show in the current output, only once a later frame
        // predicts from it, so it is checked straight away.
        ASSERT_TRUE(same_picture(dec->fs.golden, pe.shadow->fs.golden))
            << c.name << " golden after frame " << n;
        // Counts the luma mode of each macroblock as the decoder read it, over all frames of the
        // case.
        for (int r = 0; r < (int)dec->fs.mb_rows; r++)
            for (int k = 0; k < (int)dec->fs.mb_cols; k++)
                modes[mq7_inspect_mb_info(dec, r, k)->y_mode]++;
    }
    // Cases with variety must use all ten modes at least once; otherwise matching pictures would
    // say nothing about the unused ones.
    if (c.opt.variety) {
        for (int m = 0; m < 10; m++) EXPECT_GT(modes[m], 0) << "mode " << m << " never coded";
    }
    mq7d_destroy(dec);
    mq7e_picture_release(&pe);
}

// The 70 x 38 case is not a multiple of 16 in either direction, so its last macroblocks are only
// partly covered by the source.
const Case cases[] = {
    {"gradient_key_only", MQ7_SCENE_GRADIENT, 48, 32, 2, options(10, 1, 0, 0, 0, 0)},
    {"moving_inter", MQ7_SCENE_MOVING, 80, 64, 8, options(30, 30, 3, 0, 0, 0)},
    {"edges_odd_size", MQ7_SCENE_EDGES, 70, 38, 5, options(40, 4, 2, 0, 0, 0)},
    {"noise_fine", MQ7_SCENE_NOISE, 32, 32, 3, options(0, 30, 0, 0, 0, 0)},
    {"variety", MQ7_SCENE_MOVING, 96, 80, 10, options(24, 5, 2, 1, 0, 0)},
    {"segments", MQ7_SCENE_MOVING, 64, 64, 8, options(28, 30, 0, 1, 1, 0)},
    {"layouts", MQ7_SCENE_EDGES, 64, 64, 10, options(20, 30, 3, 1, 1, 1)},
};

INSTANTIATE_TEST_SUITE_P(Scenes, Mq7PictureRoundTrip, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.name);
                         });

// The level each frame carries, read back by decoding; and whether decoding the same
// frames without the loop filter would have given other pictures.
struct FilteredStream {
    std::vector<int> levels;
    bool filter_changed_pictures = false;
};

// Decodes each frame twice, with and without the loop filter, using two decoders so that each
// keeps its own chain of reference frames. Four frames at a key interval of 3 give both key and
// inter frames.
FilteredStream decode_levels(int q, int loop_filter)
{
    Mq7PictureOptions o = options(q, 3, 0, 0, 0, 0);
    o.loop_filter = loop_filter;
    std::vector<Mq7EncodedFrame> frames;
    FilteredStream r;
    // A failed encode returns no levels, which the callers catch by expecting exactly four.
    if (mq7e_encode_sequence(MQ7_SCENE_MOVING, 64, 48, 4, &o, &frames) != MQ7E_OK) return r;
    Mq7LoopFilterFrameFn filter = mq7_loop_filter_frame_slot;
    Mq7Decoder *with = mq7d_create(), *without = mq7d_create();
    for (const auto& f : frames) {
        Yv12Buffer a, b;
        // The slot is shared by both decoders, so it is set anew before each decode and restored
        // after the loop.
        mq7_loop_filter_frame_slot = filter;
        mq7d_decode_frame(with, (unsigned)f.bytes.size(), f.bytes.data(), &a);
        mq7_loop_filter_frame_slot = nullptr;
        mq7d_decode_frame(without, (unsigned)f.bytes.size(), f.bytes.data(), &b);
        r.levels.push_back(with->fs.filter_level);
        // One differing picture is enough to set the flag for the whole stream.
        r.filter_changed_pictures |= !same_picture(a, b);
    }
    mq7_loop_filter_frame_slot = filter;
    mq7d_destroy(with);
    mq7d_destroy(without);
    return r;
}

TEST(Mq7PictureFilter, EveryFrameCarriesALevelThatRisesWithTheQuantiser)
{
    // Starting at -1 and storing 0 after the first quantiser makes each later level strictly
    // greater than the one before, so q 12 must already give at least 1.
    int last = -1;
    for (int q : {0, 12, 40, 80, 127}) {
        FilteredStream s = decode_levels(q, 1);
        ASSERT_EQ(s.levels.size(), 4u) << "q " << q;
        for (int level : s.levels)
            EXPECT_EQ(level, s.levels[0]) << "q " << q << ": key and inter frames differ";
        if (q == 0) {
            EXPECT_EQ(s.levels[0], 0) << "a near-lossless quantiser needs no filter";
            EXPECT_FALSE(s.filter_changed_pictures);
        } else {
            EXPECT_GT(s.levels[0], last) << "q " << q;
            EXPECT_LE(s.levels[0], 63);
            EXPECT_TRUE(s.filter_changed_pictures)
                << "q " << q << ": the filter left every picture alone";
        }
        last = s.levels[0];
    }
}

// The test above demands a positive level at quantisers 40 and 80, on either side of the 60 used
// here, so the zero comes from the option and not from a fine quantiser.
TEST(Mq7PictureFilter, TheOptionOffWritesLevelZero)
{
    FilteredStream s = decode_levels(60, 0);
    ASSERT_EQ(s.levels.size(), 4u);
    for (int level : s.levels) EXPECT_EQ(level, 0);
    EXPECT_FALSE(s.filter_changed_pictures);
}

} // namespace
