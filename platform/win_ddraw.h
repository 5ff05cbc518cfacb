// DirectDraw in the shape the engine was designed on: a DirectDraw object per display,
// primary, overlay and offscreen surfaces, clippers, colour keys, locking, blits, flips and
// overlay positioning, with HRESULT results.
//
// Surfaces live in memory. A primary surface is the display's framebuffer at the desktop's
// depth; a blit into it through a clipper that names a window also lands in that window's
// client framebuffer of the window layer, and a visible overlay is composed into the
// cooperative window wherever that window shows the destination colour key, so tests and
// the on-screen backend see the picture.
//
// Each display has a driver profile (formats, flipping, video memory, pitch alignment,
// faults) that tests set. Displays are the window layer's monitors, in its order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_gdi.h"
#include "platform/win_guid.h"

// Result codes. The general ones share their values with the COM codes; the rest are the
// DirectDraw facility's (0x88760000 plus a number).
#define DD_OK ((HRESULT)0)
#define DD_FACILITY_CODE(n) ((HRESULT)(0x88760000u + (uint32_t)(n)))
#define DDERR_UNSUPPORTED ((HRESULT)0x80004001u)
#define DDERR_GENERIC ((HRESULT)0x80004005u)
#define DDERR_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define DDERR_INVALIDPARAMS ((HRESULT)0x80070057u)
#define DDERR_INVALIDCAPS DD_FACILITY_CODE(100)
#define DDERR_INVALIDOBJECT DD_FACILITY_CODE(130)
#define DDERR_INVALIDPIXELFORMAT DD_FACILITY_CODE(145)
#define DDERR_INVALIDRECT DD_FACILITY_CODE(150)
#define DDERR_NOCOOPERATIVELEVELSET DD_FACILITY_CODE(212)
#define DDERR_NOFLIPHW DD_FACILITY_CODE(230)
#define DDERR_NOOVERLAYHW DD_FACILITY_CODE(260)
#define DDERR_OUTOFCAPS DD_FACILITY_CODE(360)
#define DDERR_OUTOFVIDEOMEMORY DD_FACILITY_CODE(380)
#define DDERR_SURFACEBUSY DD_FACILITY_CODE(430)
#define DDERR_SURFACELOST DD_FACILITY_CODE(450)
#define DDERR_INVALIDDIRECTDRAWGUID DD_FACILITY_CODE(561)
#define DDERR_NODIRECTDRAWHW DD_FACILITY_CODE(563)
#define DDERR_PRIMARYSURFACEALREADYEXISTS DD_FACILITY_CODE(564)
#define DDERR_NOCLIPPERATTACHED DD_FACILITY_CODE(568)
#define DDERR_NOHWND DD_FACILITY_CODE(569)
#define DDERR_NOOVERLAYDEST DD_FACILITY_CODE(578)
#define DDERR_NOTAOVERLAYSURFACE DD_FACILITY_CODE(580)
#define DDERR_NOTFLIPPABLE DD_FACILITY_CODE(582)
#define DDERR_NOTLOCKED DD_FACILITY_CODE(584)
#define DDERR_CANTCREATEDC DD_FACILITY_CODE(585)
#define DDERR_NODC DD_FACILITY_CODE(586)
#define DDERR_WRONGMODE DD_FACILITY_CODE(587)
#define DDERR_DCALREADYCREATED DD_FACILITY_CODE(620)

// Surface description flags.
#define DDSD_CAPS 0x1u
#define DDSD_HEIGHT 0x2u
#define DDSD_WIDTH 0x4u
#define DDSD_PITCH 0x8u
#define DDSD_BACKBUFFERCOUNT 0x20u
#define DDSD_LPSURFACE 0x800u
#define DDSD_PIXELFORMAT 0x1000u

