// State requests: recording, issuing them to the stream plugin, holding the player in
// pause meanwhile, and counting the two parties' completions.
#include <cstring>

#include "orvana/orvana_handle_table.h"
#include "orvana/orvana_log.h"
#include "orvana/orvana_state.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mutex.h"

// A state change runs in three stages: set_internal_state records it in requested and the flags,
// handle_state_data passes it to the stream plugin while the player is held in pause, and the
// completions of source and player are counted per reason. When a reason reaches
// needed_completions, finish_report clears the change flags and tells the application.
// OVF_CHANGE_REQUESTED means not yet issued, OVF_CHANGE_PENDING not yet finished. For play, fast
// forward and rewind the player starts only after the source has reported both the change and its
// buffering. The completion functions lock the handle's mutex themselves and may run inside a
// plugin call.
static void take_range(ovstate* h, const ov_state_data* data)
{
    h->state_data.range_set = 0;
    // A start of 0 counts as given but an end of 0 does not, and -1 marks a missing bound. Start 0
    // with end 0 is stored as 0 and -1 with range_set 1; start -1 with end 0 leaves range_set 0.
    if (data->start >= 0.0) {
        h->state_data.start = data->start;
        h->state_data.range_set = 1;
    } else {
        h->state_data.start = -1.0;
    }
    if (data->end > 0.0) {
        h->state_data.end = data->end;
        h->state_data.range_set = 1;
    } else {
        h->state_data.end = -1.0;
    }
}

// Clearing OVF_SP_DONE keeps a completion of the previous change from being taken for this one,
// while OVF_AWAIT_BUFFERING is left alone. Flags 0x14 become 0x13. The completion count is indexed
// by reason, which is the state plus 2.
static void mark_change(ovstate* h, int state)
{
    h->requested = state;
    h->completions[state + 2] = 0;
    h->flags &= static_cast<uint8_t>(~OVF_SP_DONE);
    h->flags |= OVF_CHANGE_REQUESTED | OVF_CHANGE_PENDING;
}

// Records a change without contacting the plugin or the player. It returns OV_OK also when nothing
// needs changing; callers tell the difference by OVF_CHANGE_REQUESTED.
int set_internal_state(ovstate* h, int state, const ov_state_data* data)
{
    if (!ZEL_ASSERT(h)) return OV_INVALID_PARAMS;
    OVCORE_DEBUG("orvana: set_internal_state: in state:%d flags:%.2x\n", state, h->flags);
    int rv = OV_OK;
    switch (state) {
    case OVIS_STOP:
    case OVIS_PAUSE:
        if (state == OVIS_STOP) {
            // A stop marks the handle as closing even if it is already stopped.
            h->completions[STOP_CB] = 0;
            h->flags |= OVF_CLOSING;
        }
        if (h->curr_state != state) {
            mark_change(h, state);
            // For a stop this drops a half-counted pause, which would otherwise carry over into
            // the next count.
            h->completions[PAUSE_CB] = 0;
        }
        break;
    case OVIS_PLAY:
        if (!ZEL_ASSERT(data)) return OV_INVALID_PARAMS;
        // Play while playing is a change only if it brings a range, that is, a seek. The old scale
        // value is kept, because issue_request looks at it to see whether normal speed must be
        // restored.
        if (data->range_set || h->curr_state != OVIS_PLAY) {
            if (data->range_set) take_range(h, data);
            h->state_data.scale_set = 0;
            mark_change(h, state);
        }
        break;
    case OVIS_FF:
    case OVIS_RW:
        if (!ZEL_ASSERT(data)) return OV_INVALID_PARAMS;
        // A new speed in the same direction is a change too, and so is a repeat before the earlier
        // request was issued.
        if (h->curr_state != state || (data->scale_set && data->scale != h->state_data.scale) ||
            (h->flags & OVF_CHANGE_REQUESTED)) {
            // The old speed is kept for a refusal: going from 1 to 8 stores prev_scale 1, and
            // SP_RequestComplete puts 1 back if the source fails.
            h->prev_scale = h->state_data.scale;
            h->state_data.scale = data->scale;
            h->state_data.scale_set = data->scale_set;
            if (data->range_set) take_range(h, data);
            mark_change(h, state);
        }
        break;
    default:
        OVCORE_ERROR("Orvana: set_internal_state, unhandled state:%d\n", state);
        rv = OV_INVALID_PARAMS;
        break;
    }
    OVCORE_DEBUG("set_internal_state: flags:%.2x\n", h->flags);
    return rv;
}

