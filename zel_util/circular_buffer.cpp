/*
 * Hands out contiguous runs of bytes from one fixed buffer and keeps their order in a linked list.
 * A writer calls circbuf_reserve, fills the room and calls circbuf_commit; a reader takes the
 * oldest entry with circbuf_front and gives it back with circbuf_release_front. Occupied nodes
 * stand at the head of the list from oldest to newest with spare ones behind them, and free room
 * is worked out from the oldest and newest entries alone. m_listLocked marks an open reservation
 * and is not a mutex, so threads sharing a buffer need their own locking.
 */
#include "zel_util/circular_buffer.h"

#include <atomic>
#include <cstring>

#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

// Shared by all buffers; atomic, so one thread can change it while another dumps.
std::atomic<int> circbuf_loglevel{ZELLOG_NONE};

// A node carries the storage of its entry record, so that recording an entry allocates
// nothing once the nodes exist.
struct node_block {
    // Must stay the first member: storage_of casts a node back to its block, and circbuf_destroy
    // frees the block through the node pointer.
    chunk_node node;
    circbuf_entry storage;
};

chunk_node* new_node()
{
    // Zeroed memory makes the node a spare one, since a null entry is what marks it as such.
    auto* block = static_cast<node_block*>(zel_calloc(1, sizeof(node_block)));
    return block ? &block->node : nullptr;
}

circbuf_entry* storage_of(chunk_node* node)
{
    return &reinterpret_cast<node_block*>(node)->storage;
}

// Meta data lies directly in front of the data, so an entry is one run of msize + size bytes.
uint8_t* entry_start(const circbuf_entry* e)
{
    return e->data - e->msize;
}

uint8_t* entry_end(const circbuf_entry* e)
{
    return e->data + e->size;
}

struct regions {
    int front_free = 0;
    int used = 0;
    int back_free = 0;
    uint8_t* front_ptr = nullptr;
    uint8_t* back_ptr = nullptr;
};

// Looks at the oldest and newest entries only, so the bytes of an entry released between them
// count as used until one of those two ends moves past them. Without entries the whole buffer is
// the front region.
regions compute_regions(const circular_buffer* cb)
{
    regions r;
    const chunk_list* list = cb->m_pList;
    const chunk_node* last = list ? list->m_pLastOccupiedChunk : nullptr;
    if (!last) {
        r.front_free = cb->m_size;
        r.front_ptr = cb->m_pBuffer;
        return r;
    }
    const circbuf_entry* oldest = list->m_pHead->entry;
    const circbuf_entry* newest = last->entry;
    uint8_t* oldest_start = entry_start(oldest);
    uint8_t* newest_start = entry_start(newest);
    uint8_t* newest_end = entry_end(newest);
    // Not wrapped: free room lies before the oldest and behind the newest entry. Entries have at
    // least one byte, so equal starts mean a single entry.
    if (newest_start >= oldest_start) {
        r.front_ptr = cb->m_pBuffer;
        r.front_free = static_cast<int>(oldest_start - cb->m_pBuffer);
        r.back_ptr = newest_end;
        r.back_free = static_cast<int>(cb->m_pBuffer + cb->m_size - newest_end);
        r.used = static_cast<int>(newest_end - oldest_start);
    } else {
        // Wrapped: the one gap runs from the newest entry's end to the oldest one's start. With
        // size 100, the oldest at 60 and the newest at 0..19, front_free is 40 and used is 60,
        // including bytes skipped at the buffer's end.
        r.front_ptr = newest_end;
        r.front_free = static_cast<int>(oldest_start - newest_end);
        r.used = cb->m_size - static_cast<int>(oldest_start - newest_end);
    }
    return r;
}

bool inside(const uint8_t* start, const uint8_t* end, const uint8_t* region, int region_size)
{
    return region && start >= region && end <= region + region_size;
}

// Node before `node`, or NULL when it is the head (or absent).
chunk_node* node_before(chunk_list* list, chunk_node* node)
{
    // The oldest entry is the one usually released: no walk over the spare nodes for it.
    if (node == list->m_pHead) return nullptr;
    for (chunk_node* n = list->m_pHead; n; n = n->m_pNext)
        if (n->m_pNext == node) return n;
    return nullptr;
}

