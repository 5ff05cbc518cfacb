// The RTSP stream plugin: one RTSP/1.0 conversation over a TCP control connection, the
// streams learnt from the SDP of the DESCRIBE reply, one RTP stream per medium and one
// zel_buffer stream buffer per medium. The core reaches it only through the descriptor
// that rtsp_get_plugin hands out; the record and the inner steps are declared here for the
// plugin's own files and its tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "orvana/plugin_common.h"
#include "stream_plugin/common/util/rtp/rtp_lib.h"
#include "stream_plugin/zel_network/zel_network.h"
#include "zel_util/ms_timer.h"
#include "zel_util/zel_string.h"

#define RTSP_PLUGIN_VERSION "2.1.0.10"
#define RTSP_DEFAULT_PORT 554

// Request states (iS). The request bits 1 to 0x20 are set while its reply is awaited.
#define RTSP_STATE_NONE 0x0
#define RTSP_STATE_OPTIONS 0x1
#define RTSP_STATE_DESCRIBE 0x2
#define RTSP_STATE_SETUP 0x4
#define RTSP_STATE_PLAY 0x8
#define RTSP_STATE_PAUSE 0x10
#define RTSP_STATE_TEARDOWN 0x20
#define RTSP_STATE_REQUEST_MASK 0x3f
#define RTSP_STATE_DESCRIBED 0x40
#define RTSP_STATE_SETUP_DONE 0x80
#define RTSP_STATE_PLAYING 0x200
#define RTSP_STATE_PAUSED 0x400

#define BUFFER_TYPE_MILLI 1
#define BUFFER_TYPE_BYTES 2

// Defaults of the options.
#define RTSP_DEFAULT_RTSP_BUF_SIZE 8192
#define RTSP_INTERLEAVED_BUF_SIZE 40960
#define RTSP_DEFAULT_STORAGE_BUF_SIZE 2097152
#define RTSP_DEFAULT_SETUP_RETRY_MAX 100
#define RTSP_DEFAULT_BUFFER_MILLI 5000
#define RTSP_DEFAULT_RTP_TIMEOUT 15000
#define RTSP_DEFAULT_RTSP_TIMEOUT 7500
// Over UDP, how long media may still come after the control connection was lost.
#define RTSP_LOST_MEDIA_WAIT_MS 2000
// How long a close waits for the reply to its TEARDOWN.
#define RTSP_CLOSE_TEARDOWN_MS 300

// Limits of the reply reader and of the requests.
#define RTSP_HEADER_NAME_SIZE 128
#define RTSP_MAX_LINE 511
#define RTSP_FIELD_SIZE 255 // control values, transport texts, media names: 254 characters
#define RTSP_OPTIONS_LIMIT 127
#define RTSP_DESCRIBE_LIMIT 255
#define RTSP_REQUEST_LIMIT 511
// The largest reply body accepted; a larger Content-Length is refused.
#define RTSP_MAX_CONTENT_LENGTH (1024 * 1024)

struct rtsp_buffer_target {
    uint32_t prebuffer;
    uint32_t rebuffer;
};

struct rtsp_content {
    char* sdp;
};

