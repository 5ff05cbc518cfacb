// The RTP library: one RtpStream per set-up medium. It reads the stream's packets (from its
// UDP sockets, or from the interleaved frames the RTSP plugin hands over), checks their
// order, reassembles the frames that the payload's extension words describe and writes one
// zel_buffer entry per frame, with 90 kHz timestamps, into the stream's buffer.
#pragma once

#include <netinet/in.h>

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
#define RTP_HEADER_SIZE 12

// Extension word: bits 0-3 type, 4-5 carried along, 0x40 another word follows, 0x80 key
// frame, bits 8-31 a length in bytes or a count.
#define EXT_NULL_FRAMES 1
#define EXT_NEW_FRAME 2
#define EXT_PARTIAL_FRAME 3
#define EXT_START_PARTIAL_FRAME 4
#define EXT_END_PARTIAL_FRAME 5
#define EXT_END_STREAM 6
#define EXT_TYPE_MASK 0x0Fu
#define EXT_MORE 0x40u
#define EXT_KEY 0x80u
#define EXT_LENGTH_SHIFT 8

// Order check results.
#define OVK_OK 0
#define OVK_BAD_SSRC 1
#define OVK_LATE 2
#define OVK_LOST 3
#define OVK_DUPLICATE 4
// A timestamp that is neither ahead of the stream's newest, nor a few frames behind it, nor
// the clock's next turn: the packet cannot be placed on the stream's time line.
#define OVK_TIME_JUMP 5

// Datagrams held in a receive buffer at once; reading pauses when this many wait.
#define RTP_MAX_DATAGRAMS 256

// Kinds of packets the reader drops and counts.
#define RTP_DROP_VERSION 0 // RTP version other than 2
#define RTP_DROP_HEADER 1  // shorter than its header and CSRC list
#define RTP_DROP_WORDS 2   // extension words of another payload format, or lengths past the packet
#define RTP_DROP_SSRC 3    // another source's packet
#define RTP_DROP_DUPLICATE 4 // a sequence number already taken
#define RTP_DROP_LATE 5      // a sequence number behind the ones taken
#define RTP_DROP_TIME 6      // a timestamp off the stream's time line (OVK_TIME_JUMP)
#define RTP_DROP_KINDS 7
// Dropped packets, with none read, after which a stream's payload counts as foreign.
#define RTP_FOREIGN_LIMIT 32

// Sizes of the datagrams held in a receive buffer, oldest first, so that each is parsed
// within its own bounds and a bad one cannot put the following ones out of step.
struct rtp_datagrams {
    int32_t head;  // index of the oldest
    int32_t count; // held from head on
    int32_t len[RTP_MAX_DATAGRAMS];
};

// Frame state of payload format 1, and the reception state that keeps datagrams apart.
struct rtp_ov_internals {
    uint8_t wait_key;
    uint8_t last_key;
    int32_t last_len;
    int64_t last_ts;
    rtp_datagrams rtp_dgrams;
    rtp_datagrams rtcp_dgrams;
    // Bytes of an interleaved RTCP packet larger than the RTCP buffer still to be passed by.
    int32_t rtcp_skip;
    // Datagrams dropped whole because they were malformed or came from elsewhere.
    int32_t malformed;
    int32_t foreign;
    // Packets dropped by kind (RTP_DROP_*), each kind logged at its first packet, and
    // packets read: a stream that drops many and reads none is not in our payload format.
    int32_t dropped[RTP_DROP_KINDS];
    int32_t usable;
    // Set once the RTSP plugin hands interleaved packets whole: each is then parsed within
    // the length of its frame, as a datagram is.
    uint8_t framed;
    // Sender of the last RTCP datagram taken from the server.
    sockaddr_in rtcp_from;
};

struct rtp_rtpmap {
    int32_t payload_type;
    char* encoding;
    char* params;
    float clockrate;
};

// Parse state of the packet at the start of the receive buffer.
struct rtp_packet_info {
    uint8_t need_header;
    uint8_t first_byte;
    uint8_t pt_byte;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    uint8_t ext_scanned;
    uint8_t* payload;    // read position in the frame data
    int32_t frame_count; // frames completed in this packet
    uint8_t* ext_start;  // first extension word
    int32_t ext_pos;     // offset of the next word to handle from ext_start
    int32_t ext_end_off; // offset of the frame data from the buffer start
    uint8_t order_tested;
    uint8_t order_result;
    // A duplicate, late or foreign packet is dropped by itself: the frame being built and
    // the dropping state before it (kept here) stay as they were.
    uint8_t isolated;
    uint8_t discard_before;
    // The order check dropped the packet: it stores nothing, ends nothing and is no sign
    // that the server still sends.
    uint8_t order_dropped;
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
    // The other reading of the SETUP reply's ssrc= field (hexadecimal or decimal); a packet
    // carrying either is the stream's. Only with other_ssrc_set.
    uint32_t other_ssrc;
    uint8_t other_ssrc_set;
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
    // The server's address: datagrams from any other are dropped, and receiver reports go
    // there. sin_addr 0 accepts any sender.
    sockaddr_in server_addr;
};

