// The DirectDraw layer against the in-memory window layer: pixels that reach a window's
// client framebuffer, driver profiles and their faults, loss and restore, reference counts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win_ddraw.h"

namespace {

// The four characters are stored lowest byte first: 0x59 Y, 0x55 U, 0x59 Y, 0x32 2.
constexpr uint32_t kYuy2 = 0x32595559u;
constexpr uint32_t kUyvy = 0x59565955u;

// Gives each test a fresh headless screen and DirectDraw layer, and fails it if any DirectDraw
// object is still alive at the end. A test therefore has to release what it makes, either piece by
// piece or through the IDirectDraw object. hwnd_ remembers just the last window made, which is the
// one client() reads and TearDown destroys.
class DdrawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
        // monitors_ is read here and not in a constructor, so a derived fixture can change it in
        // its own constructor first.
        ASSERT_TRUE(win_gdi_set_screen(320, 240, 32, monitors_));
        win_ddraw_reset();
        win_ddraw_install_drivers();
        WNDCLASSA wc;
        std::memset(&wc, 0, sizeof(wc));
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "ddraw_test";
        // The result is not checked: the tests share one class name, so it may be registered
        // already.
        RegisterClassA(&wc);
    }
    void TearDown() override
    {
        if (hwnd_ != 0) DestroyWindow(hwnd_);
        EXPECT_EQ(win_ddraw_live_objects(), 0u);
    }
    HWND make_window(int x, int y, int w, int h)
    {
        // A popup has no frame, so x, y is also the screen position of client pixel (0, 0) and w,
        // h is the client size. The tests compute their rectangles from that.
        hwnd_ = CreateWindowExA(0, "ddraw_test", "t", WS_POPUP | WS_VISIBLE, x, y, w, h, 0, 0, 0,
                                nullptr);
        return hwnd_;
    }
    std::vector<uint32_t> client(int* w, int* h)
    {
        // 262144 pixels hold even the full 640 by 240 area of two monitors. The buffer is then cut
        // to w * h, with rows packed w pixels apart, so callers index it as y * w + x.
        std::vector<uint32_t> px(1 << 18);
        EXPECT_TRUE(win_gdi_read_client(hwnd_, px.data(), px.size(), w, h));
        px.resize((size_t)*w * *h);
        return px;
    }
    // Describes an offscreen or overlay surface. A nonzero fourcc wins and rgb_bits is then
    // ignored. Callers that want a flipping chain must add the back buffer count and its flag
    // themselves.
    static DDSURFACEDESC request(uint32_t caps, uint32_t width, uint32_t height, uint32_t rgb_bits,
                                 uint32_t fourcc)
    {
        DDSURFACEDESC d;
        std::memset(&d, 0, sizeof(d));
        d.dwSize = sizeof(d);
        d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
        d.ddsCaps.dwCaps = caps;
        d.dwWidth = width;
        d.dwHeight = height;
        d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
        if (fourcc != 0) {
            d.ddpfPixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
            d.ddpfPixelFormat.dwFourCC = fourcc;
            // Packed 4:2:2 stores two pixels in four bytes, hence 16 bits for each pixel.
            d.ddpfPixelFormat.dwRGBBitCount = 16;
        } else {
            d.ddpfPixelFormat.dwFlags = DDPF_RGB;
            d.ddpfPixelFormat.dwRGBBitCount = rgb_bits;
            d.ddpfPixelFormat.dwRBitMask = 0xFF0000u;
            d.ddpfPixelFormat.dwGBitMask = 0xFF00u;
            d.ddpfPixelFormat.dwBBitMask = 0xFFu;
        }
        return d;
    }
    // The null GUID selects the default display, and the caller owns the returned reference.
    // EXPECT is used because the fatal ASSERT macros work only in functions returning void.
    IDirectDraw* open_dd(HWND hwnd)
    {
        IDirectDraw* dd = nullptr;
        EXPECT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);
        EXPECT_EQ(dd->SetCooperativeLevel(hwnd, DDSCL_NORMAL), DD_OK);
        return dd;
    }
    // Makes the primary surface, limited to the client area of clip_to, or without a clipper when
    // clip_to is 0. The size and pixel format are not requested, as they come from the display.
    IDirectDrawSurface* primary(IDirectDraw* dd, HWND clip_to)
    {
        DDSURFACEDESC d;
        std::memset(&d, 0, sizeof(d));
        d.dwSize = sizeof(d);
        d.dwFlags = DDSD_CAPS;
        d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
        IDirectDrawSurface* p = nullptr;
        EXPECT_EQ(dd->CreateSurface(&d, &p, nullptr), DD_OK);
        if (clip_to != 0) {
            IDirectDrawClipper* c = nullptr;
            EXPECT_EQ(dd->CreateClipper(0, &c, nullptr), DD_OK);
            EXPECT_EQ(c->SetHWnd(0, clip_to), DD_OK);
            EXPECT_EQ(p->SetClipper(c), DD_OK);
            // The surface keeps its own reference to the clipper, so dropping this one leaves the
            // clipper alive for as long as the surface uses it.
            c->Release();
        }
        return p;
    }
    int monitors_ = 1;
    HWND hwnd_ = 0;
};

