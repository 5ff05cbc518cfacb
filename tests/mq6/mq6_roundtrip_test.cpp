// Frames our encoder writes, decoded back: random descriptions must parse to exactly the
// header, probabilities, field flags and levels they were written from, and real pictures
// must decode to the encoder's reconstruction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mq6_decoder/mq6_tables.h"
#include "tests/mq6/mq6_test_util.h"
#include "tools/mq6_enc/mq6e_picture.h"
#include "tools/mq6_enc/mq6e_random.h"

namespace {

// Writes frames with the encoder, decodes the bytes and compares the decoder's state or pictures
// with what went in. The random test goes through the two expect helpers for header and
// probabilities and through Mq6Capture for macroblocks, while the picture tests compare planes or
// measure PSNR. The probability tests start from a one-macroblock key frame, change a few updates
// and read the decoder's tables. The last test feeds the encoder frames it must refuse and checks
// that its state stays as it was.
void expect_header(const Mq6EncFrame& f, const Mq6Decoder* dec, uint32_t seed)
{
    SCOPED_TRACE(seed);
    EXPECT_EQ(dec->frame_type, 0);
    EXPECT_EQ((int)dec->quant->q_index, f.q_index);
    EXPECT_EQ(dec->version, f.version);
    EXPECT_EQ(dec->profile, f.profile);
    EXPECT_EQ((int)dec->interlaced, f.interlaced);
    EXPECT_EQ((int)dec->separate_partition, f.separate_partition);
    EXPECT_EQ((int)dec->coded_width, 16 * f.mb_cols);
    EXPECT_EQ((int)dec->coded_height, 16 * f.mb_rows);
    EXPECT_EQ((int)dec->display_width, 16 * f.display_cols);
    EXPECT_EQ((int)dec->display_height, 16 * f.display_rows);
    EXPECT_EQ((int)dec->scaling_mode, f.scaling_mode);
    // The filter fields are compared for profiles other than 0. Adaptive wins over the bicubic
    // flag, so a description with both set expects mode 2.
    if (f.profile != 0) {
        EXPECT_EQ(dec->filter_mode, f.adaptive_filter ? 2 : f.bicubic ? 1 : 0);
        if (f.adaptive_filter) {
            // Up to version 7 the coded variance bits are scaled by 32, so 3 gives a threshold of
            // 96; from version 8 on, 3 stays 3.
            EXPECT_EQ(dec->variance_threshold,
                      (uint32_t)(f.variance_bits << (f.version <= 7 ? 5 : 0)));
            EXPECT_EQ(dec->mv_threshold_bits, f.mv_threshold_bits);
        }
        // Older versions carry no choice of tap set and use set 16, the one after the sixteen
        // selectable ones.
        EXPECT_EQ(dec->tap_set, f.version > 7 ? f.tap_set : 16);
    }
    if (f.interlaced) {
        EXPECT_EQ((int)dec->field_prob, f.field_prob);
    }
}

// Turns a coded probability value into the probability: 50 gives 100, and 0 gives 1, so the result
// is not zero. Values must stay at or below 127, as 128 would double to 256 and wrap to 0 in the
// cast.
uint8_t coded(uint8_t v)
{
    return v ? (uint8_t)(2 * v) : 1;
}

// The probabilities a key frame leaves, by the "last value" rule of its updates.
void expect_probabilities(const Mq6EncFrame& f, const Mq6Decoder* dec)
{
    // One running value per tree node, shared by the DC and AC loops below. It is not reset
    // between them, so the loops must visit the sets in the order the frame codes them.
    uint8_t last[11];
    std::memset(last, 128, sizeof last);
    for (int t = 0; t < 2; t++)
        for (int i = 0; i < 11; i++) {
            // A node without an update takes the value last set for the same node in an earlier
            // set, or 128 if there was none.
            if (f.dc_update[t][i]) last[i] = coded(f.dc_value[t][i]);
            ASSERT_EQ(dec->dc_probs[t][i], last[i]) << "dc " << t << " " << i;
        }
    // The zero-run probabilities do not carry over: without an update a node has its default,
    // whatever came before.
    for (int t = 0; t < 2; t++)
        for (int i = 0; i < 14; i++)
            ASSERT_EQ(dec->zrl_probs[t][i],
                      f.zrl_update[t][i] ? coded(f.zrl_value[t][i]) : mq6_zrl_default_probs[t][i]);
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 2; k++)
            for (int b = 0; b < 6; b++)
                for (int i = 0; i < 11; i++) {
                    // The description is indexed by context and then plane type, the decoder's
                    // table by plane type and then context. Swapping the two loops would break the
                    // carried values, not just the indices.
                    if (f.ac_update[c][k][b][i]) last[i] = coded(f.ac_value[c][k][b][i]);
                    ASSERT_EQ(dec->ac_probs[k][c][b][i], last[i]) << c << k << b << i;
                }
    // Starts at 1 because position 0 is the DC coefficient and has no band update.
    for (int i = 1; i < 64; i++) {
        const uint8_t* bands =
            f.interlaced ? mq6_scan_bands_interlaced : mq6_scan_bands_progressive;
        // A band value counts only when both the frame's scan flag and the position's own flag are
        // set; otherwise the default for progressive or interlaced frames stands.
        ASSERT_EQ(dec->scan_bands[i],
                  f.scan_update && f.band_update[i] ? f.band_value[i] : bands[i]);
    }
}

