// Failed opens through ov8host: each reason has its own sentence on the error status, the
// result code at most in brackets after it, and the host exits 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_runner.h"
#include "tests/http_source/http_test_server.h"

namespace {

using host_runner::field;

// A loopback port that nothing listens on: bound, then closed.
uint16_t closed_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
    close(s);
    return ntohs(a.sin_port);
}

// A server that answers every connection with a line that is not HTTP and closes it.
class not_http_server {
public:
    not_http_server()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buf[512];
                (void)!recv(c, buf, sizeof buf, 0);
                const char line[] = "SSH-2.0-not-a-web-server\r\n\r\n";
                (void)!send(c, line, sizeof line - 1, MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~not_http_server()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

std::vector<uint8_t> wav_file()
{
    std::vector<uint8_t> b = {'R', 'I', 'F',  'F',  0x44, 3,   0,    0,    'W', 'A', 'V',
                              'E', 'f', 'm',  't',  ' ',  16,  0,    0,    0,   1,   0,
                              1,   0,   0x40, 0x1f, 0,    0,   0x80, 0x3e, 0,   0,   2,
                              0,   16,  0,    'd',  'a',  't', 'a',  0x20, 3,   0,   0};
    b.resize(b.size() + 800, 0x10);
    return b;
}

TEST(Ov8HostErrors, EachFailedOpenSaysWhyInWords)
{
    temp_folder folder;
    std::vector<uint8_t> random(4096);
    for (size_t i = 0; i < random.size(); i++) random[i] = uint8_t((i * 2654435761u) >> 13);
    const std::string dir = folder.path() + "/clips";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    not_http_server not_http;
    const std::string closed = std::to_string(closed_port());
    struct error_case {
        std::string url;
        std::string sentence;
    } cases[] = {
        {folder.write("tone.wav", wav_file()), "not an AVI file"},
        {folder.write("empty.avi", {}), "the file is empty"},
        {folder.write("noise.avi", random), "not an AVI file"},
        {dir, dir + " is a directory"},
        {"http://127.0.0.1:" + closed + "/clip.avi", "connection refused"},
        // One sentence for a host that is not there, naming it (never its user-info).
        {"http://ann:secret@nothere.invalid/clip.avi", "Server not found! (nothere.invalid)"},
        {"rtsp://ann:secret@nothere.invalid:554/clip.avi", "Server not found! (nothere.invalid)"},
        {"file://" + folder.path() + "/missing.avi",
         "File not found! (" + folder.path() + "/missing.avi)"},
        {"http://127.0.0.1:" + std::to_string(not_http.port()) + "/clip.avi",
         "the server's answer is not HTTP"},
        {"rtsp://127.0.0.1:" + closed + "/clip.avi", "connection refused"},
    };
    // A log folder set up as a user does, in a registry of the test's own.
    const std::vector<std::string> env = {"OV_REGISTRY_DIR=" + folder.path() + "/registry"};
    const std::string logs = folder.path() + "/logs";
    int run = 0;
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.url);
        // A folder for each run: log files are named by the second they start in.
        const std::string log_dir = logs + "/" + std::to_string(run++);
        host_runner::run r = host_runner::run_host(
            OV8HOST_PATH, {"--headless", "--log-dir", log_dir, "--log-level", "1", c.url}, env, {},
            60);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.polls.empty());
        EXPECT_EQ(field(r.polls.back(), "state"), "error");
        const std::string status = field(r.polls.back(), "status");
        // The sentence, then at most the result in brackets.
        const std::string want = "ERROR : " + c.sentence;
        EXPECT_EQ(status.rfind(want, 0), 0u) << status;
        const std::string rest = status.substr(std::min(status.size(), want.size()));
        EXPECT_TRUE(rest.empty() || (rest.rfind(" (", 0) == 0 && rest.back() == ')')) << status;
        // Every message goes through the log: the HTTP source's own line is in the log file,
        // not printed by itself on the error stream.
        EXPECT_EQ(r.err.find("yelt_open"), std::string::npos) << r.err;
    }
    std::string logged;
    for (const auto& e : std::filesystem::recursive_directory_iterator(logs)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        logged.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(logged.find("yelt_open: SAL_ERR_SERVER_CONNECTION"), std::string::npos) << logged;
}

} // namespace
