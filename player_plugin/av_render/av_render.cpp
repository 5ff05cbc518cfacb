// The renderer plugin's instance and descriptor (see av_render.h): options, the query of a
// data format, open, close and clearing, pause and play of both renderers, the audio clock
// that times the pictures, and the parameters. The inputs live in av_render_input.cpp, the
// video side in av_render_video.cpp and the render thread in av_render_thread.cpp.
#include "player_plugin/av_render/av_render.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "player_plugin/av_render/av_render_video.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_mutex.h"
#include "zel_util/zel_string.h"

// One level for the whole plugin, not for each instance: av_render_set_param stores it even when
// the instance is null.
std::atomic<int> av_render_loglevel{ZELLOG_DEBUG};

namespace {

const char kPluginName[] = "av_render player plugin v1.0.2.2";
const char kPluginClass[] = "renderer+decoder";

// The zeroed memory serves as the initial state of the other fields, but the atomic eof has to be
// constructed in place. av_render_free destroys it again before releasing the memory.
AvRender* av_render_alloc()
{
    AvRender* avr = static_cast<AvRender*>(zel_calloc(1, sizeof(AvRender)));
    if (!avr) return nullptr;
    new (&avr->ar.eof) std::atomic<uint8_t>(0);
    avr->prefill_ms = 250;
    // Marks that nothing has been started since creation or the last clearing. av_render_play then
    // takes the starting path with its prefill checks instead of resuming.
    avr->clear = 1;
    avr->ar.paused = 1;
    avr->pp_level = -1;
    return avr;
}

// Frees the record alone. The video side, the audio device and the formats must be released
// before, as av_render_close does.
void av_render_free(AvRender* avr)
{
    avr->ar.eof.~atomic();
    zel_free(avr);
}

// Keys compare exactly; the video renderer reads its own keys from the same text.
void av_render_parse_options(AvRender* avr, const char* options)
{
    if (!options) return;
    const char* p = options;
    while (*p) {
        const char* end = std::strchr(p, '&');
        size_t len = end ? size_t(end - p) : std::strlen(p);
        // The search stops at the end of this pair, so a key without a value cannot borrow the '='
        // of the next one; such a pair is skipped. In "avr_pplevel=4&x=1" the first pair has len
        // 13, klen 11 and vlen 1.
        const char* eq = static_cast<const char*>(std::memchr(p, '=', len));
        if (eq) {
            size_t klen = size_t(eq - p);
            char value[32];
            size_t vlen = len - klen - 1;
            // Values beyond 31 characters are cut to leave room for the terminating zero that atoi
            // needs.
            if (vlen >= sizeof value) vlen = sizeof value - 1;
            std::memcpy(value, eq + 1, vlen);
            value[vlen] = 0;
            // The key length is compared as well, because strncmp alone would also accept a longer
            // key that begins with the same 11 characters.
            if (klen == 11 && std::strncmp(p, "avr_pplevel", 11) == 0) {
                avr->pp_level = std::atoi(value);
                AVR_INFO("av_render: post proc level set to:%d\n", avr->pp_level);
            } else if (klen == 12 && std::strncmp(p, "avr_addnoise", 12) == 0) {
                avr->add_noise = std::atoi(value);
                AVR_INFO("av_render: add noise set to:%d\n", avr->add_noise);
            }
        }
        if (!end) break;
        p = end + 1;
    }
}

// 1 video, 2 audio with a complete description, 0 otherwise; NULL answer when refused.
char* av_render_query_media(AvRender* avr, const char* data_format, int* input, int* medium,
                            bool store)
{
    if (medium) *medium = AVR_MEDIUM_NONE;
    if (!data_format || !input) return nullptr;
    AVR_DEBUG("av_render_query: data_format:%s\n", data_format);
    bool has_video = util_stristr(data_format, "media=video") != nullptr;
    bool has_audio = util_stristr(data_format, "media=audio") != nullptr;
    bool serves_video = avr && avr->vid_setup;
    // Audio counts as served from the moment a description is accepted, even if the device is
    // opened later, so a second audio description is refused in between.
    bool serves_audio = avr && (avr->aud_setup || avr->audio_taken);
    // Refuses a description when each medium it names is already served, and also one that names
    // neither, for which both halves are true.
    if ((!has_video || serves_video) && (!has_audio || serves_audio)) return nullptr;
    bool accepted = false;
    // Video is tried first. A description naming both media falls through to audio when video is
    // already served or turns it down.
    if (has_video && !serves_video) {
        if (av_render_query_video(store ? avr : nullptr, data_format)) {
            *input = 0;
            if (medium) *medium = AVR_MEDIUM_VIDEO;
            accepted = true;
        }
    }
    if (!accepted && has_audio && !serves_audio) {
        int complete = 0;
        // A plain query passes no renderer, so testing a description leaves the instance's formats
        // as they were.
        char* a = audio_ren_query(store && avr ? &avr->ar : nullptr, data_format,
                                  store ? &complete : nullptr);
        if (a) {
            zel_free(a);
            *input = 1;
            if (store && avr) avr->audio_taken = 1;
            // An accepted but incomplete description leaves medium at none, which tells
            // av_render_open to put off the audio set-up.
            if (medium && complete) *medium = AVR_MEDIUM_AUDIO;
            accepted = true;
        }
    }
    if (!accepted) return nullptr;
    char* answer = static_cast<char*>(zel_malloc(13));
    if (answer) std::memcpy(answer, OV_QUERY_RENDERS, 13);
    return answer;
}

// True also when there is no mutex, as then there is nothing to lock. Callers keep the result and
// unlock only after true, since unlocking a mutex that was not obtained would trip the assertion
// in unlock_buffer.
bool lock_buffer(AvRender* avr)
{
    return !avr->buffer_mutex || zel_util_lock_mutex(&avr->buffer_mutex, -1) == 0;
}

void unlock_buffer(AvRender* avr)
{
    if (avr->buffer_mutex) ZEL_ASSERT(zel_util_unlock_mutex(&avr->buffer_mutex) == 0);
}

} // namespace

