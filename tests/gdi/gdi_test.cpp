// Windows, messages and GDI drawing on the headless backend.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/win_gdi.h"

namespace {

// Exercises windows, message queues, brushes, DIB sections and blits on the headless backend,
// mostly by reading a window's client back as pixels. The fixture selects the backend and
// registers one class around counting_proc; make() records its windows so that TearDown can
// destroy those still alive. Messages wait for the thread that owns the window, so tests that peek
// at the queue call drain() first. Pixels read back are 0xRRGGBB, while a COLORREF has red in its
// low byte, so the two kinds of value must not be mixed.
const uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;
// Each channel is either empty or full, so no colour loses anything in a format of 5 or 6 bits a
// channel.
const uint32_t kColours[] = {kRed, kGreen, kBlue, kWhite, 0x000000, 0xFFFF00, 0x00FFFF, 0xFF00FF};

int g_user_messages = 0;

// Answers messages from WM_USER up with wparam + 1, so that a sender can tell from the result that
// this procedure ran and which wparam reached it.
LRESULT counting_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message >= WM_USER) {
        g_user_messages++;
        return (LRESULT)wparam + 1;
    }
    return DefWindowProc(hwnd, message, wparam, lparam);
}

// The class outlives a single test and a second registration of its name fails, hence the flag.
// That failure is checked here too, on the first run.
void register_class_once()
{
    static bool done = false;
    if (done) return;
    WNDCLASSA wc{};
    wc.lpfnWndProc = counting_proc;
    // Room for two values of 8 bytes, at offsets 0 and 8; the subclassing test depends on this
    // size.
    wc.cbWndExtra = 16;
    // The paint test expects the erased client to be white because of this brush.
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszClassName = "gdi_test";
    ASSERT_NE(RegisterClass(&wc), 0);
    EXPECT_EQ(RegisterClass(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    done = true;
}

class Gdi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS));
        register_class_once();
    }
    void TearDown() override
    {
        // Tests destroy some windows themselves and children go with their parent, so a recorded
        // handle may already be dead.
        for (HWND h : windows_)
            if (IsWindow(h)) DestroyWindow(h);
    }
    // The size is that of the whole window; a style with a frame leaves a smaller client.
    HWND make(DWORD style, int w, int h, HWND parent = 0)
    {
        HWND hwnd = CreateWindowEx(0, "gdi_test", "t", style, 0, 0, w, h, parent, 0, 0, nullptr);
        windows_.push_back(hwnd);
        return hwnd;
    }
    std::vector<uint32_t> pixels(HWND hwnd, int* w, int* h)
    {
        // Room for 2^20 pixels, cut afterwards to the client size that the call reports. Pixel (x,
        // y) is then at y * w + x.
        std::vector<uint32_t> p(1 << 20);
        EXPECT_TRUE(win_gdi_read_client(hwnd, p.data(), p.size(), w, h));
        p.resize((size_t)*w * *h);
        return p;
    }
    std::vector<HWND> windows_;
};

