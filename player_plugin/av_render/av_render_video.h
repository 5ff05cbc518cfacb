// The video side of av_render: the video description, the video renderer and its ring, the
// decoder instance and the clock hand-over to the render thread. av_render.cpp and the
// audio input reach video only through these calls.
#pragma once

#include <cstdint>

#include "player_plugin/av_render/av_render.h"

#define AVR_LOG(level, printer, ...)                                                               \
    do {                                                                                           \
        if (av_render_loglevel.load(std::memory_order_relaxed) >= (level)) printer(__VA_ARGS__);   \
    } while (0)
#define AVR_ERROR(...) AVR_LOG(ZELLOG_ERROR, zel_log_error, __VA_ARGS__)
#define AVR_INFO(...) AVR_LOG(ZELLOG_INFO, zel_log_info, __VA_ARGS__)
#define AVR_DEBUG(...) AVR_LOG(ZELLOG_DEBUG, zel_log_debug, __VA_ARGS__)
#define AVR_TRACE(...) AVR_LOG(ZELLOG_TRACE, zel_log_trace, __VA_ARGS__)

// Checks a video description (plain or "cf=OVRTP|" form). With an instance (from open) an
// accepted description's input format, output list and framing are kept in avr.
bool av_render_query_video(AvRender* avr, const char* data_format);
// Sets the video up from what the query kept; 0 or the failing step's code.
int av_render_setup_video(AvRender* avr, const char* options);
// Stops the render thread and releases every video resource.
void av_render_destroy_video(AvRender* avr);
// With the buffer mutex held: empties the ring and wakes the render thread.
int av_render_clear_video(AvRender* avr);
// Clock hand-over; the caller holds the buffer mutex.
void av_render_video_pause(AvRender* avr);
void av_render_video_resume(AvRender* avr);
void av_render_video_start_clock(AvRender* avr);
void av_render_video_use_audio_clock(AvRender* avr);
// Has the render thread look at the ring now (playback started or resumed).
void av_render_video_wake(AvRender* avr);
void av_render_video_set_base(AvRender* avr, int64_t vbase);
// 1 once the render thread has shown every ready picture after the end of the stream.
bool av_render_video_drained(AvRender* avr);
bool av_render_video_paused(AvRender* avr);
// Makes the display ready (the own window when the host gave none) and starts the render
// thread once it is; called at every video input while either is outstanding.
void av_render_video_prepare(AvRender* avr);
// Pictures ready in the ring (read without the mutex, as a hint).
uint32_t av_render_video_ready_frames(AvRender* avr);
// With the buffer mutex held: the ring's tail buffer, OV_BUFFER_FULL or OV_ERROR; and the
// stamping that hands it to the render thread (state 2 draw, 3 repaint only).
int av_render_video_take(AvRender* avr, uint8_t** buffer);
int av_render_video_stamp(AvRender* avr, uint8_t* buffer, int64_t ts, uint32_t state);
// Decodes one frame into a taken buffer, outside the mutex.
int av_render_decode(AvRender* avr, const uint8_t* data, int length, uint8_t* buffer);
// av_render_decode's answer when the decoder had no picture to draw into the buffer.
#define AVR_DECODE_NOTHING_DRAWN 1
// The video state (V_PLAY, V_WAIT_FOR_MARKER); the caller holds the buffer mutex.
int32_t av_render_video_state(AvRender* avr);
void av_render_video_set_state(AvRender* avr, int32_t state);
bool av_render_video_eof_received(AvRender* avr);
void av_render_video_set_eof(AvRender* avr, uint8_t received, uint8_t drained);
// "disp_handle" get and set, "vstats".
int av_render_video_disp_handle(AvRender* avr, void* value, int size, uint8_t set);
int av_render_video_stats(AvRender* avr, void* value, int size);

// Video states and the states the video input gives a stamped ring buffer.
#define AVR_V_PLAY 1
#define AVR_V_WAIT_FOR_MARKER 3
#define AVR_ENTRY_DRAW 2
#define AVR_ENTRY_REPAINT 3
