// The DirectDraw object and its clippers: capabilities, the primary's format, and creating
// surfaces within the display's profile and video memory.
#include "platform/win_ddraw.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win_ddraw_internal.h"

namespace win_ddraw_internal {

// Hands out and tears down what a DirectDraw object owns, and answers what its display can do.
// CreateSurface checks a request against the display's profile, sizes the pixels through
// ddraw_size_plane and charges video memory only once the whole chain exists. The object keeps
// plain pointers to its surfaces and clippers, and its last Release destroys them whatever their
// own counts say. Reference counts, the live count and the display figures are shared state,
// guarded by the layer's recursive lock, which lets one locked call make another.
ULONG DdClipper::AddRef()
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    return ++refs_;
}

// The last reference takes the clipper off its owner's list before deleting it; a pointer left
// there would be destroyed a second time by DdObject::Release.
ULONG DdClipper::Release()
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    ULONG left = --refs_;
    if (left == 0) {
        auto& list = owner_->clippers_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        destroy_now();
    }
    // The local copy is returned because refs_ may already be gone with the object.
    return left;
}

// Leaves the owner's list alone, so callers unlink the clipper first. It also ignores refs_, since
// DdObject::Release calls it while references may still be out.
void DdClipper::destroy_now()
{
    ddraw_layer().live--;
    delete this;
}

// Surfaces and clippers do not keep the object alive: the last Release deletes them even if they
// are still referenced, so callers must be done with them by then.
ULONG DdObject::Release()
{
    DdLayer& layer = ddraw_layer();
    std::lock_guard<std::recursive_mutex> guard(layer.lock);
    ULONG left = --refs_;
    if (left != 0) return left;
    // Surfaces first: they may hold clippers of this object.
    std::vector<DdSurface*> surfaces;
    // Swapping empties the member first, so the loop walks a local list that no change to
    // surfaces_ can disturb.
    surfaces.swap(surfaces_);
    for (DdSurface* s : surfaces) s->destroy_now();
    std::vector<DdClipper*> clippers;
    clippers.swap(clippers_);
    for (DdClipper* c : clippers) c->destroy_now();
    layer.objects.erase(this);
    layer.live--;
    // The guard holds the layer's mutex, not a member's, so it can still unlock after the delete.
    delete this;
    return 0;
}

