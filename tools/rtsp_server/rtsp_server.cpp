// The scriptable test server: its clip's SDP, the normal answer to each method, the rules
// that replace it, and the one connection it serves at a time.
#include "tools/rtsp_server/rtsp_server.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace rtsp_server {

namespace {

// The length test comes first because size() is unsigned: without it, a tail longer than s would
// wrap the offset passed to compare to a huge value.
bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Lines are joined in a fixed order, each ending in CR LF. session_extra lands between t= and the
// first m=, so it applies to the whole session, while the text of a medium belongs to that medium
// until the next m= line. Both extras are copied verbatim and must bring their own line ends.
std::string clip::sdp() const
{
    std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test clip\r\nt=0 0\r\n";
    s += session_extra;
    for (const medium& m : media) {
        s += "m=" + m.media_line + "\r\n";
        if (!m.rtpmap.empty()) s += "a=rtpmap:" + m.rtpmap + "\r\n";
        if (!m.fmtp.empty()) s += "a=fmtp:" + m.fmtp + "\r\n";
        if (!m.control.empty()) s += "a=control:" + m.control + "\r\n";
        s += m.extra;
    }
    return s;
}

clip demo_clip()
{
    clip c;
    medium video;
    video.media_line = "video 0 RTP/AVP 96";
    video.rtpmap = "96 X-MQ62/90000";
    video.fmtp = "96 width=320;height=240;rate=25;scale=1;prebuffer=20000";
    // normal_reply matches the end of a SETUP URL against these control names, so they must differ
    // between the media.
    video.control = "trackID=1";
    // Only the video carries a range; a PLAY without a Range header is answered with the first one
    // found among the media, here npt=0-95.5.
    video.extra = "a=range:npt=0-95.5\r\n";
    medium audio;
    audio.media_line = "audio 0 RTP/AVP 97";
    audio.rtpmap = "97 xac/44100";
    audio.fmtp = "97 formattag=1280;channels=2;samplespersec=44100;blockalign=1024";
    audio.control = "trackID=2";
    c.media = {video, audio};
    return c;
}

// The text is built from clip_, not from c, which has been moved from by then. This relies on
// clip_ being declared before sdp_ in the class, since members are initialised in declaration
// order.
server::server(clip c) : clip_(std::move(c)), sdp_(clip_.sdp()) {}

server::~server()
{
    stop();
}

// The lambda captures this, so the object has to stay at its address and outlive the listener's
// run; copying is deleted for the class. port_ receives the port that url() names.
int server::start(uint16_t port)
{
    // The caller reports errno when this fails.
    return listener_.start(port, 4, &port_, [this] { run(); });
}

// Runs again from the destructor after an explicit stop; a false from listener_.stop() ends the
// call before anything is closed.
void server::stop()
{
    if (!listener_.stop()) return;
    drop_client();
    listener_.close();
}

std::string server::url(const std::string& path) const
{
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void server::add_rule(const rule& r)
{
    std::lock_guard<std::mutex> lock(mu_);
    rules_.push_back(r);
}

void server::set_sdp(const std::string& sdp)
{
    std::lock_guard<std::mutex> lock(mu_);
    sdp_ = sdp;
}

// Only the text is stored, so a new pair shows in later UDP SETUP replies and leaves those already
// sent as they were.
void server::set_server_ports(uint16_t rtp, uint16_t rtcp)
{
    std::lock_guard<std::mutex> lock(mu_);
    server_ports_ = rtsp_common::port_pair(rtp, rtcp);
}

void server::set_play_hook(std::function<void(server&, const request&)> hook)
{
    std::lock_guard<std::mutex> lock(mu_);
    play_hook_ = std::move(hook);
}

std::vector<request> server::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<std::string> server::request_texts() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const request& r : requests_) out.push_back(r.text);
    return out;
}

// Counts requests since the server was created, over all connections. handle_request holds mu_
// from recording a request until its reply is written or queued, so a waiter that sees the request
// also finds that work done.
bool server::wait_requests(size_t n, int bound_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms),
                             [&] { return requests_.size() >= n; });
}

