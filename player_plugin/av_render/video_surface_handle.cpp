// The renderer's handle (vid_surf_*): it owns a CVideoSurface, re-creates it when its
// surfaces are lost and narrows the decoder's format list to what a creation found.
#include "player_plugin/av_render/video_surface.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decoder_framework/dxv_interface.h"
#include "player_plugin/av_render/video_surface_internal.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

using namespace video_surface_internal;

namespace {

// Translates to the decoder's names. DXRGB8, DXYVU9 and DXRGBNULL have no counterpart and give
// ZELDXV_NULL, the value that also ends a format list.
uint32_t vs_surface_type(DxPixelFormat f)
{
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

// Turns the decoder's list into the masks CreateVidSurface takes. An RGB type also admits the
// deeper ones: a list of just ZELDXV_RGB565 gives rgb = 2 + 4 + 8 = 14 and yuv = 0, so RGB32 is
// tried, then RGB24. Bits 1 and 2 of rgb match no attempt there.
void vs_masks(const uint32_t* supported, uint32_t* yuv, uint32_t* rgb)
{
    // No list means no restriction, whereas an empty list leaves both masks 0, so that no surface
    // can be made.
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
void vs_drop_surf(VidSurf* vs)
{
    CVideoSurface* surf;
    {
        // The guard ends with this block, so the destructor runs outside the lock and the window's
        // thread doesn't wait for it.
        std::lock_guard<std::mutex> guard(vs->lock);
        surf = vs->surf;
        vs->surf = nullptr;
    }
    delete surf;
}

} // namespace

// The holder must point to a null handle, so a live one is refused rather than overwritten. No
// surface is made yet.
int vid_surf_alloc(VidSurf** holder, uint8_t yuv_over, uint8_t yuv_off, uint8_t rgb_over,
                   uint8_t rgb_off, uint8_t mmon)
{
    if (holder == nullptr || *holder != nullptr) return OV_INVALID_PARAMS;
    // The parentheses zero the plain members, so surf and supported start null and shallow_desktop
    // starts at 0.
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
                    uint8_t yuv_over, uint8_t yuv_off, uint8_t rgb_over, uint8_t rgb_off,
                    uint8_t mmon)
{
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
        // A private copy including the terminator, because vid_surf_create_surf later narrows the
        // list in place.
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
        // OV_NOT_SUPPORTED is kept for a desktop that turns shallow later; at creation it is
        // reported as a plain error.
        return rv == OV_NOT_SUPPORTED ? OV_ERROR : rv;
    }
    return OV_OK;
}

int vid_surf_destroy(VidSurf** holder)
{
    if (holder == nullptr) return OV_INVALID_PARAMS;
    VidSurf* vs = *holder;
    if (vs == nullptr) return OV_OK;
    vs_drop_surf(vs);
    zel_free(vs->supported);
    delete vs;
    *holder = nullptr;
    return OV_OK;
}

// Makes the object for an existing handle, both at first and after a loss; surf must be null. The
// object enters the handle only once CreateVidSurface has succeeded, so vid_surf_get_color_key
// never sees a failed one.
int vid_surf_create_surf(VidSurf** holder)
{
    if (holder == nullptr || *holder == nullptr || (*holder)->surf != nullptr)
        return OV_INVALID_PARAMS;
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
    int rc = surf->CreateVidSurface(vs->width, vs->height, vs->yuv_over ? yuv : 0,
                                    vs->rgb_over ? rgb : 0, vs->yuv_off ? yuv : 0,
                                    vs->rgb_off ? rgb : 0);
    int result = OV_OK;
    if (rc == NO_DDRAW) {
        result = OV_ERROR;
        // NO_DDRAW comes back both for a shallow desktop and when no format worked; the depth
        // tells them apart, and only the shallow desktop stops later attempts.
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
            // surf is already set, so this call locks the new surface to learn its type and
            // doesn't come back here to create another.
            result = vid_surf_get_attributes(holder, nullptr, nullptr, nullptr, &type);
            if (result == 0) {
                // Later re-creations start from this type instead of the full list. Two slots are
                // sure to exist: an empty list gives zero masks and can't have got this far.
                vs->supported[0] = type;
                vs->supported[1] = ZELDXV_NULL;
            }
        }
    }
    RedrawWindow(vs->hwnd, nullptr, 0, RDW_INVALIDATE);
    return result;
}

// Copies the picture into the locked surface and shows it. A missing object is made first, and a
// failed lock gets one retry on a fresh object. If UpdateSurface reports a lost surface, this
// picture fails and the next call builds a new object.
int vid_surf_write_video(VidSurf** holder, const uint8_t* picture, uint32_t size)
{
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
        // vid_surf_create_surf refuses a handle that still has an object, so the old one is
        // dropped first.
        vs_drop_surf(vs);
        int rv = vid_surf_create_surf(holder);
        if (rv != 0) return rv;
        if (vs->surf->GetVidSurface(&bits, &pitch, &format) != 1) return OV_ERROR;
    }
    // Never more than the locked surface holds, whatever size the caller worked out.
    uint64_t room = (uint64_t)(pitch > 0 ? pitch : 0) * (uint64_t)(vs->height > 0 ? vs->height : 0);
    if (bits != nullptr && picture != nullptr)
        std::memcpy(bits, picture, (size_t)std::min<uint64_t>(size, room));
    // The lock has to end before UpdateSurface, as DirectDraw can't blit from or flip a locked
    // surface.
    vs->surf->ReleaseSurface(size != 0);
    int rc = vs->surf->UpdateSurface();
    if (rc == VS_OK) return OV_OK;
    if (rc == VS_DESTROY_SURFACE) vs_drop_surf(vs);
    ZEL_ASSERT(rc == VS_OK);
    return OV_ERROR;
}

// Shows the current contents again without a new picture. If creation reports an error but still
// left an object in the handle, the update goes on with it; otherwise that error is returned.
int vid_surf_update(VidSurf** holder)
{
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

// Pitch and format are learned by locking the surface, which is released again at once. Read type
// only after OV_OK: failures past the null holder check leave it as it was.
int vid_surf_get_attributes(VidSurf** holder, int* width, int* height, int* pitch, uint32_t* type)
{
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
        // The size is the handle's own and still holds; a pitch of 0 shows that no surface memory
        // was reached.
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

int vid_surf_get_color_key(VidSurf** holder, COLORREF* key)
{
    if (holder == nullptr || key == nullptr) return OV_INVALID_PARAMS;
    VidSurf* vs = *holder;
    if (vs == nullptr) {
        *key = 0;
        return OV_OK;
    }
    // Held across the test and the read, so vs_drop_surf can't take the object away between them.
    // With no object the key is 0, still with OV_OK.
    std::lock_guard<std::mutex> guard(vs->lock);
    *key = vs->surf != nullptr ? vs->surf->m_colorKeyRef : 0;
    return OV_OK;
}
