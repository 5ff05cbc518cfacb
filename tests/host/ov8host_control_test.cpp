// ov8host as a program driving the control by name: our clips from a file, from nginx and
// from our RTSP server over UDP and TCP interleaved, the media information, times,
// bandwidth and transport in its poll lines, the verbs on its input, the volume reaching
// the sound device, registration and the log file it sets up through the registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_registry.h"
#include "tests/host/host_runner.h"
#include "tests/http_source/http_test_server.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/rtsp_file_server/rtsp_file_server.h"

namespace {

namespace fs = std::filesystem;

using host_runner::fields;
using host_runner::reaction;

struct host_run {
    int status = -1;
    std::vector<fields> polls;
    std::string err;
};

// Runs the host with args and env settings (in place of the environment's own of the same
// names), feeding its input as the reactions say; at most 60 s.
host_run run_host(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  std::vector<reaction> reactions = {})
{
    host_runner::run r = host_runner::run_host(OV8HOST_PATH, args, env, std::move(reactions), 60);
    return host_run{r.status, r.polls, r.err};
}

// The text of each log file in folder.
std::vector<std::string> log_texts(const std::string& folder)
{
    std::vector<std::string> texts;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path());
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return texts;
}

class HostControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry_ = folder_.path() + "/registry";
        env_ = {"OV_REGISTRY_DIR=" + registry_};
        // Audio of 8000 Hz 16-bit stereo beside a video stream the engine has no decoder
        // for: the media information still tells the picture's size and rate.
        avi_mux_stream v = avi_mux_video("QQ99", 64, 48, 25, 1, 50, 500, 5);
        avi_mux_stream a = avi_mux_audio(1, 2, 8000, 20, 3200, 800);
        for (avi_mux_frame& f : a.frames) {
            f.bytes.assign(3200, 0x11);
            f.size = 3200;
        }
        clip_ = folder_.path() + "/clip.avi";
        ASSERT_EQ(avi_mux_write_file(clip_.c_str(), avi_mux_options{}, {v, a}), 0);
        avi_mux_stream tone = avi_mux_audio(1, 2, 8000, 100, 3200, 800);
        for (avi_mux_frame& f : tone.frames) {
            f.bytes.assign(3200, 0x11);
            f.size = 3200;
        }
        tone_ = folder_.path() + "/tone.avi";
        ASSERT_EQ(avi_mux_write_file(tone_.c_str(), avi_mux_options{}, {tone}), 0);
    }
    static bool playing(const fields& f) { return f.count("state") && f.at("state") == "playing"; }
    static int number(const fields& f, const char* key)
    {
        auto it = f.find(key);
        return it == f.end() || it->second == "-" ? -1 : std::atoi(it->second.c_str());
    }
    temp_folder folder_;
    std::string registry_, clip_, tone_;
    std::vector<std::string> env_;
};

// Media information and times as the poll lines show them, for each way a clip arrives.
TEST_F(HostControl, PlaysFromFileHttpAndRtspWithMediaInformation)
{
    nginx_server nginx(folder_.path());
    rtsp_file_server::server rtsp;
    ASSERT_EQ(rtsp.start(clip_), 0);
    struct {
        std::string url;
        std::vector<std::string> extra;
        const char* transport;
    } cases[] = {
        {clip_, {}, "unknown"},
        {"file://" + clip_, {}, "unknown"},
        {nginx.running() ? nginx.url("clip.avi") : "", {}, "unknown"},
        {rtsp.url(), {"--options", "default_trans=udp"}, "UDP unicast"},
        {rtsp.url(), {"--options", "default_trans=interleaved"}, "TCP interleaved"},
    };
    for (const auto& c : cases) {
        if (c.url.empty()) continue; // no nginx here
        SCOPED_TRACE(c.url);
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(c.url);
        host_run r = run_host(args, env_);
        EXPECT_EQ(r.status, 0);
        ASSERT_FALSE(r.polls.empty());
        bool played = false, bandwidth = false;
        int last_time = -1;
        for (const fields& f : r.polls) {
            if (!playing(f)) continue;
            played = true;
            EXPECT_EQ(f.at("width"), "64");
            EXPECT_EQ(f.at("height"), "48");
            EXPECT_EQ(f.at("fps"), "25.000");
            EXPECT_EQ(f.at("channels"), "2");
            EXPECT_EQ(f.at("active"), "1");
            EXPECT_EQ(
                f.at("status"),
                "Playing; WARNING : Not all streams could be setup: video QQ99 has no decoder");
            EXPECT_GE(number(f, "playtime"), last_time);
            last_time = number(f, "playtime");
            if (f.at("transport") != "unknown") {
                EXPECT_EQ(f.at("transport"), c.transport);
            }
            if (number(f, "bandwidth") > 0) bandwidth = true;
            // Buffer levels from the RTSP source only, "-" where the source has none.
            if (std::string(c.transport) == "unknown") {
                EXPECT_EQ(f.at("audio_buf"), "-");
                EXPECT_EQ(f.at("video_buf"), "-");
            } else {
                EXPECT_GE(number(f, "audio_buf"), 0);
                EXPECT_LE(number(f, "audio_buf"), 100);
            }
        }
        EXPECT_TRUE(played);
        EXPECT_GT(last_time, 500);
        EXPECT_EQ(bandwidth, std::string(c.transport) != "unknown");
        EXPECT_EQ(r.polls.back().at("state"), "ended");
        EXPECT_EQ(r.polls.back().at("active"), "0");
    }
    rtsp.stop();
}

