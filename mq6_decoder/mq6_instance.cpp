/*
 * Creates, configures and tears down a decoder and runs frames through it. mq6d_start builds the
 * state with mq6d_create, and mq6d_stop releases it and clears the caller's pointer. Each
 * mq6d_decode_frame call parses the header, chooses where the tokens are read from, decodes the
 * macroblocks into the new frame and swaps that frame into the role of last frame. Inter frames
 * are refused until key_frame_seen and size_valid are both set, so a stream has to begin with a
 * key frame.
 */
#include <cstdio>
#include <cstring>
#include <utility>

#include "mq6_decoder/mq6_alloc.h"
#include "mq6_decoder/mq6_clock.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_mbloop.h"
#include "mq6_decoder/mq6_pp.h"
#include "mq6_decoder/mq6_slots.h"
#include "zel_util/zel_mem.h"

// Rises by one for every frame decoded to the end, over all decoders in the process, not just for
// bad ones.
uint32_t mq6_badframes_counter;

void mq6d_set_block_size(Mq6Decoder* dec)
{
    dec->block_width = 8;
    dec->block_height = 8;
}

Mq6Decoder* mq6d_create()
{
    Mq6Decoder* dec = (Mq6Decoder*)zel_memalign(32, (uint32_t)sizeof(Mq6Decoder));
    if (!dec) return nullptr;
    // Zeroing leaves key_frame_seen and size_valid clear and the bad-frames folder empty, which
    // the later checks depend on.
    std::memset(dec, 0, sizeof *dec);
    mq6d_set_block_size(dec);
    if (mq6d_alloc_block_buffers(dec) < 0) {
        zel_free(dec);
        return nullptr;
    }
    dec->cpu_budget = 70;
    return dec;
}

// Makes no call to free the macroblock arrays or frame buffers, so a decoder that has them must
// release them first, as mq6d_stop does.
void mq6d_destroy(Mq6Decoder** pp)
{
    if (!pp || !*pp) return;
    Mq6Decoder* dec = *pp;
    mq6d_free_block_buffers(dec);
    mq6d_free_quant(&dec->quant);
    mq6d_pp_destroy(dec);
    zel_free(dec);
    *pp = nullptr;
}

int mq6d_start(Mq6Decoder** pp, int32_t width, int32_t height)
{
    *pp = nullptr;
    if (!mq6d_slots_ready()) {
        mq6_log_error("mq6d: start before the decoder's global set-up\n");
        return -1;
    }
    if (width < 0 || height < 0 || width > MQ6_MAX_WIDTH || height > MQ6_MAX_HEIGHT) {
        mq6_log_error("mq6d: declared size %dx%d refused\n", width, height);
        return -2;
    }
    Mq6Decoder* dec = mq6d_create();
    if (!dec) return -1;
    dec->requested_width = dec->coded_width = (uint32_t)width;
    dec->requested_height = dec->coded_height = (uint32_t)height;
    dec->quant = mq6d_alloc_quant();
    dec->cpu_mhz = mq6_cpu_mhz;
    dec->max_width = MQ6_MAX_WIDTH;
    dec->max_height = MQ6_MAX_HEIGHT;
    // A stream that declares no size gets its buffers from its first key frame.
    if (dec->quant && (width == 0 || height == 0)) {
        // size_valid stays 0 on this path, so refuse_inter turns inter frames away for now.
        dec->quant->last_q_index = -1;
        *pp = dec;
        return 0;
    }
    if (!dec->quant || mq6d_alloc_for_size(dec) != 0) {
        mq6_log_error("mq6d: no buffers for a %dx%d picture\n", width, height);
        mq6d_destroy(&dec);
        return -2;
    }
    mq6d_pp_destroy(dec);
    if (mq6d_pp_create(dec) != 0) {
        mq6_log_error("mq6d: no post-processing state\n");
        mq6d_free_mb_arrays(dec);
        mq6d_free_frame_buffers(dec);
        mq6d_destroy(&dec);
        return -3;
    }
    dec->quant->last_q_index = -1;
    dec->size_valid = 1;
    mq6d_set_block_size(dec);
    *pp = dec;
    return 0;
}

int mq6d_stop(Mq6Decoder** pp)
{
    if (!pp || !*pp) return 0;
    Mq6Decoder* dec = *pp;
    mq6d_free_quant(&dec->quant);
    mq6d_free_mb_arrays(dec);
    mq6d_free_frame_buffers(dec);
    mq6d_destroy(pp);
    return 0;
}

int mq6d_has_picture(const Mq6Decoder* dec)
{
    return dec && dec->key_frame_seen && dec->size_valid && dec->last_frame &&
                   dec->last_frame->allocation
               ? 1
               : 0;
}

