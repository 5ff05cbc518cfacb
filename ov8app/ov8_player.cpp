// The player record, its thread and main loop; see ov8_player.h.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "decoder_framework/acm_adapter.h"
#include "decoder_framework/vfw_adapter.h"
#include "mq6_decoder/mq6_adapter.h"
#include "mq7_decoder/mq7_adapter.h"
#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "ov8app/ov8_player_internal.h"
#include "player_plugin/av_render/av_render.h"
#include "player_plugin/dxa_pp/dxa_pp.h"
#include "speex_adapter/speex_adapter.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "xacDXcommon/xac_dxa.h"
#include "zel_util/ms_timer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

// Runs one player at a time per process, on a thread of its own. ov8p_create builds the record,
// claims ov8p_mod.live and starts ov8p_main, which registers the plugins, opens the stream, waits
// for the open result, loops over state requests and polled values until a stop or a close, and
// ends in teardown. ov8p_set_state and ov8p_stop do not call the core: they leave a one-slot
// request or a flag for the loop. ov8p_mod.mu guards live and the events, and is taken before a
// record's mailbox_mu. Once the thread runs, the record is freed by teardown.
ov8p_module ov8p_mod;

namespace {

// Authentication files are read only from this folder (none: no file at all).
std::mutex g_auth_dir_mu;
std::string g_auth_dir;

// An authentication file holds one URL and perhaps a few words: anything larger is refused.
const long k_auth_file_max = 4096;

// Decoders register at every player start in this order, and unregister in the same
// order at its end.
struct decoder_registration {
    const char* name;
    int (*register_fn)();
    int (*unregister_fn)();
};
const decoder_registration k_decoders[] = {
    {.name = "mq6", .register_fn = mq6dxv_register, .unregister_fn = mq6dxv_unregister},
    {.name = "mq7", .register_fn = mq7dxv_register, .unregister_fn = mq7dxv_unregister},
    {.name = "speex", .register_fn = speexdxa_register, .unregister_fn = speexdxa_unregister},
    {.name = "acm", .register_fn = acmdxa_register_all, .unregister_fn = acmdxa_unregister_all},
    {.name = "xac", .register_fn = xacdxa_register, .unregister_fn = xacdxa_unregister},
    {.name = "vfw", .register_fn = vfwdxv_register_all, .unregister_fn = vfwdxv_unregister_all},
};

// Compares the pointer without following it, so it may be asked about a record already freed. The
// caller must hold ov8p_mod.mu, and keep it as long as it uses p.
bool is_live(ov8p* p)
{
    return p && p == ov8p_mod.live;
}

bool player_running()
{
    std::lock_guard<std::mutex> lock(ov8p_mod.mu);
    return ov8p_mod.live != nullptr;
}

void set_player_state(void* handle, int state, double start)
{
    ov_state_data data{};
    // A start of -1.0 means no position: range_set stays 0 and the core gets just the state.
    if (start != -1.0) {
        data.range_set = 1;
        data.start = start;
    }
    int rv = OrvanaSetPlayerState(handle, state, &data);
    OV8P_DEBUG("done, ovrv:%d\n", rv);
}

void set_player_state_trick_play(void* handle, int state, double scale, double start)
{
    ov_state_data data{};
    if (scale != 0.0) data.scale_set = 1;
    // The state decides the direction, not the sign the caller gave: OVIS_RW with 4 becomes -4,
    // OVIS_FF with -4 becomes 4.
    if ((state == OVIS_RW && scale > 0.0) || (state == OVIS_FF && scale < 0.0)) scale = -scale;
    // Clamped before the cast, because converting a double outside the int32_t range is undefined.
    // The sign change can get there by itself: OVIS_FF with -2147483648 gives 2147483648 and is
    // cut to 2147483647.
    if (scale > INT32_MAX) scale = INT32_MAX;
    if (scale < INT32_MIN) scale = INT32_MIN;
    data.scale = static_cast<int32_t>(scale);
    if (state == OVIS_PLAY && start != -1.0) {
        data.range_set = 1;
        data.start = start;
    }
    int rv = OrvanaSetPlayerState(handle, state, &data);
    OV8P_DEBUG("set_player_state_trick_play:done, ovrv:%d\n", rv);
}

void report(ov8p* p, int status, const char* text)
{
    // Set before the callback runs, and read by report_open_failure so that one failed open does
    // not give the host a second, vaguer sentence.
    if (status == OV8P_ERROR) p->error_reported.store(1);
    p->status_cb(p->status_ctx, status, text);
}

// An open that failed for another reason is an error too, never a quiet end.
void report_open_failure(ov8p* p, int rv, const std::string& info)
{
    // An error the source gave on the way says more than the bare result.
    if (p->error_reported.load()) return;
    // Socket error names become words; a source's own sentence stands as it is.
    static const struct {
        const char* name;
        const char* words;
    } names[] = {
        {"WSAECONNREFUSED", "connection refused"},
        {"WSAHOST_NOT_FOUND", "host not found"},
        {"WSAETIMEDOUT", "the connection timed out"},
        {"WSAECONNRESET", "the server closed the connection"},
        {"WSAENETUNREACH", "the network is unreachable"},
    };
    std::string sentence = info;
    for (const auto& n : names)
        if (info.find(n.name) != std::string::npos) sentence = n.words;
    char text[300];
    // A socket name missing from the table is shown raw behind the result: with rv -1 and
    // "WSAEACCES" the text is "ERROR : open failed (-1, WSAEACCES)", with empty info "ERROR : open
    // failed (-1)". A known name gives, for instance, "ERROR : host not found (-1)".
    if (sentence.empty() || sentence.rfind("WSA", 0) == 0)
        util_snprintf(text, sizeof(text), "ERROR : open failed (%d%s%s)", rv,
                      info.empty() ? "" : ", ", info.c_str());
    else
        util_snprintf(text, sizeof(text), "ERROR : %s (%d)", sentence.c_str(), rv);
    report(p, OV8P_ERROR, text);
}

// The host a URL names, without its user-info and port.
std::string url_host(const std::string& url)
{
    size_t from = url.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    size_t to = url.find_first_of("/?#", from);
    if (to == std::string::npos) to = url.size();
    std::string authority = url.substr(from, to - from);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 address is full of colons, so it is cut after its bracket: "[::1]:554" gives
    // "[::1]". Without a closing bracket find returns npos, npos + 1 is 0 and the host comes out
    // empty.
    if (!authority.empty() && authority[0] == '[')
        return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

// What a URL is shown as in a sentence: a file by its path, anything else with its
// user-info masked, so that no password reaches the screen or the log.
std::string url_shown(const std::string& url)
{
    if (strncasecmp(url.c_str(), "file://", 7) == 0) return url.substr(7);
    size_t from = url.find("://");
    if (from == std::string::npos) return url;
    from += 3;
    size_t to = url.find_first_of("/?#", from);
    size_t at = url.rfind('@', to == std::string::npos ? std::string::npos : to);
    if (at == std::string::npos || at < from) return url;
    return url.substr(0, from) + "***" + url.substr(at);
}

// Passes a waiting state request on to the core; a request that arrives meanwhile waits
// for the next pass.
void pass_request(ov8p* p, void* handle)
{
    int state;
    bool with_data;
    ov_state_data data;
    {
        // Copies the request out and lets go of the lock before calling the core, so a host thread
        // in ov8p_set_state does not sit through that call while it holds ov8p_mod.mu.
        std::lock_guard<std::mutex> lock(p->mailbox_mu);
        if (!p->change_requested) return;
        state = p->requested_state.load();
        with_data = p->has_state_data.load() != 0;
        data = p->data;
        p->change_requested = 0;
    }
    if (with_data)
        set_player_state_trick_play(handle, state, static_cast<double>(data.scale), data.start);
    else
        set_player_state(handle, state, -1.0);
    if (with_data) {
        std::lock_guard<std::mutex> lock(p->mailbox_mu);
        // Clears the data flag only while no newer request is waiting; one that came during the
        // call has set the flag for itself.
        if (!p->change_requested) p->has_state_data.store(0);
    }
}

void poll(ov8p* p, void* handle)
{
    uint32_t now = get_time_ms();
    uint32_t last = ov8p_mod.last_poll.load();
    // Unsigned subtraction survives the wrap of the 32-bit clock: last 4294967040 and now 256 give
    // 512, so the poll is due. A last of 0 stands for no poll yet, which makes the first pass poll
    // at once.
    if (last != 0 && static_cast<uint32_t>(now - last) <= 500) return;
    // A clock reading of exactly 0 is stored as 1, since 0 would read as no poll yet.
    ov8p_mod.last_poll.store(now ? now : 1);
    ov8p_update_play_time(p);
    OV8P_TRACE("ov8_player:update_time1=%" PRId64 "\n", ov8p_mod.play_time.load());
    double bw = 0.0;
    int size = 8;
    if (Orvana_GetSPParam(handle, "bandwidth", &bw, &size) == 0) ov8p_mod.bandwidth.store(bw);
    uint16_t levels[2] = {0, 0};
    size = 4;
    if (Orvana_GetSPParam(handle, "buffer-levels", levels, &size) == 0) {
        ov8p_mod.video_level.store(levels[0]);
        ov8p_mod.audio_level.store(levels[1]);
    }
    bool empty;
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.transport_mu);
        empty = ov8p_mod.transport[0] == 0;
    }
    // Asked again at each poll until a name has arrived, then left alone until ov8p_clear_polled
    // empties it.
    if (empty) {
        char text[256] = {};
        size = sizeof(text);
        if (Orvana_GetSPParam(handle, "transport", text, &size) == 0) {
            text[sizeof(text) - 1] = 0;
            std::lock_guard<std::mutex> lock(ov8p_mod.transport_mu);
            std::memcpy(ov8p_mod.transport, text, sizeof(text));
        }
    }
}