// Dispatching is needed, not just removing: a paint message keeps coming until its window is
// validated, and a posted WM_CLOSE takes effect only in the window procedure.
void drain()
{
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// A sizing frame takes 4 pixels on each side, a thin border 1, and a caption comes off the height
// only. So 100 x 50 leaves 92 x 42 under a sizing frame without a caption.
TEST_F(Gdi, ClientAreaFollowsTheFrameOfTheStyle)
{
    struct Case {
        DWORD style;
        int cw, ch;
    } cases[] = {
        {WS_POPUP, 100, 50},
        {WS_DLGFRAME | WS_THICKFRAME, 100 - 2 * 4, 50 - 2 * 4},
        {WS_OVERLAPPEDWINDOW, 100 - 2 * 4, 50 - 2 * 4 - GetSystemMetrics(SM_CYCAPTION)},
        {WS_POPUP | WS_BORDER, 98, 48},
    };
    for (const Case& c : cases) {
        HWND h = make(c.style, 100, 50);
        ASSERT_NE(h, 0u);
        RECT r;
        ASSERT_TRUE(GetClientRect(h, &r));
        EXPECT_EQ(r.right, c.cw) << std::hex << c.style;
        EXPECT_EQ(r.bottom, c.ch) << std::hex << c.style;
        int w, hh;
        EXPECT_EQ(pixels(h, &w, &hh).size(), (size_t)c.cw * c.ch);
    }
}

// Writes a pure colour into a DIB pixel the way its format lays it out.
void put_dib(uint8_t* bits, const BITMAPINFO& bi, int x, int y, uint32_t rgb)
{
    const BITMAPINFOHEADER& h = bi.bmiHeader;
    int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    int stride = ((h.biWidth * h.biBitCount + 31) / 32) * 4;
    // With a positive height the bottom row comes first in memory: of 3 rows, y = 0 is stored as
    // row 2.
    uint8_t* row = bits + (size_t)(h.biHeight < 0 ? y : rows - 1 - y) * stride;
    // These are the 5-5-5 masks that 16-bit BI_RGB implies. The 32-bit defaults replace them, and
    // explicit masks come last because they override both.
    uint32_t masks[3] = {0x7C00, 0x3E0, 0x1F};
    if (h.biBitCount == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    if (h.biCompression == BI_BITFIELDS) memcpy(masks, bi.bmiColors, sizeof masks);
    // Sets a channel's whole mask or none of it, with no scaling, so only colours like those in
    // kColours work. Yellow in 5-6-5 becomes 0xF800 | 0x7E0 = 0xFFE0.
    uint32_t v = ((rgb & 0xFF0000) ? masks[0] : 0) | ((rgb & 0xFF00) ? masks[1] : 0) |
                 ((rgb & 0xFF) ? masks[2] : 0);
    // 24-bit pixels have no masks; blue comes first in memory.
    if (h.biBitCount == 24) {
        row[3 * x] = rgb & 0xFF;
        row[3 * x + 1] = (rgb >> 8) & 0xFF;
        row[3 * x + 2] = (rgb >> 16) & 0xFF;
    } else {
        for (int i = 0; i < h.biBitCount / 8; i++)
            row[h.biBitCount / 8 * x + i] = (uint8_t)(v >> (8 * i));
    }
}

// Writes each layout by hand with put_dib, copies it to a window of the same size and reads that
// back. The colour index moves by 1 along x and by 3 along y, so a flipped row order or a wrong
// row length shows up as wrong colours.
TEST_F(Gdi, DibLayoutsAreReadBackPixelForPixel)
{
    struct Case {
        int bpp;
        uint32_t compression;
        uint32_t masks[3];
        int width, height; // negative height: top row first
    } cases[] = {
        {16, BI_BITFIELDS, {0xF800, 0x7E0, 0x1F}, 3, -4}, // rows padded 6 -> 8 bytes
        {16, BI_RGB, {0, 0, 0}, 5, 3},                    // 5-5-5, bottom row first
        {16, BI_BITFIELDS, {0x7C00, 0x3E0, 0x1F}, 4, -2},
        {24, BI_RGB, {0, 0, 0}, 5, -3}, // rows padded 15 -> 16 bytes
        {24, BI_RGB, {0, 0, 0}, 3, 2},
        {32, BI_RGB, {0, 0, 0}, 3, 3},
        {32, BI_BITFIELDS, {0xFF, 0xFF00, 0xFF0000}, 2, -2}, // red in the low byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bpp << " bits, width " << c.width << ", height " << c.height);
        int rows = c.height < 0 ? -c.height : c.height;
        HWND h = make(WS_POPUP | WS_VISIBLE, c.width, rows);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = c.width;
        bi.bmiHeader.biHeight = c.height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = (uint16_t)c.bpp;
        bi.bmiHeader.biCompression = c.compression;
        memcpy(bi.bmiColors, c.masks, sizeof c.masks);
        HDC screen = GetDC(0);
        HDC mem = CreateCompatibleDC(screen);
        ReleaseDC(0, screen);
        void* bits = nullptr;
        HBITMAP bm = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bm, 0u);
        ASSERT_NE(bits, nullptr);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < c.width; x++)
                put_dib((uint8_t*)bits, bi, x, y, kColours[(x + 3 * y) % 8]);
        // BitBlt reads from the bitmap selected into the source context, so this has to come
        // before the copy.
        HGDIOBJ old = SelectObject(mem, bm);
        HDC dc = GetDC(h);
        ASSERT_TRUE(BitBlt(dc, 0, 0, c.width, rows, mem, 0, 0, SRCCOPY));
        ReleaseDC(h, dc);
        EXPECT_FALSE(DeleteObject(bm)); // still selected
        SelectObject(mem, old);
        EXPECT_TRUE(DeleteObject(bm));
        DeleteDC(mem);
        int w, hh;
        std::vector<uint32_t> p = pixels(h, &w, &hh);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < c.width; x++)
                EXPECT_EQ(p[(size_t)y * w + x], kColours[(x + 3 * y) % 8]) << x << "," << y;
    }
}

