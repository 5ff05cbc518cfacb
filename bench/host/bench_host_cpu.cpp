// The processor time one host costs while it plays: ov8host plays a 10-second PCM clip
// headless, and the CPU time of the whole process (user and system, all threads) is printed
// as a ratio to the real time of the play; 0.01 is one per cent of one core.
//
//   bench_host_cpu [SECONDS [HOST]]   (default 10 s and the ov8host of this build; another
//                                     host binary compares an older build on the same clip)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/avi_mux/avi_mux.h"

namespace {

// A PCM clip of `seconds`, 44100 Hz 16-bit stereo in blocks of 100 ms, as demo_clip writes.
bool write_clip(const std::string& path, int seconds)
{
    avi_mux_stream a = avi_mux_audio(1, 2, 44100, seconds * 10, 4410 * 4, 4410);
    for (avi_mux_frame& f : a.frames) {
        f.bytes.assign(f.size, 0x10);
    }
    return avi_mux_write_file(path.c_str(), avi_mux_options{}, {a}) == 0;
}

double seconds_of(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const char* host = argc > 2 ? argv[2] : OV8HOST_PATH;
    if (seconds < 1 || seconds > 600 || argc > 3) {
        std::fprintf(stderr, "usage: bench_host_cpu [SECONDS [HOST]]   (SECONDS 1 to 600)\n");
        return 2;
    }
    const std::string clip = "/tmp/bench_host_cpu_" + std::to_string(getpid()) + ".avi";
    if (!write_clip(clip, seconds)) {
        std::fprintf(stderr, "bench_host_cpu: cannot write %s\n", clip.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
            _exit(127);
        execl(host, "ov8host", "--headless", clip.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    const bool waited = child > 0 && wait4(child, &status, 0, &usage) == child;
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(clip.c_str());
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_host_cpu: the host did not play the clip\n");
        return 1;
    }
    const double user = seconds_of(usage.ru_utime), sys = seconds_of(usage.ru_stime);
    std::printf("headless PCM play of %d s: %.1f s real, %.3f s user, %.3f s system\n", seconds, real, user, sys);
    std::printf("host CPU vs real time, headless PCM play: %.4f of one core (%lu voluntary, %lu involuntary "
                "context switches)\n",
                (user + sys) / real, usage.ru_nvcsw, usage.ru_nivcsw);
    return 0;
}
