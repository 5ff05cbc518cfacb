// Stream set-up: one RTP stream per SDP medium, configured from the SDP, its transport
// opened and confirmed by SETUP, then the output buffer with one stream buffer per medium.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "stream_plugin/rtsp/rtsp_sdp.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

// Skips the payload number up to the first blank, then walks the parameters between semicolons and
// compares the start of each with key, ignoring case. The key carries its own "=". For "97
// rate=25;scale=1" and "scale=", the first pass sees "rate=25", finds no match and moves past the
// semicolon, and the second yields 1. Null arguments, a missing blank and an absent key all return
// 0 with *out unwritten.
int rtsp_read_fmtp_number(const char* fmtp, const char* key, double* out)
{
    if (!fmtp || !key || !out) return 0;
    const char* params = strchr(fmtp, ' ');
    if (!params) return 0;
    const size_t klen = strlen(key);
    for (const char* p = params + 1; *p;) {
        const char* semi = strchr(p, ';');
        const char* end = semi ? semi : p + strlen(p);
        // The strict comparison skips a key with nothing behind it, so "rate=" counts as absent
        // and the search goes on.
        if (static_cast<size_t>(end - p) > klen && strncasecmp(p, key, klen) == 0) {
            const std::string text(p + klen,
                                   static_cast<size_t>(end - p - static_cast<long>(klen)));
            char* stop = nullptr;
            const double v = strtod(text.c_str(), &stop);
            // strtod also accepts "inf" and "nan", hence the finite test. Text behind a number is
            // tolerated: "25x" reads as 25. The first parameter that matches decides, so a bad
            // value ends the search even if the key occurs again later.
            if (stop == text.c_str() || !std::isfinite(v)) {
                RTSP_ERROR("rtsp_plugin: fmtp %s%s is not a number, ignored\n", key, text.c_str());
                return 0;
            }
            *out = v;
            return 1;
        }
        if (!semi) break;
        p = semi + 1;
    }
    return 0;
}

namespace {

// The fmtp number key when it lies within [lo, hi]; 0 (*out untouched) when it is absent or
// unusable, so that the stream goes on as without it.
int fmtp_number_within(const char* fmtp, const char* key, double lo, double hi, double* out)
{
    double v = 0;
    if (!rtsp_read_fmtp_number(fmtp, key, &v)) return 0;
    if (!(v >= lo && v <= hi)) {
        RTSP_ERROR("rtsp_plugin: fmtp %s%g is outside %g to %g, ignored\n", key, v, lo, hi);
        return 0;
    }
    *out = v;
    return 1;
}

// Bounds of what the fmtp may say: a frame lasts at most an hour, and the clock rate is
// that of a real medium.
constexpr double kMaxFmtpRate = 1e9;
constexpr double kMaxFrameSeconds = 3600.0;
constexpr float kMaxClockRate = 1e9f;

} // namespace

// Appends stream, after which the list holds the pointer that later steps use. The old list is
// replaced only once the allocation has succeeded, so on OV_NO_MEM plug is unchanged and the
// caller must still release the stream.
int rtsp_add_rtp_stream(RtspPlugin* plug, RtpStream* stream)
{
    RtpStream** grown = static_cast<RtpStream**>(zel_realloc(
        plug->streams, static_cast<uint32_t>(sizeof(RtpStream*) * (plug->numRTPStreamsSetup + 1))));
    if (!grown) return OV_NO_MEM;
    plug->streams = grown;
    plug->streams[plug->numRTPStreamsSetup++] = stream;
    return OV_OK;
}

// Takes the last stream off the list without releasing it. The caller has to fetch the pointer
// beforehand, because the slot is cleared here.
int rtsp_remove_rtp_stream(RtspPlugin* plug)
{
    if (plug->numRTPStreamsSetup < 1) return OV_INVALID_PARAMS;
    plug->streams[--plug->numRTPStreamsSetup] = nullptr;
    return OV_OK;
}