TEST_F(Gdi, BadDibHeadersAreRefused)
{
    // The huge picture would take 2^20 * 2^20 * 4 = 2^42 bytes. 0xF800 and 0xFFE0 share five bits,
    // and 0xFF00FF has eight clear bits between its two runs.
    struct Case {
        const char* what;
        int bpp;
        uint32_t compression;
        uint32_t masks[3];
        int width, height, planes;
    } cases[] = {
        {"8 bits", 8, BI_RGB, {}, 4, 4, 1},
        {"two planes", 16, BI_RGB, {}, 4, 4, 2},
        {"no width", 16, BI_RGB, {}, 0, 4, 1},
        {"no height", 16, BI_RGB, {}, 4, 0, 1},
        {"huge", 32, BI_RGB, {}, 1 << 20, 1 << 20, 1},
        {"overlapping masks", 16, BI_BITFIELDS, {0xF800, 0xFFE0, 0x1F}, 4, 4, 1},
        {"holed mask", 32, BI_BITFIELDS, {0xFF00FF, 0xFF00, 0}, 4, 4, 1},
        {"24-bit fields", 24, BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}, 4, 4, 1},
        {"mask past 16 bits", 16, BI_BITFIELDS, {0x1F0000, 0x7E0, 0x1F}, 4, 4, 1},
    };
    for (const Case& c : cases) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = c.width;
        bi.bmiHeader.biHeight = c.height;
        bi.bmiHeader.biPlanes = (uint16_t)c.planes;
        bi.bmiHeader.biBitCount = (uint16_t)c.bpp;
        bi.bmiHeader.biCompression = c.compression;
        memcpy(bi.bmiColors, c.masks, sizeof c.masks);
        // Starts as a non-null value, to show that a refused call clears the pointer.
        void* bits = (void*)1;
        EXPECT_EQ(CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits, nullptr, 0), 0u) << c.what;
        EXPECT_EQ(bits, nullptr) << c.what;
    }
}

