// The update: one pass of the player over its streams' buffered entries, handing each to
// its chain, and the player's state and buffer.
#include "orvana/orvana_player.h"

#include <cstring>

#include "orvana/orvana_player_internal.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_mem.h"

using namespace orvana_player_internal;

namespace orvana_player_internal {

// Each update applies any newly requested state and then does that state's work: handing entries
// to the streams' inputs, sending pause ticks, or idling. The play pass walks the output list and
// the buffer's streams in step, so index i names the same stream in the buffer, in status and in
// held. Status carries an input's last answer to the next pass, and held tells whether that input
// still has the front entry; an entry is released only once its input has finished with it.
// ovplayer_set_state merely records a request, and ovplayer_set_buf must have run before a play
// pass can do anything. ovplayer_clear_data resets the two arrays while the player is paused or
// stopped.
int send_pause_ticks(ovplayer* player)
{
    int stream = 0;
    for (ov_output_node* o = player->outputs.head; o; o = o->next, stream++) {
        if (!o->pp_out.input) continue;
        int rv = o->pp_out.input(o->pp_out.instance, nullptr, 0, 0, nullptr, OV_INPUT_PAUSED);
        if (rv != OV_OK && rv != OV_BUFFER_FULL && rv != OV_WOULDBLOCK) {
            PLOG_ERROR("handle_pause_state: output() input_fmt:%s stream:%d rv:%d!\n",
                       o->pp_out.output_fmt, stream, rv);
            return rv;
        }
    }
    return OV_OK;
}

// Moves curr_state to the requested state and reports it through the callback. curr_state is set
// before the callback runs, because a callback that clears the player's data, as
// Player_RequestComplete does, needs ovplayer_clear_data to find the player already paused or
// stopped.
int change_state(ovplayer* player)
{
    if (!ZEL_ASSERT(player)) return OV_INVALID_PARAMS;
    switch (player->requested) {
    case OVIS_STOP:
        if (player->curr_state != OVIS_STOP) {
            player->curr_state = OVIS_STOP;
            if (player->cb) player->cb(player->ctx, STOP_CB, 0, 0, nullptr);
        }
        return OV_OK;
    case OVIS_PLAY:
    case OVIS_FF:
    case OVIS_RW:
        player->curr_state = player->requested;
        // Callback reasons are the state number plus 2; Player_RequestComplete subtracts 2 to get
        // the state back.
        if (player->cb) player->cb(player->ctx, player->requested + 2, 0, 0, nullptr);
        return OV_OK;
    case OVIS_PAUSE: {
        // The player becomes paused even if a tick fails. The failure travels in the callback and
        // the return value, and the next update does not repeat the change.
        int rv = send_pause_ticks(player);
        player->curr_state = OVIS_PAUSE;
        if (player->cb) player->cb(player->ctx, PAUSE_CB, rv, 0, nullptr);
        return rv;
    }
    default: ZEL_ASSERT(0); return OV_INVALID_PARAMS;
    }
}

// Reads the header of an entry. Header data is not terminated inside the entry and
// inputs take it as a text, so they get a terminated copy. A header whose lengths do not
// fit the entry is refused rather than read past.
int entry_header(ovplayer* player, const zel_buffer_entry* e, int stream, uint8_t* info,
                 int64_t* ts, const char** mdata)
{
    const uint8_t* m = e->meta_data;
    uint32_t mlen = 0;
    // The length is little-endian in bytes 1 to 4: 2C 01 00 00 reads as 0x2C + 0x01 * 256 = 300.
    // It stays 0 when the entry is too short to hold a header.
    if (m && e->msize >= OV_ENTRY_HEADER_SIZE)
        mlen = static_cast<uint32_t>(m[1]) | static_cast<uint32_t>(m[2]) << 8 |
               static_cast<uint32_t>(m[3]) << 16 | static_cast<uint32_t>(m[4]) << 24;
    // The size test must come before the subtraction, which would wrap to a huge unsigned limit
    // for an entry shorter than its header.
    if (!m || e->msize < OV_ENTRY_HEADER_SIZE ||
        mlen > static_cast<uint32_t>(e->msize - OV_ENTRY_HEADER_SIZE)) {
        PLOG_ERROR("handle_play_state: stream:%d entry header of %d bytes is malformed\n", stream,
                   e->msize);
        return OV_ERROR;
    }
    read_entry_header(m, info, ts, nullptr);
    // Without header text, mdata is left as the caller set it, which is null in handle_play_state.
    if (mlen == 0) return OV_OK;
    // One buffer serves all streams and only grows, so the text is valid until the next entry that
    // has header text overwrites it. A text of 300 bytes needs 301 with its terminator.
    if (mlen + 1 > player->mdata_size) {
        // The result goes to a temporary so that a failed realloc leaves the old buffer and its
        // size usable.
        char* grown = static_cast<char*>(zel_realloc(player->mdata, mlen + 1));
        if (!grown) {
            PLOG_ERROR("handle_play_state: stream:%d error allocating %u bytes for header data\n",
                       stream, mlen + 1);
            return OV_NO_MEM;
        }
        player->mdata = grown;
        player->mdata_size = mlen + 1;
    }
    memcpy(player->mdata, m + 5, mlen);
    player->mdata[mlen] = '\0';
    *mdata = player->mdata;
    return OV_OK;
}

// Picks one input type from the info bits. The order of the tests is the priority: an entry marked
// both end of file and discontinuity is sent as end of file, and one with none of the three bits
// is plain data.
int input_type_of(uint8_t info, int stream)
{
    if (info & OV_ENTRY_TIMESTAMP) {
        PLOG_DEBUG("handle_play_state: stream:%d info:%.2x (timestamp)\n", stream, info);
        return OV_INPUT_TIMESTAMP;
    }
    if (info & OV_ENTRY_EOF) {
        PLOG_DEBUG("handle_play_state: stream:%d info:%.2x (eof)\n", stream, info);
        return OV_INPUT_EOF;
    }
    if (info & OV_ENTRY_DISCONTINUITY) {
        PLOG_DEBUG("handle_play_state: stream:%d info:%.2x (discontinuity)\n", stream, info);
        return OV_INPUT_DISCONTINUITY;
    }
    return OV_INPUT_DATA;
}

// Gives each stream one input call at most and stops at the first error. Returns OV_DONE when no
// stream has more to do, OV_BUFFER_EMPTY when an input has run dry, and sets idle to 0 only if an
// entry was released and no dry stream was polled.
int handle_play_state(ovplayer* player, uint8_t* idle)
{
    // The loop indexes both arrays, so without them or the buffer the pass succeeds and does
    // nothing.
    if (!player->buf || !player->status || !player->held) return OV_OK;
    int all_done = 1, null_update_sent = 0, underrun = 0;
    int rv = OV_OK;
    *idle = 1;
    ov_output_node* o = player->outputs.head;
    for (int i = 0; i < player->num_bufs && rv == OV_OK; i++, o = o ? o->next : nullptr) {
        // A stream without an input leaves all_done alone, so it cannot keep the player from
        // finishing.
        if (!o || !o->pp_out.input) continue;
        ov_input_fn input = o->pp_out.input;
        void* instance = o->pp_out.instance;
        int32_t status = player->status[i];
        zel_buffer_entry e = {};
        const uint8_t* data = nullptr;
        int length = 0;
        int64_t ts = 0;
        const char* mdata = nullptr;
        int type;
        int held = 0;
        // After OV_BUFFER_FULL the refused entry was not released, so reading the front yields the
        // same entry and offers it again.
        if (status == OV_OK || status == OV_BUFFER_FULL) {
            int r = zel_buffer_read_front(player->buf, i, &e);
            if (r == OV_BUFFER_EMPTY) {
                // A dry stream's input still gets a call, since it may have queued output to work
                // off; its answer tells whether it is busy, finished or starved.
                null_update_sent = 1;
                int a = input(instance, nullptr, 0, 0, nullptr, OV_INPUT_NULL_UPDATE);
                if (a == OV_BUFFER_EMPTY) {
                    underrun = 1;
                    // A trick play sends only some frames: a stream that runs dry then is
                    // expected, and the core does not rebuffer for it.
                    if (player->curr_state == OVIS_PLAY)
                        PLOG_ERROR("handle_play_state: output(NULL_UPDATE) rv=OV_BUFFER_EMPTY "
                                   "stream:%d\n",
                                   i);
                    else
                        PLOG_DEBUG("handle_play_state: output(NULL_UPDATE) rv=OV_BUFFER_EMPTY "
                                   "stream:%d\n",
                                   i);
                    rv = OV_BUFFER_EMPTY;
                } else if (a == OV_OK || a == OV_BUFFER_FULL || a == OV_WOULDBLOCK) {
                    // OV_WOULDBLOCK is stored here with held still 0, which lets the next pass
                    // tell this case from an input that kept an entry.
                    player->status[i] = a;
                    all_done = 0;
                } else if (a == OV_DONE) {
                    PLOG_TRACE("handle_play_state: output(NULL_UPDATE) rv=OV_DONE input_fmt:%s "
                               "stream:%d\n",
                               o->pp_out.output_fmt, i);
                } else {
                    PLOG_ERROR("handle_play_state: output(NULL_UPDATE) input_fmt:%s stream:%d "
                               "rv:%d!\n",
                               o->pp_out.output_fmt, i, a);
                    rv = a;
                }
                continue;
            }
            if (r != OV_OK) {
                rv = r;
                break;
            }
            uint8_t info = 0;
            r = entry_header(player, &e, i, &info, &ts, &mdata);
            if (r != OV_OK) {
                rv = r;
                break;
            }
            data = e.data;
            length = e.size;
            type = input_type_of(info, i);
        } else if (status == OV_WOULDBLOCK) {
            // A blocked input is only polled, with no data. held is saved before the call because
            // it decides whether success releases the front entry.
            type = OV_INPUT_NULL_UPDATE;
            held = player->held[i];
        } else {
            rv = status;
            break;
        }
        int a = input(instance, data, length, ts, mdata, type);
        if (status == OV_WOULDBLOCK && !held && (a == OV_OK || a == OV_DONE)) {
            // Would-block came from a NULL update of a dry stream: the input holds no entry,
            // and the one now at the front has never been offered, so nothing is released.
            player->status[i] = OV_OK;
            if (a == OV_OK) all_done = 0;
        } else if (a == OV_OK || a == OV_DONE) {
            // For example, an entry answered with OV_WOULDBLOCK sets held to 1; later passes poll,
            // and the first OV_OK or OV_DONE arrives here, releases that entry and clears held.
            int r = zel_buffer_rfe(player->buf, i);
            if (!ZEL_ASSERT(!r))
                PLOG_ERROR("ovplayer: zel_buffer_rfe(), rv:%d stream:%d entries:%d\n", r, i,
                           zel_buffer_entry_count(player->buf, i));
            *idle = 0;
            // A release error becomes the stream's status and so is seen by the next pass.
            player->status[i] = r;
            player->held[i] = 0;
            all_done = 0;
        } else if (a == OV_BUFFER_FULL || a == OV_WOULDBLOCK) {
            // An input that still holds its entry keeps it until it says it is finished:
            // offering it again as new data would hand over the same bytes twice.
            player->status[i] = held ? OV_WOULDBLOCK : a;
            if (status != OV_WOULDBLOCK) // an entry was offered
                player->held[i] = a == OV_WOULDBLOCK ? 1 : 0;
            all_done = 0;
        } else {
            PLOG_ERROR("handle_play_state: output() input_fmt:%s stream:%d rv:%d!\n",
                       o->pp_out.output_fmt, i, a);
            PLOG_DEBUG("handle_play_state: entry_count:%d\n",
                       zel_buffer_entry_count(player->buf, i));
            rv = a;
        }
    }
    // Reached only when each stream with an input answered OV_DONE without releasing an entry in
    // this pass.
    if (rv == OV_OK && all_done) {
        PLOG_DEBUG("orvana_player: all streams returned OV_DONE\n");
        return OV_DONE;
    }
    if (null_update_sent) {
        *idle = 1;
        if (underrun) rv = OV_BUFFER_EMPTY;
    }
    return rv;
}

} // namespace orvana_player_internal

