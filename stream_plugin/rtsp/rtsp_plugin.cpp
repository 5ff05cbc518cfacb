// The plugin as the core sees it: the descriptor, open and close, the requests, the turn
// of update with its state step and completion rules, options and parameters.
#include "stream_plugin/rtsp/rtsp_plugin.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "stream_plugin/rtsp/rtsp_sdp.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

// Runs an RTSP session as a state machine that the core drives by polling. Open connects and sends
// OPTIONS, and the later requests send a message or leave a note such as play_pending. Repeated
// calls of rtsp_update then read replies, send what is due next, move media into the shared buffer
// and report buffering. State lives in the RtspPlugin record that rtsp_open allocates and
// rtsp_close frees, while the log level is shared by all instances. Completions go to the callback
// given to open; the one passed with a later request serves its immediate answers. Once end_error
// is set, the entry points stop talking to the server and answer from the stored result.
std::atomic<int> rtsp_loglevel{ZELLOG_DEBUG};

namespace {

// One static table serves every instance, so it holds no session state. The designated
// initializers have to follow the order in which ov_stream_plugin declares its members, and a
// member not named here is zero.
ov_stream_plugin rtsp_plugin_descriptor = {
    .stream_format = "rtsp|rtsp&|rtsp",
    .open = rtsp_open,
    .close = rtsp_close,
    .stop = rtsp_stop,
    .play = rtsp_play,
    .pause = rtsp_pause,
    .ff = rtsp_ff,
    .rw = rtsp_rw,
    .update = rtsp_update,
    .get_data_format = rtsp_get_data_format,
    .get_output_buffers = rtsp_get_output_buffers,
    .get_param = rtsp_get_param,
    .set_param = rtsp_set_param,
};

// response_timer covers a user request as a whole, which may take several exchanges with the
// server; update_turn compares it with rtsp_timeout. The separate request_timer covers a single
// message.
void restart_response_timer(RtspPlugin* plug)
{
    timer_start(&plug->response_timer, 0);
}

// Frees everything the instance holds, the record included.
void free_instance(RtspPlugin* plug)
{
    // A failed open comes here too, with the count still 0 and the stream array null, so the loop
    // must not touch the array outside the count. A slot inside the count may also be null and is
    // passed over.
    for (int i = 0; i < plug->numRTPStreamsSetup; ++i) {
        if (!plug->streams[i]) continue;
        RTP_Dump(plug->streams[i]);
        RTP_Destroy(plug->streams[i]);
        zel_free(plug->streams[i]);
    }
    free_url(&plug->url);
    zel_buffer_destroy(plug->buffer);
    // An open that failed before its socket was created leaves state at 0, and then there is
    // nothing to close.
    if (plug->sock.state) zel_net_close(&plug->sock);
    zel_free(plug->mimeType);
    zel_free(plug->authFile);
    zel_free(plug->pContentData);
    zel_free(plug->encryptionData);
    zel_free(plug->clipinfo_streams);
    zel_free(plug->session);
    zel_free(plug->streams);
    zel_free(plug->content.sdp);
    zel_free(plug->content_type);
    zel_free(plug->targets);
    zel_free(plug->recv_buf);
    zel_free(plug->url_text);
    // The record goes last, because every line above reads its pointers through it.
    zel_free(plug);
}

// Measures a text "as if the capacity were unbounded" and copies what fits.
int answer_text(const char* text, void* value, int* size)
{
    // The size includes the terminator: a text of 3 characters needs 4 bytes.
    const int needed = static_cast<int>(strlen(text)) + 1;
    // A null value or a capacity below 1 is a question about the size, not an error. The caller
    // can ask first, allocate, and call again.
    if (!value || *size < 1) {
        *size = needed;
        return OV_OK;
    }
    const int written = util_snprintf(static_cast<char*>(value), *size, "%s", text);
    *size = written + 1;
    return OV_OK;
}

// Ends the play on a stream error with the sentence the user gets. After a loss the media
// already buffered play out first: each stream gets its end entry and the error follows
// the player's next request (its stop at the end) or its own end.
int end_play(RtspPlugin* plug, int rv, const char* sentence, bool buffered_plays)
{
    // A non-empty end_error is the mark that the play has ended. rtsp_update and answer_after_end
    // test its first character, so every call needs a sentence with text in it.
    util_snprintf(plug->end_error, sizeof(plug->end_error), "%s", sentence);
    // A zero or positive rv would read as success later on, so OV_ERROR takes its place.
    plug->end_rv = rv < 0 ? rv : OV_ERROR;
    RTSP_ERROR("rtsp_plugin: the play ends: %s (rv:%d)\n", sentence, rv);
    // Playing out what is buffered needs a stream that was really running: with a reply
    // outstanding, no buffer, or any state but PLAYING, the error is returned at once.
    if (!buffered_plays || !plug->buffer || plug->awaiting_reply || plug->iS != RTSP_STATE_PLAYING)
        return plug->end_rv;
    bool held = false;
    // One entry in one stream is enough to make the play-out worthwhile.
    for (int i = 0; i < plug->numRTPStreamsSetup; ++i)
        held = held || zel_buffer_entry_count(plug->buffer, i) > 0;
    if (!held) return plug->end_rv;
    for (int i = 0; i < plug->numRTPStreamsSetup; ++i) {
        zel_buffer_discard_last(plug->buffer, i);
        // An end entry is a header in meta_data without payload, hence msize for the header alone
        // and size 0. If a stream cannot take its entry, the error is returned immediately and
        // draining stays 0, even when earlier streams already got theirs.
        zel_buffer_entry e{};
        e.msize = OV_ENTRY_HEADER_SIZE;
        if (zel_buffer_get_write_buffer(plug->buffer, i, &e) != OV_OK) return plug->end_rv;
        write_entry_header(e.meta_data, OV_ENTRY_EOF, 0, nullptr, 0);
        e.size = 0;
        if (zel_buffer_commit(plug->buffer, i, &e, 1) != OV_OK) return plug->end_rv;
    }
    // Set only after each stream has its end entry. From here rtsp_update returns OV_OK until a
    // request sets draining_done, and end_rv after that.
    plug->draining = 1;
    // Nothing more will come: the player starts on what it has.
    if (plug->buffering) {
        // update_turn does not run again once end_error is set, so nothing else would finish a
        // buffering phase that is still open.
        plug->buffering = 0;
        plug->buffering_done = 0;
        plug->initial_buffering = 0;
        if (plug->cb) plug->cb(plug->ctx, BUFFERING_CB, 0, 0, nullptr);
    }
    return OV_OK;
}

bool every_stream_ended(const RtspPlugin* plug)
{
    for (int i = 0; i < plug->numRTPStreamsSetup; ++i)
        if (!plug->streams[i]->end_of_stream) return false;
    // With no streams the loop finds nothing that is still running; the count keeps that case from
    // passing as a finished play.
    return plug->numRTPStreamsSetup > 0;
}

// A request after the play ended on an error: nothing goes to the server any more. A
// stop completes (the handle ends with the error); anything else fails with it.
bool answer_after_end(RtspPlugin* plug, int reason, ov_callback cb, void* ctx, int* rv)
{
    // A null instance also yields false, which leaves it to the caller's own handling. True means
    // that the request has been answered, callback included, and the caller just returns *rv.
    if (!plug || (!plug->end_error[0] && !plug->lost_after_end)) return false;
    // Any request ends the play-out, not just a stop. For a failing request the code is end_rv, or
    // OV_ERROR when only lost_after_end is set and no error was stored.
    plug->draining_done = 1;
    *rv = reason == STOP_CB ? OV_OK : plug->end_error[0] ? plug->end_rv : OV_ERROR;
    if (cb) cb(ctx, reason, *rv, 0, nullptr);
    return true;
}

} // namespace

