// Threads, events and mutexes in the shape the engine was designed on: kernel objects
// reached through a HANDLE, waited on with WaitForSingleObject, closed with CloseHandle.
// Underneath they are std::thread and one process-wide lock with a condition variable, so
// that the manual clock (win_time.h) can wake timed waits deterministically.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint32_t UINT;
typedef int BOOL;
typedef void* HANDLE;
typedef void* LPVOID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u

// Values of GetLastError().
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NOT_OWNER 288u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID param);

// --- threads ---

// Starts fn(param) on a new thread. The handle is signalled when fn returns; its value is
// then the exit code. NULL on failure (GetLastError tells why). flags: 0 or CREATE_SUSPENDED.
HANDLE CreateThread(void* security, size_t stack_size, LPTHREAD_START_ROUTINE fn, LPVOID param,
                    DWORD flags, DWORD* thread_id);

// The C-runtime shapes. _beginthreadex returns the thread's handle (close it with
// CloseHandle) or 0. _beginthread returns a non-zero value that must not be waited on or
// closed (the thread releases it when it ends) and (uintptr_t)-1 on failure.
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*), void* arg,
                         unsigned initflag, unsigned* thread_id);
uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* arg);

// Lets a thread made with CREATE_SUSPENDED run. Returns the previous suspend count (1 or 0),
// or (DWORD)-1 for a bad handle.
DWORD ResumeThread(HANDLE thread);

// STILL_ACTIVE while the thread runs, else its exit code.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);

// Small positive id of the calling thread, unique in the process.
DWORD GetCurrentThreadId(void);

// Priorities are recorded only: every thread runs at the system's normal priority.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// A pseudo handle meaning "the calling thread"; never closed.
HANDLE GetCurrentThread(void);

// --- events ---

// An auto-reset event wakes one waiter and resets itself; a manual-reset event stays set
// until ResetEvent. Names are not supported (a non-NULL name gives an unnamed event).
HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name);
inline HANDLE CreateEvent(void* security, BOOL manual_reset, BOOL initial_state, const char* name)
{
    return CreateEventA(security, manual_reset, initial_state, name);
}
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// --- mutexes ---

// A recursive mutex owned by a thread: WaitForSingleObject takes it (again, when the caller
// already owns it), ReleaseMutex gives one level back and fails for a thread that does not
// own it.
HANDLE CreateMutexA(void* security, BOOL initial_owner, const char* name);
inline HANDLE CreateMutex(void* security, BOOL initial_owner, const char* name)
{
    return CreateMutexA(security, initial_owner, name);
}
BOOL ReleaseMutex(HANDLE mutex);

// --- waiting and closing ---

// Waits until the object is signalled (thread ended, event set, mutex free or owned by the
// caller) or ms milliseconds passed (INFINITE: no limit). WAIT_OBJECT_0, WAIT_TIMEOUT or
// WAIT_FAILED (bad handle). Time-outs follow the manual clock when it is on.
DWORD WaitForSingleObject(HANDLE object, DWORD ms);

// Any (WAIT_OBJECT_0 + index of the first signalled object) or all of up to
// MAXIMUM_WAIT_OBJECTS objects.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD ms);

// Drops the handle. A thread keeps running; the object goes when nothing refers to it.
BOOL CloseHandle(HANDLE object);

// Suspends the calling thread for ms milliseconds; 0 gives up the rest of the time slice.
// With the manual clock on, a non-zero sleep lasts until the clock has advanced by ms.
void Sleep(DWORD ms);

DWORD GetLastError(void);
void SetLastError(DWORD error);

// --- test hooks ---

// The calls a test can make fail. Creating a thread, an event or a mutex is one kind,
// counted together.
enum WinThreadCall {
    WIN_THREAD_CALL_CREATE = 0,
    WIN_THREAD_CALL_COUNT,
};
// Makes the nth coming call of a kind fail (1 = the next one), once; 0 switches it off.
// The failing creation returns NULL and leaves result as the last error, as a creation
// that runs out of memory does with ERROR_NOT_ENOUGH_MEMORY. Process-wide.
void win_thread_fail_call(WinThreadCall call, uint32_t nth, DWORD result);
