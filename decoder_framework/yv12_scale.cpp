/*
 * Enlarges YV12 pictures by fixed ratios (1:1, 4 to 5, 3 to 5 and 1 to 2), chosen separately for
 * each direction. yv12_scale_or_copy centres the picture, yv12_scale_frame derives the source size
 * and checks the reach against both blocks, and yv12_scale_plane does the work for one plane.
 * Source rows are stretched horizontally straight into the destination, with gaps left between
 * them, and vertical kernels then fill the gaps in place. The kernels come from a global table,
 * which has to be filled by yv12_scaler_init or one of the set functions before scaling has an
 * effect.
 */
#include "decoder_framework/yv12_scale.h"

#include <cstddef>
#include <cstring>

#include "decoder_framework/cpu_detect.h"

#if defined(__x86_64__) || defined(__i386__)
#include <mmintrin.h>
#endif

// Starts out with null pointers, which yv12_scale_plane takes as a reason to do nothing. Shared by
// all callers and replaced as a whole.
Yv12ScalerKernels yv12_scaler_kernels;

namespace {

// Blends two pixels with weights in 256ths that must add up to 256; the 128 rounds to nearest.
// Weights 51 and 205 on 100 and 200 give 46228 >> 8 = 180.
inline uint8_t weigh(int a, int p, int b, int q)
{
    return static_cast<uint8_t>((a * p + b * q + 128) >> 8);
}

inline uint8_t average(int p, int q)
{
    return static_cast<uint8_t>((p + q + 1) >> 1);
}

inline int32_t ceil_div(int32_t a, int32_t b)
{
    // Meant for a non-negative a and a positive b: 7 pixels in groups of 4 make 2 groups.
    return (a + b - 1) / b;
}

// Arithmetic shift: the chroma offsets are floors, also for a destination smaller than
// the picture.
inline int32_t floor_quarter(int32_t v)
{
    // A division would round toward zero: -3 / 4 is 0, while the shift gives -1.
    return v >> 2;
}

struct RatioKernels {
    Yv12HScaleFn horizontal;
    // Handles a group that has another one below it and blends toward that group's first row.
    Yv12VScaleFn group;
    // Handles the bottom group, which has no following row and repeats its own last source row
    // instead.
    Yv12VScaleFn last;
    // Each group turns source_rows input rows into output_rows output rows.
    int32_t source_rows;
    int32_t output_rows;
};

// Looks up the kernels for one direction; the caller passes null for the direction it does not
// want. False means that the ratio is not supported.
bool pick_kernels(int32_t out, int32_t in, RatioKernels* h_pick, RatioKernels* v_pick)
{
    if (out <= 0 || in <= 0) return false;
    // The ratio in tenths, rounded down: 4 to 5 gives 8, 3 to 5 gives 6, 1 to 2 gives 5, and equal
    // sizes give 10.
    const int32_t code = 10 * in / out;
    const Yv12ScalerKernels& k = yv12_scaler_kernels;
    switch (code) {
    case 10:
        if (h_pick) *h_pick = {.horizontal = yv12_copy_row};
        // At equal size the horizontal pass has already written each row, so the vertical step has
        // nothing left to fill.
        if (v_pick)
            *v_pick = {
                .group = yv12_row_noop,
                .last = yv12_row_noop,
                .source_rows = 4,
                .output_rows = 4,
            };
        return true;
    case 8:
        if (h_pick) *h_pick = {.horizontal = k.hscale_4_5};
        if (v_pick)
            *v_pick = {
                .group = k.vscale_4_5,
                .last = k.vscale_4_5_last,
                .source_rows = 4,
                .output_rows = 5,
            };
        return true;
    case 6:
        if (h_pick) *h_pick = {.horizontal = k.hscale_3_5};
        if (v_pick)
            *v_pick = {
                .group = k.vscale_3_5,
                .last = k.vscale_3_5_last,
                .source_rows = 3,
                .output_rows = 5,
            };
        return true;
    case 5:
        if (h_pick) *h_pick = {.horizontal = k.hscale_1_2};
        if (v_pick)
            *v_pick = {
                .group = k.vscale_1_2,
                .last = k.vscale_1_2_last,
                .source_rows = 1,
                .output_rows = 2,
            };
        return true;
    default: return false;
    }
}

// Columns of the padded output that the kernels of one direction may fill.
int32_t padded_size(int32_t source, int32_t out, int32_t in)
{
    // The source is rounded up to whole groups of 3, so 7 columns at 5 to 3 give 15.
    if (in == 3) return out * ceil_div(source, 3);
    // The other ratios round the source up to a multiple of 8: 10 columns at 5 to 4 count as 16
    // and give 20.
    return out * 8 * ceil_div(source, 8) / in;
}

// How far one plane's scaling reaches: the rows and columns written from the destination's
// first pixel, and the rows and columns read from the source's.
struct Reach {
    int64_t dst_rows, dst_cols, src_rows, src_cols;
};

// Computes what yv12_scale_plane touches. Kernels work in whole groups, so this can exceed the
// nominal sizes on both sides.
Reach reach_of(int32_t h_code, int32_t v_code, int32_t src_width, int32_t dst_width,
               int32_t dst_height)
{
    int64_t written = src_width, read = src_width;
    if (h_code == 8)
        written = 5 * int64_t{ceil_div(src_width, 4)}, read = 4 * int64_t{ceil_div(src_width, 4)};
    if (h_code == 6)
        written = 5 * int64_t{ceil_div(src_width, 3)}, read = 3 * int64_t{ceil_div(src_width, 3)};
    if (h_code == 5) written = 2 * int64_t{src_width};
    // Source and output rows per group; these must agree with the values in pick_kernels.
    const int32_t s = v_code == 6 ? 3 : v_code == 5 ? 1 : 4;
    const int32_t d = v_code == 8 || v_code == 6 ? 5 : v_code == 5 ? 2 : 4;
    const int64_t groups = ceil_div(dst_height, d);
    // Rows follow from the destination height alone: 480 rows at 4 to 5 are 96 groups, which read
    // 384 rows. Columns are at least dst_width, since the vertical kernels run over that width.
    return {groups * d, written > dst_width ? written : dst_width, groups * s, read};
}

// True when rows x cols bytes from first, stride apart, lie inside the buffer's block. A
// record without a block is trusted as it stands.
bool inside_block(const Yv12Buffer* b, const uint8_t* first, int32_t stride, int64_t rows,
                  int64_t cols)
{
    if (!b->allocation) return true;
    if (rows <= 0 || cols <= 0) return true;
    // The same size that yv12_alloc_frame_buffer requested.
    const int64_t block =
        static_cast<int64_t>(b->frame_size) + 2 * static_cast<int64_t>(b->y_stride);
    const int64_t start = first - b->allocation;
    // Offset of the last byte touched; the last row counts just its columns, not a full stride.
    // This holds for positive strides.
    const int64_t last = start + (rows - 1) * stride + cols - 1;
    return start >= 0 && last < block;
}

} // namespace

