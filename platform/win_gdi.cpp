// Windows, message queues and GDI drawing in memory. One lock guards every table; window
// procedures and backends are always called without it, since both call back in.
#include "platform/win_gdi.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_gdi_internal.h"
#include "platform/win_time.h"

using namespace win_gdi_internal;

namespace {

const int kMaxDimension = 16384;
const int kFrameThick = 4, kFrameDialog = 3, kBorder = 1, kCaption = 19;
const int kDefaultX = 32, kDefaultY = 32, kDefaultWidth = 640, kDefaultHeight = 480;
const HWND kDesktopWindow = 0x10010;
const HWND kFirstWindow = 0x10012;
const HMONITOR kFirstMonitor = 0x20001;
const HGDIOBJ kStockWhite = 0x30001, kStockBlack = 0x30002, kStockNull = 0x30003;
// What a memory context holds before a bitmap is selected into it.
const HGDIOBJ kStockBitmap = 0x30004;
const HGDIOBJ kFirstObject = 0x30010;
const HDC kFirstDc = 0x40001;
const HICON kAppIcon = 0x50001;
const HCURSOR kArrowCursor = 0x50002;

struct thread_queue {
    DWORD thread_id = 0;
    std::deque<MSG> posted;
    bool quit = false;
    int quit_code = 0;
    std::condition_variable cv;
};

struct window_class {
    WNDCLASSA wc;
    std::string name;
};

struct window {
    HWND id = 0;
    std::string class_name;
    std::string title;
    WNDPROC proc = nullptr;
    LONG_PTR user_data = 0;
    std::vector<uint8_t> extra;
    DWORD style = 0;
    HWND parent = 0;
    RECT rect{};     // relative to the parent's client area (the screen for top-level)
    int client_x = 0; // client origin inside the window rectangle
    int client_y = 0;
    int client_width = 0;
    int client_height = 0;
    std::vector<uint32_t> framebuffer;
    bool visible = false;
    bool minimised = false;
    bool update = false; // update region is not empty
    bool erase = false;
    RECT update_rect{};
    HBRUSH background = 0;
    std::shared_ptr<thread_queue> owner;
    bool destroying = false;
    bool on_display = false; // shown by the backend
    uint64_t presents = 0;   // framebuffers handed to the backend
};

struct dib_format {
    int width = 0;
    int height = 0; // rows, always positive
    int bpp = 0;
    int stride = 0;
    bool top_down = false;
    uint32_t masks[3] = {0, 0, 0};
};

struct gdi_object {
    enum { BITMAP, BRUSH, REGION } kind = BRUSH;
    RECT region{}; // REGION: the rectangle
    COLORREF colour = 0;
    bool null_brush = false;
    dib_format format;
    std::vector<uint8_t> bits;
    HDC selected_into = 0;
};

struct device_context {
    enum { WINDOW, MEMORY, SCREEN } kind = SCREEN;
    HWND hwnd = 0;
    HGDIOBJ bitmap = 0;
    HGDIOBJ brush = 0;
    bool clipped = false; // a clip region is selected
    RECT clip{};
    UINT text_align = TA_LEFT | TA_TOP;
    COLORREF text_colour = 0;
};

struct layer_state {
    std::mutex mu;
    std::map<std::string, window_class> classes;
    std::map<HWND, window> windows;
    std::map<HGDIOBJ, gdi_object> objects;
    std::map<HDC, device_context> dcs;
    HWND next_window = kFirstWindow;
    HGDIOBJ next_object = kFirstObject;
    HDC next_dc = kFirstDc;
    WinGdiBackendChoice choice = WIN_GDI_BACKEND_AUTO;
    const backend* active = nullptr; // chosen at the first window creation
    bool display_failed = false;     // SDL was asked for and could not open
    monitor_layout headless_screen;
    monitor_layout screen;
    std::array<int, WIN_GDI_CALL_COUNT> fail_nth{};
    std::condition_variable any_message; // for MsgWaitForMultipleObjects
    WinGdiPresentHook present_hook = nullptr;
    void* present_context = nullptr;
    layer_state()
    {
        headless_screen.monitors.push_back(RECT{0, 0, 1280, 1024});
        screen = headless_screen;
    }
};

layer_state& state()
{
    static layer_state* s = new layer_state(); // lives until the process ends
    return *s;
}

std::shared_ptr<thread_queue> make_queue();

// Destroys the thread's windows when the thread ends, as the system does.
struct thread_queue_holder {
    std::shared_ptr<thread_queue> queue;
    ~thread_queue_holder();
};
thread_local thread_queue_holder t_queue;

std::shared_ptr<thread_queue> my_queue()
{
    if (!t_queue.queue) t_queue.queue = make_queue();
    return t_queue.queue;
}

std::shared_ptr<thread_queue> make_queue()
{
    auto q = std::make_shared<thread_queue>();
    q->thread_id = GetCurrentThreadId();
    return q;
}

bool fail_now(layer_state& s, WinGdiCall call)
{
    int& n = s.fail_nth[call];
    if (n <= 0) return false;
    return --n == 0;
}

window* find_window(layer_state& s, HWND hwnd)
{
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? nullptr : &it->second;
}

bool rect_empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

RECT rect_intersect(const RECT& a, const RECT& b)
{
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (rect_empty(r)) r = RECT{0, 0, 0, 0};
    return r;
}

RECT rect_union(const RECT& a, const RECT& b)
{
    if (rect_empty(a)) return b;
    if (rect_empty(b)) return a;
    return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

void frame_of(DWORD style, int* frame_x, int* frame_y, int* caption)
{
    int f = 0;
    if (style & WS_THICKFRAME)
        f = kFrameThick;
    else if (style & WS_DLGFRAME)
        f = kFrameDialog;
    else if (style & WS_BORDER)
        f = kBorder;
    *frame_x = f;
    *frame_y = f;
    *caption = (style & WS_CAPTION) == WS_CAPTION ? kCaption : 0;
}

int clamp_dimension(long v) { return (int)std::max(0L, std::min((long)kMaxDimension, v)); }

// Screen position of the window rectangle's top-left corner.
POINT window_origin(layer_state& s, const window& w)
{
    POINT p{w.rect.left, w.rect.top};
    for (HWND parent = w.parent; parent;) {
        window* pw = find_window(s, parent);
        if (!pw) break;
        p.x += pw->rect.left + pw->client_x;
        p.y += pw->rect.top + pw->client_y;
        parent = pw->parent;
    }
    return p;
}

// Sets the window size and lays the client area out again; keeps the overlapping pixels.
void layout_window(window& w, int x, int y, int width, int height)
{
    int fx, fy, caption;
    frame_of(w.style, &fx, &fy, &caption);
    width = clamp_dimension(width);
    height = clamp_dimension(height);
    w.rect = RECT{x, y, x + width, y + height};
    int cw = std::max(0, width - 2 * fx);
    int ch = std::max(0, height - 2 * fy - caption);
    if (cw != w.client_width || ch != w.client_height || w.framebuffer.empty()) {
        std::vector<uint32_t> fb((size_t)cw * ch, 0);
        int keep_w = std::min(cw, w.client_width), keep_h = std::min(ch, w.client_height);
        for (int r = 0; r < keep_h; r++)
            std::memcpy(&fb[(size_t)r * cw], &w.framebuffer[(size_t)r * w.client_width],
                        (size_t)keep_w * 4);
        w.framebuffer.swap(fb);
        w.client_width = cw;
        w.client_height = ch;
    }
    w.client_x = fx;
    w.client_y = fy + caption;
}

void invalidate_locked(window& w, const RECT* rect, bool erase)
{
    RECT client{0, 0, w.client_width, w.client_height};
    RECT r = rect ? rect_intersect(*rect, client) : client;
    if (rect_empty(r)) return;
    w.update_rect = w.update ? rect_union(w.update_rect, r) : r;
    w.update = true;
    if (erase) w.erase = true;
    if (w.owner) w.owner->cv.notify_all();
    state().any_message.notify_all();
}

bool owned_by_caller(const window& w) { return w.owner && w.owner == t_queue.queue; }

const backend* active_backend()
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.active;
}

// Picks the backend at the first window creation. Called without the lock.
const backend* choose_backend()
{
    layer_state& s = state();
    WinGdiBackendChoice choice;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.active || s.display_failed) return s.active;
        choice = s.choice;
    }
    const backend* chosen = nullptr;
    monitor_layout layout;
    if (choice != WIN_GDI_BACKEND_HEADLESS && sdl_backend.open() && sdl_backend.screen(&layout))
        chosen = &sdl_backend;
    else if (choice != WIN_GDI_BACKEND_SDL)
        chosen = &headless_backend;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.active && !s.display_failed) {
        if (!chosen) {
            s.display_failed = true;
        } else {
            s.active = chosen;
            s.screen = chosen == &sdl_backend ? layout : s.headless_screen;
        }
    }
    return s.active;
}

