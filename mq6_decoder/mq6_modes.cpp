/*
 * Reads macroblock modes and motion vectors from the first bool partition. Once per frame,
 * mq6d_read_mode_probs updates the mode statistics and turns them into tree probabilities, and
 * mq6d_read_mv_probs updates the vector probabilities. Then mq6d_decode_modes_mvs searches the
 * neighbours, whose result selects the mode context, reads the mode and derives the vectors. It
 * stores mode and vector per cell, where the searches of later macroblocks find them.
 */
#include "mq6_decoder/mq6_modes.h"

#include <cstring>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

inline uint32_t bit(Mq6Decoder* dec, uint32_t p)
{
    return mq6_bool_decode(&dec->bool_first, p);
}
inline uint32_t half(Mq6Decoder* dec)
{
    return mq6_bool_decode_half(&dec->bool_first);
}
inline uint32_t literal(Mq6Decoder* dec, int32_t n)
{
    return mq6_bool_read_literal(&dec->bool_first, n);
}

// Deltas reach 508 either way, so the sum is held to a byte: 250 + 16 gives 255 and 5 - 8 gives 0.
uint8_t clamp_stat(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Chance of the zero branch with weight x out of y. As x is at most y, the result stays within 1
// to 255, and an empty branch still gets 1: 300 of 1000 gives 76 + 1 = 77.
uint8_t tree_prob(uint32_t x, uint32_t y)
{
    return (uint8_t)(255 * x / (y + 1) + 1);
}

inline bool is_zero(Mq6Mv v)
{
    return v.x == 0 && v.y == 0;
}
inline bool same_mv(Mq6Mv a, Mq6Mv b)
{
    return a.x == b.x && a.y == b.y;
}

uint8_t read_mv_prob(Mq6Decoder* dec)
{
    uint32_t v = literal(dec, 7);
    return (uint8_t)(v ? 2 * v : 1);
}

// Short magnitudes, 0 to 7, come from a three-level tree: bits 1, 0, 1 give 4 + 1 = 5. Long ones
// are 8 to 255. A sign is read only when the magnitude is not zero.
int32_t read_component(Mq6Decoder* dec, const uint8_t* p)
{
    const uint8_t *s = p + MQ6_MV_SHORT, *l = p + MQ6_MV_LONG;
    int32_t mag;
    if (!bit(dec, p[MQ6_MV_LONG_FLAG])) {
        if (!bit(dec, s[0]))
            mag = !bit(dec, s[1]) ? (int32_t)bit(dec, s[2]) : 2 + (int32_t)bit(dec, s[3]);
        else
            mag = !bit(dec, s[4]) ? 4 + (int32_t)bit(dec, s[5]) : 6 + (int32_t)bit(dec, s[6]);
    } else {
        // The high bits come before bit 3 because they decide whether it is coded at all. Low bits
        // 101 with no high bit set give 13 without a further read.
        mag = 0;
        for (int b = 0; b < 3; b++) mag |= (int32_t)bit(dec, l[b]) << b;
        for (int b = 7; b >= 4; b--) mag |= (int32_t)bit(dec, l[b]) << b;
        // Long magnitudes below 16 are at least 8, so bit 3 is only coded above 15.
        if (mag & 0xF0)
            mag |= (int32_t)bit(dec, l[3]) << 3;
        else
            mag |= 8;
    }
    if (mag && bit(dec, p[MQ6_MV_SIGN])) mag = -mag;
    return mag;
}

// The quarter of a sum, rounded half away from zero.
int16_t chroma_quarter(int32_t s)
{
    // A sum of -6 gives -5 >> 2 = -2, and 6 gives 8 >> 2 = 2.
    return (int16_t)(s >= 0 ? (s + 2) >> 2 : (s + 1) >> 2);
}

} // namespace

// Deltas are multiples of 4. The small steps up to 24 have short codes of their own, and the 7-bit
// literal reaches the rest, up to 127 * 4.
int32_t mq6d_read_mode_delta(Mq6Decoder* dec)
{
    if (!bit(dec, 205)) return 0;
    int32_t s = half(dec) ? -1 : 1;
    if (!bit(dec, 171)) return bit(dec, 83) ? 4 * s : 8 * s;
    if (bit(dec, 199)) return (int32_t)literal(dec, 7) * 4 * s;
    if (bit(dec, 140)) return 12 * s;
    if (bit(dec, 125)) return 16 * s;
    return bit(dec, 104) ? 20 * s : 24 * s;
}