// Records a new newest entry in the first spare node (or a new node at the tail).
int record_entry(circular_buffer* cb, uint8_t* data, int size, uint8_t* meta, int msize)
{
    chunk_list* list = cb->m_pList;
    // The list grows only when no spare node is left; if that allocation fails, nothing has been
    // changed yet.
    chunk_node* node = list->m_pNextEmptyChunk;
    if (!node) {
        node = new_node();
        if (!node) return OV_NO_MEM;
        if (list->m_pTail)
            list->m_pTail->m_pNext = node;
        else
            list->m_pHead = node;
        list->m_pTail = node;
    }
    circbuf_entry* e = storage_of(node);
    e->meta_data = msize ? meta : nullptr;
    e->data = data;
    e->size = size;
    e->msize = msize;
    node->entry = e;
    list->m_pLastOccupiedChunk = node;
    list->m_pNextEmptyChunk = node->m_pNext;
    return OV_OK;
}

int release_node(chunk_list* list, chunk_node* node)
{
    // The bytes and the record keep their contents until they are reused, so an entry pointer must
    // not be held past its release.
    node->entry = nullptr;
    // Looked up before the relinking below, which changes the node's neighbours.
    chunk_node* prev = node_before(list, node);
    if (list->m_pLastOccupiedChunk == node) list->m_pLastOccupiedChunk = prev;
    // If there are spare nodes already, the first of them stays first, because the released node
    // goes behind them to the tail.
    if (!list->m_pNextEmptyChunk) list->m_pNextEmptyChunk = node;
    if (node != list->m_pTail) {
        // Spare nodes stay behind the occupied ones.
        if (prev)
            prev->m_pNext = node->m_pNext;
        else
            list->m_pHead = node->m_pNext;
        node->m_pNext = nullptr;
        list->m_pTail->m_pNext = node;
        list->m_pTail = node;
    }
    return OV_OK;
}

chunk_node* node_of(chunk_list* list, const circbuf_entry* entry)
{
    // Stops at the first spare node. Only addresses are compared, so the caller's pointer is never
    // read through.
    for (chunk_node* n = list->m_pHead; n && n->entry; n = n->m_pNext)
        if (n->entry == entry) return n;
    return nullptr;
}

} // namespace

int circbuf_create(circular_buffer* pCB, int size, int nodes)
{
    circular_buffer* cb = pCB;
    if (!cb) return -1;
    // Clears the structure without freeing anything, so it must not hold a live buffer. Every
    // error return after this point leaves it all zero.
    std::memset(cb, 0, sizeof *cb);
    if (size < 1 || nodes < 0) return -1;
    cb->m_pBuffer = static_cast<uint8_t*>(zel_malloc(static_cast<uint32_t>(size)));
    if (!ZEL_ASSERT(pCB->m_pBuffer)) return OV_NO_MEM;
    cb->m_pList = static_cast<chunk_list*>(zel_calloc(1, sizeof(chunk_list)));
    if (!ZEL_ASSERT(pCB->m_pList)) {
        zel_free(cb->m_pBuffer);
        std::memset(cb, 0, sizeof *cb);
        return OV_NO_MEM;
    }
    cb->m_size = size;
    chunk_list* list = cb->m_pList;
    // nodes is only a head start: with 0 the list begins empty and record_entry allocates on
    // demand.
    for (int i = 0; i < nodes; i++) {
        chunk_node* node = new_node();
        if (!node) {
            int rv = -1;
            ZEL_ASSERT(rv >= 0);
            circbuf_destroy(cb);
            return rv;
        }
        if (list->m_pTail)
            list->m_pTail->m_pNext = node;
        else
            list->m_pHead = node;
        list->m_pTail = node;
    }
    list->m_pNextEmptyChunk = list->m_pHead;
    return OV_OK;
}

void circbuf_destroy(circular_buffer* cb)
{
    if (!cb) return;
    if (cb->m_pList) {
        chunk_node* n = cb->m_pList->m_pHead;
        while (n) {
            chunk_node* next = n->m_pNext;
            zel_free(n);
            n = next;
        }
        zel_free(cb->m_pList);
    }
    zel_free(cb->m_pBuffer);
    std::memset(cb, 0, sizeof *cb);
}

