/*
 * Draws a smooth sine pattern into a planar picture and codes it as a single key frame, with an
 * encoder made afresh in each call so that no coder state carries over from one frame to the next.
 */
#include "bench/mq6/mq6_bench_frames.h"

#include <cmath>

#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_picture.h"

std::vector<uint8_t> mq6_bench_key_frame(int width, int height, int q, int seed)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, width, height);
    // The swings add up to 110, so luma stays within 18 to 238 and does not wrap.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            p.y[(size_t)y * width + x] =
                (uint8_t)(128 + 90 * std::sin(x * 0.03 + seed) * std::cos(y * 0.05) +
                          20 * std::sin((x ^ y) * 0.3));
    for (size_t i = 0; i < p.u.size(); i++) {
        p.u[i] = (uint8_t)(128 + 40 * std::sin((double)i * 0.001 + seed));
        p.v[i] = (uint8_t)(128 + 40 * std::cos((double)i * 0.0013));
    }
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    mq6e_describe_key_picture(&p, q, &f);
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    mq6e_write_frame(&enc, &f, &bytes);
    return bytes;
}
