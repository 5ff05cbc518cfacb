// The writers of our MQ6 test encoder, each the exact inverse of a decoder reader: the
// boolean encoder (full decisions at a probability, half decisions with their single
// shift, carries propagated into the bytes already written) and the raw bit writer of the
// frame's first fields, whose 16-bit partition offset is patched in once it is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Mq6BoolEncoder {
    std::vector<uint8_t> out; // bytes written; a later carry may still ripple into them
    uint64_t low;             // code bits not yet written, in units of the range
    uint32_t range;
    int pending; // how many bits low holds
};

void mq6e_bool_start(Mq6BoolEncoder* be);
void mq6e_bool_write(Mq6BoolEncoder* be, int bit, uint32_t prob);
void mq6e_bool_write_half(Mq6BoolEncoder* be, int bit);
// n half decisions, most significant bit first.
void mq6e_bool_write_literal(Mq6BoolEncoder* be, uint32_t value, int n);
// Writes what is left; the decoder reads zeros (or the next partition) after it.
void mq6e_bool_finish(Mq6BoolEncoder* be);

struct Mq6BitWriter {
    std::vector<uint8_t> bytes;
    uint32_t bits;
};

void mq6e_bits_put(Mq6BitWriter* w, uint32_t value, int n);
// Overwrites n bits starting at bit position `at` (0 = the first byte's top bit).
void mq6e_bits_patch(Mq6BitWriter* w, uint32_t at, uint32_t value, int n);