ov_stream_plugin* rtsp_get_plugin(void)
{
    // The same static object is returned on every call; the caller must not free it.
    return &rtsp_plugin_descriptor;
}

// --- options ---

int rtsp_resize_recv_buf(RtspPlugin* plug, int32_t size)
{
    // Zero and negative sizes both select the default, so the code below works with a positive
    // size.
    if (size <= 0) size = RTSP_DEFAULT_RTSP_BUF_SIZE;
    if (size == plug->recv_capacity && plug->recv_buf) {
        plug->rtsp_buf_size = size;
        return OV_OK;
    }
    // Shrinking below recv_used would cut off bytes that were received but not yet parsed. With
    // 3000 bytes held, 2048 is refused and 3000 is accepted; a refusal leaves buffer and sizes as
    // they were.
    if (size < plug->recv_used) {
        RTSP_ERROR("rtsp_plugin: rtsp buffer size %d refused, %d bytes are held\n", size,
                   plug->recv_used);
        return OV_INVALID_PARAMS;
    }
    // The result goes to its own variable first: if the allocation fails, recv_buf still points to
    // the old block, which the instance goes on using and later frees.
    uint8_t* resized =
        static_cast<uint8_t*>(zel_realloc(plug->recv_buf, static_cast<uint32_t>(size)));
    if (!resized) {
        RTSP_ERROR("rtsp_open: error allocating receive buffer! requested size:%u bytes\n",
                   static_cast<unsigned>(size));
        return OV_NO_MEM;
    }
    // Pointer, capacity and configured size change together, since a reader trusting recv_capacity
    // would otherwise overrun the block.
    plug->recv_buf = resized;
    plug->recv_capacity = size;
    plug->rtsp_buf_size = size;
    return OV_OK;
}

// Applies "key=value" pairs joined by '&', with case-insensitive keys. Pairs take effect one by
// one, so a repeated key ends with its last accepted value, and a failure leaves the earlier pairs
// applied. Unknown keys are ignored. Apart from a null instance, only a failed allocation makes it
// return an error.
int rtsp_parse_options(RtspPlugin* plug, const char* options)
{
    if (!plug) return OV_INVALID_PARAMS;
    if (!options) return OV_OK;
    std::string copy(options);
    size_t pos = 0;
    // pos may equal the size, as after a trailing '&', which gives one empty pair. When no '&' is
    // left, amp becomes the size and pos the size plus 1, which ends the loop.
    while (pos <= copy.size()) {
        size_t amp = copy.find('&', pos);
        if (amp == std::string::npos) amp = copy.size();
        const std::string pair = copy.substr(pos, amp - pos);
        pos = amp + 1;
        const size_t eq = pair.find('=');
        // Text without '=' is skipped. The split is at the first '=', so "a=b=c" gives the key "a"
        // and the value "b=c".
        if (eq == std::string::npos) continue;
        const std::string key = pair.substr(0, eq);
        const std::string value = pair.substr(eq + 1);
        const char* k = key.c_str();
        // Converted for every key, text options included. A value without leading digits gives 0,
        // which for many options means "not set" when rtsp_open fills in its defaults.
        const int number = atoi(value.c_str());
        const size_t klen = key.size();
        int32_t size = 0;
        // The suffix has 9 characters, so the length test keeps k + klen - 9 inside the key and
        // asks for at least one character before it. A refused size skips the pair, and the
        // earlier value stands.
        if (klen > 9 && strcasecmp(k + klen - 9, "_buf_size") == 0 &&
            !ov_buf_size_option(value.c_str(), &size)) {
            // A URL's options arrive here unchecked by the front end.
            RTSP_ERROR("rtsp_plugin: %s=%s refused: a buffer size is 0 or %d to %d bytes\n", k,
                       value.c_str(), OV_MIN_BUF_SIZE, OV_MAX_BUF_SIZE);
            continue;
        }
        if (strcasecmp(k, "network_buf_size") == 0) {
            plug->network_buf_size = number;
            RTSP_INFO("rtsp_plugin: network (rtp) buffer size set to: %u bytes\n",
                      static_cast<unsigned>(number));
        } else if (strcasecmp(k, "rtsp_buf_size") == 0) {
            RTSP_INFO("rtsp_plugin: rtsp buffer size set to: %d bytes\n", number);
            // Before open has allocated the buffer, noting the number is enough: the allocation
            // there uses it.
            if (!plug->recv_buf) {
                plug->rtsp_buf_size = number;
            } else {
                // A live instance reads into its buffer: the size changes only with it.
                const int rrv = rtsp_resize_recv_buf(plug, number);
                // Only lack of memory stops the parsing. A size refused because too many bytes are
                // held leaves the old buffer in use, and the remaining options are still applied.
                if (rrv == OV_NO_MEM) return rrv;
            }
        } else if (strcasecmp(k, "storage_buf_size") == 0) {
            plug->storage_buf_size = number;
            RTSP_INFO("rtsp_plugin: default zel_buffer size set to: %d bytes\n", number);
        } else if (strcasecmp(k, "audio_buf_size") == 0) {
            plug->audio_buf_size = number;
            RTSP_INFO("rtsp_plugin: audio buffer size set to: %d bytes\n", number);
        } else if (strcasecmp(k, "video_buf_size") == 0) {
            plug->video_buf_size = number;
            RTSP_INFO("rtsp_plugin: video size set to: %d bytes\n", number);
        } else if (strcasecmp(k, "default_trans") == 0) {
            // A word other than these two leaves default_trans as it was; if it is still 0 at the
            // end of the options, rtsp_open chooses TCP.
            if (strcasecmp(value.c_str(), "udp") == 0) {
                plug->default_trans = RTP_TRANSPORT_UDP;
                RTSP_INFO("rtsp_plugin: default transport type set to: %s\n", "udp");
            } else if (strcasecmp(value.c_str(), "interleaved") == 0) {
                plug->default_trans = RTP_TRANSPORT_TCP;
                RTSP_INFO("rtsp_plugin: default transport type set to: %s\n", "tcp interleaved");
            } else {
                RTSP_INFO("rtsp_plugin: unrecognized transport type:%s (ignored)\n", value.c_str());
            }
        } else if (strcasecmp(k, "setup_retry_max") == 0) {
            plug->setup_retry_max = number;
            RTSP_INFO("rtsp_plugin: maximum setup attempts set to: %d\n", number);
        } else if (strcasecmp(k, "obey_pbm") == 0) {
            plug->obey_pbm = static_cast<uint8_t>(number);
            RTSP_INFO("rtsp_plugin: obey player buffer model set to: %d\n", plug->obey_pbm);
        } else if (strcasecmp(k, "buffer_milli") == 0) {
            plug->buffer_milli = number;
            RTSP_INFO("rtsp_plugin: buffer milli set to: %d\n", number);
        } else if (strcasecmp(k, "mimeType") == 0) {
            // Freeing first keeps a repeated key from leaking the earlier copy. If the copy fails
            // the field is null, so free_instance does not free the old string a second time.
            zel_free(plug->mimeType);
            plug->mimeType = zel_strdup(value.c_str());
            if (!plug->mimeType) {
                RTSP_ERROR("rtsp_open: error allocating %d bytes for mimeType!\n",
                           static_cast<int>(value.size() + 1));
                return OV_NO_MEM;
            }
        } else if (strcasecmp(k, "authFile") == 0) {
            zel_free(plug->authFile);
            plug->authFile = zel_strdup(value.c_str());
            if (!plug->authFile) {
                RTSP_ERROR("rtsp_open: error allocating %d bytes for authFile!\n",
                           static_cast<int>(value.size() + 1));
                return OV_NO_MEM;
            }
        } else if (strcasecmp(k, "rtp_timeout") == 0) {
            plug->rtp_timeout = number;
            RTSP_INFO("rtsp_plugin: rtp timeout set to %dms\n", number);
        } else if (strcasecmp(k, "rtsp_timeout") == 0) {
            // A value of 0 or less switches the reply time-out off, as update_turn tests for a
            // positive one.
            plug->rtsp_timeout = number;
            RTSP_INFO("rtsp_plugin: rtsp timeout set to %dms\n", number);
        } else if (strcasecmp(k, "rtsp_video_som") == 0) {
            plug->rtsp_video_som = static_cast<uint8_t>(number);
            RTSP_INFO("rtsp_plugin: rtsp video start on marker set to: %d\n", plug->rtsp_video_som);
        } else if (strcasecmp(k, "client_port") == 0) {
            plug->client_port = number;
            RTSP_INFO("rtsp_plugin: first client port set to: %d\n", number);
        }
    }
    return OV_OK;
}

