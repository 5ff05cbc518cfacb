// Regions and clipping, and drawing with the pen and the built-in font (Rectangle, TextOut).
#include "platform/win_gdi.h"

#include <algorithm>
#include <mutex>

#include "platform/win_gdi_internal.h"

using namespace win_gdi_internal;

// Keeps region objects and each context's clip, alignment and text colour in the shared layer
// state, and draws outlined rectangles and text onto the surface that surface_of finds for a
// context. The setters only store values, and TextOutA reads the alignment and colour when it
// draws. Every call here works under the one state lock. The two drawing calls note the window to
// show while they hold it and present that window once it is released.
HRGN CreateRectRgn(int left, int top, int right, int bottom)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    HGDIOBJ id = s.next_object++;
    gdi_object& o = s.objects[id];
    o.kind = gdi_object::REGION;
    o.region = RECT{std::min(left, right), std::min(top, bottom), std::max(left, right),
                    std::max(top, bottom)};
    return id;
}

int SelectClipRgn(HDC hdc, HRGN region)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto dit = s.dcs.find(hdc);
    if (dit == s.dcs.end()) return ERROR;
    device_context& dc = dit->second;
    // A null region lifts the clipping but leaves the old rectangle in dc.clip, so clipped has to
    // be checked before clip is used.
    if (!region) {
        dc.clipped = false;
        return SIMPLEREGION;
    }
    auto oit = s.objects.find(region);
    if (oit == s.objects.end() || oit->second.kind != gdi_object::REGION) return ERROR;
    // The context keeps a copy: the caller may delete its region at once.
    dc.clipped = true;
    dc.clip = oit->second.region;
    // An empty region still counts as a clip: clipped stays true, unlike after a null region.
    return rect_empty(dc.clip) ? NULLREGION : SIMPLEREGION;
}

int GetClipRgn(HDC hdc, HRGN region)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto dit = s.dcs.find(hdc);
    auto oit = s.objects.find(region);
    if (dit == s.dcs.end() || oit == s.objects.end() || oit->second.kind != gdi_object::REGION)
        return -1;
    // 0 means that no clip is set, and the caller's region is then left as it was.
    if (!dit->second.clipped) return 0;
    oit->second.region = dit->second.clip;
    return 1;
}

UINT SetTextAlign(HDC hdc, UINT align)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end()) return GDI_ERROR;
    UINT old = it->second.text_align;
    it->second.text_align = align;
    return old;
}

COLORREF SetTextColor(HDC hdc, COLORREF colour)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end()) return CLR_INVALID;
    COLORREF old = it->second.text_colour;
    // Only the low 24 bits are kept, so 0x01FF0000 is stored, and later returned as the old
    // colour, as 0xFF0000.
    it->second.text_colour = colour & 0xFFFFFF;
    return old;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    HWND presented = 0;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        surface d;
        if (!surface_of(s, hdc, &d)) return FALSE;
        if (right < left) std::swap(left, right);
        if (bottom < top) std::swap(top, bottom);
        // After the swaps this can only be a rectangle of no width or height, which succeeds
        // without drawing or presenting.
        if (right - left < 1 || bottom - top < 1) return TRUE;
        const device_context& dc = s.dcs.at(hdc);
        HBRUSH brush = dc.brush ? dc.brush : stock_object_locked(s, WHITE_BRUSH);
        // The fill leaves a one-pixel border for the outline. Rectangle(10, 10, 14, 13) fills x 11
        // to 12 on row 11, and the edges cover the rest.
        fill_locked(s, d, RECT{left + 1, top + 1, right - 1, bottom - 1}, brush);
        // The default pen: black, one pixel, along the inside of the rectangle.
        const RECT edges[] = {{left, top, right, top + 1},
                              {left, bottom - 1, right, bottom},
                              {left, top, left + 1, bottom},
                              {right - 1, top, right, bottom}};
        for (const RECT& e : edges) {
            // put is called only for pixels inside the surface's clip. The edges share their
            // corners, which are simply written twice in the same colour.
            RECT r = rect_intersect(e, d.clip);
            for (int y = r.top; y < r.bottom; y++)
                for (int x = r.left; x < r.right; x++) d.put(x, y, 0);
        }
        presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return TRUE;
}

BOOL TextOutA(HDC hdc, int x, int y, const char* text, int count)
{
    // A null text is accepted only with a count of zero.
    if (count < 0 || (count > 0 && !text)) return FALSE;
    HWND presented = 0;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        surface d;
        if (!surface_of(s, hdc, &d)) return FALSE;
        const device_context& dc = s.dcs.at(hdc);
        const int width = font_text_width(count);
        // The alignments are values, not separate bits: TA_CENTER contains the TA_RIGHT bit and
        // TA_BASELINE the TA_BOTTOM bit. The masked value must therefore be compared whole. For a
        // 40 pixel text at x 100, centred text starts at 80 and right-aligned text at 60.
        switch (dc.text_align & (TA_LEFT | TA_RIGHT | TA_CENTER)) {
        case TA_CENTER: x -= width / 2; break;
        case TA_RIGHT: x -= width; break;
        default: break;
        }
        switch (dc.text_align & (TA_TOP | TA_BOTTOM | TA_BASELINE)) {
        case TA_BASELINE: y -= kFontAscent; break;
        case TA_BOTTOM: y -= kFontHeight; break;
        default: break;
        }
        const uint32_t rgb = colorref_to_rgb(dc.text_colour);
        const RECT clip = d.clip;
        // Clipping is done for each pixel, so a glyph that crosses the clip's edge is cut, not
        // dropped.
        font_draw(text, count, x, y, [&](int px, int py) {
            if (px >= clip.left && px < clip.right && py >= clip.top && py < clip.bottom)
                d.put(px, py, rgb);
        });
        presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return TRUE;
}
