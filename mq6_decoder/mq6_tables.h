// Constant tables of the MQ6 bitstream: dequantisation, coefficient orders, scan bands,
// probability defaults and update probabilities, the token layout. The decoder reads them
// and our test encoder shares them; of the decoder's code the encoder calls only the
// reconstruction (inverse transforms and the pixel clamp).
#pragma once

#include <cstdint>

extern const uint16_t mq6_dc_dequant[64];
extern const uint32_t mq6_ac_dequant[64];

// Zigzag index to coefficient position, one table per transform layout.
extern const uint32_t mq6_zigzag[64];
extern const uint32_t mq6_idct_order_mmx[64];
extern const uint32_t mq6_idct_order_sse2[64];

// round(cos(k pi / 16) x 65536) for k = 1..7, at index k - 1.
extern const int32_t mq6_idct_cos[7];

extern const uint8_t mq6_mode_ref[10]; // reference by macroblock mode: 0 intra, 1 last, 2 golden

extern const uint8_t mq6_dc_update_probs[2][11];
extern const uint8_t mq6_scan_update_probs[64];
extern const uint8_t mq6_zrl_update_probs[2][14];
extern const uint8_t mq6_zrl_default_probs[2][14];
// Context (outer), plane, band, node: the order in which the updates are coded.
extern const uint8_t mq6_ac_update_probs[3][2][6][11];

extern const uint8_t mq6_scan_bands_progressive[64];
extern const uint8_t mq6_scan_bands_interlaced[64];
extern const uint8_t mq6_band_map_bool[65];
extern const uint8_t mq6_band_map_huffman[65];

// (a, b) by node and context: dc context probability = ((p x a + 128) >> 8) + b.
extern const int32_t mq6_dc_context_weights[5][3][2];

// Category tokens 5..10: base value, extra bit count, probability of each extra bit
// (index 0 the least significant).
struct Mq6TokenCategory {
    uint32_t base;
    uint32_t extra_bits;
    uint8_t probs[11];
};
extern const Mq6TokenCategory mq6_token_table[6];

// Per context: [0] the weight of each mode as a new choice, [1] of repeating it.
extern const uint8_t mq6_mode_stats_default[3][2][10];
// Per component x then y: long-form flag, sign, 7 short-form tree, 8 long-form bits.
extern const uint8_t mq6_mv_default_probs[2][17];

// (row, column) offsets in macroblocks of the near-vector search, in search order.
extern const int8_t mq6_near_mv_offsets[12][2];

// Per context, 16 stored statistics an inter frame may load: [0] pick, [1] same.
extern const uint8_t mq6_mode_vectors[3][16][2][10];
// Per component x then y, in the order of mq6_mv_default_probs: the chance that no
// update of that probability follows.
extern const uint8_t mq6_mv_update_probs[2][17];

// Sub-pixel prediction: bilinear taps by phase in eighths; 4-tap sets by set and phase.
extern const int32_t mq6_bilinear_taps[8][2];
extern const int32_t mq6_bicubic_taps[17][8][4];

// Edge limit of the prediction-block loop filter by quantiser index.
extern const uint32_t mq6_pred_filter_limits[64];
