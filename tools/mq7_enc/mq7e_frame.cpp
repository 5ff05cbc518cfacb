// The MQ7 encoder's frame writer (see mq7_enc.h). After the defaults and the encoder's
// set-up come three sections: the motion-vector prediction on the encoder's own grid of
// macroblocks; the writer (segments, the frame header, each macroblock's features, key
// frame modes and inter modes with their vectors); the tokens, then mq7e_write_frame.
#include <cstdlib>
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_entropy.h"
#include "mq7_decoder/mq7_tables.h"
#include "tools/mq7_enc/mq7_enc.h"

// Bits per coded value of the four segment features. The 0 means that feature 2 has no values:
// write_segments skips even their flags, though it still writes the presence and tree
// probabilities. With 7 bits, feature 0 takes values from 0 to 127.
static const int segment_value_bits[4] = {7, 6, 0, 8};

// Snapshot of the decoder's default probabilities. The array shapes must equal those in
// Mq7FrameState and Mq7Encoder, because the copies in defaults() and reset_probs take their length
// from the destination and check nothing else.
struct Mq7EncDefaults {
    uint8_t coef_probs[4][8][3][11];
    uint8_t ymode_probs[4], uv_mode_probs[3], kf_ymode_probs[4], kf_uv_mode_probs[3];
    uint8_t bmode_probs[9], sub_mv_ref_probs[3];
    uint8_t kf_bmode_probs[10][10][9];
};

// The default probabilities are constants of the format; take them from the shared tables.
static const Mq7EncDefaults& defaults()
{
    static Mq7EncDefaults d;
    static bool built;
    if (!built) {
        // mq7e_init reaches this through reset_probs, so these two initialisers have run before a
        // frame is written. They run once per process, on the first call.
        mq7_init_token_tables();
        mq7_init_tree_tokens();
        // This frame state only receives the default values; it is freed as soon as its arrays are
        // copied.
        Mq7FrameState* fs = new Mq7FrameState();
        mq7_init_default_probs(fs);
        mq7_init_kf_bmode_probs(fs->kf_bmode_probs);
        std::memcpy(d.coef_probs, fs->coef_probs, sizeof d.coef_probs);
        std::memcpy(d.ymode_probs, fs->ymode_probs, sizeof d.ymode_probs);
        std::memcpy(d.uv_mode_probs, fs->uv_mode_probs, sizeof d.uv_mode_probs);
        std::memcpy(d.kf_ymode_probs, fs->kf_ymode_probs, sizeof d.kf_ymode_probs);
        std::memcpy(d.kf_uv_mode_probs, fs->kf_uv_mode_probs, sizeof d.kf_uv_mode_probs);
        std::memcpy(d.bmode_probs, fs->bmode_probs, sizeof d.bmode_probs);
        std::memcpy(d.sub_mv_ref_probs, fs->sub_mv_ref_probs, sizeof d.sub_mv_ref_probs);
        std::memcpy(d.kf_bmode_probs, fs->kf_bmode_probs, sizeof d.kf_bmode_probs);
        delete fs;
        built = true;
    }
    return d;
}

// Puts the adaptive state back to the format's defaults, the scan order included, so a custom scan
// or a changed probability lasts until the next key frame. Key frames pass with_bmode as false and
// keep bmode_probs as they are; mq7e_init passes true to load them.
static void reset_probs(Mq7Encoder* enc, bool with_bmode)
{
    const Mq7EncDefaults& d = defaults();
    std::memcpy(enc->coef_probs, d.coef_probs, sizeof enc->coef_probs);
    std::memcpy(enc->ymode_probs, d.ymode_probs, sizeof enc->ymode_probs);
    std::memcpy(enc->uv_mode_probs, d.uv_mode_probs, sizeof enc->uv_mode_probs);
    std::memcpy(enc->kf_ymode_probs, d.kf_ymode_probs, sizeof enc->kf_ymode_probs);
    std::memcpy(enc->kf_uv_mode_probs, d.kf_uv_mode_probs, sizeof enc->kf_uv_mode_probs);
    std::memcpy(enc->sub_mv_ref_probs, d.sub_mv_ref_probs, sizeof enc->sub_mv_ref_probs);
    std::memcpy(enc->kf_bmode_probs, d.kf_bmode_probs, sizeof enc->kf_bmode_probs);
    std::memcpy(enc->mv_probs, mq7_default_mv_probs, sizeof enc->mv_probs);
    if (with_bmode) std::memcpy(enc->bmode_probs, d.bmode_probs, sizeof enc->bmode_probs);
    std::memcpy(enc->scan, mq7_zigzag, sizeof enc->scan);
}

// With have_key at 0 mq7e_write_frame refuses inter frames, and the grid stays empty until the
// first key frame gives it a size.
void mq7e_init(Mq7Encoder* enc)
{
    enc->width = enc->height = enc->mb_rows = enc->mb_cols = enc->stride = 0;
    enc->have_key = 0;
    enc->grid.clear();
    enc->error = nullptr;
    reset_probs(enc, true);
}

// --- motion-vector prediction on the encoder's own grid ---

static bool mv_eq(Mq7EncMv a, Mq7EncMv b)
{
    return a.row == b.row && a.col == b.col;
}
static bool mv_is_zero(Mq7EncMv a)
{
    return a.row == 0 && a.col == 0;
}

