// Reception of our payload format: reassembly, timestamps, order checks and bad packets,
// through the packet reader and through RTP_HandleData over loopback UDP.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "platform/win_time.h"
#include "rtp_test_util.h"
#include "zel_util/zel_result.h"

using namespace rtp_test;

namespace {

// The parameter is the transport, so each TEST_P below runs once over UDP and once interleaved,
// and its expectations must hold for both.
class RtpBothTransports : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Transports, RtpBothTransports,
                         ::testing::Values(RTP_TRANSPORT_UDP, RTP_TRANSPORT_TCP),
                         [](const auto& info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores.
                             return info.param == RTP_TRANSPORT_UDP ? "udp" : "tcp";
                         });

// A stored payload is one framing byte, 1 for a key frame and 0 otherwise, and then the data: 1000
// bytes become 1001. One packet carries one timestamp, so the second frame's time is worked out as
// 9000 plus a frame duration of 3600 ticks. The first entry of a stream is marked as a
// discontinuity.
TEST_P(RtpBothTransports, TwoWholeFramesInOnePacketGetFramingBytesAndFrameDurationApart)
{
    stream_fixture f(GetParam());
    packet_spec p;
    p.seq = 0;
    p.ts = 9000;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 1000, true, true), word(EXT_NEW_FRAME, 600)};
    EXPECT_EQ(0, f.feed(packet(p)));
    auto e = f.take();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(1001u, e[0].payload.size());
    EXPECT_EQ(1, e[0].payload[0]);
    EXPECT_EQ(OV_ENTRY_DISCONTINUITY, e[0].info);
    EXPECT_EQ(9000, e[0].ts);
    EXPECT_EQ(601u, e[1].payload.size());
    EXPECT_EQ(0, e[1].payload[0]);
    EXPECT_EQ(0, e[1].info);
    EXPECT_EQ(9000 + 3600, e[1].ts);
    // The second frame's bytes follow the first's in the packet.
    EXPECT_EQ(uint8_t(1000), e[1].payload[1]);
    // Nothing is left in the receive buffer, so the next packet starts at its first byte.
    EXPECT_EQ(0, f.rtp.rtpbuf_off);
}

// The entry is not counted as held while its end is missing. Its size is one framing byte and 4000
// + 2500 data bytes, which puts the second packet's data at index 4001. The key flag stands only
// on the starting word and still decides the framing byte.
TEST_P(RtpBothTransports, FrameSplitOverTwoPacketsIsOneEntryCompleteAfterTheSecond)
{
    stream_fixture f(GetParam());
    packet_spec a;
    a.seq = 0;
    a.marker = true;
    a.words = {word(EXT_START_PARTIAL_FRAME, 4000, true)};
    packet_spec b;
    b.seq = 1;
    b.words = {word(EXT_END_PARTIAL_FRAME, 2500)};
    EXPECT_EQ(0, f.feed(packet(a)));
    EXPECT_EQ(0, zel_buffer_entry_count(f.buffer, 0));
    EXPECT_EQ(0, f.feed(packet(b)));
    auto e = f.take();
    ASSERT_EQ(1u, e.size());
    ASSERT_EQ(6501u, e[0].payload.size());
    EXPECT_EQ(1, e[0].payload[0]);
    EXPECT_EQ(uint8_t(0), e[0].payload[1]);    // first data byte of packet 0
    EXPECT_EQ(uint8_t(1), e[0].payload[4001]); // first data byte of packet 1
}

// The end is reported once as OV_DONE and stored once as an entry without payload or framing byte.
// A repeated end word is accepted with 0 and adds nothing. The end entry has the time of the frame
// before it, 18000, with no frame duration added.
TEST_P(RtpBothTransports, EndOfStreamTwiceGivesOneEntryAndDoneOnce)
{
    stream_fixture f(GetParam());
    packet_spec p;
    p.seq = 0;
    p.ts = 18000;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 10, true, true), word(EXT_END_STREAM, 0)};
    EXPECT_EQ(OV_DONE, f.feed(packet(p)));
    packet_spec q;
    q.seq = 1;
    q.ts = 18000;
    q.words = {word(EXT_END_STREAM, 0)};
    EXPECT_EQ(0, f.feed(packet(q)));
    auto e = f.take();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(OV_ENTRY_EOF, e[1].info);
    EXPECT_TRUE(e[1].payload.empty());
    EXPECT_EQ(18000, e[1].ts);
}

// Packet 5 shows the loss of 2, 3 and 4 and is itself dropped in both modes. With start on marker,
// 6 is dropped too and storing resumes at key frame 7, leaving 7 and 8; without it 6, 7 and 8 are
// stored. Either way only the first entry after the gap is a discontinuity.
TEST_P(RtpBothTransports, GapDropsDataUntilAMarkedKeyFrameWhichIsADiscontinuity)
{
    for (const bool som : {true, false}) {
        SCOPED_TRACE(som ? "start on marker" : "no start on marker");
        stream_fixture f(GetParam());
        f.rtp.start_on_marker = som;
        auto frame = [&](uint16_t seq, bool key) {
            packet_spec p;
            p.seq = seq;
            p.ts = seq * 3600u;
            p.marker = key;
            p.words = {word(EXT_NEW_FRAME, 20, key)};
            return packet(p);
        };
        f.feed(frame(0, true));
        f.feed(frame(1, false));
        // The entries from before the gap are taken out here, so e[0] below is the first one
        // stored after it.
        f.take();
        f.feed(frame(5, false)); // 2, 3 and 4 lost
        f.feed(frame(6, false));
        f.feed(frame(7, true));
        f.feed(frame(8, false));
        auto e = f.take();
        EXPECT_EQ(3, f.rtp.lost);
        if (som) {
            ASSERT_EQ(2u, e.size());
            EXPECT_EQ(7 * 3600, e[0].ts);
        } else {
            // Without start on marker storing resumes with the next packet.
            ASSERT_EQ(3u, e.size());
            EXPECT_EQ(6 * 3600, e[0].ts);
        }
        EXPECT_EQ(OV_ENTRY_DISCONTINUITY, e[0].info);
        EXPECT_EQ(0, e[1].info);
    }
}

// No packet is missing here, so the order check has nothing to object to: the reader itself must
// see that no frame is open. Appending the 40 and 50 bytes to the finished frame would give 121
// bytes instead of 1 + 30.
TEST_P(RtpBothTransports, PiecesWithoutTheirStartNeverLengthenAFrame)
{
    stream_fixture f(GetParam());
    packet_spec a;
    a.seq = 0;
    a.marker = true;
    a.words = {word(EXT_NEW_FRAME, 30, true)};
    f.feed(packet(a));
    packet_spec b;
    b.seq = 1;
    b.words = {word(EXT_PARTIAL_FRAME, 40)};
    f.feed(packet(b));
    packet_spec c;
    c.seq = 2;
    c.words = {word(EXT_END_PARTIAL_FRAME, 50)};
    f.feed(packet(c));
    auto e = f.take();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(31u, e[0].payload.size());
}

// The 8000-byte frame cannot fit into 4096 bytes. The 100-byte frame after it would fit, but it is
// not a key frame and its forerunner is gone, so it is dropped without an entry. The next marked
// key frame is stored as a discontinuity because data is missing before it.
TEST_P(RtpBothTransports, AFrameBiggerThanTheStreamBufferIsDroppedUntilTheNextKeyFrame)
{
    stream_fixture f(GetParam(), 4096);
    f.rtp.start_on_marker = 1;
    packet_spec a;
    a.seq = 0;
    a.marker = true;
    a.words = {word(EXT_NEW_FRAME, 8000, true)};
    EXPECT_EQ(OV_BUFFER_FULL, f.feed(packet(a)));
    packet_spec b;
    b.seq = 1;
    b.ts = 3600;
    b.words = {word(EXT_NEW_FRAME, 100)};
    f.feed(packet(b));
    packet_spec c;
    c.seq = 2;
    c.ts = 7200;
    c.marker = true;
    c.words = {word(EXT_NEW_FRAME, 100, true)};
    EXPECT_EQ(0, f.feed(packet(c)));
    auto e = f.take();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(7200, e[0].ts);
    EXPECT_EQ(OV_ENTRY_DISCONTINUITY, e[0].info);
}

