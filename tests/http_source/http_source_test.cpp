// The HTTP source against our scriptable server: the request it sends, the receive ring and
// its history, seeks by Range, and every way a server can misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stream_plugin/avi_source/http_source.h"
#include "stream_plugin/avi_source/sal_source.h"
#include "tests/http_source/http_test_server.h"

namespace {

// Fixed pseudo-random bytes from a linear congruential generator. Unsigned overflow wraps by
// definition, so a seed gives the same bytes on each run, and a shorter pattern is a prefix of a
// longer one. Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the
// lowest byte alone has a period of 256, and data read from a wrong offset could then still match.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 16);
    }
    return b;
}

// Gives the tests access to the timeout and the ring behind the general handle. The cast checks
// nothing, so it may be used only on a source opened from an http URL.
HttpSource* http_of(SalSource* s)
{
    return reinterpret_cast<HttpSource*>(s);
}

// Reads everything from the source's position to the end.
std::vector<uint8_t> read_rest(SalSource* s, int piece = 10000)
{
    // An error and the end of the data stop the loop alike, so callers find a failed read only by
    // comparing the result with the bytes they expect.
    std::vector<uint8_t> out;
    std::vector<uint8_t> b(static_cast<size_t>(piece));
    for (;;) {
        int r = SAL_ReadFull(s, b.data(), piece);
        if (r <= 0) break;
        out.insert(out.end(), b.begin(), b.begin() + r);
        // A waiting read comes back short only at the end, so no further read is needed. A length
        // that is a multiple of the piece takes one more round, which returns 0.
        if (r < piece) break;
    }
    return out;
}

// The end is clamped to the vector but the start is not: `from` must not exceed b.size(). Passing
// b.size() as n thus means "to the end": from 123457 of 300000 bytes it gives 176543.
std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t from, size_t n)
{
    return std::vector<uint8_t>(b.begin() + long(from),
                                b.begin() + long(std::min(b.size(), from + n)));
}

// Closes the source also when an ASSERT leaves the test early. Declare it after the server, so
// that the client's socket closes before the server is torn down. After a failed open the pointer
// is still null and is passed on as such.
struct source_closer {
    SalSource* s = nullptr;
    ~source_closer() { SAL_Close(s); }
};

TEST(HttpSourceUrl, SplitsHostPortAndPathWithoutTheQuery)
{
    // In the failing rows host, port and path are only fillers, since the loop stops at the return
    // value. The good rows fix the details: port 80 when none is named, no leading slash in the
    // path, a query cut off even right after the host, and an opening quote dropped while the
    // closing one stays in the path. Port 65536 is one more than 16 bits hold.
    struct row {
        const char* url;
        int rv;
        const char* host;
        uint16_t port;
        const char* path;
    } rows[] = {
        {"http://media.example/clip.avi?timeout=5000&buffer=1024", 0, "media.example", 80,
         "clip.avi"},
        {"http://127.0.0.1:8081/a/b.avi", 0, "127.0.0.1", 8081, "a/b.avi"},
        {"http://host", 0, "host", 80, ""},
        {"http://host?buffer=1", 0, "host", 80, ""},
        {"\"http://host:1/x y\"", 0, "host", 1, "x y\""},
        {"http://host:/x", SAL_ERR_RESOLVING_HOSTNAME, "", 0, ""},
        {"http://host:65536/x", SAL_ERR_RESOLVING_HOSTNAME, "", 0, ""},
        {"http://host:80x/x", SAL_ERR_RESOLVING_HOSTNAME, "", 0, ""},
        {"http:///x", SAL_ERR_RESOLVING_HOSTNAME, "", 0, ""},
        {"http://ho\r\nst/x", SAL_ERR_RESOLVING_HOSTNAME, "", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        char host[64], path[64];
        uint16_t port = 0;
        // An ASSERT, because the output buffers start uninitialised and may be compared only after
        // a successful split.
        ASSERT_EQ(http_source_split_url(r.url, host, sizeof host, &port, path, sizeof path), r.rv);
        if (r.rv != 0) continue;
        EXPECT_STREQ(host, r.host);
        EXPECT_EQ(port, r.port);
        EXPECT_STREQ(path, r.path);
    }
}

TEST(HttpRing, KeepsReadBytesAsHistoryUntilOverwritten)
{
    // A ring of 10 bytes is small enough to follow by hand. The offsets given to slice below are
    // positions in b, the stream as it was written.
    HttpRing r;
    ASSERT_EQ(http_ring_init(&r, 10, 75), 0);
    std::vector<uint8_t> b = pattern_bytes(30);
    uint8_t out[16];
    ASSERT_EQ(http_ring_write(&r, b.data(), 7), 0);
    // 7 of 10 bytes are taken, so 4 more do not fit in the 3 left. The refused write must store
    // nothing: the read of 7 further down still finds b[0] to b[6].
    EXPECT_EQ(http_ring_write(&r, b.data(), 4), -1); // beyond the free space
    EXPECT_EQ(http_ring_read(&r, out, 5), 5u);
    EXPECT_EQ(slice(std::vector<uint8_t>(out, out + 5), 0, 5), slice(b, 0, 5));
    // Before the ring wrapped, history reaches back to its start only.
    EXPECT_EQ(http_ring_skip_back(&r, 6), -1);
    // The 5 bytes read become unread again and join the 2 never read, which is why the next read
    // gets 7.
    EXPECT_EQ(http_ring_skip_back(&r, 5), 0);
    EXPECT_EQ(http_ring_read(&r, out, 7), 7u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), slice(b, 0, 7));
    // Writing across the end splits the bytes; reading gives them back in order.
    ASSERT_EQ(http_ring_write(&r, b.data() + 7, 6), 0);
    // The write position was 7, so three of the six bytes go to the end of the ring and three to
    // its start.
    EXPECT_EQ(r.wrapped, 1u);
    EXPECT_EQ(http_ring_skip_forward(&r, 6), -1); // not fewer than held
    // Six bytes are held, b[7] to b[12]. Skipping two leaves the four from b[9] on, and the read
    // that asks for 16 gets just those.
    EXPECT_EQ(http_ring_skip_forward(&r, 2), 0);
    EXPECT_EQ(http_ring_read(&r, out, 16), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), slice(b, 9, 4));
    // After wrapping, history runs back around the end; never into the bytes not yet read.
    EXPECT_EQ(http_ring_skip_back(&r, 10), -1);
    // The ring now holds the last ten bytes written, b[3] to b[12], all of them read. One less
    // than the ring's size is the furthest step back, so the read restarts at b[4].
    EXPECT_EQ(http_ring_skip_back(&r, 9), 0);
    EXPECT_EQ(http_ring_read(&r, out, 16), 9u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9), slice(b, 4, 9));
    // The reads gave 5 + 7 + 4 + 9 = 25 bytes. Bytes read again from history count again, while
    // the two skipped ones do not count.
    EXPECT_EQ(r.consumed, 25u);
    http_ring_free(&r);
}

