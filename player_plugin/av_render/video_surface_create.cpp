// Creating the video surface: the primary's format, an overlay or an offscreen surface in
// a format the decoder offers, the clipper and the colour key.
#include "player_plugin/av_render/video_surface.h"

#include <cstring>

#include "platform/win_msgbox.h"
#include "player_plugin/av_render/video_surface_internal.h"

using namespace video_surface_internal;

// Walks a list of attempts and stops at the first that succeeds, returning its mode, 0 or 1, which
// m_mode also keeps. In the yuv masks bit 1 admits YUY2 and bit 2 UYVY; in the rgb masks bit 4
// admits RGB24 and bit 8 RGB32. With yuv_overlay 2 and rgb_overlay 12, for example, it tries a
// UYVY overlay, then RGB32, then RGB24 before turning to offscreen surfaces.
int CVideoSurface::CreateVidSurface(int width, int height, uint32_t yuv_overlay,
                                    uint32_t rgb_overlay, uint32_t yuv_offscreen,
                                    uint32_t rgb_offscreen)
{
    if (m_primaryBpp < 16) {
        // The box is modal and holds this thread until it is dismissed. vid_surf_create_surf then
        // sets shallow_desktop, so it comes up once per handle.
        MessageBoxA(0, "You must be in 16bit color mode or higher to use this version of Orvana.",
                    "Unsupported Color Depth", MB_ICONHAND | MB_OK);
        return NO_DDRAW;
    }
    ZEL_ASSERT(!m_devices.empty());
    if (m_devices.size() > 1) {
        VS_LOG_INFO(
            "CVideoSurface::CreateVidSurface: multiple monitors detected, disabling overlays\n");
        // CreateOverlay works on the first display alone, so with several displays the overlay
        // masks are cleared and the loop skips those rows.
        yuv_overlay = 0;
        rgb_overlay = 0;
    }
    struct Attempt {
        bool overlay;
        DxPixelFormat format;
        uint32_t mask;
        uint32_t bit;
    };
    // The row order is the preference: overlays before offscreen surfaces, YUV before RGB, and 32
    // bits before 24.
    const Attempt attempts[] = {
        {true, DXYUY2, yuv_overlay, 1},     {true, DXUYVY, yuv_overlay, 2},
        {true, DXRGB32, rgb_overlay, 8},    {true, DXRGB24, rgb_overlay, 4},
        {false, DXYUY2, yuv_offscreen, 1},  {false, DXUYVY, yuv_offscreen, 2},
        {false, DXRGB32, rgb_offscreen, 8}, {false, DXRGB24, rgb_offscreen, 4},
    };
    for (const Attempt& a : attempts) {
        if (!(a.mask & a.bit)) continue;
        if (a.overlay) {
            // A failed attempt releases the DirectDraw object and primary it made, so the next row
            // starts afresh with its own.
            if (CreateOverlay(width, height, a.format) != VS_OK) continue;
            VS_LOG_INFO("CVideoSurface::CreateVidSurface: created %s overlay.\n",
                        vs_format_name(a.format));
            m_mode = 0;
            // Runs after CreateOverlay because it matches the colour on the primary surface made
            // there. The offscreen mode sets up no key.
            SetupColorKey(&m_colorKey);
            return 0;
        }
        if (CreateOffscreenSurface(width, height, a.format) != VS_OK) continue;
        VS_LOG_INFO("CVideoSurface::CreateVidSurface: created %s offscreen.\n",
                    vs_format_name(a.format));
        m_mode = 1;
        return 1;
    }
    VS_LOG_ERROR("CVideoSurface::CreateVidSurface: FAIL, returning NO_DDRAW.\n");
    m_mode = -1;
    return NO_DDRAW;
}

// Opens the display and its primary surface. On success the caller owns both *pdd and *primary; on
// failure what was made so far is released again, the surface before the object that created it. A
// null guid selects the default display.
int CVideoSurface::CreatePrimarySurface(GUID* guid, IDirectDraw** pdd, IDirectDrawSurface** primary,
                                        DDSURFACEDESC* desc, DxPixelFormat* format)
{
    if (guid != nullptr) {
        uint32_t lo, hi;
        vs_guid_words(guid, &lo, &hi);
        VS_LOG_DEBUG("CVSf::CreatePrimarySurface guid: %x-%x-%x-%x%x\n", guid->Data1, guid->Data2,
                     guid->Data3, lo, hi);
    }
    HRESULT hr = DirectDrawCreate(guid, pdd, nullptr);
    if (hr != DD_OK) {
        *pdd = nullptr;
        VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: DirectDrawCreate: %s\n",
                     vs_name(hr).c_str());
        return VS_ERR;
    }
    // CreateSurface fails until a cooperative level is set. DDSCL_NORMAL is the level of an
    // ordinary window that shares the screen.
    hr = (*pdd)->SetCooperativeLevel(m_hwnd, DDSCL_NORMAL);
    if (hr != DD_OK) {
        vs_release(*pdd);
        VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: pdd->SetCooperativeLevel: %s\n",
                     vs_name(hr).c_str());
        return VS_ERR;
    }
    DumpDDCaps(*pdd);
    desc->dwSize = sizeof(DDSURFACEDESC);
    // Only the capabilities are given: the size and pixel format of a primary surface come from
    // the current display mode.
    desc->dwFlags = DDSD_CAPS;
    desc->ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    hr = (*pdd)->CreateSurface(desc, primary, nullptr);
    if (hr != DD_OK) {
        *primary = nullptr;
        vs_release(*pdd);
        VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: create primary: %s\n",
                     vs_name(hr).c_str());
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
    // Without a known screen format the primary is of no use to CreateOffscreenSurface, which goes
    // on to fill it in that format.
    if (*format == DXRGBNULL) {
        vs_release(*primary);
        vs_release(*pdd);
        VS_LOG_ERROR("CVideoSurface::CreatePrimarySurface: GetPrimaryBitDepth == DXRGBNULL!!\n");
        return VS_ERR;
    }
    return VS_OK;
}

