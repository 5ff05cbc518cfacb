// An RTSP/1.0 server on loopback that serves one AVI-family file to any number of clients at
// once. Every connection gets its own session: DESCRIBE answers an SDP built from the file
// reader's description of the file, SETUP takes UDP (client_port) or TCP interleaved
// transports per stream, PLAY (with an npt Range to seek) sends the frames in our payload
// format, paced a little ahead of real time, until the end-of-stream packet (W_END_STREAM);
// PAUSE holds the sending and TEARDOWN or a closed connection ends the session.
//
//   rtsp_file_server::server s;
//   if (s.start("clip.avi") == 0) play(s.url());
//
// The frames are read once at start; a connection is served by its own thread, its media by
// another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_common/rtsp_common.h"

namespace rtsp_file_server {

// One stream of the file as it is served.
struct track {
    std::string media;  // "video" or "audio"
    std::string rtpmap; // after "a=rtpmap:"
    std::string fmtp;   // after "a=fmtp:"
    double clockrate = 90000.0;
    std::vector<rtp_sender::frame> frames; // ts in clockrate units from the stream's start
};

// The tracks of the data-format text of an AVI-family file (as the file reader writes it).
// Descriptions that are neither video nor audio, or encrypted ones, are refused: -1.
int tracks_from_data_format(const std::string& data_format, std::vector<track>* out);

// The SDP for tracks, with the clip's range 0 to duration_s in the first medium.
std::string sdp_of(const std::vector<track>& tracks, double duration_s);

class server {
public:
    server() = default;
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Reads path and listens on 127.0.0.1 (port 0: the system chooses). 0, or -1 with a line
    // on the standard error stream.
    int start(const std::string& path, uint16_t port = 0);
    void stop();
    uint16_t port() const { return port_; }
    std::string url() const;
    const std::string& sdp() const { return sdp_; }
    double duration() const { return duration_; }
    // Sessions whose media were sent to their end so far.
    int sessions_finished() const { return finished_.load(); }
    // Connections accepted so far.
    int connections() const { return connections_.load(); }
    // Session threads not yet joined: those still serving and those ended since the last
    // look (ended ones are joined within a second, so a long-running server keeps none).
    int workers_held();
    // How far ahead of real time media are sent, at most (ms; default 3000).
    void set_lead_ms(int ms) { lead_ms_ = ms; }
    // A stalling server, for clients' rebuffering: a session's first play sends nothing of
    // media time from ms on, until the client plays again (a negative ms: never stalls).
    void set_stall_ms(int ms) { stall_ms_ = ms; }

private:
    struct session;
    void accept_loop();
    void serve(std::shared_ptr<session> c);

    std::vector<track> tracks_;
    std::string sdp_;
    std::string name_;
    double duration_ = 0;
    int lead_ms_ = 3000;
    int stall_ms_ = -1;
    rtsp_common::listener listener_;
    uint16_t port_ = 0;
    std::atomic<int> finished_{0};
    std::atomic<int> connections_{0};
    std::atomic<uint32_t> next_id_{0};
    void join_ended_workers();

    struct worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex mu_;
    std::vector<worker> workers_;
};

} // namespace rtsp_file_server
