// A scripted video decoder for FourCC "TSTV": each frame's first four bytes (little-endian)
// are its number n, and the whole picture is painted in scripted_video_colour(n), 32-bit
// RGB. Every decoded number is recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder_framework/dxv_interface.h"

inline constexpr uint32_t kScriptedFourcc = DXV_FOURCC('T', 'S', 'T', 'V');

inline uint32_t scripted_video_colour(uint32_t n)
{
    return 0x00102030u + (n & 0xff) * 0x010101u;
}

// With the pattern on, pixel (x, y) of picture n is scripted_video_pixel(n, x, y) instead:
// a picture whose rows differ shows a wrong pitch or a wrong stretch.
inline uint32_t scripted_video_pixel(uint32_t n, int32_t x, int32_t y)
{
    return (scripted_video_colour(n) + uint32_t(x) * 0x070300u + uint32_t(y) * 0x000509u) &
           0xFFFFFFu;
}
void scripted_video_set_pattern(bool on);

// Registers the decoder (again after an unregister); 0 or the registry's answer.
int scripted_video_register(void);
void scripted_video_unregister(void);
std::vector<uint32_t> scripted_video_decoded(void);
void scripted_video_reset(void);
// The frame bytes for number n.
std::vector<uint8_t> scripted_video_frame(uint32_t n, uint32_t size = 16);
