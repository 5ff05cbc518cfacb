// Decoding speed of encoder-made MQ7 streams (640x480 at about 1.2 Mbit/s for 30 frames a
// second with a key frame every 30, and 1280x720), in the C and the SSE2 routine columns,
// each against a memcpy of the decoded pictures' bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_log.h"
#include "platform/win_cpu.h"
#include "tools/mq7_enc/mq7e_picture.h"

namespace {

struct Stream {
    std::vector<Mq7EncodedFrame> frames;
    size_t bytes = 0;
    int width = 0, height = 0;
};

const Stream &stream(int width, int height)
{
    static std::map<int, Stream> streams;
    Stream &s = streams[width];
    if (!s.frames.empty())
        return s;
    Mq7PictureOptions o;
    o.q_index = 40;
    o.key_interval = 30;
    o.golden_interval = 10;
    o.search_range = 4;
    mq7e_encode_sequence(MQ7_SCENE_MOVING, width, height, width > 640 ? 30 : 60, &o, &s.frames);
    for (const auto &f : s.frames)
        s.bytes += f.bytes.size();
    s.width = width;
    s.height = height;
    return s;
}

// Seconds to copy one picture's three planes per frame of the stream.
double memcpy_seconds(const Stream &s)
{
    size_t picture = (size_t)s.width * s.height * 3 / 2;
    std::vector<uint8_t> src(picture, 1), dst(picture);
    const int rounds = 20;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++)
        for (size_t n = 0; n < s.frames.size(); n++) {
            std::memcpy(dst.data(), src.data(), picture);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void force_column(bool simd)
{
    if (simd) {
        win_cpu_force(nullptr);
    } else {
        WinCpuForced f{};
        f.id_flag_toggles = 1;
        std::memcpy(f.vendor, "GenuineIntel", 12);
        f.max_leaf = 1;
        f.family = 6;
        win_cpu_force(&f); // no MMX: the C column
    }
    mq7_select_common_dsp();
    mq7_select_dsp();
}

void BM_Mq7Decode(benchmark::State &state)
{
    mq7d_loglevel = ZELLOG_NONE;
    int width = (int)state.range(0), height = (int)state.range(1);
    bool simd = state.range(2) != 0;
    const Stream &s = stream(width, height);
    if (s.frames.empty()) {
        state.SkipWithError("encoder refused a frame");
        return;
    }
    force_column(simd);
    if (simd && mq7_dsp_column != MQ7_DSP_SSE2) {
        state.SkipWithError("no SSE2 on this processor");
        return;
    }
    Mq7Decoder *dec = mq7d_create();
    Yv12Buffer out;
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto &f : s.frames)
            benchmark::DoNotOptimize(mq7d_decode_frame(dec, (unsigned)f.bytes.size(), f.bytes.data(), &out));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    mq7_clear_mmx_state();
    mq7d_destroy(dec);
    force_column(true);
    double per_stream = seconds / (double)state.iterations();
    double fps = (double)s.frames.size() / per_stream;
    state.counters["frames_per_s"] = fps;
    state.counters["x_real_time_30fps"] = fps / 30.0;
    state.counters["bits_per_s_at_30fps"] = 8.0 * (double)s.bytes * 30.0 / (double)s.frames.size();
    // How many times longer decoding takes than copying the decoded pictures.
    state.counters["x_memcpy"] = per_stream / memcpy_seconds(s);
}

BENCHMARK(BM_Mq7Decode)
    ->ArgNames({"width", "height", "sse2"})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
