// Windows and GDI in the shape the engine was designed on: window classes and windows with
// per-thread message queues, window procedures (replaceable, so a window can be
// subclassed), user data, device contexts, DIB sections, solid brushes and StretchBlt.
//
// Every window lives in memory with a 32-bit client framebuffer (0x00RRGGBB per pixel) that
// drawing writes and tests read back. A display backend shows the framebuffer of each
// top-level window: the headless one shows nothing; the SDL one shows it in an on-screen
// window and carries that window's size and close events back as WM_SIZE and WM_CLOSE.
// Handles of windows, device contexts, GDI objects and monitors are 32-bit ids (0 is none).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_thread.h"
#include "platform/win_vfw.h"

typedef uint32_t HWND;
typedef uint32_t HDC;
typedef uint32_t HGDIOBJ;
typedef HGDIOBJ HBITMAP;
typedef HGDIOBJ HBRUSH;
typedef uint32_t HMONITOR;
typedef uint32_t HICON;
typedef uint32_t HCURSOR;
typedef uint32_t HMENU;
typedef uint32_t HINSTANCE;
typedef uint32_t HRGN;
typedef uint16_t ATOM;
typedef uint32_t COLORREF; // 0x00BBGGRR
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t LONG_PTR;

#define RGB(r, g, b)                                                                               \
    ((COLORREF)((uint8_t)(r) | ((uint32_t)(uint8_t)(g) << 8) | ((uint32_t)(uint8_t)(b) << 16)))
#define GetRValue(c) ((uint8_t)((c)&0xFF))
#define GetGValue(c) ((uint8_t)(((c) >> 8) & 0xFF))
#define GetBValue(c) ((uint8_t)(((c) >> 16) & 0xFF))

typedef LRESULT (*WNDPROC)(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase; // TRUE when the background still needs erasing
    RECT rcPaint;
};

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};
typedef WNDCLASSA WNDCLASS;

struct MONITORINFO {
    DWORD cbSize; // set to sizeof(MONITORINFO) by the caller
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};
#define MONITORINFOF_PRIMARY 0x1u

// The header and, for BI_BITFIELDS, the red, green and blue masks that follow it. Palettes
// are not supported.
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    uint32_t bmiColors[3];
};

// Window styles.
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define CS_BYTEALIGNWINDOW 0x2000u
#define CW_USEDEFAULT ((int)0x80000000)

// Messages.
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_ERASEBKGND 0x0014u
#define WM_SHOWWINDOW 0x0018u
#define WM_NCDESTROY 0x0082u
#define WM_DRAWITEM 0x002Bu
#define WM_MEASUREITEM 0x002Cu
#define WM_DELETEITEM 0x002Du
#define WM_VKEYTOITEM 0x002Eu
#define WM_CHARTOITEM 0x002Fu
#define WM_COMPAREITEM 0x0039u
#define WM_NOTIFY 0x004Eu
#define WM_COMMAND 0x0111u
#define WM_HSCROLL 0x0114u
#define WM_VSCROLL 0x0115u
#define WM_CTLCOLORMSGBOX 0x0132u
#define WM_CTLCOLOREDIT 0x0133u
#define WM_CTLCOLORLISTBOX 0x0134u
#define WM_CTLCOLORBTN 0x0135u
#define WM_CTLCOLORDLG 0x0136u
#define WM_CTLCOLORSCROLLBAR 0x0137u
#define WM_CTLCOLORSTATIC 0x0138u
#define WM_PARENTNOTIFY 0x0210u
#define WM_USER 0x0400u

// WM_SIZE kinds (wParam); lParam holds the client width (low word) and height (high word).
#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define LOWORD(l) ((uint16_t)((uintptr_t)(l)&0xFFFF))
#define HIWORD(l) ((uint16_t)(((uintptr_t)(l) >> 16) & 0xFFFF))

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9

// Window data indices.
#define GWLP_WNDPROC (-4)
#define GWL_STYLE (-16)
#define GWLP_USERDATA (-21)

// RedrawWindow flags.
#define RDW_INVALIDATE 0x0001u
#define RDW_ERASE 0x0004u
#define RDW_VALIDATE 0x0008u
#define RDW_UPDATENOW 0x0100u

// PeekMessage flags.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define QS_ALLINPUT 0x04FFu

// System metrics.
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CXFRAME 32
#define SM_CYFRAME 33
#define SM_CMONITORS 80