void mq6d_build_mode_trees(Mq6Decoder* dec)
{
    for (int c = 0; c < 3; c++) {
        const uint8_t *pick = dec->mode_stats[c][0], *same = dec->mode_stats[c][1];
        for (int m = 0; m < 10; m++) {
            // Chance that the mode differs from the previous one, since a zero bit means no
            // repeat. With same 60 and pick 39 it is 255 - 15300 / 100 = 102.
            dec->mode_same_probs[c][m] = (uint8_t)(255 - 255 * same[m] / (pick[m] + same[m] + 1));
            uint32_t w[10], total = 0;
            for (int j = 0; j < 10; j++) {
                // Mode m itself weighs nothing, as a repeat is coded before the tree. The factor
                // 100 softens the +1 in tree_prob's divisor: 1 of 2 would give 86, while 100 of
                // 200 gives 127.
                w[j] = j == m ? 0 : 100u * pick[j];
                total += w[j];
            }
            uint8_t* q = dec->mode_tree_probs[c][m];
            // Each node weighs its zero branch against the whole node. The grouping must mirror
            // the walk in mq6d_read_mb_mode, or the two disagree on what a bit means.
            q[0] = tree_prob(w[0] + w[2] + w[3] + w[4], total);
            q[1] = tree_prob(w[0] + w[2], w[0] + w[2] + w[3] + w[4]);
            q[2] = tree_prob(w[1] + w[7], w[1] + w[5] + w[6] + w[7] + w[8] + w[9]);
            q[3] = tree_prob(w[0], w[0] + w[2]);
            q[4] = tree_prob(w[3], w[3] + w[4]);
            q[5] = tree_prob(w[1], w[1] + w[7]);
            q[6] = tree_prob(w[5] + w[6], w[5] + w[6] + w[8] + w[9]);
            q[7] = tree_prob(w[5], w[5] + w[6]);
            q[8] = tree_prob(w[8], w[8] + w[9]);
        }
    }
}

void mq6d_read_mode_probs(Mq6Decoder* dec)
{
    for (int c = 0; c < 3; c++) {
        if (bit(dec, 174)) {
            uint32_t v = literal(dec, 4);
            std::memcpy(dec->mode_stats[c], mq6_mode_vectors[c][v], sizeof dec->mode_stats[c]);
        }
        // Deltas apply on top of a vector loaded just above, and for each mode the repeat count is
        // read before the pick count.
        if (bit(dec, 254)) {
            for (int m = 0; m < 10; m++) {
                uint8_t& same = dec->mode_stats[c][1][m];
                same = clamp_stat(same + mq6d_read_mode_delta(dec));
                uint8_t& pick = dec->mode_stats[c][0][m];
                pick = clamp_stat(pick + mq6d_read_mode_delta(dec));
            }
        }
    }
    mq6d_build_mode_trees(dec);
}

// A first bit of 1 repeats the previous mode. Otherwise the tree decides: bits 1, 0, 1 through
// q[0], q[2] and q[5] give mode 7.
uint32_t mq6d_read_mb_mode(Mq6Decoder* dec, uint32_t previous, uint32_t context)
{
    if (bit(dec, dec->mode_same_probs[context][previous])) return previous;
    const uint8_t* q = dec->mode_tree_probs[context][previous];
    if (!bit(dec, q[0])) {
        if (!bit(dec, q[1])) return 2 * bit(dec, q[3]);
        return 3 + bit(dec, q[4]);
    }
    if (!bit(dec, q[2])) return bit(dec, q[5]) ? 7 : 1;
    if (!bit(dec, q[6])) return 5 + bit(dec, q[7]);
    return 8 + bit(dec, q[8]);
}

uint32_t mq6d_read_block_mode(Mq6Decoder* dec)
{
    static const uint8_t modes[4] = {0, 2, 3, 4};
    // Separate statements fix the read order, which a single expression would leave open. Bits 0
    // and 1 select mode 2.
    uint32_t a = half(dec);
    uint32_t b = half(dec);
    return modes[2 * a + b];
}

void mq6d_find_near_mvs(Mq6Decoder* dec, uint32_t row, uint32_t column, int32_t reference,
                        uint32_t* context)
{
    int32_t base = (int32_t)(row * dec->mb_cols + column);
    // Index 12 means no neighbour qualified. The second loop then has nothing to visit and both
    // vectors stay zero.
    Mq6NearMvs found = {12, {0, 0}, {0, 0}};
    for (int i = 0; i < 12; i++) {
        int32_t cell = base + dec->near_mv_offsets[i];
        if (mq6_mode_ref[dec->mb_modes[cell] < 10 ? dec->mb_modes[cell] : 1] == reference &&
            !is_zero(dec->mb_mvs[cell])) {
            found.nearest = dec->mb_mvs[cell];
            found.index = i;
            break;
        }
    }
    for (int j = found.index + 1; j < 12; j++) {
        int32_t cell = base + dec->near_mv_offsets[j];
        Mq6Mv v = dec->mb_mvs[cell];
        if (mq6_mode_ref[dec->mb_modes[cell] < 10 ? dec->mb_modes[cell] : 1] == reference &&
            !is_zero(v) && !same_mv(v, found.nearest)) {
            found.near = v;
            break;
        }
    }
    // Only the search for reference 1 sets the context: 0 with two distinct vectors, 2 with one, 1
    // with none. Other searches leave it untouched.
    if (reference == 1) {
        dec->near_last = found;
        *context = !is_zero(found.near) ? 0 : found.index < 12 ? 2 : 1;
    } else {
        dec->near_golden = found;
    }
}

