// The video renderer's window side (see video_ren_win32.h). In order: the table of
// subclassed windows; the surface (DirectDraw's video surface where allowed, else a GDI DIB
// section) and the ring behind it; the own window's thread, handing a host window back and
// the GDI blit; the record, its unload and the output types; making the display ready and
// taking a host's window; the window procedure; the ring's bookkeeping; presenting, with the
// fall-back to GDI once the desktop no longer takes DirectDraw.
#include "player_plugin/av_render/video_ren_win32.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "orvana/plugin_common.h"
#include "platform/win_thread.h"
#include "player_plugin/av_render/video_surface.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

// Fixed: nothing changes the renderer's level.
const int video_ren_win32_loglevel = ZELLOG_DEBUG;

#define VR_LOG(level, fn, ...)                                                                     \
    do {                                                                                           \
        if (video_ren_win32_loglevel >= (level)) fn(__VA_ARGS__);                                  \
    } while (0)
#define VR_ERROR(...) VR_LOG(ZELLOG_ERROR, zel_log_error, __VA_ARGS__)
#define VR_INFO(...) VR_LOG(ZELLOG_INFO, zel_log_info, __VA_ARGS__)
#define VR_DEBUG(...) VR_LOG(ZELLOG_DEBUG, zel_log_debug, __VA_ARGS__)
#define VR_TRACE(...) VR_LOG(ZELLOG_TRACE, zel_log_trace, __VA_ARGS__)

const char* const kClassName = "DisplayWND";

// Reports a failed check with the text the logs have always shown for it.
#define VR_ASSERT(cond, text) ((cond) ? true : (zel_util_assert(text, __FILE__, __LINE__), false))

// Windows the renderer's procedure serves, by handle. A host window's procedure is replaced
// from the player thread while the host's thread keeps dispatching, and restored while the
// record goes away; the procedure therefore finds the previous procedure here, under a
// lock, rather than through user data that may not be (or no longer be) its record.
struct subclass_entry {
    vrw32* owner; // none once the window was handed back
    WNDPROC prev;
};
std::mutex g_subclass_mu;
// Made on first use and kept while windows may use it; video_ren_unload frees it empty.
std::map<HWND, subclass_entry>* g_subclassed = nullptr;
// Under g_subclass_mu.
std::map<HWND, subclass_entry>& subclassed()
{
    if (!g_subclassed) g_subclassed = new std::map<HWND, subclass_entry>();
    return *g_subclassed;
}

bool in_list(const uint32_t* list, DxvSurfaceType t)
{
    for (; list && *list; list++)
        if (*list == t) return true;
    return false;
}

// Drops the DirectDraw surface under the lock the window procedure reads its key under.
void video_ren_ddraw_release(vrw32* w)
{
    VidSurf** holder;
    {
        std::lock_guard<std::mutex> lock(g_subclass_mu);
        holder = w->vid_surf_;
        w->vid_surf_ = nullptr;
    }
    if (!holder) return;
    vid_surf_destroy(holder);
    zel_free(holder);
}

int video_ren_ddraw_create(vrw32* w, const uint32_t* list, int width, int height,
                           DxvSurfaceType* type, int32_t* pitch)
{
    video_ren_ddraw_release(w);
    VidSurf** holder = (VidSurf**)zel_calloc(1, sizeof(VidSurf*));
    if (!holder) return OV_NO_MEM;
    int rv = vid_surf_create(holder, video_ren_window(w), width, height, list, w->allow_yuv_over,
                             w->allow_yuv_off, w->allow_rgb_over, w->allow_rgb_off, w->allow_mmon);
    int p = 0;
    uint32_t t = 0;
    if (rv == OV_OK) rv = vid_surf_get_attributes(holder, nullptr, nullptr, &p, &t);
    if (rv != OV_OK) {
        vid_surf_destroy(holder);
        zel_free(holder);
        return rv;
    }
    {
        std::lock_guard<std::mutex> lock(g_subclass_mu);
        w->vid_surf_ = holder;
    }
    *type = t;
    *pitch = p;
    return OV_OK;
}

// Called with g_subclass_mu held.
bool video_ren_ddraw_color_key(vrw32* w, COLORREF* key)
{
    return w->vid_surf_ && vid_surf_get_color_key(w->vid_surf_, key) == OV_OK;
}

