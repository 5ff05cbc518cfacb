// RTCP of a stream: what the server's packets set, the receiver report's fields, when
// reports are due, and where they go.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/win_time.h"
#include "rtp_test_util.h"
#include "zel_util/zel_result.h"

using namespace rtp_test;

namespace {

const uint32_t SENDER = 0xABCD0001u;

// The length field holds the packet's 32-bit words minus one, header included: 24 body bytes give
// (24 + 4) / 4 - 1 = 6. The division truncates, so body_bytes must be a multiple of four, or a
// reader would look for the next packet at the wrong byte.
std::vector<uint8_t> rtcp_header(int count, int pt, int body_bytes)
{
    std::vector<uint8_t> v;
    const int words = (body_bytes + 4) / 4 - 1;
    v.push_back(uint8_t(0x80 | count));
    v.push_back(uint8_t(pt));
    v.push_back(uint8_t(words >> 8));
    v.push_back(uint8_t(words));
    return v;
}

std::vector<uint8_t> sr(uint32_t ssrc, uint32_t msw, uint32_t lsw)
{
    auto v = rtcp_header(0, 200, 24);
    for (uint32_t x : {ssrc, msw, lsw, 0u, 0u, 0u}) put32(v, x);
    return v;
}

std::vector<uint8_t> sdes(uint32_t ssrc)
{
    // One chunk: SSRC, CNAME "srv", end item, padded to a word.
    std::vector<uint8_t> body;
    put32(body, ssrc);
    for (uint8_t b : {uint8_t(1), uint8_t(3), uint8_t('s'), uint8_t('r'), uint8_t('v'), uint8_t(0),
                      uint8_t(0), uint8_t(0)})
        body.push_back(b);
    auto v = rtcp_header(1, 202, int(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

std::vector<uint8_t> bye(uint32_t ssrc)
{
    auto v = rtcp_header(1, 203, 4);
    put32(v, ssrc);
    return v;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Hands RTCP bytes over as the interleaved path does and runs the turn's RTCP step.
int give(stream_fixture& f, const std::vector<uint8_t>& d)
{
    // n goes in as the bytes offered and comes back as the bytes taken, so the check below shows
    // that the buffer had room for all of d.
    int n = int(d.size());
    RTP_AddInterleavedData(&f.rtp, 1, d.data(), &n);
    EXPECT_EQ(int(d.size()), n);
    return handle_rtcp_data(&f.rtp);
}

// The clock counts microseconds, hence the factor 1000 in advance_ms. Tests declare it before
// their stream, so the stream is set up on manual time and is gone before real time returns.
struct manual_clock {
    manual_clock() { win_time_manual_enable(100000000); } // 100 s
    ~manual_clock() { win_time_manual_disable(); }
    void advance_ms(int64_t ms) { win_time_manual_advance(ms * 1000); }
};

// The sender is still unknown when the first report comes, so its NTP time is not kept, though its
// arrival time is; the SDES behind it then sets the SSRC. That gives the first receiver report a
// zero LSR beside a real DLSR, and lets the repeated sender report be stored.
TEST(Rtcp, FirstSenderReportAndSdesLearnTheSenderAndMakeAReportDueAtOnce)
{
    manual_clock clock;
    stream_fixture f(RTP_TRANSPORT_TCP);
    f.rtp.rtp_channel = 0;
    EXPECT_EQ(0, give(f, cat({sr(SENDER, 0x00011111, 0x22220000), sdes(SENDER)})));
    EXPECT_EQ(SENDER, f.rtp.rtcpinfo.ssrc);
    EXPECT_EQ(0u, f.rtp.sr_ntp_msw); // not yet the known sender
    EXPECT_EQ(int64_t(100000), f.rtp.last_sr_ms);
    EXPECT_EQ(0, f.rtp.rtcpbuf_off);

    clock.advance_ms(500);
    uint8_t out[256];
    int len = 0;
    // The 36 bytes are a 4-byte interleaved prefix and a 32-byte report, so offsets into the
    // report start at out + 4. DLSR counts 1/65536 s: 500 ms give 32768.
    ASSERT_EQ(0, RTP_GetRTCPPacket(&f.rtp, out, 255, &len));
    ASSERT_EQ(36, len);
    EXPECT_EQ(0u, be32(out + 4 + 24));                    // LSR
    EXPECT_EQ(uint32_t(0.5 * 65536), be32(out + 4 + 28)); // DLSR from the SR's arrival
    EXPECT_EQ(SENDER, be32(out + 4 + 8));

    EXPECT_EQ(0, give(f, sr(SENDER, 0x00011111, 0x22220000)));
    EXPECT_EQ(0x11112222u, ((f.rtp.sr_ntp_msw & 0xFFFF) << 16) | (f.rtp.sr_ntp_lsw >> 16));
}

// Sequences 100 to 199 make 100 expected packets. Without 150 and 151 there are 98, so two are
// lost and the fraction is 2 * 256 / 100 = 5 after truncation.
TEST(Rtcp, ReceiverReportAfterPacketsInOrderShowsNoLossAndTheHighestSequence)
{
    struct row {
        const char* name;
        std::vector<uint16_t> seqs;
        uint32_t cumulative;
        uint32_t highest;
        uint8_t fraction;
    };
    std::vector<uint16_t> all, gap;
    for (uint16_t s = 100; s < 200; s++) {
        all.push_back(s);
        if (s != 150 && s != 151) gap.push_back(s);
    }
    const row rows[] = {{"100 to 199", all, 0, 199, 0},
                        {"two lost", gap, 2, 199, uint8_t(2 * 256 / 100)}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        stream_fixture f(RTP_TRANSPORT_UDP);
        RTP_SetBaseSequence(&f.rtp, 100);
        f.rtp.rtcpinfo.ssrc = SENDER;
        for (uint16_t s : r.seqs) {
            packet_spec p;
            p.seq = s;
            p.marker = true;
            p.words = {word(EXT_NEW_FRAME, 2, true)};
            f.datagram(packet(p));
        }
        uint8_t rr[32];
        int len = 0;
        ASSERT_EQ(0, rtcp_build_receiver_report(&f.rtp, rr, sizeof(rr), &len));
        ASSERT_EQ(32, len);
        EXPECT_EQ(0x81, rr[0]);
        EXPECT_EQ(201, rr[1]);
        EXPECT_EQ(7, (rr[2] << 8) | rr[3]);
        EXPECT_EQ(0x12345678u, be32(rr + 4));
        EXPECT_EQ(r.fraction, rr[12]);
        // The cumulative loss shares its word with the fraction in the top byte, so that byte is
        // masked off.
        EXPECT_EQ(r.cumulative, be32(rr + 12) & 0xFFFFFF);
        EXPECT_EQ(r.highest, be32(rr + 16));
        EXPECT_EQ(0u, be32(rr + 24));
        EXPECT_EQ(OV_ERROR, rtcp_build_receiver_report(&f.rtp, rr, 31, &len));
    }
}

// The report's channel is the one after the stream's RTP channel, 2 + 1 = 3. The first is due 1 ms
// after the SDES; counted from it, 4990 ms is too early and 5010 ms is past the interval. A call
// with nothing due still returns 0 and shows it by a zero len.
TEST(Rtcp, InterleavedReportOfTheSecondStreamIsOnChannelThreeEveryFiveSeconds)
{
    manual_clock clock;
    stream_fixture f(RTP_TRANSPORT_TCP);
    f.rtp.rtp_channel = 2;
    uint8_t out[256];
    int len = 0;
    EXPECT_EQ(0, RTP_GetRTCPPacket(&f.rtp, out, 255, &len));
    EXPECT_EQ(0, len); // not armed before the server's SDES
    give(f, sdes(SENDER));
    clock.advance_ms(1);
    ASSERT_EQ(0, RTP_GetRTCPPacket(&f.rtp, out, 255, &len));
    ASSERT_EQ(36, len);
    EXPECT_EQ('$', out[0]);
    EXPECT_EQ(3, out[1]);
    EXPECT_EQ(32, (out[2] << 8) | out[3]);
    clock.advance_ms(4990);
    EXPECT_EQ(0, RTP_GetRTCPPacket(&f.rtp, out, 255, &len));
    EXPECT_EQ(0, len);
    clock.advance_ms(20);
    EXPECT_EQ(0, RTP_GetRTCPPacket(&f.rtp, out, 255, &len));
    EXPECT_EQ(36, len);

    stream_fixture udp(RTP_TRANSPORT_UDP);
    EXPECT_EQ(OV_INVALID_PARAMS, RTP_GetRTCPPacket(&udp.rtp, out, 255, &len));
}

// The SDES stands behind the BYE, so learning the SSRC from it shows that a BYE does not end the
// walk through a compound.
TEST(Rtcp, SdesOfAnotherSourceIsRefusedAndByeIsPassedBy)
{
    stream_fixture f(RTP_TRANSPORT_TCP);
    EXPECT_EQ(0, give(f, cat({sr(SENDER, 1, 2), bye(SENDER), sdes(SENDER)})));
    EXPECT_EQ(SENDER, f.rtp.rtcpinfo.ssrc);
    EXPECT_EQ(0, give(f, sdes(0x5555)));
    EXPECT_EQ(SENDER, f.rtp.rtcpinfo.ssrc);
    EXPECT_EQ(0, f.rtp.rtcpbuf_off);
}

TEST(Rtcp, IncompletePacketWaitsAndAnOversizedOneIsSkippedByItsLength)
{
    stream_fixture f(RTP_TRANSPORT_TCP);
    auto s = sdes(SENDER);
    // Six bytes hold the whole header but only part of the body, so the bytes have to stay in the
    // buffer until the rest come.
    std::vector<uint8_t> head(s.begin(), s.begin() + 6), rest(s.begin() + 6, s.end());
    give(f, head);
    EXPECT_EQ(6, f.rtp.rtcpbuf_off);
    EXPECT_EQ(0u, f.rtp.rtcpinfo.ssrc);
    give(f, rest);
    EXPECT_EQ(SENDER, f.rtp.rtcpinfo.ssrc);

    // An APP packet of 8 KiB, twice the RTCP buffer, then a sender report.
    auto app = rtcp_header(0, 204, 8192 - 4);
    app.resize(8192, 0xEE);
    auto both = cat({app, sr(SENDER, 0x00017777, 0x88880000)});
    size_t at = 0;
    // n returns how much was taken, and the next turn offers the remainder. The limit of ten turns
    // ends the loop should nothing be taken.
    for (int turn = 0; turn < 10 && at < both.size(); turn++) {
        int n = int(both.size() - at);
        RTP_AddInterleavedData(&f.rtp, 1, both.data() + at, &n);
        at += size_t(n);
        handle_rtcp_data(&f.rtp);
    }
    EXPECT_EQ(both.size(), at);
    // The SSRC is known from the SDES above, so this report is stored; its right values show that
    // the skip ended exactly on the packet boundary.
    EXPECT_EQ(0x77778888u, ((f.rtp.sr_ntp_msw & 0xFFFF) << 16) | (f.rtp.sr_ntp_lsw >> 16));
    EXPECT_EQ(0, f.rtp.rtcpbuf_off);
}

// The average moves by a sixteenth of the difference in whole numbers: 0 + 32 / 16 = 2. With the
// last argument 1 the minimum is halved and the average starts anew from 128, giving 128 - 96 / 16
// = 122 whatever avg held.
TEST(Rtcp, IntervalIsFiveSecondsForOurReportSizes)
{
    int avg = 0;
    EXPECT_DOUBLE_EQ(5.0, rtcp_interval(1, 1, 15000.0, 0, 32, &avg, 0));
    EXPECT_EQ(2, avg);
    EXPECT_DOUBLE_EQ(5.0, rtcp_interval(1, 1, 15000.0, 0, 36, &avg, 0));
    EXPECT_DOUBLE_EQ(2.5, rtcp_interval(1, 1, 15000.0, 0, 32, &avg, 1));
    EXPECT_EQ(128 + (32 - 128) / 16, avg);
    // Many members: the interval grows past the minimum.
    avg = 1000;
    // 1000 members times 1000 bytes over 15000 is about 66.7 s. The packet is as large as the
    // average, so the average stays at 1000.
    EXPECT_NEAR(1000.0 * 1000 / 15000.0, rtcp_interval(1000, 0, 15000.0, 0, 1000, &avg, 0), 1e-9);
}

// The SDES comes from one socket while the server's RTCP port belongs to another, so a report sent
// back to the last sender would land on the wrong one.
TEST(Rtcp, UdpReportGoesToTheServersRtcpPortNotToTheLastSender)
{
    manual_clock clock;
    zel_net_init();
    stream_fixture f(RTP_TRANSPORT_UDP);
    zel_net_socket(&f.rtp.rtcp_sock, ZEL_NET_IPV4, ZEL_NET_DGRAM);
    zel_net_bind(&f.rtp.rtcp_sock, "127.0.0.1", 0);
    zel_net_set_timeout(&f.rtp.rtcp_sock, 0);
    zel_net_socket(&f.rtp.rtp_sock, ZEL_NET_IPV4, ZEL_NET_DGRAM);
    zel_net_bind(&f.rtp.rtp_sock, "127.0.0.1", 0);
    zel_net_set_timeout(&f.rtp.rtp_sock, 0);

    zel_net_sock server_rtcp{}, other{};
    for (zel_net_sock* s : {&server_rtcp, &other}) {
        zel_net_socket(s, ZEL_NET_IPV4, ZEL_NET_DGRAM);
        zel_net_bind(s, "127.0.0.1", 0);
        zel_net_set_timeout(s, 5000);
    }
    sockaddr_in a{};
    socklen_t alen = sizeof(a);
    getsockname(server_rtcp.socket, reinterpret_cast<sockaddr*>(&a), &alen);
    f.rtp.server_rtcp_port = ntohs(a.sin_port);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    RTP_SetServerAddress(&f.rtp, &server);

    sockaddr_in to{};
    alen = sizeof(to);
    getsockname(f.rtp.rtcp_sock.socket, reinterpret_cast<sockaddr*>(&to), &alen);
    auto d = sdes(SENDER);
    int n = 0;
    zel_net_sendto(&other, d.data(), int(d.size()), &n, &to);
    for (int i = 0; i < 100000 && f.rtp.rtcpinfo.ssrc == 0; i++) RTP_HandleData(&f.rtp);
    ASSERT_EQ(SENDER, f.rtp.rtcpinfo.ssrc);
    clock.advance_ms(1);
    EXPECT_EQ(0, RTP_HandleData(&f.rtp));

    uint8_t got[64];
    n = 0;
    sockaddr_in from{};
    ASSERT_EQ(0, zel_net_recvfrom(&server_rtcp, got, sizeof(got), &n, &from));
    EXPECT_EQ(32, n);
    EXPECT_EQ(201, got[1]);
    EXPECT_EQ(SENDER, be32(got + 8));
    // The report has already reached server_rtcp, so an empty queue here, read without waiting,
    // means that no report went to the sender of the SDES.
    zel_net_set_timeout(&other, 0);
    EXPECT_EQ(OV_WOULDBLOCK, zel_net_recvfrom(&other, got, sizeof(got), &n, &from));
    zel_net_close(&server_rtcp);
    zel_net_close(&other);
}

} // namespace
