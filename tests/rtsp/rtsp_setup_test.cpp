// Stream set-up from the SDP: frame timing, buffer targets and the buffer-model header,
// multicast media, and the output buffer.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "tests/rtsp/rtsp_fixture.h"
#include "zel_util/zel_buffer.h"

namespace {

// One row is one session: the two fmtp lines go into the clip, the options into the open call, and
// the remaining fields are compared with the plugin's state once it plays. Index 0 of the arrays
// is the video medium, index 1 the audio.
struct setup_case {
    const char* what;
    std::string video_fmtp;
    std::string audio_fmtp;
    const char* options;
    // Both streams count in 90 kHz ticks, whatever clock their rtpmap names: scale / rate * 90000.
    // So 1 / 25 gives 3600 and 1024 / 44100 gives 2089.796. 0 stands for no usable duration.
    float frame_duration[2];
    int32_t blockalign[2];
    uint8_t buffering_type;
    rtsp_buffer_target targets[2];
    bool obey_header[2]; // SETUP carried x-obey-buffermodel:true
};

class RtspSetup : public RtspSession {
protected:
    // Swaps the served clip: ends the session, drops its events and rebuilds the server in place,
    // so the fixture's member keeps its address. The old server must be destroyed before the
    // placement new reuses its storage. Googletest calls TearDown once more after the test body,
    // so it has to bear repeated calls.
    void restart(const rtsp_server::clip& c)
    {
        RtspSession::TearDown();
        events.clear();
        server.~server();
        new (&server) rtsp_server::server(c);
        ASSERT_EQ(server.start(), 0);
    }
};

TEST_F(RtspSetup, TimingAndBufferTargetsFromTheFmtp)
{
    // A scale without a usable rate counts as rate 1, so scale=2 gives 2 * 90000 = 180000. A
    // rebuffer of 0 comes out as 1. Byte targets stand only when both streams bring usable ones:
    // in the second row the video asks for 20000 bytes, the audio for nothing, and both end at
    // 5000 ms. The video's SETUP had already gone out with the header by then, hence true, false.
    const setup_case cases[] = {
        {"frame rates and a block size, both byte targets",
         "96 rate=25;scale=1;prebuffer=20000;rebuffer=8000",
         "97 rate=44100;scale=1024;blockalign=1024;prebuffer=30000;rebuffer=0",
         "",
         {3600.0f, 2089.796f},
         {0, 1024},
         BUFFER_TYPE_BYTES,
         {{20000, 8000}, {30000, 1}},
         {true, true}},
        {"the second stream without targets turns both to milliseconds",
         "96 rate=25;scale=1;prebuffer=20000;rebuffer=8000",
         "97 scale=2",
         "",
         {3600.0f, 180000.0f},
         {0, 0},
         BUFFER_TYPE_MILLI,
         {{5000, 5000}, {5000, 5000}},
         {true, false}},
        {"no scale gives no frame duration; the option's milliseconds",
         "96 rate=25",
         "97 channels=2",
         "buffer_milli=1500",
         {0.0f, 0.0f},
         {0, 0},
         BUFFER_TYPE_MILLI,
         {{1500, 1500}, {1500, 1500}},
         {true, true}},
        // An unusable number is passed over: the play goes on as without it.
        {"numbers outside their range",
         "96 rate=25;scale=1;blockalign=1e20;prebuffer=20000;rebuffer=8000",
         "97 rate=-44100;scale=2;blockalign=-4;prebuffer=1e20;rebuffer=0",
         "",
         {3600.0f, 180000.0f},
         {0, 0},
         BUFFER_TYPE_MILLI,
         {{5000, 5000}, {5000, 5000}},
         {true, false}},
        {"frames of more than an hour and no numbers at all",
         "96 rate=1e-300;scale=1;prebuffer=nan;rebuffer=8000",
         "97 scale=inf;blockalign=1024",
         "",
         {0.0f, 0.0f},
         {0, 1024},
         BUFFER_TYPE_MILLI,
         {{5000, 5000}, {5000, 5000}},
         {true, true}},
        {"obey_pbm off",
         "96 rate=25;scale=1;prebuffer=20000;rebuffer=8000",
         "97 prebuffer=1;rebuffer=1",
         "obey_pbm=0",
         {3600.0f, 0.0f},
         {0, 0},
         BUFFER_TYPE_MILLI,
         {{5000, 5000}, {5000, 5000}},
         {false, false}},
    };
    for (const setup_case& c : cases) {
        SCOPED_TRACE(c.what);
        rtsp_server::clip clip = rtsp_server::demo_clip();
        clip.media[0].fmtp = c.video_fmtp;
        clip.media[1].fmtp = c.audio_fmtp;
        restart(clip);
        ASSERT_TRUE(open_playing(c.options));
        ASSERT_EQ(plug()->numRTPStreamsSetup, 2);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(plug()->streams[i]->frame_duration, c.frame_duration[i], 0.01);
            EXPECT_EQ(plug()->streams[i]->blockalign, c.blockalign[i]);
            EXPECT_EQ(plug()->targets[i].prebuffer, c.targets[i].prebuffer);
            EXPECT_EQ(plug()->targets[i].rebuffer, c.targets[i].rebuffer);
            // Requests are counted from 0 and two come before the first SETUP, so stream i was set
            // up by request 2 + i.
            EXPECT_EQ(request(2 + i).find("x-obey-buffermodel:true\r\n") != std::string::npos,
                      c.obey_header[i]);
        }
        EXPECT_EQ(plug()->buffering_type, c.buffering_type);
        EXPECT_STREQ(plug()->streams[0]->mediatype, "video");
        EXPECT_STREQ(plug()->streams[1]->mediatype, "audio");
        // Without an option, video waits for a marker and audio does not; rtsp_video_som=0 in the
        // next test turns it off for video.
        EXPECT_EQ(plug()->streams[0]->start_on_marker, 1);
        EXPECT_EQ(plug()->streams[1]->start_on_marker, 0);
        EXPECT_EQ(plug()->streams[0]->rtpmap.payload_type, 96);
        EXPECT_STREQ(plug()->streams[0]->rtpmap.encoding, "X-MQ62");
        EXPECT_FLOAT_EQ(plug()->streams[1]->rtpmap.clockrate, 44100.0f);
    }
}

