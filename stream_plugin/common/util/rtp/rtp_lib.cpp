// Reception of payload format 1: reading the sockets, the order check, frame reassembly
// from the extension words, and the entries written into the stream buffer.
#include "stream_plugin/common/util/rtp/rtp_lib.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

#define RTP_ERROR(...)                                                                             \
    do {                                                                                           \
        if (RTP_LIB_LOGLEVEL >= ZELLOG_ERROR) zel_log_error(__VA_ARGS__);                          \
    } while (0)
#define RTP_INFO(...)                                                                              \
    do {                                                                                           \
        if (RTP_LIB_LOGLEVEL >= ZELLOG_INFO) zel_log_info(__VA_ARGS__);                            \
    } while (0)
#define RTP_DEBUG(...)                                                                             \
    do {                                                                                           \
        if (RTP_LIB_LOGLEVEL >= ZELLOG_DEBUG) zel_log_debug(__VA_ARGS__);                          \
    } while (0)
#define RTP_TRACE(...)                                                                             \
    do {                                                                                           \
        if (RTP_LIB_LOGLEVEL >= ZELLOG_TRACE) zel_log_trace(__VA_ARGS__);                          \
    } while (0)

namespace {

// Timestamps falling back by more than this are a wrap, not an earlier frame.
const uint32_t TS_WRAP_THRESHOLD = 0x3000000u;
// A sequence number this far ahead of the highest one is taken for a late packet.
const uint32_t SEQ_MAX_AHEAD = 3000;
const int NO_FRAMING = -1;

uint32_t rd32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void wr32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

const char* media_name(const RtpStream* rtp)
{
    return rtp->mediatype ? rtp->mediatype : "";
}

bool datagram_mode(const RtpStream* rtp)
{
    return rtp->transportType == RTP_TRANSPORT_UDP || rtp->transportType == RTP_TRANSPORT_MULTICAST;
}

// Packets whose bounds are known: datagrams, and interleaved frames announced whole.
bool bounded_mode(const RtpStream* rtp)
{
    return datagram_mode(rtp) || (rtp->internals && rtp->internals->framed);
}

const char* const drop_names[RTP_DROP_KINDS] = {
    "an RTP version other than 2",
    "a header longer than the packet",
    "extension words not in our payload format",
    "another source's SSRC",
    "a duplicate sequence number",
    "a late sequence number",
    "a timestamp off the stream's time line",
};

// Counts a dropped packet; the first of each kind is logged with what it was. Networks
// duplicate and reorder, and a server's packets of an earlier play may still come after a
// new one: those are no error.
void count_drop(RtpStream* rtp, int kind, int seq, int length)
{
    rtp_ov_internals* in = rtp->internals;
    if (in->dropped[kind]++ != 0) return;
    if (kind == RTP_DROP_DUPLICATE || kind == RTP_DROP_LATE)
        RTP_INFO("rtp_lib: mt:%s dropping packets with %s (first seq:%d, %d bytes)\n",
                 media_name(rtp), drop_names[kind], seq, length);
    else
        RTP_ERROR("rtp_lib: mt:%s dropping packets with %s (first seq:%d, %d bytes)\n",
                  media_name(rtp), drop_names[kind], seq, length);
}

int total_dropped(const rtp_ov_internals* in)
{
    int n = 0;
    for (int k = 0; k < RTP_DROP_KINDS; k++) n += in->dropped[k];
    return n;
}

double ts90_of(const RtpStream* rtp, uint32_t ts)
{
    return double(ts) * 90000.0 / double(rtp->rtpmap.clockrate);
}

void reset_pinfo(rtp_packet_info* pi)
{
    memset(pi, 0, sizeof(*pi));
    pi->need_header = 1;
}

bool newest_open(const RtpStream* rtp)
{
    return rtp->out_buffer && rtp->out_index >= 0 &&
           rtp->out_index < rtp->out_buffer->num_buffers &&
           !rtp->out_buffer->last_complt[rtp->out_index];
}

// Writes one entry: the header, then the framing byte (unless NO_FRAMING) and `length`
// bytes from the read position. Discarded unless forced while discard_data is set; the
// read position advances by the length in every case.
int store_frame(RtpStream* rtp, int32_t length, uint8_t info, int64_t timestamp, int framing,
                uint8_t complete, bool forced)
{
    rtp_packet_info* pi = &rtp->pinfo;
    int rv = OV_OK;
    if (!rtp->discard_data || forced) {
        // A frame begun and never finished must not be completed by another one.
        if (newest_open(rtp)) {
            RTP_DEBUG("rtp_lib: mt:%s dropping an unfinished frame\n", media_name(rtp));
            zel_buffer_discard_last(rtp->out_buffer, rtp->out_index);
        }
        zel_buffer_entry e{};
        e.msize = OV_ENTRY_HEADER_SIZE;
        e.size = length + (framing == NO_FRAMING ? 0 : 1);
        rv = zel_buffer_get_write_buffer(rtp->out_buffer, rtp->out_index, &e);
        if (rv == OV_OK) {
            uint8_t* d = e.data;
            if (framing != NO_FRAMING) *d++ = uint8_t(framing);
            if (length > 0) memcpy(d, pi->payload, size_t(length));
            write_entry_header(e.meta_data, info, timestamp, nullptr, 0);
            rv = zel_buffer_commit(rtp->out_buffer, rtp->out_index, &e, complete);
        } else if (rv == OV_BUFFER_FULL) {
            rtp->discard_data = 1;
        }
    }
    pi->payload += length;
    return rv;
}

int append_frame(RtpStream* rtp, int32_t length, uint8_t complete)
{
    rtp_packet_info* pi = &rtp->pinfo;
    int rv = OV_OK;
    if (!rtp->discard_data && length > 0) {
        // Only the open newest entry may grow: a piece without its start must not lengthen a
        // frame the reader already sees.
        rv = newest_open(rtp)
                 ? zel_buffer_append(rtp->out_buffer, rtp->out_index, pi->payload, length, complete)
                 : OV_ERROR;
        if (rv != OV_OK) {
            rtp->discard_data = 1;
            if (rv == OV_ERROR) {
                RTP_DEBUG(
                    "append_frame: no last entry to append to. discard_data=1 rv=%d zel_buf=0x%08x "
                    "buf_index=%d frame_data=0x%08x frame_len=%d\n",
                    rv, unsigned(uintptr_t(rtp->out_buffer)), rtp->out_index,
                    unsigned(uintptr_t(pi->payload)), length);
                rv = OV_OK;
            } else if (rv == OV_BUFFER_FULL) {
                RTP_DEBUG("append_frame: mt:%s buffer full, dropping the frame being built\n",
                          media_name(rtp));
                zel_buffer_discard_last(rtp->out_buffer, rtp->out_index);
            }
        }
    }
    pi->payload += length;
    return rv;
}

// The packet's base-time entry and the wrap count of the RTP timestamps.
int ts_update(RtpStream* rtp, uint32_t t)
{
    const int64_t wrap = rtp->rtpmap.clockrate == 90000.0f
                             ? (int64_t(1) << 32)
                             : int64_t(4294967296.0 * 90000.0 / double(rtp->rtpmap.clockrate));
    if (!rtp->last_ts_set) {
        rtp->last_ts_set = 1;
        rtp->last_rtp_ts = t;
        RTP_DEBUG("ts_update: setting first last ts! base_ts:%u last_ts:%u ts:%u rollover:%lld\n",
                  rtp->base_ts, rtp->last_rtp_ts, t, (long long)rtp->rollover);
        if (t < rtp->base_ts && rtp->base_ts - t > TS_WRAP_THRESHOLD) {
            rtp->rollover += wrap;
            RTP_DEBUG("ts_update: rollover on first recvd packet. base_ts=%u ts=%u pl=%d\n",
                      rtp->base_ts, t, rtp->rtpmap.payload_type);
        }
        if (rtp->base_ts_set) {
            RTP_DEBUG("ts_update: creating _TIMESTAMP entry, base_ts:%u, diff:%u\n", rtp->base_ts,
                      t - rtp->base_ts);
            return store_frame(rtp, 0, OV_ENTRY_TIMESTAMP, int64_t(ts90_of(rtp, rtp->base_ts)),
                               NO_FRAMING, 1, true);
        }
        return OV_OK;
    }
    // Less than half the clock's turn ahead is ahead (across the turn: a wrap); a fall of a
    // few frames is an earlier frame. Anything else would put the frames hours away from
    // the others, where the play would wait for them for ever.
    if (uint32_t(t - rtp->last_rtp_ts) < 0x80000000u) {
        if (t < rtp->last_rtp_ts) {
            rtp->rollover += wrap;
            RTP_DEBUG(
                "ts_update: adding to rollover! mt:%s base_ts:%u last_ts:%u ts:%u rollover:%lld\n",
                media_name(rtp), rtp->base_ts, rtp->last_rtp_ts, t, (long long)rtp->rollover);
        }
        rtp->last_rtp_ts = t;
    } else if (rtp->last_rtp_ts - t > TS_WRAP_THRESHOLD) {
        RTP_DEBUG("ts_update: mt:%s ts:%u off the time line (last_ts:%u)\n", media_name(rtp), t,
                  rtp->last_rtp_ts);
        return OVK_TIME_JUMP;
    }
    return OV_OK;
}

// The order check of the packet whose header pinfo holds.
int RTP_TPO(RtpStream* rtp)
{
    const rtp_packet_info* pi = &rtp->pinfo;
    const uint32_t s = pi->seq;
    const bool marker = (pi->pt_byte & 0x80) != 0;
    const int pt = pi->pt_byte & 0x7F;
    if (rtp->ssrc && pi->ssrc != rtp->ssrc &&
        !(rtp->other_ssrc_set && pi->ssrc == rtp->other_ssrc)) {
        RTP_DEBUG("TPO: Packet SSRC:%d did not match stream SSRC:%d\n", int(pi->ssrc),
                  int(rtp->ssrc));
        return OVK_BAD_SSRC;
    }
    if (rtp->last_seq == -1 && !rtp->base_seq_set) {
        // Without a base from the play, the first packet is the base: no number can be
        // late before it.
        rtp->base_seq = s;
        rtp->base_seq_set = 1;
        rtp->max_seq = s;
    }
    if (((s - rtp->max_seq) & 0xFFFFu) < SEQ_MAX_AHEAD) {
        if (s < rtp->max_seq) rtp->cycles += 65536;
        rtp->max_seq = s;
    } else {
        RTP_DEBUG("RTP_TPO() seq_check_valid == OVK_LATE payload:%u baseSeq:%u  maxSeq:%d seq:%u "
                  "packets:%u lost:%u\n",
                  unsigned(pt), rtp->base_seq, int(rtp->max_seq), s, unsigned(rtp->received),
                  unsigned(rtp->lost));
        return OVK_LATE;
    }
    int result;
    if (rtp->last_seq != -1) {
        const int64_t last = rtp->last_seq;
        const int64_t e = int64_t(s) + (int64_t(s) < last ? 65536 : 0);
        if (e == last) {
            rtp->duplicates++;
            return OVK_DUPLICATE;
        }
        if (e < last) return OVK_LATE;
        // Received counts the packets that arrived, so that the reports' cumulative loss
        // (expected minus received) shows the gaps.
        rtp->received++;
        if (e == last + 1) {
            rtp->expected_interval++;
            result = (rtp->discard_data && !marker && rtp->start_on_marker) ? OVK_LOST : OVK_OK;
        } else {
            const int32_t d = int32_t((s - uint32_t(last)) & 0xFFFFu);
            rtp->lost += d - 1;
            rtp->lost_interval += d - 1;
            rtp->expected_interval += d;
            result = OVK_LOST;
            RTP_DEBUG("OV_OVK_LOST payload:%d deltaPacketsLost:%d lastRTPSeq:%d newRTPSeq:%d "
                      "extended:%d packets:%d "
                      "lost:%d\n",
                      pt, d - 1, int(last), int(s), int(e), rtp->received, rtp->lost);
        }
    } else {
        RTP_DEBUG("[last_seq==-1] payload:%d tt: %d marker:%d seq:%d timestamp:%u\n", pt,
                  rtp->transportType, int(marker), int(s), pi->timestamp);
        int32_t d = 0;
        if (!rtp->base_seq_set) {
            rtp->base_seq = s;
            rtp->base_seq_set = 1;
        } else {
            d = int32_t((s - rtp->base_seq) & 0xFFFFu);
        }
        rtp->received++;
        if (d >= 1) {
            rtp->lost += d;
            rtp->lost_interval += d;
            rtp->expected_interval += d + 1;
            result = OVK_LOST;
            RTP_DEBUG("(FIRST VALID PACKET!) OVK_LOST payload:%d deltaPacketsLost:%d lastRTPSeq:%d "
                      " newRTPSeq:%d "
                      "packets:%d lost:%d\n",
                      pt, d, rtp->last_seq, int(s), rtp->received, rtp->lost);
        } else {
            rtp->expected_interval++;
            if (marker || !rtp->start_on_marker) {
                result = OVK_OK;
            } else {
                result = OVK_LOST;
                RTP_DEBUG("(FIRST VALID PACKET!) Not a keyframe pretend it is lost payload:%d "
                          "deltaPacketsLost:%d "
                          "lastRTPSeq:%dnewRTPSeq:%d packets:%d lost:%d\n",
                          pt, d, rtp->last_seq, int(s), rtp->received, rtp->lost);
            }
        }
    }
    rtp->last_seq = int32_t(s);
    const int t = ts_update(rtp, pi->timestamp);
    if (t != 0) result = t;
    RTP_TRACE("payload:%d marker:%d seq:%d timestamp:%u exSeqNum:%d numPackets:%d duplicate:%d "
              "lost:%d late:%d "
              "lastSeq:%d\n",
              pt, int(marker), int(s), pi->timestamp, int(rtp->cycles + rtp->max_seq),
              rtp->received, rtp->duplicates, rtp->lost, 0, rtp->last_seq);
    return result;
}

int64_t frame_timestamp(const RtpStream* rtp)
{
    const rtp_packet_info* pi = &rtp->pinfo;
    const double t90 = ts90_of(rtp, pi->timestamp);
    if (rtp->blockalign == 0)
        return int64_t(t90 + double(pi->frame_count) * double(rtp->frame_duration) +
                       double(rtp->rollover));
    if (pi->frame_count == 0) return int64_t(t90 + double(rtp->rollover));
    return int64_t(double(rtp->internals->last_ts) + double(rtp->internals->last_len) /
                                                         double(rtp->blockalign) *
                                                         double(rtp->frame_duration));
}

// Fits a frame piece to the bytes present; when some are missing the word is rewritten
// for the rest and handled again once they arrive. True when the piece was cut short.
bool adj_store_size(RtpStream* rtp, uint8_t* word, uint32_t w, uint8_t* complete, int32_t* length)
{
    rtp_packet_info* pi = &rtp->pinfo;
    const int32_t present = rtp->rtpbuf_off - int32_t(pi->payload - rtp->rtpbuffer);
    if (present >= *length) return false;
    RTP_TRACE("ov adj_store_size: frame_len:%d > buf_size:%d, exttype:%d extword:%.8x\n", *length,
              present, int(w & EXT_TYPE_MASK), w);
    uint32_t type = w & EXT_TYPE_MASK;
    if (type == EXT_NEW_FRAME)
        type = EXT_END_PARTIAL_FRAME;
    else if (type == EXT_START_PARTIAL_FRAME)
        type = EXT_PARTIAL_FRAME;
    const uint32_t rewritten =
        (uint32_t(*length - present) << EXT_LENGTH_SHIFT) | (w & 0xF0u) | type;
    wr32(word, rewritten);
    RTP_TRACE("h_t_p: new exttype:%d extword:%.8x\n", int(type), rewritten);
    pi->ext_pos -= 4;
    *length = present;
    *complete = 0;
    return true;
}

void pop_datagram(rtp_datagrams* q)
{
    if (q->count > 0) {
        q->head++;
        q->count--;
    }
    if (q->count == 0) q->head = 0;
}

void compact_datagrams(rtp_datagrams* q)
{
    if (q->head > 0) {
        memmove(q->len, q->len + q->head, size_t(q->count) * sizeof(q->len[0]));
        q->head = 0;
    }
}

enum class scan_result { ok, wait, malformed };

// Walks the word chain of the packet at base (avail bytes of it held). In datagram mode the
// chain and the data its words claim must lie inside the datagram.
scan_result scan_words(RtpStream* rtp, uint8_t* base, int32_t avail, bool dgram)
{
    rtp_packet_info* pi = &rtp->pinfo;
    int32_t off = int32_t(pi->ext_start - base);
    int64_t claimed = 0;
    for (;;) {
        if (off + 4 > avail) return dgram ? scan_result::malformed : scan_result::wait;
        const uint32_t w = rd32(base + off);
        const uint32_t type = w & EXT_TYPE_MASK;
        off += 4;
        if (type < EXT_NULL_FRAMES || type > EXT_END_STREAM) {
            if (!dgram)
                RTP_ERROR("rtp_lib: mt:%s invalid extension word type:%u word:%.8x\n",
                          media_name(rtp), type, w);
            return scan_result::malformed;
        }
        if (type >= EXT_NEW_FRAME && type <= EXT_END_PARTIAL_FRAME)
            claimed += w >> EXT_LENGTH_SHIFT;
        if (!(w & EXT_MORE)) break;
    }
    if (dgram && claimed > avail - off) return scan_result::malformed;
    pi->ext_scanned = 1;
    pi->payload = base + off;
    pi->ext_pos = 0;
    pi->ext_end_off = off;
    return scan_result::ok;
}

// The order check's consequences for the packet: 0, or the parse's error.
int order_step(RtpStream* rtp)
{
    rtp_packet_info* pi = &rtp->pinfo;
    const int r = RTP_TPO(rtp);
    switch (r) {
    case OVK_OK: rtp->discard_data = 0; break;
    case OVK_BAD_SSRC:
    case OVK_DUPLICATE:
    case OVK_LATE:
        // Networks duplicate and reorder, and a proxy may mix sources: dropped and counted.
        count_drop(rtp,
                   r == OVK_BAD_SSRC    ? RTP_DROP_SSRC
                   : r == OVK_DUPLICATE ? RTP_DROP_DUPLICATE
                                        : RTP_DROP_LATE,
                   int(pi->seq), 0);
        pi->isolated = 1;
        pi->order_dropped = 1;
        pi->discard_before = rtp->discard_data;
        rtp->discard_data = 1;
        RTP_DEBUG("h_t_p: mt:%s discard_data:1\n", media_name(rtp));
        pi->order_tested = 1;
        pi->order_result = uint8_t(r);
        return OV_OK;
    case OVK_LOST:
        rtp->internals->wait_key = 1;
        rtp->discard_data = 1;
        break;
    case OVK_TIME_JUMP:
        // In sequence, so a piece of the frame being built may be in it: what follows waits
        // for a key frame, as after a loss.
        count_drop(rtp, RTP_DROP_TIME, int(pi->seq), 0);
        pi->order_dropped = 1;
        rtp->internals->wait_key = 1;
        rtp->discard_data = 1;
        break;
    default:
        // The base-time entry found the stream buffer full: what follows waits for a key
        // frame, as after any store the buffer refused.
        RTP_DEBUG("h_t_p: mt:%s base-time entry not stored, rv:%d\n", media_name(rtp), r);
        rtp->internals->wait_key = 1;
        rtp->discard_data = 1;
        break;
    }
    if (rtp->discard_data) {
        RTP_DEBUG("h_t_p: mt:%s discard_data:1\n", media_name(rtp));
        const int rv = zel_buffer_discard_last(rtp->out_buffer, rtp->out_index);
        if (rv != OV_OK && rv != OV_BUFFER_EMPTY) {
            ZEL_ASSERT((rv == OV_OK) || (rv == OV_BUFFER_EMPTY));
            return rv;
        }
    }
    pi->order_tested = 1;
    pi->order_result = uint8_t(r);
    return OV_OK;
}

enum class word_outcome { next, packet_done, wait, stop };

// Handles the words of the packet at base from ext_pos on. *rv takes the stores' results.
word_outcome handle_words(RtpStream* rtp, const uint8_t* base, int* rv, bool* stored_eof)
{
    rtp_packet_info* pi = &rtp->pinfo;
    rtp_ov_internals* in = rtp->internals;
    const int32_t chain = pi->ext_end_off - int32_t(pi->ext_start - base);
    for (;;) {
        if (pi->ext_pos + 4 > chain) {
            // Resumed after a failed store of the last word: the packet's words are all read.
            *rv = OV_OK;
            return word_outcome::packet_done;
        }
        uint8_t* word = pi->ext_start + pi->ext_pos;
        const uint32_t w = rd32(word);
        const uint32_t type = w & EXT_TYPE_MASK;
        const bool key = (w & EXT_KEY) != 0;
        const bool more = (w & EXT_MORE) != 0;
        int32_t length = int32_t(w >> EXT_LENGTH_SHIFT);
        pi->ext_pos += 4;
        int wrv = OV_OK;
        bool cut = false;
        switch (type) {
        case EXT_NULL_FRAMES: {
            RTP_DEBUG("h_t_p: EXT_NULL_FRAMES num:%d\n", length);
            for (int32_t i = 0; i < length; i++) {
                if (rtp->discard_data) {
                    // Every further one would be dropped too: only their count matters.
                    pi->frame_count += length - i;
                    break;
                }
                const int64_t t = frame_timestamp(rtp);
                RTP_DEBUG("h_t_p: null ts:%lld\n", (long long)t);
                wrv = store_frame(rtp, 0, 0, t, key ? 1 : 0, 1, false);
                pi->frame_count++;
                if (wrv != OV_OK) {
                    // The count is the sender's: the work stops with the first store the
                    // buffer refuses, and only the times of the rest are kept.
                    pi->frame_count += length - i - 1;
                    break;
                }
            }
            break;
        }
        case EXT_NEW_FRAME:
        case EXT_START_PARTIAL_FRAME: {
            if (in->wait_key && pi->order_result == OVK_OK) {
                if (rtp->start_on_marker && !key) {
                    rtp->discard_data = 1;
                } else {
                    in->wait_key = 0;
                    rtp->discard_data = 0;
                    rtp->discontinuity = 1;
                    RTP_DEBUG("h_t_p: mt:%s discard_mode:0\n", media_name(rtp));
                }
            }
            const char* name = type == EXT_NEW_FRAME ? "EXT_NEW_FRAME" : "EXT_START_PARTIAL_FRAME";
            RTP_TRACE("h_t_p: %s store_frame: key:%d frameLength:%d\n", name, int(key), length);
            uint8_t complete = type == EXT_NEW_FRAME ? 1 : 0;
            cut = adj_store_size(rtp, word, w, &complete, &length);
            in->last_key = key ? 1 : 0;
            const int64_t t = frame_timestamp(rtp);
            const bool writes = !rtp->discard_data;
            wrv = store_frame(rtp, length, rtp->discontinuity ? OV_ENTRY_DISCONTINUITY : 0, t,
                              key ? 1 : 0, complete, false);
            RTP_TRACE("h_t_p: store_frame: rv:%d frameLength:%d discont:%d ts:%lld dhdr:%d "
                      "complete:%d pt:%d "
                      "num_entries:%d\n",
                      wrv, length, int(rtp->discontinuity), (long long)t, 0, int(complete),
                      pi->pt_byte & 0x7F, zel_buffer_entry_count(rtp->out_buffer, rtp->out_index));
            if (wrv == OV_OK) {
                if (writes) rtp->discontinuity = 0;
                in->last_len = length;
                in->last_ts = t;
                if (complete) pi->frame_count++;
            } else {
                in->wait_key = 1;
            }
            break;
        }
        case EXT_PARTIAL_FRAME:
        case EXT_END_PARTIAL_FRAME: {
            if (in->wait_key) rtp->discard_data = 1;
            uint8_t complete = type == EXT_END_PARTIAL_FRAME ? 1 : 0;
            cut = adj_store_size(rtp, word, w, &complete, &length);
            const bool discarded = rtp->discard_data;
            wrv = append_frame(rtp, length, complete);
            RTP_TRACE("h_t_p: %s append_frame: rv:%d frameLength:%d complete:%d%s",
                      type == EXT_PARTIAL_FRAME ? "EXT_PARTIAL_FRAME" : "EXT_END_PARTIAL_FRAME",
                      wrv, length, int(complete), discarded ? " (discarded)\n" : "\n");
            if (wrv == OV_OK) {
                in->last_len += length;
                if (complete) pi->frame_count++;
            } else {
                in->wait_key = 1;
            }
            break;
        }
        case EXT_END_STREAM:
            // The end word of a dropped packet (one of an earlier play, read after the new
            // play reset the sequence) is not this stream's end.
            if (!rtp->end_of_stream && !pi->order_dropped) {
                RTP_DEBUG("h_t_p: EXT_END_STREAM payload_type:%d ts:%u\n", pi->pt_byte & 0x7F,
                          pi->timestamp);
                const int64_t t = int64_t(ts90_of(rtp, pi->timestamp) + double(rtp->rollover));
                // The end of the stream reaches the player whatever is being dropped.
                wrv = store_frame(rtp, 0, OV_ENTRY_EOF, t, NO_FRAMING, 1, true);
                if (wrv == OV_OK) {
                    wrv = OV_DONE;
                    rtp->end_of_stream = 1;
                    *stored_eof = true;
                }
            }
            break;
        default:
            ZEL_ASSERT(type >= EXT_NULL_FRAMES && type <= EXT_END_STREAM);
            *rv = OV_ERROR;
            return word_outcome::stop;
        }
        *rv = wrv;
        if (cut || (wrv == OV_BUFFER_FULL && more)) return word_outcome::wait;
        if (wrv == OV_BUFFER_FULL || wrv == OV_DONE) return word_outcome::packet_done;
        if (wrv < 0) return word_outcome::stop;
        if (!more) return word_outcome::packet_done;
    }
}

// Packet by packet over what the RTP buffer holds.
int h_t_p(RtpStream* rtp)
{
    rtp_packet_info* pi = &rtp->pinfo;
    rtp_ov_internals* in = rtp->internals;
    rtp_datagrams* q = &in->rtp_dgrams;
    const bool dgram = bounded_mode(rtp);
    int rv = OV_OK;
    bool stored_eof = false;
    int32_t start = 0;     // bytes of finished packets at the buffer's front
    bool cut_wait = false; // frame data still missing: cut out what was consumed
    bool stuck = false;    // waiting for bytes the buffer can never take
    bool kept = false;     // a packet passed the order check: the server still sends
    while (rv == OV_OK || rv == OV_DONE) {
        const int32_t held = rtp->rtpbuf_off - start;
        if (held <= 0) break;
        uint8_t* base = rtp->rtpbuffer + start;
        int32_t avail = held;
        if (dgram) {
            if (q->count == 0) {
                start = rtp->rtpbuf_off;
                break;
            }
            // An interleaved frame is parsed once all of it is here.
            if (!datagram_mode(rtp) && held < q->len[q->head]) break;
            avail = q->len[q->head] < held ? q->len[q->head] : held;
        }
        // The packet's own length.
        const int32_t whole = avail;
        int drop_kind = -1;
        bool malformed = false;
        if (pi->need_header) {
            if (avail < RTP_HEADER_SIZE) {
                if (!dgram) {
                    stuck = start == 0 && rtp->rtpbuf_off >= rtp->rtpbuf_size;
                    break;
                }
                drop_kind = RTP_DROP_HEADER;
                malformed = true;
            } else {
                pi->first_byte = base[0];
                pi->pt_byte = base[1];
                pi->seq = uint16_t((base[2] << 8) | base[3]);
                pi->timestamp = rd32(base + 4);
                pi->ssrc = rd32(base + 8);
                // Our payload's words follow the CSRC list directly: the header's extension
                // and padding bits are not acted on.
                const int cc = pi->first_byte & 0x0F;
                const int32_t header = RTP_HEADER_SIZE + 4 * cc;
                pi->ext_start = base + header;
                pi->need_header = 0;
                if (dgram && header > avail) {
                    drop_kind = RTP_DROP_HEADER;
                    malformed = true;
                }
                RTP_TRACE("\nh_t_p() dlen:%d RTPH payload:%d tt:%d seqNum:%d timestamp:%u "
                          "marker:%d extension:%d "
                          "SSRC:%d entries:%d\n",
                          avail, pi->pt_byte & 0x7F, rtp->transportType, int(pi->seq),
                          pi->timestamp, (pi->pt_byte & 0x80) ? 1 : 0,
                          (pi->first_byte & 0x10) ? 1 : 0, int(pi->ssrc),
                          zel_buffer_entry_count(rtp->out_buffer, rtp->out_index));
                if ((pi->first_byte >> 6) != 2) {
                    if (!dgram) {
                        RTP_ERROR("rtp_lib: mt:%s RTP version %d packet\n", media_name(rtp),
                                  pi->first_byte >> 6);
                        // Checked again next turn: the bytes after it are no packet to read.
                        pi->need_header = 1;
                        rv = OV_ERROR;
                        break;
                    }
                    drop_kind = RTP_DROP_VERSION;
                    malformed = true;
                }
            }
        }
        if (!malformed && !pi->ext_scanned) {
            const scan_result sr = scan_words(rtp, base, avail, dgram);
            if (sr == scan_result::wait) {
                stuck = start == 0 && rtp->rtpbuf_off >= rtp->rtpbuf_size;
                break;
            }
            if (sr == scan_result::malformed) {
                if (!dgram) {
                    rv = OV_ERROR;
                    break;
                }
                drop_kind = RTP_DROP_WORDS;
                malformed = true;
            }
        }
        if (malformed) {
            in->malformed++;
            count_drop(rtp, drop_kind >= 0 ? drop_kind : RTP_DROP_WORDS, int(pi->seq), whole);
            start += whole;
            pop_datagram(q);
            reset_pinfo(pi);
            continue;
        }
        if (!pi->order_tested) {
            if (rtp->rtpmap.clockrate <= 0.0f) {
                ZEL_ASSERT(rtp->rtpmap.clockrate > 0.0);
                rtp->rtpmap.clockrate = 90000.0f;
            }
            const int orv = order_step(rtp);
            if (orv != OV_OK) {
                rv = orv;
                break;
            }
        }
        if (!pi->order_dropped) kept = true;
        int wrv = OV_OK;
        const word_outcome o = handle_words(rtp, base, &wrv, &stored_eof);
        rv = wrv;
        if (o == word_outcome::stop) break;
        if (o == word_outcome::wait) {
            cut_wait = true;
            break;
        }
        // Packet done: its header, words and frame data go; in datagram mode the whole
        // datagram, whatever its words left over.
        if (!pi->order_dropped) in->usable++;
        start += dgram ? whole : int32_t(pi->payload - base);
        if (dgram) pop_datagram(q);
        if (pi->isolated) rtp->discard_data = pi->discard_before;
        reset_pinfo(pi);
    }
    if (cut_wait) {
        uint8_t* data_start = rtp->rtpbuffer + start + pi->ext_end_off;
        const int32_t cut = int32_t(pi->payload - data_start);
        ZEL_ASSERT(rtp->rtpbuf_off >= start + pi->ext_end_off);
        const int32_t tail = rtp->rtpbuf_off - int32_t(pi->payload - rtp->rtpbuffer);
        if (cut > 0) {
            memmove(data_start, pi->payload, size_t(tail));
            rtp->rtpbuf_off -= cut;
            if (dgram && q->count > 0) q->len[q->head] -= cut;
        }
        pi->payload = data_start;
        stuck =
            cut == 0 && rv != OV_BUFFER_FULL && start == 0 && rtp->rtpbuf_off >= rtp->rtpbuf_size;
    }
    if (start > 0) {
        memmove(rtp->rtpbuffer, rtp->rtpbuffer + start, size_t(rtp->rtpbuf_off - start));
        rtp->rtpbuf_off -= start;
        if (!pi->need_header) {
            pi->ext_start -= start;
            if (pi->payload) pi->payload -= start;
        }
    }
    if (dgram) compact_datagrams(q);
    if (stuck) {
        // Over TCP a packet that can never fit would hold up the control connection.
        RTP_ERROR("rtp_lib: mt:%s packet larger than the receive buffer (%d bytes)\n",
                  media_name(rtp), rtp->rtpbuf_size);
        rtp->rtpbuf_off = 0;
        q->head = q->count = 0;
        reset_pinfo(pi);
        in->wait_key = 1;
        rv = OV_ERROR;
    }
    RTP_TRACE("h_t_p: on exit: buf_off:%d entries:%d rv:%d nmd:%d mEW:%u\n", rtp->rtpbuf_off,
              zel_buffer_entry_count(rtp->out_buffer, rtp->out_index), rv, int(rtp->discard_data),
              0u);
    if (kept) RTP_RestartTimer(rtp);
    if (rv == OV_OK && stored_eof) rv = OV_DONE;
    if (rv == OV_OK && in->usable == 0 && total_dropped(in) >= RTP_FOREIGN_LIMIT) {
        RTP_ERROR("rtp_lib: mt:%s %d packets and none in our payload format\n", media_name(rtp),
                  total_dropped(in));
        rv = OV_NOT_SUPPORTED;
    }
    return rv;
}

// One datagram without waiting. The socket layer's polling read switches the socket's
// mode around every receive; a stream reads dozens of datagrams a turn, so it asks the
// system not to wait instead. The sender is kept in the record as the socket layer does.
int receive_datagram(zel_net_sock* sock, uint8_t* buffer, int room, int* count, sockaddr_in* from)
{
    *count = 0;
    if (!(sock->state & ZEL_NET_CREATED) || sock->type != ZEL_NET_DGRAM || room < 1)
        return OV_INVALID_PARAMS;
    socklen_t from_len = sizeof(*from);
    const ssize_t n = recvfrom(sock->socket, buffer, size_t(room), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(from), &from_len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return OV_WOULDBLOCK;
        win_socket_set_error_from_errno();
        return OV_ERROR;
    }
    sock->remote = *from;
    if (n > room) return OV_MSG_TOO_LARGE;
    *count = int(n);
    return OV_OK;
}

// The stream stored its end and nothing after it: no more data is to come. Frames stored
// after an end (of a new play the server numbered on) still let the stream time out.
bool ended(RtpStream* rtp)
{
    if (!rtp->end_of_stream) return false;
    zel_buffer_entry newest{};
    if (zel_buffer_get_last(rtp->out_buffer, rtp->out_index, &newest) != OV_OK) return true;
    uint8_t info = 0;
    int64_t ts = 0;
    read_entry_header(newest.meta_data, &info, &ts, nullptr);
    return (info & OV_ENTRY_EOF) != 0;
}

bool from_server(const RtpStream* rtp, const sockaddr_in* from)
{
    return rtp->server_addr.sin_addr.s_addr == 0 ||
           from->sin_addr.s_addr == rtp->server_addr.sin_addr.s_addr;
}

} // namespace

