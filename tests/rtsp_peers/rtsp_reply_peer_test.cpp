// ov8host against our file server behind a loopback proxy that alters what the server
// replies: the DESCRIBE reply's SDP, the PLAY reply's headers, or when the PLAY reply comes.
// Each case plays to its end, stops in order, or ends with an error status and exit status
// 1, within a bound, and no case reaches an assertion.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// What the proxy does to the server's replies.
struct reply_plan {
    // Rewrites the body of the DESCRIBE reply.
    std::function<std::string(const std::string&)> sdp;
    // Rewrites the header block of the PLAY reply.
    std::function<std::string(const std::string&)> play_headers;
    // Everything from the PLAY reply on waits until the client has sent TEARDOWN.
    bool play_reply_after_teardown = false;
};

// text with the value after each key (up to the next ";", "," or CR) replaced by value.
std::string replace_values(std::string text, const std::string& key, const std::string& value)
{
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + key.size() + value.size())) {
        const size_t from = at + key.size();
        const size_t to = text.find_first_of(";,\r", from);
        text.replace(from, (to == std::string::npos ? text.size() : to) - from, value);
    }
    return text;
}

// The header block of a reply with its Content-Length set to the body's size.
std::string with_body(std::string headers, const std::string& body)
{
    return replace_values(headers, "Content-Length: ", std::to_string(body.size())) + body;
}

// A TCP proxy on 127.0.0.1 in front of the server, for one connection at a time.
class reply_proxy {
public:
    reply_proxy(uint16_t server_port, reply_plan plan)
        : server_port_(server_port), plan_(std::move(plan))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~reply_proxy()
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
    struct link {
        int c = -1, s = -1;
        std::mutex mu; // writes to the client, held and teardown_seen
        bool play_sent = false;
        bool teardown_seen = false;
        bool holding = false;
        std::string held;
    };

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
            auto l = std::make_shared<link>();
            l->c = c;
            l->s = s;
            std::lock_guard<std::mutex> g(mu_);
            fds_.push_back(c);
            fds_.push_back(s);
            workers_.emplace_back([this, l] { client_to_server(l); });
            workers_.emplace_back([this, l] { server_to_client(l); });
        }
    }

    void client_to_server(std::shared_ptr<link> l)
    {
        char buf[4096];
        std::string seen;
        for (;;) {
            const ssize_t n = recv(l->c, buf, sizeof buf, 0);
            if (n <= 0) break;
            seen.append(buf, size_t(n));
            {
                std::lock_guard<std::mutex> g(l->mu);
                if (seen.find("PLAY rtsp") != std::string::npos) l->play_sent = true;
                if (!l->teardown_seen && seen.find("TEARDOWN rtsp") != std::string::npos) {
                    // The PLAY reply and what followed it go out before the TEARDOWN reaches
                    // the server, so they come before its reply.
                    l->teardown_seen = true;
                    if (l->holding && !send_all(l->c, l->held.data(), l->held.size())) break;
                    l->holding = false;
                    l->held.clear();
                }
            }
            if (seen.size() > 65536) seen.erase(0, seen.size() - 1024);
            if (!send_all(l->s, buf, size_t(n))) break;
        }
        shutdown(l->s, SHUT_RDWR);
        shutdown(l->c, SHUT_RDWR);
    }

    bool to_client(link* l, const std::string& bytes, bool play_reply)
    {
        std::lock_guard<std::mutex> g(l->mu);
        if (play_reply && plan_.play_reply_after_teardown && !l->teardown_seen) l->holding = true;
        if (l->holding) {
            l->held += bytes;
            return true;
        }
        return send_all(l->c, bytes.data(), bytes.size());
    }

    // Splits the server's bytes into replies and interleaved frames and passes them on,
    // altered as the plan says.
    void server_to_client(std::shared_ptr<link> l)
    {
        std::string in;
        char buf[8192];
        for (;;) {
            const ssize_t n = recv(l->s, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            for (;;) {
                if (in.empty()) break;
                if (in[0] == '$') {
                    if (in.size() < 4) break;
                    const size_t len = size_t((uint8_t(in[2]) << 8) | uint8_t(in[3]));
                    if (in.size() < 4 + len) break;
                    if (!to_client(l.get(), in.substr(0, 4 + len), false)) return;
                    in.erase(0, 4 + len);
                    continue;
                }
                const size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) break;
                std::string headers = in.substr(0, end + 4);
                size_t body = 0;
                const size_t cl = headers.find("Content-Length:");
                if (cl != std::string::npos) body = size_t(std::atoi(headers.c_str() + cl + 15));
                if (in.size() < end + 4 + body) break;
                std::string content = in.substr(end + 4, body);
                in.erase(0, end + 4 + body);
                bool play_reply = false;
                {
                    std::lock_guard<std::mutex> g(l->mu);
                    play_reply = l->play_sent && headers.find("RTP-Info") != std::string::npos;
                }
                std::string out = headers + content;
                if (plan_.sdp && headers.find("application/sdp") != std::string::npos)
                    out = with_body(headers, plan_.sdp(content));
                if (play_reply && plan_.play_headers) out = plan_.play_headers(headers) + content;
                if (!to_client(l.get(), out, play_reply)) return;
            }
        }
        shutdown(l->c, SHUT_RDWR);
        shutdown(l->s, SHUT_RDWR);
    }

    uint16_t server_port_;
    uint16_t port_ = 0;
    reply_plan plan_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

