// The reply reader on bytes handed to it as the control connection would: replies to
// earlier requests, failed replies, and the interleaved media behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

// Puts bytes straight into the plugin's receive buffer, in pieces of a chosen size, and runs
// rtsp_handle_received on them without a socket. SetUp builds a plugin with two interleaved
// streams, await marks one request as outstanding, and feed then delivers the bytes and returns
// the failures. The tests compare these with the completions gathered by record, the media bytes
// stored in the streams and what is left in the buffer.
const char kSdp[] = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 X-MQ62/90000\r\n"
                    "a=control:trackID=1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 xac/44100\r\n"
                    "a=control:trackID=2\r\n";

// The copies go into plugin fields that the fixture does not free itself, so they come from the
// plugin's allocator. The extra byte takes the terminator.
char* copy(const std::string& s)
{
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(s.size() + 1)));
    memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// An interleaved frame of n bytes on channel.
std::string frame(uint8_t channel, size_t n)
{
    // The header is '$', the channel and a 16-bit length, high byte first: n = 40 gives 0x00 0x28.
    // The length leaves out these four bytes, and n must stay below 65536.
    std::string f = {'$', char(channel), char(n >> 8), char(n & 0xFF)};
    f.append(n, '\x80');
    return f;
}

struct done {
    int reason;
    int rv;
};

// A plugin with two interleaved streams, as after SETUP, whose control connection is the
// bytes a test hands over.
class ReplyReader : public ::testing::Test {
protected:
    RtspPlugin* plug = nullptr;
    std::vector<done> events;

    static void record(void* ctx, int reason, int rv, int, const char*)
    {
        static_cast<ReplyReader*>(ctx)->events.push_back(done{reason, rv});
    }

    void SetUp() override
    {
        rtsp_loglevel = getenv("REPLY_LOG") ? ZELLOG_DEBUG : ZELLOG_NONE;
        plug = static_cast<RtspPlugin*>(zel_calloc(1, sizeof(RtspPlugin)));
        // The zeroed record would hold 0 here, which is a valid descriptor; -1 stands for no
        // socket.
        plug->sock.socket = -1;
        plug->cb = record;
        plug->ctx = this;
        // Must match the allocation below, since feed fills the buffer up to recv_capacity.
        plug->rtsp_buf_size = plug->recv_capacity = 2048;
        plug->recv_buf = static_cast<uint8_t*>(zel_malloc(2048));
        plug->url_text = copy("rtsp://127.0.0.1/clip");
        plug->content.sdp = copy(kSdp);
        // Agrees with the two m= sections of kSdp and the two streams added below.
        plug->num_media = 2;
        plug->interleaved = 1;
        plug->streams_active = 1;
        for (int i = 0; i < 2; ++i) {
            RtpStream* s = static_cast<RtpStream*>(zel_calloc(1, sizeof(RtpStream)));
            ASSERT_EQ(RTP_Init(s, RTP_TRANSPORT_TCP, RTP_PAYLOAD_FORMAT_OV, 0, 0, 4096, 1024),
                      OV_OK);
            ASSERT_EQ(rtsp_add_rtp_stream(plug, s), OV_OK);
        }
    }
    void TearDown() override
    {
        // No connection exists that could bring a reply, so a request a test left outstanding is
        // dropped before the close.
        plug->iS = RTSP_STATE_NONE;
        rtsp_close(plug, nullptr, nullptr);
        // The level is a global that outlives the fixture, and SetUp may have silenced it.
        rtsp_loglevel = ZELLOG_DEBUG;
    }

    // The request state awaited, its CSeq and the completion it owes.
    void await(uint32_t state, int cseq, int pending)
    {
        plug->iS = state;
        // This is the number of the outstanding request; once it is answered the field moves on,
        // from 6 to 7 in the TEARDOWN test.
        plug->cseq = cseq;
        plug->cseq_sent = 1;
        plug->awaiting_reply = 1;
        plug->pending = pending;
    }

    // Hands bytes over piece by piece and runs the reader until it takes no more; the
    // failures it reported.
    std::vector<int> feed(const std::string& bytes, size_t piece)
    {
        std::vector<int> failures;
        size_t at = 0;
        // Ends after three turns in a row that neither add bytes nor use any up, since one
        // received piece can take the reader several turns. The cap on turns stops a reader that
        // never settles.
        for (int idle = 0, turns = 0; idle < 3 && turns < 10000; ++turns) {
            size_t n = std::min(piece, bytes.size() - at);
            // A piece may be larger than the free space: of 4096 bytes at most 2048 fit into an
            // empty buffer. When it is full, n is 0 and the reader has to make room first.
            n = std::min(n, size_t(plug->recv_capacity - plug->recv_used));
            memcpy(plug->recv_buf + plug->recv_used, bytes.data() + at, n);
            plug->recv_used += int(n);
            at += n;
            // Taken after the new bytes are added, so a difference shows what the reader alone
            // consumed.
            const int before = plug->recv_used;
            const int rv = rtsp_handle_received(plug, OV_OK, n > 0);
            if (rv != OV_OK) failures.push_back(rv);
            idle = n == 0 && plug->recv_used == before ? idle + 1 : 0;
        }
        return failures;
    }
};

