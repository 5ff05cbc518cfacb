// The DirectDraw video surface and its handle, driven the way the video renderer drives
// them, against driver profiles of the in-memory DirectDraw layer.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "platform/win_ddraw.h"
#include "platform/win_msgbox.h"
#include "player_plugin/av_render/dderr.h"
#include "player_plugin/av_render/video_surface.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

namespace {

// The picture is small enough that rgb32_picture gives each pixel its own value: the x part
// reaches at most 15 * 0x10 = 0xF0, below the 0x1000 step between rows.
constexpr int kW = 16;
constexpr int kH = 8;

// Log text gathers here across calls. SetUp empties it, and a test that compares messages clears
// it again right before the call it looks at, so earlier output does not count.
std::string g_log;
// A message longer than 4095 characters is cut by vsnprintf before it is appended, so comparisons
// hold only for shorter ones.
int capture_log(void*, int, const char* format, va_list args)
{
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    g_log += text;
    return 0;
}
int quiet_assert(void*, const char*, const char*, int)
{
    return 0;
}

class VideoSurfaceTest : public ::testing::Test {
protected:
    // The screen is set before the window is made, because the window layer takes a new depth only
    // while no windows exist. bpp_, monitors_ and x_ are read here, after the constructors have
    // run, which is how a derived fixture changes the desktop.
    void SetUp() override
    {
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
        ASSERT_TRUE(win_gdi_set_screen(320, 240, bpp_, monitors_));
        win_ddraw_reset();
        win_ddraw_install_drivers();
        win_msgbox_reset();
        g_log.clear();
        zel_log_set_hook(capture_log, nullptr);
        zel_util_set_assert_callback(quiet_assert, nullptr);
        WNDCLASSA wc;
        std::memset(&wc, 0, sizeof(wc));
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "video_surface_test";
        RegisterClassA(&wc);
        hwnd_ = CreateWindowExA(0, "video_surface_test", "v", WS_POPUP | WS_VISIBLE, x_, 20, kW, kH,
                                0, 0, 0, nullptr);
        ASSERT_NE(hwnd_, 0u);
    }
    // The handle goes before its window, and the object count is taken after both, so a surface
    // left behind by a test fails here. Tests that destroyed the handle themselves need no guard,
    // since destroying a null handle succeeds. The hooks stay in place until the end to catch what
    // the teardown reports.
    void TearDown() override
    {
        vid_surf_destroy(&vs_);
        if (hwnd_ != 0) DestroyWindow(hwnd_);
        EXPECT_EQ(win_ddraw_live_objects(), 0u);
        zel_log_set_hook(nullptr, nullptr);
        zel_util_set_assert_callback(nullptr, nullptr);
    }
    // Each call starts again from the default profile, so edits of successive calls do not add up.
    // The assertion inside ends only this helper; the calling test goes on.
    void set_profile(void (*edit)(WinDdrawProfile*), int display = 0)
    {
        WinDdrawProfile p;
        win_ddraw_default_profile(&p);
        edit(&p);
        ASSERT_TRUE(win_ddraw_set_profile(display, &p));
    }
    // Reads the pixels on screen, so the result includes whatever a blit or an overlay put there.
    // The size checks are EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    std::vector<uint32_t> client()
    {
        std::vector<uint32_t> px(kW * kH);
        int w = 0, h = 0;
        EXPECT_TRUE(win_gdi_read_client(hwnd_, px.data(), px.size(), &w, &h));
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
        return px;
    }
    // Paints the window the way the renderer's window procedure does.
    void paint_key()
    {
        // The key is asked of the handle and not assumed, because an overlay shows only where the
        // window holds exactly this colour.
        COLORREF key = 0;
        ASSERT_EQ(vid_surf_get_color_key(&vs_, &key), 0);
        HDC dc = GetDC(hwnd_);
        HBRUSH brush = CreateSolidBrush(key);
        // FillRect leaves out the right and bottom edges, so these bounds cover columns 0 to 15
        // and rows 0 to 7, the whole client area.
        RECT all{0, 0, kW, kH};
        FillRect(dc, &all, brush);
        ReleaseDC(hwnd_, dc);
        DeleteObject(brush);
    }
    // An RGB32 picture in the surface's pitch; pixel (x, y) = seed + x * 0x10 + y * 0x1000.
    std::vector<uint8_t> rgb32_picture(int pitch, uint32_t seed)
    {
        // Bytes between the end of a row and the pitch stay 0xEE. A copy that used the wrong pitch
        // would bring them into the visible picture.
        std::vector<uint8_t> pic((size_t)pitch * kH, 0xEE);
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                // With seed 1, pixel (3, 2) is 1 + 0x30 + 0x2000 = 0x2031, stored at byte 2 *
                // pitch + 12.
                uint32_t v = seed + (uint32_t)(x * 0x10 + y * 0x1000);
                std::memcpy(&pic[(size_t)y * pitch + (size_t)x * 4], &v, 4);
            }
        return pic;
    }
    void expect_rgb32_shown(uint32_t seed)
    {
        // The comparison drops the top byte of the expected value, which is no part of the colour
        // read back from the window.
        std::vector<uint32_t> px = client();
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                ASSERT_EQ(px[(size_t)y * kW + x],
                          (seed + (uint32_t)(x * 0x10 + y * 0x1000)) & 0xFFFFFFu)
                    << x << "," << y;
    }
    // Writes one picture and returns the first code that is not 0. The pitch is asked for on each
    // call, because the surface behind the handle may have been replaced since the last picture.
    int present_rgb32(uint32_t seed)
    {
        int w = 0, h = 0, pitch = 0;
        uint32_t type = 0;
        int rc = vid_surf_get_attributes(&vs_, &w, &h, &pitch, &type);
        if (rc != 0) return rc;
        EXPECT_EQ(type, ZELDXV_RGB8888);
        std::vector<uint8_t> pic = rgb32_picture(pitch, seed);
        return vid_surf_write_video(&vs_, pic.data(), (uint32_t)(pitch * h));
    }