// Surface capabilities.
#define DDSCAPS_ALPHA 0x2u
#define DDSCAPS_BACKBUFFER 0x4u
#define DDSCAPS_COMPLEX 0x8u
#define DDSCAPS_FLIP 0x10u
#define DDSCAPS_FRONTBUFFER 0x20u
#define DDSCAPS_OFFSCREENPLAIN 0x40u
#define DDSCAPS_OVERLAY 0x80u
#define DDSCAPS_PALETTE 0x100u
#define DDSCAPS_PRIMARYSURFACE 0x200u
#define DDSCAPS_SYSTEMMEMORY 0x800u
#define DDSCAPS_TEXTURE 0x1000u
#define DDSCAPS_VIDEOMEMORY 0x4000u
#define DDSCAPS_VISIBLE 0x8000u
#define DDSCAPS_WRITEONLY 0x10000u
#define DDSCAPS_ZBUFFER 0x20000u
#define DDSCAPS_OWNDC 0x40000u
#define DDSCAPS_LIVEVIDEO 0x80000u
#define DDSCAPS_HWCODEC 0x100000u
#define DDSCAPS_MODEX 0x200000u
#define DDSCAPS_MIPMAP 0x400000u
#define DDSCAPS_ALLOCONLOAD 0x4000000u

// Pixel format flags.
#define DDPF_FOURCC 0x4u
#define DDPF_RGB 0x40u
#define DDPF_YUV 0x200u

// Driver capabilities (first word).
#define DDCAPS_3D 0x1u
#define DDCAPS_ALIGNBOUNDARYDEST 0x2u
#define DDCAPS_ALIGNSIZEDEST 0x4u
#define DDCAPS_ALIGNBOUNDARYSRC 0x8u
#define DDCAPS_ALIGNSIZESRC 0x10u
#define DDCAPS_ALIGNSTRIDE 0x20u
#define DDCAPS_BLT 0x40u
#define DDCAPS_BLTQUEUE 0x80u
#define DDCAPS_BLTFOURCC 0x100u
#define DDCAPS_BLTSTRETCH 0x200u
#define DDCAPS_GDI 0x400u
#define DDCAPS_OVERLAY 0x800u
#define DDCAPS_OVERLAYCANTCLIP 0x1000u
#define DDCAPS_OVERLAYFOURCC 0x2000u
#define DDCAPS_OVERLAYSTRETCH 0x4000u
#define DDCAPS_PALETTE 0x8000u
#define DDCAPS_PALETTEVSYNC 0x10000u
#define DDCAPS_READSCANLINE 0x20000u
#define DDCAPS_VBI 0x80000u
#define DDCAPS_ZBLTS 0x100000u
#define DDCAPS_ZOVERLAYS 0x200000u
#define DDCAPS_COLORKEY 0x400000u
#define DDCAPS_ALPHA 0x800000u
#define DDCAPS_COLORKEYHWASSIST 0x1000000u
#define DDCAPS_NOHARDWARE 0x2000000u
#define DDCAPS_BLTCOLORFILL 0x4000000u
#define DDCAPS_BANKSWITCHED 0x8000000u
#define DDCAPS_BLTDEPTHFILL 0x10000000u
#define DDCAPS_CANCLIP 0x20000000u
#define DDCAPS_CANCLIPSTRETCHED 0x40000000u
#define DDCAPS_CANBLTSYSMEM 0x80000000u
// Second word.
#define DDCAPS2_CERTIFIED 0x1u
#define DDCAPS2_NO2DDURING3DSCENE 0x2u

#define DDSCL_NORMAL 0x8u
#define DDLOCK_WAIT 0x1u
#define DDBLT_COLORFILL 0x400u
#define DDBLT_WAIT 0x1000000u
#define DDFLIP_WAIT 0x1u
#define DDOVER_HIDE 0x200u
#define DDOVER_KEYDEST 0x400u
#define DDOVER_KEYDESTOVERRIDE 0x800u
#define DDOVER_SHOW 0x4000u
#define DDENUM_ATTACHEDSECONDARYDEVICES 0x1u
#define DDENUMRET_CANCEL 0
#define DDENUMRET_OK 1

struct DDCOLORKEY {
    uint32_t dwColorSpaceLowValue;
    uint32_t dwColorSpaceHighValue;
};

struct DDPIXELFORMAT {
    uint32_t dwSize;
    uint32_t dwFlags;
    uint32_t dwFourCC;
    uint32_t dwRGBBitCount;
    uint32_t dwRBitMask;
    uint32_t dwGBitMask;
    uint32_t dwBBitMask;
    uint32_t dwRGBAlphaBitMask;
};

