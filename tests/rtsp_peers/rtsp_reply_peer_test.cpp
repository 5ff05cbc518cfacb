// ov8host against our file server behind a loopback proxy that alters what the server
// replies: the DESCRIBE reply's SDP, the PLAY reply's headers, or when the PLAY reply comes.
// Each case plays to its end, stops in order, or ends with an error status and exit status
// 1, within a bound, and no case reaches an assertion.
#include <gtest/gtest.h>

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
#include "tests/peer_support/rtsp_proxy.h"
#include "tools/rtsp_file_server/rtsp_file_server.h"

namespace {

using peer_support::last_line;
using peer_support::poll_number;
using peer_support::run_result;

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

// The proxy's hooks for one connection, altering the server's replies as the plan says.
peer_support::rtsp_proxy::hooks_maker plan_hooks(reply_plan plan)
{
    return [plan](peer_support::proxy_link* link) {
        struct state {
            std::mutex mu; // writes to the client, held and teardown_seen
            bool teardown_seen = false;
            bool holding = false;
            std::string held;
        };
        auto st = std::make_shared<state>();
        const auto to_client = [link, st, plan](const std::string& bytes, bool play_reply) {
            std::lock_guard<std::mutex> g(st->mu);
            if (play_reply && plan.play_reply_after_teardown && !st->teardown_seen)
                st->holding = true;
            if (st->holding) {
                st->held += bytes;
                return true;
            }
            return peer_support::send_all(link->client, bytes.data(), bytes.size());
        };
        peer_support::proxy_hooks h;
        h.client_sent = [link, st](const std::string& seen) {
            std::lock_guard<std::mutex> g(st->mu);
            if (!st->teardown_seen && seen.find("TEARDOWN rtsp") != std::string::npos) {
                // The PLAY reply and what followed it go out before the TEARDOWN reaches the
                // server, so they come before its reply.
                st->teardown_seen = true;
                if (st->holding &&
                    !peer_support::send_all(link->client, st->held.data(), st->held.size()))
                    return false;
                st->holding = false;
                st->held.clear();
            }
            return true;
        };
        h.frame = [to_client](const std::string& frame) { return to_client(frame, false); };
        h.reply = [link, plan, to_client](const std::string& headers, const std::string& content) {
            const bool play_reply =
                link->play_sent && headers.find("RTP-Info") != std::string::npos;
            std::string out = headers + content;
            if (plan.sdp && headers.find("application/sdp") != std::string::npos)
                out = with_body(headers, plan.sdp(content));
            if (play_reply && plan.play_headers) out = plan.play_headers(headers) + content;
            return to_client(out, play_reply);
        };
        return h;
    };
}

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
    std::vector<std::unique_ptr<peer_support::rtsp_proxy>> proxies;
    for (const reply_case& c : cases)
        proxies.push_back(
            std::make_unique<peer_support::rtsp_proxy>(server.port(), plan_hooks(c.plan)));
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
