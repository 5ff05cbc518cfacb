// Frame tag, frame header and the macroblock loop.
#include <cstring>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_entropy.h"
#include "mq7_decoder/mq7_log.h"
#include "mq7_decoder/mq7_recon.h"
#include "mq7_decoder/mq7_tables.h"

// Width of each feature's per-segment value. Feature 2 has none: its presence flag in a macroblock
// is the whole message, which mq7_update_golden_mbs acts on.
static const int segment_value_bits[4] = {7, 6, 0, 8};

// Sets all four features anew for each frame, so nothing carries over from the frame before.
// Whatever the stream leaves out keeps the defaults written first: value 0 and probability 255.
static void read_segment_features(Mq7Decoder* dec, Mq7BoolDecoder* bd)
{
    for (int f = 0; f < 4; f++) {
        std::memset(dec->segment_values[f], 0, sizeof dec->segment_values[f]);
        std::memset(dec->segment_tree_probs[f], 255, sizeof dec->segment_tree_probs[f]);
        if (!mq7_bool_read(bd, 128)) {
            dec->segment_enabled[f] = 0;
            dec->segment_present_prob[f] = 255;
            continue;
        }
        dec->segment_enabled[f] = 1;
        dec->segment_present_prob[f] = (uint8_t)mq7_bool_read_literal(bd, 8);
        for (int k = 0; k < 3; k++)
            if (mq7_bool_read(bd, 128))
                dec->segment_tree_probs[f][k] = (uint8_t)mq7_bool_read_literal(bd, 8);
        int bits = segment_value_bits[f];
        if (bits)
            for (int k = 0; k < 4; k++)
                if (mq7_bool_read(bd, 128))
                    dec->segment_values[f][k] = mq7_bool_read_literal(bd, bits);
    }
}

// Column 0 of q_factors holds the frame's own quantisers, columns 1 to 4 those of the four segment
// values.
static void set_q_column(Mq7FrameState* fs, int col, int y1dc, int y1ac, int y2dc, int y2ac,
                         int uvdc, int uvac)
{
    fs->q_factors[0][col] = mq7_q_y1_dc(y1dc);
    fs->q_factors[1][col] = mq7_q_y1_ac(y1ac);
    fs->q_factors[2][col] = mq7_q_y2_dc(y2dc);
    fs->q_factors[3][col] = mq7_q_y2_ac(y2ac);
    fs->q_factors[4][col] = mq7_q_uv_dc(uvdc);
    fs->q_factors[5][col] = mq7_q_uv_ac(uvac);
}

// Must follow read_segment_features, whose feature 0 values serve as indices here. The five
// optional indices fall back to q_index and affect column 0 alone. With q_index 40 and just the
// first override sent as 30, column 0 uses 30 for y1dc and 40 for the rest. A segment column uses
// one index for all six factors.
static void read_quantisers(Mq7Decoder* dec, Mq7BoolDecoder* bd)
{
    Mq7FrameState* fs = &dec->fs;
    Mq7FrameHeader* hdr = &dec->hdr;
    fs->q_index = (int)mq7_bool_read_literal(bd, 7);
    for (int i = 0; i < 5; i++) {
        hdr->q_update[i] = mq7_bool_read(bd, 128);
        hdr->q_indices[i] = hdr->q_update[i] ? (int)mq7_bool_read_literal(bd, 7) : fs->q_index;
    }
    const int* q = hdr->q_indices;
    set_q_column(fs, 0, q[0], fs->q_index, q[1], q[2], q[3], q[4]);
    for (int s = 0; s < 4; s++) {
        int index = dec->segment_enabled[0] ? (int)dec->segment_values[0][s] : fs->q_index;
        set_q_column(fs, 1 + s, index, index, index, index, index, index);
    }
    // Runs last because it needs every column of q_factors filled in.
    mq7d_build_dequant(dec);
}