namespace {
// Bundles the arguments into the single pointer that orvana_with_handle passes on. It lives on the
// caller's stack, so it must not be kept after the call.
struct state_request {
    int state;
    const ov_state_data* data;
};
} // namespace

// Checks whether the application may change state now, then records the change. Data is required
// even for a pause, and a stop is refused as unhandled here.
static int set_player_state_locked(ovstate* h, void* arg)
{
    const state_request* req = static_cast<const state_request*>(arg);
    if (!h->stream_plugin || !req->data || !h->stream_open || (h->flags & OVF_CHANGE_REQUESTED))
        return OV_NOT_READY;
    // A new request may replace a change that waits only for buffering: flags 0x16 pass, whereas
    // 0x12, where the source has not completed yet, give OV_NOT_READY.
    if ((h->flags & OVF_CHANGE_PENDING) && !orvana_only_buffering_awaited(h)) return OV_NOT_READY;
    switch (req->state) {
    case OVIS_PLAY: break;
    case OVIS_PAUSE:
        if (!h->stream_plugin->pause) return OV_NOT_SUPPORTED;
        break;
    case OVIS_FF:
        if (!h->stream_plugin->ff) return OV_NOT_SUPPORTED;
        break;
    case OVIS_RW:
        if (!h->stream_plugin->rw) return OV_NOT_SUPPORTED;
        break;
    default:
        OVCORE_ERROR("OrvanaSetPlayerState: unhandled state:%d\n", req->state);
        return OV_INVALID_PARAMS;
    }
    int rv = set_internal_state(h, req->state, req->data);
    if (rv != OV_OK) return rv;
    // A request that changes nothing completes at once, on the caller's thread.
    if (!(h->flags & OVF_CHANGE_REQUESTED) && h->cb) h->cb(h->ctx, req->state + 2, 0, 0, nullptr);
    return OV_OK;
}

// OV_OK means that the request was accepted, not that the state was reached; the callback reports
// the outcome.
int OrvanaSetPlayerState(void* handle, int state, const ov_state_data* data)
{
    state_request req{state, data};
    return orvana_with_handle(handle, "_SetPlayerState error locking mutex!\n",
                              set_player_state_locked, &req);
}

// The player pauses while the source changes, unless the change already ended (a
// completion with a failure that arrived inside the request call).
static void hold_player(ovstate* h)
{
    // Pausing after such an end would overwrite the player state that SP_RequestComplete restores
    // for a refused fast forward or rewind.
    if (h->flags & OVF_CHANGE_PENDING) ovplayer_set_state(&h->player, OVIS_PAUSE);
}

