/*
 * Runs the servers and temporary folders that HTTP tests work against. The scriptable server
 * listens on a loopback port, and its accept thread gives each connection a worker thread that
 * runs the test's script on it. Requests are recorded as the script reads them; one mutex guards
 * that list, the open sockets and the stop flag. Its destructor shuts the sockets down to wake
 * blocked threads, then joins them. The second half writes a configuration for a real nginx,
 * starts it as a child process and waits until it is up, retrying on another port if that fails.
 */
#include "tests/http_source/http_test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

// --- connection ---

bool http_test_conn::read_request()
{
    for (;;) {
        // Look in the kept bytes before receiving: a second request may have come with the first,
        // and waiting for more data would then block. Whatever follows the blank line stays for
        // the next call.
        size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            request_ = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            // Recorded before the script can answer, so a client that has its answer finds the
            // request in the list.
            server_->record(request_);
            return true;
        }
        char b[4096];
        ssize_t r = ::recv(fd_, b, sizeof b, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        pending_.append(b, size_t(r));
    }
}

int64_t http_test_conn::range_start() const
{
    size_t at = request_.find("Range: bytes=");
    // Skips the 13 characters of the search text, and strtoll stops at the dash: "bytes=123457-"
    // gives 123457.
    if (at == std::string::npos) return -1;
    return std::strtoll(request_.c_str() + at + 13, nullptr, 10);
}

bool http_test_conn::send(const void* bytes, size_t n)
{
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        // send may take only part of the bytes, so the loop goes on from there. Without
        // MSG_NOSIGNAL, a client that has closed would end the whole test process with SIGPIPE.
        ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool http_test_conn::send_in_pieces(const std::string& text, size_t piece)
{
    // `piece` must not be 0, or the loop would not advance.
    for (size_t at = 0; at < text.size(); at += piece)
        if (!send(text.data() + at, std::min(piece, text.size() - at))) return false;
    return true;
}

void http_test_conn::wait_for_close()
{
    // Bytes that still arrive are dropped and not recorded. The server's destructor ends this wait
    // too, by shutting the socket down.
    char b[4096];
    for (;;) {
        ssize_t r = ::recv(fd_, b, sizeof b, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
    }
}

void http_test_conn::reset()
{
    // Lingering for 0 seconds makes close send a reset in place of an orderly end. The reset goes
    // out when the worker closes the socket, after the script has returned.
    linger l = {1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RD);
}

// --- scriptable server ---

http_test_server::http_test_server(script s) : script_(std::move(s))
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(listen_fd_, 64) < 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        std::perror("http_test_server");
        std::abort();
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens: a client may connect as soon as the
    // constructor is done.
    acceptor_ = std::thread([this] { accept_loop(); });
}

http_test_server::~http_test_server()
{
    {
        // Workers take a socket off the list and close it under this lock, so no shutdown here can
        // hit a descriptor number that has been reused. The lock must be released before the
        // joins, because the workers need it to finish.
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accept thread adds workers, so it has to end before the list is walked.
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listen_fd_);
}

void http_test_server::accept_loop()
{
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(mu_);
        if (fd < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // This connection was accepted while the destructor was already past its shutdowns. A
        // worker for it could block for good and hold up the join.
        if (stopping_) {
            ::close(fd);
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Listed before its worker starts, so the destructor can wake the worker from its first
        // receive on.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            http_test_conn c(this, fd);
            script_(c);
            std::lock_guard<std::mutex> lock(mu_);
            for (size_t i = 0; i < open_fds_.size(); i++)
                if (open_fds_[i] == fd) open_fds_.erase(open_fds_.begin() + long(i));
            ::close(fd);
        });
    }
}

std::string http_test_server::url(const std::string& path_and_query) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

void http_test_server::record(const std::string& request)
{
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    changed_.notify_all();
}

std::vector<std::string> http_test_server::requests()
{
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, since workers may add to the list once the lock is released.
    return requests_;
}

