/*
 * Forks a server with its standard output on a pipe, reads the first line to learn the URL, and
 * ties the process's life to an object: the constructor starts it, the destructor ends and reaps
 * it.
 */
#include "tests/peer_support/server_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace peer_support {

pid_t start_server(const char* program, const std::string& clip, std::string* url)
{
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(program, program, clip.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent's write end must go, or fgets would see no end of file when the child exits
    // without printing.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    if (f && std::fgets(line, sizeof line, f)) {
        const std::string s(line);
        const size_t at = s.find("rtsp://");
        if (at != std::string::npos) *url = s.substr(at, s.find_first_of("\r\n", at) - at);
    }
    if (f) std::fclose(f);
    return pid;
}

server_process::server_process(const char* program, const std::string& clip, int end_signal)
    : end_signal_(end_signal)
{
    pid = start_server(program, clip, &url);
}

server_process::~server_process()
{
    if (pid > 0) {
        // A stopped process acts on SIGTERM only once continued; without SIGCONT the waitpid below
        // could block.
        kill(pid, SIGCONT);
        kill(pid, end_signal_);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace peer_support