// Passes the recorded request to the plugin with SP_RequestComplete as its callback. Returning
// before hold_player leaves the player's state request as it is, which happens for plugin failures
// and a plain play.
static int issue_request(ovstate* h)
{
    ov_stream_plugin* sp = h->stream_plugin;
    void* inst = h->stream_instance;
    int rv = OV_OK;
    switch (h->requested) {
    case OVIS_STOP:
        rv = sp->stop(inst, SP_RequestComplete, h);
        ovplayer_set_state(&h->player, OVIS_STOP);
        if (rv != OV_OK) {
            // Only a closing handle stops; one whose stop fails would otherwise never end.
            OVCORE_ERROR(
                "orvana: handle_state_data: stream plugin stop failed, rv:%d; closing anyway\n",
                rv);
            h->curr_state = OVIS_STOP;
        }
        return rv;
    case OVIS_PLAY: {
        // A plain start or resume at normal speed needs no position, so the plugin gets no
        // playinfo and the player is not paused.
        if (!h->state_data.range_set && h->state_data.scale == 1 && h->curr_state != OVIS_FF &&
            h->curr_state != OVIS_RW) {
            rv = sp->play(inst, nullptr, SP_RequestComplete, h);
            ZEL_ASSERT(!rv);
            return rv;
        }
        playinfo pi;
        memset(&pi, 0, sizeof(pi));
        // A given range always plays at normal speed, even if the stored scale is left from a fast
        // forward.
        if (h->state_data.range_set) {
            pi.sdata = h->state_data;
            pi.sdata.scale = 1;
        } else {
            int64_t ms = 0;
            // Leaving fast forward or rewind continues from the position now shown: 12500 ms
            // becomes start 12.5 with an open end of -1. If the time is unknown, play is still
            // issued, with range_set 0.
            int prv = get_play_time(h, h->renderer_ids, &ms, nullptr, nullptr);
            if (prv == OV_OK) {
                pi.sdata.range_set = 1;
                pi.sdata.start = static_cast<double>(ms) / 1000.0;
                pi.sdata.end = -1.0;
                pi.sdata.scale = 1; // back to normal speed
            } else {
                OVCORE_ERROR("orvana: handle_state_data: error getting play time, rv:%d\n", prv);
            }
        }
        pi.rebuffer = (h->flags & OVF_REBUFFERING) ? 1 : 0;
        rv = sp->play(inst, &pi, SP_RequestComplete, h);
        if (!ZEL_ASSERT(rv == OV_OK)) return rv;
        break;
    }
    case OVIS_PAUSE:
        if (!sp->pause) {
            // Internal pauses (end of stream, after fast forward or rewind) also reach
            // plugins that cannot pause; the source has nothing left to send then.
            OVCORE_DEBUG(
                "orvana: handle_state_data: stream plugin has no pause; pausing the player only\n");
            // This stands in for the source's completion only. With the player's still to be
            // counted, the change stays pending and hold_player below pauses the player.
            SP_RequestComplete(h, PAUSE_CB, OV_OK, 0, nullptr);
            break;
        }
        rv = sp->pause(inst, SP_RequestComplete, h);
        if (!ZEL_ASSERT(!rv)) return rv;
        break;
    case OVIS_FF:
    case OVIS_RW: {
        playinfo pi;
        memset(&pi, 0, sizeof(pi));
        pi.sdata = h->state_data;
        // Without a range, the current position bounds the trick play. At 30000 ms, fast forward
        // runs from 30 to an open end, and rewind covers 0 to 30.
        if (!h->state_data.range_set) {
            int64_t ms = 0;
            double start = 0.0, end = 0.0;
            int prv = get_play_time(h, h->renderer_ids, &ms, &start, &end);
            if (prv == OV_OK) {
                pi.sdata.range_set = 1;
                if (h->requested == OVIS_FF) {
                    pi.sdata.start = static_cast<double>(ms) / 1000.0;
                    pi.sdata.end = -1.0;
                } else {
                    pi.sdata.start = 0.0;
                    pi.sdata.end = static_cast<double>(ms) / 1000.0;
                }
            } else {
                OVCORE_ERROR("orvana: handle_state_data: error getting play time, rv:%d\n", prv);
            }
        }
        auto fn = h->requested == OVIS_FF ? sp->ff : sp->rw;
        // The functions are optional in a plugin; a missing one ends here as OV_NOT_SUPPORTED,
        // with the player not paused.
        rv = fn ? fn(inst, &pi, SP_RequestComplete, h) : OV_NOT_SUPPORTED;
        if (!ZEL_ASSERT(!rv)) return rv;
        break;
    }
    default: ZEL_ASSERT(0); return OV_OK;
    }
    hold_player(h);
    return OV_OK;
}

