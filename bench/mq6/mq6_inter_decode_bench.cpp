// Decoding speed of the MQ6 decoder on encoder-made moving sequences as they play: a key
// picture every 128, motion-searched inter pictures with the prediction loop filter on,
// boolean and Huffman tokens, at about 5 KB and 15 KB per 640x480 picture and at 1280x720.
// Each run decodes the stream with the plain routines (a processor without MMX forced) and
// with this processor's, and prints pictures per second of both, their ratio, and the SIMD
// time against a memcpy of the decoded picture bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "bench/common/bench_common.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_slots.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_motion.h"

namespace {

constexpr int PICTURES = 128, KEY_EVERY = 128;

struct StreamKind {
    const char* name;
    int width, height, huffman, q_index;
};

// Quantisers chosen for about 5 KB and 15 KB per 640x480 picture in each token coding.
const StreamKind kStreams[] = {
    {"640x480/5KB/bool", 640, 480, 0, 55},  {"640x480/5KB/huffman", 640, 480, 1, 56},
    {"640x480/15KB/bool", 640, 480, 0, 60}, {"640x480/15KB/huffman", 640, 480, 1, 60},
    {"1280x720/bool", 1280, 720, 0, 55},    {"1280x720/huffman", 1280, 720, 1, 56},
};

Mq6EncPicture picture(int width, int height, int t)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            double u = x + 1.25 * t, v = y - 0.5 * t;
            p.y[(size_t)y * width + x] =
                (uint8_t)(128 + 80 * std::sin(u * 0.03) * std::cos(v * 0.05) +
                          25 * std::sin((u + 2 * v) * 0.21));
        }
    for (int y = 0; y < height / 2; y++)
        for (int x = 0; x < width / 2; x++) {
            p.u[(size_t)y * width / 2 + x] = (uint8_t)(128 + 40 * std::sin((x + 0.625 * t) * 0.02));
            p.v[(size_t)y * width / 2 + x] = (uint8_t)(128 + 40 * std::cos((y - 0.25 * t) * 0.03));
        }
    return p;
}

std::vector<std::vector<uint8_t>> make_stream(const StreamKind& k)
{
    Mq6Encoder enc;
    mq6e_init(&enc);
    Mq6EncRefs refs;
    std::vector<std::vector<uint8_t>> frames;
    if (mq6e_refs_init(&refs, k.width, k.height) != MQ6E_OK) return frames;
    for (int t = 0; t < PICTURES; t++) {
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        f.key = t % KEY_EVERY == 0;
        f.q_index = k.q_index;
        f.huffman = k.huffman;
        f.separate_partition = 1;
        f.bicubic = 1;
        f.loop_filter = 1;
        f.choose_near = 1;
        Mq6EncPicture src = picture(k.width, k.height, t);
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
        if (mq6e_write_frame_info(&enc, &f, &bytes, &info) != MQ6E_OK) break;
        mq6e_refs_update(&refs, &s, &f, info);
        frames.push_back(bytes);
    }
    mq6e_refs_free(&refs);
    return frames;
}

// The plain column is what a processor without MMX gets; the SIMD column this processor's.
void select_column(bool simd)
{
    bench_cpu_force(simd, 0);
    mq6d_select_pred_dsp();
    mq6d_select_dsp();
    mq6d_select_pp_dsp();
}

double decode_seconds(const StreamKind& k, const std::vector<std::vector<uint8_t>>& frames,
                      bool simd)
{
    select_column(simd);
    Mq6Decoder* dec = nullptr;
    if (mq6d_start(&dec, (uint32_t)k.width, (uint32_t)k.height) != 0) return -1;
    auto start = std::chrono::steady_clock::now();
    for (const auto& f : frames)
        benchmark::DoNotOptimize(mq6d_decode_frame(dec, f.data(), (uint32_t)f.size()));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mq6d_stop(&dec);
    return s;
}

void BM_Mq6InterStream(benchmark::State& state, const StreamKind k)
{
    static bool ready = (mq6d_global_init(), true);
    (void)ready;
    mq6d_loglevel = ZELLOG_NONE;
    static std::map<std::string, std::vector<std::vector<uint8_t>>> streams;
    auto& frames = streams[k.name];
    if (frames.empty()) frames = make_stream(k);
    if ((int)frames.size() != PICTURES) {
        state.SkipWithError("the encoder refused a frame");
        return;
    }
    size_t coded = 0;
    for (const auto& f : frames) coded += f.size();
    double plain = 0, simd = 0, copy = 0;
    for (auto _ : state) {
        double c = decode_seconds(k, frames, false);
        double s = decode_seconds(k, frames, true);
        if (c < 0 || s < 0) {
            state.SkipWithError("decoder did not start");
            return;
        }
        plain += c, simd += s;
        copy += bench_memcpy_seconds((size_t)k.width * (size_t)k.height * 3 / 2, PICTURES, 1);
        state.SetIterationTime(s);
    }
    select_column(true);
    double runs = (double)state.iterations();
    state.counters["pictures_per_s_c"] = PICTURES * runs / plain;
    state.counters["pictures_per_s_simd"] = PICTURES * runs / simd;
    state.counters["simd_vs_c"] = simd / plain;
    state.counters["kbytes_per_picture"] = (double)coded / PICTURES / 1000;
    // How many times longer SIMD decoding takes than copying the decoded picture bytes.
    state.counters["simd_vs_memcpy"] = simd / copy;
}

int register_all()
{
    for (const StreamKind& k : kStreams)
        benchmark::RegisterBenchmark((std::string("BM_Mq6InterStream/") + k.name).c_str(),
                                     BM_Mq6InterStream, k)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return 0;
}

const int registered = register_all();

} // namespace

BENCHMARK_MAIN();
