// The file reader's update: frames from the read-ahead buffer into the stream buffers,
// the end of buffering, the recovery of a read-ahead buffer that is too small, one key frame
// per turn in fast forward and rewind, and frame-by-frame reading of key-indexed files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stream_plugin/avi_reader/avi_reader.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

// Bad chunk headers in a row after which a stream is ended.
const int AVIR_BAD_CHUNK_RETRIES = 3;
// Largest read-ahead buffer the recovery grows to.
const uint32_t AVIR_MAX_HFB_SIZE = 1u << 30;

int64_t avir_ticks(double seconds)
{
    return aviReader_clamp_time(seconds * 90000);
}

void avir_cancel(AviReader* r, int stream, zel_buffer_entry* e)
{
    int b = r->streams[stream].buf_index;
    zel_buffer_commit(r->out_buffers, b, e, 0);
    zel_buffer_discard_last(r->out_buffers, b);
}

// The timestamp of stream i's next entry with the start-time delays; *used_audio_delay says
// whether the audio delay went into it (it is cleared once that entry is stored).
int64_t avir_next_timestamp(AviReader* r, int i, bool* used_audio_delay)
{
    AviStream& s = r->streams[i];
    int64_t ts = s.next_ts;
    *used_audio_delay = false;
    if (i == aviReader_primary_stream(r) && aviReader_stream_type(r, i) == HFB_STREAM_VIDEO &&
        r->video_delay_ms > 0)
        ts = aviReader_add_time(ts, 90000 * r->video_delay_ms * 0.001);
    if (i == aviReader_first_audio_stream(r) && r->audio_delay_ms > 0) {
        ts = aviReader_add_time(ts, 90000 * r->audio_delay_ms * 0.001);
        *used_audio_delay = true;
    }
    return ts;
}

bool avir_end_stream(AviReader* r, int i)
{
    AviStream& s = r->streams[i];
    if (s.ended) return true;
    if (s.buf_index < 0) {
        s.ended = 1;
        return true;
    }
    // A file cut short ends after its last frame, not at the length its header promised.
    int64_t end = avir_ticks(s.length * s.frame_time);
    const double reached = r->position_s + (s.fps > 0 ? double(s.units_read) / s.fps : 0.0);
    const double whole = s.length * s.frame_time;
    const bool short_file = r->speed == 1.0 && s.fps > 0 && reached + s.frame_time < whole;
    if (short_file) end = s.next_ts;
    if (aviReader_store_marker(r, i, OV_ENTRY_EOF, end) == 0) s.ended = 1;
    // A lost source ends the play with its own sentence, not as a file cut short.
    if (s.ended && short_file && !r->warned_short && !r->source_lost) {
        r->warned_short = 1;
        char text[160];
        std::snprintf(text, sizeof text, "WARNING : The file ends early, at %.1f s of its %.1f s",
                      reached, whole);
        avir_log_error("aviReader_update: %s\n", text);
        if (r->cb) r->cb(r->cb_ctx, INFO_CB, 0, 0, text);
    }
    return s.ended;
}

// Stores one frame as a media entry; 0, or the reservation's or commit's failure.
int avir_store_frame(AviReader* r, int i, int idx, const uint8_t* data, int size)
{
    AviStream& s = r->streams[i];
    bool used_audio_delay;
    int64_t ts = avir_next_timestamp(r, i, &used_audio_delay);
    uint8_t key = (HFB_GetFrameFlags(r->stream_handles[i], 1, idx) & HFB_ENTRY_KEY) ? 1 : 0;
    zel_buffer_entry e;
    int rv = aviReader_reserve_entry(r, i, size + 1, &e);
    if (rv != 0) return rv;
    bool discont = i == aviReader_first_audio_stream(r) && r->audio_discont;
    write_entry_header(e.meta_data, discont ? OV_ENTRY_DISCONTINUITY : 0, ts, nullptr, 0);
    e.data[0] = key;
    if (size > 0) std::memcpy(e.data + 1, data, size_t(size));
    rv = zel_buffer_commit(r->out_buffers, s.buf_index, &e, 1);
    if (rv != 0) return rv;
    if (discont) r->audio_discont = 0;
    if (used_audio_delay) r->audio_delay_ms = 0;
    HFB_ReleaseFrame(r->hfb_buffer, idx);
    const int64_t units = std::max<int64_t>(HFB_GetFrameDuration(r->stream_handles[i], idx), 0);
    s.units_read += units;
    if (s.fps > 0) s.next_ts = aviReader_add_time(s.next_ts, double(units) / s.fps * 90000);
    return 0;
}

