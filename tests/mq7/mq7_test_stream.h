// Small MQ7 streams for the decoder's tests: a key frame of blocky intra macroblocks (each
// with its own DC and a few AC values) and inter frames that keep the picture and add small
// changes, written by our syntax encoder.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "mq7_decoder/mq7_tables.h"
#include "tools/mq7_enc/mq7_enc.h"

struct Mq7TestStreamOptions {
    int width = 64, height = 48;
    int frames = 3;
    int filter_level = 20;
    int sharpness = 0;
    int filter_type = 0;
    int q_index = 30;
    int hscale = 0, vscale = 0;
    uint32_t seed = 1;
    int inter_filter_level = -1; // -1: the same as the key frame
};

inline std::vector<std::vector<uint8_t>> mq7_test_stream(const Mq7TestStreamOptions& o)
{
    std::mt19937 rng(o.seed);
    Mq7Encoder enc;
    mq7e_init(&enc);
    std::vector<std::vector<uint8_t>> frames;
    int rows = (o.height + 15) / 16, cols = (o.width + 15) / 16;
    for (int n = 0; n < o.frames; n++) {
        Mq7EncFrame f{};
        f.key = n == 0;
        f.width = o.width;
        f.height = o.height;
        f.hscale = o.hscale;
        f.vscale = o.vscale;
        f.q_index = o.q_index;
        f.prob_intra = 128;
        f.prob_last = 128;
        f.filter_type = o.filter_type;
        f.filter_level = n > 0 && o.inter_filter_level >= 0 ? o.inter_filter_level : o.filter_level;
        f.sharpness = o.sharpness;
        f.mbs.assign((size_t)rows * cols, Mq7EncMb{});
        for (Mq7EncMb& mb : f.mbs) {
            mb.ref_frame = f.key ? 0 : 1;
            mb.y_mode = f.key ? (int)MQ7_MB_DC : (int)MQ7_MB_ZERO;
            mb.uv_mode = 0;
            int spread = f.key ? 60 : 4;
            mb.coeffs[24][0] = (int16_t)((int)(rng() % (2 * spread + 1)) - spread);
            mb.coeffs[24][1] = (int16_t)((int)(rng() % 5) - 2);
            for (int b = 0; b < 16; b++)
                if (rng() % 3 == 0) mb.coeffs[b][1 + rng() % 3] = (int16_t)((int)(rng() % 7) - 3);
            for (int b = 16; b < 24; b++)
                mb.coeffs[b][0] = (int16_t)((int)(rng() % (spread + 1)) - spread / 2);
        }
        std::vector<uint8_t> out;
        if (mq7e_write_frame(&enc, &f, &out) != MQ7E_OK) return {};
        frames.push_back(out);
    }
    return frames;
}
