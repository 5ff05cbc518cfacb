#include "stream_plugin/avi_source/hfb_log.h"

#include <cstdarg>
#include <cstdio>

#include "zel_util/zel_log.h"

namespace {
int hfb_loglevel = ZELLOG_ERROR;
} // namespace

void hfb_log_vprint(int threshold, int level, const char* format, va_list args)
{
    if (threshold < level) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    if (level == ZELLOG_ERROR)
        zel_log_error("%s", text);
    else
        zel_log_info("%s", text);
}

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
    hfb_log_vprint(hfb_loglevel, ZELLOG_ERROR, format, args);
    va_end(args);
}

void hfb_log_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    hfb_log_vprint(hfb_loglevel, ZELLOG_INFO, format, args);
    va_end(args);
}
