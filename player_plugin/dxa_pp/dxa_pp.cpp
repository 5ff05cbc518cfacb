// The audio decoder plugin (see dxa_pp.h). In order: reading an audio data format's
// description (its fields and the extra bytes); the query answer and the set-up of the audio
// decoder from it; open, close, query and clear; the input, which decodes each entry into the
// two output buffers and hands them on; the parameters and the descriptor.
#include "player_plugin/dxa_pp/dxa_pp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

// Turns compressed audio entries into PCM for the next plugin of a player chain, using the ZelDxa
// decoder. An instance can open with an incomplete description and stay without a decoder until an
// input entry brings a full one; set_up marks that point. From then on a block goes to the
// decoder's source, comes out in one of two buffers and is passed on with a timestamp worked out
// from the bytes sent before it. A buffer the next plugin refuses is kept in stored_index and
// offered again before anything newer, while decoding moves to the other buffer.
std::atomic<int> dxa_pp_loglevel{ZELLOG_DEBUG};

// The arguments are evaluated only if the level passes. The do/while makes the macro one
// statement, which the unbraced if/else uses below depend on.
#define DXA_LOG(level, printer, ...)                                                               \
    do {                                                                                           \
        if (dxa_pp_loglevel.load(std::memory_order_relaxed) >= (level)) printer(__VA_ARGS__);      \
    } while (0)
#define DXA_ERROR(...) DXA_LOG(ZELLOG_ERROR, zel_log_error, __VA_ARGS__)
#define DXA_DEBUG(...) DXA_LOG(ZELLOG_DEBUG, zel_log_debug, __VA_ARGS__)
#define DXA_TRACE(...) DXA_LOG(ZELLOG_TRACE, zel_log_trace, __VA_ARGS__)

