// RTCP of an RTP stream: reading the server's sender reports, receiver reports, SDES and
// BYE, and sending the 32-byte receiver report every 5 s over UDP or interleaved.
#include <arpa/inet.h>

#include <cstring>

#include "stream_plugin/common/util/rtp/rtp_lib.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

#define RTCP_LOGLEVEL 3
// The do/while(0) makes each macro one statement, so it can stand unbraced before an else, as in
// RTCPStream_SendReceiverReport.
#define RTCP_ERROR(...)                                                                            \
    do {                                                                                           \
        if (RTCP_LOGLEVEL >= ZELLOG_ERROR) zel_log_error(__VA_ARGS__);                             \
    } while (0)
#define RTCP_DEBUG(...)                                                                            \
    do {                                                                                           \
        if (RTCP_LOGLEVEL >= ZELLOG_DEBUG) zel_log_debug(__VA_ARGS__);                             \
    } while (0)
#define RTCP_TRACE(...)                                                                            \
    do {                                                                                           \
        if (RTCP_LOGLEVEL >= ZELLOG_TRACE) zel_log_trace(__VA_ARGS__);                             \
    } while (0)

#define RTCP_SR 200
#define RTCP_RR 201
#define RTCP_SDES 202
#define RTCP_BYE 203
#define RTCP_APP 204

#define RTCP_RR_SIZE 32
#define RTCP_REPORTER_SSRC 0x12345678u
// In bytes per second, since rtcp_interval divides a size in bytes by it to get seconds.
#define RTCP_SESSION_BW 15000.0

namespace {

// Reads big-endian (network order) byte by byte, so p needs no alignment.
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

int64_t clock_ms()
{
    return int64_t(get_time_ms());
}

// next_report is in seconds and now in milliseconds: 12.5 is due from 12501 on. Zero means not
// armed; the first SDES that yields an SSRC arms it.
bool report_due(const RtpStream* rtp, int64_t now)
{
    return rtp->next_report > 0.0 && now > int64_t(rtp->next_report * 1000.0);
}

bool datagram_mode(const RtpStream* rtp)
{
    return rtp->transportType == RTP_TRANSPORT_UDP || rtp->transportType == RTP_TRANSPORT_MULTICAST;
}

} // namespace

// Returns the seconds until the next report and updates the running average packet size. The
// average moves by a sixteenth of the difference in integer steps: from 128 with a 32-byte packet
// it becomes 128 - 6 = 122. Both callers here pass one member, one sender and initial 0, so 122 /
// 15000 is about 0.008 s and the 5 s minimum applies.
double rtcp_interval(int members, int senders, double rtcp_bw, int we_sent, int packet_size,
                     int* avg_rtcp_size, int initial)
{
    double minimum = 5.0;
    if (initial) {
        minimum = 2.5;
        *avg_rtcp_size = 128;
    }
    double n = members;
    // When senders are under a quarter of the members, they share 25% of the bandwidth and the
    // receivers the other 75%; n then counts only our own group.
    if (senders > 0 && senders < members * 0.25) {
        if (we_sent) {
            rtcp_bw *= 0.25;
            n = senders;
        } else {
            rtcp_bw *= 0.75;
            n = members - senders;
        }
    }
    *avg_rtcp_size += (packet_size - *avg_rtcp_size) / 16;
    const double t = n * *avg_rtcp_size / rtcp_bw;
    return t < minimum ? minimum : t;
}

// Learns the sender's SSRC from one SDES chunk and reports how far the caller may advance. The
// first SSRC seen is kept; a chunk with another one returns OV_ERROR, which ends the caller's walk
// over the chunks. Item contents, the CNAME included, are stepped over and not stored.
int ParseRTCP_SDES_Packet_ForCNAMEAndSSRC(RtpStream* rtp, const uint8_t* chunk, int length,
                                          int* consumed)
{
    *consumed = length;
    if (length < 4) return OV_OK;
    const uint32_t ssrc = rd32(chunk);
    if (rtp->rtcpinfo.ssrc == 0) {
        rtp->rtcpinfo.ssrc = ssrc;
        RTCP_DEBUG("ParseRTCP_SDES_Packet_ForCNAMEAndSSRC: new SSRC:%d for payload:%d\n", int(ssrc),
                   rtp->rtpmap.payload_type);
        ZEL_ASSERT(rtp->rtcpinfo.ssrc != 0);
    } else if (rtp->rtcpinfo.ssrc != ssrc) {
        RTCP_ERROR("ERROR ::ParseRTCP_SDES_Packet_ForCNAMEAndSSRC: SSRC:%d != SSRC from sdes:%d\n",
                   int(ssrc), int(rtp->rtcpinfo.ssrc));
        return OV_ERROR;
    }
    // Items: type, length, data; the end item closes the chunk and, for us, the packet.
    int pos = 4;
    while (pos < length) {
        if (chunk[pos] == 0) return OV_OK;
        if (pos + 2 > length) break;
        // Two bytes of type and length, then the data: an item of length 5 at position 4 moves pos
        // to 11. A length running past the chunk is clamped below.
        pos += 2 + chunk[pos + 1];
    }
    *consumed = pos < length ? pos : length;
    return OV_OK;
}