struct DDSCAPS {
    uint32_t dwCaps;
};

// dwSize must be sizeof(DDSURFACEDESC) in every call that takes one.
struct DDSURFACEDESC {
    uint32_t dwSize;
    uint32_t dwFlags;
    uint32_t dwHeight;
    uint32_t dwWidth;
    int32_t lPitch;
    uint32_t dwBackBufferCount;
    uint32_t dwMipMapCount;
    uint32_t dwAlphaBitDepth;
    uint32_t dwReserved;
    void* lpSurface;
    DDCOLORKEY ddckCKDestOverlay;
    DDCOLORKEY ddckCKDestBlt;
    DDCOLORKEY ddckCKSrcOverlay;
    DDCOLORKEY ddckCKSrcBlt;
    DDPIXELFORMAT ddpfPixelFormat;
    DDSCAPS ddsCaps;
};

// Driver capabilities: the words the engine reads, and the video memory.
struct DDCAPS {
    uint32_t dwSize;
    uint32_t dwCaps;
    uint32_t dwCaps2;
    uint32_t dwCKeyCaps;
    uint32_t dwFXCaps;
    uint32_t dwVidMemTotal;
    uint32_t dwVidMemFree;
    uint32_t dwMaxVisibleOverlays;
    uint32_t dwCurrVisibleOverlays;
    uint32_t dwNumFourCCCodes;
    uint32_t dwAlignStrideAlign;
};

struct DDBLTFX {
    uint32_t dwSize;
    uint32_t dwDDFX;
    uint32_t dwROP;
    uint32_t dwFillColor;
    DDCOLORKEY ddckDestColorkey;
    DDCOLORKEY ddckSrcColorkey;
};

struct DDOVERLAYFX {
    uint32_t dwSize;
    uint32_t dwDDFX;
    uint32_t dwFlags;
    DDCOLORKEY dckDestColorkey;
    DDCOLORKEY dckSrcColorkey;
};

struct IDirectDrawSurface;
typedef HRESULT (*LPDDENUMSURFACESCALLBACK)(IDirectDrawSurface* surface, DDSURFACEDESC* desc,
                                            void* context);

// Reference-counted objects: Release returns the count left and frees the object at 0.
// Releasing a DirectDraw object frees every surface and clipper it made that is still alive.
struct IDirectDrawClipper {
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // The blits into the surface the clipper is set on are limited to the window's client.
    virtual HRESULT SetHWnd(uint32_t flags, HWND hwnd) = 0;
    virtual HRESULT GetHWnd(HWND* hwnd) = 0;

protected:
    virtual ~IDirectDrawClipper() = default;
};

struct IDirectDrawSurface {
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // rect must be NULL (the whole surface). One lock at a time.
    virtual HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, uint32_t flags, HANDLE event) = 0;
    virtual HRESULT Unlock(void* rect) = 0;
    virtual HRESULT GetSurfaceDesc(DDSURFACEDESC* desc) = 0;
    virtual HRESULT GetCaps(DDSCAPS* caps) = 0;
    // DD_OK, or DDERR_SURFACELOST after a loss until Restore succeeds.
    virtual HRESULT IsLost() = 0;
    virtual HRESULT Restore() = 0;
    // DDBLT_COLORFILL fills dest (NULL: the whole surface) with fx->dwFillColor, a raw pixel
    // value; otherwise src_rect of src (NULL: all of it) is stretched to dest, converting the
    // pixel format. Rectangles on a primary surface are relative to its display.
    virtual HRESULT Blt(RECT* dest, IDirectDrawSurface* src, RECT* src_rect, uint32_t flags,
                        DDBLTFX* fx) = 0;
    // On the front of a flipping chain: the back buffer's content becomes visible.
    virtual HRESULT Flip(IDirectDrawSurface* target, uint32_t flags) = 0;
    // On an overlay: shows src_rect of it (NULL: all) at dest (screen coordinates relative to
    // the display of the destination primary) where the primary holds the destination key.
    virtual HRESULT UpdateOverlay(RECT* src_rect, IDirectDrawSurface* dest_surface, RECT* dest,
                                  uint32_t flags, DDOVERLAYFX* fx) = 0;
    // A GDI device context that draws into the surface (RGB formats); one at a time.
    virtual HRESULT GetDC(HDC* hdc) = 0;
    virtual HRESULT ReleaseDC(HDC hdc) = 0;
    virtual HRESULT SetClipper(IDirectDrawClipper* clipper) = 0;
    // The back buffer of a flipping chain; the callback gets no reference of its own.
    virtual HRESULT EnumAttachedSurfaces(void* context, LPDDENUMSURFACESCALLBACK callback) = 0;