// Without the flag, dec->scan keeps the order set by an earlier frame, at the latest until the
// next key frame resets it. Position 0 is not sent and its entry is not rewritten. Values are
// zigzag positions, not raster ones: a 5 read for p = 3 stores mq7_zigzag[5] in scan[3]. Block 24
// uses the plain zigzag in any case.
static void read_scan(Mq7Decoder* dec, Mq7BoolDecoder* bd)
{
    dec->hdr.custom_scan = mq7_bool_read(bd, 128);
    if (dec->hdr.custom_scan) {
        dec->hdr.scan_values[0] = 0;
        for (int p = 1; p < 16; p++) {
            int v = (int)mq7_bool_read_literal(bd, 4);
            dec->hdr.scan_values[p] = (uint8_t)v;
            dec->scan[p] = mq7_zigzag[v];
        }
    }
    dec->blocks[24].scan = mq7_zigzag;
    for (int i = 0; i < 24; i++) dec->blocks[i].scan = dec->scan;
}

// Each flag is read with a probability of its own from the table. A new value overwrites the old
// one in place and so stays in force for later frames, until a key frame restores the defaults.
static void read_coef_updates(Mq7FrameState* fs, Mq7BoolDecoder* bd)
{
    for (int t = 0; t < 4; t++)
        for (int b = 0; b < 8; b++)
            for (int c = 0; c < 3; c++)
                for (int k = 0; k < 11; k++)
                    if (mq7_bool_read(bd, mq7_coef_update_probs[t][b][c][k]))
                        fs->coef_probs[t][b][c][k] = (uint8_t)mq7_bool_read_literal(bd, 8);
}

// Reads and checks the key frame's picture size; reallocates on a change.
static int read_picture_size(Mq7Decoder* dec, Mq7BoolDecoder* bd)
{
    Mq7FrameState* fs = &dec->fs;
    uint32_t width = mq7_bool_read_literal(bd, 12);
    uint32_t height = mq7_bool_read_literal(bd, 12);
    uint32_t hscale = mq7_bool_read_literal(bd, 2);
    uint32_t vscale = mq7_bool_read_literal(bd, 2);
    if (width == 0 || height == 0 || width > MQ7_MAX_WIDTH || height > MQ7_MAX_HEIGHT) {
        mq7_log_error("mq7d: key frame with picture size %ux%u refused\n", width, height);
        return MQ7D_ERR_FORMAT;
    }
    // A missing mb_info_alloc forces allocation even at an unchanged size, which covers the first
    // key frame. At the same size the buffers are reused.
    if (width != fs->width || height != fs->height || !fs->mb_info_alloc) {
        int rc = mq7_alloc_frame_buffers(fs, (int)width, (int)height);
        if (rc < 0) {
            // No buffers remain, so a later inter frame is refused until a key frame succeeds.
            fs->width = fs->height = 0;
            mq7_log_error("mq7d: no memory for %ux%u frame buffers\n", width, height);
            return rc;
        }
    }
    fs->width = width;
    fs->height = height;
    fs->hscale = hscale;
    fs->vscale = vscale;
    return MQ7D_OK;
}

// Undoes what earlier frames adapted. It has to run before the rest of the header is parsed, since
// read_scan and read_coef_updates change the very tables restored here.
static void reset_stream_state(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    std::memcpy(fs->mv_probs, mq7_default_mv_probs, sizeof fs->mv_probs);
    mq7_init_mode_probs(fs);
    std::memset(dec->y2_dc_pred, 0, sizeof dec->y2_dc_pred);
    std::memcpy(dec->scan, mq7_zigzag, sizeof dec->scan);
    mq7_init_coef_probs(fs);
    mq7_init_kf_bmode_probs(fs->kf_bmode_probs);
}

// Moves just the plane pointers; the strides in rec must already be those of a frame of the same
// layout. Row 2, column 3 lies 32 lines down and 48 pixels right in luma, 16 and 24 in chroma.
static void set_mb_planes(Yv12Buffer* rec, const Yv12Buffer* frame, int r, int c)
{
    rec->y = frame->y + 16 * r * frame->y_stride + 16 * c;
    rec->u = frame->u + 8 * r * frame->uv_stride + 8 * c;
    rec->v = frame->v + 8 * r * frame->uv_stride + 8 * c;
}

// Takes fresh copies of the buffer descriptors for every frame, because mq7d_finish_frame
// exchanges the plane pointers of last and new_frame.
void mq7d_begin_macroblocks(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    dec->ref_frame_rec = fs->last;
    dec->dst_frame_rec = fs->new_frame;
    mq7_init_intra_border(&fs->new_frame);
    mq7_setup_mb_blocks(dec);
}

