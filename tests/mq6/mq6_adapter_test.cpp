// The decoder behind the video decoder interface: registration, the output query, frames
// decoded through an XImage and drawn into a VScreen (top-down, bottom-up, two fields),
// empty and refused frames, and the output stage's level choice.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decoder_framework/colour_conv.h"
#include "decoder_framework/dxv_interface.h"
#include "mq6_decoder/mq6_adapter.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_output.h"
#include "mq6_decoder/mq6_slots.h"
#include "tests/mq6/mq6_clip_util.h"
#include "tests/mq6/mq6_test_util.h"
#include "zel_util/zel_mem.h"

namespace {

const uint32_t kMq60 = DXV_FOURCC('M', 'Q', '6', '0'), kMq61 = DXV_FOURCC('M', 'Q', '6', '1'),
               kMq62 = DXV_FOURCC('M', 'Q', '6', '2');

class Mq6Adapter : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mq6dxv_register(), 0);
        mq6_test_slow_clock(1000);
    }
    void TearDown() override
    {
        if (image_) ZelDxv_DestroyXImage(image_);
        if (screen_) ZelDxv_DestroyVScreen(screen_);
        mq6_test_real_clock();
        mq6dxv_unregister();
    }
    void start(uint32_t fourcc, int w, int h)
    {
        ASSERT_EQ(ZelDxv_CreateXImage(&image_, fourcc, DXV_INTERFACE_VERSION), DXV_OK);
        DxvInputFormat f{fourcc, w, h, 24};
        ASSERT_EQ(ZelDxv_StartXImage(image_, nullptr, &f), DXV_OK);
    }
    int feed(const std::vector<uint8_t>& bytes)
    {
        frame_ = bytes;
        EXPECT_EQ(ZelDxv_AlterXImageData(image_, frame_.empty() ? nullptr : frame_.data(),
                                         (uint32_t)frame_.size()),
                  DXV_OK);
        return ZelDxv_dxImage(image_, screen_);
    }
    // A top-down surface (pitch > 0) or a bottom-up one (address at its last row).
    void surface(int w, int h, int bpp, bool bottom_up)
    {
        pitch_ = w * bpp;
        pixels_.assign((size_t)pitch_ * (size_t)h * 2, 0xEE);
        uint8_t* address =
            bottom_up ? pixels_.data() + (size_t)pitch_ * (size_t)(h - 1) : pixels_.data();
        ASSERT_EQ(ZelDxv_CreateVScreen(&screen_, address, w, h, bottom_up ? -pitch_ : pitch_,
                                       DXV_INTERFACE_VERSION),
                  DXV_OK);
    }
    // Rows as the screen shows them, top first.
    std::vector<uint8_t> shown(int h, bool bottom_up) const
    {
        std::vector<uint8_t> out;
        for (int r = 0; r < h; r++) {
            int row = bottom_up ? h - 1 - r : r;
            out.insert(out.end(), pixels_.begin() + (ptrdiff_t)row * pitch_,
                       pixels_.begin() + (ptrdiff_t)(row + 1) * pitch_);
        }
        return out;
    }
    void destroy()
    {
        ZelDxv_DestroyXImage(image_);
        ZelDxv_DestroyVScreen(screen_);
        image_ = nullptr;
        screen_ = nullptr;
    }
    XImage* image_ = nullptr;
    VScreen* screen_ = nullptr;
    std::vector<uint8_t> frame_, pixels_;
    int32_t pitch_ = 0;
};

TEST_F(Mq6Adapter, RegistersTheThreeFourccsAndUnregistersThem)
{
    DxvDecoderEntry* e = nullptr;
    for (uint32_t f : {kMq60, kMq61, kMq62}) EXPECT_EQ(ZelDxv_FindDecoder(f, &e), DXV_OK);
    mq6dxv_unregister();
    for (uint32_t f : {kMq60, kMq61, kMq62}) EXPECT_NE(ZelDxv_FindDecoder(f, &e), DXV_OK);
    // A failing registration leaves none behind: MQ62 is taken by someone else here.
    ASSERT_EQ(ZelDxv_RegisterDecoder([](XImage*) -> void* { return nullptr; }, nullptr, kMq62,
                                     DXV_INTERFACE_VERSION),
              DXV_OK);
    EXPECT_EQ(mq6dxv_register(), DXV_ERR_DUPLICATE);
    EXPECT_NE(ZelDxv_FindDecoder(kMq60, &e), DXV_OK);
    EXPECT_NE(ZelDxv_FindDecoder(kMq61, &e), DXV_OK);
    ZelDxv_UnregisterDecoder(kMq62, DXV_INTERFACE_VERSION);
    ASSERT_EQ(mq6dxv_register(), 0);
    mq6_test_slow_clock(1000);
}

