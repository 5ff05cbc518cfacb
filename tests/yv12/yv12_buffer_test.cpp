/*
 * Checks the frame buffer routines on real allocations: each test allocates one or two records,
 * fills their planes with a known pattern or a marker byte, runs one operation and reads the
 * planes back pixel by pixel. The helpers below present the luma and the two chroma planes in one
 * form, so the same loops serve all three. Expected border values come from clamping coordinates
 * to the picture. Marker bytes written beforehand show which memory an operation must leave alone.
 */
#include "decoder_framework/yv12_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Owns one record for the length of a test. The record starts zeroed, and the destructor frees its
// block even when a fatal check returns early.
struct Buffer {
    Yv12Buffer b{};
    ~Buffer() { yv12_free_frame_buffer(&b); }
};

struct PlaneView {
    // Points at the first picture pixel and not at the start of the block, so border pixels are
    // reached with negative offsets.
    uint8_t* first;
    int32_t w, h, stride, border;
};

// Index 0 is luma, 1 is u and 2 is v. The chroma border is half the luma border, just as its
// stride is derived from half the width.
PlaneView plane(const Yv12Buffer& b, int i)
{
    if (i == 0) return {b.y, b.y_width, b.y_height, b.y_stride, b.border};
    return {i == 1 ? b.u : b.v, b.uv_width, b.uv_height, b.uv_stride, b.border / 2};
}

void fill_pattern(Yv12Buffer& b, int seed)
{
    for (int i = 0; i < 3; ++i) {
        const PlaneView p = plane(b, i);
        for (int32_t r = 0; r < p.h; ++r) {
            // Row, column and plane have different weights, so a shifted row or swapped plane
            // shows up. With seed 3, plane 1, row 2 and column 1 the value is 3 + 14 + 13 + 50 =
            // 80; larger sums wrap at 256.
            for (int32_t x = 0; x < p.w; ++x)
                p.first[r * p.stride + x] = static_cast<uint8_t>(seed + 7 * r + 13 * x + 50 * i);
        }
    }
}

TEST(Yv12Buffer, AllocationSizesAndLayout)
{
    Buffer buf;
    ASSERT_EQ(yv12_alloc_frame_buffer(&buf.b, 176, 144, 16), 0);
    const Yv12Buffer& b = buf.b;
    EXPECT_EQ(b.y_width, 176);
    EXPECT_EQ(b.y_height, 144);
    // The stride is the width plus a border on both sides: 176 + 32 = 208 for luma and 88 + 16 =
    // 104 for chroma.
    EXPECT_EQ(b.y_stride, 208);
    EXPECT_EQ(b.uv_width, 88);
    EXPECT_EQ(b.uv_height, 72);
    EXPECT_EQ(b.uv_stride, 104);
    EXPECT_EQ(b.border, 16);
    // Luma takes 208 * (144 + 32) = 36608 bytes, and the two chroma planes together add half of
    // that.
    EXPECT_EQ(b.frame_size, 54912);
    ASSERT_NE(b.allocation, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.allocation) % 32, 0u);
    EXPECT_EQ(b.y - b.allocation, 16 * 208 + 16);
    // The planes follow one another, borders included: u begins after all 176 luma rows and v
    // after the 88 rows of u.
    const ptrdiff_t u_area = 208 * 176, v_area = u_area + 104 * (72 + 16);
    EXPECT_EQ(b.u - b.allocation, u_area + 8 * 104 + 8);
    EXPECT_EQ(b.v - b.allocation, v_area + 8 * 104 + 8);
    // The whole block, spare rows included, is ours (the address sanitizer checks the size).
    std::memset(b.allocation, 0x11, 55328);
}