// A copy of the whole record compiles to a string instruction, slow to start; pieces of at
// most 128 bytes compile to vector moves.
static inline void copy_mb_record(Mq7MbInfo* dst, const Mq7MbInfo* src)
{
    constexpr size_t n = sizeof(Mq7MbInfo);
    static_assert(n > 256 && n <= 384, "three pieces cover the record");
    char* d = (char*)dst;
    const char* s = (const char*)src;
    std::memcpy(d, s, 128);
    std::memcpy(d + 128, s + 128, 128);
    // The last piece is 1 to 128 bytes long, as the assertion guarantees.
    std::memcpy(d + 256, s + 256, n - 256);
}

void mq7d_prepare_mb(Mq7Decoder* dec, int r, int c)
{
    Mq7FrameState* fs = &dec->fs;
    dec->cur_mb_info = fs->mb_info + r * fs->mb_info_stride + c;
    set_mb_planes(&dec->dst_frame_rec, &fs->new_frame, r, c);
    dec->has_above = r > 0;
    dec->has_left = c > 0;
    // The fields are read from the grid record, not from the copy just made of it: reading
    // back a block copy before its stores have drained stalls the processor.
    const Mq7MbInfo* mi = dec->cur_mb_info;
    // The modes of the whole frame were read before its first macroblock, so the records
    // have left the cache by now: ask for the next one while this one is worked on.
    for (size_t at = 0; at < sizeof *mi; at += 64) __builtin_prefetch((const char*)(mi + 1) + at);
    copy_mb_record(&dec->mb, mi);
    // The block vectors must be in place before mq7_build_uv_mvs below, which derives the chroma
    // vectors from them.
    for (int i = 0; i < 16; i++) {
        dec->blocks[i].sub_mode = mi->blocks[i].mode;
        dec->blocks[i].mv = mi->blocks[i].mv;
    }
    // Reference 2 selects golden; any other value, intra macroblocks included, points at last.
    set_mb_planes(&dec->ref_frame_rec, mi->ref_frame == 2 ? &fs->golden : &fs->last, r, c);
    // With feature 3 on, the set-up done once in mq7d_begin_macroblocks is repeated for each
    // macroblock, after dec->mb has received its record.
    if (dec->segment_enabled[3]) mq7_setup_mb_blocks(dec);
    mq7_build_uv_mvs(dec);
}

void mq7d_reconstruct_current_mb(Mq7Decoder* dec)
{
    mq7d_set_mb_dequant(dec);
    mq7d_dequant_idct_mb(dec);
    mq7d_predict_reconstruct_mb(dec);
}

// Call it before the next mq7d_prepare_mb: dst_frame_rec still points at the row's last
// macroblock, so 16 luma or 8 chroma pixels further is the first column past the right edge.
void mq7d_end_mb_row(Mq7Decoder* dec)
{
    mq7_extend_row_right(&dec->dst_frame_rec, dec->dst_frame_rec.y + 16, dec->dst_frame_rec.u + 8,
                         dec->dst_frame_rec.v + 8);
}

static void decode_macroblocks(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    // A macroblock owns 16, 8, 8 and 4 bytes of these rows, that is 4, 2, 2 and 1 entries of 32
    // bits, the steps by which the pointers advance below.
    std::memset(fs->above_ctx_y_row, 0, (size_t)fs->mb_cols * 16);
    std::memset(fs->above_ctx_u_row, 0, (size_t)fs->mb_cols * 8);
    std::memset(fs->above_ctx_v_row, 0, (size_t)fs->mb_cols * 8);
    std::memset(fs->above_ctx_y2_row, 0, (size_t)fs->mb_cols * 4);
    std::memset(fs->left_ctx_store, 0, sizeof fs->left_ctx_store);
    for (int r = 0; r < fs->mb_rows; r++) {
        // Only the pointers go back to the start of the row; the contents stay, as they describe
        // the macroblocks above.
        dec->above_ctx_y = fs->above_ctx_y_row;
        dec->above_ctx_u = fs->above_ctx_u_row;
        dec->above_ctx_v = fs->above_ctx_v_row;
        dec->above_ctx_y2 = fs->above_ctx_y2_row;
        for (int c = 0; c < fs->mb_cols; c++) {
            mq7d_prepare_mb(dec, r, c);
            mq7d_decode_mb_tokens(dec);
            // The hook sits between parsing and reconstruction, so it sees the coefficients as
            // read, before they are dequantised.
            if (dec->mb_hook) dec->mb_hook(dec->mb_hook_ctx, dec, r, c);
            mq7d_reconstruct_current_mb(dec);
            dec->above_ctx_y += 4;
            dec->above_ctx_u += 2;
            dec->above_ctx_v += 2;
            dec->above_ctx_y2 += 1;
        }
        mq7d_end_mb_row(dec);
    }
}

