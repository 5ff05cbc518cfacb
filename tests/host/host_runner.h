// Runs ov8host as a program for the host tests: its poll lines by field, its standard error
// and its exit status, within a bound, feeding its input when a poll line asks for it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Runs a program as a child with its three standard streams on pipes and gathers the result in one
// struct. A single loop reads both outputs until each is at its end or the bound passes. Each
// finished output line is split into fields at once, and those fields are offered to the
// reactions, whose lines go back to the child's input. The child is reaped only after the loop,
// which is when the exit status and elapsed time are filled in.
extern char** environ;

namespace host_runner {

// One poll line's fields, by name.
typedef std::map<std::string, std::string> fields;

inline fields parse_line(const std::string& line)
{
    fields f;
    size_t i = 0;
    while (i < line.size()) {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = line.substr(i, eq - i);
        size_t end;
        // A quoted value may hold spaces. In a=1 b="x y" the quote at 6 closes at 10, so three
        // characters from 7 are taken. An unclosed quote runs to the line's end.
        if (eq + 1 < line.size() && line[eq + 1] == '"') {
            end = line.find('"', eq + 2);
            if (end == std::string::npos) end = line.size();
            f[key] = line.substr(eq + 2, end - eq - 2);
            // Steps over the closing quote, so that the step below skips the space after it, as
            // for a plain value.
            end++;
        } else {
            end = line.find(' ', eq);
            if (end == std::string::npos) end = line.size();
            f[key] = line.substr(eq + 1, end - eq - 1);
        }
        i = end + 1;
    }
    return f;
}

inline std::string field(const fields& f, const char* key)
{
    auto it = f.find(key);
    return it == f.end() ? "" : it->second;
}

// A field as a number, -1 for "-" or a missing one.
inline long number(const fields& f, const char* key)
{
    auto it = f.find(key);
    return it == f.end() || it->second == "-" || it->second.empty() ? -1
                                                                    : std::atol(it->second.c_str());
}

struct run {
    // Also -1 when the pipes or the spawn failed or a signal ended the child; timed_out tells the
    // bound apart.
    int status = -1; // exit status, -1 when killed at the bound
    bool timed_out = false;
    std::vector<std::string> lines; // standard output
    // One entry per line, empty for a line without '=', so indexes match those of lines.
    std::vector<fields> polls;      // the same, by field
    std::string err;                // standard error
    uint32_t elapsed_ms = 0;
};

// A line for the host's input, sent once when a poll line satisfies when.
struct reaction {
    std::function<bool(const fields&)> when;
    std::string line;
    bool done = false;
};

inline bool err_has(const run& r, const std::string& text)
{
    return r.err.find(text) != std::string::npos;
}

// Runs host (the ov8host binary) with args and env settings that replace the environment's own
// of the same names; killed after bound_s seconds.
inline run run_host(const std::string& host, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, std::vector<reaction> reactions = {},
                    int bound_s = 60)
{
    run r;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child must not keep its own copy of the input's write end, or it would never see that
    // input end.
    for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> all = {host};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
        const std::string s = *e;
        bool replaced = false;
        for (const std::string& mine : env)
            replaced =
                replaced || s.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
        if (!replaced) envs.push_back(s);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid, host.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends; while it held a write end, reading that output would
    // never report the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return r;
    }
    std::string pending;
    const auto deadline = start + std::chrono::seconds(bound_s);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        // A closed stream is passed as -1, which poll ignores. The 200 ms wait lets the deadline
        // be checked while the host is silent.
        pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        char buf[4096];
        // Tests for any event, not only POLLIN, since a hang-up must also lead to the read that
        // returns 0.
        if (p[1].revents) {
            ssize_t n = read(err[0], buf, sizeof(buf));
            if (n <= 0)
                err_open = false;
            else
                r.err.append(buf, static_cast<size_t>(n));
        }
        if (!p[0].revents) continue;
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) {
            out_open = false;
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        // A read can end inside a line: after "a=1\nb" the "b" waits in pending for the rest. Text
        // never ended by a newline is not reported.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            r.lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            r.polls.push_back(parse_line(r.lines.back()));
            for (reaction& x : reactions) {
                // Conditions are tried in order on every line until they hold, so one line can set
                // off several reactions.
                if (!x.done && x.when(r.polls.back())) {
                    x.done = true;
                    std::string l = x.line + "\n";
                    if (write(in[1], l.data(), l.size()) < 0) break;
                }
            }
        }
    }
    close(in[1]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    // Reaps the child after a kill too, so none is left as a zombie.
    waitpid(pid, &st, 0);
    r.elapsed_ms = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
    r.status = !r.timed_out && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace host_runner
