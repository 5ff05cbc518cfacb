/*
 * Drives the events, mutexes, threads, waits and sleeps of the thread layer through their handles.
 * In most tests a helper thread blocks or tries something and leaves its finding in a shared job
 * or its exit code; the test waits for that thread to end and then checks the finding. Timed tests
 * run on a clock that moves when told to: start the thread, wait until it counts as a waiter,
 * advance, then join. That order matters, since an advance made before the thread waits would not
 * count towards its limit.
 */
#include "platform/win_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win_time.h"

namespace {

// Generous bound for waits on another thread; never reached when things work.
const DWORD bound_ms = 10000;

// The clock starts at 0 and stands still between advances, so a time limit can be tested to the
// microsecond and without real delays.
struct ManualClock : ::testing::Test {
    void SetUp() override { win_time_manual_enable(0); }
    void TearDown() override { win_time_manual_disable(); }
};

// Shared between a test and its helper thread. It lives on the test's stack, so the thread must be
// joined before the test returns. result starts at a value that none of the tests expects, which
// exposes a wait that stored nothing.
struct wait_job {
    HANDLE object;
    DWORD ms;
    std::atomic<DWORD> result{0xDEADu};
};

DWORD wait_thread(void* p)
{
    auto* job = static_cast<wait_job*>(p);
    job->result = WaitForSingleObject(job->object, job->ms);
    return 0;
}

// The exit code shows that the thread came through Sleep and returned by itself.
DWORD sleep_thread(void* p)
{
    Sleep(*static_cast<DWORD*>(p));
    return 7;
}

TEST(Event, ResetKindDecidesHowManyWaitsOneSetSatisfies)
{
    // first and second are what two waits in a row get right after creation. An auto-reset event
    // created set satisfies the first and is cleared by it, so the second times out; a
    // manual-reset one satisfies both.
    struct Case {
        BOOL manual_reset;
        BOOL initial;
        DWORD first, second;
    } cases[] = {
        {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        HANDLE e = CreateEvent(nullptr, c.manual_reset, c.initial, nullptr);
        ASSERT_NE(e, nullptr);
        // A limit of 0 tests the state without blocking, but a successful wait still clears an
        // auto-reset event.
        EXPECT_EQ(WaitForSingleObject(e, 0), c.first) << c.manual_reset << c.initial;
        EXPECT_EQ(WaitForSingleObject(e, 0), c.second) << c.manual_reset << c.initial;
        // The same pair of waits after an explicit set: the second succeeds for manual reset
        // alone.
        ASSERT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.manual_reset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        ASSERT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(e));
    }
}

TEST(Event, SetWakesAThreadBlockedWithoutTimeLimit)
{
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    wait_job job{e, INFINITE};
    HANDLE t = CreateThread(nullptr, 0, wait_thread, &job, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // The event is not set yet, so the thread cannot have ended. Whether it already blocks does
    // not matter: the event stays set until a wait takes it.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(e);
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    EXPECT_EQ(job.result.load(), WAIT_OBJECT_0);
    // The auto-reset event woke one waiter and is clear again.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(t);
    CloseHandle(e);
}

TEST_F(ManualClock, TimedWaitEndsExactlyWhenTheClockReachesItsLimit)
{
    // The limit is 500 ms, that is 500000 microseconds: one less leaves the wait open, the exact
    // value ends it, and a jump far beyond does so too.
    struct Case {
        int64_t advance_us;
        bool set_event;
        DWORD expected;
    } cases[] = {
        {499999, true, WAIT_OBJECT_0}, // still waiting just before the limit: the set wins
        {500000, false, WAIT_TIMEOUT},
        {2000000, false, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        wait_job job{e, 500};
        HANDLE t = CreateThread(nullptr, 0, wait_thread, &job, 0, nullptr);
        // Without this the clock could move before the thread has begun its wait, and the 500 ms
        // would then count from the later time.
        ASSERT_TRUE(win_time_manual_wait_for_waiters(1, bound_ms));
        win_time_manual_advance(c.advance_us);
        if (c.set_event) SetEvent(e);
        ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
        EXPECT_EQ(job.result.load(), c.expected) << c.advance_us;
        // A wait that has ended, by either way, must no longer be counted, or the next round's
        // check for one waiter would pass too early.
        EXPECT_EQ(win_time_manual_waiters(), 0);
        CloseHandle(t);
        CloseHandle(e);
    }
}

TEST_F(ManualClock, SleepLastsUntilTheClockAdvancedByItsLength)
{
    DWORD ms = 100;
    HANDLE t = CreateThread(nullptr, 0, sleep_thread, &ms, 0, nullptr);
    ASSERT_TRUE(win_time_manual_wait_for_waiters(1, bound_ms));
    // 99 of the 100 ms: the thread must sleep on and still count as a waiter. The last 1000
    // microseconds below complete its time.
    win_time_manual_advance(99 * 1000);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(win_time_manual_wait_for_waiters(1, bound_ms));
    win_time_manual_advance(1000);
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
}

TEST_F(ManualClock, SwitchingTheClockOffEndsPendingWaitsAsTimedOut)
{
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    wait_job job{e, 1000};
    HANDLE t = CreateThread(nullptr, 0, wait_thread, &job, 0, nullptr);
    ASSERT_TRUE(win_time_manual_wait_for_waiters(1, bound_ms));
    // With the clock gone nothing could bring the limit any nearer, so the pending wait has to be
    // ended here. TearDown then switches the clock off a second time.
    win_time_manual_disable();
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    EXPECT_EQ(job.result.load(), WAIT_TIMEOUT);
    CloseHandle(t);
    CloseHandle(e);
}

TEST(Sleep, ZeroOnlyYields)
{
    win_time_manual_enable(0);
    Sleep(0); // would block forever if it waited on the stopped clock
    EXPECT_EQ(win_time_manual_waiters(), 0);
    win_time_manual_disable();
}

unsigned ex_thread(void* p)
{
    return *static_cast<unsigned*>(p) * 2;
}

void plain_thread(void* p)
{
    SetEvent(static_cast<HANDLE>(p));
}

DWORD blocked_thread(void* p)
{
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 42;
}

TEST(Thread, ExitCodeIsStillActiveUntilTheThreadReturns)
{
    // The thread cannot return before go is set, so the check for STILL_ACTIVE does not race with
    // its end.
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, blocked_thread, go, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
    CloseHandle(go);
}

TEST(Thread, RuntimeShapesRunTheirStartRoutine)
{
    unsigned in = 21, id = 0;
    // This form returns a handle that the caller waits on and closes; the exit code is 21 * 2 =
    // 42.
    HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ex_thread, &in, 0, &id));
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 42u);
    CloseHandle(t);

