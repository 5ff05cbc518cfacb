// The wave-out device in the shape the engine was designed on: open a PCM format, prepare
// block headers, queue them, pause, restart, reset, ask for the position in bytes, close.
// A queued block's header gets WHDR_DONE once the device is finished with it; the engine
// learns of played blocks only by polling that flag.
//
// Two backends sit behind one table: a headless device that consumes queued bytes at the
// format's byte rate on the platform clock (the manual clock in tests) and the real one on
// SDL2 audio. By default an open tries the real device and falls back to the headless one;
// win_waveout_backend_name tells a caller which one a handle got, so that it can say so.
// While the headless device has blocks to play its thread sleeps on the platform clock, so
// with the manual clock on it counts as one waiter (win_time_manual_waiters).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win_acm.h"
#include "platform/win_thread.h"

// An id into the layer's table of open devices; 0 is none.
typedef uint32_t HWAVEOUT;

#define WAVE_MAPPER 0xFFFFFFFFu

// Open flags.
#define CALLBACK_NULL 0x00000000u
#define WAVE_FORMAT_QUERY 0x00000001u
#define WAVE_ALLOWSYNC 0x00000002u

// Results beyond the MMSYSERR_ codes of win_acm.h.
enum : MMRESULT {
    MMSYSERR_BADDEVICEID = 2,
    MMSYSERR_NODRIVER = 6,
    WAVERR_BADFORMAT = 32,
    WAVERR_STILLPLAYING = 33,
    WAVERR_UNPREPARED = 34,
};

// Header flags.
#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_BEGINLOOP 0x00000004u
#define WHDR_ENDLOOP 0x00000008u
#define WHDR_INQUEUE 0x00000010u

struct WAVEHDR {
    char* lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    uintptr_t dwUser;
    // Written by the device's thread while queued: read it with win_waveout_header_flags.
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext;
    uintptr_t reserved;
};

// Time formats of MMTIME.
#define TIME_MS 0x0001u
#define TIME_SAMPLES 0x0002u
#define TIME_BYTES 0x0004u

struct MMTIME {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        uint64_t cb; // 64 bits wide here, so that hours of play never wrap the byte count
        DWORD ticks;
    } u;
};

// device: WAVE_MAPPER or 0 (the one device). Only PCM formats (tag 1) with 8, 16 or 32 bits
// per sample whose block align and byte rate agree with channels, bits and rate are taken.
// The callback must be CALLBACK_NULL; WAVE_FORMAT_QUERY checks the format and opens nothing.
MMRESULT waveOutOpen(HWAVEOUT* out, UINT device, const WAVEFORMATEX* format, uintptr_t callback,
                     uintptr_t instance, DWORD flags);
MMRESULT waveOutClose(HWAVEOUT hwo);
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* header, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* header, UINT size);
// The header must stay alive, and its data untouched, until WHDR_DONE is set.
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* header, UINT size);
MMRESULT waveOutPause(HWAVEOUT hwo);
MMRESULT waveOutRestart(HWAVEOUT hwo);
// Returns every queued block with WHDR_DONE and sets the position to 0; a paused device
// stays paused.
MMRESULT waveOutReset(HWAVEOUT hwo);
// Asked for any type, answers TIME_BYTES: the bytes played since the open or last reset.
MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* time, UINT size);

// The header flags as the device last left them.
inline DWORD win_waveout_header_flags(WAVEHDR* header)
{
    return std::atomic_ref<DWORD>(header->dwFlags).load(std::memory_order_acquire);
}

// --- backends ---

enum WinWaveOutBackendChoice {
    WIN_WAVEOUT_AUTO = 0,     // the real device when it opens, else the headless one
    WIN_WAVEOUT_HEADLESS = 1, // the headless device only
    WIN_WAVEOUT_REAL = 2,     // the real device only
};
// Applies to later opens.
void win_waveout_select_backend(WinWaveOutBackendChoice choice);
// "sdl" or "headless" for an open handle, NULL for any other value.
const char* win_waveout_backend_name(HWAVEOUT hwo);
// The driver that plays an open handle: SDL's sound driver ("pulseaudio", "alsa", ...) for
// the sdl backend, "headless" for the headless one, NULL for any other value. SDL drivers
// that play nothing are refused at open unless SDL_AUDIODRIVER names them, so the automatic
// choice falls back to headless.
const char* win_waveout_driver_name(HWAVEOUT hwo);
// Receives the sound library's own error messages (one line each, any thread), which would
// otherwise be dropped; NULL drops them.
typedef void (*WinWaveOutMessageHook)(const char* line);
void win_waveout_set_message_hook(WinWaveOutMessageHook hook);

// --- device gain ---

// The sound device's wave-out gain, 0 (silent) to 65535 (full), one for the whole process
// like a sound card's wave volume; the mixer (win_mixer.h) sets it. The real backend
// scales 16-bit samples by it as it hands them to the device; the headless device keeps
// it only, for a caller to read back.
void win_waveout_set_device_gain(uint32_t gain);
uint32_t win_waveout_device_gain(void);

// --- test hooks ---

enum WinWaveOutCall {
    WIN_WAVEOUT_OPEN = 0,
    WIN_WAVEOUT_CLOSE,
    WIN_WAVEOUT_PREPARE,
    WIN_WAVEOUT_UNPREPARE,
    WIN_WAVEOUT_WRITE,
    WIN_WAVEOUT_PAUSE,
    WIN_WAVEOUT_RESTART,
    WIN_WAVEOUT_RESET,
    WIN_WAVEOUT_GET_POSITION,
    WIN_WAVEOUT_CALL_COUNT,
};
// Makes the nth coming call (1 = the next one) of a kind fail with result before it does
// anything; 0 for nth clears it.
void win_waveout_fail_call(WinWaveOutCall call, uint32_t nth, MMRESULT result);
// Formats for which accept answers FALSE are refused with WAVERR_BADFORMAT by every backend;
// NULL takes every valid format again.
void win_waveout_set_format_filter(BOOL (*accept)(const WAVEFORMATEX* format));
// The flags of the last waveOutOpen that reached a backend.
DWORD win_waveout_last_open_flags(void);
// Devices currently open.
uint32_t win_waveout_open_count(void);
// Devices opened since the process started (format queries not counted), so that a test
// can count the opens of one play.
uint32_t win_waveout_opened_total(void);
// Hands every block that waveOutWrite queued to tap (on the writer's thread), so that a
// test can see the PCM reaching the device; NULL removes it.
typedef void (*WinWaveOutWriteTap)(void* ctx, HWAVEOUT hwo, const void* data, uint32_t bytes);
void win_waveout_set_write_tap(WinWaveOutWriteTap tap, void* ctx);