// Carries Range and RTP-Info so that a reader wrongly taking this reply would leave a trace:
// seq=10 would set the stream's base sequence.
const std::string kPlayReply5 =
    "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 4f2a9c11\r\nRange: npt=0.000-95.500\r\n"
    "RTP-Info: url=rtsp://127.0.0.1/clip/trackID=1;seq=10;rtptime=900\r\n\r\n";
const std::string kTeardownReply6 = "RTSP/1.0 200 OK\r\nCSeq: 6\r\nSession: 4f2a9c11\r\n\r\n";
// The body is exactly 21 bytes with no line end, so whatever is appended starts right behind it.
const std::string kStaleWithBody =
    "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
    "twenty-one bytes here";

TEST_F(ReplyReader, AReplyToAnEarlierRequestIsPassedOverAndTheMediaBehindItKept)
{
    struct row {
        const char* what;
        std::string bytes;
        size_t media; // bytes of channel 0 that must reach the first stream
    } rows[] = {
        {"the PLAY reply before the TEARDOWN reply", kPlayReply5 + kTeardownReply6, 0},
        {"with media between", kPlayReply5 + frame(0, 16) + kTeardownReply6, 16},
        {"a body, then media", kStaleWithBody + frame(0, 40) + frame(1, 8) + kTeardownReply6, 40},
        {"media before and after", frame(0, 12) + kStaleWithBody + frame(0, 20) + kTeardownReply6,
         32},
    };
    for (const row& r : rows) {
        // The largest size delivers a row's bytes at once; 7 and 1 split header lines, bodies and
        // frame headers across turns.
        for (size_t piece : {size_t(4096), size_t(7), size_t(1)}) {
            SCOPED_TRACE(std::string(r.what) + ", pieces of " + std::to_string(piece));
            // The framework has already run SetUp and will run TearDown once more at the end, so
            // each round closes the current plugin first and leaves a new one open.
            TearDown();
            events.clear();
            SetUp();
            // The PLAY (CSeq 5) went unanswered when the stop sent TEARDOWN (CSeq 6).
            await(RTSP_STATE_TEARDOWN, 6, STOP_CB);
            EXPECT_TRUE(feed(r.bytes, piece).empty());
            // A second event would mean that the earlier reply had completed the stop as well.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].reason, STOP_CB);
            EXPECT_EQ(events[0].rv, OV_OK);
            EXPECT_EQ(plug->iS, uint32_t(RTSP_STATE_NONE));
            EXPECT_EQ(plug->cseq, 7);
            // Only payload counts, not the 4-byte frame headers: the last row gives 12 + 20 = 32.
            // In the third row the 8 bytes on channel 1 belong to the other stream, which leaves
            // 40.
            EXPECT_EQ(plug->streams[0]->rtpbuf_off, int(r.media));
            // Nothing of the passed-over PLAY reply was taken.
            EXPECT_EQ(plug->streams[0]->base_seq_set, 0);
            EXPECT_EQ(plug->recv_used, 0);
        }
    }
}

TEST_F(ReplyReader, AFailedReplyFailsItsRequestOnceAndTheMediaBehindItAreStillRead)
{
    struct row {
        const char* what;
        std::string reply;
        int rv;
    } rows[] = {
        {"status 500 with a body",
         "RTSP/1.0 500 Internal Server Error\r\nCSeq: 5\r\nContent-Length: 4\r\n\r\nabcd",
         OV_ERROR},
        {"a CSeq newer than the request's",
         "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 3\r\nSession: 4f2a9c11\r\n\r\nxyz",
         OV_INVALID_PARAMS},
        {"a header name too long",
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\n" + std::string(200, 'X') + ": 1\r\n\r\n",
         OV_INVALID_PARAMS},
    };
    for (const row& r : rows) {
        for (size_t piece : {size_t(4096), size_t(5)}) {
            SCOPED_TRACE(std::string(r.what) + ", pieces of " + std::to_string(piece));
            TearDown();
            events.clear();
            SetUp();
            await(RTSP_STATE_PLAY, 5, PLAY_CB);
            // Both frames arrive only if the reader finds the exact end of the failed reply, its
            // body included: 24 + 8 = 32 bytes.
            const std::vector<int> failures = feed(r.reply + frame(0, 24) + frame(0, 8), piece);
            // The failure is returned in one turn only; the turns that read the media behind it
            // report OV_OK.
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0], r.rv);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].reason, PLAY_CB);
            EXPECT_EQ(events[0].rv, r.rv);
            EXPECT_EQ(plug->streams[0]->rtpbuf_off, 32);
            EXPECT_EQ(plug->in_reply, 0);
            EXPECT_EQ(plug->recv_used, 0);
        }
    }
}

TEST_F(ReplyReader, APassedOverReplyWhoseBodyCannotBeFramedFailsTheRequest)
{
    await(RTSP_STATE_TEARDOWN, 6, STOP_CB);
    // The length does not fit in 32 bits, so the start of the next message cannot be found and the
    // TEARDOWN reply behind it is out of reach. The awaited request therefore fails, although the
    // bad reply answers CSeq 5 and not 6.
    const std::vector<int> failures =
        feed("RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 99999999999\r\n\r\n" + kTeardownReply6,
             4096);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], OV_INVALID_PARAMS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rv, OV_INVALID_PARAMS);
}

} // namespace
