/*
 * Turns yes/no decisions with given probabilities into bytes by arithmetic coding. The state is
 * one interval, low and range: a write keeps its lower part for a 0 and its upper part for a 1,
 * and the shifts that bring range back to 128 or more release bytes from low. Start must come
 * before the writes and finish after them, or the last bits stay in low.
 */
#include "tools/mq7_enc/mq7e_bool.h"

void mq7e_bool_start(Mq7BoolEncoder* be)
{
    be->out.clear();
    be->low = 0;
    be->range = 255;
    be->count = -24;
}

static void propagate_carry(std::vector<uint8_t>& out)
{
    // A carry turns trailing FF bytes to 00 and ends at the first other byte: 12 FF FF becomes 13
    // 00 00.
    for (size_t i = out.size(); i-- > 0;) {
        if (out[i] != 0xFF) {
            out[i]++;
            return;
        }
        out[i] = 0;
    }
}

void mq7e_bool_write(Mq7BoolEncoder* be, int bit, int prob)
{
    uint32_t split = 1 + (((be->range - 1) * (uint32_t)prob) >> 8);
    if (bit) {
        be->low += split;
        be->range -= split;
    } else {
        be->range = split;
    }
    // low holds 24 bits below the byte that leaves next; a sum reaching bit 32 at that
    // moment is a carry into the bytes already written.
    while (be->range < 128) {
        be->range <<= 1;
        be->low <<= 1;
        if (++be->count == 0) {
            if (be->low & 0x100000000ull) propagate_carry(be->out);
            be->out.push_back((uint8_t)(be->low >> 24));
            be->low &= 0xFFFFFF;
            be->count = -8;
        }
    }
}

void mq7e_bool_write_literal(Mq7BoolEncoder* be, uint32_t value, int bits)
{
    for (int i = bits - 1; i >= 0; i--) mq7e_bool_write(be, (value >> i) & 1, 128);
}

static bool tree_path(const int8_t* tree, int node, int symbol, int* bits, int* nodes, int* length)
{
    for (int b = 0; b < 2; b++) {
        // Zero or less is a leaf, its symbol negated; above zero is the next node's index.
        int child = tree[node + b];
        bits[*length] = b;
        nodes[*length] = node;
        (*length)++;
        if (child <= 0 ? -child == symbol : tree_path(tree, child, symbol, bits, nodes, length))
            return true;
        (*length)--;
    }
    return false;
}

bool mq7e_tree_write(Mq7BoolEncoder* be, const int8_t* tree, const uint8_t* probs, int symbol)
{
    int bits[32], nodes[32], length = 0;
    if (!tree_path(tree, 0, symbol, bits, nodes, &length)) return false;
    for (int i = 0; i < length; i++) mq7e_bool_write(be, bits[i], probs[nodes[i] >> 1]);
    return true;
}

void mq7e_bool_finish(Mq7BoolEncoder* be)
{
    // At least 31 of these 32 bits shift low, which pushes out the 31 bits it can still hold.
    for (int i = 0; i < 32; i++) mq7e_bool_write(be, 0, 128);
}
