// The video surface's devices: the object's set-up and teardown, one DirectDraw object and
// primary per display the window may cover, and the helpers the other video_surface_*.cpp
// files share.
#include "player_plugin/av_render/video_surface.h"

#include <cstring>
#include <string>

#include "decoder_framework/dxv_interface.h"
#include "player_plugin/av_render/dderr.h"
#include "player_plugin/av_render/video_surface_internal.h"

using namespace video_surface_internal;

namespace video_surface_internal {

// Returned by value, so a caller's vs_name(hr).c_str() stays valid until the end of the full log
// statement and no longer; don't keep the pointer.
std::string vs_name(HRESULT hr)
{
    std::string name;
    dderr_name(hr, name);
    return name;
}

// The text goes in as a %s argument and never as the format, so a percent sign in it prints as it
// stands.
void vs_log_error_name(const char* text, HRESULT hr)
{
    VS_LOG_ERROR("%s%s\n", text, vs_name(hr).c_str());
}

void vs_log_error_number(const char* text, int value)
{
    VS_LOG_ERROR("%s%d\n", text, value);
}

// Packs the eight Data4 bytes into two words, first byte lowest: bytes 01 02 03 04 give lo =
// 0x04030201. Printed with %x they therefore read in reverse of the usual GUID text. The casts
// come before the shifts so that a byte of 0x80 or more moved up by 24 stays unsigned.
void vs_guid_words(const GUID* g, uint32_t* lo, uint32_t* hi)
{
    *lo = (uint32_t)g->Data4[0] | ((uint32_t)g->Data4[1] << 8) | ((uint32_t)g->Data4[2] << 16) |
          ((uint32_t)g->Data4[3] << 24);
    *hi = (uint32_t)g->Data4[4] | ((uint32_t)g->Data4[5] << 8) | ((uint32_t)g->Data4[6] << 16) |
          ((uint32_t)g->Data4[7] << 24);
}

// A null guid leaves the guid zeroed; the constructor uses that form for its single
// primary-display entry. The surface and DirectDraw pointers start out null, so vs_destroy_device
// can run on an entry that was never opened.
DisplayDevice vs_new_device(const GUID* guid)
{
    DisplayDevice d;
    std::memset(&d, 0, sizeof(d));
    if (guid != nullptr) d.guid = *guid;
    return d;
}

// Surfaces go before the DirectDraw object they belong to. The callers here run this before they
// clear the map or overwrite an entry.
void vs_destroy_device(DisplayDevice& d)
{
    vs_release(d.pddsPrim);
    vs_release(d.pddsOff);
    vs_release(d.pdd);
}

// The colour GDI draws for rgb on the window's device: the screen's depth decides.
COLORREF vs_nearest_color(HDC hdc, COLORREF rgb)
{
    int bpp = GetDeviceCaps(hdc, BITSPIXEL);
    uint32_t r = GetRValue(rgb), g = GetGValue(rgb), b = GetBValue(rgb);
    // Masking keeps the bits a 5-6-5 pixel can hold: (0x12, 0x34, 0x56) becomes (0x10, 0x34,
    // 0x50). At 15 bits green loses one more bit and becomes 0x30.
    if (bpp == 16) return RGB(r & 0xF8u, g & 0xFCu, b & 0xF8u);
    if (bpp == 15) return RGB(r & 0xF8u, g & 0xF8u, b & 0xF8u);
    return rgb;
}

const char* vs_format_name(DxPixelFormat f)
{
    switch (f) {
    case DXYUY2: return "DXYUY2";
    case DXUYVY: return "DXUYVY";
    case DXRGB32: return "DXRGB32";
    case DXRGB24: return "DXRGB24";
    default: return "?";
    }
}

// The client area in screen coordinates: the part of the window the picture belongs in
// (the frame of a window with one is not drawn over).
BOOL vs_window_rect(HWND hwnd, RECT* r)
{
    RECT client;
    POINT origin{0, 0};
    // GetClientRect reports left and top as 0, so right and bottom are the width and height. A
    // 640x480 client area whose corner is at (100, 50) on screen gives {100, 50, 740, 530}. On
    // failure *r is left untouched.
    if (!GetClientRect(hwnd, &client) || !ClientToScreen(hwnd, &origin)) return FALSE;
    *r = RECT{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    return TRUE;
}

} // namespace video_surface_internal

// Returns 0 when no screen context can be had, so callers must not take the result as a valid
// depth unchecked.
int screen_bpp()
{
    HDC dc = GetDC(0);
    if (dc == 0) return 0;
    int bpp = GetDeviceCaps(dc, BITSPIXEL);
    ReleaseDC(0, dc);
    return bpp;
}

// --- object and display devices ---

CVideoSurface::CVideoSurface(HWND window, const RECT* src, const RECT* window_rect, int mmon)
{
    std::memset(&m_ddsdOver, 0, sizeof(m_ddsdOver));
    m_srcRect = *src;
    m_dstRect = *window_rect;
    m_lastWndRect = RECT{0, 0, 0, 0};
    m_colorKey = 0x808080u;
    m_colorKeyRef = 0;
    m_pddsOver = nullptr;
    m_lockedSurf = nullptr;
    m_backBufferCount = 0;
    m_locked = 0;
    m_destroyed = 0;
    m_overlayFormat = DXRGBNULL;
    m_surfaceFormat = DXRGBNULL;
    m_primaryFormat = DXRGBNULL;
    m_mode = -1;
    m_hwnd = window;
    m_primaryBpp = screen_bpp();

    RECT d{0, 0, 0, 0};
    GetWindowRect(GetDesktopWindow(), &d);
    VS_LOG_INFO("CVideoSurface: desktop rect: t:%d b:%d l:%d r:%d; cxvs:%d cyvs:%d\n", d.top,
                d.bottom, d.left, d.right, GetSystemMetrics(kSmCxVirtualScreen),
                GetSystemMetrics(kSmCyVirtualScreen));

    int monitors = GetSystemMetrics(SM_CMONITORS);
    // Either branch leaves at least one entry in m_devices. A lone display, or a caller that
    // passes mmon as 0, gets one entry under monitor handle 0.
    if (mmon != 0 && monitors > 1) {
        VS_LOG_INFO("CVideoSurface: %d monitors detected, display enumeration:\n", monitors);
        // The callback runs inside this call and fills m_devices through the context pointer, so
        // the map can be judged as soon as it returns.
        HRESULT hr =
            DirectDrawEnumerateExA(EnumDispDevicesCb, this, DDENUM_ATTACHEDSECONDARYDEVICES);
        // The size is checked as well as the result, because the callback may have skipped
        // monitors or emptied the map. Fewer than two usable displays means falling back to the
        // primary one.
        if (hr != DD_OK || m_devices.size() < 2) {
            VS_LOG_ERROR(
                "CVideoSurface: enum ret:%u surfaces.size:%u, using primary display device\n",
                (unsigned)hr, (unsigned)m_devices.size());
            for (auto& entry : m_devices) vs_destroy_device(entry.second);
            m_devices.clear();
            m_devices.emplace((HMONITOR)0, vs_new_device(nullptr));
        }
    } else {
        m_devices.emplace((HMONITOR)0, vs_new_device(nullptr));
    }
}

// The overlay goes first, while the devices still exist. DestroyVidSurface may also clear a
// pddsOff pointer that vs_destroy_device would otherwise release.
CVideoSurface::~CVideoSurface()
{
    if (!m_destroyed) DestroyVidSurface();
    for (auto& entry : m_devices) vs_destroy_device(entry.second);
}

// Returning 1 goes on to the next display, 0 ends the enumeration. The entry with a null guid is
// the primary driver; it is logged but not stored.
BOOL EnumDispDevicesCb(GUID* guid, char* description, char* driver_name, void* context,
                       HMONITOR monitor)
{
    auto* vs = static_cast<CVideoSurface*>(context);
    if (vs == nullptr) return 0;
    if (guid == nullptr) {
        VS_LOG_INFO("  guid: (null)\n  desc: %s\n  name: %s\n", description, driver_name);
        return 1;
    }
    uint32_t lo, hi;
    vs_guid_words(guid, &lo, &hi);
    VS_LOG_INFO("  guid: %x-%x-%x-%x%x\n  desc: %s\n  name: %s\n", guid->Data1, guid->Data2,
                guid->Data3, lo, hi, description, driver_name);
    // Without a monitor handle there is no key to store under. Emptying the map makes the
    // constructor's size check choose the primary display.
    if (!ZEL_ASSERT(monitor)) {
        for (auto& entry : vs->m_devices) vs_destroy_device(entry.second);
        vs->m_devices.clear();
        return 0;
    }
    MONITORINFO info;
    std::memset(&info, 0, sizeof(info));
    // GetMonitorInfo rejects the structure unless cbSize is set beforehand.
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoA(monitor, &info)) {
        VS_LOG_ERROR("CVSF::EnumDispDevicesCb: GetMonitorInfo, ret=0, gle:%u\n",
                     (unsigned)GetLastError());
        return 1;
    }
    VS_LOG_INFO("  monitor info: f:%u rcMon->[t:%d b:%d l:%d r:%d] rcWrk->[t:%d b:%d l:%d r:%d]\n",
                info.dwFlags, info.rcMonitor.top, info.rcMonitor.bottom, info.rcMonitor.left,
                info.rcMonitor.right, info.rcWork.top, info.rcWork.bottom, info.rcWork.left,
                info.rcWork.right);
    DisplayDevice d = vs_new_device(guid);
    d.rcMon = info.rcMonitor;
    auto it = vs->m_devices.find(monitor);
    // If a monitor is reported twice the later entry wins, and what the earlier one held is
    // released before it is overwritten.
    if (it != vs->m_devices.end()) {
        vs_destroy_device(it->second);
        it->second = d;
    } else {
        vs->m_devices.emplace(monitor, d);
    }
    return 1;
}

