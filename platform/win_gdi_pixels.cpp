// Pixels and formats of the window layer: reading and writing a surface's pixels in any
// bitmap format it takes, and finding the surface behind a device context.
#include "platform/win_gdi.h"

#include <cstring>
#include <vector>

#include "platform/win_gdi_internal.h"

using namespace win_gdi_internal;

namespace win_gdi_internal {

// Pixels travel as 0x00RRGGBB and are converted to and from a bitmap's channel masks, one at a
// time through a surface or by rows through a pixel_codec whose tables are filled from the same
// component functions. surface_of finds the memory behind a device context and the clip that
// bounds drawing. fill_locked joins these: it clips, encodes and writes row by row, all while the
// caller holds the layer's lock.
int mask_shift(uint32_t m)
{
    // A zero mask has no set bit, so the loop below would never end.
    if (!m) return 0;
    int s = 0;
    while (!(m & 1u)) {
        m >>= 1;
        s++;
    }
    return s;
}

// Counts the lowest run of set bits: 0x07E0 shifts down to 0x3F and gives 6. Bits above a gap are
// not counted, which is why mask_contiguous exists.
int mask_bits(uint32_t m)
{
    m >>= mask_shift(m);
    int n = 0;
    while (m & 1u) {
        m >>= 1;
        n++;
    }
    return n;
}

bool mask_contiguous(uint32_t m)
{
    if (!m) return false;
    uint32_t v = m >> mask_shift(m);
    // A solid run plus one carries past its top bit, so nothing overlaps: 0x3F & 0x40 is 0. A mask
    // with a gap fails, as 5 & 6 is 4.
    return (v & (v + 1)) == 0;
}

uint32_t expand_component(uint32_t value, uint32_t mask)
{
    int n = mask_bits(mask);
    uint32_t c = (value & mask) >> mask_shift(mask);
    if (n >= 8) return c >> (n - 8);
    uint32_t max = (1u << n) - 1;
    // Scales to 0..255 and rounds to the nearest by adding half the divisor. A 5-bit 16 gives
    // (4080 + 15) / 31 = 132, and 31 gives 255. Fields of 8 bits or more just lose their low bits
    // above.
    return (c * 255 + max / 2) / max;
}

uint32_t pack_component(uint32_t c8, uint32_t mask)
{
    int n = mask_bits(mask);
    uint32_t max = (1u << n) - 1;
    // The reverse of expand_component, rounded likewise: 132 into 5 bits gives (4092 + 127) / 255
    // = 16 again. Wider fields are filled from the top, so 255 in 10 bits becomes 1020.
    uint32_t c = n >= 8 ? (c8 << (n - 8)) : (c8 * max + 127) / 255;
    return (c << mask_shift(mask)) & mask;
}

// Neither this nor put checks x and y, so the caller must keep them inside the surface.
uint32_t surface::get(int x, int y) const
{
    if (framebuffer) return framebuffer[(size_t)y * width + x];
    const uint8_t* p = row(y);
    switch (format->bpp) {
    case 16: {
        uint32_t v = p[2 * x] | (uint32_t)p[2 * x + 1] << 8;
        return expand_component(v, format->masks[0]) << 16 |
               expand_component(v, format->masks[1]) << 8 | expand_component(v, format->masks[2]);
    }
    // 24-bit pixels are stored blue, green, red.
    case 24: return (uint32_t)p[3 * x + 2] << 16 | (uint32_t)p[3 * x + 1] << 8 | p[3 * x];
    default: {
        uint32_t v = p[4 * x] | (uint32_t)p[4 * x + 1] << 8 | (uint32_t)p[4 * x + 2] << 16 |
                     (uint32_t)p[4 * x + 3] << 24;
        return expand_component(v, format->masks[0]) << 16 |
               expand_component(v, format->masks[1]) << 8 | expand_component(v, format->masks[2]);
    }
    }
}

void surface::put(int x, int y, uint32_t rgb) const
{
    if (framebuffer) {
        // The top byte is kept at zero, so framebuffer pixels stay 0x00RRGGBB.
        framebuffer[(size_t)y * width + x] = rgb & 0xFFFFFF;
        return;
    }
    uint8_t* p = row(y);
    uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    switch (format->bpp) {
    case 16: {
        uint32_t v = pack_component(r, format->masks[0]) | pack_component(g, format->masks[1]) |
                     pack_component(b, format->masks[2]);
        p[2 * x] = (uint8_t)v;
        p[2 * x + 1] = (uint8_t)(v >> 8);
        break;
    }
    case 24:
        p[3 * x] = (uint8_t)b;
        p[3 * x + 1] = (uint8_t)g;
        p[3 * x + 2] = (uint8_t)r;
        break;
    default: {
        uint32_t v = pack_component(r, format->masks[0]) | pack_component(g, format->masks[1]) |
                     pack_component(b, format->masks[2]);
        for (int i = 0; i < 4; i++) p[4 * x + i] = (uint8_t)(v >> (8 * i));
        break;
    }
    }
}

pixel_codec::pixel_codec(const surface& sf)
{
    // A framebuffer surface has no format to read, so this return must come before the
    // dereference. The default kind, XRGB32, already fits it.
    if (sf.framebuffer) return;
    const dib_format& f = *sf.format;
    if (f.bpp == 24) {
        kind = RGB24;
        return;
    }
    // These masks match the framebuffer's layout, so the pixels can be copied without tables.
    if (f.bpp == 32 && f.masks[0] == 0xFF0000 && f.masks[1] == 0xFF00 && f.masks[2] == 0xFF) return;
    kind = f.bpp == 16 ? PACKED16 : PACKED32;
    for (int c = 0; c < 3; c++) {
        mask[c] = f.masks[c];
        shift[c] = mask_shift(mask[c]);
        int n = mask_bits(mask[c]);
        narrow[c] = n < 8 ? n : 0;
        // Only narrow fields get an expand table: with at most 7 bits they need at most 128 of the
        // 256 entries, while a wider field could run past the end.
        if (n < 8)
            for (uint32_t v = 0; v < (1u << n); v++)
                expand[c][v] = (uint8_t)expand_component(v << shift[c], mask[c]);
        // Indexed by an 8-bit channel and already shifted into place, so encode only has to
        // combine three entries.
        for (uint32_t v = 0; v < 256; v++) pack[c][v] = pack_component(v, mask[c]);
    }
}

void pixel_codec::read_row(const uint8_t* row, const int* columns, int n, uint32_t* out) const
{
    switch (kind) {
    case XRGB32:
        for (int i = 0; i < n; i++) {
            uint32_t v;
            // memcpy reads the word without needing the row to be aligned for it.
            std::memcpy(&v, row + 4 * (size_t)columns[i], 4);
            out[i] = v & 0xFFFFFF;
        }
        break;
    case RGB24:
        for (int i = 0; i < n; i++) {
            const uint8_t* p = row + 3 * (size_t)columns[i];
            out[i] = (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
        }
        break;
    default: {
        int bits[3];
        // The surplus over 8 bits, shifted away below: 2 for a 10-bit field. Narrow fields use
        // their table instead.
        for (int c = 0; c < 3; c++) bits[c] = narrow[c] ? 0 : mask_bits(mask[c]) - 8;
        for (int i = 0; i < n; i++) {
            uint32_t v;
            if (kind == PACKED16) {
                const uint8_t* p = row + 2 * (size_t)columns[i];
                v = p[0] | (uint32_t)p[1] << 8;
            } else {
                std::memcpy(&v, row + 4 * (size_t)columns[i], 4);
            }
            uint32_t rgb = 0;
            for (int c = 0; c < 3; c++) {
                uint32_t x = (v & mask[c]) >> shift[c];
                // Red goes in first and is pushed up twice, ending in bits 16 to 23. With masks
                // 0xF800, 0x07E0 and 0x001F, the pixel 0xF800 gives 31, 0, 0 and so 0xFF0000.
                rgb = rgb << 8 | (narrow[c] ? expand[c][x] : x >> bits[c]);
            }
            out[i] = rgb;
        }
        break;
    }
    }
}

void pixel_codec::write_row(uint8_t* row, int x, const uint32_t* rgb, int n) const
{
    switch (kind) {
    case XRGB32:
        for (int i = 0; i < n; i++) {
            uint32_t v = rgb[i] & 0xFFFFFF;
            std::memcpy(row + 4 * ((size_t)x + i), &v, 4);
        }
        break;
    case RGB24:
        for (int i = 0; i < n; i++) {
            uint8_t* p = row + 3 * ((size_t)x + i);
            p[0] = (uint8_t)rgb[i];
            p[1] = (uint8_t)(rgb[i] >> 8);
            p[2] = (uint8_t)(rgb[i] >> 16);
        }
        break;
    case PACKED16:
        for (int i = 0; i < n; i++) {
            // The low byte is stored first, as in surface::put: red 0xFF0000 under a 0xF800 mask
            // becomes 0xF800, written as 00 F8.
            uint32_t v = encode(rgb[i]);
            uint8_t* p = row + 2 * ((size_t)x + i);
            p[0] = (uint8_t)v;
            p[1] = (uint8_t)(v >> 8);
        }
        break;
    case PACKED32:
        for (int i = 0; i < n; i++) {
            uint32_t v = encode(rgb[i]);
            std::memcpy(row + 4 * ((size_t)x + i), &v, 4);
        }
        break;
    }
}

uint8_t* row_of(const surface& sf, int y)
{
    // The offset is added in pixels before the cast to bytes: row 2 of a 640 wide framebuffer
    // starts 1280 pixels, or 5120 bytes, in.
    return sf.framebuffer ? reinterpret_cast<uint8_t*>(sf.framebuffer + (size_t)y * sf.width)
                          : sf.row(y);
}

// Sets only the fields that suit the context's kind, so out should arrive default-constructed: a
// framebuffer pointer left from earlier use would take precedence over the bitmap's bits. Screen
// contexts, and memory contexts with bitmap 0, give false.
bool surface_of(layer_state& s, HDC hdc, surface* out)
{
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end()) return false;
    const device_context& dc = it->second;
    if (dc.kind == device_context::WINDOW) {
        window* w = find_window(s, dc.hwnd);
        if (!w) return false;
        out->width = w->client_width;
        out->height = w->client_height;
        out->framebuffer = w->framebuffer.data();
        out->hwnd = w->id;
    } else if (dc.kind == device_context::MEMORY && dc.bitmap) {
        gdi_object& bm = s.objects.at(dc.bitmap);
        out->width = bm.format.width;
        out->height = bm.format.height;
        out->bits = bm.bits.data();
        out->format = &bm.format;
    } else {
        return false;
    }
    // Starting from the full surface and only narrowing keeps the clip inside the pixels, which
    // lets fill_locked write without further bounds checks.
    out->clip = RECT{0, 0, out->width, out->height};
    if (dc.clipped) out->clip = rect_intersect(out->clip, dc.clip);
    return true;
}

uint32_t colorref_to_rgb(COLORREF c)
{
    // A COLORREF keeps red in its low byte, so red 0x0000FF becomes 0xFF0000.
    return (uint32_t)GetRValue(c) << 16 | (uint32_t)GetGValue(c) << 8 | GetBValue(c);
}

COLORREF rgb_to_colorref(uint32_t rgb)
{
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Fills a rectangle of a surface; false for a brush that does not exist.
bool fill_locked(layer_state& s, const surface& dst, const RECT& rect, HBRUSH brush)
{
    auto it = s.objects.find(brush);
    if (it == s.objects.end() || it->second.kind != gdi_object::BRUSH) return false;
    // A null brush counts as success and draws nothing.
    if (it->second.null_brush) return true;
    uint32_t rgb = colorref_to_rgb(it->second.colour);
    RECT r = rect_intersect(rect, dst.clip);
    // Must come before the line is built, since a negative width would turn into a huge size_t.
    if (rect_empty(r)) return true;
    const pixel_codec codec(dst);
    // One row of the colour is built once and reused for each y.
    std::vector<uint32_t> line((size_t)(r.right - r.left), rgb);
    for (int y = r.top; y < r.bottom; y++)
        codec.write_row(row_of(dst, y), r.left, line.data(), (int)line.size());
    return true;
}

} // namespace win_gdi_internal
