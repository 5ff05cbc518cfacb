/*
 * Turns a frame's token blocks into Huffman codes in a bit partition. Each call first rebuilds its
 * code tables from the encoder's current probabilities, then goes through the blocks once in the
 * order given. For each plane type it keeps two counters, one for blocks whose DC a sent run
 * already covers and one for blocks whose AC is covered. Both must be lowered block by block,
 * because a covered part writes no bits at all. One coefficient count is appended per block,
 * whichever path it takes.
 */
#include "tools/mq6_enc/mq6e_huffman.h"

#include <cstdlib>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_huffman.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

struct Codes {
    uint32_t bits[12];
    int len[12];
};

// An odd child is a leaf whose symbol is child >> 1, an even one gives the index of the next slot.
// The first branch taken ends up as the highest of the len bits: left, right, right gives 011.
void walk(const Mq6HuffTree& t, uint16_t child, uint32_t bits, int len, Codes* c)
{
    if (child & 1) {
        c->bits[child >> 1] = bits;
        c->len[child >> 1] = len;
        return;
    }
    walk(t, t.slots[child >> 1][0], bits << 1, len + 1, c);
    walk(t, t.slots[child >> 1][1], bits << 1 | 1, len + 1, c);
}

Codes token_codes(const uint8_t* probs, bool run_tree)
{
    uint32_t w[12];
    Mq6HuffTree t;
    if (run_tree) {
        mq6d_zrl_tree_freqs(probs, w);
        mq6d_build_huffman_tree(&t, w, 9);
    } else {
        mq6d_token_tree_freqs(probs, w);
        mq6d_build_huffman_tree(&t, w, 12);
    }
    Codes c{};
    walk(t, t.slots[0][0], 0, 1, &c);
    walk(t, t.slots[0][1], 1, 1, &c);
    return c;
}

struct Writer {
    Mq6BitWriter* out;
    Codes dc[2], zrl[2], ac[3][2][4]; // kind, plane type, band
    void put(const Codes& c, int s) { mq6e_bits_put(out, c.bits[s], c.len[s]); }
    void bits(uint32_t v, int n) { mq6e_bits_put(out, v, n); }
    // Codes 0 to 73 in four ranges: 0 and 1 directly, 2 to 5, 6 to 9, and 10 to 73 with six bits.
    // A count of 12 is written as 3, 1 and then 2.
    void run_count(int n)
    {
        if (n < 2) {
            bits((uint32_t)n, 2);
        } else if (n < 6) {
            bits(2, 2);
            bits((uint32_t)n - 2, 2);
        } else if (n < 10) {
            bits(3, 2);
            bits(0, 1);
            bits((uint32_t)n - 6, 2);
        } else {
            bits(3, 2);
            bits(1, 1);
            bits((uint32_t)n - 10, 6);
        }
    }
    // A signed level as its symbol, extra bits and sign; returns the next token kind.
    int level(const Codes& c, int v)
    {
        uint32_t m = (uint32_t)std::abs(v);
        // Magnitudes 1 to 4 are their own symbols; larger ones start at symbol 10 and step down to
        // the one whose base they reach.
        int s = m <= 4 ? (int)m : 10;
        while (s > 5 && m < mq6_token_table[s - 5].base) s--;
        put(c, s);
        if (s >= 5) bits(m - mq6_token_table[s - 5].base, (int)mq6_token_table[s - 5].extra_bits);
        bits(v < 0 ? 1 : 0, 1);
        return m < 2 ? 1 : 2;
    }
};

enum { SYM_ZERO = 0, SYM_EOB = 11, MAX_RUN = 73 };

// How many blocks after j of the same plane type pass the test, one after another.
template <typename Test>
int following(const std::vector<Mq6EncTokenBlock>& blocks, size_t j, Test test)
{
    int n = 0;
    for (size_t k = j + 1; k < blocks.size() && n < MAX_RUN; k++) {
        if (blocks[k].plane_type != blocks[j].plane_type) continue;
        if (!test(blocks[k])) break;
        n++;
    }
    return n;
}

} // namespace

void mq6e_write_huffman_tokens(const Mq6Encoder* enc, const std::vector<Mq6EncTokenBlock>& blocks,
                               Mq6BitWriter* out, std::vector<uint32_t>* counts)
{
    Writer w;
    w.out = out;
    for (int t = 0; t < 2; t++) {
        w.dc[t] = token_codes(enc->dc_probs[t], false);
        w.zrl[t] = token_codes(enc->zrl_probs[t], true);
        for (int k = 0; k < 3; k++)
            for (int b = 0; b < 4; b++) w.ac[k][t][b] = token_codes(enc->ac_probs[t][k][b], false);
    }
    int dc_run[2] = {0, 0}, ac_run[2] = {0, 0};
    for (size_t j = 0; j < blocks.size(); j++) {
        const Mq6EncTokenBlock& b = blocks[j];
        int t = b.plane_type, kind = 0;
        bool empty = b.dc_delta == 0 && b.last_nonzero == 0;
        if (dc_run[t] > 0) {
            // An earlier run counted this DC: nothing is written and kind stays 0 for the first AC
            // token.
            dc_run[t]--;
        } else if (empty && ac_run[t] == 0) {
            // A block with nothing in it ends at its DC; pending AC runs would not count it.
            w.put(w.dc[t], SYM_EOB);
            counts->push_back(enc->eob_limit[0]);
            continue;
        } else if (b.dc_delta == 0) {
            w.put(w.dc[t], SYM_ZERO);
            dc_run[t] =
                following(blocks, j, [](const Mq6EncTokenBlock& k) { return k.dc_delta == 0; });
            w.run_count(dc_run[t]);
        } else {
            kind = w.level(w.dc[t], b.dc_delta);
        }
        if (ac_run[t] > 0) {
            ac_run[t]--;
            counts->push_back(enc->eob_limit[1]);
            continue;
        }
        int i = 1;
        // Stays in force when the last level is at index 63, since the loop then finishes without
        // an end symbol.
        uint32_t count = enc->eob_limit[63];
        while (i < 64) {
            const Codes& c = w.ac[kind][t][mq6_band_map_huffman[i]];
            if (i > b.last_nonzero) {
                w.put(c, SYM_EOB);
                // Only an end at the first AC position carries a count of further blocks without
                // AC.
                if (i == 1) {
                    ac_run[t] = following(
                        blocks, j, [](const Mq6EncTokenBlock& k) { return k.last_nonzero == 0; });
                    w.run_count(ac_run[t]);
                }
                count = enc->eob_limit[i];
                break;
            }
            if (b.scan[i] == 0) {
                // The scan stops at last_nonzero at the latest, which holds a level, because i has
                // not passed it.
                int k = i;
                while (b.scan[k] == 0) k++;
                int run = k - i;
                w.put(c, SYM_ZERO);
                const Codes& z = w.zrl[i < 6 ? 0 : 1];
                if (run <= 8) {
                    w.put(z, run - 1);
                } else {
                    // A run of 12 becomes symbol 8 and the value 3; the longest, 62, leaves 53 and
                    // fits six bits.
                    w.put(z, 8);
                    w.bits((uint32_t)(run - 9), 6);
                }
                i = k;
                kind = 0;
                continue;
            }
            kind = w.level(c, b.scan[i]);
            i++;
        }
        counts->push_back(count);
    }
}
