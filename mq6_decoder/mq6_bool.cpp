/*
 * Sets up the two bit readers and reads multi-bit fields from them. Each start function fills its
 * 32-bit window at once, so it must come before the first read; a null buffer counts as empty and
 * gives zeros.
 */
#include "mq6_decoder/mq6_bool.h"

void mq6_bool_start(Mq6BoolDecoder* bd, const uint8_t* buffer, uint32_t size)
{
    bd->buffer = buffer;
    bd->size = buffer ? size : 0;
    bd->position = 0;
    bd->value = 0;
    for (int i = 0; i < 4; i++) bd->value = (bd->value << 8) | mq6_bool_next_byte(bd);
    bd->range = 255;
    bd->bit_count = 8;
}

uint32_t mq6_bool_read_literal(Mq6BoolDecoder* bd, int32_t n)
{
    uint32_t v = 0;
    for (int32_t i = n - 1; i >= 0; i--) v |= mq6_bool_decode_half(bd) << i;
    return v;
}

static uint32_t mq6_bits_group(Mq6HeaderBits* hb)
{
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t at = hb->position + i;
        w = (w << 8) | (at < hb->size ? hb->buffer[at] : 0u);
    }
    hb->position += 4;
    return w;
}

void mq6_bits_start(Mq6HeaderBits* hb, const uint8_t* buffer, uint32_t size)
{
    hb->buffer = buffer;
    hb->size = buffer ? size : 0;
    hb->position = 0;
    hb->window = mq6_bits_group(hb);
    hb->bits = 32;
}

uint32_t mq6_bits_read(Mq6HeaderBits* hb, uint32_t n)
{
    if (n == 0) return 0;
    if (hb->bits >= n) {
        uint32_t r = hb->window >> (32 - n);
        hb->window = n == 32 ? 0 : hb->window << n;
        hb->bits -= n;
        return r;
    }
    // The field crosses into the next group: with 5 bits left and n = 8, those 5 become the high
    // bits, 3 come from the new group and 29 stay. The tests for 0 and 32 avoid shifts by 32,
    // which C++ leaves undefined.
    uint32_t rem = n - hb->bits;
    uint32_t high = hb->bits ? (hb->window >> (32 - hb->bits)) << rem : 0;
    hb->window = mq6_bits_group(hb);
    uint32_t r = high | (hb->window >> (32 - rem));
    hb->window = rem == 32 ? 0 : hb->window << rem;
    hb->bits = 32 - rem;
    return r;
}
