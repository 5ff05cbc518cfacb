/*
 * Loads a partition into the 32-bit boolean decoder and carries its state into the 64-bit window
 * and back, so that token reading can switch forms between two bits of the same partition.
 */
#include "mq7_decoder/mq7_bool.h"

#include "mq7_decoder/mq7_tables.h"

void mq7_bool_start(Mq7BoolDecoder* bd, const uint8_t* partition, int size)
{
    if (size < 0) size = 0;
    bd->range = 255;
    bd->value = 0;
    for (int i = 0; i < 4; i++) bd->value = (bd->value << 8) | (i < size ? partition[i] : 0u);
    bd->bit_count = 8;
    bd->pos = 4;
    bd->buffer = partition;
    bd->size = size;
}

void mq7_bool_window_begin(Mq7BoolWindow* w, const Mq7BoolDecoder* bd)
{
    // The 32-bit window holds 24 + bit_count stream bits from its top, zeros below them.
    w->value = (uint64_t)bd->value << 32;
    w->bits = 24 + bd->bit_count;
    w->range = bd->range;
    w->pos = bd->pos;
    w->size = bd->size;
    w->buffer = bd->buffer;
}

void mq7_bool_window_end(Mq7BoolWindow* w, Mq7BoolDecoder* bd)
{
    // The 32-bit form holds at least 25 stream bits, while reads may leave fewer here.
    if (w->bits < 25) mq7_bool_window_fill(w);
    // Give back whole bytes until 25 to 32 stream bits remain, as the 32-bit window holds them.
    int unread = (w->bits - 32 + 7) >> 3;
    // With 60 bits held, unread is 4 and kept 28: bit_count becomes 4 and pos steps back four
    // bytes.
    int kept = w->bits - 8 * unread;
    uint32_t value = (uint32_t)(w->value >> 32);
    if (kept < 32) value &= ~((1u << (32 - kept)) - 1);
    bd->value = value;
    bd->bit_count = kept - 24;
    bd->pos = w->pos - unread;
    bd->range = w->range;
}

int mq7d_read_uv_mode(Mq7BoolDecoder* bd, const uint8_t* probs)
{
    return mq7_tree_read(bd, mq7_uv_mode_tree, probs);
}
int mq7d_read_ymode(Mq7BoolDecoder* bd, const uint8_t* probs)
{
    return mq7_tree_read(bd, mq7_ymode_tree, probs);
}
int mq7d_read_bmode(Mq7BoolDecoder* bd, const uint8_t* probs)
{
    return mq7_tree_read(bd, mq7_bmode_tree, probs);
}