// A successful change falls through to the new state's work in the same call, so entering pause
// sends the pause ticks twice. An unknown requested state never becomes current, and each update
// fails until another is requested.
int ovplayer_update(ovplayer* player, uint8_t* idle)
{
    if (!ZEL_ASSERT(player) || !idle) return OV_INVALID_PARAMS;
    *idle = 0;
    if (player->curr_state != player->requested) {
        int rv = change_state(player);
        if (rv != OV_OK) return rv;
    }
    switch (player->curr_state) {
    case OVIS_STOP: *idle = 1; return OV_OK;
    case OVIS_PLAY:
    case OVIS_FF:
    case OVIS_RW: return handle_play_state(player, idle);
    case OVIS_PAUSE: *idle = 1; return send_pause_ticks(player);
    default: ZEL_ASSERT(0); return OV_INVALID_PARAMS;
    }
}

// Only records the request; curr_state and the callback follow in the next ovplayer_update.
void ovplayer_set_state(ovplayer* player, int state)
{
    if (ZEL_ASSERT(player)) player->requested = state;
}

// Returns the state reached, which differs from the requested one until an update has run.
int ovplayer_get_state(ovplayer* player)
{
    if (!ZEL_ASSERT(player)) return OVIS_STOP;
    return player->curr_state;
}

