// The request framing, reply text and loopback sockets that both RTSP test servers use.
#include "tools/rtsp_common/rtsp_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace rtsp_common {

namespace {

// A string of nothing but blanks gives an empty result: i reaches s.size(), where substr is still
// valid.
std::string trim_left(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

sockaddr_in loopback(uint16_t port)
{
    // Value-initialised so that the padding bytes are zero too. Port 0 asks bind for a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Closes fd and returns -1, keeping the errno of the call that failed.
int fail_closing(int fd)
{
    // close may set errno itself, so the value is saved before the call and put back after it.
    const int why = errno;
    ::close(fd);
    errno = why;
    return -1;
}

} // namespace

// --- messages ---

std::string request::header(const std::string& name) const
{
    // The search starts at the first CR LF, which skips the request line: only header lines are
    // compared.
    size_t pos = text.find("\r\n");
    while (pos != std::string::npos) {
        const size_t start = pos + 2;
        const size_t end = text.find("\r\n", start);
        // An empty line ends the headers, so text in the body is not taken for a header.
        if (end == std::string::npos || end == start) break;
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(':');
        // The colon must stand right after a name of the same length, so asking for "Session" does
        // not match "Session-Id: 5".
        if (colon != std::string::npos && colon == name.size() &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
            return trim_left(line.substr(colon + 1));
        // The CR LF that ends this line is also the one before the next, so the loop continues
        // from it.
        pos = end;
    }
    return std::string();
}

long number_after(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    // Text after key that is not a number reads as 0, which differs from the -1 for a missing key.
    return strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// While a message is incomplete, inbox is left as it is, so the caller can append more bytes and
// try again. A '$' in front decides that the bytes are a frame and not a request.
int take_message(std::string& inbox, request* r, int* channel, std::vector<uint8_t>* payload)
{
    if (!inbox.empty() && inbox[0] == '$') {
        if (inbox.size() < 4) return 0;
        // High byte first. The casts keep bytes above 0x7f from turning negative where char is
        // signed: 0x01 0x90 gives 400.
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
    // A missing length (-1) or a length of 0 leaves the request ending at its blank line.
    const long body = number_after(r->text, "Content-Length:");
    if (body > 0) {
        if (inbox.size() < end + 4 + static_cast<size_t>(body)) return 0;
        r->text = inbox.substr(0, end + 4 + static_cast<size_t>(body));
    }
    // Exactly the bytes copied into text leave the inbox, so a following message now stands at its
    // front.
    inbox.erase(0, r->text.size());
    const size_t sp1 = r->text.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : r->text.find(' ', sp1 + 1);
    if (sp1 != std::string::npos) r->method = r->text.substr(0, sp1);
    if (sp2 != std::string::npos) r->url = r->text.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string cseq = r->header("CSeq");
    r->cseq = cseq.empty() ? -1 : atoi(cseq.c_str());
    return 1;
}

void take_messages(std::string& inbox, const std::function<void(const request&)>& on_request,
                   const std::function<void(int channel, std::vector<uint8_t> payload)>& on_frame)
{
    // Each message is off the inbox before its callback runs. The loop ends at an incomplete
    // message or an empty inbox, and what is left waits for the next call.
    for (;;) {
        request r;
        int channel = -1;
        std::vector<uint8_t> payload;
        const int got = take_message(inbox, &r, &channel, &payload);
        if (got == 0) return;
        if (got == 2)
            on_frame(channel, std::move(payload));
        else
            on_request(r);
    }
}

// --- replies ---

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

std::string reply_text(int status, int cseq, const std::string& session, const std::string& headers,
                       const std::string& body)
{
    // The body's length is not added here: a caller that passes a body puts Content-Length in
    // headers, as describe_headers does.
    std::string text = "RTSP/1.0 " + std::to_string(status) + " " + reason_text(status) +
                       "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!session.empty()) text += "Session: " + session + ";timeout=60\r\n";
    return text + headers + "\r\n" + body;
}

std::string describe_headers(const std::string& url, const std::string& sdp)
{
    // The slash after url makes a relative control such as "trackID=1" resolve to url/trackID=1.
    return "Content-Base: " + url +
           "/\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
           "\r\n";
}

std::string port_pair(int rtp, int rtcp)
{
    return std::to_string(rtp) + "-" + std::to_string(rtcp);
}

std::string transport_header(const std::string& client_transport, const std::string& server_ports,
                             uint32_t ssrc)
{
    // The client's own text comes first, so its choice of ports or channels is repeated back to
    // it.
    std::string text = "Transport: " + client_transport;
    if (!server_ports.empty()) text += ";server_port=" + server_ports;
    return text + ";ssrc=" + std::to_string(ssrc) + "\r\n";
}

void add_rtp_info(std::string* info, const std::string& url, const std::string& control,
                  uint16_t seq, uint32_t rtptime)
{
    if (!info->empty()) *info += ",";
    *info += "url=" + url + "/" + control + ";seq=" + std::to_string(seq) +
             ";rtptime=" + std::to_string(rtptime);
}

std::string interleaved_frame(int channel, const std::vector<uint8_t>& payload)
{
    std::string frame = "$";
    frame += static_cast<char>(channel);
    // Two length bytes, high one first, as take_message reads them: 400 bytes go as 0x01 0x90. A
    // payload must therefore fit in 65535 bytes.
    frame += static_cast<char>((payload.size() >> 8) & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
    frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return frame;
}

// --- loopback sockets ---

int listener::start(uint16_t port, int backlog, uint16_t* bound, std::function<void()> loop)
{
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a = loopback(port);
    socklen_t len = sizeof(a);
    // getsockname comes last because it reads back the port that bind settled on, which matters
    // when port is 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fd = fail_closing(fd);
    *bound = ntohs(a.sin_port);
    // A failed pipe leaves no descriptors of its own, so the listening socket is all there is to
    // close.
    if (pipe(wake_pipe) != 0) return fd = fail_closing(fd);
    // Set before the thread starts, since a loop that tests running would otherwise end at once.
    running = true;
    thread_ = std::thread(std::move(loop));
    return 0;
}

bool listener::stop()
{
    if (!running) return false;
    // Cleared before the byte is written, so the thread that wakes finds running already false.
    running = false;
    const char byte = 1;
    (void)!write(wake_pipe[1], &byte, 1);
    thread_.join();
    return true;
}

void listener::close()
{
    // Setting each descriptor to -1 makes a second call do nothing. Call this after stop(), as the
    // serving thread polls these descriptors.
    for (int* f : {&fd, &wake_pipe[0], &wake_pipe[1]}) {
        if (*f >= 0) ::close(*f);
        *f = -1;
    }
}

int accept_connection(int listener, sockaddr_in* peer)
{
    socklen_t len = sizeof(*peer);
    // accept wants the length pointer null when the address pointer is null.
    const int fd = accept(listener, reinterpret_cast<sockaddr*>(peer), peer ? &len : nullptr);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

int udp_loopback(uint16_t* bound)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    // Bound before use, so that the port can be told to the other side before anything is sent.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fail_closing(fd);
    *bound = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) return fail_closing(fd);
    return fd;
}

bool write_all(int fd, const std::string& bytes)
{
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // connection into an error instead of a SIGPIPE that ends the process.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t receive_into(int fd, std::string* inbox)
{
    char buf[4096];
    // At most 4096 bytes a call. 0 means the other side closed; on 0 or -1 inbox is unchanged.
    const ssize_t got = recv(fd, buf, sizeof(buf), 0);
    if (got > 0) inbox->append(buf, static_cast<size_t>(got));
    return got;
}

} // namespace rtsp_common