// Walks the packets in data and sets *consumed to the end of the last whole one, so the caller can
// keep or drop the remainder. An incomplete packet is not an error: the result is still OV_OK.
int _ParseRTCPPackets(RtpStream* rtp, const uint8_t* data, int length, int* consumed,
                      int64_t now_ms)
{
    if (!ZEL_ASSERT(data) || !ZEL_ASSERT(length > 0) || !ZEL_ASSERT(consumed) || !rtp)
        return OV_ERROR;
    int pos = 0;
    while (length - pos >= 4) {
        const uint8_t* p = data + pos;
        const int count = p[0] & 0x1F;
        const int pt = p[1];
        const int words = (p[2] << 8) | p[3];
        // The length field counts 32-bit words less one: 7 means 32 bytes. The size is therefore
        // at least 4, and the loop always advances.
        const int size = 4 * (words + 1);
        RTCP_TRACE("_ParseRTCPPackets: version:%d p:%d count:%d pt:%d length:%d\n", p[0] >> 6,
                   (p[0] >> 5) & 1, count, pt, words);
        if (size > length - pos) {
            RTCP_DEBUG("_ParseRTCPPackets: not enough data(2)\n");
            *consumed = pos;
            return OV_OK;
        }
        const uint8_t* body = p + 4;
        const int body_len = size - 4;
        switch (pt) {
        case RTCP_SR: {
            rtp->last_sr_ms = now_ms;
            // The interval counters restart at each SR or RR from the server, so the loss fraction
            // we report covers the time since then.
            rtp->expected_interval = 0;
            rtp->lost_interval = 0;
            // The sender's SSRC plus 20 bytes of sender info; a shorter body must not be read for
            // the NTP time.
            const bool whole = body_len >= 24;
            ZEL_ASSERT(whole);
            // rtcpinfo.ssrc is learned from SDES, so the NTP time of an SR that comes before the
            // first SDES is normally not taken.
            if (whole && rd32(body) == rtp->rtcpinfo.ssrc) {
                rtp->sr_ntp_msw = rd32(body + 4);
                rtp->sr_ntp_lsw = rd32(body + 8);
            }
            break;
        }
        case RTCP_RR:
            rtp->expected_interval = 0;
            rtp->lost_interval = 0;
            ZEL_ASSERT(body_len >= 4);
            break;
        case RTCP_SDES: {
            int at = 0;
            // Bounded by both the header's chunk count and the body, as the count comes from the
            // network.
            for (int chunk = 0; chunk < count && at < body_len; chunk++) {
                int used = 0;
                if (ParseRTCP_SDES_Packet_ForCNAMEAndSSRC(rtp, body + at, body_len - at, &used) !=
                        OV_OK ||
                    used <= 0)
                    break;
                at += used;
            }
            // Reports need the sender's SSRC; without one they are never armed.
            if (rtp->next_report == 0.0 && rtp->rtcpinfo.ssrc != 0)
                rtp->next_report = now_ms == 0 ? 1.0 : double(now_ms) * 0.001;
            break;
        }
        // Does not end the stream: end_of_stream is set by the end word in the RTP payload.
        case RTCP_BYE: break;
        case RTCP_APP: ZEL_ASSERT(pt != RTCP_APP); break;
        default: RTCP_DEBUG("_ParseRTCPPackets: unknown packet type:%d, passed by\n", pt); break;
        }
        pos += size;
    }
    if (pos < length) RTCP_DEBUG("_ParseRTCPPackets: not enough data\n");
    *consumed = pos;
    return OV_OK;
}