protected:
    virtual ~IDirectDrawSurface() = default;
};

struct IDirectDraw {
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT SetCooperativeLevel(HWND hwnd, uint32_t flags) = 0;
    virtual HRESULT GetCaps(DDCAPS* driver, DDCAPS* emulation) = 0;
    virtual HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface,
                                  void* outer) = 0;
    virtual HRESULT CreateClipper(uint32_t flags, IDirectDrawClipper** clipper, void* outer) = 0;

protected:
    virtual ~IDirectDraw() = default;
};

// guid NULL or all zero: the primary display; else a GUID that the enumeration gave.
HRESULT DirectDrawCreate(GUID* guid, IDirectDraw** dd, void* outer);

typedef BOOL (*LPDDENUMCALLBACKEXA)(GUID* guid, char* description, char* driver_name, void* context,
                                    HMONITOR monitor);
// First the primary display driver (no GUID, no monitor); with
// DDENUM_ATTACHEDSECONDARYDEVICES and more than one monitor, then each display with its
// GUID and monitor. Stops when the callback answers 0.
HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, void* context, uint32_t flags);

// --- driver profiles and test hooks ---

// Pixel formats named as the decoder framework names output types: a FourCC (YUY2, UYVY,
// YV12) or the RGB layout 0x555, 0x565, 0x888, 0x8888.
enum { WIN_DDRAW_MAX_FORMATS = 8 };

struct WinDdrawProfile {
    uint32_t overlay_formats[WIN_DDRAW_MAX_FORMATS];   // 0-terminated; none: no overlay
    uint32_t offscreen_formats[WIN_DDRAW_MAX_FORMATS]; // 0-terminated; RGB ones also blit
    bool flipping;                                     // flipping overlay chains can be made
    uint32_t video_memory; // bytes for overlays and video-memory offscreen surfaces
    uint32_t pitch_align;  // row pitch is a multiple of this (>= 1)
    int desktop_bpp;       // primary surface depth; 0: the window layer's screen depth
    bool no_caps;          // the driver reports no capability flag
    // Faults: every surface of the display is lost at this count of surface calls (Lock,
    // Blt, Flip, UpdateOverlay) on the display, counted from when the profile was set; 0 off.
    uint32_t lose_at_call;
    bool restore_fails;               // Restore answers DDERR_WRONGMODE
    uint32_t overlay_update_failures; // that many next UpdateOverlay calls answer DDERR_OUTOFCAPS
};

// A display has no DirectDraw driver (DirectDrawCreate answers DDERR_NODIRECTDRAWHW, and
// the engine presents through GDI) until a driver profile is installed for it.
//
// The usual driver: YUY2, UYVY, RGB32 and RGB24 overlays with flipping, the same offscreen,
// 32 MB, 64-byte pitch alignment.
void win_ddraw_default_profile(WinDdrawProfile* profile);
// Installs the driver of the profile on the display; FALSE for a display index the window
// layer does not have.
BOOL win_ddraw_set_profile(int display, const WinDdrawProfile* profile);
// The usual driver on every display the window layer has now.
void win_ddraw_install_drivers(void);
// Every display back to no driver; counters and faults off.
void win_ddraw_reset(void);
// The enumeration gives the displays' GUIDs without their monitors (a broken driver).
void win_ddraw_enumerate_without_monitors(BOOL on);
// Loses every surface of the display now, as a display-mode change does.
void win_ddraw_lose_surfaces(int display);
// DirectDraw objects made so far, and objects (DirectDraw, surfaces, clippers) alive now.
uint32_t win_ddraw_objects_created(void);
uint32_t win_ddraw_live_objects(void);
