// Threads, events and mutexes behind HANDLEs (see win_thread.h). In order: the kernel lock,
// condition and manual clock this file shares with win_time.cpp; the kernel object and the
// table of slots its handles index without a lock; taking, waiting and giving back (a
// mutex's uncontended lock skips the kernel lock); threads; events; mutexes; the waits,
// CloseHandle, Sleep and the last error; the creation fault hook.
#include "platform/win_thread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <algorithm>
#include <deque>
#include <vector>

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
// that a handle closed during a wait cannot pull the object away from under it. Fields are
// read and written under kernel_lock(), except a mutex's owner and recursion, which its fast
// path changes without that lock (owner atomically; recursion only by the owner).
struct kernel_object {
    uint32_t slot_index = 0; // where the object lives in the table, for good
    object_kind kind = KIND_EVENT;
    int refs = 1;
    std::atomic<bool> handle_open{true};
    // The condition of every thread waiting on this object now.
    std::vector<std::condition_variable*> waiters;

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
    std::atomic<DWORD> owner{0};
    int recursion = 0;
    std::atomic<int> blocked{0}; // threads in the slow path waiting on this mutex

    void reset(object_kind k)
    {
        kind = k;
        refs = 1;
        handle_open.store(true);
        waiters.clear();
        body = nullptr;
        finished = suspended = false;
        exit_code = STILL_ACTIVE;
        tid = 0;
        priority = THREAD_PRIORITY_NORMAL;
        manual_reset = signalled = false;
        owner.store(0);
        recursion = 0;
        blocked.store(0);
    }
};

const HANDLE current_thread_pseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Objects live in slots of a table that only grows, and a handle is the slot's index with
// the slot's generation, so that a look-up needs no lock: a stale or foreign handle finds
// another generation, or no slot, and is refused. Handles fit in 32 bits.
constexpr uint32_t kIndexBits = 21;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;
constexpr uint32_t kChunkSize = 1024;
constexpr uint32_t kChunks = (kIndexMask + kChunkSize - 1) / kChunkSize;

struct slot {
    std::atomic<uint32_t> generation{0};
    kernel_object object;
};

struct object_table {
    std::atomic<slot*> chunks[kChunks] = {};
    uint32_t next = 0;           // slots handed out so far (under kernel_lock)
    std::deque<uint32_t> unused; // freed slots, oldest first, so reuse comes late
};

// Made before any object and never freed, so that objects outlive every static destructor.
object_table* const g_table = new object_table();

object_table& table()
{
    return *g_table;
}

inline __attribute__((always_inline)) slot* slot_at(uint32_t index)
{
    if (index >= kIndexMask) return nullptr;
    slot* chunk = table().chunks[index / kChunkSize].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunkSize] : nullptr;
}

std::atomic<uint32_t> fail_create_countdown{0};
std::atomic<DWORD> fail_create_result{ERROR_NOT_ENOUGH_MEMORY};
std::atomic<DWORD> next_thread_id{1};
// Initial-exec: every mutex lock asks for the thread id, and the general model costs a call.
__attribute__((tls_model("initial-exec"))) thread_local DWORD this_thread_id = 0;
__attribute__((tls_model("initial-exec"))) thread_local DWORD last_error = ERROR_SUCCESS;

// True when the test hook makes this creation fail; the last error is then set.
bool creation_fails()
{
    uint32_t n = fail_create_countdown.load();
    while (n > 0) {
        if (fail_create_countdown.compare_exchange_weak(n, n - 1)) {
            if (n != 1) return false;
            last_error = fail_create_result.load();
            return true;
        }
    }
    return false;
}

// Needs no lock.
inline __attribute__((always_inline)) kernel_object* lookup(HANDLE h)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v > 0xFFFFFFFFu) return nullptr;
    const uint32_t index = (uint32_t(v) & kIndexMask) - 1;
    slot* s = uint32_t(v) & kIndexMask ? slot_at(index) : nullptr;
    if (!s ||
        (s->generation.load(std::memory_order_acquire) & kGenerationMask) !=
            uint32_t(v) >> kIndexBits ||
        !s->object.handle_open.load(std::memory_order_acquire))
        return nullptr;
    return &s->object;
}

// Caller holds kernel_lock().
void drop_ref(kernel_object* o)
{
    if (--o->refs == 0) {
        o->handle_open.store(false);
        o->body = nullptr;
        slot* s = slot_at(o->slot_index);
        s->generation.fetch_add(1, std::memory_order_release);
        table().unused.push_back(o->slot_index);
    }
}

