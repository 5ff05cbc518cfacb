// The file server as clients see it: its SDP for a file's streams, and whole sessions over
// TCP interleaved and UDP, several at once, each getting every frame of the file.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/avi_source/avi_test_files.h"
#include "tools/rtsp_common/rtsp_common.h"
#include "tools/rtsp_file_server/rtsp_file_server.h"

namespace {

TEST(RtspFileServer, DataFormatsBecomeMediaOfTheSdp)
{
    // Streams are split at &, and the payload type counts up from 96 over them. A frame rate
    // becomes a fraction in thousandths, 25.000 giving rate=25000;scale=1000. Audio type 1 is
    // named pcm, 1280 just audio, both with the sample rate as clock. extra=0 is left out of the
    // fmtp, while a filled one keeps its leading byte count. The last three rows must be refused
    // as a whole, even where a usable stream follows the refused part.
    struct Case {
        const char* data_format;
        int result;
        std::vector<std::string> rtpmaps, fmtps;
    } cases[] = {
        {"cf=OVRTP|media=video,type=MQ70,size=40,w=320,h=240,planes=1,bitCount=24,compression=0,"
         "sizeImage=0,"
         "xPelsPerMeter=0,yPelsPerMeter=0,clrUsed=0,clrImportant=0,framerate=25.000,length=30,&"
         "cf=OVRTP|media=audio,type=1,nc=2,sr=8000,avg_bps=32000,balgn=4,bits_ps=16,extra=0,"
         "framerate=10.0,length=5,",
         0,
         {"96 X-MQ70/90000", "97 pcm/8000"},
         {"96 width=320;height=240;rate=25000;scale=1000",
          "97 "
          "formattag=1;channels=2;samplespersec=8000;blockalign=4;avgbytespersec=32000;"
          "bitspersample=16"}},
        {"cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,avg_bps=1,balgn=417,bits_ps=0,extra=3 1 2 "
         "3,framerate=43.0,"
         "length=20,",
         0,
         {"96 audio/44100"},
         {"96 "
          "formattag=1280;channels=2;samplespersec=44100;blockalign=417;avgbytespersec=1;"
          "bitspersample=0;"
          "extra=3 1 2 3"}},
        {"cf=ENCRYPTED,fourcc=ABCD,extra=1 7|cf=OVRTP|media=video,type=MQ70,w=1,h=1,framerate=1.0,",
         -1,
         {},
         {}},
        {"cf=OVRTP|media=audio,type=1,nc=2,sr=0,", -1, {}, {}},
        {"media=text,type=3", -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_format);
        std::vector<rtsp_file_server::track> tracks;
        ASSERT_EQ(c.result, rtsp_file_server::tracks_from_data_format(c.data_format, &tracks));
        if (c.result != 0) continue;
        ASSERT_EQ(c.rtpmaps.size(), tracks.size());
        for (size_t i = 0; i < tracks.size(); i++) {
            EXPECT_EQ(c.rtpmaps[i], tracks[i].rtpmap);
            EXPECT_EQ(c.fmtps[i], tracks[i].fmtp);
        }
        // The length is printed with three decimals, and the range line follows directly on the
        // control line of track 1, as track numbers start at 1.
        const std::string sdp = rtsp_file_server::sdp_of(tracks, 1.5);
        EXPECT_NE(std::string::npos, sdp.find("a=control:trackID=1\r\na=range:npt=0-1.500\r\n"))
            << sdp;
    }
}

// What one client received of one stream.
struct received {
    // Counts packets of type 2 and 4 only, so a frame spread over several packets counts once.
    int frames = 0;
    bool ended = false;
    // Taken from the first counted frame alone; it tells whether a seek landed on a key frame.
    bool first_key = false;
    std::vector<uint8_t> bytes; // the frames' bytes, in order
};

// Reads a big-endian word. The casts come before the shifts because a byte promoted to int could
// overflow when shifted by 24.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Takes one RTP packet of our payload format (one word ahead of the frame bytes).
void take_packet(const std::vector<uint8_t>& p, received* r)
{
    // 12 bytes of fixed RTP header and the 4-byte word make 16; anything shorter cannot hold both.
    if (p.size() < 16) return;
    const uint32_t word = be32(p.data() + 12);
    // The low six bits are the packet type and bit 0x80 the key flag: a word ending in 0x82 is
    // type 2 of a key frame.
    const uint32_t type = word & 0x3f;
    if (type == 6) {
        r->ended = true;
        return;
    }
    if (type == 2 || type == 4) {
        // Has to come before the increment, since a count of 0 is what marks the first frame.
        if (r->frames == 0) r->first_key = (word & 0x80) != 0;
        ++r->frames;
    }
    // Types 3 and 5 add bytes without counting a frame. Bytes are appended in order of arrival;
    // sequence numbers are not looked at, so a lost or reordered packet shows up as a mismatch in
    // the tests' byte comparison.
    if (type >= 2 && type <= 5) r->bytes.insert(r->bytes.end(), p.begin() + 16, p.end());
}

// A blocking RTSP client for one connection, used by one thread. ask() sends a request and reads
// up to its reply, and media() then collects the streams. Both read through next(), which keeps
// unparsed bytes in inbox_. Frames that overtake a reply wait in early_ until media() takes them.
// The SETUPs must come before media(), as it polls the UDP sockets they opened.
class client {
public:
    explicit client(uint16_t port) { fd_ = rtsp_common::connect_loopback(port); }
    // Closing the connection without a TEARDOWN is also how a test ends a session abruptly.
    ~client()
    {
        close(fd_);
        for (int fd : udp_) close(fd);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends a request and waits for its reply, keeping interleaved frames that come before it.
    rtsp_common::request ask(const std::string& method, const std::string& url,
                             const std::string& headers = "")
    {
        std::string text =
            method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
        // Empty until a reply has brought a session id, so requests before the first SETUP reply
        // go without the header.
        if (!session_.empty()) text += "Session: " + session_ + "\r\n";
        text += headers + "\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program.
        send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        rtsp_common::request reply;
        // Each 2 is an interleaved frame that next() has put into early_. The loop stops at the
        // reply, or at 0 on a timeout or a closed connection. The 10 s start anew with each frame.
        while (next(&reply, 10000) == 2) {}
        const std::string s = reply.header("Session");
        // Drops parameters behind the id: "abc;timeout=60" is kept as "abc". Without a semicolon
        // find() gives npos and the whole value stays.
        if (!s.empty()) session_ = s.substr(0, s.find(';'));
        return reply;
    }

    // A UDP pair for stream i; the client_port text for its SETUP.
    std::string udp_ports(int i)
    {
        uint16_t ports[2] = {0, 0};
        for (int k = 0; k < 2; k++) {
            const int fd = rtsp_common::udp_loopback(&ports[k]);
            int big = 4 << 20;
            // Nothing reads these sockets until media() runs, so the kernel has to hold what
            // arrives while ask() still waits for the PLAY reply.
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
            udp_.push_back(fd);
            // The first socket of a pair carries the stream's RTP. The second is for RTCP and is
            // marked -1, so that media() empties it but ignores the data.
            udp_stream_.push_back(k == 0 ? i : -1);
        }
        return "client_port=" + std::to_string(ports[0]) + "-" + std::to_string(ports[1]);
    }

    // Reads media until every one of `streams` ended or the bound passed.
    std::map<int, received> media(int streams, int bound_ms = 20000)
    {
        std::map<int, received> out;
        // These frames arrived before anything still to be read, so they go first to keep the
        // bytes in order. Even channels are RTP, channel 2 * i for stream i; the odd ones are RTCP
        // and are passed over.
        for (const auto& f : early_)
            if (f.first % 2 == 0) take_packet(f.second, &out[f.first / 2]);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        // A stream that has sent nothing has no entry in the map and so counts as not ended.
        auto all_ended = [&] {
            int n = 0;
            for (const auto& r : out) n += r.second.ended;
            return n == streams;
        };
        while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
            // The TCP socket is entry 0, so udp_[k] is found at fds[k + 1] below.
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int fd : udp_) fds.push_back({fd, POLLIN, 0});
            // Waits at most 100 ms at a time, so the deadline is looked at again even when nothing
            // arrives.
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                rtsp_common::request r;
                int channel = -1;
                std::vector<uint8_t> payload;
                // With a bound of 0 this takes each frame that is complete by now and does not
                // wait for the rest of a partial one, which stays in inbox_ for a later turn.
                while (next(&r, 0, &channel, &payload) == 2)
                    if (channel % 2 == 0) take_packet(payload, &out[channel / 2]);
            }
            for (size_t k = 0; k < udp_.size(); k++) {
                if (!(fds[k + 1].revents & POLLIN)) continue;
                std::vector<uint8_t> p(2048);
                // Reads one datagram per socket and turn; poll reports the socket again while more
                // are queued. RTCP sockets are read as well, since an unread datagram would make
                // each later poll return at once.
                const ssize_t n = recv(udp_[k], p.data(), p.size(), 0);
                if (n > 0 && udp_stream_[k] >= 0) {
                    // Cuts the buffer to the datagram's length, or the unused zero bytes would be
                    // counted as frame data.
                    p.resize(size_t(n));
                    take_packet(p, &out[udp_stream_[k]]);
                }
            }
        }
        return out;
    }

    const std::string& session() const { return session_; }

