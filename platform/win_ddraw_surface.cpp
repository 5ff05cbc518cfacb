// DirectDraw surfaces: their lifetime, description, locking, loss and restore, blits, flips,
// the surface's device context and its clipper.
#include "platform/win_ddraw.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win_ddraw_internal.h"

namespace win_ddraw_internal {

// Read through owner_ on each use, so the owner has to outlive its surfaces.
int DdSurface::display() const
{
    return owner_->display_;
}

// A back buffer passes the call to its front surface, so both share one count and a reference to
// either keeps the whole chain alive.
ULONG DdSurface::AddRef()
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    if (front_ != nullptr) return front_->AddRef();
    return ++refs_;
}

// The last release takes the surface out of the owner's list before destroy_now() frees it, so no
// dead pointer to it stays behind there. The count is returned from a local because the object is
// gone by then.
ULONG DdSurface::Release()
{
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

// Frees the surface whatever its count says and leaves the owner's list to the caller. The back
// buffer is destroyed directly, since its Release() would only lead back to the front. It ends in
// delete this, so nothing may touch the surface afterwards.
void DdSurface::destroy_now()
{
    DdLayer& layer = ddraw_layer();
    if (back_ != nullptr) back_->destroy_now();
    // A context that was never released is torn down here without copying its drawing back. The
    // old bitmap is selected first because GDI does not delete a bitmap that is still selected
    // into a context.
    if (dc_ != 0) {
        SelectObject(dc_, dc_old_);
        DeleteDC(dc_);
        DeleteObject(dc_bitmap_);
    }
    if (clipper_ != nullptr) clipper_->Release();
    if (owner_->primary_ == this) owner_->primary_ = nullptr;
    DdDisplay& d = ddraw_display(owner_->display_);
    // Takes off at most what is counted, so the figure stops at zero instead of wrapping: 100 in
    // use and 150 here leaves 0.
    d.video_memory_used -= std::min(d.video_memory_used, video_bytes_);
    layer.live--;
    delete this;
}

// Overwrites the whole structure and gives no pixel pointer; Lock() adds that itself. Only a front
// surface reports a back buffer count. Callers hold the layer lock.
void DdSurface::describe(DDSURFACEDESC* desc) const
{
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

// Only the whole surface can be locked, so a rectangle is refused, and the caller must have set
// dwSize. A lost surface is reported as lost even when it is also busy. The pointer stays good
// until Unlock() because Flip(), which would swap the bytes away, refuses a locked surface.
HRESULT DdSurface::Lock(RECT* rect, DDSURFACEDESC* desc, uint32_t, HANDLE)
{
    if (desc == nullptr || desc->dwSize != sizeof(DDSURFACEDESC) || rect != nullptr)
        return DDERR_INVALIDPARAMS;
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    ddraw_count_call(display());
    if (lost_) return DDERR_SURFACELOST;
    if (locked_ || dc_ != 0) return DDERR_SURFACEBUSY;
    describe(desc);
    // Has to follow describe(), which clears the structure and sets the flags anew.
    desc->dwFlags |= DDSD_LPSURFACE;
    desc->lpSurface = plane_.bytes.data();
    locked_ = true;
    return DD_OK;
}

// Works on a surface that was lost while locked too, so the lock does not outlive the loss.
HRESULT DdSurface::Unlock(void*)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    if (!locked_) return DDERR_NOTLOCKED;
    locked_ = false;
    // A plain overlay that is shown is written in place: the new content shows at once.
    if (overlay() && back_ == nullptr && front_ == nullptr && shown_ && !lost_) compose_overlay();
    return DD_OK;
}

HRESULT DdSurface::GetSurfaceDesc(DDSURFACEDESC* desc)
{
    if (desc == nullptr || desc->dwSize != sizeof(DDSURFACEDESC)) return DDERR_INVALIDPARAMS;
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    describe(desc);
    return DD_OK;
}

HRESULT DdSurface::GetCaps(DDSCAPS* caps)
{
    if (caps == nullptr) return DDERR_INVALIDPARAMS;
    caps->dwCaps = caps_;
    return DD_OK;
}

HRESULT DdSurface::IsLost()
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    return lost_ ? DDERR_SURFACELOST : DD_OK;
}