// Chooses the stream type, taking the URL from the authentication file when it is
// empty. NULL when there is nothing to open.
const char* choose_type(ov8p* p)
{
    int status = 0;
    const char* type = ov8p_stream_type(p->url, &status);
    if (type) {
        p->status.store(status);
        report(p, status, nullptr);
        return type;
    }
    if (p->url[0]) {
        OV8P_ERROR("ov8p_main: Don't understand ov8p->url:%s\n", url_shown(p->url).c_str());
        return nullptr;
    }
    if (!std::strstr(p->params, "mimeType") || !std::strstr(p->params, "authFile")) {
        OV8P_ERROR("ov8p_main: url is null/empty!\n");
        return nullptr;
    }
    int rv = setAuthFileName(p);
    // A failure is only logged: without a name auth_file stays NULL and parseAuthFile ends the
    // attempt with -2.
    if (rv != 0) OV8P_ERROR("ov8p_main: setAuthFileName returned %d!\n", rv);
    char url[512];
    rv = parseAuthFile(p->auth_file, url, sizeof(url));
    if (rv != 0) {
        OV8P_ERROR("ov8p_main: parseAuthFile returned %d!\n", rv);
        return nullptr;
    }
    size_t need = std::strlen(url) + 1;
    // The result goes to a separate variable so that p->url keeps its old block when the
    // allocation fails; teardown frees it.
    char* grown = static_cast<char*>(zel_realloc(p->url, static_cast<uint32_t>(need)));
    if (!grown) {
        OV8P_ERROR("ov8p_main: Couldn't realloc url size = %d!\n", static_cast<int>(need));
        return nullptr;
    }
    std::memcpy(grown, url, need);
    p->url = grown;
    p->status.store(OV8P_CONNECTING);
    report(p, OV8P_CONNECTING, nullptr);
    return "rtsp";
}

