/*
 * Exercises a set of independent streams, each a ring buffer with its own size, through which a
 * writer passes timestamped entries to a reader. The writer reserves room, fills in header and
 * payload, and commits; the reader looks at the oldest entry and then removes it. An entry may be
 * committed incomplete and extended by appends, and it stays hidden from readers until a piece
 * marks it complete. Up to two owners share the set, and the last to leave frees it. The entry
 * header's byte layout is tested on its own at the end.
 */
#include "zel_util/zel_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/win_thread.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

// Stream 0 has 1000 bytes and stream 1 has 500; the different sizes show whether a call uses the
// index it was given.
struct ZelBuffer : ::testing::Test {
    zel_buffer* buf = nullptr;
    void SetUp() override
    {
        const int sizes[2] = {1000, 500};
        ASSERT_EQ(zel_buffer_create(&buf, 2, sizes), 0);
    }
    void TearDown() override { zel_buffer_destroy(buf); }

    // Writes one entry: header with timestamp ts, payload of n bytes of value fill.
    int write(int index, int64_t ts, int n, uint8_t fill, uint8_t complete = 1)
    {
        zel_buffer_entry e{};
        e.msize = OV_ENTRY_HEADER_SIZE;
        e.size = n;
        // The sizes go in with the record and the addresses come back in it, so the same record
        // can be passed on to the commit.
        int rv = zel_buffer_get_write_buffer(buf, index, &e);
        if (rv != OV_OK) return rv;
        // The header has to be written before the commit, as a complete entry becomes readable at
        // that moment.
        write_entry_header(e.meta_data, 0, ts, nullptr, 0);
        std::memset(e.data, fill, static_cast<size_t>(n));
        return zel_buffer_commit(buf, index, &e, complete);
    }
    int64_t front_ts(int index)
    {
        zel_buffer_entry e;
        // Looking does not remove the entry. The -1 stands for nothing readable, so tests that use
        // this helper write timestamps of zero or more.
        if (zel_buffer_read_front(buf, index, &e) != OV_OK) return -1;
        int64_t ts = 0;
        read_entry_header(e.meta_data, nullptr, &ts, nullptr);
        return ts;
    }
};

TEST_F(ZelBuffer, EntriesComeOutOldestFirstWithTheirHeaders)
{
    ASSERT_EQ(write(0, 9000, 100, 0xA1), 0);
    ASSERT_EQ(write(0, 12000, 50, 0xA2), 0);
    EXPECT_EQ(zel_buffer_entry_count(buf, 0), 2);
    EXPECT_EQ(zel_buffer_entry_count(buf, 1), 0);
    // Headers count as used room: 2 * 13 + 150 = 176 bytes.
    EXPECT_EQ(zel_buffer_used(buf, 0), 2 * OV_ENTRY_HEADER_SIZE + 150);
    EXPECT_EQ(zel_buffer_size(buf, 1), 500);
    zel_buffer_entry e;
    ASSERT_EQ(zel_buffer_read_front(buf, 0, &e), 0);
    EXPECT_EQ(e.size, 100);
    EXPECT_EQ(e.msize, OV_ENTRY_HEADER_SIZE);
    EXPECT_EQ(e.data, e.meta_data + OV_ENTRY_HEADER_SIZE);
    EXPECT_EQ(e.data[99], 0xA1);
    EXPECT_EQ(front_ts(0), 9000);
    ASSERT_EQ(zel_buffer_get_last(buf, 0, &e), 0);
    EXPECT_EQ(e.size, 50);
    ASSERT_EQ(zel_buffer_rfe(buf, 0), 0);
    EXPECT_EQ(front_ts(0), 12000);
    ASSERT_EQ(zel_buffer_rfe(buf, 0), 0);
    // An empty stream answers -1 here, which differs from the OV_BUFFER_EMPTY given when an
    // incomplete entry is present but hidden.
    EXPECT_EQ(zel_buffer_rfe(buf, 0), -1);
    EXPECT_EQ(zel_buffer_read_front(buf, 0, &e), OV_BUFFER_EMPTY);
    EXPECT_EQ(e.data, nullptr);
}