TEST_F(HostControl, VerbsOnTheInputChangeWhatThePollLineShows)
{
    std::vector<reaction> script = {
        {[](const fields& f) { return playing(f) && number(f, "playtime") > 300; }, "vol 5000"},
        {[](const fields& f) { return f.at("volume") == "5000"; }, "pause"},
        {[](const fields& f) { return f.at("state") == "paused"; }, "seek 2500"},
        {[](const fields& f) { return playing(f) && number(f, "playtime") >= 2500; }, "ff 2"},
        {[](const fields& f) { return f.at("state") == "fast_forward"; }, "rw 1"},
        {[](const fields& f) { return f.at("state") == "rewind"; }, "stop"},
    };
    host_run r = run_host({"--headless", tone_}, env_, script);
    EXPECT_EQ(r.status, 0);
    std::string phases;
    for (const fields& f : r.polls) {
        char c = f.at("state") == "playing"  ? 'p'
                 : f.at("state") == "paused" ? 'z'
                 : f.at("state") == "ended"  ? 'e'
                                             : 0;
        if (c && (phases.empty() || phases.back() != c)) phases += c;
    }
    EXPECT_NE(phases.find("pzp"), std::string::npos) << phases;
    EXPECT_EQ(phases.back(), 'e') << phases;
    bool volume_seen = false, seeked = false, ff = false, rw = false;
    for (const fields& f : r.polls) {
        volume_seen = volume_seen || f.at("volume") == "5000";
        seeked = seeked || (playing(f) && number(f, "playtime") >= 2500);
        ff = ff || f.at("status") == "Fast Forward (8x)";
        rw = rw || f.at("status") == "Rewind (4x)";
    }
    EXPECT_TRUE(ff);
    EXPECT_TRUE(rw);
    EXPECT_TRUE(volume_seen);
    EXPECT_TRUE(seeked);
    // Stopped long before the 10 s clip's end, and paused while paused.
    int most = 0, paused_at = -1;
    for (const fields& f : r.polls) {
        most = std::max(most, number(f, "playtime"));
        if (f.at("state") == "paused") {
            if (paused_at >= 0) {
                EXPECT_EQ(number(f, "playtime"), paused_at);
            }
            paused_at = number(f, "playtime");
        }
    }
    EXPECT_LT(most, 8000);
}

TEST_F(HostControl, RegistersAndSetsUpTheLogFile)
{
    std::string logs = folder_.path() + "/logs";
    host_run r = run_host({"--headless", "--register", "--log-dir", logs, "--log-level", "3",
                           "--seconds", "1", tone_},
                          env_);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(registry_ + "/HKEY_CLASSES_ROOT"));
    const std::vector<std::string> texts = log_texts(logs);
    ASSERT_EQ(texts.size(), 1u);
    const std::string& text = texts[0];
    EXPECT_EQ(text.rfind("LogStarted: ", 0), 0u);
    EXPECT_NE(text.find("\nLog level:3, ZELLOG_DEBUG\n"), std::string::npos);
    EXPECT_NE(text.find("::Calling Orvana_Open...\n"), std::string::npos);
    // Level 0: no file.
    std::string quiet = folder_.path() + "/quiet";
    r = run_host({"--headless", "--log-dir", quiet, "--log-level", "0", "--seconds", "1", tone_},
                 env_);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_empty(quiet));
}