TEST_F(Mq6Adapter, OutputQueryListsConvertibleTypesInPreferenceOrder)
{
    DxvInputFormat f{kMq60, 32, 32, 24};
    uint32_t size = 0;
    ASSERT_EQ(mq6dxv_query_outputs(&f, nullptr, &size), DXV_OK);
    std::vector<uint32_t> want;
    for (int i = 0; i < 8; i++)
        if (cc_find_converter(mq6_output_formats[i]) != cc_no_converter())
            want.push_back(mq6_output_formats[i]);
    ASSERT_EQ(size, 4 * want.size() + 4);
    std::vector<uint32_t> list(want.size() + 1, 0);
    ASSERT_EQ(mq6dxv_query_outputs(&f, list.data(), &size), DXV_OK);
    want.push_back(0);
    EXPECT_EQ(list, want);
    uint32_t wrong = size + 4;
    EXPECT_EQ(mq6dxv_query_outputs(&f, list.data(), &wrong), DXV_ERR_UNSUPPORTED);
    EXPECT_EQ(list[0], 0u);
    EXPECT_EQ(mq6dxv_query_outputs(&f, list.data(), nullptr), DXV_ERR_UNSUPPORTED);
}

struct DrawCase {
    const char* name;
    DxvSurfaceType type;
    int bpp;
    bool bottom_up;
    int interlaced;
};

TEST_F(Mq6Adapter, DrawsTheReconstructionThroughTheRegistrysConverter)
{
    const DrawCase cases[] = {
        {"rgb32", ZELDXV_RGB8888, 4, false, 0},
        {"rgb32 bottom-up", ZELDXV_RGB8888, 4, true, 0},
        {"rgb24", ZELDXV_RGB888, 3, false, 0},
        {"rgb565", ZELDXV_RGB565, 2, false, 0},
        {"yuy2", ZELDXV_YUY2, 2, false, 0},
        {"rgb32 two fields", ZELDXV_RGB8888, 4, false, 1},
        {"yuy2 two fields", ZELDXV_YUY2, 2, false, 1},
        {"rgb32 two fields bottom-up", ZELDXV_RGB8888, 4, true, 1},
    };
    const int w = 48, h = 32;
    int drawn = 0;
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (cc_find_converter(c.type) == cc_no_converter()) continue;
        drawn++;
        Mq6KeyClipFrame k = mq6_test_key_frame(w, h, 40, 7, c.interlaced);
        ASSERT_FALSE(k.bytes.empty());
        start(kMq60, w, h);
        surface(w, h, c.bpp, c.bottom_up);
        ASSERT_EQ(ZelDxv_SetXImageOutputFormat(image_, c.type), DXV_OK);
        ASSERT_EQ(feed(k.bytes), DXV_OK);
        std::vector<uint8_t> want =
            mq6_test_expected_drawing(k.recon, c.type, pitch_, c.interlaced != 0);
        EXPECT_TRUE(shown(h, c.bottom_up) == want);
        Mq6DxvState* s = static_cast<Mq6DxvState*>(ZelDxv_GetXImagePrivate(image_));
        EXPECT_EQ(s->decoder->pp_level, 0u);
        EXPECT_GT(s->decoder->blit_avg_us, 0u);
        ZelDxv_DestroyXImage(image_);
        ZelDxv_DestroyVScreen(screen_);
        image_ = nullptr;
        screen_ = nullptr;
    }
    EXPECT_GE(drawn, 6);
}

TEST_F(Mq6Adapter, EmptyFramesRedrawAndShortOrBadFramesAreRefused)
{
    const int w = 32, h = 32;
    start(kMq61, w, h);
    surface(w, h, 4, false);
    ASSERT_EQ(ZelDxv_SetXImageOutputFormat(image_, ZELDXV_RGB8888), DXV_OK);
    // Nothing to redraw yet.
    EXPECT_EQ(feed({0, 0, 0, 9}), DXV_ERR_DECODE);
    EXPECT_EQ(feed({}), DXV_ERR_DECODE);
    EXPECT_EQ(feed({0x00, 0x01}), DXV_ERR_DECODE);
    Mq6KeyClipFrame k = mq6_test_key_frame(w, h, 30, 3);
    ASSERT_EQ(feed(k.bytes), DXV_OK);
    std::vector<uint8_t> want = mq6_test_expected_drawing(k.recon, ZELDXV_RGB8888, pitch_, false);
    ASSERT_TRUE(shown(h, false) == want);
    std::fill(pixels_.begin(), pixels_.end(), 0);
    EXPECT_EQ(feed({0, 0, 0}), DXV_OK);
    EXPECT_TRUE(shown(h, false) == want);
    EXPECT_EQ(feed({0x00, 0x01}), DXV_ERR_DECODE);
    // A version above 8 is the header's refusal.
    std::vector<uint8_t> bad = k.bytes;
    bad[1] = 0xF8;
    EXPECT_EQ(feed(bad), DXV_ERR_VERSION);
    // Decoding only, without an output.
    VScreen* keep = screen_;
    screen_ = nullptr;
    EXPECT_EQ(feed(k.bytes), DXV_OK);
    screen_ = keep;
}

