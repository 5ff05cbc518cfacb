// What the tests that play an MQ7 clip through the core into a host window share: the clip
// of our encoder's moving scene, and its reconstruction as the colour converter writes it and
// as a window shows it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "decoder_framework/colour_conv.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"

// The reconstruction as the converter writes it for the output type: bottom-up planes, as
// the decoder hands them over.
inline void mq7_play_convert(const Mq7Picture& p, DxvSurfaceType type, uint8_t* out, int pitch)
{
    CcSourcePicture pic{};
    int cw = (p.width + 1) / 2;
    pic.y_width = p.width;
    pic.y_height = p.height;
    pic.y_stride = -p.width;
    pic.uv_width = p.width / 2;
    pic.uv_height = p.height / 2;
    pic.uv_stride = -cw;
    pic.y = const_cast<uint8_t*>(p.y.data());
    pic.u = const_cast<uint8_t*>(p.u.data());
    pic.v = const_cast<uint8_t*>(p.v.data());
    cc_find_converter(type)(out, pitch, &pic);
}

// The reconstruction as the window shows it through GDI: RGB32 from the converter, 0x00RRGGBB.
inline std::vector<uint32_t> mq7_play_window_pixels(const Mq7Picture& p)
{
    std::vector<uint32_t> out(size_t(p.width) * p.height);
    mq7_play_convert(p, ZELDXV_RGB8888, reinterpret_cast<uint8_t*>(out.data()), p.width * 4);
    for (uint32_t& px : out) px &= 0xFFFFFF;
    return out;
}

// The moving scene at 25 pictures a second (quantiser 30, a key frame every 6): its video
// stream for the muxer and the encoder's reconstructions.
inline void mq7_play_moving_clip(int width, int height, int count, avi_mux_stream* video,
                                 std::vector<Mq7Picture>* recon)
{
    Mq7PictureOptions opt;
    opt.q_index = 30;
    opt.key_interval = 6;
    std::vector<Mq7EncodedFrame> frames;
    ASSERT_EQ(mq7e_encode_sequence(MQ7_SCENE_MOVING, width, height, count, &opt, &frames, recon),
              0);
    *video = avi_mux_video("MQ70", width, height, 25, 1, count, 0, 1);
    for (int i = 0; i < count; i++) {
        video->frames[size_t(i)].bytes = frames[size_t(i)].bytes;
        video->frames[size_t(i)].size = uint32_t(frames[size_t(i)].bytes.size());
        video->frames[size_t(i)].key = frames[size_t(i)].key;
    }
}
