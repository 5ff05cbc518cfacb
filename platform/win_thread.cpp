#include "platform/win_thread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unordered_set>

#include "platform/win_sync_internal.h"

namespace win_internal {

std::mutex& kernel_lock()
{
    static std::mutex m;
    return m;
}

std::condition_variable& kernel_cond()
{
    static std::condition_variable c;
    return c;
}

manual_clock& manual()
{
    static manual_clock clock;
    return clock;
}

} // namespace win_internal

using namespace win_internal;

namespace {

enum object_kind { KIND_THREAD, KIND_EVENT, KIND_MUTEX };

// One kernel object. refs counts the open handle, a running thread and every waiter, so
// that a handle closed during a wait cannot pull the object away from under it.
struct kernel_object {
    object_kind kind;
    int refs = 1;
    bool handle_open = true;

    // thread
    std::function<DWORD()> body;
    bool finished = false;
    bool suspended = false;
    DWORD exit_code = STILL_ACTIVE;
    DWORD tid = 0;
    int priority = THREAD_PRIORITY_NORMAL;

    // event
    bool manual_reset = false;
    bool signalled = false;

    // mutex
    DWORD owner = 0;
    int recursion = 0;

    explicit kernel_object(object_kind k) : kind(k) {}
};

const HANDLE current_thread_pseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

std::unordered_set<kernel_object*>& live_objects()
{
    static std::unordered_set<kernel_object*> live;
    return live;
}

std::atomic<int> fail_create_countdown{0};
std::atomic<DWORD> next_thread_id{1};
thread_local DWORD this_thread_id = 0;
thread_local DWORD last_error = ERROR_SUCCESS;

bool creation_fails()
{
    int n = fail_create_countdown.load();
    while (n > 0) {
        if (fail_create_countdown.compare_exchange_weak(n, n - 1))
            return n == 1;
    }
    return false;
}

// Caller holds kernel_lock().
kernel_object* lookup(HANDLE h)
{
    auto* o = static_cast<kernel_object*>(h);
    if (!o || live_objects().count(o) == 0 || !o->handle_open)
        return nullptr;
    return o;
}

// Caller holds kernel_lock().
void drop_ref(kernel_object* o)
{
    if (--o->refs == 0) {
        live_objects().erase(o);
        delete o;
    }
}

HANDLE register_object(kernel_object* o)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    live_objects().insert(o);
    return o;
}

// Caller holds kernel_lock().
bool is_signalled(const kernel_object* o, DWORD self)
{
    switch (o->kind) {
    case KIND_THREAD: return o->finished;
    case KIND_EVENT: return o->signalled;
    case KIND_MUTEX: return o->owner == 0 || o->owner == self;
    }
    return false;
}

// Caller holds kernel_lock(); o is signalled.
void acquire(kernel_object* o, DWORD self)
{
    if (o->kind == KIND_EVENT && !o->manual_reset)
        o->signalled = false;
    else if (o->kind == KIND_MUTEX) {
        o->owner = self;
        o->recursion++;
    }
}

// Index of the object that satisfies the wait (0 for wait-all), or -1.
int satisfied(kernel_object* const* objs, DWORD n, bool all, DWORD self)
{
    if (all) {
        for (DWORD i = 0; i < n; i++)
            if (!is_signalled(objs[i], self))
                return -1;
        return 0;
    }
    for (DWORD i = 0; i < n; i++)
        if (is_signalled(objs[i], self))
            return static_cast<int>(i);
    return -1;
}

// Blocks on kernel_cond() until ready() or ms passed, by the manual clock when it is on.
// Caller holds lk. True when ready() held.
template <typename Ready>
bool wait_locked(std::unique_lock<std::mutex>& lk, DWORD ms, Ready ready)
{
    std::condition_variable& cond = kernel_cond();
    if (ready())
        return true;
    if (ms == 0)
        return false;
    if (ms == INFINITE) {
        while (!ready())
            cond.wait(lk);
        return true;
    }
    manual_clock& mc = manual();
    if (mc.on) {
        const uint64_t generation = mc.generation;
        const int64_t deadline = mc.now_us + static_cast<int64_t>(ms) * 1000;
        mc.waiters++;
        cond.notify_all(); // a test may be waiting for this thread to go to sleep
        bool ok = false;
        for (;;) {
            if (ready()) {
                ok = true;
                break;
            }
            if (mc.generation != generation || mc.now_us >= deadline)
                break;
            cond.wait(lk);
        }
        mc.waiters--;
        return ok;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (cond.wait_until(lk, deadline) == std::cv_status::timeout)
            return ready();
    }
    return true;
}

DWORD wait_objects(DWORD count, const HANDLE* handles, bool all, DWORD ms)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        last_error = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    const DWORD self = GetCurrentThreadId();
    kernel_object* objs[MAXIMUM_WAIT_OBJECTS];
    std::unique_lock<std::mutex> lk(kernel_lock());
    for (DWORD i = 0; i < count; i++) {
        objs[i] = lookup(handles[i]);
        if (!objs[i]) {
            last_error = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
        for (DWORD j = 0; j < i; j++) {
            if (objs[j] == objs[i] && all) {
                last_error = ERROR_INVALID_PARAMETER;
                return WAIT_FAILED;
            }
        }
    }
    for (DWORD i = 0; i < count; i++)
        objs[i]->refs++;
    int index = -1;
    wait_locked(lk, ms, [&] {
        index = satisfied(objs, count, all, self);
        return index >= 0;
    });
    DWORD result = WAIT_TIMEOUT;
    if (index >= 0) {
        if (all) {
            for (DWORD i = 0; i < count; i++)
                acquire(objs[i], self);
        } else {
            acquire(objs[index], self);
        }
        result = WAIT_OBJECT_0 + static_cast<DWORD>(index);
    }
    for (DWORD i = 0; i < count; i++)
        drop_ref(objs[i]);
    return result;
}

