// Device contexts and GDI objects: window, memory and screen contexts, brushes, DIB sections,
// selecting objects into contexts and the blits between them.
#include "platform/win_gdi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win_gdi_internal.h"

using namespace win_gdi_internal;

// Hands out and draws through 32-bit ids for device contexts and GDI objects, both held in tables
// of one shared state that a single mutex guards. A bitmap and the memory context it is selected
// into point at each other (bitmap and selected_into), and selecting, deselecting and deleting
// keep both ends in step. Drawing calls turn a context into a surface with surface_of, write
// pixels under the lock, and hand a changed window to present_window only after the lock is
// released. A window or screen context ends with ReleaseDC, a memory context with DeleteDC.
HDC GetDC(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (hwnd && !find_window(s, hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    HDC id = s.next_dc++;
    device_context& dc = s.dcs[id];
    dc.kind = hwnd ? device_context::WINDOW : device_context::SCREEN;
    dc.hwnd = hwnd;
    return id;
}

// hwnd must be the one given to GetDC (0 for a screen context). No bitmap can be selected into
// these contexts, so there is no link to undo before erasing.
int ReleaseDC(HWND hwnd, HDC hdc)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end() || it->second.kind == device_context::MEMORY || it->second.hwnd != hwnd)
        return 0;
    s.dcs.erase(it);
    return 1;
}

// hdc is only checked for existence; none of its settings carry over, and the new context needs a
// bitmap selected before it can be drawn on.
HDC CreateCompatibleDC(HDC hdc)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (hdc && !s.dcs.count(hdc)) return 0;
    DWORD error;
    if (fail_now(s, WIN_GDI_CALL_CREATE_DC, &error)) {
        SetLastError(error);
        return 0;
    }
    HDC id = s.next_dc++;
    s.dcs[id].kind = device_context::MEMORY;
    return id;
}

BOOL DeleteDC(HDC hdc)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end() || it->second.kind != device_context::MEMORY) return FALSE;
    // The bitmap outlives the context. Without clearing its link, DeleteObject would refuse it for
    // good and no other context could take it.
    if (it->second.bitmap) s.objects.at(it->second.bitmap).selected_into = 0;
    s.dcs.erase(it);
    return TRUE;
}

// Answers for the first monitor whatever the kind of context; an unknown context or index gives 0.
int GetDeviceCaps(HDC hdc, int index)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.dcs.count(hdc)) return 0;
    switch (index) {
    case BITSPIXEL: return s.screen.bits_per_pixel;
    case HORZRES: return s.screen.monitors[0].right - s.screen.monitors[0].left;
    case VERTRES: return s.screen.monitors[0].bottom - s.screen.monitors[0].top;
    default: return 0;
    }
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset)
{
    // Cleared before any check, so every failing path leaves the caller with a null pointer.
    if (bits) *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    dib_format f;
    f.width = h.biWidth;
    // Negated in 64 bits, because the lowest 32-bit height has no positive counterpart. Clamping
    // to one past the limit lets the value fit an int and still fail the range check below.
    int64_t rows = h.biHeight < 0 ? -(int64_t)h.biHeight : h.biHeight;
    f.height = (int)std::min(rows, (int64_t)kMaxDimension + 1);
    f.top_down = h.biHeight < 0;
    f.bpp = h.biBitCount;
    bool ok = h.biSize >= sizeof(BITMAPINFOHEADER) && h.biPlanes == 1 && f.width > 0 &&
              f.width <= kMaxDimension && f.height > 0 && f.height <= kMaxDimension &&
              (f.bpp == 16 || f.bpp == 24 || f.bpp == 32);
    if (ok && h.biCompression == BI_RGB) {
        if (f.bpp == 16) {
            f.masks[0] = 0x7C00;
            f.masks[1] = 0x3E0;
            f.masks[2] = 0x1F;
        } else {
            f.masks[0] = 0xFF0000;
            f.masks[1] = 0xFF00;
            f.masks[2] = 0xFF;
        }
    } else if (ok && h.biCompression == BI_BITFIELDS && f.bpp != 24) {
        uint32_t limit = f.bpp == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        for (int i = 0; i < 3; i++) {
            f.masks[i] = info->bmiColors[i];
            // Each mask must be one unbroken run of at most 16 bits that fits the pixel; the next
            // check also refuses masks that share a bit.
            ok = ok && mask_contiguous(f.masks[i]) && f.masks[i] <= limit &&
                 mask_bits(f.masks[i]) <= 16;
        }
        ok = ok && !(f.masks[0] & f.masks[1]) && !(f.masks[0] & f.masks[2]) &&
             !(f.masks[1] & f.masks[2]);
    } else {
        ok = false;
    }
    if (!ok) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Rounds the row up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes for 9 bytes of colour.
    f.stride = ((f.width * f.bpp + 31) / 32) * 4;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    DWORD error;
    if (fail_now(s, WIN_GDI_CALL_CREATE_DIB, &error)) {
        SetLastError(error);
        return 0;
    }
    HGDIOBJ id = s.next_object++;
    gdi_object& o = s.objects[id];
    o.kind = gdi_object::BITMAP;
    o.format = f;
    o.bits.assign((size_t)f.stride * f.height, 0);
    // The caller draws straight into this vector's storage, so it must not be resized while the
    // object exists.
    if (bits) *bits = o.bits.data();
    return id;
}

