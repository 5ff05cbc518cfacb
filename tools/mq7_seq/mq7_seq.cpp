// Makes an MQ7 test clip from generated pictures and writes it as an AVI-family file.
//   mq7_seq OUT.avi SCENE WIDTH HEIGHT FRAMES [--q N] [--key N] [--golden N] [--rate N]
//           [--fourcc MQ70|QELV] [--variety] [--segments] [--layouts]
// SCENE: gradient, edges, moving or noise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"

// Returns 2 so that callers can pass it on as the exit status for bad arguments, distinct from 1
// for a failed encode or write.
static int usage(const char* argv0)
{
    std::fprintf(
        stderr,
        "usage: %s OUT.avi gradient|edges|moving|noise WIDTH HEIGHT FRAMES [--q N] [--key N]\n"
        "       [--golden N] [--rate N] [--fourcc MQ70|QELV] [--variety] [--segments] "
        "[--layouts]\n",
        argv0);
    return 2;
}

// Checks the arguments, encodes the whole clip in memory and only then writes it, so bad arguments
// or a failed encode leave the output path untouched.
int main(int argc, char** argv)
{
    if (argc < 6) return usage(argv[0]);
    static const char* scenes[MQ7_SCENE_COUNT] = {"gradient", "edges", "moving", "noise"};
    int scene = -1;
    for (int s = 0; s < MQ7_SCENE_COUNT; s++)
        if (std::strcmp(argv[2], scenes[s]) == 0) scene = s;
    // atoi gives 0 for text that is not a number, which the minimum of 1 below rejects.
    int width = std::atoi(argv[3]), height = std::atoi(argv[4]), count = std::atoi(argv[5]);
    if (scene < 0 || width < 1 || width > 4095 || height < 1 || height > 4095 || count < 1)
        return usage(argv[0]);
    Mq7PictureOptions opt;
    int rate = 30;
    char fourcc[5] = "MQ70";
    for (int i = 6; i < argc; i++) {
        std::string a = argv[i];
        // An option that needs a value but comes last matches no branch and ends in the usage
        // text. --fourcc also demands exactly four characters, so the copy leaves the terminator
        // in fourcc[4] intact.
        bool more = i + 1 < argc;
        if (a == "--q" && more)
            opt.q_index = std::atoi(argv[++i]);
        else if (a == "--key" && more)
            opt.key_interval = std::atoi(argv[++i]);
        else if (a == "--golden" && more)
            opt.golden_interval = std::atoi(argv[++i]);
        else if (a == "--rate" && more)
            rate = std::atoi(argv[++i]);
        else if (a == "--fourcc" && more && std::strlen(argv[i + 1]) == 4)
            std::memcpy(fourcc, argv[++i], 4);
        else if (a == "--variety")
            opt.variety = 1;
        else if (a == "--segments")
            opt.segments = 1;
        else if (a == "--layouts")
            opt.layouts = 1;
        else
            return usage(argv[0]);
    }
    // Checked after the loop, so the defaults and the last of any repeated options are what count.
    if (opt.q_index < 0 || opt.q_index > 127 || opt.key_interval < 1 || rate < 1)
        return usage(argv[0]);
    std::vector<Mq7EncodedFrame> frames;
    if (mq7e_encode_sequence(scene, width, height, count, &opt, &frames) != MQ7E_OK) {
        std::fprintf(stderr, "encoding failed\n");
        return 1;
    }
    avi_mux_stream s;
    s.video = true;
    s.fourcc = avi_mux_fourcc(fourcc);
    s.handler = s.fourcc;
    s.width = width;
    s.height = height;
    // One full-size luma plane plus two quarter-size chroma planes: 176x144 gives 38016 bytes. The
    // largest accepted size still fits in an int before the division.
    s.size_image = (uint32_t)(width * height * 3 / 2);
    // Rate over scale is the frame rate, so a scale of 1 makes it whole frames per second.
    s.rate = (uint32_t)rate;
    s.scale = 1;
    for (auto& f : frames) {
        avi_mux_frame af;
        // The size has to be read before the bytes are moved out of f, which leaves the encoded
        // list without its data.
        af.size = (uint32_t)f.bytes.size();
        af.key = f.key;
        af.bytes = std::move(f.bytes);
        s.frames.push_back(std::move(af));
    }
    avi_mux_options mo;
    int rc = avi_mux_write_file(argv[1], mo, {s});
    if (rc != 0) {
        std::fprintf(stderr, "%s: cannot write the file (%d)\n", argv[1], rc);
        return 1;
    }
    return 0;
}
