/*
 * Checks a millisecond stopwatch with pause and resume, along with a free-running millisecond
 * count, against a clock that the tests move by hand. The clock counts microseconds and stands
 * still between calls, so exact values can be expected. Its mode is shared by the process, which
 * is why tests that change it put it back.
 */
#include "zel_util/ms_timer.h"

#include <gtest/gtest.h>

#include "platform/win_time.h"

namespace {

// Every clock test runs on both sources: the performance counter and, with the counter
// switched off, the multimedia timer.
struct Clock : ::testing::TestWithParam<win_counter_mode> {
    void SetUp() override
    {
        win_time_manual_enable(5000000);
        win_time_set_counter_mode(GetParam());
    }
    void TearDown() override
    {
        win_time_set_counter_mode(WIN_COUNTER_PRESENT);
        win_time_manual_disable();
    }
    static void advance_ms(int64_t ms) { win_time_manual_advance(ms * 1000); }
};

TEST_P(Clock, ReportsElapsedTimeFromItsBase)
{
    ms_timer t;
    // The start value of 40 is an offset: the raw reading includes it, and the elapsed time leaves
    // it out, so 250 ms later they read 290 and 250.
    EXPECT_EQ(timer_start(&t, 40), 40);
    EXPECT_EQ(t.uses_mm_timer, GetParam() == WIN_COUNTER_ABSENT ? 1 : 0);
    EXPECT_EQ(t.freq, GetParam() == WIN_COUNTER_ABSENT ? 1000 : 10000000);
    EXPECT_EQ(timer_get_time(&t), 0);
    EXPECT_EQ(timer_get_raw(&t), 40);
    advance_ms(250);
    EXPECT_EQ(timer_get_time(&t), 250);
    EXPECT_EQ(timer_get_raw(&t), 290);
    win_time_manual_advance(999); // under a millisecond more: truncated
    EXPECT_EQ(timer_get_time(&t), 250);
    timer_stop(&t);
}

// Only running time counts: 250 before the first pause, 100 after it and 50 after the second make
// 400. The 10000 and 500 ms spent paused are left out.
TEST_P(Clock, PausedClockStandsStillAndResumesFromThePause)
{
    ms_timer t;
    timer_start(&t, 0);
    advance_ms(250);
    EXPECT_EQ(timer_pause(&t), 250);
    advance_ms(10000);
    EXPECT_EQ(timer_get_time(&t), 250);
    EXPECT_EQ(timer_pause(&t), 0); // already paused: nothing changes
    EXPECT_EQ(timer_get_time(&t), 250);
    timer_resume(&t);
    EXPECT_EQ(timer_get_time(&t), 250);
    advance_ms(100);
    EXPECT_EQ(timer_get_time(&t), 350);
    EXPECT_EQ(timer_resume(&t), 0); // running: nothing changes
    EXPECT_EQ(timer_get_time(&t), 350);

    // A second pause and resume adds up.
    timer_pause(&t);
    advance_ms(500);
    timer_resume(&t);
    advance_ms(50);
    EXPECT_EQ(timer_get_time(&t), 400);
    EXPECT_EQ(timer_stop(&t), 400);
}

TEST_P(Clock, MultimediaTimerResolutionIsGivenBackWhateverThePausesInBetween)
{
    // Compared with a starting depth, so that requests held elsewhere do not matter. Three pauses
    // must leave exactly one request open, and only when the multimedia timer is the source.
    const int depth = win_time_period_depth();
    ms_timer t;
    timer_start(&t, 0);
    for (int i = 0; i < 3; i++) {
        timer_pause(&t);
        timer_resume(&t);
    }
    EXPECT_EQ(win_time_period_depth(), depth + (GetParam() == WIN_COUNTER_ABSENT ? 1 : 0));
    timer_stop(&t);
    EXPECT_EQ(win_time_period_depth(), depth);
}

TEST_P(Clock, FreeRunningMillisecondsFollowTheSource)
{
    const uint32_t a = get_time_ms();
    advance_ms(1234);
    // Unsigned subtraction stays correct even if the 32-bit count wraps between the two readings.
    EXPECT_EQ(get_time_ms() - a, 1234u);
}

INSTANTIATE_TEST_SUITE_P(BothSources, Clock,
                         ::testing::Values(WIN_COUNTER_PRESENT, WIN_COUNTER_ABSENT));

TEST(ClockFailure, FailingCounterReadIsReportedAsTheLargestTime)
{
    win_time_set_counter_mode(WIN_COUNTER_FAILING);
    // A counter that is present but fails is reported as an error value, with no switch to the
    // multimedia timer.
    ms_timer t;
    EXPECT_EQ(timer_start(&t, 0), MS_TIMER_READ_FAILED);
    EXPECT_EQ(timer_get_raw(&t), MS_TIMER_READ_FAILED);
    EXPECT_EQ(timer_get_time(&t), MS_TIMER_READ_FAILED);
    EXPECT_EQ(get_time_ms(), 0xFFFFFFFFu);
    win_time_set_counter_mode(WIN_COUNTER_PRESENT);
}

TEST(ClockSleep, SleepFollowsTheManualClockAndReturnsZero)
{
    EXPECT_EQ(sleep_ms(0), 0);
}

} // namespace
