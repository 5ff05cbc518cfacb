// What the peer tests share: ov8host run as a program (its poll lines, error stream, exit
// status and time taken), the numbers of its poll lines, and the small PCM clip they play.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/peer_support/pcm_clip.h"

namespace peer_support {

struct run_result {
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
    double seconds = 0;
};

inline std::vector<std::string> read_lines(FILE* f)
{
    std::vector<std::string> v;
    char line[2048];
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        v.push_back(s);
    }
    return v;
}

// Runs the host headless with args. Verbose by default: the host prints assertion reports
// only then.
inline run_result run_host(const std::string& args, bool verbose = true)
{
    static std::atomic<int> runs{0};
    run_result r;
    const std::string err =
        "peer_err_" + std::to_string(getpid()) + "_" + std::to_string(runs++) + ".txt";
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = std::string(OV8HOST_PATH) + " --headless " +
                            (verbose ? "--verbose " : "") + args + " 2>" + err;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    r.out = read_lines(p);
    const int st = pclose(p);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (FILE* e = std::fopen(err.c_str(), "r")) {
        r.err = read_lines(e);
        std::fclose(e);
    }
    std::remove(err.c_str());
    return r;
}

inline std::string last_line(const run_result& r)
{
    return r.out.empty() ? "" : r.out.back();
}

// The number after key= in a poll line; -1 for "-" or a missing key.
inline int poll_number(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos || line[at + key.size() + 2] == '-') return -1;
    return std::atoi(line.c_str() + at + key.size() + 2);
}

// 8 kHz stereo PCM of `tenths` tenths of a second, written to a file of this process.
inline std::string make_pcm_clip(int tenths)
{
    const std::string path =
        "peer_clip_" + std::to_string(getpid()) + "_" + std::to_string(tenths) + ".avi";
    EXPECT_EQ(write_pcm_clip(path, tenths), 0);
    return path;
}

} // namespace peer_support