// The packets arrive as 10, 11, 11, 12, 9, 13 and leave 10 to 13. Only the second 11 adds to
// duplicates; the late 9 does not, and neither one adds to lost. No base is set, so the first
// packet, 10, becomes the base and nothing before it counts as missing.
TEST_P(RtpBothTransports, LateAndDuplicatePacketsAreDroppedAndCounted)
{
    stream_fixture f(GetParam());
    auto frame = [](uint16_t seq) {
        packet_spec p;
        p.seq = seq;
        p.ts = seq * 3600u;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 8, true)};
        return packet(p);
    };
    f.feed(frame(10));
    f.feed(frame(11));
    f.feed(frame(11)); // duplicate
    f.feed(frame(12));
    f.feed(frame(9)); // late
    f.feed(frame(13));
    auto e = f.take();
    ASSERT_EQ(4u, e.size());
    for (size_t i = 0; i < e.size(); i++) EXPECT_EQ(int64_t(10 + i) * 3600, e[i].ts);
    EXPECT_EQ(1, f.rtp.duplicates);
    EXPECT_EQ(0, f.rtp.lost);
}

// The stray packet arrives between the two halves of a frame. Had it been taken for a loss, start
// on marker would drop the second half and the frame after it, as neither is a marked key frame.
// The split frame must come out with 1 + 100 + 50 = 151 bytes, and the next one without a
// discontinuity.
TEST_P(RtpBothTransports, CopyOrLatePacketInsideASplitFrameLeavesTheFrameAndTheNextPackets)
{
    for (const uint16_t stray : {uint16_t(1), uint16_t(0)}) {
        SCOPED_TRACE(stray == 1 ? "duplicate" : "late");
        stream_fixture f(GetParam());
        f.rtp.start_on_marker = 1;
        packet_spec start;
        start.seq = 0;
        start.marker = true;
        start.words = {word(EXT_NEW_FRAME, 10, true)};
        f.feed(packet(start));
        packet_spec a;
        a.seq = 1;
        a.ts = 3600;
        a.words = {word(EXT_START_PARTIAL_FRAME, 100)};
        packet_spec b;
        b.seq = 2;
        b.ts = 3600;
        b.words = {word(EXT_END_PARTIAL_FRAME, 50)};
        packet_spec c;
        c.seq = 3;
        c.ts = 7200;
        c.words = {word(EXT_NEW_FRAME, 20)};
        f.feed(packet(a));
        // The copy repeats the newest packet, the start of the split frame; the late one is packet
        // 0, older than the newest.
        packet_spec copy = stray == 1 ? a : start;
        f.feed(packet(copy));
        f.feed(packet(b));
        f.feed(packet(c));
        auto e = f.take();
        ASSERT_EQ(3u, e.size());
        EXPECT_EQ(151u, e[1].payload.size());
        EXPECT_EQ(7200, e[2].ts);
        EXPECT_EQ(0, e[2].info);
    }
}

// The step from 65535 to 0 is one packet forward, not 65535 back. The cycles go up by 65536 at
// that point, so cycles + max_seq is 65537 after the last packet, which keeps growing across the
// wrap.
TEST_P(RtpBothTransports, SequenceWrapIsInOrderAndCountsACycle)
{
    stream_fixture f(GetParam());
    RTP_SetBaseSequence(&f.rtp, 65534);
    for (uint16_t seq : {uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1)}) {
        packet_spec p;
        p.seq = seq;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 4, true)};
        f.feed(packet(p));
    }
    EXPECT_EQ(4u, f.take().size());
    EXPECT_EQ(65536u, f.rtp.cycles);
    EXPECT_EQ(0, f.rtp.lost);
    EXPECT_EQ(1u, f.rtp.max_seq);
}

// The fall from 4294960000 to 4294957000 is 3000 ticks, less than one frame, and must not count as
// a turn of the clock. The step to 5000 is 15296 ticks forward across 2^32, so the rollover goes
// up once and is added to that stamp and to the next.
TEST_P(RtpBothTransports, TimestampWrapAddsOneIncrementButAFallBackOfAFewFramesDoesNot)
{
    stream_fixture f(GetParam());
    const uint32_t stamps[] = {4294960000u, 4294957000u, 5000u, 8600u};
    uint16_t seq = 0;
    for (uint32_t ts : stamps) {
        packet_spec p;
        p.seq = seq++;
        p.ts = ts;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 4, true)};
        f.feed(packet(p));
    }
    auto e = f.take();
    ASSERT_EQ(4u, e.size());
    EXPECT_EQ(int64_t(1) << 32, f.rtp.rollover);
    EXPECT_EQ(4294960000, e[0].ts);
    EXPECT_EQ(4294957000, e[1].ts);
    EXPECT_EQ((int64_t(1) << 32) + 5000, e[2].ts);
    EXPECT_EQ((int64_t(1) << 32) + 8600, e[3].ts);
}

// A pair of timestamps and whether the reader keeps the second one. When kept is false, second_ts
// is not looked at.
struct time_step_case {
    const char* name;
    uint32_t first, second; // RTP timestamps of two packets in sequence
    bool kept;
    int64_t second_ts; // the kept second frame's time
};

// The rows stand on both sides of the limits. Ahead, 2^31 - 1 ticks is kept and 2^31 is not,
// because a step of exactly half a turn reads equally well in both directions. Behind, 3000 ticks
// is kept while 0x3000001, about nine minutes at 90 kHz, is not. In the last row the smaller
// number is really 12296 ticks ahead.
const time_step_case time_step_cases[] = {
    {"ahead by less than half a turn", 1000, 1000 + 0x7FFFFFFFu, true, 1000 + int64_t(0x7FFFFFFF)},
    {"ahead by half a turn", 1000, 1000 + 0x80000000u, false, 0},
    {"behind by half a turn", 0x80001000u, 0x1000, false, 0},
    {"behind by more than a few frames", 0x10000000u, 0x10000000u - 0x3000001u, false, 0},
    {"behind by a few frames", 900000, 897000, true, 897000},
    {"across the clock's turn", 4294960000u, 5000, true, (int64_t(1) << 32) + 5000},
};

// A timestamp that is off the time line would put its frames hours from the others: the
// packet, with its end word, is dropped and the stream waits for a key frame on the line.
TEST_P(RtpBothTransports, ATimestampOffTheTimeLineIsDroppedWithItsEnd)
{
    for (const time_step_case& c : time_step_cases) {
        SCOPED_TRACE(c.name);
        stream_fixture f(GetParam());
        f.rtp.start_on_marker = 1;
        packet_spec p;
        p.seq = 0;
        p.ts = c.first;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 8, true)};
        EXPECT_EQ(0, f.feed(packet(p)));
        p.seq = 1;
        p.ts = c.second;
        // The end word shares the packet with the frame, so this also shows whether a dropped
        // packet can still end the stream: a kept one returns OV_DONE, a dropped one 0.
        p.words = {word(EXT_NEW_FRAME, 8, true, true), word(EXT_END_STREAM, 0)};
        EXPECT_EQ(c.kept ? OV_DONE : 0, f.feed(packet(p)));
        auto e = f.take();
        // Kept, the entries are the first frame, the second frame and the end. Dropped, only the
        // first frame is there.
        ASSERT_EQ(c.kept ? 3u : 1u, e.size());
        EXPECT_EQ(int64_t(c.first), e[0].ts);
        EXPECT_EQ(c.kept ? 1 : 0, int(f.rtp.end_of_stream));
        if (c.kept) {
            EXPECT_EQ(c.second_ts, e[1].ts);
            EXPECT_EQ(OV_ENTRY_EOF, e[2].info);
            EXPECT_EQ(0, RTP_GetDropped(&f.rtp));
            continue;
        }
        // The drop is counted under its own reason. The sequence number was in order, so what
        // makes the stream wait below is the time alone and not a gap.
        EXPECT_EQ(1, f.rtp.internals->dropped[RTP_DROP_TIME]);
        // A plain frame on the line still waits; the next key frame resumes the stream.
        p.seq = 2;
        p.ts = c.first + 3600;
        p.marker = false;
        p.words = {word(EXT_NEW_FRAME, 8)};
        EXPECT_EQ(0, f.feed(packet(p)));
        EXPECT_TRUE(f.take().empty());
        p.seq = 3;
        // The time line is still that of the first packet: the rejected stamp must not have become
        // the new reference, or this frame would itself be off the line.
        p.ts = c.first + 7200;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 8, true)};
        EXPECT_EQ(0, f.feed(packet(p)));
        e = f.take();
        ASSERT_EQ(1u, e.size());
        EXPECT_EQ(OV_ENTRY_DISCONTINUITY, e[0].info);
        EXPECT_EQ(int64_t(c.first) + 7200, e[0].ts);
    }
}

