// The file reader's descriptor, open and close, requests, positioning, data format and
// parameters. The update, trick play and key-file reading are in avi_reader_update.cpp.
#include "stream_plugin/avi_reader/avi_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream_plugin/avi_source/hfb_log.h"
#include "stream_plugin/avi_source/http_source.h"
#include "stream_plugin/avi_source/sal_source.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

namespace {

// One level for the whole process, not one per reader: opening another reader changes it for those
// already open.
int avir_loglevel = ZELLOG_ERROR;

// Accepts a missing callback, and turns an empty text into a null pointer so that the receiver has
// one case to test for "no text".
void avir_report(ov_callback cb, void* ctx, int reason, int rv, int flags,
                 const char* info = nullptr)
{
    if (cb) cb(ctx, reason, rv, flags, info && *info ? info : nullptr);
}

// A FourCC as its four characters; a zero byte ends it early (compression 0 gives ""). A
// damaged one keeps to the data format's grammar: its other bytes come out escaped.
void avir_fourcc_text(uint32_t fcc, char out[17])
{
    // The lowest byte is the first character: 0x58564944 gives "DIVX". The 17 characters of out
    // leave room for four per byte and the terminator.
    uint8_t bytes[4];
    for (int i = 0; i < 4; i++) bytes[i] = uint8_t((fcc >> (8 * i)) & 0xFF);
    hfb_printable_name(bytes, 4, true, out);
}

// A sentence on why the open fails, for its report; the first one given stands.
__attribute__((format(printf, 2, 3))) void avir_open_error(AviReader* r, const char* format, ...)
{
    // Because the first sentence stands, the step closest to the failure can give its reason, and
    // callers further out can add a general one without overwriting it.
    if (r->open_error[0]) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(r->open_error, sizeof r->open_error, format, args);
    va_end(args);
}

// An option's value: a whole number from 0 to 4294967295 in decimal, blanks around it allowed.
bool avir_option_value(const char* text, uint32_t* out)
{
    while (*text == ' ') text++;
    // The sum is kept in 64 bits and checked after each digit, so it cannot overflow: the largest
    // value reached before a refusal is 42949672959.
    uint64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + uint64_t(*p - '0');
        if (v > UINT32_MAX) return false;
    }
    // No digit was read, as in an empty value or "-5". Together with the check for trailing
    // characters below, which refuses "12k", this leaves *out unset on a refusal.
    if (p == text) return false;
    while (*p == ' ') p++;
    if (*p) return false;
    *out = uint32_t(v);
    return true;
}

// Answers -1 for a character that is not a hexadecimal digit, which includes the string's
// terminator.
int avir_hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns the URL into the name of the file to open: quotes and the "file:" prefix go, the
// authority's "//" goes (keeping the root of an absolute path), percent-escapes are decoded.
void clean_url(AviReader* r)
{
    // Each step shortens the text or keeps its length, so the name is rewritten in its own memory.
    char* s = r->m_pFilename;
    size_t n = std::strlen(s);
    // The length of at least 2 keeps a lone quote from being taken as both the opening and the
    // closing one.
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        std::memmove(s, s + 1, n - 2);
        s[n - 2] = 0;
    }
    // The escapes of an http URL are part of the request and stay as they are.
    if (!r->is_http) {
        char* w = s;
        for (const char* p = s; *p; p++) {
            int hi, lo;
            // The second digit is looked at only when the first is valid, so a "%" at the very end
            // does not lead to a read past the terminator. "%20" becomes one space, and an
            // incomplete escape is copied unchanged.
            if (p[0] == '%' && (hi = avir_hex_value(p[1])) >= 0 &&
                (lo = avir_hex_value(p[2])) >= 0) {
                *w++ = char(hi * 16 + lo);
                p += 2;
            } else {
                *w++ = *p;
            }
        }
        *w = 0;
    }
    if (std::strncmp(s, "file:", 5) == 0) {
        std::memmove(s, s + 5, std::strlen(s + 5) + 1);
        if (s[0] == '/' && s[1] == '/') std::memmove(s, s + 2, std::strlen(s + 2) + 1);
    }
}

// Reads "name=value" pairs separated by "&". Names are compared without regard to case, and the
// last of several equal names wins. A refused or unknown option leaves its field alone and does
// not stop the rest, so the result is 0 in every case. Used by the open and by the "options"
// parameter.
int parse_options(AviReader* r, const char* options)
{
    if (!options) return 0;
    std::string text(options);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        std::string pair =
            text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // Moving one past the end finishes the loop after the last pair. "noaudio=1&keyFile=1" has
        // 19 characters: the first pair sets the position to 10, the second to 20.
        pos = amp == std::string::npos ? text.size() + 1 : amp + 1;
        size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        std::string key = pair.substr(0, eq);
        auto is = [&](const char* k) { return strcasecmp(key.c_str(), k) == 0; };
        // Unknown names are passed over before their value is examined, so an option with a text
        // value is not logged as a refused number.
        if (!is("hfb_buf_size") && !is("vid_buf_size") && !is("aud_buf_size") &&
            !is("vid_buf_milli") && !is("aud_buf_milli") && !is("noaudio") && !is("keyFile") &&
            !is("avir_start_time"))
            continue;
        uint32_t value = 0;
        if (!avir_option_value(pair.c_str() + eq + 1, &value)) {
            // A negative start would become a start beyond the end, and so on: the default stays.
            avir_log_error("avi_reader:parse_options - %s refused: not a whole number from 0 to "
                           "4294967295\n",
                           pair.c_str());
            continue;
        }
        // Used only to test the three buffer sizes against their limits; the number stored below
        // is the one already in value.
        int32_t size = 0;
        if ((is("hfb_buf_size") || is("vid_buf_size") || is("aud_buf_size")) &&
            !ov_buf_size_option(pair.c_str() + eq + 1, &size)) {
            // A URL's options arrive here unchecked by the front end.
            avir_log_error(
                "avi_reader:parse_options - %s refused: a buffer size is 0 or %d to %d bytes\n",
                pair.c_str(), OV_MIN_BUF_SIZE, OV_MAX_BUF_SIZE);
            continue;
        }
        if (is("hfb_buf_size")) {
            r->m_hfbBuffSize = value;
            avir_log_info("avi_reader:parse_options - m_hfbBuffSize set to %u\n", value);
        } else if (is("vid_buf_size")) {
            r->m_vidBuffSize = value;
            avir_log_info("avi_reader:parse_options - m_vidBuffSize set to %u\n", value);
        } else if (is("aud_buf_size")) {
            r->m_audBuffSize = value;
            avir_log_info("avi_reader:parse_options - m_audBuffSize set to %u\n", value);
        } else if (is("vid_buf_milli")) {
            r->m_vidBuffMilli = value;
            avir_log_info("avi_reader:parse_options - m_vidBuffMilli set to %u\n", value);
        } else if (is("aud_buf_milli")) {
            r->m_audBuffMilli = value;
            avir_log_info("avi_reader:parse_options - m_audBuffMilli set to %u\n", value);
        } else if (is("noaudio")) {
            r->m_noAudio = uint8_t(value);
            avir_log_info("avi_reader:parse_options - m_noAudio set to %u\n",
                          unsigned(r->m_noAudio));
        } else if (is("keyFile")) {
            r->m_keyFile = uint8_t(value);
            avir_log_info("avi_reader:parse_options - m_keyFile set to %u\n",
                          unsigned(r->m_keyFile));
        } else if (is("avir_start_time")) {
            // Counted in seconds. The next play that positions the reader uses it as its start and
            // then sets it back to 0.
            r->m_param_start_time = value;
            avir_log_info("avi_reader:parse_options - m_param_start_time set to %u\n", value);
        }
    }
    return 0;
}