// --- configuration ---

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
// A second SSRC the stream's packets may carry instead of the first.
int RTP_SetOtherSSRC(RtpStream* rtp, uint32_t ssrc);
int RTP_SetInterleavedNumber(RtpStream* rtp, int8_t channel);
int RTP_SetOutputBuffer(RtpStream* rtp, zel_buffer* buffer, int index);
int RTP_GetPayloadFormat(RtpStream* rtp);
const char* RTP_GetMediaType(RtpStream* rtp);
int RTP_GetClientPort(RtpStream* rtp);
// "UDP unicast", "UDP multicast" or "TCP interleaved"; NULL for another transport.
const char* RTP_GetTransportName(RtpStream* rtp);
int RTP_Dump(RtpStream* rtp);

// The server's IPv4 address (the control connection's peer, or the source a SETUP reply or
// the multicast set-up names); the port is not compared. NULL accepts any sender again.
int RTP_SetServerAddress(RtpStream* rtp, const sockaddr_in* server);

// --- reception ---

// The per-turn work of one stream: 0, OV_DONE (this turn stored the end of stream),
// OV_TIMEDOUT, OV_BUFFER_FULL, OV_NOT_SUPPORTED (many packets and none in our payload
// format), OV_ERROR or a socket error.
int RTP_HandleData(RtpStream* rtp);
// kind 0 RTP, 1 RTCP; takes as many bytes as fit and stores the count taken in *length.
int RTP_AddInterleavedData(RtpStream* rtp, int kind, const uint8_t* data, int* length);
// Announces an interleaved frame of length bytes before its bytes are added. For RTP the
// whole frame must fit: OV_BUFFER_FULL when it does not (the caller passes it over), and
// from then on packets are parsed within their frames. RTCP: always 0.
int RTP_AddInterleavedFrame(RtpStream* rtp, int kind, int length);
// Packets dropped so far (all kinds).
int RTP_GetDropped(RtpStream* rtp);
int RTP_ResetSequence(RtpStream* rtp);
int RTP_SetBaseSequence(RtpStream* rtp, uint32_t seq);
int RTP_SetBaseTimestamp(RtpStream* rtp, uint32_t ts);
int RTP_RestartTimer(RtpStream* rtp);

// Parses what the RTP receive buffer holds (payload format 1). Exposed for the tests and
// the fuzz target; RTP_HandleData calls it.
int handle_rtp_data(RtpStream* rtp);
// Reads datagrams from sock into buffer (free room `room` after `*held` bytes), keeping
// their sizes in dgrams. 0 or a socket error; *count is the bytes read.
int read_udp(RtpStream* rtp, zel_net_sock* sock, uint8_t* buffer, int32_t* held, int32_t size,
             rtp_datagrams* dgrams, int* count, int32_t* last_size);

// --- statistics ---

int RTP_CountBytes(RtpStream* rtp, int64_t bytes);
int RTP_GetBandwidth(RtpStream* rtp, double* bytes_per_second);
int RTP_GetBufferLevel(RtpStream* rtp, uint16_t* percent);
// Buffered time of the stream's buffer: newest complete minus oldest timestamp, in ms.
// OV_BUFFER_EMPTY when either entry is missing.
int RTP_GetBufferedMs(RtpStream* rtp, int32_t* ms);

// --- RTCP (rtcp library) ---

int handle_rtcp_data(RtpStream* rtp);
// Parses the whole RTCP packets held in data; *consumed is the bytes of whole packets.
// now_ms is the millisecond clock at which the data is taken to have arrived.
int _ParseRTCPPackets(RtpStream* rtp, const uint8_t* data, int length, int* consumed,
                      int64_t now_ms);
int ParseRTCP_SDES_Packet_ForCNAMEAndSSRC(RtpStream* rtp, const uint8_t* chunk, int length,
                                          int* consumed);
int RTCPStream_SendReceiverReport(RtpStream* rtp);
// The 32-byte receiver report; OV_ERROR when capacity is below 32.
int rtcp_build_receiver_report(RtpStream* rtp, uint8_t* buffer, int capacity, int* length);
double rtcp_interval(int members, int senders, double rtcp_bw, int we_sent, int packet_size,
                     int* avg_rtcp_size, int initial);
// For a TCP interleaved stream: the framed receiver report when one is due (*length 0
// when none is).
int RTP_GetRTCPPacket(RtpStream* rtp, uint8_t* buffer, int capacity, int* length);
