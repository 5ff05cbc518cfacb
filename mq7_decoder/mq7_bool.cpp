#include "mq7_decoder/mq7_bool.h"

#include "mq7_decoder/mq7_tables.h"

void mq7_bool_start(Mq7BoolDecoder *bd, const uint8_t *partition, int size)
{
    if (size < 0)
        size = 0;
    bd->range = 255;
    bd->value = 0;
    for (int i = 0; i < 4; i++)
        bd->value = (bd->value << 8) | (i < size ? partition[i] : 0u);
    bd->bit_count = 8;
    bd->pos = 4;
    bd->buffer = partition;
    bd->size = size;
}

int mq7d_read_uv_mode(Mq7BoolDecoder *bd, const uint8_t *probs) { return mq7_tree_read(bd, mq7_uv_mode_tree, probs); }
int mq7d_read_ymode(Mq7BoolDecoder *bd, const uint8_t *probs) { return mq7_tree_read(bd, mq7_ymode_tree, probs); }
int mq7d_read_bmode(Mq7BoolDecoder *bd, const uint8_t *probs) { return mq7_tree_read(bd, mq7_bmode_tree, probs); }
