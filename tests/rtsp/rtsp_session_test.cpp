// The plugin's conversation with a server: request texts byte for byte, replies and their
// effects, completions, transports and set-up retries.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/rtsp/rtsp_fixture.h"
#include "tests/zel_util/log_capture.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_mem.h"

namespace {

using rtsp_server::action;
using rtsp_server::rule;

const char kSession[] = "4f2a9c11";

// A pair of free UDP ports at base and base + 1, as far as a probe can tell.
bool pair_free(uint16_t base)
{
    bool free_pair = true;
    int fds[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(base + i));
        if (bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) free_pair = false;
    }
    close(fds[0]);
    close(fds[1]);
    return free_pair;
}

int client_port_of(const std::string& setup)
{
    const size_t at = setup.find("client_port=");
    return at == std::string::npos ? -1 : atoi(setup.c_str() + at + 12);
}

TEST_F(RtspSession, OpenSendsOptionsThenDescribeAndCompletesWithTheSdp)
{
    ASSERT_EQ(rtsp_open((url() + "?ovx=1&b=2").c_str(), "", record, this, ZELLOG_NONE, &instance),
              OV_OK);
    ASSERT_NE(instance, nullptr);
    int size = 0;
    // Nothing to tell before the SDP arrived.
    EXPECT_EQ(rtsp_get_param(instance, "clip-info", nullptr, &size), OV_ERROR);
    ASSERT_TRUE(turn_until_reason(OPEN_CB));
    EXPECT_EQ(find(OPEN_CB)->rv, OV_OK);
    EXPECT_EQ(request(0), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(request(1), "DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(plug()->iS, static_cast<uint32_t>(RTSP_STATE_DESCRIBED));
    EXPECT_EQ(plug()->cseq, 3);

    char* format = rtsp_get_data_format(instance);
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format,
                 "cf=OVRTP|media=video,type=MQ62,w=320,h=240,rate=25,scale=1,prebuffer=20000"
                 "&cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,balgn=1024");
    zel_free(format);

    const std::string clip_info =
        "media=clipinfo,range_start=0.000000,range_end=95.500000&"
        "media=video,type=MQ62,w=320,h=240,rate=25,scale=1&media=audio,type=1280,nc=2,sr=44100";
    size = 0;
    ASSERT_EQ(rtsp_get_param(instance, "clip-info", nullptr, &size), OV_OK);
    EXPECT_EQ(size, static_cast<int>(clip_info.size()) + 1);
    std::vector<char> text(static_cast<size_t>(size));
    ASSERT_EQ(rtsp_get_param(instance, "clip-info", text.data(), &size), OV_OK);
    EXPECT_EQ(std::string(text.data()), clip_info);
    // A smaller room gets the text cut to fit.
    char small[16];
    size = sizeof(small);
    ASSERT_EQ(rtsp_get_param(instance, "clip-info", small, &size), OV_OK);
    EXPECT_STREQ(small, "media=clipinfo,");
    EXPECT_EQ(size, 16);
    double end = 0;
    size = 8;
    ASSERT_EQ(rtsp_get_param(instance, "end-range", &end, &size), OV_OK);
    EXPECT_DOUBLE_EQ(end, 95.5);
    size = 4;
    EXPECT_EQ(rtsp_get_param(instance, "end-range", &end, &size), OV_INVALID_PARAMS);
    EXPECT_EQ(rtsp_get_param(instance, "transport", nullptr, &size), OV_INVALID_PARAMS);
    int32_t slots[2] = {7, 7};
    size = 8;
    // No stream yet: refused, nothing written.
    EXPECT_EQ(rtsp_get_param(instance, "buffer_ms", slots, &size), OV_INVALID_PARAMS);
    EXPECT_EQ(slots[0], 7);
    EXPECT_EQ(slots[1], 7);
}

TEST_F(RtspSession, FullConversationOverTcpInterleaved)
{
    ASSERT_TRUE(open_described());
    size_t from = events.size();
    ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(PLAY_CB, from));
    EXPECT_EQ(find(PLAY_CB, from)->rv, OV_OK);
    // The RTP-Info of a PLAY that set the scale drops what was buffered.
    EXPECT_EQ(find(PLAY_CB, from)->flags, CB_CLEAR_DATA);
    const std::string s(kSession);
    EXPECT_EQ(
        request(2),
        "SETUP " + url() +
            "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nx-obey-buffermodel:true\r\n\r\n");
    EXPECT_EQ(request(3), "SETUP " + url() +
                              "/trackID=2 RTSP/1.0\r\nCSeq: 4\r\n"
                              "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: " +
                              s + "\r\nx-obey-buffermodel:true\r\n\r\n");
    EXPECT_EQ(request(4), "PLAY " + url() +
                              " RTSP/1.0\r\nCSeq: 5\r\nScale: 1.000000000\r\nSession: " + s +
                              "\r\n\r\n");
    EXPECT_EQ(plug()->session_timeout, 60);
    EXPECT_EQ(plug()->interleaved, 1);
    EXPECT_EQ(plug()->rtsp_buf_size, RTSP_INTERLEAVED_BUF_SIZE);
    EXPECT_EQ(plug()->ssrc, 1000u);
    ASSERT_EQ(plug()->numRTPStreamsSetup, 2);
    EXPECT_EQ(plug()->streams[0]->base_seq, 100u);
    EXPECT_EQ(plug()->streams[0]->base_ts, 9000u);
    EXPECT_EQ(plug()->streams[1]->base_seq, 200u);
    EXPECT_EQ(plug()->streams[1]->base_ts, 18000u);
    EXPECT_EQ(plug()->streams[0]->server_rtp_port, 0);
    EXPECT_EQ(plug()->streams[1]->ssrc, 1001u);
    const completion* range = find(INFO_CB, from);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->flags, 0);
    EXPECT_EQ(range->info, "media=clipinfo,range_start=0.000000,range_end=95.500000");
    zel_buffer* buffer = nullptr;
    ASSERT_EQ(rtsp_get_output_buffers(instance, &buffer), OV_OK);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(zel_buffer_num_buffers(buffer), 2);
    EXPECT_EQ(zel_buffer_size(buffer, 0), RTSP_DEFAULT_STORAGE_BUF_SIZE);
    char transport[32];
    int size = sizeof(transport);
    ASSERT_EQ(rtsp_get_param(instance, "transport", transport, &size), OV_OK);
    EXPECT_STREQ(transport, "TCP interleaved");
    end_interleaved_streams();
    ASSERT_TRUE(turn_until_reason(BUFFERING_CB, from));

    from = events.size();
    ASSERT_EQ(rtsp_pause(instance, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(PAUSE_CB, from));
    EXPECT_EQ(find(PAUSE_CB, from)->rv, OV_OK);
    EXPECT_EQ(request(5), "PAUSE " + url() + " RTSP/1.0\r\nCSeq: 6\r\nSession: " + s + "\r\n\r\n");
    EXPECT_EQ(plug()->iS, static_cast<uint32_t>(RTSP_STATE_PAUSED));

    // A resume sends PLAY alone: no SETUP, no PAUSE, no Scale.
    from = events.size();
    ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(PLAY_CB, from));
    EXPECT_EQ(request(6), "PLAY " + url() + " RTSP/1.0\r\nCSeq: 7\r\nSession: " + s + "\r\n\r\n");
    EXPECT_EQ(find(PLAY_CB, from)->flags, 0);
    ASSERT_TRUE(turn_until_reason(BUFFERING_CB, from));

    // Play again at normal speed without a range: refused at once, nothing sent.
    from = events.size();
    EXPECT_EQ(rtsp_play(instance, nullptr, record, this), OV_INVALID_PARAMS);
    ASSERT_NE(find(PLAY_CB, from), nullptr);
    EXPECT_EQ(find(PLAY_CB, from)->rv, OV_INVALID_PARAMS);
    // Fast forward at the speed in effect is refused too.
    playinfo same{};
    same.sdata.range_set = 1;
    same.sdata.scale = 1;
    same.sdata.start = 3.0;
    same.sdata.end = -1.0;
    EXPECT_EQ(rtsp_ff(instance, &same, record, this), OV_INVALID_PARAMS);
    EXPECT_EQ(find(FF_CB, from)->rv, OV_INVALID_PARAMS);

    from = events.size();
    ASSERT_EQ(rtsp_stop(instance, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(STOP_CB, from));
    EXPECT_EQ(find(STOP_CB, from)->rv, OV_OK);
    EXPECT_EQ(request(7),
              "TEARDOWN " + url() + " RTSP/1.0\r\nCSeq: 8\r\nSession: " + s + "\r\n\r\n");
    EXPECT_EQ(server.request_texts().size(), 8u);
    EXPECT_EQ(plug()->iS, 0u);
    // Torn down: play is refused.
    from = events.size();
    EXPECT_EQ(rtsp_play(instance, nullptr, record, this), OV_INVALID_PARAMS);
}

