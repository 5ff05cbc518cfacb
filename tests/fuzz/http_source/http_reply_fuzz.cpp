// A whole conversation with a web server, as the HTTP source holds it: the reply header
// read across receives, the body into the ring, the resumes after a cut and the requests
// again after a seek. A loopback server of the harness's own plays the replies the input
// scripts, one per connection; every body byte it sends is a function of its offset in the
// resource, so each byte the source delivers can be checked against the place it claims.
//
// Input: one byte of ring size, one byte giving the count of client operations, those
// operations (two bytes each), then the replies, each ended by "@@@@": header bytes through
// their blank line, then four bytes: the body bytes to send (little-endian u16, in units of
// 16 bytes), how the connection ends, and one spare (without them, no body). A reply without
// a blank line is sent as it stands. Connections beyond the scripted replies are closed
// unanswered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_plugin/avi_source/http_source.h"

namespace {

uint8_t resource_byte(int64_t at)
{
    // A mixed hash of the offset: no two places of the resource look alike for long.
    uint64_t x = uint64_t(at) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return uint8_t(x ^ (x >> 31));
}

enum ending { END_CLOSE = 0, END_RESET = 1, END_HOLD = 2 };

struct reply {
    std::string header; // sent first, as it stands
    bool has_body = false;
    size_t body = 0;
    int end = END_CLOSE;
};

class script_server {
public:
    script_server()
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            std::abort();
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    uint16_t port() const { return port_; }

    void set_replies(std::vector<reply> replies)
    {
        std::lock_guard<std::mutex> lock(mu_);
        replies_ = std::move(replies);
        next_ = 0;
    }
    // Ends a held connection: the input is over.
    void end_input()
    {
        std::lock_guard<std::mutex> lock(mu_);
        replies_.clear();
        next_ = 0;
        generation_++;
    }

private:
    static bool send_all(int fd, const void* p, size_t n)
    {
        const char* c = static_cast<const char*>(p);
        while (n > 0) {
            ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            c += r;
            n -= size_t(r);
        }
        return true;
    }

    // The request header; the offset of its Range, or -1.
    static bool read_request(int fd, int64_t* range)
    {
        std::string q;
        char buf[1024];
        while (q.find("\r\n\r\n") == std::string::npos) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return false;
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0 || q.size() > 8192) return false;
            q.append(buf, size_t(r));
        }
        *range = -1;
        size_t at = q.find("Range: bytes=");
        if (at != std::string::npos) *range = std::atoll(q.c_str() + at + 13);
        return true;
    }

    void serve()
    {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            reply rp;
            bool have = false;
            unsigned generation;
            {
                std::lock_guard<std::mutex> lock(mu_);
                generation = generation_;
                if (next_ < replies_.size()) {
                    rp = replies_[next_++];
                    have = true;
                }
            }
            int64_t range = -1;
            if (have && read_request(fd, &range)) answer(fd, rp, range, generation);
            ::close(fd);
        }
    }

    void answer(int fd, const reply& rp, int64_t range, unsigned generation)
    {
        if (!send_all(fd, rp.header.data(), rp.header.size())) return;
        if (rp.has_body) {
            // As the status line claims: a part from the asked offset, else the whole.
            int major = 0, minor = 0, status = 0;
            std::sscanf(rp.header.c_str(), "HTTP/%d.%d %d", &major, &minor, &status);
            int64_t at = status == 206 && range > 0 ? range : 0;
            uint8_t piece[4096];
            for (size_t left = rp.body; left > 0;) {
                size_t n = std::min(left, sizeof piece);
                for (size_t i = 0; i < n; i++) piece[i] = resource_byte(at + int64_t(i));
                if (!send_all(fd, piece, n)) return;
                at += int64_t(n);
                left -= n;
            }
        }
        if (rp.end == END_RESET) {
            linger l = {1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (rp.end == END_HOLD) {
            // Silent until the client goes or the input ends.
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    if (generation_ != generation) return;
                }
                pollfd p = {fd, POLLIN, 0};
                char c;
                if (::poll(&p, 1, 5) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) return;
            }
        }
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::vector<reply> replies_;
    size_t next_ = 0;
    unsigned generation_ = 0;
};

std::vector<reply> parse_replies(const uint8_t* p, size_t n)
{
    std::vector<reply> out;
    const std::string all(reinterpret_cast<const char*>(p), n);
    size_t at = 0;
    while (at < all.size() && out.size() < 8) {
        size_t end = all.find("@@@@", at);
        std::string seg = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? all.size() : end + 4;
        reply r;
        size_t blank = seg.find("\r\n\r\n");
        if (blank == std::string::npos) {
            r.header = seg;
        } else if (seg.size() < blank + 4 + 3) {
            // Body bytes come only from the resource, so that each can be checked.
            r.header = seg.substr(0, blank + 4);
        } else {
            r.header = seg.substr(0, blank + 4);
            const uint8_t* t = reinterpret_cast<const uint8_t*>(seg.data()) + blank + 4;
            r.has_body = true;
            r.body = size_t(t[0] | (t[1] << 8)) * 16;
            r.end = t[2] % 3;
        }
        out.push_back(r);
    }
    return out;
}

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                 \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Where in the resource the bytes at d come from (up to 8 of them compared); -1 for nowhere
// in its first MiB.
int64_t resource_offset_of(const uint8_t* d, int n)
{
    const int k = std::min(n, 8);
    for (int64_t o = 0; o < (1 << 20); o++) {
        int j = 0;
        while (j < k && d[j] == resource_byte(o + j)) j++;
        if (j == k) return o;
    }
    return -1;
}

