// Boolean (binary arithmetic) decoder of the MQ7 partitions and the tree walk.
#pragma once

#include <cstdint>

struct Mq7BoolDecoder {
    uint32_t range;       // interval width, 128..255 between reads
    uint32_t value;       // 32-bit window; the top 8 bits are compared with the split
    int bit_count;        // shifts left before the next byte enters the window
    int pos;              // index of the next byte to load
    const uint8_t *buffer;
    int size;             // bytes of the partition; past them the window is fed zeros
};

// Starts on a partition of `size` bytes; nothing beyond it is ever read.
void mq7_bool_start(Mq7BoolDecoder *bd, const uint8_t *partition, int size);

static inline int mq7_bool_read(Mq7BoolDecoder *bd, int prob)
{
    uint32_t split = 1 + (((bd->range - 1) * (uint32_t)prob) >> 8);
    uint32_t bigsplit = split << 24;
    int bit;
    if (bd->value >= bigsplit) {
        bit = 1;
        bd->range -= split;
        bd->value -= bigsplit;
    } else {
        bit = 0;
        bd->range = split;
    }
    if (bd->range < 128) {
        // Same result as one shift at a time: the byte enters after exactly bit_count shifts.
        int shift = __builtin_clz(bd->range) - 24;
        bd->range <<= shift;
        if (shift >= bd->bit_count) {
            bd->value <<= bd->bit_count;
            shift -= bd->bit_count;
            if (bd->pos < bd->size)
                bd->value |= bd->buffer[bd->pos];
            bd->pos++;
            bd->bit_count = 8;
        }
        bd->value <<= shift;
        bd->bit_count -= shift;
    }
    return bit;
}

static inline unsigned mq7_bool_read_literal(Mq7BoolDecoder *bd, int n)
{
    unsigned v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 1) | (unsigned)mq7_bool_read(bd, 128);
    return v;
}

static inline int mq7_tree_read(Mq7BoolDecoder *bd, const int8_t *tree, const uint8_t *probs)
{
    int i = tree[mq7_bool_read(bd, probs[0])];
    while (i > 0)
        i = tree[i + mq7_bool_read(bd, probs[i >> 1])];
    return -i;
}

int mq7d_read_uv_mode(Mq7BoolDecoder *bd, const uint8_t *probs);
int mq7d_read_ymode(Mq7BoolDecoder *bd, const uint8_t *probs);
int mq7d_read_bmode(Mq7BoolDecoder *bd, const uint8_t *probs);