    // These three may be changed by a derived constructor. A change made in a test body comes too
    // late, since SetUp has then already used them.
    int bpp_ = 32;
    int monitors_ = 1;
    int x_ = 40;
    HWND hwnd_ = 0;
    VidSurf* vs_ = nullptr;
};

// ZELDXV_NULL ends each of these lists. The order matters for the outcome, yet the first entry
// need not win: this list starts with YV12 and I420 and still gives YUY2.
const uint32_t kFullList[] = {ZELDXV_YV12,   ZELDXV_I420,    ZELDXV_YUY2,
                              ZELDXV_UYVY,   ZELDXV_RGB555,  ZELDXV_RGB565,
                              ZELDXV_RGB888, ZELDXV_RGB8888, ZELDXV_NULL};
const uint32_t kRgb888Only[] = {ZELDXV_RGB888, ZELDXV_NULL};
const uint32_t kYv12Only[] = {ZELDXV_YV12, ZELDXV_NULL};
const uint32_t kUyvyRgb565[] = {ZELDXV_UYVY, ZELDXV_RGB565, ZELDXV_NULL};

// One row of the creation table. The type and mode columns are compared only when creation
// succeeds, so the failing row holds placeholders there.
struct CreationCase {
    const char* name;
    const uint32_t* list;
    void (*profile)(WinDdrawProfile*);
    uint8_t overlays; // yuv_over and rgb_over
    int result;
    uint32_t type;
    // Compared with m_mode of the surface: 0 for an overlay, 1 for an offscreen surface.
    int mode;
};

void keep(WinDdrawProfile*) {}

// The rows cover the fallbacks: from a flipping to a plain overlay, from an overlay to an
// offscreen surface, and from video to system memory. The YV12 row shows that a list without a
// usable format fails and leaves the handle null.
const CreationCase kCreationCases[] = {
    {"full list gives a YUY2 overlay", kFullList, keep, 1, 0, ZELDXV_YUY2, 0},
    {"0x888 alone is served by RGB32 first", kRgb888Only, keep, 1, 0, ZELDXV_RGB8888, 0},
    {"YV12 alone has nothing to try", kYv12Only, keep, 1, OV_ERROR, 0, -1},
    {"overlays not allowed", kFullList, keep, 0, 0, ZELDXV_YUY2, 1},
    {"no overlay hardware", kUyvyRgb565, [](WinDdrawProfile* p) { p->overlay_formats[0] = 0; }, 1,
     0, ZELDXV_UYVY, 1},
    {"no video memory: offscreen in system memory", kFullList,
     [](WinDdrawProfile* p) { p->video_memory = 0; }, 1, 0, ZELDXV_YUY2, 1},
    {"no flipping: plain overlay", kFullList, [](WinDdrawProfile* p) { p->flipping = false; }, 1, 0,
     ZELDXV_YUY2, 0},
    {"RGB24 only", kRgb888Only,
     [](WinDdrawProfile* p) {
         // The overlay list holds 0x888 and ends at the 0, and the offscreen list is empty. The
         // RGB32 attempt that wins in the second row finds no match here, so RGB888 is what
         // remains.
         p->overlay_formats[0] = 0x888u;
         p->overlay_formats[1] = 0;
         p->offscreen_formats[0] = 0;
     },
     1, 0, ZELDXV_RGB888, 0},
};

