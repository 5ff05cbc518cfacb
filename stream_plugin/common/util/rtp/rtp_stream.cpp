// Configuration of an RTP stream from the SDP and the opening of its transport.
#include <cstdlib>
#include <cstring>

#include "stream_plugin/common/util/rtp/rtp_lib.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"
#include "zel_util/zel_string.h"

// Sets up one stream and opens its transport. RTP_Init must come first because it clears the whole
// structure; the setters then store what the session description and the SETUP exchange supply,
// and RTP_Open binds a UDP port pair, joins a multicast group or, for TCP, opens nothing. Texts
// handed to setters are copied and belong to the stream until they are replaced or RTP_Destroy
// frees them. The client ports are settled only by opening, so the transport header for UDP is to
// be built after RTP_Open.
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

namespace {

// Copies n bytes and adds the terminator itself, so it can cut a piece out of a longer text. The
// caller owns the result and releases it with zel_free; null means no memory.
char* copy_text(const char* s, size_t n)
{
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    if (!out) return nullptr;
    memcpy(out, s, n);
    out[n] = 0;
    return out;
}

// Closes a socket of a failed attempt, logging a failing close.
void close_logged(zel_net_sock* s)
{
    const int rv = zel_net_close(s);
    if (rv != OV_OK)
        RTP_ERROR("rtp_lib: Error closing socket, rv= %d: %s\n", rv, zel_net_error_name(nullptr));
}

// A datagram socket bound to port on any address, reading without blocking. A port that
// another program holds is no error: the caller tries the next pair.
int open_udp_socket(zel_net_sock* s, uint16_t port)
{
    int rv = zel_net_socket(s, ZEL_NET_IPV4, ZEL_NET_DGRAM);
    if (rv != OV_OK) {
        RTP_ERROR("rtp_lib: Error creating socket, rv= %d: %s\n", rv, zel_net_error_name(nullptr));
        return rv;
    }
    rv = zel_net_bind(s, nullptr, port);
    if (rv != OV_OK) {
        int code = 0;
        // The error is fetched before the socket is closed, because closing makes a network call
        // of its own that could replace it.
        const char* name = zel_net_error_name(&code);
        if (code == WSAEADDRINUSE)
            RTP_DEBUG("rtp_lib: port:%d in use, trying the next\n", port);
        else
            RTP_ERROR("rtp_lib: Error binding socket, rv= %d: %s  port:%d\n", rv, name, port);
        close_logged(s);
        return rv;
    }
    rv = zel_net_set_timeout(s, 0);
    if (rv != OV_OK) {
        RTP_ERROR("rtp_lib: error setting read timeout to 0, rv:%d %s\n", rv,
                  zel_net_error_name(nullptr));
        close_logged(s);
        return rv;
    }
    return OV_OK;
}

// Tries pairs upward in steps of two, from the requested port or 49000, until both sockets are
// bound. With 49000 free but 49001 taken, the first socket is closed again and 49002 with 49003
// come next. The ports found replace the requested ones in the stream.
int open_port_pair(RtpStream* rtp)
{
    // Stays the result when the requested port is already at the limit of 60000 or above and the
    // loop never runs.
    int rv = OV_ERROR;
    const int base = rtp->client_rtp_port ? rtp->client_rtp_port : RTP_DEFAULT_PORT;
    for (int p = base; p < RTP_PORT_LIMIT; p += 2) {
        rv = open_udp_socket(&rtp->rtp_sock, static_cast<uint16_t>(p));
        if (rv != OV_OK) continue;
        rv = open_udp_socket(&rtp->rtcp_sock, static_cast<uint16_t>(p + 1));
        if (rv != OV_OK) {
            // The next turn opens into the same rtp_sock, so the half that did succeed has to be
            // released first.
            close_logged(&rtp->rtp_sock);
            continue;
        }
        int size = RTP_UNICAST_RCVBUF;
        // The result is not looked at: a receive buffer size that is refused does not fail the
        // opening.
        zel_net_rcvbuf(&rtp->rtp_sock, 1, &size);
        rtp->client_rtp_port = static_cast<uint16_t>(p);
        rtp->client_rtcp_port = static_cast<uint16_t>(p + 1);
        return OV_OK;
    }
    RTP_ERROR("rtp_lib: no free port pair from port:%d to port:%d\n", base, RTP_PORT_LIMIT - 1);
    return rv;
}

// Opens a single socket, for RTP, and joins the group set by RTP_SetMulticastAddress. The port is
// fixed by the session, so there is no search for another one; a failure at any step closes the
// socket and is returned.
int join_group(RtpStream* rtp)
{
    int rv = zel_net_socket(&rtp->rtp_sock, ZEL_NET_IPV4, ZEL_NET_DGRAM);
    if (rv != OV_OK) {
        RTP_ERROR("rtp_lib: Error creating socket, rv= %d: %s\n", rv, zel_net_error_name(nullptr));
        return rv;
    }
    rv = zel_net_open_multicast(&rtp->rtp_sock, rtp->ipAddr, rtp->port);
    if (rv != OV_OK) {
        RTP_ERROR("rtp_lib: Error joining multicast address, rv= %d: %s  port:%d\n", rv,
                  zel_net_error_name(nullptr), rtp->port);
        close_logged(&rtp->rtp_sock);
        return rv;
    }
    rv = zel_net_set_timeout(&rtp->rtp_sock, 0);
    if (rv != OV_OK) {
        RTP_ERROR("rtp_lib: error setting read timeout to 0, rv:%d %s\n", rv,
                  zel_net_error_name(nullptr));
        close_logged(&rtp->rtp_sock);
        return rv;
    }
    int size = RTP_MULTICAST_RCVBUF;
    zel_net_rcvbuf(&rtp->rtp_sock, 1, &size);
    rtp->client_rtp_port = rtp->port;
    rtp->client_rtcp_port = static_cast<uint16_t>(rtp->port + 1);
    return OV_OK;
}

} // namespace

