/*
 * Turns decoded YUV pictures into the pixel format of the output surface. cc_init builds the
 * shared arithmetic tables and then registers one set of converters chosen by processor; a caller
 * looks one up by surface type and calls it with the destination, pitch and picture. The plain
 * converters here share a row walker that steps backwards through the source, and the RGB ones sum
 * table entries per pixel and look the sums up in clamp tables. Tables and registry are unlocked
 * process-wide state, so cc_init has to finish before a conversion starts.
 */
#include "decoder_framework/colour_conv.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "decoder_framework/cpu_detect.h"

CcConverterEntry cc_converter_table[CC_MAX_CONVERTERS];
// Doubles as the index of the next free entry; entries are appended and not removed.
int32_t cc_converter_count = 0;
int32_t cc_first_use = 1;

int32_t cc_y_table[256];
CcChromaBlue cc_u_table[256];
CcChromaRed cc_v_table[256];
uint32_t cc_y_table16[256];
uint32_t cc_u_table16[256];
uint32_t cc_v_table16[256];
// Each entry already sits in its component's bit field, so ORing one red, one green and one blue
// entry gives a finished pixel.
CcClampTables cc_clamp_tables;

// Values run from 0 to 7, the range of the three bits a 5-bit field drops. A larger value could
// push a sum past the top of the clamp tables.
const uint8_t cc_dither_4x4[4][4] = {
    {0, 6, 1, 7},
    {4, 2, 5, 3},
    {1, 7, 0, 6},
    {5, 3, 4, 2},
};

