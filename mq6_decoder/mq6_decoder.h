// MQ6 decoder instance and its frame entry points.
//
// The process-wide routine slots and tables must exist first: mq6d_global_init() runs at
// registration (mq6_slots.h). A caller then starts an instance for the stream's declared
// size (mq6d_start), hands it one compressed frame at a time (mq6d_decode_frame) and
// stops it (mq6d_stop). After each decoded frame `last_frame` holds the picture, bottom
// row first; `golden_frame` is refreshed on key frames and on frames that ask for it.
//
// What this decoder refuses, each with a negative result and a log line: frames whose
// header is bad (version above 8, macroblock counts of 0, a partition beyond the frame,
// buffers that cannot be made for a new size), inter frames before the first key frame,
// and Huffman-coded frames without a token partition.
#pragma once

#include <cstdint>

#include "decoder_framework/yv12_buffer.h"
#include "mq6_decoder/mq6_bool.h"
#include "mq6_decoder/mq6_quant.h"

enum {
    MQ6D_OK = 0,
    MQ6D_ERR_HEADER = -1,       // header rejected (the adapter's version error)
    MQ6D_ERR_EXCEPTION = -2,    // kept for the adapter's mapping; never produced here
    MQ6D_ERR_SIZE = -3,         // the header parser's failed re-size
    MQ6D_ERR_FORMAT = -4,       // no data, or a header field out of its bounds
    MQ6D_ERR_NO_KEY_FRAME = -6, // inter frame with no decoded key frame before it
    MQ6D_ERR_UNSUPPORTED = -7,  // Huffman tokens with no partition to read them from
};

// Declared sizes above these are refused at start; a key frame codes at most 4080.
enum { MQ6_MAX_WIDTH = 4096, MQ6_MAX_HEIGHT = 4096, MQ6_FRAME_BORDER = 48, MQ6_SCALED_BORDER = 16 };

struct Mq6Mv {
    int16_t x;
    int16_t y;
};

struct Mq6BlockContext {
    uint8_t nonzero_dc; // the last block here had a non-zero DC token
    uint16_t ref_frame; // 0 intra, 1 last, 2 golden; 4 after a reset (matches nothing)
    int16_t dc;         // its reconstructed DC level
};

struct Mq6BlockDesc {
    const uint16_t* dequant;
    int16_t* coeffs;   // 64 quantised levels at transform-order positions
    int16_t* residual; // 64 values, raster order
    uint32_t mv_shift; // 2 luma (quarter pixels), 3 chroma (eighths)
    uint32_t mv_mask;
    uint32_t mv_row_stride;
    uint32_t row_stride; // doubled for the luma of a field macroblock
    Mq6BlockContext* above_ctx;
    Mq6BlockContext* left_ctx;
    int16_t* last_dc;     // the plane's row of last DC by reference
    uint32_t offset;      // from the first byte of a frame allocation
    uint32_t coeff_count; // 0..64, picks the inverse transform
    uint8_t (*ac_probs)[6][11];
    const uint8_t* dc_probs;
    const uint8_t (*dc_context_probs)[5];
    const uint8_t (*run_probs)[14];
    uint32_t mode;
    Mq6Mv mv;
};

struct Mq6NearMvs {
    int32_t index;
    Mq6Mv nearest;
    Mq6Mv near;
};

struct Mq6TokenBits {
    int32_t bits_left;
    uint32_t window;
    const uint8_t* ptr;
    const uint8_t* end; // zeros are read from here on, so no fetch leaves the frame
};

// A Huffman code tree: slot 0 the root; a child with bit 0 set is a leaf (symbol << 1 | 1),
// else the slot it names (slot << 1). Child 0 is taken on a 0 bit.
struct Mq6HuffTree {
    uint16_t slots[11][2];
};

// A tree's codes by their first 8 bits: (symbol << 8) | code length for the codes of up to
// 8 bits, 0x8000 | slot for the longer ones, whose walk goes on from that slot.
struct Mq6HuffLookup {
    uint16_t entry[256];
};

struct Mq6PostProcState;
struct Mq6Decoder;

// Called after each macroblock's DC prediction, before its transform (tests read the
// levels there).
typedef void (*Mq6MbHook)(void* ctx, Mq6Decoder* dec, uint32_t row, uint32_t column);

enum { MQ6_BADFRAMES_FOLDER_MAX = 256 };

