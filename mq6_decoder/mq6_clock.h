// Processor clock of the MQ6 decoder: the time-stamp counter as its tick source, the
// clock estimate in MHz (snapped to the usual ratings) that turns ticks into microseconds,
// and the first step of the global set-up.
#pragma once

#include <cstdint>

void mq6d_read_tsc(uint32_t* out);
// Replaces the counter that every time stamp reads (tests drive the measured durations,
// and so the post-processing level choice, with it); NULL puts the counter back.
typedef uint32_t (*Mq6TickFn)();
void mq6d_set_tick_source(Mq6TickFn fn);
uint32_t mq6d_clock_mhz();
// The rating a raw estimate in MHz is reported as.
uint32_t mq6d_snap_clock_mhz(uint32_t raw);
void mq6d_init_timing_and_dsp();
// Does nothing: the MMX-state slot on processors without MMX.
void empty_hook();
