// Mode decisions, transforms and closed-loop reconstruction of the picture encoder.
#include "tools/mq7_enc/mq7e_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_recon.h"
#include "mq7_decoder/mq7_tables.h"

// Allocates a black luma plane and chroma planes at 128, the neutral value. Chroma sizes round up,
// so a 5x5 picture has 3x3 chroma.
void mq7e_picture_alloc(Mq7Picture* p, int width, int height)
{
    p->width = width;
    p->height = height;
    p->y.assign((size_t)width * height, 0);
    p->u.assign((size_t)((width + 1) / 2) * ((height + 1) / 2), 128);
    p->v.assign(p->u.size(), 128);
}

// --- transform and quantiser ---

static double basis[4][4]; // orthonormal 4-point basis, basis[k][n]

static void init_basis()
{
    static bool done;
    if (done) return;
    for (int k = 0; k < 4; k++)
        for (int n = 0; n < 4; n++)
            basis[k][n] = (k ? std::sqrt(0.5) : 0.5) * std::cos((2 * n + 1) * k * M_PI / 8);
    done = true;
}

// The decoder's inverse yields half the orthonormal inverse, so the forward side doubles it.
static void fdct_d(const double in[16], double out[16])
{
    // The transform is separable: the rows are transformed into t first, then the columns of t.
    // The basis must exist before that, so it is built here on first use.
    init_basis();
    double t[4][4];
    for (int m = 0; m < 4; m++)
        for (int v = 0; v < 4; v++) {
            double s = 0;
            for (int n = 0; n < 4; n++) s += basis[v][n] * in[4 * m + n];
            t[m][v] = s;
        }
    for (int u = 0; u < 4; u++)
        for (int v = 0; v < 4; v++) {
            double s = 0;
            for (int m = 0; m < 4; m++) s += basis[u][m] * t[m][v];
            // A flat residual of 8 gives 16 per row sum and 32 after the columns, so its DC is 64
            // once doubled.
            out[4 * u + v] = 2 * s;
        }
}

void mq7e_fdct4x4(const int residual[16], double coeff[16])
{
    double in[16];
    for (int k = 0; k < 16; k++) in[k] = residual[k];
    fdct_d(in, coeff);
}

static int16_t quantise(double x, int factor)
{
    if (factor <= 0) return 0;
    // Two limits apply: the largest magnitude that the tokens can code, and the largest whose
    // product with factor fits 16 bits. Factor 10 gives min(2114, 3276) = 2114; factor 100 gives
    // 327, and 327 * 100 = 32700 still fits.
    int limit = std::min(67 + 2047, 32767 / factor);
    long q = std::lround(x / factor);
    return (int16_t)std::max<long>(-limit, std::min<long>(limit, q));
}

// The level grows with the quantiser index, as coarser steps leave stronger block edges. Index 40
// gives 25; from index 101 on the result is 63, the highest level the header accepts.
int mq7e_filter_level(int q_index)
{
    q_index = std::max(0, std::min(127, q_index));
    return std::min(63, q_index * 5 / 8);
}

// Follows the end rule of write_block, with 16 taken as 15, so that the shadow decoder gets the
// end position it would have read from the stream. This holds for the plain zigzag, which is used
// here whatever scan the frame has.
static int block_eob(const int16_t coeff[16], int first)
{
    int end = mq7e_block_end(coeff, mq7_zigzag, first);
    return end < 16 ? end : 15;
}

// --- per-frame work ---