// --- open and close ---

int rtsp_open(const char* url, const char* options, ov_callback cb, void* ctx, int loglevel,
              void** instance_out)
{
    ZEL_ASSERT(loglevel >= ZELLOG_NONE);
    // The level is global: opening one instance changes what all the others log.
    rtsp_loglevel.store(loglevel);
    RTSP_INFO("rtsp_plugin version: %s\n", RTSP_PLUGIN_VERSION);
    // This return makes no callback. The failures further down both return their code and report
    // it with OPEN_CB, and they leave *instance_out null.
    if (!url || !instance_out) return OV_INVALID_PARAMS;
    *instance_out = nullptr;

    RtspPlugin* plug = static_cast<RtspPlugin*>(zel_calloc(1, sizeof(RtspPlugin)));
    if (!plug) {
        RTSP_ERROR("rtsp_open: error allocating memory for plugin!\n");
        if (cb) cb(ctx, OPEN_CB, OV_NO_MEM, 0, nullptr);
        return OV_NO_MEM;
    }
    // The record starts zeroed, and these fields are the ones that need another value. Descriptor
    // 0 is a valid one, so an unopened socket must be marked explicitly. Fields preset before the
    // options are parsed can be set to 0 by an option: obey_pbm=0 remains 0, while a buffer size
    // of 0 is replaced below.
    plug->sock.socket = INVALID_SOCKET;
    plug->cseq = 1;
    plug->buffering = 1;
    plug->take_range = 1;
    plug->obey_pbm = 1;
    plug->initial_buffering = 1;
    plug->rtp_timeout = RTSP_DEFAULT_RTP_TIMEOUT;
    plug->rtsp_timeout = RTSP_DEFAULT_RTSP_TIMEOUT;
    plug->rtsp_video_som = 1;
    plug->range_end = -1.0;
    plug->start = -1.0;
    plug->end = -1.0;

    const char* info = nullptr;
    int rv = rtsp_parse_options(plug, options);
    if (rv == OV_OK) {
        // Here 0 stands for "not given", so these defaults have to wait until the options have
        // been read.
        if (plug->network_buf_size == 0) plug->network_buf_size = RTP_DEFAULT_BUFFER_SIZE;
        if (plug->rtsp_buf_size == 0) plug->rtsp_buf_size = RTSP_DEFAULT_RTSP_BUF_SIZE;
        if (plug->storage_buf_size == 0) plug->storage_buf_size = RTSP_DEFAULT_STORAGE_BUF_SIZE;
        // Audio and video fall back to the storage size, which therefore has to be settled first.
        // If only storage_buf_size is given, both take it; adding video_buf_size changes video
        // alone.
        if (plug->audio_buf_size == 0) plug->audio_buf_size = plug->storage_buf_size;
        if (plug->video_buf_size == 0) plug->video_buf_size = plug->storage_buf_size;
        if (plug->default_trans == 0) plug->default_trans = RTP_TRANSPORT_TCP;
        if (plug->setup_retry_max == 0) plug->setup_retry_max = RTSP_DEFAULT_SETUP_RETRY_MAX;
        if (plug->buffer_milli == 0) plug->buffer_milli = RTSP_DEFAULT_BUFFER_MILLI;

        if (plug->rtsp_buf_size < 0) plug->rtsp_buf_size = RTSP_DEFAULT_RTSP_BUF_SIZE;
        plug->recv_buf =
            static_cast<uint8_t*>(zel_malloc(static_cast<uint32_t>(plug->rtsp_buf_size)));
        plug->recv_capacity = plug->recv_buf ? plug->rtsp_buf_size : 0;
        const char* query = strchr(url, '?');
        // url_text keeps the URL without its query. For "clip?x=1" n is 4 and 5 bytes are
        // allocated, the last for the terminator that memcpy does not bring along. parse_url below
        // still gets the full text.
        const size_t n = query ? static_cast<size_t>(query - url) : strlen(url);
        plug->url_text = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
        if (!plug->recv_buf || !plug->url_text) {
            RTSP_ERROR("rtsp_open: error allocating receive buffer! requested size:%u bytes\n",
                       static_cast<unsigned>(plug->rtsp_buf_size));
            rv = OV_NO_MEM;
        } else {
            memcpy(plug->url_text, url, n);
            plug->url_text[n] = 0;
        }
    }
    int port = RTSP_DEFAULT_PORT;
    if (rv == OV_OK) {
        rv = parse_url(url, &plug->url);
        if (rv == OV_OK && (!plug->url.host || !*plug->url.host)) {
            // Without a host there is nothing to connect to: the open fails rather than
            // leaving the core with no instance and no completion.
            rv = OV_INVALID_PARAMS;
        }
        if (rv == OV_OK && plug->url.port) {
            char* end = nullptr;
            const long p = strtol(plug->url.port, &end, 10);
            // The whole text must be a number from 1 to 65535: "85x" stops before its end, "70000"
            // is too large, and an empty port converts to 0, so all three are refused.
            if (!end || *end || p < 1 || p > 65535)
                rv = OV_INVALID_PARAMS;
            else
                port = static_cast<int>(p);
        }
        if (rv != OV_OK) {
            // The log gets the text from rtsp_masked_url and not the raw URL. The result can be
            // null, and it has to be freed here.
            char* masked = rtsp_masked_url(url);
            RTSP_ERROR("rtsp_open: cannot use url:%s, rv:%d\n", masked ? masked : "", rv);
            zel_free(masked);
        }
    }
    // Each stage runs only if the one before succeeded, so every failure falls through to the
    // single clean-up and callback at the end.
    if (rv == OV_OK) {
        rv = zel_net_init();
        if (rv != OV_OK) {
            RTSP_ERROR("rtsp_plugin: Error initializing network layer, rv= %d: %s\n", rv,
                       zel_net_error_name(nullptr));
            info = zel_net_error_name(nullptr);
        }
    }
    if (rv == OV_OK) {
        rv = zel_net_socket(&plug->sock, ZEL_NET_IPV4, ZEL_NET_STREAM);
        if (rv != OV_OK) {
            RTSP_ERROR("rtsp_plugin: Error creating socket, rv= %d: %s\n", rv,
                       zel_net_error_name(nullptr));
            info = zel_net_error_name(nullptr);
        }
    }
    if (rv == OV_OK) {
        rv = zel_net_connect(&plug->sock, plug->url.host, static_cast<uint16_t>(port));
        if (rv != OV_OK) {
            RTSP_ERROR("rtsp_plugin: Error connecting to %s:%d, net_err:%s\n", plug->url.host, port,
                       zel_net_error_name(nullptr));
            info = zel_net_error_name(nullptr);
        }
    }
    if (rv == OV_OK) {
        // Set before the request goes out, so that the reply finds its completion reason and
        // target. cb and ctx stay in use for the completions of later requests as well.
        plug->pending = OPEN_CB;
        plug->cb = cb;
        plug->ctx = ctx;
        restart_response_timer(plug);
        // Success here only means that OPTIONS was sent. The instance is handed out now, and
        // OPEN_CB follows from a later update turn.
        rv = rtsp_SendOptionsRequest(plug);
        if (rv == OV_OK) {
            *instance_out = plug;
            return OV_OK;
        }
    }
    free_instance(plug);
    if (cb) cb(ctx, OPEN_CB, rv, 0, info);
    return rv;
}

