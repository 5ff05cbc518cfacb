// Huffman-coded tokens of our MQ6 test encoder: codes derived from the frame's token
// probabilities with the decoder's own tree builder, and the blocks of a frame written in
// decoding order to a bit partition, with runs of blocks without DC or without AC sent as
// counts (a count codes at most 73 blocks, so longer runs are cut into chunks).
#pragma once

#include <cstdint>
#include <vector>

#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_bool.h"

// One block ready for the token writer: its plane type, DC difference and levels in scan
// order (index 0 unused).
struct Mq6EncTokenBlock {
    int plane_type;
    int dc_delta;
    int16_t scan[64];
    int last_nonzero; // highest scan index with a level, 0 when none
};

// Writes the blocks and appends each block's coefficient count as the decoder derives it.
void mq6e_write_huffman_tokens(const Mq6Encoder* enc, const std::vector<Mq6EncTokenBlock>& blocks,
                               Mq6BitWriter* out, std::vector<uint32_t>* counts);
