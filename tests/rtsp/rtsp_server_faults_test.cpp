// The plugin against servers that do what standard servers do, or that misbehave: the
// receive buffer's size changed by the options the core re-sends, TEARDOWN on close,
// hexadecimal SSRCs, no base sequence in the RTP-Info, media without fmtp, full stream
// buffers during buffering.
#include <cstring>

#include "tests/rtsp/rtsp_fixture.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_mem.h"

namespace {

using rtsp_server::action;
using rtsp_server::rule;

int& asserts()
{
    static int n = 0;
    return n;
}

int count_assert(void*, const char*, const char*, int)
{
    asserts()++;
    return 0;
}

// Counts the assertions raised while it lives.
struct assert_count {
    assert_count()
    {
        asserts() = 0;
        zel_util_set_assert_callback(count_assert, nullptr);
    }
    ~assert_count() { zel_util_set_assert_callback(nullptr, nullptr); }
    int count() const { return asserts(); }
};

// One RTP packet of our payload format: a key frame of `length` bytes, or the stream's end.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ts, uint32_t ssrc, int length,
                                bool end = false)
{
    std::vector<uint8_t> p = {0x80, uint8_t(0x80 | 96), uint8_t(seq >> 8), uint8_t(seq)};
    for (uint32_t v : {ts, ssrc})
        for (int shift = 24; shift >= 0; shift -= 8) p.push_back(uint8_t(v >> shift));
    const uint32_t word =
        end ? EXT_END_STREAM : (uint32_t(length) << EXT_LENGTH_SHIFT) | EXT_KEY | EXT_NEW_FRAME;
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(uint8_t(word >> shift));
    for (int i = 0; !end && i < length; ++i) p.push_back(uint8_t(i));
    return p;
}

rtsp_server::clip video_only()
{
    rtsp_server::clip c = rtsp_server::demo_clip();
    c.media.pop_back();
    return c;
}