// For null frames the word's length field is a number of frames and no data follows in the packet.
// Two of them give two entries with a framing byte only, each a frame duration after the one
// before, so the last frame is at 3 * 3600 = 10800.
TEST_P(RtpBothTransports, EmptyFramesCarryTheFramingByteAndTheirOwnTimes)
{
    stream_fixture f(GetParam());
    packet_spec p;
    p.seq = 0;
    p.ts = 0;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 5, true, true), word(EXT_NULL_FRAMES, 2, false, true),
               word(EXT_NEW_FRAME, 5)};
    f.feed(packet(p));
    auto e = f.take();
    ASSERT_EQ(4u, e.size());
    const int64_t want[] = {0, 3600, 7200, 10800};
    const size_t sizes[] = {6, 1, 1, 6};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(want[i], e[i].ts);
        EXPECT_EQ(sizes[i], e[i].payload.size());
    }
}

// The three packets cover whole, split and empty frames and the end. The split frame runs through
// two packets as 700 + 500 + 90 bytes, which with its framing byte makes 1291. The five entries
// are the 300-byte frame, the split one, the empty one, the 33-byte one and the end.
TEST(RtpReader, SplitAtEveryByteOverTcpGivesTheSameEntriesAsWholePackets)
{
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> packets;
    {
        packet_spec p;
        p.seq = 0;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 300, true, true), word(EXT_START_PARTIAL_FRAME, 700)};
        packets.push_back(packet(p));
        packet_spec q;
        q.seq = 1;
        q.ts = 7200;
        q.words = {word(EXT_PARTIAL_FRAME, 500, false, true),
                   word(EXT_END_PARTIAL_FRAME, 90, false, true),
                   word(EXT_NULL_FRAMES, 1, false, true), word(EXT_NEW_FRAME, 33)};
        packets.push_back(packet(q));
        packet_spec r;
        r.seq = 2;
        r.ts = 18000;
        r.words = {word(EXT_END_STREAM, 0)};
        packets.push_back(packet(r));
    }
    for (auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());

    // The result of feeding everything at once is the reference for the chunked runs, so its own
    // size and count are checked first.
    stream_fixture whole(RTP_TRANSPORT_TCP);
    EXPECT_EQ(OV_DONE, whole.interleaved(stream));
    const auto want = whole.take();
    ASSERT_EQ(5u, want.size());
    EXPECT_EQ(1291u, want[1].payload.size());

    std::mt19937 rng(7);
    // With one byte at a time every header, word and data run is cut at each possible place; the
    // odd sizes 3 and 13 drift across the 4-byte words, and 512 cuts mostly inside data.
    for (size_t chunk : {size_t(1), size_t(3), size_t(13), size_t(512)}) {
        SCOPED_TRACE(chunk);
        stream_fixture f(RTP_TRANSPORT_TCP);
        EXPECT_EQ(OV_DONE, f.interleaved(stream, chunk));
        const auto got = f.take();
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(want[i].info, got[i].info);
            EXPECT_EQ(want[i].ts, got[i].ts);
            EXPECT_EQ(want[i].payload, got[i].payload);
        }
    }
}

// One datagram that must be dropped as malformed, and the name shown when it is not.
struct bad_case {
    const char* name;
    std::vector<uint8_t> datagram;
};

// All but the first case start from the same good packet, sequence 1 with one 40-byte key frame,
// and spoil one thing about it. The sequence must stay 1, since the test sends 0 before it and 2
// after it and counts one packet as lost.
std::vector<bad_case> bad_datagrams()
{
    std::vector<bad_case> v;
    auto base = [] {
        packet_spec p;
        p.seq = 1;
        p.ts = 3600;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 40, true)};
        return p;
    };
    // Seven bytes end inside the fixed 12-byte header, before the timestamp is complete.
    v.push_back({"shorter than a header", {0x80, 0x60, 0x00, 0x01, 0, 0, 0}});
    {
        auto p = base();
        p.version = 1;
        v.push_back({"wrong version", packet(p)});
    }
    {
        auto p = base();
        p.words.clear();
        p.data_len = 0;
        auto d = packet(p);
        // Fifteen entries would take 60 bytes that the packet does not have, so the words would be
        // looked for behind its end.
        d[0] |= 0x0F; // fifteen CSRCs, none there
        v.push_back({"CSRC count past the end", d});
    }
    {
        auto p = base();
        p.words = {word(9, 40, true)};
        // The 40 bytes the word speaks of are there, so only its type can be the reason for the
        // drop.
        p.data_len = 40;
        v.push_back({"unknown word type", packet(p)});
    }
    {
        auto p = base();
        // One byte short is the closest miss of the length check.
        p.data_len = 39;
        v.push_back({"length past the end", packet(p)});
    }
    {
        auto p = base();
        // The word says that another word follows, but the packet ends right after it.
        p.words = {word(EXT_NEW_FRAME, 40, true, true)};
        p.data_len = 0;
        v.push_back({"word chain past the end", packet(p)});
    }
    {
        auto p = base();
        // The length claims 16777215 bytes where ten follow, so it must be checked against the
        // datagram before it is used to size or copy anything.
        p.words = {word(EXT_NEW_FRAME, 0xFFFFFF, true)};
        p.data_len = 10;
        v.push_back({"huge length", packet(p)});
    }
    return v;
}

// A bad datagram is no error for the caller over UDP, because the next datagram starts afresh.
// Nothing of it may stay in the receive buffer, or the following packet would be read from the
// wrong byte. To the order check it is simply missing: 2 shows the gap and is dropped, and 3
// resumes the stream.
TEST(RtpReader, MalformedDatagramIsDroppedWholeAndTheNextOneStaysInStep)
{
    for (const auto& c : bad_datagrams()) {
        SCOPED_TRACE(c.name);
        stream_fixture f(RTP_TRANSPORT_UDP);
        f.rtp.start_on_marker = 1;
        packet_spec first;
        first.seq = 0;
        first.marker = true;
        first.words = {word(EXT_NEW_FRAME, 16, true)};
        EXPECT_EQ(0, f.datagram(packet(first)));
        EXPECT_EQ(0, f.datagram(c.datagram));
        EXPECT_EQ(0, f.rtp.rtpbuf_off);
        EXPECT_EQ(1, f.rtp.internals->malformed);
        // The packet after the gap goes too, as after any loss; the next key frame is kept.
        packet_spec next;
        next.seq = 2;
        next.ts = 7200;
        next.marker = true;
        next.words = {word(EXT_NEW_FRAME, 24, true)};
        EXPECT_EQ(0, f.datagram(packet(next)));
        // Only the sequence changes, so this is the same key frame again with the same time, 7200.
        next.seq = 3;
        EXPECT_EQ(0, f.datagram(packet(next)));
        auto e = f.take();
        ASSERT_EQ(2u, e.size());
        EXPECT_EQ(25u, e[1].payload.size());
        EXPECT_EQ(7200, e[1].ts);
        EXPECT_EQ(OV_ENTRY_DISCONTINUITY, e[1].info);
        EXPECT_EQ(1, f.rtp.lost); // the dropped one
    }
}

