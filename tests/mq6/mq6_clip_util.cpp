#include "tests/mq6/mq6_clip_util.h"

#include <cstring>

#include "decoder_framework/colour_conv.h"
#include "mq6_decoder/mq6_clock.h"
#include "mq6_decoder/mq6_slots.h"
#include "tests/mq6/mq6_test_util.h"

Mq6KeyClipFrame mq6_test_key_frame(int width, int height, int q_index, uint32_t seed, int interlaced)
{
    Mq6KeyClipFrame out;
    Mq6EncPicture src = mq6_test_make_picture(width, height, seed);
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    if (mq6e_describe_key_picture(&src, q_index, &f) != MQ6E_OK)
        return out;
    f.interlaced = interlaced;
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint32_t> counts;
    if (mq6e_write_frame(&enc, &f, &out.bytes, &counts) != MQ6E_OK) {
        out.bytes.clear();
        return out;
    }
    mq6e_reconstruct_key(&f, counts, &out.recon);
    return out;
}

std::vector<uint8_t> mq6_test_expected_drawing(const Mq6EncPicture &pic, DxvSurfaceType type, int32_t pitch,
                                               bool fields)
{
    std::vector<uint8_t> out((size_t)pitch * (size_t)pic.height, 0);
    CcConvertFn convert = cc_find_converter(type);
    if (convert == cc_no_converter())
        return out;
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
        p.y = y.data() + (size_t)(h - 1) * (size_t)w;
        p.u = u.data() + (size_t)(h / 2 - 1) * (size_t)(w / 2);
        p.v = v.data() + (size_t)(h / 2 - 1) * (size_t)(w / 2);
        convert(out.data(), pitch, &p);
        return out;
    }
    p.y_height = h / 2;
    p.uv_height = h / 4;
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
    g_step = mhz * 1000000u;
    mq6d_set_tick_source(slow_ticks);
}

void mq6_test_real_clock() { mq6d_set_tick_source(nullptr); }
