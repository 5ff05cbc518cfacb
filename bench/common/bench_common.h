// Helpers the benchmark programs share: a reporter that keeps each run's time so that a
// program can print its ratio against the baseline run beside it, and the forced processor
// under which a program times the plain (or MMX-only) routine column.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Keeps every run's time per iteration so that main can print the ratios.
class bench_ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times; // "name/arg" -> ns per iteration
    void ReportRuns(const std::vector<Run>& runs) override;
};

// The baseline's time over ours for the runs "BASE/ARG" and "OURS/ARG"; false when either
// did not run (or ours took no time), so that main prints no ratio for it.
bool bench_ratio(const bench_ratio_reporter& reporter, const char* base, const char* ours,
                 const char* arg, double* ratio);

// With own_processor the real processor; otherwise a family 6 model 8 one whose leaf 1 EDX
// is leaf1_edx (0: no MMX, the plain column). The caller selects its routine slots after.
void bench_cpu_force(bool own_processor, uint32_t leaf1_edx);

// Seconds a round takes to memcpy `bytes` `frames` times, averaged over `rounds`: the
// baseline a decoder's time per stream is set against.
double bench_memcpy_seconds(size_t bytes, int frames, int rounds);
