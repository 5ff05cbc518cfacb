/*
 * Turns scripted frames into RTP packets and plays them to an RTSP client from a background
 * thread. The server's play hook starts run, which packetizes each stream, applies the script's
 * impairments, sends the RTCP packets and then the media, and finally collects reports until stop.
 * mu_ guards started_, sent_ and the UDP reports, and changed_ wakes the waiting callers.
 * Interleaved reports stay with the server and are parsed again whenever reports is called.
 */
#include "tools/rtp_sender/rtp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tools/rtsp_common/rtsp_common.h"

namespace rtp_sender {

namespace {

// Packet types occupy the low bits of the extension word, the flags below sit at 0x40 and 0x80,
// and a count starts at bit 8, so the parts combine with OR.
const uint32_t W_NULL = 1, W_NEW = 2, W_PARTIAL = 3, W_START = 4, W_END = 5, W_END_STREAM = 6;
const uint32_t W_MORE = 0x40, W_KEY = 0x80;
const uint8_t PAYLOAD_TYPE = 96;

// Appends in network byte order, most significant byte first; rd32 reads the same order back.
void put32(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

uint32_t rd32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The 12-byte fixed RTP header: 0x80 is version 2 with no padding, extension or CSRC entries, and
// the marker is the top bit of the payload type byte.
std::vector<uint8_t> header(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker)
{
    std::vector<uint8_t> v;
    v.push_back(0x80);
    v.push_back(uint8_t((marker ? 0x80 : 0) | PAYLOAD_TYPE));
    v.push_back(uint8_t(seq >> 8));
    v.push_back(uint8_t(seq));
    put32(v, ts);
    put32(v, ssrc);
    return v;
}

void send_udp(int fd, uint16_t port, const std::vector<uint8_t>& d)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

} // namespace

frame pattern_frame(int i, int size, bool key, uint32_t ts)
{
    frame f;
    f.data.resize(size_t(size));
    for (int j = 0; j < size; j++) f.data[size_t(j)] = uint8_t(i * 7 + j);
    f.key = key;
    f.ts = ts;
    return f;
}

// Emits one packet for an empty or small frame and several for a larger one. seq is 16 bits wide
// and wraps from 65535 to 0. Positions in the returned list are the packet indices the script's
// impairments refer to.
std::vector<std::vector<uint8_t>> packetize(const stream_script& s, uint16_t seq0, uint32_t ts0,
                                            uint32_t ssrc)
{
    std::vector<std::vector<uint8_t>> out;
    uint16_t seq = seq0;
    const size_t max = s.packet_size > 0 ? size_t(s.packet_size) : 1400;
    uint32_t last_ts = ts0;
    for (const frame& f : s.frames) {
        const uint32_t ts = ts0 + f.ts;
        last_ts = ts;
        const uint32_t key = f.key ? W_KEY : 0;
        if (f.empty) {
            auto p = header(seq++, ts, ssrc, false);
            // The upper 24 bits hold a frame count of 1 here, whereas packets with data hold their
            // byte count there.
            put32(p, (1u << 8) | key | W_NULL);
            out.push_back(std::move(p));
            continue;
        }
        if (f.data.size() <= max) {
            auto p = header(seq++, ts, ssrc, f.key);
            put32(p, (uint32_t(f.data.size()) << 8) | key | W_NEW);
            p.insert(p.end(), f.data.begin(), f.data.end());
            out.push_back(std::move(p));
            continue;
        }
        // Only frames larger than max get here, so the first piece is never also the last. With
        // max 1400, 3000 bytes become 1400 start, 1400 partial and 200 end.
        for (size_t at = 0; at < f.data.size(); at += max) {
            const size_t n = std::min(max, f.data.size() - at);
            const uint32_t type = at == 0 ? W_START : (at + n == f.data.size() ? W_END : W_PARTIAL);
            // The marker goes on the first piece alone, while the key flag is repeated in each
            // piece's extension word.
            auto p = header(seq++, ts, ssrc, at == 0 && f.key);
            put32(p, (uint32_t(n) << 8) | key | type);
            p.insert(p.end(), f.data.begin() + long(at), f.data.begin() + long(at + n));
            out.push_back(std::move(p));
        }
    }
    if (s.end_stream) {
        // Reuses the last frame's timestamp, or ts0 if the script has no frames.
        auto p = header(seq++, last_ts, ssrc, false);
        put32(p, W_END_STREAM);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<uint8_t> sender_report_and_sdes(uint32_t ssrc, uint32_t rtp_ts, bool sr, bool sdes)
{
    std::vector<uint8_t> v;
    if (sr) {
        // The length field counts 32-bit words minus one: 6 means 28 bytes. LSR is the middle 32
        // bits of the NTP time, so this one comes back as 0x12345678.
        v.insert(v.end(), {0x80, 200, 0, 6});
        // A fixed wall-clock time, so a test can find it again in the reports' LSR.
        for (uint32_t x : {ssrc, 0xE0001234u, 0x56780000u, rtp_ts, 0u, 0u}) put32(v, x);
    }
    if (sdes) {
        // Length 4 means 20 bytes: header, SSRC, a CNAME item of 2 + 6 bytes, and four zero bytes
        // that end the list and fill the word.
        v.insert(v.end(), {0x81, 202, 0, 4});
        put32(v, ssrc);
        v.insert(v.end(), {1, 6, 's', 'e', 'r', 'v', 'e', 'r', 0, 0});
        v.insert(v.end(), {0, 0}); // pad to a word
    }
    return v;
}

sender::sender(rtsp_server::server& srv, std::map<int, stream_script> scripts)
    : srv_(srv), scripts_(std::move(scripts))
{
    uint16_t rtp_port = 0, rtcp_port = 0;
    rtp_fd_ = rtsp_common::udp_loopback(&rtp_port);
    rtcp_fd_ = rtsp_common::udp_loopback(&rtcp_port);
    if (rtp_fd_ >= 0 && rtcp_fd_ >= 0) srv_.set_server_ports(rtp_port, rtcp_port);
    // Runs on each play request, but started_ lets only the first one launch the thread. The
    // streams are copied into the thread at that moment.
    srv_.set_play_hook([this](rtsp_server::server& s, const rtsp_server::request&) {
        std::lock_guard<std::mutex> lock(mu_);
        if (started_) return;
        started_ = true;
        thread_ = std::thread(&sender::run, this, s.streams());
    });
}

// The thread must be joined before the sockets it uses are closed.
sender::~sender()
{
    stop();
    if (rtp_fd_ >= 0) close(rtp_fd_);
    if (rtcp_fd_ >= 0) close(rtcp_fd_);
}

// Removes the hook first, since it captures this and could otherwise start a thread later. A
// repeated call finds nothing to join.
void sender::stop()
{
    srv_.set_play_hook(nullptr);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void sender::run(std::vector<rtsp_server::setup_stream> streams)
{
    struct lane {
        rtsp_server::setup_stream setup;
        const stream_script* script;
        std::vector<std::vector<uint8_t>> packets;
        std::vector<int> order;
        size_t next = 0;
    };
    std::vector<lane> lanes;
    for (const auto& st : streams) {
        auto it = scripts_.find(st.index);
        if (it == scripts_.end()) continue;
        lane l{st, &it->second, packetize(it->second, st.seq, st.rtptime, st.ssrc), {}, 0};
        std::vector<int> base;
        for (int i = 0; i < int(l.packets.size()); i++) base.push_back(i);
        // Swaps act on positions in ascending order, so neighbours cascade: {0, 1} turns 0 1 2
        // into 1 0 2 and then 1 2 0, moving packet 0 back twice.
        for (int i : it->second.swap_with_next)
            if (i >= 0 && i + 1 < int(base.size())) std::swap(base[size_t(i)], base[size_t(i) + 1]);
        for (int i : base) {
            // Drop and duplicate look up the original packet index, not the position after
            // swapping. Drop wins when a packet is in both sets.
            if (it->second.drop.count(i)) continue;
            l.order.push_back(i);
            if (it->second.duplicate.count(i)) l.order.push_back(i);
        }
        lanes.push_back(std::move(l));
    }
    auto send = [&](const lane& l, const std::vector<uint8_t>& d, bool rtcp) {
        if (l.setup.tcp)
            srv_.send_interleaved(uint8_t(rtcp ? l.setup.rtcp_channel : l.setup.rtp_channel), d);
        else
            send_udp(rtcp ? rtcp_fd_ : rtp_fd_,
                     rtcp ? l.setup.client_rtcp_port : l.setup.client_rtp_port, d);
    };
    for (const lane& l : lanes) {
        if (l.script->sender_report || l.script->sdes)
            send(l,
                 sender_report_and_sdes(l.setup.ssrc, l.setup.rtptime, l.script->sender_report,
                                        l.script->sdes),
                 true);
    }
    // Round robin over the streams, one packet each, as a server interleaves its media.
    for (bool more = true; more && !stop_;) {
        more = false;
        for (lane& l : lanes) {
            if (l.next >= l.order.size()) continue;
            const int i = l.order[l.next++];
            // Delays also go by original index, so a duplicated packet waits twice. The sleep
            // holds up the other streams too, as one thread serves them all.
            auto d = l.script->delay_ms.find(i);
            if (d != l.script->delay_ms.end())
                std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
            send(l, l.packets[size_t(i)], false);
            more = true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        sent_ = true;
    }
    changed_.notify_all();
    while (!stop_) poll_reports();
}

void sender::poll_reports()
{
    // The 20 ms limit lets run notice stop_ soon. poll ignores a negative descriptor, so without a
    // socket this is just a pause.
    pollfd p{rtcp_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) return;
    uint8_t buf[1500];
    const ssize_t n = recv(rtcp_fd_, buf, sizeof(buf), 0);
    if (n > 0) add_report(buf, int(n), false, -1);
}

// Walks the packets of a compound RTCP datagram and stops at one that claims more bytes than
// remain. From each receiver report it takes the first report block only.
void parse_reports(const uint8_t* p, int n, bool interleaved, int channel,
                   std::vector<receiver_report>& out)
{
    for (int at = 0; at + 4 <= n;) {
        // The length field is in words minus one, so 7 means 32 bytes. The result is at least 4,
        // so the loop always advances.
        const int size = 4 * (((p[at + 2] << 8) | p[at + 3]) + 1);
        if (at + size > n) break;
        // Type 201 is a receiver report and the low five bits count its blocks. 32 bytes cover the
        // 8-byte head and one 24-byte block.
        if (p[at + 1] == 201 && (p[at] & 0x1F) >= 1 && size >= 32) {
            const uint8_t* b = p + at;
            receiver_report r;
            r.sender_ssrc = rd32(b + 8);
            r.fraction = b[12];
            // The word shares its top byte with the fraction lost, so the mask keeps the lower 24
            // bits.
            r.cumulative_lost = rd32(b + 12) & 0xFFFFFF;
            r.highest_seq = rd32(b + 16);
            r.lsr = rd32(b + 24);
            r.dlsr = rd32(b + 28);
            r.interleaved = interleaved;
            r.channel = channel;
            out.push_back(r);
        }
        at += size;
    }
}

void sender::add_report(const uint8_t* p, int n, bool interleaved, int channel)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        parse_reports(p, n, interleaved, channel, udp_reports_);
    }
    changed_.notify_all();
}

// Copies the UDP reports under the lock, then appends those parsed from the server's frames on odd
// channels, the usual RTCP half of an interleaved pair.
std::vector<receiver_report> sender::reports()
{
    std::vector<receiver_report> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        out = udp_reports_;
    }
    for (const auto& f : srv_.client_frames())
        if (f.first % 2 == 1)
            parse_reports(f.second.data(), int(f.second.size()), true, f.first, out);
    return out;
}

bool sender::wait_sent(int bound_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers both a send that finished before the wait and a spurious wakeup. The
    // result is false on timeout.
    return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms), [this] { return sent_; });
}

bool sender::wait_reports(size_t n, int bound_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // reports locks mu_ itself, so it must be called before the lock below is taken.
        if (reports().size() >= n) return true;
        std::unique_lock<std::mutex> lock(mu_);
        // Interleaved reports do not signal changed_, so the wait is cut into 20 ms slices and the
        // count is taken again.
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return reports().size() >= n;
}

} // namespace rtp_sender