private:
    // 1 a reply, 2 an interleaved frame, 0 nothing within the bound.
    int next(rtsp_common::request* r, int bound_ms, int* channel = nullptr,
             std::vector<uint8_t>* payload = nullptr)
    {
        int ch = -1;
        std::vector<uint8_t> pl;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        for (;;) {
            // Looks in inbox_ before touching the socket: one recv may have brought several
            // messages, and those must be handed out before waiting for more.
            const int kind = rtsp_common::take_message(inbox_, r, &ch, &pl);
            if (kind == 2) {
                if (channel) {
                    *channel = ch;
                    *payload = std::move(pl);
                } else {
                    // The caller asked for no channel, so it is waiting for a reply; the frame is
                    // saved for media() and not lost.
                    early_.emplace_back(ch, std::move(pl));
                }
                return 2;
            }
            if (kind == 1) return 1;
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            pollfd p{fd_, POLLIN, 0};
            // Once the bound has passed, the wait is 0: data already there is still read, but an
            // idle socket ends the call.
            if (poll(&p, 1, left > 0 ? left : 0) <= 0) return 0;
            char buf[8192];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            inbox_.append(buf, size_t(n));
        }
    }

    int fd_ = -1;
    int cseq_ = 0;
    // inbox_ holds received bytes not yet taken as a message, possibly ending in the middle of
    // one.
    std::string session_, inbox_;
    // Parallel vectors: udp_stream_[k] is the stream that socket udp_[k] carries, or -1.
    std::vector<int> udp_, udp_stream_;
    // Channel and payload of interleaved frames that came while a reply was awaited, in order of
    // arrival.
    std::vector<std::pair<int, std::vector<uint8_t>>> early_;
};

