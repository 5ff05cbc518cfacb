/*
 * Creates and destroys decoders, manages their frame buffers and takes one frame from its bytes to
 * the finished picture. A new decoder has tables and block descriptors but no frame buffers; the
 * first key frame has them allocated through mq7_alloc_frame_buffers. mq7d_decode_frame parses and
 * reconstructs into new_frame, then mq7d_finish_frame turns that into last and updates golden.
 * Process-wide tables are shared by all decoders and counted by the global and common init and
 * release pairs, which must be balanced.
 */
#include <cstring>
#include <utility>

#include "decoder_framework/cpu_detect.h"
#include "mq7_decoder/mq7_alloc.h"
#include "decoder_framework/yv12_scale.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_recon.h"
#include "mq7_decoder/mq7_entropy.h"
#include "mq7_decoder/mq7_tables.h"
#include "zel_util/zel_mem.h"

static int global_count;
static int common_count;

void mq7_common_init()
{
    if (common_count++ == 0) {
        mq7_select_common_dsp();
        mq7_init_token_tables();
        mq7_init_tree_tokens();
    }
}

void mq7_common_release()
{
    if (common_count > 0 && --common_count == 0) {
        mq7_release_tree_tokens();
        mq7_release_token_tables();
    }
}

void mq7d_global_init()
{
    // All global users together hold one common reference, given back when the last of them
    // leaves.
    if (global_count++ == 0) {
        mq7_common_init();
        mq7_select_dsp();
    }
}

void mq7d_global_release()
{
    if (global_count > 0 && --global_count == 0) mq7_common_release();
}

// The descriptors point into the decoder itself, so a decoder cannot be moved or copied bytewise
// once this has run.
void mq7_init_block_descs(Mq7Decoder* dec)
{
    for (int i = 0; i < 16; i++) {
        Mq7BlockDesc* b = &dec->blocks[i];
        int r = i / 4, c = i % 4;
        b->qcoeff = dec->qcoeff[i];
        b->dqcoeff = dec->dqcoeff[i];
        // The luma area is 16 bytes wide, so a row of blocks spans 64 bytes: block 6 has r = 1, c
        // = 2 and starts at 72.
        b->predictor = dec->predictor + 64 * r + 4 * c;
        b->residual = dec->residual + 64 * r + 4 * c;
    }
    for (int plane = 0; plane < 2; plane++) {
        for (int j = 0; j < 4; j++) {
            int n = 16 + 4 * plane + j;
            Mq7BlockDesc* b = &dec->blocks[n];
            int r = j / 2, c = j % 2;
            b->qcoeff = dec->qcoeff[n];
            b->dqcoeff = dec->dqcoeff[n];
            // Each chroma plane is 8 bytes wide and takes 64 bytes after the 256 of luma. Block 21
            // is plane 1, j = 1, and starts at 256 + 64 + 4 = 324.
            b->predictor = dec->predictor + 256 + 64 * plane + 32 * r + 4 * c;
            b->residual = dec->residual + 256 + 64 * plane + 32 * r + 4 * c;
        }
    }
    Mq7BlockDesc* y2 = &dec->blocks[24];
    y2->qcoeff = dec->qcoeff[24];
    y2->dqcoeff = dec->dqcoeff[24];
    // Block 24 has no pixels of its own to predict; its output goes to y2_output.
    y2->predictor = nullptr;
    y2->residual = dec->y2_output;
}

Mq7Decoder* mq7d_create(void*)
{
    Mq7Decoder* dec = (Mq7Decoder*)mq7_alloc_aligned(sizeof(Mq7Decoder));
    if (!dec) return nullptr;
    // Null buffer pointers from this clearing mark the decoder as having no frames yet.
    zel_memset(dec, 0, (uint32_t)sizeof *dec);
    // Must precede mq7_init_default_probs, which needs the tree codes. It follows the allocation
    // check, so a failed create leaves the count unchanged.
    mq7d_global_init();
    mq7_init_default_probs(&dec->fs);
    std::memcpy(dec->fs.mv_probs, mq7_default_mv_probs, sizeof dec->fs.mv_probs);
    std::memcpy(dec->scan, mq7_zigzag, sizeof dec->scan);
    mq7_init_block_descs(dec);
    yv12_scaler_init();
    dec->ticks_per_us = cpu_clock_mhz();
    return dec;
}