// Advances the change by one step per call. A finished source change is completed before a new
// request is issued, and each step returns, so the other waits for a later call.
int handle_state_data(ovstate* h)
{
    // Nothing moves before the chains exist: the buffer is attached to them on completion.
    if (!h->player_open) return OV_OK;
    if ((h->flags & OVF_SP_DONE) && !(h->flags & OVF_AWAIT_BUFFERING)) {
        h->flags &= static_cast<uint8_t>(~OVF_SP_DONE);
        h->flags |= OVF_AWAIT_BUFFERING;
        OVCORE_DEBUG("handle_state_data: completing state change, flags:%.2x\n", h->flags);
        // The player already got its stop or pause when the request was issued, so there is
        // nothing to start.
        if (h->requested == OVIS_STOP || h->requested == OVIS_PAUSE) return OV_OK;
        int rv = OV_OK;
        // The plugin's buffer is fetched once, at the first completed change that starts the
        // player; ovplayer_set_buf would refuse a second one.
        if (!ovplayer_has_buf(&h->player)) {
            zel_buffer* buf = nullptr;
            rv = h->stream_plugin->get_output_buffers(h->stream_instance, &buf);
            ZEL_ASSERT(!rv);
            if (rv == OV_OK) {
                rv = ovplayer_set_buf(&h->player, buf);
                ZEL_ASSERT(!rv);
            }
        }
        // Old data must go before the player is set running, since ovplayer_clear_data accepts
        // only a paused or stopped player.
        if (h->sp_flags & CB_CLEAR_DATA) {
            OVCORE_DEBUG("orvana: clearing player data\n");
            rv = ovplayer_clear_data(&h->player, 0);
            ZEL_ASSERT(!rv);
        }
        h->sp_flags = 0;
        OVCORE_DEBUG("orvana: setting ovplayer state to:%d...\n", h->requested);
        ovplayer_set_state(&h->player, h->requested);
        return rv;
    }
    if (h->flags & OVF_CHANGE_REQUESTED) {
        // Cleared before the plugin call, because a completion may arrive inside it. The
        // application can then make a new request that sets the flag again, and clearing it
        // afterwards would lose that request.
        h->flags &= static_cast<uint8_t>(~OVF_CHANGE_REQUESTED);
        return issue_request(h);
    }
    return OV_OK;
}

// Counting, flag clearing and forwarding shared by both completion functions.
static void finish_report(ovstate* h, int reason, int rv, int flags, const char* info)
{
    // The reason indexes completions, so one outside the array is ignored.
    if (reason < 0 || reason >= OV_NUM_REASONS) return;
    // Buffering reports are not counted by SP_RequestComplete, so they end here and do not finish
    // the change.
    if (h->completions[reason] < h->needed_completions) return;
    if (reason != INFO_CB)
        h->flags &= static_cast<uint8_t>(~(OVF_CHANGE_REQUESTED | OVF_CHANGE_PENDING));
    // A finished pause or stop needs nothing more from the completion step than these
    // flags. Settled here, a request the application makes right after this report is
    // not left waiting for a buffering report that never comes.
    if ((reason == PAUSE_CB || reason == STOP_CB) && (h->flags & OVF_SP_DONE) &&
        !(h->flags & OVF_AWAIT_BUFFERING)) {
        h->flags &= static_cast<uint8_t>(~OVF_SP_DONE);
        h->flags |= OVF_AWAIT_BUFFERING;
    }
    // The flags are settled before this call so that the application may request the next state
    // from its callback. Close and stop are not forwarded.
    if (reason != CLOSE_CB && reason != STOP_CB && h->cb) h->cb(h->ctx, reason, rv, flags, info);
    h->completions[reason] = 0;
}

// The player must be paused or stopped. Zeroing sp_flags keeps the same clear request from being
// carried out twice.
static void clear_player_data(ovstate* h, const char* why)
{
    OVCORE_DEBUG("%s", why);
    int rv = ovplayer_clear_data(&h->player, 0);
    ZEL_ASSERT(!rv);
    h->sp_flags = 0;
}

