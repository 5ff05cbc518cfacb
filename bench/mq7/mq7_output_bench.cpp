// Decoding plus output of 640x480 and 1280x720 MQ7 streams (loop filter on) into an RGB32
// surface, with post-processing off and at its full level, as a ratio to decoding alone in
// the same run; and the loop filter's SSE2 column against its C column on the same frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "decoder_framework/dxv_interface.h"
#include "mq7_decoder/mq7_adapter.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_log.h"
#include "mq7_decoder/mq7_loopfilter.h"
#include "tools/mq7_enc/mq7_enc.h"
#include "tools/mq7_enc/mq7e_random.h"

namespace {

constexpr int kFrames = 60;

// Encodes the frames on the first request for a size and keeps them in a static slot, 0 for 640
// and 1 for wider, so the returned reference stays valid and both benchmarks share the frames. If
// the encoder refuses a frame the stream stays short, which shows when its size is compared with
// kFrames.
const std::vector<std::vector<uint8_t>>& stream(int width)
{
    static std::vector<std::vector<uint8_t>> streams[2];
    std::vector<std::vector<uint8_t>>& s = streams[width > 640];
    if (!s.empty()) return s;
    int height = width > 640 ? 720 : 480;
    Mq7Encoder enc;
    mq7e_init(&enc);
    // The fixed seed makes each run start from the same random sequence. The generator and encoder
    // live across the loop, since inter frames build on the state left by earlier ones.
    Mq7EncRandom rng{7};
    for (int n = 0; n < kFrames; n++) {
        Mq7EncRandomOptions o{};
        o.key = n % 30 == 0;
        o.width = width;
        o.height = height;
        o.coef_percent = o.key ? 35 : 8;
        o.max_coefs_per_block = o.key ? 6 : 3;
        o.large_coef_percent = o.key ? 8 : 2;
        o.syntax_variety = 0;
        Mq7EncFrame f;
        mq7e_random_frame(&enc, &rng, &o, &f);
        // These replace whatever filter settings the generator picked, and must come before the
        // write to reach the coded frame. Every frame thus carries the same filter level.
        f.filter_type = 0;
        f.filter_level = 32;
        f.sharpness = 0;
        for (auto& seg : f.segments) seg = Mq7EncSegmentFeature{};
        std::vector<uint8_t> bytes;
        if (mq7e_write_frame(&enc, &f, &bytes) != MQ7E_OK) break;
        s.push_back(std::move(bytes));
    }
    return s;
}

double decode_seconds(const std::vector<std::vector<uint8_t>>& s)
{
    // The decoder is new for each call and is made and destroyed outside the timed span, so the
    // figure holds frame decoding alone.
    Mq7Decoder* dec = mq7d_create();
    Yv12Buffer out;
    auto start = std::chrono::steady_clock::now();
    for (const auto& f : s)
        benchmark::DoNotOptimize(mq7d_decode_frame(dec, (unsigned)f.size(), f.data(), &out));
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mq7d_destroy(dec);
    return t;
}

// Arguments: width (640 or 1280), post-processing level (0 off, 5 full).
void BM_Mq7DecodeAndOutput(benchmark::State& state)
{
    mq7d_loglevel = ZELLOG_NONE;
    int width = (int)state.range(0), level = (int)state.range(1);
    int height = width > 640 ? 720 : 480;
    const auto& s = stream(width);
    // Registration is tried only for a complete stream, so the early return leaves no registration
    // to undo.
    if (s.size() != kFrames || mq7dxv_register() != DXV_OK) {
        state.SkipWithError("stream or registration failed");
        return;
    }
    const uint32_t fourcc = DXV_FOURCC('M', 'Q', '7', '0');
    XImage* xi = nullptr;
    ZelDxv_CreateXImage(&xi, fourcc, DXV_INTERFACE_VERSION);
    DxvInputFormat format{fourcc, width, height, 24};
    ZelDxv_StartXImage(xi, nullptr, &format);
    ZelDxv_SetXImageOutputFormat(xi, ZELDXV_RGB8888);
    ZelDxv_SetXImageOption(xi, DXV_OPT_PP_LEVEL, (uint32_t)level);
    std::vector<uint8_t> screen((size_t)width * height * 4);
    VScreen* vs = nullptr;
    ZelDxv_CreateVScreen(&vs, screen.data(), width, height, width * 4, DXV_INTERFACE_VERSION);
    Mq7DxvState* st = static_cast<Mq7DxvState*>(ZelDxv_GetXImagePrivate(xi));
    double total = 0, decode_only = 0;
    for (auto _ : state) {
        // The same frames are first decoded alone with a separate decoder, so both sums grow by
        // one whole stream per iteration and can be divided directly.
        decode_only += decode_seconds(s);
        auto start = std::chrono::steady_clock::now();
        for (const auto& f : s) {
            ZelDxv_AlterXImageData(xi, f.data(), (uint32_t)f.size());
            // The full level runs on every frame: its measured times do not count here.
            st->smooth_time_us = 0;
            st->decoder->decode_time_us = 0;
            benchmark::DoNotOptimize(ZelDxv_dxImage(xi, vs));
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ZelDxv_DestroyVScreen(vs);
    ZelDxv_DestroyXImage(xi);
    mq7dxv_unregister();
    state.counters["frames_per_s"] = kFrames * (double)state.iterations() / total;
    state.counters["decode_only_frames_per_s"] = kFrames * (double)state.iterations() / decode_only;
    // total includes decoding, so 1 would mean that output costs nothing; 0.6 s against 0.4 s
    // gives 1.5, output adding half the decoding time.
    state.counters["x_decode"] = total / decode_only;
}

BENCHMARK(BM_Mq7DecodeAndOutput)
    ->Args({640, 0})
    ->Args({640, 5})
    ->Args({1280, 0})
    ->Args({1280, 5})
    ->Unit(benchmark::kMillisecond);

// The loop filter over the decoded frames, SSE2 column against C column.
void BM_Mq7LoopFilterColumns(benchmark::State& state)
{
    mq7d_loglevel = ZELLOG_NONE;
    int width = (int)state.range(0);
    const auto& s = stream(width);
    Mq7Decoder* dec = mq7d_create();
    Yv12Buffer out;
    Mq7LoopFilterFrameFn filter = mq7_loop_filter_frame_slot;
    // The slot is global, so it is emptied for this one decode and put back at once. Frame 0 is a
    // key frame and needs no earlier frame.
    mq7_loop_filter_frame_slot = nullptr; // frames as reconstructed, filtered below
    mq7d_decode_frame(dec, (unsigned)s[0].size(), s[0].data(), &out);
    mq7_loop_filter_frame_slot = filter;
    Yv12Buffer* last = &dec->fs.last;
    std::vector<uint8_t> picture(last->allocation, last->allocation + last->frame_size);
    // Indexed by the column constants themselves, so both have to stay below 3.
    double seconds[3] = {0, 0, 0};
    for (auto _ : state) {
        for (int column : {MQ7_DSP_C, MQ7_DSP_SSE2}) {
            mq7_select_lf_column(column);
            // The filter works in place, so each pass first gets the unfiltered picture back,
            // outside the timed span. Without this the SSE2 pass would filter pixels the C pass
            // had already changed.
            std::memcpy(last->allocation, picture.data(), picture.size());
            auto start = std::chrono::steady_clock::now();
            mq7_loop_filter_frame(&dec->fs, dec, 32, 0);
            seconds[column] +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    // The loop leaves the SSE2 column selected, so the usual selection is made again for whatever
    // runs next.
    mq7_select_dsp();
    mq7d_destroy(dec);
    state.counters["c_ms"] = 1000 * seconds[MQ7_DSP_C] / (double)state.iterations();
    state.counters["sse2_ms"] = 1000 * seconds[MQ7_DSP_SSE2] / (double)state.iterations();
    state.counters["sse2_over_c"] = seconds[MQ7_DSP_SSE2] / seconds[MQ7_DSP_C];
}

BENCHMARK(BM_Mq7LoopFilterColumns)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