// A third medium that is neither video nor audio shows which size such a stream gets: the storage
// one, 20000.
TEST_F(RtspSetup, BufferSizesByMediaKind)
{
    rtsp_server::clip clip = rtsp_server::demo_clip();
    rtsp_server::medium data;
    data.media_line = "application 0 RTP/AVP 98";
    data.rtpmap = "98 x-data/1000";
    data.fmtp = "98 rate=1";
    data.control = "trackID=3";
    clip.media.push_back(data);
    restart(clip);
    ASSERT_TRUE(open_playing(
        "video_buf_size=40000&audio_buf_size=30000&storage_buf_size=20000&rtsp_video_som=0"));
    zel_buffer* buffer = nullptr;
    ASSERT_EQ(rtsp_get_output_buffers(instance, &buffer), OV_OK);
    ASSERT_EQ(zel_buffer_num_buffers(buffer), 3);
    EXPECT_EQ(zel_buffer_size(buffer, 0), 40000);
    EXPECT_EQ(zel_buffer_size(buffer, 1), 30000);
    EXPECT_EQ(zel_buffer_size(buffer, 2), 20000);
    EXPECT_EQ(plug()->streams[0]->start_on_marker, 0);
    // Interleaved channels go in pairs, 2 * i and 2 * i + 1, so the third stream (i = 2) asks for
    // 4-5.
    EXPECT_EQ(request(4).find("Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n") !=
                  std::string::npos,
              true);
    EXPECT_EQ(rtsp_get_output_buffers(instance, nullptr), OV_INVALID_PARAMS);
}