namespace {

// A session left behind would stay held on the server until it timed out: a close sends
// TEARDOWN whenever one exists, and waits for its reply only briefly.
void teardown_on_close(RtspPlugin* plug)
{
    // In state TEARDOWN the request has already gone out, and without a receive buffer its reply
    // could not be read.
    if (!plug->session || !(plug->sock.state & ZEL_NET_CONNECTED) || plug->connection_lost ||
        plug->iS == RTSP_STATE_NONE || plug->iS == RTSP_STATE_TEARDOWN || !plug->recv_buf)
        return;
    // Nothing of this is reported: the instance is going away.
    plug->cb = nullptr;
    // Bounds the send as well, since a stalled connection could block there before the wait below
    // starts. It goes back to -1 straight after the send.
    plug->sock.send_timeout = RTSP_CLOSE_TEARDOWN_MS;
    // A reply or frame half read is of no interest any more.
    plug->in_reply = 0;
    plug->in_frame = 0;
    plug->frame_len = 0;
    plug->status = 0;
    plug->content_length = 0;
    plug->content_left = 0;
    plug->body_dest = nullptr;
    plug->recv_used = 0;
    plug->recv_pos = 0;
    // Interleaved media still arriving is passed over, so that the reply can be read.
    plug->closing = 1;
    const int rv = rtsp_SendTeardownRequest(plug);
    plug->sock.send_timeout = -1;
    if (rv != OV_OK) return;
    ms_timer waited;
    timer_start(&waited, 0);
    // The limit applies to the whole wait, not to each read: if 200 ms have passed, the next poll
    // gets RTSP_CLOSE_TEARDOWN_MS less 200. Otherwise media that keeps arriving would wake poll
    // again and again and stretch the close. A time-out or an error simply ends the wait.
    while (plug->iS == RTSP_STATE_TEARDOWN && plug->awaiting_reply) {
        const int64_t left = RTSP_CLOSE_TEARDOWN_MS - timer_get_time(&waited);
        if (left <= 0) break;
        pollfd p{};
        p.fd = plug->sock.socket;
        p.events = POLLIN;
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        if (ReceiveResponse(plug) != OV_OK) break;
    }
}

} // namespace

// Works to the end within the call, and a null instance still gets its CLOSE_CB. The callback runs
// after the record is freed, so it must not use the instance.
int rtsp_close(void* instance, ov_callback cb, void* ctx)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    if (plug) {
        teardown_on_close(plug);
        free_instance(plug);
    }
    if (cb) cb(ctx, CLOSE_CB, 0, 0, nullptr);
    return OV_OK;
}

