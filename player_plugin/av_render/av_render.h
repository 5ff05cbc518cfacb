// The av_render player plugin: the renderer that ends every chain. It decodes video through
// the video decoder interface into the video renderer's output ring and writes PCM into the
// wave-out audio renderer; a render thread shows each picture when the clock reaches it.
// One instance serves at most one video stream (input 0) and one PCM stream (input 1).
#pragma once

#include <atomic>
#include <cstdint>

#include "orvana/plugin_common.h"
#include "platform/win_thread.h"
#include "player_plugin/av_render/audio_ren.h"
#include "zel_util/ms_timer.h"

struct avr32;
struct AvRenderVideo; // av_render_thread.h

struct AvRender {
    avr32* thread;           // render-thread record; NULL until the thread is first started
    ov_output_list* outputs; // stored only: the plugin is a sink
    uint8_t vid_setup;
    uint8_t aud_setup;
    uint8_t abase_missing;
    uint8_t vbase_missing;
    uint8_t thread_pending; // the render thread is still to be started
    uint8_t clear;          // nothing started since creation or the last clear_data
    uint8_t paused;
    uint8_t timer_started;
    uint8_t audio_taken; // input 1 took an audio description (set up or deferred)
    uint8_t audio_ended; // the audio stream ended before it could be set up
    uint32_t prefill_ms;
    uint32_t video_framing; // every video entry begins with one framing byte
    uint32_t audio_resume_offset;
    int64_t abase; // base time stamps, 90 kHz
    int64_t vbase;
    uint8_t abase_marked; // the base came from a time-stamp entry, not from media
    uint8_t vbase_marked;
    AudioRen ar;
    int32_t pp_level; // -1: not set
    int32_t add_noise;
    AvRenderVideo* video; // the video side; NULL while no video is set up
    ms_timer clock_timer; // the clock of video without audio
    HANDLE buffer_mutex;  // guards the ring and what the render thread reads of playback
};

// Media reported by av_render_query_media.
#define AVR_MEDIUM_NONE 0
#define AVR_MEDIUM_VIDEO 1
#define AVR_MEDIUM_AUDIO 2

// Module log level, initially ZELLOG_DEBUG; set by the "loglevel" parameter.
extern std::atomic<int> av_render_loglevel;

// The descriptor, zel_malloc'd with its input array; NULL when allocation fails.
ov_player_plugin* av_render_get_plugin(void);
// Frees what av_render_get_plugin made (the registry keeps its own copy).
void av_render_free_plugin(ov_player_plugin* pp);

int av_render_open(const char* data_format, const char* options, void** instance);
int av_render_close(void* instance);
char* av_render_query(void* instance, const char* data_format, int* input);
int av_render_clear_data(void* instance);
int av_render_set_output(void* instance, ov_output_list* outputs);
int av_render_get_param(void* instance, const char* name, void* value, int* size);
int av_render_set_param(void* instance, const char* name, const void* value, int size);
int av_render_vinput(void* instance, const uint8_t* data, int length, int64_t ts, const char* mdata,
                     int type);
int av_render_ainput(void* instance, const uint8_t* data, int length, int64_t ts, const char* mdata,
                     int type);

// Playback start, pause and clocks (used by the inputs and the render thread).
// force 1: the video ring is full or drained; 2: the audio blocks are full and no video
// base has come; 3: the audio stream ended before its prefill.
int av_render_play(AvRender* avr, uint8_t force, uint8_t* playing);
int av_render_pause(AvRender* avr);
// The audio paused flag, which the render thread reads under the buffer mutex.
void av_render_set_audio_paused(AvRender* avr, uint8_t paused);
int av_render_time_played(AvRender* avr, double scale, int64_t* out);
int av_render_audio_clock(void* instance, double scale, int64_t* out, uint8_t* device_paused);
// which: AVR_MEDIUM_VIDEO or AVR_MEDIUM_AUDIO; from_marker: ts came with a time-stamp
// entry, which names the moment the stream starts rather than its first media.
void set_base_ts(AvRender* avr, int64_t ts, int which, bool from_marker = false);
// The time the audio clock counts from, in the video's time stamps (buffer mutex held).
int64_t av_render_sync_base(const AvRender* avr);
int64_t ts_to_ms(int64_t ts);
// Sets the audio output up from the formats its query stored.
int av_render_setup_audio(AvRender* avr);
