// Packets of our payload format built in the tests, and a stream record wired to an entry
// buffer without sockets.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream_plugin/common/util/rtp/rtp_lib.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

namespace rtp_test {

// Builds RTP packets byte by byte and runs them through the receive code in-process, so a test can
// check the entries that come out. Words from word() go into a packet_spec, packet() turns that
// into bytes, and stream_fixture::feed() hands them to the parser; take() then drains what reached
// the entry buffer. The log hook, assert callback and assert count are process-wide, so two
// fixtures alive at once would disturb each other.
inline uint32_t word(uint32_t type, uint32_t length, bool key = false, bool more = false)
{
    return (length << EXT_LENGTH_SHIFT) | (key ? EXT_KEY : 0) | (more ? EXT_MORE : 0) | type;
}

// Most significant byte first, the network order of RTP fields: 0x1111 becomes 00 00 11 11.
inline void put32(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

struct packet_spec {
    uint16_t seq = 0;
    uint32_t ts = 0;
    bool marker = false;
    uint32_t ssrc = 0x1111;
    std::vector<uint32_t> words;
    int data_len = -1; // -1: the sum of the words' lengths
    uint8_t version = 2;
    uint8_t csrc = 0;
};

// Frame data bytes are (seq + offset) & 0xFF, so a test can tell pieces apart.
inline std::vector<uint8_t> packet(const packet_spec& s)
{
    std::vector<uint8_t> v;
    // The defaults give 0x80: version 2 in the top two bits, with padding, extension and CSRC
    // count all zero.
    v.push_back(uint8_t((s.version << 6) | (s.csrc & 0x0F)));
    v.push_back(uint8_t((s.marker ? 0x80 : 0) | 96));
    v.push_back(uint8_t(s.seq >> 8));
    v.push_back(uint8_t(s.seq));
    put32(v, s.ts);
    put32(v, s.ssrc);
    for (int i = 0; i < s.csrc; i++) put32(v, 0xC5C5C5C5u);
    int claimed = 0;
    for (uint32_t w : s.words) {
        put32(v, w);
        const uint32_t t = w & EXT_TYPE_MASK;
        // Words outside this type range add no data bytes, whatever their length field holds.
        if (t >= EXT_NEW_FRAME && t <= EXT_END_PARTIAL_FRAME) claimed += int(w >> EXT_LENGTH_SHIFT);
    }
    // An explicit data_len lets the data disagree with the words: words claiming 300 with data_len
    // 100 give a packet 200 bytes short. Zero is a real length, as only negatives select the sum.
    const int n = s.data_len < 0 ? claimed : s.data_len;
    for (int i = 0; i < n; i++) v.push_back(uint8_t(s.seq + i));
    return v;
}

struct entry {
    uint8_t info;
    int64_t ts;
    std::vector<uint8_t> payload;
};

inline int quiet_log(void*, int, const char*, va_list)
{
    return 0;
}

struct assert_counter {
    static int& count()
    {
        // A static inside an inline function gives all test sources one shared counter without a
        // separate definition.
        static int n = 0;
        return n;
    }
    static int hook(void*, const char*, const char*, int)
    {
        count()++;
        return 0;
    }
};

// A stream as the plugin would have it after set-up, with a one-stream entry buffer.
struct stream_fixture {
    RtpStream rtp{};
    zel_buffer* buffer = nullptr;

    explicit stream_fixture(int transport = RTP_TRANSPORT_UDP, int stream_buffer = 1 << 20,
                            int rtp_buffer = RTP_DEFAULT_BUFFER_SIZE, float clockrate = 90000.0f)
    {
        zel_log_set_hook(quiet_log, nullptr);
        zel_util_set_assert_callback(assert_counter::hook, nullptr);
        assert_counter::count() = 0;
        rtp.transportType = transport;
        rtp.payloadFormat = RTP_PAYLOAD_FORMAT_OV;
        // Zeroed memory starts the datagram queue with head and count at 0; calloc also matches
        // the free() in the destructor.
        rtp.internals = static_cast<rtp_ov_internals*>(calloc(1, sizeof(rtp_ov_internals)));
        rtp.rtpbuf_size = rtp_buffer;
        rtp.rtpbuffer = static_cast<uint8_t*>(calloc(1, size_t(rtp_buffer)));
        rtp.rtcpbuf_size = RTCP_DEFAULT_BUFFER_SIZE;
        rtp.rtcpbuffer = static_cast<uint8_t*>(calloc(1, RTCP_DEFAULT_BUFFER_SIZE));
        rtp.rtpmap.clockrate = clockrate;
        rtp.frame_duration = 3600.0f;
        rtp.discontinuity = 1;
        // No 16-bit sequence number equals -1, so no packet has been seen yet.
        rtp.last_seq = -1;
        rtp.pinfo.need_header = 1;
        rtp.mediatype = const_cast<char*>("video");
        rtp.rtp_sock.socket = INVALID_SOCKET;
        rtp.rtcp_sock.socket = INVALID_SOCKET;
        const int sizes[1] = {stream_buffer};
        zel_buffer_create(&buffer, 1, sizes);
        rtp.out_buffer = buffer;
        rtp.out_index = 0;
    }
    ~stream_fixture()
    {
        // The state field decides, not the handle, so only sockets a test set up on the record are
        // closed.
        if (rtp.rtp_sock.state) zel_net_close(&rtp.rtp_sock);
        if (rtp.rtcp_sock.state) zel_net_close(&rtp.rtcp_sock);
        free(rtp.internals);
        free(rtp.rtpbuffer);
        free(rtp.rtcpbuffer);
        zel_buffer_destroy(buffer);
        // The callbacks are reset last, so an assertion during the buffer's destruction still
        // reaches the counter.
        zel_util_set_assert_callback(nullptr, nullptr);
        zel_log_set_hook(nullptr, nullptr);
    }

    // One datagram as read_udp would have put it into the receive buffer.
    int datagram(const std::vector<uint8_t>& d)
    {
        rtp_datagrams* q = &rtp.internals->rtp_dgrams;
        memcpy(rtp.rtpbuffer + rtp.rtpbuf_off, d.data(), d.size());
        rtp.rtpbuf_off += int32_t(d.size());
        // Datagrams lie end to end in the buffer, so their boundaries survive only in this queue.
        // With head 2 and count 1, the length goes to slot 3.
        q->len[q->head + q->count++] = int32_t(d.size());
        return handle_rtp_data(&rtp);
    }

    // Interleaved bytes, handed over in pieces of at most `chunk` bytes, parsing after each.
    int interleaved(const std::vector<uint8_t>& d, size_t chunk = SIZE_MAX)
    {
        int rv = 0;
        bool done = false;
        for (size_t at = 0; at < d.size();) {
            int n = int(std::min(chunk, d.size() - at));
            // n goes in as the bytes offered and comes back as the bytes taken; the rest is
            // offered again after parsing has made room.
            RTP_AddInterleavedData(&rtp, 0, d.data() + at, &n);
            at += size_t(n);
            const int r = handle_rtp_data(&rtp);
            // OV_DONE is remembered apart from rv, so later pieces cannot overwrite it.
            if (r == OV_DONE)
                done = true;
            else
                rv = r;
            if (r < 0) return r;
            if (n == 0) return OV_ERROR; // nothing taken and nothing parsed: the stream is stuck
        }
        return done && rv == 0 ? OV_DONE : rv;
    }

    int feed(const std::vector<uint8_t>& d)
    {
        return rtp.transportType == RTP_TRANSPORT_TCP ? interleaved(d) : datagram(d);
    }

    // Takes every complete entry out of the stream buffer.
    std::vector<entry> take()
    {
        std::vector<entry> out;
        zel_buffer_entry e{};
        while (zel_buffer_read_front(buffer, 0, &e) == 0) {
            entry x{};
            read_entry_header(e.meta_data, &x.info, &x.ts, nullptr);
            // Copied before zel_buffer_rfe releases the entry, so the result outlives the buffer's
            // storage.
            x.payload.assign(e.data, e.data + e.size);
            out.push_back(x);
            zel_buffer_rfe(buffer, 0);
        }
        return out;
    }
};

} // namespace rtp_test