TEST(HttpSource, SendsTheRequestTextAndTakesTimeoutAndBufferFromTheQuery)
{
    // Four times the ring, so the open cannot take in the whole body. The server's threads use the
    // body by reference: it has to be declared before the server to outlive them.
    std::vector<uint8_t> body = pattern_bytes(4 << 20);
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, body); });
    source_closer s;
    ASSERT_EQ(SAL_Open(server.url("/clip.avi?timeout=5000&buffer=1024").c_str(), &s.s, nullptr), 0);
    ASSERT_EQ(s.s->tag, SAL_TAG_HTTP);
    ASSERT_EQ(server.requests().size(), 1u);
    // The standard forms; a URL that names a port names it in the Host header too.
    EXPECT_EQ(server.requests()[0], "GET /clip.avi HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port()) + "\r\n\r\n");
    // The timeout is used as written, while buffer counts units of 1024 bytes: 1024 gives a ring
    // of 1 << 20.
    EXPECT_EQ(http_of(s.s)->timeout, 5000u);
    EXPECT_EQ(http_of(s.s)->ring.size, 1u << 20);
    // The open waits until the ring is three quarters full.
    EXPECT_EQ(SAL_Remaining(s.s), (1 << 20) * 3 / 4);
    char name[256];
    ASSERT_EQ(SAL_GetName(s.s, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), server.url("/clip.avi?timeout=5000&buffer=1024"));
    int len = int(std::strlen(name));
    // A buffer of exactly the text's length has no room for the terminating zero and is refused
    // rather than filled with a shortened name.
    EXPECT_EQ(SAL_GetName(s.s, name, len), -1);
    EXPECT_EQ(read_rest(s.s, 65536), body);
    // After the last byte a read answers 0, which keeps the end of the body apart from a failure,
    // -1.
    EXPECT_EQ(SAL_Read(s.s, name, 10), 0);
}

