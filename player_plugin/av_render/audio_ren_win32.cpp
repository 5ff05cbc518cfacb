/*
 * Plays PCM through the wave-out API from a ring of prepared blocks and answers how much time has
 * played. Opening leaves the device paused with every block marked free; rendering fills the
 * blocks in turn until a restart lets them sound. The clock comes from the device position until
 * audio_ren_eof finds the ring drained and hands over to the timer; pause and restart then act on
 * the timer, and a reset returns to the device. The eof flag, the timer and device_paused change
 * together under clock_lock, which is not recursive, so it must be released before calling another
 * method here that takes it.
 */
#include "player_plugin/av_render/audio_ren_win32.h"

#include <cstring>
#include <new>

#include "orvana/plugin_common.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

const int audio_ren_win32_loglevel = ZELLOG_DEBUG;

#define ARW_LOG(level, printer, ...)                                                               \
    do {                                                                                           \
        if (audio_ren_win32_loglevel >= (level)) printer(__VA_ARGS__);                             \
    } while (0)

bool block_free(WAVEHDR* h)
{
    return (win_waveout_header_flags(h) & WHDR_DONE) != 0;
}

// Releases the first count blocks, so an open that failed half way can undo just the ones it had
// prepared. The device must have given the blocks back by then, since a header still queued cannot
// be unprepared.
void free_blocks(AudioRenWin32* w, int count)
{
    for (int i = 0; i < count; i++) {
        waveOutUnprepareHeader(w->device, &w->blocks[i], sizeof(WAVEHDR));
        zel_free(w->blocks[i].lpData);
        w->blocks[i].lpData = nullptr;
    }
}

// Channels and sample rate must already be set, as the other fields derive from them. Stereo at
// 44100 Hz with no bit depth becomes 16 bits, 2 * 16 / 8 = 4 bytes per frame and 4 * 44100 =
// 176400 bytes per second.
void complete_format(WAVEFORMATEX* format)
{
    format->wFormatTag = WAVE_FORMAT_PCM;
    if (format->wBitsPerSample == 0) format->wBitsPerSample = 16;
    format->nBlockAlign = static_cast<uint16_t>((format->nChannels * format->wBitsPerSample) / 8);
    format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
    format->cbSize = 0;
}

} // namespace

