// Drives the player manager with a data format and a run of entries taken from the input:
//   data format text, 0 byte, then records of
//   [stream] [info] [mlen lo] [mlen hi] [msize slack] [payload length] [answer] bytes...
// where the header's mlen field is written as given (it may overrun the header), and
// `answer` picks what the plugins answer to their next input calls.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvana/orvana_player.h"
#include "orvana/plugin_registry.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

// The record loop indexes this table with a byte modulo 6, so the table must keep six entries. An
// answer byte of 8 gives 8 % 6 = 2, OV_BUFFER_FULL.
const int answers[] = {OV_OK, OV_DONE, OV_BUFFER_FULL, OV_WOULDBLOCK, OV_ERROR, OV_BUFFER_EMPTY};
// Shared by both plugin input functions and set once per record, so it holds for every input call
// made until the next record. Each run resets it, so one input's answers do not leak into the
// next.
int next_answer = 0;

// Copies into zel_malloc memory, since a query result is handed to the caller and not kept here.
// Returns null when the allocation fails.
char* text(const char* s)
{
    size_t n = strlen(s) + 1;
    char* d = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n)));
    if (d) memcpy(d, s, n);
    return d;
}

struct instance {
    ov_output_list* outputs;
};

int open_any(const char*, const char*, void** inst)
{
    // An instance already in the slot is kept along with its output list; only an empty slot gets
    // a new one.
    if (!*inst) *inst = new instance{nullptr};
    return 0;
}
int close_any(void* inst)
{
    delete static_cast<instance*>(inst);
    return 0;
}
int clear_any(void*)
{
    return 0;
}
int set_output_any(void* inst, ov_output_list* outputs)
{
    static_cast<instance*>(inst)->outputs = outputs;
    return 0;
}
int set_param_any(void*, const char*, const void*, int)
{
    return 0;
}

int render_input(void*, const uint8_t* data, int length, int64_t, const char* mdata, int)
{
    // Touch what was handed over, so a bad pointer or length shows under the sanitizers.
    volatile uint8_t sink = 0;
    // The volatile sink keeps the compiler from dropping these reads as unused.
    for (int i = 0; i < length; i++) sink = sink + data[i];
    if (mdata) sink = sink + static_cast<uint8_t>(strlen(mdata));
    return answers[next_answer];
}

// Passes the entry on unchanged to each connected output and returns the last one's result. With
// no outputs set, the picked answer is returned itself.
int decode_input(void* inst, const uint8_t* data, int length, int64_t ts, const char* mdata,
                 int type)
{
    ov_output_list* out = static_cast<instance*>(inst)->outputs;
    int rv = answers[next_answer];
    for (ov_output_node* o = out ? out->head : nullptr; o; o = o->next)
        rv = o->pp_out.input(o->pp_out.instance, data, length, ts, mdata, type);
    return rv;
}

char* render_query(void* inst, const char* format, int* index)
{
    *index = 0;
    // Video is accepted with or without an instance, but pcm only when an instance is given.
    if (strstr(format, "video") || (inst && strstr(format, "pcm"))) return text(OV_QUERY_RENDERS);
    return nullptr;
}

char* decode_query(void* inst, const char* format, int* index)
{
    *index = 0;
    // Answers only when no instance is given. A format with "loop" yields "xac loop", which this
    // same query would accept again, so a decoder can be offered its own output; other xac formats
    // yield pcm, which render_query can take.
    if (!inst && strstr(format, "xac"))
        return text(strstr(format, "loop") ? "xac loop" : "media=audio,type=pcm");
    return nullptr;
}

// Both queries set the index to 0, the only slot in these arrays.
const ov_input_fn render_inputs[1] = {render_input};
const ov_input_fn decode_inputs[1] = {decode_input};
const ov_player_plugin decoder = {
    "dec",          "decoder", open_any,      close_any, decode_query, clear_any, decode_inputs,
    set_output_any, nullptr,   set_param_any, 1};
const ov_player_plugin renderer = {
    "ren",          "renderer", open_any,      close_any, render_query, clear_any, render_inputs,
    set_output_any, nullptr,    set_param_any, 1};

