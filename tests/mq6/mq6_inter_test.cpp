// Inter and Huffman-coded frames our encoder writes, decoded back: random sequences must
// parse to the modes, vectors, levels and statistics they were written from, and worked
// pictures must come out as the hand-derived pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mq6_decoder/mq6_tables.h"
#include "tests/mq6/mq6_test_util.h"
#include "tools/mq6_enc/mq6e_motion.h"
#include "tools/mq6_enc/mq6e_random.h"

namespace {

// Compares the adaptive state both sides carry from frame to frame. A slip here might leave the
// current frame correct and spoil a later one, so it is checked after each frame and not just at
// the end of a sequence.
void expect_state(const Mq6Encoder& enc, const Mq6Decoder* dec, uint32_t seed, int frame)
{
    SCOPED_TRACE(testing::Message() << "seed " << seed << " frame " << frame);
    EXPECT_EQ(0, std::memcmp(enc.dc_probs, dec->dc_probs, sizeof enc.dc_probs));
    EXPECT_EQ(0, std::memcmp(enc.ac_probs, dec->ac_probs, sizeof enc.ac_probs));
    EXPECT_EQ(0, std::memcmp(enc.zrl_probs, dec->zrl_probs, sizeof enc.zrl_probs));
    // Entry 0 is left out on both sides; the 63 positions after it are compared.
    EXPECT_EQ(0, std::memcmp(enc.scan_bands + 1, dec->scan_bands + 1, 63));
    EXPECT_EQ(0, std::memcmp(enc.mode_stats, dec->mode_stats, sizeof enc.mode_stats));
    EXPECT_EQ(0, std::memcmp(enc.mv_probs, dec->mv_probs, sizeof enc.mv_probs));
}

// Checks the parsed macroblocks against two sources: what the test asked for (f) and what the
// encoder worked out while writing (info), such as the final vectors and coefficient counts.
// Blocks 0-3 are luma, 4 and 5 chroma, and info stores them flat at 6 * m + b.
void expect_mbs(const Mq6EncFrame& f, const Mq6EncFrameInfo& info, const Mq6Capture& cap,
                uint32_t seed)
{
    // Must come first, since the loop indexes cap.mbs by the positions in f.mbs.
    ASSERT_EQ(cap.mbs.size(), f.mbs.size()) << seed;
    for (size_t m = 0; m < f.mbs.size(); m++) {
        const Mq6CapturedMb& got = cap.mbs[m];
        SCOPED_TRACE(testing::Message() << "seed " << seed << " mb " << m);
        ASSERT_EQ((int)got.field, f.mbs[m].field);
        ASSERT_EQ((int)got.mode, f.mbs[m].mode);
        for (int b = 0; b < 6; b++) {
            ASSERT_EQ(0, std::memcmp(got.levels[b], f.mbs[m].levels[b], sizeof got.levels[b]))
                << "block " << b;
            ASSERT_EQ(got.counts[b], info.counts[6 * m + b]) << "block " << b;
            // Vectors and block modes are compared for inter frames only; a key frame has none to
            // check.
            if (f.key) continue;
            ASSERT_EQ(got.mvs[b].x, info.mvs[6 * m + b].x) << "block " << b;
            ASSERT_EQ(got.mvs[b].y, info.mvs[6 * m + b].y) << "block " << b;
            // Separate block modes exist just for mode 7, and for its four luma blocks.
            if (f.mbs[m].mode == 7 && b < 4) {
                ASSERT_EQ((int)got.block_modes[b], f.mbs[m].block_modes[b]);
            }
        }
    }
}

TEST(Mq6InterRoundTrip, RandomSequencesParseBackExactly)
{
    mq6_test_global_init();
    int huffman_frames = 0, inter_frames = 0;
    // One encoder and one decoder live through the four frames of a seed, so state left by one
    // frame is used by the next. The seed and frame number in the messages are enough to replay a
    // failure.
    for (uint32_t seed = 1; seed <= 300; seed++) {
        Mq6EncRandom rng{seed * 7919};
        Mq6EncRandomOptions o;
        o.coef_percent = (int)(seed % 5) * 10;
        Mq6Encoder enc;
        mq6e_init(&enc);
        Mq6DecoderHandle dec(16, 16);
        Mq6Capture cap;
        cap.attach(dec.dec);
        // Frame 0 has to be the key frame, as the decoder starts without a reference. The inter
        // generator also takes enc, in the state the previous write left it.
        for (int n = 0; n < 4; n++) {
            Mq6EncFrame f;
            if (n == 0)
                mq6e_random_key_frame(&rng, &o, &f);
            else
                mq6e_random_inter_frame(&rng, &o, &enc, &f);
            std::vector<uint8_t> bytes;
            Mq6EncFrameInfo info;
            ASSERT_EQ(mq6e_write_frame_info(&enc, &f, &bytes, &info), MQ6E_OK)
                << seed << ": " << enc.error;
            // Keeps the capture to one frame, so that its size and indexes line up with f.mbs.
            cap.mbs.clear();
            ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK) << seed << " frame " << n;
            EXPECT_EQ((int)dec->huffman_tokens, f.huffman);
            EXPECT_EQ(dec->frame_type, n ? 1 : 0);
            if (n) {
                EXPECT_EQ((int)dec->golden_refresh, f.golden_refresh);
                inter_frames++;
            }
            huffman_frames += f.huffman;
            expect_state(enc, dec.dec, seed, n);
            expect_mbs(f, info, cap, seed);
            // A failed ASSERT inside expect_mbs returns from that helper alone. This stops the
            // test, so that one mismatch does not set off a flood of later ones.
            if (testing::Test::HasFatalFailure()) return;
        }
    }
    // Both token codings and many inter frames were exercised.
    EXPECT_GT(huffman_frames, 200);
    // 300 seeds with three inter frames each.
    EXPECT_EQ(inter_frames, 900);
}

} // namespace

