/*
 * Fills frame descriptions with values drawn from one seeded generator, so the same seed, options
 * and encoder state give the same frames. Both frame functions start from the defaults, draw the
 * header and the probability updates, then size the macroblock list and fill it. Each draw
 * advances the shared state, so adding, removing or moving one changes what existing seeds produce
 * from there on. Inter frames take their size, profile and interlacing from the encoder, which
 * must have its key frame first.
 */
#include "tools/mq6_enc/mq6e_random.h"

// A zero state is swapped for a constant because shifts and xors would keep it at zero for good.
// The product only shapes the returned upper 32 bits; the stored state is the value before
// multiplying.
uint32_t mq6e_random_next(Mq6EncRandom* rng)
{
    // xorshift64*: small, seedable, the same sequence everywhere.
    uint64_t x = rng->state ? rng->state : 0x9E3779B97F4A7C15ull;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng->state = x;
    return (uint32_t)((x * 0x2545F4914F6CDD1Dull) >> 32);
}

uint32_t mq6e_random_below(Mq6EncRandom* rng, uint32_t n)
{
    // An n of 0 gives 0 without dividing and without advancing the generator.
    return n ? mq6e_random_next(rng) % n : 0;
}

namespace {

bool chance(Mq6EncRandom* rng, int percent)
{
    // The draw is 0 to 99, so 0 percent never succeeds and 100 always does.
    return (int)mq6e_random_below(rng, 100) < percent;
}

int16_t random_level(Mq6EncRandom* rng, const Mq6EncRandomOptions* o)
{
    // The magnitude is 1 to 4, or for large levels 5 to 84, with one in five of those reaching up
    // to MQ6E_MAX_LEVEL. It is never 0, so a position picked for a level does carry one.
    int mag;
    if (chance(rng, o->large_percent))
        mag = 5 + (int)mq6e_random_below(rng, chance(rng, 20) ? MQ6E_MAX_LEVEL - 4 : 80);
    else
        mag = 1 + (int)mq6e_random_below(rng, 4);
    return (int16_t)(chance(rng, 50) ? -mag : mag);
}

void random_updates(Mq6EncRandom* rng, int percent, uint8_t* flags, uint8_t* values, int n)
{
    // The value is drawn even when its flag is off, which keeps the number of draws independent of
    // percent. Callers pass whole tables as flat arrays, so n must be the product of their
    // dimensions.
    for (int i = 0; i < n; i++) {
        flags[i] = chance(rng, percent);
        values[i] = (uint8_t)mq6e_random_below(rng, 128);
    }
}

void random_blocks(Mq6EncRandom* rng, const Mq6EncRandomOptions* o, Mq6EncMb* mb)
{
    for (auto& block : mb->levels) {
        // Small absolute DC values keep the difference from any prediction codable.
        block[0] = chance(rng, 30) ? 0 : (int16_t)((int)mq6e_random_below(rng, 1001) - 500);
        for (int i = 1; i < 64; i++)
            block[i] = chance(rng, o->coef_percent) ? random_level(rng, o) : 0;
    }
}

void random_coef_updates(Mq6EncRandom* rng, const Mq6EncRandomOptions* o, Mq6EncFrame* f)
{
    int p = o->update_percent;
    random_updates(rng, p, &f->dc_update[0][0], &f->dc_value[0][0], 2 * 11);
    f->scan_update = chance(rng, p);
    random_updates(rng, p, f->band_update, f->band_value, 64);
    // Values come as 0 to 127; the mask brings bands into 0 to 15.
    for (auto& b : f->band_value) b &= 15;
    random_updates(rng, p, &f->zrl_update[0][0], &f->zrl_value[0][0], 2 * 14);
    // Integer division: 20 percent becomes 5, and anything below 4 turns these updates off.
    random_updates(rng, p / 4, &f->ac_update[0][0][0][0], &f->ac_value[0][0][0][0], 3 * 2 * 6 * 11);
}

// Huffman tokens need a partition of their own above profile 0.
void random_token_coding(Mq6EncRandom* rng, int profile, Mq6EncFrame* f)
{
    f->separate_partition = (int)mq6e_random_below(rng, 2);
    f->huffman = chance(rng, 35);
    if (f->huffman && profile != 0) f->separate_partition = 1;
}

int16_t random_component(Mq6EncRandom* rng)
{
    return chance(rng, 20) ? 0 : (int16_t)((int)mq6e_random_below(rng, 255) - 127);
}

int16_t random_delta(Mq6EncRandom* rng)
{
    // Deltas are multiples of 4: mostly from the table, where three of nine entries are 0,
    // otherwise up to 4 * 127 = 508 before the sign.
    static const int16_t small[] = {0, 0, 0, 4, 8, 12, 16, 20, 24};
    int16_t d = chance(rng, 80) ? small[mq6e_random_below(rng, 9)]
                                : (int16_t)(4 * mq6e_random_below(rng, 128));
    return chance(rng, 50) ? (int16_t)-d : d;
}

} // namespace