// Configures a stream for medium k before it is opened or listed, and stops at the first error. It
// releases its own temporary strings, while the stream itself stays with the caller, who destroys
// it on failure. It must run while numRTPStreamsSetup still equals k, since the buffer targets
// chosen at the end are stored at that count.
int SetupRtpStream(RtspPlugin* plug, int k, int transport, RtpStream* stream)
{
    const char* sdp = plug->content.sdp;
    int rv = RTP_SetTimeout(stream, plug->rtp_timeout);
    if (rv != OV_OK) return rv;

    char* rtpmap = nullptr;
    rv = sdp_get_attribute(sdp, k, "rtpmap:", &rtpmap);
    if (rv != OV_OK) return rv;
    rv = RTP_SetRtpmap(stream, rtpmap);
    // Freed before the result is looked at, so the error return below leaks nothing.
    zel_free(rtpmap);
    if (!ZEL_ASSERT(!rv)) return rv;

    if (stream->payloadFormat == RTP_PAYLOAD_FORMAT_OV) {
        char* fmtp = nullptr;
        rv = sdp_get_attribute(sdp, k, "fmtp:", &fmtp);
        // Without an fmtp line the stream has no frame timing of its own.
        if (rv == OV_NO_MEM) return rv;
        // fmtp may still be null here. The reader then returns 0 and these defaults stand.
        double rate = 0, scale = 0, blockalign = 0;
        fmtp_number_within(fmtp, "rate=", 0, kMaxFmtpRate, &rate);
        fmtp_number_within(fmtp, "scale=", 0, kMaxFmtpRate, &scale);
        // The upper bound keeps the later cast to int32_t within range.
        fmtp_number_within(fmtp, "blockalign=", 0, INT32_MAX, &blockalign);
        zel_free(fmtp);
        const float clock = stream->rtpmap.clockrate;
        // Written as a negated range so that a NaN clock rate is refused as well.
        if (!(clock > 0 && clock <= kMaxClockRate)) {
            RTSP_ERROR("rtsp_plugin: stream %d: rtpmap clock rate %g is unusable\n", k,
                       static_cast<double>(clock));
            return OV_ERROR;
        }
        // A frame lasts scale / rate seconds, or scale seconds when no rate is given. With
        // rate=30000, scale=1001 and a 90000 Hz clock that is about 0.0334 s, passed on below as
        // 3003 clock ticks. A tiny rate can drive the quotient to infinity, which the limit below
        // also catches.
        const double seconds = rate != 0 ? scale / rate : scale;
        if (seconds > kMaxFrameSeconds) {
            RTSP_ERROR("rtsp_plugin: stream %d: fmtp frames of %g s, ignored\n", k, seconds);
            // Clearing both sends the code to the branch without a division, where the frame
            // duration becomes 0. The block alignment is still passed on.
            rate = 0;
            scale = 0;
        }
        if (rate != 0)
            rv = RTP_SetFrameRate(stream, clock, static_cast<float>(scale / rate * clock),
                                  static_cast<int32_t>(blockalign));
        else
            rv = RTP_SetFrameRate(stream, clock, static_cast<float>(clock * scale),
                                  static_cast<int32_t>(blockalign));
        if (rv != OV_OK) return rv;
    }

    if (transport == RTP_TRANSPORT_MULTICAST) {
        char* address = nullptr;
        uint16_t port = 0;
        rv = sdp_get_multicast_address(sdp, k, &address, &port);
        if (rv == OV_OK) rv = RTP_SetMulticastAddress(stream, address, port);
        zel_free(address);
        if (!ZEL_ASSERT(rv == OV_OK)) return rv;
    } else if (transport == RTP_TRANSPORT_TCP) {
        // Each medium takes an even channel and leaves the odd one after it free: medium 0 gets 0,
        // medium 3 gets 6. With at most SDP_MAX_MEDIA media the highest is 62, which fits int8_t.
        rv = RTP_SetInterleavedNumber(stream, static_cast<int8_t>(2 * k));
        if (!ZEL_ASSERT(rv == OV_OK)) return rv;
    }

    char name[RTSP_FIELD_SIZE];
    rv = sdp_get_media_name(sdp, k, name, sizeof(name));
    if (rv != OV_OK) return rv;
    // The text after "m=" goes on with port, protocol and formats. Cutting "video 0 RTP/AVP 96" at
    // the first blank leaves "video" as the media type.
    char* blank = strchr(name, ' ');
    if (blank) *blank = 0;
    rv = RTP_SetMediaType(stream, name);
    if (rv != OV_OK) return rv;
    rv = RTP_SetVideoStartOnMarker(stream,
                                   strncasecmp(name, "video", 5) == 0 ? plug->rtsp_video_som : 0);
    if (rv != OV_OK) return rv;
    return rtsp_choose_buffer_targets(plug, k);
}

