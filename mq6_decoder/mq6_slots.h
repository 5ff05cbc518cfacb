// Process-wide routine slots and tables of the MQ6 decoder, filled by mq6d_global_init
// at every registration (on the player thread, while no instance exists) and only read
// by decoding. Transforms are reached by coefficient count, reconstruction by macroblock
// mode, so no per-block path tests processor features.
//
// Each slot gets the SSE2, MMX or plain routine by the processor's features (the
// prediction filters and the post-processing slots included), so every slot is filled
// once the set-up has run.
#pragma once

#include <cstdint>

#include "decoder_framework/yv12_buffer.h"
#include "mq6_decoder/mq6_quant.h"

struct Mq6Decoder;
struct Mq6PostProcState;

typedef void (*Mq6IdctFn)(const int16_t* coefs, const uint16_t* factors, int16_t* residual);
typedef void (*Mq6ReconFn)(Mq6Decoder* dec);
typedef void (*Mq6OrderFn)(Mq6QuantRecord* q);
typedef void (*Mq6PredEdgeFn)(uint32_t q_index, uint8_t* p, uint32_t stride);
typedef void (*Mq6HookFn)();

// The nine post-processing slots, in their table order.
struct Mq6PpDsp {
    void (*deblock_band)(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst, int32_t stride,
                         int32_t block_cols, int32_t first_block, const int32_t* limits);
    int32_t* (*build_bound_table)(Mq6PostProcState* state, int32_t limit);
    void (*filter_vert_edge)(Mq6PostProcState* state, uint8_t* p, int32_t stride,
                             const int32_t* bound);
    void (*filter_horiz_edge)(Mq6PostProcState* state, uint8_t* p, int32_t stride,
                              const int32_t* bound);
    void (*dering_high)(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst, int32_t stride,
                        int32_t q, const int32_t* strength);
    void (*dering_mid)(Mq6PostProcState* state, const uint8_t* src, uint8_t* dst, int32_t stride,
                       int32_t q, const int32_t* strength);
    void (*deinterlace)(Yv12Buffer* src, Yv12Buffer* dst);
    void (*clamp_luma)(int32_t low, int32_t high, Yv12Buffer* frame, Yv12Buffer* same_frame);
    void (*add_noise)(uint8_t* luma, int32_t width, int32_t height, int32_t stride, int32_t q);
};

extern uint32_t mq6_cpu_mhz;
extern Mq6ReconFn mq6d_recon_by_mode[10];
extern Mq6OrderFn mq6d_build_idct_order;
extern Mq6IdctFn mq6d_idct_by_count[65];
extern uint16_t mq6_idct_constants[16 + 7 * 4 + 4];
extern int32_t mq6_pp_flat_limits[64];
extern uint8_t mq6_clamp255_storage[768];
#define mq6_clamp255 (mq6_clamp255_storage + 256) // valid for indices -256..511
extern Mq6PpDsp mq6_pp_dsp;
extern Mq6PredEdgeFn mq6d_pred_filter_vert_edge;
extern Mq6PredEdgeFn mq6d_pred_filter_horiz_edge;
extern Mq6HookFn mq6d_clear_mmx_state;

void mq6d_global_init();
void mq6d_global_exit();
void mq6d_select_dsp();
void mq6d_select_idct();
void mq6d_init_idct_constants();
void mq6d_init_pp_tables();
void mq6d_select_pp_dsp();
void mq6d_select_pred_dsp();
// 1 once mq6d_global_init has filled the slots that decoding calls.
int mq6d_slots_ready();
