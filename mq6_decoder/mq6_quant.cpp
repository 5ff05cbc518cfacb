/*
 * Keeps the quantiser record: allocated zeroed, freed through a pointer that is then cleared, and
 * given new factors and a new coefficient order when the frame's index differs from the last one
 * built.
 */
#include "mq6_decoder/mq6_quant.h"

#include <cstring>

#include "mq6_decoder/mq6_slots.h"
#include "mq6_decoder/mq6_tables.h"
#include "zel_util/zel_mem.h"

Mq6QuantRecord* mq6d_alloc_quant()
{
    Mq6QuantRecord* q = (Mq6QuantRecord*)zel_memalign(32, (uint32_t)sizeof(Mq6QuantRecord));
    if (q) std::memset(q, 0, sizeof *q);
    return q;
}

void mq6d_free_quant(Mq6QuantRecord** pp)
{
    if (!pp || !*pp) return;
    zel_free(*pp);
    *pp = nullptr;
}

void mq6d_build_dequant(Mq6QuantRecord* q)
{
    // The mask keeps the lookup inside the 64-entry tables whatever index arrives.
    uint32_t i = q->q_index & 63;
    q->factors[0] = (uint16_t)(4 * mq6_dc_dequant[i]);
    for (int k = 1; k < 64; k++) q->factors[k] = (uint16_t)(4 * mq6_ac_dequant[i]);
}

void mq6d_update_dequant(Mq6QuantRecord* q, uint32_t version)
{
    (void)version;
    if ((int32_t)q->q_index == q->last_q_index) return;
    q->last_q_index = (int32_t)q->q_index;
    mq6d_build_idct_order(q);
    mq6d_build_dequant(q);
}
