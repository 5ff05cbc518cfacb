/*
 * Makes test streams with our encoder and works out what a decoder must produce from them. Each
 * coded frame comes with a reconstruction computed on the encoder's side, so the decoder under
 * test is not its own reference. Such a picture can then go through a registry converter to give
 * the bytes expected in an output surface. The slow clock keeps its counter and step in file-level
 * variables and replaces the tick source until the real one is put back.
 */
#include "tests/mq6/mq6_clip_util.h"

#include <cmath>
#include <cstring>

#include "decoder_framework/colour_conv.h"
#include "mq6_decoder/mq6_clock.h"
#include "mq6_decoder/mq6_slots.h"
#include "tests/mq6/mq6_test_util.h"
#include "tools/mq6_enc/mq6e_motion.h"

Mq6KeyClipFrame mq6_test_key_frame(int width, int height, int q_index, uint32_t seed,
                                   int interlaced)
{
    Mq6KeyClipFrame out;
    Mq6EncPicture src = mq6_test_make_picture(width, height, seed);
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    if (mq6e_describe_key_picture(&src, q_index, &f) != MQ6E_OK) return out;
    // Set after the picture is described, so that the caller's choice stands whatever the
    // description fills in.
    f.interlaced = interlaced;
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint32_t> counts;
    if (mq6e_write_frame(&enc, &f, &out.bytes, &counts) != MQ6E_OK) {
        out.bytes.clear();
        return out;
    }
    // The counts come from the writer, so a frame has to be written before it can be
    // reconstructed. After a failure above, bytes is empty, which is the caller's only sign of it.
    mq6e_reconstruct_key(&f, counts, &out.recon);
    return out;
}

std::vector<uint8_t> mq6_test_expected_drawing(const Mq6EncPicture& pic, DxvSurfaceType type,
                                               int32_t pitch, bool fields)
{
    std::vector<uint8_t> out((size_t)pitch * (size_t)pic.height, 0);
    CcConvertFn convert = cc_find_converter(type);
    if (convert == cc_no_converter()) return out;
    // Copies, so that the converter may read past a row's end as it would in a frame.
    std::vector<uint8_t> y(pic.y), u(pic.u), v(pic.v);
    y.resize(y.size() + 64);
    u.resize(u.size() + 64);
    v.resize(v.size() + 64);
    int w = pic.width, h = pic.height;
    CcSourcePicture p{};
    p.y_width = w;
    p.uv_width = w / 2;
    if (!fields) {
        p.y_height = h;
        p.uv_height = h / 2;
        p.y_stride = w;
        p.uv_stride = w / 2;
        // Pictures are stored bottom-up: the top row is the last one in the buffer, so each plane
        // starts at its last row and the converter walks back by the stride.
        p.y = y.data() + (size_t)(h - 1) * (size_t)w;
        p.u = u.data() + (size_t)(h / 2 - 1) * (size_t)(w / 2);
        p.v = v.data() + (size_t)(h / 2 - 1) * (size_t)(w / 2);
        convert(out.data(), pitch, &p);
        return out;
    }
    p.y_height = h / 2;
    p.uv_height = h / 4;
    // A field takes every second row, so the strides double: luma 2 x w, chroma 2 x (w / 2) = w.
    // With h = 16, field 0 starts at luma row 15 and chroma row 7, field 1 at rows 14 and 6.
    p.y_stride = 2 * w;
    p.uv_stride = w;
    for (int field = 0; field < 2; field++) {
        // Destination rows 0, 2, ... are buffer rows h-1, h-3, ...; rows 1, 3, ... are h-2, ...
        p.y = y.data() + (size_t)(h - 1 - field) * (size_t)w;
        p.u = u.data() + (size_t)(h / 2 - 1 - field) * (size_t)(w / 2);
        p.v = v.data() + (size_t)(h / 2 - 1 - field) * (size_t)(w / 2);
        convert(out.data() + field * pitch, 2 * pitch, &p);
    }
    return out;
}

namespace {

uint32_t g_now, g_step;

uint32_t slow_ticks()
{
    g_now += g_step;
    return g_now;
}

} // namespace

void mq6_test_slow_clock(uint32_t mhz)
{
    mq6_cpu_mhz = mhz;
    // One second in ticks: at 1000 MHz each reading is 1,000,000,000 further on. The 32-bit
    // counter wraps, which unsigned differences allow for; mhz up to 4294 keeps the step itself in
    // range.
    g_step = mhz * 1000000u;
    mq6d_set_tick_source(slow_ticks);
}

void mq6_test_real_clock()
{
    mq6d_set_tick_source(nullptr);
}

namespace {

Mq6EncPicture moving_picture(int width, int height, int t)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // The pattern moves 1.25 pixels left and half a row down per frame, so the motion
            // falls between whole pixels. Values stay within 128 plus or minus 100, that is 28 to
            // 228.
            double xs = x + t * 1.25, ys = y - t * 0.5;
            double v = 128 + 60 * std::sin(xs * 0.11) * std::cos(ys * 0.07) +
                       40 * std::sin((xs - ys) * 0.23);
            p.y[(size_t)y * width + x] = (uint8_t)std::lround(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    for (int y = 0; y < height / 2; y++)
        for (int x = 0; x < width / 2; x++) {
            p.u[(size_t)y * width / 2 + x] =
                (uint8_t)std::lround(128 + 50 * std::sin((x + t * 0.6) * 0.13));
            p.v[(size_t)y * width / 2 + x] =
                (uint8_t)std::lround(128 + 40 * std::cos((y - t * 0.25) * 0.1));
        }
    return p;
}

} // namespace

Mq6MovingClip mq6_test_moving_clip(int width, int height, int frames, int key_every, int huffman,
                                   int loop_filter, int interlaced)
{
    mq6_test_global_init();
    Mq6MovingClip clip;
    Mq6Encoder enc;
    mq6e_init(&enc);
    Mq6EncRefs refs;
    if (mq6e_refs_init(&refs, width, height) != MQ6E_OK) return clip;
    for (int t = 0; t < frames; t++) {
        Mq6EncPicture src = moving_picture(width, height, t);
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.key = t % key_every == 0;
        f.q_index = 40;
        f.version = 8;
        f.profile = 1;
        f.huffman = huffman;
        f.separate_partition = huffman;
        f.interlaced = interlaced;
        f.field_prob = 128;
        f.tap_set = 5;
        f.loop_filter = loop_filter;
        f.golden_refresh = t == 2;
        if (f.key) {
            if (mq6e_describe_key_picture(&src, f.q_index, &f) != MQ6E_OK) break;
            f.interlaced = interlaced;
        } else {
            Mq6PredSettings s = mq6e_pred_settings(&enc, &f);
            Mq6EncSearchOptions o;
            mq6e_describe_inter_picture(&src, &refs, &s, &o, interlaced, &f);
        }
        // Taken again because describing the picture fills in f; the reference update below has to
        // use the settings of the frame as it is written.
        Mq6PredSettings s = mq6e_pred_settings(&enc, &f);
        std::vector<uint8_t> bytes;
        Mq6EncFrameInfo info;
        if (mq6e_write_frame_info(&enc, &f, &bytes, &info) != MQ6E_OK) break;
        mq6e_refs_update(&refs, &s, &f, info);
        clip.frames.push_back(bytes);
        clip.key.push_back(f.key != 0);
        // The last reference holds this frame's result only after mq6e_refs_update, so the copy is
        // made here. The three lists grow together, and a failure simply ends the clip early.
        clip.recon.push_back(mq6e_refs_picture(refs.last));
    }
    mq6e_refs_free(&refs);
    return clip;
}