// Fills in only the pixel format member; the descriptor's own dwFlags stay the caller's job. An
// unlisted format, DXRGB8 among them, returns VS_ERR with nothing written.
int CVideoSurface::SetPixelFormat(DDSURFACEDESC* ddsd, const DxPixelFormat* format)
{
    if (ddsd == nullptr || format == nullptr) return VS_ERR;
    DDPIXELFORMAT& pf = ddsd->ddpfPixelFormat;
    auto rgb = [&pf](uint32_t bits, uint32_t r, uint32_t g, uint32_t b) {
        pf.dwFlags = DDPF_RGB;
        pf.dwFourCC = 0;
        pf.dwRGBBitCount = bits;
        pf.dwRBitMask = r;
        pf.dwGBitMask = g;
        pf.dwBBitMask = b;
    };
    auto yuv = [&pf](uint32_t fourcc) {
        pf.dwFlags = DDPF_FOURCC | DDPF_YUV;
        pf.dwFourCC = fourcc;
        pf.dwRGBBitCount = 16;
    };
    switch (*format) {
    case DXRGB555: rgb(16, 0x7C00u, 0x3E0u, 0x1Fu); break;
    case DXRGB24: rgb(24, 0xFF0000u, 0xFF00u, 0xFFu); break;
    case DXRGB565: rgb(16, 0xF800u, 0x7E0u, 0x1Fu); break;
    case DXYUY2: yuv(ZELDXV_YUY2); break;
    case DXYVU9: yuv(DXV_FOURCC('Y', 'V', 'U', '9')); break;
    case DXYV12: yuv(ZELDXV_YV12); break;
    case DXUYVY: yuv(ZELDXV_UYVY); break;
    case DXRGB32: rgb(32, 0xFF0000u, 0xFF00u, 0xFFu); break;
    default: return VS_ERR;
    }
    pf.dwSize = sizeof(DDPIXELFORMAT);
    return VS_OK;
}

