// Block layouts: where each 4x4 block of a macroblock is read in the reference frame and
// written in the new frame.
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_recon.h"

void mq7_block_layout_row(Mq7BlockDesc* b, int stride, uint8_t** base, int pitch, int offset,
                          int which)
{
    if (which == 1) {
        b->dst_base = base;
        b->dst_offset = offset;
        b->dst_pitch = pitch;
        b->mv_stride = stride;
    } else {
        b->ref_base = base;
        b->ref_offset = offset;
        b->ref_pitch = pitch;
    }
}

// Offset and pitch of luma block i (row r, column c) in layout `layout` with luma stride s.
static void luma_place(int layout, int i, int s, int* offset, int* pitch)
{
    int r = i / 4, c = i % 4;
    int field = i >= 8, fr = field ? (i - 8) / 4 : r; // field block row
    int field_offset = (field ? s : 0) + 8 * s * fr + 4 * c;
    switch (layout) {
    case MQ7_LAYOUT_LINES: *pitch = 4, *offset = s * i; break;
    case MQ7_LAYOUT_FIELDS: *pitch = 2 * s, *offset = field_offset; break;
    case MQ7_LAYOUT_LINE_GROUPS: *pitch = 4 * s, *offset = s * r + 4 * c; break;
    case MQ7_LAYOUT_SHEAR_RIGHT: *pitch = s + 1, *offset = 4 * s * r + 4 * r + 4 * c; break;
    case MQ7_LAYOUT_SHEAR_LEFT: *pitch = s - 1, *offset = 4 * s * r - 4 * r + 4 * c; break;
    case MQ7_LAYOUT_FIELDS_SHEAR_RIGHT: *pitch = 2 * s + 1, *offset = field_offset + 4 * fr; break;
    case MQ7_LAYOUT_FIELDS_SHEAR_LEFT: *pitch = 2 * s - 1, *offset = field_offset - 4 * fr; break;
    default: *pitch = s, *offset = 4 * s * r + 4 * c; break;
    }
}

static void chroma_place(int layout, int j, int s, int* offset, int* pitch)
{
    int rj = j / 2, cj = j % 2;
    bool fields = layout == MQ7_LAYOUT_FIELDS || layout == MQ7_LAYOUT_LINE_GROUPS ||
                  layout == MQ7_LAYOUT_FIELDS_SHEAR_RIGHT || layout == MQ7_LAYOUT_FIELDS_SHEAR_LEFT;
    if (fields)
        *pitch = 2 * s, *offset = (rj ? s : 0) + 4 * cj;
    else
        *pitch = s, *offset = 4 * s * rj + 4 * cj;
}

void mq7_block_layout(Mq7Decoder* dec, int layout, int which)
{
    if (layout < 0 || layout >= 8) return;
    const Yv12Buffer* size_rec = layout < 4 ? &dec->dst_frame_rec : &dec->ref_frame_rec;
    int s = size_rec->y_stride, cs = size_rec->uv_stride;
    Yv12Buffer* rec = which == 1 ? &dec->dst_frame_rec : &dec->ref_frame_rec;
    int offset, pitch;
    for (int i = 0; i < 16; i++) {
        luma_place(layout, i, s, &offset, &pitch);
        mq7_block_layout_row(&dec->blocks[i], s, &rec->y, pitch, offset, which);
    }
    for (int j = 0; j < 4; j++) {
        chroma_place(layout, j, cs, &offset, &pitch);
        mq7_block_layout_row(&dec->blocks[16 + j], cs, &rec->u, pitch, offset, which);
        mq7_block_layout_row(&dec->blocks[20 + j], cs, &rec->v, pitch, offset, which);
    }
}

int mq7_mb_dst_layout(const Mq7Decoder* dec)
{
    // Feature-3 entries of a macroblock count only in frames that enable the feature, so a
    // frame without it never inherits an earlier frame's layouts.
    if (!dec->segment_enabled[3] || !dec->mb.segment_present[3]) return MQ7_LAYOUT_RASTER;
    return (int)((dec->segment_values[3][dec->mb.segment_index[3] & 3] & 0xFF) >> 3) & 3;
}

void mq7_setup_mb_blocks(Mq7Decoder* dec)
{
    mq7_init_block_descs(dec);
    if (dec->segment_enabled[3] && dec->mb.segment_present[3]) {
        uint32_t v = dec->segment_values[3][dec->mb.segment_index[3] & 3] & 0xFF;
        mq7_block_layout(dec, (int)(v >> 3) & 3, 1);
        mq7_block_layout(dec, (int)(v & 7), 0);
    } else {
        mq7_block_layout(dec, MQ7_LAYOUT_RASTER, 1);
        mq7_block_layout(dec, MQ7_LAYOUT_RASTER, 0);
    }
}
