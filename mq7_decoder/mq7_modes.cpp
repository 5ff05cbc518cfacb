// Macroblock modes, segment membership and motion vectors of the first partition.
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_tables.h"

// Reads the per-macroblock side information of a frame from the bool decoder into the mb_info
// grid: segment features, prediction modes and motion vectors. Key frames go through
// mq7d_read_kf_modes and other frames through mq7d_read_inter_modes; both walk the grid in raster
// order and step over one extra entry after each row. Modes and vectors are coded relative to
// neighbours read earlier, so every macroblock leaves behind values that later ones use as
// context. Reads consume the bitstream, so changing their order or skipping one spoils everything
// decoded after it.
void mq7d_read_mb_features(Mq7BoolDecoder* bd, Mq7MbInfo* mi, Mq7Decoder* dec)
{
    for (int f = 0; f < 4; f++) {
        // A disabled feature uses no bits and leaves its fields in the macroblock as they were.
        if (!dec->segment_enabled[f]) continue;
        mi->segment_present[f] = (uint8_t)mq7_bool_read(bd, dec->segment_present_prob[f]);
        if (mi->segment_present[f]) {
            const uint8_t* p = dec->segment_tree_probs[f];
            // Two-level tree: p[0] chooses the pair 0-1 or 2-3, then p[1] or p[2] picks within it.
            // Bits 1 and 0 give index 2.
            mi->segment_index[f] = (uint8_t)(mq7_bool_read(bd, p[0]) ? 2 + mq7_bool_read(bd, p[2])
                                                                     : mq7_bool_read(bd, p[1]));
        }
    }
}

void mq7d_read_kf_modes(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    Mq7BoolDecoder* bd = &dec->bool_modes;
    int stride = fs->mb_info_stride;
    Mq7MbInfo* mi = fs->mb_info;
    for (int r = 0; r < fs->mb_rows; r++, mi++) {
        for (int c = 0; c < fs->mb_cols; c++, mi++) {
            mq7d_read_mb_features(bd, mi, dec);
            mi->y_mode = (uint32_t)mq7_tree_read(bd, mq7_kf_ymode_tree, fs->kf_ymode_probs);
            if (mi->y_mode != MQ7_MB_SUBBLOCKS) {
                // A whole-macroblock mode still fills all 16 block modes, since a later neighbour
                // coded in subblocks uses them as context. DC counts as 0 and any other mode as 1.
                uint32_t context = mi->y_mode == MQ7_MB_DC ? 0 : 1;
                for (int i = 0; i < 16; i++) mi->blocks[i].mode = context;
            } else {
                const Mq7MbInfo* above = mi - stride;
                const Mq7MbInfo* left = mi - 1;
                for (int i = 0; i < 16; i++) {
                    // Blocks are numbered in rows of four: block 5 looks at blocks 1 and 4 of this
                    // macroblock, while block 0 takes block 12 of the one above and block 3 of the
                    // one to the left. On the top row and left column these lookups land in border
                    // entries, which must exist.
                    uint32_t a = i >= 4 ? mi->blocks[i - 4].mode : above->blocks[i + 12].mode;
                    uint32_t l = (i & 3) ? mi->blocks[i - 1].mode : left->blocks[i + 3].mode;
                    mi->blocks[i].mode =
                        (uint32_t)mq7_tree_read(bd, mq7_bmode_tree, fs->kf_bmode_probs[a][l]);
                }
            }
            mi->uv_mode = (uint32_t)mq7_tree_read(bd, mq7_uv_mode_tree, fs->kf_uv_mode_probs);
        }
    }
}

// Each probability is replaced only if its update flag is set. The new value has 7 bits and is
// doubled, so 64 becomes 128 and 127 becomes 254; zero becomes 1, so a probability of 0 is never
// stored.
void mq7d_read_mv_probs(Mq7BoolDecoder* bd, uint8_t mv_probs[2][17])
{
    for (int comp = 0; comp < 2; comp++)
        for (int k = 0; k < MQ7_MV_PROB_COUNT; k++)
            if (mq7_bool_read(bd, mq7_mv_update_probs[comp][k])) {
                unsigned v = mq7_bool_read_literal(bd, 7);
                mv_probs[comp][k] = (uint8_t)(v ? 2 * v : 1);
            }
}

