// The video renderer presenting through the DirectDraw path: the window shows the same
// pixels as through its GDI path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "orvana/plugin_common.h"
#include "platform/win_ddraw.h"
#include "platform/win_msgbox.h"
#include "player_plugin/av_render/video_ren.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "player_plugin/av_render/video_surface.h"
#include "zel_util/zel_log.h"

namespace {

int quiet_log(void*, int, const char*, va_list)
{
    return 0;
}

// Dispatches what is queued and returns once the queue is empty, since PeekMessage does not wait
// as GetMessage would.
void drain()
{
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// Gives each pixel of these small pictures its own colour: x moves only the red byte and y only
// the lower two. colour_at(1, 0) is 0x102030 + 0x0B0000 = 0x1B2030, so a shifted or swapped row or
// column shows up in a comparison.
uint32_t colour_at(int x, int y)
{
    return (uint32_t)(0x102030 + x * 0x0B0000 + y * 0x000D05) & 0xFFFFFFu;
}

struct Shown {
    bool ddraw = false;
    // Stays -1 when the renderer holds no DirectDraw surface.
    int mode = -1; // of the DirectDraw surface: 0 overlay, 1 offscreen
    std::vector<uint32_t> pixels;
};

// One picture through a fresh renderer handed a host window of the given client size.
Shown present_once(int width, int height, int scale, const char* options)
{
    Shown out;
    // The renderer is given a bare pointer to this list, which is closed by ZELDXV_NULL and
    // outlives the renderer's use of it here.
    std::vector<uint32_t> list = {ZELDXV_YUY2, ZELDXV_RGB8888, ZELDXV_NULL};
    VideoRen vr{};
    vr.width = width;
    vr.height = height;
    vr.supported = list.data();
    EXPECT_EQ(video_ren_create(&vr, options), OV_OK);
    // A popup without a frame has a client area of the size asked for: 7x5 at scale 3 gives 21x15,
    // which the read-back below counts on.
    HWND h = CreateWindowEx(0, "ddraw_host", "host", WS_POPUP | WS_VISIBLE, 30, 10, width * scale,
                            height * scale, 0, 0, 0, nullptr);
    EXPECT_EQ(video_ren_disp_handle(&vr, (void*)(uintptr_t)h, 4, 1), OV_OK);
    EXPECT_EQ(vr.display_ready, 1);
    drain(); // the window paints itself (in the key colour when an overlay is in use)
    // Noted before any picture is presented, so it tells which path was chosen at setup.
    out.ddraw = vr.vrw32->vid_surf_ != nullptr;
    if (out.ddraw && (*vr.vrw32->vid_surf_)->surf != nullptr)
        out.mode = (*vr.vrw32->vid_surf_)->surf->m_mode;
    // The second picture is the first moved by one column, so a window still showing the first one
    // is noticed.
    for (int frame = 0; frame < 2; frame++) {
        uint8_t* b = nullptr;
        EXPECT_EQ(video_ren_get_buffer(vr.vrw32, &b), OV_OK);
        if (b == nullptr) break;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                uint32_t v = vr.surface_type == ZELDXV_RGB8888 ? colour_at(x + frame, y) : 0;
                // Rows are stepped by vr.pitch, because a surface's rows may be wider than the
                // picture's.
                std::memcpy(b + (size_t)y * vr.pitch + (size_t)x * 4, &v, 4);
            }
        EXPECT_EQ(video_ren_set_timestamp(vr.vrw32, b, frame * 3000, VSTORAGE_DRAW), OV_OK);
        EXPECT_EQ(video_ren_write_video(vr.vrw32), OV_OK);
        EXPECT_EQ(video_ren_retire_head(vr.vrw32), OV_OK);
    }
    // Scale counts in both directions: 7x5 at scale 3 needs 21 * 15 = 315 pixels.
    std::vector<uint32_t> px((size_t)width * scale * height * scale);
    int w = 0, hh = 0;
    EXPECT_TRUE(win_gdi_read_client(h, px.data(), px.size(), &w, &hh));
    out.pixels = px;
    video_ren_destroy(&vr);
    DestroyWindow(h);
    return out;
}

struct PathCase {
    const char* name;
    bool overlays;
    int scale;
};

// Each case first plays through GDI with no driver installed, then through DirectDraw at the same
// scale, and the two read-backs have to match exactly.
TEST(VideoRenDdraw, DirectDrawPathShowsWhatTheGdiPathShows)
{
    ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
    ASSERT_TRUE(win_gdi_set_screen(640, 480, 32, 1));
    zel_log_set_hook(quiet_log, nullptr);
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ddraw_host";
    RegisterClassA(&wc);
    const PathCase cases[] = {
        {"RGB32 overlay", true, 1},
        {"RGB32 overlay stretched", true, 2},
        {"RGB32 offscreen", false, 1},
        {"RGB32 offscreen stretched", false, 3},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        win_ddraw_reset(); // no driver: GDI
        Shown gdi = present_once(7, 5, c.scale, nullptr);
        EXPECT_FALSE(gdi.ddraw);
        WinDdrawProfile p;
        win_ddraw_default_profile(&p);
        // Packed YUV is left out so that the RGB picture of the GDI path can be compared.
        const uint32_t rgb[] = {0x8888u, 0};
        std::memcpy(p.offscreen_formats, rgb, sizeof(rgb));
        std::memcpy(p.overlay_formats, rgb, sizeof(rgb));
        // With its first overlay format cleared the driver offers no overlay, so the surface is
        // expected to be offscreen, mode 1.
        if (!c.overlays) p.overlay_formats[0] = 0;
        ASSERT_TRUE(win_ddraw_set_profile(0, &p));
        Shown dd = present_once(7, 5, c.scale, "vr_yuv_over=0&vr_yuv_off=0");
        EXPECT_TRUE(dd.ddraw);
        EXPECT_EQ(dd.mode, c.overlays ? 0 : 1);
        EXPECT_EQ(dd.pixels, gdi.pixels);
        // Equal pictures could both be wrong, so one pixel is also checked against the source: the
        // last picture is frame 1, whose top left is colour_at(1, 0), stretched or not.
        EXPECT_EQ(dd.pixels[0], colour_at(1, 0));
    }
    win_ddraw_reset();
    EXPECT_EQ(win_ddraw_live_objects(), 0u);
    zel_log_set_hook(nullptr, nullptr);
}

// Starts on an offscreen DirectDraw surface, takes it away by a change to 8 bits, and expects one
// failed picture, one message box and GDI from then on.
TEST(VideoRenDdraw, DesktopDroppingBelowSixteenBitsMovesPresentationToGdi)
{
    ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
    ASSERT_TRUE(win_gdi_set_screen(640, 480, 32, 1));
    zel_log_set_hook(quiet_log, nullptr);
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ddraw_host";
    RegisterClassA(&wc);
    win_ddraw_reset();
    win_msgbox_reset();
    WinDdrawProfile p;
    win_ddraw_default_profile(&p);
    p.overlay_formats[0] = 0;
    ASSERT_TRUE(win_ddraw_set_profile(0, &p));
    std::vector<uint32_t> list = {ZELDXV_RGB8888, ZELDXV_NULL};
    VideoRen vr{};
    vr.width = 6;
    vr.height = 4;
    vr.supported = list.data();
    ASSERT_EQ(video_ren_create(&vr, nullptr), OV_OK);
    HWND h = CreateWindowEx(0, "ddraw_host", "host", WS_POPUP | WS_VISIBLE, 0, 0, 6, 4, 0, 0, 0,
                            nullptr);
    ASSERT_EQ(video_ren_disp_handle(&vr, (void*)(uintptr_t)h, 4, 1), OV_OK);
    ASSERT_NE(vr.vrw32->vid_surf_, nullptr);
    // A tight row would be 24 bytes, so a larger pitch shows that buffers come from the surface.
    ASSERT_GT(vr.pitch, 6 * 4); // the DirectDraw surface's padded rows

    // The mode change: surfaces lost, the screen 8 bits deep. The window layer takes a new
    // depth only without windows, so the host window is made again in its place.
    win_ddraw_lose_surfaces(0);
    DestroyWindow(h);
    drain();
    ASSERT_TRUE(win_gdi_set_screen(640, 480, 8, 1));
    h = CreateWindowEx(0, "ddraw_host", "host", WS_POPUP | WS_VISIBLE, 0, 0, 6, 4, 0, 0, 0,
                       nullptr);
    // The renderer, its video surface and the DirectDraw surface each hold the window handle, and
    // all three have to name the new window before the next picture.
    video_ren_set_window(vr.vrw32, h);
    (*vr.vrw32->vid_surf_)->hwnd = h;
    (*vr.vrw32->vid_surf_)->surf->m_hwnd = h;
    for (int frame = 0; frame < 4; frame++) {
        uint8_t* b = nullptr;
        ASSERT_EQ(video_ren_get_buffer(vr.vrw32, &b), OV_OK);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 6; x++) {
                // vr.pitch is read afresh for every picture, since the path, and with it the row
                // size, may change between two of them.
                uint32_t v = colour_at(x + frame, y);
                std::memcpy(b + (size_t)y * vr.pitch + (size_t)x * 4, &v, 4);
            }
        ASSERT_EQ(video_ren_set_timestamp(vr.vrw32, b, frame, VSTORAGE_DRAW), OV_OK);
        int rv = video_ren_write_video(vr.vrw32);
        EXPECT_EQ(rv, frame == 0 ? OV_ERROR : OV_OK) << frame; // the lost picture
        // The head is retired after the failed write too, so the next picture takes its place.
        ASSERT_EQ(video_ren_retire_head(vr.vrw32), OV_OK);
    }
    // Four pictures but a single box: the change is reported once, not per picture.
    EXPECT_EQ(win_msgbox_shown_count(), 1u);
    EXPECT_EQ(vr.vrw32->vid_surf_, nullptr);
    std::vector<uint32_t> px(24);
    int w = 0, hh = 0;
    ASSERT_TRUE(win_gdi_read_client(h, px.data(), px.size(), &w, &hh));
    // Frame 3 was the last written, hence x + 3; the top left pixel is 0x102030 + 3 * 0x0B0000 =
    // 0x312030.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(px[(size_t)y * 6 + x], colour_at(x + 3, y)) << x << "," << y;
    video_ren_destroy(&vr);
    DestroyWindow(h);
    drain();
    // The depth can change only once the window is gone; it is put back because the screen is
    // shared with later tests.
    ASSERT_TRUE(win_gdi_set_screen(640, 480, 32, 1));
    win_ddraw_reset();
    EXPECT_EQ(win_ddraw_live_objects(), 0u);
    zel_log_set_hook(nullptr, nullptr);
}

} // namespace
