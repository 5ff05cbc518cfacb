// The two inputs of av_render: video entries are decoded into the output ring and stamped
// for the render thread; PCM entries are copied into the wave-out blocks. Their answers
// drive the core: 0 consumed, OV_BUFFER_FULL offer again, OV_DONE finished after the end.
#include <cstring>

#include "player_plugin/av_render/av_render.h"
#include "player_plugin/av_render/av_render_video.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_mutex.h"

namespace {

// Logs a failed lock and hands the result back; after a non-zero result the mutex is not held, so
// callers leave without unlocking.
int lock_ring(AvRender* avr)
{
    int ret = zel_util_lock_mutex(&avr->buffer_mutex, -1);
    if (ret != 0) AVR_ERROR("zel_util_lock_mutex: ret:%d on video mutex failed.\n", ret);
    return ret;
}

// One data (or discontinuity, or end) entry into the ring.
int av_render_video_data(AvRender* avr, const uint8_t* data, int length, int64_t ts, int marker)
{
    // The first entry without a base supplies one, even if it is an end entry or is about to be
    // skipped for lacking a marker.
    if (avr->vbase_missing) set_base_ts(avr, ts, AVR_MEDIUM_VIDEO);
    if (lock_ring(avr) != 0) return OV_ERROR;
    bool decode = true;
    // While waiting for a marker, an unmarked entry is not decoded but still takes a buffer and is
    // stamped as a repaint, so its time passes through the ring. The switch to play happens before
    // a buffer is taken: if the ring is full, the same entry offered again finds the play state
    // and is decoded.
    if (av_render_video_state(avr) == AVR_V_WAIT_FOR_MARKER) {
        if (!marker) {
            decode = false;
        } else {
            av_render_video_set_state(avr, AVR_V_PLAY);
            AVR_DEBUG("av_render_vinput: setting state V_PLAY because marker_frame=1\n");
        }
    } else if (length == 0) {
        decode = false;
    }
    // The mutex is held only to take the buffer and later to stamp it. Decoding runs between the
    // two without it, because the render thread locks the same mutex on every pass and would
    // otherwise miss its times during a long decode.
    uint8_t* buffer = nullptr;
    int rv = av_render_video_take(avr, &buffer);
    ZEL_ASSERT(zel_util_unlock_mutex(&avr->buffer_mutex) == 0);
    bool full = rv == OV_BUFFER_FULL;
    if (rv == 0 && buffer) {
        // Repaint is the default, and only a decoder result of 0 turns it into a draw. A positive
        // result also stays a repaint, without an error in the log.
        uint32_t state = AVR_ENTRY_REPAINT;
        if (decode) {
            // A buffer the decoder did not draw into is never shown: the previous picture is
            // repainted at its time instead.
            int drv = av_render_decode(avr, data, length, buffer);
            if (drv == 0)
                state = AVR_ENTRY_DRAW;
            else if (drv < 0)
                AVR_ERROR(
                    "av_render_vinput: frame of %d bytes not drawn (%d), the last picture stays\n",
                    length, drv);
        }
        if (lock_ring(avr) != 0) return OV_ERROR;
        rv = av_render_video_stamp(avr, buffer, ts, state);
        ZEL_ASSERT(zel_util_unlock_mutex(&avr->buffer_mutex) == 0);
        ZEL_ASSERT(rv == OV_OK);
    }
    // Paused video fills the ring first and starts when no buffer is left. This has to happen
    // before the full answer below, since no further entry fits until the render thread retires
    // one.
    if (av_render_video_paused(avr) && (full || av_render_video_drained(avr))) {
        uint8_t playing = 0;
        ZEL_ASSERT(!av_render_play(avr, 1, &playing));
    }
    // Nothing of the entry was decoded or stamped, so the caller can offer it again whole.
    if (full) return OV_BUFFER_FULL;
    return rv == 0 ? 0 : rv;
}

} // namespace

