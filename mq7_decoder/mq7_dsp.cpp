// The routine slots, their selection and the portable C block routines.
#include "mq7_decoder/mq7_dsp.h"

#include "decoder_framework/cpu_detect.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_loopfilter.h"
#include "mq7_decoder/mq7_postproc.h"
#include "platform/win_cpu.h"

// The block slots are null until mq7_select_dsp fills them, so it must run before the first call
// through them.
Mq7DequantFn mq7_dequant_block;
Mq7IdctFn mq7_idct_dc;
Mq7IdctFn mq7_idct4x4;
Mq7SixtapFn mq7_sixtap_predict;
Mq7SixtapFn mq7_sixtap_predict16x16;
Mq7SixtapFn mq7_sixtap_predict8x8;
Mq7LoopFilterEdgeFn mq7_lf_mb_vert_edge;
Mq7LoopFilterEdgeFn mq7_lf_mb_horiz_edge;
Mq7LoopFilterEdgeFn mq7_lf_inner_vert_edges_y;
Mq7LoopFilterEdgeFn mq7_lf_inner_horiz_edges_y;
Mq7LoopFilterEdgeFn mq7_lf_inner_vert_edges_uv;
Mq7LoopFilterEdgeFn mq7_lf_inner_horiz_edges_uv;
Mq7LoopFilterEdgeFn mq7_lf_simple_slots[4];
Mq7LoopFilterFrameFn mq7_loop_filter_frame_slot;

// Starts on the empty routine, so it can be called before any selection has run.
Mq7ClearMmxFn mq7_clear_mmx_state = mq7_no_emms;
Mq7ReconFn mq7_recon_block_y;
Mq7ReconFn mq7_recon_block_uv;
// Stays null unless the SSE2 column is selected, so callers must test it before calling.
Mq7ReconMbFn mq7_recon_mb;
Mq7AddNoiseFn mq7_add_noise;
Mq7DeinterlaceFn mq7_deinterlace_plane;

// Column taken by the latest mq7_select_dsp; mq7_select_common_dsp makes its own choice and leaves
// this alone.
int mq7_dsp_column;

void mq7_get_cpu_flags(int* mmx, int* sse, int* sse2)
{
    uint8_t flags = 0;
    cpu_probe_features(&flags);
    *mmx = flags & CPU_FEATURE_MMX ? 1 : 0;
    *sse = flags & CPU_FEATURE_SSE ? 1 : 0;
    *sse2 = flags & CPU_FEATURE_SSE2 ? 1 : 0;
}

int mq7_cpu_has_ssse3()
{
    // The cpuid instruction exists only where the ID flag can be toggled, so this test must come
    // before win_cpuid.
    if (!win_cpu_id_flag_toggles()) return 0;
    WinCpuidRegs regs;
    win_cpuid(0, &regs);
    // Leaf 0 returns the highest supported leaf in eax; leaf 1, whose ecx bit 9 reports SSSE3, is
    // read only if it exists.
    if (regs.eax < 1) return 0;
    win_cpuid(1, &regs);
    return regs.ecx & (1u << 9) ? 1 : 0;
}

static int select_column()
{
    int mmx, sse, sse2;
    mq7_get_cpu_flags(&mmx, &sse, &sse2);
    // SSE alone does not count: a processor with MMX and SSE but no SSE2 gets the MMX column.
    return sse2 ? MQ7_DSP_SSE2 : mmx ? MQ7_DSP_MMX : MQ7_DSP_C;
}

void mq7_select_dsp()
{
    int column = select_column();
    mq7_dsp_column = column;
    // The SSE2 column keeps the MMX 4x4 six-tap filter, which only split or held-back
    // blocks reach; whole blocks take the 16-byte filters, SSSE3 ones where cpuid has them.
    bool simd = column != MQ7_DSP_C;
    bool sse2 = column == MQ7_DSP_SSE2;
    mq7_dequant_block = sse2   ? mq7_dequant_block_sse2
                        : simd ? mq7_dequant_block_mmx
                               : mq7_dequant_block_c;
    mq7_idct_dc = sse2 ? mq7_idct_dc_sse2 : simd ? mq7_idct_dc_mmx : mq7_idct_dc_c;
    mq7_idct4x4 = sse2 ? mq7_idct4x4_sse2 : simd ? mq7_idct4x4_mmx : mq7_idct4x4_c;
    mq7_sixtap_predict = simd ? mq7_sixtap_predict_mmx : mq7_sixtap_predict_c;
    // SSSE3 is no column of its own; it replaces just the 16x16 and 8x8 predictors within the SSE2
    // column.
    bool ssse3 = sse2 && mq7_cpu_has_ssse3();
    mq7_sixtap_predict16x16 = ssse3  ? mq7_sixtap_predict16x16_ssse3
                              : sse2 ? mq7_sixtap_predict16x16_sse2
                              : simd ? mq7_sixtap_predict16x16_mmx
                                     : mq7_sixtap_predict16x16_c;
    mq7_sixtap_predict8x8 = ssse3  ? mq7_sixtap_predict8x8_ssse3
                            : sse2 ? mq7_sixtap_predict8x8_sse2
                            : simd ? mq7_sixtap_predict8x8_mmx
                                   : mq7_sixtap_predict8x8_c;
    mq7_select_lf_column(column);
    // A test may have put its own frame filter in place before the first instance.
    if (!mq7_loop_filter_frame_slot) mq7_loop_filter_frame_slot = mq7_loop_filter_frame;
}