int mq7d_decode_frame_data(Mq7Decoder* dec)
{
    Mq7FrameState* fs = &dec->fs;
    const uint8_t* data = dec->frame_data;
    uint32_t length = dec->frame_length;
    if (length < 4) {
        mq7_log_error("mq7d: frame of %u bytes is shorter than its tag\n", length);
        return MQ7D_ERR_FORMAT;
    }
    // The tag is little-endian: bit 0 is the frame type, 0 for a key frame, and bits 4 to 23 are
    // the size of the first partition. Bytes 40 06 00 00 in hex give 0x640, a key frame with a
    // partition of 100 bytes. The token partition takes everything after it.
    uint32_t tag = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 |
                   (uint32_t)data[3] << 24;
    uint32_t frame_type = tag & 1;
    uint32_t size = (tag >> 4) & 0xFFFFF;
    if (size > length - 4) {
        mq7_log_error("mq7d: first partition of %u bytes exceeds the %u-byte frame\n", size,
                      length);
        return MQ7D_ERR_FORMAT;
    }
    if (frame_type == 1 && !fs->mb_info_alloc) {
        mq7_log_error("mq7d: inter frame before the first key frame refused\n");
        return MQ7D_ERR_NO_KEY_FRAME;
    }
    // The refusals above come before this, so they leave the previous frame's header readable.
    std::memset(&dec->hdr, 0, sizeof dec->hdr);
    dec->hdr.first_partition_size = size;
    Mq7BoolDecoder* bd = &dec->bool_modes;
    mq7_bool_start(bd, data + 4, (int)size);
    mq7_bool_start(&dec->bool_tokens, data + 4 + size, (int)(length - 4 - size));

    if (frame_type == 0) {
        int rc = read_picture_size(dec, bd);
        if (rc < 0) return rc;
        reset_stream_state(dec);
    }
    // These pointers are taken after read_picture_size, which may have replaced the buffers.
    fs->frame_type = frame_type;
    dec->left_ctx = fs->left_ctx_store;
    dec->cur_mb_info = fs->mb_info;
    dec->is_inter = (int)frame_type;
    dec->mb_info_stride = fs->mb_info_stride;

    // All header fields come from one bool decoder, so the order of the reads from here on is the
    // stream format and cannot be changed.
    read_segment_features(dec, bd);
    read_quantisers(dec, bd);
    fs->golden_refresh = frame_type == 0 ? 1 : mq7_bool_read(bd, 128);
    fs->fade = mq7_bool_read(bd, 128);
    // The 8 bits are taken as signed, so 0xF0 means -16. The fade changes last itself and must be
    // done before any macroblock is predicted from it.
    fs->fade_alpha = fs->fade ? (int8_t)mq7_bool_read_literal(bd, 8) : 0;
    fs->fade_beta = fs->fade ? (int8_t)mq7_bool_read_literal(bd, 8) : 0;
    if (fs->fade) mq7_fade_reference(fs, fs->fade_alpha, fs->fade_beta);
    fs->filter_type = mq7_bool_read(bd, 128);
    read_scan(dec, bd);
    fs->filter_level = (int)mq7_bool_read_literal(bd, 6);
    fs->sharpness = (int)mq7_bool_read_literal(bd, 3);
    read_coef_updates(fs, bd);

    mq7d_begin_macroblocks(dec);
    // Modes of the whole frame are parsed first; decode_macroblocks then finds them in the grid
    // records.
    if (frame_type == 0)
        mq7d_read_kf_modes(dec);
    else
        mq7d_read_inter_modes(dec);
    decode_macroblocks(dec);
    return MQ7D_OK;
}
