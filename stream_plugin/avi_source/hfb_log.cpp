/*
 * Formats log messages, escapes every byte outside printable ASCII except the newline, and hands
 * the text to zel_log. Both variadic printers pass the shared hfb_loglevel to hfb_log_vprint,
 * which drops a message before formatting it when its level is above that threshold.
 */
#include "stream_plugin/avi_source/hfb_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zel_util/zel_log.h"

namespace {
int hfb_loglevel = ZELLOG_ERROR;
} // namespace

void hfb_log_vprint(int threshold, int level, const char* format, va_list args)
{
    if (threshold < level) return;
    char raw[1024];
    std::vsnprintf(raw, sizeof raw, format, args);
    // Each byte becomes at most four characters, so the 1023 that fit in raw need 4092 and the
    // final zero has room.
    char text[4 * sizeof raw];
    size_t n = 0;
    for (const char* p = raw; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 0x20 && c < 0x7F) || c == '\n')
            text[n++] = char(c);
        else
            n += size_t(std::snprintf(text + n, sizeof text - n, "\\x%02X", c));
    }
    text[n] = 0;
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

void hfb_printable_name(const uint8_t* bytes, int n, bool stop_at_zero, char out[17])
{
    size_t w = 0;
    for (int i = 0; i < n && i < 4; i++) {
        const uint8_t c = bytes[i];
        if (c == 0 && stop_at_zero) break;
        if (c >= 0x20 && c < 0x7F && !std::strchr(",&|=\\", c))
            out[w++] = char(c);
        else
            w += size_t(std::snprintf(out + w, 17 - w, "\\x%02X", c));
    }
    // Four escaped bytes take 16 characters, which leaves the last of the 17 for this zero.
    out[w] = 0;
}
