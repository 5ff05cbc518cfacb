#include "platform/win_ddraw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "platform/win_gdi_internal.h"

namespace {

constexpr uint32_t kFourccYuy2 = 0x32595559u;
constexpr uint32_t kFourccUyvy = 0x59565955u;
constexpr uint32_t kFourccYv12 = 0x32315659u;
constexpr uint32_t kPalette8 = 0x8u;  // an 8-bit palettised desktop
constexpr uint32_t kPaletteIndexed8 = 0x20u;

bool ddraw_format_is_rgb(uint32_t code) {
  return code == 0x555u || code == 0x565u || code == 0x888u || code == 0x8888u;
}

bool ddraw_format_is_packed_yuv(uint32_t code) {
  return code == kFourccYuy2 || code == kFourccUyvy;
}

uint32_t ddraw_format_bpp(uint32_t code) {
  switch (code) {
    case kPalette8: return 8;
    case 0x555u: case 0x565u: case kFourccYuy2: case kFourccUyvy: return 16;
    case kFourccYv12: return 8;  // the luma plane; the chroma planes follow it
    case 0x888u: return 24;
    case 0x8888u: return 32;
    default: return 0;
  }
}

uint32_t ddraw_format_from_pixel_format(const DDPIXELFORMAT& pf) {
  if (pf.dwFlags & DDPF_FOURCC) {
    if (pf.dwFourCC == kFourccYuy2 || pf.dwFourCC == kFourccUyvy || pf.dwFourCC == kFourccYv12)
      return pf.dwFourCC;
    return 0;
  }
  if (!(pf.dwFlags & DDPF_RGB)) return 0;
  switch (pf.dwRGBBitCount) {
    case 16:
      if (pf.dwRBitMask == 0x7C00u && pf.dwGBitMask == 0x3E0u && pf.dwBBitMask == 0x1Fu) return 0x555u;
      if (pf.dwRBitMask == 0xF800u && pf.dwGBitMask == 0x7E0u && pf.dwBBitMask == 0x1Fu) return 0x565u;
      return 0;
    case 24:
    case 32:
      if (pf.dwRBitMask != 0xFF0000u || pf.dwGBitMask != 0xFF00u || pf.dwBBitMask != 0xFFu) return 0;
      return pf.dwRGBBitCount == 24 ? 0x888u : 0x8888u;
    default:
      return 0;
  }
}

void ddraw_pixel_format_of(uint32_t code, DDPIXELFORMAT* pf) {
  std::memset(pf, 0, sizeof(*pf));
  pf->dwSize = sizeof(*pf);
  if (code == kFourccYuy2 || code == kFourccUyvy || code == kFourccYv12) {
    pf->dwFlags = DDPF_FOURCC | DDPF_YUV;
    pf->dwFourCC = code;
    pf->dwRGBBitCount = code == kFourccYv12 ? 12 : 16;
    return;
  }
  pf->dwFlags = DDPF_RGB;
  pf->dwRGBBitCount = ddraw_format_bpp(code);
  switch (code) {
    case kPalette8: pf->dwFlags |= kPaletteIndexed8; break;
    case 0x555u: pf->dwRBitMask = 0x7C00u; pf->dwGBitMask = 0x3E0u; pf->dwBBitMask = 0x1Fu; break;
    case 0x565u: pf->dwRBitMask = 0xF800u; pf->dwGBitMask = 0x7E0u; pf->dwBBitMask = 0x1Fu; break;
    default: pf->dwRBitMask = 0xFF0000u; pf->dwGBitMask = 0xFF00u; pf->dwBBitMask = 0xFFu; break;
  }
}

uint8_t ddraw_clamp(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

uint32_t ddraw_yuv_to_rgb(int y, int u, int v) {
  int c = y - 16, d = u - 128, e = v - 128;
  uint32_t r = ddraw_clamp((298 * c + 409 * e + 128) >> 8);
  uint32_t g = ddraw_clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
  uint32_t b = ddraw_clamp((298 * c + 516 * d + 128) >> 8);
  return (r << 16) | (g << 8) | b;
}

// Raw pixel values of RGB formats and 0x00RRGGBB, widening by shifting as a display does.
uint32_t ddraw_raw_to_rgb(uint32_t code, uint32_t raw) {
  switch (code) {
    case 0x555u:
      return (((raw >> 10) & 0x1Fu) << 19) | (((raw >> 5) & 0x1Fu) << 11) | ((raw & 0x1Fu) << 3);
    case 0x565u:
      return (((raw >> 11) & 0x1Fu) << 19) | (((raw >> 5) & 0x3Fu) << 10) | ((raw & 0x1Fu) << 3);
    case kPalette8:
      return raw * 0x010101u;  // a grey ramp stands in for the palette
    default:
      return raw & 0xFFFFFFu;
  }
}

uint32_t ddraw_rgb_to_raw(uint32_t code, uint32_t rgb) {
  uint32_t r = (rgb >> 16) & 0xFFu, g = (rgb >> 8) & 0xFFu, b = rgb & 0xFFu;
  switch (code) {
    case 0x555u: return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    case 0x565u: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    case kPalette8: return (r + g + b) / 3;
    default: return rgb & 0xFFFFFFu;
  }
}

struct DdPlane {
  uint32_t code = 0;
  uint32_t width = 0, height = 0;
  int32_t pitch = 0;
  std::vector<uint8_t> bytes;
};

uint32_t ddraw_read_raw(const DdPlane& p, uint32_t x, uint32_t y) {
  const uint8_t* row = p.bytes.data() + (size_t)y * (size_t)p.pitch;
  switch (ddraw_format_bpp(p.code)) {
    case 8: return row[x];
    case 16: return (uint32_t)row[2 * x] | ((uint32_t)row[2 * x + 1] << 8);
    case 24: return (uint32_t)row[3 * x] | ((uint32_t)row[3 * x + 1] << 8) | ((uint32_t)row[3 * x + 2] << 16);
    default:
      return (uint32_t)row[4 * x] | ((uint32_t)row[4 * x + 1] << 8) | ((uint32_t)row[4 * x + 2] << 16) |
             ((uint32_t)row[4 * x + 3] << 24);
  }
}

uint32_t ddraw_read_rgb(const DdPlane& p, uint32_t x, uint32_t y) {
  const uint8_t* row = p.bytes.data() + (size_t)y * (size_t)p.pitch;
  if (p.code == kFourccYuy2 || p.code == kFourccUyvy) {
    const uint8_t* q = row + (x / 2) * 4;
    bool yuy2 = p.code == kFourccYuy2;
    int luma = yuy2 ? q[(x & 1) ? 2 : 0] : q[(x & 1) ? 3 : 1];
    int u = yuy2 ? q[1] : q[0];
    int v = yuy2 ? q[3] : q[2];
    return ddraw_yuv_to_rgb(luma, u, v);
  }
  if (p.code == kFourccYv12) {
    size_t luma_bytes = (size_t)p.pitch * p.height;
    size_t chroma_pitch = (size_t)p.pitch / 2;
    size_t chroma_rows = (p.height + 1) / 2;
    const uint8_t* vplane = p.bytes.data() + luma_bytes;
    const uint8_t* uplane = vplane + chroma_pitch * chroma_rows;
    size_t at = (y / 2) * chroma_pitch + x / 2;
    return ddraw_yuv_to_rgb(row[x], uplane[at], vplane[at]);
  }
  return ddraw_raw_to_rgb(p.code, ddraw_read_raw(p, x, y));
}

// Pixels of row y at the columns given, as 0x00RRGGBB: ddraw_read_rgb with the format's
// choice made once per row rather than once per pixel.
void ddraw_read_row_rgb(const DdPlane& p, uint32_t y, const uint32_t* columns, size_t n, uint32_t* out) {
  const uint8_t* row = p.bytes.data() + (size_t)y * (size_t)p.pitch;
  switch (p.code) {
    case kFourccYuy2:
    case kFourccUyvy: {
      const bool yuy2 = p.code == kFourccYuy2;
      const int luma0 = yuy2 ? 0 : 1, luma1 = yuy2 ? 2 : 3, u_at = yuy2 ? 1 : 0, v_at = yuy2 ? 3 : 2;
      for (size_t i = 0; i < n; i++) {
        const uint8_t* q = row + (columns[i] / 2) * 4;
        out[i] = ddraw_yuv_to_rgb(q[(columns[i] & 1) ? luma1 : luma0], q[u_at], q[v_at]);
      }
      return;
    }
    case kFourccYv12: {
      size_t chroma_pitch = (size_t)p.pitch / 2;
      const uint8_t* vplane = p.bytes.data() + (size_t)p.pitch * p.height;
      const uint8_t* uplane = vplane + chroma_pitch * ((p.height + 1) / 2);
      size_t chroma_row = (y / 2) * chroma_pitch;
      for (size_t i = 0; i < n; i++) {
        size_t at = chroma_row + columns[i] / 2;
        out[i] = ddraw_yuv_to_rgb(row[columns[i]], uplane[at], vplane[at]);
      }
      return;
    }
    case 0x8888u:
      for (size_t i = 0; i < n; i++) {
        uint32_t v;
        std::memcpy(&v, row + 4 * (size_t)columns[i], 4);
        out[i] = v & 0xFFFFFFu;
      }
      return;
    case 0x888u:
      for (size_t i = 0; i < n; i++) {
        const uint8_t* q = row + 3 * (size_t)columns[i];
        out[i] = (uint32_t)q[0] | ((uint32_t)q[1] << 8) | ((uint32_t)q[2] << 16);
      }
      return;
    case 0x555u:
    case 0x565u:
      for (size_t i = 0; i < n; i++) {
        const uint8_t* q = row + 2 * (size_t)columns[i];
        out[i] = ddraw_raw_to_rgb(p.code, (uint32_t)q[0] | ((uint32_t)q[1] << 8));
      }
      return;
    default:
      for (size_t i = 0; i < n; i++) out[i] = ddraw_read_rgb(p, columns[i], y);
      return;
  }
}

// Pixels x0 to x0 + n - 1 of row y as 0x00RRGGBB; a packed YUV pair's chroma is worked out
// once for both of its pixels.
void ddraw_read_span_rgb(const DdPlane& p, uint32_t y, uint32_t x0, size_t n, uint32_t* out) {
  if (p.code == 0x8888u) {
    std::memcpy(out, p.bytes.data() + (size_t)y * (size_t)p.pitch + (size_t)x0 * 4, n * 4);
    for (size_t i = 0; i < n; i++) out[i] &= 0xFFFFFFu;
    return;
  }
  if (!ddraw_format_is_packed_yuv(p.code) || (x0 & 1) || (n & 1)) {
    std::vector<uint32_t> columns(n);
    for (size_t i = 0; i < n; i++) columns[i] = x0 + (uint32_t)i;
    ddraw_read_row_rgb(p, y, columns.data(), n, out);
    return;
  }
  const bool yuy2 = p.code == kFourccYuy2;
  const uint8_t* q = p.bytes.data() + (size_t)y * (size_t)p.pitch + (size_t)x0 * 2;
  for (size_t i = 0; i < n; i += 2, q += 4) {
    int y0 = (yuy2 ? q[0] : q[1]) - 16, y1 = (yuy2 ? q[2] : q[3]) - 16;
    int d = (yuy2 ? q[1] : q[0]) - 128, e = (yuy2 ? q[3] : q[2]) - 128;
    int rc = 409 * e + 128, gc = -100 * d - 208 * e + 128, bc = 516 * d + 128;
    int l0 = 298 * y0, l1 = 298 * y1;
    out[i] = ((uint32_t)ddraw_clamp((l0 + rc) >> 8) << 16) | ((uint32_t)ddraw_clamp((l0 + gc) >> 8) << 8) |
             ddraw_clamp((l0 + bc) >> 8);
    out[i + 1] = ((uint32_t)ddraw_clamp((l1 + rc) >> 8) << 16) | ((uint32_t)ddraw_clamp((l1 + gc) >> 8) << 8) |
                 ddraw_clamp((l1 + bc) >> 8);
  }
}

// Whether row y of the plane holds the same bytes as in an earlier copy of it (chroma too).
bool ddraw_row_same(const DdPlane& p, const std::vector<uint8_t>& earlier, uint32_t y) {
  if (earlier.size() != p.bytes.size()) return false;
  size_t at = (size_t)y * (size_t)p.pitch;
  if (std::memcmp(p.bytes.data() + at, earlier.data() + at, (size_t)p.pitch) != 0) return false;
  if (p.code != kFourccYv12) return true;
  size_t chroma_pitch = (size_t)p.pitch / 2, luma_bytes = (size_t)p.pitch * p.height;
  size_t vrow = luma_bytes + (y / 2) * chroma_pitch;
  size_t urow = vrow + chroma_pitch * ((p.height + 1) / 2);
  return std::memcmp(p.bytes.data() + vrow, earlier.data() + vrow, chroma_pitch) == 0 &&
         std::memcmp(p.bytes.data() + urow, earlier.data() + urow, chroma_pitch) == 0;
}

bool ddraw_rect_equal(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool ddraw_rect_valid(const RECT& r) { return r.left < r.right && r.top < r.bottom; }

RECT ddraw_intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (!ddraw_rect_valid(r)) r = RECT{0, 0, 0, 0};
  return r;
}

class DdObject;
class DdSurface;
class DdClipper;

struct DdDisplay {
  bool driver = false;  // a display has no DirectDraw driver until a profile is set
  WinDdrawProfile profile;
  uint32_t surface_calls = 0;
  uint32_t video_memory_used = 0;
};

struct DdLayer {
  std::recursive_mutex lock;
  std::vector<DdDisplay> displays;  // grows to the window layer's monitor count
  std::set<DdObject*> objects;
  uint32_t created = 0;
  uint32_t live = 0;
  bool enum_without_monitors = false;
};

DdLayer& ddraw_layer() {
  static DdLayer layer;
  return layer;
}

struct DdMonitor {
  HMONITOR handle;
  RECT rect;
};

BOOL ddraw_collect_monitor(HMONITOR monitor, HDC, RECT* rect, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<DdMonitor>*>(data);
  out->push_back(DdMonitor{monitor, *rect});
  return TRUE;
}

std::vector<DdMonitor> ddraw_monitors() {
  std::vector<DdMonitor> monitors;
  EnumDisplayMonitors(0, nullptr, ddraw_collect_monitor, reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

GUID ddraw_display_guid(int display) {
  GUID g{0x6F76D000u + (uint32_t)display, 0x0D0D, 0x4F56, {0x8A, 0x11, 'o', 'v', 'd', 'd', 0, (uint8_t)display}};
  return g;
}

// Called with the layer lock held.
DdDisplay& ddraw_display(int index) {
  DdLayer& layer = ddraw_layer();
  while ((int)layer.displays.size() <= index) {
    DdDisplay d;
    win_ddraw_default_profile(&d.profile);
    layer.displays.push_back(d);
  }
  return layer.displays[index];
}

// Returns true when this call is the one at which the display's surfaces get lost.
bool ddraw_count_call(int display);

class DdClipper : public IDirectDrawClipper {
 public:
  explicit DdClipper(DdObject* owner) : owner_(owner) {}
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetHWnd(uint32_t, HWND hwnd) override {
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    if (hwnd != 0 && !IsWindow(hwnd)) return DDERR_INVALIDPARAMS;
    hwnd_ = hwnd;
    return DD_OK;
  }
  HRESULT GetHWnd(HWND* hwnd) override {
    if (hwnd == nullptr) return DDERR_INVALIDPARAMS;
    *hwnd = hwnd_;
    return DD_OK;
  }
  void destroy_now();
  HWND hwnd_ = 0;
  DdObject* owner_;
  ULONG refs_ = 1;
};

class DdSurface : public IDirectDrawSurface {
 public:
  DdSurface(DdObject* owner, uint32_t caps) : owner_(owner), caps_(caps) {}
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, uint32_t flags, HANDLE event) override;
  HRESULT Unlock(void* rect) override;
  HRESULT GetSurfaceDesc(DDSURFACEDESC* desc) override;
  HRESULT GetCaps(DDSCAPS* caps) override;
  HRESULT IsLost() override;
  HRESULT Restore() override;
  HRESULT Blt(RECT* dest, IDirectDrawSurface* src, RECT* src_rect, uint32_t flags, DDBLTFX* fx) override;
  HRESULT Flip(IDirectDrawSurface* target, uint32_t flags) override;
  HRESULT UpdateOverlay(RECT* src_rect, IDirectDrawSurface* dest_surface, RECT* dest, uint32_t flags,
                        DDOVERLAYFX* fx) override;
  HRESULT GetDC(HDC* hdc) override;
  HRESULT ReleaseDC(HDC hdc) override;
  HRESULT SetClipper(IDirectDrawClipper* clipper) override;
  HRESULT EnumAttachedSurfaces(void* context, LPDDENUMSURFACESCALLBACK callback) override;

  void destroy_now();
  void describe(DDSURFACEDESC* desc) const;
  bool primary() const { return (caps_ & DDSCAPS_PRIMARYSURFACE) != 0; }
  bool overlay() const { return (caps_ & DDSCAPS_OVERLAY) != 0; }
  int display() const;
  void compose_overlay();
  void put_primary_into_window(const RECT& area);

  DdObject* owner_;
  uint32_t caps_;
  DdPlane plane_;
  ULONG refs_ = 1;
  bool locked_ = false;
  bool lost_ = false;
  uint32_t video_bytes_ = 0;
  DdSurface* back_ = nullptr;   // the back buffer of a flipping chain, owned by the front
  DdSurface* front_ = nullptr;  // set on a back buffer
  DdClipper* clipper_ = nullptr;
  // Surface device context.
  HDC dc_ = 0;
  HBITMAP dc_bitmap_ = 0;
  HGDIOBJ dc_old_ = 0;
  void* dc_bits_ = nullptr;
  int dc_pitch_ = 0;
  // Overlay state.
  bool shown_ = false;
  RECT overlay_src_{0, 0, 0, 0};
  RECT overlay_dest_{0, 0, 0, 0};  // screen coordinates
  uint32_t overlay_key_ = 0;
  uint32_t key_format_ = 0;
  HWND composed_hwnd_ = 0;
  RECT composed_rect_{0, 0, 0, 0};
  std::vector<uint32_t> composed_;  // what the last composition wrote, 0xFF000000 where nothing
  // The picture and placement of the last composition, so that the next one skips the rows
  // that neither the picture nor the window's own painting changed since.
  std::vector<uint8_t> composed_plane_;
  RECT composed_src_{0, 0, 0, 0};
  RECT composed_dest_{0, 0, 0, 0};
};

class DdObject : public IDirectDraw {
 public:
  explicit DdObject(int display) : display_(display) {}
  ULONG AddRef() override {
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    return ++refs_;
  }
  ULONG Release() override;
  HRESULT SetCooperativeLevel(HWND hwnd, uint32_t flags) override {
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    if (!(flags & DDSCL_NORMAL)) return DDERR_INVALIDPARAMS;
    if (hwnd != 0 && !IsWindow(hwnd)) return DDERR_INVALIDPARAMS;
    hwnd_ = hwnd;
    cooperative_ = true;
    return DD_OK;
  }
  HRESULT GetCaps(DDCAPS* driver, DDCAPS* emulation) override;
  HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, void* outer) override;
  HRESULT CreateClipper(uint32_t flags, IDirectDrawClipper** clipper, void* outer) override {
    if (clipper == nullptr || outer != nullptr) return DDERR_INVALIDPARAMS;
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    auto* c = new (std::nothrow) DdClipper(this);
    if (c == nullptr) return DDERR_OUTOFMEMORY;
    clippers_.push_back(c);
    ddraw_layer().live++;
    *clipper = c;
    return DD_OK;
  }
  RECT monitor_rect() const {
    std::vector<DdMonitor> monitors = ddraw_monitors();
    if (display_ < (int)monitors.size()) return monitors[display_].rect;
    return RECT{0, 0, 0, 0};
  }
  uint32_t primary_format() const;

  int display_;
  ULONG refs_ = 1;
  HWND hwnd_ = 0;
  bool cooperative_ = false;
  DdSurface* primary_ = nullptr;
  std::vector<DdSurface*> surfaces_;
  std::vector<DdClipper*> clippers_;
};

int DdSurface::display() const { return owner_->display_; }

bool ddraw_count_call(int display) {
  DdDisplay& d = ddraw_display(display);
  d.surface_calls++;
  if (d.profile.lose_at_call == 0 || d.surface_calls != d.profile.lose_at_call) return false;
  win_ddraw_lose_surfaces(display);
  return true;
}

ULONG DdClipper::AddRef() {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  return ++refs_;
}

ULONG DdClipper::Release() {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  ULONG left = --refs_;
  if (left == 0) {
    auto& list = owner_->clippers_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    destroy_now();
  }
  return left;
}

void DdClipper::destroy_now() {
  ddraw_layer().live--;
  delete this;
}

ULONG DdObject::Release() {
  DdLayer& layer = ddraw_layer();
  std::lock_guard<std::recursive_mutex> guard(layer.lock);
  ULONG left = --refs_;
  if (left != 0) return left;
  // Surfaces first: they may hold clippers of this object.
  std::vector<DdSurface*> surfaces;
  surfaces.swap(surfaces_);
  for (DdSurface* s : surfaces) s->destroy_now();
  std::vector<DdClipper*> clippers;
  clippers.swap(clippers_);
  for (DdClipper* c : clippers) c->destroy_now();
  layer.objects.erase(this);
  layer.live--;
  delete this;
  return 0;
}

uint32_t DdObject::primary_format() const {
  int bpp = ddraw_display(display_).profile.desktop_bpp;
  if (bpp == 0) {
    HDC screen = ::GetDC(0);
    bpp = GetDeviceCaps(screen, BITSPIXEL);
    ::ReleaseDC(0, screen);
  }
  switch (bpp) {
    case 8: return kPalette8;
    case 15: return 0x555u;
    case 16: return 0x565u;
    case 24: return 0x888u;
    case 32: return 0x8888u;
    default: return 0;
  }
}

HRESULT DdObject::GetCaps(DDCAPS* driver, DDCAPS* emulation) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  if (driver == nullptr && emulation == nullptr) return DDERR_INVALIDPARAMS;
  const DdDisplay& d = ddraw_display(display_);
  DDCAPS caps;
  std::memset(&caps, 0, sizeof(caps));
  caps.dwSize = sizeof(caps);
  if (!d.profile.no_caps) {
    caps.dwCaps = DDCAPS_BLT | DDCAPS_BLTCOLORFILL | DDCAPS_BLTSTRETCH | DDCAPS_BLTFOURCC |
                  DDCAPS_CANCLIP | DDCAPS_CANCLIPSTRETCHED | DDCAPS_CANBLTSYSMEM | DDCAPS_COLORKEY;
    if (d.profile.pitch_align > 1) caps.dwCaps |= DDCAPS_ALIGNSTRIDE;
    if (d.profile.overlay_formats[0] != 0) {
      caps.dwCaps |= DDCAPS_OVERLAY | DDCAPS_OVERLAYSTRETCH | DDCAPS_OVERLAYFOURCC;
      caps.dwMaxVisibleOverlays = 1;
    }
    caps.dwCaps2 = DDCAPS2_CERTIFIED;
  }
  caps.dwVidMemTotal = d.profile.video_memory;
  caps.dwVidMemFree = d.profile.video_memory - std::min(d.profile.video_memory, d.video_memory_used);
  caps.dwAlignStrideAlign = d.profile.pitch_align;
  if (driver != nullptr) {
    if (driver->dwSize != sizeof(DDCAPS)) return DDERR_INVALIDPARAMS;
    *driver = caps;
  }
  if (emulation != nullptr) {
    if (emulation->dwSize != sizeof(DDCAPS)) return DDERR_INVALIDPARAMS;
    *emulation = caps;
  }
  return DD_OK;
}

bool ddraw_in_list(const uint32_t* list, uint32_t code) {
  for (int i = 0; i < WIN_DDRAW_MAX_FORMATS && list[i] != 0; i++)
    if (list[i] == code) return true;
  return false;
}

HRESULT ddraw_size_plane(DdPlane* plane, uint32_t code, uint32_t width, uint32_t height, uint32_t align) {
  uint32_t bpp = ddraw_format_bpp(code);
  if (bpp == 0) return DDERR_INVALIDPIXELFORMAT;
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return DDERR_INVALIDPARAMS;
  if (align == 0) align = 1;
  uint64_t row = ((uint64_t)width * bpp + 7) / 8;
  uint64_t pitch = (row + align - 1) / align * align;
  if (code == kFourccYv12 && (pitch & 1)) pitch += align;  // chroma rows are half the pitch
  uint64_t bytes = pitch * height;
  if (code == kFourccYv12) bytes += 2 * (pitch / 2) * ((height + 1) / 2);
  plane->code = code;
  plane->width = width;
  plane->height = height;
  plane->pitch = (int32_t)pitch;
  try {
    plane->bytes.assign((size_t)bytes, 0);
  } catch (const std::bad_alloc&) {
    return DDERR_OUTOFMEMORY;
  }
  return DD_OK;
}

HRESULT DdObject::CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** out, void* outer) {
  if (desc == nullptr || out == nullptr || outer != nullptr) return DDERR_INVALIDPARAMS;
  if (desc->dwSize != sizeof(DDSURFACEDESC) || !(desc->dwFlags & DDSD_CAPS)) return DDERR_INVALIDPARAMS;
  DdLayer& layer = ddraw_layer();
  std::lock_guard<std::recursive_mutex> guard(layer.lock);
  *out = nullptr;
  if (!cooperative_) return DDERR_NOCOOPERATIVELEVELSET;
  DdDisplay& d = ddraw_display(display_);
  uint32_t caps = desc->ddsCaps.dwCaps;

  if (caps & DDSCAPS_PRIMARYSURFACE) {
    if (primary_ != nullptr) return DDERR_PRIMARYSURFACEALREADYEXISTS;
    RECT mon = monitor_rect();
    uint32_t code = primary_format();
    if (code == 0 || !ddraw_rect_valid(mon)) return DDERR_GENERIC;
    auto* s = new (std::nothrow) DdSurface(this, DDSCAPS_PRIMARYSURFACE | DDSCAPS_VISIBLE |
                                                     DDSCAPS_FRONTBUFFER | DDSCAPS_VIDEOMEMORY);
    if (s == nullptr) return DDERR_OUTOFMEMORY;
    HRESULT hr = ddraw_size_plane(&s->plane_, code, (uint32_t)(mon.right - mon.left),
                                  (uint32_t)(mon.bottom - mon.top), 4);
    if (hr != DD_OK) {
      delete s;
      return hr;
    }
    primary_ = s;
    surfaces_.push_back(s);
    layer.live++;
    *out = s;
    return DD_OK;
  }

  const uint32_t needed = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  if ((desc->dwFlags & needed) != needed) return DDERR_INVALIDPARAMS;
  bool is_overlay = (caps & DDSCAPS_OVERLAY) != 0;
  bool is_offscreen = (caps & DDSCAPS_OFFSCREENPLAIN) != 0;
  if (is_overlay == is_offscreen) return DDERR_INVALIDCAPS;
  bool system = (caps & DDSCAPS_SYSTEMMEMORY) != 0;
  if (is_overlay && system) return DDERR_INVALIDCAPS;
  bool flipping = (caps & DDSCAPS_FLIP) != 0;
  uint32_t back_count = (desc->dwFlags & DDSD_BACKBUFFERCOUNT) ? desc->dwBackBufferCount : 0;
  if (flipping && (!(caps & DDSCAPS_COMPLEX) || back_count != 1 || !is_overlay)) return DDERR_INVALIDCAPS;
  if (!flipping && back_count != 0) return DDERR_INVALIDCAPS;

  uint32_t code = ddraw_format_from_pixel_format(desc->ddpfPixelFormat);
  if (code == 0) return DDERR_INVALIDPIXELFORMAT;
  if (is_overlay) {
    if (d.profile.overlay_formats[0] == 0) return DDERR_NOOVERLAYHW;
    if (!ddraw_in_list(d.profile.overlay_formats, code)) return DDERR_INVALIDPIXELFORMAT;
    if (flipping && !d.profile.flipping) return DDERR_NOFLIPHW;
  } else if (!ddraw_in_list(d.profile.offscreen_formats, code)) {
    return DDERR_INVALIDPIXELFORMAT;
  }

  uint32_t surface_caps = (caps & (DDSCAPS_OVERLAY | DDSCAPS_OFFSCREENPLAIN | DDSCAPS_FLIP | DDSCAPS_COMPLEX)) |
                          (system ? DDSCAPS_SYSTEMMEMORY : DDSCAPS_VIDEOMEMORY);
  if (flipping) surface_caps |= DDSCAPS_FRONTBUFFER | DDSCAPS_VISIBLE;
  std::vector<DdSurface*> made;
  uint32_t total_video = 0;
  for (uint32_t i = 0; i < 1 + back_count; i++) {
    uint32_t c = surface_caps;
    if (i > 0) c = (c & ~(DDSCAPS_FRONTBUFFER | DDSCAPS_VISIBLE)) | DDSCAPS_BACKBUFFER;
    auto* s = new (std::nothrow) DdSurface(this, c);
    HRESULT hr = s == nullptr ? DDERR_OUTOFMEMORY
                              : ddraw_size_plane(&s->plane_, code, desc->dwWidth, desc->dwHeight,
                                                 d.profile.pitch_align);
    if (hr == DD_OK && !system) {
      uint32_t bytes = (uint32_t)s->plane_.bytes.size();
      if ((uint64_t)d.video_memory_used + total_video + bytes > d.profile.video_memory) {
        hr = DDERR_OUTOFVIDEOMEMORY;
      } else {
        s->video_bytes_ = bytes;
        total_video += bytes;
      }
    }
    if (hr != DD_OK) {
      delete s;
      for (DdSurface* m : made) delete m;
      return hr;
    }
    made.push_back(s);
  }
  d.video_memory_used += total_video;
  DdSurface* front = made[0];
  if (made.size() > 1) {
    front->back_ = made[1];
    made[1]->front_ = front;
  }
  surfaces_.push_back(front);  // a back buffer goes with its front
  layer.live += (uint32_t)made.size();
  *out = front;
  return DD_OK;
}

