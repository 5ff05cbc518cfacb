/*
 * Turns a parsed frame header into pixels. mq6d_decode_mb_rows first settles the frame's
 * statistics, then for each macroblock reads flag, mode and tokens, completes the DC values, runs
 * the inverse transform and reconstructs. The reads from bool_first must keep this exact order,
 * because each one depends on the state the last one left. The six block descriptors carry the
 * position: start_row sets them, set_field_layout alters them for one macroblock and advance_mb
 * moves them right.
 */
#include "mq6_decoder/mq6_mbloop.h"

#include <cstring>

#include "mq6_decoder/mq6_context.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_huffman.h"
#include "mq6_decoder/mq6_modes.h"
#include "mq6_decoder/mq6_recon.h"
#include "mq6_decoder/mq6_slots.h"
#include "mq6_decoder/mq6_tables.h"
#include "mq6_decoder/mq6_tokens.h"

namespace {

// Doubles a 7-bit value and maps 0 to 1, so a probability is never zero: 0 gives 1, 64 gives 128
// and 127 gives 254.
uint8_t read_update(Mq6BoolDecoder* bd)
{
    uint32_t v = mq6_bool_read_literal(bd, 7);
    return (uint8_t)(v ? 2 * v : 1);
}

void start_row(Mq6Decoder* dec, uint32_t r)
{
    mq6d_reset_left_context(dec);
    Mq6BlockDesc* b = dec->blocks;
    b[0].above_ctx = b[2].above_ctx = dec->above_ctx[0] + 6;
    b[1].above_ctx = b[3].above_ctx = dec->above_ctx[0] + 7;
    b[4].above_ctx = dec->above_ctx[1] + 3;
    b[5].above_ctx = dec->above_ctx[2] + 3;
    // Decoding starts at column 3, hence 3 * 16 pixels here and 24 in chroma. With a stride of
    // 832, row 3 begins at (832 * 3 + 3) * 16 = 39984, which is 48 lines plus 48 pixels.
    b[0].offset = dec->y_offset + (dec->y_stride * r + 3) * 16;
    b[1].offset = b[0].offset + 8;
    b[2].offset = b[0].offset + 8 * dec->y_stride;
    b[3].offset = b[2].offset + 8;
    b[4].offset = dec->u_offset + dec->uv_stride * 8 * r + 24;
    b[5].offset = dec->v_offset + dec->uv_stride * 8 * r + 24;
}

// A field macroblock codes its even rows in blocks 0 and 1 and its odd rows in 2 and 3.
void set_field_layout(Mq6Decoder* dec, bool field)
{
    Mq6BlockDesc* b = dec->blocks;
    uint32_t stride = field ? 2 * dec->y_stride : dec->y_stride;
    for (int i = 0; i < 4; i++) b[i].row_stride = stride;
    if (field) {
        b[2].offset -= 7 * dec->y_stride;
        b[3].offset -= 7 * dec->y_stride;
    } else {
        b[2].offset += 7 * dec->y_stride;
        b[3].offset += 7 * dec->y_stride;
    }
}

void advance_mb(Mq6Decoder* dec)
{
    for (int i = 0; i < 6; i++) {
        Mq6BlockDesc* b = &dec->blocks[i];
        b->above_ctx += i < 4 ? 2 : 1;
        b->offset += i < 4 ? 16 : 8;
    }
}

} // namespace

// The result is the chance of a zero flag, so flags tend to repeat: 100 becomes 50 after a field
// macroblock and 100 + (156 >> 1) = 178 after a frame one.
uint32_t mq6d_field_prob_after(uint32_t field_prob, uint32_t previous_field)
{
    uint8_t p = (uint8_t)field_prob;
    return previous_field ? (uint8_t)(p - (p >> 1)) : (uint8_t)(p + ((256 - p) >> 1));
}

void mq6d_read_coef_probs(Mq6Decoder* dec, uint8_t frame_type)
{
    Mq6BoolDecoder* bd = &dec->bool_first;
    bool key = frame_type == 0;
    // Holds the latest coded value for each index, across both planes and on into the AC tables.
    // On a key frame a probability without an update takes it: if plane 0 codes 90 at index 3 and
    // plane 1 codes nothing there, plane 1 gets 90 too. Inter frames keep their old value instead.
    uint8_t last[11];
    std::memset(last, 128, sizeof last);
    for (int plane = 0; plane < 2; plane++)
        for (int i = 0; i < 11; i++) {
            if (mq6_bool_decode(bd, mq6_dc_update_probs[plane][i])) {
                last[i] = dec->dc_probs[plane][i] = read_update(bd);
            } else if (key) {
                dec->dc_probs[plane][i] = last[i];
            }
        }
    if (key) std::memcpy(dec->zrl_probs, mq6_zrl_default_probs, sizeof dec->zrl_probs);
    if (mq6_bool_decode(bd, 128)) {
        for (int i = 1; i < 64; i++)
            if (mq6_bool_decode(bd, mq6_scan_update_probs[i]))
                dec->scan_bands[i] = (uint8_t)mq6_bool_read_literal(bd, 4);
        mq6d_build_scan_order(dec, dec->scan_bands);
    }
    for (int t = 0; t < 2; t++)
        for (int i = 0; i < 14; i++)
            if (mq6_bool_decode(bd, mq6_zrl_update_probs[t][i]))
                dec->zrl_probs[t][i] = read_update(bd);
    // The stream runs with c outermost although ac_probs is stored with k first, so the loops
    // cannot be reordered to suit the array.
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 2; k++)
            for (int band = 0; band < 6; band++)
                for (int i = 0; i < 11; i++) {
                    uint8_t& p = dec->ac_probs[k][c][band][i];
                    if (mq6_bool_decode(bd, mq6_ac_update_probs[c][k][band][i]))
                        last[i] = p = read_update(bd);
                    else if (key)
                        p = last[i];
                }
    // Comes after the DC updates above, so that it derives from this frame's values.
    mq6d_derive_dc_context_probs(dec);
}