void mq6d_set_max_size(Mq6Decoder* dec, uint32_t width, uint32_t height)
{
    dec->max_width = width < (uint32_t)MQ6_MAX_WIDTH ? width : (uint32_t)MQ6_MAX_WIDTH;
    dec->max_height = height < (uint32_t)MQ6_MAX_HEIGHT ? height : (uint32_t)MQ6_MAX_HEIGHT;
}

void mq6d_set_badframes_folder(Mq6Decoder* dec, const char* folder)
{
    // Emptied first, so a null or overlong name switches the bad-frame notes off instead of
    // leaving a truncated path.
    dec->badframes_folder[0] = 0;
    if (folder && std::strlen(folder) + 1 < sizeof dec->badframes_folder)
        std::strcpy(dec->badframes_folder, folder);
}

namespace {

void note_bad_frame(Mq6Decoder* dec)
{
    if (!dec->badframes_folder[0]) return;
    char path[MQ6_BADFRAMES_FOLDER_MAX + 32];
    std::snprintf(path, sizeof path, "%s/badframes.stt", dec->badframes_folder);
    FILE* f = std::fopen(path, "a");
    if (!f) return;
    // The counter is printed before its increment, so the first frame of the process is number 0.
    std::fprintf(f, "%8d %8d %8d \n", (int)mq6_badframes_counter, (int)dec->bool_first.position,
                 (int)dec->frame_size);
    std::fclose(f);
}

// Peeks at the frame-type bit, so that a refused inter frame changes nothing.
int refuse_inter(const Mq6Decoder* dec, const uint8_t* data)
{
    // A set top bit marks an inter frame. Reading data[0] relies on the caller having rejected
    // size 0.
    if ((data[0] & 0x80) && (!dec->key_frame_seen || !dec->size_valid)) {
        mq6_log_error("mq6d: inter frame before the first key frame\n");
        return MQ6D_ERR_NO_KEY_FRAME;
    }
    return 0;
}

} // namespace

int mq6d_decode_frame(Mq6Decoder* dec, const uint8_t* data, uint32_t size)
{
    if (!dec || !data || size == 0) {
        mq6_log_error("mq6d: no frame data\n");
        return MQ6D_ERR_FORMAT;
    }
    int rc = refuse_inter(dec, data);
    if (rc < 0) return rc;
    uint32_t t0;
    mq6d_read_tsc(&t0);
    dec->frame_size = size;
    dec->frame_data = data;
    mq6_bits_start(&dec->header_bits, data, size);
    rc = mq6d_parse_frame_header(dec);
    if (rc == MQ6D_HEADER_NO_TOKEN_PARTITION) return MQ6D_ERR_UNSUPPORTED;
    if (rc < 0) return MQ6D_ERR_HEADER;
    if (dec->separate_partition == 0 && dec->profile != 0) {
        // The tokens continue in the partition that holds the modes, so both advance one shared
        // reader.
        dec->token_reader = &dec->bool_first;
    } else if (dec->huffman_tokens) {
        // Bits left over from an earlier frame would corrupt the first code, so the window starts
        // empty.
        dec->huff_reader.bits_left = 0;
        dec->huff_reader.window = 0;
        dec->huff_reader.ptr = data + dec->partition_offset;
        dec->huff_reader.end = data + size;
    } else {
        dec->token_reader = &dec->bool_second;
        mq6_bool_start(&dec->bool_second, data + dec->partition_offset,
                       size - dec->partition_offset);
    }
    mq6d_decode_mb_rows(dec);
    // Base and frame swap as a pair. From here last_frame is the picture just decoded, which is
    // why the borders and the golden copy work on it.
    std::swap(dec->new_base, dec->last_base);
    std::swap(dec->new_frame, dec->last_frame);
    yv12_extend_borders(dec->last_frame);
    if (dec->frame_type == 0 || dec->golden_refresh)
        yv12_copy_frame(dec->last_frame, dec->golden_frame);
    mq6d_clear_mmx_state();
    uint32_t q = dec->quant->q_index;
    // A running average that gives the new value a quarter of the weight: q 40 with an average of
    // 20 gives (40 + 2 + 60) >> 2 = 25. Key frames restart it.
    dec->avg_q = dec->frame_type == 0 ? q : (q + 2 + 3 * dec->avg_q) >> 2;
    if (dec->frame_type == 0) dec->key_frame_seen = 1;
    uint32_t t1;
    mq6d_read_tsc(&t1);
    // Without a measured clock the time is unknown; 0 says so.
    dec->decode_us = dec->cpu_mhz ? (t1 - t0) / dec->cpu_mhz : 0;
    // Zero stands for no average yet. After that a new time counts one eighth: 800 and a new 1600
    // give 900.
    dec->decode_avg_us =
        dec->decode_avg_us == 0 ? dec->decode_us : (7 * dec->decode_avg_us + dec->decode_us) >> 3;
    if (dec->bool_first.position > dec->frame_size) note_bad_frame(dec);
    mq6_badframes_counter++;
    return MQ6D_OK;
}
