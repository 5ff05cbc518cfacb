// http:// URLs played through the core into scripted renderers, against the same file
// played through file://.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvana/orvana.h"
#include "stream_plugin/avi_source/http_source.h"
#include "tests/avi_source/avi_test_files.h"
#include "tests/http_source/http_test_server.h"
#include "tests/playback_fixture/scripted_playback.h"

namespace {

using playback_fixture::ended;
using playback_fixture::plain_state;
using playback = playback_fixture::scripted_playback;

constexpr auto kBound = playback_fixture::kReportBound;

// What a renderer saw of a playback: its open text and every input but the null updates.
struct seen {
    std::vector<std::string> opens;
    std::vector<std::tuple<int, int64_t, std::vector<uint8_t>>> inputs; // type, timestamp, data
    bool operator==(const seen& o) const { return opens == o.opens && inputs == o.inputs; }
};
seen seen_by(const scripted::scripted_player& p)
{
    seen s;
    for (const scripted::call& c : p.calls_of("open")) s.opens.push_back(c.text);
    for (const scripted::call& c : p.inputs())
        if (c.type != OV_INPUT_NULL_UPDATE) s.inputs.emplace_back(c.type, c.timestamp, c.data);
    return s;
}

// Plays url from start to end; what each renderer saw.
void play_through(const std::string& url, seen* video, seen* audio)
{
    playback p;
    ASSERT_EQ(p.open(url, "ov_eof_behavior=1"), OV_OK);
    ASSERT_EQ(p.request(OVIS_PLAY, plain_state()), OV_OK);
    ASSERT_TRUE(p.video.wait_until(ended, kBound));
    ASSERT_TRUE(p.audio.wait_until(ended, kBound));
    EXPECT_EQ(p.app.wait(CLOSE_CB), OV_OK);
    *video = seen_by(p.video);
    *audio = seen_by(p.audio);
}

TEST(HttpPlayback, AnHttpUrlPlaysLikeTheSameFileThroughFileUrls)
{
    std::vector<avi_mux_stream> s = avi_test_streams(75, 6000, 5, 90);
    temp_folder folder;
    std::string path = folder.write("clip.avi", avi_test_mux({}, s));
    nginx_server nginx(folder.path());
    if (!nginx.running()) GTEST_SKIP() << nginx.why();

    seen file_video, file_audio;
    play_through("file://" + path, &file_video, &file_audio);
    ASSERT_EQ(file_video.opens.size(), 1u);
    EXPECT_EQ(file_video.opens[0].rfind("cf=OVRTP|media=video,type=MQ62,", 0), 0u)
        << file_video.opens[0];
    size_t data = 0;
    for (auto& in : file_video.inputs) data += std::get<0>(in) == OV_INPUT_DATA;
    EXPECT_EQ(data, s[0].frames.size());

    // A small ring makes the read-ahead wait on the network many times over.
    for (const char* query : {"", "?buffer=32&timeout=20000"}) {
        SCOPED_TRACE(query);
        seen http_video, http_audio;
        play_through(nginx.url("clip.avi") + query, &http_video, &http_audio);
        EXPECT_TRUE(http_video == file_video);
        EXPECT_TRUE(http_audio == file_audio);
        EXPECT_EQ(http_video.inputs.size(), file_video.inputs.size());
    }
}

TEST(HttpPlayback, PlayRangeSeeksByRangeRequestAndTrickPlayShowsKeyFrames)
{
    std::vector<avi_mux_stream> s = avi_test_streams(100, 3000, 10, 0); // 4 s at 25 fps
    avi_mux_layout layout;
    std::vector<uint8_t> clip = avi_test_mux({}, s, &layout);
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, clip); });
    playback p;
    // A ring smaller than the file: positioning far away has to ask the server again.
    ASSERT_EQ(p.open(server.url("/clip.avi?buffer=16"), "ov_eof_behavior=0"), OV_OK);

    ov_state_data d = plain_state();
    d.range_set = 1;
    d.start = 2.5;
    size_t before = server.requests().size();
    ASSERT_EQ(p.request(OVIS_PLAY, d), OV_OK);
    ASSERT_TRUE(p.video.wait_until(ended, kBound));
    // A play from key frame 60 (2.4 s) asked for the bytes from about that frame on (the
    // read-ahead may restart at the frame before it), not from the start.
    uint64_t frame59 = 0, frame60 = 0;
    for (const avi_mux_frame_pos& f : layout.frames) {
        if (f.stream == 0 && f.frame == 59) frame59 = f.header_pos;
        if (f.stream == 0 && f.frame == 60) frame60 = f.header_pos;
    }
    std::vector<std::string> asked = server.requests();
    bool ranged = false;
    for (size_t i = before; i < asked.size(); i++) {
        size_t at = asked[i].find("Range: bytes=");
        if (at == std::string::npos) continue;
        uint64_t from = std::strtoull(asked[i].c_str() + at + 13, nullptr, 10);
        ranged |= from >= frame59 && from <= frame60;
    }
    EXPECT_TRUE(ranged) << "no request from " << frame59 << " to " << frame60;
    std::vector<scripted::call> v;
    for (const scripted::call& c : p.video.inputs())
        if (c.type == OV_INPUT_DATA) v.push_back(c);
    ASSERT_EQ(v.size(), 40u);
    EXPECT_EQ(v[0].timestamp, int64_t(60 / 25.0 * 90000));
    EXPECT_EQ(std::vector<uint8_t>(v[0].data.begin() + 1, v[0].data.end()),
              avi_mux_frame_bytes(s[0], 0, 60));
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_EQ(std::vector<uint8_t>(v[i].data.begin() + 1, v[i].data.end()),
                  avi_mux_frame_bytes(s[0], 0, int(60 + i)));

    auto key_frames_of = [&](int phase) {
        std::vector<int> keys;
        for (const std::vector<uint8_t>& f : p.video_frames_of(phase)) {
            if (f.empty()) continue;
            for (int k = 0; k < int(s[0].frames.size()); k++)
                if (std::vector<uint8_t>(f.begin() + 1, f.end()) == avi_mux_frame_bytes(s[0], 0, k))
                    keys.push_back(k);
        }
        return keys;
    };
    struct trick {
        int state, scale;
        double start, end;
        std::vector<int> keys;
    } tricks[] = {
        {OVIS_FF, 4, 0, -1, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {OVIS_RW, -4, 0, 2.0, {50, 40, 30, 20, 10, 0}},
    };
    for (const trick& t : tricks) {
        SCOPED_TRACE(t.state);
        // The end of the part before paused the handle; trick play starts from there.
        ASSERT_NE(p.app.wait(PAUSE_CB, p.mark), playback_fixture::kNoReport);
        p.video.clear_calls();
        p.video_eof = false;
        ov_state_data r = plain_state(t.scale);
        r.range_set = 1;
        r.start = t.start;
        r.end = t.end;
        ASSERT_EQ(p.request(t.state, r), OV_OK);
        int phase = p.app.requests_done.load();
        ASSERT_TRUE(p.video.wait_until(ended, kBound));
        EXPECT_EQ(key_frames_of(phase), t.keys);
    }
}