// Sets up one medium per call. The number of listed streams is also the index of the next medium,
// so streams[k] belongs to medium k. ParseSetupResponse puts the state back to
// RTSP_STATE_DESCRIBED while media remain, or when the last one has to be tried again. Until the
// stream is listed, every failure here must release it.
int rtsp_setup_next_stream(RtspPlugin* plug)
{
    const char* sdp = plug->content.sdp;
    RTSP_DEBUG("total number of streams:%d\n", plug->num_media);
    // Each look-up walks the SDP: the listing is made only when it is logged.
    for (int i = 0; i < plug->num_media && rtsp_loglevel.load() >= ZELLOG_DEBUG; ++i) {
        char control[RTSP_FIELD_SIZE];
        if (sdp_get_control(sdp, i, control, sizeof(control)) != OV_OK) control[0] = 0;
        RTSP_DEBUG("stream:%d  a=control:%s RTP:%d UDP:%d multicast:%d\n", i, control,
                   sdp_media_is_rtp(sdp, i), sdp_media_is_udp(sdp, i),
                   sdp_media_is_multicast(sdp, i));
    }
    // Nothing left to set up counts as success, and no request is sent.
    if (plug->num_media == 0 || plug->numRTPStreamsSetup >= plug->num_media) return OV_OK;
    const int k = plug->numRTPStreamsSetup;
    RtpStream* stream = static_cast<RtpStream*>(zel_calloc(1, sizeof(RtpStream)));
    if (!stream) {
        RTSP_ERROR("RTSP HandleRTSPState: error allocating memory for RTP stream!\n");
        return OV_NO_MEM;
    }
    // A medium the SDP marks as multicast overrides the configured default transport.
    const int transport =
        sdp_media_is_multicast(sdp, k) ? RTP_TRANSPORT_MULTICAST : plug->default_trans;
    int rv = RTP_Init(stream, transport, RTP_PAYLOAD_FORMAT_OV,
                      static_cast<uint16_t>(plug->client_port), 0, plug->network_buf_size, 0);
    // A stream whose initialisation failed is only freed; RTP_Destroy is kept for failures after
    // this point.
    if (rv != OV_OK) {
        zel_free(stream);
        return rv;
    }
    rv = SetupRtpStream(plug, k, transport, stream);
    // Media and reports are taken from and sent to the server this connection reaches.
    if (rv == OV_OK) rv = RTP_SetServerAddress(stream, &plug->sock.remote);
    if (rv != OV_OK) {
        RTSP_ERROR("RTSP SetupRtpStream: rv:%d\n", rv);
    } else {
        rv = RTP_Open(stream);
        if (rv != OV_OK) RTSP_ERROR("RTSP HandleRTSPState: error opening RTP stream! rv:%d\n", rv);
    }
    if (rv == OV_OK) {
        // Listed before the request goes out, because the handlers of the reply find the stream
        // through plug->streams.
        rv = rtsp_add_rtp_stream(plug, stream);
        if (rv != OV_OK) RTSP_ERROR("RTSP HandleRTSPState: error adding RTP stream! rv:%d\n", rv);
    }
    if (rv != OV_OK) {
        // Not listed, so rtsp_close would never release it.
        RTP_Destroy(stream);
        zel_free(stream);
        plug->play_pending = 0;
        return rv;
    }
    rv = rtsp_SendSetupRequest(plug, k);
    // The stream is already listed at this point, so it is left in place for rtsp_close instead of
    // being released here.
    if (rv != OV_OK) {
        RTSP_ERROR("RTSP HandleRTSPState: error sending SETUP request for RTP stream! rv:%d\n", rv);
        // The play has failed: later turns must not set up the other streams and play without this one.
        plug->play_pending = 0;
    }
    return rv;
}