// Maps a macroblock number to its record. Row 0 of the grid is a border above the picture, and the
// last column of a row is a border that lies just before column 0 of the next row, so self - 1 and
// self - stride exist for every macroblock. With 4 columns the stride is 5, and macroblock 6 (row
// 1, column 2) is record 2 * 5 + 2 = 12.
static Mq7EncMbState* state_at(std::vector<Mq7EncMbState>& grid, int stride, int index)
{
    int r = index / (stride - 1), c = index % (stride - 1);
    return &grid[(size_t)(r + 1) * stride + c];
}
static const Mq7EncMbState* state_at(const std::vector<Mq7EncMbState>& grid, int stride, int index)
{
    int r = index / (stride - 1), c = index % (stride - 1);
    return &grid[(size_t)(r + 1) * stride + c];
}

// The predictor gets its own copy of the grid. Commits made while a frame is coded therefore leave
// the encoder's grid alone until mq7e_write_frame moves the finished copy back.
void mq7e_predict_begin(const Mq7Encoder* enc, Mq7EncPredictor* pred)
{
    pred->grid = enc->grid;
    pred->mb_rows = enc->mb_rows;
    pred->mb_cols = enc->mb_cols;
    pred->stride = enc->stride;
}

// Scans twelve neighbours in a fixed order and gathers the first two distinct nonzero vectors,
// nearest and nearby. Each neighbour adds its weight to one count: 0 for no vector, 1 and 2 for
// the two listed vectors, 3 for further ones. The weights add up to 30, and so do the counts. In
// the table, sub is the 4x4 block read from the neighbour: 12 is its bottom left, 3 its top right,
// 15 its bottom right.
static void predict(const Mq7EncPredictor* pred, int index, Mq7EncMv* nearest, Mq7EncMv* nearby,
                    Mq7EncMv* best, int count[4])
{
    static const struct {
        int dr, dc, weight, sub;
    } cand[12] = {
        {-1, 0, 8, 12}, {0, -1, 8, 3},  {-1, -1, 2, 15}, {-1, 1, 2, 12},
        {-2, 0, 2, 12}, {0, -2, 2, 3},  {-1, -2, 1, 15}, {-2, -1, 1, 15},
        {-2, 1, 1, 12}, {-1, 2, 1, 12}, {-2, -2, 1, 15}, {-2, 2, 1, 12},
    };
    int stride = pred->stride;
    int r = index / pred->mb_cols, c = index % pred->mb_cols;
    long here = (long)(r + 1) * stride + c; // record position in the grid
    long first = stride;
    count[0] = count[1] = count[2] = count[3] = 0;
    Mq7EncMv list[2] = {{0, 0}, {0, 0}};
    int listed = 0;
    for (const auto& k : cand) {
        // Offsets are applied to the linear position, so a candidate past the right edge wraps.
        // With 4 columns, macroblock 7 sits at 13, and the candidate {-1, 2} gives 13 - 5 + 2 =
        // 10, column 0 of its own row, which is already committed.
        long at = here + (long)k.dr * stride + k.dc;
        int slot = 0;
        // Positions up to and including stride, the record of macroblock 0, count as absent.
        // Absent neighbours and zero vectors both leave slot at 0. Border records are never
        // committed, so they keep zero vectors and add to count[0] as well.
        if (at > first) {
            Mq7EncMv v = pred->grid[(size_t)at].blocks[k.sub].mv;
            if (!mv_is_zero(v)) {
                // The order of the table decides which vector is nearest: the first nonzero one
                // found takes list[0] for good, even if a later one gathers more weight.
                if (listed == 0 || mv_eq(v, list[0])) {
                    list[0] = v;
                    listed = listed ? listed : 1;
                    slot = 1;
                } else if (listed == 1 || mv_eq(v, list[1])) {
                    list[1] = v;
                    listed = 2;
                    slot = 2;
                } else {
                    slot = 3;
                }
            }
        }
        count[slot] += k.weight;
    }
    *nearest = list[0];
    *nearby = list[1];
    Mq7EncMv zero = {0, 0};
    // The heavier of the two listed vectors becomes best, unless neighbours without a vector weigh
    // more. If only the macroblock above has a vector, the counts are 22, 8 and 0, so best is zero
    // while nearest is still that vector. A tie between the two goes to list[1].
    if (count[1] > count[2])
        *best = count[0] > count[1] ? zero : list[0];
    else
        *best = count[0] > count[2] ? zero : list[1];
}

// Gives the picture encoder the same vectors that write_inter_modes derives, so modes chosen with
// it pass the writer's checks. Both sides must have committed the same macroblocks before index.
void mq7e_predict_mvs(const Mq7EncPredictor* pred, int index, Mq7EncMv* nearest, Mq7EncMv* nearby,
                      Mq7EncMv* best)
{
    int counts[4];
    predict(pred, index, nearest, nearby, best, counts);
}

// Finds the first block, in raster order, of partition j. The final return is reached only for a j
// that the partitioning does not have.
static int first_block_of(int partitioning, int j)
{
    for (int k = 0; k < 16; k++)
        if (mq7_mbsplits[partitioning][k] == j) return k;
    return 0;
}