HBRUSH CreateSolidBrush(COLORREF colour)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    HGDIOBJ id = s.next_object++;
    gdi_object& o = s.objects[id];
    o.kind = gdi_object::BRUSH;
    o.colour = colour & 0xFFFFFF;
    return id;
}

// The caller must hold the state's mutex. The brush is entered in the table on first request and
// keeps its fixed id.
HGDIOBJ win_gdi_internal::stock_object_locked(layer_state& s, int index)
{
    HGDIOBJ id;
    COLORREF c = 0;
    switch (index) {
    case WHITE_BRUSH:
        id = kStockWhite;
        c = RGB(255, 255, 255);
        break;
    case BLACK_BRUSH: id = kStockBlack; break;
    case NULL_BRUSH: id = kStockNull; break;
    default: return 0;
    }
    if (!s.objects.count(id)) {
        gdi_object& o = s.objects[id];
        o.kind = gdi_object::BRUSH;
        o.colour = c;
        // Colour 0 is also black, so the flag is what tells the null brush from the black one.
        o.null_brush = id == kStockNull;
    }
    return id;
}

HGDIOBJ GetStockObject(int index)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return stock_object_locked(s, index);
}

// Returns what was selected before, so callers can put it back. With no bitmap selected the answer
// is kStockBitmap, and passing that id in later takes the current bitmap out. Brushes go into any
// kind of context, bitmaps only into memory ones.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto dit = s.dcs.find(hdc);
    if (dit == s.dcs.end()) return 0;
    device_context& dc = dit->second;
    if (object == kStockBitmap) {
        if (dc.kind != device_context::MEMORY) return 0;
        HGDIOBJ old = dc.bitmap;
        if (old) s.objects.at(old).selected_into = 0;
        dc.bitmap = 0;
        return old ? old : kStockBitmap;
    }
    auto oit = s.objects.find(object);
    if (oit == s.objects.end()) return 0;
    gdi_object& o = oit->second;
    if (o.kind == gdi_object::REGION) return 0; // clip regions go through SelectClipRgn
    if (o.kind == gdi_object::BRUSH) {
        HGDIOBJ old = dc.brush;
        dc.brush = object;
        return old ? old : kStockWhite;
    }
    if (dc.kind != device_context::MEMORY) return 0;
    if (o.selected_into && o.selected_into != hdc) return 0; // one context at a time
    HGDIOBJ old = dc.bitmap;
    // The old link is cleared before the new one is set: when the same bitmap is selected again,
    // old and object are the same, and the reverse order would leave it marked as free.
    if (old) s.objects.at(old).selected_into = 0;
    dc.bitmap = object;
    o.selected_into = hdc;
    return old ? old : kStockBitmap;
}

// Stock ids report success and stay in place. A bitmap must be deselected, or its context deleted,
// first.
BOOL DeleteObject(HGDIOBJ object)
{
    if (object == kStockWhite || object == kStockBlack || object == kStockNull ||
        object == kStockBitmap)
        return TRUE;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.objects.find(object);
    if (it == s.objects.end() || it->second.selected_into) return FALSE;
    // Unlike a bitmap, a brush in use may be deleted; contexts holding it go back to 0, which
    // SelectObject treats as the white default.
    for (auto& kv : s.dcs)
        if (kv.second.brush == object) kv.second.brush = 0;
    s.objects.erase(it);
    return TRUE;
}

BOOL GdiFlush(void)
{
    return TRUE;
}

