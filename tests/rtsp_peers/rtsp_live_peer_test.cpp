// ov8host against servers that stall, die or answer short: a DESCRIBE reply cut short or
// trickled, a control connection closed behind bytes nobody read, a server stopped and then
// killed. Each play must end with state=error, an error sentence and exit status 1 within a
// bound, never hang in opening or playing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer_support/host_run.h"
#include "tools/rtsp_file_server/rtsp_file_server.h"

namespace {

using peer_support::last_line;
using peer_support::run_result;

bool send_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

enum class describe_fault {
    none,
    header_then_close, // the reply's header, then the connection closes
    length_past_body,  // Content-Length 300 bytes past the body, then the connection closes
    trickled,          // the whole reply, one byte every 30 ms
    megabyte_length,   // Content-Length of 1 MB, the body, and then nothing more
};

struct proxy_plan {
    describe_fault describe = describe_fault::none;
    // When not empty: this long after the PLAY reply went by, these bytes go to the client
    // and then both connections close.
    int close_after_play_ms = -1;
    std::string before_close;
};

// A TCP proxy on 127.0.0.1 in front of the server, one pair of threads per connection, that
// alters the server's replies as the plan says.
class proxy {
public:
    proxy(uint16_t server_port, proxy_plan plan) : server_port_(server_port), plan_(std::move(plan))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 8);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~proxy()
    {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> l(mu_);
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_) t.join();
        for (int fd : fds_) close(fd);
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void accept_loop()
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
            std::lock_guard<std::mutex> l(mu_);
            fds_.push_back(c);
            fds_.push_back(s);
            auto played = std::make_shared<std::atomic<bool>>(false);
            workers_.emplace_back([this, c, s, played] { client_to_server(c, s, played); });
            workers_.emplace_back([this, c, s, played] { server_to_client(s, c, played); });
        }
    }

    void client_to_server(int c, int s, std::shared_ptr<std::atomic<bool>> played)
    {
        char buf[4096];
        std::string seen;
        for (;;) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            seen.append(buf, size_t(n));
            if (seen.find("PLAY rtsp") != std::string::npos) *played = true;
            if (seen.size() > 65536) seen.erase(0, seen.size() - 1024);
            if (!send_all(s, buf, size_t(n))) break;
        }
        shutdown(s, SHUT_RDWR);
        shutdown(c, SHUT_RDWR);
    }

    static std::string with_length(const std::string& header, size_t length)
    {
        const size_t at = header.find("Content-Length:");
        const size_t eol = header.find("\r\n", at);
        return header.substr(0, at) + "Content-Length: " + std::to_string(length) +
               header.substr(eol);
    }

    // Passes one whole reply on, altered as the plan says; false ends the connection.
    bool pass_reply(int c, const std::string& header, const std::string& body)
    {
        const bool describe = header.find("application/sdp") != std::string::npos;
        switch (describe ? plan_.describe : describe_fault::none) {
        case describe_fault::none:
            return send_all(c, (header + body).data(), (header + body).size());
        case describe_fault::header_then_close:
            send_all(c, header.data(), header.size());
            return false;
        case describe_fault::length_past_body: {
            const std::string text = with_length(header, body.size() + 300) + body;
            send_all(c, text.data(), text.size());
            return false;
        }
        case describe_fault::trickled: {
            const std::string text = header + body;
            for (char ch : text) {
                if (!send_all(c, &ch, 1)) return false;
                // The fault is the pace: a byte every 30 ms, about 15 s for the reply.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            return true;
        }
        case describe_fault::megabyte_length: {
            const std::string text = with_length(header, 1024 * 1024) + body;
            return send_all(c, text.data(), text.size());
        }
        }
        return false;
    }

    void server_to_client(int s, int c, std::shared_ptr<std::atomic<bool>> played)
    {
        std::string in;
        char buf[8192];
        bool closing_due = false;
        std::chrono::steady_clock::time_point close_at;
        for (;;) {
            int wait_ms = -1;
            if (closing_due) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      close_at - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    send_all(c, plan_.before_close.data(), plan_.before_close.size());
                    break;
                }
                wait_ms = int(left);
            }
            pollfd p{};
            p.fd = s;
            p.events = POLLIN;
            if (poll(&p, 1, wait_ms) == 0) continue;
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            bool go_on = true;
            while (go_on && !in.empty()) {
                if (in[0] == '$') {
                    if (in.size() < 4) break;
                    const size_t len = size_t((uint8_t(in[2]) << 8) | uint8_t(in[3]));
                    if (in.size() < 4 + len) break;
                    go_on = send_all(c, in.data(), 4 + len);
                    in.erase(0, 4 + len);
                    continue;
                }
                const size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) break;
                size_t body = 0;
                const size_t cl = in.find("Content-Length:");
                if (cl != std::string::npos && cl < end)
                    body = size_t(std::atoi(in.c_str() + cl + 15));
                if (in.size() < end + 4 + body) break;
                go_on = pass_reply(c, in.substr(0, end + 4), in.substr(end + 4, body));
                in.erase(0, end + 4 + body);
                if (go_on && *played && plan_.close_after_play_ms >= 0 && !closing_due) {
                    closing_due = true;
                    close_at = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(plan_.close_after_play_ms);
                }
            }
            if (!go_on) break;
        }
        shutdown(c, SHUT_RDWR);
        shutdown(s, SHUT_RDWR);
    }

    uint16_t server_port_;
    uint16_t port_ = 0;
    proxy_plan plan_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