// Converts 90 kHz ticks to milliseconds, cutting toward zero: 45000 gives 500, 100 gives 1 and
// -100 gives -1.
int64_t ts_to_ms(int64_t ts)
{
    return static_cast<int64_t>(std::trunc(static_cast<double>(ts) / 90000.0 * 1000.0));
}

ov_player_plugin* av_render_get_plugin(void)
{
    ov_player_plugin* pp = static_cast<ov_player_plugin*>(zel_calloc(1, sizeof(ov_player_plugin)));
    ov_input_fn* inputs = static_cast<ov_input_fn*>(zel_calloc(2, sizeof(ov_input_fn)));
    if (!pp || !inputs) {
        AVR_ERROR("av_render_get_plugin: error allocating %d bytes\n",
                  static_cast<int>(pp ? 2 * sizeof(ov_input_fn) : sizeof(ov_player_plugin)));
        zel_free(pp);
        zel_free(inputs);
        return nullptr;
    }
    // The positions must match the input number the query hands out: 0 for video and 1 for audio.
    inputs[0] = av_render_vinput;
    inputs[1] = av_render_ainput;
    *pp = ov_player_plugin{
        .name = kPluginName,
        .pclass = kPluginClass,
        .open = av_render_open,
        .close = av_render_close,
        .query = av_render_query,
        .clear_data = av_render_clear_data,
        .input = inputs,
        .set_output = av_render_set_output,
        .get_param = av_render_get_param,
        .set_param = av_render_set_param,
        .n_inputs = 2,
    };
    return pp;
}

void av_render_free_plugin(ov_player_plugin* pp)
{
    // The input table is a separate allocation and is freed first, while pp can still be read. The
    // name and class strings are static and stay.
    if (!pp) return;
    zel_free(const_cast<ov_input_fn*>(pp->input));
    zel_free(pp);
}