// Works on the clipped part of the destination, row by row, through a table of source columns. The
// test hook is asked before the arguments are checked, so refused and empty blits reach it too.
BOOL StretchBlt(HDC dest, int x_dest, int y_dest, int width_dest, int height_dest, HDC src,
                int x_src, int y_src, int width_src, int height_src, DWORD rop)
{
    HWND presented = 0;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        DWORD ignored;
        if (fail_now(s, WIN_GDI_CALL_STRETCH_BLT, &ignored)) return FALSE;
        surface d, sr;
        if (rop != SRCCOPY || width_dest < 0 || height_dest < 0 || width_src < 0 || height_src < 0)
            return FALSE;
        if (!surface_of(s, dest, &d) || !surface_of(s, src, &sr)) return FALSE;
        if (width_dest == 0 || height_dest == 0 || width_src == 0 || height_src == 0) return TRUE;
        // Only the loop bounds are clipped. The mapping below still counts from x_dest and y_dest,
        // so clipping hides pixels without shifting or rescaling the rest.
        int y0 = std::max((int)d.clip.top, y_dest),
            y1 = std::min((int)d.clip.bottom, y_dest + height_dest);
        int x0 = std::max((int)d.clip.left, x_dest),
            x1 = std::min((int)d.clip.right, x_dest + width_dest);
        // Centre of each destination column mapped into the source, once per call; columns
        // outside the source stay as they are, so the row is written in runs between them.
        std::vector<int> columns;
        for (int x = x0; x < x1; x++) {
            // Stretching 2 columns to 4 gives 2/8, 6/8, 10/8 and 14/8, so source columns 0, 0, 1,
            // 1; shrinking 4 to 2 picks 1 and 3.
            int64_t sx = x_src + ((int64_t)(2 * (x - x_dest) + 1) * width_src) / (2 * width_dest);
            columns.push_back(sx < 0 || sx >= sr.width ? -1 : (int)sx);
        }
        const pixel_codec from(sr), to(d);
        std::vector<uint32_t> line(columns.size());
        // A window whose pixels stay as they were (a repaint) is not presented again.
        bool changed = false;
        for (int y = y0; y < y1; y++) {
            int64_t sy = y_src + ((int64_t)(2 * (y - y_dest) + 1) * height_src) / (2 * height_dest);
            if (sy < 0 || sy >= sr.height) continue;
            const uint8_t* src_row = row_of(sr, (int)sy);
            uint8_t* dst_row = row_of(d, y);
            // Columns of -1, -1, 0, 1, -1 give one run with i = 2, end = 4 and n = 2.
            for (size_t i = 0; i < columns.size();) {
                if (columns[i] < 0) {
                    i++;
                    continue;
                }
                size_t end = i;
                while (end < columns.size() && columns[end] >= 0) end++;
                int n = (int)(end - i);
                uint8_t* run = dst_row + 4 * ((size_t)x0 + i);
                // Column steps are either all 0 or 1, or all at least 1, so a span of n - 1 proves
                // that the columns are consecutive: 3, 4, 5 has 5 - 3 = 2.
                if (from.kind == pixel_codec::XRGB32 && to.kind == pixel_codec::XRGB32 &&
                    columns[end - 1] - columns[i] == n - 1) {
                    // Equal 32-bit formats, not stretched: the row is copied.
                    std::memcpy(line.data(), src_row + 4 * (size_t)columns[i], 4 * (size_t)n);
                    // The top byte of a source pixel may hold anything. Left in, it would break
                    // the 0x00RRGGBB form and make equal colours compare as different.
                    for (int k = 0; k < n; k++) line[k] &= 0xFFFFFF;
                    if (std::memcmp(run, line.data(), 4 * (size_t)n) != 0) {
                        std::memcpy(run, line.data(), 4 * (size_t)n);
                        changed = true;
                    }
                } else if (from.kind == pixel_codec::XRGB32 && to.kind == pixel_codec::XRGB32) {
                    // Equal 32-bit formats: the row is copied, through the column table.
                    uint8_t* out = run;
                    for (int k = 0; k < n; k++) {
                        uint32_t v, was;
                        std::memcpy(&v, src_row + 4 * (size_t)columns[i + k], 4);
                        std::memcpy(&was, out + 4 * (size_t)k, 4);
                        v &= 0xFFFFFF;
                        changed |= v != was;
                        std::memcpy(out + 4 * (size_t)k, &v, 4);
                    }
                } else {
                    from.read_row(src_row, &columns[i], n, line.data());
                    // Must come before write_row, which overwrites the old pixels being compared.
                    if (d.framebuffer) changed |= std::memcmp(run, line.data(), 4 * (size_t)n) != 0;
                    to.write_row(dst_row, x0 + (int)i, line.data(), n);
                }
                i = end;
            }
        }
        if (changed) presented = d.hwnd;
    }
    // The mutex is not recursive and the present hook runs without it, so this call has to stay
    // outside the locked block.
    if (presented) present_window(presented);
    return TRUE;
}

// With equal sizes the centre mapping is the identity: for width 4, column 3 gives 7 * 4 / 8 = 3.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int x_src, int y_src, DWORD rop)
{
    return StretchBlt(dest, x, y, width, height, src, x_src, y_src, width, height, rop);
}

// Presents the window after each successful fill, even when no pixel changed, unlike StretchBlt.
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    if (!rect) return 0;
    HWND presented = 0;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        surface d;
        if (!surface_of(s, hdc, &d) || !fill_locked(s, d, *rect, brush)) return 0;
        presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return 1;
}

// Gives the CLR_INVALID value for a bad context or a point outside the surface.
COLORREF GetPixel(HDC hdc, int x, int y)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    surface d;
    if (!surface_of(s, hdc, &d) || x < 0 || y < 0 || x >= d.width || y >= d.height)
        return 0xFFFFFFFFu;
    return rgb_to_colorref(d.get(x, y));
}

// Bounded by the surface, not by the clip region. The answer is read back after writing, so a
// bitmap with fewer colour bits reports the colour it actually kept.
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour)
{
    HWND presented = 0;
    COLORREF result;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        surface d;
        if (!surface_of(s, hdc, &d) || x < 0 || y < 0 || x >= d.width || y >= d.height)
            return 0xFFFFFFFFu;
        d.put(x, y, colorref_to_rgb(colour));
        result = rgb_to_colorref(d.get(x, y));
        presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return result;
}