TEST(Yv12Buffer, NullRecordsAndMissingBlocks)
{
    EXPECT_EQ(yv12_alloc_frame_buffer(nullptr, 16, 16, 8), -2);
    EXPECT_EQ(yv12_free_frame_buffer(nullptr), -1);
    EXPECT_EQ(yv12_blank_frame_buffer(nullptr), -1);
    Yv12Buffer empty{};
    EXPECT_EQ(yv12_blank_frame_buffer(&empty), 0);
    EXPECT_EQ(empty.allocation, nullptr);
    yv12_extend_borders(&empty); // nothing to extend
    // A size whose block cannot be had keeps the new sizes and no block.
    Yv12Buffer huge{};
    // With borders this needs 40096 * 40096 * 3 / 2, about 2.41 billion bytes, which is more than
    // a signed 32-bit size can hold. In the next call the stride alone already overflows.
    EXPECT_EQ(yv12_alloc_frame_buffer(&huge, 40000, 40000, 48), -1);
    EXPECT_EQ(yv12_alloc_frame_buffer(&huge, 0x7FFFFFFF, 16, 0x7FFFFFFF), -1);
    EXPECT_EQ(yv12_alloc_frame_buffer(&huge, 0, 16, 8), -1);
    EXPECT_EQ(huge.allocation, nullptr);
    EXPECT_EQ(huge.allocation, nullptr);
    EXPECT_EQ(huge.y_width, 0);
}

TEST(Yv12Buffer, ReallocationFreesAndFreeingKeepsTheSizes)
{
    Buffer buf;
    ASSERT_EQ(yv12_alloc_frame_buffer(&buf.b, 32, 16, 8), 0);
    // Allocating again on a record in use replaces its block, so the caller need not free it
    // first.
    ASSERT_EQ(yv12_alloc_frame_buffer(&buf.b, 64, 48, 16),
              0); // the leak check sees the first block freed
    EXPECT_EQ(buf.b.y_stride, 96);
    EXPECT_EQ(yv12_free_frame_buffer(&buf.b), 0);
    EXPECT_EQ(buf.b.allocation, nullptr);
    EXPECT_EQ(buf.b.y_width, 64);
    EXPECT_EQ(buf.b.frame_size, 96 * 80 * 3 / 2);
}

TEST(Yv12Buffer, BlankingFillsFromTheFirstPixelStrideTimesHeight)
{
    Buffer buf;
    ASSERT_EQ(yv12_alloc_frame_buffer(&buf.b, 16, 8, 8), 0);
    const Yv12Buffer& b = buf.b;
    // The marker covers the two spare rows as well, so every byte checked below has a known
    // earlier value.
    std::memset(b.allocation, 0x55, static_cast<size_t>(b.frame_size + 2 * b.y_stride));
    ASSERT_EQ(yv12_blank_frame_buffer(&buf.b), 0);
    for (int i = 0; i < 3; ++i) {
        const PlaneView p = plane(b, i);
        const uint8_t value = i == 0 ? 0 : 128;
        const uint8_t* start = p.first;
        // Blanking runs over stride * height bytes in one piece from the first pixel, so it also
        // covers the side borders between rows. For luma that is 32 * 8 = 256 bytes.
        for (ptrdiff_t k = 0; k < static_cast<ptrdiff_t>(p.stride) * p.h; ++k)
            ASSERT_EQ(start[k], value) << i;
        EXPECT_EQ(start[-1], 0x55); // the left border of row 0 keeps its bytes
        // The run stops right before the first pixel of the row below the picture.
        EXPECT_EQ(start[p.stride * p.h], 0x55);
        EXPECT_EQ(start[-p.stride], 0x55); // and the top border
    }
}

