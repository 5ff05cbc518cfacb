// Processor features and class, from which the decoders and the colour conversion choose
// their C, MMX or SSE2 routines once; the time-stamp counter and the clock-rate estimate.
// Nothing here keeps state between calls or prints anything.
#pragma once

#include <cstdint>

// CpuFeatureFlags: bits 0 to 3 of one byte, each confirmed by executing an instruction of
// the set. A bit is set only when every bit below it is set too.
typedef uint8_t CpuFeatureFlags;
enum : uint8_t {
    CPU_FEATURE_MMX = 0x01,
    CPU_FEATURE_SSE = 0x02,
    CPU_FEATURE_SSE2 = 0x04,
    CPU_FEATURE_SSE3 = 0x08,
};

// CpuClass: from vendor, family and model; it picks the colour-converter set.
typedef int32_t CpuClass;
enum : int32_t {
    CPU_CLASS_NONE = 0,
    CPU_CLASS_INTEL_FM54 = 1,
    CPU_CLASS_INTEL_FM61 = 2,
    CPU_CLASS_INTEL_FM63 = 3,
    CPU_CLASS_CYRIX_FM60 = 5,
    CPU_CLASS_AMD_FM58 = 6,
    CPU_CLASS_AMD_FM56 = 7,
    CPU_CLASS_INTEL_SSE = 11,
    CPU_CLASS_INTEL_SSE2 = 12,
};

// Writes bits 0 to 3 of *flags, keeping bits 4 to 7. 0, or -1 for NULL.
int cpu_probe_features(uint8_t* flags);

// Each gets 1 or 0 from cpu_probe_features' MMX, SSE and SSE2 bits. 0, or -1 (nothing
// written) when any pointer is NULL.
int cpu_get_features(int32_t* mmx, int32_t* sse, int32_t* sse2);

CpuClass cpu_class();
// The class without the SSE2 upgrade.
CpuClass cpu_class_by_vendor();
// 1 for "GenuineIntel" whose cpuid leaf 1 reports SSE2, else 0.
int cpu_is_intel_sse2();
// 1 when an SSE2 instruction executes, 0 when it faults.
int cpu_sse2_runs();

uint64_t cpu_read_tsc();

// The clock rate in MHz, snapped to the usual grid; 0 without a performance counter. Spins
// for about 5 ms: call it once per decoder instance, never per frame.
uint32_t cpu_clock_mhz();

// The snapping of a raw estimate: the nearest point of the 200/3 MHz grid unless the nearest
// multiple of 50 is strictly closer (666 is reported as 667).
uint32_t cpu_snap_clock_mhz(uint32_t estimate);
