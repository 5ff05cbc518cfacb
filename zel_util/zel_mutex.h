// Mutex wrappers over the platform's recursive, thread-owned mutex. Each takes the address
// of the place that holds the handle.
#pragma once

#include "platform/win_thread.h"

// 0; OV_INVALID_PARAMS for NULL; OV_ERROR when the system refuses (logged at level 1).
int zel_util_create_mutex(HANDLE* m);
// 0 after closing the handle (the place is cleared); OV_INVALID_PARAMS for NULL.
int zel_util_destroy_mutex(HANDLE* m);
// 0 once the mutex is held (again, on the owning thread). The wait has no time-out,
// whatever timeout says. OV_ERROR for NULL or a failed wait (logged at level 1).
int zel_util_lock_mutex(HANDLE* m, int timeout);
// 0 when released; OV_ERROR for NULL, or when the caller does not hold it (logged).
int zel_util_unlock_mutex(HANDLE* m);