// Returns a signed magnitude, read as a long form of eight bits or from a small tree. A zero has
// no sign bit, so none is read for it.
int mq7d_read_mv_component(Mq7BoolDecoder* bd, const uint8_t* p)
{
    int x;
    if (mq7_bool_read(bd, p[MQ7_MVP_IS_LONG])) {
        x = 0;
        // Bits 0-2 come first, then bits 7 down to 4, and bit 3 last, because whether it is coded
        // at all depends on the higher ones.
        for (int i = 0; i < 3; i++) x += mq7_bool_read(bd, p[MQ7_MVP_LONG_BITS + i]) << i;
        for (int i = 7; i > 3; i--) x += mq7_bool_read(bd, p[MQ7_MVP_LONG_BITS + i]) << i;
        // With bits 4-7 clear, bit 3 must be set and is not coded: 5 becomes 13 without a read.
        // With x = 21 the bit is read and gives 21 or 29. The long form thus never yields less
        // than 8.
        if (!(x & 0xF0) || mq7_bool_read(bd, p[MQ7_MVP_LONG_BITS + 3])) x += 8;
    } else {
        x = mq7_tree_read(bd, mq7_small_mv_tree, p + MQ7_MVP_SHORT);
    }
    if (x && mq7_bool_read(bd, p[MQ7_MVP_SIGN])) x = -x;
    return x;
}

// The row is read before the column, each with its own probabilities, and both are doubled after
// decoding.
void mq7d_read_mv(Mq7BoolDecoder* bd, Mq7Mv* mv, const uint8_t probs[2][17])
{
    mv->row = (int16_t)(mq7d_read_mv_component(bd, probs[0]) * 2);
    mv->col = (int16_t)(mq7d_read_mv_component(bd, probs[1]) * 2);
}

static inline bool mv_equal(Mq7Mv a, Mq7Mv b)
{
    return a.row == b.row && a.col == b.col;
}
static inline bool mv_zero(Mq7Mv a)
{
    return a.row == 0 && a.col == 0;
}

// Weighs the vectors of 12 nearby blocks. The first two distinct non-zero vectors become nearest
// and nearby in the order they are met, not by weight. counts[0] gathers zero vectors and unusable
// positions, counts[1] and counts[2] the two found vectors, and counts[3] all further ones. The
// caller uses the counts as contexts for the mode.
void mq7_find_near_mvs(const Mq7MbInfo* current, const Mq7MbInfo* first, const int offsets[12],
                       Mq7Mv* nearest, Mq7Mv* nearby, Mq7Mv* best, int counts[4])
{
    Mq7Mv found[2] = {{0, 0}, {0, 0}};
    bool have[2] = {false, false};
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    long index = current - first;
    for (int k = 0; k < 12; k++) {
        int slot = 0;
        // Index arithmetic first: candidates at or before the frame's first macroblock lie in
        // the border row or outside the grid and are never looked at.
        if (index + offsets[k] > 0) {
            Mq7Mv v = current[offsets[k]].blocks[mq7_near_mv_subblocks[k]].mv;
            if (mv_zero(v)) {
                slot = 0;
            } else if (!have[0] || mv_equal(v, found[0])) {
                have[0] = true;
                found[0] = v;
                slot = 1;
            } else if (!have[1] || mv_equal(v, found[1])) {
                have[1] = true;
                found[1] = v;
                slot = 2;
            } else {
                slot = 3;
            }
        }
        counts[slot] += mq7_near_mv_weights[k];
    }
    *nearest = found[0];
    *nearby = found[1];
    Mq7Mv zero = {0, 0};
    // The heavier of the two found vectors is best unless zero outweighs it. Counts of 5, 3, 2
    // give zero, since 5 > 3; counts of 2, 3, 3 give found[1], because a tie goes to the second.
    if (counts[1] > counts[2])
        *best = counts[0] > counts[1] ? zero : found[0];
    else
        *best = counts[0] > counts[2] ? zero : found[1];
}

// Sums wrap to 16 bits per component.
static inline Mq7Mv mv_add(Mq7Mv a, Mq7Mv b)
{
    Mq7Mv r;
    r.row = (int16_t)(a.row + b.row);
    r.col = (int16_t)(a.col + b.col);
    return r;
}

// Reads one vector per partition and copies it to all blocks of that partition. A partition may
// reuse the vector left of or above its first block, from this macroblock or a neighbour, so
// vectors are stored at once for the next partition to see.
static void read_split_mb(Mq7Decoder* dec, Mq7BoolDecoder* bd, Mq7MbInfo* mi, Mq7Mv best)
{
    Mq7FrameState* fs = &dec->fs;
    const Mq7MbInfo* left = mi - 1;
    const Mq7MbInfo* above = mi - fs->mb_info_stride;
    int partitioning = mq7_tree_read(bd, mq7_mbsplit_tree, mq7_mbsplit_probs);
    mi->partitioning = (uint32_t)partitioning;
    const uint8_t* map = mq7_mbsplits[partitioning];
    for (int j = 0; j < mq7_mbsplit_count[partitioning]; j++) {
        // Finds the partition's first block in raster order. Each number below the partition count
        // has to occur in the map, or the search would run past its 16 entries.
        int k = 0;
        while (map[k] != j) k++;
        int mode = mq7_tree_read(bd, mq7_sub_mv_ref_tree, fs->sub_mv_ref_probs);
        Mq7Mv v = {0, 0};
        switch (mode) {
        case MQ7_SUB_LEFT: v = (k & 3) ? mi->blocks[k - 1].mv : left->blocks[k + 3].mv; break;
        case MQ7_SUB_ABOVE: v = k >= 4 ? mi->blocks[k - 4].mv : above->blocks[k + 12].mv; break;
        case MQ7_SUB_ZERO: break;
        default: {
            Mq7Mv delta;
            mq7d_read_mv(bd, &delta, fs->mv_probs);
            v = mv_add(delta, best);
            break;
        }
        }
        mi->partitions[j].mode = (uint32_t)mode;
        mi->partitions[j].mv = v;
        // Blocks before k cannot belong to partition j, so the copy starts at k.
        for (int m = k; m < 16; m++)
            if (map[m] == j) {
                mi->blocks[m].mode = (uint32_t)mode;
                mi->blocks[m].mv = v;
            }
    }
    // Block 0's vector stands for the whole macroblock.
    mi->mv = mi->blocks[0].mv;
}

