// The video side of av_render: the description check, the decoder instance that writes
// straight into the renderer's ring buffers, and the clock fields the render thread reads.
#include "player_plugin/av_render/av_render_video.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "decoder_framework/dxv_interface.h"
#include "decoder_framework/vfw_adapter.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "player_plugin/av_render/video_ren.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_mutex.h"
#include "zel_util/zel_string.h"

namespace {

// Made zeroed on first use, from av_render_query_video; null when memory runs out.
AvRenderVideo* video_of(AvRender* avr)
{
    if (!avr->video) {
        avr->video = static_cast<AvRenderVideo*>(zel_calloc(1, sizeof(AvRenderVideo)));
        if (avr->video) avr->video->vr.paused = 1;
    }
    return avr->video;
}

// "media=video" with no "|", or "cf=OVRTP...|media=video" with nothing framed after it.
bool video_form(const char* text, uint32_t* framed)
{
    if (strncasecmp(text, "media=video", 11) == 0 && !std::strchr(text, '|')) {
        *framed = 0;
        return true;
    }
    if (strncasecmp(text, "cf=OVRTP", 8) == 0) {
        const char* m = util_stristr(text, "|media=video");
        // The search starts behind the match's own bar, so a hit is a second one:
        // "cf=OVRTP|media=video,w=320" is accepted with framed 1, and the same text with "|x"
        // appended is refused.
        if (m && !std::strchr(m + 1, '|')) {
            *framed = 1;
            return true;
        }
    }
    return false;
}

bool fourcc_is(uint32_t fourcc, const char* text)
{
    // Both sides go to upper case first, so "mq70" matches too. text needs at least four
    // characters.
    return ZelDxv_UpperFourcc(fourcc) ==
           ZelDxv_UpperFourcc(DXV_FOURCC(text[0], text[1], text[2], text[3]));
}

// Runs from av_render_decode, because the surface type and pitch exist only once the display is
// ready. The screen is made without an address; each decode points it at a ring buffer.
int setup_dxv_output(AvRender* avr)
{
    AvRenderVideo* v = avr->video;
    if (ZelDxv_SetXImageOutputFormat(v->xim, v->vr.surface_type) != DXV_OK) return OV_ERROR;
    if (ZelDxv_CreateVScreen(&v->vsc, nullptr, v->vr.width, v->vr.height, v->vr.pitch,
                             DXV_INTERFACE_VERSION) != DXV_OK) {
        v->vsc = nullptr;
        return OV_ERROR;
    }
    uint32_t fcc = v->format.fourcc;
    if (fourcc_is(fcc, "MQ70") || fourcc_is(fcc, "QELV")) {
        // A negative level means none was chosen; these two codes then get 2, which is kept in
        // avr.
        if (avr->pp_level < 0) avr->pp_level = 2;
        ZelDxv_SetXImageOption(v->xim, DXV_OPT_PP_LEVEL, uint32_t(avr->pp_level));
        ZelDxv_SetXImageOption(v->xim, DXV_OPT_ADD_NOISE, uint32_t(avr->add_noise));
    } else if (fourcc_is(fcc, "MQ60") || fourcc_is(fcc, "MQ61") || fourcc_is(fcc, "MQ62")) {
        // Here add_noise replaces any chosen level with 7 and is not passed on itself. Without it,
        // a negative level leaves the decoder's own setting alone.
        if (avr->add_noise) avr->pp_level = 7;
        if (avr->pp_level >= 0)
            ZelDxv_SetXImageOption(v->xim, DXV_OPT_PP_LEVEL, uint32_t(avr->pp_level));
    }
    return 0;
}

} // namespace

