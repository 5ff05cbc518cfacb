// The control's drawing through the window layer and its message map.
#include <gtest/gtest.h>

#include <algorithm>

#include "ov8app/ov8_control.h"
#include "ov8app/ov8_control_internal.h"
#include "platform/win_gdi.h"
#include "tests/gdi/memory_dc.h"

namespace {

// Bounding box of the pixels handed to add, with right and bottom exclusive so that right - left
// is a width. The start values are inverted, so the first pixel sets all four sides: a single
// pixel at (5, 7) gives left 5, top 7, right 6, bottom 8. While count is 0 the sides mean nothing,
// so callers check count first.
struct ink {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1, count = 0;
    void add(int x, int y)
    {
        count++;
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x + 1);
        bottom = std::max(bottom, y + 1);
    }
};

// The black pixels strictly inside bounds (the text), and whether anything outside changed.
ink text_ink(HDC dc, int w, int h, const RECT& b, bool* outside_changed)
{
    ink k;
    *outside_changed = false;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            COLORREF c = GetPixel(dc, x, y);
            bool in = x >= b.left && x < b.right && y >= b.top && y < b.bottom;
            // Relies on the context starting out filled with kGrey: any other colour outside the
            // bounds counts as a stray write, the outline included.
            if (!in && c != kGrey) *outside_changed = true;
            // The outermost row and column on each side are left out because the outline there is
            // black too and would stretch the box to the full bounds.
            if (in && x > b.left && x < b.right - 1 && y > b.top && y < b.bottom - 1 && c == kBlack)
                k.add(x, y);
        }
    return k;
}

void expect_border(HDC dc, const RECT& b)
{
    // A RECT excludes its right and bottom edges, so the last drawn column is right - 1 and the
    // last drawn row bottom - 1.
    for (int x = std::max(0, (int)b.left); x < b.right; x++) {
        EXPECT_EQ(GetPixel(dc, x, b.top), kBlack) << x;
        EXPECT_EQ(GetPixel(dc, x, b.bottom - 1), kBlack) << x;
    }
    for (int y = b.top; y < b.bottom; y++) {
        EXPECT_EQ(GetPixel(dc, b.left, y), kBlack) << y;
        EXPECT_EQ(GetPixel(dc, b.right - 1, y), kBlack) << y;
    }
}

TEST(ControlDraw, RectangleOverTheBoundsAndTheTextCentredOnTheirMiddle)
{
    Cov8_control* c = new Cov8_control();
    // The text is 126 pixels wide: the second bounds are narrower, so the clip shows.
    const RECT cases[] = {{20, 10, 300, 110}, {130, 20, 190, 80}};
    for (const RECT& b : cases) {
        memory_dc m(320, 120);
        ASSERT_EQ(c->OnDraw(m.dc, &b), S_OK);
        expect_border(m.dc, b);
        EXPECT_EQ(GetPixel(m.dc, b.left + 1, b.top + 1), kWhite);
        bool outside = false;
        ink k = text_ink(m.dc, m.w, m.h, b, &outside);
        EXPECT_FALSE(outside) << b.left;
        // The middles the text is measured against: (160, 60) for the first bounds and (160, 50)
        // for the second.
        const int cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
        ASSERT_GT(k.count, 40) << b.left;
        // Splits the two cases: the first bounds are 280 wide and hold the whole text, the second
        // are 60 wide and must cut it.
        if (b.right - b.left > 130) {
            EXPECT_GE(k.right - k.left, 120); // the whole text, unclipped
        } else {
            // Cut at both sides of the bounds (within a glyph cell).
            EXPECT_LE(k.left, b.left + 6);
            EXPECT_GE(k.right, b.right - 6);
        }
        // Seven rows of glyphs ending on the base line through the middle.
        EXPECT_EQ(k.bottom, cy) << b.left;
        EXPECT_EQ(k.top, cy - 7) << b.left;
        const int half = (k.right - k.left) / 2;
        EXPECT_LE(std::abs(k.left + half - cx), 3) << b.left;
        // The clip is gone afterwards: the context draws anywhere again.
        RECT all{0, 0, m.w, m.h};
        // Pixel (0, 0) lies outside both bounds, so it can only turn black here if OnDraw took its
        // clip region off the context again.
        FillRect(m.dc, &all, (HBRUSH)GetStockObject(BLACK_BRUSH));
        EXPECT_EQ(GetPixel(m.dc, 0, 0), kBlack);
    }
    memory_dc m(320, 120);
    EXPECT_EQ(c->OnDraw(m.dc, nullptr), E_POINTER);
    c->Release();
}

