// What our two RTSP test servers (the scriptable one and the file server) share: the
// messages a client sends (requests and interleaved frames, taken off the front of a
// connection's inbox), the text of replies, and the loopback sockets they listen, answer and
// send media on. Each server keeps its own answers to the methods, its own choice of when a
// reply names the session, and its own session state; only what both write alike is here.
//
//   rtsp_common::receive_into(fd, &inbox);
//   rtsp_common::take_messages(inbox, on_request, on_frame);
//   rtsp_common::write_all(fd, rtsp_common::reply_text(200, r.cseq, session_id, headers));
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace rtsp_common {

struct request {
    std::string text; // as received
    std::string method;
    std::string url;
    int cseq = -1;
    // Value of a header (name compared without regard to case), blanks after ":" skipped.
    std::string header(const std::string& name) const;
};

// Takes one interleaved frame ($, channel, 16-bit length, payload) or one complete request
// (headers and a Content-Length body) off the front of inbox: 2 a frame, 1 a request, 0
// when the front is not complete yet.
int take_message(std::string& inbox, request* r, int* channel, std::vector<uint8_t>* payload);

// Takes every complete message off the front of inbox, in the order they came.
void take_messages(std::string& inbox, const std::function<void(const request&)>& on_request,
                   const std::function<void(int channel, std::vector<uint8_t> payload)>& on_frame);

// The number after key in text (strtol, so leading blanks and a sign are read), or -1 when
// key is missing.
long number_after(const std::string& text, const std::string& key);

// The reason phrase for a status ("Status" for one we do not name).
const char* reason_text(int status);

// A whole reply: status line, CSeq, "Session: ID;timeout=60" unless session is empty, the
// headers (each ending in CR LF), a blank line and the body.
std::string reply_text(int status, int cseq, const std::string& session,
                       const std::string& headers = std::string(),
                       const std::string& body = std::string());

// The headers of a DESCRIBE reply that carries sdp for url.
std::string describe_headers(const std::string& url, const std::string& sdp);

// "rtp-rtcp", as Transport writes a port or channel pair.
std::string port_pair(int rtp, int rtcp);

// The Transport header of a SETUP reply: the client's text, the server's port pair (UDP
// only; empty for interleaved) and the stream's SSRC.
std::string transport_header(const std::string& client_transport, const std::string& server_ports,
                             uint32_t ssrc);

// Adds one stream's part to the text of an RTP-Info header, a comma between parts.
void add_rtp_info(std::string* info, const std::string& url, const std::string& control,
                  uint16_t seq, uint32_t rtptime);

// One interleaved frame: $, channel, 16-bit length, payload.
std::string interleaved_frame(int channel, const std::vector<uint8_t>& payload);

// --- loopback sockets ---

// A TCP listener on 127.0.0.1, the thread that serves it, and the pipe that wakes that
// thread out of poll when the server stops.
struct listener {
    int fd = -1;
    int wake_pipe[2] = {-1, -1};
    std::atomic<bool> running{false}; // the serving thread's loops end when it clears

    // Listens (port 0: the system chooses), the port in *bound once listening, then runs loop
    // on the serving thread. 0, or -1 with errno kept for the caller to report (the port in
    // use, or not the user's to take) and nothing left open.
    int start(uint16_t port, int backlog, uint16_t* bound, std::function<void()> loop);
    // Clears running, wakes the serving thread and joins it; false when it was not running.
    // The sockets stay open until close(), for the server to finish with first.
    bool stop();
    void close();

private:
    std::thread thread_;
};

// The next connection on a listener, with Nagle's delay off so that a reply goes out whole
// at once; its address in *peer unless peer is null. -1 when there is none.
int accept_connection(int listener, sockaddr_in* peer);

// A UDP socket on 127.0.0.1 at a port the system chooses, the port in *bound; or -1.
int udp_loopback(uint16_t* bound);

// A TCP connection to 127.0.0.1:port; -1 when it is refused.
int connect_loopback(uint16_t port);

// Writes all of bytes; false when the connection fails first (or fd is -1).
bool write_all(int fd, const std::string& bytes);

// Receives what has arrived on fd (one read) onto the end of inbox; recv's result.
ssize_t receive_into(int fd, std::string* inbox);

} // namespace rtsp_common
