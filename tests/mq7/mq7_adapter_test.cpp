// The MQ7 decoder through the video decoder framework: registration, the callbacks, the
// level average, and the output stage's step choice, placement and conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "decoder_framework/colour_conv.h"
#include "decoder_framework/dxv_interface.h"
#include "mq7_decoder/mq7_adapter.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_postproc.h"
#include "platform/win_time.h"
#include "zel_util/zel_mem.h"
#include "tests/mq7/mq7_test_stream.h"
#include "tests/zel_util/log_capture.h"

namespace {

const uint32_t MQ70 = DXV_FOURCC('M', 'Q', '7', '0');
const uint32_t QELV = DXV_FOURCC('Q', 'E', 'L', 'V');

// Keeps the decoder registered for one scope. Two must not overlap, since a second registration
// answers DXV_ERR_DUPLICATE; a test that needs another XImage creates it by hand under the
// registration already alive.
struct Registered {
    Registered() { EXPECT_EQ(mq7dxv_register(), DXV_OK); }
    ~Registered() { mq7dxv_unregister(); }
};

TEST(Mq7Adapter, RegistersBothFourccsOnceAndUnregistersThem)
{
    {
        Registered reg;
        DxvDecoderEntry* e = nullptr;
        EXPECT_EQ(ZelDxv_FindDecoder(MQ70, &e), DXV_OK);
        EXPECT_EQ(ZelDxv_FindDecoder(DXV_FOURCC('q', 'e', 'l', 'v'), &e), DXV_OK);
        EXPECT_EQ(mq7dxv_register(), DXV_ERR_DUPLICATE);
    }
    DxvDecoderEntry* e = nullptr;
    EXPECT_NE(ZelDxv_FindDecoder(MQ70, &e), DXV_OK);
    EXPECT_NE(ZelDxv_FindDecoder(QELV, &e), DXV_OK);
}

TEST(Mq7Adapter, OutputQueryListsTheConvertibleFormatsInTableOrder)
{
    Registered reg;
    std::vector<uint32_t> expected;
    // A format counts only when the converter registry knows it, so the expected list follows the
    // registry instead of a fixed number.
    for (DxvSurfaceType t : mq7_output_formats)
        if (cc_find_converter(t) != cc_no_converter()) expected.push_back(t);
    ASSERT_FALSE(expected.empty());
    DxvInputFormat format{MQ70, 64, 48, 24};
    uint32_t size = 0;
    EXPECT_EQ(mq7dxv_query_outputs(&format, nullptr, &size), DXV_OK);
    // The size is in bytes, four for each format and four for one closing entry; that closing slot
    // is dropped from the list before the comparison below.
    EXPECT_EQ(size, 4 * expected.size() + 4);
    std::vector<uint32_t> list(expected.size() + 1, 0);
    EXPECT_EQ(mq7dxv_query_outputs(&format, list.data(), &size), DXV_OK);
    list.pop_back();
    EXPECT_EQ(list, expected);
    // Eight bytes is not the size the query asked for: the call is refused and the first entry
    // zeroed, so a caller that ignores the error finds no format there.
    uint32_t small[4] = {7, 7, 7, 7}, wrong = 8;
    EXPECT_EQ(mq7dxv_query_outputs(&format, small, &wrong), DXV_ERR_UNSUPPORTED);
    EXPECT_EQ(small[0], 0u);
    EXPECT_EQ(mq7dxv_query_outputs(&format, small, nullptr), DXV_ERR_UNSUPPORTED);
}

// One stream through an XImage into a memory VScreen.
struct Stream {
    // Declared first so that it is destroyed last: the destructor body takes down the VScreen and
    // the XImage while the decoder is still registered.
    Registered reg;
    XImage* xi = nullptr;
    VScreen* vs = nullptr;
    std::vector<uint8_t> screen;
    int width, height, bpp;
    int32_t pitch;
    Stream(int w, int h, DxvSurfaceType type = ZELDXV_RGB8888, int pp_level = 0)
        : width(w), height(h)
    {
        EXPECT_EQ(ZelDxv_CreateXImage(&xi, MQ70, DXV_INTERFACE_VERSION), DXV_OK);
        DxvInputFormat format{MQ70, w, h, 24};
        EXPECT_EQ(ZelDxv_StartXImage(xi, nullptr, &format), DXV_OK);
        EXPECT_EQ(ZelDxv_SetXImageOutputFormat(xi, type), DXV_OK);
        // A negative level crosses the unsigned option as its 32-bit pattern.
        ZelDxv_SetXImageOption(xi, DXV_OPT_PP_LEVEL, (uint32_t)pp_level);
        bpp = cc_bytes_per_pixel(type);
        pitch = w * bpp;
        // One byte per pixel means a planar format, whose two quarter-size chroma planes need half
        // as much again as the luma; twice the luma covers that.
        screen.assign((size_t)pitch * h * (bpp == 1 ? 2 : 1), 0);
        EXPECT_EQ(ZelDxv_CreateVScreen(&vs, screen.data(), w, h, pitch, DXV_INTERFACE_VERSION),
                  DXV_OK);
    }
    ~Stream()
    {
        ZelDxv_DestroyVScreen(vs);
        ZelDxv_DestroyXImage(xi);
    }
    Mq7DxvState* st() { return static_cast<Mq7DxvState*>(ZelDxv_GetXImagePrivate(xi)); }
    int decode(const std::vector<uint8_t>& frame)
    {
        // An empty vector is passed as a null pointer and length zero, which asks for a redraw:
        // nothing is decoded and the last picture goes out again.
        ZelDxv_AlterXImageData(xi, frame.empty() ? nullptr : frame.data(), (uint32_t)frame.size());
        // As the player does: the address is set for every frame (a decoder without a
        // picture clears it).
        ZelDxv_AlterVScreenAddr(vs, screen.data());
        return ZelDxv_dxImage(xi, vs);
    }
    uint8_t* address()
    {
        uint8_t* a = nullptr;
        ZelDxv_GetVScreenInfo(vs, &a, nullptr, nullptr, nullptr);
        return a;
    }
};

// The picture converted straight from a frame record: what the screen must hold.
std::vector<uint8_t> convert(const Yv12Buffer& f, int w, int h, DxvSurfaceType type)
{
    int bpp = cc_bytes_per_pixel(type);
    std::vector<uint8_t> out((size_t)w * h * bpp, 0);
    CcSourcePicture pic{};
    pic.y_width = w;
    pic.y_height = h;
    // Both strides are handed over negated while the plane pointers stay at the first row; the
    // adapter's output is compared byte for byte with the result, so the sign matters.
    pic.y_stride = -f.y_stride;
    pic.uv_width = w / 2;
    pic.uv_height = h / 2;
    pic.uv_stride = -f.uv_stride;
    pic.y = f.y;
    pic.u = f.u;
    pic.v = f.v;
    cc_find_converter(type)(out.data(), w * bpp, &pic);
    return out;
}

TEST(Mq7Adapter, DecodedPicturesReachTheScreenAsTheConverterMakesThem)
{
    Mq7TestStreamOptions o;
    o.width = 48;
    o.height = 32;
    o.frames = 4;
    auto frames = mq7_test_stream(o);
    ASSERT_EQ(frames.size(), 4u);
    // Needed ahead of the loop, which asks for converters before its first Stream has registered
    // anything.
    cc_init(); // the converter registry, as registration builds it
    int tested = 0;
    for (DxvSurfaceType type : mq7_output_formats) {
        if (type == ZELDXV_NULL || cc_bytes_per_pixel(type) == 1 ||
            cc_find_converter(type) == cc_no_converter())
            continue; // planar outputs: their own test below
        Stream s(48, 32, type);
        for (const auto& f : frames) {
            ASSERT_EQ(s.decode(f), DXV_OK);
            // At post-processing level 0 the decoded frame itself is shown, so the last frame is
            // the right source to convert.
            EXPECT_EQ(s.screen, convert(s.st()->frame_state->last, 48, 32, type));
        }
        tested++;
    }
    // Counts the formats that got through the skips, so a converter missing from the registry
    // fails the test instead of being passed over.
    EXPECT_EQ(tested, 6);
}

TEST(Mq7Adapter, LevelAverageFollowsTheLoopFilterLevels)
{
    Mq7TestStreamOptions o;
    o.filter_level = 21;
    o.inter_filter_level = 0;
    o.frames = 2;
    auto frames = mq7_test_stream(o);
    Stream s(64, 48);
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    // The numbers fit a sum that carries eight times the scaled level. Level 21 scales to 21 * 10
    // / 7 = 30, and the first frame sets 8 * 30 = 240. The next frame has level 0, so an eighth is
    // taken off and nothing added: 240 - 30 + 0 = 210.
    EXPECT_EQ(s.st()->level_average, 240);
    ASSERT_EQ(s.decode(frames[1]), DXV_OK);
    EXPECT_EQ(s.st()->level_average, 210);
}

TEST(Mq7Adapter, OptionsFormatsAndParameters)
{
    Stream s(64, 48);
    Mq7DxvState* st = s.st();
    Mq7FrameState* own = st->frame_state;
    // Id 0 names no frame state and must leave the stream on its own.
    ZelDxv_SetXImageOption(s.xi, DXV_OPT_FRAME_STATE, 0);
    EXPECT_EQ(st->frame_state, own);
    ZelDxv_SetXImageOption(s.xi, DXV_OPT_DEINTERLACE, 1);
    ZelDxv_SetXImageOption(s.xi, DXV_OPT_ADD_NOISE, 1);
    ZelDxv_SetXImageOption(s.xi, 77, 5);
    EXPECT_EQ(st->deinterlace, 1);
    EXPECT_EQ(st->add_noise, 1);
    // The format is known to the colour code, as its two bytes per pixel show, yet refused as an
    // output; the earlier choice has to survive the refusal.
    EXPECT_EQ(ZelDxv_SetXImageOutputFormat(s.xi, ZELDXV_YVYU), DXV_ERR_FORMAT);
    EXPECT_EQ(cc_bytes_per_pixel(ZELDXV_YVYU), 2);
    EXPECT_EQ(st->output_format, (DxvSurfaceType)ZELDXV_RGB8888);
    uint32_t v = 0;
    EXPECT_EQ(mq7dxv_set_param(s.xi, 9), DXV_OK);
    EXPECT_EQ(mq7dxv_get_param(s.xi, &v), DXV_OK);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(mq7dxv_get_output_format(s.xi, &v), DXV_OK);
    EXPECT_EQ(v, (uint32_t)ZELDXV_RGB8888);
    // An XImage without private state: reads and settings report the lack, while stop and free
    // answer OK, so tear-down can run on a stream that never got its state.
    XImage bare{};
    EXPECT_EQ(mq7dxv_get_param(&bare, &v), DXV_ERR_NO_STATE);
    EXPECT_EQ(mq7dxv_set_output_format(&bare, ZELDXV_YV12), DXV_ERR_NO_STATE);
    EXPECT_EQ(mq7dxv_stop(&bare), DXV_OK);
    EXPECT_EQ(mq7dxv_free(&bare), DXV_OK);
}

TEST(Mq7Adapter, FrameStateOptionDrawsAnotherStreamsFrames)
{
    Mq7TestStreamOptions o;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    Stream a(64, 48);
    ASSERT_EQ(a.decode(frames[0]), DXV_OK);
    // The second stream decodes nothing of its own and shows the first one's picture.
    XImage* xi = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&xi, QELV, DXV_INTERFACE_VERSION), DXV_OK);
    uint32_t id = mq7dxv_frame_state_id(a.st()->frame_state);
    ASSERT_NE(id, 0u);
    // Set ahead of the start, because it decides what the start does: with a frame state already
    // lent, no decoder is made.
    ZelDxv_SetXImageOption(xi, DXV_OPT_FRAME_STATE, id);
    DxvInputFormat format{QELV, 64, 48, 24};
    ASSERT_EQ(ZelDxv_StartXImage(xi, nullptr, &format), DXV_OK);
    Mq7DxvState* st = static_cast<Mq7DxvState*>(ZelDxv_GetXImagePrivate(xi));
    EXPECT_EQ(st->decoder, nullptr);
    ASSERT_EQ(ZelDxv_SetXImageOutputFormat(xi, ZELDXV_RGB8888), DXV_OK);
    std::vector<uint8_t> screen(64 * 48 * 4);
    VScreen* vs = nullptr;
    ASSERT_EQ(ZelDxv_CreateVScreen(&vs, screen.data(), 64, 48, 256, DXV_INTERFACE_VERSION), DXV_OK);
    // The data is offered all the same, but there is no decoder to take it; the picture on the
    // screen can come only from the first stream.
    ZelDxv_AlterXImageData(xi, frames[0].data(), (uint32_t)frames[0].size());
    EXPECT_EQ(ZelDxv_dxImage(xi, vs), DXV_OK);
    EXPECT_EQ(screen, a.screen);
    ZelDxv_DestroyVScreen(vs);
    ZelDxv_DestroyXImage(xi);
    // The borrower is gone before its id is given back, and stream a, which owns the frames, goes
    // last at the end of the scope.
    mq7dxv_release_frame_state_id(id);
}

