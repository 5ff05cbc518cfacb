// A clip made by our muxer played through the core, the file reader and av_render into a
// host window: with a DirectDraw driver on the display (overlay or offscreen surface, 1:1
// and stretched) the window's framebuffer holds, picture for picture, exactly what the GDI
// path puts there; surfaces lost during playback cost a picture, not the rest of the clip.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/win_ddraw.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "tests/av_render/scripted_video.h"
#include "tests/playback_fixture/playback_fixture.h"
#include "tools/avi_mux/avi_mux.h"
#include "zel_util/zel_log.h"

namespace {

constexpr int kFrames = 12;
// 30 pixels of 4 bytes: the DirectDraw surface's rows (64-byte aligned) are wider than the
// picture's, the GDI bitmap's are not.
constexpr int kWidth = 30;
constexpr int kHeight = 22;

// Failed checks reported by the engine (a lost surface reports one as it costs a picture).
std::atomic<int> g_assertions{0};
int count_assertion(void*, const char*, const char*, int)
{
    g_assertions++;
    return 0;
}

struct played {
    std::vector<std::vector<uint32_t>> pictures;
    uint32_t shown_without_ddraw = 0;
    uint32_t ddraw_objects_created = 0;
    int assertions = 0;
};

enum class driver { none, usual, overlay_only, offscreen_only };
// The display's surfaces are lost in the middle of playback; restorable, or only by making
// them anew.
enum class loss { none, restorable, for_good };

struct path_case {
    const char* name;
    driver drv;
    const char* options;
    int scale;
    bool ddraw;
    loss lost;
};

// Empty when the pictures agree, else where they first differ.
std::string first_difference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                             int width)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "at %d,%d: %06x instead of %06x",
                          int(i % size_t(width)), int(i / size_t(width)), got[i], want[i]);
            return text;
        }
    return "";
}

class VideoSurfacePlayback : public playback_fixture::HostWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HostWindowTest::SetUp());
        zel_util_set_assert_callback(count_assertion, nullptr);
        ASSERT_EQ(scripted_video_register(), 0);
        scripted_video_set_pattern(true);
        ASSERT_NO_FATAL_FAILURE(
            playback_fixture::register_playback_plugins({aviReader_get_plugin()}));

        const std::string clip = scratch_path("video_surface_playback");
        // 12 pictures at 25 a second over 8000 Hz 16-bit mono PCM.
        avi_mux_stream v = avi_mux_video("TSTV", kWidth, kHeight, 25, 1, kFrames, 16, 1);
        for (int i = 0; i < kFrames; i++) {
            v.frames[size_t(i)].bytes = scripted_video_frame(uint32_t(i));
            v.frames[size_t(i)].size = 16;
            v.frames[size_t(i)].key = true;
        }
        const int blocks = 5;
        avi_mux_stream a = avi_mux_audio(1, 1, 8000, blocks, 1600, 800);
        for (int i = 0; i < blocks; i++) a.frames[size_t(i)].bytes.assign(1600, uint8_t(0x11 + i));
        ASSERT_EQ(avi_mux_write_file(clip.c_str(), avi_mux_options{}, {v, a}), 0);
        url_ = "file://" + clip;
    }
    void TearDown() override
    {
        scripted_video_set_pattern(false);
        win_ddraw_reset();
        HostWindowTest::TearDown();
        zel_util_set_assert_callback(nullptr, nullptr);
    }
    // Plays the clip into a fresh host window of scale times the picture's size.
    played play_into_window(const std::string& url, int scale, const char* options)
    {
        scripted_video_reset();
        g_assertions = 0;
        playback_fixture::window_show shown = play_in_window(
            url, "aviReader", options ? options : "", kWidth * scale, kHeight * scale);
        EXPECT_EQ(scripted_video_decoded().size(), size_t(kFrames));
        EXPECT_EQ(shown.pictures.size(), size_t(kFrames));
        for (size_t i = 0; i < shown.stamps.size(); i++)
            EXPECT_EQ(shown.stamps[i], int64_t(i) * 3600) << "picture " << i << " out of order";
        played out;
        out.pictures = std::move(shown.pictures);
        out.shown_without_ddraw = shown.shown_without_ddraw;
        out.ddraw_objects_created = win_ddraw_objects_created();
        out.assertions = g_assertions.load();
        return out;
    }
    static void install(driver d, loss lost = loss::none)
    {
        win_ddraw_reset();
        if (d == driver::none) return;
        WinDdrawProfile p;
        win_ddraw_default_profile(&p);
        if (d == driver::overlay_only) p.offscreen_formats[0] = 0;
        if (d == driver::offscreen_only) p.overlay_formats[0] = 0;
        if (lost != loss::none) p.lose_at_call = 16; // a few pictures in
        p.restore_fails = lost == loss::for_good;
        ASSERT_TRUE(win_ddraw_set_profile(0, &p));
    }
    std::string url_;
};

