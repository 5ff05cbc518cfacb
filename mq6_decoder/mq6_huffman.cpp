/*
 * Derives Huffman codes from the decoder's token probabilities and reads a macroblock's quantised
 * levels with them. Node probabilities become leaf weights, the weights a tree, and the tree a
 * table indexed by the next 8 bits, so trees and tables must be rebuilt after the probabilities
 * change and before tokens are read. Decoding shares one bit reader and the run counts kept in the
 * decoder; both carry over from block to block, so blocks have to be read in stream order.
 */
#include "mq6_decoder/mq6_huffman.h"

#include "mq6_decoder/mq6_decoder.h"

namespace {

// Symbol s stands for symbol_base[s] plus a number read from symbol_extra[s] raw bits: symbol 7
// covers 11 to 18, symbol 10 covers 67 to 2114.
const uint32_t symbol_base[11] = {0, 1, 2, 3, 4, 5, 7, 11, 19, 35, 67};
const uint32_t symbol_extra[11] = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 11};

enum { SYM_ZERO = 0, SYM_EOB = 11 };

uint32_t load_word(Mq6TokenBits* r)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v <<= 8;
        if (r->ptr < r->end) v |= *r->ptr++;
    }
    return v;
}

uint32_t low_bits(uint32_t v, int32_t n)
{
    return n >= 32 ? v : n <= 0 ? 0 : v & ((1u << n) - 1);
}

[[gnu::always_inline]] inline uint32_t take_bits(Mq6TokenBits* r, uint32_t n)
{
    if ((int32_t)n <= r->bits_left) {
        r->bits_left -= (int32_t)n;
        return low_bits(r->window >> r->bits_left, (int32_t)n);
    }
    // The request straddles two words. With 2 bits left and n = 5, those 2 become the high part,
    // need is 3, and the new word gives its top 3 bits and keeps 29.
    uint32_t high = low_bits(r->window, r->bits_left);
    int32_t need = (int32_t)n - r->bits_left;
    r->window = load_word(r);
    r->bits_left = 32 - need;
    uint32_t low = low_bits(r->window >> r->bits_left, need);
    // need reaches 32 only when the window was empty; high is then 0, and shifting it by 32 would
    // be undefined.
    return need >= 32 ? low : (high << need) | low;
}

// The next 8 bits without taking them: the window's, then the first byte the next load
// would bring.
[[gnu::always_inline]] inline uint32_t peek8(const Mq6TokenBits* r)
{
    if (r->bits_left >= 8) return (r->window >> (r->bits_left - 8)) & 0xFF;
    // One byte is enough, since at most 8 bits are missing: with 3 bits left, they move up by 5
    // and the byte's top 5 fill in.
    uint32_t next = r->ptr < r->end ? *r->ptr : 0u;
    return ((low_bits(r->window, r->bits_left) << (8 - r->bits_left)) | (next >> r->bits_left)) &
           0xFF;
}

// One symbol: the codes of up to 8 bits in one look-up, taking the bits a walk would.
[[gnu::always_inline]] inline uint32_t huff_symbol(Mq6TokenBits* r, const Mq6HuffTree* tree,
                                                   const Mq6HuffLookup* lookup)
{
    uint32_t e = lookup->entry[peek8(r)];
    if (!(e & 0x8000)) {
        take_bits(r, e & 0xFF);
        return e >> 8;
    }
    // The table led to an inner slot, so its 8 index bits are consumed whole before the walk goes
    // on bit by bit. The modulo keeps the index inside the 11 slots.
    take_bits(r, 8);
    uint32_t child = tree->slots[(e & 0x7FFF) % 11][take_bits(r, 1)];
    while (!(child & 1)) child = tree->slots[(child >> 1) % 11][take_bits(r, 1)];
    return child >> 1;
}

// Walks the tree depth first, with code holding the length bits taken so far. A leaf owns every
// index that begins with its code: 101 at length 3 fills entries 160 to 191. Recursion stops at
// length 8.
void fill_lookup(const Mq6HuffTree* tree, Mq6HuffLookup* lookup, uint32_t child, uint32_t code,
                 uint32_t length)
{
    if (child & 1) {
        uint32_t first = code << (8 - length), count = 1u << (8 - length);
        for (uint32_t i = 0; i < count; i++)
            lookup->entry[first + i] = (uint16_t)((child >> 1) << 8 | length);
    } else if (length == 8) {
        lookup->entry[code] = (uint16_t)(0x8000 | (child >> 1));
    } else {
        const uint16_t* slot = tree->slots[(child >> 1) % 11];
        fill_lookup(tree, lookup, slot[0], code << 1, length + 1);
        fill_lookup(tree, lookup, slot[1], code << 1 | 1, length + 1);
    }
}

void build_lookup(const Mq6HuffTree* tree, Mq6HuffLookup* lookup)
{
    mq6d_build_huff_lookup(tree, lookup);
}