// Polls the kernel's send queue every millisecond, as no event reports its draining. Having no
// client, or a failing ioctl, also counts as delivered.
bool server::wait_delivered(int bound_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        {
            // Held during the ioctl so that client_ can't be closed and its number reused
            // meanwhile, and released before the sleep so that the server thread can go on
            // writing.
            std::lock_guard<std::mutex> lock(mu_);
            // Bytes written and not yet acknowledged by the peer.
            int unacknowledged = 0;
            if (client_ < 0 || ioctl(client_, SIOCOUTQ, &unacknowledged) != 0 ||
                unacknowledged == 0)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<setup_stream> server::streams() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return streams_;
}

bool server::playing() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return playing_;
}

int server::connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

std::vector<std::pair<int, std::vector<uint8_t>>> server::client_frames() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return client_frames_;
}

// Takes no lock: send_raw, release_piece and write_reply call it with mu_ held, which keeps one
// thread's bytes from landing inside another's message.
bool server::write_all(const std::string& bytes)
{
    return rtsp_common::write_all(client_, bytes);
}

// The lock covers one whole write, so these bytes can't split a reply written in one go. They can
// fall between the pieces of a gated reply, because mu_ is free while those wait.
bool server::send_raw(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    return write_all(bytes);
}

bool server::send_interleaved(uint8_t channel, const std::vector<uint8_t>& payload)
{
    return send_raw(rtsp_common::interleaved_frame(channel, payload));
}

// The piece leaves the queue before it is written, so a failed write also returns false but the
// piece is gone and the next call takes the following one.
bool server::release_piece()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (pieces_.empty()) return false;
    const std::string piece = pieces_.front();
    pieces_.pop_front();
    return write_all(piece);
}

size_t server::pending_pieces() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return pieces_.size();
}

// Does not lock mu_ itself, because handle_request already holds it when a drop rule or
// close_after leads here, and a std::mutex can't be locked twice by one thread. Waiting pieces go
// too, so the rest of a gated reply never reaches the next client.
void server::drop_client()
{
    if (client_ >= 0) {
        close(client_);
        client_ = -1;
    }
    pieces_.clear();
}

void server::close_connection()
{
    std::lock_guard<std::mutex> lock(mu_);
    drop_client();
}

// Loop of the server thread: each turn polls the wake pipe, the listening socket and the current
// client, then handles one event. The wake pipe is checked first so that a stop wins over pending
// traffic.
void server::run()
{
    for (;;) {
        pollfd fds[3] = {};
        int client;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A copy, because close_connection may change client_ from another thread while poll
            // waits without the lock.
            client = client_;
        }
        fds[0].fd = listener_.wake_pipe[0];
        fds[0].events = POLLIN;
        fds[1].fd = listener_.fd;
        fds[1].events = POLLIN;
        fds[2].fd = client;
        fds[2].events = POLLIN;
        // Without a client only the first two entries are polled. The 200 ms limit makes the loop
        // look at running and at a changed client_ even when no descriptor stirs.
        const int n = poll(fds, client >= 0 ? 3 : 2, 200);
        if (!listener_.running || (n > 0 && (fds[0].revents & POLLIN))) return;
        if (n <= 0) continue;
        if (fds[1].revents & POLLIN) {
            const int fd = rtsp_common::accept_connection(listener_.fd, nullptr);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                // The new connection replaces the old one. inbox_ is emptied so that half a
                // request from the old client isn't joined to the new one's bytes, while rules_,
                // requests_ and client_frames_ stay, so a rule's occurrence counts across
                // connections.
                drop_client();
                client_ = fd;
                inbox_.clear();
                streams_.clear();
                playing_ = false;
                ++connections_;
                changed_.notify_all();
            }
            // fds[2] still describes the client that may just have been replaced, so its events
            // are left for the next poll.
            continue;
        }
        if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = rtsp_common::receive_into(client, &inbox_);
            if (got <= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                // Another thread may have closed the connection since the poll; client_ is then no
                // longer this descriptor and must not be dropped on its behalf.
                if (client_ == client) drop_client();
                changed_.notify_all();
                continue;
            }
            handle_bytes();
        }
    }
}

// Called without mu_, since both callbacks lock it themselves: handle_request for a request, the
// second lambda for an interleaved frame. What take_messages leaves in inbox_ is continued by the
// next receive.
void server::handle_bytes()
{
    rtsp_common::take_messages(
        inbox_, [this](const request& r) { handle_request(r); },
        [this](int channel, std::vector<uint8_t> payload) {
            std::lock_guard<std::mutex> lock(mu_);
            client_frames_.emplace_back(channel, std::move(payload));
        });
}