// Works out the kind of stream and applies the options tagged for it. It runs before the open is
// counted, so they are in force when the application hears of the open.
static void open_completed(ovstate* h)
{
    double start = 0.0, end = 0.0;
    int ovrv = get_play_time(h, nullptr, nullptr, &start, &end);
    ZEL_ASSERT(!ovrv);
    const char* format = h->stream_plugin->stream_format ? h->stream_plugin->stream_format : "";
    int kind = 0;
    // An rtsp stream whose end is -1 has no known end and counts as live. Other formats get no
    // kind and keep their options.
    if (strstr(format, "rtsp"))
        kind = end == -1.0 ? OV_STREAM_LIVE : OV_STREAM_VOD;
    else if (strstr(format, "file"))
        kind = OV_STREAM_LOCAL;
    if (!kind) return;
    OVCORE_INFO("Orvana: stream type:%d detected, checking for suboptions\n", kind);
    int rv = store_suboptions(h, kind);
    if (rv != OV_OK) {
        OVCORE_ERROR("Orvana: error storing suboptions: %d; using original options\n", rv);
        return;
    }
    // The options text may have changed in store_suboptions, so it is parsed again and also passed
    // to the plugin.
    parse_handle_options(h, h->options);
    if (h->stream_plugin->set_param) {
        ovrv = h->stream_plugin->set_param(h->stream_instance, "options", h->options,
                                           static_cast<int>(strlen(h->options)));
        ZEL_ASSERT(!ovrv);
    }
}

// Takes the source's reports. A failure generally raises the count straight to needed_completions,
// so the application hears of it at once instead of waiting for a player report that may not come.
void SP_RequestComplete(void* ctx, int reason, int rv, int flags, const char* info)
{
    OVCORE_DEBUG("SP_RequestComplete: reason:%d ovrv:%d flags:%x, info:%s\n", reason, rv, flags,
                 info ? info : "(null)");
    ovstate* h = static_cast<ovstate*>(ctx);
    if (!h) return;
    // Re-entered from inside a turn; at teardown it also keeps pollers' reads of the
    // flags apart from this thread's writes.
    if (zel_util_lock_mutex(&h->mutex, -1) != 0) return;
    switch (reason) {
    case CLOSE_CB:
        // A player that never opened sends no close report, so the source's alone must suffice.
        if (h->player_open)
            h->completions[CLOSE_CB]++;
        else
            h->completions[CLOSE_CB] = h->needed_completions;
        break;
    case OPEN_CB:
        if (rv != OV_OK) {
            h->completions[OPEN_CB] = h->needed_completions;
        } else {
            open_completed(h);
            h->completions[OPEN_CB]++;
            h->stream_open = 1;
        }
        break;
    case STOP_CB:
        h->curr_state = OVIS_STOP;
        h->completions[STOP_CB]++;
        h->flags |= OVF_SP_DONE;
        // A stop has no buffering to wait for. The toggle clears a set flag: 0x12 becomes 0x16
        // with OVF_SP_DONE and then 0x06, which handle_state_data takes as complete.
        h->flags ^= OVF_AWAIT_BUFFERING;
        break;
    case PLAY_CB:
        if (rv == OV_OK)
            h->completions[PLAY_CB]++;
        else
            h->completions[PLAY_CB] = h->needed_completions;
        // Here OVF_AWAIT_BUFFERING stays set, so handle_state_data holds the player back until the
        // buffering report arrives.
        h->flags |= OVF_SP_DONE;
        h->state_data.scale = 1;
        h->prev_scale = 1;
        OVCORE_DEBUG("SP_RequestComplete: ovstate.flags:%.2x\n", h->flags);
        break;
    case PAUSE_CB:
        h->flags |= OVF_SP_DONE;
        h->flags ^= OVF_AWAIT_BUFFERING;
        if (rv == OV_OK)
            h->completions[PAUSE_CB]++;
        else
            h->completions[PAUSE_CB] = h->needed_completions;
        break;
    case FF_CB:
    case RW_CB:
        if (rv == OV_OK) {
            h->completions[reason]++;
            h->flags |= OVF_SP_DONE;
            // The new speed is now the one to return to if a later change fails.
            h->prev_scale = h->state_data.scale;
        } else {
            // The source did not switch: report the failure now and keep the player
            // where the handle is.
            h->completions[reason] = h->needed_completions;
            h->state_data.scale = h->prev_scale;
            // OVF_SP_DONE is not set on this path, so handle_state_data runs no completion step
            // for the refused change.
            h->requested = h->curr_state;
            if (h->player_open) ovplayer_set_state(&h->player, h->curr_state);
        }
        break;
    case BUFFERING_CB:
        OVCORE_DEBUG("-------sp callback setting buffering flag=0\n");
        OVCORE_DEBUG("SP_RequestComplete: ovstate.flags:%.2x\n", h->flags);
        // The toggle works in either order of reports. Play then buffering goes 0x12, 0x16, 0x06;
        // buffering then play goes 0x12, 0x02, 0x06. handle_state_data then sets the flag again
        // for the next change.
        h->flags ^= OVF_AWAIT_BUFFERING;
        break;
    case INFO_CB: h->completions[INFO_CB] = h->needed_completions; break;
    default: break;
    }
    // A clear request is remembered until the player is paused. It is carried out below if that is
    // already so, otherwise at the player's pause report or in handle_state_data.
    h->sp_flags |= static_cast<uint32_t>(flags);
    finish_report(h, reason, rv, flags, info);
    if ((h->sp_flags & CB_CLEAR_DATA) && h->player_open &&
        ovplayer_get_state(&h->player) == OVIS_PAUSE)
        clear_player_data(h, "orvana: SP_RequestComplete: clearing player data\n");
    zel_util_unlock_mutex(&h->mutex);
}

