// Boolean-coded tokens of one macroblock: for each of the six blocks a DC token under the
// neighbours' DC context, then AC tokens under plane, previous token kind and band, with
// zero runs and an end of block. Levels go to the blocks' coefficient buffers (which must
// be zero) at coef_position; each block's coeff_count comes from eob_limit.
#pragma once

struct Mq6Decoder;

void mq6d_decode_tokens_bool(Mq6Decoder* dec);
