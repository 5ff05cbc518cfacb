// The video renderer on the headless window layer: output type, options, the ring, the GDI
// surface, and pictures presented into a host window and into the renderer's own window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvana/plugin_common.h"
#include "platform/win_gdi.h"
#include "platform/win_time.h"
#include "player_plugin/av_render/video_ren.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "zel_util/zel_log.h"

namespace {

std::string g_log;
// Holds the text of each failed assertion in order. The renderer's window thread can add to it
// too, hence the lock in assert_hook.
std::vector<std::string> g_asserts;

int log_hook(void*, int, const char* format, va_list args)
{
    // A message longer than 511 characters is cut by vsnprintf, so the searches in g_log have to
    // look for text near the start of a message.
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    g_log += buf;
    return 0;
}

std::mutex g_assert_mu;
std::condition_variable g_assert_cv;

int assert_hook(void*, const char* expression, const char*, int)
{
    std::lock_guard<std::mutex> lock(g_assert_mu);
    g_asserts.push_back(expression);
    // Wakes the clock thread of OwnWindowThatCannotBeMadeIsTriedAgain, which may move time on only
    // after the window thread has reported its failure.
    g_assert_cv.notify_all();
    return 0;
}

LRESULT host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    // A recognisable answer that DefWindowProc would not give: the subclassing test uses it to
    // tell that messages still reach this procedure.
    if (message == WM_USER) return 77;
    return DefWindowProc(hwnd, message, wparam, lparam);
}

class VideoRenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS);
        WNDCLASSA wc{};
        wc.lpfnWndProc = host_proc;
        wc.lpszClassName = "host";
        RegisterClass(&wc);
    }
    void SetUp() override
    {
        g_log.clear();
        g_asserts.clear();
        zel_log_set_hook(log_hook, nullptr);
        zel_util_set_assert_callback(assert_hook, nullptr);
    }
    void TearDown() override
    {
        // The renderer is destroyed before the hosts so that it can hand a subclassed window back
        // while that window exists. The hooks go last, since destroying may still log or assert.
        video_ren_destroy(&vr_);
        for (HWND h : hosts_)
            if (IsWindow(h)) DestroyWindow(h);
        zel_log_set_hook(nullptr, nullptr);
        zel_util_set_assert_callback(nullptr, nullptr);
    }
    // Replaces vr_ without releasing what it held, so a test that creates several renderers has to
    // destroy each one before the next call. The options string may be null.
    int create(int width, int height, std::vector<uint32_t> list, const char* options = nullptr)
    {
        // The list is copied into a member because vr_.supported keeps a pointer into it; the
        // terminator is added here, so callers pass the types alone.
        list_ = list;
        list_.push_back(ZELDXV_NULL);
        vr_ = VideoRen{};
        vr_.width = width;
        vr_.height = height;
        vr_.supported = list_.data();
        return video_ren_create(&vr_, options);
    }
    HWND host(int client_width, int client_height)
    {
        HWND h = CreateWindowEx(0, "host", "host", WS_POPUP | WS_VISIBLE, 0, 0, client_width,
                                client_height, 0, 0, 0, nullptr);
        hosts_.push_back(h);
        return h;
    }
    int hand_over(HWND h) { return video_ren_disp_handle(&vr_, (void*)(uintptr_t)h, 4, 1); }
    std::vector<uint32_t> client(HWND h, int* w, int* hh)
    {
        // Room for 1048576 pixels, such as 1024 x 1024. The result is then cut to width times
        // height, so two reads compare equal only when size and pixels both match.
        std::vector<uint32_t> p(1 << 20);
        EXPECT_TRUE(win_gdi_read_client(h, p.data(), p.size(), w, hh));
        p.resize((size_t)*w * *hh);
        return p;
    }
    VideoRen vr_{};
    std::vector<uint32_t> list_;
    std::vector<HWND> hosts_;
};