// The word describes 10 of the 40 data bytes. The 30 left over belong to no word and go with their
// datagram; read on as a packet header they would spoil the order or hide the second packet.
TEST(RtpReader, TrailingBytesOfADatagramAreNotReadAsAnotherPacket)
{
    stream_fixture f(RTP_TRANSPORT_UDP);
    packet_spec p;
    p.seq = 0;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 10, true)};
    p.data_len = 40;
    f.datagram(packet(p));
    p.seq = 1;
    p.data_len = 10;
    f.datagram(packet(p));
    EXPECT_EQ(2u, f.take().size());
    EXPECT_EQ(0, f.rtp.lost);
}

// Without a frame length announced beforehand, the reader cannot know where the packet ends over
// TCP. It therefore reports an error, where a lone datagram would just be dropped.
TEST(RtpReader, UnknownWordTypeOverTcpIsAnError)
{
    stream_fixture f(RTP_TRANSPORT_TCP);
    packet_spec p;
    p.seq = 0;
    p.words = {word(7, 4)};
    p.data_len = 4;
    EXPECT_EQ(OV_ERROR, f.interleaved(packet(p)));
}

// Over TCP a packet that cannot be read puts the stream out of step for good: the bytes after
// it must never be taken for packet words on a later turn.
TEST(RtpReader, OutOfStepTcpStreamStaysAnErrorOnLaterTurns)
{
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Each row is the start of a byte stream that cannot be read as one of our packets; the test
    // appends a good packet to it.
    std::vector<row> rows;
    {
        packet_spec p;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 40, true)};
        p.version = 1;
        rows.push_back({"wrong version", packet(p)});
        p.version = 2;
        p.words = {word(7, 40, true)};
        rows.push_back({"unknown word type", packet(p)});
    }
    // Found by fuzzing: version 0, then words claiming millions of frames.
    rows.push_back({"version 0 with huge word lengths",
                    {0x00, 0x00, 0x00, 0x00, 0x2d, 0x2f, 0x00, 0x79, 0x62, 0x24,
                     0x64, 0x63, 0x65, 0x24, 0x44, 0x03, 0x01, 0x78, 0x0d, 0x24}});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        stream_fixture f(RTP_TRANSPORT_TCP, 1 << 20, 512);
        std::vector<uint8_t> d = r.bytes;
        // This readable packet behind the bad bytes is the bait: if the reader found its way back
        // to it, a frame would be stored and the last check would fail.
        packet_spec good;
        good.seq = 1;
        good.marker = true;
        good.words = {word(EXT_NEW_FRAME, 8, true)};
        const auto g = packet(good);
        d.insert(d.end(), g.begin(), g.end());
        // The zeros fill the data up to the size of the receive buffer, so the loop can hand over
        // each byte even when none is consumed any more.
        d.resize(512, 0);
        bool failed = false;
        for (size_t at = 0; at < d.size(); at++) {
            int n = 1;
            RTP_AddInterleavedData(&f.rtp, 0, &d[at], &n);
            const int rv = handle_rtp_data(&f.rtp);
            // Calls before the bad spot is complete may return 0 for want of bytes. From the first
            // negative result on, each later call has to be negative too.
            if (rv < 0) {
                failed = true;
            } else if (failed) {
                ADD_FAILURE() << "read on after the error, at byte " << at;
                break;
            }
        }
        EXPECT_TRUE(failed);
        EXPECT_TRUE(f.take().empty());
    }
}

// A store refused mid-packet (the reader holding the buffer) loses that frame only.
TEST(RtpReader, RefusedStoreOverTcpLeavesTheStreamInStep)
{
    stream_fixture f(RTP_TRANSPORT_TCP);
    packet_spec p;
    p.seq = 0;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 8, true)};
    // Setting the lock by hand stands for a reader that holds the list, so the store is refused
    // while the packet itself is in order.
    f.buffer->buffers[0].m_listLocked = 1;
    EXPECT_GT(0, f.interleaved(packet(p)));
    f.buffer->buffers[0].m_listLocked = 0;
    p.seq = 1;
    p.ts = 3600;
    // The refused packet's bytes must have been consumed, or this call would begin in the middle
    // of them. The data of a packet starts with its sequence number in these tests, so a first
    // data byte of 1 proves that the entry comes from the second packet.
    EXPECT_EQ(0, f.interleaved(packet(p)));
    const auto e = f.take();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(3600, e[0].ts);
    ASSERT_EQ(9u, e[0].payload.size());
    EXPECT_EQ(1, e[0].payload[1]); // the second packet's first data byte
    EXPECT_EQ(0, f.rtp.rtpbuf_off);
}

// Header and words take 12 + 71 * 4 = 296 bytes, more than the 256 of the receive buffer. Waiting
// for the rest would last forever, because a full buffer takes no more bytes; so the reader gives
// up with an error and empties the buffer.
TEST(RtpReader, TcpPacketThatCannotFitTheReceiveBufferIsAnErrorNotAStall)
{
    stream_fixture f(RTP_TRANSPORT_TCP, 1 << 20, 256);
    packet_spec p;
    p.seq = 0;
    for (int i = 0; i < 70; i++) p.words.push_back(word(EXT_NULL_FRAMES, 1, false, true));
    p.words.push_back(word(EXT_NULL_FRAMES, 1));
    EXPECT_EQ(OV_ERROR, f.interleaved(packet(p)));
    EXPECT_EQ(0, f.rtp.rtpbuf_off);
}

// Measured from a base of zero, 40000 lies more than half the number range ahead and 65535 looks
// like one packet before it, so either could pass for late. Taking the first packet as the base
// avoids both. From 65535 the second packet also wraps to 0 and must follow without a loss.
TEST(RtpReader, WithoutABaseFromThePlayTheFirstPacketIsTheBase)
{
    for (uint16_t first : {uint16_t{3000}, uint16_t{40000}, uint16_t{65535}}) {
        SCOPED_TRACE(first);
        stream_fixture f(RTP_TRANSPORT_UDP);
        packet_spec p;
        p.seq = first;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 4, true)};
        f.datagram(packet(p));
        p.seq = uint16_t(first + 1);
        p.ts = 3600;
        f.datagram(packet(p));
        EXPECT_EQ(2u, f.take().size());
        EXPECT_EQ(0, f.rtp.lost);
        EXPECT_EQ(0, assert_counter::count());
    }
    // A base from the play still makes a packet far before it late.
    stream_fixture f(RTP_TRANSPORT_UDP);
    // 3000 lies 7000 packets before the announced base, so it is late and leaves no entry,
    // although it is the first packet to arrive.
    RTP_SetBaseSequence(&f.rtp, 10000);
    packet_spec p;
    p.seq = 3000;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 4, true)};
    f.datagram(packet(p));
    EXPECT_TRUE(f.take().empty());
}

// Counts the log lines that contain a text.
struct line_counter {
    // A static inside the function lets the hook, which has no object, and the test use the same
    // number. The test sets it to zero before each run.
    static int& count()
    {
        static int n = 0;
        return n;
    }
    // The search runs over the format string and not the finished line, so the text must be a part
    // that stands literally in the format. The arguments are left unread.
    static int hook(void* text, int, const char* fmt, va_list)
    {
        if (strstr(fmt, static_cast<const char*>(text))) count()++;
        return 0;
    }
};

