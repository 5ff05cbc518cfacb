// The MQ6 encoder's frame writer (see mq6_enc.h). In order: the scan and DC contexts and
// the checks of a frame description; the raw and boolean-coded header; the coefficient
// probability updates; the tokens of one block with its DC prediction; the frame body and
// the whole frame; the public calls that keep the encoder's state between frames.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mq6_decoder/mq6_tables.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_bool.h"
#include "tools/mq6_enc/mq6e_huffman.h"
#include "tools/mq6_enc/mq6e_inter.h"

namespace {

// What a coded block leaves for the blocks to its right and below: whether its DC difference was
// non-zero, the reference that belongs to its macroblock's mode, and its reconstructed DC.
struct EncContext {
    uint8_t nonzero_dc;
    int ref;
    int dc;
};

// The neighbour state of one frame's token writing.
struct TokenState {
    std::vector<EncContext> above[3]; // per block column of Y, U, V
    // Entries 0 and 1 belong to the two luma block rows of a macroblock, 2 to U and 3 to V.
    EncContext left[4];
    // The latest DC per plane and reference, the prediction when neither neighbour has the same
    // reference. It carries on from row to row, while the left contexts start afresh.
    int last_dc[3][3];
};

// Blocks use references 0..2, the range of last_dc, so reference 4 matches none of them and a
// neighbour outside the frame never supplies a DC prediction.
const EncContext fresh_context = {0, 4, 0};

// Positions sorted by band, then by position; the limits follow the version.
void scan_from_bands(Mq6Encoder* enc)
{
    // Position 0 is left out of the sort because the DC is coded apart from the scan;
    // scan_order[0] stays 0. Has to run again whenever scan_bands or the version changes, since
    // the end-of-block limits are derived here as well.
    std::vector<int> positions;
    for (int p = 1; p < 64; p++)
        if (enc->scan_bands[p] < 16) positions.push_back(p);
    std::stable_sort(positions.begin(), positions.end(),
                     [enc](int a, int b) { return enc->scan_bands[a] < enc->scan_bands[b]; });
    std::memset(enc->scan_order, 0, sizeof enc->scan_order);
    for (size_t k = 0; k < positions.size(); k++) enc->scan_order[k + 1] = (uint8_t)positions[k];
    // The limit for scan index i is the highest zigzag position among indices 0..i, plus one above
    // version 6. A scan that starts 0, 2, 1 has the running maxima 0, 2, 2 and so, for version 8,
    // the limits 1, 3, 3.
    int top = 0;
    for (int i = 0; i < 64; i++) {
        top = std::max(top, (int)enc->scan_order[i]);
        enc->eob_limit[i] = (uint8_t)(top + (enc->version > 6 ? 1 : 0));
    }
}

void dc_context_from_dc(Mq6Encoder* enc)
{
    for (int t = 0; t < 2; t++)
        for (int c = 0; c < 3; c++)
            for (int n = 0; n < 5; n++) {
                const int32_t* w = mq6_dc_context_weights[n][c];
                // A linear function of the DC probability, rounded to nearest: probability 128
                // with weights 256 and 10 would give 128 + 10 = 138. The clamp keeps the result a
                // usable non-zero byte. Only nodes 0..4 depend on the neighbours; write_block
                // takes nodes 5 to 10 straight from dc_probs.
                int v = ((enc->dc_probs[t][n] * w[0] + 128) >> 8) + w[1];
                enc->dc_ctx_probs[t][c][n] = (uint8_t)std::clamp(v, 1, 255);
            }
}

uint8_t coded_probability(uint8_t v)
{
    // 64 becomes 128 and 127 becomes 254; 0 becomes 1, so a coded probability is never zero.
    return v ? (uint8_t)(2 * v) : 1;
}

bool refuse(Mq6Encoder* enc, const char* why)
{
    enc->error = why;
    return false;
}

// Runs before the encoder's state is touched. Without body only the quantiser index, the key frame
// fields and the presence of a key frame are checked, so a bare header may have zero macroblock
// counts. DC differences are not known yet and are checked when the blocks are written.
bool check_frame(Mq6Encoder* enc, const Mq6EncFrame* f, bool body)
{
    if (f->q_index < 0 || f->q_index > 63) return refuse(enc, "quantiser index outside 0..63");
    if (f->key) {
        if (f->version < 0 || f->version > 31 || f->profile < 0 || f->profile > 3)
            return refuse(enc, "version or profile does not fit its field");
        if (f->mb_rows < 0 || f->mb_rows > 255 || f->mb_cols < 0 || f->mb_cols > 255 ||
            f->display_rows < 0 || f->display_rows > 255 || f->display_cols < 0 ||
            f->display_cols > 255)
            return refuse(enc, "macroblock counts do not fit 8 bits");
    } else if (!enc->have_key) {
        return refuse(enc, "inter frame before a key frame");
    }
    if (!body) return true;
    int profile = f->key ? f->profile : enc->profile;
    // Profile 0 codes a partition offset whatever the flag says, so Huffman tokens have their own
    // partition there too.
    if (f->huffman && !f->separate_partition && profile != 0)
        return refuse(enc, "Huffman tokens need a separate partition");
    int rows = f->key ? f->mb_rows : enc->mb_rows, cols = f->key ? f->mb_cols : enc->mb_cols;
    if (rows == 0 || cols == 0 || (int)f->mbs.size() != rows * cols)
        return refuse(enc, "macroblock list does not match the counts");
    if (!f->key && !mq6e_check_inter(enc, f)) return false;
    for (const Mq6EncMb& mb : f->mbs) {
        if (f->key && mb.mode != 1) return refuse(enc, "key frame macroblock that is not intra");
        // Index 0 is skipped because the DC is coded as a difference, whose size depends on the
        // neighbours.
        for (const auto& block : mb.levels)
            for (int i = 1; i < 64; i++)
                if (std::abs(block[i]) > MQ6E_MAX_LEVEL)
                    return refuse(enc, "level beyond the largest token");
    }
    return true;
}

void write_flag(Mq6BoolEncoder* be, int bit)
{
    // A full decision at 128 splits the range exactly as a half decision does, but shifts only
    // when the range drops below 128. From range 255 a 0 leaves 128 here, while a half decision
    // doubles it to 256, so the two are not interchangeable.
    mq6e_bool_write(be, bit ? 1 : 0, 128);
}

void write_filter_fields(Mq6BoolEncoder* be, const Mq6EncFrame* f)
{
    write_flag(be, f->adaptive_filter);
    if (f->adaptive_filter) {
        mq6e_bool_write_literal(be, (uint32_t)f->variance_bits, 5);
        mq6e_bool_write_literal(be, (uint32_t)f->mv_threshold_bits, 3);
    } else {
        write_flag(be, f->bicubic);
    }
}

// Raw fields; returns the bit position of the partition offset, or -1 when none is coded.
int write_raw_header(const Mq6EncFrame* f, int profile, Mq6BitWriter* raw)
{
    mq6e_bits_put(raw, f->key ? 0 : 1, 1);
    mq6e_bits_put(raw, (uint32_t)f->q_index, 6);
    mq6e_bits_put(raw, f->separate_partition ? 1 : 0, 1);
    if (f->key) {
        mq6e_bits_put(raw, (uint32_t)f->version, 5);
        mq6e_bits_put(raw, (uint32_t)f->profile, 2);
        mq6e_bits_put(raw, f->interlaced ? 1 : 0, 1);
    }
    // Without an offset the tokens follow in the first partition; write reads the -1 as that
    // choice.
    if (!f->separate_partition && profile != 0) return -1;
    // Bit 16 on key frames and bit 8 on inter frames, so the raw fields end on a byte boundary,
    // after 4 or 3 bytes. The 16 zeros are overwritten once the first partition's length is known.
    int at = (int)raw->bits;
    mq6e_bits_put(raw, 0, 16);
    return at;
}

// The version and profile come from the encoder's state, because an inter frame's description does
// not code them. A key frame outside profile 0 always has filter fields; an inter frame has them
// only above version 7 and when filter_settings asks for them.
void write_bool_header(const Mq6EncFrame* f, int version, int profile, Mq6BoolEncoder* be)
{
    if (f->key) {
        mq6e_bool_write_literal(be, (uint32_t)f->mb_rows, 8);
        mq6e_bool_write_literal(be, (uint32_t)f->mb_cols, 8);
        mq6e_bool_write_literal(be, (uint32_t)f->display_rows, 8);
        mq6e_bool_write_literal(be, (uint32_t)f->display_cols, 8);
        mq6e_bool_write_literal(be, (uint32_t)f->scaling_mode & 3, 2);
        if (profile != 0) {
            write_filter_fields(be, f);
            if (version > 7) mq6e_bool_write_literal(be, (uint32_t)f->tap_set & 15, 4);
        }
    } else {
        write_flag(be, f->golden_refresh);
        if (profile != 0) {
            write_flag(be, f->loop_filter);
            if (f->loop_filter) write_flag(be, f->loop_filter_selector);
            if (version > 7) {
                write_flag(be, f->filter_settings);
                if (f->filter_settings) {
                    write_filter_fields(be, f);
                    mq6e_bool_write_literal(be, (uint32_t)f->tap_set & 15, 4);
                }
            }
        }
    }
    write_flag(be, f->huffman);
}

// One probability: its update flag and, when set, the coded value; on key frames an entry
// that is not updated takes the last value coded for its node in this frame.
void write_probability(Mq6BoolEncoder* be, uint32_t update_prob, int update, uint8_t value,
                       bool key, uint8_t* prob, uint8_t* last)
{
    // The stored probability changes together with what is written, so the encoder's tables stay
    // equal to a decoder's. With last null an entry that is not updated keeps its value on key
    // frames as well.
    mq6e_bool_write(be, update ? 1 : 0, update_prob);
    if (update) {
        mq6e_bool_write_literal(be, value & 127u, 7);
        *prob = coded_probability(value & 127u);
        if (last) *last = *prob;
    } else if (key && last) {
        *prob = *last;
    }
}

void write_coef_probs(Mq6Encoder* enc, const Mq6EncFrame* f, Mq6BoolEncoder* be)
{
    bool key = f->key != 0;
    // One value per node, shared by the DC and all AC tables and starting at 128. If a key frame
    // codes 50 for DC node 3 of luma, chroma node 3 becomes 100 without an update, and so does
    // node 3 of the AC tables until another update changes it.
    uint8_t last[11];
    std::memset(last, 128, sizeof last);
    for (int t = 0; t < 2; t++)
        for (int i = 0; i < 11; i++)
            write_probability(be, mq6_dc_update_probs[t][i], f->dc_update[t][i], f->dc_value[t][i],
                              key, &enc->dc_probs[t][i], &last[i]);
    // Run probabilities do not inherit from last, so a key frame has to put the defaults back
    // before the updates are applied.
    if (key) std::memcpy(enc->zrl_probs, mq6_zrl_default_probs, sizeof enc->zrl_probs);
    write_flag(be, f->scan_update);
    if (f->scan_update) {
        for (int i = 1; i < 64; i++) {
            mq6e_bool_write(be, f->band_update[i] ? 1 : 0, mq6_scan_update_probs[i]);
            if (f->band_update[i]) {
                mq6e_bool_write_literal(be, f->band_value[i] & 15u, 4);
                enc->scan_bands[i] = f->band_value[i] & 15;
            }
        }
        // The new order must be in place before the first block is written, since both token
        // writers read levels through it.
        scan_from_bands(enc);
    }
    for (int t = 0; t < 2; t++)
        for (int i = 0; i < 14; i++)
            write_probability(be, mq6_zrl_update_probs[t][i], f->zrl_update[t][i],
                              f->zrl_value[t][i], key, &enc->zrl_probs[t][i], nullptr);
    // Updates go by context first and then plane, as the description is indexed; the encoder's own
    // table has the plane first.
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 2; k++)
            for (int b = 0; b < 6; b++)
                for (int i = 0; i < 11; i++)
                    write_probability(be, mq6_ac_update_probs[c][k][b][i], f->ac_update[c][k][b][i],
                                      f->ac_value[c][k][b][i], key, &enc->ac_probs[k][c][b][i],
                                      &last[i]);
    // Derived afresh on each frame with a body, after the DC probabilities have reached their
    // final values.
    dc_context_from_dc(enc);
}