// Applies the ssrc, server_port and interleaved fields of a SETUP reply to stream i. The fields
// are searched for independently, so their order does not matter and an absent one changes
// nothing.
int ParseSetupTransportHeader(RtspPlugin* plug, int i, const char* value)
{
    if (i < 0 || i >= plug->numRTPStreamsSetup || !value) return OV_INVALID_PARAMS;
    RtpStream* stream = plug->streams[i];
    const char* crlf = strstr(value, "\r\n");
    // value may run on into the headers that follow. The copy ends at CR LF so that a field name
    // further down cannot match.
    const std::string line(value, crlf ? static_cast<size_t>(crlf - value) : strlen(value));
    const char* text = line.c_str();
    const char* ssrc = util_stristr(text, "ssrc=");
    if (ssrc) {
        // The standard writes the field in hexadecimal, servers of our own format in
        // decimal: a packet may carry either reading.
        const char* digits = ssrc + 5;
        const size_t n = strspn(digits, "0123456789abcdefABCDEF");
        // Up to ten decimal digits fit if the value stays within 32 bits, and up to eight
        // hexadecimal digits always do. "12345678" passes both tests: 12345678 becomes the main
        // reading and 0x12345678 the other. "1A2B3C4D" is hexadecimal only, and "4294967295" is
        // decimal only because it has ten digits.
        const bool decimal = n > 0 && n <= 10 && strspn(digits, "0123456789") == n &&
                             strtoull(digits, nullptr, 10) <= 0xFFFFFFFFull;
        const bool hex = n > 0 && n <= 8;
        const uint32_t hex_value = hex ? static_cast<uint32_t>(strtoul(digits, nullptr, 16)) : 0;
        const uint32_t v =
            decimal ? static_cast<uint32_t>(strtoul(digits, nullptr, 10)) : hex_value;
        RTP_SetSSRC(stream, v);
        if (hex) RTP_SetOtherSSRC(stream, hex_value);
        // Each stream has a source of its own, as servers give them; the first is kept.
        if (!plug->ssrc) plug->ssrc = v;
    }
    const char* server_port = util_stristr(text, "server_port=");
    if (server_port) {
        char* end = nullptr;
        const long rtp = strtol(server_port + 12, &end, 10);
        // -1 stands for no second port. "server_port=5000-5001" sets both ports, while
        // "server_port=5000" leaves server_rtcp_port as it was.
        long rtcp = -1;
        if (end && *end == '-') rtcp = strtol(end + 1, nullptr, 10);
        // The pair is judged as a whole: one port out of range discards both.
        if (rtp < 0 || rtp > 65535 || rtcp < -1 || rtcp > 65535) {
            RTSP_ERROR("ParseSetupTransportHeader: server_port out of range, ignored\n");
        } else {
            stream->server_rtp_port = static_cast<int32_t>(rtp);
            if (rtcp >= 0) stream->server_rtcp_port = static_cast<int32_t>(rtcp);
        }
    }
    const char* interleaved = util_stristr(text, "interleaved=");
    if (interleaved) {
        // The stream keeps its own channels whatever the reply names; a number that is no
        // channel at all is passed over.
        const long named = strtol(interleaved + 12, nullptr, 10);
        int num = static_cast<int>(named);
        // Checked as a long, before the number is narrowed to int8_t. A refused number falls back
        // to the channel the stream already has.
        if (named < 0 || named > 127) {
            RTSP_ERROR("ParseSetupTransportHeader: interleaved=%ld is no channel, ignored\n",
                       named);
            num = stream->rtp_channel;
        }
        const int rv = RTP_SetInterleavedNumber(stream, static_cast<int8_t>(num));
        if (rv != OV_OK) {
            RTSP_ERROR("ParseSetupTransportHeader: error RTP_SetInterleavedNumber rv:%d num:%d\n",
                       rv, num);
            return rv;
        }
        // Set even when the number was refused, since the field itself shows that media share this
        // connection. ParseSetupResponse reads it to enlarge the receive buffers.
        plug->interleaved = 1;
    }
    return OV_OK;
}

