// The RTP library: one RtpStream per set-up medium, its configuration from the SDP, the
// opening of its transport (a UDP port pair, a multicast group, or channels of the RTSP
// connection), and the reception hooks the RTSP plugin calls on every update turn.
#pragma once

#include <cstdint>

#include "stream_plugin/zel_network/zel_network.h"
#include "zel_util/ms_timer.h"

struct zel_buffer;

// Transports.
#define RTP_TRANSPORT_UDP 1
#define RTP_TRANSPORT_MULTICAST 2
#define RTP_TRANSPORT_TCP 4

// The one payload format: frames cut by 32-bit extension words.
#define RTP_PAYLOAD_FORMAT_OV 1

#define RTP_DEFAULT_PORT 49000
#define RTP_PORT_LIMIT 60000
#define RTP_DEFAULT_BUFFER_SIZE 32768
#define RTCP_DEFAULT_BUFFER_SIZE 4096
#define RTP_UNICAST_RCVBUF 983040
#define RTP_MULTICAST_RCVBUF 40960

#define RTP_LIB_LOGLEVEL 3

// Frame state of payload format 1.
struct rtp_ov_internals {
    uint8_t wait_key;
    uint8_t last_key;
    int32_t last_len;
    int64_t last_ts;
};

struct rtp_rtpmap {
    int32_t payload_type;
    char* encoding;
    char* params;
    float clockrate;
};

struct rtp_packet_info {
    uint8_t need_header;
    uint8_t first_byte;
    uint8_t pt_byte;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    uint8_t ext_scanned;
    uint8_t* payload;
    int32_t frame_count;
    uint8_t* ext_start;
    int32_t ext_pos;
    int32_t ext_end_off;
    uint8_t order_tested;
};

struct rtp_rtcpinfo {
    uint32_t ssrc;
};

struct RtpStream {
    int32_t transportType;
    int32_t payloadFormat;
    rtp_ov_internals* internals;
    uint16_t client_rtp_port;
    uint16_t client_rtcp_port;
    zel_net_sock rtp_sock;
    zel_net_sock rtcp_sock;
    int32_t server_rtp_port;
    int32_t server_rtcp_port;
    rtp_rtpmap rtpmap;
    uint8_t base_seq_set;
    uint8_t base_ts_set;
    uint32_t max_seq;
    uint32_t base_seq;
    uint32_t base_ts;
    uint32_t ssrc;
    float frame_duration;
    int32_t blockalign;
    int64_t rollover;
    uint32_t cycles;
    int32_t received;
    int32_t lost;
    int32_t duplicates;
    int32_t expected_interval;
    int32_t lost_interval;
    uint32_t jitter;
    uint32_t sr_ntp_msw;
    uint32_t sr_ntp_lsw;
    int32_t avg_rtcp_size;
    rtp_rtcpinfo rtcpinfo;
    double next_report;
    int64_t last_rtcp_ms;
    int64_t last_sr_ms;
    char* mediatype;
    uint8_t* rtpbuffer;
    int32_t rtpbuf_size;
    int32_t rtpbuf_off;
    int32_t rtp_last_size;
    uint8_t* rtcpbuffer;
    int32_t rtcpbuf_size;
    int32_t rtcpbuf_off;
    int32_t rtcp_last_size;
    zel_buffer* out_buffer;
    int32_t out_index;
    rtp_packet_info pinfo;
    uint8_t start_on_marker;
    uint8_t discard_data;
    uint8_t end_of_stream;
    uint8_t discontinuity;
    char* ipAddr;
    uint16_t port;
    int32_t last_seq;
    uint8_t last_ts_set;
    uint32_t last_rtp_ts;
    int8_t rtp_channel;
    ms_timer bw_timer;
    int64_t bytes_received;
    int32_t rtp_timeout;
    ms_timer data_timer;
};

// --- configuration -----------------------------------------------------------------------

int RTP_Init(RtpStream* rtp, int transport, int payload_format, uint16_t client_rtp_port,
             uint16_t client_rtcp_port, int rtp_buffer_size, int rtcp_buffer_size);
void RTP_Destroy(RtpStream* rtp);
int RTP_Open(RtpStream* rtp);
int RTP_GetTransportHeader(RtpStream* rtp, char* text, int capacity);
int RTP_SetRtpmap(RtpStream* rtp, const char* rtpmap);
int RTP_SetFrameRate(RtpStream* rtp, float rate, float scale, int32_t blockalign);
int RTP_SetMulticastAddress(RtpStream* rtp, const char* address, uint16_t port);
int RTP_SetMediaType(RtpStream* rtp, const char* mediatype);
int RTP_SetTimeout(RtpStream* rtp, int32_t ms);
int RTP_SetVideoStartOnMarker(RtpStream* rtp, uint8_t on);
int RTP_SetSSRC(RtpStream* rtp, uint32_t ssrc);
int RTP_SetInterleavedNumber(RtpStream* rtp, int8_t channel);
int RTP_SetOutputBuffer(RtpStream* rtp, zel_buffer* buffer, int index);
int RTP_GetPayloadFormat(RtpStream* rtp);
const char* RTP_GetMediaType(RtpStream* rtp);
int RTP_GetClientPort(RtpStream* rtp);
// "UDP unicast", "UDP multicast" or "TCP interleaved"; NULL for another transport.
const char* RTP_GetTransportName(RtpStream* rtp);
int RTP_Dump(RtpStream* rtp);

// --- reception -------------------------------------------------------------------------

// The per-turn work of one stream.
int RTP_HandleData(RtpStream* rtp);
// kind 0 RTP, 1 RTCP; takes as many bytes as fit and stores the count taken in *length.
int RTP_AddInterleavedData(RtpStream* rtp, int kind, const uint8_t* data, int* length);
int RTP_ResetSequence(RtpStream* rtp);
int RTP_SetBaseSequence(RtpStream* rtp, uint32_t seq);
int RTP_SetBaseTimestamp(RtpStream* rtp, uint32_t ts);
int RTP_RestartTimer(RtpStream* rtp);

// --- statistics --------------------------------------------------------------------------

int RTP_CountBytes(RtpStream* rtp, int64_t bytes);
int RTP_GetBandwidth(RtpStream* rtp, double* bytes_per_second);
int RTP_GetBufferLevel(RtpStream* rtp, uint16_t* percent);

// --- RTCP ----------------------------------------------------------------------------------

// For a TCP interleaved stream: the framed receiver report when one is due (*length 0
// when none is).
int RTP_GetRTCPPacket(RtpStream* rtp, uint8_t* buffer, int capacity, int* length);
