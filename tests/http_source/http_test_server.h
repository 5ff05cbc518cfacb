// Test servers for the HTTP source: a small scriptable server of our own that can misbehave
// on purpose, and nginx run as an ordinary program on a loopback port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class http_test_server;

// One accepted connection, handed to the server's script.
class http_test_conn {
public:
    http_test_conn(http_test_server* server, int fd) : server_(server), fd_(fd) {}
    // Reads one request header (through its blank line) and records it; false at the end.
    bool read_request();
    const std::string& request() const { return request_; }
    // The offset of a "Range: bytes=N-" header of the last request, or -1.
    int64_t range_start() const;
    bool send(const std::string& text) { return send(text.data(), text.size()); }
    bool send(const void* bytes, size_t n);
    // One write per piece of at most `piece` bytes.
    bool send_in_pieces(const std::string& text, size_t piece);
    // Blocks until the client closes its end (or the server stops), reading what comes.
    void wait_for_close();
    // Ends the connection at once with a reset.
    void reset();
    int fd() const { return fd_; }

private:
    http_test_server* server_;
    int fd_;
    std::string request_, pending_;
};

class http_test_server {
public:
    using script = std::function<void(http_test_conn&)>;
    // Listens on 127.0.0.1 at a port the OS picks; every connection runs the script on its
    // own thread and is closed when the script returns.
    explicit http_test_server(script s);
    ~http_test_server();
    http_test_server(const http_test_server&) = delete;
    http_test_server& operator=(const http_test_server&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path_and_query) const;
    std::vector<std::string> requests();
    // Waits until at least n requests have arrived; false when the bound passed first.
    bool wait_requests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20));

private:
    friend class http_test_conn;
    void record(const std::string& request);
    void accept_loop();

    script script_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

// Answers one request for `body` as a web server would: a Range gets 206 from its offset,
// otherwise 200 with the whole body. honour_range false answers every request with 200.
void http_test_serve(http_test_conn& c, const std::vector<uint8_t>& body, bool honour_range = true);

// The header of an answer that sends a resource of `size` bytes from byte `from`: 206 with its
// range when from is past the start, otherwise 200.
std::string http_test_head(int64_t from, size_t size);

// nginx as an ordinary program: configuration, pid, logs and temporary paths in a folder
// of its own, listening on 127.0.0.1, serving the files of `root`.
class nginx_server {
public:
    // server_extra: directives added to the server block (for instance "limit_rate 100k;").
    // with_workers: a master process with one worker process, which kill_worker() can end.
    explicit nginx_server(const std::string& root, const std::string& server_extra = "",
                          bool with_workers = false);
    // Ends the worker process at once, as a crash would; the master starts another. False
    // when there is none.
    bool kill_worker();
    ~nginx_server();
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;
    bool running() const { return pid_ > 0; }
    // Why it is not running.
    const std::string& why() const { return why_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& name) const;

private:
    bool start_on(uint16_t port);
    void stop();
    std::string dir_, root_, why_, server_extra_;
    bool with_workers_ = false;
    uint16_t port_ = 0;
    int pid_ = -1;
};

// The nginx program, or "" when it is not installed.
std::string nginx_program();

// A temporary folder removed with its contents at the end.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file into the folder; its full path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::string path_;
};

// The bytes of a file; empty when it cannot be read.
std::vector<uint8_t> read_file_bytes(const std::string& path);
