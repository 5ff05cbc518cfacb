// Turning a macroblock's decoded levels into pixels: the per-block inverse transform
// chosen by coefficient count, then the reconstruction chosen by the macroblock's mode,
// written into the frame at new_base.
#pragma once

#include <cstdint>

struct Mq6Decoder;

void mq6d_idct_mb(Mq6Decoder* dec);
void mq6d_recon_intra_c(Mq6Decoder* dec);
// Modes 0 and 5 (the reference at the block's own place), and the modes with vectors.
void mq6d_recon_inter_nomv(Mq6Decoder* dec);
void mq6d_recon_inter_mv(Mq6Decoder* dec);

// A pixel plus a residual, formed on 16 bits: 0 when negative, 255 above.
static inline uint8_t mq6_clamp_sum16(int32_t sum)
{
    uint16_t s = (uint16_t)sum;
    if (s & 0xFF00) return (s & 0x8000) ? 0 : 255;
    return (uint8_t)s;
}
