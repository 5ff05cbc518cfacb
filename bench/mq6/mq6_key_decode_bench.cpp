// Key-frame decoding speed of the MQ6 decoder on encoder-made 640x480 pictures at three
// quantisers, against a plain memcpy of the decoded picture bytes in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/mq6/mq6_bench_frames.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_slots.h"

namespace {

constexpr int WIDTH = 640, HEIGHT = 480, PICTURES = 8;

void BM_Mq6KeyFrames(benchmark::State& state)
{
    static bool ready = (mq6d_global_init(), true);
    (void)ready;
    mq6d_loglevel = ZELLOG_NONE;
    int q = (int)state.range(0);
    std::vector<std::vector<uint8_t>> frames;
    size_t coded = 0;
    for (int i = 0; i < PICTURES; i++) {
        frames.push_back(mq6_bench_key_frame(WIDTH, HEIGHT, q, i));
        coded += frames.back().size();
    }
    Mq6Decoder* dec = nullptr;
    if (mq6d_start(&dec, WIDTH, HEIGHT) != 0) {
        state.SkipWithError("decoder did not start");
        return;
    }
    double decode = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& f : frames)
            benchmark::DoNotOptimize(mq6d_decode_frame(dec, f.data(), (uint32_t)f.size()));
        decode += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    mq6d_stop(&dec);
    double per_run = decode / (double)state.iterations();
    state.counters["frames_per_s"] = PICTURES / per_run;
    state.counters["coded_kbytes_per_frame"] = (double)coded / PICTURES / 1024.0;
    // How many times longer decoding takes than copying the decoded picture bytes.
    state.counters["x_memcpy"] =
        per_run / bench_memcpy_seconds((size_t)WIDTH * HEIGHT * 3 / 2, PICTURES, 20);
}

BENCHMARK(BM_Mq6KeyFrames)->Arg(10)->Arg(40)->Arg(63)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
