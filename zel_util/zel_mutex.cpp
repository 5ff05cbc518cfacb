/*
 * Wraps the platform's mutex calls so that they answer in this layer's result codes, and logs a
 * system refusal when the utility level is at least ZELLOG_ERROR. A mutex starts out unnamed and
 * unowned.
 */
#include "zel_util/zel_mutex.h"

#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

int zel_util_create_mutex(HANDLE* m)
{
    if (!m) return OV_INVALID_PARAMS;
    *m = CreateMutex(nullptr, FALSE, nullptr);
    if (!*m) {
        if (zel_util_loglevel >= ZELLOG_ERROR)
            zel_log_error("zel_util_create_mutex: Error creating mutex!\n");
        return OV_ERROR;
    }
    return OV_OK;
}

int zel_util_destroy_mutex(HANDLE* m)
{
    if (!m) return OV_INVALID_PARAMS;
    // An empty place is skipped, and the place is cleared afterwards, so destroying twice closes
    // the handle once.
    if (*m) CloseHandle(*m);
    *m = nullptr;
    return OV_OK;
}

int zel_util_lock_mutex(HANDLE* m, int timeout)
{
    if (!m) return OV_ERROR;
    // Callers pass a time-out, but a lock that gives up would leave them running unlocked.
    const DWORD result = WaitForSingleObject(*m, INFINITE);
    if (result != WAIT_OBJECT_0) {
        if (zel_util_loglevel >= ZELLOG_ERROR)
            zel_log_error("zel_util_lock_mutex: mutex lock failed\n");
        return OV_ERROR;
    }
    return OV_OK;
}

int zel_util_unlock_mutex(HANDLE* m)
{
    if (!m) return OV_ERROR;
    // The mutex is recursive: other threads can take it only after the owner has released it as
    // many times as it locked it.
    if (!ReleaseMutex(*m)) {
        if (zel_util_loglevel >= ZELLOG_ERROR)
            zel_log_error("zel_util_unlock_mutex: mutex unlock failed\n");
        return OV_ERROR;
    }
    return OV_OK;
}