TEST(HttpSource, QueryKeysOutsideTheQueryOrOutOfRangeKeepTheDefaults)
{
    std::vector<uint8_t> body = pattern_bytes(1000);
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, body); });
    // A key counts only after the '?' and only as a whole name: xbuffer=8 is passed over and
    // buffer=2 gives 2 * 1024 = 2048. A value that is zero, negative or too large leaves the
    // default for its own key alone, as the row with timeout=7000 shows.
    struct row {
        const char* path;
        uint32_t ring;
        uint32_t timeout;
    } rows[] = {
        {"/buffer=64/timeout=9/clip.avi", HTTP_SOURCE_DEFAULT_RING_BYTES,
         HTTP_SOURCE_DEFAULT_TIMEOUT_MS},
        {"/clip.avi?buffer=0&timeout=7000", HTTP_SOURCE_DEFAULT_RING_BYTES, 7000},
        {"/clip.avi?buffer=-3", HTTP_SOURCE_DEFAULT_RING_BYTES, HTTP_SOURCE_DEFAULT_TIMEOUT_MS},
        {"/clip.avi?buffer=99999999999999", HTTP_SOURCE_DEFAULT_RING_BYTES,
         HTTP_SOURCE_DEFAULT_TIMEOUT_MS},
        {"/clip.avi?xbuffer=8&buffer=2", 2048, HTTP_SOURCE_DEFAULT_TIMEOUT_MS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        source_closer s;
        ASSERT_EQ(SAL_Open(server.url(r.path).c_str(), &s.s, nullptr), 0);
        EXPECT_EQ(http_of(s.s)->ring.size, r.ring);
        EXPECT_EQ(http_of(s.s)->timeout, r.timeout);
        // The whole body must also come through the ring of 2048 bytes, which is larger than the
        // 1000 bytes served, so the settings change only the buffering.
        EXPECT_EQ(read_rest(s.s), body);
    }
    // Nothing of the query reaches the server.
    for (const std::string& q : server.requests()) EXPECT_EQ(q.find('?'), std::string::npos) << q;
}

TEST(HttpSource, StartOffsetSendsARangeAndReadsFromThere)
{
    std::vector<uint8_t> body = pattern_bytes(300000);
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, body); });
    source_closer s;
    // The first number is the byte offset to start from. It is odd and no multiple of a block
    // size, so rounding anywhere would show in the bytes read.
    SalStart start = {123457, 1};
    ASSERT_EQ(SAL_Open(server.url("/a%20b.avi").c_str(), &s.s, &start), 0);
    // The escape %20 goes out as it was given, neither decoded nor escaped a second time, and the
    // Range is left open at its end.
    EXPECT_EQ(server.requests()[0],
              "GET /a%20b.avi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nRange: bytes=123457-\r\n\r\n");
    // Moving by 0 from the current position only reports it. It counts from the start of the file,
    // not from the first byte received.
    EXPECT_EQ(SAL_Seek(s.s, 0, SEEK_CUR), 123457);
    EXPECT_EQ(read_rest(s.s), slice(body, 123457, body.size()));
}

TEST(HttpSource, SeeksInsideTheRingAndItsHistoryWithoutARequestAndByRangeOtherwise)
{
    std::vector<uint8_t> body = pattern_bytes(2 << 20);
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, body); });
    source_closer s;
    ASSERT_EQ(SAL_Open(server.url("/clip.avi?buffer=256").c_str(), &s.s, nullptr), 0);
    uint8_t b[1000];
    // Reads 1000 bytes, so the next step starts 1000 after the position named in this one:
    // SEEK_CUR offsets in the table are counted from there. For example, 50000 is followed by
    // -40000 and gives 51000 - 40000 = 11000.
    auto read_at = [&](int64_t at) {
        EXPECT_EQ(SAL_ReadFull(s.s, b, sizeof b), int(sizeof b));
        EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), slice(body, size_t(at), sizeof b)) << at;
        // Each step starts from a ring at its fill target.
        EXPECT_GE(yelt_fill(s.s, true, 0), 0);
    };
    // The steps depend on each other and cannot be reordered. The ring has 262144 bytes and a fill
    // target of three quarters, 196608, which leaves 65536 for history. After the read at 162000
    // the position is 163000, so 103000 lies 60000 back and is still held. The last two steps mark
    // the exact edge: the request began at 2000, so going back to 2000 needs none and 1999 does.
    struct step {
        int64_t offset;
        int whence;
        int64_t position; // the answer, where the read that follows starts
        int64_t range;    // Range of a new request, or -1 for none
    } steps[] = {
        {0, SEEK_SET, 0, 0},                   // the current position itself asks again
        {50000, SEEK_SET, 50000, -1},          // forward, fewer bytes than held
        {-40000, SEEK_CUR, 11000, -1},         // back inside the history
        {150000, SEEK_CUR, 162000, -1},        // forward inside the ring, which then wraps
        {103000, SEEK_SET, 103000, -1},        // back around the ring's end
        {1500000, SEEK_SET, 1500000, 1500000}, // beyond what is held
        {1000, SEEK_SET, 1000, 1000},          // further back than the history reaches
        {5, SEEK_END, 2000, 2000},             // not supported: asks again at the position
        {-1000, SEEK_CUR, 2000, -1},           // back to the first byte of this request
        {-1001, SEEK_CUR, 1999, 1999},         // before it, with the ring not wrapped yet
    };
    // The open's own request is already counted. The server records a request before its script
    // answers, so once a seek has had its answer the count is up to date.
    size_t requests = server.requests().size();
    for (const step& st : steps) {
        SCOPED_TRACE(testing::Message() << st.offset << " whence " << st.whence);
        // One capture for each step ties the message to this seek. It ends before the first
        // ASSERT, because a return in between would leave stderr redirected.
        testing::internal::CaptureStderr();
        int64_t answer = SAL_Seek(s.s, st.offset, st.whence);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(answer, st.position);
        if (st.whence == SEEK_END) {
            EXPECT_NE(err.find("SEEK_END is not supported\n"), std::string::npos);
        }
        // The message goes with a negative offset, whether the seek then moves inside the ring or
        // asks again. The step to 103000 also goes back, but its offset is absolute and positive.
        if (st.offset < 0) {
            EXPECT_NE(err.find("Trying to seek backwards with offset = " +
                               std::to_string(st.offset) + "\n"),
                      std::string::npos);
        }
        if (st.range < 0) {
            EXPECT_EQ(server.requests().size(), requests);
        } else {
            ASSERT_EQ(server.requests().size(), requests + 1);
            EXPECT_NE(
                server.requests().back().find("Range: bytes=" + std::to_string(st.range) + "-\r\n"),
                std::string::npos);
            requests++;
        }
        // Reading after each step shows that the position reported is also where the bytes come
        // from.
        read_at(st.position);
    }
    // An absolute position before the first byte has no meaning and is refused.
    EXPECT_EQ(SAL_Seek(s.s, -1, SEEK_SET), -1);
}