int read_udp(RtpStream* rtp, zel_net_sock* sock, uint8_t* buffer, int32_t* held, int32_t size,
             rtp_datagrams* dgrams, int* count, int32_t* last_size)
{
    *count = 0;
    for (;;) {
        const int32_t room = size - *held;
        if (room < 1 || room < *last_size || dgrams->head + dgrams->count >= RTP_MAX_DATAGRAMS)
            break;
        if (*held > 0 && room < 2 * *last_size) {
            // Near the end of the room, leave a datagram that does not fit for the next turn
            // rather than lose it.
            int err = 0;
            const int waiting = zel_net_amount_readable(sock, &err);
            if (err == 0 && (waiting == 0 || waiting > room)) break;
        }
        int n = 0;
        sockaddr_in from{};
        const int rv = receive_datagram(sock, buffer + *held, room, &n, &from);
        if (rv == OV_WOULDBLOCK) break;
        if (rv == OV_MSG_TOO_LARGE) {
            RTP_ERROR("rtp_lib: read_udp, MSG_TOO_LARGE treating as lost\n");
            break;
        }
        if (rv != OV_OK) {
            RTP_ERROR("rtp_lib: read_udp, rv:%d %s\n", rv, zel_net_error_name(nullptr));
            return rv;
        }
        if (!from_server(rtp, &from)) {
            if (rtp->internals->foreign++ == 0)
                RTP_INFO("rtp_lib: mt:%s dropping datagrams that do not come from the server\n",
                         media_name(rtp));
            continue;
        }
        if (sock == &rtp->rtcp_sock) rtp->internals->rtcp_from = from;
        if (n > *last_size) *last_size = n;
        if (n == 0) continue;
        dgrams->len[dgrams->head + dgrams->count] = n;
        dgrams->count++;
        *held += n;
        *count += n;
    }
    return OV_OK;
}

