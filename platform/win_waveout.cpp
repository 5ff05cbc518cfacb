/*
 * Implements a waveOut-style playback interface over interchangeable backends, SDL and a headless
 * one. waveOutOpen checks the format, picks a backend and files it with its device in a table;
 * later calls turn the handle back into that pair and forward to the backend. A block belongs to
 * the device from waveOutWrite until mark_done flips its flags, and block_queue holds such blocks
 * and hands out their bytes in order. The table and test settings share one mutex, which is
 * released before a backend is called; the write tap and the gain are atomics.
 */
#include "platform/win_waveout.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win_waveout_internal.h"

namespace {

// waveOutWrite calls the tap only for blocks the backend accepted; null means no tap.
std::atomic<WinWaveOutWriteTap> g_write_tap{nullptr};
std::atomic<void*> g_write_tap_ctx{nullptr};

} // namespace

namespace win_waveout_internal {

void mark_done(WAVEHDR* header)
{
    std::atomic_ref<DWORD> flags(header->dwFlags);
    DWORD old = flags.load(std::memory_order_relaxed);
    // One store clears the queued bit and sets the done bit, so no reader sees a state between the
    // two. Release order makes earlier work on the block visible to a thread that reads the flags
    // with acquire. From here on the owner may reuse the header, so it must not be touched
    // afterwards.
    flags.store((old & ~WHDR_INQUEUE) | WHDR_DONE, std::memory_order_release);
}

// Consumes up to n bytes across block borders and returns how many there were, fewer than n when
// the queue runs dry. With blocks of 100 and 50 bytes, take(out, 120) copies 100, finishes the
// first block, copies 20 more and leaves head_offset at 20. A null out consumes the bytes without
// copying them.
uint32_t block_queue::take(uint8_t* out, uint32_t n)
{
    uint32_t done = 0;
    while (done < n && !blocks.empty()) {
        WAVEHDR* h = blocks.front();
        uint32_t left = h->dwBufferLength - head_offset;
        uint32_t part = left < n - done ? left : n - done;
        if (out && part) std::memcpy(out + done, h->lpData + head_offset, part);
        done += part;
        head_offset += part;
        if (head_offset >= h->dwBufferLength) {
            // The block leaves the queue before it is marked done, because marking hands the
            // header back to its owner.
            blocks.pop_front();
            head_offset = 0;
            mark_done(h);
        }
    }
    taken += done;
    return done;
}

uint64_t block_queue::pending() const
{
    uint64_t sum = 0;
    for (const WAVEHDR* h : blocks) sum += h->dwBufferLength;
    // head_offset counts bytes already taken from the front block and is 0 when the queue is
    // empty, so the difference cannot go below 0.
    return sum - head_offset;
}

uint32_t block_queue::front_remaining() const
{
    return blocks.empty() ? 0 : blocks.front()->dwBufferLength - head_offset;
}

// Hands every queued block back as done, played or not, and starts the byte count again from 0.
void block_queue::return_all()
{
    for (WAVEHDR* h : blocks) mark_done(h);
    blocks.clear();
    head_offset = 0;
    taken = 0;
}

void block_queue::push(WAVEHDR* header)
{
    // A block of no bytes is finished at once, as the device would be.
    if (header->dwBufferLength == 0 && blocks.empty()) {
        mark_done(header);
        return;
    }
    // An empty block behind others is queued too, so that it is not reported done ahead of them;
    // take finishes it when it reaches the front.
    blocks.push_back(header);
}

} // namespace win_waveout_internal

using namespace win_waveout_internal;

namespace {

// A null be marks a free slot in the table.
struct open_device {
    const backend* be = nullptr;
    void* device = nullptr;
};

struct layer_state {
    std::mutex lock;
    std::vector<open_device> table; // handle = index + 1
    WinWaveOutBackendChoice choice = WIN_WAVEOUT_AUTO;
    BOOL (*accept)(const WAVEFORMATEX*) = nullptr;
    // Per kind of call, how many calls are left until the one that fails; 0 means none is due.
    uint32_t fail_nth[WIN_WAVEOUT_CALL_COUNT] = {};
    MMRESULT fail_result[WIN_WAVEOUT_CALL_COUNT] = {};
    DWORD last_open_flags = 0;
    uint32_t open = 0;
    uint32_t opened_total = 0;
};

layer_state& state()
{
    static layer_state s;
    return s;
}

// True when this call is the one a test asked to fail; result gets its answer.
bool failing(WinWaveOutCall call, MMRESULT* result)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.fail_nth[call] == 0) return false;
    // With 3 set, two calls count down to 2 and 1 and go ahead; the third reaches 0 and fails. The
    // 0 then switches the hook off, so it fires once.
    if (--s.fail_nth[call] != 0) return false;
    *result = s.fail_result[call];
    return true;
}

// The backend and device of a handle, or false.
bool lookup(HWAVEOUT hwo, open_device* out)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // Handles start at 1, so 0 is refused before it can index the table. The pair is copied out,
    // which lets callers use the backend without holding the lock.
    if (hwo == 0 || hwo > s.table.size() || !s.table[hwo - 1].be) return false;
    *out = s.table[hwo - 1];
    return true;
}