void avir_drop_pending(AviStream& s)
{
    s.pending = 0;
    zel_free(s.pending_copy);
    s.pending_copy = nullptr;
}

int64_t avir_entry_timestamp(const zel_buffer_entry& e)
{
    int64_t ts = 0;
    read_entry_header(e.meta_data, nullptr, &ts, nullptr);
    return ts;
}

// What stream i holds ahead in ms: the frames the read-ahead buffer has ready and the span
// of its stream buffer's entries; -1 when the read-ahead buffer cannot tell.
int64_t avir_buffered_ms(AviReader* r, int i)
{
    AviStream& s = r->streams[i];
    int frames = HFB_GetFramesBuffered(r->stream_handles[i]);
    if (frames < 0) return -1;
    int64_t ahead = s.fps > 0 ? aviReader_clamp_time(frames * 1000.0 / s.fps) : 0;
    zel_buffer_entry oldest, newest;
    int64_t span = 0;
    if (zel_buffer_read_front(r->out_buffers, s.buf_index, &oldest) == 0 &&
        zel_buffer_get_last(r->out_buffers, s.buf_index, &newest) == 0)
        span = avir_entry_timestamp(newest) / 90 - avir_entry_timestamp(oldest) / 90;
    return ahead + span;
}

// A stream that has ended holds all it will ever hold; one that holds a frame back is full.
bool avir_buffering_skips(const AviStream& s)
{
    return s.buf_index < 0 || s.pending || s.ended;
}

// The buffering check of step 8; 1 when every stream holds enough, 0 when not, <0 on error.
int avir_buffered(AviReader* r)
{
    for (int i = 0; i < r->stream_count; i++) {
        AviStream& s = r->streams[i];
        if (avir_buffering_skips(s)) continue;
        if (zel_buffer_entry_count(r->out_buffers, s.buf_index) < 8) return 0;
        int64_t ms = avir_buffered_ms(r, i);
        if (ms < 0) {
            avir_log_error("aviReader_update:HFB_GetFramesBuffered failed!");
            return -1;
        }
        if (ms < int64_t(s.buf_ms)) return 0;
    }
    return 1;
}

// Reports the progress text "(N%)" when the percentage changed since the last report.
void avir_report_progress(AviReader* r)
{
    int percent = aviReader_buffering_percent(r);
    if (percent == r->buffering_percent) return;
    r->buffering_percent = percent;
    avir_send_progress(r->cb, r->cb_ctx, percent);
}

// The source failed for good: nothing more is read, the frames already read are stored and
// the streams end after them; the sentence names the cause the source gave.
void avir_lose_source(AviReader* r)
{
    if (r->source_lost) return;
    r->source_lost = 1;
    int code = 0;
    char text[256] = "";
    SAL_GetError(r->hfb_file ? r->hfb_file->source : nullptr, &code, text, sizeof text);
    int status = 0;
    if (const char* at = std::strstr(text, " : status ")) std::sscanf(at, " : status %d", &status);
    const char* lost = r->is_http ? "The connection to the server was lost"
                                  : "The file could not be read any further";
    switch (code) {
    case SAL_ERR_RECEIVING_DATA:
        std::snprintf(r->end_error, sizeof r->end_error, "%s",
                      std::strstr(text, "closed") ? "The server closed the connection" : lost);
        break;
    case SAL_ERR_CONNECTION_TIMED_OUT:
        std::snprintf(r->end_error, sizeof r->end_error, "The server stopped sending");
        break;
    case SAL_ERR_HTTP_STATUS:
        std::snprintf(r->end_error, sizeof r->end_error,
                      "The server refused to send the rest of the file (status %d)", status);
        break;
    case SAL_ERR_404_FILE_NOT_FOUND:
        std::snprintf(r->end_error, sizeof r->end_error, "The file is no longer on the server");
        break;
    default: std::snprintf(r->end_error, sizeof r->end_error, "%s", lost); break;
    }
    avir_log_error("aviReader_update:the source failed (%s): %s; what was read plays out\n",
                   text[0] ? text : "no error text", r->end_error);
}

