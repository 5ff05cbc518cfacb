// The MQ7 decoder as a video decoder of the decoder framework: mq7dxv_register enters the
// FourCCs MQ70 and QELV in the framework's registry; each XImage then gets an adapter
// record that owns one decoder instance, keeps the stream's settings (post-processing
// level, add noise, deinterlace, output format) and hands each decoded picture to the
// output stage (mq7dxv_render), which post-processes, scales, places and converts it into
// the caller's VScreen. The player's set-up calls register and unregister around a play.
#pragma once

#include <cstdint>

#include "decoder_framework/colour_conv.h"
#include "decoder_framework/dxv_interface.h"
#include "decoder_framework/yv12_buffer.h"

struct Mq7Decoder;
struct Mq7FrameState;

struct Mq7DxvState {
    CcSourcePicture picture;
    Mq7Decoder* decoder;
    Mq7FrameState* frame_state;
    int32_t owns_decoder;
    CcConvertFn converter;
    uint32_t param;
    DxvSurfaceType output_format;
    int32_t pp_level;
    int32_t add_noise;
    int32_t deinterlace;
    uint32_t deblock_time_us;
    uint32_t smooth_time_us;
    Yv12Buffer out_frame;
    Yv12Buffer scaled_frame;
    int32_t level_average;
    int32_t countdown;
    // The id through which frame_state was borrowed from another decoder; 0 for none.
    uint32_t frame_state_id;
};

extern const DxvSurfaceType mq7_output_formats[9];

int mq7dxv_register();
int mq7dxv_unregister();

// The framework's callbacks.
void* mq7dxv_init(XImage* image);
int mq7dxv_start(XImage* image);
int mq7dxv_stop(XImage* image);
int mq7dxv_free(XImage* image);
int mq7dxv_decompress(XImage* image, VScreen* screen);
int mq7dxv_set_option(XImage* image, uint32_t option, uint32_t value);
int mq7dxv_get_output_format(XImage* image, uint32_t* out);
int mq7dxv_set_output_format(XImage* image, DxvSurfaceType type);
int mq7dxv_get_param(XImage* image, uint32_t* out);
int mq7dxv_set_param(XImage* image, uint32_t value);
int mq7dxv_query_outputs(const DxvInputFormat* format, uint32_t* list, uint32_t* size);

// Option DXV_OPT_FRAME_STATE carries 32 bits, so a frame state is named by an id from this
// table (1 and up; 0 when the table is full). Released ids may be handed out again.
uint32_t mq7dxv_frame_state_id(Mq7FrameState* fs);
void mq7dxv_release_frame_state_id(uint32_t id);
// The frame state to draw from: a borrowed one only while its id still names it.
Mq7FrameState* mq7dxv_borrowed_frame_state(Mq7DxvState* st);

// The output stage.
enum { MQ7_FRAME_BUDGET_US = 33333, MQ7_REMEASURE_COUNTDOWN = 64 };
int mq7dxv_render(XImage* image, VScreen* screen, Mq7DxvState* st, int32_t x_offset,
                  int32_t y_offset);
// Microseconds of the platform's performance counter (the manual clock under the test
// hooks); 0 when there is no counter, so that durations then read as 0.
uint64_t mq7dxv_now_us();