TEST(HttpPlayback, EachSourceFailureFailsTheOpenWithItsOwnResult)
{
    auto status = [](const char* line) {
        return [line](http_test_conn& c) {
            while (c.read_request())
                c.send(std::string("HTTP/1.1 ") + line + "\r\nContent-Length: 0\r\n\r\n");
        };
    };
    // A bound socket that never listens: connecting to its port is refused.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    struct row {
        const char* name;
        http_test_server::script script; // empty: the refusing port
        const char* query;
        int rv;
    } rows[] = {
        {"404", status("404 Not Found"), "", OV_NOT_FOUND},
        {"410", status("410 Gone"), "", OV_NOT_FOUND},
        {"403", status("403 Forbidden"), "", OV_NOT_SUPPORTED},
        {"500", status("500 Internal Server Error"), "", OV_NOT_SUPPORTED},
        {"unfollowed 301", status("301 Moved Permanently\r\nLocation: /other.avi"), "",
         OV_NOT_SUPPORTED},
        {"connection refused", nullptr, "", OV_ERROR},
        {"reset during the first fill",
         [](http_test_conn& c) {
             if (!c.read_request()) return;
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nRIFF");
             c.reset();
         },
         "", OV_ERROR},
        {"never answers",
         [](http_test_conn& c) {
             c.read_request();
             c.wait_for_close();
         },
         "?timeout=300", OV_TIMEDOUT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<http_test_server> server;
        std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/clip.avi";
        if (r.script) {
            server = std::make_unique<http_test_server>(r.script);
            url = server->url(std::string("/clip.avi") + r.query);
        }
        playback p;
        testing::internal::CaptureStderr();
        int rv = p.open(url, "");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rv, r.rv);
        EXPECT_EQ(p.app.wait(CLOSE_CB), r.rv);
        p.handle = nullptr;
    }
    ::close(holder);
}

} // namespace