// The bytes a client should have received for a stream, from frame number from to the end. from =
// 12 of 30 frames joins frames 12 to 29.
std::vector<uint8_t> all_bytes(const avi_mux_stream& s, int index, int from = 0)
{
    std::vector<uint8_t> out;
    for (int f = from; f < int(s.frames.size()); f++) {
        const std::vector<uint8_t> b = avi_mux_frame_bytes(s, index, f);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

class RtspFileServerSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests below rely on 30 video frames at 25 per second with a key frame every 6, and
        // on 20 audio frames.
        streams_ = avi_test_streams(30, 1800, 6, 20);
        file_.reset(new avi_test_file(avi_test_mux({}, streams_)));
        ASSERT_EQ(0, server_.start(file_->path()));
    }

    // One whole session; transport "tcp" or "udp". Range empty: from the start.
    void play(const std::string& transport, const std::string& range, std::map<int, received>* out,
              std::string* session, std::string* play_range)
    {
        // The client belongs to this call, so several threads can each run a session. A failed
        // ASSERT returns from play() only; the results then keep their empty defaults and the
        // caller's checks on ended fail too.
        client c(server_.port());
        ASSERT_TRUE(c.connected());
        const std::string url = server_.url();
        rtsp_common::request d = c.ask("DESCRIBE", url);
        // rfind with position 0 matches at the start only, so 0 means that the reply begins with
        // this status line.
        ASSERT_EQ(0u, d.text.rfind("RTSP/1.0 200 OK", 0)) << d.text;
        // The body starts behind the blank line, whose four characters are skipped.
        EXPECT_EQ(server_.sdp(), d.text.substr(d.text.find("\r\n\r\n") + 4));
        for (int i = 0; i < 2; i++) {
            const std::string t = transport == "tcp"
                                      ? "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) +
                                            "-" + std::to_string(2 * i + 1)
                                      : "RTP/AVP;unicast;" + c.udp_ports(i);
            rtsp_common::request s = c.ask("SETUP", url + "/trackID=" + std::to_string(i + 1),
                                           "Transport: " + t + "\r\n");
            ASSERT_EQ(0u, s.text.rfind("RTSP/1.0 200 OK", 0)) << s.text;
        }
        rtsp_common::request p =
            c.ask("PLAY", url, range.empty() ? "" : "Range: " + range + "\r\n");
        ASSERT_EQ(0u, p.text.rfind("RTSP/1.0 200 OK", 0)) << p.text;
        *play_range = p.header("Range");
        *out = c.media(2);
        *session = c.session();
        // Sent only after the media has been collected, because it ends the session that delivers
        // it.
        c.ask("TEARDOWN", url);
    }

    // Kept after the file is written, as the source of the expected bytes.
    std::vector<avi_mux_stream> streams_;
    std::unique_ptr<avi_test_file> file_;
    // Declared after file_, so it is destroyed first and the file outlives the server reading it.
    rtsp_file_server::server server_;
};

