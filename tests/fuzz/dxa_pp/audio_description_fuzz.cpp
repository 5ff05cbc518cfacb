// Audio descriptions come from SDP and file headers: the PCM check of the audio renderer
// and dxa_pp's description parse, set-up and first entry must take any text.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "decoder_framework/dxa_interface.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/audio_ren.h"
#include "player_plugin/dxa_pp/dxa_pp.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

// Runs one input text through two consumers in turn: the audio renderer's query, then dxa_pp's
// query, open and input. A one-time init() puts a stub decoder behind three ids, so the text gets
// parsed without real decoding. The stub hands out silence and counts it down in g_left, which its
// reset callback refills.
uint32_t g_left;

int decompress(XSource*, int16_t* out, int16_t*, uint32_t frames, uint32_t* got)
{
    // With 3000 frames left and 1152 asked for each time, calls yield 1152, 1152 and 696; the
    // first two return DXA_MORE_OUTPUT, the last DXA_OK.
    uint32_t n = g_left < frames ? g_left : frames;
    std::memset(out, 0, n * 2);
    g_left -= n;
    *got = n;
    return g_left ? DXA_MORE_OUTPUT : DXA_OK;
}
int reset(XSource*)
{
    g_left = 3000;
    return DXA_OK;
}
int ok(XSource*)
{
    return DXA_OK;
}
int g_private;
void* create(XSource* s, uint32_t)
{
    ZelDxa_SetDecompressCallback(s, decompress);
    ZelDxa_SetResetCallback(s, reset);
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

int sink(void*, const uint8_t*, int, int64_t, const char*, int)
{
    return 0;
}

bool init()
{
    zel_log_set_hook(quiet, nullptr);
    zel_util_set_assert_callback(quiet_assert, nullptr);
    win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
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
    // The copy adds the terminating zero that the raw input lacks; a zero byte inside the input
    // ends the text early, since callees get only c_str().
    const std::string text(reinterpret_cast<const char*>(data), size);

    AudioRen ar{};
    int complete = 0;
    char* answer = audio_ren_query(&ar, text.c_str(), &complete);
    // A complete answer must come with a wave format whose block size is not zero; the trap turns
    // a breach into a crash the fuzzer records.
    if (complete && (!ar.dst_wave || ar.dst_wave->nBlockAlign == 0)) __builtin_trap();
    zel_free(answer);
    audio_ren_close(&ar);

    int input = 0;
    zel_free(dxa_pp_query(nullptr, text.c_str(), &input));
    void* inst = nullptr;
    // Text that open refuses skips the entries, but the close below still runs, with inst null if
    // open never set it.
    if (dxa_pp_open(text.c_str(), "", &inst) == 0 && inst) {
        ov_output_node node{};
        node.pp_out.input = sink;
        ov_output_list list{&node, &node};
        dxa_pp_set_output(inst, &list);
        const uint8_t entry[4] = {1, 2, 3, 4};
        // This entry repeats the text that opened the instance, so the description arrives a
        // second time, now along with data.
        dxa_pp_input(inst, entry, 4, 0, text.c_str(), 0);
        dxa_pp_input(inst, nullptr, 0, 0, nullptr, 1);
    }
    dxa_pp_close(inst);
    return 0;
}
