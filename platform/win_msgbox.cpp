/*
 * Shows a message box through SDL when the display backend is "sdl", prints its text to the
 * standard error stream otherwise, and answers IDOK either way. Each call is first recorded in one
 * state behind a mutex, which the test hooks read and clear. The record is made before anything is
 * shown, so it counts headless calls too.
 */
#include "platform/win_msgbox.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct MsgboxState {
    std::mutex lock;
    uint32_t shown = 0;
    std::string text;
    std::string caption;
    UINT type = 0;
};

MsgboxState& msgbox_state()
{
    static MsgboxState state;
    return state;
}

} // namespace

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type)
{
    const char* t = text != nullptr ? text : "";
    const char* c = caption != nullptr ? caption : "Error";
    {
        // The block ends the lock before the box is shown: a modal box blocks, and holding the
        // lock would stall the hooks and other callers.
        MsgboxState& s = msgbox_state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.shown++;
        s.text = t;
        s.caption = c;
        s.type = type;
    }
    // Only an SDL display can show a box; elsewhere the text must still reach the user.
    if (std::strcmp(win_gdi_backend_name(), "sdl") == 0) {
        Uint32 flags = (type & MB_ICONHAND) ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
        if (SDL_ShowSimpleMessageBox(flags, c, t, nullptr) == 0) return IDOK;
    }
    // Also reached when SDL could not show the box.
    std::fprintf(stderr, "%s: %s\n", c, t);
    return IDOK;
}

uint32_t win_msgbox_shown_count(void)
{
    MsgboxState& s = msgbox_state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.shown;
}

void win_msgbox_last(char* text, size_t text_size, char* caption, size_t caption_size, UINT* type)
{
    MsgboxState& s = msgbox_state();
    std::lock_guard<std::mutex> guard(s.lock);
    // snprintf cuts a long text to the buffer and still ends it with a zero.
    if (text != nullptr && text_size > 0) std::snprintf(text, text_size, "%s", s.text.c_str());
    if (caption != nullptr && caption_size > 0)
        std::snprintf(caption, caption_size, "%s", s.caption.c_str());
    if (type != nullptr) *type = s.type;
}

void win_msgbox_reset(void)
{
    MsgboxState& s = msgbox_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.shown = 0;
    s.text.clear();
    s.caption.clear();
    s.type = 0;
}