// Gives consecutive buffer numbers to the streams that will be played. The others keep -1, which
// the marker, seek and data format code tests before it touches a buffer. For a video, a refused
// audio and a good audio stream the numbers are 0, -1 and 1. The refusals must therefore be
// settled before this runs.
int CreateOutputBuffer(AviReader* r)
{
    int count = 0;
    for (int i = 0; i < r->stream_count; i++) {
        r->streams[i].buf_index = -1;
        int t = aviReader_stream_type(r, i);
        if (r->streams[i].refused) continue;
        if (t == HFB_STREAM_VIDEO || (t == HFB_STREAM_AUDIO && !r->m_noAudio))
            r->streams[i].buf_index = count++;
    }
    if (count == 0) return -4;
    // Indexed by buffer number, not by stream number, because that is the order in which the
    // buffers are created.
    int* sizes = static_cast<int*>(zel_calloc(uint32_t(count), sizeof(int)));
    if (!sizes) return -3;
    for (int i = 0; i < r->stream_count; i++)
        if (r->streams[i].buf_index >= 0)
            sizes[r->streams[i].buf_index] =
                int(std::min<uint32_t>(r->streams[i].buf_bytes, INT32_MAX));
    int rv = zel_buffer_create(&r->out_buffers, count, sizes);
    zel_free(sizes);
    return rv == 0 ? 0 : -4;
}

void aviReader_init_stream_timing(AviReader* r, int i)
{
    AviStream& s = r->streams[i];
    HFB_GetRateScale(r->stream_handles[i], &s.rate, &s.scale);
    // The record came zero-filled, so fps and duration stay 0 here. For audio and video that leads
    // to a refusal in aviReader_refuse_streams, before anything divides by them.
    if (s.scale == 0 || s.rate == 0) return;
    // A rate of 30000 over a scale of 1001 is 29.97 units per second; a length of 300 then lasts
    // 10.01 seconds.
    s.fps = double(s.rate) / double(s.scale);
    s.length =
        int32_t(std::min<uint32_t>(HFB_GetStreamInfo(r->stream_handles[i])->length, INT32_MAX));
    s.duration = s.length / s.fps;
    s.frame_time = s.length ? s.duration / s.length : 1.0 / s.fps;
}

void aviReader_set_speed(AviReader* r, double speed)
{
    r->speed = speed;
}

// Also serves opens that failed halfway, so the fields may still be null. stream_count can be set
// before the stream records exist, hence the check on r->streams. The pending copies are owned by
// the records and must go before them.
void aviReader_free(AviReader* r)
{
    if (r->opening) SAL_Close(r->opening);
    aviReader_release_hfb(r);
    zel_free(r->m_pFilename);
    if (r->streams)
        for (int i = 0; i < r->stream_count; i++) zel_free(r->streams[i].pending_copy);
    zel_free(r->streams);
    zel_free(r->clip_info);
    zel_free(r->key_bytes);
    zel_buffer_destroy(r->out_buffers);
    zel_free(r);
}

// The stream list of the clip info, in container order.
int aviReader_build_clip_info(AviReader* r)
{
    std::string list;
    char piece[256];
    for (int i = 0; i < r->stream_count; i++) {
        // The separator is written for each stream after the first, even one of a kind not
        // described here. Video, other, audio gives two "&" in a row, so the place in the list
        // remains the stream number.
        if (i) list += "&";
        HfbStream* s = HFB_GetStreamInfo(r->stream_handles[i]);
        if (!s) return -1;
        if (s->type == HFB_STREAM_VIDEO) {
            char fcc[17];
            avir_fourcc_text(s->bitmap.compression, fcc);
            std::snprintf(piece, sizeof piece, "media=video,type=%s,w=%d,h=%d,rate=%d,scale=%d",
                          fcc, int(s->bitmap.width), int(s->bitmap.height), int(s->rate),
                          int(s->scale));
            list += piece;
        } else if (s->type == HFB_STREAM_AUDIO) {
            if (!s->format) return -1;
            std::snprintf(piece, sizeof piece, "media=audio,type=%d,nc=%d,sr=%d,bits_ps=%d",
                          int(s->format->format_tag), int(s->format->channels),
                          int(s->format->samples_per_sec), int(s->format->bits_per_sample));
            list += piece;
        }
    }
    // Kept in the reader and reused by later "clip-info" requests. The caller runs this only while
    // clip_info is null, otherwise the earlier text would leak.
    r->clip_info = zel_strdup(list.c_str());
    return r->clip_info ? 0 : -3;
}

// The callers see only this table. Its open hands out the AviReader as an untyped instance
// pointer, and the other entries cast it back.
const ov_stream_plugin avir_descriptor = {
    .stream_format = "aviReader|file&aviReader|http&|file",
    .open = aviReader_open,
    .close = aviReader_close,
    .stop = aviReader_stop,
    .play = aviReader_play,
    .pause = aviReader_pause,
    .ff = aviReader_ff,
    .rw = aviReader_rew,
    .update = aviReader_update,
    .get_data_format = aviReader_get_data_format,
    .get_output_buffers = aviReader_get_output_buffers,
    .get_param = aviReader_get_param,
    .set_param = aviReader_set_param,
};

} // namespace

// Passes the level on to the HFB layer, so both print under the same limit.
void aviReader_set_loglevel(int level)
{
    avir_loglevel = level;
    hfb_set_loglevel(level);
}
int aviReader_get_loglevel(void)
{
    return avir_loglevel;
}

void avir_log_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    hfb_log_vprint(avir_loglevel, ZELLOG_ERROR, format, args);
    va_end(args);
}

void avir_log_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    hfb_log_vprint(avir_loglevel, ZELLOG_INFO, format, args);
    va_end(args);
}

// The table is static: the caller must not free it, and readers share it.
const ov_stream_plugin* aviReader_get_plugin(void)
{
    return &avir_descriptor;
}

// Answers HFB_STREAM_OTHER while there are no stream handles. The index itself is not checked, so
// i must lie below stream_count.
int aviReader_stream_type(AviReader* r, int i)
{
    HfbStream* s = r->stream_handles ? HFB_GetStreamInfo(r->stream_handles[i]) : nullptr;
    return s ? s->type : HFB_STREAM_OTHER;
}

namespace {
// The file's first audio or video stream may lie beyond the streams its main header counts.
bool avir_refused(AviReader* r, int i)
{
    // While aviReader_open_file runs for the first time the stream records do not exist yet, so no
    // stream counts as refused.
    return r->streams && i >= 0 && i < r->stream_count && r->streams[i].refused;
}
} // namespace

// The first playable video stream, or the first playable audio stream when there is no video, or
// -1. Seeking, the play range and the clip's duration are all measured on this stream.
int aviReader_primary_stream(AviReader* r)
{
    for (int i = 0; i < r->stream_count; i++)
        if (aviReader_stream_type(r, i) == HFB_STREAM_VIDEO && !avir_refused(r, i)) return i;
    return aviReader_first_audio_stream(r);
}

int aviReader_first_audio_stream(AviReader* r)
{
    for (int i = 0; i < r->stream_count; i++)
        if (aviReader_stream_type(r, i) == HFB_STREAM_AUDIO && !avir_refused(r, i)) return i;
    return -1;
}

namespace {
// The streams that cannot play, in words: those whose lists could not be read, those the
// main header announces that were not found, and those open left out. "" when none.
std::string aviReader_unplayable_streams(AviReader* r)
{
    std::string list;
    auto add = [&](const std::string& text) { list += (list.empty() ? "" : "; ") + text; };
    HfbFile* f = r->hfb_file;
    if (!f) return list;
    const int found = std::max(f->lNumStreams, 0);
    char text[96];
    for (int i = 0; i < found; i++) {
        if (f->streams[i].unreadable) {
            std::snprintf(text, sizeof text, "stream %d could not be read", i);
            add(text);
        } else if (r->streams && i < r->stream_count && r->streams[i].refused) {
            add(r->streams[i].why);
        }
    }
    // The announced count comes from the file, so it is capped. With 2 streams found, 3 announced
    // gives "stream 2 could not be read" and 5 announced gives "streams 2 to 4 could not be read".
    const int announced = int(std::min<uint32_t>(f->main_header.streams, HFB_MAX_STREAMS));
    if (announced == found + 1)
        std::snprintf(text, sizeof text, "stream %d could not be read", found);
    else if (announced > found + 1)
        std::snprintf(text, sizeof text, "streams %d to %d could not be read", found,
                      announced - 1);
    // The text buffer holds this sentence only when more streams were announced than found;
    // otherwise it may still hold one from the loop above.
    if (announced > found) add(text);
    return list;
}
} // namespace

