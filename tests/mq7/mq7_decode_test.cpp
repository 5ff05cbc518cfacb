// Whole frames from our encoder's syntax layer decode to the pixels worked out by hand;
// golden-frame handling; the routine columns agree on whole streams; bad input stays safe.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_entropy.h"
#include "mq7_decoder/mq7_inspect.h"
#include "mq7_decoder/mq7_log.h"
#include "mq7_decoder/mq7_tables.h"
#include "tests/mq7/mq7_dsp_columns.h"
#include "tools/mq7_enc/mq7_enc.h"
#include "tools/mq7_enc/mq7e_picture.h"

namespace {

// Starts from default macroblocks, which the tests count on to mean DC prediction with no
// coefficients. The count rounds up to whole macroblocks: 48x32 gives 3 x 2 = 6, and a width of 40
// takes 3.
Mq7EncFrame key_frame(int width, int height, int q)
{
    Mq7EncFrame f{};
    f.key = 1;
    f.width = width;
    f.height = height;
    f.q_index = q;
    f.mbs.assign((size_t)((width + 15) / 16) * ((height + 15) / 16), Mq7EncMb{});
    return f;
}

// The macroblock count comes from the encoder, so a key frame must have been written with it
// first. ref is 0 for intra, 1 for the last picture and 2 for golden; 128 gives both reference
// decisions even odds.
Mq7EncFrame inter_frame(const Mq7Encoder& enc, int ref, int y_mode)
{
    Mq7EncFrame f{};
    f.prob_intra = 128;
    f.prob_last = 128;
    f.mbs.assign((size_t)enc.mb_rows * enc.mb_cols, Mq7EncMb{});
    for (auto& mb : f.mbs) mb.ref_frame = ref, mb.y_mode = y_mode;
    return f;
}

// Keeps an encoder and a decoder in step: a frame is written against the state the earlier ones
// left, so frames must be decoded in writing order. out points into the decoder's memory, so it is
// good only while the Stream lives.
struct Stream {
    Mq7Encoder enc;
    Mq7Decoder* dec;
    Yv12Buffer out{};
    Stream()
    {
        mq7e_init(&enc);
        dec = mq7d_create();
    }
    ~Stream() { mq7d_destroy(dec); }
    void decode(const Mq7EncFrame& f)
    {
        std::vector<uint8_t> bytes;
        ASSERT_EQ(mq7e_write_frame(&enc, &f, &bytes), MQ7E_OK) << enc.error;
        ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)bytes.size(), bytes.data(), &out), MQ7D_OK);
    }
    int y(int x, int yy) const { return out.y[yy * out.y_stride + x]; }
};

bool plane_is(const uint8_t* p, int stride, int x0, int y0, int w, int h, int value)
{
    for (int yy = y0; yy < y0 + h; yy++)
        for (int x = x0; x < x0 + w; x++)
            if (p[yy * stride + x] != value) return false;
    return true;
}

TEST(Mq7Pixels, FlatDcKeyFrameIs128)
{
    Stream s;
    s.decode(key_frame(48, 32, 30));
    EXPECT_TRUE(plane_is(s.out.y, s.out.y_stride, 0, 0, 48, 32, 128));
    EXPECT_TRUE(plane_is(s.out.u, s.out.uv_stride, 0, 0, 24, 16, 128));
    EXPECT_TRUE(plane_is(s.out.v, s.out.uv_stride, 0, 0, 24, 16, 128));
    // Borders are extended after the frame.
    EXPECT_EQ(s.out.y[-36 * s.out.y_stride - 36], 128);
}

TEST(Mq7Pixels, SecondOrderDcReachesEveryPixel)
{
    Stream s;
    Mq7EncFrame f = key_frame(16, 16, 0);
    // Block 24 is the second-order block, whose outputs become the DC of the sixteen luma blocks.
    // 100 x 7 = 700; an eighth of that, rounded down, is 87, and an eighth of 87 to the nearest is
    // 11. Added to the prediction of 128 this gives 139.
    f.mbs[0].coeffs[24][0] = 100;
    s.decode(f);
    EXPECT_EQ(s.dec->dqcoeff[24][0], 700); // Y2 DC factor 7 at index 0
    EXPECT_EQ(s.dec->y2_output[0], 87);
    EXPECT_EQ(s.dec->y2_output[15], 87);
    EXPECT_EQ(s.dec->residual[0], 11);
    EXPECT_TRUE(plane_is(s.out.y, s.out.y_stride, 0, 0, 16, 16, 139));
}