// Returns the vector that a left or above partition mode stands for. The neighbour is taken from
// the partition's first block k: for k = 6 it is block 5 or block 2 of this macroblock, while k =
// 4 looks left into block 7 of the macroblock before. part_mvs must already hold the partitions
// before j, so callers fill it in order. Other modes give zero.
Mq7EncMv mq7e_partition_neighbour_mv(const Mq7EncPredictor* pred, int index, const Mq7EncMb* mb,
                                     int j, int mode)
{
    const uint8_t* map = mq7_mbsplits[mb->partitioning & 3];
    int k = first_block_of(mb->partitioning & 3, j);
    const Mq7EncMbState* self = state_at(pred->grid, pred->stride, index);
    Mq7EncMv zero = {0, 0};
    if (mode == MQ7_SUB_LEFT)
        return (k & 3) ? mb->part_mvs[map[k - 1]] : (self - 1)->blocks[k + 3].mv;
    if (mode == MQ7_SUB_ABOVE)
        return k >= 4 ? mb->part_mvs[map[k - 4]] : (self - pred->stride)->blocks[k + 12].mv;
    return zero;
}

// Stores the feature choices of one macroblock. A disabled feature leaves its fields alone, and an
// absent one clears the flag but keeps the index stored before.
static void commit_features(Mq7EncMbState* s, const Mq7EncMb* mb, const Mq7EncFrame* frame)
{
    for (int f = 0; f < 4; f++)
        if (frame->segments[f].enabled) {
            s->segment_present[f] = mb->segment_present[f];
            if (mb->segment_present[f]) s->segment_index[f] = mb->segment_index[f];
        }
}

// Records what later macroblocks predict from. predict reads the vectors of the sixteen blocks, so
// these are filled even when the macroblock has a single vector, and an intra macroblock must zero
// them or its old vectors would still count as neighbours.
static void commit_inter(Mq7EncMbState* s, const Mq7EncMb* mb)
{
    s->y_mode = (uint32_t)mb->y_mode;
    s->ref_frame = (uint32_t)mb->ref_frame;
    s->uv_mode = mb->ref_frame ? 0 : (uint32_t)mb->uv_mode;
    Mq7EncMv zero = {0, 0};
    if (mb->ref_frame == 0) {
        s->mv = zero;
        for (auto& b : s->blocks) b.mv = zero;
        if (mb->y_mode == MQ7_MB_SUBBLOCKS)
            for (int i = 0; i < 16; i++) s->blocks[i].mode = mb->sub_modes[i];
    } else if (mb->y_mode != MQ7_MB_SPLIT) {
        s->mv = mb->y_mode == MQ7_MB_ZERO ? zero : mb->mv;
        for (auto& b : s->blocks) b.mv = s->mv;
    } else {
        int p = mb->partitioning & 3;
        s->partitioning = (uint32_t)p;
        for (int j = 0; j < mq7_mbsplit_count[p]; j++) {
            s->partitions[j].mode = (uint32_t)mb->part_modes[j];
            s->partitions[j].mv = mb->part_mvs[j];
        }
        for (int m = 0; m < 16; m++) {
            s->blocks[m].mode = (uint32_t)mb->part_modes[mq7_mbsplits[p][m]];
            s->blocks[m].mv = mb->part_mvs[mq7_mbsplits[p][m]];
        }
        // A split macroblock takes the vector of block 0 as its own, as write_record does for the
        // decoder's record.
        s->mv = s->blocks[0].mv;
    }
}

// Must follow each macroblock before the next one is predicted, since the neighbours to the left
// and above are read from these records.
void mq7e_predict_commit(Mq7EncPredictor* pred, int index, const Mq7EncMb* mb)
{
    commit_inter(state_at(pred->grid, pred->stride, index), mb);
}

// --- the writer ---

namespace {

// Shared state of the write functions. w is the working copy of the encoder, and be points at the
// partition being written: mq7e_write_frame starts it on the modes and then turns it to the
// tokens.
struct Writer {
    Mq7Encoder* w;
    const Mq7EncFrame* frame;
    Mq7BoolEncoder* be;
    const char* error = nullptr;

    // Keeps the first reason only, as later failures are often its consequences. It returns false
    // so that a caller can return the call itself.
    bool fail(const char* why)
    {
        if (!error) error = why;
        return false;
    }
    void flag(int v) { mq7e_bool_write(be, v ? 1 : 0, 128); }
    void lit(uint32_t v, int bits) { mq7e_bool_write_literal(be, v, bits); }
    // A symbol that the tree lacks writes nothing and sets error. Callers may ignore the result,
    // because the mode writers end by testing error.
    bool tree(const int8_t* t, const uint8_t* p, int symbol)
    {
        return mq7e_tree_write(be, t, p, symbol) || fail("symbol outside its tree");
    }
};

} // namespace

static bool in_range(int v, int lo, int hi)
{
    return v >= lo && v <= hi;
}