void drain()
{
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

TEST_F(VideoRenTest, OutputTypeIsTheFirstTypeThePathCanShow)
{
    const uint32_t yv12_yuy2_565[] = {ZELDXV_YV12, ZELDXV_YUY2, ZELDXV_RGB565, 0};
    const uint32_t planar_only[] = {ZELDXV_YV12, ZELDXV_I420, 0};
    const uint32_t yuy2_only[] = {ZELDXV_YUY2, 0};
    const uint32_t rgb[] = {ZELDXV_YV12, ZELDXV_RGB888, ZELDXV_RGB565, 0};
    // The record matters as much as the list: the same three types give YUY2 with DirectDraw in
    // use and RGB565 with it off, as GDI is then left and YUY2 is passed over. ddraw_after and
    // gdi_after are compared only where a record exists.
    struct Case {
        const char* what;
        const uint32_t* list;
        int record; // 0 none, 1 with DirectDraw in use, 2 with it off
        uint32_t expected;
        uint8_t ddraw_after, gdi_after;
    } cases[] = {
        {"decoder's order, no record", yv12_yuy2_565, 0, ZELDXV_YUY2, 0, 0},
        {"DirectDraw in use", yv12_yuy2_565, 1, ZELDXV_YUY2, 1, 1},
        {"DirectDraw off", yv12_yuy2_565, 2, ZELDXV_RGB565, 0, 1},
        {"nothing displayable", planar_only, 1, ZELDXV_NULL, 0, 0},
        {"nothing displayable, no record", planar_only, 0, ZELDXV_NULL, 0, 0},
        {"YUV only without DirectDraw", yuy2_only, 2, ZELDXV_NULL, 0, 0},
        {"RGB in list order", rgb, 2, ZELDXV_RGB888, 0, 1},
    };
    for (const Case& c : cases) {
        // Without a record the function must still answer from the list alone, so the null pointer
        // is a case of its own.
        vrw32* w = c.record ? video_ren_win32_alloc() : nullptr;
        if (c.record == 2) video_ren_use_ddraw(w, 0);
        EXPECT_EQ(video_ren_supported_output(w, c.list), c.expected) << c.what;
        if (w) {
            EXPECT_EQ(w->use_ddraw, c.ddraw_after) << c.what;
            EXPECT_EQ(w->gdi_allowed, c.gdi_after) << c.what;
            // The destroy function takes the record through its VideoRen, so a bare one is wrapped
            // around it to have it freed.
            VideoRen holder{};
            holder.vrw32 = w;
            video_ren_win32_destroy(&holder);
        }
    }
}

TEST_F(VideoRenTest, OptionsAreReadWithoutRegardToCase)
{
    ASSERT_EQ(create(8, 8, {ZELDXV_RGB565},
                     "VR_NUM_BUFS=4&vr_jitter_THRESH=500&VR_use_ddraw=0&"
                     "vr_yuv_over=256&other=1&vr_rgb_off"),
              OV_OK);
    uint32_t n = 0;
    // With 0 in the middle the call reads the count into n; with 1, as in the next test, it tries
    // to set it from n.
    video_ren_num_bufs(vr_.vrw32, 0, &n);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(vr_.jitter_threshold, 500);
    EXPECT_EQ(vr_.vrw32->use_ddraw, 0);
    EXPECT_EQ(vr_.vrw32->allow_yuv_over, 0) << "the low byte of 256";
    EXPECT_EQ(vr_.vrw32->allow_rgb_off, 1) << "a key without value is ignored";
    EXPECT_EQ(vr_.video_state, V_WAIT_FOR_MARKER);
    EXPECT_NE(g_log.find("video_ren: num output buffers set to:4\n"), std::string::npos);
    EXPECT_NE(g_log.find("video_ren: jitter threshold set to 500ms\n"), std::string::npos);
}

TEST_F(VideoRenTest, ZeroBuffersAreRefusedAndTheRingKeepsEight)
{
    // A refused option does not fail the creation: the error is logged and the default count is
    // kept.
    ASSERT_EQ(create(8, 8, {ZELDXV_RGB565}, "vr_num_bufs=0"), OV_OK);
    uint32_t n = 0;
    video_ren_num_bufs(vr_.vrw32, 0, &n);
    EXPECT_EQ(n, 8u);
    EXPECT_NE(g_log.find("video_ren: unable to set num bufs to:0, rv:-2; defaulting to:8\n"),
              std::string::npos)
        << g_log;
    // Once the ring exists its size stays.
    ASSERT_EQ(hand_over(host(8, 8)), OV_OK);
    n = 3;
    EXPECT_EQ(video_ren_num_bufs(vr_.vrw32, 1, &n), OV_INVALID_PARAMS);
}

TEST_F(VideoRenTest, CreationNeedsASizeAndAList)
{
    EXPECT_EQ(video_ren_create(nullptr, nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(create(0, 8, {ZELDXV_RGB565}), OV_INVALID_PARAMS);
    EXPECT_EQ(create(8, -1, {ZELDXV_RGB565}), OV_INVALID_PARAMS);
    // Built by hand, as the create helper would fill in a list.
    VideoRen no_list{};
    no_list.width = no_list.height = 8;
    EXPECT_EQ(video_ren_create(&no_list, nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(video_ren_disp_handle(nullptr, nullptr, 4, 0), OV_INVALID_PARAMS);
}

TEST_F(VideoRenTest, RingIsFirstInFirstOutAndRefusesTheNinthPicture)
{
    ASSERT_EQ(create(4, 2, {ZELDXV_RGB565}), OV_OK);
    uint8_t* b = nullptr;
    EXPECT_EQ(video_ren_get_buffer(vr_.vrw32, &b), OV_ERROR) << "no ring before the display";
    ASSERT_EQ(hand_over(host(4, 2)), OV_OK);
    vrw32* w = vr_.vrw32;
    std::vector<uint8_t*> taken;
    // One take and one timestamp per round fill all eight places. RGB565 at 4 x 2 needs 8 bytes a
    // row and 16 a picture, which is the distance checked below.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(video_ren_get_buffer(w, &b), OV_OK) << i;
        taken.push_back(b);
        ASSERT_EQ(video_ren_set_timestamp(w, b, 1000 + i, VSTORAGE_DRAW), OV_OK);
    }
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(taken[i] - taken[i - 1], 4 * 2 * 2) << "pitch x height apart";
    // Starts from a value that is not null, so that the check below proves a full ring clears the
    // caller's pointer and does not merely leave it alone.
    b = (uint8_t*)1;
    EXPECT_EQ(video_ren_get_buffer(w, &b), OV_BUFFER_FULL);
    EXPECT_EQ(b, nullptr);
    // Gives back the oldest place, number 0. The tail has come round to it after eight pictures,
    // so the next take gets the first address again while the head moves on to 1.
    ASSERT_EQ(video_ren_retire_head(w), OV_OK);
    ASSERT_EQ(video_ren_get_buffer(w, &b), OV_OK);
    EXPECT_EQ(b, taken[0]) << "the next take is at the following index";
    EXPECT_EQ(w->head_index, 1u);

    // A buffer other than the tail's changes nothing.
    uint32_t tail = w->tail_index;
    EXPECT_EQ(video_ren_set_timestamp(w, taken[3], 5, VSTORAGE_DRAW), OV_ERROR);
    EXPECT_EQ(w->tail_index, tail);
    // The refused call passed 5; place 3 still has 1000 + 3 from the filling loop.
    EXPECT_EQ(w->output_bufs[3].ts, 1003);
    ASSERT_FALSE(g_asserts.empty());
    EXPECT_EQ(g_asserts.back(), "buffer == vrw32->output_bufs[vrw32->tail_index].addr");

    // Clearing with a buffer still at the decoder is reported, and frees everything.
    g_asserts.clear();
    EXPECT_EQ(video_ren_clear(w), OV_OK);
    EXPECT_EQ(g_asserts.size(), 1u);
    EXPECT_EQ(w->head_index, 0u);
    EXPECT_EQ(w->tail_index, 0u);
    // Set to 9 beforehand so that the zero has to come from the call.
    uint32_t ready = 9;
    video_ren_stats(w, &ready, nullptr);
    EXPECT_EQ(ready, 0u);
}

TEST_F(VideoRenTest, StatsCountReadyPicturesAndTheirSpan)
{
    ASSERT_EQ(create(4, 2, {ZELDXV_RGB565}), OV_OK);
    ASSERT_EQ(hand_over(host(4, 2)), OV_OK);
    vrw32* w = vr_.vrw32;
    uint8_t* b;
    ASSERT_EQ(video_ren_get_buffer(w, &b), OV_OK);
    video_ren_set_timestamp(w, b, 180000, VSTORAGE_DRAW);
    ASSERT_EQ(video_ren_get_buffer(w, &b), OV_OK);
    // A picture stored for repainting counts as ready just like one to draw. The two timestamps
    // lie 9000 apart and come out as 100 ms, which is 90 units to the millisecond.
    video_ren_set_timestamp(w, b, 180000 + 9000, VSTORAGE_REPAINT);
    ASSERT_EQ(video_ren_get_buffer(w, &b), OV_OK); // taken, not ready: not counted
    uint32_t ready = 0, ms = 0;
    EXPECT_EQ(video_ren_stats(w, &ready, &ms), OV_OK);
    EXPECT_EQ(ready, 2u);
    EXPECT_EQ(ms, 100u);
    EXPECT_EQ(video_ren_stats(w, nullptr, nullptr), OV_INVALID_PARAMS);
}

TEST_F(VideoRenTest, GdiSurfaceHeaderFollowsTheType)
{
    // The pitch is that of the ring, with no padding: RGB888 at width 6 takes 18 bytes a row,
    // although a DIB row would be rounded up to 20. BI_BITFIELDS types carry their red, green and
    // blue masks in the colour table, and BI_RGB leaves it zero.
    struct Case {
        uint32_t type;
        uint32_t compression;
        uint32_t masks[3];
        int pitch;
    } cases[] = {
        {ZELDXV_RGB888, BI_RGB, {0, 0, 0}, 3 * 6},
        {ZELDXV_RGB565, BI_BITFIELDS, {0xF800, 0x7E0, 0x1F}, 2 * 6},
        {ZELDXV_RGB555, BI_BITFIELDS, {0x7C00, 0x3E0, 0x1F}, 2 * 6},
        {ZELDXV_RGB8888, BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}, 4 * 6},
    };
    for (const Case& c : cases) {
        // YV12 comes first in the list but has no GDI form, so the surface has to take the second
        // type.
        ASSERT_EQ(create(6, 4, {ZELDXV_YV12, c.type}), OV_OK);
        ASSERT_EQ(hand_over(host(6, 4)), OV_OK);
        EXPECT_EQ(vr_.surface_type, c.type);
        EXPECT_EQ(vr_.pitch, c.pitch);
        // The reference points into the renderer's own record and is valid only until the destroy
        // at the end of the round.
        const BITMAPINFO& bi = vr_.vrw32->ginfo->bmi;
        // A negative height makes the DIB top-down, so the first row in memory is the top row, in
        // the order the decoder writes.
        EXPECT_EQ(bi.bmiHeader.biHeight, -4);
        EXPECT_EQ(bi.bmiHeader.biCompression, c.compression);
        EXPECT_EQ(bi.bmiHeader.biSizeImage, (uint32_t)(c.pitch * 4));
        for (int i = 0; i < 3; i++) EXPECT_EQ(bi.bmiColors[i], c.masks[i]) << std::hex << c.type;
        video_ren_destroy(&vr_);
    }
}

// Encodes pure colours in the ring's pixel format.
void put_pixel(uint8_t* row, uint32_t type, int x, uint32_t rgb)
{
    // A channel counts as full when any of its bits is set, so the function is exact for colours
    // made of 0 and 0xFF and for no others.
    bool r = rgb & 0xFF0000, g = rgb & 0xFF00, b = rgb & 0xFF;
    switch (type) {
    case ZELDXV_RGB565: {
        uint16_t v = (r ? 0xF800 : 0) | (g ? 0x7E0 : 0) | (b ? 0x1F : 0);
        memcpy(row + 2 * x, &v, 2);
        break;
    }
    case ZELDXV_RGB555: {
        uint16_t v = (r ? 0x7C00 : 0) | (g ? 0x3E0 : 0) | (b ? 0x1F : 0);
        memcpy(row + 2 * x, &v, 2);
        break;
    }
    case ZELDXV_RGB888:
        // 24-bit DIB pixels lie in memory as blue, green, red, so the order is the reverse of the
        // written 0xRRGGBB.
        row[3 * x] = b ? 0xFF : 0;
        row[3 * x + 1] = g ? 0xFF : 0;
        row[3 * x + 2] = r ? 0xFF : 0;
        break;
    default: {
        uint32_t v = rgb;
        memcpy(row + 4 * x, &v, 4);
        break;
    }
    }
}

// Seven colours, each channel off or full, so the 16-bit types give back the exact value. None is
// black, so an undrawn pixel of 0 cannot pass for part of the picture.
const uint32_t kColours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0xFFFF00, 0x00FFFF, 0xFF00FF};

// A step right moves one colour on and a step down two, so swapped axes or slanted rows show up.
// Pixel (3, 3) has index 9 % 7 = 2, blue.
uint32_t colour_at(int x, int y)
{
    return kColours[(x + 2 * y) % 7];
}

// Takes a buffer, draws the test picture into it and marks it ready.
void put_picture(VideoRen& vr, int64_t ts)
{
    uint8_t* b = nullptr;
    // A failed ASSERT leaves this helper but not the test that called it, so the caller goes on
    // and its own checks fail after it.
    ASSERT_EQ(video_ren_get_buffer(vr.vrw32, &b), OV_OK);
    // Rows start a pitch apart and not width times pixel size, so the drawing holds for whatever
    // pitch the renderer reports.
    for (int y = 0; y < vr.height; y++)
        for (int x = 0; x < vr.width; x++)
            put_pixel(b + (size_t)y * vr.pitch, vr.surface_type, x, colour_at(x, y));
    ASSERT_EQ(video_ren_set_timestamp(vr.vrw32, b, ts, VSTORAGE_DRAW), OV_OK);
}

TEST_F(VideoRenTest, PresentedPictureIsStretchedOverTheHostWindow)
{
    // Odd widths are the point of the first two cases: the ring's rows are tight and the DIB's are
    // padded to 4 bytes, so a copy in one block would slant the picture. The scales make each
    // source pixel a square of whole window pixels.
    struct Case {
        uint32_t type;
        int width, height, scale;
    } cases[] = {
        {ZELDXV_RGB565, 5, 3, 2}, // 10-byte rows in a DIB of 12-byte rows
        {ZELDXV_RGB888, 5, 4, 3}, // 15-byte rows in a DIB of 16-byte rows
        {ZELDXV_RGB555, 4, 4, 1},
        {ZELDXV_RGB8888, 3, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        // The decoder prefers YUY2; without DirectDraw the renderer falls back to GDI.
        ASSERT_EQ(create(c.width, c.height, {ZELDXV_YUY2, c.type}), OV_OK);
        HWND h = host(c.width * c.scale, c.height * c.scale);
        ASSERT_EQ(hand_over(h), OV_OK);
        ASSERT_EQ(vr_.display_ready, 1);
        ASSERT_EQ(vr_.surface_type, c.type);
        drain(); // the host paints itself once after the hand-over
        put_picture(vr_, 0);
        ASSERT_EQ(video_ren_write_video(vr_.vrw32), OV_OK);
        int w, hh;
        std::vector<uint32_t> p = client(h, &w, &hh);
        ASSERT_EQ(w, c.width * c.scale);
        for (int y = 0; y < hh; y++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(p[(size_t)y * w + x], colour_at(x / c.scale, y / c.scale))
                    << x << "," << y;
        // Repainting draws the same picture again from the surface.
        HDC dc = GetDC(h);
        // The window is blacked out first, so an equal result can only come from a fresh draw. No
        // new buffer is written in between, so the pixels have to come from the surface.
        RECT all{0, 0, w, hh};
        FillRect(dc, &all, (HBRUSH)GetStockObject(BLACK_BRUSH));
        ReleaseDC(h, dc);
        ASSERT_EQ(video_ren_update_surface(vr_.vrw32), OV_OK);
        EXPECT_EQ(client(h, &w, &hh), p);
        video_ren_destroy(&vr_);
    }
}

TEST_F(VideoRenTest, HiddenOrMinimisedWindowsGetNothingDrawn)
{
    ASSERT_EQ(create(2, 2, {ZELDXV_RGB565}), OV_OK);
    HWND parent = host(20, 20);
    // A child window, so that the renderer also has to notice a minimised parent when the window
    // itself has not been minimised.
    HWND h =
        CreateWindowEx(0, "host", "", WS_CHILD | WS_VISIBLE, 0, 0, 2, 2, parent, 0, 0, nullptr);
    ASSERT_EQ(hand_over(h), OV_OK);
    drain();
    put_picture(vr_, 0);
    struct Case {
        const char* what;
        HWND window;
        int show, restore;
    } cases[] = {
        {"minimised", h, SW_MINIMIZE, SW_RESTORE},
        {"parent minimised", parent, SW_MINIMIZE, SW_RESTORE},
        {"hidden", h, SW_HIDE, SW_SHOW},
    };
    for (const Case& c : cases) {
        ShowWindow(c.window, c.show);
        EXPECT_EQ(video_ren_write_video(vr_.vrw32), OV_OK) << c.what;
        int w, hh;
        // The picture's first pixel is red, 0xFF0000, so a 0 shows that nothing was drawn. The
        // write still returns OV_OK: having nowhere to draw is not an error.
        EXPECT_EQ(client(h, &w, &hh)[0], 0u) << c.what;
        ShowWindow(c.window, c.restore);
        drain();
    }
    // The head has not been retired by the writes above, so the same picture can be presented once
    // the window is back.
    ASSERT_EQ(video_ren_write_video(vr_.vrw32), OV_OK);
    int w, hh;
    EXPECT_EQ(client(h, &w, &hh)[0], colour_at(0, 0));
    // The buffer is retired all the same by the render thread.
    EXPECT_EQ(video_ren_retire_head(vr_.vrw32), OV_OK);
    uint32_t ready = 1;
    video_ren_stats(vr_.vrw32, &ready, nullptr);
    EXPECT_EQ(ready, 0u);
}

TEST_F(VideoRenTest, SubclassedHostKeepsItsProcedureAndGetsItBack)
{
    ASSERT_EQ(create(2, 2, {ZELDXV_RGB565}), OV_OK);
    HWND h = host(4, 4);
    // The host may use this slot for itself. The renderer puts its own record there while it is
    // attached, so it has to save the old value and return it, which is checked after the destroy.
    SetWindowLongPtr(h, GWLP_USERDATA, 0x5150);
    ASSERT_EQ(hand_over(h), OV_OK);
    EXPECT_EQ((WNDPROC)GetWindowLongPtr(h, GWLP_WNDPROC), video_ren_wnd_proc);
    EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), (LONG_PTR)vr_.vrw32);
    // The renderer's procedure comes first now, so the 77 can only arrive if it passes unknown
    // messages on to host_proc.
    EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 77) << "the host's procedure still answers";
    uint32_t got = 0;
    EXPECT_EQ(video_ren_disp_handle(&vr_, &got, 4, 0), OV_OK);
    EXPECT_EQ(got, h);
    // A size other than 4 is refused for reading and for setting, as is a handle that is not a
    // window; the attached window stays as it is.
    EXPECT_EQ(video_ren_disp_handle(&vr_, &got, 2, 0), OV_INVALID_PARAMS);
    EXPECT_EQ(video_ren_disp_handle(&vr_, (void*)(uintptr_t)0x7FFFFFF1u, 4, 1), OV_INVALID_PARAMS);
    EXPECT_EQ(video_ren_disp_handle(&vr_, (void*)(uintptr_t)h, 2, 1), OV_INVALID_PARAMS);
    // Empties the queue and the pending paint, so that the update region found after the destroy
    // must come from the destroy itself.
    drain();
    video_ren_destroy(&vr_);
    EXPECT_EQ((WNDPROC)GetWindowLongPtr(h, GWLP_WNDPROC), host_proc);
    EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), 0x5150);
    RECT u;
    EXPECT_TRUE(GetUpdateRect(h, &u, FALSE)) << "invalidated on the way out";
}