// Log settings stay in the registry: later runs name the folder on their first line, and
// --verbose puts the engine's records on the error stream whatever the file's level, while
// the file gets its own level's records. Without --verbose the file takes the errors.
TEST_F(HostControl, LogSettingsStayAndVerboseShowsTheRecordsBesideTheFile)
{
    // A debug record of the core and one of the front end, which writes its own only up to
    // the file's level.
    const std::string core_record = "plugin control: splugin open successful";
    const std::string front_end_record = "Calling Orvana_Open...";
    struct {
        const char* level;
        bool debug_in_file;
    } cases[] = {{"1", false}, {"3", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string logs = folder_.path() + "/logs" + c.level;
        host_run r = run_host({"--register", "--log-dir", logs, "--log-level", c.level}, env_);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(!fs::exists(logs) || fs::is_empty(logs)) << "no play, no file";

        r = run_host({"--headless", "--verbose", "--seconds", "1", tone_}, env_);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string first = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(first.rfind("ov8host: audio backend headless; ", 0), 0u) << first;
        const std::string named = "; video window none; log file in " + logs + "/";
        ASSERT_GE(first.size(), named.size());
        EXPECT_EQ(first.substr(first.size() - named.size()), named) << first;
        EXPECT_NE(r.err.find(core_record), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(front_end_record) != std::string::npos, c.debug_in_file) << r.err;
        const std::vector<std::string> texts = log_texts(logs);
        ASSERT_EQ(texts.size(), 1u);
        const std::string& text = texts[0];
        EXPECT_NE(text.find(std::string("\nLog level:") + c.level + ", "), std::string::npos)
            << text;
        EXPECT_EQ(text.find("::" + front_end_record) != std::string::npos, c.debug_in_file) << text;
        EXPECT_EQ(text.find(core_record) != std::string::npos, c.debug_in_file) << text;

        // Not verbose: the first line alone, still naming the folder.
        r = run_host({"--headless", "--seconds", "1", tone_}, env_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    }
    // Level 0 names no file.
    host_run r = run_host({"--headless", "--log-level", "0", "--seconds", "1", tone_}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("log file"), std::string::npos) << r.err;
}

TEST_F(HostControl, NamesTheAuthenticationFolderInTheRegistry)
{
    std::string auth = folder_.path() + "/auth";
    host_run r = run_host({"--headless", "--auth-dir", auth, "--seconds", "1", tone_}, env_);
    EXPECT_EQ(r.status, 0);
    // The front end reads it where it reads the log folder.
    setenv("OV_REGISTRY_DIR", registry_.c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zel Technologies\\Orvana Client", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    char value[512] = {};
    DWORD type = 0, size = sizeof(value);
    EXPECT_EQ(
        RegQueryValueExA(key, "authDir", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
        ERROR_SUCCESS);
    RegCloseKey(key);
    unsetenv("OV_REGISTRY_DIR");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::string(value), auth);
    r = run_host({"--headless", "--auth-dir"}, env_);
    EXPECT_EQ(r.status, 2);
}

} // namespace

namespace {

// Numbers out of a verb's range are refused on the error stream and change nothing.
TEST_F(HostControl, VerbsOutOfRangeAreRefusedAndKeepTheState)
{
    std::vector<reaction> script = {
        {[](const fields& f) { return playing(f) && number(f, "playtime") > 300; }, "ff 9"},
        {[](const fields& f) { return playing(f) && number(f, "playtime") > 300; }, "rw 0"},
        {[](const fields& f) { return playing(f) && number(f, "playtime") > 300; }, "vol 20000"},
        {[](const fields& f) { return playing(f) && number(f, "playtime") > 300; }, "ff 2x"},
        {[](const fields& f) { return playing(f) && number(f, "playtime") > 1500; }, "stop"},
    };
    host_run r = run_host({"--headless", tone_}, env_, script);
    EXPECT_EQ(r.status, 0);
    for (const char* refused :
         {"\"ff 9\": ff takes a number from 1 to 5", "\"rw 0\": rw takes a number from 1 to 5",
          "\"vol 20000\": vol takes a number from 0 to 10000",
          "\"ff 2x\": ff takes a number from 1 to 5"})
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    for (const fields& f : r.polls) {
        EXPECT_NE(f.at("state"), "fast_forward");
        EXPECT_NE(f.at("state"), "rewind");
        EXPECT_EQ(f.at("volume"), "10000");
    }
}

TEST_F(HostControl, RegisterAloneRegistersAndExits)
{
    host_run r = run_host({"--register"}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.polls.empty());
    EXPECT_TRUE(fs::exists(registry_ + "/HKEY_CLASSES_ROOT"));
}

// The registry folder the environment names is the one used, whatever the environment held
// before; one that cannot be written is named with the reason.
TEST_F(HostControl, AnUnwritableRegistryFolderIsNamedWithTheReason)
{
    const std::string file = folder_.path() + "/plain_file";
    std::ofstream(file) << "x";
    const std::string bad = file + "/registry";
    host_run r = run_host({"--headless", tone_}, {"OV_REGISTRY_DIR=" + bad});
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.polls.empty());
    const std::string status = r.polls.back().at("status");
    EXPECT_NE(status.find(bad), std::string::npos) << status;
    EXPECT_NE(status.find("Not a directory"), std::string::npos) << status;
}

TEST_F(HostControl, AnUnknownSchemeGivesAFullPollLine)
{
    host_run r = run_host({"--headless", "ftp://example/clip.avi"}, env_);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.polls.size(), 1u);
    const fields& f = r.polls[0];
    EXPECT_EQ(f.at("state"), "error");
    EXPECT_EQ(f.at("status"), "ERROR : Unknown scheme");
    for (const char* key : {"width", "height", "fps", "channels", "transport", "volume", "active"})
        EXPECT_EQ(f.count(key), 1u) << key;
    // No control was asked: no volume is known, rather than a false 0.
    EXPECT_EQ(f.at("volume"), "-");
}

} // namespace

