// Shared by the DirectDraw layer's files only: the layer's tables, its surface, clipper and
// object classes, and the pixel formats and planes they read and write. The layer keeps its
// displays and objects in win_ddraw.cpp, the objects' calls in win_ddraw_object.cpp, the
// surfaces' in win_ddraw_surface.cpp, what reaches a window in win_ddraw_overlay.cpp and the
// pixel arithmetic in win_ddraw_pixels.cpp.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "platform/win_ddraw.h"

namespace win_ddraw_internal {

constexpr uint32_t kFourccYuy2 = 0x32595559u;
constexpr uint32_t kFourccUyvy = 0x59565955u;
constexpr uint32_t kFourccYv12 = 0x32315659u;
constexpr uint32_t kPalette8 = 0x8u; // an 8-bit palettised desktop
constexpr uint32_t kPaletteIndexed8 = 0x20u;

struct DdPlane {
    uint32_t code = 0;
    uint32_t width = 0, height = 0;
    int32_t pitch = 0;
    std::vector<uint8_t> bytes;
};

// --- formats and pixels (win_ddraw_pixels.cpp) ---

bool ddraw_format_is_rgb(uint32_t code);
bool ddraw_format_is_packed_yuv(uint32_t code);
uint32_t ddraw_format_bpp(uint32_t code);
uint32_t ddraw_format_from_pixel_format(const DDPIXELFORMAT& pf);
void ddraw_pixel_format_of(uint32_t code, DDPIXELFORMAT* pf);
uint8_t ddraw_clamp(int v);
uint32_t ddraw_yuv_to_rgb(int y, int u, int v);
// Raw pixel values of RGB formats and 0x00RRGGBB, widening by shifting as a display does.
uint32_t ddraw_raw_to_rgb(uint32_t code, uint32_t raw);
uint32_t ddraw_rgb_to_raw(uint32_t code, uint32_t rgb);
uint32_t ddraw_read_raw(const DdPlane& p, uint32_t x, uint32_t y);
uint32_t ddraw_read_rgb(const DdPlane& p, uint32_t x, uint32_t y);
// Pixels of row y at the columns given, as 0x00RRGGBB: ddraw_read_rgb with the format's
// choice made once per row rather than once per pixel.
void ddraw_read_row_rgb(const DdPlane& p, uint32_t y, const uint32_t* columns, size_t n,
                        uint32_t* out);
// Pixels x0 to x0 + n - 1 of row y as 0x00RRGGBB; a packed YUV pair's chroma is worked out
// once for both of its pixels.
void ddraw_read_span_rgb(const DdPlane& p, uint32_t y, uint32_t x0, size_t n, uint32_t* out);
// Whether row y of the plane holds the same bytes as in an earlier copy of it (chroma too).
bool ddraw_row_same(const DdPlane& p, const std::vector<uint8_t>& earlier, uint32_t y);
bool ddraw_rect_equal(const RECT& a, const RECT& b);
bool ddraw_rect_valid(const RECT& r);
RECT ddraw_intersect(const RECT& a, const RECT& b);

// --- the layer, its displays and objects ---

class DdObject;
class DdSurface;
class DdClipper;

struct DdDisplay {
    bool driver = false; // a display has no DirectDraw driver until a profile is set
    WinDdrawProfile profile;
    uint32_t surface_calls = 0;
    uint32_t video_memory_used = 0;
};

struct DdLayer {
    std::recursive_mutex lock;
    std::vector<DdDisplay> displays; // grows to the window layer's monitor count
    std::set<DdObject*> objects;
    uint32_t created = 0;
    uint32_t live = 0;
    bool enum_without_monitors = false;
};

DdLayer& ddraw_layer();

struct DdMonitor {
    HMONITOR handle;
    RECT rect;
};

BOOL ddraw_collect_monitor(HMONITOR monitor, HDC, RECT* rect, LPARAM data);
std::vector<DdMonitor> ddraw_monitors();
GUID ddraw_display_guid(int display);
// Called with the layer lock held.
DdDisplay& ddraw_display(int index);

// Returns true when this call is the one at which the display's surfaces get lost.
bool ddraw_count_call(int display);

bool ddraw_in_list(const uint32_t* list, uint32_t code);
HRESULT ddraw_size_plane(DdPlane* plane, uint32_t code, uint32_t width, uint32_t height,
                         uint32_t align);

class DdClipper : public IDirectDrawClipper {
public:
    explicit DdClipper(DdObject* owner) : owner_(owner) {}
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT SetHWnd(uint32_t, HWND hwnd) override
    {
        std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
        if (hwnd != 0 && !IsWindow(hwnd)) return DDERR_INVALIDPARAMS;
        hwnd_ = hwnd;
        return DD_OK;
    }
    HRESULT GetHWnd(HWND* hwnd) override
    {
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
    HRESULT Blt(RECT* dest, IDirectDrawSurface* src, RECT* src_rect, uint32_t flags,
                DDBLTFX* fx) override;
    HRESULT Flip(IDirectDrawSurface* target, uint32_t flags) override;
    HRESULT UpdateOverlay(RECT* src_rect, IDirectDrawSurface* dest_surface, RECT* dest,
                          uint32_t flags, DDOVERLAYFX* fx) override;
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
    DdSurface* back_ = nullptr;  // the back buffer of a flipping chain, owned by the front
    DdSurface* front_ = nullptr; // set on a back buffer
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
    RECT overlay_dest_{0, 0, 0, 0}; // screen coordinates
    uint32_t overlay_key_ = 0;
    uint32_t key_format_ = 0;
    HWND composed_hwnd_ = 0;
    RECT composed_rect_{0, 0, 0, 0};
    std::vector<uint32_t> composed_; // what the last composition wrote, 0xFF000000 where nothing
    // The picture and placement of the last composition, so that the next one skips the rows
    // that neither the picture nor the window's own painting changed since.
    std::vector<uint8_t> composed_plane_;
    RECT composed_src_{0, 0, 0, 0};
    RECT composed_dest_{0, 0, 0, 0};
};

class DdObject : public IDirectDraw {
public:
    explicit DdObject(int display) : display_(display) {}
    ULONG AddRef() override
    {
        std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
        return ++refs_;
    }
    ULONG Release() override;
    HRESULT SetCooperativeLevel(HWND hwnd, uint32_t flags) override
    {
        std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
        if (!(flags & DDSCL_NORMAL)) return DDERR_INVALIDPARAMS;
        if (hwnd != 0 && !IsWindow(hwnd)) return DDERR_INVALIDPARAMS;
        hwnd_ = hwnd;
        cooperative_ = true;
        return DD_OK;
    }
    HRESULT GetCaps(DDCAPS* driver, DDCAPS* emulation) override;
    HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, void* outer) override;
    HRESULT CreateClipper(uint32_t flags, IDirectDrawClipper** clipper, void* outer) override
    {
        if (clipper == nullptr || outer != nullptr) return DDERR_INVALIDPARAMS;
        std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
        auto* c = new (std::nothrow) DdClipper(this);
        if (c == nullptr) return DDERR_OUTOFMEMORY;
        clippers_.push_back(c);
        ddraw_layer().live++;
        *clipper = c;
        return DD_OK;
    }
    RECT monitor_rect() const
    {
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

} // namespace win_ddraw_internal