// Returns the attached surface reported last, or null when there is none. The tests make chains
// with one back buffer, so the last is also the only one. The lambda captures nothing, which lets
// it convert to a plain callback, and the result travels through the context pointer.
IDirectDrawSurface* back_buffer_of(IDirectDrawSurface* front)
{
    IDirectDrawSurface* back = nullptr;
    EXPECT_EQ(front->EnumAttachedSurfaces(
                  &back,
                  [](IDirectDrawSurface* s, DDSURFACEDESC*, void* ctx) -> HRESULT {
                      *static_cast<IDirectDrawSurface**>(ctx) = s;
                      return DDENUMRET_OK;
                  }),
              DD_OK);
    return back;
}

// Writes an RGB32 picture whose pixel (x, y) is x * 16 + y * 0x1000 through the lock.
void fill_rgb32(IDirectDrawSurface* s, int w, int h)
{
    DDSURFACEDESC d;
    std::memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);
    // Lock fills in the address and the pitch, so neither can be used before it succeeds.
    ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, 0), DD_OK);
    ASSERT_GT(d.lPitch, w * 4); // the default profile pads rows
    for (int y = 0; y < h; y++) {
        auto* row =
            reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(d.lpSurface) + (size_t)y * d.lPitch);
        // Pixel (3, 2) gets 0x2030. Up to a width of 256 no two pixels share a value, so a wrong
        // column or row in a later comparison cannot go unnoticed.
        for (int x = 0; x < w; x++) row[x] = (uint32_t)(x * 16 + y * 0x1000);
    }
    ASSERT_EQ(s->Unlock(nullptr), DD_OK);
}

TEST_F(DdrawTest, StretchBlitThroughClipperLandsInWindowClient)
{
    HWND hwnd = make_window(40, 30, 20, 12);
    IDirectDraw* dd = open_dd(hwnd);
    IDirectDrawSurface* prim = primary(dd, hwnd);
    DDSURFACEDESC req = request(DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY, 10, 6, 32, 0);
    IDirectDrawSurface* off = nullptr;
    ASSERT_EQ(dd->CreateSurface(&req, &off, nullptr), DD_OK);
    fill_rgb32(off, 10, 6);
    // A destination wider than the window: the clipper keeps the blit inside the client.
    RECT dest{30, 30, 70, 42};
    ASSERT_EQ(prim->Blt(&dest, off, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    int w = 0, h = 0;
    std::vector<uint32_t> px = client(&w, &h);
    ASSERT_EQ(w, 20);
    ASSERT_EQ(h, 12);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // The destination starts at screen x 30 and the client at 40, so client column 0 is
            // column 10 of a 40 pixel wide stretch. It shows source column 10 * 10 / 40 = 2, and
            // the last client column, 19, shows column 7. Clipping has to cut the picture without
            // changing its scale.
            int sx = (x + 10) * 10 / 40, sy = y * 6 / 12;
            ASSERT_EQ(px[(size_t)y * w + x], (uint32_t)(sx * 16 + sy * 0x1000)) << x << "," << y;
        }
    }
    off->Release();
    prim->Release();
    EXPECT_EQ(dd->Release(), 0u);
}

