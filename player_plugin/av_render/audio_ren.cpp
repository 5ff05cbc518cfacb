/*
 * Answers whether a stream's format text describes PCM this renderer can play, and turns times
 * into byte counts for prefill and silence. A query picks the fields out of the text, has
 * audio_ren_test_format check them, and stores two equal copies of the format in the AudioRen.
 * Prefill and silence read dst_wave, so they return OV_INVALID_PARAMS until a complete query has
 * stored one. Silence goes out through audio_ren_render and is measured against bytes_written, the
 * running count the last method reports.
 */
#include "player_plugin/av_render/audio_ren.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "orvana/plugin_common.h"
#include "player_plugin/av_render/audio_ren_win32.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

namespace {

const int audio_ren_loglevel = ZELLOG_DEBUG;

// The arguments are evaluated only when the level passes, so they must not do work the code
// depends on. The do-while makes the macro one statement.
#define AR_LOG(level, printer, ...)                                                                \
    do {                                                                                           \
        if (audio_ren_loglevel >= (level)) printer(__VA_ARGS__);                                   \
    } while (0)

// "media=audio..." with no "|", or "cf=OVRTP...|media=audio..." with nothing framed after.
bool audio_form(const char* text, uint32_t* framed)
{
    if (strncasecmp(text, "media=audio", 11) == 0 && !std::strchr(text, '|')) {
        *framed = 0;
        return true;
    }
    if (strncasecmp(text, "cf=OVRTP", 8) == 0) {
        const char* m = util_stristr(text, "|media=audio");
        // The search starts at m + 1 to step over the bar that was just matched; a further bar
        // means something framed follows, and the text is refused.
        if (m && !std::strchr(m + 1, '|')) {
            *framed = 1;
            return true;
        }
    }
    return false;
}

// Takes "pcm" in any case or a number equal to 1, so "1" and "001" pass. The digit check comes
// before atoi, which would read "1x" as 1.
bool is_pcm_type(const char* type)
{
    const char* t = util_skip_spaces(type);
    if (strcasecmp(t, "pcm") == 0) return true;
    if (!*t) return false;
    for (const char* p = t; *p; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return std::atoi(t) == 1;
}

WAVEFORMATEX* copy_wave(const WAVEFORMATEX* w, const char* what)
{
    WAVEFORMATEX* c = static_cast<WAVEFORMATEX*>(zel_malloc(sizeof(WAVEFORMATEX)));
    if (!c) {
        zel_util_assert(what, __FILE__, __LINE__);
        return nullptr;
    }
    std::memcpy(c, w, sizeof(WAVEFORMATEX));
    return c;
}

} // namespace

// Returns a zel_malloc'd text the caller must free, or null for a refusal. With no ar or no
// complete pointer the format is checked but nothing is stored.
char* audio_ren_query(AudioRen* ar, const char* data_format, int* complete)
{
    if (!data_format) return nullptr;
    AR_LOG(ZELLOG_DEBUG, zel_log_debug, "\naudio_ren_query: data_format:%s\n", data_format);
    // Everything used after the label is declared up here, because C++ does not let a goto jump
    // forward past an initialisation in the same scope.
    int is_complete = 0;
    char* answer = nullptr;
    uint32_t framed = 0;
    const char* start = nullptr;
    char* copy = nullptr;
    char* type = nullptr;
    int sr = 0, nc = 0, balgn = 0, avg_bps = 0, bits_ps = 0;

    if (!audio_form(data_format, &framed) || !(start = std::strstr(data_format, "media=audio")))
        goto out;
    copy = static_cast<char*>(zel_malloc(static_cast<uint32_t>(std::strlen(start) + 1)));
    if (!copy) {
        zel_util_assert("copy", __FILE__, __LINE__);
        goto out;
    }
    std::strcpy(copy, start);
    // Cuts the copy up in place: "type=pcm,sr=44100" becomes the field "type" with value "pcm",
    // then "sr" with "44100". Fields without "=" or with unknown names are skipped, and a repeated
    // one keeps its last value. type points into copy, so copy must live until the end.
    for (char* field = copy; field;) {
        char* comma = std::strchr(field, ',');
        if (comma) *comma = '\0';
        char* eq = std::strchr(field, '=');
        if (eq) {
            *eq = '\0';
            const char* value = eq + 1;
            AR_LOG(ZELLOG_TRACE, zel_log_trace, "temp=%s|||", field);
            AR_LOG(ZELLOG_TRACE, zel_log_trace, "value=%s|||", value);
            if (strcasecmp(field, "type") == 0)
                type = eq + 1;
            else if (strcasecmp(field, "sr") == 0)
                sr = std::atoi(value);
            else if (strcasecmp(field, "nc") == 0)
                nc = std::atoi(value);
            else if (strcasecmp(field, "balgn") == 0)
                balgn = std::atoi(value);
            else if (strcasecmp(field, "avg_bps") == 0)
                avg_bps = std::atoi(value);
            else if (strcasecmp(field, "bits_ps") == 0)
                bits_ps = std::atoi(value);
        }
        field = comma ? comma + 1 : nullptr;
    }
    if (!type) goto out;
    if (!is_pcm_type(type)) {
        // The renderer is asked first about every audio stream of its instance; a compressed
        // one is the expected refusal, and goes on to dxa_pp.
        AR_LOG(ZELLOG_DEBUG, zel_log_debug, "ar: unsupported audio format:%s\n", type);
        goto out;
    }
    // A PCM type with sr or nc absent or zero still gets an answer, but with complete 0; a
    // negative value is refused.
    if (sr > 0 && nc > 0) {
        WAVEFORMATEX wave{};
        wave.wFormatTag = WAVE_FORMAT_PCM;
        // The cast may cut the value, 65537 becoming 1, so the range check below tests the
        // original ints before the record is used.
        wave.nChannels = static_cast<uint16_t>(nc);
        wave.nSamplesPerSec = static_cast<uint32_t>(sr);
        wave.nAvgBytesPerSec = static_cast<uint32_t>(avg_bps);
        wave.nBlockAlign = static_cast<uint16_t>(balgn);
        wave.wBitsPerSample = static_cast<uint16_t>(bits_ps);
        // A channel count that does not fit the record is refused, not truncated.
        if (nc > 0xFFFF || bits_ps < 0 || bits_ps > 0xFFFF || audio_ren_test_format(&wave) != 0) {
            AR_LOG(ZELLOG_ERROR, zel_log_error,
                   "ar: unsupported output format: sr:%d, bits_ps:%d, nc:%d\n", sr, bits_ps, nc);
            goto out;
        }
        is_complete = 1;
        if (ar && complete) {
            // Both copies are made before ar is touched, so a failed allocation leaves the old
            // format in place.
            WAVEFORMATEX* src = copy_wave(&wave, "ar->src_wave");
            WAVEFORMATEX* dst = src ? copy_wave(&wave, "ar->dst_wave") : nullptr;
            if (!dst) {
                zel_free(src);
                goto out;
            }
            WAVEFORMATEX* old_src = ar->src_wave;
            WAVEFORMATEX* old_dst = ar->dst_wave;
            if (ar->pltfrm_internals) {
                // The render thread may be reading the format for the clock.
                std::lock_guard<std::mutex> lk(ar->pltfrm_internals->clock_lock);
                ar->src_wave = src;
                ar->dst_wave = dst;
            } else {
                ar->src_wave = src;
                ar->dst_wave = dst;
            }
            // Freed only after both pointers are replaced, so whoever reads them under clock_lock
            // never holds a freed record.
            zel_free(old_src);
            zel_free(old_dst);
            ar->framing = framed;
        }
    } else if (sr < 0 || nc < 0) {
        goto out;
    }
    answer = static_cast<char*>(zel_malloc(sizeof(OV_QUERY_RENDERS)));
    if (!answer) {
        zel_util_assert("output", __FILE__, __LINE__);
        is_complete = 0;
        goto out;
    }
    std::memcpy(answer, OV_QUERY_RENDERS, sizeof(OV_QUERY_RENDERS));
out:
    zel_free(copy);
    // A null answer forces 0, even when the format had already passed and only an allocation
    // failed.
    if (complete) *complete = answer ? is_complete : 0;
    return answer;
}

int audio_ren_set_prefill(AudioRen* ar, int32_t ms)
{
    if (!ar || !ar->dst_wave) return OV_INVALID_PARAMS;
    // 500 ms at 176400 bytes per second gives 88200 bytes; zero or negative ms gives 0.
    int32_t bytes = ms > 0 ? static_cast<int32_t>(ms * 0.001 * ar->dst_wave->nAvgBytesPerSec) : 0;
    ar->prefill_bytes = bytes;
    ar->prefill_set_bytes = bytes;
    return OV_OK;
}

// Fills with silence up to the stream position given in ticks of 1/90000 second. At 44100 Hz,
// 16-bit stereo, 45000 ticks are 22050 frames or 88200 bytes; with 80000 already written, 8200 are
// added. A position already reached writes nothing and returns OV_OK.
int audio_ren_render_silence(AudioRen* ar, int64_t ticks)
{
    if (!ar || !ar->dst_wave) return OV_INVALID_PARAMS;
    const WAVEFORMATEX* w = ar->dst_wave;
    int64_t frames = static_cast<int64_t>(ticks / 90000.0 * w->nSamplesPerSec);
    int64_t target = frames * ((w->wBitsPerSample * w->nChannels) / 8);
    // Kept 64 bits wide: a gap never wraps into a negative one.
    int64_t gap = target - ar->bytes_written;
    AR_LOG(ZELLOG_DEBUG, zel_log_debug,
           "audio_ren_render_silence  timestamp_bytes:%lld bytes_written:%lld silence_bytes:%lld\n",
           static_cast<long long>(target), static_cast<long long>(ar->bytes_written),
           static_cast<long long>(gap));
    while (gap > 0) {
        uint32_t want =
            gap > AUDIO_REN_BLOCK_BYTES ? AUDIO_REN_BLOCK_BYTES : static_cast<uint32_t>(gap);
        uint32_t taken = 0;
        // Null data asks for silence. The gap shrinks by what was taken, not by what was asked, so
        // a partial write is continued on the next pass.
        int rv = audio_ren_render(ar, nullptr, want, &taken);
        if (rv != OV_OK) {
            AR_LOG(ZELLOG_DEBUG, zel_log_debug, "audio_ren_render_silence: rv:%d, btw:%u", rv,
                   want);
            return rv;
        }
        gap -= taken;
    }
    return OV_OK;
}

int audio_ren_bytes_written(AudioRen* ar, uint32_t* bytes)
{
    if (!ar || !bytes) return OV_INVALID_PARAMS;
    *bytes = static_cast<uint32_t>(ar->bytes_written);
    return OV_OK;
}