// --- requests ---

int rtsp_stop(void* instance, ov_callback cb, void* ctx)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    int rv = OV_INVALID_PARAMS;
    // If the play has already ended there is no server to ask, and the stop completes here without
    // a TEARDOWN.
    if (answer_after_end(plug, STOP_CB, cb, ctx, &rv)) return rv;
    if (plug) {
        restart_response_timer(plug);
        rv = rtsp_SendTeardownRequest(plug);
        if (rv == OV_OK) {
            // Changed only once the request is out, so a failed send does not replace the reason
            // of a request still pending. The success is reported from a later update turn; the
            // callback below is for immediate failures.
            plug->pending = STOP_CB;
            return OV_OK;
        }
    }
    if (cb) cb(ctx, STOP_CB, rv, 0, nullptr);
    return rv;
}

// Follows the same pattern as rtsp_stop: an answer at once if the play has ended or the send
// fails, otherwise completion when the reply is handled.
int rtsp_pause(void* instance, ov_callback cb, void* ctx)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    int rv = OV_INVALID_PARAMS;
    if (answer_after_end(plug, PAUSE_CB, cb, ctx, &rv)) return rv;
    if (plug) {
        restart_response_timer(plug);
        rv = rtsp_SendPauseRequest(plug);
        if (rv == OV_OK) {
            plug->pending = PAUSE_CB;
            return OV_OK;
        }
    }
    if (cb) cb(ctx, PAUSE_CB, rv, 0, nullptr);
    return rv;
}

namespace {

// Takes the range of playinfo for the next PLAY.
void take_playinfo_range(RtspPlugin* plug, const playinfo* info)
{
    // The caller must supply a range along with playinfo; start and end are copied whatever the
    // assertion finds.
    ZEL_ASSERT(info->sdata.range_set);
    plug->start = info->sdata.start;
    plug->end = info->sdata.end;
    plug->range_set = 1;
}

// scale_changed records a real change only: going from 4 to 1 sets it, while a play already at 1
// clears it.
void bring_scale_to_normal(RtspPlugin* plug)
{
    if (plug->scale != 1) {
        plug->scale = 1;
        plug->scale_changed = 1;
    } else {
        plug->scale_changed = 0;
    }
}

} // namespace

// From DESCRIBED or PAUSED nothing is sent here: play_pending makes the next update turns do the
// stream setup or send PLAY. From PLAYING a PAUSE goes out first, and PLAY follows once the state
// is PAUSED. Other states, including those waiting for a reply, are refused.
int rtsp_play(void* instance, playinfo* info, ov_callback cb, void* ctx)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    if (!plug) {
        if (cb) cb(ctx, PLAY_CB, OV_INVALID_PARAMS, 0, nullptr);
        return OV_INVALID_PARAMS;
    }
    int ended = OV_OK;
    if (answer_after_end(plug, PLAY_CB, cb, ctx, &ended)) return ended;
    restart_response_timer(plug);
    RTSP_DEBUG("rtsp_play: p->iS:%u\n", plug->iS);
    if (plug->iS == RTSP_STATE_DESCRIBED || plug->iS == RTSP_STATE_PAUSED) {
        plug->play_pending = 1;
        if (info)
            take_playinfo_range(plug, info);
        else
            plug->range_set = 0;
        bring_scale_to_normal(plug);
        plug->pending = PLAY_CB;
        // Both masks hold one bit per stream and belong to the previous play. An old bit in
        // rtp_info_mask would let the media time-out run before the new play has started, and an
        // old one in eof_mask could end a stream at once.
        plug->rtp_info_mask = 0;
        plug->eof_mask = 0;
        return OV_OK;
    }
    if (plug->iS == RTSP_STATE_PLAYING) {
        // Already playing at normal scale with no new range: the request would change nothing and
        // is refused.
        if (!info && plug->scale == 1) {
            if (cb) cb(ctx, PLAY_CB, OV_INVALID_PARAMS, 0, nullptr);
            return OV_INVALID_PARAMS;
        }
        plug->take_range = 0;
        const int rv = rtsp_SendPauseRequest(plug);
        plug->pending = PLAY_CB;
        if (rv != OV_OK) {
            if (cb) cb(ctx, PLAY_CB, rv, 0, nullptr);
            return rv;
        }
        // Queued only after the PAUSE went out, so that a failed send leaves no PLAY behind for a
        // later turn.
        plug->play_pending = 1;
        // Without playinfo the range fields keep their values here, while the branch for a
        // described or paused session clears range_set.
        if (info) take_playinfo_range(plug, info);
        bring_scale_to_normal(plug);
        plug->rtp_info_mask = 0;
        plug->eof_mask = 0;
        return OV_OK;
    }
    if (cb) cb(ctx, PLAY_CB, OV_INVALID_PARAMS, 0, nullptr);
    return OV_INVALID_PARAMS;
}

namespace {

// Common body of fast forward and rewind; reason selects the callback code. Unlike a play it
// requires playinfo, because the scale comes from there.
int trick_play(RtspPlugin* plug, playinfo* info, int reason, ov_callback cb, void* ctx)
{
    int ended = OV_OK;
    if (answer_after_end(plug, reason, cb, ctx, &ended)) return ended;
    if (!plug || !info) {
        if (cb) cb(ctx, reason, OV_INVALID_PARAMS, 0, nullptr);
        return OV_INVALID_PARAMS;
    }
    RTSP_DEBUG(reason == FF_CB ? "rtsp_ff: p->iS:%u scale:%d start:%1.3f end:%1.3f\n"
                               : "rtsp_rw: p->iS:%u scale:%d start:%1.3f end:%1.3f\n",
               plug->iS, info->sdata.scale, info->sdata.start, info->sdata.end);
    // A change of scale while playing needs a PAUSE first. Playing at 1 and asked for 4, it sends
    // PAUSE and leaves PLAY to a later turn; asked for 4 while already at 4, it takes the other
    // branch and is refused.
    if (plug->iS == RTSP_STATE_PLAYING && plug->scale != info->sdata.scale) {
        plug->take_range = 0;
        const int rv = rtsp_SendPauseRequest(plug);
        if (rv != OV_OK) {
            if (cb) cb(ctx, reason, rv, 0, nullptr);
            return rv;
        }
    } else {
        const bool valid_state = plug->iS == RTSP_STATE_PAUSED;
        // ZEL_ASSERT yields the value of its condition, so a wrong state is not just noted but
        // also answered with an error.
        if (!ZEL_ASSERT(valid_state)) {
            if (cb) cb(ctx, reason, OV_INVALID_PARAMS, 0, nullptr);
            return OV_INVALID_PARAMS;
        }
    }
    restart_response_timer(plug);
    take_playinfo_range(plug, info);
    plug->pending = reason;
    plug->rtp_info_mask = 0;
    plug->eof_mask = 0;
    plug->play_pending = 1;
    plug->scale = info->sdata.scale;
    plug->scale_changed = 1;
    return OV_OK;
}

} // namespace