// opened: the handle Orvana_Open gave, NULL when none was opened.
void teardown(ov8p* p, void* opened)
{
    p->status.store(OV8P_STOPPING);
    report(p, OV8P_STOPPING, nullptr);
    void* handle = p->handle.load();
    if (handle && !p->closed.load()) Orvana_Close(handle);
    HANDLE close_event;
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        close_event = ov8p_mod.close_event;
    }
    if (close_event) WaitForSingleObject(close_event, INFINITE);
    // The handle thread may still be returning from the close completion; the
    // registries below must not go while it can reach them. Should it never return, they
    // stay (the next player's registrations come after them and are found first).
    if (opened && Orvana_WaitHandleThread(opened, 10000) != 0) {
        OV8P_ERROR(
            "ov8p_main: the handle thread has not ended; plugins and decoders stay registered\n");
    } else {
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        ov8p_unregister_all();
    }
    ov8p_done_cb done_cb = p->done_cb;
    void* done_ctx = p->done_ctx;
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        // Done under the same lock that ov8p_stop holds while it tests and sets open_event, so a
        // stop cannot signal a handle already closed.
        if (ov8p_mod.open_event) CloseHandle(ov8p_mod.open_event);
        if (ov8p_mod.close_event) CloseHandle(ov8p_mod.close_event);
        ov8p_mod.open_event = nullptr;
        ov8p_mod.close_event = nullptr;
        // From here on the host's calls with this record answer -2 instead of reaching
        // freed memory.
        ov8p_mod.live = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(p->renderer_mu);
        zel_free(p->renderer_id);
        p->renderer_id = nullptr;
    }
    zel_free(p->auth_file);
    zel_free(p->url);
    zel_free(p->params);
    // The record was built by placement new in a zel_calloc block, so it takes an explicit
    // destructor call and then zel_free; delete would use the wrong allocator.
    p->~ov8p();
    zel_free(p);
    ov8p_clear_polled();
    // The last act of the player: live is NULL by now. The callback still runs on this thread, so
    // an ov8p_create inside it waits for the very thread it runs on and is refused after 10
    // seconds.
    if (done_cb) done_cb(done_ctx, 0, nullptr);
}

