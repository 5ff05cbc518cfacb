// Writes the demo clip as an AVI file made by our muxer: a few seconds of MQ7 video from
// our encoder (a textured disc moving over a textured background, 320 x 240 at 15 pictures
// a second) beside a 440 Hz tone (stereo, 44100 Hz) coded by our xac encoder, or with
// --pcm as 16-bit PCM in blocks of 100 ms.
//
//   demo_clip OUT.avi [SECONDS] [--pcm]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "tools/xac_enc/xac_enc_avi.h"

namespace {

// The tone coded as xac, one frame per block.
avi_mux_stream xac_audio(int seconds)
{
    return xacEncToneStream(seconds, 2, 44100, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: demo_clip OUT.avi [SECONDS] [--pcm]   (SECONDS 1 to 600, default 3;\n"
                        "       --pcm writes the tone as 16-bit PCM in place of xac)\n";
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", usage);
        return 0;
    }
    const bool pcm = argc > 2 && std::strcmp(argv[argc - 1], "--pcm") == 0;
    const int plain_args = argc - (pcm ? 1 : 0);
    if (plain_args < 2 || plain_args > 3 || argv[1][0] == '-') {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    int seconds = 3;
    if (plain_args > 2) {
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
    if (!pcm)
        a = xac_audio(seconds);
    const int width = 320, height = 240, picture_rate = 15;
    Mq7PictureOptions eo;
    eo.q_index = 24;
    std::vector<Mq7EncodedFrame> pictures;
    if (mq7e_encode_sequence(MQ7_SCENE_MOVING, width, height, seconds * picture_rate, &eo, &pictures) != MQ7E_OK) {
        std::fprintf(stderr, "demo_clip: the video could not be encoded\n");
        return 1;
    }
    avi_mux_stream v = avi_mux_video("MQ70", width, height, picture_rate, 1, int(pictures.size()), 0, 1);
    v.size_image = uint32_t(width * height * 3 / 2);
    for (size_t i = 0; i < pictures.size(); i++) {
        v.frames[i].size = uint32_t(pictures[i].bytes.size());
        v.frames[i].key = pictures[i].key;
        v.frames[i].bytes = std::move(pictures[i].bytes);
    }
    avi_mux_options opt;
    int rv = avi_mux_write_file(argv[1], opt, {v, a});
    if (rv != 0) {
        std::fprintf(stderr, "demo_clip: cannot write %s (%d)\n", argv[1], rv);
        return 1;
    }
    return 0;
}
