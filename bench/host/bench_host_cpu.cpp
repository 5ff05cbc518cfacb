// The processor time one host costs while it plays: ov8host plays a 10-second clip headless,
// and the CPU time of the whole process (user and system, all threads) is printed as a ratio
// to the real time of the play; 0.01 is one per cent of one core. The clips: PCM alone, then
// the demo clip (MQ7 video beside an xac tone) through DirectDraw surfaces and through GDI
// (vr_use_ddraw=0).
//
//   bench_host_cpu [SECONDS [HOST]]   (default 10 s and the ov8host of this build; another
//                                     host binary compares an older build on the same clips)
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

bool write_demo_clip(const std::string& path, int seconds)
{
    const std::string cmd =
        std::string(DEMO_CLIP_PATH) + " " + path + " " + std::to_string(seconds) + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

double seconds_of(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Plays the clip headless and prints the host's CPU time against the real time; false when
// the host did not play it to its end.
bool measure(const char* host, const std::string& clip, const char* options, const char* what,
             int seconds)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
        if (*options)
            execl(host, "ov8host", "--headless", "--options", options, clip.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(host, "ov8host", "--headless", clip.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    const bool waited = child > 0 && wait4(child, &status, 0, &usage) == child;
    const double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_host_cpu: the host did not play the %s clip\n", what);
        return false;
    }
    const double user = seconds_of(usage.ru_utime), sys = seconds_of(usage.ru_stime);
    std::printf("headless %s play of %d s: %.1f s real, %.3f s user, %.3f s system\n", what,
                seconds, real, user, sys);
    std::printf(
        "host CPU vs real time, headless %s play: %.4f of one core (%lu voluntary, %lu involuntary "
        "context switches)\n",
        what, (user + sys) / real, usage.ru_nvcsw, usage.ru_nivcsw);
    std::fflush(stdout);
    return true;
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
    const std::string base = "/tmp/bench_host_cpu_" + std::to_string(getpid());
    const std::string pcm = base + "_pcm.avi", demo = base + "_demo.avi";
    if (!write_clip(pcm, seconds) || !write_demo_clip(demo, seconds)) {
        std::fprintf(stderr, "bench_host_cpu: cannot write the clips in /tmp\n");
        std::remove(pcm.c_str());
        std::remove(demo.c_str());
        return 1;
    }
    bool ok = measure(host, pcm, "", "PCM", seconds);
    ok = measure(host, demo, "", "MQ7 + xac (DirectDraw surfaces)", seconds) && ok;
    ok = measure(host, demo, "vr_use_ddraw=0", "MQ7 + xac (GDI)", seconds) && ok;
    std::remove(pcm.c_str());
    std::remove(demo.c_str());
    return ok ? 0 : 1;
}