// Each seed builds a description, writes it with a new encoder and parses it with a new decoder,
// so no state passes from one seed to the next and a failing seed can be run alone.
TEST(Mq6RoundTrip, RandomDescriptionsParseBackExactly)
{
    mq6_test_global_init();
    for (uint32_t seed = 1; seed <= 400; seed++) {
        Mq6EncRandom rng{seed};
        Mq6EncRandomOptions o;
        // Gives 0, 12, 24, 36 or 48, so every fifth seed asks for a coefficient percentage of 0.
        o.coef_percent = (int)(seed % 5) * 12;
        Mq6EncFrame f;
        mq6e_random_key_frame(&rng, &o, &f);
        Mq6Encoder enc;
        mq6e_init(&enc);
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> counts;
        ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes, &counts), MQ6E_OK)
            << seed << ": " << enc.error;
        Mq6DecoderHandle dec(16, 16);
        Mq6Capture cap;
        // Must be attached before decoding, since the macroblocks are recorded while the frame is
        // parsed.
        cap.attach(dec.dec);
        ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK) << seed;
        expect_header(f, dec.dec, seed);
        expect_probabilities(f, dec.dec);
        // Stops here on a mismatch, because the loop below indexes the captured list by the
        // description's size.
        ASSERT_EQ(cap.mbs.size(), f.mbs.size()) << seed;
        for (size_t m = 0; m < f.mbs.size(); m++) {
            const Mq6CapturedMb& got = cap.mbs[m];
            // The decoder's macroblock positions start at 3 in both directions. With 11 columns,
            // macroblock 25 is at row 3 + 2 and column 3 + 3.
            EXPECT_EQ(got.row, 3 + m / f.mb_cols);
            EXPECT_EQ(got.column, 3 + m % f.mb_cols);
            ASSERT_EQ((int)got.field, f.mbs[m].field) << seed << " mb " << m;
            for (int b = 0; b < 6; b++) {
                ASSERT_EQ(0, std::memcmp(got.levels[b], f.mbs[m].levels[b], sizeof got.levels[b]))
                    << "seed " << seed << " mb " << m << " block " << b;
                // The writer's counts are one flat list with six blocks per macroblock: block 3 of
                // macroblock 2 is entry 15.
                ASSERT_EQ(got.counts[b], counts[6 * m + b]) << seed;
            }
        }
        // The frame's bytes were all the decoder needed.
        EXPECT_LE(dec->bool_first.position, bytes.size() + 4) << seed;
    }
}