TEST(Mq7Pixels, EdgeModesBesideFlatMacroblocks)
{
    // Row 0: DC +100 (139), DC -100 from its left neighbour, HORIZ; row 1: VERT, GRADIENT, GRADIENT.
    Stream s;
    Mq7EncFrame f = key_frame(48, 32, 0);
    f.mbs[0].coeffs[24][0] = 100;
    f.mbs[1].coeffs[24][0] = -100; // -700 -> -88 -> -11 on a prediction of 139
    f.mbs[2].y_mode = MQ7_MB_HORIZ;
    f.mbs[3].y_mode = MQ7_MB_VERT;
    f.mbs[4].y_mode = MQ7_MB_GRADIENT;
    f.mbs[5].y_mode = MQ7_MB_GRADIENT;
    s.decode(f);
    EXPECT_TRUE(plane_is(s.out.y, s.out.y_stride, 0, 0, 16, 16, 139));
    EXPECT_TRUE(plane_is(s.out.y, s.out.y_stride, 16, 0, 16, 16, 128));
    EXPECT_TRUE(plane_is(s.out.y, s.out.y_stride, 32, 0, 16, 16, 128)); // left pixels 128
    EXPECT_TRUE(plane_is(s.out.y, s.out.y_stride, 0, 16, 16, 16, 139)); // above 139
    // left 139, above 128, above-left 139: 128.
    EXPECT_TRUE(plane_is(s.out.y, s.out.y_stride, 16, 16, 16, 16, 128));
    // left 128, above 128, above-left 128.
    EXPECT_TRUE(plane_is(s.out.y, s.out.y_stride, 32, 16, 16, 16, 128));
    // A vertical macroblock in the first row and a horizontal one in the first column see 128.
    Stream t;
    Mq7EncFrame g = key_frame(32, 32, 0);
    g.mbs[0].y_mode = MQ7_MB_VERT;
    g.mbs[2].y_mode = MQ7_MB_HORIZ;
    g.mbs[3].y_mode = MQ7_MB_GRADIENT;
    g.mbs[1].coeffs[24][0] = 100;
    t.decode(g);
    EXPECT_TRUE(plane_is(t.out.y, t.out.y_stride, 0, 0, 16, 32, 128));
    EXPECT_TRUE(plane_is(t.out.y, t.out.y_stride, 16, 0, 16, 16, 139));
    // Gradient below the 139 block: left 128 + above 139 - above-left 128.
    EXPECT_TRUE(plane_is(t.out.y, t.out.y_stride, 16, 16, 16, 16, 139));
}

TEST(Mq7Pixels, OneAcCoefficientGivesFallingColumnsOrRows)
{
    for (int custom = 0; custom < 2; custom++) {
        Stream s;
        Mq7EncFrame f = key_frame(16, 16, 0);
        if (custom) {
            // Position 1 takes zigzag entry 2, raster 4: the first vertical frequency.
            f.custom_scan = 1;
            // Starts with the identity order and then swaps entries 1 and 2. If the decoder
            // ignored the custom order, it would put the value at raster 1, and the pixels would
            // fall from column to column instead of from row to row.
            for (int p = 1; p < 16; p++) f.scan_values[p] = (uint8_t)p;
            f.scan_values[1] = 2;
            f.scan_values[2] = 1;
        }
        f.mbs[0].coeffs[0][custom ? 4 : 1] = 25; // factor 4: 100
        s.decode(f);
        // The dequantised 100 adds 16, 7, -7 and -16 to the prediction of 128 along the direction
        // of its frequency.
        const int expect[4] = {144, 135, 121, 112};
        for (int a = 0; a < 4; a++)
            for (int b = 0; b < 4; b++)
                EXPECT_EQ(custom ? s.y(b, a) : s.y(a, b), expect[a])
                    << custom << " " << a << "," << b;
        EXPECT_EQ(s.y(4, 0), 128);
    }
}