int handle_rtp_data(RtpStream* rtp)
{
    if (!rtp || !rtp->internals) return OV_INVALID_PARAMS;
    if (rtp->payloadFormat != RTP_PAYLOAD_FORMAT_OV) {
        RTP_ERROR("rtp_lib: unknown payload format: %d\n", rtp->payloadFormat);
        return OV_ERROR;
    }
    const uint32_t t0 = get_time_ms();
    const int rv = h_t_p(rtp);
    const uint32_t took = get_time_ms() - t0;
    if (took > 4000) RTP_INFO("rtp_lib: WARNING handle_rtp_data took %d milli.\n", int(took));
    return rv;
}

int RTP_HandleData(RtpStream* rtp)
{
    if (!rtp || !rtp->internals) return OV_INVALID_PARAMS;
    rtp_ov_internals* in = rtp->internals;
    int n = 0;
    int rv;
    switch (rtp->transportType) {
    case RTP_TRANSPORT_UDP:
    case RTP_TRANSPORT_MULTICAST:
        rv = read_udp(rtp, &rtp->rtp_sock, rtp->rtpbuffer, &rtp->rtpbuf_off, rtp->rtpbuf_size,
                      &in->rtp_dgrams, &n, &rtp->rtp_last_size);
        if (rv != OV_OK) return rv;
        if (n > 0) RTP_CountBytes(rtp, n);
        if (rtp->transportType == RTP_TRANSPORT_UDP) {
            rv = read_udp(rtp, &rtp->rtcp_sock, rtp->rtcpbuffer, &rtp->rtcpbuf_off,
                          rtp->rtcpbuf_size, &in->rtcp_dgrams, &n, &rtp->rtcp_last_size);
            if (rv != OV_OK) return rv;
        }
        break;
    case RTP_TRANSPORT_TCP: break;
    default: return OV_INVALID_PARAMS;
    }
    if (rtp->rtpbuf_off > 0) {
        rv = handle_rtp_data(rtp);
        if (rv != OV_OK) return rv;
    }
    rv = handle_rtcp_data(rtp);
    if (rv != OV_OK) return rv;
    if (rtp->rtp_timeout > 0 && !ended(rtp)) {
        const int64_t elapsed = timer_get_time(&rtp->data_timer);
        if (elapsed != MS_TIMER_READ_FAILED && elapsed >= rtp->rtp_timeout) {
            RTP_ERROR("RTP_HandleData: returning OV_TIMEDOUT: mt:%s timeout:%u elapsed:%lld\n",
                      media_name(rtp), unsigned(rtp->rtp_timeout), (long long)elapsed);
            return OV_TIMEDOUT;
        }
    }
    return OV_OK;
}

