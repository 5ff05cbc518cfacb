// Key-frame pictures for our MQ6 test encoder: a forward DCT and quantiser that turn a
// YV12 picture into the levels of a frame description, and the reconstruction a decoder
// makes of them (through the decoder's own inverse transforms, which the tests pin on
// worked values first).
#pragma once

#include <cstdint>
#include <vector>

#include "tools/mq6_enc/mq6_enc.h"

// Planes without borders, rows in the order of the frame buffer: width x height luma,
// half size chroma. Width and height are multiples of 16.
struct Mq6EncPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
};

void mq6e_picture_alloc(Mq6EncPicture* p, int width, int height);

// Fills f's macroblock counts and levels (progressive, intra) from the picture at q_index;
// the other fields of f are left as they are. MQ6E_ERR_INVALID for a size that is no
// multiple of 16 or above 4080.
int mq6e_describe_key_picture(const Mq6EncPicture* src, int q_index, Mq6EncFrame* f);

// The picture the decoder reconstructs from f's levels, with the per-block coefficient
// counts that mq6e_write_frame reported.
void mq6e_reconstruct_key(const Mq6EncFrame* f, const std::vector<uint32_t>& counts,
                          Mq6EncPicture* out);

// Orthonormal 8x8 DCT of raster values (pixels less 128, or a residual), in zigzag order,
// and its quantisation to levels at q_index.
void mq6e_forward_dct(const int32_t values[64], double out_zigzag[64]);
void mq6e_quantise(const double coef[64], int q_index, int16_t levels[64]);
// The residual a decoder makes of a block's levels (zigzag order) with its count.
void mq6e_block_residual(const int16_t levels[64], int q_index, uint32_t count,
                         int16_t residual[64]);

// Peak signal-to-noise ratio of b against a over all three planes, in dB.
double mq6e_psnr(const Mq6EncPicture* a, const Mq6EncPicture* b);