TEST(Mq7Adapter, RestartMakesAFreshDecoderThatWaitsForAKeyFrame)
{
    Mq7TestStreamOptions o;
    auto frames = mq7_test_stream(o);
    Stream s(64, 48);
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    Mq7DxvState* st = s.st();
    Mq7Decoder* first = st->decoder;
    EXPECT_EQ(mq7dxv_stop(s.xi), DXV_OK);
    EXPECT_EQ(st->decoder, nullptr);
    EXPECT_EQ(mq7dxv_start(s.xi), DXV_OK);
    // Only non-null is asked for: the allocator may hand the new decoder the address of the old
    // one, so a comparison with first would prove nothing.
    EXPECT_NE(st->decoder, nullptr);
    (void)first;
    EXPECT_EQ(st->countdown, MQ7_REMEASURE_COUNTDOWN);
    EXPECT_EQ(s.decode(frames[1]), DXV_OK); // inter frame first: nothing to show
    EXPECT_EQ(s.address(), nullptr);
    EXPECT_EQ(s.decode(frames[0]), DXV_OK);
    EXPECT_EQ(s.decode(frames[1]), DXV_OK);
    // Starting again while started keeps the decoder and its frames.
    Mq7Decoder* dec = st->decoder;
    EXPECT_EQ(mq7dxv_start(s.xi), DXV_OK);
    EXPECT_EQ(st->decoder, dec);
}