struct RtspPlugin {
    parsed_url url;
    zel_net_sock sock;
    int32_t status;
    char* content_type;
    int32_t content_length;
    char* pContentData;
    int32_t content_left;
    rtsp_content content;
    char* encryptionData;
    int32_t encryption_length;
    uint8_t* recv_buf;
    int32_t rtsp_buf_size;
    // The allocation's own size: the receive code trusts only this, never the option.
    int32_t recv_capacity;
    int32_t recv_used;
    int32_t recv_pos;
    zel_buffer* buffer;
    int32_t audio_buf_size;
    int32_t video_buf_size;
    int32_t storage_buf_size;
    int32_t network_buf_size;
    int32_t default_trans;
    int32_t buffer_milli;
    ov_callback cb;
    void* ctx;
    int32_t pending;
    uint8_t complete;
    int32_t cb_flags;
    char* url_text;
    char* clipinfo_streams;
    uint8_t awaiting_reply;
    uint8_t in_reply;
    uint8_t in_frame;
    uint8_t play_pending;
    uint32_t iS;
    double start;
    double end;
    uint8_t range_set;
    int32_t scale;
    uint8_t scale_changed;
    int32_t cseq;
    // A request went out with cseq and its reply has not been taken yet.
    uint8_t cseq_sent;
    int32_t num_media;
    char* session;
    int32_t session_timeout;
    uint32_t ssrc;
    uint8_t interleaved;
    uint16_t frame_len;
    uint16_t frame_left;
    // Read unsigned: a channel byte above 127 must not turn negative and pass the check.
    uint8_t channel;
    double range_start;
    double range_end;
    uint8_t take_range;
    int32_t setup_retry_count;
    int32_t setup_retry_max;
    int32_t numRTPStreamsSetup;
    RtpStream** streams;
    rtsp_buffer_target* targets;
    uint8_t buffering;
    uint8_t buffering_done;
    uint8_t buffering_type;
    uint8_t obey_pbm;
    uint8_t initial_buffering;
    uint8_t recordable;
    uint8_t rtsp_video_som;
    uint32_t rtp_info_mask;
    uint32_t eof_mask;
    uint8_t streams_active;
    int32_t client_port;
    char* mimeType;
    char* authFile;
    int32_t rtp_timeout;
    int32_t rtsp_timeout;
    ms_timer response_timer;
    // The whole reply to a request is due within rtsp_timeout of the request, however
    // steadily its bytes trickle in: request_timer runs from the first turn that awaited
    // the request with CSeq timed_cseq.
    ms_timer request_timer;
    int32_t timed_cseq;
    // Where the body of the reply being read goes, chosen when its headers end and sized
    // by that reply's own Content-Length.
    char* body_dest;
    // The reply being read answers no request (an older CSeq, or it failed): the rest of it
    // is dropped as it arrives, so that what follows it is read as it stands.
    uint8_t passing_over;
    // Set while a close waits for its TEARDOWN reply: interleaved frames are passed over.
    uint8_t closing;
    // The interleaved frame being read finds no room in its stream: its bytes are passed
    // over, so that the replies behind it are still read. Counted in frames_dropped.
    uint8_t skip_frame;
    int32_t frames_dropped;
    // A read of the control connection failed: the server has gone.
    uint8_t connection_lost;
    // The control connection carried bytes that are neither a reply nor an interleaved frame.
    uint8_t unexpected_data;
    // Why the source ended the play (empty while it has not), handed to the core at the
    // close as "end-error"; end_rv is the result the update gives for it.
    char end_error[128];
    int32_t end_rv;
    // The play ended on a loss with media buffered: end entries were written and the
    // player plays what it holds; draining_done once it asked for its next state.
    uint8_t draining;
    uint8_t draining_done;
    // The connection went after every stream had sent its end: nothing is lost, the player
    // plays to the end and the network is left alone.
    uint8_t lost_after_end;
};

// The module's log level (initially ZELLOG_DEBUG).
extern std::atomic<int> rtsp_loglevel;

#define RTSP_LOG(level, printer, ...)                                                              \
    do {                                                                                           \
        if (rtsp_loglevel.load() >= (level)) printer(__VA_ARGS__);                                 \
    } while (0)
#define RTSP_ERROR(...) RTSP_LOG(ZELLOG_ERROR, zel_log_error, __VA_ARGS__)
#define RTSP_INFO(...) RTSP_LOG(ZELLOG_INFO, zel_log_info, __VA_ARGS__)
#define RTSP_DEBUG(...) RTSP_LOG(ZELLOG_DEBUG, zel_log_debug, __VA_ARGS__)
#define RTSP_TRACE(...) RTSP_LOG(ZELLOG_TRACE, zel_log_trace, __VA_ARGS__)

// --- the descriptor and its slots ---

ov_stream_plugin* rtsp_get_plugin(void);

int rtsp_open(const char* url, const char* options, ov_callback cb, void* ctx, int loglevel,
              void** instance_out);
int rtsp_close(void* instance, ov_callback cb, void* ctx);
int rtsp_stop(void* instance, ov_callback cb, void* ctx);
int rtsp_play(void* instance, playinfo* info, ov_callback cb, void* ctx);
int rtsp_pause(void* instance, ov_callback cb, void* ctx);
int rtsp_ff(void* instance, playinfo* info, ov_callback cb, void* ctx);
int rtsp_rw(void* instance, playinfo* info, ov_callback cb, void* ctx);
int rtsp_update(void* instance);
char* rtsp_get_data_format(void* instance);
int rtsp_get_output_buffers(void* instance, zel_buffer** out);
int rtsp_get_param(void* instance, const char* name, void* value, int* size);
int rtsp_set_param(void* instance, const char* name, const void* value, int size);

