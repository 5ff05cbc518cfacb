// The wave-out audio renderer of av_render: it takes PCM descriptions, opens the wave-out
// device for them, copies entries into 32 device blocks, fills gaps with silence and
// reports the time played, which is the clock the video follows. After the last block has
// played the clock runs on a millisecond timer (EOF mode).
//
// Everything runs on the handle thread, except audio_ren_time_played, which the render
// thread also calls; the clock state it reads is guarded inside the wave-out record.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win_acm.h"
#include "zel_util/ms_timer.h"

struct AudioRenWin32;

struct AudioRen {
    WAVEFORMATEX* src_wave; // owned copies of the PCM format; the device opens dst_wave
    WAVEFORMATEX* dst_wave;
    AudioRenWin32* pltfrm_internals; // the wave-out record, NULL while not open
    uint8_t paused;                  // av_render's view of the audio; 1 at creation
    int32_t prefill_bytes;           // bytes to write before playback may start
    uint32_t framing;                // 1: every entry begins with one framing byte
    int64_t bytes_written;           // since the open or the last reset
    std::atomic<uint8_t> eof;        // EOF mode: the clock runs on eof_timer
    ms_timer eof_timer;
    int32_t prefill_set_bytes; // the prefill asked for; prefill_bytes may be lowered below it
};

// The answer OV_QUERY_RENDERS (zel_malloc'd) or NULL. With a renderer and a complete
// pointer, an accepted complete description stores its formats (and framing) in it.
char* audio_ren_query(AudioRen* ar, const char* data_format, int* complete);
int audio_ren_open(AudioRen* ar);
void audio_ren_close(AudioRen* ar);
int audio_ren_set_prefill(AudioRen* ar, int32_t ms);
// Writes up to one block (32768 bytes) of data, or silence for NULL data: 0 with *taken,
// OV_BUFFER_FULL while no block is free, OV_ERROR.
int audio_ren_render(AudioRen* ar, const uint8_t* data, uint32_t length, uint32_t* taken);
// Silence up to ticks (90 kHz) after the audio base; 0 or audio_ren_render's failure.
int audio_ren_render_silence(AudioRen* ar, int64_t ticks);
// Time played at the scale (1000.0 ms, 90000.0 ticks); *device_paused 1 while the clock
// stands. 0 or OV_ERROR (time 0).
int audio_ren_time_played(AudioRen* ar, double scale, int64_t* time, uint8_t* device_paused);
// OV_BUFFER_FULL while blocks play, then EOF mode and 0; OV_ERROR when already there.
int audio_ren_eof(AudioRen* ar);
int audio_ren_pause(AudioRen* ar);
int audio_ren_restart(AudioRen* ar);
int audio_ren_reset(AudioRen* ar);
int audio_ren_bytes_written(AudioRen* ar, uint32_t* bytes);
int audio_ren_bytes_queued(AudioRen* ar, uint32_t* bytes);
