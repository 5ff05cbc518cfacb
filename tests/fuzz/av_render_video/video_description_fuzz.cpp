// Video descriptions come from SDP and file headers: av_render's video check must take any
// text, with our own decoders registered and an installed system decompressor that serves
// one FourCC (so the on-demand registration runs too), and keep a whole, terminated output
// list for an instance.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "mq6_decoder/mq6_adapter.h"
#include "mq7_decoder/mq7_adapter.h"
#include "platform/win_vfw.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "player_plugin/av_render/av_render_video.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

const uint32_t kInstalled = DXV_FOURCC('S', 'V', 'Q', 'D');

// Takes kInstalled in and answers every output query; nothing is ever decoded.
intptr_t decompressor(void*, HIC, uint32_t msg, uintptr_t p1, uintptr_t)
{
    if (msg != ICM_DECOMPRESS_QUERY) return 0;
    const BITMAPINFOHEADER* in = reinterpret_cast<const BITMAPINFOHEADER*>(p1);
    return in && in->biCompression == kInstalled ? ICERR_OK : ICERR_BADFORMAT;
}

int quiet(void*, int, const char*, va_list)
{
    return 0;
}
int quiet_assert(void*, const char*, const char*, int)
{
    return 0;
}

bool init()
{
    zel_log_set_hook(quiet, nullptr);
    zel_util_set_assert_callback(quiet_assert, nullptr);
    mq6dxv_register();
    mq7dxv_register();
    VfwInstalledCodec codec{ICTYPE_VIDEO, kInstalled, "fuzz", decompressor, nullptr};
    win_vfw_install_codec(&codec);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = init();
    (void)ready;
    // An exact-size copy, so that a read past the terminator shows under the sanitizer.
    std::vector<char> copy(size + 1, 0);
    if (size) std::memcpy(copy.data(), data, size);
    const char* text = copy.data();

    int input = -1;
    char* answer = av_render_query(nullptr, text, &input);
    if (answer && input != 0 && input != 1) __builtin_trap();
    zel_free(answer);

    const bool taken = av_render_query_video(nullptr, text);
    AvRender avr{};
    if (av_render_query_video(&avr, text) != taken) __builtin_trap();
    if (taken) {
        const AvRenderVideo* v = avr.video;
        if (!v || !v->supported || v->format.width <= 0 || v->format.height <= 0) __builtin_trap();
        // The kept list ends with its terminator.
        size_t n = 0;
        while (v->supported[n] != ZELDXV_NULL && n < 1024) n++;
        if (n == 0 || n == 1024) __builtin_trap();
    }
    av_render_destroy_video(&avr);
    return 0;
}