TEST_F(VideoSurfaceTest, CreationTriesTheKindsInOrderAndNarrowsTheList)
{
    for (const CreationCase& c : kCreationCases) {
        set_profile(c.profile);
        // The overlays column is passed twice, for the YUV and the RGB overlay switch. The other
        // switches stay 1, so a row with 0 can still reach an offscreen surface.
        int rc = vid_surf_create(&vs_, hwnd_, kW, kH, c.list, c.overlays, 1, c.overlays, 1, 1);
        EXPECT_EQ(rc, c.result) << c.name;
        if (rc != 0) {
            EXPECT_EQ(vs_, nullptr) << c.name;
            // The handle is still null after a failure, so the next row can create into it without
            // a destroy.
            continue;
        }
        ASSERT_NE(vs_, nullptr);
        EXPECT_EQ(vs_->surf->m_mode, c.mode) << c.name;
        int pitch = 0;
        uint32_t type = 0;
        EXPECT_EQ(vid_surf_get_attributes(&vs_, nullptr, nullptr, &pitch, &type), 0) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        // YUY2 and UYVY take 2 bytes a pixel, the least of the expected types, so 32 bytes is the
        // lower bound for all rows.
        EXPECT_GE(pitch, kW * 2) << c.name;
        // Creation cuts the list down to the chosen format. A later replacement of the surface
        // therefore keeps the type the caller has already been told.
        EXPECT_EQ(vs_->supported[0], c.type) << c.name;
        EXPECT_EQ(vs_->supported[1], ZELDXV_NULL) << c.name;
        // Needed before the next row, because vid_surf_create refuses a handle that is already
        // filled.
        EXPECT_EQ(vid_surf_destroy(&vs_), 0);
        EXPECT_EQ(win_ddraw_live_objects(), 0u) << c.name;
    }
}

TEST_F(VideoSurfaceTest, OffscreenPresentationFillsTheWindowWithThePicture)
{
    // A 0 in the first entry makes the driver's overlay list empty, so creation falls through to
    // an offscreen surface although overlays are allowed.
    set_profile([](WinDdrawProfile* p) { p->overlay_formats[0] = 0; });
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kRgb888Only, 1, 1, 1, 1, 1), 0);
    // The second seed differs from the first, so an old picture left in the window cannot pass the
    // check.
    for (uint32_t seed : {0x000001u, 0x400000u}) {
        ASSERT_EQ(present_rgb32(seed), 0);
        expect_rgb32_shown(seed);
    }
    // A repaint shows the same picture; a write of 0 bytes copies nothing but still presents.
    paint_key();
    // The window has just been painted over with the key, so the picture can only return from the
    // surface itself.
    ASSERT_EQ(vid_surf_update(&vs_), 0);
    expect_rgb32_shown(0x400000u);
    ASSERT_EQ(vid_surf_write_video(&vs_, nullptr, 0), 0);
    expect_rgb32_shown(0x400000u);
    // A size beyond the surface is cut to what the surface holds.
    int pitch = 0;
    ASSERT_EQ(vid_surf_get_attributes(&vs_, nullptr, nullptr, &pitch, nullptr), 0);
    std::vector<uint8_t> big = rgb32_picture(pitch, 0x20);
    // The buffer is now three times the surface's size. The picture is its first third, and the
    // 0x77 bytes after it must not reach the window.
    big.resize(big.size() * 3, 0x77);
    ASSERT_EQ(vid_surf_write_video(&vs_, big.data(), (uint32_t)big.size()), 0);
    expect_rgb32_shown(0x20);
}