// Compares three versions of a picture: the source, the encoder's own reconstruction and the
// decoder's output. The last two must be identical, while the source is held to a PSNR limit at
// the finest quantiser.
TEST(Mq6RoundTrip, KeyFramePicturesDecodeToTheEncodersReconstruction)
{
    struct Case {
        int width, height, q_index, version, profile, separate;
    };
    // The cases vary size, quantiser, version, profile and partitioning together, so a failure in
    // one row does not by itself tell which of them caused it.
    const Case cases[] = {{176, 144, 63, 8, 1, 0},
                          {176, 144, 0, 6, 0, 1},
                          {64, 48, 30, 7, 2, 1},
                          {320, 240, 50, 5, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q_index);
        Mq6EncPicture src = mq6_test_make_picture(c.width, c.height, (uint32_t)c.q_index + 7);
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.version = c.version;
        f.profile = c.profile;
        f.separate_partition = c.separate;
        ASSERT_EQ(mq6e_describe_key_picture(&src, c.q_index, &f), MQ6E_OK);
        Mq6Encoder enc;
        mq6e_init(&enc);
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> counts;
        ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes, &counts), MQ6E_OK) << enc.error;
        Mq6EncPicture recon;
        // Needs the counts filled in by the write above, so it cannot come before it.
        mq6e_reconstruct_key(&f, counts, &recon);
        // Started for another size: the key frame re-sizes the decoder.
        Mq6DecoderHandle dec(32, 32);
        ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
        Mq6EncPicture got = mq6_test_picture_of(dec->last_frame);
        ASSERT_EQ(got.width, c.width);
        // Exact equality of all three planes. A tolerance would hide small differences, which
        // later predicted frames would build on.
        EXPECT_TRUE(got.y == recon.y && got.u == recon.u && got.v == recon.v);
        // A key frame replaces the golden frame as well as the last one.
        Mq6EncPicture golden = mq6_test_picture_of(dec->golden_frame);
        EXPECT_TRUE(golden.y == got.y && golden.u == got.u && golden.v == got.v);
        // Index 63 is the finest quantiser; the coarser cases have no quality limit here.
        if (c.q_index == 63) {
            EXPECT_GE(mq6e_psnr(&src, &got), 40.0);
        }
    }
}

TEST(Mq6RoundTrip, FinestQuantiserReachesFortyDecibels)
{
    Mq6EncPicture src = mq6_test_make_picture(640, 480, 3);
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    ASSERT_EQ(mq6e_describe_key_picture(&src, 63, &f), MQ6E_OK);
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK) << enc.error;
    Mq6DecoderHandle dec(640, 480);
    ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
    Mq6EncPicture got = mq6_test_picture_of(dec->last_frame);
    double psnr = mq6e_psnr(&src, &got);
    // 40 dB on 8-bit samples is a mean squared error of about 6.5.
    EXPECT_GE(psnr, 40.0);
    // A coarse quantiser loses visibly more.
    ASSERT_EQ(mq6e_describe_key_picture(&src, 10, &f), MQ6E_OK);
    ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK);
    ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
    Mq6EncPicture coarse = mq6_test_picture_of(dec->last_frame);
    // Five decibels less means roughly 3.2 times the squared error, so the test fails if the
    // quantiser index has little effect.
    EXPECT_LT(mq6e_psnr(&src, &coarse), psnr - 5);
}

} // namespace

namespace {

// The smallest valid key frame: one intra macroblock with all levels zero and no updates. The
// macroblock list has to hold rows times columns entries, so a test that changes the size must
// resize the list too.
Mq6EncFrame small_key()
{
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    f.mb_rows = f.mb_cols = f.display_rows = f.display_cols = 1;
    f.mbs.assign(1, Mq6EncMb{});
    f.mbs[0].mode = 1;
    return f;
}

TEST(Mq6Probabilities, KeyFrameWithoutUpdatesLeavesEveryTokenProbabilityAt128)
{
    Mq6DecoderHandle dec(16, 16);
    // Filled with values that are neither 128 nor equal to each other, so a table the key frame
    // failed to reset would show.
    std::memset(dec->dc_probs, 7, sizeof dec->dc_probs);
    std::memset(dec->ac_probs, 9, sizeof dec->ac_probs);
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    Mq6EncFrame f = small_key();
    ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK);
    ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
    // Walks the table as flat bytes, 2 sets of 11 nodes; the AC loop below does the same over its
    // four dimensions.
    for (const uint8_t* p = &dec->dc_probs[0][0]; p < &dec->dc_probs[0][0] + sizeof dec->dc_probs;
         p++)
        ASSERT_EQ(*p, 128);
    for (const uint8_t* p = &dec->ac_probs[0][0][0][0];
         p < &dec->ac_probs[0][0][0][0] + sizeof dec->ac_probs; p++)
        ASSERT_EQ(*p, 128);
    EXPECT_EQ(0, std::memcmp(dec->zrl_probs, mq6_zrl_default_probs, sizeof dec->zrl_probs));
}