// Writes the four features in order: an enabled flag, then for an enabled feature its presence
// probability, three optional tree probabilities and four optional values. begin_shadow_frame
// reads a value that is not coded as 0, and write_mb_features takes 255 for a tree probability
// that is not coded.
static bool write_segments(Writer& wr)
{
    for (int f = 0; f < 4; f++) {
        const Mq7EncSegmentFeature& s = wr.frame->segments[f];
        wr.flag(s.enabled);
        if (!s.enabled) continue;
        if (!in_range(s.present_prob, 0, 255)) return wr.fail("segment probability out of range");
        wr.lit((uint32_t)s.present_prob, 8);
        for (int k = 0; k < 3; k++) {
            wr.flag(s.tree_prob_coded[k]);
            if (s.tree_prob_coded[k]) {
                if (!in_range(s.tree_probs[k], 0, 255))
                    return wr.fail("segment tree probability out of range");
                wr.lit((uint32_t)s.tree_probs[k], 8);
            }
        }
        int bits = segment_value_bits[f];
        if (bits)
            for (int k = 0; k < 4; k++) {
                wr.flag(s.value_coded[k]);
                if (s.value_coded[k]) {
                    // Any bit left after the shift means the value does not fit: with 7 bits, 127
                    // >> 7 is 0 and passes, while 128 >> 7 is 1 and is refused.
                    if (s.values[k] >> bits) return wr.fail("segment value too wide");
                    wr.lit(s.values[k], bits);
                }
            }
    }
    return true;
}

// Writes the header fields in their fixed order and applies the lasting ones, scan and coefficient
// probabilities, to the working encoder at the same moment. The tokens of this frame need the
// updated state, and later frames inherit it.
static bool write_header(Writer& wr)
{
    const Mq7EncFrame* f = wr.frame;
    Mq7Encoder* w = wr.w;
    if (f->key) {
        wr.lit((uint32_t)f->width, 12);
        wr.lit((uint32_t)f->height, 12);
        wr.lit((uint32_t)f->hscale, 2);
        wr.lit((uint32_t)f->vscale, 2);
    }
    if (!write_segments(wr)) return false;
    if (!in_range(f->q_index, 0, 127)) return wr.fail("quantiser index out of range");
    wr.lit((uint32_t)f->q_index, 7);
    for (int i = 0; i < 5; i++) {
        wr.flag(f->q_update[i]);
        if (f->q_update[i]) {
            if (!in_range(f->q_indices[i], 0, 127)) return wr.fail("quantiser index out of range");
            wr.lit((uint32_t)f->q_indices[i], 7);
        }
    }
    // Key frames carry no such flag; begin_shadow_frame sets the golden refresh for them by
    // itself.
    if (!f->key) wr.flag(f->golden_refresh);
    wr.flag(f->fade);
    if (f->fade) {
        if (!in_range(f->fade_alpha, -128, 127) || !in_range(f->fade_beta, -128, 127))
            return wr.fail("fade parameter out of range");
        // The mask keeps the low eight bits of the two's complement value, so -3 is written as
        // 253.
        wr.lit((uint32_t)f->fade_alpha & 0xFF, 8);
        wr.lit((uint32_t)f->fade_beta & 0xFF, 8);
    }
    wr.flag(f->filter_type);
    wr.flag(f->custom_scan);
    if (f->custom_scan)
        for (int p = 1; p < 16; p++) {
            if (f->scan_values[p] > 15) return wr.fail("scan value out of range");
            wr.lit(f->scan_values[p], 4);
            // Each value is an index into the zigzag order, not a raster position, so writing p at
            // every position p gives the plain zigzag. Position 0 is not coded and keeps its
            // entry. Repeated values are accepted here; mq7e_block_end deals with their effect.
            w->scan[p] = mq7_zigzag[f->scan_values[p]];
        }
    if (!in_range(f->filter_level, 0, 63) || !in_range(f->sharpness, 0, 7))
        return wr.fail("loop-filter field out of range");
    wr.lit((uint32_t)f->filter_level, 6);
    wr.lit((uint32_t)f->sharpness, 3);
    for (int t = 0; t < 4; t++)
        for (int b = 0; b < 8; b++)
            for (int c = 0; c < 3; c++)
                for (int k = 0; k < 11; k++) {
                    // Each of the 1056 probabilities has an update flag, coded with a probability
                    // of its own from the table. An updated value stays in force until a key frame
                    // resets it.
                    int update = f->coef_update[t][b][c][k] != 0;
                    mq7e_bool_write(wr.be, update, mq7_coef_update_probs[t][b][c][k]);
                    if (update) {
                        wr.lit(f->coef_values[t][b][c][k], 8);
                        w->coef_probs[t][b][c][k] = f->coef_values[t][b][c][k];
                    }
                }
    return true;
}

// Writes, for each enabled feature, whether the macroblock uses it and which of four entries it
// picks. The index takes two bits: the first tells the upper pair from the lower, and the second
// uses p2 or p1 depending on the first. Index 3 is a 1 with p0 and a 1 with p2; index 1 is a 0
// with p0 and a 1 with p1.
static bool write_mb_features(Writer& wr, const Mq7EncMb& mb)
{
    for (int f = 0; f < 4; f++) {
        const Mq7EncSegmentFeature& s = wr.frame->segments[f];
        if (!s.enabled) continue;
        mq7e_bool_write(wr.be, mb.segment_present[f] != 0, s.present_prob);
        if (!mb.segment_present[f]) continue;
        int idx = mb.segment_index[f];
        if (idx > 3) return wr.fail("segment index out of range");
        int p0 = s.tree_prob_coded[0] ? s.tree_probs[0] : 255;
        int p1 = s.tree_prob_coded[1] ? s.tree_probs[1] : 255;
        int p2 = s.tree_prob_coded[2] ? s.tree_probs[2] : 255;
        mq7e_bool_write(wr.be, idx >= 2, p0);
        if (idx >= 2)
            mq7e_bool_write(wr.be, idx - 2, p2);
        else
            mq7e_bool_write(wr.be, idx, p1);
    }
    return true;
}

