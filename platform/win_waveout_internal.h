// Shared by the wave-out layer and its backends only: the backend table and the queue of
// blocks that every backend plays from.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/win_waveout.h"

namespace win_waveout_internal {

// Blocks in the order written. Not locked: each backend guards its queue with its own lock.
struct block_queue {
    std::deque<WAVEHDR*> blocks;
    uint32_t head_offset = 0; // bytes of the front block already taken
    uint64_t taken = 0;       // bytes taken since the open or the last reset

    // Takes up to n bytes in order, copying them to out unless it is NULL, and hands every
    // block it finishes back with WHDR_DONE. Returns the bytes taken.
    uint32_t take(uint8_t* out, uint32_t n);
    // Bytes not yet taken.
    uint64_t pending() const;
    // Bytes left in the front block.
    uint32_t front_remaining() const;
    // Hands every block back with WHDR_DONE and starts counting from 0.
    void return_all();
    void push(WAVEHDR* header);
};

void mark_done(WAVEHDR* header);

// What a backend does for a device; every call gets what its open stored in *device.
struct backend {
    const char* name;
    MMRESULT (*open)(void** device, const WAVEFORMATEX* format);
    void (*close)(void* device);
    MMRESULT (*write)(void* device, WAVEHDR* header);
    MMRESULT (*pause)(void* device);
    MMRESULT (*restart)(void* device);
    MMRESULT (*reset)(void* device);
    MMRESULT (*position)(void* device, uint64_t* bytes);
};

extern const backend headless_backend;
extern const backend sdl_backend;
// The SDL sound driver the sdl backend plays through (NULL before an open succeeded).
const char* sdl_driver_name();

} // namespace win_waveout_internal