// --- inner steps ---

int rtsp_parse_options(RtspPlugin* plug, const char* options);
// Gives recv_buf the capacity size (0: the default); refused (OV_INVALID_PARAMS, the buffer
// unchanged) when the unread bytes would not fit, OV_NO_MEM when the memory is not there.
int rtsp_resize_recv_buf(RtspPlugin* plug, int32_t size);
int HandleRTSPState(RtspPlugin* plug);
// The completion step that ends every ReceiveResponse.
void rtsp_complete_request(RtspPlugin* plug, int rv);
// A URL with its user-info masked, for logging (zel_malloc'd; NULL without memory).
char* rtsp_masked_url(const char* url);

// Requests (the socket layer's result; 0 when sent).
int rtsp_SendOptionsRequest(RtspPlugin* plug);
int rtsp_SendDescribeRequest(RtspPlugin* plug);
int rtsp_SendSetupRequest(RtspPlugin* plug, int index);
int rtsp_SendPlayRequest(RtspPlugin* plug);
int rtsp_SendPauseRequest(RtspPlugin* plug);
int rtsp_SendTeardownRequest(RtspPlugin* plug);

// Reads what the control connection holds and handles it.
int ReceiveResponse(RtspPlugin* plug);
// Handles the bytes already in recv_buf (ReceiveResponse's second half; read_any tells
// whether this call read bytes), then runs the completion step and compacts the buffer.
int rtsp_handle_received(RtspPlugin* plug, int read_error, bool read_any);
int rtsp_ParseRTSPResponse(RtspPlugin* plug);
// 1 when the header was handled (its result in *result), else 0.
int rtsp_ParseGenericRTSPHeader(RtspPlugin* plug, const char* line, const char* name, int* result);
int rtsp_ParseRTPInfo(RtspPlugin* plug, int n, const char* part, const char* part_end);
int rtsp_CheckStatusCode(RtspPlugin* plug);
int CopyContentData(RtspPlugin* plug);
int rtsp_handle_interleaved(RtspPlugin* plug);
void rtsp_response_done(RtspPlugin* plug);

// Lines of the receive buffer: a complete line is there when its CR LF is.
// The length of the line at recv_pos without its CR LF, or -1 when it is not complete.
int rtsp_peek_line(RtspPlugin* plug);

// Stream set-up.
int rtsp_setup_next_stream(RtspPlugin* plug);
int SetupRtpStream(RtspPlugin* plug, int k, int transport, RtpStream* stream);
int ParseSetupResponse(RtspPlugin* plug);
int ParseSetupTransportHeader(RtspPlugin* plug, int i, const char* value);
int CreateOutputBuffer(RtspPlugin* plug);
int rtsp_add_rtp_stream(RtspPlugin* plug, RtpStream* stream);
int rtsp_remove_rtp_stream(RtspPlugin* plug);
int rtsp_read_fmtp_number(const char* fmtp, const char* key, double* out);

// SDP of the DESCRIBE reply, data format and clip info.
int rtsp_ParseDescribeSdp(RtspPlugin* plug);
int rtsp_build_data_format(RtspPlugin* plug, int clip, char** out);
int new_data_format(RtspPlugin* plug);
// The row form of an fmtp parameter name (", w=%s" and so on), or NULL; *found 1 when a
// row matched (a row may exist and yet be left out of the clip variant).
const char* rtsp_translate_fmtp(const char* name, int clip, int* found);

// Buffering model and statistics.
int rtsp_add_buffer_targets(RtspPlugin* plug, uint32_t prebuffer, uint32_t rebuffer);
int rtsp_choose_buffer_targets(RtspPlugin* plug, int k);
int rtsp_check_buffering(RtspPlugin* plug, int i, double* smallest, int* ratio_set, int* all_done);
// Stream i's share of its current buffering target, 0 to 100 (100 once it has ended).
int rtsp_buffer_fill(RtspPlugin* plug, int i, uint16_t* percent);
int rtsp_send_interleaved_rtcp(RtspPlugin* plug);
int rtsp_get_buffer_ms(RtspPlugin* plug, void* value, int size);