void aviReader_set_state(AviReader* r, int state)
{
    // Entering AVIR_OPENED forgets the previous state; any other change remembers the state being
    // left.
    r->prev_state = state == AVIR_OPENED ? -1 : r->state;
    r->state = state;
}

// Releases in the reverse of the order of creation: the handles come from the file, and the file
// was opened on the buffer. The pointers are cleared so that later code, such as
// aviReader_stream_type, sees that there is nothing to use.
void aviReader_release_hfb(AviReader* r)
{
    HFB_ReleaseStreamArray(r->stream_handles, r->stream_count);
    r->stream_handles = nullptr;
    HFB_CloseFile(r->hfb_file);
    r->hfb_file = nullptr;
    HFB_DestroyBuffer(r->hfb_buffer);
    r->hfb_buffer = nullptr;
}

// Folds the source's many codes into the few results the host knows, with a short word for the
// log. Codes without a case of their own, such as a failed host lookup, end in the default;
// aviReader_open_sentence tells more of them apart.
int aviReader_open_result(int code, const char** kind)
{
    switch (code) {
    case SAL_ERR_404_FILE_NOT_FOUND:
    case SAL_ERR_OPENING_FILE: *kind = "not found"; return OV_NOT_FOUND;
    case SAL_ERR_CONNECTION_TIMED_OUT: *kind = "timed out"; return OV_TIMEDOUT;
    case SAL_ERR_HTTP_STATUS: *kind = "server error"; return OV_NOT_SUPPORTED;
    case SAL_ERR_SERVER_CONNECTION: *kind = "connection refused"; return OV_ERROR;
    case HFB_ERR_PARSING_FILE:
    case HFB_ERR_LOADING_INDEX: *kind = "bad file"; return OV_ERROR;
    default: *kind = "connection lost"; return OV_ERROR;
    }
}

// The sentence for a failed open that a user can act on ("" when the result says enough).
void aviReader_open_sentence(AviReader* r, int code)
{
    const char* url = r->m_pFilename;
    if (!r->is_http) {
        const char* path = std::strncmp(url, "file://", 7) == 0 ? url + 7 : url;
        struct stat st;
        // The error code does not distinguish a directory or an empty file from a damaged one, so
        // the file system is asked before the code is used.
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::snprintf(r->open_error, sizeof r->open_error, "%.120s is a directory", path);
            return;
        }
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            std::snprintf(r->open_error, sizeof r->open_error, "the file is empty");
            return;
        }
    }
    const char* sentence = nullptr;
    bool detail = false; // the source's own words say what went wrong on the way
    switch (code) {
    case HFB_ERR_PARSING_FILE: sentence = "not an AVI file"; break;
    case HFB_ERR_LOADING_INDEX:
        sentence = "the file's index cannot be read";
        detail = true;
        break;
    case SAL_ERR_SERVER_CONNECTION: sentence = "connection refused"; break;
    case SAL_ERR_RESOLVING_HOSTNAME: sentence = "host not found"; break;
    case SAL_ERR_PARSING_HTTP_HEADER:
        // An answer that could not be parsed may still be a known but unsupported kind; the text
        // of the last error decides which sentence is given.
        if (const char* form = http_source_unsupported_form(SAL_LastOpenError())) {
            std::snprintf(r->open_error, sizeof r->open_error,
                          "the server %s, which is not supported", form);
            return;
        }
        sentence = "the server's answer is not HTTP";
        break;
    case SAL_ERR_PARSING_CONTENT_LEN: sentence = "the server's answer is not HTTP"; break;
    case SAL_ERR_CONNECTION_TIMED_OUT: sentence = "the server did not answer in time"; break;
    case SAL_ERR_HTTP_STATUS:
        sentence = "the server answered with an error";
        detail = true;
        break;
    case SAL_ERR_WSASTARTUP:
    case SAL_ERR_SOCKET_CREATE: sentence = "the network cannot be used"; break;
    case SAL_ERR_SENDING_DATA: sentence = "the request could not be sent to the server"; break;
    default:
        sentence = "the connection was lost while the file's header was read";
        detail = true;
        break;
    }
    const char* more = SAL_LastOpenError();
    if (detail && more && *more)
        avir_open_error(r, "%s (%.100s)", sentence, more);
    else
        avir_open_error(r, "%s", sentence);
}

// Takes the reader from a file name to stream handles: buffer, file, stream count, handles, key
// header. On a failure the objects made so far stay in the reader for the caller to release.
// Except for "not found", the failure leaves a sentence in open_error.
int aviReader_open_file(AviReader* r)
{
    // The buffer comes first because the file is opened through it, and it also carries the error
    // code of a failed open.
    r->hfb_buffer = HFB_CreateBuffer(r->m_hfbBuffSize, 0);
    if (!r->hfb_buffer) {
        avir_log_error("aviReader_open:HFB_CreateBuffer failed!\n");
        avir_open_error(r, "not enough memory for a read-ahead buffer of %u bytes",
                        r->m_hfbBuffSize);
        return -1;
    }
    avir_log_info("aviReader_open:m_pFilename = %s\n", r->m_pFilename);
    r->hfb_file = HFB_OpenFile(r->m_pFilename, r->hfb_buffer, nullptr);
    if (!r->hfb_file) {
        char text[256] = "";
        int code = r->hfb_buffer->error_code;
        HFB_GetLastErrorText(r->hfb_buffer, &code, text, sizeof text);
        const char* kind = "";
        // A file source answers every failed open with -1: the file is not there.
        if (code == -1 && !std::strstr(r->m_pFilename, "http://")) code = SAL_ERR_OPENING_FILE;
        int rv = aviReader_open_result(code, &kind);
        avir_log_error("aviReader_open:HFB_OpenFile failed:%s%s%s (%s)\n", kind, *text ? ": " : "",
                       text, SAL_LastOpenError());
        if (rv != OV_NOT_FOUND) aviReader_open_sentence(r, code);
        return rv;
    }
    HfbFile* info = HFB_GetFileInfo(r->hfb_file);
    if (!info) {
        avir_log_error("aviReader_open:HFB_GetFileInfo failed!\n");
        avir_open_error(r, "the file's header cannot be read");
        return -1;
    }
    if (info->lNumStreams < 1) {
        avir_log_error("aviReader_open:fileInfo->lNumStreams invalid:%d!\n", info->lNumStreams);
        const std::string why = aviReader_unplayable_streams(r);
        avir_open_error(r, "No stream can play: %s",
                        why.empty() ? "the file has no stream" : why.c_str());
        return -1;
    }
    // Applies to a reader that already has stream records. They are indexed by stream number, so a
    // different count would pair them with the wrong streams.
    if (r->streams && r->stream_count != info->lNumStreams) {
        avir_log_error("aviReader_open:fileInfo->lNumStreams invalid:%d!\n", info->lNumStreams);
        avir_open_error(r, "the file changed while it was read");
        return -1;
    }
    // Its frames are read by the key index only, which the option sets up before the open.
    if (info->index_kind == HFB_INDEX_KEY_INDEXED && !r->m_keyFile) {
        std::snprintf(r->open_error, sizeof r->open_error,
                      "the file has a key index and plays only with keyFile=1");
        avir_log_error("aviReader_open:%s\n", r->open_error);
        return -1;
    }
    r->stream_count = info->lNumStreams;
    // The flag matters only with two streams or more. A file without it is still tried;
    // interleaved_ok records the doubt.
    if (r->stream_count < 2 || HFB_IsInterleaved(r->hfb_file) == 1) {
        r->interleaved_ok = 1;
    } else {
        r->interleaved_ok = 0;
        avir_log_error("aviReader_open:Interleaved header flag is NOT set!\n");
        avir_log_error("aviReader_open:HFB does NOT support non-interleaved files!\n");
        avir_log_error("aviReader_open:Maybe the header was lying, trying the file anyway...\n");
    }
    int n = 0;
    r->stream_handles = HFB_GetStreamArray(r->hfb_file, 0, &n);
    if (!r->stream_handles || n != r->stream_count) {
        avir_log_error("aviReader_open:Error reporting streams in HFB_GetStreamArray!\n");
        // Released with n, the length of the array just returned, because stream_count may be the
        // number that does not match.
        HFB_ReleaseStreamArray(r->stream_handles, n);
        r->stream_handles = nullptr;
        avir_open_error(r, "the file's streams cannot be listed");
        return -1;
    }
    if (aviReader_primary_stream(r) < 0) {
        avir_log_error("aviReader_open:No video or audio streams found!\n");
        const std::string why = aviReader_unplayable_streams(r);
        avir_open_error(r, "No stream can play: %s",
                        why.empty() ? "the file has no video or audio stream" : why.c_str());
        return -1;
    }
    uint8_t* key = nullptr;
    int32_t len = 0;
    HFB_GetKeyHeader(r->hfb_file, &r->key_fourcc, &len, &key);
    // The reader keeps its own copy, which survives aviReader_release_hfb. An existing copy is
    // kept and not replaced.
    if (len > 0 && key && !r->key_bytes) {
        r->key_bytes = static_cast<uint8_t*>(zel_malloc(uint32_t(len)));
        if (!r->key_bytes) {
            avir_log_error("aviReader_open:Failed to alloc %d bytes\n", len);
            avir_open_error(r, "not enough memory for the file's key header of %d bytes", len);
            return -3;
        }
        std::memcpy(r->key_bytes, key, size_t(len));
        r->key_len = len;
    }
    return 0;
}

