/*
 * Connects the decoder to the framework through callbacks: init builds one zeroed state per image,
 * and start, decompress and stop drive the decoder held in it. A frame goes from decompress into
 * the decoder; render then fetches the picture description, clips it and lets the converter chosen
 * by the output-format call write it to the screen. The decoder may be the state's own or one
 * handed in, and decoder_live tells which. Drawing needs a decoder, a decoded frame and an output
 * format with a converter.
 */
#include "mq6_decoder/mq6_adapter.h"

#include <cstring>
#include <mutex>

#include "mq6_decoder/mq6_clock.h"
#include "mq6_decoder/mq6_decoder.h"
#include "mq6_decoder/mq6_log.h"
#include "mq6_decoder/mq6_output.h"
#include "mq6_decoder/mq6_slots.h"
#include "zel_util/zel_mem.h"

const DxvSurfaceType mq6_output_formats[9] = {ZELDXV_YV12,   ZELDXV_I420,    ZELDXV_YUY2,
                                              ZELDXV_UYVY,   ZELDXV_RGB8888, ZELDXV_RGB888,
                                              ZELDXV_RGB555, ZELDXV_RGB565,  ZELDXV_NULL};

namespace {

const uint32_t kFourccs[3] = {DXV_FOURCC('M', 'Q', '6', '0'), DXV_FOURCC('M', 'Q', '6', '1'),
                              DXV_FOURCC('M', 'Q', '6', '2')};

Mq6DxvState* state_of(XImage* image)
{
    return static_cast<Mq6DxvState*>(ZelDxv_GetXImagePrivate(image));
}

bool planar(DxvSurfaceType t)
{
    return t == ZELDXV_YV12 || t == ZELDXV_I420;
}

std::mutex log_folder_mutex;
char log_folder[MQ6_BADFRAMES_FOLDER_MAX];

// Stops the decoder only when the adapter started it; a handed-in one has decoder_live 0 and is
// left to its owner.
void stop_own_decoder(Mq6DxvState* s)
{
    if (s->decoder_live == 1) mq6d_stop(&s->decoder);
    s->decoder_live = 0;
}

// An empty frame shows the previous picture again: no data, or three leading zero bytes.
bool empty_frame(const uint8_t* data, uint32_t length)
{
    return !data || length == 0 || (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 0);
}

} // namespace

void mq6dxv_set_log_folder(const char* folder)
{
    std::lock_guard<std::mutex> lock(log_folder_mutex);
    // Emptied first, so a null or too long folder leaves none set. At most
    // MQ6_BADFRAMES_FOLDER_MAX - 2 characters are accepted.
    log_folder[0] = 0;
    if (folder && std::strlen(folder) + 1 < sizeof log_folder)
        std::strcpy(log_folder, folder);
    else if (folder)
        mq6_log_error("mq6dxv: log folder too long for the bad-frames statistics\n");
}

int mq6dxv_register_fourcc(uint32_t fourcc)
{
    return ZelDxv_RegisterDecoder(mq6dxv_init, mq6dxv_query_outputs, fourcc, DXV_INTERFACE_VERSION);
}

int mq6dxv_unregister_fourcc(uint32_t fourcc)
{
    ZelDxv_UnregisterDecoder(fourcc, DXV_INTERFACE_VERSION);
    return 0;
}

int mq6dxv_register()
{
    cc_init();
    for (int i = 0; i < 3; i++) {
        int rc = mq6dxv_register_fourcc(kFourccs[i]);
        if (rc != 0) {
            // Takes back the codes already registered, so a failure leaves none of the three
            // behind.
            for (int j = 0; j < i; j++) mq6dxv_unregister_fourcc(kFourccs[j]);
            return rc;
        }
    }
    mq6d_global_init();
    return 0;
}

int mq6dxv_unregister()
{
    mq6d_global_exit();
    for (int i = 2; i >= 0; i--) mq6dxv_unregister_fourcc(kFourccs[i]);
    return 0;
}

void* mq6dxv_init(XImage* image)
{
    // Zeroed memory matters: with decoder and convert null, decompress and render refuse to work
    // until start and the output-format call have filled them.
    Mq6DxvState* s = static_cast<Mq6DxvState*>(zel_calloc(1, (uint32_t)sizeof(Mq6DxvState)));
    if (!s) return nullptr;
    ZelDxv_SetStartCallback(image, mq6dxv_start);
    ZelDxv_SetStopCallback(image, mq6dxv_stop);
    ZelDxv_SetFreeCallback(image, mq6dxv_free);
    ZelDxv_SetDecompressCallback(image, mq6dxv_decompress);
    ZelDxv_SetOptionCallback(image, mq6dxv_set_option);
    ZelDxv_SetOutputFormatCallbacks(image, mq6dxv_get_output_format, mq6dxv_set_output_format);
    ZelDxv_SetParamCallbacks(image, mq6dxv_get_param, mq6dxv_set_param);
    s->picture_exists = 0;
    return s;
}