void yv12_copy_row(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t dst_width)
{
    // Copies the source width; dst_width is there to fit the kernel signature.
    if (src_width > 0) std::memcpy(dst, src, static_cast<size_t>(src_width));
}

// Fills the vertical slots at equal size, since a null pointer there would count as an unset
// table.
void yv12_row_noop(uint8_t*, int32_t, int32_t) {}

void yv12_hscale_4_5_c(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t)
{
    // A partial group is processed whole, so up to 3 pixels beyond src_width are read and 5 are
    // written per group.
    const int32_t groups = ceil_div(src_width, 4);
    for (int32_t g = 0; g < groups; ++g) {
        const uint8_t* s = src + 4 * g;
        uint8_t* d = dst + 5 * g;
        // The last output pixel leans on the next group's first pixel; the final group repeats its
        // own last one.
        const int next = (g + 1 < groups) ? s[4] : s[3];
        d[0] = s[0];
        // Output pixels sit 0.8 source pixels apart, at 0, 0.8, 1.6, 2.4 and 3.2. The fraction is
        // the right neighbour's weight: 0.8 x 256 is about 205, and 0.6 is about 154.
        d[1] = weigh(51, s[0], 205, s[1]);
        d[2] = weigh(102, s[1], 154, s[2]);
        d[3] = weigh(154, s[2], 102, s[3]);
        d[4] = weigh(205, s[3], 51, next);
    }
}

void yv12_hscale_3_5_c(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t)
{
    const int32_t groups = ceil_div(src_width, 3);
    for (int32_t g = 0; g < groups; ++g) {
        const uint8_t* s = src + 3 * g;
        uint8_t* d = dst + 5 * g;
        const int next = (g + 1 < groups) ? s[3] : s[2];
        d[0] = s[0];
        // The step is 0.6 here, so the positions are 0, 0.6, 1.2, 1.8 and 2.4, with weights formed
        // as in the 4 to 5 kernel.
        d[1] = weigh(102, s[0], 154, s[1]);
        d[2] = weigh(205, s[1], 51, s[2]);
        d[3] = weigh(51, s[1], 205, s[2]);
        d[4] = weigh(154, s[2], 102, next);
    }
}

