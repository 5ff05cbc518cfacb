/*
 * Exercises a ring buffer of variable-length entries, laid out in one byte area and tracked by a
 * linked list of nodes. Writing takes two steps: a reservation picks the room and locks the list,
 * then a commit at that room adds the entry and unlocks the list. Reading looks at the oldest
 * entry and releases it, which frees both its bytes and its node for reuse. Fixture tests start
 * from an empty area of 100 bytes with four nodes, small enough to work out every offset by hand,
 * and they check the buffer's own fields as well as the return codes.
 */
#include "zel_util/circular_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

// Snapshot of the free room: front is the gap at or before the oldest entry, back the gap behind
// the newest, and used is what remains of the area.
struct space {
    int front, used, back;
    uint8_t *front_ptr, *back_ptr;
};

struct CircBuf : ::testing::Test {
    circular_buffer cb;
    // ASSERT rather than EXPECT, because no test body can run on a buffer that was not created.
    void SetUp() override { ASSERT_EQ(circbuf_create(&cb, 100, 4), 0); }
    void TearDown() override { circbuf_destroy(&cb); }

    space get_space()
    {
        space s{};
        circbuf_get_space(&cb, &s.front, &s.used, &s.back, &s.front_ptr, &s.back_ptr);
        return s;
    }
    // Reserves and commits an entry of msize header bytes and size payload bytes filled
    // with fill; returns the reservation's data pointer or NULL.
    uint8_t* put(int size, int msize = 0, uint8_t fill = 0x11)
    {
        uint8_t *data = nullptr, *meta = nullptr;
        int room = size;
        // A refused reservation leaves the list unlocked when the buffer is merely full, so a
        // caller may release an entry and try again.
        if (circbuf_reserve(&cb, &data, &room, &meta, msize) != OV_OK) return nullptr;
        // The reservation may hand back more than was asked for, as room is raised to the size of
        // the whole region; the commit below therefore passes size and not room.
        EXPECT_GE(room, size);
        // The header gets its own fill value, so that a test can tell header bytes from payload
        // bytes after an entry has been moved.
        if (msize) std::memset(meta, 0xEE, static_cast<size_t>(msize));
        std::memset(data, fill, static_cast<size_t>(size));
        EXPECT_EQ(circbuf_commit(&cb, data, size, meta, msize), OV_OK);
        return data;
    }
    // Positions are compared as distances from the start of the area, which keeps expectations
    // independent of where it was allocated.
    int offset(const uint8_t* p) const { return static_cast<int>(p - cb.m_pBuffer); }
};

TEST_F(CircBuf, EmptyBufferOffersItsWholeAreaAndTheFirstEntryLandsAtItsStart)
{
    space s = get_space();
    EXPECT_EQ(s.front, 100);
    EXPECT_EQ(s.front_ptr, cb.m_pBuffer);
    EXPECT_EQ(s.back, 0);
    EXPECT_EQ(s.used, 0);
    uint8_t *data, *meta;
    int size = 30;
    ASSERT_EQ(circbuf_reserve(&cb, &data, &size, &meta, 5), OV_OK);
    EXPECT_EQ(meta, cb.m_pBuffer);
    EXPECT_EQ(data, cb.m_pBuffer + 5);
    // The 5 header bytes come off the region first: 100 - 5 = 95 are left for the payload.
    EXPECT_EQ(size, 95); // the whole region is the writer's
    // Only 30 of the 95 offered bytes are committed, so the entry takes 5 + 30 = 35 and the other
    // 65 become the back region.
    ASSERT_EQ(circbuf_commit(&cb, data, 30, meta, 5), OV_OK);
    circbuf_entry* e = circbuf_front(&cb);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, circbuf_last(&cb));
    EXPECT_EQ(e->meta_data, cb.m_pBuffer);
    EXPECT_EQ(e->size, 30);
    EXPECT_EQ(e->msize, 5);
    s = get_space();
    EXPECT_EQ(s.used, 35);
    EXPECT_EQ(s.back, 65);
}

