#include "mq6_decoder/mq6_modes.h"

#include "mq6_decoder/mq6_log.h"

// Placeholders until inter frames are decoded.
void mq6d_read_mode_probs(Mq6Decoder *) { mq6_log_error("mq6d: mode statistics are not read yet\n"); }

void mq6d_read_mv_probs(Mq6Decoder *, uint8_t) { mq6_log_error("mq6d: vector probabilities are not read yet\n"); }

void mq6d_decode_modes_mvs(Mq6Decoder *, uint32_t, uint32_t)
{
    mq6_log_error("mq6d: modes and vectors are not decoded yet\n");
}
