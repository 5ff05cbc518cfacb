// Picks a routine column of the MQ6 decoder for a test by forcing a made-up processor:
// every slot is filled anew for it, and for the real processor again at the end.
#pragma once

#include <cstdint>
#include <cstring>

#include "mq6_decoder/mq6_slots.h"
#include "platform/win_cpu.h"
#include "tests/mq6/mq6_test_util.h"

// edx feature bits of cpuid leaf 1.
const uint32_t kMq6CpuNone = 0, kMq6CpuMmx = 1u << 23,
               kMq6CpuSse2 = (1u << 23) | (1u << 25) | (1u << 26);
const uint32_t kMq6Columns[3] = {kMq6CpuNone, kMq6CpuMmx, kMq6CpuSse2};

struct Mq6Column {
    explicit Mq6Column(uint32_t edx)
    {
        mq6_test_global_init();
        WinCpuForced f{};
        f.id_flag_toggles = 1;
        std::memcpy(f.vendor, "GenuineIntel", 12);
        f.max_leaf = 1;
        f.family = 6;
        f.model = 8;
        f.leaf1_edx = edx;
        win_cpu_force(&f);
        select();
    }
    ~Mq6Column()
    {
        win_cpu_force(nullptr);
        select();
    }
    static void select()
    {
        mq6d_select_pred_dsp();
        mq6d_select_dsp();
        mq6d_select_pp_dsp();
    }
};
