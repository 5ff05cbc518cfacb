// The RTP reader over loopback UDP (datagrams read, checked, reassembled into entries and
// the entries released again) against a plain recv loop over the same socket in the same
// run, for frames of 1 KiB to 64 KiB cut into packets of at most 1400 frame bytes.
// Prints packets and bytes per second for both and the reader's share of the plain rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "stream_plugin/common/util/rtp/rtp_lib.h"
#include "bench/common/bench_common.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

namespace {

const int kPacketBytes = 1400;
// The count is a target for sizing a batch, not its exact length, since a batch holds whole frames
// only.
const int kBatchPackets = 64;

int quiet(void*, int, const char*, va_list)
{
    return 0;
}

// Stores v most significant byte first, the byte order RTP uses for its header fields on the wire.
void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// One batch of packets for frames of `frame` bytes; seq and timestamps are patched per batch.
struct batch {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> frame_of; // frame index within the batch of each packet
    int frames = 0;
    int64_t bytes = 0;
    // The sequence number runs on from batch to batch and wraps from 65535 to 0 with its type, as
    // RTP numbers do.
    uint16_t seq = 0;
    uint32_t ts = 0;

    explicit batch(int frame)
    {
        // Rounded up so that a short last packet counts: 1024 bytes need 1 packet, 8192 need 6 and
        // 65536 need 47. With 64 as the target that gives 64 frames, 10 frames (60 packets) and 1
        // frame (47 packets); max keeps at least one frame for sizes that need more than 64
        // packets.
        const int per_frame = (frame + kPacketBytes - 1) / kPacketBytes;
        frames = std::max(1, kBatchPackets / per_frame);
        for (int f = 0; f < frames; f++) {
            for (int at = 0; at < frame; at += kPacketBytes) {
                const int n = std::min(kPacketBytes, frame - at);
                // A frame that fits one packet gets type 2; otherwise the first piece gets 4, the
                // last 5 and those between 3. For 8192 bytes the piece at 0 is 4, those at 1400 to
                // 5600 are 3, and the one at 7000, with 1192 bytes, is 5.
                const uint32_t type =
                    frame <= kPacketBytes ? 2 : (at == 0 ? 4 : (at + n == frame ? 5 : 3));
                std::vector<uint8_t> p(16 + size_t(n), 0x5A);
                p[0] = 0x80;
                // The top bit is the RTP marker, set here on the first packet of a frame; the low
                // seven bits are payload type 96, from the dynamic range.
                p[1] = uint8_t((at == 0 ? 0x80 : 0) | 96);
                put32(p.data() + 8, 0x1111);
                // The payload header packs the piece's size into the upper 24 bits and the type
                // with bit 7 set into the low byte: 1400 bytes of type 4 give 0x00057884.
                put32(p.data() + 12, (uint32_t(n) << 8) | 0x80 | type);
                // The 16 header bytes are counted too, so the byte rates of both benchmarks cover
                // whole datagrams.
                bytes += int64_t(p.size());
                packets.push_back(std::move(p));
                frame_of.push_back(f);
            }
        }
    }
    void send(int fd, const sockaddr_in& to)
    {
        for (size_t i = 0; i < packets.size(); i++) {
            auto& p = packets[i];
            p[2] = uint8_t(seq >> 8);
            p[3] = uint8_t(seq);
            seq++;
            // Packets of one frame share a timestamp and frames lie 3600 ticks apart, 40 ms on a
            // 90 kHz clock. BM_rtp_reader sets the same clock rate and frame duration.
            put32(p.data() + 4, ts + uint32_t(frame_of[i]) * 3600);
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        ts += uint32_t(frames) * 3600;
    }
};

// Owns the receiving pair and the sending socket; its destructor closes all three, so a user that
// copies the handles must not close them as well.
struct loopback {
    zel_net_sock rx{}, rtcp{};
    int tx = -1;
    sockaddr_in to{};
    loopback()
    {
        zel_net_init();
        zel_net_socket(&rx, ZEL_NET_IPV4, ZEL_NET_DGRAM);
        zel_net_bind(&rx, "127.0.0.1", 0);
        zel_net_set_timeout(&rx, 0);
        // A batch is sent whole before the first read, so the socket's receive buffer has to hold
        // all of it.
        int size = RTP_UNICAST_RCVBUF;
        zel_net_rcvbuf(&rx, 1, &size);
        zel_net_socket(&rtcp, ZEL_NET_IPV4, ZEL_NET_DGRAM);
        zel_net_bind(&rtcp, "127.0.0.1", 0);
        zel_net_set_timeout(&rtcp, 0);
        // The bind to port 0 let the system choose a port; getsockname finds out which, and that
        // address becomes the target of send.
        socklen_t len = sizeof(to);
        getsockname(rx.socket, reinterpret_cast<sockaddr*>(&to), &len);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~loopback()
    {
        zel_net_close(&rx);
        zel_net_close(&rtcp);
        close(tx);
    }
};

void BM_plain_recv(benchmark::State& state)
{
    loopback lb;
    batch b(int(state.range(0)));
    std::vector<uint8_t> buf(65536);
    for (auto _ : state) {
        state.PauseTiming();
        b.send(lb.tx, lb.to);
        state.ResumeTiming();
        // recv does not block: while nothing is queued it fails and the loop polls again, so only
        // datagrams that arrived are counted.
        for (size_t got = 0; got < b.packets.size();)
            if (recv(lb.rx.socket, buf.data(), buf.size(), MSG_DONTWAIT) > 0) got++;
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["packets/s"] = benchmark::Counter(
        double(state.iterations()) * double(b.packets.size()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * b.bytes);
}

void BM_rtp_reader(benchmark::State& state)
{
    zel_log_set_hook(quiet, nullptr);
    loopback lb;
    batch b(int(state.range(0)));
    RtpStream rtp{};
    RTP_Init(&rtp, RTP_TRANSPORT_UDP, RTP_PAYLOAD_FORMAT_OV, 0, 0, 0, 0);
    rtp.rtp_sock = lb.rx;
    rtp.rtcp_sock = lb.rtcp;
    rtp.rtpmap.clockrate = 90000.0f;
    rtp.frame_duration = 3600.0f;
    // Matches the first sequence number a new batch sends.
    RTP_SetBaseSequence(&rtp, 0);
    zel_buffer* out = nullptr;
    const int size = 4 << 20;
    zel_buffer_create(&out, 1, &size);
    rtp.out_buffer = out;
    for (auto _ : state) {
        state.PauseTiming();
        b.send(lb.tx, lb.to);
        state.ResumeTiming();
        // The received counter runs on over all iterations, so the goal is set relative to its
        // present value.
        const int32_t want = rtp.received + int32_t(b.packets.size());
        while (rtp.received < want)
            if (RTP_HandleData(&rtp) < 0) break;
        // Releasing the entries is part of the timed work, and it empties the buffer before the
        // next batch.
        while (zel_buffer_rfe(out, 0) == 0) {}
    }
    if (rtp.lost) state.SkipWithError("packets were lost");
    state.counters["packets/s"] = benchmark::Counter(
        double(state.iterations()) * double(b.packets.size()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * b.bytes);
    // The sockets belong to the loopback pair.
    memset(&rtp.rtp_sock, 0, sizeof(rtp.rtp_sock));
    memset(&rtp.rtcp_sock, 0, sizeof(rtp.rtcp_sock));
    RTP_Destroy(&rtp);
    // The buffer goes after RTP_Destroy, because the stream refers to it through out_buffer until
    // then.
    zel_buffer_destroy(out);
    zel_log_set_hook(nullptr, nullptr);
}

BENCHMARK(BM_plain_recv)->Arg(1024)->Arg(8192)->Arg(65536);
BENCHMARK(BM_rtp_reader)->Arg(1024)->Arg(8192)->Arg(65536);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The strings have to match the Arg values registered above; a size without a ratio, such as
    // one filtered out, is passed over.
    for (const char* arg : {"1024", "8192", "65536"}) {
        double ratio = 0;
        if (!bench_ratio(reporter, "BM_plain_recv", "BM_rtp_reader", arg, &ratio)) continue;
        std::printf("RTP reader vs plain recv, %5s-byte frames: %.2f of the plain rate\n", arg,
                    ratio);
    }
    benchmark::Shutdown();
    return 0;
}
