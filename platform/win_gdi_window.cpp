// Window classes and windows: registration, creation and destruction, showing, moving and
// sizing, and the window's text and long values.
#include "platform/win_gdi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_gdi_internal.h"

using namespace win_gdi_internal;

// Keeps the table of window classes and the table of windows, and turns calls on them into
// messages to window procedures and requests to the display backend. A window copies what it needs
// from its class when it is created, and later calls find it by handle under the state lock. Calls
// that change a window do so under that lock, copy the results into locals, and only then call the
// backend or the procedure. That order matters because the lock is not recursive and a procedure
// may call straight back into these functions. For the same reason a window pointer must not be
// kept across such a call.
ATOM RegisterClassA(const WNDCLASSA* wc)
{
    // Extra bytes must lie between 0 and 1024, since each window of the class allocates that many.
    if (!wc || !wc->lpszClassName || !wc->lpszClassName[0] || wc->cbWndExtra < 0 ||
        wc->cbWndExtra > 1024) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.classes.count(wc->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    window_class& c = s.classes[wc->lpszClassName];
    // The caller's structure is copied whole, then its name pointer is turned to the string held
    // here, as the caller may free its own. The menu name is cleared so that no borrowed pointer
    // stays behind.
    c.wc = *wc;
    c.name = wc->lpszClassName;
    c.wc.lpszClassName = c.name.c_str();
    c.wc.lpszMenuName = nullptr;
    // The size is read after the insertion, so the first class in an empty table gets 0xC001.
    return (ATOM)(0xC000 + s.classes.size());
}

BOOL UnregisterClassA(const char* name, HINSTANCE instance)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!name || !s.classes.count(name)) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return FALSE;
    }
    // A class stays registered while a window still carries its name.
    for (auto& kv : s.windows)
        if (kv.second.class_name == name) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    s.classes.erase(name);
    return TRUE;
}

HWND CreateWindowExA(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* param)
{
    const backend* b = choose_backend();
    layer_state& s = state();
    std::shared_ptr<thread_queue> q = my_queue();
    HWND id;
    bool top_level, visible;
    int cw, ch;
    std::string window_title = title ? title : "";
    RECT rect;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!b) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        if (!class_name || !s.classes.count(class_name)) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return 0;
        }
        // WS_CHILD demands a parent, but a parent may also be given without WS_CHILD. A parent
        // handle that is not in the table fails either way.
        if ((parent && !find_window(s, parent)) || ((style & WS_CHILD) && !parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        DWORD error;
        // Asked before an id is taken or an entry made, so a failure here leaves nothing to undo.
        if (fail_now(s, WIN_GDI_CALL_CREATE_WINDOW, &error)) {
            SetLastError(error);
            return 0;
        }
        const window_class& c = s.classes.at(class_name);
        id = s.next_window;
        s.next_window += 2;
        window& w = s.windows[id];
        w.id = id;
        w.class_name = class_name;
        w.title = window_title;
        // The procedure is copied into the window, so replacing it later through SetWindowLongPtrA
        // affects this window alone.
        w.proc = c.wc.lpfnWndProc;
        w.extra.assign((size_t)c.wc.cbWndExtra, 0);
        // Shown and minimised live in their own flags, which ShowWindow changes. The two style
        // bits are removed here so they cannot go stale, and GetWindowLongPtrA adds them back from
        // the flags.
        w.style = style & ~(WS_VISIBLE | WS_MINIMIZE);
        w.parent = parent;
        w.background = c.wc.hbrBackground;
        w.owner = q;
        // CW_USEDEFAULT in x replaces y as well, and in width it replaces height as well, whatever
        // the caller passed there.
        if (x == CW_USEDEFAULT) {
            x = kDefaultX;
            y = kDefaultY;
        }
        if (width == CW_USEDEFAULT) {
            width = kDefaultWidth;
            height = kDefaultHeight;
        }
        layout_window(w, x, y, width, height);
        w.visible = (style & WS_VISIBLE) != 0;
        w.minimised = (style & WS_MINIMIZE) != 0;
        // Only a window without a parent gets a window on the display, whether or not WS_CHILD is
        // set.
        top_level = !parent;
        w.on_display = top_level;
        visible = w.visible;
        rect = w.rect;
        cw = w.client_width;
        ch = w.client_height;
        // A window created visible needs its whole area painted. One created hidden is invalidated
        // by ShowWindow when it first appears.
        if (visible) invalidate_locked(w, nullptr, true);
    }
    // The backend is given the outer top left corner but the client size. This comes before
    // WM_CREATE, so the procedure can already draw or resize.
    if (top_level)
        b->create(id, window_title.c_str(), rect.left, rect.top, cw, ch, visible,
                  (style & WS_THICKFRAME) != 0);
    // A procedure refuses the window by returning -1. The error is set after DestroyWindow,
    // because the teardown runs the procedure again and could change it.
    if (call_proc(id, WM_CREATE, 0, (LPARAM)param) == -1) {
        DestroyWindow(id);
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // The procedure may have destroyed the window during WM_CREATE, so the handle is looked up
    // again before it is returned.
    return IsWindow(id) ? id : 0;
}

BOOL DestroyWindow(HWND hwnd)
{
    layer_state& s = state();
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (!owned_by_caller(*w)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // A procedure that calls DestroyWindow on the same window while handling WM_DESTROY ends
        // up here, which stops endless recursion and a second round of messages.
        if (w->destroying) return TRUE;
        w->destroying = true;
        // Handles are collected, not pointers, because the procedures called below may change the
        // table.
        for (auto& kv : s.windows)
            if (kv.second.parent == hwnd) children.push_back(kv.first);
    }
    // The parent hears WM_DESTROY while its children still exist, and WM_NCDESTROY after they have
    // been dealt with. Its own entry goes last, so the handle stays valid in both messages.
    call_proc(hwnd, WM_DESTROY, 0, 0);
    for (HWND c : children) {
        if (!DestroyWindow(c)) { // a child of another thread goes without messages
            std::vector<HWND> dropped;
            std::lock_guard<std::mutex> lock(s.mu);
            drop_window_locked(s, c, &dropped);
        }
    }
    call_proc(hwnd, WM_NCDESTROY, 0, 0);
    std::vector<HWND> dropped;
    const backend* b;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        drop_window_locked(s, hwnd, &dropped);
        b = s.active;
    }
    // The handles were gathered under the lock, so the backend can be called without it. There may
    // be no active backend.
    if (b)
        for (HWND h : dropped) b->destroy(h);
    return TRUE;
}

