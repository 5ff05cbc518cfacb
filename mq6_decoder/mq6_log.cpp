/*
 * Defines the atomic log threshold shared by all decoders in the process.
 */
#include "mq6_decoder/mq6_log.h"

std::atomic<int> mq6d_loglevel{ZELLOG_ERROR};