// Hands the window's framebuffer to the backend when it is a top-level window on display.
// Every drawing call presents once when it is done, so a picture drawn by one blit or one
// overlay composition reaches the display once.
void present_window(HWND hwnd)
{
    layer_state& s = state();
    const backend* b;
    WinGdiPresentHook hook;
    void* context;
    // Kept per thread so that a present allocates nothing once the size is known.
    thread_local std::vector<uint32_t> pixels;
    int width, height;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        b = s.active;
        if (!w || !w->on_display || !b) return;
        w->presents++;
        hook = s.present_hook;
        context = s.present_context;
        // The headless backend shows nothing: spare it the copy unless a test looks.
        if (b == &headless_backend && !hook) return;
        pixels.assign(w->framebuffer.begin(), w->framebuffer.end());
        width = w->client_width;
        height = w->client_height;
    }
    if (hook) hook(context, hwnd, pixels.data(), width, height);
    if (b != &headless_backend) b->present(hwnd, pixels.data(), width, height);
}

// --- pixels ----------------------------------------------------------------------------

int mask_shift(uint32_t m)
{
    if (!m) return 0;
    int s = 0;
    while (!(m & 1u)) {
        m >>= 1;
        s++;
    }
    return s;
}

int mask_bits(uint32_t m)
{
    m >>= mask_shift(m);
    int n = 0;
    while (m & 1u) {
        m >>= 1;
        n++;
    }
    return n;
}

bool mask_contiguous(uint32_t m)
{
    if (!m) return false;
    uint32_t v = m >> mask_shift(m);
    return (v & (v + 1)) == 0;
}

uint32_t expand_component(uint32_t value, uint32_t mask)
{
    int n = mask_bits(mask);
    uint32_t c = (value & mask) >> mask_shift(mask);
    if (n >= 8) return c >> (n - 8);
    uint32_t max = (1u << n) - 1;
    return (c * 255 + max / 2) / max;
}

uint32_t pack_component(uint32_t c8, uint32_t mask)
{
    int n = mask_bits(mask);
    uint32_t max = (1u << n) - 1;
    uint32_t c = n >= 8 ? (c8 << (n - 8)) : (c8 * max + 127) / 255;
    return (c << mask_shift(mask)) & mask;
}

// A drawable: a window's framebuffer or a DIB section's bits. Valid under the lock.
struct surface {
    int width = 0;
    int height = 0;
    uint32_t* framebuffer = nullptr;
    uint8_t* bits = nullptr;
    const dib_format* format = nullptr;
    HWND hwnd = 0; // the window drawn into, for presenting afterwards
    RECT clip{};   // where drawing may write: the surface within the context's clip region

    uint8_t* row(int y) const
    {
        int r = format->top_down ? y : format->height - 1 - y;
        return bits + (size_t)r * format->stride;
    }
    uint32_t get(int x, int y) const
    {
        if (framebuffer) return framebuffer[(size_t)y * width + x];
        const uint8_t* p = row(y);
        switch (format->bpp) {
        case 16: {
            uint32_t v = p[2 * x] | (uint32_t)p[2 * x + 1] << 8;
            return expand_component(v, format->masks[0]) << 16 |
                   expand_component(v, format->masks[1]) << 8 | expand_component(v, format->masks[2]);
        }
        case 24:
            return (uint32_t)p[3 * x + 2] << 16 | (uint32_t)p[3 * x + 1] << 8 | p[3 * x];
        default: {
            uint32_t v = p[4 * x] | (uint32_t)p[4 * x + 1] << 8 | (uint32_t)p[4 * x + 2] << 16 |
                         (uint32_t)p[4 * x + 3] << 24;
            return expand_component(v, format->masks[0]) << 16 |
                   expand_component(v, format->masks[1]) << 8 | expand_component(v, format->masks[2]);
        }
        }
    }
    void put(int x, int y, uint32_t rgb) const
    {
        if (framebuffer) {
            framebuffer[(size_t)y * width + x] = rgb & 0xFFFFFF;
            return;
        }
        uint8_t* p = row(y);
        uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
        switch (format->bpp) {
        case 16: {
            uint32_t v = pack_component(r, format->masks[0]) | pack_component(g, format->masks[1]) |
                         pack_component(b, format->masks[2]);
            p[2 * x] = (uint8_t)v;
            p[2 * x + 1] = (uint8_t)(v >> 8);
            break;
        }
        case 24:
            p[3 * x] = (uint8_t)b;
            p[3 * x + 1] = (uint8_t)g;
            p[3 * x + 2] = (uint8_t)r;
            break;
        default: {
            uint32_t v = pack_component(r, format->masks[0]) | pack_component(g, format->masks[1]) |
                         pack_component(b, format->masks[2]);
            for (int i = 0; i < 4; i++) p[4 * x + i] = (uint8_t)(v >> (8 * i));
            break;
        }
        }
    }
};

// How a surface's pixels read and write, worked out once per call: the same results as
// surface::get and surface::put, without their per-pixel mask arithmetic.
struct pixel_codec {
    enum { XRGB32, RGB24, PACKED16, PACKED32 } kind = XRGB32;
    uint32_t mask[3] = {0, 0, 0};
    int shift[3] = {0, 0, 0};
    int narrow[3] = {0, 0, 0}; // bits below 8: expanded through the table, else shifted down
    uint8_t expand[3][256];
    uint32_t pack[3][256];

