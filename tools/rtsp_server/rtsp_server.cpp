// The scriptable test server (see rtsp_server.h): the clip and its SDP, the control calls
// a test makes, the serving thread, and the parse of each request and its reply as the
// rules shape it.
#include "tools/rtsp_server/rtsp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <strings.h>

namespace rtsp_server {

namespace {

const char* reason_text(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string trim_left(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The number after key= in text, or -1.
long number_after(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return strtol(text.c_str() + at + key.size(), nullptr, 10);
}

} // namespace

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
    video.control = "trackID=1";
    video.extra = "a=range:npt=0-95.5\r\n";
    medium audio;
    audio.media_line = "audio 0 RTP/AVP 97";
    audio.rtpmap = "97 xac/44100";
    audio.fmtp = "97 formattag=1280;channels=2;samplespersec=44100;blockalign=1024";
    audio.control = "trackID=2";
    c.media = {video, audio};
    return c;
}

std::string request::header(const std::string& name) const
{
    size_t pos = text.find("\r\n");
    while (pos != std::string::npos) {
        const size_t start = pos + 2;
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size() &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
            return trim_left(line.substr(colon + 1));
        pos = end;
    }
    return std::string();
}

server::server(clip c) : clip_(std::move(c)), sdp_(clip_.sdp()) {}

server::~server()
{
    stop();
}

int server::start(uint16_t port)
{
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) return -1;
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listener_, 4) != 0) {
        // The caller reports errno: the port in use, or not the user's to take.
        const int why = errno;
        close(listener_);
        listener_ = -1;
        errno = why;
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe(wake_) != 0) {
        close(listener_);
        listener_ = -1;
        return -1;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return 0;
}

void server::stop()
{
    if (!running_) return;
    running_ = false;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    drop_client();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
    listener_ = -1;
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

void server::set_server_ports(uint16_t rtp, uint16_t rtcp)
{
    std::lock_guard<std::mutex> lock(mu_);
    server_ports_ = std::to_string(rtp) + "-" + std::to_string(rtcp);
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

bool server::wait_requests(size_t n, int bound_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms),
                             [&] { return requests_.size() >= n; });
}

