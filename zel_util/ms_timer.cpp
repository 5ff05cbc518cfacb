#include "zel_util/ms_timer.h"

#include "platform/win_thread.h"
#include "platform/win_time.h"

namespace {

// Chooses the clock's source and takes its first reading. period_held says whether this
// record already holds a raised multimedia-timer resolution (a resume re-initialises a
// clock that may hold one), so that requests stay paired.
int64_t init_source(ms_timer* t, int64_t base, uint8_t reset, bool period_held)
{
    t->base_ms = base;
    t->paused_raw = base;
    t->paused = 0;
    if (reset) t->offset_ms = 0;
    LARGE_INTEGER f;
    if (!QueryPerformanceFrequency(&f) || f.QuadPart == 0) {
        t->uses_mm_timer = 1;
        t->freq = 1000;
        if (!period_held) timeBeginPeriod(1);
        t->start = timeGetTime();
        return base;
    }
    if (period_held) timeEndPeriod(1);
    t->uses_mm_timer = 0;
    t->freq = f.QuadPart;
    LARGE_INTEGER c;
    if (!QueryPerformanceCounter(&c)) return MS_TIMER_READ_FAILED;
    t->start = c.QuadPart;
    return base;
}

} // namespace

int64_t timer_init(ms_timer* t, int64_t base, uint8_t reset)
{
    if (!t) return 0;
    return init_source(t, base, reset, false);
}

int64_t timer_start(ms_timer* t, int64_t base)
{
    return timer_init(t, base, 1);
}

int64_t timer_get_raw(ms_timer* t)
{
    if (!t) return 0;
    if (t->paused) return t->paused_raw;
    if (t->uses_mm_timer) {
        // Unsigned difference: the multimedia time wraps at 2^32 ms.
        const uint32_t elapsed = timeGetTime() - static_cast<uint32_t>(t->start);
        return t->base_ms + elapsed;
    }
    LARGE_INTEGER c;
    if (!QueryPerformanceCounter(&c) || t->freq <= 0) return MS_TIMER_READ_FAILED;
    const int64_t counts = c.QuadPart - t->start;
    // Split so that the product cannot overflow however long the clock runs.
    return t->base_ms + counts / t->freq * 1000 + counts % t->freq * 1000 / t->freq;
}

int64_t timer_get_time(ms_timer* t)
{
    if (!t) return 0;
    const int64_t raw = timer_get_raw(t);
    if (raw == MS_TIMER_READ_FAILED) return MS_TIMER_READ_FAILED;
    return raw + t->offset_ms - (t->paused ? t->paused_raw : t->base_ms);
}

int64_t timer_pause(ms_timer* t)
{
    if (!t || t->paused) return 0;
    const int64_t raw = timer_get_raw(t);
    if (raw == MS_TIMER_READ_FAILED) return MS_TIMER_READ_FAILED;
    t->offset_ms = raw + t->offset_ms - t->base_ms;
    t->paused_raw = raw;
    t->paused = 1;
    return raw;
}

int64_t timer_resume(ms_timer* t)
{
    if (!t || !t->paused) return 0;
    return init_source(t, t->paused_raw, 0, t->uses_mm_timer != 0);
}

int64_t timer_stop(ms_timer* t)
{
    if (!t) return 0;
    const int64_t now = timer_get_time(t);
    if (t->uses_mm_timer) timeEndPeriod(1);
    return now;
}

uint32_t get_time_ms(void)
{
    LARGE_INTEGER f;
    if (!QueryPerformanceFrequency(&f) || f.QuadPart == 0) return timeGetTime();
    LARGE_INTEGER c;
    if (!QueryPerformanceCounter(&c)) return 0xFFFFFFFFu;
    const int64_t ms = c.QuadPart / f.QuadPart * 1000 + c.QuadPart % f.QuadPart * 1000 / f.QuadPart;
    return static_cast<uint32_t>(ms);
}

int sleep_ms(uint32_t ms)
{
    Sleep(ms);
    return 0;
}
