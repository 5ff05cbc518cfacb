// An rtsp:// URL opened through the core against our test server: the whole conversation,
// with the server's record of requests compared byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "tests/scripted_players/scripted_players.h"
#include "tools/rtsp_server/rtsp_server.h"

namespace {

// Takes a handle through open, play, pause and close by the core's own calls and checks the
// completions, the formats the scripted renderer was opened with, and the request texts the server
// recorded. The fixture registers both plugins, starts the server and lets a play hook end the
// streams; app_events gathers the completions that the test waits for. Before a command is sent,
// count() is taken and then given to wait(), so that an earlier report cannot pass for the new
// one. The plugins are freed only after waiting for the handle threads.
constexpr int kBoundMs = 10000;

// Reports can come from a thread other than the test's, so events_ is touched only under mu_.
class app_events {
public:
    // ctx must be the app_events given to Orvana_Open. The text is copied into a std::string, so
    // an event does not depend on how long info stays valid; NULL becomes an empty text.
    static void callback(void* ctx, int reason, int rv, int flags, const char* info)
    {
        app_events* self = static_cast<app_events*>(ctx);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->events_.push_back({reason, rv, flags, info ? info : ""});
        self->changed_.notify_all();
    }
    struct event {
        int reason, rv, flags;
        std::string info;
    };
    // Waits for a report of reason after the first `from` reports; its rv, or 1 when none came.
    int wait(int reason, size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mu_);
        int rv = 1;
        // The predicate runs before the first sleep, so a report that is already there is found at
        // once. The lock is released while waiting, which lets callback add events. With from at
        // 3, a matching report at index 2 is ignored.
        changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (events_[i].reason == reason) {
                    rv = events_[i].rv;
                    return true;
                }
            return false;
        });
        return rv;
    }
    // Take this before sending a command: taken afterwards, it could already include the
    // completion, and wait would then run to its bound.
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_.size();
    }
    std::vector<event> events()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<event> events_;
};

class RtspOpen : public ::testing::Test {
protected:
    RtspOpen() : renderer_("renderer", "renderer") {}

    void SetUp() override
    {
        // Emptied first, so that the registry holds just the two plugins registered here.
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        ASSERT_EQ(OrvanaRegisterStreamPlugin(rtsp_get_plugin()), OV_OK);
        // One rule for each medium of the demo clip, as converse expects the renderer to be opened
        // for both.
        renderer_.on_query(scripted::query_rule{"media=video", OV_QUERY_RENDERS});
        renderer_.on_query(scripted::query_rule{"media=audio", OV_QUERY_RENDERS});
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(renderer_.descriptor()), OV_OK);
        // Buffering waits for each stream's data: the first PLAY ends every stream at once.
        server_.set_play_hook([this](rtsp_server::server& s, const rtsp_server::request&) {
            // exchange returns the former value, so the first PLAY sees false and sends the
            // packets; a later PLAY sees true and sends nothing.
            if (!ended_.exchange(true)) end_streams(s);
        });
        ASSERT_EQ(server_.start(), 0);
    }

    // An interleaved stream gets its packet on its RTP channel of the control connection, a UDP
    // stream as one datagram to the client's RTP port on loopback.
    static void end_streams(rtsp_server::server& s)
    {
        for (const rtsp_server::setup_stream& st : s.streams()) {
            const std::vector<uint8_t> p = rtsp_server::end_stream_packet(st);
            if (st.tcp) {
                s.send_interleaved(uint8_t(st.rtp_channel), p);
                continue;
            }
            // The socket is not bound, so the system picks the source port: the datagram does not
            // come from a port the server named.
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(st.client_rtp_port);
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            close(fd);
        }
    }
    std::atomic<bool> ended_{false};
    // A play at normal speed without a range.
    static ov_state_data plain_play()
    {
        // From these values converse expects a PLAY with a Scale line and no Range line.
        ov_state_data play{};
        play.scale = 1;
        play.start = -1.0;
        play.end = -1.0;
        return play;
    }
    void TearDown() override
    {
        // Handle threads may still call into the plugins and talk to the server, so they are
        // waited for before either goes away. EXPECT, not ASSERT, lets the remaining cleanup run
        // when the wait fails.
        EXPECT_EQ(Orvana_WaitHandleThreads(kBoundMs), OV_OK);
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        server_.stop();
    }

    // Runs a handle from open to close and compares what the server received with the
    // requests expected, given the Transport texts of the two SETUPs (a function of the
    // texts received, since UDP ports are the first free ones).
    void
    converse(const std::string& options,
             const std::function<std::string(const std::vector<std::string>&, int)>& transport_of)
    {
        void* handle = nullptr;
        const std::string url = server_.url();
        ASSERT_EQ(Orvana_Open(url.c_str(), "rtsp", options.c_str(), app_events::callback, &app_, 0,
                              0, &handle),
                  OV_OK);
        ASSERT_EQ(app_.wait(OPEN_CB), OV_OK);
        // The chains were built from the exact data format, one description per stream.
        ASSERT_TRUE(renderer_.wait_until([](const std::vector<scripted::call>& calls) {
            int opens = 0;
            for (const scripted::call& c : calls) opens += c.op == "open";
            return opens == 2;
        }));
        std::vector<std::string> formats;
        for (const scripted::call& c : renderer_.calls_of("open")) formats.push_back(c.text);
        ASSERT_EQ(formats.size(), 2u);
        // The source builds one text with the streams joined by '&'; here each open must have
        // received its own part, without the separator, in the SDP's order.
        EXPECT_EQ(formats[0],
                  "cf=OVRTP|media=video,type=MQ62,w=320,h=240,rate=25,scale=1,prebuffer=20000");
        EXPECT_EQ(formats[1], "cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,balgn=1024");

        ov_state_data play = plain_play();
        size_t from = app_.count();
        ASSERT_EQ(OrvanaSetPlayerState(handle, OVIS_PLAY, &play), OV_OK);
        ASSERT_EQ(app_.wait(PLAY_CB, from), OV_OK);
        char transport[32] = {0};
        // Passes the capacity of the buffer in; both expected names fit in 32 bytes with their
        // terminator.
        int size = sizeof(transport);
        ASSERT_EQ(Orvana_GetSPParam(handle, "transport", transport, &size), OV_OK);
        EXPECT_STREQ(transport,
                     options.find("udp") != std::string::npos ? "UDP unicast" : "TCP interleaved");

        from = app_.count();
        ASSERT_EQ(OrvanaSetPlayerState(handle, OVIS_PAUSE, &play), OV_OK);
        ASSERT_EQ(app_.wait(PAUSE_CB, from), OV_OK);

        from = app_.count();
        ASSERT_EQ(Orvana_Close(handle), OV_OK);
        ASSERT_EQ(app_.wait(CLOSE_CB, from), OV_OK);

        // OPTIONS, DESCRIBE, two SETUPs, PLAY, PAUSE and TEARDOWN make seven. The server keeps its
        // record on its own side, so the test waits for it rather than reading it straight after
        // the close's completion.
        ASSERT_TRUE(server_.wait_requests(7));
        const std::vector<std::string> got = server_.request_texts();
        const std::string s = "Session: " + server_.session_id() + "\r\n";
        const std::string transport0 = transport_of(got, 0);
        const std::string transport1 = transport_of(got, 1);
        // The session id comes with the reply to the first SETUP, so that request has no Session
        // line while the second SETUP and those after it do. Header order counts too, since whole
        // texts are compared.
        const std::vector<std::string> expected = {
            "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
            "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
            "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport0 +
                "\r\nx-obey-buffermodel:true\r\n\r\n",
            "SETUP " + url + "/trackID=2 RTSP/1.0\r\nCSeq: 4\r\nTransport: " + transport1 + "\r\n" +
                s + "x-obey-buffermodel:true\r\n\r\n",
            "PLAY " + url + " RTSP/1.0\r\nCSeq: 5\r\nScale: 1.000000000\r\n" + s + "\r\n",
            "PAUSE " + url + " RTSP/1.0\r\nCSeq: 6\r\n" + s + "\r\n",
            "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 7\r\n" + s + "\r\n",
        };
        // Must stop the test on a mismatch, as the loop below indexes got by the size of expected.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(got[i], expected[i]) << "request " << i;
    }

    scripted::scripted_player renderer_;
    rtsp_server::server server_;
    app_events app_;
};