TEST_F(RtspFileServerSessions, ClientsAtOnceOverBothTransportsEachGetTheWholeFile)
{
    const char* transports[] = {"tcp", "udp", "tcp", "udp"};
    // Each thread writes only the entries of its own index, and they are read after the joins, so
    // no lock is needed.
    std::map<int, received> got[4];
    std::string sessions[4], ranges[4];
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; k++)
        clients.emplace_back(
            [&, k] { play(transports[k], "", &got[k], &sessions[k], &ranges[k]); });
    for (std::thread& t : clients) t.join();
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(transports[k]);
        for (int j = 0; j < k; j++) EXPECT_NE(sessions[j], sessions[k]);
        // 30 frames at 25 per second last 1.2 s.
        EXPECT_EQ("npt=0.000-1.200", ranges[k]);
        ASSERT_TRUE(got[k][0].ended && got[k][1].ended);
        EXPECT_EQ(30, got[k][0].frames);
        EXPECT_EQ(20, got[k][1].frames);
        EXPECT_EQ(all_bytes(streams_[0], 0), got[k][0].bytes);
        EXPECT_EQ(all_bytes(streams_[1], 1), got[k][1].bytes);
    }
    EXPECT_EQ(4, server_.connections());
}

TEST_F(RtspFileServerSessions, ASeekStartsAtTheKeyFrameBeforeTheAskedTime)
{
    // 0.55 s * 25 is 13.75, so the asked time falls in frame 13. With a key frame every 6, the
    // last one before it is frame 12, at 12 / 25 = 0.48 s, and the reply names that time instead
    // of the asked one.
    std::map<int, received> got;
    std::string session, range;
    // 0.5 s lies in frame 12 (25 per second), a key frame of a group of 6.
    play("tcp", "npt=0.55-", &got, &session, &range);
    EXPECT_EQ("npt=0.480-1.200", range);
    ASSERT_TRUE(got[0].ended);
    // Frames 12 to 29 are left.
    EXPECT_EQ(18, got[0].frames);
    EXPECT_TRUE(got[0].first_key);
    EXPECT_EQ(all_bytes(streams_[0], 0, 12), got[0].bytes);
    // The audio ends before 0.48 s: its end is all it gets.
    ASSERT_TRUE(got[1].ended);
    EXPECT_EQ(0, got[1].frames);
}

TEST(RtspFileServer, RefusesWhatTheReaderCannotOpen)
{
    rtsp_file_server::server s;
    EXPECT_EQ(-1, s.start("/nonexistent/clip.avi"));
}

} // namespace

TEST_F(RtspFileServerSessions, OnlyTheServedFilesPathIsFound)
{
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server_.port());
    // The served URL starts with the same scheme, address and port, so cutting that length off
    // leaves the path with its leading slash.
    const std::string name = server_.url().substr(base.size());
    const struct {
        std::string path;
        const char* status;
    } cases[] = {
        {name, "RTSP/1.0 200 OK"},
        {"/nothere.avi", "RTSP/1.0 404 Not Found"},
        {name + "x", "RTSP/1.0 404 Not Found"},
        {"/", "RTSP/1.0 404 Not Found"},
        {"/dir" + name, "RTSP/1.0 404 Not Found"},
    };
    // Neither a longer name nor the right name under another directory may match: the path is
    // compared as a whole. Each case has its own connection, so an earlier reply cannot affect it.
    for (const auto& c : cases) {
        client cl(server_.port());
        ASSERT_TRUE(cl.connected());
        const rtsp_common::request d = cl.ask("DESCRIBE", base + c.path);
        EXPECT_EQ(0u, d.text.rfind(c.status, 0)) << c.path << ": " << d.text;
    }
    // Tracks of another path are not set up either.
    client cl(server_.port());
    const rtsp_common::request s = cl.ask("SETUP", base + "/nothere.avi/trackID=1",
                                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    EXPECT_EQ(0u, s.text.rfind("RTSP/1.0 404 Not Found", 0)) << s.text;
}

TEST_F(RtspFileServerSessions, EndedSessionsLeaveNoThreadBehind)
{
    for (int i = 0; i < 12; i++) {
        // Destroyed at the end of each turn, which closes the connection with no TEARDOWN sent;
        // the server has to notice the close by itself.
        client c(server_.port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(0u, c.ask("DESCRIBE", server_.url()).text.rfind("RTSP/1.0 200 OK", 0));
    }
    // Each closed connection ends its session; the server joins its thread soon after.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Joining happens in the server's own time, so this polls every 20 ms and gives up after 30 s;
    // the check below then reports the threads still held.
    while (server_.workers_held() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, server_.workers_held());
    // This count covers connections accepted so far, including ended ones, so it stays at 12 when
    // no worker is left.
    EXPECT_EQ(12, server_.connections());
}