// The bytes delivered at position `at` are the resource's bytes there.
void check_bytes(const uint8_t* d, int n, int64_t at)
{
    for (int i = 0; i < n; i++)
        if (d[i] != resource_byte(at + i)) {
            std::fprintf(stderr, "byte %d of %d read at %lld is the resource's byte at %lld\n", i,
                         n, (long long)(at + i), (long long)resource_offset_of(d + i, n - i));
            std::abort();
        }
}

void check_ring(SalSource* s)
{
    const HttpSource* h = reinterpret_cast<const HttpSource*>(s);
    if (!h->ring.data) return;
    CHECK(h->ring.count <= h->ring.size);
    CHECK(h->ring.read_position < h->ring.size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static script_server* server = new script_server();
    // Each operation and the source's state after it, to follow a failing input.
    static const bool trace = std::getenv("HTTP_REPLY_FUZZ_TRACE") != nullptr;
    if (size < 2) return 0;
    static const int ring_kib[] = {1, 4, 16, 64};
    const int kib = ring_kib[data[0] & 3];
    const size_t ops = std::min<size_t>(data[1], 32);
    size_t at = 2;
    const size_t ops_at = at;
    at = std::min(size, at + 2 * ops);
    const size_t op_count = (at - ops_at) / 2;
    server->set_replies(parse_replies(data + at, size - at));

    char url[128];
    std::snprintf(url, sizeof url, "http://127.0.0.1:%u/clip.avi?timeout=40&buffer=%d",
                  unsigned(server->port()), kib);
    const bool ranged = data[0] & 4;
    const SalStart start = {int64_t(data[0] >> 3) * 100, 1};
    SalSource* s = nullptr;
    int rv = yelt_open(url, &s, ranged ? &start : nullptr);
    if (rv == 0 && s) {
        std::vector<uint8_t> buf(70000);
        int64_t pos = ranged ? start.offset : 0;
        for (size_t i = 0; i < op_count + 64; i++) {
            // The scripted operations, then plain reads to the end.
            uint8_t op = i < op_count ? data[ops_at + 2 * i] : 0;
            uint8_t arg = i < op_count ? data[ops_at + 2 * i + 1] : 255;
            int n = (arg + 1) * 256;
            int64_t r = 0;
            switch (op & 3) {
            case 0:
                r = yelt_read(s, buf.data(), n);
                CHECK(r >= -1 && r <= n);
                if (r > 0) check_bytes(buf.data(), int(r), pos), pos += r;
                break;
            case 1:
                n = std::min(n, 8192);
                r = yelt_read_full(s, buf.data(), n);
                CHECK(r >= -1 && r <= n);
                if (r > 0) check_bytes(buf.data(), int(r), pos), pos += r;
                break;
            case 2: {
                int64_t target = int64_t(arg) * 97 * ((op >> 2) + 1);
                r = yelt_seek(s, target, SEEK_SET);
                if (r >= 0) {
                    CHECK(r == target);
                    pos = r;
                }
                break;
            }
            default: {
                int64_t by = int64_t(int8_t(arg)) * 31;
                if (pos + by < 0) by = -pos;
                r = yelt_seek(s, by, SEEK_CUR);
                if (r >= 0) {
                    CHECK(r == pos + by);
                    pos = r;
                }
                break;
            }
            }
            // A failed wait may have taken bytes, and a failed seek still moves to its target:
            // the source's position says where it is.
            if (r < 0) pos = yelt_seek(s, 0, SEEK_CUR);
            if (trace) {
                const HttpSource* h = reinterpret_cast<const HttpSource*>(s);
                std::fprintf(stderr,
                             "op %u arg %u: %lld; pos %lld position %lld ring %u/%u body %lld+%lld "
                             "of %lld skip %lld\n",
                             op & 3, arg, (long long)r, (long long)pos, (long long)h->position,
                             h->ring.count, h->ring.size, (long long)h->body_offset,
                             (long long)h->body_received, (long long)h->content_length,
                             (long long)h->skip);
            }
            CHECK(yelt_remaining(s) >= -1);
            check_ring(s);
            if (i >= op_count && r <= 0) break;
        }
        yelt_close(s);
    } else {
        CHECK(rv < 0 && !s);
    }
    server->end_input();
    return 0;
}
