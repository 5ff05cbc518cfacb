// Coefficient tokens of the second partition.
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_entropy.h"
#include "mq7_decoder/mq7_tables.h"

// The coefficient-token tree written out, most likely branches first: node 0 end of block,
// node 2 zero, node 4 one, nodes 6-10 two to four, nodes 12-20 the six categories.
[[gnu::always_inline]] static inline int read_token_value(Mq7BoolWindow* bd, const uint8_t* p,
                                                          int* ctx)
{
    // The caller has already read p[0] and p[1] as 1, so the walk resumes at node 4, whose
    // probability is p[2].
    if (!mq7_bool_window_read(bd, p[2])) {
        *ctx = 1;
        return 1;
    }
    *ctx = 2;
    if (!mq7_bool_window_read(bd, p[3])) {
        if (!mq7_bool_window_read(bd, p[4])) return 2;
        return 3 + mq7_bool_window_read(bd, p[5]);
    }
    int category;
    if (!mq7_bool_window_read(bd, p[6]))
        category = mq7_bool_window_read(bd, p[7]);
    else if (!mq7_bool_window_read(bd, p[8]))
        category = 2 + mq7_bool_window_read(bd, p[9]);
    else
        category = 4 + mq7_bool_window_read(bd, p[10]);
    const Mq7TokenCategory* cat = &mq7_token_categories[category];
    // Extra bits arrive high bit first: category 1 with bits 1, 0 gives 7 + 2 = 9.
    int extra = 0;
    for (int k = 0; k < cat->bits; k++)
        extra = (extra << 1) | mq7_bool_window_read(bd, cat->probs[k]);
    return cat->base + extra;
}

// Reads one block; returns its context flag (1 when any token but end of block was read).
[[gnu::always_inline]] static inline int
decode_block(Mq7BoolWindow* bd, Mq7BlockDesc* b, const uint8_t (*probs)[3][11], int first, int ctx)
{
    int16_t* q = b->qcoeff;
    // The loop writes only the positions it visits, so the rest must be zero beforehand.
    std::memset(q, 0, 16 * sizeof(int16_t));
    const int32_t* scan = b->scan;
    int i = first;
    for (;; i++) {
        // On the first turn ctx counts the flagged neighbours; later it reflects the previous
        // token: 0 for zero, 1 for one, 2 for anything larger. The end-of-block bit is read on
        // every turn, even after a zero.
        const uint8_t* p = probs[mq7_coef_bands[i]][ctx];
        // The end of block clears its position too: a custom scan may revisit a place.
        if (!mq7_bool_window_read(bd, p[0])) {
            q[scan[i] & 15] = 0;
            break;
        }
        int value = 0;
        ctx = 0;
        if (mq7_bool_window_read(bd, p[1])) {
            value = read_token_value(bd, p, &ctx);
            if (mq7_bool_window_read(bd, 128)) value = -value;
        }
        q[scan[i] & 15] = (int16_t)value;
        if (i == 15) break;
    }
    b->eob = i;
    return i != first;
}

void mq7d_decode_mb_tokens(Mq7Decoder* dec)
{
    Mq7BoolWindow window;
    Mq7BoolWindow* bd = &window;
    // All reads up to the matching end call go through this local window, so an early return must
    // not skip that call.
    mq7_bool_window_begin(bd, &dec->bool_tokens);
    const uint8_t(*coef)[8][3][11] = dec->fs.coef_probs;
    uint32_t* left = dec->left_ctx;
    int first = 0, luma_type = 3;
    // Block 24 is coded in every mode but this one, MQ7_MB_SPLIT included. The luma blocks then
    // start at position 1, and their position 0 stays zero here. Without block 24 its two context
    // flags are left as they were, for the next macroblock that has one.
    if (dec->mb.y_mode != MQ7_MB_SUBBLOCKS) {
        int ctx = (dec->above_ctx_y2[0] != 0) + (left[12] != 0);
        int flag = decode_block(bd, &dec->blocks[24], coef[1], 0, ctx);
        dec->above_ctx_y2[0] = left[12] = (uint32_t)flag;
        first = 1;
        luma_type = 0;
    }
    for (int i = 0; i < 16; i++) {
        uint32_t* a = &dec->above_ctx_y[i & 3];
        uint32_t* l = &left[i >> 2];
        int ctx = (*a != 0) + (*l != 0);
        *a = *l = (uint32_t)decode_block(bd, &dec->blocks[i], coef[luma_type], first, ctx);
    }
    for (int plane = 0; plane < 2; plane++) {
        uint32_t* above = plane ? dec->above_ctx_v : dec->above_ctx_u;
        for (int j = 0; j < 4; j++) {
            uint32_t* a = &above[j & 1];
            // In left_ctx, entries 0 to 3 serve luma rows, 4 and 5 the first chroma plane, 8 and 9
            // the second, and 12 block 24.
            uint32_t* l = &left[4 * (plane + 1) + (j >> 1)];
            int ctx = (*a != 0) + (*l != 0);
            *a = *l = (uint32_t)decode_block(bd, &dec->blocks[16 + 4 * plane + j], coef[2], 0, ctx);
        }
    }
    mq7_bool_window_end(bd, &dec->bool_tokens);
}