TEST_F(Gdi, StretchScalesAndClipsToTheDestination)
{
    HWND h = make(WS_POPUP | WS_VISIBLE, 8, 6);
    BITMAPINFO bi{};
    // The height of -2 puts the top row first, so quad reads as red, green above blue, white.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 2, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    HDC mem = CreateCompatibleDC(0);
    void* bits;
    HBITMAP bm = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    uint32_t quad[4] = {kRed, kGreen, kBlue, kWhite};
    memcpy(bits, quad, sizeof quad);
    HGDIOBJ old = SelectObject(mem, bm);
    HDC dc = GetDC(h);
    ASSERT_TRUE(StretchBlt(dc, 0, 0, 8, 6, mem, 0, 0, 2, 2, SRCCOPY));
    int w, hh;
    std::vector<uint32_t> p = pixels(h, &w, &hh);
    // Each source pixel becomes a block 4 wide and 3 high: (5, 2) takes quad[0 * 2 + 1], green.
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(p[(size_t)y * 8 + x], quad[(y / 3) * 2 + x / 4]) << x << "," << y;
    // Partly outside the window: only the inside is drawn, nothing else moves.
    RECT all{0, 0, 8, 6};
    FillRect(dc, &all, (HBRUSH)GetStockObject(BLACK_BRUSH));
    // Covers columns 6 to 9 and rows -2 to 1. Only columns 6 and 7 of rows 0 and 1 are inside, and
    // they come from the lower left source pixel, blue.
    ASSERT_TRUE(StretchBlt(dc, 6, -2, 4, 4, mem, 0, 0, 2, 2, SRCCOPY));
    p = pixels(h, &w, &hh);
    EXPECT_EQ(p[0 * 8 + 6], kBlue);
    EXPECT_EQ(p[0 * 8 + 7], kBlue);
    EXPECT_EQ(p[1 * 8 + 7], kBlue);
    EXPECT_EQ(p[2 * 8 + 7], 0u);
    EXPECT_EQ(p[0 * 8 + 5], 0u);
    EXPECT_FALSE(StretchBlt(dc, 0, 0, 8, 6, mem, 0, 0, 2, 2, 0x00EE0086)); // not SRCCOPY
    // Makes the next StretchBlt fail; the one after it works again.
    win_gdi_fail_call(WIN_GDI_CALL_STRETCH_BLT, 1, 0);
    EXPECT_FALSE(StretchBlt(dc, 0, 0, 8, 6, mem, 0, 0, 2, 2, SRCCOPY));
    EXPECT_TRUE(StretchBlt(dc, 0, 0, 8, 6, mem, 0, 0, 2, 2, SRCCOPY));
    SelectObject(mem, old);
    // A memory context with no bitmap in it has nothing to copy.
    EXPECT_FALSE(StretchBlt(dc, 0, 0, 8, 6, mem, 0, 0, 2, 2, SRCCOPY));
    ReleaseDC(h, dc);
    DeleteObject(bm);
    DeleteDC(mem);
}

TEST_F(Gdi, FillRectTakesTheBrushColourInItsOwnByteOrder)
{
    HWND h = make(WS_POPUP, 4, 4);
    HDC dc = GetDC(h);
    HBRUSH b = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
    // The bottom edge lies past the window's 4 rows, so the fill covers columns 1 and 2 of rows 1
    // to 3.
    RECT r{1, 1, 3, 9};
    EXPECT_EQ(FillRect(dc, &r, b), 1);
    EXPECT_EQ(GetPixel(dc, 1, 3), RGB(0x12, 0x34, 0x56));
    ReleaseDC(h, dc);
    DeleteObject(b);
    int w, hh;
    std::vector<uint32_t> p = pixels(h, &w, &hh);
    // The brush colour is 0x563412 as a COLORREF; read back as 0xRRGGBB it is 0x123456.
    EXPECT_EQ(p[1 * 4 + 1], 0x123456u);
    EXPECT_EQ(p[3 * 4 + 2], 0x123456u);
    EXPECT_EQ(p[0], 0u);
    EXPECT_EQ(p[1 * 4 + 3], 0u);
}

TEST_F(Gdi, PaintComesForAShownInvalidWindowUntilItIsValidated)
{
    HWND h = make(WS_POPUP, 4, 4);
    // Empties the queue, so that a message seen below can only come from the calls that follow.
    drain();
    MSG m;
    InvalidateRect(h, nullptr, TRUE);
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE)) << "hidden windows get no paint";
    ShowWindow(h, SW_SHOW);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_PAINT);
    EXPECT_EQ(m.hwnd, h);
    DispatchMessage(&m); // the default procedure erases with the class brush and validates
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
    int w, hh;
    // Index 5 is pixel (1, 1) of the 4 x 4 client.
    EXPECT_EQ(pixels(h, &w, &hh)[5], kWhite);
    RECT part{1, 1, 2, 2};
    RedrawWindow(h, &part, 0, RDW_INVALIDATE);
    RECT u;
    // The dispatched paint validated the whole client, so the update rectangle is just the new
    // part. Had the old area remained, left would be 0.
    ASSERT_TRUE(GetUpdateRect(h, &u, FALSE));
    EXPECT_EQ(u.left, 1);
    EXPECT_EQ(u.bottom, 2);
}

