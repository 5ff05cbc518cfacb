// Blits between every pair of pixel formats, stretched, shrunk and clipped, give exactly
// what the pixel-by-pixel path of GetPixel and SetPixel gives; a window is presented once a blit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/win_gdi.h"

namespace {

// Draws random pictures from each pixel layout into each other one with StretchBlt and compares
// the result with a reference built one pixel at a time. A Drawable hides whether the surface is a
// window's client (bpp 0) or a DIB section: it creates it, fills it with noise and frees it, and
// contents() gives what is compared. SetUp has to run before a Drawable is made, as it selects the
// headless backend and registers the window class. A second test counts how often a window is
// presented.
struct Format {
    const char* name;
    int bpp;
    uint32_t compression;
    uint32_t masks[3];
};

// The presenting test picks entries by index, 0 for the window and 5 for plain 32 bits, so their
// places must hold.
const Format kFormats[] = {
    {"window", 0, 0, {0, 0, 0}},
    {"5-5-5", 16, BI_RGB, {0, 0, 0}},
    {"5-6-5", 16, BI_BITFIELDS, {0xF800, 0x7E0, 0x1F}},
    {"4-4-4", 16, BI_BITFIELDS, {0xF00, 0xF0, 0xF}},
    {"24", 24, BI_RGB, {0, 0, 0}},
    {"32", 32, BI_RGB, {0, 0, 0}},
    {"32 blue high", 32, BI_BITFIELDS, {0xFF, 0xFF00, 0xFF0000}},
    {"10-10-10", 32, BI_BITFIELDS, {0x3FF00000, 0xFFC00, 0x3FF}},
};

LRESULT plain_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return DefWindowProc(hwnd, message, wparam, lparam);
}

// A drawable of a format filled with noise: a top-level window's client or a DIB section.
struct Drawable {
    // Zero for a DIB section; the destructor and contents() choose their branch by it.
    HWND hwnd = 0;
    HDC dc = 0;
    HBITMAP bitmap = 0;
    HGDIOBJ old = 0;
    uint8_t* bits = nullptr;
    size_t bytes = 0;
    int width = 0, height = 0;

    Drawable(const Format& f, int w, int h, bool bottom_up, std::mt19937& noise)
        : width(w), height(h)
    {
        if (f.bpp == 0) {
            hwnd = CreateWindowEx(0, "gdi_blit_test", "t", WS_POPUP | WS_VISIBLE, 0, 0, w, h, 0, 0,
                                  0, nullptr);
            dc = GetDC(hwnd);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) SetPixel(dc, x, y, noise() & 0xFFFFFF);
            return;
        }
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = bottom_up ? h : -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = (uint16_t)f.bpp;
        bi.bmiHeader.biCompression = f.compression;
        // BI_BITFIELDS reads its three channel masks from where the colour table would be.
        std::memcpy(bi.bmiColors, f.masks, sizeof f.masks);
        dc = CreateCompatibleDC(0);
        void* b = nullptr;
        bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &b, nullptr, 0);
        bits = static_cast<uint8_t*>(b);
        // Rows are padded to four bytes: 7 pixels of 24 bits are 168 bits, (168 + 31) / 32 = 6
        // words, so 24 bytes a row.
        bytes = (size_t)((w * f.bpp + 31) / 32) * 4 * h;
        for (size_t i = 0; i < bytes; i++) bits[i] = (uint8_t)noise();
        old = SelectObject(dc, bitmap);
    }
    ~Drawable()
    {
        if (hwnd) {
            ReleaseDC(hwnd, dc);
            DestroyWindow(hwnd);
        } else {
            // A bitmap cannot be deleted while a context holds it, so the former one goes back
            // first.
            SelectObject(dc, old);
            DeleteDC(dc);
            DeleteObject(bitmap);
        }
    }
    // A window gives one value a pixel, a DIB one value a byte with the padding included, so only
    // drawables of one format, size and row order compare.
    std::vector<uint32_t> contents() const
    {
        std::vector<uint32_t> out;
        if (hwnd) {
            out.resize((size_t)width * height);
            int w, h;
            win_gdi_read_client(hwnd, out.data(), out.size(), &w, &h);
        } else {
            out.assign(bits, bits + bytes);
        }
        return out;
    }
};

class GdiBlit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
        WNDCLASSA wc{};
        wc.lpfnWndProc = plain_proc;
        wc.lpszClassName = "gdi_blit_test";
        RegisterClass(&wc);
    }
};