namespace {

// A textured picture moved by (dx, dy) pixels at frame t, fractions included.
Mq6EncPicture moving_picture(int width, int height, int t, double dx, double dy)
{
    // Samples a fixed pattern at (x + t * dx, y + t * dy), so the matching content of an earlier
    // frame lies further right by dx per frame. With dx = 1.25, frame 1 needs 1.25 pixels, which
    // quarter-pixel vectors can express exactly. At t = 0 the displacement has no effect.
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, width, height);
    auto luma = [](double x, double y) {
        return 128 + 60 * std::sin(x * 0.11) * std::cos(y * 0.07) + 40 * std::sin((x - y) * 0.23);
    };
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            p.y[(size_t)y * width + x] =
                (uint8_t)std::lround(std::clamp(luma(x + t * dx, y + t * dy), 0.0, 255.0));
    for (int y = 0; y < height / 2; y++)
        for (int x = 0; x < width / 2; x++) {
            // Chroma planes are half size each way, so the same motion is half as many chroma
            // pixels.
            double u = 128 + 50 * std::sin((x + t * dx / 2) * 0.13),
                   v = 128 + 40 * std::cos((y + t * dy / 2) * 0.1);
            p.u[(size_t)y * width / 2 + x] = (uint8_t)std::lround(u);
            p.v[(size_t)y * width / 2 + x] = (uint8_t)std::lround(v);
        }
    return p;
}

// One combination of coding tools; the test copies the fields into each frame it describes. The
// name appears in the trace of a failure.
struct SequenceCase {
    const char* name;
    int huffman, interlaced, profile, version, loop_filter, adaptive, bicubic;
};

