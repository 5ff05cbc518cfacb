/*
 * Defines the atomic log level, so one thread can change it while others log.
 */
#include "mq7_decoder/mq7_log.h"

std::atomic<int> mq7d_loglevel{ZELLOG_ERROR};
