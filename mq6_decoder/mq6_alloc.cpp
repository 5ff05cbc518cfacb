/*
 * Gives a decoder instance its buffers and derives the figures that depend on the coded size.
 * mq6d_alloc_for_size computes the figures first, then makes the macroblock arrays, the frames
 * and, if wanted, the scaled frame's pixels, and last the block descriptors, which point into
 * these arrays. Each group's allocator frees that group before it starts, so its pointers must be
 * null or valid on entry.
 */
#include "mq6_decoder/mq6_alloc.h"

#include <cstring>
#include <initializer_list>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_tables.h"
#include "zel_util/zel_mem.h"

namespace {

void* alloc32(uint32_t bytes)
{
    return zel_memalign(32, bytes);
}

template <typename T>
void free_and_clear(T*& p)
{
    zel_free(p);
    p = nullptr;
}

Yv12Buffer* new_frame_record()
{
    Yv12Buffer* b = (Yv12Buffer*)alloc32((uint32_t)sizeof(Yv12Buffer));
    // free_frame passes on even a record that never got pixels, so its fields must be zero and not
    // leftover memory.
    if (b) std::memset(b, 0, sizeof *b);
    return b;
}

void free_frame(Yv12Buffer*& b)
{
    if (!b) return;
    yv12_free_frame_buffer(b);
    free_and_clear(b);
}

} // namespace

int mq6d_alloc_block_buffers(Mq6Decoder* dec)
{
    mq6d_free_block_buffers(dec);
    dec->residual_buffer = (int16_t*)alloc32(6 * 64 * sizeof(int16_t));
    dec->pred_temp = (uint8_t*)alloc32(1152);
    if (!dec->residual_buffer || !dec->pred_temp) {
        mq6d_free_block_buffers(dec);
        return -1;
    }
    std::memset(dec->residual_buffer, 0, 6 * 64 * sizeof(int16_t));
    std::memset(dec->pred_temp, 0, 1152);
    // Each block gets 64 coefficients, 128 bytes, so every block start keeps the 32-byte
    // alignment; block 5 starts at element 320.
    for (int b = 0; b < 6; b++) dec->blocks[b].residual = dec->residual_buffer + 64 * b;
    return 0;
}

void mq6d_free_block_buffers(Mq6Decoder* dec)
{
    free_and_clear(dec->residual_buffer);
    free_and_clear(dec->pred_temp);
    for (int b = 0; b < 6; b++) dec->blocks[b].residual = nullptr;
}

int mq6d_alloc_mb_arrays(Mq6Decoder* dec)
{
    mq6d_free_mb_arrays(dec);
    uint32_t ctx = (uint32_t)sizeof(Mq6BlockContext);
    dec->coef_buffer = (int16_t*)alloc32(6 * 64 * sizeof(int16_t));
    // mq6d_reset_above_context also clears the 8 spare entries, so its counts must match these.
    // With 44 block columns, luma gets 52 entries and each chroma plane 30.
    dec->above_ctx[0] = (Mq6BlockContext*)alloc32((dec->block_cols + 8) * ctx);
    dec->above_ctx[1] = (Mq6BlockContext*)alloc32((dec->block_cols / 2 + 8) * ctx);
    dec->above_ctx[2] = (Mq6BlockContext*)alloc32((dec->block_cols / 2 + 8) * ctx);
    dec->mb_modes = (uint8_t*)alloc32(dec->mb_count);
    dec->mb_mvs = (Mq6Mv*)alloc32(dec->mb_count * (uint32_t)sizeof(Mq6Mv));
    if (!dec->coef_buffer || !dec->above_ctx[0] || !dec->above_ctx[1] || !dec->above_ctx[2] ||
        !dec->mb_modes || !dec->mb_mvs) {
        mq6d_free_mb_arrays(dec);
        return 0;
    }
    return 1;
}

void mq6d_free_mb_arrays(Mq6Decoder* dec)
{
    free_and_clear(dec->coef_buffer);
    for (auto& a : dec->above_ctx) free_and_clear(a);
    free_and_clear(dec->mb_modes);
    free_and_clear(dec->mb_mvs);
    for (int b = 0; b < 6; b++) dec->blocks[b].coeffs = nullptr;
}

