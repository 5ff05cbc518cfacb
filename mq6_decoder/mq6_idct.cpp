/*
 * Turns a block's quantised levels into 64 residual values by dequantising them and applying an
 * 8x8 inverse DCT. Separate entry points handle DC alone, the first ten zigzag positions and the
 * full block; the latter two share one row-then-column routine. Factor 0 scales the DC level and
 * factor 1 the others.
 */
#include "mq6_decoder/mq6_idct.h"

#include <cstring>

#include "mq6_decoder/mq6_tables.h"

namespace {

// (c x x) >> 16 with the product wrapping in 32 bits, as the transform's integer
// arithmetic defines it; formed unsigned so the wrap is not signed overflow.
inline int32_t mul16(int32_t c, int32_t x)
{
    return (int32_t)((uint32_t)c * (uint32_t)x) >> 16;
}

// cos(k * pi / 16) scaled by 65536 and rounded; C4 is 0.70711 * 65536 = 46341.
enum { C1 = 64277, C2 = 60547, C3 = 54491, C4 = 46341, C5 = 36410, C6 = 25080, C7 = 12785 };

// Inputs 1, 3, 5 and 7 form the odd half, 0, 2, 4 and 6 the even half, and the last lines add and
// subtract the two. x[0] = 100 alone gives 70 in all eight outputs.
void idct_1d(const int32_t x[8], int32_t y[8])
{
    int32_t a = mul16(C1, x[1]) + mul16(C7, x[7]);
    int32_t b = mul16(C7, x[1]) - mul16(C1, x[7]);
    int32_t c = mul16(C3, x[3]) + mul16(C5, x[5]);
    int32_t d = mul16(C3, x[5]) - mul16(C5, x[3]);
    int32_t ad = mul16(C4, a - c);
    int32_t bd = mul16(C4, b - d);
    int32_t cd = a + c;
    int32_t dd = b + d;
    int32_t e = mul16(C4, x[0] + x[4]);
    int32_t f = mul16(C4, x[0] - x[4]);
    int32_t g = mul16(C2, x[2]) + mul16(C6, x[6]);
    int32_t h = mul16(C6, x[2]) - mul16(C2, x[6]);
    int32_t ed = e - g;
    int32_t gd = e + g;
    int32_t add = f + ad;
    int32_t fd = f - ad;
    int32_t bdd = bd - h;
    int32_t hd = bd + h;
    y[0] = gd + cd;
    y[7] = gd - cd;
    y[1] = add + hd;
    y[2] = add - hd;
    y[3] = ed + dd;
    y[4] = ed - dd;
    y[5] = fd + bdd;
    y[6] = fd - bdd;
}

// Rows first, then columns; rows and columns whose inputs are all zero stay zero.
void idct_rows_columns(int16_t w[64], int rows, int16_t* residual)
{
    int32_t x[8], y[8];
    for (int r = 0; r < rows; r++) {
        int16_t* row = w + 8 * r;
        bool any = false;
        for (int i = 0; i < 8; i++) {
            x[i] = row[i];
            any |= row[i] != 0;
        }
        if (!any) continue;
        idct_1d(x, y);
        for (int i = 0; i < 8; i++) row[i] = (int16_t)y[i];
    }
    for (int c = 0; c < 8; c++) {
        bool any = false;
        for (int i = 0; i < 8; i++) {
            x[i] = w[8 * i + c];
            any |= x[i] != 0;
        }
        if (!any) {
            // Nothing clears residual beforehand, so a zero column still has to be written.
            for (int i = 0; i < 8; i++) residual[8 * i + c] = 0;
            continue;
        }
        idct_1d(x, y);
        // Each pass scales a DC level by about 0.7071, together a half; the rounded shift by 4
        // makes that 1/32, in line with the DC routine's shift by 5.
        for (int i = 0; i < 8; i++) residual[8 * i + c] = (int16_t)((y[i] + 8) >> 4);
    }
}

inline int16_t dequantise(int16_t level, uint16_t factor)
{
    // Only the low 16 bits are kept: 2000 * 40 = 80000 becomes 14464.
    return (int16_t)(uint16_t)((uint32_t)(int32_t)level * factor);
}

} // namespace

void mq6d_idct_dc_c(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    int16_t r = (int16_t)(((int32_t)coefs[0] * (int32_t)factors[0] + 15) >> 5);
    for (int i = 0; i < 64; i++) residual[i] = r;
}

void mq6d_idct10_c(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    // Zigzag indices 0..9 in raster positions.
    static const uint8_t first_ten[10] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
    int16_t w[64];
    std::memset(w, 0, sizeof w);
    w[0] = dequantise(coefs[0], factors[0]);
    for (int i = 1; i < 10; i++) w[first_ten[i]] = dequantise(coefs[first_ten[i]], factors[1]);
    // The highest of the ten positions is 24, in row 3, so rows 4 to 7 are zero and need no row
    // pass.
    idct_rows_columns(w, 4, residual);
}

void mq6d_idct_full_c(const int16_t* coefs, const uint16_t* factors, int16_t* residual)
{
    int16_t w[64];
    w[0] = dequantise(coefs[0], factors[0]);
    for (int i = 1; i < 64; i++) w[i] = dequantise(coefs[i], factors[1]);
    idct_rows_columns(w, 8, residual);
}

void mq6d_build_idct_order_c(Mq6QuantRecord* q)
{
    q->order = mq6_zigzag;
}