TEST_F(VideoSurfaceTest, PictureGoesIntoTheClientOfAFramedWindow)
{
    // The fixture's window is replaced before the handle is created, since the handle is tied to
    // the window it gets. The new one is stored in hwnd_, so the helpers and TearDown work on it.
    DestroyWindow(hwnd_);
    // 2 x SM_CXFRAME wider and taller than the picture, so the client is the picture's size.
    int fx = GetSystemMetrics(SM_CXFRAME), fy = GetSystemMetrics(SM_CYFRAME);
    hwnd_ = CreateWindowExA(0, "video_surface_test", "v", WS_THICKFRAME | WS_VISIBLE, 40, 20,
                            kW + 2 * fx, kH + 2 * fy, 0, 0, 0, nullptr);
    ASSERT_NE(hwnd_, 0u);
    // Without overlays the picture is blitted into the window, so a position taken from the outer
    // frame instead of the client area would shift it and fail the comparison.
    set_profile([](WinDdrawProfile* p) { p->overlay_formats[0] = 0; });
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kRgb888Only, 1, 1, 1, 1, 1), 0);
    ASSERT_EQ(present_rgb32(0x33), 0);
    expect_rgb32_shown(0x33);
}

TEST_F(VideoSurfaceTest, LostPrimaryCostsOnePictureAndPresentingGoesOn)
{
    set_profile([](WinDdrawProfile* p) { p->overlay_formats[0] = 0; });
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kRgb888Only, 1, 1, 1, 1, 1), 0);
    ASSERT_EQ(present_rgb32(1), 0);
    // Counted before the loss, so that growth afterwards shows that new objects were made and the
    // old ones not merely restored.
    uint32_t made = win_ddraw_objects_created();
    win_ddraw_lose_surfaces(0);
    // The offscreen surface is restored at the lock; the lost primary fails the blit.
    EXPECT_EQ(present_rgb32(2), OV_ERROR);
    // The failed blit drops the surface object but keeps the handle. The next present builds a new
    // one from what the handle remembers.
    EXPECT_EQ(vs_->surf, nullptr);
    ASSERT_EQ(present_rgb32(3), 0);
    EXPECT_GT(win_ddraw_objects_created(), made);
    expect_rgb32_shown(3);
}

// Unlike a lost primary, which shows only at the blit, this failure comes at the lock, before
// anything is copied. The write can therefore build a new surface and still deliver the same
// picture.
TEST_F(VideoSurfaceTest, UnrestorableSurfaceIsReplacedWithinTheSameWrite)
{
    set_profile([](WinDdrawProfile* p) {
        p->overlay_formats[0] = 0;
        p->restore_fails = true;
    });
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kRgb888Only, 1, 1, 1, 1, 1), 0);
    int pitch = 0;
    ASSERT_EQ(vid_surf_get_attributes(&vs_, nullptr, nullptr, &pitch, nullptr), 0);
    win_ddraw_lose_surfaces(0);
    // The rows are laid out with the pitch read before the loss, so the comparison also needs the
    // new surface to have that pitch.
    std::vector<uint8_t> pic = rgb32_picture(pitch, 5);
    ASSERT_EQ(vid_surf_write_video(&vs_, pic.data(), (uint32_t)pic.size()), 0);
    expect_rgb32_shown(5);
}

// YUY2 bytes 0x80 0x51 0x80 0x5A (Y 128, U 0x51, V 0x5A) everywhere.
void fill_yuy2(std::vector<uint8_t>& pic)
{
    // Each step writes 4 bytes, which are two pixels sharing one U and one V. A tail of fewer than
    // 4 bytes is left as it was.
    for (size_t i = 0; i + 3 < pic.size(); i += 4) {
        pic[i] = 0x80;
        pic[i + 1] = 0x51;
        pic[i + 2] = 0x80;
        pic[i + 3] = 0x5A;
    }
}