int RTP_AddInterleavedData(RtpStream* rtp, int kind, const uint8_t* data, int* length)
{
    if (!ZEL_ASSERT(rtp) || !ZEL_ASSERT(data) || !ZEL_ASSERT(length && *length >= 0))
        return OV_INVALID_PARAMS;
    if (!ZEL_ASSERT(kind >= 0 && kind < 2)) return OV_INVALID_PARAMS;
    if (kind == 1 && rtp->internals && rtp->internals->rtcp_skip > 0) {
        // The rest of an RTCP packet too large to hold: taken and let go.
        const int n = *length < rtp->internals->rtcp_skip ? *length : rtp->internals->rtcp_skip;
        rtp->internals->rtcp_skip -= n;
        *length = n;
        return OV_OK;
    }
    uint8_t* buffer = kind == 0 ? rtp->rtpbuffer : rtp->rtcpbuffer;
    int32_t* off = kind == 0 ? &rtp->rtpbuf_off : &rtp->rtcpbuf_off;
    const int32_t size = kind == 0 ? rtp->rtpbuf_size : rtp->rtcpbuf_size;
    int n = *length;
    if (n > size - *off) n = size - *off;
    if (n < 0) n = 0;
    if (kind == 0)
        ZEL_ASSERT(rtp->rtpbuf_off + n <= rtp->rtpbuf_size);
    else
        ZEL_ASSERT(rtp->rtcpbuf_off + n <= rtp->rtcpbuf_size);
    if (n > 0) memcpy(buffer + *off, data, size_t(n));
    *off += n;
    *length = n;
    if (kind == 0) RTP_CountBytes(rtp, n);
    return OV_OK;
}

