// Boolean (binary arithmetic) decoder of the MQ7 partitions and the tree walk.
#pragma once

#include <cstdint>

struct Mq7BoolDecoder {
    uint32_t range; // interval width, 128..255 between reads
    uint32_t value; // 32-bit window; the top 8 bits are compared with the split
    int bit_count;  // shifts left before the next byte enters the window
    int pos;        // index of the next byte to load
    const uint8_t* buffer;
    int size; // bytes of the partition; past them the window is fed zeros
};

// Starts on a partition of `size` bytes; nothing beyond it is ever read.
void mq7_bool_start(Mq7BoolDecoder* bd, const uint8_t* partition, int size);

static inline int mq7_bool_read(Mq7BoolDecoder* bd, int prob)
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
            if (bd->pos < bd->size) bd->value |= bd->buffer[bd->pos];
            bd->pos++;
            bd->bit_count = 8;
        }
        bd->value <<= shift;
        bd->bit_count -= shift;
    }
    return bit;
}

static inline unsigned mq7_bool_read_literal(Mq7BoolDecoder* bd, int n)
{
    unsigned v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | (unsigned)mq7_bool_read(bd, 128);
    return v;
}

static inline int mq7_tree_read(Mq7BoolDecoder* bd, const int8_t* tree, const uint8_t* probs)
{
    int i = tree[mq7_bool_read(bd, probs[0])];
    while (i > 0) i = tree[i + mq7_bool_read(bd, probs[i >> 1])];
    return -i;
}

// The same decoder over a 64-bit window that takes up to eight bytes a load, for the token
// partition's long runs of reads: begin takes over a decoder's state, end hands it back in
// the form above, and every bit read in between is the bit mq7_bool_read would give.
struct Mq7BoolWindow {
    uint64_t value; // the top 8 bits are compared; `bits` bits from the top are stream bits
    uint32_t range;
    int bits;
    int pos;
    int size;
    const uint8_t* buffer;
};

void mq7_bool_window_begin(Mq7BoolWindow* w, const Mq7BoolDecoder* bd);
void mq7_bool_window_end(Mq7BoolWindow* w, Mq7BoolDecoder* bd);

// Tops the window up to more than 56 stream bits. Bytes past the partition count as zeros.
static inline void mq7_bool_window_fill(Mq7BoolWindow* w)
{
    if (w->pos + 8 <= w->size) {
        const uint8_t* p = w->buffer + w->pos;
        uint64_t word = (uint64_t)p[0] << 56 | (uint64_t)p[1] << 48 | (uint64_t)p[2] << 40 |
                        (uint64_t)p[3] << 32 | (uint64_t)p[4] << 24 | (uint64_t)p[5] << 16 |
                        (uint64_t)p[6] << 8 | (uint64_t)p[7];
        // The bits of a byte only partly taken are its own stream bits: taking it again later
        // ORs the same bits into the same places.
        w->value |= word >> w->bits;
        int n = (64 - w->bits) >> 3;
        w->pos += n;
        w->bits += 8 * n;
        return;
    }
    while (w->bits <= 56) {
        uint64_t byte = w->pos < w->size ? w->buffer[w->pos] : 0;
        w->value |= byte << (56 - w->bits);
        w->pos++;
        w->bits += 8;
    }
}

[[gnu::always_inline]] static inline int mq7_bool_window_read(Mq7BoolWindow* w, int prob)
{
    if (w->bits < 8) mq7_bool_window_fill(w);
    uint32_t split = 1 + (((w->range - 1) * (uint32_t)prob) >> 8);
    uint64_t bigsplit = (uint64_t)split << 56;
    int bit = w->value >= bigsplit;
    if (bit) {
        w->range -= split;
        w->value -= bigsplit;
    } else {
        w->range = split;
    }
    int shift = __builtin_clz(w->range) - 24;
    w->range <<= shift;
    w->value <<= shift;
    w->bits -= shift;
    return bit;
}

int mq7d_read_uv_mode(Mq7BoolDecoder* bd, const uint8_t* probs);
int mq7d_read_ymode(Mq7BoolDecoder* bd, const uint8_t* probs);
int mq7d_read_bmode(Mq7BoolDecoder* bd, const uint8_t* probs);
