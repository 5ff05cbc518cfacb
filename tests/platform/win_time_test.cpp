/*
 * Tests the counter and timer calls against three sources of time: a counter forced into a mode, a
 * manual clock, and the real clock. Modes and the manual clock outlive the call that sets them, so
 * each test that changes one puts it back before it ends.
 */
#include "platform/win_time.h"

#include <gtest/gtest.h>

namespace {

TEST(Counter, ModeDecidesWhatTheCounterCallsAnswer)
{
    struct Case {
        win_counter_mode mode;
        BOOL freq_ok;
        LONGLONG freq;
        BOOL count_ok;
    } cases[] = {
        {WIN_COUNTER_PRESENT, TRUE, 10000000, TRUE},
        {WIN_COUNTER_ABSENT, FALSE, 0, FALSE},
        {WIN_COUNTER_FAILING, TRUE, 10000000, FALSE},
    };
    for (const Case& c : cases) {
        win_time_set_counter_mode(c.mode);
        LARGE_INTEGER f, n;
        // Seeded with -1 so that the expected 0 of the absent counter proves the call wrote the
        // value.
        f.QuadPart = -1;
        EXPECT_EQ(QueryPerformanceFrequency(&f), c.freq_ok) << c.mode;
        EXPECT_EQ(f.QuadPart, c.freq) << c.mode;
        EXPECT_EQ(QueryPerformanceCounter(&n), c.count_ok) << c.mode;
    }
    win_time_set_counter_mode(WIN_COUNTER_PRESENT);
}

TEST(ManualTime, CounterAndMillisecondTimerFollowIt)
{
    win_time_manual_enable(1000000);
    LARGE_INTEGER n;
    ASSERT_TRUE(QueryPerformanceCounter(&n));
    // At 10,000,000 ticks a second a microsecond is 10 ticks: 1,000,000 us gives 10,000,000, and
    // 1,500 more add 15,000. The millisecond timer drops the fraction, so 1,001.5 ms reads 1001.
    EXPECT_EQ(n.QuadPart, 10000000);
    EXPECT_EQ(timeGetTime(), 1000u);
    win_time_manual_advance(1500);
    ASSERT_TRUE(QueryPerformanceCounter(&n));
    EXPECT_EQ(n.QuadPart, 10015000);
    EXPECT_EQ(n.LowPart, 10015000u);
    EXPECT_EQ(n.HighPart, 0);
    EXPECT_EQ(timeGetTime(), 1001u);
    win_time_manual_advance(-5000); // the clock never goes back
    EXPECT_EQ(win_time_manual_now_us(), 1001500);
    win_time_manual_disable();
    EXPECT_FALSE(win_time_manual_is_on());
}

TEST(ManualTime, MillisecondTimerWrapsAtThirtyTwoBits)
{
    // One millisecond short of 2^32 ms, so the next 1000 us bring the timer to 0.
    win_time_manual_enable((INT64_C(1) << 32) * 1000 - 1000);
    EXPECT_EQ(timeGetTime(), 0xFFFFFFFFu);
    win_time_manual_advance(1000);
    EXPECT_EQ(timeGetTime(), 0u);
    win_time_manual_disable();
}

TEST(RealClock, CounterNeverRunsBackwards)
{
    LARGE_INTEGER a, b;
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    EXPECT_LE(a.QuadPart, b.QuadPart);
}

TEST(Period, RequestsArePairedAndBounded)
{
    const int depth = win_time_period_depth();
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(1001), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(win_time_period_depth(), depth + 1);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(win_time_period_depth(), depth);
    // With requests already held at the start, one more end would match one of those instead of
    // being refused.
    if (depth == 0) {
        EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO);
    }
}

} // namespace
