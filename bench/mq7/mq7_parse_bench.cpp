// Parsing speed of the MQ7 bitstream (header, modes, vectors, tokens) on an encoder-made
// 640x480 stream, against a plain memcpy of the same compressed bytes in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_log.h"
#include "tools/mq7_enc/mq7_enc.h"
#include "tools/mq7_enc/mq7e_random.h"

namespace {

struct Stream {
    std::vector<std::vector<uint8_t>> frames;
    size_t bytes = 0;
};

const Stream &stream()
{
    static Stream s;
    if (!s.frames.empty())
        return s;
    Mq7Encoder enc;
    mq7e_init(&enc);
    Mq7EncRandom rng{2024};
    for (int n = 0; n < 300; n++) {
        Mq7EncRandomOptions o{};
        o.key = n % 30 == 0;
        o.width = 640;
        o.height = 480;
        // A third of the key-frame blocks and a few inter blocks carry coefficients, mostly small.
        o.coef_percent = o.key ? 35 : 8;
        o.max_coefs_per_block = o.key ? 6 : 3;
        o.large_coef_percent = o.key ? 8 : 2;
        o.syntax_variety = 0;
        Mq7EncFrame f;
        mq7e_random_frame(&enc, &rng, &o, &f);
        std::vector<uint8_t> bytes;
        if (mq7e_write_frame(&enc, &f, &bytes) != MQ7E_OK)
            break;
        s.bytes += bytes.size();
        s.frames.push_back(std::move(bytes));
    }
    return s;
}

double memcpy_seconds(const Stream &s)
{
    // Each frame lands on a 64-byte boundary, as the frames the parser reads are placed:
    // this machine's memcpy is far slower into some alignments than others.
    std::vector<uint8_t> dst(s.bytes + 64 * s.frames.size() + 64);
    const int rounds = 50;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        size_t at = 0;
        for (const auto &f : s.frames) {
            std::memcpy(dst.data() + at, f.data(), f.size());
            at = (at + f.size() + 63) & ~size_t(63);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_Mq7ParseStream(benchmark::State &state)
{
    mq7d_loglevel = ZELLOG_NONE;
    const Stream &s = stream();
    if (s.frames.size() != 300) {
        state.SkipWithError("encoder refused a frame");
        return;
    }
    Mq7Decoder *dec = mq7d_create();
    Yv12Buffer out;
    double parse = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto &f : s.frames)
            benchmark::DoNotOptimize(mq7d_decode_frame(dec, (unsigned)f.size(), f.data(), &out));
        parse += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    mq7d_destroy(dec);
    double per_stream = parse / (double)state.iterations();
    state.counters["frames_per_s"] = 300.0 / per_stream;
    state.counters["bits_per_s"] = 8.0 * (double)s.bytes / per_stream;
    state.counters["stream_kbytes"] = (double)s.bytes / 1024.0;
    // How many times longer parsing takes than copying the compressed bytes.
    state.counters["x_memcpy"] = per_stream / memcpy_seconds(s);
}

BENCHMARK(BM_Mq7ParseStream)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
