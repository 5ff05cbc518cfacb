// The clip information text comes from the stream (SDP, file headers): the player wrapper's
// parse must take any text and report a complete video or audio description only with the
// values it needs.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ov8app/ov8_player.h"
#include "zel_util/zel_log.h"

namespace {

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

    ov8p_media_info mi{};
    const int rv = parse_clip_info(&mi, text);
    if (rv == 0 && !mi.has_audio && !mi.has_video) __builtin_trap();
    if (rv == 0 && mi.has_audio && (!mi.audio_type || !mi.channels || !mi.sample_rate))
        __builtin_trap();
    if (rv == 0 && mi.has_video && !mi.has_audio &&
        (!mi.vi.width || !mi.vi.height || mi.vi.fps == 0.0))
        __builtin_trap();

    int32_t w, h, presw, presh;
    parse_clip_info_size(text, &w, &h, &presw, &presh);
    double fps = 0.0;
    parse_clip_info_fps(text, &fps);
    return 0;
}
