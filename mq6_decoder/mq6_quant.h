// The quantiser record of an instance: the frame's index and the dequantisation factors
// derived from it, rebuilt (with the transform's coefficient order) only when it changes.
#pragma once

#include <cstdint>

struct Mq6QuantRecord {
    alignas(16) uint16_t factors[64]; // [0] the DC factor, [1..63] the AC factor
    uint32_t q_index;
    int32_t last_q_index;  // -1 after start, so the first frame builds
    const uint32_t* order; // zigzag index to coefficient position
};

Mq6QuantRecord* mq6d_alloc_quant();
void mq6d_free_quant(Mq6QuantRecord** pp);
void mq6d_update_dequant(Mq6QuantRecord* q, uint32_t version);
void mq6d_build_dequant(Mq6QuantRecord* q);