// Decides what follows a SETUP reply. A refusal drops the newest stream and returns to
// RTSP_STATE_DESCRIBED, so the same medium is tried again on other ports. A success returns there
// too while media remain. After the last one the output buffer is created and the state becomes
// RTSP_STATE_SETUP_DONE.
int ParseSetupResponse(RtspPlugin* plug)
{
    const int status = plug->status;
    if (status != 200) {
        const int stream_to_clean_up = plug->numRTPStreamsSetup - 1;
        if (!ZEL_ASSERT(stream_to_clean_up >= 0)) return OV_ERROR;
        plug->setup_retry_count += 1;
        // With setup_retry_max at 3, three refusals are retried and the fourth gives up. A
        // successful reply does not reset the count here, so refusals of different media add up.
        if (plug->setup_retry_count > plug->setup_retry_max) {
            ZEL_ASSERT(plug->setup_retry_count <= plug->setup_retry_max);
            RTSP_ERROR("ParseSetupResonse: SETUP (%u) retry_count (%d) > max (%d), giving up.\n",
                       static_cast<unsigned>(status), plug->setup_retry_count,
                       plug->setup_retry_max);
            return OV_ERROR;
        }
        // Fetched before rtsp_remove_rtp_stream clears the slot. The port must likewise be read
        // before RTP_Destroy. The next attempt starts 4 above it, for example at 5004 after 5000.
        RtpStream* stream = plug->streams[stream_to_clean_up];
        plug->client_port = RTP_GetClientPort(stream) + 4;
        rtsp_response_done(plug);
        int rv = rtsp_remove_rtp_stream(plug);
        ZEL_ASSERT(!rv);
        RTP_Destroy(stream);
        zel_free(stream);
        RTSP_DEBUG("ParseSetupResponse: SETUP failed (%u) retrying. (%d / %d) retries.\n",
                   static_cast<unsigned>(status), plug->setup_retry_count, plug->setup_retry_max);
        plug->iS = RTSP_STATE_DESCRIBED;
        return OV_OK;
    }
    rtsp_response_done(plug);
    if (plug->numRTPStreamsSetup < plug->num_media) {
        plug->iS = RTSP_STATE_DESCRIBED;
        return OV_OK;
    }
    // Waits for the last medium because the buffer is created for a fixed number of streams, with
    // sizes that depend on their media types.
    int rv = CreateOutputBuffer(plug);
    if (rv != OV_OK) return rv;
    if (plug->interleaved) {
        int size = RTSP_INTERLEAVED_BUF_SIZE;
        rv = zel_net_rcvbuf(&plug->sock, 1, &size);
        if (!ZEL_ASSERT(!rv)) {
            RTSP_ERROR("rtsp_plugin: error setting recv buf size to:%d, rv:%d %s\n",
                       RTSP_INTERLEAVED_BUF_SIZE, rv, zel_net_error_name(nullptr));
            return rv;
        }
        // The buffer is only ever enlarged here, and a failed resize does not fail the set-up:
        // only the debug line is missing.
        if (RTSP_INTERLEAVED_BUF_SIZE > plug->recv_capacity &&
            rtsp_resize_recv_buf(plug, RTSP_INTERLEAVED_BUF_SIZE) == OV_OK)
            RTSP_DEBUG("rtsp_plugin: rtsp buffer resized to %d bytes for interleaved mode\n",
                       RTSP_INTERLEAVED_BUF_SIZE);
    }
    plug->iS = RTSP_STATE_SETUP_DONE;
    return OV_OK;
}

// Creates one buffer with a part for each listed stream, sized by media type, and ties stream i to
// part i. The index must stay the same in sizes, plug->streams and RTP_SetOutputBuffer.
int CreateOutputBuffer(RtspPlugin* plug)
{
    const int n = plug->numRTPStreamsSetup;
    if (n < 1) return OV_INVALID_PARAMS;
    // A size of 0 means none was set for that type, and the general storage size is used.
    const int video = plug->video_buf_size ? plug->video_buf_size : plug->storage_buf_size;
    const int audio = plug->audio_buf_size ? plug->audio_buf_size : plug->storage_buf_size;
    int* sizes = static_cast<int*>(zel_malloc(static_cast<uint32_t>(sizeof(int) * n)));
    if (!sizes) {
        RTSP_ERROR("rtsp_plugin: CreateOutputBuffer, could not allocate %d bytes\n",
                   static_cast<int>(sizeof(int) * n));
        return OV_NO_MEM;
    }
    for (int i = 0; i < n; ++i) {
        const char* type = RTP_GetMediaType(plug->streams[i]);
        if (type && strncasecmp(type, "video", 5) == 0)
            sizes[i] = video;
        else if (type && strncasecmp(type, "audio", 5) == 0)
            sizes[i] = audio;
        else
            sizes[i] = plug->storage_buf_size;
    }
    int rv = zel_buffer_create(&plug->buffer, n, sizes);
    zel_free(sizes);
    if (rv != OV_OK) {
        RTSP_ERROR("rtsp_plugin: CreateOutputBuffer, error creating zel_buffer. num:%d, rv:%d\n", n,
                   rv);
        return rv;
    }
    for (int i = 0; i < n && rv == OV_OK; ++i)
        rv = RTP_SetOutputBuffer(plug->streams[i], plug->buffer, i);
    return rv;
}

