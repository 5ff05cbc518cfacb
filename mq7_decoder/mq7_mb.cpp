// Per-macroblock dequantisation, inverse transform, prediction and reconstruction.
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_recon.h"
#include "mq7_decoder/mq7_tables.h"

// Turns the coefficients of a macroblock into pixels. mq7d_build_dequant expands the frame's
// factors into tables, and mq7d_set_mb_dequant points the 25 block descriptors at the set for the
// current segment. mq7d_dequant_idct_mb then scales the coefficients and fills the residuals, with
// the second-order block 24 supplying the luma DCs unless the mode is MQ7_MB_SUBBLOCKS. Last,
// mq7d_predict_reconstruct_mb builds the prediction and leads to the routines that add the
// residual to it.
static void fill_factor_block(uint16_t* block, int dc, int ac, const int32_t* scan)
{
    block[0] = (uint16_t)dc;
    for (int n = 1; n < 16; n++) block[scan[n] & 15] = (uint16_t)ac;
}

static void point_dequant(Mq7Decoder* dec, int k)
{
    Mq7FrameState* fs = &dec->fs;
    dec->mb_dequant_y1 = fs->dequant_y1[k];
    dec->mb_dequant_y2 = fs->dequant_y2[k];
    dec->mb_dequant_uv = fs->dequant_uv[k];
    for (int i = 0; i < 16; i++) dec->blocks[i].dequant = dec->mb_dequant_y1;
    for (int i = 16; i < 24; i++) dec->blocks[i].dequant = dec->mb_dequant_uv;
    dec->blocks[24].dequant = dec->mb_dequant_y2;
}

// Set 0 serves macroblocks without a segment and sets 1-4 the four segments. Set 0 is selected at
// the end, so the descriptors are valid before the first macroblock asks for its own.
void mq7d_build_dequant(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    for (int k = 0; k < 5; k++) {
        fill_factor_block(fs->dequant_y1[k], fs->q_factors[0][k], fs->q_factors[1][k], dec->scan);
        fill_factor_block(fs->dequant_y2[k], fs->q_factors[2][k], fs->q_factors[3][k], dec->scan);
        fill_factor_block(fs->dequant_uv[k], fs->q_factors[4][k], fs->q_factors[5][k], dec->scan);
    }
    point_dequant(dec, 0);
}

void mq7d_set_mb_dequant(Mq7Decoder* dec)
{
    int k = 0;
    // The index is masked to 0-3 and moved past the frame-wide set, so segment 2 uses set 3.
    if (dec->segment_enabled[0] && dec->mb.segment_present[0])
        k = (dec->mb.segment_index[0] & 3) + 1;
    point_dequant(dec, k);
}

// Once more than three DCs in a row have matched, the previous DC is added to the coded one. With
// pred = 40 and count = 4 a coded 0 becomes 40 and the count rises to 5. A zero or a change of
// sign resets the count, while another value of the same sign leaves it alone. The sum wraps to 16
// bits.
void mq7_y2_dc_predict(int16_t* pred, int16_t* dc, int16_t* count)
{
    int16_t d = *dc;
    if (*count > 3) {
        d = (int16_t)(uint16_t)(*pred + *dc);
        *dc = d;
    }
    if ((*pred < 0) != (d < 0) || *pred == 0 || d == 0)
        *count = 0;
    else if (d == *pred)
        *count = (int16_t)(*count + 1);
    *pred = d;
}

// Stores the DC and a zero second coefficient as one word: the DC-only routine reads both
// at once, and two narrow stores in front of that read would stall it.
static inline void set_dc_only(int16_t* dqcoeff, int16_t dc)
{
    // The DC fills the low half of the word, which little-endian x86 stores first, and the high
    // half clears the second coefficient.
    uint32_t pair = (uint16_t)dc;
    std::memcpy(dqcoeff, &pair, sizeof pair);
}

