/*
 * Reads windows back and sends them requests over one display connection shared by the file.
 * x11_open has to succeed before a window is read, resized or asked to close, and x11_close ends
 * the connection.
 */
#include "tests/video_ren/x11_readback.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
Display* g_display = nullptr;
}

bool x11_open(void)
{
    // A repeated call keeps the connection already open.
    if (!g_display) g_display = XOpenDisplay(nullptr);
    return g_display != nullptr;
}

void x11_close(void)
{
    if (g_display) XCloseDisplay(g_display);
    g_display = nullptr;
}

bool x11_read_window(uint64_t window, int width, int height, std::vector<uint32_t>* pixels)
{
    // Waits until the server has handled this connection's earlier requests; False keeps queued
    // events.
    XSync(g_display, False);
    XImage* img = XGetImage(g_display, (Window)window, 0, 0, (unsigned)width, (unsigned)height,
                            AllPlanes, ZPixmap);
    if (!img) return false;
    pixels->resize((size_t)width * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            (*pixels)[(size_t)y * width + x] = (uint32_t)XGetPixel(img, x, y) & 0xFFFFFF;
    XDestroyImage(img);
    return true;
}

void x11_resize_window(uint64_t window, int width, int height)
{
    XResizeWindow(g_display, (Window)window, (unsigned)width, (unsigned)height);
    XSync(g_display, False);
}

void x11_ask_to_close(uint64_t window)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)window;
    e.xclient.message_type = XInternAtom(g_display, "WM_PROTOCOLS", False);
    // Format 32 makes the server take the data as longs: the protocol atom, then a timestamp.
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(g_display, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(g_display, (Window)window, False, NoEventMask, &e);
    XSync(g_display, False);
}