// A surface that is not lost succeeds at once, even where the display's profile makes restores
// fail. Otherwise the whole chain is marked usable from the front down, whichever half was asked.
// The pixels are left as they are.
HRESULT DdSurface::Restore()
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    if (!lost_) return DD_OK;
    if (ddraw_display(display()).profile.restore_fails) return DDERR_WRONGMODE;
    DdSurface* top = front_ != nullptr ? front_ : this;
    for (DdSurface* s = top; s != nullptr; s = s->back_) s->lost_ = false;
    return DD_OK;
}

HRESULT DdSurface::Blt(RECT* dest, IDirectDrawSurface* src_in, RECT* src_rect, uint32_t flags,
                       DDBLTFX* fx)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    ddraw_count_call(display());
    // Stays null for a colour fill without a source; the checks below allow for that, and the copy
    // branch refuses it.
    auto* src = static_cast<DdSurface*>(src_in);
    if (lost_ || (src != nullptr && src->lost_)) return DDERR_SURFACELOST;
    if (locked_ || dc_ != 0 || (src != nullptr && (src->locked_ || src->dc_ != 0)))
        return DDERR_SURFACEBUSY;
    RECT whole{0, 0, (LONG)plane_.width, (LONG)plane_.height};
    RECT d = dest != nullptr ? *dest : whole;
    if (!ddraw_rect_valid(d)) return DDERR_INVALIDRECT;
    // The clipper limits a primary's blit to the window's client; without one it must fit.
    RECT clip = whole;
    // The client area is moved from screen to monitor coordinates, which are those of the primary:
    // a client at x 2020 on a monitor starting at 1920 gives a left edge of 100. With a clipper
    // window the destination may reach past the surface, as only its visible part is written.
    if (primary() && clipper_ != nullptr && clipper_->hwnd_ != 0) {
        RECT client;
        POINT origin{0, 0};
        if (!GetClientRect(clipper_->hwnd_, &client) || !ClientToScreen(clipper_->hwnd_, &origin))
            return DDERR_INVALIDPARAMS;
        RECT mon = owner_->monitor_rect();
        RECT rel{origin.x - mon.left, origin.y - mon.top, origin.x - mon.left + client.right,
                 origin.y - mon.top + client.bottom};
        clip = ddraw_intersect(whole, rel);
    } else if (d.left < 0 || d.top < 0 || d.right > whole.right || d.bottom > whole.bottom) {
        return DDERR_INVALIDRECT;
    }
    // Drawing is limited to this part, but the scaling and source offsets below are still reckoned
    // from the full destination d. Clipping therefore cuts the picture and does not squeeze it.
    RECT visible = ddraw_intersect(d, clip);

    if (flags & DDBLT_COLORFILL) {
        if (fx == nullptr || fx->dwSize != sizeof(DDBLTFX)) return DDERR_INVALIDPARAMS;
        if (plane_.code == kFourccYv12) return DDERR_UNSUPPORTED;
        bool packed = ddraw_format_is_packed_yuv(plane_.code);
        // A packed YUV fill value covers a pixel pair.
        const size_t bytes = packed ? 4 : ddraw_format_bpp(plane_.code) / 8;
        // Low byte first, as the pixels lie in memory: 0x11223344 becomes 44 33 22 11. A 16-bit
        // format uses just the first two bytes.
        uint8_t value[4];
        for (size_t i = 0; i < 4; i++) value[i] = (uint8_t)(fx->dwFillColor >> (8 * i));
        for (LONG y = visible.top; y < visible.bottom; y++) {
            uint8_t* row = plane_.bytes.data() + (size_t)y * plane_.pitch;
            if (packed) {
                // Pixels of a pair share their chroma, so whole pairs are filled and an odd edge
                // widens to its pair: left 3 and right 6 give pairs 1 and 2, which are pixels 2 to
                // 5.
                for (LONG pair = visible.left / 2; pair <= (visible.right - 1) / 2; pair++)
                    std::memcpy(row + (size_t)pair * 4, value, 4);
            } else {
                for (LONG x = visible.left; x < visible.right; x++)
                    std::memcpy(row + (size_t)x * bytes, value, bytes);
            }
        }
    } else {
        if (src == nullptr) return DDERR_INVALIDPARAMS;
        RECT swhole{0, 0, (LONG)src->plane_.width, (LONG)src->plane_.height};
        RECT s = src_rect != nullptr ? *src_rect : swhole;
        if (!ddraw_rect_valid(s) || s.left < 0 || s.top < 0 || s.right > swhole.right ||
            s.bottom > swhole.bottom)
            return DDERR_INVALIDRECT;
        bool same = src->plane_.code == plane_.code;
        // Conversion runs through RGB and can end in an RGB or palette format only; other
        // destinations need a source of the same format.
        if (!ddraw_format_is_rgb(plane_.code) && plane_.code != kPalette8 && !same)
            return DDERR_UNSUPPORTED;
        LONG dw = d.right - d.left, dh = d.bottom - d.top, sw = s.right - s.left,
             sh = s.bottom - s.top;
        // Packed YUV is copied as it is at two bytes a pixel. Stretching or an odd start or width
        // would split a pair from its shared chroma, so these are refused.
        if (same && ddraw_format_is_packed_yuv(plane_.code)) {
            if (dw != sw || dh != sh || (d.left & 1) || (s.left & 1) || (dw & 1))
                return DDERR_UNSUPPORTED;
            // The source row moves along with the clip: with d.top 10, s.top 0 and a first visible
            // row of 30, copying starts at source row 20.
            for (LONG y = visible.top; y < visible.bottom; y++)
                std::memcpy(
                    plane_.bytes.data() + (size_t)y * plane_.pitch + (size_t)visible.left * 2,
                    src->plane_.bytes.data() + (size_t)(s.top + y - d.top) * src->plane_.pitch +
                        (size_t)(s.left + visible.left - d.left) * 2,
                    (size_t)(visible.right - visible.left) * 2);
        } else {
            // Source columns once per call; a row of equal formats without stretch is one copy.
            const size_t n = (size_t)(visible.right - visible.left);
            const size_t bytes = ddraw_format_bpp(plane_.code) / 8;
            std::vector<uint32_t> columns(n), line(n);
            // Nearest source column, rounded down: stretching 4 columns to 8 reads 0, 0, 1, 1, 2,
            // 2, 3, 3. The product is taken in 64 bits so that large sizes do not overflow.
            for (size_t i = 0; i < n; i++)
                columns[i] =
                    (uint32_t)(s.left + (int64_t)(visible.left + (LONG)i - d.left) * sw / dw);
            for (LONG y = visible.top; y < visible.bottom; y++) {
                uint32_t sy = (uint32_t)(s.top + (int64_t)(y - d.top) * sh / dh);
                uint8_t* out =
                    plane_.bytes.data() + (size_t)y * plane_.pitch + (size_t)visible.left * bytes;
                const uint8_t* in = src->plane_.bytes.data() + (size_t)sy * src->plane_.pitch;
                if (same && dw == sw) {
                    std::memcpy(out, in + (size_t)columns[0] * bytes, n * bytes);
                } else if (same) {
                    for (size_t i = 0; i < n; i++)
                        std::memcpy(out + i * bytes, in + (size_t)columns[i] * bytes, bytes);
                } else {
                    // Without stretch the columns are consecutive, so the first one and a length
                    // are enough.
                    if (dw == sw)
                        ddraw_read_span_rgb(src->plane_, sy, columns[0], n, line.data());
                    else
                        ddraw_read_row_rgb(src->plane_, sy, columns.data(), n, line.data());
                    for (size_t i = 0; i < n; i++) {
                        uint32_t raw = ddraw_rgb_to_raw(plane_.code, line[i]);
                        for (size_t b = 0; b < bytes; b++)
                            out[i * bytes + b] = (uint8_t)(raw >> (8 * b));
                    }
                }
            }
        }
    }
    // Only the primary is passed on to the window; a blit to another surface ends in its own
    // bytes.
    if (primary() && ddraw_rect_valid(visible)) put_primary_into_window(visible);
    return DD_OK;
}