// A fresh object of kind k and its handle, or NULL when the table is full. Caller holds
// kernel_lock().
HANDLE new_object(object_kind k, kernel_object** out)
{
    object_table& t = table();
    uint32_t index;
    if (!t.unused.empty() && (t.unused.size() > 64 || t.next >= kIndexMask - 1)) {
        index = t.unused.front();
        t.unused.pop_front();
    } else if (t.next < kIndexMask - 1) {
        index = t.next++;
        if (!t.chunks[index / kChunkSize].load(std::memory_order_relaxed)) {
            slot* chunk = new slot[kChunkSize];
            for (uint32_t i = 0; i < kChunkSize; i++)
                chunk[i].object.slot_index = index / kChunkSize * kChunkSize + i;
            t.chunks[index / kChunkSize].store(chunk, std::memory_order_release);
        }
    } else {
        return nullptr;
    }
    slot* s = slot_at(index);
    s->object.reset(k);
    *out = &s->object;
    const uint32_t generation = s->generation.load(std::memory_order_relaxed) & kGenerationMask;
    return reinterpret_cast<HANDLE>(uintptr_t((generation << kIndexBits) | (index + 1)));
}

// Wakes the threads waiting on o. Caller holds kernel_lock().
void wake(kernel_object* o)
{
    for (std::condition_variable* cv : o->waiters) cv->notify_all();
}

// Caller holds kernel_lock(). A mutex is taken here too, atomically, since its fast path
// runs without that lock.
bool try_take(kernel_object* o, DWORD self)
{
    switch (o->kind) {
    case KIND_THREAD: return o->finished;
    case KIND_EVENT:
        if (!o->signalled) return false;
        if (!o->manual_reset) o->signalled = false;
        return true;
    case KIND_MUTEX: {
        DWORD expected = 0;
        if (o->owner.load() == self || o->owner.compare_exchange_strong(expected, self)) {
            o->recursion++;
            return true;
        }
        return false;
    }
    }
    return false;
}

// Caller holds kernel_lock(); whether try_take would succeed, without taking.
bool is_signalled(const kernel_object* o, DWORD self)
{
    switch (o->kind) {
    case KIND_THREAD: return o->finished;
    case KIND_EVENT: return o->signalled;
    case KIND_MUTEX: {
        const DWORD owner = o->owner.load();
        return owner == 0 || owner == self;
    }
    }
    return false;
}

void give_back(kernel_object* o);
// Takes what satisfies the wait: the index of the object taken (0 for wait-all, which
// takes every object or none), or -1.
int take_satisfied(kernel_object* const* objs, DWORD n, bool all, DWORD self)
{
    if (!all) {
        for (DWORD i = 0; i < n; i++)
            if (try_take(objs[i], self)) return static_cast<int>(i);
        return -1;
    }
    for (DWORD i = 0; i < n; i++)
        if (!is_signalled(objs[i], self)) return -1;
    // Mutexes first, since a fast-path locker may take one between the test and the take.
    DWORD taken = 0;
    for (; taken < n; taken++)
        if (objs[taken]->kind == KIND_MUTEX && !try_take(objs[taken], self)) break;
    if (taken < n) {
        for (DWORD i = 0; i < taken; i++)
            if (objs[i]->kind == KIND_MUTEX) give_back(objs[i]);
        return -1;
    }
    for (DWORD i = 0; i < n; i++)
        if (objs[i]->kind != KIND_MUTEX) try_take(objs[i], self);
    return 0;
}

