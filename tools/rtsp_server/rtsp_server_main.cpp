// Serves over loopback until interrupted.
//   ov_rtsp_server [--port N] FILE   serves an AVI-family file to any number of clients, each
//                                    in its own session, over UDP or TCP interleaved
//   ov_rtsp_server [--port N]        serves the described demo clip (no media) to one client
//                                    at a time and prints the requests it got at the end
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/rtsp_file_server/rtsp_file_server.h"
#include "tools/rtsp_server/rtsp_server.h"

namespace {

const char kUsage[] = "usage: ov_rtsp_server [--port N] [FILE]\n";

// Waits for SIGINT or SIGTERM, blocked before any server thread starts so only sigwait sees them.
struct stop_signals {
    sigset_t set;
    stop_signals()
    {
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    void wait()
    {
        int sig = 0;
        sigwait(&set, &sig);
    }
};

int serve_file(const std::string& path, int port, stop_signals& signals)
{
    rtsp_file_server::server server;
    if (server.start(path, static_cast<uint16_t>(port)) != 0) return 1;
    printf("serving %s\n", server.url().c_str());
    fflush(stdout);
    signals.wait();
    server.stop();
    return 0;
}

int serve_demo(int port, stop_signals& signals)
{
    rtsp_server::server server;
    server.set_play_hook([](rtsp_server::server&, const rtsp_server::request& r) {
        printf("playing %s\n", r.url.c_str());
        fflush(stdout);
    });
    if (server.start(static_cast<uint16_t>(port)) != 0) {
        fprintf(stderr, "cannot listen on 127.0.0.1:%d (%s)\n", port, strerror(errno));
        return 1;
    }
    printf("serving %s\n", server.url().c_str());
    fflush(stdout);
    signals.wait();
    for (const std::string& text : server.request_texts()) printf("%s", text.c_str());
    server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 0;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf("%s", kUsage);
            return 0;
        } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long n = strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || n < 0 || n > 65535) {
                fprintf(stderr, "ov_rtsp_server: --port takes a number from 0 to 65535\n%s",
                        kUsage);
                return 2;
            }
            port = static_cast<int>(n);
        } else if (argv[i][0] != '-' && !file) {
            file = argv[i];
        } else {
            fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    stop_signals signals;
    return file ? serve_file(file, port, signals) : serve_demo(port, signals);
}
