// Resources, system metrics and monitors: icons and cursors, the sizes the layer reports, and
// the monitors of the screen the backend offers.
#include "platform/win_gdi.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/win_gdi_internal.h"

using namespace win_gdi_internal;

// Icons, cursors, metrics and monitors are answered from fixed constants and from the monitor list
// in the layer's state, read under its lock. A monitor handle is kFirstMonitor plus the index in
// that list, with index 0 as the primary one. The lookups by point and by window turn their input
// into a rectangle and share one search: largest overlap first, then the fallback the flags ask
// for.
HICON LoadIconA(HINSTANCE instance, const char* name)
{
    // The pointer itself is compared, not the text behind it, so only the predefined identifier
    // matches.
    return name == IDI_APPLICATION ? kAppIcon : 0;
}

HCURSOR LoadCursorA(HINSTANCE instance, const char* name)
{
    return name == IDC_ARROW ? kArrowCursor : 0;
}

int GetSystemMetrics(int index)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    switch (index) {
    // The screen size is that of the primary monitor alone, so the list must hold at least one
    // entry. With the layer's starting monitor of 0, 0, 1280, 1024 this gives 1280.
    case SM_CXSCREEN: return s.screen.monitors[0].right - s.screen.monitors[0].left;
    case SM_CYSCREEN: return s.screen.monitors[0].bottom - s.screen.monitors[0].top;
    case SM_CYCAPTION: return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER: return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return kFrameDialog;
    case SM_CXFRAME:
    case SM_CYFRAME: return kFrameThick;
    case SM_CMONITORS: return (int)s.screen.monitors.size();
    default: return 0;
    }
}

namespace {

HMONITOR monitor_for_rect_locked(layer_state& s, const RECT& r, DWORD flags)
{
    long best_area = 0;
    HMONITOR best = 0;
    for (size_t i = 0; i < s.screen.monitors.size(); i++) {
        RECT in = rect_intersect(r, s.screen.monitors[i]);
        long area = (long)(in.right - in.left) * (in.bottom - in.top);
        // The strict comparison keeps the earlier monitor when two overlaps are equal, and an
        // overlap of area 0 never wins.
        if (area > best_area) {
            best_area = area;
            best = kFirstMonitor + (HMONITOR)i;
        }
    }
    if (best) return best;
    if (flags == MONITOR_DEFAULTTOPRIMARY) return kFirstMonitor;
    if (flags == MONITOR_DEFAULTTONEAREST) {
        long best_distance = -1;
        for (size_t i = 0; i < s.screen.monitors.size(); i++) {
            const RECT& m = s.screen.monitors[i];
            // The gap along each axis, 0 where the spans overlap. For a rectangle 1300, 100, 1400,
            // 200 and a monitor 0, 0, 1280, 1024, dx is 20 and dy is 0, so d is 400. Squared
            // distances order the same way as real ones, so no root is needed.
            long dx = std::max({0L, (long)m.left - r.right, (long)r.left - m.right});
            long dy = std::max({0L, (long)m.top - r.bottom, (long)r.top - m.bottom});
            long d = dx * dx + dy * dy;
            if (best_distance < 0 || d < best_distance) {
                best_distance = d;
                best = kFirstMonitor + (HMONITOR)i;
            }
        }
    }
    return best;
}

} // namespace

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags)
{
    if (!rect) return 0;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    RECT r = *rect;
    // An empty rectangle has no area to overlap with, so it is widened to the single pixel at its
    // top-left corner.
    if (rect_empty(r)) r = RECT{r.left, r.top, r.left + 1, r.top + 1};
    return monitor_for_rect_locked(s, r, flags);
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags)
{
    // Right and bottom are exclusive: x 1279 lies on a monitor that ends at 1280, while x 1280
    // does not.
    RECT r{point.x, point.y, point.x + 1, point.y + 1};
    return MonitorFromRect(&r, flags);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags)
{
    RECT r;
    // A window without a rectangle gets the primary monitor for both default flags, nearest
    // included.
    if (!GetWindowRect(hwnd, &r)) return flags == MONITOR_DEFAULTTONULL ? 0 : kFirstMonitor;
    return MonitorFromRect(&r, flags);
}

BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // A handle below kFirstMonitor gives a meaningless index here, so the check below tests the
    // handle as well as the index.
    size_t i = monitor - kFirstMonitor;
    if (!info || info->cbSize < sizeof(MONITORINFO) || monitor < kFirstMonitor ||
        i >= s.screen.monitors.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->rcMonitor = s.screen.monitors[i];
    info->rcWork = s.screen.monitors[i];
    info->dwFlags = i == 0 ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

BOOL EnumDisplayMonitors(HDC hdc, const RECT* clip, MONITORENUMPROC proc, LPARAM data)
{
    if (hdc || clip || !proc) return FALSE;
    std::vector<RECT> monitors;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        // The callback works on a copy with the lock released, so it may call GetMonitorInfoA,
        // which takes the same lock. A callback that returns false ends the walk, but the result
        // stays TRUE.
        monitors = s.screen.monitors;
    }
    for (size_t i = 0; i < monitors.size(); i++)
        if (!proc(kFirstMonitor + (HMONITOR)i, 0, &monitors[i], data)) break;
    return TRUE;
}
