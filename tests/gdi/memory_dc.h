// A 32-bit memory context filled grey, for the tests that draw through the window layer and
// read back what was drawn, with the colours they look for.
#pragma once

#include "platform/win_gdi.h"

const COLORREF kBlack = RGB(0, 0, 0), kWhite = RGB(255, 255, 255), kGrey = RGB(128, 128, 128);

// A 32-bit memory context of w x h filled grey.
struct memory_dc {
    HDC dc = 0;
    HBITMAP bm = 0;
    int w, h;
    memory_dc(int width, int height) : w(width), h(height)
    {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        dc = CreateCompatibleDC(0);
        bm = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, nullptr, 0, 0);
        SelectObject(dc, bm);
        HBRUSH grey = CreateSolidBrush(kGrey);
        RECT all{0, 0, w, h};
        FillRect(dc, &all, grey);
        DeleteObject(grey);
    }
    ~memory_dc()
    {
        DeleteDC(dc);
        DeleteObject(bm);
    }
    memory_dc(const memory_dc&) = delete;
    memory_dc& operator=(const memory_dc&) = delete;
    COLORREF at(int x, int y) const { return GetPixel(dc, x, y); }
};