// Follows node 3 through the coding order. The DC update sets 100, which holds through the second
// DC set, all of context 0 and bands 0 and 1 of context 1 luma; the AC update then replaces it
// with 1 up to the last set.
TEST(Mq6Probabilities, AnUpdateCarriesToTheSameNodeOfEveryLaterSet)
{
    Mq6DecoderHandle dec(16, 16);
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    Mq6EncFrame f = small_key();
    f.dc_update[0][3] = 1;
    f.dc_value[0][3] = 50; // probability 100
    f.ac_update[1][0][2][3] = 1;
    f.ac_value[1][0][2][3] = 0; // probability 1, from context 1, luma, band 2 on
    ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK);
    ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
    EXPECT_EQ(dec->dc_probs[0][3], 100);
    EXPECT_EQ(dec->dc_probs[1][3], 100);
    // The neighbouring node has no update and keeps 128: values carry between sets, not between
    // nodes.
    EXPECT_EQ(dec->dc_probs[1][2], 128);
    EXPECT_EQ(dec->ac_probs[0][0][0][3], 100);
    EXPECT_EQ(dec->ac_probs[1][0][5][3], 100);
    // Band 1 is the last place before the second update, so it still has 100, while band 2 on the
    // next line has 1.
    EXPECT_EQ(dec->ac_probs[0][1][1][3], 100);
    EXPECT_EQ(dec->ac_probs[0][1][2][3], 1);
    // The very last AC set in coding order, which shows that the replacement carries across both
    // plane types and contexts.
    EXPECT_EQ(dec->ac_probs[1][2][5][3], 1);
    EXPECT_EQ(dec->ac_probs[1][2][5][4], 128);
    // The DC context probabilities follow the new DC set.
    EXPECT_EQ(dec->dc_ctx_probs[0][0][3], (uint8_t)(((100 * 139 + 128) >> 8) + 117));
}

// The scan order lists positions band by band, in rising position within a band. Moving position
// 63 to band 0 puts it in scan place 2 and pushes position 2 to place 3.
TEST(Mq6Probabilities, ScanBandUpdateChangesTheLevelsPlaces)
{
    Mq6DecoderHandle dec(16, 16);
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    Mq6EncFrame f = small_key();
    f.scan_update = 1;
    f.band_update[63] = 1;
    f.band_value[63] = 0; // position 63 joins band 0, right after position 1
    // Levels are indexed by coefficient position, not scan place, so the same indices are expected
    // back whatever the scan order is.
    f.mbs[0].levels[0][63] = 5;
    f.mbs[0].levels[0][1] = -2;
    std::vector<uint32_t> counts;
    ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes, &counts), MQ6E_OK);
    Mq6Capture cap;
    cap.attach(dec.dec);
    ASSERT_EQ(mq6_test_decode(dec.dec, bytes), MQ6D_OK);
    EXPECT_EQ(dec->scan_order[1], 1);
    EXPECT_EQ(dec->scan_order[2], 63);
    EXPECT_EQ(dec->scan_order[3], 2);
    ASSERT_EQ(cap.mbs.size(), 1u);
    EXPECT_EQ(cap.mbs[0].levels[0][63], 5);
    EXPECT_EQ(cap.mbs[0].levels[0][1], -2);
    // The count follows the highest position, not the scan place: position 63 sits at place 2,
    // which would have given 3.
    EXPECT_EQ(cap.mbs[0].counts[0], 64u); // version 8: 63 + 1
}

} // namespace

