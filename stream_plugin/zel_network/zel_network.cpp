// The socket layer (see zel_network.h) over the platform's BSD sockets: creating, binding,
// resolving and connecting; reads and receives that wait no longer than the record's
// time-out; sends; readiness and socket options; multicast membership.
#include "stream_plugin/zel_network/zel_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

// Atomic, so that one thread may change the level while another reads it in zel_net_init().
std::atomic<int> zel_net_loglevel{ZELLOG_NONE};

namespace {

// The gate in front of the calls that use a record's descriptor. zel_net_close() clears the whole
// state, so a closed record fails here just as a zeroed or null one does.
bool created(const zel_net_sock* s)
{
    return s && (s->state & ZEL_NET_CREATED);
}

// The result of a failed data operation, from the thread's last socket error.
int map_error(int code, bool sending)
{
    switch (code) {
    case WSAEWOULDBLOCK: return OV_WOULDBLOCK;
    case WSAEMSGSIZE: return OV_MSG_TOO_LARGE;
    case WSAEINTR:
    case WSAEFAULT:
    case WSAEINPROGRESS:
    case WSAENETDOWN:
    case WSAENETRESET:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT: return OV_ERROR;
    case WSAEACCES:
    case WSAENOBUFS:
    case WSAEHOSTUNREACH: return sending ? OV_ERROR : OV_INVALID_PARAMS;
    default: return OV_INVALID_PARAMS;
    }
}

// Reads the descriptor's flags first and changes just O_NONBLOCK, so other status flags survive.
// On failure the reason is left in errno, and the caller must turn it into the socket error.
int set_blocking_mode(SOCKET fd, bool nonblocking)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags);
}

// 1 ready, 0 timed out, -1 failed. ms -1 waits without limit.
int wait_for(SOCKET fd, short events, int ms)
{
    pollfd p{};
    p.fd = fd;
    p.events = events;
    for (;;) {
        const int n = poll(&p, 1, ms < 0 ? -1 : ms);
        // A signal that interrupts the wait is no socket error, so the poll is made again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            win_socket_set_error_from_errno();
            return -1;
        }
        return n > 0 ? 1 : 0;
    }
}

// One receive of a datagram or of stream bytes. For datagrams the true size is asked for,
// so that one larger than the room is told apart from one that fits.
ssize_t receive_once(zel_net_sock* s, uint8_t* buffer, int length, bool* too_large)
{
    *too_large = false;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // MSG_TRUNC makes recvfrom() return a datagram's full size even when the room is smaller. It
    // must stay off for streams, where on Linux it throws the bytes away instead of copying them.
    const int flags = s->type == ZEL_NET_DGRAM ? MSG_TRUNC : 0;
    ssize_t n = recvfrom(s->socket, buffer, static_cast<size_t>(length), flags,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        win_socket_set_error_from_errno();
        return n;
    }
    if (s->type == ZEL_NET_DGRAM) {
        // A datagram's sender replaces whatever remote held, and zel_net_recvfrom() reads it back
        // from there. For a stream the connected peer's address is left alone.
        s->remote = from;
        // With room for 1500 bytes and a datagram of 2000, n is 2000 while the buffer holds the
        // first 1500; the rest of that datagram is gone.
        if (n > length) {
            *too_large = true;
            WSASetLastError(WSAEMSGSIZE);
        }
    }
    return n;
}

// The cast to unsigned char is needed because isalpha() is undefined for negative values other
// than EOF, which a plain char above 127 can be.
bool has_letter(const char* text)
{
    for (const char* p = text; *p; ++p)
        if (isalpha(static_cast<unsigned char>(*p))) return true;
    return false;
}

} // namespace

void zel_net_set_loglevel(int level)
{
    zel_net_loglevel.store(level);
}

