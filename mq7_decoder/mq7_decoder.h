// MQ7 decoder instance: the records that persist between frames and the frame entry point.
#pragma once

#include <cstdint>

#include "decoder_framework/yv12_buffer.h"
#include "mq7_decoder/mq7_bool.h"

// Results of mq7d_decode_frame; the values match the video decoder interface's codes.
enum {
    MQ7D_OK = 0,
    MQ7D_ERR_NULL = -3,
    MQ7D_ERR_NO_MEMORY = -5,
    MQ7D_ERR_FORMAT = -7,       // truncated frame, partition beyond the data, bad picture size
    MQ7D_ERR_NO_KEY_FRAME = -12 // inter frame without a decoded key frame before it
};

enum { MQ7_MAX_WIDTH = 4096, MQ7_MAX_HEIGHT = 4096, MQ7_FRAME_BORDER = 36 };

struct Mq7Mv {
    int16_t row;
    int16_t col;
};

struct Mq7SubBlock {
    uint32_t mode;
    Mq7Mv mv;
};

struct Mq7MbInfo {
    uint32_t y_mode;
    uint32_t uv_mode;
    uint32_t ref_frame;
    Mq7Mv mv;
    uint32_t partitioning;
    uint8_t segment_present[4];
    uint8_t segment_index[4];
    Mq7SubBlock partitions[16];
    Mq7SubBlock blocks[16];
};

struct Mq7BlockDesc {
    int16_t* qcoeff;
    int16_t* dqcoeff;
    uint8_t* predictor;
    int16_t* residual;
    uint16_t* dequant;
    uint8_t** ref_base;
    int32_t ref_offset;
    int32_t ref_pitch;
    uint8_t** dst_base;
    int32_t dst_offset;
    int32_t dst_pitch;
    int32_t eob;
    int32_t mv_stride;
    uint32_t sub_mode;
    Mq7Mv mv;
    const int32_t* scan;
};

struct Mq7FrameState {
    uint16_t dequant_y1[5][16];
    uint16_t dequant_y2[5][16];
    uint16_t dequant_uv[5][16];
    uint32_t width, height, hscale, vscale;
    Yv12Buffer last, golden, new_frame, pp;
    uint32_t frame_type;
    int mb_count, mb_rows, mb_cols, mb_info_stride;
    int q_index;
    int q_factors[6][5];
    Mq7MbInfo* mb_info_alloc;
    Mq7MbInfo* mb_info;
    int filter_type, filter_level, sharpness;
    int golden_refresh;
    int fade, fade_beta, fade_alpha;
    uint32_t *above_ctx_y_row, *above_ctx_u_row, *above_ctx_v_row, *above_ctx_y2_row;
    uint32_t left_ctx_store[16];
    uint8_t kf_bmode_probs[10][10][9];
    uint8_t bmode_probs[9];
    uint8_t ymode_probs[4];
    uint8_t uv_mode_probs[3];
    uint8_t kf_ymode_probs[4];
    uint8_t kf_uv_mode_probs[3];
    uint8_t sub_mv_ref_probs[3];
    uint8_t mv_probs[2][17];
    uint8_t coef_probs[4][8][3][11];
    // Candidate offsets of the near-vector search for this grid's stride; kept per
    // instance because streams of different sizes may decode side by side.
    int near_mv_offsets[12];
};

// Header values as coded, kept for the inspection interface and the adapter.
struct Mq7FrameHeader {
    uint32_t first_partition_size;
    int q_update[5];  // Y1 DC, Y2 DC, Y2 AC, UV DC, UV AC: own index coded
    int q_indices[5]; // the index of each (the base index when not coded)
    int custom_scan;
    uint8_t scan_values[16];   // the 4-bit values of positions 1-15 as coded
    int prob_intra, prob_last; // inter frames only
};

struct Mq7Decoder;
// Called after each macroblock's tokens are read (tests inspect coefficients there).
typedef void (*Mq7MbHook)(void* ctx, Mq7Decoder* dec, int mb_row, int mb_col);

