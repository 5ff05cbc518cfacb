/*
 * Answers processor queries from the hardware or, while a forced description is set, from that
 * description; the time-stamp counter is read from hardware either way. The instruction probe
 * installs one handler for four fault signals, runs the instruction, and lets the handler jump
 * back out if it faults. The forced state is not covered by the probe mutex, so it should be set
 * before other threads start asking.
 */
#include "platform/win_cpu.h"

#include <cpuid.h>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <x86intrin.h>

namespace {

WinCpuForced g_forced;
bool g_is_forced = false;

// Signal dispositions are process-wide, so probes take turns; the jump target and the armed
// flag belong to the probing thread, since the fault is delivered to the thread that faulted.
std::mutex g_guard_mutex;
const int kGuardedSignals[] = {SIGILL, SIGFPE, SIGBUS, SIGSEGV};
struct sigaction g_previous[4];
thread_local sigjmp_buf t_guard_jump;
thread_local volatile sig_atomic_t t_guard_armed = 0;

void guard_handler(int sig)
{
    if (t_guard_armed) {
        // Disarmed before the jump, so a later fault on this thread is not sent to a stale jump
        // buffer.
        t_guard_armed = 0;
        siglongjmp(t_guard_jump, 1);
    }
    // A fault of another thread during a probe: give it back to the handler it had; returning
    // runs the faulting instruction again under that handler.
    for (int i = 0; i < 4; ++i) {
        // The two arrays run in parallel: g_previous[i] holds the old action of
        // kGuardedSignals[i].
        if (kGuardedSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
    }
}

void run_instruction(WinCpuInstruction instruction, bool make_fault)
{
    if (make_fault) {
        __asm__ volatile("ud2");
        return;
    }
    switch (instruction) {
    case WIN_CPU_EMMS: __asm__ volatile("emms"); break;
    case WIN_CPU_ORPS: __asm__ volatile("orps %%xmm1, %%xmm0" ::: "xmm0", "xmm1"); break;
    case WIN_CPU_PADDQ: __asm__ volatile("paddq %%xmm1, %%xmm0" ::: "xmm0", "xmm1"); break;
    case WIN_CPU_HADDPD: __asm__ volatile("haddpd %%xmm1, %%xmm0" ::: "xmm0", "xmm1"); break;
    case WIN_CPU_XORPD: __asm__ volatile("xorpd %%xmm0, %%xmm0" ::: "xmm0"); break;
    }
}

} // namespace

int win_cpu_id_flag_toggles()
{
    if (g_is_forced) return g_forced.id_flag_toggles ? 1 : 0;
    uint64_t before, after;
    __asm__ volatile("pushfq\n\t"
                     "popq %0\n\t"
                     "movq %0, %1\n\t"
                     "xorq $0x200000, %1\n\t"
                     "pushq %1\n\t"
                     "popfq\n\t"
                     "pushfq\n\t"
                     "popq %1\n\t"
                     "pushq %0\n\t"
                     "popfq"
                     : "=&r"(before), "=&r"(after)
                     :
                     : "cc");
    // The bit differs only if the flipped value survived the write: 0x246 read back as 0x200246
    // gives 1, read back unchanged gives 0.
    return ((before ^ after) & 0x200000) ? 1 : 0;
}

void win_cpuid(uint32_t leaf, WinCpuidRegs* regs)
{
    if (!regs) return;
    if (g_is_forced) {
        *regs = WinCpuidRegs{};
        if (leaf == 0) {
            regs->eax = g_forced.max_leaf;
            // The vendor text is split in cpuid's register order EBX, EDX, ECX: "GenuineIntel"
            // becomes "Genu", "ineI", "ntel".
            std::memcpy(&regs->ebx, g_forced.vendor, 4);
            std::memcpy(&regs->edx, g_forced.vendor + 4, 4);
            std::memcpy(&regs->ecx, g_forced.vendor + 8, 4);
        } else if (leaf == 1 && g_forced.max_leaf >= 1) {
            // Family 6 with model 10 gives 0x6A0; larger values are cut to four bits.
            regs->eax = ((g_forced.family & 0xF) << 8) | ((g_forced.model & 0xF) << 4);
            regs->ecx = g_forced.leaf1_ecx;
            regs->edx = g_forced.leaf1_edx;
        }
        return;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, 0, a, b, c, d);
    regs->eax = a;
    regs->ebx = b;
    regs->ecx = c;
    regs->edx = d;
}

int win_cpu_try_instruction(WinCpuInstruction instruction)
{
    const bool make_fault =
        g_is_forced &&
        ((g_forced.faulting_instructions >> static_cast<unsigned>(instruction)) & 1u);
    // Taken before g_previous is filled; two overlapping probes could otherwise save guard_handler
    // itself as the previous action and leave it installed.
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    struct sigaction action {};
    action.sa_handler = guard_handler;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 4; ++i) sigaction(kGuardedSignals[i], &action, &g_previous[i]);
    volatile int ran = 0;
    // The nonzero second argument saves the signal mask, so the jump out of the handler also
    // unblocks the signal that was being handled.
    if (sigsetjmp(t_guard_jump, 1) == 0) {
        t_guard_armed = 1;
        run_instruction(instruction, make_fault);
        t_guard_armed = 0;
        ran = 1;
    }
    // Reached both after a normal run and after the jump, so the old handlers come back either
    // way.
    for (int i = 0; i < 4; ++i) sigaction(kGuardedSignals[i], &g_previous[i], nullptr);
    return ran;
}

uint64_t win_rdtsc()
{
    return __rdtsc();
}

void win_cpu_force(const WinCpuForced* forced)
{
    if (forced) {
        g_forced = *forced;
        g_forced.vendor[12] = '\0';
        g_is_forced = true;
    } else {
        g_is_forced = false;
    }
}
