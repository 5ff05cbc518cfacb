// Feeds arbitrary frames through the MQ6 adapter into a small surface. The first byte picks
// the output type, a bottom-up surface and the post-processing level to run; the rest is a
// run of frames, each preceded by its length as a little-endian 16-bit word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "mq6_decoder/mq6_adapter.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (mq6dxv_register() == 0);
    if (!ready || size < 1) return 0;
    mq6d_loglevel = ZELLOG_NONE;
    const DxvSurfaceType types[4] = {ZELDXV_RGB8888, ZELDXV_YV12, ZELDXV_YUY2, ZELDXV_RGB565};
    DxvSurfaceType type = types[data[0] & 3];
    bool bottom_up = (data[0] & 4) != 0;
    uint32_t level = (uint32_t)(data[0] >> 3) % 10;
    data++;
    size--;

    XImage* image = nullptr;
    if (ZelDxv_CreateXImage(&image, DXV_FOURCC('M', 'Q', '6', '0'), DXV_INTERFACE_VERSION) !=
        DXV_OK)
        std::abort();
    DxvInputFormat format{DXV_FOURCC('M', 'Q', '6', '0'), 32, 32, 24};
    if (ZelDxv_StartXImage(image, nullptr, &format) != DXV_OK ||
        ZelDxv_SetXImageOutputFormat(image, type) != DXV_OK)
        std::abort();
    Mq6DxvState* state = static_cast<Mq6DxvState*>(ZelDxv_GetXImagePrivate(image));
    // Large pictures only make every run slow; their paths are the small ones repeated.
    mq6d_set_max_size(state->decoder, 256, 256);
    // A fixed level instead of one chosen from measured time, so runs repeat.
    state->decoder->cpu_budget = 0;
    state->decoder->pp_level = level;
    const int32_t w = 40, h = 36, pitch = w * 4;
    std::vector<uint8_t> pixels((size_t)pitch * h * 2);
    uint8_t* address = bottom_up ? pixels.data() + (size_t)pitch * (h - 1) : pixels.data();
    VScreen* screen = nullptr;
    if (ZelDxv_CreateVScreen(&screen, address, w, h, bottom_up ? -pitch : pitch,
                             DXV_INTERFACE_VERSION) != DXV_OK)
        std::abort();

    size_t pos = 0;
    for (int frames = 0; frames < 16 && pos < size; frames++) {
        size_t len = size - pos;
        if (len >= 2) {
            size_t want = data[pos] | (size_t)data[pos + 1] << 8;
            pos += 2;
            len = want < size - pos ? want : size - pos;
        }
        std::vector<uint8_t> frame(data + pos,
                                   data + pos + len); // exact length, for the sanitizers
        ZelDxv_AlterXImageData(image, frame.empty() ? nullptr : frame.data(),
                               (uint32_t)frame.size());
        int rc = ZelDxv_dxImage(image, screen);
        if (rc > 0) std::abort();
        pos += len;
    }
    ZelDxv_DestroyXImage(image);
    ZelDxv_DestroyVScreen(screen);
    return 0;
}
