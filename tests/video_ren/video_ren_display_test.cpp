// The renderer's pictures on a real display (a virtual X screen in CI): what the X server
// holds for the SDL window is read back and compared. Skips when no display opens.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orvana/plugin_common.h"
#include "platform/win_gdi.h"
#include "player_plugin/av_render/video_ren.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "tests/video_ren/x11_readback.h"

namespace {

// Each channel is either 0 or 0xFF, so a colour survives the trip through 16-bit pixels and can be
// compared exactly.
const uint32_t kColours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0xFFFF00, 0x00FFFF};
// Neighbours in a row differ by one index and neighbours in a column by two, so a picture shifted
// by one pixel either way is noticed. Pixel (1, 1) has index 3, white.
uint32_t colour_at(int x, int y)
{
    return kColours[(x + 2 * y) % 6];
}

LRESULT host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return DefWindowProc(hwnd, message, wparam, lparam);
}

class DisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        win_gdi_select_backend(WIN_GDI_BACKEND_SDL);
        WNDCLASSA wc{};
        wc.lpfnWndProc = host_proc;
        wc.style = 0;
        wc.lpszClassName = "display_host";
        RegisterClass(&wc);
    }
    void SetUp() override
    {
        // A skip here leaves out the test body, but TearDown still runs. That is why it has to
        // cope with an empty vr_ and with no probe window.
        if (!x11_open()) GTEST_SKIP() << "no X display";
        probe_ = CreateWindowEx(0, "display_host", "probe", WS_POPUP, 0, 0, 4, 4, 0, 0, 0, nullptr);
        // The backend's name is asked after a window has been created, so the check covers what is
        // in use at that point and not just what was requested.
        if (!probe_ || strcmp(win_gdi_backend_name(), "sdl") != 0) GTEST_SKIP() << "no SDL display";
    }
    void TearDown() override
    {
        video_ren_destroy(&vr_);
        if (probe_ && IsWindow(probe_)) DestroyWindow(probe_);
        x11_close();
    }
    void create(int width, int height)
    {
        // vr_.supported points into this vector, so it is a member that outlives create, and it
        // ends with ZELDXV_NULL to close the list.
        list_ = {ZELDXV_RGB565, ZELDXV_NULL};
        vr_ = VideoRen{};
        vr_.width = width;
        vr_.height = height;
        vr_.supported = list_.data();
        ASSERT_EQ(video_ren_create(&vr_, nullptr), OV_OK);
    }
    void put_picture()
    {
        uint8_t* b = nullptr;
        ASSERT_EQ(video_ren_get_buffer(vr_.vrw32, &b), OV_OK);
        for (int y = 0; y < vr_.height; y++)
            for (int x = 0; x < vr_.width; x++) {
                uint32_t c = colour_at(x, y);
                // Full channels fill their bit fields: yellow, 0xFFFF00, becomes 0xF800 | 0x7E0 =
                // 0xFFE0.
                uint16_t v = ((c & 0xFF0000) ? 0xF800 : 0) | ((c & 0xFF00) ? 0x7E0 : 0) |
                             ((c & 0xFF) ? 0x1F : 0);
                memcpy(b + (size_t)y * vr_.pitch + 2 * x, &v, 2);
            }
        ASSERT_EQ(video_ren_set_timestamp(vr_.vrw32, b, 0, VSTORAGE_DRAW), OV_OK);
    }
    // Presents and waits for the display to have shown it; then reads the X window back.
    void present_and_check(HWND hwnd)
    {
        // The count is taken before the write. Read afterwards, it might already include this
        // picture, and the wait below would then hold out for another one.
        uint64_t shown = win_gdi_display_presented(hwnd);
        ASSERT_EQ(video_ren_write_video(vr_.vrw32), OV_OK);
        ASSERT_TRUE(win_gdi_display_wait_presented(hwnd, shown, 20000));
        uint64_t native = 0;
        ASSERT_TRUE(win_gdi_display_native_window(hwnd, &native));
        RECT rc;
        GetClientRect(hwnd, &rc);
        std::vector<uint32_t> shown_pixels;
        ASSERT_TRUE(x11_read_window(native, rc.right, rc.bottom, &shown_pixels));
        for (int y = 0; y < vr_.height; y++)
            for (int x = 0; x < vr_.width; x++) {
                // Samples the middle of the area each source pixel covers, away from edges where
                // rounding could pick a neighbour. With 8 pixels over a client width of 32, x = 0
                // is read at 32 / 16 = 2 and x = 7 at 15 * 32 / 16 = 30.
                int cx = (2 * x + 1) * rc.right / (2 * vr_.width);
                int cy = (2 * y + 1) * rc.bottom / (2 * vr_.height);
                EXPECT_EQ(shown_pixels[(size_t)cy * rc.right + cx], colour_at(x, y))
                    << x << "," << y;
            }
    }
    // Pumps the calling thread's messages until done() holds, at most 20 s.
    template <typename F>
    bool pump_until(F done)
    {
        // 2000 rounds of at most 10 ms make the 20 s. A message ends a round early, so steady
        // traffic uses the rounds up sooner.
        for (int i = 0; i < 2000 && !done(); i++) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
            MSG m;
            while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        }
        return done();
    }
    HWND probe_ = 0;
    VideoRen vr_{};
    std::vector<uint32_t> list_;
};

TEST_F(DisplayTest, HostWindowShowsThePicture)
{
    create(8, 6);
    HWND h = CreateWindowEx(0, "display_host", "host", WS_POPUP | WS_VISIBLE, 40, 40, 32, 24, 0, 0,
                            0, nullptr);
    ASSERT_NE(h, 0u);
    // With a last argument of 1 the handle itself travels in the pointer; with 0, as for the
    // renderer's own window below, the pointer is where the handle is written. The size is 4 both
    // ways.
    ASSERT_EQ(video_ren_disp_handle(&vr_, (void*)(uintptr_t)h, 4, 1), OV_OK);
    {
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
    put_picture();
    present_and_check(h);
    // The renderer goes first, while the host window it is attached to still exists; the second
    // destroy in TearDown must therefore be harmless.
    video_ren_destroy(&vr_);
    DestroyWindow(h);
}

TEST_F(DisplayTest, OwnWindowShowsThePicture)
{
    create(10, 8);
    ASSERT_EQ(video_ren_display_ready(&vr_), OV_OK);
    uint32_t own = 0;
    ASSERT_EQ(video_ren_disp_handle(&vr_, &own, 4, 0), OV_OK);
    put_picture();
    present_and_check(own);
}

TEST_F(DisplayTest, SizeAndCloseOnTheDisplayComeBackAsMessages)
{
    HWND h = CreateWindowEx(0, "display_host", "host", WS_POPUP | WS_THICKFRAME | WS_VISIBLE, 40,
                            40, 40, 30, 0, 0, 0, nullptr);
    ASSERT_NE(h, 0u);
    uint64_t native = 0;
    ASSERT_TRUE(win_gdi_display_native_window(h, &native));
    x11_resize_window(native, 50, 44);
    // The resize is asked of the X server, so the client rectangle follows only after the event
    // has come back and been pumped here.
    ASSERT_TRUE(pump_until([h] {
        RECT rc;
        GetClientRect(h, &rc);
        return rc.right == 50 && rc.bottom == 44;
    }));
    x11_ask_to_close(native);
    // host_proc leaves the close message to DefWindowProc, whose answer is to destroy the window,
    // so the handle going invalid proves the request arrived.
    EXPECT_TRUE(pump_until([h] { return !IsWindow(h); }));
}

} // namespace