int video_ren_desktop_bpp()
{
    HDC screen = GetDC(0);
    int bpp = GetDeviceCaps(screen, BITSPIXEL);
    ReleaseDC(0, screen);
    return bpp;
}

void free_gdi(vrw32* w)
{
    if (!w->ginfo) return;
    if (w->ginfo->hdcsrc) DeleteDC(w->ginfo->hdcsrc);
    if (w->ginfo->hbmsrc) DeleteObject(w->ginfo->hbmsrc);
    zel_free(w->ginfo);
    w->ginfo = nullptr;
}

int create_gdi_surface(vrw32* w, DxvSurfaceType t, int width, int height, int32_t* pitch)
{
    int bpp = video_ren_surface_bpp(t);
    if (!w->ginfo) w->ginfo = (VideoRenGdi*)zel_calloc(1, sizeof(VideoRenGdi));
    if (!VR_ASSERT(w->ginfo, "vrw32->ginfo")) return OV_NO_MEM;
    VideoRenGdi* g = w->ginfo;
    if (!g->hbmsrc) {
        BITMAPINFOHEADER& h = g->bmi.bmiHeader;
        memset(&g->bmi, 0, sizeof g->bmi);
        h.biSize = sizeof(BITMAPINFOHEADER);
        h.biWidth = width;
        h.biHeight = -height; // top row first, as the decoders write
        h.biPlanes = 1;
        h.biBitCount = (uint16_t)bpp;
        h.biCompression = bpp == 24 ? BI_RGB : BI_BITFIELDS;
        h.biSizeImage = (uint32_t)(bpp / 8) * (uint32_t)width * (uint32_t)height;
        if (t == ZELDXV_RGB555) {
            g->bmi.bmiColors[0] = 0x7C00;
            g->bmi.bmiColors[1] = 0x3E0;
            g->bmi.bmiColors[2] = 0x1F;
        } else if (t == ZELDXV_RGB565) {
            g->bmi.bmiColors[0] = 0xF800;
            g->bmi.bmiColors[1] = 0x7E0;
            g->bmi.bmiColors[2] = 0x1F;
        } else if (t == ZELDXV_RGB8888) {
            g->bmi.bmiColors[0] = 0xFF0000;
            g->bmi.bmiColors[1] = 0xFF00;
            g->bmi.bmiColors[2] = 0xFF;
        }
        VR_INFO("video_ren: create_surface: gdi surface:%x, dbpp:%d\n", t, video_ren_desktop_bpp());
        HWND hwnd = video_ren_window(w);
        HDC hdc = GetDC(hwnd);
        g->hdcsrc = CreateCompatibleDC(hdc);
        ReleaseDC(hwnd, hdc);
        if (!VR_ASSERT(w->ginfo->hdcsrc, "vrw32->ginfo->hdcsrc")) {
            free_gdi(w);
            return OV_ERROR;
        }
        void* bits = nullptr;
        g->hbmsrc = CreateDIBSection(g->hdcsrc, &g->bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
        // A picture size the display cannot hold is the stream's fault, not ours.
        if (!w->ginfo->hbmsrc) {
            VR_ERROR("video_ren: no bitmap of %d x %d at %d bits for the picture\n", width, height,
                     bpp);
            free_gdi(w);
            return OV_ERROR;
        }
        g->bits = (uint8_t*)bits;
    }
    *pitch = (bpp / 8) * width;
    return OV_OK;
}

int create_surface(vrw32* w, const uint32_t* list, int width, int height, DxvSurfaceType* type,
                   int32_t* pitch)
{
    DxvSurfaceType t = video_ren_supported_output(w, list);
    if (!VR_ASSERT(t != ZELDXV_NULL, "output != ZELDXV_NULL")) return OV_ERROR;
    bool ddraw = false;
    if (w->use_ddraw) {
        DxvSurfaceType dt = 0;
        int32_t dp = 0;
        // The decoder is only ever asked for a type it offered.
        if (video_ren_ddraw_create(w, list, width, height, &dt, &dp) == OV_OK &&
            in_list(list, dt)) {
            t = dt;
            *pitch = dp;
            ddraw = true;
        } else {
            video_ren_ddraw_release(w);
            w->use_ddraw = 0;
            t = video_ren_supported_output(w, list);
            if (!VR_ASSERT(t != ZELDXV_NULL, "output != ZELDXV_NULL")) return OV_ERROR;
        }
    }
    if (!ddraw) {
        if (!w->gdi_allowed) return OV_ERROR;
        int rv = create_gdi_surface(w, t, width, height, pitch);
        if (rv != OV_OK) return rv;
    }
    *type = t;
    return OV_OK;
}

int video_ren_alloc_buffers(vrw32* w, uint32_t bytes)
{
    if (!VR_ASSERT(w->num_output_bufs, "vrw32->num_output_bufs")) return OV_ERROR;
    w->output_bufs = (VideoRenBuffer*)zel_calloc(w->num_output_bufs, sizeof(VideoRenBuffer));
    if (!w->output_bufs) {
        VR_ERROR("video_ren: no memory for %u output buffers\n", w->num_output_bufs);
        return OV_NO_MEM;
    }
    w->output_buf_mem = (uint8_t*)zel_calloc(w->num_output_bufs, bytes);
    if (!w->output_buf_mem) {
        VR_ERROR("video_ren: no memory for %u output buffers of %u bytes\n", w->num_output_bufs,
                 bytes);
        zel_free(w->output_bufs);
        w->output_bufs = nullptr;
        return OV_NO_MEM;
    }
    for (uint32_t i = 0; i < w->num_output_bufs; i++) {
        w->output_bufs[i].addr = w->output_buf_mem + (size_t)i * bytes;
        w->output_bufs[i].state = VSTORAGE_FREE;
    }
    w->output_buf_bytes = bytes;
    w->head_index = 0;
    w->tail_index = 0;
    return OV_OK;
}

// Surface and ring for the window the record now has. A ring made before stays: its layout
// is what the decoder was set up with.
int make_surface_and_ring(VideoRen* vr)
{
    vrw32* w = vr->vrw32;
    if (w->output_bufs) return OV_OK;
    DxvSurfaceType type = 0;
    int32_t pitch = 0;
    int rv = create_surface(w, vr->supported, vr->width, vr->height, &type, &pitch);
    if (rv != OV_OK) {
        VR_ERROR("video_ren: no surface for a picture of %d x %d (%d)\n", vr->width, vr->height,
                 rv);
        return rv;
    }
    // The picture's size comes from the stream: a ring that would pass 4 GiB is refused.
    const uint64_t bytes = (uint64_t)(uint32_t)pitch * (uint64_t)(uint32_t)vr->height;
    if (pitch <= 0 || vr->height <= 0 || bytes > UINT32_MAX) {
        VR_ERROR("video_ren: a picture of %d x %d is too large\n", vr->width, vr->height);
        return OV_ERROR;
    }
    vr->surface_type = type;
    vr->pitch = pitch;
    w->output_buf_pitch = pitch;
    return video_ren_alloc_buffers(w, (uint32_t)bytes);
}

unsigned video_ren_wnd_main(void* arg)
{
    VideoRen* vr = (VideoRen*)arg;
    vrw32* w = vr->vrw32;
    WNDCLASSA wc{};
    wc.style = CS_BYTEALIGNWINDOW;
    wc.lpfnWndProc = video_ren_wnd_proc;
    wc.cbWndExtra = 4;
    wc.hIcon = LoadIcon(0, IDI_APPLICATION);
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    wc.lpszClassName = kClassName;
    RegisterClass(&wc); // fails when the class exists already, which is as good
    HWND hwnd = CreateWindowEx(0, kClassName, "video", WS_DLGFRAME | WS_THICKFRAME, CW_USEDEFAULT,
                               CW_USEDEFAULT, vr->width + 2 * GetSystemMetrics(SM_CXFRAME),
                               vr->height + GetSystemMetrics(SM_CYCAPTION) +
                                   2 * GetSystemMetrics(SM_CYFRAME),
                               0, 0, 0, nullptr);
    if (!hwnd) __atomic_store_n(&w->wnd_gave_up, 1, __ATOMIC_RELEASE);
    if (!ZEL_ASSERT(hwnd)) {
        VR_ERROR("video_ren_wnd_main: error creating window, gle:%u\n", GetLastError());
        return 1;
    }
    SetWindowLongPtr(hwnd, GWLP_USERDATA, (LONG_PTR)w);
    {
        std::lock_guard<std::mutex> lock(g_subclass_mu);
        subclassed()[hwnd] = subclass_entry{w, nullptr};
    }
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    UpdateWindow(hwnd);
    w->own_window = 1;
    video_ren_set_window(w, hwnd);
    RECT r{};
    GetWindowRect(hwnd, &r);
    VR_DEBUG("video_ren_wnd_main: rect t=%d b=%d r=%d l=%d w=%d h=%d\n", r.top, r.bottom, r.right,
             r.left, r.right - r.left, r.bottom - r.top);
    SetEvent(w->wnd_ready_event);
    MSG msg;
    while (GetMessage(&msg, 0, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    // Whatever ended the loop, the window goes with its thread.
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    return 0;
}

// Ends the own window's thread and waits for it: the window procedure on that thread reads
// the record, so the record must outlive it.
void close_own_window(vrw32* w)
{
    HWND hwnd = video_ren_window(w);
    if (hwnd && IsWindow(hwnd)) {
        BOOL b = PostMessage(hwnd, WM_CLOSE, 0, 0);
        ZEL_ASSERT(b == TRUE);
    }
    if (w->wnd_thread) {
        // A thread whose window was late may make it only now; tell that one too.
        while (WaitForSingleObject(w->wnd_thread, 100) == WAIT_TIMEOUT) {
            HWND late = video_ren_window(w);
            if (late && IsWindow(late)) PostMessage(late, WM_CLOSE, 0, 0);
        }
        CloseHandle(w->wnd_thread);
        w->wnd_thread = nullptr;
    }
    hwnd = video_ren_window(w); // a late window too
    {
        std::lock_guard<std::mutex> lock(g_subclass_mu);
        subclassed().erase(hwnd);
    }
    w->own_window = 0;
}

// Gives a host window its procedure and user data back.
void release_host_window(vrw32* w, HWND hwnd)
{
    std::lock_guard<std::mutex> lock(g_subclass_mu);
    auto it = subclassed().find(hwnd);
    if (it == subclassed().end() || it->second.owner != w) return;
    if (IsWindow(hwnd)) {
        if ((WNDPROC)GetWindowLongPtr(hwnd, GWLP_WNDPROC) == video_ren_wnd_proc)
            SetWindowLongPtr(hwnd, GWLP_WNDPROC, (LONG_PTR)w->prev_wnd_proc);
        SetWindowLongPtr(hwnd, GWLP_USERDATA, w->prev_user_data);
    }
    // Kept, so that a message already on its way to this procedure still reaches the host's.
    it->second.owner = nullptr;
}

bool window_drawable(HWND hwnd)
{
    if (!hwnd || !IsWindow(hwnd) || !IsWindowVisible(hwnd) || IsIconic(hwnd)) return false;
    HWND parent = GetParent(hwnd);
    return !(parent && IsIconic(parent));
}

int video_ren_gdi_blit(vrw32* w, const uint8_t* source, bool copy)
{
    VideoRenGdi* g = w->ginfo;
    HWND hwnd = video_ren_window(w);
    g->hdc = GetDC(hwnd);
    int rv = OV_OK;
    if (!VR_ASSERT(w->ginfo->hdcsrc, "vrw32->ginfo->hdcsrc") ||
        !VR_ASSERT(w->ginfo->hbmsrc, "vrw32->ginfo->hbmsrc")) {
        rv = OV_ERROR;
    } else {
        RECT rc{};
        GetClientRect(hwnd, &rc);
        const BITMAPINFOHEADER& h = g->bmi.bmiHeader;
        int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        if (copy) {
            // Row by row with the ring's own pitch: DIB rows are padded to 4 bytes.
            int32_t dib_stride = ((h.biWidth * h.biBitCount + 31) / 32) * 4;
            int32_t src_pitch = w->output_buf_pitch;
            int32_t n = std::min(src_pitch, dib_stride);
            uint32_t src_rows = src_pitch > 0 ? w->output_buf_bytes / (uint32_t)src_pitch : 0;
            for (int r = 0; r < rows && (uint32_t)r < src_rows; r++)
                memcpy(g->bits + (size_t)r * dib_stride, source + (size_t)r * src_pitch, (size_t)n);
        }
        HGDIOBJ old = SelectObject(g->hdcsrc, g->hbmsrc);
        BOOL flushed = GdiFlush();
        ZEL_ASSERT(flushed);
        BOOL ok = StretchBlt(g->hdc, 0, 0, rc.right, rc.bottom, g->hdcsrc, 0, 0, h.biWidth, rows,
                             SRCCOPY);
        if (!ZEL_ASSERT(ok)) rv = OV_ERROR;
        SelectObject(g->hdcsrc, old);
    }
    ReleaseDC(hwnd, g->hdc);
    g->hdc = 0;
    return rv;
}

} // namespace

void video_ren_unload(void)
{
    UnregisterClassA(kClassName, 0);
    std::lock_guard<std::mutex> lock(g_subclass_mu);
    if (!g_subclassed) return;
    // Host windows given back keep their entry only for messages on the way to the procedure
    // of this module; a renderer still at work (a process ending while it plays) keeps the table.
    for (auto it = g_subclassed->begin(); it != g_subclassed->end();)
        it = it->second.owner ? std::next(it) : g_subclassed->erase(it);
    if (g_subclassed->empty()) {
        delete g_subclassed;
        g_subclassed = nullptr;
    }
}

vrw32* video_ren_win32_alloc(void)
{
    vrw32* w = (vrw32*)zel_calloc(1, sizeof(vrw32));
    if (!w) return nullptr;
    w->gdi_allowed = 1;
    w->use_ddraw = 1;
    w->allow_yuv_over = w->allow_yuv_off = w->allow_rgb_over = w->allow_rgb_off = 1;
    w->allow_mmon = 1;
    w->num_output_bufs = VIDEO_REN_DEFAULT_BUFS;
    return w;
}

int video_ren_win32_destroy(VideoRen* vr)
{
    if (!vr) return OV_INVALID_PARAMS;
    vrw32* w = vr->vrw32;
    if (!w) return OV_OK;
    HWND hwnd = video_ren_window(w);
    if (w->wnd_thread || w->own_window) {
        close_own_window(w);
    } else if (hwnd) {
        release_host_window(w, hwnd);
        if (IsWindow(hwnd)) RedrawWindow(hwnd, nullptr, 0, RDW_INVALIDATE);
    }
    video_ren_set_window(w, 0);
    zel_free(w->output_bufs);
    zel_free(w->output_buf_mem);
    video_ren_ddraw_release(w);
    free_gdi(w);
    if (w->wnd_ready_event) CloseHandle(w->wnd_ready_event); // its thread has ended
    zel_free(w);
    vr->vrw32 = nullptr;
    vr->display_ready = 0;
    return OV_OK;
}

DxvSurfaceType video_ren_ddraw_type(const uint32_t* list)
{
    for (; list && *list; list++) switch (*list) {
        case ZELDXV_YUY2:
        case ZELDXV_UYVY:
        case ZELDXV_RGB555:
        case ZELDXV_RGB565:
        case ZELDXV_RGB888:
        case ZELDXV_RGB8888: return *list;
        default: break;
        }
    return ZELDXV_NULL;
}

DxvSurfaceType video_ren_gdi_type(const uint32_t* list)
{
    for (; list && *list; list++) switch (*list) {
        case ZELDXV_RGB555:
        case ZELDXV_RGB565:
        case ZELDXV_RGB888:
        case ZELDXV_RGB8888: return *list;
        default: break;
        }
    return ZELDXV_NULL;
}

int video_ren_surface_bpp(DxvSurfaceType type)
{
    switch (type) {
    case ZELDXV_YUY2:
    case ZELDXV_UYVY:
    case ZELDXV_RGB555:
    case ZELDXV_RGB565: return 16;
    case ZELDXV_RGB888: return 24;
    case ZELDXV_RGB8888: return 32;
    default: return 0;
    }
}

int video_ren_use_ddraw(vrw32* w, uint8_t use)
{
    if (!w) return OV_INVALID_PARAMS;
    w->use_ddraw = use;
    return OV_OK;
}

DxvSurfaceType video_ren_supported_output(vrw32* w, const uint32_t* list)
{
    if (!w || w->use_ddraw) {
        DxvSurfaceType t = video_ren_ddraw_type(list);
        if (t) return t;
        if (w) w->use_ddraw = 0;
    }
    if (w && !w->gdi_allowed) return ZELDXV_NULL;
    DxvSurfaceType t = video_ren_gdi_type(list);
    if (!t && w) w->gdi_allowed = 0;
    return t;
}

int video_ren_display_ready(VideoRen* vr)
{
    if (!vr || !vr->vrw32) return OV_INVALID_PARAMS;
    vrw32* w = vr->vrw32;
    if (video_ren_window(w)) return OV_INVALID_PARAMS;
    if (w->wnd_thread && (__atomic_load_n(&w->wnd_gave_up, __ATOMIC_ACQUIRE) ||
                          WaitForSingleObject(w->wnd_thread, 0) == WAIT_OBJECT_0)) {
        // The last attempt's thread gave up without a window; it may still be on its way out.
        WaitForSingleObject(w->wnd_thread, INFINITE);
        CloseHandle(w->wnd_thread);
        w->wnd_thread = nullptr;
        w->wnd_gave_up = 0;
    }
    if (!w->wnd_ready_event) w->wnd_ready_event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (!ZEL_ASSERT(w->wnd_ready_event)) return OV_ERROR;
    int rv;
    bool started = true;
    if (!w->wnd_thread) {
        // Joinable, so that destroy can wait for the thread's end.
        uintptr_t t = _beginthreadex(nullptr, 0, video_ren_wnd_main, vr, 0, nullptr);
        started = t != 0;
        w->wnd_thread = (HANDLE)t;
    }
    if (!started) {
        int ret = -1;
        ZEL_ASSERT(ret != -1);
        rv = OV_ERROR;
    } else {
        DWORD ret = WaitForSingleObject(w->wnd_ready_event, VIDEO_REN_WINDOW_WAIT_MS);
        if (!ZEL_ASSERT(ret == WAIT_OBJECT_0)) {
            rv = OV_ERROR; // a thread still making its window is waited for again next time
        } else {
            rv = make_surface_and_ring(vr);
            if (rv == OV_OK) vr->display_ready = 1;
        }
    }
    // The event stays while the record lives: a window thread that was late still signals it.
    return rv;
}

int video_ren_disp_handle(VideoRen* vr, void* value, int32_t size, uint8_t set)
{
    if (!vr || !vr->vrw32 || size != 4) return OV_INVALID_PARAMS;
    vrw32* w = vr->vrw32;
    if (!set) {
        if (!value) return OV_INVALID_PARAMS;
        uint32_t h = video_ren_window(w);
        memcpy(value, &h, 4);
        return OV_OK;
    }
    HWND hwnd = (HWND)(uintptr_t)value;
    if (!IsWindow(hwnd)) return OV_INVALID_PARAMS;
    HWND current = video_ren_window(w);
    if (w->wnd_thread || w->own_window) {
        close_own_window(w);
    } else if (current) {
        release_host_window(w, current);
    }
    video_ren_set_window(w, 0);

    {
        // Registered before the procedure is replaced, so that the host's thread, which may
        // dispatch at once, finds the previous procedure.
        std::lock_guard<std::mutex> lock(g_subclass_mu);
        WNDPROC prev = (WNDPROC)GetWindowLongPtr(hwnd, GWLP_WNDPROC);
        subclassed()[hwnd] = subclass_entry{w, prev};
        WNDPROC replaced =
            (WNDPROC)SetWindowLongPtr(hwnd, GWLP_WNDPROC, (LONG_PTR)video_ren_wnd_proc);
        if (replaced == video_ren_wnd_proc) replaced = prev;
        w->prev_wnd_proc = replaced;
        if (!VR_ASSERT(w->prev_wnd_proc, "vrw32->prev_wnd_proc")) {
            SetWindowLongPtr(hwnd, GWLP_WNDPROC, (LONG_PTR)prev);
            subclassed().erase(hwnd);
            return OV_INVALID_PARAMS;
        }
        subclassed()[hwnd].prev = replaced;
        w->prev_user_data = SetWindowLongPtr(hwnd, GWLP_USERDATA, (LONG_PTR)w);
    }
    video_ren_set_window(w, hwnd);
    int rv = make_surface_and_ring(vr);
    RedrawWindow(hwnd, nullptr, 0, RDW_INVALIDATE);
    if (rv == OV_OK) {
        vr->display_ready = 1;
        VR_DEBUG("video_ren_disp_handle: display_device_ready'd.\n");
    }
    return rv;
}

LRESULT video_ren_wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    vrw32* owner = nullptr;
    WNDPROC prev = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_subclass_mu);
        auto it = subclassed().find(hwnd);
        if (it != subclassed().end()) {
            owner = it->second.owner;
            prev = it->second.prev;
        }
    }
    switch (message) {
    case WM_DESTROY:
        // Only the own window's thread loop ends here; a host's loop is the host's.
        if (owner && !prev) PostQuitMessage(0);
        break;
    case WM_PAINT: {
        RECT update{};
        if (!GetUpdateRect(hwnd, &update, FALSE)) break;
        CallWindowProc(prev, hwnd, message, wparam, lparam);
        COLORREF key = 0;
        bool keyed;
        {
            std::lock_guard<std::mutex> lock(g_subclass_mu);
            auto it = subclassed().find(hwnd);
            keyed = it != subclassed().end() && it->second.owner &&
                    video_ren_ddraw_color_key(it->second.owner, &key);
        }
        if (keyed) {
            // An overlay shows only where the key colour is.
            HDC dc = GetDC(hwnd);
            HBRUSH brush = CreateSolidBrush(key);
            FillRect(dc, &update, brush);
            ReleaseDC(hwnd, dc);
            DeleteObject(brush);
        }
        return 0;
    }
    default: break;
    }
    return CallWindowProc(prev, hwnd, message, wparam, lparam);
}

