// Writes MQ6 streams for fuzz corpora and experiments, each frame preceded by its length
// as a little-endian 16-bit word (the frame fuzz target's input format).
//
//   mq6_enc_stream random SEED FRAMES OUT        a key frame, then random inter frames
//   mq6_enc_stream moving W H FRAMES FLAGS OUT   a moving picture; FLAGS: any of h (Huffman),
//                                                i (interlaced, field macroblocks), l (loop
//                                                filter), or - for none
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mq6_decoder/mq6_slots.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_motion.h"
#include "tools/mq6_enc/mq6e_random.h"

namespace {

// The length is stored low byte first: a 300-byte frame is preceded by 44 and 1. Two bytes hold
// lengths up to 65535, so both writers turn down longer frames before they call this.
void append(std::vector<uint8_t>* out, const std::vector<uint8_t>& frame)
{
    out->push_back((uint8_t)(frame.size() & 255));
    out->push_back((uint8_t)(frame.size() >> 8));
    out->insert(out->end(), frame.begin(), frame.end());
}

int usage()
{
    std::fprintf(stderr, "usage: mq6_enc_stream random SEED FRAMES OUT\n"
                         "       mq6_enc_stream moving W H FRAMES FLAGS OUT\n");
    return 2;
}

// Only the luma plane is drawn here; the chroma planes stay as mq6e_picture_alloc leaves them.
// Each step of t shifts the pattern 1.25 pixels left and 0.5 down, that is 5 and 2 quarter pixels,
// so most steps fall between whole pixels. The samples stay within 68..188 and fit a byte.
Mq6EncPicture moving(int w, int h, int t)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double v = 128 + 60 * std::sin((x + 1.25 * t) * 0.11) * std::cos((y - 0.5 * t) * 0.07);
            p.y[(size_t)y * w + x] = (uint8_t)std::lround(v);
        }
    return p;
}

int write_random(uint32_t seed, int frames, std::vector<uint8_t>* out)
{
    Mq6EncRandom rng{seed};
    Mq6EncRandomOptions o;
    o.max_mb_rows = o.max_mb_cols = 3;
    Mq6Encoder enc;
    mq6e_init(&enc);
    for (int n = 0; n < frames; n++) {
        Mq6EncFrame f;
        // An encoder without a key frame refuses inter frames, so frame 0 has to be a key frame.
        if (n == 0)
            mq6e_random_key_frame(&rng, &o, &f);
        else
            mq6e_random_inter_frame(&rng, &o, &enc, &f);
        std::vector<uint8_t> bytes;
        // After a successful write enc.error is null, which leaves the length as the only other
        // reason to stop here.
        if (mq6e_write_frame(&enc, &f, &bytes) != MQ6E_OK || bytes.size() > 0xFFFF) {
            std::fprintf(stderr, "frame %d: %s\n", n, enc.error ? enc.error : "too long");
            return 1;
        }
        append(out, bytes);
    }
    return 0;
}

int write_moving(int w, int h, int frames, const std::string& flags, std::vector<uint8_t>* out)
{
    bool huffman = flags.find('h') != std::string::npos,
         interlaced = flags.find('i') != std::string::npos;
    Mq6Encoder enc;
    mq6e_init(&enc);
    Mq6EncRefs refs;
    if (mq6e_refs_init(&refs, w, h) != MQ6E_OK) return 1;
    for (int t = 0; t < frames; t++) {
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.key = t % 30 == 0;
        f.q_index = 40;
        f.huffman = huffman;
        // The defaults choose profile 1, where Huffman tokens are refused without a separate
        // partition.
        f.separate_partition = 1;
        f.loop_filter = flags.find('l') != std::string::npos;
        f.bicubic = 1;
        f.choose_near = 1;
        Mq6EncPicture src = moving(w, h, t);
        if (f.key) {
            mq6e_describe_key_picture(&src, f.q_index, &f);
            // The raw header codes this field on key frames only; inter frames follow the value
            // the encoder kept.
            f.interlaced = interlaced;
        } else {
            Mq6PredSettings s = mq6e_pred_settings(&enc, &f);
            Mq6EncSearchOptions o;
            o.field_pattern = 1;
            mq6e_describe_inter_picture(&src, &refs, &s, &o, interlaced, &f);
        }
        // Taken once the description is complete and before the write, so the reconstruction works
        // with the header fields that are coded for this frame.
        Mq6PredSettings s = mq6e_pred_settings(&enc, &f);
        std::vector<uint8_t> bytes;
        Mq6EncFrameInfo info;
        if (mq6e_write_frame_info(&enc, &f, &bytes, &info) != MQ6E_OK || bytes.size() > 0xFFFF) {
            std::fprintf(stderr, "frame %d: %s\n", t, enc.error ? enc.error : "too long");
            mq6e_refs_free(&refs);
            return 1;
        }
        // The references take modes and vectors from info, since choose_near can write another
        // mode than the description names. Updating them only after a successful write keeps them
        // in step with the encoder for the next search.
        mq6e_refs_update(&refs, &s, &f, info);
        append(out, bytes);
    }
    mq6e_refs_free(&refs);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The reconstruction runs the decoder's prediction routines through its slots.
    mq6d_global_init();
    std::vector<uint8_t> out;
    const char* path;
    int rc;
    if (argc == 5 && std::strcmp(argv[1], "random") == 0) {
        rc = write_random((uint32_t)std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]), &out);
        path = argv[4];
    } else if (argc == 7 && std::strcmp(argv[1], "moving") == 0) {
        int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
        // Whole macroblocks only, at most 64 each way, which fits the header's 8-bit counts.
        if (w <= 0 || h <= 0 || w % 16 || h % 16 || w > 1024 || h > 1024) return usage();
        rc = write_moving(w, h, std::atoi(argv[4]), argv[5], &out);
        path = argv[6];
    } else {
        return usage();
    }
    // The output file is not open yet, so a refused frame leaves an existing one untouched.
    if (rc) return rc;
    FILE* f = std::fopen(path, "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size()) {
        std::fprintf(stderr, "cannot write %s\n", path);
        if (f) std::fclose(f);
        return 1;
    }
    std::fclose(f);
    return 0;
}
