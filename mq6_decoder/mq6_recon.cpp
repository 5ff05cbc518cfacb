/*
 * Turns the six blocks of a macroblock into pixels of the frame at new_base. The inverse transform
 * has to run first, since it leaves the residuals that the reconstruction routines add to mid-grey
 * or to a prediction. Inter prediction reads the last or the golden frame, either at the block's
 * own place or moved by its vector. A moved block is clamped into the bordered plane, may pass
 * through a loop-filtered copy in the work buffer, and is then interpolated if the vector has a
 * fraction.
 */
#include "mq6_decoder/mq6_recon.h"

#include <cstdlib>
#include <cstring>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_predict.h"
#include "mq6_decoder/mq6_tables.h"
#include "mq6_decoder/mq6_slots.h"

void mq6d_idct_mb(Mq6Decoder* dec)
{
    for (int b = 0; b < 6; b++) {
        Mq6BlockDesc* bd = &dec->blocks[b];
        // Counts 0 to 64 index a 65-entry table, so a larger count is taken as a full block.
        uint32_t count = bd->coeff_count <= 64 ? bd->coeff_count : 64;
        mq6d_idct_by_count[count](bd->coeffs, bd->dequant, bd->residual);
        // The token reader stores only non-zero levels, so the buffer must be zero again before
        // the next macroblock.
        std::memset(bd->coeffs, 0, 64 * sizeof(int16_t));
    }
}

void mq6d_recon_intra_c(Mq6Decoder* dec)
{
    for (int b = 0; b < 6; b++) {
        const Mq6BlockDesc* bd = &dec->blocks[b];
        uint8_t* dst = dec->new_base + bd->offset;
        const int16_t* res = bd->residual;
        // With no reference, residuals are taken around 128: 0 gives 128, 200 gives 328 and is
        // clamped to 255, -200 gives -72 and is clamped to 0.
        for (int r = 0; r < 8; r++, dst += bd->row_stride, res += 8)
            for (int x = 0; x < 8; x++) dst[x] = mq6_clamp_sum16(res[x] + 128);
    }
}

namespace {

const uint8_t* reference_base(const Mq6Decoder* dec)
{
    // A mode of 10 or more is looked up as mode 1, which keeps the read inside the ten-entry
    // table.
    return mq6_mode_ref[dec->mb_mode < 10 ? dec->mb_mode : 1] == 2 ? dec->golden_base
                                                                   : dec->last_base;
}

// Block b's plane within a frame allocation and the block's place in it.
Mq6PredPlace place_of(const Mq6Decoder* dec, uint32_t b)
{
    const Mq6BlockDesc* bd = &dec->blocks[b];
    uint32_t plane = b < 4 ? dec->y_offset : b == 4 ? dec->u_offset : dec->v_offset;
    uint32_t stride = bd->mv_row_stride;
    Mq6PredPlace p;
    p.plane_offset = plane;
    p.stride = (int32_t)stride;
    p.rows = (int32_t)(dec->coded_height + 2 * MQ6_FRAME_BORDER) >> (b < 4 ? 0 : 1);
    // Without the plane's start, the offset is row times stride plus column: with a stride of 400,
    // 4010 is row 10, column 10.
    p.x = (int32_t)((bd->offset - plane) % stride);
    p.y = (int32_t)((bd->offset - plane) / stride);
    // 1 when the block's rows are adjacent, 2 when its stride is twice the plane's and it covers
    // alternate rows.
    p.row_step = (int32_t)(bd->row_stride / stride);
    p.chroma = b >= 4;
    return p;
}

Mq6PredSettings settings_of(const Mq6Decoder* dec)
{
    Mq6PredSettings s;
    s.profile = dec->profile;
    s.filter_mode = dec->filter_mode;
    s.mv_threshold_bits = dec->mv_threshold_bits;
    s.tap_set = dec->tap_set;
    s.loop_filter = dec->pred_loop_filter;
    s.variance_threshold = dec->variance_threshold;
    s.q_index = dec->quant->q_index;
    return s;
}

// Where a block reads its reference at the vector's integer part. Vectors are a
// predictor plus up to 255 and predictors chain, so the position is clamped to where
// every tap of the filters, 2 pixels before and 9 after in each direction (rows counted
// in the block's row step), stays inside the bordered plane; the vector stays as coded.
const uint8_t* reference_at(const uint8_t* frame, const Mq6PredPlace* p, int32_t xi, int32_t yi)
{
    int32_t x = p->x + xi, y = p->y + yi;
    // With a stride of 400, x stops at 390, so the furthest tap reads column 399, the last of the
    // row.
    x = x < 2 ? 2 : x > p->stride - 10 ? p->stride - 10 : x;
    // With a row step of 2 the margins double: top is 4 and bottom is rows - 19.
    int32_t top = 2 * p->row_step, bottom = p->rows - 1 - 9 * p->row_step;
    y = y < top ? top : y > bottom ? bottom : y;
    return frame + p->plane_offset + (uint32_t)y * (uint32_t)p->stride + (uint32_t)x;
}

bool use_bicubic(const Mq6PredSettings* s, Mq6Mv mv, const uint8_t* src, int32_t stride)
{
    if (s->profile == 0 || s->filter_mode == 0) return false;
    if (s->filter_mode == 1) return true;
    // Luma vectors count quarter pixels: 3 threshold bits give 4 << 2 = 16, so a component beyond
    // four pixels either way selects bilinear. Zero bits switch this test off.
    int32_t limit = s->mv_threshold_bits ? 4 << (s->mv_threshold_bits - 1) : 128;
    if (s->mv_threshold_bits && (std::abs(mv.x) > limit || std::abs(mv.y) > limit)) return false;
    if (s->variance_threshold == 0) return true;
    // Measured last because it reads the block's pixels; an area flatter than the threshold stays
    // bilinear.
    return mq6d_block_variance(src, (uint32_t)stride) >= s->variance_threshold;
}

} // namespace

