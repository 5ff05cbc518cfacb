#include "zel_util/zel_mutex.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "zel_util/zel_result.h"

namespace {

const DWORD bound_ms = 10000;

struct lock_job {
    HANDLE* m;
    HANDLE locked;  // set once the thread holds the mutex
    HANDLE release; // the thread unlocks when this is set
};

DWORD hold_mutex(void* p)
{
    auto* job = static_cast<lock_job*>(p);
    if (zel_util_lock_mutex(job->m, -1) != OV_OK) return 1;
    SetEvent(job->locked);
    WaitForSingleObject(job->release, INFINITE);
    return zel_util_unlock_mutex(job->m) == OV_OK ? 0 : 2;
}

DWORD unlock_foreign(void* p)
{
    return static_cast<DWORD>(-zel_util_unlock_mutex(static_cast<HANDLE*>(p)));
}

TEST(ZelMutex, RecursiveOnTheOwnerAndExclusiveAgainstOthers)
{
    HANDLE m = nullptr;
    ASSERT_EQ(zel_util_create_mutex(&m), 0);
    ASSERT_EQ(zel_util_lock_mutex(&m, -1), 0);
    ASSERT_EQ(zel_util_lock_mutex(&m, 200000), 0);
    HANDLE t = CreateThread(nullptr, 0, unlock_foreign, &m, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, static_cast<DWORD>(-OV_ERROR)) << "another thread released our mutex";
    CloseHandle(t);
    EXPECT_EQ(zel_util_unlock_mutex(&m), 0);
    EXPECT_EQ(zel_util_unlock_mutex(&m), 0);
    EXPECT_EQ(zel_util_destroy_mutex(&m), 0);
    EXPECT_EQ(m, nullptr);
}

TEST(ZelMutex, LockWaitsForTheHolderWithoutTimeLimit)
{
    HANDLE m = nullptr;
    ASSERT_EQ(zel_util_create_mutex(&m), 0);
    lock_job job{&m, CreateEvent(nullptr, FALSE, FALSE, nullptr),
                 CreateEvent(nullptr, FALSE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, hold_mutex, &job, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(job.locked, bound_ms), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    SetEvent(job.release);
    EXPECT_EQ(zel_util_lock_mutex(&m, 1), 0); // a short time-out is not honoured: we get it
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    DWORD code = 9;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(zel_util_unlock_mutex(&m), 0);
    CloseHandle(t);
    CloseHandle(job.locked);
    CloseHandle(job.release);
    zel_util_destroy_mutex(&m);
}

TEST(ZelMutex, FailuresGiveNegativeCodesAndNameTheFailingCall)
{
    zel_util_set_loglevel(1);
    log_capture log;
    HANDLE m = nullptr;
    ASSERT_EQ(zel_util_create_mutex(&m), 0);
    EXPECT_EQ(zel_util_unlock_mutex(&m), OV_ERROR); // not held
    EXPECT_EQ(log.text, "zel_util_unlock_mutex: mutex unlock failed\n");
    zel_util_destroy_mutex(&m);
    log.text.clear();
    HANDLE closed = m;
    EXPECT_EQ(zel_util_lock_mutex(&closed, -1), OV_ERROR);
    EXPECT_EQ(log.text, "zel_util_lock_mutex: mutex lock failed\n");
    log.text.clear();
    win_thread_fail_call(WIN_THREAD_CALL_CREATE, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(zel_util_create_mutex(&m), OV_ERROR);
    win_thread_fail_call(WIN_THREAD_CALL_CREATE, 0, 0);
    EXPECT_EQ(log.text, "zel_util_create_mutex: Error creating mutex!\n");

    zel_util_set_loglevel(0);
    log.text.clear();
    EXPECT_EQ(zel_util_unlock_mutex(&m), OV_ERROR);
    EXPECT_EQ(log.text, ""); // below the utility layer's level
    EXPECT_EQ(zel_util_create_mutex(nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_util_destroy_mutex(nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_util_lock_mutex(nullptr, -1), OV_ERROR);
    EXPECT_EQ(zel_util_unlock_mutex(nullptr), OV_ERROR);
}

} // namespace
