// What a peer sends to the RTSP client from the DESCRIBE reply on, through the set-up of
// each stream and the play: the DESCRIBE reply and its SDP, a SETUP reply per stream (each
// stream configured from the SDP: rtpmap, fmtp numbers, buffer targets, transport), the
// PLAY reply with the interleaved media behind it, and the buffering measure over what the
// streams then hold.
//
// Byte 0: bit 0 clear: streams are interleaved (else multicast media stay multicast and
// the rest TCP, as the set-up chooses), bit 1 obey_pbm, bit 2 the first SETUP is awaited
// with a stale CSeq pending; byte 1 the size of the pieces the bytes arrive in. The rest:
// the DESCRIBE reply, a NUL, the SETUP replies one after the other, a NUL, the PLAY reply
// and the media.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "stream_plugin/rtsp/rtsp_sdp.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

int quiet(void*, int, const char*, va_list)
{
    return 0;
}

void ignore(void*, int, int, int, const char*) {}

char* copy(const char* s, size_t n)
{
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    memcpy(out, s, n);
    out[n] = 0;
    return out;
}

// Hands a segment's bytes over piece by piece, as reads of the control connection, until
// done() holds, the reader fails, or nothing more is taken.
template <typename Done>
void feed(RtspPlugin* plug, const uint8_t* data, size_t size, size_t* taken, size_t piece,
          Done done)
{
    size_t& at = *taken;
    for (int idle = 0; idle < 4 && !done();) {
        const int room = plug->recv_capacity - plug->recv_used;
        size_t n = size - at < piece ? size - at : piece;
        if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
        memcpy(plug->recv_buf + plug->recv_used, data + at, n);
        plug->recv_used += static_cast<int>(n);
        at += n;
        const int before = plug->recv_used;
        const int rv = rtsp_handle_received(plug, 0, n > 0);
        for (int i = 0; i < plug->numRTPStreamsSetup; ++i) RTP_HandleData(plug->streams[i]);
        if (rv != 0) return;
        idle = (n == 0 && plug->recv_used == before) ? idle + 1 : 0;
    }
}

void await(RtspPlugin* plug, uint32_t state)
{
    plug->iS = state;
    plug->cseq_sent = 1;
    plug->awaiting_reply = 1;
    plug->complete = 0;
}

// Sets up medium k as the state step does, without sockets.
bool setup_stream(RtspPlugin* plug, int k, int default_trans)
{
    RtpStream* s = static_cast<RtpStream*>(zel_calloc(1, sizeof(RtpStream)));
    const int transport =
        sdp_media_is_multicast(plug->content.sdp, k) ? RTP_TRANSPORT_MULTICAST : default_trans;
    if (RTP_Init(s, transport, RTP_PAYLOAD_FORMAT_OV, 0, 0, 4096, 1024) != 0) {
        zel_free(s);
        return false;
    }
    if (SetupRtpStream(plug, k, transport, s) != 0 || rtsp_add_rtp_stream(plug, s) != 0) {
        RTP_Destroy(s);
        zel_free(s);
        return false;
    }
    return true;
}

void measure(RtspPlugin* plug)
{
    double smallest = 0;
    int ratio_set = 0, all_done = 1;
    for (int i = 0; i < plug->numRTPStreamsSetup; ++i) {
        rtsp_check_buffering(plug, i, &smallest, &ratio_set, &all_done);
        uint16_t percent = 0;
        rtsp_buffer_fill(plug, i, &percent);
    }
    int32_t ms[4];
    rtsp_get_buffer_ms(plug, ms, sizeof(ms));
}

void conversation(uint8_t mode, size_t piece, const uint8_t* data, size_t size)
{
    // The three segments: DESCRIBE reply, SETUP replies, PLAY reply and media.
    const uint8_t* seg[3] = {data, nullptr, nullptr};
    size_t len[3] = {size, 0, 0};
    for (int i = 1; i < 3; ++i) {
        const uint8_t* nul = static_cast<const uint8_t*>(memchr(seg[i - 1], 0, len[i - 1]));
        if (!nul) break;
        seg[i] = nul + 1;
        len[i] = static_cast<size_t>(seg[i - 1] + len[i - 1] - seg[i]);
        len[i - 1] = static_cast<size_t>(nul - seg[i - 1]);
    }

    RtspPlugin* plug = static_cast<RtspPlugin*>(zel_calloc(1, sizeof(RtspPlugin)));
    // Never connected: the set-up only sets its receive buffer.
    zel_net_socket(&plug->sock, ZEL_NET_IPV4, ZEL_NET_STREAM);
    plug->cb = ignore;
    plug->cseq = 2;
    plug->rtsp_buf_size = plug->recv_capacity = 8192;
    plug->recv_buf = static_cast<uint8_t*>(zel_malloc(8192));
    plug->storage_buf_size = plug->video_buf_size = plug->audio_buf_size = 16384;
    plug->network_buf_size = 4096;
    plug->setup_retry_max = 3;
    plug->buffer_milli = 5000;
    plug->rtsp_video_som = 1;
    plug->obey_pbm = (mode >> 1) & 1;
    plug->buffering_type = BUFFER_TYPE_MILLI;
    plug->url_text = copy("rtsp://127.0.0.1/clip", 21);
    plug->mimeType = copy("application/x-key", 17);
    const int default_trans = (mode & 1) ? RTP_TRANSPORT_UDP : RTP_TRANSPORT_TCP;

    size_t at[3] = {0, 0, 0};
    await(plug, RTSP_STATE_DESCRIBE);
    feed(plug, seg[0], len[0], &at[0], piece,
         [&] { return plug->iS == RTSP_STATE_DESCRIBED || !plug->awaiting_reply; });
    if (plug->iS == RTSP_STATE_DESCRIBED && seg[1]) {
        plug->recv_used = plug->recv_pos = 0;
        char* format = nullptr;
        rtsp_build_data_format(plug, 0, &format);
        zel_free(format);
        for (int turns = 0; plug->iS == RTSP_STATE_DESCRIBED &&
                            plug->numRTPStreamsSetup < plug->num_media && turns < 2 * SDP_MAX_MEDIA;
             ++turns) {
            if (!setup_stream(plug, plug->numRTPStreamsSetup, default_trans)) break;
            if (turns == 0 && (mode & 4)) plug->cseq += 1;
            await(plug, RTSP_STATE_SETUP);
            // Each SETUP reply is read from where the one before ended.
            feed(plug, seg[1], len[1], &at[1], piece,
                 [&] { return plug->iS != RTSP_STATE_SETUP || !plug->awaiting_reply; });
        }
    }
    if (plug->iS == RTSP_STATE_SETUP_DONE && seg[2]) {
        plug->recv_used = plug->recv_pos = 0;
        plug->take_range = 1;
        plug->range_set = 1;
        plug->initial_buffering = 1;
        plug->buffering = 1;
        await(plug, RTSP_STATE_PLAY);
        feed(plug, seg[2], len[2], &at[2], piece, [] { return false; });
        measure(plug);
    }
    plug->iS = RTSP_STATE_NONE;
    rtsp_close(plug, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zel_log_set_hook(quiet, nullptr);
    zel_util_set_assert_callback([](void*, const char*, const char*, int) { return 0; }, nullptr);
    rtsp_loglevel = ZELLOG_NONE;
    if (size < 2) return 0;
    conversation(data[0], data[1] ? data[1] : 1, data + 2, size - 2);
    return 0;
}