// Fills the slots that mq7_select_dsp leaves out: MMX state clearing, reconstruction and, through
// mq7_select_pp_column, post-processing. Both selections are needed before a picture is decoded.
void mq7_select_common_dsp()
{
    int column = select_column();
    bool simd = column != MQ7_DSP_C;
    mq7_clear_mmx_state = simd ? mq7_emms : mq7_no_emms;
    mq7_recon_block_y = simd ? mq7_recon_block_y_mmx : mq7_recon_block_y_c;
    mq7_recon_block_uv = simd ? mq7_recon_block_uv_mmx : mq7_recon_block_uv_c;
    mq7_recon_mb = column == MQ7_DSP_SSE2 ? mq7_recon_mb_sse2 : nullptr;
    mq7_select_pp_column(select_column());
}

void mq7_no_emms() {}

// --- dequantisation, inverse transform, reconstruction ---

void mq7_dequant_block_c(Mq7BlockDesc* b)
{
    // The product is formed unsigned and cut to its low 16 bits, so it wraps without signed
    // overflow: 300 * 157 = 47100 is stored as -18436, and -2 * 10 still gives -20.
    for (int k = 0; k < 16; k++)
        b->dqcoeff[k] = (int16_t)(uint16_t)((uint32_t)(uint16_t)b->qcoeff[k] * b->dequant[k]);
}

// Row i holds the weights of input i at the four output positions, scaled by 2^14.
static const int32_t idct_m[4][4] = {
    {23170, 23170, 23170, 23170},
    {30274, 12540, -12540, -30274},
    {23170, -23170, -23170, 23170},
    {12540, -30274, 30274, -12540},
};

// Sums of four products kept in 32 bits as the format does: they wrap, never trap.
static inline int32_t wrap_sum(int32_t a, int32_t b, int32_t c, int32_t d, uint32_t round)
{
    return (int32_t)((uint32_t)a + (uint32_t)b + (uint32_t)c + (uint32_t)d + round);
}

// Transforms rows into t, then columns into the output. The first pass shifts by 14 without
// rounding and keeps 16 bits; the second adds 131072, half of 2^18, before shifting by 18.
// Swapping the passes or moving the rounding would change pixels, and the error would carry into
// later predicted frames.
void mq7_idct4x4_c(const int16_t* in, int16_t* output, int pitch)
{
    int16_t t[4][4];
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++)
            t[r][k] =
                (int16_t)(wrap_sum(in[4 * r] * idct_m[0][k], in[4 * r + 1] * idct_m[1][k],
                                   in[4 * r + 2] * idct_m[2][k], in[4 * r + 3] * idct_m[3][k], 0) >>
                          14);
    // The pitch counts bytes, not int16_t elements, so rows are stepped through a byte pointer.
    uint8_t* out = (uint8_t*)output;
    for (int k = 0; k < 4; k++) {
        int16_t* row = (int16_t*)(out + k * pitch);
        for (int c = 0; c < 4; c++)
            row[c] = (int16_t)(wrap_sum(t[0][c] * idct_m[0][k], t[1][c] * idct_m[1][k],
                                        t[2][c] * idct_m[2][k], t[3][c] * idct_m[3][k], 131072) >>
                               18);
    }
}

// Shortcut for a block where only in[0] is nonzero: the other products of mq7_idct4x4_c vanish,
// and the results agree as long as h fits 16 bits. For in[0] = 100, h is 141 and all sixteen
// outputs are 12.
void mq7_idct_dc_c(const int16_t* in, int16_t* output, int pitch)
{
    int32_t h = (in[0] * 23170) >> 14;
    int16_t v = (int16_t)((int32_t)((uint32_t)(h * 23170) + 131072u) >> 18);
    uint8_t* out = (uint8_t*)output;
    for (int k = 0; k < 4; k++) {
        int16_t* row = (int16_t*)(out + k * pitch);
        row[0] = row[1] = row[2] = row[3] = v;
    }
}