// Bit i of mask stands for entry i of mq6_output_formats, so a mask of 5 lists YV12 and then YUY2.
int mq6dxv_fill_output_list(uint32_t mask, int32_t count, uint32_t* list)
{
    int32_t n = 0;
    for (int i = 0; i < 8 && n < count; i++)
        if (mask & (1u << i)) list[n++] = mq6_output_formats[i];
    return 0;
}

int mq6dxv_query_outputs(const DxvInputFormat*, uint32_t* list, uint32_t* size)
{
    if (!size) return DXV_ERR_UNSUPPORTED;
    uint32_t mask = 0;
    int32_t count = 0;
    for (int i = 0; mq6_output_formats[i] != ZELDXV_NULL; i++)
        if (cc_find_converter(mq6_output_formats[i]) != cc_no_converter()) {
            mask |= 1u << i;
            count++;
        }
    // Without a list the call only reports the bytes needed, one 32-bit slot more than the formats
    // found: eight formats give 36. With a list, size / 4 must equal count + 1 again.
    if (!list) {
        *size = 4 * (uint32_t)count + 4;
        return DXV_OK;
    }
    if (count == 0 || *size / 4 != (uint32_t)count + 1) {
        list[0] = 0;
        return DXV_ERR_UNSUPPORTED;
    }
    mq6dxv_fill_output_list(mask, count, list);
    return DXV_OK;
}

int mq6dxv_start(XImage* image)
{
    Mq6DxvState* s = state_of(image);
    if (!s) return DXV_ERR_NO_STATE;
    const DxvInputFormat* f = ZelDxv_GetXImageFormat(image);
    int32_t w = f ? f->width : 0, h = f ? f->height : 0;
    // A restart must end the own decoder before its pointer is replaced; decoder_live becomes 1
    // only after success, so a failed start leaves nothing to stop.
    stop_own_decoder(s);
    if (mq6d_start(&s->decoder, w, h) < 0) return DXV_ERR_DECODER;
    s->decoder_live = 1;
    s->picture_exists = 0;
    std::lock_guard<std::mutex> lock(log_folder_mutex);
    mq6d_set_badframes_folder(s->decoder, log_folder);
    return DXV_OK;
}

int mq6dxv_stop(XImage* image)
{
    Mq6DxvState* s = state_of(image);
    if (s) stop_own_decoder(s);
    return 0;
}

int mq6dxv_free(XImage* image)
{
    Mq6DxvState* s = state_of(image);
    if (!s) return 0;
    stop_own_decoder(s);
    zel_free(s);
    image->priv = nullptr;
    return 0;
}

int mq6dxv_decompress(XImage* image, VScreen* screen)
{
    Mq6DxvState* s = state_of(image);
    if (!s || !s->decoder) return DXV_ERR_DECODE;
    const uint8_t* data = ZelDxv_GetXImageData(image);
    uint32_t length = ZelDxv_GetXImageDataLength(image);
    int32_t x = 0, y = 0, w = 0, h = 0;
    ZelDxv_GetXImageInfo(image, &x, &y, &w, &h);
    if (!empty_frame(data, length)) {
        if (length < 3) {
            mq6_log_error("mq6dxv: a frame of %u bytes is refused\n", length);
            return DXV_ERR_DECODE;
        }
        int rc = mq6d_decode_frame(s->decoder, data, length);
        if (rc != 0) {
            // A failed re-size frees the frames the last description points into: nothing is
            // drawn again until a good key frame.
            if (!mq6d_has_picture(s->decoder)) s->picture_exists = 0;
            return rc == MQ6D_ERR_HEADER ? DXV_ERR_VERSION : DXV_ERR_DECODE;
        }
        s->picture_exists = 1;
    }
    // An empty frame skips decoding and draws the last picture again, but only if one was decoded
    // since the start or the last change of decoder.
    if (s->picture_exists != 1) return DXV_ERR_DECODE;
    return mq6dxv_render(image, screen, s, x, y);
}

int mq6dxv_set_option(XImage* image, uint32_t option, uint32_t)
{
    if (option == DXV_OPT_DECODER_INSTANCE) {
        // The value would have to be a pointer, which 32 bits cannot hold on this machine.
        mq6_log_error("mq6dxv: a decoder instance cannot be passed as an option value\n");
        return DXV_ERR_UNSUPPORTED;
    }
    return state_of(image) ? DXV_OK : DXV_ERR_NO_STATE;
}

int mq6dxv_set_decoder_instance(XImage* image, Mq6Decoder* decoder)
{
    Mq6DxvState* s = state_of(image);
    if (!s) return DXV_ERR_NO_STATE;
    // The own decoder is stopped while the state still points to it; decoder_live is then 0, so
    // the new one is not stopped by this adapter.
    stop_own_decoder(s);
    s->decoder = decoder;
    // The last description pointed into the old decoder's frames.
    s->picture_exists = 0;
    return DXV_OK;
}

