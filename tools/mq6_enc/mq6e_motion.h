// Inter pictures for our MQ6 test encoder: the reference frames a decoder keeps (last and
// golden, bordered as the decoder's), rebuilt after every written frame from what the
// writer reports, so the next frame is predicted from exactly what a decoder shows; and a
// small motion search that describes a picture against those references.
//
// Prediction and the inverse transforms are the decoder's own routines, which the tests
// pin on worked values; the syntax, the near-vector search and the block layout are the
// encoder's. The decoder's slots must be filled first (mq6d_global_init).
#pragma once

#include "decoder_framework/yv12_buffer.h"
#include "mq6_decoder/mq6_predict.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_picture.h"

struct Mq6EncRefs {
    Yv12Buffer frames[3]; // last, golden, work
    Yv12Buffer *last, *golden, *work;
    int width, height;
};

// 0, or MQ6E_ERR_INVALID when the planes cannot be allocated.
int mq6e_refs_init(Mq6EncRefs* refs, int width, int height);
void mq6e_refs_free(Mq6EncRefs* refs);

// The prediction settings a decoder holds after reading f's header, with the encoder in
// its state before f.
Mq6PredSettings mq6e_pred_settings(const Mq6Encoder* enc, const Mq6EncFrame* f);

// Rebuilds the picture of a frame just written (f, with the settings taken before it was
// written and the writer's info), then turns it into the last frame and, on key frames
// and golden refreshes, the golden frame.
void mq6e_refs_update(Mq6EncRefs* refs, const Mq6PredSettings* s, const Mq6EncFrame* f,
                      const Mq6EncFrameInfo& info);

// The visible picture of a reference.
Mq6EncPicture mq6e_refs_picture(const Yv12Buffer* frame);

struct Mq6EncSearchOptions {
    int range = 6;         // whole pixels around the zero vector
    int use_golden = 1;    // also try the golden frame without a vector
    int field_pattern = 0; // interlaced streams: 1 codes every other macroblock as fields
};

// Fills f's macroblocks from src (same size as the references) at f->q_index: modes 0, 1,
// 2 and 5 chosen by the error of each candidate prediction. f's header fields (and the
// settings s they give) must be set first.
void mq6e_describe_inter_picture(const Mq6EncPicture* src, const Mq6EncRefs* refs,
                                 const Mq6PredSettings* s, const Mq6EncSearchOptions* o,
                                 int interlaced, Mq6EncFrame* f);