TEST_F(VideoSurfacePlayback, DirectDrawPathPresentsTheSamePixelsAsGdi)
{
    // The GDI pictures at each scale are the reference.
    std::map<int, played> gdi;
    for (int scale : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "GDI at scale " << scale);
        install(driver::none);
        gdi[scale] = play_into_window(url_, scale, nullptr);
        EXPECT_EQ(gdi[scale].ddraw_objects_created, 0u);
        EXPECT_EQ(gdi[scale].assertions, 0);
        ASSERT_EQ(gdi[scale].pictures.size(), size_t(kFrames));
    }
    // At 1:1 GDI shows the decoded pictures themselves.
    for (int n = 0; n < kFrames; n++) {
        const std::vector<uint32_t>& px = gdi[1].pictures[size_t(n)];
        ASSERT_EQ(px.size(), size_t(kWidth * kHeight));
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                ASSERT_EQ(px[size_t(y * kWidth + x)], scripted_video_pixel(uint32_t(n), x, y))
                    << "picture " << n << " at " << x << "," << y;
    }

    const path_case cases[] = {
        {"usual driver", driver::usual, nullptr, 1, true, loss::none},
        {"overlay", driver::overlay_only, nullptr, 1, true, loss::none},
        {"overlay stretched", driver::overlay_only, nullptr, 2, true, loss::none},
        {"offscreen", driver::offscreen_only, nullptr, 1, true, loss::none},
        {"offscreen stretched", driver::offscreen_only, nullptr, 2, true, loss::none},
        {"overlay lost, restored", driver::overlay_only, nullptr, 1, true, loss::restorable},
        {"overlay lost for good", driver::overlay_only, nullptr, 1, true, loss::for_good},
        {"offscreen lost, restored", driver::offscreen_only, nullptr, 1, true, loss::restorable},
        {"offscreen lost for good", driver::offscreen_only, nullptr, 1, true, loss::for_good},
        {"driver present, DirectDraw turned off", driver::usual, "vr_use_ddraw=0", 1, false,
         loss::none},
    };
    std::map<driver, uint32_t> made_without_loss; // DirectDraw objects a clean playback makes
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.drv, c.lost);
        played p = play_into_window(url_, c.scale, c.options);
        if (c.ddraw) {
            // A loss costs the picture being presented: it goes while no surface exists.
            EXPECT_LE(p.shown_without_ddraw, c.lost == loss::none ? 0u : 1u)
                << "presented without DirectDraw";
        } else {
            EXPECT_EQ(p.ddraw_objects_created, 0u);
        }
        // A loss costs the picture being presented; the surface is made anew for the next.
        if (c.lost == loss::none) {
            EXPECT_EQ(p.assertions, 0);
            made_without_loss[c.drv] = p.ddraw_objects_created;
        } else {
            // The loss was met: a picture was reported lost, or the surfaces were made anew.
            EXPECT_TRUE(p.assertions > 0 || p.ddraw_objects_created > made_without_loss[c.drv])
                << "the surfaces were never lost";
        }
        if (c.lost == loss::for_good) {
            EXPECT_GT(p.ddraw_objects_created, made_without_loss[c.drv])
                << "the surfaces were never made anew";
        }
        ASSERT_EQ(p.pictures.size(), size_t(kFrames));
        // A loss costs the picture being presented, and the window's repaint for the new
        // surface may still cover the next one; every later picture is shown as GDI shows it.
        int first_wrong = -1;
        for (int n = 0; n < kFrames; n++) {
            std::string diff = first_difference(p.pictures[size_t(n)],
                                                gdi[c.scale].pictures[size_t(n)], kWidth * c.scale);
            if (diff.empty()) continue;
            if (first_wrong < 0) first_wrong = n;
            if (c.lost != loss::none && n <= first_wrong + 1) continue;
            ADD_FAILURE() << "picture " << n << " " << diff;
        }
    }
    EXPECT_EQ(win_ddraw_live_objects(), 0u);
}

} // namespace