// Strips the framing byte, checks the arguments and then acts on the entry type. An entry answered
// with OV_BUFFER_FULL comes back unchanged, so each case must give the right result when it runs
// twice.
int av_render_vinput(void* instance, const uint8_t* data, int length, int64_t ts, const char* mdata,
                     int type)
{
    AvRender* avr = static_cast<AvRender*>(instance);
    if (!avr) return OV_INVALID_PARAMS;
    int marker = 0;
    // Bit 0 of the framing byte is the marker. A one-byte entry has length 0 afterwards and, in
    // the play state, only repaints.
    if (avr->video_framing && data && length > 0) {
        marker = data[0] & 1;
        data++;
        length--;
    }
    if (mdata) {
        AVR_DEBUG("avr: data format change: %s\n", mdata);
        ZEL_ASSERT(!mdata);
    }
    if (!avr->vid_setup) return OV_INVALID_PARAMS;
    if (length < 0 || (length > 0 && !data)) return OV_INVALID_PARAMS;
    av_render_video_prepare(avr);

    switch (type) {
    case OV_INPUT_NULL_UPDATE:
        if (av_render_video_drained(avr)) return OV_DONE;
        return av_render_video_ready_frames(avr) == 0 ? OV_BUFFER_EMPTY : 0;
    case OV_INPUT_PAUSED:
        // With audio set up, the pause is left to the audio input, which pauses the whole instance
        // on its own paused entry.
        if (!av_render_video_paused(avr) && !avr->aud_setup) ZEL_ASSERT(!av_render_pause(avr));
        return 0;
    case OV_INPUT_DISCONTINUITY:
        if (lock_ring(avr) != 0) return OV_ERROR;
        // An entry offered again after a full ring sets this state again, and its marker is read
        // again from its first byte, so the repeat behaves like the first try.
        av_render_video_set_state(avr, AVR_V_WAIT_FOR_MARKER);
        ZEL_ASSERT(zel_util_unlock_mutex(&avr->buffer_mutex) == 0);
        AVR_DEBUG("av_render_vinput: setting state V_WAIT_FOR_MARKER because flags=DISCONTINUITY, "
                  "ts:%lld\n",
                  static_cast<long long>(ts));
        return av_render_video_data(avr, data, length, ts, marker);
    case OV_INPUT_EOF: {
        // The end takes several offers. The first stamps the closing buffer; if that fails the
        // flag stays unset and the next offer tries again. Later offers skip the stamp and answer
        // full while pictures are ready, then record the end with the second argument set.
        if (!av_render_video_eof_received(avr)) {
            // A last repaint-only buffer carries the end time to the render thread.
            int rv = av_render_video_data(avr, nullptr, 0, ts, 0);
            if (rv != 0) return rv;
            av_render_video_set_eof(avr, 1, 0);
            if (av_render_video_paused(avr)) {
                uint8_t playing = 0;
                ZEL_ASSERT(!av_render_play(avr, 1, &playing));
            }
        }
        if (!av_render_video_drained(avr)) {
            if (av_render_video_ready_frames(avr) > 0) return OV_BUFFER_FULL;
            av_render_video_set_eof(avr, 1, 1);
        }
        return 0;
    }
    case OV_INPUT_TIMESTAMP:
        if (!av_render_video_paused(avr)) {
            AVR_DEBUG(
                "av_render_vinput: _TIMESTAMP received while playing, pausing and clearing all "
                "data\n");
            av_render_pause(avr);
            av_render_clear_data(avr);
        }
        // Tested after the clear above, so it sees the flag as the clear left it. A base that is
        // already present is kept.
        if (avr->vbase_missing) set_base_ts(avr, ts, AVR_MEDIUM_VIDEO, true);
        return 0;
    case OV_INPUT_DATA: return av_render_video_data(avr, data, length, ts, marker);
    default:
        AVR_ERROR("av_render_vinput: unrecognized input type:%d!\n", type);
        return OV_INVALID_PARAMS;
    }
}

