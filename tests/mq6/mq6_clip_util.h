// Key frames from our encoder with the reconstruction a decoder must make of them, and
// what a colour converter of the registry draws of such a picture (the whole frame at
// once, or field by field as an interlaced stream is drawn into packed outputs).
#pragma once

#include <cstdint>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "tools/mq6_enc/mq6e_picture.h"

struct Mq6KeyClipFrame {
    std::vector<uint8_t> bytes;
    Mq6EncPicture recon;
};

Mq6KeyClipFrame mq6_test_key_frame(int width, int height, int q_index, uint32_t seed,
                                   int interlaced = 0);

// The picture drawn with the registry's converter for type into rows of `pitch` bytes,
// the picture's top row first (the last buffer row). Fields: the two fields separately.
std::vector<uint8_t> mq6_test_expected_drawing(const Mq6EncPicture& pic, DxvSurfaceType type,
                                               int32_t pitch, bool fields);

// Every time stamp of the decoder moves a second on (at the given clock), so every
// measured duration is far over budget and the level choice turns post-processing off.
void mq6_test_slow_clock(uint32_t mhz);
void mq6_test_real_clock();

// A moving sequence: a key frame every `key_every` frames, inter frames between them
// (Huffman-coded tokens and the prediction loop filter as asked), with the picture a
// decoder must show after each.
struct Mq6MovingClip {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<bool> key;
    std::vector<Mq6EncPicture> recon;
};
Mq6MovingClip mq6_test_moving_clip(int width, int height, int frames, int key_every, int huffman,
                                   int loop_filter, int interlaced);