// One surface request against one altered driver. profile edits a default profile, a fourcc of 0
// asks for RGB with rgb_bits, and backbuffers of 0 leaves the back buffer count out of the
// request.
struct CreateCase {
    const char* name;
    void (*profile)(WinDdrawProfile*);
    uint32_t caps;
    uint32_t backbuffers;
    uint32_t fourcc;
    uint32_t rgb_bits;
    HRESULT expected;
};

// The requests are for 64 by 32 pixels, so the 32 bit one needs at least 8192 bytes and fails with
// 1000 bytes of video memory, while the same picture in system memory succeeds with a budget of 0.
// An overlay without a back buffer must still work on a driver that cannot flip.
const CreateCase kCreateCases[] = {
    {"no overlay hardware", [](WinDdrawProfile* p) { p->overlay_formats[0] = 0; },
     DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY, 0, kYuy2, 0, DDERR_NOOVERLAYHW},
    {"overlay format missing",
     [](WinDdrawProfile* p) {
         // UYVY stays as the single overlay format, so the YUY2 request meets overlay hardware
         // that lacks its format. That error differs from the one for no overlay hardware.
         p->overlay_formats[0] = kUyvy;
         p->overlay_formats[1] = 0;
     },
     DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY, 0, kYuy2, 0, DDERR_INVALIDPIXELFORMAT},
    {"no flipping", [](WinDdrawProfile* p) { p->flipping = false; },
     DDSCAPS_COMPLEX | DDSCAPS_FLIP | DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY, 1, kYuy2, 0,
     DDERR_NOFLIPHW},
    {"plain overlay without flipping", [](WinDdrawProfile* p) { p->flipping = false; },
     DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY, 0, kYuy2, 0, DD_OK},
    {"video memory exhausted", [](WinDdrawProfile* p) { p->video_memory = 1000; },
     DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY, 0, 0, 32, DDERR_OUTOFVIDEOMEMORY},
    {"system memory beyond the budget", [](WinDdrawProfile* p) { p->video_memory = 0; },
     DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY, 0, 0, 32, DD_OK},
    {"offscreen format missing", [](WinDdrawProfile* p) { p->offscreen_formats[0] = 0; },
     DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY, 0, 0, 24, DDERR_INVALIDPIXELFORMAT},
};

TEST_F(DdrawTest, DriverProfilesDecideWhatCanBeMade)
{
    HWND hwnd = make_window(0, 0, 16, 16);
    for (const CreateCase& c : kCreateCases) {
        WinDdrawProfile p;
        win_ddraw_default_profile(&p);
        c.profile(&p);
        // The profile is installed before open_dd so that the new object works under it. Starting
        // again from the defaults in each round keeps one case from affecting the next.
        ASSERT_TRUE(win_ddraw_set_profile(0, &p));
        IDirectDraw* dd = open_dd(hwnd);
        DDSURFACEDESC req = request(c.caps, 64, 32, c.rgb_bits, c.fourcc);
        if (c.backbuffers) {
            req.dwFlags |= DDSD_BACKBUFFERCOUNT;
            req.dwBackBufferCount = c.backbuffers;
        }
        IDirectDrawSurface* s = nullptr;
        EXPECT_EQ(dd->CreateSurface(&req, &s, nullptr), c.expected) << c.name;
        // A failed creation must also leave the output pointer null, not just return the error.
        EXPECT_EQ(s != nullptr, c.expected == DD_OK) << c.name;
        dd->Release(); // takes any surface with it
    }
}

