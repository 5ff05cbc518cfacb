// What the tests that play an MQ7 clip through the core into a host window share: pumping the
// window's messages while waiting, the renderer's plugin id, and the encoder's reconstruction
// as a window shows it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "decoder_framework/colour_conv.h"
#include "orvana/orvana.h"
#include "platform/win_gdi.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "zel_util/zel_mem.h"

inline void mq7_play_drain_messages()
{
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// Pumps the messages until pred holds under mu, at most 60 s.
template <typename Pred>
bool mq7_play_serve_until(std::mutex& mu, std::condition_variable& cv, Pred pred)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        mq7_play_drain_messages();
        std::unique_lock<std::mutex> lk(mu);
        if (cv.wait_for(lk, std::chrono::milliseconds(5), pred)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

inline std::string mq7_play_renderer_id(void* handle)
{
    char* list = nullptr;
    if (Orvana_GetPPList(handle, 2, &list) != 0 || !list) return "";
    std::string id(list);
    zel_free(list);
    return id.substr(0, id.find('&'));
}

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
