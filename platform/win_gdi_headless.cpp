// The headless display backend: windows live in memory only and nothing is shown, so tests
// and machines without a display run the same layer.
#include "platform/win_gdi.h"

#include "platform/win_gdi_internal.h"

namespace win_gdi_internal {

const backend headless_backend = {
    "headless",
    [] { return true; },
    [](HWND, const char*, int, int, int, int, bool, bool) {},
    [](HWND) {},
    [](HWND, bool, bool) {},
    [](HWND, int, int) {},
    [](HWND, const uint32_t*, int, int) {},
    [](HWND) -> uint64_t { return 0; },
    [](HWND, uint64_t, DWORD) { return false; },
    [](HWND, uint64_t*) { return false; },
    [](monitor_layout*) { return true; },
};

} // namespace win_gdi_internal