namespace {

// Masks off the sign extension, so that a negative low half does not flood the high half it is
// ORed with: -18 becomes 0xFFEE.
inline uint32_t word16(int32_t v)
{
    return static_cast<uint32_t>(v) & 0xFFFFu;
}

// The caller computes field_of_n for values outside 0..255 too; it is then discarded in favour of
// 0 or the field's maximum.
inline int32_t clamp_entry(int32_t n, int32_t field_of_n, int32_t field_max)
{
    if (n < 0) return 0;
    if (n > 255) return field_max;
    return field_of_n;
}

// The copy allows a destination that is not 4-byte aligned. Bytes land in the processor's order,
// so on x86 the low byte comes first, which the pixel layouts below rely on.
inline void store32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// Shifts the index so that CC_CLAMP_MIN falls on element 0. There is no bounds check: n must lie
// in -280..542.
inline const int32_t& at(const int32_t* table, int32_t n)
{
    return table[n - CC_CLAMP_MIN];
}

struct Rgb {
    int32_t r, g, b;
};

// Sums are left unclamped for the clamp tables. Blue reaches furthest: from -18 - 258 = -276 to
// 278 + 256 = 534, and the largest dither of 7 makes that 541, still inside the tables. Changing a
// coefficient means checking these limits again.
inline Rgb colour_of(int y, int u, int v)
{
    const int32_t luma = cc_y_table[y];
    return {luma + cc_v_table[v].vr, luma - cc_u_table[u].ug - cc_v_table[v].vg,
            luma + cc_u_table[u].ub};
}

// Walks the rows of a picture bottom-up in the source and top-down in the destination,
// one chroma row for each pair of output rows.
template <typename Row>
void for_each_row(uint8_t* dest, int32_t pitch, const CcSourcePicture* p, Row row)
{
    const uint8_t* u = p->u;
    const uint8_t* v = p->v;
    // Offsets are widened to ptrdiff_t before multiplying, so a large picture or a negative pitch
    // does not overflow 32 bits.
    for (int32_t r = 0; r < p->y_height; ++r) {
        row(dest + static_cast<ptrdiff_t>(r) * pitch,
            p->y - static_cast<ptrdiff_t>(r) * p->y_stride, u, v, r);
        // Stepping after the odd row lets rows 0 and 1 share chroma row 0. With an odd height of
        // 5, row 4 uses chroma row 2 alone.
        if (r & 1) {
            u -= p->uv_stride;
            v -= p->uv_stride;
        }
    }
}

// Packed 4:2:2 with the byte positions of Y0, U, Y1 and V inside a pair.
template <int Y0, int U, int Y1, int V>
void to_packed_yuv(uint8_t* dest, int32_t pitch, const CcSourcePicture* p)
{
    for_each_row(dest, pitch, p,
                 [&](uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t) {
                     const int32_t w = p->y_width;
                     int32_t x = 0;
                     // Four pixels take two samples of each chroma plane and fill eight bytes. The
                     // bound keeps the group inside the row, so a width of 6 leaves pixels 4 and 5
                     // to the loop below.
                     for (; x + 4 <= w; x += 4) {
                         const int32_t c = x / 2;
                         uint8_t pair[8];
                         pair[Y0] = y[x], pair[U] = u[c], pair[Y1] = y[x + 1], pair[V] = v[c];
                         pair[4 + Y0] = y[x + 2], pair[4 + U] = u[c + 1], pair[4 + Y1] = y[x + 3],
                                  pair[4 + V] = v[c + 1];
                         uint32_t first, second;
                         std::memcpy(&first, pair, 4);
                         std::memcpy(&second, pair + 4, 4);
                         store32(out + 2 * x, first);
                         store32(out + 2 * x + 4, second);
                     }
                     // The rest of the row by pairs, and a last single pixel as the first half of a pair.
                     for (; x < w; x += 2) {
                         const int32_t c = x / 2;
                         uint8_t pair[4];
                         pair[Y0] = y[x], pair[U] = u[c], pair[V] = v[c];
                         // For a single last pixel the second luma byte does not exist and is not
                         // read. Only the first two bytes are stored: Y and U for YUY2, U and Y
                         // for UYVY; V is left out.
                         pair[Y1] = (x + 1 < w) ? y[x + 1] : 0;
                         std::memcpy(out + 2 * x, pair, (x + 1 < w) ? 4 : 2);
                     }
                 });
}

template <bool Is565>
void to_rgb16(uint8_t* dest, int32_t pitch, const CcSourcePicture* p)
{
    const CcClampTables& t = cc_clamp_tables;
    const int32_t* rt = Is565 ? t.r565 : t.r555;
    const int32_t* gt = Is565 ? t.g565 : t.g555;
    const int32_t* bt = Is565 ? t.b565 : t.b555;
    for_each_row(
        dest, pitch, p,
        [&](uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t r) {
            const int32_t groups = p->y_width / 4;
            for (int32_t x = 0; x < 4 * groups; x += 2) {
                uint32_t word = 0;
                for (int i = 0; i < 2; ++i) {
                    const Rgb c = colour_of(y[x + i], u[(x + i) / 2], v[(x + i) / 2]);
                    // Added before the low bits are cut off, so flat areas alternate between
                    // neighbouring levels: red 100 gives level 12 with dither 0 but 106 >> 3 = 13
                    // with dither 6. The pattern row counts from the first output row, whereas the
                    // MMX set counts from the bottom.
                    const int32_t d = cc_dither_4x4[r & 3][(x + i) & 3];
                    const uint32_t pixel =
                        static_cast<uint32_t>(at(rt, c.r + d) | at(gt, c.g + d) | at(bt, c.b + d));
                    // The left pixel goes in the low half, which is the lower address once stored.
                    word |= pixel << (16 * i);
                }
                store32(out + 2 * x, word);
            }
        });
}

} // namespace

// Fills all nine tables over the whole index range. The shifts drop low bits first and then place
// the field: green 200 in 565 form is (200 >> 2) << 5 = 0x640.
void cc_build_clamp_tables()
{
    CcClampTables& t = cc_clamp_tables;
    for (int32_t n = CC_CLAMP_MIN; n <= CC_CLAMP_MAX; ++n) {
        const int32_t i = n - CC_CLAMP_MIN;
        t.r32[i] = clamp_entry(n, n << 16, 0xFF0000);
        t.g32[i] = clamp_entry(n, n << 8, 0xFF00);
        t.b32[i] = clamp_entry(n, n, 0xFF);
        t.r555[i] = clamp_entry(n, (n >> 3) << 10, 0x7C00);
        t.g555[i] = clamp_entry(n, (n >> 3) << 5, 0x3E0);
        t.b555[i] = clamp_entry(n, n >> 3, 0x1F);
        t.r565[i] = clamp_entry(n, (n >> 3) << 11, 0xF800);
        t.g565[i] = clamp_entry(n, (n >> 2) << 5, 0x7E0);
        t.b565[i] = clamp_entry(n, n >> 3, 0x1F);
    }
}

