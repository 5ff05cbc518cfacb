/*
 * Copies the parsed coefficients of each macroblock into a caller's array through the decoder's
 * macroblock hook, and gives read access to the grid records and the frame header.
 */
#include "mq7_decoder/mq7_inspect.h"

#include <cstring>

#include "mq7_decoder/mq7_tables.h"

static void record_mb(void* ctx, Mq7Decoder* dec, int mb_row, int mb_col)
{
    Mq7Inspection* insp = (Mq7Inspection*)ctx;
    int n = mb_row * dec->fs.mb_cols + mb_col;
    // n is the raster index: row 2, column 3 of a picture 20 macroblocks wide is record 43.
    if (!insp->mbs || n >= insp->capacity) return;
    Mq7MbCoeffs* out = &insp->mbs[n];
    out->has_y2 = dec->mb.y_mode != MQ7_MB_SUBBLOCKS;
    for (int b = 0; b < 25; b++) {
        std::memcpy(out->qcoeff[b], dec->blocks[b].qcoeff, sizeof out->qcoeff[b]);
        out->eob[b] = dec->blocks[b].eob;
    }
    // Block 24 does not belong to this macroblock, so zeros replace what was copied from it.
    if (!out->has_y2) {
        std::memset(out->qcoeff[24], 0, sizeof out->qcoeff[24]);
        out->eob[24] = 0;
    }
}

void mq7_inspect_attach(Mq7Decoder* dec, Mq7Inspection* insp)
{
    dec->mb_hook = insp ? record_mb : nullptr;
    dec->mb_hook_ctx = insp;
}

const Mq7MbInfo* mq7_inspect_mb_info(const Mq7Decoder* dec, int mb_row, int mb_col)
{
    const Mq7FrameState* fs = &dec->fs;
    if (!fs->mb_info || mb_row < 0 || mb_col < 0 || mb_row >= fs->mb_rows || mb_col >= fs->mb_cols)
        return nullptr;
    return fs->mb_info + mb_row * fs->mb_info_stride + mb_col;
}

const Mq7FrameHeader* mq7_inspect_header(const Mq7Decoder* dec)
{
    return &dec->hdr;
}
