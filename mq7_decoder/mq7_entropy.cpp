/*
 * Turns symbol counts into the decoder's starting probabilities and builds the tree codes this
 * takes. A tree is a flat array in which entry node + b holds the child for bit b: a positive
 * child is another node, zero or a negative one is the leaf -child. The codes must be built first,
 * since the probability functions replay each leaf's code to spread its count over the branches.
 * With unbuilt codes the lengths are zero, no branch gets a count and every probability comes out
 * as 128.
 */
#include "mq7_decoder/mq7_entropy.h"

#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_tables.h"

Mq7TreeToken mq7_coef_encodings[12];
Mq7TreeToken mq7_bmode_encodings[10];
Mq7TreeToken mq7_ymode_encodings[5];
Mq7TreeToken mq7_kf_ymode_encodings[5];
Mq7TreeToken mq7_uv_mode_encodings[4];
int8_t mq7_category_trees[6][22];

// User counts. Tables are built when a count leaves zero; a release keeps their contents, so a
// later first user just rebuilds the same values.
static int token_tables_count;
static int tree_tokens_count;

void mq7_tree_tokens_rec(Mq7TreeToken* encodings, const int8_t* tree, int node, int value,
                         int length)
{
    for (int b = 0; b < 2; b++) {
        int child = tree[node + b];
        int v = value * 2 + b;
        // Zero can stand for leaf 0 because the root, node 0, is never a child. A leaf reached by
        // bits 1, 1, 0 gets value 6 and length 3.
        if (child <= 0) {
            encodings[-child].value = v;
            encodings[-child].length = length + 1;
        } else {
            mq7_tree_tokens_rec(encodings, tree, child, v, length + 1);
        }
    }
}

void mq7_tree_tokens(Mq7TreeToken* encodings, const int8_t* tree)
{
    mq7_tree_tokens_rec(encodings, tree, 0, 0, 0);
}

void mq7_tree_branch_counts(int n, const Mq7TreeToken* encodings, const int8_t* tree,
                            uint32_t (*branch_counts)[2], const uint32_t* leaf_counts)
{
    for (int k = 0; k < n - 1; k++) branch_counts[k][0] = branch_counts[k][1] = 0;
    for (int t = 0; t < n; t++) {
        int length = encodings[t].length;
        int value = encodings[t].value;
        int i = 0;
        for (int l = length - 1; l >= 0; l--) {
            int b = (value >> l) & 1;
            // Nodes start at even indices, so node i owns row i >> 1, and n leaves need n - 1
            // rows.
            branch_counts[i >> 1][b] += leaf_counts[t];
            i = tree[i + b];
            if (i <= 0) break;
        }
    }
}

void mq7_tree_probs_from_counts(int n, const Mq7TreeToken* encodings, const int8_t* tree,
                                uint8_t* probs, uint32_t (*branch_counts)[2],
                                const uint32_t* leaf_counts, unsigned scale, int round)
{
    mq7_tree_branch_counts(n, encodings, tree, branch_counts, leaf_counts);
    for (int k = 0; k < n - 1; k++) {
        uint32_t zero = branch_counts[k][0];
        uint32_t total = zero + branch_counts[k][1];
        if (total == 0) {
            probs[k] = 128;
            continue;
        }
        // The zero branch's share in units of 1 / scale: with scale 256 and rounding, 3 of 4 gives
        // (768 + 2) / 4 = 192. A zero branch taken every time gives 256, too large for a byte, so
        // results are held within 1 to 255.
        uint32_t p = (zero * scale + (round ? total / 2 : 0)) / total;
        probs[k] = (uint8_t)(p >= 256 ? 255 : p == 0 ? 1 : p);
    }
}

void mq7_bmode_probs_from_counts(uint8_t probs[9], uint32_t branch_counts[9][2],
                                 const uint32_t counts[10])
{
    mq7_tree_probs_from_counts(MQ7_NUM_BMODES, mq7_bmode_encodings, mq7_bmode_tree, probs,
                               branch_counts, counts, 256, 1);
}