char* av_render_query(void* instance, const char* data_format, int* input)
{
    return av_render_query_media(static_cast<AvRender*>(instance), data_format, input, nullptr,
                                 false);
}

int av_render_setup_audio(AvRender* avr)
{
    int rv = audio_ren_open(&avr->ar);
    if (rv != 0) return rv;
    rv = audio_ren_set_prefill(&avr->ar, static_cast<int32_t>(avr->prefill_ms));
    if (rv != 0) {
        // Closing here also frees both formats and nulls their pointers, so av_render_close finds
        // nothing left of the audio when aud_setup is still 0.
        audio_ren_close(&avr->ar);
        return rv;
    }
    // The render thread may already run (audio set up from an entry): it reads aud_setup.
    bool locked = lock_buffer(avr);
    avr->aud_setup = 1;
    // A base from a time-stamp entry before the set-up stays: it names the stream's start.
    if (!avr->abase_marked) avr->abase_missing = 1;
    if (locked) unlock_buffer(avr);
    return 0;
}

int av_render_open(const char* data_format, const char* options, void** instance)
{
    if (!data_format || !instance) return OV_INVALID_PARAMS;
    // The caller must initialise *instance: null asks for a new instance, while an existing one is
    // given a further medium. One instance thus serves video and audio through two opens.
    AvRender* avr = static_cast<AvRender*>(*instance);
    bool fresh = avr == nullptr;
    if (!avr) {
        avr = av_render_alloc();
        if (!avr) {
            AVR_ERROR("av_render_open: error allocating %d bytes\n",
                      static_cast<int>(sizeof(AvRender)));
            *instance = nullptr;
            return OV_NO_MEM;
        }
    }
    *instance = avr;
    // Each open starts from the defaults, so options given with an earlier open do not carry over
    // to this one.
    avr->pp_level = -1;
    avr->add_noise = 0;
    av_render_parse_options(avr, options);

    int input = 0;
    int medium = AVR_MEDIUM_NONE;
    char* answer = av_render_query_media(avr, data_format, &input, &medium, true);
    if (!answer) {
        // A new instance that took nothing is of no use to anyone.
        if (fresh) {
            // An instance passed in by the caller is kept here, because it may already be serving
            // the other medium.
            av_render_close(avr);
            *instance = nullptr;
        }
        return OV_INVALID_PARAMS;
    }
    zel_free(answer);
    if (medium == AVR_MEDIUM_NONE)
        return 0; // PCM without rate or channels: the audio input sets itself up later

    int rv = 0;
    if (medium == AVR_MEDIUM_VIDEO)
        rv = av_render_setup_video(avr, options);
    else
        rv = av_render_setup_audio(avr);
    // Reached with neither medium working, so the instance is closed even if the caller supplied
    // it. If the other medium was already set up, the instance stays and rv alone reports the
    // failure.
    if (!avr->vid_setup && !avr->aud_setup) {
        ZEL_ASSERT(avr->vid_setup || avr->aud_setup);
        av_render_close(avr);
        *instance = nullptr;
        return rv != 0 ? rv : OV_ERROR;
    }
    // Whichever medium was opened second, the pictures switch to the audio clock once both exist.
    if (avr->vid_setup && avr->aud_setup) {
        if (lock_buffer(avr)) {
            av_render_video_use_audio_clock(avr);
            unlock_buffer(avr);
        }
    }
    return rv;
}

int av_render_close(void* instance)
{
    AvRender* avr = static_cast<AvRender*>(instance);
    if (!avr) return 0;
    // The video goes first because the render thread reads the audio clock, which must not
    // disappear under it.
    av_render_destroy_video(avr);
    if (avr->aud_setup)
        audio_ren_close(&avr->ar);
    else {
        // Without a set-up audio_ren_close is not called, but a query that stored its description
        // may have left formats here.
        zel_free(avr->ar.src_wave);
        zel_free(avr->ar.dst_wave);
    }
    av_render_free(avr);
    return 0;
}

