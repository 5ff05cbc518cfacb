// Log printers and the assertion report, each with one process-wide hook. The printers do
// not filter: every module keeps its own level and tests it before printing.
#pragma once

#include <atomic>
#include <cstdarg>

#define ZELLOG_NONE 0
#define ZELLOG_ERROR 1
#define ZELLOG_INFO 2
#define ZELLOG_DEBUG 3
#define ZELLOG_TRACE 4

typedef int (*zel_log_hook)(void* ctx, int level, const char* format, va_list args);
typedef int (*zel_assert_hook)(void* ctx, const char* expression, const char* file, int line);

// Pass (hook context, level, format, arguments) to the installed hook; without one the
// formatted text goes to the standard error stream, which is then flushed.
void zel_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void zel_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void zel_log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void zel_log_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs the log hook for the whole process; NULL removes it.
void zel_log_set_hook(zel_log_hook fn, void* ctx);
// The log hook installed now (NULL for none) and its context, so that a module that
// installs its own can give the earlier one back before it unloads.
zel_log_hook zel_log_get_hook(void** ctx);

// The utility layer's own level (initially ZELLOG_NONE). Atomic, since any thread may
// change a level while others print.
extern std::atomic<int> zel_util_loglevel;

// Sets the utility layer's, the entry buffer's and the circular buffer's levels.
void zel_util_set_loglevel(int level);

// Reports a failed check to the installed hook, or writes
// "\n[assertion failed]:\n    file: %s\n    line: %d\n    Expression: %s\n\n" to the
// standard error stream. Always returns; the caller carries on.
void zel_util_assert(const char* expression, const char* file, int line);
// Installs the assertion hook for the whole process; NULL removes it.
void zel_util_set_assert_callback(zel_assert_hook fn, void* ctx);
zel_assert_hook zel_util_get_assert_callback(void** ctx);

// Reports expr through zel_util_assert when it is false. Evaluates to the truth of expr,
// so a caller can write: if (!ZEL_ASSERT(p)) return OV_INVALID_PARAMS;
#define ZEL_ASSERT(expr) ((expr) ? true : (zel_util_assert(#expr, __FILE__, __LINE__), false))