TEST_F(DdrawTest, LostSurfacesRestoreUnlessTheProfileRefuses)
{
    HWND hwnd = make_window(0, 0, 16, 16);
    // Runs the same loss twice, first with a driver that lets the surface be restored and then
    // with one that refuses.
    for (bool refuse : {false, true}) {
        WinDdrawProfile p;
        win_ddraw_default_profile(&p);
        p.restore_fails = refuse;
        p.lose_at_call = 2; // the second lock
        ASSERT_TRUE(win_ddraw_set_profile(0, &p));
        IDirectDraw* dd = open_dd(hwnd);
        DDSURFACEDESC req = request(DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY, 8, 8, 32, 0);
        IDirectDrawSurface* s = nullptr;
        ASSERT_EQ(dd->CreateSurface(&req, &s, nullptr), DD_OK);
        DDSURFACEDESC d;
        std::memset(&d, 0, sizeof(d));
        d.dwSize = sizeof(d);
        ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, 0), DD_OK);
        ASSERT_EQ(s->Unlock(nullptr), DD_OK);
        // The first lock is call 1 and succeeds; this is call 2 and finds the surface lost. IsLost
        // must then keep reporting the loss until Restore succeeds.
        EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, 0), DDERR_SURFACELOST);
        EXPECT_EQ(s->IsLost(), DDERR_SURFACELOST);
        EXPECT_EQ(s->Restore(), refuse ? DDERR_WRONGMODE : DD_OK);
        // After a refused restore the surface stays lost, so locking it still fails.
        EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, 0), refuse ? DDERR_SURFACELOST : DD_OK);
        if (!refuse) {
            EXPECT_EQ(s->Unlock(nullptr), DD_OK);
        }
        // No lock is held in either round: one has just released its lock and the other never got
        // it.
        EXPECT_EQ(s->Unlock(nullptr), DDERR_NOTLOCKED);
        dd->Release();
    }
}

TEST_F(DdrawTest, OverlayShowsWhereTheWindowHoldsTheKeyAndFollowsFlips)
{
    HWND hwnd = make_window(0, 0, 8, 4);
    // Left half painted with the key, right half with another colour.
    HDC dc = GetDC(hwnd);
    // The three components are equal, so the key reads 0x080808 both as a COLORREF, which has red
    // in the low byte, and as a framebuffer pixel, which has red in the high byte. The other brush
    // does change its look: RGB(200, 0, 0) reads back as 0xC80000.
    HBRUSH key = CreateSolidBrush(RGB(8, 8, 8));
    HBRUSH other = CreateSolidBrush(RGB(200, 0, 0));
    RECT left{0, 0, 4, 4}, right{4, 0, 8, 4};
    FillRect(dc, &left, key);
    FillRect(dc, &right, other);
    ReleaseDC(hwnd, dc);
    DeleteObject(key);
    DeleteObject(other);

    IDirectDraw* dd = open_dd(hwnd);
    // No clipper is needed, because the overlay is limited by the destination rectangle and the
    // colour key.
    IDirectDrawSurface* prim = primary(dd, 0);
    DDSURFACEDESC req = request(
        DDSCAPS_COMPLEX | DDSCAPS_FLIP | DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY, 8, 4, 32, 0);
    req.dwFlags |= DDSD_BACKBUFFERCOUNT;
    req.dwBackBufferCount = 1;
    IDirectDrawSurface* over = nullptr;
    ASSERT_EQ(dd->CreateSurface(&req, &over, nullptr), DD_OK);
    IDirectDrawSurface* back = back_buffer_of(over);
    ASSERT_NE(back, nullptr);

    DDOVERLAYFX fx;
    std::memset(&fx, 0, sizeof(fx));
    fx.dwSize = sizeof(fx);
    // Equal low and high values make the key range a single colour.
    fx.dckDestColorkey.dwColorSpaceLowValue = 0x080808u;
    fx.dckDestColorkey.dwColorSpaceHighValue = 0x080808u;
    RECT dest{0, 0, 8, 4};
    // The second round draws through the same back pointer and must show the new colour. After a
    // flip that interface therefore stands for the buffer now hidden, and it need not be fetched
    // again.
    for (uint32_t colour : {0x00FF00u, 0x0000FFu}) {
        DDSURFACEDESC d;
        std::memset(&d, 0, sizeof(d));
        d.dwSize = sizeof(d);
        ASSERT_EQ(back->Lock(nullptr, &d, DDLOCK_WAIT, 0), DD_OK);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++)
                reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(d.lpSurface) +
                                            (size_t)y * d.lPitch)[x] = colour;
        ASSERT_EQ(back->Unlock(nullptr), DD_OK);
        ASSERT_EQ(over->Flip(nullptr, DDFLIP_WAIT), DD_OK);
        ASSERT_EQ(
            over->UpdateOverlay(nullptr, prim, &dest, DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx),
            DD_OK);
        int w = 0, h = 0;
        std::vector<uint32_t> px = client(&w, &h);
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 8; x++) {
                // The key half shows the overlay's colour, while the other half keeps the window's
                // own paint because it does not match the key.
                EXPECT_EQ(px[(size_t)y * w + x], x < 4 ? colour : 0xC80000u) << x << "," << y;
            }
        }
    }
    // An overlay can be shown on the primary but not on a back buffer, and a flip must be asked of
    // the front surface of the chain.
    EXPECT_EQ(over->UpdateOverlay(nullptr, back, &dest, DDOVER_SHOW, &fx), DDERR_NOOVERLAYDEST);
    EXPECT_EQ(back->Flip(nullptr, 0), DDERR_NOTFLIPPABLE);
    over->Release();
    prim->Release();
    dd->Release();
}