// Splits the text at commas into key=value items, asks the decoders for their output types and
// accepts if the renderer can show one. A null avr gets the answer alone.
bool av_render_query_video(AvRender* avr, const char* data_format)
{
    uint32_t framed = 0;
    if (!video_form(data_format, &framed)) return false;
    const char* start = std::strstr(data_format, "media=video");
    if (!start) return false;
    char type[64] = {0};
    bool have_type = false;
    int32_t w = 0, h = 0;
    uint32_t bitcount = 0;
    const char* p = start;
    while (*p) {
        const char* end = std::strchr(p, ',');
        size_t len = end ? size_t(end - p) : std::strlen(p);
        const char* eq = static_cast<const char*>(std::memchr(p, '=', len));
        if (eq) {
            size_t klen = size_t(eq - p);
            // Taken from the full key length, before the clamps below: "type=MQ70" has len 9, klen
            // 4 and vlen 4. Keys are cut to 31 characters, values to 63.
            size_t vlen = len - klen - 1;
            char key[32];
            char value[64];
            if (klen >= sizeof key) klen = sizeof key - 1;
            if (vlen >= sizeof value) vlen = sizeof value - 1;
            std::memcpy(key, p, klen);
            key[klen] = 0;
            std::memcpy(value, eq + 1, vlen);
            value[vlen] = 0;
            AVR_TRACE("temp=%s|||", key);
            AVR_TRACE("value=%s|||", value);
            if (strcasecmp(key, "type") == 0) {
                std::memcpy(type, value, sizeof type);
                have_type = true;
            } else if (strcasecmp(key, "w") == 0) {
                w = std::atoi(value);
            } else if (strcasecmp(key, "h") == 0) {
                h = std::atoi(value);
            } else if (strcasecmp(key, "bitcount") == 0) {
                bitcount = uint32_t(std::atoi(value));
            }
        }
        if (!end) break;
        p = end + 1;
    }
    // atoi gives 0 for text that is no number, so this refuses bad sizes as well as missing ones.
    if (!have_type || w <= 0 || h <= 0) return false;
    const char* t = util_skip_spaces(type);
    uint8_t c[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && t[i]; i++) c[i] = uint8_t(t[i]);
    DxvInputFormat format{DXV_FOURCC(c[0], c[1], c[2], c[3]), w, h, bitcount};
    uint32_t size = 0;
    // Without a list this only asks for the size in bytes. If that fails, the format is registered
    // with the VFW adapter and the question put once more.
    int rv = ZelDxv_GetSupportedOutputListPtr(&format, nullptr, &size, DXV_INTERFACE_VERSION);
    if (rv != DXV_OK) {
        if (vfwdxv_register_fourcc(&format) != 0) return false;
        rv = ZelDxv_GetSupportedOutputListPtr(&format, nullptr, &size, DXV_INTERFACE_VERSION);
        if (rv != DXV_OK) return false;
    }
    // The list must hold at least its terminator, and whole entries.
    if (size < sizeof(uint32_t) || size % sizeof(uint32_t) != 0 || size > 4096) return false;
    // One zeroed entry more than reported, so that walks over the list end even if the decoder
    // writes no terminator.
    uint32_t* list = static_cast<uint32_t*>(zel_calloc(1, size + sizeof(uint32_t)));
    if (!list) return false;
    rv = ZelDxv_GetSupportedOutputListPtr(&format, list, &size, DXV_INTERFACE_VERSION);
    if (rv != DXV_OK) {
        AVR_ERROR("av_render: ZelDxv_GetSupportedOutputListPtr ret:%d fourcc:%x, unable to handle "
                  "vidformat:%s\n",
                  rv, format.fourcc, type);
        zel_free(list);
        return false;
    }
    // With no renderer record this tries the DirectDraw types, then the GDI ones, and changes no
    // settings.
    if (video_ren_supported_output(nullptr, list) == ZELDXV_NULL) {
        AVR_ERROR(
            "av_render: video_ren_supported_output, ret==ZELDXV_NULL, fourcc:%x vidformat:%s\n",
            format.fourcc, type);
        zel_free(list);
        return false;
    }
    if (!avr) {
        zel_free(list);
        return true;
    }
    AvRenderVideo* v = video_of(avr);
    if (!v) {
        zel_free(list);
        return false;
    }
    // The instance takes the list over and frees the one from an earlier query. After
    // av_render_setup_video the renderer points at this list too, so a query that keeps its result
    // belongs before it.
    zel_free(v->supported);
    v->supported = list;
    v->format = format;
    avr->video_framing = framed;
    return true;
}