// Swaps the two pixel buffers and not the surface objects, so no pixels are copied and the
// caller's pointers keep their roles: the back buffer now holds what the front showed before. Both
// halves must be restored, unlocked and without a context. Called on the back buffer itself it
// fails, since that has no back_.
HRESULT DdSurface::Flip(IDirectDrawSurface* target, uint32_t)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    ddraw_count_call(display());
    if (back_ == nullptr || (target != nullptr && target != back_)) return DDERR_NOTFLIPPABLE;
    if (lost_ || back_->lost_) return DDERR_SURFACELOST;
    if (locked_ || back_->locked_ || dc_ != 0 || back_->dc_ != 0) return DDERR_SURFACEBUSY;
    plane_.bytes.swap(back_->plane_.bytes);
    if (shown_) compose_overlay();
    return DD_OK;
}

// Lends out a memory context over a copy of the pixels, for RGB formats only. While dc_ is set,
// Lock(), Blt() and Flip() report the surface busy, so the copy and the surface cannot drift apart
// through them.
HRESULT DdSurface::GetDC(HDC* hdc)
{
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
    // A negative height makes the bitmap top-down, in the same row order as the plane.
    info.bmiHeader.biHeight = -(int32_t)plane_.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = (uint16_t)bpp;
    info.bmiHeader.biCompression = bpp == 16 ? BI_BITFIELDS : BI_RGB;
    // At 16 bits the masks tell GDI how the bits are split, for example 5-6-5 from 5-5-5, which
    // BI_RGB alone would take as 5-5-5.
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
    // Row by row because the pitches can differ: DIB rows are padded to 4 bytes, so 3 pixels of 16
    // bits take 6 bytes in a row of 8.
    for (uint32_t y = 0; y < plane_.height; y++)
        std::memcpy(static_cast<uint8_t*>(bits) + (size_t)y * dib_pitch,
                    plane_.bytes.data() + (size_t)y * plane_.pitch, row);
    dc_old_ = SelectObject(dc, bitmap);
    dc_ = dc;
    dc_bitmap_ = bitmap;
    dc_bits_ = bits;
    dc_pitch_ = dib_pitch;
    *hdc = dc;
    return DD_OK;
}