// Six words of 16777215 frames claim about 100 million entries from a single small datagram. The
// reader must stop at the first refused store of each word, and it must keep the same bound when
// there is no buffer to refuse anything.
TEST(RtpReader, NullFrameCountsCostNoMoreStoresThanTheBufferTakes)
{
    // Six words of the largest count: the stores end with the first refused one.
    for (bool with_buffer : {false, true}) {
        SCOPED_TRACE(with_buffer);
        stream_fixture f(RTP_TRANSPORT_UDP, 4096);
        if (!with_buffer) f.rtp.out_buffer = nullptr;
        zel_log_set_hook(line_counter::hook, const_cast<char*>("null ts"));
        line_counter::count() = 0;
        packet_spec p;
        p.seq = 0;
        p.marker = true;
        for (int i = 0; i < 5; i++) p.words.push_back(word(EXT_NULL_FRAMES, 0xFFFFFF, true, true));
        p.words.push_back(word(EXT_NULL_FRAMES, 0xFFFFFF, true));
        f.datagram(packet(p));
        // The counting hook is taken off right after the datagram, so lines logged later do not
        // add to the count.
        zel_log_set_hook(quiet_log, nullptr);
        // An empty entry takes its header and its framing byte.
        EXPECT_LE(line_counter::count(), 4096 / (OV_ENTRY_HEADER_SIZE + 1) + 6);
        if (with_buffer) {
            EXPECT_GT(f.take().size(), 0u);
        }
    }
}

// An announced 1000 may be meant as decimal or as hexadecimal, and 0x1000 is 4096. Packets with
// either value belong to the stream; the third, with neither, is dropped and counted, and it
// raises no assertion.
TEST(RtpReader, EitherReadingOfTheAnnouncedSsrcIsTheStreams)
{
    stream_fixture f(RTP_TRANSPORT_UDP);
    RTP_SetSSRC(&f.rtp, 1000);
    RTP_SetOtherSSRC(&f.rtp, 0x1000);
    packet_spec p;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 4, true)};
    const uint32_t ssrcs[] = {1000, 0x1000, 0x2222};
    for (uint16_t i = 0; i < 3; i++) {
        p.seq = i;
        p.ts = 3600u * i;
        p.ssrc = ssrcs[i];
        f.datagram(packet(p));
    }
    EXPECT_EQ(2u, f.take().size());
    EXPECT_EQ(0, assert_counter::count());
    EXPECT_EQ(1, RTP_GetDropped(&f.rtp));
}

// Both bases mean two seconds: 180000 / 90000 for video and 88200 / 44100 for audio. Entries are
// in 90 kHz ticks, so both come out as 180000. A base adds an entry of its own, without payload,
// ahead of the first frame, which is why each count is one more than the frames sent.
TEST(RtpReader, BaseTimeEntriesOfDifferentClockRatesAgreeInTicks)
{
    stream_fixture video(RTP_TRANSPORT_UDP, 1 << 20, RTP_DEFAULT_BUFFER_SIZE, 90000.0f);
    stream_fixture audio(RTP_TRANSPORT_UDP, 1 << 20, RTP_DEFAULT_BUFFER_SIZE, 44100.0f);
    audio.rtp.blockalign = 1024;
    // One block of 1024 lasts 1024 / 44100 s, about 2089.8 ticks. The 2048-byte frame is two
    // blocks of blockalign bytes, so the frame after it starts at 180000 + 4179.59, cut to 184179.
    audio.rtp.frame_duration = float(1024.0 / 44100.0 * 90000.0);
    // Two seconds into each clock.
    RTP_SetBaseTimestamp(&video.rtp, 180000);
    RTP_SetBaseTimestamp(&audio.rtp, 88200);
    packet_spec v;
    v.seq = 0;
    v.ts = 180000;
    v.marker = true;
    v.words = {word(EXT_NEW_FRAME, 4, true)};
    video.datagram(packet(v));
    packet_spec a;
    a.seq = 0;
    a.ts = 88200;
    a.marker = true;
    a.words = {word(EXT_NEW_FRAME, 2048, true, true), word(EXT_NEW_FRAME, 1024)};
    audio.datagram(packet(a));
    auto ve = video.take();
    auto ae = audio.take();
    ASSERT_EQ(2u, ve.size());
    ASSERT_EQ(3u, ae.size());
    EXPECT_EQ(OV_ENTRY_TIMESTAMP, ve[0].info);
    EXPECT_EQ(OV_ENTRY_TIMESTAMP, ae[0].info);
    EXPECT_TRUE(ae[0].payload.empty());
    EXPECT_EQ(180000, ve[0].ts);
    EXPECT_EQ(180000, ae[0].ts);
    EXPECT_EQ(180000, ae[1].ts);
    // The second frame follows two blocks of the first.
    EXPECT_EQ(int64_t(180000 + 2 * 1024.0 / 44100.0 * 90000.0), ae[2].ts);
}

// The second feed is a copy of the first and the third has the next sequence number but a wrong
// source. Each adds one to the dropped count, and the source is checked even though the order
// would be right.
TEST(RtpReader, DuplicateAndForeignSsrcPacketsAreDroppedAndCounted)
{
    stream_fixture f(RTP_TRANSPORT_UDP);
    f.rtp.ssrc = 0x1111;
    packet_spec p;
    p.seq = 0;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 4, true)};
    f.datagram(packet(p));
    f.datagram(packet(p));
    p.seq = 1;
    p.ssrc = 0x2222;
    f.datagram(packet(p));
    EXPECT_EQ(1u, f.take().size());
    EXPECT_EQ(0, assert_counter::count());
    EXPECT_EQ(2, RTP_GetDropped(&f.rtp));
}

// After the reset, the jump from 1 to 500 is no loss, and the time is taken from the new base
// instead of being compared with the old line. The base time comes first as an entry of its own,
// and the frame behind it is marked as a discontinuity.
TEST(RtpReader, ResetSequenceMakesTheNextFrameADiscontinuityFromTheNewBase)
{
    stream_fixture f(RTP_TRANSPORT_UDP);
    packet_spec p;
    p.seq = 0;
    p.ts = 3600;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 4, true)};
    f.datagram(packet(p));
    p.seq = 1;
    f.datagram(packet(p));
    f.take();
    RTP_ResetSequence(&f.rtp);
    RTP_SetBaseSequence(&f.rtp, 500);
    RTP_SetBaseTimestamp(&f.rtp, 900000);
    p.seq = 500;
    p.ts = 900000;
    f.datagram(packet(p));
    auto e = f.take();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(OV_ENTRY_TIMESTAMP, e[0].info);
    EXPECT_EQ(900000, e[0].ts);
    EXPECT_EQ(OV_ENTRY_DISCONTINUITY, e[1].info);
}

// One way in which a left-over packet can reach a stream that has already begun a new play.
struct stale_case {
    const char* name;
    std::vector<uint16_t> before; // packets of the new play taken before the stale one
    uint16_t seq;                 // the stale packet's
    uint32_t ssrc;
};

// The new play starts at sequence 200. The rows cover a stale packet before any new one, a late
// one, a repeated number, and a number that is the next in order but comes from another source.
const stale_case stale_cases[] = {
    {"one below the new base", {}, 199, 0x1111},
    {"one below the new base, after the first", {200, 201}, 199, 0x1111},
    {"a copy of the newest", {200, 201}, 201, 0x1111},
    {"another source", {200}, 201, 0x2222},
};

