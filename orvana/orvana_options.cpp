// What a turn's result leads to (rebuffer, end of stream, failure), the core's options
// and the position in the stream.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvana/orvana_log.h"
#include "orvana/orvana_state.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_mutex.h"

// --- play time ---

// Seconds from a plugin (or a server behind it) in milliseconds, kept inside what a
// 64-bit count can hold.
static int64_t seconds_to_ms(double s)
{
    // Truncates toward zero: 1.9996 s becomes 1999 ms, not 2000. NaN and infinities pass through
    // trunc and are dealt with below.
    double ms = std::trunc(s * 1000.0);
    // NaN compares false with both limits, so without this test it would reach the integer cast,
    // which is undefined for it.
    if (std::isnan(ms)) return 0;
    // Exactly representable as a double and far below INT64_MAX, which leaves the callers room to
    // add a result to another time.
    const double limit = 9.0e15;
    if (ms > limit) return static_cast<int64_t>(limit);
    if (ms < -limit) return static_cast<int64_t>(-limit);
    return static_cast<int64_t>(ms);
}

// Speed times rendered time. On overflow it saturates at half the int64_t range, signed as the
// true product would be, so that adding a range edge from seconds_to_ms (at most 9.0e15 either
// way) cannot overflow in turn.
static int64_t scaled(int32_t s, int64_t r)
{
    int64_t out;
    if (__builtin_mul_overflow(static_cast<int64_t>(s), r, &out))
        return (s < 0) != (r < 0) ? INT64_MIN / 2 : INT64_MAX / 2;
    return out;
}

// Turns rendered time into a place in the stream. Play and fast forward count from the range
// start, rewind counts from its end with a negative speed. Rewinding at -8 with 2000 ms rendered
// and an end of 60 s gives -16000 + 60000 = 44000 ms.
int64_t orvana_position_ms(int state, int32_t s, int64_t r, double start, double end)
{
    int64_t pos;
    switch (state) {
    case OVIS_PLAY: pos = r + seconds_to_ms(start); break;
    case OVIS_FF: pos = scaled(s, r) + seconds_to_ms(start); break;
    case OVIS_RW: pos = scaled(s, r) + seconds_to_ms(end); break;
    // A pause keeps the speed it interrupted, and that speed picks the edge: 1 or more counts from
    // the start, anything lower from the end. At speed 1 with 5000 ms rendered and a start of 10 s
    // the result is 15000 ms.
    case OVIS_PAUSE: pos = scaled(s, r) + seconds_to_ms(s >= 1 ? start : end); break;
    default: pos = r; break;
    }
    // Speed times rendered time runs on past a clip's end while the last pictures drain;
    // an open end (-1.0, live) or a range that ends before it starts bounds nothing.
    if (end > 0.0 && end >= start) pos = std::min(pos, seconds_to_ms(end));
    // A rewind that has rendered more than the clip holds would come out negative; it is reported
    // as the beginning.
    return pos < 0 ? 0 : pos;
}

// Combines the renderer's "playtime" with the stream plugin's range. Each output pointer may be
// null; with ms null only the range is queried. It reads state, speed and flags together, and the
// callers here hold the handle mutex for that.
int get_play_time(ovstate* h, const char* renderer_id, int64_t* ms, double* start, double* end)
{
    double range_start = 0.0, range_end = 0.0;
    int64_t rendered = 0;
    if (ms) {
        *ms = 0;
        if (renderer_id) {
            int size = 8;
            int rv = ovplayer_get_param(&h->player, renderer_id, "playtime", &rendered, &size);
            if (!ZEL_ASSERT(!rv)) return rv;
        } else {
            // Not a failure: rendered time stays 0, so during play the caller gets the start of
            // the range as its position.
            OVCORE_ERROR("orvana: get_play_time: WARNING: renderer plugin name == NULL; unable to "
                         "query rendered time\n");
        }
    }
    if (h->stream_plugin && h->stream_plugin->get_param) {
        int size = 8;
        int rv =
            h->stream_plugin->get_param(h->stream_instance, "start-range", &range_start, &size);
        ZEL_ASSERT(!rv);
        // size is passed by pointer and the plugin may have changed it, so it is set again before
        // the second query.
        size = 8;
        rv = h->stream_plugin->get_param(h->stream_instance, "end-range", &range_end, &size);
        ZEL_ASSERT(!rv);
    }
    if (ms) {
        int state = h->curr_state;
        int32_t s = h->prev_scale;
        // A change completed at the source and awaiting its buffering already plays at
        // the new speed there.
        if (orvana_only_buffering_awaited(h)) {
            state = h->requested;
            s = h->state_data.scale;
        }
        *ms = orvana_position_ms(state, s, rendered, range_start, range_end);
        OVCORE_TRACE("orvana: get_play_time: state:%d scale:%d r_s:%f r_e:%f rentime:%" PRId64
                     " time:%" PRId64 " flags:%x\n",
                     h->curr_state, s, range_start, range_end, rendered, *ms, h->flags);
    }
    if (start) *start = range_start;
    if (end) *end = range_end;
    return OV_OK;
}

