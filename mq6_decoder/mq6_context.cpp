/*
 * Prepares the tables and contexts that coefficient decoding reads. The scan order follows from
 * the band table and the version, the DC probabilities by context from dc_probs, so each must be
 * rebuilt when its source changes.
 */
#include "mq6_decoder/mq6_context.h"

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_slots.h"
#include "mq6_decoder/mq6_tables.h"

void mq6d_build_scan_order(Mq6Decoder* dec, const uint8_t bands[64])
{
    dec->scan_order[0] = 0;
    uint32_t k = 1;
    // Sorts the positions by band, rising within a band; position 0 stays first whatever its band.
    for (uint8_t band = 0; band < 16; band++)
        for (uint8_t p = 1; p < 64; p++)
            if (bands[p] == band && k < 64) dec->scan_order[k++] = p;
    // Positions of a band above 15 are never visited; keep the table defined for them.
    while (k < 64) dec->scan_order[k++] = 0;
    // The limit is the largest position met so far: a scan of 0, 1, 8, 2 gives 0, 1, 8, 8, and one
    // more each above version 6.
    uint8_t largest = 0;
    uint8_t extra = dec->version > 6 ? 1 : 0;
    for (int i = 0; i < 64; i++) {
        if (dec->scan_order[i] > largest) largest = dec->scan_order[i];
        dec->eob_limit[i] = (uint8_t)(largest + extra);
    }
}

void mq6d_derive_dc_context_probs(Mq6Decoder* dec)
{
    mq6d_clear_mmx_state();
    for (int t = 0; t < 2; t++)
        for (int c = 0; c < 3; c++)
            for (int n = 0; n < 5; n++) {
                int32_t p = dec->dc_probs[t][n];
                // A rounded weight in 256ths plus an offset, then held to 1..255 so that it fits
                // the byte and is not 0.
                int32_t v = ((p * mq6_dc_context_weights[n][c][0] + 128) >> 8) +
                            mq6_dc_context_weights[n][c][1];
                dec->dc_ctx_probs[t][c][n] = (uint8_t)(v < 1 ? 1 : v > 255 ? 255 : v);
            }
}

static void reset_entry(Mq6BlockContext* e)
{
    e->nonzero_dc = 0;
    e->ref_frame = 4;
    e->dc = 0;
}

void mq6d_reset_left_context(Mq6Decoder* dec)
{
    for (auto& e : dec->left_ctx) reset_entry(&e);
}

void mq6d_reset_above_context(Mq6Decoder* dec)
{
    for (uint32_t i = 0; i < dec->block_cols + 8; i++) reset_entry(&dec->above_ctx[0][i]);
    for (uint32_t i = 0; i < dec->block_cols / 2 + 8; i++) {
        reset_entry(&dec->above_ctx[1][i]);
        reset_entry(&dec->above_ctx[2][i]);
    }
    for (auto& row : dec->last_dc)
        for (auto& v : row) v = 0;
    dec->last_dc[1][0] = 128;
    dec->last_dc[2][0] = 128;
}
