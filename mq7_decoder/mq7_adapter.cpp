// The decoder framework's callbacks for MQ70 and QELV streams.
#include "mq7_decoder/mq7_adapter.h"

#include "decoder_framework/yv12_scale.h"
#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_log.h"
#include "zel_util/zel_mem.h"

// The order here is the order in which mq7dxv_query_outputs reports formats, and the closing
// ZELDXV_NULL stops the search in mq7dxv_set_output_format.
const DxvSurfaceType mq7_output_formats[9] = {ZELDXV_YUY2,   ZELDXV_UYVY,   ZELDXV_RGB8888,
                                              ZELDXV_RGB888, ZELDXV_RGB555, ZELDXV_RGB565,
                                              ZELDXV_YV12,   ZELDXV_I420,   ZELDXV_NULL};

static const uint32_t fourcc_mq70 = DXV_FOURCC('M', 'Q', '7', '0');
static const uint32_t fourcc_qelv = DXV_FOURCC('Q', 'E', 'L', 'V');

int mq7dxv_register()
{
    cc_init();
    int rc = ZelDxv_RegisterDecoder(mq7dxv_init, mq7dxv_query_outputs, fourcc_mq70,
                                    DXV_INTERFACE_VERSION);
    // The second code is tried only when the first was accepted; the result returned is that of
    // the last attempt.
    if (rc == DXV_OK)
        rc = ZelDxv_RegisterDecoder(mq7dxv_init, mq7dxv_query_outputs, fourcc_qelv,
                                    DXV_INTERFACE_VERSION);
    return rc;
}

int mq7dxv_unregister()
{
    ZelDxv_UnregisterDecoder(fourcc_mq70, DXV_INTERFACE_VERSION);
    ZelDxv_UnregisterDecoder(fourcc_qelv, DXV_INTERFACE_VERSION);
    return 0;
}

// --- frame-state ids ---

enum { FRAME_STATE_IDS = 16 };
// Entry k belongs to id k + 1, which leaves 0 free to mean no id. The table only points at states
// that live inside their decoders.
static Mq7FrameState* frame_state_ids[FRAME_STATE_IDS];

uint32_t mq7dxv_frame_state_id(Mq7FrameState* fs)
{
    // Stops at the first entry that is empty or already holds this state, so a repeated call gives
    // the same id as long as no earlier entry has been released. A full table gives 0.
    for (uint32_t k = 0; k < FRAME_STATE_IDS; k++)
        if (!frame_state_ids[k] || frame_state_ids[k] == fs) {
            frame_state_ids[k] = fs;
            return k + 1;
        }
    return 0;
}

void mq7dxv_release_frame_state_id(uint32_t id)
{
    if (id >= 1 && id <= FRAME_STATE_IDS) frame_state_ids[id - 1] = nullptr;
}

// A decoder about to be destroyed takes its ids with it, so that no id names freed memory.
static void forget_frame_state(const Mq7FrameState* fs)
{
    // Goes through the whole table without stopping at a match, because a state can stand under
    // more than one id. The loop variable is a reference, so the clearing reaches the table
    // itself.
    for (Mq7FrameState*& entry : frame_state_ids)
        if (entry == fs) entry = nullptr;
}

Mq7FrameState* mq7dxv_borrowed_frame_state(Mq7DxvState* st)
{
    if (st->frame_state_id == 0) return st->frame_state;
    // mq7dxv_set_option stores an id only after checking that it is 1 to 16, so the index stays
    // inside the table.
    Mq7FrameState* fs = frame_state_ids[st->frame_state_id - 1];
    // Comparing with the remembered pointer also catches an entry that has since been given to
    // another state, which a test for null would miss.
    if (fs != st->frame_state) {
        // The id was released or its decoder destroyed: the record falls back to its own frames.
        mq7_log_error("mq7dxv: frame state %u is gone; drawing from this stream's own frames\n",
                      st->frame_state_id);
        st->frame_state_id = 0;
        // Null when the stream has no decoder, so callers must allow for having no frame state at
        // all.
        st->frame_state = st->decoder ? &st->decoder->fs : nullptr;
    }
    return st->frame_state;
}

