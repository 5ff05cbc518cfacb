// Opening and closing handles, the handle thread and the table of live handles.
#include "orvana/orvana.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvana/orvana_handle_table.h"
#include "orvana/orvana_log.h"
#include "orvana/orvana_state.h"
#include "orvana/plugin_registry.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_mutex.h"
#include "zel_util/zel_string.h"

// --- live handles ---
//
// The application holds an opaque id, never a pointer, and ids are never reused: a call
// with the id of a handle that is gone finds nothing and cannot reach freed memory. Every
// public call holds a reference while it works; the handle thread takes the id out of the
// table when it tears the handle down and frees the record only when no call holds it, so
// the handle mutex is never destroyed while someone waits on it.

namespace {

struct table_entry {
    ovstate* handle;
    int refs;
    bool gone; // teardown started: no new references
};

std::mutex table_lock;
std::condition_variable table_idle;
std::unordered_map<uintptr_t, table_entry>& table()
{
    static std::unordered_map<uintptr_t, table_entry> entries;
    return entries;
}
uintptr_t next_id = 0x0ba0;

void table_insert(ovstate* h)
{
    std::lock_guard<std::mutex> lock(table_lock);
    next_id += 0x10;
    h->id = next_id;
    table()[h->id] = table_entry{h, 0, false};
}

// Stops new references and waits until every call that holds one has returned.
void table_retire(ovstate* h)
{
    if (!h->id) return;
    std::unique_lock<std::mutex> lock(table_lock);
    auto it = table().find(h->id);
    if (it == table().end()) return;
    it->second.gone = true;
    table_idle.wait(lock, [&] { return table().find(h->id)->second.refs == 0; });
    table().erase(h->id);
}

// Handle threads started and not yet seen to have returned, by the id of their handle.
struct handle_thread {
    uintptr_t id;
    HANDLE thread;
};
std::mutex threads_lock;
std::vector<handle_thread>& threads()
{
    static std::vector<handle_thread> list;
    return list;
}

void keep_thread(uintptr_t id, HANDLE thread)
{
    std::lock_guard<std::mutex> lock(threads_lock);
    std::vector<handle_thread>& list = threads();
    for (size_t i = 0; i < list.size();) {
        if (WaitForSingleObject(list[i].thread, 0) == WAIT_OBJECT_0) {
            CloseHandle(list[i].thread);
            list[i] = list.back();
            list.pop_back();
        } else {
            ++i;
        }
    }
    list.push_back(handle_thread{id, thread});
}

} // namespace

int Orvana_WaitHandleThreads(unsigned ms)
{
    std::lock_guard<std::mutex> lock(threads_lock);
    std::vector<handle_thread>& list = threads();
    while (!list.empty()) {
        if (WaitForSingleObject(list.back().thread, ms) != WAIT_OBJECT_0) return OV_TIMEDOUT;
        CloseHandle(list.back().thread);
        list.pop_back();
    }
    return OV_OK;
}

int Orvana_WaitHandleThread(void* handle, unsigned ms)
{
    std::lock_guard<std::mutex> lock(threads_lock);
    std::vector<handle_thread>& list = threads();
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != reinterpret_cast<uintptr_t>(handle)) continue;
        if (WaitForSingleObject(list[i].thread, ms) != WAIT_OBJECT_0) return OV_TIMEDOUT;
        CloseHandle(list[i].thread);
        list[i] = list.back();
        list.pop_back();
        return OV_OK;
    }
    return OV_OK;
}

ovstate* orvana_handle_acquire(void* handle)
{
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(table_lock);
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == table().end() || it->second.gone) return nullptr;
    it->second.refs++;
    return it->second.handle;
}

void orvana_handle_release(ovstate* h)
{
    std::lock_guard<std::mutex> lock(table_lock);
    auto it = table().find(h->id);
    if (it == table().end()) return;
    if (--it->second.refs == 0 && it->second.gone) table_idle.notify_all();
}

