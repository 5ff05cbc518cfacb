// Memory and frame-buffer calls of the decoder, kept in one place so the allocator
// behind them can change without touching the decoder.
#pragma once

#include <cstddef>

#include "decoder_framework/yv12_buffer.h"

void* mq7_alloc_aligned(size_t size);
void* mq7_alloc_zeroed(size_t count, size_t size);
void mq7_free(void* block);
int mq7_frame_buffer_alloc(Yv12Buffer* buffer, int width, int height, int border);
void mq7_frame_buffer_free(Yv12Buffer* buffer);