TEST_F(ZelBuffer, AnIncompleteOnlyEntryIsInvisibleToReaders)
{
    log_capture log;
    ASSERT_EQ(write(0, 1, 10, 0xB1, 0), 0);
    zel_buffer_entry e;
    // The record is filled with a pattern first, so that a null pointer afterwards shows it was
    // cleared.
    std::memset(&e, 0x3C, sizeof e);
    EXPECT_EQ(zel_buffer_read_front(buf, 0, &e), OV_BUFFER_EMPTY);
    EXPECT_EQ(e.meta_data, nullptr);
    EXPECT_EQ(zel_buffer_entry_count(buf, 0), 0);
    EXPECT_EQ(zel_buffer_used(buf, 0), 0);
    // The reader must not remove an entry that the writer is still extending.
    EXPECT_EQ(zel_buffer_rfe(buf, 0), OV_BUFFER_EMPTY);
    EXPECT_EQ(zel_buffer_get_last(buf, 0, &e), OV_BUFFER_EMPTY);

    // The pieces arrive; the last one completes the entry.
    const uint8_t piece[5] = {1, 2, 3, 4, 5};
    // A zero in the last argument means more is to come, so the entry stays hidden with 15 bytes
    // and appears only after the next append, with 10 + 5 + 5 = 20.
    ASSERT_EQ(zel_buffer_append(buf, 0, piece, 5, 0), 0);
    EXPECT_EQ(zel_buffer_entry_count(buf, 0), 0);
    ASSERT_EQ(zel_buffer_append(buf, 0, piece, 5, 1), 0);
    EXPECT_EQ(zel_buffer_entry_count(buf, 0), 1);
    ASSERT_EQ(zel_buffer_read_front(buf, 0, &e), 0);
    EXPECT_EQ(e.size, 20);
    EXPECT_EQ(e.data[9], 0xB1);
    EXPECT_EQ(e.data[10], 1);
    EXPECT_EQ(e.data[19], 5);
    EXPECT_TRUE(log.assertions.empty());
}

TEST_F(ZelBuffer, WhileTheNewestIsIncompleteReadersSeeTheOneBefore)
{
    log_capture log;
    ASSERT_EQ(write(0, 100, 10, 0xC1), 0);
    ASSERT_EQ(write(0, 200, 10, 0xC2, 0), 0);
    zel_buffer_entry e;
    // The newest readable entry is asked for, so the incomplete one is skipped and the one before
    // it is returned.
    ASSERT_EQ(zel_buffer_get_last(buf, 0, &e), 0);
    EXPECT_EQ(e.data[0], 0xC1);
    EXPECT_EQ(zel_buffer_entry_count(buf, 0), 1);
    EXPECT_EQ(zel_buffer_used(buf, 0), OV_ENTRY_HEADER_SIZE + 10);
    // The complete one may go; the incomplete one then stays hidden.
    ASSERT_EQ(zel_buffer_rfe(buf, 0), 0);
    EXPECT_EQ(zel_buffer_rfe(buf, 0), OV_BUFFER_EMPTY);
    // A lost piece: the incomplete entry is dropped.
    EXPECT_EQ(zel_buffer_discard_last(buf, 0), 0);
    // The -1 proves that the incomplete entry is really gone: while it was there, the same call
    // gave OV_BUFFER_EMPTY.
    EXPECT_EQ(zel_buffer_rfe(buf, 0), -1);
    EXPECT_EQ(zel_buffer_discard_last(buf, 0), 0); // nothing incomplete: nothing happens
    ASSERT_EQ(write(0, 300, 10, 0xC3), 0);
    // Discarding affects only an incomplete newest entry; this one is complete and has to survive.
    EXPECT_EQ(zel_buffer_discard_last(buf, 0), 0);
    EXPECT_EQ(zel_buffer_entry_count(buf, 0), 1);
    EXPECT_TRUE(log.assertions.empty());
}

// Both mistakes are reported through the assertion hook and then carried out, so the calls still
// return 0. Appending expects the newest entry to be incomplete, and committing a new one expects
// it to be complete.
TEST_F(ZelBuffer, OutOfOrderWritesAreReportedButHonoured)
{
    log_capture log;
    const uint8_t piece[3] = {7, 7, 7};
    ASSERT_EQ(write(0, 1, 4, 0xD1), 0);
    EXPECT_EQ(zel_buffer_append(buf, 0, piece, 3, 1), 0); // appending to a complete entry
    ASSERT_EQ(write(0, 2, 4, 0xD2, 0), 0);
    EXPECT_EQ(write(0, 3, 4, 0xD3), 0); // committing behind an incomplete one
    EXPECT_EQ(log.assertions, (std::vector<std::string>{"!zel_buf->last_complt[index]",
                                                        "zel_buf->last_complt[index]"}));
}