BOOL IsWindow(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return find_window(s, hwnd) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // A window counts as visible only if it and each ancestor are shown: a shown button in a
    // hidden dialog gives FALSE. A parent missing from the table ends the walk and also gives
    // FALSE.
    for (window* w = find_window(s, hwnd); w; w = w->parent ? find_window(s, w->parent) : nullptr) {
        if (!w->visible) return FALSE;
        if (!w->parent) return TRUE;
    }
    return FALSE;
}

BOOL IsIconic(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    return w && w->minimised ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int command)
{
    layer_state& s = state();
    BOOL was_visible;
    bool visible, minimised, on_display;
    const backend* b;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        was_visible = w->visible ? TRUE : FALSE;
        // A minimised window still counts as visible. Hiding leaves the minimised flag alone, so a
        // later SW_SHOW brings the window back minimised, while SW_RESTORE clears the flag.
        switch (command) {
        case SW_HIDE: w->visible = false; break;
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
            w->visible = true;
            w->minimised = true;
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
            w->visible = true;
            w->minimised = false;
            break;
        default: w->visible = true; break;
        }
        // Becoming visible or being restored repaints everything. SW_SHOW on a window already
        // shown does not.
        if (w->visible && (!was_visible || command == SW_RESTORE || command == SW_SHOWNORMAL))
            invalidate_locked(*w, nullptr, true);
        visible = w->visible;
        minimised = w->minimised;
        on_display = w->on_display;
        b = s.active;
    }
    if (on_display && b) b->show(hwnd, visible, minimised);
    // The result is the earlier visibility, not success: showing a hidden window returns FALSE.
    return was_visible;
}

BOOL UpdateWindow(HWND hwnd)
{
    layer_state& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Nothing to paint, a hidden window and a window of another thread all count as success.
        // The last is left alone because the call below would run its procedure on the wrong
        // thread.
        if (!w->update || !w->visible || !owned_by_caller(*w)) return TRUE;
    }
    call_proc(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

HWND GetParent(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    return w ? w->parent : 0;
}

HWND GetDesktopWindow(void)
{
    return kDesktopWindow;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    // All windows here report process 1, and 0 stands for an unknown handle.
    if (process_id) *process_id = w ? 1 : 0;
    return w && w->owner ? w->owner->thread_id : 0;
}

BOOL GetClientRect(HWND hwnd, RECT* rect)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!rect) return FALSE;
    // The desktop is answered from the screen layout, not the window table. Using right and bottom
    // as the size fits a first monitor that starts at 0,0.
    if (hwnd == kDesktopWindow) {
        *rect = RECT{0, 0, s.screen.monitors[0].right, s.screen.monitors[0].bottom};
        return TRUE;
    }
    window* w = find_window(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = RECT{0, 0, w->client_width, w->client_height};
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!rect) return FALSE;
    if (hwnd == kDesktopWindow) {
        *rect = s.screen.monitors[0];
        return TRUE;
    }
    window* w = find_window(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The position comes from window_origin, and w->rect supplies only the width and height.
    POINT o = window_origin(s, *w);
    *rect =
        RECT{o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w || !point) return FALSE;
    POINT o = window_origin(s, *w);
    // With the origin at 100,50 and the client area 4,23 inside it, client point 10,10 becomes
    // 114,83.
    point->x += o.x + w->client_x;
    point->y += o.y + w->client_y;
    return TRUE;
}

