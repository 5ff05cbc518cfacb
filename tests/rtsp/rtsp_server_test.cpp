// Our RTSP test server, spoken to by a plain socket client: its replies, its record of
// requests and its rules.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tools/rtsp_common/rtsp_common.h"
#include "tools/rtsp_server/rtsp_server.h"

namespace {

using rtsp_server::action;
using rtsp_server::rule;

class client {
public:
    explicit client(uint16_t port) { fd_ = rtsp_common::connect_loopback(port); }
    ~client() { close(fd_); }
    bool connected() const { return fd_ >= 0; }
    void send_text(const std::string& text)
    {
        ASSERT_EQ(send(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    // One reply: headers and the body its Content-Length announces ("" when the bound passes).
    std::string reply()
    {
        for (;;) {
            const size_t end = inbox_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t total = end + 4;
                const size_t cl = inbox_.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    total += static_cast<size_t>(atoi(inbox_.c_str() + cl + 16));
                if (inbox_.size() >= total) {
                    std::string r = inbox_.substr(0, total);
                    inbox_.erase(0, total);
                    return r;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return std::string();
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) return std::string();
            inbox_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string inbox_;
};

TEST(RtspTestServer, AnswersAConversationAndRecordsIt)
{
    rtsp_server::server server;
    ASSERT_EQ(server.start(), 0);
    client c(server.port());
    ASSERT_TRUE(c.connected());
    const std::string url = server.url();
    c.send_text("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    const std::string sdp = rtsp_server::demo_clip().sdp();
    EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Base: " + url +
                             "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    c.send_text("SETUP " + url +
                "/trackID=2 RTSP/1.0\r\nCSeq: 10\r\nTransport: "
                "RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
    EXPECT_EQ(
        c.reply(),
        "RTSP/1.0 200 OK\r\nCSeq: 10\r\nSession: 4f2a9c11;timeout=60\r\n"
        "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1001\r\n\r\n");
    c.send_text(
        "SETUP " + url +
        "/trackID=7 RTSP/1.0\r\nCSeq: 11\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(c.reply(), "RTSP/1.0 404 Not Found\r\nCSeq: 11\r\n\r\n");
    c.send_text("PLAY " + url + " RTSP/1.0\r\nCSeq: 12\r\nRange: npt=5-\r\nScale: 2.0\r\n\r\n");
    EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nCSeq: 12\r\nSession: 4f2a9c11;timeout=60\r\nRange: "
                         "npt=5-\r\nScale: 2.0\r\n"
                         "RTP-Info: url=" +
                             url + "/trackID=2;seq=200;rtptime=18000\r\n\r\n");
    EXPECT_TRUE(server.playing());
    ASSERT_EQ(server.streams().size(), 1u);
    EXPECT_EQ(server.streams()[0].client_rtp_port, 5000);
    EXPECT_EQ(server.streams()[0].client_rtcp_port, 5001);
    EXPECT_FALSE(server.streams()[0].tcp);
    c.send_text("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 13\r\n\r\n");
    EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nCSeq: 13\r\nSession: 4f2a9c11;timeout=60\r\n\r\n");
    EXPECT_FALSE(server.playing());
    const std::vector<rtsp_server::request> got = server.requests();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].method, "SETUP");
    EXPECT_EQ(got[1].url, url + "/trackID=2");
    EXPECT_EQ(got[1].cseq, 10);
    EXPECT_EQ(got[1].header("transport"), "RTP/AVP;unicast;client_port=5000-5001");
    EXPECT_EQ(got[4].text, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 13\r\n\r\n");
}

TEST(RtspTestServer, RulesApplyToTheirOccurrence)
{
    rtsp_server::server server;
    server.add_rule(rule{"OPTIONS", 2, action::status, 461});
    server.add_rule(rule{"OPTIONS", 3, action::wrong_cseq});
    server.add_rule(
        rule{"OPTIONS", 4, action::raw, 0, "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nX: y\r\n\r\n"});
    ASSERT_EQ(server.start(), 0);
    client c(server.port());
    const char* expected[] = {
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, "
        "TEARDOWN\r\n\r\n",
        "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 2\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, "
        "TEARDOWN\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nX: y\r\n\r\n",
    };
    for (int i = 0; i < 4; ++i) {
        c.send_text("OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i + 1) + "\r\n\r\n");
        EXPECT_EQ(c.reply(), expected[i]) << i;
    }
    // The client's interleaved frames are kept apart from its requests.
    c.send_text(std::string("$\x03\x00\x02zz", 6) + "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    EXPECT_NE(c.reply().find("CSeq: 5"), std::string::npos);
    ASSERT_EQ(server.client_frames().size(), 1u);
    EXPECT_EQ(server.client_frames()[0].first, 3);
    EXPECT_EQ(server.client_frames()[0].second, std::vector<uint8_t>({'z', 'z'}));
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(RtspTestServer, GatedPiecesAndDroppedConnections)
{
    rtsp_server::server server;
    rule split{"OPTIONS", 1, action::raw, 0, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"};
    split.cuts = {9, 20};
    split.gated = true;
    server.add_rule(split);
    server.add_rule(rule{"OPTIONS", 2, action::drop});
    ASSERT_EQ(server.start(), 0);
    client c(server.port());
    c.send_text("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(server.wait_requests(1));
    EXPECT_EQ(server.pending_pieces(), 2u);
    EXPECT_TRUE(server.release_piece());
    EXPECT_TRUE(server.release_piece());
    EXPECT_FALSE(server.release_piece());
    EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    c.send_text("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(c.reply(), "");
    EXPECT_EQ(server.connections(), 1);
}

} // namespace
