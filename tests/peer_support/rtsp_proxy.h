// A loopback TCP proxy for the peer tests: it listens on 127.0.0.1, opens a connection to
// the server for each client, and relays both ways on a pair of threads per connection. It
// splits what the server sends into interleaved frames and whole replies, so that a test can
// alter, hold back or drop each of them through the hooks it makes for every connection; a
// connection without hooks passes everything on unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer_support {

// Sends all n bytes; false when the other side has gone.
bool send_all(int fd, const void* bytes, size_t n);

// One connection through the proxy.
struct proxy_link {
    int client = -1;
    int server = -1;
    // Set once the client has sent PLAY, before the request goes on, so that the reply can
    // never outrun it.
    std::atomic<bool> play_sent{false};
};

// What a test does with one connection. Every hook may be empty; a hook that returns false
// ends the connection (both sides are shut down).
struct proxy_hooks {
    // After each read from the client, before it goes on; seen is what the client sent so
    // far (its tail, on a long connection).
    std::function<bool(const std::string& seen)> client_sent;
    // An interleaved frame of the server's, its four-byte header included. Empty: passed on.
    std::function<bool(const std::string& frame)> frame;
    // A whole reply of the server's: its header block (the blank line included) and body.
    // Empty: passed on.
    std::function<bool(const std::string& header, const std::string& body)> reply;
    // How long the proxy may wait for the server's next bytes: -1 without end; 0 calls due
    // and ends the connection.
    std::function<int()> wait_ms;
    std::function<void()> due;
};

class rtsp_proxy {
public:
    // Called once per accepted connection, on the accepting thread; the link outlives the
    // hooks made for it.
    using hooks_maker = std::function<proxy_hooks(proxy_link*)>;

    rtsp_proxy(uint16_t server_port, hooks_maker make_hooks = nullptr);
    ~rtsp_proxy();
    rtsp_proxy(const rtsp_proxy&) = delete;
    rtsp_proxy& operator=(const rtsp_proxy&) = delete;

    uint16_t port() const { return port_; }

private:
    struct connection;
    void accept_loop();
    static void client_to_server(const std::shared_ptr<connection>& k);
    static void server_to_client(const std::shared_ptr<connection>& k);

    uint16_t server_port_;
    uint16_t port_ = 0;
    hooks_maker make_hooks_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

} // namespace peer_support