// First half of writing an entry: asks for room for a header and data_size bytes and fills e with
// where to write. The caller writes through e and then commits it. The stream must have a buffer
// number of 0 or more.
int aviReader_reserve_entry(AviReader* r, int stream, int data_size, zel_buffer_entry* e)
{
    std::memset(e, 0, sizeof *e);
    e->msize = OV_ENTRY_HEADER_SIZE;
    e->size = data_size;
    return zel_buffer_get_write_buffer(r->out_buffers, r->streams[stream].buf_index, e);
}

// Stores an entry that has a header and no data, used for a new time base or the end of a stream.
// Answers -1 for a stream without a buffer, or the buffer's own result when no entry could be
// reserved or committed.
int aviReader_store_marker(AviReader* r, int stream, uint8_t info, int64_t timestamp)
{
    if (stream < 0 || r->streams[stream].buf_index < 0) return -1;
    zel_buffer_entry e;
    int rv = aviReader_reserve_entry(r, stream, 0, &e);
    if (rv != 0) return rv;
    write_entry_header(e.meta_data, info, timestamp, nullptr, 0);
    return zel_buffer_commit(r->out_buffers, r->streams[stream].buf_index, &e, 1);
}

int aviReader_clear_buffers(AviReader* r)
{
    return zel_buffer_clear(r->out_buffers, -1) == 0 ? 0 : -1;
}

// Positions the reader for a range given in seconds, where an end of -1.0 means the end of the
// file. It picks a key frame, records the range, moves the source, works out which stream is held
// back and restarts the time stamps. Answers -1 when it cannot position and -2 when a marker
// cannot be stored. The speed must be set beforehand, as it decides the direction.
int aviReader_seek(AviReader* r, double start, double end, int mode)
{
    r->video_delay_ms = r->audio_delay_ms = 0;
    int p = aviReader_primary_stream(r);
    if (p < 0) return -1;
    AviStream& ps = r->streams[p];
    HfbStreamHandle* ph = r->stream_handles[p];
    if (start < 0) start = 0;
    if (end == -1.0 || end > ps.duration) end = ps.duration;
    // Speeds from 1 up begin at the start of the range. The others begin at its end, from which a
    // rewind runs backwards.
    double t = r->speed >= 1.0 ? start : end;
    // The range comes from the host: bound it as a double, before it becomes a frame number.
    double frames = ps.frame_time > 0 ? std::floor(t / ps.frame_time) : 0.0;
    // At 0.04 s per frame, 10.02 s gives frame 250. A value that is not a number fails both
    // comparisons and gives frame 0, and a huge one gives the length, so the conversion to int
    // stays in range.
    int n = frames >= double(ps.length) ? ps.length : frames > 0 ? int(frames) : 0;
    r->last_key_sent = -1;
    if (n >= ps.length) {
        n = ps.length - 1;
        if (r->speed > 0)
            start = ps.duration;
        else
            end = ps.duration;
    }
    // Decoding can begin only at a key frame, so the recorded range starts at the frame found and
    // not at the time asked for. If key frame 240 is found for frame 250, then at 0.04 s per frame
    // range_start is 9.6.
    int k = HFB_FindKeyFrame(ph, n);
    if (k < 0) k = 0;
    if (r->speed > 0) {
        r->range_start = k * ps.frame_time;
        r->range_end = end;
    } else {
        r->range_start = start;
        r->range_end = k * ps.frame_time;
    }
    // The open stops here: the range can then be asked for, while the source has not moved and no
    // marker has been written by this call.
    if (mode == AVIR_SEEK_RANGE_ONLY) return 0;
    if (HFB_Seek(r->hfb_buffer, r->hfb_file, k, int(r->m_hfbFillSize)) < 0) return -1;
    // Cleared only after the source has moved, so a failed seek leaves the next play with the need
    // to position again.
    r->needs_position = 0;
    // A stream left out at open is aligned with nothing.
    const HfbFile* f = r->hfb_file;
    const bool aligned = (f->first_audio < 0 || !avir_refused(r, f->first_audio)) &&
                         (f->first_video < 0 || !avir_refused(r, f->first_video));
    // The start offset between the streams matters only for normal play; the other modes keep both
    // delays at 0.
    if (mode == AVIR_SEEK_PLAY && aligned) {
        if (!r->m_keyFile) {
            double a = -1, v = -1;
            HFB_GetStartTimes(r->hfb_file, &a, &v);
            // Positive when audio starts later than video: starts of 120 ms and 40 ms give 80.
            if (a >= 0 && v >= 0) r->audio_delay_ms = a - v;
        } else {
            double ms = 0;
            if (HFB_GetIndexTime(r->hfb_file, &ms) == 0) r->audio_delay_ms = ms;
        }
    }
    int a = aviReader_first_audio_stream(r);
    if (r->audio_delay_ms < 0) {
        // Time stamps count at 90 kHz: frame 240 at 25 frames per second is 9.6 s, or 864000.
        int64_t ts = ps.fps > 0 ? aviReader_clamp_time(k / ps.fps * 90000) : 0;
        if (r->streams[p].buf_index >= 0 &&
            aviReader_store_marker(r, p, OV_ENTRY_TIMESTAMP, ts) != 0)
            return -2;
        // Audio starts first, so the offset becomes a delay of the video. It must be read before
        // the next line clears it.
        r->video_delay_ms = std::fabs(r->audio_delay_ms);
        r->audio_delay_ms = 0;
    }
    // Audio starts later: the marker goes into its own buffer instead, and audio_discont notes the
    // break in its time line.
    if (r->audio_delay_ms > 0 && a >= 0) {
        int64_t pos = HFB_GetFrameTime(ph, -1);
        int64_t ts = ps.fps > 0 ? aviReader_clamp_time(double(pos) / ps.fps * 90000) : 0;
        if (r->streams[a].buf_index >= 0 &&
            aviReader_store_marker(r, a, OV_ENTRY_TIMESTAMP, ts) != 0)
            return -2;
        r->video_delay_ms = 0;
        r->audio_discont = 1;
    }
    // The position is read back from the source and not taken from k, so the time stamps follow
    // where the seek really ended.
    r->trick_pos = int32_t(HFB_GetFrameTime(ph, -1));
    int64_t ts = ps.fps > 0 ? aviReader_clamp_time(r->trick_pos / ps.fps * 90000) : 0;
    r->position_s = ps.fps > 0 ? r->trick_pos / ps.fps : 0;
    // The streams all restart from the primary stream's time; a stamp left from the old position
    // would pull audio and video apart.
    for (int i = 0; i < r->stream_count; i++) {
        r->streams[i].next_ts = ts;
        r->streams[i].units_read = 0;
    }
    r->trick_offset = 0;
    return 0;
}

