// Coefficient tokens of the second partition.
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_entropy.h"
#include "mq7_decoder/mq7_tables.h"

// Reads one block; returns its context flag (1 when any token but end of block was read).
static int decode_block(Mq7BoolDecoder *shared, Mq7BlockDesc *b, const uint8_t (*probs)[3][11], int first, int ctx)
{
    // A local copy lets the decoder state live in registers through the block.
    Mq7BoolDecoder local = *shared;
    Mq7BoolDecoder *bd = &local;
    int16_t *q = b->qcoeff;
    std::memset(q, 0, 16 * sizeof(int16_t));
    const int32_t *scan = b->scan;
    int i = first;
    for (;; i++) {
        int token = mq7_tree_read(bd, mq7_coef_tree, probs[mq7_coef_bands[i]][ctx]);
        if (token == MQ7_TOKEN_EOB) {
            // The end of block clears its position too: a custom scan may revisit a place.
            q[scan[i] & 15] = 0;
            break;
        }
        int value = token;
        if (token >= 5) {
            const Mq7TokenCategory *cat = &mq7_token_categories[token - 5];
            const int8_t *tree = mq7_category_trees[token - 5];
            int extra = 0, n = 0;
            do {
                int bit = mq7_bool_read(bd, cat->probs[n >> 1]);
                extra = (extra << 1) | bit;
                n = tree[n + bit];
            } while (n > 0);
            value = cat->base + extra;
        }
        if (value && mq7_bool_read(bd, 128))
            value = -value;
        q[scan[i] & 15] = (int16_t)value;
        ctx = mq7_next_ctx[token];
        if (i == 15)
            break;
    }
    b->eob = i;
    *shared = local;
    return i != first;
}

void mq7d_decode_mb_tokens(Mq7Decoder *dec)
{
    Mq7BoolDecoder *bd = &dec->bool_tokens;
    const uint8_t (*coef)[8][3][11] = dec->fs.coef_probs;
    uint32_t *left = dec->left_ctx;
    int first = 0, luma_type = 3;
    if (dec->mb.y_mode != MQ7_MB_SUBBLOCKS) {
        int ctx = (dec->above_ctx_y2[0] != 0) + (left[12] != 0);
        int flag = decode_block(bd, &dec->blocks[24], coef[1], 0, ctx);
        dec->above_ctx_y2[0] = left[12] = (uint32_t)flag;
        first = 1;
        luma_type = 0;
    }
    for (int i = 0; i < 16; i++) {
        uint32_t *a = &dec->above_ctx_y[i & 3];
        uint32_t *l = &left[i >> 2];
        int ctx = (*a != 0) + (*l != 0);
        *a = *l = (uint32_t)decode_block(bd, &dec->blocks[i], coef[luma_type], first, ctx);
    }
    for (int plane = 0; plane < 2; plane++) {
        uint32_t *above = plane ? dec->above_ctx_v : dec->above_ctx_u;
        for (int j = 0; j < 4; j++) {
            uint32_t *a = &above[j & 1];
            uint32_t *l = &left[4 * (plane + 1) + (j >> 1)];
            int ctx = (*a != 0) + (*l != 0);
            *a = *l = (uint32_t)decode_block(bd, &dec->blocks[16 + 4 * plane + j], coef[2], 0, ctx);
        }
    }
}