#define MONITOR_DEFAULTTONULL 0x0u
#define MONITOR_DEFAULTTOPRIMARY 0x1u
#define MONITOR_DEFAULTTONEAREST 0x2u

// Resource ids of LoadIcon and LoadCursor.
#define IDI_APPLICATION ((const char*)(uintptr_t)32512)
#define IDC_ARROW ((const char*)(uintptr_t)32512)

// Stock objects.
#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define NULL_BRUSH 5

// Region kinds.
#define ERROR 0
#define NULLREGION 1
#define SIMPLEREGION 2

// Text alignment.
#define TA_LEFT 0u
#define TA_RIGHT 2u
#define TA_CENTER 6u
#define TA_TOP 0u
#define TA_BOTTOM 8u
#define TA_BASELINE 24u
#define GDI_ERROR 0xFFFFFFFFu
#define CLR_INVALID 0xFFFFFFFFu

// Raster operation and DIB colour use.
#define SRCCOPY 0x00CC0020u
#define DIB_RGB_COLORS 0u

// GetDeviceCaps indices.
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12

// GetLastError values of this layer.
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_CANNOT_FIND_WND_CLASS 1407u
#define ERROR_CLASS_ALREADY_EXISTS 1410u
#define ERROR_INVALID_INDEX 1413u

// --- window classes and windows ---

// 0 when the class exists already (ERROR_CLASS_ALREADY_EXISTS) or the record is bad.
// Classes are process-wide; the instance handle is ignored.
ATOM RegisterClassA(const WNDCLASSA* wc);
inline ATOM RegisterClass(const WNDCLASSA* wc)
{
    return RegisterClassA(wc);
}
BOOL UnregisterClassA(const char* name, HINSTANCE instance);

// The window belongs to the calling thread: its messages are taken by that thread's
// GetMessage, and it goes away when the thread ends. WM_CREATE is sent before returning
// (an answer of -1 fails the creation). The client area is the window's size less the
// frame (SM_CXFRAME with WS_THICKFRAME, else SM_CXDLGFRAME with WS_DLGFRAME, else
// SM_CXBORDER with WS_BORDER) and the caption (SM_CYCAPTION with the whole of WS_CAPTION).
HWND CreateWindowExA(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* param);
inline HWND CreateWindowEx(DWORD ex_style, const char* class_name, const char* title, DWORD style,
                           int x, int y, int width, int height, HWND parent, HMENU menu,
                           HINSTANCE instance, void* param)
{
    return CreateWindowExA(ex_style, class_name, title, style, x, y, width, height, parent, menu,
                           instance, param);
}
// Only the owning thread may destroy a window (ERROR_ACCESS_DENIED otherwise). Sends
// WM_DESTROY and WM_NCDESTROY; destroys the children first.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// TRUE when the window and all its ancestors are shown.
BOOL IsWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);
// The previous visibility. Showing a window invalidates it with erasing.
BOOL ShowWindow(HWND hwnd, int command);
// Sends WM_PAINT at once when the update region is not empty and the caller owns the window.
BOOL UpdateWindow(HWND hwnd);
HWND GetParent(HWND hwnd);
HWND GetDesktopWindow(void);
// Thread id of the window's owner; 0 for no window.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id);
BOOL GetClientRect(HWND hwnd, RECT* rect);
// In screen coordinates.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* point);
// A new size resizes the client framebuffer (content kept where it overlaps), sends or posts
// WM_SIZE and invalidates the window.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL SetWindowTextA(HWND hwnd, const char* text);
int GetWindowTextA(HWND hwnd, char* text, int max_count);

// GWLP_WNDPROC, GWLP_USERDATA, or a byte offset into the class's window bytes for one
// LONG_PTR. Set returns the previous value; 0 with ERROR_INVALID_INDEX for a bad index.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
inline LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value)
{
    return SetWindowLongPtrA(hwnd, index, value);
}
inline LONG_PTR GetWindowLongPtr(HWND hwnd, int index)
{
    return GetWindowLongPtrA(hwnd, index);
}

// --- painting ---

// rect NULL means the whole client area.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rect);
// The region argument is ignored.
BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags);
// TRUE when the update region is not empty; rect may be NULL.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);
// Erases (WM_ERASEBKGND) when asked for, validates the window and gives a DC of its client.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);

// --- messages ---