// Counts of 0 and 1 take 2 bits, 2 to 5 take 4, 6 to 9 take 5, and 10 to 73 take 9. The current
// block is not part of the count.
uint32_t run_count(Mq6TokenBits* r)
{
    uint32_t v = take_bits(r, 2);
    if (v < 2) return v;
    if (v == 2) return 2 + take_bits(r, 2);
    return take_bits(r, 1) ? 10 + take_bits(r, 6) : 6 + take_bits(r, 2);
}

// A magnitude symbol's signed value; kind becomes 1 below 2, else 2.
[[gnu::always_inline]] inline int16_t magnitude(Mq6TokenBits* r, uint32_t s, uint32_t* kind)
{
    uint32_t m = symbol_base[s] + (symbol_extra[s] ? take_bits(r, symbol_extra[s]) : 0);
    *kind = m < 2 ? 1 : 2;
    return take_bits(r, 1) ? (int16_t) - (int32_t)m : (int16_t)m;
}

// Only non-zero levels are stored, so other positions keep what coeffs held on entry. t is 0 for
// luma and 1 for chroma.
[[gnu::always_inline]] inline void decode_block(Mq6Decoder* dec, Mq6TokenBits* r, Mq6BlockDesc* b,
                                                uint32_t t)
{
    uint32_t *dc_run = &dec->huffman_state[t], *ac_run = &dec->huffman_state[2 + t];
    uint32_t kind = 0;
    if (*dc_run > 0) {
        (*dc_run)--;
    } else {
        uint32_t s = huff_symbol(r, &dec->dc_trees[t], &dec->dc_lookup[t]);
        // An end at the DC position finishes the block before the AC run is looked at, so that run
        // is not counted down here.
        if (s == SYM_EOB) {
            b->coeff_count = dec->eob_limit[0];
            return;
        }
        if (s == SYM_ZERO)
            *dc_run = run_count(r);
        else
            b->coeffs[0] = magnitude(r, s, &kind);
    }
    if (*ac_run > 0) {
        (*ac_run)--;
        b->coeff_count = dec->eob_limit[1];
        return;
    }
    uint32_t i = 1;
    while (i < 64) {
        // Same layout as in mq6d_build_huffman_tables: kind 2, chroma and band 3 give (2 * 2 + 1)
        // * 6 + 3 = 33.
        uint32_t tree = (kind * 2 + t) * 6 + dec->band_map[i];
        uint32_t s = huff_symbol(r, &dec->ac_trees[tree], &dec->ac_lookup[tree]);
        if (s == SYM_EOB) {
            if (i == 1) *ac_run = run_count(r);
            b->coeff_count = dec->eob_limit[i];
            return;
        }
        if (s == SYM_ZERO) {
            uint32_t g = i < 6 ? 0 : 1;
            uint32_t run = huff_symbol(r, &dec->zrl_trees[g], &dec->zrl_lookup[g]);
            // The zero at i belongs to the run: symbol 2 at i = 3 skips positions 3 to 5. Symbol 8
            // skips 9 to 72 positions, which can pass 63 and end the loop.
            i += run < 8 ? run + 1 : 9 + take_bits(r, 6);
            kind = 0;
        } else {
            b->coeffs[dec->coef_position[i]] = magnitude(r, s, &kind);
            i++;
        }
    }
    b->coeff_count = dec->eob_limit[63];
}

} // namespace

uint32_t mq6d_token_bits(Mq6TokenBits* r, uint32_t n)
{
    return take_bits(r, n);
}

void mq6d_build_huff_lookup(const Mq6HuffTree* tree, Mq6HuffLookup* lookup)
{
    fill_lookup(tree, lookup, tree->slots[0][0], 0, 1);
    fill_lookup(tree, lookup, tree->slots[0][1], 1, 1);
}

uint32_t mq6d_huff_decode_lookup(Mq6TokenBits* r, const Mq6HuffTree* tree,
                                 const Mq6HuffLookup* lookup)
{
    return huff_symbol(r, tree, lookup);
}

// A leaf's weight is the product of the branch probabilities on its path, with 255 - p for the
// other branch. Products are truncated at each step, so regrouping them could change the weights
// and thus the codes. With p[0] = p[1] = 128, w[11] is 64 and w[0] is 63.
void mq6d_token_tree_freqs(const uint8_t p[11], uint32_t w[12])
{
    auto mul = [](uint32_t a, uint32_t b) { return (a * b) >> 8; };
    w[11] = mul(p[0], p[1]);
    w[0] = mul(255u - p[1], p[0]);
    uint32_t a = 255u - p[0];
    w[1] = mul(p[2], a);
    uint32_t b = mul(255u - p[2], a);
    uint32_t c = mul(p[3], b);
    w[2] = mul(p[4], c);
    uint32_t e = mul(255u - p[4], c);
    w[3] = mul(p[5], e);
    w[4] = mul(255u - p[5], e);
    uint32_t g = mul(255u - p[3], b);
    uint32_t h = mul(p[6], g);
    w[5] = mul(p[7], h);
    w[6] = mul(255u - p[7], h);
    uint32_t j = mul(255u - p[6], g);
    uint32_t l = mul(p[8], j);
    w[7] = mul(p[9], l);
    w[8] = mul(255u - p[9], l);
    uint32_t q = mul(255u - p[8], j);
    w[9] = mul(p[10], q);
    w[10] = mul(255u - p[10], q);
}

