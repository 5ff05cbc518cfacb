// The window layer's blits at 640 x 480: a DIB section of each format copied into a window,
// a 320 x 240 one stretched into it, and a DirectDraw overlay flip composed into a window.
// Each reports vs_memcpy: its time over that of a memcpy of the window's bytes, timed in the
// same loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "platform/win_ddraw.h"
#include "platform/win_gdi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 480;

LRESULT plain_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return DefWindowProc(hwnd, message, wparam, lparam);
}

// The first call selects the headless backend, sets the screen and registers the class, in that
// order and before any window exists; later calls only create a window.
HWND make_window()
{
    static bool registered = false;
    if (!registered) {
        win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS);
        win_gdi_set_screen(1280, 1024, 32, 1);
        WNDCLASSA wc{};
        wc.lpfnWndProc = plain_proc;
        wc.lpszClassName = "bench_blit";
        RegisterClass(&wc);
        registered = true;
    }
    return CreateWindowEx(0, "bench_blit", "b", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight, 0, 0,
                          0, nullptr);
}

// Times body and a memcpy of the window's bytes in turn; reports the ratio.
template <typename F>
void timed_against_memcpy(benchmark::State& state, F body)
{
    // Four bytes a pixel match the 32-bit screen set in make_window: 640 x 480 x 4 is 1228800
    // bytes per copy.
    std::vector<uint8_t> a((size_t)kWidth * kHeight * 4, 1), b(a.size());
    double own = 0, copy = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        body();
        auto t1 = Clock::now();
        std::memcpy(b.data(), a.data(), a.size());
        // Keeps the compiler from dropping a copy whose result nobody reads.
        benchmark::DoNotOptimize(b.data());
        auto t2 = Clock::now();
        own += std::chrono::duration<double>(t1 - t0).count();
        copy += std::chrono::duration<double>(t2 - t1).count();
    }
    // Formed from the summed times, so single slow passes weigh little. The time the library
    // prints itself covers body and copy together.
    state.counters["vs_memcpy"] = copy > 0 ? own / copy : 0;
}

void dib_into_window(benchmark::State& state)
{
    const int bpp = (int)state.range(0), scale = (int)state.range(1);
    const int w = kWidth / scale, h = kHeight / scale;
    HWND hwnd = make_window();
    HDC window_dc = GetDC(hwnd);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    // A negative height makes the section top-down, with the first row in memory at the top of the
    // picture.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = (uint16_t)bpp;
    // With BI_RGB a 16-bit section would be 5-5-5; BI_BITFIELDS makes the masks below count, which
    // give 5-6-5.
    bi.bmiHeader.biCompression = bpp == 16 ? BI_BITFIELDS : BI_RGB;
    const uint32_t masks[3] = {0xF800, 0x7E0, 0x1F};
    std::memcpy(bi.bmiColors, masks, sizeof masks);
    HDC mem = CreateCompatibleDC(window_dc);
    void* bits = nullptr;
    HBITMAP bm = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bm);
    // DIB rows are padded to whole 32-bit words. At 24 bits and 640 pixels, (15360 + 31) / 32 is
    // 480 words, so 1920 bytes a row.
    const size_t bytes = (size_t)((w * bpp + 31) / 32) * 4 * h;
    std::mt19937 noise(1);
    uint8_t* p = static_cast<uint8_t*>(bits);
    for (size_t i = 0; i < bytes; i++) p[i] = (uint8_t)noise();
    int n = 0;
    timed_against_memcpy(state, [&] {
        // Walks through byte offsets 0 to 252 of the first row in steps of four, then starts
        // again.
        p[(n++ % 64) * 4] ^= 0x55; // a changed picture each time
        // At scale 1 both sizes are equal and this is a plain copy; at scale 2 the 320 x 240
        // section is doubled each way.
        StretchBlt(window_dc, 0, 0, kWidth, kHeight, mem, 0, 0, w, h, SRCCOPY);
    });
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(mem, old);
    DeleteObject(bm);
    DeleteDC(mem);
    ReleaseDC(hwnd, window_dc);
    DestroyWindow(hwnd);
}
BENCHMARK(dib_into_window)
    ->ArgNames({"bpp", "scale"})
    ->Args({32, 1})
    ->Args({24, 1})
    ->Args({16, 1})
    ->Args({32, 2});

