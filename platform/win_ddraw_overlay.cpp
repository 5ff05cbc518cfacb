// What reaches a window: a primary's pixels put into the clipper's window, and an overlay's
// position and its composition into the cooperative window through the window layer.
#include "platform/win_ddraw.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win_ddraw_internal.h"
#include "platform/win_gdi_internal.h"

namespace win_ddraw_internal {

// area: relative to the primary (its display). The window sees what the primary holds.
void DdSurface::put_primary_into_window(const RECT& area)
{
    if (clipper_ == nullptr || clipper_->hwnd_ == 0) return;
    RECT mon = owner_->monitor_rect();
    RECT screen{area.left + mon.left, area.top + mon.top, area.right + mon.left,
                area.bottom + mon.top};
    win_gdi_internal::compose_window(
        clipper_->hwnd_, screen, [&](uint32_t* pixels, int stride, const RECT& part) {
            size_t width = (size_t)(part.right - part.left);
            std::vector<uint32_t> line(width);
            bool changed = false;
            for (LONG y = part.top; y < part.bottom; y++) {
                uint32_t* row = pixels + (size_t)(y - part.top) * (size_t)stride;
                ddraw_read_span_rgb(plane_, (uint32_t)(y - mon.top),
                                    (uint32_t)(part.left - mon.left), width, line.data());
                if (std::memcmp(row, line.data(), width * 4) == 0) continue;
                std::memcpy(row, line.data(), width * 4);
                changed = true;
            }
            return changed;
        });
}

HRESULT DdSurface::UpdateOverlay(RECT* src_rect, IDirectDrawSurface* dest_surface, RECT* dest,
                                 uint32_t flags, DDOVERLAYFX* fx)
{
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
    if (dest == nullptr || !ddraw_rect_valid(*dest) || !ddraw_rect_valid(s) || s.left < 0 ||
        s.top < 0 || s.right > swhole.right || s.bottom > swhole.bottom)
        return DDERR_INVALIDRECT;
    if (flags & DDOVER_KEYDESTOVERRIDE) {
        if (fx == nullptr || fx->dwSize != sizeof(DDOVERLAYFX)) return DDERR_INVALIDPARAMS;
        overlay_key_ = fx->dckDestColorkey.dwColorSpaceLowValue;
    }
    RECT mon = owner_->monitor_rect();
    overlay_src_ = s;
    overlay_dest_ = RECT{dest->left + mon.left, dest->top + mon.top, dest->right + mon.left,
                         dest->bottom + mon.top};
    key_format_ = prim->plane_.code;
    shown_ = true;
    compose_overlay();
    return DD_OK;
}

// Shows the overlay in the cooperative window where that window holds the key colour, or
// what the last composition put there (so later pictures replace earlier ones). Only those
// pixels are written: the window's own thread may paint the others (the key) at any time.
void DdSurface::compose_overlay()
{
    HWND hwnd = owner_->hwnd_;
    if (hwnd == 0) return;
    const uint32_t key = ddraw_raw_to_rgb(key_format_, overlay_key_);
    const LONG dw = overlay_dest_.right - overlay_dest_.left,
               dh = overlay_dest_.bottom - overlay_dest_.top;
    const LONG sw = overlay_src_.right - overlay_src_.left,
               sh = overlay_src_.bottom - overlay_src_.top;
    win_gdi_internal::compose_window(
        hwnd, overlay_dest_, [&](uint32_t* pixels, int stride, const RECT& part) {
            const size_t width = (size_t)(part.right - part.left);
            const bool same_place =
                hwnd == composed_hwnd_ && ddraw_rect_equal(part, composed_rect_);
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
                        ddraw_read_span_rgb(plane_, sy, (uint32_t)overlay_src_.left,
                                            source_line.size(), source_line.data());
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

} // namespace win_ddraw_internal