TEST(Mq7Adapter, RedrawWithoutDataDrawsTheLastPictureAgain)
{
    Mq7TestStreamOptions o;
    auto frames = mq7_test_stream(o);
    Stream s(64, 48);
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    std::vector<uint8_t> first = s.screen;
    // Blanked so that the redraw has to write the picture itself to match the copy.
    std::fill(s.screen.begin(), s.screen.end(), 0);
    ASSERT_EQ(s.decode({}), DXV_OK);
    EXPECT_EQ(s.screen, first);
    // Two pictures have gone out, and a redraw counts down like a decoded frame.
    EXPECT_EQ(s.st()->countdown, MQ7_REMEASURE_COUNTDOWN - 2);
}

// --- output stage ---

struct ManualClock {
    // Nothing in these tests advances the clock, so a step timed under it measures 0 microseconds;
    // the tests use that to tell a step that ran from one that did not.
    ManualClock() { win_time_manual_enable(1000000); }
    ~ManualClock() { win_time_manual_disable(); }
};

// Compares visible pixels only: each row is read with its own buffer's stride, and borders are
// left out. The sizes come from a, so b must be at least as large.
bool planes_equal(const Yv12Buffer& a, const Yv12Buffer& b)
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

// A decoded key frame, then a redraw with the given decode time and measured times.
// The manual clock goes on after the decoder exists: its clock-rate estimate waits on time.
struct Choice {
    Stream s{64, 48};
    ManualClock clock;
    Choice(int level, uint32_t decode_us, uint32_t smooth_us, uint32_t deblock_us)
    {
        Mq7TestStreamOptions o;
        o.filter_level = 40; // q = 57: every step changes the picture
        auto frames = mq7_test_stream(o);
        EXPECT_EQ(s.decode(frames[0]), DXV_OK);
        Mq7DxvState* st = s.st();
        ZelDxv_SetXImageOption(s.xi, DXV_OPT_PP_LEVEL, (uint32_t)level);
        // Cleared so that the redraw has to fill it; a step that left the buffer alone would show
        // as zeros.
        std::memset(st->frame_state->pp.allocation, 0, (size_t)st->frame_state->pp.frame_size);
        // The times go in after the first decode, so that it cannot overwrite them, and before a
        // redraw, which decodes nothing and so leaves the decode time as set.
        st->decoder->decode_time_us = decode_us;
        st->smooth_time_us = smooth_us;
        st->deblock_time_us = deblock_us;
        EXPECT_EQ(s.decode({}), DXV_OK);
    }
    Mq7DxvState* st() { return s.st(); }
};

