// Variable-sized entries (header bytes then payload bytes) in one fixed byte area, first
// in, first out. An entry is never split: a new one goes after the newest when it fits
// there, else at the start of the area before the oldest. Nodes recording the entries in
// age order are made up front and recycled. No locking: the entry buffer holds a mutex.
#pragma once

#include <cstdint>

struct circbuf_entry {
    uint8_t* meta_data; // header bytes, NULL when msize is 0
    uint8_t* data;      // payload, right after the header bytes
    int32_t size;       // payload bytes
    int32_t msize;      // header bytes
};

struct chunk_node {
    circbuf_entry* entry; // NULL for a spare node
    chunk_node* m_pNext;
};

// Occupied nodes run from m_pHead to m_pLastOccupiedChunk in age order, spare nodes follow
// up to m_pTail.
struct chunk_list {
    chunk_node* m_pHead;
    chunk_node* m_pLastOccupiedChunk; // newest entry, NULL when empty
    chunk_node* m_pNextEmptyChunk;    // first spare node, NULL when none
    chunk_node* m_pTail;
};

struct circular_buffer {
    int32_t m_size;
    uint8_t* m_pBuffer;
    int32_t m_listLocked; // 1 while a reservation is open
    chunk_list* m_pList;
};

// The record through which entries are written and read (also by the entry buffer).
struct zel_buffer_entry {
    uint8_t* meta_data;
    uint8_t* data;
    int32_t size;
    int32_t msize;
    circbuf_entry* ref;
};

// 0; -1 for size < 1 or when the list cannot be made; OV_NO_MEM. Nothing stays allocated
// on failure.
int circbuf_create(circular_buffer* cb, int size, int nodes);
void circbuf_destroy(circular_buffer* cb);

// Opens a reservation for *size_inout payload bytes after msize header bytes. On success
// *meta_out is the chosen region's start (NULL when msize is 0), *data_out that start +
// msize and *size_inout the room the writer may fill. 0, OV_BUFFER_FULL or
// OV_RESOURCE_LOCKED (a reservation is already open).
int circbuf_reserve(circular_buffer* cb, uint8_t** data_out, int* size_inout, uint8_t** meta_out,
                    int msize);
// Records the reserved entry with size payload bytes written and closes the reservation.
// 0, OV_NO_MEM or -1; OV_INVALID_PARAMS when the entry does not lie inside the region
// that the reservation handed out.
int circbuf_commit(circular_buffer* cb, uint8_t* data, int size, uint8_t* meta, int msize);
// Lengthens the newest entry by n bytes, moving it to the front region when the back
// region is too small. 0, OV_BUFFER_FULL or -1.
int circbuf_append_last(circular_buffer* cb, const uint8_t* bytes, int n);

circbuf_entry* circbuf_front(circular_buffer* cb);
circbuf_entry* circbuf_last(circular_buffer* cb);
circbuf_entry* circbuf_second_last(circular_buffer* cb);
int circbuf_count(circular_buffer* cb);

int circbuf_release_front(circular_buffer* cb);
int circbuf_release_entry(circular_buffer* cb, circbuf_entry* entry);
int circbuf_reset(circular_buffer* cb);

// Copies the entry's fields into out; a NULL entry zeroes out and gives OV_BUFFER_EMPTY.
int circbuf_entry_info(circbuf_entry* entry, zel_buffer_entry* out);

// Front region (before the oldest entry, or between newest and oldest when wrapped), bytes
// in use, back region (after the newest entry when not wrapped). Any pointer may be NULL.
int circbuf_get_space(circular_buffer* cb, int* front_free, int* used, int* back_free,
                      uint8_t** front_ptr, uint8_t** back_ptr);

// Logs the layout and every node at circular-buffer level 2 and above.
int circbuf_dump(circular_buffer* cb);
void circbuf_set_loglevel(int level);