// A magnitude of 2 or more: p3, p4, p5 and cat[0..4] as the decoder takes them.
void write_large(Mq6BoolEncoder* be, uint32_t mag, uint8_t p3, uint8_t p4, uint8_t p5,
                 const uint8_t* cat)
{
    // Small magnitudes need no category: 2 is written as 0, 0; 3 as 0, 1, 0; and 4 as 0, 1, 1.
    if (mag <= 4) {
        mq6e_bool_write(be, 0, p3);
        mq6e_bool_write(be, mag != 2, p4);
        if (mag != 2) mq6e_bool_write(be, (int)(mag - 3), p5);
        return;
    }
    mq6e_bool_write(be, 1, p3);
    // Goes down from the largest category to the first whose base does not exceed the magnitude; 5
    // is the floor.
    int token = 10;
    while (token > 5 && mag < mq6_token_table[token - 5].base) token--;
    // cat[0] separates tokens 5 and 6 from the rest and cat[2] separates 7 and 8 from 9 and 10;
    // the last decision picks one of the pair, with a probability of its own for each pair.
    switch (token) {
    case 5:
    case 6:
        mq6e_bool_write(be, 0, cat[0]);
        mq6e_bool_write(be, token - 5, cat[1]);
        break;
    case 7:
    case 8:
        mq6e_bool_write(be, 1, cat[0]);
        mq6e_bool_write(be, 0, cat[2]);
        mq6e_bool_write(be, token - 7, cat[3]);
        break;
    default:
        mq6e_bool_write(be, 1, cat[0]);
        mq6e_bool_write(be, 1, cat[2]);
        mq6e_bool_write(be, token - 9, cat[4]);
        break;
    }
    const Mq6TokenCategory& c = mq6_token_table[token - 5];
    uint32_t extra = mag - c.base;
    // The remainder above the base goes out from its highest bit down, and each bit has the
    // probability stored under its bit number.
    for (int b = (int)c.extra_bits - 1; b >= 0; b--)
        mq6e_bool_write(be, (int)((extra >> b) & 1), c.probs[b]);
}