int av_render_clear_data(void* instance)
{
    AvRender* avr = static_cast<AvRender*>(instance);
    if (!avr) return OV_INVALID_PARAMS;
    int rv = 0;
    if (avr->vid_setup) {
        // The old base no longer applies. Until set_base_ts supplies a new one, av_render_play
        // holds back a start with both media unless force is at least 2.
        avr->vbase_missing = 1;
        if (!lock_buffer(avr)) return OV_ERROR;
        rv = av_render_clear_video(avr);
        unlock_buffer(avr);
        if (rv != 0) return rv;
    }
    if (avr->aud_setup) {
        avr->abase_missing = 1;
        avr->audio_resume_offset = 0;
        // This also leaves the device paused and restores the full prefill, so the audio collects
        // data again before it sounds.
        rv = audio_ren_reset(&avr->ar);
        ZEL_ASSERT(rv == OV_OK);
        avr->ar.eof.store(0);
    }
    if (lock_buffer(avr)) {
        avr->clock_timer.offset_ms = 0;
        // With the marks gone, av_render_sync_base falls back to the audio base until new
        // time-stamp entries arrive for both streams.
        avr->abase_marked = 0;
        avr->vbase_marked = 0;
        unlock_buffer(avr);
    }
    avr->clear = 1;
    return rv;
}

// Changes av_render's own view of the audio under the buffer mutex. The device's paused flag is a
// separate one, kept by the audio renderer under clock_lock.
void av_render_set_audio_paused(AvRender* avr, uint8_t paused)
{
    bool locked = lock_buffer(avr);
    avr->ar.paused = paused;
    if (locked) unlock_buffer(avr);
}

int av_render_pause(AvRender* avr)
{
    if (!avr) return OV_INVALID_PARAMS;
    int rv = 0;
    if (avr->aud_setup) {
        rv = audio_ren_pause(&avr->ar);
        ZEL_ASSERT(!rv);
        av_render_set_audio_paused(avr, 1);
    }
    if (avr->vid_setup && lock_buffer(avr)) {
        av_render_video_pause(avr);
        unlock_buffer(avr);
    }
    // Lets the next av_render_play resume. If nothing was started yet, clear is still 1 and play
    // goes through the starting path all the same.
    avr->paused = 1;
    return rv;
}

int av_render_play(AvRender* avr, uint8_t force, uint8_t* playing)
{
    uint8_t started = 0;
    // A return of 0 with *playing still 0 means that the conditions for a start are not met yet,
    // so the caller has to try again.
    if (playing) *playing = 0;
    if (!avr) return OV_INVALID_PARAMS;
    if (!avr->clear) {
        if (!avr->paused) {
            AVR_DEBUG("av_render_play: !pause && !clear??\n");
            return 0;
        }
        // Resuming after a pause checks neither prefill nor bases, as these were settled at the
        // start.
        if (avr->vid_setup && lock_buffer(avr)) {
            av_render_video_resume(avr);
            unlock_buffer(avr);
        }
        if (avr->aud_setup) {
            ZEL_ASSERT(!audio_ren_restart(&avr->ar));
            av_render_set_audio_paused(avr, 0);
        }
        started = 1;
    } else if (avr->vid_setup && avr->aud_setup) {
        uint32_t written = 0;
        audio_ren_bytes_written(&avr->ar, &written);
        bool go = false;
        if (!avr->ar.eof.load()) {
            bool prefilled = int64_t(written) >= int64_t(avr->ar.prefill_bytes);
            // The audio does not wait for a video base once its blocks are full: a video
            // stream without entries would otherwise hold it for ever.
            go = (prefilled || force == 3) && (!avr->vbase_missing || force >= 2);
        } else {
            go = force || av_render_video_drained(avr);
            if (!go) AVR_DEBUG("av_render_play: warning, ar.eof && prefilled = ovFalse\n");
        }
        if (go) {
            if (lock_buffer(avr)) {
                // The timer begins at the video base rather than at zero, so a base of 90000 ticks
                // starts it at 1000 ms. The render thread shares this state, hence the lock.
                timer_start(&avr->clock_timer, ts_to_ms(avr->vbase));
                avr->timer_started = 1;
                av_render_video_start_clock(avr);
                unlock_buffer(avr);
            }
            ZEL_ASSERT(!audio_ren_restart(&avr->ar));
            av_render_set_audio_paused(avr, 0);
            started = 1;
        }
    } else if (avr->aud_setup) {
        uint32_t written = 0;
        audio_ren_bytes_written(&avr->ar, &written);
        // In EOF mode no more data will come, so audio shorter than the prefill is started as it
        // is.
        if (int64_t(written) >= int64_t(avr->ar.prefill_bytes) || force == 3 ||
            avr->ar.eof.load()) {
            ZEL_ASSERT(!audio_ren_restart(&avr->ar));
            av_render_set_audio_paused(avr, 0);
            started = 1;
        }
    } else if (avr->vid_setup) {
        // Without audio there is no prefill to measure, so the video side itself reports whether
        // it is ready; any nonzero force overrides that.
        if (force || av_render_video_drained(avr)) {
            if (lock_buffer(avr)) {
                timer_start(&avr->clock_timer, ts_to_ms(avr->vbase));
                avr->timer_started = 1;
                av_render_video_start_clock(avr);
                unlock_buffer(avr);
            }
            started = 1;
        } else {
            AVR_DEBUG("av_render_play: warning, !aud_setup && !video_buffer_full\n");
        }
    }
    if (started) {
        avr->paused = 0;
        avr->clear = 0;
        // Woken only now, once the audio runs, so that its first look sees the clock going.
        if (avr->vid_setup) av_render_video_wake(avr);
    }
    if (playing) *playing = started;
    return 0;
}