void yv12_hscale_1_2_c(const uint8_t* src, int32_t src_width, uint8_t* dst, int32_t)
{
    for (int32_t i = 0; i < src_width; ++i) {
        // The last pixel has no right neighbour and is doubled: 10, 20 becomes 10, 15, 20, 20.
        const int next = (i + 1 < src_width) ? src[i + 1] : src[i];
        dst[2 * i] = src[i];
        dst[2 * i + 1] = average(src[i], next);
    }
}

namespace {

// Rows 0..3 hold s0..s3 and row 5 the next group's first row (or s3 for the last group).
inline void vscale_4_5_column(uint8_t* p, int32_t stride, bool last)
{
    // All source rows are read up front because the writes below replace rows 1 to 3 in place.
    const int s0 = p[0], s1 = p[stride], s2 = p[2 * stride], s3 = p[3 * stride];
    // For the last group row 5 is not filled by the horizontal pass, so it must not be read.
    const int next = last ? s3 : p[5 * stride];
    p[stride] = weigh(51, s0, 205, s1);
    p[2 * stride] = weigh(102, s1, 154, s2);
    p[3 * stride] = weigh(154, s2, 102, s3);
    p[4 * stride] = weigh(205, s3, 51, next);
}

inline void vscale_3_5_column(uint8_t* p, int32_t stride, bool last)
{
    // Rows 0 to 2 hold the source and row 5 the next group's first row; rows 1 and 2 are
    // overwritten below, hence the local copies.
    const int s0 = p[0], s1 = p[stride], s2 = p[2 * stride];
    const int next = last ? s2 : p[5 * stride];
    p[stride] = weigh(102, s0, 154, s1);
    p[2 * stride] = weigh(205, s1, 51, s2);
    p[3 * stride] = weigh(51, s1, 205, s2);
    p[4 * stride] = weigh(154, s2, 102, next);
}

} // namespace

void yv12_vscale_4_5_c(uint8_t* first_row, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) vscale_4_5_column(first_row + x, stride, false);
}

void yv12_vscale_4_5_last_c(uint8_t* first_row, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) vscale_4_5_column(first_row + x, stride, true);
}

void yv12_vscale_3_5_c(uint8_t* first_row, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) vscale_3_5_column(first_row + x, stride, false);
}

void yv12_vscale_3_5_last_c(uint8_t* first_row, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) vscale_3_5_column(first_row + x, stride, true);
}

void yv12_vscale_1_2_c(uint8_t* first_row, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x) {
        // Row 0 and the next group's row 0, two strides down, are already in place; this fills the
        // row between them.
        first_row[stride + x] = average(first_row[x], first_row[2 * stride + x]);
    }
}

void yv12_vscale_1_2_last_c(uint8_t* first_row, int32_t stride, int32_t width)
{
    // With no row below to average with, the last row is repeated.
    std::memcpy(first_row + stride, first_row, static_cast<size_t>(width > 0 ? width : 0));
}

void yv12_scaler_set_c()
{
    yv12_scaler_kernels = {
        .vscale_1_2_last = yv12_vscale_1_2_last_c,
        .vscale_1_2 = yv12_vscale_1_2_c,
        .hscale_4_5 = yv12_hscale_4_5_c,
        .hscale_3_5 = yv12_hscale_3_5_c,
        .hscale_1_2 = yv12_hscale_1_2_c,
        .vscale_3_5_last = yv12_vscale_3_5_last_c,
        .vscale_3_5 = yv12_vscale_3_5_c,
        .vscale_4_5_last = yv12_vscale_4_5_last_c,
        .vscale_4_5 = yv12_vscale_4_5_c,
    };
}

// Must be chosen only on a processor with MMX, which yv12_scaler_init checks.
void yv12_scaler_set_mmx()
{
    yv12_scaler_kernels = {
        .vscale_1_2_last = yv12_vscale_1_2_last_mmx,
        .vscale_1_2 = yv12_vscale_1_2_mmx,
        .hscale_4_5 = yv12_hscale_4_5_mmx,
        .hscale_3_5 = yv12_hscale_3_5_mmx,
        .hscale_1_2 = yv12_hscale_1_2_mmx,
        .vscale_3_5_last = yv12_vscale_3_5_last_mmx,
        .vscale_3_5 = yv12_vscale_3_5_mmx,
        .vscale_4_5_last = yv12_vscale_4_5_last_mmx,
        .vscale_4_5 = yv12_vscale_4_5_mmx,
    };
}