struct Mq7Decoder {
    int16_t residual[256 + 64 + 64];
    int16_t y2_output[16];
    uint8_t predictor[256 + 64 + 64];
    int16_t qcoeff[25][16];
    int16_t dqcoeff[25][16];
    uint16_t *mb_dequant_y1, *mb_dequant_y2, *mb_dequant_uv;
    Mq7BlockDesc blocks[25];
    Yv12Buffer ref_frame_rec;
    Yv12Buffer dst_frame_rec;
    Mq7MbInfo* cur_mb_info;
    int mb_info_stride;
    int is_inter;
    Mq7MbInfo mb;
    int has_above, has_left;
    uint32_t *above_ctx_y, *above_ctx_u, *above_ctx_v, *above_ctx_y2;
    uint32_t* left_ctx;
    int16_t y2_dc_pred[4];
    int32_t scan[16];
    uint8_t segment_enabled[4];
    uint8_t segment_present_prob[4];
    uint8_t segment_tree_probs[4][3];
    uint32_t segment_values[4][4];
    Mq7FrameState fs;
    Mq7BoolDecoder bool_modes;
    Mq7BoolDecoder bool_tokens;
    const uint8_t* frame_data;
    uint32_t ticks_per_us;
    uint32_t decode_time_us;
    // Additions: the frame's length bounds every read; hdr and the hook serve inspection.
    uint32_t frame_length;
    Mq7FrameHeader hdr;
    Mq7MbHook mb_hook;
    void* mb_hook_ctx;
};

Mq7Decoder* mq7d_create(void* unused = nullptr);
void mq7d_destroy(Mq7Decoder* dec);
// Decodes one compressed frame and copies the record of the decoded picture into *out.
// 0, or a negative MQ7D_ERR_ code when the frame is refused (nothing is then decoded).
int mq7d_decode_frame(Mq7Decoder* dec, unsigned data_size, const uint8_t* data, Yv12Buffer* out);
// Parses and decodes the frame at frame_data (frame_length bytes).
int mq7d_decode_frame_data(Mq7Decoder* dec);
// The steps of the macroblock loop, shared with an encoder's closed-loop reconstruction:
// frame start (reference and destination records, intra border, block layouts); one
// macroblock's set-up from its grid record; its reconstruction from the descriptors'
// coefficients; the right border after a row; and the work after the last macroblock
// (swap into last, loop filter, border extension, golden refresh or partial update).
void mq7d_begin_macroblocks(Mq7Decoder* dec);
void mq7d_prepare_mb(Mq7Decoder* dec, int mb_row, int mb_col);
void mq7d_reconstruct_current_mb(Mq7Decoder* dec);
void mq7d_end_mb_row(Mq7Decoder* dec);
void mq7d_finish_frame(Mq7Decoder* dec);

void mq7d_global_init();
void mq7d_global_release();
void mq7_common_init();
void mq7_common_release();

int mq7_alloc_frame_buffers(Mq7FrameState* fs, int width, int height);
void mq7_free_frame_buffers(Mq7FrameState* fs);
void mq7_free_frame_state(Mq7FrameState* fs);
void mq7_update_golden_mbs(Mq7FrameState* fs, Mq7Decoder* dec);
void mq7_fade_reference(Mq7FrameState* fs, int alpha, int beta);
void mq7_near_mv_offsets(int stride, int offsets[12]);
void mq7_init_block_descs(Mq7Decoder* dec);

// Modes and motion vectors (first partition).
void mq7d_read_kf_modes(Mq7Decoder* dec);
void mq7d_read_inter_modes(Mq7Decoder* dec);
void mq7d_read_mb_features(Mq7BoolDecoder* bd, Mq7MbInfo* mi, Mq7Decoder* dec);
void mq7_find_near_mvs(const Mq7MbInfo* current, const Mq7MbInfo* first, const int offsets[12],
                       Mq7Mv* nearest, Mq7Mv* nearby, Mq7Mv* best, int counts[4]);
void mq7d_read_mv(Mq7BoolDecoder* bd, Mq7Mv* mv, const uint8_t probs[2][17]);
int mq7d_read_mv_component(Mq7BoolDecoder* bd, const uint8_t* probs);
void mq7d_read_mv_probs(Mq7BoolDecoder* bd, uint8_t mv_probs[2][17]);

// Tokens (second partition).
void mq7d_decode_mb_tokens(Mq7Decoder* dec);