TEST(Mq7Output, LevelFiveRunsFullLevelWhenItsTimeFitsElseDeblocks)
{
    {
        // The budget is 33333 minus the decode time, here 23333. Smoothing at 20000 fits, so it
        // runs and is timed as 0, and the deblock time stays as it was.
        Choice c(5, 10000, 20000, 5000);
        EXPECT_EQ(c.st()->smooth_time_us, 0u); // measured anew on the manual clock
        EXPECT_EQ(c.st()->deblock_time_us, 5000u);
    }
    {
        // Now 18333 remain: 20000 no longer fits but 5000 does, so the deblock step runs and the
        // smoothing time is the one left alone.
        Choice c(5, 15000, 20000, 5000);
        EXPECT_EQ(c.st()->smooth_time_us, 20000u);
        EXPECT_EQ(c.st()->deblock_time_us, 0u);
    }
}

TEST(Mq7Output, BudgetZeroCopiesTheFrame)
{
    // 33333 - 40000 is below zero and the budget stops at 0. Even steps of 1 microsecond do not
    // fit, and their times stay 1 because neither ran.
    Choice c(5, 40000, 1, 1);
    Mq7FrameState* fs = c.st()->frame_state;
    EXPECT_TRUE(planes_equal(fs->last, fs->pp));
    EXPECT_EQ(c.st()->smooth_time_us, 1u);
    EXPECT_EQ(c.st()->deblock_time_us, 1u);
}

TEST(Mq7Output, LevelZeroShowsTheDecodedFrameItself)
{
    Choice c(0, 1000, 0, 0);
    // The same pointer, not just equal pixels: level 0 makes no copy.
    EXPECT_EQ(c.st()->out_frame.y, c.st()->frame_state->last.y);
}

TEST(Mq7Output, LevelOneHundredCopiesAndDrawsTheStatisticsLine)
{
    Choice c(100, 1234, 0, 0);
    Mq7DxvState* st = c.st();
    Mq7FrameState* fs = st->frame_state;
    EXPECT_EQ(st->out_frame.y, fs->pp.y);
    // The estimates: deblock 617, smoothing 1234; budget 32099; no data: length 0.
    Yv12Buffer expect{};
    ASSERT_EQ(yv12_alloc_frame_buffer(&expect, fs->pp.y_width, fs->pp.y_height, 36), 0);
    yv12_copy_frame(&fs->last, &expect);
    // With no measured times, deblocking is put at half the decode time (1234 / 2) and smoothing
    // at all of it; M is 33333 - 1234. The padding in the string counts too, as the drawn text is
    // compared pixel by pixel.
    mq7_draw_text("F:1G:1Q: 30F: 40P:100S:     0,T:1234,2:617,4:1234,M:32099", expect.y,
                  expect.y_stride, expect.y_width, expect.y_height);
    EXPECT_TRUE(planes_equal(expect, fs->pp));
    yv12_free_frame_buffer(&expect);
}