namespace win_gdi_internal {

// Resizes a window; from the layer (tell the backend) or from the backend (do not).
BOOL resize_window(HWND hwnd, int x, int y, int width, int height, bool from_display,
                   bool client_size)
{
    layer_state& s = state();
    bool resized, moved, same_thread, on_display;
    POINT origin;
    int cw, ch;
    const backend* b;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // A client size is turned into an outer size, and the window stays where it is, whatever x
        // and y say. With a frame of 4 by 4 and a caption of 19, a client area of 300 by 200 gives
        // 308 by 227.
        if (client_size) {
            int fx, fy, caption;
            frame_of(w->style, &fx, &fy, &caption);
            x = w->rect.left;
            y = w->rect.top;
            width += 2 * fx;
            height += 2 * fy + caption;
        }
        int old_w = w->client_width, old_h = w->client_height;
        const RECT old_rect = w->rect;
        layout_window(*w, x, y, width, height);
        // The client size is compared after the layout, so a request that ends in the same client
        // size causes no repaint and no WM_SIZE.
        resized = old_w != w->client_width || old_h != w->client_height;
        moved = old_rect.left != w->rect.left || old_rect.top != w->rect.top;
        origin = window_origin(s, *w);
        cw = w->client_width;
        ch = w->client_height;
        same_thread = owned_by_caller(*w);
        on_display = w->on_display;
        b = s.active;
        if (resized) invalidate_locked(*w, nullptr, true);
        // A procedure must run on the thread that owns its window, so another thread's window gets
        // WM_SIZE through its queue. The caller's own window is sent it directly, after the lock
        // is released.
        if (resized && !same_thread) {
            MSG m{};
            m.hwnd = hwnd;
            m.message = WM_SIZE;
            m.wParam = SIZE_RESTORED;
            // Width goes in the low 16 bits and height in the high 16: 640 by 480 gives
            // 0x01E00280.
            m.lParam = (LPARAM)((uint32_t)cw | ((uint32_t)ch << 16));
            w->owner->posted.push_back(m);
            // Both conditions are signalled, so a thread waiting on its own queue and one waiting
            // for any message both wake.
            w->owner->cv.notify_all();
            s.any_message.notify_all();
        }
    }
    // A move alone is the display's business only: the client keeps its pixels.
    if (on_display && b && !from_display && (resized || moved))
        b->resize(hwnd, origin.x, origin.y, cw, ch);
    if (!resized) return TRUE;
    if (same_thread)
        call_proc(hwnd, WM_SIZE, SIZE_RESTORED, (LPARAM)((uint32_t)cw | ((uint32_t)ch << 16)));
    return TRUE;
}

} // namespace win_gdi_internal

// The size given is the outer one, frame and caption included. The window is invalidated only if
// its client size changes.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint)
{
    return resize_window(hwnd, x, y, width, height, false, false);
}

BOOL SetWindowTextA(HWND hwnd, const char* text)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) return FALSE;
    w->title = text ? text : "";
    return TRUE;
}

int GetWindowTextA(HWND hwnd, char* text, int max_count)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w || !text || max_count <= 0) return 0;
    // One place is kept for the terminator: with max_count 5, "Editor" is copied as "Edit" and 4
    // is returned. With max_count 1 only the terminator is written.
    int n = (int)std::min(w->title.size(), (size_t)max_count - 1);
    std::memcpy(text, w->title.data(), (size_t)n);
    text[n] = 0;
    return n;
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    // An old value of 0 is legitimate, so the error is cleared first and the caller can tell it
    // from a failure by the last error.
    SetLastError(ERROR_SUCCESS);
    if (index == GWLP_WNDPROC) {
        old = (LONG_PTR)w->proc;
        w->proc = (WNDPROC)value;
    } else if (index == GWLP_USERDATA) {
        old = w->user_data;
        w->user_data = value;
    } else if (index >= 0 && (size_t)index + sizeof(LONG_PTR) <= w->extra.size()) {
        // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, index 8 is the
        // last one accepted. Copying bytes allows an index that is not aligned.
        std::memcpy(&old, &w->extra[(size_t)index], sizeof old);
        std::memcpy(&w->extra[(size_t)index], &value, sizeof value);
    } else {
        SetLastError(ERROR_INVALID_INDEX);
    }
    return old;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index == GWLP_WNDPROC) return (LONG_PTR)w->proc;
    if (index == GWLP_USERDATA) return w->user_data;
    // The visible and minimised bits are rebuilt from the flags, so the answer follows ShowWindow.
    if (index == GWL_STYLE)
        return (LONG_PTR)(w->style | (w->visible ? WS_VISIBLE : 0) |
                          (w->minimised ? WS_MINIMIZE : 0));
    if (index >= 0 && (size_t)index + sizeof(LONG_PTR) <= w->extra.size()) {
        LONG_PTR v;
        std::memcpy(&v, &w->extra[(size_t)index], sizeof v);
        return v;
    }
    // Only a failure touches the last error here. Unlike SetWindowLongPtrA, a successful read
    // leaves an earlier error in place.
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}