    explicit pixel_codec(const surface& sf)
    {
        if (sf.framebuffer) return;
        const dib_format& f = *sf.format;
        if (f.bpp == 24) {
            kind = RGB24;
            return;
        }
        if (f.bpp == 32 && f.masks[0] == 0xFF0000 && f.masks[1] == 0xFF00 && f.masks[2] == 0xFF) return;
        kind = f.bpp == 16 ? PACKED16 : PACKED32;
        for (int c = 0; c < 3; c++) {
            mask[c] = f.masks[c];
            shift[c] = mask_shift(mask[c]);
            int n = mask_bits(mask[c]);
            narrow[c] = n < 8 ? n : 0;
            if (n < 8)
                for (uint32_t v = 0; v < (1u << n); v++) expand[c][v] = (uint8_t)expand_component(v << shift[c], mask[c]);
            for (uint32_t v = 0; v < 256; v++) pack[c][v] = pack_component(v, mask[c]);
        }
    }
    // Source pixels at the columns given (each inside the row) as 0x00RRGGBB.
    void read_row(const uint8_t* row, const int* columns, int n, uint32_t* out) const
    {
        switch (kind) {
        case XRGB32:
            for (int i = 0; i < n; i++) {
                uint32_t v;
                std::memcpy(&v, row + 4 * (size_t)columns[i], 4);
                out[i] = v & 0xFFFFFF;
            }
            break;
        case RGB24:
            for (int i = 0; i < n; i++) {
                const uint8_t* p = row + 3 * (size_t)columns[i];
                out[i] = (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
            }
            break;
        default: {
            int bits[3];
            for (int c = 0; c < 3; c++) bits[c] = narrow[c] ? 0 : mask_bits(mask[c]) - 8;
            for (int i = 0; i < n; i++) {
                uint32_t v;
                if (kind == PACKED16) {
                    const uint8_t* p = row + 2 * (size_t)columns[i];
                    v = p[0] | (uint32_t)p[1] << 8;
                } else {
                    std::memcpy(&v, row + 4 * (size_t)columns[i], 4);
                }
                uint32_t rgb = 0;
                for (int c = 0; c < 3; c++) {
                    uint32_t x = (v & mask[c]) >> shift[c];
                    rgb = rgb << 8 | (narrow[c] ? expand[c][x] : x >> bits[c]);
                }
                out[i] = rgb;
            }
            break;
        }
        }
    }
    uint32_t encode(uint32_t rgb) const
    {
        return pack[0][(rgb >> 16) & 0xFF] | pack[1][(rgb >> 8) & 0xFF] | pack[2][rgb & 0xFF];
    }
    // n pixels of 0x00RRGGBB into a row from its pixel x on.
    void write_row(uint8_t* row, int x, const uint32_t* rgb, int n) const
    {
        switch (kind) {
        case XRGB32:
            for (int i = 0; i < n; i++) {
                uint32_t v = rgb[i] & 0xFFFFFF;
                std::memcpy(row + 4 * ((size_t)x + i), &v, 4);
            }
            break;
        case RGB24:
            for (int i = 0; i < n; i++) {
                uint8_t* p = row + 3 * ((size_t)x + i);
                p[0] = (uint8_t)rgb[i];
                p[1] = (uint8_t)(rgb[i] >> 8);
                p[2] = (uint8_t)(rgb[i] >> 16);
            }
            break;
        case PACKED16:
            for (int i = 0; i < n; i++) {
                uint32_t v = encode(rgb[i]);
                uint8_t* p = row + 2 * ((size_t)x + i);
                p[0] = (uint8_t)v;
                p[1] = (uint8_t)(v >> 8);
            }
            break;
        case PACKED32:
            for (int i = 0; i < n; i++) {
                uint32_t v = encode(rgb[i]);
                std::memcpy(row + 4 * ((size_t)x + i), &v, 4);
            }
            break;
        }
    }
};

uint8_t* row_of(const surface& sf, int y)
{
    return sf.framebuffer ? reinterpret_cast<uint8_t*>(sf.framebuffer + (size_t)y * sf.width) : sf.row(y);
}

bool surface_of(layer_state& s, HDC hdc, surface* out)
{
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end()) return false;
    const device_context& dc = it->second;
    if (dc.kind == device_context::WINDOW) {
        window* w = find_window(s, dc.hwnd);
        if (!w) return false;
        out->width = w->client_width;
        out->height = w->client_height;
        out->framebuffer = w->framebuffer.data();
        out->hwnd = w->id;
    } else if (dc.kind == device_context::MEMORY && dc.bitmap) {
        gdi_object& bm = s.objects.at(dc.bitmap);
        out->width = bm.format.width;
        out->height = bm.format.height;
        out->bits = bm.bits.data();
        out->format = &bm.format;
    } else {
        return false;
    }
    out->clip = RECT{0, 0, out->width, out->height};
    if (dc.clipped) out->clip = rect_intersect(out->clip, dc.clip);
    return true;
}

uint32_t colorref_to_rgb(COLORREF c)
{
    return (uint32_t)GetRValue(c) << 16 | (uint32_t)GetGValue(c) << 8 | GetBValue(c);
}

COLORREF rgb_to_colorref(uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Fills a rectangle of a surface; false for a brush that does not exist.
bool fill_locked(layer_state& s, const surface& dst, const RECT& rect, HBRUSH brush)
{
    auto it = s.objects.find(brush);
    if (it == s.objects.end() || it->second.kind != gdi_object::BRUSH) return false;
    if (it->second.null_brush) return true;
    uint32_t rgb = colorref_to_rgb(it->second.colour);
    RECT r = rect_intersect(rect, dst.clip);
    if (rect_empty(r)) return true;
    const pixel_codec codec(dst);
    std::vector<uint32_t> line((size_t)(r.right - r.left), rgb);
    for (int y = r.top; y < r.bottom; y++) codec.write_row(row_of(dst, y), r.left, line.data(), (int)line.size());
    return true;
}

LRESULT call_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    WNDPROC proc;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) return 0;
        proc = w->proc;
    }
    return proc ? proc(hwnd, message, wparam, lparam) : DefWindowProcA(hwnd, message, wparam, lparam);
}

// Removes a window and its children from the tables without any message; for windows
// whose thread has ended.
void drop_window_locked(layer_state& s, HWND hwnd, std::vector<HWND>* dropped)
{
    std::vector<HWND> children;
    for (auto& kv : s.windows)
        if (kv.second.parent == hwnd) children.push_back(kv.first);
    for (HWND c : children) drop_window_locked(s, c, dropped);
    window* w = find_window(s, hwnd);
    if (!w) return;
    if (w->on_display) dropped->push_back(hwnd);
    for (auto it = s.dcs.begin(); it != s.dcs.end();) {
        if (it->second.kind == device_context::WINDOW && it->second.hwnd == hwnd)
            it = s.dcs.erase(it);
        else
            ++it;
    }
    s.windows.erase(hwnd);
}

thread_queue_holder::~thread_queue_holder()
{
    if (!queue) return;
    layer_state& s = state();
    std::vector<HWND> dropped;
    const backend* b;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        std::vector<HWND> mine;
        for (auto& kv : s.windows)
            if (kv.second.owner == queue) mine.push_back(kv.first);
        for (HWND h : mine) drop_window_locked(s, h, &dropped);
        b = s.active;
    }
    if (b)
        for (HWND h : dropped) b->destroy(h);
}

bool take_message(layer_state& s, thread_queue& q, MSG* msg, bool remove)
{
    while (!q.posted.empty()) {
        MSG m = q.posted.front();
        if (m.hwnd && !find_window(s, m.hwnd)) { // its window went away
            q.posted.pop_front();
            continue;
        }
        *msg = m;
        if (remove) q.posted.pop_front();
        return true;
    }
    if (q.quit) {
        *msg = MSG{};
        msg->message = WM_QUIT;
        msg->wParam = (WPARAM)q.quit_code;
        if (remove) q.quit = false;
        return true;
    }
    for (auto& kv : s.windows) {
        window& w = kv.second;
        if (w.owner.get() == &q && w.update && w.visible && !w.destroying) {
            *msg = MSG{};
            msg->hwnd = w.id;
            msg->message = WM_PAINT;
            return true;
        }
    }
    return false;
}

} // namespace