// Parses the RTCP bytes held and then, over UDP or multicast, sends a receiver report if one is
// due. Over TCP the report is instead collected through RTP_GetRTCPPacket.
int handle_rtcp_data(RtpStream* rtp)
{
    if (!rtp || !rtp->internals) return OV_INVALID_PARAMS;
    rtp_ov_internals* in = rtp->internals;
    if (rtp->rtcpbuf_off > 0) {
        const int64_t t = clock_ms();
        rtp_datagrams* q = &in->rtcp_dgrams;
        if (datagram_mode(rtp) && q->count > 0) {
            // Each datagram on its own: a packet cut short at a datagram's end is not
            // completed by the next one.
            int off = 0;
            for (int i = 0; i < q->count && off < rtp->rtcpbuf_off; i++) {
                const int len = q->len[q->head + i];
                int used = 0;
                const int rv = _ParseRTCPPackets(rtp, rtp->rtcpbuffer + off, len, &used, t);
                ZEL_ASSERT(rv == OV_OK);
                if (used < len)
                    RTCP_ERROR("rtp_lib: incomplete RTCP packet at the end of a datagram, %d bytes "
                               "dropped\n",
                               len - used);
                off += len;
            }
            // All datagrams are finished here, so the queue and the byte count must be cleared
            // together: the queued lengths describe the buffer's contents.
            q->head = 0;
            q->count = 0;
            rtp->rtcpbuf_off = 0;
            rtp->last_rtcp_ms = t;
        } else {
            // Interleaved bytes form a continuous stream, so an incomplete packet stays at the
            // front of the buffer until later data completes it.
            int used = 0;
            const int rv = _ParseRTCPPackets(rtp, rtp->rtcpbuffer, rtp->rtcpbuf_off, &used, t);
            ZEL_ASSERT(rv == OV_OK);
            if (used > 0) {
                rtp->last_rtcp_ms = t;
                // The ranges may overlap, hence memmove.
                memmove(rtp->rtcpbuffer, rtp->rtcpbuffer + used, size_t(rtp->rtcpbuf_off - used));
                rtp->rtcpbuf_off -= used;
            }
            if (rtp->rtcpbuf_off >= 4) {
                // After the parse, what remains starts with a packet header, so its length field
                // is already readable.
                const int size = 4 * (((rtp->rtcpbuffer[2] << 8) | rtp->rtcpbuffer[3]) + 1);
                if (size > rtp->rtcpbuf_size) {
                    // It can never be held whole: pass it by, so neither RTCP nor the
                    // connection carrying it stalls.
                    RTCP_ERROR(
                        "rtp_lib: RTCP packet of %d bytes exceeds the %d-byte buffer, skipped\n",
                        size, rtp->rtcpbuf_size);
                    // The bytes held are dropped now and RTP_AddInterleavedData swallows the rest.
                    // For a 3000-byte packet with 500 bytes held, 2500 are left to skip.
                    in->rtcp_skip = size - rtp->rtcpbuf_off;
                    rtp->rtcpbuf_off = 0;
                }
            }
        }
    }
    if (rtp->transportType == RTP_TRANSPORT_UDP || rtp->transportType == RTP_TRANSPORT_MULTICAST) {
        // Stands outside the check for held data, so reports go out on time even when no RTCP
        // arrived. The clock is read afresh, since parsing may just have armed next_report.
        if (report_due(rtp, clock_ms())) {
            const int rv = RTCPStream_SendReceiverReport(rtp);
            ZEL_ASSERT(rv == OV_OK);
            return rv;
        }
    }
    return OV_OK;
}

// Fills in one report block about the server's stream. It changes no stream state: moving
// next_report on is the caller's job.
int rtcp_build_receiver_report(RtpStream* rtp, uint8_t* buffer, int capacity, int* length)
{
    if (!rtp || !buffer || !length) return OV_INVALID_PARAMS;
    *length = 0;
    if (capacity < RTCP_RR_SIZE) return OV_ERROR;
    uint32_t fraction = 0;
    if (rtp->lost_interval > 0 && rtp->expected_interval > 0) {
        // Loss as a fraction of 256: 5 lost of 20 expected gives 64.
        fraction = uint32_t(int64_t(rtp->lost_interval) * 256 / rtp->expected_interval);
        // Total loss gives 256, which shifted into the top byte would vanish and read as no loss.
        if (fraction > 255) fraction = 255;
    }
    // Expected minus received, where expected spans the sequence wraps: base 65530, cycles 65536
    // and highest 9 make 16 expected, so 14 received means 2 lost. Signed 64-bit, as the result
    // may be negative.
    const int64_t cumulative = int64_t(rtp->cycles) + int64_t(rtp->max_seq) -
                               int64_t(rtp->base_seq) + 1 - int64_t(rtp->received);
    const uint32_t extended = (rtp->cycles & 0xFFFF0000u) | (rtp->max_seq & 0xFFFFu);
    // The middle 32 bits of the 64-bit NTP time: 0xAAAABBBB and 0xCCCCDDDD give 0xBBBBCCCC.
    const uint32_t lsr = ((rtp->sr_ntp_msw & 0xFFFFu) << 16) | (rtp->sr_ntp_lsw >> 16);
    uint32_t dlsr = 0;
    if (rtp->last_sr_ms > 0) {
        // Unsigned 32-bit subtraction stays right when the millisecond count wraps between the two
        // readings.
        const uint32_t since = uint32_t(clock_ms()) - uint32_t(rtp->last_sr_ms);
        // In units of 1/65536 s: 1500 ms becomes 98304. It stays 0 while no SR has arrived.
        dlsr = uint32_t(double(since) * 0.001 * 65536.0);
    }
    // Version 2, no padding, one report block.
    buffer[0] = 0x81;
    buffer[1] = RTCP_RR;
    buffer[2] = 0;
    // 32 bytes are 8 words, less one.
    buffer[3] = 7;
    wr32(buffer + 4, RTCP_REPORTER_SSRC);
    wr32(buffer + 8, rtp->rtcpinfo.ssrc);
    // Loss fraction in the top byte, the low 24 bits of the cumulative loss below it; the mask
    // keeps a negative count out of the fraction.
    wr32(buffer + 12, (fraction << 24) | (uint32_t(cumulative) & 0xFFFFFFu));
    wr32(buffer + 16, extended);
    wr32(buffer + 20, rtp->jitter);
    wr32(buffer + 24, lsr);
    wr32(buffer + 28, dlsr);
    *length = RTCP_RR_SIZE;
    return OV_OK;
}