// Clears the structure without releasing anything, so a stream already in use must go through
// RTP_Destroy first. On failure nothing stays allocated and the structure is all zero again.
int RTP_Init(RtpStream* rtp, int transport, int payload_format, uint16_t client_rtp_port,
             uint16_t client_rtcp_port, int rtp_buffer_size, int rtcp_buffer_size)
{
    if (!rtp) return OV_INVALID_PARAMS;
    memset(rtp, 0, sizeof(*rtp));
    rtp->transportType = transport;
    rtp->payloadFormat = payload_format;
    rtp->client_rtp_port = client_rtp_port;
    rtp->client_rtcp_port = client_rtcp_port;
    rtp->discontinuity = 1;
    // Sequence numbers run from 0 to 65535, so -1 cannot be mistaken for a received one.
    rtp->last_seq = -1;
    rtp->pinfo.need_header = 1;
    // The no-data time-out counts from set-up until the first data restarts it.
    RTP_RestartTimer(rtp);
    // A size of 0 or less selects the default.
    rtp->rtpbuf_size = rtp_buffer_size < 1 ? RTP_DEFAULT_BUFFER_SIZE : rtp_buffer_size;
    rtp->rtcpbuf_size = rtcp_buffer_size < 1 ? RTCP_DEFAULT_BUFFER_SIZE : rtcp_buffer_size;
    rtp->rtpbuffer = static_cast<uint8_t*>(zel_calloc(1, static_cast<uint32_t>(rtp->rtpbuf_size)));
    // Each allocation is tried only when the one before it succeeded, and the test below then
    // catches a failure of any of them.
    rtp->rtcpbuffer =
        rtp->rtpbuffer
            ? static_cast<uint8_t*>(zel_calloc(1, static_cast<uint32_t>(rtp->rtcpbuf_size)))
            : nullptr;
    if (payload_format == RTP_PAYLOAD_FORMAT_OV && rtp->rtcpbuffer)
        rtp->internals = static_cast<rtp_ov_internals*>(zel_calloc(1, sizeof(rtp_ov_internals)));
    if (!rtp->rtpbuffer || !rtp->rtcpbuffer ||
        (payload_format == RTP_PAYLOAD_FORMAT_OV && !rtp->internals)) {
        ZEL_ASSERT(rtp->rtpbuffer);
        ZEL_ASSERT(rtp->rtcpbuffer);
        // The pointers not yet allocated are still null and both socket states 0 from the memset,
        // so RTP_Destroy can take down a half-built stream.
        RTP_Destroy(rtp);
        return OV_NO_MEM;
    }
    return OV_OK;
}

// Closes the sockets that are open and frees the buffers and texts the stream owns. The output
// buffer is not freed, as the stream only borrows it. The final memset leaves no stale pointers,
// so a second call finds nothing to release.
void RTP_Destroy(RtpStream* rtp)
{
    if (!rtp) return;
    if (rtp->rtp_sock.state) zel_net_close(&rtp->rtp_sock);
    if (rtp->rtcp_sock.state) zel_net_close(&rtp->rtcp_sock);
    zel_free(rtp->mediatype);
    zel_free(rtp->rtpbuffer);
    zel_free(rtp->rtcpbuffer);
    zel_free(rtp->internals);
    zel_free(rtp->rtpmap.encoding);
    zel_free(rtp->rtpmap.params);
    zel_free(rtp->ipAddr);
    memset(rtp, 0, sizeof(*rtp));
}

