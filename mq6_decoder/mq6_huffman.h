// Huffman-coded tokens. No code table travels in the stream: every Huffman-coded frame
// derives its codes from the token probabilities it would give the boolean coder (leaf
// weights from the tree's node probabilities, then a Huffman tree built by one fixed
// procedure, ties included), and reads the tokens of its separate partition with a plain
// bit reader, most significant bit first. Runs of whole blocks without DC or without AC
// coefficients are sent as counts.
#pragma once

#include <cstdint>

struct Mq6Decoder;
struct Mq6HuffTree;
struct Mq6HuffLookup;
struct Mq6TokenBits;

// Leaf weights of the 12-symbol token tree (11 node probabilities) and of the 9-symbol
// zero-run tree (from the first 8 of 14 run probabilities).
void mq6d_token_tree_freqs(const uint8_t p[11], uint32_t w[12]);
void mq6d_zrl_tree_freqs(const uint8_t z[14], uint32_t w[9]);

// One node of a build's weight-sorted list.
struct Mq6HuffNode {
    int32_t next; // -1 ends the list
    uint32_t weight;
    uint16_t child; // the tree child value the node stands for
};
// Inserts node before the first node of at least its weight; returns the node after it.
int32_t mq6d_huff_insert_sorted(Mq6HuffNode* nodes, int32_t node, int32_t* head);
// n is 12 or 9; weights of 0 are raised to 1, in w too.
void mq6d_build_huffman_tree(Mq6HuffTree* tree, uint32_t* w, int32_t n);
// The symbol of the next code.
uint32_t mq6d_huff_decode(Mq6TokenBits* bits, const Mq6HuffTree* tree);
// The same symbol through the tree's first-8-bits table (built once per tree), taking the
// same bits.
void mq6d_build_huff_lookup(const Mq6HuffTree* tree, Mq6HuffLookup* lookup);
uint32_t mq6d_huff_decode_lookup(Mq6TokenBits* bits, const Mq6HuffTree* tree,
                                 const Mq6HuffLookup* lookup);
// The next n (0..32) bits of the token partition; zeros past its end.
uint32_t mq6d_token_bits(Mq6TokenBits* bits, uint32_t n);

void mq6d_build_huffman_tables(Mq6Decoder* dec);
void mq6d_decode_tokens_huffman(Mq6Decoder* dec);
