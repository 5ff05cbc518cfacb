// Reads a 200 MB muxer file through the file reader's update into a reader that discards
// every entry, against a plain sequential read of the same file in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_plugin/avi_reader/avi_reader.h"
#include "tools/avi_mux/avi_mux.h"

namespace {

// Set by bench_make_file before the benchmarks run; both benchmarks open this file and main
// removes it afterwards.
std::string bench_path;
int64_t bench_file_size = 0;
// This and the reader's figure stay 0 until the reporter sees the matching run, which is how main
// knows whether there is a ratio to print.
double plain_bytes_per_second = 0;
double reader_bytes_per_second = 0;

void bench_make_file()
{
    const char* t = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, and the process id keeps two runs at the same
    // time from writing the same file.
    bench_path = std::string(t && *t ? t : "/tmp") + "/bench_avi_reader_" +
                 std::to_string(getpid()) + ".avi";
    // 25 fps video of about 20 KB frames and a 44.1 kHz audio track: about 200 MB.
    std::vector<avi_mux_stream> s;
    s.push_back(avi_mux_video("MQ62", 640, 480, 25, 1, 9000, 20000, 25));
    // The two tracks last equally long: 9000 frames at 25 fps are 360 s, and 15500 chunks of 1024
    // samples at 44100 Hz are about 359.9 s. Their payload is 180 MB of video and 18.6 MB of
    // audio.
    s.push_back(avi_mux_audio(0x500, 2, 44100, 15500, 1200, 1024));
    avi_mux_layout lay;
    if (avi_mux_write_file(bench_path.c_str(), {}, s, &lay) != 0) {
        std::fprintf(stderr, "bench_avi_reader: cannot write %s\n", bench_path.c_str());
        std::exit(1);
    }
    bench_file_size = int64_t(lay.file_size);
}

void BM_plain_read(benchmark::State& state)
{
    std::vector<char> block(1 << 18);
    for (auto _ : state) {
        int fd = ::open(bench_path.c_str(), O_RDONLY);
        int64_t total = 0;
        ssize_t r;
        while ((r = ::read(fd, block.data(), block.size())) > 0) total += r;
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    // Gives the library the bytes_per_second counter that the reporter picks up by name; the
    // reader benchmark does the same with the same size, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * bench_file_size);
}

void BM_reader_update(benchmark::State& state)
{
    const ov_stream_plugin* d = aviReader_get_plugin();
    std::string url = "file://" + bench_path;
    int64_t updates = 0;
    // Each iteration opens a new instance, so the time of open, play and close counts along with
    // the updates.
    for (auto _ : state) {
        void* inst = nullptr;
        if (d->open(url.c_str(), "", nullptr, nullptr, 0, &inst) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        d->play(inst, nullptr, nullptr, nullptr);
        zel_buffer* out = nullptr;
        d->get_output_buffers(inst, &out);
        int n = zel_buffer_num_buffers(out);
        int rv = 0;
        // Runs until update reports OV_DONE or a negative error. After each update every output
        // buffer is emptied, so entries do not pile up between calls.
        while (rv != OV_DONE && rv >= 0) {
            rv = d->update(inst);
            updates++;
            zel_buffer_entry e;
            for (int b = 0; b < n; b++)
                while (zel_buffer_read_front(out, b, &e) == 0) {
                    benchmark::DoNotOptimize(e.data);
                    // Removes the entry just looked at, so that the next front read reaches the
                    // one behind it.
                    zel_buffer_rfe(out, b);
                }
        }
        // Closed before rv is tested, so that a failed run also gives its instance back.
        d->close(inst, nullptr, nullptr);
        if (rv < 0) {
            state.SkipWithError("update failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bench_file_size);
    state.counters["updates"] = double(updates) / double(state.iterations());
}

class bench_ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            double bps = r.counters.count("bytes_per_second")
                             ? double(r.counters.at("bytes_per_second"))
                             : 0;
            // Matches only the start of the name, because the library appends parts such as the
            // fixed iteration count to it.
            if (r.benchmark_name().find("BM_plain_read") == 0) plain_bytes_per_second = bps;
            if (r.benchmark_name().find("BM_reader_update") == 0) reader_bytes_per_second = bps;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

BENCHMARK(BM_plain_read)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_reader_update)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The file has to exist before the benchmarks run, and it is removed only after they have all
    // finished.
    bench_make_file();
    bench_ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::remove(bench_path.c_str());
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("file: %lld bytes; read-ahead buffer: %u bytes; peak resident set: %ld KiB\n",
                (long long)bench_file_size, AVIR_DEFAULT_HFB_SIZE, ru.ru_maxrss);
    // Without a plain read, for example when a filter leaves it out, there is nothing to divide by
    // and the line is not printed.
    if (plain_bytes_per_second > 0)
        std::printf("reader update / plain read throughput: %.2f (target 0.70)\n",
                    reader_bytes_per_second / plain_bytes_per_second);
    benchmark::Shutdown();
    return 0;
}
