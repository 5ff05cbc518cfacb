// How closely each wave-out backend's position follows real time while it plays: PCM is
// kept queued for a stretch of wall-clock time and the bytes the device reports played are
// set against the bytes the format's rate gives for that time. The counter "rate_ratio" is
// 1.0 for a device that keeps the real rate. The real backend runs on SDL's "dummy" driver
// unless SDL_AUDIODRIVER names another.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/win_waveout.h"

namespace {

const int kBlocks = 8;
const uint32_t kBlockBytes = 8820; // 50 ms at 44100 Hz, 16-bit stereo

uint64_t position(HWAVEOUT h)
{
    MMTIME t{};
    waveOutGetPosition(h, &t, sizeof t);
    return t.u.cb;
}

void play_for(benchmark::State& state, WinWaveOutBackendChoice choice)
{
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    win_waveout_select_backend(choice);
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.nSamplesPerSec = 44100;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = 176400;
    HWAVEOUT h = 0;
    if (waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, 0) != MMSYSERR_NOERROR) {
        state.SkipWithError("the device does not open");
        return;
    }
    std::vector<std::vector<char>> data(kBlocks, std::vector<char>(kBlockBytes, 3));
    WAVEHDR hdr[kBlocks]{};
    for (int i = 0; i < kBlocks; i++) {
        hdr[i].lpData = data[i].data();
        hdr[i].dwBufferLength = kBlockBytes;
        waveOutPrepareHeader(h, &hdr[i], sizeof hdr[i]);
        hdr[i].dwFlags |= WHDR_DONE;
    }
    const auto stretch = std::chrono::milliseconds(state.range(0));
    double played = 0, expected = 0;
    for (auto _ : state) {
        waveOutPause(h);
        waveOutReset(h);
        for (WAVEHDR& w : hdr) waveOutWrite(h, &w, sizeof w);
        waveOutRestart(h);
        // Measured from the first byte the device reports, so that start-up latency is
        // not counted against the rate.
        uint64_t p0;
        while ((p0 = position(h)) == 0) std::this_thread::yield();
        auto t0 = std::chrono::steady_clock::now();
        auto end = t0 + stretch;
        while (std::chrono::steady_clock::now() < end) {
            for (WAVEHDR& w : hdr)
                if (win_waveout_header_flags(&w) & WHDR_DONE) waveOutWrite(h, &w, sizeof w);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        uint64_t p1 = position(h);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        played += static_cast<double>(p1 - p0);
        expected += seconds * f.nAvgBytesPerSec;
    }
    state.counters["rate_ratio"] = expected > 0 ? played / expected : 0.0;
    state.SetLabel(win_waveout_backend_name(h));
    waveOutReset(h);
    for (WAVEHDR& w : hdr) waveOutUnprepareHeader(h, &w, sizeof w);
    waveOutClose(h);
    win_waveout_select_backend(WIN_WAVEOUT_AUTO);
}

void BM_headless_clock(benchmark::State& state)
{
    play_for(state, WIN_WAVEOUT_HEADLESS);
}
void BM_real_clock(benchmark::State& state)
{
    play_for(state, WIN_WAVEOUT_REAL);
}

BENCHMARK(BM_headless_clock)
    ->Arg(1000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_real_clock)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