ULONG DdSurface::AddRef() {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  if (front_ != nullptr) return front_->AddRef();
  return ++refs_;
}

ULONG DdSurface::Release() {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  if (front_ != nullptr) return front_->Release();
  ULONG left = --refs_;
  if (left == 0) {
    auto& list = owner_->surfaces_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    destroy_now();
  }
  return left;
}

void DdSurface::destroy_now() {
  DdLayer& layer = ddraw_layer();
  if (back_ != nullptr) back_->destroy_now();
  if (dc_ != 0) {
    SelectObject(dc_, dc_old_);
    DeleteDC(dc_);
    DeleteObject(dc_bitmap_);
  }
  if (clipper_ != nullptr) clipper_->Release();
  if (owner_->primary_ == this) owner_->primary_ = nullptr;
  DdDisplay& d = ddraw_display(owner_->display_);
  d.video_memory_used -= std::min(d.video_memory_used, video_bytes_);
  layer.live--;
  delete this;
}

void DdSurface::describe(DDSURFACEDESC* desc) const {
  std::memset(desc, 0, sizeof(*desc));
  desc->dwSize = sizeof(*desc);
  desc->dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT;
  desc->dwWidth = plane_.width;
  desc->dwHeight = plane_.height;
  desc->lPitch = plane_.pitch;
  if (back_ != nullptr) {
    desc->dwFlags |= DDSD_BACKBUFFERCOUNT;
    desc->dwBackBufferCount = 1;
  }
  ddraw_pixel_format_of(plane_.code, &desc->ddpfPixelFormat);
  desc->ddsCaps.dwCaps = caps_;
}