// Common start of normal and trick play. Without info it means the whole file at normal speed;
// with info a range is required and the scale is optional. The speed is set first because
// aviReader_seek reads it.
int playInit(AviReader* r, playinfo* info, int mode)
{
    aviReader_set_speed(r, 1.0);
    int rv;
    if (info) {
        if (info->sdata.scale_set) aviReader_set_speed(r, info->sdata.scale);
        if (!info->sdata.range_set)
            zel_util_assert("playinfo->sdata.range_set", __FILE__, __LINE__);
        rv = aviReader_seek(r, info->sdata.start, info->sdata.end, mode);
    } else {
        rv = aviReader_seek(r, 0.0, -1.0, mode);
    }
    // Both failures of the seek become -1. The per-stream state below is reset only after a seek
    // that worked.
    if (rv != 0) return -1;
    // Positioned again, the source reads once more (or fails anew).
    r->source_lost = 0;
    r->end_error[0] = 0;
    for (int i = 0; i < r->stream_count; i++) {
        r->streams[i].ended = 0;
        // A chunk still waiting for room belongs to the old position, so it is dropped and its
        // copy freed.
        r->streams[i].pending = 0;
        zel_free(r->streams[i].pending_copy);
        r->streams[i].pending_copy = nullptr;
        r->streams[i].bad_chunks = 0;
    }
    return 0;
}

namespace {

// The rates a stream can be played at. A video frame lasts one 90 kHz tick at least, or
// frames share their times; audio is timed by chunks, whose blocks may be far shorter. A
// frame or block per 100 s is the slowest.
const double AVIR_SLOWEST_RATE = 0.01;
const double AVIR_FASTEST_VIDEO_RATE = 90000;
const double AVIR_FASTEST_AUDIO_RATE = 1e6;

// Marks stream i as left out and keeps the reason for the open's report. From then on the stream
// gets no output buffer and is not chosen as primary or first audio stream.
__attribute__((format(printf, 3, 4))) void avir_refuse(AviReader* r, int i, const char* format, ...)
{
    AviStream& s = r->streams[i];
    s.refused = 1;
    va_list args;
    va_start(args, format);
    std::vsnprintf(s.why, sizeof s.why, format, args);
    va_end(args);
    avir_log_error("aviReader_open:%s: the stream is not played\n", s.why);
}

// The largest chunk of stream i in the frame index; 0 without one.
uint32_t avir_largest_chunk(AviReader* r, int i)
{
    // Goes through the whole index once per call. A result of 0 means the index has no chunk of
    // this stream, and the caller then skips its block size check.
    const HfbStream* hs = HFB_GetStreamInfo(r->stream_handles[i]);
    const HfbBuffer* b = r->hfb_buffer;
    uint32_t most = 0;
    for (int e = 0; e < b->index_count; e++)
        if (b->index[e].stream == hs->number) most = std::max(most, b->index[e].size);
    return most;
}

// Leaves out the streams whose headers give times or blocks no play can keep to, so that
// the others play and end; without any stream left the open fails and says why.
int aviReader_refuse_streams(AviReader* r)
{
    // Needs the timing of aviReader_init_stream_timing and must come before CreateOutputBuffer,
    // which gives no buffer to a refused stream.
    for (int i = 0; i < r->stream_count; i++) {
        const int t = aviReader_stream_type(r, i);
        if (t != HFB_STREAM_VIDEO && t != HFB_STREAM_AUDIO) continue;
        AviStream& s = r->streams[i];
        const char* kind = t == HFB_STREAM_VIDEO ? "video" : "audio";
        const double fastest =
            t == HFB_STREAM_VIDEO ? AVIR_FASTEST_VIDEO_RATE : AVIR_FASTEST_AUDIO_RATE;
        // A rate of 1 over a scale of 200 gives 0.005 units per second, below the limit of 0.01,
        // and is refused. A rate or scale of 0 is caught here too.
        if (s.rate == 0 || s.scale == 0 || s.fps < AVIR_SLOWEST_RATE || s.fps > fastest) {
            avir_refuse(r, i, "stream %d (%s) has unusable timing (rate %u, scale %u)", i, kind,
                        s.rate, s.scale);
            continue;
        }
        const HfbWaveFormat* w = HFB_GetStreamInfo(r->stream_handles[i])->format;
        if (t != HFB_STREAM_AUDIO || !w) continue;
        // Rounds up to whole bytes: 12 bits take (12 + 7) / 8 = 2.
        const uint32_t sample_bytes = (uint32_t(w->bits_per_sample) + 7) / 8;
        const uint32_t largest = avir_largest_chunk(r, i);
        // Tag 1 is plain PCM, where a block holds one sample of each channel. Two channels of 16
        // bits need 4 bytes, so a block align of 2 is refused.
        if (w->format_tag == 1 && w->block_align < w->channels * sample_bytes)
            avir_refuse(r, i, "stream %d (audio) has %u channels of %u bits in blocks of %u bytes",
                        i, unsigned(w->channels), unsigned(w->bits_per_sample),
                        unsigned(w->block_align));
        else if (largest > 0 && w->block_align > largest)
            // No chunk holds a whole block: the decoder would wait for one for ever.
            avir_refuse(r, i, "stream %d (audio) has blocks of %u bytes, larger than its chunks", i,
                        unsigned(w->block_align));
    }
    // The start of the first audio stream against the first video stream's: a difference
    // beyond the file's length would hold one of them back past the end of the other.
    HfbFile* f = r->hfb_file;
    const int a = f->first_audio, v = f->first_video;
    // Refused streams are excluded, which also guarantees that the two divisions by fps below have
    // a usable divisor.
    if (a >= 0 && v >= 0 && a < r->stream_count && v < r->stream_count && !r->streams[a].refused &&
        !r->streams[v].refused) {
        // The longest duration among the streams still accepted. With an end at 600 s, audio that
        // starts 700 s after the video is refused, and the video plays alone.
        double end = 0;
        for (int i = 0; i < r->stream_count; i++)
            if (!r->streams[i].refused) end = std::max(end, r->streams[i].duration);
        const double sa = f->streams[a].start / r->streams[a].fps;
        const double sv = f->streams[v].start / r->streams[v].fps;
        if (sa - sv > end)
            avir_refuse(r, a, "stream %d (audio) starts at %.1f s, after the file's end at %.1f s",
                        a, sa, end);
        else if (sv - sa > end)
            avir_refuse(r, v, "stream %d (video) starts at %.1f s, after the file's end at %.1f s",
                        v, sv, end);
    }
    // Collected after the last refusal, so it covers the streams refused above as well as those
    // that could not be read.
    const std::string why = aviReader_unplayable_streams(r);
    bool any = false;
    for (int i = 0; i < r->stream_count; i++) {
        const int t = aviReader_stream_type(r, i);
        // With noaudio set an audio stream does not count, so a file that has only audio fails to
        // open.
        any = any || (!r->streams[i].refused &&
                      (t == HFB_STREAM_VIDEO || (t == HFB_STREAM_AUDIO && !r->m_noAudio)));
    }
    if (!any) {
        avir_log_error("aviReader_open:no stream can be played\n");
        avir_open_error(r, "No stream can play%s%s", why.empty() ? "" : ": ",
                        why.empty() ? (r->m_noAudio ? " with noaudio set" : "") : why.c_str());
        return -1;
    }
    // Some streams play, so the open succeeds. The text waits in the reader until the first
    // successful play sends it.
    if (!why.empty())
        std::snprintf(r->warning, sizeof r->warning, "WARNING : Not all streams can play: %s",
                      why.c_str());
    return 0;
}

} // namespace