// Must run before any RGB converter: the plain ones read the 32-bit and clamp tables, the MMX ones
// the 16-bit tables.
void cc_build_tables()
{
    cc_build_clamp_tables();
    for (int i = 0; i < 256; ++i) {
        const double c = i - 128;
        // The cast truncates towards zero, so Y = 16 gives 0, Y = 235 gives 254 (from 254.9) and Y
        // = 0 gives -18.
        const int32_t luma = static_cast<int32_t>(1.164 * (i - 16));
        cc_y_table[i] = luma;
        cc_u_table[i] = {static_cast<int32_t>(2.017 * c), static_cast<int32_t>(0.392 * c)};
        cc_v_table[i] = {static_cast<int32_t>(1.596 * c), static_cast<int32_t>(0.813 * c)};
        cc_y_table16[i] = word16(luma) | (word16(luma) << 16);
        // Green's share is stored negated here, unlike in cc_u_table and cc_v_table, because the
        // MMX code only adds while colour_of subtracts.
        cc_u_table16[i] = word16(static_cast<int32_t>(2.017 * c)) |
                          (word16(static_cast<int32_t>(-0.392 * c)) << 16);
        cc_v_table16[i] = word16(static_cast<int32_t>(-0.813 * c)) |
                          (word16(static_cast<int32_t>(1.596 * c)) << 16);
    }
}

// Clearing the flag first time round makes later calls do nothing, so registered converters cannot
// be wiped this way.
void cc_reset()
{
    if (!cc_first_use) return;
    cc_first_use = 0;
    cc_converter_count = 0;
    // All bits set makes each free entry's converter equal to cc_no_converter().
    std::memset(cc_converter_table, 0xFF, sizeof cc_converter_table);
}

// The reset comes before the capacity test and the store, or it would later wipe this entry. A
// type may be added twice, but look-ups return the earlier entry, so a second add does not replace
// the first.
int cc_add_converter(DxvSurfaceType type, CcConvertFn converter)
{
    if (cc_first_use) cc_reset();
    if (cc_converter_count >= CC_MAX_CONVERTERS) return -1;
    cc_converter_table[cc_converter_count].type = type;
    cc_converter_table[cc_converter_count].converter = converter;
    ++cc_converter_count;
    return 0;
}

// The first-use test matters because the table starts out zeroed, and a type of value 0 would
// otherwise match an entry with a null converter. Callers must compare the result with
// cc_no_converter(), not with null, before calling it.
CcConvertFn cc_find_converter(DxvSurfaceType type)
{
    // Before the first add nothing is defined: nothing is found.
    if (cc_first_use) return cc_no_converter();
    // Scanning past the count is harmless: a free entry that matched would hand back the same
    // not-found value.
    for (int i = 0; i < CC_MAX_CONVERTERS; ++i) {
        if (cc_converter_table[i].type == type) return cc_converter_table[i].converter;
    }
    return cc_no_converter();
}

// A known size does not imply a registered converter: cc_init adds none for YVYU, and none for the
// two planar types in the plain set.
int cc_bytes_per_pixel(DxvSurfaceType type)
{
    switch (type) {
    case ZELDXV_I420:
    case ZELDXV_YV12: return 1;
    case ZELDXV_RGB555:
    case ZELDXV_RGB565:
    case ZELDXV_YUY2:
    case ZELDXV_YVYU:
    case ZELDXV_UYVY: return 2;
    case ZELDXV_RGB888: return 3;
    case ZELDXV_RGB8888: return 4;
    default: return -1;
    }
}

