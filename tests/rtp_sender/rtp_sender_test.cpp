// The test server's packets: how frames are cut, numbered, stamped and marked.
#include <gtest/gtest.h>

#include "tools/rtp_sender/rtp_sender.h"

namespace {

// Reads four bytes in network order, so {0, 0, 0x0E, 0x74} gives 3700. The caller must have four
// readable bytes at p.
uint32_t be32(const uint8_t* p)
{
    // Each shifted byte is widened to uint32_t first; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

TEST(RtpSender, FramesAreCutAtThePacketSizeAndTheStreamEnds)
{
    rtp_sender::stream_script s;
    s.packet_size = 1000;
    // The 2500-byte frame cuts into 1000, 1000 and 500 bytes, and the 1000-byte one fits a single
    // packet exactly.
    s.frames = {rtp_sender::pattern_frame(0, 2500, true, 0),
                rtp_sender::pattern_frame(1, 1000, false, 3600)};
    s.frames.push_back(rtp_sender::frame{{}, false, 7200, true});
    // Starting at 65534 makes the sequence number wrap to 0 on the third packet. The base of 100
    // is added to each frame's own time, so 3600 becomes 3700.
    const auto p = rtp_sender::packetize(s, 65534, 100, 0xAB);
    struct want {
        uint16_t seq;
        uint32_t ts;
        bool marker;
        uint32_t word;
        size_t size;
    };
    // Sizes are the payload plus 16 bytes: the 12-byte RTP header and the 32-bit word checked at
    // offset 12.
    const want rows[] = {
        {65534, 100, true, (1000u << 8) | 0x80 | 4, 1016},
        {65535, 100, false, (1000u << 8) | 0x80 | 3, 1016},
        {0, 100, false, (500u << 8) | 0x80 | 5, 516},
        {1, 3700, false, (1000u << 8) | 2, 1016},
        {2, 7300, false, (1u << 8) | 1, 16},
        {3, 7300, false, 6, 16},
    };
    // Must stop the test on a mismatch, since the loop indexes rows by the packet count.
    ASSERT_EQ(std::size(rows), p.size());
    for (size_t i = 0; i < p.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0x80, p[i][0]);
        EXPECT_EQ(rows[i].marker, (p[i][1] & 0x80) != 0);
        EXPECT_EQ(rows[i].seq, (p[i][2] << 8) | p[i][3]);
        EXPECT_EQ(rows[i].ts, be32(&p[i][4]));
        EXPECT_EQ(0xABu, be32(&p[i][8]));
        EXPECT_EQ(rows[i].word, be32(&p[i][12]));
        EXPECT_EQ(rows[i].size, p[i].size());
    }
    // The pieces carry the frame's bytes in order.
    EXPECT_EQ(uint8_t(1000), p[1][16]);
    // Payload starts at offset 16, so this is byte 2000 of the frame, which the pattern stores
    // modulo 256 as 208.
    EXPECT_EQ(uint8_t(2000), p[2][16]);
}

TEST(RtpSender, ReceiverReportsAreFoundAmongOtherRtcpPackets)
{
    auto v = rtp_sender::sender_report_and_sdes(7, 0, true, true);
    // One report block: the length field 7 means eight 32-bit words, the 32 bytes here. The
    // reporter is 0x12345678, while the 7 checked below is the source being reported on.
    const uint8_t rr[32] = {0x81, 201, 0, 7, 0x12, 0x34, 0x56, 0x78, 0, 0,
                            0,    7,   0, 0, 0,    2,    0,    0,    0, 199};
    v.insert(v.end(), rr, rr + 32);
    std::vector<rtp_sender::receiver_report> out;
    rtp_sender::parse_reports(v.data(), int(v.size()), false, -1, out);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(7u, out[0].sender_ssrc);
    EXPECT_EQ(2u, out[0].cumulative_lost);
    EXPECT_EQ(199u, out[0].highest_seq);
}

} // namespace
