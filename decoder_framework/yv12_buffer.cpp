/*
 * Manages pictures whose Y, U and V planes lie one after another in a single block.
 * yv12_alloc_frame_buffer computes sizes and plane pointers, and the other functions work from
 * those fields, taking a null allocation to mean that there are no pixels. Border extension views
 * the planes through a common Plane record, so luma and chroma share one routine. yv12_copy_frame
 * finishes by rebuilding the destination's borders, whereas yv12_copy_centred leaves them to the
 * caller.
 */
#include "decoder_framework/yv12_buffer.h"

#include <cstddef>
#include <cstring>

#include "zel_util/zel_mem.h"

namespace {

// A view into a Yv12Buffer; it owns no memory.
struct Plane {
    uint8_t* first; // first visible pixel
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t border;
};

void planes_of(const Yv12Buffer* b, Plane out[3])
{
    out[0] = {b->y, b->y_width, b->y_height, b->y_stride, b->border};
    // The chroma border is half the luma one, in line with the half-size planes.
    out[1] = {b->u, b->uv_width, b->uv_height, b->uv_stride, b->border / 2};
    out[2] = {b->v, b->uv_width, b->uv_height, b->uv_stride, b->border / 2};
}

// Widens the rows sideways first and then copies whole rows up and down. The corners come out
// right because the copied rows already include their left and right borders.
void extend_plane(const Plane& p)
{
    // An empty plane has no edge pixel to replicate.
    if (p.width <= 0 || p.height <= 0) return;
    for (int32_t r = 0; r < p.height; ++r) {
        uint8_t* row = p.first + static_cast<ptrdiff_t>(r) * p.stride;
        std::memset(row - p.border, row[0], static_cast<size_t>(p.border));
        std::memset(row + p.width, row[p.width - 1], static_cast<size_t>(p.border));
    }
    uint8_t* top = p.first - p.border;
    // Start of the last visible row including its left border, as top is for the first row.
    uint8_t* bottom = top + static_cast<ptrdiff_t>(p.height - 1) * p.stride;
    for (int32_t i = 1; i <= p.border; ++i) {
        std::memcpy(top - static_cast<ptrdiff_t>(i) * p.stride, top, static_cast<size_t>(p.stride));
        std::memcpy(bottom + static_cast<ptrdiff_t>(i) * p.stride, bottom,
                    static_cast<size_t>(p.stride));
    }
}

void copy_rows(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
               int32_t width, int32_t height)
{
    // A negative width would turn into a huge size_t in memcpy; a height of zero or less simply
    // skips the loop.
    if (width <= 0) return;
    for (int32_t r = 0; r < height; ++r) {
        std::memcpy(dst + static_cast<ptrdiff_t>(r) * dst_stride,
                    src + static_cast<ptrdiff_t>(r) * src_stride, static_cast<size_t>(width));
    }
}

inline int32_t smaller(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

} // namespace

int yv12_alloc_frame_buffer(Yv12Buffer* b, int32_t width, int32_t height, int32_t border)
{
    if (!b) return -2;
    // The field is read before it is set, so a new record must arrive with allocation null.
    if (b->allocation) yv12_free_frame_buffer(b);
    b->allocation = nullptr;
    b->y = b->u = b->v = nullptr;
    b->y_width = width;
    b->y_height = height;
    // Computed in 64 bits because width + 2 x border may overflow before the limits are checked
    // below.
    b->y_stride =
        static_cast<int32_t>(static_cast<int64_t>(width) + 2 * static_cast<int64_t>(border));
    b->uv_width = width / 2;
    b->uv_height = height / 2;
    b->uv_stride = static_cast<int32_t>(static_cast<int64_t>(b->uv_width) + border);
    b->border = border;
    // Sizes whose block does not fit the 32-bit fields are refused like a failed allocation.
    const int64_t limit = 0x7FFFFFFF;
    const int64_t stride = static_cast<int64_t>(width) + 2 * static_cast<int64_t>(border);
    const int64_t rows = static_cast<int64_t>(height) + 2 * static_cast<int64_t>(border);
    // Stride and rows are limited first, so their product cannot overflow 64 bits.
    const bool fits = width > 0 && height > 0 && border >= 0 && stride <= limit && rows <= limit &&
                      stride * rows <= limit;
    // Y takes stride x rows, and U and V together half as much. For 640x480 with border 32 that is
    // 704 x 544 = 382976, so 574464 in all.
    const int64_t frame_size = fits ? stride * rows * 3 / 2 : 0;
    // inside_block in yv12_scale.cpp recomputes this size from frame_size and y_stride, so the two
    // must change together.
    const int64_t block = frame_size + 2 * stride;
    if (!fits || block > limit) {
        b->frame_size = 0;
        return -1;
    }
    b->frame_size = static_cast<int32_t>(frame_size);
    uint8_t* memory = static_cast<uint8_t*>(zel_memalign(32, static_cast<uint32_t>(block)));
    // frame_size is already set at this point, so it is allocation that tells whether a block
    // exists.
    if (!memory) return -1;
    b->allocation = memory;
    const int32_t chroma_border = border / 2;
    // U follows the Y area with its top and bottom borders, and V follows U in the same way.
    uint8_t* u_area = memory + static_cast<ptrdiff_t>(b->y_stride) * (height + 2 * border);
    uint8_t* v_area = u_area + static_cast<ptrdiff_t>(b->uv_stride) * (b->uv_height + border);
    // Skips border rows and then border columns; with stride 704 and border 32 the first pixel is
    // at offset 22560.
    b->y = memory + static_cast<ptrdiff_t>(border) * b->y_stride + border;
    b->u = u_area + static_cast<ptrdiff_t>(chroma_border) * b->uv_stride + chroma_border;
    b->v = v_area + static_cast<ptrdiff_t>(chroma_border) * b->uv_stride + chroma_border;
    return 0;
}

int yv12_free_frame_buffer(Yv12Buffer* b)
{
    if (!b) return -1;
    // The plane pointers keep their old values, so allocation must be tested before they are used.
    zel_free(b->allocation);
    b->allocation = nullptr;
    return 0;
}

int yv12_blank_frame_buffer(Yv12Buffer* b)
{
    if (!b) return -1;
    if (!b->allocation) return 0;
    // The run starts at a visible pixel and spans whole strides, so it also covers side borders
    // between rows and ends border bytes into the row below the picture.
    std::memset(b->y, 0, static_cast<size_t>(b->y_stride) * static_cast<size_t>(b->y_height));
    std::memset(b->u, 128, static_cast<size_t>(b->uv_stride) * static_cast<size_t>(b->uv_height));
    std::memset(b->v, 128, static_cast<size_t>(b->uv_stride) * static_cast<size_t>(b->uv_height));
    return 0;
}

void yv12_extend_borders(Yv12Buffer* b)
{
    if (!b || !b->allocation) return;
    Plane planes[3];
    planes_of(b, planes);
    for (const Plane& p : planes) extend_plane(p);
}

void yv12_copy_frame(const Yv12Buffer* src, Yv12Buffer* dst)
{
    if (!src || !dst || !src->allocation || !dst->allocation) return;
    // The source's sizes, limited to what the destination holds.
    copy_rows(dst->y, dst->y_stride, src->y, src->y_stride, smaller(src->y_width, dst->y_width),
              smaller(src->y_height, dst->y_height));
    const int32_t cw = smaller(src->uv_width, dst->uv_width);
    const int32_t ch = smaller(src->uv_height, dst->uv_height);
    copy_rows(dst->u, dst->uv_stride, src->u, src->uv_stride, cw, ch);
    copy_rows(dst->v, dst->uv_stride, src->v, src->uv_stride, cw, ch);
    // The copy replaced the edge pixels, so the old borders no longer match them.
    yv12_extend_borders(dst);
}

void yv12_copy_centred(const Yv12Buffer* src, Yv12Buffer* dst)
{
    if (!src || !dst || !src->allocation || !dst->allocation) return;
    // Half the spare rows go above the picture: 240 rows in 480 start at row 120.
    const int32_t dh = (dst->y_height - src->y_height) / 2;
    const int32_t dw = (dst->y_width - src->y_width) / 2;
    // A picture larger than the destination has no centred place in it.
    if (dh < 0 || dw < 0) return;
    copy_rows(dst->y + static_cast<ptrdiff_t>(dh) * dst->y_stride + dw, dst->y_stride, src->y,
              src->y_stride, src->y_width, src->y_height);
    // Chroma is offset by half the luma offset in both directions, so 120 rows and 160 columns
    // become 60 and 80.
    const ptrdiff_t chroma = static_cast<ptrdiff_t>(dh / 2) * dst->uv_stride + dw / 2;
    copy_rows(dst->u + chroma, dst->uv_stride, src->u, src->uv_stride, src->uv_width,
              src->uv_height);
    copy_rows(dst->v + chroma, dst->uv_stride, src->v, src->uv_stride, src->uv_width,
              src->uv_height);
}
