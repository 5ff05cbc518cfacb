/*
 * Fills the global slots through which decoding and post-processing reach their routines, together
 * with the clamp, limit and transform constant tables. Plain routines go in first and are then
 * overwritten by MMX and SSE2 forms where the processor has them, so the order of the assignments
 * decides which routine stays. A separate check tells whether the slots that decoding depends on
 * have been filled.
 */
#include "mq6_decoder/mq6_slots.h"

#include <cstring>
#include <initializer_list>

#include "decoder_framework/cpu_detect.h"
#include "mq6_decoder/mq6_clock.h"
#include "mq6_decoder/mq6_idct.h"
#include "mq6_decoder/mq6_pp_filters.h"
#include "mq6_decoder/mq6_predict.h"
#include "mq6_decoder/mq6_simd.h"
#include "mq6_decoder/mq6_recon.h"
#include "mq6_decoder/mq6_tables.h"

uint32_t mq6_cpu_mhz;
Mq6ReconFn mq6d_recon_by_mode[10];
Mq6OrderFn mq6d_build_idct_order;
Mq6IdctFn mq6d_idct_by_count[65];
uint16_t mq6_idct_constants[16 + 7 * 4 + 4];
int32_t mq6_pp_flat_limits[64];
uint8_t mq6_clamp255_storage[768];
Mq6PpDsp mq6_pp_dsp;
Mq6PredEdgeFn mq6d_pred_filter_vert_edge;
Mq6PredEdgeFn mq6d_pred_filter_horiz_edge;
Mq6HookFn mq6d_clear_mmx_state;

void mq6d_global_init()
{
    mq6d_init_timing_and_dsp();
    mq6d_select_dsp();
    mq6d_init_pp_tables();
}

void mq6d_global_exit() {}

void mq6d_select_pred_dsp()
{
    mq6d_pred_filter_vert_edge = mq6d_pred_filter_vert_edge_c;
    mq6d_pred_filter_horiz_edge = mq6d_pred_filter_horiz_edge_c;
    mq6d_clear_mmx_state = empty_hook;
    // MMX and SSE2 processors: the MMX edge filters, which leave the MMX state in use.
    int32_t mmx = 0, sse = 0, sse2 = 0;
    cpu_get_features(&mmx, &sse, &sse2);
    // Either flag is enough, since x86 processors with SSE2 also have MMX.
    if (mmx || sse2) {
        mq6d_pred_filter_vert_edge = mq6d_pred_filter_vert_edge_mmx;
        mq6d_pred_filter_horiz_edge = mq6d_pred_filter_horiz_edge_mmx;
        // MMX registers overlay the x87 ones, so floating-point code run after MMX routines needs
        // this clearing first. The hook stays in place when SSE2 filters are chosen below.
        mq6d_clear_mmx_state = mq6d_emms;
    }
    Mq6PredDsp& d = mq6_pred_dsp;
    // The whole plain table is copied first, so a slot without a faster form still has its
    // routine.
    d = mq6_pred_dsp_plain;
    // SSE2 processors: 16-byte forms of the prediction filters and of the edge filters (the
    // MMX ones are slower than the plain ones), and the loop-filtered area kept in registers.
    if (sse2) {
        mq6d_pred_filter_vert_edge = mq6d_pred_filter_vert_edge_sse2;
        mq6d_pred_filter_horiz_edge = mq6d_pred_filter_horiz_edge_sse2;
        d.add_residual = mq6d_add_residual_sse2;
        d.bilinear_1d = mq6d_bilinear_1d_sse2;
        d.bicubic_1d = mq6d_bicubic_1d_sse2;
        d.bilinear_2d = mq6d_bilinear_2d_sse2;
        d.bicubic_2d = mq6d_bicubic_2d_sse2;
        d.loop_filter_area = mq6d_loop_filter_area_sse2;
    }
}

void mq6d_select_dsp()
{
    mq6d_recon_by_mode[1] = mq6d_recon_intra_c;
    mq6d_build_idct_order = mq6d_build_idct_order_c;
    mq6d_recon_by_mode[0] = mq6d_recon_by_mode[5] = mq6d_recon_inter_nomv;
    // With mode 1 for intra and modes 0 and 5 without vectors, these seven complete the ten
    // entries.
    for (int m : {2, 3, 4, 6, 7, 8, 9}) mq6d_recon_by_mode[m] = mq6d_recon_inter_mv;
    mq6d_select_idct();
    // Has to come after the plain transforms and the plain order builder are set. Run earlier, its
    // choices would be overwritten, and the coefficient order might no longer match the transform
    // that reads it.
    mq6d_select_simd_transforms(); // SIMD transforms, their order and the intra routine
}