int avir_recover(AviReader* r)
{
    if (!r->interleaved_ok) {
        avir_log_error("aviReader_update:Nope, this file really is non-interleaved\n");
        return -1;
    }
    // Doubling helps only while the chunk that blocks is larger than what a step may read.
    HfbBuffer* b = r->hfb_buffer;
    if (b->load_position < b->index_count) {
        uint32_t size = b->index[b->load_position].size;
        int64_t need = int64_t(size) + (size & 1) + 8;
        if (need <= int64_t(r->m_hfbFillSize) && need <= b->data_size) {
            avir_log_error(
                "aviReader_update:read-ahead stalled on a chunk of %u bytes that fits, giving up\n",
                size);
            return -1;
        }
    }
    if (r->m_hfbBuffSize >= AVIR_MAX_HFB_SIZE) {
        avir_log_error("aviReader_update:HFB's buffer cannot grow beyond %u bytes\n",
                       r->m_hfbBuffSize);
        return -1;
    }
    avir_log_error("aviReader_update:HFB's buffer is too small!\n");
    avir_log_error("aviReader_update:Current buffSize=%d, resizing to %d\n", int(r->m_hfbBuffSize),
                   int(r->m_hfbBuffSize * 2));
    // A held frame lives in the buffer that goes away: keep a copy of it.
    for (int i = 0; i < r->stream_count; i++) {
        AviStream& s = r->streams[i];
        if (!s.pending || s.pending_data == s.pending_copy) continue;
        uint8_t* copy =
            static_cast<uint8_t*>(zel_malloc(uint32_t(s.pending_size > 0 ? s.pending_size : 1)));
        if (!copy) return OV_NO_MEM;
        if (s.pending_size > 0) std::memcpy(copy, s.pending_data, size_t(s.pending_size));
        zel_free(s.pending_copy);
        s.pending_copy = copy;
        s.pending_data = copy;
    }
    aviReader_release_hfb(r);
    r->m_hfbBuffSize *= 2;
    r->m_hfbFillSize = r->m_hfbBuffSize / 16;
    int rv = aviReader_open_file(r);
    if (rv != 0) return rv;
    r->needs_position = 1;
    if (r->prev_state != AVIR_BUFFERING) return OV_BUFFER_FULL;
    if (aviReader_clear_buffers(r) != 0) return -1;
    if (playInit(r, nullptr, AVIR_SEEK_PLAY) != 0) {
        avir_log_error("aviReader_update:playInit failed!\n");
        return -1;
    }
    aviReader_set_state(r, AVIR_BUFFERING);
    return 0;
}

} // namespace

void avir_send_progress(ov_callback cb, void* ctx, int percent)
{
    char text[16];
    std::snprintf(text, sizeof text, "(%d%%)", percent);
    if (cb) cb(ctx, INFO_CB, 0, CB_PROGRESS, text);
}

int64_t aviReader_clamp_time(double value)
{
    if (std::isnan(value)) return 0;
    if (value >= double(AVIR_TIME_LIMIT)) return AVIR_TIME_LIMIT;
    if (value <= -double(AVIR_TIME_LIMIT)) return -AVIR_TIME_LIMIT;
    return int64_t(value);
}

int64_t aviReader_add_time(int64_t time, double add)
{
    // Both terms lie within the limit, so the sum cannot overflow before it is held to it.
    return std::clamp(time + aviReader_clamp_time(add), -AVIR_TIME_LIMIT, AVIR_TIME_LIMIT);
}

int aviReader_buffering_percent(AviReader* r)
{
    int64_t least = 100;
    for (int i = 0; i < r->stream_count; i++) {
        AviStream& s = r->streams[i];
        if (r->m_keyFile) {
            // Key-file reading is buffered at 8 entries of the first stream that goes on.
            if (s.ended || s.buf_index < 0) continue;
            return std::min(zel_buffer_entry_count(r->out_buffers, s.buf_index), 8) * 100 / 8;
        }
        if (avir_buffering_skips(s)) continue;
        int64_t ms = std::max<int64_t>(avir_buffered_ms(r, i), 0);
        int64_t percent = s.buf_ms ? std::min<int64_t>(ms * 100 / s.buf_ms, 100) : 100;
        if (zel_buffer_entry_count(r->out_buffers, s.buf_index) < 8)
            percent = std::min<int64_t>(percent, 99);
        least = std::min(least, percent);
    }
    return int(least);
}

int aviReader_all_streams_blocked(AviReader* r)
{
    for (int i = 0; i < r->stream_count; i++) {
        // A stream that has ended waits for nothing; one that holds a frame waits for its own
        // stream buffer, which no read-ahead can help.
        if (r->streams[i].ended || r->streams[i].pending) continue;
        if (r->streams[i].last_result > -2) return 0;
    }
    return 1;
}

