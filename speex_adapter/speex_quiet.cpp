#include "speex_adapter/speex_quiet.h"

#include <cstdarg>
#include <cstdio>

#include "speex_adapter/speex_adapter.h"
#include "zel_util/zel_log.h"

// libspeex has no hook for its warnings: it prints them with the C library's checked
// fprintf on the standard error stream. This definition takes that call's place in the
// process; it diverts only the calls made on a thread inside a quiet scope and hands every
// other call on to the C library's own checked printer, so that the checks (a %n in a
// writable format refused, for one) stay for every library of the process.
extern "C" int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);

namespace {
thread_local int quiet_depth = 0;
}

speexdxa_quiet::speexdxa_quiet() { quiet_depth++; }
speexdxa_quiet::~speexdxa_quiet() { quiet_depth--; }

extern "C" int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int written;
  if (quiet_depth > 0 && stream == stderr) {
    char text[512];
    written = std::vsnprintf(text, sizeof text, format, args);
    // The log hook may print to the error stream itself: let that through.
    int depth = quiet_depth;
    quiet_depth = 0;
    if (speexdxa_loglevel.load(std::memory_order_relaxed) >= ZELLOG_INFO)
      zel_log_info("speexdxa: libspeex %s", text);
    quiet_depth = depth;
  } else {
    written = __vfprintf_chk(stream, flag, format, args);
  }
  va_end(args);
  return written;
}