void write_run(Mq6BoolEncoder* be, uint32_t r, const uint8_t* z)
{
    // Lengths 1 to 8 are leaves of a small tree: a run of 6 is written as 1, 0, 0, 1 with z[0],
    // z[4], z[5] and z[6]. Longer runs code the length minus 9 in six bits, lowest bit first, so
    // 12 gives 1, 1, 0, 0, 0, 0.
    if (r <= 4) {
        mq6e_bool_write(be, 0, z[0]);
        mq6e_bool_write(be, r > 2, z[1]);
        mq6e_bool_write(be, (int)(r > 2 ? r - 3 : r - 1), r > 2 ? z[3] : z[2]);
    } else if (r <= 8) {
        mq6e_bool_write(be, 1, z[0]);
        mq6e_bool_write(be, 0, z[4]);
        mq6e_bool_write(be, r > 6, z[5]);
        mq6e_bool_write(be, (int)(r > 6 ? r - 7 : r - 5), r > 6 ? z[7] : z[6]);
    } else {
        mq6e_bool_write(be, 1, z[0]);
        mq6e_bool_write(be, 1, z[4]);
        for (int b = 0; b < 6; b++) mq6e_bool_write(be, (int)(((r - 9) >> b) & 1), z[8 + b]);
    }
}

// Where a block finds its probabilities and neighbours. The pointers lead into TokenState, and
// blocks of one macroblock share entries, so coding a block changes what the next one sees.
struct BlockPlace {
    int plane_type; // 0 luma, 1 chroma
    int dc_row;     // 0 Y, 1 U, 2 V
    EncContext *left, *above;
};

