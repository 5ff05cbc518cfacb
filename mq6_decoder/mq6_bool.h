// The two readers of an MQ6 frame: the boolean (binary arithmetic) decoder of the
// partitions, one bit at a time against an 8-bit probability of a 0, and the raw reader of
// the fixed-width fields at the frame's start, most significant bit first.
//
// Both are given the end of their data and read zero bytes beyond it, so a frame shorter
// than what is decoded from it never makes them leave its buffer; `position` still counts
// every byte taken, which lets the frame layer notice a partition read past its end.
#pragma once

#include <cstdint>

struct Mq6BoolDecoder {
    uint32_t range;    // 128..255 between decisions; 256 after some half decisions
    uint32_t value;    // 32-bit code window; its top byte is compared with the split
    int32_t bit_count; // shifts left before the next byte enters the window
    uint32_t position; // index in buffer of the next byte to load
    const uint8_t* buffer;
    uint32_t size; // bytes readable from buffer; zeros come after them
};

struct Mq6HeaderBits {
    const uint8_t* buffer;
    uint32_t window;   // unread bits, the next one in bit 31
    uint32_t bits;     // number of unread bits in window
    uint32_t position; // index of the next 4-byte group
    uint32_t size;     // bytes readable from buffer
};

void mq6_bool_start(Mq6BoolDecoder* bd, const uint8_t* buffer, uint32_t size);

static inline uint32_t mq6_bool_next_byte(Mq6BoolDecoder* bd)
{
    uint32_t b = bd->position < bd->size ? bd->buffer[bd->position] : 0u;
    bd->position++;
    return b;
}

static inline uint32_t mq6_bool_decode(Mq6BoolDecoder* bd, uint32_t prob)
{
    uint32_t split = 1 + (((bd->range - 1) * prob) >> 8);
    uint32_t big = split << 24;
    uint32_t bit, range, value = bd->value;
    if (value >= big) {
        bit = 1;
        range = bd->range - split;
        value -= big;
    } else {
        bit = 0;
        range = split;
    }
    // All the shifts at once: value stays below range << 24, so none of its bits is lost,
    // and a byte due after j of them enters where the remaining shifts would have put it.
    // The new range is 1..255 (also after a range of 256), so its leading zeros give the count.
    int32_t shift = __builtin_clz(range) - 24;
    bd->range = range << shift;
    value <<= shift;
    int32_t count = bd->bit_count - shift;
    if (count <= 0) {
        value |= mq6_bool_next_byte(bd) << -count;
        count += 8;
    }
    bd->value = value;
    bd->bit_count = count;
    return bit;
}

// One half is coded with its own normalisation: exactly one shift, so a 0 taken at
// range 255 leaves range 256 (the next decision accepts it).
static inline uint32_t mq6_bool_decode_half(Mq6BoolDecoder* bd)
{
    uint32_t split = (bd->range + 1) >> 1;
    uint32_t big = split << 24;
    uint32_t bit;
    if (bd->value >= big) {
        bit = 1;
        bd->range = (bd->range - split) << 1;
        bd->value = (bd->value - big) << 1;
    } else {
        bit = 0;
        bd->range = split << 1;
        bd->value <<= 1;
    }
    if (--bd->bit_count == 0) {
        bd->value |= mq6_bool_next_byte(bd);
        bd->bit_count = 8;
    }
    return bit;
}

// n half decisions, the first the most significant bit; 0 when n is 0 or less.
uint32_t mq6_bool_read_literal(Mq6BoolDecoder* bd, int32_t n);

void mq6_bits_start(Mq6HeaderBits* hb, const uint8_t* buffer, uint32_t size);
// The next n bits (1..32), most significant first.
uint32_t mq6_bits_read(Mq6HeaderBits* hb, uint32_t n);
