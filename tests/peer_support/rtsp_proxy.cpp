/*
 * Relays RTSP over loopback TCP between clients and one server port, with hooks per connection
 * that can watch, replace or end the traffic. An accept thread pairs each client with its own
 * server connection and starts two workers, one per direction. Client bytes are forwarded as they
 * arrive, while server bytes are first cut into whole interleaved frames and replies. A worker
 * that ends shuts down both sockets, which wakes the other one. The descriptors of a relayed
 * connection stay open until the destructor has joined the threads.
 */
#include "tests/peer_support/rtsp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace peer_support {

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would kill the process.
bool send_all(int fd, const void* bytes, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Both workers share ownership, so it lives until the later one finishes. The hooks maker is given
// the address of link, so a connection must not be copied or moved afterwards.
struct rtsp_proxy::connection {
    proxy_link link;
    proxy_hooks hooks;
};

rtsp_proxy::rtsp_proxy(uint16_t server_port, hooks_maker make_hooks)
    : server_port_(server_port), make_hooks_(std::move(make_hooks))
{
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    socklen_t len = sizeof a;
    // The bind asked for port 0, so the system picked a free one; this reads back which.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

rtsp_proxy::~rtsp_proxy()
{
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, nothing adds to workers_ or fds_, so the loops below can run
    // without the lock.
    acceptor_.join();
    {
        std::lock_guard<std::mutex> l(mu_);
        // Shutdown wakes a worker blocked in recv but keeps the descriptor number reserved;
        // closing waits until after the joins, so the number can't be reused under a running
        // worker.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int fd : fds_) close(fd);
    close(listener_);
}

void rtsp_proxy::accept_loop()
{
    for (;;) {
        const int c = accept(listener_, nullptr, nullptr);
        if (c < 0 || stopping_) {
            if (c >= 0) close(c);
            return;
        }
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server_port_);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            close(s);
            continue;
        }
        auto k = std::make_shared<connection>();
        k->link.client = c;
        k->link.server = s;
        // Hooks are set before either worker starts, so both can read them without a lock.
        if (make_hooks_) k->hooks = make_hooks_(&k->link);
        std::lock_guard<std::mutex> l(mu_);
        fds_.push_back(c);
        fds_.push_back(s);
        workers_.emplace_back([k] { client_to_server(k); });
        workers_.emplace_back([k] { server_to_client(k); });
    }
}

void rtsp_proxy::client_to_server(const std::shared_ptr<connection>& k)
{
    proxy_link& link = k->link;
    char buf[4096];
    std::string seen;
    for (;;) {
        const ssize_t n = recv(link.client, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
        // Searching the collected text finds a request split over two reads, such as "PLAY rt" and
        // "sp". The hook below also gets all of seen, not just the new bytes, and its false ends
        // the connection before they are forwarded.
        if (seen.find("PLAY rtsp") != std::string::npos) link.play_sent = true;
        if (k->hooks.client_sent && !k->hooks.client_sent(seen)) break;
        // Keeps the last 1024 bytes, so a request cut at this point can still be matched.
        if (seen.size() > 65536) seen.erase(0, seen.size() - 1024);
        if (!send_all(link.server, buf, size_t(n))) break;
    }
    shutdown(link.server, SHUT_RDWR);
    shutdown(link.client, SHUT_RDWR);
}

namespace {

// Takes each whole interleaved frame and reply off the front of in and hands it to its hook;
// false once a hook or a send has ended the connection.
bool pass_on(const proxy_link& link, const proxy_hooks& hooks, std::string* in)
{
    while (!in->empty()) {
        if ((*in)[0] == '$') {
            if (in->size() < 4) break;
            // The length is big-endian and excludes the 4-byte header: bytes 0x05 0x14 give 1300,
            // a frame of 1304 in all. The uint8_t casts stop sign extension of bytes above 0x7F.
            const size_t len = size_t((uint8_t((*in)[2]) << 8) | uint8_t((*in)[3]));
            if (in->size() < 4 + len) break;
            const std::string frame = in->substr(0, 4 + len);
            in->erase(0, 4 + len);
            if (!(hooks.frame ? hooks.frame(frame)
                              : send_all(link.client, frame.data(), frame.size())))
                return false;
            continue;
        }
        const size_t end = in->find("\r\n\r\n");
        // An incomplete message stays in the buffer until the next recv adds to it.
        if (end == std::string::npos) break;
        size_t length = 0;
        const size_t cl = in->find("Content-Length:");
        // The cl < end test ignores a header belonging to a later message. 15 is the length of
        // "Content-Length:", and atoi skips the space after it.
        if (cl != std::string::npos && cl < end) length = size_t(std::atoi(in->c_str() + cl + 15));
        if (in->size() < end + 4 + length) break;
        const std::string header = in->substr(0, end + 4);
        const std::string body = in->substr(end + 4, length);
        in->erase(0, end + 4 + length);
        // A reply hook takes over delivery: nothing is sent to the client here when one is set.
        if (hooks.reply) {
            if (!hooks.reply(header, body)) return false;
            continue;
        }
        const std::string text = header + body;
        if (!send_all(link.client, text.data(), text.size())) return false;
    }
    return true;
}

} // namespace

void rtsp_proxy::server_to_client(const std::shared_ptr<connection>& k)
{
    const proxy_link& link = k->link;
    const proxy_hooks& hooks = k->hooks;
    std::string in;
    char buf[8192];
    for (;;) {
        // Asked anew on each pass: -1 blocks in recv without limit, 0 means the time has come, and
        // a positive value bounds the poll.
        const int wait_ms = hooks.wait_ms ? hooks.wait_ms() : -1;
        if (wait_ms == 0) {
            // Runs before the shutdowns below, while the client socket can still be written to.
            if (hooks.due) hooks.due();
            break;
        }
        if (wait_ms > 0) {
            pollfd p{};
            p.fd = link.server;
            p.events = POLLIN;
            if (poll(&p, 1, wait_ms) == 0) continue;
        }
        const ssize_t n = recv(link.server, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        if (!pass_on(link, hooks, &in)) break;
    }
    shutdown(link.client, SHUT_RDWR);
    shutdown(link.server, SHUT_RDWR);
}

} // namespace peer_support
