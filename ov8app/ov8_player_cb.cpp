// The player wrapper's side facing the core: the completion callback, the hand-over of
// the video window with the clip information, and the getters the host reads.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvana/orvana.h"
#include "ov8app/ov8_player_internal.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

namespace {

void signal_event(HANDLE ov8p_module::*which)
{
    std::lock_guard<std::mutex> lock(ov8p_mod.mu);
    if (ov8p_mod.*which) SetEvent(ov8p_mod.*which);
}

// The decimal number behind the first '=' after key, searched case-insensitively from
// text; false when the key or its '=' is missing.
bool read_key(const char* text, const char* key, int32_t* out)
{
    const char* at = util_stristr(text, key);
    if (!at) return false;
    const char* eq = std::strchr(at, '=');
    if (!eq) return false;
    long v = std::strtol(eq + 1, nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *out = static_cast<int32_t>(v);
    return true;
}

} // namespace

const char* cb_reason_name(int reason)
{
    static const char* const names[] = {"CLOSE_CB", "OPEN_CB",      "STOP_CB",
                                        "PLAY_CB",  "PAUSE_CB",     "FF_CB",
                                        "RW_CB",    "BUFFERING_CB", "INFO_CB"};
    return reason >= 0 && reason <= 8 ? names[reason] : "huh?";
}

const char* ov_result_name(int rv)
{
    switch (rv) {
    case 1: return "OV_DONE";
    case 0: return "OV_OK";
    case -1: return "OV_ERROR";
    case -2: return "OV_INVALID_PARAMS";
    case -3: return "OV_NO_MEM";
    case -4: return "OV_RESOURCE_LOCKED";
    case -5: return "OV_NO_PLUGIN";
    case -100: return "OV_WOULDBLOCK";
    case -101: return "OV_TIMEDOUT";
    case -102: return "OV_MSG_TOO_LARGE";
    case -201: return "OV_BUFFER_FULL";
    case -202: return "OV_BUFFER_EMPTY";
    case -203: return "OV_BUFFER_UNDERRUN";
    default: return "huh?";
    }
}

void ov8p_req_comp(void* ctx, int reason, int rv, int flags, const char* info)
{
    OV8P_DEBUG("ov8p_req_comp: reason:%d(%s), ovrv:%s, info:%s flags=%d:0x%x\n", reason,
               cb_reason_name(reason), ov_result_name(rv), info ? info : "(null)", flags,
               static_cast<unsigned>(flags));
    ov8p* p = static_cast<ov8p*>(ctx);
    if (reason == CLOSE_CB) {
        if (!p) return;
        p->closed.store(1);
        p->handle.store(nullptr);
        bool opened;
        {
            std::lock_guard<std::mutex> lock(ov8p_mod.mu);
            opened = ov8p_mod.opened;
            ov8p_mod.opened = false;
            // A handle that closes before its open completed (a source that timed out)
            // completes no open: the player thread waiting for one learns it failed.
            if (ov8p_mod.open_event &&
                WaitForSingleObject(ov8p_mod.open_event, 0) == WAIT_TIMEOUT) {
                ov8p_mod.open_rv = rv < 0 ? rv : OV_ERROR;
                SetEvent(ov8p_mod.open_event);
            }
        }
        if (p->status_cb && rv < 0 && (opened || rv == OV_TIMEDOUT)) {
            // An opened play that ends on an error says why; an open that fails is
            // reported by the player thread, which knows more.
            std::string text = "ERROR : ";
            if (info && *info)
                text += info;
            else if (rv == OV_TIMEDOUT)
                text += "Connection timed out!";
            else
                text += std::string("The play ended on an error (") + ov_result_name(rv) + ")";
            p->error_reported.store(1);
            p->status_cb(p->status_ctx, OV8P_ERROR, text.c_str());
        }
        signal_event(&ov8p_module::close_event);
        return;
    }
    if (reason == OPEN_CB) {
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        ov8p_mod.open_rv = rv;
        ov8p_mod.opened = rv == OV_OK;
        ov8p_mod.open_text[0] = 0;
        if (info) {
            size_t n = strnlen(info, sizeof(ov8p_mod.open_text) - 1);
            std::memcpy(ov8p_mod.open_text, info, n);
            ov8p_mod.open_text[n] = 0;
        }
        if (ov8p_mod.open_event) SetEvent(ov8p_mod.open_event);
        return;
    }
    if (reason < PLAY_CB || reason > INFO_CB || !p || !p->status_cb) return;
    switch (reason) {
    case PLAY_CB:
        ov8p_update_play_time(p);
        OV8P_TRACE("ov8_player:update_time2=%" PRId64 "\n", ov8p_mod.play_time.load());
        p->status.store(OV8P_PLAY);
        p->status_cb(p->status_ctx, OV8P_PLAY, nullptr);
        break;
    case PAUSE_CB:
    case FF_CB:
    case RW_CB:
        p->status.store(reason - 2);
        p->status_cb(p->status_ctx, reason - 2, nullptr);
        break;
    case INFO_CB:
        if (flags == CB_PROGRESS) {
            p->status.store(OV8P_BUFFERING);
            ov8p_update_play_time(p);
            p->status_cb(p->status_ctx, OV8P_BUFFERING, info);
        } else if (flags == CB_ERROR) {
            p->error_reported.store(1);
            p->status_cb(p->status_ctx, OV8P_ERROR, info);
        } else if (flags == 0 && info && std::strncmp(info, "WARNING : ", 10) == 0) {
            // A source's warning (a file that ends early): shown, while the play goes on.
            p->status_cb(p->status_ctx, OV8P_ERROR, info);
        }
        break;
    default: break;
    }
}

bool parse_clip_info_size(const char* text, int32_t* w, int32_t* h, int32_t* presw, int32_t* presh)
{
    *w = *h = *presw = *presh = 0;
    bool ok = true;
    if (!read_key(text, ",w=", w)) {
        OV8P_ASSERT_FAILED("param");
        ok = false;
    }
    if (!read_key(text, ",h=", h)) {
        OV8P_ASSERT_FAILED("param");
        ok = false;
    }
    read_key(text, ",presw=", presw);
    read_key(text, ",presh=", presh);
    return ok;
}

int parse_clip_info_fps(const char* text, double* fps)
{
    int32_t rate = 0, scale = 0;
    int rv = 0;
    if (!read_key(text, "rate=", &rate)) {
        OV8P_ASSERT_FAILED("param");
        rv = -1;
    }
    if (!read_key(text, "scale=", &scale)) {
        OV8P_ASSERT_FAILED("param");
        rv = -1;
    }
    *fps = scale != 0 ? static_cast<double>(rate) / scale : 0.0;
    return rv;
}

int parse_clip_info(ov8p_media_info* mi, const char* text)
{
    if (!text) return -2;
    const char* video = util_stristr(text, "media=video");
    const char* audio = util_stristr(text, "media=audio");
    mi->has_audio = audio ? 1 : 0;
    mi->has_video = video ? 1 : 0;
    int rv = -2;
    if (video) {
        int32_t w, h, presw, presh;
        parse_clip_info_size(video, &w, &h, &presw, &presh);
        mi->vi.width = presw > 0 ? presw : w;
        mi->vi.height = presh > 0 ? presh : h;
        parse_clip_info_fps(video, &mi->vi.fps);
        if (mi->vi.fps == 0.0) OV8P_INFO("parse_clip_info: the clip states no frame rate\n");
        rv = (mi->vi.width && mi->vi.height && mi->vi.fps != 0.0) ? 0 : -1;
    }
    if (audio) {
        bool ok = true;
        if (!read_key(audio, "type", &mi->audio_type)) {
            OV8P_ASSERT_FAILED("param");
            ok = false;
        }
        if (!read_key(audio, "nc=", &mi->channels)) {
            OV8P_ASSERT_FAILED("param");
            ok = false;
        }
        if (!read_key(audio, "sr=", &mi->sample_rate)) {
            OV8P_ASSERT_FAILED("param");
            ok = false;
        }
        rv = (ok && mi->audio_type && mi->channels && mi->sample_rate) ? 0 : -1;
    }
    return rv;
}

int set_video_window(ov8p* p)
{
    void* handle = p->handle.load();
    char info[256] = {};
    int size = sizeof(info);
    int ovrv = Orvana_GetSPParam(handle, "clip-info", info, &size);
    // A play that ended on a stream error right after its open has no window to take:
    // the close already reported why.
    if (ovrv != 0 && (p->closed.load() || !p->handle.load())) {
        OV8P_DEBUG("ov8p set_video_window: the handle closed before its window was set\n");
        return 0;
    }
    if (ovrv != 0) OV8P_ERROR("ov8p set_video_window: no clip information (%d)\n", ovrv);
    info[sizeof(info) - 1] = 0;
    OV8P_DEBUG("ov8p set_video_window: size:%d, clipinfo=%s\n", size, info);
    {
        std::lock_guard<std::mutex> lock(p->mi_mu);
        // A stream the players refused may state an unusable format: what can be read is kept.
        if (parse_clip_info(&p->mi, info) != 0)
            OV8P_INFO("ov8p set_video_window: the clip information is incomplete: %s\n", info);
    }
    char* list = nullptr;
    ovrv = Orvana_GetPPList(handle, 0, &list);
    if (ovrv != 0 && (p->closed.load() || !p->handle.load())) {
        zel_free(list);
        return 0;
    }
    if (ovrv != 0) OV8P_ASSERT_FAILED("!ovrv");
    OV8P_DEBUG("ov8p set_video_window: plist=%s\n", list ? list : "(null)");
    if (!list) {
        OV8P_ASSERT_FAILED("p");
        OV8P_ERROR("set_video_window: player plugin list=null.\n");
        return -1;
    }
    // Walk "name[instance],cl=class&..." to the first entry whose class names a renderer
    // (or the last entry).
    const char* entry = list;
    for (;;) {
        const char* cl = std::strstr(entry, "cl=");
        if (!cl) break;
        const char* amp = std::strchr(cl, '&');
        std::string cls(cl + 3, amp ? static_cast<size_t>(amp - cl - 3) : std::strlen(cl + 3));
        if (cls.find("renderer") != std::string::npos || !amp) break;
        entry = amp + 1;
    }
    const char* comma = std::strchr(entry, ',');
    const char* amp = std::strchr(entry, '&');
    int rv = -1;
    std::string id;
    bool have_id;
    {
        std::lock_guard<std::mutex> lock(p->renderer_mu);
        if (comma && (!amp || comma < amp) && !p->renderer_id) {
            size_t n = static_cast<size_t>(comma - entry);
            char* made = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
            if (made) {
                std::memcpy(made, entry, n);
                made[n] = 0;
            }
            p->renderer_id = made;
        }
        have_id = p->renderer_id != nullptr;
        if (have_id) id = p->renderer_id;
    }
    bool has_video;
    {
        std::lock_guard<std::mutex> lock(p->mi_mu);
        has_video = p->mi.has_video != 0;
    }
    if (have_id && !has_video) {
        // A clip without pictures has no use for the window, and its renderer has no video
        // part to take it.
        rv = 0;
    } else if (have_id && !p->window) {
        // No window from the host: the renderer keeps its own.
        rv = 0;
    } else if (have_id) {
        // The renderer takes the window handle itself as the value, not its address.
        ovrv =
            Orvana_SetPPParam(handle, id.c_str(), "disp_handle",
                              reinterpret_cast<const void*>(static_cast<uintptr_t>(p->window)), 4);
        if (ovrv != 0 && (p->closed.load() || !p->handle.load())) {
            rv = 0;
        } else if (ovrv != 0) {
            OV8P_ERROR("ov8p set_video_window: Orvana_SetPlayerPluginParam rv=%d\n", ovrv);
        } else {
            rv = 0;
        }
    }
    zel_free(list);
    return rv;
}

int ov8p_get_media_info(ov8p* p, ov8p_media_info* out)
{
    if (!p || !out) return OV_INVALID_PARAMS;
    void* handle;
    bool ask;
    {
        std::lock_guard<std::mutex> live(ov8p_mod.mu);
        if (ov8p_mod.live != p) return OV_INVALID_PARAMS;
        std::lock_guard<std::mutex> lock(p->mi_mu);
        handle = p->handle.load();
        ask = p->requested_state.load() >= 1 && p->mi.duration == 0.0;
    }
    double duration = 0.0;
    if (ask) {
        int size = 8;
        // The core answers a handle that has gone with an error, so the call is safe
        // without holding the record.
        if (Orvana_GetSPParam(handle, "end-range", &duration, &size) != 0) {
            OV8P_DEBUG("ov8p_get_media_info: no end-range from the source\n");
            duration = 0.0;
        }
    }
    std::lock_guard<std::mutex> live(ov8p_mod.mu);
    if (ov8p_mod.live != p) return OV_INVALID_PARAMS;
    std::lock_guard<std::mutex> lock(p->mi_mu);
    if (ask && duration != 0.0) p->mi.duration = duration;
    *out = p->mi;
    return 0;
}

int ov8p_get_time(ov8p* p, int64_t* ms)
{
    if (!ms) return OV_INVALID_PARAMS;
    std::lock_guard<std::mutex> live(ov8p_mod.mu);
    if (p && ov8p_mod.live == p && !p->has_state_data.load()) {
        *ms = ov8p_mod.play_time.load();
        OV8P_TRACE("ov8_player:ov8p_get_time=%" PRId64 "\n", *ms);
    } else {
        *ms = -1;
    }
    return 0;
}

int ov8p_get_bandwidth(ov8p* p, double* out)
{
    if (!out) return OV_INVALID_PARAMS;
    std::lock_guard<std::mutex> live(ov8p_mod.mu);
    *out = p && ov8p_mod.live == p ? ov8p_mod.bandwidth.load() : -1.0;
    return 0;
}

int ov8p_get_buffer_levels(ov8p* p, int32_t* video, int32_t* audio)
{
    if (!p || (!video && !audio)) return OV_INVALID_PARAMS;
    if (video) *video = ov8p_mod.video_level.load();
    if (audio) *audio = ov8p_mod.audio_level.load();
    return 0;
}

int ov8p_get_transport(ov8p* p, const char** out)
{
    if (!p || !out) return OV_INVALID_PARAMS;
    // A copy per thread: the poller may refill the module's text while a host reads it.
    thread_local char copy[256];
    {
        std::lock_guard<std::mutex> lock(ov8p_mod.transport_mu);
        std::memcpy(copy, ov8p_mod.transport, sizeof(copy));
    }
    *out = copy;
    return 0;
}