int video_ren_get_buffer(vrw32* w, uint8_t** buffer)
{
    if (!w || !buffer) return OV_INVALID_PARAMS;
    *buffer = nullptr;
    if (!VR_ASSERT(w->output_bufs, "vrw32->output_bufs")) return OV_ERROR;
    VideoRenBuffer* e = &w->output_bufs[w->tail_index];
    if (video_ren_entry_state(e) != VSTORAGE_FREE) return OV_BUFFER_FULL;
    __atomic_store_n(&e->state, VSTORAGE_INUSE, __ATOMIC_RELEASE);
    *buffer = e->addr;
    return OV_OK;
}

int video_ren_set_timestamp(vrw32* w, uint8_t* buffer, int64_t ts, uint32_t state)
{
    if (!w) return OV_INVALID_PARAMS;
    if (!VR_ASSERT(w->output_bufs, "vrw32->output_bufs")) return OV_ERROR;
    if (!VR_ASSERT(buffer == w->output_bufs[w->tail_index].addr,
                   "buffer == vrw32->output_bufs[vrw32->tail_index].addr"))
        return OV_ERROR;
    VR_TRACE("video_ren_set_timestamp ts:%lld tail_index:%d\n", (long long)ts, (int)w->tail_index);
    VideoRenBuffer* e = &w->output_bufs[w->tail_index];
    e->ts = ts;
    __atomic_store_n(&e->state, state, __ATOMIC_RELEASE);
    w->tail_index = (w->tail_index + 1) % w->num_output_bufs;
    return OV_OK;
}

