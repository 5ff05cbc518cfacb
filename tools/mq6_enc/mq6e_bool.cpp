/*
 * Turns decisions and literals into boolean-coded bytes, and packs raw bits most significant
 * first. Each decision narrows the interval given by low and range; doublings then move finished
 * bytes from low into out, where a carry can still change them. An encoder has to pass through
 * start before its first write and through finish before its bytes are used.
 */
#include "tools/mq6_enc/mq6e_bool.h"

namespace {

void propagate_carry(std::vector<uint8_t>& out)
{
    for (size_t i = out.size(); i-- > 0;) {
        if (++out[i] != 0) return;
    }
}

// One doubling of range and low; full bytes leave low once it holds enough bits.
void shift_once(Mq6BoolEncoder* be)
{
    be->range <<= 1;
    be->low <<= 1;
    be->pending++;
    // At 40 bits the top byte leaves and 32 stay, so low, the split added to it and the carry bit
    // fit easily in 64 bits.
    if (be->pending >= 40) {
        be->out.push_back((uint8_t)(be->low >> (be->pending - 8)));
        be->pending -= 8;
        be->low &= (1ull << be->pending) - 1;
    }
}

void take(Mq6BoolEncoder* be, int bit, uint32_t split)
{
    if (bit) {
        be->low += split;
        be->range -= split;
        if (be->low >> be->pending) {
            propagate_carry(be->out);
            be->low &= (1ull << be->pending) - 1;
        }
    } else {
        be->range = split;
    }
}

} // namespace

void mq6e_bool_start(Mq6BoolEncoder* be)
{
    be->out.clear();
    be->low = 0;
    be->range = 255;
    be->pending = 8; // the decoder's first window byte
}

void mq6e_bool_write(Mq6BoolEncoder* be, int bit, uint32_t prob)
{
    take(be, bit, 1 + (((be->range - 1) * prob) >> 8));
    while (be->range < 128) shift_once(be);
}

void mq6e_bool_write_half(Mq6BoolEncoder* be, int bit)
{
    // One doubling is enough because either part of a range of 128 or more is at least 64: 255
    // splits into 128 and 127, which become 256 and 254.
    take(be, bit, (be->range + 1) >> 1);
    shift_once(be);
}

void mq6e_bool_write_literal(Mq6BoolEncoder* be, uint32_t value, int n)
{
    for (int i = n - 1; i >= 0; i--) mq6e_bool_write_half(be, (int)((value >> i) & 1));
}

void mq6e_bool_finish(Mq6BoolEncoder* be)
{
    // The lower end of the final interval, followed by nothing but zeros.
    while (be->pending >= 8) {
        be->out.push_back((uint8_t)(be->low >> (be->pending - 8)));
        be->pending -= 8;
        be->low &= (1ull << be->pending) - 1;
    }
    if (be->pending > 0) be->out.push_back((uint8_t)(be->low << (8 - be->pending)));
    be->pending = 0;
    be->low = 0;
}

void mq6e_bits_put(Mq6BitWriter* w, uint32_t value, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        // A new byte starts as zeros, so only the 1 bits need setting.
        if (w->bits % 8 == 0) w->bytes.push_back(0);
        if ((value >> i) & 1) w->bytes.back() |= (uint8_t)(0x80 >> (w->bits % 8));
        w->bits++;
    }
}

void mq6e_bits_patch(Mq6BitWriter* w, uint32_t at, uint32_t value, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t pos = at + (uint32_t)i;
        uint8_t mask = (uint8_t)(0x80 >> (pos % 8));
        if ((value >> (n - 1 - i)) & 1)
            w->bytes[pos / 8] |= mask;
        else
            w->bytes[pos / 8] &= (uint8_t)~mask;
    }
}