// Builds the reply and also applies the request's effect on streams_ and playing_. The caller
// holds mu_. ok turns false for an unknown medium (404) or method (405).
std::string server::normal_reply(const request& r, bool* ok)
{
    *ok = true;
    // Only the replies of a session's methods name it, and no failure does.
    if (r.method == "OPTIONS")
        return rtsp_common::reply_text(
            200, r.cseq, "", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n");
    if (r.method == "DESCRIBE")
        return rtsp_common::reply_text(200, r.cseq, "", rtsp_common::describe_headers(r.url, sdp_),
                                       sdp_);
    if (r.method == "SETUP") {
        int index = -1;
        // With the demo clip, a URL ending in "/trackID=2" gives index 1. The slash makes the
        // whole last path part match, and media without a control are skipped because a bare "/"
        // would match any URL that ends in one.
        for (size_t i = 0; i < clip_.media.size(); ++i)
            if (!clip_.media[i].control.empty() && ends_with(r.url, "/" + clip_.media[i].control))
                index = static_cast<int>(i);
        if (index < 0) {
            *ok = false;
            return rtsp_common::reply_text(404, r.cseq, "");
        }
        setup_stream s;
        s.index = index;
        s.control = clip_.media[static_cast<size_t>(index)].control;
        s.transport = r.header("Transport");
        s.tcp = s.transport.find("/TCP") != std::string::npos;
        // Fixed values per medium make the replies predictable: index 1 gets ssrc 1001, seq 200
        // and rtptime 18000. PLAY announces the last two in RTP-Info, and end_stream_packet sends
        // all three.
        s.ssrc = 1000u + static_cast<uint32_t>(index);
        s.seq = static_cast<uint16_t>(100 * (index + 1));
        s.rtptime = 9000u * static_cast<uint32_t>(index + 1);
        std::string server_ports;
        if (s.tcp) {
            s.rtp_channel =
                static_cast<int>(rtsp_common::number_after(s.transport, "interleaved="));
            // The search starts at the parameter so that an earlier dash isn't taken:
            // "interleaved=2-3" gives channels 2 and 3, and "interleaved=2" alone gives 2 and 2 +
            // 1.
            const size_t dash = s.transport.find('-', s.transport.find("interleaved="));
            s.rtcp_channel = dash == std::string::npos ? s.rtp_channel + 1
                                                       : atoi(s.transport.c_str() + dash + 1);
        } else {
            const long p = rtsp_common::number_after(s.transport, "client_port=");
            s.client_rtp_port = static_cast<uint16_t>(p < 0 ? 0 : p);
            const size_t dash = s.transport.find('-', s.transport.find("client_port="));
            s.client_rtcp_port = static_cast<uint16_t>(dash == std::string::npos
                                                           ? s.client_rtp_port + 1
                                                           : atoi(s.transport.c_str() + dash + 1));
            server_ports = server_ports_;
        }
        bool replaced = false;
        // A repeated SETUP of a medium overwrites its entry in place, so streams_ holds one entry
        // per medium and RTP-Info names it once.
        for (setup_stream& old : streams_)
            if (old.index == index) {
                old = s;
                replaced = true;
            }
        if (!replaced) streams_.push_back(s);
        return rtsp_common::reply_text(
            200, r.cseq, session_,
            rtsp_common::transport_header(s.transport, server_ports, s.ssrc));
    }
    if (r.method == "PLAY") {
        // The client's own Range is echoed unchanged. Otherwise the value comes from clip_, not
        // sdp_, so set_sdp has no effect on it.
        std::string range = r.header("Range");
        if (range.empty()) {
            range = "npt=0.000-";
            for (const medium& m : clip_.media) {
                const size_t at = m.extra.find("a=range:");
                if (at != std::string::npos) {
                    // 8 is the length of "a=range:". For the demo video, at is 0 and the line ends
                    // at 18, so 18 - 0 - 8 = 10 characters are taken: "npt=0-95.5".
                    range = m.extra.substr(at + 8, m.extra.find("\r\n", at) - at - 8);
                    break;
                }
            }
        }
        std::string headers = "Range: " + range + "\r\n";
        const std::string scale = r.header("Scale");
        if (!scale.empty()) headers += "Scale: " + scale + "\r\n";
        std::string info;
        for (const setup_stream& s : streams_)
            rtsp_common::add_rtp_info(&info, r.url, s.control, s.seq, s.rtptime);
        if (!info.empty()) headers += "RTP-Info: " + info + "\r\n";
        playing_ = true;
        return rtsp_common::reply_text(200, r.cseq, session_, headers);
    }
    if (r.method == "PAUSE") {
        playing_ = false;
        return rtsp_common::reply_text(200, r.cseq, session_);
    }
    if (r.method == "TEARDOWN") {
        playing_ = false;
        streams_.clear();
        return rtsp_common::reply_text(200, r.cseq, session_);
    }
    *ok = false;
    return rtsp_common::reply_text(405, r.cseq, "");
}

// Cuts are offsets into the whole reply: {4, 10} on 30 bytes gives the pieces 0-4, 4-10 and 10-30.
// When gated, the first is written now and the others queue for release_piece. The caller holds
// mu_.
void server::write_reply(const std::string& reply, const rule* how)
{
    if (!how || how->cuts.empty()) {
        write_all(reply);
    } else {
        size_t from = 0;
        bool first = true;
        for (size_t cut : how->cuts) {
            // Cuts must rise and lie inside the reply; others are skipped, so no empty piece
            // arises. With {10, 5, 40} on 30 bytes only 10 counts.
            if (cut <= from || cut >= reply.size()) continue;
            const std::string piece = reply.substr(from, cut - from);
            if (first || !how->gated)
                write_all(piece);
            else
                pieces_.push_back(piece);
            first = false;
            from = cut;
        }
        const std::string rest = reply.substr(from);
        if (first || !how->gated)
            write_all(rest);
        else
            pieces_.push_back(rest);
    }
    // Not closed while gated pieces wait, because drop_client would discard them.
    if (how && how->close_after && pieces_.empty()) drop_client();
}

// Records the request, picks the first matching rule and carries out its action, all under mu_, so
// how may point into rules_ throughout.
void server::handle_request(const request& r)
{
    std::function<void(server&, const request&)> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        // The request is already in requests_, so the count includes it and the first of its
        // method gets 1.
        int occurrence = 0;
        for (const request& earlier : requests_)
            if (earlier.method == r.method) ++occurrence;
        const rule* how = nullptr;
        // Rules are tried in the order they were added and the first match wins. The occurrence is
        // counted per method even for a rule that names none: with occurrence 2 it fits the second
        // OPTIONS as well as the second DESCRIBE.
        for (const rule& candidate : rules_) {
            if (!candidate.method.empty() && candidate.method != r.method) continue;
            if (candidate.occurrence != 0 && candidate.occurrence != occurrence) continue;
            how = &candidate;
            break;
        }
        const action what = how ? how->what : action::normal;
        bool ok = true;
        switch (what) {
        case action::silent: break;
        case action::drop: drop_client(); break;
        case action::status:
            write_reply(rtsp_common::reply_text(how->status, r.cseq, ""), how);
            break;
        case action::raw: {
            std::string text = how->raw;
            for (size_t at = text.find("{cseq}"); at != std::string::npos; at = text.find("{cseq}"))
                text.replace(at, 6, std::to_string(r.cseq));
            write_reply(text, how);
            break;
        }
        case action::wrong_cseq: {
            // Shifting a copy leaves the recorded request with its true CSeq, while normal_reply
            // still changes the session state as usual.
            request shifted = r;
            shifted.cseq = r.cseq + 1;
            write_reply(normal_reply(shifted, &ok), how);
            break;
        }
        case action::normal:
            write_reply(normal_reply(r, &ok), how);
            // Only a PLAY answered normally runs the hook; one replaced by another action does
            // not.
            if (ok && r.method == "PLAY") hook = play_hook_;
            break;
        }
        changed_.notify_all();
    }
    // Called on a copy after mu_ is released, because the hook is handed the server and its send
    // functions lock mu_.
    if (hook) hook(*this, r);
}

// Builds 16 bytes: a 12-byte RTP header (version 2, payload type 96, marker clear) and a 4-byte
// payload.
std::vector<uint8_t> end_stream_packet(const setup_stream& s)
{
    std::vector<uint8_t> p = {0x80, 96};
    // Appends the low bytes of v, highest first, as RTP's network order requires: put(200, 2) adds
    // 0x00 and 0xC8.
    auto put = [&p](uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--) p.push_back(uint8_t(v >> (8 * i)));
    };
    put(s.seq, 2);
    put(s.rtptime, 4);
    put(s.ssrc, 4);
    put(6, 4); // the end of the stream
    return p;
}

} // namespace rtsp_server