void mq7_free_frame_buffers(Mq7FrameState* fs)
{
    mq7_frame_buffer_free(&fs->new_frame);
    mq7_frame_buffer_free(&fs->last);
    mq7_frame_buffer_free(&fs->golden);
    mq7_frame_buffer_free(&fs->pp);
    mq7_free(fs->mb_info_alloc);
    // A null mb_info_alloc is the sign by which mq7d_decode_frame_data refuses inter frames.
    fs->mb_info_alloc = nullptr;
    fs->mb_info = nullptr;
    mq7_free(fs->above_ctx_y_row);
    mq7_free(fs->above_ctx_u_row);
    mq7_free(fs->above_ctx_v_row);
    mq7_free(fs->above_ctx_y2_row);
    fs->above_ctx_y_row = fs->above_ctx_u_row = fs->above_ctx_v_row = fs->above_ctx_y2_row =
        nullptr;
}

void mq7_free_frame_state(Mq7FrameState* fs)
{
    mq7_free_frame_buffers(fs);
}

void mq7d_destroy(Mq7Decoder* dec)
{
    if (!dec) return;
    // The frame state lies inside the decoder, so its buffers go before the decoder's own memory.
    mq7_free_frame_state(&dec->fs);
    mq7_free(dec);
    mq7d_global_release();
}

// Turns row and column steps into record distances in the macroblock grid. At stride 21, a step of
// row -1, column 1 becomes -20. The result holds for one stride only.
void mq7_near_mv_offsets(int stride, int offsets[12])
{
    for (int i = 0; i < 12; i++) offsets[i] = mq7_near_mv_rows[i] * stride + mq7_near_mv_cols[i];
}

// Drops the old buffers first, so the former pictures are lost even if the allocation fails. Sizes
// round up to whole macroblocks: 175 becomes 176, and 176 stays.
int mq7_alloc_frame_buffers(Mq7FrameState* fs, int width, int height)
{
    mq7_free_frame_buffers(fs);
    int w16 = (width + 15) & ~15;
    int h16 = (height + 15) & ~15;
    int failed = mq7_frame_buffer_alloc(&fs->new_frame, w16, h16, MQ7_FRAME_BORDER) |
                 mq7_frame_buffer_alloc(&fs->last, w16, h16, MQ7_FRAME_BORDER) |
                 mq7_frame_buffer_alloc(&fs->golden, w16, h16, MQ7_FRAME_BORDER) |
                 mq7_frame_buffer_alloc(&fs->pp, w16, h16, MQ7_FRAME_BORDER);
    fs->mb_rows = h16 / 16;
    fs->mb_cols = w16 / 16;
    // The grid has a spare column and a spare row. At 176x144 it is 11 by 9 macroblocks, stride 12
    // and 120 records, with mb_info starting at record 12. The row above the picture thus exists,
    // and column -1 of a row is the spare record ending the row before.
    fs->mb_info_stride = fs->mb_cols + 1;
    fs->mb_count = fs->mb_rows * fs->mb_cols;
    fs->mb_info_alloc = (Mq7MbInfo*)mq7_alloc_zeroed((size_t)(fs->mb_cols + 1) * (fs->mb_rows + 1),
                                                     sizeof(Mq7MbInfo));
    fs->above_ctx_y_row = (uint32_t*)mq7_alloc_zeroed(fs->mb_cols, 16);
    fs->above_ctx_u_row = (uint32_t*)mq7_alloc_zeroed(fs->mb_cols, 8);
    fs->above_ctx_v_row = (uint32_t*)mq7_alloc_zeroed(fs->mb_cols, 8);
    fs->above_ctx_y2_row = (uint32_t*)mq7_alloc_zeroed(fs->mb_cols, 4);
    if (failed || !fs->mb_info_alloc || !fs->above_ctx_y_row || !fs->above_ctx_u_row ||
        !fs->above_ctx_v_row || !fs->above_ctx_y2_row) {
        // One failure gives up everything, so a state never keeps part of its buffers.
        mq7_free_frame_buffers(fs);
        fs->mb_rows = fs->mb_cols = fs->mb_info_stride = fs->mb_count = 0;
        return MQ7D_ERR_NO_MEMORY;
    }
    fs->mb_info = fs->mb_info_alloc + fs->mb_info_stride;
    mq7_near_mv_offsets(fs->mb_info_stride, fs->near_mv_offsets);
    return MQ7D_OK;
}