// Codes the modes of a key frame macroblock by macroblock. 4x4 modes are coded with probabilities
// chosen by the modes above and to the left, so each macroblock's modes go into the grid before
// the next one is coded.
static bool write_kf_modes(Writer& wr, Mq7EncPredictor& pred)
{
    Mq7Encoder* w = wr.w;
    for (int n = 0; n < w->mb_rows * w->mb_cols; n++) {
        const Mq7EncMb& mb = wr.frame->mbs[(size_t)n];
        Mq7EncMbState* s = state_at(pred.grid, pred.stride, n);
        if (!write_mb_features(wr, mb)) return false;
        if (!in_range(mb.y_mode, 0, 4) || !in_range(mb.uv_mode, 0, 3))
            return wr.fail("key-frame mode out of range");
        wr.tree(mq7_kf_ymode_tree, w->kf_ymode_probs, mb.y_mode);
        if (mb.y_mode == MQ7_MB_SUBBLOCKS) {
            for (int i = 0; i < 16; i++) {
                // In the top row of blocks the context comes from the bottom row of the macroblock
                // above, and in the left column from the right column of the macroblock before. At
                // the picture edge these are border records, whose modes are 0.
                uint32_t a = i >= 4 ? mb.sub_modes[i - 4] : (s - pred.stride)->blocks[i + 12].mode;
                uint32_t l = (i & 3) ? mb.sub_modes[i - 1] : (s - 1)->blocks[i + 3].mode;
                if (mb.sub_modes[i] > 9 || a > 9 || l > 9)
                    return wr.fail("sub-block mode out of range");
                wr.tree(mq7_bmode_tree, w->kf_bmode_probs[a][l], mb.sub_modes[i]);
            }
        }
        wr.tree(mq7_uv_mode_tree, w->kf_uv_mode_probs, mb.uv_mode);
        commit_features(s, &mb, wr.frame);
        s->y_mode = (uint32_t)mb.y_mode;
        s->uv_mode = (uint32_t)mb.uv_mode;
        // A 16x16 macroblock has no 4x4 modes, but its neighbours need contexts. It leaves 0 in
        // all sixteen blocks for DC and 1 for the other modes; write_record fills the decoder's
        // record by the same rule.
        for (int i = 0; i < 16; i++)
            s->blocks[i].mode = mb.y_mode == MQ7_MB_SUBBLOCKS ? mb.sub_modes[i]
                                : mb.y_mode == MQ7_MB_DC      ? 0
                                                              : 1;
    }
    return !wr.error;
}

// Writes one component as magnitude, then sign. Magnitudes below 8 use a small tree, the rest a
// long form of up to eight bits in the order 0, 1, 2, then 7 down to 4, then 3. A zero has no sign
// bit.
static void write_mv_component(Writer& wr, int v, const uint8_t* p)
{
    int x = std::abs(v);
    if (x >= 8) {
        mq7e_bool_write(wr.be, 1, p[MQ7_MVP_IS_LONG]);
        for (int i = 0; i < 3; i++) mq7e_bool_write(wr.be, (x >> i) & 1, p[MQ7_MVP_LONG_BITS + i]);
        for (int i = 7; i > 3; i--) mq7e_bool_write(wr.be, (x >> i) & 1, p[MQ7_MVP_LONG_BITS + i]);
        // In the long form x is at least 8, so if bits 4 to 7 are all clear, bit 3 must be set and
        // is not written. For x = 10 it is left out; for x = 20 it is written as 0.
        if (x & 0xF0) mq7e_bool_write(wr.be, (x >> 3) & 1, p[MQ7_MVP_LONG_BITS + 3]);
    } else {
        mq7e_bool_write(wr.be, 0, p[MQ7_MVP_IS_LONG]);
        mq7e_tree_write(wr.be, mq7_small_mv_tree, p + MQ7_MVP_SHORT, x);
    }
    if (x) mq7e_bool_write(wr.be, v < 0, p[MQ7_MVP_SIGN]);
}

// Codes mv as a difference from best; it must be even and within 255 whole steps.
static bool write_new_mv(Writer& wr, Mq7EncMv mv, Mq7EncMv best)
{
    int16_t dr = (int16_t)(mv.row - best.row), dc = (int16_t)(mv.col - best.col);
    if ((dr & 1) || (dc & 1) || std::abs(dr) > 510 || std::abs(dc) > 510)
        return wr.fail("new vector not representable against its predictor");
    // Row comes before column, each with its own probabilities. The differences are even here, so
    // halving is exact for negative ones too, and 510 / 2 = 255 just fits the eight bits of the
    // long form.
    write_mv_component(wr, dr / 2, wr.w->mv_probs[0]);
    write_mv_component(wr, dc / 2, wr.w->mv_probs[1]);
    return true;
}

