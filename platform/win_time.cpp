/*
 * Serves a performance counter, a millisecond timer and timer-period requests from one of two
 * clocks: the real steady clock, or a manual clock that moves only when told to. Both readings go
 * through now_us, so they follow the same switch. The manual state is read and changed under
 * kernel_lock, and each change made here is followed by a notify on kernel_cond so that blocked
 * threads look at the clock again. Counter mode and period depth are separate atomics and need no
 * lock.
 */
#include "platform/win_time.h"

#include <atomic>
#include <chrono>

#include "platform/win_sync_internal.h"

using namespace win_internal;

namespace {

const int64_t counter_frequency = 10000000; // 100 ns per count

std::atomic<int> counter_mode{WIN_COUNTER_PRESENT};
std::atomic<int> period_depth{0};

int64_t real_now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Microseconds by whichever clock is in force.
int64_t now_us()
{
    {
        std::lock_guard<std::mutex> lk(kernel_lock());
        if (manual().on) return manual().now_us;
    }
    return real_now_us();
}

} // namespace

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (!frequency) return FALSE;
    if (counter_mode.load() == WIN_COUNTER_ABSENT) {
        frequency->QuadPart = 0;
        return FALSE;
    }
    frequency->QuadPart = counter_frequency;
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (!count || counter_mode.load() != WIN_COUNTER_PRESENT) return FALSE;
    // One microsecond is 10 counts, so 1500 us reads as 15000.
    count->QuadPart = now_us() * (counter_frequency / 1000000);
    return TRUE;
}

DWORD timeGetTime(void)
{
    // The cast keeps the low 32 bits, so the count goes from 4294967295 ms to 0.
    return static_cast<DWORD>(static_cast<uint64_t>(now_us() / 1000));
}

MMRESULT timeBeginPeriod(UINT period_ms)
{
    if (period_ms < 1 || period_ms > 1000) return TIMERR_NOCANDO;
    period_depth.fetch_add(1);
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period_ms)
{
    if (period_ms < 1 || period_ms > 1000) return TIMERR_NOCANDO;
    int depth = period_depth.load();
    // A failed exchange reloads depth, so racing callers each take one request and the count
    // cannot drop below 0.
    while (depth > 0) {
        if (period_depth.compare_exchange_weak(depth, depth - 1)) return TIMERR_NOERROR;
    }
    return TIMERR_NOCANDO;
}

void win_time_set_counter_mode(win_counter_mode mode)
{
    counter_mode.store(mode);
}

int win_time_period_depth(void)
{
    return period_depth.load();
}

void win_time_manual_enable(int64_t start_us)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    manual().on = true;
    manual().now_us = start_us;
    manual().generation++;
    kernel_cond().notify_all();
}

void win_time_manual_disable(void)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    manual().on = false;
    manual().generation++;
    kernel_cond().notify_all();
}

BOOL win_time_manual_is_on(void)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    return manual().on ? TRUE : FALSE;
}

void win_time_manual_advance(int64_t us)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    // Zero or negative steps leave the clock as it is, so it never runs backwards here.
    if (us > 0) manual().now_us += us;
    kernel_cond().notify_all();
}

int64_t win_time_manual_now_us(void)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    return manual().now_us;
}

int win_time_manual_waiters(void)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    return manual().waiters;
}

BOOL win_time_manual_wait_for_waiters(int n, DWORD real_ms)
{
    std::unique_lock<std::mutex> lk(kernel_lock());
    // The deadline is on real time because a stopped manual clock would never reach it. The wait
    // gives up the lock, so other threads can register as waiters meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    return kernel_cond().wait_until(lk, deadline, [n] { return manual().waiters >= n; }) ? TRUE
                                                                                         : FALSE;
}
