// MMX block routines, beside their C twins in mq7_dsp.cpp. None of them empties the MMX
// state: a frame is decoded with it live, and the output stage clears it.
#include <mmintrin.h>

#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"

namespace {

[[gnu::always_inline]] inline __m64 load8(const void* p)
{
    __m64 v;
    std::memcpy(&v, p, 8);
    return v;
}
[[gnu::always_inline]] inline void store8(void* p, __m64 v)
{
    std::memcpy(p, &v, 8);
}
[[gnu::always_inline]] inline __m64 load4(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si64(v);
}
[[gnu::always_inline]] inline void store4(uint8_t* p, __m64 v)
{
    int32_t x = _mm_cvtsi64_si32(v);
    std::memcpy(p, &x, 4);
}

// Basis pairs for the multiply-adds: for outputs k and k+1, (M[0][k], M[1][k], M[0][k+1], M[1][k+1])
// and the same with rows 2 and 3.
const int16_t idct_pairs[4][4] __attribute__((aligned(8))) = {
    {23170, 30274, 23170, 12540},
    {23170, 12540, -23170, -30274},
    {23170, -12540, 23170, -30274},
    {-23170, 30274, 23170, -12540},
};

// One 1-D pass over the four values of v (x0..x3): 32-bit sums, + round, arithmetic shift,
// signed saturation to 16 bits.
template <int shift>
[[gnu::always_inline]] inline __m64 idct_1d(__m64 v, __m64 round)
{
    __m64 x01 = _mm_unpacklo_pi32(v, v);
    __m64 x23 = _mm_unpackhi_pi32(v, v);
    __m64 k01 = _mm_add_pi32(_mm_madd_pi16(x01, load8(idct_pairs[0])),
                             _mm_madd_pi16(x23, load8(idct_pairs[1])));
    __m64 k23 = _mm_add_pi32(_mm_madd_pi16(x01, load8(idct_pairs[2])),
                             _mm_madd_pi16(x23, load8(idct_pairs[3])));
    k01 = _mm_srai_pi32(_mm_add_pi32(k01, round), shift);
    k23 = _mm_srai_pi32(_mm_add_pi32(k23, round), shift);
    return _mm_packs_pi32(k01, k23);
}

[[gnu::always_inline]] inline void transpose4(__m64& a, __m64& b, __m64& c, __m64& d)
{
    __m64 t0 = _mm_unpacklo_pi16(a, b), t1 = _mm_unpackhi_pi16(a, b);
    __m64 t2 = _mm_unpacklo_pi16(c, d), t3 = _mm_unpackhi_pi16(c, d);
    a = _mm_unpacklo_pi32(t0, t2);
    b = _mm_unpackhi_pi32(t0, t2);
    c = _mm_unpacklo_pi32(t1, t3);
    d = _mm_unpackhi_pi32(t1, t3);
}

} // namespace

void mq7_dequant_block_mmx(Mq7BlockDesc* b)
{
    for (int k = 0; k < 16; k += 4)
        store8(b->dqcoeff + k, _mm_mullo_pi16(load8(b->qcoeff + k), load8(b->dequant + k)));
}

void mq7_idct4x4_mmx(const int16_t* in, int16_t* output, int pitch)
{
    __m64 zero = _mm_setzero_si64();
    __m64 round = _mm_set1_pi32(131072);
    __m64 r0 = idct_1d<14>(load8(in), zero), r1 = idct_1d<14>(load8(in + 4), zero);
    __m64 r2 = idct_1d<14>(load8(in + 8), zero), r3 = idct_1d<14>(load8(in + 12), zero);
    transpose4(r0, r1, r2, r3);
    r0 = idct_1d<18>(r0, round);
    r1 = idct_1d<18>(r1, round);
    r2 = idct_1d<18>(r2, round);
    r3 = idct_1d<18>(r3, round);
    transpose4(r0, r1, r2, r3);
    uint8_t* out = (uint8_t*)output;
    store8(out, r0);
    store8(out + pitch, r1);
    store8(out + 2 * pitch, r2);
    store8(out + 3 * pitch, r3);
}

