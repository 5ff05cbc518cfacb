// Media for the RTSP test server: frames cut into packets of our payload format and sent,
// once the client plays, over UDP or interleaved on the RTSP connection, with sender
// reports and SDES first and the end-of-stream packet (W_END_STREAM) last. A script can
// drop, duplicate, reorder or delay given packets. The receiver reports the client sends
// back are captured.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/rtsp_server/rtsp_server.h"

namespace rtp_sender {

struct frame {
    std::vector<uint8_t> data;
    bool key = false;
    uint32_t ts = 0;    // RTP clock units from the stream's rtptime
    bool empty = false; // sent as one EXT_NULL_FRAMES
};

// Frame i of a test stream: `size` bytes of (i * 7 + j) & 0xFF.
frame pattern_frame(int i, int size, bool key, uint32_t ts);

struct stream_script {
    std::vector<frame> frames;
    int packet_size = 1400; // most frame bytes in one packet; larger frames are split
    bool end_stream = true;
    bool sender_report = true;
    bool sdes = true;
    // Impairments by packet index in the unimpaired order (0 is the first media packet).
    std::set<int> drop;
    std::set<int> duplicate;
    std::set<int> swap_with_next; // packet i goes after packet i + 1
    std::map<int, int> delay_ms;  // wait before sending packet i
};

// The packets of a stream: RTP header (seq from seq0, ts from ts0 + frame ts, marker on
// the packet that starts a key frame), extension words and frame bytes.
std::vector<std::vector<uint8_t>> packetize(const stream_script& s, uint16_t seq0, uint32_t ts0,
                                            uint32_t ssrc);

// The frames of each stream of an AVI-family file, in stream order, as the file reader
// gives them; timestamps turned into RTP units of clockrates[stream] (90000 when missing).
int scripts_from_file(const std::string& path, const std::vector<double>& clockrates,
                      std::map<int, stream_script>* out);

// The data-format text the file reader gives for an AVI-family file.
int data_format_from_file(const std::string& path, std::string* out);

// A sender report and an SDES chunk for ssrc, as one compound packet.
std::vector<uint8_t> sender_report_and_sdes(uint32_t ssrc, uint32_t rtp_ts, bool sr, bool sdes);

struct receiver_report {
    uint32_t sender_ssrc = 0; // the SSRC the report is about
    uint8_t fraction = 0;
    uint32_t cumulative_lost = 0;
    uint32_t highest_seq = 0;
    uint32_t lsr = 0, dlsr = 0;
    bool interleaved = false;
    int channel = -1;
};

// The receiver reports among the RTCP packets of p.
void parse_reports(const uint8_t* p, int n, bool interleaved, int channel,
                   std::vector<receiver_report>& out);

class sender {
public:
    // Scripts by medium index; media without a script get nothing.
    sender(rtsp_server::server& srv, std::map<int, stream_script> scripts);
    ~sender();
    sender(const sender&) = delete;
    sender& operator=(const sender&) = delete;

    // True once every scripted stream's packets were sent (bounded wait).
    bool wait_sent(int bound_ms = 10000);
    // Receiver reports seen so far (UDP ones and interleaved ones).
    std::vector<receiver_report> reports();
    bool wait_reports(size_t n, int bound_ms = 10000);
    void stop();

private:
    void run(std::vector<rtsp_server::setup_stream> streams);
    void poll_reports();
    void add_report(const uint8_t* p, int n, bool interleaved, int channel);

    rtsp_server::server& srv_;
    std::map<int, stream_script> scripts_;
    int rtp_fd_ = -1, rtcp_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable changed_;
    bool started_ = false;
    bool sent_ = false;
    std::vector<receiver_report> udp_reports_;
};

} // namespace rtp_sender
