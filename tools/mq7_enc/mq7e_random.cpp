/*
 * Builds random frame descriptions from a single 32-bit generator state. mq7e_random_frame settles
 * frame kind and size, lets random_header fill the frame-level fields, then goes through the
 * macroblocks in index order, picking modes, vectors and coefficients. The choices all draw from
 * the same state, so adding, removing or moving a draw changes everything after it for a given
 * seed. In inter frames each macroblock must be committed to the predictor before the next one is
 * predicted. The encoder is only read, for its key state, scan and macroblock dimensions and by
 * the predictor.
 */
#include "tools/mq7_enc/mq7e_random.h"

#include <cstring>

#include "mq7_decoder/mq7_tables.h"

uint32_t mq7e_random_next(Mq7EncRandom* rng)
{
    // Xorshift maps zero to zero, so a zero state would return zeros forever. The constant stands
    // in for it, and the three steps cannot turn a nonzero value into zero.
    uint32_t x = rng->state ? rng->state : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng->state = x;
    return x;
}

// Yields 0..n-1. For n of zero or less it returns 0 without drawing, so the state does not
// advance.
int mq7e_random_below(Mq7EncRandom* rng, int n)
{
    return n > 0 ? (int)(mq7e_random_next(rng) % (uint32_t)n) : 0;
}

// Draws 0..99, so 0 percent never succeeds and 100 always does. A draw is used up in both cases.
static bool chance(Mq7EncRandom* rng, int percent)
{
    return mq7e_random_below(rng, 100) < percent;
}

// Width in bits of the values of each segment feature: 7 bits gives 0..127. A width of 0 marks a
// feature without values.
static const int segment_value_bits[4] = {7, 6, 0, 8};

// Needs f->key set beforehand. Many values are drawn even when their flag is off, but "vary &&
// chance(...)" skips the draw when vary is false, so plain and varied frames diverge from the same
// seed.
static void random_header(const Mq7Encoder* enc, Mq7EncRandom* rng, const Mq7EncRandomOptions* o,
                          Mq7EncFrame* f)
{
    bool vary = o->syntax_variety > 0;
    for (int s = 0; s < 4; s++) {
        Mq7EncSegmentFeature& seg = f->segments[s];
        seg.enabled = vary && chance(rng, 30);
        seg.present_prob = mq7e_random_below(rng, 256);
        for (int k = 0; k < 3; k++) {
            seg.tree_prob_coded[k] = chance(rng, 50);
            seg.tree_probs[k] = mq7e_random_below(rng, 256);
        }
        for (int k = 0; k < 4; k++) {
            // For the feature of width 0 both expressions stop before drawing, leaving the flag
            // false and the value 0.
            seg.value_coded[k] = segment_value_bits[s] && chance(rng, 60);
            seg.values[k] = segment_value_bits[s]
                                ? (uint32_t)mq7e_random_below(rng, 1 << segment_value_bits[s])
                                : 0;
        }
    }
    f->q_index = mq7e_random_below(rng, 128);
    for (int i = 0; i < 5; i++) {
        f->q_update[i] = vary && chance(rng, 25);
        f->q_indices[i] = mq7e_random_below(rng, 128);
    }
    f->golden_refresh = !f->key && chance(rng, 20);
    f->fade = vary && chance(rng, 10);
    // 0..255 less 128 gives the signed byte range, -128..127.
    f->fade_alpha = mq7e_random_below(rng, 256) - 128;
    f->fade_beta = mq7e_random_below(rng, 256) - 128;
    f->filter_type = chance(rng, 30);
    f->custom_scan = vary && chance(rng, 20);
    // Entry 0 stays 0. The others keep their own position about 70% of the time and otherwise take
    // any of 0..15, so entries can repeat and the scan need not be a permutation.
    f->scan_values[0] = 0;
    for (int p = 1; p < 16; p++)
        f->scan_values[p] = (uint8_t)(chance(rng, 70) ? p : mq7e_random_below(rng, 16));
    f->filter_level = mq7e_random_below(rng, 64);
    f->sharpness = mq7e_random_below(rng, 8);
    // Only flagged entries get a new coef_values; the rest keep whatever the frame object already
    // held, so the flags must be cleared first.
    std::memset(f->coef_update, 0, sizeof f->coef_update);
    if (vary)
        for (int t = 0; t < 4; t++)
            for (int b = 0; b < 8; b++)
                for (int c = 0; c < 3; c++)
                    for (int k = 0; k < 11; k++)
                        if (chance(rng, 2)) {
                            f->coef_update[t][b][c][k] = 1;
                            // 1 + 0..254 gives 1..255, which keeps a probability from being zero.
                            // The intra, last and mode probabilities below use the same form.
                            f->coef_values[t][b][c][k] = (uint8_t)(1 + mq7e_random_below(rng, 255));
                        }
    f->prob_intra = 1 + mq7e_random_below(rng, 255);
    f->prob_last = 1 + mq7e_random_below(rng, 255);
    f->ymode_update = vary && chance(rng, 20);
    for (auto& p : f->ymode_probs) p = (uint8_t)(1 + mq7e_random_below(rng, 255));
    f->uv_mode_update = vary && chance(rng, 20);
    for (auto& p : f->uv_mode_probs) p = (uint8_t)(1 + mq7e_random_below(rng, 255));
    for (int comp = 0; comp < 2; comp++)
        for (int k = 0; k < 17; k++) {
            f->mv_update[comp][k] = vary && chance(rng, 5);
            f->mv_values[comp][k] = (uint8_t)mq7e_random_below(rng, 128);
        }
    (void)enc;
}