TEST(Mq7Pixels, EndOfBlockClearsARepeatedScanPosition)
{
    // Every custom position refers to coefficient 0; a block codes ONE at position 0 and then
    // ends, which stores 0 at coefficient 0 again.
    Mq7Encoder enc;
    mq7e_init(&enc);
    Mq7EncFrame f = key_frame(16, 16, 0);
    // scan_values stays all zero, which is what makes each position refer to coefficient 0.
    f.custom_scan = 1;
    f.mbs[0].y_mode = MQ7_MB_SUBBLOCKS;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(mq7e_write_frame(&enc, &f, &bytes), MQ7E_OK);
    // The first three bytes form a little-endian number whose upper 20 bits are the size of the
    // first partition. For example 0x20, 0x03, 0x00 is 0x320, so 50 bytes. Cutting after the 4
    // header bytes and that partition drops the encoder's tokens and makes room for the hand-made
    // ones.
    uint32_t size = (bytes[0] | bytes[1] << 8 | bytes[2] << 16) >> 4;
    bytes.resize(4 + size);
    Mq7Decoder* dec = mq7d_create();
    Mq7BoolEncoder be;
    mq7e_bool_start(&be);
    // The tokens are coded with the tables a new decoder holds before its first frame, so the test
    // counts on this key frame using them unchanged.
    const auto& probs = dec->fs.coef_probs[3]; // luma without a second-order block
    mq7e_tree_write(&be, mq7_coef_tree, probs[0][0], 1);
    mq7e_bool_write(&be, 0, 128); // positive
    // Position 1 with context 1, because the token before it was a ONE. The context has to match
    // what the decoder derives, or it would read the token with the wrong probabilities.
    mq7e_tree_write(&be, mq7_coef_tree, probs[1][1], MQ7_TOKEN_EOB);
    // The other blocks end at once: their contexts are 1 right of and below block 0.
    for (int i = 1; i < 16; i++) {
        // The context counts the non-empty blocks to the left and above. Block 0 counts as
        // non-empty although its coefficient ends up 0, because a token was coded in it.
        int ctx = i == 1 || i == 4;
        mq7e_tree_write(&be, mq7_coef_tree, probs[0][ctx], MQ7_TOKEN_EOB);
    }
    for (int i = 16; i < 24; i++)
        mq7e_tree_write(&be, mq7_coef_tree, dec->fs.coef_probs[2][0][0], MQ7_TOKEN_EOB);
    mq7e_bool_finish(&be);
    bytes.insert(bytes.end(), be.out.begin(), be.out.end());
    std::vector<Mq7MbCoeffs> mbs(1);
    Mq7Inspection insp{mbs.data(), 1};
    mq7_inspect_attach(dec, &insp);
    Yv12Buffer out;
    ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)bytes.size(), bytes.data(), &out), MQ7D_OK);
    EXPECT_EQ(mbs[0].eob[0], 1);
    EXPECT_EQ(mbs[0].qcoeff[0][0], 0);
    EXPECT_EQ(mbs[0].eob[1], 0);
    mq7d_destroy(dec);
}

// A key frame with texture, from the picture encoder, and the syntax state after it.
struct Textured {
    Mq7PictureEncoder pe;
    std::vector<uint8_t> key;
    // pe has to stay alive as long as the test writes frames: inter frames are written with
    // pe.syntax, which continues from this key frame.
    Textured(int w, int h)
    {
        Mq7PictureOptions o;
        o.q_index = 4;
        mq7e_picture_init(&pe, &o);
        Mq7Picture pic;
        mq7e_scene_picture(MQ7_SCENE_MOVING, w, h, 0, &pic);
        mq7e_encode_picture(&pe, &pic, &key);
    }
    ~Textured() { mq7e_picture_release(&pe); }
};

