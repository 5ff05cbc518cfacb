// Modal message boxes. With the SDL display the box is shown on screen and blocks until it
// is dismissed; otherwise (headless) its text goes to the standard error stream and the
// default button's answer comes back at once. Tests read what was shown.
#pragma once

#include <cstdint>

#include "platform/win_gdi.h"

#define MB_OK 0x0u
#define MB_ICONHAND 0x10u
#define MB_ICONSTOP MB_ICONHAND
#define IDOK 1

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
inline int MessageBox(HWND owner, const char* text, const char* caption, UINT type)
{
    return MessageBoxA(owner, text, caption, type);
}

// Test hooks: boxes shown since the last reset, and the last one's text, caption and type.
uint32_t win_msgbox_shown_count(void);
void win_msgbox_last(char* text, size_t text_size, char* caption, size_t caption_size, UINT* type);
void win_msgbox_reset(void);