// Stores the pair at index numRTPStreamsSetup, so it has to be called before rtsp_add_rtp_stream
// raises that count.
int rtsp_add_buffer_targets(RtspPlugin* plug, uint32_t prebuffer, uint32_t rebuffer)
{
    if (!ZEL_ASSERT(plug)) return OV_INVALID_PARAMS;
    const int n = plug->numRTPStreamsSetup;
    // One pair per stream in stream order: a retried set-up replaces the pair of its medium.
    rtsp_buffer_target* list = static_cast<rtsp_buffer_target*>(
        zel_realloc(plug->targets, static_cast<uint32_t>(sizeof(rtsp_buffer_target) * (n + 1))));
    if (!ZEL_ASSERT(list)) return OV_NO_MEM;
    plug->targets = list;
    list[n].prebuffer = prebuffer;
    list[n].rebuffer = rebuffer;
    return OV_OK;
}

// All streams share one buffering type. Byte targets hold only while obey_pbm is set, the type is
// not yet milliseconds and every stream so far names both numbers. Otherwise this stream and all
// later ones use buffer_milli.
int rtsp_choose_buffer_targets(RtspPlugin* plug, int k)
{
    char* fmtp = nullptr;
    // The result can be ignored: a null fmtp makes both numbers count as absent, which selects
    // milliseconds.
    sdp_get_attribute(plug->content.sdp, k, "fmtp:", &fmtp);
    double pre = 0, re = 0;
    const int have_pre = fmtp_number_within(fmtp, "prebuffer=", 0, UINT32_MAX, &pre);
    const int have_re = fmtp_number_within(fmtp, "rebuffer=", 0, UINT32_MAX, &re);
    zel_free(fmtp);
    if (have_pre) RTSP_DEBUG("rtsp_prebuffer= %u\n", static_cast<uint32_t>(pre));
    if (have_re) RTSP_DEBUG("rtsp_rebuffer= %u\n", static_cast<uint32_t>(re));
    if (!plug->obey_pbm || plug->buffering_type == BUFFER_TYPE_MILLI || !have_pre || !have_re) {
        // Earlier streams may already hold byte targets, which would be misread once the type
        // changes. If streams 0 and 1 gave both numbers and stream 2 lacks one, entries 0 and 1
        // are rewritten to buffer_milli here and the call below adds entry 2.
        if (plug->buffering_type == BUFFER_TYPE_BYTES) {
            for (int i = 0; i < k; ++i) {
                plug->targets[i].prebuffer = static_cast<uint32_t>(plug->buffer_milli);
                plug->targets[i].rebuffer = static_cast<uint32_t>(plug->buffer_milli);
            }
            RTSP_INFO("rtsp_plugin: prebuffer/rebuffer unavailable for stream:%d, disabling obey "
                      "buffer model\n",
                      k);
            plug->obey_pbm = 0;
        }
        plug->buffering_type = BUFFER_TYPE_MILLI;
        return rtsp_add_buffer_targets(plug, static_cast<uint32_t>(plug->buffer_milli),
                                       static_cast<uint32_t>(plug->buffer_milli));
    }
    uint32_t p = pre > 0 ? static_cast<uint32_t>(pre) : 1;
    uint32_t r = re > 0 ? static_cast<uint32_t>(re) : 1;
    // Records that byte targets are now in the list, which tells a later stream without them to
    // rewrite the earlier entries.
    plug->buffering_type = BUFFER_TYPE_BYTES;
    return rtsp_add_buffer_targets(plug, p, r);
}
