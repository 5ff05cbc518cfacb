#include "zel_util/zel_quiet.h"

#include <cstdarg>
#include <cstdio>

// The C library's own checked printer, which keeps its format checks for every call that
// is not diverted.
extern "C" int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);

namespace {
thread_local zel_quiet_sink quiet_sink = nullptr;
}

zel_quiet_sink zel_quiet_enter(zel_quiet_sink sink)
{
    zel_quiet_sink previous = quiet_sink;
    quiet_sink = sink;
    return previous;
}

void zel_quiet_leave(zel_quiet_sink previous) { quiet_sink = previous; }

extern "C" int __fprintf_chk(FILE* stream, int flag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int written;
    if (quiet_sink && stream == stderr) {
        char text[512];
        written = std::vsnprintf(text, sizeof text, format, args);
        // The sink may print to the error stream itself (through the log): let that through.
        zel_quiet_sink sink = quiet_sink;
        quiet_sink = nullptr;
        sink(text);
        quiet_sink = sink;
    } else {
        written = __vfprintf_chk(stream, flag, format, args);
    }
    va_end(args);
    return written;
}
