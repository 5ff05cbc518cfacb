#include "zel_util/zel_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win_thread.h"
#include "zel_util/zel_result.h"

namespace {

const DWORD bound_ms = 10000;
const int entries = 3000;

// Payload of entry i: its length varies with i and every byte is derived from i, so a
// reader can tell a torn, reordered or overwritten entry.
int payload_size(int i)
{
    return 1 + (i * 37) % 700;
}

uint8_t payload_byte(int i, int k)
{
    return static_cast<uint8_t>(i * 31 + k);
}

struct shared {
    zel_buffer* buf;
    HANDLE written; // auto-reset: an entry was completed
    HANDLE freed;   // auto-reset: an entry was released
    int writer_rv = 0;
};

// Writes every entry; every third arrives in two pieces (commit incomplete, then append).
DWORD writer(void* p)
{
    auto* s = static_cast<shared*>(p);
    for (int i = 0; i < entries; i++) {
        const int n = payload_size(i);
        uint8_t bytes[700];
        for (int k = 0; k < n; k++) bytes[k] = payload_byte(i, k);
        const bool pieces = i % 3 == 0 && n > 1;
        const int first = pieces ? n / 2 : n;
        for (;;) {
            zel_buffer_entry e{};
            e.msize = OV_ENTRY_HEADER_SIZE;
            e.size = n; // room for the whole frame, so the append fits in place
            int rv = zel_buffer_get_write_buffer(s->buf, 0, &e);
            if (rv == OV_BUFFER_FULL) {
                if (WaitForSingleObject(s->freed, bound_ms) != WAIT_OBJECT_0) {
                    s->writer_rv = OV_TIMEDOUT;
                    return 1;
                }
                continue;
            }
            if (rv != OV_OK) {
                s->writer_rv = rv;
                return 1;
            }
            write_entry_header(e.meta_data, 0, int64_t(i) * 3600, nullptr, 0);
            std::memcpy(e.data, bytes, static_cast<size_t>(first));
            e.size = first;
            rv = zel_buffer_commit(s->buf, 0, &e, pieces ? 0 : 1);
            if (rv == OV_OK && pieces)
                rv = zel_buffer_append(s->buf, 0, bytes + first, n - first, 1);
            if (rv != OV_OK) {
                s->writer_rv = rv;
                return 1;
            }
            break;
        }
        SetEvent(s->written);
    }
    return 0;
}

TEST(ZelBufferThreads, WriterAndReaderOnTwoThreadsSeeEveryEntryIntactAndInOrder)
{
    shared s;
    const int size = 4096; // small, so the writer often finds the stream full and it wraps
    ASSERT_EQ(zel_buffer_create(&s.buf, 1, &size), 0);
    ASSERT_EQ(zel_buffer_attach(s.buf), 0);
    s.written = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    s.freed = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, writer, &s, 0, nullptr);
    ASSERT_NE(t, nullptr);

    int bad = 0;
    for (int i = 0; i < entries && bad == 0;) {
        zel_buffer_entry e;
        const int rv = zel_buffer_read_front(s.buf, 0, &e);
        if (rv == OV_BUFFER_EMPTY) {
            ASSERT_EQ(WaitForSingleObject(s.written, bound_ms), WAIT_OBJECT_0)
                << "writer stalled at " << i;
            continue;
        }
        ASSERT_EQ(rv, OV_OK);
        int64_t ts = -1;
        uint8_t info = 0xFF;
        read_entry_header(e.meta_data, &info, &ts, nullptr);
        EXPECT_EQ(ts, int64_t(i) * 3600);
        EXPECT_EQ(info, 0);
        EXPECT_EQ(e.size, payload_size(i));
        for (int k = 0; k < e.size && k < 700; k++)
            if (e.data[k] != payload_byte(i, k)) bad++;
        EXPECT_EQ(bad, 0) << "entry " << i;
        ASSERT_EQ(zel_buffer_rfe(s.buf, 0), OV_OK);
        SetEvent(s.freed);
        i++;
    }
    ASSERT_EQ(WaitForSingleObject(t, bound_ms), WAIT_OBJECT_0);
    EXPECT_EQ(s.writer_rv, 0);
    EXPECT_EQ(zel_buffer_entry_count(s.buf, 0), 0);
    CloseHandle(t);
    CloseHandle(s.written);
    CloseHandle(s.freed);
    zel_buffer_destroy(s.buf);
    zel_buffer_destroy(s.buf);
}

} // namespace