TEST_F(Mq6Adapter, OptionsParametersAndOutputFormats)
{
    start(kMq62, 32, 32);
    EXPECT_EQ(ZelDxv_SetXImageOutputFormat(image_, ZELDXV_YVYU), DXV_ERR_FORMAT);
    EXPECT_EQ(ZelDxv_SetXImageOutputFormat(image_, ZELDXV_I420), DXV_OK);
    uint32_t t = 0;
    EXPECT_EQ(mq6dxv_get_output_format(image_, &t), DXV_OK);
    EXPECT_EQ(t, ZELDXV_I420);
    EXPECT_EQ(mq6dxv_set_param(image_, 77), DXV_OK);
    EXPECT_EQ(mq6dxv_get_param(image_, &t), DXV_OK);
    EXPECT_EQ(t, 77u);
    // The post-processing level of the player has no effect; a pointer cannot come as a
    // 32-bit option value.
    EXPECT_EQ(mq6dxv_set_option(image_, DXV_OPT_PP_LEVEL, 8), DXV_OK);
    EXPECT_EQ(mq6dxv_set_option(image_, DXV_OPT_DECODER_INSTANCE, 0x1234), DXV_ERR_UNSUPPORTED);
    Mq6DxvState* s = static_cast<Mq6DxvState*>(ZelDxv_GetXImagePrivate(image_));
    EXPECT_EQ(s->decoder_live, 1);
    // A decoder handed over in full keeps decoding after the instance is gone.
    Mq6Decoder* own = nullptr;
    ASSERT_EQ(mq6d_start(&own, 32, 32), 0);
    EXPECT_EQ(mq6dxv_set_decoder_instance(image_, own), DXV_OK);
    EXPECT_EQ(s->decoder_live, 0);
    surface(32, 32, 4, false);
    ASSERT_EQ(ZelDxv_SetXImageOutputFormat(image_, ZELDXV_RGB8888), DXV_OK);
    EXPECT_EQ(feed(mq6_test_key_frame(32, 32, 20, 1).bytes), DXV_OK);
    ZelDxv_DestroyXImage(image_);
    image_ = nullptr;
    EXPECT_EQ(own->frame_type, 0);
    mq6d_stop(&own);
}

// A key frame coded smaller than the declared size is scaled into the scaled frame, whatever
// display size its header claims (larger ones are held to the frame).
TEST_F(Mq6Adapter, SmallerCodedPicturesAreScaledWithinTheScaledFrame)
{
    for (int display : {2, 3, 4, 8, 40}) {
        SCOPED_TRACE(display);
        Mq6EncPicture src = mq6_test_make_picture(32, 32, 9);
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        ASSERT_EQ(mq6e_describe_key_picture(&src, 30, &f), MQ6E_OK);
        f.display_rows = f.display_cols = display;
        Mq6Encoder enc;
        mq6e_init(&enc);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK);
        start(kMq60, 64, 64);
        surface(64, 64, 4, false);
        ASSERT_EQ(ZelDxv_SetXImageOutputFormat(image_, ZELDXV_RGB8888), DXV_OK);
        ASSERT_EQ(feed(bytes), DXV_OK);
        Mq6DxvState* s = static_cast<Mq6DxvState*>(ZelDxv_GetXImagePrivate(image_));
        EXPECT_EQ(s->picture.y_width, 64) << "the scaled frame is shown";
        if (display == 4) {
            // Enlarged 2:1 over the whole frame: the last row and column are drawn.
            EXPECT_NE(pixels_[(size_t)pitch_ * 63 + 4 * 63 + 3], 0xEE);
        }
        ZelDxv_DestroyXImage(image_);
        ZelDxv_DestroyVScreen(screen_);
        image_ = nullptr;
        screen_ = nullptr;
    }
}