// Takes the handle's mutex and refuses a closing handle; fn runs with the mutex held.
int orvana_with_handle(void* handle, const char* lock_error, int (*fn)(ovstate*, void*), void* arg)
{
    orvana_handle_ref ref(handle);
    ovstate* h = ref.get();
    if (!h) return OV_INVALID_PARAMS;
    if (zel_util_lock_mutex(&h->mutex, -1) != 0) {
        if (lock_error) OVCORE_ERROR("%s", lock_error);
        return OV_ERROR;
    }
    int rv = (h->flags & OVF_CLOSING) ? OV_INVALID_PARAMS : fn(h, arg);
    zel_util_unlock_mutex(&h->mutex);
    return rv;
}

// --- URLs ---

char* orvana_masked_url(const char* url)
{
    if (!url) return nullptr;
    size_t len = strlen(url);
    const char* auth = strstr(url, "://");
    auth = auth ? auth + 3 : url;
    const char* auth_end = auth + strcspn(auth, "/?#");
    const char* at = nullptr;
    for (const char* p = auth; p < auth_end; ++p)
        if (*p == '@') at = p;
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(len + 4)));
    if (!out) return nullptr;
    if (!at) {
        memcpy(out, url, len + 1);
        return out;
    }
    size_t head = static_cast<size_t>(auth - url);
    memcpy(out, url, head);
    memcpy(out + head, "***", 3);
    memcpy(out + head + 3, at, len - static_cast<size_t>(at - url) + 1);
    return out;
}

int orvana_split_uri(const char* uri, const char* options, char** url_out, char** options_out)
{
    *url_out = nullptr;
    *options_out = nullptr;
    const char* query = strchr(uri, '?');
    const char* key = query ? strstr(query, "ovopts=") : nullptr;
    const char* moved_begin = nullptr;
    const char* moved_end = nullptr;
    const char* value = nullptr;
    size_t value_len = 0;
    if (key) {
        value = key + 7;
        const char* amp = strchr(value, '&');
        if (!amp) {
            // The "?" or "&" that introduces the key goes with it.
            moved_begin = key - 1;
            moved_end = uri + strlen(uri);
            value_len = strlen(value);
        } else {
            moved_begin = key;
            moved_end = amp + 1;
            value_len = static_cast<size_t>(amp + 1 - value);
        }
    }
    size_t uri_len = strlen(uri);
    size_t opt_len = options ? strlen(options) : 0;
    size_t url_len = key ? uri_len - static_cast<size_t>(moved_end - moved_begin) : uri_len;
    char* url = static_cast<char*>(zel_malloc(static_cast<uint32_t>(url_len + 1)));
    char* opts = static_cast<char*>(
        zel_malloc(static_cast<uint32_t>(opt_len + (key ? 1 + value_len : 0) + 1)));
    if (!url || !opts) {
        zel_free(url);
        zel_free(opts);
        return OV_NO_MEM;
    }
    if (key) {
        size_t head = static_cast<size_t>(moved_begin - uri);
        memcpy(url, uri, head);
        memcpy(url + head, moved_end, uri_len - static_cast<size_t>(moved_end - uri) + 1);
    } else {
        memcpy(url, uri, uri_len + 1);
    }
    if (opt_len) memcpy(opts, options, opt_len);
    size_t n = opt_len;
    if (key) {
        opts[n++] = '&';
        for (size_t i = 0; i < value_len; ++i) opts[n++] = value[i] == ',' ? '&' : value[i];
    }
    opts[n] = '\0';
    *url_out = url;
    *options_out = opts;
    return OV_OK;
}

// --- creation and destruction ---

int Orvana_Create(ovstate** out)
{
    if (!out) return OV_INVALID_PARAMS;
    *out = nullptr;
    ovstate* h = static_cast<ovstate*>(zel_calloc(1, sizeof(ovstate)));
    if (!h) {
        OVCORE_ERROR("Orvana_Create: error allocating orvana handle, %d bytes\n",
                     static_cast<int>(sizeof(ovstate)));
        return OV_NO_MEM;
    }
    int rv = zel_util_create_mutex(&h->mutex);
    if (rv != 0) {
        ZEL_ASSERT(!rv);
        zel_free(h);
        return rv;
    }
    *out = h;
    return OV_OK;
}