TEST_F(Gdi, PostedMessagesReachTheOwningThreadInOrder)
{
    HWND h = make(WS_POPUP, 4, 4);
    drain();
    std::thread poster([h] {
        for (UINT i = 0; i < 3; i++) EXPECT_TRUE(PostMessage(h, WM_USER + i, i, 0));
        EXPECT_FALSE(PostMessage(0x7FFFFFF1u, WM_USER, 0, 0));
    });
    // Joining first means that all three messages are queued before any is read, so the loop
    // checks their order and not the timing of the threads.
    poster.join();
    for (UINT i = 0; i < 3; i++) {
        // With no handles to wait for, WAIT_OBJECT_0 stands for waiting messages. The ten seconds
        // only limit how long a failure takes.
        ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
        MSG m;
        ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
        EXPECT_EQ(m.message, WM_USER + i);
        EXPECT_EQ(m.hwnd, h);
    }
    PostQuitMessage(7);
    MSG m;
    // GetMessage returns FALSE for the quit message alone, with the exit code in wParam. It is
    // delivered once, so the wait below times out.
    EXPECT_EQ(GetMessage(&m, 0, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT), (DWORD)WAIT_TIMEOUT);
}

// The peek asks for messages of any window, so the posted one must have left the queue together
// with its window.
TEST_F(Gdi, MessagesForAWindowThatWentAwayAreDropped)
{
    HWND h = make(WS_POPUP, 4, 4);
    drain();
    PostMessage(h, WM_USER, 0, 0);
    DestroyWindow(h);
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_FALSE(IsWindow(h));
}

// Holds the procedure that subclass_proc passes everything on to; it must be set before the
// subclassed window gets a message.
WNDPROC g_prev_proc = nullptr;
LRESULT subclass_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_USER + 5)
        return CallWindowProc(g_prev_proc, hwnd, message, wparam * 10, lparam);
    return CallWindowProc(g_prev_proc, hwnd, message, wparam, lparam);
}

TEST_F(Gdi, SubclassingReplacesTheProcedureAndChainsToTheOldOne)
{
    HWND h = make(WS_POPUP, 4, 4);
    g_prev_proc = (WNDPROC)SetWindowLongPtr(h, GWLP_WNDPROC, (LONG_PTR)subclass_proc);
    EXPECT_EQ(g_prev_proc, counting_proc);
    // subclass_proc turns 4 into 40 and counting_proc adds 1. With the old procedure back in
    // place, the same message gives 5.
    EXPECT_EQ(SendMessage(h, WM_USER + 5, 4, 0), 41);
    EXPECT_EQ(SetWindowLongPtr(h, GWLP_USERDATA, 0x1234), 0);
    EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), 0x1234);
    EXPECT_EQ(SetWindowLongPtr(h, 8, 99), 0); // window bytes of the class
    EXPECT_EQ(GetWindowLongPtr(h, 8), 99);
    EXPECT_EQ(SetWindowLongPtr(h, 12, 1), 0); // past the 16 window bytes
    // The call returns the previous value, which may itself be 0, so only the error code tells
    // this failure from the success above.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    SetWindowLongPtr(h, GWLP_WNDPROC, (LONG_PTR)g_prev_proc);
    EXPECT_EQ(SendMessage(h, WM_USER + 5, 4, 0), 5);
}