int RTP_Open(RtpStream* rtp)
{
    if (!rtp) return OV_INVALID_PARAMS;
    switch (rtp->transportType) {
    case RTP_TRANSPORT_UDP: return open_port_pair(rtp);
    case RTP_TRANSPORT_MULTICAST:
        // Joining needs both values, so RTP_SetMulticastAddress has to be called before this.
        if (!ZEL_ASSERT(rtp->ipAddr) || !ZEL_ASSERT(rtp->port > 0)) return OV_INVALID_PARAMS;
        return join_group(rtp);
    // Interleaved data arrives through RTP_AddInterleavedData, so there is no socket to open.
    case RTP_TRANSPORT_TCP: return OV_OK;
    default: return OV_INVALID_PARAMS;
    }
}

// Measures the text first with a null target and writes it only when it fits whole, so the caller
// never gets a header cut short.
int RTP_GetTransportHeader(RtpStream* rtp, char* text, int capacity)
{
    if (!rtp || !text || capacity < 1) return OV_INVALID_PARAMS;
    int n;
    switch (rtp->transportType) {
    case RTP_TRANSPORT_UDP:
    case RTP_TRANSPORT_MULTICAST:
        n = util_snprintf(nullptr, 0x7fffffff, "RTP/AVP;unicast;client_port=%d-%d",
                          rtp->client_rtp_port, rtp->client_rtcp_port);
        // Equal is already too small, because the terminator needs a byte: ports 49000-49001 make
        // 39 characters and need a capacity of 40.
        if (n >= capacity) return OV_INVALID_PARAMS;
        util_snprintf(text, capacity, "RTP/AVP;unicast;client_port=%d-%d", rtp->client_rtp_port,
                      rtp->client_rtcp_port);
        return OV_OK;
    case RTP_TRANSPORT_TCP:
        // RTCP takes the channel after the RTP one: channel 0 gives interleaved=0-1.
        n = util_snprintf(nullptr, 0x7fffffff, "RTP/AVP/TCP;unicast;interleaved=%d-%d",
                          rtp->rtp_channel, rtp->rtp_channel + 1);
        if (n >= capacity) return OV_INVALID_PARAMS;
        util_snprintf(text, capacity, "RTP/AVP/TCP;unicast;interleaved=%d-%d", rtp->rtp_channel,
                      rtp->rtp_channel + 1);
        return OV_OK;
    default: return OV_INVALID_PARAMS;
    }
}

// Splits a text such as "97 L16/44100/2" at the blank and the slashes into payload type 97,
// encoding L16, clock rate 44100 and parameters "2". The blank, the encoding and the rate are
// required; the parameters may be absent and are then null.
int RTP_SetRtpmap(RtpStream* rtp, const char* rtpmap)
{
    if (!rtp || !rtpmap) return OV_INVALID_PARAMS;
    const char* blank = strchr(rtpmap, ' ');
    if (!blank) return OV_ERROR;
    const char* encoding = blank + 1;
    const char* slash = strchr(encoding, '/');
    if (!slash || slash == encoding) return OV_ERROR;
    const char* rate = slash + 1;
    const char* rate_end = strchr(rate, '/');
    // Without a second slash the rate runs to the end of the text.
    if (!rate_end) rate_end = rate + strlen(rate);
    if (rate_end == rate) return OV_ERROR;
    char* enc = copy_text(encoding, static_cast<size_t>(slash - encoding));
    if (!enc) return OV_INVALID_PARAMS;
    char* params = nullptr;
    if (*rate_end == '/' && rate_end[1]) {
        params = copy_text(rate_end + 1, strlen(rate_end + 1));
        if (!params) {
            zel_free(enc);
            return OV_NO_MEM;
        }
    }
    // The old texts go only after both copies have succeeded, so a failure leaves the previous
    // mapping whole.
    zel_free(rtp->rtpmap.encoding);
    zel_free(rtp->rtpmap.params);
    // atoi stops at the blank, as atof below stops at the second slash, so neither number needs a
    // copy of its own.
    rtp->rtpmap.payload_type = atoi(rtpmap);
    rtp->rtpmap.encoding = enc;
    rtp->rtpmap.params = params;
    rtp->rtpmap.clockrate = static_cast<float>(atof(rate));
    return OV_OK;
}

