#include "player_plugin/av_render/video_surface.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "decoder_framework/dxv_interface.h"
#include "platform/win_msgbox.h"
#include "player_plugin/av_render/dderr.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

// Fixed: the debug and trace records of this file never print.
constexpr int kVsLogLevel = ZELLOG_INFO;

#define VS_LOG_ERROR(...) \
  do { if (kVsLogLevel >= ZELLOG_ERROR) zel_log_error(__VA_ARGS__); } while (0)
#define VS_LOG_INFO(...) \
  do { if (kVsLogLevel >= ZELLOG_INFO) zel_log_info(__VA_ARGS__); } while (0)
#define VS_LOG_DEBUG(...) \
  do { if (kVsLogLevel >= ZELLOG_DEBUG) zel_log_debug(__VA_ARGS__); } while (0)
#define VS_LOG_TRACE(...) \
  do { if (kVsLogLevel >= ZELLOG_TRACE) zel_log_trace(__VA_ARGS__); } while (0)

constexpr int kSmCxVirtualScreen = 78;
constexpr int kSmCyVirtualScreen = 79;

std::string vs_name(HRESULT hr) {
  std::string name;
  dderr_name(hr, name);
  return name;
}

void vs_log_error_name(const char* text, HRESULT hr) {
  VS_LOG_ERROR("%s%s\n", text, vs_name(hr).c_str());
}

void vs_log_error_number(const char* text, int value) { VS_LOG_ERROR("%s%d\n", text, value); }

