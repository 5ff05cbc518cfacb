// ov8host over UDP against our file server while another program holds the first client
// ports: the play takes the next pair and stays quiet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/peer_support/host_run.h"
#include "tools/rtsp_file_server/rtsp_file_server.h"

namespace {

// The first pair the client tries, held on any address; a bind that fails means another
// program holds it already, which is the same case.
struct held_pair {
    int fds[2] = {-1, -1};
    held_pair()
    {
        for (int i = 0; i < 2; i++) {
            fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(49000 + i));
            bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~held_pair()
    {
        for (int fd : fds) close(fd);
    }
};

} // namespace

TEST(RtpPortPeer, APlayWhileAnotherProgramHoldsTheFirstPortsIsQuiet)
{
    const std::string clip = peer_support::make_pcm_clip(10);
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    held_pair held;
    const peer_support::run_result r =
        peer_support::run_host("--seconds 40 --options default_trans=udp " + server.url(), false);
    EXPECT_EQ(0, r.status) << peer_support::last_line(r);
    EXPECT_NE(std::string::npos, peer_support::last_line(r).find("state=ended"))
        << peer_support::last_line(r);
    for (const std::string& e : r.err) EXPECT_EQ(std::string::npos, e.find("rtp_lib")) << e;
    server.stop();
    std::remove(clip.c_str());
}