int rtsp_ff(void* instance, playinfo* info, ov_callback cb, void* ctx)
{
    return trick_play(static_cast<RtspPlugin*>(instance), info, FF_CB, cb, ctx);
}

// The direction lies in the scale that playinfo carries. Its sign is not checked here or in
// rtsp_ff; the two differ in callback code and log text.
int rtsp_rw(void* instance, playinfo* info, ov_callback cb, void* ctx)
{
    return trick_play(static_cast<RtspPlugin*>(instance), info, RW_CB, cb, ctx);
}

// --- the update turn ---

int HandleRTSPState(RtspPlugin* plug)
{
    // Takes at most one step per turn and is called after any outstanding reply has been looked
    // at. The request states need nothing here, since update_turn reads their replies, and they
    // fall to the default case.
    switch (plug->iS) {
    case RTSP_STATE_NONE: return OV_OK;
    // Streams are not set up until a play is asked for. While the state stays DESCRIBED, each turn
    // calls rtsp_setup_next_stream again.
    case RTSP_STATE_DESCRIBED: return plug->play_pending ? rtsp_setup_next_stream(plug) : OV_OK;
    case RTSP_STATE_SETUP_DONE:
    case RTSP_STATE_PAUSED: {
        // With interleaved transport, media and replies share one connection, so it is read during
        // a pause too; data left unread would stand in front of the next reply.
        if (plug->iS == RTSP_STATE_PAUSED && plug->interleaved) {
            const int rv = ReceiveResponse(plug);
            if (rv != OV_OK) return rv;
        }
        if (!plug->play_pending) return OV_OK;
        RTSP_DEBUG("HandleRTSPState: sending play request...");
        const int rv = rtsp_SendPlayRequest(plug);
        // Cleared even if the send failed, so that the same PLAY is not sent again on every turn.
        plug->play_pending = 0;
        RTSP_DEBUG("done, rv:%d\n", rv);
        return rv;
    }
    // Interleaved media arrive through the control connection and must be read here. Over UDP the
    // streams do their own reading in RTP_HandleData.
    case RTSP_STATE_PLAYING: return plug->interleaved ? ReceiveResponse(plug) : OV_OK;
    default:
        RTSP_TRACE("RTSP State don't know how to handle internal state:%d\n", plug->iS);
        return OV_OK;
    }
}

void rtsp_complete_request(RtspPlugin* plug, int rv)
{
    // A success counts only when the complete flag is set, so this can be called after a reply
    // that does not finish the request. An error is always passed on.
    if (rv == OV_OK && !plug->complete) return;
    plug->complete = 0;
    if (rv != OV_OK) RTSP_ERROR("rtsp_plugin: ReceiveResponse: rv:%d\n", rv);
    if (!plug->cb) return;
    // Media from before the request must not play after it. Only a PLAY then goes back to
    // buffering; fast forward and rewind set buffering to 0, which sets buffering_done below, and
    // the next turn that serves the streams reports BUFFERING_CB without waiting for a fill level.
    if (rv == OV_OK && (plug->cb_flags & CB_CLEAR_DATA)) {
        plug->buffering = plug->pending == PLAY_CB ? 1 : 0;
        RTSP_DEBUG("rtsp_plugin: clearing buffers\n");
        if (plug->buffer) {
            const int crv = zel_buffer_clear(plug->buffer, -1);
            ZEL_ASSERT(crv == OV_OK);
        }
    }
    if (plug->encryptionData && plug->initial_buffering && plug->buffer) new_data_format(plug);
    if (plug->iS == RTSP_STATE_PLAYING && !plug->buffering) plug->buffering_done = 1;
    // Copied and cleared before the call, because the callback may start a new request whose own
    // flags must survive.
    const int flags = plug->cb_flags;
    plug->cb_flags = 0;
    plug->cb(plug->ctx, plug->pending, rv, flags, nullptr);
}

