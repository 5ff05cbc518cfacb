// An MQ7 clip made by our encoder played into a host window on a real display (SDL's x11
// driver, a virtual X screen in CI), through DirectDraw's overlay, its offscreen surfaces and
// GDI: every picture the renderer shows reaches the display backend exactly once, as the
// encoder's reconstruction, and the X window ends up showing the last one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "decoder_framework/colour_conv.h"
#include "mq7_decoder/mq7_adapter.h"
#include "platform/win_ddraw.h"
#include "platform/win_gdi.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "tests/mq7_play/mq7_play_support.h"
#include "tests/playback_fixture/playback_fixture.h"
#include "tests/video_ren/x11_readback.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kFrames = 12;

// Collects what the two hooks report during a run. The mutex guards the count and the
// framebuffers, which the hooks write and the test reads afterwards.
struct recorder {
    std::mutex mu;
    HWND window = 0;
    int shown = 0;                                // pictures the renderer drew (not repaints)
    std::vector<std::vector<uint32_t>> presented; // framebuffers handed to the display backend

    static void on_show(void* ctx, int64_t, int64_t, uint32_t state)
    {
        recorder* r = static_cast<recorder*>(ctx);
        std::lock_guard<std::mutex> lk(r->mu);
        if (state == 2) r->shown++;
    }
    static void on_present(void* ctx, HWND hwnd, const uint32_t* pixels, int width, int height)
    {
        recorder* r = static_cast<recorder*>(ctx);
        std::lock_guard<std::mutex> lk(r->mu);
        // Presents for other windows are ignored. The pixels are copied whole, so each present can
        // still be compared after the run.
        if (hwnd == r->window)
            r->presented.emplace_back(pixels, pixels + size_t(width) * size_t(height));
    }
};

uint32_t clamp8(int v)
{
    return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Through DirectDraw surfaces: YUY2 from the converter, shown as a display turns studio-range
// YUV into RGB.
std::vector<uint32_t> as_surface_pixels(const Mq7Picture& p)
{
    // YUY2 takes two bytes a pixel, which is also why the pitch passed below is twice the width.
    std::vector<uint8_t> yuy2(size_t(p.width) * 2 * p.height);
    mq7_play_convert(p, ZELDXV_YUY2, yuy2.data(), p.width * 2);
    std::vector<uint32_t> out(size_t(p.width) * p.height);
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            // Four bytes, Y0 U Y1 V, serve two neighbouring pixels. For x = 5 the group starts at
            // byte 8 of the row, and the odd x takes its luma from byte 2 of the group.
            const uint8_t* q = &yuy2[size_t(y) * p.width * 2 + size_t(x / 2) * 4];
            int c = q[(x & 1) ? 2 : 0] - 16, d = q[1] - 128, e = q[3] - 128;
            // Fixed point with 8 fraction bits; adding 128 rounds. With neutral chroma, Y = 16
            // gives 128 >> 8 = 0 and Y = 235 gives (298 * 219 + 128) >> 8 = 255. Strong chroma can
            // leave the range on either side, hence the clamp.
            out[size_t(y) * p.width + x] = clamp8((298 * c + 409 * e + 128) >> 8) << 16 |
                                           clamp8((298 * c - 100 * d - 208 * e + 128) >> 8) << 8 |
                                           clamp8((298 * c + 516 * d + 128) >> 8);
        }
    return out;
}

// An empty framebuffer counts as uniform, because front() is only reached inside the loop.
bool uniform(const std::vector<uint32_t>& px)
{
    for (uint32_t p : px)
        if (p != px.front()) return false;
    return true;
}

// OVERLAY keeps the default DirectDraw profile, OFFSCREEN takes away its first overlay format, and
// GDI turns DirectDraw off through a player parameter.
enum Path { OVERLAY, OFFSCREEN, GDI };

