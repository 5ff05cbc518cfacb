// The frame header: raw fields from the frame's first bytes, the rest from the first
// partition's boolean decoder, which it starts; a key frame with a new macroblock grid
// re-sizes the instance.
#include <cstring>

#include "mq6_decoder/mq6_alloc.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_pp.h"

namespace {

uint32_t flag(Mq6Decoder* dec)
{
    return mq6_bool_decode(&dec->bool_first, 128);
}

uint32_t literal(Mq6Decoder* dec, int32_t n)
{
    return mq6_bool_read_literal(&dec->bool_first, n);
}

void read_filter_fields(Mq6Decoder* dec, bool key)
{
    if (flag(dec)) {
        dec->filter_mode = 2;
        dec->variance_threshold = literal(dec, 5);
        if (key && dec->version <= 7) dec->variance_threshold <<= 5;
        dec->mv_threshold_bits = (uint8_t)literal(dec, 3);
    } else {
        dec->filter_mode = flag(dec) ? 1 : 0;
    }
}

// out:in of one direction from the coded (R) and display (D) macroblock counts.
void scaling_ratio(uint32_t coded, uint32_t display, uint32_t* out, uint32_t* in)
{
    if (coded >= display) {
        *out = 1, *in = 1;
    } else if (5 * coded >= 4 * display) {
        *out = 5, *in = 4;
    } else if (5 * coded >= 3 * display) {
        *out = 5, *in = 3;
    } else {
        *out = 2, *in = 1;
    }
}

uint32_t output_width(const Mq6Decoder* dec)
{
    return dec->h_out * dec->block_cols * 8 / dec->h_in;
}
uint32_t output_height(const Mq6Decoder* dec)
{
    return dec->v_out * dec->block_rows * 8 / dec->v_in;
}

// Reads the partition offset when it is coded, checks it and starts the first partition.
int start_first_partition(Mq6Decoder* dec, bool key)
{
    bool offset_coded = dec->separate_partition || dec->profile == 0;
    uint32_t start = key ? 2 : 1;
    if (offset_coded) {
        dec->partition_offset = mq6_bits_read(&dec->header_bits, 16);
        start += 2;
        if (dec->partition_offset > dec->frame_size) {
            mq6_log_error("mq6d: partition offset %u outside the frame of %u bytes\n",
                          dec->partition_offset, dec->frame_size);
            return -4;
        }
    }
    uint32_t left = dec->frame_size > start ? dec->frame_size - start : 0;
    mq6_bool_start(&dec->bool_first,
                   dec->frame_data + (dec->frame_size > start ? start : dec->frame_size), left);
    return 0;
}

int resize(Mq6Decoder* dec, uint32_t rows, uint32_t cols)
{
    dec->coded_height = rows * 16;
    dec->coded_width = cols * 16;
    // Until a key frame brings buffers again, the size figures describe none.
    dec->size_valid = 0;
    dec->key_frame_seen = 0;
    if (mq6d_alloc_for_size(dec) != 0) {
        mq6_log_error("mq6d: no buffers for a %ux%u picture\n", dec->coded_width,
                      dec->coded_height);
        return -3;
    }
    mq6d_pp_destroy(dec);
    if (mq6d_pp_create(dec) != 0) {
        mq6_log_error("mq6d: no post-processing state for a %ux%u picture\n", dec->coded_width,
                      dec->coded_height);
        return -3;
    }
    dec->size_valid = 1;
    return 0;
}

// Huffman codes need a partition of their own; reading them from the boolean partition
// would only give garbage.
int check_token_partition(const Mq6Decoder* dec)
{
    if (dec->separate_partition == 0 && dec->profile != 0 && dec->huffman_tokens) {
        mq6_log_error("mq6d: Huffman-coded frame without a token partition\n");
        return MQ6D_HEADER_NO_TOKEN_PARTITION;
    }
    return 0;
}

// The fields a header writes, kept so that a refused header leaves them as they were.
struct HeaderFields {
    uint8_t frame_type, version, profile, filter_mode, mv_threshold_bits, tap_set, pred_loop_filter;
    uint32_t separate_partition, interlaced, partition_offset, display_width, display_height,
        scaling_mode;
    uint32_t h_out, h_in, v_out, v_in, variance_threshold, golden_refresh, huffman_tokens;
};

HeaderFields save_fields(const Mq6Decoder* d)
{
    return {d->frame_type,
            d->version,
            d->profile,
            d->filter_mode,
            d->mv_threshold_bits,
            d->tap_set,
            d->pred_loop_filter,
            d->separate_partition,
            d->interlaced,
            d->partition_offset,
            d->display_width,
            d->display_height,
            d->scaling_mode,
            d->h_out,
            d->h_in,
            d->v_out,
            d->v_in,
            d->variance_threshold,
            d->golden_refresh,
            d->huffman_tokens};
}

void restore_fields(Mq6Decoder* d, const HeaderFields& f)
{
    d->frame_type = f.frame_type;
    d->version = f.version;
    d->profile = f.profile;
    d->filter_mode = f.filter_mode;
    d->mv_threshold_bits = f.mv_threshold_bits;
    d->tap_set = f.tap_set;
    d->pred_loop_filter = f.pred_loop_filter;
    d->separate_partition = f.separate_partition;
    d->interlaced = f.interlaced;
    d->partition_offset = f.partition_offset;
    d->display_width = f.display_width;
    d->display_height = f.display_height;
    d->scaling_mode = f.scaling_mode;
    d->h_out = f.h_out;
    d->h_in = f.h_in;
    d->v_out = f.v_out;
    d->v_in = f.v_in;
    d->variance_threshold = f.variance_threshold;
    d->golden_refresh = f.golden_refresh;
    d->huffman_tokens = f.huffman_tokens;
}

// Every field of a key frame is read and checked before the instance is re-sized, so that a
// refused key frame leaves the buffers and the pictures in them as they were.
int parse_key_fields(Mq6Decoder* dec)
{
    Mq6HeaderBits* hb = &dec->header_bits;
    dec->version = (uint8_t)mq6_bits_read(hb, 5);
    dec->profile = (uint8_t)mq6_bits_read(hb, 2);
    if (dec->version > 8) {
        mq6_log_error("mq6d: bitstream version %u is not supported\n", dec->version);
        return -1;
    }
    dec->interlaced = mq6_bits_read(hb, 1);
    int rc = start_first_partition(dec, true);
    if (rc < 0) return rc;
    uint32_t rows = literal(dec, 8), cols = literal(dec, 8);
    uint32_t display_rows = literal(dec, 8), display_cols = literal(dec, 8);
    dec->scaling_mode = literal(dec, 2);
    if (rows == 0 || cols == 0 || cols * 16 > dec->max_width || rows * 16 > dec->max_height) {
        mq6_log_error("mq6d: key frame of %u x %u macroblocks refused\n", cols, rows);
        return -4;
    }
    if (dec->profile != 0) {
        read_filter_fields(dec, true);
        dec->tap_set = dec->version > 7 ? (uint8_t)literal(dec, 4) : 16;
    }
    dec->huffman_tokens = flag(dec);
    rc = check_token_partition(dec);
    if (rc < 0) return rc;
    if (dec->h_in == 0) dec->h_in = 1;
    if (dec->v_in == 0) dec->v_in = 1;
    uint32_t old_w = output_width(dec), old_h = output_height(dec);
    scaling_ratio(rows, display_rows, &dec->v_out, &dec->v_in);
    scaling_ratio(cols, display_cols, &dec->h_out, &dec->h_in);
    dec->display_width = display_cols * 16;
    dec->display_height = display_rows * 16;
    // The coded size is compared too: a declared size that is no multiple of 16 can give
    // the same block counts as a grid that covers more than its planes.
    if (!dec->size_valid || rows * 2 != dec->block_rows || cols * 2 != dec->block_cols ||
        rows * 16 != dec->coded_height || cols * 16 != dec->coded_width) {
        rc = resize(dec, rows, cols);
        if (rc < 0) return rc;
    }
    mq6d_pp_set_interlaced(dec->pp_state, (int32_t)dec->interlaced);
    if (dec->interlaced) mq6d_pp_set_deinterlace(dec->pp_state, (int32_t)dec->deinterlace);
    if ((output_width(dec) != old_w || output_height(dec) != old_h) && dec->scaled_frame)
        yv12_blank_frame_buffer(dec->scaled_frame);
    return 0;
}

int parse_inter_fields(Mq6Decoder* dec)
{
    int rc = start_first_partition(dec, false);
    if (rc < 0) return rc;
    dec->golden_refresh = flag(dec);
    if (dec->profile == 0) return 0;
    dec->pred_loop_filter = flag(dec) ? (uint8_t)(2 + flag(dec)) : 0;
    if (dec->version <= 7) {
        dec->tap_set = 16;
    } else if (flag(dec)) {
        read_filter_fields(dec, false);
        dec->tap_set = (uint8_t)literal(dec, 4);
    }
    return 0;
}

int parse_fields(Mq6Decoder* dec)
{
    if (dec->frame_type == 0) return parse_key_fields(dec);
    int rc = parse_inter_fields(dec);
    if (rc < 0) return rc;
    dec->huffman_tokens = flag(dec);
    return check_token_partition(dec);
}

} // namespace

int mq6d_parse_frame_header(Mq6Decoder* dec)
{
    Mq6HeaderBits* hb = &dec->header_bits;
    HeaderFields before = save_fields(dec);
    dec->frame_type = (uint8_t)mq6_bits_read(hb, 1);
    uint32_t q_index = mq6_bits_read(hb, 6);
    dec->separate_partition = mq6_bits_read(hb, 1);
    int rc = parse_fields(dec);
    if (rc < 0) {
        // Later frames must not be read with what a refused header said.
        restore_fields(dec, before);
        return rc;
    }
    dec->quant->q_index = q_index;
    mq6d_update_dequant(dec->quant, dec->version);
    return 0;
}