HRESULT DdSurface::Lock(RECT* rect, DDSURFACEDESC* desc, uint32_t, HANDLE) {
  if (desc == nullptr || desc->dwSize != sizeof(DDSURFACEDESC) || rect != nullptr) return DDERR_INVALIDPARAMS;
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  ddraw_count_call(display());
  if (lost_) return DDERR_SURFACELOST;
  if (locked_ || dc_ != 0) return DDERR_SURFACEBUSY;
  describe(desc);
  desc->dwFlags |= DDSD_LPSURFACE;
  desc->lpSurface = plane_.bytes.data();
  locked_ = true;
  return DD_OK;
}

HRESULT DdSurface::Unlock(void*) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  if (!locked_) return DDERR_NOTLOCKED;
  locked_ = false;
  // A plain overlay that is shown is written in place: the new content shows at once.
  if (overlay() && back_ == nullptr && front_ == nullptr && shown_ && !lost_) compose_overlay();
  return DD_OK;
}

HRESULT DdSurface::GetSurfaceDesc(DDSURFACEDESC* desc) {
  if (desc == nullptr || desc->dwSize != sizeof(DDSURFACEDESC)) return DDERR_INVALIDPARAMS;
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  describe(desc);
  return DD_OK;
}

HRESULT DdSurface::GetCaps(DDSCAPS* caps) {
  if (caps == nullptr) return DDERR_INVALIDPARAMS;
  caps->dwCaps = caps_;
  return DD_OK;
}