TEST(Mq7Pixels, WholePixelVectorsShiftTheReference)
{
    Textured t(64, 48);
    Mq7Decoder* dec = mq7d_create();
    Yv12Buffer out;
    ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)t.key.size(), t.key.data(), &out), MQ7D_OK);
    // Copied because out shows the decoder's own planes and the next decode fills it anew.
    std::vector<uint8_t> ref((size_t)out.y_height * out.y_width);
    for (int y = 0; y < out.y_height; y++)
        std::memcpy(&ref[(size_t)y * out.y_width], out.y + y * out.y_stride, (size_t)out.y_width);
    // Every macroblock NEW with (1 down, 2 right); the first one codes it, the rest take nearest.
    Mq7EncFrame f = inter_frame(t.pe.syntax, 1, MQ7_MB_NEW);
    Mq7EncPredictor pred;
    // Rebuilds the predictions the writer will make. Macroblocks must be taken in order, with
    // predict_mvs before the mode is chosen and commit after it, because later predictions use the
    // vectors committed so far.
    mq7e_predict_begin(&t.pe.syntax, &pred);
    for (size_t n = 0; n < f.mbs.size(); n++) {
        Mq7EncMv nearest, nearby, best;
        mq7e_predict_mvs(&pred, (int)n, &nearest, &nearby, &best);
        // Vectors count eighths of a pixel: 8 is one row down and 16 two columns right. The mode
        // stays NEW unless the nearest vector is already this one.
        f.mbs[n].mv = {8, 16};
        if (nearest.row == 8 && nearest.col == 16) f.mbs[n].y_mode = MQ7_MB_NEAREST;
        mq7e_predict_commit(&pred, (int)n, &f.mbs[n]);
    }
    std::vector<uint8_t> bytes;
    ASSERT_EQ(mq7e_write_frame(&t.pe.syntax, &f, &bytes), MQ7E_OK) << t.pe.syntax.error;
    ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)bytes.size(), bytes.data(), &out), MQ7D_OK);
    // The last row and the last two columns are left out, since they come from beyond the picture.
    // With no residual the rest matches exactly: pixel (0,0) equals row 1, column 2 of the
    // reference.
    for (int y = 0; y + 1 < out.y_height; y++)
        for (int x = 0; x + 2 < out.y_width; x++)
            ASSERT_EQ(out.y[y * out.y_stride + x], ref[(size_t)(y + 1) * out.y_width + x + 2])
                << x << "," << y;
    mq7d_destroy(dec);
}

// Compares visible pixels in all three planes, with each buffer's own stride. The sizes are taken
// from the first buffer, so the second must be at least as large.
bool same_plane(const Yv12Buffer& a, const Yv12Buffer& b)
{
    for (int y = 0; y < a.y_height; y++)
        if (std::memcmp(a.y + y * a.y_stride, b.y + y * b.y_stride, (size_t)a.y_width))
            return false;
    for (int y = 0; y < a.uv_height; y++)
        if (std::memcmp(a.u + y * a.uv_stride, b.u + y * b.uv_stride, (size_t)a.uv_width) ||
            std::memcmp(a.v + y * a.uv_stride, b.v + y * b.uv_stride, (size_t)a.uv_width))
            return false;
    return true;
}

// Copies the visible planes of a frame record into a picture of the rounded size.
Mq7Picture snapshot(const Yv12Buffer& b)
{
    Mq7Picture p;
    // The copy has no gaps between rows and is independent of the decoder, so planes can be
    // compared with == even after later frames.
    mq7e_picture_alloc(&p, b.y_width, b.y_height);
    for (int y = 0; y < b.y_height; y++)
        std::memcpy(&p.y[(size_t)y * b.y_width], b.y + y * b.y_stride, (size_t)b.y_width);
    for (int y = 0; y < b.uv_height; y++) {
        std::memcpy(&p.u[(size_t)y * b.uv_width], b.u + y * b.uv_stride, (size_t)b.uv_width);
        std::memcpy(&p.v[(size_t)y * b.uv_width], b.v + y * b.uv_stride, (size_t)b.uv_width);
    }
    return p;
}