bool valid_pcm(const WAVEFORMATEX* f)
{
    if (f->wFormatTag != WAVE_FORMAT_PCM || f->nChannels == 0 || f->nChannels > 8) return false;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16 && f->wBitsPerSample != 32) return false;
    if (f->nSamplesPerSec < 1000 || f->nSamplesPerSec > 192000) return false;
    // The derived fields must agree with the basic ones: 2 channels of 16 bits give a block of 4
    // bytes, and at 44100 Hz that requires 176400 bytes per second.
    uint32_t align = f->nChannels * f->wBitsPerSample / 8u;
    return f->nBlockAlign == align && f->nAvgBytesPerSec == align * f->nSamplesPerSec;
}

MMRESULT check_header(const WAVEHDR* header, UINT size)
{
    if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

} // namespace

MMRESULT waveOutOpen(HWAVEOUT* out, UINT device, const WAVEFORMATEX* format, uintptr_t callback,
                     uintptr_t instance, DWORD flags)
{
    MMRESULT rv;
    // The hook comes before the argument checks, so format queries and calls with bad arguments
    // use up its count too.
    if (failing(WIN_WAVEOUT_OPEN, &rv)) return rv;
    if (!format || (!out && !(flags & WAVE_FORMAT_QUERY))) return MMSYSERR_INVALPARAM;
    if (device != WAVE_MAPPER && device != 0) return MMSYSERR_BADDEVICEID;
    if (callback != 0 || (flags & ~(WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC)) != 0)
        return MMSYSERR_INVALFLAG;
    layer_state& s = state();
    BOOL (*accept)(const WAVEFORMATEX*);
    WinWaveOutBackendChoice choice;
    {
        // The settings are copied so that the filter and the backend's open run without the lock.
        // The flags are recorded even for a query or a format refused below.
        std::lock_guard<std::mutex> lk(s.lock);
        accept = s.accept;
        choice = s.choice;
        s.last_open_flags = flags;
    }
    if (!valid_pcm(format) || (accept && !accept(format))) return WAVERR_BADFORMAT;
    // A query ends here: no backend is tried and out is not written.
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;

    const backend* tried[2] = {};
    // The automatic choice falls back to the headless backend when SDL fails to open; an explicit
    // choice has no fallback, and its unused second entry stays null and is skipped.
    if (choice == WIN_WAVEOUT_AUTO) {
        tried[0] = &sdl_backend;
        tried[1] = &headless_backend;
    } else {
        tried[0] = choice == WIN_WAVEOUT_REAL ? &sdl_backend : &headless_backend;
    }
    rv = MMSYSERR_NODRIVER;
    open_device od;
    for (const backend* be : tried) {
        if (!be) continue;
        void* dev = nullptr;
        rv = be->open(&dev, format);
        if (rv == MMSYSERR_NOERROR) {
            od.be = be;
            od.device = dev;
            break;
        }
    }
    // When nothing opened, the caller gets the error of the last backend tried.
    if (!od.be) return rv;

    // Finding a free slot and filling it happen under one lock, so two opens cannot take the same
    // slot. The lowest free slot is used: with handles 1 and 2 open, closing 1 makes the next open
    // return 1 again.
    std::lock_guard<std::mutex> lk(s.lock);
    size_t slot = 0;
    while (slot < s.table.size() && s.table[slot].be) slot++;
    if (slot == s.table.size())
        s.table.push_back(od);
    else
        s.table[slot] = od;
    s.open++;
    s.opened_total++;
    *out = static_cast<HWAVEOUT>(slot + 1);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT hwo)
{
    MMRESULT rv;
    if (failing(WIN_WAVEOUT_CLOSE, &rv)) return rv;
    layer_state& s = state();
    open_device od;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        if (hwo == 0 || hwo > s.table.size() || !s.table[hwo - 1].be) return MMSYSERR_INVALHANDLE;
        od = s.table[hwo - 1];
        // The slot is emptied before the backend closes the device, so a second close of the same
        // handle gets MMSYSERR_INVALHANDLE instead of closing the device twice.
        s.table[hwo - 1] = open_device{};
        s.open--;
    }
    od.be->close(od.device);
    return MMSYSERR_NOERROR;
}

