// Messages: each thread's queue, posting and sending, waiting and dispatching, and the
// default window procedure.
#include "platform/win_gdi.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/win_gdi_internal.h"
#include "platform/win_time.h"

using namespace win_gdi_internal;

namespace {

// Each thread's messages pass through one function here, which takes posted messages first, then
// the quit flag, then a WM_PAINT made up from the thread's windows. The getting, peeking and
// waiting calls run it under the layer's lock, with the queue's condition variable waking the
// blocked ones. Sending and dispatching skip the queue and enter the window procedure with the
// lock released, so a procedure may call the layer again. The default procedure does its closing,
// erasing and painting through the layer's public calls.
bool take_message(layer_state& s, thread_queue& q, MSG* msg, bool remove)
{
    while (!q.posted.empty()) {
        MSG m = q.posted.front();
        // A message for a window that no longer exists is dropped even when the caller only peeks.
        // Thread messages, with hwnd 0, skip this check.
        if (m.hwnd && !find_window(s, m.hwnd)) { // its window went away
            q.posted.pop_front();
            continue;
        }
        *msg = m;
        if (remove) q.posted.pop_front();
        return true;
    }
    // The quit flag counts only once the posted messages are used up, so messages posted before or
    // after PostQuitMessage still arrive first.
    if (q.quit) {
        *msg = MSG{};
        msg->message = WM_QUIT;
        msg->wParam = (WPARAM)q.quit_code;
        if (remove) q.quit = false;
        return true;
    }
    // WM_PAINT is never stored: it is made again on each call while the window's update flag
    // stands, whatever remove says. BeginPaint or a full validation clears the flag; a handler
    // that does neither gets WM_PAINT again at once.
    for (auto& kv : s.windows) {
        window& w = kv.second;
        if (w.owner.get() == &q && w.update && w.visible && !w.destroying) {
            *msg = MSG{};
            msg->hwnd = w.id;
            msg->message = WM_PAINT;
            return true;
        }
    }
    return false;
}

} // namespace

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Only the owning thread may send to a window; other threads have to post.
        if (!owned_by_caller(*w)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    return call_proc(hwnd, message, wparam, lparam);
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    // A post without a window goes to the caller's own queue, and this shared pointer keeps that
    // queue alive until the return. With a window, the message goes to the queue of the window's
    // owner, whichever thread posts.
    std::shared_ptr<thread_queue> mine = hwnd ? nullptr : my_queue();
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    thread_queue* q = mine.get();
    if (hwnd) {
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        q = w->owner.get();
    }
    MSG m{};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wparam;
    m.lParam = lparam;
    m.time = timeGetTime();
    q->posted.push_back(m);
    q->cv.notify_all();
    s.any_message.notify_all();
    return TRUE;
}

void PostQuitMessage(int exit_code)
{
    std::shared_ptr<thread_queue> q = my_queue();
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    q->quit = true;
    q->quit_code = exit_code;
    q->cv.notify_all();
}

BOOL GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max)
{
    // Filtering by window or message range is refused, not ignored. The result is then -1, which
    // is nonzero, so a loop testing only for nonzero would run on.
    if (!msg || hwnd || min || max) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::shared_ptr<thread_queue> q = my_queue();
    layer_state& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    // The predicate runs before the first sleep, so a message already queued returns at once, and
    // it runs again after each wake-up.
    q->cv.wait(lock, [&] { return take_message(s, *q, msg, true); });
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove)
{
    if (!msg || hwnd || min || max) return FALSE;
    std::shared_ptr<thread_queue> q = my_queue();
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return take_message(s, *q, msg, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG* msg)
{
    return FALSE;
}

LRESULT DispatchMessageA(const MSG* msg)
{
    if (!msg || !msg->hwnd) return 0;
    return call_proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms,
                                DWORD wake_mask)
{
    if (count != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<thread_queue> q = my_queue();
    layer_state& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    MSG m;
    // Looks without removing, so the message that ends the wait is still there for the next
    // GetMessageA or PeekMessageA.
    auto ready = [&] { return take_message(s, *q, &m, false); };
    if (ms == INFINITE) {
        q->cv.wait(lock, ready);
        return WAIT_OBJECT_0;
    }
    return q->cv.wait_for(lock, std::chrono::milliseconds(ms), ready) ? WAIT_OBJECT_0
                                                                      : WAIT_TIMEOUT;
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_ERASEBKGND: {
        HBRUSH brush;
        {
            layer_state& s = state();
            std::lock_guard<std::mutex> lock(s.mu);
            window* w = find_window(s, hwnd);
            // Without a background brush the answer is 0, which BeginPaint passes on as fErase,
            // leaving the erasing to the painter.
            if (!w || !w->background) return 0;
            brush = w->background;
        }
        HDC dc = GetDC(hwnd);
        RECT r;
        GetClientRect(hwnd, &r);
        int done = FillRect(dc, &r, brush);
        ReleaseDC(hwnd, dc);
        return done ? 1 : 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // An empty paint still matters: BeginPaint clears the update flag, without which
        // take_message would return WM_PAINT endlessly.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    default: return 0;
    }
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return proc ? proc(hwnd, message, wparam, lparam)
                : DefWindowProcA(hwnd, message, wparam, lparam);
}
