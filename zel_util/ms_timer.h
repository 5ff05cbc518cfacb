// A pausable millisecond clock over the performance counter (the multimedia timer when
// there is none), a free-running millisecond count and a sleep.
#pragma once

#include <cstdint>

#define MS_TIMER_READ_FAILED INT64_C(0x7fffffffffffffff)

struct ms_timer {
    uint8_t paused;        // 1 between a pause and the next resume
    uint8_t uses_mm_timer; // 1 when the multimedia timer stands in for the counter
    int64_t freq;          // counts per second of the source
    int64_t start;         // source reading at the last (re)initialisation
    int64_t base_ms;       // raw time at the last (re)initialisation
    int64_t paused_raw;    // raw time at the pause
    int64_t offset_ms;     // time accumulated before the last (re)initialisation
};

// (Re)initialises the clock with raw time base; reset also clears the accumulated time.
// Returns base, or MS_TIMER_READ_FAILED when the counter cannot be read.
int64_t timer_init(ms_timer* t, int64_t base, uint8_t reset);
int64_t timer_start(ms_timer* t, int64_t base);
// base_ms plus the milliseconds since start; paused_raw while paused.
int64_t timer_get_raw(ms_timer* t);
// The time the clock reports: stands still while paused.
int64_t timer_get_time(ms_timer* t);
// Returns the raw time of the pause, or 0 (and changes nothing) when already paused.
int64_t timer_pause(ms_timer* t);
// Continues from the time of the pause; 0 (and changes nothing) when not paused.
int64_t timer_resume(ms_timer* t);
// Returns the reported time and gives back the multimedia timer's raised resolution.
int64_t timer_stop(ms_timer* t);

// Free-running milliseconds (0xFFFFFFFF when the counter read fails).
uint32_t get_time_ms(void);
// Suspends the calling thread; 0 yields the rest of the time slice. Returns 0.
int sleep_ms(uint32_t ms);