namespace {

const char kPluginName[] = "dxa player plugin v1.2.0.4";
const char kPluginClass[] = "decoder";

// Set-up results: the description cannot be decoded yet, or the decoder failed.
const int kSetupIncomplete = -2;
// dxa_pp_open closes the instance on this result, but keeps it on kSetupIncomplete so that a later
// description can finish the job.
const int kSetupFailed = -1;

// At this limit a buffer takes 65536 * 8 = 524288 bytes and the pair 1 MiB, well within the 32-bit
// sizes used for allocation.
const int kMaxSamplesPerBlock = 65536;

// Accepts a plain description that starts with media=audio and has no '|', or a cf=OVRTP one whose
// last '|' part starts with media=audio. framed is written only on success; 1 makes dxa_pp_input
// drop the first byte of each data entry.
bool audio_form(const char* text, uint32_t* framed)
{
    if (strncasecmp(text, "media=audio", 11) == 0 && !std::strchr(text, '|')) {
        *framed = 0;
        return true;
    }
    if (strncasecmp(text, "cf=OVRTP", 8) == 0) {
        const char* m = util_stristr(text, "|media=audio");
        // The search starts at m + 1 because m itself points at a '|'.
        if (m && !std::strchr(m + 1, '|')) {
            *framed = 1;
            return true;
        }
    }
    return false;
}

// Numbers left at 0 mean that the key was absent. The extra bytes belong to this record's user:
// dxa_pp_query_format frees them on its way out.
struct parsed_description {
    // Points into the text being parsed, so it is valid only as long as that copy.
    const char* type = nullptr;
    int sr = 0, nc = 0, balgn = 0, avg_bps = 0, bits_ps = 0, spb = 0;
    uint8_t* extra = nullptr;
    int extra_count = 0;
    bool extra_bad = false;
};

// The extra key: a count, a blank, then that many blank-separated decimal bytes. The count
// is bounded by what the text can hold and by the format record's 16-bit field.
void parse_extra(const char* value, parsed_description* p)
{
    const char* blank = std::strchr(value, ' ');
    if (!blank) return;
    int count = std::atoi(value);
    if (count == 0) return;
    const char* rest = blank + 1;
    // Each byte takes at least one character, so a count above the remaining length cannot be
    // true: "3 17 144 0" has 8 characters left for 3 bytes. The second limit keeps header and
    // extra bytes together within 0xFFFF.
    if (count < 0 || static_cast<size_t>(count) > std::strlen(rest) ||
        count > 0xFFFF - static_cast<int>(sizeof(WAVEFORMATEX))) {
        DXA_ERROR("dxa_pp: bad extra byte count:%d\n", count);
        p->extra_bad = true;
        return;
    }
    uint8_t* bytes = static_cast<uint8_t*>(zel_calloc(1, static_cast<uint32_t>(count)));
    if (!bytes) {
        zel_util_assert("extra_data", __FILE__, __LINE__);
        return;
    }
    const char* cursor = rest;
    for (int i = 0; i < count; i++) {
        cursor = util_skip_spaces(cursor);
        // If the text ends early, the remaining bytes keep the zeros from zel_calloc and the
        // announced count still stands.
        if (!*cursor) break;
        bytes[i] = static_cast<uint8_t>(std::atoi(cursor));
        while (*cursor && *cursor != ' ') cursor++;
    }
    // A repeated extra key replaces the earlier bytes, which have to be freed first.
    zel_free(p->extra);
    p->extra = bytes;
    p->extra_count = count;
}

// Cuts the text up in place at commas and at the first '=' of each field, so it needs a writable
// copy. Keys match without regard to case; unknown keys, media among them, and fields without '='
// are skipped, and a repeated key overrides the earlier one.
void parse_fields(char* text, parsed_description* p)
{
    for (char* field = text; field;) {
        char* comma = std::strchr(field, ',');
        if (comma) *comma = '\0';
        char* eq = std::strchr(field, '=');
        if (eq) {
            *eq = '\0';
            const char* value = eq + 1;
            DXA_TRACE("temp=%s|||", field);
            DXA_TRACE("value=%s|||", value);
            if (strcasecmp(field, "type") == 0)
                p->type = value;
            else if (strcasecmp(field, "sr") == 0)
                p->sr = std::atoi(value);
            else if (strcasecmp(field, "nc") == 0)
                p->nc = std::atoi(value);
            else if (strcasecmp(field, "balgn") == 0)
                p->balgn = std::atoi(value);
            else if (strcasecmp(field, "avg_bps") == 0)
                p->avg_bps = std::atoi(value);
            else if (strcasecmp(field, "bits_ps") == 0)
                p->bits_ps = std::atoi(value);
            else if (strcasecmp(field, "spb") == 0)
                p->spb = std::atoi(value);
            else if (strcasecmp(field, "extra") == 0)
                parse_extra(value, p);
        }
        field = comma ? comma + 1 : nullptr;
    }
}

// Calls the next plugin's input; the description waiting since a set-up goes with it
// unless with_format is false.
int next_input(DxaPP* d, const uint8_t* data, uint32_t length, int64_t ts, int type,
               bool with_format = true)
{
    const char* format = nullptr;
    if (with_format) {
        format = d->pending_format;
        // Cleared as it is taken, so the description goes out with one entry only. The text still
        // belongs to the instance, as output_format.
        d->pending_format = nullptr;
    }
    if (!d->outputs || !d->outputs->head || !d->outputs->head->pp_out.input) return OV_ERROR;
    ov_pp_out& out = d->outputs->head->pp_out;
    return out.input(out.instance, data, static_cast<int>(length), ts, format, type);
}

void log_bad_block(DxaPP* d, uint32_t frames, const uint8_t* data, int length)
{
    DXA_ERROR("dxa_pp_input: a_d=%d m_t_d=%u d_l=%d\n", d->alter_data, frames, length);
    if (!data) {
        DXA_ERROR("dxa_pp_input: data NULL.\n");
        return;
    }
    // Room for the worst case: 42 characters of heading, 5 for the line break and 32 times "0xff "
    // make 207, below the 256 here.
    char line[32 * 6 + 64];
    int at = util_snprintf(line, sizeof line, "dxa_pp_input: first 32 bytes of data:\n    ");
    for (int i = 0; i < 32 && i < length; i++) {
        if (i && i % 16 == 0)
            at += util_snprintf(line + at, static_cast<int>(sizeof line) - at, "\n    ");
        at += util_snprintf(line + at, static_cast<int>(sizeof line) - at, "0x%x ", data[i]);
    }
    DXA_ERROR("%s\n", line);
}

} // namespace

