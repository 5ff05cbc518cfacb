#include "mq7_decoder/mq7_alloc.h"

#include <cstdint>

#include "zel_util/zel_mem.h"

void *mq7_alloc_aligned(size_t size)
{
    if (size > UINT32_MAX - 64)
        return nullptr;
    return zel_memalign(32, (uint32_t)size);
}

void *mq7_alloc_zeroed(size_t count, size_t size)
{
    if (count > UINT32_MAX || size > UINT32_MAX)
        return nullptr;
    return zel_calloc((uint32_t)count, (uint32_t)size);
}

void mq7_free(void *block) { zel_free(block); }

int mq7_frame_buffer_alloc(Yv12Buffer *b, int width, int height, int border)
{
    if (!b)
        return -2;
    mq7_frame_buffer_free(b);
    b->y_width = width;
    b->y_height = height;
    b->y_stride = width + 2 * border;
    b->uv_width = width / 2;
    b->uv_height = height / 2;
    b->uv_stride = b->uv_width + border;
    b->border = border;
    b->frame_size = b->y_stride * (height + 2 * border) * 3 / 2;
    size_t y_area = (size_t)b->y_stride * (height + 2 * border);
    size_t uv_area = (size_t)b->uv_stride * (b->uv_height + border);
    size_t total = (size_t)b->frame_size + 2 * (size_t)b->y_stride;
    if (total < y_area + 2 * uv_area)
        total = y_area + 2 * uv_area;
    b->allocation = (uint8_t *)mq7_alloc_aligned(total);
    if (!b->allocation)
        return -1;
    // Zeroed so that nothing reads uninitialised pixels before the first reconstruction.
    zel_memset(b->allocation, 0, (uint32_t)total);
    b->y = b->allocation + border * b->y_stride + border;
    uint8_t *u_area = b->allocation + y_area;
    b->u = u_area + (border / 2) * b->uv_stride + border / 2;
    b->v = u_area + uv_area + (border / 2) * b->uv_stride + border / 2;
    return 0;
}

void mq7_frame_buffer_free(Yv12Buffer *b)
{
    if (b && b->allocation) {
        mq7_free(b->allocation);
        b->allocation = nullptr;
    }
}
