// Read-back of what the parser found, for tests and tools; the player never uses it.
#pragma once

#include <cstdint>

#include "mq7_decoder/mq7_decoder.h"

// The token partition's result for one macroblock.
struct Mq7MbCoeffs {
    int16_t qcoeff[25][16]; // transform order within each block
    int32_t eob[25];
    uint8_t has_y2; // block 24 was read (every macroblock but the 4x4-mode ones)
};

struct Mq7Inspection {
    Mq7MbCoeffs* mbs; // mb_rows x mb_cols records in raster order, owned by the caller
    int capacity;     // records available; macroblocks beyond it are not recorded
};

// Records every later frame's coefficients into *insp; NULL stops recording.
void mq7_inspect_attach(Mq7Decoder* dec, Mq7Inspection* insp);
// The grid record of a macroblock of the last parsed frame, NULL outside the picture.
const Mq7MbInfo* mq7_inspect_mb_info(const Mq7Decoder* dec, int mb_row, int mb_col);
const Mq7FrameHeader* mq7_inspect_header(const Mq7Decoder* dec);
