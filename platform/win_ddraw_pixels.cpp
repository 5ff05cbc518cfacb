// Formats and pixels of the DirectDraw layer: the four-character and RGB codes a surface
// takes, and reading, converting and comparing a plane's pixels.
#include "platform/win_ddraw.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win_ddraw_internal.h"

namespace win_ddraw_internal {

// Translates between DirectDraw pixel formats, the layer's own format codes and colours. A plane's
// code settles how many bits a pixel takes and where the readers find its bytes, and the RGB
// readers give 0x00RRGGBB whatever the source. The pixel, row and span readers must agree with one
// another, since the faster ones only save repeated work. Nothing here keeps state, and the
// readers do not check coordinates, so callers must stay within the plane.
bool ddraw_format_is_rgb(uint32_t code)
{
    return code == 0x555u || code == 0x565u || code == 0x888u || code == 0x8888u;
}

bool ddraw_format_is_packed_yuv(uint32_t code)
{
    return code == kFourccYuy2 || code == kFourccUyvy;
}

// Returns 0 for an unknown code, which ddraw_size_plane rejects. For YV12 the figure serves to
// work out the luma pitch, not the whole size of the picture.
uint32_t ddraw_format_bpp(uint32_t code)
{
    switch (code) {
    case kPalette8: return 8;
    case 0x555u:
    case 0x565u:
    case kFourccYuy2:
    case kFourccUyvy: return 16;
    case kFourccYv12: return 8; // the luma plane; the chroma planes follow it
    case 0x888u: return 24;
    case 0x8888u: return 32;
    default: return 0;
    }
}

// Returns 0 for whatever the layer does not take, and CreateSurface refuses it. A four-character
// code is looked at first, so the RGB fields are ignored when DDPF_FOURCC is set. An 8-bit RGB
// format also gives 0; kPalette8 comes from the desktop depth instead.
uint32_t ddraw_format_from_pixel_format(const DDPIXELFORMAT& pf)
{
    if (pf.dwFlags & DDPF_FOURCC) {
        if (pf.dwFourCC == kFourccYuy2 || pf.dwFourCC == kFourccUyvy || pf.dwFourCC == kFourccYv12)
            return pf.dwFourCC;
        return 0;
    }
    if (!(pf.dwFlags & DDPF_RGB)) return 0;
    switch (pf.dwRGBBitCount) {
    case 16:
        // The masks tell the two 16-bit layouts apart: five bits of green here, six in the next
        // test. Other channel orders are refused, because the readers assume blue in the low bits.
        if (pf.dwRBitMask == 0x7C00u && pf.dwGBitMask == 0x3E0u && pf.dwBBitMask == 0x1Fu)
            return 0x555u;
        if (pf.dwRBitMask == 0xF800u && pf.dwGBitMask == 0x7E0u && pf.dwBBitMask == 0x1Fu)
            return 0x565u;
        return 0;
    case 24:
    case 32:
        if (pf.dwRBitMask != 0xFF0000u || pf.dwGBitMask != 0xFF00u || pf.dwBBitMask != 0xFFu)
            return 0;
        return pf.dwRGBBitCount == 24 ? 0x888u : 0x8888u;
    default: return 0;
    }
}

void ddraw_pixel_format_of(uint32_t code, DDPIXELFORMAT* pf)
{
    std::memset(pf, 0, sizeof(*pf));
    pf->dwSize = sizeof(*pf);
    if (code == kFourccYuy2 || code == kFourccUyvy || code == kFourccYv12) {
        pf->dwFlags = DDPF_FOURCC | DDPF_YUV;
        pf->dwFourCC = code;
        // YV12 averages 12 bits a pixel: 8 of luma, plus two 8-bit chroma samples shared by four
        // pixels. This differs from ddraw_format_bpp, which counts luma alone.
        pf->dwRGBBitCount = code == kFourccYv12 ? 12 : 16;
        return;
    }
    pf->dwFlags = DDPF_RGB;
    pf->dwRGBBitCount = ddraw_format_bpp(code);
    switch (code) {
    // The masks stay 0 from the memset, as palette indices have no colour bits.
    case kPalette8: pf->dwFlags |= kPaletteIndexed8; break;
    case 0x555u:
        pf->dwRBitMask = 0x7C00u;
        pf->dwGBitMask = 0x3E0u;
        pf->dwBBitMask = 0x1Fu;
        break;
    case 0x565u:
        pf->dwRBitMask = 0xF800u;
        pf->dwGBitMask = 0x7E0u;
        pf->dwBBitMask = 0x1Fu;
        break;
    default:
        pf->dwRBitMask = 0xFF0000u;
        pf->dwGBitMask = 0xFF00u;
        pf->dwBBitMask = 0xFFu;
        break;
    }
}

// Keeps a channel within 0 to 255; without it, an out-of-range sum would wrap in the byte cast and
// show as a wrong colour.
uint8_t ddraw_clamp(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Fixed-point arithmetic scaled by 256, where adding 128 rounds before the shift. Luma starts at
// 16 and chroma is centred on 128, so (16, 128, 128) gives black and (235, 128, 128) gives
// 0xFFFFFF. With (16, 128, 255), red is (409 * 127 + 128) >> 8 = 203 and green falls below zero
// and is clamped, giving 0xCB0000.
uint32_t ddraw_yuv_to_rgb(int y, int u, int v)
{
    int c = y - 16, d = u - 128, e = v - 128;
    uint32_t r = ddraw_clamp((298 * c + 409 * e + 128) >> 8);
    uint32_t g = ddraw_clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
    uint32_t b = ddraw_clamp((298 * c + 516 * d + 128) >> 8);
    return (r << 16) | (g << 8) | b;
}

// Raw pixel values of RGB formats and 0x00RRGGBB, widening by shifting as a display does.
uint32_t ddraw_raw_to_rgb(uint32_t code, uint32_t raw)
{
    switch (code) {
    case 0x555u:
        return (((raw >> 10) & 0x1Fu) << 19) | (((raw >> 5) & 0x1Fu) << 11) | ((raw & 0x1Fu) << 3);
    case 0x565u:
        // The low bits are left at zero, so full white 0xFFFF becomes 0xF8FCF8, not 0xFFFFFF.
        // compose_overlay compares window pixels with a key widened this way, so a change here
        // changes which pixels match.
        return (((raw >> 11) & 0x1Fu) << 19) | (((raw >> 5) & 0x3Fu) << 10) | ((raw & 0x1Fu) << 3);
    case kPalette8: return raw * 0x010101u; // a grey ramp stands in for the palette
    default: return raw & 0xFFFFFFu;
    }
}

// Narrows by dropping low bits: 0xFF8040 in 0x565 gives 31, 32 and 8, packed as 0xFC08.
uint32_t ddraw_rgb_to_raw(uint32_t code, uint32_t rgb)
{
    uint32_t r = (rgb >> 16) & 0xFFu, g = (rgb >> 8) & 0xFFu, b = rgb & 0xFFu;
    switch (code) {
    case 0x555u: return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    case 0x565u: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    // Averaging undoes the grey ramp exactly, 0x404040 giving 0x40 again, but a colour comes back
    // as a grey.
    case kPalette8: return (r + g + b) / 3;
    default: return rgb & 0xFFFFFFu;
    }
}

// Puts the bytes together with the lowest address in the low bits. For YUV codes the result is not
// a whole pixel: YV12 gives only the luma byte, and a packed format gives one luma byte with one
// chroma byte.
uint32_t ddraw_read_raw(const DdPlane& p, uint32_t x, uint32_t y)
{
    const uint8_t* row = p.bytes.data() + (size_t)y * (size_t)p.pitch;
    switch (ddraw_format_bpp(p.code)) {
    case 8: return row[x];
    case 16: return (uint32_t)row[2 * x] | ((uint32_t)row[2 * x + 1] << 8);
    case 24:
        return (uint32_t)row[3 * x] | ((uint32_t)row[3 * x + 1] << 8) |
               ((uint32_t)row[3 * x + 2] << 16);
    default:
        return (uint32_t)row[4 * x] | ((uint32_t)row[4 * x + 1] << 8) |
               ((uint32_t)row[4 * x + 2] << 16) | ((uint32_t)row[4 * x + 3] << 24);
    }
}

uint32_t ddraw_read_rgb(const DdPlane& p, uint32_t x, uint32_t y)
{
    const uint8_t* row = p.bytes.data() + (size_t)y * (size_t)p.pitch;
    if (p.code == kFourccYuy2 || p.code == kFourccUyvy) {
        // Two neighbouring pixels share four bytes with one U and one V. In YUY2, x = 5 starts at
        // byte 8 and takes its luma from q[2], byte 10 of the row.
        const uint8_t* q = row + (x / 2) * 4;
        bool yuy2 = p.code == kFourccYuy2;
        int luma = yuy2 ? q[(x & 1) ? 2 : 0] : q[(x & 1) ? 3 : 1];
        int u = yuy2 ? q[1] : q[0];
        int v = yuy2 ? q[3] : q[2];
        return ddraw_yuv_to_rgb(luma, u, v);
    }
    if (p.code == kFourccYv12) {
        size_t luma_bytes = (size_t)p.pitch * p.height;
        size_t chroma_pitch = (size_t)p.pitch / 2;
        size_t chroma_rows = (p.height + 1) / 2;
        // The V plane comes before the U plane; swapping them would exchange the red and blue
        // tints.
        const uint8_t* vplane = p.bytes.data() + luma_bytes;
        const uint8_t* uplane = vplane + chroma_pitch * chroma_rows;
        // Each chroma sample covers a 2x2 block. With a pitch of 8, pixel (5, 3) uses sample 1 * 4
        // + 2 = 6 of each plane.
        size_t at = (y / 2) * chroma_pitch + x / 2;
        return ddraw_yuv_to_rgb(row[x], uplane[at], vplane[at]);
    }
    return ddraw_raw_to_rgb(p.code, ddraw_read_raw(p, x, y));
}

// Pixels of row y at the columns given, as 0x00RRGGBB: ddraw_read_rgb with the format's
// choice made once per row rather than once per pixel.
void ddraw_read_row_rgb(const DdPlane& p, uint32_t y, const uint32_t* columns, size_t n,
                        uint32_t* out)
{
    const uint8_t* row = p.bytes.data() + (size_t)y * (size_t)p.pitch;
    switch (p.code) {
    case kFourccYuy2:
    case kFourccUyvy: {
        const bool yuy2 = p.code == kFourccYuy2;
        const int luma0 = yuy2 ? 0 : 1, luma1 = yuy2 ? 2 : 3, u_at = yuy2 ? 1 : 0,
                  v_at = yuy2 ? 3 : 2;
        for (size_t i = 0; i < n; i++) {
            const uint8_t* q = row + (columns[i] / 2) * 4;
            out[i] = ddraw_yuv_to_rgb(q[(columns[i] & 1) ? luma1 : luma0], q[u_at], q[v_at]);
        }
        return;
    }
    case kFourccYv12: {
        size_t chroma_pitch = (size_t)p.pitch / 2;
        const uint8_t* vplane = p.bytes.data() + (size_t)p.pitch * p.height;
        const uint8_t* uplane = vplane + chroma_pitch * ((p.height + 1) / 2);
        size_t chroma_row = (y / 2) * chroma_pitch;
        for (size_t i = 0; i < n; i++) {
            size_t at = chroma_row + columns[i] / 2;
            out[i] = ddraw_yuv_to_rgb(row[columns[i]], uplane[at], vplane[at]);
        }
        return;
    }
    case 0x8888u:
        for (size_t i = 0; i < n; i++) {
            uint32_t v;
            std::memcpy(&v, row + 4 * (size_t)columns[i], 4);
            // The top byte is dropped so that colours compare equal whatever a surface left in it.
            out[i] = v & 0xFFFFFFu;
        }
        return;
    case 0x888u:
        for (size_t i = 0; i < n; i++) {
            const uint8_t* q = row + 3 * (size_t)columns[i];
            out[i] = (uint32_t)q[0] | ((uint32_t)q[1] << 8) | ((uint32_t)q[2] << 16);
        }
        return;
    case 0x555u:
    case 0x565u:
        for (size_t i = 0; i < n; i++) {
            const uint8_t* q = row + 2 * (size_t)columns[i];
            out[i] = ddraw_raw_to_rgb(p.code, (uint32_t)q[0] | ((uint32_t)q[1] << 8));
        }
        return;
    default:
        // kPalette8 comes this way, one pixel at a time.
        for (size_t i = 0; i < n; i++) out[i] = ddraw_read_rgb(p, columns[i], y);
        return;
    }
}

// Pixels x0 to x0 + n - 1 of row y as 0x00RRGGBB; a packed YUV pair's chroma is worked out
// once for both of its pixels.
void ddraw_read_span_rgb(const DdPlane& p, uint32_t y, uint32_t x0, size_t n, uint32_t* out)
{
    if (p.code == 0x8888u) {
        std::memcpy(out, p.bytes.data() + (size_t)y * (size_t)p.pitch + (size_t)x0 * 4, n * 4);
        for (size_t i = 0; i < n; i++) out[i] &= 0xFFFFFFu;
        return;
    }
    // The pair loop below needs to start on a pair and writes two pixels a step, so an odd x0
    // would mix up the pairs and an odd n would write past out. Those spans, and the remaining
    // formats, go through the row reader with consecutive columns.
    if (!ddraw_format_is_packed_yuv(p.code) || (x0 & 1) || (n & 1)) {
        std::vector<uint32_t> columns(n);
        for (size_t i = 0; i < n; i++) columns[i] = x0 + (uint32_t)i;
        ddraw_read_row_rgb(p, y, columns.data(), n, out);
        return;
    }
    const bool yuy2 = p.code == kFourccYuy2;
    // With x0 even, two bytes a pixel lands on the start of a pair: x0 = 6 gives byte 12.
    const uint8_t* q = p.bytes.data() + (size_t)y * (size_t)p.pitch + (size_t)x0 * 2;
    for (size_t i = 0; i < n; i += 2, q += 4) {
        int y0 = (yuy2 ? q[0] : q[1]) - 16, y1 = (yuy2 ? q[2] : q[3]) - 16;
        int d = (yuy2 ? q[1] : q[0]) - 128, e = (yuy2 ? q[3] : q[2]) - 128;
        // These are the chroma terms of ddraw_yuv_to_rgb with the rounding 128 folded in. Both
        // places must change together, or a pixel's colour would depend on whether its span was
        // even.
        int rc = 409 * e + 128, gc = -100 * d - 208 * e + 128, bc = 516 * d + 128;
        int l0 = 298 * y0, l1 = 298 * y1;
        out[i] = ((uint32_t)ddraw_clamp((l0 + rc) >> 8) << 16) |
                 ((uint32_t)ddraw_clamp((l0 + gc) >> 8) << 8) | ddraw_clamp((l0 + bc) >> 8);
        out[i + 1] = ((uint32_t)ddraw_clamp((l1 + rc) >> 8) << 16) |
                     ((uint32_t)ddraw_clamp((l1 + gc) >> 8) << 8) | ddraw_clamp((l1 + bc) >> 8);
    }
}

// Whether row y of the plane holds the same bytes as in an earlier copy of it (chroma too).
bool ddraw_row_same(const DdPlane& p, const std::vector<uint8_t>& earlier, uint32_t y)
{
    // An empty or differently sized copy counts as changed, as when compose_overlay has no earlier
    // picture. Equal sizes do not prove an equal layout, so the copy must come from a plane of the
    // same format and pitch.
    if (earlier.size() != p.bytes.size()) return false;
    size_t at = (size_t)y * (size_t)p.pitch;
    // The whole pitch is compared, padding included; a difference in the padding alone only costs
    // a needless redraw.
    if (std::memcmp(p.bytes.data() + at, earlier.data() + at, (size_t)p.pitch) != 0) return false;
    if (p.code != kFourccYv12) return true;
    size_t chroma_pitch = (size_t)p.pitch / 2, luma_bytes = (size_t)p.pitch * p.height;
    // Luma rows 2 and 3 share chroma row 1, so a change there marks both as changed.
    size_t vrow = luma_bytes + (y / 2) * chroma_pitch;
    size_t urow = vrow + chroma_pitch * ((p.height + 1) / 2);
    return std::memcmp(p.bytes.data() + vrow, earlier.data() + vrow, chroma_pitch) == 0 &&
           std::memcmp(p.bytes.data() + urow, earlier.data() + urow, chroma_pitch) == 0;
}

bool ddraw_rect_equal(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Empty and reversed rectangles both fail, so a valid one has a width and height of at least 1.
bool ddraw_rect_valid(const RECT& r)
{
    return r.left < r.right && r.top < r.bottom;
}

RECT ddraw_intersect(const RECT& a, const RECT& b)
{
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    // Rectangles that merely touch, such as columns 0 to 10 and 10 to 20, do not overlap. They
    // give the all-zero rectangle rather than an inverted or empty one at some other position.
    if (!ddraw_rect_valid(r)) r = RECT{0, 0, 0, 0};
    return r;
}

} // namespace win_ddraw_internal
