// Log set-up from the registry; see ov8_log.h.
#include "ov8app/ov8_log.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "mq6_decoder/mq6_adapter.h"
#include "platform/win_registry.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

// Writes the engine's log records and failed assertions to a dated file, as the registry settings
// ask. A set-up reads the folder and the command text, derives the level, creates the file and
// only then puts the file's callbacks into the engine's hook slots. Those callbacks first pass the
// record to the hook found earlier, then append to the file by name. The hook bookkeeping sits
// under g_hooks_mu, the file name under g_name_mu and the level is atomic, because callbacks may
// run while a new set-up switches files.
std::atomic<int> ov8p_loglevel{0};

namespace {

// The file name is replaced by a set-up while other threads' hooks append to it.
std::mutex g_name_mu;
char g_log_file[1024];

std::string current_file()
{
    std::lock_guard<std::mutex> lock(g_name_mu);
    return g_log_file;
}

// The hooks in force before this module installed its own: a program's own hook keeps
// getting every record beside the log file, and gets its place back when the module unloads.
std::mutex g_hooks_mu;
zel_log_hook g_earlier_log = nullptr;
void* g_earlier_log_ctx = nullptr;
zel_assert_hook g_earlier_assert = nullptr;
void* g_earlier_assert_ctx = nullptr;

// Either of this module's log hooks counts as its own. Without this test a second set-up would
// store ov8p_log_cb as the earlier hook, and the callback would then call itself without end.
bool is_own_log_hook(zel_log_hook h)
{
    return h == ov8p_log_cb || h == ov8p_quiet_log_cb;
}

// Hook and context are read under one lock so that they belong together. The caller runs the hook
// after the lock is released, so a hook that leads back to g_hooks_mu does not block on it.
zel_log_hook earlier_log_hook(void** ctx)
{
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    *ctx = g_earlier_log_ctx;
    return g_earlier_log;
}

zel_assert_hook earlier_assert_hook(void** ctx)
{
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    *ctx = g_earlier_assert_ctx;
    return g_earlier_assert;
}

void install_log_hook(zel_log_hook fn)
{
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    void* ctx = nullptr;
    zel_log_hook now = zel_log_get_hook(&ctx);
    // Remembers the present hook only when it is foreign: replacing the quiet hook by ov8p_log_cb
    // leaves the earlier pair as it was.
    if (!is_own_log_hook(now)) {
        g_earlier_log = now;
        g_earlier_log_ctx = ctx;
    }
    zel_log_set_hook(fn, nullptr);
}

void install_assert_hook()
{
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    void* ctx = nullptr;
    zel_assert_hook now = zel_util_get_assert_callback(&ctx);
    if (now != ov8p_assert_cb) {
        g_earlier_assert = now;
        g_earlier_assert_ctx = ctx;
    }
    zel_util_set_assert_callback(ov8p_assert_cb, nullptr);
}

const char* level_name(int level)
{
    switch (level) {
    case 1: return "ZELLOG_ERROR";
    case 2: return "ZELLOG_INFO";
    case 3: return "ZELLOG_DEBUG";
    case 4: return "ZELLOG_TRACE";
    default: return "unknown level";
    }
}

} // namespace

// Asks for the size first, then reads into a heap buffer. out is an empty string on every failure,
// and a value that is no REG_SZ, is empty or exceeds the maximum gives -2.
int read_registry_string(const char* subkey, const char* value, char* out)
{
    out[0] = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -2;
    int rv = -2;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ && size > 0 && size <= OV8P_REGISTRY_VALUE_MAX) {
        // One byte more than the value: stored text need not end in a zero, and buf[got] must have
        // a place even when got equals size.
        char* buf = static_cast<char*>(zel_malloc(size + 1));
        if (buf) {
            DWORD got = size;
            if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &got) ==
                    ERROR_SUCCESS &&
                got <= size) {
                buf[got] = 0;
                // Terminated within the value's own size, which is at most the out buffer's.
                size_t n = strnlen(buf, got);
                // A full 512-byte value without a terminator gives n = 512; cutting it to 511
                // leaves out[511] for the zero.
                if (n >= OV8P_REGISTRY_VALUE_MAX) n = OV8P_REGISTRY_VALUE_MAX - 1;
                std::memcpy(out, buf, n);
                out[n] = 0;
                rv = 0;
            }
            zel_free(buf);
        }
    }
    RegCloseKey(key);
    return rv;
}

int make_directories(const char* path)
{
    char* work = zel_strdup(path);
    if (!work) return 0;
    int rv = 0;
    // Every level after the root; one that exists already is fine.
    for (char* p = std::strchr(work + 1, '/'); p; p = std::strchr(p + 1, '/')) {
        // Cuts the path just after this slash, makes that folder and puts the character back:
        // "/var/log/ov8/" gives "/var/", "/var/log/" and "/var/log/ov8/" in turn. Text after the
        // last slash is not created.
        char keep = p[1];
        p[1] = 0;
        if (mkdir(work, 0777) != 0 && errno != EEXIST) {
            rv = -1;
            p[1] = keep;
            break;
        }
        p[1] = keep;
    }
    zel_free(work);
    return rv;
}

int get_log_dir(char* out)
{
    if (read_registry_string(OV8P_REGISTRY_KEY, "logDir", out) != 0) return -2;
    size_t n = std::strlen(out);
    if (n == 0 || out[n - 1] != '/') {
        // A slash and a zero must both fit: 510 characters still work, 511 are refused.
        if (n + 1 >= OV8P_REGISTRY_VALUE_MAX) return -2;
        out[n] = '/';
        out[n + 1] = 0;
    }
    return make_directories(out) == 0 ? 0 : -2;
}