int video_ren_retire_head(vrw32* w)
{
    if (!w) return OV_INVALID_PARAMS;
    if (!VR_ASSERT(w->output_bufs, "vrw32->output_bufs")) return OV_ERROR;
    __atomic_store_n(&w->output_bufs[w->head_index].state, VSTORAGE_FREE, __ATOMIC_RELEASE);
    w->head_index = (w->head_index + 1) % w->num_output_bufs;
    return OV_OK;
}

int video_ren_clear(vrw32* w)
{
    if (!w) return OV_INVALID_PARAMS;
    if (w->output_bufs) {
        for (uint32_t i = 0; i < w->num_output_bufs; i++) {
            VR_ASSERT(video_ren_entry_state(&w->output_bufs[i]) != VSTORAGE_INUSE,
                      "vrw32->output_bufs[i].state != VSTORAGE_INUSE");
            __atomic_store_n(&w->output_bufs[i].state, VSTORAGE_FREE, __ATOMIC_RELEASE);
        }
    }
    w->head_index = 0;
    w->tail_index = 0;
    return OV_OK;
}

int video_ren_num_bufs(vrw32* w, uint8_t set, uint32_t* count)
{
    if (!w || !count) return OV_INVALID_PARAMS;
    if (!set) {
        *count = w->num_output_bufs;
        return OV_OK;
    }
    if (*count == 0 || w->output_bufs) return OV_INVALID_PARAMS;
    w->num_output_bufs = *count;
    VR_INFO("video_ren: num output buffers set to:%u\n", *count);
    return OV_OK;
}

