// A scriptable RTSP/1.0 test server on loopback. It serves one described clip, answers
// OPTIONS, DESCRIBE, SETUP (UDP and TCP interleaved), PLAY (Range, Scale), PAUSE and
// TEARDOWN with Session, RTP-Info and an echo of the Transport, records every request byte
// for byte, and misbehaves when a rule says so. The set-up streams and the session state
// are kept so that a media sender can be attached to them (play hook).
//
// One thread serves one connection at a time (a new connection replaces the old one). The
// control functions may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/rtsp_common/rtsp_common.h"

namespace rtsp_server {

struct medium {
    std::string media_line; // after "m=", e.g. "video 0 RTP/AVP 96"
    std::string rtpmap;     // after "a=rtpmap:", e.g. "96 X-MQ62/90000"; empty: no line
    std::string fmtp;       // after "a=fmtp:"; empty: no line
    std::string control;    // after "a=control:"; empty: no line
    std::string extra;      // further lines of the section, each ending in CR LF
};

struct clip {
    std::string session_extra; // lines of the session part after the fixed ones
    std::vector<medium> media;
    std::string sdp() const;
};

// The clip with an MQ62 video and an xac audio medium, range 0 to 95.5 s.
clip demo_clip();

// Requests as both test servers read them; tests name them through this server.
using rtsp_common::request;

enum class action {
    normal,     // the reply the request calls for
    status,     // a reply with `status` and no further headers than CSeq
    wrong_cseq, // the normal reply with a CSeq one too high
    raw,        // `raw` instead of a reply; "{cseq}" in it becomes the request's CSeq
    silent,     // no reply
    drop,       // close the connection instead of replying
};

struct rule {
    std::string method; // empty: any method
    int occurrence = 0; // 1 for the first request of the method, ...; 0 every one
    action what = action::normal;
    int status = 0;
    std::string raw;
    std::vector<size_t> cuts; // the reply is written in pieces cut at these offsets
    bool gated = false;       // pieces after the first wait for release_piece()
    bool close_after = false; // close the connection once the reply is written
};

// A stream the client set up.
struct setup_stream {
    int index = -1; // medium index
    std::string control;
    std::string transport; // the client's Transport text
    bool tcp = false;
    int rtp_channel = -1, rtcp_channel = -1;
    uint16_t client_rtp_port = 0, client_rtcp_port = 0;
    uint32_t ssrc = 0;
    uint16_t seq = 0; // announced in RTP-Info
    uint32_t rtptime = 0;
};

// The end-of-stream packet of our payload format for a set-up stream, with the sequence
// number, time and ssrc it announced: a client's buffering waits for each stream's data or
// this.
std::vector<uint8_t> end_stream_packet(const setup_stream& s);

class server {
public:
    explicit server(clip c = demo_clip());
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Listens on 127.0.0.1 (port 0: the system chooses). 0 or -1.
    int start(uint16_t port = 0);
    void stop();
    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "clip") const;

    void add_rule(const rule& r);
    // Replaces the SDP the server sends (the clip stays for set-up and RTP-Info).
    void set_sdp(const std::string& sdp);
    // Called on the server thread after each PLAY reply was written.
    void set_play_hook(std::function<void(server&, const request&)> hook);
    // The server_port pair a UDP SETUP reply names (6970-6971 until set).
    void set_server_ports(uint16_t rtp, uint16_t rtcp);

    std::vector<request> requests() const;
    std::vector<std::string> request_texts() const;
    bool wait_requests(size_t n, int bound_ms = 10000) const;
    // Waits until the client has acknowledged every byte written to it, so that all of it
    // sits in the client's socket; false when the bound passes first.
    bool wait_delivered(int bound_ms = 10000) const;
    std::vector<setup_stream> streams() const;
    bool playing() const;
    const std::string& session_id() const { return session_; }
    // Connections accepted so far.
    int connections() const;
    // Interleaved frames the client sent, as (channel, payload).
    std::vector<std::pair<int, std::vector<uint8_t>>> client_frames() const;

    // Writes on the current connection; false when there is none.
    bool send_raw(const std::string& bytes);
    bool send_interleaved(uint8_t channel, const std::vector<uint8_t>& payload);
    // Writes the next piece of a gated reply; false when none waits.
    bool release_piece();
    size_t pending_pieces() const;
    void close_connection();

private:
    void run();
    void handle_bytes();
    void handle_request(const request& r);
    std::string normal_reply(const request& r, bool* ok);
    void write_reply(const std::string& reply, const rule* how);
    bool write_all(const std::string& bytes);
    void drop_client();

    clip clip_;
    std::string sdp_;
    std::string session_ = "4f2a9c11";
    rtsp_common::listener listener_;
    int client_ = -1;
    uint16_t port_ = 0;
    std::string inbox_;

    mutable std::mutex mu_; // everything below, and writes on the connection
    mutable std::condition_variable changed_;
    std::vector<rule> rules_;
    std::vector<request> requests_;
    std::vector<setup_stream> streams_;
    std::vector<std::pair<int, std::vector<uint8_t>>> client_frames_;
    std::deque<std::string> pieces_;
    bool playing_ = false;
    int connections_ = 0;
    std::function<void(server&, const request&)> play_hook_;
    std::string server_ports_ = "6970-6971";
};

} // namespace rtsp_server