int get_control_command(char* out)
{
    return read_registry_string(OV8P_REGISTRY_KEY, "controlCommandStr", out);
}

// The most detailed keyword wins, whatever the order in the text: "errorlog debuglog" gives
// ZELLOG_DEBUG. With no keyword the level stays as it was, even if an earlier player start set it.
void ov8p_log_level_from_cmd(const char* command)
{
    if (util_stristr(command, "tracelog"))
        ov8p_loglevel.store(ZELLOG_TRACE);
    else if (util_stristr(command, "debuglog") || util_stristr(command, "templog"))
        ov8p_loglevel.store(ZELLOG_DEBUG);
    else if (util_stristr(command, "infolog"))
        ov8p_loglevel.store(ZELLOG_INFO);
    else if (util_stristr(command, "errorlog"))
        ov8p_loglevel.store(ZELLOG_ERROR);
}

const char* ov8p_log_file_name(void)
{
    thread_local std::string copy;
    copy = current_file();
    return copy.c_str();
}

const char* log_timestamp(char* buf, int size)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm utc;
    if (!gmtime_r(&secs, &utc)) {
        util_snprintf(buf, size, "Date Not Available");
        return buf;
    }
    unsigned short ms = static_cast<unsigned short>(tv.tv_usec / 1000);
    util_snprintf(buf, size, "%.2d:%.2d:%.2d.%.3hu", utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return buf;
}

int ov8p_log_cb(void*, int level, const char* fmt, va_list args)
{
    // The program's hook filters by its own level, not by the log file's.
    void* earlier_ctx = nullptr;
    if (zel_log_hook earlier = earlier_log_hook(&earlier_ctx)) {
        // A va_list can be walked only once, and the file still needs args below, so the earlier
        // hook gets a copy.
        va_list copy;
        va_copy(copy, args);
        earlier(earlier_ctx, level, fmt, copy);
        va_end(copy);
    }
    if (level > ov8p_loglevel.load()) return 0;
    // The file is opened and closed for each record, so a new name takes effect at the next one
    // and no handle is shared between threads.
    std::string name = current_file();
    FILE* f = std::fopen(name.c_str(), "a");
    if (!f) return 0;
    char stamp[80];
    std::fprintf(f, "%s::", log_timestamp(stamp, sizeof(stamp)));
    std::vfprintf(f, fmt, args);
    std::fclose(f);
    return 0;
}

int ov8p_assert_cb(void*, const char* expr, const char* file, int line)
{
    void* earlier_ctx = nullptr;
    if (zel_assert_hook earlier = earlier_assert_hook(&earlier_ctx))
        earlier(earlier_ctx, expr, file, line);
    if (ov8p_loglevel.load() < 1) return 0;
    std::string name = current_file();
    FILE* f = std::fopen(name.c_str(), "a");
    if (!f) return 0;
    std::fprintf(f, "\n[assertion failed]:\n    file: %s\n    line: %d\n    Expression: %s\n\n",
                 file, line, expr);
    std::fclose(f);
    return 0;
}

int ov8p_quiet_log_cb(void*, int level, const char* fmt, va_list args)
{
    if (level > ZELLOG_ERROR) return 0;
    std::vfprintf(stderr, fmt, args);
    std::fflush(stderr);
    return 0;
}

void ov8p_log_attach(void)
{
    if (!zel_log_get_hook(nullptr)) install_log_hook(ov8p_quiet_log_cb);
}

void ov8p_log_detach(void)
{
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    // Only slots that still hold this module's functions are put back; a hook somebody installed
    // later stays.
    if (is_own_log_hook(zel_log_get_hook(nullptr)))
        zel_log_set_hook(g_earlier_log, g_earlier_log_ctx);
    if (zel_util_get_assert_callback(nullptr) == ov8p_assert_cb)
        zel_util_set_assert_callback(g_earlier_assert, g_earlier_assert_ctx);
}

void ov8p_log_setup(void)
{
    char dir[OV8P_REGISTRY_VALUE_MAX + 2];
    char command[OV8P_REGISTRY_VALUE_MAX];
    bool have_dir = get_log_dir(dir) == 0;
    // The MQ6 decoder's bad-frames statistics go beside the log whenever there is a folder.
    mq6dxv_set_log_folder(have_dir ? dir : nullptr);
    if (!have_dir || get_control_command(command) != 0) return;
    ov8p_log_level_from_cmd(command);
    int level = ov8p_loglevel.load();
    if (level <= 0) return;
    time_t now = std::time(nullptr);
    struct tm local;
    // Zeroed fields still give a usable name part: 1900-01-00-00h00m00s.
    if (!localtime_r(&now, &local)) std::memset(&local, 0, sizeof(local));
    char stamp[64];
    util_snprintf(stamp, sizeof(stamp), "%d-%02d-%02d-%02dh%02dm%02ds", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_name_mu);
        util_snprintf(g_log_file, sizeof(g_log_file), "%s%s-ov8.log", dir, stamp);
        name = g_log_file;
    }
    // Appended, not emptied: a second start within the same second (in this process or
    // another one) keeps the records of the first under the same name.
    FILE* f = std::fopen(name.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "LogStarted: %s\n", stamp);
    std::fprintf(f, "Log level:%d, %s\n", level, level_name(level));
    std::fclose(f);
    // Comes after the header lines, so that no record from a newly installed hook precedes them.
    // The version record below then goes through this hook into the file.
    install_log_hook(ov8p_log_cb);
    install_assert_hook();
    if (level >= ZELLOG_INFO)
        zel_log_info("zel_mem: hdr version:%s lib version:%x\n\n", "2.2.1.3",
                     zel_mem_get_version());
}