namespace {

// The video frames a playback delivered, without their framing byte.
std::vector<std::vector<uint8_t>> delivered_video(playback& p)
{
    std::vector<std::vector<uint8_t>> v;
    for (const scripted::call& c : p.video.inputs())
        if (c.type == OV_INPUT_DATA && !c.data.empty())
            v.emplace_back(c.data.begin() + 1, c.data.end());
    return v;
}

TEST(HttpPlayback, ABodyThatBreaksOffIsResumedFromTheFirstByteNotReceived)
{
    std::vector<avi_mux_stream> s = avi_test_streams(75, 6000, 5, 90);
    std::vector<uint8_t> clip = avi_test_mux({}, s);
    // Every answer breaks off after 150 KB of its body.
    const size_t cut = 150000;
    http_test_server server([&](http_test_conn& c) {
        if (!c.read_request()) return;
        int64_t from = std::max<int64_t>(c.range_start(), 0);
        size_t n = std::min(clip.size() - size_t(from), cut);
        c.send(http_test_head(from, clip.size()));
        c.send(clip.data() + from, n);
    });
    playback p;
    ASSERT_EQ(p.open(server.url("/clip.avi?buffer=64"), "ov_eof_behavior=1"), OV_OK);
    ASSERT_EQ(p.request(OVIS_PLAY, plain_state()), OV_OK);
    ASSERT_TRUE(p.video.wait_until(ended, kBound));
    std::vector<std::vector<uint8_t>> v = delivered_video(p);
    ASSERT_EQ(v.size(), s[0].frames.size());
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_EQ(v[i], avi_mux_frame_bytes(s[0], 0, int(i))) << i;
    // From the request that began the data on, each asks from where the one before broke
    // off: never from the start again.
    std::vector<int64_t> offsets;
    for (const std::string& r : server.requests()) {
        size_t at = r.find("Range: bytes=");
        offsets.push_back(at == std::string::npos ? 0
                                                  : std::strtoll(r.c_str() + at + 13, nullptr, 10));
    }
    // The data begins at the smallest offset asked for; the reader may look there more than once.
    int64_t begin = INT64_MAX;
    for (int64_t o : offsets)
        if (o > 0) begin = std::min(begin, o);
    size_t data = offsets.size();
    for (size_t i = 0; i < offsets.size(); i++)
        if (offsets[i] == begin) data = i;
    ASSERT_LT(data, offsets.size());
    ASSERT_GT(offsets.size() - data, 3u);
    for (size_t i = data + 1; i < offsets.size(); i++)
        EXPECT_EQ(offsets[i], offsets[i - 1] + int64_t(cut)) << i;
}

TEST(HttpPlayback, AServerSlowerThanThePlayGivesTheWholeClipInOrder)
{
    std::vector<avi_mux_stream> s = avi_test_streams(50, 6000, 5, 60);
    std::vector<uint8_t> clip = avi_test_mux({}, s);
    // About 100 KB/s, slower than the clip plays: the player rebuffers on the way.
    http_test_server server([&](http_test_conn& c) {
        while (c.read_request()) {
            int64_t from = std::max<int64_t>(c.range_start(), 0);
            if (!c.send(http_test_head(from, clip.size()))) return;
            for (size_t at = size_t(from); at < clip.size(); at += 5000) {
                if (!c.send(clip.data() + at, std::min<size_t>(5000, clip.size() - at))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
    playback p;
    ASSERT_EQ(p.open(server.url("/clip.avi?buffer=64"), "ov_eof_behavior=1"), OV_OK);
    ASSERT_EQ(p.request(OVIS_PLAY, plain_state()), OV_OK);
    ASSERT_TRUE(p.video.wait_until(ended, std::chrono::seconds(60)));
    std::vector<std::vector<uint8_t>> v = delivered_video(p);
    ASSERT_EQ(v.size(), s[0].frames.size());
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_EQ(v[i], avi_mux_frame_bytes(s[0], 0, int(i))) << i;
}

// Answers one request for clip, where the data request breaks off after 100 KB and each data
// request after the second gets no byte. A silent server holds such connections open instead
// of closing them.
void serve_data_that_breaks_off(http_test_conn& c, const std::vector<uint8_t>& clip,
                                std::atomic<int>& data_requests, bool silent)
{
    if (!c.read_request()) return;
    int64_t from = std::max<int64_t>(c.range_start(), 0);
    bool data = from > 0 && from < int64_t(clip.size() / 2);
    if (data && data_requests++ > 1) {
        if (silent) c.wait_for_close();
        return;
    }
    c.send(http_test_head(from, clip.size()));
    c.send(clip.data() + from, data ? 100000 : clip.size() - size_t(from));
    if (data && silent) c.wait_for_close();
}

TEST(HttpPlayback, ABodyThatCannotBeResumedEndsThePlayWithAnError)
{
    std::vector<avi_mux_stream> s = avi_test_streams(75, 6000, 5, 90);
    std::vector<uint8_t> clip = avi_test_mux({}, s);
    // The data request breaks off after 100 KB, and no request after it gets a byte.
    std::atomic<int> data_requests{0};
    http_test_server server(
        [&](http_test_conn& c) { serve_data_that_breaks_off(c, clip, data_requests, false); });
    playback p;
    testing::internal::CaptureStderr();
    ASSERT_EQ(p.open(server.url("/clip.avi?buffer=64"), "ov_eof_behavior=1"), OV_OK);
    // The play (or its buffering) ends with the error: the handle closes with it.
    ov_state_data d = plain_state();
    ASSERT_EQ(OrvanaSetPlayerState(p.handle, OVIS_PLAY, &d), OV_OK);
    int closed = p.app.wait(CLOSE_CB);
    testing::internal::GetCapturedStderr();
    std::vector<std::vector<uint8_t>> v = delivered_video(p);
    EXPECT_LT(v.size(), s[0].frames.size());
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_EQ(v[i], avi_mux_frame_bytes(s[0], 0, int(i))) << i;
    EXPECT_NE(closed, playback_fixture::kNoReport);
    EXPECT_LT(closed, 0);
    // Never asked again from the start of the data.
    EXPECT_LE(data_requests.load(), 2 + HTTP_SOURCE_MAX_RESUMES);
    p.handle = nullptr;
}

// nginx throttled, and nginx losing its worker in the middle of the play.
TEST(HttpPlayback, NginxThrottledOrLosingItsWorkerGivesTheWholeClipInOrder)
{
    std::vector<avi_mux_stream> s = avi_test_streams(75, 6000, 5, 90);
    temp_folder folder;
    folder.write("clip.avi", avi_test_mux({}, s));
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "worker killed" : "limit_rate");
        nginx_server nginx(folder.path(), "limit_rate 300k;", kill);
        if (!nginx.running()) GTEST_SKIP() << nginx.why();
        playback p;
        testing::internal::CaptureStderr();
        ASSERT_EQ(p.open(nginx.url("clip.avi?buffer=64"), "ov_eof_behavior=1"), OV_OK);
        ASSERT_EQ(p.request(OVIS_PLAY, plain_state()), OV_OK);
        if (kill) {
            ASSERT_TRUE(p.video.wait_until(
                [](const std::vector<scripted::call>& calls) {
                    int data = 0;
                    for (const scripted::call& c : calls)
                        data += c.op == "input" && c.type == OV_INPUT_DATA;
                    return data >= 20;
                },
                kBound));
            EXPECT_TRUE(nginx.kill_worker());
        }
        bool done = p.video.wait_until(ended, std::chrono::seconds(60));
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done);
        std::vector<std::vector<uint8_t>> v = delivered_video(p);
        ASSERT_EQ(v.size(), s[0].frames.size());
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_EQ(v[i], avi_mux_frame_bytes(s[0], 0, int(i))) << i;
    }
}

TEST(HttpPlayback, ResumingNeverHoldsTheHandleWhileTheServerIsSilent)
{
    std::vector<avi_mux_stream> s = avi_test_streams(75, 6000, 5, 90);
    std::vector<uint8_t> clip = avi_test_mux({}, s);
    // The data stalls after 100 KB, and every request after that is never answered.
    std::atomic<int> data_requests{0};
    std::atomic<bool> stop{false};
    http_test_server server(
        [&](http_test_conn& c) { serve_data_that_breaks_off(c, clip, data_requests, true); });
    playback p;
    testing::internal::CaptureStderr();
    ASSERT_EQ(p.open(server.url("/clip.avi?buffer=64&timeout=3000"), "ov_eof_behavior=1"), OV_OK);
    ov_state_data d = plain_state();
    ASSERT_EQ(OrvanaSetPlayerState(p.handle, OVIS_PLAY, &d), OV_OK);
    // A getter of the host's thread, called over and over until the play ends with the error.
    auto longest = std::chrono::steady_clock::duration::zero();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (p.app.has(CLOSE_CB)) break;
        char text[512];
        int size = sizeof text;
        auto t0 = std::chrono::steady_clock::now();
        Orvana_GetSPParam(p.handle, "clip-info", text, &size);
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        std::this_thread::yield();
    }
    int closed = p.app.wait(CLOSE_CB);
    testing::internal::GetCapturedStderr();
    EXPECT_LT(closed, 0);
    // Each silent request is waited for 3 s: none of that wait holds the handle. The bound is
    // generous against a loaded machine.
    EXPECT_LT(longest, std::chrono::milliseconds(1500));
    EXPECT_EQ(data_requests.load(), 2 + HTTP_SOURCE_MAX_RESUMES);
    p.handle = nullptr;
}

} // namespace

namespace {

TEST(HttpPlayback, OpeningNeverHoldsTheHandleWhileTheServerIsSilent)
{
    // Accepts, reads the request and never answers: the open ends with its time-out.
    http_test_server server([](http_test_conn& c) {
        c.read_request();
        c.wait_for_close();
    });
    playback p;
    testing::internal::CaptureStderr();
    ASSERT_EQ(Orvana_Open(server.url("/clip.avi?timeout=3000").c_str(), "aviReader", "",
                          playback_fixture::reports::callback, &p.app, 0, 0, &p.handle),
              OV_OK);
    // A getter of the host's thread, called over and over until the open is reported.
    auto longest = std::chrono::steady_clock::duration::zero();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reported = false;
    while (!reported && std::chrono::steady_clock::now() < deadline) {
        reported = p.app.has(OPEN_CB);
        char text[512];
        int size = sizeof text;
        auto t0 = std::chrono::steady_clock::now();
        Orvana_GetSPParam(p.handle, "clip-info", text, &size);
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        std::this_thread::yield();
    }
    int opened = p.app.wait(OPEN_CB);
    EXPECT_EQ(p.app.wait(CLOSE_CB), OV_TIMEDOUT);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, OV_TIMEDOUT);
    // The server is waited for 3 s: none of that wait holds the handle. The bound is generous
    // against a loaded machine.
    EXPECT_LT(longest, std::chrono::milliseconds(1000));
    p.handle = nullptr;
}

} // namespace