void mq6e_random_inter_frame(Mq6EncRandom* rng, const Mq6EncRandomOptions* o, const Mq6Encoder* enc,
                             Mq6EncFrame* f)
{
    mq6e_frame_defaults(f);
    f->key = 0;
    f->q_index = (int)mq6e_random_below(rng, 64);
    random_token_coding(rng, enc->profile, f);
    f->golden_refresh = chance(rng, 30);
    f->loop_filter = chance(rng, 40);
    f->loop_filter_selector = chance(rng, 50);
    f->filter_settings = chance(rng, 50);
    f->adaptive_filter = chance(rng, 50);
    f->variance_bits = (int)mq6e_random_below(rng, 32);
    f->mv_threshold_bits = (int)mq6e_random_below(rng, 8);
    f->bicubic = chance(rng, 50);
    f->tap_set = (int)mq6e_random_below(rng, 16);
    for (int c = 0; c < 3; c++) {
        f->mode_vector_update[c] = chance(rng, 30);
        f->mode_vector_index[c] = (int)mq6e_random_below(rng, 16);
        f->mode_delta_update[c] = chance(rng, 20);
        for (auto& m : f->mode_deltas[c])
            for (auto& d : m) d = random_delta(rng);
    }
    random_updates(rng, o->update_percent, &f->mv_update[0][0], &f->mv_value[0][0], 2 * 17);
    random_coef_updates(rng, o, f);
    f->field_prob = (int)mq6e_random_below(rng, 256);
    f->mbs.assign((size_t)enc->mb_rows * enc->mb_cols, Mq6EncMb{});
    for (Mq6EncMb& mb : f->mbs) {
        mb.mode = (int)mq6e_random_below(rng, 10);
        // A progressive stream stops at the first operand and makes no draw here.
        mb.field = enc->interlaced && chance(rng, 50);
        // Braces fix the evaluation order from left to right, so the two components are drawn in
        // the same order with any compiler.
        mb.mv = Mq6EncMv{random_component(rng), random_component(rng)};
        // Block modes and vectors are filled in whatever mode the macroblock got.
        for (int b = 0; b < 4; b++) {
            static const int block_modes[4] = {0, 2, 3, 4};
            mb.block_modes[b] = block_modes[mq6e_random_below(rng, 4)];
            mb.block_mvs[b] = Mq6EncMv{random_component(rng), random_component(rng)};
        }
        random_blocks(rng, o, &mb);
    }
}

void mq6e_random_key_frame(Mq6EncRandom* rng, const Mq6EncRandomOptions* o, Mq6EncFrame* f)
{
    mq6e_frame_defaults(f);
    f->q_index = (int)mq6e_random_below(rng, 64);
    f->version = (int)mq6e_random_below(rng, 9);
    f->profile = (int)mq6e_random_below(rng, 4);
    f->separate_partition = (int)mq6e_random_below(rng, 2);
    f->interlaced = chance(rng, 30);
    // Gives 1 to max_mb_rows; a maximum of 0 still yields one row, as the draw is then 0.
    f->mb_rows = 1 + (int)mq6e_random_below(rng, (uint32_t)o->max_mb_rows);
    f->mb_cols = 1 + (int)mq6e_random_below(rng, (uint32_t)o->max_mb_cols);
    f->display_rows = f->mb_rows + (int)mq6e_random_below(rng, 3);
    f->display_cols = f->mb_cols + (int)mq6e_random_below(rng, 3);
    f->scaling_mode = (int)mq6e_random_below(rng, 4);
    f->adaptive_filter = chance(rng, 50);
    f->variance_bits = (int)mq6e_random_below(rng, 32);
    f->mv_threshold_bits = (int)mq6e_random_below(rng, 8);
    f->bicubic = chance(rng, 50);
    f->tap_set = (int)mq6e_random_below(rng, 16);
    random_coef_updates(rng, o, f);
    f->field_prob = (int)mq6e_random_below(rng, 256);
    f->mbs.assign((size_t)f->mb_rows * f->mb_cols, Mq6EncMb{});
    for (Mq6EncMb& mb : f->mbs) {
        mb.mode = 1;
        mb.field = f->interlaced && chance(rng, 50);
        random_blocks(rng, o, &mb);
    }
    // Must follow the profile draw, since Huffman tokens above profile 0 force separate_partition
    // to 1.
    random_token_coding(rng, f->profile, f);
}
