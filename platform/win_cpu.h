// The processor facilities the engine asks for: the identification flag of EFLAGS, cpuid,
// executing one instruction of a set under a guard that survives its fault, and the
// time-stamp counter. A test can put a made-up processor in place of the real one.
#pragma once

#include <cstdint>

struct WinCpuidRegs {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// The instructions that confirm an instruction set.
enum WinCpuInstruction {
    WIN_CPU_EMMS = 0,   // MMX
    WIN_CPU_ORPS = 1,   // SSE, on two XMM registers
    WIN_CPU_PADDQ = 2,  // SSE2, on two XMM registers
    WIN_CPU_HADDPD = 3, // SSE3, on two XMM registers
    WIN_CPU_XORPD = 4,  // SSE2, an XMM register with itself
};

// 1 when bit 21 (0x200000) of EFLAGS can be toggled, that is when cpuid exists.
int win_cpu_id_flag_toggles();

// Runs cpuid for the leaf (sub-leaf 0).
void win_cpuid(uint32_t leaf, WinCpuidRegs* regs);

// Executes the instruction with a guard for every processor fault: 1 when it ran, 0 when
// it faulted (the process goes on either way).
int win_cpu_try_instruction(WinCpuInstruction instruction);

// The time-stamp counter.
uint64_t win_rdtsc();

// A made-up processor for tests. While one is forced, the calls above answer from it:
// cpuid leaf 0 gives max_leaf and the vendor text, leaf 1 gives family and model in EAX
// bits 8-11 and 4-7 and the feature words; an instruction whose bit is set in
// faulting_instructions really faults (an undefined opcode runs in its place), so the guard
// is exercised.
struct WinCpuForced {
    int id_flag_toggles;
    char vendor[13]; // 12 characters and a terminator
    uint32_t max_leaf;
    uint32_t family; // 0..15
    uint32_t model;  // 0..15
    uint32_t leaf1_ecx;
    uint32_t leaf1_edx;
    uint32_t faulting_instructions; // bit n: WinCpuInstruction n faults
};

// Forces a processor (copied), or with NULL goes back to the real one.
void win_cpu_force(const WinCpuForced* forced);