// The DC difference to the prediction from the neighbours; records the block's DC in them.
int predict_dc(TokenState* ts, const BlockPlace& bp, int ref, int dc)
{
    // With both neighbours of the same reference the prediction is their mean, with one it is that
    // neighbour's DC, and with none the last DC of this plane and reference. The entries are
    // overwritten at the end, so call this exactly once per block, in coding order.
    EncContext &left = *bp.left, &above = *bp.above;
    int pred = ts->last_dc[bp.dc_row][ref];
    if (left.ref == ref) pred = left.dc;
    if (above.ref == ref) {
        pred = above.dc;
        if (left.ref == ref) {
            int s = above.dc + left.dc;
            // Adds 1 to a negative sum before the shift, so that the mean of sums within 16 bits
            // rounds towards zero: 5 gives 2 and -5 gives -2.
            pred = (s + ((s >> 15) & 1)) >> 1;
        }
    }
    left.dc = above.dc = ts->last_dc[bp.dc_row][ref] = dc;
    left.ref = above.ref = ref;
    return dc - pred;
}

// Writes the DC difference, then the AC levels in scan order as values, zero runs and an
// end-of-block. It returns false only when the DC difference is too large for a token; the token
// state has changed by then, and write drops the frame.
bool write_block(Mq6Encoder* enc, Mq6BoolEncoder* be, TokenState* ts, const BlockPlace& bp, int ref,
                 const int16_t* levels, uint32_t* count)
{
    int t = bp.plane_type;
    EncContext &left = *bp.left, &above = *bp.above;
    int delta = predict_dc(ts, bp, ref, levels[0]);
    if (std::abs(delta) > MQ6E_MAX_LEVEL)
        return refuse(enc, "DC difference beyond the largest token");
    // The context, 0 to 2, counts the neighbours whose DC difference was non-zero. It has to be
    // read before this block's own flag replaces theirs further down.
    const uint8_t* c = enc->dc_ctx_probs[t][left.nonzero_dc + above.nonzero_dc];
    const uint8_t* d = enc->dc_probs[t];
    int kind = 0;
    mq6e_bool_write(be, delta != 0, c[0]);
    if (delta != 0) {
        uint32_t mag = (uint32_t)std::abs(delta);
        mq6e_bool_write(be, mag > 1, c[2]);
        if (mag > 1) write_large(be, mag, c[3], c[4], d[5], d + 6);
        mq6e_bool_write_half(be, delta < 0);
        // Selects the AC probabilities for the next token: 0 after a zero, 1 after a magnitude of
        // 1, 2 after a larger one. A difference of -3, for instance, leaves 2.
        kind = mag > 1 ? 2 : 1;
    }
    left.nonzero_dc = above.nonzero_dc = delta != 0;

    int v[64];
    int last_nonzero = 0;
    // last_nonzero stays 0 for a block without AC levels, so its first AC token is the
    // end-of-block.
    for (int i = 1; i < 64; i++) {
        v[i] = levels[enc->scan_order[i]];
        if (v[i]) last_nonzero = i;
    }
    // end is the scan index where the end-of-block is written. When the last index holds a level
    // the loop runs out without one and end stays 64, which the count below takes as index 63.
    int i = 1, end = 64;
    while (i < 64) {
        const uint8_t* m = enc->ac_probs[t][kind][mq6_band_map_bool[i]];
        if (v[i] == 0) {
            mq6e_bool_write(be, 0, m[0]);
            // Two zero decisions in a row end the block; a 1 in second place announces a run.
            if (i > last_nonzero) {
                mq6e_bool_write(be, 0, m[1]);
                end = i;
                break;
            }
            // A run takes every zero up to the next coefficient: nothing else may follow it.
            int j = i;
            while (v[j] == 0) j++;
            mq6e_bool_write(be, 1, m[1]);
            // The search for the next level stops in time because last_nonzero lies at or beyond i
            // here. The run probabilities depend on where the run begins, below index 6 or from
            // there on.
            write_run(be, (uint32_t)(j - i), enc->zrl_probs[i < 6 ? 0 : 1]);
            i = j;
            kind = 0;
            continue;
        }
        // Past index 1, kind 0 occurs only after a run, and a run always stops at a non-zero
        // level, so that decision would tell nothing and is left out. At index 1 kind 0 only means
        // a zero DC difference, and the decision is needed.
        if (!(i > 1 && kind == 0)) mq6e_bool_write(be, 1, m[0]);
        uint32_t mag = (uint32_t)std::abs(v[i]);
        mq6e_bool_write(be, mag > 1, m[2]);
        if (mag > 1) write_large(be, mag, m[3], m[4], m[5], m + 6);
        mq6e_bool_write_half(be, v[i] < 0);
        kind = mag > 1 ? 2 : 1;
        i++;
    }
    *count = enc->eob_limit[std::min(end, 63)];
    return true;
}

