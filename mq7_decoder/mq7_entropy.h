// Default probabilities derived from symbol counts, and the shared tree encodings.
#pragma once

#include <cstdint>

struct Mq7FrameState;

// Code of one tree leaf: the path bits, first bit most significant.
struct Mq7TreeToken {
    int value;
    int length;
};

void mq7_tree_tokens(Mq7TreeToken* encodings, const int8_t* tree);
void mq7_tree_tokens_rec(Mq7TreeToken* encodings, const int8_t* tree, int node, int value,
                         int length);
void mq7_tree_branch_counts(int n, const Mq7TreeToken* encodings, const int8_t* tree,
                            uint32_t (*branch_counts)[2], const uint32_t* leaf_counts);
void mq7_tree_probs_from_counts(int n, const Mq7TreeToken* encodings, const int8_t* tree,
                                uint8_t* probs, uint32_t (*branch_counts)[2],
                                const uint32_t* leaf_counts, unsigned scale, int round);
void mq7_bmode_probs_from_counts(uint8_t probs[9], uint32_t branch_counts[9][2],
                                 const uint32_t counts[10]);

void mq7_init_coef_probs(Mq7FrameState* fs);
void mq7_init_mode_probs(Mq7FrameState* fs);
void mq7_init_bmode_probs(uint8_t bmode_probs[9]);
void mq7_init_kf_bmode_probs(uint8_t kf_bmode_probs[10][10][9]);
void mq7_init_default_probs(Mq7FrameState* fs);

// Linear trees of the six token categories (1, 2, 3, 4, 5 and 11 nodes).
void mq7_linear_tree(int8_t* tree, int n);
void mq7_init_linear_trees();
extern int8_t mq7_category_trees[6][22];

// Process-wide encodings, built on first use and counted.
extern Mq7TreeToken mq7_coef_encodings[12];
extern Mq7TreeToken mq7_bmode_encodings[10];
extern Mq7TreeToken mq7_ymode_encodings[5];
extern Mq7TreeToken mq7_kf_ymode_encodings[5];
extern Mq7TreeToken mq7_uv_mode_encodings[4];
void mq7_init_token_tables();
void mq7_release_token_tables();
void mq7_init_tree_tokens();
void mq7_release_tree_tokens();