// --- classes and windows -----------------------------------------------------------------

ATOM RegisterClassA(const WNDCLASSA* wc)
{
    if (!wc || !wc->lpszClassName || !wc->lpszClassName[0] || wc->cbWndExtra < 0 ||
        wc->cbWndExtra > 1024) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.classes.count(wc->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    window_class& c = s.classes[wc->lpszClassName];
    c.wc = *wc;
    c.name = wc->lpszClassName;
    c.wc.lpszClassName = c.name.c_str();
    c.wc.lpszMenuName = nullptr;
    return (ATOM)(0xC000 + s.classes.size());
}

BOOL UnregisterClassA(const char* name, HINSTANCE instance)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!name || !s.classes.count(name)) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return FALSE;
    }
    for (auto& kv : s.windows)
        if (kv.second.class_name == name) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    s.classes.erase(name);
    return TRUE;
}

HWND CreateWindowExA(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* param)
{
    const backend* b = choose_backend();
    layer_state& s = state();
    std::shared_ptr<thread_queue> q = my_queue();
    HWND id;
    bool top_level, visible;
    int cw, ch;
    std::string window_title = title ? title : "";
    RECT rect;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!b) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        if (!class_name || !s.classes.count(class_name)) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return 0;
        }
        if ((parent && !find_window(s, parent)) || ((style & WS_CHILD) && !parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (fail_now(s, WIN_GDI_CALL_CREATE_WINDOW)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        const window_class& c = s.classes.at(class_name);
        id = s.next_window;
        s.next_window += 2;
        window& w = s.windows[id];
        w.id = id;
        w.class_name = class_name;
        w.title = window_title;
        w.proc = c.wc.lpfnWndProc;
        w.extra.assign((size_t)c.wc.cbWndExtra, 0);
        w.style = style & ~(WS_VISIBLE | WS_MINIMIZE);
        w.parent = parent;
        w.background = c.wc.hbrBackground;
        w.owner = q;
        if (x == CW_USEDEFAULT) {
            x = kDefaultX;
            y = kDefaultY;
        }
        if (width == CW_USEDEFAULT) {
            width = kDefaultWidth;
            height = kDefaultHeight;
        }
        layout_window(w, x, y, width, height);
        w.visible = (style & WS_VISIBLE) != 0;
        w.minimised = (style & WS_MINIMIZE) != 0;
        top_level = !parent;
        w.on_display = top_level;
        visible = w.visible;
        rect = w.rect;
        cw = w.client_width;
        ch = w.client_height;
        if (visible) invalidate_locked(w, nullptr, true);
    }
    if (top_level) b->create(id, window_title.c_str(), rect.left, rect.top, cw, ch, visible,
                             (style & WS_THICKFRAME) != 0);
    if (call_proc(id, WM_CREATE, 0, (LPARAM)param) == -1) {
        DestroyWindow(id);
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return IsWindow(id) ? id : 0;
}

BOOL DestroyWindow(HWND hwnd)
{
    layer_state& s = state();
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (!owned_by_caller(*w)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (w->destroying) return TRUE;
        w->destroying = true;
        for (auto& kv : s.windows)
            if (kv.second.parent == hwnd) children.push_back(kv.first);
    }
    call_proc(hwnd, WM_DESTROY, 0, 0);
    for (HWND c : children) {
        if (!DestroyWindow(c)) { // a child of another thread goes without messages
            std::vector<HWND> dropped;
            std::lock_guard<std::mutex> lock(s.mu);
            drop_window_locked(s, c, &dropped);
        }
    }
    call_proc(hwnd, WM_NCDESTROY, 0, 0);
    std::vector<HWND> dropped;
    const backend* b;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        drop_window_locked(s, hwnd, &dropped);
        b = s.active;
    }
    if (b)
        for (HWND h : dropped) b->destroy(h);
    return TRUE;
}

BOOL IsWindow(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return find_window(s, hwnd) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (window* w = find_window(s, hwnd); w; w = w->parent ? find_window(s, w->parent) : nullptr) {
        if (!w->visible) return FALSE;
        if (!w->parent) return TRUE;
    }
    return FALSE;
}

BOOL IsIconic(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    return w && w->minimised ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int command)
{
    layer_state& s = state();
    BOOL was_visible;
    bool visible, minimised, on_display;
    const backend* b;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        was_visible = w->visible ? TRUE : FALSE;
        switch (command) {
        case SW_HIDE:
            w->visible = false;
            break;
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
            w->visible = true;
            w->minimised = true;
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
            w->visible = true;
            w->minimised = false;
            break;
        default:
            w->visible = true;
            break;
        }
        if (w->visible && (!was_visible || command == SW_RESTORE || command == SW_SHOWNORMAL))
            invalidate_locked(*w, nullptr, true);
        visible = w->visible;
        minimised = w->minimised;
        on_display = w->on_display;
        b = s.active;
    }
    if (on_display && b) b->show(hwnd, visible, minimised);
    return was_visible;
}

BOOL UpdateWindow(HWND hwnd)
{
    layer_state& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (!w->update || !w->visible || !owned_by_caller(*w)) return TRUE;
    }
    call_proc(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

HWND GetParent(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    return w ? w->parent : 0;
}

HWND GetDesktopWindow(void) { return kDesktopWindow; }

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (process_id) *process_id = w ? 1 : 0;
    return w && w->owner ? w->owner->thread_id : 0;
}

BOOL GetClientRect(HWND hwnd, RECT* rect)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!rect) return FALSE;
    if (hwnd == kDesktopWindow) {
        *rect = RECT{0, 0, s.screen.monitors[0].right, s.screen.monitors[0].bottom};
        return TRUE;
    }
    window* w = find_window(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = RECT{0, 0, w->client_width, w->client_height};
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!rect) return FALSE;
    if (hwnd == kDesktopWindow) {
        *rect = s.screen.monitors[0];
        return TRUE;
    }
    window* w = find_window(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    POINT o = window_origin(s, *w);
    *rect = RECT{o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w || !point) return FALSE;
    POINT o = window_origin(s, *w);
    point->x += o.x + w->client_x;
    point->y += o.y + w->client_y;
    return TRUE;
}

namespace {

// Resizes a window; from the layer (tell the backend) or from the backend (do not).
BOOL resize_window(HWND hwnd, int x, int y, int width, int height, bool from_display,
                   bool client_size)
{
    layer_state& s = state();
    bool resized, same_thread, on_display;
    int cw, ch;
    const backend* b;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (client_size) {
            int fx, fy, caption;
            frame_of(w->style, &fx, &fy, &caption);
            x = w->rect.left;
            y = w->rect.top;
            width += 2 * fx;
            height += 2 * fy + caption;
        }
        int old_w = w->client_width, old_h = w->client_height;
        layout_window(*w, x, y, width, height);
        resized = old_w != w->client_width || old_h != w->client_height;
        cw = w->client_width;
        ch = w->client_height;
        same_thread = owned_by_caller(*w);
        on_display = w->on_display;
        b = s.active;
        if (resized) invalidate_locked(*w, nullptr, true);
        if (resized && !same_thread) {
            MSG m{};
            m.hwnd = hwnd;
            m.message = WM_SIZE;
            m.wParam = SIZE_RESTORED;
            m.lParam = (LPARAM)((uint32_t)cw | ((uint32_t)ch << 16));
            w->owner->posted.push_back(m);
            w->owner->cv.notify_all();
            s.any_message.notify_all();
        }
    }
    if (!resized) return TRUE;
    if (on_display && b && !from_display) b->resize(hwnd, cw, ch);
    if (same_thread)
        call_proc(hwnd, WM_SIZE, SIZE_RESTORED, (LPARAM)((uint32_t)cw | ((uint32_t)ch << 16)));
    return TRUE;
}

} // namespace

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint)
{
    return resize_window(hwnd, x, y, width, height, false, false);
}