void mq7_idct_dc_mmx(const int16_t* in, int16_t* output, int pitch)
{
    // Reads input[1] too, with the first-row basis value; callers store 0 there.
    __m64 x = load4((const uint8_t*)in);
    __m64 h = _mm_srai_pi32(_mm_madd_pi16(x, _mm_set_pi16(0, 0, 30274, 23170)), 14);
    h = _mm_packs_pi32(h, _mm_setzero_si64());
    __m64 v = _mm_madd_pi16(h, _mm_set_pi16(0, 0, 0, 23170));
    v = _mm_srai_pi32(_mm_add_pi32(v, _mm_set1_pi32(131072)), 18);
    int16_t value = (int16_t)_mm_cvtsi64_si32(v);
    __m64 all = _mm_set1_pi16(value);
    uint8_t* out = (uint8_t*)output;
    for (int k = 0; k < 4; k++) store8(out + k * pitch, all);
}

static inline void recon_block_mmx(Mq7BlockDesc* b, int pred_pitch)
{
    const uint8_t* pred = b->predictor;
    const int16_t* res = b->residual;
    uint8_t* dst = *b->dst_base + b->dst_offset;
    __m64 zero = _mm_setzero_si64();
    for (int r = 0; r < 4; r++) {
        __m64 p = _mm_unpacklo_pi8(load4(pred), zero);
        __m64 s = _mm_adds_pi16(p, load8(res));
        store4(dst, _mm_packs_pu16(s, zero));
        pred += pred_pitch;
        res += pred_pitch;
        dst += b->dst_pitch;
    }
}

void mq7_recon_block_y_mmx(Mq7BlockDesc* b)
{
    recon_block_mmx(b, 16);
}
void mq7_recon_block_uv_mmx(Mq7BlockDesc* b)
{
    recon_block_mmx(b, 8);
}

// Six-tap table with every tap repeated in each 16-bit lane.
static const int16_t sixtap_lanes[8][6][4] __attribute__((aligned(8))) = {
#define MQ7_LANES(a, b, c, d, e, f)                                                                \
    {                                                                                              \
        {a, a, a, a}, {b, b, b, b}, {c, c, c, c}, {d, d, d, d}, {e, e, e, e},                      \
        {                                                                                          \
            f, f, f, f                                                                             \
        }                                                                                          \
    }
    MQ7_LANES(0, 0, 128, 0, 0, 0),     MQ7_LANES(0, -6, 123, 12, -1, 0),
    MQ7_LANES(2, -11, 108, 36, -8, 1), MQ7_LANES(0, -9, 93, 50, -6, 0),
    MQ7_LANES(3, -16, 77, 77, -16, 3), MQ7_LANES(0, -6, 50, 93, -9, 0),
    MQ7_LANES(1, -8, 36, 108, -11, 2), MQ7_LANES(0, -1, 12, 123, -6, 0),
#undef MQ7_LANES
};

// The two never-positive taps are added first: a partial sum can then only saturate upward,
// where the true result clamps to 255 as well.
static const int tap_order[6] = {1, 4, 0, 5, 2, 3};

// Four 16-bit values of source columns x - 2 + t (t = 0..5) from two 8-byte loads.
[[gnu::always_inline]] inline void row_taps(const uint8_t* src, __m64 zero, __m64 out[6])
{
    __m64 lo = load8(src - 2); // columns -2 .. 5
    __m64 hi = load8(src + 2); // columns 2 .. 9
    out[0] = _mm_unpacklo_pi8(lo, zero);
    out[1] = _mm_unpacklo_pi8(_mm_srli_si64(lo, 8), zero);
    out[2] = _mm_unpacklo_pi8(_mm_srli_si64(lo, 16), zero);
    out[3] = _mm_unpacklo_pi8(_mm_srli_si64(lo, 24), zero);
    out[4] = _mm_unpacklo_pi8(hi, zero);
    out[5] = _mm_unpacklo_pi8(_mm_srli_si64(hi, 8), zero);
}