TEST_F(CircBuf, PlacementByRegionSize)
{
    // Entries at [0,40) and [40,70); the first is released: front 40, back 30.
    ASSERT_NE(put(40), nullptr);
    ASSERT_NE(put(30), nullptr);
    ASSERT_EQ(circbuf_release_front(&cb), 0);
    struct Case {
        int size;
        int rv;
        int at; // offset of the reserved room
    } cases[] = {
        {30, OV_OK, 70}, // exactly the back region
        {31, OV_OK, 0},  // one more: the front region
        {40, OV_OK, 0},  // exactly the front region
        {41, OV_BUFFER_FULL, -1}, {101, OV_BUFFER_FULL, -1},
    };
    for (const Case& c : cases) {
        // Starts as a non-null dummy so that the null check in the refused cases proves the call
        // wrote the pointer.
        uint8_t *data = reinterpret_cast<uint8_t*>(1), *meta = nullptr;
        int size = c.size;
        EXPECT_EQ(circbuf_reserve(&cb, &data, &size, &meta, 0), c.rv) << c.size;
        if (c.rv == OV_OK) {
            EXPECT_EQ(offset(data), c.at) << c.size;
            // Give the reservation back unused by committing nothing: reopen works.
            cb.m_listLocked = 0;
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, 0);
            EXPECT_EQ(cb.m_listLocked, 0);
        }
    }
}

// Once the newest entry sits before the oldest, the free room is the single gap between them. The
// live entries take 30 + 40 = 70 bytes, but the 20 bytes at [80,100) cannot be handed out until
// the old entry goes, so used is 100 - 10 = 90.
TEST_F(CircBuf, WrappedLayoutCountsTheUnusedEndAsUsed)
{
    ASSERT_NE(put(40), nullptr);
    ASSERT_NE(put(40), nullptr); // [40,80)
    ASSERT_EQ(circbuf_release_front(&cb), 0);
    uint8_t* d = put(30); // back region is 20: goes to the start
    ASSERT_EQ(d, cb.m_pBuffer);
    space s = get_space();
    EXPECT_EQ(s.front, 10);
    EXPECT_EQ(s.front_ptr, cb.m_pBuffer + 30);
    EXPECT_EQ(s.back, 0);
    EXPECT_EQ(s.used, 90);
    EXPECT_EQ(circbuf_count(&cb), 2);
    EXPECT_EQ(offset(circbuf_front(&cb)->data), 40);
    // With two entries the second newest is also the oldest, although it lies at the higher
    // address: age follows the list and not the position.
    EXPECT_EQ(circbuf_second_last(&cb), circbuf_front(&cb));
    // Releasing the old entry unwraps the layout.
    ASSERT_EQ(circbuf_release_front(&cb), 0);
    // Only [0,30) is left, so the stranded end joins the free room again and back becomes 100 - 30
    // = 70.
    s = get_space();
    EXPECT_EQ(s.front, 0);
    EXPECT_EQ(s.back, 70);
    EXPECT_EQ(s.used, 30);
}