TEST(ControlDraw, PaintingAWindowOfTheControlDrawsItsClientArea)
{
    win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS);
    Cov8_control* c = new Cov8_control();
    WNDCLASSA wc{};
    wc.lpfnWndProc = ov8_control_window_proc;
    // A black background, so the white pixel checked inside the outline can only come from the
    // control's own drawing.
    wc.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    wc.lpszClassName = "ov8_control_draw_test";
    RegisterClassA(&wc);
    HWND hwnd =
        CreateWindowExA(0, "ov8_control_draw_test", "", WS_POPUP, 0, 0, 200, 60, 0, 0, 0, nullptr);
    ASSERT_TRUE(hwnd);
    // The window procedure gets the control through the window's user data, so it has to be set
    // before ShowWindow and UpdateWindow cause the first paint.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c));
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    std::vector<uint32_t> px(200 * 60);
    int w = 0, h = 0;
    ASSERT_TRUE(win_gdi_read_client(hwnd, px.data(), px.size(), &w, &h));
    ASSERT_EQ(w, 200);
    EXPECT_EQ(px[0], 0x000000u);           // the outline
    EXPECT_EQ(px[1 * 200 + 1], 0xFFFFFFu); // the inside
    int text = 0;
    // Starts two pixels in from each side, which keeps the outline out of the count of black text
    // pixels.
    for (int y = 2; y < 58; y++)
        for (int x = 2; x < 198; x++) text += px[y * 200 + x] == 0;
    EXPECT_GT(text, 100);
    // An empty update region shows that the paint was validated; otherwise WM_PAINT would be sent
    // again and again.
    EXPECT_FALSE(GetUpdateRect(hwnd, nullptr, FALSE));
    // The window goes first because its user data still points at the control.
    DestroyWindow(hwnd);
    c->Release();
}

TEST(ControlDraw, ReflectedNotificationsGoToTheDefaultProcedureWithoutTheBase)
{
    const unsigned handed[] = {
        WM_COMMAND,           WM_NOTIFY,        WM_PARENTNOTIFY,    WM_DRAWITEM,
        WM_MEASUREITEM,       WM_COMPAREITEM,   WM_DELETEITEM,      WM_VKEYTOITEM,
        WM_CHARTOITEM,        WM_HSCROLL,       WM_VSCROLL,         WM_CTLCOLORBTN,
        WM_CTLCOLORDLG,       WM_CTLCOLOREDIT,  WM_CTLCOLORLISTBOX, WM_CTLCOLORMSGBOX,
        WM_CTLCOLORSCROLLBAR, WM_CTLCOLORSTATIC};
    for (unsigned m : handed) {
        // The mapping takes OCM__BASE off a reflected notification. A result of 0 means the
        // message is not one of these, which is also the answer for the plain message itself.
        EXPECT_EQ(ov8_unreflected_message(OCM__BASE + m), m) << m;
        EXPECT_EQ(ov8_unreflected_message(m), 0u) << m;
    }
    // Not reflected notifications: left to the window's own procedure.
    for (unsigned m : {OCM__BASE + WM_CLOSE, OCM__BASE + WM_PAINT, (unsigned)WM_USER, 0u})
        EXPECT_EQ(ov8_unreflected_message(m), 0u) << m;
    Cov8_control* c = new Cov8_control();
    // Starts at 7 so that the 0 expected below proves the handler stored a result. The return
    // value tells whether the message was handled.
    LRESULT r = 7;
    EXPECT_TRUE(c->ProcessWindowMessage(0, OCM__BASE + WM_COMMAND, 1, 2, &r));
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(c->ProcessWindowMessage(0, OCM__BASE + WM_CLOSE, 0, 0, &r));
    EXPECT_FALSE(c->ProcessWindowMessage(0, WM_USER + 1, 0, 0, &r));
    c->Release();
}

} // namespace
