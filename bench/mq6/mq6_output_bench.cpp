// Whole MQ6 playback work per picture: decoding through the adapter and drawing into an
// RGB32 surface, post-processing off and at level 8, for 640x480 and 1280x720 key-frame
// streams; frames per second, the real-time factor of a 30 fps stream, and decoding as a
// multiple of a memcpy of the decoded bytes. Then each SIMD routine against its plain twin
// in the same run (x_c below 1 means the SIMD routine is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/mq6/mq6_bench_frames.h"
#include "decoder_framework/dxv_interface.h"
#include "decoder_framework/yv12_buffer.h"
#include "mq6_decoder/mq6_adapter.h"
#include "mq6_decoder/mq6_clock.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_idct.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_pp_filters.h"
#include "mq6_decoder/mq6_simd.h"
#include "mq6_decoder/mq6_slots.h"

namespace {

constexpr int PICTURES = 4;

// Registers the MQ6 adapter on the first call only; later calls return that first result, so a
// failed registration is not tried again. Both benchmarks call it, in whichever order they run.
bool setup()
{
    static bool ready = (mq6dxv_register() == 0);
    mq6d_loglevel = ZELLOG_NONE;
    return ready;
}

// Arguments: width, height, level (0: off), quantiser index of the key frames.
void BM_Mq6DecodeAndDraw(benchmark::State& state)
{
    if (!setup()) {
        state.SkipWithError("no registration");
        return;
    }
    int w = (int)state.range(0), h = (int)state.range(1), level = (int)state.range(2),
        q = (int)state.range(3);
    std::vector<std::vector<uint8_t>> frames;
    size_t coded = 0;
    // The seeds 0 to 3 give four different key frames, all coded before the clock starts so that
    // encoder time stays out of the result.
    for (int i = 0; i < PICTURES; i++) {
        frames.push_back(mq6_bench_key_frame(w, h, q, i));
        coded += frames.back().size();
    }
    XImage* image = nullptr;
    ZelDxv_CreateXImage(&image, DXV_FOURCC('M', 'Q', '6', '0'), DXV_INTERFACE_VERSION);
    DxvInputFormat f{DXV_FOURCC('M', 'Q', '6', '0'), w, h, 24};
    // The tests stop at the first failure, so the image is started only if it was created and gets
    // its output format only once started.
    if (!image || ZelDxv_StartXImage(image, nullptr, &f) != DXV_OK ||
        ZelDxv_SetXImageOutputFormat(image, ZELDXV_RGB8888) != DXV_OK) {
        state.SkipWithError("no instance");
        return;
    }
    Mq6DxvState* s = static_cast<Mq6DxvState*>(ZelDxv_GetXImagePrivate(image));
    s->decoder->cpu_budget = 0; // the level stays as set
    s->decoder->pp_level = (uint32_t)level;
    std::vector<uint8_t> pixels((size_t)w * h * 4);
    VScreen* screen = nullptr;
    // The screen is laid over pixels at w * 4 bytes a row, so pixels has to outlive it.
    ZelDxv_CreateVScreen(&screen, pixels.data(), w, h, w * 4, DXV_INTERFACE_VERSION);
    double spent = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (auto& fr : frames) {
            ZelDxv_AlterXImageData(image, fr.data(), (uint32_t)fr.size());
            benchmark::DoNotOptimize(ZelDxv_dxImage(image, screen));
        }
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // One iteration plays all four frames, so the time is divided by both counts: 0.4 s over 10
    // iterations is 0.01 s per frame, which gives 100 frames per second and about 3.3 times real
    // time.
    double per_frame = spent / (double)state.iterations() / PICTURES;
    state.counters["frames_per_s"] = 1.0 / per_frame;
    state.counters["x_realtime_30fps"] = 1.0 / per_frame / 30.0;
    // A 4:2:0 picture takes one and a half bytes per pixel, 460800 for 640x480. The copy is of one
    // picture because per_frame is the time of one.
    state.counters["x_memcpy"] = per_frame / bench_memcpy_seconds((size_t)w * h * 3 / 2, 1, 50);
    state.counters["coded_kbytes_per_frame"] = (double)coded / PICTURES / 1024.0;
    ZelDxv_DestroyXImage(image);
    ZelDxv_DestroyVScreen(screen);
}

BENCHMARK(BM_Mq6DecodeAndDraw)
    ->Args({640, 480, 0, 10})
    ->Args({640, 480, 8, 10})
    ->Args({640, 480, 0, 40})
    ->Args({640, 480, 8, 40})
    ->Args({1280, 720, 0, 10})
    ->Args({1280, 720, 8, 10})
    ->Args({1280, 720, 0, 40})
    ->Args({1280, 720, 8, 40})
    ->Unit(benchmark::kMillisecond);

// Returns the total time of all rounds, not the time of one, so two results can only be compared
// at equal round counts. The clobber after each round makes the compiler treat written memory as
// used, which keeps it from dropping repeated passes.
template <typename Fn>
double seconds(Fn fn, int rounds)
{
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        fn();
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Owns two frame buffers of equal size and so of equal stride, filled with the same byte pattern
// over the whole allocation, borders included, so that a routine reading past the picture's edge
// finds set bytes.
struct Picture {
    Yv12Buffer a{}, b{};
    Picture()
    {
        yv12_alloc_frame_buffer(&a, 640, 480, MQ6_FRAME_BORDER);
        yv12_alloc_frame_buffer(&b, 640, 480, MQ6_FRAME_BORDER);
        for (int32_t i = 0; i < a.frame_size; i++)
            a.allocation[i] = b.allocation[i] = (uint8_t)((i * 37) ^ (i >> 7));
    }
    ~Picture()
    {
        yv12_free_frame_buffer(&a);
        yv12_free_frame_buffer(&b);
    }
};

// Each SIMD routine over a 640x480 picture (or 4800 blocks) against its plain twin.
void BM_Mq6SimdAgainstC(benchmark::State& state)
{
    setup();
    Picture p;
    Mq6PostProcState st{};
    std::vector<int32_t> storage(512);
    st.bound_storage = storage.data();
    st.q = 20;
    const int32_t* bound = mq6d_pp_build_bound_table_c(&st, mq6_pp_deblock_limits[20]);
    // The coefficients cycle through -2 to 2. The 16-byte alignment suits SSE2 instructions that
    // fault on unaligned memory operands.
    alignas(16) int16_t coefs[64], res[64];
    alignas(16) uint16_t factors[64];
    for (int i = 0; i < 64; i++) {
        coefs[i] = (int16_t)(i % 5 - 2);
        factors[i] = 40;
    }
    // Turns a block routine into a pass over the picture. It is given p.a's stride for both
    // buffers, which holds because they are allocated alike. fn is captured by value because it is
    // a parameter that is gone by the time the returned closure runs. Rows 8 to 464 and columns 8
    // to 624 make 58 * 78 = 4524 blocks, leaving out a rim of 8 pixels.
    auto blocks = [&](auto fn) {
        return [&, fn] {
            for (int r = 8; r < 472; r += 8)
                for (int c = 8; c < 632; c += 8)
                    fn(&st, p.a.y + r * p.a.y_stride + c, p.b.y + r * p.b.y_stride + c,
                       p.a.y_stride, 20, mq6_dering_strength);
        };
    };
    auto edges = [&](auto fn) {
        return [&, fn] {
            for (int r = 8; r < 472; r += 8)
                for (int c = 8; c < 632; c += 8)
                    fn(&st, p.a.y + r * p.a.y_stride + c, p.a.y_stride, bound);
        };
    };
    // 4800 is the number of 8x8 blocks in a 640x480 picture, 80 * 60. Each call gets the same
    // arrays, so res is marked as used to keep the calls from being optimised away.
    auto transforms = [&](auto fn) {
        return [&, fn] {
            for (int i = 0; i < 4800; i++) {
                fn(coefs, factors, res);
                benchmark::DoNotOptimize(res);
            }
        };
    };
    int which = (int)state.range(0);
    double c = 0, simd = 0;
    for (auto _ : state) {
        switch (which) {
        case 0:
            c += seconds(blocks(mq6d_dering_high_c), 3);
            simd += seconds(blocks(mq6d_dering_high_sse2), 3);
            break;
        case 1:
            c += seconds(blocks(mq6d_dering_mid_c), 3);
            simd += seconds(blocks(mq6d_dering_mid_sse2), 3);
            break;
        case 2:
            c += seconds([&] { mq6d_add_noise_c(p.a.y, 640, 480, p.a.y_stride, 20); }, 3);
            simd += seconds([&] { mq6d_add_noise_sse2(p.a.y, 640, 480, p.a.y_stride, 20); }, 3);
            break;
        case 3:
            c += seconds([&] { mq6d_deinterlace_c(&p.a, &p.b); }, 3);
            simd += seconds([&] { mq6d_deinterlace_sse2(&p.a, &p.b); }, 3);
            break;
        case 4:
            c += seconds([&] { mq6d_clamp_luma_c(16, 20, &p.a, &p.a); }, 3);
            simd += seconds([&] { mq6d_clamp_luma_sse2(16, 20, &p.a, &p.a); }, 3);
            break;
        case 5:
            c += seconds(edges(mq6d_pp_filter_vert_edge_c), 3);
            simd += seconds(edges(mq6d_pp_filter_vert_edge_mmx), 3);
            break;
        case 6:
            c += seconds(edges(mq6d_pp_filter_horiz_edge_c), 3);
            simd += seconds(edges(mq6d_pp_filter_horiz_edge_mmx), 3);
            break;
        case 7:
            c += seconds(transforms(mq6d_idct_dc_c), 3);
            simd += seconds(transforms(mq6d_idct_dc_sse2), 3);
            break;
        case 8:
            c += seconds(transforms(mq6d_idct10_c), 3);
            simd += seconds(transforms(mq6d_idct10_sse2), 3);
            break;
        case 9:
            c += seconds(transforms(mq6d_idct_full_c), 3);
            simd += seconds(transforms(mq6d_idct_full_sse2), 3);
            break;
        // Reached only for 10, the last value of the registered range. activity has 7200 entries,
        // as many as a 4:2:0 picture has 8x8 blocks: 4800 luma and 2 * 1200 chroma.
        default: {
            std::vector<int32_t> activity(4800 * 3 / 2);
            st.block_activity = activity.data();
            // The band routines get no table argument, unlike the edge routines, so the table is
            // put into st.
            st.bound = mq6d_pp_build_bound_table_c(&st, mq6_pp_deblock_limits[20]);
            auto band = [&](auto fn) {
                return [&, fn] {
                    for (int k = 1; k < 60; k++)
                        fn(&st, p.a.y + 8 * k * p.a.y_stride, p.b.y + 8 * k * p.b.y_stride,
                           p.a.y_stride, 80, (k - 1) * 80, mq6_pp_flat_limits);
                };
            };
            c += seconds(band(mq6d_pp_deblock_band_c), 3);
            simd += seconds(band(mq6d_pp_deblock_band_mmx), 3);
            // activity ends with this case, so st must not keep pointing at it.
            st.block_activity = nullptr;
            break;
        }
        }
    }
    // The order has to match the case numbers above, and the registered range must end at the last
    // index, 10.
    static const char* names[] = {"dering_high_sse2", "dering_mid_sse2", "add_noise_sse2",
                                  "deinterlace_sse2", "clamp_luma_sse2", "vert_edge_mmx",
                                  "horiz_edge_mmx",   "idct_dc_sse2",    "idct10_sse2",
                                  "idct_full_sse2",   "deblock_band_mmx"};
    state.SetLabel(names[which]);
    state.counters["x_c"] = simd / c;
}

BENCHMARK(BM_Mq6SimdAgainstC)->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
