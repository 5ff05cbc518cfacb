// ov8host against HTTP servers of ours whose resource runs dry: cut short, shorter than the
// file it holds, stalling between pieces, or lost half way for good. Each play ends in order
// within a bound, and no rebuffer asks again for bytes it already received.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_runner.h"
#include "tests/http_source/http_test_server.h"

namespace {

using host_runner::field;
using host_runner::fields;
using host_runner::number;

const int kSeconds = 10;

std::vector<uint8_t> demo_clip_bytes()
{
    temp_folder folder;
    const std::string path = folder.path() + "/clip.avi";
    EXPECT_EQ(0, std::system((std::string(DEMO_CLIP_PATH) + " " + path + " " +
                              std::to_string(kSeconds) + " > /dev/null")
                                 .c_str()));
    return read_file_bytes(path);
}

// Answers each request for the first `length` bytes of the resource as a web server would
// (a Range from its offset), sending `body` from the asked offset, `stall` after every
// `piece` bytes. A body longer than `length` is a server whose Content-Length lies.
void serve(http_test_conn& c, const std::vector<uint8_t>& body, size_t length, size_t piece,
           std::chrono::milliseconds stall)
{
    while (c.read_request()) {
        int64_t from = c.range_start();
        if (from >= 0 && uint64_t(from) >= length) {
            c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        std::string head;
        if (from >= 0) {
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                   "-" + std::to_string(length - 1) + "/" + std::to_string(length) + "\r\n";
        } else {
            from = 0;
            head = "HTTP/1.1 200 OK\r\n";
        }
        head += "Content-Length: " + std::to_string(length - size_t(from)) + "\r\n\r\n";
        if (!c.send(head)) return;
        for (size_t at = size_t(from); at < body.size();) {
            const size_t n = std::min(piece, body.size() - at);
            if (!c.send(body.data() + at, n)) return;
            at += n;
            if (at < body.size()) std::this_thread::sleep_for(stall);
        }
    }
}

enum ending { ENDS_AT_END, ENDS_EARLY };

struct dry_case {
    const char* name;
    size_t served; // bytes of the clip the server sends
    size_t length; // the length it tells
    size_t piece;  // sent in pieces of this many bytes,
    int stall_ms;  // with this pause after each
    ending end;
};

// Plays the clip of each server through the host, all at once.
std::vector<host_runner::run>
play_each(const std::vector<std::unique_ptr<http_test_server>>& servers)
{
    std::vector<host_runner::run> runs(servers.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < servers.size(); i++)
        threads.emplace_back([&runs, &servers, i] {
            runs[i] = host_runner::run_host(
                OV8HOST_PATH, {"--headless", "--verbose", servers[i]->url("/clip.avi")}, {}, {},
                90);
        });
    for (std::thread& t : threads) t.join();
    return runs;
}

TEST(HttpDrySource, EachServerThatRunsDryEndsInOrderWithoutAskingAgain)
{
    const std::vector<uint8_t> clip = demo_clip_bytes();
    ASSERT_GT(clip.size(), 600000u);
    const size_t half = clip.size() / 2;
    const dry_case cases[] = {
        {"cut file served as it is", half, half, clip.size(), 0, ENDS_EARLY},
        {"Content-Length half the body", clip.size(), half, clip.size(), 0, ENDS_EARLY},
        {"stall after every 200 KB", clip.size(), clip.size(), 200000, 6000, ENDS_AT_END},
    };
    // The first chunk of media data: where the play's first request starts.
    const size_t movi = std::string(clip.begin(), clip.end()).find("movi");
    ASSERT_NE(movi, std::string::npos);
    const int64_t media_start = int64_t(movi + 4);

    std::vector<std::unique_ptr<http_test_server>> servers;
    for (const dry_case& dc : cases) {
        std::vector<uint8_t> body(clip.begin(), clip.begin() + long(dc.served));
        servers.push_back(std::make_unique<http_test_server>([body, dc](http_test_conn& c) {
            serve(c, body, dc.length, dc.piece, std::chrono::milliseconds(dc.stall_ms));
        }));
    }
    const std::vector<host_runner::run> runs = play_each(servers);

    for (size_t i = 0; i < std::size(cases); i++) {
        const dry_case& dc = cases[i];
        const host_runner::run& r = runs[i];
        SCOPED_TRACE(dc.name);
        if (const char* v = std::getenv("PEER_VERBOSE"); v && std::strstr(dc.name, v))
            std::printf("%s\n", r.err.c_str());
        EXPECT_FALSE(r.timed_out);
        if (r.polls.empty()) {
            ADD_FAILURE() << "no poll line";
            continue;
        }
        for (size_t at = r.err.find("[assertion failed]"); at != std::string::npos;
             at = r.err.find("[assertion failed]", at + 1))
            ADD_FAILURE() << r.err.substr(at, 160);

        // The open may read through the data once to find its chunks; from the play's
        // request for the start of the media data on, every request asks only for bytes
        // further on than any asked before.
        std::vector<int64_t> starts;
        std::string asked;
        for (const std::string& q : servers[i]->requests()) {
            const size_t at = q.find("Range: bytes=");
            starts.push_back(at == std::string::npos ? -1 : std::atoll(q.c_str() + at + 13));
            asked += " " + std::to_string(starts.back());
        }
        size_t play = starts.size();
        int at_media_start = 0;
        for (size_t k = 0; k < starts.size(); k++)
            if (starts[k] == media_start) {
                play = k;
                at_media_start++;
            }
        EXPECT_LE(at_media_start, 2) << "requests from:" << asked;
        ASSERT_LT(play, starts.size()) << "no request for the media data:" << asked;
        for (size_t k = play + 1; k < starts.size(); k++)
            EXPECT_GT(starts[k], starts[k - 1]) << "requests from:" << asked;

        const fields& last = r.polls.back();
        const std::string status = field(last, "status");
        EXPECT_EQ(r.status, 0) << status;
        EXPECT_EQ(field(last, "state"), "ended") << status;
        long most = -1;
        for (const fields& f : r.polls) {
            if (field(f, "state") != "playing") continue;
            // Played once: the play time never goes back.
            EXPECT_GE(number(f, "playtime"), most) << field(f, "t");
            most = std::max(most, number(f, "playtime"));
        }
        if (dc.end == ENDS_EARLY) {
            EXPECT_NE(status.find("WARNING : The file ends early"), std::string::npos) << status;
            EXPECT_GE(most, kSeconds * 1000 / 2 - 1500);
            EXPECT_LE(most, kSeconds * 1000 * 2 / 3);
        } else {
            EXPECT_EQ(status.find("WARNING"), std::string::npos) << status;
            EXPECT_GE(most, kSeconds * 1000 - 800);
        }
    }
}

enum loss { CLOSES, RESETS, REFUSES_WITH_503 };

struct lost_case {
    const char* name;
    loss how;
    const char* sentence; // the status the play ends with
};

// The index at the end is served whole; the body's connection ends half way through the file
// and every later request for the media data fails the same way.
void serve_lost_at(http_test_conn& c, const std::vector<uint8_t>& clip, size_t cut, size_t index_at,
                   loss how)
{
    while (c.read_request()) {
        const int64_t asked = c.range_start();
        const size_t from = asked < 0 ? 0 : size_t(asked);
        if (from >= cut && from < index_at) {
            if (how == RESETS) c.reset();
            if (how == REFUSES_WITH_503)
                c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (!c.send(http_test_head(int64_t(from), clip.size()))) return;
        const size_t end = from < cut ? cut : clip.size();
        if (!c.send(clip.data() + from, end - from) || end == cut) return;
    }
}

TEST(HttpDrySource, APlayWhoseConnectionIsLostForGoodPlaysWhatArrivedThenSaysWhy)
{
    const std::vector<uint8_t> clip = demo_clip_bytes();
    ASSERT_GT(clip.size(), 600000u);
    const size_t index_at = std::string(clip.begin(), clip.end()).rfind("idx1");
    ASSERT_NE(index_at, std::string::npos);
    ASSERT_GT(index_at, clip.size() * 9 / 10) << "the clip's index is not at its end";
    const size_t cut = clip.size() / 2;
    const lost_case cases[] = {
        {"closed, later requests closed unanswered", CLOSES,
         "ERROR : The server closed the connection"},
        {"closed, later connections reset", RESETS,
         "ERROR : The connection to the server was lost"},
        {"closed, later requests answered 503", REFUSES_WITH_503,
         "ERROR : The server refused to send the rest of the file (status 503)"},
    };
    std::vector<std::unique_ptr<http_test_server>> servers;
    for (const lost_case& lc : cases)
        servers.push_back(std::make_unique<http_test_server>(
            [&clip, cut, index_at, how = lc.how](http_test_conn& c) {
                serve_lost_at(c, clip, cut, index_at, how);
            }));
    const std::vector<host_runner::run> runs = play_each(servers);

    for (size_t i = 0; i < std::size(cases); i++) {
        const lost_case& lc = cases[i];
        const host_runner::run& r = runs[i];
        SCOPED_TRACE(lc.name);
        if (const char* v = std::getenv("PEER_VERBOSE"); v && std::strstr(lc.name, v))
            std::printf("%s\n", r.err.c_str());
        EXPECT_FALSE(r.timed_out);
        if (r.polls.empty()) {
            ADD_FAILURE() << "no poll line";
            continue;
        }
        EXPECT_EQ(r.err.find("[assertion failed]"), std::string::npos) << r.err;
        const fields& last = r.polls.back();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(field(last, "state"), "error");
        EXPECT_EQ(field(last, "status").rfind(lc.sentence, 0), 0u) << field(last, "status");
        long most = -1;
        for (const fields& f : r.polls)
            if (field(f, "state") == "playing") most = std::max(most, number(f, "playtime"));
        // Half the bytes hold about half the clip: all of it that arrived plays out.
        EXPECT_GE(most, kSeconds * 1000 / 2 - 1500);
        EXPECT_LE(most, kSeconds * 1000 * 2 / 3);
        // The lost connection is given up after a few tries, not asked for again and again.
        EXPECT_LE(servers[i]->requests().size(), 12u);
    }
}

} // namespace