TEST_F(RtspSetup, BufferSizesOutsideTheirBoundsAreRefusedWhereverTheyStand)
{
    // The core appends a URL's options behind the option text: a later size that is out
    // of bounds must not replace a good one.
    struct row {
        const char* options;
        // What must be left after parsing. In the second row both abc and 1023 are refused, so
        // video and audio fall back to the storage size of 20000. The third row shows that 1024
        // and 67108864 are still accepted, while a storage size of -1 leaves the default.
        int video, audio, storage;
    } rows[] = {
        {"video_buf_size=40000&audio_buf_size=30000&video_buf_size=-5&audio_buf_size=2000000000",
         40000, 30000, RTSP_DEFAULT_STORAGE_BUF_SIZE},
        {"storage_buf_size=20000&video_buf_size=abc&audio_buf_size=1023&rtsp_buf_size=99999999",
         20000, 20000, 20000},
        {"storage_buf_size=-1&video_buf_size=1024&audio_buf_size=67108864&network_buf_size=-7",
         1024, 67108864, RTSP_DEFAULT_STORAGE_BUF_SIZE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        restart(rtsp_server::demo_clip());
        ASSERT_TRUE(open_playing(r.options));
        zel_buffer* buffer = nullptr;
        ASSERT_EQ(rtsp_get_output_buffers(instance, &buffer), OV_OK);
        ASSERT_EQ(zel_buffer_num_buffers(buffer), 2);
        EXPECT_EQ(zel_buffer_size(buffer, 0), r.video);
        EXPECT_EQ(zel_buffer_size(buffer, 1), r.audio);
        EXPECT_EQ(plug()->storage_buf_size, r.storage);
        // The rows' network_buf_size=-7 and rtsp_buf_size=99999999 are refused too, so these two
        // stay at their defaults in each row.
        EXPECT_EQ(plug()->network_buf_size, RTP_DEFAULT_BUFFER_SIZE);
        EXPECT_EQ(plug()->recv_capacity, RTSP_INTERLEAVED_BUF_SIZE);
    }
}

TEST_F(RtspSetup, MulticastMediumJoinsItsGroup)
{
    // A free port for the group, found by the system.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0 here, which makes bind choose a free one; getsockname then reads back which
    // it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    // The probe has to let go of the port before the plugin binds it for the group.
    close(probe);
    rtsp_server::clip clip = rtsp_server::demo_clip();
    clip.media[1].media_line = "audio " + std::to_string(port) + " RTP/AVP 97";
    clip.media[1].extra = "c=IN IP4 239.9.8.7/16\r\n";
    restart(clip);
    ASSERT_TRUE(open_described());
    // Opening has already recorded events; searching from this index finds only what the play call
    // brings.
    const size_t from = events.size();
    ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
    turn_until_reason(PLAY_CB, from);
    // Three requests mean that the first medium's SETUP went out but the second's did not: the
    // failure came at joining the group, before anything was sent for it. That depends on the
    // machine's network, so the test is skipped. A failure at another count still reaches the
    // checks below.
    if (last_update < 0 && server.requests().size() == 3)
        GTEST_SKIP() << "this machine cannot join a multicast group";
    ASSERT_NE(find(PLAY_CB, from), nullptr);
    EXPECT_EQ(find(PLAY_CB, from)->rv, OV_OK);
    // The first medium keeps the default transport; the multicast one uses the group's port.
    EXPECT_NE(request(2).find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
              std::string::npos);
    // The group's port from the media line is for RTP and the next one up for RTCP.
    EXPECT_NE(request(3).find("Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) +
                              "-" + std::to_string(port + 1) + "\r\n"),
              std::string::npos)
        << request(3);
    EXPECT_EQ(plug()->streams[1]->transportType, RTP_TRANSPORT_MULTICAST);
    EXPECT_STREQ(plug()->streams[1]->ipAddr, "239.9.8.7");
}

} // namespace
