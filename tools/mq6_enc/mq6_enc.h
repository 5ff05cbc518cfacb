// Syntax layer of our MQ6 test encoder: writes frames from a description that a test or
// a tool builds (header fields, probability updates, per macroblock a mode, a field flag
// and six blocks of quantised levels). It keeps the state a decoder keeps between frames
// (token probabilities, scan bands, the key frame's version and profile) and predicts DC
// values itself, so what it writes can be checked against the decoder's parse.
//
// Inter frames carry per macroblock a mode (with the four block modes of mode 7) and the
// vectors of the modes that code one; the encoder runs the near-vector search itself and
// codes each vector as its difference to the predictor. Tokens go to the boolean coder or,
// for Huffman-coded frames, to a bit-coded token partition with block-run counts.
#pragma once

#include <cstdint>
#include <vector>

struct Mq6EncMv {
    int16_t x, y; // quarter pixels of the luma plane
};

struct Mq6EncMb {
    int mode;              // 1 (intra) on key frames; 0..9 on inter frames
    int field;             // interlaced streams: the luma is coded as two fields
    int16_t levels[6][64]; // Y0 Y1 Y2 Y3 U V; zigzag order; the DC as reconstructed
    Mq6EncMv mv;           // modes 2 and 6: the vector (coded against its predictor)
    int block_modes[4];    // mode 7: 0, 2, 3 or 4 for Y0..Y3
    Mq6EncMv block_mvs[4]; // mode 7: the vectors of block mode 2
};

struct Mq6EncFrame {
    int key;
    int q_index;            // 0..63
    int separate_partition; // tokens in a second partition (profile 0 always has one)
    // Key frames.
    int version, profile, interlaced;
    int mb_rows, mb_cols, display_rows, display_cols, scaling_mode;
    // Filter fields (profile not 0; inter frames above version 7 when filter_settings).
    int adaptive_filter;   // 1: variance_bits and mv_threshold_bits follow
    int variance_bits;     // the coded 5 bits
    int mv_threshold_bits; // 3 bits
    int bicubic;           // without adaptive_filter
    int tap_set;           // 4 bits, above version 7
    // Inter frames.
    int golden_refresh;
    int loop_filter, loop_filter_selector;
    int filter_settings;
    int huffman;
    // Probability updates: a flag per entry, and the coded 7-bit value (probability 2v, or
    // 1 for v = 0). Nothing is updated unless a test asks for it.
    uint8_t dc_update[2][11], dc_value[2][11];
    int scan_update;
    uint8_t band_update[64], band_value[64];
    uint8_t zrl_update[2][14], zrl_value[2][14];
    uint8_t ac_update[3][2][6][11], ac_value[3][2][6][11]; // context, plane, band, node
    int field_prob;                                        // interlaced streams, 8 bits
    // Inter frames: per context a stored statistics vector and/or deltas (same, pick by
    // mode; multiples of 4 within -508..508), then vector probability updates.
    int mode_vector_update[3], mode_vector_index[3];
    int mode_delta_update[3];
    int16_t mode_deltas[3][10][2];
    uint8_t mv_update[2][17], mv_value[2][17]; // the layout of mq6_mv_default_probs
    // Modes 2 and 6 whose vector is zero or the nearest or near vector of the search are
    // written as modes 0, 5, 3, 4, 8 or 9 (the frame info gives the modes written).
    int choose_near;
    std::vector<Mq6EncMb> mbs; // rows x columns, raster order
};

// What the decoder derives while reading a frame: every block's coefficient count and
// vector (6 per macroblock), and the macroblock modes.
struct Mq6EncFrameInfo {
    std::vector<uint32_t> counts;
    std::vector<Mq6EncMv> mvs;
    std::vector<int> modes;
};

struct Mq6Encoder {
    int have_key;
    int version, profile, interlaced;
    uint8_t dc_probs[2][11];
    uint8_t ac_probs[2][3][6][11];
    uint8_t zrl_probs[2][14];
    uint8_t dc_ctx_probs[2][3][5];
    uint8_t scan_bands[64];
    uint8_t scan_order[64];
    uint8_t eob_limit[64];
    int mb_rows, mb_cols; // of the last key frame
    int filter_mode, mv_threshold_bits, variance_threshold, tap_set,
        loop_filter; // as a decoder holds them
    uint8_t mode_stats[3][2][10];
    uint8_t mv_probs[2][17];
    std::vector<uint8_t> grid_modes; // the macroblock grid with a border of 3, as decoded
    std::vector<Mq6EncMv> grid_mvs;
    const char* error; // why the last frame was refused
};

enum { MQ6E_OK = 0, MQ6E_ERR_INVALID = -2 };

// Largest magnitude a token codes.
enum { MQ6E_MAX_LEVEL = 2114 };

void mq6e_init(Mq6Encoder* enc);
// A description with every field at its default (nothing updated, no macroblocks).
void mq6e_frame_defaults(Mq6EncFrame* f);

// Writes a whole frame into *out; coeff_counts, when given, receives each block's
// coefficient count as the decoder derives it (6 per macroblock). MQ6E_OK, or
// MQ6E_ERR_INVALID with enc->error set and the state as before.
int mq6e_write_frame(Mq6Encoder* enc, const Mq6EncFrame* frame, std::vector<uint8_t>* out,
                     std::vector<uint32_t>* coeff_counts = nullptr);
// As mq6e_write_frame, with everything the decoder derives.
int mq6e_write_frame_info(Mq6Encoder* enc, const Mq6EncFrame* frame, std::vector<uint8_t>* out,
                          Mq6EncFrameInfo* info);
// Takes f's header fields into the state a decoder keeps (filters, tap set, loop filter);
// the writers call it, mq6e_pred_settings applies it to a copy.
void mq6e_apply_header_state(Mq6Encoder* enc, const Mq6EncFrame* f);
// Writes only the header (raw fields and the first partition's header fields).
int mq6e_write_header(Mq6Encoder* enc, const Mq6EncFrame* frame, std::vector<uint8_t>* out);