// Asks for version 2.2 and takes nothing else: the startup call may succeed with a different
// version in wVersion, so that field is compared as well.
int zel_net_init(void)
{
    if (zel_net_loglevel.load() >= ZELLOG_DEBUG)
        zel_log_debug("zel_network version: %s\n", ZEL_NET_VERSION);
    WSADATA data{};
    const uint16_t wanted = MAKEWORD(2, 2);
    if (WSAStartup(wanted, &data) != 0) return OV_ERROR;
    if (data.wVersion != wanted) {
        // The startup itself succeeded, so it has to be paired with a cleanup before failure is
        // reported.
        WSACleanup();
        return OV_ERROR;
    }
    return OV_OK;
}

// Fills a fresh record and opens its descriptor. The record is overwritten without looking at its
// old content, so one still open must go through zel_net_close() first or its descriptor is lost.
int zel_net_socket(zel_net_sock* s, int family, int type)
{
    if (!s || family != ZEL_NET_IPV4 || (type != ZEL_NET_STREAM && type != ZEL_NET_DGRAM))
        return OV_INVALID_PARAMS;
    // Zeroing comes before socket(), so after a failure the state is 0 and the later calls refuse
    // the record.
    memset(s, 0, sizeof(*s));
    const SOCKET fd = socket(AF_INET, type == ZEL_NET_STREAM ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd == INVALID_SOCKET) {
        win_socket_set_error_from_errno();
        return OV_ERROR;
    }
    s->socket = fd;
    s->state = ZEL_NET_CREATED;
    // Until zel_net_set_timeout() is called, receives wait without limit. The send time-out has no
    // setter and keeps this value.
    s->recv_timeout = -1;
    s->send_timeout = -1;
    s->family = family;
    s->type = type;
    return OV_OK;
}

// Marks the record closed even when close() reports an error. The descriptor must not be closed
// twice, since its number may by then belong to another file or socket.
int zel_net_close(zel_net_sock* s)
{
    if (!created(s)) return OV_INVALID_PARAMS;
    const int rv = close(s->socket);
    if (rv != 0) win_socket_set_error_from_errno();
    s->state = 0;
    s->socket = INVALID_SOCKET;
    return rv == 0 ? OV_OK : OV_ERROR;
}

