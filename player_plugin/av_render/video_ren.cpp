/*
 * Sets up the renderer's record, applies the caller's option text to it and stores its clock
 * sources. video_ren_create comes first, since option parsing writes into the ring record it
 * allocates. The clock calls do no timing themselves: they store pointers, or pause and resume the
 * timer given to video_ren_set_clock_timer. That timer, the audio context and the output list stay
 * the caller's and must outlive their use here.
 */
#include "player_plugin/av_render/video_ren.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "orvana/plugin_common.h"
#include "player_plugin/av_render/video_ren_win32.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

// The renderer's level is fixed: nothing changes it.
const int video_ren_loglevel = ZELLOG_DEBUG;

// The loop makes the macro one statement, as the brace-less if in apply_option needs.
#define VR_INFO(...)                                                                               \
    do {                                                                                           \
        if (video_ren_loglevel >= ZELLOG_INFO) zel_log_info(__VA_ARGS__);                          \
    } while (0)

// Keys match in any case and unknown ones are ignored. Text that is no number reads as 0, which
// switches a flag off; flags keep the low 8 bits, so 256 is 0 as well.
void apply_option(VideoRen* vr, const char* key, const char* value)
{
    vrw32* w = vr->vrw32;
    int v = atoi(value);
    if (!strcasecmp(key, "vr_use_ddraw")) {
        video_ren_use_ddraw(w, (uint8_t)v);
        VR_INFO("video_ren: use direct draw set to:%d\n", v);
    } else if (!strcasecmp(key, "vr_yuv_over")) {
        w->allow_yuv_over = (uint8_t)v;
        VR_INFO("video_ren: allow yuv overlay set to:%d\n", v);
    } else if (!strcasecmp(key, "vr_yuv_off")) {
        w->allow_yuv_off = (uint8_t)v;
        VR_INFO("video_ren: allow yuv offscreen set to:%d\n", v);
    } else if (!strcasecmp(key, "vr_rgb_over")) {
        w->allow_rgb_over = (uint8_t)v;
        VR_INFO("video_ren: allow rgb overlay set to:%d\n", v);
    } else if (!strcasecmp(key, "vr_rgb_off")) {
        w->allow_rgb_off = (uint8_t)v;
        VR_INFO("video_ren: allow rgb offscreen set to:%d\n", v);
    } else if (!strcasecmp(key, "vr_mmon")) {
        w->allow_mmon = (uint8_t)v;
        VR_INFO("video_ren: (ddraw) support multiple monitors set to:%d\n", v);
    } else if (!strcasecmp(key, "vr_jitter_thresh")) {
        vr->jitter_threshold = v;
        VR_INFO("video_ren: jitter threshold set to %dms\n", v);
    } else if (!strcasecmp(key, "vr_null_thresh")) {
        VR_INFO("video_ren: null blit threshold set to %dms\n", v);
    } else if (!strcasecmp(key, "vr_num_bufs")) {
        uint32_t count = (uint32_t)v;
        // A count of 0 is refused, as is any change once the ring exists; the old count then stays
        // and is logged.
        int rv = video_ren_num_bufs(w, 1, &count);
        if (rv != OV_OK)
            VR_INFO("video_ren: unable to set num bufs to:%u, rv:%d; defaulting to:%u\n",
                    (uint32_t)v, rv, w->num_output_bufs);
    }
}

} // namespace

int video_ren_parse_options(VideoRen* vr, const char* options)
{
    if (!vr || !vr->vrw32) return OV_INVALID_PARAMS;
    if (!options) return OV_OK;
    size_t n = strlen(options);
    char* copy = (char*)malloc(n + 1);
    if (!copy) return OV_NO_MEM;
    // Splitting writes terminators into the text, so it works on a copy.
    // "vr_use_ddraw=0&vr_num_bufs=8" becomes two calls of apply_option; a part without "=" is
    // skipped.
    memcpy(copy, options, n + 1);
    for (char* part = copy; part;) {
        char* next = strchr(part, '&');
        if (next) *next++ = 0;
        char* eq = strchr(part, '=');
        if (eq) {
            *eq = 0;
            apply_option(vr, part, eq + 1);
        }
        part = next;
    }
    free(copy);
    return OV_OK;
}

int video_ren_create(VideoRen* vr, const char* options)
{
    if (!vr) return OV_INVALID_PARAMS;
    if (vr->height <= 0 || vr->width <= 0 || !vr->supported) return OV_INVALID_PARAMS;
    vr->vrw32 = video_ren_win32_alloc();
    if (!vr->vrw32) return OV_NO_MEM;
    vr->video_state = V_WAIT_FOR_MARKER;
    // The default goes in before the options are read, so that vr_jitter_thresh can replace it.
    vr->jitter_threshold = VIDEO_REN_JITTER_THRESHOLD_MS;
    return video_ren_parse_options(vr, options);
}

int video_ren_destroy(VideoRen* vr)
{
    if (!vr) return OV_INVALID_PARAMS;
    // Leaves vrw32 null, so a second destroy finds nothing to free and returns OV_OK.
    return video_ren_win32_destroy(vr);
}

int video_ren_resume_clock(VideoRen* vr)
{
    if (!vr) return OV_INVALID_PARAMS;
    // Having no timer is no error: with an audio clock there may be none.
    if (vr->clock_timer) timer_resume(vr->clock_timer);
    return OV_OK;
}

int video_ren_pause_clock(VideoRen* vr)
{
    if (!vr) return OV_INVALID_PARAMS;
    if (vr->clock_timer) timer_pause(vr->clock_timer);
    return OV_OK;
}

int video_ren_set_audio_clock(VideoRen* vr, video_ren_audio_clock_fn clock, void* context)
{
    if (!vr) return OV_INVALID_PARAMS;
    vr->audio_clock = clock;
    vr->audio_clock_context = context;
    return OV_OK;
}

int video_ren_set_vbase(VideoRen* vr, int64_t vbase)
{
    if (!vr) return OV_INVALID_PARAMS;
    vr->vbase = vbase;
    return OV_OK;
}

int video_ren_set_clock_timer(VideoRen* vr, ms_timer* timer)
{
    if (!vr) return OV_INVALID_PARAMS;
    vr->clock_timer = timer;
    return OV_OK;
}