// The result is the probability of a frame macroblock, the 0 bit. It is halved after a field
// macroblock and moved halfway to 256 after a frame one, so neighbours of the same kind cost less:
// 100 becomes 50 or 178. The first column has no left neighbour and uses the coded value.
uint32_t field_probability(int field_prob, int column, int previous_field)
{
    uint8_t p = (uint8_t)field_prob;
    if (column == 0) return p;
    return previous_field ? (uint8_t)(p - p / 2) : (uint8_t)(p + (256 - p) / 2);
}

bool write_body(Mq6Encoder* enc, const Mq6EncFrame* f, Mq6BoolEncoder* first,
                Mq6BoolEncoder* tokens, Mq6BitWriter* huff, Mq6EncModeCoder* mc,
                Mq6EncFrameInfo* info)
{
    if (enc->interlaced) mq6e_bool_write_literal(first, (uint32_t)f->field_prob & 255, 8);
    int rows = enc->mb_rows, cols = enc->mb_cols;
    TokenState ts;
    ts.above[0].assign((size_t)cols * 2, fresh_context);
    ts.above[1].assign((size_t)cols, fresh_context);
    ts.above[2].assign((size_t)cols, fresh_context);
    std::memset(ts.last_dc, 0, sizeof ts.last_dc);
    // For reference 0 the chroma predictions start at 128; the remaining ones start at 0.
    ts.last_dc[1][0] = ts.last_dc[2][0] = 128;
    std::vector<Mq6EncTokenBlock> coded;
    for (int r = 0; r < rows; r++) {
        for (auto& l : ts.left) l = fresh_context;
        int previous_field = 0;
        for (int c = 0; c < cols; c++) {
            const Mq6EncMb& mb = f->mbs[(size_t)r * cols + c];
            if (enc->interlaced) {
                mq6e_bool_write(first, mb.field ? 1 : 0,
                                field_probability(f->field_prob, c, previous_field));
                previous_field = mb.field ? 1 : 0;
            }
            Mq6EncMv mvs[6] = {};
            int mode = mb.mode;
            // Returns through mvs and mode what was really written, which can differ from the
            // description when choose_near is set. Key frames code no mode and keep zero vectors.
            if (!f->key &&
                !mq6e_write_mb_modes(enc, mc, first, r, c, mb, f->choose_near != 0, mvs, &mode))
                return false;
            info->modes.push_back(mode);
            info->mvs.insert(info->mvs.end(), mvs, mvs + 6);
            // Taken from the mode written, not the one described, because a decoder predicts DC
            // from what it reads.
            int ref = mq6_mode_ref[mode];
            // Y0 and Y1 share a left entry, Y0 and Y2 an above entry. After Y0 is coded, both hold
            // its values, which makes it the left neighbour of Y1 and the upper neighbour of Y2.
            BlockPlace places[6] = {{0, 0, &ts.left[0], &ts.above[0][2 * c]},
                                    {0, 0, &ts.left[0], &ts.above[0][2 * c + 1]},
                                    {0, 0, &ts.left[1], &ts.above[0][2 * c]},
                                    {0, 0, &ts.left[1], &ts.above[0][2 * c + 1]},
                                    {1, 1, &ts.left[2], &ts.above[1][c]},
                                    {1, 2, &ts.left[3], &ts.above[2][c]}};
            for (int b = 0; b < 6; b++) {
                if (!huff) {
                    uint32_t count = 0;
                    if (!write_block(enc, tokens, &ts, places[b], ref, mb.levels[b], &count))
                        return false;
                    info->counts.push_back(count);
                    continue;
                }
                Mq6EncTokenBlock tb{};
                tb.plane_type = places[b].plane_type;
                tb.dc_delta = predict_dc(&ts, places[b], ref, mb.levels[b][0]);
                if (std::abs(tb.dc_delta) > MQ6E_MAX_LEVEL)
                    return refuse(enc, "DC difference beyond the largest token");
                for (int i = 1; i < 64; i++) {
                    tb.scan[i] = mb.levels[b][enc->scan_order[i]];
                    if (tb.scan[i]) tb.last_nonzero = i;
                }
                // Huffman blocks are gathered for the whole frame and written in one call after
                // the loops, which also fills in their counts.
                coded.push_back(tb);
            }
        }
    }
    if (huff) mq6e_write_huffman_tokens(enc, coded, huff, &info->counts);
    return true;
}