BOOL SetWindowTextA(HWND hwnd, const char* text)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) return FALSE;
    w->title = text ? text : "";
    return TRUE;
}

int GetWindowTextA(HWND hwnd, char* text, int max_count)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w || !text || max_count <= 0) return 0;
    int n = (int)std::min(w->title.size(), (size_t)max_count - 1);
    std::memcpy(text, w->title.data(), (size_t)n);
    text[n] = 0;
    return n;
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    SetLastError(ERROR_SUCCESS);
    if (index == GWLP_WNDPROC) {
        old = (LONG_PTR)w->proc;
        w->proc = (WNDPROC)value;
    } else if (index == GWLP_USERDATA) {
        old = w->user_data;
        w->user_data = value;
    } else if (index >= 0 && (size_t)index + sizeof(LONG_PTR) <= w->extra.size()) {
        std::memcpy(&old, &w->extra[(size_t)index], sizeof old);
        std::memcpy(&w->extra[(size_t)index], &value, sizeof value);
    } else {
        SetLastError(ERROR_INVALID_INDEX);
    }
    return old;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index == GWLP_WNDPROC) return (LONG_PTR)w->proc;
    if (index == GWLP_USERDATA) return w->user_data;
    if (index == GWL_STYLE)
        return (LONG_PTR)(w->style | (w->visible ? WS_VISIBLE : 0) | (w->minimised ? WS_MINIMIZE : 0));
    if (index >= 0 && (size_t)index + sizeof(LONG_PTR) <= w->extra.size()) {
        LONG_PTR v;
        std::memcpy(&v, &w->extra[(size_t)index], sizeof v);
        return v;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

// --- painting ----------------------------------------------------------------------------

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase)
{
    return RedrawWindow(hwnd, rect, 0, RDW_INVALIDATE | (erase ? RDW_ERASE : 0));
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) { return RedrawWindow(hwnd, rect, 0, RDW_VALIDATE); }

BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags)
{
    layer_state& s = state();
    bool paint_now = false;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (flags & RDW_INVALIDATE) invalidate_locked(*w, rect, (flags & RDW_ERASE) != 0);
        if (flags & RDW_VALIDATE) {
            // A partial validation keeps the whole bounding rectangle pending.
            RECT client{0, 0, w->client_width, w->client_height};
            if (!rect || (rect->left <= 0 && rect->top <= 0 && rect->right >= client.right &&
                          rect->bottom >= client.bottom)) {
                w->update = false;
                w->erase = false;
                w->update_rect = RECT{0, 0, 0, 0};
            }
        }
        paint_now = (flags & RDW_UPDATENOW) && w->update && w->visible && owned_by_caller(*w);
    }
    if (paint_now) call_proc(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) return FALSE;
    if (rect) *rect = w->update ? w->update_rect : RECT{0, 0, 0, 0};
    return w->update ? TRUE : FALSE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint)
{
    layer_state& s = state();
    bool erase;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w || !paint) return 0;
        paint->rcPaint = w->update ? w->update_rect : RECT{0, 0, 0, 0};
        erase = w->erase;
        w->update = false;
        w->erase = false;
        w->update_rect = RECT{0, 0, 0, 0};
    }
    paint->fErase = erase && !call_proc(hwnd, WM_ERASEBKGND, 0, 0) ? TRUE : FALSE;
    paint->hdc = GetDC(hwnd);
    return paint->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint)
{
    if (!paint) return FALSE;
    ReleaseDC(hwnd, paint->hdc);
    return TRUE;
}

// --- messages ----------------------------------------------------------------------------

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (!owned_by_caller(*w)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    return call_proc(hwnd, message, wparam, lparam);
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    std::shared_ptr<thread_queue> mine = hwnd ? nullptr : my_queue();
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    thread_queue* q = mine.get();
    if (hwnd) {
        window* w = find_window(s, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        q = w->owner.get();
    }
    MSG m{};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wparam;
    m.lParam = lparam;
    m.time = timeGetTime();
    q->posted.push_back(m);
    q->cv.notify_all();
    s.any_message.notify_all();
    return TRUE;
}

void PostQuitMessage(int exit_code)
{
    std::shared_ptr<thread_queue> q = my_queue();
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    q->quit = true;
    q->quit_code = exit_code;
    q->cv.notify_all();
}

BOOL GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max)
{
    if (!msg || hwnd || min || max) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::shared_ptr<thread_queue> q = my_queue();
    layer_state& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    q->cv.wait(lock, [&] { return take_message(s, *q, msg, true); });
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove)
{
    if (!msg || hwnd || min || max) return FALSE;
    std::shared_ptr<thread_queue> q = my_queue();
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return take_message(s, *q, msg, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG* msg) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg)
{
    if (!msg || !msg->hwnd) return 0;
    return call_proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms,
                                DWORD wake_mask)
{
    if (count != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<thread_queue> q = my_queue();
    layer_state& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    MSG m;
    auto ready = [&] { return take_message(s, *q, &m, false); };
    if (ms == INFINITE) {
        q->cv.wait(lock, ready);
        return WAIT_OBJECT_0;
    }
    return q->cv.wait_for(lock, std::chrono::milliseconds(ms), ready) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_ERASEBKGND: {
        HBRUSH brush;
        {
            layer_state& s = state();
            std::lock_guard<std::mutex> lock(s.mu);
            window* w = find_window(s, hwnd);
            if (!w || !w->background) return 0;
            brush = w->background;
        }
        HDC dc = GetDC(hwnd);
        RECT r;
        GetClientRect(hwnd, &r);
        int done = FillRect(dc, &r, brush);
        ReleaseDC(hwnd, dc);
        return done ? 1 : 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    default:
        return 0;
    }
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    return proc ? proc(hwnd, message, wparam, lparam) : DefWindowProcA(hwnd, message, wparam, lparam);
}

// --- resources, metrics and monitors -----------------------------------------------------

HICON LoadIconA(HINSTANCE instance, const char* name)
{
    return name == IDI_APPLICATION ? kAppIcon : 0;
}

HCURSOR LoadCursorA(HINSTANCE instance, const char* name)
{
    return name == IDC_ARROW ? kArrowCursor : 0;
}

int GetSystemMetrics(int index)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    switch (index) {
    case SM_CXSCREEN:
        return s.screen.monitors[0].right - s.screen.monitors[0].left;
    case SM_CYSCREEN:
        return s.screen.monitors[0].bottom - s.screen.monitors[0].top;
    case SM_CYCAPTION:
        return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return kFrameDialog;
    case SM_CXFRAME:
    case SM_CYFRAME:
        return kFrameThick;
    case SM_CMONITORS:
        return (int)s.screen.monitors.size();
    default:
        return 0;
    }
}

