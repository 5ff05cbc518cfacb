// Read-ahead buffer: a ring of whole chunks over the frame index, stream handles, frame
// access, positioning and direct reads.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "stream_plugin/avi_source/hfb.h"
#include "stream_plugin/avi_source/hfb_log.h"

namespace {

const int64_t HFB_MAX_REQUEST = int64_t(1) << 30;

uint32_t hfb_rd32(const uint8_t* p)
{
    // Assembled byte by byte, so p needs no alignment and the machine's byte order does not
    // matter: 10 01 00 00 (hex) gives 0x110.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Bytes a chunk occupies in the file and in the data area: header plus even-rounded body.
int64_t hfb_chunk_bytes(uint32_t size)
{
    // Bodies of 5 and of 6 bytes both take 6 + 8 = 14 bytes.
    return int64_t(size + (size & 1)) + 8;
}

bool hfb_key_indexed(HfbFile* f)
{
    return f && f->index_kind == HFB_INDEX_KEY_INDEXED;
}

int64_t hfb_entry_header_pos(HfbFile* f, const HfbIndexEntry& e)
{
    // With a movi base of 1000, an entry of offset 4 has its header at 1000 and its body at 1008.
    return f->movi_base - 4 + e.offset;
}

bool hfb_handle_ok(HfbStreamHandle* h)
{
    // A stream gets its buffer from HFB_GetStreamArray or HFB_Seek; until one is attached, its
    // handles are refused.
    return h && h->stream && h->stream->buffer && h->stream->file && h->stream->buffer->index;
}

// Frames, times and durations of a stream of tag 0x501 count in units its header scales.
int64_t hfb_tag501_scale(const HfbStream* s, int64_t v)
{
    if (!s->format || s->format->format_tag != 0x501 || s->format->extra.size() < 4) return v;
    const std::vector<uint8_t>& x = s->format->extra;
    // Two little-endian 16-bit factors, the second signed: the bytes 02 00 03 00 turn 5 units into
    // 5 * 2 * 3 = 30.
    uint16_t a = uint16_t(x[0] | x[1] << 8);
    int16_t b = int16_t(x[2] | x[3] << 8);
    return v * a * b;
}

int64_t hfb_entry_units(const HfbStream* s, const HfbIndexEntry& e)
{
    // With a sample size of 4, an entry of 4096 bytes counts 1024 units; without a sample size an
    // entry is one unit whatever its length.
    return s->sample_size ? e.size / s->sample_size : 1;
}

// Puts the handle just before the stream's start, as the last HFB_Seek left it, so that one step
// forward reaches the first entry to deliver.
void hfb_reset_handle(HfbStreamHandle* h)
{
    h->current_entry = h->stream->first_entry;
    h->position = h->stream->handle_start;
}

void hfb_reset_handles(HfbFile* f)
{
    for (int s = 0; s < f->lNumStreams; s++)
        for (HfbStreamHandle* h = f->streams[s].handles; h; h = h->next) hfb_reset_handle(h);
}

HfbStreamHandle* hfb_open_handle(HfbStream* s)
{
    HfbStreamHandle* h = static_cast<HfbStreamHandle*>(std::calloc(1, sizeof(HfbStreamHandle)));
    if (!h) return nullptr;
    h->type = s->type;
    h->stream = s;
    h->next = s->handles;
    s->handles = h;
    // The count decides whether hfb_advance_read keeps the stream's entries in the ring, so it
    // must match the list.
    s->handle_count++;
    hfb_reset_handle(h);
    return h;
}

void hfb_release_handle(HfbStreamHandle* h)
{
    if (!h) return;
    HfbStream* s = h->stream;
    // Walks the links rather than the handles, so that removing the first handle needs no special
    // case.
    for (HfbStreamHandle** p = &s->handles; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            s->handle_count--;
            break;
        }
    std::free(h);
}

// Moves the source to the chunk header of entry e; entry 0 opens the source again there.
int hfb_position_source(HfbBuffer* b, int e)
{
    HfbFile* f = b->file;
    // Set before anything can fail, and also for an empty index, where there is no entry to look
    // up.
    b->load_position = e;
    b->source_moved = false;
    if (b->index_count == 0) return 0;
    int64_t at = hfb_entry_header_pos(f, b->index[e]);
    if (e != 0) return SAL_Seek(f->source, at, SEEK_SET) == at ? 0 : -1;
    char name[4096];
    // The name is copied out first because closing the source frees it.
    if (SAL_GetName(f->source, name, sizeof name) < 0) return -1;
    SAL_Close(f->source);
    // Cleared so that a failed open does not leave the closed source in the file.
    f->source = nullptr;
    SalStart start = {at, 1};
    if (SAL_Open(name, &f->source, &start) < 0 || !f->source) {
        hfb_log_error("hfb_position_source: reopening the source failed\n");
        return -1;
    }
    return 0;
}

// Moves the read position to the first entry still needed. Released entries and those of streams
// without handles are passed, which is what frees their room; the position goes back only in
// HFB_Seek.
void hfb_advance_read(HfbBuffer* b)
{
    HfbFile* f = b->file;
    while (b->read_position < b->index_count) {
        const HfbIndexEntry& e = b->index[b->read_position];
        if (!(e.flags & HFB_ENTRY_RELEASED) && f->streams[e.stream].handle_count > 0) break;
        b->read_position++;
    }
}

// Reads one run of whole chunks into the ring. Returns the bytes read, 0 when there is nothing to
// do for now, -2 when the next chunk exceeds the room or the step, -3 when the run would pass the
// data area, and -4 when the source fails.
int64_t hfb_fill_step(HfbBuffer* b, int64_t step)
{
    HfbFile* f = b->file;
    if (!f) return -1;
    if (!b->data_start) return 0; // not positioned yet: nothing to read
    hfb_advance_read(b);
    // Something is held while an entry at or after the read position is loaded.
    bool held = b->read_position < b->load_position && b->data_pointers[size_t(b->read_position)];
    // The stored pointer leads to the body, so the chunk starts 8 bytes before it. Everything from
    // there up to the head must survive this step.
    if (held)
        b->tail =
            std::max<int64_t>(b->data_pointers[size_t(b->read_position)] - b->data_start - 8, 0);
    if (step == 0) step = b->default_step;
    if (b->load_position >= b->index_count) return 0;
    // The head moves past the previous read only now; between two steps it still marks where that
    // read began.
    if (b->last_read) {
        b->head += b->last_read;
        if (b->head > b->head_limit) b->head = 0;
        b->last_read = 0;
    }
    // HFB_ReadData and HFB_PeekFrameWord share the source. Without this seek, the next bytes would
    // be stored under the wrong index entries.
    if (b->source_moved) {
        int64_t at = hfb_entry_header_pos(f, b->index[b->load_position]);
        if (SAL_Seek(f->source, at, SEEK_SET) != at) return -4;
        b->source_moved = false;
    }
    // While three quarters of the ring are read ahead and no reader waits for a frame, the
    // read waits too, so that the source is read in large pieces rather than frame by frame.
    if (held && !b->frame_wanted) {
        // In a ring of 1000 bytes with head 200 and tail 700, 1000 - 700 + 200 = 500 bytes are in
        // use, below the limit of 750, so the step goes on.
        int64_t used = b->head >= b->tail ? b->head - b->tail : b->data_size - b->tail + b->head;
        if (used > b->data_size / 4 * 3) return 0;
    }
    b->frame_wanted = false;
    const int64_t next_chunk = hfb_chunk_bytes(b->index[b->load_position].size);
    int64_t room;
    if (!held) {
        // Nothing needs keeping: the tail follows the head.
        b->tail = b->head;
        room = b->data_size - b->head;
        // With nothing held, the whole ring is free and may restart at 0 rather than leave the
        // chunk without room.
        if (next_chunk > room) {
            b->head = b->tail = 0;
            room = b->data_size;
        }
    } else if (b->tail < b->head) {
        room = b->data_size - b->head;
        // A chunk is never split: one that does not fit before the end goes to the start.
        if (next_chunk > room) {
            b->head = 0;
            // After the wrap only the bytes before the tail are free; beyond it lie chunks not yet
            // released.
            room = b->tail;
        }
    } else if (b->tail == b->head) {
        // Head and tail can also meet when the ring is empty, but something is held here, so it is
        // full.
        room = 0;
    } else {
        room = b->tail - b->head;
    }
    room = std::min(room, step);

    // Only what the source can deliver now is planned. A chunk that is not there in full waits for
    // a later step.
    int64_t available = SAL_Remaining(f->source);
    if (available < 0) {
        // A source that failed for good: waiting for its bytes would buffer forever.
        hfb_log_error("hfb_fill_step: the source failed\n");
        return -4;
    }
    int64_t total = 0;
    int64_t gap = 0;
    const int first = b->load_position;
    while (b->load_position < b->index_count) {
        HfbIndexEntry& e = b->index[b->load_position];
        int64_t chunk = hfb_chunk_bytes(e.size);
        available -= chunk;
        // The head limit is tested against the place where this chunk would start, the room
        // against where it would end.
        if (available < 0 || total + chunk > room || b->head + total > b->head_limit) break;
        // Pointer and flag are set before the data arrives; a short read below takes them back for
        // the chunks it missed.
        b->data_pointers[size_t(b->load_position)] = b->data_start + b->head + total + 8;
        e.flags |= HFB_ENTRY_LOADED;
        b->load_position++;
        total += chunk;
        if (b->load_position < b->index_count) {
            // One read covers adjacent chunks only. An entry at offset 4 filling 108 bytes ends at
            // 112; if the next lies at 120, the gap is 8, the run stops and the source skips 8
            // bytes after the read.
            gap = b->index[b->load_position].offset - (e.offset + chunk);
            if (gap != 0) break;
        }
    }
    // A next chunk larger than the room or the step is told apart from one that the source does
    // not hold yet.
    if (total == 0) return next_chunk > room ? -2 : 0;
    if (b->head + total > b->data_size) return -3;
    int64_t got = 0;
    while (got < total) {
        int r = SAL_Read(f->source, b->data_start + b->head + got, int(total - got));
        if (r < 0) break;
        if (r == 0) break;
        got += r;
    }
    if (got < total) {
        // The source ended early: keep only the chunks that arrived whole.
        int keep = first;
        int64_t kept = 0;
        // With chunks of 108 and 208 bytes and 200 bytes read, the first stays and the second is
        // undone; its 92 bytes are read again later.
        while (keep < b->load_position && kept + hfb_chunk_bytes(b->index[keep].size) <= got) {
            kept += hfb_chunk_bytes(b->index[keep].size);
            keep++;
        }
        for (int i = keep; i < b->load_position; i++) {
            b->index[i].flags &= uint8_t(~HFB_ENTRY_LOADED);
            b->data_pointers[size_t(i)] = nullptr;
        }
        b->load_position = keep;
        // The source now stands inside a chunk, so the next step has to seek back to the header of
        // the load position.
        b->source_moved = true;
        hfb_log_error("hfb_fill_step: read %lld of %lld bytes\n", (long long)got, (long long)total);
        if (kept == 0) return -4;
        b->bytes_loaded += kept;
        // Only the kept bytes move the head, so the next read overwrites the partial chunk.
        b->last_read = kept;
        return kept;
    }
    b->bytes_loaded += got;
    // If the relative skip fails, the next step falls back to seeking to the entry's own position.
    if (gap != 0 && b->load_position < b->index_count && SAL_Seek(f->source, gap, SEEK_CUR) < 0)
        b->source_moved = true;
    b->last_read = got;
    return got;
}

// The n-th entry of the handle's stream from entry start in direction dir (n counts from 1).
int hfb_walk(HfbBuffer* b, int stream, int start, int dir, int n)
{
    // The start entry itself counts, so n = 1 returns it when it belongs to the stream. Leaving
    // the index at either end, or an n below 1, gives -1.
    int found = 0;
    for (int i = start; i >= 0 && i < b->index_count; i += dir) {
        if (b->index[i].stream != stream) continue;
        if (++found == n) return i;
    }
    return -1;
}

// Index entry of the stream's frame number (0-based), -1 when there is none.
int hfb_entry_of_frame(HfbBuffer* b, int stream, int frame)
{
    if (frame < 0) return -1;
    // Frame 0 is the first match, hence frame + 1. The walk starts at entry 0 each time, so its
    // cost grows with the index.
    return hfb_walk(b, stream, 0, 1, frame + 1);
}

// Reads straight from the source, since key-indexed files do not use the ring. Direction 0 fetches
// frame n through the key table; any other direction ignores n and takes the stream's next chunk
// from its resume position.
int hfb_read_key_file(HfbStreamHandle* h, uint8_t* dst, int* size, int direction, int n,
                      bool blocking)
{
    HfbStream* s = h->stream;
    HfbFile* f = s->file;
    HfbBuffer* b = s->buffer;
    int capacity = *size;
    auto read = [&](void* d, int k) {
        return blocking ? SAL_ReadFull(f->source, d, k) : SAL_Read(f->source, d, k);
    };
    if (direction == 0) {
        int64_t off = hfb_key_frame_offset(b, n);
        if (off < 0) return HFB_READ_BAD_ARGS;
        uint8_t w[4];
        // The header starts at movi base - 4 + off, so this position skips the chunk id and lands
        // on the length word, with the body right behind it.
        if (SAL_Seek(f->source, f->movi_base + off, SEEK_SET) != f->movi_base + off ||
            SAL_ReadFull(f->source, w, 4) != 4)
            return HFB_READ_SOURCE_ERROR;
        uint32_t length = hfb_rd32(w);
        int want = int(std::min<int64_t>(capacity, length));
        *size = length > uint32_t(INT32_MAX) ? INT32_MAX : int(length);
        // The full length is already in size, so a capacity of 0 asks for the size without reading
        // the body.
        if (capacity == 0) return n;
        int r = read(dst, want);
        if (r < 0) return HFB_READ_SOURCE_ERROR;
        *size = r;
        return uint32_t(r) < length ? HFB_READ_INCOMPLETE : n;
    }
    int64_t at = s->resume_position;
    // The streams share one source, and another read may have moved it since this stream's last
    // chunk.
    if (SAL_Seek(f->source, at, SEEK_SET) != at) return HFB_READ_SOURCE_ERROR;
    for (;;) {
        uint8_t hdr[8];
        int r = SAL_ReadFull(f->source, hdr, 8);
        if (r != 8) return HFB_READ_END;
        uint32_t length = hfb_rd32(hdr + 4);
        if (std::memcmp(hdr, "kidx", 4) == 0) {
            // Steps back over the header just read, leaving the source at the start of this chunk.
            SAL_Seek(f->source, -8, SEEK_CUR);
            return HFB_READ_END;
        }
        // The first two characters of an id are the stream number: "01" gives 1. An id without
        // digits gives -2 and goes to the skip below.
        int stream = (hdr[0] >= '0' && hdr[0] <= '9' && hdr[1] >= '0' && hdr[1] <= '9')
                         ? (hdr[0] - '0') * 10 + (hdr[1] - '0')
                         : -2;
        if (stream >= f->lNumStreams) return HFB_READ_BAD_ARGS;
        if (stream != s->number) {
            // Bodies are padded to even length, so a length of 5 is skipped as 6; otherwise the
            // next header would be read one byte early.
            if (SAL_Seek(f->source, int64_t(length) + (length & 1), SEEK_CUR) < 0)
                return HFB_READ_END;
            continue;
        }
        if (length == 0) return HFB_READ_BAD_ARGS;
        int want = int(std::min<int64_t>(capacity, length));
        r = want ? read(dst, want) : 0;
        if (r < 0) return HFB_READ_BAD_ARGS;
        *size = r;
        if (uint32_t(r) < length) return HFB_READ_INCOMPLETE;
        if (length & 1) SAL_Seek(f->source, 1, SEEK_CUR);
        // Reached only after a complete chunk. An incomplete one leaves the old position, so a
        // call with a larger buffer starts again at the same chunk.
        s->resume_position = SAL_Seek(f->source, 0, SEEK_CUR);
        h->position++;
        return h->position;
    }
}

// Copies a chunk from the source into the caller's memory, past the ring. Here n counts from 0: n
// = 0 means the nearest entry in the given direction, or the stream's first entry for direction 0.
int hfb_read_data(HfbStreamHandle* h, uint8_t* dst, int* size, int direction, int n, bool blocking)
{
    if (!hfb_handle_ok(h) || !dst || !size || *size < 0) return HFB_READ_BAD_ARGS;
    HfbStream* s = h->stream;
    HfbFile* f = s->file;
    HfbBuffer* b = s->buffer;
    if (hfb_key_indexed(f)) return hfb_read_key_file(h, dst, size, direction, n, blocking);
    if (n < 0) return HFB_READ_END;
    int dir = direction < 0 ? -1 : 1;
    int from = h->current_entry;
    if (direction == 0) {
        // Counting from before the start makes n absolute: for n = 5 the position becomes -1 + 6 =
        // 5.
        from = -1;
        h->position = -1;
    }
    int e = hfb_walk(b, s->number, from + dir, dir, n + 1);
    if (e < 0) return HFB_READ_END;
    // The handle moves before the read, so a size query or a failed read also leaves it on this
    // entry.
    h->current_entry = e;
    h->position += dir * (n + 1);
    const HfbIndexEntry& x = b->index[e];
    int64_t body = f->movi_base + x.offset + 4;
    // Set before the seek, since even a failed attempt may leave the source away from where the
    // next fill expects it.
    b->source_moved = true;
    if (SAL_Seek(f->source, body, SEEK_SET) != body) return HFB_READ_SOURCE_ERROR;
    int capacity = *size;
    int want = int(std::min<int64_t>(capacity, x.size));
    if (capacity == 0) {
        *size = int(std::min<uint32_t>(x.size, INT32_MAX));
        return e;
    }
    int r = blocking ? SAL_ReadFull(f->source, dst, want) : SAL_Read(f->source, dst, want);
    if (r < 0) return HFB_READ_SOURCE_ERROR;
    *size = r;
    return uint32_t(r) < x.size ? HFB_READ_INCOMPLETE : e;
}

} // namespace

// Grows the index part of the block. Reallocation can move the block, and only the index pointer
// is renewed here; the data pointers are set up by HFB_Seek, so the index has to be grown before
// that.
int hfb_index_reserve(HfbBuffer* b, int64_t entries)
{
    int64_t need = entries * int64_t(sizeof(HfbIndexEntry));
    if (need <= b->index_room) return 0;
    // At least doubling the room keeps the number of reallocations small while entries are added
    // one by one.
    int64_t room = std::max(need, b->index_room * 2);
    if (room > INT32_MAX * int64_t(sizeof(HfbIndexEntry))) return -1;
    uint8_t* block =
        static_cast<uint8_t*>(std::realloc(b->block, size_t(room + b->requested_size)));
    // A failed realloc leaves the old block in place, so the buffer stays as it was.
    if (!block) return -1;
    b->block = block;
    b->index = reinterpret_cast<HfbIndexEntry*>(block);
    b->index_room = room;
    b->total = room + b->requested_size;
    return 0;
}

HfbBuffer* HFB_CreateBuffer(int64_t requested_size, int32_t entries)
{
    if (requested_size < 32 || requested_size > HFB_MAX_REQUEST || entries < 0) return nullptr;
    HfbBuffer* b = new (std::nothrow) HfbBuffer();
    if (!b) return nullptr;
    // The index room comes on top of the requested size. Without a count it is a quarter of the
    // request, cut to whole entries: at 16 bytes each, a request of 1000 gives 250 / 16 = 15
    // entries, or 240 bytes.
    int64_t room = entries ? (int64_t(entries) + 32) * int64_t(sizeof(HfbIndexEntry))
                           : requested_size / 4 / int64_t(sizeof(HfbIndexEntry)) *
                                 int64_t(sizeof(HfbIndexEntry));
    b->requested_size = requested_size;
    b->index_room = room;
    b->total = room + requested_size;
    b->block = static_cast<uint8_t*>(std::malloc(size_t(b->total)));
    if (!b->block) {
        delete b;
        return nullptr;
    }
    b->index = reinterpret_cast<HfbIndexEntry*>(b->block);
    return b;
}

void HFB_DestroyBuffer(HfbBuffer* buffer)
{
    if (!buffer) return;
    // The file may have been given another buffer since; only a pointer to this one is cleared.
    if (buffer->file && buffer->file->buffer == buffer) buffer->file->buffer = nullptr;
    std::free(buffer->block);
    delete buffer;
}

// Opens a handle on each stream of the type. The caller owns the array and gives it back through
// HFB_ReleaseStreamArray with the same count; null with a count of 0 means no match or no memory.
HfbStreamHandle** HFB_GetStreamArray(HfbFile* file, int type, int* count)
{
    if (!count) return nullptr;
    *count = 0;
    if (!file) return nullptr;
    int n = 0;
    for (int s = 0; s < file->lNumStreams; s++)
        if (type == 0 || file->streams[s].type == type) n++;
    if (n == 0) return nullptr;
    HfbStreamHandle** a =
        static_cast<HfbStreamHandle**>(std::calloc(size_t(n), sizeof(HfbStreamHandle*)));
    if (!a) return nullptr;
    int j = 0;
    for (int s = 0; s < file->lNumStreams; s++) {
        // Must select the same streams as the counting loop above, or the array would be too
        // short.
        if (type != 0 && file->streams[s].type != type) continue;
        file->streams[s].buffer = file->buffer;
        a[j] = hfb_open_handle(&file->streams[s]);
        if (!a[j]) {
            // Only the j handles opened so far exist; releasing them also takes them off their
            // streams' lists.
            HFB_ReleaseStreamArray(a, j);
            return nullptr;
        }
        j++;
    }
    *count = n;
    return a;
}

void HFB_ReleaseStreamArray(HfbStreamHandle** handles, int count)
{
    if (!handles) return;
    for (int i = count - 1; i >= 0; i--) hfb_release_handle(handles[i]);
    std::free(handles);
}

HfbStream* HFB_GetStreamInfo(HfbStreamHandle* handle)
{
    return handle ? handle->stream : nullptr;
}

int HFB_GetSuggestedBufferSize(HfbStreamHandle* handle)
{
    if (!handle || !handle->stream) return -6;
    return int(std::min<uint32_t>(handle->stream->suggested_buffer_size, INT32_MAX));
}

// Positions all streams at a video frame, empties the ring and optionally fills it. The buffer and
// the file may each be found through the other, and both are bound together here.
int HFB_Seek(HfbBuffer* buffer, HfbFile* file, int frame, int fill)
{
    if (!buffer && file) buffer = file->buffer;
    if (!file && buffer) file = buffer->file;
    if (!buffer || !file || frame < 0) return -1;
    buffer->file = file;
    file->buffer = buffer;
    for (int s = 0; s < file->lNumStreams; s++) file->streams[s].buffer = buffer;
    if (hfb_key_indexed(file)) {
        int64_t off = hfb_key_frame_offset(buffer, frame);
        // A frame without a known offset starts at the beginning of the data list.
        int64_t at = off >= 0 ? file->movi_base + off - 4 : file->movi_data_start;
        for (int s = 0; s < file->lNumStreams; s++) {
            file->streams[s].first_entry = frame;
            // One less than the frame, because hfb_read_key_file raises the position before
            // returning it.
            file->streams[s].handle_start = frame - 1;
            file->streams[s].resume_position = at;
        }
        hfb_reset_handles(file);
        return SAL_Seek(file->source, at, SEEK_SET) == at ? 0 : -1;
    }
    buffer->data_size = buffer->total;
    buffer->last_read = 0;
    buffer->read_position = 0;
    buffer->data_start = buffer->block;
    if (buffer->pointer_room == 0) buffer->pointer_room = buffer->index_count;
    // One pointer per index entry, parallel to the index; it is null while the entry's chunk is
    // not in the ring.
    if (buffer->data_pointers.size() < size_t(buffer->pointer_room) + 1) {
        try {
            buffer->data_pointers.assign(size_t(buffer->pointer_room) + 1, nullptr);
        } catch (...) {
            return -1;
        }
    }
    int64_t index_bytes = int64_t(buffer->pointer_room) * int64_t(sizeof(HfbIndexEntry));
    // The ring starts right behind the entries, so unused index room serves as data space: 100
    // entries of 16 bytes put it 1600 bytes into the block.
    buffer->data_start = buffer->block + index_bytes;
    buffer->data_size = buffer->total - index_bytes;
    // Close to the last place where the largest chunk still fits. The room test in hfb_fill_step
    // stops a chunk that would pass the end despite the extra 2048 bytes.
    buffer->head_limit = buffer->data_size - int64_t(buffer->largest_chunk) + 2048;

    HfbIndexEntry* idx = buffer->index;
    const int n_streams = file->lNumStreams;
    int start_entry = 0;
    int last = -1;
    HfbStream* v = file->first_video >= 0 ? &file->streams[file->first_video] : nullptr;
    if (frame == 0) {
        for (int s = 0; s < n_streams; s++) {
            HfbStream& st = file->streams[s];
            st.first_entry = -1;
            st.handle_start = -1;
            st.start_time = 0;
        }
        if (v) {
            for (int s = 0; s < n_streams; s++) {
                HfbStream& st = file->streams[s];
                if (st.type == HFB_STREAM_AUDIO && st.rate)
                    st.start_time = double(st.scale) / st.rate * st.start * 1000.0;
            }
            // With scale 1, rate 25 and start 5, the stream begins at 1 / 25 * 5 * 1000 = 200 ms.
            if (v->rate) v->start_time = double(v->scale) / v->rate * v->start * 1000.0;
        }
        for (int i = 0; i < buffer->index_count; i++)
            idx[i].flags &= uint8_t(~(HFB_ENTRY_LOADED | HFB_ENTRY_RELEASED));
    } else {
        int64_t target[HFB_MAX_STREAMS];
        int64_t count[HFB_MAX_STREAMS] = {};
        for (int s = 0; s < n_streams; s++) {
            HfbStream& a = file->streams[s];
            target[s] = frame;
            if (a.type == HFB_STREAM_AUDIO && v) {
                double den = double(a.scale) * v->rate;
                // Converts the video frame to audio units: frame 50 at 25 per second and audio at
                // 44100 per second give 50 * 44100 / 25 = 88200, both at 2000 ms.
                target[s] = den > 0 ? int64_t(double(frame) * a.rate * v->scale / den) : 0;
                if (a.rate) a.start_time = double(a.start + target[s]) * a.scale / a.rate * 1000.0;
                if (v->rate)
                    v->start_time = double(v->start + int64_t(frame)) * v->scale / v->rate * 1000.0;
            }
            a.first_entry = -1;
            a.handle_start = frame - 1;
        }
        for (int i = 0; i < buffer->index_count; i++) {
            HfbIndexEntry& e = idx[i];
            e.flags &= uint8_t(~(HFB_ENTRY_LOADED | HFB_ENTRY_RELEASED | 4));
            HfbStream& st = file->streams[e.stream];
            count[e.stream] +=
                st.type == HFB_STREAM_AUDIO ? (st.sample_size ? e.size / st.sample_size : 1) : 1;
            // Entries up to the target are consumed. For video frame 3 these are the first three,
            // so frame 3 comes next; an audio entry that reaches past the target is kept, as it
            // holds the wanted sample.
            if (count[e.stream] <= target[e.stream]) {
                e.flags |= HFB_ENTRY_LOADED | HFB_ENTRY_RELEASED;
                st.first_entry = i;
            }
        }
        start_entry = INT32_MAX;
        for (int s = 0; s < n_streams; s++) {
            int fe = file->streams[s].first_entry;
            // Reading starts at the earliest point among the streams, and a stream with nothing
            // consumed forces entry 0. The entries before that point are all released, so the read
            // position can pass them.
            start_entry = std::min(start_entry, fe < 0 ? 0 : fe);
            last = std::max(last, fe);
        }
        if (start_entry == INT32_MAX) start_entry = 0;
    }
    if (hfb_position_source(buffer, start_entry) < 0) return -1;
    buffer->head = 0;
    buffer->tail = 0;
    buffer->bytes_loaded = 0;
    // Pointers from before the seek would make hfb_fill_step hold chunks that are no longer there.
    std::fill(buffer->data_pointers.begin(), buffer->data_pointers.end(), nullptr);
    // Has to follow the new start values, which the handles copy.
    hfb_reset_handles(file);
    if (fill == HFB_FILL_NONE) return 0;
    int64_t step = fill;
    if (fill == HFB_FILL_MOST)
        step = buffer->head_limit - 2048;
    else if (fill == HFB_FILL_THREE_QUARTERS)
        step = buffer->head_limit * 3 / 4;
    // The fill results are not returned: a seek succeeds once the source is positioned, even if no
    // data came in.
    if (step != 0) {
        hfb_fill_step(buffer, step);
        hfb_fill_step(buffer, buffer->default_step);
    }
    if (last > 0) {
        // A short read during the fill may have taken the loaded flag from consumed entries; they
        // get it back here.
        for (int i = start_entry; i <= last && i < buffer->index_count; i++)
            if (i <= file->streams[idx[i].stream].first_entry)
                idx[i].flags |= HFB_ENTRY_LOADED | HFB_ENTRY_RELEASED;
    }
    return 0;
}

int64_t HFB_Fill(HfbBuffer* buffer, int64_t step, int request)
{
    if (!buffer) return -1;
    if (request != HFB_FILL_ALWAYS) {
        // Callers passing the same number share one fill: with the counter at 4, the first request
        // 5 fills and raises it to 5, and the second returns 0. The counter rises by one, not to
        // the request.
        if (request <= buffer->fill_counter) return 0;
        buffer->fill_counter++;
    }
    return hfb_fill_step(buffer, step);
}

// Returns the entry number and a pointer into the ring. Mode 1 or -1 steps n frames, mode 0 goes
// to frame n, and mode 2 returns to the start set by the last seek. The pointer stays usable until
// the entry is released and a later fill reuses its room.
int HFB_GetNextFrame(HfbStreamHandle* handle, uint8_t** data, int* size, int mode, int n)
{
    bool moving = true;
    // A step of 0 looks at the neighbouring frame without moving the handle or changing the
    // counts.
    if (n == 0 && (mode == 1 || mode == -1)) {
        n = 1;
        moving = false;
    }
    if (!hfb_handle_ok(handle)) return HFB_FRAME_BAD_HANDLE;
    HfbStream* s = handle->stream;
    HfbBuffer* b = s->buffer;
    if (mode == 2) {
        handle->current_entry = s->first_entry;
        handle->position = s->handle_start;
        return handle->current_entry;
    }
    if (mode == 0) {
        if (n < 0) return HFB_FRAME_END;
        int delta = n - handle->position;
        // Already there: the entry is returned, and data and size are not written.
        if (delta == 0) return handle->current_entry;
        // From position 9, frame 12 becomes 3 steps forward and frame 7 becomes 2 steps back.
        mode = delta > 0 ? 1 : -1;
        n = delta > 0 ? delta : -delta;
    }
    if (mode != 1 && mode != -1) return HFB_FRAME_OUT_OF_RANGE;
    int start = handle->current_entry + mode;
    // A start equal to the index count passes, so that stepping off the end reports the end and
    // not a bad range.
    if (start < 0 || start > b->index_count || !data || !size) return HFB_FRAME_OUT_OF_RANGE;
    int e = hfb_walk(b, s->number, start, mode, n);
    if (e < 0) return HFB_FRAME_END;
    HfbIndexEntry& x = b->index[e];
    *size = int(std::min<uint32_t>(x.size, INT32_MAX));
    if (x.flags & HFB_ENTRY_RELEASED) return HFB_FRAME_RELEASED;
    if (!(x.flags & HFB_ENTRY_LOADED) || size_t(e) >= b->data_pointers.size() ||
        !b->data_pointers[size_t(e)]) {
        // Lets the next fill read although the ring is three quarters full. The handle stays put,
        // so the same call can be repeated.
        b->frame_wanted = true;
        return HFB_FRAME_NOT_LOADED;
    }
    if (moving) {
        handle->current_entry = e;
        handle->position += mode * n;
    }
    if (x.size > 0) {
        *data = b->data_pointers[size_t(e)];
        // The header lies in the ring just before the body; its id shows whether the index entry
        // really led to a data chunk. The handle has moved by now, so the next step goes past it.
        if (!hfb_is_data_chunk_id(*data - 8)) {
            // Not delivered; released so that the ring moves past it.
            if (moving) x.flags |= HFB_ENTRY_RELEASED;
            return HFB_FRAME_BAD_CHUNK;
        }
    }
    if (moving) b->bytes_loaded -= hfb_chunk_bytes(x.size);
    return e;
}

int HFB_ReleaseFrame(HfbBuffer* buffer, int entry)
{
    if (!buffer || entry < 0 || entry >= buffer->index_count) return -1;
    // Only marks the entry, for all handles of its stream. The room comes back when a later fill
    // moves the read position past it, so an earlier unreleased entry of a stream with handles
    // holds it up.
    buffer->index[entry].flags |= HFB_ENTRY_RELEASED;
    return 0;
}

uint32_t HFB_GetFrameSize(HfbBuffer* buffer, int64_t entry)
{
    if (!buffer || entry < 0 || entry >= buffer->index_count) return 0;
    return buffer->index[entry].size;
}

int HFB_GetFrameFlags(HfbStreamHandle* handle, int by_entry, int number)
{
    if (!hfb_handle_ok(handle)) return 0;
    HfbBuffer* b = handle->stream->buffer;
    // The number is either an index entry across all streams or a frame of this stream, which has
    // to be searched.
    int e = by_entry ? number : hfb_entry_of_frame(b, handle->stream->number, number);
    if (e < 0 || e >= b->index_count) return 0;
    return b->index[e].flags;
}

int HFB_GetFramesBuffered(HfbStreamHandle* handle)
{
    if (!hfb_handle_ok(handle)) return -6;
    HfbStream* s = handle->stream;
    HfbBuffer* b = s->buffer;
    int64_t n = 0;
    // Counts from the shared read position, not from the handle, and leaves out the newest loaded
    // entry. Audio with a block size counts blocks: 4096 bytes at 4 per block add 1024.
    for (int i = b->read_position; i < b->load_position - 1; i++) {
        const HfbIndexEntry& e = b->index[i];
        if (e.stream != s->number || (e.flags & HFB_ENTRY_RELEASED)) continue;
        if (s->type == HFB_STREAM_AUDIO && s->format && s->format->block_align)
            n += e.size / s->format->block_align;
        else
            n++;
    }
    return int(std::min<int64_t>(n, INT32_MAX));
}

int64_t HFB_GetFrameTime(HfbStreamHandle* handle, int entry)
{
    if (!hfb_handle_ok(handle)) return -1;
    HfbStream* s = handle->stream;
    HfbBuffer* b = s->buffer;
    // In key-indexed files this field holds the frame of the last seek.
    if (hfb_key_indexed(s->file)) return s->type == HFB_STREAM_VIDEO ? s->first_entry : -1;
    int64_t t = 0;
    // A negative entry asks for the stream's progress: the units of its leading released entries,
    // up to the first one still unreleased.
    if (entry < 0) {
        for (int i = 0; i < b->index_count; i++) {
            const HfbIndexEntry& e = b->index[i];
            if (e.stream != s->number) continue;
            if (!(e.flags & HFB_ENTRY_RELEASED)) break;
            t += hfb_entry_units(s, e);
        }
        return hfb_tag501_scale(s, t);
    }
    if (entry >= b->index_count) return -1;
    for (int i = 0; i <= entry; i++)
        if (b->index[i].stream == s->number) t += hfb_entry_units(s, b->index[i]);
    // The last unit of the entry, counted from 0: the third video frame gives 2, and the second of
    // two 1024-unit entries gives 2047.
    return hfb_tag501_scale(s, t - 1);
}

int64_t HFB_GetFrameDuration(HfbStreamHandle* handle, int entry)
{
    if (!hfb_handle_ok(handle)) return -1;
    HfbStream* s = handle->stream;
    HfbBuffer* b = s->buffer;
    // Without a sample size each entry lasts one unit, so the entry number is not checked.
    if (s->sample_size == 0) return hfb_tag501_scale(s, 1);
    if (entry < 0 || entry >= b->index_count) return -1;
    return hfb_tag501_scale(s, b->index[entry].size / s->sample_size);
}

int HFB_FindKeyFrame(HfbStreamHandle* handle, int frame)
{
    if (!hfb_handle_ok(handle) || frame < 0) return -1;
    HfbStream* s = handle->stream;
    HfbBuffer* b = s->buffer;
    if (hfb_key_indexed(s->file)) {
        int i = hfb_key_table_lookup(b, frame);
        // An exact match is the key frame itself; otherwise the table entry before it is the
        // nearest earlier one, and -2 means there is none.
        if (size_t(i) < b->key_table.size() && b->key_table[size_t(i)].frame == frame) return frame;
        return i > 0 ? b->key_table[size_t(i) - 1].frame : -2;
    }
    // A stream cannot have more frames than the index has entries, so this saves a full walk.
    if (frame >= b->index_count) return -1;
    int e = hfb_entry_of_frame(b, s->number, frame);
    if (e < 0) return -1;
    // Walks back, lowering the frame number by one for each non-key entry of the stream: from
    // frame 7 with the last key at 5, two steps give 5.
    for (int f = frame; e >= 0; e--) {
        if (b->index[e].stream != s->number) continue;
        if (b->index[e].flags & HFB_ENTRY_KEY) return f;
        f--;
    }
    return -2;
}

int HFB_GetStartTimes(HfbFile* file, double* audio_ms, double* video_ms)
{
    if (!file || !audio_ms || !video_ms) return -1;
    *audio_ms = file->first_audio >= 0 ? file->streams[file->first_audio].start_time : -1.0;
    *video_ms = file->first_video >= 0 ? file->streams[file->first_video].start_time : -1.0;
    return 0;
}

int HFB_GetIndexTime(HfbFile* file, double* ms)
{
    if (!file || !ms || !hfb_key_indexed(file) || file->first_video < 0 || !file->buffer) return -1;
    // The seek stored its frame in first_entry, so this is the time of the position sought, not of
    // the handles.
    int t = hfb_key_frame_time(file->buffer, file->streams[file->first_video].first_entry);
    if (t < 0) {
        *ms = 0;
        return -1;
    }
    *ms = double(file->buffer->key_index_header[4]) * t;
    return 0;
}

int HFB_ReadData(HfbStreamHandle* handle, uint8_t* dst, int* size, int direction, int n)
{
    return hfb_read_data(handle, dst, size, direction, n, false);
}

int HFB_ReadDataBlocking(HfbStreamHandle* handle, uint8_t* dst, int* size, int direction, int n)
{
    return hfb_read_data(handle, dst, size, direction, n, true);
}

// Reads the length word of a frame's chunk directly from the source. The wide return type keeps
// every 32-bit value distinct from the -1 of a failure.
int64_t HFB_PeekFrameWord(HfbBuffer* buffer, int key_frame)
{
    if (!buffer || !buffer->file) return -1;
    HfbFile* f = buffer->file;
    int64_t off = hfb_key_frame_offset(buffer, key_frame);
    if (off < 0) return -1;
    uint8_t w[4];
    int64_t at = f->movi_base + off;
    // The next fill has to seek back to its load position, whether or not this read succeeds.
    buffer->source_moved = true;
    if (SAL_Seek(f->source, at, SEEK_SET) != at || SAL_ReadFull(f->source, w, 4) != 4) return -1;
    return hfb_rd32(w);
}
