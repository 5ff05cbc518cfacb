// ov8host run as a program on a clip made by our muxer: its poll lines, its end and its exit
// status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <thread>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/host/host_runner.h"
#include "tests/http_source/http_test_server.h"
#include "tests/playback_fixture/rtsp_video.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_picture.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "tools/rtsp_file_server/rtsp_file_server.h"
#include "tools/rtsp_server/rtsp_server.h"
#include "tools/speex_enc/speex_enc.h"

namespace {

struct run_result {
    int status = -1;
    std::vector<std::string> lines;     // standard output
    std::vector<std::string> err_lines; // standard error
};

std::vector<std::string> read_lines(FILE* f)
{
    std::vector<std::string> out;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    return out;
}

// Runs the host with args; prefix goes before it on the command line (an env call).
run_result run_host(const std::string& args, const std::string& prefix = "")
{
    static std::atomic<int> runs{0};
    run_result r;
    const std::string err =
        "ov8host_err_" + std::to_string(getpid()) + "_" + std::to_string(runs++) + ".txt";
    std::string cmd = prefix + std::string(OV8HOST_PATH) + " " + args + " 2>" + err;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    r.lines = read_lines(p);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (FILE* e = std::fopen(err.c_str(), "r")) {
        r.err_lines = read_lines(e);
        std::fclose(e);
    }
    std::remove(err.c_str());
    return r;
}

std::string scratch_path(const std::string& name)
{
    char* cwd = get_current_dir_name();
    std::string path = std::string(cwd ? cwd : ".") + "/" + name + "_" + std::to_string(getpid());
    std::free(cwd);
    return path;
}

// A PCM clip of `tenths` tenths of a second, 8000 Hz 16-bit stereo.
std::string make_tone_clip(int tenths)
{
    std::string path = scratch_path("ov8host_clip") + ".avi";
    avi_mux_stream a = avi_mux_audio(1, 2, 8000, tenths, 3200, 800);
    for (avi_mux_frame& f : a.frames) {
        f.bytes.assign(3200, 0x11);
        f.size = 3200;
    }
    EXPECT_EQ(avi_mux_write_file(path.c_str(), avi_mux_options{}, {a}), 0);
    return path;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

// A Speex stream from libspeex's encoder in an AVI-family file of our muxer: `packets`
// packets, `per_block` to a chunk, the stream header counting samples per chunk.
std::string make_speex_clip(const speex_enc_stream& s, int per_block)
{
    std::string path = scratch_path("ov8host_speex") + ".avi";
    avi_mux_stream a = speex_enc_avi_stream(s, per_block);
    EXPECT_EQ(avi_mux_write_file(path.c_str(), avi_mux_options{}, {a}), 0);
    return path;
}

struct poll_line {
    long t = -1;
    std::string state, playtime, video_buf, audio_buf, bandwidth, status;
};

bool number_or_dash(const std::string& v)
{
    if (v == "-") return true;
    if (v.empty()) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

// True when line has exactly the host's poll form.
bool parse_poll(const std::string& line, poll_line* out)
{
    char state[32], playtime[32], vbuf[32], abuf[32], bw[32], status[512] = "";
    long t = -1;
    int n = std::sscanf(line.c_str(),
                        "t=%ld state=%31s playtime=%31s video_buf=%31s audio_buf=%31s "
                        "bandwidth=%31s status=\"%511[^\"]\"",
                        &t, state, playtime, vbuf, abuf, bw, status);
    if (n < 6) return false;
    out->t = t;
    out->state = state;
    out->playtime = playtime;
    out->video_buf = vbuf;
    out->audio_buf = abuf;
    out->bandwidth = bw;
    out->status = n == 7 ? status : "";
    std::string rebuilt = "t=" + std::to_string(t) + " state=" + out->state +
                          " playtime=" + out->playtime + " video_buf=" + out->video_buf +
                          " audio_buf=" + out->audio_buf + " bandwidth=" + out->bandwidth +
                          " status=\"" + out->status + "\"";
    // The control's media information follows: " width=... active=N".
    const bool tail_ok =
        line.size() == rebuilt.size() || line.compare(rebuilt.size(), 7, " width=") == 0;
    return line.compare(0, rebuilt.size(), rebuilt) == 0 && tail_ok &&
           number_or_dash(out->playtime) && number_or_dash(out->video_buf) &&
           number_or_dash(out->audio_buf) && number_or_dash(out->bandwidth);
}

TEST(Ov8Host, PlaysAClipToItsEndPrintingPollLines)
{
    std::string clip = make_tone_clip(15);
    run_result r = run_host("--headless file://" + clip);
    std::remove(clip.c_str());
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.lines.size(), 3u);
    long prev_t = -1;
    bool played = false;
    poll_line p;
    for (const std::string& line : r.lines) {
        ASSERT_TRUE(parse_poll(line, &p)) << line;
        EXPECT_GT(p.t, prev_t) << line;
        prev_t = p.t;
        if (p.state == "playing") {
            played = true;
            EXPECT_NE(p.playtime, "-") << line;  // the renderer answers its play time
            EXPECT_EQ(p.video_buf, "-") << line; // no video stream
        }
    }
    EXPECT_TRUE(played);
    EXPECT_EQ(p.state, "ended");
}

// An MQ6 clip of key frames from our encoder, 25 pictures a second, with PCM audio.
std::string make_mq6_clip(int frames)
{
    std::string path = scratch_path("ov8host_mq6") + ".avi";
    avi_mux_stream v = avi_mux_video("MQ60", 64, 48, 25, 1, frames, 16, 1);
    for (int i = 0; i < frames; i++) {
        Mq6EncPicture pic;
        mq6e_picture_alloc(&pic, 64, 48);
        for (size_t k = 0; k < pic.y.size(); k++)
            pic.y[k] = uint8_t((k * 7 + size_t(i) * 13) & 255);
        std::fill(pic.u.begin(), pic.u.end(), uint8_t(100 + i));
        std::fill(pic.v.begin(), pic.v.end(), uint8_t(150 - i));
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        EXPECT_EQ(mq6e_describe_key_picture(&pic, 30, &f), MQ6E_OK);
        Mq6Encoder enc;
        mq6e_init(&enc);
        EXPECT_EQ(mq6e_write_frame(&enc, &f, &v.frames[size_t(i)].bytes), MQ6E_OK);
        v.frames[size_t(i)].size = uint32_t(v.frames[size_t(i)].bytes.size());
        v.frames[size_t(i)].key = true;
    }
    avi_mux_stream a = avi_mux_audio(1, 2, 8000, frames / 5, 3200, 800);
    for (avi_mux_frame& f : a.frames) {
        f.bytes.assign(3200, 0x11);
        f.size = 3200;
    }
    EXPECT_EQ(avi_mux_write_file(path.c_str(), avi_mux_options{}, {v, a}), 0);
    return path;
}

TEST(Ov8Host, StopsAfterTheGivenSeconds)
{
    std::string clip = make_tone_clip(100); // 10 s
    run_result r = run_host("--headless --seconds 1 file://" + clip);
    std::remove(clip.c_str());
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.lines.empty());
    poll_line last;
    ASSERT_TRUE(parse_poll(r.lines.back(), &last)) << r.lines.back();
    EXPECT_EQ(last.state, "ended");
    EXPECT_LT(last.t, 9000);
}

TEST(Ov8Host, FailuresLeaveWithAnErrorStatus)
{
    // A clip whose only stream nothing decodes.
    const std::string undecodable = scratch_path("ov8host_nodec") + ".avi";
    ASSERT_EQ(avi_mux_write_file(undecodable.c_str(), avi_mux_options{},
                                 {avi_mux_video("QQ99", 64, 48, 25, 1, 10, 500, 5)}),
              0);
    struct Case {
        std::string args;
        const char* status_text;
    } cases[] = {
        {"--headless ftp://example/clip", "ERROR : Unknown scheme"},
        // The scheme is what the URL starts with, not a text found inside it.
        {"--headless ftp://host/x?file://y", "ERROR : Unknown scheme"},
        {"--headless file:///nonexistent/ov8host.avi", "ERROR : "},
        {"--headless " + undecodable,
         "ERROR : No streams could be setup (OV_NO_PLUGIN): video QQ99 has no decoder"},
        // Upper-case schemes reach their sources (nothing listens on port 1).
        // A refused connection is a failure of its own, not a missing file.
        {"--headless HTTP://127.0.0.1:1/clip.avi", "ERROR : "},
        {"--headless RTSP://127.0.0.1:1/clip", "ERROR : "},
    };
    for (const Case& c : cases) {
        run_result r = run_host(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        ASSERT_FALSE(r.lines.empty()) << c.args;
        poll_line last;
        ASSERT_TRUE(parse_poll(r.lines.back(), &last)) << r.lines.back();
        EXPECT_EQ(last.state, "error") << c.args;
        EXPECT_EQ(last.status.rfind(c.status_text, 0), 0u) << r.lines.back();
        if (c.args.find("ftp:") == std::string::npos) {
            EXPECT_EQ(last.status.find("Unknown scheme"), std::string::npos) << r.lines.back();
        }
        // Bad input is an error and a log line, never an assertion report.
        for (const std::string& l : r.err_lines)
            EXPECT_EQ(l.find("[assertion failed]"), std::string::npos) << c.args;
    }
    std::remove(undecodable.c_str());
}

TEST(Ov8Host, BadArgumentsGiveTheUsageAndExit2)
{
    const char* cases[] = {
        "",
        "--seconds 0 x.avi",
        "--seconds -1 x.avi",
        "--seconds abc x.avi",
        "--seconds 2s x.avi",
        "--seconds",
        "--options",
        "--bogus x.avi",
        "a.avi b.avi",
    };
    for (const char* args : cases) {
        run_result r = run_host(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_TRUE(r.lines.empty()) << args;
        bool usage = false;
        for (const std::string& l : r.err_lines)
            usage = usage || l.rfind("usage: ov8host ", 0) == 0;
        EXPECT_TRUE(usage) << args;
    }
    run_result help = run_host("--help");
    EXPECT_EQ(help.status, 0);
    ASSERT_FALSE(help.lines.empty());
    for (const char* flag : {"--headless", "--seconds", "--options", "--verbose", "--help"})
        EXPECT_NE(help.lines[0].find(flag), std::string::npos) << flag;
}

// A bare path, relative or absolute, is a file; a scheme matches in any letter case.
TEST(Ov8Host, PathsAndSchemesInAnyCasePlay)
{
    std::string clip = make_tone_clip(5);
    const std::string base = clip.substr(clip.rfind('/') + 1);
    for (const std::string& url : {base, clip, "FILE://" + clip, "File://" + clip}) {
        run_result r = run_host("--headless " + url);
        EXPECT_EQ(r.status, 0) << url;
        poll_line last;
        ASSERT_FALSE(r.lines.empty()) << url;
        ASSERT_TRUE(parse_poll(r.lines.back(), &last)) << r.lines.back();
        EXPECT_EQ(last.state, "ended") << url;
    }
    std::remove(clip.c_str());
}

// A video stream nothing decodes beside PCM: the partial set-up is a warning the status keeps
// showing, the audio plays to its end and the host exits 0.
TEST(Ov8Host, AStreamNothingDecodesIsAWarning)
{
    std::string path = scratch_path("ov8host_warn") + ".avi";
    avi_mux_stream v = avi_mux_video("QQ99", 64, 48, 25, 1, 25, 500, 5);
    avi_mux_stream a = avi_mux_audio(1, 2, 8000, 10, 3200, 800);
    ASSERT_EQ(avi_mux_write_file(path.c_str(), avi_mux_options{}, {v, a}), 0);
    run_result r = run_host("--headless " + path);
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0);
    bool warned_while_playing = false;
    poll_line p;
    for (const std::string& line : r.lines) {
        ASSERT_TRUE(parse_poll(line, &p)) << line;
        EXPECT_NE(p.state, "error") << line;
        if (p.state == "playing")
            warned_while_playing =
                p.status ==
                "Playing; WARNING : Not all streams could be setup: video QQ99 has no decoder";
    }
    EXPECT_TRUE(warned_while_playing);
    EXPECT_EQ(p.state, "ended");
}

// Whatever the machine has for sound and display, the standard error stream carries only
// the host's own line on the backends: no messages of the sound or window libraries, and
// no error for the PCM that needs no decoding.
TEST(Ov8Host, StandardErrorCarriesOnlyTheBackendLine)
{
    std::string clip = make_tone_clip(3);
    // Without a display (none named, or one that does not answer) SDL could only fall back
    // to a driver that shows nothing: the host says headless.
    const std::string no_display = "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER ";
    const std::string dead_display = "env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=:97 ";
    struct Case {
        std::string prefix, args;
        bool headless_video;
        const char* surfaces = " with DirectDraw surfaces; ";
    } cases[] = {
        {"", "--headless ", true},
        {"", "", false},
        {no_display, "", true},
        {dead_display, "", true},
        {"", "--headless --options VR_use_ddraw=0 ", true, " without DirectDraw surfaces; "},
    };
    for (const Case& c : cases) {
        run_result r = run_host(c.args + clip, c.prefix);
        EXPECT_EQ(r.status, 0) << c.prefix << c.args;
        ASSERT_EQ(r.err_lines.size(), 1u) << c.prefix << c.args << r.err_lines.back();
        EXPECT_EQ(r.err_lines[0].rfind("ov8host: audio backend ", 0), 0u) << r.err_lines[0];
        if (c.headless_video) {
            EXPECT_NE(r.err_lines[0].find("; video backend headless with"), std::string::npos)
                << r.err_lines[0];
        }
        EXPECT_NE(r.err_lines[0].find(c.surfaces), std::string::npos) << r.err_lines[0];
    }
    std::remove(clip.c_str());
}

// Eight hosts on one file server at once, half over UDP and half interleaved: every one
// plays the clip to its end.
TEST(Ov8Host, EightHostsPlayFromOneFileServer)
{
    std::string clip = make_tone_clip(15);
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    run_result results[8];
    std::vector<std::thread> hosts;
    for (int i = 0; i < 8; i++) {
        const std::string args = std::string("--headless --options default_trans=") +
                                 (i % 2 ? "interleaved " : "udp ") + server.url();
        hosts.emplace_back([&results, i, args] { results[i] = run_host(args); });
    }
    for (std::thread& t : hosts) t.join();
    server.stop();
    std::remove(clip.c_str());
    for (const run_result& r : results) {
        EXPECT_EQ(r.status, 0);
        bool played = false;
        poll_line p;
        for (const std::string& line : r.lines) {
            ASSERT_TRUE(parse_poll(line, &p)) << line;
            played = played || (p.state == "playing" && p.playtime != "0" && p.playtime != "-");
        }
        EXPECT_TRUE(played);
        EXPECT_EQ(p.state, "ended");
    }
    EXPECT_EQ(server.sessions_finished(), 8);
}

// A server that stalls mid-play: the stream runs dry, the engine rebuffers, and the host
// shows buffering again between two stretches of playing; the play still ends well.
TEST(Ov8Host, ARebufferShowsAsBufferingAgain)
{
    // The rebuffer fills 1.5 s of media at twice the real rate: longer than a poll apart.
    std::string clip = make_tone_clip(60);
    rtsp_file_server::server server;
    server.set_stall_ms(2500);
    ASSERT_EQ(server.start(clip), 0);
    run_result r = run_host("--headless --options buffer_milli=1500 " + server.url());
    server.stop();
    std::remove(clip.c_str());
    EXPECT_EQ(r.status, 0);
    std::string phases; // b, p, e for each change of buffering, playing, ended
    for (const std::string& line : r.lines) {
        poll_line p;
        ASSERT_TRUE(parse_poll(line, &p)) << line;
        const char c = p.state == "buffering" ? 'b'
                       : p.state == "playing" ? 'p'
                       : p.state == "ended"   ? 'e'
                                              : 0;
        if (c && (phases.empty() || phases.back() != c)) phases += c;
    }
    EXPECT_NE(phases.find("pbp"), std::string::npos) << phases;
    EXPECT_EQ(phases.back(), 'e') << phases;
}

// Over RTSP the host shows the buffering with its percentage and the bandwidth in bits per
// second; a file has no bandwidth figure.
TEST(Ov8Host, RtspPlayShowsBufferingAndBandwidth)
{
    std::string clip = make_tone_clip(30);
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    run_result r = run_host("--headless " + server.url());
    server.stop();
    run_result file = run_host("--headless --seconds 1 " + clip);
    std::remove(clip.c_str());
    EXPECT_EQ(r.status, 0);
    bool buffering = false, bandwidth = false;
    for (const std::string& line : r.lines) {
        poll_line p;
        ASSERT_TRUE(parse_poll(line, &p)) << line;
        if (p.state == "buffering") {
            int percent = -1;
            EXPECT_EQ(std::sscanf(p.status.c_str(), "Buffering (%d%%)", &percent), 1) << line;
            EXPECT_TRUE(percent >= 0 && percent <= 100) << line;
            buffering = true;
        }
        if (p.state == "playing" && p.bandwidth != "-") {
            // 8000 Hz 16-bit stereo is 256000 bits/s, sent ahead at first, then at its rate.
            const long bps = std::atol(p.bandwidth.c_str());
            EXPECT_TRUE(bps > 100000 && bps < 2560000) << line;
            bandwidth = true;
        }
    }
    EXPECT_TRUE(buffering);
    EXPECT_TRUE(bandwidth);
    for (const std::string& line : file.lines) {
        poll_line p;
        ASSERT_TRUE(parse_poll(line, &p)) << line;
        EXPECT_EQ(p.bandwidth, "-") << line;
    }
}

// Over HTTP from a server that starts slowly the file reader buffers for a while: the status
// gives the engine's percentage all along.
TEST(Ov8Host, HttpBufferingShowsItsPercentage)
{
    std::string path = make_tone_clip(30);
    std::vector<uint8_t> clip = read_file(path);
    std::remove(path.c_str());
    ASSERT_FALSE(clip.empty());
    // The first second of media at half its rate, then the rest at once, so that the play
    // never runs dry.
    http_test_server server([&](http_test_conn& c) {
        while (c.read_request()) {
            int64_t from = std::max<int64_t>(c.range_start(), 0);
            if (!c.send(http_test_head(from, clip.size()))) return;
            size_t at = size_t(from);
            for (; at < std::min<size_t>(32000, clip.size()); at += 4000) {
                if (!c.send(clip.data() + at, std::min<size_t>(4000, clip.size() - at))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            if (at < clip.size() && !c.send(clip.data() + at, clip.size() - at)) return;
        }
    });
    run_result r = run_host("--headless --seconds 20 " + server.url("/clip.avi?buffer=16"));
    EXPECT_EQ(r.status, 0);
    int buffering = 0;
    for (const std::string& line : r.lines) {
        poll_line p;
        ASSERT_TRUE(parse_poll(line, &p)) << line;
        if (p.state != "buffering") continue;
        int percent = -1;
        char rest = 0;
        EXPECT_EQ(std::sscanf(p.status.c_str(), "Buffering (%d%%)%c", &percent, &rest), 1) << line;
        EXPECT_TRUE(percent >= 0 && percent <= 100) << line;
        buffering++;
    }
    EXPECT_GT(buffering, 0);
}

// Two seconds of MQ7 video from our encoder at 15 pictures a second beside a PCM tone.
std::string make_mq7_clip()
{
    std::string path = scratch_path("ov8host_mq7") + ".avi";
    Mq7PictureOptions opt;
    std::vector<Mq7EncodedFrame> frames;
    EXPECT_EQ(mq7e_encode_sequence(MQ7_SCENE_MOVING, 96, 64, 30, &opt, &frames), 0);
    avi_mux_stream v = avi_mux_video("MQ70", 96, 64, 15, 1, int(frames.size()), 0, 1);
    for (size_t i = 0; i < frames.size(); i++) {
        v.frames[i].size = uint32_t(frames[i].bytes.size());
        v.frames[i].key = frames[i].key;
        v.frames[i].bytes = frames[i].bytes;
    }
    avi_mux_stream a = avi_mux_audio(1, 2, 8000, 20, 3200, 800);
    for (avi_mux_frame& f : a.frames) {
        f.bytes.assign(3200, 0x11);
        f.size = 3200;
    }
    EXPECT_EQ(avi_mux_write_file(path.c_str(), avi_mux_options{}, {v, a}), 0);
    return path;
}

// The host played the clip to its end with its video stream set up on the way: the control
// tells the picture's size, and no stream was left without a decoder (which the status
// would show as a warning). Buffer levels are the RTSP source's only: "-" for the others.
void expect_played_video(const run_result& r, bool rtsp = false)
{
    EXPECT_EQ(r.status, 0);
    bool video = false;
    poll_line p;
    for (const std::string& line : r.lines) {
        ASSERT_TRUE(parse_poll(line, &p)) << line;
        if (p.state == "playing") {
            EXPECT_EQ(p.video_buf == "-", !rtsp) << line;
        }
        if (p.state == "playing" && line.find(" width=0 ") == std::string::npos &&
            p.status.find("WARNING") == std::string::npos)
            video = true;
    }
    EXPECT_TRUE(video);
    EXPECT_EQ(p.state, "ended");
}

// The host plays the clip from a file, over HTTP and over RTSP, where its video is the one
// medium of the session; the clip is removed at the end.
void expect_plays_from_a_file_over_http_and_over_rtsp(const std::string& clip,
                                                      const rtsp_server::clip& session)
{
    expect_played_video(run_host("--headless file://" + clip));

    std::ifstream in(clip, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    {
        http_test_server server([&](http_test_conn& c) { http_test_serve(c, bytes); });
        expect_played_video(run_host("--headless " + server.url("/clip.avi")));
    }
    {
        playback_fixture::rtsp_file_video rtsp(session);
        ASSERT_NO_FATAL_FAILURE(rtsp.start(clip));
        expect_played_video(run_host("--headless " + rtsp.url()), true);
        rtsp.stop();
    }
    std::remove(clip.c_str());
}

TEST(Ov8Host, PlaysMq7VideoFromAFileOverHttpAndOverRtsp)
{
    expect_plays_from_a_file_over_http_and_over_rtsp(
        make_mq7_clip(),
        playback_fixture::one_video_clip(
            "X-MQ70", "width=96;height=64;rate=15;scale=1;prebuffer=20000", "a=range:npt=0-2\r\n"));
}

TEST(Ov8Host, PlaysMq6VideoFromAFileOverHttpAndOverRtsp)
{
    expect_plays_from_a_file_over_http_and_over_rtsp(
        make_mq6_clip(25),
        playback_fixture::one_video_clip(
            "X-MQ62", "width=64;height=48;rate=25;scale=1;prebuffer=20000", "a=range:npt=0-1\r\n"));
}

TEST(Ov8Host, PlaysTheDemoClipsVideoAndTone)
{
    std::string clip = scratch_path("ov8host_demo") + ".avi";
    ASSERT_EQ(std::system((std::string(DEMO_CLIP_PATH) + " " + clip + " 1").c_str()), 0);
    const std::string played = scratch_path("ov8host_demo_played") + ".pcm";
    run_result r = run_host("--headless --pcm-dump " + played + " file://" + clip);
    std::remove(clip.c_str());
    expect_played_video(r);
    // The tone reached the sound device.
    EXPECT_FALSE(read_file(played).empty());
    std::remove(played.c_str());
}

std::vector<int16_t> read_pcm(const std::string& path)
{
    std::vector<uint8_t> bytes = read_file(path);
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

speex_enc_stream one_second_of_speex(int mode, int channels)
{
    const int frame = mode == 0 ? 160 : 320;
    const int rate = speex_enc_mode_rate(mode);
    speex_enc_stream s;
    EXPECT_EQ(0,
              speex_enc_encode(mode, channels, 8, 1, speex_enc_signal(rate, channels, rate), &s));
    EXPECT_EQ(size_t(rate / frame), s.packets.size());
    return s;
}

// The PCM queued on the headless sound device is libspeex's decode of the clip's packets.
TEST(Ov8Host, PlaysSpeexFromAFileIntoTheSoundDevice)
{
    struct Case {
        int mode, channels;
    } cases[] = {{0, 1}, {1, 2}};
    for (const Case& c : cases) {
        speex_enc_stream s = one_second_of_speex(c.mode, c.channels);
        std::vector<int16_t> want = speex_enc_reference_decode(s);
        std::string clip = make_speex_clip(s, 10);
        std::string played = scratch_path("ov8host_played") + ".pcm";
        std::remove(played.c_str());
        run_result r = run_host("--headless --pcm-dump " + played + " file://" + clip);
        std::vector<int16_t> got = read_pcm(played);
        std::remove(clip.c_str());
        std::remove(played.c_str());
        EXPECT_EQ(r.status, 0) << c.mode;
        ASSERT_FALSE(r.lines.empty());
        poll_line last;
        ASSERT_TRUE(parse_poll(r.lines.back(), &last)) << r.lines.back();
        EXPECT_EQ(last.state, "ended");
        ASSERT_EQ(want.size(), got.size()) << "mode " << c.mode << " channels " << c.channels;
        EXPECT_TRUE(want == got) << "mode " << c.mode << " channels " << c.channels;
    }
}

// The same clip served over RTSP by the file server, over UDP and TCP interleaved.
TEST(Ov8Host, PlaysSpeexOverRtspIntoTheSoundDevice)
{
    speex_enc_stream s = one_second_of_speex(1, 2);
    std::vector<int16_t> want = speex_enc_reference_decode(s);
    std::string clip = make_speex_clip(s, 10);
    rtsp_file_server::server server;
    ASSERT_EQ(server.start(clip), 0);
    for (const char* transport : {"udp", "interleaved"}) {
        std::string played = scratch_path("ov8host_rtsp_played") + ".pcm";
        run_result r = run_host(std::string("--headless --pcm-dump ") + played +
                                " --options default_trans=" + transport + " " + server.url());
        std::vector<int16_t> got = read_pcm(played);
        std::remove(played.c_str());
        EXPECT_EQ(r.status, 0) << transport;
        ASSERT_FALSE(r.lines.empty()) << transport;
        poll_line last;
        ASSERT_TRUE(parse_poll(r.lines.back(), &last)) << r.lines.back();
        EXPECT_EQ(last.state, "ended") << transport;
        ASSERT_EQ(want.size(), got.size()) << transport;
        EXPECT_TRUE(want == got) << transport;
    }
    server.stop();
    std::remove(clip.c_str());
}

// libspeex's own texts on corrupt packets never reach the standard error stream by
// themselves, verbose or not: they go to the log.
TEST(Ov8Host, LibspeexTextsStayOffTheErrorStream)
{
    speex_enc_stream s = one_second_of_speex(0, 1);
    for (std::vector<uint8_t>& p : s.packets) p.insert(p.end(), 2, 0xFF);
    s.block_align = uint16_t(s.block_align + 2);
    std::string clip = make_speex_clip(s, 10);
    for (bool verbose : {false, true}) {
        run_result r = run_host(std::string("--headless ") + (verbose ? "--verbose " : "") + clip);
        for (const std::string& line : r.err_lines) {
            EXPECT_NE(line.rfind("notification: ", 0), 0u) << line;
            EXPECT_NE(line.rfind("warning: ", 0), 0u) << line;
        }
    }
    std::remove(clip.c_str());
}

} // namespace

namespace {

// The window named on the backend line and how much of it was drawn, from a --verbose run.
struct window_report {
    std::string id, drawn_id;
    long drawn = -1;
    int client_width = -1, client_height = -1;
};

window_report window_report_of(const run_result& r)
{
    window_report w;
    const std::string named = "; video window ", drawn = ": ", tail = " pixels drawn at most";
    for (const std::string& l : r.err_lines) {
        size_t at = l.find(named);
        if (l.rfind("ov8host: audio backend ", 0) == 0 && at != std::string::npos)
            w.id = l.substr(at + named.size());
        const std::string head = "ov8host: video window ";
        size_t colon = l.find(drawn, head.size());
        if (l.rfind(head, 0) == 0 && colon != std::string::npos &&
            l.find(tail) != std::string::npos) {
            w.drawn_id = l.substr(head.size(), colon - head.size());
            w.drawn = std::atol(l.c_str() + colon + drawn.size());
            size_t in = l.find(" in a ");
            if (in != std::string::npos)
                std::sscanf(l.c_str() + in, " in a %dx%d client", &w.client_width,
                            &w.client_height);
        }
    }
    return w;
}

// The host hands its own window to the control: the renderer draws the pictures into it,
// and a clip without video leaves it black.
TEST(Ov8Host, PicturesGoToTheWindowTheHostHandsOver)
{
    std::string clip = scratch_path("ov8host_window") + ".avi";
    ASSERT_EQ(std::system((std::string(DEMO_CLIP_PATH) + " " + clip + " 1").c_str()), 0);
    run_result r = run_host("--headless --verbose file://" + clip);
    std::remove(clip.c_str());
    EXPECT_EQ(r.status, 0);
    window_report w = window_report_of(r);
    // Headless there is no window a user could look up.
    EXPECT_EQ(w.id, "none");
    EXPECT_EQ(w.drawn_id, w.id);
    EXPECT_GT(w.drawn, 1000);
    for (const std::string& l : r.err_lines)
        EXPECT_EQ(l.find("::IsWindow(m_hWnd)"), std::string::npos) << l;

    std::string tone = make_tone_clip(5);
    run_result a = run_host("--headless --verbose " + tone);
    std::remove(tone.c_str());
    EXPECT_EQ(a.status, 0);
    window_report aw = window_report_of(a);
    EXPECT_EQ(aw.id, "none");
    EXPECT_EQ(aw.drawn, 0);
}

// Once the clip's size is known the window's client takes it, or the largest size of the
// clip's aspect ratio that the headless screen (1280 x 1024) holds with the window's frame.
TEST(Ov8Host, TheWindowTakesTheClipsShape)
{
    struct Case {
        int width, height;
        int client_width, client_height;
    } cases[] = {
        {640, 480, 640, 480},
        {320, 240, 320, 240},
        {2000, 400, 1272, 254}, // 1280 less the frame's 2 x 4 pixels; the height keeps the ratio
    };
    for (const Case& c : cases) {
        std::string clip = scratch_path("ov8host_shape") + ".avi";
        Mq7PictureOptions opt;
        std::vector<Mq7EncodedFrame> frames;
        ASSERT_EQ(mq7e_encode_sequence(MQ7_SCENE_MOVING, c.width, c.height, 3, &opt, &frames), 0);
        avi_mux_stream v =
            avi_mux_video("MQ70", c.width, c.height, 15, 1, int(frames.size()), 0, 1);
        for (size_t i = 0; i < frames.size(); i++) {
            v.frames[i].size = uint32_t(frames[i].bytes.size());
            v.frames[i].key = frames[i].key;
            v.frames[i].bytes = frames[i].bytes;
        }
        ASSERT_EQ(avi_mux_write_file(clip.c_str(), avi_mux_options{}, {v}), 0);
        run_result r = run_host("--headless --verbose file://" + clip);
        std::remove(clip.c_str());
        EXPECT_EQ(r.status, 0) << c.width << "x" << c.height;
        window_report w = window_report_of(r);
        EXPECT_EQ(w.client_width, c.client_width) << c.width << "x" << c.height;
        EXPECT_EQ(w.client_height, c.client_height) << c.width << "x" << c.height;
    }
}

} // namespace

namespace {

// demo_clip writes each codec the engine decodes; each clip plays through the host from a
// file, and over RTSP from the file server, with its pictures drawn and its sound played.
TEST(Ov8Host, DemoClipWritesEveryCodecAndEachPlays)
{
    struct codec_case {
        const char* options;
        bool video, audio;
    } cases[] = {
        {"", true, true}, // MQ7 beside xac, as before
        {"--pcm", true, true},
        {"--video mq6 --audio speex --size 96x64 --fps 10", true, true},
        {"--video mq6 --audio none --size 64x48 --fps 25", true, false},
        {"--video none --audio speex --sample-rate 8000", false, true},
        {"--video mq7 --audio pcm --sample-rate 22050 --size 128x96", true, true},
        {"--video none --audio xac --sample-rate 32000", false, true},
    };
    rtsp_file_server::server server;
    for (const codec_case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string clip = scratch_path("ov8host_codec") + ".avi";
        ASSERT_EQ(
            std::system((std::string(DEMO_CLIP_PATH) + " " + clip + " 1 " + c.options).c_str()), 0);
        std::vector<std::string> urls = {"file://" + clip};
        if (std::strstr(c.options, "mq6")) {
            ASSERT_EQ(server.start(clip), 0);
            urls.push_back(server.url());
        }
        for (const std::string& url : urls) {
            SCOPED_TRACE(url);
            const std::string played = scratch_path("ov8host_codec_played") + ".pcm";
            std::remove(played.c_str());
            run_result r = run_host("--headless --verbose --pcm-dump " + played + " " + url);
            EXPECT_EQ(r.status, 0);
            ASSERT_FALSE(r.lines.empty());
            poll_line p;
            for (const std::string& line : r.lines)
                if (parse_poll(line, &p)) {
                    EXPECT_EQ(p.status.find("WARNING"), std::string::npos) << line;
                }
            EXPECT_EQ(p.state, "ended");
            window_report w = window_report_of(r);
            EXPECT_EQ(w.drawn > 0, c.video) << w.drawn;
            EXPECT_EQ(!read_file(played).empty(), c.audio);
            std::remove(played.c_str());
        }
        if (urls.size() > 1) server.stop();
        std::remove(clip.c_str());
    }
}

} // namespace

namespace {

// An output path demo_clip cannot write is refused with the reason before the encoding,
// which for a ten-minute clip would take far longer than the bound.
TEST(Ov8Host, DemoClipRefusesAnUnwritablePathBeforeEncoding)
{
    const std::string blocker = scratch_path("ov8host_blocker");
    std::ofstream(blocker) << "x";
    struct {
        std::string out;
        const char* reason;
    } cases[] = {
        {"/proc/ov8host_clips/clip.avi", "No such file or directory"},
        {blocker + "/clip.avi", "Not a directory"},
        {"/tmp", "it is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        host_runner::run r = host_runner::run_host(DEMO_CLIP_PATH, {c.out, "600"}, {}, {}, 120);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "demo_clip: cannot write " + c.out + ": " + c.reason + "\n");
    }
    std::remove(blocker.c_str());
}

} // namespace

namespace {

// Every program of ours that the README's examples run from build/plain is named by the
// README's ninja command, so a newcomer who ran only the demo can build it; each is a
// program the build makes at that path.
TEST(Ov8Host, TheReadmeSaysHowToBuildEveryProgramItRuns)
{
    std::ifstream in(std::string(OV_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "no README";
    std::vector<std::string> programs; // paths under build/plain
    std::vector<std::string> built;    // the targets of its ninja commands
    std::string line;
    while (std::getline(in, line)) {
        const std::string ninja = "ninja -C build/plain ";
        const size_t at = line.find(ninja);
        if (at != std::string::npos) {
            std::istringstream words(line.substr(at + ninja.size()));
            for (std::string w; words >> w;) built.push_back(w);
        }
        for (const char* folder : {"build/plain/host/", "build/plain/tools/"}) {
            for (size_t p = line.find(folder); p != std::string::npos;
                 p = line.find(folder, p + 1)) {
                size_t end = p;
                while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) ||
                                             std::strchr("_/.", line[end])))
                    end++;
                programs.push_back(line.substr(p + std::strlen("build/plain/"),
                                               end - p - std::strlen("build/plain/")));
            }
        }
    }
    ASSERT_FALSE(built.empty()) << "the README names no ninja command";
    ASSERT_FALSE(programs.empty());
    for (const std::string& path : programs) {
        SCOPED_TRACE(path);
        const std::string name = path.substr(path.rfind('/') + 1);
        EXPECT_NE(std::find(built.begin(), built.end(), name), built.end());
        EXPECT_EQ(access((std::string(OV_BINARY_DIR) + "/" + path).c_str(), X_OK), 0);
    }
}

} // namespace