// A block without a second-order DC: DC-only transform unless AC tokens were read.
static void transform_own_dc(Mq7BlockDesc* b, int pitch)
{
    if (b->eob > 1) {
        mq7_dequant_block(b);
        mq7_idct4x4(b->dqcoeff, b->residual, pitch);
        return;
    }
    // Multiplies as unsigned and keeps the low 16 bits, so a large product wraps without signed
    // overflow.
    set_dc_only(b->dqcoeff, (int16_t)(uint16_t)((uint32_t)(uint16_t)b->qcoeff[0] * b->dequant[0]));
    mq7_idct_dc(b->dqcoeff, b->residual, pitch);
}

void mq7d_dequant_idct_mb(Mq7Decoder* dec)
{
    if (dec->mb.y_mode == MQ7_MB_SUBBLOCKS) {
        for (int i = 0; i < 16; i++) transform_own_dc(&dec->blocks[i], 32);
    } else {
        Mq7BlockDesc* y2 = &dec->blocks[24];
        mq7_dequant_block(y2);
        if (dec->mb.y_mode > MQ7_MB_SUBBLOCKS) {
            // Reference frame 2 has its own predictor and run count; the others share the first
            // pair.
            int16_t* pair = dec->mb.ref_frame == 2 ? &dec->y2_dc_pred[2] : &dec->y2_dc_pred[0];
            mq7_y2_dc_predict(&pair[0], &y2->dqcoeff[0], &pair[1]);
        }
        mq7_idct4x4(y2->dqcoeff, dec->y2_output, 8);
        for (int i = 0; i < 16; i++) {
            Mq7BlockDesc* b = &dec->blocks[i];
            if (b->eob > 1) {
                mq7_dequant_block(b);
                // Must follow the dequantisation, so that the DC from the second-order transform
                // is the one the inverse transform reads.
                b->dqcoeff[0] = dec->y2_output[i];
                mq7_idct4x4(b->dqcoeff, b->residual, 32);
            } else {
                set_dc_only(b->dqcoeff, dec->y2_output[i]);
                mq7_idct_dc(b->dqcoeff, b->residual, 32);
            }
        }
    }
    for (int i = 16; i < 24; i++) transform_own_dc(&dec->blocks[i], 16);
}

void mq7_reconstruct_mb(Mq7Decoder* dec)
{
    const Mq7BlockDesc* b = dec->blocks;
    const Yv12Buffer* f = &dec->dst_frame_rec;
    // Raster destination: every block's rows lie where the macroblock's rows are.
    if (mq7_recon_mb && b[0].dst_pitch == f->y_stride && b[16].dst_pitch == f->uv_stride &&
        b[0].dst_offset == 0 && b[16].dst_offset == 0 && b[20].dst_offset == 0) {
        // The tests look only at the first Y, U and V blocks (0, 16 and 20), so the remaining
        // blocks must follow the same raster layout.
        mq7_recon_mb(dec->predictor, dec->residual, *b[0].dst_base, *b[16].dst_base,
                     *b[20].dst_base, f->y_stride, f->uv_stride);
        return;
    }
    for (int i = 0; i < 16; i++) mq7_recon_block_y(&dec->blocks[i]);
    mq7_recon_uv_blocks(dec);
}

void mq7_recon_uv_blocks(Mq7Decoder* dec)
{
    for (int i = 16; i < 24; i++) mq7_recon_block_uv(&dec->blocks[i]);
}

// Expects the residuals to be ready. The 4x4 intra case does not go on to mq7_reconstruct_mb, so
// that step is left to mq7_predict_intra_4x4_mb.
void mq7d_predict_reconstruct_mb(Mq7Decoder* dec)
{
    if (dec->is_inter && dec->mb.ref_frame != 0) {
        mq7_build_inter_predictors(dec);
        mq7_reconstruct_mb(dec);
        return;
    }
    mq7_predict_intra_uv(dec);
    if (dec->mb.y_mode == MQ7_MB_SUBBLOCKS) {
        mq7_predict_intra_4x4_mb(dec);
    } else {
        mq7_predict_intra_16x16(dec);
        mq7_reconstruct_mb(dec);
    }
}