// Answers with the PCM description this decoder would produce, or null if it cannot take the
// format. The caller owns the string. With a null d it only answers; with an instance and a
// complete description it also stores the source format, samples per block and framing there.
char* dxa_pp_query_format(DxaPP* d, const char* data_format, int* complete)
{
    // The locals are declared up here because goto out may not jump over an initialisation in C++.
    int is_complete = 0;
    char* answer = nullptr;
    uint32_t framed = 0;
    const char* start = nullptr;
    char* copy = nullptr;
    parsed_description p;
    uint32_t tag = 0;
    const char* type = nullptr;
    int rv;

    if (!data_format || !audio_form(data_format, &framed)) goto out;
    copy = zel_strdup(data_format);
    if (!copy) {
        zel_util_assert("copy", __FILE__, __LINE__);
        goto out;
    }
    // Skips the cf=OVRTP part, if there is one, so that parsing starts at the media key.
    start = std::strstr(copy, "media=audio");
    if (!start) goto out;
    DXA_DEBUG("dxa_pp_query: data_format:%s\n", data_format);
    parse_fields(copy + (start - copy), &p);
    if (!p.type || p.extra_bad) goto out;
    // The output buffers are sized from it: a block beyond any codec's is refused.
    if (p.spb < 0 || p.spb > kMaxSamplesPerBlock) {
        DXA_ERROR("dxa_pp: bad samples per block:%d\n", p.spb);
        goto out;
    }
    type = util_skip_spaces(p.type);
    if (strcasecmp(type, "mp3") == 0)
        tag = 0x55;
    else if (strcasecmp(type, "yt4") == 0)
        tag = 0x61;
    else if (strcasecmp(type, "pcm") == 0)
        tag = 1; // our own answer, asked again while a chain is built: PCM, for the renderer
    else
        tag = static_cast<uint32_t>(std::atoi(type));
    // A numeric type gets here too: "85" is 0x55 and takes the same defaults as "mp3". 1152 is the
    // number of samples per channel in an MPEG-1 Layer III frame.
    if (tag == 0x55) {
        if (p.balgn == 0) p.balgn = 1;
        if (p.spb == 0) p.spb = 1152;
    } else if (p.spb == 0) {
        p.spb = 4096;
    }
    // Block alignment and bits per sample may be missing. This can be 1 even when the answer is
    // null, because the decoder is asked afterwards, so dxa_pp_setup checks both.
    is_complete = tag != 0 && p.sr != 0 && p.avg_bps != 0 && p.nc != 0;
    if (tag == 0) {
        DXA_ERROR("dxa_pp: unsupported audio format:%s\n", type);
        goto out;
    }
    if ((rv = ZelDxa_QueryFormat(tag)) != DXA_OK) {
        // PCM needs no decoding: no decoder takes it, and the renderer does.
        if (tag == 1)
            DXA_DEBUG("dxa_pp: _QueryFormat: ret:%d\n", rv);
        else
            DXA_ERROR("dxa_pp: _QueryFormat: ret:%d\n", rv);
        goto out;
    }
    // The tag alone is enough to promise PCM, so the chain can be built before the rate and
    // channels are known.
    if (!is_complete) {
        answer = zel_strdup("media=audio,type=pcm");
        if (!answer) zel_util_assert("output", __FILE__, __LINE__);
        goto out;
    }
    {
        // Large enough for any two ints: 24 + 11 + 4 + 11 characters and the terminator make 51.
        char text[64];
        util_snprintf(text, sizeof text, "media=audio,type=pcm,sr=%d,nc=%d", p.sr, p.nc);
        answer = zel_strdup(text);
        if (!answer) {
            zel_util_assert("output", __FILE__, __LINE__);
            goto out;
        }
    }
    if (d) {
        // Header and extra bytes share one allocation. dxa_pp_setup looks for the extra bytes
        // right behind the header, so this layout must stay.
        uint32_t size = static_cast<uint32_t>(sizeof(WAVEFORMATEX) + p.extra_count);
        WAVEFORMATEX* w = static_cast<WAVEFORMATEX*>(zel_malloc(size));
        if (!w) {
            zel_util_assert("dxa_pp->src_wave", __FILE__, __LINE__);
            zel_free(answer);
            answer = nullptr;
            goto out;
        }
        w->wFormatTag = static_cast<uint16_t>(tag);
        w->nChannels = static_cast<uint16_t>(p.nc);
        w->nSamplesPerSec = static_cast<uint32_t>(p.sr);
        w->nAvgBytesPerSec = static_cast<uint32_t>(p.avg_bps);
        w->nBlockAlign = static_cast<uint16_t>(p.balgn);
        w->wBitsPerSample = static_cast<uint16_t>(p.bits_ps);
        w->cbSize = static_cast<uint16_t>(p.extra_count);
        if (p.extra_count)
            std::memcpy(reinterpret_cast<uint8_t*>(w) + sizeof(WAVEFORMATEX), p.extra,
                        static_cast<size_t>(p.extra_count));
        // The old record is freed only once the new one is filled, so a failed allocation leaves
        // the instance's former format in place.
        zel_free(d->src_wave);
        d->src_wave = w;
        d->spb = static_cast<uint32_t>(p.spb);
        d->framing = framed;
    }
out:
    if (complete) *complete = is_complete;
    zel_free(p.extra);
    zel_free(copy);
    return answer;
}

