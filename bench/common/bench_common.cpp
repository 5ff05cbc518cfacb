/*
 * Keeps run times by name and divides pairs of them, switches the processor that later routine
 * selection sees, and times plain copies as a yardstick. The reporter has to finish its runs
 * before bench_ratio can find anything in its map.
 */
#include "bench/common/bench_common.h"

#include <chrono>
#include <cstring>

#include "platform/win_cpu.h"

void bench_ratio_reporter::ReportRuns(const std::vector<Run>& runs)
{
    // Failed runs are left out, so bench_ratio reports them as missing instead of dividing by a
    // meaningless time.
    for (const Run& run : runs)
        if (!run.error_occurred && run.iterations > 0)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
}

bool bench_ratio(const bench_ratio_reporter& reporter, const char* base, const char* ours,
                 const char* arg, double* ratio)
{
    const auto b = reporter.times.find(std::string(base) + "/" + arg);
    const auto o = reporter.times.find(std::string(ours) + "/" + arg);
    if (b == reporter.times.end() || o == reporter.times.end() || o->second <= 0) return false;
    *ratio = b->second / o->second;
    return true;
}

void bench_cpu_force(bool own_processor, uint32_t leaf1_edx)
{
    if (own_processor) {
        win_cpu_force(nullptr);
        return;
    }
    WinCpuForced f{};
    f.id_flag_toggles = 1;
    // Copies exactly the 12 vendor characters, without a terminator.
    std::memcpy(f.vendor, "GenuineIntel", 12);
    f.max_leaf = 1;
    f.family = 6;
    f.model = 8;
    f.leaf1_edx = leaf1_edx;
    win_cpu_force(&f);
}

double bench_memcpy_seconds(size_t bytes, int frames, int rounds)
{
    std::vector<uint8_t> src(bytes, 7), dst(bytes);
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++)
        for (int i = 0; i < frames; i++) {
            std::memcpy(dst.data(), src.data(), bytes);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    // Divides by rounds only, so the result covers all frames of one round.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}