TEST(Mq7Output, LevelTwoHundredDeblocksWithStrengthZeroUntimed)
{
    // The estimates become 20000 and 40000, and the budget reads 0, not -6667.
    Choice c(200, 40000, 0, 0);
    Mq7FrameState* fs = c.st()->frame_state;
    Yv12Buffer expect{};
    ASSERT_EQ(yv12_alloc_frame_buffer(&expect, fs->pp.y_width, fs->pp.y_height, 36), 0);
    yv12_copy_frame(&fs->last, &expect);
    // Strength 0 leaves every pixel; only the text differs from a copy.
    mq7_draw_text("F:1G:1Q: 30F: 40P:200S:     0,T:40000,2:20000,4:40000,M:0", expect.y,
                  expect.y_stride, expect.y_width, expect.y_height);
    EXPECT_TRUE(planes_equal(expect, fs->pp));
    yv12_free_frame_buffer(&expect);
}

TEST(Mq7Output, CountdownClearsTheMeasuredTimesOnThe65thFrame)
{
    Mq7TestStreamOptions o;
    auto frames = mq7_test_stream(o);
    Stream s(64, 48, ZELDXV_RGB8888, 2);
    ManualClock clock;
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    Mq7DxvState* st = s.st();
    // With the first decode these make 64 pictures and bring the countdown to 0; the next one
    // finds it there and reloads it.
    for (int k = 0; k < 63; k++) ASSERT_EQ(s.decode({}), DXV_OK);
    EXPECT_EQ(st->countdown, 0);
    st->deblock_time_us = 99999; // too slow: the deblock step is skipped
    // The budget is 33333 - 100 = 33233, far below 99999, so no deblock run can store a new time
    // and the 0 checked below has to come from the clearing.
    st->decoder->decode_time_us = 100;
    ASSERT_EQ(s.decode({}), DXV_OK);
    EXPECT_EQ(st->countdown, MQ7_REMEASURE_COUNTDOWN);
    EXPECT_EQ(st->deblock_time_us, 0u); // cleared, not replaced by an estimate this frame
}

// A 176-wide picture into wider and narrower destinations.
TEST(Mq7Output, ClipNarrowerThanThePictureCutsWiderCentres)
{
    Mq7TestStreamOptions o;
    o.width = 176;
    o.height = 32;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    {
        // Too narrow by 76 columns: the picture starts at the left edge and its right side is cut.
        // Chroma is cut with it, to 50.
        Stream s(100, 32);
        ASSERT_EQ(s.decode(frames[0]), DXV_OK);
        EXPECT_EQ(s.st()->picture.y_width, 100);
        EXPECT_EQ(s.st()->picture.uv_width, 50);
        std::vector<uint8_t> full = convert(s.st()->frame_state->last, 176, 32, ZELDXV_RGB8888);
        for (int y = 0; y < 32; y++)
            ASSERT_EQ(std::memcmp(&s.screen[(size_t)y * 400], &full[(size_t)y * 176 * 4], 400), 0);
    }
    {
        // The 24 spare columns give a margin of 12 on the left, which stays at the zeros the
        // screen began with.
        Stream s(200, 32);
        ASSERT_EQ(s.decode(frames[0]), DXV_OK);
        std::vector<uint8_t> full = convert(s.st()->frame_state->last, 176, 32, ZELDXV_RGB8888);
        for (int y = 0; y < 32; y++) {
            ASSERT_EQ(std::memcmp(&s.screen[(size_t)y * 800 + 12 * 4], &full[(size_t)y * 176 * 4],
                                  176 * 4),
                      0);
            for (int x = 0; x < 12; x++) ASSERT_EQ(s.screen[(size_t)y * 800 + x * 4], 0);
        }
    }
}

TEST(Mq7Output, ClipRectangleBeyondTheDestinationIsKeptInside)
{
    Mq7TestStreamOptions o;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    // An exact-size heap buffer, so that the sanitizer build sees any write past it.
    for (int cx : {0, 30, 63, 80}) {
        Stream s(64, 48);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[64 * 48 * 4]());
        ZelDxv_AlterVScreenAddr(s.vs, exact.get());
        ZelDxv_SetVScreenClip(s.vs, cx, 10, 200, -1);
        EXPECT_EQ(s.decode(frames[0]), DXV_OK);
    }
}

TEST(Mq7Output, ScaleModeOneWidensThreeHundredTwentyToFourHundred)
{
    Mq7TestStreamOptions o;
    o.width = 320;
    o.height = 240;
    // Scale mode 1 widens by 5/4: 320 becomes 400, while the height stays 240.
    o.hscale = 1;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    Stream s(400, 240);
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    Mq7DxvState* st = s.st();
    EXPECT_EQ(st->scaled_frame.y_width, 400);
    EXPECT_EQ(st->scaled_frame.y_height, 240);
    EXPECT_EQ(st->picture.y_width, 400);
    EXPECT_EQ(st->picture.y_height, 240);
}

TEST(Mq7Output, ScaledPictureWithoutMemoryIsNotDrawn)
{
    Mq7TestStreamOptions o;
    o.width = 32;
    o.height = 32;
    o.vscale = 3;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    Stream s(32, 64);
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    std::fill(s.screen.begin(), s.screen.end(), 0x5A);
    // Makes the next allocation fail. The redraw allocates for the scaled picture although the
    // first decode already made one, so the failure reaches it. It is switched off before any
    // check, so that the later steps have memory again.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    int rc = s.decode({});
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    EXPECT_EQ(rc, DXV_ERR_NO_MEMORY);
    EXPECT_EQ(s.screen, std::vector<uint8_t>(s.screen.size(), 0x5A));
    EXPECT_EQ(s.decode({}), DXV_OK); // with memory again the scaled picture is drawn
    EXPECT_EQ(s.st()->scaled_frame.y_height, 64);
}

