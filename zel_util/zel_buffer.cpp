/*
 * Keeps a set of independent entry queues, called streams, in one shared record, each stream with
 * its own ring, mutex, owner count and flag telling whether its newest entry is finished. A writer
 * reserves room, fills it, then commits; an entry committed as unfinished grows through appends
 * until one marks it complete, or is discarded. Readers look at the oldest entry, use its bytes in
 * place and then release it, and an unfinished newest entry stays hidden from them. Owners are
 * counted per stream, and whoever tears down the last stream frees the record. Two helpers at the
 * end pack and unpack a small header placed before a payload.
 */
#include "zel_util/zel_buffer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_mutex.h"
#include "zel_util/zel_result.h"

namespace {

// Atomic because it is read and set without holding a stream's mutex.
std::atomic<int> zel_buffer_loglevel{ZELLOG_NONE};

// The public record plus the number of streams that still have an owner, so that the
// owner that releases the last stream knows it must free the record.
struct zel_buffer_record {
    // Must stay the first member: record_of casts a pointer to it back to the whole record.
    zel_buffer pub;
    std::atomic<int> streams_owned;
};

// Works only for a zel_buffer that zel_buffer_create made, since only those sit inside a record.
zel_buffer_record* record_of(zel_buffer* buf)
{
    return reinterpret_cast<zel_buffer_record*>(buf);
}

// Reads num_buffers without a lock, which works because it is written once, before
// zel_buffer_create hands the record out.
bool valid(const zel_buffer* buf, int index)
{
    return buf && index >= 0 && index < buf->num_buffers;
}

// Holds one stream's mutex for the lifetime of the guard.
class stream_lock {
public:
    // The lock can fail, so callers must test locked() before they touch the stream.
    stream_lock(zel_buffer* buf, int index) : m_(&buf->mutex[index])
    {
        locked_ = zel_util_lock_mutex(m_, -1) == OV_OK;
    }
    ~stream_lock()
    {
        // A mutex that was not obtained must not be released.
        if (locked_) zel_util_unlock_mutex(m_);
    }
    stream_lock(const stream_lock&) = delete;
    stream_lock& operator=(const stream_lock&) = delete;
    bool locked() const { return locked_; }

private:
    HANDLE* m_;
    bool locked_;
};

// Frees the arrays and the record only. The rings and mutexes held in those arrays must have been
// destroyed before, as their handles are lost here.
void free_record(zel_buffer* buf)
{
    zel_free(buf->buffers);
    zel_free(buf->ref_count);
    zel_free(buf->mutex);
    zel_free(buf->last_complt);
    zel_buffer_record* rec = record_of(buf);
    // The counter was built by placement new in raw memory, so its destructor is run by hand
    // before the memory goes.
    rec->streams_owned.~atomic();
    zel_free(rec);
}

// The header's numbers are little-endian whatever the host; on a little-endian host that is
// a plain (unaligned) copy, which the compiler makes one move.
constexpr bool host_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Writes the lowest byte first: a uint32_t 0x01020304 becomes 04 03 02 01. p needs no alignment,
// which matters because the header's numbers start at odd offsets such as 1.
template <typename T>
void put_le(uint8_t* p, T v)
{
    if (host_little_endian) {
        std::memcpy(p, &v, sizeof v);
        return;
    }
    const uint64_t u = static_cast<uint64_t>(v);
    for (size_t i = 0; i < sizeof v; i++) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Inverse of put_le. The loop starts at the highest byte and shifts it up: 04 03 02 01 gives 0x01,
// 0x0102, 0x010203, then 0x01020304.
template <typename T>
T get_le(const uint8_t* p)
{
    if (host_little_endian) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    uint64_t v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | p[i];
    return static_cast<T>(v);
}

} // namespace

// Builds the streams one by one and sets *out only when all of them exist; on failure everything
// made so far is undone and *out stays null.
int zel_buffer_create(zel_buffer** out, int n, const int sizes[])
{
    if (!out || !sizes || n < 1) {
        if (out) *out = nullptr;
        return OV_INVALID_PARAMS;
    }
    *out = nullptr;
    auto* rec = static_cast<zel_buffer_record*>(zel_calloc(1, sizeof(zel_buffer_record)));
    if (!rec) {
        if (zel_buffer_loglevel >= ZELLOG_ERROR)
            zel_log_error("zel_buffer_create: error allocating space for buf handle\n");
        return OV_NO_MEM;
    }
    // zel_calloc only gives zeroed bytes; the atomic has to be constructed before its first use.
    new (&rec->streams_owned) std::atomic<int>(0);
    zel_buffer* buf = &rec->pub;
    const uint32_t count = static_cast<uint32_t>(n);
    buf->buffers = static_cast<circular_buffer*>(zel_calloc(count, sizeof(circular_buffer)));
    buf->ref_count = static_cast<int8_t*>(zel_calloc(count, sizeof(int8_t)));
    buf->mutex = static_cast<HANDLE*>(zel_calloc(count, sizeof(HANDLE)));
    buf->last_complt = static_cast<uint8_t*>(zel_calloc(count, sizeof(uint8_t)));
    if (!buf->buffers || !buf->ref_count || !buf->mutex || !buf->last_complt) {
        if (zel_buffer_loglevel >= ZELLOG_ERROR)
            zel_log_error("zel_buffer_init: error allocating space for %d buffer(s)\n", n);
        free_record(buf);
        return OV_NO_MEM;
    }
    for (int i = 0; i < n; i++) {
        int rv = circbuf_create(&buf->buffers[i], sizes[i], 16);
        if (rv == OV_OK) {
            rv = zel_util_create_mutex(&buf->mutex[i]);
            // The unwinding loop below covers only the streams before i, so the ring of stream i
            // is dropped here when its mutex cannot be made.
            if (rv != OV_OK) circbuf_destroy(&buf->buffers[i]);
        }
        if (rv != OV_OK) {
            if (zel_buffer_loglevel >= ZELLOG_ERROR)
                zel_log_error("zel_buffer_init: error creating buffer #%d, rv:%d\n", i, rv);
            // If stream 2 fails, streams 0 and 1 are complete and are taken down here.
            for (int k = 0; k < i; k++) {
                circbuf_destroy(&buf->buffers[k]);
                zel_util_destroy_mutex(&buf->mutex[k]);
            }
            free_record(buf);
            return rv;
        }
        // The creator counts as the first owner. An empty stream counts as finished, so that the
        // first commit finds no entry pending.
        buf->ref_count[i] = 1;
        buf->last_complt[i] = 1;
    }
    buf->num_buffers = n;
    rec->streams_owned.store(n);
    *out = buf;
    return OV_OK;
}

// Adds a second owner to the streams, each count changing under its own stream's mutex. A stream
// takes at most two owners.
int zel_buffer_attach(zel_buffer* zel_buf)
{
    if (!zel_buf) return OV_INVALID_PARAMS;
    for (int i = 0; i < zel_buf->num_buffers; i++) {
        stream_lock lock(zel_buf, i);
        if (!lock.locked()) {
            if (zel_buffer_loglevel >= ZELLOG_ERROR)
                zel_log_error("zel_buffer_attach: error locking mutex #%d\n", i);
            return -1;
        }
        if (!ZEL_ASSERT(zel_buf->ref_count[i] < 2)) return -1;
        zel_buf->ref_count[i]++;
    }
    return OV_OK;
}

// Gives up one owner's share of each stream. With two owners the first call takes the counts from
// 2 to 1 and keeps the rings; the second takes them to 0, destroys rings and mutexes and frees the
// record.
void zel_buffer_destroy(zel_buffer* zel_buf)
{
    if (!zel_buf) return;
    zel_buffer_record* rec = record_of(zel_buf);
    const int n = zel_buf->num_buffers;
    bool free_it = false;
    for (int i = 0; i < n; i++) {
        if (!zel_buf->mutex[i]) {
            // This stream went with its last owner already.
            ZEL_ASSERT(zel_buf->ref_count[i] >= 1);
            continue;
        }
        if (zel_util_lock_mutex(&zel_buf->mutex[i], -1) != OV_OK) continue;
        if (!ZEL_ASSERT(zel_buf->ref_count[i] >= 1)) {
            zel_util_unlock_mutex(&zel_buf->mutex[i]);
            continue;
        }
        if (--zel_buf->ref_count[i] > 0) {
            zel_util_unlock_mutex(&zel_buf->mutex[i]);
            continue;
        }
        if (zel_buffer_loglevel >= ZELLOG_DEBUG)
            zel_log_debug("zel_buffer_destroy: ref_count=0, index:%d\n", i);
        circbuf_destroy(&zel_buf->buffers[i]);
        // Nobody else owns the stream: unlock before the mutex goes.
        zel_util_unlock_mutex(&zel_buf->mutex[i]);
        zel_util_destroy_mutex(&zel_buf->mutex[i]);
        // fetch_sub returns the value before the subtraction, so 1 means that no stream is left.
        // The record is freed after the loop because later iterations still read its arrays.
        if (rec->streams_owned.fetch_sub(1) == 1) free_it = true;
    }
    if (free_it) free_record(zel_buf);
}

// Takes size and msize from req and fills in the pointers. The mutex is released on return but the
// reservation stays open, so the writer fills the region unlocked and must then call
// zel_buffer_commit; until then a further request is refused.
int zel_buffer_get_write_buffer(zel_buffer* buf, int index, zel_buffer_entry* req)
{
    if (!valid(buf, index) || !req) return OV_INVALID_PARAMS;
    stream_lock lock(buf, index);
    if (!lock.locked()) {
        std::memset(req, 0, sizeof *req);
        return OV_ERROR;
    }
    const int asked = req->size;
    int room = asked;
    uint8_t* data = nullptr;
    uint8_t* meta = nullptr;
    const int rv = circbuf_reserve(&buf->buffers[index], &data, &room, &meta, req->msize);
    if (rv != OV_OK) {
        // This also wipes the requested sizes, so a caller that retries must set them again.
        std::memset(req, 0, sizeof *req);
        return rv;
    }
    req->meta_data = meta;
    req->data = data;
    // The reservation may report a different room than was asked for; the caller gets its own
    // figure back.
    req->size = asked;
    req->ref = nullptr;
    return OV_OK;
}

// Turns the open reservation into an entry. With complete 0 the entry stays hidden from readers
// and zel_buffer_append may lengthen it.
int zel_buffer_commit(zel_buffer* zel_buf, int index, const zel_buffer_entry* e, uint8_t complete)
{
    if (!valid(zel_buf, index) || !e) return OV_INVALID_PARAMS;
    stream_lock lock(zel_buf, index);
    if (!lock.locked()) return OV_ERROR;
    ZEL_ASSERT(zel_buf->last_complt[index]);
    const int rv =
        circbuf_commit(&zel_buf->buffers[index], e->data, e->size, e->meta_data, e->msize);
    // Changes only on success, so a failed commit leaves the stream's state as it was.
    if (rv == OV_OK) zel_buf->last_complt[index] = complete ? 1 : 0;
    return rv;
}

// Lengthens the unfinished newest entry. The ring may move that entry to make room, which disturbs
// no reader because unfinished entries are not handed out. An empty append is rejected, so the
// call that completes an entry must bring at least one byte.
int zel_buffer_append(zel_buffer* zel_buf, int index, const uint8_t* bytes, int n, uint8_t complete)
{
    if (!valid(zel_buf, index) || !bytes || n <= 0) return OV_INVALID_PARAMS;
    stream_lock lock(zel_buf, index);
    if (!lock.locked()) return OV_ERROR;
    ZEL_ASSERT(!zel_buf->last_complt[index]);
    const int rv = circbuf_append_last(&zel_buf->buffers[index], bytes, n);
    if (rv == OV_OK) zel_buf->last_complt[index] = complete ? 1 : 0;
    return rv;
}

// Drops the newest entry if it is unfinished; when it is finished there is nothing to discard and
// the call succeeds.
int zel_buffer_discard_last(zel_buffer* buf, int index)
{
    if (!valid(buf, index)) return OV_INVALID_PARAMS;
    stream_lock lock(buf, index);
    if (!lock.locked()) return OV_ERROR;
    if (buf->last_complt[index]) return OV_OK;
    circbuf_entry* last = circbuf_last(&buf->buffers[index]);
    // The entries that remain are all finished, so the flag must return to 1 or the next newest
    // one would be hidden.
    buf->last_complt[index] = 1;
    if (!last) return OV_BUFFER_EMPTY;
    return circbuf_release_entry(&buf->buffers[index], last);
}

// Hands out pointers into the ring, not a copy of the bytes. They are usable only until
// zel_buffer_rfe or zel_buffer_clear drops the entry; reading again without a release gives the
// same entry.
int zel_buffer_read_front(zel_buffer* buf, int index, zel_buffer_entry* out)
{
    if (!valid(buf, index) || !out) return OV_INVALID_PARAMS;
    stream_lock lock(buf, index);
    if (!lock.locked()) {
        std::memset(out, 0, sizeof *out);
        return OV_ERROR;
    }
    circular_buffer* cb = &buf->buffers[index];
    circbuf_entry* front = circbuf_front(cb);
    // The front being the newest entry means it is the only one, and may be unfinished.
    if (!front || (front == circbuf_last(cb) && !buf->last_complt[index])) {
        std::memset(out, 0, sizeof *out);
        return OV_BUFFER_EMPTY;
    }
    return circbuf_entry_info(front, out);
}

// Releases the entry that zel_buffer_read_front shows. An empty stream gives -1, while a lone
// unfinished entry gives OV_BUFFER_EMPTY and is kept.
int zel_buffer_rfe(zel_buffer* buf, int index)
{
    if (!valid(buf, index)) return OV_INVALID_PARAMS;
    stream_lock lock(buf, index);
    if (!lock.locked()) return OV_ERROR;
    circular_buffer* cb = &buf->buffers[index];
    circbuf_entry* front = circbuf_front(cb);
    if (!front) return -1;
    if (front == circbuf_last(cb) && !buf->last_complt[index]) return OV_BUFFER_EMPTY;
    return circbuf_release_front(cb);
}

// Gives the newest finished entry without removing it: with A, B and an unfinished C in the ring,
// the result is B.
int zel_buffer_get_last(zel_buffer* buf, int index, zel_buffer_entry* out)
{
    if (!valid(buf, index) || !out) return OV_INVALID_PARAMS;
    stream_lock lock(buf, index);
    if (!lock.locked()) {
        std::memset(out, 0, sizeof *out);
        return OV_ERROR;
    }
    circular_buffer* cb = &buf->buffers[index];
    circbuf_entry* e = buf->last_complt[index] ? circbuf_last(cb) : circbuf_second_last(cb);
    return circbuf_entry_info(e, out);
}

// Index -1 means all streams: with three of them, first is 0 and last is 2. It stops at the first
// failure, and streams already emptied stay empty.
int zel_buffer_clear(zel_buffer* buf, int index)
{
    if (!buf || index < -1 || index >= buf->num_buffers) return OV_INVALID_PARAMS;
    const int first = index < 0 ? 0 : index;
    const int last = index < 0 ? buf->num_buffers - 1 : index;
    for (int i = first; i <= last; i++) {
        stream_lock lock(buf, i);
        if (!lock.locked()) return OV_ERROR;
        const int rv = circbuf_reset(&buf->buffers[i]);
        buf->last_complt[i] = 1;
        if (rv != OV_OK) return rv;
    }
    return OV_OK;
}

int zel_buffer_dump(zel_buffer* buf, int index)
{
    if (!buf || index < -1 || index >= buf->num_buffers) return OV_INVALID_PARAMS;
    // Tested before any locking, so a dump at a low level costs the streams nothing.
    if (zel_buffer_loglevel < 2) return OV_OK;
    zel_log_info("\nzel_buffer_dump: num_buffers:%d\n", buf->num_buffers);
    const int first = index < 0 ? 0 : index;
    const int last = index < 0 ? buf->num_buffers - 1 : index;
    for (int i = first; i <= last; i++) {
        stream_lock lock(buf, i);
        if (!lock.locked()) {
            zel_log_info("zel_buffer_dump: error locking mutex #%d\n", i);
            return -1;
        }
        zel_log_info("zel_buffer_dump: buffer #%d\n", i);
        circbuf_dump(&buf->buffers[i]);
        zel_log_info("\n");
    }
    return OV_OK;
}

int zel_buffer_num_buffers(zel_buffer* buf)
{
    return buf ? buf->num_buffers : 0;
}

// Counts only what readers can get: three entries with the newest unfinished give 2.
int zel_buffer_entry_count(zel_buffer* buf, int index)
{
    if (!valid(buf, index)) return -1;
    stream_lock lock(buf, index);
    if (!lock.locked()) return -1;
    int count = circbuf_count(&buf->buffers[index]);
    if (count > 0 && !buf->last_complt[index]) count--;
    return count;
}

// Bytes held by finished entries, headers included. With 300 bytes in use and an unfinished entry
// of 13 header and 87 payload bytes, the result is 200.
int zel_buffer_used(zel_buffer* buf, int index)
{
    if (!valid(buf, index)) return -1;
    stream_lock lock(buf, index);
    if (!lock.locked()) return -1;
    circular_buffer* cb = &buf->buffers[index];
    int used = 0;
    if (circbuf_get_space(cb, nullptr, &used, nullptr, nullptr, nullptr) != OV_OK) return -1;
    if (!buf->last_complt[index]) {
        const circbuf_entry* e = circbuf_last(cb);
        if (e) used -= e->msize + e->size;
    }
    return used;
}

int zel_buffer_size(zel_buffer* buf, int index)
{
    if (!valid(buf, index)) return -1;
    stream_lock lock(buf, index);
    if (!lock.locked()) return -1;
    return buf->buffers[index].m_size;
}

// The level holds for all buffers in the process, and the rings get the same one.
void zel_buffer_set_loglevel(int level)
{
    zel_buffer_loglevel = level;
    circbuf_set_loglevel(level);
}

// Layout: info at byte 0, mlen at 1 to 4, mlen bytes of metadata from 5, then the 8-byte
// timestamp. The total is 13 + mlen, so mlen 4 puts the timestamp at 9 and ends at 17. The caller
// must have reserved at least that many header bytes, since no length is passed to check against.
void write_entry_header(uint8_t* meta, uint8_t info, int64_t timestamp, const uint8_t* mdata,
                        uint32_t mlen)
{
    if (!meta) {
        ZEL_ASSERT(mdata);
        return;
    }
    meta[0] = info;
    put_le<uint32_t>(meta + 1, mlen);
    if (mlen) {
        if (mdata)
            std::memcpy(meta + 5, mdata, mlen);
        else
            std::memset(meta + 5, 0, mlen);
    }
    put_le<int64_t>(meta + 5 + mlen, timestamp);
}

// Reads what write_entry_header wrote, finding the timestamp through the stored length. The
// timestamp pointer is required; the other two outputs may be null.
void read_entry_header(const uint8_t* meta, uint8_t* info_out, int64_t* timestamp_out,
                       const uint8_t** mdata_out)
{
    const uint8_t* mdata = meta;
    int64_t* timestamp = timestamp_out;
    // Both checks are evaluated before the return, so that each null pointer gets its own
    // assertion.
    const bool have_meta = ZEL_ASSERT(mdata);
    const bool have_timestamp = ZEL_ASSERT(timestamp);
    if (!have_meta || !have_timestamp) return;
    if (info_out) *info_out = meta[0];
    const uint32_t mlen = get_le<uint32_t>(meta + 1);
    *timestamp_out = get_le<int64_t>(meta + 5 + mlen);
    // Points into the entry, so it lives only as long as the entry does. With no metadata
    // *mdata_out is left untouched, and the caller should set it beforehand.
    if (mlen > 0 && mdata_out) *mdata_out = meta + 5;
}