template <typename T>
void vs_release(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

void vs_guid_words(const GUID* g, uint32_t* lo, uint32_t* hi) {
  *lo = (uint32_t)g->Data4[0] | ((uint32_t)g->Data4[1] << 8) | ((uint32_t)g->Data4[2] << 16) |
        ((uint32_t)g->Data4[3] << 24);
  *hi = (uint32_t)g->Data4[4] | ((uint32_t)g->Data4[5] << 8) | ((uint32_t)g->Data4[6] << 16) |
        ((uint32_t)g->Data4[7] << 24);
}

DisplayDevice vs_new_device(const GUID* guid) {
  DisplayDevice d;
  std::memset(&d, 0, sizeof(d));
  if (guid != nullptr) d.guid = *guid;
  return d;
}

void vs_destroy_device(DisplayDevice& d) {
  vs_release(d.pddsPrim);
  vs_release(d.pddsOff);
  vs_release(d.pdd);
}

// The colour GDI draws for rgb on the window's device: the screen's depth decides.
COLORREF vs_nearest_color(HDC hdc, COLORREF rgb) {
  int bpp = GetDeviceCaps(hdc, BITSPIXEL);
  uint32_t r = GetRValue(rgb), g = GetGValue(rgb), b = GetBValue(rgb);
  if (bpp == 16) return RGB(r & 0xF8u, g & 0xFCu, b & 0xF8u);
  if (bpp == 15) return RGB(r & 0xF8u, g & 0xF8u, b & 0xF8u);
  return rgb;
}

const char* vs_format_name(DxPixelFormat f) {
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
BOOL vs_window_rect(HWND hwnd, RECT* r) {
  RECT client;
  POINT origin{0, 0};
  if (!GetClientRect(hwnd, &client) || !ClientToScreen(hwnd, &origin)) return FALSE;
  *r = RECT{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
  return TRUE;
}

}  // namespace

int screen_bpp() {
  HDC dc = GetDC(0);
  if (dc == 0) return 0;
  int bpp = GetDeviceCaps(dc, BITSPIXEL);
  ReleaseDC(0, dc);
  return bpp;
}

// --- object and display devices ---------------------------------------------------------

CVideoSurface::CVideoSurface(HWND window, const RECT* src, const RECT* window_rect, int mmon) {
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
  VS_LOG_INFO("CVideoSurface: desktop rect: t:%d b:%d l:%d r:%d; cxvs:%d cyvs:%d\n", d.top, d.bottom,
              d.left, d.right, GetSystemMetrics(kSmCxVirtualScreen), GetSystemMetrics(kSmCyVirtualScreen));

  int monitors = GetSystemMetrics(SM_CMONITORS);
  if (mmon != 0 && monitors > 1) {
    VS_LOG_INFO("CVideoSurface: %d monitors detected, display enumeration:\n", monitors);
    HRESULT hr = DirectDrawEnumerateExA(EnumDispDevicesCb, this, DDENUM_ATTACHEDSECONDARYDEVICES);
    if (hr != DD_OK || m_devices.size() < 2) {
      VS_LOG_ERROR("CVideoSurface: enum ret:%u surfaces.size:%u, using primary display device\n", (unsigned)hr,
                   (unsigned)m_devices.size());
      for (auto& entry : m_devices) vs_destroy_device(entry.second);
      m_devices.clear();
      m_devices.emplace((HMONITOR)0, vs_new_device(nullptr));
    }
  } else {
    m_devices.emplace((HMONITOR)0, vs_new_device(nullptr));
  }
}

CVideoSurface::~CVideoSurface() {
  if (!m_destroyed) DestroyVidSurface();
  for (auto& entry : m_devices) vs_destroy_device(entry.second);
}

BOOL EnumDispDevicesCb(GUID* guid, char* description, char* driver_name, void* context, HMONITOR monitor) {
  auto* vs = static_cast<CVideoSurface*>(context);
  if (vs == nullptr) return 0;
  if (guid == nullptr) {
    VS_LOG_INFO("  guid: (null)\n  desc: %s\n  name: %s\n", description, driver_name);
    return 1;
  }
  uint32_t lo, hi;
  vs_guid_words(guid, &lo, &hi);
  VS_LOG_INFO("  guid: %x-%x-%x-%x%x\n  desc: %s\n  name: %s\n", guid->Data1, guid->Data2, guid->Data3, lo, hi,
              description, driver_name);
  if (!ZEL_ASSERT(monitor)) {
    for (auto& entry : vs->m_devices) vs_destroy_device(entry.second);
    vs->m_devices.clear();
    return 0;
  }
  MONITORINFO info;
  std::memset(&info, 0, sizeof(info));
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoA(monitor, &info)) {
    VS_LOG_ERROR("CVSF::EnumDispDevicesCb: GetMonitorInfo, ret=0, gle:%u\n", (unsigned)GetLastError());
    return 1;
  }
  VS_LOG_INFO("  monitor info: f:%u rcMon->[t:%d b:%d l:%d r:%d] rcWrk->[t:%d b:%d l:%d r:%d]\n", info.dwFlags,
              info.rcMonitor.top, info.rcMonitor.bottom, info.rcMonitor.left, info.rcMonitor.right, info.rcWork.top,
              info.rcWork.bottom, info.rcWork.left, info.rcWork.right);
  DisplayDevice d = vs_new_device(guid);
  d.rcMon = info.rcMonitor;
  auto it = vs->m_devices.find(monitor);
  if (it != vs->m_devices.end()) {
    vs_destroy_device(it->second);
    it->second = d;
  } else {
    vs->m_devices.emplace(monitor, d);
  }
  return 1;
}

int CVideoSurface::SetPixelFormat(DDSURFACEDESC* ddsd, const DxPixelFormat* format) {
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

DxPixelFormat CVideoSurface::GetPrimaryBitDepth(const DDSURFACEDESC* ddsd) {
  switch (ddsd->ddpfPixelFormat.dwRGBBitCount) {
    case 8: return DXRGB8;
    case 16: return ddsd->ddpfPixelFormat.dwGBitMask == 0x3E0u ? DXRGB555 : DXRGB565;
    case 24: return DXRGB24;
    case 32: return DXRGB32;
    default: return DXRGBNULL;
  }
}

int CVideoSurface::GetFillColor(DDBLTFX* fx, const DDSURFACEDESC* ddsd, DxPixelFormat format) {
  if (ddsd->ddpfPixelFormat.dwFlags & DDPF_RGB) {
    fx->dwFillColor = 0;
    return VS_OK;
  }
  if (format == DXYUY2) {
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

int CVideoSurface::BlackOutSurface(IDirectDrawSurface* surface, DxPixelFormat format) {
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
  hr = surface->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
  if (hr != DD_OK) VS_LOG_ERROR("CVideoSurface::BlackOutSurface: pddsOff->Blt ddret: %s\n", vs_name(hr).c_str());
  return VS_OK;
}

int CVideoSurface::DestroyVidSurface() {
  if (IsWindow(m_hwnd) && IsWindowVisible(m_hwnd) && !IsIconic(m_hwnd) && m_pddsOver != nullptr) {
    int rc = BlackOutSurface(m_pddsOver, m_overlayFormat);
    if (rc != VS_OK)
      VS_LOG_ERROR("%s%s%d\n", "CVideoSurface::DestroyVidSurface: ", "BlackOutSurface (overlay) failed: vsret = ", rc);
  }
  vs_release(m_pddsOver);
  if (m_backBufferCount != 0 && !m_devices.empty()) m_devices.begin()->second.pddsOff = nullptr;
  m_destroyed = 1;
  return VS_OK;
}

// --- surface creation --------------------------------------------------------------------

int CVideoSurface::CreateVidSurface(int width, int height, uint32_t yuv_overlay, uint32_t rgb_overlay,
                                    uint32_t yuv_offscreen, uint32_t rgb_offscreen) {
  if (m_primaryBpp < 16) {
    MessageBoxA(0, "You must be in 16bit color mode or higher to use this version of Orvana.",
                "Unsupported Color Depth", MB_ICONHAND | MB_OK);
    return NO_DDRAW;
  }
  ZEL_ASSERT(!m_devices.empty());
  if (m_devices.size() > 1) {
    VS_LOG_INFO("CVideoSurface::CreateVidSurface: multiple monitors detected, disabling overlays\n");
    yuv_overlay = 0;
    rgb_overlay = 0;
  }
  struct Attempt {
    bool overlay;
    DxPixelFormat format;
    uint32_t mask;
    uint32_t bit;
  };
  const Attempt attempts[] = {
      {true, DXYUY2, yuv_overlay, 1},      {true, DXUYVY, yuv_overlay, 2},
      {true, DXRGB32, rgb_overlay, 8},     {true, DXRGB24, rgb_overlay, 4},
      {false, DXYUY2, yuv_offscreen, 1},   {false, DXUYVY, yuv_offscreen, 2},
      {false, DXRGB32, rgb_offscreen, 8},  {false, DXRGB24, rgb_offscreen, 4},
  };
  for (const Attempt& a : attempts) {
    if (!(a.mask & a.bit)) continue;
    if (a.overlay) {
      if (CreateOverlay(width, height, a.format) != VS_OK) continue;
      VS_LOG_INFO("CVideoSurface::CreateVidSurface: created %s overlay.\n", vs_format_name(a.format));
      m_mode = 0;
      SetupColorKey(&m_colorKey);
      return 0;
    }
    if (CreateOffscreenSurface(width, height, a.format) != VS_OK) continue;
    VS_LOG_INFO("CVideoSurface::CreateVidSurface: created %s offscreen.\n", vs_format_name(a.format));
    m_mode = 1;
    return 1;
  }
  VS_LOG_ERROR("CVideoSurface::CreateVidSurface: FAIL, returning NO_DDRAW.\n");
  m_mode = -1;
  return NO_DDRAW;
}

int CVideoSurface::CreatePrimarySurface(GUID* guid, IDirectDraw** pdd, IDirectDrawSurface** primary,
                                        DDSURFACEDESC* desc, DxPixelFormat* format) {
  if (guid != nullptr) {
    uint32_t lo, hi;
    vs_guid_words(guid, &lo, &hi);
    VS_LOG_DEBUG("CVSf::CreatePrimarySurface guid: %x-%x-%x-%x%x\n", guid->Data1, guid->Data2, guid->Data3, lo, hi);
  }
  HRESULT hr = DirectDrawCreate(guid, pdd, nullptr);
  if (hr != DD_OK) {
    *pdd = nullptr;
    VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: DirectDrawCreate: %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  hr = (*pdd)->SetCooperativeLevel(m_hwnd, DDSCL_NORMAL);
  if (hr != DD_OK) {
    vs_release(*pdd);
    VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: pdd->SetCooperativeLevel: %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  DumpDDCaps(*pdd);
  desc->dwSize = sizeof(DDSURFACEDESC);
  desc->dwFlags = DDSD_CAPS;
  desc->ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  hr = (*pdd)->CreateSurface(desc, primary, nullptr);
  if (hr != DD_OK) {
    *primary = nullptr;
    vs_release(*pdd);
    VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: create primary: %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  hr = (*primary)->GetSurfaceDesc(desc);
  if (hr != DD_OK) {
    vs_release(*primary);
    vs_release(*pdd);
    VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: GetSurfDesc: %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  *format = GetPrimaryBitDepth(desc);
  if (*format == DXRGBNULL) {
    vs_release(*primary);
    vs_release(*pdd);
    VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: GetPrimaryBitDepth == DXRGBNULL!!\n");
    return VS_ERR;
  }
  return VS_OK;
}

int CVideoSurface::AttachClipper(IDirectDraw* pdd, IDirectDrawSurface* surface) {
  if (pdd == nullptr) return VS_ERR;
  IDirectDrawClipper* clipper = nullptr;
  HRESULT hr = pdd->CreateClipper(0, &clipper, nullptr);
  if (hr != DD_OK) {
    VS_LOG_DEBUG("%s%s\n", "CVideoSurface::AttachClipper: CreateClipper:", vs_name(hr).c_str());
    return VS_ERR;
  }
  // The surface keeps its own reference; this one goes once it is attached or refused.
  int rc = VS_ERR;
  if (m_hwnd == 0) {
    VS_LOG_ERROR("CVideoSurface::AttachClipper: hwnd = NULL!!\n");
  } else if ((hr = clipper->SetHWnd(0, m_hwnd)) != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::AttachClipper: SetHWnd:%s\n", vs_name(hr).c_str());
  } else if ((hr = surface->SetClipper(clipper)) != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::AttachClipper: SetClipper:%s\n", vs_name(hr).c_str());
  } else {
    rc = VS_OK;
  }
  clipper->Release();
  return rc;
}

int CVideoSurface::CreateOffscreenSurface(int width, int height, DxPixelFormat format) {
  if (m_devices.empty()) return VS_ERR;
  int rc = VS_OK;
  for (auto& entry : m_devices) {
    DisplayDevice& d = entry.second;
    GUID* guid = nullptr;
    static const GUID zero{};
    if (std::memcmp(&d.guid, &zero, sizeof(GUID)) != 0) guid = &d.guid;
    rc = CreatePrimarySurface(guid, &d.pdd, &d.pddsPrim, &d.ddsdPrim, &m_primaryFormat);
    if (rc != VS_OK) {
      vs_log_error_number("CVideoSurface::CreateOffscreenSurface: CreatePrimarySurface: vsret: ", rc);
      break;
    }
    rc = AttachClipper(d.pdd, d.pddsPrim);
    if (rc != VS_OK) {
      vs_log_error_number("CVideoSurface::CreateOffscreenSurface: AttachClipper: vsret: ", rc);
      break;
    }
    rc = BlackOutSurface(d.pddsPrim, m_primaryFormat);
    if (rc != VS_OK) {
      vs_log_error_number("CVideoSurface::CreateOffscreenSurface: BlackOutSurface: vsret: ", rc);
      break;
    }
    DumpDDSCaps(d.pddsPrim);
    DDSURFACEDESC ddsd;
    std::memset(&ddsd, 0, sizeof(ddsd));
    ddsd.dwSize = sizeof(ddsd);
    ddsd.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    ddsd.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    ddsd.dwWidth = (uint32_t)width;
    ddsd.dwHeight = (uint32_t)height;
    rc = SetPixelFormat(&ddsd, &format);
    if (rc != VS_OK) break;
    HRESULT hr = d.pdd->CreateSurface(&ddsd, &d.pddsOff, nullptr);
    if (hr != DD_OK) {
      d.pddsOff = nullptr;
      VS_LOG_ERROR("CVSf::CreateOffscreenSurface: CreateSurface: %s\nCVSf::CreateOffscreenSurface: trying to create "
                   "offscreen surface in system mem...\n",
                   vs_name(hr).c_str());
      ddsd.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
      hr = d.pdd->CreateSurface(&ddsd, &d.pddsOff, nullptr);
      if (hr != DD_OK) {
        d.pddsOff = nullptr;
        VS_LOG_ERROR("CVSf::CreateOffscreenSurface: CreateSurface:%s\n", vs_name(hr).c_str());
        rc = VS_ERR;
        break;
      }
    }
    m_surfaceFormat = format;
    DumpDDSCaps(d.pddsOff);
    m_mode = 1;
    rc = BlackOutSurface(d.pddsOff, format);
    if (rc == VS_ERR) {
      VS_LOG_ERROR("%s%s%d\n", "CVSf::CreateOffscreenSurface:", " BlackOutSurface (offscreen): vsret: ", rc);
      break;
    }
  }
  if (rc != VS_OK) {
    for (auto& entry : m_devices) vs_destroy_device(entry.second);
    return rc;
  }
  return VS_OK;
}

int CVideoSurface::CreateOverlay(int width, int height, DxPixelFormat format) {
  DisplayDevice& d = m_devices.begin()->second;
  static const GUID zero{};
  GUID* guid = std::memcmp(&d.guid, &zero, sizeof(GUID)) != 0 ? &d.guid : nullptr;
  if (CreatePrimarySurface(guid, &d.pdd, &d.pddsPrim, &d.ddsdPrim, &m_primaryFormat) != VS_OK) {
    vs_log_error_number("CVideoSurface::CreateOverlay: CreatePrimarySurface: vsret: ", VS_ERR);
    return VS_ERR;
  }
  auto release_all = [this, &d]() {
    vs_release(m_pddsOver);
    vs_release(d.pddsPrim);
    vs_release(d.pdd);
  };
  std::memset(&m_ddsdOver, 0, sizeof(m_ddsdOver));
  m_ddsdOver.dwSize = sizeof(m_ddsdOver);
  m_ddsdOver.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_BACKBUFFERCOUNT | DDSD_PIXELFORMAT;
  m_ddsdOver.ddsCaps.dwCaps = DDSCAPS_COMPLEX | DDSCAPS_FLIP | DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY;
  m_ddsdOver.dwWidth = (uint32_t)width;
  m_ddsdOver.dwHeight = (uint32_t)height;
  m_ddsdOver.dwBackBufferCount = 1;
  int rc = SetPixelFormat(&m_ddsdOver, &format);
  if (rc != VS_OK) {
    vs_release(d.pddsPrim);
    vs_release(d.pdd);
    vs_log_error_number("CVideoSurface::CreateOverlay: SetPixelFormat: vsret: ", rc);
    return rc;
  }
  HRESULT hr = d.pdd->CreateSurface(&m_ddsdOver, &m_pddsOver, nullptr);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::CreateOverlay: CreateSurface buffered failed: ddret = %s\n", vs_name(hr).c_str());
    if (m_pddsOver != nullptr) vs_release(m_pddsOver);
    m_pddsOver = nullptr;
    std::memset(&m_ddsdOver, 0, sizeof(m_ddsdOver));
    m_ddsdOver.dwSize = sizeof(m_ddsdOver);
    m_ddsdOver.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    m_ddsdOver.ddsCaps.dwCaps = DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY;
    m_ddsdOver.dwWidth = (uint32_t)width;
    m_ddsdOver.dwHeight = (uint32_t)height;
    rc = SetPixelFormat(&m_ddsdOver, &format);
    if (rc != VS_OK) {
      release_all();
      vs_log_error_number("CVideoSurface::CreateOverlay: SetPixelFormat: vsret: ", rc);
      return rc;
    }
    hr = d.pdd->CreateSurface(&m_ddsdOver, &m_pddsOver, nullptr);
    if (hr != DD_OK) {
      m_pddsOver = nullptr;
      release_all();
      VS_LOG_ERROR("CVideoSurface::CreateOverlay: CreateSurface unbuffered failed: ddret = %s\n", vs_name(hr).c_str());
      return VS_ERR;
    }
  }
  m_overlayFormat = format;
  std::memset(&m_ddsdOver, 0, sizeof(m_ddsdOver));
  m_ddsdOver.dwSize = sizeof(m_ddsdOver);
  hr = m_pddsOver->GetSurfaceDesc(&m_ddsdOver);
  if (hr != DD_OK) {
    release_all();
    vs_log_error_name("CVideoSurface::CreateOverlay: m_pddsOver->GetSurfaceDesc failed: ddret = ", hr);
    return VS_ERR;
  }
  m_backBufferCount = (int32_t)m_ddsdOver.dwBackBufferCount;
  if (m_backBufferCount > 0) {
    hr = m_pddsOver->EnumAttachedSurfaces(this, EnumSurfacesCallback);
    if (hr != DD_OK) {
      release_all();
      VS_LOG_ERROR("CVideoSurface::CreateOverlay: m_pddsOver->EnumAttachedSurfaces failed: ddret = %s\n",
                   vs_name(hr).c_str());
      return VS_ERR;
    }
    m_surfaceFormat = m_overlayFormat;
  }
  DumpDDSCaps(m_pddsOver);
  if (d.pddsOff != nullptr) DumpDDSCaps(d.pddsOff);
  m_mode = 0;
  rc = BlackOutSurface(m_pddsOver, m_overlayFormat);
  if (rc != VS_OK) vs_log_error_number("CVideoSurface::CreateOverlay: BlackOutSurface failed: vsret = ", rc);
  if (d.pddsOff != nullptr) {
    rc = BlackOutSurface(d.pddsOff, m_surfaceFormat);
    if (rc != VS_OK)
      VS_LOG_ERROR("%s%s%d\n", "CVideoSurface::CreateOverlay: ", "BlackOutSurface (offscreen) failed: vsret = ", rc);
  }
  return VS_OK;
}

HRESULT CVideoSurface::EnumSurfacesCallback(IDirectDrawSurface* surface, DDSURFACEDESC*, void* context) {
  auto* vs = static_cast<CVideoSurface*>(context);
  if (vs == nullptr) {
    VS_LOG_ERROR("CVideoSurface::EnumSurfacesCallback: NULL pVs!!");
    return 0;
  }
  auto it = vs->m_devices.find((HMONITOR)0);
  if (it != vs->m_devices.end()) it->second.pddsOff = surface;
  return 1;
}

int CVideoSurface::SetupColorKey(uint32_t* key) {
  HDC dc = GetDC(m_hwnd);
  COLORREF nearest = vs_nearest_color(dc, RGB(8, 8, 8));
  ReleaseDC(m_hwnd, dc);
  uint32_t value = 0;
  if (DDColorMatch(m_devices.begin()->second.pddsPrim, nearest, &value) != VS_OK) return VS_ERR;
  m_colorKeyRef = nearest;
  *key = value;
  return VS_OK;
}

int CVideoSurface::DDColorMatch(IDirectDrawSurface* surface, COLORREF rgb, uint32_t* value) {
  if (surface == nullptr) return VS_ERR;
  HDC dc = 0;
  HRESULT hr = surface->GetDC(&dc);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::DDColorMatch: pdds->GetDC failed: %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  COLORREF saved = GetPixel(dc, 0, 0);
  SetPixel(dc, 0, 0, rgb);
  surface->ReleaseDC(dc);
  DDSURFACEDESC ddsd;
  std::memset(&ddsd, 0, sizeof(ddsd));
  ddsd.dwSize = sizeof(ddsd);
  hr = surface->Lock(nullptr, &ddsd, DDLOCK_WAIT, 0);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::DDColorMatch: pdds->Lock failed: %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  uint32_t bits = ddsd.ddpfPixelFormat.dwRGBBitCount;
  uint32_t word = 0;
  // The pixel is bits wide; read no more of the row than it holds.
  std::memcpy(&word, ddsd.lpSurface, bits >= 32 ? 4 : (bits + 7) / 8);
  if (bits != 32) word &= (1u << bits) - 1u;
  *value = word;
  hr = surface->Unlock(nullptr);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::DDColorMatch: pdds->Unlock failed: %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  hr = surface->GetDC(&dc);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::DDColorMatch: pdds->GetDC failed: %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  SetPixel(dc, 0, 0, saved);
  surface->ReleaseDC(dc);
  return VS_OK;
}

// --- locking and presentation ------------------------------------------------------------

int CVideoSurface::GetVidSurface(void** bits, int* pitch, DxPixelFormat* format) {
  if (pitch != nullptr) *pitch = 0;
  if (format != nullptr) *format = DXRGBNULL;
  if (m_mode == 1) {
    DisplayDevice* d = nullptr;
    if (m_devices.size() > 1) {
      auto it = m_devices.find(MonitorFromWindow(m_hwnd, MONITOR_DEFAULTTOPRIMARY));
      if (it != m_devices.end()) d = &it->second;
    } else if (!m_devices.empty()) {
      d = &m_devices.begin()->second;
    }
    if (d == nullptr || d->pddsOff == nullptr) return VS_NO_SURFACE;
    return GetOffscreenSurface(d->pddsOff, bits, pitch, format);
  }
  return GetOverlaySurface(bits, pitch, format);
}

int CVideoSurface::GetOverlaySurface(void** bits, int* pitch, DxPixelFormat* format) {
  if (m_devices.empty()) return VS_NO_SURFACE;
  IDirectDrawSurface* back = m_devices.begin()->second.pddsOff;
  if (back != nullptr) return GetOffscreenSurface(back, bits, pitch, format);
  if (m_pddsOver == nullptr) return VS_NO_SURFACE;
  HRESULT hr = m_pddsOver->IsLost();
  if (hr == DDERR_SURFACELOST) return VS_NO_SURFACE;
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::GetOverlaySurface: object invalid \n");
    return VS_DESTROY_SURFACE;
  }
  DDSURFACEDESC ddsd;
  std::memset(&ddsd, 0, sizeof(ddsd));
  ddsd.dwSize = sizeof(ddsd);
  hr = m_pddsOver->Lock(nullptr, &ddsd, DDLOCK_WAIT, 0);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::GetOverlaySurface: m_pddsOver->Lock failed: ddret = %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  m_locked = 1;
  if (format != nullptr) *format = m_overlayFormat;
  if (pitch != nullptr) *pitch = ddsd.lPitch;
  if (bits != nullptr) *bits = ddsd.lpSurface;
  return 1;
}

int CVideoSurface::GetOffscreenSurface(IDirectDrawSurface* surface, void** bits, int* pitch, DxPixelFormat* format) {
  HRESULT hr = surface->IsLost();
  if (hr == DDERR_SURFACELOST) {
    if (surface->Restore() != DD_OK) return VS_NO_SURFACE;
  } else if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::GetOffscreenSurface: object invalid\n");
    return VS_DESTROY_SURFACE;
  }
  DDSURFACEDESC ddsd;
  std::memset(&ddsd, 0, sizeof(ddsd));
  ddsd.dwSize = sizeof(ddsd);
  hr = surface->GetSurfaceDesc(&ddsd);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::GetOffscreenSurface: pddsOff->GetSurfaceDesc failed: ddret = %s\n",
                 vs_name(hr).c_str());
    return VS_ERR;
  }
  hr = surface->Lock(nullptr, &ddsd, DDLOCK_WAIT, 0);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::GetOffscreenSurface: pddsOff->Lock failed: ddret = %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  m_lockedSurf = surface;
  m_locked = 1;
  if (format != nullptr) *format = m_surfaceFormat;
  if (pitch != nullptr) *pitch = ddsd.lPitch;
  if (bits != nullptr) *bits = ddsd.lpSurface;
  return 1;
}

int CVideoSurface::ReleaseSurface(int present) {
  if (m_mode == 1)
    ReleaseOffscreenSurface();
  else
    ReleaseVidSurface(present);
  return VS_OK;
}

int CVideoSurface::ReleaseVidSurface(int flip) {
  if (!m_locked) return VS_OK;
  if (!m_devices.empty() && m_devices.begin()->second.pddsOff != nullptr) {
    int rc = ReleaseOffscreenSurface();
    if (rc != VS_OK) {
      vs_log_error_number("ReleaseOffscreenSurface failed: vsret = ", rc);
      return VS_ERR;
    }
    if (flip) {
      HRESULT hr = m_pddsOver->Flip(nullptr, DDFLIP_WAIT);
      if (hr != DD_OK) {
        VS_LOG_ERROR("CVideoSurface::ReleaseVidSurface: Flip failed: ddret = %s\n", vs_name(hr).c_str());
        return VS_ERR;
      }
    }
    return VS_OK;
  }
  HRESULT hr = m_pddsOver->Unlock(nullptr);
  if (hr != DD_OK) {
    VS_LOG_ERROR("CVideoSurface::ReleaseVidSurface: m_pddsOver->Unlock failed: ddret = %s\n", vs_name(hr).c_str());
    return VS_ERR;
  }
  m_locked = 0;
  return VS_OK;
}

int CVideoSurface::ReleaseOffscreenSurface() {
  if (m_locked && m_lockedSurf != nullptr) {
    HRESULT hr = m_lockedSurf->Unlock(nullptr);
    if (hr != DD_OK) {
      VS_LOG_ERROR("CVideoSurface::ReleaseOffscreenSurface: m_lockedSurf->Unlock failed: ddret = %s\n",
                   vs_name(hr).c_str());
      return VS_ERR;
    }
    m_lockedSurf = nullptr;
    m_locked = 0;
  }
  return VS_OK;
}

int CVideoSurface::UpdateSurface() {
  RECT r{0, 0, 0, 0};
  vs_window_rect(m_hwnd, &r);
  VS_LOG_TRACE("CVideoSurface::UpdateSurface: hwnd:%p rect: %d %d %d %d\n", (void*)(uintptr_t)m_hwnd, r.top, r.left,
               r.bottom, r.right);
  if (m_devices.empty()) return VS_NO_SURFACE;
  if (m_mode == 0) {
    if (std::memcmp(&r, &m_lastWndRect, sizeof(RECT)) == 0) return VS_OK;
    // Stored only once the overlay follows the window, so a failed update is tried again.
    int rc = UpdateOverlaySurface(m_devices.begin()->second.pddsPrim, &r);
    if (rc == VS_OK) m_lastWndRect = r;
    return rc;
  }
  if (m_devices.size() == 1) {
    DisplayDevice& d = m_devices.begin()->second;
    return UpdatePrimarySurface(d.pddsPrim, d.pddsOff, &r);
  }
  auto it = m_devices.find(MonitorFromRect(&r, MONITOR_DEFAULTTOPRIMARY));
  if (it == m_devices.end()) return UpdatePrimarySurface(nullptr, nullptr, &r);
  DisplayDevice& d = it->second;
  RECT desk{0, 0, 0, 0};
  GetWindowRect(GetDesktopWindow(), &desk);
  VS_LOG_TRACE("$$$deskRect->[t:%d b:%d l:%d r:%d] destRect->[t:%d b:%d l:%d r:%d] rcMon->[t:%d b:%d l:%d r:%d]\n",
               desk.top, desk.bottom, desk.left, desk.right, r.top, r.bottom, r.left, r.right, d.rcMon.top,
               d.rcMon.bottom, d.rcMon.left, d.rcMon.right);
  if (d.rcMon.left > desk.left) {
    r.left -= d.rcMon.left;
    r.right -= d.rcMon.left;
  } else if (d.rcMon.left < desk.left) {
    r.left += std::abs(d.rcMon.left);
    r.right += std::abs(d.rcMon.left);
  }
  if (d.rcMon.top > desk.top) {
    r.top -= d.rcMon.top;
    r.bottom -= d.rcMon.top;
  } else if (d.rcMon.top < desk.top) {
    r.top += std::abs(d.rcMon.top);
    r.bottom += std::abs(d.rcMon.top);
  }
  VS_LOG_TRACE("$$$destRect->[t:%d b:%d l:%d r:%d]\n\n", r.top, r.bottom, r.left, r.right);
  return UpdatePrimarySurface(d.pddsPrim, d.pddsOff, &r);
}

int CVideoSurface::UpdatePrimarySurface(IDirectDrawSurface* primary, IDirectDrawSurface* offscreen, const RECT* dest) {
  m_dstRect = *dest;
  if (primary == nullptr || offscreen == nullptr) return VS_NO_SURFACE;
  HRESULT hr = primary->Blt(&m_dstRect, offscreen, &m_srcRect, DDBLT_WAIT, nullptr);
  if (hr == DDERR_SURFACELOST) {
    VS_LOG_ERROR("CVideoSurface::UpdatePrimarySurface: Lost surface!! returning VS_DESTROY_SURFACE...\n");
    return VS_DESTROY_SURFACE;
  }
  if (hr != DD_OK) {
    VS_LOG_ERROR(
        "CVideoSurface::UpdatePrimarySurface: Blt returned an error...\n\tpddsPrim: 0x%08" PRIxPTR
        "\n\t&m_srcRect:: 0x%08" PRIxPTR "\n\t&m_dstRect: 0x%08" PRIxPTR
        "\n\tm_srcRect.left = %d\n\tm_srcRect.top = %d\n\tm_srcRect.right = %d\n\tm_srcRect.bottom = %d\n"
        "\tm_dstRect.left = %d\n\tm_dstRect.top = %d\n\tm_dstRect.right = %d\n\tm_dstRect.bottom = %d\n"
        "\tddret = %s\n",
        (uintptr_t)primary, (uintptr_t)&m_srcRect, (uintptr_t)&m_dstRect, m_srcRect.left, m_srcRect.top,
        m_srcRect.right, m_srcRect.bottom, m_dstRect.left, m_dstRect.top, m_dstRect.right, m_dstRect.bottom,
        vs_name(hr).c_str());
    return VS_ERR;
  }
  return VS_OK;
}

int CVideoSurface::UpdateOverlaySurface(IDirectDrawSurface* primary, const RECT* dest) {
  VS_LOG_DEBUG("UpdateOverlaySurface: destRect t=%d b=%d r=%d l=%d w=%d h=%d\n", dest->top, dest->bottom,
               dest->right, dest->left, dest->right - dest->left, dest->bottom - dest->top);
  m_dstRect = *dest;
  if (m_hwnd != 0) {
    RECT d{0, 0, 0, 0};
    GetWindowRect(GetDesktopWindow(), &d);
    if (m_dstRect.top < 0) m_dstRect.top = 0;
    if (m_dstRect.left < 0) m_dstRect.left = 0;
    if (m_dstRect.right > d.right) m_dstRect.right = d.right;
    if (m_dstRect.bottom > d.bottom) m_dstRect.bottom = d.bottom;
  }
  bool hidden = (m_dstRect.left <= 0 && m_dstRect.top <= 0 && m_dstRect.right <= 0 && m_dstRect.bottom <= 0) ||
                m_dstRect.right < m_dstRect.left || m_dstRect.bottom < m_dstRect.top;
  if (m_pddsOver == nullptr) return VS_NO_SURFACE;
  DDOVERLAYFX fx;
  std::memset(&fx, 0, sizeof(fx));
  fx.dwSize = sizeof(fx);
  fx.dckDestColorkey.dwColorSpaceLowValue = m_colorKey;
  fx.dckDestColorkey.dwColorSpaceHighValue = m_colorKey;
  HRESULT hr;
  if (hidden) {
    RECT tiny{0, 0, 1, 1};
    hr = m_pddsOver->UpdateOverlay(&m_srcRect, primary, &tiny, DDOVER_HIDE | DDOVER_KEYDESTOVERRIDE, &fx);
  } else {
    hr = m_pddsOver->UpdateOverlay(&m_srcRect, primary, &m_dstRect, DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx);
  }
  if (hr == DDERR_SURFACELOST) {
    VS_LOG_ERROR("CVideoSurface::UpdateSurface: Lost surface!! returning VS_DESTROY_SURFACE...\n");
    return VS_DESTROY_SURFACE;
  }
  if (hr != DD_OK) {
    VS_LOG_ERROR(
        "CVideoSurface::UpdateOverlaySurface: UpdateOverlay returned an error...\n\tpddsPrim: 0x%08" PRIxPTR
        "\n\t&m_srcRect:: 0x%08" PRIxPTR "\n\t&m_dstRect: 0x%08" PRIxPTR "\n\t&ddovfx: 0x%08" PRIxPTR
        "\n\tm_srcRect.left = %d\n\tm_srcRect.top = %d\n\tm_srcRect.right = %d\n\tm_srcRect.bottom = %d\n"
        "\tm_dstRect.left = %d\n\tm_dstRect.top = %d\n\tm_dstRect.right = %d\n\tm_dstRect.bottom = %d\n"
        "\tddret = %s\n",
        (uintptr_t)primary, (uintptr_t)&m_srcRect, (uintptr_t)&m_dstRect, (uintptr_t)&fx, m_srcRect.left,
        m_srcRect.top, m_srcRect.right, m_srcRect.bottom, m_dstRect.left, m_dstRect.top, m_dstRect.right,
        m_dstRect.bottom, vs_name(hr).c_str());
    return VS_ERR;
  }
  return VS_OK;
}

// --- capability logs ---------------------------------------------------------------------

namespace {

struct VsFlagName {
  uint32_t bit;
  const char* text;
};

const VsFlagName kDriverFlags[] = {
    {DDCAPS_3D, "\tDDCAPS_3D set\n"},
    {DDCAPS_ALIGNBOUNDARYDEST, "\tDDCAPS_ALIGNBOUNDARYDEST set\n"},
    {DDCAPS_ALIGNBOUNDARYSRC, "\tDDCAPS_ALIGNBOUNDARYSRC set\n"},
    {DDCAPS_ALIGNSIZEDEST, "\tDDCAPS_ALIGNSIZEDEST set\n"},
    {DDCAPS_ALIGNSIZESRC, "\tDDCAPS_ALIGNSIZESRC set\n"},
    {DDCAPS_ALIGNSTRIDE, "\tDDCAPS_ALIGNSTRIDE set\n"},
    {DDCAPS_ALPHA, "\tDDCAPS_ALPHA set\n"},
    {DDCAPS_BANKSWITCHED, "\tDDCAPS_BANKSWITCHED set\n"},
    {DDCAPS_BLT, "\tDDCAPS_BLT set\n"},
    {DDCAPS_BLTCOLORFILL, "\tDDCAPS_BLTCOLORFILL set\n"},
    {DDCAPS_BLTDEPTHFILL, "\tDDCAPS_BLTDEPTHFILL set\n"},
    {DDCAPS_BLTFOURCC, "\tDDCAPS_BLTFOURCC set\n"},
    {DDCAPS_BLTQUEUE, "\tDDCAPS_BLTQUEUE set\n"},
    {DDCAPS_BLTSTRETCH, "\tDDCAPS_BLTSTRETCH set\n"},
    {DDCAPS_CANBLTSYSMEM, "\tDDCAPS_CANBLTSYSMEM set\n"},
    {DDCAPS_CANCLIP, "\tDDCAPS_CANCLIP set\n"},
    {DDCAPS_CANCLIPSTRETCHED, "\tDDCAPS_CANCLIPSTRETCHED set\n"},
    {DDCAPS_COLORKEY, "\tDDCAPS_COLORKEY set\n"},
    {DDCAPS_COLORKEYHWASSIST, "\tDDCAPS_COLORKEYHWASSIST set\n"},
    {DDCAPS_GDI, "\tDDCAPS_GDI set\n"},
    {DDCAPS_NOHARDWARE, "\tDDCAPS_NOHARDWARE set\n"},
    {DDCAPS_OVERLAY, "\tDDCAPS_OVERLAY set\n"},
    {DDCAPS_OVERLAYCANTCLIP, "\tDDCAPS_OVERLAYCANTCLIP set\n"},
    {DDCAPS_OVERLAYFOURCC, "\tDDCAPS_OVERLAYFOURCC set\n"},
    {DDCAPS_OVERLAYSTRETCH, "\tDDCAPS_OVERLAYSTRETCH set\n"},
    {DDCAPS_PALETTE, "\tDDCAPS_PALETTE set\n"},
    {DDCAPS_PALETTEVSYNC, "\tDDCAPS_PALETTEVSYNC set\n"},
    {DDCAPS_READSCANLINE, "\tDDCAPS_READSCANLINE set\n"},
    {DDCAPS_VBI, "\tDDCAPS_VBI set\n"},
    {DDCAPS_ZBLTS, "\tDDCAPS_ZBLTS set\n"},
    {DDCAPS_ZOVERLAYS, "\tDDCAPS_ZOVERLAYS set\n"},
};

const VsFlagName kDriverFlags2[] = {
    {DDCAPS2_CERTIFIED, "\tDDCAPS2_CERTIFIED set\n"},
    {DDCAPS2_NO2DDURING3DSCENE, "\tDDCAPS2_NO2DDURING3DSCENE set\n"},
};

const VsFlagName kSurfaceFlags[] = {
    {DDSCAPS_ALLOCONLOAD, "\tDDSCAPS_ALLOCONLOAD set\n"},
    {DDSCAPS_ALPHA, "\tDDSCAPS_ALPHA set\n"},
    {DDSCAPS_BACKBUFFER, "\tDDSCAPS_BACKBUFFER set\n"},
    {DDSCAPS_COMPLEX, "\tDDSCAPS_COMPLEX set\n"},
    {DDSCAPS_FLIP, "\tDDSCAPS_FLIP set\n"},
    {DDSCAPS_FRONTBUFFER, "\tDDSCAPS_FRONTBUFFER set\n"},
    {DDSCAPS_HWCODEC, "\tDDSCAPS_HWCODEC set\n"},
    {DDSCAPS_LIVEVIDEO, "\tDDSCAPS_LIVEVIDEO set\n"},
    {DDSCAPS_MIPMAP, "\tDDSCAPS_MIPMAP set\n"},
    {DDSCAPS_MODEX, "\tDDSCAPS_MODEX set\n"},
    {DDSCAPS_OFFSCREENPLAIN, "\tDDSCAPS_OFFSCREENPLAIN set\n"},
    {DDSCAPS_OVERLAY, "\tDDSCAPS_OVERLAY set\n"},
    {DDSCAPS_OWNDC, "\tDDSCAPS_OWNDC set\n"},
    {DDSCAPS_PALETTE, "\tDDSCAPS_PALETTE set\n"},
    {DDSCAPS_PRIMARYSURFACE, "\tDDSCAPS_PRIMARYSURFACE set\n"},
    {DDSCAPS_SYSTEMMEMORY, "\tDDSCAPS_SYSTEMMEMORY set\n"},
    {DDSCAPS_TEXTURE, "\tDDSCAPS_TEXTURE set\n"},
    {DDSCAPS_VIDEOMEMORY, "\tDDSCAPS_VIDEOMEMORY set\n"},
    {DDSCAPS_VISIBLE, "\tDDSCAPS_VISIBLE set\n"},
    {DDSCAPS_WRITEONLY, "\tDDSCAPS_WRITEONLY set\n"},
    {DDSCAPS_ZBUFFER, "\tDDSCAPS_ZBUFFER set\n"},
};

void vs_append_flags(std::string& text, uint32_t word, const VsFlagName* flags, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (word & flags[i].bit) text += flags[i].text;
}

}  // namespace

int CVideoSurface::DumpDDCaps(IDirectDraw* pdd) {
  if (pdd == nullptr) return VS_ERR;
  DDCAPS caps;
  std::memset(&caps, 0, sizeof(caps));
  caps.dwSize = sizeof(caps);
  HRESULT hr = pdd->GetCaps(&caps, nullptr);
  std::string text = "Direct Draw Driver Caps (ddret: " + vs_name(hr) + "):\n";
  if (hr == DD_OK) {
    vs_append_flags(text, caps.dwCaps, kDriverFlags, sizeof(kDriverFlags) / sizeof(kDriverFlags[0]));
    vs_append_flags(text, caps.dwCaps2, kDriverFlags2, sizeof(kDriverFlags2) / sizeof(kDriverFlags2[0]));
  }
  VS_LOG_INFO("%s\n", text.c_str());
  return VS_OK;
}

int CVideoSurface::DumpDDSCaps(IDirectDrawSurface* surface) {
  if (surface == nullptr) return VS_ERR;
  DDSCAPS caps{0};
  HRESULT hr = surface->GetCaps(&caps);
  std::string text = "Direct Draw Surface Caps (ddret: " + vs_name(hr) + "):\n";
  if (hr == DD_OK) vs_append_flags(text, caps.dwCaps, kSurfaceFlags, sizeof(kSurfaceFlags) / sizeof(kSurfaceFlags[0]));
  VS_LOG_INFO("%s\n", text.c_str());
  return VS_OK;
}

// --- the renderer's handle ---------------------------------------------------------------

namespace {

uint32_t vs_surface_type(DxPixelFormat f) {
  switch (f) {
    case DXRGB555: return ZELDXV_RGB555;
    case DXRGB24: return ZELDXV_RGB888;
    case DXRGB565: return ZELDXV_RGB565;
    case DXYUY2: return ZELDXV_YUY2;
    case DXYV12: return ZELDXV_YV12;
    case DXUYVY: return ZELDXV_UYVY;
    case DXRGB32: return ZELDXV_RGB8888;
    default: return ZELDXV_NULL;
  }
}

void vs_masks(const uint32_t* supported, uint32_t* yuv, uint32_t* rgb) {
  if (supported == nullptr) {
    *yuv = 0xFFFFFFFFu;
    *rgb = 0xFFFFFFFFu;
    return;
  }
  *yuv = 0;
  *rgb = 0;
  for (const uint32_t* t = supported; *t != ZELDXV_NULL; t++) {
    switch (*t) {
      case ZELDXV_YUY2: *yuv |= 1; break;
      case ZELDXV_UYVY: *yuv |= 2; break;
      case ZELDXV_RGB555: *rgb |= 1 | 2 | 4 | 8; break;
      case ZELDXV_RGB565: *rgb |= 2 | 4 | 8; break;
      case ZELDXV_RGB888: *rgb |= 4 | 8; break;
      case ZELDXV_RGB8888: *rgb |= 8; break;
      default: break;
    }
  }
}

// Takes the object out of the handle under the lock, so the window procedure never reads
// a colour key of an object being deleted.
void vs_drop_surf(VidSurf* vs) {
  CVideoSurface* surf;
  {
    std::lock_guard<std::mutex> guard(vs->lock);
    surf = vs->surf;
    vs->surf = nullptr;
  }
  delete surf;
}

}  // namespace

int vid_surf_alloc(VidSurf** holder, uint8_t yuv_over, uint8_t yuv_off, uint8_t rgb_over, uint8_t rgb_off,
                   uint8_t mmon) {
  if (holder == nullptr || *holder != nullptr) return OV_INVALID_PARAMS;
  auto* vs = new (std::nothrow) VidSurf();
  if (vs == nullptr) return OV_NO_MEM;
  vs->yuv_over = yuv_over;
  vs->yuv_off = yuv_off;
  vs->rgb_over = rgb_over;
  vs->rgb_off = rgb_off;
  vs->mmon = mmon;
  *holder = vs;
  return OV_OK;
}

int vid_surf_create(VidSurf** holder, HWND window, int width, int height, const uint32_t* supported,
                    uint8_t yuv_over, uint8_t yuv_off, uint8_t rgb_over, uint8_t rgb_off, uint8_t mmon) {
  if (holder == nullptr) return OV_INVALID_PARAMS;
  int rv = vid_surf_alloc(holder, yuv_over, yuv_off, rgb_over, rgb_off, mmon);
  if (!ZEL_ASSERT(!rv)) return rv;
  VidSurf* vs = *holder;
  vs->hwnd = window;
  vs->width = width;
  vs->height = height;
  if (supported != nullptr) {
    uint32_t n = 0;
    while (supported[n] != ZELDXV_NULL) n++;
    vs->supported = static_cast<uint32_t*>(zel_malloc((n + 1) * (uint32_t)sizeof(uint32_t)));
    if (vs->supported == nullptr) {
      vid_surf_destroy(holder);
      return OV_NO_MEM;
    }
    std::memcpy(vs->supported, supported, (n + 1) * sizeof(uint32_t));
  }
  rv = vid_surf_create_surf(holder);
  if (rv != 0) {
    vid_surf_destroy(holder);
    *holder = nullptr;
    return rv == OV_NOT_SUPPORTED ? OV_ERROR : rv;
  }
  return OV_OK;
}

int vid_surf_destroy(VidSurf** holder) {
  if (holder == nullptr) return OV_INVALID_PARAMS;
  VidSurf* vs = *holder;
  if (vs == nullptr) return OV_OK;
  vs_drop_surf(vs);
  zel_free(vs->supported);
  delete vs;
  *holder = nullptr;
  return OV_OK;
}

int vid_surf_create_surf(VidSurf** holder) {
  if (holder == nullptr || *holder == nullptr || (*holder)->surf != nullptr) return OV_INVALID_PARAMS;
  VidSurf* vs = *holder;
  // Once the desktop refused DirectDraw, its message box is not shown again for each picture.
  if (vs->shallow_desktop) return OV_NOT_SUPPORTED;
  RECT src{0, 0, vs->width, vs->height};
  RECT wnd{0, 0, 0, 0};
  vs_window_rect(vs->hwnd, &wnd);
  auto* surf = new (std::nothrow) CVideoSurface(vs->hwnd, &src, &wnd, vs->mmon);
  if (surf == nullptr) return OV_NO_MEM;
  uint32_t yuv, rgb;
  vs_masks(vs->supported, &yuv, &rgb);
  int rc = surf->CreateVidSurface(vs->width, vs->height, vs->yuv_over ? yuv : 0, vs->rgb_over ? rgb : 0,
                                  vs->yuv_off ? yuv : 0, vs->rgb_off ? rgb : 0);
  int result = OV_OK;
  if (rc == NO_DDRAW) {
    result = OV_ERROR;
    if (surf->m_primaryBpp < 16) {
      vs->shallow_desktop = 1;
      result = OV_NOT_SUPPORTED;
    }
    delete surf;
  } else {
    {
      std::lock_guard<std::mutex> guard(vs->lock);
      vs->surf = surf;
    }
    if (vs->supported != nullptr) {
      uint32_t type = 0;
      result = vid_surf_get_attributes(holder, nullptr, nullptr, nullptr, &type);
      if (result == 0) {
        vs->supported[0] = type;
        vs->supported[1] = ZELDXV_NULL;
      }
    }
  }
  RedrawWindow(vs->hwnd, nullptr, 0, RDW_INVALIDATE);
  return result;
}

int vid_surf_write_video(VidSurf** holder, const uint8_t* picture, uint32_t size) {
  if (holder == nullptr || *holder == nullptr) return OV_INVALID_PARAMS;
  VidSurf* vs = *holder;
  if (vs->surf == nullptr) {
    int rv = vid_surf_create_surf(holder);
    if (rv == OV_NOT_SUPPORTED) return rv;
    if (rv != 0) {
      ZEL_ASSERT(!rv);
      VS_LOG_ERROR("vid_surf_write_video: vid_surf_create_surf failed.\n");
      return rv;
    }
    VS_LOG_DEBUG("vid_surf_write_video: recreated surface.\n");
  }
  void* bits = nullptr;
  int pitch = 0;
  DxPixelFormat format = DXRGBNULL;
  if (vs->surf->GetVidSurface(&bits, &pitch, &format) != 1) {
    vs_drop_surf(vs);
    int rv = vid_surf_create_surf(holder);
    if (rv != 0) return rv;
    if (vs->surf->GetVidSurface(&bits, &pitch, &format) != 1) return OV_ERROR;
  }
  // Never more than the locked surface holds, whatever size the caller worked out.
  uint64_t room = (uint64_t)(pitch > 0 ? pitch : 0) * (uint64_t)(vs->height > 0 ? vs->height : 0);
  if (bits != nullptr && picture != nullptr) std::memcpy(bits, picture, (size_t)std::min<uint64_t>(size, room));
  vs->surf->ReleaseSurface(size != 0);
  int rc = vs->surf->UpdateSurface();
  if (rc == VS_OK) return OV_OK;
  if (rc == VS_DESTROY_SURFACE) vs_drop_surf(vs);
  ZEL_ASSERT(rc == VS_OK);
  return OV_ERROR;
}

int vid_surf_update(VidSurf** holder) {
  if (holder == nullptr || *holder == nullptr) return OV_INVALID_PARAMS;
  VidSurf* vs = *holder;
  int rv = 0;
  if (vs->surf == nullptr) {
    rv = vid_surf_create_surf(holder);
    if (rv == OV_NOT_SUPPORTED) return rv;
    if (rv != 0) {
      ZEL_ASSERT(!rv);
      VS_LOG_ERROR("vid_surf_update: vid_surf_create_surf failed.\n");
    } else {
      VS_LOG_DEBUG("vid_surf_update: recreated surface.\n");
    }
    if (vs->surf == nullptr) return rv;
  }
  int rc = vs->surf->UpdateSurface();
  if (rc == VS_OK) return OV_OK;
  if (rc == VS_DESTROY_SURFACE) vs_drop_surf(vs);
  return OV_ERROR;
}

int vid_surf_get_attributes(VidSurf** holder, int* width, int* height, int* pitch, uint32_t* type) {
  auto zero = [&]() {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    if (pitch != nullptr) *pitch = 0;
  };
  if (holder == nullptr) {
    if (type != nullptr) *type = 0;
    zero();
    return OV_INVALID_PARAMS;
  }
  VidSurf* vs = *holder;
  if (vs == nullptr) {
    zero();
    return OV_INVALID_PARAMS;
  }
  if (vs->surf == nullptr) {
    VS_LOG_DEBUG("vid_surf_get_attributes: recreating surface...\n");
    int rv = vid_surf_create_surf(holder);
    if (rv != 0) {
      ZEL_ASSERT(!rv);
      VS_LOG_ERROR("vid_surf_get_attributes: vid_surf_create_surf() failed.\n");
    } else {
      VS_LOG_DEBUG("vid_surf_get_attributes: created a new surface.\n");
    }
    if (vs->surf == nullptr) {
      zero();
      return rv == OV_NOT_SUPPORTED ? rv : OV_ERROR;
    }
  }
  void* bits = nullptr;
  int p = 0;
  DxPixelFormat format = DXRGBNULL;
  if (vs->surf->GetVidSurface(&bits, &p, &format) != 1) {
    if (width != nullptr) *width = vs->width;
    if (height != nullptr) *height = vs->height;
    if (pitch != nullptr) *pitch = 0;
    return OV_ERROR;
  }
  vs->surf->ReleaseSurface(0);
  if (type != nullptr) *type = vs_surface_type(format);
  if (width != nullptr) *width = vs->width;
  if (height != nullptr) *height = vs->height;
  if (pitch != nullptr) *pitch = p;
  return OV_OK;
}

int vid_surf_get_color_key(VidSurf** holder, COLORREF* key) {
  if (holder == nullptr || key == nullptr) return OV_INVALID_PARAMS;
  VidSurf* vs = *holder;
  if (vs == nullptr) {
    *key = 0;
    return OV_OK;
  }
  std::lock_guard<std::mutex> guard(vs->lock);
  *key = vs->surf != nullptr ? vs->surf->m_colorKeyRef : 0;
  return OV_OK;
}