TEST_F(VideoRenTest, HostWindowDestroyedWhileSubclassedDoesNotEndTheHostsLoop)
{
    ASSERT_EQ(create(2, 2, {ZELDXV_RGB565}), OV_OK);
    HWND h = host(4, 4);
    ASSERT_EQ(hand_over(h), OV_OK);
    drain();
    // Destroyed behind the renderer's back. Its procedure sees the message in place of the host's
    // and must drop the window without posting a quit, as the thread and its message loop belong
    // to the host.
    DestroyWindow(h);
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE)) << "no quit message for the host's thread";
    EXPECT_EQ(video_ren_write_video(vr_.vrw32), OV_OK) << "nothing to draw into";
}

TEST_F(VideoRenTest, OwnWindowOnItsThreadShowsThePictureAndGoesAtDestroy)
{
    ASSERT_EQ(create(6, 4, {ZELDXV_RGB565}), OV_OK);
    // Without a host window, asking for the display to be ready makes the renderer open one of its
    // own and returns once it can be used.
    ASSERT_EQ(video_ren_display_ready(&vr_), OV_OK);
    ASSERT_EQ(vr_.display_ready, 1);
    uint32_t own = 0;
    ASSERT_EQ(video_ren_disp_handle(&vr_, &own, 4, 0), OV_OK);
    ASSERT_TRUE(IsWindow(own));
    // The window belongs to another thread, which handles its messages; that is why this test does
    // not call drain.
    EXPECT_NE(GetWindowThreadProcessId(own, nullptr), GetCurrentThreadId());
    EXPECT_TRUE(IsWindowVisible(own));
    char title[16];
    GetWindowTextA(own, title, sizeof title);
    EXPECT_STREQ(title, "video");
    RECT rc;
    // The window was sized as if it had a caption, and that height falls to the client area. The
    // picture is therefore stretched downwards only, and the check below cannot use whole scales.
    GetClientRect(own, &rc);
    EXPECT_EQ(rc.right, 6);
    EXPECT_EQ(rc.bottom, 4 + GetSystemMetrics(SM_CYCAPTION)) << "the frame has no caption";
    EXPECT_EQ(video_ren_display_ready(&vr_), OV_INVALID_PARAMS) << "it has a window already";

    put_picture(vr_, 0);
    ASSERT_EQ(video_ren_write_video(vr_.vrw32), OV_OK);
    int w, hh;
    std::vector<uint32_t> p = client(own, &w, &hh);
    // Stretched to the client area: the middle of every source pixel has its colour.
    for (int y = 0; y < vr_.height; y++)
        for (int x = 0; x < vr_.width; x++) {
            // At a client width of 6 the columns map one to one: x = 5 gives 11 * 6 / 12 = 5. In
            // height the formula picks the middle row of each stretched pixel.
            int cx = (2 * x + 1) * w / (2 * vr_.width), cy = (2 * y + 1) * hh / (2 * vr_.height);
            EXPECT_EQ(p[(size_t)cy * w + cx], colour_at(x, y)) << x << "," << y;
        }
    video_ren_destroy(&vr_);
    EXPECT_FALSE(IsWindow(own)) << "destroy waits for the window thread, which takes the window";
}