// Takes the player's reports, the other half of the count. For play, fast forward and rewind, this
// is where curr_state moves, because the change is real only once the player runs.
void Player_RequestComplete(void* ctx, int reason, int rv, int flags, const char* info)
{
    OVCORE_DEBUG("Player_RequestComplete: reason:%d ovrv:%d, info:%s\n", reason, rv,
                 info ? info : "(null)");
    ovstate* h = static_cast<ovstate*>(ctx);
    if (!h) return;
    ZEL_ASSERT(!flags || flags == CB_ERROR);
    if (zel_util_lock_mutex(&h->mutex, -1) != 0) return;
    switch (reason) {
    case CLOSE_CB:
    case STOP_CB: h->completions[reason]++; break;
    case OPEN_CB:
        if (rv == OV_OK) {
            h->completions[OPEN_CB]++;
            h->player_open = 1;
            // The renderer list is fetched once and kept for get_play_time; failing to get it does
            // not fail the open.
            if (!h->renderer_ids && ovplayer_list(&h->player, 2, &h->renderer_ids) != OV_OK) {
                OVCORE_ERROR("Orvana: Error getting Renderer plugin list.\n");
                h->renderer_ids = nullptr;
            }
        } else {
            h->completions[OPEN_CB] = h->needed_completions;
        }
        break;
    case PLAY_CB:
    case FF_CB:
    case RW_CB:
        // The range and speed have been used by now; left set, they would be taken for part of the
        // next request.
        h->state_data.range_set = 0;
        h->state_data.scale_set = 0;
        h->curr_state = reason - 2;
        h->flags &= static_cast<uint8_t>(~OVF_REBUFFERING);
        h->completions[reason]++;
        break;
    case PAUSE_CB:
        // A pause that was not requested is only the hold during a source change. It is not
        // counted or made the handle's state, but with the player now paused, a waiting clear can
        // be done.
        if (h->requested == OVIS_PAUSE) {
            h->curr_state = OVIS_PAUSE;
            h->completions[PAUSE_CB]++;
        } else if (h->sp_flags & CB_CLEAR_DATA) {
            clear_player_data(h, "orvana: Player_RequestComplete: clearing player data\n");
        }
        break;
    case BUFFERING_CB: ZEL_ASSERT(reason != BUFFERING_CB); break;
    case INFO_CB: h->completions[INFO_CB] = h->needed_completions; break;
    default: ZEL_ASSERT(0); break;
    }
    finish_report(h, reason, rv, flags, info);
    zel_util_unlock_mutex(&h->mutex);
}
