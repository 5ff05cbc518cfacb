// The video renderer's output ring, its presentation surface and its window.
//
// The ring: num_output_bufs picture buffers in one block, filled at the tail by the decoder
// and presented at the head by the render thread, strictly in order. Its bookkeeping
// (get_buffer, set_timestamp, clear, retire_head) runs with av_render's buffer mutex held;
// entry states are read and written atomically, since stats and the render thread read
// them without the mutex.
//
// The window: the host's, subclassed, or an own one made on a window thread of its own.
// Pictures are presented through the DirectDraw video surface (video_surface.h) where it is
// allowed and can be made, else through a GDI DIB section stretched to the client area.
#pragma once

#include <cstdint>

#include "decoder_framework/dxv_interface.h"
#include "platform/win_gdi.h"
#include "player_plugin/av_render/video_ren.h"

// Ring entry states.
#define VSTORAGE_FREE 0u
#define VSTORAGE_INUSE 1u   // handed to the decoder
#define VSTORAGE_DRAW 2u    // ready: draw it at its time
#define VSTORAGE_REPAINT 3u // ready: repaint the previous picture at its time

#define VIDEO_REN_DEFAULT_BUFS 8u
#define VIDEO_REN_WINDOW_WAIT_MS 20000u

struct VideoRenBuffer {
    uint8_t* addr;
    uint32_t state;
    int64_t ts; // 90 kHz
};

struct VideoRenGdi {
    uint8_t* bits; // of the DIB section
    HDC hdc;       // the window's context during a blit
    HDC hdcsrc;
    HBITMAP hbmsrc;
    BITMAPINFO bmi; // the header and the three colour masks
};

struct VidSurf;

struct vrw32 {
    uint8_t gdi_allowed;
    uint8_t use_ddraw;
    uint8_t own_window;
    uint8_t* output_buf_mem;
    HWND hwnd; // read and written through video_ren_window / video_ren_set_window
    VideoRenGdi* ginfo;
    VidSurf** vid_surf_; // the DirectDraw surface's holder; none while presenting through GDI
    uint8_t allow_yuv_over;
    uint8_t allow_yuv_off;
    uint8_t allow_rgb_over;
    uint8_t allow_rgb_off;
    uint8_t allow_mmon;
    uint32_t num_output_bufs;
    uint32_t head_index;
    uint32_t tail_index;
    HANDLE wnd_ready_event;
    VideoRenBuffer* output_bufs;
    WNDPROC prev_wnd_proc;
    LONG_PTR prev_user_data;
    // The ring's own layout: every copy out of a ring buffer uses these, whatever the
    // surface looks like now.
    int32_t output_buf_pitch;
    uint32_t output_buf_bytes;
    HANDLE wnd_thread; // the own window's thread, joined before the record goes
    // Set by a window thread that could not make its window and is ending; the next attempt
    // joins it instead of waiting for a window that never comes.
    uint8_t wnd_gave_up;
};

inline uint32_t video_ren_entry_state(const VideoRenBuffer* entry)
{
    return __atomic_load_n(&entry->state, __ATOMIC_ACQUIRE);
}
inline HWND video_ren_window(const vrw32* w)
{
    return __atomic_load_n(&w->hwnd, __ATOMIC_ACQUIRE);
}
inline void video_ren_set_window(vrw32* w, HWND hwnd)
{
    __atomic_store_n(&w->hwnd, hwnd, __ATOMIC_RELEASE);
}

// A zero-filled record with GDI allowed, DirectDraw in use, all allow flags and 8 buffers.
vrw32* video_ren_win32_alloc(void);
int video_ren_win32_destroy(VideoRen* vr);

// The output type for a decoder's zero-terminated list; 0 (ZELDXV_NULL) when none. With a
// record, clears its DirectDraw or GDI flag when the list has no type for it.
DxvSurfaceType video_ren_supported_output(vrw32* w, const uint32_t* list);
DxvSurfaceType video_ren_ddraw_type(const uint32_t* list);
DxvSurfaceType video_ren_gdi_type(const uint32_t* list);
int video_ren_surface_bpp(DxvSurfaceType type);
int video_ren_use_ddraw(vrw32* w, uint8_t use);

// Makes the own window (on its thread), the surface and the ring. 0 or an error.
int video_ren_display_ready(VideoRen* vr);
// get: *(uint32_t*)value = the window; set: value is the host's window handle itself.
int video_ren_disp_handle(VideoRen* vr, void* value, int32_t size, uint8_t set);

int video_ren_get_buffer(vrw32* w, uint8_t** buffer);
int video_ren_set_timestamp(vrw32* w, uint8_t* buffer, int64_t ts, uint32_t state);
// After the head entry was presented: frees it and moves the head on.
int video_ren_retire_head(vrw32* w);
int video_ren_clear(vrw32* w);
int video_ren_num_bufs(vrw32* w, uint8_t set, uint32_t* count);
int video_ren_stats(vrw32* w, uint32_t* ready, uint32_t* ms);

// Presents the head buffer / the last picture again. Nothing is drawn (0) into a window that
// is gone, hidden or minimised, or whose parent is minimised.
int video_ren_write_video(vrw32* w);
int video_ren_update_surface(vrw32* w);

// The window procedure of the own window and of a subclassed host window.
LRESULT video_ren_wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// What the renderer leaves in the process, taken back when the module that holds it
// unloads: the own window's class, whose procedure lies in that module (the window layer
// stays), and the table of subclassed windows once no renderer uses it.
void video_ren_unload(void);