// Returns best plus an even offset in each component, so each keeps the parity of best. A range of
// 8 draws 0..15, shifts it to -7..8 and doubles it to -14..16.
static Mq7EncMv random_delta(Mq7EncRandom* rng, Mq7EncMv best)
{
    // The second draw happens only if the first fails, giving about 80% range 8, 14% range 64 and
    // 6% range 256.
    int range = chance(rng, 80) ? 8 : chance(rng, 70) ? 64 : 256;
    int dr = mq7e_random_below(rng, 2 * range) - range + 1;
    int dc = mq7e_random_below(rng, 2 * range) - range + 1;
    // Only range 256 can exceed the limit: it yields -255..256, and 256 is cut to 255.
    if (dr > 255) dr = 255;
    if (dc > 255) dc = 255;
    Mq7EncMv v;
    v.row = (int16_t)(best.row + 2 * dr);
    v.col = (int16_t)(best.col + 2 * dc);
    return v;
}

static int16_t random_value(Mq7EncRandom* rng, const Mq7EncRandomOptions* o)
{
    int a;
    if (chance(rng, o->large_coef_percent)) {
        int cat = mq7e_random_below(rng, 6);
        // The base plus a random number of the category's extra-bit width covers the category's
        // whole span.
        a = mq7_token_categories[cat].base +
            mq7e_random_below(rng, 1 << mq7_token_categories[cat].bits);
    } else {
        a = 1 + mq7e_random_below(rng, 4);
    }
    return (int16_t)(chance(rng, 50) ? -a : a);
}

// Clears the 16 coefficients, then places up to n values at scan positions from first on. Two
// draws may hit the same coefficient and the later one wins, so n is an upper limit.
static void random_block(Mq7EncRandom* rng, const Mq7EncRandomOptions* o, const int32_t* scan,
                         int first, int16_t* c)
{
    std::memset(c, 0, 16 * sizeof(int16_t));
    if (!chance(rng, o->coef_percent)) return;
    int n = 1 + mq7e_random_below(rng, o->max_coefs_per_block);
    for (int k = 0; k < n; k++) {
        // Mostly early positions, as quantised residuals tend to be.
        int span = 16 - first;
        // With first = 1 the span is 15 and the early choice covers positions 1..6; with first = 0
        // it covers 0..5.
        int pos = first + (chance(rng, 70) ? mq7e_random_below(rng, span < 6 ? span : 6)
                                           : mq7e_random_below(rng, span));
        c[scan[pos]] = random_value(rng, o);
    }
}

