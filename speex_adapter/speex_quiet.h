// Keeps libspeex's texts off the standard error stream: while a speexdxa_quiet object lives
// on a thread, what libspeex prints there goes to the log at the adapter's level.
#pragma once

#include "zel_util/zel_quiet.h"

class speexdxa_quiet {
public:
    speexdxa_quiet();
    ~speexdxa_quiet();
    speexdxa_quiet(const speexdxa_quiet&) = delete;
    speexdxa_quiet& operator=(const speexdxa_quiet&) = delete;

private:
    zel_quiet_sink previous_;
};