// Runs encoder and decoder side by side: the search works on the encoder's own reconstruction, the
// frame is written, the encoder's references are updated, and the decoder must then hold the same
// samples. Equality is exact because any difference would grow through later predictions; the
// signal-to-noise check is separate and shows that the pictures also resemble the source.
TEST(Mq6InterRoundTrip, MovingPicturesDecodeToTheEncodersReconstruction)
{
    const SequenceCase cases[] = {
        {"boolean, bilinear", 0, 0, 0, 6, 0, 0, 0},
        {"Huffman, bicubic", 1, 0, 1, 8, 0, 0, 1},
        {"boolean, adaptive, loop filter", 0, 0, 2, 8, 1, 1, 0},
        {"Huffman, fields, loop filter", 1, 1, 1, 7, 1, 0, 1},
        {"boolean, fields", 0, 1, 0, 8, 0, 0, 0},
    };
    const int width = 96, height = 64;
    for (const SequenceCase& k : cases) {
        SCOPED_TRACE(k.name);
        Mq6Encoder enc;
        mq6e_init(&enc);
        Mq6EncRefs refs;
        ASSERT_EQ(mq6e_refs_init(&refs, width, height), MQ6E_OK);
        Mq6DecoderHandle dec(width, height);
        double worst_psnr = 99;
        int moved = 0, fractional = 0, from_search = 0;
        for (int t = 0; t < 8; t++) {
            Mq6EncPicture src = moving_picture(width, height, t, 1.25, -0.5);
            Mq6EncFrame f;
            mq6e_frame_defaults(&f);
            // Frames 0 and 4 are key frames, so the golden refresh at frame 2 falls on an inter
            // frame.
            f.key = t % 4 == 0;
            f.q_index = 40;
            f.version = k.version;
            f.profile = k.profile;
            f.huffman = k.huffman;
            f.separate_partition = k.huffman;
            f.interlaced = k.interlaced;
            f.field_prob = 128;
            f.adaptive_filter = k.adaptive;
            f.variance_bits = 3;
            f.mv_threshold_bits = 2;
            f.bicubic = k.bicubic;
            f.tap_set = 5;
            f.loop_filter = k.loop_filter;
            f.golden_refresh = t == 2;
            f.choose_near = 1;
            if (f.key) {
                ASSERT_EQ(mq6e_describe_key_picture(&src, f.q_index, &f), MQ6E_OK);
                // Set again after the description has been written into f, so that the field flags
                // below belong to an interlaced frame.
                f.interlaced = k.interlaced;
                // Levels described as frame blocks land in field rows here; the picture
                // differs, but encoder and decoder must still agree on it.
                for (size_t m = 0; m < f.mbs.size(); m++)
                    f.mbs[m].field = k.interlaced && m % 3 == 1;
            } else {
                // The search needs the filter settings this frame will be coded with, or it would
                // judge vectors by a different prediction from the one used later.
                Mq6PredSettings s = mq6e_pred_settings(&enc, &f);
                Mq6EncSearchOptions o;
                o.field_pattern = 1;
                mq6e_describe_inter_picture(&src, &refs, &s, &o, k.interlaced, &f);
            }
            for (const Mq6EncMb& mb : f.mbs)
                if (!f.key && mb.mode == 2) {
                    moved++;
                    // Luma vectors count quarter pixels, so the low two bits are the fraction, for
                    // negative values too: -5 & 3 = 3. A macroblock with both parts fractional
                    // counts once.
                    fractional += (mb.mv.x & 3) || (mb.mv.y & 3);
                }
            // Taken from the finished description, for key and inter frames alike; the reference
            // update below depends on it.
            Mq6PredSettings s = mq6e_pred_settings(&enc, &f);
            std::vector<uint8_t> bytes;
            Mq6EncFrameInfo info;
            ASSERT_EQ(mq6e_write_frame_info(&enc, &f, &bytes, &info), MQ6E_OK) << enc.error;
            // Counted in info.modes, the modes as written, and not in f.mbs: modes 3 and 4 take
            // their vector from a neighbour instead of coding one.
            for (int mode : info.modes) from_search += mode == 3 || mode == 4;
            // Has to precede the comparison, which reads the expected pictures from refs.
            mq6e_refs_update(&refs, &s, &f, info);
            ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK) << t;
            Mq6EncPicture got = mq6_test_picture_of(dec->last_frame);
            Mq6EncPicture want = mq6e_refs_picture(refs.last);
            ASSERT_TRUE(got.y == want.y && got.u == want.u && got.v == want.v) << "frame " << t;
            Mq6EncPicture golden = mq6_test_picture_of(dec->golden_frame);
            Mq6EncPicture want_golden = mq6e_refs_picture(refs.golden);
            ASSERT_TRUE(golden.y == want_golden.y) << "frame " << t;
            // Field cases are left out, since moving key-frame levels into field rows changes the
            // picture on purpose.
            if (!k.interlaced) worst_psnr = std::min(worst_psnr, mq6e_psnr(&src, &got));
        }
        if (!k.interlaced) {
            EXPECT_GT(worst_psnr, 30.0);
        }
        // The search found the motion, sub-pixel parts included.
        EXPECT_GT(moved, 40);
        EXPECT_GT(fractional, 20);
        EXPECT_GT(from_search, 20);
        mq6e_refs_free(&refs);
    }
}

} // namespace

