/*
 * Runs the socket layer against real loopback sockets and checks its result codes, byte counts,
 * state bits and last-error names. Datagram tests bind to a port the system picks, read it back
 * and send to it; stream tests join a client made through the layer to a raw server descriptor
 * that the test writes to, shuts or resets. The receive timeout selects the kind of read: 0 polls,
 * other values wait. Since delivery is asynchronous, tests wait for readiness before they poll.
 * The last error and the forced version outlive a single call, so tests that change them put them
 * back.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stream_plugin/zel_network/zel_network.h"
#include "zel_util/zel_result.h"

namespace {

// Needs a bound socket, since the system picks the port at bind time. The address starts zeroed,
// so a failed lookup yields port 0.
uint16_t local_port(const zel_net_sock& s)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s.socket, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Waits, with a generous bound, until the socket has something to read.
bool wait_readable(const zel_net_sock& s)
{
    pollfd p{};
    p.fd = s.socket;
    p.events = POLLIN;
    // poll also returns 1 for an error or hang-up on the descriptor, so true means that a read
    // will not block, not that data exists.
    return poll(&p, 1, 10000) == 1;
}

// Polling reads must not leave O_NONBLOCK behind, or a later waiting read on the same socket would
// return at once.
bool is_nonblocking(const zel_net_sock& s)
{
    return (fcntl(s.socket, F_GETFL, 0) & O_NONBLOCK) != 0;
}

// A datagram socket bound to an OS-chosen loopback port.
void open_udp(zel_net_sock* s)
{
    // A failed ASSERT returns from this helper only; the calling test carries on and fails at its
    // own later checks.
    ASSERT_EQ(zel_net_socket(s, ZEL_NET_IPV4, ZEL_NET_DGRAM), OV_OK);
    ASSERT_EQ(zel_net_bind(s, "127.0.0.1", 0), OV_OK);
}

// Sends from a fresh, unbound socket, so the system picks the source port. Closing it afterwards
// does not recall the datagram.
void send_datagram(uint16_t port, size_t size)
{
    zel_net_sock out;
    ASSERT_EQ(zel_net_socket(&out, ZEL_NET_IPV4, ZEL_NET_DGRAM), OV_OK);
    sockaddr_in to{};
    ASSERT_EQ(zel_net_resolve("127.0.0.1", port, ZEL_NET_IPV4, ZEL_NET_DGRAM, &to), OV_OK);
    std::vector<uint8_t> bytes(size, 0x5a);
    int sent = 0;
    ASSERT_EQ(zel_net_sendto(&out, bytes.data(), static_cast<int>(bytes.size()), &sent, &to),
              OV_OK);
    EXPECT_EQ(sent, static_cast<int>(size));
    zel_net_close(&out);
}

// A connected pair on loopback: the client through the layer, the server end a raw fd.
struct tcp_pair {
    zel_net_sock client{};
    int listener = -1;
    int server = -1;

    void open()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 here, so the system assigns a free port; getsockname then fills it
        // in for the client to use.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        ASSERT_EQ(zel_net_socket(&client, ZEL_NET_IPV4, ZEL_NET_STREAM), OV_OK);
        // Connecting before accept works in a single thread because the kernel completes the
        // handshake into the listen backlog.
        ASSERT_EQ(zel_net_connect(&client, "127.0.0.1", ntohs(a.sin_port)), OV_OK);
        server = accept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
    }
    void write_server(const std::string& text)
    {
        ASSERT_EQ(write(server, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Copes with a pair that was only partly opened. A test that closes the server end itself must
    // set it to -1, or the descriptor would be closed twice, perhaps after being reused.
    ~tcp_pair()
    {
        if (client.state) zel_net_close(&client);
        if (server >= 0) close(server);
        if (listener >= 0) close(listener);
    }
};

TEST(ZelNetResolve, DottedTextsAndNames)
{
    struct row {
        const char* host;
        int rv;
        const char* address; // expected dotted result when rv is OV_OK
    } rows[] = {
        {"127.0.0.1", OV_OK, "127.0.0.1"},         {"10.1.2.3", OV_OK, "10.1.2.3"},
        {"localhost", OV_OK, "127.0.0.1"},         {"127.0.0.256", OV_INVALID_PARAMS, nullptr},
        {"300.1.1.1", OV_INVALID_PARAMS, nullptr}, {"1.2.3", OV_INVALID_PARAMS, nullptr},
        {"", OV_INVALID_PARAMS, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host);
        sockaddr_in out{};
        EXPECT_EQ(zel_net_resolve(r.host, 554, ZEL_NET_IPV4, ZEL_NET_STREAM, &out), r.rv);
        if (r.rv == OV_OK) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &out.sin_addr, text, sizeof(text));
            EXPECT_STREQ(text, r.address);
            EXPECT_EQ(ntohs(out.sin_port), 554);
        }
    }
    sockaddr_in out{};
    // The host is valid here, so the refusal comes from the address family alone.
    EXPECT_EQ(zel_net_resolve("127.0.0.1", 1, 1, ZEL_NET_STREAM, &out), OV_INVALID_PARAMS);
}

TEST(ZelNetDatagram, PollingReadWithNoDataWouldBlockAndLeavesTheSocketBlocking)
{
    zel_net_sock s;
    open_udp(&s);
    ASSERT_EQ(zel_net_set_timeout(&s, 0), OV_OK);
    uint8_t buf[64];
    // Starts at -1 so that the 0 expected below must have been stored by the call.
    int count = -1;
    EXPECT_EQ(zel_net_recvfrom(&s, buf, sizeof(buf), &count, nullptr), OV_WOULDBLOCK);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(is_nonblocking(s));
    EXPECT_STREQ(zel_net_error_name(nullptr), "WSAEWOULDBLOCK");
    EXPECT_EQ(zel_net_close(&s), OV_OK);
}

TEST(ZelNetDatagram, DatagramLargerThanTheRoomIsTooLarge)
{
    // Covers the polling read and the waiting read, which must report an oversized datagram alike.
    for (int timeout : {0, 5000}) {
        SCOPED_TRACE(timeout);
        zel_net_sock s;
        open_udp(&s);
        zel_net_set_timeout(&s, timeout);
        const uint16_t port = local_port(s);
        send_datagram(port, 2000);
        send_datagram(port, 700);
        std::vector<uint8_t> buf(1500);
        int count = -1;
        sockaddr_in sender{};
        ASSERT_TRUE(wait_readable(s));
        // A datagram socket drops whatever does not fit, so the 500 bytes left over from the 2000
        // do not turn up in the next read.
        EXPECT_EQ(zel_net_recvfrom(&s, buf.data(), 1500, &count, &sender), OV_MSG_TOO_LARGE);
        // The next datagram is read whole, and its sender is known.
        ASSERT_TRUE(wait_readable(s));
        EXPECT_EQ(zel_net_recvfrom(&s, buf.data(), 1500, &count, &sender), OV_OK);
        EXPECT_EQ(count, 700);
        EXPECT_EQ(ntohl(sender.sin_addr.s_addr), INADDR_LOOPBACK);
        // The record remembers the last sender too, besides filling the caller's address.
        EXPECT_EQ(s.remote.sin_addr.s_addr, sender.sin_addr.s_addr);
        zel_net_close(&s);
    }
}

TEST(ZelNetDatagram, WaitingReadTimesOut)
{
    zel_net_sock s;
    open_udp(&s);
    zel_net_set_timeout(&s, 20);
    uint8_t buf[16];
    int count = -1;
    // A read that waited reports a timeout, unlike the polling read, which reports that it would
    // block.
    EXPECT_EQ(zel_net_recvfrom(&s, buf, sizeof(buf), &count, nullptr), OV_TIMEDOUT);
    zel_net_close(&s);
}

TEST(ZelNetStream, RefusedConnectionIsNamed)
{
    // A port that is bound but not listening refuses connections.
    zel_net_sock holder;
    ASSERT_EQ(zel_net_socket(&holder, ZEL_NET_IPV4, ZEL_NET_STREAM), OV_OK);
    ASSERT_EQ(zel_net_bind(&holder, "127.0.0.1", 0), OV_OK);
    zel_net_sock s;
    ASSERT_EQ(zel_net_socket(&s, ZEL_NET_IPV4, ZEL_NET_STREAM), OV_OK);
    // The holder keeps the port taken for the whole test, so no other program can start listening
    // on it.
    EXPECT_EQ(zel_net_connect(&s, "127.0.0.1", local_port(holder)), OV_ERROR);
    int code = 0;
    // The name comes from the last error, so it is read before any other socket call can replace
    // it.
    EXPECT_STREQ(zel_net_error_name(&code), "WSAECONNREFUSED");
    EXPECT_EQ(code, WSAECONNREFUSED);
    EXPECT_EQ(s.state & ZEL_NET_CONNECTED, 0u);
    zel_net_close(&s);
    zel_net_close(&holder);
}

TEST(ZelNetStream, ReadsWhatIsWaitingAndSeesTheEndOfTheConnection)
{
    tcp_pair p;
    p.open();
    p.write_server("RTSP/1.0 200 OK\r\n");
    uint8_t buf[256];
    int count = 0;
    // The waiting form returns what arrived without waiting for the whole length.
    EXPECT_EQ(zel_net_read(&p.client, buf, sizeof(buf), &count), OV_OK);
    std::string got(reinterpret_cast<char*>(buf), count);
    // TCP may deliver the 17 bytes in pieces, so reads are joined until the full line is there. A
    // new record waits without limit, so these reads do not need a poll first.
    while (got.size() < 17) {
        ASSERT_EQ(zel_net_read(&p.client, buf, sizeof(buf), &count), OV_OK);
        got.append(reinterpret_cast<char*>(buf), count);
    }
    EXPECT_EQ(got, "RTSP/1.0 200 OK\r\n");
    EXPECT_EQ(zel_net_readable(&p.client), 0);
    EXPECT_EQ(zel_net_amount_readable(&p.client, nullptr), 0);

    // Polling form with nothing waiting.
    zel_net_set_timeout(&p.client, 0);
    EXPECT_EQ(zel_net_read(&p.client, buf, sizeof(buf), &count), OV_WOULDBLOCK);
    EXPECT_FALSE(is_nonblocking(p.client));

    close(p.server);
    // Keeps the destructor from closing the descriptor a second time.
    p.server = -1;
    // A bounded wait: if the end of the connection went unnoticed, the read would time out and
    // fail the check instead of hanging.
    zel_net_set_timeout(&p.client, 10000);
    // The end of the connection is an error for the waiting form, and reads as readable
    // with nothing waiting.
    EXPECT_EQ(zel_net_read(&p.client, buf, 1, &count), OV_ERROR);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(zel_net_readable(&p.client), 1);
    EXPECT_EQ(zel_net_amount_readable(&p.client, nullptr), 0);
    // The polling form reports it as a read of 0 bytes.
    zel_net_set_timeout(&p.client, 0);
    // Callers that poll must therefore treat OV_OK with a count of 0 as the end of the stream,
    // while nothing waiting on a live connection is OV_WOULDBLOCK.
    EXPECT_EQ(zel_net_read(&p.client, buf, 1, &count), OV_OK);
    EXPECT_EQ(count, 0);
}

// What the peer did to the connection, and whether the layer says it has closed. Bytes it
// wrote before stay waiting: the look reads nothing.
TEST(ZelNetStream, PeerClosedSeesTheEndBehindUnreadBytes)
{
    enum class end { none, close, half_close, reset };
    const struct {
        const char* name;
        const char* written;
        end how;
        int closed;
    } cases[] = {
        {"alive, nothing waiting", "", end::none, 0},
        {"alive, a reply waiting", "RTSP/1.0 200 OK\r\n", end::none, 0},
        {"closed, nothing waiting", "", end::close, 1},
        {"closed behind unread bytes", "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n", end::close, 1},
        {"sending side shut behind unread bytes", "x", end::half_close, 1},
        {"reset behind unread bytes", "xyz", end::reset, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_pair p;
        p.open();
        const size_t n = strlen(c.written);
        if (n) p.write_server(c.written);
        if (c.how == end::half_close) {
            // Only the server's sending side ends; its descriptor stays open, yet the client
            // already counts the peer as closed.
            shutdown(p.server, SHUT_WR);
        } else if (c.how != end::none) {
            if (c.how == end::reset) {
                // Lingering switched on with a time of 0 makes close send a reset instead of the
                // normal end of stream.
                linger l{1, 0};
                setsockopt(p.server, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            }
            close(p.server);
            p.server = -1;
        }
        // Until what the peer did has arrived, with a generous bound.
        pollfd w{};
        w.fd = p.client.socket;
        // POLLIN would already fire on the unread bytes, so the closing cases wait for POLLRDHUP,
        // which signals the peer's end itself.
        w.events = c.how == end::none ? POLLIN : POLLRDHUP;
        // A live peer that wrote nothing gives no event, and polling for one would only use up the
        // whole ten seconds.
        if (n || c.how != end::none) {
            ASSERT_EQ(poll(&w, 1, 10000), 1);
        }
        // POLLIN reports the first byte, so a live connection is polled until the whole text has
        // arrived.
        while (c.how == end::none && zel_net_amount_readable(&p.client, nullptr) < int(n)) {
            ASSERT_EQ(poll(&w, 1, 10000), 1);
        }
        EXPECT_EQ(zel_net_peer_closed(&p.client), c.closed);
        // The end of a stream arrives after the data before it, so once it is seen all n bytes
        // must be waiting, and the check above must not have consumed them. After a reset the
        // count is left open.
        if (c.how != end::reset) {
            EXPECT_EQ(zel_net_amount_readable(&p.client, nullptr), static_cast<int>(n));
        }
    }
    // A record that was never created counts as not closed, so 0 alone does not prove a live
    // connection.
    zel_net_sock never{};
    EXPECT_EQ(zel_net_peer_closed(&never), 0);
}

TEST(ZelNetStream, SendCountsTheBytes)
{
    tcp_pair p;
    p.open();
    const char text[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    int count = 0;
    EXPECT_EQ(
        zel_net_send(&p.client, reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1, &count),
        OV_OK);
    EXPECT_EQ(count, static_cast<int>(sizeof(text) - 1));
    char buf[64] = {0};
    size_t got = 0;
    while (got < sizeof(text) - 1) {
        // Leaves the last byte of the zeroed buffer alone, so the text stays terminated for the
        // string comparison.
        ssize_t n = read(p.server, buf + got, sizeof(buf) - 1 - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_STREQ(buf, text);
}

TEST(ZelNetRecord, StatesAndBadArguments)
{
    // A zeroed state is what marks a record as not created, and the calls below must refuse it
    // before using its descriptor.
    zel_net_sock s{};
    uint8_t buf[4];
    int count = 0;
    int value = 0;
    // Nothing works on a record that was not created.
    EXPECT_EQ(zel_net_close(&s), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_bind(&s, nullptr, 0), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_set_timeout(&s, 0), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_read(&s, buf, 4, &count), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_amount_readable(&s, &value), 0);
    EXPECT_EQ(zel_net_readable(&s), 0);
    EXPECT_EQ(zel_net_socket(nullptr, ZEL_NET_IPV4, ZEL_NET_STREAM), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_socket(&s, 2, ZEL_NET_STREAM), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_socket(&s, ZEL_NET_IPV4, 3), OV_INVALID_PARAMS);

    ASSERT_EQ(zel_net_socket(&s, ZEL_NET_IPV4, ZEL_NET_STREAM), OV_OK);
    // Equality, not a bit test: a new socket is neither bound nor connected.
    EXPECT_EQ(s.state, static_cast<uint32_t>(ZEL_NET_CREATED));
    EXPECT_EQ(s.recv_timeout, -1);
    EXPECT_EQ(s.send_timeout, -1);
    // Reading and sending need a connection; lengths below 1 are refused.
    EXPECT_EQ(zel_net_read(&s, buf, 4, &count), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_send(&s, buf, 4, &count), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_recvfrom(&s, buf, 0, &count, nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(zel_net_recvfrom(&s, nullptr, 4, &count, nullptr), OV_INVALID_PARAMS);
    ASSERT_EQ(zel_net_bind(&s, "127.0.0.1", 0), OV_OK);
    EXPECT_EQ(s.state, static_cast<uint32_t>(ZEL_NET_CREATED | ZEL_NET_BOUND));
    value = 65536;
    // The second argument picks the direction: 1 sets the option from value, 0 reads it back into
    // value.
    EXPECT_EQ(zel_net_rcvbuf(&s, 1, &value), OV_OK);
    value = 0;
    EXPECT_EQ(zel_net_rcvbuf(&s, 0, &value), OV_OK);
    // The kernel may grant more than was asked, and Linux reports double the requested size, so
    // only a lower bound is checked.
    EXPECT_GE(value, 65536);
    value = 1;
    EXPECT_EQ(zel_net_reuseaddr(&s, 1, &value), OV_OK);
    value = 0;
    EXPECT_EQ(zel_net_reuseaddr(&s, 0, &value), OV_OK);
    // A switched-on option may be reported as any nonzero number, so the test does not insist on
    // 1.
    EXPECT_NE(value, 0);
    EXPECT_EQ(zel_net_close(&s), OV_OK);
    // Closing clears the state, which is why the second close is refused rather than reaching a
    // descriptor that may belong to someone else by then.
    EXPECT_EQ(s.state, 0u);
    EXPECT_EQ(zel_net_close(&s), OV_INVALID_PARAMS);
}

TEST(ZelNetErrors, NamesOfTheLastError)
{
    // The unnamed codes sit next to named ones: 10072 follows WSAEREMOTE, and WSATRY_AGAIN follows
    // WSAHOST_NOT_FOUND. They read as "No error", yet the number itself is still handed back, so
    // callers should test the code and not the text.
    struct row {
        int code;
        const char* name;
    } rows[] = {
        {0, "No error"},
        {WSAEINTR, "No error"}, // below the named range
        {WSAEWOULDBLOCK, "WSAEWOULDBLOCK"},
        {WSAEREMOTE, "WSAEREMOTE"},
        {WSASYSNOTREADY, "WSASYSNOTREADY"},
        {WSANOTINITIALISED, "WSANOTINITIALISED"},
        {WSAEDISCON, "WSAEDISCON"},
        {WSAEREFUSED, "WSAEREFUSED"},
        {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND"},
        {WSATRY_AGAIN, "No error"},
        {10072, "No error"},
    };
    for (const row& r : rows) {
        WSASetLastError(r.code);
        int code = -1;
        EXPECT_STREQ(zel_net_error_name(&code), r.name) << r.code;
        EXPECT_EQ(code, r.code);
    }
    // The last error outlasts this test, so it is cleared for whatever runs next.
    WSASetLastError(0);
}

TEST(ZelNetInit, RefusesAVersionOtherThanTwoTwo)
{
    EXPECT_EQ(zel_net_init(), OV_OK);
    win_socket_force_granted_version(MAKEWORD(1, 1));
    EXPECT_EQ(zel_net_init(), OV_ERROR);
    // Lifts the forced version; otherwise later calls in this process would go on failing, as the
    // last check shows.
    win_socket_force_granted_version(0);
    EXPECT_EQ(zel_net_init(), OV_OK);
}

TEST(ZelNetMulticast, OpeningAGroupBindsItsPortAndJoins)
{
    zel_net_sock s;
    ASSERT_EQ(zel_net_socket(&s, ZEL_NET_IPV4, ZEL_NET_DGRAM), OV_OK);
    // Find a free port first, since the group's port is given, not chosen.
    zel_net_sock probe;
    open_udp(&probe);
    const uint16_t port = local_port(probe);
    // The probe has to release the port before the group can bind it.
    zel_net_close(&probe);
    const int rv = zel_net_open_multicast(&s, "239.1.2.3", port);
    // A machine without multicast routing fails with WSAEINVAL, which says nothing about the
    // layer, so the test is skipped. Other failures still count.
    if (rv != OV_OK && WSAGetLastError() == WSAEINVAL) {
        zel_net_close(&s);
        GTEST_SKIP() << "no multicast route on this machine";
    }
    ASSERT_EQ(rv, OV_OK) << zel_net_error_name(nullptr);
    // Joining marks a datagram socket as connected and stores the group as its remote address,
    // although no handshake takes place.
    EXPECT_EQ(s.state & ZEL_NET_CONNECTED, static_cast<uint32_t>(ZEL_NET_CONNECTED));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s.remote.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, "239.1.2.3");
    EXPECT_EQ(local_port(s), port);
    zel_net_close(&s);
    // A stream socket cannot join.
    ASSERT_EQ(zel_net_socket(&s, ZEL_NET_IPV4, ZEL_NET_STREAM), OV_OK);
    // Multicast exists only for datagrams, so the socket type alone is enough for a refusal; the
    // group address is the one used above.
    EXPECT_EQ(zel_net_join_multicast(&s, nullptr, "239.1.2.3"), OV_INVALID_PARAMS);
    zel_net_close(&s);
}

} // namespace