DxPixelFormat CVideoSurface::GetPrimaryBitDepth(const DDSURFACEDESC* ddsd)
{
    switch (ddsd->ddpfPixelFormat.dwRGBBitCount) {
    case 8: return DXRGB8;
    // 5-5-5 and 5-6-5 both report 16 bits, so the green mask tells them apart: 0x3E0 is five bits
    // wide, 0x7E0 six.
    case 16: return ddsd->ddpfPixelFormat.dwGBitMask == 0x3E0u ? DXRGB555 : DXRGB565;
    case 24: return DXRGB24;
    case 32: return DXRGB32;
    default: return DXRGBNULL;
    }
}

// Picks black for the surface. The descriptor's RGB flag is tested first, so format matters only
// for YUV surfaces.
int CVideoSurface::GetFillColor(DDBLTFX* fx, const DDSURFACEDESC* ddsd, DxPixelFormat format)
{
    if (ddsd->ddpfPixelFormat.dwFlags & DDPF_RGB) {
        fx->dwFillColor = 0;
        return VS_OK;
    }
    if (format == DXYUY2) {
        // Black in YUV is luma 0x10 with chroma 0x80; zeros would show green. Stored little-endian
        // this gives bytes 10 80 10 80, the Y U Y V order, while UYVY needs the pairs swapped.
        fx->dwFillColor = 0x80108010u;
        return VS_OK;
    }
    if (format == DXUYVY) {
        fx->dwFillColor = 0x10801080u;
        return VS_OK;
    }
    VS_LOG_ERROR("CVideoSurface::GetFillColor: unknown color space, cant pick fill color.\n");
    return VS_ERR;
}