// With both bases marked, abase 0 and vbase 900000 give 900000; if either mark is missing, the
// same values give 0.
int64_t av_render_sync_base(const AvRender* avr)
{
    // Time-stamp entries of both streams name one moment (each in its own stream's time, as
    // an RTP-Info gives them): the video counts from its own base. Otherwise the bases are
    // the first media of each stream on one time line: the audio starts at its base.
    return avr->abase_marked && avr->vbase_marked ? avr->vbase : avr->abase;
}

void set_base_ts(AvRender* avr, int64_t ts, int which, bool from_marker)
{
    // The render thread reads the bases under the buffer mutex.
    bool locked = lock_buffer(avr);
    if (which == AVR_MEDIUM_VIDEO) {
        avr->vbase = ts;
        avr->vbase_missing = 0;
        avr->vbase_marked = from_marker;
    } else {
        avr->abase = ts;
        avr->abase_missing = 0;
        avr->abase_marked = from_marker;
    }
    // The video receives its base only when neither one is outstanding, whichever arrives last.
    // abase_missing is first set by the audio set-up or a clearing of audio, so video alone gets
    // its base at once.
    if (!avr->abase_missing && !avr->vbase_missing) {
        AVR_DEBUG("set_base_ts: abase:%lld vbase:%lld\n", static_cast<long long>(avr->abase),
                  static_cast<long long>(avr->vbase));
        if (avr->vid_setup) av_render_video_set_base(avr, avr->vbase);
    }
    if (locked) unlock_buffer(avr);
}

// The time counts from the first byte played since the open or reset, not from abase, so a caller
// wanting stream time has to add a base.
int av_render_audio_clock(void* instance, double scale, int64_t* out, uint8_t* device_paused)
{
    AvRender* avr = static_cast<AvRender*>(instance);
    if (!avr) return OV_INVALID_PARAMS;
    return audio_ren_time_played(&avr->ar, scale, out, device_paused);
}