// The SDP with its media sections repeated until there are n, each with a control of its
// own.
std::string many_media(const std::string& sdp, int n)
{
    const size_t first = sdp.find("m=");
    const size_t second = sdp.find("\r\nm=", first) + 2;
    std::string section = sdp.substr(second);
    std::string out = sdp;
    for (int i = 2; i < n; ++i) out += replace_values(section, "trackID=", std::to_string(i + 1));
    return out;
}

int poll_number(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos || line[at + key.size() + 2] == '-') return -1;
    return std::atoi(line.c_str() + at + key.size() + 2);
}

struct reply_case {
    const char* name;
    reply_plan plan;
    const char* seconds; // --seconds of the host
    int exit_status;     // 0: played to the end or stopped in order; 1: ended with an error
    const char* state;   // of the last poll line
    const char* status;  // text the last poll line's status begins with
    double bound_s;      // the host is done within this
    int reach_ms;        // the play time reached at least (0: none)
    // On the error stream: a line that shows the case happened, and one that must not be
    // there (NULL: no such check).
    const char* logged = nullptr;
    const char* not_logged = nullptr;
};

TEST(RtspReplyPeer, EachAlteredReplyPlaysStopsInOrderOrEndsWithAnError)
{
    const std::string clip = peer_support::make_pcm_clip(50);
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    const std::string path = server.url().substr(server.url().find('/', 7));

    const std::vector<reply_case> cases = {
        {"unaltered", {}, "40", 0, "state=ended", "Stopped", 30, 4000},
        {"the PLAY reply comes after the TEARDOWN",
         {nullptr, nullptr, true},
         "2",
         0,
         "state=ended",
         "Stopped",
         20,
         0,
         // The late reply was seen, and no request failed: the stop completed in order.
         "to an earlier request",
         "ReceiveResponse: rv:"},
        {"an SDP of 600 media",
         {[](const std::string& sdp) { return many_media(sdp, 600); }},
         "40",
         1,
         "state=error",
         "ERROR : open failed",
         20,
         0},
        {"a Range and an RTP-Info no stream can have",
         {nullptr,
          [](const std::string& h) {
              std::string out = replace_values(h, "Range: ", "npt=99999999999.5-");
              out = replace_values(out, "seq=", "4294967295");
              return replace_values(out, "rtptime=", "-5");
          }},
         "40",
         0,
         "state=ended",
         "Stopped",
         30,
         4000},
        {"an fmtp blockalign of 1e20",
         {[](const std::string& sdp) { return replace_values(sdp, "blockalign=", "1e20"); }},
         "40",
         0,
         "state=ended",
         "Stopped",
         30,
         4000},
    };
    std::vector<run_result> results(cases.size());
    std::vector<std::unique_ptr<reply_proxy>> proxies;
    for (const reply_case& c : cases)
        proxies.push_back(std::make_unique<reply_proxy>(server.port(), c.plan));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < cases.size(); i++) {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(proxies[i]->port()) + path;
        const std::string seconds = cases[i].seconds;
        runs.emplace_back([&results, i, url, seconds] {
            results[i] = peer_support::run_host("--seconds " + seconds +
                                                " --options default_trans=interleaved " + url);
        });
    }
    for (std::thread& t : runs) t.join();
    for (size_t i = 0; i < cases.size(); i++) {
        const reply_case& c = cases[i];
        const run_result& r = results[i];
        SCOPED_TRACE(c.name);
        if (getenv("PEER_VERBOSE")) {
            std::printf("%s: exit %d in %.1f s: %s\n", c.name, r.status, r.seconds,
                        last_line(r).c_str());
            if (std::strstr(c.name, getenv("PEER_VERBOSE")))
                for (const std::string& e : r.err) std::printf("  %s\n", e.c_str());
        }
        EXPECT_EQ(r.status, c.exit_status) << last_line(r);
        EXPECT_NE(last_line(r).find(c.state), std::string::npos) << last_line(r);
        EXPECT_NE(last_line(r).find(std::string("status=\"") + c.status), std::string::npos)
            << last_line(r);
        EXPECT_LT(r.seconds, c.bound_s);
        for (size_t k = 0; k < r.err.size(); k++)
            EXPECT_EQ(r.err[k].find("[assertion failed]"), std::string::npos) << r.err[k];
        int most = 0;
        for (const std::string& l : r.out) most = std::max(most, poll_number(l, "playtime"));
        // Never past the five seconds of the clip, and no silence ahead of it.
        EXPECT_LE(most, 5600) << last_line(r);
        EXPECT_GE(most, c.reach_ms) << last_line(r);
        bool logged = false;
        for (const std::string& e : r.err) {
            if (c.logged && e.find(c.logged) != std::string::npos) logged = true;
            if (c.not_logged) {
                EXPECT_EQ(e.find(c.not_logged), std::string::npos) << e;
            }
        }
        if (c.logged) {
            EXPECT_TRUE(logged) << c.logged;
        }
    }
    proxies.clear();
    server.stop();
    std::remove(clip.c_str());
}

} // namespace