// Builds everything decoding needs: the started source, the destination and the two output
// buffers. Besides OV_OK it returns kSetupIncomplete, kSetupFailed or OV_NO_MEM, and in those
// cases set_up stays 0.
int dxa_pp_setup(DxaPP* d, const char* data_format)
{
    int complete = 0;
    char* answer = dxa_pp_query_format(d, data_format, &complete);
    // pending_format may point at this string, but it is set only after a successful set-up, and
    // dxa_pp_input runs no further set-up after that.
    zel_free(d->output_format);
    d->output_format = answer;
    if (!answer || !complete) {
        DXA_ERROR("dxa_pp: unable to open audio decoder with given data format:\n%s, output:%s, "
                  "setup possible:%d\n",
                  data_format ? data_format : "(null)", answer ? answer : "(null)", complete);
        return kSetupIncomplete;
    }
    const WAVEFORMATEX* w = d->src_wave;
    int rv = ZelDxa_CreateXSource(&d->source, w->wFormatTag);
    if (rv != DXA_OK) {
        DXA_ERROR("dxa_pp_open: error creating xaudio src, ret:%d\n", rv);
        return kSetupFailed;
    }
    const uint8_t* extra =
        w->cbSize ? reinterpret_cast<const uint8_t*>(w) + sizeof(WAVEFORMATEX) : nullptr;
    rv = ZelDxa_StartXSource(d->source, w->nChannels, w->nSamplesPerSec, w->nAvgBytesPerSec,
                             w->nBlockAlign, w->wBitsPerSample, extra, w->cbSize);
    if (rv != DXA_OK) {
        DXA_ERROR("dxa_pp_open: error starting decoder, ret:%d\n", rv);
        return kSetupFailed;
    }
    // PCM keeps its own sample width; the other formats are decoded to 16 bits.
    uint32_t bits = w->wFormatTag == WAVE_FORMAT_PCM ? w->wBitsPerSample : 16;
    // For 16-bit stereo at 44100 Hz this gives 4 bytes per frame and 176400 bytes per second, the
    // figure that later turns lengths into time.
    d->frame_bytes = (bits / 8) * w->nChannels;
    d->output_bytes_per_sec = w->nSamplesPerSec * d->frame_bytes;
    // Eight bytes for each sample of a block: 1152 gives 9216 bytes, or 2304 frames of 16-bit
    // stereo. Computed in 64 bits so that the doubling below cannot wrap.
    uint64_t size = static_cast<uint64_t>(d->spb) * 8;
    // An output that has no bytes per frame could never be timed or sized.
    if (d->frame_bytes == 0 || d->output_bytes_per_sec == 0 || size / d->frame_bytes == 0) {
        DXA_ERROR("dxa_pp_open: error creating audio dst, ret:%d\n", DXA_ERR_FORMAT);
        return kSetupFailed;
    }
    // Created without buffers; dxa_pp_input points it at the current one before each decoding
    // pass.
    rv = ZelDxa_CreateAudioDst(&d->destination, nullptr, nullptr, static_cast<int32_t>(d->spb),
                               static_cast<int32_t>(bits), w->nChannels,
                               static_cast<int32_t>(w->nSamplesPerSec));
    if (rv != DXA_OK) {
        DXA_ERROR("dxa_pp_open: error creating audio dst, ret:%d\n", rv);
        return kSetupFailed;
    }
    d->output_memory = size * 2 <= UINT32_MAX
                           ? static_cast<uint8_t*>(zel_calloc(2, static_cast<uint32_t>(size)))
                           : nullptr;
    if (!d->output_memory) {
        DXA_ERROR("dxa_pp: error creating output buffers, rv:%d total size:%d\n", OV_NO_MEM,
                  static_cast<int>(size * 2));
        return OV_NO_MEM;
    }
    d->buffer_size = static_cast<uint32_t>(size);
    for (int i = 0; i < 2; i++) {
        // Both buffers are halves of output_memory, so only that pointer is ever freed.
        d->buffers[i].address = d->output_memory + i * d->buffer_size;
        d->buffers[i].length = 0;
    }
    d->current_buffer = 0;
    d->stored_index = -1;
    // Set last, because dxa_pp_input takes it as proof that source, destination and buffers exist.
    d->set_up = 1;
    return OV_OK;
}

