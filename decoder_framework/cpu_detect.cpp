/*
 * Turns cpuid answers into a feature byte and a processor class, and estimates the clock rate from
 * the time-stamp counter. Feature probing keeps a reported set only after one of its instructions
 * has run, while the class rests on vendor, family and model, with a trial instruction only for
 * the step up to the SSE2 class. The code that needs cpuid first asks win_cpu_id_flag_toggles()
 * and falls back to no features or no class when it says no.
 */
#include "decoder_framework/cpu_detect.h"

#include <cstring>

#include "platform/win_cpu.h"
#include "platform/win_time.h"

namespace {

const uint32_t kEdxMmx = 1u << 23;
const uint32_t kEdxSse = 1u << 25;
const uint32_t kEdxSse2 = 1u << 26;
const uint32_t kEcxSse3 = 1u << 0;

enum Vendor { VENDOR_UNKNOWN, VENDOR_INTEL, VENDOR_AMD, VENDOR_CYRIX };

// Runs cpuid without checking that it exists, so callers test win_cpu_id_flag_toggles() first.
// They also compare max_leaf with 1 before asking for leaf 1.
Vendor read_vendor(uint32_t* max_leaf)
{
    WinCpuidRegs regs{};
    win_cpuid(0, &regs);
    char text[13];
    // Leaf 0 spreads the name over EBX, EDX, ECX in that order: "Genu", "ineI", "ntel".
    std::memcpy(text, &regs.ebx, 4);
    std::memcpy(text + 4, &regs.edx, 4);
    std::memcpy(text + 8, &regs.ecx, 4);
    text[12] = '\0';
    *max_leaf = regs.eax;
    if (std::strcmp(text, "GenuineIntel") == 0) return VENDOR_INTEL;
    if (std::strcmp(text, "AuthenticAMD") == 0) return VENDOR_AMD;
    if (std::strcmp(text, "CyrixInstead") == 0) return VENDOR_CYRIX;
    return VENDOR_UNKNOWN;
}

uint32_t abs_difference(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

} // namespace

int cpu_probe_features(uint8_t* flags)
{
    if (!flags) return -1;
    bool found[4] = {false, false, false, false};
    if (win_cpu_id_flag_toggles()) {
        WinCpuidRegs regs{};
        win_cpuid(0, &regs);
        if (regs.eax >= 1) {
            win_cpuid(1, &regs);
            const bool reported[4] = {(regs.edx & kEdxMmx) != 0, (regs.edx & kEdxSse) != 0,
                                      (regs.edx & kEdxSse2) != 0, (regs.ecx & kEcxSse3) != 0};
            // Stops at the first set not reported: MMX and SSE2 without SSE leaves only MMX.
            for (int i = 0; i < 4 && reported[i]; ++i) found[i] = true;
            const WinCpuInstruction confirm[4] = {WIN_CPU_EMMS, WIN_CPU_ORPS, WIN_CPU_PADDQ,
                                                  WIN_CPU_HADDPD};
            for (int i = 3; i >= 0; --i) {
                if (found[i] && !win_cpu_try_instruction(confirm[i])) found[i] = false;
            }
            // A set whose predecessor faulted is not reported either.
            for (int i = 1; i < 4; ++i) found[i] = found[i] && found[i - 1];
        }
    }
    // Bits are cleared as well as set, so a stale feature bit in the caller's byte does not
    // survive.
    uint8_t byte = *flags;
    for (int i = 0; i < 4; ++i) {
        if (found[i]) {
            byte = static_cast<uint8_t>(byte | (1u << i));
        } else {
            byte = static_cast<uint8_t>(byte & ~(1u << i));
        }
    }
    *flags = byte;
    return 0;
}

int cpu_get_features(int32_t* mmx, int32_t* sse, int32_t* sse2)
{
    if (!mmx || !sse || !sse2) return -1;
    uint8_t flags = 0;
    cpu_probe_features(&flags);
    *mmx = (flags & CPU_FEATURE_MMX) ? 1 : 0;
    *sse = (flags & CPU_FEATURE_SSE) ? 1 : 0;
    *sse2 = (flags & CPU_FEATURE_SSE2) ? 1 : 0;
    return 0;
}

CpuClass cpu_class_by_vendor()
{
    if (!win_cpu_id_flag_toggles()) return CPU_CLASS_NONE;
    uint32_t max_leaf = 0;
    const Vendor vendor = read_vendor(&max_leaf);
    if (vendor == VENDOR_UNKNOWN || max_leaf < 1) return CPU_CLASS_NONE;
    WinCpuidRegs regs{};
    win_cpuid(1, &regs);
    // Model in the low four bits, family in the next four: a leaf 1 EAX of 0x0633 gives 0x63,
    // family 6 model 3. The extended fields are masked off.
    const uint32_t family_model = (regs.eax >> 4) & 0xFF;
    switch (vendor) {
    case VENDOR_INTEL:
        // Must precede the 0x63 test, which would also catch SSE processors.
        if (regs.edx & kEdxSse) return CPU_CLASS_INTEL_SSE;
        if (family_model >= 0x63) return CPU_CLASS_INTEL_FM63;
        if (family_model == 0x61) return CPU_CLASS_INTEL_FM61;
        if (family_model == 0x54) return CPU_CLASS_INTEL_FM54;
        return CPU_CLASS_NONE;
    case VENDOR_AMD:
        // Descending thresholds: 0x57 falls through to FM56, while anything from 0x58 up, later
        // families included, stops here.
        if (family_model >= 0x58) return CPU_CLASS_AMD_FM58;
        if (family_model >= 0x56) return CPU_CLASS_AMD_FM56;
        return CPU_CLASS_NONE;
    case VENDOR_CYRIX: return family_model == 0x60 ? CPU_CLASS_CYRIX_FM60 : CPU_CLASS_NONE;
    case VENDOR_UNKNOWN: break;
    }
    return CPU_CLASS_NONE;
}

int cpu_is_intel_sse2()
{
    if (!win_cpu_id_flag_toggles()) return 0;
    uint32_t max_leaf = 0;
    if (read_vendor(&max_leaf) != VENDOR_INTEL || max_leaf < 1) return 0;
    WinCpuidRegs regs{};
    win_cpuid(1, &regs);
    return (regs.edx & kEdxSse2) ? 1 : 0;
}

int cpu_sse2_runs()
{
    return win_cpu_try_instruction(WIN_CPU_XORPD);
}

CpuClass cpu_class()
{
    const CpuClass by_vendor = cpu_class_by_vendor();
    // Short-circuiting matters: the SSE2 instruction is tried only once cpuid has reported the
    // set.
    if (by_vendor == CPU_CLASS_INTEL_SSE && cpu_is_intel_sse2() && cpu_sse2_runs()) {
        return CPU_CLASS_INTEL_SSE2;
    }
    return by_vendor;
}

uint64_t cpu_read_tsc()
{
    return win_rdtsc();
}

uint32_t cpu_snap_clock_mhz(uint32_t v)
{
    // Rounds to the nearest multiple of 200/3 in integers. For 448 the grid gives 466 and the
    // fifties 450, so 450 wins; for 664 they give 666 and 650, so the result is 667.
    const uint32_t grid = ((3 * v + 100) / 200) * 200 / 3;
    const uint32_t fifty = ((v + 25) / 50) * 50;
    if (abs_difference(fifty, v) < abs_difference(grid, v)) return fifty;
    return grid == 666 ? 667 : grid;
}

uint32_t cpu_clock_mhz()
{
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0) return 0;
    LARGE_INTEGER c0{}, c1{};
    QueryPerformanceCounter(&c0);
    // Both ends read the performance counter first and the time stamp second, so the gap between
    // the two reads largely cancels out.
    const uint64_t t0 = cpu_read_tsc();
    const DWORD start = timeGetTime();
    // No wait when the target would wrap past the 32-bit maximum.
    if (start <= 0xFFFFFFFFu - 5) {
        while (timeGetTime() < start + 5) {}
    }
    QueryPerformanceCounter(&c1);
    const uint64_t t1 = cpu_read_tsc();
    const uint32_t ticks = static_cast<uint32_t>(t1 - t0);
    const uint32_t counted = static_cast<uint32_t>(c1.QuadPart - c0.QuadPart);
    const uint32_t rate = static_cast<uint32_t>(frequency.QuadPart);
    // Guards the division below; the counter may not have advanced when the wait was skipped.
    if (counted == 0) return 0;
    // For example, 15,000,000 ticks over 50,000 counts at 10,000,000 counts a second make 3000
    // MHz.
    const double estimate = static_cast<double>(ticks) * rate / counted / 1000000.0;
    return cpu_snap_clock_mhz(static_cast<uint32_t>(estimate));
}
