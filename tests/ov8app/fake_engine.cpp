// The fake engine's calls, under the link names the player wrapper uses.
#include "tests/ov8app/fake_engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "decoder_framework/acm_adapter.h"
#include "decoder_framework/vfw_adapter.h"
#include "mq6_decoder/mq6_adapter.h"
#include "mq7_decoder/mq7_adapter.h"
#include "speex_adapter/speex_adapter.h"
#include "xacDXcommon/xac_dxa.h"
#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "player_plugin/dxa_pp/dxa_pp.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "zel_util/zel_mem.h"

// Answers the playback core's C calls from a script and logs most of them as text that tests read
// back. Orvana_Open starts one thread in fake_engine::run; later state changes and closes become
// queued commands, which that thread delivers through the callback given at open. mu guards the
// log, the queue and the flags, and cv is signalled when they change. handle_mu stands for the
// handle's own lock: the thread holds it around its callbacks except the close one, and parameter
// reads take it. A started handle must get a close before reset, which joins the thread.
fake_engine fake;

namespace {

// Only the address is used, as the handle value that is_handle compares; the number in it has no
// meaning.
int g_handle_token;

bool is_handle(void* h)
{
    return h == &g_handle_token;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    // vsnprintf cuts the text at 511 characters, so a test that compares a whole line must keep
    // its url and options within that.
    char buf[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buf, sizeof(buf), f, args);
    va_end(args);
    return buf;
}

ov_stream_plugin g_rtsp = {"rtsp|rtsp&|rtsp"};
ov_stream_plugin g_avi = {"aviReader|file&aviReader|http&|file"};

} // namespace

void* fake_handle()
{
    return &g_handle_token;
}

std::vector<std::string> fake_engine::calls() const
{
    // The copy is made under the lock, so a test can walk it while the handle thread goes on
    // appending.
    std::lock_guard<std::mutex> lock(mu);
    return log;
}

bool fake_engine::has_call(const std::string& line) const
{
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : log)
        if (l == line) return true;
    return false;
}

int fake_engine::count_prefix(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    // rfind from position 0 can match only at the start of a line: the prefix "close" counts
    // "close" and "close held", but not "handle: closed 0".
    for (const auto& l : log)
        if (l.rfind(prefix, 0) == 0) n++;
    return n;
}

bool fake_engine::wait_call(const std::string& prefix) const
{
    std::unique_lock<std::mutex> lock(mu);
    // The condition is tested before the first sleep, so a line recorded before the wait began
    // counts as well.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
        for (const auto& l : log)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    });
}

bool fake_engine::wait_count(const std::string& line, int n) const
{
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
        int k = 0;
        // Adds 1 for a line equal in full; a prefix is not enough here. More than n matches also
        // end the wait.
        for (const auto& l : log) k += l == line;
        return k >= n;
    });
}

void fake_engine::record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(line);
    // One condition variable serves the handle thread and the waiting tests, each with its own
    // condition, so all of them must be woken.
    cv.notify_all();
}

void fake_engine::release_open()
{
    std::lock_guard<std::mutex> lock(mu);
    // The flag stays set until reset, so a release that comes before the open is not lost.
    open_released = true;
    cv.notify_all();
}

void fake_engine::release_polls()
{
    std::lock_guard<std::mutex> lock(mu);
    polls_released = true;
    cv.notify_all();
}

void fake_engine::release_close()
{
    std::lock_guard<std::mutex> lock(mu);
    close_released = true;
    cv.notify_all();
}

void fake_engine::push(command c)
{
    std::lock_guard<std::mutex> lock(mu);
    queue.push_back(c);
    cv.notify_all();
}

void fake_engine::inject(int reason, int rv, int flags, const char* info)
{
    // A null info is stored as an empty text, and run turns an empty text back into a null pointer
    // for the callback.
    push({1, reason, rv, flags, info ? info : ""});
}

void fake_engine::self_close(int rv)
{
    push({3, CLOSE_CB, rv, 0, ""});
}

void fake_engine::reset()
{
    // The join comes before mu is taken, because run needs mu to finish. run returns only after a
    // close or self-close command, so without one this blocks.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mu);
    s = fake_script{};
    log.clear();
    queue.clear();
    open_released = polls_released = close_released = closing = closed = false;
    transport_asks = 0;
    cb = nullptr;
    ctx = nullptr;
}

