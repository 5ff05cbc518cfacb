// Locking and presentation: handing the renderer the surface's bits, and showing the
// picture by a flip, an overlay update or a blit to the primary.
#include "player_plugin/av_render/video_surface.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "player_plugin/av_render/video_surface_internal.h"

using namespace video_surface_internal;

// Locks a DirectDraw surface for the renderer to write a frame into, unlocks it again and puts the
// picture on screen. Mode 1 hands out a device's offscreen surface, which UpdateSurface then blits
// to the primary; other modes hand out the first device's pddsOff if it has one, brought up by a
// flip, or else the overlay itself. One frame takes GetVidSurface, the write, then ReleaseSurface,
// with m_locked and m_lockedSurf carrying the lock between them. UpdateSurface separately matches
// the picture to the window's current rectangle.
int CVideoSurface::GetVidSurface(void** bits, int* pitch, DxPixelFormat* format)
{
    // Cleared before anything can fail, so a caller that gets no lock sees a pitch of 0 and
    // DXRGBNULL. *bits is written only when a lock succeeds.
    if (pitch != nullptr) *pitch = 0;
    if (format != nullptr) *format = DXRGBNULL;
    if (m_mode == 1) {
        DisplayDevice* d = nullptr;
        // With several devices, the one for the window's monitor is used, and a monitor without an
        // entry ends in VS_NO_SURFACE. A single device is taken without a lookup.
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

// Prefers the first device's pddsOff and locks the overlay directly only when there is none.
// ReleaseVidSurface makes the same choice, so pddsOff must not change between the two calls.
int CVideoSurface::GetOverlaySurface(void** bits, int* pitch, DxPixelFormat* format)
{
    if (m_devices.empty()) return VS_NO_SURFACE;
    IDirectDrawSurface* back = m_devices.begin()->second.pddsOff;
    if (back != nullptr) return GetOffscreenSurface(back, bits, pitch, format);
    if (m_pddsOver == nullptr) return VS_NO_SURFACE;
    HRESULT hr = m_pddsOver->IsLost();
    // A lost overlay is not restored here, unlike an offscreen surface; the caller just gets no
    // surface for this frame.
    if (hr == DDERR_SURFACELOST) return VS_NO_SURFACE;
    if (hr != DD_OK) {
        VS_LOG_ERROR("CVideoSurface::GetOverlaySurface: object invalid \n");
        return VS_DESTROY_SURFACE;
    }
    DDSURFACEDESC ddsd;
    std::memset(&ddsd, 0, sizeof(ddsd));
    // DirectDraw checks dwSize and refuses a descriptor where it is not set.
    ddsd.dwSize = sizeof(ddsd);
    hr = m_pddsOver->Lock(nullptr, &ddsd, DDLOCK_WAIT, 0);
    if (hr != DD_OK) {
        VS_LOG_ERROR("CVideoSurface::GetOverlaySurface: m_pddsOver->Lock failed: ddret = %s\n",
                     vs_name(hr).c_str());
        return VS_ERR;
    }
    // m_lockedSurf is left alone on this path: ReleaseVidSurface unlocks m_pddsOver itself.
    m_locked = 1;
    if (format != nullptr) *format = m_overlayFormat;
    if (pitch != nullptr) *pitch = ddsd.lPitch;
    if (bits != nullptr) *bits = ddsd.lpSurface;
    return 1;
}

// Locks the given surface, restoring it first if it was lost, and records it in m_lockedSurf for
// ReleaseOffscreenSurface. The surface must not be null; both callers check that.
int CVideoSurface::GetOffscreenSurface(IDirectDrawSurface* surface, void** bits, int* pitch,
                                       DxPixelFormat* format)
{
    HRESULT hr = surface->IsLost();
    if (hr == DDERR_SURFACELOST) {
        // Restore brings back the surface's memory but not its former picture, so the frame has to
        // be written anew.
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
        VS_LOG_ERROR(
            "CVideoSurface::GetOffscreenSurface: pddsOff->GetSurfaceDesc failed: ddret = %s\n",
            vs_name(hr).c_str());
        return VS_ERR;
    }
    hr = surface->Lock(nullptr, &ddsd, DDLOCK_WAIT, 0);
    if (hr != DD_OK) {
        VS_LOG_ERROR("CVideoSurface::GetOffscreenSurface: pddsOff->Lock failed: ddret = %s\n",
                     vs_name(hr).c_str());
        return VS_ERR;
    }
    m_lockedSurf = surface;
    m_locked = 1;
    if (format != nullptr) *format = m_surfaceFormat;
    if (pitch != nullptr) *pitch = ddsd.lPitch;
    if (bits != nullptr) *bits = ddsd.lpSurface;
    return 1;
}

// present matters only outside mode 1, where it asks for the flip. In mode 1 the frame stays
// offscreen until UpdateSurface blits it.
int CVideoSurface::ReleaseSurface(int present)
{
    if (m_mode == 1)
        ReleaseOffscreenSurface();
    else
        ReleaseVidSurface(present);
    return VS_OK;
}

// Without a lock it returns at once and does not flip, so one locked frame gives at most one flip.
int CVideoSurface::ReleaseVidSurface(int flip)
{
    if (!m_locked) return VS_OK;
    if (!m_devices.empty() && m_devices.begin()->second.pddsOff != nullptr) {
        // The unlock has to come before the flip, because DirectDraw does not flip a surface that
        // is still locked.
        int rc = ReleaseOffscreenSurface();
        if (rc != VS_OK) {
            vs_log_error_number("ReleaseOffscreenSurface failed: vsret = ", rc);
            return VS_ERR;
        }
        if (flip) {
            HRESULT hr = m_pddsOver->Flip(nullptr, DDFLIP_WAIT);
            if (hr != DD_OK) {
                VS_LOG_ERROR("CVideoSurface::ReleaseVidSurface: Flip failed: ddret = %s\n",
                             vs_name(hr).c_str());
                return VS_ERR;
            }
        }
        return VS_OK;
    }
    HRESULT hr = m_pddsOver->Unlock(nullptr);
    if (hr != DD_OK) {
        VS_LOG_ERROR("CVideoSurface::ReleaseVidSurface: m_pddsOver->Unlock failed: ddret = %s\n",
                     vs_name(hr).c_str());
        return VS_ERR;
    }
    // Cleared only after a successful Unlock, so after a failure the surface still counts as
    // locked and the release can be repeated.
    m_locked = 0;
    return VS_OK;
}

// Does nothing and reports VS_OK when no offscreen lock is held, so calling it twice is harmless.
int CVideoSurface::ReleaseOffscreenSurface()
{
    if (m_locked && m_lockedSurf != nullptr) {
        HRESULT hr = m_lockedSurf->Unlock(nullptr);
        if (hr != DD_OK) {
            VS_LOG_ERROR(
                "CVideoSurface::ReleaseOffscreenSurface: m_lockedSurf->Unlock failed: ddret = %s\n",
                vs_name(hr).c_str());
            return VS_ERR;
        }
        m_lockedSurf = nullptr;
        m_locked = 0;
    }
    return VS_OK;
}

// Mode 0 moves the overlay; the other modes blit the offscreen surface to the primary of the
// monitor showing the window.
int CVideoSurface::UpdateSurface()
{
    RECT r{0, 0, 0, 0};
    vs_window_rect(m_hwnd, &r);
    VS_LOG_TRACE("CVideoSurface::UpdateSurface: hwnd:%p rect: %d %d %d %d\n",
                 (void*)(uintptr_t)m_hwnd, r.top, r.left, r.bottom, r.right);
    if (m_devices.empty()) return VS_NO_SURFACE;
    if (m_mode == 0) {
        // The overlay stays where it was put, so an unmoved window needs no call. The blit paths
        // below have no such shortcut, as each new frame must be copied.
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
    // A monitor without a device goes on with null surfaces: the rectangle is still stored in
    // m_dstRect, and VS_NO_SURFACE comes back.
    if (it == m_devices.end()) return UpdatePrimarySurface(nullptr, nullptr, &r);
    DisplayDevice& d = it->second;
    RECT desk{0, 0, 0, 0};
    GetWindowRect(GetDesktopWindow(), &desk);
    VS_LOG_TRACE("$$$deskRect->[t:%d b:%d l:%d r:%d] destRect->[t:%d b:%d l:%d r:%d] rcMon->[t:%d "
                 "b:%d l:%d r:%d]\n",
                 desk.top, desk.bottom, desk.left, desk.right, r.top, r.bottom, r.left, r.right,
                 d.rcMon.top, d.rcMon.bottom, d.rcMon.left, d.rcMon.right);
    // Turns desktop coordinates into coordinates of this monitor's own primary. With the desktop
    // at 0 and a monitor starting at 1920, a window from 2000 to 2640 becomes 80 to 720; with a
    // monitor starting at -1280, a left edge of -1000 becomes 280.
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

// Blt stretches m_srcRect to the destination when their sizes differ. A surface lost during the
// blit is answered with VS_DESTROY_SURFACE, other failures with VS_ERR.
int CVideoSurface::UpdatePrimarySurface(IDirectDrawSurface* primary, IDirectDrawSurface* offscreen,
                                        const RECT* dest)
{
    m_dstRect = *dest;
    if (primary == nullptr || offscreen == nullptr) return VS_NO_SURFACE;
    HRESULT hr = primary->Blt(&m_dstRect, offscreen, &m_srcRect, DDBLT_WAIT, nullptr);
    if (hr == DDERR_SURFACELOST) {
        VS_LOG_ERROR("CVideoSurface::UpdatePrimarySurface: Lost surface!! returning "
                     "VS_DESTROY_SURFACE...\n");
        return VS_DESTROY_SURFACE;
    }
    if (hr != DD_OK) {
        VS_LOG_ERROR(
            "CVideoSurface::UpdatePrimarySurface: Blt returned an error...\n\tpddsPrim: "
            "0x%08" PRIxPTR "\n\t&m_srcRect:: 0x%08" PRIxPTR "\n\t&m_dstRect: 0x%08" PRIxPTR
            "\n\tm_srcRect.left = %d\n\tm_srcRect.top = %d\n\tm_srcRect.right = "
            "%d\n\tm_srcRect.bottom = %d\n"
            "\tm_dstRect.left = %d\n\tm_dstRect.top = %d\n\tm_dstRect.right = "
            "%d\n\tm_dstRect.bottom = %d\n"
            "\tddret = %s\n",
            (uintptr_t)primary, (uintptr_t)&m_srcRect, (uintptr_t)&m_dstRect, m_srcRect.left,
            m_srcRect.top, m_srcRect.right, m_srcRect.bottom, m_dstRect.left, m_dstRect.top,
            m_dstRect.right, m_dstRect.bottom, vs_name(hr).c_str());
        return VS_ERR;
    }
    return VS_OK;
}

// Clips the destination to the desktop, then shows the overlay there or hides it if nothing
// visible is left.
int CVideoSurface::UpdateOverlaySurface(IDirectDrawSurface* primary, const RECT* dest)
{
    VS_LOG_DEBUG("UpdateOverlaySurface: destRect t=%d b=%d r=%d l=%d w=%d h=%d\n", dest->top,
                 dest->bottom, dest->right, dest->left, dest->right - dest->left,
                 dest->bottom - dest->top);
    m_dstRect = *dest;
    if (m_hwnd != 0) {
        RECT d{0, 0, 0, 0};
        GetWindowRect(GetDesktopWindow(), &d);
        // Overlays cannot be placed beyond the screen, so the edges are pulled in: on a 1920 wide
        // desktop, 1700 to 2340 becomes 1700 to 1920.
        if (m_dstRect.top < 0) m_dstRect.top = 0;
        if (m_dstRect.left < 0) m_dstRect.left = 0;
        if (m_dstRect.right > d.right) m_dstRect.right = d.right;
        if (m_dstRect.bottom > d.bottom) m_dstRect.bottom = d.bottom;
    }
    // Clipping turns a window that is wholly off the screen inside out, which is what is tested
    // here. From -700 to -60, left becomes 0 while right stays -60; from 2000 to 2640 on a 1920
    // wide desktop, right becomes 1920, below left.
    bool hidden = (m_dstRect.left <= 0 && m_dstRect.top <= 0 && m_dstRect.right <= 0 &&
                   m_dstRect.bottom <= 0) ||
                  m_dstRect.right < m_dstRect.left || m_dstRect.bottom < m_dstRect.top;
    if (m_pddsOver == nullptr) return VS_NO_SURFACE;
    DDOVERLAYFX fx;
    std::memset(&fx, 0, sizeof(fx));
    fx.dwSize = sizeof(fx);
    // Equal low and high values make the key a single colour. The overlay appears only where the
    // primary shows that colour, so windows lying over the video stay visible.
    fx.dckDestColorkey.dwColorSpaceLowValue = m_colorKey;
    fx.dckDestColorkey.dwColorSpaceHighValue = m_colorKey;
    HRESULT hr;
    if (hidden) {
        // Hiding passes a well-formed 1 by 1 rectangle in place of the empty or inverted one.
        RECT tiny{0, 0, 1, 1};
        hr = m_pddsOver->UpdateOverlay(&m_srcRect, primary, &tiny,
                                       DDOVER_HIDE | DDOVER_KEYDESTOVERRIDE, &fx);
    } else {
        hr = m_pddsOver->UpdateOverlay(&m_srcRect, primary, &m_dstRect,
                                       DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx);
    }
    if (hr == DDERR_SURFACELOST) {
        VS_LOG_ERROR(
            "CVideoSurface::UpdateSurface: Lost surface!! returning VS_DESTROY_SURFACE...\n");
        return VS_DESTROY_SURFACE;
    }
    if (hr != DD_OK) {
        VS_LOG_ERROR(
            "CVideoSurface::UpdateOverlaySurface: UpdateOverlay returned an error...\n\tpddsPrim: "
            "0x%08" PRIxPTR "\n\t&m_srcRect:: 0x%08" PRIxPTR "\n\t&m_dstRect: 0x%08" PRIxPTR
            "\n\t&ddovfx: 0x%08" PRIxPTR "\n\tm_srcRect.left = %d\n\tm_srcRect.top = "
            "%d\n\tm_srcRect.right = %d\n\tm_srcRect.bottom = %d\n"
            "\tm_dstRect.left = %d\n\tm_dstRect.top = %d\n\tm_dstRect.right = "
            "%d\n\tm_dstRect.bottom = %d\n"
            "\tddret = %s\n",
            (uintptr_t)primary, (uintptr_t)&m_srcRect, (uintptr_t)&m_dstRect, (uintptr_t)&fx,
            m_srcRect.left, m_srcRect.top, m_srcRect.right, m_srcRect.bottom, m_dstRect.left,
            m_dstRect.top, m_dstRect.right, m_dstRect.bottom, vs_name(hr).c_str());
        return VS_ERR;
    }
    return VS_OK;
}