// Calls the window's current procedure. Only the owning thread sends to a window; a send
// from any other thread is refused with 0 and ERROR_ACCESS_DENIED.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
inline LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return SendMessageA(hwnd, message, wparam, lparam);
}
// Queues the message for the window's owning thread (hwnd 0: the calling thread). Any thread.
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
inline BOOL PostMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return PostMessageA(hwnd, message, wparam, lparam);
}
// Makes the calling thread's GetMessage answer WM_QUIT once its queue is empty.
void PostQuitMessage(int exit_code);
// Waits for a message of the calling thread: posted messages first, then WM_QUIT, then
// WM_PAINT for a shown window of the thread with an update region. 0 for WM_QUIT, else 1.
// The window and range filters are not supported and must be 0.
BOOL GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max);
inline BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max)
{
    return GetMessageA(msg, hwnd, min, max);
}
BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove);
inline BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove)
{
    return PeekMessageA(msg, hwnd, min, max, remove);
}
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
inline LRESULT DispatchMessage(const MSG* msg)
{
    return DispatchMessageA(msg);
}
// Only the message queue is supported (count 0): WAIT_OBJECT_0 when a message is there,
// WAIT_TIMEOUT after ms of real time (the manual clock does not apply).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms,
                                DWORD wake_mask);
// WM_CLOSE destroys the window, WM_ERASEBKGND fills the client with the class brush,
// WM_PAINT validates; everything else gives 0.
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
inline LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return DefWindowProcA(hwnd, message, wparam, lparam);
}
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
inline LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return CallWindowProcA(proc, hwnd, message, wparam, lparam);
}

// --- resources, metrics and monitors ---

HICON LoadIconA(HINSTANCE instance, const char* name);
HCURSOR LoadCursorA(HINSTANCE instance, const char* name);
inline HICON LoadIcon(HINSTANCE instance, const char* name)
{
    return LoadIconA(instance, name);
}
inline HCURSOR LoadCursor(HINSTANCE instance, const char* name)
{
    return LoadCursorA(instance, name);
}
int GetSystemMetrics(int index);

typedef BOOL (*MONITORENUMPROC)(HMONITOR monitor, HDC hdc, RECT* rect, LPARAM data);
// The monitor that holds the largest part of the window or rectangle.
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
HMONITOR MonitorFromPoint(POINT point, DWORD flags);
BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info);
inline BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFO* info)
{
    return GetMonitorInfoA(monitor, info);
}
// hdc and clip must be 0 and NULL.
BOOL EnumDisplayMonitors(HDC hdc, const RECT* clip, MONITORENUMPROC proc, LPARAM data);

// --- device contexts and GDI objects ---

// hwnd 0 gives a context of the screen (for GetDeviceCaps and compatible contexts).
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
int GetDeviceCaps(HDC hdc, int index);
// 16 bits (BI_RGB: 5-5-5; BI_BITFIELDS), 24 bits (BI_RGB) and 32 bits (BI_RGB: 8-8-8;
// BI_BITFIELDS); positive height: bottom row first, negative: top row first. Rows are
// padded to a multiple of 4 bytes. The zero-filled bits stay valid until DeleteObject.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset);
HBRUSH CreateSolidBrush(COLORREF colour);
HGDIOBJ GetStockObject(int index);
// Into a memory context: a bitmap (the previous one is returned, 0 for none) or a brush.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
// A bitmap still selected into a context is not deleted (FALSE). Stock objects stay.
BOOL DeleteObject(HGDIOBJ object);
// Drawing is done when each call returns: TRUE.
BOOL GdiFlush(void);
// SRCCOPY only. Nearest-pixel scaling from the source rectangle to the destination one;
// both contexts may be a window's or a memory context with a bitmap selected. Positive
// sizes; a zero size draws nothing.
BOOL StretchBlt(HDC dest, int x_dest, int y_dest, int width_dest, int height_dest, HDC src,
                int x_src, int y_src, int width_src, int height_src, DWORD rop);
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int x_src, int y_src,
            DWORD rop);
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
COLORREF GetPixel(HDC hdc, int x, int y);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour);

