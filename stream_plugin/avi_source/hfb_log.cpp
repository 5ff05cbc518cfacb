#include "stream_plugin/avi_source/hfb_log.h"

#include <cstdarg>
#include <cstdio>

namespace {
int hfb_loglevel = 1;

void hfb_log_print(int level, const char* format, va_list args) {
  if (hfb_loglevel < level) return;
  std::vfprintf(stderr, format, args);
  std::fflush(stderr);
}
}  // namespace

void hfb_set_loglevel(int level) { hfb_loglevel = level; }
int hfb_get_loglevel() { return hfb_loglevel; }

void hfb_log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  hfb_log_print(1, format, args);
  va_end(args);
}

void hfb_log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  hfb_log_print(2, format, args);
  va_end(args);
}
