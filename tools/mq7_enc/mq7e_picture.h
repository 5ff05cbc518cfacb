// Picture layer of our MQ7 test encoder: turns pictures into frames. It transforms and
// quantises residuals, chooses intra modes (16x16 and 4x4) and inter macroblocks (a small
// whole- and quarter-pixel motion search, split vectors, last or golden reference) by a
// simple cost, and reconstructs every macroblock through the decoder's own routines on a
// private decoder instance, so that each frame predicts from exactly what a decoder holds.
// The syntax layer (mq7_enc.h) writes the decisions.
//
//   Mq7PictureEncoder pe;  mq7e_picture_init(&pe, &options);
//   mq7e_encode_picture(&pe, &picture, &bytes);   // per picture; pe.shadow->fs.last is the
//   mq7e_picture_release(&pe);                    // reconstruction a decoder then holds
#pragma once

#include <cstdint>
#include <vector>

#include "decoder_framework/yv12_buffer.h"
#include "tools/mq7_enc/mq7_enc.h"

struct Mq7Decoder;

// A picture in three planes without borders: luma width x height, chroma (width + 1) / 2 x
// (height + 1) / 2, rows packed.
struct Mq7Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
};
void mq7e_picture_alloc(Mq7Picture* p, int width, int height);

struct Mq7PictureOptions {
    int q_index = 20;        // base quantiser index, 0-127
    int key_interval = 30;   // a key frame every this many pictures
    int golden_interval = 0; // refresh the golden frame every this many inter frames (0: never)
    int search_range = 8;    // whole pixels each way
    int use_golden = 1;      // inter macroblocks may predict from the golden frame
    int use_split = 1;       // split vectors
    int use_4x4 = 1;         // 4x4 intra modes
    int loop_filter = 1;     // write the loop-filter level that suits the quantiser (0: level 0)
    // Test aids that trade quality for coverage:
    int variety = 0;  // cycle each macroblock through every mode, reference and split
    int segments = 0; // quantiser segments and golden-update macroblocks
    int layouts = 0;  // block-layout segments (all reference and destination layouts)
};

struct Mq7PictureEncoder {
    Mq7PictureOptions opt;
    Mq7Encoder syntax;
    Mq7Decoder* shadow = nullptr; // the decoder whose reconstruction the encoder follows
    int frames = 0;               // pictures encoded
    int since_key = 0;
    int since_golden = 0;
    Yv12Buffer source{}; // the picture at the decoder's geometry, for block addressing
    const char* error = nullptr;
};

int mq7e_picture_init(Mq7PictureEncoder* pe, const Mq7PictureOptions* opt);
void mq7e_picture_release(Mq7PictureEncoder* pe);
// Encodes one picture (a key frame when due, when force_key is set or the size changed).
// MQ7E_OK, or MQ7E_ERR_INVALID with pe->error set.
int mq7e_encode_picture(Mq7PictureEncoder* pe, const Mq7Picture* pic, std::vector<uint8_t>* out,
                        bool force_key = false);
// The reconstruction of the last encoded picture, cropped to its size.
void mq7e_reconstruction(const Mq7PictureEncoder* pe, Mq7Picture* out);

// The loop-filter level the encoder writes for a base quantiser index: coarser steps leave
// larger block edges, so the level rises with the index; index 0 leaves the filter off.
int mq7e_filter_level(int q_index);

// Forward 4x4 transform, the inverse of the decoder's: coefficients at its scale.
void mq7e_fdct4x4(const int residual[16], double coeff[16]);

// Generated test pictures: frame n of a scene.
enum Mq7Scene {
    MQ7_SCENE_GRADIENT = 0, // diagonal gradients, slowly shifting
    MQ7_SCENE_EDGES = 1,    // bars and a checkerboard with hard edges
    MQ7_SCENE_MOVING = 2,   // a textured disc moving over a textured background
    MQ7_SCENE_NOISE = 3,    // uniform noise
    MQ7_SCENE_COUNT = 4
};
void mq7e_scene_picture(int scene, int width, int height, int n, Mq7Picture* out);
// Luma PSNR of b against a in dB (99 when equal).
double mq7e_luma_psnr(const Mq7Picture* a, const Mq7Picture* b);

// One encoded frame of a sequence.
struct Mq7EncodedFrame {
    std::vector<uint8_t> bytes;
    bool key = false;
};
// Encodes frames 0 .. count - 1 of a generated scene. When recon is given it receives the
// encoder's reconstruction of each frame (what a decoder holds after it).
int mq7e_encode_sequence(int scene, int width, int height, int count, const Mq7PictureOptions* opt,
                         std::vector<Mq7EncodedFrame>* frames,
                         std::vector<Mq7Picture>* recon = nullptr);