static inline uint8_t clamp255(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Adds residual to prediction and clamps to 0..255. The residual shares the predictor's layout, so
// one pitch, counted in elements, steps both: 16 for luma, 8 for chroma.
static inline void recon_block(Mq7BlockDesc* b, int pred_pitch)
{
    const uint8_t* pred = b->predictor;
    const int16_t* res = b->residual;
    // dst_base points at the frame record's plane pointer, so the block follows the record when
    // that pointer changes, without a new layout.
    uint8_t* dst = *b->dst_base + b->dst_offset;
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) dst[c] = clamp255(pred[c] + res[c]);
        pred += pred_pitch;
        res += pred_pitch;
        dst += b->dst_pitch;
    }
}

void mq7_recon_block_y_c(Mq7BlockDesc* b)
{
    recon_block(b, 16);
}
void mq7_recon_block_uv_c(Mq7BlockDesc* b)
{
    recon_block(b, 8);
}

// --- six-tap sub-pixel prediction ---

const int16_t mq7_sixtap_filters[8][6] = {
    {0, 0, 128, 0, 0, 0},     {0, -6, 123, 12, -1, 0},  {2, -11, 108, 36, -8, 1},
    {0, -9, 93, 50, -6, 0},   {3, -16, 77, 77, -16, 3}, {0, -6, 50, 93, -9, 0},
    {1, -8, 36, 108, -11, 2}, {0, -1, 12, 123, -6, 0},
};

// Filters with taps at -2 to +3 steps around each pixel and packs the rows cols apart. The taps
// sum to 128, hence the rounding by 64 and the shift by 7. Taps 3, -16, 77, 77, -16, 3 over 0, 0,
// 255, 255, 0, 0 give 307, clamped to 255 before the second pass sees it.
void mq7_sixtap_pass1_c(const uint8_t* src, int* out, int src_pitch, int pixel_step, int rows,
                        int cols, const int16_t* taps)
{
    for (int r = 0; r < rows; r++) {
        for (int x = 0; x < cols; x++) {
            const uint8_t* p = src + x;
            int s = 0;
            for (int t = 0; t < 6; t++) s += taps[t] * p[(t - 2) * pixel_step];
            s = (s + 64) >> 7;
            out[x] = s < 0 ? 0 : s > 255 ? 255 : s;
        }
        src += src_pitch;
        out += cols;
    }
}

// Here src_pitch and pixel_step count ints of the intermediate array; a pixel_step of one row's
// width makes the filter vertical.
void mq7_sixtap_pass2_c(const int* src, uint8_t* dst, int dst_pitch, int src_pitch, int pixel_step,
                        int rows, int cols, const int16_t* taps)
{
    for (int r = 0; r < rows; r++) {
        for (int x = 0; x < cols; x++) {
            const int* p = src + x;
            int s = 0;
            for (int t = 0; t < 6; t++) s += taps[t] * p[(t - 2) * pixel_step];
            s = (s + 64) >> 7;
            dst[x] = clamp255(s);
        }
        src += src_pitch;
        dst += dst_pitch;
    }
}

void mq7_sixtap_2d_c(const uint8_t* src, uint8_t* dst, int src_pitch, int dst_pitch,
                     const int16_t* htaps, const int16_t* vtaps)
{
    // Four output rows need nine filtered rows: two above the block and three below.
    int inter[9 * 4];
    mq7_sixtap_pass1_c(src - 2 * src_pitch, inter, src_pitch, 1, 9, 4, htaps);
    // Output row k reads intermediate rows k .. k + 5 (source rows k - 2 .. k + 3).
    mq7_sixtap_pass2_c(inter + 8, dst, dst_pitch, 4, 4, 4, 4, vtaps);
}

// Both passes run even at offset 0, whose taps merely copy, so the source must be readable from
// two pixels left and above to three right and below the block.
void mq7_sixtap_predict_c(const uint8_t* src, int src_pitch, int xoffset, int yoffset, uint8_t* dst,
                          int dst_pitch)
{
    mq7_sixtap_2d_c(src, dst, src_pitch, dst_pitch, mq7_sixtap_filters[xoffset & 7],
                    mq7_sixtap_filters[yoffset & 7]);
}

// Every output pixel depends only on the source around it, so one pass over the whole
// block gives what its 4x4 blocks would.
template <int N>
static void sixtap_square_c(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                            uint8_t* dst, int dst_pitch)
{
    int inter[(N + 5) * N];
    mq7_sixtap_pass1_c(src - 2 * src_pitch, inter, src_pitch, 1, N + 5, N,
                       mq7_sixtap_filters[xoffset & 7]);
    // Skips the two extra rows on top. For N = 16 the last output row, 15, reads up to
    // intermediate row 20, the last of the 21.
    mq7_sixtap_pass2_c(inter + 2 * N, dst, dst_pitch, N, N, N, N, mq7_sixtap_filters[yoffset & 7]);
}

void mq7_sixtap_predict16x16_c(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                               uint8_t* dst, int dst_pitch)
{
    sixtap_square_c<16>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}

void mq7_sixtap_predict8x8_c(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                             uint8_t* dst, int dst_pitch)
{
    sixtap_square_c<8>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}