TEST(Mq7Golden, ReferencesRefreshAndPartialUpdate)
{
    Textured t(48, 32);
    Mq7Decoder* dec = mq7d_create();
    Yv12Buffer out;
    ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)t.key.size(), t.key.data(), &out), MQ7D_OK);
    Mq7Picture a = snapshot(out);
    auto decode = [&](const Mq7EncFrame& f) {
        std::vector<uint8_t> bytes;
        ASSERT_EQ(mq7e_write_frame(&t.pe.syntax, &f, &bytes), MQ7E_OK) << t.pe.syntax.error;
        ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)bytes.size(), bytes.data(), &out), MQ7D_OK);
    };
    // B: intra, flat 128, no refresh.
    Mq7EncFrame b = inter_frame(t.pe.syntax, 0, MQ7_MB_DC);
    // This makes the last picture flat while golden keeps the key frame, so the two references can
    // now be told apart.
    decode(b);
    ASSERT_TRUE(plane_is(out.y, out.y_stride, 0, 0, 48, 32, 128));
    EXPECT_EQ(snapshot(dec->fs.golden).y, a.y);
    // From golden: A again (without refresh); then from last: the picture before.
    decode(inter_frame(t.pe.syntax, 2, MQ7_MB_ZERO));
    EXPECT_EQ(snapshot(out).y, a.y);
    EXPECT_EQ(snapshot(out).u, a.u);
    // The frame from golden has just made the last picture equal to the key frame. Another flat
    // frame is needed, or a prediction from last would look the same as one from golden.
    Mq7EncFrame flat = inter_frame(t.pe.syntax, 0, MQ7_MB_DC);
    decode(flat);
    decode(inter_frame(t.pe.syntax, 1, MQ7_MB_ZERO));
    EXPECT_TRUE(plane_is(out.y, out.y_stride, 0, 0, 48, 32, 128));
    EXPECT_EQ(snapshot(dec->fs.golden).y, a.y);

    // Partial update: macroblocks 1 and 4 carry feature 2 and go into golden.
    Mq7EncFrame part = inter_frame(t.pe.syntax, 0, MQ7_MB_DC);
    part.segments[2].enabled = 1;
    part.segments[2].present_prob = 128;
    part.mbs[1].segment_present[2] = 1;
    part.mbs[4].segment_present[2] = 1;
    for (auto& mb : part.mbs) mb.coeffs[24][0] = -100; // DC from the 128 border: darker
    decode(part);
    // Golden should now be a mixture: the new picture in macroblocks 1 and 4, the middle column,
    // and the key frame elsewhere. Luma is compared pixel by pixel, U by the first pixel of each
    // 8x8 block.
    Mq7Picture g = snapshot(dec->fs.golden), l = snapshot(out);
    for (int mb = 0; mb < 6; mb++) {
        int x0 = 16 * (mb % 3), y0 = 16 * (mb / 3);
        bool updated = mb == 1 || mb == 4;
        for (int y = y0; y < y0 + 16; y++)
            for (int x = x0; x < x0 + 16; x++)
                ASSERT_EQ(g.y[(size_t)y * 48 + x],
                          updated ? l.y[(size_t)y * 48 + x] : a.y[(size_t)y * 48 + x])
                    << mb;
        EXPECT_EQ(g.u[(size_t)(y0 / 2) * 24 + x0 / 2], updated
                                                           ? l.u[(size_t)(y0 / 2) * 24 + x0 / 2]
                                                           : a.u[(size_t)(y0 / 2) * 24 + x0 / 2]);
    }
    // Refresh: golden becomes the decoded picture.
    Mq7EncFrame refresh = inter_frame(t.pe.syntax, 1, MQ7_MB_ZERO);
    refresh.golden_refresh = 1;
    decode(refresh);
    EXPECT_TRUE(same_plane(dec->fs.golden, dec->fs.last));
    mq7d_destroy(dec);
}

TEST(Mq7Golden, RefreshWinsOverPartialUpdate)
{
    Mq7Decoder* dec = mq7d_create();
    ASSERT_EQ(mq7_alloc_frame_buffers(&dec->fs, 32, 32), MQ7D_OK);
    dec->fs.frame_type = 1;
    dec->segment_enabled[2] = 1;
    dec->fs.mb_info[0].segment_present[2] = 1;
    std::memset(dec->fs.last.y, 9, 16);
    // Macroblock 0 is marked in all three calls. With golden_refresh set the call must copy
    // nothing, and likewise with frame_type 0. The third call, with neither in the way, does copy,
    // which shows that the marks were right all along.
    dec->fs.golden_refresh = 1;
    mq7_update_golden_mbs(&dec->fs, dec);
    EXPECT_NE(dec->fs.golden.y[0], 9);
    dec->fs.golden_refresh = 0;
    dec->fs.frame_type = 0;
    mq7_update_golden_mbs(&dec->fs, dec);
    EXPECT_NE(dec->fs.golden.y[0], 9);
    dec->fs.frame_type = 1;
    mq7_update_golden_mbs(&dec->fs, dec);
    EXPECT_EQ(dec->fs.golden.y[0], 9);
    mq7d_destroy(dec);
}