TEST_F(CircBuf, AppendGrowsInPlaceMovesToTheFrontOrRefuses)
{
    // Only the first ten bytes are non-zero, which makes the start of the appended data
    // recognizable inside the grown entry.
    const uint8_t more[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_NE(put(30), nullptr);          // [0,30) released below
    ASSERT_NE(put(50, 4, 0x22), nullptr); // header [30,34), payload [34,84)
    ASSERT_EQ(circbuf_release_front(&cb), 0);

    // 16 bytes fit behind the entry: grown in place.
    ASSERT_EQ(circbuf_append_last(&cb, more, 16), 0);
    circbuf_entry* e = circbuf_last(&cb);
    EXPECT_EQ(offset(e->data), 34);
    EXPECT_EQ(e->size, 66);

    // No room behind it, and the front (30 bytes) cannot hold header + 66 + 1.
    log_capture log;
    space before = get_space();
    // Moving would take 4 + 66 + 1 = 71 bytes. The refusal must leave the entry and the accounting
    // as they were, since the caller still owns valid data there.
    EXPECT_EQ(circbuf_append_last(&cb, more, 1), OV_BUFFER_FULL);
    space after = get_space();
    EXPECT_EQ(after.used, before.used);
    EXPECT_EQ(circbuf_last(&cb)->size, 66);
    EXPECT_EQ(log.assertions, std::vector<std::string>{"buffrv == OV_OK"});

    // Shrink the entry's story: a fresh buffer where the front region can take it all.
    circbuf_reset(&cb);
    ASSERT_NE(put(60), nullptr);          // [0,60) released below
    ASSERT_NE(put(20, 4, 0x33), nullptr); // header [60,64), payload [64,84)
    ASSERT_EQ(circbuf_release_front(&cb), 0);
    // The move needs header, old payload and new bytes in one piece: 4 + 20 + 20 = 44, which fits
    // the 60 free bytes at the front.
    ASSERT_EQ(circbuf_append_last(&cb, more, 20), 0); // back is 16: moved to the front
    e = circbuf_last(&cb);
    EXPECT_EQ(e->meta_data, cb.m_pBuffer);
    EXPECT_EQ(offset(e->data), 4);
    EXPECT_EQ(e->size, 40);
    EXPECT_EQ(e->msize, 4);
    // The header and the old payload must travel with the entry: bytes 0 to 19 keep their fill,
    // and the appended data starts at byte 20.
    EXPECT_EQ(e->meta_data[0], 0xEE);
    EXPECT_EQ(e->data[0], 0x33);
    EXPECT_EQ(e->data[19], 0x33);
    EXPECT_EQ(e->data[20], 1);
    EXPECT_EQ(e->data[29], 10);
    EXPECT_EQ(circbuf_count(&cb), 1);
    // The room the entry left at [60,84) is free again, so only the 44 bytes of the moved copy
    // count.
    EXPECT_EQ(get_space().used, 44);
}

TEST_F(CircBuf, AppendInTheWrappedLayoutGrowsIntoTheRoomRightBehindTheEntry)
{
    ASSERT_NE(put(50), nullptr); // [0,50) released below
    ASSERT_NE(put(40), nullptr); // [50,90)
    ASSERT_EQ(circbuf_release_front(&cb), 0);
    ASSERT_EQ(put(20, 4, 0x44), cb.m_pBuffer + 4); // back is 10: wraps to [0,24)
    const uint8_t more[26] = {9};
    // 26 bytes fit between this entry's end and the oldest entry's start; moving the entry
    // there instead would need 50.
    ASSERT_EQ(circbuf_append_last(&cb, more, 26), 0);
    circbuf_entry* e = circbuf_last(&cb);
    EXPECT_EQ(e->meta_data, cb.m_pBuffer);
    EXPECT_EQ(e->size, 46);
    EXPECT_EQ(e->data[20], 9);
    space s = get_space();
    EXPECT_EQ(s.front, 0);
    EXPECT_EQ(s.used, 100);
    log_capture log;
    EXPECT_EQ(circbuf_append_last(&cb, more, 1), OV_BUFFER_FULL);
}

// The assertion list at the end is in call order, so adding or moving a call here means changing
// that list too. Releasing an entry the buffer does not hold returns -1 without an assertion,
// which is why there are fewer assertions than refused calls.
TEST_F(CircBuf, MisuseIsRefusedWithAnAssertion)
{
    log_capture log;
    const uint8_t b[4] = {};
    EXPECT_EQ(circbuf_append_last(&cb, b, 4), -1); // no newest entry
    uint8_t *data, *meta;
    int size = 10;
    ASSERT_EQ(circbuf_reserve(&cb, &data, &size, &meta, 0), OV_OK);
    size = 10;
    // The first reservation is still open. A second one is refused, as both could otherwise be
    // given the same room.
    EXPECT_EQ(circbuf_reserve(&cb, &data, &size, &meta, 0), OV_RESOURCE_LOCKED);
    EXPECT_EQ(circbuf_append_last(&cb, b, 4), OV_RESOURCE_LOCKED);
    // Names the start of the area directly, because the refused reservation above was handed the
    // same data variable.
    ASSERT_EQ(circbuf_commit(&cb, cb.m_pBuffer, 10, nullptr, 0), OV_OK);
    EXPECT_EQ(circbuf_append_last(&cb, nullptr, 4), OV_INVALID_PARAMS);
    EXPECT_EQ(circbuf_append_last(&cb, b, 0), OV_INVALID_PARAMS);
    EXPECT_EQ(circbuf_release_entry(&cb, nullptr), -1);
    circbuf_entry stranger{};
    EXPECT_EQ(circbuf_release_entry(&cb, &stranger), -1);
    EXPECT_EQ(log.assertions,
              (std::vector<std::string>{"pLastChunk", "!pCB->m_listLocked", "!pCB->m_listLocked",
                                        "pBuffer", "size > 0", "pDC"}));
}

// The commits here come without a reservation, so the checks have to rest on the address and sizes
// alone. The entry occupies [0,40), which leaves [40,100) as valid room.
TEST_F(CircBuf, CommitOutsideFreeRoomOrWithBadSizesIsRefused)
{
    ASSERT_NE(put(40), nullptr);
    struct Case {
        int at, size, msize;
    } cases[] = {
        {10, 5, 0},  // on top of the entry
        {90, 11, 0}, // runs past the end of the area
        {50, -1, 0},
        {50, 0, 0}, // an entry takes at least a byte
    };
    for (const Case& c : cases) {
        uint8_t* data = cb.m_pBuffer + c.at;
        EXPECT_EQ(circbuf_commit(&cb, data, c.size, data - c.msize, c.msize), OV_INVALID_PARAMS)
            << c.at;
        EXPECT_EQ(circbuf_count(&cb), 1);
    }
    uint8_t *data, *meta;
    int size = -5;
    EXPECT_EQ(circbuf_reserve(&cb, &data, &size, &meta, 0), OV_INVALID_PARAMS);
    // Set again before each call, since a refused reservation can write the size back as 0.
    size = 5;
    EXPECT_EQ(circbuf_reserve(&cb, &data, &size, &meta, -1), OV_INVALID_PARAMS);
    size = 5;
    EXPECT_EQ(circbuf_reserve(&cb, &data, &size, nullptr, 3), OV_INVALID_PARAMS);
}

TEST(CircBufCreate, BadSizesAndAllocationFailuresLeaveNothing)
{
    // Deliberately left uninitialized: a failed create has to set the pointers itself.
    circular_buffer cb;
    EXPECT_EQ(circbuf_create(&cb, 0, 16), -1);
    EXPECT_EQ(cb.m_pBuffer, nullptr);
    log_capture log;
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(circbuf_create(&cb, 64, 16), OV_NO_MEM);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 2, nullptr);
    EXPECT_EQ(circbuf_create(&cb, 64, 16), OV_NO_MEM);
    // The first two allocations are the area and the list. The sixth comes after both, while the
    // list is being filled, and is reported as -1 instead of OV_NO_MEM.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 6, nullptr);
    EXPECT_EQ(circbuf_create(&cb, 64, 16), -1);
    // A count of 0 switches the injected failure off; left armed, it would hit a later test.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    EXPECT_EQ(cb.m_pList, nullptr);
    EXPECT_EQ(log.assertions,
              (std::vector<std::string>{"pCB->m_pBuffer", "pCB->m_pList", "rv >= 0"}));
}

