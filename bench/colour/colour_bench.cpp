// Converters and scalers on 640x480 and 1280x720 pictures. Each benchmark times, in the same
// loop, a memcpy of the routine's destination bytes and the routine's C, MMX and SSE2
// members, and reports ns per pixel of each and the ratios: vs_memcpy (time over the
// memcpy's), mmx_vs_c (MMX time over C time) and sse2_vs_mmx.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "decoder_framework/colour_conv.h"
#include "decoder_framework/yv12_buffer.h"
#include "decoder_framework/yv12_scale.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// A picture of noise with the descriptor the converters take. The struct owns the buffer and frees
// it in its destructor; pic only points into its planes, so it must not outlive it.
struct Picture {
    Yv12Buffer b{};
    CcSourcePicture pic{};
    Picture(int32_t w, int32_t h)
    {
        yv12_alloc_frame_buffer(&b, w, h, 16);
        // The fixed seed gives the same noise in every run, so results can be compared between
        // runs.
        std::mt19937 rng(1);
        for (int32_t i = 0; i < b.frame_size; ++i) b.allocation[i] = static_cast<uint8_t>(rng());
        std::memcpy(&pic, &b, 9 * sizeof(int32_t)); // sizes only; pointers set below
        pic.y_width = b.y_width, pic.y_height = b.y_height, pic.y_stride = b.y_stride;
        pic.uv_width = b.uv_width, pic.uv_height = b.uv_height, pic.uv_stride = b.uv_stride;
        // Bottom-up, as the decoders draw: start at the last rows.
        pic.y = b.y + static_cast<ptrdiff_t>(h - 1) * b.y_stride;
        // With 480 rows the luma pointer lands on row 479 and the chroma pointers on row 239, as
        // chroma has half the rows.
        pic.u = b.u + static_cast<ptrdiff_t>(h / 2 - 1) * b.uv_stride;
        pic.v = b.v + static_cast<ptrdiff_t>(h / 2 - 1) * b.uv_stride;
    }
    ~Picture() { yv12_free_frame_buffer(&b); }
};

// One destination format and its routines. The mmx member is called without a test, so every entry
// needs one; the other two may be null.
struct Twin {
    DxvSurfaceType type;
    CcConvertFn c; // may be null: no plain member
    CcConvertFn mmx;
    // A value of 1 also marks the format as planar, which makes convert add the chroma planes to
    // the destination size.
    int bytes_per_pixel;
    CcConvertFn sse2; // may be null: the MMX member serves SSE2 processors too
};

// Entries that stop before the last member leave sse2 null, and convert then neither times nor
// reports that column.
const Twin kTwins[] = {
    {ZELDXV_YV12, nullptr, cc_yv12_to_yv12_mmx, 1},
    {ZELDXV_I420, nullptr, cc_yv12_to_i420_mmx, 1},
    {ZELDXV_UYVY, cc_yv12_to_uyvy_c, cc_yv12_to_uyvy_mmx, 2, cc_yv12_to_uyvy_sse2},
    {ZELDXV_YUY2, cc_yv12_to_yuy2_c, cc_yv12_to_yuy2_mmx, 2, cc_yv12_to_yuy2_sse2},
    {ZELDXV_RGB555, cc_yv12_to_rgb555_c, cc_yv12_to_rgb555_mmx, 2, cc_yv12_to_rgb555_sse2},
    {ZELDXV_RGB565, cc_yv12_to_rgb565_c, cc_yv12_to_rgb565_mmx, 2, cc_yv12_to_rgb565_sse2},
    {ZELDXV_RGB888, cc_yv12_to_rgb24_c, cc_yv12_to_rgb24_mmx, 3},
    {ZELDXV_RGB8888, cc_yv12_to_rgb32_c, cc_yv12_to_rgb32_mmx, 4, cc_yv12_to_rgb32_sse2},
};

void convert(benchmark::State& state, const Twin twin, int32_t w, int32_t h)
{
    // Built before the loop, so that the cost of the tables stays out of the timings.
    cc_build_tables();
    Picture p(w, h);
    const int32_t pitch = w * twin.bytes_per_pixel;
    const size_t luma_bytes = static_cast<size_t>(pitch) * static_cast<size_t>(h);
    const bool planar = twin.bytes_per_pixel == 1;
    // A planar picture carries two chroma planes of a quarter of the luma each: 640x480 gives
    // 307200 luma bytes and 460800 in all. A packed format has everything in its pitch already.
    const size_t total = planar ? luma_bytes * 3 / 2 : luma_bytes;
    std::vector<uint8_t> out(total + 64), copy_src(total + 64, 7);
    p.pic.dst_plane2 = out.data() + luma_bytes;
    // Puts the third plane right behind the second. At 640x480 the second starts at byte 307200
    // and the third 76800 bytes later, which ends exactly at total.
    p.pic.plane3_offset = static_cast<int32_t>(luma_bytes / 4);
    double t_copy = 0, t_c = 0, t_mmx = 0, t_sse2 = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        std::memcpy(out.data(), copy_src.data(), total);
        // Makes the compiler treat the written bytes as used, so the copy cannot be dropped or
        // moved past the next clock reading.
        benchmark::ClobberMemory();
        const auto b = Clock::now();
        // For a null member the interval holds almost nothing; the counters below leave it out.
        if (twin.c) twin.c(out.data(), pitch, &p.pic);
        benchmark::ClobberMemory();
        const auto c = Clock::now();
        twin.mmx(out.data(), pitch, &p.pic);
        benchmark::ClobberMemory();
        const auto d = Clock::now();
        if (twin.sse2) twin.sse2(out.data(), pitch, &p.pic);
        benchmark::ClobberMemory();
        const auto e = Clock::now();
        t_copy += seconds_of(a, b), t_c += seconds_of(b, c), t_mmx += seconds_of(c, d),
            t_sse2 += seconds_of(d, e);
        // The time the library shows is that of the fastest tier listed: the SSE2 interval from d
        // to e if there is such a member, otherwise the MMX interval from c to d.
        state.SetIterationTime(seconds_of(twin.sse2 ? d : c, twin.sse2 ? e : d));
    }
    // Turns seconds summed over all iterations into ns per pixel. For 1000 iterations at 640x480
    // the factor is about 3.26, so a sum of 0.03072 s becomes 0.1 ns.
    const double per_pixel = 1e9 / (static_cast<double>(state.iterations()) * w * h);
    state.counters["ns_px_memcpy"] = t_copy * per_pixel;
    state.counters["ns_px_mmx"] = t_mmx * per_pixel;
    state.counters["mmx_vs_memcpy"] = t_mmx / t_copy;
    if (twin.c) {
        state.counters["ns_px_c"] = t_c * per_pixel;
        state.counters["c_vs_memcpy"] = t_c / t_copy;
        state.counters["mmx_vs_c"] = t_mmx / t_c;
    }
    if (twin.sse2) {
        state.counters["ns_px_sse2"] = t_sse2 * per_pixel;
        state.counters["sse2_vs_memcpy"] = t_sse2 / t_copy;
        state.counters["sse2_vs_mmx"] = t_sse2 / t_mmx;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}