TEST(Mq7Columns, WholeStreamsDecodeAlike)
{
    Mq7PictureOptions o;
    o.q_index = 16;
    o.key_interval = 6;
    o.golden_interval = 2;
    o.variety = 1;
    o.segments = 1;
    o.layouts = 1;
    o.search_range = 3;
    std::vector<Mq7EncodedFrame> frames;
    ASSERT_EQ(mq7e_encode_sequence(MQ7_SCENE_MOVING, 80, 48, 8, &o, &frames), MQ7E_OK);
    std::vector<std::vector<Mq7Picture>> results;
    for (uint32_t edx : kMq7Columns) {
        Mq7Column col(edx);
        Mq7Decoder* dec = mq7d_create();
        results.emplace_back();
        for (const auto& f : frames) {
            Yv12Buffer out;
            ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)f.bytes.size(), f.bytes.data(), &out),
                      MQ7D_OK);
            results.back().push_back(snapshot(out));
        }
        mq7d_destroy(dec);
    }
    // Column 0 is the yardstick for the others. Inter frames predict from earlier output, so a
    // difference can spread to later frames; the lowest failing frame number is the one to look at
    // first.
    for (size_t c = 1; c < results.size(); c++)
        for (size_t n = 0; n < frames.size(); n++) {
            EXPECT_EQ(results[c][n].y, results[0][n].y) << "column " << c << " frame " << n;
            EXPECT_EQ(results[c][n].v, results[0][n].v) << "column " << c << " frame " << n;
        }
}

TEST(Mq7Quality, PsnrRisesAsTheQuantiserFalls)
{
    const int qs[] = {100, 60, 20, 0};
    double last = 0;
    for (int q : qs) {
        Mq7PictureOptions o;
        o.q_index = q;
        o.key_interval = 4;
        std::vector<Mq7EncodedFrame> frames;
        std::vector<Mq7Picture> recon;
        ASSERT_EQ(mq7e_encode_sequence(MQ7_SCENE_MOVING, 64, 48, 6, &o, &frames, &recon), MQ7E_OK);
        Mq7Decoder* dec = mq7d_create();
        double sum = 0;
        for (size_t n = 0; n < frames.size(); n++) {
            Yv12Buffer out;
            ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)frames[n].bytes.size(),
                                        frames[n].bytes.data(), &out),
                      MQ7D_OK);
            Mq7Picture src, got;
            // The scene is generated again from the same index, so it matches what was encoded.
            // 64x48 is already a multiple of 16, which gives source and snapshot the same size for
            // the comparison.
            mq7e_scene_picture(MQ7_SCENE_MOVING, 64, 48, (int)n, &src);
            got = snapshot(out);
            // Decoder output must equal the encoder's own reconstruction exactly; otherwise
            // prediction errors would add up from frame to frame.
            EXPECT_EQ(got.y, recon[n].y) << q << " " << n;
            sum += mq7e_luma_psnr(&src, &got);
        }
        mq7d_destroy(dec);
        double psnr = sum / frames.size();
        EXPECT_GT(psnr, last) << "q " << q;
        last = psnr;
        if (q == 0) {
            EXPECT_GE(psnr, 45.0);
        }
    }
}

} // namespace