bool server::wait_delivered(int bound_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        {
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

bool server::write_all(const std::string& bytes)
{
    if (client_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool server::send_raw(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    return write_all(bytes);
}

bool server::send_interleaved(uint8_t channel, const std::vector<uint8_t>& payload)
{
    std::string frame = "$";
    frame += static_cast<char>(channel);
    frame += static_cast<char>((payload.size() >> 8) & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
    frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return send_raw(frame);
}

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

void server::run()
{
    for (;;) {
        pollfd fds[3] = {};
        int client;
        {
            std::lock_guard<std::mutex> lock(mu_);
            client = client_;
        }
        fds[0].fd = wake_[0];
        fds[0].events = POLLIN;
        fds[1].fd = listener_;
        fds[1].events = POLLIN;
        fds[2].fd = client;
        fds[2].events = POLLIN;
        const int n = poll(fds, client >= 0 ? 3 : 2, 200);
        if (!running_ || (n > 0 && (fds[0].revents & POLLIN))) return;
        if (n <= 0) continue;
        if (fds[1].revents & POLLIN) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                std::lock_guard<std::mutex> lock(mu_);
                drop_client();
                client_ = fd;
                inbox_.clear();
                streams_.clear();
                playing_ = false;
                ++connections_;
                changed_.notify_all();
            }
            continue;
        }
        if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t got = recv(client, buf, sizeof(buf), 0);
            if (got <= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                if (client_ == client) drop_client();
                changed_.notify_all();
                continue;
            }
            inbox_.append(buf, static_cast<size_t>(got));
            handle_bytes();
        }
    }
}

int take_message(std::string& inbox, request* r, int* channel, std::vector<uint8_t>* payload)
{
    if (!inbox.empty() && inbox[0] == '$') {
        if (inbox.size() < 4) return 0;
        const size_t len = (static_cast<uint8_t>(inbox[2]) << 8) | static_cast<uint8_t>(inbox[3]);
        if (inbox.size() < 4 + len) return 0;
        *channel = static_cast<uint8_t>(inbox[1]);
        payload->assign(inbox.begin() + 4, inbox.begin() + 4 + static_cast<long>(len));
        inbox.erase(0, 4 + len);
        return 2;
    }
    const size_t end = inbox.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    *r = request();
    r->text = inbox.substr(0, end + 4);
    const long body = number_after(r->text, "Content-Length:");
    if (body > 0) {
        if (inbox.size() < end + 4 + static_cast<size_t>(body)) return 0;
        r->text = inbox.substr(0, end + 4 + static_cast<size_t>(body));
    }
    inbox.erase(0, r->text.size());
    const size_t sp1 = r->text.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : r->text.find(' ', sp1 + 1);
    if (sp1 != std::string::npos) r->method = r->text.substr(0, sp1);
    if (sp2 != std::string::npos) r->url = r->text.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string cseq = r->header("CSeq");
    r->cseq = cseq.empty() ? -1 : atoi(cseq.c_str());
    return 1;
}

void server::handle_bytes()
{
    for (;;) {
        request r;
        int channel = -1;
        std::vector<uint8_t> payload;
        const int got = take_message(inbox_, &r, &channel, &payload);
        if (got == 0) return;
        if (got == 2) {
            std::lock_guard<std::mutex> lock(mu_);
            client_frames_.emplace_back(channel, std::move(payload));
            continue;
        }
        handle_request(r);
    }
}

std::string server::normal_reply(const request& r, bool* ok)
{
    *ok = true;
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\n";
    const std::string session = "Session: " + session_ + ";timeout=60\r\n";
    if (r.method == "OPTIONS")
        return head + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n\r\n";
    if (r.method == "DESCRIBE") {
        return head + "Content-Base: " + r.url +
               "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp_.size()) + "\r\n\r\n" + sdp_;
    }
    if (r.method == "SETUP") {
        int index = -1;
        for (size_t i = 0; i < clip_.media.size(); ++i)
            if (!clip_.media[i].control.empty() && ends_with(r.url, "/" + clip_.media[i].control))
                index = static_cast<int>(i);
        if (index < 0) {
            *ok = false;
            return "RTSP/1.0 404 Not Found\r\nCSeq: " + std::to_string(r.cseq) + "\r\n\r\n";
        }
        setup_stream s;
        s.index = index;
        s.control = clip_.media[static_cast<size_t>(index)].control;
        s.transport = r.header("Transport");
        s.tcp = s.transport.find("/TCP") != std::string::npos;
        s.ssrc = 1000u + static_cast<uint32_t>(index);
        s.seq = static_cast<uint16_t>(100 * (index + 1));
        s.rtptime = 9000u * static_cast<uint32_t>(index + 1);
        std::string transport = s.transport;
        if (s.tcp) {
            s.rtp_channel = static_cast<int>(number_after(s.transport, "interleaved="));
            const size_t dash = s.transport.find('-', s.transport.find("interleaved="));
            s.rtcp_channel = dash == std::string::npos ? s.rtp_channel + 1
                                                       : atoi(s.transport.c_str() + dash + 1);
        } else {
            const long p = number_after(s.transport, "client_port=");
            s.client_rtp_port = static_cast<uint16_t>(p < 0 ? 0 : p);
            const size_t dash = s.transport.find('-', s.transport.find("client_port="));
            s.client_rtcp_port = static_cast<uint16_t>(dash == std::string::npos
                                                           ? s.client_rtp_port + 1
                                                           : atoi(s.transport.c_str() + dash + 1));
            transport += ";server_port=" + server_ports_;
        }
        transport += ";ssrc=" + std::to_string(s.ssrc);
        bool replaced = false;
        for (setup_stream& old : streams_)
            if (old.index == index) {
                old = s;
                replaced = true;
            }
        if (!replaced) streams_.push_back(s);
        return head + session + "Transport: " + transport + "\r\n\r\n";
    }
    if (r.method == "PLAY") {
        std::string range = r.header("Range");
        if (range.empty()) {
            range = "npt=0.000-";
            for (const medium& m : clip_.media) {
                const size_t at = m.extra.find("a=range:");
                if (at != std::string::npos) {
                    range = m.extra.substr(at + 8, m.extra.find("\r\n", at) - at - 8);
                    break;
                }
            }
        }
        std::string reply = head + session + "Range: " + range + "\r\n";
        const std::string scale = r.header("Scale");
        if (!scale.empty()) reply += "Scale: " + scale + "\r\n";
        std::string info;
        for (const setup_stream& s : streams_) {
            if (!info.empty()) info += ",";
            info += "url=" + r.url + "/" + s.control + ";seq=" + std::to_string(s.seq) +
                    ";rtptime=" + std::to_string(s.rtptime);
        }
        if (!info.empty()) reply += "RTP-Info: " + info + "\r\n";
        playing_ = true;
        return reply + "\r\n";
    }
    if (r.method == "PAUSE") {
        playing_ = false;
        return head + session + "\r\n";
    }
    if (r.method == "TEARDOWN") {
        playing_ = false;
        streams_.clear();
        return head + session + "\r\n";
    }
    *ok = false;
    return "RTSP/1.0 405 Method Not Allowed\r\nCSeq: " + std::to_string(r.cseq) + "\r\n\r\n";
}

void server::write_reply(const std::string& reply, const rule* how)
{
    if (!how || how->cuts.empty()) {
        write_all(reply);
    } else {
        size_t from = 0;
        bool first = true;
        for (size_t cut : how->cuts) {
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
    if (how && how->close_after && pieces_.empty()) drop_client();
}

void server::handle_request(const request& r)
{
    std::function<void(server&, const request&)> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        int occurrence = 0;
        for (const request& earlier : requests_)
            if (earlier.method == r.method) ++occurrence;
        const rule* how = nullptr;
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
            write_reply("RTSP/1.0 " + std::to_string(how->status) + " " + reason_text(how->status) +
                            "\r\nCSeq: " + std::to_string(r.cseq) + "\r\n\r\n",
                        how);
            break;
        case action::raw: {
            std::string text = how->raw;
            for (size_t at = text.find("{cseq}"); at != std::string::npos; at = text.find("{cseq}"))
                text.replace(at, 6, std::to_string(r.cseq));
            write_reply(text, how);
            break;
        }
        case action::wrong_cseq: {
            request shifted = r;
            shifted.cseq = r.cseq + 1;
            write_reply(normal_reply(shifted, &ok), how);
            break;
        }
        case action::normal:
            write_reply(normal_reply(r, &ok), how);
            if (ok && r.method == "PLAY") hook = play_hook_;
            break;
        }
        changed_.notify_all();
    }
    if (hook) hook(*this, r);
}

} // namespace rtsp_server