// Offers one contiguous region for msize bytes of meta data followed by the data. On success
// *size_inout is the whole region less msize, not the size asked for: 40 free bytes, msize 8 and a
// request for 10 give 32. The buffer then stays locked until circbuf_commit; an error leaves the
// lock as it was.
int circbuf_reserve(circular_buffer* pCB, uint8_t** data_out, int* size_inout, uint8_t** meta_out,
                    int msize)
{
    circular_buffer* cb = pCB;
    if (!cb || !cb->m_pList || !data_out || !size_inout) return OV_INVALID_PARAMS;
    const int wanted = *size_inout;
    *data_out = nullptr;
    *size_inout = 0;
    if (meta_out) *meta_out = nullptr;
    // An entry takes at least one byte: an empty one could not be told apart from free room.
    if (wanted < 0 || msize < 0 || (msize > 0 && !meta_out) || int64_t(wanted) + msize < 1)
        return OV_INVALID_PARAMS;
    if (cb->m_listLocked) {
        ZEL_ASSERT(!pCB->m_listLocked);
        return OV_RESOURCE_LOCKED;
    }
    // Compared in 64 bits first, so the int sum in total cannot overflow.
    if (int64_t(wanted) + msize > cb->m_size) return OV_BUFFER_FULL;
    cb->m_listLocked = 1;
    const regions r = compute_regions(cb);
    const int total = wanted + msize;
    uint8_t* region = nullptr;
    int region_size = 0;
    // The back region is preferred. When it is too small the entry goes to the front and the bytes
    // at the end are skipped, because an entry is never split.
    if (r.back_free > 0 && r.back_free >= total) {
        region = r.back_ptr;
        region_size = r.back_free;
    } else if (r.front_free >= total) {
        region = r.front_ptr;
        region_size = r.front_free;
    }
    if (!region) {
        cb->m_listLocked = 0;
        return OV_BUFFER_FULL;
    }
    if (meta_out) *meta_out = msize ? region : nullptr;
    *data_out = region + msize;
    *size_inout = region_size - msize;
    return OV_OK;
}

int circbuf_commit(circular_buffer* cb, uint8_t* data, int size, uint8_t* meta, int msize)
{
    if (!cb || !cb->m_pList) return OV_INVALID_PARAMS;
    // Unlocks before the checks, so a refused commit ends the reservation too; passing null data
    // therefore drops one without recording anything.
    cb->m_listLocked = 0;
    if (!data || size < 0 || msize < 0 || int64_t(size) + msize < 1 ||
        (msize > 0 && meta != data - msize))
        return OV_INVALID_PARAMS;
    // Only room that is free may become an entry: anything else would overlap others.
    const regions r = compute_regions(cb);
    uint8_t* start = data - msize;
    // The entry may be shorter than the reserved room; the bytes behind it remain free.
    uint8_t* end = data + size;
    if (!inside(start, end, r.back_free > 0 ? r.back_ptr : nullptr, r.back_free) &&
        !inside(start, end, r.front_ptr, r.front_free))
        return OV_INVALID_PARAMS;
    const int rv = record_entry(cb, data, size, meta, msize);
    if (rv == OV_NO_MEM) ZEL_ASSERT(rv >= 0);
    return rv;
}