HRESULT DdSurface::ReleaseDC(HDC hdc)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    if (dc_ == 0 || hdc != dc_) return DDERR_NODC;
    // GDI may still hold batched drawing; it has to reach the bitmap before its bits are read
    // directly.
    GdiFlush();
    size_t row = (size_t)plane_.width * ddraw_format_bpp(plane_.code) / 8;
    for (uint32_t y = 0; y < plane_.height; y++)
        std::memcpy(plane_.bytes.data() + (size_t)y * plane_.pitch,
                    static_cast<uint8_t*>(dc_bits_) + (size_t)y * dc_pitch_, row);
    // The bitmap must leave the context before either is deleted. Clearing dc_ afterwards makes
    // the surface available again.
    SelectObject(dc_, dc_old_);
    DeleteDC(dc_);
    DeleteObject(dc_bitmap_);
    dc_ = 0;
    dc_bitmap_ = 0;
    dc_old_ = 0;
    dc_bits_ = nullptr;
    return DD_OK;
}

// Null detaches the clipper. The new one gains its reference before the old one loses its own, so
// setting the same clipper again cannot free it in between.
HRESULT DdSurface::SetClipper(IDirectDrawClipper* clipper)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    auto* c = static_cast<DdClipper*>(clipper);
    if (c != nullptr && c->owner_ != owner_) return DDERR_INVALIDOBJECT;
    if (c != nullptr) c->AddRef();
    if (clipper_ != nullptr) clipper_->Release();
    clipper_ = c;
    return DD_OK;
}

// The description is taken under the lock but the callback runs outside it, so a slow callback
// does not hold up other threads. There is at most one attached surface, so the callback's answer
// has nothing to stop and is ignored.
HRESULT DdSurface::EnumAttachedSurfaces(void* context, LPDDENUMSURFACESCALLBACK callback)
{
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

} // namespace win_ddraw_internal