namespace {

TEST(Mq7BadInput, DamagedFramesEndInAnErrorOrAPicture)
{
    mq7d_loglevel = ZELLOG_NONE;
    Mq7PictureOptions o;
    o.q_index = 10;
    o.key_interval = 3;
    o.variety = 1;
    o.layouts = 1;
    o.search_range = 3;
    std::vector<Mq7EncodedFrame> frames;
    ASSERT_EQ(mq7e_encode_sequence(MQ7_SCENE_EDGES, 48, 32, 5, &o, &frames), MQ7E_OK);
    std::mt19937 rng(11);
    for (size_t n = 0; n < frames.size(); n++) {
        const std::vector<uint8_t>& whole = frames[n].bytes;
        std::vector<std::vector<uint8_t>> damaged;
        // Cuts fall before, at and just after the 4 header bytes, then further inside the frame.
        // std::min keeps the end iterator within the frame.
        for (size_t cut : {(size_t)0, (size_t)3, (size_t)4, (size_t)5, whole.size() / 3,
                           whole.size() / 2, whole.size() - 1})
            damaged.emplace_back(whole.begin(), whole.begin() + (long)std::min(cut, whole.size()));
        for (size_t keep : {(size_t)6, (size_t)12, whole.size() / 2}) {
            std::vector<uint8_t> noisy = whole;
            for (size_t i = std::min(keep, noisy.size()); i < noisy.size(); i++)
                noisy[i] = (uint8_t)rng();
            damaged.push_back(noisy);
        }
        for (const auto& bad : damaged) {
            // A new decoder for each damaged copy, brought to the right state by the n whole
            // frames before it, so no damage carries over from one case to the next.
            Mq7Decoder* dec = mq7d_create();
            Yv12Buffer out;
            for (size_t k = 0; k < n; k++)
                ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)frames[k].bytes.size(),
                                            frames[k].bytes.data(), &out),
                          0);
            int rc = mq7d_decode_frame(dec, (unsigned)bad.size(), bad.data(), &out);
            EXPECT_LE(rc, 0);
            if (rc == 0) {
                EXPECT_EQ(out.y, dec->fs.last.y);
                // The stream goes on from whatever the damaged frame left.
                if (n + 1 < frames.size()) {
                    EXPECT_LE(mq7d_decode_frame(dec, (unsigned)frames[n + 1].bytes.size(),
                                                frames[n + 1].bytes.data(), &out),
                              0);
                }
            }
            mq7d_destroy(dec);
        }
    }
    // An inter frame first is refused.
    Mq7Decoder* dec = mq7d_create();
    Yv12Buffer out;
    // The key interval is 3, so frame 1 is an inter frame, and a new decoder has nothing to
    // predict from.
    EXPECT_EQ(
        mq7d_decode_frame(dec, (unsigned)frames[1].bytes.size(), frames[1].bytes.data(), &out),
        MQ7D_ERR_NO_KEY_FRAME);
    mq7d_destroy(dec);
    mq7d_loglevel = ZELLOG_ERROR;
}

TEST(Mq7BadInput, VectorsAtTheirLimitsStayInsideTheReference)
{
    // Each macroblock adds the largest difference to its predictor, so vectors run far out
    // of the picture in every direction.
    for (int sign = -1; sign <= 1; sign += 2) {
        Textured t(64, 48);
        Mq7Decoder* dec = mq7d_create();
        Yv12Buffer out;
        ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)t.key.size(), t.key.data(), &out), MQ7D_OK);
        for (int frame = 0; frame < 3; frame++) {
            Mq7EncFrame f = inter_frame(t.pe.syntax, 1 + frame % 2, MQ7_MB_NEW);
            Mq7EncPredictor pred;
            mq7e_predict_begin(&t.pe.syntax, &pred);
            for (size_t n = 0; n < f.mbs.size(); n++) {
                Mq7EncMv nearest, nearby, best;
                mq7e_predict_mvs(&pred, (int)n, &nearest, &nearby, &best);
                Mq7EncMb& mb = f.mbs[n];
                // Positive rows go down and positive columns right, so sign 1 runs to the lower
                // left and -1 to the upper right. 510 eighths are 63.75 pixels past the predictor,
                // and a predictor taken from a neighbour already carries that neighbour's offset.
                Mq7EncMv far = {(int16_t)(best.row + sign * 510), (int16_t)(best.col - sign * 510)};
                if (n % 3 == 2) {
                    mb.y_mode = MQ7_MB_SPLIT;
                    mb.partitioning = 3;
                    // Sixteen parts, each with its own vector. The two remainders cover all four
                    // diagonals: part 0 goes up and left, 1 down and right, 2 up and right, 3 down
                    // and left.
                    for (int j = 0; j < 16; j++) {
                        mb.part_modes[j] = MQ7_SUB_NEW;
                        mb.part_mvs[j] = {(int16_t)(best.row + (j % 2 ? 510 : -510)),
                                          (int16_t)(best.col + (j % 3 ? 510 : -510))};
                    }
                } else {
                    mb.mv = far;
                }
                mq7e_predict_commit(&pred, (int)n, &mb);
            }
            std::vector<uint8_t> bytes;
            ASSERT_EQ(mq7e_write_frame(&t.pe.syntax, &f, &bytes), MQ7E_OK) << t.pe.syntax.error;
            ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)bytes.size(), bytes.data(), &out), MQ7D_OK);
        }
        mq7d_destroy(dec);
    }
}

} // namespace

