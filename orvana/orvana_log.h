// The core's log printers: each tests the core's own level before printing.
#pragma once

#include "orvana/plugin_registry.h"
#include "zel_util/zel_log.h"

// Tests orvana_loglevel before calling the printer, so the arguments of a suppressed message are
// not evaluated and must carry no needed side effects. The do/while wrapper makes each use one
// statement, valid in an unbraced if/else.
#define OVCORE_LOG(level, printer, ...)                                                            \
    do {                                                                                           \
        if (orvana_loglevel >= (level)) printer(__VA_ARGS__);                                      \
    } while (0)
#define OVCORE_ERROR(...) OVCORE_LOG(ZELLOG_ERROR, zel_log_error, __VA_ARGS__)
#define OVCORE_INFO(...) OVCORE_LOG(ZELLOG_INFO, zel_log_info, __VA_ARGS__)
#define OVCORE_DEBUG(...) OVCORE_LOG(ZELLOG_DEBUG, zel_log_debug, __VA_ARGS__)
#define OVCORE_TRACE(...) OVCORE_LOG(ZELLOG_TRACE, zel_log_trace, __VA_ARGS__)
