// Arbitrary bytes for the RTSP reply reader (as replies and interleaved frames arriving in
// pieces, in any request state, with the streams reading what they are handed) and for the
// SDP reader and the data-format builder.
//
// Byte 0: bit 0 clear: the rest is an SDP; set: reply reader, with bits 1-3 choosing the
// request awaited, bit 4 interleaved, and byte 1 the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "stream_plugin/rtsp/rtsp_sdp.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

// A well-formed description with one video and one audio medium, used as the background for the
// reply reader; its two media match the num_media set there.
const char kSdp[] = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 X-MQ62/90000\r\na=fmtp:96 "
                    "width=320;rate=25;scale=1\r\n"
                    "a=control:trackID=1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 xac/44100\r\n"
                    "a=fmtp:97 formattag=1280;channels=2\r\na=control:trackID=2\r\n";

int quiet(void*, int, const char*, va_list)
{
    return 0;
}

void ignore(void*, int, int, int, const char*) {}

// Takes a length because fuzz input has no terminator, and adds one. A 0 byte inside the input
// still ends the text early for string functions.
char* copy(const char* s, size_t n)
{
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    memcpy(out, s, n);
    out[n] = 0;
    return out;
}

// Parses the input as an SDP, builds a data format from the result, then asks the single-field
// readers about each medium. The parse result is not checked, so the later steps also run on a
// rejected SDP.
void fuzz_sdp(const uint8_t* data, size_t size)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(zel_calloc(1, sizeof(RtspPlugin)));
    plug->content.sdp = copy(reinterpret_cast<const char*>(data), size);
    rtsp_ParseDescribeSdp(plug);
    char* format = nullptr;
    rtsp_build_data_format(plug, 0, &format);
    zel_free(format);
    const char* sdp = plug->content.sdp;
    // Index -1 names no medium and goes only to sdp_get_control; the other readers get indexes
    // from 0 up. At most 16 media are visited.
    for (int i = -1; i < plug->num_media && i < 16; ++i) {
        char field[RTSP_FIELD_SIZE];
        sdp_get_control(sdp, i, field, sizeof(field));
        if (i >= 0) {
            sdp_get_media_name(sdp, i, field, sizeof(field));
            sdp_media_is_rtp(sdp, i);
            sdp_media_is_udp(sdp, i);
            sdp_media_is_multicast(sdp, i);
            char* address = nullptr;
            uint16_t port = 0;
            sdp_get_multicast_address(sdp, i, &address, &port);
            zel_free(address);
        }
    }
    rtsp_close(plug, nullptr, nullptr);
}

// Builds a plugin by hand as if a request were already sent, then copies the input into its
// receive buffer in pieces and calls the reader after each one.
void fuzz_replies(uint8_t mode, size_t piece, const uint8_t* data, size_t size)
{
    // Indexed by three bits of the mode, so it needs eight entries. Mode 0x07 gives (7 >> 1) & 7 =
    // 3, the PLAY state, without interleaving.
    static const uint32_t states[8] = {
        RTSP_STATE_OPTIONS, RTSP_STATE_DESCRIBE, RTSP_STATE_SETUP,   RTSP_STATE_PLAY,
        RTSP_STATE_PAUSE,   RTSP_STATE_TEARDOWN, RTSP_STATE_PLAYING, 0};
    RtspPlugin* plug = static_cast<RtspPlugin*>(zel_calloc(1, sizeof(RtspPlugin)));
    plug->cb = ignore;
    plug->cseq = 1;
    plug->take_range = 1;
    plug->rtsp_buf_size = 2048;
    // Must equal the size allocated for recv_buf below, because the copy loop works out its free
    // room from it.
    plug->recv_capacity = 2048;
    plug->storage_buf_size = 4096;
    plug->video_buf_size = 4096;
    plug->audio_buf_size = 4096;
    plug->setup_retry_max = 3;
    plug->recv_buf = static_cast<uint8_t*>(zel_malloc(2048));
    plug->url_text = copy("rtsp://h/c", 10);
    plug->mimeType = copy("application/x-key", 17);
    plug->content.sdp = copy(kSdp, sizeof(kSdp) - 1);
    plug->num_media = 2;
    plug->iS = states[(mode >> 1) & 7];
    plug->awaiting_reply = 1;
    plug->interleaved = (mode >> 4) & 1;
    const int transport = plug->interleaved ? RTP_TRANSPORT_TCP : RTP_TRANSPORT_UDP;
    // While a SETUP reply is awaited only the first medium has a stream; in the other states both
    // do.
    const int streams = plug->iS == RTSP_STATE_SETUP ? 1 : 2;
    for (int i = 0; i < streams; ++i) {
        RtpStream* s = static_cast<RtpStream*>(zel_calloc(1, sizeof(RtpStream)));
        RTP_Init(s, transport, RTP_PAYLOAD_FORMAT_OV, 0, 0, 512, 256);
        rtsp_add_rtp_stream(plug, s);
    }
    size_t at = 0;
    int idle = 0;
    while (idle < 4) {
        // Takes the smallest of the piece size, the input left and the free room. With a full
        // buffer n is 0, and the reader must consume something before more can be copied.
        const int room = plug->recv_capacity - plug->recv_used;
        size_t n = size - at < piece ? size - at : piece;
        if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
        memcpy(plug->recv_buf + plug->recv_used, data + at, n);
        plug->recv_used += static_cast<int>(n);
        at += n;
        const int before = plug->recv_used;
        // The result is ignored, so the reader is also driven on after it reports an error.
        rtsp_handle_received(plug, 0, n > 0);
        // The streams let go of what they were handed, as update turns do.
        for (int i = 0; i < plug->numRTPStreamsSetup; ++i) RTP_HandleData(plug->streams[i]);
        // A turn is idle when no bytes came in and the reader left recv_used as it was. Four in a
        // row end the loop, which lets buffered data be worked off after the input runs out, yet
        // stops a reader that waits for more.
        idle = (n == 0 && plug->recv_used == before) ? idle + 1 : 0;
    }
    rtsp_close(plug, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zel_log_set_hook(quiet, nullptr);
    zel_util_set_assert_callback([](void*, const char*, const char*, int) { return 0; }, nullptr);
    rtsp_loglevel = ZELLOG_NONE;
    // The reply branch reads byte 1 and starts its data at byte 2, so two bytes are the least it
    // can work with.
    if (size < 2) return 0;
    // The SDP text starts at byte 1. For replies byte 1 is the piece size, and 0 becomes 1 because
    // empty pieces would never deliver any input.
    if (!(data[0] & 1))
        fuzz_sdp(data + 1, size - 1);
    else
        fuzz_replies(data[0], data[1] ? data[1] : 1, data + 2, size - 2);
    return 0;
}
