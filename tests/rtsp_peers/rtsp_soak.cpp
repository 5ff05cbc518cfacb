// A manual soak, too long for the test run: many ov8host plays over UDP and TCP interleaved
// from one ov_rtsp_server process that is stopped mid-play and then either continued or
// killed. It prints how many plays ended which way and exits 1 when any ended otherwise
// than the mode asks:
//   resume: stopped for 10 s, then continued: every play reaches the clip's end (exit 0).
//   kill:   stopped for 8 s, then killed: every play ends with exit 1 within 30 s of the kill.
// usage: rtsp_soak OV8HOST RTSP_SERVER resume|kill [PLAYS_PER_TRANSPORT]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer_support/pcm_clip.h"
#include "tests/peer_support/server_process.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct play {
    const char* transport = "";
    pid_t pid = -1;
    int status = -1; // exit status; -1 while running or when killed by a signal
    bool playing = false;
    bool done = false;
    int most_played = 0; // the largest play time polled, ms
    clock_type::time_point ended;
    std::string last;
};

int playtime(const std::string& line)
{
    const size_t at = line.find(" playtime=");
    if (at == std::string::npos || line[at + 10] == '-') return -1;
    return std::atoi(line.c_str() + at + 10);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || (std::strcmp(argv[3], "resume") != 0 && std::strcmp(argv[3], "kill") != 0)) {
        std::fprintf(stderr,
                     "usage: rtsp_soak OV8HOST RTSP_SERVER resume|kill [PLAYS_PER_TRANSPORT]\n");
        return 2;
    }
    const char* host = argv[1];
    const bool kill_mode = std::strcmp(argv[3], "kill") == 0;
    const int per_transport = argc > 4 ? std::atoi(argv[4]) : 32;
    if (per_transport < 1 || per_transport > 64) {
        std::fprintf(stderr, "rtsp_soak: 1 to 64 plays per transport\n");
        return 2;
    }
    const std::string clip = "rtsp_soak_" + std::to_string(getpid()) + ".avi";
    // 20 s of 8 kHz stereo PCM.
    if (peer_support::write_pcm_clip(clip, 200) != 0) {
        std::fprintf(stderr, "rtsp_soak: cannot write %s\n", clip.c_str());
        return 2;
    }
    std::string url;
    const pid_t server = peer_support::start_server(argv[2], clip, &url);
    if (server <= 0 || url.empty()) {
        std::fprintf(stderr, "rtsp_soak: the server did not start\n");
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        std::remove(clip.c_str());
        return 2;
    }

    const int n = 2 * per_transport;
    std::vector<play> plays(static_cast<size_t>(n));
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread> readers;
    for (int i = 0; i < n; i++) {
        play& p = plays[size_t(i)];
        p.transport = i % 2 ? "udp" : "interleaved";
        int out[2];
        if (pipe(out) != 0) break;
        p.pid = fork();
        if (p.pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0) dup2(null_fd, 2);
            const std::string options = std::string("default_trans=") + p.transport;
            execl(host, host, "--headless", "--seconds", "120", "--options", options.c_str(),
                  url.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        readers.emplace_back([&, i, fd = out[0]] {
            play& q = plays[size_t(i)];
            FILE* f = fdopen(fd, "r");
            char line[2048];
            while (f && std::fgets(line, sizeof line, f)) {
                std::lock_guard<std::mutex> l(mu);
                q.last = line;
                q.most_played = std::max(q.most_played, playtime(line));
                if (!q.playing && std::strstr(line, "state=playing") && playtime(line) >= 1000) {
                    q.playing = true;
                    cv.notify_all();
                }
            }
            if (f) std::fclose(f);
            int st = 0;
            waitpid(q.pid, &st, 0);
            std::lock_guard<std::mutex> l(mu);
            q.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            q.done = true;
            q.ended = clock_type::now();
            cv.notify_all();
        });
    }

    {
        // Every play a second in (or already over) before the server stops.
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, std::chrono::seconds(120), [&] {
            for (const play& p : plays)
                if (!p.playing && !p.done) return false;
            return true;
        });
    }
    kill(server, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(kill_mode ? 8 : 10));
    const clock_type::time_point fault_end = clock_type::now();
    if (kill_mode) {
        kill(server, SIGKILL);
    } else {
        kill(server, SIGCONT);
    }
    {
        // The hosts' own --seconds guard ends every play; beyond it something hangs.
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, std::chrono::seconds(kill_mode ? 60 : 150), [&] {
            for (const play& p : plays)
                if (!p.done) return false;
            return true;
        });
        for (const play& p : plays)
            if (!p.done) kill(p.pid, SIGKILL);
    }
    for (std::thread& t : readers) t.join();
    if (!kill_mode) {
        kill(server, SIGTERM);
    }
    waitpid(server, nullptr, 0);
    std::remove(clip.c_str());

    int good[2] = {0, 0}, bad[2] = {0, 0};
    double latest[2] = {0, 0};
    for (const play& p : plays) {
        const int t = std::strcmp(p.transport, "udp") == 0;
        const double after = std::chrono::duration<double>(p.ended - fault_end).count();
        latest[t] = std::max(latest[t], after);
        bool ok;
        if (kill_mode)
            ok = p.status == 1 && after <= 30.0 && p.last.find("state=error") != std::string::npos;
        else
            // Ended at the clip's end (20 s), not cut short.
            ok = p.status == 0 && p.last.find("state=ended") != std::string::npos &&
                 p.most_played >= 19000;
        (ok ? good : bad)[t]++;
        if (!ok)
            std::printf("%s play: exit %d, %.1f s after the %s, played to %d ms: %s", p.transport,
                        p.status, after, kill_mode ? "kill" : "continue", p.most_played,
                        p.last.c_str());
    }
    const char* what = kill_mode ? "ended with exit 1 within 30 s" : "played to the end";
    std::printf("%s: udp %d of %d %s (the last %.1f s after the %s), interleaved %d of %d %s "
                "(the last %.1f s after)\n",
                argv[3], good[1], good[1] + bad[1], what, latest[1],
                kill_mode ? "kill" : "continue", good[0], good[0] + bad[0], what, latest[0]);
    return bad[0] + bad[1] ? 1 : 0;
}
