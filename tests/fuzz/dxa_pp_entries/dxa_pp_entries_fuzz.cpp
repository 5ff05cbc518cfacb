// A run of entries through dxa_pp as a player hands them over, with the decoder's output and
// the next stage's answers taken from the input:
//   data format text, 0 byte, then records of
//   [type] [decoder frames] [decoder result] [next stage answer] [length] bytes...
// The first data entry carries the data format, as the player's first entry does.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decoder_framework/dxa_interface.h"
#include "player_plugin/dxa_pp/dxa_pp.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

uint32_t g_left;
int g_result;
int g_answer;

const int answers[] = {OV_OK, OV_DONE, OV_BUFFER_FULL, OV_WOULDBLOCK, OV_ERROR};
const int results[] = {DXA_OK, DXA_OK, DXA_OK, DXA_ERR_FORMAT, DXA_ERR_INVALID};

int decompress(XSource*, int16_t* out, int16_t*, uint32_t frames, uint32_t* got)
{
    uint32_t n = g_left < frames ? g_left : frames;
    std::memset(out, 0, n * 2);
    g_left -= n;
    *got = n;
    if (g_result < 0) return g_result;
    return g_left ? DXA_MORE_OUTPUT : DXA_OK;
}
int ok(XSource*)
{
    return DXA_OK;
}
int g_private;
void* create(XSource* s, uint32_t)
{
    ZelDxa_SetDecompressCallback(s, decompress);
    ZelDxa_SetResetCallback(s, ok);
    ZelDxa_SetOpenCallback(s, ok);
    ZelDxa_SetCloseCallback(s, ok);
    ZelDxa_SetFreeCallback(s, ok);
    ZelDxa_SetFlushCallback(s, ok);
    return &g_private;
}

int quiet(void*, int, const char*, va_list)
{
    return 0;
}
int quiet_assert(void*, const char*, const char*, int)
{
    return 0;
}

int sink(void*, const uint8_t* data, int length, int64_t, const char* mdata, int)
{
    // Touch what was handed over, so a bad pointer or length shows under the sanitizers.
    volatile uint8_t sum = 0;
    for (int i = 0; i < length; i++) sum = sum + data[i];
    if (mdata) sum = sum + static_cast<uint8_t>(strlen(mdata));
    return g_answer;
}

bool init()
{
    zel_log_set_hook(quiet, nullptr);
    zel_util_set_assert_callback(quiet_assert, nullptr);
    ZelDxa_RegisterDecoder(create, 0x55);
    ZelDxa_RegisterDecoder(create, 0x61);
    ZelDxa_RegisterDecoder(create, 1);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = init();
    (void)ready;
    const uint8_t* end = data + size;
    const uint8_t* zero = size ? static_cast<const uint8_t*>(memchr(data, 0, size)) : nullptr;
    const std::string format(reinterpret_cast<const char*>(data),
                             zero ? size_t(zero - data) : size);
    const uint8_t* p = zero ? zero + 1 : end;

    g_left = 0;
    g_result = DXA_OK;
    g_answer = OV_OK;
    void* inst = nullptr;
    if (dxa_pp_open(format.c_str(), "", &inst) != 0 || !inst) {
        dxa_pp_close(inst);
        return 0;
    }
    ov_output_node node{};
    node.pp_out.input = sink;
    ov_output_list list{&node, &node};
    dxa_pp_set_output(inst, &list);
    bool first = true;
    int64_t ts = 0;
    while (end - p >= 5) {
        int type = p[0] % 6;
        g_left = p[1] * 37u;
        g_result = results[p[2] % 5];
        g_answer = answers[p[3] % 5];
        int length = p[4];
        p += 5;
        if (length > end - p) length = static_cast<int>(end - p);
        // Exactly the entry's bytes, so any read past them is caught.
        std::vector<uint8_t> entry(p, p + length);
        p += length;
        const char* mdata = first && type == OV_INPUT_DATA ? format.c_str() : nullptr;
        if (mdata) first = false;
        ts += 3600;
        dxa_pp_input(inst, entry.empty() ? nullptr : entry.data(), length, ts, mdata, type);
        if (type == 5 && length & 1) dxa_pp_clear_data(inst);
    }
    dxa_pp_input(inst, nullptr, 0, 0, nullptr, OV_INPUT_EOF);
    dxa_pp_close(inst);
    return 0;
}