void Orvana_Destroy(ovstate* h, int cause)
{
    if (!h) return;
    ov_callback cb = h->cb;
    void* ctx = h->ctx;
    OVCORE_DEBUG("Orvana_Destroy: calling close on stream plugin and player; cause:%d\n", cause);
    // A source that ended the play on an error (a lost server, a payload it cannot read)
    // may have let the buffered media play out first: the handle still ends as a failure,
    // with the source's sentence.
    char end_error[160] = {};
    if (h->stream_instance && h->stream_plugin && h->stream_plugin->get_param) {
        int size = static_cast<int>(sizeof(end_error));
        if (h->stream_plugin->get_param(h->stream_instance, "end-error", end_error, &size) != OV_OK)
            end_error[0] = 0;
        end_error[sizeof(end_error) - 1] = 0;
        if (end_error[0]) {
            OVCORE_ERROR("Orvana_Destroy: the source ended the play: %s\n", end_error);
            if (cause >= 0) cause = OV_ERROR;
        }
    }
    if (h->stream_instance && h->stream_plugin && h->stream_plugin->close)
        h->stream_plugin->close(h->stream_instance, SP_RequestComplete, h);
    if (h->player_open) ovplayer_close(&h->player);
    // Calls that got in before the closing flag was set may still wait on the mutex.
    table_retire(h);
    if (zel_util_lock_mutex(&h->mutex, -1) != 0) {
        OVCORE_ERROR("Orvana_Destroy: error locking mutex on shutdown!\n");
        return;
    }
    OVCORE_DEBUG("Orvana_Destroy: close calls complete, freeing resources\n");
    zel_free(h->url);
    zel_free(h->options);
    if (h->stream_plugin) {
        free_stream_plugin(h->stream_plugin);
        zel_free(h->stream_plugin);
    }
    zel_free(h->renderer_ids);
    h->url = h->options = h->renderer_ids = nullptr;
    h->stream_plugin = nullptr;
    h->stream_instance = nullptr;
    h->stream_open = 0;
    h->player_open = 0;
    zel_util_unlock_mutex(&h->mutex);
    zel_util_destroy_mutex(&h->mutex);
    zel_free(h);
    if (cb) cb(ctx, CLOSE_CB, cause, 0, end_error[0] ? end_error : nullptr);
}

// --- log levels ---

// The socket layer's level setter, reached only when that layer is linked in: the core
// itself does not depend on it.
void zel_net_set_loglevel(int level) __attribute__((weak));

int orvana_set_log_level(ovstate* h, int level, int modules)
{
    if (!h || level < 0) return OV_INVALID_PARAMS;
    if (modules & OVLOG_CORE) {
        // Written only on a change: handle threads read the level unlocked.
        if (orvana_loglevel != level) orvana_loglevel = level;
        ovplayer_set_loglevel(level);
    }
    if (modules & OVLOG_UTIL) zel_util_set_loglevel(level);
    if ((modules & OVLOG_NET) && zel_net_set_loglevel) zel_net_set_loglevel(level);
    if (modules & OVLOG_SP) {
        if (zel_util_lock_mutex(&h->mutex, -1) != 0) return OV_ERROR;
        h->sp_loglevel = level;
        if (h->stream_open && !(h->flags & OVF_CLOSING) && h->stream_plugin->set_param) {
            int rv = h->stream_plugin->set_param(h->stream_instance, "loglevel", &level, 4);
            ZEL_ASSERT(!rv);
        }
        zel_util_unlock_mutex(&h->mutex);
    }
    return OV_OK;
}

static int set_log_level_locked(ovstate* h, void* arg)
{
    const int* a = static_cast<const int*>(arg);
    return orvana_set_log_level(h, a[0], a[1]);
}

int Orvana_SetLogLevel(void* handle, int level, int modules)
{
    if (level < 0) return OV_INVALID_PARAMS;
    int args[2] = {level, modules};
    return orvana_with_handle(handle, nullptr, set_log_level_locked, args);
}

// --- open and close ---

