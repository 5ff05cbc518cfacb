// The portable part of the video renderer: the record av_render keeps for its video, the
// options it reads and its clock hooks. The output ring, the surfaces and the window are in
// video_ren_win32.h.
#pragma once

#include <cstdint>

#include "decoder_framework/dxv_interface.h"
#include "zel_util/ms_timer.h"

struct vrw32;

// Video states.
#define V_PLAY 1
#define V_WAIT_FOR_MARKER 3

#define VIDEO_REN_JITTER_THRESHOLD_MS 750

// The audio renderer's played time at scale (ticks per second), and whether its device is
// paused.
typedef int (*video_ren_audio_clock_fn)(void* context, double scale, int64_t* time,
                                        uint8_t* device_paused);

struct VideoRen {
    struct vrw32* vrw32;
    uint8_t paused; // 1 at creation
    int32_t width;
    int32_t height;
    int32_t pitch;               // bytes per row of a ring buffer, once the surface exists
    DxvSurfaceType surface_type; // what the decoder must write, once the surface exists
    const uint32_t* supported;   // the decoder's zero-terminated list (owned by av_render)
    void* audio_clock_context;
    video_ren_audio_clock_fn audio_clock;
    int64_t vbase; // 90 kHz
    int32_t video_state;
    int32_t jitter_threshold; // ms
    uint8_t eof_drained;
    uint8_t eof_received;
    uint8_t display_ready;
    ms_timer* clock_timer; // used without an audio clock
};

// width, height and supported must be set. Makes the Windows record and reads the vr_*
// options from the "&"-joined options text (may be NULL). 0, OV_INVALID_PARAMS, OV_NO_MEM.
int video_ren_create(VideoRen* vr, const char* options);
// Closes the renderer's window (joining its thread) and frees the ring and the surface.
int video_ren_destroy(VideoRen* vr);
int video_ren_parse_options(VideoRen* vr, const char* options);
int video_ren_resume_clock(VideoRen* vr);
int video_ren_pause_clock(VideoRen* vr);
int video_ren_set_audio_clock(VideoRen* vr, video_ren_audio_clock_fn clock, void* context);
int video_ren_set_vbase(VideoRen* vr, int64_t vbase);
int video_ren_set_clock_timer(VideoRen* vr, ms_timer* timer);