void mq7_init_coef_probs(Mq7FrameState* fs)
{
    uint32_t branch[11][2];
    for (int t = 0; t < 4; t++)
        for (int b = 0; b < 8; b++)
            for (int c = 0; c < 3; c++)
                mq7_tree_probs_from_counts(MQ7_NUM_TOKENS, mq7_coef_encodings, mq7_coef_tree,
                                           fs->coef_probs[t][b][c], branch,
                                           mq7_coef_counts[t][b][c], 256, 1);
}

void mq7_init_mode_probs(Mq7FrameState* fs)
{
    uint32_t branch[4][2];
    mq7_tree_probs_from_counts(MQ7_NUM_YMODES, mq7_ymode_encodings, mq7_ymode_tree, fs->ymode_probs,
                               branch, mq7_ymode_counts, 256, 1);
    mq7_tree_probs_from_counts(MQ7_NUM_YMODES, mq7_kf_ymode_encodings, mq7_kf_ymode_tree,
                               fs->kf_ymode_probs, branch, mq7_kf_ymode_counts, 256, 1);
    mq7_tree_probs_from_counts(MQ7_NUM_UV_MODES, mq7_uv_mode_encodings, mq7_uv_mode_tree,
                               fs->uv_mode_probs, branch, mq7_uv_mode_counts, 256, 1);
    mq7_tree_probs_from_counts(MQ7_NUM_UV_MODES, mq7_uv_mode_encodings, mq7_uv_mode_tree,
                               fs->kf_uv_mode_probs, branch, mq7_kf_uv_mode_counts, 256, 1);
    std::memcpy(fs->sub_mv_ref_probs, mq7_default_sub_mv_ref_probs, sizeof fs->sub_mv_ref_probs);
}

void mq7_init_bmode_probs(uint8_t bmode_probs[9])
{
    uint32_t branch[9][2];
    mq7_bmode_probs_from_counts(bmode_probs, branch, mq7_bmode_counts);
}

void mq7_init_kf_bmode_probs(uint8_t kf_bmode_probs[10][10][9])
{
    uint32_t branch[9][2];
    for (int a = 0; a < 10; a++)
        for (int l = 0; l < 10; l++)
            mq7_bmode_probs_from_counts(kf_bmode_probs[a][l], branch, mq7_kf_bmode_counts[a][l]);
}

// Leaves mv_probs and kf_bmode_probs alone; reset_stream_state fills both at each key frame.
void mq7_init_default_probs(Mq7FrameState* fs)
{
    mq7_init_coef_probs(fs);
    mq7_init_mode_probs(fs);
    mq7_init_bmode_probs(fs->bmode_probs);
}

void mq7_linear_tree(int8_t* tree, int n)
{
    // Both branches of a node lead to the next one, so a walk takes exactly n bits whatever their
    // values. For n = 3 the array is 2, 2, 4, 4, 0, 0; n = 11 fills all 22 entries of a category
    // tree.
    for (int k = 0; k < n - 1; k++) tree[2 * k] = tree[2 * k + 1] = (int8_t)(2 * (k + 1));
    tree[2 * (n - 1)] = tree[2 * (n - 1) + 1] = 0;
}

void mq7_init_linear_trees()
{
    for (int c = 0; c < 6; c++)
        mq7_linear_tree(mq7_category_trees[c], mq7_token_categories[c].bits);
}

void mq7_init_token_tables()
{
    if (token_tables_count++ == 0) {
        mq7_init_linear_trees();
        mq7_tree_tokens(mq7_coef_encodings, mq7_coef_tree);
    }
}

void mq7_release_token_tables()
{
    if (token_tables_count > 0) token_tables_count--;
}

void mq7_init_tree_tokens()
{
    if (tree_tokens_count++ == 0) {
        mq7_tree_tokens(mq7_bmode_encodings, mq7_bmode_tree);
        mq7_tree_tokens(mq7_ymode_encodings, mq7_ymode_tree);
        mq7_tree_tokens(mq7_kf_ymode_encodings, mq7_kf_ymode_tree);
        mq7_tree_tokens(mq7_uv_mode_encodings, mq7_uv_mode_tree);
    }
}

void mq7_release_tree_tokens()
{
    if (tree_tokens_count > 0) tree_tokens_count--;
}
