// MMX inverse transforms, their coefficient order and intra reconstruction. The
// coefficients come with each 4x4 quadrant transposed (position 8(4a + i) + 4b + j holds
// frequency (4a + j, 4b + i)), so four rows of a quadrant row are one register per
// horizontal frequency. Intermediates are 16-bit and saturate; the results equal the plain
// routines' while the values stay within the 16-bit range. Built without SSE2, so the
// intrinsics run on the MMX unit; the decoder clears the state once the frame is decoded.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("no-sse2")
#endif

#include <cstdint>
#include <cstring>
#include <mmintrin.h>

#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_mmx_util.h"
#include "mq6_decoder/mq6_simd.h"
#include "mq6_decoder/mq6_tables.h"

namespace {

using mq6_mmx::transpose4;

inline __m64 load(const int16_t* p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

inline __m64 loadu16(const uint16_t* p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store(int16_t* p, __m64 v)
{
    std::memcpy(p, &v, 8);
}

inline __m64 mulc(int32_t c, __m64 x)
{
    if (c >= 32768) return _mm_add_pi16(_mm_mulhi_pi16(x, _mm_set1_pi16((int16_t)(c - 65536))), x);
    return _mm_mulhi_pi16(x, _mm_set1_pi16((int16_t)c));
}

enum { C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080, C7 = 12785 };

inline void idct4(__m64 x[8])
{
    __m64 a = _mm_adds_pi16(mulc(C1, x[1]), mulc(C7, x[7]));
    __m64 b = _mm_subs_pi16(mulc(C7, x[1]), mulc(C1, x[7]));
    __m64 c = _mm_adds_pi16(mulc(C3, x[3]), mulc(C5, x[5]));
    __m64 d = _mm_subs_pi16(mulc(C3, x[5]), mulc(C5, x[3]));
    __m64 ad = mulc(C4, _mm_subs_pi16(a, c));
    __m64 bd = mulc(C4, _mm_subs_pi16(b, d));
    __m64 cd = _mm_adds_pi16(a, c);
    __m64 dd = _mm_adds_pi16(b, d);
    __m64 e = mulc(C4, _mm_adds_pi16(x[0], x[4]));
    __m64 f = mulc(C4, _mm_subs_pi16(x[0], x[4]));
    __m64 g = _mm_adds_pi16(mulc(C2, x[2]), mulc(C6, x[6]));
    __m64 h = _mm_subs_pi16(mulc(C6, x[2]), mulc(C2, x[6]));
    __m64 ed = _mm_subs_pi16(e, g), gd = _mm_adds_pi16(e, g);
    __m64 add = _mm_adds_pi16(f, ad), fd = _mm_subs_pi16(f, ad);
    __m64 bdd = _mm_subs_pi16(bd, h), hd = _mm_adds_pi16(bd, h);
    x[0] = _mm_adds_pi16(gd, cd);
    x[7] = _mm_subs_pi16(gd, cd);
    x[1] = _mm_adds_pi16(add, hd);
    x[2] = _mm_subs_pi16(add, hd);
    x[3] = _mm_adds_pi16(ed, dd);
    x[4] = _mm_subs_pi16(ed, dd);
    x[5] = _mm_adds_pi16(fd, bdd);
    x[6] = _mm_subs_pi16(fd, bdd);
}

// `groups` row groups of four (1: only frequencies up to 3 in both directions are read).
void idct_mmx(const int16_t* coefs, const uint16_t* factors, int16_t* residual, int groups)
{
    // rows[a][k]: horizontal-pass output k for rows 4a..4a+3 (lanes).
    __m64 rows[2][8];
    for (int a = 0; a < 2; a++) {
        __m64* x = rows[a];
        for (int h = 0; h < 8; h++) {
            bool read = a < groups && (groups == 2 || h < 4);
            int pos = 8 * (4 * a + h % 4) + 4 * (h / 4);
            x[h] = read ? _mm_mullo_pi16(load(coefs + pos), loadu16(factors + pos))
                        : _mm_setzero_si64();
        }
        idct4(x);
    }
    const __m64 eight = _mm_set1_pi16(8);
    for (int cb = 0; cb < 2; cb++) {
        // Columns 4cb..4cb+3: transpose each row group's outputs so registers are rows.
        __m64 x[8];
        for (int a = 0; a < 2; a++) {
            __m64 r0 = rows[a][4 * cb], r1 = rows[a][4 * cb + 1], r2 = rows[a][4 * cb + 2],
                  r3 = rows[a][4 * cb + 3];
            transpose4(r0, r1, r2, r3);
            x[4 * a] = r0;
            x[4 * a + 1] = r1;
            x[4 * a + 2] = r2;
            x[4 * a + 3] = r3;
        }
        idct4(x);
        for (int n = 0; n < 8; n++)
            store(residual + 8 * n + 4 * cb, _mm_srai_pi16(_mm_adds_pi16(x[n], eight), 4));
    }
}

} // namespace

void mq6d_idct_dc_mmx(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    __m64 r = _mm_set1_pi16((int16_t)(((int32_t)coefs[0] * (int32_t)factors[0] + 15) >> 5));
    for (int i = 0; i < 16; i++) store(residual + 4 * i, r);
}

void mq6d_idct10_mmx(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    idct_mmx(coefs, factors, residual, 1);
}

void mq6d_idct_full_mmx(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    idct_mmx(coefs, factors, residual, 2);
}

void mq6d_build_idct_order_mmx(Mq6QuantRecord* q)
{
    q->order = mq6_idct_order_mmx;
}

void mq6d_recon_intra_mmx(Mq6Decoder* dec)
{
    const __m64 bias = _mm_set1_pi16(128);
    for (int b = 0; b < 6; b++) {
        const Mq6BlockDesc* bd = &dec->blocks[b];
        uint8_t* dst = dec->new_base + bd->offset;
        const int16_t* res = bd->residual;
        for (int r = 0; r < 8; r++, dst += bd->row_stride, res += 8) {
            // The sums wrap in 16 bits as the plain routine's do before its clamp.
            __m64 v =
                _mm_packs_pu16(_mm_add_pi16(load(res), bias), _mm_add_pi16(load(res + 4), bias));
            std::memcpy(dst, &v, 8);
        }
    }
}
