// Streams our encoder writes from random descriptions parse back to the same descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_inspect.h"
#include "mq7_decoder/mq7_tables.h"
#include "tools/mq7_enc/mq7_enc.h"
#include "tools/mq7_enc/mq7e_random.h"

namespace {

// Indexed by segment feature. A zero width means that the feature carries no value, so
// expect_header expects 0 for it whatever the description holds.
const int value_bits[4] = {7, 6, 0, 8};

// Compares the decoder's frame state with the description and with the encoder's own state. It has
// to run after both have processed the same frame, because the encoder's probabilities move on
// with each frame written.
void expect_header(const Mq7Decoder* dec, const Mq7Encoder& enc, const Mq7EncFrame& f,
                   const std::string& where)
{
    const Mq7FrameState& fs = dec->fs;
    const Mq7FrameHeader* hdr = mq7_inspect_header(dec);
    // An ASSERT here leaves this function only; round_trip looks for recorded failures after the
    // frame.
    ASSERT_EQ(fs.frame_type, f.key ? 0u : 1u) << where;
    if (f.key) {
        EXPECT_EQ(fs.width, (uint32_t)f.width) << where;
        EXPECT_EQ(fs.height, (uint32_t)f.height) << where;
        EXPECT_EQ(fs.hscale, (uint32_t)f.hscale) << where;
        EXPECT_EQ(fs.vscale, (uint32_t)f.vscale) << where;
    }
    for (int s = 0; s < 4; s++) {
        const Mq7EncSegmentFeature& seg = f.segments[s];
        EXPECT_EQ(dec->segment_enabled[s], seg.enabled ? 1 : 0) << where << " feature " << s;
        // A disabled feature reads back as 255 for its probabilities and 0 for its values, even if
        // the description holds something else.
        EXPECT_EQ(dec->segment_present_prob[s], seg.enabled ? seg.present_prob : 255) << where;
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(dec->segment_tree_probs[s][k],
                      seg.enabled && seg.tree_prob_coded[k] ? seg.tree_probs[k] : 255)
                << where;
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(dec->segment_values[s][k],
                      seg.enabled && value_bits[s] && seg.value_coded[k] ? seg.values[k] : 0u)
                << where;
    }
    EXPECT_EQ(fs.q_index, f.q_index) << where;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(hdr->q_update[i], f.q_update[i] ? 1 : 0) << where;
        // An index without an update of its own falls back to the frame's q_index.
        EXPECT_EQ(hdr->q_indices[i], f.q_update[i] ? f.q_indices[i] : f.q_index) << where;
    }
    // The second subscript is 0 for the frame's own factors and 1 + s for segment s.
    EXPECT_EQ(fs.q_factors[0][0], mq7_q_y1_dc(hdr->q_indices[0])) << where;
    EXPECT_EQ(fs.q_factors[1][0], mq7_q_y1_ac(f.q_index)) << where;
    EXPECT_EQ(fs.q_factors[5][0], mq7_q_uv_ac(hdr->q_indices[4])) << where;
    for (int s = 0; s < 4; s++) {
        // With feature 0 enabled a segment's value replaces the frame index outright, and a value
        // that was not coded counts as 0. The separate q_indices play no part in the segment
        // factors.
        int index = f.segments[0].enabled ? (int)dec->segment_values[0][s] : f.q_index;
        EXPECT_EQ(fs.q_factors[0][1 + s], mq7_q_y1_dc(index)) << where;
        EXPECT_EQ(fs.q_factors[3][1 + s], mq7_q_y2_ac(index)) << where;
    }
    // A key frame refreshes the golden frame whatever the description asks for.
    EXPECT_EQ(fs.golden_refresh, f.key ? 1 : f.golden_refresh ? 1 : 0) << where;
    EXPECT_EQ(fs.fade, f.fade ? 1 : 0) << where;
    EXPECT_EQ(fs.fade_alpha, f.fade ? f.fade_alpha : 0) << where;
    EXPECT_EQ(fs.fade_beta, f.fade ? f.fade_beta : 0) << where;
    EXPECT_EQ(fs.filter_type, f.filter_type ? 1 : 0) << where;
    EXPECT_EQ(fs.filter_level, f.filter_level) << where;
    EXPECT_EQ(fs.sharpness, f.sharpness) << where;
    EXPECT_EQ(hdr->custom_scan, f.custom_scan ? 1 : 0) << where;
    EXPECT_EQ(std::memcmp(dec->scan, enc.scan, sizeof dec->scan), 0) << where;
    // Persistent probabilities agree with the encoder's own model of them.
    EXPECT_EQ(std::memcmp(fs.coef_probs, enc.coef_probs, sizeof fs.coef_probs), 0) << where;
    EXPECT_EQ(std::memcmp(fs.ymode_probs, enc.ymode_probs, sizeof fs.ymode_probs), 0) << where;
    EXPECT_EQ(std::memcmp(fs.uv_mode_probs, enc.uv_mode_probs, sizeof fs.uv_mode_probs), 0)
        << where;
    EXPECT_EQ(std::memcmp(fs.mv_probs, enc.mv_probs, sizeof fs.mv_probs), 0) << where;
    // These two probabilities are compared for inter frames only, as a key frame has no choice of
    // reference to code.
    if (!f.key) {
        EXPECT_EQ(hdr->prob_intra, f.prob_intra) << where;
        EXPECT_EQ(hdr->prob_last, f.prob_last) << where;
    }
}