TEST_F(VideoSurfaceTest, OverlayAppearsWhereTheWindowIsPaintedWithTheKey)
{
    // Both overlay kinds go through the same steps; they differ in the back buffer, of which a
    // flipping overlay has one and a plain overlay none.
    for (bool flipping : {true, false}) {
        if (flipping)
            set_profile(keep);
        else
            set_profile([](WinDdrawProfile* p) { p->flipping = false; });
        ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kFullList, 1, 1, 1, 1, 1), 0);
        ASSERT_EQ(vs_->surf->m_mode, 0);
        EXPECT_EQ(vs_->surf->m_backBufferCount, flipping ? 1 : 0);
        // Starts at a value that is not the key, so a call that returned 0 without writing would
        // be noticed.
        COLORREF key = 1;
        ASSERT_EQ(vid_surf_get_color_key(&vs_, &key), 0);
        EXPECT_EQ(key, RGB(8, 8, 8));
        // All three components are 8, so the COLORREF and the surface's own value are the same
        // number despite their different byte orders.
        EXPECT_EQ(vs_->surf->m_colorKey, 0x080808u);
        // Painting comes before the write, because without the key in the window the overlay would
        // stay hidden and the pixel check would read the window's own content.
        paint_key();
        int w = 0, h = 0, pitch = 0;
        uint32_t type = 0;
        ASSERT_EQ(vid_surf_get_attributes(&vs_, &w, &h, &pitch, &type), 0);
        ASSERT_EQ(type, ZELDXV_YUY2);
        std::vector<uint8_t> pic((size_t)pitch * h);
        fill_yuy2(pic);
        ASSERT_EQ(vid_surf_write_video(&vs_, pic.data(), (uint32_t)pic.size()), 0);
        // Y 128, U 0x51, V 0x5A: R 70, G 180, B 36 by the BT.601 integer formulas.
        for (uint32_t p : client()) ASSERT_EQ(p, 0x46B424u);
        ASSERT_EQ(vid_surf_destroy(&vs_), 0);
    }
}

TEST_F(VideoSurfaceTest, FailedOverlayUpdateIsRetriedAtTheNextPresent)
{
    // The driver refuses one overlay update and accepts the following ones.
    set_profile([](WinDdrawProfile* p) { p->overlay_update_failures = 1; });
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kFullList, 1, 1, 1, 1, 1), 0);
    paint_key();
    int pitch = 0;
    ASSERT_EQ(vid_surf_get_attributes(&vs_, nullptr, nullptr, &pitch, nullptr), 0);
    std::vector<uint8_t> pic((size_t)pitch * kH);
    fill_yuy2(pic);
    EXPECT_EQ(vid_surf_write_video(&vs_, pic.data(), (uint32_t)pic.size()), OV_ERROR);
    // The window still shows the painted key, since the refused update never made the overlay
    // visible.
    EXPECT_EQ(client()[0], 0x080808u);
    // The window has not moved; the overlay is positioned all the same.
    ASSERT_EQ(vid_surf_write_video(&vs_, pic.data(), (uint32_t)pic.size()), 0);
    // R is 0x46: with Y - 16 = 112 and V - 128 = -38 it is (298 * 112 - 409 * 38 + 128) >> 8 =
    // 17962 >> 8 = 70.
    EXPECT_EQ(client()[0], 0x46B424u);
}

// Separates a null handle from a null pointer to a handle. The first is a valid empty state for
// the colour key and for destroy, but not for a write; the second is refused by the calls tried
// here.
TEST_F(VideoSurfaceTest, HandleEdgeCases)
{
    VidSurf* empty = nullptr;
    COLORREF key = 7;
    EXPECT_EQ(vid_surf_get_color_key(&empty, &key), 0);
    // The key is set to 0 along with the success code, so a window procedure may ask before a
    // surface exists.
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(vid_surf_get_color_key(nullptr, &key), OV_INVALID_PARAMS);
    EXPECT_EQ(vid_surf_destroy(&empty), 0);
    EXPECT_EQ(vid_surf_destroy(nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(vid_surf_write_video(&empty, nullptr, 0), OV_INVALID_PARAMS);
    int w = 9, h = 9, pitch = 9;
    uint32_t type = 9;
    EXPECT_EQ(vid_surf_get_attributes(nullptr, &w, &h, &pitch, &type), OV_INVALID_PARAMS);
    // The outputs start at 9 and must be cleared even though the call fails, so a caller that
    // ignores the code does not work with old sizes.
    EXPECT_EQ(w + h + pitch + (int)type, 0);
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kFullList, 1, 1, 1, 1, 1), 0);
    VidSurf* same = vs_;
    // A second create on a filled handle is refused and leaves the first surface in place;
    // overwriting the pointer would lose it.
    EXPECT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kFullList, 1, 1, 1, 1, 1), OV_INVALID_PARAMS);
    EXPECT_EQ(vs_, same);
}