// Writes an answer whose header never ends.
void endless_header(http_test_conn& c)
{
    // Each filler line has 112 bytes, so 200 of them come to 22400. The client must give up within
    // that amount: the server then goes silent with the connection open, and a client still
    // waiting for the blank line would end in a timeout, not in the header error that is expected.
    // A failed send means that the client has already closed.
    c.read_request();
    c.send("HTTP/1.1 200 OK\r\n");
    std::string line = "X-Filler: " + std::string(100, 'x') + "\r\n";
    for (int i = 0; i < 200; i++)
        if (!c.send(line)) return;
    c.wait_for_close();
}

TEST(HttpSource, MisbehavingServersEndInTheirErrorCode)
{
    const std::vector<uint8_t> body = pattern_bytes(200000);
    // Ends with the line's own CRLF only. The rows add one more "\r\n" for the blank line that
    // closes the header.
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Builds a script that sends a fixed head and, if asked, the body. The inner lambda copies
    // head and with_body, which are gone when reply returns, and refers to body, which lives as
    // long as the test. Waiting at the end keeps the connection open, so an error in these rows
    // comes from the answer and not from a close.
    auto reply = [&](std::string head, bool with_body = true) {
        return [=, &body](http_test_conn& c) {
            if (!c.read_request()) return;
            c.send(head);
            if (with_body) c.send(body.data(), body.size());
            c.wait_for_close();
        };
    };
    struct row {
        const char* name;
        http_test_server::script script;
        const char* query;
        int rv;
        const char* message; // written to the standard error stream
    } rows[] = {
        {"header split over many writes",
         [&](http_test_conn& c) {
             // With pieces of one byte, even the four bytes that end the header can arrive in
             // separate receives, so the client has to search across them.
             c.read_request();
             c.send_in_pieces("HTTP/1.1 200 OK\r\nServer: slow\r\n" + length + "\r\n", 1);
             c.send(body.data(), body.size());
             c.wait_for_close();
         },
         "", 0, ""},
        {"field names in any case",
         reply("HTTP/1.1 200 OK\r\ncontent-length:" + std::to_string(body.size()) + "\r\n\r\n"), "",
         0, ""},
        {"404", reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false), "",
         SAL_ERR_404_FILE_NOT_FOUND, "yelt_open: SAL_ERR_404_FILE_NOT_FOUND\n"},
        {"404 with another reason",
         reply("HTTP/1.1 404 Gone Away\r\nContent-Length: 0\r\n\r\n", false), "",
         SAL_ERR_404_FILE_NOT_FOUND, "yelt_open: SAL_ERR_404_FILE_NOT_FOUND\n"},
        {"404 Not Found only in a field",
         reply("HTTP/1.1 200 OK\r\nX-Note: 404 Not Found\r\n" + length + "\r\n"), "", 0, ""},
        {"gone", reply("HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", false), "",
         SAL_ERR_404_FILE_NOT_FOUND, "yelt_open: SAL_ERR_404_FILE_NOT_FOUND\n"},
        {"server error", reply("HTTP/1.1 500 Internal Server Error\r\n" + length + "\r\n"), "",
         SAL_ERR_HTTP_STATUS, "yelt_open: SAL_ERR_HTTP_STATUS\n"},
        {"forbidden", reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false), "",
         SAL_ERR_HTTP_STATUS, "yelt_open: SAL_ERR_HTTP_STATUS\n"},
        {"redirect",
         reply("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false), "",
         SAL_ERR_HTTP_STATUS, "yelt_open: SAL_ERR_HTTP_STATUS\n"},
        {"no status line", reply("ICY 200 OK\r\n" + length + "\r\n"), "",
         SAL_ERR_PARSING_HTTP_HEADER, "yelt_open: SAL_ERR_PARSING_HTTP_HEADER\n"},
        {"missing Content-Length", reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"), "",
         SAL_ERR_PARSING_HTTP_HEADER, "yelt_open: SAL_ERR_PARSING_HTTP_HEADER\n"},
        {"Content-Length not a number", reply("HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n"),
         "", SAL_ERR_PARSING_CONTENT_LEN, "yelt_open: SAL_ERR_PARSING_CONTENT_LEN\n"},
        {"Content-Length too large",
         reply("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"), "",
         SAL_ERR_PARSING_CONTENT_LEN, "yelt_open: SAL_ERR_PARSING_CONTENT_LEN\n"},
        {"chunked body",
         reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + length + "\r\n"), "",
         SAL_ERR_PARSING_HTTP_HEADER, "yelt_open: SAL_ERR_PARSING_HTTP_HEADER\n"},
        {"header that never ends", endless_header, "", SAL_ERR_PARSING_HTTP_HEADER,
         "yelt_open: SAL_ERR_PARSING_HTTP_HEADER\n"},
        {"closed before the header ended",
         [](http_test_conn& c) {
             // Returning right after the send closes the connection in the middle of a field name.
             c.read_request();
             c.send("HTTP/1.1 200 OK\r\nContent-");
         },
         "", SAL_ERR_RECEIVING_DATA, "yelt_open: SAL_ERR_RECEIVING_DATA\n"},
        {"silent server",
         [](http_test_conn& c) {
             // No byte is sent and the connection stays open, so only the timeout of 300 ms from
             // the query can end the open.
             c.read_request();
             c.wait_for_close();
         },
         "?timeout=300", SAL_ERR_CONNECTION_TIMED_OUT, ""},
        {"dropped inside the first fill",
         [&](http_test_conn& c) {
             // Here the header was good and the failure comes while the ring is first filled. The
             // open then returns plain -1, and the reason appears only in the message.
             c.read_request();
             c.send("HTTP/1.1 200 OK\r\n" + length + "\r\n");
             c.send(body.data(), 1000);
         },
         "", -1, "yelt_open: SAL_ERR_RECEIVING_DATA\n"},
        {"silent inside the first fill",
         [&](http_test_conn& c) {
             // The same 1000 bytes, but the connection stays open. The open reports this with the
             // same -1 and the same message as a dropped connection.
             c.read_request();
             c.send("HTTP/1.1 200 OK\r\n" + length + "\r\n");
             c.send(body.data(), 1000);
             c.wait_for_close();
         },
         "?timeout=300", -1, "yelt_open: SAL_ERR_RECEIVING_DATA\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        http_test_server server(r.script);
        source_closer s;
        testing::internal::CaptureStderr();
        int rv = SAL_Open(server.url(std::string("/clip.avi") + r.query).c_str(), &s.s, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rv, r.rv);
        // An empty message means that the text is not checked for this row.
        if (*r.message) {
            EXPECT_NE(err.find(r.message), std::string::npos) << err;
        }
        if (rv < 0) {
            // A failed open must leave no handle behind, as the caller has nothing else to tell it
            // what to close.
            EXPECT_EQ(s.s, nullptr);
            // Every code the open gives has a text the front end can show.
            if (rv != -1) {
                EXPECT_NE(sal_error_text(rv), nullptr);
            }
            continue;
        }
        // These servers keep the connection open after the body, so the end has to be known from
        // Content-Length. A source waiting for the close would run into its timeout.
        EXPECT_EQ(read_rest(s.s), body);
    }
}