void mq6d_predict_block(const Mq6PredSettings* s, const uint8_t* frame, const Mq6PredPlace* p,
                        Mq6Mv mv, const int16_t* residual, uint8_t* dst, uint8_t* work)
{
    // A vector unit is a quarter pixel in luma and an eighth in chroma: 13 is 3 pixels and 1/4 in
    // luma, 1 pixel and 5/8 in chroma.
    uint32_t shift = p->chroma ? 3 : 2, mask = p->chroma ? 7 : 3;
    int32_t x = mv.x, y = mv.y;
    int32_t xi = mq6_mv_int(x, shift), yi = mq6_mv_int(y, shift);
    int32_t row_stride = p->row_step * p->stride;
    const uint8_t* src = reference_at(frame, p, xi, yi);
    int32_t t = row_stride;
    if (s->profile != 0 && s->loop_filter != 0) {
        mq6_pred_dsp.loop_filter_area(s->q_index, src, (uint32_t)row_stride, xi, yi, work);
        // The work area has 16-byte rows, so 34 is row 2, column 2, which leaves the two rows and
        // columns that the taps read before the block. The stride must change with the pointer.
        src = work + 34;
        t = 16;
    }
    // The mask counts the phase from the lower neighbour even for negative vectors: -5 is 4 x -2 +
    // 3, so its luma phase is 3.
    uint32_t fx = (uint32_t)x & mask, fy = (uint32_t)y & mask;
    const uint8_t* n = src;
    if (fx) n += x > 0 ? 1 : -1;
    if (fy) n += y > 0 ? t : -t;
    if (n == src) {
        mq6_pred_dsp.add_residual(src, t, residual, dst, row_stride);
    } else if (p->chroma) {
        mq6d_filter_predict(dst, row_stride, residual, src, n, t, fx, fy, 0, s->tap_set);
    } else {
        int32_t bicubic = use_bicubic(s, mv, src, t) ? 1 : 0;
        // The tap tables go by eighths, so a luma phase of 3 quarters is passed as 6; chroma
        // phases are eighths already.
        mq6d_filter_predict(dst, row_stride, residual, src, n, t, 2 * fx, 2 * fy, bicubic,
                            s->tap_set);
    }
}

// The reference pointer is expected at the block's own place in the reference frame, and the
// filtered area is left in pred_temp.
void mq6d_loop_filter_pred_block(Mq6Decoder* dec, const uint8_t* reference, int32_t mv_x,
                                 int32_t mv_y, uint32_t block_index)
{
    const Mq6BlockDesc* bd = &dec->blocks[block_index];
    Mq6PredPlace p = place_of(dec, block_index);
    int32_t xi = mq6_mv_int(mv_x, bd->mv_shift), yi = mq6_mv_int(mv_y, bd->mv_shift);
    // The block's own position gives the frame back, so the read is clamped like any.
    const uint8_t* src = reference_at(reference - bd->offset, &p, xi, yi);
    mq6_pred_dsp.loop_filter_area(dec->quant->q_index, src, bd->row_stride, xi, yi, dec->pred_temp);
}

void mq6d_recon_inter_nomv(Mq6Decoder* dec)
{
    const uint8_t* ref = reference_base(dec);
    for (int b = 0; b < 6; b++) {
        const Mq6BlockDesc* bd = &dec->blocks[b];
        mq6_pred_dsp.add_residual(ref + bd->offset, (int32_t)bd->row_stride, bd->residual,
                                  dec->new_base + bd->offset, (int32_t)bd->row_stride);
    }
}

void mq6d_recon_inter_mv(Mq6Decoder* dec)
{
    const uint8_t* ref = reference_base(dec);
    Mq6PredSettings s = settings_of(dec);
    Mq6PredPlace places[6];
    // The six reference areas are asked for before the first is read, so that their
    // fetches overlap instead of each block waiting for its own.
    for (uint32_t b = 0; b < 6; b++) {
        const Mq6BlockDesc* bd = &dec->blocks[b];
        places[b] = place_of(dec, b);
        uint32_t shift = places[b].chroma ? 3 : 2;
        const uint8_t* at =
            reference_at(ref, &places[b], mq6_mv_int(bd->mv.x, shift), mq6_mv_int(bd->mv.y, shift));
        int32_t row = places[b].row_step * places[b].stride;
        // Rows -2 to 9 are the reach of the taps, taken from the same clamped position that the
        // prediction will use.
        for (int r = -2; r < 10; r++) __builtin_prefetch(at + r * row - 2);
    }
    for (uint32_t b = 0; b < 6; b++) {
        const Mq6BlockDesc* bd = &dec->blocks[b];
        // The blocks share pred_temp as their work area, so each must be finished before the next
        // begins.
        mq6d_predict_block(&s, ref, &places[b], bd->mv, bd->residual, dec->new_base + bd->offset,
                           dec->pred_temp);
    }
}
