// The control's drawing and message map; see ov8_control.h.
#include "ov8app/ov8_control.h"

#include <cstring>

#include "ov8app/ov8_control_internal.h"

namespace {

const char kDrawText[] = "ATL 7.0 : ov8_control";

} // namespace

// The base is 0x2000, so a reflected WM_COMMAND (0x0111) arrives as 0x2111 and comes back as
// 0x0111. A message above the base that is not in the table gives 0, and the window procedure then
// passes it on with its number unchanged.
unsigned ov8_unreflected_message(unsigned message)
{
    static const unsigned reflected[] = {
        WM_COMMAND,           WM_NOTIFY,         WM_PARENTNOTIFY,    WM_DRAWITEM,
        WM_MEASUREITEM,       WM_COMPAREITEM,    WM_DELETEITEM,      WM_VKEYTOITEM,
        WM_CHARTOITEM,        WM_HSCROLL,        WM_VSCROLL,         WM_CTLCOLORBTN,
        WM_CTLCOLORDLG,       WM_CTLCOLOREDIT,   WM_CTLCOLORLISTBOX, WM_CTLCOLORMSGBOX,
        WM_CTLCOLORSCROLLBAR, WM_CTLCOLORSTATIC,
    };
    if (message < OCM__BASE) return 0;
    for (unsigned m : reflected)
        if (message - OCM__BASE == m) return m;
    return 0;
}

HRESULT Cov8_control::OnDraw(HDC hdc, const RECT* bounds)
{
    if (!bounds) return E_POINTER;
    const RECT& rc = *bounds;
    // Nothing may land outside the bounds the container gave.
    bool clip_set = false;
    HRGN clip = CreateRectRgn(rc.left, rc.top, rc.right, rc.bottom);
    if (clip) {
        // If the clip cannot be set, drawing goes on without it, and the reset at the end is
        // skipped.
        clip_set = SelectClipRgn(hdc, clip) != ERROR;
        DeleteObject(clip); // the context keeps its own copy
    }
    Rectangle(hdc, rc.left, rc.top, rc.right, rc.bottom);
    // The text is centred on the given point with its baseline there: bounds of 0, 0, 200, 100 put
    // it at 100, 50.
    SetTextAlign(hdc, TA_CENTER | TA_BASELINE);
    TextOutA(hdc, (rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2, kDrawText,
             static_cast<int>(std::strlen(kDrawText)));
    if (clip_set) SelectClipRgn(hdc, 0);
    return S_OK;
}

BOOL Cov8_control::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                        LRESULT* result)
{
    *result = 0;
    // The framework's part: painting draws the control over its client area.
    if (message == WM_PAINT) {
        // BeginPaint also validates the update region; without it Windows would keep sending
        // WM_PAINT. EndPaint is called only for a context that was obtained.
        PAINTSTRUCT ps{};
        HDC hdc = BeginPaint(hwnd, &ps);
        if (hdc) {
            RECT bounds{};
            GetClientRect(hwnd, &bounds);
            OnDraw(hdc, &bounds);
            EndPaint(hwnd, &ps);
        }
        return TRUE;
    }
    if (unsigned plain = ov8_unreflected_message(message)) {
        *result = DefWindowProcA(hwnd, plain, wparam, lparam);
        return TRUE;
    }
    return FALSE;
}

LRESULT ov8_control_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The user data is null until a control is stored there, so messages sent during window
    // creation go to the default procedure.
    auto* control = reinterpret_cast<Cov8_control*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    LRESULT result = 0;
    if (control && control->ProcessWindowMessage(hwnd, message, wparam, lparam, &result))
        return result;
    return DefWindowProcA(hwnd, message, wparam, lparam);
}
