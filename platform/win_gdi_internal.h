// Shared by the window layer and its display backends only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/win_gdi.h"

namespace win_gdi_internal {

struct monitor_layout {
    std::vector<RECT> monitors; // the first is the primary one
    int bits_per_pixel = 32;
};

// What a display backend does for the top-level windows. The layer never holds its own lock
// while it calls a backend, so a backend may call back into the layer from its own thread.
struct backend {
    const char* name;
    bool (*open)(void);
    void (*create)(HWND hwnd, const char* title, int x, int y, int width, int height,
                   bool visible, bool resizable);
    void (*destroy)(HWND hwnd);
    void (*show)(HWND hwnd, bool visible, bool minimised);
    void (*resize)(HWND hwnd, int width, int height);
    // pixels: width x height, rows top first, 0x00RRGGBB; copied before the call returns.
    void (*present)(HWND hwnd, const uint32_t* pixels, int width, int height);
    uint64_t (*presented)(HWND hwnd);
    bool (*wait_presented)(HWND hwnd, uint64_t after, DWORD ms);
    bool (*native_window)(HWND hwnd, uint64_t* id);
    bool (*screen)(monitor_layout* layout);
};

extern const backend headless_backend;
extern const backend sdl_backend;
// The SDL video driver the sdl backend opened, NULL while it has not.
const char* sdl_video_driver();

// Called by a backend (from any thread) when its on-screen window changed.
void display_resized(HWND hwnd, int client_width, int client_height);
void display_closed(HWND hwnd);

// For the DirectDraw layer: runs compose on the part of the window's client framebuffer that
// area (screen coordinates) covers, under the layer's lock, so that the window's own thread
// cannot paint between what compose reads and writes. compose gets the first pixel of that
// part, the framebuffer's row length in pixels and the part in screen coordinates, and
// returns whether it changed a pixel; a change is presented once afterwards. compose must
// not call the window layer. False when the window is gone or area misses its client.
bool compose_window(HWND hwnd, const RECT& area,
                    const std::function<bool(uint32_t* pixels, int stride, const RECT& part)>& compose);

// The built-in font of TextOut: fixed cells, ASCII blank to tilde.
const int kFontAdvance = 6;
const int kFontHeight = 8;
const int kFontAscent = 7; // rows above the base line
int font_text_width(int count);
// Calls plot for every set pixel of the text, the first cell's top-left corner at (x, y).
void font_draw(const char* text, int count, int x, int y, const std::function<void(int, int)>& plot);

} // namespace win_gdi_internal