// Copies pointers, not pixels, so the frame's planes must stay valid during the conversion. The
// three planar output fields keep their old contents; cc_planar_chroma_planes supplies two of
// them.
void cc_describe_picture(const Yv12Buffer* frame, CcSourcePicture* picture)
{
    picture->y_width = frame->y_width;
    picture->y_height = frame->y_height;
    picture->y_stride = frame->y_stride;
    picture->uv_width = frame->uv_width;
    picture->uv_height = frame->uv_height;
    picture->uv_stride = frame->uv_stride;
    picture->y = frame->y;
    picture->u = frame->u;
    picture->v = frame->v;
}

void cc_planar_chroma_planes(uint8_t* base, int32_t pitch, int32_t rows, uint8_t** plane2,
                             int32_t* plane3_offset)
{
    // Top-down, the chroma planes follow the luma plane at half pitch, rounded up: pitch 320 and
    // 240 rows put the second plane at base + 76800 and the third 120 x 160 = 19200 bytes later.
    if (pitch >= 0) {
        *plane2 = base + (ptrdiff_t)pitch * rows;
        *plane3_offset = ((rows + 1) / 2) * ((pitch + 1) / 2);
    } else {
        // Here base is the luma row highest in memory. With pitch -320 and 240 rows, base + 320
        // ends the luma plane, and the second plane's last row starts at 320 + 19200 - 160 = 19360
        // from base. The third plane is again 19200 bytes on.
        int32_t abs_pitch = -pitch;
        *plane2 = base + abs_pitch + (ptrdiff_t)abs_pitch * rows / 4 + pitch / 2;
        *plane3_offset = (int32_t)std::llabs((long long)rows * pitch / 4);
    }
}

// Calling it again appends the set once more, behind the entries already found first, until the
// table is full and -1 comes back.
int cc_init()
{
    cc_build_tables();
    struct Pair {
        DxvSurfaceType type;
        CcConvertFn converter;
    };
    static const Pair mmx_set[] = {
        {ZELDXV_YV12, cc_yv12_to_yv12_mmx},     {ZELDXV_I420, cc_yv12_to_i420_mmx},
        {ZELDXV_UYVY, cc_yv12_to_uyvy_mmx},     {ZELDXV_YUY2, cc_yv12_to_yuy2_mmx},
        {ZELDXV_RGB555, cc_yv12_to_rgb555_mmx}, {ZELDXV_RGB565, cc_yv12_to_rgb565_mmx},
        {ZELDXV_RGB888, cc_yv12_to_rgb24_mmx},  {ZELDXV_RGB8888, cc_yv12_to_rgb32_mmx},
    };
    // The same types in the same order, with the SSE2 members where they exist.
    static const Pair sse2_set[] = {
        {ZELDXV_YV12, cc_yv12_to_yv12_mmx},      {ZELDXV_I420, cc_yv12_to_i420_mmx},
        {ZELDXV_UYVY, cc_yv12_to_uyvy_sse2},     {ZELDXV_YUY2, cc_yv12_to_yuy2_sse2},
        {ZELDXV_RGB555, cc_yv12_to_rgb555_sse2}, {ZELDXV_RGB565, cc_yv12_to_rgb565_sse2},
        {ZELDXV_RGB888, cc_yv12_to_rgb24_mmx},   {ZELDXV_RGB8888, cc_yv12_to_rgb32_sse2},
    };
    static const Pair plain_set[] = {
        {ZELDXV_UYVY, cc_yv12_to_uyvy_c},     {ZELDXV_YUY2, cc_yv12_to_yuy2_c},
        {ZELDXV_RGB555, cc_yv12_to_rgb555_c}, {ZELDXV_RGB565, cc_yv12_to_rgb565_c},
        {ZELDXV_RGB888, cc_yv12_to_rgb24_c},  {ZELDXV_RGB8888, cc_yv12_to_rgb32_c},
    };
    bool use_mmx = false;
    switch (cpu_class()) {
    case CPU_CLASS_INTEL_FM54:
    case CPU_CLASS_INTEL_FM63:
    case CPU_CLASS_CYRIX_FM60:
    case CPU_CLASS_AMD_FM58:
    case CPU_CLASS_AMD_FM56:
    case CPU_CLASS_INTEL_SSE:
    case CPU_CLASS_INTEL_SSE2: use_mmx = true; break;
    default: break;
    }
    int32_t mmx = 0, sse = 0, sse2 = 0;
    cpu_get_features(&mmx, &sse, &sse2);
    int result = 0;
    // SSE2 alone is not enough: a processor class outside the list above gets the plain set
    // whatever its features.
    if (use_mmx && sse2) {
        for (const Pair& pair : sse2_set) result = cc_add_converter(pair.type, pair.converter);
    } else if (use_mmx) {
        for (const Pair& pair : mmx_set) result = cc_add_converter(pair.type, pair.converter);
    } else {
        for (const Pair& pair : plain_set) result = cc_add_converter(pair.type, pair.converter);
    }
    return result;
}