DWORD ov8p_main(LPVOID param)
{
    ov8p* p = static_cast<ov8p*>(param);
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        ov8p_mod.open_rv = 0;
        ov8p_mod.open_text[0] = 0;
    }
    ov8p_clear_polled();
    int ovrv = ov8p_init();
    if (ovrv != 0) OV8P_ASSERT_FAILED("!ovrv");
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        // Manual reset: once set it stays set, so the zero-time test in ov8p_stop does not use up
        // the signal that the wait in this function needs. close_event resets itself after the one
        // wait in teardown.
        ov8p_mod.open_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ov8p_mod.close_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    const char* type = choose_type(p);
    if (!type) {
        {
            std::lock_guard<std::mutex> lock(ov8p_mod.mu);
            // No handle exists whose close could set this event, and teardown waits for it without
            // a limit.
            if (ov8p_mod.close_event) SetEvent(ov8p_mod.close_event);
        }
        OV8P_ERROR("ov8p_main: Unsupported mode: %d!\n", 1);
        report(p, OV8P_ERROR, "ERROR : Unknown scheme");
        teardown(p, nullptr);
        return 0;
    }
    OV8P_DEBUG("Calling Orvana_Open...\n");
    void* h = nullptr;
    int rv = Orvana_Open(p->url, type, p->params, ov8p_req_comp, p, 3, -1, &h);
    if (rv == 0 && !p->closed.load()) p->handle.store(h);
    if (rv != 0) {
        OV8P_ERROR("ov8p_main: Orvana_Open returned: %d!\n", rv);
        if (rv == OV_NO_PLUGIN)
            report(p, OV8P_ERROR, "ERROR : Stream plugin not found!");
        else
            report_open_failure(p, rv, "");
        teardown(p, nullptr);
        return 0;
    }
    HANDLE open_event;
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        open_event = ov8p_mod.open_event;
    }
    // ov8p_stop sets this event too, with open_rv -1, so a stop ends the wait for an open that is
    // still pending.
    if (open_event) WaitForSingleObject(open_event, INFINITE);
    int open_rv;
    std::string open_text;
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        open_rv = ov8p_mod.open_rv;
        open_text = ov8p_mod.open_text;
    }
    if (open_rv != 0) {
        OV8P_ERROR("ov8p_main: Orvana_Open returned: openrv:%d!\n", open_rv);
        // The file reader says "host not found" for an HTTP server whose name does not
        // resolve; the RTSP plugin passes the socket error's name on.
        const bool no_host =
            open_rv == OV_ERROR && (open_text.find("WSAHOST_NOT_FOUND") != std::string::npos ||
                                    open_text == "host not found");
        // The specific causes get their own sentence. After a stop the remaining case stays
        // silent: the -1 set by ov8p_stop is no failure to show the host.
        if (open_rv == OV_NOT_FOUND)
            report(p, OV8P_ERROR, ("ERROR : File not found! (" + url_shown(p->url) + ")").c_str());
        else if (no_host)
            report(p, OV8P_ERROR, ("ERROR : Server not found! (" + url_host(p->url) + ")").c_str());
        else if (!p->stop_requested.load())
            report_open_failure(p, open_rv, open_text);
        teardown(p, h);
        return 0;
    }
    // A clip whose pictures no renderer shows still plays its sound.
    if (set_video_window(p) != 0) OV8P_ERROR("ov8p_main: set_video_window failed.\n");
    OV8P_DEBUG("setting player state to play...");
    p->requested_state.store(OVIS_PLAY);
    set_player_state(h, OVIS_PLAY, -1.0);
    // The test stands at the end, so one pass of requests and polling takes place in any case.
    // Apart from the calls to the core, a request or a stop waits about 10 ms at most; poll limits
    // itself to one round per 500 ms.
    for (;;) {
        pass_request(p, h);
        poll(p, h);
        sleep_ms(10);
        if (p->stop_requested.load() || p->closed.load() || !p->handle.load()) break;
    }
    teardown(p, h);
    return 0;
}

