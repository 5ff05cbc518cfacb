#include "stream_plugin/avi_source/hfb_log.h"

#include <cstdarg>
#include <cstdio>

#include "zel_util/zel_log.h"

namespace {
int hfb_loglevel = ZELLOG_ERROR;

void hfb_log_print(int level, const char* format, va_list args)
{
    if (hfb_loglevel < level) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    if (level == ZELLOG_ERROR)
        zel_log_error("%s", text);
    else
        zel_log_info("%s", text);
}
} // namespace

void hfb_set_loglevel(int level)
{
    hfb_loglevel = level;
}
int hfb_get_loglevel()
{
    return hfb_loglevel;
}

void hfb_log_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    hfb_log_print(ZELLOG_ERROR, format, args);
    va_end(args);
}

void hfb_log_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    hfb_log_print(ZELLOG_INFO, format, args);
    va_end(args);
}