// The end packet of the play before, read after the new play reset the sequence, is dropped
// by the order check: it leaves no entry and no end, and the new play ends at its own end.
TEST_P(RtpBothTransports, AnEndWordInAPacketTheOrderCheckDropsLeavesNoEntryAndNoEnd)
{
    for (const stale_case& c : stale_cases) {
        SCOPED_TRACE(c.name);
        stream_fixture f(GetParam());
        f.rtp.ssrc = 0x1111;
        auto frame = [](uint16_t seq, uint32_t ts) {
            packet_spec p;
            p.seq = seq;
            p.ts = ts;
            p.marker = true;
            p.words = {word(EXT_NEW_FRAME, 6, true)};
            return packet(p);
        };
        // The play before, up to a frame at 10 s.
        f.feed(frame(0, 3600));
        f.feed(frame(1, 900000));
        f.take();
        RTP_ResetSequence(&f.rtp);
        RTP_SetBaseSequence(&f.rtp, 200);
        RTP_SetBaseTimestamp(&f.rtp, 450000);
        uint32_t ts = 450000;
        for (uint16_t seq : c.before) {
            EXPECT_EQ(0, f.feed(frame(seq, ts)));
            ts += 3600;
        }
        // The count is taken just before the stale packet, so the comparison after it shows
        // whether that packet stored anything.
        const int held = zel_buffer_entry_count(f.buffer, 0);
        packet_spec stale;
        stale.seq = c.seq;
        // 903600 is one frame after the old play's last, at 900000. If it were stored, the new
        // play's line at 450000 would jump ahead by about five seconds.
        stale.ts = 903600;
        stale.ssrc = c.ssrc;
        stale.words = {word(EXT_END_STREAM, 0)};
        EXPECT_EQ(0, f.feed(packet(stale)));
        EXPECT_EQ(held, zel_buffer_entry_count(f.buffer, 0));
        EXPECT_EQ(0, int(f.rtp.end_of_stream));
        EXPECT_EQ(1, RTP_GetDropped(&f.rtp));

        // The new play goes on with the number after its last kept packet. In the row with another
        // source that is 201, the number the stale packet had, so a dropped packet must not use up
        // its number.
        uint16_t seq = c.before.empty() ? 200 : uint16_t(c.before.back() + 1);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(0, f.feed(frame(seq++, ts)));
            ts += 3600;
        }
        packet_spec end;
        end.seq = seq;
        end.ts = ts;
        end.words = {word(EXT_END_STREAM, 0)};
        EXPECT_EQ(OV_DONE, f.feed(packet(end)));
        auto e = f.take();
        // The five are the base time entry, the three frames just sent and the end.
        ASSERT_EQ(c.before.size() + 5, e.size());
        EXPECT_EQ(OV_ENTRY_TIMESTAMP, e.front().info);
        EXPECT_EQ(450000, e.front().ts);
        // The base time entry and the first frame share a time; from there on each entry, the end
        // included, is 3600 ticks after the one before.
        for (size_t i = 1; i < e.size(); i++) EXPECT_EQ(e[i - 1].ts + (i > 1 ? 3600 : 0), e[i].ts);
        EXPECT_EQ(OV_ENTRY_EOF, e.back().info);
    }
}

// --- through the sockets ---// --- through the sockets ---

struct udp_pair {
    zel_net_sock sender{};
    sockaddr_in to{};
    // The receiver must be bound before this runs, because its port is read back from the socket.
    // The address is then set to loopback whatever the socket reports.
    udp_pair(const zel_net_sock& receiver)
    {
        zel_net_socket(&sender, ZEL_NET_IPV4, ZEL_NET_DGRAM);
        zel_net_bind(&sender, "127.0.0.1", 0);
        socklen_t len = sizeof(to);
        getsockname(receiver.socket, reinterpret_cast<sockaddr*>(&to), &len);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~udp_pair() { zel_net_close(&sender); }
    void send(const std::vector<uint8_t>& d)
    {
        int n = 0;
        zel_net_sendto(&sender, d.data(), int(d.size()), &n, &to);
    }
};

// Port 0 lets the system choose a free one, so tests running side by side do not collide. With a
// time-out of 0 a read returns at once when nothing is there, which the polling loops below depend
// on.
void open_receiver(zel_net_sock* s)
{
    zel_net_init();
    zel_net_socket(s, ZEL_NET_IPV4, ZEL_NET_DGRAM);
    zel_net_bind(s, "127.0.0.1", 0);
    zel_net_set_timeout(s, 0);
}

// Reads until `entries` complete entries are held or the bound runs out; datagrams on
// loopback arrive at once, the bound only guards against a fault.
void handle_until(stream_fixture& f, int entries)
{
    for (int i = 0; i < 100000 && zel_buffer_entry_count(f.buffer, 0) < entries; i++)
        RTP_HandleData(&f.rtp);
}

// Each datagram is 12 + 4 + 1200 bytes, and bytes_received counts all of it, headers included, so
// the sum is compared with the sizes sent and not with the stored payload.
TEST(RtpHandleData, ReadsDatagramsFromTheSocketAndCountsTheirBytes)
{
    stream_fixture f(RTP_TRANSPORT_UDP);
    open_receiver(&f.rtp.rtp_sock);
    open_receiver(&f.rtp.rtcp_sock);
    udp_pair tx(f.rtp.rtp_sock);
    size_t bytes = 0;
    for (uint16_t seq = 0; seq < 40; seq++) {
        packet_spec p;
        p.seq = seq;
        p.ts = seq * 3600u;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 1200, true)};
        auto d = packet(p);
        bytes += d.size();
        tx.send(d);
    }
    handle_until(f, 40);
    auto e = f.take();
    ASSERT_EQ(40u, e.size());
    for (size_t i = 0; i < e.size(); i++) EXPECT_EQ(int64_t(i) * 3600, e[i].ts);
    EXPECT_EQ(int64_t(bytes), f.rtp.bytes_received);
    EXPECT_EQ(0, f.rtp.lost);
}

// A datagram from a foreign address is rejected before any of it counts: the buffer and the byte
// count stay at zero and only the foreign counter moves. That counter is also what tells the loop
// that the datagram has been read.
TEST(RtpHandleData, DatagramsFromAnotherAddressThanTheServersAreDropped)
{
    stream_fixture f(RTP_TRANSPORT_UDP);
    open_receiver(&f.rtp.rtp_sock);
    open_receiver(&f.rtp.rtcp_sock);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = inet_addr("127.0.0.2"); // never used to send
    RTP_SetServerAddress(&f.rtp, &server);
    udp_pair tx(f.rtp.rtp_sock);
    packet_spec p;
    p.seq = 0;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 10, true)};
    tx.send(packet(p));
    for (int i = 0; i < 100000 && f.rtp.internals->foreign == 0; i++) RTP_HandleData(&f.rtp);
    EXPECT_EQ(1, f.rtp.internals->foreign);
    EXPECT_EQ(0, f.rtp.rtpbuf_off);
    EXPECT_EQ(0, f.rtp.bytes_received);

    sockaddr_in loopback = server;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    RTP_SetServerAddress(&f.rtp, &loopback);
    // This is the same packet with the same sequence number. It is accepted now, which shows that
    // the rejected one left no trace in the order check.
    tx.send(packet(p));
    handle_until(f, 1);
    EXPECT_EQ(1u, f.take().size());
}

// The limit is inclusive: 499 ms after the restart is still fine and 500 ms is timed out. Once the
// end has been read there is nothing more to expect, so even ten further seconds give 0.
TEST(RtpHandleData, NoDataForTheTimeOutGivesTimedOutButNotAfterTheEnd)
{
    // The inner block makes the stream go away before the manual clock is switched off, so it
    // lives on one clock from start to finish.
    win_time_manual_enable(1000000);
    {
        stream_fixture f(RTP_TRANSPORT_TCP);
        f.rtp.rtp_timeout = 500;
        RTP_RestartTimer(&f.rtp);
        win_time_manual_advance(499000);
        EXPECT_EQ(0, RTP_HandleData(&f.rtp));
        win_time_manual_advance(1000);
        EXPECT_EQ(OV_TIMEDOUT, RTP_HandleData(&f.rtp));
        packet_spec p;
        p.seq = 0;
        p.words = {word(EXT_END_STREAM, 0)};
        auto d = packet(p);
        int n = int(d.size());
        RTP_AddInterleavedData(&f.rtp, 0, d.data(), &n);
        EXPECT_EQ(OV_DONE, RTP_HandleData(&f.rtp));
        win_time_manual_advance(10000000);
        EXPECT_EQ(0, RTP_HandleData(&f.rtp));
    }
    win_time_manual_disable();
}

