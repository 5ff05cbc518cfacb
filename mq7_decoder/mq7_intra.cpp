// Intra prediction from the reconstructed pixels above and left of a macroblock.
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_recon.h"
#include "mq7_decoder/mq7_tables.h"

// Gradient sums run from -255 to 510, so they must saturate here; a bare cast would wrap 260 to 4.
static inline uint8_t clamp255(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One plane of size n x n at src (stride) into pred (rows n bytes apart).
static void predict_plane(const uint8_t* src, int stride, int n, int log2n, uint32_t mode,
                          int has_above, int has_left, uint8_t* pred)
{
    const uint8_t* above = src - stride;
    switch (mode) {
    // DC is the one mode here that consults the availability flags, falling back to 128 when
    // neither neighbour exists. The other modes read the pixels above and left unconditionally, so
    // at frame edges they depend on the border that mq7_init_intra_border fills.
    case MQ7_MB_DC: {
        int value = 128;
        if (has_above || has_left) {
            int sum = 0;
            if (has_above)
                for (int c = 0; c < n; c++) sum += above[c];
            if (has_left)
                for (int r = 0; r < n; r++) sum += src[r * stride - 1];
            // The flags must be exactly 0 or 1, because they are added into the shift. For n = 16
            // both neighbours give shift 5 for 32 pixels, and one gives shift 4 for 16 pixels.
            int shift = log2n - 1 + has_above + has_left;
            // Half the divisor is added to round to nearest: 32 pixels summing to 3216 give (3216
            // + 16) >> 5 = 101.
            value = (sum + (1 << (shift - 1))) >> shift;
        }
        std::memset(pred, value, (size_t)n * n);
        break;
    }
    case MQ7_MB_VERT:
        for (int r = 0; r < n; r++) std::memcpy(pred + r * n, above, (size_t)n);
        break;
    case MQ7_MB_HORIZ:
        for (int r = 0; r < n; r++) std::memset(pred + r * n, src[r * stride - 1], (size_t)n);
        break;
    case MQ7_MB_GRADIENT: {
        // The corner is subtracted once because left and above both contain it. With left 200,
        // above 180 and corner 100 the sum is 280, stored as 255.
        int corner = above[-1];
        for (int r = 0; r < n; r++) {
            int left = src[r * stride - 1];
            for (int c = 0; c < n; c++) pred[r * n + c] = clamp255(left + above[c] - corner);
        }
        break;
    }
    // An unlisted mode writes nothing, so pred keeps its earlier contents.
    default: break;
    }
}

void mq7_predict_intra_16x16(Mq7Decoder* dec)
{
    predict_plane(dec->dst_frame_rec.y, dec->dst_frame_rec.y_stride, 16, 4, dec->mb.y_mode,
                  dec->has_above, dec->has_left, dec->predictor);
}

void mq7_predict_intra_uv(Mq7Decoder* dec)
{
    int stride = dec->dst_frame_rec.uv_stride;
    // The predictor buffer holds 256 luma bytes in rows of 16, then 64 bytes of U at 256 and 64 of
    // V at 320, both in rows of 8.
    predict_plane(dec->dst_frame_rec.u, stride, 8, 3, dec->mb.uv_mode, dec->has_above,
                  dec->has_left, dec->predictor + 256);
    predict_plane(dec->dst_frame_rec.v, stride, 8, 3, dec->mb.uv_mode, dec->has_above,
                  dec->has_left, dec->predictor + 320);
}

static inline uint8_t avg2(int x, int y)
{
    return (uint8_t)((x + y + 1) >> 1);
}
// The weights 1, 2, 1 add up to 4, so three pixel inputs can't exceed 255 and no clamp is needed.
static inline uint8_t avg3(int x, int y, int z)
{
    return (uint8_t)((x + 2 * y + z + 2) >> 2);
}

void mq7_predict_intra_4x4(Mq7BlockDesc* block, uint32_t mode, uint8_t* predictor)
{
    const uint8_t* f = *block->dst_base + block->dst_offset;
    int pitch = block->dst_pitch;
    int a[8], l[4];
    // Eight pixels are read above a four-pixel block: a[4] to a[7] lie above and to the right. For
    // right-column blocks below the top row, mq7_replicate_above_right has to put them in place
    // first.
    for (int k = 0; k < 8; k++) a[k] = f[k - pitch];
    for (int k = 0; k < 4; k++) l[k] = f[k * pitch - 1];
    int q = f[-pitch - 1];
    uint8_t p[4][4];
    switch (mode) {
    case MQ7_SB_DC: {
        // Unlike the DC mode of whole planes, this always averages all eight neighbours and has no
        // availability test.
        int v = (a[0] + a[1] + a[2] + a[3] + l[0] + l[1] + l[2] + l[3] + 4) >> 3;
        std::memset(p, v, sizeof p);
        break;
    }
    case MQ7_SB_GRADIENT:
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) p[r][c] = clamp255(l[r] + a[c] - q);
        break;
    // Each column is smoothed with its neighbours rather than copied, so column 0 needs the corner
    // q and column 3 needs a[4] from the above-right pixels.
    case MQ7_SB_VERT:
        for (int r = 0; r < 4; r++) {
            p[r][0] = avg3(q, a[0], a[1]);
            p[r][1] = avg3(a[0], a[1], a[2]);
            p[r][2] = avg3(a[1], a[2], a[3]);
            p[r][3] = avg3(a[2], a[3], a[4]);
        }
        break;
    case MQ7_SB_HORIZ: {
        // There is no l[4], so the last row counts l[3] again in its place, giving weights 1 and
        // 3.
        uint8_t rows[4] = {avg3(q, l[0], l[1]), avg3(l[0], l[1], l[2]), avg3(l[1], l[2], l[3]),
                           (uint8_t)((l[2] + 3 * l[3] + 2) >> 2)};
        for (int r = 0; r < 4; r++) std::memset(p[r], rows[r], 4);
        break;
    }
    // Values depend only on r + c. The bottom-right pixel, where r + c is 6, would need a[8], so
    // a[7] is counted again instead.
    case MQ7_SB_DOWN_LEFT:
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                p[r][c] = r + c < 6 ? avg3(a[r + c], a[r + c + 1], a[r + c + 2])
                                    : (uint8_t)((a[6] + 3 * a[7] + 2) >> 2);
        break;
    case MQ7_SB_DOWN_RIGHT: {
        // One value per diagonal c - r; written out, since gcc 12 at -O2 mis-vectorises the
        // reversed-index form of this loop.
        uint8_t d[7] = {avg3(l[3], l[2], l[1]), avg3(l[2], l[1], l[0]), avg3(l[1], l[0], q),
                        avg3(l[0], q, a[0]),    avg3(q, a[0], a[1]),    avg3(a[0], a[1], a[2]),
                        avg3(a[1], a[2], a[3])};
        // The index runs from 0 at the bottom-left pixel to 6 at the top-right, with the main
        // diagonal on d[3].
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) p[r][c] = d[3 - r + c];
        break;
    }
    // Rows 2 and 3 are rows 0 and 1 moved right by one pixel, and the left neighbours fill the
    // vacated column 0.
    case MQ7_SB_VERT_RIGHT:
        p[0][0] = p[2][1] = avg2(q, a[0]);
        p[0][1] = p[2][2] = avg2(a[0], a[1]);
        p[0][2] = p[2][3] = avg2(a[1], a[2]);
        p[0][3] = avg2(a[2], a[3]);
        p[1][0] = p[3][1] = avg3(l[0], q, a[0]);
        p[1][1] = p[3][2] = avg3(q, a[0], a[1]);
        p[1][2] = p[3][3] = avg3(a[0], a[1], a[2]);
        p[1][3] = avg3(a[1], a[2], a[3]);
        p[2][0] = avg3(q, l[0], l[1]);
        p[3][0] = avg3(l[0], l[1], l[2]);
        break;
    case MQ7_SB_VERT_LEFT:
        p[0][0] = avg2(a[0], a[1]);
        p[0][1] = p[2][0] = avg2(a[1], a[2]);
        p[0][2] = p[2][1] = avg2(a[2], a[3]);
        p[0][3] = p[2][2] = avg2(a[3], a[4]);
        p[1][0] = avg3(a[0], a[1], a[2]);
        p[1][1] = p[3][0] = avg3(a[1], a[2], a[3]);
        p[1][2] = p[3][1] = avg3(a[2], a[3], a[4]);
        p[1][3] = p[3][2] = avg3(a[3], a[4], a[5]);
        // The last column of rows 2 and 3 leaves the pattern of rows 0 and 1 moved left by one.
        // That pattern would give avg2(a[4], a[5]) here and avg3(a[4], a[5], a[6]) on the next
        // line, so don't fold these into a loop.
        p[2][3] = avg3(a[4], a[5], a[6]);
        p[3][3] = avg3(a[5], a[6], a[7]);
        break;
    // Each row is the row above moved right by two pixels, with two new values from the left
    // column entering at the start.
    case MQ7_SB_HORIZ_DOWN:
        p[0][0] = p[1][2] = avg2(l[0], q);
        p[0][1] = p[1][3] = avg3(l[0], q, a[0]);
        p[0][2] = avg3(q, a[0], a[1]);
        p[0][3] = avg3(a[0], a[1], a[2]);
        p[1][0] = p[2][2] = avg2(l[0], l[1]);
        p[1][1] = p[2][3] = avg3(q, l[0], l[1]);
        p[2][0] = p[3][2] = avg2(l[1], l[2]);
        p[2][1] = p[3][3] = avg3(l[0], l[1], l[2]);
        p[3][0] = avg2(l[2], l[3]);
        p[3][1] = avg3(l[1], l[2], l[3]);
        break;
    // Each row is the row above moved left by two pixels; once the left column runs out, l[3]
    // fills the rest.
    case MQ7_SB_HORIZ_UP:
        p[0][0] = avg2(l[0], l[1]);
        p[0][1] = avg3(l[0], l[1], l[2]);
        p[0][2] = p[1][0] = avg2(l[1], l[2]);
        p[0][3] = p[1][1] = avg3(l[1], l[2], l[3]);
        p[1][2] = p[2][0] = avg2(l[2], l[3]);
        p[1][3] = p[2][1] = (uint8_t)((l[2] + 3 * l[3] + 2) >> 2);
        p[2][2] = p[2][3] = p[3][0] = p[3][1] = p[3][2] = p[3][3] = (uint8_t)l[3];
        break;
    // An unknown mode returns before the copy, since p has not been set.
    default: return;
    }
    for (int r = 0; r < 4; r++) std::memcpy(predictor + 16 * r, p[r], 4);
}