int mq6d_alloc_frame_buffers(Mq6Decoder* dec)
{
    mq6d_free_frame_buffers(dec);
    dec->scaled_frame = new_frame_record();
    dec->last_frame = new_frame_record();
    dec->new_frame = new_frame_record();
    dec->golden_frame = new_frame_record();
    bool ok = dec->scaled_frame && dec->last_frame && dec->new_frame && dec->golden_frame;
    int32_t w = (int32_t)dec->coded_width, h = (int32_t)dec->coded_height;
    for (Yv12Buffer* f : {dec->new_frame, dec->golden_frame, dec->last_frame})
        ok = ok && yv12_alloc_frame_buffer(f, w, h, MQ6_FRAME_BORDER) == 0;
    if (!ok) {
        mq6d_free_frame_buffers(dec);
        return 0;
    }
    dec->new_base = dec->new_frame->allocation;
    dec->golden_base = dec->golden_frame->allocation;
    dec->last_base = dec->last_frame->allocation;
    return 1;
}

void mq6d_free_frame_buffers(Mq6Decoder* dec)
{
    free_frame(dec->scaled_frame);
    free_frame(dec->last_frame);
    free_frame(dec->new_frame);
    free_frame(dec->golden_frame);
    dec->new_base = dec->golden_base = dec->last_base = nullptr;
}

int mq6d_alloc_for_size(Mq6Decoder* dec)
{
    uint32_t w = dec->coded_width, h = dec->coded_height;
    dec->y_plane_size = w * h;
    dec->uv_plane_size = w * h / 4;
    dec->block_cols = w / dec->block_width;
    dec->block_rows = h / dec->block_height;
    dec->block_total = dec->block_cols * dec->block_rows * 3 / 2;
    dec->y_stride = w + 96;
    dec->uv_stride = (w + 96) / 2;
    dec->y_offset = 0;
    // For 352x288 the strides are 448 and 224, u starts at 384 * 448 = 172032 and v at 215040,
    // which is 192 * 224 bytes later.
    dec->u_offset = (h + 96) * (w + 96);
    dec->v_offset = (h + 96) * (w + 96) * 5 / 4;
    // The grid has six more rows and columns than the picture: 352x288 gives 24 by 28, so 672
    // entries.
    dec->mb_rows = (h + 15) / 16 + 6;
    dec->mb_cols = (w + 15) / 16 + 6;
    dec->mb_count = dec->mb_rows * dec->mb_cols;
    // Turns row and column steps into steps through the flat grid, which depend on mb_cols: one
    // row up is -28 when there are 28 columns.
    for (int i = 0; i < 12; i++)
        dec->near_mv_offsets[i] =
            mq6_near_mv_offsets[i][0] * (int32_t)dec->mb_cols + mq6_near_mv_offsets[i][1];
    if (!mq6d_alloc_mb_arrays(dec)) {
        // The frames of the old size must not outlive its figures.
        mq6d_free_frame_buffers(dec);
        return -1;
    }
    if (!mq6d_alloc_frame_buffers(dec)) {
        mq6d_free_mb_arrays(dec);
        return -1;
    }
    // Runs after the frame allocation, which makes the scaled_frame record; a requested size of 0
    // or equal to the coded one needs no pixels.
    if (dec->requested_width && dec->requested_height &&
        (dec->requested_width != w || dec->requested_height != h) &&
        yv12_alloc_frame_buffer(dec->scaled_frame, (int32_t)dec->requested_width,
                                (int32_t)dec->requested_height, MQ6_SCALED_BORDER) != 0) {
        mq6d_free_frame_buffers(dec);
        mq6d_free_mb_arrays(dec);
        return -1;
    }
    mq6d_init_block_descs(dec);
    return 0;
}

void mq6d_init_block_descs(Mq6Decoder* dec)
{
    for (int b = 0; b < 6; b++) {
        Mq6BlockDesc* bd = &dec->blocks[b];
        bool luma = b < 4;
        int plane = luma ? 0 : 1;
        bd->dequant = dec->quant ? dec->quant->factors : nullptr;
        bd->coeffs = dec->coef_buffer + 64 * b;
        // Chroma has half the resolution, so the same vector has one more fraction bit: 13 is 3
        // and 1/4 luma samples, but 1 and 5/8 chroma samples.
        bd->mv_shift = luma ? 2 : 3;
        bd->mv_mask = luma ? 3 : 7;
        bd->mv_row_stride = bd->row_stride = luma ? dec->y_stride : dec->uv_stride;
        // Luma blocks 0 to 3 take left contexts 0, 0, 1, 1, one for each block row; chroma blocks
        // 4 and 5 take 2 and 3, and rows 1 and 2 of last_dc.
        bd->left_ctx = &dec->left_ctx[luma ? b / 2 : b - 2];
        bd->last_dc = dec->last_dc[luma ? 0 : b - 3];
        bd->ac_probs = dec->ac_probs[plane];
        bd->dc_probs = dec->dc_probs[plane];
        bd->dc_context_probs = dec->dc_ctx_probs[plane];
        bd->run_probs = dec->zrl_probs;
    }
    std::memset(dec->coef_buffer, 0, 6 * 64 * sizeof(int16_t));
}