// Builds renderer, mutex and decoder in that order. Surface and ring follow once there is a
// window, and av_render_video_prepare then starts the thread that thread_pending still owes.
int av_render_setup_video(AvRender* avr, const char* options)
{
    AvRenderVideo* v = avr->video;
    if (!v || !v->supported) return OV_INVALID_PARAMS;
    avr->thread_pending = 1;
    v->vr.width = v->format.width;
    v->vr.height = v->format.height;
    v->vr.supported = v->supported;
    int rv = video_ren_create(&v->vr, options);
    if (rv != 0) {
        avr->thread_pending = 0;
        return rv;
    }
    avr->vid_setup = 1;
    avr->vbase_missing = 1;
    rv = zel_util_create_mutex(&avr->buffer_mutex);
    if (rv == 0) {
        rv = ZelDxv_CreateXImage(&v->xim, v->format.fourcc, DXV_INTERFACE_VERSION) == DXV_OK
                 ? 0
                 : OV_ERROR;
        // A decoder that will not start is destroyed here, as the shared failure path below leaves
        // xim alone.
        if (rv == 0 && ZelDxv_StartXImage(v->xim, nullptr, &v->format) != DXV_OK) {
            ZelDxv_DestroyXImage(v->xim);
            v->xim = nullptr;
            rv = OV_ERROR;
        }
    }
    if (rv != 0) {
        video_ren_destroy(&v->vr);
        if (avr->buffer_mutex) zel_util_destroy_mutex(&avr->buffer_mutex);
        avr->vid_setup = 0;
        avr->thread_pending = 0;
    }
    return rv;
}

// The thread goes first, since it uses the mutex and ring released after it. The supported list is
// freed after video_ren_destroy, because the renderer only borrows it.
void av_render_destroy_video(AvRender* avr)
{
    AvRenderVideo* v = avr->video;
    if (!v) return;
    if (avr->vid_setup) {
        av_render_win32_destroy(avr);
        zel_util_destroy_mutex(&avr->buffer_mutex);
        if (v->xim) ZelDxv_DestroyXImage(v->xim);
        if (v->vsc) ZelDxv_DestroyVScreen(v->vsc);
        video_ren_destroy(&v->vr);
        avr->vid_setup = 0;
    }
    zel_free(v->supported);
    zel_free(v);
    avr->video = nullptr;
}

// The ring is emptied before the thread is woken, so that it finds no old pictures. There may be a
// ring but no thread yet.
int av_render_clear_video(AvRender* avr)
{
    AvRenderVideo* v = avr->video;
    if (v->vr.vrw32) video_ren_clear(v->vr.vrw32);
    v->clear_gen++;
    if (avr->thread) av_render_win32_clear(avr);
    v->vr.eof_received = 0;
    v->vr.eof_drained = 0;
    return 0;
}

void av_render_video_pause(AvRender* avr)
{
    video_ren_pause_clock(&avr->video->vr);
    avr->video->vr.paused = 1;
}

void av_render_video_resume(AvRender* avr)
{
    video_ren_resume_clock(&avr->video->vr);
    avr->video->vr.paused = 0;
}

void av_render_video_start_clock(AvRender* avr)
{
    // Must come before the resume, which does nothing while the renderer has no timer.
    video_ren_set_clock_timer(&avr->video->vr, &avr->clock_timer);
    video_ren_resume_clock(&avr->video->vr);
    avr->video->vr.paused = 0;
}

void av_render_video_wake(AvRender* avr)
{
    if (avr->thread) av_render_win32_wake(avr);
}

void av_render_video_use_audio_clock(AvRender* avr)
{
    video_ren_set_audio_clock(&avr->video->vr, av_render_audio_clock, avr);
}

void av_render_video_set_base(AvRender* avr, int64_t vbase)
{
    video_ren_set_vbase(&avr->video->vr, vbase);
}

bool av_render_video_drained(AvRender* avr)
{
    return avr->video && avr->video->vr.eof_drained;
}

bool av_render_video_paused(AvRender* avr)
{
    return avr->video && avr->video->vr.paused;
}

bool av_render_video_eof_received(AvRender* avr)
{
    return avr->video && avr->video->vr.eof_received;
}

void av_render_video_set_eof(AvRender* avr, uint8_t received, uint8_t drained)
{
    avr->video->vr.eof_received = received;
    avr->video->vr.eof_drained = drained;
}

int32_t av_render_video_state(AvRender* avr)
{
    return avr->video->vr.video_state;
}

void av_render_video_set_state(AvRender* avr, int32_t state)
{
    avr->video->vr.video_state = state;
}

