// The RTSP/1.0 client conversation: the request texts, the reading of the control
// connection (replies, headers, bodies and the interleaved frames that share it) and the
// handling of each reply.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "stream_plugin/rtsp/rtsp_sdp.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

char* copy_text(const char* s, size_t n)
{
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    if (!out) return nullptr;
    memcpy(out, s, n);
    out[n] = 0;
    return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    std::string out;
    if (n < static_cast<int>(sizeof(small))) {
        out.assign(small, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), fmt, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

// A text as it may be logged: the URL's user-info masked wherever it appears (requests
// carry the URL, and servers echo it in their headers).
std::string loggable(const RtspPlugin* plug, const std::string& text)
{
    if (!plug->url.user) return text;
    std::string userinfo = plug->url.user;
    if (plug->url.password) userinfo += std::string(":") + plug->url.password;
    userinfo += "@";
    std::string out = text;
    for (size_t at = out.find(userinfo); at != std::string::npos; at = out.find(userinfo, at + 4))
        out.replace(at, userinfo.size(), "***@");
    return out;
}

// Writes the whole request; the socket layer's result.
// The number of the next request: a request sent while an earlier one went unanswered
// takes a new one, so that a late reply cannot pass for its own.
int take_cseq(RtspPlugin* plug)
{
    if (plug->cseq_sent) plug->cseq += 1;
    plug->cseq_sent = 1;
    return plug->cseq;
}

int send_request(RtspPlugin* plug, const char* name, const std::string& text, int limit)
{
    if (static_cast<int>(text.size()) > limit) {
        RTSP_ERROR("%s: request of %d characters exceeds its limit of %d, not sent\n", name,
                   static_cast<int>(text.size()), limit);
        return OV_INVALID_PARAMS;
    }
    RTSP_DEBUG("%s: sending len:%d request:\n%s|||\n", name, static_cast<int>(text.size()),
               loggable(plug, text).c_str());
    int sent = 0;
    int rv = OV_OK;
    while (sent < static_cast<int>(text.size())) {
        int count = 0;
        rv = zel_net_send(&plug->sock, reinterpret_cast<const uint8_t*>(text.data()) + sent,
                          static_cast<int>(text.size()) - sent, &count);
        if (rv == OV_OK && count <= 0) rv = OV_ERROR;
        if (rv != OV_OK) break;
        sent += count;
    }
    if (rv != OV_OK)
        RTSP_ERROR("%s: error sending request:%d: %s\n", name, rv, zel_net_error_name(nullptr));
    return rv;
}

std::string session_line(const RtspPlugin* plug)
{
    return plug->session ? format("Session: %s\r\n", plug->session) : std::string();
}

const char* unread(const RtspPlugin* plug)
{
    return reinterpret_cast<const char*>(plug->recv_buf) + plug->recv_pos;
}

int unread_count(const RtspPlugin* plug)
{
    return plug->recv_used - plug->recv_pos;
}

// Moves the unread bytes to the start of the buffer.
void compact(RtspPlugin* plug)
{
    const int n = unread_count(plug);
    if (plug->recv_pos > 0 && n > 0)
        memmove(plug->recv_buf, plug->recv_buf + plug->recv_pos, static_cast<size_t>(n));
    plug->recv_used = n > 0 ? n : 0;
    plug->recv_pos = 0;
}

bool reply_start(const char* line, int len)
{
    return len >= 8 && strncasecmp(line, "RTSP/1.0", 8) == 0;
}

// A decimal value at p (blanks skipped) that must fit in an int; false otherwise.
bool read_decimal(const char* p, const char* end, long long* out)
{
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    char digits[32];
    size_t n = 0;
    if (p < end && (*p == '-' || *p == '+')) digits[n++] = *p++;
    while (p < end && isdigit(static_cast<unsigned char>(*p)) && n < sizeof(digits) - 1)
        digits[n++] = *p++;
    digits[n] = 0;
    if (n == 0 || (n == 1 && !isdigit(static_cast<unsigned char>(digits[0])))) return false;
    errno = 0;
    const long long v = strtoll(digits, nullptr, 10);
    if (errno != 0) return false;
    *out = v;
    return true;
}

// The header block of the reply being read (up to its first empty line), for logging.
std::string header_block(const RtspPlugin* plug, const char* from)
{
    const char* end = reinterpret_cast<const char*>(plug->recv_buf) + plug->recv_used;
    std::string text(from, static_cast<size_t>(end - from));
    const size_t blank = text.find("\r\n\r\n");
    if (blank != std::string::npos) text.resize(blank + 2);
    return text;
}

// The length of the rest of a reply's header block from the line at recv_pos up to and
// including its empty line, or -1 while that is not all in the buffer.
int rest_of_headers(const RtspPlugin* plug)
{
    const char* p = unread(plug);
    const int n = unread_count(plug);
    if (n >= 2 && p[0] == '\r' && p[1] == '\n') return 2;
    const void* end = n > 0 ? memmem(p, static_cast<size_t>(n), "\r\n\r\n", 4) : nullptr;
    return end ? static_cast<int>(static_cast<const char*>(end) - p) + 4 : -1;
}

// The decimal value of header name among the lines of [p, p + len). *found tells whether
// the header is there; false when it is there without a usable value.
bool block_decimal(const char* p, int len, const char* name, long long* out, bool* found)
{
    *found = false;
    const char* end = p + len;
    const size_t n = strlen(name);
    for (const char* line = p; line < end;) {
        const void* crlf = memmem(line, static_cast<size_t>(end - line), "\r\n", 2);
        const char* le = crlf ? static_cast<const char*>(crlf) : end;
        if (static_cast<size_t>(le - line) > n && line[n] == ':' &&
            strncasecmp(line, name, n) == 0) {
            *found = true;
            return read_decimal(line + n + 1, le, out);
        }
        line = le + 2;
    }
    return true;
}

// Forgets the reply being read: its status, its length and its body.
void forget_reply(RtspPlugin* plug)
{
    plug->in_reply = 0;
    plug->status = 0;
    plug->content_length = 0;
    plug->content_left = 0;
    plug->body_dest = nullptr;
    zel_free(plug->content_type);
    plug->content_type = nullptr;
    zel_free(plug->pContentData);
    plug->pContentData = nullptr;
}

// Ends a reply that was passed over, without taking it as the answer to anything.
void end_passed_over(RtspPlugin* plug)
{
    plug->passing_over = 0;
    forget_reply(plug);
}

// The rest of a reply being passed over, as far as it is in the buffer: its header lines
// are dropped (their Content-Length noted), then its body. OV_INVALID_PARAMS when the
// body's length cannot be told, so that nothing behind it can be framed.
int continue_pass_over(RtspPlugin* plug)
{
    while (plug->content_left <= 0) {
        const char* p = unread(plug);
        const int n = unread_count(plug);
        const void* crlf = n > 0 ? memmem(p, static_cast<size_t>(n), "\r\n", 2) : nullptr;
        if (!crlf) {
            // A line longer than the buffer is dropped as it comes, but for its last byte (a
            // CR that the LF may follow).
            if (n >= plug->recv_capacity) plug->recv_pos += n - 1;
            return OV_OK;
        }
        const int len = static_cast<int>(static_cast<const char*>(crlf) - p);
        plug->recv_pos += len + 2;
        if (len == 0) {
            if (plug->content_length < 0) return OV_INVALID_PARAMS;
            plug->content_left = plug->content_length;
            if (plug->content_left == 0) break;
            continue;
        }
        if (len > 15 && strncasecmp(p, "Content-Length:", 15) == 0) {
            long long v = 0;
            plug->content_length =
                read_decimal(p + 15, p + len, &v) && v >= 0 && v <= RTSP_MAX_CONTENT_LENGTH
                    ? static_cast<int32_t>(v)
                    : -1;
        }
    }
    int n = unread_count(plug);
    if (n > plug->content_left) n = plug->content_left;
    if (n > 0) {
        plug->recv_pos += n;
        plug->content_left -= n;
    }
    if (plug->content_left <= 0) end_passed_over(plug);
    return OV_OK;
}

// Passes over the rest of the reply being read (from the line at recv_pos, or within its
// body), so that what follows it, media or the next reply, is read as it stands.
int pass_over_reply(RtspPlugin* plug)
{
    plug->passing_over = 1;
    plug->in_reply = 1;
    plug->body_dest = nullptr;
    return continue_pass_over(plug);
}

// A reply whose CSeq is older than the request awaited, such as the answer to a PLAY that
// comes after the TEARDOWN went out: logged and passed over.
int pass_over_stale(RtspPlugin* plug, long long seq)
{
    RTSP_ERROR("rtsp_plugin: reply with CSeq %lld to an earlier request (awaiting %d), passed "
               "over\n",
               seq, plug->cseq);
    const int rv = pass_over_reply(plug);
    if (rv != OV_OK)
        RTSP_ERROR("rtsp_plugin: the passed-over reply has no usable Content-Length\n");
    return rv;
}

enum reply_kind {
    REPLY_OPTIONS,
    REPLY_DESCRIBE,
    REPLY_SETUP,
    REPLY_PLAY,
    REPLY_PAUSE,
    REPLY_TEARDOWN
};

// Chooses and sizes the body's destination once the headers have ended.
int prepare_body(RtspPlugin* plug, reply_kind kind)
{
    plug->body_dest = nullptr;
    if (plug->content_length <= 0) return OV_OK;
    // Set first: when no memory is there, the body is still known to follow.
    plug->content_left = plug->content_length;
    const uint32_t size = static_cast<uint32_t>(plug->content_length) + 1;
    const char* type = plug->content_type ? plug->content_type : "";
    if (kind == REPLY_DESCRIBE && strcasecmp(type, "application/sdp") == 0) {
        zel_free(plug->content.sdp);
        plug->content.sdp = static_cast<char*>(zel_calloc(1, size));
        if (!plug->content.sdp) {
            RTSP_ERROR("rtsp_ParseDescribeResponse: error allocating plug->content.sdp! requested "
                       "size:%u bytes\n",
                       size);
            return OV_NO_MEM;
        }
        plug->body_dest = plug->content.sdp;
    } else if (plug->mimeType && strcasecmp(type, plug->mimeType) == 0) {
        zel_free(plug->encryptionData);
        plug->encryption_length = 0;
        plug->encryptionData = static_cast<char*>(zel_calloc(1, size));
        if (!plug->encryptionData) {
            RTSP_ERROR("CopyContentData: Couldn't alloc encryptionData of %d bytes!\n",
                       static_cast<int>(size));
            return OV_NO_MEM;
        }
        plug->encryption_length = plug->content_length;
        plug->body_dest = plug->encryptionData;
    } else {
        zel_free(plug->pContentData);
        plug->pContentData = static_cast<char*>(zel_calloc(1, size));
        if (!plug->pContentData) {
            RTSP_ERROR("CopyContentData: Couldn't alloc pContentData of %d bytes!\n",
                       static_cast<int>(size));
            return OV_NO_MEM;
        }
        plug->body_dest = plug->pContentData;
    }
    return OV_OK;
}

// Takes the line at recv_pos when it is complete: its text in [*line, +*len).
// 0 none complete, 1 taken, negative: refused.
int take_line(RtspPlugin* plug, const char** line, int* len)
{
    const int n = rtsp_peek_line(plug);
    if (n < 0) {
        if (unread_count(plug) > RTSP_MAX_LINE + 2) {
            RTSP_ERROR("rtsp_plugin: reply line longer than %d characters\n", RTSP_MAX_LINE);
            return OV_INVALID_PARAMS;
        }
        return 0;
    }
    if (n > RTSP_MAX_LINE) {
        RTSP_ERROR("rtsp_plugin: reply line longer than %d characters\n", RTSP_MAX_LINE);
        return OV_INVALID_PARAMS;
    }
    *line = unread(plug);
    *len = n;
    plug->recv_pos += n + 2;
    return 1;
}

// Handler-specific headers; 1 when handled (with *result).
int handle_extra_header(RtspPlugin* plug, reply_kind kind, const char* line, const char* name,
                        int* result)
{
    if (kind == REPLY_SETUP && strcasecmp(name, "Transport") == 0) {
        const char* value = line + strlen(name) + 1;
        while (*value == ' ') ++value;
        *result = ParseSetupTransportHeader(plug, plug->numRTPStreamsSetup - 1, value);
        return 1;
    }
    return 0;
}

// 1xx, 3xx and 4xx other than 404: SETUP is tried again with other ports.
bool is_retry_status(int status)
{
    return status >= 100 && status != 200 && status != 404 && status < 500;
}

// The effect of a complete reply.
int reply_effect(RtspPlugin* plug, reply_kind kind)
{
    switch (kind) {
    case REPLY_OPTIONS:
        plug->iS &= ~static_cast<uint32_t>(RTSP_STATE_OPTIONS);
        return rtsp_SendDescribeRequest(plug);
    case REPLY_DESCRIBE: {
        if (!plug->content.sdp) {
            RTSP_ERROR("rtsp_ParseDescribeResponse: reply carries no application/sdp body\n");
            return OV_ERROR;
        }
        RTSP_INFO("### SDP ###\n%s\n", loggable(plug, plug->content.sdp).c_str());
        rtsp_ParseDescribeSdp(plug);
        if (plug->num_media > SDP_MAX_MEDIA) {
            RTSP_ERROR("rtsp_ParseDescribeResponse: the SDP describes more than %d media\n",
                       SDP_MAX_MEDIA);
            return OV_NOT_SUPPORTED;
        }
        if (plug->num_media == 0) {
            RTSP_ERROR("rtsp_ParseDescribeResponse: the SDP describes no media\n");
            return OV_ERROR;
        }
        plug->iS = RTSP_STATE_DESCRIBED;
        plug->complete = 1;
        return OV_OK;
    }
    case REPLY_PLAY:
        // The no-data time-out of each stream runs from the moment the server plays.
        for (int i = 0; i < plug->numRTPStreamsSetup; ++i) RTP_RestartTimer(plug->streams[i]);
        // At normal speed every stream is expected to send, whether or not the reply named
        // it: a server that stops sending ends the play after the time-out instead of
        // leaving it buffering for ever (after a rebuffer the scale does not change).
        if (plug->scale == 1)
            plug->rtp_info_mask |= plug->numRTPStreamsSetup >= 32
                                       ? 0xFFFFFFFFu
                                       : (1u << plug->numRTPStreamsSetup) - 1u;
        plug->iS = RTSP_STATE_PLAYING;
        plug->streams_active = 1;
        plug->complete = 1;
        return OV_OK;
    case REPLY_PAUSE:
        plug->iS = RTSP_STATE_PAUSED;
        if (plug->pending == PAUSE_CB) plug->complete = 1;
        return OV_OK;
    case REPLY_TEARDOWN:
        plug->iS &= ~static_cast<uint32_t>(RTSP_STATE_TEARDOWN);
        plug->complete = 1;
        return OV_OK;
    case REPLY_SETUP: return OV_OK;
    }
    return OV_OK;
}

// The frame every reply handler shares; it resumes where the previous call stopped.
int parse_reply(RtspPlugin* plug, reply_kind kind)
{
    int rv = OV_OK;
    if (plug->content_left < 1) {
        rv = rtsp_CheckStatusCode(plug);
        if (rv != OV_OK && kind == REPLY_SETUP && is_retry_status(plug->status)) rv = OV_OK;
        if (rv != OV_OK) return rv;
        for (;;) {
            const char* line;
            int len;
            const int taken = take_line(plug, &line, &len);
            if (taken < 0) return taken;
            if (taken == 0) return rv;
            const std::string text(line, static_cast<size_t>(len));
            RTSP_DEBUG("%s\n", loggable(plug, text).c_str());
            if (len == 0) {
                rv = prepare_body(plug, kind);
                if (rv != OV_OK) return rv;
                break;
            }
            const size_t colon = text.find(':');
            const std::string name =
                text.substr(0, colon == std::string::npos ? text.size() : colon);
            if (name.size() >= RTSP_HEADER_NAME_SIZE) {
                RTSP_ERROR("rtsp_plugin: header name of %d characters is too long\n",
                           static_cast<int>(name.size()));
                return OV_INVALID_PARAMS;
            }
            long long seq = 0;
            if (strcasecmp(name.c_str(), "CSeq") == 0 &&
                read_decimal(line + name.size() + 1, line + len, &seq) && seq > 0 &&
                seq < plug->cseq) {
                // A reply that came in pieces; what its earlier lines set is harmless.
                return pass_over_stale(plug, seq);
            }
            // The header parsers see the line with its CR LF, terminated.
            const std::string with_crlf = text + "\r\n";
            int result = OV_OK;
            const bool retrying = kind == REPLY_SETUP && is_retry_status(plug->status);
            if (rtsp_ParseGenericRTSPHeader(plug, with_crlf.c_str(), name.c_str(), &result)) {
                rv = result;
                if (kind == REPLY_PLAY && rv == OV_OK && strcasecmp(name.c_str(), "Range") == 0 &&
                    plug->cb) {
                    char info[256];
                    util_snprintf(info, sizeof(info), "media=clipinfo,range_start=%f,range_end=%f",
                                  plug->range_start, plug->range_end);
                    plug->cb(plug->ctx, INFO_CB, 0, 0, info);
                }
            } else if (!retrying &&
                       handle_extra_header(plug, kind, with_crlf.c_str(), name.c_str(), &result)) {
                rv = result;
            }
            if (rv != OV_OK) return rv;
        }
    }
    if (plug->content_length > 0) {
        rv = CopyContentData(plug);
        if (rv != OV_OK || plug->content_left != 0) return rv;
    }
    // Read whole: a failure of its effect has nothing of it left to pass over.
    plug->in_reply = 0;
    if (kind == REPLY_SETUP) return ParseSetupResponse(plug);
    rtsp_response_done(plug);
    return reply_effect(plug, kind);
}

} // namespace

char* rtsp_masked_url(const char* url)
{
    if (!url) return nullptr;
    const size_t len = strlen(url);
    const char* auth = strstr(url, "://");
    auth = auth ? auth + 3 : url;
    const char* auth_end = auth + strcspn(auth, "/?#");
    const char* at = nullptr;
    for (const char* p = auth; p < auth_end; ++p)
        if (*p == '@') at = p;
    if (!at) return copy_text(url, len);
    std::string out(url, static_cast<size_t>(auth - url));
    out += "***";
    out += at;
    return copy_text(out.c_str(), out.size());
}

// --- requests ---

int rtsp_SendOptionsRequest(RtspPlugin* plug)
{
    const std::string text = format("OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n", take_cseq(plug));
    const int rv = send_request(plug, "rtsp_SendOptionsRequest", text, RTSP_OPTIONS_LIMIT);
    if (rv == OV_OK) {
        plug->awaiting_reply = 1;
        plug->iS |= RTSP_STATE_OPTIONS;
    }
    return rv;
}

int rtsp_SendDescribeRequest(RtspPlugin* plug)
{
    const std::string text =
        format("DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\n", plug->url_text, take_cseq(plug)) + "\r\n";
    const int rv = send_request(plug, "rtsp_SendDescribeRequest", text, RTSP_DESCRIBE_LIMIT);
    if (rv == OV_OK) {
        plug->awaiting_reply = 1;
        plug->iS |= RTSP_STATE_DESCRIBE;
    }
    return rv;
}

int rtsp_SendSetupRequest(RtspPlugin* plug, int index)
{
    if (index < 0 || index >= plug->numRTPStreamsSetup) return OV_INVALID_PARAMS;
    char transport[RTSP_FIELD_SIZE];
    int rv = RTP_GetTransportHeader(plug->streams[index], transport, sizeof(transport));
    if (rv != OV_OK) return OV_INVALID_PARAMS;
    char control[RTSP_FIELD_SIZE];
    rv = sdp_get_control(plug->content.sdp, index, control, sizeof(control));
    if (rv != OV_OK) {
        RTSP_ERROR("rtsp_SendSetupRequest: no usable a=control for stream %d, rv:%d\n", index, rv);
        return OV_INVALID_PARAMS;
    }
    std::string text = format("SETUP %s/%s RTSP/1.0\r\n", plug->url_text, control);
    text += format("CSeq: %d\r\n", take_cseq(plug));
    text += format("Transport: %s\r\n", transport);
    text += session_line(plug);
    if (plug->obey_pbm) text += "x-obey-buffermodel:true\r\n";
    text += "\r\n";
    rv = send_request(plug, "rtsp_SendSetupRequest", text, RTSP_REQUEST_LIMIT);
    if (rv == OV_OK) {
        plug->awaiting_reply = 1;
        plug->iS = RTSP_STATE_SETUP;
    }
    return rv;
}

int rtsp_SendPlayRequest(RtspPlugin* plug)
{
    std::string text = format("PLAY %s RTSP/1.0\r\n", plug->url_text);
    text += format("CSeq: %d\r\n", take_cseq(plug));
    if (plug->range_set) {
        if (plug->start >= 0 && plug->end > plug->start)
            text += format("Range: npt=%1.9f-%1.9f\r\n", plug->start, plug->end);
        else if (plug->start >= 0)
            text += format("Range: npt=%1.9f-\r\n", plug->start);
        else if (plug->end <= 0)
            text += "Range: npt=0.0-\r\n";
        else
            text += format("Range: npt=-%1.9f\r\n", plug->end);
    }
    if (plug->scale_changed) text += format("Scale: %1.9f\r\n", static_cast<double>(plug->scale));
    text += session_line(plug);
    text += "\r\n";
    const int rv = send_request(plug, "rtsp_SendPlayRequest", text, RTSP_REQUEST_LIMIT);
    if (rv == OV_OK) {
        if (plug->range_set || plug->scale_changed) plug->take_range = 1;
        plug->awaiting_reply = 1;
        plug->iS = RTSP_STATE_PLAY;
    }
    return rv;
}

int rtsp_SendPauseRequest(RtspPlugin* plug)
{
    const std::string text = format("PAUSE %s RTSP/1.0\r\n", plug->url_text) +
                             format("CSeq: %d\r\n", take_cseq(plug)) + session_line(plug) + "\r\n";
    const int rv = send_request(plug, "rtsp_SendPauseRequest", text, RTSP_REQUEST_LIMIT);
    if (rv == OV_OK) {
        plug->awaiting_reply = 1;
        plug->iS = RTSP_STATE_PAUSE;
    }
    return rv;
}

int rtsp_SendTeardownRequest(RtspPlugin* plug)
{
    const std::string text = format("TEARDOWN %s RTSP/1.0\r\n", plug->url_text) +
                             format("CSeq: %d\r\n", take_cseq(plug)) + session_line(plug) + "\r\n";
    const int rv = send_request(plug, "rtsp_SendTeardownRequest", text, RTSP_REQUEST_LIMIT);
    if (rv == OV_OK) {
        plug->awaiting_reply = 1;
        plug->iS = RTSP_STATE_TEARDOWN;
    }
    return rv;
}

// --- receiving ---

int rtsp_peek_line(RtspPlugin* plug)
{
    const char* p = unread(plug);
    const int n = unread_count(plug);
    for (int i = 0; i + 1 < n; ++i)
        if (p[i] == '\r' && p[i + 1] == '\n') return i;
    return -1;
}

int ReceiveResponse(RtspPlugin* plug)
{
    int error = 0;
    int waiting = zel_net_amount_readable(&plug->sock, &error);
    if (error) {
        RTSP_ERROR("rtsp_plugin: RecvResp: zel_net_amount_readable rv:%d, net_err:%s\n", OV_ERROR,
                   zel_net_error_name(nullptr));
        plug->connection_lost = 1;
        return OV_ERROR;
    }
    if (waiting == 0 && zel_net_readable(&plug->sock)) waiting = 1;
    const int room = plug->recv_capacity - plug->recv_used;
    int want = waiting < room ? waiting : room;
    int read_error = OV_OK;
    bool read_any = false;
    while (want > 0) {
        int count = 0;
        read_error = zel_net_read(&plug->sock, plug->recv_buf + plug->recv_used, want, &count);
        if (count > 0) {
            plug->recv_used += count;
            want -= count;
            read_any = true;
        }
        if (read_error != OV_OK) {
            RTSP_ERROR("rtsp_plugin: zel_net_read() error:%d, %s\n", read_error,
                       zel_net_error_name(nullptr));
            plug->connection_lost = 1;
            break;
        }
    }
    return rtsp_handle_received(plug, read_error, read_any);
}

int rtsp_handle_received(RtspPlugin* plug, int read_error, bool read_any)
{
    int rv = read_error;
    // A failure while no reply is awaited fails no request: the last one completed long ago.
    const bool awaited = plug->awaiting_reply;
    enum { NOTHING, REPLY, FRAME, UNEXPECTED } item = NOTHING;
    if (plug->in_reply) {
        item = REPLY;
    } else if (plug->in_frame) {
        item = FRAME;
    } else if (plug->interleaved && unread_count(plug) > 0 && unread(plug)[0] == '$') {
        plug->in_frame = 1;
        item = FRAME;
    } else {
        const int len = rtsp_peek_line(plug);
        if (len >= 0)
            item = reply_start(unread(plug), len) ? REPLY : UNEXPECTED;
        else if (unread_count(plug) > RTSP_MAX_LINE + 2)
            item = UNEXPECTED;
    }
    if (rv == OV_OK) {
        switch (item) {
        case REPLY:
            rv = rtsp_ParseRTSPResponse(plug);
            if (read_any) timer_start(&plug->response_timer, 0);
            break;
        case FRAME: rv = rtsp_handle_interleaved(plug); break;
        case UNEXPECTED: {
            const int len = rtsp_peek_line(plug);
            const std::string line(unread(plug),
                                   static_cast<size_t>(len >= 0 && len < 128 ? len : 128));
            RTSP_ERROR("rtsp_plugin: unexpected data on the control connection: %s\n",
                       loggable(plug, line).c_str());
            plug->unexpected_data = 1;
            rv = OV_INVALID_PARAMS;
            break;
        }
        case NOTHING: break;
        }
    }
    if (rv != OV_OK) {
        // A failed reply is not read again: the rest of it is passed over, and the failure is
        // reported once. What follows it (interleaved media, the reply to a later request)
        // stays; only when the reply's end cannot be told is everything held dropped.
        plug->awaiting_reply = 0;
        // A reply whose passing over failed cannot be framed at all.
        const bool reply = item == REPLY && read_error == OV_OK && !plug->passing_over;
        const bool read_whole = reply && !plug->in_reply;
        if (!read_whole && !(reply && pass_over_reply(plug) == OV_OK)) {
            plug->passing_over = 0;
            plug->in_reply = 0;
            plug->in_frame = 0;
            plug->recv_pos = plug->recv_used;
        }
    }
    if (rv == OV_OK || awaited)
        rtsp_complete_request(plug, rv);
    else
        RTSP_ERROR("rtsp_plugin: ReceiveResponse: rv:%d\n", rv);
    compact(plug);
    return rv;
}

int rtsp_ParseRTSPResponse(RtspPlugin* plug)
{
    if (plug->in_reply && plug->passing_over) return continue_pass_over(plug);
    if (!plug->in_reply) {
        plug->passing_over = 0;
        // A reply that came whole is looked at first: its CSeq tells whether it answers the
        // request awaited, before its status can fail that request.
        const int block = rest_of_headers(plug);
        long long seq = 0;
        bool found = false;
        if (block > 0 && block_decimal(unread(plug), block, "CSeq", &seq, &found) && found &&
            seq > 0 && seq < plug->cseq)
            return pass_over_stale(plug, seq);
    }
    plug->in_reply = 1;
    const uint32_t bits = plug->iS & RTSP_STATE_REQUEST_MASK;
    if (bits & RTSP_STATE_OPTIONS) return parse_reply(plug, REPLY_OPTIONS);
    if (bits & RTSP_STATE_DESCRIBE) return parse_reply(plug, REPLY_DESCRIBE);
    if (bits & RTSP_STATE_SETUP) return parse_reply(plug, REPLY_SETUP);
    if (bits & RTSP_STATE_PLAY) return parse_reply(plug, REPLY_PLAY);
    if (bits & RTSP_STATE_PAUSE) return parse_reply(plug, REPLY_PAUSE);
    if (bits & RTSP_STATE_TEARDOWN) return parse_reply(plug, REPLY_TEARDOWN);
    RTSP_ERROR("rtsp_ParseRTSPResponse: error don't know how to parse response\n");
    return OV_INVALID_PARAMS;
}

int rtsp_CheckStatusCode(RtspPlugin* plug)
{
    if (plug->status == 0) {
        const char* from = unread(plug);
        const char* line;
        int len;
        const int taken = take_line(plug, &line, &len);
        if (taken <= 0) return taken < 0 ? taken : OV_INVALID_PARAMS;
        const std::string text(line, static_cast<size_t>(len));
        RTSP_DEBUG("%s\n", loggable(plug, text).c_str());
        long long status = 0;
        const char* p = line + 8;
        const char* end = line + len;
        if (!(len >= 8 && read_decimal(p, end, &status)) || status <= 0 || status > 999)
            status = -1;
        plug->status = static_cast<int32_t>(status);
        if (plug->status != 200) {
            RTSP_ERROR("rtsp_CheckStatusCode: error status code:%d: rtsp:\n%s\n", plug->status,
                       loggable(plug, header_block(plug, from)).c_str());
            return plug->status == 404 ? OV_NOT_FOUND : OV_ERROR;
        }
        return OV_OK;
    }
    return plug->status == 200 ? OV_OK : OV_INVALID_PARAMS;
}

int rtsp_ParseGenericRTSPHeader(RtspPlugin* plug, const char* line, const char* name, int* result)
{
    *result = OV_OK;
    const char* value = line + strlen(name);
    if (*value == ':') ++value;
    const char* crlf = strstr(value, "\r\n");
    const char* end = crlf ? crlf : value + strlen(value);
    if (strcasecmp(name, "CSeq") == 0) {
        long long v = 0;
        if (!read_decimal(value, end, &v) || v != plug->cseq) {
            RTSP_ERROR("rtsp_ParseGenericRTSPHeader: CSeq %s does not match %d\n",
                       std::string(value, static_cast<size_t>(end - value)).c_str(), plug->cseq);
            *result = OV_INVALID_PARAMS;
        }
        return 1;
    }
    if (strcasecmp(name, "Content-Type") == 0) {
        while (value < end && *value == ' ') ++value;
        char* copy = copy_text(value, static_cast<size_t>(end - value));
        if (!copy) {
            RTSP_ERROR("rtsp_ParseGenericRTSPHeader: error allocating memory for content Type!\n");
            *result = OV_NO_MEM;
            return 1;
        }
        zel_free(plug->content_type);
        plug->content_type = copy;
        return 1;
    }
    if (strcasecmp(name, "Content-Length") == 0) {
        long long v = 0;
        if (!read_decimal(value, end, &v) || v < 0 || v > RTSP_MAX_CONTENT_LENGTH) {
            RTSP_ERROR(
                "rtsp_ParseGenericRTSPHeader: refusing Content-Length:%s (at most %d bytes)\n",
                std::string(value, static_cast<size_t>(end - value)).c_str(),
                RTSP_MAX_CONTENT_LENGTH);
            // The body's length is unknown now: nothing behind this reply can be framed.
            plug->content_length = -1;
            *result = OV_INVALID_PARAMS;
            return 1;
        }
        plug->content_length = static_cast<int32_t>(v);
        return 1;
    }
    if (strcasecmp(name, "Session") == 0) {
        if (plug->session) return 0;
        while (value < end && *value == ' ') ++value;
        if (!crlf) {
            *result = OV_INVALID_PARAMS;
            return 1;
        }
        const char* semi =
            static_cast<const char*>(memchr(value, ';', static_cast<size_t>(end - value)));
        const char* id_end = semi ? semi : end;
        if (id_end > value) {
            plug->session = copy_text(value, static_cast<size_t>(id_end - value));
            if (!plug->session) {
                RTSP_ERROR(
                    "rtsp_ParseGenericRTSPHeader: error allocating memory for content Type!\n");
                *result = OV_NO_MEM;
                return 1;
            }
        }
        for (const char* p = semi; p && p < end;) {
            const char* part = p + 1;
            const char* next =
                static_cast<const char*>(memchr(part, ';', static_cast<size_t>(end - part)));
            const char* part_end = next ? next : end;
            const char* eq =
                static_cast<const char*>(memchr(part, '=', static_cast<size_t>(part_end - part)));
            if (eq) {
                const char* key = part;
                while (key < eq && *key == ' ') ++key;
                if (eq - key == 7 && strncasecmp(key, "timeout", 7) == 0) {
                    long long t = 0;
                    if (read_decimal(eq + 1, part_end, &t) && t >= 0 && t <= INT32_MAX)
                        plug->session_timeout = static_cast<int32_t>(t);
                    else
                        RTSP_ERROR("rtsp_ParseGenericRTSPHeader: Session timeout out of range, "
                                   "ignored\n");
                }
            }
            p = next;
        }
        return 1;
    }
    if (strcasecmp(name, "RTP-Info") == 0) {
        while (value < end && *value == ' ') ++value;
        if (!crlf) {
            *result = OV_INVALID_PARAMS;
            return 1;
        }
        int n = 0;
        for (const char* part = value; part < end;) {
            const char* comma =
                static_cast<const char*>(memchr(part, ',', static_cast<size_t>(end - part)));
            const char* part_end = comma ? comma : end;
            const std::string text(part, static_cast<size_t>(part_end - part));
            const char* url = util_stristr(text.c_str(), "url=");
            if (url) {
                if (rtsp_ParseRTPInfo(plug, n, part, part_end) != OV_OK)
                    RTSP_ERROR("RTP-Info: didn't know how to handle url!\n");
                ++n;
            }
            if (!comma) break;
            part = comma + 1;
        }
        return 1;
    }
    if (strcasecmp(name, "Scale") == 0) {
        const std::string text(value, static_cast<size_t>(end - value));
        const double v = atof(text.c_str());
        if (v > INT32_MIN && v < INT32_MAX)
            plug->scale = static_cast<int32_t>(v);
        else
            RTSP_ERROR("rtsp_ParseGenericRTSPHeader: Scale:%s is out of range, ignored\n",
                       text.c_str());
        return 1;
    }
    if (strcasecmp(name, "Range") == 0) {
        if (!plug->take_range) return 0;
        while (value < end && *value == ' ') ++value;
        const std::string text(value, static_cast<size_t>(end - value));
        const char* npt = util_stristr(text.c_str(), "npt=");
        plug->take_range = 0;
        if (!npt) {
            plug->range_start = 0.0;
            plug->range_end = -1.0;
        } else if (!sdp_read_npt_range(npt + 4, &plug->range_start, &plug->range_end)) {
            // Passed over as if it were not there: the clip range stays as it was.
            RTSP_ERROR("rtsp_ParseGenericRTSPHeader: Range:%s is out of range, ignored\n",
                       text.c_str());
            return 0;
        }
        return 1;
    }
    return 0;
}

namespace {

// The unsigned decimal at p, at most limit, up to the part's next ";" or end.
bool rtp_info_number(const char* p, uint32_t limit, uint32_t* out)
{
    const size_t digits = strspn(p, "0123456789");
    if (digits == 0 || digits > 10) return false;
    const char after = p[digits];
    if (after != 0 && after != ';' && after != ',' && after != ' ' && after != '\r') return false;
    const unsigned long long v = strtoull(p, nullptr, 10);
    if (v > limit) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int rtsp_ParseRTPInfo(RtspPlugin* plug, int n, const char* part, const char* part_end)
{
    if (n < 0 || n >= plug->numRTPStreamsSetup) return OV_INVALID_PARAMS;
    const std::string text(part, static_cast<size_t>(part_end - part));
    const char* url = util_stristr(text.c_str(), "url=");
    if (!url) return OV_INVALID_PARAMS;
    char control[RTSP_FIELD_SIZE];
    if (sdp_get_control(plug->content.sdp, n, control, sizeof(control)) != OV_OK || !control[0])
        return OV_OK;
    if (!util_stristr(url + 4, control)) return OV_OK;
    RtpStream* stream = plug->streams[n];
    if (plug->range_set || plug->scale_changed) {
        if (plug->scale_changed) {
            plug->rtp_info_mask |= 1u << (n & 31);
            plug->eof_mask = ~plug->rtp_info_mask;
        }
        plug->cb_flags = CB_CLEAR_DATA;
        RTP_ResetSequence(stream);
    }
    // A value out of its field's range is refused: the stream then goes by its own packets.
    int lrv = OV_OK;
    uint32_t v = 0;
    const char* seq = util_stristr(text.c_str(), "seq=");
    if (seq && rtp_info_number(seq + 4, 0xFFFF, &v))
        lrv = RTP_SetBaseSequence(stream, v);
    else if (seq)
        RTSP_ERROR("RTP-Info: seq of stream %d is not a 16-bit number, ignored\n", n);
    ZEL_ASSERT(lrv == OV_OK);
    const char* rtptime = util_stristr(text.c_str(), "rtptime=");
    if (rtptime && rtp_info_number(rtptime + 8, 0xFFFFFFFFu, &v))
        lrv = RTP_SetBaseTimestamp(stream, v);
    else if (rtptime)
        RTSP_ERROR("RTP-Info: rtptime of stream %d is not a 32-bit number, ignored\n", n);
    ZEL_ASSERT(lrv == OV_OK);
    return OV_OK;
}

int CopyContentData(RtspPlugin* plug)
{
    if (!plug->body_dest) {
        // Headers end before the body is copied; anything else is a bug of the reader.
        return ZEL_ASSERT(plug->body_dest) ? OV_OK : OV_ERROR;
    }
    int n = unread_count(plug);
    if (n > plug->content_left) n = plug->content_left;
    if (n > 0) {
        memcpy(plug->body_dest + (plug->content_length - plug->content_left), unread(plug),
               static_cast<size_t>(n));
        plug->content_left -= n;
        plug->recv_pos += n;
    }
    return OV_OK;
}

int rtsp_handle_interleaved(RtspPlugin* plug)
{
    for (;;) {
        if (plug->frame_len == 0) {
            if (unread_count(plug) > 0 && unread(plug)[0] != '$') {
                plug->in_frame = 0;
                return OV_OK;
            }
            if (unread_count(plug) < 4) return OV_OK;
            const uint8_t* h = plug->recv_buf + plug->recv_pos;
            plug->channel = h[1];
            const uint16_t length = static_cast<uint16_t>((h[2] << 8) | h[3]);
            bool refused = false;
            if (length > 0 && plug->channel < plug->numRTPStreamsSetup * 2 && !plug->closing) {
                RtpStream* stream = plug->streams[plug->channel / 2];
                refused = RTP_AddInterleavedFrame(stream, plug->channel & 1, length) != OV_OK;
                // While media are read each turn, a full stream buffer holds the reading back
                // until the next turn has parsed what it holds; while a reply is awaited (or
                // nothing parses), media must not keep the reply unread: they are dropped. A
                // frame larger than the whole buffer never fits, so it is dropped at once.
                const bool never_fits = stream && length > stream->rtpbuf_size;
                if (refused && !never_fits && plug->streams_active && !plug->awaiting_reply) {
                    plug->in_frame = 0;
                    return OV_OK;
                }
            }
            plug->recv_pos += 4;
            if (length == 0) {
                plug->in_frame = 0;
                continue;
            }
            plug->frame_len = length;
            plug->frame_left = length;
            plug->in_frame = 1;
            plug->skip_frame = 0;
            if (plug->channel >= plug->numRTPStreamsSetup * 2 && !plug->closing) {
                RTSP_ERROR("rtsp_plugin: interleaved frame of %u bytes for channel %u without a "
                           "stream, skipped\n",
                           length, plug->channel);
            } else if (refused) {
                plug->skip_frame = 1;
                if (plug->frames_dropped++ == 0)
                    RTSP_ERROR("rtsp_plugin: interleaved frame of %u bytes for channel %u finds "
                               "its stream's "
                               "buffer full, dropped\n",
                               length, plug->channel);
            }
        }
        int n = unread_count(plug);
        if (n > plug->frame_left) n = plug->frame_left;
        int taken = n;
        if (plug->channel < plug->numRTPStreamsSetup * 2 && n > 0 && !plug->closing &&
            !plug->skip_frame) {
            RtpStream* stream = plug->streams[plug->channel / 2];
            const int rv = RTP_AddInterleavedData(stream, plug->channel & 1,
                                                  plug->recv_buf + plug->recv_pos, &taken);
            if (rv != OV_OK) return rv;
        }
        plug->frame_left = static_cast<uint16_t>(plug->frame_left - taken);
        plug->recv_pos += taken;
        if (plug->frame_left == 0) {
            plug->frame_len = 0;
            plug->in_frame = 0;
        }
        if (unread_count(plug) == 0 || taken < n) return OV_OK;
        compact(plug);
    }
}

void rtsp_response_done(RtspPlugin* plug)
{
    plug->cseq += 1;
    plug->cseq_sent = 0;
    plug->awaiting_reply = 0;
    forget_reply(plug);
}
