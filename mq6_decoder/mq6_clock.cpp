#include "mq6_decoder/mq6_clock.h"

#include "decoder_framework/cpu_detect.h"
#include "decoder_framework/yv12_scale.h"
#include "mq6_decoder/mq6_slots.h"
#include "platform/win_cpu.h"

namespace {
Mq6TickFn g_ticks;
}

void mq6d_set_tick_source(Mq6TickFn fn)
{
    g_ticks = fn;
}

void mq6d_read_tsc(uint32_t* out)
{
    if (g_ticks) {
        *out = g_ticks();
        return;
    }
    // cpuid first, so that earlier instructions have retired before the counter is read.
    WinCpuidRegs regs;
    win_cpuid(0, &regs);
    *out = (uint32_t)win_rdtsc();
}

// The framework measures and snaps the clock exactly as this decoder's design asks.
uint32_t mq6d_clock_mhz()
{
    return cpu_clock_mhz();
}

uint32_t mq6d_snap_clock_mhz(uint32_t raw)
{
    return cpu_snap_clock_mhz(raw);
}

void mq6d_init_timing_and_dsp()
{
    mq6_cpu_mhz = mq6d_clock_mhz();
    yv12_scaler_init();
    mq6d_select_pred_dsp();
}

void empty_hook() {}