// *instance must be null on entry, so an instance still in use is not overwritten.
int dxa_pp_open(const char* data_format, const char* options, void** instance)
{
    if (!data_format || !instance || *instance) return OV_INVALID_PARAMS;
    DxaPP* d = static_cast<DxaPP*>(zel_calloc(1, sizeof(DxaPP)));
    if (!d) {
        DXA_ERROR("dxa_pp_open: error allocating %d bytes\n", static_cast<int>(sizeof(DxaPP)));
        return OV_NO_MEM;
    }
    // 0 is a valid buffer index, so the zeroed record needs -1 to say that no output is waiting.
    d->stored_index = -1;
    int rv = dxa_pp_setup(d, data_format);
    // Not an error: the instance stays open, and an input entry carrying a full description sets
    // it up later.
    if (rv == kSetupIncomplete) {
        *instance = d;
        return OV_OK;
    }
    if (rv == kSetupFailed) {
        dxa_pp_close(d);
        *instance = nullptr;
        return OV_ERROR;
    }
    *instance = d;
    return rv;
}

// Works on an instance that was never set up or only partly so, hence the tests of source and
// destination. The source is stopped before it is destroyed.
int dxa_pp_close(void* instance)
{
    DxaPP* d = static_cast<DxaPP*>(instance);
    if (!d) return OV_OK;
    if (d->source) {
        int ret = ZelDxa_StopXSource(d->source);
        ZEL_ASSERT(ret == DXA_OK);
        ret = ZelDxa_DestroyXSource(d->source);
        ZEL_ASSERT(ret == DXA_OK);
    }
    if (d->destination) ZelDxa_DestroyAudioDst(d->destination);
    zel_free(d->output_format);
    zel_free(d->output_memory);
    zel_free(d->src_wave);
    zel_free(d);
    return OV_OK;
}

char* dxa_pp_query(void* instance, const char* data_format, int* input)
{
    // An instance serves one stream only.
    if (instance || !data_format || !input) return nullptr;
    // The null instance makes this a pure question: no format is stored and no decoder is created.
    char* answer = dxa_pp_query_format(nullptr, data_format, nullptr);
    *input = 0;
    return answer;
}

// Forgets decoded output that is still waiting and flushes the decoder, but keeps the set-up and a
// description not yet passed on. With alter_data at 0 the next block goes straight to the decoder.
int dxa_pp_clear_data(void* instance)
{
    DxaPP* d = static_cast<DxaPP*>(instance);
    if (!d) return OV_INVALID_PARAMS;
    d->buffers[0].length = 0;
    d->buffers[1].length = 0;
    d->stored_index = -1;
    d->alter_data = 0;
    if (d->source && ZelDxa_FlushXSource(d->source) != DXA_OK) return OV_ERROR;
    return OV_OK;
}