// --- rebuffering and turn results ---

int rebuffer(ovstate* h)
{
    // Restarts play at the current position to get rid of a bad buffer level. With a change
    // already pending it does nothing and returns OV_OK; force_rebuffer then stays set, so a later
    // OV_OK turn in process_update_result tries again.
    if (zel_util_lock_mutex(&h->mutex, -1) != 0) {
        OVCORE_ERROR("Orvana: rebuffer: error locking mutex\n");
        return OV_ERROR;
    }
    int rv = OV_OK;
    if (!(h->flags & OVF_CHANGE_PENDING)) {
        int64_t ms = 0;
        // The position has to be read first: dumping the buffers and requesting a new state would
        // disturb what it is computed from. If it can't be read, nothing is dumped and
        // force_rebuffer is left alone.
        rv = get_play_time(h, h->renderer_ids, &ms, nullptr, nullptr);
        if (rv != OV_OK) {
            OVCORE_ERROR("Orvana: rebuffer: error getting play time, rv:%d\n", rv);
        } else {
            zel_buffer* buf = nullptr;
            int brv = h->stream_plugin->get_output_buffers(h->stream_instance, &buf);
            ZEL_ASSERT(!brv);
            if (brv == OV_OK && buf) zel_buffer_dump(buf, -1);
            // While this flag is set, process_update_result starts no further rebuffer for a full,
            // empty or overlong buffer.
            h->flags |= OVF_REBUFFERING;
            ov_state_data sd;
            memset(&sd, 0, sizeof(sd));
            sd.range_set = 1;
            // Back to seconds for the range: 12500 ms becomes 12.5. Only range_set and start are
            // filled in; the other fields stay zero.
            sd.start = static_cast<double>(ms) / 1000.0;
            h->force_rebuffer = 0;
            rv = set_internal_state(h, OVIS_PLAY, &sd);
            ZEL_ASSERT(!rv);
        }
    }
    zel_util_unlock_mutex(&h->mutex);
    return rv;
}

// Second 32-bit word of a renderer's "vstats"/"astats": its buffered milliseconds.
static bool renderer_buffered_ms(ovstate* h, const char* name, int32_t* out)
{
    uint8_t stats[16];
    int size = 16;
    if (ovplayer_get_param(&h->player, h->renderer_ids, name, stats, &size) != OV_OK) return false;
    // Assembled byte by byte as little endian, so neither host byte order nor alignment matters:
    // bytes 4 to 7 of 10 27 00 00 (hex) give 0x2710, or 10000 ms.
    uint32_t v = static_cast<uint32_t>(stats[4]) | static_cast<uint32_t>(stats[5]) << 8 |
                 static_cast<uint32_t>(stats[6]) << 16 | static_cast<uint32_t>(stats[7]) << 24;
    *out = static_cast<int32_t>(v);
    return true;
}

// Adds what the stream plugin holds (video in sp_ms[0], audio in sp_ms[1]) to what the renderer
// holds. With max_buffer 5000, 3000 ms + 2500 ms exceeds it. It only sets force_rebuffer;
// process_update_result acts on it. A figure that can't be read skips its check.
static void check_buffered_time(ovstate* h)
{
    int32_t sp_ms[2] = {0, 0};
    int size = 8;
    if (h->stream_plugin->get_param(h->stream_instance, "buffer_ms", sp_ms, &size) != OV_OK) return;
    int32_t ren_ms = 0;
    if (renderer_buffered_ms(h, "vstats", &ren_ms) && !(h->flags & OVF_REBUFFERING) &&
        static_cast<int64_t>(sp_ms[0]) + ren_ms > h->max_buffer) {
        OVCORE_ERROR(
            "Orvana: video buffered time: %dms+%dms > max buffer time: %dms; forcing rebuffer\n",
            ren_ms, sp_ms[0], h->max_buffer);
        h->force_rebuffer = 1;
    }
    // Audio is looked at only if video has not already forced the rebuffer, so one turn logs one
    // reason at most.
    if (!h->force_rebuffer && renderer_buffered_ms(h, "astats", &ren_ms) &&
        !(h->flags & OVF_REBUFFERING) && static_cast<int64_t>(sp_ms[1]) + ren_ms > h->max_buffer) {
        OVCORE_ERROR(
            "Orvana: audio buffered time: %dms+%dms > max buffer time: %dms; forcing rebuffer\n",
            ren_ms, sp_ms[1], h->max_buffer);
        h->force_rebuffer = 1;
    }
}

