// Generated test pictures: gradients, hard edges, a moving textured disc and noise.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tools/mq7_enc/mq7e_picture.h"

// Stateless mixer: each xor-shift and each odd multiplication is reversible, so different inputs
// give different outputs, and a pixel's texture can be recomputed from its coordinates alone.
static uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

static uint8_t clamp255(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Luma of scene pixel (x, y) in frame n, and the two chroma values.
static void scene_pixel(int scene, int w, int h, int n, int x, int y, uint8_t* yv, uint8_t* uv,
                        uint8_t* vv)
{
    // Pixel values depend on the arguments alone, so a frame can be drawn without drawing the
    // earlier ones.
    switch (scene) {
    case MQ7_SCENE_GRADIENT:
        *yv = clamp255(16 + (x + 2 * n) * 200 / (w + 1) + (y + n) * 30 / (h + 1));
        *uv = clamp255(96 + x * 64 / (w + 1));
        *vv = clamp255(160 - y * 64 / (h + 1));
        break;
    case MQ7_SCENE_EDGES: {
        // Bars are 12 pixels wide and shift left one pixel a frame. At x = 24, frame 0 gives bar 2
        // and frame 12 gives bar 0.
        int bar = ((x + n) / 12) % 3;
        bool check = (((x + n / 2) / 8) + (y / 8)) % 2 == 0;
        *yv = y < h / 2 ? (uint8_t)(bar == 0 ? 30 : bar == 1 ? 128 : 230) : check ? 20 : 235;
        *uv = (uint8_t)(y < h / 2 ? 80 + 40 * bar : 128);
        *vv = (uint8_t)(check ? 100 : 170);
        break;
    }
    case MQ7_SCENE_MOVING: {
        // Background texture drifts one pixel a frame; the disc moves 3 right and 2 down.
        int bx = x + n, by = y;
        // The waves add -40..40 and the hash adds 0..23 per 4x4 cell, which keeps base within
        // 50..153.
        int base = 90 + (int)(40 * std::sin(bx * 0.21) * std::cos(by * 0.17)) +
                   (int)(hash((uint32_t)(bx / 4 * 977 + by / 4)) % 24);
        // The centre wraps around the picture. For w = 176 it starts at 44, and in frame 45 it is
        // 179 % 177 = 2.
        int cx = (w / 4 + 3 * n) % (w + 1), cy = (h / 3 + 2 * n) % (h + 1);
        int r = std::max(4, std::min(w, h) / 5);
        int dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy <= r * r) {
            // Texture coordinates are relative to the disc, so the pattern travels with it. Adding
            // r keeps them from going negative, where division would round the other way.
            int tx = dx + r, ty = dy + r;
            *yv = clamp255(170 + ((tx / 3 + ty / 3) % 2 ? 50 : -20) +
                           (int)(hash((uint32_t)(tx * 131 + ty)) % 16));
            *uv = 70;
            *vv = 200;
        } else {
            *yv = clamp255(base);
            *uv = clamp255(120 + (bx / 16) % 8);
            *vv = clamp255(128 - (by / 16) % 8);
        }
        break;
    }
    default: {
        // The frame number enters the hash, so successive frames are uncorrelated. Each plane
        // takes a different byte of the result.
        uint32_t k = hash((uint32_t)(n * 7919 + y * 65537 + x));
        *yv = (uint8_t)k;
        *uv = (uint8_t)(k >> 8);
        *vv = (uint8_t)(k >> 16);
        break;
    }
    }
}

void mq7e_scene_picture(int scene, int width, int height, int n, Mq7Picture* out)
{
    mq7e_picture_alloc(out, width, height);
    int cw = (width + 1) / 2;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint8_t yv, uv, vv;
            scene_pixel(scene, width, height, n, x, y, &yv, &uv, &vv);
            out->y[(size_t)y * width + x] = yv;
            // Chroma is sampled at even coordinates, not averaged. A width of 5 samples x = 0, 2
            // and 4, which matches cw = 3.
            if (!(x & 1) && !(y & 1)) {
                out->u[(size_t)(y / 2) * cw + x / 2] = uv;
                out->v[(size_t)(y / 2) * cw + x / 2] = vv;
            }
        }
}

// Clears both outputs, then encodes until count or the first failure. A failed picture is added to
// neither list, so on error they hold the frames finished before it.
int mq7e_encode_sequence(int scene, int width, int height, int count, const Mq7PictureOptions* opt,
                         std::vector<Mq7EncodedFrame>* frames, std::vector<Mq7Picture>* recon)
{
    Mq7PictureEncoder pe;
    int rc = mq7e_picture_init(&pe, opt);
    frames->clear();
    if (recon) recon->clear();
    for (int n = 0; rc == MQ7E_OK && n < count; n++) {
        Mq7Picture pic;
        mq7e_scene_picture(scene, width, height, n, &pic);
        Mq7EncodedFrame f;
        rc = mq7e_encode_picture(&pe, &pic, &f.bytes);
        if (rc != MQ7E_OK) break;
        // since_key is read straight after encoding, where 0 means the picture just coded was a
        // key frame.
        f.key = pe.since_key == 0;
        frames->push_back(std::move(f));
        if (recon) {
            recon->emplace_back();
            // Fetched before the next encode call moves the encoder's state on.
            mq7e_reconstruction(&pe, &recon->back());
        }
    }
    mq7e_picture_release(&pe);
    return rc;
}