// Takes one entry, decodes as much as the next plugin accepts and reports whether the entry was
// used up. Between calls the instance remembers a refused buffer, unfinished decoder output and
// the running timestamp, so an entry can be continued by a later call.
int dxa_pp_input(void* instance, const uint8_t* data, int length, int64_t ts, const char* mdata,
                 int type)
{
    DxaPP* d = static_cast<DxaPP*>(instance);
    if (!d) return OV_INVALID_PARAMS;
    if (length < 0) length = 0;
    bool tried = false;
    int setup_rv = OV_INVALID_PARAMS;
    if (mdata) {
        DXA_DEBUG("dxa_pp: data format change: %s\n", mdata);
        // Only the first usable description counts; once the instance is set up, a new one is just
        // logged.
        if (!d->set_up) {
            DXA_DEBUG("dxa_pp: setting up dxa\n");
            tried = true;
            setup_rv = dxa_pp_setup(d, mdata);
            if (setup_rv == OV_OK) {
                // Goes out with the next entry passed on, so the next plugin learns the PCM format
                // no later than the first samples.
                d->pending_format = d->output_format;
                d->alter_data = 0;
            }
        }
    }
    if (!d->set_up) return tried ? setup_rv : OV_INVALID_PARAMS;
    // Only after the set-up: the entry that sets the instance up tells it about the framing.
    if (d->framing && data && length) {
        data++;
        length--;
    }
    // Means that the entry holds bytes the decoder has not taken yet; it decides about looping and
    // about the final answer.
    int has_input = length > 0;

    const bool discontinuity = type == OV_INPUT_DISCONTINUITY;
    int answer = OV_OK;
    switch (type) {
    case OV_INPUT_PAUSED: return next_input(d, nullptr, 0, 0, OV_INPUT_PAUSED);
    case OV_INPUT_EOF:
        // A refused output still waiting is the end of the stream's audio: it goes first.
        if (d->stored_index >= 0) {
            const DxaPPBuffer& held = d->buffers[d->stored_index];
            // The refused buffer starts where the last accepted one ended, in 90 kHz units: 4608
            // bytes at 176400 bytes per second are 2351 ticks.
            int64_t held_ts =
                d->current_ts +
                static_cast<int64_t>(d->last_length / static_cast<double>(d->output_bytes_per_sec) *
                                     90000.0);
            answer = next_input(d, held.address, held.length, held_ts,
                                d->pending_discontinuity ? OV_INPUT_DISCONTINUITY : OV_INPUT_DATA);
            // The buffer stays stored and end_reached unset, so sending the end entry again
            // resumes at this point.
            if (answer == OV_BUFFER_FULL) return OV_BUFFER_FULL;
            d->stored_index = -1;
            d->pending_discontinuity = 0;
            if (answer != OV_OK) return answer;
        }
        d->end_reached = 1;
        answer = next_input(d, nullptr, 0, 0, OV_INPUT_EOF);
        if (answer == OV_BUFFER_FULL) {
            // These two values let OV_BUFFER_FULL pass the mapping at result unchanged, so the
            // caller knows the end entry was not accepted.
            has_input = 1;
            d->alter_data = 0;
        }
        goto result;
    case OV_INPUT_TIMESTAMP:
        DXA_DEBUG("dxa_pp: _TIMESTAMP, ts:%lld, clearing data\n", static_cast<long long>(ts));
        dxa_pp_clear_data(d);
        // A waiting description is held back for a later entry instead of going out with the
        // timestamp.
        return next_input(d, nullptr, 0, ts, OV_INPUT_TIMESTAMP, false);
    case OV_INPUT_DISCONTINUITY:
        DXA_DEBUG("dxa_pp: DISCONTINUITY, ts:%lld, a_d:%d s_i:%u\n", static_cast<long long>(ts),
                  d->alter_data, d->spb);
        // Drops what the decoder still holds from before the break; the entry's own data is then
        // handled like any other.
        ZelDxa_FlushXSource(d->source);
        [[fallthrough]];
    case OV_INPUT_DATA: d->end_reached = 0; break;
    case OV_INPUT_NULL_UPDATE: break;
    default:
        DXA_ERROR("dxa_pp_input: unrecognized input type:%d!\n", type);
        return tried ? setup_rv : OV_INVALID_PARAMS;
    }

    {
        // Decoders write 16-bit samples whatever the output's bits: size for the larger.
        uint32_t decoded_frame_bytes = 2u * d->src_wave->nChannels;
        // The number of frames that fit in a buffer at the wider of the two sample sizes: 9216 / 4
        // = 2304 for 16-bit stereo.
        const uint32_t frames =
            d->buffer_size /
            (d->frame_bytes > decoded_frame_bytes ? d->frame_bytes : decoded_frame_bytes);
        bool data_sent = false;
        // Each pass sends on one buffer or one empty entry. It repeats while the entry's data is
        // still untaken or the decoder has more output.
        for (;;) {
            int out_type = OV_INPUT_DATA;
            int err = 0;
            uint32_t decoded = 0;
            int out_index = -1;
            if (d->end_reached) goto forward;
            // Refused output goes first to keep the audio in order. Its length is turned back into
            // frames because deliver treats 0 frames as nothing to send.
            if (d->stored_index >= 0) {
                out_index = d->stored_index;
                decoded = d->buffers[out_index].length / d->frame_bytes;
                d->stored_index = -1;
                if (d->pending_discontinuity) out_type = OV_INPUT_DISCONTINUITY;
                DXA_TRACE("_input: stored data: ns:%u\n", decoded);
                goto deliver;
            }
            // While alter_data is 1 the decoder is still giving out the previous block, so the new
            // one waits and has_input stays set.
            if (data && length && d->alter_data != 1) {
                err = ZelDxa_AlterXSource(d->source, data, static_cast<uint32_t>(length));
                if (err != DXA_OK)
                    DXA_ERROR("dxa_pp_input: the decoder did not take a block of %d bytes (%d)\n",
                              length, err);
                // Remembers how many frames the previous block gave, which sets the length of the
                // silence if a later block is damaged.
                if (d->block_frames) d->last_block_frames = d->block_frames;
                d->block_frames = 0;
                // A new block restarts the clock: with last_length at 0, its first output carries
                // exactly the entry's timestamp.
                d->current_ts = ts;
                d->last_length = 0;
                has_input = 0;
                data_sent = true;
                DXA_TRACE("_input: _AlterXSource, data_len:%d\n", length);
            } else if (type == OV_INPUT_NULL_UPDATE && d->alter_data == 0) {
                // Nothing new came in and nothing is left to fetch, so the update is just passed
                // on.
                goto forward;
            }
            if (err) goto forward;
            {
                DxaPPBuffer& buf = d->buffers[d->current_buffer];
                err = ZelDxa_AlterAudioDst(d->destination, reinterpret_cast<int16_t*>(buf.address),
                                           nullptr, static_cast<int32_t>(frames), 0, 0, 0);
                if (!ZEL_ASSERT(err == DXA_OK)) goto forward;
                d->alter_data = ZelDxa_dxS(d->source, d->destination, frames, &decoded);
                if (d->alter_data >= 0) d->block_frames += decoded;
                DXA_TRACE("_input: dxS, ret:%d, ns:%u\n", d->alter_data, decoded);
                buf.length = decoded * d->frame_bytes;
                out_index = static_cast<int>(d->current_buffer);
                if (d->alter_data < 0 && d->last_block_frames == 0) {
                    // Nothing of the stream has decoded yet: it is not this decoder's stream.
                    log_bad_block(d, frames, data, length);
                } else if (d->alter_data < 0) {
                    // One damaged block must not end the stream: the rest of the block's
                    // time, as long as the last good block, is played as silence.
                    if (d->bad_blocks++ == 0)
                        log_bad_block(d, frames, data, length);
                    else
                        DXA_DEBUG("dxa_pp_input: block %u the decoder refused (a_d=%d)\n",
                                  d->bad_blocks, d->alter_data);
                    // If the last good block gave 1152 frames and this one failed after 576, then
                    // 576 frames of silence follow, at most one buffer full.
                    const uint32_t rest = d->last_block_frames > d->block_frames
                                              ? d->last_block_frames - d->block_frames
                                              : 0;
                    decoded = rest < frames ? rest : frames;
                    std::memset(buf.address, 0, decoded * d->frame_bytes);
                    buf.length = decoded * d->frame_bytes;
                    // Hides the failure from the tests below; otherwise the call would end in
                    // OV_ERROR.
                    d->alter_data = DXA_OK;
                } else if (discontinuity) {
                    out_type = OV_INPUT_DISCONTINUITY;
                }
                // A decoder that claims more output but gives none would hold the entry forever.
                if (d->alter_data == DXA_MORE_OUTPUT && decoded == 0) {
                    DXA_ERROR("dxa_pp_input: decoder gave no output, a_d=%d\n", d->alter_data);
                    d->alter_data = DXA_ERR_INVALID;
                }
            }
        deliver:
            if (decoded == 0) goto forward;
            {
                DxaPPBuffer& buf = d->buffers[out_index];
                // Accepted output moves current_ts and last_length forward, so this is the end of
                // the previous buffer. A refused buffer moves neither and gets the same time when
                // it is offered again.
                int64_t out_ts =
                    d->current_ts +
                    static_cast<int64_t>(d->last_length /
                                         static_cast<double>(d->output_bytes_per_sec) * 90000.0);
                DXA_TRACE("curr_ts:%lld ts:%lld avg_bps:%u last_dlen:%u\n",
                          static_cast<long long>(d->current_ts), static_cast<long long>(out_ts),
                          d->output_bytes_per_sec, d->last_length);
                answer = next_input(d, buf.address, buf.length, out_ts, out_type);
                DXA_TRACE("_input: dxa_pp->output rv:%d\n", answer);
                if (answer == OV_BUFFER_FULL) {
                    d->stored_index = out_index;
                    // The next decode must not overwrite the refused buffer. One refused for a
                    // second time is no longer the current one, so the index is not switched back.
                    if (out_index == static_cast<int>(d->current_buffer)) d->current_buffer ^= 1;
                    // The refused buffer was the first after a break, so the mark is kept and goes
                    // out with it next time.
                    if (discontinuity && data_sent) d->pending_discontinuity = 1;
                    break;
                }
                if (answer != OV_OK) break;
                d->current_ts = out_ts;
                d->last_length = buf.length;
                d->pending_discontinuity = 0;
                // Frames that came along with an error have now been delivered; the error itself
                // ends the loop.
                if (d->alter_data < 0) break;
                goto next_pass;
            }
        // Without samples to send, the next plugin still gets an empty entry, so breaks and
        // updates travel down the chain.
        forward:
            answer = next_input(d, nullptr, 0, ts,
                                discontinuity ? OV_INPUT_DISCONTINUITY : OV_INPUT_NULL_UPDATE);
            // After the end only the next plugin's answer matters: one forward per call.
            if (answer != OV_OK || err || d->alter_data < 0 || d->end_reached) break;
        next_pass:
            if (!(has_input || d->alter_data == DXA_MORE_OUTPUT)) break;
        }
    }

result:
    // A decoder error outranks everything. If the next plugin was full, OV_WOULDBLOCK says that
    // the decoder has more output; OV_OK says that the entry was taken and its refused output is
    // kept here; OV_BUFFER_FULL remains when the entry was not taken.
    if (d->alter_data < 0)
        answer = OV_ERROR;
    else if (answer == OV_BUFFER_FULL) {
        if (d->alter_data == DXA_MORE_OUTPUT)
            answer = OV_WOULDBLOCK;
        else if (!has_input)
            answer = OV_OK;
    }
    DXA_TRACE("dxa_pp_input: returning rv:%d, a_d:%d, a_n:%d\n\n", answer, d->alter_data,
              has_input);
    return answer;
}