int video_ren_stats(vrw32* w, uint32_t* ready, uint32_t* ms)
{
    if (!w || (!ready && !ms)) return OV_INVALID_PARAMS;
    uint32_t n = 0;
    int64_t lo = 0, hi = 0;
    for (uint32_t i = 0; w->output_bufs && i < w->num_output_bufs; i++) {
        uint32_t s = video_ren_entry_state(&w->output_bufs[i]);
        if (s != VSTORAGE_DRAW && s != VSTORAGE_REPAINT) continue;
        int64_t ts = w->output_bufs[i].ts;
        lo = n == 0 ? ts : std::min(lo, ts);
        hi = n == 0 ? ts : std::max(hi, ts);
        n++;
    }
    if (ready) *ready = n;
    if (ms) *ms = (uint32_t)(int64_t)((double)(hi - lo) / 90000.0 * 1000.0);
    return OV_OK;
}

// The desktop can no longer take DirectDraw: the rest of the instance presents through GDI
// when the ring's type is one GDI shows (the ring keeps its pitch; the blit copies by it).
static int video_ren_ddraw_to_gdi(vrw32* w)
{
    VidSurf* vs = *w->vid_surf_;
    int width = vs ? vs->width : 0, height = vs ? vs->height : 0;
    DxvSurfaceType t = vs && vs->supported ? vs->supported[0] : ZELDXV_NULL;
    video_ren_ddraw_release(w);
    w->use_ddraw = 0;
    const uint32_t list[] = {t, ZELDXV_NULL};
    if (!w->gdi_allowed || video_ren_gdi_type(list) == ZELDXV_NULL) return OV_OK;
    VR_INFO("video_ren: direct draw gone, presenting through gdi\n");
    int32_t gdi_pitch = 0;
    return create_gdi_surface(w, t, width, height, &gdi_pitch);
}

