// Switching off every test fault hook at once: the utilities' own (zel_mem_fail_call) and
// the platform layer's (win_fail.h). The test programs' common main runs it before and
// after each test, so that a test that stops half-way leaves no failure armed.
#pragma once

void zel_fail_calls_reset(void);
