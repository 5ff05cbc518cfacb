/*
 * Provides a fake video decoder that paints a picture from a frame number instead of decoding a
 * codec. Registration hands sv_create and sv_query to the registry; sv_create allocates the
 * per-image state and installs the other callbacks, and sv_free deletes that state. Each
 * decompress reads the number, fills the caller's picture and appends the number to g_decoded,
 * which tests read and clear through the public functions. The list, under g_mu, and the atomic
 * pattern switch are shared by every decoder instance.
 */
#include "tests/av_render/scripted_video.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mu;
std::vector<uint32_t> g_decoded;
std::atomic<bool> g_pattern{false};

struct scripted_priv {
    DxvSurfaceType out;
};

int sv_start(XImage*)
{
    return DXV_OK;
}
int sv_stop(XImage*)
{
    return DXV_OK;
}
int sv_free(XImage* image)
{
    delete static_cast<scripted_priv*>(image->priv);
    image->priv = nullptr;
    return DXV_OK;
}
int sv_set_option(XImage*, uint32_t, uint32_t)
{
    return DXV_OK;
}
int sv_get_output(XImage* image, uint32_t* type)
{
    *type = static_cast<scripted_priv*>(image->priv)->out;
    return DXV_OK;
}
int sv_set_output(XImage* image, DxvSurfaceType type)
{
    if (type != ZELDXV_RGB8888) return DXV_ERR_FORMAT;
    static_cast<scripted_priv*>(image->priv)->out = type;
    return DXV_OK;
}

// The number is recorded only after the whole picture is painted, so a test that sees it in the
// list knows the pixels were written. A refused frame leaves no record.
int sv_decompress(XImage* image, VScreen* out)
{
    const uint8_t* d = ZelDxv_GetXImageData(image);
    uint32_t len = ZelDxv_GetXImageDataLength(image);
    if (!d || len < 4 || !out || !out->address) return DXV_ERR_DECODE;
    // Bytes 05 01 00 00 give n = 261; the colour uses only the low byte, 5, so it is 0x00152535.
    uint32_t n = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
    uint32_t c = scripted_video_colour(n);
    // Read once per picture, so a switch made meanwhile cannot mix two styles in it.
    bool pattern = g_pattern.load();
    for (int32_t y = 0; y < out->height; y++) {
        // Rows are pitch bytes apart, which may be more than 4 * width.
        uint8_t* row = out->address + size_t(y) * size_t(out->pitch);
        for (int32_t x = 0; x < out->width; x++) {
            if (pattern) c = scripted_video_pixel(n, x, y);
            std::memcpy(row + 4 * x, &c, 4);
        }
    }
    std::lock_guard<std::mutex> lk(g_mu);
    g_decoded.push_back(n);
    return DXV_OK;
}

void* sv_create(XImage* image)
{
    scripted_priv* p = new scripted_priv{ZELDXV_RGB8888};
    ZelDxv_SetStartCallback(image, sv_start);
    ZelDxv_SetStopCallback(image, sv_stop);
    ZelDxv_SetFreeCallback(image, sv_free);
    ZelDxv_SetDecompressCallback(image, sv_decompress);
    ZelDxv_SetOptionCallback(image, sv_set_option);
    ZelDxv_SetOutputFormatCallbacks(image, sv_get_output, sv_set_output);
    return p;
}

int sv_query(const DxvInputFormat*, uint32_t* list, uint32_t* size)
{
    // A null list asks only for the size in bytes, 8 for two entries; the caller then comes back
    // with a buffer.
    if (!list) {
        *size = 2 * sizeof(uint32_t);
        return DXV_OK;
    }
    if (*size < 2 * sizeof(uint32_t)) return DXV_ERR_UNSUPPORTED;
    list[0] = ZELDXV_RGB8888;
    list[1] = ZELDXV_NULL;
    return DXV_OK;
}

} // namespace

int scripted_video_register(void)
{
    DxvDecoderEntry* e = nullptr;
    // A decoder already registered counts as success and is not added twice.
    if (ZelDxv_FindDecoder(kScriptedFourcc, &e) == DXV_OK && e) return 0;
    return ZelDxv_RegisterDecoder(sv_create, sv_query, kScriptedFourcc, DXV_INTERFACE_VERSION);
}

void scripted_video_unregister(void)
{
    ZelDxv_UnregisterDecoder(kScriptedFourcc, DXV_INTERFACE_VERSION);
}

std::vector<uint32_t> scripted_video_decoded(void)
{
    std::lock_guard<std::mutex> lk(g_mu);
    return g_decoded;
}

void scripted_video_set_pattern(bool on)
{
    g_pattern.store(on);
}

// Forgets the numbers only; the pattern switch keeps its setting.
void scripted_video_reset(void)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_decoded.clear();
}

std::vector<uint8_t> scripted_video_frame(uint32_t n, uint32_t size)
{
    // Sizes below 4 are raised to 4 so that the number fits; bytes after it stay zero.
    std::vector<uint8_t> f(size < 4 ? 4 : size, 0);
    f[0] = uint8_t(n);
    f[1] = uint8_t(n >> 8);
    f[2] = uint8_t(n >> 16);
    f[3] = uint8_t(n >> 24);
    return f;
}
