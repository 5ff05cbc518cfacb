// Entries written and read through zel_buffer (reserve, header, copy in, commit, read,
// copy out, release) against memcpy of the same bytes in and out, in the same run.
// Prints the ratio of memcpy's time to zel_buffer's: 1.0 means no overhead.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/common/bench_common.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_result.h"

namespace {

// The buffer a benchmark of n-byte entries uses: room for a few entries, so that the stream
// wraps as a real one does.
int buffer_size(int n)
{
    return 4 * (n + OV_ENTRY_HEADER_SIZE) + 100;
}

// The data addresses the entry buffer hands out over `cycles` write-read cycles of n-byte
// entries, in order. The baseline copies to the same places, since this machine's memcpy is
// far slower into some alignments than others and the ratio must compare like with like.
std::vector<uint8_t*> entry_places(zel_buffer* buf, int n, int cycles)
{
    std::vector<uint8_t*> places;
    for (int i = 0; i < cycles; i++) {
        zel_buffer_entry e{};
        e.msize = OV_ENTRY_HEADER_SIZE;
        e.size = n;
        if (zel_buffer_get_write_buffer(buf, 0, &e) != OV_OK) break;
        places.push_back(e.data);
        zel_buffer_commit(buf, 0, &e, 1);
        zel_buffer_entry r;
        zel_buffer_read_front(buf, 0, &r);
        zel_buffer_rfe(buf, 0);
    }
    return places;
}

void BM_memcpy(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> src(static_cast<size_t>(n), 0x5A), dst(static_cast<size_t>(n));
    const int size = buffer_size(n);
    zel_buffer* buf = nullptr;
    if (zel_buffer_create(&buf, 1, &size) != OV_OK) {
        state.SkipWithError("zel_buffer_create failed");
        return;
    }
    const std::vector<uint8_t*> places = entry_places(buf, n, 64);
    if (places.empty()) {
        state.SkipWithError("no entry places");
        zel_buffer_destroy(buf);
        return;
    }
    size_t k = 0;
    for (auto _ : state) {
        uint8_t* mid = places[k];
        k = k + 1 == places.size() ? 0 : k + 1;
        std::memcpy(mid, src.data(), size_t(n));
        benchmark::ClobberMemory();
        std::memcpy(dst.data(), mid, size_t(n));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    zel_buffer_destroy(buf);
}

void BM_zel_buffer(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> src(static_cast<size_t>(n), 0x5A), dst(static_cast<size_t>(n));
    const int size = buffer_size(n);
    zel_buffer* buf = nullptr;
    if (zel_buffer_create(&buf, 1, &size) != OV_OK) {
        state.SkipWithError("zel_buffer_create failed");
        return;
    }
    int64_t ts = 0;
    for (auto _ : state) {
        zel_buffer_entry e{};
        e.msize = OV_ENTRY_HEADER_SIZE;
        e.size = n;
        if (zel_buffer_get_write_buffer(buf, 0, &e) != OV_OK) {
            state.SkipWithError("reserve failed");
            break;
        }
        write_entry_header(e.meta_data, 0, ts += 3000, nullptr, 0);
        std::memcpy(e.data, src.data(), static_cast<size_t>(n));
        zel_buffer_commit(buf, 0, &e, 1);
        benchmark::ClobberMemory();

        zel_buffer_entry r;
        zel_buffer_read_front(buf, 0, &r);
        int64_t got = 0;
        read_entry_header(r.meta_data, nullptr, &got, nullptr);
        std::memcpy(dst.data(), r.data, static_cast<size_t>(r.size));
        zel_buffer_rfe(buf, 0);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
    zel_buffer_destroy(buf);
}

BENCHMARK(BM_memcpy)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);
BENCHMARK(BM_zel_buffer)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* arg : {"1024", "16384", "262144"}) {
        double ratio = 0;
        if (!bench_ratio(reporter, "BM_memcpy", "BM_zel_buffer", arg, &ratio)) continue;
        std::printf("zel_buffer vs memcpy, %6s-byte entries: %.2f of memcpy throughput\n", arg,
                    ratio);
    }
    benchmark::Shutdown();
    return 0;
}