// Regions are rectangles. A context's clip region bounds FillRect, StretchBlt, Rectangle
// and TextOut (not SetPixel); SelectClipRgn copies the region, NULL removes the clip. It
// answers NULLREGION, SIMPLEREGION or ERROR.
HRGN CreateRectRgn(int left, int top, int right, int bottom);
int SelectClipRgn(HDC hdc, HRGN region);
// 1 with the clip copied into region, 0 when the context has none, -1 for a bad argument.
int GetClipRgn(HDC hdc, HRGN region);
// The previous alignment (TA_LEFT | TA_TOP at first), GDI_ERROR for a bad context.
UINT SetTextAlign(HDC hdc, UINT align);
// The previous colour (black at first), CLR_INVALID for a bad context.
COLORREF SetTextColor(HDC hdc, COLORREF colour);
// Outlined with the default pen (black, one pixel, inside the rectangle) and filled with
// the selected brush (white at first).
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
// The built-in font: cells 6 pixels wide and 8 high with the base line 7 rows down, ASCII
// from blank to tilde (other bytes draw a box); only the glyphs are drawn (transparent).
BOOL TextOutA(HDC hdc, int x, int y, const char* text, int count);
inline BOOL TextOut(HDC hdc, int x, int y, const char* text, int count)
{
    return TextOutA(hdc, x, y, text, count);
}

// --- backends and test hooks ---

enum WinGdiBackendChoice {
    WIN_GDI_BACKEND_AUTO = 0,     // the SDL display when it opens, else headless (default)
    WIN_GDI_BACKEND_HEADLESS = 1, // windows in memory only
    WIN_GDI_BACKEND_SDL = 2,      // the SDL display or, when it cannot open, no windows at all
};
// Takes effect while no window exists (FALSE otherwise). The choice is made at the first
// window creation after it.
BOOL win_gdi_select_backend(WinGdiBackendChoice choice);
// "headless" or "sdl"; the backend chosen so far ("none" before the first window). SDL
// counts as opened only with a driver that shows windows (not its offscreen or dummy one).
const char* win_gdi_backend_name(void);
// The SDL video driver the sdl backend opened ("x11", "wayland", ...), else the backend name.
const char* win_gdi_display_driver(void);

// Copies the client framebuffer (rows top first, 0x00RRGGBB) into pixels, which holds
// max_pixels; stores the size. FALSE for no window or too small a buffer.
BOOL win_gdi_read_client(HWND hwnd, uint32_t* pixels, size_t max_pixels, int* width, int* height);

// Headless screen: size, bits per pixel and monitors side by side from (0, 0). Defaults
// 1280 x 1024, 32 bits, one monitor. Takes effect while no window exists.
BOOL win_gdi_set_screen(int width, int height, int bits_per_pixel, int monitors);

enum WinGdiCall {
    WIN_GDI_CALL_CREATE_WINDOW = 0,
    WIN_GDI_CALL_CREATE_DC = 1,
    WIN_GDI_CALL_CREATE_DIB = 2,
    WIN_GDI_CALL_STRETCH_BLT = 3,
    WIN_GDI_CALL_COUNT
};
// Makes the nth coming call of a kind fail (1 = the next one), once; 0 switches it off.
// A failing creation returns 0 and leaves result as the last error, as one that runs out
// of memory does with ERROR_NOT_ENOUGH_MEMORY; StretchBlt, which reports no last error,
// only returns FALSE and takes no result (pass 0).
void win_gdi_fail_call(WinGdiCall call, uint32_t nth, DWORD result);

// Framebuffers of a top-level window handed to the display backend, headless included:
// each drawing call that reaches the window (one blit, one overlay composition) is one.
uint64_t win_gdi_presents(HWND hwnd);
// Called on the drawing thread with every framebuffer handed to the backend (a copy, rows
// top first, 0x00RRGGBB), until set to NULL; called without the layer's lock.
typedef void (*WinGdiPresentHook)(void* context, HWND hwnd, const uint32_t* pixels, int width,
                                  int height);
void win_gdi_set_present_hook(WinGdiPresentHook hook, void* context);
// The display backend's count of pictures shown for a top-level window (0 headless); the
// backend shows the latest framebuffer handed to it, so it may skip one a later replaced.
uint64_t win_gdi_display_presented(HWND hwnd);
// Waits (real time, at most ms) until the backend has shown more than after pictures.
BOOL win_gdi_display_wait_presented(HWND hwnd, uint64_t after, DWORD ms);
// The backend's own id of the on-screen window (an X11 window under the x11 driver); FALSE
// when the window has none.
BOOL win_gdi_display_native_window(HWND hwnd, uint64_t* id);