// Writes the probabilities of an inter frame and then its macroblocks. Updated mode and vector
// probabilities go into the working encoder before the first macroblock, which is already coded
// with them. The vectors are checked, not corrected: a mode whose vector the decoder would derive
// differently makes the frame fail.
static bool write_inter_modes(Writer& wr, Mq7EncPredictor& pred)
{
    const Mq7EncFrame* f = wr.frame;
    Mq7Encoder* w = wr.w;
    if (!in_range(f->prob_intra, 0, 255) || !in_range(f->prob_last, 0, 255))
        return wr.fail("reference probability out of range");
    wr.lit((uint32_t)f->prob_intra, 8);
    wr.lit((uint32_t)f->prob_last, 8);
    wr.flag(f->ymode_update);
    if (f->ymode_update)
        for (int i = 0; i < 4; i++) {
            wr.lit(f->ymode_probs[i], 8);
            w->ymode_probs[i] = f->ymode_probs[i];
        }
    wr.flag(f->uv_mode_update);
    if (f->uv_mode_update)
        for (int i = 0; i < 3; i++) {
            wr.lit(f->uv_mode_probs[i], 8);
            w->uv_mode_probs[i] = f->uv_mode_probs[i];
        }
    for (int comp = 0; comp < 2; comp++)
        for (int k = 0; k < MQ7_MV_PROB_COUNT; k++) {
            int update = f->mv_update[comp][k] != 0;
            mq7e_bool_write(wr.be, update, mq7_mv_update_probs[comp][k]);
            if (update) {
                if (f->mv_values[comp][k] > 127)
                    return wr.fail("vector probability value too wide");
                wr.lit(f->mv_values[comp][k], 7);
                // Seven bits are sent for an eight-bit probability: 64 stands for 128 and 127 for
                // 254, while 0 becomes 1 so that the probability is never zero.
                w->mv_probs[comp][k] =
                    (uint8_t)(f->mv_values[comp][k] ? 2 * f->mv_values[comp][k] : 1);
            }
        }

    for (int n = 0; n < w->mb_rows * w->mb_cols; n++) {
        const Mq7EncMb& mb = f->mbs[(size_t)n];
        if (!write_mb_features(wr, mb)) return false;
        if (!in_range(mb.ref_frame, 0, 2)) return wr.fail("reference frame out of range");
        // The first bit separates intra from inter; the second, sent for inter only, separates
        // reference 1 from reference 2.
        mq7e_bool_write(wr.be, mb.ref_frame != 0, f->prob_intra);
        if (mb.ref_frame) mq7e_bool_write(wr.be, mb.ref_frame == 2, f->prob_last);
        if (mb.ref_frame == 0) {
            if (!in_range(mb.y_mode, 0, 4) || !in_range(mb.uv_mode, 0, 3))
                return wr.fail("intra mode out of range");
            wr.tree(mq7_ymode_tree, w->ymode_probs, mb.y_mode);
            // Unlike on key frames, the 4x4 modes use one set of probabilities, without the
            // neighbouring modes as context.
            if (mb.y_mode == MQ7_MB_SUBBLOCKS)
                for (int i = 0; i < 16; i++)
                    wr.tree(mq7_bmode_tree, w->bmode_probs, mb.sub_modes[i]);
            wr.tree(mq7_uv_mode_tree, w->uv_mode_probs, mb.uv_mode);
        } else {
            if (!in_range(mb.y_mode, MQ7_MB_NEAREST, MQ7_MB_SPLIT))
                return wr.fail("inter mode out of range");
            Mq7EncMv nearest, nearby, best;
            int counts[4];
            // Needs all macroblocks before n to be committed, which the end of the loop body does.
            predict(&pred, n, &nearest, &nearby, &best, counts);
            uint8_t probs[4] = {mq7_mode_contexts[counts[0]][0], mq7_mode_contexts[counts[1]][1],
                                mq7_mode_contexts[counts[2]][2], mq7_mode_contexts[counts[2]][3]};
            wr.tree(mq7_mv_ref_tree, probs, mb.y_mode);
            switch (mb.y_mode) {
            // Nearest, near and zero send no vector, because the decoder derives it. The given
            // vector must therefore equal the derived one, or encoder and decoder would build
            // different pictures.
            case MQ7_MB_NEAREST:
                if (!mv_eq(mb.mv, nearest)) return wr.fail("nearest mode with another vector");
                break;
            case MQ7_MB_NEAR:
                if (!mv_eq(mb.mv, nearby)) return wr.fail("near mode with another vector");
                break;
            case MQ7_MB_ZERO:
                if (!mv_is_zero(mb.mv)) return wr.fail("zero mode with a vector");
                break;
            case MQ7_MB_NEW:
                if (!write_new_mv(wr, mb.mv, best)) return false;
                break;
            default: {
                int p = mb.partitioning;
                if (!in_range(p, 0, 3)) return wr.fail("partitioning out of range");
                wr.tree(mq7_mbsplit_tree, mq7_mbsplit_probs, p);
                for (int j = 0; j < mq7_mbsplit_count[p]; j++) {
                    int mode = mb.part_modes[j];
                    if (!in_range(mode, MQ7_SUB_LEFT, MQ7_SUB_NEW))
                        return wr.fail("partition mode out of range");
                    wr.tree(mq7_sub_mv_ref_tree, w->sub_mv_ref_probs, mode);
                    if (mode == MQ7_SUB_NEW) {
                        // A new partition vector is coded against best of the whole macroblock,
                        // not against the neighbouring partition.
                        if (!write_new_mv(wr, mb.part_mvs[j], best)) return false;
                    } else if (!mv_eq(mb.part_mvs[j],
                                      mq7e_partition_neighbour_mv(&pred, n, &mb, j, mode))) {
                        return wr.fail("partition vector does not follow its mode");
                    }
                }
            }
            }
        }
        commit_features(state_at(pred.grid, pred.stride, n), &mb, f);
        mq7e_predict_commit(&pred, n, &mb);
    }
    return !wr.error;
}

