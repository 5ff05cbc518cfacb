// Painting: the update region of a window, and the begin and end of a paint.
#include "platform/win_gdi.h"

#include <mutex>

#include "platform/win_gdi_internal.h"

using namespace win_gdi_internal;

// A window's pending paint is one bounding rectangle with an update and an erase flag, all changed
// under the layer's lock. Invalidating and validating both go through RedrawWindow, which can also
// run WM_PAINT at once. BeginPaint hands the rectangle to the painter and clears it, and EndPaint
// then only releases the device context.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase)
{
    return RedrawWindow(hwnd, rect, 0, RDW_INVALIDATE | (erase ? RDW_ERASE : 0));
}

BOOL ValidateRect(HWND hwnd, const RECT* rect)
{
    return RedrawWindow(hwnd, rect, 0, RDW_VALIDATE);
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags)
{
    layer_state& s = state();
    bool paint_now = false;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Invalidation comes before validation, so a call with both flags and no rectangle ends
        // with nothing pending.
        if (flags & RDW_INVALIDATE) invalidate_locked(*w, rect, (flags & RDW_ERASE) != 0);
        if (flags & RDW_VALIDATE) {
            // A partial validation keeps the whole bounding rectangle pending.
            RECT client{0, 0, w->client_width, w->client_height};
            // No rectangle means the whole client. For a 640 x 480 client, 0, 0, 640, 480 clears
            // the update, while 0, 0, 320, 480 changes nothing.
            if (!rect || (rect->left <= 0 && rect->top <= 0 && rect->right >= client.right &&
                          rect->bottom >= client.bottom)) {
                w->update = false;
                w->erase = false;
                w->update_rect = RECT{0, 0, 0, 0};
            }
        }
        // Another thread's window is not painted here; its update stays pending until its owner
        // fetches WM_PAINT. The decision is kept in a local because call_proc must run without the
        // lock.
        paint_now = (flags & RDW_UPDATENOW) && w->update && w->visible && owned_by_caller(*w);
    }
    if (paint_now) call_proc(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) return FALSE;
    if (rect) *rect = w->update ? w->update_rect : RECT{0, 0, 0, 0};
    return w->update ? TRUE : FALSE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint)
{
    layer_state& s = state();
    bool erase;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w || !paint) return 0;
        paint->rcPaint = w->update ? w->update_rect : RECT{0, 0, 0, 0};
        erase = w->erase;
        // Cleared before WM_ERASEBKGND is sent, so whatever the erase handler invalidates stays
        // pending for a later WM_PAINT.
        w->update = false;
        w->erase = false;
        w->update_rect = RECT{0, 0, 0, 0};
    }
    // The erase message goes out only if an erase was asked for. fErase is TRUE when the handler
    // returned 0, meaning the painter still has to erase.
    paint->fErase = erase && !call_proc(hwnd, WM_ERASEBKGND, 0, 0) ? TRUE : FALSE;
    paint->hdc = GetDC(hwnd);
    return paint->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint)
{
    if (!paint) return FALSE;
    ReleaseDC(hwnd, paint->hdc);
    return TRUE;
}
