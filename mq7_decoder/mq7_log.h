// The decoder's log level, tested before each line is printed through the engine's logger.
#pragma once

#include <atomic>

#include "zel_util/zel_log.h"

extern std::atomic<int> mq7d_loglevel; // ZELLOG_ levels; ZELLOG_ERROR at start

#define mq7_log_error(...)                                                                         \
    do {                                                                                           \
        if (mq7d_loglevel.load() >= ZELLOG_ERROR) zel_log_error(__VA_ARGS__);                      \
    } while (0)

#define mq7_log_info(...)                                                                          \
    do {                                                                                           \
        if (mq7d_loglevel.load() >= ZELLOG_INFO) zel_log_info(__VA_ARGS__);                        \
    } while (0)