void mq6d_init_idct_constants()
{
    std::memset(mq6_idct_constants, 0, sizeof mq6_idct_constants);
    // Sets words 0, 5, 10 and 15: four rows of four words, where row i has all bits set in word i
    // only, a mask that keeps one word of four.
    for (int i = 0; i < 4; i++) mq6_idct_constants[5 * i] = 0xFFFF;
    // Each cosine is repeated four times to fill a four-word register. All are below 65536 and fit
    // 16 bits; the first is 64277.
    for (int k = 0; k < 7; k++)
        for (int j = 0; j < 4; j++) mq6_idct_constants[16 + 4 * k + j] = (uint16_t)mq6_idct_cos[k];
    for (int j = 0; j < 4; j++) mq6_idct_constants[16 + 28 + j] = 8;
}

void mq6d_select_idct()
{
    mq6d_init_idct_constants();
    // The count picks the smallest transform that covers the block: 0 and 1 need the DC only, 2 to
    // 10 the ten-coefficient form, 11 and above the full one.
    for (int n = 0; n <= 64; n++)
        mq6d_idct_by_count[n] = n <= 1    ? mq6d_idct_dc_c
                                : n <= 10 ? mq6d_idct10_c
                                          : mq6d_idct_full_c;
}

void mq6d_init_pp_tables()
{
    // The division drops the fraction: a DC factor of 47 would give 23 + 2 = 25.
    for (int q = 0; q < 64; q++) mq6_pp_flat_limits[q] = mq6_dc_dequant[q] / 2 + 2;
    // The name points 256 entries into its storage, so -256 lands on the first byte and 511 on the
    // last; -5 reads as 0 and 300 as 255.
    for (int v = -256; v < 512; v++) mq6_clamp255[v] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    mq6d_select_pp_dsp();
}

// --- Post-processing slots ---
// SSE2 processors get the SSE2 noise, dering, deinterlace and clamp routines, MMX ones
// their MMX forms; both the MMX deblocking band and the MMX edge filters of level 8 with
// their limit record.
void mq6d_select_pp_dsp()
{
    int32_t mmx = 0, sse = 0, sse2 = 0;
    cpu_get_features(&mmx, &sse, &sse2);
    Mq6PpDsp& d = mq6_pp_dsp;
    d.deblock_band = mq6d_pp_deblock_band_c;
    d.build_bound_table = mq6d_pp_build_bound_table_c;
    d.filter_vert_edge = mq6d_pp_filter_vert_edge_c;
    d.filter_horiz_edge = mq6d_pp_filter_horiz_edge_c;
    d.dering_high = mq6d_dering_high_c;
    d.dering_mid = mq6d_dering_mid_c;
    d.deinterlace = mq6d_deinterlace_c;
    d.clamp_luma = mq6d_clamp_luma_c;
    d.add_noise = mq6d_add_noise_c;
    if (mmx || sse2) {
        mq6d_build_pred_filter_limits_mmx();
        d.deblock_band = mq6d_pp_deblock_band_mmx;
        d.build_bound_table = mq6d_pp_build_bound_table_mmx;
        d.filter_vert_edge = mq6d_pp_filter_vert_edge_mmx;
        d.filter_horiz_edge = mq6d_pp_filter_horiz_edge_mmx;
        d.dering_high = mq6d_dering_high_mmx;
        d.dering_mid = mq6d_dering_mid_mmx;
        d.deinterlace = mq6d_deinterlace_mmx;
        d.clamp_luma = mq6d_clamp_luma_mmx;
        d.add_noise = mq6d_add_noise_mmx;
    }
    // Must follow the MMX block. The four slots not named here keep their MMX forms, so the MMX
    // state is still used on SSE2 processors.
    if (sse2) {
        d.dering_high = mq6d_dering_high_sse2;
        d.dering_mid = mq6d_dering_mid_sse2;
        d.deinterlace = mq6d_deinterlace_sse2;
        d.clamp_luma = mq6d_clamp_luma_sse2;
        d.add_noise = mq6d_add_noise_sse2;
    }
}
// --- end of the post-processing slots ---

int mq6d_slots_ready()
{
    // The slots are globals and start null. The transform table is filled in one loop, so its two
    // ends stand for the rest.
    return mq6d_idct_by_count[0] && mq6d_idct_by_count[64] && mq6d_recon_by_mode[1] &&
           mq6d_build_idct_order && mq6d_clear_mmx_state && mq6d_pred_filter_vert_edge &&
           mq6d_pred_filter_horiz_edge;
}