TEST_F(CircBuf, EntryInfoOfNothingIsEmptyAndZeroed)
{
    zel_buffer_entry out;
    // Filled with a non-zero pattern so that fields the call fails to clear would show.
    std::memset(&out, 0x7F, sizeof out);
    EXPECT_EQ(circbuf_entry_info(nullptr, &out), OV_BUFFER_EMPTY);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.size, 0);
    EXPECT_EQ(out.ref, nullptr);
    put(7, 2);
    EXPECT_EQ(circbuf_entry_info(circbuf_front(&cb), &out), OV_OK);
    EXPECT_EQ(out.size, 7);
    EXPECT_EQ(out.msize, 2);
    // The reference is the ring buffer's own entry, not a copy, and so identifies it for a later
    // release.
    EXPECT_EQ(out.ref, circbuf_front(&cb));
}

// The area of 1000 bytes far exceeds the 230 written in total, so only the supply of nodes is
// under test.
TEST(CircBufNodes, ABusyListGrowsOnceAndThenRecyclesWithoutAllocating)
{
    circular_buffer cb;
    ASSERT_EQ(circbuf_create(&cb, 1000, 16), 0);
    auto put = [&cb](uint8_t tag) {
        uint8_t *data, *meta;
        int size = 10;
        if (circbuf_reserve(&cb, &data, &size, &meta, 0) != OV_OK) return -1;
        data[0] = tag;
        return circbuf_commit(&cb, data, 10, nullptr, 0);
    };
    std::vector<chunk_node*> nodes;
    for (chunk_node* n = cb.m_pList->m_pHead; n; n = n->m_pNext) nodes.push_back(n);
    ASSERT_EQ(nodes.size(), 16u);
    for (int i = 0; i < 16; i++) ASSERT_EQ(put(static_cast<uint8_t>(i)), 0);
    // All 16 nodes are occupied, so there is no spare one left to point to.
    EXPECT_EQ(cb.m_pList->m_pNextEmptyChunk, nullptr);
    ASSERT_EQ(put(16), 0); // the 17th adds a node at the tail
    EXPECT_EQ(circbuf_count(&cb), 17);
    chunk_node* added = cb.m_pList->m_pTail;
    EXPECT_EQ(cb.m_pList->m_pLastOccupiedChunk, added);

    // From here on nothing may allocate.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(circbuf_release_front(&cb), 0);
        ASSERT_EQ(circbuf_release_front(&cb), 0);
        // The released nodes went to the tail, oldest first, and are reused in that order.
        chunk_node* first_spare = cb.m_pList->m_pNextEmptyChunk;
        ASSERT_NE(first_spare, nullptr);
        ASSERT_EQ(put(100), 0);
        EXPECT_EQ(cb.m_pList->m_pLastOccupiedChunk, first_spare);
        ASSERT_EQ(put(101), 0);
    }
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    EXPECT_EQ(circbuf_count(&cb), 17);
    int listed = 0;
    for (chunk_node* n = cb.m_pList->m_pHead; n; n = n->m_pNext) listed++;
    EXPECT_EQ(listed, 17);
    // Three rounds released two entries each, tags 0 to 5, so tag 6 is now the oldest.
    EXPECT_EQ(circbuf_front(&cb)->data[0], 6);

    ASSERT_EQ(circbuf_reset(&cb), 0);
    EXPECT_EQ(circbuf_count(&cb), 0);
    EXPECT_EQ(circbuf_front(&cb), nullptr);
    // Reset keeps the nodes and makes the head the first spare.
    EXPECT_EQ(cb.m_pList->m_pNextEmptyChunk, cb.m_pList->m_pHead);
    circbuf_destroy(&cb);
}