// Every border byte takes the value of the nearest picture pixel, corners included.
TEST(Yv12Buffer, BorderExtensionReplicatesTheEdges)
{
    // The set includes odd dimensions and borders far wider than the picture, such as 36 around 2
    // x 2, where an edge pixel has to be repeated more often than the picture has columns.
    const struct {
        int32_t w, h, border;
    } sizes[] = {{16, 8, 8}, {176, 144, 16}, {33, 17, 48}, {2, 2, 36}, {5, 3, 8}};
    for (const auto& s : sizes) {
        Buffer buf;
        ASSERT_EQ(yv12_alloc_frame_buffer(&buf.b, s.w, s.h, s.border), 0);
        fill_pattern(buf.b, 3);
        yv12_extend_borders(&buf.b);
        for (int i = 0; i < 3; ++i) {
            const PlaneView p = plane(buf.b, i);
            for (int32_t r = -p.border; r < p.h + p.border; ++r) {
                for (int32_t x = -p.border; x < p.w + p.border; ++x) {
                    // Clamping gives the nearest picture pixel: row -5 maps to row 0, and column w
                    // + 3 to column w - 1.
                    const int32_t cr = std::clamp(r, 0, p.h - 1), cx = std::clamp(x, 0, p.w - 1);
                    ASSERT_EQ(p.first[r * p.stride + x], p.first[cr * p.stride + cx])
                        << s.w << "x" << s.h << " plane " << i << " at " << r << "," << x;
                }
            }
        }
    }
}

TEST(Yv12Buffer, CopyTakesThePictureAndExtendsTheDestination)
{
    Buffer src, dst;
    ASSERT_EQ(yv12_alloc_frame_buffer(&src.b, 40, 24, 16), 0);
    // The borders differ, so the luma strides do too, 72 against 136. A copy of the block as a
    // whole would misplace every row after the first.
    ASSERT_EQ(yv12_alloc_frame_buffer(&dst.b, 40, 24, 48), 0);
    fill_pattern(src.b, 9);
    std::memset(dst.b.allocation, 0, static_cast<size_t>(dst.b.frame_size));
    yv12_copy_frame(&src.b, &dst.b);
    for (int i = 0; i < 3; ++i) {
        const PlaneView s = plane(src.b, i), d = plane(dst.b, i);
        for (int32_t r = -d.border; r < d.h + d.border; ++r) {
            for (int32_t x = -d.border; x < d.w + d.border; ++x) {
                // The expected value comes from the source's picture area, because fill_pattern
                // does not write the source's borders.
                const int32_t cr = std::clamp(r, 0, s.h - 1), cx = std::clamp(x, 0, s.w - 1);
                ASSERT_EQ(d.first[r * d.stride + x], s.first[cr * s.stride + cx])
                    << i << " " << r << "," << x;
            }
        }
    }
}

TEST(Yv12Buffer, CentredCopyPlacesThePictureInTheMiddle)
{
    Buffer src, dst;
    ASSERT_EQ(yv12_alloc_frame_buffer(&src.b, 320, 240, 16), 0);
    ASSERT_EQ(yv12_alloc_frame_buffer(&dst.b, 352, 288, 16), 0);
    fill_pattern(src.b, 1);
    std::memset(dst.b.allocation, 0xEE, static_cast<size_t>(dst.b.frame_size));
    yv12_copy_centred(&src.b, &dst.b);
    // Half the size difference on each side: (288 - 240) / 2 = 24 rows and (352 - 320) / 2 = 16
    // columns, halved again for chroma.
    const int32_t rows[3] = {24, 12, 12}, cols[3] = {16, 8, 8};
    for (int i = 0; i < 3; ++i) {
        const PlaneView s = plane(src.b, i), d = plane(dst.b, i);
        for (int32_t r = 0; r < d.h; ++r) {
            for (int32_t x = 0; x < d.w; ++x) {
                const int32_t sr = r - rows[i], sx = x - cols[i];
                const bool inside = sr >= 0 && sr < s.h && sx >= 0 && sx < s.w;
                // Pixels around the placed picture must keep the marker 0xEE, so the centred copy
                // neither clears the frame nor extends the picture's edges into it.
                ASSERT_EQ(d.first[r * d.stride + x], inside ? s.first[sr * s.stride + sx] : 0xEE)
                    << i << " " << r << "," << x;
            }
        }
    }
    // A picture larger than the destination is not copied.
    std::memset(src.b.allocation, 0x01, static_cast<size_t>(src.b.frame_size));
    // The roles are swapped here: a 352 x 288 picture does not fit into 320 x 240, so the marker
    // has to survive.
    yv12_copy_centred(&dst.b, &src.b);
    EXPECT_EQ(src.b.y[0], 0x01);
}

} // namespace