TEST_F(ZelBuffer, AThirdOwnerIsRefused)
{
    log_capture log;
    ASSERT_EQ(zel_buffer_attach(buf), 0);
    // Creation counts as the first owner and the attach above as the second. The refused attach
    // must not change any count, or the buffer would outlive its last owner.
    EXPECT_EQ(zel_buffer_attach(buf), -1);
    EXPECT_EQ(buf->ref_count[0], 2);
    EXPECT_EQ(buf->ref_count[1], 2);
    // Only one assertion although there are two streams: the attach gives up at the first one that
    // already has two owners.
    EXPECT_EQ(log.assertions, std::vector<std::string>{"zel_buf->ref_count[i] < 2"});
    zel_buffer_destroy(buf); // the fixture drops the other owner
}

TEST(ZelBufferOwners, TheLastOwnerFreesTheBuffer)
{
    const int size = 200;
    zel_buffer* buf = nullptr;
    ASSERT_EQ(zel_buffer_create(&buf, 1, &size), 0);
    ASSERT_EQ(zel_buffer_attach(buf), 0);
    // With one owner left, the buffer has to stay fully usable, which the write and read below
    // confirm.
    zel_buffer_destroy(buf); // the writer leaves
    zel_buffer_entry e{};
    e.msize = OV_ENTRY_HEADER_SIZE;
    e.size = 4;
    ASSERT_EQ(zel_buffer_get_write_buffer(buf, 0, &e), 0);
    write_entry_header(e.meta_data, OV_ENTRY_EOF, 77, nullptr, 0);
    ASSERT_EQ(zel_buffer_commit(buf, 0, &e, 1), 0);
    ASSERT_EQ(zel_buffer_read_front(buf, 0, &e), 0);
    uint8_t info = 0;
    int64_t ts = 0;
    read_entry_header(e.meta_data, &info, &ts, nullptr);
    EXPECT_EQ(info, OV_ENTRY_EOF);
    EXPECT_EQ(ts, 77);
    // No log hook is installed here, so the message goes to standard error and is captured there.
    testing::internal::CaptureStderr();
    zel_buffer_set_loglevel(3);
    zel_buffer_destroy(buf); // the reader leaves: freed (the sanitizer build checks it)
    zel_buffer_set_loglevel(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zel_buffer_destroy: ref_count=0, index:0\n");
}

TEST_F(ZelBuffer, ClearEmptiesOneOrEveryStreamAndMarksThemComplete)
{
    ASSERT_EQ(write(0, 1, 10, 1), 0);
    ASSERT_EQ(write(1, 1, 10, 1), 0);
    // Leaves stream 1 with an incomplete newest entry, so that clearing has a state to repair as
    // well as entries to drop.
    ASSERT_EQ(write(1, 2, 10, 1, 0), 0);
    ASSERT_EQ(zel_buffer_clear(buf, 0), 0);
    EXPECT_EQ(zel_buffer_entry_count(buf, 0), 0);
    EXPECT_EQ(zel_buffer_entry_count(buf, 1), 1);
    // An index of -1 stands for every stream; other indexes outside the range are refused.
    ASSERT_EQ(zel_buffer_clear(buf, -1), 0);
    EXPECT_EQ(zel_buffer_entry_count(buf, 1), 0);
    // Without this mark, the next write to the stream would count as following an incomplete
    // entry.
    EXPECT_EQ(buf->last_complt[1], 1);
    EXPECT_EQ(zel_buffer_used(buf, 1), 0);
    for (int bad : {-2, 2, 100}) EXPECT_EQ(zel_buffer_clear(buf, bad), OV_INVALID_PARAMS) << bad;
    // A cleared stream takes entries from the start of its area again.
    ASSERT_EQ(write(1, 5, 10, 9), 0);
    zel_buffer_entry e;
    ASSERT_EQ(zel_buffer_read_front(buf, 1, &e), 0);
    // The header comes first in an entry, so its address shows where the entry starts.
    EXPECT_EQ(e.meta_data, buf->buffers[1].m_pBuffer);
}

TEST_F(ZelBuffer, BadArgumentsAreAnsweredNotCrashedOn)
{
    zel_buffer_entry e{};
    const uint8_t b[1] = {0};
    // The values just outside the valid range of 0 to 1. Calls that return a quantity answer -1
    // here, the others an error code.
    for (int index : {-1, 2}) {
        EXPECT_EQ(zel_buffer_get_write_buffer(buf, index, &e), OV_INVALID_PARAMS);
        EXPECT_EQ(zel_buffer_commit(buf, index, &e, 1), OV_INVALID_PARAMS);
        EXPECT_EQ(zel_buffer_append(buf, index, b, 1, 1), OV_INVALID_PARAMS);
        EXPECT_EQ(zel_buffer_discard_last(buf, index), OV_INVALID_PARAMS);
        EXPECT_EQ(zel_buffer_read_front(buf, index, &e), OV_INVALID_PARAMS);
        EXPECT_EQ(zel_buffer_rfe(buf, index), OV_INVALID_PARAMS);
        EXPECT_EQ(zel_buffer_get_last(buf, index, &e), OV_INVALID_PARAMS);
        EXPECT_EQ(zel_buffer_entry_count(buf, index), -1);
        EXPECT_EQ(zel_buffer_used(buf, index), -1);
        EXPECT_EQ(zel_buffer_size(buf, index), -1);
    }
    EXPECT_EQ(zel_buffer_get_write_buffer(nullptr, 0, &e), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_get_write_buffer(buf, 0, nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_read_front(buf, 0, nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_append(buf, 0, nullptr, 1, 1), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_append(buf, 0, b, 0, 1), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_append(buf, 0, b, -4, 1), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_num_buffers(nullptr), 0);
    EXPECT_EQ(zel_buffer_num_buffers(buf), 2);
    EXPECT_EQ(zel_buffer_attach(nullptr), OV_INVALID_PARAMS);
    zel_buffer_destroy(nullptr);

    // A request larger than the stream, or negative, is refused and the record zeroed.
    struct Case {
        int size, msize, rv;
    } cases[] = {
        {2000, 13, OV_BUFFER_FULL}, {-1, 13, OV_INVALID_PARAMS}, {10, -13, OV_INVALID_PARAMS}};
    for (const Case& c : cases) {
        e.size = c.size;
        e.msize = c.msize;
        EXPECT_EQ(zel_buffer_get_write_buffer(buf, 0, &e), c.rv) << c.size;
        EXPECT_EQ(e.data, nullptr);
        // A zeroed record keeps a caller that ignores the result from writing through an old
        // address.
        EXPECT_EQ(e.size, 0);
    }
    // A commit that claims more than was reserved would overwrite others' entries.
    ASSERT_EQ(write(0, 1, 900, 1), 0);
    e.size = 10;
    e.msize = 13;
    ASSERT_EQ(zel_buffer_get_write_buffer(buf, 0, &e), 0);
    e.size = 500;
    EXPECT_EQ(zel_buffer_commit(buf, 0, &e, 1), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_entry_count(buf, 0), 1);
}

// Streams are set up in index order, so the number in the log names the one that failed. In the
// first case it is the zero size at index 1, in the second the third mutex, which belongs to index
// 2.
TEST(ZelBufferCreate, FailuresLeaveNothingAndReportWhichStream)
{
    struct Case {
        int sizes[3];
        int fail_create; // nth mutex creation to fail, 0 none
        int rv;
        const char* log;
    } cases[] = {
        {{100, 0, 100}, 0, -1, "zel_buffer_init: error creating buffer #1, rv:-1\n"},
        {{100, 100, 100},
         3,
         OV_ERROR,
         "zel_util_create_mutex: Error creating mutex!\nzel_buffer_init: error creating buffer #2, "
         "rv:-1\n"},
    };
    for (const Case& c : cases) {
        zel_buffer_set_loglevel(1);
        zel_util_set_loglevel(1);
        log_capture log;
        // Starts as a non-null dummy, so the null check below proves that a failed create clears
        // the caller's pointer.
        zel_buffer* buf = reinterpret_cast<zel_buffer*>(&log);
        win_thread_fail_call(WIN_THREAD_CALL_CREATE, c.fail_create, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(zel_buffer_create(&buf, 3, c.sizes), c.rv);
        // Switched off before anything else runs, so that the failure stays within this one
        // create.
        win_thread_fail_call(WIN_THREAD_CALL_CREATE, 0, 0);
        zel_util_set_loglevel(0);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(log.text, c.log);
    }
    zel_buffer* buf = nullptr;
    const int sizes[1] = {10};
    EXPECT_EQ(zel_buffer_create(&buf, 0, sizes), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_create(&buf, 1, nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_buffer_create(nullptr, 1, sizes), OV_INVALID_PARAMS);
    // Fails each of the first five allocations in turn, so that creation is interrupted at a
    // different depth each time and still has to return a null pointer.
    for (uint32_t nth = 1; nth <= 5; nth++) {
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        EXPECT_EQ(zel_buffer_create(&buf, 1, sizes), OV_NO_MEM) << nth;
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        EXPECT_EQ(buf, nullptr);
    }
}

TEST_F(ZelBuffer, SteadyStateWritingAndReadingAllocatesNothing)
{
    // Warm up past the node count so that the list has what it needs.
    for (int i = 0; i < 20; i++) ASSERT_EQ(write(1, i, 10, 1), 0);
    zel_buffer_clear(buf, 1);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    // Each round writes 113 bytes and removes them again, so the stream never fills. The loop
    // number serves as timestamp and shows that the entry read is the one just written.
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(write(1, i, 100, static_cast<uint8_t>(i)), 0) << i;
        ASSERT_EQ(front_ts(1), i);
        ASSERT_EQ(zel_buffer_rfe(buf, 1), 0);
    }
}

TEST(EntryHeader, LittleEndianLayoutByteForByte)
{
    uint8_t meta[OV_ENTRY_HEADER_SIZE + 3];
    // Preset to 0xFF, so a byte the writer skips would differ from the expected layout.
    std::memset(meta, 0xFF, sizeof meta);
    const uint8_t mdata[3] = {'a', 'b', 'c'};
    write_entry_header(meta, OV_ENTRY_DISCONTINUITY | OV_ENTRY_TIMESTAMP,
                       INT64_C(0x0102030405060708), mdata, 3);
    // One byte of flags, four of length, the header data, then eight of timestamp, low byte first.
    // The three bytes of data push the timestamp from offset 5 to 8, for 16 bytes in all.
    const uint8_t expected[] = {0x05, 3, 0, 0, 0, 'a', 'b', 'c', 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(meta, expected, sizeof expected), 0);
    uint8_t info = 0;
    int64_t ts = 0;
    const uint8_t* md = nullptr;
    read_entry_header(meta, &info, &ts, &md);
    EXPECT_EQ(info, 0x05);
    EXPECT_EQ(ts, INT64_C(0x0102030405060708));
    // The returned pointer refers into the header itself, so it is valid only as long as those
    // bytes are.
    EXPECT_EQ(md, meta + 5);
}

TEST(EntryHeader, WithoutHeaderDataTheTimestampIsAtOffsetFive)
{
    struct Case {
        int64_t ts;
    } cases[] = {{0}, {-90000}, {INT64_MAX}, {INT64_MIN}};
    for (const Case& c : cases) {
        uint8_t meta[OV_ENTRY_HEADER_SIZE];
        write_entry_header(meta, OV_ENTRY_EOF, c.ts, nullptr, 0);
        // OR-ing the four length bytes gives zero only if each of them is zero.
        EXPECT_EQ(meta[1] | meta[2] | meta[3] | meta[4], 0);
        int64_t direct = 0;
        // Rebuilds the value independently of the reader, from the highest byte at offset 12 down
        // to offset 5. The shift is done unsigned because negative timestamps are among the cases.
        for (int i = 7; i >= 0; i--)
            direct = static_cast<int64_t>((static_cast<uint64_t>(direct) << 8) | meta[5 + i]);
        EXPECT_EQ(direct, c.ts);
        const uint8_t sentinel = 0;
        const uint8_t* md = &sentinel;
        // Differs from every timestamp in the table, so a reader that stores nothing would be
        // noticed.
        int64_t ts = 1;
        read_entry_header(meta, nullptr, &ts, &md);
        EXPECT_EQ(ts, c.ts);
        EXPECT_EQ(md, &sentinel); // untouched
    }
}

// The timestamp pointer is required when reading, while the flags and header data pointers may be
// null. The second call returns before storing anything, so ts keeps its 5.
TEST(EntryHeader, MissingPointersAreReported)
{
    log_capture log;
    int64_t ts = 5;
    uint8_t meta[OV_ENTRY_HEADER_SIZE] = {};
    write_entry_header(nullptr, 0, 0, nullptr, 0);
    read_entry_header(nullptr, nullptr, &ts, nullptr);
    read_entry_header(meta, nullptr, nullptr, nullptr);
    EXPECT_EQ(ts, 5);
    EXPECT_EQ(log.assertions, (std::vector<std::string>{"mdata", "mdata", "timestamp"}));
}

} // namespace