int RTP_AddInterleavedFrame(RtpStream* rtp, int kind, int length)
{
    if (!rtp || !rtp->internals || length < 0 || kind < 0 || kind > 1) return OV_INVALID_PARAMS;
    if (kind == 1) return OV_OK;
    rtp_ov_internals* in = rtp->internals;
    rtp_datagrams* q = &in->rtp_dgrams;
    if (!in->framed && rtp->rtpbuf_off > 0)
        return OV_BUFFER_FULL; // bytes handed over without a frame still wait to be parsed
    if (length > rtp->rtpbuf_size - rtp->rtpbuf_off || q->head + q->count >= RTP_MAX_DATAGRAMS)
        return OV_BUFFER_FULL;
    in->framed = 1;
    q->len[q->head + q->count] = length;
    q->count++;
    return OV_OK;
}

int RTP_GetDropped(RtpStream* rtp)
{
    return rtp && rtp->internals ? total_dropped(rtp->internals) : 0;
}

int RTP_ResetSequence(RtpStream* rtp)
{
    if (!rtp) return OV_INVALID_PARAMS;
    rtp->last_seq = -1;
    rtp->base_seq = 0;
    rtp->max_seq = 0;
    rtp->base_ts = 0;
    rtp->base_seq_set = 0;
    rtp->base_ts_set = 0;
    rtp->last_ts_set = 0;
    rtp->last_rtp_ts = 0;
    rtp->rollover = 0;
    rtp->end_of_stream = 0;
    rtp->discontinuity = 1;
    return OV_OK;
}

