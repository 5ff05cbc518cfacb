// One frame's synthesis transforms of the xac decoder: the DCT-IV of 1024, eight of 128 and
// the wavelet-packet synthesis of both rate classes. Each reports microseconds per frame
// and its share of the frame's real-time duration (1024 samples at 44100 Hz); the DCT-IV of
// 1024 also against a direct O(n^2) evaluation measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "xacDXcommon/xac_dct4.h"
#include "xacDXcommon/xac_wavelet.h"

namespace {

const double kFrameSeconds = 1024.0 / 44100.0;

struct Tables {
    Tables() { transformInit(); }
    ~Tables() { transformTerm(); }
};

std::vector<float> input(size_t n)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Seconds of one direct 1024-point DCT-IV with a precomputed cosine table.
double directDctSeconds()
{
    const int N = 1024;
    static std::vector<float> cosines;
    if (cosines.empty()) {
        cosines.resize(8 * N);
        for (int m = 0; m < 8 * N; m++) cosines[(size_t)m] = (float)std::cos(M_PI * m / (4.0 * N));
    }
    std::vector<float> x = input(N), y(N);
    const int rounds = 20;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < N; k++) {
            float s = 0.0f;
            const int a = 2 * k + 1;
            for (int n = 0, m = a; n < N; n++, m = (m + 2 * a) & (8 * N - 1))
                s += x[(size_t)n] * cosines[(size_t)m];
            y[(size_t)k] = s;
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

template <typename Fn>
void runFrames(benchmark::State& state, Fn fn, bool compareDirect)
{
    Tables tables;
    std::vector<float> src = input(1024), x(1024);
    double seconds = 0;
    for (auto _ : state) {
        x = src;
        auto start = std::chrono::steady_clock::now();
        fn(x.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(x.data());
    }
    const double perFrame = seconds / (double)state.iterations();
    state.counters["us_per_frame"] = perFrame * 1e6;
    // How many frames' worth of real time one frame's transform takes (below 1 keeps up).
    state.counters["x_realtime"] = kFrameSeconds / perFrame;
    if (compareDirect) state.counters["x_direct"] = directDctSeconds() / perFrame;
}

void BM_XacDct4Long(benchmark::State& state)
{
    runFrames(
        state, [](float* x) { dct4(x, &xacDct1024); }, true);
}

void BM_XacDct4EightShort(benchmark::State& state)
{
    runFrames(
        state,
        [](float* x) {
            for (int w = 0; w < 8; w++) dct4(x + 128 * w, &xacDct128);
        },
        false);
}

void BM_XacWaveSynthLow(benchmark::State& state)
{
    runFrames(
        state, [](float* x) { waveSynthLow(nullptr, x, 1024); }, false);
}

void BM_XacWaveSynthHigh(benchmark::State& state)
{
    runFrames(
        state, [](float* x) { waveSynthHigh(nullptr, x, 1024); }, false);
}

BENCHMARK(BM_XacDct4Long)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XacDct4EightShort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XacWaveSynthLow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XacWaveSynthHigh)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