// Fills the local address and binds to it. The address must be in dotted form, as no name lookup
// is made here; port 0 lets the system choose a port, and local keeps the 0.
int zel_net_bind(zel_net_sock* s, const char* address, uint16_t port)
{
    if (!created(s)) return OV_INVALID_PARAMS;
    memset(&s->local, 0, sizeof(s->local));
    s->local.sin_family = AF_INET;
    s->local.sin_port = htons(port);
    if (address) {
        if (inet_pton(AF_INET, address, &s->local.sin_addr) != 1) {
            WSASetLastError(WSAEINVAL);
            return OV_ERROR;
        }
    } else {
        s->local.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (bind(s->socket, reinterpret_cast<sockaddr*>(&s->local), sizeof(s->local)) != 0) {
        win_socket_set_error_from_errno();
        return OV_ERROR;
    }
    // Set after bind() has succeeded, so a failed bind leaves the state as it was, though local
    // has already been overwritten.
    s->state |= ZEL_NET_BOUND;
    return OV_OK;
}

// Turns a host and port into an IPv4 address by one of two paths, picked by whether the text holds
// a letter. The output is cleared and given its family and port before either path is tried, so a
// failed call still changes it.
int zel_net_resolve(const char* host, uint16_t port, int family, int type, sockaddr_in* out)
{
    if (!host || !out || family != ZEL_NET_IPV4) return OV_INVALID_PARAMS;
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (has_letter(host)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = type == ZEL_NET_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rv = getaddrinfo(host, nullptr, &hints, &found);
        if (rv != 0 || !found) {
            // A temporary lookup failure keeps its own code, so that a caller can tell that trying
            // again may help; the other failures become host not found.
            WSASetLastError(rv == EAI_AGAIN ? WSATRY_AGAIN : WSAHOST_NOT_FOUND);
            if (found) freeaddrinfo(found);
            return OV_ERROR;
        }
        // Takes the address of the first result alone; the port was set above, since getaddrinfo()
        // is given no service. The copy must be made before the list is freed.
        out->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
        return OV_OK;
    }
    if (inet_pton(AF_INET, host, &out->sin_addr) != 1) {
        // A malformed dotted address gives OV_INVALID_PARAMS, while a name that can't be found
        // gives OV_ERROR.
        WSASetLastError(WSAEINVAL);
        return OV_INVALID_PARAMS;
    }
    return OV_OK;
}

// Resolves the host straight into the record's remote address and connects to it. For a datagram
// socket no packets are exchanged: connect() just fixes the peer, after which zel_net_read() and
// zel_net_send() accept the record.
int zel_net_connect(zel_net_sock* s, const char* host, uint16_t port)
{
    if (!created(s) || !host) return OV_INVALID_PARAMS;
    const int rv = zel_net_resolve(host, port, s->family, s->type, &s->remote);
    // The resolver's result is passed on unchanged, so a caller can still tell a malformed address
    // from a failed lookup.
    if (rv != OV_OK) return rv;
    for (;;) {
        if (connect(s->socket, reinterpret_cast<sockaddr*>(&s->remote), sizeof(s->remote)) == 0)
            break;
        if (errno == EINTR) continue;
        win_socket_set_error_from_errno();
        return OV_ERROR;
    }
    s->state |= ZEL_NET_CONNECTED;
    return OV_OK;
}

// Works in one of two ways. With time-out 0 it makes a single non-blocking receive; otherwise it
// waits for readiness and then collects what is already there, up to the length. It needs the
// connected state, which zel_net_connect() and zel_net_open_multicast() set.
int zel_net_read(zel_net_sock* s, uint8_t* buffer, int length, int* count)
{
    if (!created(s) || !(s->state & ZEL_NET_CONNECTED) || !buffer || length < 1 || !count)
        return OV_INVALID_PARAMS;
    *count = 0;
    bool too_large = false;
    // The descriptor is made non-blocking just for this one receive and put back afterwards, so
    // that sends and later reads find it blocking.
    if (s->recv_timeout == 0) {
        if (set_blocking_mode(s->socket, true) != 0) {
            win_socket_set_error_from_errno();
            return OV_ERROR;
        }
        const ssize_t n = receive_once(s, buffer, length, &too_large);
        // The error is saved before the mode is put back and stored again after, so that the
        // caller sees the receive's error and not one left by the switch.
        const int err = WSAGetLastError();
        const int restored = set_blocking_mode(s->socket, false);
        WSASetLastError(err);
        if (restored != 0) return OV_ERROR;
        // Nothing waiting arrives here as WSAEWOULDBLOCK and becomes OV_WOULDBLOCK. The end of a
        // stream is not negative: it passes as OV_OK with a count of 0.
        if (n < 0) return map_error(err, false);
        *count = static_cast<int>(n);
        return OV_OK;
    }
    const int ready = wait_for(s->socket, POLLIN, s->recv_timeout);
    if (ready < 0) return OV_ERROR;
    if (ready == 0) return OV_TIMEDOUT;
    int waiting = 0;
    // The amount is asked once, before the loop, as the limit of what may be read without
    // blocking. If the query fails, 0 makes the loop stop after one receive, which the poll has
    // already shown to be ready.
    if (ioctl(s->socket, FIONREAD, &waiting) != 0) waiting = 0;
    ssize_t last = 0;
    int got = 0;
    // Goes on while a receive brings bytes, room is left and fewer than the waiting bytes have
    // been taken. With 3000 waiting and a length of 4096 it stops at 3000; another receive could
    // block, as the descriptor is in blocking mode.
    do {
        last = receive_once(s, buffer + got, length - got, &too_large);
        if (last > 0) got += static_cast<int>(last);
    } while (last > 0 && got < length && got < waiting);
    *count = got;
    // Judged by the last receive: 0 bytes, the orderly end of a stream, gives OV_ERROR on this
    // path. The count is stored first, so bytes from earlier rounds are still reported.
    return last > 0 ? OV_OK : OV_ERROR;
}

// Receives one datagram and tells who sent it. Unlike zel_net_read() it needs no connected state
// and makes one receive in either mode, so datagrams are never joined together.
int zel_net_recvfrom(zel_net_sock* s, uint8_t* buffer, int length, int* count, sockaddr_in* sender)
{
    if (!created(s) || !buffer || length < 1 || !count) return OV_INVALID_PARAMS;
    *count = 0;
    bool too_large = false;
    ssize_t n;
    int err;
    if (s->recv_timeout == 0) {
        if (set_blocking_mode(s->socket, true) != 0) {
            win_socket_set_error_from_errno();
            return OV_ERROR;
        }
        n = receive_once(s, buffer, length, &too_large);
        err = WSAGetLastError();
        const int restored = set_blocking_mode(s->socket, false);
        WSASetLastError(err);
        if (restored != 0) return OV_ERROR;
    } else {
        const int ready = wait_for(s->socket, POLLIN, s->recv_timeout);
        if (ready < 0) return OV_ERROR;
        if (ready == 0) return OV_TIMEDOUT;
        n = receive_once(s, buffer, length, &too_large);
        err = WSAGetLastError();
    }
    if (n < 0) return map_error(err, false);
    // receive_once() has just stored this datagram's sender in remote. It is handed out before the
    // size check, so the sender is known for a datagram that was too large as well.
    if (sender) *sender = s->remote;
    // The count stays 0, although the buffer holds the start of the datagram.
    if (too_large) return OV_MSG_TOO_LARGE;
    *count = static_cast<int>(n);
    return OV_OK;
}

namespace {

// Shared by zel_net_send(), which passes no destination, and zel_net_sendto(). One call makes one
// send, and a stream may take fewer bytes than offered, so the caller has to go on from the count.
int send_common(zel_net_sock* s, const uint8_t* data, int length, int* count,
                const sockaddr_in* destination)
{
    *count = 0;
    // Without this flag a send on a stream whose peer has gone raises SIGPIPE, which ends the
    // process by default; with it the send fails with an error code.
    const int flags = MSG_NOSIGNAL;
    auto do_send = [&]() -> ssize_t {
        if (destination)
            return sendto(s->socket, data, static_cast<size_t>(length), flags,
                          reinterpret_cast<const sockaddr*>(destination), sizeof(*destination));
        return send(s->socket, data, static_cast<size_t>(length), flags);
    };
    if (s->send_timeout == 0) {
        if (set_blocking_mode(s->socket, true) != 0) {
            win_socket_set_error_from_errno();
            return OV_ERROR;
        }
        const ssize_t n = do_send();
        // errno must be turned into the socket error at once, because the mode switch on the next
        // line can overwrite it. A successful send leaves 0 as the last error.
        const int err = n < 0 ? win_socket_set_error_from_errno() : 0;
        const int restored = set_blocking_mode(s->socket, false);
        WSASetLastError(err);
        if (restored != 0) return OV_ERROR;
        if (n < 0) return map_error(err, true);
        *count = static_cast<int>(n);
        return OV_OK;
    }
    // With the time-out of -1 set at creation this waits until the socket can take data.
    const int ready = wait_for(s->socket, POLLOUT, s->send_timeout);
    if (ready < 0) return OV_ERROR;
    if (ready == 0) return destination ? OV_TIMEDOUT : OV_OK;
    const ssize_t n = do_send();
    if (n < 0) {
        win_socket_set_error_from_errno();
        return OV_ERROR;
    }
    *count = static_cast<int>(n);
    return OV_OK;
}

} // namespace

int zel_net_send(zel_net_sock* s, const uint8_t* data, int length, int* count)
{
    if (!created(s) || !(s->state & ZEL_NET_CONNECTED) || !data || length < 1 || !count)
        return OV_INVALID_PARAMS;
    return send_common(s, data, length, count, nullptr);
}

int zel_net_sendto(zel_net_sock* s, const uint8_t* data, int length, int* count,
                   const sockaddr_in* destination)
{
    if (!created(s) || !data || length < 1 || !count || !destination) return OV_INVALID_PARAMS;
    return send_common(s, data, length, count, destination);
}

// A poll with no wait. Hang-up and error count as readable because a read would return at once
// with the end or the error; a failed poll counts as not readable.
int zel_net_readable(zel_net_sock* s)
{
    if (!created(s)) return 0;
    pollfd p{};
    p.fd = s->socket;
    p.events = POLLIN;
    const int n = poll(&p, 1, 0);
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

int zel_net_peer_closed(zel_net_sock* s)
{
    if (!created(s) || !(s->state & ZEL_NET_CONNECTED)) return 0;
    // The end is told by the socket itself: bytes the peer wrote before it closed wait
    // unread in front of the end, so a peek at the next byte would find them and miss it.
    pollfd p{};
    p.fd = s->socket;
    // POLLRDHUP reports that the peer has shut down its sending side, whatever still waits unread.
    // POLLHUP and POLLERR need not be asked for, as poll() reports them anyway.
    p.events = POLLRDHUP;
    const int n = poll(&p, 1, 0);
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
}

// For a stream the result is all the unread bytes; for a datagram socket on Linux it is the size
// of the next datagram. A result of 0 is ambiguous without the error pointer, since a failed query
// returns 0 too.
int zel_net_amount_readable(zel_net_sock* s, int* error)
{
    if (error) *error = 0;
    if (!created(s)) return 0;
    int waiting = 0;
    if (ioctl(s->socket, FIONREAD, &waiting) != 0) {
        win_socket_set_error_from_errno();
        if (error) *error = -1;
        return 0;
    }
    return waiting;
}

// Stored in the record alone; no socket option is set. It takes effect at the next read or
// receive, and any negative value waits without limit.
int zel_net_set_timeout(zel_net_sock* s, int ms)
{
    if (!created(s)) return OV_INVALID_PARAMS;
    s->recv_timeout = ms;
    return OV_OK;
}

const char* zel_net_error_name(int* code)
{
    const int err = WSAGetLastError();
    if (code) *code = err;
    // Only codes within these ranges are looked up; others, including 0, get "No error". The code
    // itself is still handed out through the pointer, so an unnamed error can be told from none.
    const bool named = (err >= WSAEWOULDBLOCK && err <= WSAEREMOTE) ||
                       (err >= WSASYSNOTREADY && err <= WSANOTINITIALISED) ||
                       (err >= WSAEDISCON && err <= WSAEREFUSED) || err == WSAHOST_NOT_FOUND;
    const char* name = named ? win_socket_error_text(err) : nullptr;
    return name ? name : "No error";
}

// One entry for both directions: a nonzero set writes the option from value, 0 reads it into
// value. The length getsockopt() hands back is not passed on, so callers should give the option's
// exact size.
int zel_net_sockopt(zel_net_sock* s, int set, int level, int option, void* value, int length)
{
    if (!created(s) || !value || length < 1) return OV_INVALID_PARAMS;
    int rv;
    if (set) {
        rv = setsockopt(s->socket, level, option, value, static_cast<socklen_t>(length));
    } else {
        socklen_t len = static_cast<socklen_t>(length);
        rv = getsockopt(s->socket, level, option, value, &len);
    }
    if (rv != 0) {
        win_socket_set_error_from_errno();
        return OV_ERROR;
    }
    return OV_OK;
}

// The same int is input when setting and output when reading. On Linux the kernel doubles the size
// it is given, so reading it back normally shows a larger number.
int zel_net_rcvbuf(zel_net_sock* s, int set, int* size)
{
    if (!size) return OV_INVALID_PARAMS;
    return zel_net_sockopt(s, set, SOL_SOCKET, SO_RCVBUF, size, sizeof(*size));
}

int zel_net_reuseaddr(zel_net_sock* s, int set, int* flag)
{
    if (!flag) return OV_INVALID_PARAMS;
    return zel_net_sockopt(s, set, SOL_SOCKET, SO_REUSEADDR, flag, sizeof(*flag));
}

// Joins a group on an existing datagram socket and rewrites both of the record's addresses: remote
// becomes the group, local the interface. It neither binds nor sets the connected bit;
// zel_net_open_multicast() does both around it.
int zel_net_join_multicast(zel_net_sock* s, const char* interface_address, const char* group)
{
    if (!created(s) || s->type != ZEL_NET_DGRAM || !group) return OV_INVALID_PARAMS;
    int on = 1;
    int rv = zel_net_reuseaddr(s, 1, &on);
    if (rv != OV_OK) return rv;
    // The port, already in network order, is saved before remote is cleared and then put back, so
    // the group keeps the port the caller had stored there.
    const uint16_t port = s->remote.sin_port;
    memset(&s->local, 0, sizeof(s->local));
    memset(&s->remote, 0, sizeof(s->remote));
    s->remote.sin_family = AF_INET;
    s->remote.sin_port = port;
    s->local.sin_family = AF_INET;
    ip_mreq mreq{};
    // The group must be a dotted address here; names are resolved earlier, in
    // zel_net_open_multicast().
    if (inet_pton(AF_INET, group, &mreq.imr_multiaddr) != 1) {
        WSASetLastError(WSAEINVAL);
        return OV_INVALID_PARAMS;
    }
    s->remote.sin_addr = mreq.imr_multiaddr;
    if (interface_address) {
        if (inet_pton(AF_INET, interface_address, &mreq.imr_interface) != 1) {
            WSASetLastError(WSAEINVAL);
            return OV_INVALID_PARAMS;
        }
    } else {
        // INADDR_ANY leaves the choice of interface to the system.
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    }
    s->local.sin_addr = mreq.imr_interface;
    return zel_net_sockopt(s, 1, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
}

// The full path to a receiving multicast socket: resolve the group, allow address reuse, bind to
// the port, join, and mark the record connected. A failure part way does not close the socket, so
// the caller still has to.
int zel_net_open_multicast(zel_net_sock* s, const char* group, uint16_t port)
{
    if (!created(s) || s->type != ZEL_NET_DGRAM || !group) return OV_INVALID_PARAMS;
    sockaddr_in resolved{};
    int rv = zel_net_resolve(group, port, s->family, s->type, &resolved);
    if (rv != OV_OK) return rv;
    // Must be set before the join, which takes the group's port from remote.
    s->remote = resolved;
    // Reuse must be on before the bind so that several receivers can share the group's port.
    int on = 1;
    if (zel_net_reuseaddr(s, 1, &on) != OV_OK) return OV_ERROR;
    // Bound to any address rather than to the group; it is the join that makes the group's packets
    // arrive.
    if (zel_net_bind(s, nullptr, port) != OV_OK) return OV_ERROR;
    char text[INET_ADDRSTRLEN] = {0};
    // The join takes text, so the resolved address is written back in dotted form. This is what
    // lets the group be given as a name.
    inet_ntop(AF_INET, &resolved.sin_addr, text, sizeof(text));
    if (zel_net_join_multicast(s, nullptr, text) != OV_OK) return OV_ERROR;
    // The join cleared local along with its port, so the bound port is stored again.
    s->local.sin_port = htons(port);
    // No connect() was made; the bit is what lets zel_net_read() accept this record.
    s->state |= ZEL_NET_CONNECTED;
    return OV_OK;
}

// Changes the descriptor and not the record. A read, receive or send with time-out 0 sets the
// descriptor back to blocking when it is done, so the mode chosen here lasts only until then.
int zel_net_set_nonblocking(zel_net_sock* s, int on)
{
    if (!created(s)) return OV_INVALID_PARAMS;
    if (set_blocking_mode(s->socket, on != 0) != 0) {
        win_socket_set_error_from_errno();
        return OV_ERROR;
    }
    return OV_OK;
}