HRESULT DdSurface::IsLost() {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  return lost_ ? DDERR_SURFACELOST : DD_OK;
}

HRESULT DdSurface::Restore() {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  if (!lost_) return DD_OK;
  if (ddraw_display(display()).profile.restore_fails) return DDERR_WRONGMODE;
  DdSurface* top = front_ != nullptr ? front_ : this;
  for (DdSurface* s = top; s != nullptr; s = s->back_) s->lost_ = false;
  return DD_OK;
}

// area: relative to the primary (its display). The window sees what the primary holds.
void DdSurface::put_primary_into_window(const RECT& area) {
  if (clipper_ == nullptr || clipper_->hwnd_ == 0) return;
  RECT mon = owner_->monitor_rect();
  RECT screen{area.left + mon.left, area.top + mon.top, area.right + mon.left, area.bottom + mon.top};
  win_gdi_internal::compose_window(clipper_->hwnd_, screen, [&](uint32_t* pixels, int stride, const RECT& part) {
    size_t width = (size_t)(part.right - part.left);
    std::vector<uint32_t> line(width);
    bool changed = false;
    for (LONG y = part.top; y < part.bottom; y++) {
      uint32_t* row = pixels + (size_t)(y - part.top) * (size_t)stride;
      ddraw_read_span_rgb(plane_, (uint32_t)(y - mon.top), (uint32_t)(part.left - mon.left), width, line.data());
      if (std::memcmp(row, line.data(), width * 4) == 0) continue;
      std::memcpy(row, line.data(), width * 4);
      changed = true;
    }
    return changed;
  });
}