void thread_main(kernel_object* o)
{
    this_thread_id = o->tid;
    {
        std::unique_lock<std::mutex> lk(kernel_lock());
        kernel_cond().wait(lk, [o] { return !o->suspended; });
    }
    const DWORD rc = o->body();
    std::lock_guard<std::mutex> lk(kernel_lock());
    o->body = nullptr;
    o->finished = true;
    o->exit_code = rc;
    drop_ref(o);
    kernel_cond().notify_all();
}

HANDLE start_thread(std::function<DWORD()> body, DWORD flags, DWORD* thread_id)
{
    if (creation_fails()) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* o = new kernel_object(KIND_THREAD);
    o->body = std::move(body);
    o->suspended = (flags & CREATE_SUSPENDED) != 0;
    o->refs = 2; // the handle and the running thread
    o->tid = next_thread_id.fetch_add(1);
    register_object(o);
    try {
        std::thread t(thread_main, o);
        if (thread_id)
            *thread_id = o->tid;
        t.detach();
    } catch (...) {
        std::lock_guard<std::mutex> lk(kernel_lock());
        live_objects().erase(o);
        delete o;
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    return o;
}

} // namespace

HANDLE CreateThread(void* security, size_t stack_size, LPTHREAD_START_ROUTINE fn, LPVOID param,
                    DWORD flags, DWORD* thread_id)
{
    if (!fn) {
        last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return start_thread([fn, param] { return fn(param); }, flags, thread_id);
}

uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*), void* arg,
                         unsigned initflag, unsigned* thread_id)
{
    if (!start) {
        last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    DWORD id = 0;
    HANDLE h = start_thread([start, arg] { return static_cast<DWORD>(start(arg)); }, initflag, &id);
    if (h && thread_id)
        *thread_id = id;
    return reinterpret_cast<uintptr_t>(h);
}

uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* arg)
{
    if (!start)
        return static_cast<uintptr_t>(-1);
    HANDLE h = start_thread(
        [start, arg] {
            start(arg);
            return DWORD{0};
        },
        0, nullptr);
    if (!h)
        return static_cast<uintptr_t>(-1);
    CloseHandle(h); // the thread keeps its own reference until it ends
    return reinterpret_cast<uintptr_t>(h);
}

DWORD ResumeThread(HANDLE thread)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(thread);
    if (!o || o->kind != KIND_THREAD) {
        last_error = ERROR_INVALID_HANDLE;
        return static_cast<DWORD>(-1);
    }
    const DWORD previous = o->suspended ? 1 : 0;
    o->suspended = false;
    kernel_cond().notify_all();
    return previous;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(thread);
    if (!o || o->kind != KIND_THREAD || !exit_code) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    *exit_code = o->finished ? o->exit_code : STILL_ACTIVE;
    return TRUE;
}

DWORD GetCurrentThreadId(void)
{
    if (this_thread_id == 0)
        this_thread_id = next_thread_id.fetch_add(1);
    return this_thread_id;
}

HANDLE GetCurrentThread(void)
{
    return current_thread_pseudo;
}

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    if (thread == current_thread_pseudo)
        return TRUE;
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(thread);
    if (!o || o->kind != KIND_THREAD) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    o->priority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread)
{
    if (thread == current_thread_pseudo)
        return THREAD_PRIORITY_NORMAL;
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(thread);
    if (!o || o->kind != KIND_THREAD) {
        last_error = ERROR_INVALID_HANDLE;
        return 0x7fffffff; // THREAD_PRIORITY_ERROR_RETURN
    }
    return o->priority;
}

HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name)
{
    if (creation_fails()) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* o = new kernel_object(KIND_EVENT);
    o->manual_reset = manual_reset != FALSE;
    o->signalled = initial_state != FALSE;
    return register_object(o);
}

BOOL SetEvent(HANDLE event)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(event);
    if (!o || o->kind != KIND_EVENT) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    o->signalled = true;
    kernel_cond().notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(event);
    if (!o || o->kind != KIND_EVENT) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    o->signalled = false;
    return TRUE;
}

HANDLE CreateMutexA(void* security, BOOL initial_owner, const char* name)
{
    if (creation_fails()) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* o = new kernel_object(KIND_MUTEX);
    if (initial_owner) {
        o->owner = GetCurrentThreadId();
        o->recursion = 1;
    }
    return register_object(o);
}

BOOL ReleaseMutex(HANDLE mutex)
{
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(mutex);
    if (!o || o->kind != KIND_MUTEX) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (o->owner != self || o->recursion == 0) {
        last_error = ERROR_NOT_OWNER;
        return FALSE;
    }
    if (--o->recursion == 0) {
        o->owner = 0;
        kernel_cond().notify_all();
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD ms)
{
    return wait_objects(1, &object, false, ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD ms)
{
    return wait_objects(count, objects, wait_all != FALSE, ms);
}

BOOL CloseHandle(HANDLE object)
{
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(object);
    if (!o) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    o->handle_open = false;
    drop_ref(o);
    return TRUE;
}

void Sleep(DWORD ms)
{
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::unique_lock<std::mutex> lk(kernel_lock());
    if (manual().on) {
        wait_locked(lk, ms, [] { return false; });
        return;
    }
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DWORD GetLastError(void)
{
    return last_error;
}

void SetLastError(DWORD error)
{
    last_error = error;
}

void win_thread_fail_nth_create(int nth)
{
    fail_create_countdown.store(nth > 0 ? nth : 0);
}
