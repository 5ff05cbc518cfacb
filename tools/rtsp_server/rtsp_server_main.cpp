// Serves the demo clip over loopback until interrupted, then prints the requests it got.
//   ov_rtsp_server [--port N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/rtsp_server/rtsp_server.h"

int main(int argc, char** argv)
{
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        fprintf(stderr, "port out of range\n");
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before the server thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    rtsp_server::server server;
    server.set_play_hook([](rtsp_server::server&, const rtsp_server::request& r) {
        printf("playing %s\n", r.url.c_str());
        fflush(stdout);
    });
    if (server.start(static_cast<uint16_t>(port)) != 0) {
        fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    printf("serving %s\n", server.url().c_str());
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    for (const std::string& text : server.request_texts())
        printf("%s", text.c_str());
    server.stop();
    return 0;
}