TEST_F(VideoRenTest, HostWindowAfterTheOwnOneClosesItAndKeepsTheRing)
{
    ASSERT_EQ(create(4, 4, {ZELDXV_RGB565}), OV_OK);
    ASSERT_EQ(video_ren_display_ready(&vr_), OV_OK);
    uint32_t own = 0;
    video_ren_disp_handle(&vr_, &own, 4, 0);
    // Kept to compare addresses: changing windows must not allocate the ring anew, since the
    // decoder may hold a pointer into it.
    uint8_t* ring = vr_.vrw32->output_buf_mem;
    HWND h = host(8, 8);
    ASSERT_EQ(hand_over(h), OV_OK);
    EXPECT_FALSE(IsWindow(own));
    EXPECT_EQ(vr_.vrw32->own_window, 0);
    EXPECT_EQ(vr_.vrw32->output_buf_mem, ring);
    drain();
    put_picture(vr_, 0);
    ASSERT_EQ(video_ren_write_video(vr_.vrw32), OV_OK);
    int w, hh;
    // The last pixel of the 8 x 8 client area, row 7 and column 7, shows the last pixel of the 4 x
    // 4 picture at twice its size.
    EXPECT_EQ(client(h, &w, &hh)[(size_t)7 * 8 + 7], colour_at(3, 3));
}

