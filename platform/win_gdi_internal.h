// Shared by the window layer's files (one a concern: windows, painting, messages, monitors,
// device contexts, regions, the font, pixels) and its display backends only.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
    void (*create)(HWND hwnd, const char* title, int x, int y, int width, int height, bool visible,
                   bool resizable);
    void (*destroy)(HWND hwnd);
    void (*show)(HWND hwnd, bool visible, bool minimised);
    // x, y: the window's top-left corner on the screen; width, height: its client's size.
    void (*resize)(HWND hwnd, int x, int y, int width, int height);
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
bool compose_window(
    HWND hwnd, const RECT& area,
    const std::function<bool(uint32_t* pixels, int stride, const RECT& part)>& compose);

// The built-in font of TextOut: fixed cells, ASCII blank to tilde.
const int kFontAdvance = 6;
const int kFontHeight = 8;
const int kFontAscent = 7; // rows above the base line
int font_text_width(int count);
// Calls plot for every set pixel of the text, the first cell's top-left corner at (x, y).
void font_draw(const char* text, int count, int x, int y,
               const std::function<void(int, int)>& plot);

// --- the layer's own state (win_gdi.cpp), for its files and not the backends ---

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
    RECT rect{};      // relative to the parent's client area (the screen for top-level)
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
    std::array<uint32_t, WIN_GDI_CALL_COUNT> fail_nth{};
    std::array<DWORD, WIN_GDI_CALL_COUNT> fail_result{};
    std::condition_variable any_message; // for MsgWaitForMultipleObjects
    WinGdiPresentHook present_hook = nullptr;
    void* present_context = nullptr;
    layer_state()
    {
        headless_screen.monitors.push_back(RECT{0, 0, 1280, 1024});
        screen = headless_screen;
    }
};

layer_state& state();

// Destroys the thread's windows when the thread ends, as the system does.
struct thread_queue_holder {
    std::shared_ptr<thread_queue> queue;
    ~thread_queue_holder();
};
extern thread_local thread_queue_holder t_queue;

std::shared_ptr<thread_queue> make_queue();
// The calling thread's queue, made at its first use.
std::shared_ptr<thread_queue> my_queue();
// Counts a call of the test hook for failing the nth one; true (and the last error it
// asked for in *result) when this one fails.
bool fail_now(layer_state& s, WinGdiCall call, DWORD* result);
window* find_window(layer_state& s, HWND hwnd);
bool rect_empty(const RECT& r);
RECT rect_intersect(const RECT& a, const RECT& b);
RECT rect_union(const RECT& a, const RECT& b);
void frame_of(DWORD style, int* frame_x, int* frame_y, int* caption);
int clamp_dimension(long v);
// Screen position of the window rectangle's top-left corner.
POINT window_origin(layer_state& s, const window& w);
// Sets the window size and lays the client area out again; keeps the overlapping pixels.
void layout_window(window& w, int x, int y, int width, int height);
void invalidate_locked(window& w, const RECT* rect, bool erase);
bool owned_by_caller(const window& w);
const backend* active_backend();
// Picks the backend at the first window creation. Called without the lock.
const backend* choose_backend();
// Hands the window's framebuffer to the backend when it is a top-level window on display.
void present_window(HWND hwnd);
// Calls the window's procedure without the lock.
LRESULT call_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// Removes a window and its children from the tables without any message; for windows
// whose thread has ended.
void drop_window_locked(layer_state& s, HWND hwnd, std::vector<HWND>* dropped);
// Resizes a window (win_gdi_window.cpp); from the layer (tell the backend) or from the
// backend (do not).
BOOL resize_window(HWND hwnd, int x, int y, int width, int height, bool from_display,
                   bool client_size);
// A stock brush (win_gdi_dc.cpp), made at its first use; 0 for an index without one.
HGDIOBJ stock_object_locked(layer_state& s, int index);

// --- pixels and formats (win_gdi_pixels.cpp) ---

int mask_shift(uint32_t m);
int mask_bits(uint32_t m);
bool mask_contiguous(uint32_t m);
uint32_t expand_component(uint32_t value, uint32_t mask);
uint32_t pack_component(uint32_t c8, uint32_t mask);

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
    uint32_t get(int x, int y) const;
    void put(int x, int y, uint32_t rgb) const;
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

    explicit pixel_codec(const surface& sf);
    // Source pixels at the columns given (each inside the row) as 0x00RRGGBB.
    void read_row(const uint8_t* row, const int* columns, int n, uint32_t* out) const;
    uint32_t encode(uint32_t rgb) const
    {
        return pack[0][(rgb >> 16) & 0xFF] | pack[1][(rgb >> 8) & 0xFF] | pack[2][rgb & 0xFF];
    }
    // n pixels of 0x00RRGGBB into a row from its pixel x on.
    void write_row(uint8_t* row, int x, const uint32_t* rgb, int n) const;
};

uint8_t* row_of(const surface& sf, int y);
bool surface_of(layer_state& s, HDC hdc, surface* out);
uint32_t colorref_to_rgb(COLORREF c);
COLORREF rgb_to_colorref(uint32_t rgb);
// Fills a rectangle of a surface; false for a brush that does not exist.
bool fill_locked(layer_state& s, const surface& dst, const RECT& rect, HBRUSH brush);

} // namespace win_gdi_internal
