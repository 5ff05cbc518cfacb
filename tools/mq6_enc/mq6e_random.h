// Random frame descriptions for round-trip tests and the fuzz corpus: header fields,
// probability updates, field flags, modes, vectors and block levels drawn from a seeded
// generator, kept within what the syntax can code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/mq6_enc/mq6_enc.h"

struct Mq6EncRandom {
    uint64_t state;
};

uint32_t mq6e_random_next(Mq6EncRandom* rng);
// 0..n-1
uint32_t mq6e_random_below(Mq6EncRandom* rng, uint32_t n);

struct Mq6EncRandomOptions {
    int max_mb_rows = 4, max_mb_cols = 4;
    int coef_percent = 30;   // chance that an AC position carries a level
    int large_percent = 10;  // chance that such a level is large
    int update_percent = 20; // chance that a probability or band is updated
};

void mq6e_random_key_frame(Mq6EncRandom* rng, const Mq6EncRandomOptions* o, Mq6EncFrame* f);

// An inter frame for the stream the encoder has written so far (its key frame's size and
// layout). Vectors stay within +-127, so every difference to a predictor is codable.
void mq6e_random_inter_frame(Mq6EncRandom* rng, const Mq6EncRandomOptions* o, const Mq6Encoder* enc,
                             Mq6EncFrame* f);
