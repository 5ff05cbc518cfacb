// A scripted video decoder for FourCC "TSTV": each frame's first four bytes (little-endian)
// are its number n, and the whole picture is painted in scripted_video_colour(n), 32-bit
// RGB. Every decoded number is recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder_framework/dxv_interface.h"

inline constexpr uint32_t kScriptedFourcc = DXV_FOURCC('T', 'S', 'T', 'V');

inline uint32_t scripted_video_colour(uint32_t n) { return 0x00102030u + (n & 0xff) * 0x010101u; }

// Registers the decoder (again after an unregister); 0 or the registry's answer.
int scripted_video_register(void);
void scripted_video_unregister(void);
std::vector<uint32_t> scripted_video_decoded(void);
void scripted_video_reset(void);
// The frame bytes for number n.
std::vector<uint8_t> scripted_video_frame(uint32_t n, uint32_t size = 16);