int aviReader_all_buffers_empty(AviReader* r)
{
    for (int i = 0; i < r->stream_count; i++) {
        int b = r->streams[i].buf_index;
        if (b >= 0 && zel_buffer_entry_count(r->out_buffers, b) != 0) return 0;
    }
    return 1;
}

int aviReader_next_key_frame(AviReader* r, int pos)
{
    int p = aviReader_primary_stream(r);
    if (p < 0) return -1;
    int s = int(r->speed);
    int m = std::abs(s);
    int dir = s > 0 ? 1 : -1;
    int L = r->streams[p].length;
    if (pos > L || pos < 0) return -1;
    if (pos + s > L || pos + s < 0) {
        int found = -1;
        if (dir == 1) {
            for (int f = L - 1; f >= 0 && found < 0; f--)
                if (HFB_IsKeyFrame(r->hfb_buffer, f) == 1) found = f;
        } else {
            for (int f = 0; f < L && found < 0; f++)
                if (HFB_IsKeyFrame(r->hfb_buffer, f) == 1) found = f;
        }
        if (found < 0 || found == r->last_key_sent) return -99;
        return found;
    }
    int best = -99;
    uint32_t best_size = 0;
    for (int j = 0; j < m; j++) {
        int f = pos + j * dir;
        if (HFB_IsKeyFrame(r->hfb_buffer, f) != 1) continue;
        if (!r->is_http) return f;
        // Over HTTP the smallest key frame in reach arrives soonest.
        uint32_t size = HFB_GetFrameSize(r->hfb_buffer, HFB_GetKeyFrameIndex(r->hfb_buffer, f));
        if (best < 0 || size < best_size) {
            best = f;
            best_size = size;
        }
    }
    return best;
}

int aviReader_SeekKeyFrame(AviReader* r)
{
    int p = aviReader_primary_stream(r);
    if (p < 0) return -1;
    AviStream& ps = r->streams[p];
    int s = int(r->speed);
    int m = std::abs(s);
    int pos = r->trick_pos + r->trick_offset;
    int k = aviReader_next_key_frame(r, pos);
    if (k == -1) {
        if (!ps.ended && ps.buf_index >= 0) {
            double steps = std::fabs(double(r->trick_offset));
            if (m) steps /= m;
            int64_t ts = ps.fps > 0 ? avir_ticks(steps / ps.fps) : 0;
            if (aviReader_store_marker(r, p, OV_ENTRY_EOF, ts) == 0) ps.ended = 1;
        }
        r->trick_offset += s;
        return 0;
    }
    if (k < 0) {
        r->trick_offset += s;
        return 0;
    }
    // A key frame chosen at an end of the stream is read in full.
    int L = ps.length;
    bool at_end = pos + s > L || pos + s < 0;
    int64_t size =
        r->m_keyFile
            ? HFB_PeekFrameWord(r->hfb_buffer, k)
            : int64_t(HFB_GetFrameSize(r->hfb_buffer, HFB_GetKeyFrameIndex(r->hfb_buffer, k)));
    if (size < 0) return 2;
    if (size + 1 + OV_ENTRY_HEADER_SIZE > int64_t(ps.buf_bytes)) {
        // It could never be stored: pass it by instead of waiting for room for ever.
        avir_log_error(
            "aviReader_SeekKeyFrame: key frame %d of %lld bytes exceeds the stream buffer\n", k,
            (long long)size);
        r->trick_offset += s;
        return 2;
    }
    zel_buffer_entry e;
    int rv = aviReader_reserve_entry(r, p, int(size) + 1, &e);
    if (rv != 0) return rv == OV_BUFFER_FULL ? 4 : -3;
    int64_t steps = int64_t(std::fabs(double(r->trick_offset)));
    if (m) steps /= m;
    int64_t ts = ps.fps > 0 ? avir_ticks(double(steps) / ps.fps) : 0;
    r->trick_offset += s;
    write_entry_header(e.meta_data, 0, ts, nullptr, 0);
    e.data[0] = 1;
    int got = int(size);
    int read = at_end ? HFB_ReadDataBlocking(r->stream_handles[p], e.data + 1, &got, 0, k)
                      : HFB_ReadData(r->stream_handles[p], e.data + 1, &got, 0, k);
    if (read == HFB_READ_INCOMPLETE) {
        avir_cancel(r, p, &e);
        if (aviReader_store_marker(r, p, 0, ts) != 0) return -2;
        return 3;
    }
    if (read < 0) {
        avir_cancel(r, p, &e);
        return -1;
    }
    e.size = got + 1;
    if (zel_buffer_commit(r->out_buffers, ps.buf_index, &e, 1) != 0) return -2;
    r->last_key_sent = k;
    return 5;
}

