#include "tools/mq6_enc/mq6e_random.h"

uint32_t mq6e_random_next(Mq6EncRandom *rng)
{
    // xorshift64*: small, seedable, the same sequence everywhere.
    uint64_t x = rng->state ? rng->state : 0x9E3779B97F4A7C15ull;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng->state = x;
    return (uint32_t)((x * 0x2545F4914F6CDD1Dull) >> 32);
}

uint32_t mq6e_random_below(Mq6EncRandom *rng, uint32_t n) { return n ? mq6e_random_next(rng) % n : 0; }

namespace {

bool chance(Mq6EncRandom *rng, int percent) { return (int)mq6e_random_below(rng, 100) < percent; }

int16_t random_level(Mq6EncRandom *rng, const Mq6EncRandomOptions *o)
{
    int mag;
    if (chance(rng, o->large_percent))
        mag = 5 + (int)mq6e_random_below(rng, chance(rng, 20) ? MQ6E_MAX_LEVEL - 4 : 80);
    else
        mag = 1 + (int)mq6e_random_below(rng, 4);
    return (int16_t)(chance(rng, 50) ? -mag : mag);
}

void random_updates(Mq6EncRandom *rng, int percent, uint8_t *flags, uint8_t *values, int n)
{
    for (int i = 0; i < n; i++) {
        flags[i] = chance(rng, percent);
        values[i] = (uint8_t)mq6e_random_below(rng, 128);
    }
}

} // namespace

void mq6e_random_key_frame(Mq6EncRandom *rng, const Mq6EncRandomOptions *o, Mq6EncFrame *f)
{
    mq6e_frame_defaults(f);
    f->q_index = (int)mq6e_random_below(rng, 64);
    f->version = (int)mq6e_random_below(rng, 9);
    f->profile = (int)mq6e_random_below(rng, 4);
    f->separate_partition = (int)mq6e_random_below(rng, 2);
    f->interlaced = chance(rng, 30);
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
    int p = o->update_percent;
    random_updates(rng, p, &f->dc_update[0][0], &f->dc_value[0][0], 2 * 11);
    f->scan_update = chance(rng, p);
    random_updates(rng, p, f->band_update, f->band_value, 64);
    for (auto &b : f->band_value)
        b &= 15;
    random_updates(rng, p, &f->zrl_update[0][0], &f->zrl_value[0][0], 2 * 14);
    random_updates(rng, p / 4, &f->ac_update[0][0][0][0], &f->ac_value[0][0][0][0], 3 * 2 * 6 * 11);
    f->field_prob = (int)mq6e_random_below(rng, 256);
    f->mbs.assign((size_t)f->mb_rows * f->mb_cols, Mq6EncMb{});
    for (Mq6EncMb &mb : f->mbs) {
        mb.mode = 1;
        mb.field = f->interlaced && chance(rng, 50);
        for (auto &block : mb.levels) {
            // Small absolute DC values keep the difference from any prediction codable.
            block[0] = chance(rng, 30) ? 0 : (int16_t)((int)mq6e_random_below(rng, 1001) - 500);
            for (int i = 1; i < 64; i++)
                block[i] = chance(rng, o->coef_percent) ? random_level(rng, o) : 0;
        }
    }
}