bool ended_with_error(const run_result& r)
{
    const std::string last = last_line(r);
    return r.status == 1 && last.find("state=error") != std::string::npos &&
           last.find("status=\"ERROR : ") != std::string::npos;
}

void expect_no_assertion(const run_result& r)
{
    for (const std::string& e : r.err)
        EXPECT_EQ(e.find("[assertion failed]"), std::string::npos) << e;
}

} // namespace

// The open fails within the reply time-out (3 s here), however the DESCRIBE reply falls
// short: the host does not wait on in opening, and its guard of 40 s is never what ends it.
TEST(RtspLivePeer, ADescribeReplyCutShortFailsTheOpenWithinTheTimeOut)
{
    const std::string clip = peer_support::make_pcm_clip(50);
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    const std::string path = server.url().substr(server.url().find('/', 7));
    const struct {
        const char* name;
        describe_fault fault;
    } cases[] = {
        {"the header and then a close", describe_fault::header_then_close},
        {"a Content-Length 300 bytes past the body and then a close",
         describe_fault::length_past_body},
        {"a reply a byte at a time", describe_fault::trickled},
        {"a Content-Length of 1 MB", describe_fault::megabyte_length},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<proxy>> proxies;
    for (const auto& c : cases) {
        proxy_plan plan;
        plan.describe = c.fault;
        proxies.push_back(std::make_unique<proxy>(server.port(), plan));
    }
    std::vector<run_result> results(n);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < n; i++) {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(proxies[i]->port()) + path;
        runs.emplace_back([&results, i, url] {
            results[i] = peer_support::run_host("--seconds 40 --options rtsp_timeout=3000 " + url);
        });
    }
    for (std::thread& t : runs) t.join();
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].name);
        const run_result& r = results[i];
        EXPECT_TRUE(ended_with_error(r)) << "exit " << r.status << ": " << last_line(r);
        // The time-out and the host's start and end; far below the guard.
        EXPECT_LT(r.seconds, 15.0) << last_line(r);
        expect_no_assertion(r);
    }
    proxies.clear();
    server.stop();
    std::remove(clip.c_str());
}