int RTP_SetFrameRate(RtpStream* rtp, float rate, float scale, int32_t blockalign)
{
    // Written as !(rate > 0) so that a NaN is refused too, which rate <= 0 would let through.
    if (!rtp || !(rate > 0) || scale < 0 || blockalign < 0) return OV_INVALID_PARAMS;
    // The duration is in 90 kHz ticks: rate 30000 with scale 1001 gives 3003, rate 25 with scale 1
    // gives 3600.
    rtp->frame_duration = scale / rate * 90000.0f;
    rtp->blockalign = blockalign;
    return OV_OK;
}

int RTP_SetMulticastAddress(RtpStream* rtp, const char* address, uint16_t port)
{
    if (!ZEL_ASSERT(rtp)) return OV_INVALID_PARAMS;
    if (!address) return OV_INVALID_PARAMS;
    char* copy = copy_text(address, strlen(address));
    if (!copy) return OV_NO_MEM;
    // Freed only once the copy exists, so running out of memory keeps the old address and port
    // together.
    zel_free(rtp->ipAddr);
    rtp->ipAddr = copy;
    rtp->port = port;
    return OV_OK;
}

int RTP_SetMediaType(RtpStream* rtp, const char* mediatype)
{
    if (!rtp || !mediatype) return OV_INVALID_PARAMS;
    char* copy = copy_text(mediatype, strlen(mediatype));
    if (!copy) return OV_NO_MEM;
    zel_free(rtp->mediatype);
    rtp->mediatype = copy;
    return OV_OK;
}

int RTP_SetTimeout(RtpStream* rtp, int32_t ms)
{
    if (!rtp) return OV_INVALID_PARAMS;
    rtp->rtp_timeout = ms;
    return OV_OK;
}

int RTP_SetVideoStartOnMarker(RtpStream* rtp, uint8_t on)
{
    if (!rtp) return OV_INVALID_PARAMS;
    rtp->start_on_marker = on;
    return OV_OK;
}

int RTP_SetSSRC(RtpStream* rtp, uint32_t ssrc)
{
    if (!rtp) return OV_INVALID_PARAMS;
    rtp->ssrc = ssrc;
    return OV_OK;
}

int RTP_SetOtherSSRC(RtpStream* rtp, uint32_t ssrc)
{
    if (!rtp) return OV_INVALID_PARAMS;
    rtp->other_ssrc = ssrc;
    // A separate flag is needed because 0 is a possible SSRC and cannot stand for "not set".
    rtp->other_ssrc_set = 1;
    return OV_OK;
}

// Accepted only when RTP_Init was given the TCP transport.
int RTP_SetInterleavedNumber(RtpStream* rtp, int8_t channel)
{
    if (!rtp || rtp->transportType != RTP_TRANSPORT_TCP) return OV_INVALID_PARAMS;
    rtp->rtp_channel = channel;
    return OV_OK;
}

// Stores the pointer without taking ownership, so the buffer has to outlive its use by the stream.
int RTP_SetOutputBuffer(RtpStream* rtp, zel_buffer* buffer, int index)
{
    if (!rtp || !buffer || index < 0 || index >= zel_buffer_num_buffers(buffer))
        return OV_INVALID_PARAMS;
    rtp->out_buffer = buffer;
    rtp->out_index = index;
    return OV_OK;
}

int RTP_GetPayloadFormat(RtpStream* rtp)
{
    return rtp ? rtp->payloadFormat : OV_INVALID_PARAMS;
}

// The text belongs to the stream and is valid until the next RTP_SetMediaType or RTP_Destroy; it
// is null before a type is set.
const char* RTP_GetMediaType(RtpStream* rtp)
{
    return rtp ? rtp->mediatype : nullptr;
}

// After RTP_Open this is the port really bound, which can be higher than the one asked for in
// RTP_Init.
int RTP_GetClientPort(RtpStream* rtp)
{
    return rtp ? rtp->client_rtp_port : OV_INVALID_PARAMS;
}

const char* RTP_GetTransportName(RtpStream* rtp)
{
    if (!rtp) return nullptr;
    switch (rtp->transportType) {
    case RTP_TRANSPORT_UDP: return "UDP unicast";
    case RTP_TRANSPORT_MULTICAST: return "UDP multicast";
    case RTP_TRANSPORT_TCP: return "TCP interleaved";
    default: return nullptr;
    }
}

int RTP_Dump(RtpStream* rtp)
{
    if (!rtp) return OV_INVALID_PARAMS;
    RTP_INFO("\nrtp_lib:\n  %-20s:%s\n  %-20s:%d\n  %-20s:%d\n\n", "mediatype",
             rtp->mediatype ? rtp->mediatype : "", "transportType", rtp->transportType,
             "payloadFormat", rtp->payloadFormat);
    return OV_OK;
}