int aviReader_read_blocking(AviReader* r)
{
    for (int i = 0; i < r->stream_count; i++) {
        AviStream& s = r->streams[i];
        if (s.ended) continue;
        // Nothing of it is read: it ends at once, so that the others' end is the play's end.
        if (s.buf_index < 0) {
            s.ended = 1;
            continue;
        }
        int cap = int(s.buf_bytes / 8);
        if (cap < 2) continue;
        zel_buffer_entry e;
        if (aviReader_reserve_entry(r, i, cap, &e) != 0) continue;
        int size = cap - 1;
        int rv = HFB_ReadDataBlocking(r->stream_handles[i], e.data + 1, &size, 1, 0);
        if (rv == HFB_READ_END) {
            avir_cancel(r, i, &e);
            avir_end_stream(r, i);
            continue;
        }
        if (rv < 0) {
            avir_cancel(r, i, &e);
            avir_log_error("aviReader_update: HFB_ReadDataBlocking returned %d\n", rv);
            return -1;
        }
        bool used_audio_delay;
        int64_t ts = avir_next_timestamp(r, i, &used_audio_delay);
        bool discont = i == aviReader_first_audio_stream(r) && r->audio_discont;
        uint8_t key = 0;
        if (aviReader_stream_type(r, i) == HFB_STREAM_VIDEO) {
            // The frame's own key flag: its key record in a key-indexed file, else its index flags.
            key = r->hfb_file->index_kind == HFB_INDEX_KEY_INDEXED
                      ? uint8_t(HFB_IsKeyFrame(r->hfb_buffer, rv) == 1)
                      : uint8_t((HFB_GetFrameFlags(r->stream_handles[i], 1, rv) & HFB_ENTRY_KEY) !=
                                0);
        }
        write_entry_header(e.meta_data, discont ? OV_ENTRY_DISCONTINUITY : 0, ts, nullptr, 0);
        e.data[0] = key;
        e.size = size + 1;
        if (zel_buffer_commit(r->out_buffers, s.buf_index, &e, 1) != 0) return -1;
        if (discont) r->audio_discont = 0;
        if (used_audio_delay) r->audio_delay_ms = 0;
        uint32_t sample = HFB_GetSampleSize(r->stream_handles[i]);
        int64_t blocks = sample ? size / sample : 1;
        s.units_read += blocks;
        if (s.fps > 0) s.next_ts = aviReader_add_time(s.next_ts, double(blocks) / s.fps * 90000);
    }
    return 0;
}