// The open's work once the source can be read: the container's headers, the stream
// buffers and the first position. 0 or the open's result.
int aviReader_complete_open(AviReader* r)
{
    // Each stage below runs only while rv is still 0. Nothing is released here: on a failure the
    // reader stays valid for aviReader_free.
    int rv = aviReader_open_file(r);
    if (rv == 0) {
        r->streams =
            static_cast<AviStream*>(zel_calloc(uint32_t(r->stream_count), sizeof(AviStream)));
        if (!r->streams) {
            avir_log_error("aviReader_open: error allocating memory for streams!\n");
            avir_open_error(r, "not enough memory for the file's %d streams", r->stream_count);
            rv = OV_NO_MEM;
        }
    }
    if (rv == 0) {
        for (int i = 0; i < r->stream_count; i++) aviReader_init_stream_timing(r, i);
        rv = aviReader_refuse_streams(r);
    }
    if (rv == 0) {
        for (int i = 0; i < r->stream_count; i++) {
            AviStream& s = r->streams[i];
            int t = aviReader_stream_type(r, i);
            // Half a second unless an option gives another time; an option value of 0 counts as
            // not given.
            s.buf_ms = 500;
            if (t == HFB_STREAM_VIDEO && r->m_vidBuffMilli) s.buf_ms = r->m_vidBuffMilli;
            if (t == HFB_STREAM_AUDIO && r->m_audBuffMilli) s.buf_ms = r->m_audBuffMilli;
            // Held in 64 bits because the suggestion comes from the file and is multiplied by 8
            // below.
            int64_t sbs = HFB_GetSuggestedBufferSize(r->stream_handles[i]);
            uint32_t chosen = t == HFB_STREAM_VIDEO   ? r->m_vidBuffSize
                              : t == HFB_STREAM_AUDIO ? r->m_audBuffSize
                                                      : 0;
            if (t != HFB_STREAM_VIDEO && t != HFB_STREAM_AUDIO) {
                s.buf_bytes = uint32_t(std::max<int64_t>(sbs, 0) * 8 + 104);
            } else if (chosen) {
                // A size from the options takes precedence over the file's suggestion.
                s.buf_bytes = chosen;
            } else if (sbs >= 1) {
                // Room for eight chunks of the suggested size: 65536 gives 524392 bytes. The limit
                // keeps the result within an int, as CreateOutputBuffer needs.
                s.buf_bytes = uint32_t(std::min<int64_t>(sbs * 8 + 104, INT32_MAX));
            } else {
                s.buf_bytes = 512000;
                if (t == HFB_STREAM_VIDEO)
                    avir_log_error(
                        "aviReader_open:HFB_GetSuggestedBufferSize returned:%d,defaulting to %d\n",
                        int(sbs), 512000);
                else
                    avir_log_error("aviReader_open:HFB_GetSuggestedBufferSize returned:%d,         "
                                   "                defaulting to %d\n",
                                   int(sbs), 512000);
            }
        }
        if (CreateOutputBuffer(r) != 0) {
            avir_log_error("aviReader_open:CreateOutputBuffer failed!\n");
            avir_open_error(r, "not enough memory for the stream buffers");
            rv = -1;
        }
    }
    if (rv == 0) {
        for (int i = 0; i < r->stream_count; i++) {
            // The first play does not clear the buffers, so this marker is still there when it
            // starts. With a start time pending, a time of 0 would be wrong, and none is stored.
            if (r->m_param_start_time == 0 && r->streams[i].buf_index >= 0)
                aviReader_store_marker(r, i, OV_ENTRY_TIMESTAMP, 0);
        }
        // Fills in the range for "start-range" and "end-range"; the source is positioned later, by
        // the first play.
        aviReader_seek(r, 0.0, -1.0, AVIR_SEEK_RANGE_ONLY);
        aviReader_set_state(r, AVIR_OPENED);
    }
    return rv;
}

// Carries on an http open that aviReader_open left waiting. It answers 0 both while the server is
// still awaited and when the open has succeeded; r->opening is null once the waiting is over.
// OPEN_CB is sent once, at the end. On a failure the reader is not freed, because the host already
// holds the instance and closes it.
int aviReader_continue_open(AviReader* r)
{
    // A short slice: the handle's lock is held meanwhile.
    int step = http_source_open_step(r->opening, 50);
    if (step == 0) return 0;
    int rv;
    if (step < 0) {
        SAL_Close(r->opening);
        r->opening = nullptr;
        const char* kind = "";
        rv = aviReader_open_result(step, &kind);
        avir_log_error("aviReader_open:HFB_OpenFile failed:%s (%s)\n", kind, SAL_LastOpenError());
        if (rv != OV_NOT_FOUND) aviReader_open_sentence(r, step);
    } else {
        // Offers the finished connection to the file open inside aviReader_complete_open, so that
        // it is used in place of a second one. The call with a null pointer below withdraws an
        // offer that was not taken.
        http_source_hand_over(r->opening);
        r->opening = nullptr;
        // As in an open that completes inside its call, nothing is reported before OPEN_CB.
        ov_callback cb = r->cb;
        r->cb = nullptr;
        rv = aviReader_complete_open(r);
        r->cb = cb;
        http_source_hand_over(nullptr); // not taken when the open failed before its source
    }
    // Covers failures that gave no sentence of their own, "not found" among them.
    if (rv != 0 && !r->open_error[0]) avir_open_error(r, "the file cannot be opened (%d)", rv);
    avir_report(r->cb, r->cb_ctx, OPEN_CB, rv, 0, rv != 0 ? r->open_error : nullptr);
    return rv;
}

// A local file is opened completely inside this call, which reports OPEN_CB itself. For http the
// call returns 0 with an instance as soon as the connection attempt has begun, and
// aviReader_continue_open reports the real result later. So a result of 0 does not yet mean that
// streams are known.
int aviReader_open(const char* url, const char* options, ov_callback cb, void* ctx, int loglevel,
                   void** instance_out)
{
    aviReader_set_loglevel(loglevel);
    if (loglevel < ZELLOG_NONE) zel_util_assert("loglevel >= ZELLOG_NONE", __FILE__, __LINE__);
    if (!url || !instance_out) {
        avir_report(cb, ctx, OPEN_CB, OV_INVALID_PARAMS, 0);
        return OV_INVALID_PARAMS;
    }
    *instance_out = nullptr;
    AviReader* r = static_cast<AviReader*>(zel_calloc(1, sizeof(AviReader)));
    if (r) r->buffering_percent = -1;
    if (!r) {
        avir_log_error("aviReader_open: error allocating memory for plugin!\n");
        avir_report(cb, ctx, OPEN_CB, OV_NO_MEM, 0);
        return OV_NO_MEM;
    }
    r->m_hfbBuffSize = AVIR_DEFAULT_HFB_SIZE;
    r->m_noAudio = 0;
    r->prev_state = -1;
    // Comes after the defaults so that options can replace them, and before the fill size, which
    // is derived from the result.
    parse_options(r, options);
    int rv = 0;
    // A key file gets a fixed small buffer and no read-ahead, whatever hfb_buf_size said.
    if (r->m_keyFile) {
        r->m_hfbBuffSize = 32;
        r->m_hfbFillSize = 0;
    } else {
        // One sixteenth of the buffer: 1048576 bytes give a fill size of 65536.
        r->m_hfbFillSize = r->m_hfbBuffSize / 16;
    }
    avir_log_info("aviReader_open: m_hfbFillSize set to %u\n", r->m_hfbFillSize);
    r->speed = 1.0;
    // Decided before clean_url runs, because that function treats http names differently.
    r->is_http = std::strstr(url, "http://") != nullptr;
    r->m_pFilename = zel_strdup(url);
    if (!r->m_pFilename) {
        avir_log_error("aviReader_open: error allocating memory for plugin!\n");
        rv = OV_NO_MEM;
    }
    if (rv == 0) {
        clean_url(r);
        if (r->is_http) {
            // The server is waited for by the updates, in slices, never inside this call.
            int code = http_source_open_start(r->m_pFilename, &r->opening);
            if (code == 0) {
                // The callback is stored now, since the open's result is reported through it from
                // a later update.
                r->cb = cb;
                r->cb_ctx = ctx;
                *instance_out = r;
                return 0;
            }
            const char* kind = "";
            rv = aviReader_open_result(code, &kind);
            avir_log_error("aviReader_open:HFB_OpenFile failed:%s (%s)\n", kind,
                           SAL_LastOpenError());
            if (rv != OV_NOT_FOUND) aviReader_open_sentence(r, code);
        } else {
            rv = aviReader_complete_open(r);
        }
    }
    // The reason is copied out because the reader, which holds it, is freed before the report is
    // sent.
    char why[sizeof r->open_error] = "";
    if (rv != 0 && !r->open_error[0]) avir_open_error(r, "the file cannot be opened (%d)", rv);
    if (rv == 0) {
        r->cb = cb;
        r->cb_ctx = ctx;
        *instance_out = r;
    } else {
        std::memcpy(why, r->open_error, sizeof why);
        aviReader_free(r);
    }
    avir_report(cb, ctx, OPEN_CB, rv, 0, why);
    return rv;
}