class ShallowDesktopTest : public VideoSurfaceTest {
protected:
    // The constructor runs before SetUp, in time for the depth to reach win_gdi_set_screen.
    ShallowDesktopTest() { bpp_ = 8; }
};

TEST_F(ShallowDesktopTest, EightBitDesktopShowsTheBoxAndMakesNoDirectDraw)
{
    EXPECT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kFullList, 1, 1, 1, 1, 1), OV_ERROR);
    EXPECT_EQ(vs_, nullptr);
    // The depth is checked before DirectDraw is touched, so not even a temporary object was
    // created.
    EXPECT_EQ(win_ddraw_objects_created(), 0u);
    ASSERT_EQ(win_msgbox_shown_count(), 1u);
    char text[128], caption[64];
    UINT type = 0;
    win_msgbox_last(text, sizeof(text), caption, sizeof(caption), &type);
    EXPECT_STREQ(text, "You must be in 16bit color mode or higher to use this version of Orvana.");
    EXPECT_STREQ(caption, "Unsupported Color Depth");
    EXPECT_EQ(type, MB_ICONHAND);
}

// The user must not get a message box for every frame. The first failure loses the surface, and
// the rebuilding that follows may show the box a single time, however many writes and updates come
// after it.
TEST_F(VideoSurfaceTest, DesktopDroppingBelowSixteenBitsShowsTheBoxOnce)
{
    set_profile([](WinDdrawProfile* p) { p->overlay_formats[0] = 0; });
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kRgb888Only, 1, 1, 1, 1, 1), 0);
    ASSERT_EQ(present_rgb32(1), 0);
    // The mode change: the screen becomes 8 bits deep while the handle lives on; the window
    // layer takes a new depth only without windows, so the window is made again.
    win_ddraw_lose_surfaces(0);
    DestroyWindow(hwnd_);
    ASSERT_TRUE(win_gdi_set_screen(320, 240, 8, 1));
    hwnd_ = CreateWindowExA(0, "video_surface_test", "v", WS_POPUP | WS_VISIBLE, 40, 20, kW, kH, 0,
                            0, 0, nullptr);
    // The window is remembered in two places, the handle for rebuilding and the live surface for
    // presenting. Both must name the new window, or one of them would go on using the destroyed
    // one.
    vs_->hwnd = hwnd_;
    vs_->surf->m_hwnd = hwnd_;
    std::vector<uint8_t> pic((size_t)kW * 4 * kH);
    // The lost picture, then the re-creation meets the shallow desktop.
    EXPECT_EQ(vid_surf_write_video(&vs_, pic.data(), (uint32_t)pic.size()), OV_ERROR);
    // The code has changed from OV_ERROR to OV_NOT_SUPPORTED: there is no surface left to fail,
    // and none can be made at this depth.
    for (int frame = 0; frame < 5; frame++)
        EXPECT_EQ(vid_surf_write_video(&vs_, pic.data(), (uint32_t)pic.size()), OV_NOT_SUPPORTED);
    EXPECT_EQ(vid_surf_update(&vs_), OV_NOT_SUPPORTED);
    EXPECT_EQ(win_msgbox_shown_count(), 1u);
}

class TwoMonitorTest : public VideoSurfaceTest {
protected:
    TwoMonitorTest()
    {
        monitors_ = 2;
        // The first monitor is 320 pixels wide, so the window's 16 columns start at column 10 of
        // the second one.
        x_ = 330; // on the second monitor
    }
};

TEST_F(TwoMonitorTest, OffscreenOnEveryDisplayAndTheBlitGoesToTheWindowsOwn)
{
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kFullList, 1, 1, 1, 1, 1), 0);
    EXPECT_EQ(vs_->surf->m_mode, 1); // no overlays across several displays
    // One record is kept for each display, and each needs its own offscreen surface, because the
    // window may lie on either of them.
    ASSERT_EQ(vs_->surf->m_devices.size(), 2u);
    for (auto& entry : vs_->surf->m_devices) EXPECT_NE(entry.second.pddsOff, nullptr);
    vs_->supported[0] = ZELDXV_RGB888; // make the next object RGB so its pixels can be compared
    vid_surf_destroy(&vs_);
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kRgb888Only, 1, 1, 1, 1, 1), 0);
    ASSERT_EQ(present_rgb32(0x10), 0);
    // The window is on the second monitor, so a blit sent to the first display would leave it
    // without the picture.
    expect_rgb32_shown(0x10);
}

