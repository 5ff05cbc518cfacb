// ov8host against HTTP servers of ours that misbehave: each case plays to its end or ends
// with an error status and exit status 1 within a bound, with no assertion report.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_source/http_test_server.h"
#include "tests/peer_support/host_run.h"

namespace {

using peer_support::last_line;
using peer_support::run_host;
using peer_support::run_result;

// Two seconds of PCM, as the bytes a server sends.
std::vector<uint8_t> clip_bytes()
{
    const std::string path = peer_support::make_pcm_clip(20);
    std::vector<uint8_t> bytes = read_file_bytes(path);
    std::remove(path.c_str());
    return bytes;
}

// Sends text a byte at a time, every `gap`, until the client goes.
void trickle(http_test_conn& c, const std::string& text, std::chrono::milliseconds gap)
{
    for (char ch : text) {
        if (!c.send(&ch, 1)) return;
        std::this_thread::sleep_for(gap);
    }
}

struct http_case {
    const char* name;
    std::function<void(http_test_conn&, const std::vector<uint8_t>&)> serve;
    int exit_status;
    const char* status;
};

TEST(HttpPeer, EachMisbehavingServerPlaysWhatItCanOrEndsWithAnError)
{
    const std::vector<uint8_t> clip = clip_bytes();
    const std::string body(clip.begin(), clip.end());
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(clip.size()) + "\r\n\r\n";
    using namespace std::chrono_literals;
    const std::vector<http_case> cases = {
        {"well behaved",
         [](http_test_conn& c, const std::vector<uint8_t>& b) { http_test_serve(c, b); }, 0,
         "Stopped"},
        {"body a byte at a time",
         [&header, &body](http_test_conn& c, const std::vector<uint8_t>&) {
             if (c.read_request() && c.send(header)) trickle(c, body, 100ms);
         },
         1, "ERROR : "},
        {"reply header a byte at a time",
         [&header, &body](http_test_conn& c, const std::vector<uint8_t>&) {
             if (c.read_request()) trickle(c, header + body, 100ms);
         },
         1, "ERROR : "},
        // Valid replies of forms the source does not read: the sentence says which.
        {"chunked transfer coding",
         [&body](http_test_conn& c, const std::vector<uint8_t>&) {
             char size[32];
             std::snprintf(size, sizeof size, "%zx\r\n", body.size());
             if (c.read_request())
                 c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        std::string(size) + body + "\r\n0\r\n\r\n");
         },
         1,
         "ERROR : the server sends the file in chunks (chunked transfer coding), which is not "
         "supported"},
        {"body ended by closing, without a Content-Length",
         [&body](http_test_conn& c, const std::vector<uint8_t>&) {
             if (c.read_request()) c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
         },
         1,
         "ERROR : the server sends the file without a Content-Length, ending it by closing the "
         "connection, which is not supported"},
    };
    std::vector<std::unique_ptr<http_test_server>> servers;
    for (const http_case& c : cases)
        servers.push_back(std::make_unique<http_test_server>(
            [&clip, serve = c.serve](http_test_conn& conn) { serve(conn, clip); }));
    std::vector<run_result> results(cases.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < cases.size(); i++) {
        // A short time-out of the source's own, so that the cases end soon.
        const std::string url = servers[i]->url("/clip.avi?timeout=1500");
        runs.emplace_back([&results, i, url] { results[i] = run_host("--seconds 30 " + url); });
    }
    for (std::thread& t : runs) t.join();
    for (size_t i = 0; i < cases.size(); i++) {
        const http_case& c = cases[i];
        const run_result& r = results[i];
        SCOPED_TRACE(c.name);
        if (getenv("PEER_VERBOSE") && std::strstr(c.name, getenv("PEER_VERBOSE")))
            for (const std::string& e : r.err) std::printf("  %s\n", e.c_str());
        EXPECT_EQ(c.exit_status, r.status) << last_line(r);
        EXPECT_NE(std::string::npos, last_line(r).find(std::string("status=\"") + c.status))
            << last_line(r);
        EXPECT_NE(std::string::npos,
                  last_line(r).find(c.exit_status ? "state=error" : "state=ended"))
            << last_line(r);
        // Well inside the --seconds guard: the time-out bounded the open as a whole.
        EXPECT_LT(r.seconds, 20.0);
        for (const std::string& e : r.err)
            EXPECT_EQ(std::string::npos, e.find("[assertion failed]")) << e;
    }
}

} // namespace