// Grows the newest entry by n bytes, in place if enough free room follows it, otherwise by moving
// it to the front region. If neither fits, the entry stays as it was and OV_BUFFER_FULL is
// returned.
int circbuf_append_last(circular_buffer* pCB, const uint8_t* bytes, int n)
{
    circular_buffer* cb = pCB;
    if (!cb || !cb->m_pList) return OV_INVALID_PARAMS;
    const uint8_t* pBuffer = bytes;
    const int size = n;
    // Appending while a reservation is open could write into the room being filled.
    if (cb->m_listLocked) {
        ZEL_ASSERT(!pCB->m_listLocked);
        return OV_RESOURCE_LOCKED;
    }
    const bool have_bytes = ZEL_ASSERT(pBuffer);
    const bool have_size = ZEL_ASSERT(size > 0);
    if (!have_bytes || !have_size) return OV_INVALID_PARAMS;
    const regions r = compute_regions(cb);
    chunk_list* list = cb->m_pList;
    chunk_node* pLastChunk = list->m_pLastOccupiedChunk;
    if (!ZEL_ASSERT(pLastChunk)) return -1;
    circbuf_entry* last = pLastChunk->entry;
    // The free room that starts right behind the newest entry: the back region, or in the
    // wrapped layout the front region, which then begins at the newest entry's end.
    const int behind = r.back_free > 0                  ? r.back_free
                       : r.front_ptr == entry_end(last) ? r.front_free
                                                        : 0;
    if (n <= behind) {
        std::memcpy(last->data + last->size, bytes, static_cast<size_t>(n));
        last->size += n;
        return OV_OK;
    }
    // With size 100, the oldest entry at 30, the newest at 80..99 and n = 5, nothing is free
    // behind the newest, but its 25 bytes fit into the 30 in front.
    const int64_t moved = int64_t(last->msize) + last->size + n;
    if (moved <= r.front_free) {
        // Move the whole entry to the front region and grow it there.
        uint8_t* dst = r.front_ptr;
        // Taken out first, because recording the moved entry may reuse this very record.
        const int msize = last->msize;
        const int old_size = last->size;
        std::memmove(dst, entry_start(last), static_cast<size_t>(msize + old_size));
        std::memcpy(dst + msize + old_size, bytes, static_cast<size_t>(n));
        // Releasing first guarantees a spare node, so record_entry allocates nothing here. It may
        // pick a different record, so a pointer obtained earlier from circbuf_last has to be
        // fetched again.
        int rv = release_node(list, pLastChunk);
        if (!ZEL_ASSERT(rv >= 0)) return -1;
        const int buffrv = record_entry(cb, dst + msize, old_size + n, dst, msize);
        ZEL_ASSERT(buffrv == OV_OK);
        return buffrv;
    }
    const int buffrv = OV_BUFFER_FULL;
    ZEL_ASSERT(buffrv == OV_OK);
    return buffrv;
}

// Gives null for an emptied buffer, since the head is then a spare node without an entry.
circbuf_entry* circbuf_front(circular_buffer* cb)
{
    if (!cb || !cb->m_pList || !cb->m_pList->m_pHead) return nullptr;
    return cb->m_pList->m_pHead->entry;
}

circbuf_entry* circbuf_last(circular_buffer* cb)
{
    if (!cb || !cb->m_pList || !cb->m_pList->m_pLastOccupiedChunk) return nullptr;
    return cb->m_pList->m_pLastOccupiedChunk->entry;
}

circbuf_entry* circbuf_second_last(circular_buffer* cb)
{
    if (!cb || !cb->m_pList || !cb->m_pList->m_pLastOccupiedChunk) return nullptr;
    // The list is singly linked, so this walks from the head; a lone entry has no predecessor and
    // gives null.
    chunk_node* prev = node_before(cb->m_pList, cb->m_pList->m_pLastOccupiedChunk);
    return prev ? prev->entry : nullptr;
}

int circbuf_count(circular_buffer* cb)
{
    if (!cb || !cb->m_pList) return 0;
    chunk_list* pDCL = cb->m_pList;
    // An emptied list still has its spare nodes and counts 0 below; only one that has never had a
    // node stops here.
    if (!ZEL_ASSERT(pDCL->m_pHead)) return 0;
    int count = 0;
    for (chunk_node* n = pDCL->m_pHead; n && n->entry; n = n->m_pNext) count++;
    return count;
}

int circbuf_release_front(circular_buffer* cb)
{
    if (!cb || !cb->m_pList) return -1;
    chunk_node* head = cb->m_pList->m_pHead;
    circbuf_entry* pDC = head ? head->entry : nullptr;
    if (!ZEL_ASSERT(pDC)) return -1;
    return release_node(cb->m_pList, head);
}

// Entries may be released in any order, but taking the middle one of three frees its node and no
// bytes, since both ends of the used range stay where they are.
int circbuf_release_entry(circular_buffer* cb, circbuf_entry* entry)
{
    if (!cb || !cb->m_pList) return -1;
    circbuf_entry* pDC = entry;
    if (!ZEL_ASSERT(pDC)) return -1;
    chunk_node* node = node_of(cb->m_pList, entry);
    if (!node) return -1;
    return release_node(cb->m_pList, node);
}