char* copy_text(const char* s)
{
    size_t n = std::strlen(s);
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    if (out) std::memcpy(out, s, n + 1);
    return out;
}

} // namespace

void ov8p_clear_polled(void)
{
    ov8p_mod.play_time.store(0);
    ov8p_mod.last_poll.store(0);
    ov8p_mod.bandwidth.store(0.0);
    ov8p_mod.video_level.store(0);
    ov8p_mod.audio_level.store(0);
    std::lock_guard<std::mutex> lock(ov8p_mod.transport_mu);
    std::memset(ov8p_mod.transport, 0, sizeof(ov8p_mod.transport));
}

void ov8p_update_play_time(ov8p* p)
{
    void* handle = p->handle.load();
    std::string id;
    bool have_id;
    {
        std::lock_guard<std::mutex> lock(p->renderer_mu);
        have_id = p->renderer_id != nullptr;
        if (have_id) id = p->renderer_id;
    }
    int64_t t = 0;
    int size = 8;
    int rv = Orvana_GetPPParam(handle, have_id ? id.c_str() : nullptr, "playtime", &t, &size);
    // Two results change the value: success stores the time, a locked resource stores -1. After
    // any other error the last known time stays.
    if (rv == 0) {
        ov8p_mod.play_time.store(t);
    } else if (rv == OV_RESOURCE_LOCKED) {
        ov8p_mod.play_time.store(-1);
        OV8P_DEBUG("ov8p_main: _GetPPP(PLAY_TIME): OV_RESOURCE_LOCKED\n");
    }
}

// Splits the options at '&' and joins again those that pass, in their order.
// "a=1&rtp_buf_size=12x&b=2" comes out as "a=1&b=2"; an option without '=' passes unchecked.
std::string ov8p_bound_buffer_sizes(const std::string& params)
{
    std::string out;
    bool first = true;
    size_t pos = 0;
    for (;;) {
        size_t amp = params.find('&', pos);
        std::string pair =
            params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        // The key ends at '=' or at an index bracket, whichever comes first, so
        // "rtp_buf_size[0]=9" is checked under "rtp_buf_size" too. find gives npos for a missing
        // character, and min then takes the other position.
        std::string key = pair.substr(0, std::min(eq, pair.find('[')));
        bool keep = true;
        if (eq != std::string::npos && key.size() >= 9 &&
            key.compare(key.size() - 9, 9, "_buf_size") == 0) {
            const char* v = pair.c_str() + eq + 1;
            char* end = nullptr;
            // strtoll reports an overflow through errno but never resets it, so an old value would
            // refuse a good number.
            errno = 0;
            long long n = std::strtoll(v, &end, 10);
            keep = *v && !*end && errno == 0 && n >= OV8P_MIN_BUF_SIZE && n <= OV8P_MAX_BUF_SIZE;
            if (!keep)
                OV8P_ERROR("ov8p: option %s refused: buffer size out of range\n", pair.c_str());
        }
        if (keep) {
            if (!first) out += '&';
            out += pair;
            first = false;
        }
        if (amp == std::string::npos) return out;
        pos = amp + 1;
    }
}

