// What the SDL2 backends of the sound and display devices share: deciding whether a display
// can be reached before SDL tries (a failed try prints the window system library's own
// complaints), telling the drivers that show or play nothing from real ones, and keeping
// the sound library's and SDL's own messages off the standard error stream: they go to the
// message hook the host sets (its log), or nowhere.
#pragma once

namespace win_sdl_env {

// False when no display can be reached: no SDL_VIDEODRIVER, DISPLAY or WAYLAND_DISPLAY is
// set. With DISPLAY alone, SDL is pointed at X11 so it does not try a Wayland display first.
bool prepare_video();
// True for an SDL driver that shows or plays nothing ("offscreen", "dummy", "disk", "evdev")
// that SDL fell back to; one the environment asked for by name (env_name) is taken as asked.
bool no_device_driver(const char* name, const char* env_name);
// Routes the sound library's error messages to the message hook; once per process.
void quiet_sound_library();
// Routes SDL's own log messages to the message hook; once per process, before SDL starts.
void quiet_sdl_log();

} // namespace win_sdl_env
