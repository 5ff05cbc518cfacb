// Post-processing state of an instance: its work buffers and the two post-processing
// frames of the coded size. The state is made at start and made anew whenever a key frame
// changes the coded size; the filters that use it are reached through mq6_pp_dsp.
#pragma once

#include <cstdint>

struct Mq6Decoder;

struct Mq6PostProcState {
    int32_t level;
    int32_t q;
    int32_t* block_activity; // one per 8x8 block: luma rows, then U, then V
    int32_t* bound_storage;  // 512 entries
    int32_t* bound;          // the middle of bound_storage
    int32_t deinterlace;
    int32_t interlaced;
};

// 0; -1 (no state), -2 (buffers; no state is left).
int mq6d_pp_create(Mq6Decoder* dec);
// 0, or -1 as soon as an allocation fails.
int mq6d_pp_alloc_buffers(Mq6Decoder* dec);
void mq6d_pp_free_buffers(Mq6Decoder* dec);
void mq6d_pp_destroy(Mq6Decoder* dec);
void mq6d_pp_set_interlaced(Mq6PostProcState* state, int32_t flag);
void mq6d_pp_set_deinterlace(Mq6PostProcState* state, int32_t flag);