HRESULT DdSurface::Blt(RECT* dest, IDirectDrawSurface* src_in, RECT* src_rect, uint32_t flags, DDBLTFX* fx) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  ddraw_count_call(display());
  auto* src = static_cast<DdSurface*>(src_in);
  if (lost_ || (src != nullptr && src->lost_)) return DDERR_SURFACELOST;
  if (locked_ || dc_ != 0 || (src != nullptr && (src->locked_ || src->dc_ != 0))) return DDERR_SURFACEBUSY;
  RECT whole{0, 0, (LONG)plane_.width, (LONG)plane_.height};
  RECT d = dest != nullptr ? *dest : whole;
  if (!ddraw_rect_valid(d)) return DDERR_INVALIDRECT;
  // The clipper limits a primary's blit to the window's client; without one it must fit.
  RECT clip = whole;
  if (primary() && clipper_ != nullptr && clipper_->hwnd_ != 0) {
    RECT client;
    POINT origin{0, 0};
    if (!GetClientRect(clipper_->hwnd_, &client) || !ClientToScreen(clipper_->hwnd_, &origin)) return DDERR_INVALIDPARAMS;
    RECT mon = owner_->monitor_rect();
    RECT rel{origin.x - mon.left, origin.y - mon.top, origin.x - mon.left + client.right,
             origin.y - mon.top + client.bottom};
    clip = ddraw_intersect(whole, rel);
  } else if (d.left < 0 || d.top < 0 || d.right > whole.right || d.bottom > whole.bottom) {
    return DDERR_INVALIDRECT;
  }
  RECT visible = ddraw_intersect(d, clip);

  if (flags & DDBLT_COLORFILL) {
    if (fx == nullptr || fx->dwSize != sizeof(DDBLTFX)) return DDERR_INVALIDPARAMS;
    if (plane_.code == kFourccYv12) return DDERR_UNSUPPORTED;
    bool packed = ddraw_format_is_packed_yuv(plane_.code);
    // A packed YUV fill value covers a pixel pair.
    const size_t bytes = packed ? 4 : ddraw_format_bpp(plane_.code) / 8;
    uint8_t value[4];
    for (size_t i = 0; i < 4; i++) value[i] = (uint8_t)(fx->dwFillColor >> (8 * i));
    for (LONG y = visible.top; y < visible.bottom; y++) {
      uint8_t* row = plane_.bytes.data() + (size_t)y * plane_.pitch;
      if (packed) {
        for (LONG pair = visible.left / 2; pair <= (visible.right - 1) / 2; pair++)
          std::memcpy(row + (size_t)pair * 4, value, 4);
      } else {
        for (LONG x = visible.left; x < visible.right; x++) std::memcpy(row + (size_t)x * bytes, value, bytes);
      }
    }
  } else {
    if (src == nullptr) return DDERR_INVALIDPARAMS;
    RECT swhole{0, 0, (LONG)src->plane_.width, (LONG)src->plane_.height};
    RECT s = src_rect != nullptr ? *src_rect : swhole;
    if (!ddraw_rect_valid(s) || s.left < 0 || s.top < 0 || s.right > swhole.right || s.bottom > swhole.bottom)
      return DDERR_INVALIDRECT;
    bool same = src->plane_.code == plane_.code;
    if (!ddraw_format_is_rgb(plane_.code) && plane_.code != kPalette8 && !same) return DDERR_UNSUPPORTED;
    LONG dw = d.right - d.left, dh = d.bottom - d.top, sw = s.right - s.left, sh = s.bottom - s.top;
    if (same && ddraw_format_is_packed_yuv(plane_.code)) {
      if (dw != sw || dh != sh || (d.left & 1) || (s.left & 1) || (dw & 1)) return DDERR_UNSUPPORTED;
      for (LONG y = visible.top; y < visible.bottom; y++)
        std::memcpy(plane_.bytes.data() + (size_t)y * plane_.pitch + (size_t)visible.left * 2,
                    src->plane_.bytes.data() + (size_t)(s.top + y - d.top) * src->plane_.pitch +
                        (size_t)(s.left + visible.left - d.left) * 2,
                    (size_t)(visible.right - visible.left) * 2);
    } else {
      // Source columns once per call; a row of equal formats without stretch is one copy.
      const size_t n = (size_t)(visible.right - visible.left);
      const size_t bytes = ddraw_format_bpp(plane_.code) / 8;
      std::vector<uint32_t> columns(n), line(n);
      for (size_t i = 0; i < n; i++)
        columns[i] = (uint32_t)(s.left + (int64_t)(visible.left + (LONG)i - d.left) * sw / dw);
      for (LONG y = visible.top; y < visible.bottom; y++) {
        uint32_t sy = (uint32_t)(s.top + (int64_t)(y - d.top) * sh / dh);
        uint8_t* out = plane_.bytes.data() + (size_t)y * plane_.pitch + (size_t)visible.left * bytes;
        const uint8_t* in = src->plane_.bytes.data() + (size_t)sy * src->plane_.pitch;
        if (same && dw == sw) {
          std::memcpy(out, in + (size_t)columns[0] * bytes, n * bytes);
        } else if (same) {
          for (size_t i = 0; i < n; i++) std::memcpy(out + i * bytes, in + (size_t)columns[i] * bytes, bytes);
        } else {
          if (dw == sw)
            ddraw_read_span_rgb(src->plane_, sy, columns[0], n, line.data());
          else
            ddraw_read_row_rgb(src->plane_, sy, columns.data(), n, line.data());
          for (size_t i = 0; i < n; i++) {
            uint32_t raw = ddraw_rgb_to_raw(plane_.code, line[i]);
            for (size_t b = 0; b < bytes; b++) out[i * bytes + b] = (uint8_t)(raw >> (8 * b));
          }
        }
      }
    }
  }
  if (primary() && ddraw_rect_valid(visible)) put_primary_into_window(visible);
  return DD_OK;
}

