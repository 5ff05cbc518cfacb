// Key-frame decoding speed of the MQ6 decoder on encoder-made 640x480 pictures at three
// quantisers, against a plain memcpy of the decoded picture bytes in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_slots.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_picture.h"

namespace {

constexpr int WIDTH = 640, HEIGHT = 480, PICTURES = 8;

std::vector<uint8_t> make_frame(int q, int seed)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, WIDTH, HEIGHT);
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++)
            p.y[(size_t)y * WIDTH + x] =
                (uint8_t)(128 + 90 * std::sin(x * 0.03 + seed) * std::cos(y * 0.05) +
                          20 * std::sin((x ^ y) * 0.3));
    for (size_t i = 0; i < p.u.size(); i++) {
        p.u[i] = (uint8_t)(128 + 40 * std::sin((double)i * 0.001 + seed));
        p.v[i] = (uint8_t)(128 + 40 * std::cos((double)i * 0.0013));
    }
    Mq6EncFrame f;
    mq6e_frame_defaults(&f);
    mq6e_describe_key_picture(&p, q, &f);
    Mq6Encoder enc;
    mq6e_init(&enc);
    std::vector<uint8_t> bytes;
    mq6e_write_frame(&enc, &f, &bytes);
    return bytes;
}

double memcpy_seconds(size_t bytes, int frames)
{
    std::vector<uint8_t> src(bytes, 7), dst(bytes);
    const int rounds = 20;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++)
        for (int i = 0; i < frames; i++) {
            std::memcpy(dst.data(), src.data(), bytes);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_Mq6KeyFrames(benchmark::State& state)
{
    static bool ready = (mq6d_global_init(), true);
    (void)ready;
    mq6d_loglevel = ZELLOG_NONE;
    int q = (int)state.range(0);
    std::vector<std::vector<uint8_t>> frames;
    size_t coded = 0;
    for (int i = 0; i < PICTURES; i++) {
        frames.push_back(make_frame(q, i));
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
    state.counters["x_memcpy"] = per_run / memcpy_seconds((size_t)WIDTH * HEIGHT * 3 / 2, PICTURES);
}

BENCHMARK(BM_Mq6KeyFrames)->Arg(10)->Arg(40)->Arg(63)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