namespace {

HMONITOR monitor_for_rect_locked(layer_state& s, const RECT& r, DWORD flags)
{
    long best_area = 0;
    HMONITOR best = 0;
    for (size_t i = 0; i < s.screen.monitors.size(); i++) {
        RECT in = rect_intersect(r, s.screen.monitors[i]);
        long area = (long)(in.right - in.left) * (in.bottom - in.top);
        if (area > best_area) {
            best_area = area;
            best = kFirstMonitor + (HMONITOR)i;
        }
    }
    if (best) return best;
    if (flags == MONITOR_DEFAULTTOPRIMARY) return kFirstMonitor;
    if (flags == MONITOR_DEFAULTTONEAREST) {
        long best_distance = -1;
        for (size_t i = 0; i < s.screen.monitors.size(); i++) {
            const RECT& m = s.screen.monitors[i];
            long dx = std::max({0L, (long)m.left - r.right, (long)r.left - m.right});
            long dy = std::max({0L, (long)m.top - r.bottom, (long)r.top - m.bottom});
            long d = dx * dx + dy * dy;
            if (best_distance < 0 || d < best_distance) {
                best_distance = d;
                best = kFirstMonitor + (HMONITOR)i;
            }
        }
    }
    return best;
}

} // namespace

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags)
{
    if (!rect) return 0;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    RECT r = *rect;
    if (rect_empty(r)) r = RECT{r.left, r.top, r.left + 1, r.top + 1};
    return monitor_for_rect_locked(s, r, flags);
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags)
{
    RECT r{point.x, point.y, point.x + 1, point.y + 1};
    return MonitorFromRect(&r, flags);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags)
{
    RECT r;
    if (!GetWindowRect(hwnd, &r)) return flags == MONITOR_DEFAULTTONULL ? 0 : kFirstMonitor;
    return MonitorFromRect(&r, flags);
}

BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    size_t i = monitor - kFirstMonitor;
    if (!info || info->cbSize < sizeof(MONITORINFO) || monitor < kFirstMonitor ||
        i >= s.screen.monitors.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->rcMonitor = s.screen.monitors[i];
    info->rcWork = s.screen.monitors[i];
    info->dwFlags = i == 0 ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

BOOL EnumDisplayMonitors(HDC hdc, const RECT* clip, MONITORENUMPROC proc, LPARAM data)
{
    if (hdc || clip || !proc) return FALSE;
    std::vector<RECT> monitors;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        monitors = s.screen.monitors;
    }
    for (size_t i = 0; i < monitors.size(); i++)
        if (!proc(kFirstMonitor + (HMONITOR)i, 0, &monitors[i], data)) break;
    return TRUE;
}

// --- device contexts and GDI objects -----------------------------------------------------

HDC GetDC(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (hwnd && !find_window(s, hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    HDC id = s.next_dc++;
    device_context& dc = s.dcs[id];
    dc.kind = hwnd ? device_context::WINDOW : device_context::SCREEN;
    dc.hwnd = hwnd;
    return id;
}

int ReleaseDC(HWND hwnd, HDC hdc)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end() || it->second.kind == device_context::MEMORY || it->second.hwnd != hwnd)
        return 0;
    s.dcs.erase(it);
    return 1;
}

HDC CreateCompatibleDC(HDC hdc)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (hdc && !s.dcs.count(hdc)) return 0;
    if (fail_now(s, WIN_GDI_CALL_CREATE_DC)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    HDC id = s.next_dc++;
    s.dcs[id].kind = device_context::MEMORY;
    return id;
}

BOOL DeleteDC(HDC hdc)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end() || it->second.kind != device_context::MEMORY) return FALSE;
    if (it->second.bitmap) s.objects.at(it->second.bitmap).selected_into = 0;
    s.dcs.erase(it);
    return TRUE;
}

int GetDeviceCaps(HDC hdc, int index)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.dcs.count(hdc)) return 0;
    switch (index) {
    case BITSPIXEL:
        return s.screen.bits_per_pixel;
    case HORZRES:
        return s.screen.monitors[0].right - s.screen.monitors[0].left;
    case VERTRES:
        return s.screen.monitors[0].bottom - s.screen.monitors[0].top;
    default:
        return 0;
    }
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset)
{
    if (bits) *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    dib_format f;
    f.width = h.biWidth;
    int64_t rows = h.biHeight < 0 ? -(int64_t)h.biHeight : h.biHeight;
    f.height = (int)std::min(rows, (int64_t)kMaxDimension + 1);
    f.top_down = h.biHeight < 0;
    f.bpp = h.biBitCount;
    bool ok = h.biSize >= sizeof(BITMAPINFOHEADER) && h.biPlanes == 1 && f.width > 0 &&
              f.width <= kMaxDimension && f.height > 0 && f.height <= kMaxDimension &&
              (f.bpp == 16 || f.bpp == 24 || f.bpp == 32);
    if (ok && h.biCompression == BI_RGB) {
        if (f.bpp == 16) {
            f.masks[0] = 0x7C00;
            f.masks[1] = 0x3E0;
            f.masks[2] = 0x1F;
        } else {
            f.masks[0] = 0xFF0000;
            f.masks[1] = 0xFF00;
            f.masks[2] = 0xFF;
        }
    } else if (ok && h.biCompression == BI_BITFIELDS && f.bpp != 24) {
        uint32_t limit = f.bpp == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        for (int i = 0; i < 3; i++) {
            f.masks[i] = info->bmiColors[i];
            ok = ok && mask_contiguous(f.masks[i]) && f.masks[i] <= limit && mask_bits(f.masks[i]) <= 16;
        }
        ok = ok && !(f.masks[0] & f.masks[1]) && !(f.masks[0] & f.masks[2]) && !(f.masks[1] & f.masks[2]);
    } else {
        ok = false;
    }
    if (!ok) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    f.stride = ((f.width * f.bpp + 31) / 32) * 4;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (fail_now(s, WIN_GDI_CALL_CREATE_DIB)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    HGDIOBJ id = s.next_object++;
    gdi_object& o = s.objects[id];
    o.kind = gdi_object::BITMAP;
    o.format = f;
    o.bits.assign((size_t)f.stride * f.height, 0);
    if (bits) *bits = o.bits.data();
    return id;
}

HBRUSH CreateSolidBrush(COLORREF colour)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    HGDIOBJ id = s.next_object++;
    gdi_object& o = s.objects[id];
    o.kind = gdi_object::BRUSH;
    o.colour = colour & 0xFFFFFF;
    return id;
}

static HGDIOBJ stock_object_locked(layer_state& s, int index)
{
    HGDIOBJ id;
    COLORREF c = 0;
    switch (index) {
    case WHITE_BRUSH:
        id = kStockWhite;
        c = RGB(255, 255, 255);
        break;
    case BLACK_BRUSH:
        id = kStockBlack;
        break;
    case NULL_BRUSH:
        id = kStockNull;
        break;
    default:
        return 0;
    }
    if (!s.objects.count(id)) {
        gdi_object& o = s.objects[id];
        o.kind = gdi_object::BRUSH;
        o.colour = c;
        o.null_brush = id == kStockNull;
    }
    return id;
}

