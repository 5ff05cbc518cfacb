// The entry buffer: one circular buffer of timestamped entries per elementary stream, each
// stream with its own mutex, shared by the writer that created it and the reader that
// attached to it. An incomplete newest entry (still being reassembled) is invisible to
// readers.
//
// Every entry begins with a packed little-endian header, read and written byte by byte:
//   offset 0        u8   info   (OV_ENTRY_* bits; 0 for a plain media entry)
//   offset 1        u32  mlen   length of the header data
//   offset 5        mlen bytes of header data
//   offset 5 + mlen i64  timestamp in 90 kHz ticks
#pragma once

#include <cstdint>

#include "platform/win_thread.h"
#include "zel_util/circular_buffer.h"

#define OV_ENTRY_DISCONTINUITY 0x01
#define OV_ENTRY_EOF 0x02
#define OV_ENTRY_TIMESTAMP 0x04

// Header bytes of an entry without header data: msize = OV_ENTRY_HEADER_SIZE + mlen.
#define OV_ENTRY_HEADER_SIZE 13

struct zel_buffer {
    circular_buffer* buffers; // one per stream
    int32_t num_buffers;
    int8_t* ref_count;    // owners of each stream: 1 after creation, 2 once attached
    HANDLE* mutex;        // one per stream
    uint8_t* last_complt; // 1 when the stream's newest entry is complete
};

// Every stream operation takes (buffer, index): a NULL buffer, an index outside
// 0..num_buffers-1 or a missing record gives OV_INVALID_PARAMS (-1 for the counting
// functions); a mutex that cannot be taken gives OV_ERROR.

// n streams of sizes[i] bytes. 0, OV_INVALID_PARAMS, OV_NO_MEM or the failing part's
// result (then *out is NULL and nothing stays allocated).
int zel_buffer_create(zel_buffer** out, int n, const int sizes[]);
// Adds the second owner to every stream; a third is refused (assertion, -1).
int zel_buffer_attach(zel_buffer* buf);
// Drops one owner of every stream; the last owner frees the buffer. NULL is ignored.
void zel_buffer_destroy(zel_buffer* buf);

// Reserves req->size payload bytes after req->msize header bytes; sets req->meta_data and
// req->data. req->size keeps the size asked for. 0, OV_BUFFER_FULL or OV_RESOURCE_LOCKED;
// on failure *req is zeroed.
int zel_buffer_get_write_buffer(zel_buffer* buf, int index, zel_buffer_entry* req);
// Records the reserved entry with e->size payload bytes; complete 0 leaves it open for
// zel_buffer_append.
int zel_buffer_commit(zel_buffer* buf, int index, const zel_buffer_entry* e, uint8_t complete);
// Lengthens the newest (incomplete) entry. 0, OV_BUFFER_FULL, -1 or OV_INVALID_PARAMS.
int zel_buffer_append(zel_buffer* buf, int index, const uint8_t* bytes, int n, uint8_t complete);
// Drops the newest entry when it is incomplete; 0 when it is complete (nothing happens).
int zel_buffer_discard_last(zel_buffer* buf, int index);

// The oldest complete entry, not removed. 0 or OV_BUFFER_EMPTY (out zeroed).
int zel_buffer_read_front(zel_buffer* buf, int index, zel_buffer_entry* out);
// Releases the oldest entry. 0, OV_BUFFER_EMPTY (only an incomplete one) or -1 (none).
int zel_buffer_rfe(zel_buffer* buf, int index);
// The newest complete entry. 0 or OV_BUFFER_EMPTY.
int zel_buffer_get_last(zel_buffer* buf, int index, zel_buffer_entry* out);
// Releases every entry of one stream, or of all with index -1.
int zel_buffer_clear(zel_buffer* buf, int index);
// Logs the streams (one, or all with -1) at entry-buffer level 2.
int zel_buffer_dump(zel_buffer* buf, int index);

int zel_buffer_num_buffers(zel_buffer* buf);
// Complete entries of the stream.
int zel_buffer_entry_count(zel_buffer* buf, int index);
// Bytes in use, less an incomplete newest entry.
int zel_buffer_used(zel_buffer* buf, int index);
int zel_buffer_size(zel_buffer* buf, int index);

// Sets the entry buffer's and the circular buffer's levels (initially ZELLOG_NONE).
void zel_buffer_set_loglevel(int level);

// Writes the header above into meta, which must hold OV_ENTRY_HEADER_SIZE + mlen bytes.
void write_entry_header(uint8_t* meta, uint8_t info, int64_t timestamp, const uint8_t* mdata,
                        uint32_t mlen);
// Reads info (when info_out is given) and the timestamp; points *mdata_out at the header
// data only when mlen > 0 and mdata_out is given, else leaves it alone.
void read_entry_header(const uint8_t* meta, uint8_t* info_out, int64_t* timestamp_out,
                       const uint8_t** mdata_out);
