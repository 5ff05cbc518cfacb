// Boolean encoder: the exact inverse of the decoder's bit reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Mq7BoolEncoder {
    std::vector<uint8_t> out;
    uint64_t low;
    uint32_t range;
    int count; // bits gathered in low beyond the next output byte, minus 24
};

void mq7e_bool_start(Mq7BoolEncoder* be);
void mq7e_bool_write(Mq7BoolEncoder* be, int bit, int prob);
void mq7e_bool_write_literal(Mq7BoolEncoder* be, uint32_t value, int bits);
// Writes the leaf `symbol` of a tree (decoder's tree layout) with its node probabilities;
// false when the tree has no such leaf.
bool mq7e_tree_write(Mq7BoolEncoder* be, const int8_t* tree, const uint8_t* probs, int symbol);
// Pads so that every bit written is decodable, and leaves the bytes in be->out.
void mq7e_bool_finish(Mq7BoolEncoder* be);
