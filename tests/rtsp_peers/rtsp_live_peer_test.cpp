// ov8host against servers that stall, die or answer short: a DESCRIBE reply cut short or
// trickled, a control connection closed behind bytes nobody read, a server stopped and then
// killed. Each play must end with state=error, an error sentence and exit status 1 within a
// bound, never hang in opening or playing.
#include <gtest/gtest.h>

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
#include "tests/peer_support/rtsp_proxy.h"
#include "tests/peer_support/server_process.h"
#include "tools/rtsp_file_server/rtsp_file_server.h"

namespace {

using peer_support::last_line;
using peer_support::run_result;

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

using peer_support::send_all;

std::string with_length(const std::string& header, size_t length)
{
    const size_t at = header.find("Content-Length:");
    const size_t eol = header.find("\r\n", at);
    return header.substr(0, at) + "Content-Length: " + std::to_string(length) + header.substr(eol);
}

// Passes one whole reply on to the client c, altered as the fault says; false ends the
// connection.
bool pass_reply(int c, describe_fault fault, const std::string& header, const std::string& body)
{
    const bool describe = header.find("application/sdp") != std::string::npos;
    switch (describe ? fault : describe_fault::none) {
    case describe_fault::none: return send_all(c, (header + body).data(), (header + body).size());
    case describe_fault::header_then_close: send_all(c, header.data(), header.size()); return false;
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

// The proxy's hooks for one connection, altering the server's replies as the plan says.
peer_support::rtsp_proxy::hooks_maker plan_hooks(proxy_plan plan)
{
    return [plan](peer_support::proxy_link* link) {
        struct state {
            bool closing_due = false;
            std::chrono::steady_clock::time_point close_at;
        };
        auto st = std::make_shared<state>();
        peer_support::proxy_hooks h;
        h.reply = [link, st, plan](const std::string& header, const std::string& body) {
            if (!pass_reply(link->client, plan.describe, header, body)) return false;
            if (link->play_sent && plan.close_after_play_ms >= 0 && !st->closing_due) {
                st->closing_due = true;
                st->close_at = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(plan.close_after_play_ms);
            }
            return true;
        };
        h.wait_ms = [st] {
            if (!st->closing_due) return -1;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  st->close_at - std::chrono::steady_clock::now())
                                  .count();
            return left <= 0 ? 0 : int(left);
        };
        h.due = [link, plan] {
            send_all(link->client, plan.before_close.data(), plan.before_close.size());
        };
        return h;
    };
}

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
    std::vector<std::unique_ptr<peer_support::rtsp_proxy>> proxies;
    for (const auto& c : cases) {
        proxy_plan plan;
        plan.describe = c.fault;
        proxies.push_back(
            std::make_unique<peer_support::rtsp_proxy>(server.port(), plan_hooks(plan)));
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
    peer_support::rtsp_proxy p(server.port(), plan_hooks(plan));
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

// A server stopped for 8 s and then killed: the plays, which meanwhile ran dry and asked for
// a rebuffer the server never answered, end with "The server closed the connection" within
// seconds of the kill, over UDP as over TCP interleaved.
TEST(RtspLivePeer, PlaysFromAServerStoppedAndThenKilledEndSoonAfterTheKill)
{
    const std::string clip = peer_support::make_pcm_clip(200);
    peer_support::server_process server(RTSP_SERVER_PATH, clip, SIGKILL);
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
