// Windows, message queues and GDI drawing in memory: the layer's state, what its parts share,
// the choice of display backend and the test hooks. One lock guards every table; window
// procedures and backends are always called without it, since both call back in. Each
// concern of the layer lives in a win_gdi_*.cpp file of its own.
#include "platform/win_gdi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win_gdi_internal.h"

using namespace win_gdi_internal;

namespace win_gdi_internal {

// Never freed, because a thread that ends late still runs its queue holder's destructor, which
// takes this state's lock.
layer_state& state()
{
    static layer_state* s = new layer_state(); // lives until the process ends
    return *s;
}

// Its destructor clears away the thread's windows when the thread ends.
thread_local thread_queue_holder t_queue;

// The queue is made on first use, so a thread that never needs one has nothing to clean up.
std::shared_ptr<thread_queue> my_queue()
{
    if (!t_queue.queue) t_queue.queue = make_queue();
    return t_queue.queue;
}

// Must run on the thread that will own the queue, as it records the caller's id.
std::shared_ptr<thread_queue> make_queue()
{
    auto q = std::make_shared<thread_queue>();
    q->thread_id = GetCurrentThreadId();
    return q;
}

// Counts down to the failing call and leaves the hook off after it: with n at 2 the first call
// passes and lowers it to 1, the second reaches 0 and fails. The result is written only on
// failure. The caller holds the lock.
bool fail_now(layer_state& s, WinGdiCall call, DWORD* result)
{
    uint32_t& n = s.fail_nth[call];
    if (n == 0 || --n != 0) return false;
    *result = s.fail_result[call];
    return true;
}

// The pointer is good only while the caller keeps the lock, since another thread may erase the
// window afterwards.
window* find_window(layer_state& s, HWND hwnd)
{
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? nullptr : &it->second;
}

// Inverted rectangles count as empty too.
bool rect_empty(const RECT& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

// Rectangles that do not meet give all zeros, not an inverted rectangle.
RECT rect_intersect(const RECT& a, const RECT& b)
{
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (rect_empty(r)) r = RECT{0, 0, 0, 0};
    return r;
}

// Gives the bounding box, which may cover area in neither rectangle. An empty side is skipped, or
// its zeros would stretch the box to the origin.
RECT rect_union(const RECT& a, const RECT& b)
{
    if (rect_empty(a)) return b;
    if (rect_empty(b)) return a;
    return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

// The widest style wins. WS_CAPTION is made of WS_BORDER and WS_DLGFRAME, so both bits must be set
// for a caption, and a captioned window without a thick frame gets the dialog frame.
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

// Also turns negative sizes into 0, so the pixel counts made from them cannot wrap.
int clamp_dimension(long v)
{
    return (int)std::max(0L, std::min((long)kMaxDimension, v));
}

// Screen position of the window rectangle's top-left corner.
POINT window_origin(layer_state& s, const window& w)
{
    POINT p{w.rect.left, w.rect.top};
    // A child's position is relative to its parent's client area: a child at x 10 in a parent at
    // 100 with client_x 4 lies at 114. The walk ends quietly at a parent that is no longer in the
    // table.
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
    // The frame is taken off both sides: width 200 with a frame of 4 leaves 192. A window smaller
    // than its frame gets an empty client, not a negative one.
    int cw = std::max(0, width - 2 * fx);
    int ch = std::max(0, height - 2 * fy - caption);
    // A plain move keeps the framebuffer. After a size change the rows are copied one by one, as
    // their length differs, and newly uncovered pixels are 0.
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

// Adds to the pending update, merging into one bounding rectangle; a null rect means the whole
// client. The erase flag is only ever set here, so a later call without it does not cancel an
// earlier request. It wakes the owner's queue as well as waiters on any message. The caller holds
// the lock.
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

// Compares with the thread's existing queue and does not create one; a window without an owner
// belongs to nobody.
bool owned_by_caller(const window& w)
{
    return w.owner && w.owner == t_queue.queue;
}

// Null until the first window creation has chosen a backend, or when that choice failed.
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
        // A failed display is remembered as well, so later windows do not try to open it again.
        if (s.active || s.display_failed) return s.active;
        choice = s.choice;
    }
    const backend* chosen = nullptr;
    monitor_layout layout;
    // Opening happens without the lock, since the backend may call back in. If SDL does not open,
    // the headless backend steps in, unless SDL was asked for explicitly; then nothing is chosen.
    if (choice != WIN_GDI_BACKEND_HEADLESS && sdl_backend.open() && sdl_backend.screen(&layout))
        chosen = &sdl_backend;
    else if (choice != WIN_GDI_BACKEND_SDL)
        chosen = &headless_backend;
    std::lock_guard<std::mutex> lock(s.mu);
    // Another thread may have chosen meanwhile. The first result stands and both callers return
    // it.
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
        // Counted before the headless shortcut, so win_gdi_presents() also works where nothing is
        // shown.
        w->presents++;
        hook = s.present_hook;
        context = s.present_context;
        // The headless backend shows nothing: spare it the copy unless a test looks.
        if (b == &headless_backend && !hook) return;
        // The hook and the backend get this snapshot, so they can run unlocked while other threads
        // draw on or destroy the window.
        pixels.assign(w->framebuffer.begin(), w->framebuffer.end());
        width = w->client_width;
        height = w->client_height;
    }
    if (hook) hook(context, hwnd, pixels.data(), width, height);
    if (b != &headless_backend) b->present(hwnd, pixels.data(), width, height);
}

// Looks the procedure up under the lock and calls it without. A window that is gone answers 0; one
// without a procedure gets the default handling.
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
    return proc ? proc(hwnd, message, wparam, lparam)
                : DefWindowProcA(hwnd, message, wparam, lparam);
}