int CVideoSurface::BlackOutSurface(IDirectDrawSurface* surface, DxPixelFormat format)
{
    if (surface == nullptr) return VS_ERR;
    DDSURFACEDESC ddsd;
    std::memset(&ddsd, 0, sizeof(ddsd));
    ddsd.dwSize = sizeof(ddsd);
    HRESULT hr = surface->GetSurfaceDesc(&ddsd);
    if (hr != DD_OK) {
        vs_log_error_name("CVideoSurface::BlackOutSurface: pdds->GetSurfaceDesc ddsd ddret: ", hr);
        return VS_ERR;
    }
    DDBLTFX fx;
    std::memset(&fx, 0, sizeof(fx));
    fx.dwSize = sizeof(fx);
    int rc = GetFillColor(&fx, &ddsd, format);
    VS_LOG_DEBUG("CVideoSurface::BlackOutSurface2: fill color = 0x%08x\n", fx.dwFillColor);
    if (rc != VS_OK) {
        VS_LOG_ERROR("CVideoSurface::GetFillColor: ddsdOff vsret == VS_ERR!\n");
        return VS_ERR;
    }
    // Null rectangles fill the whole surface. DDBLT_WAIT makes the call wait for a busy blitter
    // instead of returning at once.
    hr = surface->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
    if (hr != DD_OK)
        VS_LOG_ERROR("CVideoSurface::BlackOutSurface: pddsOff->Blt ddret: %s\n",
                     vs_name(hr).c_str());
    return VS_OK;
}

int CVideoSurface::DestroyVidSurface()
{
    // The overlay is blackened only while its window is on screen, and this must come before the
    // release below.
    if (IsWindow(m_hwnd) && IsWindowVisible(m_hwnd) && !IsIconic(m_hwnd) && m_pddsOver != nullptr) {
        int rc = BlackOutSurface(m_pddsOver, m_overlayFormat);
        if (rc != VS_OK)
            VS_LOG_ERROR("%s%s%d\n", "CVideoSurface::DestroyVidSurface: ",
                         "BlackOutSurface (overlay) failed: vsret = ", rc);
    }
    vs_release(m_pddsOver);
    // With back buffers in use, the first device's pddsOff is dropped without a release, so
    // vs_destroy_device does not release it later.
    if (m_backBufferCount != 0 && !m_devices.empty()) m_devices.begin()->second.pddsOff = nullptr;
    // Keeps the destructor from running this teardown a second time after an explicit call.
    m_destroyed = 1;
    return VS_OK;
}