// Blocks on cond until ready() or ms passed, by the manual clock when it is on (then on the
// shared condition, which the clock's changes wake). Caller holds lk. True when ready() held.
template <typename Ready>
bool wait_locked(std::unique_lock<std::mutex>& lk, std::condition_variable& cond, DWORD ms,
                 Ready ready)
{
    if (ready()) return true;
    if (ms == 0) return false;
    manual_clock& mc = manual();
    if (mc.on && ms != INFINITE) {
        const uint64_t generation = mc.generation;
        const int64_t deadline = mc.now_us + static_cast<int64_t>(ms) * 1000;
        mc.waiters++;
        kernel_cond().notify_all(); // a test may be waiting for this thread to go to sleep
        bool ok = false;
        for (;;) {
            if (ready()) {
                ok = true;
                break;
            }
            if (mc.generation != generation || mc.now_us >= deadline) break;
            cond.wait(lk);
        }
        mc.waiters--;
        return ok;
    }
    if (ms == INFINITE) {
        while (!ready()) cond.wait(lk);
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (cond.wait_until(lk, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
}

// The uncontended lock of a mutex, without the kernel lock: WAIT_OBJECT_0, or WAIT_FAILED
// when the slow path must decide.
inline __attribute__((always_inline)) DWORD fast_lock(kernel_object* o, DWORD self)
{
    DWORD expected = 0;
    if (o->owner.load(std::memory_order_relaxed) == self) {
        o->recursion++;
        return WAIT_OBJECT_0;
    }
    if (o->owner.compare_exchange_strong(expected, self)) {
        o->recursion = 1;
        return WAIT_OBJECT_0;
    }
    return WAIT_FAILED;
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
    // The manual clock's waits sleep on the shared condition, which its changes wake.
    thread_local std::condition_variable own;
    std::condition_variable& cond = manual().on && ms != INFINITE ? kernel_cond() : own;
    for (DWORD i = 0; i < count; i++) {
        objs[i]->refs++;
        objs[i]->waiters.push_back(&cond);
        if (objs[i]->kind == KIND_MUTEX) objs[i]->blocked++;
    }
    int index = -1;
    wait_locked(lk, cond, ms, [&] {
        index = take_satisfied(objs, count, all, self);
        return index >= 0;
    });
    for (DWORD i = 0; i < count; i++) {
        std::vector<std::condition_variable*>& w = objs[i]->waiters;
        w.erase(std::find(w.begin(), w.end(), &cond));
        if (objs[i]->kind == KIND_MUTEX) objs[i]->blocked--;
        drop_ref(objs[i]);
    }
    return index >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(index) : WAIT_TIMEOUT;
}

// Releases one level of a mutex the caller owns; the last level wakes its blocked waiters.
// Needs no lock: a blocked waiter counts itself before it tests the owner, and the wake
// takes the kernel lock, so it cannot fall between that waiter's test and its sleep.
void release_level(kernel_object* o)
{
    if (--o->recursion == 0) {
        o->owner.store(0);
        if (o->blocked.load() > 0) {
            std::lock_guard<std::mutex> lk(kernel_lock());
            wake(o);
        }
    }
}

// The same with the kernel lock held (a wait-all giving back what it took).
void give_back(kernel_object* o)
{
    if (--o->recursion == 0) {
        o->owner.store(0);
        wake(o);
    }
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
    wake(o);
    drop_ref(o);
}

HANDLE start_thread(std::function<DWORD()> body, DWORD flags, DWORD* thread_id)
{
    if (creation_fails()) return nullptr;
    kernel_object* o = nullptr;
    HANDLE h;
    {
        std::lock_guard<std::mutex> lk(kernel_lock());
        h = new_object(KIND_THREAD, &o);
        if (!h) {
            last_error = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        o->body = std::move(body);
        o->suspended = (flags & CREATE_SUSPENDED) != 0;
        o->refs = 2; // the handle and the running thread
        o->tid = next_thread_id.fetch_add(1);
    }
    try {
        std::thread t(thread_main, o);
        if (thread_id) *thread_id = o->tid;
        t.detach();
    } catch (...) {
        std::lock_guard<std::mutex> lk(kernel_lock());
        o->refs = 1;
        drop_ref(o);
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    return h;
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
    if (h && thread_id) *thread_id = id;
    return reinterpret_cast<uintptr_t>(h);
}

uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* arg)
{
    if (!start) return static_cast<uintptr_t>(-1);
    HANDLE h = start_thread(
        [start, arg] {
            start(arg);
            return DWORD{0};
        },
        0, nullptr);
    if (!h) return static_cast<uintptr_t>(-1);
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
    if (__builtin_expect(this_thread_id == 0, 0)) this_thread_id = next_thread_id.fetch_add(1);
    return this_thread_id;
}

HANDLE GetCurrentThread(void)
{
    return current_thread_pseudo;
}

BOOL SetThreadPriority(HANDLE thread, int priority)
{
    if (thread == current_thread_pseudo) return TRUE;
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
    if (thread == current_thread_pseudo) return THREAD_PRIORITY_NORMAL;
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = lookup(thread);
    if (!o || o->kind != KIND_THREAD) {
        last_error = ERROR_INVALID_HANDLE;
        return 0x7fffffff; // the error answer: no priority has this value
    }
    return o->priority;
}

HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, const char* name)
{
    if (creation_fails()) return nullptr;
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = nullptr;
    HANDLE h = new_object(KIND_EVENT, &o);
    if (!h) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    o->manual_reset = manual_reset != FALSE;
    o->signalled = initial_state != FALSE;
    return h;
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
    wake(o);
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
    if (creation_fails()) return nullptr;
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lk(kernel_lock());
    kernel_object* o = nullptr;
    HANDLE h = new_object(KIND_MUTEX, &o);
    if (!h) {
        last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (initial_owner) {
        o->owner.store(self);
        o->recursion = 1;
    }
    return h;
}

BOOL ReleaseMutex(HANDLE mutex)
{
    const DWORD self = GetCurrentThreadId();
    kernel_object* o = lookup(mutex);
    if (!o || o->kind != KIND_MUTEX) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (o->owner.load() != self || o->recursion == 0) {
        last_error = ERROR_NOT_OWNER;
        return FALSE;
    }
    release_level(o);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD ms)
{
    kernel_object* o = lookup(object);
    if (o && o->kind == KIND_MUTEX && fast_lock(o, GetCurrentThreadId()) == WAIT_OBJECT_0)
        return WAIT_OBJECT_0;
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
        wait_locked(lk, kernel_cond(), ms, [] { return false; });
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

void win_thread_fail_call(WinThreadCall call, uint32_t nth, DWORD result)
{
    if (call != WIN_THREAD_CALL_CREATE) return;
    fail_create_result.store(result);
    fail_create_countdown.store(nth);
}