void mq6d_read_mv(Mq6Decoder* dec, Mq6Mv* out, uint32_t mode)
{
    const Mq6NearMvs& n = mode == 2 ? dec->near_last : dec->near_golden;
    // The nearest vector predicts only when it came from the first two neighbours. A nearest of
    // (12, -4) at index 1 with components 3 and -2 gives (15, -6); at index 5 the result is (3,
    // -2).
    Mq6Mv pred = n.index < 2 ? n.nearest : Mq6Mv{0, 0};
    out->x = (int16_t)(pred.x + read_component(dec, dec->mv_probs[0]));
    out->y = (int16_t)(pred.y + read_component(dec, dec->mv_probs[1]));
}

void mq6d_read_mv_probs(Mq6Decoder* dec, uint8_t)
{
    // Three passes, each over both components, follow the stream order, so they cannot be merged
    // into one loop.
    for (int c = 0; c < 2; c++) {
        if (bit(dec, mq6_mv_update_probs[c][MQ6_MV_LONG_FLAG]))
            dec->mv_probs[c][MQ6_MV_LONG_FLAG] = read_mv_prob(dec);
        if (bit(dec, mq6_mv_update_probs[c][MQ6_MV_SIGN]))
            dec->mv_probs[c][MQ6_MV_SIGN] = read_mv_prob(dec);
    }
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 7; i++)
            if (bit(dec, mq6_mv_update_probs[c][MQ6_MV_SHORT + i]))
                dec->mv_probs[c][MQ6_MV_SHORT + i] = read_mv_prob(dec);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 8; i++)
            if (bit(dec, mq6_mv_update_probs[c][MQ6_MV_LONG + i]))
                dec->mv_probs[c][MQ6_MV_LONG + i] = read_mv_prob(dec);
}

void mq6d_decode_modes_mvs(Mq6Decoder* dec, uint32_t row, uint32_t column)
{
    uint32_t context = 1;
    mq6d_find_near_mvs(dec, row, column, 1, &context);
    uint32_t mode = mq6d_read_mb_mode(dec, dec->last_mode < 10 ? dec->last_mode : 0, context);
    uint32_t cell = row * dec->mb_cols + column;
    dec->mb_modes[cell] = (uint8_t)mode;
    dec->last_mode = mode;
    dec->mb_mode = mode;
    Mq6BlockDesc* b = dec->blocks;
    if (mode == 7) {
        // All four block modes precede the first vector in the stream, hence two loops.
        for (int i = 0; i < 4; i++) b[i].mode = mq6d_read_block_mode(dec);
        b[4].mode = b[5].mode = 7;
        int32_t sx = 0, sy = 0;
        for (int i = 0; i < 4; i++) {
            Mq6Mv v = {0, 0};
            if (b[i].mode == 3)
                v = dec->near_last.nearest;
            else if (b[i].mode == 4)
                v = dec->near_last.near;
            else if (b[i].mode == 2)
                mq6d_read_mv(dec, &v, 2);
            b[i].mv = v;
            sx += v.x;
            sy += v.y;
        }
        // The last luma block's vector stands for the whole macroblock in later neighbour
        // searches.
        dec->mb_mvs[cell] = b[3].mv;
        b[4].mv = b[5].mv = Mq6Mv{chroma_quarter(sx), chroma_quarter(sy)};
        return;
    }
    Mq6Mv v = {0, 0};
    switch (mode) {
    case 2: mq6d_read_mv(dec, &v, 2); break;
    case 3: v = dec->near_last.nearest; break;
    case 4: v = dec->near_last.near; break;
    case 6:
    case 8:
    case 9:
        // This search waits until the mode calls for it, so near_golden is not refreshed by other
        // macroblocks.
        mq6d_find_near_mvs(dec, row, column, 2, &context);
        if (mode == 6)
            mq6d_read_mv(dec, &v, 6);
        else
            v = mode == 8 ? dec->near_golden.nearest : dec->near_golden.near;
        break;
    default: break;
    }
    // Stored even when zero, so that an earlier frame's vector in this cell cannot pass for a
    // neighbour's.
    dec->mb_mvs[cell] = v;
    for (int i = 0; i < 6; i++) {
        b[i].mode = mode;
        b[i].mv = v;
    }
}
