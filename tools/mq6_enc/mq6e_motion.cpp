/*
 * Keeps the encoder's reference pictures, rebuilds coded frames into them, and picks the modes,
 * vectors and levels for a source picture. mq6e_refs_init sets up three frames in the roles last,
 * golden and work; mq6e_describe_inter_picture searches the first two, and mq6e_refs_update builds
 * the next picture in the third. The update needs the final modes, counts and vectors in
 * Mq6EncFrameInfo, so it comes after these are known. Search and rebuild share the decoder's
 * predictor and the same block layout, which keeps their predictions alike.
 */
#include "tools/mq6_enc/mq6e_motion.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_recon.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

// The start of plane p's bordered area, and the block's place in it.
uint8_t* plane_start(const Yv12Buffer* f, int p)
{
    // Steps back over the border rows and columns, since f->y points at the first visible pixel.
    if (p == 0) return f->y - (std::ptrdiff_t)f->border * f->y_stride - f->border;
    int cb = f->border / 2;
    return (p == 1 ? f->u : f->v) - (std::ptrdiff_t)cb * f->uv_stride - cb;
}

// Coordinates count from the start of the bordered area, hence the added border. In a field
// macroblock blocks 0 and 1 take the even lines and 2 and 3 the odd ones: block 3 at r = 1, c = 2
// starts at x = border + 40, y = border + 17 with a row step of 2.
Mq6PredPlace block_place(const Yv12Buffer* f, int b, int r, int c, int field)
{
    Mq6PredPlace p{};
    p.plane_offset = 0;
    if (b < 4) {
        p.stride = f->y_stride;
        p.rows = f->y_height + 2 * f->border;
        p.x = f->border + 16 * c + 8 * (b & 1);
        p.y = f->border + 16 * r + (field ? (b >> 1) : 8 * (b >> 1));
        p.row_step = field ? 2 : 1;
    } else {
        p.stride = f->uv_stride;
        p.rows = (f->y_height + 2 * f->border) / 2;
        p.x = f->border / 2 + 8 * c;
        p.y = f->border / 2 + 8 * r;
        p.row_step = 1;
        p.chroma = 1;
    }
    return p;
}

uint8_t* at(const Yv12Buffer* f, int b, const Mq6PredPlace& p)
{
    return plane_start(f, b < 4 ? 0 : b - 3) + (std::ptrdiff_t)p.y * p.stride + p.x;
}

// The prediction of block b into out (8 rows of 8) with no residual.
void predict(const Mq6PredSettings* s, const Yv12Buffer* ref, int b, int r, int c, int field,
             int mode, Mq6EncMv mv, uint8_t out[64])
{
    static const int16_t zero[64] = {};
    Mq6PredPlace p = block_place(ref, b, r, c, field);
    const uint8_t* src = at(ref, b, p);
    int32_t row = p.row_step * p.stride;
    // Modes 0 and 5 take the pixels at the same place in the reference, so no vector is applied.
    if (mode == 0 || mode == 5) {
        for (int y = 0; y < 8; y++) std::memcpy(out + 8 * y, src + (std::ptrdiff_t)y * row, 8);
        return;
    }
    // The prediction is written with the block's row stride.
    static thread_local std::vector<uint8_t> tmp;
    // Room for eight rows at the full row stride; the buffer is kept per thread, so repeated calls
    // of one size do not allocate again.
    tmp.resize((size_t)row * 8);
    uint8_t work[192];
    mq6d_predict_block(s, plane_start(ref, b < 4 ? 0 : b - 3), &p, Mq6Mv{mv.x, mv.y}, zero,
                       tmp.data(), work);
    for (int y = 0; y < 8; y++) std::memcpy(out + 8 * y, tmp.data() + (std::ptrdiff_t)y * row, 8);
}

// The source pixels of block b of macroblock (r, c), 8 rows of 8.
void source_block(const Mq6EncPicture* src, int b, int r, int c, int field, uint8_t out[64])
{
    const uint8_t* plane = b < 4 ? src->y.data() : b == 4 ? src->u.data() : src->v.data();
    int stride = b < 4 ? src->width : src->width / 2;
    int x = b < 4 ? 16 * c + 8 * (b & 1) : 8 * c;
    int y = b < 4 ? 16 * r + (field ? (b >> 1) : 8 * (b >> 1)) : 8 * r;
    int step = b < 4 && field ? 2 : 1;
    for (int k = 0; k < 8; k++)
        std::memcpy(out + 8 * k, plane + (size_t)(y + step * k) * stride + x, 8);
}

int sad(const uint8_t* a, const uint8_t* b)
{
    int s = 0;
    for (int i = 0; i < 64; i++) s += std::abs(a[i] - b[i]);
    return s;
}

