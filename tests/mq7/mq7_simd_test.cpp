// The 16-byte routines of the SSE2 column give the C column's bytes: each slot is taken
// from the column that a forced processor selects, and run on the same random and edge-case
// inputs (binary sources, full-range coefficients, every filter strength).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_loopfilter.h"
#include "tests/mq7/mq7_dsp_columns.h"

namespace {

// Pixel sources: uniform bytes, only 0 and 255, or a flat area with small steps, which the
// loop filter's masks let through.
enum Source { kUniform, kBinary, kGentle, kSources };

uint8_t pixel(std::mt19937 &rng, Source s)
{
    switch (s) {
    case kBinary:
        return rng() & 1 ? 255 : 0;
    case kGentle:
        return (uint8_t)(120 + rng() % 12);
    default:
        return (uint8_t)rng();
    }
}

struct Plane {
    int stride = 64;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * 48);
    uint8_t *at(int x, int y) { return bytes.data() + y * stride + x; }
    void fill(std::mt19937 &rng, Source s)
    {
        for (auto &b : bytes)
            b = pixel(rng, s);
    }
};

// The slots a column selects, read once with the column in place.
template <typename T> T slot_of(uint32_t cpu, T *slot)
{
    Mq7Column column(cpu);
    return *slot;
}

struct EdgeSlot {
    const char *name;
    Mq7LoopFilterEdgeFn *slot;
    int count;
};

TEST(Mq7Sse2Column, LoopFilterEdgesMatchC)
{
    const EdgeSlot slots[] = {
        {"mb vertical, luma", &mq7_lf_mb_vert_edge, 2},
        {"mb vertical, chroma", &mq7_lf_mb_vert_edge, 1},
        {"mb horizontal, luma", &mq7_lf_mb_horiz_edge, 2},
        {"mb horizontal, chroma", &mq7_lf_mb_horiz_edge, 1},
        {"inner vertical, luma", &mq7_lf_inner_vert_edges_y, 2},
        {"inner horizontal, luma", &mq7_lf_inner_horiz_edges_y, 2},
        {"inner vertical, chroma", &mq7_lf_inner_vert_edges_uv, 1},
        {"inner horizontal, chroma", &mq7_lf_inner_horiz_edges_uv, 1},
    };
    std::mt19937 rng(5);
    for (const EdgeSlot &e : slots) {
        Mq7LoopFilterEdgeFn c = slot_of(kMq7CpuNone, e.slot), simd = slot_of(kMq7CpuSse2, e.slot);
        ASSERT_NE(c, simd) << e.name;
        for (int level : {1, 8, 20, 40, 63})
            for (int sharpness : {0, 3, 7})
                for (int key : {0, 1})
                    for (int s = 0; s < kSources; s++) {
                        Mq7LoopFilterParams p;
                        mq7_lf_build_params(&p, level, sharpness, key, 0);
                        const int8_t *limit = e.count == 2 ? p.y_mb_limit : p.uv_inner_limit;
                        Plane a;
                        a.fill(rng, (Source)s);
                        Plane b = a;
                        c(a.at(16, 16), a.stride, limit, p.y_interior, p.y_mb_threshold, e.count);
                        simd(b.at(16, 16), b.stride, limit, p.y_interior, p.y_mb_threshold, e.count);
                        ASSERT_EQ(a.bytes, b.bytes) << e.name << " level " << level << " sharpness " << sharpness
                                                    << " source " << s;
                    }
    }
}

} // namespace