TEST(HttpSource, AServerThatIgnoresTheRangeStillGivesTheBytesAtThePosition)
{
    std::vector<uint8_t> body = pattern_bytes(900000);
    // The last argument makes the server answer 200 with the whole body whatever Range is asked,
    // so the source has to pass 700001 bytes itself, over ten times its ring of 65536.
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, body, false); });
    source_closer s;
    SalStart start = {700001, 1};
    ASSERT_EQ(SAL_Open(server.url("/clip.avi?buffer=64").c_str(), &s.s, &start), 0);
    EXPECT_EQ(SAL_Seek(s.s, 0, SEEK_CUR), 700001);
    uint8_t b[5000];
    ASSERT_EQ(SAL_ReadFull(s.s, b, sizeof b), int(sizeof b));
    EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), slice(body, 700001, sizeof b));
    // The skipped bytes just before the position are history like any other.
    ASSERT_EQ(SAL_Seek(s.s, 690000, SEEK_SET), 690000);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(read_rest(s.s), slice(body, 690000, body.size()));
}

// Until the bytes before the asked position have all gone by, the ring holds nothing at a
// known offset: a seek then asks again instead of moving inside it.
TEST(HttpSource, ASeekWhileAnIgnoredRangeIsStillPassedAsksAgain)
{
    std::vector<uint8_t> body = pattern_bytes(900000);
    http_test_server server([&body](http_test_conn& c) { http_test_serve(c, body, false); });
    source_closer s;
    ASSERT_EQ(SAL_Open(server.url("/clip.avi?buffer=64").c_str(), &s.s, nullptr), 0);
    // One pass of receives after the request takes in less than the 600000 bytes to pass.
    ASSERT_EQ(SAL_Seek(s.s, 600000, SEEK_SET), 600000);
    // Only 1000 bytes back, a distance that the ring's history would cover if its offsets were
    // known. The comparison below would show bytes from a wrong place.
    ASSERT_EQ(SAL_Seek(s.s, 599000, SEEK_SET), 599000);
    uint8_t b[5000];
    ASSERT_EQ(SAL_ReadFull(s.s, b, sizeof b), int(sizeof b));
    EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), slice(body, 599000, sizeof b));
    // One request from the open and one from each of the two seeks.
    EXPECT_EQ(server.requests().size(), 3u);
}