void mq6d_zrl_tree_freqs(const uint8_t z[14], uint32_t w[9])
{
    auto mul = [](uint32_t a, uint32_t b) { return (a * b) >> 8; };
    uint32_t u = mul(z[0], z[1]);
    w[0] = mul(z[2], u);
    w[1] = mul(255u - z[2], u);
    uint32_t v = mul(255u - z[1], z[0]);
    w[2] = mul(z[3], v);
    w[3] = mul(255u - z[3], v);
    uint32_t x4 = mul(255u - z[0], z[4]);
    uint32_t y = mul(x4, z[5]);
    w[4] = mul(z[6], y);
    w[5] = mul(255u - z[6], y);
    uint32_t x = mul(x4, 255u - z[5]);
    w[6] = mul(z[7], x);
    w[7] = mul(255u - z[7], x);
    w[8] = mul(255u - z[0], 255u - z[4]);
}

int32_t mq6d_huff_insert_sorted(Mq6HuffNode* nodes, int32_t node, int32_t* head)
{
    int32_t prev = -1, at = *head;
    // The strict comparison puts a new node ahead of equal weights; this tie order helps decide
    // the codes.
    while (at != -1 && nodes[at].weight < nodes[node].weight) {
        prev = at;
        at = nodes[at].next;
    }
    nodes[node].next = at;
    if (prev == -1)
        *head = node;
    else
        nodes[prev].next = node;
    return at;
}

void mq6d_build_huffman_tree(Mq6HuffTree* tree, uint32_t* w, int32_t n)
{
    Mq6HuffNode nodes[2 * 12 - 1];
    if (n < 2 || n > 12) return;
    for (int32_t i = 0; i < n; i++) {
        if (w[i] == 0) w[i] = 1;
        nodes[i] = Mq6HuffNode{-1, w[i], (uint16_t)(i << 1 | 1)};
    }
    int32_t head = 0;
    for (int32_t i = 1; i < n; i++) mq6d_huff_insert_sorted(nodes, i, &head);
    // Slots are handed out downwards so that the last merge lands in slot 0, the root. For weights
    // 1, 1, 2, symbols 1 and 0 merge into slot 1 with weight 2, which goes ahead of symbol 2;
    // symbol 1 gets code 00, symbol 0 gets 01 and symbol 2 gets 1.
    int32_t slot = n - 1, fresh = n;
    while (head != -1 && nodes[head].next != -1) {
        int32_t a = head, b = nodes[a].next;
        slot--;
        tree->slots[slot][0] = nodes[a].child;
        tree->slots[slot][1] = nodes[b].child;
        nodes[fresh] = Mq6HuffNode{-1, nodes[a].weight + nodes[b].weight, (uint16_t)(slot << 1)};
        head = nodes[b].next;
        mq6d_huff_insert_sorted(nodes, fresh, &head);
        fresh++;
    }
}

uint32_t mq6d_huff_decode(Mq6TokenBits* r, const Mq6HuffTree* tree)
{
    uint32_t child = tree->slots[0][mq6d_token_bits(r, 1)];
    while (!(child & 1)) child = tree->slots[(child >> 1) % 11][mq6d_token_bits(r, 1)];
    return child >> 1;
}

void mq6d_build_huffman_tables(Mq6Decoder* dec)
{
    uint32_t w[12];
    for (int t = 0; t < 2; t++) {
        mq6d_token_tree_freqs(dec->dc_probs[t], w);
        mq6d_build_huffman_tree(&dec->dc_trees[t], w, 12);
        build_lookup(&dec->dc_trees[t], &dec->dc_lookup[t]);
        // The two zero-run trees belong to position groups, 0 below position 6 and 1 from there
        // on, not to plane types.
        mq6d_zrl_tree_freqs(dec->zrl_probs[t], w);
        mq6d_build_huffman_tree(&dec->zrl_trees[t], w, 9);
        build_lookup(&dec->zrl_trees[t], &dec->zrl_lookup[t]);
    }
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 2; k++)
            for (int b = 0; b < 6; b++) {
                mq6d_token_tree_freqs(dec->ac_probs[k][c][b], w);
                mq6d_build_huffman_tree(&dec->ac_trees[(c * 2 + k) * 6 + b], w, 12);
                build_lookup(&dec->ac_trees[(c * 2 + k) * 6 + b],
                             &dec->ac_lookup[(c * 2 + k) * 6 + b]);
            }
}

void mq6d_decode_tokens_huffman(Mq6Decoder* dec)
{
    // A local copy of the reader for the macroblock, as the boolean tokens keep theirs.
    Mq6TokenBits r = dec->huff_reader;
    for (uint32_t b = 0; b < 6; b++) decode_block(dec, &r, &dec->blocks[b], b < 4 ? 0 : 1);
    dec->huff_reader = r;
}