namespace {

// Both places that notice the lost control connection give the media the same shorter wait.
void rtsp_shorten_media_wait(RtspPlugin* plug)
{
    // Only shortens: a stream without a time-out or with a longer one gets the short wait, and a
    // shorter one is kept. Repeated calls therefore never lengthen a wait.
    for (int i = 0; i < plug->numRTPStreamsSetup; ++i)
        if (plug->streams[i]->rtp_timeout <= 0 ||
            plug->streams[i]->rtp_timeout > RTSP_LOST_MEDIA_WAIT_MS)
            RTP_SetTimeout(plug->streams[i], RTSP_LOST_MEDIA_WAIT_MS);
}

// One turn in fixed order: the outstanding reply and its time-outs, the state step, the media of
// each stream, then the buffering report. An error in an early part skips the later ones.
int update_turn(RtspPlugin* plug)
{
    int rv;
    if (plug->awaiting_reply) {
        // A new cseq means a new message, so the timer starts once per message and not on every
        // turn that waits for it.
        if (plug->timed_cseq != plug->cseq) {
            plug->timed_cseq = plug->cseq;
            timer_start(&plug->request_timer, 0);
        }
        rv = ReceiveResponse(plug);
        if (rv != OV_OK) return rv;
        // Two clocks share one limit. With rtsp_timeout at 5000, a message first seen 1000 ms
        // after the user's request could wait until 6000 by request_timer, but response_timer ends
        // it at 5000 unless something restarted it. response_timer is checked even when this reply
        // has just arrived.
        if ((plug->iS & RTSP_STATE_REQUEST_MASK) && plug->rtsp_timeout > 0 &&
            (timer_get_time(&plug->response_timer) >= plug->rtsp_timeout ||
             (plug->awaiting_reply &&
              timer_get_time(&plug->request_timer) >= plug->rtsp_timeout))) {
            RTSP_ERROR("rtsp_plugin: no reply within %dms (state:%u)\n", plug->rtsp_timeout,
                       plug->iS);
            return OV_TIMEDOUT;
        }
    }
    rv = HandleRTSPState(plug);
    if (rv != OV_OK) return rv;
    if (!plug->streams_active) return OV_OK;
    // Over UDP the control connection is not read while playing; its end is still noticed.
    if (!plug->interleaved && !plug->awaiting_reply && !plug->connection_lost &&
        zel_net_peer_closed(&plug->sock)) {
        RTSP_ERROR("rtsp_plugin: the server closed the control connection\n");
        // Keeps the check and its log line from repeating, and makes a later media time-out give
        // the closed connection as its cause.
        plug->connection_lost = 1;
        rtsp_shorten_media_wait(plug);
    }

    // all_done starts true and any stream that still lacks data clears it. smallest and ratio_set
    // are passed from stream to stream, so that the progress shown is one figure for all of them.
    int all_done = 1;
    int ratio_set = 0;
    double smallest = 0.0;
    rv = OV_OK;
    for (int i = 0; i < plug->numRTPStreamsSetup && rv >= 0; ++i) {
        RtpStream* stream = plug->streams[i];
        // Until the stream's bit is set in a running play, its timer restarts every turn, so time
        // spent waiting for the play to start is not taken for missing media. The & 31 keeps the
        // shift within the 32-bit mask.
        if (!(plug->iS == RTSP_STATE_PLAYING && (plug->rtp_info_mask & (1u << (i & 31))))) {
            const int trv = RTP_RestartTimer(stream);
            ZEL_ASSERT(!trv);
        }
        rv = RTP_HandleData(stream);
        if (rv == OV_BUFFER_FULL) {
            RTSP_DEBUG("rtsp: RTP_HandleData, rv=OV_BUFFER_FULL, stream:%d\n", i);
        } else if (rv == OV_TIMEDOUT) {
            RTSP_ERROR("rtsp: RTP_HandleData, rv=OV_TIMEDOUT, stream:%d\n", i);
            char text[96];
            // The wait is shown in whole seconds, rounded up: 2500 ms gives (2500 + 999) / 1000 =
            // 3, while 10000 ms stays 10.
            if (plug->connection_lost)
                util_snprintf(text, sizeof(text), "The server closed the connection");
            else
                util_snprintf(text, sizeof(text), "No data from the server for %d s",
                              (stream->rtp_timeout + 999) / 1000);
            return end_play(plug, rv, text, true);
        } else if (rv == OV_NOT_SUPPORTED) {
            // Ends at once without playing out the buffer, unlike a time-out.
            return end_play(plug, rv, "The stream's payload is not in a format this player reads",
                            false);
        }
        // A positive result skips the rest for this stream; a negative one still runs it and
        // then ends the loop.
        if (rv > 0) continue;
        // At a scale other than 1 the end mark in eof_mask is turned into an end entry here, once
        // this stream's read gave OV_OK and no reply is outstanding. The bit is cleared first, so
        // the entry is written once.
        if (rv == OV_OK && plug->scale != 1 && !plug->awaiting_reply &&
            (plug->eof_mask & (1u << (i & 31))) && plug->buffer) {
            plug->eof_mask &= ~(1u << (i & 31));
            zel_buffer_entry e{};
            e.msize = OV_ENTRY_HEADER_SIZE;
            e.size = 0;
            int erv = zel_buffer_get_write_buffer(plug->buffer, i, &e);
            if (erv == OV_OK) {
                write_entry_header(e.meta_data, OV_ENTRY_EOF, 0, nullptr, 0);
                e.size = 0;
                erv = zel_buffer_commit(plug->buffer, i, &e, 1);
            }
            ZEL_ASSERT(erv == OV_OK);
        }
        if (plug->interleaved) {
            // A failed send becomes the result of the turn and ends the loop.
            const int srv = rtsp_send_interleaved_rtcp(plug);
            if (!ZEL_ASSERT(!srv)) {
                rv = srv;
                break;
            }
        }
        if (plug->buffering) {
            int stream_done = 1;
            const int brv = rtsp_check_buffering(plug, i, &smallest, &ratio_set, &stream_done);
            // A full buffer can take no more, so it holds the buffering back no longer.
            if (!stream_done && rv != OV_BUFFER_FULL) all_done = 0;
            if (brv != OV_OK) rv = brv;
        }
    }
    if (!plug->buffering_done && plug->buffering) {
        // A smallest share of 0.5 is shown as "(50%)", and a share above 1.0 is held at "(100%)".
        // This goes out on every turn that is still buffering.
        const double percent = smallest * 100.0;
        plug->buffering_done = static_cast<uint8_t>(all_done);
        if (plug->cb) {
            char text[32];
            util_snprintf(text, sizeof(text), "(%d%%)",
                          static_cast<int>(percent > 100.0 ? 100.0 : percent));
            plug->cb(plug->ctx, INFO_CB, 0, CB_PROGRESS, text);
        }
        if (!plug->buffering_done) return rv;
    }
    // buffering_done may come from the levels just checked or from rtsp_complete_request. Clearing
    // the three flags makes the report happen once and ends the initial phase.
    if (plug->buffering_done) {
        if (plug->cb) plug->cb(plug->ctx, BUFFERING_CB, 0, 0, nullptr);
        plug->buffering_done = 0;
        plug->buffering = 0;
        plug->initial_buffering = 0;
    }
    return rv;
}

} // namespace

int rtsp_update(void* instance)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    if (!plug) return OV_INVALID_PARAMS;
    // After an end on an error the server is left alone: OV_OK while buffered media play out, then
    // the stored error on each further call.
    if (plug->end_error[0]) return plug->draining && !plug->draining_done ? OV_OK : plug->end_rv;
    if (plug->lost_after_end) return OV_OK;
    // Read before the turn, because the turn may clear awaiting_reply, and the decision below must
    // know whether a request was open when the connection went.
    const bool awaited = plug->awaiting_reply;
    const int rv = update_turn(plug);
    // end_play may have run inside the turn; its verdict stands, and the checks below must not
    // replace its sentence.
    if (plug->end_error[0]) return plug->draining ? OV_OK : plug->end_rv;
    if (rv < 0 && plug->unexpected_data && plug->streams_active)
        return end_play(plug, rv, "The server sent data that is neither an RTSP reply nor media",
                        true);
    // Has to come before the general case of a lost connection, which would report a normally
    // finished play as an error.
    if (rv < 0 && plug->connection_lost && plug->streams_active && !plug->awaiting_reply &&
        every_stream_ended(plug)) {
        // A server that closes once it sent every stream's end ends nothing early.
        RTSP_INFO("rtsp_plugin: the server closed the connection after the end of every stream\n");
        plug->lost_after_end = 1;
        return OV_OK;
    }
    if (rv < 0 && plug->connection_lost && plug->streams_active) {
        // A request whose reply can no longer come (a rebuffer's PAUSE, say) leaves the
        // plugin in no state that plays on: the play ends, over UDP too.
        if (plug->interleaved || awaited || plug->awaiting_reply ||
            (plug->iS & RTSP_STATE_REQUEST_MASK))
            return end_play(plug, rv, "The server closed the connection", true);
        // Over UDP the media may still come while the control connection is gone; once
        // they stop the play ends, after a shorter wait than the time-out.
        rtsp_shorten_media_wait(plug);
        // The loss is hidden from the core so that it keeps calling; the media time-out in
        // update_turn is what finally ends the play.
        return OV_OK;
    }
    return rv;
}