struct Mq6Decoder {
    Mq6BoolDecoder* token_reader;
    Mq6BlockDesc blocks[6]; // Y0 Y1 Y2 Y3 U V
    uint32_t mb_mode;
    Mq6NearMvs near_last, near_golden;
    uint32_t mb_field;
    int16_t* coef_buffer;        // 6 x 64
    int16_t* residual_buffer;    // 6 x 64
    Mq6BlockContext left_ctx[4]; // luma upper, luma lower, U, V
    Mq6BlockContext* above_ctx[3];
    int16_t last_dc[3][4];
    Mq6QuantRecord* quant;
    Mq6BoolDecoder bool_first, bool_second;
    Mq6TokenBits huff_reader;
    uint8_t version, profile;
    uint32_t pp_level;
    uint32_t cpu_mhz;
    uint32_t cpu_budget;
    uint8_t frame_type;
    uint32_t coded_width, coded_height;
    uint32_t y_stride, uv_stride;
    uint32_t block_width, block_height;
    uint32_t h_out, h_in, v_out, v_in, scaling_mode;
    uint32_t interlaced;
    uint32_t display_width, display_height;
    uint32_t frame_size;
    uint32_t y_plane_size, uv_plane_size;
    uint32_t block_rows, block_cols, block_total;
    uint32_t y_offset, u_offset, v_offset;
    uint32_t mb_rows, mb_cols, mb_count; // the grid, with three macroblocks of border per side
    uint32_t requested_width, requested_height;
    uint8_t *new_base, *golden_base, *last_base;
    uint8_t* pred_temp;
    Mq6PostProcState* pp_state;
    uint32_t last_mode;
    uint8_t dc_probs[2][11];
    uint8_t ac_probs[2][3][6][11]; // plane, kind of the previous token, band, node
    uint8_t dc_ctx_probs[2][3][5];
    uint8_t zrl_probs[2][14];
    uint8_t coef_position[64];
    uint8_t band_map[65];
    uint8_t scan_order[64];
    uint8_t eob_limit[64];
    uint8_t scan_bands[64];
    uint8_t filter_mode, mv_threshold_bits;
    uint32_t variance_threshold;
    uint8_t tap_set;
    uint32_t golden_refresh;
    uint32_t avg_q;
    int32_t near_mv_offsets[12];
    uint32_t field_prob;
    uint8_t* mb_modes;
    Mq6Mv* mb_mvs;
    uint8_t mv_probs[2][17];
    uint8_t mode_stats[3][2][10];   // per context: [0] pick, [1] same, by mode
    uint8_t mode_same_probs[3][10]; // by context and previous mode
    uint8_t mode_tree_probs[3][10][9];
    uint32_t decode_us, decode_avg_us, pp_avg_us[10], blit_avg_us;
    uint32_t separate_partition;
    Mq6HeaderBits header_bits;
    uint32_t partition_offset;
    uint32_t huffman_tokens;
    uint32_t huffman_state[4]; // block runs: [0..1] zero DC, [2..3] no AC, by plane type
    Mq6HuffTree dc_trees[2];
    Mq6HuffTree zrl_trees[2];
    Mq6HuffTree ac_trees[36];                                 // (kind x 2 + plane type) x 6 + band
    Mq6HuffLookup dc_lookup[2], zrl_lookup[2], ac_lookup[36]; // of the trees above
    uint8_t pred_loop_filter;
    uint32_t luma_clamp_low, luma_clamp_high, deinterlace;
    Yv12Buffer *scaled_frame, *pp_frame, *pp_frame2, *last_frame, *new_frame, *golden_frame;

    // Our additions. The frame's bytes bound every read; the size flag keeps a failed
    // re-size from leaving size figures without buffers; the folder says where the
    // bad-frames statistics go (empty: nowhere).
    const uint8_t* frame_data;
    uint32_t key_frame_seen;
    uint32_t size_valid;
    char badframes_folder[MQ6_BADFRAMES_FOLDER_MAX];
    Mq6MbHook mb_hook;
    void* mb_hook_ctx;
    uint32_t max_width, max_height; // key frames coding a larger picture are refused
};

extern uint32_t mq6_badframes_counter;

Mq6Decoder* mq6d_create();
void mq6d_destroy(Mq6Decoder** pp);
// 0; -1 (no instance, or the routine slots are not set up), -2 (size-dependent buffers),
// -3 (post-processing state). On failure *pp is NULL.
int mq6d_start(Mq6Decoder** pp, int32_t width, int32_t height);
// 0 or a negative MQ6D_ERR_ code; a refused frame leaves the pictures as they were.
int mq6d_decode_frame(Mq6Decoder* dec, const uint8_t* data, uint32_t size);
int mq6d_stop(Mq6Decoder** pp);
void mq6d_set_block_size(Mq6Decoder* dec);
// Where "badframes.stt" is appended to; NULL or "" writes none (the default).
void mq6d_set_badframes_folder(Mq6Decoder* dec, const char* folder);

// Lowers the largest coded size a key frame may bring (the start sets 4096 x 4096); the
// fuzz target keeps its pictures small with it.
void mq6d_set_max_size(Mq6Decoder* dec, uint32_t width, uint32_t height);

// Frame header: 0, -1 (version above 8), -3 (re-size failed), -4 (a field out of bounds),
// MQ6D_HEADER_NO_TOKEN_PARTITION (Huffman tokens without a partition of their own). A refused
// header leaves the header fields as they were; only a failed re-size changes the buffers,
// and then no picture is left until a good key frame.
enum { MQ6D_HEADER_NO_TOKEN_PARTITION = -5 };
int mq6d_parse_frame_header(Mq6Decoder* dec);
// 1 while the instance holds a decoded picture to show.
int mq6d_has_picture(const Mq6Decoder* dec);
