// Time in the shape the engine was designed on: the performance counter and its frequency,
// the multimedia timer's millisecond count and its period requests.
//
// Test hooks: a manual clock that the counter, timeGetTime, Sleep and every timed wait of
// win_thread.h follow, and a switch that makes the performance counter absent or failing.
#pragma once

#include <cstdint>

#include "platform/win_thread.h"

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef UINT MMRESULT;
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u

// The counter runs at a fixed 10 MHz. FALSE (and 0 stored) while the counter is absent.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// FALSE while the counter is absent or failing.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);

// Milliseconds since an arbitrary start; wraps at 2^32. Compare differences only.
DWORD timeGetTime(void);

// Period requests (1 to 1000 ms) must be paired; an unpaired end or a period out of range
// gives TIMERR_NOCANDO. The count of open requests is kept for tests.
MMRESULT timeBeginPeriod(UINT period_ms);
MMRESULT timeEndPeriod(UINT period_ms);

// --- test hooks ---

enum win_counter_mode {
    WIN_COUNTER_PRESENT = 0, // the normal case
    WIN_COUNTER_ABSENT = 1,  // no counter: frequency and counter calls fail
    WIN_COUNTER_FAILING = 2, // the frequency is known but reading the counter fails
};
void win_time_set_counter_mode(win_counter_mode mode);

// Number of timeBeginPeriod requests not yet ended.
int win_time_period_depth(void);

// Switches the manual clock on at start_us microseconds. From then on the counter, the
// millisecond timer, Sleep and timed waits see only this clock, which moves only through
// win_time_manual_advance. Switching it off ends pending manual waits as timed out.
void win_time_manual_enable(int64_t start_us);
void win_time_manual_disable(void);
BOOL win_time_manual_is_on(void);
// Moves the manual clock forward and wakes every wait whose time has come.
void win_time_manual_advance(int64_t us);
int64_t win_time_manual_now_us(void);

// Threads currently blocked in a Sleep or timed wait on the manual clock.
int win_time_manual_waiters(void);
// Blocks (on real time, at most real_ms) until at least n threads wait on the manual
// clock; TRUE when they do. Lets a test advance the clock once a thread has gone to sleep.
BOOL win_time_manual_wait_for_waiters(int n, DWORD real_ms);