    HANDLE done = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // A thread begun this way closes its own handle when it ends, so the test neither waits on r
    // nor closes it; the event tells that the routine ran. Failure would be -1, not null.
    uintptr_t r = _beginthread(plain_thread, 0, done);
    EXPECT_NE(r, static_cast<uintptr_t>(-1));
    EXPECT_EQ(WaitForSingleObject(done, bound_ms), WAIT_OBJECT_0);
    CloseHandle(done);
}

// Also set by the failure hook test, which runs the same routine, so a test that reads it must
// clear it first.
std::atomic<int> suspended_ran{0};

DWORD mark_thread(void*)
{
    suspended_ran = 1;
    return 0;
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume)
{
    suspended_ran = 0;
    HANDLE t = CreateThread(nullptr, 0, mark_thread, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(suspended_ran.load(), 0);
    // ResumeThread returns the suspend count from before the call: 1 starts the thread, and 0
    // below means there was nothing to resume.
    EXPECT_EQ(ResumeThread(t), 1u);
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    EXPECT_EQ(suspended_ran.load(), 1);
    EXPECT_EQ(ResumeThread(t), 0u);
    CloseHandle(t);
}

// Hands back the result of the wait as its exit code and ends without releasing, so a successful
// try leaves the mutex taken.
DWORD try_mutex(void* p)
{
    return WaitForSingleObject(static_cast<HANDLE>(p), 0);
}

// The error is read on the thread that failed and carried out as the exit code, because the last
// error belongs to each thread separately.
DWORD release_foreign(void* p)
{
    return ReleaseMutex(static_cast<HANDLE>(p)) ? 1 : GetLastError();
}

TEST(Mutex, OwnerMayReenterAndOthersWaitUntilEveryLevelIsGiven)
{
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);

    // The test holds two levels. Another thread is refused at both, still refused after one
    // release, and gets the mutex after the second.
    struct Step {
        bool release_first;
        DWORD other_gets;
    } steps[] = {{false, WAIT_TIMEOUT}, {true, WAIT_TIMEOUT}, {true, WAIT_OBJECT_0}};
    for (const Step& s : steps) {
        if (s.release_first) {
            ASSERT_TRUE(ReleaseMutex(m));
        }
        // The attempt needs a thread of its own: the owner would simply enter once more and prove
        // nothing.
        HANDLE t = CreateThread(nullptr, 0, try_mutex, m, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
        DWORD got = 0;
        GetExitCodeThread(t, &got);
        EXPECT_EQ(got, s.other_gets);
        CloseHandle(t);
    }
    // The last thread took the mutex and ended holding it: this thread does not own it.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(m);
}

struct contended_job {
    HANDLE mutex;
    int rounds;
    long counter = 0; // guarded by mutex only: the thread sanitizer checks the exclusion
};

// Takes two levels per round and gives both back, so contention meets re-entry as well. The exit
// code tells a failed wait (1) from a failed release (2).
DWORD contend_thread(void* p)
{
    auto* job = static_cast<contended_job*>(p);
    for (int i = 0; i < job->rounds; i++) {
        if (WaitForSingleObject(job->mutex, INFINITE) != WAIT_OBJECT_0) return 1;
        if (WaitForSingleObject(job->mutex, INFINITE) != WAIT_OBJECT_0) return 1;
        job->counter++;
        // Holding on now and then sends the others to sleep, so releases race their waits.
        if (i % 16 == 0) Sleep(0);
        if (!ReleaseMutex(job->mutex) || !ReleaseMutex(job->mutex)) return 2;
    }
    return 0;
}

// A release that missed a waiter would leave that thread asleep for good: every thread
// must come through, with every increment counted.
TEST(Mutex, ContendedLocksLoseNoWakeUpAndExcludeEachOther)
{
    contended_job job;
    job.mutex = CreateMutex(nullptr, FALSE, nullptr);
    job.rounds = 5000;
    ASSERT_NE(job.mutex, nullptr);
    HANDLE threads[4];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, contend_thread, &job, 0, nullptr);
        ASSERT_NE(t, nullptr);
    }
    // All four must end within 60 seconds; a thread left asleep by a lost wake-up shows up here as
    // a timeout.
    ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, 6 * bound_ms), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        DWORD got = 99;
        GetExitCodeThread(t, &got);
        EXPECT_EQ(got, 0u);
        CloseHandle(t);
    }
    // Shows that the mutex is free after the rounds and covers the read of counter, which must
    // come to 4 * 5000 = 20000.
    ASSERT_EQ(WaitForSingleObject(job.mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(job.counter, 4L * job.rounds);
    ReleaseMutex(job.mutex);
    CloseHandle(job.mutex);
}

TEST(Mutex, ReleaseByANonOwnerFails)
{
    // Created already owned by this thread. The other thread's failed release must not take the
    // level away, so the owner's release still works once, and the next one finds nothing to give.
    HANDLE m = CreateMutex(nullptr, TRUE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, release_foreign, m, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    DWORD got = 0;
    GetExitCodeThread(t, &got);
    EXPECT_EQ(got, ERROR_NOT_OWNER);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(t);
    CloseHandle(m);
}

TEST(Wait, MultipleObjectsAnyOrAll)
{
    // Manual reset keeps both events set across the waits, so each check sees the state that the
    // sets made and not what an earlier wait consumed.
    HANDLE e[2] = {CreateEvent(nullptr, TRUE, FALSE, nullptr),
                   CreateEvent(nullptr, TRUE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(e[1]);
    // Waiting for one of them returns its index, 1 here. Once both are set, below, the lower index
    // 0 is reported.
    EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(e[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_OBJECT_0);
    // Waiting on no objects is an error, not a wait that is met at once.
    EXPECT_EQ(WaitForMultipleObjects(0, e, TRUE, 0), WAIT_FAILED);
    CloseHandle(e[0]);
    CloseHandle(e[1]);
}

TEST(Wait, BadOrClosedHandlesFailInsteadOfCrashing)
{
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(e));
    int local = 0;
    // Null, a handle already closed, and the address of a plain int: each has to be recognised as
    // no handle before it is used as an object.
    HANDLE bogus[] = {nullptr, e, &local};
    for (HANDLE h : bogus) {
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_FALSE(ReleaseMutex(h));
    }
}

TEST(Wait, ClosingAHandleWhileAnotherThreadWaitsOnItLeavesTheWaiterSafe)
{
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter_copy = e;
    wait_job job{waiter_copy, 200};
    // On the stopped clock the wait cannot run out by itself, so the thread is certain to be
    // inside it when the handle is closed.
    win_time_manual_enable(0);
    HANDLE t = CreateThread(nullptr, 0, wait_thread, &job, 0, nullptr);
    ASSERT_TRUE(win_time_manual_wait_for_waiters(1, bound_ms));
    EXPECT_TRUE(CloseHandle(e));
    // The object must outlast its handle until the waiter leaves: the wait runs to its 200 ms and
    // ends as an ordinary timeout, not as a failure.
    win_time_manual_advance(200 * 1000);
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    EXPECT_EQ(job.result.load(), WAIT_TIMEOUT);
    win_time_manual_disable();
    CloseHandle(t);
}

TEST(FailureHook, NthCreationFailsOnce)
{
    // Creations are counted across kinds: the event is the first, the mutex the second and fails,
    // and the thread is the third and succeeds because the hook has been spent.
    win_thread_fail_call(WIN_THREAD_CALL_CREATE, 2, ERROR_NOT_ENOUGH_MEMORY);
    HANDLE a = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateMutex(nullptr, FALSE, nullptr);
    // Read before the next creation, which could replace the last error.
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    HANDLE c = CreateThread(nullptr, 0, mark_thread, nullptr, 0, nullptr);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(WaitForSingleObject(c, bound_ms), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(c);
}

} // namespace
