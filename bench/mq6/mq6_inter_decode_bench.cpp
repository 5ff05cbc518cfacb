// Decoding speed of the MQ6 decoder on encoder-made 640x480 moving sequences (a key frame
// every 30, motion-searched inter frames, boolean and Huffman tokens), against a plain
// memcpy of the decoded picture bytes in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_slots.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_motion.h"

namespace {

// Quantisers that bring both token codings near 1.2 Mbit/s at 30 frames per second.
constexpr int WIDTH = 640, HEIGHT = 480, FRAMES = 60, KEY_EVERY = 30, QUANTISER[2] = {46, 54};

Mq6EncPicture picture(int t)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, WIDTH, HEIGHT);
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++) {
            double u = x + 1.25 * t, v = y - 0.5 * t;
            p.y[(size_t)y * WIDTH + x] = (uint8_t)(128 + 80 * std::sin(u * 0.03) * std::cos(v * 0.05) +
                                                   25 * std::sin((u + 2 * v) * 0.21));
        }
    for (int y = 0; y < HEIGHT / 2; y++)
        for (int x = 0; x < WIDTH / 2; x++) {
            p.u[(size_t)y * WIDTH / 2 + x] = (uint8_t)(128 + 40 * std::sin((x + 0.625 * t) * 0.02));
            p.v[(size_t)y * WIDTH / 2 + x] = (uint8_t)(128 + 40 * std::cos((y - 0.25 * t) * 0.03));
        }
    return p;
}

std::vector<std::vector<uint8_t>> make_stream(bool huffman)
{
    Mq6Encoder enc;
    mq6e_init(&enc);
    Mq6EncRefs refs;
    std::vector<std::vector<uint8_t>> frames;
    if (mq6e_refs_init(&refs, WIDTH, HEIGHT) != MQ6E_OK)
        return frames;
    for (int t = 0; t < FRAMES; t++) {
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.key = t % KEY_EVERY == 0;
        f.q_index = QUANTISER[huffman ? 1 : 0];
        f.huffman = huffman;
        f.separate_partition = 1;
        f.bicubic = 1;
        f.choose_near = 1;
        Mq6EncPicture src = picture(t);
        if (f.key) {
            mq6e_describe_key_picture(&src, f.q_index, &f);
        } else {
            Mq6PredSettings s = mq6e_pred_settings(&enc, &f);
            Mq6EncSearchOptions o;
            o.range = 2;
            o.use_golden = 0;
            mq6e_describe_inter_picture(&src, &refs, &s, &o, 0, &f);
        }
        Mq6PredSettings s = mq6e_pred_settings(&enc, &f);
        std::vector<uint8_t> bytes;
        Mq6EncFrameInfo info;
        if (mq6e_write_frame_info(&enc, &f, &bytes, &info) != MQ6E_OK)
            break;
        mq6e_refs_update(&refs, &s, &f, info);
        frames.push_back(bytes);
    }
    mq6e_refs_free(&refs);
    return frames;
}

double memcpy_seconds(size_t bytes, int frames)
{
    std::vector<uint8_t> src(bytes, 7), dst(bytes);
    const int rounds = 5;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++)
        for (int i = 0; i < frames; i++) {
            std::memcpy(dst.data(), src.data(), bytes);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_Mq6InterStream(benchmark::State &state)
{
    static bool ready = (mq6d_global_init(), true);
    (void)ready;
    mq6d_loglevel = ZELLOG_NONE;
    static std::vector<std::vector<uint8_t>> streams[2] = {make_stream(false), make_stream(true)};
    const std::vector<std::vector<uint8_t>> &frames = streams[state.range(0)];
    if ((int)frames.size() != FRAMES) {
        state.SkipWithError("the encoder refused a frame");
        return;
    }
    size_t coded = 0;
    for (const auto &f : frames)
        coded += f.size();
    double decode = 0;
    for (auto _ : state) {
        Mq6Decoder *dec = nullptr;
        if (mq6d_start(&dec, WIDTH, HEIGHT) != 0) {
            state.SkipWithError("decoder did not start");
            return;
        }
        auto start = std::chrono::steady_clock::now();
        for (const auto &f : frames)
            benchmark::DoNotOptimize(mq6d_decode_frame(dec, f.data(), (uint32_t)f.size()));
        decode += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        mq6d_stop(&dec);
    }
    double per_run = decode / (double)state.iterations();
    state.counters["frames_per_s"] = FRAMES / per_run;
    // At 30 frames per second.
    state.counters["mbit_per_s_at_30fps"] = (double)coded * 8 * 30 / FRAMES / 1e6;
    // How many times longer decoding takes than copying the decoded picture bytes.
    state.counters["x_memcpy"] = per_run / memcpy_seconds((size_t)WIDTH * HEIGHT * 3 / 2, FRAMES);
}

BENCHMARK(BM_Mq6InterStream)->ArgName("huffman")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