// A wider key frame whose buffers cannot all be made, at each allocation in turn: the
// frames it freed or never decoded are not drawn, however many empty frames come, until a
// good key frame.
TEST_F(Mq6Adapter, AFailedResizeDrawsNothingUntilAGoodKeyFrame)
{
    Mq6KeyClipFrame small = mq6_test_key_frame(32, 32, 30, 3),
                    wide = mq6_test_key_frame(48, 32, 30, 4);
    ASSERT_FALSE(small.bytes.empty());
    ASSERT_FALSE(wide.bytes.empty());
    std::vector<uint8_t> want =
        mq6_test_expected_drawing(wide.recon, ZELDXV_RGB8888, 48 * 4, false);
    bool resized = false;
    int failures = 0;
    for (uint32_t nth = 1; !resized && nth <= 100; nth++) {
        SCOPED_TRACE(nth);
        start(kMq60, 32, 32);
        surface(48, 32, 4, false);
        ASSERT_EQ(ZelDxv_SetXImageOutputFormat(image_, ZELDXV_RGB8888), DXV_OK);
        ASSERT_EQ(feed(small.bytes), DXV_OK);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        int rc = feed(wide.bytes);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        if (rc == DXV_OK) {
            resized = true;
        } else {
            failures++;
            std::fill(pixels_.begin(), pixels_.end(), 0x5A);
            for (int k = 0; k < 3; k++) EXPECT_EQ(feed({0, 0, 0}), DXV_ERR_DECODE);
            EXPECT_TRUE(pixels_ == std::vector<uint8_t>(pixels_.size(), 0x5A));
            ASSERT_EQ(feed(wide.bytes), DXV_OK);
        }
        EXPECT_TRUE(shown(32, false) == want);
        destroy();
    }
    EXPECT_TRUE(resized);
    EXPECT_GE(failures, 5); // the frames, the macroblock arrays and the post-processing state
}

// A key frame with a new grid that is refused for its tokens changes nothing: the last
// picture is drawn again.
TEST_F(Mq6Adapter, ARefusedKeyFrameWithANewGridKeepsTheLastPicture)
{
    Mq6KeyClipFrame small = mq6_test_key_frame(32, 32, 30, 3);
    start(kMq60, 32, 32);
    surface(48, 32, 4, false);
    ASSERT_EQ(ZelDxv_SetXImageOutputFormat(image_, ZELDXV_RGB8888), DXV_OK);
    ASSERT_EQ(feed(small.bytes), DXV_OK);
    std::vector<uint8_t> want = shown(32, false);
    Mq6EncPicture src = mq6_test_make_picture(48, 32, 4);
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    ASSERT_EQ(mq6e_describe_key_picture(&src, 30, &f), MQ6E_OK);
    f.huffman = 1; // with no partition of their own for the codes
    f.separate_partition = 0;
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(mq6e_write_header(&enc, &f, &bytes), MQ6E_OK); // the encoder writes no such body
    bytes.resize(bytes.size() + 64, 0x5A);
    EXPECT_EQ(feed(bytes), DXV_ERR_DECODE);
    // Cleared to the surface's first value, so that only a redraw can restore the picture.
    std::fill(pixels_.begin(), pixels_.end(), 0xEE);
    EXPECT_EQ(feed({0, 0, 0}), DXV_OK);
    EXPECT_TRUE(shown(32, false) == want);
    Mq6DxvState* s = static_cast<Mq6DxvState*>(ZelDxv_GetXImagePrivate(image_));
    EXPECT_EQ(s->decoder->coded_width, 32u);
}

// The overlay text lands in pp_frame's luma from the byte offset on: 255 for every pixel of
// the window layer's 5 x 7 glyphs, 8 pixels a character, the text's bottom row in the first
// buffer row (the frame is shown bottom row first), nothing else touched.
TEST(Mq6Overlay, DrawTextWritesTheGlyphsUpsideDownIntoTheLuma)
{
    mq6_test_global_init();
    Mq6DecoderHandle dec(64, 32);
    Yv12Buffer* pp = dec->pp_frame;
    ASSERT_NE(pp, nullptr);
    std::memset(pp->allocation, 0, (size_t)pp->frame_size);
    const uint32_t stride = (uint32_t)pp->y_stride, offset = (stride + 1) * 48 + 3;
    EXPECT_EQ(mq6d_draw_text(dec.dec, offset, "%c-%d", 'L', 1), 3);
    // Glyph rows, top first, of "L", "-" and "1" in 8-pixel cells ('#' lit).
    const char* glyphs[8] = {
        "#.................#.....", //
        "#................##.....", //
        "#.................#.....", //
        "#.......#####.....#.....", //
        "#.................#.....", //
        "#.................#.....", //
        "#####............###....", //
        "........................", //
    };
    size_t lit = 0;
    for (uint32_t r = 0; r < 8; r++)
        for (uint32_t x = 0; x < 24; x++) {
            bool on = glyphs[7 - r][x] == '#';
            lit += on;
            EXPECT_EQ(pp->allocation[offset + r * stride + x], on ? 255 : 0)
                << "buffer row " << r << ", x " << x;
        }
    size_t written = 0;
    for (int32_t k = 0; k < pp->frame_size; k++) written += pp->allocation[k] != 0;
    EXPECT_EQ(written, lit);
    // Near the end of a row the text is cut there rather than running into the next row.
    std::memset(pp->allocation, 0, (size_t)pp->frame_size);
    EXPECT_EQ(mq6d_draw_text(dec.dec, 2 * stride - 4, "LLLL"), 4);
    written = 0;
    for (int32_t k = 0; k < pp->frame_size; k++) written += pp->allocation[k] != 0;
    EXPECT_EQ(written, 7u + 3u); // the first L's upright and three pixels of its foot
}

