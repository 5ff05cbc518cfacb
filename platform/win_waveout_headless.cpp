// A wave-out device with no sound: it consumes queued bytes at the format's byte rate on the
// platform clock. Every call first brings the device up to the clock, so that a test that
// advances the manual clock sees the result at its next call; a thread of the device does
// the same when a block is due, so that done flags also appear while nobody calls.
#include <mutex>

#include "platform/win_time.h"
#include "platform/win_waveout_internal.h"

using namespace win_waveout_internal;

namespace {

const int64_t ticks_per_second = 10000000;

int64_t clock_ticks()
{
    LARGE_INTEGER now;
    if (QueryPerformanceCounter(&now)) return now.QuadPart;
    return static_cast<int64_t>(timeGetTime()) * (ticks_per_second / 1000);
}

struct headless_device {
    std::mutex lock;
    block_queue queue;
    uint32_t byte_rate = 0;
    uint32_t block_align = 1;
    bool paused = false;
    bool quit = false;
    // Bytes played follow the clock from this point: anchor_bytes at anchor_ticks.
    int64_t anchor_ticks = 0;
    uint64_t anchor_bytes = 0;
    HANDLE wake = nullptr;
    HANDLE thread = nullptr;

    // Takes what the clock says has played by now. With nothing to play the clock is
    // re-anchored, so that the position stands still while the queue is dry.
    void sync(int64_t now)
    {
        if (paused) return;
        // The clock went back (a test switched the manual clock on or off): start from here.
        if (queue.blocks.empty() || now < anchor_ticks) {
            anchor_ticks = now;
            anchor_bytes = queue.taken;
            return;
        }
        unsigned __int128 due =
            static_cast<unsigned __int128>(now - anchor_ticks) * byte_rate / ticks_per_second;
        uint64_t target = anchor_bytes + static_cast<uint64_t>(due);
        target -= target % block_align;
        if (target > queue.taken)
            queue.take(nullptr, static_cast<uint32_t>(target - queue.taken > UINT32_MAX
                                                          ? UINT32_MAX
                                                          : target - queue.taken));
        if (queue.blocks.empty()) {
            anchor_ticks = now;
            anchor_bytes = queue.taken;
        }
    }

    void reanchor(int64_t now)
    {
        anchor_ticks = now;
        anchor_bytes = queue.taken;
    }

    // Milliseconds until the front block has played, INFINITE when nothing plays.
    DWORD next_wait() const
    {
        if (paused || queue.blocks.empty() || byte_rate == 0) return INFINITE;
        uint64_t left = queue.front_remaining();
        uint64_t ms = (left * 1000 + byte_rate - 1) / byte_rate;
        return ms == 0 ? 1 : ms > 60000 ? 60000 : static_cast<DWORD>(ms);
    }
};

DWORD device_thread(LPVOID param)
{
    headless_device* d = static_cast<headless_device*>(param);
    for (;;) {
        DWORD wait;
        {
            std::lock_guard<std::mutex> lk(d->lock);
            if (d->quit) return 0;
            d->sync(clock_ticks());
            wait = d->next_wait();
        }
        WaitForSingleObject(d->wake, wait);
    }
}

void destroy(headless_device* d)
{
    if (d->thread) {
        {
            std::lock_guard<std::mutex> lk(d->lock);
            d->quit = true;
        }
        SetEvent(d->wake);
        WaitForSingleObject(d->thread, INFINITE);
        CloseHandle(d->thread);
    }
    if (d->wake) CloseHandle(d->wake);
    d->queue.return_all();
    delete d;
}

MMRESULT h_open(void** device, const WAVEFORMATEX* format)
{
    headless_device* d = new (std::nothrow) headless_device;
    if (!d) return MMSYSERR_NOMEM;
    d->byte_rate = format->nAvgBytesPerSec;
    d->block_align = format->nBlockAlign ? format->nBlockAlign : 1;
    d->reanchor(clock_ticks());
    d->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (d->wake) d->thread = CreateThread(nullptr, 0, device_thread, d, 0, nullptr);
    if (!d->thread) {
        destroy(d);
        return MMSYSERR_NOMEM;
    }
    *device = d;
    return MMSYSERR_NOERROR;
}

void h_close(void* device)
{
    destroy(static_cast<headless_device*>(device));
}

MMRESULT h_write(void* device, WAVEHDR* header)
{
    headless_device* d = static_cast<headless_device*>(device);
    {
        std::lock_guard<std::mutex> lk(d->lock);
        int64_t now = clock_ticks();
        d->sync(now);
        bool was_dry = d->queue.blocks.empty();
        d->queue.push(header);
        if (was_dry) d->reanchor(now);
    }
    SetEvent(d->wake);
    return MMSYSERR_NOERROR;
}

MMRESULT h_pause(void* device)
{
    headless_device* d = static_cast<headless_device*>(device);
    {
        std::lock_guard<std::mutex> lk(d->lock);
        d->sync(clock_ticks());
        d->paused = true;
    }
    SetEvent(d->wake);
    return MMSYSERR_NOERROR;
}

MMRESULT h_restart(void* device)
{
    headless_device* d = static_cast<headless_device*>(device);
    {
        std::lock_guard<std::mutex> lk(d->lock);
        if (d->paused) {
            d->paused = false;
            d->reanchor(clock_ticks());
        }
    }
    SetEvent(d->wake);
    return MMSYSERR_NOERROR;
}

MMRESULT h_reset(void* device)
{
    headless_device* d = static_cast<headless_device*>(device);
    {
        std::lock_guard<std::mutex> lk(d->lock);
        d->queue.return_all();
        d->reanchor(clock_ticks());
    }
    SetEvent(d->wake);
    return MMSYSERR_NOERROR;
}

MMRESULT h_position(void* device, uint64_t* bytes)
{
    headless_device* d = static_cast<headless_device*>(device);
    std::lock_guard<std::mutex> lk(d->lock);
    d->sync(clock_ticks());
    *bytes = d->queue.taken;
    return MMSYSERR_NOERROR;
}

} // namespace

namespace win_waveout_internal {
const backend headless_backend = {
    .name = "headless",
    .open = h_open,
    .close = h_close,
    .write = h_write,
    .pause = h_pause,
    .restart = h_restart,
    .reset = h_reset,
    .position = h_position,
};
} // namespace win_waveout_internal
