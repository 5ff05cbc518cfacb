// ov8host against RTSP peers that misbehave: our file server behind a loopback proxy that
// alters the interleaved RTP packets or the conversation. Each case either plays to its end
// or ends with an error status and exit status 1, within a bound, and no case reaches an
// assertion.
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
#include <algorithm>
#include <functional>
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

using packet_edit = std::function<void(std::vector<uint8_t>*)>;

using peer_support::last_line;
using peer_support::poll_number;
using peer_support::run_result;

// Five seconds are long enough for the server to be cut off before it sent everything.
std::string make_clip(int tenths = 50)
{
    return peer_support::make_pcm_clip(tenths);
}

run_result run_host(const std::string& args)
{
    return peer_support::run_host(args, false);
}

// What the proxy does to the conversation.
struct proxy_plan {
    packet_edit edit;             // applied to each RTP packet of channel 0
    std::vector<uint8_t> between; // written after every 5th interleaved frame
    int close_after_play_ms = -1; // closes both sides this long after PLAY went by
    size_t hold_play_reply = 0;   // the PLAY reply waits behind this many bytes of media
};

// The proxy's hooks for one connection, doing to it what the plan says.
peer_support::rtsp_proxy::hooks_maker plan_hooks(proxy_plan plan)
{
    return [plan](peer_support::proxy_link* link) {
        // closing belongs to the client's direction, the rest to the server's.
        struct state {
            bool closing = false;
            int frames = 0;
            bool held_reply = false;
            std::string held;
            size_t media_sent = 0;
        };
        auto st = std::make_shared<state>();
        peer_support::proxy_hooks h;
        h.client_sent = [link, st, ms = plan.close_after_play_ms](const std::string&) {
            if (ms >= 0 && link->play_sent && !st->closing) {
                st->closing = true;
                std::thread([c = link->client, s = link->server, ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    shutdown(c, SHUT_RDWR);
                    shutdown(s, SHUT_RDWR);
                }).detach();
            }
            return true;
        };
        h.frame = [link, st, plan](const std::string& frame) {
            std::vector<uint8_t> pkt(frame.begin() + 4, frame.end());
            const uint8_t ch = uint8_t(frame[1]);
            if (ch == 0 && plan.edit) plan.edit(&pkt);
            std::vector<uint8_t> out = {'$', ch, uint8_t(pkt.size() >> 8), uint8_t(pkt.size())};
            out.insert(out.end(), pkt.begin(), pkt.end());
            if (!plan.between.empty() && ++st->frames % 5 == 0)
                out.insert(out.end(), plan.between.begin(), plan.between.end());
            if (!peer_support::send_all(link->client, out.data(), out.size())) return false;
            st->media_sent += out.size();
            if (!st->held.empty() && st->media_sent >= plan.hold_play_reply) {
                if (!peer_support::send_all(link->client, st->held.data(), st->held.size()))
                    return false;
                st->held.clear();
            }
            return true;
        };
        h.reply = [link, st, hold = plan.hold_play_reply](const std::string& header,
                                                          const std::string& body) {
            const std::string text = header + body;
            if (link->play_sent && !st->held_reply && hold > 0) {
                // The reply waits behind media, as from a server that sends them first.
                st->held_reply = true;
                st->held = text;
                return true;
            }
            return peer_support::send_all(link->client, text.data(), text.size());
        };
        return h;
    };
}

// RFC 3550 header features added to a packet of ours.
void add_csrcs(std::vector<uint8_t>* p, int count)
{
    (*p)[0] = uint8_t(((*p)[0] & 0xF0) | count);
    p->insert(p->begin() + 12, size_t(4 * count), 0x5A);
}