// The resume after a cut inside the bytes to pass starts the ring afresh at the position:
// the passed bytes are not history of it, so a seek back asks again.
TEST(HttpSource, ASeekBackAfterAResumeInsideTheBytesToPassAsksAgain)
{
    std::vector<uint8_t> body = pattern_bytes(900000);
    // Atomic because each connection runs the script on its own thread. It counts connections: the
    // open, the seek to 600000, its resume, and the seek back.
    std::atomic<int> answers{0};
    http_test_server server([&](http_test_conn& c) {
        const int k = answers++;
        // From the third connection on the Range is honoured. This comes before read_request
        // because http_test_serve reads the request itself and would otherwise wait for a second
        // one.
        if (k >= 2) return http_test_serve(c, body);
        if (!c.read_request()) return;
        c.send(http_test_head(0, body.size()));
        // The answer to the seek stops after 100000 of the 600000 bytes to pass, and the
        // connection closes when the script returns.
        c.send(body.data(), k == 0 ? body.size() : 100000);
        if (k == 0) c.wait_for_close();
    });
    source_closer s;
    testing::internal::CaptureStderr();
    ASSERT_EQ(SAL_Open(server.url("/clip.avi?buffer=64").c_str(), &s.s, nullptr), 0);
    ASSERT_EQ(SAL_Seek(s.s, 600000, SEEK_SET), 600000);
    uint8_t b[1000];
    ASSERT_EQ(SAL_ReadFull(s.s, b, sizeof b), int(sizeof b));
    EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), slice(body, 600000, sizeof b));
    // The position is 601000, and the request that filled the ring began at 600000. Going to
    // 599500 thus crosses its first byte by 500.
    ASSERT_EQ(SAL_Seek(s.s, 599500, SEEK_SET), 599500);
    ASSERT_EQ(SAL_ReadFull(s.s, b, sizeof b), int(sizeof b));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), slice(body, 599500, sizeof b));
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HttpSource, ARangeAnswerFromAnotherOffsetIsRefused)
{
    // The answer is sound in itself, ten bytes from offset 0, but byte 5 was asked for. Taking it
    // would deliver '0' where '5' belongs.
    http_test_server server([](http_test_conn& c) {
        c.read_request();
        c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\nContent-Length: "
               "10\r\n\r\n0123456789");
        c.wait_for_close();
    });
    SalSource* s = nullptr;
    SalStart start = {5, 1};
    EXPECT_EQ(SAL_Open(server.url("/clip.avi").c_str(), &s, &start), SAL_ERR_PARSING_HTTP_HEADER);
    EXPECT_EQ(s, nullptr);
}

