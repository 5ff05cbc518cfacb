// The decoder's log level, tested before each line is printed through the engine's logger.
#pragma once

#include <atomic>

#include "zel_util/zel_log.h"

extern std::atomic<int> mq6d_loglevel; // ZELLOG_ levels; ZELLOG_ERROR at start

#define mq6_log_error(...)                                                                         \
    do {                                                                                           \
        if (mq6d_loglevel.load() >= ZELLOG_ERROR) zel_log_error(__VA_ARGS__);                      \
    } while (0)
