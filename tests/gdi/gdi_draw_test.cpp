// Rectangles, clip regions and text of the window layer, drawn into memory contexts.
#include <gtest/gtest.h>

#include <vector>

#include "platform/win_gdi.h"
#include "tests/gdi/memory_dc.h"

namespace {

// Draws rectangles, clipped fills and text into grey memory contexts and reads the pixels back to
// pin down exact edges. Whatever stays grey was not drawn on, so a shape that is one pixel too
// large shows at once. The text tests pass their context to ink_of, which turns the pixels of one
// colour into a bounding box and a count. Handles that name nothing are passed as well, to check
// what failure returns.
TEST(GdiDraw, RectangleHasABlackOutlineInsideItsBoundsAndTheBrushWithin)
{
    memory_dc m(40, 30);
    // The right and bottom edges are exclusive: columns 5 to 24 and rows 4 to 19 are drawn.
    ASSERT_TRUE(Rectangle(m.dc, 5, 4, 25, 20));
    for (int x = 5; x < 25; x++) {
        EXPECT_EQ(m.at(x, 4), kBlack) << x;
        EXPECT_EQ(m.at(x, 19), kBlack) << x;
        EXPECT_EQ(m.at(x, 3), kGrey) << x;
        EXPECT_EQ(m.at(x, 20), kGrey) << x;
    }
    for (int y = 4; y < 20; y++) {
        EXPECT_EQ(m.at(5, y), kBlack) << y;
        EXPECT_EQ(m.at(24, y), kBlack) << y;
        EXPECT_EQ(m.at(4, y), kGrey) << y;
        EXPECT_EQ(m.at(25, y), kGrey) << y;
    }
    EXPECT_EQ(m.at(6, 5), kWhite);
    EXPECT_EQ(m.at(23, 18), kWhite);
    // A selected brush fills instead of the white default.
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    SelectObject(m.dc, red);
    ASSERT_TRUE(Rectangle(m.dc, 30, 2, 36, 8));
    EXPECT_EQ(m.at(32, 4), RGB(255, 0, 0));
    EXPECT_EQ(m.at(30, 4), kBlack);
    // Takes the red brush out of the context before it is deleted.
    SelectObject(m.dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(red);
    EXPECT_FALSE(Rectangle(0x7FFFFFFF, 0, 0, 4, 4));
}

TEST(GdiDraw, ClipRegionBoundsDrawingUntilItIsCleared)
{
    memory_dc m(40, 30);
    // GetClipRgn fills a region that already exists. It returns 0 for no clip, 1 for a clip and -1
    // for an error.
    HRGN probe = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetClipRgn(m.dc, probe), 0);
    HRGN clip = CreateRectRgn(10, 10, 20, 20);
    EXPECT_EQ(SelectClipRgn(m.dc, clip), SIMPLEREGION);
    // The context keeps its own copy.
    DeleteObject(clip);
    ASSERT_EQ(GetClipRgn(m.dc, probe), 1);
    HBRUSH black = (HBRUSH)GetStockObject(BLACK_BRUSH);
    RECT all{0, 0, 40, 30};
    FillRect(m.dc, &all, black);
    EXPECT_TRUE(Rectangle(m.dc, 0, 0, 40, 30)); // outline wholly outside the clip
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 40; x++) {
            // Grey outside shows that both calls were clipped; inside, the rectangle's white
            // covers the black fill.
            bool inside = x >= 10 && x < 20 && y >= 10 && y < 20;
            ASSERT_EQ(m.at(x, y), inside ? kWhite : kGrey) << x << "," << y;
        }
    EXPECT_EQ(SelectClipRgn(m.dc, 0), SIMPLEREGION);
    EXPECT_EQ(GetClipRgn(m.dc, probe), 0);
    FillRect(m.dc, &all, black);
    EXPECT_EQ(m.at(0, 0), kBlack);
    EXPECT_EQ(SelectClipRgn(m.dc, 0x7FFFFFF0), ERROR);
    EXPECT_EQ(GetClipRgn(m.dc, 0x7FFFFFF0), -1);
    DeleteObject(probe);
}

// right and bottom lie one past the last pixel. The start values make the first pixel found set
// all four edges; without ink they stay and count is 0.
struct ink_box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1, count = 0;
};

ink_box ink_of(const memory_dc& m, COLORREF ink)
{
    ink_box b;
    for (int y = 0; y < m.h; y++)
        for (int x = 0; x < m.w; x++)
            if (m.at(x, y) == ink) {
                b.count++;
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x + 1);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y + 1);
            }
    return b;
}

// Three cells of 6 x 8 make the text 18 wide, so centring moves it 9 to the left and right
// alignment 18. The baseline is 7 rows below the top and the bottom 8.
TEST(GdiDraw, TextAlignmentPlacesTheGlyphsAroundThePoint)
{
    const char text[] = "HIH";
    struct Case {
        UINT align;
        int left, top; // where the ink of "HIH" at (50, 20) begins
    } cases[] = {
        {TA_LEFT | TA_TOP, 50, 20},
        {TA_CENTER | TA_BASELINE, 50 - 9, 20 - 7},
        {TA_RIGHT | TA_BOTTOM, 50 - 18, 20 - 8},
    };
    for (const Case& c : cases) {
        memory_dc m(100, 40);
        EXPECT_EQ(SetTextAlign(m.dc, c.align), TA_LEFT | TA_TOP);
        ASSERT_TRUE(TextOutA(m.dc, 50, 20, text, 3));
        ink_box b = ink_of(m, kBlack);
        EXPECT_EQ(b.left, c.left) << c.align;
        EXPECT_EQ(b.top, c.top) << c.align;
        // H and I fill all seven rows; the last H ends one column short of its cell.
        EXPECT_EQ(b.bottom - b.top, 7) << c.align;
        EXPECT_EQ(b.right - b.left, 17) << c.align;
    }
    memory_dc m(20, 10);
    SetTextColor(m.dc, RGB(0, 0, 255));
    ASSERT_TRUE(TextOutA(m.dc, 0, 0, "\x01", 1));
    // An outline 5 wide and 7 high has 2 * 5 + 2 * 5 = 20 pixels.
    EXPECT_EQ(ink_of(m, RGB(0, 0, 255)).count, 20); // the box outline of an unknown byte
    // A null text is accepted only with a length of 0.
    EXPECT_TRUE(TextOutA(m.dc, 0, 0, nullptr, 0));
    EXPECT_FALSE(TextOutA(m.dc, 0, 0, nullptr, 3));
    EXPECT_EQ(SetTextAlign(0x7FFFFFFF, TA_CENTER), GDI_ERROR);
}

TEST(GdiDraw, TextIsClipped)
{
    memory_dc m(100, 40);
    // Leaves columns 50 to 52 of the first H; the second starts at 56 and vanishes.
    HRGN clip = CreateRectRgn(0, 0, 53, 40);
    SelectClipRgn(m.dc, clip);
    DeleteObject(clip);
    TextOutA(m.dc, 50, 10, "HH", 2);
    ink_box b = ink_of(m, kBlack);
    EXPECT_EQ(b.left, 50);
    EXPECT_EQ(b.right, 53);
    EXPECT_EQ(b.count, 7 + 1 + 1); // the H's left column and two of its bar
}

} // namespace
