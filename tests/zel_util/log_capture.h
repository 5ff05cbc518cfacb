// Collects what the log printers and the assertion report produce while it lives.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "zel_util/zel_log.h"

// Constructing one installs process-wide hooks that carry its address, so it cannot be copied and
// only one should live at a time: the destructor sets the hooks to null and does not restore
// earlier ones. Printed text is joined without separators, and assertions are kept as their
// expression strings.
struct log_capture {
    std::string text;
    std::vector<int> levels;
    std::vector<std::string> assertions;

    log_capture()
    {
        zel_log_set_hook(on_log, this);
        zel_util_set_assert_callback(on_assert, this);
    }
    ~log_capture()
    {
        zel_log_set_hook(nullptr, nullptr);
        zel_util_set_assert_callback(nullptr, nullptr);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    static int on_log(void* ctx, int level, const char* format, va_list args)
    {
        auto* self = static_cast<log_capture*>(ctx);
        // Longer output is cut to 1023 characters, as vsnprintf reserves a byte for the
        // terminator.
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        self->text += line;
        self->levels.push_back(level);
        return 0;
    }
    static int on_assert(void* ctx, const char* expression, const char* file, int line)
    {
        static_cast<log_capture*>(ctx)->assertions.push_back(expression);
        return 0;
    }
};
