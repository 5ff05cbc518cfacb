/*
 * Wraps the zel allocator and the framework's YV12 buffer calls, refusing sizes that do not fit
 * their 32-bit arguments so that the casts cannot truncate them.
 */
#include "mq7_decoder/mq7_alloc.h"

#include <cstdint>

#include "zel_util/zel_mem.h"

void* mq7_alloc_aligned(size_t size)
{
    if (size > UINT32_MAX - 64) return nullptr;
    return zel_memalign(32, (uint32_t)size);
}

void* mq7_alloc_zeroed(size_t count, size_t size)
{
    if (count > UINT32_MAX || size > UINT32_MAX) return nullptr;
    return zel_calloc((uint32_t)count, (uint32_t)size);
}

void mq7_free(void* block)
{
    zel_free(block);
}

int mq7_frame_buffer_alloc(Yv12Buffer* b, int width, int height, int border)
{
    int rc = yv12_alloc_frame_buffer(b, width, height, border);
    if (rc == 0)
        // Zeroed so that nothing reads uninitialised pixels before the first reconstruction.
        zel_memset(b->allocation, 0, (uint32_t)b->frame_size + 2 * (uint32_t)b->y_stride);
    return rc;
}

void mq7_frame_buffer_free(Yv12Buffer* b)
{
    // A null allocation marks a record without a buffer, so a zeroed record may be passed here.
    if (b && b->allocation) yv12_free_frame_buffer(b);
}