// The luma error of a candidate for the whole macroblock.
int luma_cost(const Mq6PredSettings* s, const Yv12Buffer* ref, const uint8_t src[4][64], int r,
              int c, int field, int mode, Mq6EncMv mv)
{
    int cost = 0;
    uint8_t pred[64];
    for (int b = 0; b < 4; b++) {
        predict(s, ref, b, r, c, field, mode, mv, pred);
        cost += sad(src[b], pred);
    }
    return cost;
}

} // namespace

int mq6e_refs_init(Mq6EncRefs* refs, int width, int height)
{
    // Cleared first so that mq6e_refs_free can tell by a null allocation which frames were not
    // reached when one fails.
    std::memset(refs, 0, sizeof *refs);
    refs->width = width;
    refs->height = height;
    for (Yv12Buffer& f : refs->frames)
        if (yv12_alloc_frame_buffer(&f, width, height, MQ6_FRAME_BORDER) != 0) {
            mq6e_refs_free(refs);
            return MQ6E_ERR_INVALID;
        }
    // These point into the struct's own array, so a copy of the struct would still refer to the
    // original's frames.
    refs->last = &refs->frames[0];
    refs->golden = &refs->frames[1];
    refs->work = &refs->frames[2];
    for (Yv12Buffer& f : refs->frames) std::memset(f.allocation, 0, (size_t)f.frame_size);
    return MQ6E_OK;
}

void mq6e_refs_free(Mq6EncRefs* refs)
{
    for (Yv12Buffer& f : refs->frames)
        if (f.allocation) yv12_free_frame_buffer(&f);
}

Mq6PredSettings mq6e_pred_settings(const Mq6Encoder* enc, const Mq6EncFrame* f)
{
    // The header changes are applied to a copy, which leaves the encoder itself as it was.
    Mq6Encoder after = *enc;
    mq6e_apply_header_state(&after, f);
    Mq6PredSettings s{};
    s.profile = (uint8_t)(f->key ? f->profile : enc->profile);
    s.filter_mode = (uint8_t)after.filter_mode;
    s.mv_threshold_bits = (uint8_t)after.mv_threshold_bits;
    s.tap_set = (uint8_t)after.tap_set;
    s.loop_filter = (uint8_t)after.loop_filter;
    s.variance_threshold = (uint32_t)after.variance_threshold;
    s.q_index = (uint32_t)f->q_index;
    return s;
}

void mq6e_refs_update(Mq6EncRefs* refs, const Mq6PredSettings* s, const Mq6EncFrame* f,
                      const Mq6EncFrameInfo& info)
{
    int rows = refs->height / 16, cols = refs->width / 16;
    uint8_t work[192];
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            size_t m = (size_t)r * cols + c;
            const Mq6EncMb& mb = f->mbs[m];
            // Uses the mode that was written, which can differ from mb.mode when near_choice
            // replaced it.
            int mode = info.modes[m];
            const Yv12Buffer* ref = mq6_mode_ref[mode] == 2 ? refs->golden : refs->last;
            for (int b = 0; b < 6; b++) {
                int16_t residual[64];
                mq6e_block_residual(mb.levels[b], f->q_index, info.counts[6 * m + b], residual);
                int field = b < 4 ? mb.field : 0;
                Mq6PredPlace p = block_place(refs->work, b, r, c, field);
                uint8_t* dst = at(refs->work, b, p);
                int32_t row = p.row_step * p.stride;
                // Mode 1 has no reference: the residual is added to 128, matching the 128 taken
                // off in mq6e_describe_inter_picture.
                if (mode == 1) {
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++)
                            dst[(std::ptrdiff_t)y * row + x] =
                                mq6_clamp_sum16(residual[8 * y + x] + 128);
                } else if (mode == 0 || mode == 5) {
                    mq6d_add_residual(at(ref, b, p), row, residual, dst, row);
                } else {
                    Mq6EncMv v = info.mvs[6 * m + b];
                    mq6d_predict_block(s, plane_start(ref, b < 4 ? 0 : b - 3), &p, Mq6Mv{v.x, v.y},
                                       residual, dst, work);
                }
            }
        }
    // Swapped only after the last macroblock, because predictions read the old last frame until
    // then; that frame becomes the next work area.
    std::swap(refs->work, refs->last);
    yv12_extend_borders(refs->last);
    // Golden takes the new picture only now, as macroblocks of this frame could still predict from
    // the old one.
    if (f->key || f->golden_refresh) yv12_copy_frame(refs->last, refs->golden);
}