// Planar and packed outputs into exact-size bottom-up and top-down buffers.
TEST(Mq7Output, PlanarAndBottomUpDestinationsStayInsideTheirPlanes)
{
    Mq7TestStreamOptions o;
    o.width = 48;
    o.height = 32;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    for (DxvSurfaceType type : {ZELDXV_YV12, ZELDXV_I420, ZELDXV_RGB888, ZELDXV_UYVY}) {
        for (int bottom_up : {0, 1}) {
            for (int screen_h : {32, 40}) { // 40: centred, with an offset in both planes
                int bpp = cc_bytes_per_pixel(type);
                int pitch = 56 * bpp;
                size_t size = bpp == 1 ? (size_t)pitch * screen_h +
                                             2 * (size_t)(pitch / 2) * ((screen_h + 1) / 2)
                                       : (size_t)pitch * screen_h;
                std::unique_ptr<uint8_t[]> exact(new uint8_t[size]());
                Registered reg;
                XImage* xi = nullptr;
                ASSERT_EQ(ZelDxv_CreateXImage(&xi, MQ70, DXV_INTERFACE_VERSION), DXV_OK);
                DxvInputFormat format{MQ70, 48, 32, 24};
                ASSERT_EQ(ZelDxv_StartXImage(xi, nullptr, &format), DXV_OK);
                ASSERT_EQ(ZelDxv_SetXImageOutputFormat(xi, type), DXV_OK);
                // A bottom-up destination is addressed by its first shown row, the last in memory,
                // and the negative pitch walks back from there.
                uint8_t* address =
                    bottom_up ? exact.get() + (size_t)pitch * (screen_h - 1) : exact.get();
                VScreen* vs = nullptr;
                ASSERT_EQ(ZelDxv_CreateVScreen(&vs, address, 56, screen_h,
                                               bottom_up ? -pitch : pitch, DXV_INTERFACE_VERSION),
                          DXV_OK);
                ZelDxv_AlterXImageData(xi, frames[0].data(), (uint32_t)frames[0].size());
                EXPECT_EQ(ZelDxv_dxImage(xi, vs), DXV_OK);
                if (bpp == 1) {
                    // The last chroma plane's last row got the picture's bottom chroma row.
                    Mq7DxvState* st = static_cast<Mq7DxvState*>(ZelDxv_GetXImagePrivate(xi));
                    EXPECT_GE(st->picture.dst_plane2, exact.get() + (size_t)pitch * screen_h);
                    EXPECT_LE(st->picture.dst_plane2 + st->picture.plane3_offset,
                              exact.get() + size - 1);
                }
                ZelDxv_DestroyVScreen(vs);
                ZelDxv_DestroyXImage(xi);
            }
        }
    }
}

TEST(Mq7Output, NoConverterMeansFormatErrorAfterPostProcessing)
{
    Mq7TestStreamOptions o;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    Registered reg;
    XImage* xi = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&xi, MQ70, DXV_INTERFACE_VERSION), DXV_OK);
    DxvInputFormat format{MQ70, 64, 48, 24};
    ASSERT_EQ(ZelDxv_StartXImage(xi, nullptr, &format), DXV_OK);
    std::vector<uint8_t> screen(64 * 48 * 4);
    VScreen* vs = nullptr;
    ASSERT_EQ(ZelDxv_CreateVScreen(&vs, screen.data(), 64, 48, 256, DXV_INTERFACE_VERSION), DXV_OK);
    ZelDxv_AlterXImageData(xi, frames[0].data(), (uint32_t)frames[0].size());
    // No output format was set after the start, so no converter is in place when the picture is to
    // be drawn.
    EXPECT_EQ(ZelDxv_dxImage(xi, vs), DXV_ERR_FORMAT);
    EXPECT_EQ(ZelDxv_dxImage(xi, nullptr), DXV_OK); // decoding without drawing
    ZelDxv_DestroyVScreen(vs);
    ZelDxv_DestroyXImage(xi);
}

// A fixed sequence in place of rand().
struct Sequence {
    uint32_t state;
    // The noise code gets this object's address as its context, so it must not be moved or copied
    // while alive; the destructor takes the hook out again. Equal seeds give equal numbers, which
    // lets a test replay what the output stage drew.
    explicit Sequence(uint32_t seed) : state(seed) { mq7_pp_set_random(next, this); }
    ~Sequence() { mq7_pp_set_random(nullptr, nullptr); }
    static int next(void* ctx)
    {
        Sequence* s = static_cast<Sequence*>(ctx);
        s->state = s->state * 1103515245u + 12345u;
        return (int)((s->state >> 16) & 0x7FFF);
    }
};