// Over UDP the control connection is not read while playing. A server that writes to it and
// then closes it has still gone: the play ends with that sentence once its media stop, not
// after the 15 s no-data time-out with another.
TEST(RtspLivePeer, AControlConnectionClosedBehindUnreadBytesEndsAUdpPlay)
{
    const std::string clip = peer_support::make_pcm_clip(200);
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    const std::string path = server.url().substr(server.url().find('/', 7));
    proxy_plan plan;
    plan.close_after_play_ms = 1500;
    plan.before_close = "ANNOUNCE rtsp://127.0.0.1" + path + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    proxy p(server.port(), plan);
    const run_result r = peer_support::run_host(
        "--seconds 60 --options default_trans=udp rtsp://127.0.0.1:" + std::to_string(p.port()) +
        path);
    EXPECT_TRUE(ended_with_error(r)) << "exit " << r.status << ": " << last_line(r);
    EXPECT_NE(last_line(r).find("status=\"ERROR : The server closed the connection\""),
              std::string::npos)
        << last_line(r);
    // The close at 1.5 s, what was buffered played out, the short wait for the media: well
    // before the clip's 20 s or the time-out would end it.
    EXPECT_LT(r.seconds, 14.0) << last_line(r);
    expect_no_assertion(r);
    server.stop();
    std::remove(clip.c_str());
}

namespace {

// ov_rtsp_server as a process of its own, so that it can be stopped and killed.
struct server_process {
    pid_t pid = -1;
    std::string url;
    explicit server_process(const std::string& clip)
    {
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(RTSP_SERVER_PATH, RTSP_SERVER_PATH, clip.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512];
        if (f && std::fgets(line, sizeof line, f)) {
            std::string s(line);
            const size_t at = s.find("rtsp://");
            if (at != std::string::npos) url = s.substr(at, s.find_first_of("\r\n", at) - at);
        }
        if (f) std::fclose(f);
    }
    ~server_process()
    {
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

// A server stopped for 8 s and then killed: the plays, which meanwhile ran dry and asked for
// a rebuffer the server never answered, end with "The server closed the connection" within
// seconds of the kill, over UDP as over TCP interleaved.
TEST(RtspLivePeer, PlaysFromAServerStoppedAndThenKilledEndSoonAfterTheKill)
{
    const std::string clip = peer_support::make_pcm_clip(200);
    server_process server(clip);
    ASSERT_FALSE(server.url.empty());
    const char* transports[] = {"udp", "udp", "interleaved"};
    const int n = 3;
    struct play {
        run_result r;
        std::chrono::steady_clock::time_point ended;
    };
    std::vector<play> plays(n);
    std::mutex mu;
    std::condition_variable cv;
    int playing = 0;
    std::vector<std::thread> runs;
    for (int i = 0; i < n; i++) {
        runs.emplace_back([&, i] {
            FILE* p = popen((std::string(OV8HOST_PATH) +
                             " --headless --seconds 90 --options default_trans=" + transports[i] +
                             " " + server.url + " 2>/dev/null")
                                .c_str(),
                            "r");
            bool counted = false;
            char line[2048];
            while (p && std::fgets(line, sizeof line, p)) {
                std::string s(line);
                if (!s.empty() && s.back() == '\n') s.pop_back();
                plays[size_t(i)].r.out.push_back(s);
                // A second into the play, some seconds are buffered ahead.
                const size_t at = s.find(" playtime=");
                if (!counted && s.find("state=playing") != std::string::npos &&
                    at != std::string::npos && std::atoi(s.c_str() + at + 10) >= 1000) {
                    counted = true;
                    std::lock_guard<std::mutex> l(mu);
                    playing++;
                    cv.notify_all();
                }
            }
            const int st = p ? pclose(p) : -1;
            std::lock_guard<std::mutex> l(mu);
            plays[size_t(i)].r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            plays[size_t(i)].ended = std::chrono::steady_clock::now();
            if (!counted) {
                playing++;
                cv.notify_all();
            }
        });
    }
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return playing == n; }));
    }
    kill(server.pid, SIGSTOP);
    // The stop itself lasts 8 s: this wait is its length, not a wait for a thread.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    kill(server.pid, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    for (std::thread& t : runs) t.join();
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(std::to_string(i) + " " + transports[i]);
        const play& p = plays[size_t(i)];
        EXPECT_TRUE(ended_with_error(p.r)) << "exit " << p.r.status << ": " << last_line(p.r);
        EXPECT_NE(last_line(p.r).find("status=\"ERROR : The server closed the connection\""),
                  std::string::npos)
            << last_line(p.r);
        EXPECT_LT(std::chrono::duration<double>(p.ended - killed).count(), 15.0) << last_line(p.r);
    }
    std::remove(clip.c_str());
}