// --- callbacks ---

static Mq7DxvState* state_of(XImage* image)
{
    return static_cast<Mq7DxvState*>(ZelDxv_GetXImagePrivate(image));
}

void* mq7dxv_init(XImage* image)
{
    // Zeroed memory means no decoder, no borrowed id and no frame state, which is what makes the
    // first start create a decoder.
    Mq7DxvState* st = static_cast<Mq7DxvState*>(zel_calloc(1, sizeof(Mq7DxvState)));
    if (!st) return nullptr;
    yv12_scaler_init();
    ZelDxv_SetStartCallback(image, mq7dxv_start);
    ZelDxv_SetStopCallback(image, mq7dxv_stop);
    ZelDxv_SetFreeCallback(image, mq7dxv_free);
    ZelDxv_SetDecompressCallback(image, mq7dxv_decompress);
    ZelDxv_SetOptionCallback(image, mq7dxv_set_option);
    ZelDxv_SetOutputFormatCallbacks(image, mq7dxv_get_output_format, mq7dxv_set_output_format);
    ZelDxv_SetParamCallbacks(image, mq7dxv_get_param, mq7dxv_set_param);
    return st;
}

int mq7dxv_start(XImage* image)
{
    Mq7DxvState* st = state_of(image);
    if (!st) return DXV_ERR_NO_STATE;
    // A stream that already has a frame state, from an earlier start or borrowed through an
    // option, gets no new decoder.
    if (!st->frame_state) {
        Mq7Decoder* dec = mq7d_create();
        if (!dec) return DXV_ERR_DECODER;
        st->decoder = dec;
        st->owns_decoder = 1;
        st->frame_state = &dec->fs;
        st->level_average = 0;
    }
    // The countdown and the measured times begin afresh at every start, even when the decoder is
    // kept.
    st->countdown = MQ7_REMEASURE_COUNTDOWN;
    st->deblock_time_us = 0;
    st->smooth_time_us = 0;
    return DXV_OK;
}

// Shared by stop and free. The ownership flag is cleared on the first pass, so a free after a stop
// does not destroy the decoder again.
static void release_decoder(Mq7DxvState* st)
{
    yv12_free_frame_buffer(&st->scaled_frame);
    if (st->owns_decoder) {
        // The ids go first, while the address of the state inside the decoder is still valid.
        // Streams that borrowed it notice at their next call of mq7dxv_borrowed_frame_state.
        forget_frame_state(&st->decoder->fs);
        mq7d_destroy(st->decoder);
        st->owns_decoder = 0;
        st->decoder = nullptr;
        // Cleared even if it was borrowed from another stream, so that the next start creates a
        // new decoder.
        st->frame_state = nullptr;
        st->frame_state_id = 0;
    }
}

int mq7dxv_stop(XImage* image)
{
    Mq7DxvState* st = state_of(image);
    if (st) release_decoder(st);
    return DXV_OK;
}

int mq7dxv_free(XImage* image)
{
    Mq7DxvState* st = state_of(image);
    if (!st) return DXV_OK;
    release_decoder(st);
    zel_free(st);
    // The image must not keep pointing at the record just freed.
    image->priv = nullptr;
    return DXV_OK;
}

int mq7dxv_decompress(XImage* image, VScreen* screen)
{
    Mq7DxvState* st = state_of(image);
    if (!st) return DXV_ERR_NO_STATE;
    const uint8_t* data = ZelDxv_GetXImageData(image);
    uint32_t length = ZelDxv_GetXImageDataLength(image);
    int32_t x = 0, y = 0;
    ZelDxv_GetXImageInfo(image, &x, &y, nullptr, nullptr);
    // An empty packet, or a stream that borrows frames and has no decoder of its own, skips
    // decoding and goes straight to drawing.
    if (data && length && st->decoder) {
        int rc = mq7d_decode_frame(st->decoder, length, data, &st->out_frame);
        if (rc == 0) {
            const Mq7FrameState* fs = &st->decoder->fs;
            // Integer scaling by 10/7: a filter level of 63 becomes 90.
            int v = (fs->filter_level * 10) / 7;
            // A decaying sum that settles at eight times the level. A frame of type 0 starts it
            // there: v = 10 gives 80, and a following frame with the same v gives 10 + 560 / 8 =
            // 80 again.
            st->level_average = fs->frame_type == 0 ? 8 * v : v + (7 * st->level_average) / 8;
        } else {
            // A refused frame is dropped and the last good picture drawn again: the player
            // knows only a drawn frame or a format fault.
            mq7_log_error(
                "mq7dxv: frame of %u bytes refused (%d); the last picture is drawn again\n", length,
                rc);
        }
    }
    return mq7dxv_render(image, screen, st, x, y);
}

