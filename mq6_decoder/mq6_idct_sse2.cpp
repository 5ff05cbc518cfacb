// SSE2 inverse transforms, the SSE2 coefficient order and intra reconstruction. The
// coefficients come transposed (position 8h + v holds frequency (v, h)), so the first pass
// runs on the rows as stored, eight at a time, with 16-bit saturating intermediates; the
// DC-only routine forms its product and rounding in 16 bits, so a product beyond the 16-bit
// range wraps where the plain routine keeps 32 bits.
#include <emmintrin.h>

#include "decoder_framework/cpu_detect.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_idct.h"
#include "mq6_decoder/mq6_simd.h"
#include "mq6_decoder/mq6_slots.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

// (c x x) >> 16 for a constant c of 0..65535; lanes hold c - 65536 for c >= 32768 and the
// high half is corrected by adding x.
inline __m128i mulc(int32_t c, __m128i x)
{
    if (c >= 32768)
        return _mm_add_epi16(_mm_mulhi_epi16(x, _mm_set1_epi16((int16_t)(c - 65536))), x);
    return _mm_mulhi_epi16(x, _mm_set1_epi16((int16_t)c));
}

enum { C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080, C7 = 12785 };

inline void idct8(__m128i x[8])
{
    __m128i a = _mm_adds_epi16(mulc(C1, x[1]), mulc(C7, x[7]));
    __m128i b = _mm_subs_epi16(mulc(C7, x[1]), mulc(C1, x[7]));
    __m128i c = _mm_adds_epi16(mulc(C3, x[3]), mulc(C5, x[5]));
    __m128i d = _mm_subs_epi16(mulc(C3, x[5]), mulc(C5, x[3]));
    __m128i ad = mulc(C4, _mm_subs_epi16(a, c));
    __m128i bd = mulc(C4, _mm_subs_epi16(b, d));
    __m128i cd = _mm_adds_epi16(a, c);
    __m128i dd = _mm_adds_epi16(b, d);
    __m128i e = mulc(C4, _mm_adds_epi16(x[0], x[4]));
    __m128i f = mulc(C4, _mm_subs_epi16(x[0], x[4]));
    __m128i g = _mm_adds_epi16(mulc(C2, x[2]), mulc(C6, x[6]));
    __m128i h = _mm_subs_epi16(mulc(C6, x[2]), mulc(C2, x[6]));
    __m128i ed = _mm_subs_epi16(e, g), gd = _mm_adds_epi16(e, g);
    __m128i add = _mm_adds_epi16(f, ad), fd = _mm_subs_epi16(f, ad);
    __m128i bdd = _mm_subs_epi16(bd, h), hd = _mm_adds_epi16(bd, h);
    x[0] = _mm_adds_epi16(gd, cd);
    x[7] = _mm_subs_epi16(gd, cd);
    x[1] = _mm_adds_epi16(add, hd);
    x[2] = _mm_subs_epi16(add, hd);
    x[3] = _mm_adds_epi16(ed, dd);
    x[4] = _mm_subs_epi16(ed, dd);
    x[5] = _mm_adds_epi16(fd, bdd);
    x[6] = _mm_subs_epi16(fd, bdd);
}

inline void transpose8(__m128i r[8])
{
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Stored row k holds the coefficients of horizontal frequency k for the eight vertical
// frequencies (lanes); `rows` of them are read, the others are zero.
void idct_sse2(const int16_t* coefs, const uint16_t* factors, int16_t* residual, int rows,
               bool low_lanes)
{
    __m128i x[8];
    const __m128i keep = low_lanes ? _mm_set_epi16(0, 0, 0, 0, -1, -1, -1, -1) : _mm_set1_epi16(-1);
    for (int k = 0; k < 8; k++) {
        if (k >= rows) {
            x[k] = _mm_setzero_si128();
            continue;
        }
        __m128i c = _mm_loadu_si128((const __m128i*)(coefs + 8 * k));
        __m128i f = _mm_loadu_si128((const __m128i*)(factors + 8 * k));
        x[k] = _mm_and_si128(_mm_mullo_epi16(c, f), keep);
    }
    // Horizontal pass: lanes are the rows of the block.
    idct8(x);
    // Now register k holds column k of every row: transposed, registers are rows.
    transpose8(x);
    idct8(x);
    const __m128i eight = _mm_set1_epi16(8);
    for (int r = 0; r < 8; r++)
        _mm_storeu_si128((__m128i*)(residual + 8 * r),
                         _mm_srai_epi16(_mm_adds_epi16(x[r], eight), 4));
}

} // namespace

void mq6d_idct_dc_sse2(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    __m128i p = _mm_mullo_epi16(_mm_set1_epi16(coefs[0]), _mm_set1_epi16((int16_t)factors[0]));
    __m128i r = _mm_srai_epi16(_mm_add_epi16(p, _mm_set1_epi16(15)), 5);
    for (int i = 0; i < 8; i++) _mm_storeu_si128((__m128i*)(residual + 8 * i), r);
}

void mq6d_idct10_sse2(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    // The 16 coefficients with both frequencies at most 3.
    idct_sse2(coefs, factors, residual, 4, true);
}

void mq6d_idct_full_sse2(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    idct_sse2(coefs, factors, residual, 8, false);
}

void mq6d_build_idct_order_sse2(Mq6QuantRecord* q)
{
    q->order = mq6_idct_order_sse2;
}

void mq6d_recon_intra_sse2(Mq6Decoder* dec)
{
    const __m128i bias = _mm_set1_epi16(128);
    for (int b = 0; b < 6; b++) {
        const Mq6BlockDesc* bd = &dec->blocks[b];
        uint8_t* dst = dec->new_base + bd->offset;
        const int16_t* res = bd->residual;
        for (int r = 0; r < 8; r++, dst += bd->row_stride, res += 8) {
            // The sum wraps in 16 bits as the plain routine's does before its clamp.
            __m128i v = _mm_add_epi16(_mm_loadu_si128((const __m128i*)res), bias);
            _mm_storel_epi64((__m128i*)dst, _mm_packus_epi16(v, v));
        }
    }
}

void mq6d_select_simd_transforms()
{
    int32_t mmx = 0, sse = 0, sse2 = 0;
    cpu_get_features(&mmx, &sse, &sse2);
    if (mmx && !sse2) {
        mq6d_recon_by_mode[1] = mq6d_recon_intra_mmx;
        mq6d_build_idct_order = mq6d_build_idct_order_mmx;
        for (int n = 0; n <= 64; n++)
            mq6d_idct_by_count[n] = n <= 1    ? mq6d_idct_dc_mmx
                                    : n <= 10 ? mq6d_idct10_mmx
                                              : mq6d_idct_full_mmx;
    }
    if (!sse2) return;
    mq6d_recon_by_mode[1] = mq6d_recon_intra_sse2;
    mq6d_build_idct_order = mq6d_build_idct_order_sse2;
    for (int n = 0; n <= 64; n++)
        mq6d_idct_by_count[n] = n <= 1    ? mq6d_idct_dc_sse2
                                : n <= 10 ? mq6d_idct10_sse2
                                          : mq6d_idct_full_sse2;
}