// --- data format, buffers, parameters ---

char* rtsp_get_data_format(void* instance)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    if (!plug) return nullptr;
    char* text = nullptr;
    const int rv = rtsp_build_data_format(plug, 0, &text);
    // A failed build is only asserted. The text returned is then whatever the builder left there,
    // null to begin with.
    ZEL_ASSERT(!rv);
    return text;
}

// The buffer remains the instance's own and is destroyed at close, so the pointer must not be used
// after that. It is null as long as no buffer has been created.
int rtsp_get_output_buffers(void* instance, zel_buffer** out)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    if (!plug || !out) return OV_INVALID_PARAMS;
    *out = plug->buffer;
    return OV_OK;
}

// Two conventions apply. Numeric parameters require *size to match exactly, 8 for a double or 4
// for the packed ones, while text parameters go through answer_text and can be asked for their
// size first. An unknown name gives OV_INVALID_PARAMS.
int rtsp_get_param(void* instance, const char* name, void* value, int* size)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    if (!plug || !name || !size) return OV_INVALID_PARAMS;
    if (strcmp(name, "start-range") == 0 || strcmp(name, "end-range") == 0) {
        if (*size != 8 || !value) return OV_INVALID_PARAMS;
        // The names were compared in full above, so the first letter is enough to tell them apart.
        const double v = name[0] == 's' ? plug->range_start : plug->range_end;
        memcpy(value, &v, 8);
        return OV_OK;
    }
    if (strcmp(name, "clip-info") == 0) {
        if (!plug->content.sdp) return OV_ERROR;
        char head[128];
        util_snprintf(head, sizeof(head), "media=clipinfo,range_start=%f,range_end=%f&",
                      plug->range_start, plug->range_end);
        // A range from 0 to 12.5 gives "media=clipinfo,range_start=0.000000,range_end=12.500000&",
        // followed by the stream descriptions if there are any.
        const std::string text =
            std::string(head) + (plug->clipinfo_streams ? plug->clipinfo_streams : "");
        return answer_text(text.c_str(), value, size);
    }
    if (strcmp(name, "bandwidth") == 0) {
        if (*size != 8 || !value || plug->numRTPStreamsSetup < 1) return OV_INVALID_PARAMS;
        double sum = 0.0;
        for (int i = 0; i < plug->numRTPStreamsSetup; ++i) {
            // A stream whose bandwidth is not filled in adds 0 to the sum.
            double bw = 0.0;
            RTP_GetBandwidth(plug->streams[i], &bw);
            sum += bw;
        }
        memcpy(value, &sum, 8);
        return OV_OK;
    }
    if (strcmp(name, "buffer-levels") == 0) {
        if (*size != 4 || !value) return OV_INVALID_PARAMS;
        // Two 16-bit values fill the 4 bytes, video first and audio second. A kind without a
        // stream stays 0, and with several streams of one kind the last one counts.
        uint16_t levels[2] = {0, 0};
        for (int i = 0; i < plug->numRTPStreamsSetup; ++i) {
            const char* type = RTP_GetMediaType(plug->streams[i]);
            // The buffering model's own measure, so that the levels and the "Buffering (N%)"
            // progress agree: the share of the stream's buffering target held.
            uint16_t level = 0;
            rtsp_buffer_fill(plug, i, &level);
            if (type && strstr(type, "video"))
                levels[0] = level;
            else if (type && strstr(type, "audio"))
                levels[1] = level;
        }
        memcpy(value, levels, 4);
        return OV_OK;
    }
    if (strcmp(name, "buffer_ms") == 0) return rtsp_get_buffer_ms(plug, value, *size);
    if (strcmp(name, "transport") == 0) {
        if (plug->numRTPStreamsSetup < 1) return OV_INVALID_PARAMS;
        // The first stream speaks for all of them.
        const char* text = RTP_GetTransportName(plug->streams[0]);
        return answer_text(text ? text : "", value, size);
    }
    // OV_NOT_FOUND tells the caller that no error ended the play, which an empty text would leave
    // unclear.
    if (strcmp(name, "end-error") == 0)
        return plug->end_error[0] ? answer_text(plug->end_error, value, size) : OV_NOT_FOUND;
    if (strcmp(name, "recordable") == 0) {
        if (*size != 4 || !value) return OV_INVALID_PARAMS;
        const int32_t v = plug->recordable ? 1 : 0;
        memcpy(value, &v, 4);
        return OV_OK;
    }
    return OV_INVALID_PARAMS;
}

int rtsp_set_param(void* instance, const char* name, const void* value, int size)
{
    RtspPlugin* plug = static_cast<RtspPlugin*>(instance);
    if (!name || !value) return OV_INVALID_PARAMS;
    // The level is global, so this parameter works without an instance; "options" needs one.
    if (strcmp(name, "loglevel") == 0) {
        ZEL_ASSERT(size == static_cast<int>(sizeof(int32_t)));
        int32_t level = 0;
        memcpy(&level, value, 4);
        rtsp_loglevel.store(level);
        return OV_OK;
    }
    if (strcmp(name, "options") == 0) {
        if (!plug) return OV_INVALID_PARAMS;
        // With a positive size the text need not be terminated: the copy stops at the terminator
        // or at size, whichever comes first. Otherwise value must be a terminated string.
        const std::string text(
            static_cast<const char*>(value),
            size > 0 ? strnlen(static_cast<const char*>(value), static_cast<size_t>(size))
                     : strlen(static_cast<const char*>(value)));
        // On a live instance the defaults of rtsp_open are not applied again, so a 0 given here
        // stays in the field. rtsp_buf_size is the exception, as its resize turns 0 into the
        // default.
        const int rv = rtsp_parse_options(plug, text.c_str());
        ZEL_ASSERT(!rv);
        return rv;
    }
    return OV_INVALID_PARAMS;
}