namespace {

// A stream of 2 x 2 macroblocks: a key frame of the given picture, then frames the test
// describes by hand.
struct HandStream {
    Mq6Encoder enc;
    Mq6DecoderHandle dec{32, 32};
    // The key frame fills both the last and the golden frame, which the tests use as their
    // starting picture. A constructor cannot use the ASSERT macros, hence EXPECT here.
    explicit HandStream(const Mq6EncPicture& key, int profile = 0)
    {
        mq6e_init(&enc);
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.profile = profile;
        f.separate_partition = 1;
        EXPECT_EQ(mq6e_describe_key_picture(&key, 63, &f), MQ6E_OK);
        send(f);
    }
    // Passes the frame through encoder and decoder together, keeping their states in step. A
    // failure ends this function but not the calling test.
    void send(const Mq6EncFrame& f)
    {
        std::vector<uint8_t> bytes;
        ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK) << enc.error;
        ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
    }
    // Four macroblocks of one mode without coefficients, so the output is pure prediction. Nothing
    // is sent yet; the test may first edit the description.
    Mq6EncFrame inter(int mode) const
    {
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.key = 0;
        f.q_index = 63;
        f.mbs.assign(4, Mq6EncMb{});
        for (Mq6EncMb& mb : f.mbs) mb.mode = mode;
        return f;
    }
};

int luma(const Yv12Buffer* f, int x, int y)
{
    return f->y[(ptrdiff_t)y * f->y_stride + x];
}

TEST(Mq6InterPixels, ModeZeroWithoutCoefficientsRepeatsTheLastFrame)
{
    HandStream s(moving_picture(32, 32, 0, 0, 0));
    Mq6EncPicture before = mq6_test_picture_of(s.dec->last_frame);
    s.send(s.inter(0));
    Mq6EncPicture after = mq6_test_picture_of(s.dec->last_frame);
    EXPECT_TRUE(after.y == before.y && after.u == before.u && after.v == before.v);
}

TEST(Mq6InterPixels, WholePixelVectorGivesTheShiftedCopy)
{
    HandStream s(moving_picture(32, 32, 0, 0, 0));
    Mq6EncPicture before = mq6_test_picture_of(s.dec->last_frame);
    Mq6EncFrame f = s.inter(2);
    for (Mq6EncMb& mb : f.mbs) mb.mv = {4, -4};
    // In quarter pixels (4, -4) is one whole pixel each way, so no luma filtering takes part. Row
    // 0 and column 31 are not compared, because their source lies outside the picture.
    s.send(f);
    // Luma from one pixel right and one buffer row lower; chroma (4, -4) in eighths is
    // half a pixel each way.
    for (int y = 1; y < 32; y++)
        for (int x = 0; x < 31; x++)
            ASSERT_EQ(luma(s.dec->last_frame, x, y), before.y[(size_t)(y - 1) * 32 + x + 1])
                << x << "," << y;
}

TEST(Mq6InterPixels, GoldenAndLastReferencesGiveTheirOwnPictures)
{
    Mq6EncPicture first = moving_picture(32, 32, 0, 0, 0);
    HandStream s(first);
    Mq6EncPicture golden = mq6_test_picture_of(s.dec->golden_frame);
    // A second key-quality picture coded as intra macroblocks of an inter frame: only
    // the last frame changes.
    Mq6EncPicture second = moving_picture(32, 32, 9, 3, 2);
    // Mode 1 is intra. The levels borrowed from the key description below mean the same picture
    // only because both frames use quantizer index 63.
    Mq6EncFrame f = s.inter(1);
    Mq6EncFrame key;
    mq6e_frame_defaults(&key);
    ASSERT_EQ(mq6e_describe_key_picture(&second, 63, &key), MQ6E_OK);
    for (size_t m = 0; m < 4; m++)
        std::memcpy(f.mbs[m].levels, key.mbs[m].levels, sizeof key.mbs[m].levels);
    s.send(f);
    Mq6EncPicture last = mq6_test_picture_of(s.dec->last_frame);
    EXPECT_TRUE(mq6_test_picture_of(s.dec->golden_frame).y == golden.y);
    EXPECT_FALSE(last.y == golden.y);
    // Without coefficients the result is the golden picture itself, which thereby becomes the last
    // frame as well.
    s.send(s.inter(5)); // golden, no vector
    EXPECT_TRUE(mq6_test_picture_of(s.dec->last_frame).y == golden.y);
    s.send(s.inter(0)); // the last frame is now the golden picture again
    EXPECT_TRUE(mq6_test_picture_of(s.dec->last_frame).y == golden.y);
}