int dxa_pp_set_output(void* instance, ov_output_list* outputs)
{
    DxaPP* d = static_cast<DxaPP*>(instance);
    if (!d || !outputs) return OV_INVALID_PARAMS;
    // Only the pointer is kept, and next_input reads the list's head on each call. The list must
    // therefore outlive its use here, and dxa_pp_close does not free it.
    d->outputs = outputs;
    return OV_OK;
}

// Knows only loglevel, a 4-byte integer. The level is shared by the whole plugin, so the instance
// is not looked at.
int dxa_pp_set_param(void* instance, const char* name, const void* value, int size)
{
    if (!name) {
        zel_util_assert("param", __FILE__, __LINE__);
        return OV_INVALID_PARAMS;
    }
    if (!value) {
        zel_util_assert("value", __FILE__, __LINE__);
        return OV_INVALID_PARAMS;
    }
    if (std::strcmp(name, "loglevel") == 0 && size == 4) {
        int32_t level;
        // Copied bytewise because value need not be aligned for an int.
        std::memcpy(&level, value, sizeof level);
        dxa_pp_loglevel.store(level);
        return OV_OK;
    }
    return OV_INVALID_PARAMS;
}

// The caller gets a descriptor of its own and returns it through dxa_pp_free_plugin, which also
// frees the separately allocated input table.
ov_player_plugin* dxa_pp_get_plugin(void)
{
    ov_player_plugin* pp = static_cast<ov_player_plugin*>(zel_calloc(1, sizeof(ov_player_plugin)));
    ov_input_fn* inputs =
        pp ? static_cast<ov_input_fn*>(zel_calloc(1, sizeof(ov_input_fn))) : nullptr;
    // Covers both failures: without pp, inputs was never allocated and is null as well.
    if (!inputs) {
        DXA_ERROR("dxa_pp_get_plugin: error allocating %d bytes\n",
                  static_cast<int>(pp ? sizeof(ov_input_fn) : sizeof(ov_player_plugin)));
        zel_free(pp);
        return nullptr;
    }
    inputs[0] = dxa_pp_input;
    *pp = ov_player_plugin{
        .name = kPluginName,
        .pclass = kPluginClass,
        .open = dxa_pp_open,
        .close = dxa_pp_close,
        .query = dxa_pp_query,
        .clear_data = dxa_pp_clear_data,
        .input = inputs,
        .set_output = dxa_pp_set_output,
        .get_param = nullptr,
        .set_param = dxa_pp_set_param,
        .n_inputs = 1,
    };
    return pp;
}

void dxa_pp_free_plugin(ov_player_plugin* plugin)
{
    if (!plugin) return;
    // The table goes first, as its address is stored in the descriptor. The name and class strings
    // are constants and are not freed.
    zel_free(const_cast<ov_input_fn*>(plugin->input));
    zel_free(plugin);
}