// The decoder and the encoder use different vector types, so the fields are compared one by one.
bool same_mv(Mq7Mv a, Mq7EncMv b)
{
    return a.row == b.row && a.col == b.col;
}

// Checks a macroblock twice: against the description, limited to the fields its mode really codes,
// and then against the encoder's record, which also covers fields that keep values from earlier
// frames.
void expect_mb(const Mq7MbInfo* mi, const Mq7EncMbState& st, const Mq7EncMb& mb,
               const Mq7EncFrame& f, const std::string& where)
{
    // Against the description.
    ASSERT_EQ(mi->y_mode, (uint32_t)mb.y_mode) << where;
    if (mb.y_mode == MQ7_MB_SUBBLOCKS) {
        for (int i = 0; i < 16; i++) EXPECT_EQ(mi->blocks[i].mode, mb.sub_modes[i]) << where;
    }
    // The mode constants are ordered with the intra modes below MQ7_MB_NEAREST; this test and the
    // range test for vectors depend on that order.
    if (mb.y_mode < MQ7_MB_NEAREST) {
        EXPECT_EQ(mi->uv_mode, (uint32_t)mb.uv_mode) << where;
    }
    for (int s = 0; s < 4; s++)
        if (f.segments[s].enabled) {
            EXPECT_EQ(mi->segment_present[s], mb.segment_present[s] ? 1 : 0) << where;
            // The index is coded only for a macroblock that has the feature present. Otherwise the
            // record keeps an older one, which the second half compares.
            if (mb.segment_present[s]) {
                EXPECT_EQ(mi->segment_index[s], mb.segment_index[s]) << where;
            }
        }
    if (!f.key) {
        EXPECT_EQ(mi->ref_frame, (uint32_t)mb.ref_frame) << where;
        if (mb.y_mode >= MQ7_MB_NEAREST && mb.y_mode <= MQ7_MB_NEW) {
            EXPECT_TRUE(same_mv(mi->mv, mb.mv)) << where;
        }
        if (mb.y_mode == MQ7_MB_SPLIT) {
            EXPECT_EQ(mi->partitioning, (uint32_t)mb.partitioning) << where;
            // The partitioning decides how many entries of the description are in use, so the loop
            // stops at that count.
            for (int j = 0; j < mq7_mbsplit_count[mb.partitioning]; j++) {
                EXPECT_EQ(mi->partitions[j].mode, (uint32_t)mb.part_modes[j]) << where;
                EXPECT_TRUE(same_mv(mi->partitions[j].mv, mb.part_mvs[j]))
                    << where << " partition " << j;
            }
        }
    }
    // Against the encoder's model of the whole record, fields left from earlier frames included.
    EXPECT_EQ(mi->uv_mode, st.uv_mode) << where;
    EXPECT_EQ(mi->ref_frame, st.ref_frame) << where;
    EXPECT_TRUE(same_mv(mi->mv, st.mv)) << where;
    EXPECT_EQ(mi->partitioning, st.partitioning) << where;
    EXPECT_EQ(std::memcmp(mi->segment_present, st.segment_present, 4), 0) << where;
    EXPECT_EQ(std::memcmp(mi->segment_index, st.segment_index, 4), 0) << where;
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(mi->blocks[i].mode, st.blocks[i].mode) << where << " block " << i;
        EXPECT_TRUE(same_mv(mi->blocks[i].mv, st.blocks[i].mv)) << where << " block " << i;
        EXPECT_EQ(mi->partitions[i].mode, st.partitions[i].mode) << where;
        EXPECT_TRUE(same_mv(mi->partitions[i].mv, st.partitions[i].mv)) << where;
    }
}

