// Arbitrary datagrams and interleaved byte streams through the RTP reader and RTCP.
//
// Input: one mode byte (bit 0 interleaved, bit 1 start on marker, bit 2 audio block
// timing, bit 3 a base sequence and time from the play), then records of a kind byte
// (bit 0 RTCP, bit 1 drain the stream buffer first), a big-endian u16 length and that many
// bytes: a datagram, or a piece of the interleaved stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stream_plugin/common/util/rtp/rtp_lib.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

namespace {

int quiet_log(void*, int, const char*, va_list)
{
    return 0;
}

int quiet_assert(void*, const char*, const char*, int)
{
    return 0;
}

void drain(zel_buffer* b)
{
    zel_buffer_entry e{};
    while (zel_buffer_read_front(b, 0, &e) == 0) {
        uint8_t info = 0;
        int64_t ts = 0;
        read_entry_header(e.meta_data, &info, &ts, nullptr);
        zel_buffer_rfe(b, 0);
    }
}

void put_datagram(uint8_t* buffer, int32_t* off, int32_t size, rtp_datagrams* q, const uint8_t* d,
                  int n)
{
    if (n <= 0 || n > size - *off || q->head + q->count >= RTP_MAX_DATAGRAMS)
        return; // too large for the room left: lost, as a real read would lose it
    memcpy(buffer + *off, d, size_t(n));
    *off += n;
    q->len[q->head + q->count++] = n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zel_log_set_hook(quiet_log, nullptr);
    zel_util_set_assert_callback(quiet_assert, nullptr);
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    RtpStream rtp{};
    rtp.transportType = (mode & 1) ? RTP_TRANSPORT_TCP : RTP_TRANSPORT_UDP;
    rtp.payloadFormat = RTP_PAYLOAD_FORMAT_OV;
    rtp.internals = static_cast<rtp_ov_internals*>(calloc(1, sizeof(rtp_ov_internals)));
    rtp.rtpbuf_size = 4096;
    rtp.rtpbuffer = static_cast<uint8_t*>(calloc(1, size_t(rtp.rtpbuf_size)));
    rtp.rtcpbuf_size = 512;
    rtp.rtcpbuffer = static_cast<uint8_t*>(calloc(1, size_t(rtp.rtcpbuf_size)));
    rtp.rtpmap.clockrate = (mode & 4) ? 44100.0f : 90000.0f;
    rtp.frame_duration = (mode & 4) ? 2089.8f : 3600.0f;
    rtp.blockalign = (mode & 4) ? 1024 : 0;
    rtp.start_on_marker = (mode & 2) ? 1 : 0;
    rtp.discontinuity = 1;
    rtp.last_seq = -1;
    rtp.pinfo.need_header = 1;
    rtp.rtp_sock.socket = INVALID_SOCKET;
    rtp.rtcp_sock.socket = INVALID_SOCKET;
    if (mode & 8) {
        RTP_SetBaseSequence(&rtp, 0);
        RTP_SetBaseTimestamp(&rtp, 0);
    }
    zel_buffer* buffer = nullptr;
    const int sizes[1] = {16384};
    if (zel_buffer_create(&buffer, 1, sizes) != 0) return 0;
    rtp.out_buffer = buffer;

    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        int n = (data[at + 1] << 8) | data[at + 2];
        at += 3;
        if (size_t(n) > size - at) n = int(size - at);
        const uint8_t* piece = data + at;
        at += size_t(n);
        if (kind & 2) drain(buffer);
        const int rtcp = kind & 1;
        if (rtp.transportType == RTP_TRANSPORT_TCP) {
            int taken = n;
            if (n > 0) RTP_AddInterleavedData(&rtp, rtcp, piece, &taken);
        } else if (rtcp) {
            put_datagram(rtp.rtcpbuffer, &rtp.rtcpbuf_off, rtp.rtcpbuf_size,
                         &rtp.internals->rtcp_dgrams, piece, n);
        } else {
            put_datagram(rtp.rtpbuffer, &rtp.rtpbuf_off, rtp.rtpbuf_size,
                         &rtp.internals->rtp_dgrams, piece, n);
        }
        if (rtp.rtpbuf_off > 0 && handle_rtp_data(&rtp) == OV_ERROR &&
            rtp.transportType == RTP_TRANSPORT_TCP)
            break; // the interleaved stream is out of step: the plugin would end here
        handle_rtcp_data(&rtp);
        uint8_t report[256];
        int len = 0;
        RTP_GetRTCPPacket(&rtp, report, 255, &len);
    }
    drain(buffer);
    zel_buffer_destroy(buffer);
    free(rtp.internals);
    free(rtp.rtpbuffer);
    free(rtp.rtcpbuffer);
    zel_util_set_assert_callback(nullptr, nullptr);
    zel_log_set_hook(nullptr, nullptr);
    return 0;
}