int ovplayer_has_buf(ovplayer* player)
{
    return player && player->buf ? 1 : 0;
}

// Attaches the player to the buffer and sizes the arrays to its streams. A player takes one
// buffer: a second call is refused.
int ovplayer_set_buf(ovplayer* player, zel_buffer* zel_buf)
{
    if (!ZEL_ASSERT(player) || !ZEL_ASSERT(zel_buf)) return OV_INVALID_PARAMS;
    if (player->buf) return OV_INVALID_PARAMS;
    int rv = zel_buffer_attach(zel_buf);
    if (rv != OV_OK) {
        PLOG_ERROR("ovplayer_set_buf: error attaching to zel_buffer handle, rv:%d\n", rv);
        return rv;
    }
    player->buf = zel_buf;
    player->num_bufs = zel_buffer_num_buffers(zel_buf);
    ZEL_ASSERT(player->num_bufs > 0);
    // At least one element is allocated, as calloc of zero may return null and would pass for lack
    // of memory.
    uint32_t n = player->num_bufs > 0 ? static_cast<uint32_t>(player->num_bufs) : 1;
    player->status = static_cast<int32_t*>(zel_calloc(n, sizeof(int32_t)));
    player->held = static_cast<uint8_t*>(zel_calloc(n, 1));
    if (!player->status || !player->held) return OV_NO_MEM;
    return OV_OK;
}