void fake_engine::run()
{
    {
        std::unique_lock<std::mutex> lock(mu);
        // A close also ends the wait; otherwise a handle closed during a held open would never
        // reach its close command.
        cv.wait(lock, [&] { return !s.hold_open || open_released || closing; });
    }
    bool opened = false;
    {
        std::lock_guard<std::recursive_mutex> h(handle_mu);
        bool close_first;
        {
            std::lock_guard<std::mutex> lock(mu);
            // With the open still held when the close comes, the open completion is left out and
            // the callback gets just CLOSE_CB. If release_open came as well, the open is delivered
            // first.
            close_first = closing && s.hold_open && !open_released;
        }
        if (!close_first) {
            if (!s.error_before_open.empty())
                cb(ctx, INFO_CB, s.open_rv, CB_ERROR, s.error_before_open.c_str());
            cb(ctx, OPEN_CB, s.open_rv, 0, s.open_info.empty() ? nullptr : s.open_info.c_str());
            // A failed open does not end the thread: it goes on to the command loop and still
            // needs a close.
            opened = s.open_rv == 0;
        }
    }
    record(opened ? "handle: opened" : "handle: not opened");
    for (;;) {
        command c;
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return !queue.empty(); });
            // The command is taken out under mu, but the callback runs without it, so the callback
            // may itself make calls that record a line or push a command.
            c = queue.front();
            queue.pop_front();
        }
        if (c.kind == 2 || c.kind == 3) {
            {
                std::unique_lock<std::mutex> lock(mu);
                if (c.kind == 2 && s.hold_close) {
                    // Appended directly, since record would lock mu a second time and it is not
                    // recursive. The wait below gives mu up, so other threads can go on recording.
                    log.push_back("close held");
                    cv.notify_all();
                    cv.wait(lock, [&] { return close_released; });
                }
                // Set before the close callback, so from here on Orvana_GetSPParam and a further
                // Orvana_Close are refused.
                closed = true;
            }
            record(fmt("handle: closed %d", c.rv));
            cb(ctx, CLOSE_CB, c.rv, 0, nullptr);
            // Commands still in the queue are never delivered.
            return;
        }
        // The mutex is recursive, so a callback can read parameters on this same thread.
        std::lock_guard<std::recursive_mutex> h(handle_mu);
        if (c.kind == 0)
            cb(ctx, c.reason, s.state_cb_rv, 0, nullptr);
        else
            cb(ctx, c.reason, c.rv, c.flags, c.info.empty() ? nullptr : c.info.c_str());
    }
}

// --- the core ---

int Orvana_Open(const char* uri, const char* type, const char* options, ov_callback cb, void* ctx,
                int loglevel, int modules, void** handle_out)
{
    fake.record(fmt("open url=%s type=%s options=%s level=%d modules=%d", uri, type, options,
                    loglevel, modules));
    if (fake.s.open_call_rv != 0) {
        *handle_out = nullptr;
        // A failing open delivers both completions on the caller's thread before it returns. No
        // thread is started, so no close is needed before reset.
        cb(ctx, OPEN_CB, fake.s.open_call_rv, 0, nullptr);
        cb(ctx, CLOSE_CB, fake.s.open_call_rv, 0, nullptr);
        return fake.s.open_call_rv;
    }
    // run uses cb and ctx without a lock, so both must be stored before the thread starts.
    fake.cb = cb;
    fake.ctx = ctx;
    *handle_out = &g_handle_token;
    fake.thread = std::thread([] { fake.run(); });
    return 0;
}

int Orvana_Close(void* handle)
{
    if (!is_handle(handle)) return OV_INVALID_PARAMS;
    {
        std::lock_guard<std::mutex> lock(fake.mu);
        // A second close is refused and not recorded, so the log holds a single "close" line for a
        // handle.
        if (fake.closing || fake.closed) return OV_INVALID_PARAMS;
        fake.closing = true;
    }
    // This also wakes a thread waiting in a held open, which then sees closing set.
    fake.record("close");
    fake.push({2, CLOSE_CB, 0, 0, ""});
    return 0;
}

