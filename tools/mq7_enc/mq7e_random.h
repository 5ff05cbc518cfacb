// Random but valid frame descriptions, for round trips, fuzz seeds and benchmarks.
#pragma once

#include <cstdint>

#include "tools/mq7_enc/mq7_enc.h"

struct Mq7EncRandomOptions {
    int key;
    int width, height;       // key frames
    int coef_percent;        // chance (0-100) that a coded block carries coefficients
    int max_coefs_per_block; // nonzero values in such a block, 1..16
    int large_coef_percent;  // chance that a value needs category tokens
    int syntax_variety;      // 0: plain frames; 1: segments, updates, custom scans, fades
};

// A deterministic generator state (xorshift).
struct Mq7EncRandom {
    uint32_t state;
};
uint32_t mq7e_random_next(Mq7EncRandom* rng);
int mq7e_random_below(Mq7EncRandom* rng, int n);

// Fills *frame with a description that mq7e_write_frame accepts for `enc` as it stands.
void mq7e_random_frame(const Mq7Encoder* enc, Mq7EncRandom* rng, const Mq7EncRandomOptions* opts,
                       Mq7EncFrame* frame);