TEST(Mq7Output, NoiseGoesOntoTheCopiedPictureWithStrengthFromTheLevelAverage)
{
    Mq7TestStreamOptions o;
    o.filter_level = 28; // level average 8 x 40: q = 40, strength 23
    auto frames = mq7_test_stream(o);
    Stream s(64, 48, ZELDXV_RGB8888, -5); // a negative level: copy, no text
    ZelDxv_SetXImageOption(s.xi, DXV_OPT_ADD_NOISE, 1);
    // This picture gets noise from the default source, which does not disturb the test: noise goes
    // into the post-processing buffer, and the redraw copies the decoded frame there again.
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    Mq7FrameState* fs = s.st()->frame_state;
    Yv12Buffer expect{};
    ASSERT_EQ(yv12_alloc_frame_buffer(&expect, fs->pp.y_width, fs->pp.y_height, 36), 0);
    yv12_copy_frame(&fs->last, &expect);
    {
        Sequence seq(5);
        // Luma alone takes noise; the chroma planes of the expected picture stay plain copies.
        mq7_add_noise_c(expect.y, expect.y_width, expect.y_height, expect.y_stride, 23);
    }
    {
        Sequence seq(5);
        ASSERT_EQ(s.decode({}), DXV_OK);
    }
    EXPECT_TRUE(planes_equal(expect, fs->pp));
    // A plain copy must now differ, or noise that changed nothing would pass the comparison above.
    yv12_copy_frame(&fs->last, &expect);
    EXPECT_FALSE(planes_equal(expect, fs->pp));
    yv12_free_frame_buffer(&expect);
}

TEST(Mq7Output, DeinterlaceReplacesPostProcessingForBlockLayoutFrames)
{
    Mq7TestStreamOptions o;
    auto frames = mq7_test_stream(o);
    Stream s(64, 48, ZELDXV_RGB8888, 5);
    ZelDxv_SetXImageOption(s.xi, DXV_OPT_DEINTERLACE, 1);
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    Mq7DxvState* st = s.st();
    Mq7FrameState* fs = st->frame_state;
    st->decoder->segment_enabled[3] = 1; // as a frame with the block-layout feature leaves it
    // The redraw parses no header, so the flag set by hand is still there when the output stage
    // looks.
    ASSERT_EQ(s.decode({}), DXV_OK);
    Yv12Buffer expect{};
    ASSERT_EQ(yv12_alloc_frame_buffer(&expect, fs->pp.y_width, fs->pp.y_height, 36), 0);
    // One stride serves source and destination, so this relies on the expected buffer having the
    // same strides as the decoded frame.
    mq7_deinterlace_plane_c(fs->last.y, expect.y, expect.y_width, expect.y_height, expect.y_stride);
    mq7_deinterlace_plane_c(fs->last.u, expect.u, expect.uv_width, expect.uv_height,
                            expect.uv_stride);
    mq7_deinterlace_plane_c(fs->last.v, expect.v, expect.uv_width, expect.uv_height,
                            expect.uv_stride);
    EXPECT_TRUE(planes_equal(expect, fs->pp));
    yv12_free_frame_buffer(&expect);
}

// A refused frame answers OK, as the player knows only drawn frames and format faults: the
// last picture is drawn again, and before the first key frame nothing is drawn and the
// screen's address is cleared.
TEST(Mq7Adapter, RefusedFramesAnswerOkAndRedrawTheLastPicture)
{
    Mq7TestStreamOptions o;
    o.frames = 2;
    auto frames = mq7_test_stream(o);
    std::vector<uint8_t> cut(frames[1].begin(), frames[1].begin() + 3); // shorter than its tag
    std::vector<uint8_t> overlong = frames[1];
    overlong[2] = 0xFF; // a first partition longer than the frame
    overlong[1] |= 0xF0;
    Stream s(64, 48);
    log_capture log;
    std::fill(s.screen.begin(), s.screen.end(), 0x5A);
    EXPECT_EQ(s.decode(frames[1]), DXV_OK);
    EXPECT_EQ(s.address(), nullptr);
    EXPECT_EQ(s.screen, std::vector<uint8_t>(s.screen.size(), 0x5A));
    ASSERT_EQ(s.decode(frames[0]), DXV_OK);
    ASSERT_EQ(s.decode(frames[1]), DXV_OK);
    std::vector<uint8_t> shown = s.screen;
    for (const auto* bad : {&cut, &overlong}) {
        // Refilled each time, so the picture must have been drawn anew and not left over.
        std::fill(s.screen.begin(), s.screen.end(), 0x5A);
        EXPECT_EQ(s.decode(*bad), DXV_OK);
        EXPECT_EQ(s.address(), s.screen.data());
        EXPECT_EQ(s.screen, shown);
    }
    EXPECT_NE(log.text.find("refused"), std::string::npos) << log.text;
    EXPECT_TRUE(log.assertions.empty());
}