int aviReader_update(void* instance)
{
    AviReader* r = static_cast<AviReader*>(instance);
    if (!r) return OV_INVALID_PARAMS;
    if (r->opening) return aviReader_continue_open(r);
    if (r->state == AVIR_REWIND || r->state == AVIR_FAST_FORWARD) {
        int rv = aviReader_SeekKeyFrame(r);
        if (rv < 0) {
            avir_log_error("aviReader_update:aviReader_SeekKeyFrame failed! retVal:%d\n", rv);
            return -1;
        }
        return 0;
    }
    bool all_ended = r->stream_count > 0;
    for (int i = 0; i < r->stream_count; i++) all_ended = all_ended && r->streams[i].ended;
    if (all_ended) {
        if (r->state == AVIR_BUFFERING) {
            if (r->cb) r->cb(r->cb_ctx, BUFFERING_CB, 0, 0, nullptr);
            aviReader_set_state(r, AVIR_PLAYING);
        }
        return OV_DONE;
    }
    if (r->state != AVIR_PLAYING && r->state != AVIR_BUFFERING && r->state != AVIR_PAUSED) return 0;
    if (r->m_keyFile) {
        if (aviReader_read_blocking(r) < 0) return -1;
        if (r->state == AVIR_BUFFERING) {
            for (int i = 0; i < r->stream_count; i++) {
                AviStream& s = r->streams[i];
                if (s.ended || s.buf_index < 0) continue;
                int entries = zel_buffer_entry_count(r->out_buffers, s.buf_index);
                if (entries >= 8) {
                    if (r->cb) r->cb(r->cb_ctx, BUFFERING_CB, 0, 0, nullptr);
                    aviReader_set_state(r, AVIR_PLAYING);
                } else {
                    avir_report_progress(r);
                }
                break;
            }
        }
        return 0;
    }
    int64_t fill = 0;
    if (!r->source_lost) {
        fill = HFB_Fill(r->hfb_buffer, r->m_hfbFillSize, HFB_FILL_ALWAYS);
        if (fill < 0 && fill != -2) {
            avir_log_error("aviReader_update:HFB_Fill failed:%lld\n", (long long)fill);
            avir_lose_source(r);
            fill = 0;
        }
    }
    for (int i = 0; i < r->stream_count; i++) {
        AviStream& s = r->streams[i];
        uint8_t* data = nullptr;
        int size = 0;
        int idx;
        if (s.pending) {
            idx = s.pending_index;
            data = s.pending_data;
            size = s.pending_size;
        } else {
            idx = HFB_GetNextFrame(r->stream_handles[i], &data, &size, 1, 1);
        }
        int t = aviReader_stream_type(r, i);
        // Without a stream buffer (noaudio, a stream left out at open) its frames are dropped.
        if (idx >= 0 && (s.buf_index < 0 || (t != HFB_STREAM_VIDEO && t != HFB_STREAM_AUDIO))) {
            HFB_ReleaseFrame(r->hfb_buffer, idx);
            avir_drop_pending(s);
            s.last_result = idx;
            continue;
        }
        if (idx == HFB_FRAME_OUT_OF_RANGE) {
            avir_log_error("aviReader_update:HFB_GetNextFrame out of range on stream %d\n", i);
            return -1;
        }
        // Without a source, a frame not loaded yet never will be.
        if (idx == HFB_FRAME_END || (idx == HFB_FRAME_NOT_LOADED && r->source_lost))
            avir_end_stream(r, i);
        if (idx == HFB_FRAME_BAD_CHUNK && ++s.bad_chunks >= AVIR_BAD_CHUNK_RETRIES && !s.ended) {
            avir_log_error(
                "aviReader_update:stream %d: %d bad chunk headers in a row, stream ended\n", i,
                s.bad_chunks);
            avir_end_stream(r, i);
        }
        if (idx >= 0 && s.buf_index >= 0) {
            s.bad_chunks = 0;
            int stored = avir_store_frame(r, i, idx, data, size);
            if (stored == OV_BUFFER_FULL &&
                zel_buffer_entry_count(r->out_buffers, s.buf_index) == 0) {
                // Not even an empty stream buffer holds it: holding it would stall the stream for ever.
                avir_log_error("aviReader_update:frame of %d bytes does not fit in stream %d's "
                               "buffer of %u, dropped\n",
                               size, i, s.buf_bytes);
                HFB_ReleaseFrame(r->hfb_buffer, idx);
                s.units_read +=
                    std::max<int64_t>(HFB_GetFrameDuration(r->stream_handles[i], idx), 0);
                if (s.fps > 0)
                    s.next_ts = aviReader_add_time(
                        s.next_ts,
                        double(HFB_GetFrameDuration(r->stream_handles[i], idx)) / s.fps * 90000);
                avir_drop_pending(s);
            } else if (stored != 0) {
                s.pending = 1;
                s.pending_index = idx;
                s.pending_data = data;
                s.pending_size = size;
            } else {
                avir_drop_pending(s);
            }
        }
        s.last_result = idx;
    }
    if (fill == -2 && aviReader_all_streams_blocked(r) && aviReader_all_buffers_empty(r))
        aviReader_set_state(r, AVIR_HFB_TOO_SMALL);
    if (r->state == AVIR_BUFFERING) {
        int b = avir_buffered(r);
        if (b < 0) return -1;
        if (b == 1) {
            if (r->cb) r->cb(r->cb_ctx, BUFFERING_CB, 0, 0, nullptr);
            aviReader_set_state(r, AVIR_PLAYING);
        } else {
            avir_report_progress(r);
            if (fill == -2 && aviReader_all_streams_blocked(r))
                aviReader_set_state(r, AVIR_HFB_TOO_SMALL);
        }
    }
    if (r->state == AVIR_HFB_TOO_SMALL) return avir_recover(r);
    return 0;
}