int Orvana_Open(const char* uri, const char* type, const char* options, ov_callback cb, void* ctx,
                int loglevel, int modules, void** handle_out)
{
    ovstate* h = nullptr;
    char* url = nullptr;
    char* opts = nullptr;
    parsed_url parsed;
    memset(&parsed, 0, sizeof(parsed));
    int rv = OV_OK;
    if (orvana_loglevel >= ZELLOG_INFO) {
        char* masked = orvana_masked_url(uri);
        zel_log_info(
            "Orvana v%s: _Open:\n  uri: %s\n  type: %s\n  options: %s\n  loglevel:%d modules:%x\n",
            ORVANA_VERSION, masked ? masked : "(null)", type ? type : "(null)",
            options ? options : "(null)", loglevel, modules);
        zel_free(masked);
    }
    if (!handle_out || !cb) {
        rv = OV_INVALID_PARAMS;
        goto failed;
    }
    if (!orvana_have_stream_plugins()) {
        OVCORE_ERROR("Orvana_Open: No plugins have been loaded!\n");
        rv = OV_INVALID_PARAMS;
        goto failed;
    }
    if (!uri || strlen(uri) > ORVANA_MAX_URL_LENGTH) {
        OVCORE_ERROR("Orvana_Open: url missing or longer than %d characters\n",
                     ORVANA_MAX_URL_LENGTH);
        rv = OV_INVALID_PARAMS;
        goto failed;
    }
    // A line break would end a protocol request line early and let the URL add its own.
    if (strpbrk(uri, "\r\n")) {
        OVCORE_ERROR("Orvana_Open: url contains a line break; refused\n");
        rv = OV_INVALID_PARAMS;
        goto failed;
    }
    rv = Orvana_Create(&h);
    if (rv != OV_OK) {
        OVCORE_ERROR("Orvana_Open: error creating orvana handle, rv:%d\n", rv);
        goto failed;
    }
    {
        int ovrv = orvana_set_log_level(h, loglevel, modules);
        ZEL_ASSERT(!ovrv);
    }
    rv = parse_url(uri, &parsed);
    if (rv != OV_OK) {
        char* masked = orvana_masked_url(uri);
        OVCORE_ERROR("Orvana_Open: Error parsing url:%s|||rv:%d\n", masked ? masked : "", rv);
        zel_free(masked);
        goto failed;
    }
    rv = orvana_split_uri(uri, options, &url, &opts);
    if (rv != OV_OK) goto failed;
    h->stream_plugin = static_cast<ov_stream_plugin*>(zel_calloc(1, sizeof(ov_stream_plugin)));
    if (!h->stream_plugin) {
        rv = OV_NO_MEM;
        goto failed;
    }
    {
        const ov_stream_plugin* sp = find_stream_plugin(type, parsed.scheme);
        if (!sp) {
            rv = OV_NO_PLUGIN;
            goto failed;
        }
        rv = copy_stream_plugin(h->stream_plugin, sp);
        if (rv != OV_OK) {
            OVCORE_ERROR("Orvana_Open: Error copying stream plugin, destroying session.\n");
            goto failed;
        }
    }
    h->eof_behavior = 1;
    h->empty_behavior = 1;
    h->needed_completions = 2;
    h->curr_state = OVIS_STOP;
    h->requested = OVIS_STOP;
    h->flags = OVF_AWAIT_BUFFERING;
    h->state_data.scale = 1;
    h->prev_scale = 1;
    h->cb = cb;
    h->ctx = ctx;
    h->options = opts;
    opts = nullptr;
    h->url = replace_char(url, ' ', "%20");
    if (!h->url) {
        zel_free(url);
        url = nullptr;
        rv = OV_NO_MEM;
        goto failed;
    }
    url = nullptr;
    parse_handle_options(h, h->options);
    table_insert(h);
    *handle_out = reinterpret_cast<void*>(h->id);
    {
        // The thread may free the record before CreateThread returns.
        uintptr_t id = h->id;
        HANDLE thread = CreateThread(nullptr, 0, plugin_control, h, 0, nullptr);
        if (!thread) {
            OVCORE_ERROR("Orvana_Open: error starting the handle thread\n");
            rv = OV_ERROR;
            goto failed;
        }
        keep_thread(id, thread);
    }
    free_url(&parsed);
    return OV_OK;

failed:
    free_url(&parsed);
    zel_free(url);
    zel_free(opts);
    if (h) {
        h->cb = nullptr;
        Orvana_Destroy(h, rv);
    }
    if (handle_out) *handle_out = nullptr;
    if (cb) {
        cb(ctx, OPEN_CB, rv, 0, nullptr);
        cb(ctx, CLOSE_CB, rv, 0, nullptr);
    }
    return rv;
}