HGDIOBJ GetStockObject(int index)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return stock_object_locked(s, index);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto dit = s.dcs.find(hdc);
    if (dit == s.dcs.end()) return 0;
    device_context& dc = dit->second;
    if (object == kStockBitmap) {
        if (dc.kind != device_context::MEMORY) return 0;
        HGDIOBJ old = dc.bitmap;
        if (old) s.objects.at(old).selected_into = 0;
        dc.bitmap = 0;
        return old ? old : kStockBitmap;
    }
    auto oit = s.objects.find(object);
    if (oit == s.objects.end()) return 0;
    gdi_object& o = oit->second;
    if (o.kind == gdi_object::REGION) return 0; // clip regions go through SelectClipRgn
    if (o.kind == gdi_object::BRUSH) {
        HGDIOBJ old = dc.brush;
        dc.brush = object;
        return old ? old : kStockWhite;
    }
    if (dc.kind != device_context::MEMORY) return 0;
    if (o.selected_into && o.selected_into != hdc) return 0; // one context at a time
    HGDIOBJ old = dc.bitmap;
    if (old) s.objects.at(old).selected_into = 0;
    dc.bitmap = object;
    o.selected_into = hdc;
    return old ? old : kStockBitmap;
}

BOOL DeleteObject(HGDIOBJ object)
{
    if (object == kStockWhite || object == kStockBlack || object == kStockNull ||
        object == kStockBitmap)
        return TRUE;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.objects.find(object);
    if (it == s.objects.end() || it->second.selected_into) return FALSE;
    for (auto& kv : s.dcs)
        if (kv.second.brush == object) kv.second.brush = 0;
    s.objects.erase(it);
    return TRUE;
}

BOOL GdiFlush(void) { return TRUE; }

BOOL StretchBlt(HDC dest, int x_dest, int y_dest, int width_dest, int height_dest, HDC src,
                int x_src, int y_src, int width_src, int height_src, DWORD rop)
{
    HWND presented = 0;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        if (fail_now(s, WIN_GDI_CALL_STRETCH_BLT)) return FALSE;
        surface d, sr;
        if (rop != SRCCOPY || width_dest < 0 || height_dest < 0 || width_src < 0 || height_src < 0)
            return FALSE;
        if (!surface_of(s, dest, &d) || !surface_of(s, src, &sr)) return FALSE;
        if (width_dest == 0 || height_dest == 0 || width_src == 0 || height_src == 0) return TRUE;
        int y0 = std::max((int)d.clip.top, y_dest), y1 = std::min((int)d.clip.bottom, y_dest + height_dest);
        int x0 = std::max((int)d.clip.left, x_dest), x1 = std::min((int)d.clip.right, x_dest + width_dest);
        // Centre of each destination column mapped into the source, once per call; columns
        // outside the source stay as they are, so the row is written in runs between them.
        std::vector<int> columns;
        for (int x = x0; x < x1; x++) {
            int64_t sx = x_src + ((int64_t)(2 * (x - x_dest) + 1) * width_src) / (2 * width_dest);
            columns.push_back(sx < 0 || sx >= sr.width ? -1 : (int)sx);
        }
        const pixel_codec from(sr), to(d);
        std::vector<uint32_t> line(columns.size());
        // A window whose pixels stay as they were (a repaint) is not presented again.
        bool changed = false;
        for (int y = y0; y < y1; y++) {
            int64_t sy = y_src + ((int64_t)(2 * (y - y_dest) + 1) * height_src) / (2 * height_dest);
            if (sy < 0 || sy >= sr.height) continue;
            const uint8_t* src_row = row_of(sr, (int)sy);
            uint8_t* dst_row = row_of(d, y);
            for (size_t i = 0; i < columns.size();) {
                if (columns[i] < 0) {
                    i++;
                    continue;
                }
                size_t end = i;
                while (end < columns.size() && columns[end] >= 0) end++;
                int n = (int)(end - i);
                uint8_t* run = dst_row + 4 * ((size_t)x0 + i);
                if (from.kind == pixel_codec::XRGB32 && to.kind == pixel_codec::XRGB32 &&
                    columns[end - 1] - columns[i] == n - 1) {
                    // Equal 32-bit formats, not stretched: the row is copied.
                    std::memcpy(line.data(), src_row + 4 * (size_t)columns[i], 4 * (size_t)n);
                    for (int k = 0; k < n; k++) line[k] &= 0xFFFFFF;
                    if (std::memcmp(run, line.data(), 4 * (size_t)n) != 0) {
                        std::memcpy(run, line.data(), 4 * (size_t)n);
                        changed = true;
                    }
                } else if (from.kind == pixel_codec::XRGB32 && to.kind == pixel_codec::XRGB32) {
                    // Equal 32-bit formats: the row is copied, through the column table.
                    uint8_t* out = run;
                    for (int k = 0; k < n; k++) {
                        uint32_t v, was;
                        std::memcpy(&v, src_row + 4 * (size_t)columns[i + k], 4);
                        std::memcpy(&was, out + 4 * (size_t)k, 4);
                        v &= 0xFFFFFF;
                        changed |= v != was;
                        std::memcpy(out + 4 * (size_t)k, &v, 4);
                    }
                } else {
                    from.read_row(src_row, &columns[i], n, line.data());
                    if (d.framebuffer) changed |= std::memcmp(run, line.data(), 4 * (size_t)n) != 0;
                    to.write_row(dst_row, x0 + (int)i, line.data(), n);
                }
                i = end;
            }
        }
        if (changed) presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int x_src, int y_src, DWORD rop)
{
    return StretchBlt(dest, x, y, width, height, src, x_src, y_src, width, height, rop);
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    if (!rect) return 0;
    HWND presented = 0;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        surface d;
        if (!surface_of(s, hdc, &d) || !fill_locked(s, d, *rect, brush)) return 0;
        presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return 1;
}

COLORREF GetPixel(HDC hdc, int x, int y)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    surface d;
    if (!surface_of(s, hdc, &d) || x < 0 || y < 0 || x >= d.width || y >= d.height)
        return 0xFFFFFFFFu;
    return rgb_to_colorref(d.get(x, y));
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour)
{
    HWND presented = 0;
    COLORREF result;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        surface d;
        if (!surface_of(s, hdc, &d) || x < 0 || y < 0 || x >= d.width || y >= d.height)
            return 0xFFFFFFFFu;
        d.put(x, y, colorref_to_rgb(colour));
        result = rgb_to_colorref(d.get(x, y));
        presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return result;
}

// --- regions, clipping and drawing with the pen and the built-in font ---------------------

HRGN CreateRectRgn(int left, int top, int right, int bottom)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    HGDIOBJ id = s.next_object++;
    gdi_object& o = s.objects[id];
    o.kind = gdi_object::REGION;
    o.region = RECT{std::min(left, right), std::min(top, bottom), std::max(left, right),
                    std::max(top, bottom)};
    return id;
}

int SelectClipRgn(HDC hdc, HRGN region)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto dit = s.dcs.find(hdc);
    if (dit == s.dcs.end()) return ERROR;
    device_context& dc = dit->second;
    if (!region) {
        dc.clipped = false;
        return SIMPLEREGION;
    }
    auto oit = s.objects.find(region);
    if (oit == s.objects.end() || oit->second.kind != gdi_object::REGION) return ERROR;
    // The context keeps a copy: the caller may delete its region at once.
    dc.clipped = true;
    dc.clip = oit->second.region;
    return rect_empty(dc.clip) ? NULLREGION : SIMPLEREGION;
}

int GetClipRgn(HDC hdc, HRGN region)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto dit = s.dcs.find(hdc);
    auto oit = s.objects.find(region);
    if (dit == s.dcs.end() || oit == s.objects.end() || oit->second.kind != gdi_object::REGION)
        return -1;
    if (!dit->second.clipped) return 0;
    oit->second.region = dit->second.clip;
    return 1;
}