// A server that sends part of the body and then breaks off in the given way.
http_test_server::script broken_body(const std::vector<uint8_t>& body, size_t sent, bool go_silent)
{
    return [&body, sent, go_silent](http_test_conn& c) {
        c.read_request();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        c.send(body.data(), sent);
        if (go_silent) c.wait_for_close();
    };
}

TEST(HttpSource, ABodyThatBreaksOffDeliversWhatCameThenFails)
{
    std::vector<uint8_t> body = pattern_bytes(1 << 20);
    struct row {
        const char* name;
        bool silent;
        int code;
    } rows[] = {
        {"connection dropped mid-body", false, SAL_ERR_RECEIVING_DATA},
        {"server silent mid-body", true, SAL_ERR_CONNECTION_TIMED_OUT},
    };
    // Larger than the ring of 65536 bytes, so the open succeeds and the break is met by the reads.
    // In pieces of 4096 it makes 73 whole ones, 299008 bytes, and a rest of 992.
    const size_t sent = 300000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (bool waiting : {true, false}) {
            SCOPED_TRACE(waiting ? "waiting reads" : "reads without waiting");
            http_test_server server(broken_body(body, sent, r.silent));
            source_closer s;
            testing::internal::CaptureStderr();
            int rv = SAL_Open(server.url("/clip.avi?buffer=64&timeout=300").c_str(), &s.s, nullptr);
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(rv, 0);
            std::vector<uint8_t> got, b(4096);
            int last = 0;
            for (;;) {
                last = waiting ? SAL_ReadFull(s.s, b.data(), int(b.size()))
                               : SAL_Read(s.s, b.data(), int(b.size()));
                if (last < 0) break;
                got.insert(got.end(), b.begin(), b.begin() + last);
                // A read without waiting returns 0 when nothing has arrived, which is not the end
                // here. The loop blocks for a single byte instead of spinning, and keeps that byte
                // so that the total still comes to `sent`.
                if (!waiting && last == 0 && SAL_Remaining(s.s) == 0) {
                    // Nothing has arrived yet: wait for the socket the way a reader's next turn would.
                    uint8_t one;
                    int r1 = SAL_ReadFull(s.s, &one, 1);
                    if (r1 < 0) {
                        last = r1;
                        break;
                    }
                    got.push_back(one);
                }
            }
            EXPECT_EQ(last, -1);
            if (waiting) {
                // A waiting read asks for whole pieces: the bytes of the last, broken one are lost.
                EXPECT_LE(got.size(), sent);
                EXPECT_GT(got.size(), sent - b.size());
            } else {
                EXPECT_EQ(got.size(), sent);
            }
            EXPECT_EQ(got, slice(body, 0, got.size()));
            int code = 0;
            char text[256];
            // The reads answer only -1 for either kind of break. The cause is kept in the source
            // and fetched here.
            ASSERT_EQ(yelt_get_error(s.s, &code, text, sizeof text), 0);
            EXPECT_EQ(code, r.code);
            // rfind with position 0 looks for a match at the start only: the text must begin with
            // the code's text and may go on after it.
            EXPECT_EQ(std::string(text).rfind(sal_error_text(r.code), 0), 0u) << text;
        }
    }
}

TEST(HttpSource, ABodyThatBreaksOffIsResumedWhereItBroke)
{
    std::vector<uint8_t> body = pattern_bytes(700000);
    const size_t cut = 120000;
    for (bool honour_range : {true, false}) {
        SCOPED_TRACE(honour_range ? "206 from the asked byte" : "200 with the whole body");
        // Every answer breaks off after `cut` bytes of its body.
        http_test_server server([&](http_test_conn& c) {
            if (!c.read_request()) return;
            // The first request has no Range, and its -1 becomes 0. When the Range is ignored the
            // answer starts at 0 too, whatever was asked.
            int64_t from = honour_range ? std::max<int64_t>(c.range_start(), 0) : 0;
            std::string head = http_test_head(from, body.size());
            c.send(head);
            // A server that ignores the Range sends what the client already has, and a little more.
            size_t n = honour_range ? cut
                                    : std::min(body.size(),
                                               size_t(std::max<int64_t>(c.range_start(), 0)) + cut);
            // Both kinds of server bring the client `cut` new bytes each time. Asked for 240000,
            // the one that ignores the Range sends 360000 bytes from the start, of which the first
            // 240000 are passed over. The inner min keeps the last answer inside the body.
            c.send(body.data() + from, std::min(n, body.size() - size_t(from)));
        });
        source_closer s;
        testing::internal::CaptureStderr();
        ASSERT_EQ(SAL_Open(server.url("/clip.avi?buffer=64").c_str(), &s.s, nullptr), 0);
        std::vector<uint8_t> got = read_rest(s.s);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got == body) << got.size();
        std::vector<std::string> asked = server.requests();
        // The division rounds up: 700000 bytes in cuts of 120000 take 6 requests, the last for the
        // 100000 bytes from 600000. An exact count also shows that no byte was fetched by a
        // needless request.
        ASSERT_EQ(asked.size(), (body.size() + cut - 1) / cut);
        for (size_t i = 1; i < asked.size(); i++)
            EXPECT_NE(asked[i].find("Range: bytes=" + std::to_string(i * cut) + "-\r\n"),
                      std::string::npos)
                << asked[i];
    }
}