static int close_locked(ovstate* h, void*)
{
    int rv = set_internal_state(h, OVIS_STOP, nullptr);
    ZEL_ASSERT(!rv);
    return rv;
}

int Orvana_Close(void* handle)
{
    return orvana_with_handle(handle, "Orvana_Close: error locking mutex\n", close_locked, nullptr);
}

// --- the handle thread ---

DWORD plugin_control(LPVOID arg)
{
    ovstate* h = static_cast<ovstate*>(arg);
    int rv = OV_OK;
    if (!h || !h->stream_plugin) {
        rv = OV_INVALID_PARAMS;
        Orvana_Destroy(h, rv);
        return 0;
    }
    if (zel_util_lock_mutex(&h->mutex, -1) != 0) {
        ZEL_ASSERT(!"ret");
        rv = OV_INVALID_PARAMS;
    } else {
        // An open that completes inside the call replaces h->options (tagged options);
        // the plugin's argument must stay valid until the call returns.
        std::string options(h->options);
        rv = h->stream_plugin->open(h->url, options.c_str(), SP_RequestComplete, h, h->sp_loglevel,
                                    &h->stream_instance);
        bool opened_player = false;
        bool done = rv < 0 || ((h->flags & OVF_CLOSING) && h->curr_state == OVIS_STOP);
        zel_util_unlock_mutex(&h->mutex);
        while (!done) {
            uint8_t idle = 0;
            bool locked = zel_util_lock_mutex(&h->mutex, -1) == 0;
            if (!locked) ZEL_ASSERT(!"ret");
            int srv = handle_state_data(h);
            ZEL_ASSERT(!srv);
            rv = h->stream_plugin->update(h->stream_instance);
            if (!opened_player && h->stream_open && (rv == OV_OK || rv == OV_DONE)) {
                opened_player = true;
                OVCORE_DEBUG("plugin control: splugin open successful, opening player\n");
                char* data_format = h->stream_plugin->get_data_format(h->stream_instance);
                ZEL_ASSERT(data_format);
                rv = ovplayer_open(&h->player, h->options, data_format, Player_RequestComplete, h);
                // Streams no plugin takes are bad input, already reported to the application.
                if (rv == OV_NO_PLUGIN)
                    OVCORE_ERROR("plugin control: no player plugin takes the streams: %s\n",
                                 data_format ? data_format : "");
                else
                    ZEL_ASSERT(!rv);
                zel_free(data_format);
            }
            if ((rv == OV_OK || rv == OV_DONE) && h->player_open)
                rv = ovplayer_update(&h->player, &idle);
            // Before the chains exist a turn only takes the stream plugin's open on a slice:
            // the lock is let go for a while, or a caller waiting for it is outrun each turn.
            if (!h->player_open) idle = 1;
            rv = process_update_result(h, rv);
            done = !locked || rv < 0 || ((h->flags & OVF_CLOSING) && h->curr_state == OVIS_STOP);
            if (locked) zel_util_unlock_mutex(&h->mutex);
            Sleep(idle ? 1 : 0);
        }
    }
    // Public calls are refused from here on, before the plugins are closed without the lock.
    if (zel_util_lock_mutex(&h->mutex, -1) == 0) {
        OVCORE_DEBUG("plugin_control: rv:%d, curr_state:%d\n", rv, h->curr_state);
        if (h->curr_state != OVIS_STOP) set_internal_state(h, OVIS_STOP, nullptr);
        h->flags |= OVF_CLOSING;
        zel_util_unlock_mutex(&h->mutex);
    }
    Orvana_Destroy(h, rv);
    return 0;
}