void expect_coeffs(const Mq7MbCoeffs& got, const Mq7EncMb& mb, const int32_t* scan,
                   const std::string& where)
{
    // Sub-block prediction is the one luma mode without a Y2 block.
    bool has_y2 = mb.y_mode != MQ7_MB_SUBBLOCKS;
    ASSERT_EQ(got.has_y2, has_y2 ? 1 : 0) << where;
    for (int b = 0; b < 25; b++) {
        if (b == 24 && !has_y2) continue;
        // When there is a Y2 block it carries the luma DCs, so luma blocks 0 to 15 start at
        // coefficient 1. Chroma and Y2 blocks start at 0.
        int first = b < 16 && has_y2 ? 1 : 0;
        // The Y2 block keeps the fixed zigzag even when the frame sets a scan order of its own.
        const int32_t* block_scan = b == 24 ? mq7_zigzag : scan;
        for (int k = 0; k < 16; k++)
            ASSERT_EQ(got.qcoeff[b][k], mb.coeffs[b][k])
                << where << " block " << b << " coefficient " << k;
        int end = mq7e_block_end(mb.coeffs[b], block_scan, first);
        // The inspected end position tops out at 15, so a block that runs to its last coefficient,
        // end 16, is reported like one that ends at 15.
        EXPECT_EQ(got.eob[b], end < 16 ? end : 15) << where << " block " << b;
    }
}

struct StreamShape {
    int width, height, frames, key_interval;
};

// Encodes and decodes one random stream frame by frame, keeping encoder and decoder in step, since
// inter frames build on the state left by the frames before them.
void round_trip(uint32_t seed, const StreamShape& shape)
{
    Mq7EncRandom rng{seed};
    Mq7Encoder enc;
    mq7e_init(&enc);
    Mq7Decoder* dec = mq7d_create();
    ASSERT_NE(dec, nullptr);
    std::vector<Mq7MbCoeffs> mbs;
    Mq7Inspection insp{nullptr, 0};
    // Attached once for the whole stream; the loop then updates the fields of insp before each
    // decode.
    mq7_inspect_attach(dec, &insp);
    int width = shape.width, height = shape.height;
    for (int n = 0; n < shape.frames; n++) {
        Mq7EncRandomOptions o{};
        // Frame 0 is a key frame for any interval, which an inter frame needs before it.
        o.key = n % shape.key_interval == 0;
        if (o.key && n > 0 && mq7e_random_below(&rng, 4) == 0) {
            // Now and then a key frame changes the picture size.
            width = 1 + mq7e_random_below(&rng, shape.width + 16);
            height = 1 + mq7e_random_below(&rng, shape.height + 16);
        }
        o.width = width;
        o.height = height;
        o.coef_percent = 5 + mq7e_random_below(&rng, 60);
        o.max_coefs_per_block = 1 + mq7e_random_below(&rng, 16);
        o.large_coef_percent = mq7e_random_below(&rng, 30);
        o.syntax_variety = 1;
        Mq7EncFrame f;
        mq7e_random_frame(&enc, &rng, &o, &f);
        std::vector<uint8_t> bytes;
        std::string where = "seed " + std::to_string(seed) + " frame " + std::to_string(n);
        // Writing also advances the encoder's model, which the checks below take as the expected
        // state.
        ASSERT_EQ(mq7e_write_frame(&enc, &f, &bytes), MQ7E_OK) << where << ": " << enc.error;
        // The macroblock count can change with a key frame, so the array is resized and cleared
        // before its address is handed over again.
        mbs.assign(f.mbs.size(), Mq7MbCoeffs{});
        insp.mbs = mbs.data();
        insp.capacity = (int)mbs.size();
        Yv12Buffer out;
        ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)bytes.size(), bytes.data(), &out), MQ7D_OK)
            << where;
        expect_header(dec, enc, f, where);
        // The grid sizes must agree before the loops below index both sides with the same row and
        // column.
        ASSERT_EQ(dec->fs.mb_rows, enc.mb_rows) << where;
        ASSERT_EQ(dec->fs.mb_cols, enc.mb_cols) << where;
        for (int r = 0; r < enc.mb_rows; r++)
            for (int c = 0; c < enc.mb_cols; c++) {
                int i = r * enc.mb_cols + c;
                std::string at = where + " mb " + std::to_string(r) + "," + std::to_string(c);
                expect_mb(mq7_inspect_mb_info(dec, r, c),
                          enc.grid[(size_t)(r + 1) * enc.stride + c], f.mbs[(size_t)i], f, at);
                expect_coeffs(mbs[(size_t)i], f.mbs[(size_t)i], enc.scan, at);
            }
        // Ends the stream at the first bad frame, as later ones would fail merely because they
        // inherit its state.
        if (::testing::Test::HasFailure()) break;
    }
    mq7d_destroy(dec);
}