const char* ov8p_stream_type(const char* url, int* status)
{
    if (std::strstr(url, "file://") || std::strstr(url, "http://")) {
        *status = OV8P_LOADING;
        return "aviReader";
    }
    if (std::strstr(url, "rtsp://") || std::strstr(url, "Opened - DRM File")) {
        *status = OV8P_CONNECTING;
        return "rtsp";
    }
    return nullptr;
}

int ov8p_init(void)
{
    for (const decoder_registration& d : k_decoders) {
        int ret = d.register_fn();
        if (ret != 0) OV8P_ASSERT_FAILED("!ret");
    }
    int ovrv = 0;
    ov_stream_plugin* rtsp = rtsp_get_plugin();
    ovrv = rtsp ? OrvanaRegisterStreamPlugin(rtsp) : OV_NO_MEM;
    if (ovrv != 0) OV8P_ASSERT_FAILED("!ovrv");
    const ov_stream_plugin* avi = aviReader_get_plugin();
    ovrv = avi ? OrvanaRegisterStreamPlugin(avi) : OV_NO_MEM;
    if (ovrv != 0) OV8P_ASSERT_FAILED("!ovrv");
    ov_player_plugin* dxa = dxa_pp_get_plugin();
    ovrv = dxa ? OrvanaRegisterPlayerPlugin(dxa) : OV_NO_MEM;
    dxa_pp_free_plugin(dxa);
    if (ovrv != 0) OV8P_ASSERT_FAILED("!ovrv");
    ov_player_plugin* avr = av_render_get_plugin();
    ovrv = avr ? OrvanaRegisterPlayerPlugin(avr) : OV_NO_MEM;
    dxa_pp_free_plugin(avr);
    if (ovrv != 0) OV8P_ASSERT_FAILED("!ovrv");
    return ovrv;
}

void ov8p_unregister_all(void)
{
    for (const decoder_registration& d : k_decoders) {
        int ret = d.unregister_fn();
        if (ret != 0) OV8P_ASSERT_FAILED("!ret");
    }
}

int ov8p_create(const char* url, const char* params, ov8p_done_cb done_cb, void* done_ctx,
                ov8p_status_cb status_cb, void* status_ctx, HWND window, ov8p** out)
{
    void* block = zel_calloc(1, sizeof(ov8p));
    // Runs before the parameters are checked, so a refused create starts a log file as well when
    // one is configured.
    ov8p_log_setup();
    if (!block || !done_cb || !status_cb || !out) {
        zel_free(block);
        return OV_INVALID_PARAMS;
    }
    ov8p* p = new (block) ov8p();
    p->status.store(OV8P_OPENING);
    p->params = copy_text(ov8p_bound_buffer_sizes(params ? params : "").c_str());
    if (!p->params) {
        OV8P_ASSERT_FAILED("ov8p->params");
        p->~ov8p();
        zel_free(p);
        return OV_INVALID_PARAMS;
    }
    p->url = copy_text(url ? url : "");
    if (!p->url) {
        OV8P_ASSERT_FAILED("ov8p->url");
        zel_free(p->params);
        p->~ov8p();
        zel_free(p);
        return OV_INVALID_PARAMS;
    }
    p->done_cb = done_cb;
    p->done_ctx = done_ctx;
    p->status_cb = status_cb;
    p->status_ctx = status_ctx;
    p->window = window;
    auto give_up = [p](int rv) {
        zel_free(p->url);
        zel_free(p->params);
        p->~ov8p();
        zel_free(p);
        return rv;
    };
    // The events, the open result and the polled values exist once per process: a second
    // player would take them from the one that runs.
    if (player_running()) {
        OV8P_ERROR("ov8p_create: another player runs in this process; refused\n");
        return give_up(OV_RESOURCE_LOCKED);
    }
    // The thread of the player before has called its done callback; let it finish. One
    // that does not is still ours to wait for later, so its handle is kept.
    if (ov8p_wait_player_thread(10000) != 0) {
        OV8P_ERROR("ov8p_create: the previous player thread has not ended; refused\n");
        return give_up(OV_RESOURCE_LOCKED);
    }
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        // Another create may have started its player meanwhile.
        if (ov8p_mod.live || ov8p_mod.thread) {
            OV8P_ERROR("ov8p_create: another player runs in this process; refused\n");
            return give_up(OV_RESOURCE_LOCKED);
        }
        // Claimed before the thread starts. Set afterwards, it could overwrite the NULL of a
        // player that had already ended and leave a freed record marked as live.
        ov8p_mod.live = p;
    }
    HANDLE hthrd = CreateThread(nullptr, 0, ov8p_main, p, 0, nullptr);
    if (!hthrd) {
        OV8P_ASSERT_FAILED("hthrd");
        {
            std::lock_guard<std::mutex> lock(ov8p_mod.mu);
            ov8p_mod.live = nullptr;
        }
        return give_up(OV_INVALID_PARAMS);
    }
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        ov8p_mod.thread = hthrd;
    }
    *out = p;
    return 0;
}