void mq7d_read_inter_modes(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    Mq7BoolDecoder* bd = &dec->bool_modes;
    int prob_intra = (int)mq7_bool_read_literal(bd, 8);
    int prob_last = (int)mq7_bool_read_literal(bd, 8);
    dec->hdr.prob_intra = prob_intra;
    dec->hdr.prob_last = prob_last;
    // Without the update flag the mode probabilities keep the values they had in the frame state.
    if (mq7_bool_read(bd, 128))
        for (int i = 0; i < 4; i++) fs->ymode_probs[i] = (uint8_t)mq7_bool_read_literal(bd, 8);
    if (mq7_bool_read(bd, 128))
        for (int i = 0; i < 3; i++) fs->uv_mode_probs[i] = (uint8_t)mq7_bool_read_literal(bd, 8);
    mq7d_read_mv_probs(bd, fs->mv_probs);

    Mq7MbInfo* mi = fs->mb_info;
    for (int r = 0; r < fs->mb_rows; r++, mi++) {
        for (int c = 0; c < fs->mb_cols; c++, mi++) {
            mq7d_read_mb_features(bd, mi, dec);
            mi->uv_mode = 0;
            mi->ref_frame = (uint32_t)mq7_bool_read(bd, prob_intra);
            // The second bit is read only for inter macroblocks, giving 0 for intra and 1 or 2 for
            // the two references.
            if (mi->ref_frame) mi->ref_frame += (uint32_t)mq7_bool_read(bd, prob_last);
            if (mi->ref_frame == 0) {
                Mq7Mv zero = {0, 0};
                mi->mv = zero;
                // Cleared vectors make an intra macroblock count as zero motion when later ones
                // search their neighbours or copy a left or above vector.
                for (int i = 0; i < 16; i++) mi->blocks[i].mv = zero;
                mi->y_mode = (uint32_t)mq7d_read_ymode(bd, fs->ymode_probs);
                if (mi->y_mode == MQ7_MB_SUBBLOCKS)
                    for (int i = 0; i < 16; i++)
                        mi->blocks[i].mode = (uint32_t)mq7d_read_bmode(bd, fs->bmode_probs);
                mi->uv_mode = (uint32_t)mq7d_read_uv_mode(bd, fs->uv_mode_probs);
                continue;
            }
            Mq7Mv nearest, nearby, best;
            int counts[4];
            mq7_find_near_mvs(mi, fs->mb_info, fs->near_mv_offsets, &nearest, &nearby, &best,
                              counts);
            // The weights from the neighbour search select the probabilities; counts[2] serves for
            // both the third and the fourth.
            uint8_t probs[4] = {mq7_mode_contexts[counts[0]][0], mq7_mode_contexts[counts[1]][1],
                                mq7_mode_contexts[counts[2]][2], mq7_mode_contexts[counts[2]][3]};
            mi->y_mode = (uint32_t)mq7_tree_read(bd, mq7_mv_ref_tree, probs);
            Mq7Mv mv = {0, 0};
            switch (mi->y_mode) {
            case MQ7_MB_NEAREST: mv = nearest; break;
            case MQ7_MB_NEAR: mv = nearby; break;
            case MQ7_MB_ZERO: break;
            case MQ7_MB_NEW: {
                Mq7Mv delta;
                mq7d_read_mv(bd, &delta, fs->mv_probs);
                mv = mv_add(delta, best);
                break;
            }
            // A split macroblock has already stored its vectors per block, so it skips the common
            // copy below, which would overwrite them.
            default: read_split_mb(dec, bd, mi, best); continue;
            }
            mi->mv = mv;
            // Neighbours look up vectors per block, so a single vector is spread over all 16.
            for (int i = 0; i < 16; i++) mi->blocks[i].mv = mv;
        }
    }
}