void add_extension(std::vector<uint8_t>* p)
{
    const int at = 12 + 4 * ((*p)[0] & 0x0F);
    (*p)[0] |= 0x10;
    const uint8_t ext[] = {0xBE, 0xDE, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
    p->insert(p->begin() + at, ext, ext + sizeof ext);
}

void add_padding(std::vector<uint8_t>* p)
{
    (*p)[0] |= 0x20;
    p->insert(p->end(), {0xEE, 0xEE, 0xEE, 4});
}

// An interleaved frame on the first stream's media channel, of zeros.
std::vector<uint8_t> oversized_frame(size_t length)
{
    std::vector<uint8_t> f = {'$', 0, uint8_t(length >> 8), uint8_t(length & 0xFF)};
    f.resize(4 + length, 0);
    return f;
}

struct peer_case {
    const char* name;
    proxy_plan plan;
    int exit_status;    // 0: played to the end; 1: ended with an error
    const char* status; // text the last poll line's status holds
};

TEST(RtspPeer, EachMisbehavingPeerPlaysWhatItCanOrEndsWithAnError)
{
    const std::string clip = make_clip();
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    const std::string path = server.url().substr(server.url().find('/', 7));

    const std::vector<peer_case> cases = {
        {"unaltered", {}, 0, "Stopped"},
        {"csrc list of 15", {[](std::vector<uint8_t>* p) { add_csrcs(p, 15); }}, 0, "Stopped"},
        // Our words follow the CSRC list whatever the extension bit says: another profile's
        // extension header in their place is not our payload.
        {"header extension",
         {[](std::vector<uint8_t>* p) { add_extension(p); }},
         1,
         "ERROR : The stream's payload is not in a format this player reads"},
        {"padding", {[](std::vector<uint8_t>* p) { add_padding(p); }}, 0, "Stopped"},
        {"all three",
         {[](std::vector<uint8_t>* p) {
             add_csrcs(p, 2);
             add_extension(p);
             add_padding(p);
         }},
         1,
         "ERROR : The stream's payload is not in a format this player reads"},
        {"rtp version 0",
         {[](std::vector<uint8_t>* p) { (*p)[0] &= 0x3F; }},
         1,
         "ERROR : The stream's payload is not in a format this player reads"},
        {"foreign payload",
         {[](std::vector<uint8_t>* p) {
             for (size_t i = 12; i < p->size(); i++) (*p)[i] = 0x0A;
         }},
         1,
         "ERROR : The stream's payload is not in a format this player reads"},
        {"garbage between frames",
         {nullptr, {'x', 'y', 'z', 0, 1, 2, '\r', '\n'}},
         1,
         "ERROR : The server sent data that is neither an RTSP reply nor media"},
        {"server closes 2 s after PLAY",
         {nullptr, {}, 2000},
         1,
         "ERROR : The server closed the connection"},
        // Everything is sent 3 s ahead of its time: at 4 s the server has sent every end.
        {"server closes after sending everything", {nullptr, {}, 4000}, 0, "Stopped"},
        {"48 KB of media ahead of the PLAY reply", {nullptr, {}, -1, 48 * 1024}, 0, "Stopped"},
        // A frame longer than the whole receive buffer can never be stored: it is skipped.
        {"frames longer than the receive buffer", {nullptr, oversized_frame(40000)}, 0, "Stopped"},
    };
    std::vector<run_result> results(cases.size());
    std::vector<std::thread> runs;
    std::vector<std::unique_ptr<peer_support::rtsp_proxy>> proxies;
    for (const peer_case& c : cases)
        proxies.push_back(
            std::make_unique<peer_support::rtsp_proxy>(server.port(), plan_hooks(c.plan)));
    for (size_t i = 0; i < cases.size(); i++) {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(proxies[i]->port()) + path;
        runs.emplace_back([&results, i, url] {
            // Verbose: the host prints assertion reports only then.
            results[i] =
                run_host("--verbose --seconds 40 --options default_trans=interleaved " + url);
        });
    }
    for (std::thread& t : runs) t.join();
    for (size_t i = 0; i < cases.size(); i++) {
        const peer_case& c = cases[i];
        const run_result& r = results[i];
        SCOPED_TRACE(c.name);
        if (getenv("PEER_VERBOSE"))
            std::printf("%s: exit %d: %s\n", c.name, r.status, last_line(r).c_str());
        if (getenv("PEER_VERBOSE") && std::strstr(c.name, getenv("PEER_VERBOSE")))
            for (const std::string& e : r.err) std::printf("  %s\n", e.c_str());
        EXPECT_EQ(r.status, c.exit_status) << last_line(r);
        EXPECT_NE(last_line(r).find(std::string("status=\"") + c.status), std::string::npos)
            << last_line(r);
        EXPECT_EQ(last_line(r).find(c.exit_status ? "state=error" : "state=ended") ==
                      std::string::npos,
                  false)
            << last_line(r);
        for (size_t k = 0; k < r.err.size(); k++)
            EXPECT_EQ(r.err[k].find("[assertion failed]"), std::string::npos)
                << (k + 3 < r.err.size() ? r.err[k + 1] + r.err[k + 2] + r.err[k + 3] : r.err[k]);
        if (c.exit_status == 0) {
            // Played to the clip's end, not cut short.
            bool reached = false;
            for (const std::string& l : r.out)
                reached = reached || l.find("playtime=4") != std::string::npos;
            EXPECT_TRUE(reached) << last_line(r);
        }
    }
    proxies.clear();
    server.stop();
    std::remove(clip.c_str());
}

} // namespace

