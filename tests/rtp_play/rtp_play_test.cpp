// rtsp:// URLs to the test server played through the core into scripted renderers, over UDP
// and TCP interleaved: frames, timestamps, key flags, discontinuities, the end, buffering
// progress and the receiver reports the server gets back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "tests/avi_source/avi_test_files.h"
#include "tests/playback_fixture/scripted_playback.h"
#include "tests/scripted_players/scripted_players.h"
#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_server/rtsp_server.h"

namespace {

using playback_fixture::ended;
using playback_fixture::kNoReport;
using playback_fixture::render_answer;

constexpr auto kBound = playback_fixture::kReportBound;
const int kVideoFrames = 50;
const int kAudioFrames = 40;
const int kKeyEvery = 10;

int video_size(int i)
{
    return 200 + (i * 397) % 3000;
}

rtp_sender::stream_script video_script()
{
    rtp_sender::stream_script s;
    s.packet_size = 1000;
    for (int i = 0; i < kVideoFrames; i++)
        s.frames.push_back(
            rtp_sender::pattern_frame(i, video_size(i), i % kKeyEvery == 0, uint32_t(i) * 3600));
    return s;
}

rtp_sender::stream_script audio_script()
{
    rtp_sender::stream_script s;
    for (int i = 0; i < kAudioFrames; i++)
        s.frames.push_back(rtp_sender::pattern_frame(i, 1024, true, uint32_t(i) * 1024));
    return s;
}

struct play_case {
    const char* name;
    const char* options;
    bool tcp;
};

class RtpPlayBase : public ::testing::Test {
protected:
    explicit RtpPlayBase(rtsp_server::clip c = rtsp_server::demo_clip())
        : server_(std::move(c)), video_("video_renderer", "renderer"),
          audio_("audio_renderer", "renderer")
    {
    }

    void SetUp() override
    {
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        ASSERT_EQ(OrvanaRegisterStreamPlugin(rtsp_get_plugin()), OV_OK);
        video_.on_query(scripted::query_rule{"media=video", OV_QUERY_RENDERS});
        audio_.on_query(scripted::query_rule{"media=audio", OV_QUERY_RENDERS});
        video_.set_input_handler(
            [this](const scripted::call& c) { return render_answer(c, &video_eof_); });
        audio_.set_input_handler(
            [this](const scripted::call& c) { return render_answer(c, &audio_eof_); });
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(video_.descriptor()), OV_OK);
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(audio_.descriptor()), OV_OK);
        ASSERT_EQ(server_.start(), 0);
    }

    void TearDown() override
    {
        if (handle_ && app_.wait(CLOSE_CB) == kNoReport) {
            Orvana_Close(handle_);
            app_.wait(CLOSE_CB);
        }
        EXPECT_EQ(Orvana_WaitHandleThreads(20000), OV_OK);
        if (sender_) sender_->stop();
        server_.stop();
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
    }

    // The application hears of the play once buffering completed, so a test of buffering
    // itself does not wait for it.
    void play(std::map<int, rtp_sender::stream_script> scripts, const std::string& options,
              bool wait_play = true)
    {
        sender_ = std::make_unique<rtp_sender::sender>(server_, std::move(scripts));
        const std::string opts = "ov_eof_behavior=1&" + options;
        ASSERT_EQ(Orvana_Open(server_.url().c_str(), "rtsp", opts.c_str(),
                              playback_fixture::reports::callback, &app_, 0, 0, &handle_),
                  OV_OK);
        ASSERT_EQ(app_.wait(OPEN_CB), OV_OK);
        ov_state_data d = playback_fixture::plain_state();
        ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_OK);
        if (wait_play) {
            ASSERT_EQ(app_.wait(PLAY_CB), OV_OK);
        }
    }

    // The entries a renderer got, without NULL updates and pause ticks.
    static std::vector<scripted::call> entries(const scripted::scripted_player& p)
    {
        std::vector<scripted::call> v;
        for (const scripted::call& c : p.inputs())
            if (c.type != OV_INPUT_NULL_UPDATE && c.type != OV_INPUT_PAUSED) v.push_back(c);
        return v;
    }

    rtsp_server::server server_;
    std::unique_ptr<rtp_sender::sender> sender_;
    scripted::scripted_player video_, audio_;
    std::atomic<bool> video_eof_{false}, audio_eof_{false};
    playback_fixture::reports app_;
    void* handle_ = nullptr;
};