// Sends one report over the RTCP socket and schedules the next. The SSRC must be known, which
// holds once SDES has armed the reports.
int RTCPStream_SendReceiverReport(RtpStream* rtp)
{
    if (!rtp || !rtp->internals) return OV_INVALID_PARAMS;
    if (!ZEL_ASSERT(rtp->rtcpinfo.ssrc)) return OV_ERROR;
    uint8_t report[RTCP_RR_SIZE];
    int size = 0;
    rtcp_build_receiver_report(rtp, report, sizeof(report), &size);
    // To the server's RTCP port: the sender of the last datagram read may be anyone.
    sockaddr_in to = rtp->internals->rtcp_from;
    if (rtp->server_addr.sin_addr.s_addr != 0) {
        to.sin_family = AF_INET;
        to.sin_addr = rtp->server_addr.sin_addr;
    }
    // The range check precedes the narrowing: 70000 would otherwise turn into port 4464. Without a
    // usable port, the one of the last RTCP sender stays.
    if (rtp->server_rtcp_port > 0 && rtp->server_rtcp_port < 65536)
        to.sin_port = htons(uint16_t(rtp->server_rtcp_port));
    int sent = 0;
    zel_net_sendto(&rtp->rtcp_sock, report, size, &sent, &to);
    RTCP_TRACE(
        "::RTCPStream_SendReceiverReport: bytesSent = %d packetSize = %d wallclockTime = %d\n",
        sent, size, int(clock_ms()));
    // A failed send is only logged. The schedule still moves on and OV_OK is returned, so the
    // stream goes on and the report is not repeated.
    if (sent <= 0)
        RTCP_ERROR(
            "::RTCPStream_SendReceiverReport: bytesSent <= 0!! bytesSent = %d packetSize = %d\n",
            sent, size);
    else
        ZEL_ASSERT(sent == size);
    const double interval =
        rtcp_interval(1, 1, RTCP_SESSION_BW, 0, RTCP_RR_SIZE, &rtp->avg_rtcp_size, 0);
    // Added to the previous due time and not to the current one, so a late call does not shift the
    // rhythm: 100.0 becomes 105.0 even when sent at 101.
    rtp->next_report += interval;
    RTCP_TRACE("sent report, interval:%f\n", interval);
    return OV_OK;
}

// Hands the caller a due report, framed for the RTSP connection, to send itself. OV_OK with
// *length 0 means nothing is due yet; datagram transports are refused because handle_rtcp_data
// sends their reports.
int RTP_GetRTCPPacket(RtpStream* rtp, uint8_t* buffer, int capacity, int* length)
{
    if (!rtp || !buffer || !length) return OV_INVALID_PARAMS;
    *length = 0;
    switch (rtp->transportType) {
    case RTP_TRANSPORT_UDP:
    case RTP_TRANSPORT_MULTICAST: return OV_INVALID_PARAMS;
    case RTP_TRANSPORT_TCP: {
        if (!report_due(rtp, clock_ms())) return OV_OK;
        int size = 0;
        // Leaves 4 bytes in front for the interleaved header, so the buffer must hold 36. On
        // failure next_report is not moved, and the report stays due.
        const int rv = rtcp_build_receiver_report(rtp, buffer + 4, capacity - 4, &size);
        if (!ZEL_ASSERT(rv == OV_OK)) return rv;
        buffer[0] = '$';
        // RTCP uses the channel after the stream's RTP channel.
        buffer[1] = uint8_t(rtp->rtp_channel + 1);
        buffer[2] = 0;
        // The low byte of the 16-bit frame length, which does not count the 4 header bytes.
        buffer[3] = RTCP_RR_SIZE;
        *length = size + 4;
        rtp->next_report +=
            rtcp_interval(1, 1, RTCP_SESSION_BW, 0, size + 4, &rtp->avg_rtcp_size, 0);
        return OV_OK;
    }
    default: return OV_ERROR;
    }
}