void mq6d_predict_dc(Mq6Decoder* dec)
{
    uint32_t ref = mq6_mode_ref[dec->mb_mode < 10 ? dec->mb_mode : 1];
    // Blocks 0 and 2 share one above context, as do 1 and 3, so block 2 predicts from the DC that
    // block 0 has just stored; the block order matters.
    for (int i = 0; i < 6; i++) {
        Mq6BlockDesc* b = &dec->blocks[i];
        Mq6BlockContext *left = b->left_ctx, *above = b->above_ctx;
        int32_t pred = b->last_dc[ref];
        if (left->ref_frame == ref) pred = left->dc;
        if (above->ref_frame == ref) {
            pred = above->dc;
            if (left->ref_frame == ref) {
                // With both neighbours usable the prediction is their mean: -4 and 1 sum to -3,
                // the added sign bit makes -2, and the shift gives -1.
                int32_t s = (int32_t)above->dc + (int32_t)left->dc;
                // Rounds toward zero: bit 15 of the sum is its sign for 16-bit sums.
                pred = (s + (int32_t)(((uint32_t)s >> 15) & 1)) >> 1;
            }
        }
        int16_t dc = (int16_t)(uint16_t)((uint32_t)(int32_t)b->coeffs[0] + (uint32_t)pred);
        b->coeffs[0] = dc;
        b->last_dc[ref] = dc;
        left->dc = above->dc = dc;
        left->ref_frame = above->ref_frame = (uint16_t)ref;
    }
}

void mq6d_decode_mb_rows(Mq6Decoder* dec)
{
    bool key = dec->frame_type == 0;
    if (!key) {
        mq6d_read_mode_probs(dec);
        mq6d_read_mv_probs(dec, dec->frame_type);
        dec->last_mode = 0;
    } else {
        std::memcpy(dec->mode_stats, mq6_mode_stats_default, sizeof dec->mode_stats);
        std::memcpy(dec->mv_probs, mq6_mv_default_probs, sizeof dec->mv_probs);
        std::memset(dec->mb_modes, 1, dec->mb_count);
        std::memcpy(dec->scan_bands,
                    dec->interlaced ? mq6_scan_bands_interlaced : mq6_scan_bands_progressive,
                    sizeof dec->scan_bands);
        mq6d_build_scan_order(dec, dec->scan_bands);
    }
    mq6d_read_coef_probs(dec, dec->frame_type);
    // Chains scan index to zigzag position to storage position. It needs the final scan order, and
    // the order table has to suit the inverse transform in use.
    for (int i = 0; i < 64; i++)
        dec->coef_position[i] = (uint8_t)dec->quant->order[dec->scan_order[i]];
    if (dec->huffman_tokens) {
        mq6d_build_huffman_tables(dec);
        std::memcpy(dec->band_map, mq6_band_map_huffman, sizeof dec->band_map);
        std::memset(dec->huffman_state, 0, sizeof dec->huffman_state);
    } else {
        std::memcpy(dec->band_map, mq6_band_map_bool, sizeof dec->band_map);
    }
    if (dec->interlaced) dec->field_prob = mq6_bool_read_literal(&dec->bool_first, 8);
    mq6d_reset_above_context(dec);

    // Three rows and columns are left out at each side: 36 rows decode 3 to 32. Adding 4 on the
    // left, not subtracting it on the right, keeps a tiny unsigned count from wrapping.
    for (uint32_t r = 3; r + 4 < dec->mb_rows + 1; r++) {
        start_row(dec, r);
        uint32_t previous_field = 0;
        for (uint32_t c = 3; c + 4 < dec->mb_cols + 1; c++) {
            // Mode 1 is the intra mode and stands on key frames, where no mode is read.
            dec->mb_mode = 1;
            dec->mb_field = 0;
            if (dec->interlaced) {
                uint32_t p = c == 3 ? dec->field_prob
                                    : mq6d_field_prob_after(dec->field_prob, previous_field);
                dec->mb_field = mq6_bool_decode(&dec->bool_first, p);
                previous_field = dec->mb_field;
                if (dec->mb_field) set_field_layout(dec, true);
            }
            if (!key) mq6d_decode_modes_mvs(dec, r, c);
            if (dec->huffman_tokens)
                mq6d_decode_tokens_huffman(dec);
            else
                mq6d_decode_tokens_bool(dec);
            mq6d_predict_dc(dec);
            // The hook runs after DC prediction and before the inverse transform.
            if (dec->mb_hook) dec->mb_hook(dec->mb_hook_ctx, dec, r, c);
            mq6d_idct_mb(dec);
            mq6d_recon_by_mode[dec->mb_mode < 10 ? dec->mb_mode : 1](dec);
            if (dec->mb_field) set_field_layout(dec, false);
            advance_mb(dec);
        }
    }
}