// Runs after a turn with that turn's result and decides whether the handle goes on, rebuffers or
// changes state. Results without a case of their own go back to the caller unchanged.
int process_update_result(ovstate* h, int rv)
{
    switch (rv) {
    case OV_OK:
        // A max_buffer of zero or less turns the check off. get_param is tested here because
        // check_buffered_time calls it without testing.
        if (h->renderer_ids && h->max_buffer > 0 && !h->force_rebuffer &&
            h->stream_plugin->get_param)
            check_buffered_time(h);
        if (h->force_rebuffer) {
            int r = rebuffer(h);
            ZEL_ASSERT(!r);
            return r;
        }
        return OV_OK;
    case OV_DONE: {
        OVCORE_DEBUG("plugin_control: ovplayer returned OV_DONE\n");
        // A change still under way takes precedence over the end of stream. One that waits only
        // for buffering does not, since at the end of the stream no more data may come to complete
        // it.
        if ((h->flags & OVF_CHANGE_PENDING) && !orvana_only_buffering_awaited(h)) return OV_DONE;
        int r;
        // Fast forward and rewind pause at the end whatever eof_behavior says; with eof_behavior
        // 1, only the other states stop. Value 2 hands OV_DONE back without a state change.
        if (h->curr_state == OVIS_FF || h->curr_state == OVIS_RW || h->eof_behavior == 0)
            r = set_internal_state(h, OVIS_PAUSE, nullptr);
        else if (h->eof_behavior == 1)
            r = set_internal_state(h, OVIS_STOP, nullptr);
        else
            return OV_DONE;
        ZEL_ASSERT(!r || r == OV_DONE);
        return r;
    }
    case OV_BUFFER_FULL:
        // A full buffer during a rebuffer is no reason to begin another, so the turn counts as
        // good.
        if (!(h->flags & OVF_REBUFFERING)) {
            OVCORE_DEBUG(
                "plugin_control: OV_BUFFER_FULL returned from update, attempting rebuffer\n");
            int r = rebuffer(h);
            ZEL_ASSERT(!r);
            return r;
        }
        return OV_OK;
    case OV_BUFFER_EMPTY:
        // Starving triggers a rebuffer only when the option asks for it and the handle is in plain
        // play; otherwise it is swallowed as OV_OK.
        if (h->empty_behavior && h->curr_state == OVIS_PLAY && !(h->flags & OVF_REBUFFERING)) {
            OVCORE_ERROR(
                "plugin_control: OV_BUFFER_EMPTY returned from update, attempting rebuffer\n");
            return rebuffer(h);
        }
        return OV_OK;
    default: return rv;
    }
}

// --- options ---

// The value when the whole text is a decimal number within [lo, hi]; otherwise the option
// is refused and what is in force stays.
static bool option_value(const std::string& key, const char* text, long lo, long hi, long* out)
{
    // strtol sets errno on overflow but doesn't clear it on success; a stale ERANGE would refuse a
    // good number.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // end == text catches an empty value, *end catches trailing text such as "12ms".
    if (end == text || *end || errno == ERANGE || v < lo || v > hi) {
        OVCORE_ERROR("Orvana: option %s=%.32s refused: not a number from %ld to %ld; the "
                     "default stays\n",
                     key.c_str(), text, lo, hi);
        return false;
    }
    *out = v;
    return true;
}

