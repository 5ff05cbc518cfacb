// A server program run as a process of its own, so that a test can stop, continue or kill
// it: it is given the clip to serve and prints its rtsp:// URL on its first line, as
// ov_rtsp_server does. server_process ends it when it goes out of scope; start_server
// leaves that to the caller.
#pragma once

#include <sys/types.h>

#include <string>

namespace peer_support {

// Starts program on clip and puts the URL it prints in *url (left as it was when none
// comes); the process id, or -1.
pid_t start_server(const char* program, const std::string& clip, std::string* url);

struct server_process {
    pid_t pid = -1;
    std::string url; // empty when the server did not start
    // end_signal is what ends the server after it has been continued (SIGTERM, SIGKILL).
    server_process(const char* program, const std::string& clip, int end_signal);
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

private:
    int end_signal_;
};

} // namespace peer_support
