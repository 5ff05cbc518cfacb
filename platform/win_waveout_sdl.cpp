// The wave-out device on SDL2 audio. SDL's audio thread pulls queued blocks through the
// callback; the position is the start of the chunk last handed to SDL plus what has played
// of it since, at the format's rate, so it never runs ahead of the bytes really delivered.
#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/win_sdl_env.h"
#include "platform/win_waveout_internal.h"

using namespace win_waveout_internal;

namespace {

std::mutex& sdl_init_lock()
{
    static std::mutex m;
    return m;
}

// Set under sdl_init_lock once SDL's sound driver is known; driver names are static texts.
std::atomic<const char*> g_driver{nullptr};

int64_t real_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct sdl_device {
    SDL_AudioDeviceID id = 0;
    std::mutex lock;
    block_queue queue;
    uint32_t byte_rate = 0;
    uint32_t block_align = 1;
    uint8_t silence = 0;
    bool paused = false;
    // The chunk handed to SDL last: where it starts in the stream, how many of its bytes
    // were ours (the rest was silence) and when it was handed over.
    uint64_t chunk_start = 0;
    uint32_t chunk_bytes = 0;
    int64_t chunk_us = 0;
    uint64_t paused_position = 0;
    bool s16 = false; // samples are 16-bit, so the device gain applies to them

    uint64_t position_at(int64_t now_us) const
    {
        if (paused) return paused_position;
        int64_t elapsed = now_us > chunk_us ? now_us - chunk_us : 0;
        uint64_t played =
            static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) * byte_rate / 1000000);
        if (played > chunk_bytes) played = chunk_bytes;
        played -= played % block_align;
        return chunk_start + played;
    }
};

void SDLCALL fill(void* userdata, Uint8* stream, int len)
{
    sdl_device* d = static_cast<sdl_device*>(userdata);
    std::lock_guard<std::mutex> lk(d->lock);
    uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
    d->chunk_start = d->queue.taken;
    uint32_t got = d->queue.take(stream, n);
    uint32_t gain = win_waveout_device_gain();
    if (d->s16 && gain < 65535) {
        for (uint32_t i = 0; i + 1 < got; i += 2) {
            int16_t v;
            std::memcpy(&v, stream + i, 2);
            v = static_cast<int16_t>(int32_t(v) * int32_t(gain) / 65535);
            std::memcpy(stream + i, &v, 2);
        }
    }
    if (got < n) std::memset(stream + got, d->silence, n - got);
    d->chunk_bytes = got;
    d->chunk_us = real_us();
}

MMRESULT s_open(void** device, const WAVEFORMATEX* format)
{
    SDL_AudioFormat sdl_format;
    switch (format->wBitsPerSample) {
    case 8: sdl_format = AUDIO_U8; break;
    case 16: sdl_format = AUDIO_S16LSB; break;
    case 32: sdl_format = AUDIO_S32LSB; break;
    default: return WAVERR_BADFORMAT;
    }
    sdl_device* d = new (std::nothrow) sdl_device;
    if (!d) return MMSYSERR_NOMEM;
    d->byte_rate = format->nAvgBytesPerSec;
    d->block_align = format->nBlockAlign ? format->nBlockAlign : 1;
    d->silence = format->wBitsPerSample == 8 ? 0x80 : 0;
    d->s16 = format->wBitsPerSample == 16;
    {
        std::lock_guard<std::mutex> lk(sdl_init_lock());
        win_sdl_env::quiet_sdl_log();
        win_sdl_env::quiet_sound_library();
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            delete d;
            return MMSYSERR_NODRIVER;
        }
        // A driver that plays nothing is no device: the headless one tells the truth instead.
        const char* driver = SDL_GetCurrentAudioDriver();
        if (win_sdl_env::no_device_driver(driver, "SDL_AUDIODRIVER")) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            delete d;
            return MMSYSERR_NODRIVER;
        }
        g_driver.store(driver);
    }
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = static_cast<int>(format->nSamplesPerSec);
    want.format = sdl_format;
    want.channels = static_cast<Uint8>(format->nChannels);
    // About 20 ms per chunk keeps the clock fine-grained without starving the device.
    Uint16 samples = 256;
    while (samples < 4096 && samples * 50u < format->nSamplesPerSec) samples *= 2;
    want.samples = samples;
    want.callback = fill;
    want.userdata = d;
    SDL_AudioSpec have;
    d->chunk_us = real_us();
    d->id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (d->id == 0) {
        std::lock_guard<std::mutex> lk(sdl_init_lock());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        delete d;
        return MMSYSERR_NODRIVER;
    }
    // A wave-out device plays as soon as blocks arrive; SDL opens its devices paused.
    SDL_PauseAudioDevice(d->id, 0);
    *device = d;
    return MMSYSERR_NOERROR;
}

void s_close(void* device)
{
    sdl_device* d = static_cast<sdl_device*>(device);
    SDL_CloseAudioDevice(d->id);
    d->queue.return_all();
    {
        std::lock_guard<std::mutex> lk(sdl_init_lock());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    delete d;
}

MMRESULT s_write(void* device, WAVEHDR* header)
{
    sdl_device* d = static_cast<sdl_device*>(device);
    std::lock_guard<std::mutex> lk(d->lock);
    d->queue.push(header);
    return MMSYSERR_NOERROR;
}

MMRESULT s_pause(void* device)
{
    sdl_device* d = static_cast<sdl_device*>(device);
    // SDL's pause waits for a running callback, which takes our lock: never hold it here.
    SDL_PauseAudioDevice(d->id, 1);
    std::lock_guard<std::mutex> lk(d->lock);
    if (!d->paused) {
        d->paused_position = d->position_at(real_us());
        d->paused = true;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT s_restart(void* device)
{
    sdl_device* d = static_cast<sdl_device*>(device);
    {
        std::lock_guard<std::mutex> lk(d->lock);
        if (d->paused) {
            // What was left of the chunk at the pause plays from now on.
            uint64_t end = d->chunk_start + d->chunk_bytes;
            d->chunk_start = d->paused_position;
            d->chunk_bytes =
                static_cast<uint32_t>(end > d->paused_position ? end - d->paused_position : 0);
            d->chunk_us = real_us();
            d->paused = false;
        }
    }
    SDL_PauseAudioDevice(d->id, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT s_reset(void* device)
{
    sdl_device* d = static_cast<sdl_device*>(device);
    SDL_LockAudioDevice(d->id);
    {
        std::lock_guard<std::mutex> lk(d->lock);
        d->queue.return_all();
        d->chunk_start = 0;
        d->chunk_bytes = 0;
        d->chunk_us = real_us();
        d->paused_position = 0;
    }
    SDL_UnlockAudioDevice(d->id);
    return MMSYSERR_NOERROR;
}

MMRESULT s_position(void* device, uint64_t* bytes)
{
    sdl_device* d = static_cast<sdl_device*>(device);
    std::lock_guard<std::mutex> lk(d->lock);
    *bytes = d->position_at(real_us());
    return MMSYSERR_NOERROR;
}

} // namespace

namespace win_waveout_internal {
const char* sdl_driver_name()
{
    return g_driver.load();
}

const backend sdl_backend = {
    .name = "sdl",
    .open = s_open,
    .close = s_close,
    .write = s_write,
    .pause = s_pause,
    .restart = s_restart,
    .reset = s_reset,
    .position = s_position,
};
} // namespace win_waveout_internal