namespace {

// SDL's disk driver writes what the device plays into a file, and every open of the device
// starts that file again: after a play it holds the clip's PCM, in order, between the
// device's silence.
TEST_F(HostControl, TheDiskSoundDriverKeepsWhatPlayed)
{
    // Non-zero bytes at both ends, so the played bytes stand out from the silence.
    const int blocks = 5;
    std::vector<uint8_t> pcm(size_t(blocks) * 3200);
    for (size_t k = 0; k + 1 < pcm.size(); k += 2) {
        int s = 0x0101 + int((k / 2) * 37 % 0x6000);
        pcm[k] = uint8_t(s & 0xff);
        pcm[k + 1] = uint8_t(s >> 8);
    }
    avi_mux_stream a = avi_mux_audio(1, 2, 8000, blocks, 3200, 800);
    for (size_t i = 0; i < a.frames.size(); i++) {
        a.frames[i].bytes.assign(pcm.begin() + long(i) * 3200, pcm.begin() + long(i + 1) * 3200);
        a.frames[i].size = 3200;
    }
    const std::string clip = folder_.path() + "/pattern.avi";
    ASSERT_EQ(avi_mux_write_file(clip.c_str(), avi_mux_options{}, {a}), 0);
    const std::string played = folder_.path() + "/played.raw";
    std::vector<std::string> env = env_;
    env.push_back("SDL_AUDIODRIVER=disk");
    env.push_back("SDL_DISKAUDIOFILE=" + played);
    env.push_back("SDL_VIDEODRIVER=offscreen");
    host_run r = run_host({clip}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.err.find("audio backend sdl (disk)"), std::string::npos) << r.err;
    // The driver's own notices go to the engine's log, not onto the error stream.
    EXPECT_EQ(r.err.rfind("ov8host: audio backend ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

    std::ifstream in(played, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0) first++;
    size_t end = bytes.size();
    while (end > first && bytes[end - 1] == 0) end--;
    ASSERT_EQ(end - first, pcm.size()) << "the file holds " << bytes.size() << " bytes";
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), bytes.begin() + long(first)));
}

// SDL drivers that play or show nothing, asked for by name, count as no device.
TEST_F(HostControl, SdlDriversOfNoDeviceAreReportedAsHeadless)
{
    std::vector<std::string> env = env_;
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("SDL_VIDEODRIVER=offscreen");
    host_run r = run_host({"--seconds", "1", tone_}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("audio backend headless; video backend headless"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("unsupported output format"), std::string::npos) << r.err;
}

} // namespace