UINT SetTextAlign(HDC hdc, UINT align)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end()) return GDI_ERROR;
    UINT old = it->second.text_align;
    it->second.text_align = align;
    return old;
}

COLORREF SetTextColor(HDC hdc, COLORREF colour)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end()) return CLR_INVALID;
    COLORREF old = it->second.text_colour;
    it->second.text_colour = colour & 0xFFFFFF;
    return old;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    HWND presented = 0;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        surface d;
        if (!surface_of(s, hdc, &d)) return FALSE;
        if (right < left) std::swap(left, right);
        if (bottom < top) std::swap(top, bottom);
        if (right - left < 1 || bottom - top < 1) return TRUE;
        const device_context& dc = s.dcs.at(hdc);
        HBRUSH brush = dc.brush ? dc.brush : stock_object_locked(s, WHITE_BRUSH);
        fill_locked(s, d, RECT{left + 1, top + 1, right - 1, bottom - 1}, brush);
        // The default pen: black, one pixel, along the inside of the rectangle.
        const RECT edges[] = {{left, top, right, top + 1},
                              {left, bottom - 1, right, bottom},
                              {left, top, left + 1, bottom},
                              {right - 1, top, right, bottom}};
        for (const RECT& e : edges) {
            RECT r = rect_intersect(e, d.clip);
            for (int y = r.top; y < r.bottom; y++)
                for (int x = r.left; x < r.right; x++) d.put(x, y, 0);
        }
        presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return TRUE;
}

BOOL TextOutA(HDC hdc, int x, int y, const char* text, int count)
{
    if (count < 0 || (count > 0 && !text)) return FALSE;
    HWND presented = 0;
    {
        layer_state& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        surface d;
        if (!surface_of(s, hdc, &d)) return FALSE;
        const device_context& dc = s.dcs.at(hdc);
        const int width = font_text_width(count);
        switch (dc.text_align & (TA_LEFT | TA_RIGHT | TA_CENTER)) {
        case TA_CENTER:
            x -= width / 2;
            break;
        case TA_RIGHT:
            x -= width;
            break;
        default:
            break;
        }
        switch (dc.text_align & (TA_TOP | TA_BOTTOM | TA_BASELINE)) {
        case TA_BASELINE:
            y -= kFontAscent;
            break;
        case TA_BOTTOM:
            y -= kFontHeight;
            break;
        default:
            break;
        }
        const uint32_t rgb = colorref_to_rgb(dc.text_colour);
        const RECT clip = d.clip;
        font_draw(text, count, x, y, [&](int px, int py) {
            if (px >= clip.left && px < clip.right && py >= clip.top && py < clip.bottom) d.put(px, py, rgb);
        });
        presented = d.hwnd;
    }
    if (presented) present_window(presented);
    return TRUE;
}

// --- backends and test hooks -----------------------------------------------------------

BOOL win_gdi_select_backend(WinGdiBackendChoice choice)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.windows.empty()) return FALSE;
    s.choice = choice;
    s.active = nullptr;
    s.display_failed = false;
    s.screen = s.headless_screen;
    return TRUE;
}

const char* win_gdi_backend_name(void)
{
    const backend* b = active_backend();
    return b ? b->name : "none";
}

const char* win_gdi_display_driver(void)
{
    const backend* b = active_backend();
    const char* driver = b == &sdl_backend ? sdl_video_driver() : nullptr;
    return driver ? driver : win_gdi_backend_name();
}

BOOL win_gdi_read_client(HWND hwnd, uint32_t* pixels, size_t max_pixels, int* width, int* height)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    if (!w) return FALSE;
    if (width) *width = w->client_width;
    if (height) *height = w->client_height;
    if (!pixels || max_pixels < w->framebuffer.size()) return FALSE;
    std::memcpy(pixels, w->framebuffer.data(), w->framebuffer.size() * 4);
    return TRUE;
}

BOOL win_gdi_set_screen(int width, int height, int bits_per_pixel, int monitors)
{
    if (width <= 0 || height <= 0 || monitors <= 0 || monitors > 16 ||
        (bits_per_pixel != 8 && bits_per_pixel != 16 && bits_per_pixel != 24 && bits_per_pixel != 32))
        return FALSE;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.windows.empty()) return FALSE;
    s.headless_screen.monitors.clear();
    for (int i = 0; i < monitors; i++)
        s.headless_screen.monitors.push_back(RECT{i * width, 0, (i + 1) * width, height});
    s.headless_screen.bits_per_pixel = bits_per_pixel;
    if (s.active != &sdl_backend) s.screen = s.headless_screen;
    return TRUE;
}

void win_gdi_fail_nth_call(WinGdiCall call, int nth)
{
    if (call < 0 || call >= WIN_GDI_CALL_COUNT) return;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.fail_nth[call] = nth;
}

uint64_t win_gdi_display_presented(HWND hwnd)
{
    const backend* b = active_backend();
    return b ? b->presented(hwnd) : 0;
}

BOOL win_gdi_display_wait_presented(HWND hwnd, uint64_t after, DWORD ms)
{
    const backend* b = active_backend();
    return b && b->wait_presented(hwnd, after, ms) ? TRUE : FALSE;
}

uint64_t win_gdi_presents(HWND hwnd)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    window* w = find_window(s, hwnd);
    return w ? w->presents : 0;
}

void win_gdi_set_present_hook(WinGdiPresentHook hook, void* context)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.present_hook = hook;
    s.present_context = hook ? context : nullptr;
}

BOOL win_gdi_display_native_window(HWND hwnd, uint64_t* id)
{
    const backend* b = active_backend();
    return b && id && b->native_window(hwnd, id) ? TRUE : FALSE;
}

// --- from the backends -----------------------------------------------------------------

namespace win_gdi_internal {

void display_resized(HWND hwnd, int client_width, int client_height)
{
    resize_window(hwnd, 0, 0, client_width, client_height, true, true);
}

void display_closed(HWND hwnd) { PostMessageA(hwnd, WM_CLOSE, 0, 0); }

bool compose_window(HWND hwnd, const RECT& area,
                    const std::function<bool(uint32_t* pixels, int stride, const RECT& part)>& compose)
{
    layer_state& s = state();
    bool changed;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        window* w = find_window(s, hwnd);
        if (!w) return false;
        POINT o = window_origin(s, *w);
        RECT client{o.x + w->client_x, o.y + w->client_y, o.x + w->client_x + w->client_width,
                    o.y + w->client_y + w->client_height};
        RECT part = rect_intersect(area, client);
        if (rect_empty(part)) return false;
        uint32_t* first = w->framebuffer.data() + (size_t)(part.top - client.top) * w->client_width +
                          (size_t)(part.left - client.left);
        changed = compose(first, w->client_width, part);
    }
    if (changed) present_window(hwnd);
    return true;
}

// Windows in memory: nothing is shown.
const backend headless_backend = {
    "headless",
    [] { return true; },
    [](HWND, const char*, int, int, int, int, bool, bool) {},
    [](HWND) {},
    [](HWND, bool, bool) {},
    [](HWND, int, int) {},
    [](HWND, const uint32_t*, int, int) {},
    [](HWND) -> uint64_t { return 0; },
    [](HWND, uint64_t, DWORD) { return false; },
    [](HWND, uint64_t*) { return false; },
    [](monitor_layout*) { return true; },
};

} // namespace win_gdi_internal
