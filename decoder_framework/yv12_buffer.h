// YV12 frame buffers: three 8-bit planes (Y full size, U and V at half width and height)
// inside one 32-byte aligned block, each surrounded by a border of replicated edge pixels
// so that motion compensation may read outside the picture.
#pragma once

#include <cstdint>

// The first nine fields are also the picture description handed to the colour converters
// (CcSourcePicture starts with the same fields in the same order).
struct Yv12Buffer {
    int32_t y_width; // picture size in pixels
    int32_t y_height;
    int32_t y_stride;  // y_width + 2 x border
    int32_t uv_width;  // y_width / 2
    int32_t uv_height; // y_height / 2
    int32_t uv_stride; // uv_width + border
    uint8_t* y;        // first visible pixel of each plane
    uint8_t* u;
    uint8_t* v;
    uint8_t* allocation; // the whole block, or NULL
    int32_t border;      // in Y pixels; U and V have border / 2
    int32_t frame_size;  // y_stride x (y_height + 2 x border) x 3 / 2
};

// Sets the sizes and allocates frame_size + 2 x y_stride bytes (the old block, if any, is
// freed first). 0; -1 when the block cannot be allocated (sizes set, allocation NULL);
// -2 for a NULL record. The pixels are left uninitialised.
int yv12_alloc_frame_buffer(Yv12Buffer* buffer, int32_t width, int32_t height, int32_t border);

// Frees the block and sets allocation to NULL; the size fields stay. 0, or -1 for NULL.
int yv12_free_frame_buffer(Yv12Buffer* buffer);

// Fills each plane from its first visible pixel, stride x height bytes: Y with 0, U and V
// with 128. 0, or -1 for NULL; a record without a block is left alone.
int yv12_blank_frame_buffer(Yv12Buffer* buffer);

// Replicates the edge pixels of every plane into its border, corners included.
void yv12_extend_borders(Yv12Buffer* buffer);

// Copies the visible area of each plane (the source's sizes) and extends dst's borders.
void yv12_copy_frame(const Yv12Buffer* src, Yv12Buffer* dst);

// Copies src into the middle of dst (dst's other pixels untouched; borders not extended).
void yv12_copy_centred(const Yv12Buffer* src, Yv12Buffer* dst);