namespace {

int filter_calls, filter_level_seen;
// Takes the place of the frame filter and changes no pixel. It reports through globals because the
// slot holds a bare function pointer, which has no room for state.
void counting_filter(Mq7FrameState*, Mq7Decoder*, int level, int)
{
    filter_calls++;
    filter_level_seen = level;
}

TEST(Mq7Driver, LoopFilterRunsOnlyWithALevel)
{
    // The slot is global, so the saved function is put back at the end; otherwise later tests
    // would run without their loop filter.
    Mq7LoopFilterFrameFn saved = mq7_loop_filter_frame_slot;
    mq7_loop_filter_frame_slot = counting_filter;
    filter_calls = 0;
    Stream s;
    Mq7EncFrame f = key_frame(32, 32, 10);
    f.segments[1].enabled = 1; // segment levels alone do not start the filter
    f.segments[1].present_prob = 1;
    f.segments[1].value_coded[0] = 1;
    // Each macroblock is given a level of 40 through feature 1, yet the frame's own filter_level
    // is left at 0, and that decides whether the filter is called.
    f.segments[1].values[0] = 40;
    for (auto& mb : f.mbs) mb.segment_present[1] = 1;
    s.decode(f);
    EXPECT_EQ(filter_calls, 0);
    Mq7EncFrame g = inter_frame(s.enc, 1, MQ7_MB_ZERO);
    g.filter_level = 5;
    s.decode(g);
    EXPECT_EQ(filter_calls, 1);
    EXPECT_EQ(filter_level_seen, 5);
    mq7_loop_filter_frame_slot = saved;
}

TEST(Mq7Driver, DecodeTimeIsZeroWithoutAClockRate)
{
    Stream s;
    // With no ticks per microsecond the elapsed ticks cannot be converted, so the reported time
    // has to be 0.
    s.dec->ticks_per_us = 0;
    s.decode(key_frame(64, 64, 10));
    EXPECT_EQ(s.dec->decode_time_us, 0u);
}

TEST(Mq7Driver, PictureSizeChangesMidStream)
{
    Mq7PictureOptions o;
    o.q_index = 20;
    o.key_interval = 30;
    o.variety = 1;
    Mq7PictureEncoder pe;
    ASSERT_EQ(mq7e_picture_init(&pe, &o), MQ7E_OK);
    Mq7Decoder* dec = mq7d_create();
    // With a key interval of 30, no further key frame falls due by count within these seven
    // pictures, so a new size has to bring its own. Repeated sizes let an inter frame follow on
    // the changed buffers, and 40x40 checks the rounding: both sides become 48.
    const int sizes[][2] = {{48, 32}, {48, 32}, {80, 48}, {80, 48}, {40, 40}, {48, 32}, {48, 32}};
    int n = 0;
    for (const auto& size : sizes) {
        Mq7Picture pic;
        mq7e_scene_picture(MQ7_SCENE_MOVING, size[0], size[1], n++, &pic);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(mq7e_encode_picture(&pe, &pic, &bytes), MQ7E_OK);
        Yv12Buffer out;
        ASSERT_EQ(mq7d_decode_frame(dec, (unsigned)bytes.size(), bytes.data(), &out), MQ7D_OK);
        EXPECT_EQ(out.y_width, (size[0] + 15) / 16 * 16);
        EXPECT_TRUE(same_plane(out, pe.shadow->fs.last)) << n;
    }
    mq7d_destroy(dec);
    mq7e_picture_release(&pe);
}

} // namespace