int mq7dxv_set_option(XImage* image, uint32_t option, uint32_t value)
{
    Mq7DxvState* st = state_of(image);
    if (!st) return DXV_ERR_NO_STATE;
    switch (option) {
    case DXV_OPT_PP_LEVEL: st->pp_level = (int32_t)value; break;
    case DXV_OPT_FRAME_STATE:
        // An id that is out of range or has no state behind it changes nothing, and the call still
        // returns DXV_OK.
        if (value >= 1 && value <= FRAME_STATE_IDS && frame_state_ids[value - 1]) {
            // Only the source of the drawing changes. The stream's own decoder stays in
            // st->decoder, and that is what release_decoder destroys.
            st->frame_state = frame_state_ids[value - 1];
            st->frame_state_id = value;
        }
        break;
    case DXV_OPT_DEINTERLACE: st->deinterlace = (int32_t)value; break;
    case DXV_OPT_ADD_NOISE: st->add_noise = (int32_t)value; break;
    default: break;
    }
    return DXV_OK;
}

int mq7dxv_get_output_format(XImage* image, uint32_t* out)
{
    Mq7DxvState* st = state_of(image);
    if (!st) return DXV_ERR_NO_STATE;
    if (out) *out = st->output_format;
    return DXV_OK;
}

int mq7dxv_set_output_format(XImage* image, DxvSurfaceType type)
{
    Mq7DxvState* st = state_of(image);
    if (!st) return DXV_ERR_NO_STATE;
    for (int k = 0; mq7_output_formats[k] != ZELDXV_NULL; k++)
        if (mq7_output_formats[k] == type) {
            st->output_format = type;
            // Format and converter are set together so that they match; a refused type leaves both
            // as they were.
            st->converter = cc_find_converter(type);
            return DXV_OK;
        }
    return DXV_ERR_FORMAT;
}

int mq7dxv_get_param(XImage* image, uint32_t* out)
{
    Mq7DxvState* st = state_of(image);
    if (!st) return DXV_ERR_NO_STATE;
    if (out) *out = st->param;
    return DXV_OK;
}

int mq7dxv_set_param(XImage* image, uint32_t value)
{
    Mq7DxvState* st = state_of(image);
    if (!st) return DXV_ERR_NO_STATE;
    st->param = value;
    return DXV_OK;
}

int mq7dxv_query_outputs(const DxvInputFormat*, uint32_t* list, uint32_t* size)
{
    if (!size) return DXV_ERR_UNSUPPORTED;
    uint32_t mask = 0, count = 0;
    for (int k = 0; k < 9; k++)
        if (cc_find_converter(mq7_output_formats[k]) != cc_no_converter()) {
            mask |= 1u << k;
            count++;
        }
    // A call without a list asks for the size in bytes, four for each format and four more: eight
    // formats give 36.
    if (!list) {
        *size = 4 * count + 4;
        return DXV_OK;
    }
    // The size must stand for exactly count + 1 entries, as reported by the first call: 36 / 4 = 9
    // fits eight formats. A larger buffer is refused too.
    if (count > 0 && *size / 4 == count + 1) {
        uint32_t n = 0;
        for (int k = 0; k < 9 && n < count; k++)
            if (mask & (1u << k)) list[n++] = mq7_output_formats[k];
        return DXV_OK;
    }
    list[0] = 0;
    return DXV_ERR_UNSUPPORTED;
}
