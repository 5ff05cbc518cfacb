// Pictures through the real SDL display path, as the video renderer presents them: 640 x 480
// pictures go into a window through GDI and through a DirectDraw overlay, each waiting until
// the display thread has shown it. Prints the pictures shown per second as a ratio to a
// clip's rate (25 a second) and the window layer's presents per picture. Needs a display:
//
//   xvfb-run -a build/plain/bench/display/bench_display_present [PICTURES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvana/plugin_common.h"
#include "platform/win_ddraw.h"
#include "platform/win_gdi.h"
#include "player_plugin/av_render/video_ren.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "zel_util/zel_log.h"

namespace {

int quiet_log(void*, int, const char*, va_list)
{
    return 0;
}

constexpr int kWidth = 640, kHeight = 480;
constexpr double kClipRate = 25.0;

LRESULT host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return DefWindowProc(hwnd, message, wparam, lparam);
}

void pump()
{
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// Plays pictures into a new window through the renderer; false when a step fails.
bool run(const char* name, const char* options, int pictures)
{
    HWND hwnd = CreateWindowEx(0, "bench_display", name, WS_POPUP | WS_VISIBLE, 0, 0, kWidth,
                               kHeight, 0, 0, 0, nullptr);
    std::vector<uint32_t> list = {ZELDXV_YUY2, ZELDXV_RGB8888, ZELDXV_NULL};
    VideoRen vr{};
    vr.width = kWidth;
    vr.height = kHeight;
    vr.supported = list.data();
    if (!hwnd || video_ren_create(&vr, options) != OV_OK ||
        video_ren_disp_handle(&vr, (void*)(uintptr_t)hwnd, 4, 1) != OV_OK) {
        std::fprintf(stderr, "bench_display_present: cannot set up the %s path\n", name);
        return false;
    }
    pump();
    const uint64_t presents_before = win_gdi_presents(hwnd);
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < pictures && ok; i++) {
        uint8_t* b = nullptr;
        ok = video_ren_get_buffer(vr.vrw32, &b) == OV_OK;
        if (!ok) break;
        // A band that moves down the picture, as a clip's pictures differ from each other.
        for (int y = 0; y < kHeight; y++)
            std::memset(b + (size_t)y * vr.pitch, (y / 16 + i) % 8 == 0 ? 0xC0 : 0x40,
                        (size_t)vr.pitch);
        const uint64_t shown = win_gdi_display_presented(hwnd);
        ok = video_ren_set_timestamp(vr.vrw32, b, i, VSTORAGE_DRAW) == OV_OK &&
             video_ren_write_video(vr.vrw32) == OV_OK && video_ren_retire_head(vr.vrw32) == OV_OK &&
             win_gdi_display_wait_presented(hwnd, shown, 5000);
        pump();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t presents = win_gdi_presents(hwnd) - presents_before;
    video_ren_destroy(&vr);
    DestroyWindow(hwnd);
    pump();
    if (!ok) {
        std::fprintf(stderr, "bench_display_present: the %s path stopped showing pictures\n", name);
        return false;
    }
    std::printf("%s path, %dx%d: %.1f pictures shown a second, %.2f x a %g-a-second clip's rate; "
                "%.2f presents a picture\n",
                name, kWidth, kHeight, pictures / seconds, pictures / seconds / kClipRate,
                kClipRate, double(presents) / pictures);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int pictures = argc > 1 ? std::atoi(argv[1]) : 200;
    if (pictures < 1 || argc > 2) {
        std::fprintf(
            stderr,
            "usage: bench_display_present [PICTURES]   (under a display, e.g. xvfb-run -a)\n");
        return 2;
    }
    zel_log_set_hook(quiet_log, nullptr);
    win_gdi_select_backend(WIN_GDI_BACKEND_SDL);
    WNDCLASSA wc{};
    wc.lpfnWndProc = host_proc;
    wc.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    wc.lpszClassName = "bench_display";
    RegisterClass(&wc);
    HWND probe =
        CreateWindowEx(0, "bench_display", "probe", WS_POPUP, 0, 0, 4, 4, 0, 0, 0, nullptr);
    if (!probe || std::strcmp(win_gdi_backend_name(), "sdl") != 0) {
        std::fprintf(stderr,
                     "bench_display_present: no display opens here; run it under xvfb-run -a\n");
        return 1;
    }
    DestroyWindow(probe);
    bool ok = run("GDI", "vr_use_ddraw=0", pictures);
    win_ddraw_install_drivers();
    ok = run("DirectDraw overlay", "", pictures) && ok;
    WinDdrawProfile profile;
    win_ddraw_default_profile(&profile);
    profile.overlay_formats[0] = 0;
    win_ddraw_set_profile(0, &profile);
    ok = run("DirectDraw offscreen", "", pictures) && ok;
    return ok ? 0 : 1;
}