namespace {

// A log folder that cannot be made is refused with the reason before anything is written,
// and stays out of the registry; one that an earlier run named and that cannot be made any
// more is named as such instead of as the log's place.
TEST_F(HostControl, ALogFolderThatCannotBeMadeIsRefusedWithTheReason)
{
    const std::string file = folder_.path() + "/plain_file";
    std::ofstream(file) << "x";
    struct {
        std::string dir;
        const char* reason;
    } cases[] = {
        {"/proc/ov8host_logs_" + std::to_string(getpid()), "No such file or directory"},
        {file + "/logs", "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        host_run r = run_host(
            {"--headless", "--log-dir", c.dir, "--log-level", "3", "--seconds", "1", tone_}, env_);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(r.polls.empty());
        EXPECT_NE(r.err.find("the log cannot be written in " + c.dir + "/"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(c.dir));
        r = run_host({"--headless", "--seconds", "1", tone_}, env_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("log"), std::string::npos) << "not in the registry: " << r.err;
    }

    // A folder that could be made once, where a file stands now.
    const std::string logs = folder_.path() + "/logs";
    host_run r = run_host({"--register", "--log-dir", logs, "--log-level", "3"}, env_);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove_all(logs);
    std::ofstream(logs) << "x";
    r = run_host({"--headless", "--seconds", "1", tone_}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(first.find("log file in"), std::string::npos) << first;
    EXPECT_NE(r.err.find("no log file: the log cannot be written in " + logs + "/"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
}

// Player starts within the same second share the log file's name: each start's records stay.
TEST_F(HostControl, PlayerStartsInOneSecondEachKeepTheirRecords)
{
    const std::string logs = folder_.path() + "/logs";
    host_run r = run_host({"--register", "--log-dir", logs, "--log-level", "3"}, env_);
    ASSERT_EQ(r.status, 0) << r.err;
    const int hosts = 4;
    std::vector<std::string> clips;
    for (int i = 0; i < hosts; i++) {
        clips.push_back(folder_.path() + "/start" + std::to_string(i) + ".avi");
        fs::copy_file(tone_, clips.back());
    }
    std::vector<host_run> runs(hosts);
    std::vector<std::thread> threads;
    for (int i = 0; i < hosts; i++)
        threads.emplace_back([&, i] {
            runs[i] = run_host({"--headless", "--seconds", "1", clips[i]}, env_);
        });
    for (std::thread& t : threads) t.join();
    for (const host_run& run : runs) EXPECT_EQ(run.status, 0) << run.err;
    std::string all;
    for (const std::string& text : log_texts(logs)) all += text;
    size_t starts = 0;
    for (size_t at = all.find("LogStarted: "); at != std::string::npos;
         at = all.find("LogStarted: ", at + 1))
        starts++;
    EXPECT_EQ(starts, size_t(hosts)) << all;
    for (const std::string& clip : clips)
        EXPECT_NE(all.find("m_pFilename = " + clip + "\n"), std::string::npos) << clip;
}

// A pause that comes while the play still opens (here, while the web server holds its
// answer) or while it first buffers (RTSP) takes effect once the play is open.
TEST_F(HostControl, APauseWhileOpeningPausesOnceOpen)
{
    const std::vector<uint8_t> body = read_file_bytes(tone_);
    std::mutex mu;
    std::condition_variable cv;
    bool answer = false;
    auto let_answer = [&] {
        std::lock_guard<std::mutex> lock(mu);
        answer = true;
        cv.notify_all();
    };
    http_test_server web([&](http_test_conn& c) {
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer; });
        }
        http_test_serve(c, body);
    });
    rtsp_file_server::server rtsp;
    ASSERT_EQ(rtsp.start(tone_), 0);
    struct {
        std::string url;
        const char* paused_in;
    } cases[] = {{web.url("/tone.avi"), "opening"}, {rtsp.url(), "buffering"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        int polls = 0;
        std::vector<reaction> script = {
            {[&](const fields& f) { return f.at("state") == c.paused_in; }, "pause"},
            // The web server answers a few poll lines on, by which time the host has read
            // the pause.
            {[&](const fields&) {
                 if (++polls == 4) let_answer();
                 return false;
             },
             ""},
            {[](const fields& f) { return f.at("state") == "paused"; }, "stop"},
        };
        // Bounded: a pause lost in the first buffering leaves the play buffering for good.
        host_run r = run_host({"--headless", "--seconds", "20", c.url}, env_, script);
        let_answer();
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.polls.empty());
        bool paused = false;
        for (const fields& f : r.polls) paused = paused || f.at("state") == "paused";
        EXPECT_TRUE(paused);
        EXPECT_EQ(r.polls.back().at("state"), "ended");
        // Stopped while paused, long before the 10 s tone's end.
        for (const fields& f : r.polls) EXPECT_LT(number(f, "playtime"), 5000);
    }
    rtsp.stop();
}

} // namespace