// Gives 0 for a depth it does not list, which CreateSurface turns into DDERR_GENERIC.
uint32_t DdObject::primary_format() const
{
    int bpp = ddraw_display(display_).profile.desktop_bpp;
    // A profile depth of 0 means the real screen is asked.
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

HRESULT DdObject::GetCaps(DDCAPS* driver, DDCAPS* emulation)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    if (driver == nullptr && emulation == nullptr) return DDERR_INVALIDPARAMS;
    const DdDisplay& d = ddraw_display(display_);
    DDCAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.dwSize = sizeof(caps);
    // no_caps withholds the capability bits only; the memory and alignment figures below are still
    // filled in.
    if (!d.profile.no_caps) {
        caps.dwCaps = DDCAPS_BLT | DDCAPS_BLTCOLORFILL | DDCAPS_BLTSTRETCH | DDCAPS_BLTFOURCC |
                      DDCAPS_CANCLIP | DDCAPS_CANCLIPSTRETCHED | DDCAPS_CANBLTSYSMEM |
                      DDCAPS_COLORKEY;
        if (d.profile.pitch_align > 1) caps.dwCaps |= DDCAPS_ALIGNSTRIDE;
        if (d.profile.overlay_formats[0] != 0) {
            caps.dwCaps |= DDCAPS_OVERLAY | DDCAPS_OVERLAYSTRETCH | DDCAPS_OVERLAYFOURCC;
            caps.dwMaxVisibleOverlays = 1;
        }
        caps.dwCaps2 = DDCAPS2_CERTIFIED;
    }
    caps.dwVidMemTotal = d.profile.video_memory;
    // Taking the smaller value keeps the unsigned subtraction from wrapping: 100 in total with 130
    // used gives 0 free.
    caps.dwVidMemFree =
        d.profile.video_memory - std::min(d.profile.video_memory, d.video_memory_used);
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

// The list ends at its first 0 or at WIN_DDRAW_MAX_FORMATS entries, so code 0 is never found.
bool ddraw_in_list(const uint32_t* list, uint32_t code)
{
    for (int i = 0; i < WIN_DDRAW_MAX_FORMATS && list[i] != 0; i++)
        if (list[i] == code) return true;
    return false;
}

HRESULT ddraw_size_plane(DdPlane* plane, uint32_t code, uint32_t width, uint32_t height,
                         uint32_t align)
{
    uint32_t bpp = ddraw_format_bpp(code);
    if (bpp == 0) return DDERR_INVALIDPIXELFORMAT;
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return DDERR_INVALIDPARAMS;
    if (align == 0) align = 1;
    uint64_t row = ((uint64_t)width * bpp + 7) / 8;
    // Rounds the row up to a multiple of align: 5 pixels of 24 bits take 15 bytes, which an align
    // of 4 makes 16.
    uint64_t pitch = (row + align - 1) / align * align;
    // An odd pitch implies an odd align, so adding one more align makes it even and keeps it a
    // multiple: 5 with align 1 becomes 6.
    if (code == kFourccYv12 && (pitch & 1)) pitch += align; // chroma rows are half the pitch
    uint64_t bytes = pitch * height;
    // Two chroma planes follow the luma, their rows rounded up for an odd height. 640x480 at pitch
    // 640 takes 307200 + 2 * 320 * 240 = 460800 bytes.
    if (code == kFourccYv12) bytes += 2 * (pitch / 2) * ((height + 1) / 2);
    plane->code = code;
    plane->width = width;
    plane->height = height;
    plane->pitch = (int32_t)pitch;
    try {
        plane->bytes.assign((size_t)bytes, 0);
    } catch (const std::bad_alloc&) {
        // The plane's size fields are already set here without bytes to match, so the caller has
        // to discard the plane, as CreateSurface does.
        return DDERR_OUTOFMEMORY;
    }
    return DD_OK;
}

HRESULT DdObject::CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** out, void* outer)
{
    if (desc == nullptr || out == nullptr || outer != nullptr) return DDERR_INVALIDPARAMS;
    if (desc->dwSize != sizeof(DDSURFACEDESC) || !(desc->dwFlags & DDSD_CAPS))
        return DDERR_INVALIDPARAMS;
    DdLayer& layer = ddraw_layer();
    std::lock_guard<std::recursive_mutex> guard(layer.lock);
    *out = nullptr;
    if (!cooperative_) return DDERR_NOCOOPERATIVELEVELSET;
    DdDisplay& d = ddraw_display(display_);
    uint32_t caps = desc->ddsCaps.dwCaps;

    // A primary takes its size and format from the monitor and desktop, not from the description,
    // and is not charged to video memory.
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
    // Equal flags mean both kinds or neither were asked for; exactly one is required.
    if (is_overlay == is_offscreen) return DDERR_INVALIDCAPS;
    bool system = (caps & DDSCAPS_SYSTEMMEMORY) != 0;
    if (is_overlay && system) return DDERR_INVALIDCAPS;
    bool flipping = (caps & DDSCAPS_FLIP) != 0;
    uint32_t back_count = (desc->dwFlags & DDSD_BACKBUFFERCOUNT) ? desc->dwBackBufferCount : 0;
    if (flipping && (!(caps & DDSCAPS_COMPLEX) || back_count != 1 || !is_overlay))
        return DDERR_INVALIDCAPS;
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

    uint32_t surface_caps =
        (caps & (DDSCAPS_OVERLAY | DDSCAPS_OFFSCREENPLAIN | DDSCAPS_FLIP | DDSCAPS_COMPLEX)) |
        (system ? DDSCAPS_SYSTEMMEMORY : DDSCAPS_VIDEOMEMORY);
    if (flipping) surface_caps |= DDSCAPS_FRONTBUFFER | DDSCAPS_VISIBLE;
    std::vector<DdSurface*> made;
    uint32_t total_video = 0;
    for (uint32_t i = 0; i < 1 + back_count; i++) {
        uint32_t c = surface_caps;
        if (i > 0) c = (c & ~(DDSCAPS_FRONTBUFFER | DDSCAPS_VISIBLE)) | DDSCAPS_BACKBUFFER;
        auto* s = new (std::nothrow) DdSurface(this, c);
        HRESULT hr = s == nullptr ? DDERR_OUTOFMEMORY
                                  : ddraw_size_plane(&s->plane_, code, desc->dwWidth,
                                                     desc->dwHeight, d.profile.pitch_align);
        if (hr == DD_OK && !system) {
            uint32_t bytes = (uint32_t)s->plane_.bytes.size();
            // The sum is made in 64 bits so that it cannot wrap past the limit. total_video counts
            // the chain's earlier surfaces, which video_memory_used does not include yet.
            if ((uint64_t)d.video_memory_used + total_video + bytes > d.profile.video_memory) {
                hr = DDERR_OUTOFVIDEOMEMORY;
            } else {
                s->video_bytes_ = bytes;
                total_video += bytes;
            }
        }
        // Neither the live count nor video_memory_used has changed yet, so plain deletes undo
        // everything. If two buffers of 614400 bytes meet a limit of 1000000, the second fails and
        // the first goes too.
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
    surfaces_.push_back(front); // a back buffer goes with its front
    layer.live += (uint32_t)made.size();
    *out = front;
    return DD_OK;
}

} // namespace win_ddraw_internal