TEST_F(CircBuf, ReleasingAMiddleEntryKeepsAgeOrderAndSpareNodesBehind)
{
    put(10, 0, 1);
    put(10, 0, 2);
    put(10, 0, 3);
    circbuf_entry* middle = circbuf_second_last(&cb);
    ASSERT_EQ(middle->data[0], 2);
    ASSERT_EQ(circbuf_release_entry(&cb, middle), 0);
    EXPECT_EQ(circbuf_count(&cb), 2);
    EXPECT_EQ(circbuf_front(&cb)->data[0], 1);
    EXPECT_EQ(circbuf_last(&cb)->data[0], 3);
    EXPECT_EQ(circbuf_second_last(&cb), circbuf_front(&cb));
    // Releasing the newest moves the newest back by one.
    ASSERT_EQ(circbuf_release_entry(&cb, circbuf_last(&cb)), 0);
    EXPECT_EQ(circbuf_last(&cb)->data[0], 1);
    EXPECT_EQ(circbuf_second_last(&cb), nullptr);
    // Occupied nodes must form an unbroken run from the head, because the next entry goes into the
    // first spare node behind them.
    int occupied = 0;
    bool spare_seen = false;
    for (chunk_node* n = cb.m_pList->m_pHead; n; n = n->m_pNext) {
        if (n->entry) {
            EXPECT_FALSE(spare_seen);
            occupied++;
        } else {
            spare_seen = true;
        }
    }
    EXPECT_EQ(occupied, 1);
    EXPECT_EQ(cb.m_pList->m_pTail->m_pNext, nullptr);
}

TEST_F(CircBuf, DumpListsTheLayoutAndMarksTheNodes)
{
    // One entry in four nodes: node 0 is both head and last occupied, node 1 the next empty one
    // and node 3 the tail. The size shown per node is the payload's 10, while used counts the 3
    // header bytes too.
    put(10, 3);
    circbuf_set_loglevel(2);
    log_capture log;
    circbuf_dump(&cb);
    circbuf_set_loglevel(0);
    EXPECT_EQ(log.text.substr(0, log.text.find('\n') + 1),
              "Buffer locked:0 size:100, front:0, used:13, back:87\n");
    EXPECT_NE(log.text.find("[  0] h->   l->   : size:   10"), std::string::npos) << log.text;
    EXPECT_NE(log.text.find("[  1]    e->      : size:    0"), std::string::npos) << log.text;
    EXPECT_NE(log.text.find("...\n[  3]          t->: size:    0"), std::string::npos) << log.text;
}

} // namespace