// Copies row by row because the frame's rows are a stride apart while the picture's are packed.
Mq6EncPicture mq6e_refs_picture(const Yv12Buffer* frame)
{
    Mq6EncPicture p;
    mq6e_picture_alloc(&p, frame->y_width, frame->y_height);
    for (int y = 0; y < frame->y_height; y++)
        std::memcpy(&p.y[(size_t)y * p.width], frame->y + (size_t)y * frame->y_stride,
                    (size_t)p.width);
    for (int y = 0; y < frame->uv_height; y++) {
        std::memcpy(&p.u[(size_t)y * p.width / 2], frame->u + (size_t)y * frame->uv_stride,
                    (size_t)p.width / 2);
        std::memcpy(&p.v[(size_t)y * p.width / 2], frame->v + (size_t)y * frame->uv_stride,
                    (size_t)p.width / 2);
    }
    return p;
}

void mq6e_describe_inter_picture(const Mq6EncPicture* src, const Mq6EncRefs* refs,
                                 const Mq6PredSettings* s, const Mq6EncSearchOptions* o,
                                 int interlaced, Mq6EncFrame* f)
{
    int rows = src->height / 16, cols = src->width / 16;
    f->mbs.assign((size_t)rows * cols, Mq6EncMb{});
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            Mq6EncMb& mb = f->mbs[(size_t)r * cols + c];
            // With interlacing and the pattern both on, the macroblocks whose row and column add
            // up to an odd number are field coded.
            mb.field = interlaced && o->field_pattern && (r + c) % 2;
            uint8_t luma[4][64];
            for (int b = 0; b < 4; b++) source_block(src, b, r, c, mb.field, luma[b]);
            // Whole pixels first, then the quarter positions around the best.
            int best_mode = 0,
                best = luma_cost(s, refs->last, luma, r, c, mb.field, 0, Mq6EncMv{0, 0});
            Mq6EncMv best_mv = {0, 0};
            // Vectors are in quarter pixels, so a range of 31 reaches 4 * 31 + 3 = 127 with the
            // refinement. Two such vectors differ by at most 254, within the 255 that write_mv can
            // code.
            for (int dy = -o->range; dy <= o->range; dy++)
                for (int dx = -o->range; dx <= o->range; dx++) {
                    Mq6EncMv v = {(int16_t)(4 * dx), (int16_t)(4 * dy)};
                    int cost = luma_cost(s, refs->last, luma, r, c, mb.field, 2, v);
                    // Only a strictly lower cost wins, so on a tie the earlier candidate stays,
                    // starting with mode 0.
                    if (cost < best) best = cost, best_mv = v, best_mode = 2;
                }
            // Fixed before the loop, because best_mv changes while the positions around it are
            // tried.
            Mq6EncMv centre = best_mv;
            for (int dy = -3; dy <= 3; dy++)
                for (int dx = -3; dx <= 3; dx++) {
                    Mq6EncMv v = {(int16_t)(centre.x + dx), (int16_t)(centre.y + dy)};
                    if (v.x == 0 && v.y == 0) continue;
                    int cost = luma_cost(s, refs->last, luma, r, c, mb.field, 2, v);
                    if (cost < best) best = cost, best_mv = v, best_mode = 2;
                }
            if (o->use_golden) {
                int cost = luma_cost(s, refs->golden, luma, r, c, mb.field, 5, Mq6EncMv{0, 0});
                if (cost < best) best = cost, best_mode = 5;
            }
            // Far from every reference: intra.
            if (best > 64 * 4 * 40) best_mode = 1;
            // Mode 1 has been chosen above an error of 10240, an average of 40 over the 256 luma
            // pixels.
            mb.mode = best_mode;
            // best_mv can still hold a vector from the search when golden or mode 1 wins, so it is
            // dropped here.
            mb.mv = best_mode == 2 ? best_mv : Mq6EncMv{0, 0};
            const Yv12Buffer* ref = best_mode == 5 ? refs->golden : refs->last;
            for (int b = 0; b < 6; b++) {
                int field = b < 4 ? mb.field : 0;
                uint8_t in[64], pred[64];
                source_block(src, b, r, c, field, in);
                int32_t values[64];
                if (best_mode == 1) {
                    for (int i = 0; i < 64; i++) values[i] = in[i] - 128;
                } else {
                    // Chroma blocks take the same vector, in eighths of their planes.
                    predict(s, ref, b, r, c, field, best_mode, mb.mv, pred);
                    for (int i = 0; i < 64; i++) values[i] = in[i] - pred[i];
                }
                double coef[64];
                mq6e_forward_dct(values, coef);
                mq6e_quantise(coef, f->q_index, mb.levels[b]);
            }
        }
}