// --- tokens ---

static int token_of(int a, int* extra)
{
    *extra = 0;
    // Magnitudes up to 4 are their own token. Larger ones take the category with the highest base
    // not above them, found by searching downwards, and the distance from that base becomes the
    // extra bits.
    if (a <= 4) return a;
    for (int c = 5; c >= 0; c--)
        if (a >= mq7_token_categories[c].base) {
            *extra = a - mq7_token_categories[c].base;
            return 5 + c;
        }
    return 0;
}

// Returns the position where the block can end, 16 if it runs to the last one, or -1 if the scan
// from first on misses a nonzero coefficient. With a lone coefficient at scan[2] and first 0 the
// result is 3; an empty block gives first. When first is 1, a nonzero coeff[0] gives -1 under the
// zigzag, so the caller must clear it.
int mq7e_block_end(const int16_t coeff[16], const int32_t scan[16], int first)
{
    // Shortest run of positions that leaves every coefficient as described; a custom scan may
    // visit a coefficient twice or never, and the end-of-block position is written as zero.
    for (int e = first; e <= 16; e++) {
        // In a scan without repeats this test follows from the coverage below; it matters when
        // scan[e] repeats a position that holds a nonzero value.
        bool ok = e == 16 || coeff[scan[e]] == 0;
        for (int c = 0; c < 16 && ok; c++) {
            if (!coeff[c]) continue;
            bool covered = false;
            for (int i = first; i < e && !covered; i++) covered = scan[i] == c;
            ok = covered;
        }
        if (ok) return e;
    }
    return -1;
}

// Writes one block; returns its context flag, or -1 when the coefficients cannot be coded.
static int write_block(Writer& wr, const int16_t* coeff, const int32_t* scan,
                       const uint8_t (*probs)[3][11], int first, int ctx)
{
    // ctx comes in as the number of neighbouring blocks, above and left, whose flag is set, from 0
    // to 2. After the first token it follows from the token just written.
    int end = mq7e_block_end(coeff, scan, first);
    if (end < 0) return wr.fail("coefficients not reachable in the scan order"), -1;
    for (int i = first; i < end && i < 16; i++) {
        int v = coeff[scan[i]];
        int a = std::abs(v);
        // The largest codable magnitude is 67 + 2047 = 2114, the cap that quantise in the picture
        // encoder keeps to as well.
        if (a > 67 + 2047) return wr.fail("coefficient too large"), -1;
        int extra;
        int token = token_of(a, &extra);
        mq7e_tree_write(wr.be, mq7_coef_tree, probs[mq7_coef_bands[i]][ctx], token);
        if (token >= 5) {
            const Mq7TokenCategory& cat = mq7_token_categories[token - 5];
            // Extra bits go out from the highest to the lowest, each with the probability of its
            // place in the category.
            for (int k = 0; k < cat.bits; k++)
                mq7e_bool_write(wr.be, (extra >> (cat.bits - 1 - k)) & 1, cat.probs[k]);
        }
        if (a) mq7e_bool_write(wr.be, v < 0, 128);
        ctx = mq7_next_ctx[token];
    }
    // A block that runs through position 15 has no end token, since no further position can
    // follow.
    if (end < 16)
        mq7e_tree_write(wr.be, mq7_coef_tree, probs[mq7_coef_bands[end]][ctx], MQ7_TOKEN_EOB);
    // An end of 16 is taken as 15, as in block_eob of the picture encoder. The flag says whether
    // the block got beyond its start: end 3 from first 0 gives 1, while end 1 from first 1 gives
    // 0.
    int eob = end < 16 ? end : 15;
    return eob != first;
}