// A server that ignores the Range and breaks off before the bytes to drop are all passed:
// the resume asks for the first byte wanted, and the bytes come once, in place.
TEST(HttpSource, ACutInsideTheBytesToDropResumesAtTheFirstByteWanted)
{
    const std::vector<uint8_t> body = pattern_bytes(700000);
    struct row {
        const char* name;
        int64_t open_at;                // a start offset for the open, or -1
        std::vector<size_t> whole_cuts; // answers that ignore the Range, cut after these bytes
        bool then_unanswered;           // then a connection closed without an answer
        int64_t resumed_from;           // where the answer that honours the Range starts
    } rows[] = {
        {"open at an offset, cut before it", 300000, {100000}, false, 300000},
        {"resume answered whole, cut before the bytes held", -1, {250000, 100000}, false, 250000},
        {"open at an offset, cut before it, a resume unanswered", 300000, {100000}, true, 300000},
        {"resume answered whole, cut, a resume unanswered", -1, {250000, 100000}, true, 250000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<size_t> answers{0};
        http_test_server server([&](http_test_conn& c) {
            if (!c.read_request()) return;
            const size_t k = answers++;
            // The scripted cuts come first, one for each request. Returning closes the connection
            // and so makes the cut.
            if (k < r.whole_cuts.size()) {
                c.send(http_test_head(0, body.size()));
                c.send(body.data(), r.whole_cuts[k]);
                return;
            }
            // The request has been read and recorded, then the connection closes without a byte.
            // The wanted position must survive this failed attempt too.
            if (r.then_unanswered && k == r.whole_cuts.size()) return;
            const int64_t from = std::max<int64_t>(c.range_start(), 0);
            c.send(http_test_head(from, body.size()));
            c.send(body.data() + from, body.size() - size_t(from));
            c.wait_for_close();
        });
        source_closer s;
        const SalStart start = {r.open_at, 1};
        testing::internal::CaptureStderr();
        ASSERT_EQ(SAL_Open(server.url("/clip.avi?buffer=64").c_str(), &s.s,
                           r.open_at >= 0 ? &start : nullptr),
                  0);
        const std::vector<uint8_t> got = read_rest(s.s);
        testing::internal::GetCapturedStderr();
        const size_t first = size_t(std::max<int64_t>(r.open_at, 0));
        EXPECT_TRUE(got == slice(body, first, body.size() - first)) << got.size();
        const std::vector<std::string> asked = server.requests();
        // One request for each cut answer, one for the unanswered attempt if there is one, and the
        // last, which is served in full.
        ASSERT_EQ(asked.size(), r.whole_cuts.size() + (r.then_unanswered ? 2 : 1));
        EXPECT_NE(asked.back().find("Range: bytes=" + std::to_string(r.resumed_from) + "-\r\n"),
                  std::string::npos)
            << asked.back();
    }
}

TEST(HttpSource, ConnectionRefusedAndBadHostsFailTheOpen)
{
    // A bound socket that never listens: connecting to its port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port, which getsockname then reports. The socket stays
    // open during the loop, so no other program can take the port and start listening on it.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/clip.avi";
    // Port 0 is turned down together with the empty host, before any connection is tried, so both
    // give the host name error.
    struct row {
        std::string url;
        int rv;
        const char* message;
    } rows[] = {
        {refused, SAL_ERR_SERVER_CONNECTION, "yelt_open: SAL_ERR_SERVER_CONNECTION\n"},
        {"http:///clip.avi", SAL_ERR_RESOLVING_HOSTNAME, "yelt_open: SAL_ERR_RESOLVING_HOSTNAME\n"},
        {"http://127.0.0.1:0/clip.avi", SAL_ERR_RESOLVING_HOSTNAME,
         "yelt_open: SAL_ERR_RESOLVING_HOSTNAME\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        SalSource* s = nullptr;
        testing::internal::CaptureStderr();
        int rv = SAL_Open(r.url.c_str(), &s, nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(r.message), std::string::npos);
        EXPECT_EQ(rv, r.rv);
        EXPECT_EQ(s, nullptr);
    }
    ::close(fd);
}

} // namespace