int write(Mq6Encoder* enc, const Mq6EncFrame* f, std::vector<uint8_t>* out, Mq6EncFrameInfo* info,
          bool body)
{
    enc->error = nullptr;
    if (!check_frame(enc, f, body)) return MQ6E_ERR_INVALID;
    // A full copy, because the probability, scan and mode writers change the state while they
    // write. Each refusal after this point puts it back.
    Mq6Encoder saved = *enc;
    mq6e_apply_header_state(enc, f);
    if (f->key) {
        // The version has to be stored before the scan is built, since the end-of-block limits
        // depend on it.
        enc->version = f->version;
        enc->profile = f->profile;
        enc->interlaced = f->interlaced;
    }
    Mq6BitWriter raw{};
    int offset_at = write_raw_header(f, enc->profile, &raw);
    Mq6BoolEncoder first, second;
    mq6e_bool_start(&first);
    mq6e_bool_start(&second);
    write_bool_header(f, enc->version, enc->profile, &first);
    *info = Mq6EncFrameInfo{};
    Mq6BitWriter huff{};
    if (body) {
        Mq6EncModeCoder mc{};
        // A key frame starts from the default bands of its scan type, so no scan update of earlier
        // frames survives it. This comes before write_coef_probs, which may change the bands
        // again.
        if (f->key) {
            std::memcpy(enc->scan_bands,
                        f->interlaced ? mq6_scan_bands_interlaced : mq6_scan_bands_progressive,
                        sizeof enc->scan_bands);
            scan_from_bands(enc);
            mq6e_inter_key_reset(enc, f->mb_rows, f->mb_cols);
        } else {
            mq6e_write_mode_probs(enc, f, &first, &mc);
            mq6e_write_mv_probs(enc, f, &first);
        }
        write_coef_probs(enc, f, &first);
        // Without an offset, tokens share one boolean coder with the header and the modes, so the
        // two alternate macroblock by macroblock.
        Mq6BoolEncoder* tokens = offset_at < 0 ? &first : &second;
        if (!write_body(enc, f, &first, tokens, f->huffman ? &huff : nullptr, &mc, info)) {
            // The saved copy has a null error, so the reason must be kept across the restore.
            const char* why = enc->error;
            *enc = saved;
            enc->error = why;
            return MQ6E_ERR_INVALID;
        }
    }
    mq6e_bool_finish(&first);
    mq6e_bool_finish(&second);
    // Counted from the start of the frame: 4 raw bytes and a first partition of 500 give 504.
    size_t offset = raw.bytes.size() + first.out.size();
    if (offset_at >= 0) {
        if (offset > 0xFFFF) {
            *enc = saved;
            enc->error = "first partition too long for its offset";
            return MQ6E_ERR_INVALID;
        }
        mq6e_bits_patch(&raw, (uint32_t)offset_at, (uint32_t)offset, 16);
    }
    // The output is replaced only here, after the last check, so a refused frame leaves *out as it
    // was.
    out->assign(raw.bytes.begin(), raw.bytes.end());
    out->insert(out->end(), first.out.begin(), first.out.end());
    if (offset_at >= 0 && f->huffman)
        out->insert(out->end(), huff.bytes.begin(), huff.bytes.end());
    else if (offset_at >= 0)
        out->insert(out->end(), second.out.begin(), second.out.end());
    if (f->key) enc->have_key = 1;
    return MQ6E_OK;
}

} // namespace

