// What the X server shows, read through a connection of the test's own (kept apart from
// the engine's headers, whose names clash with Xlib's).
#pragma once

#include <cstdint>
#include <vector>

bool x11_open(void);
void x11_close(void);
// Rows top first, 0x00RRGGBB.
bool x11_read_window(uint64_t window, int width, int height, std::vector<uint32_t>* pixels);
void x11_resize_window(uint64_t window, int width, int height);
// What a window manager sends when the user closes the window.
void x11_ask_to_close(uint64_t window);