TEST_F(VideoRenTest, FailedDibLeavesTheDisplayNotReady)
{
    ASSERT_EQ(create(4, 4, {ZELDXV_RGB565}), OV_OK);
    HWND h = host(4, 4);
    // Makes the next DIB creation fail. The failure is used up by that one call, which is why
    // handing over the same window again can succeed.
    win_gdi_fail_call(WIN_GDI_CALL_CREATE_DIB, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(hand_over(h), OV_ERROR);
    EXPECT_EQ(vr_.display_ready, 0);
    // The ring must not be left behind by a failed hand-over: a decoder could otherwise take
    // buffers for a display that is not there.
    EXPECT_EQ(vr_.vrw32->output_bufs, nullptr);
    // A bitmap the display cannot make is an error of the play, not an assertion.
    EXPECT_TRUE(g_asserts.empty());
    // Handing the window over again tries again.
    EXPECT_EQ(hand_over(h), OV_OK);
    EXPECT_EQ(vr_.display_ready, 1);
}

TEST_F(VideoRenTest, OwnWindowThatCannotBeMadeIsTriedAgain)
{
    ASSERT_EQ(create(4, 4, {ZELDXV_RGB565}), OV_OK);
    win_gdi_fail_call(WIN_GDI_CALL_CREATE_WINDOW, 1, ERROR_NOT_ENOUGH_MEMORY);
    // The window thread ends without signalling; the manual clock ends the 20 s wait.
    win_time_manual_enable(0);
    std::thread clock([] {
        {
            // The lock is held only for this inner block. wait_for releases it while sleeping, so
            // assert_hook can add the entry, and looks at the list first, so an assertion raised
            // earlier is not missed.
            std::unique_lock<std::mutex> lock(g_assert_mu);
            ASSERT_TRUE(g_assert_cv.wait_for(lock, std::chrono::seconds(60), [] {
                return std::count(g_asserts.begin(), g_asserts.end(), "hwnd") == 1;
            }));
        }
        // Time may move only once the renderer is waiting. An advance made before that would not
        // count towards its wait, and the call would hang on a clock that nobody moves again.
        ASSERT_TRUE(win_time_manual_wait_for_waiters(1, 60000));
        // The clock counts in microseconds, so 20000 ms times 1000 is the whole wait.
        win_time_manual_advance(20000 * 1000LL);
    });
    EXPECT_EQ(video_ren_display_ready(&vr_), OV_ERROR);
    // Joined before the clock is switched back and the assertions are read, so the helper thread
    // no longer touches either.
    clock.join();
    win_time_manual_disable();
    EXPECT_EQ(vr_.display_ready, 0);
    // The order shows the path of the failure: first the window thread finds no window, then the
    // caller's wait ends without the signal.
    EXPECT_EQ(g_asserts, (std::vector<std::string>{"hwnd", "ret == WAIT_OBJECT_0"}));
    // The next call of the video input tries again.
    EXPECT_EQ(video_ren_display_ready(&vr_), OV_OK);
    EXPECT_EQ(vr_.display_ready, 1);
    EXPECT_NE(g_log.find("video_ren_wnd_main: error creating window, gle:"), std::string::npos);
}

} // namespace
