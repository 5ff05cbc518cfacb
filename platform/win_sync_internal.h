// Shared between win_thread.cpp and win_time.cpp only: the process-wide lock under which
// every kernel object and the manual clock change, and the condition every waiter sleeps on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace win_internal {

std::mutex& kernel_lock();
std::condition_variable& kernel_cond();

// Manual clock state, read and written under kernel_lock().
struct manual_clock {
    bool on = false;
    int64_t now_us = 0;
    uint64_t generation = 0; // bumped whenever the clock is switched on or off
    int waiters = 0;
};
manual_clock& manual();

} // namespace win_internal