static bool write_tokens(Writer& wr)
{
    Mq7Encoder* w = wr.w;
    std::vector<uint32_t> above((size_t)w->mb_cols * 9, 0); // 4 luma, 2 U, 2 V, 1 Y2 per column
    uint32_t left[9] = {0};
    for (int n = 0; n < w->mb_rows * w->mb_cols; n++) {
        const Mq7EncMb& mb = wr.frame->mbs[(size_t)n];
        uint32_t* a = &above[(size_t)(n % w->mb_cols) * 9];
        int first = 0, luma_type = 3;
        // Macroblocks without 4x4 modes first send block 24, which holds the sixteen luma DCs and
        // follows the plain zigzag even under a custom scan. Their luma blocks then start at
        // position 1 and use another set of probabilities. A macroblock with 4x4 modes leaves
        // entry 8 of both contexts as it was.
        if (mb.y_mode != MQ7_MB_SUBBLOCKS) {
            int flag = write_block(wr, mb.coeffs[24], mq7_zigzag, w->coef_probs[1], 0,
                                   (a[8] != 0) + (left[8] != 0));
            if (flag < 0) return false;
            a[8] = left[8] = (uint32_t)flag;
            first = 1;
            luma_type = 0;
        }
        for (int i = 0; i < 16; i++) {
            // Column and row of the 4x4 block select the contexts: block 6 uses a[2] and left[1].
            uint32_t &ab = a[i & 3], &lb = left[i >> 2];
            int flag = write_block(wr, mb.coeffs[i], w->scan, w->coef_probs[luma_type], first,
                                   (ab != 0) + (lb != 0));
            if (flag < 0) return false;
            ab = lb = (uint32_t)flag;
        }
        for (int plane = 0; plane < 2; plane++)
            for (int j = 0; j < 4; j++) {
                // U blocks use entries 4 and 5 and V blocks entries 6 and 7: V block 3 is column
                // 1, row 1, hence entry 7 in both arrays.
                uint32_t &ab = a[4 + 2 * plane + (j & 1)], &lb = left[4 + 2 * plane + (j >> 1)];
                int flag = write_block(wr, mb.coeffs[16 + 4 * plane + j], w->scan, w->coef_probs[2],
                                       0, (ab != 0) + (lb != 0));
                if (flag < 0) return false;
                ab = lb = (uint32_t)flag;
            }
    }
    return true;
}

// Writes a whole frame: a four-byte tag, the partition with header and modes, then the tokens. The
// order matters, as the header updates the probabilities and the scan that the modes and tokens
// are coded with. On failure out is left untouched.
int mq7e_write_frame(Mq7Encoder* enc, const Mq7EncFrame* frame, std::vector<uint8_t>* out)
{
    // All changes go to this copy, which replaces the encoder only at the end. A refused frame
    // thus changes nothing in enc but its error text, and the caller can go on from the last good
    // state.
    Mq7Encoder w = *enc;
    w.error = nullptr;
    auto refuse = [&](const char* why) {
        enc->error = why;
        return MQ7E_ERR_INVALID;
    };
    if (frame->key) {
        if (!in_range(frame->width, 1, 4095) || !in_range(frame->height, 1, 4095) ||
            !in_range(frame->hscale, 0, 3) || !in_range(frame->vscale, 0, 3))
            return refuse("picture size out of range");
        // A key frame of the same size keeps the grid, so segment indices stored by earlier frames
        // survive it. A new size starts from cleared records.
        if (!w.have_key || frame->width != w.width || frame->height != w.height) {
            w.width = frame->width;
            w.height = frame->height;
            w.mb_rows = (frame->height + 15) / 16;
            w.mb_cols = (frame->width + 15) / 16;
            // The extra column is the border that state_at relies on: it serves as left neighbour
            // of column 0 in the next row.
            w.stride = w.mb_cols + 1;
            w.grid.assign((size_t)(w.mb_rows + 1) * w.stride, Mq7EncMbState{});
        }
        w.have_key = 1;
        reset_probs(&w, false);
    } else if (!w.have_key) {
        return refuse("inter frame before the first key frame");
    }
    if (frame->mbs.size() != (size_t)w.mb_rows * w.mb_cols)
        return refuse("macroblock count does not match the picture");

    Mq7BoolEncoder modes, tokens;
    mq7e_bool_start(&modes);
    mq7e_bool_start(&tokens);
    Writer wr{&w, frame, &modes};
    Mq7EncPredictor pred;
    bool ok = write_header(wr);
    if (ok) {
        mq7e_predict_begin(&w, &pred);
        ok = frame->key ? write_kf_modes(wr, pred) : write_inter_modes(wr, pred);
    }
    if (ok) {
        // From here on the writer fills the second partition; the first one takes no more bits
        // until it is finished.
        wr.be = &tokens;
        ok = write_tokens(wr);
    }
    if (!ok) return refuse(wr.error ? wr.error : "invalid frame");
    mq7e_bool_finish(&modes);
    mq7e_bool_finish(&tokens);
    // The size must fit the 20 bits that the tag has for it.
    if (modes.out.size() > 0xFFFFF) return refuse("first partition too large");
    w.grid = std::move(pred.grid);
    // Bit 0 is set for an inter frame and the size starts at bit 4; the tag goes out lowest byte
    // first. An inter frame with a first partition of 300 bytes has tag 1 + 300 * 16 = 4801, or
    // 0x12C1, sent as C1 12 00 00.
    uint32_t tag = (frame->key ? 0u : 1u) | (uint32_t)modes.out.size() << 4;
    out->clear();
    for (int i = 0; i < 4; i++) out->push_back((uint8_t)(tag >> (8 * i)));
    out->insert(out->end(), modes.out.begin(), modes.out.end());
    out->insert(out->end(), tokens.out.begin(), tokens.out.end());
    *enc = std::move(w);
    enc->error = nullptr;
    return MQ7E_OK;
}