void mq6e_apply_header_state(Mq6Encoder* enc, const Mq6EncFrame* f)
{
    int version = f->key ? f->version : enc->version, profile = f->key ? f->profile : enc->profile;
    auto filter_fields = [&](bool key) {
        if (f->adaptive_filter) {
            enc->filter_mode = 2;
            // Up to version 7 a key frame's 5-bit value is scaled by 32, so 3 becomes 96; above
            // that it is used as coded. Inter frames reach this code only above version 7.
            enc->variance_threshold = f->variance_bits << (key && version <= 7 ? 5 : 0);
            enc->mv_threshold_bits = f->mv_threshold_bits;
        } else {
            // The two thresholds keep their earlier values here.
            enc->filter_mode = f->bicubic ? 1 : 0;
        }
    };
    // Profile 0 codes no filter fields, so the filter state of earlier frames stays.
    if (profile == 0) return;
    if (f->key) {
        filter_fields(true);
        // 16 lies outside the 4-bit range of a coded tap set, so it cannot be confused with one.
        enc->tap_set = version > 7 ? f->tap_set & 15 : 16;
        return;
    }
    // Gives 0 for off, or 2 and 3 by the selector. A key frame does not touch this value.
    enc->loop_filter = f->loop_filter ? 2 + (f->loop_filter_selector ? 1 : 0) : 0;
    if (version <= 7) {
        enc->tap_set = 16;
    } else if (f->filter_settings) {
        // An inter frame above version 7 without filter_settings keeps the filter mode and tap set
        // it finds.
        filter_fields(false);
        enc->tap_set = f->tap_set & 15;
    }
}

