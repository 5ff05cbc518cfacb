/*
 * Writes the inter-frame side information with the bool encoder and keeps the encoder's copy of
 * the state that coding depends on. A key frame resets the statistics, vector probabilities and
 * grid. mq6e_check_inter has to accept a frame before it is written, because the writers use its
 * indices, deltas and modes unchecked. mq6e_write_mode_probs then prepares the Mq6EncModeCoder
 * that mq6e_write_mb_modes needs for each macroblock. A written macroblock leaves its mode and
 * vector in the grid, where later near-vector searches find them, so macroblocks must be written
 * in decoding order.
 */
#include "tools/mq6_enc/mq6e_inter.h"

#include <cstdlib>
#include <cstring>

#include "mq6_decoder/mq6_tables.h"

namespace {

enum { LONG_FLAG = 0, SIGN = 1, SHORT = 2, LONG = 9 };

// Gives 1 to 255 as long as x is at most y: prob(100, 300) is 25500 / 301 + 1 = 85, and x = 0
// still gives 1. x is the weight of the branch written as 0.
uint8_t prob(uint32_t x, uint32_t y)
{
    return (uint8_t)(255 * x / (y + 1) + 1);
}

void build_trees(const uint8_t stats[3][2][10], Mq6EncModeCoder* mc)
{
    for (int c = 0; c < 3; c++)
        for (int m = 0; m < 10; m++) {
            const uint8_t *pick = stats[c][0], *same = stats[c][1];
            // A heavier same weight gives a smaller value, as the repeat is written as 1: pick 10
            // and same 30 give 255 - 7650 / 41 = 69.
            mc->same[c][m] = (uint8_t)(255 - 255 * same[m] / (pick[m] + same[m] + 1));
            uint32_t w[10], total = 0;
            // The previous mode gets weight 0 because a repeat is coded before the tree is
            // entered.
            for (int j = 0; j < 10; j++) total += w[j] = j == m ? 0 : 100u * pick[j];
            uint8_t* q = mc->tree[c][m];
            q[0] = prob(w[0] + w[2] + w[3] + w[4], total);
            q[1] = prob(w[0] + w[2], w[0] + w[2] + w[3] + w[4]);
            q[2] = prob(w[1] + w[7], w[1] + w[5] + w[6] + w[7] + w[8] + w[9]);
            q[3] = prob(w[0], w[0] + w[2]);
            q[4] = prob(w[3], w[3] + w[4]);
            q[5] = prob(w[1], w[1] + w[7]);
            q[6] = prob(w[5] + w[6], w[5] + w[6] + w[8] + w[9]);
            q[7] = prob(w[5], w[5] + w[6]);
            q[8] = prob(w[8], w[8] + w[9]);
        }
}

// The literal in write_delta holds the magnitude divided by 4 in seven bits, so 127 * 4 = 508 is
// the limit.
bool codable_delta(int d)
{
    return d % 4 == 0 && d >= -508 && d <= 508;
}

void write_delta(Mq6BoolEncoder* be, int d)
{
    mq6e_bool_write(be, d != 0, 205);
    if (d == 0) return;
    mq6e_bool_write_half(be, d < 0);
    int a = std::abs(d);
    if (a == 8 || a == 4) {
        mq6e_bool_write(be, 0, 171);
        mq6e_bool_write(be, a == 4, 83);
        return;
    }
    mq6e_bool_write(be, 1, 171);
    bool literal = a != 12 && a != 16 && a != 20 && a != 24;
    mq6e_bool_write(be, literal, 199);
    if (literal) {
        mq6e_bool_write_literal(be, (uint32_t)a / 4, 7);
        return;
    }
    // Among 12, 16, 20 and 24 each bit rules out one value, and 24 is what remains: 20 is written
    // as 0, 0, 1.
    mq6e_bool_write(be, a == 12, 140);
    if (a == 12) return;
    mq6e_bool_write(be, a == 16, 125);
    if (a != 16) mq6e_bool_write(be, a == 20, 104);
}

uint8_t clamp_stat(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

void write_mode(Mq6BoolEncoder* be, const Mq6EncModeCoder* mc, int context, int mode)
{
    int prev = mc->last_mode;
    mq6e_bool_write(be, mode == prev, mc->same[context][prev]);
    if (mode == prev) return;
    const uint8_t* q = mc->tree[context][prev];
    // The splits here must match the sums in build_trees: modes 0, 2, 3 and 4 lie left, and q[0]
    // is their share.
    bool right = mode == 1 || mode >= 5;
    mq6e_bool_write(be, right, q[0]);
    if (!right) {
        bool high = mode >= 3;
        mq6e_bool_write(be, high, q[1]);
        if (high)
            mq6e_bool_write(be, mode == 4, q[4]);
        else
            mq6e_bool_write(be, mode == 2, q[3]);
        return;
    }
    bool golden = mode != 1 && mode != 7;
    mq6e_bool_write(be, golden, q[2]);
    if (!golden) {
        mq6e_bool_write(be, mode == 7, q[5]);
        return;
    }
    bool far = mode >= 8;
    mq6e_bool_write(be, far, q[6]);
    mq6e_bool_write(be, far ? mode == 9 : mode == 6, far ? q[8] : q[7]);
}

void write_component(Mq6BoolEncoder* be, const uint8_t* p, int d)
{
    int mag = std::abs(d);
    const uint8_t *s = p + SHORT, *l = p + LONG;
    mq6e_bool_write(be, mag >= 8, p[LONG_FLAG]);
    if (mag < 8) {
        mq6e_bool_write(be, mag >= 4, s[0]);
        if (mag < 4) {
            mq6e_bool_write(be, mag >= 2, s[1]);
            mq6e_bool_write(be, mag & 1, mag >= 2 ? s[3] : s[2]);
        } else {
            mq6e_bool_write(be, mag >= 6, s[4]);
            mq6e_bool_write(be, mag & 1, mag >= 6 ? s[6] : s[5]);
        }
    } else {
        for (int b = 0; b < 3; b++) mq6e_bool_write(be, (mag >> b) & 1, l[b]);
        for (int b = 7; b >= 4; b--) mq6e_bool_write(be, (mag >> b) & 1, l[b]);
        // With the top four bits all zero the magnitude is 8 to 15 and bit 3 must be 1, so it is
        // left out. For 13 the bits are 1, 0, 1, four zeros and no bit 3.
        if (mag & 0xF0) mq6e_bool_write(be, (mag >> 3) & 1, l[3]);
    }
    if (mag) mq6e_bool_write(be, d < 0, p[SIGN]);
}

struct Near {
    // Place in the search order where nearest was found, or 12 when nothing was; a zero vector
    // below then stands for none.
    int index;
    Mq6EncMv nearest, near;
};

bool zero(Mq6EncMv v)
{
    return v.x == 0 && v.y == 0;
}

Near find_near(const Mq6Encoder* enc, int cell, int reference)
{
    int cols = enc->mb_cols + 6;
    Near n = {12, {0, 0}, {0, 0}};
    for (int i = 0; i < 12; i++) {
        int at = cell + mq6_near_mv_offsets[i][0] * cols + mq6_near_mv_offsets[i][1];
        if (mq6_mode_ref[enc->grid_modes[at]] == reference && !zero(enc->grid_mvs[at])) {
            n.index = i;
            n.nearest = enc->grid_mvs[at];
            break;
        }
    }
    // Starts after the nearest hit and takes the next vector that differs from it; with no hit the
    // start is 13 and the loop does not run.
    for (int j = n.index + 1; j < 12; j++) {
        int at = cell + mq6_near_mv_offsets[j][0] * cols + mq6_near_mv_offsets[j][1];
        Mq6EncMv v = enc->grid_mvs[at];
        if (mq6_mode_ref[enc->grid_modes[at]] == reference && !zero(v) &&
            !(v.x == n.nearest.x && v.y == n.nearest.y)) {
            n.near = v;
            break;
        }
    }
    return n;
}

bool write_mv(Mq6Encoder* enc, Mq6BoolEncoder* be, const Near& n, Mq6EncMv v)
{
    // Only a vector from the first two search positions serves as predictor; otherwise the vector
    // itself is coded.
    Mq6EncMv pred = n.index < 2 ? n.nearest : Mq6EncMv{0, 0};
    int dx = v.x - pred.x, dy = v.y - pred.y;
    if (std::abs(dx) > 255 || std::abs(dy) > 255) {
        enc->error = "vector more than 255 from its predictor";
        return false;
    }
    write_component(be, enc->mv_probs[0], dx);
    write_component(be, enc->mv_probs[1], dy);
    return true;
}

// Rounds a quarter of the sum to the nearest integer with halves away from zero: 6 gives 2 and -6
// gives -2.
int16_t chroma_quarter(int s)
{
    return (int16_t)(s >= 0 ? (s + 2) >> 2 : (s + 1) >> 2);
}

// Seven bits give even probabilities up to 254, and 0 becomes 1 so that no probability is zero.
uint8_t coded(uint8_t v)
{
    return v ? (uint8_t)(2 * v) : 1;
}

} // namespace

void mq6e_inter_key_reset(Mq6Encoder* enc, int mb_rows, int mb_cols)
{
    std::memcpy(enc->mode_stats, mq6_mode_stats_default, sizeof enc->mode_stats);
    std::memcpy(enc->mv_probs, mq6_mv_default_probs, sizeof enc->mv_probs);
    enc->mb_rows = mb_rows;
    enc->mb_cols = mb_cols;
    // Three extra cells on each side let the search look past the picture's edges. They keep their
    // zero vectors, which find_near passes over.
    size_t cells = (size_t)(mb_rows + 6) * (mb_cols + 6);
    enc->grid_modes.assign(cells, 1);
    enc->grid_mvs.assign(cells, Mq6EncMv{0, 0});
}

bool mq6e_check_inter(Mq6Encoder* enc, const Mq6EncFrame* f)
{
    for (int c = 0; c < 3; c++) {
        if (f->mode_vector_update[c] &&
            (f->mode_vector_index[c] < 0 || f->mode_vector_index[c] > 15)) {
            enc->error = "mode statistics vector index outside 0..15";
            return false;
        }
        if (f->mode_delta_update[c])
            for (int m = 0; m < 10; m++)
                for (int k = 0; k < 2; k++)
                    if (!codable_delta(f->mode_deltas[c][m][k])) {
                        enc->error = "mode statistics delta that cannot be coded";
                        return false;
                    }
    }
    for (const Mq6EncMb& mb : f->mbs) {
        if (mb.mode < 0 || mb.mode > 9) {
            enc->error = "macroblock mode outside 0..9";
            return false;
        }
        if (mb.mode == 7)
            for (int b : mb.block_modes)
                if (b != 0 && b != 2 && b != 3 && b != 4) {
                    enc->error = "block mode that is not 0, 2, 3 or 4";
                    return false;
                }
    }
    return true;
}

void mq6e_write_mode_probs(Mq6Encoder* enc, const Mq6EncFrame* f, Mq6BoolEncoder* be,
                           Mq6EncModeCoder* mc)
{
    for (int c = 0; c < 3; c++) {
        mq6e_bool_write(be, f->mode_vector_update[c] ? 1 : 0, 174);
        if (f->mode_vector_update[c]) {
            mq6e_bool_write_literal(be, (uint32_t)f->mode_vector_index[c], 4);
            // The vector is loaded before the deltas are added, and the result stays in the
            // encoder as the base for later updates.
            std::memcpy(enc->mode_stats[c], mq6_mode_vectors[c][f->mode_vector_index[c]],
                        sizeof enc->mode_stats[c]);
        }
        mq6e_bool_write(be, f->mode_delta_update[c] ? 1 : 0, 254);
        if (f->mode_delta_update[c])
            for (int m = 0; m < 10; m++) {
                write_delta(be, f->mode_deltas[c][m][0]);
                // The first delta of a pair belongs to the repeat weight, row 1, and the second to
                // row 0, in the order they are written.
                enc->mode_stats[c][1][m] =
                    clamp_stat(enc->mode_stats[c][1][m] + f->mode_deltas[c][m][0]);
                write_delta(be, f->mode_deltas[c][m][1]);
                enc->mode_stats[c][0][m] =
                    clamp_stat(enc->mode_stats[c][0][m] + f->mode_deltas[c][m][1]);
            }
    }
    // Built only after all updates are in; the first macroblock is then coded as if mode 0 came
    // before it.
    build_trees(enc->mode_stats, mc);
    mc->last_mode = 0;
}

void mq6e_write_mv_probs(Mq6Encoder* enc, const Mq6EncFrame* f, Mq6BoolEncoder* be)
{
    auto one = [&](int c, int i) {
        mq6e_bool_write(be, f->mv_update[c][i] ? 1 : 0, mq6_mv_update_probs[c][i]);
        if (f->mv_update[c][i]) {
            mq6e_bool_write_literal(be, f->mv_value[c][i] & 127u, 7);
            enc->mv_probs[c][i] = coded(f->mv_value[c][i] & 127u);
        }
    };
    for (int c = 0; c < 2; c++) {
        one(c, LONG_FLAG);
        one(c, SIGN);
    }
    // Both components go through one group before the next group starts, so merging the loops
    // would change the stream order.
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 7; i++) one(c, SHORT + i);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 8; i++) one(c, LONG + i);
}