bool http_test_server::wait_requests(size_t n, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The count is checked before waiting, so requests that came earlier are not missed. False
    // means that the time ran out.
    return changed_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

void http_test_serve(http_test_conn& c, const std::vector<uint8_t>& body, bool honour_range)
{
    // Serves one request after another on the same connection until the client closes.
    while (c.read_request()) {
        int64_t from = honour_range ? c.range_start() : -1;
        std::string head;
        // The last byte can still be asked for: with 1000 bytes, 999 gives "999-999/1000" and 1000
        // gives 416.
        if (from >= 0 && uint64_t(from) >= body.size()) {
            c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        if (from >= 0) {
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                   "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                   "\r\n";
        } else {
            from = 0;
            head = "HTTP/1.1 200 OK\r\n";
        }
        head += "Content-Length: " + std::to_string(body.size() - size_t(from)) + "\r\n\r\n";
        // One write: the first bytes of the body arrive together with the header.
        head.append(reinterpret_cast<const char*>(body.data()) + from, body.size() - size_t(from));
        if (!c.send(head)) return;
    }
}

std::string http_test_head(int64_t from, size_t size)
{
    // Offset 0 gives a plain 200, even if a Range asked for it. `from` must not exceed `size`;
    // 120000 of 700000 gives "bytes 120000-699999/700000" and a length of 580000.
    std::string head = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                      std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                      std::to_string(size) + "\r\n"
                                : std::string("HTTP/1.1 200 OK\r\n");
    return head + "Content-Length: " + std::to_string(size - size_t(from)) + "\r\n\r\n";
}

// --- temporary folder ---

temp_folder::temp_folder()
{
    const char* t = std::getenv("TMPDIR");
    std::string base = t && *t ? t : "/tmp";
    std::string pattern = base + "/ov_http_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back(0);
    if (::mkdtemp(p.data())) path_ = p.data();
}

temp_folder::~temp_folder()
{
    // An empty path means that no folder was made. Otherwise FTW_DEPTH removes the contents before
    // their folder, and FTW_PHYS removes links themselves without following them.
    if (path_.empty()) return;
    ::nftw(
        path_.c_str(), [](const char* f, const struct stat*, int, FTW*) { return ::remove(f); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string temp_folder::write(const std::string& name, const std::vector<uint8_t>& bytes) const
{
    std::string f = path_ + "/" + name;
    std::ofstream out(f, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return f;
}

std::vector<uint8_t> read_file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// --- nginx ---

std::string nginx_program()
{
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

namespace {

uint16_t free_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // The port is free again from here on, so it is only a likely candidate for the caller. 0
    // means that none was found.
    if (fd >= 0) ::close(fd);
    return port;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

nginx_server::nginx_server(const std::string& root, const std::string& server_extra,
                           bool with_workers)
    : root_(root), server_extra_(server_extra), with_workers_(with_workers)
{
    if (nginx_program().empty()) {
        why_ = "nginx is not installed (scripts/install-deps installs it)";
        return;
    }
    char pattern[] = "/tmp/ov_nginx_XXXXXX";
    if (!::mkdtemp(pattern)) {
        why_ = "no temporary folder";
        return;
    }
    // Set only once the folder exists, since the destructor deletes whatever is named here.
    dir_ = pattern;
    // The OS picks a free port; another program may take it before nginx binds, so a failed
    // start is tried again on a new one.
    for (int attempt = 0; attempt < 5 && !running(); attempt++) start_on(free_loopback_port());
}

bool nginx_server::start_on(uint16_t port)
{
    port_ = port;
    std::string conf = dir_ + "/nginx.conf";
    // Removed below before each start: one left by an earlier attempt would pass for a running
    // server.
    std::string pid_file = dir_ + "/nginx.pid";
    std::string error_log = dir_ + "/error.log";
    ::unlink(pid_file.c_str());
    {
        // The block closes the file, so the configuration is complete before nginx reads it. With
        // "daemon off" nginx stays the process started here, and its pid can be signalled and
        // waited for.
        std::ofstream c(conf);
        // Workers of a master started by root would run as another user that cannot read the
        // test's folder; for anyone else the user directive is ignored.
        c << "daemon off;\nmaster_process " << (with_workers_ ? "on;\nuser root;\n" : "off;\n")
          << "worker_processes 1;\n"
          << "pid " << pid_file << ";\nerror_log " << error_log << " warn;\n"
          << "events { worker_connections 64; }\n"
          << "http {\n  access_log off;\n  sendfile on;\n  default_type application/octet-stream;\n"
          << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
          << "/proxy;\n"
          << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_
          << "/uwsgi;\n"
          << "  scgi_temp_path " << dir_ << "/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root_ << ";\n    "
          << server_extra_ << "\n  }\n}\n";
    }
    // The pid file appears once nginx listens: wait for it, or for nginx to end.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    std::string program = nginx_program();
    const char* argv[] = {program.c_str(), "-c", conf.c_str(),      "-p",
                          dir_.c_str(),    "-e", error_log.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
        ::close(watch);
        why_ = "nginx could not be started";
        return false;
    }
    // A pidfd becomes readable when the process ends, so one poll covers both outcomes. Where the
    // call fails, only the folder is watched, up to the deadline.
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool up = false, ended = false;
    while (!up && !ended && std::chrono::steady_clock::now() < deadline) {
        struct stat st;
        // The size is checked because the file exists for a moment before the pid is in it. The
        // watch was set before the start, so a change between this check and the poll still wakes
        // the poll.
        if (::stat(pid_file.c_str(), &st) == 0 && st.st_size > 0) {
            up = true;
            break;
        }
        pollfd p[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count());
        // A negative timeout would make poll wait without limit, hence the lower bound of 0.
        if (::poll(p, pidfd >= 0 ? 2 : 1, std::max(left, 0)) < 0 && errno != EINTR) break;
        char drain[4096];
        // The watch does not block, so this stops when it is empty. Events left in it would make
        // the next poll return at once.
        while (::read(watch, drain, sizeof drain) > 0) {}
        if (pidfd >= 0 && (p[1].revents & POLLIN)) ended = true;
    }
    ::close(watch);
    if (pidfd >= 0) ::close(pidfd);
    if (up) {
        pid_ = pid;
        why_.clear();
        return true;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Read after the process has been reaped, when it can write no more to the log.
    why_ = "nginx did not start: " + read_text(error_log);
    return false;
}

// Finds the children of the master by scanning /proc and kills them. Returns false when there are
// none, as in a server set up without workers.
bool nginx_server::kill_worker()
{
    if (pid_ <= 0) return false;
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    bool killed = false;
    while (dirent* e = ::readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = read_text("/proc/" + std::string(e->d_name) + "/stat");
        // The parent's pid is the second field after the parenthesised command name.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        // For "812 (nginx) S 811" this reads 'S' and 811. The search from the right copes with a
        // parenthesis in the name, and a process that has ended in the meantime gives no text and
        // was skipped above.
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == pid_) {
            killed |= ::kill(pid, SIGKILL) == 0;
        }
    }
    ::closedir(d);
    return killed;
}

void nginx_server::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Makes a second call do nothing: the destructor calls stop again after a test has done
        // so.
        pid_ = -1;
    }
}

nginx_server::~nginx_server()
{
    // nginx must have ended before its folder is deleted, or it could still write there.
    stop();
    if (!dir_.empty())
        ::nftw(
            dir_.c_str(), [](const char* f, const struct stat*, int, FTW*) { return ::remove(f); },
            16, FTW_DEPTH | FTW_PHYS);
}

std::string nginx_server::url(const std::string& name) const
{
    // Adds the slash itself, so `name` comes without one, unlike the path given to
    // http_test_server::url.
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}
