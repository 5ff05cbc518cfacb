// Writes the demo clip: a few seconds of a 440 Hz PCM tone (16-bit stereo, 44100 Hz) in
// blocks of 100 ms, as an AVI file made by our muxer.
//
//   demo_clip OUT.avi [SECONDS]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/avi_mux/avi_mux.h"

int main(int argc, char** argv)
{
    const char* usage = "usage: demo_clip OUT.avi [SECONDS]   (SECONDS 1 to 600, default 3)\n";
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", usage);
        return 0;
    }
    if (argc < 2 || argc > 3 || argv[1][0] == '-') {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    int seconds = 3;
    if (argc > 2) {
        char* end = nullptr;
        const long n = std::strtol(argv[2], &end, 10);
        if (!*argv[2] || *end || n < 1 || n > 600) {
            std::fprintf(stderr, "demo_clip: SECONDS must be 1 to 600\n%s", usage);
            return 2;
        }
        seconds = int(n);
    }
    const uint32_t rate = 44100;
    const uint32_t frames_per_block = rate / 10;
    const int blocks = seconds * 10;
    avi_mux_stream a = avi_mux_audio(1, 2, rate, blocks, frames_per_block * 4, frames_per_block);
    a.bits_per_sample = 16;
    a.block_align = 4;
    a.avg_bytes_per_sec = rate * 4;
    uint64_t n = 0;
    for (avi_mux_frame& f : a.frames) {
        f.bytes.resize(frames_per_block * 4);
        for (uint32_t i = 0; i < frames_per_block; i++, n++) {
            double v = std::sin(2.0 * M_PI * 440.0 * double(n) / rate) * 0.25;
            int16_t s = int16_t(std::lrint(v * 32767.0));
            for (int c = 0; c < 2; c++) {
                f.bytes[i * 4 + c * 2] = uint8_t(s & 0xff);
                f.bytes[i * 4 + c * 2 + 1] = uint8_t((s >> 8) & 0xff);
            }
        }
        f.size = uint32_t(f.bytes.size());
        f.key = true;
    }
    avi_mux_options opt;
    int rv = avi_mux_write_file(argv[1], opt, {a});
    if (rv != 0) {
        std::fprintf(stderr, "demo_clip: cannot write %s (%d)\n", argv[1], rv);
        return 1;
    }
    return 0;
}