// A scaling step that makes out pixels from every in pixels; the name puts the source first, so
// "3_5" turns 3 pixels into 5.
struct Ratio {
    const char* name;
    int32_t out, in;
};

const Ratio kRatios[] = {{"1_1", 1, 1}, {"4_5", 5, 4}, {"3_5", 5, 3}, {"1_2", 2, 1}};

void scale(benchmark::State& state, const Ratio r, int32_t w, int32_t h)
{
    // The source size is the destination size scaled back and rounded up. For "3_5" at 640x480 it
    // is 384x288; the sizes registered here all divide without a remainder.
    const int32_t ws = (w * r.in + r.out - 1) / r.out, hs = (h * r.in + r.out - 1) / r.out;
    Yv12Buffer src{}, dst{};
    yv12_alloc_frame_buffer(&src, ws, hs, 16);
    yv12_alloc_frame_buffer(&dst, w, h, 16);
    std::memset(src.allocation, 77, static_cast<size_t>(src.frame_size));
    const size_t total = static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2;
    std::vector<uint8_t> copy_src(total, 1), copy_dst(total);
    double t_copy = 0, t_c = 0, t_mmx = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        std::memcpy(copy_dst.data(), copy_src.data(), total);
        benchmark::ClobberMemory();
        const auto b = Clock::now();
        // The scaler's routines are chosen globally, and the two calls below have the same
        // arguments, so this selection alone decides which column is timed. It has to come right
        // before its call, and its own small cost falls inside the interval.
        yv12_scaler_set_c();
        yv12_scale_or_copy(&src, &dst, w, h, 1, r.out, r.in, r.out, r.in);
        benchmark::ClobberMemory();
        const auto c = Clock::now();
        yv12_scaler_set_mmx();
        yv12_scale_or_copy(&src, &dst, w, h, 1, r.out, r.in, r.out, r.in);
        benchmark::ClobberMemory();
        const auto d = Clock::now();
        t_copy += seconds_of(a, b), t_c += seconds_of(b, c), t_mmx += seconds_of(c, d);
        // The library's time is the MMX pass alone; the C pass and the copy show only in the
        // ratios.
        state.SetIterationTime(seconds_of(c, d));
    }
    state.counters["mmx_vs_memcpy"] = t_mmx / t_copy;
    state.counters["c_vs_memcpy"] = t_c / t_copy;
    state.counters["mmx_vs_c"] = t_mmx / t_c;
    yv12_free_frame_buffer(&src);
    yv12_free_frame_buffer(&dst);
}

// Gives the format's part of the benchmark name; RGB8888 has no case of its own and comes out of
// the default.
const char* type_name(DxvSurfaceType t)
{
    switch (t) {
    case ZELDXV_YV12: return "yv12";
    case ZELDXV_I420: return "i420";
    case ZELDXV_UYVY: return "uyvy";
    case ZELDXV_YUY2: return "yuy2";
    case ZELDXV_RGB555: return "rgb555";
    case ZELDXV_RGB565: return "rgb565";
    case ZELDXV_RGB888: return "rgb24";
    default: return "rgb32";
    }
}

// Registers every format and every ratio at both sizes, 24 benchmarks in all, with names such as
// "convert/yuy2/640x480". The manual time is needed because each iteration runs several routines
// and reports just one.
int register_all()
{
    const std::pair<int32_t, int32_t> sizes[] = {{640, 480}, {1280, 720}};
    for (const auto& [w, h] : sizes) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        for (const Twin& t : kTwins) {
            benchmark::RegisterBenchmark(
                ("convert/" + std::string(type_name(t.type)) + "/" + size).c_str(), convert, t, w,
                h)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
        for (const Ratio& r : kRatios) {
            benchmark::RegisterBenchmark(("scale/" + std::string(r.name) + "/" + size).c_str(),
                                         scale, r, w, h)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return 0;
}

// Its initialiser does the registering before main starts, so the library already knows the
// benchmarks when it runs them. It must stay below kTwins and kRatios, which it reads.
const int registered = register_all();

} // namespace

BENCHMARK_MAIN();