void mq7e_random_frame(const Mq7Encoder* enc, Mq7EncRandom* rng, const Mq7EncRandomOptions* o,
                       Mq7EncFrame* f)
{
    // An inter frame takes its scan, dimensions and predictor from the encoder, so a key frame is
    // forced until the encoder has one.
    f->key = o->key || !enc->have_key;
    f->width = o->width;
    f->height = o->height;
    f->hscale = mq7e_random_below(rng, 4);
    f->vscale = mq7e_random_below(rng, 4);
    random_header(enc, rng, o, f);

    int32_t scan[16];
    // Coefficients must be placed with the scan this frame will use: the zigzag for a key frame,
    // otherwise the encoder's current one. A custom scan replaces entries 1..15, so scan_values[3]
    // = 5 makes scan[3] equal mq7_zigzag[5].
    std::memcpy(scan, f->key ? mq7_zigzag : enc->scan, sizeof scan);
    if (f->custom_scan)
        for (int p = 1; p < 16; p++) scan[p] = mq7_zigzag[f->scan_values[p]];

    // Rounds up to whole macroblocks: 176x144 gives 11 by 9, and a width of 177 gives 12 columns.
    int rows = f->key ? (f->height + 15) / 16 : enc->mb_rows;
    int cols = f->key ? (f->width + 15) / 16 : enc->mb_cols;
    f->mbs.assign((size_t)rows * cols, Mq7EncMb{});
    Mq7EncPredictor pred;
    if (!f->key) mq7e_predict_begin(enc, &pred);
    for (int n = 0; n < rows * cols; n++) {
        Mq7EncMb& mb = f->mbs[(size_t)n];
        for (int s = 0; s < 4; s++) {
            mb.segment_present[s] = (uint8_t)chance(rng, 50);
            mb.segment_index[s] = (uint8_t)mq7e_random_below(rng, 4);
        }
        // In inter frames about 30% of macroblocks get reference 0. The others split three to one
        // between references 1 and 2.
        mb.ref_frame = f->key                           ? 0
                       : mq7e_random_below(rng, 10) < 3 ? 0
                       : mq7e_random_below(rng, 4)      ? 1
                                                        : 2;
        if (mb.ref_frame == 0) {
            mb.y_mode = mq7e_random_below(rng, 5);
            mb.uv_mode = mq7e_random_below(rng, 4);
            for (auto& m : mb.sub_modes) m = (uint8_t)mq7e_random_below(rng, 10);
        } else {
            Mq7EncMv nearest, nearby, best;
            mq7e_predict_mvs(&pred, n, &nearest, &nearby, &best);
            // Relies on the five inter modes being numbered consecutively from MQ7_MB_NEAREST; the
            // fifth lands in the default case.
            mb.y_mode = MQ7_MB_NEAREST + mq7e_random_below(rng, 5);
            switch (mb.y_mode) {
            case MQ7_MB_NEAREST: mb.mv = nearest; break;
            case MQ7_MB_NEAR: mb.mv = nearby; break;
            case MQ7_MB_ZERO: mb.mv = Mq7EncMv{0, 0}; break;
            case MQ7_MB_NEW: mb.mv = random_delta(rng, best); break;
            default:
                mb.partitioning = mq7e_random_below(rng, 4);
                // Partitions are filled in ascending order because the neighbour lookup receives
                // mb with the vectors of the earlier partitions already in it.
                for (int j = 0; j < mq7_mbsplit_count[mb.partitioning]; j++) {
                    mb.part_modes[j] = MQ7_SUB_LEFT + mq7e_random_below(rng, 4);
                    mb.part_mvs[j] =
                        mb.part_modes[j] == MQ7_SUB_NEW
                            ? random_delta(rng, best)
                            : mq7e_partition_neighbour_mv(&pred, n, &mb, j, mb.part_modes[j]);
                }
            }
            mq7e_predict_commit(&pred, n, &mb);
        }
        // Intra macroblocks of an inter frame are committed too, since later macroblocks are
        // predicted from this state. Key frames skip it because pred was never begun.
        if (!f->key && mb.ref_frame == 0) mq7e_predict_commit(&pred, n, &mb);
        // With a block 24 present, luma blocks 0..15 start at scan position 1. Chroma blocks
        // 16..23 start at 0 either way, and block 24 itself uses the plain zigzag even under a
        // custom scan.
        bool has_y2 = mb.y_mode != MQ7_MB_SUBBLOCKS;
        if (has_y2) random_block(rng, o, mq7_zigzag, 0, mb.coeffs[24]);
        for (int b = 0; b < 24; b++)
            random_block(rng, o, scan, b < 16 && has_y2 ? 1 : 0, mb.coeffs[b]);
    }
}
