// xac audio streams for our AVI-family muxer: frames from the signal encoder packed as
// blocks of wave format tag 0x500 (one frame per block) or 0x501 (length-prefixed frames),
// with the 16 extra format bytes the decoder's adapter reads.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/avi_mux/avi_mux.h"

// framesPerBlock 1 writes tag 0x500, more writes tag 0x501 (the last block may be short).
avi_mux_stream xacEncAviStream(const std::vector<std::vector<uint8_t>>& frames, uint16_t channels,
                               uint32_t sampleRate, uint16_t framesPerBlock);

// A tone clip's xac stream: seconds of a 440 Hz tone at a quarter of full scale.
avi_mux_stream xacEncToneStream(int seconds, uint16_t channels, uint32_t sampleRate,
                                uint16_t framesPerBlock);