HRESULT DdSurface::Flip(IDirectDrawSurface* target, uint32_t) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  ddraw_count_call(display());
  if (back_ == nullptr || (target != nullptr && target != back_)) return DDERR_NOTFLIPPABLE;
  if (lost_ || back_->lost_) return DDERR_SURFACELOST;
  if (locked_ || back_->locked_ || dc_ != 0 || back_->dc_ != 0) return DDERR_SURFACEBUSY;
  plane_.bytes.swap(back_->plane_.bytes);
  if (shown_) compose_overlay();
  return DD_OK;
}

HRESULT DdSurface::UpdateOverlay(RECT* src_rect, IDirectDrawSurface* dest_surface, RECT* dest, uint32_t flags,
                                 DDOVERLAYFX* fx) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  ddraw_count_call(display());
  if (!overlay() || front_ != nullptr) return DDERR_NOTAOVERLAYSURFACE;
  auto* prim = static_cast<DdSurface*>(dest_surface);
  if (prim == nullptr || !prim->primary()) return DDERR_NOOVERLAYDEST;
  if (lost_ || prim->lost_) return DDERR_SURFACELOST;
  DdDisplay& d = ddraw_display(display());
  if (d.profile.overlay_update_failures > 0) {
    d.profile.overlay_update_failures--;
    return DDERR_OUTOFCAPS;
  }
  if (flags & DDOVER_HIDE) {
    shown_ = false;
    composed_.clear();
    composed_plane_.clear();
    composed_hwnd_ = 0;
    return DD_OK;
  }
  if (!(flags & DDOVER_SHOW)) return DDERR_INVALIDPARAMS;
  RECT swhole{0, 0, (LONG)plane_.width, (LONG)plane_.height};
  RECT s = src_rect != nullptr ? *src_rect : swhole;
  if (dest == nullptr || !ddraw_rect_valid(*dest) || !ddraw_rect_valid(s) || s.left < 0 || s.top < 0 ||
      s.right > swhole.right || s.bottom > swhole.bottom)
    return DDERR_INVALIDRECT;
  if (flags & DDOVER_KEYDESTOVERRIDE) {
    if (fx == nullptr || fx->dwSize != sizeof(DDOVERLAYFX)) return DDERR_INVALIDPARAMS;
    overlay_key_ = fx->dckDestColorkey.dwColorSpaceLowValue;
  }
  RECT mon = owner_->monitor_rect();
  overlay_src_ = s;
  overlay_dest_ = RECT{dest->left + mon.left, dest->top + mon.top, dest->right + mon.left, dest->bottom + mon.top};
  key_format_ = prim->plane_.code;
  shown_ = true;
  compose_overlay();
  return DD_OK;
}