// Sets the audio output up when a complete format arrives, then acts on the entry type. PCM may be
// taken in pieces, with audio_resume_offset remembering the position between calls.
int av_render_ainput(void* instance, const uint8_t* data, int length, int64_t ts, const char* mdata,
                     int type)
{
    AvRender* avr = static_cast<AvRender*>(instance);
    if (!avr) return OV_INVALID_PARAMS;
    // Also stands for "no set-up tried": any other value below means a set-up ran, and its result
    // is returned at once.
    int setup_rv = OV_INVALID_PARAMS;
    if (mdata) {
        AVR_DEBUG("avr: data format change: %s\n", mdata);
        int complete = 0;
        char* answer = audio_ren_query(&avr->ar, mdata, &complete);
        if (answer && complete && !avr->aud_setup) {
            setup_rv = av_render_setup_audio(avr);
            // The audio clock takes over from the video's own timer, so both stay in step.
            if (setup_rv == 0 && avr->vid_setup &&
                zel_util_lock_mutex(&avr->buffer_mutex, -1) == 0) {
                av_render_video_use_audio_clock(avr);
                ZEL_ASSERT(zel_util_unlock_mutex(&avr->buffer_mutex) == 0);
            }
        }
        if (answer) zel_free(answer);
    }
    if (!avr->aud_setup) {
        // A stream taken without its rate or channels waits for an entry with a format:
        // control entries before it must not fail the whole update.
        if (!avr->audio_taken || setup_rv != OV_INVALID_PARAMS) return setup_rv;
        switch (type) {
        case OV_INPUT_NULL_UPDATE: return avr->audio_ended ? OV_DONE : OV_BUFFER_EMPTY;
        case OV_INPUT_PAUSED: return 0;
        case OV_INPUT_TIMESTAMP:
            set_base_ts(avr, ts, AVR_MEDIUM_AUDIO, true); // kept for the set-up to come
            return 0;
        // From here on, null updates answer done instead of empty.
        case OV_INPUT_EOF: avr->audio_ended = 1; return 0;
        default: return setup_rv;
        }
    }
    if (length < 0 || (length > 0 && !data)) return OV_INVALID_PARAMS;
    // Null updates and pauses must not define the base; any other type may, including an end
    // entry.
    if (type != OV_INPUT_NULL_UPDATE && type != OV_INPUT_PAUSED && avr->abase_missing)
        set_base_ts(avr, ts, AVR_MEDIUM_AUDIO, type == OV_INPUT_TIMESTAMP);

    uint8_t playing = 0;
    switch (type) {
    case OV_INPUT_DISCONTINUITY: {
        if (avr->ar.paused) ZEL_ASSERT(!av_render_play(avr, 0, &playing));
        AVR_DEBUG(
            "av_render_ainput: flags=DISCONTINUITY adding silence! ts:%lld base:%lld d:%lld\n",
            static_cast<long long>(ts), static_cast<long long>(avr->abase),
            static_cast<long long>(ts - avr->abase));
        // Only before the entry's own bytes: a resumed entry has had its gap filled.
        if (avr->audio_resume_offset == 0) {
            // The argument is the entry's distance from the base, not the length of the gap: with
            // abase 90000 and ts 180000 it is 90000, one second at 90 kHz. On a non-zero answer
            // the resume offset is still 0, so the repeated entry comes back here.
            int rv = audio_ren_render_silence(&avr->ar, ts - avr->abase);
            if (rv != 0) return rv;
        }
    }
        [[fallthrough]];
    case OV_INPUT_DATA: {
        if (avr->ar.paused) ZEL_ASSERT(!av_render_play(avr, 0, &playing));
        if (!((data && length) || (!data && !length)))
            ZEL_ASSERT((data && length) || (!data && !length));
        if (!data || !length) return 0;
        uint32_t skip = avr->ar.framing ? 1 : 0;
        uint32_t total = static_cast<uint32_t>(length);
        if (total <= skip) return 0;
        const uint8_t* pcm = data + skip;
        total -= skip;
        // An offset beyond this entry cannot be a position in it, so the copy starts from its
        // first byte.
        if (avr->audio_resume_offset > total) avr->audio_resume_offset = 0;
        // If 4096 bytes arrive and 1500 fit, the offset becomes 1500 and the next call answers
        // full. The entry offered again then continues at byte 1500 instead of repeating what was
        // already queued.
        while (avr->audio_resume_offset < total) {
            uint32_t taken = 0;
            int rv = audio_ren_render(&avr->ar, pcm + avr->audio_resume_offset,
                                      total - avr->audio_resume_offset, &taken);
            if (rv != 0) {
                if (rv == OV_BUFFER_FULL && avr->ar.paused && avr->clear && avr->vid_setup &&
                    avr->vbase_missing) {
                    // Every block holds data and no video has come: start without it.
                    ZEL_ASSERT(!av_render_play(avr, 2, &playing));
                }
                return rv;
            }
            avr->audio_resume_offset += taken;
            if (avr->ar.paused) ZEL_ASSERT(!av_render_play(avr, 0, &playing));
        }
        avr->audio_resume_offset = 0;
        return 0;
    }
    case OV_INPUT_NULL_UPDATE:
        if (!avr->ar.eof.load()) {
            uint32_t queued = 0;
            audio_ren_bytes_queued(&avr->ar, &queued);
            return queued ? 0 : OV_BUFFER_EMPTY;
        }
        // The render thread idles while audio is set up and paused, so pausing before the video
        // has drained would leave its last pictures unshown.
        if (!avr->ar.paused && (!avr->vid_setup || av_render_video_drained(avr)))
            av_render_pause(avr);
        return OV_DONE;
    case OV_INPUT_PAUSED:
        ZEL_ASSERT(!data);
        ZEL_ASSERT(!length);
        if (!avr->ar.paused) av_render_pause(avr);
        return 0;
    case OV_INPUT_EOF: {
        if (avr->ar.eof.load()) return 0; // offered again after it was taken
        // Audio still below its prefill has not started: start it so that it can drain.
        if (avr->ar.paused && avr->clear) ZEL_ASSERT(!av_render_play(avr, 3, &playing));
        int rv = audio_ren_eof(&avr->ar);
        // Only after the end was accepted; the render thread idles as long as this flag is set.
        if (rv == 0) av_render_set_audio_paused(avr, 0);
        return rv;
    }
    case OV_INPUT_TIMESTAMP:
        if (!avr->ar.paused) {
            AVR_DEBUG(
                "av_render_ainput: _TIMESTAMP received while playing, pausing and clearing all "
                "data\n");
            av_render_pause(avr);
            av_render_clear_data(avr);
        }
        // A base missing on entry was already set above the switch, so this matters only when the
        // clear has just dropped it.
        if (avr->abase_missing) set_base_ts(avr, ts, AVR_MEDIUM_AUDIO, true);
        return 0;
    default:
        AVR_ERROR("av_render_input: unrecognized input type:%d!\n", type);
        return OV_INVALID_PARAMS;
    }
}