TEST_F(RtspOpen, BufferSizesInTheUrlsOptionsAreBoundedLikeTheOptionText)
{
    // The core appends these behind the option text; the source refuses them and keeps
    // the sizes it had.
    void* handle = nullptr;
    // The option text asks for 65536 and the URL then brings -5 and 2000000000. Open, play and
    // close must all still report OV_OK.
    const std::string url = server_.url() + "?ovopts=video_buf_size=-5&audio_buf_size=2000000000";
    ASSERT_EQ(Orvana_Open(url.c_str(), "rtsp", "video_buf_size=65536", app_events::callback, &app_,
                          0, 0, &handle),
              OV_OK);
    ASSERT_EQ(app_.wait(OPEN_CB), OV_OK);
    ov_state_data play = plain_play();
    size_t from = app_.count();
    ASSERT_EQ(OrvanaSetPlayerState(handle, OVIS_PLAY, &play), OV_OK);
    EXPECT_EQ(app_.wait(PLAY_CB, from), OV_OK);
    from = app_.count();
    ASSERT_EQ(Orvana_Close(handle), OV_OK);
    EXPECT_EQ(app_.wait(CLOSE_CB, from), OV_OK);
}

TEST_F(RtspOpen, OverTcpInterleaved)
{
    // Channels are handed out in pairs, so stream i is expected on 2i and 2i+1, whatever the
    // server received.
    converse("", [](const std::vector<std::string>&, int i) {
        return i == 0 ? "RTP/AVP/TCP;unicast;interleaved=0-1"
                      : "RTP/AVP/TCP;unicast;interleaved=2-3";
    });
}

TEST_F(RtspOpen, OverUdp)
{
    int first = 0;
    converse("default_trans=udp", [&](const std::vector<std::string>& got, int i) {
        // OPTIONS and DESCRIBE are texts 0 and 1, so the SETUP of stream i is text 2 + i. converse
        // calls this before it checks the number of requests, hence the empty fallback.
        const std::string& setup =
            got.size() > static_cast<size_t>(2 + i) ? got[2 + i] : std::string();
        const size_t at = setup.find("client_port=");
        // 12 is the length of "client_port=", and atoi stops at the dash:
        // "client_port=49000-49001" gives 49000. A missing field gives -1, which the lower bound
        // below rejects.
        const int port = at == std::string::npos ? -1 : atoi(setup.c_str() + at + 12);
        // Each search starts from the default, and pairs that tests beside this one held
        // can be free again by the second search: it only has to find another pair.
        if (i == 0)
            first = port;
        else
            EXPECT_NE(port, first);
        EXPECT_GE(port, 49000);
        // Only the first port is taken from the request; the second is computed, so the comparison
        // in converse fails unless the pair is consecutive.
        return "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
               std::to_string(port + 1);
    });
}

} // namespace