namespace {

// Everything needed while one picture is coded. d and fs belong to the shadow decoder that
// predicts and reconstructs, frame collects what will be written, and pred is the vector grid as
// seen by the current macroblock. n, r and c describe the same macroblock and must be set
// together.
struct Work {
    Mq7PictureEncoder* pe;
    Mq7Decoder* d;
    Mq7FrameState* fs;
    Mq7EncFrame frame;
    Mq7EncPredictor pred;
    bool key;
    int n; // macroblock index
    int r, c;
};

// Source pixel row k of block i, as the block's destination layout places it.
const uint8_t* source_block(const Work& w, int i)
{
    // dst_offset and dst_pitch are made for the decoder's frame buffers. They can address the
    // source because mq7e_encode_picture allocates it with the same size and border.
    const Yv12Buffer& s = w.pe->source;
    const Mq7BlockDesc& b = w.d->blocks[i];
    const uint8_t* base = i < 16   ? s.y + 16 * w.r * s.y_stride + 16 * w.c
                          : i < 20 ? s.u + 8 * w.r * s.uv_stride + 8 * w.c
                                   : s.v + 8 * w.r * s.uv_stride + 8 * w.c;
    return base + b.dst_offset;
}

// Source minus prediction, in raster order. The source is read with the block's own pitch, so
// under a changed destination layout its rows pair with the rows that reconstruction will write.
void block_residual(const Work& w, int i, const uint8_t* pred, int pred_pitch, int res[16])
{
    const uint8_t* src = source_block(w, i);
    int pitch = w.d->blocks[i].dst_pitch;
    for (int k = 0; k < 4; k++)
        for (int x = 0; x < 4; x++) res[4 * k + x] = src[k * pitch + x] - pred[k * pred_pitch + x];
}

// Compares the source with what the decoder's predictor buffer holds now, so a prediction must
// have been built first. Luma predictions lie in rows of 16, chroma in rows of 8.
int block_sad(const Work& w, int i)
{
    int res[16], sad = 0;
    block_residual(w, i, w.d->blocks[i].predictor, i < 16 ? 16 : 8, res);
    for (int k = 0; k < 16; k++) sad += std::abs(res[k]);
    return sad;
}

int luma_sad(const Work& w)
{
    int sad = 0;
    for (int i = 0; i < 16; i++) sad += block_sad(w, i);
    return sad;
}

int chroma_sad(const Work& w)
{
    int sad = 0;
    for (int i = 16; i < 24; i++) sad += block_sad(w, i);
    return sad;
}

// A macroblock choice as the grid and the syntax layer hold it.
struct Choice {
    Mq7EncMb mb{};
    int16_t sub_coeffs[16][16]; // 4x4-mode luma coefficients, found while reconstructing
    // Prediction error plus penalties for modes that take more bits; it only serves to compare
    // candidates for the same macroblock.
    int cost = 0;
};

// Puts a choice into the shadow decoder's macroblock record, as if it had been parsed from the
// stream. The rules must stay in step with commit_inter and write_kf_modes, or the shadow would
// reconstruct from other modes or vectors than the writer codes.
void write_record(Work& w, const Mq7EncMb& m)
{
    Mq7MbInfo* mi = w.fs->mb_info + w.r * w.fs->mb_info_stride + w.c;
    for (int f = 0; f < 4; f++)
        if (w.d->segment_enabled[f]) {
            mi->segment_present[f] = m.segment_present[f];
            if (m.segment_present[f]) mi->segment_index[f] = m.segment_index[f];
        }
    mi->y_mode = (uint32_t)m.y_mode;
    // On a key frame the vectors and the reference are not touched; only the modes are stored,
    // with 0 or 1 standing in for the missing 4x4 modes.
    if (w.key) {
        mi->uv_mode = (uint32_t)m.uv_mode;
        for (int i = 0; i < 16; i++)
            mi->blocks[i].mode = m.y_mode == MQ7_MB_SUBBLOCKS ? m.sub_modes[i]
                                 : m.y_mode == MQ7_MB_DC      ? 0
                                                              : 1;
        return;
    }
    mi->ref_frame = (uint32_t)m.ref_frame;
    mi->uv_mode = m.ref_frame ? 0 : (uint32_t)m.uv_mode;
    Mq7Mv zero = {0, 0};
    if (m.ref_frame == 0) {
        mi->mv = zero;
        for (int i = 0; i < 16; i++) {
            mi->blocks[i].mv = zero;
            if (m.y_mode == MQ7_MB_SUBBLOCKS) mi->blocks[i].mode = m.sub_modes[i];
        }
    } else if (m.y_mode == MQ7_MB_SPLIT) {
        int p = m.partitioning;
        mi->partitioning = (uint32_t)p;
        for (int i = 0; i < 16; i++) {
            int j = mq7_mbsplits[p][i];
            mi->blocks[i].mode = (uint32_t)m.part_modes[j];
            mi->blocks[i].mv = {m.part_mvs[j].row, m.part_mvs[j].col};
        }
        mi->mv = mi->blocks[0].mv;
    } else {
        Mq7Mv v = {m.mv.row, m.mv.col};
        mi->mv = v;
        for (int i = 0; i < 16; i++) mi->blocks[i].mv = v;
    }
}

// Brings the shadow decoder to one candidate. The record is written first because the steps after
// it work on that macroblock. Call it again whenever the mode, vector, reference or segment
// changes, since the trials overwrite each other's state.
void prepare(Work& w, const Mq7EncMb& m)
{
    write_record(w, m);
    mq7d_prepare_mb(w.d, w.r, w.c);
    mq7d_set_mb_dequant(w.d);
}

// Reconstructs one block the way the decoder's transform stage does, without a second-order DC.
void reconstruct_block(Mq7BlockDesc* b, const int16_t q[16], const uint8_t* pred, int pred_pitch)
{
    alignas(16) int16_t dq[16];
    alignas(16) int16_t res[16];
    for (int k = 0; k < 16; k++)
        dq[k] = (int16_t)(uint16_t)((uint32_t)(uint16_t)q[k] * b->dequant[k]);
    // An end of 0 or 1 means that nothing beyond the DC is set, so the short inverse is enough.
    // The pitch of 8 passed to both is in bytes, four 16-bit values per row.
    if (block_eob(q, 0) > 1) {
        mq7_idct4x4(dq, res, 8);
    } else {
        dq[1] = 0;
        mq7_idct_dc(dq, res, 8);
    }
    uint8_t* dst = *b->dst_base + b->dst_offset;
    for (int k = 0; k < 4; k++)
        for (int x = 0; x < 4; x++) {
            int v = pred[k * pred_pitch + x] + res[4 * k + x];
            dst[k * b->dst_pitch + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

// Predicts, transforms and quantises one block against the factors the decoder will multiply by.
// If dc is given it receives the DC before rounding, because the second-order transform should
// work on exact values rather than on quantised ones.
void quantise_block(const Work& w, int i, const uint8_t* pred, int pred_pitch, int16_t q[16],
                    double* dc)
{
    int res[16];
    double x[16];
    block_residual(w, i, pred, pred_pitch, res);
    mq7e_fdct4x4(res, x);
    const uint16_t* f = w.d->blocks[i].dequant;
    for (int k = 0; k < 16; k++) q[k] = quantise(x[k], f[k]);
    if (dc) *dc = x[0];
}

// A fixed cost plus half the luma AC factor: with a factor of 20 a penalty is 14. A coarse
// quantiser makes bits dearer in comparison with prediction error, so it favours cheap modes more.
int mode_penalty(const Work& w)
{
    return 4 + w.d->mb_dequant_y1[1] / 2;
}

// 16x16 luma mode with the lowest prediction error (or the forced one).
int choose_y16(Work& w, int forced, int* cost)
{
    // A forced value below 0 means a free search. Modes are set directly in the decoder's current
    // macroblock, which is left on the last one tried, so finish_mb prepares the winner again. On
    // a tie the lower mode number stays.
    int best = 0, best_sad = 1 << 30;
    for (int m = 0; m < 4; m++) {
        if (forced >= 0 && m != forced) continue;
        w.d->mb.y_mode = (uint32_t)m;
        mq7_predict_intra_16x16(w.d);
        int sad = luma_sad(w);
        if (sad < best_sad) best_sad = sad, best = m;
    }
    *cost = best_sad;
    return best;
}

// Works like the luma search but returns no cost: the choice between the luma modes compares luma
// errors only, and the chroma mode is shared by them.
int choose_uv(Work& w, int forced)
{
    int best = 0, best_sad = 1 << 30;
    for (int m = 0; m < 4; m++) {
        if (forced >= 0 && m != forced) continue;
        w.d->mb.uv_mode = (uint32_t)m;
        mq7_predict_intra_uv(w.d);
        int sad = chroma_sad(w);
        if (sad < best_sad) best_sad = sad, best = m;
    }
    return best;
}

// Sixteen 4x4 modes, each predicted from its reconstructed neighbours; writes the pixels.
int choose_sub_modes(Work& w, Choice* ch, int forced_base)
{
    // The trial writes the macroblock; the decoder starts it from what the frame held
    // before (some layouts replicate the macroblock's own first line), so that comes back.
    uint8_t* mb_y = w.d->dst_frame_rec.y;
    int stride = w.d->dst_frame_rec.y_stride;
    uint8_t saved[16][16];
    for (int k = 0; k < 16; k++) std::memcpy(saved[k], mb_y + k * stride, 16);
    mq7_replicate_above_right(w.d);
    int total = 0;
    alignas(16) uint8_t pred[16 * 4];
    for (int i = 0; i < 16; i++) {
        Mq7BlockDesc* b = &w.d->blocks[i];
        int best = 0, best_sad = 1 << 30;
        for (int m = 0; m < 10; m++) {
            // With a forced base the modes rotate over the blocks: base 7 gives block 4 mode (7 +
            // 4) % 10 = 1.
            if (forced_base >= 0 && m != (forced_base + i) % 10) continue;
            mq7_predict_intra_4x4(b, (uint32_t)m, pred);
            int res[16], sad = 0;
            block_residual(w, i, pred, 16, res);
            for (int k = 0; k < 16; k++) sad += std::abs(res[k]);
            if (sad < best_sad) best_sad = sad, best = m;
        }
        // pred now holds the last mode tried, so the winner must be predicted again before its
        // residual is taken.
        mq7_predict_intra_4x4(b, (uint32_t)best, pred);
        quantise_block(w, i, pred, 16, ch->sub_coeffs[i], nullptr);
        // The result goes into the frame at once, because the next blocks predict from these
        // pixels, not from the source.
        reconstruct_block(b, ch->sub_coeffs[i], pred, 16);
        ch->mb.sub_modes[i] = (uint8_t)best;
        // A penalty is added for each of the sixteen modes, so 4x4 modes win only if they save
        // more error than that.
        total += best_sad + mode_penalty(w);
    }
    for (int k = 0; k < 16; k++) std::memcpy(mb_y + k * stride, saved[k], 16);
    return total;
}

// --- motion search ---

bool mv_eq(Mq7EncMv a, Mq7EncMv b)
{
    return a.row == b.row && a.col == b.col;
}

// Whole-pixel MB positions kept well inside the bordered reference (chroma reach included).
bool mv_in_bounds(const Work& w, Mq7EncMv mv)
{
    // Vectors are in eighths of a pixel. The shift rounds down, so a vector of -1 already counts
    // as one whole pixel to the left.
    int x = 16 * w.c + (mv.col >> 3), y = 16 * w.r + (mv.row >> 3);
    int w16 = 16 * w.fs->mb_cols, h16 = 16 * w.fs->mb_rows;
    return x >= -28 && y >= -28 && x <= w16 + 8 && y <= h16 + 8;
}

// Error of a square luma area against the reference at a whole-pixel offset. It stops after the
// row in which the sum reaches limit, so a result of limit or more is only a lower bound and says
// no more than that the candidate lost.
int full_sad(const Work& w, const Yv12Buffer* ref, int dx, int dy, int x0, int y0, int size,
             int limit)
{
    const Yv12Buffer& s = w.pe->source;
    const uint8_t* a = s.y + (16 * w.r + y0) * s.y_stride + 16 * w.c + x0;
    const uint8_t* b = ref->y + (16 * w.r + y0 + dy) * ref->y_stride + 16 * w.c + x0 + dx;
    int sad = 0;
    for (int k = 0; k < size && sad < limit; k++)
        for (int x = 0; x < size; x++)
            sad += std::abs(a[k * s.y_stride + x] - b[k * ref->y_stride + x]);
    return sad;
}

// SAD of the luma prediction the decoder forms for an inter choice.
int inter_sad(Work& w, const Mq7EncMb& m)
{
    // Includes the sub-pixel filtering that full_sad cannot see. It overwrites the shadow's record
    // and predictor with this candidate.
    prepare(w, m);
    mq7_build_inter_predictors(w.d);
    return luma_sad(w);
}

// The mode here only carries the vector: write_record treats every inter mode but split alike.
// set_vector_mode later picks the mode that is really coded.
Mq7EncMb inter_mb(const Work& w, int ref, Mq7EncMv mv, const Mq7EncMb& base)
{
    Mq7EncMb m = base;
    m.ref_frame = ref;
    m.y_mode = MQ7_MB_NEW;
    m.mv = mv;
    return m;
}

// Whole-pixel search around each start vector, then half- and quarter-pixel refinement of
// the best one.
Mq7EncMv search(Work& w, int ref, const Mq7EncMv* starts, int count, const Mq7EncMb& base,
                int* cost)
{
    const Yv12Buffer* plane = ref == 2 ? &w.fs->golden : &w.fs->last;
    int range = w.pe->opt.search_range;
    int best_sad = 1 << 30, bx = 0, by = 0;
    for (int k = 0; k < count; k++) {
        // Rounds to the nearest whole pixel: 12 eighths become 2 pixels, -12 become -1.
        int sx = (starts[k].col + 4) >> 3, sy = (starts[k].row + 4) >> 3;
        // A start within half the range of the best position on both axes would search mostly the
        // same area again. With a range of 8 that means 4 pixels or less.
        if (k > 0 && std::abs(sx - bx) <= range / 2 && std::abs(sy - by) <= range / 2)
            continue; // already covered
        for (int dy = sy - range; dy <= sy + range; dy++)
            for (int dx = sx - range; dx <= sx + range; dx++) {
                Mq7EncMv v = {(int16_t)(8 * dy), (int16_t)(8 * dx)};
                if (!mv_in_bounds(w, v)) continue;
                int sad = full_sad(w, plane, dx, dy, 0, 0, 16, best_sad);
                if (sad < best_sad) best_sad = sad, bx = dx, by = dy;
            }
    }
    Mq7EncMv best = {(int16_t)(8 * by), (int16_t)(8 * bx)};
    // No position was inside the bounds; the huge cost keeps this result from winning a
    // comparison.
    if (best_sad == 1 << 30) {
        *cost = 1 << 30;
        return best;
    }
    // The error is measured again through the decoder's predictor, so that the whole-pixel winner
    // and its refinements are compared by the same measure.
    best_sad = inter_sad(w, inter_mb(w, ref, best, base));
    // Steps of 4 and 2 eighths are half and quarter pixels. All vectors stay even, as the coding
    // of new vectors requires when the predictor is even too.
    for (int step = 4; step >= 2; step /= 2) {
        // The eight neighbours are laid around a fixed centre; best may move during the loop
        // without shifting the positions still to be tried.
        Mq7EncMv centre = best;
        for (int k = 0; k < 9; k++) {
            if (k == 4) continue;
            Mq7EncMv v = {(int16_t)(centre.row + step * (k / 3 - 1)),
                          (int16_t)(centre.col + step * (k % 3 - 1))};
            if (!mv_in_bounds(w, v)) continue;
            int sad = inter_sad(w, inter_mb(w, ref, v, base));
            if (sad < best_sad) best_sad = sad, best = v;
        }
    }
    *cost = best_sad;
    return best;
}

// The same conditions that write_new_mv checks. If the two drift apart, a chosen vector can make
// the whole frame fail.
bool representable(Mq7EncMv mv, Mq7EncMv best)
{
    int dr = mv.row - best.row, dc = mv.col - best.col;
    return !(dr & 1) && !(dc & 1) && std::abs(dr) <= 510 && std::abs(dc) <= 510;
}

// The cheapest mode that yields mv, or false when it cannot be coded.
bool set_vector_mode(const Work& w, Mq7EncMb* m, Mq7EncMv mv)
{
    Mq7EncMv nearest, nearby, best;
    mq7e_predict_mvs(&w.pred, w.n, &nearest, &nearby, &best);
    m->mv = mv;
    // Zero comes first because nearest and nearby are zero as well when no neighbour has a vector.
    // A false result leaves y_mode unchanged although mv is already set, so the caller must
    // replace both.
    if (mv.row == 0 && mv.col == 0)
        m->y_mode = MQ7_MB_ZERO;
    else if (mv_eq(mv, nearest))
        m->y_mode = MQ7_MB_NEAREST;
    else if (mv_eq(mv, nearby))
        m->y_mode = MQ7_MB_NEAR;
    else if (representable(mv, best))
        m->y_mode = MQ7_MB_NEW;
    else
        return false;
    return true;
}

// Partition modes that yield the wanted vectors (in order), falling back to zero.
void set_partition_modes(const Work& w, Mq7EncMb* m, const Mq7EncMv* wanted, int forced_base)
{
    Mq7EncMv nearest, nearby, best;
    mq7e_predict_mvs(&w.pred, w.n, &nearest, &nearby, &best);
    int count = mq7_mbsplit_count[m->partitioning];
    // Partitions are settled in ascending order, since the left and above modes of a later one may
    // refer to the vector stored here for an earlier one.
    for (int j = 0; j < count; j++) {
        Mq7EncMv zero = {0, 0};
        if (forced_base >= 0) {
            // Forced modes rotate through the four partition modes: with base 5, partitions 0, 1
            // and 2 get the offsets 1, 2 and 3 from MQ7_SUB_LEFT. A vector that leaves the bounds
            // or cannot be coded turns into zero below.
            int mode = MQ7_SUB_LEFT + (forced_base + j) % 4;
            Mq7EncMv v = mode == MQ7_SUB_ZERO ? zero
                         : mode == MQ7_SUB_NEW
                             ? wanted[j]
                             : mq7e_partition_neighbour_mv(&w.pred, w.n, m, j, mode);
            if (!mv_in_bounds(w, v) || (mode == MQ7_SUB_NEW && !representable(v, best)))
                mode = MQ7_SUB_ZERO, v = zero;
            m->part_modes[j] = mode;
            m->part_mvs[j] = v;
            continue;
        }
        Mq7EncMv v = wanted[j];
        // The fallback at the end may replace this vector by zero, so the cost has to be measured
        // after this function and not taken from the search.
        m->part_mvs[j] = v;
        if (mv_eq(v, mq7e_partition_neighbour_mv(&w.pred, w.n, m, j, MQ7_SUB_LEFT)))
            m->part_modes[j] = MQ7_SUB_LEFT;
        else if (mv_eq(v, mq7e_partition_neighbour_mv(&w.pred, w.n, m, j, MQ7_SUB_ABOVE)))
            m->part_modes[j] = MQ7_SUB_ABOVE;
        else if (v.row == 0 && v.col == 0)
            m->part_modes[j] = MQ7_SUB_ZERO;
        else if (representable(v, best))
            m->part_modes[j] = MQ7_SUB_NEW;
        else
            m->part_modes[j] = MQ7_SUB_ZERO, m->part_mvs[j] = zero;
    }
}

// Per-partition whole-pixel search around the macroblock vector.
void split_vectors(Work& w, int ref, int partitioning, Mq7EncMv around, Mq7EncMv* out)
{
    const Yv12Buffer* plane = ref == 2 ? &w.fs->golden : &w.fs->last;
    const uint8_t* map = mq7_mbsplits[partitioning];
    int count = mq7_mbsplit_count[partitioning];
    for (int j = 0; j < count; j++) {
        // The partition's bounding box in 4x4 blocks.
        int x0 = 4, y0 = 4, x1 = 0, y1 = 0;
        for (int k = 0; k < 16; k++)
            if (map[k] == j) {
                x0 = std::min(x0, k % 4), y0 = std::min(y0, k / 4);
                x1 = std::max(x1, k % 4 + 1), y1 = std::max(y1, k / 4 + 1);
            }
        // full_sad handles squares only, so the box is tiled with squares of its shorter side: a
        // 16x8 partition is measured as two 8x8 squares.
        int size = 4 * std::min(x1 - x0, y1 - y0);
        // The search covers two whole pixels each way around the macroblock vector with its
        // fraction dropped. If no position is in bounds, the partition keeps the macroblock vector
        // itself.
        int sx = around.col >> 3, sy = around.row >> 3, best_sad = 1 << 30;
        Mq7EncMv best = around;
        for (int dy = sy - 2; dy <= sy + 2; dy++)
            for (int dx = sx - 2; dx <= sx + 2; dx++) {
                Mq7EncMv v = {(int16_t)(8 * dy), (int16_t)(8 * dx)};
                if (!mv_in_bounds(w, v)) continue;
                int sad = 0;
                for (int by = 4 * y0; by < 4 * y1; by += size)
                    for (int bx = 4 * x0; bx < 4 * x1; bx += size)
                        sad += full_sad(w, plane, dx, dy, bx, by, size, 1 << 30);
                if (sad < best_sad) best_sad = sad, best = v;
            }
        out[j] = best;
    }
}

} // namespace

namespace {

// Coefficients from the chosen prediction, then the decoder's reconstruction of the macroblock.
void finish_mb(Work& w, Choice* ch)
{
    Mq7EncMb& m = ch->mb;
    // The trials left the shadow on some other candidate, so the chosen one is set up again before
    // its prediction is built.
    prepare(w, m);
    Mq7Decoder* d = w.d;
    bool inter = !w.key && m.ref_frame != 0;
    if (inter) {
        mq7_build_inter_predictors(d);
    } else {
        mq7_predict_intra_uv(d);
        if (m.y_mode != MQ7_MB_SUBBLOCKS) mq7_predict_intra_16x16(d);
    }
    std::memset(m.coeffs, 0, sizeof m.coeffs);
    if (m.y_mode == MQ7_MB_SUBBLOCKS) {
        // These coefficients were found against reconstructed neighbours during the trial and
        // cannot be taken again from a whole-macroblock prediction. Block 24 stays zero.
        std::memcpy(m.coeffs, ch->sub_coeffs, sizeof ch->sub_coeffs);
    } else {
        double dcs[16];
        for (int i = 0; i < 16; i++) {
            quantise_block(w, i, d->blocks[i].predictor, 16, m.coeffs[i], &dcs[i]);
            // The luma blocks are coded from position 1, and mq7e_block_end would return -1 for a
            // coefficient left at position 0.
            m.coeffs[i][0] = 0; // carried by the second-order block
        }
        double y2[16];
        // The sixteen luma DCs, placed like their blocks, go through the same 4x4 transform once
        // more.
        fdct_d(dcs, y2);
        const uint16_t* f = d->blocks[24].dequant;
        for (int k = 1; k < 16; k++) m.coeffs[24][k] = quantise(y2[k], f[k]);
        double dc = y2[0];
        if (inter) {
            // Once the DC has repeated often enough the decoder adds the previous one.
            const int16_t* pair = m.ref_frame == 2 ? &d->y2_dc_pred[2] : &d->y2_dc_pred[0];
            // There is one pair per reference, holding the previous DC and its repeat count. What
            // the decoder will add is taken off before quantising: with a count of 4 and a
            // previous DC of 200, an actual DC of 230 is coded as 30.
            if (pair[1] > 3) dc -= pair[0];
        }
        m.coeffs[24][0] = quantise(dc, f[0]);
    }
    for (int i = 16; i < 24; i++)
        quantise_block(w, i, d->blocks[i].predictor, 8, m.coeffs[i], nullptr);
    bool y2 = m.y_mode != MQ7_MB_SUBBLOCKS;
    for (int i = 0; i < 25; i++) {
        // The shadow gets the coefficients and end positions as if it had read the tokens. Its own
        // reconstruction then produces the pixels that later macroblocks and frames predict from,
        // which keeps encoder and decoder from drifting apart.
        std::memcpy(d->qcoeff[i], m.coeffs[i], sizeof d->qcoeff[i]);
        d->blocks[i].eob = block_eob(m.coeffs[i], i < 16 && y2 ? 1 : 0);
    }
    mq7d_reconstruct_current_mb(d);
}

// Assigns segment features by a fixed pattern that moves on by one macroblock per frame. For n = 7
// feature 0 is present with index 3, and feature 3 with index (7 / 2) % 4 = 3. The features used
// must match those that header() enables, which is why feature 2 is left out on key frames.
void segment_fields(const Work& w, Mq7EncMb* m)
{
    const Mq7PictureOptions& o = w.pe->opt;
    int n = w.n + w.pe->frames;
    if (o.segments) {
        m->segment_present[0] = n % 3 != 0;
        m->segment_index[0] = (uint8_t)(n % 4);
        m->segment_present[2] = !w.key && n % 5 == 0;
    }
    if (o.layouts) {
        m->segment_present[3] = n % 2;
        m->segment_index[3] = (uint8_t)((n / 2) % 4);
    }
}

void decide_key_mb(Work& w, Choice* ch)
{
    const Mq7PictureOptions& o = w.pe->opt;
    Mq7EncMb& m = ch->mb;
    int n = w.n + w.pe->frames;
    // A plain 16x16 mode is prepared first, so that the chroma and 16x16 trials have a valid
    // macroblock to work on.
    m.y_mode = 0;
    prepare(w, m);
    int forced_y = o.variety ? n % 5 : -1;
    m.uv_mode = choose_uv(w, o.variety ? n % 4 : -1);
    int cost16 = 1 << 30;
    if (forced_y != MQ7_MB_SUBBLOCKS) m.y_mode = choose_y16(w, forced_y, &cost16);
    if (forced_y == MQ7_MB_SUBBLOCKS || (forced_y < 0 && o.use_4x4)) {
        // The 4x4 trial works on a copy, which already carries the chroma mode. The macroblock has
        // to be prepared anew for it, because the luma mode in the record changes.
        Choice sub = *ch;
        sub.mb.y_mode = MQ7_MB_SUBBLOCKS;
        prepare(w, sub.mb);
        int cost4 = choose_sub_modes(w, &sub, o.variety ? n : -1);
        // cost4 includes sixteen penalties and cost16 none, so the 16x16 mode wins unless 4x4
        // modes predict clearly better. On a tie 16x16 stays.
        if (forced_y == MQ7_MB_SUBBLOCKS || cost4 < cost16) {
            *ch = sub;
            ch->cost = cost4;
            return;
        }
    }
    ch->cost = cost16;
}

void decide_inter_mb(Work& w, Choice* ch)
{
    const Mq7PictureOptions& o = w.pe->opt;
    int n = w.n + w.pe->frames;
    // With variety on, the macroblock number selects the kind: 0 and 1 are intra with 16x16 and
    // 4x4 modes, 2 to 4 the nearest, near and zero modes, 5 and 6 a new vector, the latter from
    // golden if allowed, 7 a split, and 8 a decision by cost. Otherwise cost decides.
    int kind = o.variety ? n % 9 : -1;
    Mq7EncMb base = ch->mb;
    Mq7EncMv nearest, nearby, best;
    mq7e_predict_mvs(&w.pred, w.n, &nearest, &nearby, &best);

    // Intra candidate.
    Choice intra = *ch;
    intra.mb.ref_frame = 0;
    {
        intra.mb.y_mode = 0;
        prepare(w, intra.mb);
        intra.mb.uv_mode = choose_uv(w, o.variety ? n % 4 : -1);
        int forced_y = kind == 0 ? n % 4 : kind == 1 ? MQ7_MB_SUBBLOCKS : -1;
        int cost16 = 1 << 30;
        if (forced_y != MQ7_MB_SUBBLOCKS) intra.mb.y_mode = choose_y16(w, forced_y, &cost16);
        intra.cost = cost16;
        if (forced_y == MQ7_MB_SUBBLOCKS || (kind < 0 && o.use_4x4)) {
            Choice sub = intra;
            sub.mb.y_mode = MQ7_MB_SUBBLOCKS;
            prepare(w, sub.mb);
            int cost4 = choose_sub_modes(w, &sub, o.variety ? n : -1);
            if (forced_y == MQ7_MB_SUBBLOCKS || cost4 < cost16) intra = sub, intra.cost = cost4;
        }
        // Intra carries a surcharge of sixteen penalties, 224 when one penalty is 14, so inter
        // prediction is preferred where the errors are close.
        intra.cost += 16 * mode_penalty(w);
    }
    if (kind == 0 || kind == 1) {
        *ch = intra;
        return;
    }

    // Inter candidates per reference.
    Choice bestc = intra;
    int refs = o.use_golden && !w.key ? 2 : 1;
    for (int ref = 1; ref <= refs; ref++) {
        if (kind == 6 && ref != 2 && refs == 2) continue;
        Mq7EncMv starts[3] = {{0, 0}, nearest, best};
        int sad;
        Mq7EncMv mv = search(w, ref, starts, 3, base, &sad);
        Choice c = *ch;
        c.mb.ref_frame = ref;
        if (kind >= 2 && kind <= 4) {
            Mq7EncMv forced = kind == 2 ? nearest : kind == 3 ? nearby : Mq7EncMv{0, 0};
            c.mb.y_mode = MQ7_MB_NEAREST + (kind - 2);
            c.mb.mv = forced;
            // A neighbour's vector can point too far outside when applied to this macroblock; zero
            // always stays in bounds.
            if (!mv_in_bounds(w, forced)) c.mb.y_mode = MQ7_MB_ZERO, c.mb.mv = {0, 0};
            *ch = c;
            return;
        }
        // Out of reach of every mode, the found vector is given up for zero. The cost is measured
        // after this, on what will really be coded.
        if (!set_vector_mode(w, &c.mb, mv)) {
            c.mb.y_mode = MQ7_MB_ZERO;
            c.mb.mv = {0, 0};
        }
        if (kind == 5 || kind == 6) {
            if (c.mb.y_mode != MQ7_MB_NEW && representable(mv, best) &&
                !(mv.row == 0 && mv.col == 0))
                c.mb.y_mode = MQ7_MB_NEW;
            *ch = c;
            return;
        }
        // Only a new vector pays for its bits, two penalties; the modes that let the decoder
        // derive the vector are free.
        c.cost = inter_sad(w, c.mb) + (c.mb.y_mode == MQ7_MB_NEW ? 2 * mode_penalty(w) : 0);
        if (c.cost < bestc.cost) bestc = c;
        if (o.use_split || kind == 7) {
            Choice s = c;
            s.mb.y_mode = MQ7_MB_SPLIT;
            // In normal use only partitioning 2 is tried; the forced kind goes through all four as
            // n grows.
            s.mb.partitioning = kind == 7 ? (n / 9) % 4 : 2;
            Mq7EncMv wanted[16];
            split_vectors(w, ref, s.mb.partitioning, mv, wanted);
            set_partition_modes(w, &s.mb, wanted, kind == 7 ? n : -1);
            if (kind == 7) {
                *ch = s;
                return;
            }
            // The vectors may have been changed to fit their modes, so the error is measured on
            // the final choice, plus two penalties per partition.
            s.cost =
                inter_sad(w, s.mb) + mq7_mbsplit_count[s.mb.partitioning] * 2 * mode_penalty(w);
            if (s.cost < bestc.cost) bestc = s;
        }
    }
    *ch = bestc;
}

void load_source(Mq7PictureEncoder* pe, const Mq7Picture* pic)
{
    Yv12Buffer& s = pe->source;
    int w16 = s.y_width, h16 = s.y_height;
    // The planes are larger than the picture when its size is no multiple of 16. The last column
    // and row are repeated into the rest: in a plane 32 wide, a picture of width 20 repeats column
    // 19 in columns 20 to 31. This keeps the edge blocks smooth and cheap to code.
    for (int y = 0; y < h16; y++)
        for (int x = 0; x < w16; x++)
            s.y[y * s.y_stride + x] = pic->y[(size_t)std::min(y, pic->height - 1) * pic->width +
                                             std::min(x, pic->width - 1)];
    int cw = (pic->width + 1) / 2, chh = (pic->height + 1) / 2;
    for (int y = 0; y < h16 / 2; y++)
        for (int x = 0; x < w16 / 2; x++) {
            size_t at = (size_t)std::min(y, chh - 1) * cw + std::min(x, cw - 1);
            s.u[y * s.uv_stride + x] = pic->u[at];
            s.v[y * s.uv_stride + x] = pic->v[at];
        }
}

// The header values the decoder derives, set on the shadow instance as its header parse would.
void begin_shadow_frame(Work& w)
{
    Mq7Decoder* d = w.d;
    Mq7FrameState* fs = w.fs;
    const Mq7EncFrame& f = w.frame;
    // A key frame clears the DC history and the scan; reset_probs does the same for the scan on
    // the writing side.
    if (w.key) {
        std::memset(d->y2_dc_pred, 0, sizeof d->y2_dc_pred);
        std::memcpy(d->scan, mq7_zigzag, sizeof d->scan);
    }
    fs->frame_type = w.key ? 0 : 1;
    d->is_inter = !w.key;
    d->mb_info_stride = fs->mb_info_stride;
    for (int s = 0; s < 4; s++) {
        d->segment_enabled[s] = (uint8_t)f.segments[s].enabled;
        for (int k = 0; k < 4; k++)
            d->segment_values[s][k] =
                f.segments[s].enabled && f.segments[s].value_coded[k] ? f.segments[s].values[k] : 0;
    }
    // Column 0 holds the factors of the frame's quantiser index, columns 1 to 4 those of the four
    // segment values. A segment value replaces the frame index rather than adding to it. Without
    // feature 0 all columns are equal.
    for (int col = 0; col < 5; col++) {
        int q = col == 0 || !f.segments[0].enabled ? f.q_index : (int)d->segment_values[0][col - 1];
        fs->q_factors[0][col] = mq7_q_y1_dc(q);
        fs->q_factors[1][col] = mq7_q_y1_ac(q);
        fs->q_factors[2][col] = mq7_q_y2_dc(q);
        fs->q_factors[3][col] = mq7_q_y2_ac(q);
        fs->q_factors[4][col] = mq7_q_uv_dc(q);
        fs->q_factors[5][col] = mq7_q_uv_ac(q);
    }
    fs->q_index = f.q_index;
    // Must come after the factors and the index above, which it turns into the dequantisation
    // tables.
    mq7d_build_dequant(d);
    fs->golden_refresh = w.key ? 1 : f.golden_refresh;
    fs->fade = 0;
    fs->filter_type = f.filter_type;
    fs->filter_level = f.filter_level;
    fs->sharpness = f.sharpness;
    // Block 24 keeps the zigzag while the others share the frame's scan, the same split that
    // write_tokens makes.
    for (int i = 0; i < 24; i++) d->blocks[i].scan = d->scan;
    d->blocks[24].scan = mq7_zigzag;
    mq7d_begin_macroblocks(d);
}

// Fills the frame header from the options. It must run before begin_shadow_frame, which copies
// these values into the shadow, so that both sides code with the same quantisers, filter and
// segments.
void header(Work& w, int width, int height)
{
    const Mq7PictureOptions& o = w.pe->opt;
    Mq7EncFrame& f = w.frame;
    f.key = w.key;
    f.width = width;
    f.height = height;
    f.q_index = std::max(0, std::min(127, o.q_index));
    f.filter_level = o.loop_filter ? mq7e_filter_level(f.q_index) : 0;
    int frame_no = w.pe->frames;
    if (o.segments) {
        Mq7EncSegmentFeature& q = f.segments[0];
        q.enabled = 1;
        q.present_prob = 128;
        for (int k = 0; k < 3; k++) q.tree_prob_coded[k] = 1, q.tree_probs[k] = 128;
        for (int k = 0; k < 4; k++)
            q.value_coded[k] = 1,
            q.values[k] = (uint32_t)std::max(0, std::min(127, f.q_index + 12 * k - 12));
        if (!w.key) {
            Mq7EncSegmentFeature& g = f.segments[2];
            g.enabled = 1;
            g.present_prob = 200;
        }
    }
    if (o.layouts) {
        Mq7EncSegmentFeature& l = f.segments[3];
        l.enabled = 1;
        l.present_prob = 128;
        for (int k = 0; k < 3; k++) l.tree_prob_coded[k] = 1, l.tree_probs[k] = 128;
        // Over successive frames every destination layout meets every reference layout.
        for (int k = 0; k < 4; k++)
            l.value_coded[k] = 1,
            l.values[k] = (uint32_t)(((frame_no + k) % 4) << 3 | (frame_no * 3 + k * 5) % 8);
    }
    // The counter is 0 after a refresh, so with an interval of 5 the fifth frame after it
    // refreshes golden again. Key frames refresh without the flag, and an interval of 0 turns this
    // off.
    f.golden_refresh =
        !w.key && o.golden_interval > 0 && w.pe->since_golden + 1 >= o.golden_interval;
    // Placeholders until the macroblocks are decided; mq7e_encode_picture then sets both from the
    // counted references.
    f.prob_intra = 128;
    f.prob_last = 128;
}

} // namespace

// Sets up two parties that must stay in step: the syntax writer and a decoder instance that serves
// as model of the receiving side. Buffers wait for the first picture, whose size is not known yet.
int mq7e_picture_init(Mq7PictureEncoder* pe, const Mq7PictureOptions* opt)
{
    pe->opt = *opt;
    mq7e_init(&pe->syntax);
    pe->shadow = mq7d_create();
    pe->frames = pe->since_key = pe->since_golden = 0;
    pe->source = Yv12Buffer{};
    pe->error = nullptr;
    return pe->shadow ? MQ7E_OK : MQ7E_ERR_INVALID;
}

// The source buffer exists only once a picture has been encoded, hence the test.
void mq7e_picture_release(Mq7PictureEncoder* pe)
{
    mq7d_destroy(pe->shadow);
    pe->shadow = nullptr;
    if (pe->source.allocation) yv12_free_frame_buffer(&pe->source);
}

// Encodes one picture in a closed loop. Each macroblock is decided, reconstructed by the shadow
// decoder and committed before the next one, since both pixels and vectors are predicted from it.
// The stream is written last, from the collected choices, when the reference counts are known.
int mq7e_encode_picture(Mq7PictureEncoder* pe, const Mq7Picture* pic, std::vector<uint8_t>* out,
                        bool force_key)
{
    if (!pe->shadow || pic->width < 1 || pic->height < 1 || pic->width > 4095 ||
        pic->height > 4095) {
        pe->error = "picture size out of range";
        return MQ7E_ERR_INVALID;
    }
    Mq7Decoder* d = pe->shadow;
    Mq7FrameState* fs = &d->fs;
    // Also true for the first picture, when no macroblock records exist yet.
    bool resized =
        (uint32_t)pic->width != fs->width || (uint32_t)pic->height != fs->height || !fs->mb_info;
    Work w{pe, d, fs, {}, {}, false, 0, 0, 0};
    // A resize forces a key frame because the references have the wrong size. With a key interval
    // of 30, since_key reaches 29 and the thirtieth frame after a key frame is a key frame again.
    w.key = force_key || resized || pe->since_key + 1 >= pe->opt.key_interval || pe->frames == 0;
    if (resized) {
        // The source takes its size from the new reference frame, so that offsets and pitches made
        // for one fit the other, as source_block requires.
        if (mq7_alloc_frame_buffers(fs, pic->width, pic->height) != MQ7D_OK ||
            yv12_alloc_frame_buffer(&pe->source, fs->last.y_width, fs->last.y_height,
                                    MQ7_FRAME_BORDER) != 0) {
            pe->error = "no memory for the picture buffers";
            return MQ7E_ERR_INVALID;
        }
        fs->width = (uint32_t)pic->width;
        fs->height = (uint32_t)pic->height;
    }
    load_source(pe, pic);
    header(w, pic->width, pic->height);
    begin_shadow_frame(w);
    // A copy gives the prediction its start grid. pe->syntax itself must stay at the previous
    // frame, because mq7e_write_frame repeats the resize and the whole prediction from there.
    Mq7Encoder probe = pe->syntax;
    // After a resize the syntax encoder still has the old grid, so the copy gets a cleared one of
    // the new size.
    if (w.key && resized) {
        probe.width = pic->width, probe.height = pic->height;
        probe.mb_rows = fs->mb_rows, probe.mb_cols = fs->mb_cols, probe.stride = fs->mb_info_stride;
        probe.grid.assign((size_t)(probe.mb_rows + 1) * probe.stride, Mq7EncMbState{});
    }
    mq7e_predict_begin(&probe, &w.pred);
    w.frame.mbs.resize((size_t)fs->mb_rows * fs->mb_cols);
    int intra = 0, golden = 0, inter = 0;
    for (int r = 0; r < fs->mb_rows; r++) {
        for (int c = 0; c < fs->mb_cols; c++) {
            w.r = r, w.c = c, w.n = r * fs->mb_cols + c;
            Choice ch;
            segment_fields(w, &ch.mb);
            if (w.key)
                decide_key_mb(w, &ch);
            else
                decide_inter_mb(w, &ch);
            // Reconstruction comes before the commit and both before the next macroblock: the
            // first supplies its neighbouring pixels, the second its neighbouring vectors.
            finish_mb(w, &ch);
            mq7e_predict_commit(&w.pred, w.n, &ch.mb);
            if (!w.key) (ch.mb.ref_frame == 0 ? intra : ch.mb.ref_frame == 2 ? golden : inter)++;
            w.frame.mbs[(size_t)w.n] = ch.mb;
        }
        mq7d_end_mb_row(d);
    }
    if (!w.key) {
        int total = intra + golden + inter;
        // A probability is the chance of a 0 bit in 256ths, here the share of intra macroblocks
        // and the share of the last frame among inter ones. With 30 intra out of 120 it is 64. The
        // clamp avoids 0 and 256, and max(1, ...) avoids a division by zero.
        w.frame.prob_intra = std::max(1, std::min(255, 256 * intra / std::max(1, total)));
        w.frame.prob_last = std::max(1, std::min(255, 256 * inter / std::max(1, golden + inter)));
    }
    mq7d_finish_frame(d);
    // The writer derives all vectors again on its own grid and refuses the frame if a mode does
    // not fit, which also checks the decisions made above.
    if (mq7e_write_frame(&pe->syntax, &w.frame, out) != MQ7E_OK) {
        pe->error = pe->syntax.error;
        return MQ7E_ERR_INVALID;
    }
    pe->frames++;
    pe->since_key = w.key ? 0 : pe->since_key + 1;
    // A key frame renews golden as well, so either event starts the count again.
    pe->since_golden = w.key || w.frame.golden_refresh ? 0 : pe->since_golden + 1;
    return MQ7E_OK;
}

// Copies the shadow's last frame, cropped to the picture size, row by row because the buffer has a
// stride and a border. It needs a shadow that has encoded a picture.
void mq7e_reconstruction(const Mq7PictureEncoder* pe, Mq7Picture* out)
{
    const Mq7FrameState& fs = pe->shadow->fs;
    const Yv12Buffer& b = fs.last;
    mq7e_picture_alloc(out, (int)fs.width, (int)fs.height);
    for (int y = 0; y < out->height; y++)
        std::memcpy(&out->y[(size_t)y * out->width], b.y + y * b.y_stride, (size_t)out->width);
    int cw = (out->width + 1) / 2, ch = (out->height + 1) / 2;
    for (int y = 0; y < ch; y++) {
        std::memcpy(&out->u[(size_t)y * cw], b.u + y * b.uv_stride, (size_t)cw);
        std::memcpy(&out->v[(size_t)y * cw], b.v + y * b.uv_stride, (size_t)cw);
    }
}

// Peak signal-to-noise ratio in decibels. An error of 1 in every pixel gives 10 * log10(65025),
// about 48.1. Pixels are paired by index, so both pictures should have the same width.
double mq7e_luma_psnr(const Mq7Picture* a, const Mq7Picture* b)
{
    double se = 0;
    size_t n = std::min(a->y.size(), b->y.size());
    for (size_t i = 0; i < n; i++) {
        double e = (double)a->y[i] - b->y[i];
        se += e * e;
    }
    // Identical or empty planes would divide by zero; 99 stands for a perfect match.
    if (se == 0 || n == 0) return 99.0;
    return 10 * std::log10(255.0 * 255.0 * (double)n / se);
}