TEST_F(RtspSession, OptionsReReadAfterOpenResizeTheReceiveBufferFirst)
{
    struct row {
        const char* options;
        int capacity_before_setup;
        int capacity_playing;
    } rows[] = {
        {"rtsp_buf_size=100000", 100000, 100000},
        {"rtsp_buf_size=0", RTSP_DEFAULT_RTSP_BUF_SIZE, RTSP_INTERLEAVED_BUF_SIZE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        server.stop();
        ASSERT_EQ(server.start(), 0);
        if (instance) rtsp_close(instance, nullptr, nullptr);
        instance = nullptr;
        events.clear();
        ASSERT_TRUE(open_described());
        // The core sends the handle's options again after every open.
        ASSERT_EQ(
            rtsp_set_param(instance, "options", r.options, static_cast<int>(strlen(r.options))),
            OV_OK);
        EXPECT_EQ(plug()->recv_capacity, r.capacity_before_setup);
        const size_t from = events.size();
        ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
        ASSERT_TRUE(turn_until_reason(PLAY_CB, from)) << last_update;
        EXPECT_EQ(find(PLAY_CB, from)->rv, OV_OK);
        EXPECT_EQ(plug()->recv_capacity, r.capacity_playing);
        // A burst larger than the default buffer, on a channel without a stream: read
        // within the buffer's own bounds and passed over.
        std::vector<uint8_t> payload(60000, 0x5a);
        ASSERT_TRUE(server.send_interleaved(9, payload));
        ASSERT_TRUE(server.wait_delivered());
        ASSERT_TRUE(turn_until([&] {
            return zel_net_amount_readable(&plug()->sock, nullptr) == 0 && plug()->recv_used == 0 &&
                   plug()->frame_len == 0;
        }));
        end_interleaved_streams();
        EXPECT_TRUE(turn_until_reason(BUFFERING_CB, from)) << last_update;
    }
}

TEST_F(RtspSession, ASizeTheHeldBytesWouldNotFitIsRefused)
{
    ASSERT_TRUE(open_described());
    plug()->recv_used = 3000;
    EXPECT_EQ(rtsp_resize_recv_buf(plug(), 2000), OV_INVALID_PARAMS);
    EXPECT_EQ(plug()->recv_capacity, RTSP_DEFAULT_RTSP_BUF_SIZE);
    plug()->recv_used = 0;
}

// The requests of a method the server received.
int count_of(const rtsp_server::server& s, const std::string& method)
{
    int n = 0;
    for (const rtsp_server::request& r : s.requests()) n += r.method == method;
    return n;
}

TEST_F(RtspSession, CloseWhileBufferingSendsTeardown)
{
    ASSERT_TRUE(open_playing());
    ASSERT_TRUE(plug()->buffering);
    ASSERT_EQ(rtsp_close(instance, record, this), OV_OK);
    instance = nullptr;
    ASSERT_TRUE(server.wait_requests(6));
    const rtsp_server::request last = server.requests().back();
    EXPECT_EQ(last.method, "TEARDOWN");
    EXPECT_EQ(last.header("Session"), server.session_id());
    EXPECT_EQ(events.back().reason, CLOSE_CB);
}

TEST_F(RtspSession, CloseAfterAFailedRequestSendsTeardown)
{
    server.add_rule(rule{"PAUSE", 1, action::status, 500});
    ASSERT_TRUE(open_playing());
    const size_t from = events.size();
    ASSERT_EQ(rtsp_pause(instance, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(PAUSE_CB, from));
    EXPECT_EQ(find(PAUSE_CB, from)->rv, OV_ERROR);
    ASSERT_EQ(rtsp_close(instance, nullptr, nullptr), OV_OK);
    instance = nullptr;
    ASSERT_TRUE(server.wait_requests(7));
    EXPECT_EQ(server.requests().back().method, "TEARDOWN");
}

TEST_F(RtspSession, CloseDoesNotWaitForADeadServer)
{
    server.add_rule(rule{"TEARDOWN", 0, action::silent});
    ASSERT_TRUE(open_playing());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rtsp_close(instance, nullptr, nullptr), OV_OK);
    instance = nullptr;
    // Generous against a loaded machine; the wait itself is far shorter.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(server.wait_requests(6));
    EXPECT_EQ(server.requests().back().method, "TEARDOWN");
}

TEST_F(RtspSession, StopThenCloseTearsDownOnce)
{
    ASSERT_TRUE(open_playing());
    const size_t from = events.size();
    ASSERT_EQ(rtsp_stop(instance, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(STOP_CB, from));
    ASSERT_EQ(rtsp_close(instance, nullptr, nullptr), OV_OK);
    instance = nullptr;
    ASSERT_TRUE(server.wait_requests(6));
    EXPECT_EQ(count_of(server, "TEARDOWN"), 1);
}

// A standard server: its SETUP reply writes the SSRC in hexadecimal, and its RTP-Info may
// carry no base sequence number.
struct standard_row {
    const char* ssrc_field;
    uint32_t packet_ssrc;
    uint16_t first_seq;
};

class RtspStandardServer : public RtspSession, public ::testing::WithParamInterface<standard_row> {
protected:
    RtspStandardServer() : RtspSession(video_only()) {}
};

TEST_P(RtspStandardServer, PacketsOfTheAnnouncedSsrcArePlayedFromTheirFirstSequenceNumber)
{
    const standard_row& r = GetParam();
    server.add_rule(
        rule{"SETUP", 1, action::raw, 0,
             std::string("RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 4f2a9c11;timeout=60\r\n"
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=") +
                 r.ssrc_field + "\r\n\r\n"});
    server.add_rule(
        rule{"PLAY", 1, action::raw, 0,
             "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 4f2a9c11\r\nRange: npt=0-95.5\r\n"
             "RTP-Info: url=" +
                 url() + "/trackID=1\r\n\r\n"});
    ASSERT_TRUE(open_playing());
    const size_t from = events.size();
    ASSERT_TRUE(server.send_interleaved(0, rtp_packet(r.first_seq, 0, r.packet_ssrc, 4)));
    ASSERT_TRUE(
        server.send_interleaved(0, rtp_packet(uint16_t(r.first_seq + 1), 3600, r.packet_ssrc, 4)));
    ASSERT_TRUE(server.send_interleaved(
        0, rtp_packet(uint16_t(r.first_seq + 2), 7200, r.packet_ssrc, 0, true)));
    ASSERT_TRUE(turn_until_reason(BUFFERING_CB, from)) << last_update;
    EXPECT_EQ(zel_buffer_entry_count(plug()->buffer, 0), 3);
    zel_buffer_entry e{};
    ASSERT_EQ(zel_buffer_read_front(plug()->buffer, 0, &e), OV_OK);
    EXPECT_EQ(e.size, 5);
}

INSTANTIATE_TEST_SUITE_P(Ssrc, RtspStandardServer,
                         ::testing::Values(standard_row{"1000", 1000, 100},
                                           standard_row{"1000", 1000, 5000},
                                           standard_row{"1000", 0x1000, 100},
                                           standard_row{"3E8", 0x3E8, 100},
                                           standard_row{"DEADBEEF", 0xDEADBEEF, 60000}));

TEST_F(RtspSession, MediumWithoutFmtpIsDescribedWithoutItsFields)
{
    rtsp_server::clip c = rtsp_server::demo_clip();
    c.media[1].fmtp.clear();
    server.set_sdp(c.sdp());
    assert_count counted;
    ASSERT_TRUE(open_described());
    char* format = rtsp_get_data_format(instance);
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format,
                 "cf=OVRTP|media=video,type=MQ62,w=320,h=240,rate=25,scale=1,prebuffer=20000"
                 "&cf=OVRTP|media=audio,type=xac");
    zel_free(format);
    int size = 0;
    ASSERT_EQ(rtsp_get_param(instance, "clip-info", nullptr, &size), OV_OK);
    std::vector<char> text(static_cast<size_t>(size));
    ASSERT_EQ(rtsp_get_param(instance, "clip-info", text.data(), &size), OV_OK);
    EXPECT_NE(std::string(text.data()).find("&media=audio,type=xac"), std::string::npos)
        << text.data();
    // The conversation goes on as with any other medium.
    const size_t from = events.size();
    ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
    ASSERT_TRUE(turn_until_reason(PLAY_CB, from));
    EXPECT_EQ(find(PLAY_CB, from)->rv, OV_OK);
    EXPECT_EQ(counted.count(), 0);
}

class RtspFullBuffer : public RtspSession {
protected:
    RtspFullBuffer() : RtspSession(video_only()) {}
};

TEST_F(RtspFullBuffer, AStreamWhoseBufferIsFullIsStillMeasured)
{
    ASSERT_TRUE(open_playing("video_buf_size=4096"));
    const rtsp_server::setup_stream s = server.streams().at(0);
    const size_t from = events.size();
    // 40 frames of 100 bytes: more than the stream buffer holds.
    std::string burst;
    for (int i = 0; i < 40; ++i) {
        const std::vector<uint8_t> p =
            rtp_packet(uint16_t(s.seq + i), s.rtptime + 3600u * uint32_t(i), s.ssrc, 100);
        burst += '$';
        burst += char(s.rtp_channel);
        burst += char(p.size() >> 8);
        burst += char(p.size() & 0xff);
        burst.append(reinterpret_cast<const char*>(p.data()), p.size());
    }
    ASSERT_TRUE(server.send_raw(burst));
    ASSERT_TRUE(server.wait_delivered());
    ASSERT_TRUE(turn_until_reason(BUFFERING_CB, from));
    // The progress of the turn that found the buffer full is its measurement, not none.
    std::string progress;
    for (size_t i = from; i < events.size(); ++i)
        if (events[i].reason == INFO_CB && (events[i].flags & CB_PROGRESS))
            progress = events[i].info;
    EXPECT_NE(progress, "(0%)");
    EXPECT_NE(progress, "");
}

} // namespace