int open_output_device(WAVEFORMATEX* format, HWAVEOUT* device)
{
    complete_format(format);
    ARW_LOG(ZELLOG_DEBUG, zel_log_debug,
            "open_output_device: nChannels:%d, nSamplesPerSec:%d,\n   wBitsPerSample:%d, "
            "nBlockAlign:%d, nAvgBytesPerSec:%d\n",
            format->nChannels, static_cast<int>(format->nSamplesPerSec), format->wBitsPerSample,
            format->nBlockAlign, static_cast<int>(format->nAvgBytesPerSec));
    if (waveOutOpen(device, WAVE_MAPPER, format, 0, 0, WAVE_ALLOWSYNC) == MMSYSERR_NOERROR)
        return OV_OK;
    if (waveOutOpen(device, WAVE_MAPPER, format, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR)
        return OV_OK;
    return OV_ERROR;
}

// A query, not an open and close: the description is checked twice before the one open of
// a play, and every open of a sound driver that writes a file (SDL's disk driver) starts
// that file again.
int audio_ren_test_format(WAVEFORMATEX* format)
{
    complete_format(format);
    if (waveOutOpen(nullptr, WAVE_MAPPER, format, 0, 0, WAVE_FORMAT_QUERY) != MMSYSERR_NOERROR)
        return OV_ERROR;
    return OV_OK;
}

int audio_ren_open_device(AudioRen* ar)
{
    AudioRenWin32* w = ar->pltfrm_internals;
    ar->bytes_written = 0;
    int rv = open_output_device(ar->dst_wave, &w->device);
    if (rv != OV_OK) {
        ARW_LOG(ZELLOG_DEBUG, zel_log_debug,
                "audio_ren_32: open_wave_out returned error. ovrv:%d\n", rv);
        return OV_ERROR;
    }
    ARW_LOG(ZELLOG_INFO, zel_log_info, "audio_ren_32: wave-out device: %s\n",
            win_waveout_backend_name(w->device));
    w->next_block = 0;
    for (int i = 0; i < AUDIO_REN_BLOCKS; i++) {
        WAVEHDR* h = &w->blocks[i];
        std::memset(h, 0, sizeof *h);
        h->lpData = static_cast<char*>(zel_calloc(1, AUDIO_REN_BLOCK_BYTES));
        h->dwBufferLength = AUDIO_REN_BLOCK_BYTES;
        // When block i fails, its own memory is freed here and free_blocks undoes blocks 0 to i -
        // 1, which were fully prepared. The device is closed last because unpreparing needs its
        // handle.
        if (!h->lpData || waveOutPrepareHeader(w->device, h, sizeof *h) != MMSYSERR_NOERROR) {
            zel_free(h->lpData);
            h->lpData = nullptr;
            free_blocks(w, i);
            waveOutClose(w->device);
            w->device = 0;
            return OV_NO_MEM;
        }
        // Preparing a header does not mark it done. Without this, block_free would take the unused
        // block for a queued one and the first render would report a full ring.
        h->dwFlags |= WHDR_DONE;
    }
    w->device_paused = 0;
    // A wave-out device starts sounding at the first write. Pausing it now lets the blocks collect
    // up to the prefill until audio_ren_restart.
    audio_ren_pause(ar);
    return OV_OK;
}

int audio_ren_open(AudioRen* ar)
{
    if (!ar || !ar->dst_wave || ar->pltfrm_internals) return OV_INVALID_PARAMS;
    AudioRenWin32* w = new (std::nothrow) AudioRenWin32{};
    if (!w) {
        ARW_LOG(ZELLOG_ERROR, zel_log_error, "audio_ren_open: error allocating %d bytes\n",
                static_cast<int>(sizeof(AudioRenWin32)));
        return OV_NO_MEM;
    }
    // audio_ren_open_device finds the record through ar, so it is attached first. On failure it is
    // detached again, because a non-null pointer means open and would make the next open fail.
    ar->pltfrm_internals = w;
    int rv = audio_ren_open_device(ar);
    if (rv != OV_OK) {
        ar->pltfrm_internals = nullptr;
        delete w;
    }
    return rv;
}

void audio_ren_close(AudioRen* ar)
{
    if (!ar) return;
    AudioRenWin32* w = ar->pltfrm_internals;
    if (w) {
        // The reset makes the driver hand back all queued blocks, which must happen before their
        // headers are unprepared and their memory freed.
        waveOutReset(w->device);
        free_blocks(w, AUDIO_REN_BLOCKS);
        waveOutClose(w->device);
        ar->pltfrm_internals = nullptr;
        delete w;
    }
    // The formats are owned by ar and go even if the device was never opened, so opening again
    // needs a new description first.
    zel_free(ar->src_wave);
    zel_free(ar->dst_wave);
    ar->src_wave = nullptr;
    ar->dst_wave = nullptr;
}

int audio_ren_render(AudioRen* ar, const uint8_t* data, uint32_t length, uint32_t* taken)
{
    if (taken) *taken = 0;
    if (!ar || !ar->pltfrm_internals || !taken) return OV_INVALID_PARAMS;
    AudioRenWin32* w = ar->pltfrm_internals;
    // A longer entry is cut to one block and the caller goes on from *taken: 40000 bytes go in as
    // 32768 and then 7232.
    uint32_t n = length < AUDIO_REN_BLOCK_BYTES ? length : AUDIO_REN_BLOCK_BYTES;
    WAVEHDR* h = &w->blocks[w->next_block];
    // Blocks are queued in ring order and finish in that order, so if this oldest one is still
    // queued, no other can be free.
    if (!block_free(h)) {
        if (!w->device_paused) return OV_BUFFER_FULL;
        // While paused no block will ever finish, so waiting cannot help. With 32 entries of 1000
        // bytes and a prefill of 44100, the prefill drops to 32000, and the
        // written-against-prefill test in av_render_play then passes.
        if (ar->bytes_written < ar->prefill_bytes) {
            // Short entries filled every block below the prefill: start with what is there
            // rather than wait for a prefill that can never come.
            ARW_LOG(ZELLOG_DEBUG, zel_log_debug,
                    "audio_ren_render: all blocks hold data below the prefill (%lld < %d), "
                    "lowering it.\n",
                    static_cast<long long>(ar->bytes_written), ar->prefill_bytes);
            ar->prefill_bytes = static_cast<int32_t>(ar->bytes_written);
            return OV_BUFFER_FULL;
        }
        ARW_LOG(ZELLOG_DEBUG, zel_log_debug,
                "audio_ren_render: ready to play (bytes > prefill), still paused.\n");
        return OV_BUFFER_FULL;
    }
    w->next_block = (w->next_block + 1) % AUDIO_REN_BLOCKS;
    // The length is set for each write, as the block may have held a different amount before.
    // audio_ren_bytes_queued adds up these lengths.
    h->dwBufferLength = n;
    if (data)
        std::memcpy(h->lpData, data, n);
    else
        std::memset(h->lpData, 0, n);
    if (waveOutWrite(w->device, h, sizeof *h) != MMSYSERR_NOERROR) return OV_ERROR;
    ar->bytes_written += n;
    *taken = n;
    return OV_OK;
}

int audio_ren_time_played(AudioRen* ar, double scale, int64_t* time, uint8_t* device_paused)
{
    int64_t t = 0;
    uint8_t dp = 1;
    int rv = OV_OK;
    AudioRenWin32* w = ar ? ar->pltfrm_internals : nullptr;
    if (!w) {
        rv = OV_ERROR;
    } else {
        // Held over both the mode test and the reading, so that the switch in audio_ren_eof cannot
        // fall between them and the time and paused flag belong to the same state.
        std::lock_guard<std::mutex> lk(w->clock_lock);
        if (ar->eof.load()) {
            int64_t ms = timer_get_raw(&ar->eof_timer);
            t = static_cast<int64_t>(ms * 0.001 * scale);
            ARW_LOG(ZELLOG_TRACE, zel_log_trace,
                    "audio_ren_time_played: zelTimer -- currtime:%lld\n",
                    static_cast<long long>(ms));
        } else {
            MMTIME mmt{};
            // A driver that cannot report bytes may answer in another unit and change wType, which
            // is why it is checked again after the call.
            mmt.wType = TIME_BYTES;
            MMRESULT mr = waveOutGetPosition(w->device, &mmt, sizeof mmt);
            if (mr != MMSYSERR_NOERROR) {
                ARW_LOG(ZELLOG_ERROR, zel_log_error,
                        "audio_ren_time_played: waveOutGetPosition() returned:%d\n",
                        static_cast<int>(mr));
                rv = OV_ERROR;
            } else if (mmt.wType != TIME_BYTES || !ar->dst_wave) {
                rv = OV_ERROR;
            } else {
                const WAVEFORMATEX* f = ar->dst_wave;
                uint32_t frame_bytes = (f->wBitsPerSample * f->nChannels) / 8u;
                // Counts whole frames, and a format without a frame size gives 0 instead of a
                // division by zero. For example 88200 bytes of 4-byte frames are 22050 frames, 0.5
                // s at 44100 Hz, or 45000 at a scale of 90000.
                uint64_t frames = frame_bytes ? mmt.u.cb / frame_bytes : 0;
                // Fractional seconds from the 64-bit count: no whole-second steps, no wrap.
                double seconds =
                    f->nSamplesPerSec ? static_cast<double>(frames) / f->nSamplesPerSec : 0.0;
                t = static_cast<int64_t>(seconds * scale);
                ARW_LOG(ZELLOG_TRACE, zel_log_trace,
                        "audio_ren_time_played: mmt.wType:%d -- bytes:%llu samples:%.1f "
                        "seconds:%.3f ts:%.1f\n",
                        static_cast<int>(mmt.wType), static_cast<unsigned long long>(mmt.u.cb),
                        static_cast<double>(frames), seconds, seconds * scale);
            }
        }
        // In EOF mode too, so that the video after the end of audio sees the clock run.
        if (rv == OV_OK) dp = w->device_paused;
    }
    if (time) *time = t;
    if (device_paused) *device_paused = dp;
    return rv;
}

int audio_ren_eof(AudioRen* ar)
{
    if (!ar || !ar->pltfrm_internals) return OV_ERROR;
    if (ar->eof.load()) return OV_ERROR;
    uint32_t queued = 0;
    audio_ren_bytes_queued(ar, &queued);
    if (queued > 0) return OV_BUFFER_FULL;
    int64_t ms = 0;
    // The last device position becomes the timer's start, so the clock runs on without a jump. It
    // is read before taking clock_lock, which audio_ren_time_played locks itself.
    int rv = audio_ren_time_played(ar, 1000.0, &ms, nullptr);
    if (rv != OV_OK) return rv;
    AudioRenWin32* w = ar->pltfrm_internals;
    std::lock_guard<std::mutex> lk(w->clock_lock);
    timer_start(&ar->eof_timer, ms);
    ar->eof.store(1);
    w->device_paused = 0;
    return OV_OK;
}

int audio_ren_pause(AudioRen* ar)
{
    if (!ar || !ar->pltfrm_internals) return OV_INVALID_PARAMS;
    AudioRenWin32* w = ar->pltfrm_internals;
    ARW_LOG(ZELLOG_DEBUG, zel_log_debug,
            "audio_ren_pause: ar=%p ar->eof=%d ar->pltfrm_internals=%p\n", static_cast<void*>(ar),
            ar->eof.load(), static_cast<void*>(w));
    std::lock_guard<std::mutex> lk(w->clock_lock);
    // In EOF mode the device has nothing left to play and the timer is the clock, so only the
    // timer is stopped.
    if (ar->eof.load()) {
        timer_pause(&ar->eof_timer);
        w->device_paused = 1;
        return OV_OK;
    }
    if (waveOutPause(w->device) != MMSYSERR_NOERROR) return OV_ERROR;
    w->device_paused = 1;
    ARW_LOG(ZELLOG_DEBUG, zel_log_debug, "audio_ren_pause: paused it.\n");
    return OV_OK;
}

int audio_ren_restart(AudioRen* ar)
{
    if (!ar || !ar->pltfrm_internals) return OV_INVALID_PARAMS;
    AudioRenWin32* w = ar->pltfrm_internals;
    std::lock_guard<std::mutex> lk(w->clock_lock);
    if (ar->eof.load()) {
        // A pause in EOF mode paused the timer; the clock runs on from there.
        timer_resume(&ar->eof_timer);
        w->device_paused = 0;
        return OV_OK;
    }
    if (waveOutRestart(w->device) != MMSYSERR_NOERROR) return OV_ERROR;
    w->device_paused = 0;
    return OV_OK;
}

int audio_ren_reset(AudioRen* ar)
{
    if (!ar || !ar->pltfrm_internals) return OV_INVALID_PARAMS;
    AudioRenWin32* w = ar->pltfrm_internals;
    {
        // EOF mode ends first so that the pause below reaches the device and not the timer. The
        // inner scope releases the lock, which audio_ren_pause takes again.
        std::lock_guard<std::mutex> lk(w->clock_lock);
        if (ar->eof.load()) {
            timer_stop(&ar->eof_timer);
            ar->eof.store(0);
        }
    }
    int rv = OV_ERROR;
    // The reset frees all blocks and sets the position back to zero. next_block can stay where it
    // is, since the ring may start at any free block.
    if (waveOutReset(w->device) == MMSYSERR_NOERROR) {
        if (ar->paused == 0) audio_ren_pause(ar);
        ar->bytes_written = 0;
        // Undoes any lowering made by audio_ren_render, so the new data is held to the prefill
        // that was asked for.
        ar->prefill_bytes = ar->prefill_set_bytes;
        rv = OV_OK;
    }
    std::lock_guard<std::mutex> lk(w->clock_lock);
    w->device_paused = 1;
    return rv;
}

// A block counts in full until it is done, including the one now sounding, so the sum falls in
// whole blocks and reaches 0 only when the last has played.
int audio_ren_bytes_queued(AudioRen* ar, uint32_t* bytes)
{
    if (!ar || !ar->pltfrm_internals || !bytes) return OV_INVALID_PARAMS;
    AudioRenWin32* w = ar->pltfrm_internals;
    uint32_t sum = 0;
    for (WAVEHDR& h : w->blocks)
        if (!block_free(&h)) sum += h.dwBufferLength;
    *bytes = sum;
    return OV_OK;
}