namespace {

// Starts each case from a valid frame, spoils one thing and expects a refusal whose message
// contains the case's text. The first loop uses a new encoder per case; the inter cases share one
// that has already written a key frame.
TEST(Mq6Encoder, RefusesWhatCannotBeCodedAndKeepsItsState)
{
    struct Case {
        const char* what;
        void (*spoil)(Mq6EncFrame* f);
    };
    // Most limits are passed by one step, such as index 64 after 63. The 256-column case also
    // leaves a list of just two macroblocks, so its expected message depends on the size being
    // checked before the list.
    const Case cases[] = {
        {"quantiser", [](Mq6EncFrame* f) { f->q_index = 64; }},
        {"macroblock list", [](Mq6EncFrame* f) { f->mbs.pop_back(); }},
        {"not intra", [](Mq6EncFrame* f) { f->mbs[1].mode = 2; }},
        {"largest token", [](Mq6EncFrame* f) { f->mbs[0].levels[3][9] = MQ6E_MAX_LEVEL + 1; }},
        {"DC difference", [](Mq6EncFrame* f) { f->mbs[0].levels[0][0] = 3000; }},
        {"Huffman", [](Mq6EncFrame* f) { f->huffman = 1; }},
        {"8 bits", [](Mq6EncFrame* f) { f->mb_cols = 256; }},
    };
    for (const Case& c : cases) {
        Mq6Encoder enc;
        mq6e_init(&enc);
        Mq6EncFrame f = small_key();
        f.mb_cols = f.display_cols = 2;
        f.mbs.assign(2, Mq6EncMb{});
        f.mbs[0].mode = f.mbs[1].mode = 1;
        // A pending update makes the state check below meaningful: an encoder that stored
        // probabilities before checking the frame would no longer match the copy.
        f.dc_update[0][0] = 1;
        f.dc_value[0][0] = 3;
        c.spoil(&f);
        Mq6Encoder before = enc;
        std::vector<uint8_t> bytes;
        EXPECT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_ERR_INVALID) << c.what;
        // Stops before a std::string is built from a null pointer, which is undefined.
        ASSERT_NE(enc.error, nullptr);
        EXPECT_NE(std::string(enc.error).find(c.what), std::string::npos) << enc.error;
        EXPECT_EQ(0, std::memcmp(enc.dc_probs, before.dc_probs, sizeof enc.dc_probs)) << c.what;
        // A refused key frame must not count as one, or a later inter frame would be accepted
        // without a reference.
        EXPECT_EQ(enc.have_key, 0);
    }
    Mq6Encoder enc;
    mq6e_init(&enc);
    Mq6EncFrame inter = small_key();
    inter.key = 0;
    std::vector<uint8_t> bytes;
    // The same inter header is refused before any key frame is written and accepted after one, so
    // the order of these calls is the point of the check.
    EXPECT_EQ(mq6e_write_header(&enc, &inter, &bytes), MQ6E_ERR_INVALID);
    Mq6EncFrame key = small_key();
    ASSERT_EQ(mq6e_write_frame(&enc, &key, &bytes), MQ6E_OK);
    EXPECT_EQ(mq6e_write_header(&enc, &inter, &bytes), MQ6E_OK);
    // small_key marks its macroblock as intra with mode 1; mode 0 turns it into a plain inter
    // macroblock.
    inter.mbs[0].mode = 0;
    EXPECT_EQ(mq6e_write_frame(&enc, &inter, &bytes), MQ6E_OK);
    // Modes run from 0 to 9, so 10 is the first one outside.
    const Case inter_cases[] = {
        {"255 from its predictor",
         [](Mq6EncFrame* f) {
             f->mbs[0].mode = 2, f->mbs[0].mv = {256, 0};
         }},
        {"block mode", [](Mq6EncFrame* f) { f->mbs[0].mode = 7, f->mbs[0].block_modes[2] = 1; }},
        {"mode outside", [](Mq6EncFrame* f) { f->mbs[0].mode = 10; }},
        {"delta", [](Mq6EncFrame* f) { f->mode_delta_update[1] = 1, f->mode_deltas[1][3][0] = 6; }},
        {"vector index",
         [](Mq6EncFrame* f) { f->mode_vector_update[0] = 1, f->mode_vector_index[0] = 16; }},
    };
    for (const Case& c : inter_cases) {
        // Spoils a copy, so the next case starts again from the accepted frame.
        Mq6EncFrame bad = inter;
        c.spoil(&bad);
        Mq6Encoder before = enc;
        EXPECT_EQ(mq6e_write_frame(&enc, &bad, &bytes), MQ6E_ERR_INVALID) << c.what;
        ASSERT_NE(enc.error, nullptr);
        EXPECT_NE(std::string(enc.error).find(c.what), std::string::npos) << enc.error;
        // The encoder is reused by the following cases, so a refused frame that left its modes in
        // the grid would affect them too.
        EXPECT_TRUE(enc.grid_modes == before.grid_modes) << c.what;
    }
}

} // namespace
