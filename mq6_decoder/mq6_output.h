// Output stage of the MQ6 decoder: each time a picture is drawn it chooses the
// post-processing level from the measured decode, drawing and post-processing times,
// runs the post-processing, scales a picture coded smaller than the declared size and
// describes the picture to show for a colour converter.
#pragma once

#include <cstdint>

#include "decoder_framework/colour_conv.h"

struct Mq6Decoder;

// Fills the first nine words of *picture (sizes, strides, plane pointers).
void mq6d_get_postproc_frame(Mq6Decoder* dec, CcSourcePicture* picture);
// 0, 4, 5, 6 or 8 (or the current level when the budget is 0).
uint32_t mq6d_choose_pp_level(Mq6Decoder* dec);
// Overlays of levels above 100; no level choice produces them.
void mq6d_show_stats(Mq6Decoder* dec);
void mq6d_show_mb_modes(Mq6Decoder* dec);
// Formats the text (at most 256 bytes) and returns its length. This build has no font
// renderer, so nothing is drawn into the picture.
int mq6d_draw_text(Mq6Decoder* dec, uint32_t offset, const char* format, ...);
