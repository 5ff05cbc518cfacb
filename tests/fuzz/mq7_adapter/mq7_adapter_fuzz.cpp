// Drives frames through the MQ7 adapter of the video decoder framework into a surface of
// exactly its size. The first six bytes choose the output format, the post-processing
// level, noise and deinterlace, the surface size, its pitch's sign and a clip offset; then
// come frames, each preceded by its length as a little-endian 16-bit word. Key frames that
// declare a side above 256 are skipped, so that time goes into the pictures' paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "mq7_decoder/mq7_adapter.h"
#include "mq7_decoder/mq7_bool.h"
#include "mq7_decoder/mq7_log.h"

static bool large_key_frame(const uint8_t* frame, size_t len)
{
    if (len < 4 || (frame[0] & 1)) return false;
    Mq7BoolDecoder bd;
    mq7_bool_start(&bd, frame + 4, (int)(len - 4));
    uint32_t w = mq7_bool_read_literal(&bd, 12), h = mq7_bool_read_literal(&bd, 12);
    return w > 256 || h > 256;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool registered = mq7dxv_register() == DXV_OK;
    if (!registered || size < 6) return 0;
    mq7d_loglevel = ZELLOG_NONE;
    DxvSurfaceType type = mq7_output_formats[data[0] % 8];
    static const int levels[] = {0, 1, 2, 3, 5, 100, 103, 150, 205, -1};
    int level = levels[data[1] % 10];
    int width = 8 + data[2] % 120, height = 8 + data[3] % 90;
    bool bottom_up = data[4] & 1;
    int clip_x = (data[4] >> 1) & 63;
    XImage* xi = nullptr;
    if (ZelDxv_CreateXImage(&xi, DXV_FOURCC('Q', 'E', 'L', 'V'), DXV_INTERFACE_VERSION) != DXV_OK)
        return 0;
    DxvInputFormat format{DXV_FOURCC('Q', 'E', 'L', 'V'), width, height, 24};
    ZelDxv_StartXImage(xi, nullptr, &format);
    ZelDxv_SetXImageOutputFormat(xi, type);
    ZelDxv_SetXImageOption(xi, DXV_OPT_PP_LEVEL, (uint32_t)level);
    ZelDxv_SetXImageOption(xi, DXV_OPT_ADD_NOISE, data[5] & 1);
    ZelDxv_SetXImageOption(xi, DXV_OPT_DEINTERLACE, (data[5] >> 1) & 1);
    int bpp = cc_bytes_per_pixel(type);
    int pitch = width * bpp;
    size_t bytes = (size_t)pitch * height;
    if (bpp == 1) bytes += 2 * (size_t)((pitch + 1) / 2) * ((height + 1) / 2);
    std::vector<uint8_t> screen(bytes);
    uint8_t* address = bottom_up ? screen.data() + (size_t)pitch * (height - 1) : screen.data();
    VScreen* vs = nullptr;
    ZelDxv_CreateVScreen(&vs, address, width, height, bottom_up ? -pitch : pitch,
                         DXV_INTERFACE_VERSION);
    ZelDxv_SetVScreenClip(vs, clip_x, -1, -1, -1);
    size_t pos = 6;
    for (int frames = 0; frames < 32 && pos < size; frames++) {
        size_t len = size - pos;
        if (len >= 2) {
            size_t want = data[pos] | (size_t)data[pos + 1] << 8;
            pos += 2;
            len = want < size - pos ? want : size - pos;
        }
        bool skip = large_key_frame(data + pos, len);
        ZelDxv_AlterXImageData(xi, skip ? nullptr : data + pos, skip ? 0 : (uint32_t)len);
        int rc = ZelDxv_dxImage(xi, frames % 5 == 4 ? nullptr : vs);
        if (rc > 0) std::abort();
        pos += len;
    }
    ZelDxv_DestroyVScreen(vs);
    ZelDxv_DestroyXImage(xi);
    return 0;
}
