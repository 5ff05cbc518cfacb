// The stand-in for the C library's checked fprintf that the quiet scope needs; see
// zel_util/zel_quiet.h.
#include <cstdarg>
#include <cstdio>

#include "zel_util/zel_quiet.h"

// The C library's own checked printer, which keeps its format checks for every call that
// is not diverted.
extern "C" int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);

extern "C" int __fprintf_chk(FILE* stream, int flag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int written;
    zel_quiet_sink sink = stream == stderr ? zel_quiet_current() : nullptr;
    if (sink) {
        char text[512];
        written = std::vsnprintf(text, sizeof text, format, args);
        // The sink may print to the error stream itself (through the log): let that through.
        zel_quiet_sink previous = zel_quiet_enter(nullptr);
        sink(text);
        zel_quiet_leave(previous);
    } else {
        written = __vfprintf_chk(stream, flag, format, args);
    }
    va_end(args);
    return written;
}