// A decoder started after the front end named its log folder appends "badframes.stt" there
// for a frame read past its end; one started with no folder writes none.
TEST_F(Mq6Adapter, BadFramesGoToTheLogFolderOfTheFrontEnd)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("mq6_logdir_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Mq6EncPicture pic = mq6_test_make_picture(48, 32, 2);
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    f.separate_partition = 0; // tokens in the first partition, so a cut frame is read past
    ASSERT_EQ(mq6e_describe_key_picture(&pic, 50, &f), MQ6E_OK);
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(mq6e_write_frame(&enc, &f, &bytes), MQ6E_OK);
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (long)bytes.size() / 2);
    for (bool named : {false, true}) {
        mq6dxv_set_log_folder(named ? (dir.string() + "/").c_str() : nullptr);
        start(kMq60, 48, 32);
        EXPECT_EQ(feed(cut), DXV_OK);
        EXPECT_EQ(fs::exists(dir / "badframes.stt"), named);
        destroy();
    }
    mq6dxv_set_log_folder(nullptr);
    std::ifstream in(dir / "badframes.stt");
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_FALSE(std::getline(in, line));
    fs::remove_all(dir);
}

// The level choice: (pp level, decode, decode average, blit, pp averages 4 5 6 8) -> level.
struct LevelCase {
    uint32_t level, decode, decode_avg, blit, pp4, pp5, pp6, pp8, want;
};

TEST(Mq6LevelChoice, FollowsTheBudgetThresholds)
{
    const LevelCase cases[] = {
        // First picture: estimates from the steady cost, level 6 when it fits.
        {0, 1000, 1000, 0, 0, 0, 0, 0, 6},
        // Over 70 x 310: the first level whose cost stays below it.
        {6, 20000, 5000, 1000, 2000, 100, 3000, 500, 5},
        {6, 22000, 5000, 1000, 1000, 1000, 1000, 1000, 0},
        // Strictly between 70 x 280 and 70 x 300: kept (choosing again would give 6).
        {5, 19100, 100, 0, 0, 500, 0, 100, 5},
        // Exactly 70 x 280 or 70 x 300 chooses again against 70 x 280.
        {8, 19600, 19000, 0, 700, 800, 900, 0, 0},
        {8, 19600, 1000, 0, 700, 800, 900, 0, 6},
        {8, 21000, 1000, 0, 700, 800, 900, 0, 6},
    };
    for (const LevelCase& c : cases) {
        Mq6Decoder d{};
        d.cpu_budget = 70;
        d.pp_level = c.level;
        d.decode_us = c.decode;
        d.decode_avg_us = c.decode_avg;
        d.blit_avg_us = c.blit;
        d.pp_avg_us[4] = c.pp4;
        d.pp_avg_us[5] = c.pp5;
        d.pp_avg_us[6] = c.pp6;
        d.pp_avg_us[8] = c.pp8;
        EXPECT_EQ(mq6d_choose_pp_level(&d), c.want) << c.decode << " at level " << c.level;
    }
    Mq6Decoder d{};
    d.cpu_budget = 70;
    d.decode_us = 30000;
    d.decode_avg_us = 100;
    d.pp_avg_us[4] = d.pp_avg_us[5] = d.pp_avg_us[6] = d.pp_avg_us[8] = 1;
    mq6d_choose_pp_level(&d);
    EXPECT_EQ(d.decode_avg_us, 30000u) << "an over-budget frame resets the steady cost";
    d.cpu_budget = 0;
    d.pp_level = 4;
    EXPECT_EQ(mq6d_choose_pp_level(&d), 4u);
}

} // namespace