[[gnu::always_inline]] inline __m64 filter6(const __m64 v[6], const int16_t (*taps)[4])
{
    __m64 s = _mm_setzero_si64();
    for (int t : tap_order) s = _mm_adds_pi16(s, _mm_mullo_pi16(v[t], load8(taps[t])));
    return _mm_srai_pi16(_mm_adds_pi16(s, _mm_set1_pi16(64)), 7);
}

// Horizontal pass over `rows` rows: four 16-bit values per row, rows 8 bytes apart.
static void sixtap_pass1_mmx(const uint8_t* src, int16_t* out, int src_pitch, int rows,
                             const int16_t (*taps)[4])
{
    __m64 zero = _mm_setzero_si64();
    for (int r = 0; r < rows; r++) {
        __m64 v[6];
        row_taps(src, zero, v);
        store8(out + 4 * r, _mm_unpacklo_pi8(_mm_packs_pu16(filter6(v, taps), zero), zero));
        src += src_pitch;
    }
}

static void sixtap_pass2_mmx(const int16_t* in, uint8_t* dst, int dst_pitch,
                             const int16_t (*taps)[4])
{
    __m64 zero = _mm_setzero_si64();
    for (int k = 0; k < 4; k++) {
        __m64 v[6];
        for (int t = 0; t < 6; t++) v[t] = load8(in + 4 * (k + t));
        store4(dst + k * dst_pitch, _mm_packs_pu16(filter6(v, taps), zero));
    }
}

void mq7_sixtap_predict_mmx(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                            uint8_t* dst, int dst_pitch)
{
    alignas(16) int16_t inter[9 * 4];
    xoffset &= 7;
    yoffset &= 7;
    if (yoffset == 0) {
        // The vertical pass of table row 0 hands the horizontal result on unchanged.
        sixtap_pass1_mmx(src, inter, src_pitch, 4, sixtap_lanes[xoffset]);
        __m64 zero = _mm_setzero_si64();
        for (int k = 0; k < 4; k++)
            store4(dst + k * dst_pitch, _mm_packs_pu16(load8(inter + 4 * k), zero));
        return;
    }
    if (xoffset == 0) {
        // Likewise the horizontal pass of table row 0: widen the source rows directly.
        __m64 zero = _mm_setzero_si64();
        const uint8_t* row = src - 2 * src_pitch;
        for (int r = 0; r < 9; r++, row += src_pitch)
            store8(inter + 4 * r, _mm_unpacklo_pi8(load4(row), zero));
    } else {
        sixtap_pass1_mmx(src - 2 * src_pitch, inter, src_pitch, 9, sixtap_lanes[xoffset]);
    }
    sixtap_pass2_mmx(inter, dst, dst_pitch, sixtap_lanes[yoffset]);
}

// The MMX column keeps its 4x4 routine and tiles larger blocks with it.
template <int N>
static void sixtap_tiles_mmx(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                             uint8_t* dst, int dst_pitch)
{
    for (int r = 0; r < N; r += 4)
        for (int c = 0; c < N; c += 4)
            mq7_sixtap_predict_mmx(src + r * src_pitch + c, src_pitch, xoffset, yoffset,
                                   dst + r * dst_pitch + c, dst_pitch);
}

void mq7_sixtap_predict16x16_mmx(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                                 uint8_t* dst, int dst_pitch)
{
    sixtap_tiles_mmx<16>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}

void mq7_sixtap_predict8x8_mmx(const uint8_t* src, int src_pitch, int xoffset, int yoffset,
                               uint8_t* dst, int dst_pitch)
{
    sixtap_tiles_mmx<8>(src, src_pitch, xoffset, yoffset, dst, dst_pitch);
}

void mq7_emms()
{
    _mm_empty();
}