// Removes a window and its children from the tables without any message; for windows
// whose thread has ended.
void drop_window_locked(layer_state& s, HWND hwnd, std::vector<HWND>* dropped)
{
    // Collected first, because the recursion erases from the table that is being walked.
    std::vector<HWND> children;
    for (auto& kv : s.windows)
        if (kv.second.parent == hwnd) children.push_back(kv.first);
    for (HWND c : children) drop_window_locked(s, c, dropped);
    window* w = find_window(s, hwnd);
    // Already gone when its parent was dropped earlier, as can happen when a thread owned both.
    if (!w) return;
    if (w->on_display) dropped->push_back(hwnd);
    // Only contexts made for this window go; those of other kinds stay in the table.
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
    // The backend is told after the lock is released, as it may call back in.
    if (b)
        for (HWND h : dropped) b->destroy(h);
}

// --- from the backends ---

void display_resized(HWND hwnd, int client_width, int client_height)
{
    resize_window(hwnd, 0, 0, client_width, client_height, true, true);
}

// Posted and not called directly, so the window's procedure handles it when its own thread takes
// the message.
void display_closed(HWND hwnd)
{
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
}

// Lets compose write straight into the part of the client area that lies within area, both in
// screen coordinates. It runs under the lock, which is not recursive, so it must not call anything
// here that takes the lock. The result is true once the two overlap, even if compose changed
// nothing; false means no window or no overlap.
bool compose_window(
    HWND hwnd, const RECT& area,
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
        // With the client at 100, 50 and 640 wide, a part starting at 120, 60 begins at pixel 10 *
        // 640 + 20 = 6420.
        uint32_t* first = w->framebuffer.data() +
                          (size_t)(part.top - client.top) * w->client_width +
                          (size_t)(part.left - client.left);
        changed = compose(first, w->client_width, part);
    }
    // Must come after the locked block, since present_window() takes the lock itself.
    if (changed) present_window(hwnd);
    return true;
}

} // namespace win_gdi_internal

// --- backends and test hooks ---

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

// The size is written even when the pixels are refused, so a call with null pixels returns FALSE
// but tells how much room is needed.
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
        (bits_per_pixel != 8 && bits_per_pixel != 16 && bits_per_pixel != 24 &&
         bits_per_pixel != 32))
        return FALSE;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.windows.empty()) return FALSE;
    s.headless_screen.monitors.clear();
    // Monitors stand side by side from x 0: two of width 1024 cover 0 to 1024 and 1024 to 2048.
    for (int i = 0; i < monitors; i++)
        s.headless_screen.monitors.push_back(RECT{i * width, 0, (i + 1) * width, height});
    s.headless_screen.bits_per_pixel = bits_per_pixel;
    // With SDL active the real layout stays, and the new one waits for a later backend choice.
    if (s.active != &sdl_backend) s.screen = s.headless_screen;
    return TRUE;
}

// Each kind of call has one slot, so arming it again replaces the earlier setting.
void win_gdi_fail_call(WinGdiCall call, uint32_t nth, DWORD result)
{
    if (call < 0 || call >= WIN_GDI_CALL_COUNT) return;
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.fail_nth[call] = nth;
    s.fail_result[call] = result;
}

uint64_t win_gdi_display_presented(HWND hwnd)
{
    const backend* b = active_backend();
    return b ? b->presented(hwnd) : 0;
}

// The lock is not held during the wait, so other threads can go on drawing and presenting.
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

// Hook and context change together under the lock, so a present never mixes old and new. One that
// has already taken its copy may still call the old hook after this returns, so its context must
// live that long.
void win_gdi_set_present_hook(WinGdiPresentHook hook, void* context)
{
    layer_state& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.present_hook = hook;
    s.present_context = hook ? context : nullptr;
}

// A null id or no active backend gives FALSE.
BOOL win_gdi_display_native_window(HWND hwnd, uint64_t* id)
{
    const backend* b = active_backend();
    return b && id && b->native_window(hwnd, id) ? TRUE : FALSE;
}
