// What each update turn does with a stream's received bytes, the base sequence and time
// that RTP-Info announces, and the byte statistics.
#include <cstring>

#include "stream_plugin/rtsp/common/util/rtp/rtp_lib.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

// Collects interleaved bytes in the stream's two receive buffers and lets them go on each update
// turn. RTP_AddInterleavedData appends at a buffer's offset, and RTP_HandleData sets both offsets
// back to 0, which makes the whole space free again. The base sequence and timestamp are taken
// once and then held until RTP_ResetSequence opens them for new values. The rate and fill figures
// are computed from the same stream when asked for.
#define RTP_DEBUG(...) \
    do { if (RTP_LIB_LOGLEVEL >= ZELLOG_DEBUG) zel_log_debug(__VA_ARGS__); } while (0)

int RTP_HandleData(RtpStream* rtp)
{
    if (!rtp)
        return OV_INVALID_PARAMS;
    if (rtp->transportType != RTP_TRANSPORT_UDP && rtp->transportType != RTP_TRANSPORT_MULTICAST &&
        rtp->transportType != RTP_TRANSPORT_TCP)
        return OV_INVALID_PARAMS;
    // No payload reader yet: interleaved bytes handed over are let go, so that a full
    // receive buffer never holds up the replies on the control connection.
    rtp->rtpbuf_off = 0;
    rtp->rtcpbuf_off = 0;
    return OV_OK;
}

// Takes only what fits and reports that count in *length, so the caller must compare it with what
// it offered. With 32000 of 32768 bytes held, an offer of 1000 takes 768 and the other 232 stay
// with the caller.
int RTP_AddInterleavedData(RtpStream* rtp, int kind, const uint8_t* data, int* length)
{
    if (!ZEL_ASSERT(rtp) || !ZEL_ASSERT(kind >= 0 && kind < 2) || !ZEL_ASSERT(data) ||
        !ZEL_ASSERT(length && *length >= 0))
        return OV_INVALID_PARAMS;
    uint8_t* buffer = kind == 0 ? rtp->rtpbuffer : rtp->rtcpbuffer;
    int32_t* off = kind == 0 ? &rtp->rtpbuf_off : &rtp->rtcpbuf_off;
    const int32_t size = kind == 0 ? rtp->rtpbuf_size : rtp->rtcpbuf_size;
    int n = *length;
    if (n > size - *off)
        n = size - *off;
    // A negative count would move the offset backwards below.
    if (n < 0)
        n = 0;
    if (kind == 0)
        ZEL_ASSERT(rtp->rtpbuf_off + n <= rtp->rtpbuf_size);
    else
        ZEL_ASSERT(rtp->rtcpbuf_off + n <= rtp->rtcpbuf_size);
    if (n > 0)
        memcpy(buffer + *off, data, static_cast<size_t>(n));
    *off += n;
    *length = n;
    // Only RTP bytes enter the bandwidth figure, while either kind restarts the no-data timer,
    // even when no byte fitted.
    if (kind == 0)
        RTP_CountBytes(rtp, n);
    RTP_RestartTimer(rtp);
    return OV_OK;
}

// Clears the set flags along with the values, so that the next base sequence and timestamp are
// accepted again. Buffered bytes and the byte count are left alone.
int RTP_ResetSequence(RtpStream* rtp)
{
    if (!rtp)
        return OV_INVALID_PARAMS;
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
    if (!rtp)
        return OV_INVALID_PARAMS;
    // The first value wins; later calls succeed without changing anything.
    if (rtp->base_seq_set)
        return OV_OK;
    rtp->base_seq_set = 1;
    // Sequence numbers have 16 bits, so 65537 is kept as 1.
    rtp->base_seq = seq % 65536;
    rtp->max_seq = rtp->base_seq;
    RTP_DEBUG("RTP_SetBaseSequence: pl:%d base_seq:%u max_seq:%u last_seq:%d\n", rtp->rtpmap.payload_type,
              rtp->base_seq, rtp->max_seq, rtp->last_seq);
    return OV_OK;
}

int RTP_SetBaseTimestamp(RtpStream* rtp, uint32_t ts)
{
    if (!rtp)
        return OV_INVALID_PARAMS;
    if (rtp->base_ts_set)
        return OV_OK;
    rtp->base_ts_set = 1;
    // Kept whole, since RTP timestamps use all 32 bits.
    rtp->base_ts = ts;
    RTP_DEBUG("RTP_SetBaseTimestamp: pl:%d base_ts:%u\n", rtp->rtpmap.payload_type, rtp->base_ts);
    return OV_OK;
}

int RTP_RestartTimer(RtpStream* rtp)
{
    if (!rtp)
        return OV_INVALID_PARAMS;
    timer_start(&rtp->data_timer, 0);
    return OV_OK;
}

int RTP_CountBytes(RtpStream* rtp, int64_t bytes)
{
    if (!rtp)
        return OV_INVALID_PARAMS;
    if (bytes <= 0)
        return OV_OK;
    // The clock starts with the first bytes, so idle time before them does not lower the rate.
    if (rtp->bytes_received == 0)
        timer_start(&rtp->bw_timer, 0);
    rtp->bytes_received += bytes;
    return OV_OK;
}

int RTP_GetBandwidth(RtpStream* rtp, double* bytes_per_second)
{
    if (!rtp || !bytes_per_second)
        return OV_INVALID_PARAMS;
    *bytes_per_second = 0.0;
    if (rtp->bytes_received == 0)
        return OV_OK;
    const int64_t ms = timer_get_time(&rtp->bw_timer);
    // 125000 bytes in 500 ms give 250000 bytes per second; at 0 ms the result stays 0.
    if (ms > 0)
        *bytes_per_second = static_cast<double>(rtp->bytes_received) / (static_cast<double>(ms) * 0.001);
    return OV_OK;
}

int RTP_GetBufferLevel(RtpStream* rtp, uint16_t* percent)
{
    if (!rtp || !percent)
        return OV_INVALID_PARAMS;
    *percent = 0;
    if (!rtp->out_buffer)
        return OV_OK;
    const int size = zel_buffer_size(rtp->out_buffer, rtp->out_index);
    const int used = zel_buffer_used(rtp->out_buffer, rtp->out_index);
    // Dividing as double keeps the fraction that integer division would lose: 8192 of 32768 gives
    // 25, not 0.
    if (size > 0 && used > 0)
        *percent = static_cast<uint16_t>(static_cast<double>(used) / size * 100.0);
    return OV_OK;
}

// Meant for interleaved streams only. OV_OK with *length 0 tells the caller there is nothing to
// send.
int RTP_GetRTCPPacket(RtpStream* rtp, uint8_t* buffer, int capacity, int* length)
{
    if (!rtp || !buffer || !length)
        return OV_INVALID_PARAMS;
    *length = 0;
    switch (rtp->transportType) {
    case RTP_TRANSPORT_UDP:
    case RTP_TRANSPORT_MULTICAST:
        return OV_INVALID_PARAMS;
    case RTP_TRANSPORT_TCP:
        // Reports are armed by the server's first SDES, which nothing reads yet.
        return OV_OK;
    default:
        return OV_ERROR;
    }
}
