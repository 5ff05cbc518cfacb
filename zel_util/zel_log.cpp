/*
 * Funnels four variadic printers into one function that hands the unexpanded format and arguments
 * to the installed hook, or else writes the text to standard error. The assertion report follows
 * the same pattern with a hook and context of its own. Each hook and its context are separate
 * atomics, so the setters store the context first and the callers load the hook first: a thread
 * that sees a newly installed hook then finds its context, or a later one, already stored.
 */
#include "zel_util/zel_log.h"

#include <cstdio>

#include "zel_util/zel_buffer.h"

std::atomic<int> zel_util_loglevel{ZELLOG_NONE};

namespace {

std::atomic<zel_log_hook> log_hook{nullptr};
std::atomic<void*> log_ctx{nullptr};
std::atomic<zel_assert_hook> assert_hook{nullptr};
std::atomic<void*> assert_ctx{nullptr};

void print(int level, const char* format, va_list args)
{
    // One load into a local: a removal by another thread between the test and the call cannot make
    // the call go through NULL.
    zel_log_hook hook = log_hook.load();
    if (hook) {
        hook(log_ctx.load(), level, format, args);
        return;
    }
    std::vfprintf(stderr, format, args);
    std::fflush(stderr);
}

} // namespace

// Only the variadic function itself can open its arguments, so each printer has its own va_start
// and va_end. The list is walked once; a hook that needs it twice must va_copy it.
#define ZEL_PRINTER(name, level)                                                                   \
    void name(const char* format, ...)                                                             \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        print(level, format, args);                                                                \
        va_end(args);                                                                              \
    }

ZEL_PRINTER(zel_log_error, ZELLOG_ERROR)
ZEL_PRINTER(zel_log_info, ZELLOG_INFO)
ZEL_PRINTER(zel_log_debug, ZELLOG_DEBUG)
ZEL_PRINTER(zel_log_trace, ZELLOG_TRACE)

void zel_log_set_hook(zel_log_hook fn, void* ctx)
{
    log_ctx.store(ctx);
    log_hook.store(fn);
}

zel_log_hook zel_log_get_hook(void** ctx)
{
    if (ctx) *ctx = log_ctx.load();
    return log_hook.load();
}

void zel_util_set_loglevel(int level)
{
    zel_util_loglevel = level;
    // This passes the level on to the circular buffer too.
    zel_buffer_set_loglevel(level);
}

void zel_util_assert(const char* expression, const char* file, int line)
{
    zel_assert_hook hook = assert_hook.load();
    if (hook) {
        hook(assert_ctx.load(), expression, file, line);
        return;
    }
    // NULL texts become "", since %s with a NULL pointer is undefined.
    std::fprintf(stderr,
                 "\n[assertion failed]:\n    file: %s\n    line: %d\n    Expression: %s\n\n",
                 file ? file : "", line, expression ? expression : "");
    std::fflush(stderr);
}

void zel_util_set_assert_callback(zel_assert_hook fn, void* ctx)
{
    assert_ctx.store(ctx);
    assert_hook.store(fn);
}

zel_assert_hook zel_util_get_assert_callback(void** ctx)
{
    if (ctx) *ctx = assert_ctx.load();
    return assert_hook.load();
}