// Ties the surface's clip list to m_hwnd, so DirectDraw follows the window as it is moved or
// covered, and blits reach only its visible part.
int CVideoSurface::AttachClipper(IDirectDraw* pdd, IDirectDrawSurface* surface)
{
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

// Gives each display its own DirectDraw object, clipped primary and offscreen surface, all in the
// same size and format. It is all or nothing: a failure on one display tears down the others too.
int CVideoSurface::CreateOffscreenSurface(int width, int height, DxPixelFormat format)
{
    if (m_devices.empty()) return VS_ERR;
    int rc = VS_OK;
    for (auto& entry : m_devices) {
        DisplayDevice& d = entry.second;
        GUID* guid = nullptr;
        static const GUID zero{};
        // An all-zero guid stands for the default display, which DirectDrawCreate expects as a
        // null pointer.
        if (std::memcmp(&d.guid, &zero, sizeof(GUID)) != 0) guid = &d.guid;
        rc = CreatePrimarySurface(guid, &d.pdd, &d.pddsPrim, &d.ddsdPrim, &m_primaryFormat);
        if (rc != VS_OK) {
            vs_log_error_number(
                "CVideoSurface::CreateOffscreenSurface: CreatePrimarySurface: vsret: ", rc);
            break;
        }
        // The clipper has to be in place before the primary is filled; a fill without a clip list
        // could paint over other windows.
        rc = AttachClipper(d.pdd, d.pddsPrim);
        if (rc != VS_OK) {
            vs_log_error_number("CVideoSurface::CreateOffscreenSurface: AttachClipper: vsret: ",
                                rc);
            break;
        }
        rc = BlackOutSurface(d.pddsPrim, m_primaryFormat);
        if (rc != VS_OK) {
            vs_log_error_number("CVideoSurface::CreateOffscreenSurface: BlackOutSurface: vsret: ",
                                rc);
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
            VS_LOG_ERROR("CVSf::CreateOffscreenSurface: CreateSurface: "
                         "%s\nCVSf::CreateOffscreenSurface: trying to create "
                         "offscreen surface in system mem...\n",
                         vs_name(hr).c_str());
            // Only the memory type changes; size and pixel format stay as set above. System memory
            // is usually slower to blit from but doesn't depend on free video memory.
            ddsd.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
            hr = d.pdd->CreateSurface(&ddsd, &d.pddsOff, nullptr);
            if (hr != DD_OK) {
                d.pddsOff = nullptr;
                VS_LOG_ERROR("CVSf::CreateOffscreenSurface: CreateSurface:%s\n",
                             vs_name(hr).c_str());
                rc = VS_ERR;
                break;
            }
        }
        m_surfaceFormat = format;
        DumpDDSCaps(d.pddsOff);
        m_mode = 1;
        rc = BlackOutSurface(d.pddsOff, format);
        if (rc == VS_ERR) {
            VS_LOG_ERROR("%s%s%d\n", "CVSf::CreateOffscreenSurface:",
                         " BlackOutSurface (offscreen): vsret: ", rc);
            break;
        }
    }
    if (rc != VS_OK) {
        // This also visits displays the loop never reached, so vs_destroy_device must accept
        // entries that were not set up.
        for (auto& entry : m_devices) vs_destroy_device(entry.second);
        return rc;
    }
    return VS_OK;
}

// Makes an overlay on the first display, trying a flipping pair first and a single surface if that
// is refused. When there is a back buffer, it is found by enumeration and kept in pddsOff. Each
// failure return has released the primary and the DirectDraw object.
int CVideoSurface::CreateOverlay(int width, int height, DxPixelFormat format)
{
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
    m_ddsdOver.dwFlags =
        DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_BACKBUFFERCOUNT | DDSD_PIXELFORMAT;
    // A back buffer can be requested only for a complex, flippable surface, so these capabilities
    // go together with DDSD_BACKBUFFERCOUNT.
    m_ddsdOver.ddsCaps.dwCaps =
        DDSCAPS_COMPLEX | DDSCAPS_FLIP | DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY;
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
        VS_LOG_ERROR("CVideoSurface::CreateOverlay: CreateSurface buffered failed: ddret = %s\n",
                     vs_name(hr).c_str());
        if (m_pddsOver != nullptr) vs_release(m_pddsOver);
        m_pddsOver = nullptr;
        // Starts again from zero so that neither the back buffer count nor the flip capabilities
        // of the first request remain.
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
            VS_LOG_ERROR(
                "CVideoSurface::CreateOverlay: CreateSurface unbuffered failed: ddret = %s\n",
                vs_name(hr).c_str());
            return VS_ERR;
        }
    }
    m_overlayFormat = format;
    // From here the descriptor describes the surface obtained rather than the one requested; its
    // back buffer count tells whether there is anything to enumerate.
    std::memset(&m_ddsdOver, 0, sizeof(m_ddsdOver));
    m_ddsdOver.dwSize = sizeof(m_ddsdOver);
    hr = m_pddsOver->GetSurfaceDesc(&m_ddsdOver);
    if (hr != DD_OK) {
        release_all();
        vs_log_error_name(
            "CVideoSurface::CreateOverlay: m_pddsOver->GetSurfaceDesc failed: ddret = ", hr);
        return VS_ERR;
    }
    m_backBufferCount = (int32_t)m_ddsdOver.dwBackBufferCount;
    if (m_backBufferCount > 0) {
        // EnumSurfacesCallback runs inside this call, so its result is in place when the call
        // returns.
        hr = m_pddsOver->EnumAttachedSurfaces(this, EnumSurfacesCallback);
        if (hr != DD_OK) {
            release_all();
            VS_LOG_ERROR("CVideoSurface::CreateOverlay: m_pddsOver->EnumAttachedSurfaces failed: "
                         "ddret = %s\n",
                         vs_name(hr).c_str());
            return VS_ERR;
        }
        m_surfaceFormat = m_overlayFormat;
    }
    DumpDDSCaps(m_pddsOver);
    if (d.pddsOff != nullptr) DumpDDSCaps(d.pddsOff);
    m_mode = 0;
    rc = BlackOutSurface(m_pddsOver, m_overlayFormat);
    if (rc != VS_OK)
        vs_log_error_number("CVideoSurface::CreateOverlay: BlackOutSurface failed: vsret = ", rc);
    // The back buffer is blackened as well, or the first flip could bring up whatever its memory
    // held.
    if (d.pddsOff != nullptr) {
        rc = BlackOutSurface(d.pddsOff, m_surfaceFormat);
        if (rc != VS_OK)
            VS_LOG_ERROR("%s%s%d\n", "CVideoSurface::CreateOverlay: ",
                         "BlackOutSurface (offscreen) failed: vsret = ", rc);
    }
    return VS_OK;
}

