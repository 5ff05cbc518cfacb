// Writes a random MQ7 stream from our encoder's syntax layer, each frame preceded by its
// length as a little-endian 16-bit (or, with --u32, 32-bit) word: fuzz seeds and test input.
//   mq7_enc_stream OUT SEED WIDTH HEIGHT FRAMES KEY_INTERVAL [--u32]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/mq7_enc/mq7_enc.h"
#include "tools/mq7_enc/mq7e_random.h"

// One encoder and one generator serve the whole run, so each frame is drawn against the state its
// predecessors left. Returns 2 for bad arguments and 1 when a file or frame fails.
int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s OUT SEED WIDTH HEIGHT FRAMES KEY_INTERVAL [--u32]\n",
                     argv[0]);
        return 2;
    }
    bool wide = argc > 7 && std::strcmp(argv[7], "--u32") == 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal seeds.
    Mq7EncRandom rng{(uint32_t)std::strtoul(argv[2], nullptr, 0)};
    int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    int frames = std::atoi(argv[5]), key_interval = std::atoi(argv[6]);
    // Text that is no number reads as 0 and is refused here, before fopen can truncate an existing
    // file.
    if (width < 1 || width > 4095 || height < 1 || height > 4095 || frames < 1 ||
        key_interval < 1) {
        std::fprintf(stderr, "bad size or count\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    Mq7Encoder enc;
    mq7e_init(&enc);
    for (int n = 0; n < frames; n++) {
        Mq7EncRandomOptions o{};
        // Frame 0 is always a key frame; an interval of 3 makes 0, 3 and 6 keys.
        o.key = n % key_interval == 0;
        o.width = width;
        o.height = height;
        o.coef_percent = 30;
        o.max_coefs_per_block = 6;
        o.large_coef_percent = 10;
        o.syntax_variety = 1;
        Mq7EncFrame f;
        mq7e_random_frame(&enc, &rng, &o, &f);
        std::vector<uint8_t> bytes;
        if (mq7e_write_frame(&enc, &f, &bytes) != MQ7E_OK) {
            std::fprintf(stderr, "frame %d: %s\n", n, enc.error);
            return 1;
        }
        // Checked before the prefix is written, so the file never gets a truncated length.
        if (!wide && bytes.size() > 0xFFFF) {
            std::fprintf(stderr, "frame %d too long for a 16-bit length\n", n);
            return 1;
        }
        // Lowest byte first: 300 bytes give 44, 1, 0, 0, of which the short form writes the first
        // two.
        uint8_t len[4] = {(uint8_t)bytes.size(), (uint8_t)(bytes.size() >> 8),
                          (uint8_t)(bytes.size() >> 16), (uint8_t)(bytes.size() >> 24)};
        std::fwrite(len, 1, wide ? 4 : 2, out);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
    }
    // Buffered data may reach the file only now, so a failed close counts as a failed run.
    return std::fclose(out) == 0 ? 0 : 1;
}