TEST_F(RtspSession, FastForwardWhilePausedSendsRangeAndScale)
{
    ASSERT_TRUE(open_playing());
    end_interleaved_streams();
    ASSERT_TRUE(turn_until_reason(BUFFERING_CB));
    playinfo ff{};
    ff.sdata.range_set = 1;
    ff.sdata.scale = 4;
    ff.sdata.start = 12.0;
    ff.sdata.end = -1.0;
    // Only the video stream is named by the reply's RTP-Info.
    server.add_rule(rule{
        "PLAY", 2, action::raw, 0,
        "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 4f2a9c11\r\nRange: npt=12.000-\r\nScale: 4\r\n"
        "RTP-Info: url=" +
            url() + "/trackID=1;seq=7;rtptime=1\r\n\r\n"});
    size_t from = events.size();
    // Playing at another speed: PAUSE first, then PLAY with Range and Scale.
    ASSERT_EQ(rtsp_ff(instance, &ff, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(FF_CB, from));
    EXPECT_EQ(find(FF_CB, from)->rv, OV_OK);
    EXPECT_EQ(find(FF_CB, from)->flags, CB_CLEAR_DATA);
    EXPECT_EQ(find(PAUSE_CB, from), nullptr);
    EXPECT_EQ(request(5), "PAUSE " + url() + " RTSP/1.0\r\nCSeq: 6\r\nSession: 4f2a9c11\r\n\r\n");
    EXPECT_EQ(request(6), "PLAY " + url() +
                              " RTSP/1.0\r\nCSeq: 7\r\nRange: npt=12.000000000-\r\n"
                              "Scale: 4.000000000\r\nSession: 4f2a9c11\r\n\r\n");
    EXPECT_EQ(plug()->rtp_info_mask, 1u);
    EXPECT_DOUBLE_EQ(plug()->range_start, 12.0);
    EXPECT_EQ(plug()->streams[0]->base_seq, 7u);
    // The audio stream, not named, gets one end-of-stream entry.
    ASSERT_TRUE(turn_until([&] { return zel_buffer_entry_count(plug()->buffer, 1) == 1; }));
    for (int i = 0; i < 5; ++i) rtsp_update(instance);
    EXPECT_EQ(zel_buffer_entry_count(plug()->buffer, 1), 1);
    EXPECT_EQ(zel_buffer_entry_count(plug()->buffer, 0), 0);
    zel_buffer_entry e{};
    ASSERT_EQ(zel_buffer_read_front(plug()->buffer, 1, &e), OV_OK);
    uint8_t info = 0;
    int64_t ts = -1;
    read_entry_header(e.meta_data, &info, &ts, nullptr);
    EXPECT_EQ(info, OV_ENTRY_EOF);
    EXPECT_EQ(ts, 0);
    EXPECT_EQ(e.size, 0);
}

TEST_F(RtspSession, UdpPortPairsAreSearchedFromTheDefault)
{
    const bool defaults_free = pair_free(49000) && pair_free(49002);
    ASSERT_TRUE(open_playing("default_trans=udp"));
    const int first = client_port_of(request(2));
    const int second = client_port_of(request(3));
    EXPECT_EQ(request(2).find("Transport: RTP/AVP;unicast;client_port="),
              request(2).find("Transport:"));
    ASSERT_GE(first, 49000);
    // The second search starts from the default again and finds the next free pair (which can
    // lie below the first when a test beside this one let a pair go meanwhile).
    EXPECT_GE(second, 49000);
    EXPECT_NE(second, first);
    // Tests running beside this one search from the same default and can take a pair between
    // the probe and the set-ups; the searches passed over nothing when they got the defaults.
    if (defaults_free && first == 49000 && second == 49002) {
        EXPECT_NE(request(2).find("client_port=49000-49001\r\n"), std::string::npos);
        EXPECT_NE(request(3).find("client_port=49002-49003\r\n"), std::string::npos);
    }
    EXPECT_EQ(plug()->interleaved, 0);
    EXPECT_EQ(plug()->streams[0]->client_rtcp_port, first + 1);
    EXPECT_EQ(plug()->streams[0]->server_rtp_port, 6970);
    EXPECT_EQ(plug()->streams[0]->server_rtcp_port, 6971);
    EXPECT_EQ(plug()->rtsp_buf_size, RTSP_DEFAULT_RTSP_BUF_SIZE);
    char transport[32];
    int size = sizeof(transport);
    ASSERT_EQ(rtsp_get_param(instance, "transport", transport, &size), OV_OK);
    EXPECT_STREQ(transport, "UDP unicast");
    EXPECT_EQ(size, 12);
}

TEST_F(RtspSession, RefusedSetupIsRetriedFourPortsHigher)
{
    server.add_rule(rule{"SETUP", 1, action::status, 461});
    ASSERT_TRUE(open_playing("default_trans=UDP"));
    const int first = client_port_of(request(2));
    ASSERT_GT(first, 0);
    EXPECT_EQ(request(3).find("SETUP " + url() + "/trackID=1 RTSP/1.0\r\nCSeq: 4\r\n"), 0u);
    // The search starts four ports higher; a pair there that another program holds is passed
    // over like any busy pair, so only the start is certain.
    const int retried = client_port_of(request(3));
    EXPECT_GE(retried, first + 4);
    EXPECT_EQ((retried - first) % 2, 0);
    EXPECT_EQ(request(4).find("SETUP " + url() + "/trackID=2 "), 0u);
    EXPECT_GE(client_port_of(request(4)), 49000);
    EXPECT_NE(client_port_of(request(4)), retried);
    EXPECT_EQ(plug()->setup_retry_count, 1);
    EXPECT_EQ(plug()->numRTPStreamsSetup, 2);
}

TEST_F(RtspSession, SetupFailures)
{
    struct row {
        const char* what;
        rule r;
        const char* options;
        int rv;
        size_t setups; // SETUP requests the server saw
    } rows[] = {
        {"500 fails", rule{"SETUP", 1, action::status, 500}, "", OV_ERROR, 1},
        {"404 fails as not found", rule{"SETUP", 2, action::status, 404}, "", OV_NOT_FOUND, 2},
        {"retries end at their limit", rule{"SETUP", 0, action::status, 453}, "setup_retry_max=2",
         OV_ERROR, 3},
        {"interleaved on a UDP stream",
         rule{"SETUP", 1, action::raw, 0,
              "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nTransport: "
              "RTP/AVP;unicast;interleaved=0-1\r\n\r\n"},
         "default_trans=udp", OV_INVALID_PARAMS, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        events.clear();
        server.~server();
        new (&server) rtsp_server::server();
        ASSERT_EQ(server.start(), 0);
        server.add_rule(r.r);
        ASSERT_TRUE(open_described(r.options));
        const size_t from = events.size();
        ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
        ASSERT_TRUE(turn_until_reason(PLAY_CB, from));
        EXPECT_EQ(find(PLAY_CB, from)->rv, r.rv);
        EXPECT_EQ(last_update, r.rv);
        size_t setups = 0;
        for (const rtsp_server::request& q : server.requests()) setups += q.method == "SETUP";
        EXPECT_EQ(setups, r.setups);
        // The failure is reported once; later turns stay quiet.
        const size_t count = events.size();
        for (int i = 0; i < 3; ++i) rtsp_update(instance);
        EXPECT_EQ(events.size(), count);
    }
}

TEST_F(RtspSession, DefaultTransportOption)
{
    struct row {
        const char* options;
        const char* transport;
    } rows[] = {
        {"default_trans=TCP", "RTP/AVP/TCP;unicast;interleaved=0-1"},
        {"default_trans=interleaved", "RTP/AVP/TCP;unicast;interleaved=0-1"},
        {"DEFAULT_TRANS=Udp", "RTP/AVP;unicast;client_port="},
        {"default_trans", "RTP/AVP/TCP;unicast;interleaved=0-1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        TearDown();
        events.clear();
        server.~server();
        new (&server) rtsp_server::server();
        ASSERT_EQ(server.start(), 0);
        log_capture log;
        ASSERT_EQ(open(r.options, "clip", ZELLOG_INFO), OV_OK);
        if (std::string(r.options) == "default_trans=TCP") {
            EXPECT_NE(log.text.find("rtsp_plugin: unrecognized transport type:TCP (ignored)\n"),
                      std::string::npos);
        }
        ASSERT_TRUE(turn_until_reason(OPEN_CB));
        ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
        ASSERT_TRUE(turn_until([&] { return server.requests().size() >= 3; }));
        EXPECT_NE(request(2).find(std::string("Transport: ") + r.transport), std::string::npos)
            << request(2);
    }
}

TEST_F(RtspSession, RangeLinesOfPlay)
{
    ASSERT_TRUE(open_described());
    struct row {
        double start, end;
        const char* line;
    } rows[] = {
        {10.0, 20.0, "Range: npt=10.000000000-20.000000000\r\n"},
        {10.0, -1.0, "Range: npt=10.000000000-\r\n"},
        {10.0, 5.0, "Range: npt=10.000000000-\r\n"},
        {0.0, 0.0, "Range: npt=0.000000000-\r\n"},
        {-1.0, -1.0, "Range: npt=0.0-\r\n"},
        {-1.0, 30.0, "Range: npt=-30.000000000\r\n"},
    };
    size_t n = server.requests().size();
    // Each request, answered or not, takes a new CSeq.
    int cseq = 3;
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        plug()->start = r.start;
        plug()->end = r.end;
        plug()->range_set = 1;
        plug()->scale_changed = 0;
        plug()->take_range = 0;
        ASSERT_EQ(rtsp_SendPlayRequest(plug()), OV_OK);
        EXPECT_EQ(plug()->take_range, 1);
        ASSERT_TRUE(server.wait_requests(++n));
        EXPECT_EQ(request(n - 1), "PLAY " + url() + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                                      "\r\n" + r.line + "\r\n");
    }
}

TEST_F(RtspSession, PlayReplyHeaders)
{
    struct row {
        const char* what;
        std::string headers; // of the PLAY reply
        double start, end;
        const char* info; // INFO_CB text, or NULL for none
        uint32_t base_seq[2];
        uint32_t base_ts[2];
        uint8_t ts_set[2];
    } rows[] = {
        {"open-ended range",
         "Range: npt=12.5-\r\n",
         12.5,
         -1.0,
         "media=clipinfo,range_start=12.500000,range_end=-1.000000",
         {0, 0},
         {0, 0},
         {0, 0}},
        {"range up to an end",
         "Range: npt=-30\r\n",
         0.0,
         30.0,
         "media=clipinfo,range_start=0.000000,range_end=30.000000",
         {0, 0},
         {0, 0},
         {0, 0}},
        {"range without npt",
         "Range: clock=19961108T143720Z-\r\n",
         0.0,
         -1.0,
         "media=clipinfo,range_start=0.000000,range_end=-1.000000",
         {0, 0},
         {0, 0},
         {0, 0}},
        {"RTP-Info of two parts",
         "RTP-Info: url={url}/trackID=1;seq=10;rtptime=900,url={url}/trackID=2;seq=5\r\n",
         0.0,
         95.5,
         nullptr,
         {10, 5},
         {900, 0},
         {1, 0}},
        // Values out of their range are passed over: the clip keeps the SDP's range and the
        // streams go by their own packets.
        {"a range beyond any clip",
         "Range: npt=99999999999.5-\r\n",
         0.0,
         95.5,
         nullptr,
         {0, 0},
         {0, 0},
         {0, 0}},
        {"a range end that is no number",
         "Range: npt=10-nan\r\n",
         0.0,
         95.5,
         nullptr,
         {0, 0},
         {0, 0},
         {0, 0}},
        {"RTP-Info values outside their fields",
         "RTP-Info: url={url}/trackID=1;seq=4294967295;rtptime=-5,"
         "url={url}/trackID=2;seq=65536;rtptime=4294967296\r\n",
         0.0,
         95.5,
         nullptr,
         {0, 0},
         {0, 0},
         {0, 0}},
        {"RTP-Info values at the ends of their fields",
         "RTP-Info: url={url}/trackID=1;seq=65535;rtptime=4294967295,"
         "url={url}/trackID=2;seq=0;rtptime=0\r\n",
         0.0,
         95.5,
         nullptr,
         {65535, 0},
         {4294967295u, 0},
         {1, 1}},
        {"RTP-Info naming the wrong control",
         "RTP-Info: url={url}/trackID=9;seq=10\r\n",
         0.0,
         95.5,
         nullptr,
         {0, 0},
         {0, 0},
         {0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        events.clear();
        server.~server();
        new (&server) rtsp_server::server();
        ASSERT_EQ(server.start(), 0);
        std::string headers = r.headers;
        for (size_t at = headers.find("{url}"); at != std::string::npos; at = headers.find("{url}"))
            headers.replace(at, 5, url());
        server.add_rule(
            rule{"PLAY", 1, action::raw, 0,
                 "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 4f2a9c11\r\n" + headers + "\r\n"});
        ASSERT_TRUE(open_playing());
        EXPECT_DOUBLE_EQ(plug()->range_start, r.start);
        EXPECT_DOUBLE_EQ(plug()->range_end, r.end);
        const completion* info = find(INFO_CB);
        if (r.info) {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->flags, 0);
            EXPECT_EQ(info->info, r.info);
        } else {
            EXPECT_TRUE(info == nullptr || info->flags != 0);
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(plug()->streams[i]->base_seq, r.base_seq[i]) << i;
            EXPECT_EQ(plug()->streams[i]->base_ts, r.base_ts[i]) << i;
            EXPECT_EQ(plug()->streams[i]->base_ts_set, r.ts_set[i]) << i;
        }
    }
}

TEST_F(RtspSession, SessionHeaders)
{
    // The first Session header is kept with its timeout; a later one is passed over.
    server.add_rule(rule{"SETUP", 1, action::raw, 0,
                         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession:  abc123 ; timeout=75\r\n"
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"});
    ASSERT_TRUE(open_playing());
    EXPECT_STREQ(plug()->session, "abc123 ");
    EXPECT_EQ(plug()->session_timeout, 75);
    EXPECT_NE(request(3).find("Session: abc123 \r\n"), std::string::npos);
}

TEST_F(RtspSession, SessionHeaderWithoutAValueStoresNoSession)
{
    server.add_rule(rule{"SETUP", 1, action::raw, 0,
                         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession:\r\n"
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"});
    server.add_rule(rule{"SETUP", 2, action::raw, 0,
                         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nTransport: "
                         "RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n"});
    server.add_rule(rule{"PLAY", 1, action::raw, 0, "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n\r\n"});
    ASSERT_TRUE(open_playing());
    EXPECT_EQ(plug()->session, nullptr);
    EXPECT_EQ(request(3).find("Session"), std::string::npos);
    EXPECT_EQ(request(4).find("Session"), std::string::npos);
}

TEST_F(RtspSession, ReplySplitOverSeveralReadsIsReadAsOne)
{
    const std::string sdp = rtsp_server::demo_clip().sdp();
    const std::string head =
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
        std::to_string(sdp.size()) + "\r\n\r\n";
    rule split{"DESCRIBE", 1, action::raw, 0, head + sdp};
    // Status line, headers, and the body in three pieces.
    split.cuts = {17, head.size(), head.size() + 20, head.size() + 90};
    split.gated = true;
    server.add_rule(split);
    ASSERT_EQ(open(), OV_OK);
    ASSERT_TRUE(turn_until([&] { return plug()->status == 200; }));
    EXPECT_EQ(plug()->in_reply, 1);
    for (int piece = 0; piece < 4; ++piece) {
        EXPECT_EQ(find(OPEN_CB), nullptr);
        const int left_before = plug()->content_left;
        const size_t used_before = static_cast<size_t>(plug()->recv_used);
        ASSERT_TRUE(server.release_piece());
        ASSERT_TRUE(turn_until([&] {
            return find(OPEN_CB) || plug()->content_left != left_before ||
                   static_cast<size_t>(plug()->recv_used) != used_before;
        }));
    }
    ASSERT_TRUE(turn_until_reason(OPEN_CB));
    EXPECT_EQ(find(OPEN_CB)->rv, OV_OK);
    EXPECT_STREQ(plug()->content.sdp, sdp.c_str());
    EXPECT_EQ(plug()->num_media, 2);
}

// Waits until the plugin's connection holds n bytes, then reads them (one receive step).
void receive_when(RtspSession* t, RtspPlugin* plug, int n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (zel_net_amount_readable(&plug->sock, nullptr) < n &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(ReceiveResponse(plug), OV_OK);
}

TEST_F(RtspSession, InterleavedFramesGoToTheirStreamsOrAreSkipped)
{
    ASSERT_TRUE(open_playing());
    RtpStream* s0 = plug()->streams[0];
    RtpStream* s1 = plug()->streams[1];
    s0->rtcpbuf_off = 0;
    // A frame header split across two reads.
    std::vector<uint8_t> payload(32);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(server.send_raw(std::string("$\x01", 2)));
    receive_when(this, plug(), 2);
    EXPECT_EQ(plug()->frame_len, 0);
    EXPECT_EQ(s0->rtcpbuf_off, 0);
    std::string rest("\x00\x20", 2);
    rest.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    ASSERT_TRUE(server.send_raw(rest));
    receive_when(this, plug(), static_cast<int>(rest.size()));
    ASSERT_EQ(s0->rtcpbuf_off, 32);
    EXPECT_EQ(memcmp(s0->rtcpbuffer, payload.data(), 32), 0);
    EXPECT_EQ(plug()->in_frame, 0);

    // Channels without a stream (one above 127 among them) are skipped by their length,
    // and what follows is still read.
    const int64_t counted = s1->bytes_received;
    std::string frames;
    for (uint8_t channel : {uint8_t{4}, uint8_t{0x82}}) {
        frames += '$';
        frames += static_cast<char>(channel);
        frames += std::string("\x00\x05", 2);
        frames += "xxxxx";
    }
    frames += std::string("$\x02\x00\x03", 4) + "abc";
    ASSERT_TRUE(server.send_raw(frames));
    receive_when(this, plug(), static_cast<int>(frames.size()));
    EXPECT_EQ(s1->rtpbuf_off, 3);
    EXPECT_EQ(memcmp(s1->rtpbuffer, "abc", 3), 0);
    EXPECT_EQ(s1->bytes_received, counted + 3);
    EXPECT_EQ(plug()->recv_used, 0);
}

TEST_F(RtspSession, RefusedConnectionCompletesTheOpenWithItsName)
{
    // A bound port that does not listen refuses.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string refused = "rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/clip";
    EXPECT_EQ(rtsp_open(refused.c_str(), "", record, this, ZELLOG_NONE, &instance), OV_ERROR);
    close(holder);
    EXPECT_EQ(instance, nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, OPEN_CB);
    EXPECT_EQ(events[0].rv, OV_ERROR);
    EXPECT_EQ(events[0].info, "WSAECONNREFUSED");
}

TEST_F(RtspSession, UrlsThatCannotBeOpened)
{
    struct row {
        const char* url;
        int rv;
    } rows[] = {
        {"rtsp:///clip", OV_INVALID_PARAMS},
        {"rtsp://127.0.0.1:99999/clip", OV_INVALID_PARAMS},
        {"rtsp://127.0.0.1:12ab/clip", OV_INVALID_PARAMS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        events.clear();
        EXPECT_EQ(rtsp_open(r.url, "", record, this, ZELLOG_NONE, &instance), r.rv);
        EXPECT_EQ(instance, nullptr);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].reason, OPEN_CB);
        EXPECT_EQ(events[0].rv, r.rv);
    }
    EXPECT_EQ(rtsp_open(nullptr, "", record, this, ZELLOG_NONE, &instance), OV_INVALID_PARAMS);
}

TEST_F(RtspSession, CloseRightAfterOpenReportsAtOnce)
{
    ASSERT_EQ(open(), OV_OK);
    EXPECT_EQ(rtsp_close(instance, record, this), OV_OK);
    instance = nullptr;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, CLOSE_CB);
    EXPECT_EQ(rtsp_close(nullptr, record, this), OV_OK);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(RtspSession, UserInfoIsNeverLoggedInTheClear)
{
    log_capture log;
    const std::string with_user =
        "rtsp://viewer:s3cr3t@127.0.0.1:" + std::to_string(server.port()) + "/clip";
    ASSERT_EQ(rtsp_open(with_user.c_str(), "", record, this, ZELLOG_TRACE, &instance), OV_OK);
    ASSERT_TRUE(turn_until_reason(OPEN_CB));
    EXPECT_EQ(find(OPEN_CB)->rv, OV_OK);
    EXPECT_NE(log.text.find("DESCRIBE rtsp://***@127.0.0.1:"), std::string::npos);
    EXPECT_EQ(log.text.find("s3cr3t"), std::string::npos);
    rtsp_loglevel = ZELLOG_DEBUG;
}

TEST_F(RtspSession, KeyBodyIsKeptAndEachStreamGetsItsDataFormat)
{
    // A reply body of the mimeType option's type is kept; each body gets a buffer of its
    // own reply's size, so a longer second one is not written into the first one's.
    server.add_rule(rule{"PLAY", 1, action::raw, 0,
                         "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 4f2a9c11\r\n"
                         "Content-Type: application/x-key\r\nContent-Length: 4\r\n\r\nk3y!"});
    ASSERT_TRUE(open_playing("mimeType=application/x-key"));
    ASSERT_NE(plug()->encryptionData, nullptr);
    EXPECT_EQ(plug()->encryption_length, 4);
    EXPECT_STREQ(plug()->encryptionData, "k3y!");
    const char* formats[2] = {
        "cf=OVRTP|media=video,type=MQ62,w=320,h=240,rate=25,scale=1,prebuffer=20000",
        "cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,balgn=1024"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        zel_buffer_entry e{};
        ASSERT_EQ(zel_buffer_read_front(plug()->buffer, i, &e), OV_OK);
        uint8_t info = 9;
        int64_t ts = -1;
        const uint8_t* mdata = nullptr;
        read_entry_header(e.meta_data, &info, &ts, &mdata);
        EXPECT_EQ(info, 0);
        EXPECT_EQ(ts, 0);
        EXPECT_EQ(e.size, 0);
        ASSERT_NE(mdata, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mdata),
                              static_cast<size_t>(e.msize - OV_ENTRY_HEADER_SIZE)),
                  formats[i]);
    }
    end_interleaved_streams();
    ASSERT_TRUE(turn_until_reason(BUFFERING_CB));
    const std::string longer(3000, 'z');
    server.add_rule(rule{
        "PAUSE", 1, action::raw, 0,
        "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: application/x-key\r\nContent-Length: 3000"
        "\r\n\r\n" +
            longer});
    const size_t from = events.size();
    ASSERT_EQ(rtsp_pause(instance, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(PAUSE_CB, from));
    EXPECT_EQ(find(PAUSE_CB, from)->rv, OV_OK);
    EXPECT_EQ(plug()->encryption_length, 3000);
    EXPECT_EQ(std::string(plug()->encryptionData), longer);
}

// A clip of one video medium, for the statistics of a single stream.
class RtspOneStream : public RtspSession {
protected:
    static rtsp_server::clip one()
    {
        rtsp_server::clip c = rtsp_server::demo_clip();
        c.media.pop_back();
        return c;
    }
    RtspOneStream() : RtspSession(one()) {}
};

TEST_F(RtspOneStream, BufferedMillisecondsRepeatTheLastStream)
{
    ASSERT_TRUE(open_playing("video_buf_size=65536"));
    zel_buffer* buffer = plug()->buffer;
    EXPECT_EQ(zel_buffer_size(buffer, 0), 65536);
    for (int64_t ts : {int64_t{90000}, int64_t{270000}}) {
        zel_buffer_entry e{};
        e.msize = OV_ENTRY_HEADER_SIZE;
        e.size = 2;
        ASSERT_EQ(zel_buffer_get_write_buffer(buffer, 0, &e), OV_OK);
        write_entry_header(e.meta_data, 0, ts, nullptr, 0);
        ASSERT_EQ(zel_buffer_commit(buffer, 0, &e, 1), OV_OK);
    }
    int32_t slots[3] = {0, 0, 0};
    int size = 8;
    ASSERT_EQ(rtsp_get_param(instance, "buffer_ms", slots, &size), OV_OK);
    EXPECT_EQ(slots[0], 2000);
    EXPECT_EQ(slots[1], 2000);
    size = 6;
    EXPECT_EQ(rtsp_get_param(instance, "buffer_ms", slots, &size), OV_INVALID_PARAMS);
    uint16_t levels[2] = {9, 9};
    size = 4;
    ASSERT_EQ(rtsp_get_param(instance, "buffer-levels", levels, &size), OV_OK);
    EXPECT_EQ(levels[1], 0);
    // The level is the buffering progress's measure: 2 s held of the 5 s target.
    EXPECT_EQ(levels[0], 40);
    int32_t recordable = -1;
    size = 4;
    ASSERT_EQ(rtsp_get_param(instance, "recordable", &recordable, &size), OV_OK);
    EXPECT_EQ(recordable, 0);
    EXPECT_EQ(rtsp_get_param(instance, "nothing", &recordable, &size), OV_INVALID_PARAMS);
}

TEST_F(RtspOneStream, BufferedMillisecondsBeyondTheSlotAreHeldAtItsLimit)
{
    // A server's timestamps can span more than 2^31 ms; the slot holds its limit.
    ASSERT_TRUE(open_playing("video_buf_size=65536"));
    zel_buffer* buffer = plug()->buffer;
    for (int64_t ts : {int64_t{0}, int64_t{90} * 5000000000}) {
        zel_buffer_entry e{};
        e.msize = OV_ENTRY_HEADER_SIZE;
        e.size = 2;
        ASSERT_EQ(zel_buffer_get_write_buffer(buffer, 0, &e), OV_OK);
        write_entry_header(e.meta_data, 0, ts, nullptr, 0);
        ASSERT_EQ(zel_buffer_commit(buffer, 0, &e, 1), OV_OK);
    }
    int32_t slot = 0;
    int size = 4;
    ASSERT_EQ(rtsp_get_param(instance, "buffer_ms", &slot, &size), OV_OK);
    EXPECT_EQ(slot, INT32_MAX);
    uint16_t levels[2] = {9, 9};
    size = 4;
    ASSERT_EQ(rtsp_get_param(instance, "buffer-levels", levels, &size), OV_OK);
    EXPECT_LE(levels[0], 100);
}

TEST(RtspParams, SetParam)
{
    int32_t level = ZELLOG_ERROR;
    EXPECT_EQ(rtsp_set_param(nullptr, "loglevel", &level, 4), OV_OK);
    EXPECT_EQ(rtsp_loglevel.load(), ZELLOG_ERROR);
    level = ZELLOG_DEBUG;
    EXPECT_EQ(rtsp_set_param(nullptr, "loglevel", &level, 4), OV_OK);
    EXPECT_EQ(rtsp_set_param(nullptr, "options", "a=1", 3), OV_INVALID_PARAMS);
    EXPECT_EQ(rtsp_set_param(nullptr, "loglevel", nullptr, 4), OV_INVALID_PARAMS);
    RtspPlugin plug{};
    const char* kOptions = "rtsp_timeout=900&obey_pbm=0&junk&buffer_milli=700";
    EXPECT_EQ(rtsp_set_param(&plug, "options", kOptions, static_cast<int>(strlen(kOptions))),
              OV_OK);
    EXPECT_EQ(plug.rtsp_timeout, 900);
    EXPECT_EQ(plug.obey_pbm, 0);
    EXPECT_EQ(plug.buffer_milli, 700);
    EXPECT_EQ(rtsp_set_param(&plug, "other", "x", 1), OV_INVALID_PARAMS);
    EXPECT_STREQ(rtsp_get_plugin()->stream_format, "rtsp|rtsp&|rtsp");
}

} // namespace

TEST_F(RtspSession, ARequestAfterAnUnansweredOneTakesANewCSeq)
{
    rtsp_server::rule silent;
    silent.method = "PLAY";
    silent.what = rtsp_server::action::silent;
    server.add_rule(silent);
    ASSERT_TRUE(open_described());
    ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
    // Both SETUPs and the PLAY, which goes unanswered.
    ASSERT_TRUE(turn_until([&] { return server.request_texts().size() >= 5; }));
    rtsp_close(instance, nullptr, nullptr);
    instance = nullptr;
    ASSERT_TRUE(server.wait_requests(6));
    const std::string play = request(4), teardown = request(5);
    ASSERT_EQ(0u, play.rfind("PLAY ", 0)) << play;
    ASSERT_EQ(0u, teardown.rfind("TEARDOWN ", 0)) << teardown;
    EXPECT_NE(std::string::npos, play.find("CSeq: 5\r\n")) << play;
    EXPECT_NE(std::string::npos, teardown.find("CSeq: 6\r\n")) << teardown;
}
