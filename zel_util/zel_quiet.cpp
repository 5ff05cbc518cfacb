/*
 * Holds one sink pointer per thread; entering swaps in a new sink and returns the old one, which
 * must be restored in reverse order of entry.
 */
#include "zel_util/zel_quiet.h"

namespace {
thread_local zel_quiet_sink quiet_sink = nullptr;
}

zel_quiet_sink zel_quiet_enter(zel_quiet_sink sink)
{
    zel_quiet_sink previous = quiet_sink;
    quiet_sink = sink;
    return previous;
}

void zel_quiet_leave(zel_quiet_sink previous)
{
    quiet_sink = previous;
}

zel_quiet_sink zel_quiet_current(void)
{
    return quiet_sink;
}