// The colour conversion can leave the range 0 to 255 for extreme YUV values, and a plain cast
// would wrap them around.
uint8_t clamp8(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// What a display shows for a YUY2 pixel.
uint32_t yuy2_rgb(const std::vector<uint8_t>& yuy2, int pitch, int x, int y)
{
    // Four bytes carry two pixels in the order Y0, U, Y1, V, so a pair shares its chroma. For x =
    // 5 the group starts at byte 8 of the row and the odd pixel takes its luma from byte 10.
    const uint8_t* q = &yuy2[(size_t)y * pitch + (size_t)(x / 2) * 4];
    int c = q[(x & 1) ? 2 : 0] - 16, d = q[1] - 128, e = q[3] - 128;
    // BT.601 video range in integers scaled by 256, where adding 128 rounds to nearest. With
    // neutral chroma, luma 16 gives 128 >> 8 = 0 and luma 235 gives 65390 >> 8 = 255.
    return (uint32_t)clamp8((298 * c + 409 * e + 128) >> 8) << 16 |
           (uint32_t)clamp8((298 * c - 100 * d - 208 * e + 128) >> 8) << 8 |
           clamp8((298 * c + 516 * d + 128) >> 8);
}

// A stretched YUY2 overlay over a window that is part key, part another colour: every flip
// presents the window once (none when nothing changed), the key area shows the picture as
// the per-pixel mapping gives it, rows the window repainted with the key are composed again
// though the picture kept them, and the other colour is never written.
TEST_F(DdrawTest, EachFlipComposesTheChangedRowsAndPresentsOnce)
{
    // Both directions stretch by 2.5, so source pixels cover uneven runs of window pixels and a
    // rounding error in the mapping would show.
    const int sw = 16, sh = 8, ww = 40, wh = 20;
    HWND hwnd = make_window(10, 6, ww, wh);
    // This device context stays open until the end, because the window is painted again after the
    // flips.
    HDC dc = GetDC(hwnd);
    HBRUSH key = CreateSolidBrush(RGB(8, 8, 8));
    HBRUSH other = CreateSolidBrush(RGB(200, 0, 0));
    RECT keyed{0, 0, 30, wh}, rest{30, 0, ww, wh};
    FillRect(dc, &keyed, key);
    FillRect(dc, &rest, other);

    IDirectDraw* dd = open_dd(hwnd);
    IDirectDrawSurface* prim = primary(dd, 0);
    DDSURFACEDESC req = request(
        DDSCAPS_COMPLEX | DDSCAPS_FLIP | DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY, sw, sh, 0, kYuy2);
    req.dwFlags |= DDSD_BACKBUFFERCOUNT;
    req.dwBackBufferCount = 1;
    IDirectDrawSurface* over = nullptr;
    ASSERT_EQ(dd->CreateSurface(&req, &over, nullptr), DD_OK);
    IDirectDrawSurface* back = back_buffer_of(over);
    DDOVERLAYFX fx;
    std::memset(&fx, 0, sizeof(fx));
    fx.dwSize = sizeof(fx);
    fx.dckDestColorkey.dwColorSpaceLowValue = 0x080808u;
    fx.dckDestColorkey.dwColorSpaceHighValue = 0x080808u;
    RECT dest{10, 6, 10 + ww, 6 + wh}; // the client's screen rectangle (a popup has no frame)

    // Pictures: noise, the same with two rows changed, the same again.
    std::vector<uint8_t> picture((size_t)sw * 2 * sh);
    uint32_t seed = 1;
    // A fixed seed gives the same noise in each run. The low bits of such a generator repeat
    // quickly, so the byte is taken from bit 16 upwards.
    for (uint8_t& b : picture) b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16);
    std::vector<std::vector<uint8_t>> pictures{picture};
    // Rows 3 and 6 change in each byte: neither XOR with 0x5A nor adding 17 modulo 256 can give
    // back the old value.
    for (int x = 0; x < sw * 2; x++)
        picture[(size_t)3 * sw * 2 + x] ^= 0x5A, picture[(size_t)6 * sw * 2 + x] += 17;
    pictures.push_back(picture);
    pictures.push_back(picture);
    // The first picture is presented once, the two changed rows together cost one present, and the
    // identical third picture costs none.
    const int expected_presents[] = {1, 1, 0};
    for (size_t n = 0; n < pictures.size(); n++) {
        SCOPED_TRACE(n);
        DDSURFACEDESC d;
        std::memset(&d, 0, sizeof(d));
        d.dwSize = sizeof(d);
        ASSERT_EQ(back->Lock(nullptr, &d, DDLOCK_WAIT, 0), DD_OK);
        for (int y = 0; y < sh; y++)
            std::memcpy(static_cast<uint8_t*>(d.lpSurface) + (size_t)y * d.lPitch,
                        &pictures[n][(size_t)y * sw * 2], sw * 2);
        ASSERT_EQ(back->Unlock(nullptr), DD_OK);
        // The count is taken before the flip, so the first round's difference covers Flip and
        // UpdateOverlay together.
        uint64_t before = win_gdi_presents(hwnd);
        ASSERT_EQ(over->Flip(nullptr, DDFLIP_WAIT), DD_OK);
        if (n == 0) { // the first picture shows when the overlay does
            ASSERT_EQ(over->UpdateOverlay(nullptr, prim, &dest,
                                          DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx),
                      DD_OK);
        }
        EXPECT_EQ(win_gdi_presents(hwnd) - before, (uint64_t)expected_presents[n]);
        int w = 0, h = 0;
        // Window pixel (29, 19) shows source column 29 * 16 / 40 = 11 and row 19 * 8 / 20 = 7.
        // This check also runs in the round without a present, where the framebuffer must still
        // hold the right picture.
        std::vector<uint32_t> px = client(&w, &h);
        for (int y = 0; y < wh; y++)
            for (int x = 0; x < ww; x++)
                ASSERT_EQ(px[(size_t)y * w + x],
                          x < 30 ? yuy2_rgb(pictures[n], sw * 2, x * sw / ww, y * sh / wh)
                                 : 0xC80000u)
                    << x << "," << y;
    }
    // The window's thread paints a band with the key again: the next flip of the same picture
    // shows the picture there once more, in one present.
    RECT band{0, 8, 30, 12};
    // Rows 8 to 11 show source rows 3 and 4. The picture does not change there, so comparing
    // pictures alone would miss that the band needs composing.
    FillRect(dc, &band, key);
    // Read after the FillRect, so a present caused by the painting itself is not counted as the
    // flip's.
    uint64_t before = win_gdi_presents(hwnd);
    ASSERT_EQ(over->Flip(nullptr, DDFLIP_WAIT), DD_OK); // the back buffer holds the same picture
    EXPECT_EQ(win_gdi_presents(hwnd) - before, 1u);
    int w = 0, h = 0;
    std::vector<uint32_t> px = client(&w, &h);
    for (int y = 8; y < 12; y++)
        for (int x = 0; x < 30; x++)
            ASSERT_EQ(px[(size_t)y * w + x], yuy2_rgb(picture, sw * 2, x * sw / ww, y * sh / wh));
    ReleaseDC(hwnd, dc);
    DeleteObject(key);
    DeleteObject(other);
    over->Release();
    prim->Release();
    dd->Release();
}

