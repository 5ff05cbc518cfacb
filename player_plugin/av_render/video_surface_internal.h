// Shared by the video surface's files only: its log levels, the screen metrics it asks for
// and the small helpers every part uses. CVideoSurface's devices live in video_surface.cpp,
// its surface creation in video_surface_create.cpp, locking and presentation in
// video_surface_present.cpp, the capability logs in video_surface_caps.cpp and the
// renderer's handle (vid_surf_*) in video_surface_handle.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "player_plugin/av_render/video_surface.h"
#include "zel_util/zel_log.h"

namespace video_surface_internal {

// Fixed: the debug and trace records of the video surface never print.
constexpr int kVsLogLevel = ZELLOG_INFO;

#define VS_LOG_ERROR(...)                                                                          \
    do {                                                                                           \
        if (kVsLogLevel >= ZELLOG_ERROR) zel_log_error(__VA_ARGS__);                               \
    } while (0)
#define VS_LOG_INFO(...)                                                                           \
    do {                                                                                           \
        if (kVsLogLevel >= ZELLOG_INFO) zel_log_info(__VA_ARGS__);                                 \
    } while (0)
#define VS_LOG_DEBUG(...)                                                                          \
    do {                                                                                           \
        if (kVsLogLevel >= ZELLOG_DEBUG) zel_log_debug(__VA_ARGS__);                               \
    } while (0)
#define VS_LOG_TRACE(...)                                                                          \
    do {                                                                                           \
        if (kVsLogLevel >= ZELLOG_TRACE) zel_log_trace(__VA_ARGS__);                               \
    } while (0)

constexpr int kSmCxVirtualScreen = 78;
constexpr int kSmCyVirtualScreen = 79;

template <typename T>
void vs_release(T*& object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

std::string vs_name(HRESULT hr);
void vs_log_error_name(const char* text, HRESULT hr);
void vs_log_error_number(const char* text, int value);
void vs_guid_words(const GUID* g, uint32_t* lo, uint32_t* hi);
DisplayDevice vs_new_device(const GUID* guid);
void vs_destroy_device(DisplayDevice& d);
// The colour GDI draws for rgb on the window's device: the screen's depth decides.
COLORREF vs_nearest_color(HDC hdc, COLORREF rgb);
const char* vs_format_name(DxPixelFormat f);
// The client area in screen coordinates: the part of the window the picture belongs in
// (the frame of a window with one is not drawn over).
BOOL vs_window_rect(HWND hwnd, RECT* r);

} // namespace video_surface_internal