// Reads "key=value" items separated by '&'. Unknown keys are passed over silently, and for a
// repeated key the last accepted value wins.
void parse_handle_options(ovstate* h, const char* options)
{
    if (!h || !options) return;
    std::string all(options);
    size_t pos = 0;
    // After the last item pos becomes size + 1 and ends the loop. Up to then pos is at most size,
    // which substr accepts; anything larger would make it throw.
    while (pos <= all.size()) {
        size_t amp = all.find('&', pos);
        if (amp == std::string::npos) amp = all.size();
        std::string item = all.substr(pos, amp - pos);
        pos = amp + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            OVCORE_DEBUG("Orvana: option \"%.64s\" has no value; ignored\n", item.c_str());
            continue;
        }
        if (eq == 0) {
            OVCORE_DEBUG("Orvana: option with an empty key ignored\n");
            continue;
        }
        std::string key = item.substr(0, eq);
        // Points into item, so item must not be modified while value is in use.
        const char* value = item.c_str() + eq + 1;
        long v = 0;
        if (key == "ov_eof_behavior") {
            // 0 pause, 1 stop, 2 nothing: any other number is a mistake, not a wish to
            // stay at the end for ever.
            if (option_value(key, value, 0, 2, &v)) {
                h->eof_behavior = static_cast<uint8_t>(v);
                OVCORE_INFO("Orvana: eof behavior set to:%d\n", h->eof_behavior);
            }
        } else if (key == "ov_max_buffer") {
            if (option_value(key, value, INT32_MIN, INT32_MAX, &v)) {
                h->max_buffer = static_cast<int32_t>(v);
                OVCORE_INFO("Orvana: max buffer time set to: %dms\n", h->max_buffer);
            }
        } else if (key == "ov_empty_behavior") {
            if (option_value(key, value, 0, 255, &v)) {
                h->empty_behavior = static_cast<uint8_t>(v);
                OVCORE_INFO("Orvana: buffer empty behavior set to:%d\n", h->empty_behavior);
            }
        }
    }
}

// Rewrites h->options for the kind of stream: untagged items first, then those tagged for this
// kind with the tag removed. For OV_STREAM_VOD, "a=1&b[live]=2&c[vod]=3" becomes "a=1&&c=3".
// parse_handle_options skips the empty item between the two separators.
int store_suboptions(ovstate* h, int kind)
{
    const char* tag = kind == OV_STREAM_LIVE    ? "live"
                      : kind == OV_STREAM_VOD   ? "vod"
                      : kind == OV_STREAM_LOCAL ? "local"
                                                : nullptr;
    if (!ZEL_ASSERT(tag)) return OV_INVALID_PARAMS;
    const char* options = h->options ? h->options : "";
    OVCORE_DEBUG("Orvana: store_suboptions: subopt:%s, current options:%s\n", tag, options);
    std::string plain, tagged;
    std::string all(options);
    size_t pos = 0;
    std::string* last = nullptr;
    while (pos <= all.size()) {
        size_t amp = all.find('&', pos);
        bool more = amp != std::string::npos;
        if (!more) amp = all.size();
        std::string item = all.substr(pos, amp - pos);
        pos = amp + 1;
        last = item.find('[') != std::string::npos ? &tagged : &plain;
        *last += item;
        if (more) *last += '&';
        if (!more) break;
    }
    OVCORE_DEBUG("Orvana: store_suboptions: main options:%s\n", plain.c_str());
    OVCORE_DEBUG("Orvana: store_suboptions: suboptions:%s\n", tagged.c_str());
    std::string merged = plain;
    if (!merged.empty()) merged += '&';
    // Tagged items: key[tag]rest, kept as key followed by rest from its "=".
    pos = 0;
    while (pos < tagged.size()) {
        size_t amp = tagged.find('&', pos);
        bool more = amp != std::string::npos;
        if (!more) amp = tagged.size();
        std::string item = tagged.substr(pos, amp - pos);
        pos = amp + 1;
        if (item.empty()) continue;
        // Always found, because only items containing '[' were put into tagged.
        size_t open = item.find('[');
        size_t close = item.find(']', open);
        if (close == std::string::npos) {
            OVCORE_DEBUG("Orvana: store_suboptions: unterminated tag in \"%.64s\"; dropped\n",
                         item.c_str());
            continue;
        }
        if (open == 0) {
            OVCORE_DEBUG("Orvana: store_suboptions: tagged option with an empty key dropped\n");
            continue;
        }
        if (item.substr(open + 1, close - open - 1) != tag) continue;
        merged += item.substr(0, open);
        // Searching from the closing bracket drops anything between it and the "=": "c[vod]x=3"
        // gives "c=3". Without a "=" just the key is kept.
        size_t eq = item.find('=', close);
        if (eq != std::string::npos) merged += item.substr(eq);
        if (more) merged += '&';
    }
    // The new string is complete before the old one is freed, so running out of memory leaves
    // h->options intact. After the swap, a pointer kept to the old text is dangling.
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(merged.size() + 1)));
    if (!ZEL_ASSERT(out)) return OV_NO_MEM;
    memcpy(out, merged.c_str(), merged.size() + 1);
    zel_free(h->options);
    h->options = out;
    OVCORE_INFO("Orvana: store_suboptions: new options: %s\n", h->options);
    return OV_OK;
}