// A flipping YUY2 overlay over a window painted with the key: each flip brings a picture
// whose rows all changed (changed_rows 1) or a sixteenth of them (16).
void overlay_flip(benchmark::State& state)
{
    const int every = (int)state.range(0);
    const int scale = (int)state.range(1);
    const int w = kWidth / scale, h = kHeight / scale;
    HWND hwnd = make_window();
    win_ddraw_install_drivers();
    HDC dc = GetDC(hwnd);
    // The same grey as the overlay's colour key below; the overlay shows only where the window
    // holds this colour, so the whole client area is filled with it.
    HBRUSH key = CreateSolidBrush(RGB(8, 8, 8));
    RECT all{0, 0, kWidth, kHeight};
    FillRect(dc, &all, key);
    ReleaseDC(hwnd, dc);
    DeleteObject(key);
    IDirectDraw* dd = nullptr;
    DirectDrawCreate(nullptr, &dd, nullptr);
    dd->SetCooperativeLevel(hwnd, DDSCL_NORMAL);
    DDSURFACEDESC d{};
    d.dwSize = sizeof(d);
    d.dwFlags = DDSD_CAPS;
    d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    IDirectDrawSurface* prim = nullptr;
    dd->CreateSurface(&d, &prim, nullptr);
    std::memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT | DDSD_BACKBUFFERCOUNT;
    d.ddsCaps.dwCaps = DDSCAPS_COMPLEX | DDSCAPS_FLIP | DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY;
    d.dwWidth = (uint32_t)w;
    d.dwHeight = (uint32_t)h;
    // One back buffer makes a chain of two surfaces: one is shown while the other is written.
    d.dwBackBufferCount = 1;
    d.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    d.ddpfPixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
    d.ddpfPixelFormat.dwFourCC = 0x32595559u;
    d.ddpfPixelFormat.dwRGBBitCount = 16;
    IDirectDrawSurface* over = nullptr;
    dd->CreateSurface(&d, &over, nullptr);
    IDirectDrawSurface* back = nullptr;
    // The back buffer was created along with the overlay, so it is fetched by enumeration. The
    // callback stores the surface it is handed through ctx, and the chain has just one to hand
    // over.
    over->EnumAttachedSurfaces(&back,
                               [](IDirectDrawSurface* s, DDSURFACEDESC*, void* ctx) -> HRESULT {
                                   *static_cast<IDirectDrawSurface**>(ctx) = s;
                                   return DDENUMRET_OK;
                               });
    DDOVERLAYFX fx{};
    fx.dwSize = sizeof(fx);
    fx.dckDestColorkey.dwColorSpaceLowValue = 0x080808u;
    fx.dckDestColorkey.dwColorSpaceHighValue = 0x080808u;
    RECT dest{0, 0, kWidth, kHeight};
    // The override flag takes the key from fx instead of from the primary surface. The destination
    // is the full window, so a smaller overlay is stretched.
    over->UpdateOverlay(nullptr, prim, &dest, DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx);
    int n = 0;
    std::mt19937 noise(2);
    // The renderer writes each picture whole into the back buffer.
    std::vector<uint8_t> picture((size_t)w * 2 * h, 0x80);
    // The timed body includes changing the picture and copying it into the back buffer, not just
    // the flip.
    timed_against_memcpy(state, [&] {
        // With every at 16 this refills 30 of 480 rows, and n moves them up by one each pass: rows
        // 0, 16, 32 first, then 15, 31, 47. With 1 every row changes.
        for (int y = 0; y < h; y++)
            if ((y + n) % every == 0)
                std::memset(&picture[(size_t)y * w * 2], (int)(noise() & 0xFF), (size_t)w * 2);
        DDSURFACEDESC l{};
        l.dwSize = sizeof(l);
        back->Lock(nullptr, &l, DDLOCK_WAIT, 0);
        uint8_t* p = static_cast<uint8_t*>(l.lpSurface);
        // Copied row by row because the surface's pitch may be larger than the w * 2 bytes of a
        // picture row.
        for (int y = 0; y < h; y++)
            std::memcpy(p + (size_t)y * l.lPitch, &picture[(size_t)y * w * 2], (size_t)w * 2);
        back->Unlock(nullptr);
        // A flip exchanges the memory behind the surfaces, so back can be locked again in the next
        // pass and gives the buffer that is no longer shown.
        over->Flip(nullptr, DDFLIP_WAIT);
        n++;
    });
    over->Release();
    prim->Release();
    dd->Release();
    DestroyWindow(hwnd);
}
// The first pair changes all rows, the second a sixteenth of them, and the third is a 320 x 240
// overlay stretched to the window.
BENCHMARK(overlay_flip)
    ->ArgNames({"changed_rows", "scale"})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({1, 2});

} // namespace

BENCHMARK_MAIN();
