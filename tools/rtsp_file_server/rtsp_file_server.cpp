// The file server: the SDP of a file's streams, the sessions of its connections, their
// answers to each method and the paced sending of their media.
#include "tools/rtsp_file_server/rtsp_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "tools/rtsp_common/rtsp_common.h"

namespace rtsp_file_server {

namespace {

// A request larger than this is not one a client of ours sends.
const size_t kMaxInbox = 64 * 1024;

using clock_type = std::chrono::steady_clock;

// The value of key=value in a description (keys without regard to case), or empty.
std::string value_of(const std::string& description, const char* key)
{
    // Keys are tested only at the start of a comma-separated field. In "media=video,w=640,h=480"
    // the key "h" is found at 18, and the three characters from 20, "480", are returned.
    const size_t n = strlen(key);
    size_t at = 0;
    while (at < description.size()) {
        size_t end = description.find(',', at);
        if (end == std::string::npos) end = description.size();
        if (end - at > n && description[at + n] == '=' &&
            strncasecmp(description.c_str() + at, key, n) == 0)
            return description.substr(at + n + 1, end - at - n - 1);
        at = end + 1;
    }
    return std::string();
}

int int_of(const std::string& description, const char* key)
{
    // A missing key gives 0, because atoi reads an empty text as 0.
    return atoi(value_of(description, key).c_str());
}

// Whether a request URL names the served file (or one of its tracks): its path, with %XX
// escapes read, is "/NAME" or begins "/NAME/". Any other path is not served.
bool names_served_file(const std::string& url, const std::string& name)
{
    const size_t scheme = url.find("://");
    // Starting after "://" finds the slash that opens the path and not those of the scheme. A URL
    // without a scheme is searched from its beginning.
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return false;
    std::string path;
    for (size_t i = slash; i < url.size(); i++) {
        if (url[i] == '%' && i + 2 < url.size() &&
            std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
            // Both digits were checked above, so stoi cannot throw. "%20" becomes a space; the
            // loop's own step then passes the third character.
            path += char(std::stoi(url.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += url[i];
        }
    }
    const std::string want = "/" + name;
    // The added slash keeps longer names out: for "clip.mp4", "/clip.mp4/trackID=1" matches and
    // "/clip.mp4x" does not.
    return path == want || path.compare(0, want.size() + 1, want + "/") == 0;
}

// The numbers a-b after key= in a Transport text; false when the key is missing.
bool pair_after(const std::string& transport, const char* key, int* first, int* second)
{
    const size_t at = transport.find(key);
    if (at == std::string::npos) return false;
    const char* p = transport.c_str() + at + strlen(key);
    char* end = nullptr;
    const long a = strtol(p, &end, 10);
    // No digits at all (end == p) counts as a missing pair, and the outputs stay untouched.
    if (end == p || a < 0 || a > 65535) return false;
    // A lone number means the pair that begins there: "client_port=5000" gives 5000 and 5001.
    long b = a + 1;
    if (*end == '-') b = strtol(end + 1, nullptr, 10);
    *first = int(a);
    *second = int(b);
    return true;
}

} // namespace

// Splits data_format at '&' into one description per track, in order; that order later gives the
// payload types and the trackID numbers. One description that cannot be served fails the whole
// call, and out may then hold the tracks before it.
int tracks_from_data_format(const std::string& data_format, std::vector<track>* out)
{
    out->clear();
    size_t at = 0;
    for (;;) {
        size_t end = data_format.find('&', at);
        std::string d =
            data_format.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (d.find("cf=ENCRYPTED") != std::string::npos) return -1;
        // Removes the nine characters of the prefix so that the tests below see "media=" at the
        // front.
        if (d.rfind("cf=OVRTP|", 0) == 0) d.erase(0, 9);
        // The first track gets 96, the next 97. sdp_of counts the same way in its m= lines, so the
        // two must change together.
        const int pt = 96 + int(out->size());
        track t;
        if (d.rfind("media=video", 0) == 0) {
            t.media = "video";
            const double fps = atof(value_of(d, "framerate").c_str());
            t.rtpmap = std::to_string(pt) + " X-" + value_of(d, "type") + "/90000";
            // The frame rate travels as a fraction over 1000: 29.97 gives rate=29970;scale=1000.
            // Rounding matters because the product may fall just under the whole number.
            t.fmtp = std::to_string(pt) + " width=" + value_of(d, "w") +
                     ";height=" + value_of(d, "h") +
                     ";rate=" + std::to_string(long(std::lround(fps * 1000.0))) + ";scale=1000";
        } else if (d.rfind("media=audio", 0) == 0) {
            t.media = "audio";
            const int tag = int_of(d, "type");
            const int rate = int_of(d, "sr");
            // Also catches a missing "sr". The rate becomes clockrate, which start() and serve()
            // divide by.
            if (rate <= 0) return -1;
            t.clockrate = rate;
            t.rtpmap = std::to_string(pt) + (tag == 1 ? " pcm/" : " audio/") + std::to_string(rate);
            t.fmtp = std::to_string(pt) + " formattag=" + std::to_string(tag) +
                     ";channels=" + value_of(d, "nc") + ";samplespersec=" + std::to_string(rate) +
                     ";blockalign=" + value_of(d, "balgn") +
                     ";avgbytespersec=" + value_of(d, "avg_bps") +
                     ";bitspersample=" + value_of(d, "bits_ps");
            // The codec's set-up bytes travel as the file reader writes them: a count, then the bytes.
            const std::string extra = value_of(d, "extra");
            // atoi reads the leading count and stops at the first character that is not a digit,
            // so a missing or zero count adds nothing.
            if (atoi(extra.c_str()) > 0) t.fmtp += ";extra=" + extra;
        } else {
            // An empty description ends here too, so an empty data_format or one with a trailing
            // '&' is refused.
            return -1;
        }
        out->push_back(std::move(t));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out->empty() ? -1 : 0;
}

// Tracks are numbered from 1 in a=control; SETUP takes that 1 off again to find the lane.
std::string sdp_of(const std::vector<track>& tracks, double duration_s)
{
    char range[64];
    std::snprintf(range, sizeof range, "a=range:npt=0-%.3f\r\n", duration_s);
    std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=file\r\nt=0 0\r\n";
    for (size_t i = 0; i < tracks.size(); i++) {
        const track& t = tracks[i];
        s += "m=" + t.media + " 0 RTP/AVP " + std::to_string(96 + i) + "\r\n";
        s += "a=rtpmap:" + t.rtpmap + "\r\n";
        s += "a=fmtp:" + t.fmtp + "\r\n";
        s += "a=control:trackID=" + std::to_string(i + 1) + "\r\n";
        // The duration is written once, in the first track's section.
        if (i == 0) s += range;
    }
    return s;
}

// One connection: its RTSP session and the sending of its media.
struct server::session {
    // The sending state of one track. lanes has the same order and size as tracks_, so one index
    // serves both.
    struct lane {
        bool set_up = false;
        bool tcp = false;
        int rtp_channel = 0, rtcp_channel = 1;
        uint16_t client_rtp = 0, client_rtcp = 0;
        // Opened by the first UDP SETUP of the track and closed by ~session; they stay -1 when the
        // track goes over the RTSP connection.
        int rtp_fd = -1, rtcp_fd = -1;
        uint16_t server_rtp = 0, server_rtcp = 0;
        uint32_t ssrc = 0;
        // Sequence number of the next packet. It wraps from 65535 to 0, and carries on across
        // pauses and seeks.
        uint16_t seq = 0;
        // Added to a frame's own timestamp to give the RTP timestamp.
        uint32_t ts0 = 0;
        // Index of the first frame not yet sent. PLAY moves it for a seek, the sender thread as it
        // sends.
        size_t next = 0;
        // The packets that end the stream have gone out; a seek clears it so that they are sent
        // again.
        bool ended = false;
    };

    int fd = -1;
    sockaddr_in peer{};
    std::string id;
    std::mutex write_mu; // the connection's writes: replies and interleaved media
    // Where both locks are held, this one is taken first: replies and media are written while it
    // is held, and write_all takes write_mu inside. Taking them the other way round could
    // deadlock.
    std::mutex mu;       // everything below
    std::condition_variable changed;
    std::vector<lane> lanes;
    bool playing = false;
    bool closing = false;
    bool reported = false; // sender reports sent
    int plays = 0;         // PLAY requests answered
    double base_ms = 0;    // media time the current play started from
    clock_type::time_point started;
    std::thread sender;

    // serve() has joined the sender by now; destroying a std::thread that is still joinable would
    // end the process.
    ~session()
    {
        for (lane& l : lanes) {
            if (l.rtp_fd >= 0) close(l.rtp_fd);
            if (l.rtcp_fd >= 0) close(l.rtcp_fd);
        }
        if (fd >= 0) close(fd);
    }

    bool write_all(const std::string& bytes)
    {
        // Held for the whole text, so that an interleaved frame cannot land in the middle of a
        // reply.
        std::lock_guard<std::mutex> lock(write_mu);
        return rtsp_common::write_all(fd, bytes);
    }

    void send_packet(const lane& l, const std::vector<uint8_t>& d, bool rtcp)
    {
        if (l.tcp) {
            write_all(rtsp_common::interleaved_frame(rtcp ? l.rtcp_channel : l.rtp_channel, d));
            return;
        }
        // UDP media go to the address the RTSP connection came from, at the ports the client gave
        // in SETUP. RTP and RTCP each leave from their own socket.
        sockaddr_in to = peer;
        to.sin_port = htons(rtcp ? l.client_rtcp : l.client_rtp);
        sendto(rtcp ? l.rtcp_fd : l.rtp_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
    }
};

server::~server()
{
    // The threads use this object, so they must have ended before its members are destroyed.
    stop();
}

std::string server::url() const
{
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + name_;
}

// Everything the connections read (tracks_, duration_, sdp_, name_) is filled in before the
// listener starts, which is why the worker threads can read it without a lock. Listening must stay
// the last step.
int server::start(const std::string& path, uint16_t port)
{
    std::string data_format;
    if (rtp_sender::data_format_from_file(path, &data_format) != 0) {
        std::fprintf(stderr, "rtsp_file_server: %s is not a file the reader opens\n", path.c_str());
        return -1;
    }
    if (tracks_from_data_format(data_format, &tracks_) != 0) {
        std::fprintf(stderr, "rtsp_file_server: cannot serve the streams of %s (%s)\n",
                     path.c_str(), data_format.c_str());
        return -1;
    }
    std::vector<double> rates;
    for (const track& t : tracks_) rates.push_back(t.clockrate);
    std::map<int, rtp_sender::stream_script> scripts;
    if (rtp_sender::scripts_from_file(path, rates, &scripts) != 0) {
        std::fprintf(stderr, "rtsp_file_server: cannot read the frames of %s\n", path.c_str());
        return -1;
    }
    duration_ = 0;
    for (size_t i = 0; i < tracks_.size(); i++) {
        // Scripts are keyed by track index. A track without an entry gets an empty one from
        // operator[], and so has no frames.
        tracks_[i].frames = std::move(scripts[int(i)].frames);
        const std::vector<rtp_sender::frame>& f = tracks_[i].frames;
        if (f.empty()) continue;
        // The last frame lasts as long as the one before it.
        const double step = f.size() > 1 ? double(f.back().ts - f[f.size() - 2].ts) : 0.0;
        // With timestamps 0, 3000 and 6000 at 90000, step is 3000 and the track lasts 9000/90000 =
        // 0.1 s. The longest track sets the duration.
        duration_ = std::max(duration_, (double(f.back().ts) + step) / tracks_[i].clockrate);
    }
    sdp_ = sdp_of(tracks_, duration_);
    const size_t slash = path.find_last_of('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);

    if (listener_.start(port, 16, &port_, [this] { accept_loop(); }) != 0) {
        // The reason is what a user can act on: the port in use, or not theirs to take.
        std::fprintf(stderr, "rtsp_file_server: cannot listen on 127.0.0.1:%u (%s)\n",
                     unsigned(port), std::strerror(errno));
        return -1;
    }
    return 0;
}

void server::stop()
{
    // False when not running, so a second stop, or one after a failed start, does nothing. On true
    // the accept thread has been joined and no worker can be added any more.
    if (!listener_.stop()) return;
    std::vector<worker> workers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Taken out under the lock but joined outside it, so that workers_held() does not wait for
        // sessions to end.
        workers.swap(workers_);
    }
    // Each worker sees running cleared once its current poll or wait times out, at most about 200
    // ms when idle.
    for (worker& w : workers) w.thread.join();
    listener_.close();
}

// A thread that ended keeps its stack until it is joined: a server that runs for many
// sessions joins them as they end, not only when it stops.
void server::join_ended_workers()
{
    std::vector<worker> ended;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = 0; i < workers_.size();) {
            // The flag is set as the thread's last step, so the join below has hardly anything to
            // wait for.
            if (workers_[i].ended->load()) {
                ended.push_back(std::move(workers_[i]));
                workers_.erase(workers_.begin() + long(i));
            } else {
                // i stays put after an erase, because the next worker has moved into its place.
                i++;
            }
        }
    }
    for (worker& w : ended) w.thread.join();
}

int server::workers_held()
{
    std::lock_guard<std::mutex> lock(mu_);
    return int(workers_.size());
}

void server::accept_loop()
{
    while (listener_.running) {
        join_ended_workers();
        pollfd fds[2] = {{listener_.wake_pipe[0], POLLIN, 0}, {listener_.fd, POLLIN, 0}};
        // The timeout brings the loop back to join ended workers even when nobody connects. The
        // wake byte is not read: running is already false when it arrives, so the loop ends.
        if (poll(fds, 2, 1000) <= 0 || (fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        const int fd = rtsp_common::accept_connection(listener_.fd, &peer);
        if (fd < 0) continue;
        auto c = std::make_shared<session>();
        c->fd = fd;
        c->peer = peer;
        // Numbers the connections; the id, SSRCs and starting values below all derive from it.
        // With n = 1 the id is "5e550001".
        const uint32_t n = ++next_id_;
        char id[16];
        std::snprintf(id, sizeof id, "%08x", 0x5e550000u + n);
        c->id = id;
        c->lanes.resize(tracks_.size());
        for (size_t i = 0; i < tracks_.size(); i++) {
            // Different for each track and connection: for n = 2 the first two tracks get 0x20000
            // and 0x20001, start at sequence numbers 1002 and 2002, and at timestamps 90002 and
            // 180002.
            c->lanes[i].ssrc = 0x10000u * n + uint32_t(i);
            c->lanes[i].seq = uint16_t(1000 * (i + 1) + n);
            c->lanes[i].ts0 = 90000u * uint32_t(i + 1) + n;
        }
        ++connections_;
        // Shared by the thread and its entry in workers_, so the flag keeps its address when the
        // vector moves its elements.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(mu_);
        // The captured c keeps the session alive for as long as its thread runs.
        workers_.push_back({std::thread([this, c, ended] {
                                serve(c);
                                ended->store(true);
                            }),
                            ended});
    }
}

// Runs one connection on two threads. This one reads requests and answers them through handle; the
// first PLAY starts a second that runs send_media. They share the session under c->mu, and this
// thread joins the other before it returns.
void server::serve(std::shared_ptr<session> c)
{
    auto frame_ms = [this](size_t track_index, size_t frame_index) {
        const track& t = tracks_[track_index];
        // Media time from the start of the file: a timestamp of 45000 at a clock rate of 90000 is
        // 500 ms.
        return double(t.frames[frame_index].ts) * 1000.0 / t.clockrate;
    };
    // Media go out a little ahead of real time: twice as fast as they play until the lead is
    // reached, so that a client's buffering ends soon without a burst that floods its socket.
    auto send_media = [this, c, frame_ms] {
        // Held through each round of sending and released only in the waits, so a request that
        // needs the lock is handled between rounds and sees the lanes in a settled state.
        std::unique_lock<std::mutex> lock(c->mu);
        // Makes finished_ rise once per connection, even when the client seeks back and plays to
        // the end again.
        bool counted = false;
        while (!c->closing && listener_.running) {
            if (!c->playing) {
                // stop() clears running without notifying this condition, so the wait has a limit
                // after which the loop tests it again.
                c->changed.wait_for(lock, std::chrono::milliseconds(200));
                continue;
            }
            // One report for each track set up by then goes out ahead of the first media, and it
            // is not repeated on later plays.
            if (!c->reported) {
                c->reported = true;
                for (session::lane& l : c->lanes)
                    if (l.set_up)
                        c->send_packet(
                            l, rtp_sender::sender_report_and_sdes(l.ssrc, l.ts0, true, true), true);
            }
            const double elapsed =
                std::chrono::duration<double, std::milli>(clock_type::now() - c->started).count();
            // Were lead_ms_ 1000, then 400 ms after PLAY the limit is base + min(800, 1400) = 800
            // ms, and after 3000 ms it is base + min(6000, 4000) = 4000 ms. The two meet when
            // elapsed equals the lead.
            double until = c->base_ms + std::min(2.0 * elapsed, elapsed + double(lead_ms_));
            // Holds back media from stall_ms_ on, during the first PLAY alone; a later PLAY runs
            // past it. The 0.001 keeps a frame at exactly that time from being sent, and a
            // negative value turns the stall off.
            if (stall_ms_ >= 0 && c->plays == 1) until = std::min(until, double(stall_ms_) - 0.001);
            bool all_ended = true;
            for (size_t i = 0; i < c->lanes.size(); i++) {
                session::lane& l = c->lanes[i];
                if (!l.set_up) continue;
                const std::vector<rtp_sender::frame>& frames = tracks_[i].frames;
                // Sends every frame that has come due, so a late wake-up is made good in a single
                // round.
                while (l.next < frames.size() && frame_ms(i, l.next) <= until) {
                    rtp_sender::stream_script one;
                    one.frames.push_back(frames[l.next]);
                    // More frames follow, so this one must not be packetized as the end of the
                    // stream.
                    one.end_stream = false;
                    // packetize runs once, before the loop body, so raising l.seq inside does not
                    // alter packets already made; it leaves the next free number for the next
                    // frame.
                    for (const auto& p : rtp_sender::packetize(one, l.seq, l.ts0, l.ssrc)) {
                        c->send_packet(l, p, false);
                        ++l.seq;
                    }
                    ++l.next;
                }
                if (l.next >= frames.size() && !l.ended) {
                    // Also after a seek past a stream's last frame, so the client sees it end.
                    rtp_sender::stream_script none;
                    const uint32_t last = frames.empty() ? 0 : frames.back().ts;
                    // A script without frames yields the closing packets, stamped with the last
                    // frame's time.
                    for (const auto& p : rtp_sender::packetize(none, l.seq, l.ts0 + last, l.ssrc)) {
                        c->send_packet(l, p, false);
                        ++l.seq;
                    }
                    l.ended = true;
                }
                // Tracks that are not set up were skipped above, so they do not hold back the end.
                all_ended = all_ended && l.ended;
                // Receiver reports are not looked at; they are read so that they do not pile up.
                uint8_t drop[1500];
                // MSG_DONTWAIT ends the inner loop once the socket is empty, so the pacing is not
                // blocked.
                if (l.rtcp_fd >= 0)
                    while (recv(l.rtcp_fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {}
            }
            if (all_ended && !counted) {
                counted = true;
                ++finished_;
            }
            // Checks every 10 ms while media remain. After the end a seek may still come, and its
            // notify cuts the longer wait short.
            c->changed.wait_for(lock, std::chrono::milliseconds(all_ended ? 200 : 10));
        }
    };

    // Every reply but those of OPTIONS and DESCRIBE names the session, failures too.
    auto reply = [c](const rtsp_common::request& r, int status, const std::string& headers,
                     const std::string& body = std::string()) {
        const bool session = r.method != "OPTIONS" && r.method != "DESCRIBE";
        c->write_all(rtsp_common::reply_text(status, r.cseq, session ? c->id : "", headers, body));
    };

    auto handle = [&](const rtsp_common::request& r) {
        // OPTIONS is let through because its URL may be "*", which names no file.
        if (r.method != "OPTIONS" && !names_served_file(r.url, name_)) {
            reply(r, 404, "");
            return;
        }
        if (r.method == "OPTIONS") {
            reply(r, 200,
                  "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER\r\n");
        } else if (r.method == "DESCRIBE") {
            reply(r, 200, rtsp_common::describe_headers(r.url, sdp_), sdp_);
        } else if (r.method == "SETUP") {
            const size_t at = r.url.rfind("/trackID=");
            // The 9 is the length of "/trackID=". trackID=2 gives index 1; a missing, zero or
            // non-numeric track gives -1 and so a 404.
            const int index = at == std::string::npos ? -1 : atoi(r.url.c_str() + at + 9) - 1;
            if (index < 0 || size_t(index) >= tracks_.size()) {
                reply(r, 404, "");
                return;
            }
            std::lock_guard<std::mutex> lock(c->mu);
            session::lane& l = c->lanes[size_t(index)];
            const std::string transport = r.header("Transport");
            int a = 0, b = 0;
            std::string server_ports;
            // Tested first, so interleaved wins if a client names both kinds. The mask fits the
            // channel into the one byte it has in a frame.
            if (pair_after(transport, "interleaved=", &a, &b)) {
                l.tcp = true;
                l.rtp_channel = a & 0xff;
                l.rtcp_channel = b & 0xff;
            } else if (pair_after(transport, "client_port=", &a, &b)) {
                l.tcp = false;
                l.client_rtp = uint16_t(a);
                l.client_rtcp = uint16_t(b);
                // A repeated SETUP keeps the sockets it already has, so the server's ports do not
                // change.
                if (l.rtp_fd < 0) l.rtp_fd = rtsp_common::udp_loopback(&l.server_rtp);
                if (l.rtcp_fd < 0) l.rtcp_fd = rtsp_common::udp_loopback(&l.server_rtcp);
                if (l.rtp_fd < 0 || l.rtcp_fd < 0) {
                    reply(r, 500, "");
                    return;
                }
                server_ports = rtsp_common::port_pair(l.server_rtp, l.server_rtcp);
            } else {
                reply(r, 461, "");
                return;
            }
            // Set after every failure has returned, so a refused SETUP does not mark the track
            // ready for PLAY.
            l.set_up = true;
            reply(r, 200, rtsp_common::transport_header(transport, server_ports, l.ssrc));
        } else if (r.method == "PLAY") {
            std::lock_guard<std::mutex> lock(c->mu);
            bool any = false;
            for (const session::lane& l : c->lanes) any = any || l.set_up;
            if (!any) {
                reply(r, 455, "");
                return;
            }
            const std::string range = r.header("Range");
            double from = -1;
            // "npt=10.5-" gives 10500 ms. Without a Range, or with one that has no start
            // ("npt=-20"), from stays -1 and the play resumes.
            if (range.rfind("npt=", 0) == 0 && range.size() > 4 && range[4] != '-')
                from = std::max(0.0, atof(range.c_str() + 4) * 1000.0);
            if (from >= 0) {
                // A seek starts at the video key frame at or before the asked time, and the
                // other streams at that same time.
                double start = from;
                for (size_t i = 0; i < c->lanes.size(); i++) {
                    if (!c->lanes[i].set_up || tracks_[i].media != "video") continue;
                    double key = 0;
                    // With key frames at 0, 2000 and 4000 ms and 3500 asked for, key ends at 2000.
                    // The scan stops at the first later frame, so it relies on frames being in
                    // time order.
                    for (size_t k = 0; k < tracks_[i].frames.size() && frame_ms(i, k) <= from; k++)
                        if (tracks_[i].frames[k].key) key = frame_ms(i, k);
                    start = std::min(start, key);
                }
                for (size_t i = 0; i < c->lanes.size(); i++) {
                    session::lane& l = c->lanes[i];
                    // Searching from 0 again lets a seek go backwards as well as forwards. The
                    // lane then stands at its first frame not before start.
                    l.next = 0;
                    while (l.next < tracks_[i].frames.size() && frame_ms(i, l.next) < start)
                        ++l.next;
                    l.ended = false;
                }
                c->base_ms = start;
            } else {
                // Resume where the sending stopped.
                double at = -1;
                // The earliest unsent frame of the set-up tracks becomes the base: with video next
                // at 5000 ms and audio at 4980, it is 4980. If nothing is left to send, the base
                // is the end of the file.
                for (size_t i = 0; i < c->lanes.size(); i++)
                    if (c->lanes[i].set_up && c->lanes[i].next < tracks_[i].frames.size())
                        at = at < 0 ? frame_ms(i, c->lanes[i].next)
                                    : std::min(at, frame_ms(i, c->lanes[i].next));
                c->base_ms = at < 0 ? duration_ * 1000.0 : at;
            }
            std::string info;
            for (size_t i = 0; i < c->lanes.size(); i++) {
                const session::lane& l = c->lanes[i];
                if (!l.set_up) continue;
                // For a track with frames left, RTP-Info gives the sequence number and timestamp
                // its next packet will carry. The lock is what keeps the sender from moving on
                // before the reply is out.
                const uint32_t ts =
                    l.next < tracks_[i].frames.size() ? tracks_[i].frames[l.next].ts : 0;
                rtsp_common::add_rtp_info(&info, r.url, "trackID=" + std::to_string(i + 1), l.seq,
                                          l.ts0 + ts);
            }
            char text[96];
            std::snprintf(text, sizeof text, "Range: npt=%.3f-%.3f\r\n", c->base_ms / 1000.0,
                          duration_);
            // Sent while c->mu is held and before playing is set, so the client has the reply
            // ahead of the media it describes.
            reply(r, 200, std::string(text) + "RTP-Info: " + info + "\r\n");
            c->playing = true;
            // Must rise before the sender's next round, which compares it with 1 to decide on the
            // stall.
            c->plays++;
            // Belongs with base_ms: elapsed time counts from here and is added to that base, so
            // both change under the same lock.
            c->started = clock_type::now();
            // A new thread first waits for c->mu, which is free when this handler returns. Later
            // PLAYs find the thread running and wake it instead.
            if (!c->sender.joinable()) c->sender = std::thread(send_media);
            c->changed.notify_all();
        } else if (r.method == "PAUSE") {
            std::lock_guard<std::mutex> lock(c->mu);
            // next and seq are kept, so a PLAY without a Range carries on from here. As the sender
            // needs this lock, no media follow the reply.
            c->playing = false;
            reply(r, 200, "");
        } else if (r.method == "TEARDOWN") {
            {
                std::lock_guard<std::mutex> lock(c->mu);
                c->playing = false;
                // A later PLAY gets 455 until a track is set up again. The connection and the UDP
                // sockets stay open.
                for (session::lane& l : c->lanes) l.set_up = false;
            }
            reply(r, 200, "");
        } else if (r.method == "GET_PARAMETER" || r.method == "SET_PARAMETER") {
            // Answered without touching the session, so a client can use it to keep the session
            // alive.
            reply(r, 200, "");
        } else {
            reply(r, 405, "");
        }
    };

    std::string inbox;
    while (listener_.running) {
        pollfd p{c->fd, POLLIN, 0};
        // The timeout lets a quiet connection notice that the server is stopping.
        const int n = poll(&p, 1, 200);
        if (n == 0) continue;
        // A failed poll is turned into -1 as well, so one pair of tests handles both calls: try
        // again on EINTR, otherwise end the connection. A result of 0 means the client closed it.
        const ssize_t got = n > 0 ? rtsp_common::receive_into(c->fd, &inbox) : -1;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Checked before messages are taken off, so it limits all the bytes waiting, complete
        // requests included.
        if (inbox.size() > kMaxInbox) break;
        // The client's interleaved frames (receiver reports) are not looked at.
        rtsp_common::take_messages(inbox, handle, [](int, std::vector<uint8_t>) {});
    }
    {
        std::lock_guard<std::mutex> lock(c->mu);
        // Set under the lock and then notified, so that the sender cannot miss it between its test
        // and its wait.
        c->closing = true;
        c->changed.notify_all();
    }
    // Outside the block above, because the sender needs c->mu to finish. It is not joinable when
    // no PLAY was ever accepted.
    if (c->sender.joinable()) c->sender.join();
}

} // namespace rtsp_file_server