// Bytes of packets the reader drops are no sign of a live server: a stream that gets only
// those times out.
TEST(RtpHandleData, OnlyPacketsTheReaderKeepsRestartTheNoDataTimer)
{
    win_time_manual_enable(1000000);
    for (int transport : {RTP_TRANSPORT_UDP, RTP_TRANSPORT_TCP}) {
        SCOPED_TRACE(transport == RTP_TRANSPORT_UDP ? "udp" : "tcp");
        stream_fixture f(transport);
        // The pointer stays empty for TCP, and deliver uses that to choose between the socket and
        // the interleaved path.
        std::unique_ptr<udp_pair> tx;
        if (transport == RTP_TRANSPORT_UDP) {
            open_receiver(&f.rtp.rtp_sock);
            open_receiver(&f.rtp.rtcp_sock);
            tx = std::make_unique<udp_pair>(f.rtp.rtp_sock);
        }
        // Hands one packet over and runs the stream until it has read it.
        auto deliver = [&](const std::vector<uint8_t>& d) {
            // The byte count goes up for packets that are dropped by the order check as well, so
            // it tells when a datagram has been read whether or not it was kept.
            const int64_t before = f.rtp.bytes_received;
            int rv = 0;
            if (tx) {
                tx->send(d);
                for (int i = 0; i < 100000 && f.rtp.bytes_received == before; i++)
                    rv = RTP_HandleData(&f.rtp);
            } else {
                int n = int(d.size());
                RTP_AddInterleavedData(&f.rtp, 0, d.data(), &n);
                rv = RTP_HandleData(&f.rtp);
            }
            EXPECT_GT(f.rtp.bytes_received, before);
            return rv;
        };
        f.rtp.rtp_timeout = 500;
        packet_spec p;
        p.seq = 7;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 4, true)};
        RTP_RestartTimer(&f.rtp);
        EXPECT_EQ(0, deliver(packet(p)));
        // Measured from the kept packet, the copy and the late one arrive at 400 ms and the
        // time-out still strikes at 500 ms. Had either restarted the timer, only 100 ms would have
        // passed there.
        win_time_manual_advance(400000);
        EXPECT_EQ(0, deliver(packet(p))); // a copy
        p.seq = 6;
        EXPECT_EQ(0, deliver(packet(p))); // late
        win_time_manual_advance(100000);
        EXPECT_EQ(OV_TIMEDOUT, RTP_HandleData(&f.rtp));
        // A kept packet restarts the timer even after a time-out was reported: 499 ms later all is
        // well, and one more millisecond brings the next time-out.
        p.seq = 8;
        EXPECT_EQ(0, deliver(packet(p)));
        win_time_manual_advance(499000);
        EXPECT_EQ(0, RTP_HandleData(&f.rtp));
        win_time_manual_advance(1000);
        EXPECT_EQ(OV_TIMEDOUT, RTP_HandleData(&f.rtp));
    }
    win_time_manual_disable();
}

// The end switches the time-out off only while nothing was stored after it.
TEST(RtpHandleData, AStreamTimesOutUnlessItsNewestEntryIsItsEnd)
{
    // The frame stored after the end makes the stream live again, so silence counts once more. The
    // time-out goes away without the clock moving as soon as the buffer is emptied, because then
    // the end is no longer followed by anything that waits.
    win_time_manual_enable(1000000);
    {
        stream_fixture f(RTP_TRANSPORT_TCP);
        f.rtp.rtp_timeout = 500;
        auto deliver = [&](const packet_spec& p) {
            const auto d = packet(p);
            int n = int(d.size());
            RTP_AddInterleavedData(&f.rtp, 0, d.data(), &n);
            return RTP_HandleData(&f.rtp);
        };
        packet_spec p;
        p.seq = 0;
        p.marker = true;
        p.words = {word(EXT_NEW_FRAME, 4, true), word(EXT_END_STREAM, 0)};
        // The first word needs the bit that says another one follows; without it the end word
        // behind it would not be read.
        p.words[0] |= EXT_MORE;
        EXPECT_EQ(OV_DONE, deliver(p));
        // A server that numbers a new play on after the end: its frames come after the end.
        p.seq = 1;
        p.ts = 3600;
        p.words = {word(EXT_NEW_FRAME, 4, true)};
        EXPECT_EQ(0, deliver(p));
        win_time_manual_advance(500000);
        EXPECT_EQ(OV_TIMEDOUT, RTP_HandleData(&f.rtp));
        // Once the player took everything there is nothing to wait for.
        f.take();
        EXPECT_EQ(0, RTP_HandleData(&f.rtp));
    }
    win_time_manual_disable();
}

// A full buffer is no error. The call returns 0 and reports through n how much it took, here 100
// of 150 and then 0 of 10, so a caller has to look at n and offer the rest again. Only accepted
// bytes are counted. Kind 0 is RTP and 1 is RTCP; 2 is refused.
TEST(RtpHandleData, InterleavedDataTakesOnlyWhatFitsAndRejectsOtherKinds)
{
    stream_fixture f(RTP_TRANSPORT_TCP, 1 << 20, 100);
    std::vector<uint8_t> d(150, 0x80);
    int n = int(d.size());
    EXPECT_EQ(0, RTP_AddInterleavedData(&f.rtp, 0, d.data(), &n));
    EXPECT_EQ(100, n);
    EXPECT_EQ(100, f.rtp.bytes_received);
    n = 10;
    EXPECT_EQ(0, RTP_AddInterleavedData(&f.rtp, 0, d.data(), &n));
    EXPECT_EQ(0, n);
    n = 10;
    EXPECT_EQ(OV_INVALID_PARAMS, RTP_AddInterleavedData(&f.rtp, 2, d.data(), &n));
}

} // namespace

namespace {

// Header bits around one frame of ours, and packets that are not ours. Our words follow the
// CSRC list directly, whatever the extension and padding bits say.
struct header_case {
    const char* name;
    // Changes the finished packet in place; it is empty for the plain case, so it must be tested
    // before it is called.
    std::function<void(std::vector<uint8_t>*)> edit;
    bool read; // the frame behind comes out whole
};

// The bits sit in the first byte: 0xC0 is the version, 0x20 padding, 0x10 the extension and 0x0F
// the number of CSRCs. The CSRC count is the only one that moves the place where the words are
// looked for.
const header_case header_cases[] = {
    {"plain", nullptr, true},
    {"csrc list of 15",
     [](std::vector<uint8_t>* p) {
         (*p)[0] |= 0x0F;
         // Fifteen entries of four bytes, put in right behind the 12-byte fixed header.
         p->insert(p->begin() + 12, 60, 0x5A);
     },
     true},
    // Read as a header extension, the word's low half would claim 10242 words.
    {"extension bit", [](std::vector<uint8_t>* p) { (*p)[0] |= 0x10; }, true},
    // Read as padding, the last data byte (39) would cut the frame short.
    {"padding bit", [](std::vector<uint8_t>* p) { (*p)[0] |= 0x20; }, true},
    {"extension and padding bits", [](std::vector<uint8_t>* p) { (*p)[0] |= 0x30; }, true},
    {"extension bit and a csrc list",
     [](std::vector<uint8_t>* p) {
         (*p)[0] |= 0x12;
         // 0x12 is the extension bit and a count of two, so eight bytes go in and the words start
         // at byte 20.
         p->insert(p->begin() + 12, 8, 0x5A);
     },
     true},
    {"version 0", [](std::vector<uint8_t>* p) { (*p)[0] &= 0x3F; }, false},
    {"csrc count without its list", [](std::vector<uint8_t>* p) { (*p)[0] |= 0x0F; }, false},
    // An extension header of another profile where our words belong: type 0 is no word.
    {"extension bit with a foreign extension header",
     [](std::vector<uint8_t>* p) {
         (*p)[0] |= 0x10;
         const uint8_t ext[] = {0xBE, 0xDE, 0, 0};
         // The count stays zero, so these four bytes stand exactly where the first word is
         // expected and are read as one.
         p->insert(p->begin() + 12, ext, ext + sizeof ext);
     },
     false},
    {"words claiming more than the packet", [](std::vector<uint8_t>* p) { p->pop_back(); }, false},
};

} // namespace