int mq6dxv_get_param(XImage* image, uint32_t* value)
{
    Mq6DxvState* s = state_of(image);
    if (!s) return DXV_ERR_NO_STATE;
    if (value) *value = s->param;
    return DXV_OK;
}

int mq6dxv_set_param(XImage* image, uint32_t value)
{
    Mq6DxvState* s = state_of(image);
    if (!s) return DXV_ERR_NO_STATE;
    s->param = value;
    return DXV_OK;
}

int mq6dxv_get_output_format(XImage* image, uint32_t* type)
{
    Mq6DxvState* s = state_of(image);
    if (!s) return DXV_ERR_NO_STATE;
    if (type) *type = s->output_fourcc;
    return DXV_OK;
}

int mq6dxv_set_output_format(XImage* image, DxvSurfaceType type)
{
    Mq6DxvState* s = state_of(image);
    if (!s) return DXV_ERR_NO_STATE;
    bool known = false;
    for (int i = 0; i < 8; i++) known = known || mq6_output_formats[i] == type;
    if (!known || type == ZELDXV_NULL) return DXV_ERR_FORMAT;
    // A known type without a converter is still accepted here; render then returns DXV_ERR_FORMAT.
    s->convert = cc_find_converter(type);
    s->output_fourcc = type;
    return DXV_OK;
}

int mq6dxv_render(XImage*, VScreen* screen, Mq6DxvState* s, int32_t x, int32_t y)
{
    uint8_t* address = nullptr;
    int32_t width = 0, height = 0, pitch = 0;
    // Without a screen or pixel address there is nothing to draw, which counts as success.
    if (!screen || ZelDxv_GetVScreenInfo(screen, &address, &width, &height, &pitch) != DXV_OK ||
        !address)
        return DXV_OK;
    int32_t cx = 0, cy = 0, cw = 0, ch = 0;
    ZelDxv_GetVScreenClip(screen, &cx, &cy, &cw, &ch);
    if (!mq6d_has_picture(s->decoder)) {
        // Without a picture the output stage leaves the description alone, and the steps
        // below would move it on at every call.
        mq6_log_error("mq6dxv: no decoded picture to draw\n");
        return DXV_ERR_DECODE;
    }
    CcSourcePicture& p = s->picture;
    mq6d_get_postproc_frame(s->decoder, &p);
    int32_t bpp = cc_bytes_per_pixel(s->output_fourcc);
    if (s->convert == cc_no_converter() || !s->convert || bpp < 0)
        return DXV_ERR_FORMAT; // no type set, or none the registry converts to
    // The chroma half rounds up, so 175 columns keep 88 chroma samples. Clipping comes before the
    // pointers move, since the last row depends on the final height.
    if (cw < p.y_width) {
        p.y_width = cw;
        p.uv_width = (cw + 1) / 2;
    }
    if (height < p.y_height) {
        p.y_height = height;
        p.uv_height = (height + 1) / 2;
    }
    uint8_t* dest = address + (intptr_t)pitch * (y + cy) + (intptr_t)bpp * (x + cx);
    // Moves each plane to its last kept row, because the rows are stored bottom first: with 144
    // rows and a stride of 272, y moves on by 143 * 272 = 38896 bytes.
    p.y += (intptr_t)(p.y_height - 1) * p.y_stride;
    p.u += (intptr_t)(p.uv_height - 1) * p.uv_stride;
    p.v += (intptr_t)(p.uv_height - 1) * p.uv_stride;
    if (planar(s->output_fourcc))
        cc_planar_chroma_planes(dest, pitch, height, &p.dst_plane2, &p.plane3_offset);
    uint32_t t0, t1;
    mq6d_read_tsc(&t0);
    // An interlaced picture is drawn as two fields, with doubled strides and half the rows. The
    // first pass starts one source row back and fills screen rows 1, 3, 5; the second returns to
    // the last row and fills rows 0, 2, 4.
    if (s->decoder->interlaced == 1 && !planar(s->output_fourcc)) {
        int32_t ys = p.y_stride, uvs = p.uv_stride;
        p.y_stride *= 2;
        p.uv_stride *= 2;
        p.y_height >>= 1;
        p.uv_height >>= 1;
        p.y -= ys;
        p.u -= uvs;
        p.v -= uvs;
        s->convert(dest + pitch, pitch * 2, &p);
        p.y += ys;
        p.u += uvs;
        p.v += uvs;
        s->convert(dest, pitch * 2, &p);
    } else {
        s->convert(dest, pitch, &p);
    }
    mq6d_read_tsc(&t1);
    Mq6Decoder* d = s->decoder;
    // Ticks divided by MHz are microseconds, and the unsigned difference stays right when the
    // counter wraps once. The average gives the new time one eighth: 800 and then 1600 give (5600
    // + 1600) / 8 = 900.
    uint32_t t = d->cpu_mhz ? (t1 - t0) / d->cpu_mhz : 0;
    d->blit_avg_us = d->blit_avg_us == 0 ? t : (7 * d->blit_avg_us + t) >> 3;
    return DXV_OK;
}
