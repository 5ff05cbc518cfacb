// Our media tools as programs: they answer --help, refuse arguments they cannot use with a
// usage line and exit 2, and leave no file behind when they cannot write one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// status stays -1 when the shell could not be started or did not exit normally, for example when a
// signal ended it, so -1 matches none of the exit codes the tests expect.
struct result {
    int status = -1;
    std::string out;
};

// Runs cmd in a fresh folder of its own, so that any file it writes can be seen.
result run(const std::string& dir, const std::string& cmd)
{
    result r;
    // The && keeps cmd from running in the wrong folder if cd fails. 2>&1 folds error output into
    // the one pipe, so a usage line is found whichever stream the tool chose. The text goes to the
    // shell unquoted, so paths must hold no spaces.
    FILE* p = popen(("cd " + dir + " && " + cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    // pclose gives the wait status, not the exit code: a tool that exits with 2 must be unpacked
    // by WEXITSTATUS before it compares equal to 2.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// ls writes one name per line into a pipe, and -A adds dot files. An empty string therefore means
// an empty folder, and "out.avi\n" means that file and no other.
std::string files_in(const std::string& dir)
{
    return run(dir, "ls -A").out;
}

class ToolsCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/tools_cli_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    // Run from /tmp, since the folder being removed should not be the shell's current one.
    void TearDown() override { run("/tmp", "rm -rf " + dir_); }
    std::string dir_;
};

TEST_F(ToolsCli, HelpIsAnsweredAndWritesNothing)
{
    for (const char* tool : {DEMO_CLIP_PATH, AVI_MUX_CMD_PATH, RTSP_SERVER_PATH}) {
        const result r = run(dir_, std::string(tool) + " --help");
        EXPECT_EQ(r.status, 0) << tool;
        // rfind with position 0 can match at the start alone, which makes this a prefix test: a
        // warning printed before the usage would fail it.
        EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
        EXPECT_EQ(files_in(dir_), "") << tool;
    }
}

TEST_F(ToolsCli, UnusableArgumentsGiveTheUsageAndExit2)
{
    const std::string demo = DEMO_CLIP_PATH, mux = AVI_MUX_CMD_PATH, server = RTSP_SERVER_PATH;
    // The list mixes missing arguments, unknown options, numbers out of range or with trailing
    // text (3x), and values that clash together, such as both streams set to none. Exit 2 marks a
    // bad command line; the tests below expect 1 when the work itself fails.
    for (const std::string& cmd :
         {demo, demo + " --bogus", demo + " out.avi 0", demo + " out.avi 3x", demo + " out.avi 3 4",
          demo + " out.avi --video mq8", demo + " out.avi --audio mp3",
          demo + " out.avi --size 100x100", demo + " out.avi --size 320", demo + " out.avi --fps 0",
          demo + " out.avi --video none --audio none",
          demo + " out.avi --audio speex --sample-rate 44100", mux, mux + " out.avi",
          mux + " out.avi --index what", server + " --port 70000", server + " --port x",
          server + " --bogus"}) {
        const result r = run(dir_, cmd);
        EXPECT_EQ(r.status, 2) << cmd;
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << cmd << "\n" << r.out;
        EXPECT_EQ(files_in(dir_), "") << cmd;
    }
}

TEST_F(ToolsCli, AFormTheStreamsDoNotFitIsRefusedWithoutAFile)
{
    const result r = run(dir_, std::string(AVI_MUX_CMD_PATH) +
                                   " out.avi --audio 1,2,8000,20,3200,800 --index kidx");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("kidx index needs a video stream"), std::string::npos) << r.out;
    EXPECT_EQ(files_in(dir_), "");
    // The same audio stream without the index option goes through, which shows that the
    // combination was refused above and not the stream description.
    const result ok =
        run(dir_, std::string(AVI_MUX_CMD_PATH) + " out.avi --audio 1,2,8000,20,3200,800");
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(files_in(dir_), "out.avi\n");
}

TEST_F(ToolsCli, TheServerRefusesAFileTheReaderCannotOpen)
{
    const result r = run(dir_, std::string(RTSP_SERVER_PATH) + " --port 0 missing.avi");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("missing.avi"), std::string::npos) << r.out;
}

} // namespace

TEST_F(ToolsCli, APortThatCannotBeTakenIsRefusedWithTheReason)
{
    // A port taken by a listener of ours: the server's refusal names the reason.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the initialiser, so bind lets the system pick a free one and
    // getsockname below reads it back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 1));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    const std::string port = std::to_string(ntohs(a.sin_port));
    const result demo = run(dir_, std::string(RTSP_SERVER_PATH) + " --port " + port);
    EXPECT_EQ(1, demo.status);
    EXPECT_NE(demo.out.find("cannot listen on 127.0.0.1:" + port + " (Address already in use)"),
              std::string::npos)
        << demo.out;
    // The second round serves a real clip, because a missing file would end the server with exit 1
    // for another reason; the message check tells the two apart.
    run(dir_, std::string(DEMO_CLIP_PATH) + " clip.avi 1 --pcm");
    const result file = run(dir_, std::string(RTSP_SERVER_PATH) + " --port " + port + " clip.avi");
    EXPECT_EQ(1, file.status);
    EXPECT_NE(file.out.find("cannot listen on 127.0.0.1:" + port + " (Address already in use)"),
              std::string::npos)
        << file.out;
    close(fd);
}