void mq6e_init(Mq6Encoder* enc)
{
    *enc = Mq6Encoder{};
    std::memcpy(enc->scan_bands, mq6_scan_bands_progressive, sizeof enc->scan_bands);
    scan_from_bands(enc);
}

void mq6e_frame_defaults(Mq6EncFrame* f)
{
    *f = Mq6EncFrame{};
    // These defaults pass as a bare header; a whole frame also needs macroblock counts and a
    // matching list.
    f->key = 1;
    f->version = 8;
    f->profile = 1;
}

int mq6e_write_frame(Mq6Encoder* enc, const Mq6EncFrame* frame, std::vector<uint8_t>* out,
                     std::vector<uint32_t>* coeff_counts)
{
    Mq6EncFrameInfo info;
    int rc = write(enc, frame, out, &info, true);
    // Assigned on a refusal too, with the counts gathered up to that point.
    if (coeff_counts) *coeff_counts = info.counts;
    return rc;
}

int mq6e_write_frame_info(Mq6Encoder* enc, const Mq6EncFrame* frame, std::vector<uint8_t>* out,
                          Mq6EncFrameInfo* info)
{
    return write(enc, frame, out, info, true);
}

int mq6e_write_header(Mq6Encoder* enc, const Mq6EncFrame* frame, std::vector<uint8_t>* out)
{
    Mq6EncFrameInfo info;
    // The header fields still enter the encoder's state, as they do for a whole frame; use a copy
    // of the encoder if the state must not move.
    return write(enc, frame, out, &info, false);
}