TEST_F(GdiBlit, EveryFormatPairGivesThePixelByPixelResult)
{
    struct Placement {
        int x, y, width, height; // in the destination of 10 x 8
        int sx, sy, swidth, sheight;
    } placements[] = {
        {1, 1, 7, 5, 0, 0, 7, 5},    // same size
        {0, 0, 10, 8, 0, 0, 7, 5},   // stretched
        {2, 1, 4, 3, 1, 0, 6, 5},    // shrunk
        {-2, 3, 9, 7, 0, 0, 7, 5},   // clipped by the destination's edges
        {0, 0, 10, 8, -2, -1, 9, 6}, // partly outside the source: those pixels stay
    };
    std::mt19937 noise(7);
    for (const Format& from : kFormats)
        for (const Format& to : kFormats)
            for (const Placement& p : placements)
                for (bool bottom_up : {false, true}) {
                    SCOPED_TRACE(testing::Message() << from.name << " to " << to.name << " at "
                                                    << p.x << "," << p.y << " " << p.width << "x"
                                                    << p.height << (bottom_up ? " bottom up" : ""));
                    Drawable src(from, 7, 5, bottom_up, noise);
                    Drawable dst(to, 10, 8, bottom_up, noise);
                    Drawable ref(to, 10, 8, bottom_up, noise);
                    // The reference starts as the destination does.
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 10; x++) SetPixel(ref.dc, x, y, GetPixel(dst.dc, x, y));
                    // SetPixel carries a colour only. Padding and bits outside the masks hold
                    // different noise and would fail the byte comparison, so they are copied too.
                    if (!ref.hwnd) std::memcpy(ref.bits, dst.bits, dst.bytes);
                    ASSERT_TRUE(StretchBlt(dst.dc, p.x, p.y, p.width, p.height, src.dc, p.sx, p.sy,
                                           p.swidth, p.sheight, SRCCOPY));
                    for (int y = std::max(0, p.y); y < std::min(8, p.y + p.height); y++)
                        for (int x = std::max(0, p.x); x < std::min(10, p.x + p.width); x++) {
                            // The centre of the destination pixel, mapped into the source.
                            int sx = p.sx + (2 * (x - p.x) + 1) * p.swidth / (2 * p.width);
                            // Doubling keeps the half pixel in whole numbers. Shrinking 5 rows to
                            // 3 gives 5 / 6 = 0, 15 / 6 = 2 and 25 / 6 = 4.
                            int sy = p.sy + (2 * (y - p.y) + 1) * p.sheight / (2 * p.height);
                            // In the last placement columns 0 and 1 map to -2 and -1 and row 0 to
                            // -1, so they keep their noise.
                            if (sx >= 0 && sy >= 0 && sx < 7 && sy < 5)
                                SetPixel(ref.dc, x, y, GetPixel(src.dc, sx, sy));
                        }
                    ASSERT_EQ(dst.contents(), ref.contents());
                }
}

TEST_F(GdiBlit, AWindowIsPresentedOnceABlitAndNotForOneThatChangesNothing)
{
    std::mt19937 noise(3);
    Drawable picture(kFormats[5], 64, 48, false, noise);
    Drawable window(kFormats[0], 128, 96, false, noise);
    // Filling the window with noise may have presented it already, so only differences from here
    // count.
    uint64_t before = win_gdi_presents(window.hwnd);
    ASSERT_TRUE(StretchBlt(window.dc, 0, 0, 128, 96, picture.dc, 0, 0, 64, 48, SRCCOPY));
    EXPECT_EQ(win_gdi_presents(window.hwnd), before + 1);
    ASSERT_TRUE(StretchBlt(window.dc, 0, 0, 128, 96, picture.dc, 0, 0, 64, 48, SRCCOPY));
    EXPECT_EQ(win_gdi_presents(window.hwnd), before + 1) << "the same picture again";
    // Changes one channel of the top left pixel, which covers 2 x 2 window pixels; that is enough
    // for another present.
    picture.bits[0] ^= 0xFF;
    ASSERT_TRUE(StretchBlt(window.dc, 0, 0, 128, 96, picture.dc, 0, 0, 64, 48, SRCCOPY));
    EXPECT_EQ(win_gdi_presents(window.hwnd), before + 2);
}

} // namespace