TEST(RtpReader, ExtensionAndPaddingBitsAreNotActedOnAndOtherPacketsDroppedAndCounted)
{
    for (int transport : {RTP_TRANSPORT_UDP, RTP_TRANSPORT_TCP}) {
        for (const header_case& c : header_cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (transport == RTP_TRANSPORT_UDP ? " over UDP" : " interleaved"));
            stream_fixture f(transport);
            packet_spec p;
            p.marker = true;
            p.words = {word(EXT_NEW_FRAME, 40, true)};
            std::vector<uint8_t> pkt = packet(p);
            if (c.edit) c.edit(&pkt);
            if (transport == RTP_TRANSPORT_TCP) {
                // Announcing the length first tells the reader where the packet ends. That is why
                // a packet that is not ours can be dropped and counted here, with the stream still
                // in step, instead of ending it with an error as it does when no length is known.
                ASSERT_EQ(OV_OK, RTP_AddInterleavedFrame(&f.rtp, 0, int(pkt.size())));
                EXPECT_EQ(OV_OK, f.interleaved(pkt));
            } else {
                EXPECT_EQ(OV_OK, f.datagram(pkt));
            }
            const std::vector<entry> got = f.take();
            if (c.read) {
                ASSERT_EQ(1u, got.size());
                // The expected payload is the framing byte of a key frame and then 0 to 39.
                // Comparing every byte would show a frame that was cut short or that starts in the
                // wrong place.
                std::vector<uint8_t> frame = {1};
                for (int i = 0; i < 40; i++) frame.push_back(uint8_t(i));
                EXPECT_EQ(frame, got[0].payload);
                EXPECT_EQ(0, RTP_GetDropped(&f.rtp));
            } else {
                EXPECT_TRUE(got.empty());
                EXPECT_EQ(1, RTP_GetDropped(&f.rtp));
            }
            EXPECT_EQ(0, f.rtp.rtpbuf_off);
            EXPECT_EQ(0, assert_counter::count());
        }
    }
}

// Single foreign packets are passed over, but a run of RTP_FOREIGN_LIMIT of them with none of ours
// between ends in OV_NOT_SUPPORTED. The loop stops after the first result that is not OV_OK, so n
// is the number of packets fed, and twice the limit bounds it if the error does not come.
TEST(RtpReader, AStreamOfOnlyForeignPacketsEndsAsNotOurPayload)
{
    for (int transport : {RTP_TRANSPORT_UDP, RTP_TRANSPORT_TCP}) {
        stream_fixture f(transport);
        packet_spec p;
        p.words = {0x0A0A0A0Au};
        p.data_len = 200;
        int rv = OV_OK;
        int n = 0;
        for (; n < 2 * RTP_FOREIGN_LIMIT && rv == OV_OK; n++) {
            p.seq = uint16_t(n);
            const std::vector<uint8_t> pkt = packet(p);
            if (transport == RTP_TRANSPORT_TCP) {
                ASSERT_EQ(OV_OK, RTP_AddInterleavedFrame(&f.rtp, 0, int(pkt.size())));
            }
            rv = f.feed(pkt);
        }
        EXPECT_EQ(OV_NOT_SUPPORTED, rv);
        EXPECT_EQ(RTP_FOREIGN_LIMIT, n);
        EXPECT_EQ(0, assert_counter::count());
    }
}

// The packet is 12 + 4 + 300 = 316 bytes and comes in pieces of 50, so six turns find it
// incomplete. They must return OV_OK and store nothing in pieces, leaving one entry of 301 bytes.
TEST(RtpReader, AFramedInterleavedPacketWaitsForAllItsBytes)
{
    stream_fixture f(RTP_TRANSPORT_TCP);
    packet_spec p;
    p.marker = true;
    p.words = {word(EXT_NEW_FRAME, 300, true)};
    const std::vector<uint8_t> pkt = packet(p);
    ASSERT_EQ(OV_OK, RTP_AddInterleavedFrame(&f.rtp, 0, int(pkt.size())));
    EXPECT_EQ(OV_OK, f.interleaved(pkt, 50));
    const std::vector<entry> got = f.take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(301u, got[0].payload.size());
    // A frame larger than the room left is refused before its bytes come.
    EXPECT_EQ(OV_BUFFER_FULL, RTP_AddInterleavedFrame(&f.rtp, 0, RTP_DEFAULT_BUFFER_SIZE + 1));
}

// --- opening the ports ---

namespace {

// Keeps each log line with its text and counts those at error level. The hook gets the object as
// its context, so the object must outlive the time the hook is set.
struct level_counter {
    int errors = 0;
    std::vector<std::string> lines;
    static int hook(void* ctx, int level, const char* format, va_list args)
    {
        auto* c = static_cast<level_counter*>(ctx);
        char text[512];
        // vsnprintf cuts a line longer than the array and still ends it with a zero, so the text
        // can be stored as a string.
        vsnprintf(text, sizeof text, format, args);
        if (level == ZELLOG_ERROR) c->errors++;
        c->lines.push_back(text);
        return 0;
    }
};

// A UDP port held on any address, as another program would hold it; 0 when none was had.
struct held_port {
    int fd = -1;
    uint16_t port = 0;
    // A want of 0 lets the system choose, and getsockname then tells which port it was. If the
    // bind fails, port stays 0 while the descriptor is still closed at the end. The zeroed address
    // means any interface.
    explicit held_port(uint16_t want)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~held_port() { close(fd); }
};

// RTP takes the given port and RTCP the one above it. The hook is set only for the time of the
// open and removed before the return, because log belongs to the caller. Both callers destroy the
// stream afterwards, whether or not it opened.
int open_stream_at(RtpStream* rtp, uint16_t port, level_counter* log)
{
    zel_net_init();
    zel_log_set_hook(level_counter::hook, log);
    RTP_Init(rtp, RTP_TRANSPORT_UDP, RTP_PAYLOAD_FORMAT_OV, port, uint16_t(port + 1), 0, 0);
    const int rv = RTP_Open(rtp);
    zel_log_set_hook(nullptr, nullptr);
    return rv;
}

} // namespace

// A port another program holds is an expected event: the next pair is taken quietly.
TEST(RtpOpen, APortInUseIsPassedOverWithoutAnError)
{
    std::unique_ptr<held_port> held;
    for (int i = 0; i < 50 && !held; i++) {
        held = std::make_unique<held_port>(0);
        // A port within 100 of the limit might leave no free pair above it, so it is given back
        // and another is tried.
        if (held->port == 0 || held->port >= RTP_PORT_LIMIT - 100) held.reset();
    }
    ASSERT_TRUE(held);
    RtpStream rtp{};
    level_counter log;
    ASSERT_EQ(OV_OK, open_stream_at(&rtp, held->port, &log));
    EXPECT_NE(held->port, RTP_GetClientPort(&rtp));
    // The search moves on by whole pairs, so the distance from the held port is even and the RTP
    // port keeps its parity.
    EXPECT_EQ(0, (RTP_GetClientPort(&rtp) - held->port) % 2);
    EXPECT_EQ(0, log.errors);
    // The pass-over must be silent at error level yet still be logged, so that a reader of the log
    // can see why another port was used.
    bool told = false;
    for (const std::string& l : log.lines) told = told || l.find("in use") != std::string::npos;
    EXPECT_TRUE(told);
    RTP_Destroy(&rtp);
}

// With no pair left below the limit the open fails, and that is an error.
TEST(RtpOpen, NoFreePairIsAnError)
{
    // This pair takes the last two ports below the limit, so with its first port held there is no
    // further pair to move on to.
    const uint16_t last_pair = RTP_PORT_LIMIT - 2;
    held_port held(last_pair); // held by this test or by another program: in use either way
    RtpStream rtp{};
    level_counter log;
    EXPECT_NE(OV_OK, open_stream_at(&rtp, last_pair, &log));
    // One error for the failed open as a whole; the held port itself must not add a second.
    EXPECT_EQ(1, log.errors);
    RTP_Destroy(&rtp);
}
