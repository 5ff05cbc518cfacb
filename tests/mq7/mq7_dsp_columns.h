// Picks a routine column of the MQ7 decoder for a test by forcing a made-up processor.
#pragma once

#include <cstring>

#include "mq7_decoder/mq7_dsp.h"
#include "platform/win_cpu.h"

// edx feature bits of cpuid leaf 1.
const uint32_t kMq7CpuNone = 0, kMq7CpuMmx = 1u << 23, kMq7CpuMmxSse = (1u << 23) | (1u << 25),
               kMq7CpuSse2 = (1u << 23) | (1u << 25) | (1u << 26);

// ecx feature bit of cpuid leaf 1 for SSSE3, which the SSE2 column uses where it has it.
const uint32_t kMq7CpuEcxSsse3 = 1u << 9;

inline void mq7_force_cpu(uint32_t edx, uint32_t ecx = 0)
{
    WinCpuForced f{};
    f.id_flag_toggles = 1;
    std::memcpy(f.vendor, "GenuineIntel", 12);
    f.max_leaf = 1;
    f.family = 6;
    f.model = 8;
    f.leaf1_edx = edx;
    f.leaf1_ecx = ecx;
    win_cpu_force(&f);
}

// Selects the column for the given processor; the real processor is back once it ends.
struct Mq7Column {
    explicit Mq7Column(uint32_t edx, uint32_t ecx = 0)
    {
        mq7_force_cpu(edx, ecx);
        mq7_select_common_dsp();
        mq7_select_dsp();
    }
    ~Mq7Column()
    {
        win_cpu_force(nullptr);
        mq7_select_common_dsp();
        mq7_select_dsp();
    }
};

const uint32_t kMq7Columns[3] = {kMq7CpuNone, kMq7CpuMmx, kMq7CpuSse2};