namespace {

// What every header call checks first, in this order: the failure hook, the handle, the header.
MMRESULT header_call(HWAVEOUT hwo, WinWaveOutCall call, const WAVEHDR* header, UINT size,
                     open_device* od)
{
    MMRESULT rv;
    if (failing(call, &rv)) return rv;
    if (!lookup(hwo, od)) return MMSYSERR_INVALHANDLE;
    return check_header(header, size);
}

} // namespace

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* header, UINT size)
{
    open_device od;
    MMRESULT rv = header_call(hwo, WIN_WAVEOUT_PREPARE, header, size, &od);
    if (rv != MMSYSERR_NOERROR) return rv;
    if (!header->lpData) return MMSYSERR_INVALPARAM;
    DWORD f = win_waveout_header_flags(header);
    if (f & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags = f | WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* header, UINT size)
{
    open_device od;
    MMRESULT rv = header_call(hwo, WIN_WAVEOUT_UNPREPARE, header, size, &od);
    if (rv != MMSYSERR_NOERROR) return rv;
    DWORD f = win_waveout_header_flags(header);
    if (f & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags = f & ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* header, UINT size)
{
    open_device od;
    MMRESULT rv = header_call(hwo, WIN_WAVEOUT_WRITE, header, size, &od);
    if (rv != MMSYSERR_NOERROR) return rv;
    DWORD f = win_waveout_header_flags(header);
    if (!(f & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (f & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (!header->lpData && header->dwBufferLength) return MMSYSERR_INVALPARAM;
    // The flags must be set before the backend sees the block, since it may finish it before write
    // returns; setting them later would overwrite the done bit and leave the block queued for
    // good.
    header->dwFlags = (f & ~WHDR_DONE) | WHDR_INQUEUE;
    rv = od.be->write(od.device, header);
    if (rv != MMSYSERR_NOERROR) {
        // A refused block gets its earlier flags back, so it is still prepared and can be written
        // again.
        header->dwFlags = f;
        return rv;
    }
    if (WinWaveOutWriteTap tap = g_write_tap.load())
        tap(g_write_tap_ctx.load(), hwo, header->lpData, header->dwBufferLength);
    return rv;
}

namespace {

// Pause, restart and reset: the failure hook, the handle, then the backend's own call.
MMRESULT device_call(HWAVEOUT hwo, WinWaveOutCall call, MMRESULT (*const backend::*op)(void*))
{
    MMRESULT rv;
    if (failing(call, &rv)) return rv;
    open_device od;
    if (!lookup(hwo, &od)) return MMSYSERR_INVALHANDLE;
    // op points to a member of backend that is itself a function pointer, so this picks the chosen
    // call from whichever backend the handle uses.
    return (od.be->*op)(od.device);
}

} // namespace

MMRESULT waveOutPause(HWAVEOUT hwo)
{
    return device_call(hwo, WIN_WAVEOUT_PAUSE, &backend::pause);
}

MMRESULT waveOutRestart(HWAVEOUT hwo)
{
    return device_call(hwo, WIN_WAVEOUT_RESTART, &backend::restart);
}

MMRESULT waveOutReset(HWAVEOUT hwo)
{
    return device_call(hwo, WIN_WAVEOUT_RESET, &backend::reset);
}

MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* time, UINT size)
{
    MMRESULT rv;
    if (failing(WIN_WAVEOUT_GET_POSITION, &rv)) return rv;
    open_device od;
    if (!lookup(hwo, &od)) return MMSYSERR_INVALHANDLE;
    if (!time || size < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    uint64_t bytes = 0;
    rv = od.be->position(od.device, &bytes);
    if (rv != MMSYSERR_NOERROR) return rv;
    // The answer is in bytes whatever unit the caller asked for, so callers must read u.cb. time
    // is left untouched on failure.
    time->wType = TIME_BYTES;
    time->u.cb = bytes;
    return MMSYSERR_NOERROR;
}

void win_waveout_select_backend(WinWaveOutBackendChoice choice)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // Takes effect at the next open; devices already open keep their backend.
    s.choice = choice;
}

const char* win_waveout_backend_name(HWAVEOUT hwo)
{
    open_device od;
    return lookup(hwo, &od) ? od.be->name : nullptr;
}

const char* win_waveout_driver_name(HWAVEOUT hwo)
{
    open_device od;
    if (!lookup(hwo, &od)) return nullptr;
    return od.be == &sdl_backend ? sdl_driver_name() : od.be->name;
}

void win_waveout_fail_call(WinWaveOutCall call, uint32_t nth, MMRESULT result)
{
    // call indexes the two arrays below, so values outside the enum are dropped. A new request
    // replaces one still counting down.
    if (call < 0 || call >= WIN_WAVEOUT_CALL_COUNT) return;
    layer_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.fail_nth[call] = nth;
    s.fail_result[call] = result;
}

void win_waveout_set_format_filter(BOOL (*accept)(const WAVEFORMATEX* format))
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // The filter sees only formats that passed valid_pcm, so it can narrow what is accepted but
    // not widen it; null removes it.
    s.accept = accept;
}

DWORD win_waveout_last_open_flags(void)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.last_open_flags;
}

uint32_t win_waveout_open_count(void)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.open;
}

namespace {
std::atomic<uint32_t> g_device_gain{65535};
}

void win_waveout_set_device_gain(uint32_t gain)
{
    // Larger values are capped, so 70000 is stored as 65535.
    g_device_gain.store(gain > 65535 ? 65535 : gain);
}

uint32_t win_waveout_device_gain(void)
{
    return g_device_gain.load();
}

void win_waveout_set_write_tap(WinWaveOutWriteTap tap, void* ctx)
{
    // The context is stored before the tap, so a write that sees a newly set tap also finds its
    // context in place.
    g_write_tap_ctx.store(ctx);
    g_write_tap.store(tap);
}

uint32_t win_waveout_opened_total(void)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // Counts successful opens and is not lowered by waveOutClose, unlike the open count; format
    // queries do not add to it.
    return s.opened_total;
}
