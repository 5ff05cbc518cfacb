// The MQ6 decoder behind the video decoder interface: registration for MQ60, MQ61 and
// MQ62 (one decoder serves all three), the instance callbacks, the output-format query
// from the colour-converter registry, and the drawing of each decoded picture, bottom
// row first in the frame buffers, into the player's VScreen. Register on the player
// thread while no instance exists (it also sets up the decoder's process-wide slots).
#pragma once

#include <cstdint>

#include "decoder_framework/colour_conv.h"
#include "decoder_framework/dxv_interface.h"

struct Mq6Decoder;

// What the adapter keeps per XImage; the picture comes first, so the record itself is
// what the converter reads.
struct Mq6DxvState {
    CcSourcePicture picture;
    Mq6Decoder* decoder;
    int32_t decoder_live;   // 1 while `decoder` is the adapter's own instance
    int32_t picture_exists; // a frame was decoded since the last start
    CcConvertFn convert;    // cc_no_converter() when the registry has none for the type
    uint32_t param;
    DxvSurfaceType output_fourcc;
};

extern const DxvSurfaceType mq6_output_formats[9];

int mq6dxv_register();
int mq6dxv_unregister();
// The front end's log folder, where every decoder started afterwards appends
// "badframes.stt"; NULL or "" for none (the default).
void mq6dxv_set_log_folder(const char* folder);
int mq6dxv_register_fourcc(uint32_t fourcc);
int mq6dxv_unregister_fourcc(uint32_t fourcc);
void* mq6dxv_init(XImage* image);
int mq6dxv_query_outputs(const DxvInputFormat* format, uint32_t* list, uint32_t* size);
int mq6dxv_fill_output_list(uint32_t mask, int32_t count, uint32_t* list);
int mq6dxv_start(XImage* image);
int mq6dxv_stop(XImage* image);
int mq6dxv_free(XImage* image);
int mq6dxv_decompress(XImage* image, VScreen* screen);
// Every option has no effect; DXV_OPT_DECODER_INSTANCE is refused (DXV_ERR_UNSUPPORTED),
// because a 32-bit option value cannot carry a pointer here: use the call below.
int mq6dxv_set_option(XImage* image, uint32_t option, uint32_t value);
// Makes the instance decode into a decoder it neither stops nor frees (stopping its own).
int mq6dxv_set_decoder_instance(XImage* image, Mq6Decoder* decoder);
int mq6dxv_get_param(XImage* image, uint32_t* value);
int mq6dxv_set_param(XImage* image, uint32_t value);
int mq6dxv_get_output_format(XImage* image, uint32_t* type);
int mq6dxv_set_output_format(XImage* image, DxvSurfaceType type);
int mq6dxv_render(XImage* image, VScreen* screen, Mq6DxvState* state, int32_t x, int32_t y);