// Shows the overlay in the cooperative window where that window holds the key colour, or
// what the last composition put there (so later pictures replace earlier ones). Only those
// pixels are written: the window's own thread may paint the others (the key) at any time.
void DdSurface::compose_overlay() {
  HWND hwnd = owner_->hwnd_;
  if (hwnd == 0) return;
  const uint32_t key = ddraw_raw_to_rgb(key_format_, overlay_key_);
  const LONG dw = overlay_dest_.right - overlay_dest_.left, dh = overlay_dest_.bottom - overlay_dest_.top;
  const LONG sw = overlay_src_.right - overlay_src_.left, sh = overlay_src_.bottom - overlay_src_.top;
  win_gdi_internal::compose_window(hwnd, overlay_dest_, [&](uint32_t* pixels, int stride, const RECT& part) {
    const size_t width = (size_t)(part.right - part.left);
    const bool same_place = hwnd == composed_hwnd_ && ddraw_rect_equal(part, composed_rect_);
    if (!same_place) {
      composed_.assign(width * (size_t)(part.bottom - part.top), 0xFF000000u);
      composed_hwnd_ = hwnd;
      composed_rect_ = part;
    }
    // What the last composition wrote stands for this picture's rows that did not change.
    const bool known = same_place && ddraw_rect_equal(overlay_src_, composed_src_) &&
                       ddraw_rect_equal(overlay_dest_, composed_dest_);
    // Source columns once per call, as offsets into the source row's converted span; each
    // source row is converted once however many window rows show it.
    std::vector<uint32_t> columns(width), source_line((size_t)sw);
    for (size_t x = 0; x < width; x++) {
      LONG dx = part.left + (LONG)x - overlay_dest_.left;
      columns[x] = (uint32_t)((int64_t)dx * sw / dw);
    }
    uint32_t converted_row = UINT32_MAX;
    bool changed = false;
    for (LONG y = part.top; y < part.bottom; y++) {
      LONG dy = y - overlay_dest_.top;
      uint32_t sy = (uint32_t)(overlay_src_.top + (int64_t)dy * sh / dh);
      uint32_t* row = pixels + (size_t)(y - part.top) * (size_t)stride;
      uint32_t* mine = composed_.data() + (size_t)(y - part.top) * width;
      const bool same_source = known && ddraw_row_same(plane_, composed_plane_, sy);
      if (same_source && std::memcmp(row, mine, width * 4) == 0) continue;
      for (size_t x = 0; x < width; x++) {
        uint32_t now = row[x];
        if (now != key && now != mine[x]) continue;
        if (same_source && now == mine[x]) continue;
        if (converted_row != sy) {
          ddraw_read_span_rgb(plane_, sy, (uint32_t)overlay_src_.left, source_line.size(), source_line.data());
          converted_row = sy;
        }
        uint32_t v = source_line[columns[x]];
        if (now != v) {
          row[x] = v;
          changed = true;
        }
        mine[x] = v;
      }
    }
    composed_plane_ = plane_.bytes;
    composed_src_ = overlay_src_;
    composed_dest_ = overlay_dest_;
    return changed;
  });
}

HRESULT DdSurface::GetDC(HDC* hdc) {
  if (hdc == nullptr) return DDERR_INVALIDPARAMS;
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  *hdc = 0;
  if (lost_) return DDERR_SURFACELOST;
  if (dc_ != 0) return DDERR_DCALREADYCREATED;
  if (locked_) return DDERR_SURFACEBUSY;
  uint32_t bpp = ddraw_format_bpp(plane_.code);
  if (!ddraw_format_is_rgb(plane_.code)) return DDERR_CANTCREATEDC;
  BITMAPINFO info;
  std::memset(&info, 0, sizeof(info));
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = (int32_t)plane_.width;
  info.bmiHeader.biHeight = -(int32_t)plane_.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = (uint16_t)bpp;
  info.bmiHeader.biCompression = bpp == 16 ? BI_BITFIELDS : BI_RGB;
  if (bpp == 16) {
    DDPIXELFORMAT pf;
    ddraw_pixel_format_of(plane_.code, &pf);
    info.bmiColors[0] = pf.dwRBitMask;
    info.bmiColors[1] = pf.dwGBitMask;
    info.bmiColors[2] = pf.dwBBitMask;
  }
  HDC screen = ::GetDC(0);
  HDC dc = CreateCompatibleDC(screen);
  ::ReleaseDC(0, screen);
  void* bits = nullptr;
  HBITMAP bitmap = dc != 0 ? CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : 0;
  if (dc == 0 || bitmap == 0 || bits == nullptr) {
    if (dc != 0) DeleteDC(dc);
    return DDERR_CANTCREATEDC;
  }
  // The context draws into a copy that goes back into the surface at ReleaseDC.
  int dib_pitch = (int)(((uint64_t)plane_.width * bpp / 8 + 3) / 4 * 4);
  size_t row = (size_t)plane_.width * bpp / 8;
  for (uint32_t y = 0; y < plane_.height; y++)
    std::memcpy(static_cast<uint8_t*>(bits) + (size_t)y * dib_pitch, plane_.bytes.data() + (size_t)y * plane_.pitch, row);
  dc_old_ = SelectObject(dc, bitmap);
  dc_ = dc;
  dc_bitmap_ = bitmap;
  dc_bits_ = bits;
  dc_pitch_ = dib_pitch;
  *hdc = dc;
  return DD_OK;
}

