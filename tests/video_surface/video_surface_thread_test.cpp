// The window procedure reads the colour key on its own thread while the presenting thread
// replaces lost surfaces.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "platform/win_ddraw.h"
#include "player_plugin/av_render/video_surface.h"
#include "zel_util/zel_log.h"

namespace {

int quiet_log(void*, int, const char*, va_list)
{
    return 0;
}
int quiet_assert(void*, const char*, const char*, int)
{
    return 0;
}

TEST(VideoSurfaceThreads, ColourKeyIsReadWhileSurfacesAreReplaced)
{
    ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
    win_ddraw_reset();
    win_ddraw_install_drivers();
    // A plain overlay that is lost cannot be restored: every loss makes a new object.
    WinDdrawProfile profile;
    win_ddraw_default_profile(&profile);
    // With a back buffer the overlay would be a flipping one; this test needs the plain kind.
    profile.flipping = false;
    ASSERT_TRUE(win_ddraw_set_profile(0, &profile));
    zel_log_set_hook(quiet_log, nullptr);
    zel_util_set_assert_callback(quiet_assert, nullptr);
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "video_surface_thread_test";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, "video_surface_thread_test", "v", WS_POPUP | WS_VISIBLE, 0, 0,
                                16, 8, 0, 0, 0, nullptr);
    ASSERT_NE(hwnd, 0u);
    const uint32_t list[] = {ZELDXV_YUY2, ZELDXV_NULL};
    VidSurf* vs = nullptr;
    ASSERT_EQ(vid_surf_create(&vs, hwnd, 16, 8, list, 1, 1, 1, 1, 1), 0);

    std::mutex mu;
    std::condition_variable cv;
    bool reader_started = false;
    std::atomic<bool> stop{false};
    std::atomic<int> bad_keys{0};
    std::thread reader([&] {
        {
            // The flag is set under the mutex the waiting thread holds while testing it, so the
            // notification cannot fall between its test and its sleep.
            std::lock_guard<std::mutex> guard(mu);
            reader_started = true;
        }
        cv.notify_all();
        while (!stop.load()) {
            // 1 is neither of the two accepted keys, so a call that succeeds without writing
            // counts as bad.
            COLORREF key = 1;
            // 0 is accepted because the reader may ask while the old surface is gone and the new
            // one is not yet there. Any other value would be a half-made state.
            if (vid_surf_get_color_key(&vs, &key) != 0 || (key != 0 && key != RGB(8, 8, 8)))
                bad_keys++;
        }
    });
    {
        // The replacing starts only once the reader runs, so the two threads overlap.
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return reader_started; }));
    }
    int pitch = 0;
    ASSERT_EQ(vid_surf_get_attributes(&vs, nullptr, nullptr, &pitch, nullptr), 0);
    std::vector<uint8_t> pic((size_t)pitch * 8, 0x80);
    int shown = 0;
    uint32_t made = win_ddraw_objects_created();
    // There are 20 rounds of two writes, so shown can reach 40. The check below asks for half of
    // that and for at least one new object a round.
    for (int round = 0; round < 20; round++) {
        win_ddraw_lose_surfaces(0);
        // The lock finds the overlay lost and the write goes to a new object at once.
        if (vid_surf_write_video(&vs, pic.data(), (uint32_t)pic.size()) == 0) shown++;
        if (vid_surf_write_video(&vs, pic.data(), (uint32_t)pic.size()) == 0) shown++;
    }
    stop = true;
    // The reader uses vs through a reference, so it must have ended before the handle is
    // destroyed.
    reader.join();
    EXPECT_GE(shown, 20);
    EXPECT_GE(win_ddraw_objects_created(), made + 20);
    EXPECT_EQ(bad_keys.load(), 0);
    vid_surf_destroy(&vs);
    DestroyWindow(hwnd);
    EXPECT_EQ(win_ddraw_live_objects(), 0u);
    zel_log_set_hook(nullptr, nullptr);
    zel_util_set_assert_callback(nullptr, nullptr);
}

} // namespace