// The reader is gone when CLOSE_CB arrives, so the callback must not use the instance. This also
// ends an http open that is still waiting.
int aviReader_close(void* instance, ov_callback cb, void* ctx)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!r) {
        avir_report(cb, ctx, CLOSE_CB, OV_INVALID_PARAMS, 0);
        return OV_INVALID_PARAMS;
    }
    aviReader_free(r);
    avir_report(cb, ctx, CLOSE_CB, 0, 0);
    return 0;
}

// Changes only the state. Buffers and position stay as they are until the next play, which clears
// the buffers and positions anew because the state is neither opened nor paused.
int aviReader_stop(void* instance, ov_callback cb, void* ctx)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!r) {
        avir_report(cb, ctx, STOP_CB, OV_INVALID_PARAMS, 0);
        return OV_INVALID_PARAMS;
    }
    aviReader_set_state(r, AVIR_STOPPED);
    avir_report(cb, ctx, STOP_CB, 0, 0);
    return 0;
}

int aviReader_pause(void* instance, ov_callback cb, void* ctx)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!r) {
        avir_report(cb, ctx, PAUSE_CB, OV_INVALID_PARAMS, 0);
        return OV_INVALID_PARAMS;
    }
    // A pause during trick play gets its own state. A play from it is not a resume, as the buffers
    // hold trick play data, but ff and rewind accept it.
    bool trick = r->state == AVIR_REWIND || r->state == AVIR_FAST_FORWARD;
    aviReader_set_state(r, trick ? AVIR_TRICK_PAUSED : AVIR_PAUSED);
    avir_report(cb, ctx, PAUSE_CB, 0, 0);
    return 0;
}

// Either resumes with the data already buffered or positions anew through playInit. Both ways end
// in AVIR_BUFFERING, not in AVIR_PLAYING. The progress is sent first, then PLAY_CB, then a warning
// kept from the open.
int aviReader_play(void* instance, playinfo* info, ov_callback cb, void* ctx)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!r) {
        avir_report(cb, ctx, PLAY_CB, OV_INVALID_PARAMS, 0);
        return OV_INVALID_PARAMS;
    }
    // A rebuffer at normal speed goes on from the data held: positioning again would ask the
    // source for bytes it already sent, and without an index it would start from the first frame.
    const bool go_on = info && info->rebuffer && !r->needs_position && r->speed == 1.0 &&
                       (!info->sdata.scale_set || info->sdata.scale == 1) &&
                       (r->state == AVIR_PLAYING || r->state == AVIR_BUFFERING);
    // The progress carries the percentage from the start, so that the status never reads
    // "Buffering" without one: a resume keeps what is buffered, any other play starts empty.
    const bool resume = (r->state == AVIR_PAUSED && !info && !r->needs_position) || go_on;
    r->buffering_percent = resume ? aviReader_buffering_percent(r) : 0;
    avir_send_progress(cb, ctx, int(r->buffering_percent));
    int rv = 0;
    int flags = 0;
    if (resume) {
        aviReader_set_state(r, AVIR_BUFFERING);
    } else {
        playinfo own = {};
        if (!info && r->needs_position) {
            // The read-ahead buffer was replaced: go on from where the primary stream stood.
            int p = aviReader_primary_stream(r);
            own.sdata.range_set = 1;
            // next_ts counts at 90 kHz, so 864000 becomes 9.6 seconds.
            own.sdata.start = p >= 0 ? double(r->streams[p].next_ts) / 90000.0 : 0.0;
            own.sdata.end = -1.0;
            info = &own;
        }
        // Right after the open the buffers hold just the starting markers, which must stay. In the
        // other states they hold data of the old position; it is cleared, and the flag tells the
        // host so.
        if (r->state != AVIR_OPENED) {
            if (aviReader_clear_buffers(r) != 0) rv = -1;
            flags = CB_CLEAR_DATA;
        }
        // The start time option takes the place of the caller's range and scale, and it is used
        // once: the field is cleared so that later plays go where they are told.
        if (rv == 0 && r->m_param_start_time != 0) {
            own = {};
            own.sdata.range_set = 1;
            own.sdata.scale_set = 0;
            own.sdata.start = double(r->m_param_start_time);
            own.sdata.end = -1.0;
            info = &own;
            r->m_param_start_time = 0;
        }
        if (rv == 0 && playInit(r, info, AVIR_SEEK_PLAY) != 0) {
            avir_log_error("aviReader_play:playInit failed!\n");
            rv = -1;
        }
        if (rv == 0) aviReader_set_state(r, AVIR_BUFFERING);
    }
    avir_report(cb, ctx, PLAY_CB, rv, flags);
    // Said once the front end is listening: the open's report carries no warning.
    if (rv == 0 && r->warning[0] && !r->warning_sent) {
        // Set before the report, so a reader sends its warning once, however often it is played.
        r->warning_sent = 1;
        avir_report(cb, ctx, INFO_CB, 0, 0, r->warning);
    }
    return rv;
}

namespace {
// Shared by ff and rewind. It needs a playing, paused or already trick-playing reader and a video
// stream as primary. It clears the buffers, positions, ends the audio and changes the state. A
// refused call leaves state and buffers alone, but the two reports at the end are sent in either
// case.
int aviReader_trick(AviReader* r, playinfo* info, ov_callback cb, void* ctx, bool forward)
{
    const char* name = forward ? "aviReader_ff" : "aviReader_rew";
    int reason = forward ? FF_CB : RW_CB;
    int rv = 0;
    int flags = 0;
    if (!r) {
        rv = OV_INVALID_PARAMS;
    } else if (r->state != AVIR_PLAYING && r->state != AVIR_PAUSED &&
               r->state != AVIR_TRICK_PAUSED && r->state != AVIR_REWIND &&
               r->state != AVIR_FAST_FORWARD) {
        avir_log_error("%s:Invalid current state:%d\n", name, r->state);
        rv = -1;
    } else {
        int p = aviReader_primary_stream(r);
        if (p < 0 || aviReader_stream_type(r, p) != HFB_STREAM_VIDEO) {
            avir_log_error("%s:novideo not currently supported in this function\n", name);
            rv = -1;
        } else {
            flags = CB_CLEAR_DATA;
            if (aviReader_clear_buffers(r) != 0) rv = -1;
            if (rv == 0 &&
                playInit(r, info, forward ? AVIR_SEEK_FAST_FORWARD : AVIR_SEEK_REWIND) != 0) {
                avir_log_error("%s:playInit failed!\n", name);
                rv = -1;
            }
            if (rv == 0) {
                // Trick play shows video only. The end marker tells the audio side that nothing
                // more comes, and it must be written after the buffers were cleared.
                for (int i = 0; i < r->stream_count; i++)
                    if (aviReader_stream_type(r, i) == HFB_STREAM_AUDIO &&
                        r->streams[i].buf_index >= 0)
                        aviReader_store_marker(r, i, OV_ENTRY_EOF, 0);
                aviReader_set_state(r, forward ? AVIR_FAST_FORWARD : AVIR_REWIND);
            }
        }
    }
    avir_report(cb, ctx, reason, rv, flags);
    avir_report(cb, ctx, BUFFERING_CB, rv, 0);
    return rv;
}
} // namespace