TEST(RtspPeer, TwoStreamsWithTheirOwnSourcesPlayQuietlyAndBufferingAgreesWithTheLevels)
{
    const std::string clip = "peer_demo_" + std::to_string(getpid()) + ".avi";
    ASSERT_EQ(0,
              std::system((std::string(DEMO_CLIP_PATH) + " " + clip + " 4 > /dev/null").c_str()));
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    const char* transports[] = {"udp", "interleaved"};
    run_result results[2];
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; i++)
        runs.emplace_back([&results, &server, &transports, i] {
            results[i] =
                run_host("--seconds 40 --options default_trans=" + std::string(transports[i]) +
                         " " + server.url());
        });
    for (std::thread& t : runs) t.join();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(transports[i]);
        const run_result& r = results[i];
        EXPECT_EQ(0, r.status) << last_line(r);
        // Each stream's own source is no complaint (a busy port retried elsewhere may be).
        for (const std::string& e : r.err) EXPECT_EQ(std::string::npos, e.find("ssrc")) << e;
        int checked = 0;
        for (const std::string& l : r.out) {
            const size_t b = l.find("status=\"Buffering (");
            if (l.find("state=buffering") == std::string::npos || b == std::string::npos) continue;
            const int percent = std::atoi(l.c_str() + b + 19);
            const int video = poll_number(l, "video_buf"), audio = poll_number(l, "audio_buf");
            ASSERT_GE(video, 0) << l;
            ASSERT_GE(audio, 0) << l;
            // The progress is the least filled stream's share of its target; the levels are
            // each stream's, polled at a slightly different moment.
            EXPECT_LE(std::abs(std::min(video, audio) - percent), 35) << l;
            checked++;
        }
        EXPECT_GT(checked, 0);
    }
    server.stop();
    std::remove(clip.c_str());
}