TEST_F(DdrawTest, SurfaceDeviceContextWritesThePixelValueOfItsFormat)
{
    HWND hwnd = make_window(0, 0, 16, 16);
    WinDdrawProfile p;
    win_ddraw_default_profile(&p);
    // The primary takes its format from the desktop depth, so this makes it 16 bit without asking
    // for that in the surface request.
    p.desktop_bpp = 16;
    ASSERT_TRUE(win_ddraw_set_profile(0, &p));
    IDirectDraw* dd = open_dd(hwnd);
    IDirectDrawSurface* prim = primary(dd, 0);
    DDSURFACEDESC d;
    std::memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);
    ASSERT_EQ(prim->GetSurfaceDesc(&d), DD_OK);
    EXPECT_EQ(d.ddpfPixelFormat.dwRGBBitCount, 16u);
    // A green mask of 0x7E0 covers six bits, 5 to 10, which means the 5-6-5 layout. Pure red
    // therefore has to be stored as 0xF800 below.
    EXPECT_EQ(d.ddpfPixelFormat.dwGBitMask, 0x7E0u);
    HDC dc = 0;
    ASSERT_EQ(prim->GetDC(&dc), DD_OK);
    HDC second = 0;
    // A surface hands out one device context at a time, and the first stays usable after the
    // second request is refused.
    EXPECT_EQ(prim->GetDC(&second), DDERR_DCALREADYCREATED);
    SetPixel(dc, 0, 0, RGB(255, 0, 0));
    // The context is given back before the lock, so that the drawing is finished when the memory
    // is read.
    ASSERT_EQ(prim->ReleaseDC(dc), DD_OK);
    ASSERT_EQ(prim->Lock(nullptr, &d, DDLOCK_WAIT, 0), DD_OK);
    uint16_t pixel;
    std::memcpy(&pixel, d.lpSurface, 2);
    EXPECT_EQ(pixel, 0xF800u);
    ASSERT_EQ(prim->Unlock(nullptr), DD_OK);
    // Packed YUV surfaces have no device context.
    DDSURFACEDESC req = request(DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY, 8, 8, 0, kYuy2);
    IDirectDrawSurface* yuv = nullptr;
    ASSERT_EQ(dd->CreateSurface(&req, &yuv, nullptr), DD_OK);
    EXPECT_EQ(yuv->GetDC(&dc), DDERR_CANTCREATEDC);
    dd->Release();
}