class DisplayPlay : public playback_fixture::HostWindowTest,
                    public testing::WithParamInterface<Path> {
protected:
    DisplayPlay() : HostWindowTest(true) {}

    void SetUp() override
    {
        // A fatal assertion only leaves the function it is in, so the wrapper is what stops this
        // SetUp when the base one fails.
        ASSERT_NO_FATAL_FAILURE(HostWindowTest::SetUp());
        // Merely being set counts, whatever the value. It turns the skip into a failure, so a run
        // that must have a display can't pass without one.
        const bool required = std::getenv("OV_REQUIRE_DISPLAY") != nullptr;
        window_ = create_host_window(kWidth, kHeight);
        if (!window_ || std::strcmp(win_gdi_backend_name(), "sdl") != 0 || !x11_open()) {
            if (required) FAIL() << "no X display under xvfb-run";
            GTEST_SKIP() << "no X display";
        }
        win_ddraw_reset();
        if (GetParam() != GDI) {
            WinDdrawProfile profile;
            win_ddraw_default_profile(&profile);
            if (GetParam() == OFFSCREEN) profile.overlay_formats[0] = 0;
            ASSERT_TRUE(win_ddraw_set_profile(0, &profile));
        }
        ASSERT_EQ(mq7dxv_register(), 0);
        ASSERT_NO_FATAL_FAILURE(
            playback_fixture::register_playback_plugins({aviReader_get_plugin()}, true));

        avi_mux_stream v;
        std::vector<Mq7Picture> recon;
        ASSERT_NO_FATAL_FAILURE(mq7_play_moving_clip(kWidth, kHeight, kFrames, &v, &recon));
        // The comparison is exact, so the expected pixels must follow the same conversion as the
        // path: through YUY2 for the DirectDraw surfaces, directly to window pixels for GDI.
        for (const Mq7Picture& p : recon)
            expected_.push_back(GetParam() == GDI ? mq7_play_window_pixels(p)
                                                  : as_surface_pixels(p));
        path_ = scratch_path("display_play");
        ASSERT_EQ(avi_mux_write_file(path_.c_str(), avi_mux_options{}, {v}), 0);
    }
    // Also runs after SetUp has skipped or failed half way, so each step here has to cope with a
    // set-up that never came that far.
    void TearDown() override
    {
        win_gdi_set_present_hook(nullptr, nullptr);
        av_render_win32_set_present_hook(nullptr, nullptr);
        mq7dxv_unregister();
        win_ddraw_reset();
        // The window may never have been made, or may be gone already.
        if (window_ && IsWindow(window_)) DestroyWindow(window_);
        playback_fixture::serve_messages();
        x11_close();
        HostWindowTest::TearDown();
    }

    void play(recorder& rec)
    {
        // The window is set before the hooks go in, because on_present compares against it and
        // would drop early presents otherwise.
        rec.window = window_;
        win_gdi_set_present_hook(recorder::on_present, &rec);
        av_render_win32_set_present_hook(recorder::on_show, &rec);
        playback_fixture::reports r;
        playback_fixture::play_to_end(
            r, "file://" + path_, "aviReader",
            GetParam() == GDI ? "avr_pplevel=0&vr_use_ddraw=0" : "avr_pplevel=0", window_);
        // The hooks point at the caller's recorder, a local of the test, so they are taken out
        // before it can go out of scope.
        win_gdi_set_present_hook(nullptr, nullptr);
        av_render_win32_set_present_hook(nullptr, nullptr);
    }

    HWND window_ = 0;
    std::string path_;
    std::vector<std::vector<uint32_t>> expected_;
};

TEST_P(DisplayPlay, EachPictureReachesTheDisplayOnce)
{
    recorder rec;
    play(rec);
    std::lock_guard<std::mutex> lk(rec.mu);
    // Presents are reconstructions in order, each once; all else is the plain background or
    // the overlay's key painted before a picture covers it.
    size_t next = 0;
    int pictures = 0;
    const std::vector<uint32_t>* last = nullptr;
    // The search only moves forward. With next = 3, a present equal to picture 5 sets next to 6:
    // pictures 3 and 4 count as dropped, which is allowed. A repeated or late picture finds no
    // match and then fails the uniform check.
    for (size_t i = 0; i < rec.presented.size(); i++) {
        const std::vector<uint32_t>& p = rec.presented[i];
        size_t j = next;
        while (j < expected_.size() && p != expected_[j]) j++;
        if (j == expected_.size()) {
            ASSERT_TRUE(uniform(p)) << "present " << i << " is neither a reconstruction from "
                                    << next << " on nor a plain background";
            continue;
        }
        next = j + 1;
        pictures++;
        // The pointer into presented stays valid because the hooks are out and the vector no
        // longer grows.
        last = &p;
    }
    // Late pictures may be dropped, but at least 6 of the 12 must be drawn.
    EXPECT_GE(rec.shown, kFrames / 2);
    EXPECT_EQ(pictures, rec.shown) << "pictures shown and pictures presented differ";
    // The backend's own count has to agree, so no present for this window went past the hook.
    EXPECT_EQ(win_gdi_presents(window_), rec.presented.size());
    ASSERT_NE(last, nullptr);

    // The display thread shows the latest framebuffer it was handed: the X window ends with
    // the last picture.
    uint64_t native = 0;
    ASSERT_TRUE(win_gdi_display_native_window(window_, &native));
    std::vector<uint32_t> on_screen;
    bool same = false;
    for (int tries = 0; tries < 200 && !same; tries++) {
        // The count is read before the window. Read afterwards, a present landing between the two
        // would already be included and the wait would look for yet another one.
        uint64_t shown = win_gdi_display_presented(window_);
        same = x11_read_window(native, kWidth, kHeight, &on_screen) && on_screen == *last;
        if (!same) win_gdi_display_wait_presented(window_, shown, 100);
    }
    EXPECT_TRUE(same) << "the X window does not show the last picture";
}

// The names replace the numeric suffixes of the test cases; gtest wants them unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Paths, DisplayPlay, testing::Values(OVERLAY, OFFSCREEN, GDI),
                         [](const testing::TestParamInfo<Path>& i) {
                             return std::string(i.param == OVERLAY     ? "Overlay"
                                                : i.param == OFFSCREEN ? "Offscreen"
                                                                       : "Gdi");
                         });

} // namespace
