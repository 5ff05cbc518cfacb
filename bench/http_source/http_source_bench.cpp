// Reads a 200 MB file from nginx on loopback through the HTTP source into a discarding
// reader, against the same file through the file source in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stream_plugin/avi_source/sal_source.h"
#include "tests/http_source/http_test_server.h"

namespace {

const size_t kFileBytes = size_t(200) << 20;
const int kPiece = 256 << 10;

// The file, its folder and the server, made once and removed at exit.
struct bench_setup {
    temp_folder folder;
    std::string path;
    std::unique_ptr<nginx_server> nginx;
    bench_setup()
    {
        path = folder.path() + "/clip.avi";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i * 31 + (i >> 9));
        for (size_t done = 0; f && done < kFileBytes; done += block.size())
            std::fwrite(block.data(), 1, block.size(), f);
        if (f) std::fclose(f);
        nginx = std::make_unique<nginx_server>(folder.path());
    }
};

bench_setup& setup()
{
    static bench_setup s;
    return s;
}

// Seconds to read the whole source; -1 on failure.
double read_all(const std::string& url, std::vector<uint8_t>* piece)
{
    auto t0 = std::chrono::steady_clock::now();
    SalSource* s = nullptr;
    if (SAL_Open(url.c_str(), &s, nullptr) < 0) return -1;
    size_t total = 0;
    for (int r; (r = SAL_ReadFull(s, piece->data(), kPiece)) > 0;) {
        benchmark::DoNotOptimize(piece->data());
        total += size_t(r);
    }
    SAL_Close(s);
    if (total != kFileBytes) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds for a plain GET read straight from the socket into the discarding buffer: what
// the loopback connection and the server give at best.
double read_raw(uint16_t port, std::vector<uint8_t>* piece)
{
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return -1;
    const char request[] = "GET /clip.avi HTTP/1.1\r\nHost:127.0.0.1\r\n\r\n";
    if (::send(fd, request, sizeof request - 1, 0) != ssize_t(sizeof request - 1)) return -1;
    std::string head;
    size_t body = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (::recv(fd, &c, 1, 0) != 1) return -1;
        head += c;
    }
    for (ssize_t r; body < kFileBytes && (r = ::recv(fd, piece->data(), piece->size(), 0)) > 0;) {
        benchmark::DoNotOptimize(piece->data());
        body += size_t(r);
    }
    ::close(fd);
    if (body != kFileBytes) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_HttpSourceAgainstFileSource(benchmark::State& state, const char* query)
{
    bench_setup& b = setup();
    if (!b.nginx->running()) {
        state.SkipWithError(b.nginx->why().c_str());
        return;
    }
    std::vector<uint8_t> piece(kPiece);
    double file_s = 0, http_s = 0, raw_s = 0;
    for (auto _ : state) {
        double f = read_all(b.path, &piece);
        double h = read_all(b.nginx->url("clip.avi") + query, &piece);
        double r = read_raw(b.nginx->port(), &piece);
        raw_s += r;
        if (f < 0 || h < 0 || r < 0) {
            state.SkipWithError("a read failed");
            return;
        }
        file_s += f;
        http_s += h;
    }
    double mb = double(kFileBytes) / (1 << 20) * double(state.iterations());
    state.counters["file_MBps"] = mb / file_s;
    state.counters["http_MBps"] = mb / http_s;
    // The HTTP source's throughput as a share of the file source's (target: at least 0.5).
    state.counters["http_vs_file"] = file_s / http_s;
    // Against a bare socket read of the same GET: the source's own cost.
    state.counters["raw_MBps"] = mb / raw_s;
    state.counters["http_vs_raw"] = raw_s / http_s;
}

} // namespace

BENCHMARK_CAPTURE(BM_HttpSourceAgainstFileSource, default_ring, "")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_HttpSourceAgainstFileSource, ring_4MiB, "?buffer=4096")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
