// Shared helpers of the MQ6 suite: the global set-up, decoders started for a size, frames
// copied into buffers of their exact length (so a read past them is a sanitizer finding),
// and the capture of every macroblock's levels through the decoder's hook.
#pragma once

#include <cstdint>
#include <vector>

#include "mq6_decoder/mq6_decoder.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_picture.h"

void mq6_test_global_init();

struct Mq6DecoderHandle {
    Mq6Decoder* dec = nullptr;
    Mq6DecoderHandle(int32_t width, int32_t height);
    ~Mq6DecoderHandle();
    Mq6Decoder* operator->() const { return dec; }
};

// Decodes from a heap copy of exactly the frame's bytes.
int mq6_test_decode(Mq6Decoder* dec, const std::vector<uint8_t>& frame);

struct Mq6CapturedMb {
    uint32_t row, column, field;
    int16_t levels[6][64]; // zigzag order, as the description gives them
    uint32_t counts[6];
    uint32_t mode;
    uint32_t block_modes[6];
    Mq6Mv mvs[6];
};

struct Mq6Capture {
    std::vector<Mq6CapturedMb> mbs;
    void attach(Mq6Decoder* dec);
};

// The visible picture of a frame buffer.
Mq6EncPicture mq6_test_picture_of(const Yv12Buffer* frame);

// A smooth picture with some texture, the same for every run.
Mq6EncPicture mq6_test_make_picture(int width, int height, uint32_t seed);