// Visibility depends on the parents as well as on the window's own style, while IsIconic looks at
// the window itself: the child of a minimised window is not iconic.
TEST_F(Gdi, VisibilityMinimisedStateAndParents)
{
    HWND top = make(WS_POPUP, 40, 40);
    HWND child = make(WS_CHILD | WS_VISIBLE, 10, 10, top);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(GetParent(child), top);
    EXPECT_FALSE(IsWindowVisible(child)) << "a shown child of a hidden parent is not visible";
    ShowWindow(top, SW_SHOWNOACTIVATE);
    EXPECT_TRUE(IsWindowVisible(child));
    ShowWindow(top, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(top));
    EXPECT_FALSE(IsIconic(child));
    ShowWindow(top, SW_RESTORE);
    EXPECT_FALSE(IsIconic(top));
    EXPECT_TRUE(DestroyWindow(top));
    EXPECT_FALSE(IsWindow(child)) << "children go with their parent";
    // A WS_CHILD window needs a parent, so creation without one is refused.
    EXPECT_EQ(CreateWindowEx(0, "gdi_test", "", WS_CHILD, 0, 0, 1, 1, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(CreateWindowEx(0, "no such class", "", WS_POPUP, 0, 0, 1, 1, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(Gdi, OnlyTheOwnerDestroysAndCloseDestroysByDefault)
{
    HWND h = make(WS_POPUP, 4, 4);
    std::thread other([h] {
        EXPECT_FALSE(DestroyWindow(h));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // Posting is open to other threads, unlike destroying. The window lives on until its owner
        // dispatches the message in drain(), where default handling of WM_CLOSE destroys it.
        EXPECT_TRUE(PostMessage(h, WM_CLOSE, 0, 0));
    });
    other.join();
    EXPECT_TRUE(IsWindow(h));
    drain();
    EXPECT_FALSE(IsWindow(h));
}

TEST_F(Gdi, AThreadsWindowsGoWhenItEnds)
{
    std::atomic<HWND> made{0};
    std::thread t([&] {
        // Created directly, because make() would add to the fixture's list from another thread.
        // The handle is read after the join, when the window should already be gone.
        made = CreateWindowEx(0, "gdi_test", "", WS_POPUP, 0, 0, 4, 4, 0, 0, 0, nullptr);
        EXPECT_EQ(GetWindowThreadProcessId(made, nullptr), GetCurrentThreadId());
    });
    t.join();
    ASSERT_NE(made.load(), 0u);
    EXPECT_FALSE(IsWindow(made));
}

TEST_F(Gdi, ResizingKeepsThePixelsThatStillFit)
{
    HWND h = make(WS_POPUP, 4, 4);
    HDC dc = GetDC(h);
    SetPixel(dc, 1, 1, RGB(255, 0, 0));
    ReleaseDC(h, dc);
    // The client grows to 6 wide and shrinks to 2 rows. Pixel (1, 1) still fits but moves from
    // index 1 * 4 + 1 = 5 to 1 * 6 + 1 = 7, so rows must be copied one by one and not as a block.
    ASSERT_TRUE(MoveWindow(h, 0, 0, 6, 2, TRUE));
    RECT r;
    GetClientRect(h, &r);
    EXPECT_EQ(r.right, 6);
    EXPECT_EQ(r.bottom, 2);
    int w, hh;
    std::vector<uint32_t> p = pixels(h, &w, &hh);
    EXPECT_EQ(p[1 * 6 + 1], kRed);
}

TEST_F(Gdi, MonitorsAreLaidSideBySide)
{
    ASSERT_TRUE(win_gdi_set_screen(800, 600, 16, 2));
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 800);
    // Spans x from 700 to 1000: 100 columns on the first monitor and 200 on the second, which
    // starts at 800.
    HWND h = CreateWindowEx(0, "gdi_test", "", WS_POPUP, 700, 10, 300, 100, 0, 0, 0, nullptr);
    HMONITOR m = MonitorFromWindow(h, MONITOR_DEFAULTTONULL);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfo(m, &info));
    EXPECT_EQ(info.rcMonitor.left, 800) << "most of the window is on the second monitor";
    EXPECT_EQ(info.dwFlags, 0u);
    HDC screen = GetDC(0);
    EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), 16);
    ReleaseDC(0, screen);
    // Touches neither monitor, so the flag decides between no monitor and the primary one.
    RECT far{5000, 5000, 5010, 5010};
    EXPECT_EQ(MonitorFromRect(&far, MONITOR_DEFAULTTONULL), 0u);
    ASSERT_TRUE(GetMonitorInfo(MonitorFromRect(&far, MONITOR_DEFAULTTOPRIMARY), &info));
    EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
    // GetMonitorInfo checks cbSize before it fills the structure, so a wrong size makes it fail
    // even for a valid monitor.
    info.cbSize = 4;
    EXPECT_FALSE(GetMonitorInfo(m, &info));
    DestroyWindow(h);
    // The screen setting outlasts the test, so a single 32-bit monitor is set again for those that
    // follow.
    ASSERT_TRUE(win_gdi_set_screen(1280, 1024, 32, 1));
}

} // namespace