// context is the CVideoSurface passed to EnumAttachedSurfaces. Returning 1 continues the
// enumeration and 0 ends it, so if several surfaces are attached the last one seen stays in
// pddsOff.
HRESULT CVideoSurface::EnumSurfacesCallback(IDirectDrawSurface* surface, DDSURFACEDESC*,
                                            void* context)
{
    auto* vs = static_cast<CVideoSurface*>(context);
    if (vs == nullptr) {
        VS_LOG_ERROR("CVideoSurface::EnumSurfacesCallback: NULL pVs!!");
        return 0;
    }
    auto it = vs->m_devices.find((HMONITOR)0);
    if (it != vs->m_devices.end()) it->second.pddsOff = surface;
    return 1;
}

// Finds a near-black the screen can show and records it twice: as a COLORREF and as the raw pixel
// value of the primary. Neither is changed on failure. On a 565 screen, cutting RGB(8, 8, 8) down
// to the field widths gives 1, 2, 1, which is 0x0841.
int CVideoSurface::SetupColorKey(uint32_t* key)
{
    HDC dc = GetDC(m_hwnd);
    COLORREF nearest = vs_nearest_color(dc, RGB(8, 8, 8));
    ReleaseDC(m_hwnd, dc);
    uint32_t value = 0;
    if (DDColorMatch(m_devices.begin()->second.pddsPrim, nearest, &value) != VS_OK) return VS_ERR;
    m_colorKeyRef = nearest;
    *key = value;
    return VS_OK;
}

// Lets GDI do the conversion: it draws rgb into the top left pixel, reads the raw bits back
// through a lock and then restores the old colour.
int CVideoSurface::DDColorMatch(IDirectDrawSurface* surface, COLORREF rgb, uint32_t* value)
{
    if (surface == nullptr) return VS_ERR;
    HDC dc = 0;
    HRESULT hr = surface->GetDC(&dc);
    if (hr != DD_OK) {
        VS_LOG_ERROR("CVideoSurface::DDColorMatch: pdds->GetDC failed: %s\n", vs_name(hr).c_str());
        return VS_ERR;
    }
    COLORREF saved = GetPixel(dc, 0, 0);
    SetPixel(dc, 0, 0, rgb);
    // DirectDraw keeps the surface locked while its DC is out, so the DC is returned before Lock
    // and, further down, Unlock comes before the second GetDC.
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
    // Clears what lies above the pixel's width: the mask is 0xFFFF for 16 bits and 0xFFFFFF for
    // 24. 32 is left out because shifting a 32-bit value by 32 is undefined.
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