int ov8p_set_state(ov8p* p, int state, const ov_state_data* data)
{
    // Held to the end of the call: teardown clears live under the same lock before it frees the
    // record, so p stays usable here.
    std::lock_guard<std::mutex> live(ov8p_mod.mu);
    if (!is_live(p)) return OV_INVALID_PARAMS;
    std::lock_guard<std::mutex> lock(p->mailbox_mu);
    // One slot, not a queue: a second request within one pass of the loop replaces the first.
    if (data) {
        p->data = *data;
        p->requested_state.store(state);
        p->has_state_data.store(1);
    } else {
        p->has_state_data.store(0);
        p->requested_state.store(state);
    }
    p->change_requested = 1;
    return 0;
}

int ov8p_stop(ov8p* p)
{
    std::lock_guard<std::mutex> lock(ov8p_mod.mu);
    if (!is_live(p)) return OV_INVALID_PARAMS;
    p->stop_requested.store(1);
    // WAIT_TIMEOUT from a zero wait means the event is not set, so the open is still pending.
    // open_rv is written before the event is set, as ov8p_main reads it right after waking.
    if (ov8p_mod.open_event && WaitForSingleObject(ov8p_mod.open_event, 0) == WAIT_TIMEOUT) {
        OV8P_ERROR(
            "ov8p: stop requested but open has yet to complete. signaling open event to avoid "
            "possible hang.\n");
        ov8p_mod.open_rv = -1;
        SetEvent(ov8p_mod.open_event);
    }
    return 0;
}

int ov8p_wait_player_thread(unsigned ms)
{
    // An unload check and a create may both wait: the handle is read, waited on and closed
    // by one of them at a time, so neither waits on a handle the other has just closed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(ov8p_mod.mu);
    auto free_to_join = [] { return !ov8p_mod.joining; };
    if (ms == INFINITE)
        ov8p_mod.join_cv.wait(lock, free_to_join);
    else if (!ov8p_mod.join_cv.wait_until(lock, deadline, free_to_join))
        return OV_TIMEDOUT;
    // A running player's thread is its owner's to wait for, after its done callback.
    if (ov8p_mod.live) return OV_RESOURCE_LOCKED;
    HANDLE thread = ov8p_mod.thread;
    if (!thread) return 0;
    DWORD left = ms;
    if (ms != INFINITE) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The time spent waiting for another joiner comes off: of 10000 ms with 4000 gone, 6000
        // remain. A negative rest becomes 0, as a cast to DWORD would make it a huge wait.
        left = rest > 0 ? static_cast<DWORD>(rest) : 0;
    }
    ov8p_mod.joining = true;
    // The wait runs without the lock, so other host calls are not held up; joining keeps a second
    // caller away from the handle meanwhile.
    lock.unlock();
    const bool ended = WaitForSingleObject(thread, left) == WAIT_OBJECT_0;
    lock.lock();
    if (ended) {
        CloseHandle(thread);
        ov8p_mod.thread = nullptr;
    }
    ov8p_mod.joining = false;
    ov8p_mod.join_cv.notify_all();
    return ended ? 0 : OV_TIMEDOUT;
}

int ov8p_recording(ov8p*, const char*, int32_t, int32_t, const char*, int32_t)
{
    return -1;
}

void ov8p_set_auth_dir(const char* dir)
{
    std::lock_guard<std::mutex> lock(g_auth_dir_mu);
    // With no folder set here, read_auth_file_url falls back to the registry's authDir.
    g_auth_dir = dir ? dir : "";
}

