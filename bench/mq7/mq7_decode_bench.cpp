// Decoding speed of encoder-made MQ7 inter streams as they play: loop filter on, a key
// picture every 128, about 5 KB and 15 KB per 640x480 picture and the first rate at
// 1280x720. Each stream is decoded in the C, MMX and the processor's own (SIMD) routine
// columns in the same run; pictures per second are printed per column with the SIMD
// column's ratio to C, and decoding against a memcpy of the decoded pictures' bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <tuple>
#include <vector>

#include "bench/common/bench_common.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_log.h"
#include "tools/mq7_enc/mq7e_picture.h"

namespace {

constexpr int kPictures = 128;

struct Stream {
    std::vector<Mq7EncodedFrame> frames;
    size_t bytes = 0;
    int width = 0, height = 0;
};

const Stream& stream(int width, int height, int q_index)
{
    static std::map<std::tuple<int, int, int>, Stream> streams;
    Stream& s = streams[{width, height, q_index}];
    if (!s.frames.empty()) return s;
    Mq7PictureOptions o;
    o.q_index = q_index;
    o.key_interval = 128;
    o.golden_interval = 16;
    o.search_range = 4;
    o.loop_filter = 1;
    mq7e_encode_sequence(MQ7_SCENE_MOVING, width, height, kPictures, &o, &s.frames);
    for (const auto& f : s.frames) s.bytes += f.bytes.size();
    s.width = width;
    s.height = height;
    return s;
}

enum Column { kC, kMmx, kSimd, kColumns };

void force_column(Column column)
{
    // MMX only, or nothing: the C column.
    bench_cpu_force(column == kSimd, column == kMmx ? 1u << 23 : 0);
    mq7_select_common_dsp();
    mq7_select_dsp();
}

// Seconds to decode the whole stream once with a fresh decoder.
double decode_seconds(const Stream& s)
{
    Mq7Decoder* dec = mq7d_create();
    Yv12Buffer out;
    auto start = std::chrono::steady_clock::now();
    for (const auto& f : s.frames)
        benchmark::DoNotOptimize(
            mq7d_decode_frame(dec, (unsigned)f.bytes.size(), f.bytes.data(), &out));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mq7_clear_mmx_state();
    mq7d_destroy(dec);
    return seconds;
}

void BM_Mq7Decode(benchmark::State& state)
{
    mq7d_loglevel = ZELLOG_NONE;
    int width = (int)state.range(0), height = (int)state.range(1), q_index = (int)state.range(2);
    const Stream& s = stream(width, height, q_index);
    if ((int)s.frames.size() != kPictures) {
        state.SkipWithError("encoder refused a frame");
        return;
    }
    double seconds[kColumns] = {0, 0, 0};
    for (auto _ : state) {
        // The columns take turns, so a change in the machine's load touches them alike.
        for (int c = 0; c < kColumns; c++) {
            force_column((Column)c);
            seconds[c] += decode_seconds(s);
        }
    }
    force_column(kSimd);
    double runs = (double)state.iterations(), pictures = (double)s.frames.size();
    double fps[kColumns];
    for (int c = 0; c < kColumns; c++) fps[c] = pictures * runs / seconds[c];
    state.counters["C_pictures_per_s"] = fps[kC];
    state.counters["MMX_pictures_per_s"] = fps[kMmx];
    state.counters["SIMD_pictures_per_s"] = fps[kSimd];
    state.counters["SIMD_x_C"] = fps[kSimd] / fps[kC];
    state.counters["KB_per_picture"] = (double)s.bytes / pictures / 1000.0;
    // How many times longer the SIMD column's decoding takes than copying the pictures.
    state.counters["SIMD_x_memcpy"] =
        seconds[kSimd] / runs /
        bench_memcpy_seconds((size_t)s.width * s.height * 3 / 2, (int)s.frames.size(), 20);
    state.SetLabel(mq7_dsp_column == MQ7_DSP_SSE2 ? "SIMD column: SSE2" : "SIMD column: not SSE2");
}

// Quantiser indices that give about 5 KB and 15 KB per 640x480 picture of the moving scene.
BENCHMARK(BM_Mq7Decode)
    ->ArgNames({"width", "height", "q"})
    ->Args({640, 480, 39})
    ->Args({640, 480, 18})
    ->Args({1280, 720, 39})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(6.0);

} // namespace

BENCHMARK_MAIN();