int quiet(void*, int, const char*, va_list)
{
    return 0;
}
int quiet_assert(void*, const char*, const char*, int)
{
    return 0;
}

void report(void*, int, int, int, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Plugin registration outlives a single run, so it is done once per process; the two plugin
    // tables have static storage and stay valid throughout.
    static bool once = [] {
        zel_log_set_hook(quiet, nullptr);
        zel_util_set_assert_callback(quiet_assert, nullptr);
        OrvanaRegisterPlayerPlugin(&decoder);
        OrvanaRegisterPlayerPlugin(&renderer);
        return true;
    }();
    (void)once;
    const uint8_t* end = data + size;
    // The replay program passes a null pointer for the empty input, so memchr is skipped then.
    // Without a 0 byte the whole input is the format and no records follow.
    const uint8_t* zero = data ? static_cast<const uint8_t*>(memchr(data, 0, size)) : nullptr;
    std::string format(reinterpret_cast<const char*>(data), zero ? size_t(zero - data) : size);
    const uint8_t* p = zero ? zero + 1 : end;

    ovplayer player{};
    next_answer = 0;
    if (ovplayer_open(&player, "", format.c_str(), report, nullptr) != OV_OK) return 0;
    // One stream per '&'-separated part, capped at 8: "a&b&c" gives 3.
    int streams = 1;
    for (char c : format) streams += c == '&';
    if (streams > 8) streams = 8;
    std::vector<int> sizes(static_cast<size_t>(streams), 2048);
    zel_buffer* buf = nullptr;
    if (zel_buffer_create(&buf, streams, sizes.data()) == OV_OK) {
        ovplayer_set_buf(&player, buf);
        ovplayer_set_state(&player, OVIS_PLAY);
        // Each record needs its seven fixed bytes; a shorter tail is ignored.
        while (end - p >= 7) {
            int stream = p[0] % streams;
            uint8_t info = p[1];
            // Little-endian: bytes 0x34 0x12 claim 0x1234, or 4660 bytes, however few are really
            // stored.
            uint32_t mlen = p[2] | p[3] << 8;
            int slack = p[4] % 8;
            int length = p[5];
            next_answer = p[6] % 6;
            p += 7;
            int avail = static_cast<int>(end - p);
            // Both sizes are cut so that the record stays inside the input. With 100 bytes left,
            // mlen 300, slack 5 and length 200, 5 header bytes and 95 payload bytes are used.
            int mbytes = static_cast<int>(mlen) < avail ? static_cast<int>(mlen) : avail;
            if (mbytes > slack) mbytes = slack; // header data actually stored: at most a few bytes
            if (length > avail - mbytes) length = avail - mbytes;
            zel_buffer_entry e = {};
            e.msize = OV_ENTRY_HEADER_SIZE + mbytes;
            e.size = length;
            // If the stream has no room the entry is dropped, but p still moves past its bytes
            // below, so the next record starts in the right place.
            if (zel_buffer_get_write_buffer(buf, stream, &e) == OV_OK) {
                write_entry_header(e.meta_data, info, 0, p, static_cast<uint32_t>(mbytes));
                // The length field as the input claims it, which may not match the header.
                e.meta_data[1] = static_cast<uint8_t>(mlen);
                e.meta_data[2] = static_cast<uint8_t>(mlen >> 8);
                memcpy(e.data, p + mbytes, static_cast<size_t>(length));
                zel_buffer_commit(buf, stream, &e, 1);
            }
            p += mbytes + length;
            uint8_t idle = 0;
            ovplayer_update(&player, &idle);
            // The top bit of the info byte also triggers a pause, an update while paused, a clear
            // of the data and a return to play.
            if (info & 0x80) {
                ovplayer_set_state(&player, OVIS_PAUSE);
                ovplayer_update(&player, &idle);
                ovplayer_clear_data(&player, 0);
                ovplayer_set_state(&player, OVIS_PLAY);
            }
        }
    }
    // The player was given the buffer, so it is closed before the buffer is destroyed.
    ovplayer_close(&player);
    zel_buffer_destroy(buf);
    return 0;
}