namespace {

bool same(Mq6EncMv a, Mq6EncMv b)
{
    return a.x == b.x && a.y == b.y;
}

// The cheaper mode that gives a coded vector without coding it, when there is one.
int near_choice(int mode, Mq6EncMv v, const Near& last, const Near& golden)
{
    if (mode == 2 && zero(v)) return 0;
    if (mode == 6 && zero(v)) return 5;
    const Near& n = mode == 2 ? last : golden;
    if ((mode == 2 || mode == 6) && !zero(n.nearest) && same(v, n.nearest))
        return mode == 2 ? 3 : 8;
    if ((mode == 2 || mode == 6) && !zero(n.near) && same(v, n.near)) return mode == 2 ? 4 : 9;
    return mode;
}

} // namespace

bool mq6e_write_mb_modes(Mq6Encoder* enc, Mq6EncModeCoder* mc, Mq6BoolEncoder* be, int r, int c,
                         const Mq6EncMb& mb, bool choose_near, Mq6EncMv out[6], int* mode_out)
{
    int cell = (r + 3) * (enc->mb_cols + 6) + c + 3;
    Near last = find_near(enc, cell, 1);
    // 0 when two different vectors were found, 2 when only one was, 1 when none.
    int context = !zero(last.near) ? 0 : last.index < 12 ? 2 : 1;
    int mode = mb.mode;
    if (choose_near) mode = near_choice(mode, mb.mv, last, find_near(enc, cell, 2));
    *mode_out = mode;
    write_mode(be, mc, context, mode);
    mc->last_mode = mode;
    enc->grid_modes[(size_t)cell] = (uint8_t)mode;
    Mq6EncMv v = {0, 0};
    if (mode == 7) {
        // All four block modes go out before the first vector; 0, 2, 3 and 4 become the two-bit
        // codes 0 to 3.
        for (int b = 0; b < 4; b++) {
            int m = mb.block_modes[b];
            static const int code[5] = {0, 0, 1, 2, 3};
            mq6e_bool_write_half(be, code[m] >> 1);
            mq6e_bool_write_half(be, code[m] & 1);
        }
        int sx = 0, sy = 0;
        for (int b = 0; b < 4; b++) {
            Mq6EncMv bv = {0, 0};
            switch (mb.block_modes[b]) {
            case 2:
                // Each block with its own vector uses the same macroblock predictor, not the
                // vector of the block before it.
                if (!write_mv(enc, be, last, mb.block_mvs[b])) return false;
                bv = mb.block_mvs[b];
                break;
            case 3: bv = last.nearest; break;
            case 4: bv = last.near; break;
            default: break;
            }
            out[b] = bv;
            sx += bv.x;
            sy += bv.y;
        }
        out[4] = out[5] = Mq6EncMv{chroma_quarter(sx), chroma_quarter(sy)};
        // Later searches see only the fourth block's vector of a split macroblock.
        enc->grid_mvs[(size_t)cell] = out[3];
        return true;
    }
    switch (mode) {
    case 2:
        if (!write_mv(enc, be, last, mb.mv)) return false;
        v = mb.mv;
        break;
    case 3: v = last.nearest; break;
    case 4: v = last.near; break;
    case 6:
    case 8:
    case 9: {
        Near golden = find_near(enc, cell, 2);
        if (mode == 6) {
            if (!write_mv(enc, be, golden, mb.mv)) return false;
            v = mb.mv;
        } else {
            v = mode == 8 ? golden.nearest : golden.near;
        }
        break;
    }
    default: break;
    }
    // Modes 0, 1 and 5 get here with a zero vector, so neighbours skip them when searching.
    enc->grid_mvs[(size_t)cell] = v;
    for (int b = 0; b < 6; b++) out[b] = v;
    return true;
}
