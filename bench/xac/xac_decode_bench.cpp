// Decoding speed of encoder-made 44.1 kHz stereo xac streams, long-window frames and
// wavelet frames apart, as a ratio to the stream's real-time rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "tools/xac_enc/xac_enc_signal.h"
#include "xacDXcommon/xacDX.h"
#include "xacDXcommon/xac_codec.h"

namespace {

const uint32_t kRate = 44100;
// Samples per channel: four seconds, 176400.
const size_t kSamples = 4 * kRate;

struct Stream {
    std::vector<std::vector<uint8_t>> frames;
    size_t bytes = 0;
};

// Music-like content: a few partials and some noise; quantLimit is the largest quantised
// value a band aims at.
Stream encode(bool wavelet, int quantLimit)
{
    XacDXError err;
    xacDXinit(&err);
    std::vector<double> pcm(kSamples * 2);
    // A fixed seed makes the noise, and so the signal, identical for each of the encoded streams.
    uint32_t seed = 1;
    for (size_t i = 0; i < kSamples; i++) {
        const double t = (double)i / kRate;
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits of the generator give a value from 0 up to 1; shifted and scaled, the
        // noise lies between -200 and 200.
        const double noise = ((double)(seed >> 8) / (1 << 24) - 0.5) * 400.0;
        pcm[i * 2] =
            6000 * std::sin(2 * M_PI * 220 * t) + 2000 * std::sin(2 * M_PI * 1375 * t) + noise;
        // The right channel gets the noise with its sign flipped, so in mid/side coding it cancels
        // in the mid signal and lands in the side signal.
        pcm[i * 2 + 1] =
            5000 * std::sin(2 * M_PI * 330 * t) + 1500 * std::sin(2 * M_PI * 2750 * t) - noise;
    }
    XacEncSignalParams p;
    p.sampleRate = kRate;
    p.channels = 2;
    p.msStereo = true;
    p.quantLimit = quantLimit;
    const size_t blocks = xacEncBlockCount(kSamples);
    std::vector<int> types(blocks, XAC_WIN_LONG);
    if (wavelet) {
        // Every block but the first is a wavelet block; the first is a start window.
        types.assign(blocks, XAC_WIN_W11);
        types[0] = XAC_WIN_START;
    }
    Stream s;
    // An empty frame list is how a refused encoding is reported; decodeStream tests for it.
    if (xacEncEncodeSignal(p, pcm, types, &s.frames) != 0) s.frames.clear();
    for (const auto& f : s.frames) s.bytes += f.size();
    xacDXterm();
    return s;
}

void decodeStream(benchmark::State& state, bool wavelet)
{
    // Two codings of the same signal: coarser (fewer bits) and finer.
    const int quantLimit = (int)state.range(0);
    // Built once, on the first call, and kept for the later runs of both benchmarks. encode makes
    // its own xacDXinit and xacDXterm calls, so this has to stay ahead of the xacDXinit below, or
    // its term would fall inside the decoder's use of the library.
    static const Stream streams[2][2] = {{encode(false, 8), encode(true, 8)},
                                         {encode(false, 30), encode(true, 30)}};
    const Stream& s = streams[quantLimit == 8 ? 0 : 1][wavelet ? 1 : 0];
    if (s.frames.empty()) {
        state.SkipWithError("encoder refused the stream");
        return;
    }
    XacDXError err;
    xacDXinit(&err);
    XacDXParams params = {0, 0, 0, kRate, 2};
    // One frame of output: 1024 samples for each of two channels. Each decoded frame overwrites
    // the last.
    std::vector<int16_t> pcm(2048);
    double seconds = 0;
    for (auto _ : state) {
        // A new decoder for each pass starts the stream from the same state; creating and
        // destroying it stay outside the summed time.
        XacDXDecoder* d = xacDXcreate(&err, &params);
        auto start = std::chrono::steady_clock::now();
        for (const auto& f : s.frames) {
            // The decoder takes the pointer and the length by address, so it gets local copies and
            // the shared stream stays intact for the next pass.
            const uint8_t* in = f.data();
            uint32_t len = (uint32_t)f.size();
            benchmark::DoNotOptimize(xacDXdecompressFrame(&err, d, pcm.data(), &in, &len, 0));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        xacDXdestroy(d);
    }
    xacDXterm();
    const double perStream = seconds / (double)state.iterations();
    // A frame stands for 1024 samples per channel, about 23.2 ms at 44100 Hz.
    const double audioSeconds = (double)s.frames.size() * 1024.0 / kRate;
    state.counters["x_realtime"] = audioSeconds / perStream;
    // Counts the samples of both channels, hence the factor 2.
    state.counters["samples_per_s"] = (double)s.frames.size() * 1024.0 * 2.0 / perStream;
    state.counters["kbit_per_s"] = 8.0 * (double)s.bytes / audioSeconds / 1000.0;
}

void BM_XacDecodeLongStereo(benchmark::State& state)
{
    decodeStream(state, false);
}

void BM_XacDecodeWaveletStereo(benchmark::State& state)
{
    decodeStream(state, true);
}

// The arguments are the quantLimit values that decodeStream maps to its prepared streams; a new
// value here needs a stream there, since anything but 8 picks the finer one.
BENCHMARK(BM_XacDecodeLongStereo)->Arg(8)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XacDecodeWaveletStereo)->Arg(8)->Arg(30)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