TEST(Mq7RoundTrip, RandomStreams)
{
    // Small pictures keep hundreds of seeds quick; odd sizes and one-macroblock-wide pictures
    // exercise the grid's border records and the near search's wrap-around.
    const StreamShape shapes[] = {
        {48, 32, 8, 4}, {16, 64, 6, 3}, {17, 17, 5, 5}, {80, 48, 4, 2}, {16, 16, 6, 6}};
    // seed % 5 picks the shape, so each of the five gets 80 seeds. The loop stops after the first
    // seed that fails.
    for (uint32_t seed = 1; seed <= 400 && !HasFailure(); seed++)
        round_trip(seed, shapes[seed % 5]);
}

TEST(Mq7RoundTrip, LargerPicture)
{
    // 352 x 288 is 22 x 18 macroblocks, with key frames at 0 and 3.
    round_trip(9001, {352, 288, 6, 3});
}

TEST(Mq7RoundTrip, EncoderRefusesWhatCannotBeCoded)
{
    Mq7Encoder enc;
    mq7e_init(&enc);
    Mq7EncFrame key{};
    key.key = 1;
    // 16 x 16 is a single macroblock, so the description needs exactly one entry.
    key.width = key.height = 16;
    key.mbs.assign(1, Mq7EncMb{});
    Mq7EncFrame inter = key;
    inter.key = 0;
    inter.mbs[0].ref_frame = 1;
    inter.mbs[0].y_mode = MQ7_MB_NEAREST;
    std::vector<uint8_t> out;
    // An inter frame has nothing to refer to until the encoder has written a key frame.
    EXPECT_EQ(mq7e_write_frame(&enc, &inter, &out), MQ7E_ERR_INVALID); // no key frame yet
    ASSERT_EQ(mq7e_write_frame(&enc, &key, &out), MQ7E_OK);
    struct Case {
        const char* name;
        // Each change spoils one property of an otherwise valid inter frame. Lambdas without
        // captures convert to this plain function pointer.
        void (*change)(Mq7EncFrame&);
    } cases[] = {
        {"nearest with a vector",
         [](Mq7EncFrame& f) {
             // NEAREST takes its vector from the neighbours, and a lone macroblock has none that
             // could supply a non-zero one.
             f.mbs[0].mv = {2, 0};
         }},
        {"odd new vector",
         [](Mq7EncFrame& f) {
             f.mbs[0].y_mode = MQ7_MB_NEW;
             f.mbs[0].mv = {3, 0};
         }},
        {"new vector too far",
         [](Mq7EncFrame& f) {
             f.mbs[0].y_mode = MQ7_MB_NEW;
             f.mbs[0].mv = {512, 0};
         }},
        {"luma DC beside a Y2 block", [](Mq7EncFrame& f) { f.mbs[0].coeffs[3][0] = 5; }},
        {"coefficient too large", [](Mq7EncFrame& f) { f.mbs[0].coeffs[24][0] = 2115; }},
        {"macroblock count", [](Mq7EncFrame& f) { f.mbs.resize(2); }},
    };
    for (const Case& c : cases) {
        // A fresh copy per case, so the changes do not add up.
        Mq7EncFrame f = inter;
        c.change(f);
        // A refused frame must leave the probabilities as they were, or the encoder would fall out
        // of step with a decoder that never saw the frame.
        Mq7Encoder before = enc;
        EXPECT_EQ(mq7e_write_frame(&enc, &f, &out), MQ7E_ERR_INVALID) << c.name;
        EXPECT_EQ(std::memcmp(enc.coef_probs, before.coef_probs, sizeof enc.coef_probs), 0)
            << c.name;
    }
    // 2114 is the largest coefficient accepted, one below the refused 2115. The write also shows
    // that the encoder still works after the six refusals.
    inter.mbs[0].coeffs[24][0] = 2114;
    EXPECT_EQ(mq7e_write_frame(&enc, &inter, &out), MQ7E_OK) << enc.error;
}

} // namespace