void av_render_video_prepare(AvRender* avr)
{
    AvRenderVideo* v = avr->video;
    // Failure is only logged and the next call tries again. A host window set through
    // av_render_video_disp_handle may have made the display ready already.
    if (!v->vr.display_ready) {
        int rv = video_ren_display_ready(&v->vr);
        if (rv != 0) AVR_DEBUG("av_render_vinput: video_ren_display_ready rv:%d\n", rv);
    }
    if (avr->thread_pending && v->vr.display_ready) {
        // Cleared first, so that a failed start is not repeated at each input. The start sits
        // inside the assertion, whose argument must therefore be evaluated in every build.
        avr->thread_pending = 0;
        ZEL_ASSERT(av_render_win32_start(avr) == 0);
    }
}

uint32_t av_render_video_ready_frames(AvRender* avr)
{
    uint32_t ready = 0;
    if (avr->video->vr.vrw32) video_ren_stats(avr->video->vr.vrw32, &ready, nullptr);
    return ready;
}

// The buffer stays the ring's tail until av_render_video_stamp moves on, so a second take before
// that answers OV_BUFFER_FULL, and the stamp refuses an address other than the tail's.
int av_render_video_take(AvRender* avr, uint8_t** buffer)
{
    *buffer = nullptr;
    if (!avr->video->vr.vrw32) return OV_ERROR;
    return video_ren_get_buffer(avr->video->vr.vrw32, buffer);
}

int av_render_video_stamp(AvRender* avr, uint8_t* buffer, int64_t ts, uint32_t state)
{
    return video_ren_set_timestamp(avr->video->vr.vrw32, buffer, ts, state);
}

// Hands over the data, points the screen at this frame's ring buffer and then draws; the address
// must be set before the draw.
int av_render_decode(AvRender* avr, const uint8_t* data, int length, uint8_t* buffer)
{
    AvRenderVideo* v = avr->video;
    if (!v->vsc) {
        int rv = setup_dxv_output(avr);
        if (rv != 0) return rv;
    }
    int rv = ZelDxv_AlterXImageData(v->xim, data, uint32_t(length));
    if (rv != DXV_OK) {
        AVR_ERROR("av_render: _AlterXImageData ret:%d\n", rv);
        return OV_ERROR;
    }
    rv = ZelDxv_AlterVScreenAddr(v->vsc, buffer);
    if (rv != DXV_OK) {
        AVR_ERROR("av_render: _AlterVScreenAddr ret:%d\n", rv);
        return OV_ERROR;
    }
    rv = ZelDxv_dxImage(v->xim, v->vsc);
    if (rv != DXV_OK) {
        AVR_ERROR("av_render: _dxImage ret:%d\n", rv);
        return OV_ERROR;
    }
    uint8_t* drawn = nullptr;
    // A null address after the draw means buffer got no new picture. If the query itself fails,
    // the frame counts as drawn.
    if (ZelDxv_GetVScreenInfo(v->vsc, &drawn, nullptr, nullptr, nullptr) == DXV_OK && !drawn)
        return AVR_DECODE_NOTHING_DRAWN;
    return 0;
}

int av_render_video_disp_handle(AvRender* avr, void* value, int size, uint8_t set)
{
    // On a set, value is the window handle itself, not a pointer to it; on a get it points at four
    // bytes to fill. size must be 4.
    return video_ren_disp_handle(&avr->video->vr, value, size, set);
}

// Writes 16 bytes, which value must have room for: ready pictures, the ms they span, the fill as a
// float, and four zero bytes. With 3 of 12 buffers ready, stamped 90000 to 135000, that is 3, 500
// and 0.25.
int av_render_video_stats(AvRender* avr, void* value, int size)
{
    vrw32* w = avr->video->vr.vrw32;
    if (!w) return OV_INVALID_PARAMS;
    uint32_t ready = 0, ms = 0, bufs = 0;
    video_ren_stats(w, &ready, &ms);
    video_ren_num_bufs(w, 0, &bufs);
    uint8_t out[16] = {0};
    std::memcpy(out, &ready, 4);
    std::memcpy(out + 4, &ms, 4);
    if (bufs) {
        float fill = float(ready) / float(bufs);
        std::memcpy(out + 8, &fill, 4);
    }
    std::memcpy(value, out, 16);
    return 0;
}