void mq7_replicate_above_right(Mq7Decoder* dec)
{
    const Mq7BlockDesc* b = &dec->blocks[0];
    uint8_t* f = *b->dst_base + b->dst_offset;
    int pitch = b->dst_pitch;
    if (mq7_mb_dst_layout(dec) == MQ7_LAYOUT_FIELDS) {
        int s = pitch / 2;
        const uint8_t* src = f - s + 16;
        std::memcpy(f + 7 * s + 16, src, 4);
        std::memcpy(f + 6 * s + 16, src, 4);
        return;
    }
    uint8_t* src = f + 16 - pitch;
    for (int k = 1; k <= 3; k++) std::memcpy(src + 4 * k * pitch, src, 4);
}

void mq7_predict_intra_4x4_mb(Mq7Decoder* dec)
{
    mq7_replicate_above_right(dec);
    // Prediction and reconstruction alternate block by block, because a block's neighbours are
    // often pixels of earlier blocks in this same macroblock.
    for (int i = 0; i < 16; i++) {
        Mq7BlockDesc* b = &dec->blocks[i];
        mq7_predict_intra_4x4(b, b->sub_mode, b->predictor);
        mq7_recon_block_y(b);
    }
    mq7_recon_uv_blocks(dec);
}

static void border_plane(uint8_t* first, int w, int h, int stride)
{
    // Two lines are set because a field block with doubled pitch reads its above row from line -2.
    // The width covers the corner, w pixels and the four above-right pixels of the last block.
    std::memset(first - 2 * stride - 1, 128, (size_t)w + 5);
    std::memset(first - stride - 1, 128, (size_t)w + 5);
    for (int r = 0; r < h; r++) first[r * stride - 1] = 128;
}

void mq7_init_intra_border(Yv12Buffer* frame)
{
    border_plane(frame->y, frame->y_width, frame->y_height, frame->y_stride);
    border_plane(frame->u, frame->uv_width, frame->uv_height, frame->uv_stride);
    border_plane(frame->v, frame->uv_width, frame->uv_height, frame->uv_stride);
}

// The y, u and v pointers must point just past the last pixel of the macroblock row, as p[-1] is
// the pixel repeated. Luma gets the full border over 16 lines, chroma half of it over 8.
void mq7_extend_row_right(Yv12Buffer* frame, uint8_t* y, uint8_t* u, uint8_t* v)
{
    int border = frame->border, half = frame->border / 2;
    for (int k = 0; k < 16; k++) {
        uint8_t* p = y + k * frame->y_stride;
        std::memset(p, p[-1], (size_t)border);
    }
    for (int k = 0; k < 8; k++) {
        uint8_t *pu = u + k * frame->uv_stride, *pv = v + k * frame->uv_stride;
        std::memset(pu, pu[-1], (size_t)half);
        std::memset(pv, pv[-1], (size_t)half);
    }
}
