#include "mq6_decoder/mq6_tokens.h"

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

// The magnitude after its "larger than one" decision: p3, p4, p5 and cat[0..4] are the
// probabilities the DC takes from its context and DC sets, an AC from its node set.
[[gnu::always_inline]] inline uint32_t read_large(Mq6BoolDecoder* bd, uint32_t p3, uint32_t p4,
                                                  uint32_t p5, const uint8_t* cat)
{
    if (!mq6_bool_decode(bd, p3)) {
        if (!mq6_bool_decode(bd, p4)) return 2;
        return 3 + mq6_bool_decode(bd, p5);
    }
    uint32_t token;
    if (!mq6_bool_decode(bd, cat[0]))
        token = 5 + mq6_bool_decode(bd, cat[1]);
    else if (!mq6_bool_decode(bd, cat[2]))
        token = 7 + mq6_bool_decode(bd, cat[3]);
    else
        token = 9 + mq6_bool_decode(bd, cat[4]);
    const Mq6TokenCategory& c = mq6_token_table[token - 5];
    uint32_t extra = 0;
    for (int32_t b = (int32_t)c.extra_bits - 1; b >= 0; b--)
        extra |= mq6_bool_decode(bd, c.probs[b]) << b;
    return c.base + extra;
}

[[gnu::always_inline]] inline uint32_t read_run(Mq6BoolDecoder* bd, const uint8_t* z)
{
    if (!mq6_bool_decode(bd, z[0])) {
        if (!mq6_bool_decode(bd, z[1])) return 1 + mq6_bool_decode(bd, z[2]);
        return 3 + mq6_bool_decode(bd, z[3]);
    }
    if (!mq6_bool_decode(bd, z[4])) {
        if (!mq6_bool_decode(bd, z[5])) return 5 + mq6_bool_decode(bd, z[6]);
        return 7 + mq6_bool_decode(bd, z[7]);
    }
    uint32_t v = 0;
    for (int b = 0; b < 6; b++) v |= mq6_bool_decode(bd, z[8 + b]) << b;
    return 9 + v;
}

// A non-zero magnitude: 1 after a 0 at p2, else the larger forms; kind 1 or 2 follows it.
[[gnu::always_inline]] inline uint32_t read_magnitude(Mq6BoolDecoder* bd, uint32_t p2, uint32_t p3,
                                                      uint32_t p4, uint32_t p5, const uint8_t* cat,
                                                      uint32_t* kind)
{
    if (!mq6_bool_decode(bd, p2)) {
        *kind = 1;
        return 1;
    }
    *kind = 2;
    return read_large(bd, p3, p4, p5, cat);
}

[[gnu::always_inline]] inline int16_t apply_sign(Mq6BoolDecoder* bd, uint32_t magnitude)
{
    return mq6_bool_decode_half(bd) ? (int16_t) - (int32_t)magnitude : (int16_t)magnitude;
}

[[gnu::always_inline]] inline void decode_block(const Mq6Decoder* dec, Mq6BoolDecoder* bd,
                                                Mq6BlockDesc* b)
{
    uint32_t ctx = b->left_ctx->nonzero_dc + b->above_ctx->nonzero_dc;
    const uint8_t* c = b->dc_context_probs[ctx];
    const uint8_t* d = b->dc_probs;
    uint32_t kind;
    if (!mq6_bool_decode(bd, c[0])) {
        b->left_ctx->nonzero_dc = b->above_ctx->nonzero_dc = 0;
        kind = 0;
    } else {
        b->left_ctx->nonzero_dc = b->above_ctx->nonzero_dc = 1;
        uint32_t mag = read_magnitude(bd, c[2], c[3], c[4], d[5], d + 6, &kind);
        b->coeffs[0] = apply_sign(bd, mag);
    }
    uint32_t i = 1;
    while (i < 64) {
        const uint8_t* m = b->ac_probs[kind][dec->band_map[i]];
        // A run of zeros is always followed by a coefficient: no end of block, no run.
        if (!(i > 1 && kind == 0) && !mq6_bool_decode(bd, m[0])) {
            if (!mq6_bool_decode(bd, m[1])) break;
            i += read_run(bd, b->run_probs[i < 6 ? 0 : 1]);
            kind = 0;
            continue;
        }
        uint32_t mag = read_magnitude(bd, m[2], m[3], m[4], m[5], m + 6, &kind);
        b->coeffs[dec->coef_position[i]] = apply_sign(bd, mag);
        i++;
    }
    b->coeff_count = dec->eob_limit[i < 63 ? i : 63];
}

} // namespace

void mq6d_decode_tokens_bool(Mq6Decoder* dec)
{
    // The reader's state lives in a local copy for the macroblock, so that the stores of
    // coefficients and context flags do not make every decision reload it.
    Mq6BoolDecoder bd = *dec->token_reader;
    for (int b = 0; b < 6; b++) decode_block(dec, &bd, &dec->blocks[b]);
    *dec->token_reader = bd;
}