// Odd rows lean towards the next chroma row and even rows towards the previous one: row 5 has near
// row 2 and far row 3, row 4 has near row 2 and far row 1. Equal near and far pointers make the
// later blend return the sample unchanged.
CcPackedRows cc_packed_rows(const CcSourcePicture* p, int32_t r)
{
    // Odd heights round up: 5 rows have 3 chroma rows, the last being number 2.
    const int32_t h = p->y_height, k = r / 2, last_chroma_row = (h + 1) / 2 - 1;
    int32_t n = k;
    if (r != 0 && r != h - 1) n = (r & 1) ? k + 1 : k - 1;
    if (n > last_chroma_row) n = last_chroma_row;
    return {p->y - static_cast<ptrdiff_t>(r) * p->y_stride,
            p->u - static_cast<ptrdiff_t>(k) * p->uv_stride,
            p->v - static_cast<ptrdiff_t>(k) * p->uv_stride,
            p->u - static_cast<ptrdiff_t>(n) * p->uv_stride,
            p->v - static_cast<ptrdiff_t>(n) * p->uv_stride};
}

void cc_yv12_to_uyvy_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_packed_yuv<1, 0, 3, 2>(dest, pitch, picture);
}

void cc_yv12_to_yuy2_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_packed_yuv<0, 1, 2, 3>(dest, pitch, picture);
}

void cc_yv12_to_rgb555_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_rgb16<false>(dest, pitch, picture);
}

void cc_yv12_to_rgb565_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    to_rgb16<true>(dest, pitch, picture);
}

// No dither is needed, since each component keeps its full eight bits.
void cc_yv12_to_rgb24_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    const CcClampTables& t = cc_clamp_tables;
    for_each_row(dest, pitch, picture,
                 [&](uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t) {
                     const int32_t groups = picture->y_width / 4;
                     for (int32_t g = 0; g < groups; ++g) {
                         uint32_t px[4];
                         for (int i = 0; i < 4; ++i) {
                             const int32_t x = 4 * g + i;
                             const Rgb c = colour_of(y[x], u[x / 2], v[x / 2]);
                             px[i] = static_cast<uint32_t>(at(t.r32, c.r) | at(t.g32, c.g) |
                                                           at(t.b32, c.b));
                         }
                         // Four pixels of three bytes in three words.
                         uint8_t* o = out + 12 * g;
                         // The packing relies on a zero top byte in each pixel word. In memory the
                         // words read B0 G0 R0 B1, G1 R1 B2 G2 and R2 B3 G3 R3.
                         store32(o, px[0] | (px[1] << 24));
                         store32(o + 4, (px[1] >> 8) | (px[2] << 16));
                         store32(o + 8, (px[2] >> 16) | (px[3] << 8));
                     }
                 });
}

// The fourth byte of each pixel is written as 0, while the MMX version leaves the clamped luma
// there, so nothing should depend on its value.
void cc_yv12_to_rgb32_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture)
{
    const CcClampTables& t = cc_clamp_tables;
    for_each_row(
        dest, pitch, picture,
        [&](uint8_t* out, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t) {
            const int32_t count = (picture->y_width / 4) * 4;
            for (int32_t x = 0; x < count; ++x) {
                const Rgb c = colour_of(y[x], u[x / 2], v[x / 2]);
                store32(out + 4 * x,
                        static_cast<uint32_t>(at(t.r32, c.r) | at(t.g32, c.g) | at(t.b32, c.b)));
            }
        });
}
