#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "decoder_framework/cpu_detect.h"
#include "platform/win_cpu.h"

namespace {

// Decoders probe on their own threads while others register: every probe must see the same
// processor, and the guard's signal handling must not leak from one thread to another.
TEST(CpuProbeThreads, ConcurrentProbesAgree)
{
    uint8_t expected = 0;
    cpu_probe_features(&expected);
    const CpuClass expected_class = cpu_class();
    std::vector<std::thread> threads;
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                uint8_t flags = 0;
                cpu_probe_features(&flags);
                if (flags != expected || cpu_class() != expected_class ||
                    win_cpu_try_instruction(WIN_CPU_XORPD) != 1) {
                    ++mismatches[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

} // namespace