// The audio clock takes precedence when audio is set up. Otherwise the millisecond timer is
// scaled, so 1500 ms at 90000 gives 135000, and the answer is 0 until the timer has been started.
int av_render_time_played(AvRender* avr, double scale, int64_t* out)
{
    if (!avr || !out || (!avr->vid_setup && !avr->aud_setup)) return OV_INVALID_PARAMS;
    *out = 0;
    if (avr->aud_setup) {
        uint8_t device_paused = 0;
        av_render_audio_clock(avr, scale, out, &device_paused);
    } else if (avr->timer_started && lock_buffer(avr)) {
        *out = static_cast<int64_t>(
            std::trunc(scale * 0.001 * static_cast<double>(timer_get_time(&avr->clock_timer))));
        unlock_buffer(avr);
    }
    ZEL_ASSERT(*out >= 0);
    return 0;
}

int av_render_set_output(void* instance, ov_output_list* outputs)
{
    AvRender* avr = static_cast<AvRender*>(instance);
    if (!avr || !outputs) return OV_INVALID_PARAMS;
    // Only the pointer is kept, so the list must outlive its use by this instance.
    avr->outputs = outputs;
    return 0;
}

int av_render_get_param(void* instance, const char* name, void* value, int* size)
{
    AvRender* avr = static_cast<AvRender*>(instance);
    if (!avr || !name) return OV_INVALID_PARAMS;
    if (std::strcmp(name, "disp_handle") == 0) {
        if (!avr->vid_setup || !size) return OV_INVALID_PARAMS;
        return av_render_video_disp_handle(avr, value, *size, 0);
    }
    if (std::strcmp(name, "vstats") == 0) {
        if (!avr->vid_setup || !value || !size || *size != 16) return OV_INVALID_PARAMS;
        return av_render_video_stats(avr, value, *size);
    }
    if (std::strcmp(name, "astats") == 0) {
        if (!avr->aud_setup || !value || !size || *size != 16 || !avr->ar.dst_wave)
            return OV_INVALID_PARAMS;
        uint32_t queued = 0;
        audio_ren_bytes_queued(&avr->ar, &queued);
        const WAVEFORMATEX* w = avr->ar.dst_wave;
        uint32_t frame = (uint32_t(w->wBitsPerSample) * w->nChannels) / 8;
        uint32_t ms = 0;
        // Only whole frames count: 176400 queued bytes at 4 bytes per frame are 44100 frames, or
        // 1000 ms at 44100 Hz. An incomplete format leaves 0 instead of dividing by zero.
        if (frame && w->nSamplesPerSec)
            ms = static_cast<uint32_t>(double(queued / frame) / w->nSamplesPerSec * 1000.0);
        // The answer is four 32-bit words, bytes queued and milliseconds queued followed by two
        // zeros, which is why the size must be exactly 16.
        uint32_t words[4] = {queued, ms, 0, 0};
        std::memcpy(value, words, 16);
        return 0;
    }
    if (std::strcmp(name, "playtime") == 0) {
        if (!value || !size || *size != 8) return OV_INVALID_PARAMS;
        int64_t t = 0;
        int rv = av_render_time_played(avr, 1000.0, &t);
        if (rv != 0) return rv;
        // Copied bytewise, so the caller's buffer needs no particular alignment.
        std::memcpy(value, &t, 8);
        return 0;
    }
    return OV_INVALID_PARAMS;
}

int av_render_set_param(void* instance, const char* name, const void* value, int size)
{
    if (!name) return OV_INVALID_PARAMS;
    // Handled before the instance check because the level belongs to the plugin.
    if (std::strcmp(name, "loglevel") == 0) {
        if (!value || size != 4) return OV_INVALID_PARAMS;
        int32_t level;
        std::memcpy(&level, value, 4);
        av_render_loglevel.store(level);
        return 0;
    }
    AvRender* avr = static_cast<AvRender*>(instance);
    if (!avr) return OV_INVALID_PARAMS;
    if (std::strcmp(name, "disp_handle") == 0) {
        if (!avr->vid_setup) return OV_INVALID_PARAMS;
        // The same call serves get and set: the last argument is 1 here and 0 in
        // av_render_get_param. The cast only fits the shared signature.
        return av_render_video_disp_handle(avr, const_cast<void*>(value), size, 1);
    }
    return OV_INVALID_PARAMS;
}