void yv12_scaler_init()
{
    // Zero defaults lead to the C kernels if nothing is reported. The choice rests on the MMX flag
    // alone.
    int32_t mmx = 0, sse = 0, sse2 = 0;
    cpu_get_features(&mmx, &sse, &sse2);
    if (mmx) {
        yv12_scaler_set_mmx();
    } else {
        yv12_scaler_set_c();
    }
}

// Returns 1 when the plane was scaled and 0 when nothing was written. The rows read depend on
// dst_height and the ratio, not on src_height, so the caller has to make sure they exist.
int yv12_scale_plane(const Yv12ScaleParams* params, const uint8_t* src, int32_t src_stride,
                     int32_t src_width, int32_t src_height, uint8_t* dst, int32_t dst_stride,
                     int32_t dst_width, int32_t dst_height)
{
    if (!params) return 0;
    RatioKernels h{}, v{};
    if (!pick_kernels(params->h_out, params->h_in, &h, nullptr)) return 0;
    if (!pick_kernels(params->v_out, params->v_in, nullptr, &v)) return 0;
    // The table is empty until a decoder set it up; scaling then does nothing, as it does for
    // an empty plane.
    if (!h.horizontal || !v.group || !v.last) return 0;
    if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) return 0;
    const int32_t S = v.source_rows;
    const int32_t D = v.output_rows;
    const int32_t W = dst_width;
    auto src_row = [&](int32_t i) { return src + static_cast<ptrdiff_t>(i) * src_stride; };
    auto dst_row = [&](int32_t i) { return dst + static_cast<ptrdiff_t>(i) * dst_stride; };

    // Row 0 is written here because the loop below supplies each further group's first row as part
    // of the group before it.
    h.horizontal(src_row(0), src_width, dst_row(0), W);
    // All groups but the last. A partial group counts as a whole one, so up to D - 1 rows below
    // dst_height are written.
    const int32_t groups = ceil_div(dst_height, D) - 1;
    for (int32_t g = 0; g < groups; ++g) {
        for (int32_t i = 1; i < S; ++i)
            h.horizontal(src_row(g * S + i), src_width, dst_row(g * D + i), W);
        // The vertical kernel reads this row, so it has to be in place first. At 4 to 5, group 0
        // puts source rows 1 to 3 in rows 1 to 3 and source row 4 in row 5; the kernel then
        // computes rows 1 to 4.
        h.horizontal(src_row((g + 1) * S), src_width, dst_row((g + 1) * D), W);
        v.group(dst_row(g * D), dst_stride, W);
    }
    const int32_t g = groups > 0 ? groups : 0;
    // The last group's first row is already there, from the loop above or from the first call.
    for (int32_t i = 1; i < S; ++i)
        h.horizontal(src_row(g * S + i), src_width, dst_row(g * D + i), W);
    v.last(dst_row(g * D), dst_stride, W);
#if defined(__x86_64__) || defined(__i386__)
    // The MMX kernels leave the register state in use; floating-point code may follow.
    _mm_empty();
#endif
    return 1;
}