int OrvanaSetPlayerState(void* handle, int state, const ov_state_data* data)
{
    // Recorded ahead of the handle check, so a call with a wrong handle shows in the log too.
    fake.record(fmt("state %d range_set=%d scale_set=%d scale=%d start=%.3f", state,
                    data->range_set, data->scale_set, data->scale, data->start));
    if (!is_handle(handle)) return OV_INVALID_PARAMS;
    // The completion's reason is the state number plus 2: state 1 completes with reason 3, on the
    // handle thread.
    fake.push({0, state + 2, 0, 0, ""});
    return 0;
}

int Orvana_GetPPList(void* handle, int type, char** out)
{
    if (!is_handle(handle) || !out) return OV_INVALID_PARAMS;
    // An empty list in the script makes the call fail with a null result; otherwise the caller
    // gets its own copy.
    if (fake.s.pp_list.empty()) {
        *out = nullptr;
        return OV_ERROR;
    }
    *out = zel_strdup(fake.s.pp_list.c_str());
    return 0;
}

int Orvana_GetPPParam(void* handle, const char* id, const char* param, void* value, int* size)
{
    // A read from another thread waits here while a callback runs on the handle thread.
    std::lock_guard<std::recursive_mutex> h(fake.handle_mu);
    if (!is_handle(handle) || !id || !param) return OV_INVALID_PARAMS;
    // The id must match the renderer's entry in the script's pp_list, and the value must be 8
    // bytes wide.
    if (std::strcmp(param, "playtime") == 0 && *size == 8 &&
        std::strcmp(id, "av_render[0x2]") == 0) {
        if (fake.s.playtime_rv != 0) return fake.s.playtime_rv;
        std::memcpy(value, &fake.s.playtime, 8);
        return 0;
    }
    return OV_INVALID_PARAMS;
}

int Orvana_SetPPParam(void* handle, const char* id, const char* param, const void* value, int size)
{
    if (fake.s.on_disp_handle && std::strcmp(param, "disp_handle") == 0) fake.s.on_disp_handle();
    // Logs the pointer value itself, reduced to an unsigned int, and not what it points to.
    fake.record(fmt("setpp %s %s %u size=%d", id, param,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)), size));
    return is_handle(handle) ? 0 : OV_INVALID_PARAMS;
}

int Orvana_GetSPParam(void* handle, const char* param, void* value, int* size)
{
    if (std::strcmp(param, "bandwidth") == 0 && fake.s.gate_polls) {
        // The gate stands before handle_mu is taken, so a blocked poll does not hold up the handle
        // thread's callbacks. Once released, later polls still log the line but pass at once.
        std::unique_lock<std::mutex> lock(fake.mu);
        fake.log.push_back("poll gate");
        fake.cv.notify_all();
        fake.cv.wait(lock, [] { return fake.polls_released; });
    }
    std::lock_guard<std::recursive_mutex> h(fake.handle_mu);
    if (!is_handle(handle)) return OV_INVALID_PARAMS;
    {
        std::lock_guard<std::mutex> lock(fake.mu);
        // A poll that was held at the gate while the handle closed ends here.
        if (fake.closed) return OV_INVALID_PARAMS;
    }
    if (std::strcmp(param, "clip-info") == 0) {
        int n = static_cast<int>(fake.s.clip_info.size());
        // Leaves room for the terminator: with *size 16 a longer text is cut to 15 characters and
        // *size becomes 16. *size must be at least 1.
        if (n > *size - 1) n = *size - 1;
        std::memcpy(value, fake.s.clip_info.c_str(), n);
        static_cast<char*>(value)[n] = 0;
        *size = n + 1;
        return 0;
    }
    if (std::strcmp(param, "end-range") == 0 && *size == 8) {
        std::memcpy(value, &fake.s.end_range, 8);
        return 0;
    }
    if (std::strcmp(param, "transport") == 0) fake.record("transport asked");
    // clip-info and end-range are answered above whatever stream_params says; only the reads below
    // depend on it.
    if (!fake.s.stream_params) return OV_INVALID_PARAMS;
    if (std::strcmp(param, "bandwidth") == 0 && *size == 8) {
        std::memcpy(value, &fake.s.bandwidth, 8);
        return 0;
    }
    if (std::strcmp(param, "buffer-levels") == 0 && *size == 4) {
        std::memcpy(value, fake.s.levels, 4);
        return 0;
    }
    if (std::strcmp(param, "transport") == 0) {
        std::lock_guard<std::mutex> lock(fake.mu);
        // The count is compared before it is raised: with transport_misses 2, the first two asks
        // fail and the third is answered.
        if (fake.transport_asks++ < fake.s.transport_misses) return OV_INVALID_PARAMS;
        std::snprintf(static_cast<char*>(value), *size, "%s", fake.s.transport.c_str());
        return 0;
    }
    return OV_INVALID_PARAMS;
}