TEST_F(TwoMonitorTest, FormatMissingOnTheSecondDisplayMovesBothToTheNextFormat)
{
    // The second display has only RGB32 offscreen surfaces: YUY2 and UYVY fail there, and
    // the first display's objects of those attempts go too.
    set_profile(
        [](WinDdrawProfile* p) {
            p->offscreen_formats[0] = 0x8888u;
            p->offscreen_formats[1] = 0;
        },
        1);
    ASSERT_EQ(vid_surf_create(&vs_, hwnd_, kW, kH, kFullList, 1, 1, 1, 1, 1), 0);
    EXPECT_EQ(vs_->surf->m_mode, 1);
    // Both displays must agree on one format, as the caller writes a single picture. The first
    // display would have taken YUY2 by itself.
    EXPECT_EQ(vs_->supported[0], ZELDXV_RGB8888);
    // Two displays, each with its object, primary, clipper and offscreen surface.
    EXPECT_EQ(win_ddraw_live_objects(), 8u);
    ASSERT_EQ(present_rgb32(0x44), 0);
    expect_rgb32_shown(0x44);
}

TEST_F(TwoMonitorTest, DisplayRecordsFollowTheEnumeration)
{
    struct Case {
        int mmon;
        bool broken;
        size_t records;
    } cases[] = {{1, false, 2}, {0, false, 1}, {1, true, 1}};
    // Two records come only when several monitors are asked for and the enumeration reports them.
    // If either is missing, a single record stands for the primary device.
    RECT src{0, 0, kW, kH}, wnd{0, 0, kW, kH};
    for (const Case& c : cases) {
        win_ddraw_enumerate_without_monitors(c.broken);
        CVideoSurface vs(hwnd_, &src, &wnd, c.mmon);
        ASSERT_EQ(vs.m_devices.size(), c.records) << c.mmon << c.broken;
        if (c.records == 1) {
            // The single record of the primary display device.
            static const GUID zero{};
            EXPECT_EQ(vs.m_devices.begin()->first, 0u);
            EXPECT_EQ(std::memcmp(&vs.m_devices.begin()->second.guid, &zero, sizeof(GUID)), 0);
            EXPECT_EQ(vs.m_devices.begin()->second.rcMon.right, 0);
        } else {
            // The records are ordered by key with the primary's 0 first, so the last one is the
            // second monitor, whose left edge is at 320.
            EXPECT_EQ(vs.m_devices.rbegin()->second.rcMon.left, 320);
        }
    }
    // The setting belongs to the DirectDraw layer and not to a surface object, so it is put back
    // for whatever runs next.
    win_ddraw_enumerate_without_monitors(FALSE);
}

