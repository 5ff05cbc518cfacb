// The render thread of an av_render instance with video: it presents the ring's pictures in
// order, each when the clock reaches its time stamp (the audio renderer's played time plus
// the audio base, or the instance's own millisecond clock for video alone), and sleeps on a
// wake-up event otherwise. Far behind, it sets the video to wait for the next marker frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "decoder_framework/dxv_interface.h"
#include "platform/win_thread.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/video_ren.h"

// The video side of an instance. Fields the render thread reads are written with the
// instance's buffer mutex held.
struct AvRenderVideo {
    VideoRen vr;
    XImage* xim;
    VScreen* vsc;
    DxvInputFormat format;
    uint32_t* supported; // zero-terminated list of DxvSurfaceType, owned
    uint32_t clear_gen;  // counts clears, so that a retire never follows a clear
};

struct avr32 {
    std::atomic<uint8_t> exit_thread;
    std::atomic<uint8_t> clear;
    HANDLE thread;                // NULL while no thread runs; joined by destroy
    HANDLE wakeup_event;          // auto-reset
    std::atomic<uint32_t> passes; // passes made, so that tests can tell the thread looked
};

// Longest single wait of the thread, so that it looks at its state at least this often.
#define AVR_THREAD_MAX_SLEEP_MS 100u
#define AVR_THREAD_IDLE_SLEEP_MS 30u

int av_render_win32_create(AvRender* avr);
int av_render_win32_start(AvRender* avr);
int av_render_win32_clear(AvRender* avr);
int av_render_win32_destroy(AvRender* avr);
// Wakes the thread without a clear, when playback starts or resumes.
int av_render_win32_wake(AvRender* avr);

// Test hook: called on the render thread after each picture was presented, with its time
// stamp, the clock at that moment (both 90 kHz) and its entry state; and with state 0 (time
// stamp and clock 0) for each repaint of the last picture without a ready entry. NULL
// switches it off.
typedef void (*av_render_present_hook)(void* ctx, int64_t ts, int64_t now, uint32_t state);
void av_render_win32_set_present_hook(av_render_present_hook fn, void* ctx);

// Test hook: called on the render thread for each look at a ready picture while the clock
// runs, with its time stamp, the clock (both 90 kHz), whether it was due (and so presented)
// and the sleep in ms the thread chose after the look. It shows what the thread decided,
// whenever the system lets it run. NULL switches it off.
typedef void (*av_render_look_hook)(void* ctx, int64_t ts, int64_t now, bool due,
                                    uint32_t sleep_ms);
void av_render_win32_set_look_hook(av_render_look_hook fn, void* ctx);