int Orvana_WaitHandleThreads(unsigned)
{
    fake.record("wait handle threads");
    return 0;
}

int Orvana_WaitHandleThread(void* handle, unsigned)
{
    // The line shows whether the caller waited on its own handle. Nothing is really waited for;
    // the result comes from the script.
    fake.record(is_handle(handle) ? "wait handle thread" : "wait handle thread of another handle");
    return fake.s.wait_thread_rv;
}

// --- registries and descriptors ---

int OrvanaRegisterStreamPlugin(const ov_stream_plugin* sp)
{
    fake.record(std::string("register stream ") + sp->stream_format);
    return 0;
}

int OrvanaRegisterPlayerPlugin(const ov_player_plugin* pp)
{
    fake.record(std::string("register player ") + pp->name);
    return 0;
}

void OrvanaFreeStreamPlugins(void)
{
    fake.record("free stream plugins");
}
void OrvanaFreePlayerPlugins(void)
{
    fake.record("free player plugins");
}

ov_stream_plugin* rtsp_get_plugin(void)
{
    return &g_rtsp;
}
const ov_stream_plugin* aviReader_get_plugin(void)
{
    return &g_avi;
}

ov_player_plugin* dxa_pp_get_plugin(void)
{
    // Allocated anew on each call, with the other fields zero, and deleted by dxa_pp_free_plugin.
    // The stream descriptors above are static instead.
    ov_player_plugin* pp = new ov_player_plugin{};
    pp->name = "dxa_pp";
    pp->pclass = "decoder";
    return pp;
}

// The module's unload takes the renderer's process state back; the fake has none.
void video_ren_unload(void) {}

ov_player_plugin* av_render_get_plugin(void)
{
    ov_player_plugin* pp = new ov_player_plugin{};
    pp->name = "av_render";
    pp->pclass = "renderer+decoder";
    return pp;
}

void dxa_pp_free_plugin(ov_player_plugin* plugin)
{
    delete plugin;
}

int mq6dxv_register()
{
    fake.record("register mq6");
    return 0;
}
int mq6dxv_unregister()
{
    fake.record("unregister mq6");
    return 0;
}
void mq6dxv_set_log_folder(const char* folder)
{
    std::lock_guard<std::mutex> lock(fake.mu);
    // Kept as a value and not as a log line; null is stored as an empty text.
    fake.mq6_folder = folder ? folder : "";
}
std::string fake_engine::mq6_log_folder() const
{
    std::lock_guard<std::mutex> lock(mu);
    return mq6_folder;
}
int mq7dxv_register()
{
    fake.record("register mq7");
    return 0;
}
int mq7dxv_unregister()
{
    fake.record("unregister mq7");
    return 0;
}
int speexdxa_register(void)
{
    fake.record("register speex");
    return 0;
}
int speexdxa_unregister(void)
{
    fake.record("unregister speex");
    return 0;
}
int xacdxa_register(void)
{
    fake.record("register xac");
    return 0;
}
int xacdxa_unregister(void)
{
    fake.record("unregister xac");
    return 0;
}
int acmdxa_register_all()
{
    fake.record("register acm");
    return 0;
}
int acmdxa_unregister_all()
{
    fake.record("unregister acm");
    return 0;
}
int vfwdxv_register_all()
{
    fake.record("register vfw");
    return 0;
}
int vfwdxv_unregister_all()
{
    fake.record("unregister vfw");
    return 0;
}