TEST_F(VideoSurfaceTest, PixelFormatCodes)
{
    RECT src{0, 0, kW, kH}, wnd{0, 0, kW, kH};
    CVideoSurface vs(hwnd_, &src, &wnd, 0);
    ASSERT_EQ(vs.m_devices.size(), 1u);
    EXPECT_EQ(vs.m_devices.begin()->first, 0u);
    DDSURFACEDESC d;
    for (DxPixelFormat bad : {1, 4, 5, 6, 13, -1}) {
        // The pattern makes any write visible: a refused format must leave the whole description
        // untouched, which the comparison with the copy proves.
        std::memset(&d, 0x5A, sizeof(d));
        DDSURFACEDESC before = d;
        EXPECT_EQ(vs.SetPixelFormat(&d, &bad), VS_ERR);
        EXPECT_EQ(std::memcmp(&d, &before, sizeof(d)), 0);
    }
    // At 16 bits the green mask decides: 0x3E0 has five bits and means 555, 0x7E0 has six and
    // means 565. A depth of 15 is not accepted as 555 but gives DXRGBNULL.
    struct Depth {
        uint32_t bits, green;
        DxPixelFormat expected;
    } depths[] = {{16, 0x3E0u, DXRGB555}, {16, 0x7E0u, DXRGB565}, {15, 0x3E0u, DXRGBNULL},
                  {8, 0, DXRGB8},         {24, 0xFF00u, DXRGB24}, {32, 0xFF00u, DXRGB32}};
    for (const Depth& c : depths) {
        std::memset(&d, 0, sizeof(d));
        d.ddpfPixelFormat.dwRGBBitCount = c.bits;
        d.ddpfPixelFormat.dwGBitMask = c.green;
        EXPECT_EQ(vs.GetPrimaryBitDepth(&d), c.expected) << c.bits;
    }
    // An RGB description is filled with 0 whatever format is named; YV12 has no fill colour.
    DDBLTFX fx;
    std::memset(&fx, 0, sizeof(fx));
    fx.dwFillColor = 5;
    std::memset(&d, 0, sizeof(d));
    d.ddpfPixelFormat.dwFlags = DDPF_RGB;
    EXPECT_EQ(vs.GetFillColor(&fx, &d, DXYUY2), 0);
    EXPECT_EQ(fx.dwFillColor, 0u);
    d.ddpfPixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
    EXPECT_EQ(vs.GetFillColor(&fx, &d, DXYUY2), 0);
    // In memory the value reads 10 80 10 80, which as YUY2 is Y 16, U 128, Y 16, V 128: black.
    // UYVY puts the chroma first, so its constant has the bytes swapped in pairs.
    EXPECT_EQ(fx.dwFillColor, 0x80108010u);
    EXPECT_EQ(vs.GetFillColor(&fx, &d, DXUYVY), 0);
    EXPECT_EQ(fx.dwFillColor, 0x10801080u);
    g_log.clear();
    EXPECT_EQ(vs.GetFillColor(&fx, &d, DXYV12), VS_ERR);
    EXPECT_NE(
        g_log.find("CVideoSurface::GetFillColor: unknown color space, cant pick fill color.\n"),
        std::string::npos);
}

TEST_F(VideoSurfaceTest, DriverWithoutCapabilitiesLogsOnlyTheHeading)
{
    set_profile([](WinDdrawProfile* p) { p->no_caps = true; });
    IDirectDraw* dd = nullptr;
    ASSERT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);
    RECT src{0, 0, kW, kH}, wnd{0, 0, kW, kH};
    CVideoSurface vs(hwnd_, &src, &wnd, 0);
    // Cleared after the constructor, because the text below is compared as a whole and not
    // searched.
    g_log.clear();
    EXPECT_EQ(vs.DumpDDCaps(dd), 0);
    EXPECT_EQ(g_log, "Direct Draw Driver Caps (ddret: DD_OK):\n\n");
    dd->Release();
    // The profile is changed back after the first object is released, and a second one is created
    // to see the capabilities.
    set_profile(keep);
    ASSERT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);
    g_log.clear();
    vs.DumpDDCaps(dd);
    EXPECT_NE(g_log.find("\tDDCAPS_BLT set\n"), std::string::npos);
    EXPECT_NE(g_log.find("\tDDCAPS2_CERTIFIED set\n"), std::string::npos);
    EXPECT_EQ(vs.DumpDDCaps(nullptr), VS_ERR);
    dd->Release();
}

TEST(DderrName, NamesOfCodes)
{
    // DirectDraw's own codes are 0x88760000 plus a number, so 0x1C2 = 450 is DDERR_SURFACELOST.
    // The same number without the top bit, 0x087601C2, is no failure code and must stay unknown.
    struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0, "DD_OK"},
        {0x887601C2u, "DDERR_SURFACELOST"},
        {0x80070057u, "DDERR_INVALIDPARAMS"},
        {0x800401F0u, "DDERR_NOTINITIALIZED"},
        {0x88760000u + 699, "DDERR_DEVICEDOESNTOWNSURFACE"},
        {0x88760000u + 5, "DDERR_ALREADYINITIALIZED"},
        {1, "unknown DDERR."},
        {0x80004002u, "unknown DDERR."},
        {0x88760001u, "unknown DDERR."},
        {0x087601C2u, "unknown DDERR."},
    };
    // One string serves all rows, so a call that left it alone would show the name of the row
    // before.
    std::string name = "previous";
    for (const auto& c : cases) {
        dderr_name((HRESULT)c.code, name);
        EXPECT_EQ(name, c.name) << std::hex << c.code;
    }
}

} // namespace