TEST_F(DdrawTest, ReleasingTheObjectFreesWhatItMade)
{
    HWND hwnd = make_window(0, 0, 16, 16);
    IDirectDraw* dd = open_dd(hwnd);
    IDirectDrawSurface* prim = primary(dd, hwnd);
    DDSURFACEDESC req = request(DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY, 8, 8, 32, 0);
    IDirectDrawSurface* off = nullptr;
    ASSERT_EQ(dd->CreateSurface(&req, &off, nullptr), DD_OK);
    // AddRef and Release return the count after the change, and a new surface starts at 1.
    EXPECT_EQ(off->AddRef(), 2u);
    EXPECT_EQ(off->Release(), 1u);
    EXPECT_EQ(dd->CreateSurface(&req, nullptr, nullptr), DDERR_INVALIDPARAMS);
    DDSURFACEDESC again;
    std::memset(&again, 0, sizeof(again));
    again.dwSize = sizeof(again);
    again.dwFlags = DDSD_CAPS;
    again.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    IDirectDrawSurface* p2 = nullptr;
    // The display already has a primary, so a second one is refused. Neither this failed creation
    // nor the one with a null output may add to the live count.
    EXPECT_EQ(dd->CreateSurface(&again, &p2, nullptr), DDERR_PRIMARYSURFACEALREADYEXISTS);
    EXPECT_EQ(win_ddraw_live_objects(), 4u); // object, primary, clipper, offscreen
    // One release of the object frees the surfaces and the clipper although their own references
    // were never dropped. prim and off must not be used after this.
    EXPECT_EQ(dd->Release(), 0u);
    (void)prim;
}

