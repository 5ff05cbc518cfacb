// Speex test media made with libspeex's own encoder: constant-bit-rate packets of a test
// signal in any of the three modes, mono or in-band stereo, with the wave format's extra
// bytes (2 bytes, then the 80-byte stream header) and the block align (the packet size), as
// a file or stream of the Speex wave format carries them. The reference decode is libspeex
// used directly, as a player that reads the header's frames per packet would use it.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/avi_mux/avi_mux.h"

struct speex_enc_stream {
    int mode = 0; // 0 narrow-, 1 wide-, 2 ultra-wide-band
    int channels = 1;
    int rate = 8000;
    int frame_size = 160; // samples per channel of one frame
    int frames_per_packet = 1;
    uint16_t block_align = 0;   // bytes of every packet
    std::vector<uint8_t> extra; // what the wave format carries behind its fixed fields
    std::vector<std::vector<uint8_t>> packets;
};

// The mode's sample rate: 8000, 16000 or 32000.
int speex_enc_mode_rate(int mode);

// A test tone of `samples` sample frames at the rate, interleaved for two channels (the
// channels differ in level and pitch, so that the stereo image is not centred).
std::vector<int16_t> speex_enc_signal(int rate, int channels, int samples, int seed = 0);

// Encodes pcm (interleaved) at the quality, constant bit rate. Sample frames behind the last
// whole packet are left out. 0, or -1 when the mode or channel count is not one libspeex
// has, or when packets of one quality came out of different sizes.
int speex_enc_encode(int mode, int channels, int quality, int frames_per_packet,
                     const std::vector<int16_t>& pcm, speex_enc_stream* out);

// libspeex's decode of the packets with the perceptual enhancement on: frames_per_packet
// frames of every packet, spread to stereo for two channels.
std::vector<int16_t> speex_enc_reference_decode(const speex_enc_stream& s);

// The packets as an audio stream of our muxer: packets_per_block to a chunk, the stream
// header counting samples per chunk; whole blocks only.
avi_mux_stream speex_enc_avi_stream(const speex_enc_stream& s, int packets_per_block);