int yv12_scale_frame(const Yv12ScaleParams* params, int32_t y_offset, int32_t chroma_offset)
{
    if (!params || !params->src || !params->dst) return 0;
    const Yv12ScaleParams& p = *params;
    // These values serve as divisors and sizes below, so zero and negative ones are turned away
    // first.
    if (p.h_out <= 0 || p.h_in <= 0 || p.v_out <= 0 || p.v_in <= 0 || p.width <= 0 || p.height <= 0)
        return 0;
    const Yv12Buffer* src = p.src;
    Yv12Buffer* dst = p.dst;
    // Sizes are at most 16 bits in every stream; larger products are not pictures.
    if (static_cast<int64_t>(p.width) * p.h_in > 0x7FFFFFF ||
        static_cast<int64_t>(p.height) * p.v_in > 0x7FFFFFF)
        return 0;
    // width and height describe the enlarged picture, and the source size is worked back from
    // them: 640 at 5 to 4 needs 512 source columns.
    const int32_t ws = ceil_div(p.width * p.h_in, p.h_out);
    const int32_t hs = ceil_div(p.height * p.v_in, p.v_out);
    // For a width of 642 the source is 514 columns, which pads to 520 and gives 650 output
    // columns, 8 more than the picture.
    const int32_t wp = padded_size(ws, p.h_out, p.h_in);
    const int32_t hp = padded_size(hs, p.v_out, p.v_in);

    // A destination too small for the enlarged picture and its padding, or a source smaller
    // than what the kernels read, is left alone rather than overrun.
    const int32_t h_code = 10 * p.h_in / p.h_out, v_code = 10 * p.v_in / p.v_out;
    const int32_t cws = (ws + 1) / 2, chs = (hs + 1) / 2;
    const int32_t cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
    const Reach luma = reach_of(h_code, v_code, ws, p.width, p.height);
    const Reach chroma = reach_of(h_code, v_code, cws, cw, ch);
    // Equals uv_stride for buffers laid out by yv12_alloc_frame_buffer, where uv_stride is half of
    // y_stride.
    const int32_t chroma_src_stride = src->y_stride / 2;
    // All six regions are checked before the first write, so a refusal leaves the destination
    // unchanged. Luma takes the larger of kernel reach and padding, because the clearing loop
    // below writes as far as hp and wp.
    const bool fits =
        inside_block(dst, dst->y + y_offset, dst->y_stride, luma.dst_rows > hp ? luma.dst_rows : hp,
                     luma.dst_cols > wp ? luma.dst_cols : wp) &&
        inside_block(src, src->y, src->y_stride, luma.src_rows, luma.src_cols) &&
        inside_block(dst, dst->u + chroma_offset, dst->uv_stride, chroma.dst_rows,
                     chroma.dst_cols) &&
        inside_block(dst, dst->v + chroma_offset, dst->uv_stride, chroma.dst_rows,
                     chroma.dst_cols) &&
        inside_block(src, src->u, chroma_src_stride, chroma.src_rows, chroma.src_cols) &&
        inside_block(src, src->v, chroma_src_stride, chroma.src_rows, chroma.src_cols);
    if (!fits) return 0;

    uint8_t* dst_y = dst->y + y_offset;
    const int ok = yv12_scale_plane(params, src->y, src->y_stride, ws, hs, dst_y, dst->y_stride,
                                    p.width, p.height);
    // Clears the luma that kernels may have written beyond the picture, so it has to follow the
    // scaling: whole rows below the picture, and the strip to its right in the other rows.
    for (int32_t row = 0; row < hp; ++row) {
        uint8_t* line = dst_y + static_cast<ptrdiff_t>(row) * dst->y_stride;
        if (row >= p.height) {
            if (wp > 0) std::memset(line, 0, static_cast<size_t>(wp));
        } else if (wp > p.width) {
            std::memset(line + p.width, 0, static_cast<size_t>(wp - p.width));
        }
    }
    if (!ok) return 0;
    yv12_scale_plane(params, src->u, chroma_src_stride, cws, chs, dst->u + chroma_offset,
                     dst->uv_stride, cw, ch);
    yv12_scale_plane(params, src->v, chroma_src_stride, cws, chs, dst->v + chroma_offset,
                     dst->uv_stride, cw, ch);
    return 1;
}

void yv12_scale_or_copy(const Yv12Buffer* src, Yv12Buffer* dst, int32_t width, int32_t height,
                        int32_t mode, int32_t h_out, int32_t h_in, int32_t v_out, int32_t v_in)
{
    if (!src || !dst) return;
    // Mode 2 copies at the original size and ignores the width, height and ratio arguments.
    if (mode == 2) {
        yv12_copy_centred(src, dst);
        return;
    }
    if (mode != 0 && mode != 1) return;
    const int32_t dh = dst->y_height - height;
    const int32_t dw = dst->y_width - width;
    // Half the spare rows and columns lie before the picture. For 640x480 in an 800x600 buffer
    // with stride 864 this is 60 x 864 + 80 = 51920.
    const int32_t y_offset = (dh / 2) * dst->y_stride + dw / 2;
    // A quarter of the luma difference: halved once for chroma and once for centring. The same
    // example gives 30 x 432 + 40 = 13000.
    const int32_t chroma_offset = floor_quarter(dh) * dst->uv_stride + floor_quarter(dw);
    const Yv12ScaleParams params{width, height, h_out, h_in, v_out, v_in, src, dst};
    // The result is dropped, so the caller does not learn of a refused scaling.
    yv12_scale_frame(&params, y_offset, chroma_offset);
}