// Releases the head each time, which spares node_before its walk. Nodes are kept for reuse, and
// m_listLocked is not touched, so an open reservation stays open.
int circbuf_reset(circular_buffer* cb)
{
    if (!cb || !cb->m_pList) return OV_INVALID_PARAMS;
    chunk_list* pDCL = cb->m_pList;
    while (pDCL->m_pHead && pDCL->m_pHead->entry) release_node(pDCL, pDCL->m_pHead);
    // A buffer created with no nodes and never filled has no head to check.
    if (pDCL->m_pHead) {
        ZEL_ASSERT(pDCL->m_pLastOccupiedChunk == NULL);
        ZEL_ASSERT(pDCL->m_pNextEmptyChunk == pDCL->m_pHead);
        ZEL_ASSERT(pDCL->m_pTail->m_pNext == NULL);
    }
    return OV_OK;
}

int circbuf_entry_info(circbuf_entry* entry, zel_buffer_entry* out)
{
    if (!out) return OV_INVALID_PARAMS;
    // Takes the null that circbuf_front gives for an empty buffer, so its result can be passed on
    // unchecked.
    if (!entry) {
        std::memset(out, 0, sizeof *out);
        return OV_BUFFER_EMPTY;
    }
    out->meta_data = entry->meta_data;
    out->data = entry->data;
    out->size = entry->size;
    out->msize = entry->msize;
    // Lets the receiver name this entry to circbuf_release_entry later.
    out->ref = entry;
    return OV_OK;
}

// Null output pointers are skipped. In the wrapped layout back_ptr comes back as null and the only
// free room is the front region.
int circbuf_get_space(circular_buffer* cb, int* front_free, int* used, int* back_free,
                      uint8_t** front_ptr, uint8_t** back_ptr)
{
    if (!cb) return OV_INVALID_PARAMS;
    const regions r = compute_regions(cb);
    if (front_free) *front_free = r.front_free;
    if (used) *used = r.used;
    if (back_free) *back_free = r.back_free;
    if (front_ptr) *front_ptr = r.front_ptr;
    if (back_ptr) *back_ptr = r.back_ptr;
    return OV_OK;
}

int circbuf_dump(circular_buffer* cb)
{
    if (!cb || circbuf_loglevel < 2) return OV_OK;
    const regions r = compute_regions(cb);
    zel_log_info("Buffer locked:%d size:%d, front:%d, used:%d, back:%d\n", cb->m_listLocked,
                 cb->m_size, r.front_free, r.used, r.back_free);
    chunk_list* list = cb->m_pList;
    if (!list) return OV_OK;
    auto print_node = [list](const chunk_node* n, int index) {
        // Four marks of three characters, copied without their terminators, plus the closing zero.
        char label[13];
        std::memcpy(label + 0, n == list->m_pHead ? "h->" : "   ", 3);
        std::memcpy(label + 3, n == list->m_pNextEmptyChunk ? "e->" : "   ", 3);
        std::memcpy(label + 6, n == list->m_pLastOccupiedChunk ? "l->" : "   ", 3);
        std::memcpy(label + 9, n == list->m_pTail ? "t->" : "   ", 3);
        label[12] = '\0';
        const circbuf_entry* e = n->entry;
        const uintptr_t data = reinterpret_cast<uintptr_t>(e ? e->data : nullptr);
        const uintptr_t meta = reinterpret_cast<uintptr_t>(e ? e->meta_data : nullptr);
        zel_log_info("[%3d] %s: size:%5d data:0x%8lx msize:%5d meta_data:0x%8lx\n", index, label,
                     e ? e->size : 0, static_cast<unsigned long>(data), e ? e->msize : 0,
                     static_cast<unsigned long>(meta));
    };
    int index = 0;
    for (chunk_node* n = list->m_pHead; n; n = n->m_pNext, index++) {
        print_node(n, index);
        // The tail is excluded because the inner loop steps until the next node is the tail, which
        // would never happen when starting from it.
        if (n == list->m_pNextEmptyChunk && n != list->m_pTail) {
            // The spare nodes all look alike: show the first and the tail only.
            zel_log_info("...\n");
            while (n->m_pNext != list->m_pTail) {
                n = n->m_pNext;
                index++;
            }
            // index still belongs to the node before the tail, hence the + 1.
            print_node(list->m_pTail, index + 1);
            break;
        }
    }
    return OV_OK;
}

void circbuf_set_loglevel(int level)
{
    circbuf_loglevel = level;
}