// An id handed out for a decoder's frames never outlives that decoder: a stream that borrowed
// them draws nothing once it is gone, and the id no longer names anything.
TEST(Mq7Adapter, FrameStateIdsNeverReachADestroyedDecoder)
{
    Mq7TestStreamOptions o;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    Stream lender(64, 48);
    ASSERT_EQ(lender.decode(frames[0]), DXV_OK);
    uint32_t id = mq7dxv_frame_state_id(lender.st()->frame_state);
    ASSERT_NE(id, 0u);
    XImage* borrower = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&borrower, QELV, DXV_INTERFACE_VERSION), DXV_OK);
    ZelDxv_SetXImageOption(borrower, DXV_OPT_FRAME_STATE, id);
    DxvInputFormat format{QELV, 64, 48, 24};
    ASSERT_EQ(ZelDxv_StartXImage(borrower, nullptr, &format), DXV_OK);
    ASSERT_EQ(ZelDxv_SetXImageOutputFormat(borrower, ZELDXV_RGB8888), DXV_OK);
    std::vector<uint8_t> screen(64 * 48 * 4, 0x5A);
    VScreen* vs = nullptr;
    ASSERT_EQ(ZelDxv_CreateVScreen(&vs, screen.data(), 64, 48, 256, DXV_INTERFACE_VERSION), DXV_OK);
    ZelDxv_DestroyXImage(lender.xi); // destroys its decoder
    // Keeps the lender's destructor from destroying the XImage a second time. The Stream itself
    // stays, since its registration serves the two streams made by hand.
    lender.xi = nullptr;
    ZelDxv_AlterXImageData(borrower, nullptr, 0);
    // OK with an untouched screen: the lost frames count as nothing to show, not as an error.
    EXPECT_EQ(ZelDxv_dxImage(borrower, vs), DXV_OK);
    EXPECT_EQ(screen, std::vector<uint8_t>(screen.size(), 0x5A));
    // The id is free: a new stream given it keeps its own decoder.
    XImage* late = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&late, QELV, DXV_INTERFACE_VERSION), DXV_OK);
    // The stale id finds nothing, so the start goes the ordinary way and makes a decoder whose own
    // frames are used.
    ZelDxv_SetXImageOption(late, DXV_OPT_FRAME_STATE, id);
    ASSERT_EQ(ZelDxv_StartXImage(late, nullptr, &format), DXV_OK);
    Mq7DxvState* st = static_cast<Mq7DxvState*>(ZelDxv_GetXImagePrivate(late));
    EXPECT_NE(st->decoder, nullptr);
    EXPECT_EQ(st->frame_state, &st->decoder->fs);
    ZelDxv_DestroyXImage(late);
    ZelDxv_DestroyVScreen(vs);
    ZelDxv_DestroyXImage(borrower);
}

// The second plane of a planar destination, from the screen's first byte, and the distance
// to the third plane, for top-down and bottom-up destinations of odd and even height.
TEST(Mq7Output, PlanarPlanesArePlacedFromThePitchAndTheScreenHeight)
{
    // Offsets are counted from the address given to the VScreen. Bottom-up, that is the last luma
    // row in memory, and plane 2 is addressed by its last row as well: for 480 lines, 640 to pass
    // the luma row, 640 * 480 / 4 = 76800 for the plane, less one row of 320, makes 77120.
    // Top-down it starts right behind the luma, and an odd height rounds up: 481 lines have 241
    // chroma rows, 77120 bytes.
    struct Case {
        int32_t pitch, height;
        ptrdiff_t plane2, plane3;
    } cases[] = {
        {-640, 481, 640 + 640 * 481 / 4 - 320, 640 * 481 / 4}, // +77,280 and 76,960
        {-640, 480, 640 + 640 * 480 / 4 - 320, 640 * 480 / 4},
        {640, 481, 640 * 481, 320 * 241},
        {640, 480, 640 * 480, 320 * 240},
    };
    Mq7TestStreamOptions o;
    o.width = 640;
    o.height = 480;
    o.frames = 1;
    auto frames = mq7_test_stream(o);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        SCOPED_TRACE(c.height);
        size_t luma = (size_t)640 * c.height;
        std::vector<uint8_t> memory(luma + 2 * (size_t)320 * ((c.height + 1) / 2) + 640, 0);
        uint8_t* address = c.pitch < 0 ? memory.data() + luma - 640 : memory.data();
        Registered reg;
        XImage* xi = nullptr;
        ASSERT_EQ(ZelDxv_CreateXImage(&xi, MQ70, DXV_INTERFACE_VERSION), DXV_OK);
        DxvInputFormat format{MQ70, 640, 480, 24};
        ASSERT_EQ(ZelDxv_StartXImage(xi, nullptr, &format), DXV_OK);
        ASSERT_EQ(ZelDxv_SetXImageOutputFormat(xi, ZELDXV_YV12), DXV_OK);
        VScreen* vs = nullptr;
        ASSERT_EQ(ZelDxv_CreateVScreen(&vs, address, 640, c.height, c.pitch, DXV_INTERFACE_VERSION),
                  DXV_OK);
        ZelDxv_AlterXImageData(xi, frames[0].data(), (uint32_t)frames[0].size());
        EXPECT_EQ(ZelDxv_dxImage(xi, vs), DXV_OK);
        Mq7DxvState* st = static_cast<Mq7DxvState*>(ZelDxv_GetXImagePrivate(xi));
        EXPECT_EQ(st->picture.dst_plane2 - address, c.plane2);
        EXPECT_EQ((ptrdiff_t)st->picture.plane3_offset, c.plane3);
        ZelDxv_DestroyVScreen(vs);
        ZelDxv_DestroyXImage(xi);
    }
}

} // namespace
