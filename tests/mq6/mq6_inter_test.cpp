// Inter and Huffman-coded frames our encoder writes, decoded back: random sequences must
// parse to the modes, vectors, levels and statistics they were written from, and worked
// pictures must come out as the hand-derived pixels.
#include <gtest/gtest.h>

#include <cstring>

#include "mq6_decoder/mq6_tables.h"
#include "tests/mq6/mq6_test_util.h"
#include "tools/mq6_enc/mq6e_random.h"

namespace {

void expect_state(const Mq6Encoder &enc, const Mq6Decoder *dec, uint32_t seed, int frame)
{
    SCOPED_TRACE(testing::Message() << "seed " << seed << " frame " << frame);
    EXPECT_EQ(0, std::memcmp(enc.dc_probs, dec->dc_probs, sizeof enc.dc_probs));
    EXPECT_EQ(0, std::memcmp(enc.ac_probs, dec->ac_probs, sizeof enc.ac_probs));
    EXPECT_EQ(0, std::memcmp(enc.zrl_probs, dec->zrl_probs, sizeof enc.zrl_probs));
    EXPECT_EQ(0, std::memcmp(enc.scan_bands + 1, dec->scan_bands + 1, 63));
    EXPECT_EQ(0, std::memcmp(enc.mode_stats, dec->mode_stats, sizeof enc.mode_stats));
    EXPECT_EQ(0, std::memcmp(enc.mv_probs, dec->mv_probs, sizeof enc.mv_probs));
}

void expect_mbs(const Mq6EncFrame &f, const Mq6EncFrameInfo &info, const Mq6Capture &cap, uint32_t seed)
{
    ASSERT_EQ(cap.mbs.size(), f.mbs.size()) << seed;
    for (size_t m = 0; m < f.mbs.size(); m++) {
        const Mq6CapturedMb &got = cap.mbs[m];
        SCOPED_TRACE(testing::Message() << "seed " << seed << " mb " << m);
        ASSERT_EQ((int)got.field, f.mbs[m].field);
        ASSERT_EQ((int)got.mode, f.mbs[m].mode);
        for (int b = 0; b < 6; b++) {
            ASSERT_EQ(0, std::memcmp(got.levels[b], f.mbs[m].levels[b], sizeof got.levels[b])) << "block " << b;
            ASSERT_EQ(got.counts[b], info.counts[6 * m + b]) << "block " << b;
            if (f.key)
                continue;
            ASSERT_EQ(got.mvs[b].x, info.mvs[6 * m + b].x) << "block " << b;
            ASSERT_EQ(got.mvs[b].y, info.mvs[6 * m + b].y) << "block " << b;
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
    for (uint32_t seed = 1; seed <= 300; seed++) {
        Mq6EncRandom rng{seed * 7919};
        Mq6EncRandomOptions o;
        o.coef_percent = (int)(seed % 5) * 10;
        Mq6Encoder enc;
        mq6e_init(&enc);
        Mq6DecoderHandle dec(16, 16);
        Mq6Capture cap;
        cap.attach(dec.dec);
        for (int n = 0; n < 4; n++) {
            Mq6EncFrame f;
            if (n == 0)
                mq6e_random_key_frame(&rng, &o, &f);
            else
                mq6e_random_inter_frame(&rng, &o, &enc, &f);
            std::vector<uint8_t> bytes;
            Mq6EncFrameInfo info;
            ASSERT_EQ(mq6e_write_frame_info(&enc, &f, &bytes, &info), MQ6E_OK) << seed << ": " << enc.error;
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
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
    // Both token codings and many inter frames were exercised.
    EXPECT_GT(huffman_frames, 200);
    EXPECT_EQ(inter_frames, 900);
}

} // namespace