int aviReader_ff(void* instance, playinfo* info, ov_callback cb, void* ctx)
{
    return aviReader_trick(static_cast<AviReader*>(instance), info, cb, ctx, true);
}

int aviReader_rew(void* instance, playinfo* info, ov_callback cb, void* ctx)
{
    return aviReader_trick(static_cast<AviReader*>(instance), info, cb, ctx, false);
}

// Describes the streams that have an output buffer, in buffer order, so the first description
// belongs to buffer 0. The text is a fresh copy that the caller must free. A null answer means a
// missing instance or stream header, no memory, or a text beyond 2047 characters.
char* aviReader_get_data_format(void* instance)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!r) return nullptr;
    std::string text;
    char piece[512];
    bool first = true;
    for (int i = 0; i < r->stream_count; i++) {
        if (r->streams[i].buf_index < 0) continue;
        HfbStream* s = HFB_GetStreamInfo(r->stream_handles[i]);
        if (!s) return nullptr;
        if (!first) text += "&";
        first = false;
        if (r->key_len > 0 && r->key_bytes) {
            char fcc[17];
            avir_fourcc_text(r->key_fourcc, fcc);
            std::snprintf(piece, sizeof piece, "cf=ENCRYPTED,fourcc=%s,extra=%d", fcc, r->key_len);
            text += piece;
            // The bytes are written as decimal numbers. The loop may run past the limit of 2047
            // but stops near 4096, so an overlong key ends in the refusal below and not in a
            // shortened description.
            for (int k = 0; k < r->key_len && text.size() < 4096; k++) {
                std::snprintf(piece, sizeof piece, " %u", unsigned(r->key_bytes[k]));
                text += piece;
            }
            text += "|";
        }
        text += "cf=OVRTP|";
        const AviStream& a = r->streams[i];
        if (s->type == HFB_STREAM_VIDEO) {
            const HfbBitmapInfoHeader& b = s->bitmap;
            char fcc[17];
            avir_fourcc_text(b.compression, fcc);
            std::snprintf(piece, sizeof piece,
                          "media=video,type=%s,size=%d,w=%d,h=%d,planes=%d,bitCount=%d,compression="
                          "%d,sizeImage=%d,"
                          "xPelsPerMeter=%d,yPelsPerMeter=%d,clrUsed=%d,clrImportant=%d,framerate=%"
                          "3.3f,length=%d,",
                          fcc, int(b.size), int(b.width), int(b.height), int(b.planes),
                          int(b.bit_count), int(b.compression), int(b.size_image),
                          int(b.x_pels_per_meter), int(b.y_pels_per_meter), int(b.clr_used),
                          int(b.clr_important), a.fps, int(a.length));
            text += piece;
        } else {
            // A stream with a buffer that is not video must be audio, since CreateOutputBuffer
            // numbers no other kind.
            const HfbWaveFormat* w = s->format;
            if (!w) return nullptr;
            std::snprintf(piece, sizeof piece,
                          "media=audio,type=%d,nc=%d,sr=%d,avg_bps=%d,balgn=%d,bits_ps=%d,extra=%d",
                          int(w->format_tag), int(w->channels), int(w->samples_per_sec),
                          int(w->avg_bytes_per_sec), int(w->block_align), int(w->bits_per_sample),
                          int(w->extra.size()));
            text += piece;
            for (size_t k = 0; k < w->extra.size() && text.size() < 4096; k++) {
                std::snprintf(piece, sizeof piece, " %d", int(w->extra[k]));
                text += piece;
            }
            std::snprintf(piece, sizeof piece, ",framerate=%f,length=%d,", a.fps, int(a.length));
            text += piece;
        }
        // Nothing after this point can make the text acceptable again, so the remaining streams
        // are skipped.
        if (text.size() > 2047) break;
    }
    if (text.size() > 2047) {
        avir_log_error("aviReader_get_data_format: data format longer than 2047 characters\n");
        return nullptr;
    }
    return zel_strdup(text.c_str());
}

// The buffers stay the reader's property and are destroyed by the close. While an http open is
// still waiting, the pointer handed out is null.
int aviReader_get_output_buffers(void* instance, zel_buffer** out)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!r || !out) return OV_INVALID_PARAMS;
    *out = r->out_buffers;
    return 0;
}

// For the text parameters *size is the room on entry and the length with its terminator on return.
// A size below 1 asks for the length only, so a caller can ask, allocate and call again. The two
// range values need a size of exactly 8.
int aviReader_get_param(void* instance, const char* name, void* value, int* size)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!r || !name) return OV_INVALID_PARAMS;
    if (std::strcmp(name, "start-range") == 0 || std::strcmp(name, "end-range") == 0) {
        if (!value || !size || *size != 8) return OV_INVALID_PARAMS;
        double v = name[0] == 's' ? r->range_start : r->range_end;
        std::memcpy(value, &v, 8);
        return 0;
    }
    if (std::strcmp(name, "clip-info") == 0) {
        if (!value || !size) return OV_INVALID_PARAMS;
        if (r->opening) return OV_NOT_READY; // the streams are not known yet
        // Built at the first request and kept. A failure leaves it null, so the next request tries
        // again.
        if (!r->clip_info) {
            int rv = aviReader_build_clip_info(r);
            if (rv != 0) return rv;
        }
        // The duration is that of the primary stream, so a refused video stream does not decide
        // the length shown.
        int p = aviReader_primary_stream(r);
        double end = p >= 0 ? r->streams[p].duration : 0.0;
        const char* format = "media=clipinfo,range_start=%f,range_end=%f&%s";
        if (*size < 1) {
            *size = util_snprintf(nullptr, 0x7fffffff, format, 0.0, end, r->clip_info) + 1;
            return 0;
        }
        *size = util_snprintf(static_cast<char*>(value), *size, format, 0.0, end, r->clip_info) + 1;
        return 0;
    }
    if (std::strcmp(name, "end-error") == 0) {
        // No stored error is reported as OV_NOT_FOUND, which sets it apart from a bad request. A
        // successful new positioning clears the text.
        if (!r->end_error[0]) return OV_NOT_FOUND;
        if (!size) return OV_INVALID_PARAMS;
        if (!value || *size < 1) {
            *size = int(std::strlen(r->end_error)) + 1;
            return 0;
        }
        *size = util_snprintf(static_cast<char*>(value), *size, "%s", r->end_error) + 1;
        return 0;
    }
    return OV_INVALID_PARAMS;
}

// "loglevel" works without an instance because the level belongs to the process; "options" needs
// one.
int aviReader_set_param(void* instance, const char* name, const void* value, int size)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!name) return OV_INVALID_PARAMS;
    if (std::strcmp(name, "loglevel") == 0) {
        if (size != 4) zel_util_assert("value_size == sizeof(ov32)", __FILE__, __LINE__);
        if (!value || size != 4) return OV_INVALID_PARAMS;
        int32_t level;
        // Copied bytewise, so the caller's value need not be aligned for an int.
        std::memcpy(&level, value, 4);
        aviReader_set_loglevel(level);
        return 0;
    }
    if (std::strcmp(name, "options") == 0) {
        if (!r) return OV_INVALID_PARAMS;
        if (!value) return 0;
        const char* text = static_cast<const char*>(value);
        // The size is the text's length without its terminator; a size of 0 reads to the end.
        std::string own =
            size > 0 ? std::string(text, strnlen(text, size_t(size))) : std::string(text);
        // The same parser as at the open, so the same names, limits and refusals apply, and a
        // refused value is logged but not reported to the caller.
        parse_options(r, own.c_str());
        return 0;
    }
    return OV_INVALID_PARAMS;
}