TEST(Mq6InterPixels, FourVectorChromaRoundsHalfAwayFromZero)
{
    struct Case {
        Mq6EncMv v[4];
        Mq6Mv chroma;
    };
    // The chroma vector is the sum of the four divided by 4. First row: 6 / 4 = 1.5 gives 2, and
    // -1.5 gives -2. Second: 0.5 gives 1. Third: 0.25 gives 0. Fourth: -5 / 4 = -1.25 gives -1.
    const Case cases[] = {{{{2, -2}, {2, -2}, {1, -1}, {1, -1}}, {2, -2}},
                          {{{1, -1}, {1, -1}, {0, 0}, {0, 0}}, {1, -1}},
                          {{{1, -1}, {0, 0}, {0, 0}, {0, 0}}, {0, 0}},
                          {{{-2, 2}, {-2, 2}, {-1, 1}, {0, 0}}, {-1, 1}}};
    for (const Case& k : cases) {
        HandStream s(moving_picture(32, 32, 0, 0, 0));
        Mq6Capture cap;
        cap.attach(s.dec.dec);
        Mq6EncFrame f = s.inter(0);
        f.mbs[0].mode = 7;
        for (int b = 0; b < 4; b++) {
            // Mode 2 for a block codes a vector of its own, so the four can differ.
            f.mbs[0].block_modes[b] = 2;
            f.mbs[0].block_mvs[b] = k.v[b];
        }
        s.send(f);
        ASSERT_EQ(cap.mbs.size(), 4u);
        EXPECT_EQ(cap.mbs[0].mvs[4].x, k.chroma.x);
        EXPECT_EQ(cap.mbs[0].mvs[4].y, k.chroma.y);
        EXPECT_EQ(cap.mbs[0].mvs[5].x, k.chroma.x);
        // The cell keeps Y3's vector: the next macroblock's nearest.
        EXPECT_EQ(s.dec->near_last.nearest.x, k.v[3].x);
    }
}

TEST(Mq6InterPixels, ChainedFarVectorsStayInsideTheReference)
{
    // Each macroblock predicts from its left neighbour and adds 255 more: by the eighth
    // the vector is 510 pixels away. Every read must stay inside the reference.
    const int w = 128, h = 32;
    // Runs the chain without and with the loop filter, as the two settings may fetch the reference
    // differently.
    for (int lf = 0; lf < 2; lf++) {
        Mq6Encoder enc;
        mq6e_init(&enc);
        Mq6DecoderHandle dec(w, h);
        Mq6EncFrame key;
        mq6e_frame_defaults(&key);
        key.profile = 1;
        key.bicubic = 1;
        key.separate_partition = 1;
        Mq6EncPicture pic = moving_picture(w, h, 0, 0, 0);
        ASSERT_EQ(mq6e_describe_key_picture(&pic, 30, &key), MQ6E_OK);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(mq6e_write_frame(&enc, &key, &bytes), MQ6E_OK);
        ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
        // The two signs send x and y in opposite directions, so the vectors leave the picture at
        // opposite corners.
        for (int sign = -1; sign <= 1; sign += 2) {
            Mq6EncFrame f;
            mq6e_frame_defaults(&f);
            f.key = 0;
            f.loop_filter = lf;
            f.mbs.assign((size_t)(w / 16) * (h / 16), Mq6EncMb{});
            for (int m = 0; m < (int)f.mbs.size(); m++) {
                int c = m % (w / 16), r = m / (w / 16);
                f.mbs[m].mode = r == 0 ? 2 : 3;
                // The first row codes the vectors; the second uses mode 3 and inherits them from
                // its neighbours. At c = 7 the value is 255 * 8 = 2040 quarter pixels, or 510
                // pixels, far outside a picture 128 wide.
                f.mbs[m].mv = {(int16_t)(sign * 255 * (c + 1)), (int16_t)(-sign * 255 * (c + 1))};
            }
            Mq6EncFrameInfo info;
            ASSERT_EQ(mq6e_write_frame_info(&enc, &f, &bytes, &info), MQ6E_OK) << enc.error;
            ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
            // Skips three rows of mb_cols cells and three more cells to reach the eighth
            // macroblock of the first row.
            EXPECT_EQ(dec->mb_mvs[3 * dec->mb_cols + 3 + 7].x, sign * 255 * 8);
        }
    }
}

} // namespace