// Clears the plugins' data and stream statuses, but releases no buffer entries. A failing plugin
// ends the walk, leaving its stream and the later ones with their status.
int ovplayer_clear_data(ovplayer* player, int unused)
{
    if (!ZEL_ASSERT(player)) return OV_INVALID_PARAMS;
    PLOG_DEBUG("ovplayer_clear_data: curr_state:%d\n", player->curr_state);
    if (!ZEL_ASSERT(player->curr_state == OVIS_PAUSE || player->curr_state == OVIS_STOP))
        return OV_INVALID_PARAMS;
    PLOG_DEBUG("ovplayer: clearing all data\n");
    // A stream's status is reset only once its chain has let go of what it holds: an
    // entry that an input still holds must not be offered again nor released under it,
    // so it stays held when the holding instance has no clear_data.
    int i = 0;
    ov_output_node* o = player->outputs.head;
    for (ov_stream_node* sn = player->active.head; sn; sn = sn->next, i++) {
        for (actv_node* n = sn->plugins.head; n; n = n->next) {
            if (!n->plug->clear_data) continue;
            int rv = n->plug->clear_data(n->instance);
            if (rv != OV_OK) {
                PLOG_ERROR("ovplayer_clear_data: error clearing plugin data, rv:%d\n", rv);
                return rv;
            }
        }
        // The holder is stream i's first instance, created for this stream or an earlier
        // one: cleared by now either way.
        bool holder_cleared = o && o->owner && o->owner->plug->clear_data;
        // If stream 1 holds an entry and its owner has no clear_data, it keeps OV_WOULDBLOCK and
        // held 1, so the next play pass polls it instead of offering the entry again.
        if (player->status && player->held && i < player->num_bufs &&
            (holder_cleared || !player->held[i])) {
            player->status[i] = OV_OK;
            player->held[i] = 0;
        }
        o = o ? o->next : nullptr;
    }
    if (player->status && player->held) {
        // i continues from the walk above: the remaining streams have no active chain that could
        // hold an entry.
        for (; i < player->num_bufs; i++) {
            player->status[i] = OV_OK;
            player->held[i] = 0;
        }
    }
    return OV_OK;
}

// The level is shared by all players, not kept per player.
void ovplayer_set_loglevel(int level)
{
    player_loglevel = level;
}