// Works on the luma plane of last with its borders, so vectors reaching outside the picture meet
// faded pixels too. With alpha 10 and beta -64, a pixel of 100 becomes 100 + 10 - 25 = 85.
void mq7_fade_reference(Mq7FrameState* fs, int alpha, int beta)
{
    Yv12Buffer* b = &fs->last;
    if (!b->allocation) return;
    size_t n = (size_t)(2 * b->border + b->y_height) * b->y_stride;
    uint8_t* p = b->allocation;
    for (size_t i = 0; i < n; i++) {
        int v = p[i] + alpha + (beta * p[i]) / 256;
        p[i] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// Runs after the exchange in mq7d_finish_frame, so last is the new picture. Macroblocks without
// feature 2 keep their old golden pixels.
void mq7_update_golden_mbs(Mq7FrameState* fs, Mq7Decoder* dec)
{
    const Yv12Buffer* last = &fs->last;
    Yv12Buffer* golden = &fs->golden;
    if (fs->golden_refresh || fs->frame_type == 0 || !dec->segment_enabled[2] ||
        last->y_height < 16)
        return;
    for (int r = 0; r < last->y_height / 16; r++)
        for (int c = 0; c < last->y_width / 16; c++) {
            if (!fs->mb_info[r * fs->mb_info_stride + c].segment_present[2]) continue;
            for (int k = 0; k < 16; k++)
                std::memcpy(golden->y + (16 * r + k) * golden->y_stride + 16 * c,
                            last->y + (16 * r + k) * last->y_stride + 16 * c, 16);
            for (int k = 0; k < 8; k++) {
                std::memcpy(golden->u + (8 * r + k) * golden->uv_stride + 8 * c,
                            last->u + (8 * r + k) * last->uv_stride + 8 * c, 8);
                std::memcpy(golden->v + (8 * r + k) * golden->uv_stride + 8 * c,
                            last->v + (8 * r + k) * last->uv_stride + 8 * c, 8);
            }
        }
}

// On success out receives a copy of last's descriptor, not of its pixels: the memory stays the
// decoder's, and later frames change it. On an error out is not written. Null data with size 0
// passes the first check and is refused as shorter than the tag.
int mq7d_decode_frame(Mq7Decoder* dec, unsigned data_size, const uint8_t* data, Yv12Buffer* out)
{
    if (!dec || (!data && data_size) || !out) return MQ7D_ERR_NULL;
    uint32_t start = (uint32_t)cpu_read_tsc();
    dec->frame_data = data;
    dec->frame_length = data_size;
    int rc = mq7d_decode_frame_data(dec);
    if (rc < 0) return rc;
    mq7d_finish_frame(dec);
    *out = dec->fs.last;
    // Unsigned subtraction of the low 32 bits stays right across one wrap of the counter.
    uint32_t ticks = (uint32_t)cpu_read_tsc() - start;
    // Without a measured clock rate the time is unknown; 0 says so.
    dec->decode_time_us = dec->ticks_per_us ? ticks / dec->ticks_per_us : 0;
    return MQ7D_OK;
}

void mq7d_finish_frame(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    // Exchanging the plane pointers makes last the picture just decoded.
    std::swap(fs->last.y, fs->new_frame.y);
    // Planes and allocation are exchanged together, so each buffer still frees the memory its
    // planes lie in.
    std::swap(fs->last.u, fs->new_frame.u);
    std::swap(fs->last.v, fs->new_frame.v);
    std::swap(fs->last.allocation, fs->new_frame.allocation);
    // Filtering waits until the whole frame is reconstructed. Borders are extended after it, so
    // that they repeat filtered pixels, and golden is taken from the finished picture last of all.
    if (fs->filter_level > 0 && mq7_loop_filter_frame_slot)
        mq7_loop_filter_frame_slot(fs, dec, fs->filter_level, fs->sharpness);
    yv12_extend_borders(&fs->last);
    if (fs->golden_refresh)
        yv12_copy_frame(&fs->last, &fs->golden);
    else if (dec->segment_enabled[2])
        mq7_update_golden_mbs(fs, dec);
}
