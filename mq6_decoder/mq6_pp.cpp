/*
 * Manages the memory behind post-processing: the state block, two picture buffers, the correction
 * table and the per-block activity counters. Creation zeroes the state and then allocates the
 * buffers, and a failure there undoes everything. Pointers are cleared when released, so a new
 * allocation can start by freeing what an earlier size left behind.
 */
#include "mq6_decoder/mq6_pp.h"

#include <cstring>

#include "mq6_decoder/mq6_decoder.h"
#include "zel_util/zel_mem.h"

namespace {

void free_pp_frame(Yv12Buffer*& b)
{
    if (!b) return;
    // The sample memory goes first, because the descriptor freed next holds the pointer to it.
    yv12_free_frame_buffer(b);
    zel_free(b);
    b = nullptr;
}

Yv12Buffer* alloc_pp_frame(const Mq6Decoder* dec)
{
    Yv12Buffer* b = (Yv12Buffer*)zel_memalign(32, (uint32_t)sizeof(Yv12Buffer));
    if (!b) return nullptr;
    std::memset(b, 0, sizeof *b);
    // The result is not looked at here; callers detect failure by testing allocation in the
    // returned descriptor.
    yv12_alloc_frame_buffer(b, (int32_t)dec->coded_width, (int32_t)dec->coded_height,
                            MQ6_FRAME_BORDER);
    return b;
}

} // namespace

int mq6d_pp_create(Mq6Decoder* dec)
{
    Mq6PostProcState* s = (Mq6PostProcState*)zel_memalign(32, (uint32_t)sizeof(Mq6PostProcState));
    dec->pp_state = s;
    if (!s) return -1;
    std::memset(s, 0, sizeof *s);
    if (mq6d_pp_alloc_buffers(dec) != 0) {
        mq6d_pp_destroy(dec);
        return -2;
    }
    return 0;
}

// Needs dec->pp_state to exist. A failure leaves the earlier buffers in place for the caller to
// free, as mq6d_pp_create does through mq6d_pp_destroy.
int mq6d_pp_alloc_buffers(Mq6Decoder* dec)
{
    mq6d_pp_free_buffers(dec);
    Mq6PostProcState* s = dec->pp_state;
    dec->pp_frame = alloc_pp_frame(dec);
    if (!dec->pp_frame || !dec->pp_frame->allocation) return -1;
    dec->pp_frame2 = alloc_pp_frame(dec);
    if (!dec->pp_frame2 || !dec->pp_frame2->allocation) return -1;
    s->bound_storage = (int32_t*)zel_memalign(32, 512 * sizeof(int32_t));
    if (!s->bound_storage) return -1;
    std::memset(s->bound_storage, 0, 512 * sizeof(int32_t));
    // Pointing at the middle lets the table be indexed by signed values, -256 to 255.
    s->bound = s->bound_storage + 256;
    uint32_t blocks = dec->block_total ? dec->block_total : 1;
    s->block_activity = (int32_t*)zel_memalign(32, blocks * (uint32_t)sizeof(int32_t));
    if (!s->block_activity) return -1;
    std::memset(s->block_activity, 0, blocks * sizeof(int32_t));
    return 0;
}

void mq6d_pp_free_buffers(Mq6Decoder* dec)
{
    free_pp_frame(dec->pp_frame);
    free_pp_frame(dec->pp_frame2);
    Mq6PostProcState* s = dec->pp_state;
    if (!s) return;
    zel_free(s->bound_storage);
    s->bound_storage = s->bound = nullptr;
    zel_free(s->block_activity);
    s->block_activity = nullptr;
}

void mq6d_pp_destroy(Mq6Decoder* dec)
{
    if (!dec) return;
    mq6d_pp_free_buffers(dec);
    zel_free(dec->pp_state);
    dec->pp_state = nullptr;
}

void mq6d_pp_set_interlaced(Mq6PostProcState* state, int32_t flag)
{
    if (state) state->interlaced = flag;
}

void mq6d_pp_set_deinterlace(Mq6PostProcState* state, int32_t flag)
{
    if (state) state->deinterlace = flag;
}