namespace {

// An update has two steps: a chosen table vector replaces the statistics of one context, then
// deltas are added and the sums clamped. Contexts 0 and 2 must keep their defaults.
TEST(Mq6InterModes, StatisticsUpdateTouchesOnlyItsContextAndClamps)
{
    HandStream s(moving_picture(32, 32, 0, 0, 0));
    EXPECT_EQ(0, std::memcmp(s.dec->mode_stats, mq6_mode_stats_default, sizeof s.dec->mode_stats));
    Mq6EncFrame f = s.inter(0);
    f.mode_vector_update[1] = 1;
    f.mode_vector_index[1] = 4;
    f.mode_delta_update[1] = 1;
    // The indexes are ordered differently on the two sides. A delta is [context][mode][0 same, 1
    // pick], the statistic [context][0 pick, 1 same][mode], so this one lands in
    // mode_stats[1][0][2].
    f.mode_deltas[1][2][1] = -508; // pick of mode 2: 121 - 508 clamps to 0
    f.mode_deltas[1][0][0] = 252;  // same of mode 0: 2 + 252 = 254
    f.mode_deltas[1][4][0] = 24;
    s.send(f);
    EXPECT_EQ(0, std::memcmp(s.dec->mode_stats[0], mq6_mode_stats_default[0],
                             sizeof s.dec->mode_stats[0]));
    EXPECT_EQ(0, std::memcmp(s.dec->mode_stats[2], mq6_mode_stats_default[2],
                             sizeof s.dec->mode_stats[2]));
    EXPECT_EQ(s.dec->mode_stats[1][0][2], 0);
    EXPECT_EQ(s.dec->mode_stats[1][1][0], 254);
    EXPECT_EQ(s.dec->mode_stats[1][1][4], mq6_mode_vectors[1][4][1][4] + 24);
    // No delta was sent for this entry, so it shows the bare table vector.
    EXPECT_EQ(s.dec->mode_stats[1][0][5], mq6_mode_vectors[1][4][0][5]);
    // The statistics carry into the next inter frame.
    s.send(s.inter(0));
    EXPECT_EQ(s.dec->mode_stats[1][1][0], 254);
}

TEST(Mq6InterModes, FirstMacroblockAfterAKeyFrameFindsNoVector)
{
    HandStream s(moving_picture(32, 32, 0, 0, 0));
    Mq6Capture cap;
    cap.attach(s.dec.dec);
    // Mode 3 uses the nearest vector. The first macroblock has no neighbour with one, and a key
    // frame leaves none behind, so it gets (0, 0).
    Mq6EncFrame f = s.inter(3);
    f.mbs[1].mode = 2;
    f.mbs[1].mv = {-9, 200}; // long forms; its predictor is (0, 0)
    f.mbs[2].mode = 4;
    s.send(f);
    ASSERT_EQ(cap.mbs.size(), 4u);
    EXPECT_EQ(cap.mbs[0].mode, 3u);
    EXPECT_EQ(cap.mbs[0].mvs[0].x, 0);
    EXPECT_EQ(cap.mbs[0].mvs[0].y, 0);
    EXPECT_EQ(cap.mbs[1].mvs[0].x, -9);
    EXPECT_EQ(cap.mbs[1].mvs[0].y, 200);
    // Below the second: its nearest is the macroblock above-right, (-9, 200); no near one.
    EXPECT_EQ(cap.mbs[2].mvs[0].x, 0);
    EXPECT_EQ(cap.mbs[3].mode, 3u);
    // The fourth macroblock lies right below the second and inherits its vector. With one vector
    // per macroblock the chroma blocks carry the same numbers, so checking V is enough.
    EXPECT_EQ(cap.mbs[3].mvs[5].y, 200);
}

} // namespace