class DdrawTwoMonitorTest : public DdrawTest {
protected:
    // Runs before SetUp, which passes the value on when it creates the screen.
    DdrawTwoMonitorTest() { monitors_ = 2; }
};

TEST_F(DdrawTwoMonitorTest, EnumerationNamesEachDisplayWithItsMonitor)
{
    // Collects what the enumeration reports. GUIDs are copied by value, so they remain usable
    // after the callback returns.
    struct Seen {
        int entries = 0;
        int without_guid = 0;
        std::vector<GUID> guids;
        std::vector<HMONITOR> monitors;
    } seen;
    ASSERT_EQ(DirectDrawEnumerateExA(
                  [](GUID* g, char*, char*, void* ctx, HMONITOR m) -> BOOL {
                      auto* s = static_cast<Seen*>(ctx);
                      s->entries++;
                      // The entry without a GUID is the default display driver. It comes on top of
                      // the two real displays, which makes three entries.
                      if (g == nullptr) {
                          s->without_guid++;
                      } else {
                          s->guids.push_back(*g);
                          s->monitors.push_back(m);
                      }
                      return TRUE;
                  },
                  &seen, DDENUM_ATTACHEDSECONDARYDEVICES),
              DD_OK);
    EXPECT_EQ(seen.entries, 3);
    EXPECT_EQ(seen.without_guid, 1);
    ASSERT_EQ(seen.guids.size(), 2u);
    // The second monitor lies to the right of the first, from x = 320. DEFAULTTONULL returns null
    // when no monitor matches, where the other modes would fall back to one that may be wrong.
    RECT second = {320, 0, 640, 240};
    EXPECT_EQ(seen.monitors[1], MonitorFromRect(&second, MONITOR_DEFAULTTONULL));

    // The second display's primary starts at its monitor's corner.
    HWND hwnd = make_window(330, 10, 4, 4);
    IDirectDraw* dd = nullptr;
    ASSERT_EQ(DirectDrawCreate(&seen.guids[1], &dd, nullptr), DD_OK);
    ASSERT_EQ(dd->SetCooperativeLevel(hwnd, DDSCL_NORMAL), DD_OK);
    IDirectDrawSurface* prim = primary(dd, hwnd);
    DDBLTFX fx;
    std::memset(&fx, 0, sizeof(fx));
    fx.dwSize = sizeof(fx);
    fx.dwFillColor = 0x123456u;
    // Primary coordinates are relative to the display: (10, 10) here is screen (330, 10),
    // horizontally the window's left edge, and vertically the second monitor also starts at 0. The
    // fill covers client pixels 0 and 1 in each direction, so pixel (2, 2) must keep its old
    // colour.
    RECT dest{10, 10, 12, 12};
    ASSERT_EQ(prim->Blt(&dest, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx), DD_OK);
    int w = 0, h = 0;
    std::vector<uint32_t> px = client(&w, &h);
    EXPECT_EQ(px[0], 0x123456u);
    EXPECT_EQ(px[1 * w + 1], 0x123456u);
    EXPECT_NE(px[2 * w + 2], 0x123456u);
    dd->Release();

    GUID bogus = seen.guids[1];
    // Changing a few bits gives a GUID that belongs to neither display, and creation must fail
    // instead of falling back to the default one.
    bogus.Data1 ^= 0xFFFFu;
    EXPECT_EQ(DirectDrawCreate(&bogus, &dd, nullptr), DDERR_INVALIDDIRECTDRAWGUID);
}

} // namespace