int setAuthFileName(ov8p* p)
{
    if (p->auth_file) return -1;
    // The first option whose key is authFile; a key that merely ends in it does not count.
    const char* at = nullptr;
    for (const char* s = std::strstr(p->params, "authFile="); s;
         s = std::strstr(s + 1, "authFile=")) {
        // The comparison with the start comes first, since s[-1] would otherwise read before the
        // text. In "myauthFile=a.ov7&authFile=b.ov8" the first hit has 'y' before it and is passed
        // over; the name is "b.ov8".
        if (s == p->params || s[-1] == '&') {
            at = s;
            break;
        }
    }
    if (!at) return -1;
    const char* name = at + std::strlen("authFile=");
    size_t n = std::strcspn(name, "&");
    // A '=' inside the value would make it a further key of the options.
    if (std::memchr(name, '=', n)) return -1;
    p->auth_file = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    if (!p->auth_file) {
        OV8P_ERROR("ov8_player:parseAuthFile couldn't alloc %d bytes!\n", static_cast<int>(n));
        return -3;
    }
    std::memcpy(p->auth_file, name, n);
    p->auth_file[n] = 0;
    return 0;
}

int parseAuthFile(const char* name, char* url_out, int size)
{
    if (!name) return -2;
    // The first dot counts, not the last: "login.ov7" passes, while "/data/v1.2/login.ov7" has
    // "2/login.ov7" after its first dot and gives -1.
    const char* dot = std::strchr(name, '.');
    if (!dot || (std::strcmp(dot + 1, "ov7") != 0 && std::strcmp(dot + 1, "ov8") != 0)) return -1;
    return read_auth_file_url(name, url_out, size);
}

int read_auth_file_url(const char* name, char* url_out, int size)
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_auth_dir_mu);
        dir = g_auth_dir;
    }
    // A host that embeds the control reaches no call: it names the folder in the registry.
    char configured[OV8P_REGISTRY_VALUE_MAX];
    if (dir.empty() && read_registry_string(OV8P_REGISTRY_KEY, "authDir", configured) == 0)
        dir = configured;
    if (dir.empty() || !name || size < 1) return -1;
    // Only a regular file whose real path lies inside the configured folder is read.
    char* real_dir = realpath(dir.c_str(), nullptr);
    char* real_file = realpath(name, nullptr);
    bool inside = false;
    if (real_dir && real_file) {
        size_t n = std::strlen(real_dir);
        // The slash test keeps out a neighbour with the same beginning: for the folder "/srv/auth"
        // the file "/srv/authold/a.ov7" matches 9 characters but has 'o' next.
        inside = std::strncmp(real_file, real_dir, n) == 0 && real_file[n] == '/';
    }
    struct stat st;
    if (inside && (stat(real_file, &st) != 0 || !S_ISREG(st.st_mode))) inside = false;
    std::string path = real_file ? real_file : "";
    std::free(real_dir);
    std::free(real_file);
    if (!inside) {
        OV8P_ERROR("ov8_player: authentication file outside the allowed folder refused\n");
        return -1;
    }
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    long length = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
    if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0 || length > k_auth_file_max) {
        std::fclose(f);
        return -1;
    }
    char* text = static_cast<char*>(zel_malloc(static_cast<uint32_t>(length + 1)));
    if (!text) {
        std::fclose(f);
        return -3;
    }
    size_t got = std::fread(text, 1, static_cast<size_t>(length), f);
    std::fclose(f);
    text[got] = 0;
    size_t n = strnlen(text, got);
    const char* blank = static_cast<const char*>(std::memchr(text, ' ', n));
    if (blank) {
        n = static_cast<size_t>(blank - text);
    } else {
        // Without a blank the whole text is the URL: its line ends must not reach the request.
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    }
    int rv = 0;
    // The terminator needs a place as well: the 512 bytes of choose_type take a URL of up to 511
    // characters. A longer one gives -1 and leaves url_out untouched; it is not cut.
    if (n + 1 > static_cast<size_t>(size)) {
        rv = -1;
    } else {
        std::memcpy(url_out, text, n);
        url_out[n] = 0;
    }
    zel_free(text);
    return rv;
}