class RtpPlay : public RtpPlayBase, public ::testing::WithParamInterface<play_case> {};

INSTANTIATE_TEST_SUITE_P(Transports, RtpPlay,
                         ::testing::Values(play_case{"udp", "default_trans=udp", false},
                                           play_case{"tcp", "default_trans=interleaved", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RtpPlay, EveryFrameArrivesOnceWholeInOrderWithItsTimeKeyFlagAndTheEnd)
{
    play({{0, video_script()}, {1, audio_script()}}, GetParam().options);
    ASSERT_TRUE(video_.wait_until(ended, kBound));
    ASSERT_TRUE(audio_.wait_until(ended, kBound));
    EXPECT_EQ(app_.wait(CLOSE_CB), OV_OK);

    const auto v = entries(video_);
    // The base-time entry from the play's RTP-Info (rtptime 9000), the frames, the end.
    ASSERT_EQ(size_t(kVideoFrames + 2), v.size());
    EXPECT_EQ(OV_INPUT_TIMESTAMP, v[0].type);
    EXPECT_EQ(9000, v[0].timestamp);
    for (int i = 0; i < kVideoFrames; i++) {
        SCOPED_TRACE(i);
        const scripted::call& c = v[size_t(i) + 1];
        EXPECT_EQ(i == 0 ? OV_INPUT_DISCONTINUITY : OV_INPUT_DATA, c.type);
        EXPECT_EQ(9000 + int64_t(i) * 3600, c.timestamp);
        std::vector<uint8_t> want = {uint8_t(i % kKeyEvery == 0 ? 1 : 0)};
        const auto f = rtp_sender::pattern_frame(i, video_size(i), false, 0);
        want.insert(want.end(), f.data.begin(), f.data.end());
        EXPECT_EQ(want, c.data);
    }
    EXPECT_EQ(OV_INPUT_EOF, v.back().type);

    const auto a = entries(audio_);
    ASSERT_EQ(size_t(kAudioFrames + 2), a.size());
    EXPECT_EQ(OV_INPUT_TIMESTAMP, a[0].type);
    EXPECT_EQ(int64_t(18000.0 * 90000 / 44100), a[0].timestamp);
    for (int i = 0; i < kAudioFrames; i++)
        EXPECT_EQ(int64_t((18000.0 + i * 1024) * 90000 / 44100), a[size_t(i) + 1].timestamp);
    EXPECT_EQ(OV_INPUT_EOF, a.back().type);

    // Buffering ran against its time target and ended once the streams had ended.
    {
        std::lock_guard<std::mutex> lock(app_.mu);
        ASSERT_FALSE(app_.progress_texts.empty());
    }
    ASSERT_TRUE(sender_->wait_reports(1));
    for (const auto& r : sender_->reports()) {
        EXPECT_TRUE(r.sender_ssrc == 1000 || r.sender_ssrc == 1001);
        EXPECT_EQ(GetParam().tcp, r.interleaved);
        if (r.interleaved) {
            EXPECT_TRUE(r.channel == 1 || r.channel == 3);
        }
    }
}

struct impairment {
    const char* name;
    std::set<int> drop, duplicate, swap;
    std::vector<int> missing; // video frames that never arrive
    int resumes_at;           // first frame after the loss (a discontinuity), -1 for none
};

// The packet index at which video frame k starts (packets of at most 1000 bytes).
int first_packet_of(int k)
{
    int n = 0;
    for (int i = 0; i < k; i++) n += (video_size(i) + 999) / 1000;
    return n;
}

const play_case kTransports[] = {{"udp", "default_trans=udp", false},
                                 {"tcp", "default_trans=interleaved", true}};

std::vector<impairment> impairments()
{
    return {
        {"duplicate", {}, {first_packet_of(3), first_packet_of(30)}, {}, {}, -1},
        {"drop_inside_frame_13", {first_packet_of(13)}, {}, {}, {13, 14, 15, 16, 17, 18, 19}, 20},
        {"swap_frames_33_and_34",
         {},
         {},
         {first_packet_of(34) - 1},
         {33, 34, 35, 36, 37, 38, 39},
         40},
    };
}

class RtpImpaired : public RtpPlayBase,
                    public ::testing::WithParamInterface<std::tuple<play_case, impairment>> {};

INSTANTIATE_TEST_SUITE_P(Cases, RtpImpaired,
                         ::testing::Combine(::testing::ValuesIn(kTransports),
                                            ::testing::ValuesIn(impairments())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST_P(RtpImpaired, LossDropsFramesUntilTheNextKeyFrameAndCopiesAreIgnored)
{
    const impairment& c = std::get<1>(GetParam());
    auto v = video_script();
    v.drop = c.drop;
    v.duplicate = c.duplicate;
    v.swap_with_next = c.swap;
    play({{0, v}, {1, audio_script()}}, std::get<0>(GetParam()).options);
    ASSERT_TRUE(video_.wait_until(ended, kBound));
    std::vector<int> got;
    int first_after = -1;
    for (const auto& e : entries(video_)) {
        if (e.type != OV_INPUT_DATA && e.type != OV_INPUT_DISCONTINUITY) continue;
        const int i = int((e.timestamp - 9000) / 3600);
        if (!got.empty() && e.type == OV_INPUT_DISCONTINUITY) first_after = i;
        got.push_back(i);
    }
    std::vector<int> want;
    for (int i = 0; i < kVideoFrames; i++)
        if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) want.push_back(i);
    EXPECT_EQ(want, got);
    EXPECT_EQ(c.resumes_at, first_after);
}

} // namespace

namespace {

// Three seconds of video and one of audio that do not end, against the 5000 ms target.
TEST_P(RtpPlay, ProgressFollowsTheLeastBufferedStreamAndStatisticsAnswer)
{
    rtp_sender::stream_script v;
    for (int i = 0; i <= 75; i++)
        v.frames.push_back(
            rtp_sender::pattern_frame(i, 500, i % kKeyEvery == 0, uint32_t(i) * 3600));
    v.end_stream = false;
    rtp_sender::stream_script a;
    a.frames = {rtp_sender::pattern_frame(0, 1024, true, 0),
                rtp_sender::pattern_frame(1, 1024, true, 44100)};
    a.end_stream = false;
    play({{0, v}, {1, a}}, GetParam().options, false);
    ASSERT_TRUE(sender_->wait_sent());
    {
        std::unique_lock<std::mutex> lock(app_.mu);
        ASSERT_TRUE(app_.changed.wait_for(lock, kBound, [&] {
            return !app_.progress_texts.empty() && app_.progress_texts.back() == "(20%)";
        }));
        for (const auto& e : app_.list) EXPECT_NE(BUFFERING_CB, e.reason);
    }
    // The audio's second reaches 20% first; the video may still be arriving.
    int32_t video_ms = 0, audio_ms = 0;
    int size = 0;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (video_ms != 3000 && std::chrono::steady_clock::now() < deadline) {
        uint8_t ms[8];
        size = sizeof(ms);
        ASSERT_EQ(OV_OK, Orvana_GetSPParam(handle_, "buffer_ms", ms, &size));
        memcpy(&video_ms, ms, 4);
        memcpy(&audio_ms, ms + 4, 4);
        std::unique_lock<std::mutex> lock(app_.mu);
        app_.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    EXPECT_EQ(3000, video_ms);
    EXPECT_EQ(1000, audio_ms);
    uint16_t levels[2] = {0, 0};
    size = sizeof(levels);
    ASSERT_EQ(OV_OK, Orvana_GetSPParam(handle_, "buffer-levels", levels, &size));
    EXPECT_GT(levels[0], 0);
    double bandwidth = 0;
    size = sizeof(bandwidth);
    ASSERT_EQ(OV_OK, Orvana_GetSPParam(handle_, "bandwidth", &bandwidth, &size));
    EXPECT_GT(bandwidth, 0.0);
    Orvana_Close(handle_);
    EXPECT_NE(kNoReport, app_.wait(CLOSE_CB));
}

} // namespace

namespace {

rtsp_server::clip byte_target_clip()
{
    rtsp_server::clip c = rtsp_server::demo_clip();
    c.media[0].fmtp = "96 width=320;height=240;rate=25;scale=1;prebuffer=2000;rebuffer=800";
    c.media[1].fmtp =
        "97 "
        "formattag=1280;channels=2;samplespersec=44100;blockalign=1024;prebuffer=2000;rebuffer=800";
    return c;
}

class RtpByteTargets : public RtpPlayBase {
protected:
    RtpByteTargets() : RtpPlayBase(byte_target_clip()) {}
};

// Byte targets from the SDP count the media bytes held, not the entries' headers: 1500 of
// 2000 bytes is 75%, where counting the four headers too would make it 77%.
TEST_F(RtpByteTargets, ProgressCountsMediaBytesAgainstTheServersTargets)
{
    rtp_sender::stream_script v;
    for (int i = 0; i < 3; i++)
        v.frames.push_back(rtp_sender::pattern_frame(i, 499, i == 0, uint32_t(i) * 3600));
    v.end_stream = false;
    rtp_sender::stream_script a;
    for (int i = 0; i < 4; i++)
        a.frames.push_back(rtp_sender::pattern_frame(i, 999, true, uint32_t(i) * 1024));
    a.end_stream = false;
    play({{0, v}, {1, a}}, "default_trans=interleaved", false);
    ASSERT_TRUE(sender_->wait_sent());
    std::unique_lock<std::mutex> lock(app_.mu);
    ASSERT_TRUE(app_.changed.wait_for(lock, kBound, [&] {
        return !app_.progress_texts.empty() && app_.progress_texts.back() == "(75%)";
    }));
    for (const auto& e : app_.list) EXPECT_NE(BUFFERING_CB, e.reason);
    lock.unlock();
    Orvana_Close(handle_);
    EXPECT_NE(kNoReport, app_.wait(CLOSE_CB));
}

} // namespace

namespace {

// Without SDES the sender stays unknown: the stream plays and no report is ever armed.
TEST_P(RtpPlay, AServerWithoutSdesStillPlaysAndGetsNoReports)
{
    auto v = video_script();
    v.sdes = false;
    v.sender_report = false;
    auto a = audio_script();
    a.sdes = false;
    play({{0, v}, {1, a}}, GetParam().options);
    ASSERT_TRUE(video_.wait_until(ended, kBound));
    ASSERT_TRUE(audio_.wait_until(ended, kBound));
    EXPECT_EQ(app_.wait(CLOSE_CB), OV_OK);
    size_t frames = 0;
    for (const auto& e : entries(video_))
        frames += e.type == OV_INPUT_DATA || e.type == OV_INPUT_DISCONTINUITY;
    EXPECT_EQ(size_t(kVideoFrames), frames);
    EXPECT_TRUE(sender_->reports().empty());
}

} // namespace

// A muxer file's frames served by the test server, as the file reader hands them out.
namespace {

class RtpFilePlay : public RtpPlayBase, public ::testing::WithParamInterface<play_case> {};

INSTANTIATE_TEST_SUITE_P(Transports, RtpFilePlay, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RtpFilePlay, FramesOfAMuxerFileArriveAsTheFileHoldsThem)
{
    const std::vector<avi_mux_stream> s = avi_test_streams(30, 1800, 6, 20);
    avi_test_file file(avi_test_mux({}, s));
    std::map<int, rtp_sender::stream_script> scripts;
    ASSERT_EQ(OV_OK, rtp_sender::scripts_from_file(file.path(), {90000.0, 44100.0}, &scripts));
    ASSERT_EQ(30u, scripts[0].frames.size());
    for (auto& sc : scripts) sc.second.packet_size = 700;
    play(scripts, GetParam().options);
    ASSERT_TRUE(video_.wait_until(ended, kBound));
    ASSERT_TRUE(audio_.wait_until(ended, kBound));
    std::vector<scripted::call> v;
    for (const auto& e : entries(video_))
        if (e.type == OV_INPUT_DATA || e.type == OV_INPUT_DISCONTINUITY) v.push_back(e);
    ASSERT_EQ(30u, v.size());
    for (int k = 0; k < 30; k++) {
        SCOPED_TRACE(k);
        const std::vector<uint8_t> bytes = avi_mux_frame_bytes(s[0], 0, k);
        ASSERT_FALSE(v[size_t(k)].data.empty());
        EXPECT_EQ(k % 6 == 0 ? 1 : 0, v[size_t(k)].data[0]);
        EXPECT_EQ(bytes,
                  std::vector<uint8_t>(v[size_t(k)].data.begin() + 1, v[size_t(k)].data.end()));
        EXPECT_EQ(v[0].timestamp + int64_t(k) * 3600, v[size_t(k)].timestamp);
    }
}

} // namespace

// Media the test itself sends on the set-up streams, so that it can send what a server of
// an earlier play or a faulty server would: over UDP from a socket whose port the SETUP
// reply names, interleaved on the RTSP connection.
namespace {

class media_out {
public:
    explicit media_out(rtsp_server::server& srv) : srv_(srv)
    {
        uint16_t rtp = 0, rtcp = 0;
        fd_ = rtsp_common::udp_loopback(&rtp);
        rtcp_fd_ = rtsp_common::udp_loopback(&rtcp);
        srv_.set_server_ports(rtp, rtcp);
    }
    ~media_out()
    {
        if (fd_ >= 0) close(fd_);
        if (rtcp_fd_ >= 0) close(rtcp_fd_);
    }
    void send(const rtsp_server::setup_stream& s, const std::vector<uint8_t>& packet)
    {
        if (s.tcp) {
            srv_.send_interleaved(uint8_t(s.rtp_channel), packet);
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(s.client_rtp_port);
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The packets of a script for each set-up stream (by medium index), as a play from the
    // announced sequence number and time; `edit` may change each packet first.
    void send_scripts(const std::map<int, rtp_sender::stream_script>& scripts,
                      const std::function<void(int, std::vector<uint8_t>*)>& edit = nullptr)
    {
        for (const rtsp_server::setup_stream& s : srv_.streams()) {
            auto it = scripts.find(s.index);
            if (it == scripts.end()) continue;
            for (auto& p : rtp_sender::packetize(it->second, s.seq, s.rtptime, s.ssrc)) {
                if (edit) edit(s.index, &p);
                send(s, p);
            }
        }
    }

private:
    rtsp_server::server& srv_;
    int fd_ = -1, rtcp_fd_ = -1;
};

rtp_sender::stream_script video_second(bool end)
{
    rtp_sender::stream_script s;
    for (int i = 0; i < 25; i++)
        s.frames.push_back(
            rtp_sender::pattern_frame(i, 300, i % kKeyEvery == 0, uint32_t(i) * 3600));
    s.end_stream = end;
    return s;
}

rtp_sender::stream_script audio_second(bool end)
{
    rtp_sender::stream_script s;
    for (int i = 0; i < 43; i++)
        s.frames.push_back(rtp_sender::pattern_frame(i, 200, true, uint32_t(i) * 1024));
    s.end_stream = end;
    return s;
}

class RtpOwnMedia : public RtpPlayBase, public ::testing::WithParamInterface<play_case> {
protected:
    void open_and_play(const std::string& options)
    {
        const std::string opts =
            "ov_eof_behavior=1&" + std::string(GetParam().options) + "&" + options;
        ASSERT_EQ(Orvana_Open(server_.url().c_str(), "rtsp", opts.c_str(),
                              playback_fixture::reports::callback, &app_, 0, 0, &handle_),
                  OV_OK);
        ASSERT_EQ(app_.wait(OPEN_CB), OV_OK);
        ov_state_data d = playback_fixture::plain_state();
        ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_OK);
    }

    void play_with_video_timestamps_moved_by(uint32_t jump);

    // The sentence the handle closed with.
    std::string close_text()
    {
        std::lock_guard<std::mutex> lock(app_.mu);
        for (const auto& r : app_.list)
            if (r.reason == CLOSE_CB) return r.info;
        return "";
    }

    // The frames (not the time and end entries) the video renderer got.
    std::vector<scripted::call> video_frames()
    {
        std::vector<scripted::call> v;
        for (const auto& e : entries(video_))
            if (e.type == OV_INPUT_DATA || e.type == OV_INPUT_DISCONTINUITY) v.push_back(e);
        return v;
    }

    // A second of media, then nothing: the player runs dry and the core rebuffers with a
    // ranged PLAY. Once the client has taken that reply (it buffers again), the end packets
    // of the first play arrive one below the sequence numbers the reply announced. The
    // video frames the renderer got by then, in *frames.
    void rebuffer_then_send_stale_ends(size_t* frames)
    {
        std::vector<uint8_t> playtime(8, 0);
        playtime[0] = 0xE8; // 1000 ms
        playtime[1] = 0x03;
        video_.set_get_param("playtime", playtime);
        audio_.set_get_param("playtime", playtime);
        server_.set_play_hook([this](rtsp_server::server&, const rtsp_server::request&) {
            if (plays_++ == 0)
                out_.send_scripts({{0, video_second(false)}, {1, audio_second(false)}});
        });
        // Once the first second is in, the video renderer tells the core it has run dry.
        video_.set_input_handler([this](const scripted::call& c) {
            if (c.type == OV_INPUT_NULL_UPDATE && dry_.exchange(false)) return OV_BUFFER_EMPTY;
            return render_answer(c, &video_eof_);
        });
        open_and_play("buffer_milli=500&rtp_timeout=2000");
        ASSERT_EQ(app_.wait(PLAY_CB), OV_OK);
        ASSERT_TRUE(video_.wait_until(
            [](const std::vector<scripted::call>& calls) {
                return std::count_if(calls.begin(), calls.end(), [](const scripted::call& c) {
                           return c.type == OV_INPUT_DATA || c.type == OV_INPUT_DISCONTINUITY;
                       }) == 25;
            },
            kBound));
        std::unique_lock<std::mutex> lock(app_.mu);
        const size_t progress_before = app_.progress_texts.size();
        lock.unlock();
        dry_ = true;
        lock.lock();
        ASSERT_TRUE(app_.changed.wait_for(
            lock, kBound, [&] { return app_.progress_texts.size() > progress_before; }));
        lock.unlock();
        ASSERT_EQ(2, plays_.load());
        *frames = video_frames().size();
        for (rtsp_server::setup_stream s : server_.streams()) {
            s.seq = uint16_t(s.seq - 1);
            s.rtptime += s.index == 0 ? 25 * 3600 : 43 * 1024;
            out_.send(s, rtsp_server::end_stream_packet(s));
        }
    }

    std::atomic<int> plays_{0};
    std::atomic<bool> dry_{false};
    media_out out_{server_};
};

INSTANTIATE_TEST_SUITE_P(Transports, RtpOwnMedia, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RtpOwnMedia, AfterARebufferTheEndPacketsOfThePlayBeforeAreNotItsEnd)
{
    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(rebuffer_then_send_stale_ends(&before));
    out_.send_scripts({{0, video_second(true)}, {1, audio_second(true)}});
    ASSERT_EQ(OV_OK, app_.wait(CLOSE_CB));
    const auto v = video_frames();
    ASSERT_EQ(before + 25, v.size());
    for (size_t i = before; i < v.size(); i++)
        EXPECT_EQ(9000 + int64_t(i - before) * 3600, v[i].timestamp);
    EXPECT_TRUE(ended(video_.inputs()));
    EXPECT_TRUE(ended(audio_.inputs()));
    EXPECT_EQ("", close_text());
}

TEST_P(RtpOwnMedia, AfterARebufferOnlyTheEndPacketsOfThePlayBeforeEndInTheTimeOut)
{
    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(rebuffer_then_send_stale_ends(&before));
    EXPECT_EQ(OV_TIMEDOUT, app_.wait(CLOSE_CB));
    EXPECT_EQ("No data from the server for 2 s", close_text());
    EXPECT_EQ(before, video_frames().size());
}

} // namespace

namespace {

// A server that sets the header's extension bit on our payload: our words still follow the
// header directly, so every frame and the end arrive.
TEST_P(RtpOwnMedia, TheHeadersExtensionBitIsNotActedOn)
{
    server_.set_play_hook([this](rtsp_server::server&, const rtsp_server::request&) {
        out_.send_scripts({{0, video_second(true)}, {1, audio_second(true)}},
                          [](int, std::vector<uint8_t>* p) { (*p)[0] |= 0x10; });
    });
    open_and_play("buffer_milli=500&rtp_timeout=2000");
    ASSERT_EQ(OV_OK, app_.wait(CLOSE_CB));
    EXPECT_EQ("", close_text());
    const auto v = video_frames();
    ASSERT_EQ(25u, v.size());
    for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(9000 + int64_t(i) * 3600, v[i].timestamp);
    EXPECT_TRUE(ended(video_.inputs()));
    EXPECT_TRUE(ended(audio_.inputs()));
}

// From its 13th frame on the video's RTP timestamps move by `jump`, off the time line. Those
// frames would lie hours from the others: they are dropped, and once no usable video comes
// the play ends with the no-data sentence instead of waiting for them.
void RtpOwnMedia::play_with_video_timestamps_moved_by(uint32_t jump)
{
    server_.set_play_hook([this, jump](rtsp_server::server& s, const rtsp_server::request&) {
        const uint32_t from = s.streams()[0].rtptime + 12 * 3600;
        out_.send_scripts({{0, video_second(true)}, {1, audio_second(true)}},
                          [from, jump](int medium, std::vector<uint8_t>* p) {
                              uint32_t ts = (uint32_t((*p)[4]) << 24) | (uint32_t((*p)[5]) << 16) |
                                            (uint32_t((*p)[6]) << 8) | (*p)[7];
                              if (medium != 0 || ts < from) return;
                              ts += jump;
                              for (int i = 0; i < 4; i++)
                                  (*p)[size_t(4 + i)] = uint8_t(ts >> (24 - 8 * i));
                          });
    });
    open_and_play("buffer_milli=500&rtp_timeout=2000");
    EXPECT_EQ(OV_TIMEDOUT, app_.wait(CLOSE_CB));
    EXPECT_EQ("No data from the server for 2 s", close_text());
    const auto v = video_frames();
    ASSERT_EQ(12u, v.size());
    for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(9000 + int64_t(i) * 3600, v[i].timestamp);
    EXPECT_TRUE(ended(audio_.inputs()));
}

TEST_P(RtpOwnMedia, TimestampsThatJumpByHalfTheClocksTurnEndThePlayWithAnError)
{
    play_with_video_timestamps_moved_by(0x80000000u);
}

// Read as the clock's next turn, a fall of a quarter turn would put the frames three
// quarters of a turn ahead.
TEST_P(RtpOwnMedia, TimestampsThatFallByAQuarterOfTheClocksTurnEndThePlayWithAnError)
{
    play_with_video_timestamps_moved_by(0xC0000000u);
}

} // namespace