HRESULT DdSurface::ReleaseDC(HDC hdc) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  if (dc_ == 0 || hdc != dc_) return DDERR_NODC;
  GdiFlush();
  size_t row = (size_t)plane_.width * ddraw_format_bpp(plane_.code) / 8;
  for (uint32_t y = 0; y < plane_.height; y++)
    std::memcpy(plane_.bytes.data() + (size_t)y * plane_.pitch, static_cast<uint8_t*>(dc_bits_) + (size_t)y * dc_pitch_, row);
  SelectObject(dc_, dc_old_);
  DeleteDC(dc_);
  DeleteObject(dc_bitmap_);
  dc_ = 0;
  dc_bitmap_ = 0;
  dc_old_ = 0;
  dc_bits_ = nullptr;
  return DD_OK;
}

HRESULT DdSurface::SetClipper(IDirectDrawClipper* clipper) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  auto* c = static_cast<DdClipper*>(clipper);
  if (c != nullptr && c->owner_ != owner_) return DDERR_INVALIDOBJECT;
  if (c != nullptr) c->AddRef();
  if (clipper_ != nullptr) clipper_->Release();
  clipper_ = c;
  return DD_OK;
}

HRESULT DdSurface::EnumAttachedSurfaces(void* context, LPDDENUMSURFACESCALLBACK callback) {
  if (callback == nullptr) return DDERR_INVALIDPARAMS;
  DdSurface* back = nullptr;
  DDSURFACEDESC desc;
  {
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    back = back_;
    if (back != nullptr) back->describe(&desc);
  }
  if (back != nullptr) callback(back, &desc, context);
  return DD_OK;
}

}  // namespace

void win_ddraw_default_profile(WinDdrawProfile* profile) {
  std::memset(profile, 0, sizeof(*profile));
  const uint32_t formats[] = {kFourccYuy2, kFourccUyvy, 0x8888u, 0x888u, 0};
  std::memcpy(profile->overlay_formats, formats, sizeof(formats));
  std::memcpy(profile->offscreen_formats, formats, sizeof(formats));
  profile->flipping = true;
  profile->video_memory = 32u << 20;
  profile->pitch_align = 64;
}

BOOL win_ddraw_set_profile(int display, const WinDdrawProfile* profile) {
  if (profile == nullptr || display < 0 || display >= (int)ddraw_monitors().size()) return FALSE;
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  DdDisplay& d = ddraw_display(display);
  d.driver = true;
  d.profile = *profile;
  if (d.profile.pitch_align == 0) d.profile.pitch_align = 1;
  d.surface_calls = 0;
  return TRUE;
}

void win_ddraw_install_drivers(void) {
  WinDdrawProfile profile;
  win_ddraw_default_profile(&profile);
  int displays = (int)ddraw_monitors().size();
  for (int i = 0; i < displays; i++) win_ddraw_set_profile(i, &profile);
}

void win_ddraw_reset(void) {
  DdLayer& layer = ddraw_layer();
  std::lock_guard<std::recursive_mutex> guard(layer.lock);
  for (DdDisplay& d : layer.displays) {
    d.driver = false;
    win_ddraw_default_profile(&d.profile);
    d.surface_calls = 0;
  }
  layer.created = 0;
  layer.enum_without_monitors = false;
}

void win_ddraw_lose_surfaces(int display) {
  DdLayer& layer = ddraw_layer();
  std::lock_guard<std::recursive_mutex> guard(layer.lock);
  for (DdObject* o : layer.objects) {
    if (o->display_ != display) continue;
    for (DdSurface* s : o->surfaces_)
      for (DdSurface* t = s; t != nullptr; t = t->back_) t->lost_ = true;
  }
}

void win_ddraw_enumerate_without_monitors(BOOL on) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  ddraw_layer().enum_without_monitors = on != FALSE;
}

uint32_t win_ddraw_objects_created(void) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  return ddraw_layer().created;
}

uint32_t win_ddraw_live_objects(void) {
  std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
  return ddraw_layer().live;
}

HRESULT DirectDrawCreate(GUID* guid, IDirectDraw** dd, void* outer) {
  if (dd == nullptr || outer != nullptr) return DDERR_INVALIDPARAMS;
  *dd = nullptr;
  std::vector<DdMonitor> monitors = ddraw_monitors();
  if (monitors.empty()) return DDERR_GENERIC;
  int display = -1;
  static const GUID zero{};
  if (guid == nullptr || std::memcmp(guid, &zero, sizeof(GUID)) == 0) {
    display = 0;
  } else {
    for (int i = 0; i < (int)monitors.size(); i++) {
      GUID g = ddraw_display_guid(i);
      if (std::memcmp(guid, &g, sizeof(GUID)) == 0) display = i;
    }
  }
  if (display < 0) return DDERR_INVALIDDIRECTDRAWGUID;
  DdLayer& layer = ddraw_layer();
  std::lock_guard<std::recursive_mutex> guard(layer.lock);
  if (!ddraw_display(display).driver) return DDERR_NODIRECTDRAWHW;
  auto* o = new (std::nothrow) DdObject(display);
  if (o == nullptr) return DDERR_OUTOFMEMORY;
  layer.objects.insert(o);
  layer.created++;
  layer.live++;
  *dd = o;
  return DD_OK;
}

HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, void* context, uint32_t flags) {
  if (callback == nullptr) return DDERR_INVALIDPARAMS;
  char description[] = "Primary Display Driver";
  char name[] = "display";
  if (!callback(nullptr, description, name, context, 0)) return DD_OK;
  std::vector<DdMonitor> monitors = ddraw_monitors();
  if (!(flags & DDENUM_ATTACHEDSECONDARYDEVICES) || monitors.size() < 2) return DD_OK;
  for (int i = 0; i < (int)monitors.size(); i++) {
    GUID g = ddraw_display_guid(i);
    char desc[64];
    char driver[64];
    std::snprintf(desc, sizeof(desc), "Display adapter %d", i + 1);
    std::snprintf(driver, sizeof(driver), "\\\\.\\DISPLAY%d", i + 1);
    bool without;
    {
      std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
      without = ddraw_layer().enum_without_monitors;
    }
    if (!callback(&g, desc, driver, context, without ? 0 : monitors[i].handle)) break;
  }
  return DD_OK;
}
