// The headless display backend: windows live in memory only and nothing is shown, so tests
// and machines without a display run the same layer.
#include "platform/win_gdi.h"

#include "platform/win_gdi_internal.h"

namespace win_gdi_internal {

const backend headless_backend = {
    .name = "headless",
    .open = [] { return true; },
    .create = [](HWND, const char*, int, int, int, int, bool, bool) {},
    .destroy = [](HWND) {},
    .show = [](HWND, bool, bool) {},
    .resize = [](HWND, int, int, int, int) {},
    .present = [](HWND, const uint32_t*, int, int) {},
    .presented = [](HWND) -> uint64_t { return 0; },
    .wait_presented = [](HWND, uint64_t, DWORD) { return false; },
    .native_window = [](HWND, uint64_t*) { return false; },
    .screen = [](monitor_layout*) { return true; },
};

} // namespace win_gdi_internal