int RTP_SetBaseSequence(RtpStream* rtp, uint32_t seq)
{
    if (!rtp) return OV_INVALID_PARAMS;
    if (rtp->base_seq_set) return OV_OK;
    rtp->base_seq_set = 1;
    rtp->base_seq = seq % 65536;
    rtp->max_seq = rtp->base_seq;
    RTP_DEBUG("RTP_SetBaseSequence: pl:%d base_seq:%u max_seq:%u last_seq:%d\n",
              rtp->rtpmap.payload_type, rtp->base_seq, rtp->max_seq, rtp->last_seq);
    return OV_OK;
}

int RTP_SetBaseTimestamp(RtpStream* rtp, uint32_t ts)
{
    if (!rtp) return OV_INVALID_PARAMS;
    if (rtp->base_ts_set) return OV_OK;
    rtp->base_ts_set = 1;
    rtp->base_ts = ts;
    RTP_DEBUG("RTP_SetBaseTimestamp: pl:%d base_ts:%u\n", rtp->rtpmap.payload_type, rtp->base_ts);
    return OV_OK;
}

int RTP_RestartTimer(RtpStream* rtp)
{
    if (!rtp) return OV_INVALID_PARAMS;
    timer_start(&rtp->data_timer, 0);
    return OV_OK;
}

int RTP_SetServerAddress(RtpStream* rtp, const sockaddr_in* server)
{
    if (!rtp) return OV_INVALID_PARAMS;
    if (server)
        rtp->server_addr = *server;
    else
        memset(&rtp->server_addr, 0, sizeof(rtp->server_addr));
    return OV_OK;
}
