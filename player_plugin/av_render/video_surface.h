// The video renderer's DirectDraw path: CVideoSurface shows pictures in one window through
// an overlay or an offscreen surface per display, and the VidSurf handle (vid_surf_*)
// wraps it for the renderer, re-creating the object whenever its surfaces are lost.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/win_ddraw.h"

typedef int32_t DxPixelFormat;
enum : int32_t {
    DXRGBNULL = 0,
    DXRGB8 = 1,
    DXRGB555 = 2,
    DXRGB24 = 3,
    DXRGB565 = 7,
    DXYUY2 = 8,
    DXYVU9 = 9,
    DXYV12 = 10,
    DXUYVY = 11,
    DXRGB32 = 12,
};

// Results of CVideoSurface. The lock operations answer 1 when the surface is locked.
enum : int {
    VS_OK = 0,
    VS_ERR = -1,
    NO_DDRAW = -1,
    VS_DESTROY_SURFACE = -3, // lost or invalid: delete this object and make a new one
    VS_NO_SURFACE = -4,
};

struct DisplayDevice {
    GUID guid;
    RECT rcMon;
    IDirectDraw* pdd;
    IDirectDrawSurface* pddsPrim;
    IDirectDrawSurface* pddsOff; // in overlay mode the overlay's back buffer, borrowed
    DDSURFACEDESC ddsdPrim;
};

class CVideoSurface {
public:
    CVideoSurface(HWND window, const RECT* src, const RECT* window_rect, int mmon);
    ~CVideoSurface();
    CVideoSurface(const CVideoSurface&) = delete;
    CVideoSurface& operator=(const CVideoSurface&) = delete;

    int DestroyVidSurface();
    int SetPixelFormat(DDSURFACEDESC* ddsd, const DxPixelFormat* format);
    DxPixelFormat GetPrimaryBitDepth(const DDSURFACEDESC* ddsd);
    int GetFillColor(DDBLTFX* fx, const DDSURFACEDESC* ddsd, DxPixelFormat format);
    int BlackOutSurface(IDirectDrawSurface* surface, DxPixelFormat format);

    // 0 overlay, 1 offscreen, -1 (NO_DDRAW).
    int CreateVidSurface(int width, int height, uint32_t yuv_overlay, uint32_t rgb_overlay,
                         uint32_t yuv_offscreen, uint32_t rgb_offscreen);
    int CreatePrimarySurface(GUID* guid, IDirectDraw** pdd, IDirectDrawSurface** primary,
                             DDSURFACEDESC* desc, DxPixelFormat* format);
    int CreateOffscreenSurface(int width, int height, DxPixelFormat format);
    int CreateOverlay(int width, int height, DxPixelFormat format);
    int AttachClipper(IDirectDraw* pdd, IDirectDrawSurface* surface);
    int SetupColorKey(uint32_t* key);
    int DDColorMatch(IDirectDrawSurface* surface, COLORREF rgb, uint32_t* value);
    static HRESULT EnumSurfacesCallback(IDirectDrawSurface* surface, DDSURFACEDESC* desc,
                                        void* context);

    int GetVidSurface(void** bits, int* pitch, DxPixelFormat* format);
    int GetOverlaySurface(void** bits, int* pitch, DxPixelFormat* format);
    int GetOffscreenSurface(IDirectDrawSurface* surface, void** bits, int* pitch,
                            DxPixelFormat* format);
    int ReleaseSurface(int present);
    int ReleaseVidSurface(int flip);
    int ReleaseOffscreenSurface();
    int UpdateSurface();
    int UpdatePrimarySurface(IDirectDrawSurface* primary, IDirectDrawSurface* offscreen,
                             const RECT* dest);
    int UpdateOverlaySurface(IDirectDrawSurface* primary, const RECT* dest);

    int DumpDDCaps(IDirectDraw* pdd);
    int DumpDDSCaps(IDirectDrawSurface* surface);

    DDSURFACEDESC m_ddsdOver;
    IDirectDrawSurface* m_pddsOver;
    IDirectDrawSurface* m_lockedSurf;
    int32_t m_primaryBpp;
    int32_t m_backBufferCount;
    uint32_t m_colorKey;
    COLORREF m_colorKeyRef;
    HWND m_hwnd;
    int32_t m_locked;
    int32_t m_destroyed;
    RECT m_srcRect;
    RECT m_dstRect;
    RECT m_lastWndRect;
    DxPixelFormat m_overlayFormat;
    DxPixelFormat m_surfaceFormat;
    DxPixelFormat m_primaryFormat;
    int32_t m_mode;
    std::map<HMONITOR, DisplayDevice> m_devices;
};

// Bits per pixel of the screen; 0 when no device context can be had.
int screen_bpp();
BOOL EnumDispDevicesCb(GUID* guid, char* description, char* driver_name, void* context,
                       HMONITOR monitor);

// The renderer's handle. The mutex guards replacing surf against the window procedure's
// reading of the colour key on the window's own thread.
struct VidSurf {
    CVideoSurface* surf;
    HWND hwnd;
    uint32_t* supported; // decoder's list with its 0 terminator, narrowed after a creation
    uint8_t yuv_over;
    uint8_t yuv_off;
    uint8_t rgb_over;
    uint8_t rgb_off;
    uint8_t mmon;
    int32_t width;
    int32_t height;
    uint8_t shallow_desktop; // the depth message box was shown; no more DirectDraw
    std::mutex lock;
};

// Results: 0, OV_ERROR, OV_INVALID_PARAMS, OV_NO_MEM; OV_NOT_SUPPORTED once the desktop has
// dropped below 16 bits per pixel (the caller presents another way).
int vid_surf_create(VidSurf** holder, HWND window, int width, int height, const uint32_t* supported,
                    uint8_t yuv_over, uint8_t yuv_off, uint8_t rgb_over, uint8_t rgb_off,
                    uint8_t mmon);
int vid_surf_destroy(VidSurf** holder);
// picture holds size bytes laid out with the surface's pitch and type.
int vid_surf_write_video(VidSurf** holder, const uint8_t* picture, uint32_t size);
int vid_surf_update(VidSurf** holder);
int vid_surf_get_attributes(VidSurf** holder, int* width, int* height, int* pitch, uint32_t* type);
int vid_surf_get_color_key(VidSurf** holder, COLORREF* key);
int vid_surf_alloc(VidSurf** holder, uint8_t yuv_over, uint8_t yuv_off, uint8_t rgb_over,
                   uint8_t rgb_off, uint8_t mmon);
int vid_surf_create_surf(VidSurf** holder);