int video_ren_write_video(vrw32* w)
{
    if (!w) return OV_INVALID_PARAMS;
    if (!window_drawable(video_ren_window(w))) return OV_OK;
    if (w->vid_surf_) {
        if (!VR_ASSERT(w->output_bufs, "vrw32->output_bufs")) return OV_ERROR;
        int height = 0, pitch = 0;
        int rv = vid_surf_get_attributes(w->vid_surf_, nullptr, &height, &pitch, nullptr);
        if (rv != OV_NOT_SUPPORTED) {
            // A surface that cannot be locked (lost for good) is made anew only by the write;
            // with nothing to copy this picture is lost, the next one is shown.
            // No more than a ring buffer holds, should the surface have been made anew.
            uint32_t size =
                rv == OV_OK ? std::min((uint32_t)(height * pitch), w->output_buf_bytes) : 0;
            int written =
                vid_surf_write_video(w->vid_surf_, w->output_bufs[w->head_index].addr, size);
            if (written != OV_NOT_SUPPORTED) return rv != OV_OK ? rv : written;
        }
        rv = video_ren_ddraw_to_gdi(w);
        if (rv != OV_OK || !w->ginfo) return rv;
    }
    if (w->ginfo) {
        if (!VR_ASSERT(w->output_bufs, "vrw32->output_bufs")) return OV_ERROR;
        return video_ren_gdi_blit(w, w->output_bufs[w->head_index].addr, true);
    }
    return OV_INVALID_PARAMS;
}

int video_ren_update_surface(vrw32* w)
{
    if (!w) return OV_INVALID_PARAMS;
    if (!window_drawable(video_ren_window(w))) return OV_OK;
    if (w->vid_surf_) {
        int rv = vid_surf_update(w->vid_surf_);
        if (rv != OV_NOT_SUPPORTED) return rv;
        rv = video_ren_ddraw_to_gdi(w);
        if (rv != OV_OK || !w->ginfo) return rv;
    }
    if (w->ginfo) return video_ren_gdi_blit(w, w->ginfo->bits, false);
    return OV_INVALID_PARAMS;
}