// Plays at once over both transports from one server that stops sending for 10 s mid-play
// (OV_STOPPED_SERVER_PLAYS per transport, 4 by default): each resumes and reaches the end
// or ends with an error, within the no-data time-out.
TEST(RtspPeer, PlaysFromAServerStoppedForTenSecondsResumeOrEndWithAnError)
{
    const int per_transport = std::getenv("OV_STOPPED_SERVER_PLAYS")
                                  ? std::atoi(std::getenv("OV_STOPPED_SERVER_PLAYS"))
                                  : 4;
    // Twenty seconds: the stop comes with a few seconds buffered, so the plays rebuffer
    // while the server is stopped.
    const std::string clip = make_clip(200);
    peer_support::server_process server(RTSP_SERVER_PATH, clip, SIGTERM);
    ASSERT_FALSE(server.url.empty());
    const int n = 2 * per_transport;
    std::vector<run_result> results(static_cast<size_t>(n));

    std::mutex mu;
    std::condition_variable cv;
    int playing = 0;
    std::vector<std::thread> runs;
    for (int i = 0; i < n; i++) {
        const std::string transport = i % 2 ? "udp" : "interleaved";
        runs.emplace_back([&, i, transport] {
            FILE* p = popen((std::string(OV8HOST_PATH) +
                             " --headless --seconds 90 --options default_trans=" + transport + " " +
                             server.url + " 2>/dev/null")
                                .c_str(),
                            "r");
            if (!p) return;
            char line[2048];
            bool counted = false;
            while (std::fgets(line, sizeof line, p)) {
                results[size_t(i)].out.push_back(line);
                if (!counted && std::strstr(line, "state=playing")) {
                    counted = true;
                    std::lock_guard<std::mutex> l(mu);
                    playing++;
                    cv.notify_all();
                }
            }
            const int st = pclose(p);
            results[size_t(i)].status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            if (!counted) {
                std::lock_guard<std::mutex> l(mu);
                playing++;
                cv.notify_all();
            }
        });
    }
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, std::chrono::seconds(120), [&] { return playing == n; });
    }
    kill(server.pid, SIGSTOP);
    // The fault itself lasts 10 s: this wait is its length, not a wait for a thread.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    kill(server.pid, SIGCONT);
    for (std::thread& t : runs) t.join();
    int resumed = 0, failed = 0;
    for (int i = 0; i < n; i++) {
        const run_result& r = results[size_t(i)];
        const std::string last = last_line(r);
        SCOPED_TRACE(std::to_string(i) + (i % 2 ? " udp" : " interleaved"));
        if (r.status == 0) {
            resumed++;
            // Reached the clip's end, not the --seconds guard.
            EXPECT_LT(std::atoi(last.c_str() + 2), 85000) << last;
            EXPECT_NE(std::string::npos, last.find("state=ended")) << last;
        } else {
            failed++;
            EXPECT_EQ(1, r.status) << last;
            EXPECT_NE(std::string::npos, last.find("state=error")) << last;
            EXPECT_NE(std::string::npos, last.find("status=\"ERROR : ")) << last;
        }
    }
    std::printf("stopped server: %d plays resumed to the end, %d ended with an error\n", resumed,
                failed);
    std::remove(clip.c_str());
}

// The server killed mid-play: over both transports the media already buffered play out and
// the play then ends with the error.
TEST(RtspPeer, AServerKilledMidPlayEndsThePlayWithAnErrorAfterWhatWasBuffered)
{
    const std::string clip = make_clip(200);
    peer_support::server_process server(RTSP_SERVER_PATH, clip, SIGTERM);
    ASSERT_FALSE(server.url.empty());
    const char* transports[] = {"interleaved", "udp"};
    run_result results[2];
    int killed_at[2] = {-1, -1};
    std::mutex mu;
    std::condition_variable cv;
    int playing = 0;
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; i++) {
        runs.emplace_back([&, i] {
            FILE* p = popen((std::string(OV8HOST_PATH) +
                             " --headless --seconds 60 --options default_trans=" + transports[i] +
                             " " + server.url + " 2>/dev/null")
                                .c_str(),
                            "r");
            if (!p) return;
            char line[2048];
            bool counted = false;
            while (std::fgets(line, sizeof line, p)) {
                results[i].out.push_back(line);
                // A second into the play, some seconds are buffered ahead.
                if (!counted && std::strstr(line, "state=playing") &&
                    poll_number(line, "playtime") >= 1000) {
                    counted = true;
                    std::lock_guard<std::mutex> l(mu);
                    killed_at[i] = poll_number(line, "playtime");
                    playing++;
                    cv.notify_all();
                }
            }
            const int st = pclose(p);
            results[i].status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            std::lock_guard<std::mutex> l(mu);
            if (!counted) {
                playing++;
                cv.notify_all();
            }
        });
    }
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, std::chrono::seconds(120), [&] { return playing == 2; });
    }
    kill(server.pid, SIGKILL);
    for (std::thread& t : runs) t.join();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(transports[i]);
        const run_result& r = results[i];
        EXPECT_EQ(1, r.status) << last_line(r);
        EXPECT_NE(std::string::npos, last_line(r).find("state=error")) << last_line(r);
        EXPECT_NE(std::string::npos,
                  last_line(r).find("status=\"ERROR : The server closed the connection\""))
            << last_line(r);
        int most = 0;
        for (const std::string& l : r.out) most = std::max(most, poll_number(l, "playtime"));
        // What was buffered when the server went still played: at least a second more.
        EXPECT_GT(most, killed_at[i] + 1000) << "killed at " << killed_at[i];
    }
    std::remove(clip.c_str());
}
