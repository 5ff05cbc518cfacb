// ov8host run as a program on a clip made by our muxer: its poll lines, its end and its exit
// status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>
#include <map>

#include "tests/http_source/http_test_server.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_picture.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_server/rtsp_server.h"

namespace {

struct run_result {
    int status = -1;
    std::vector<std::string> lines;
};

run_result run_host(const std::string& args)
{
    run_result r;
    std::string cmd = std::string(OV8HOST_PATH) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        r.lines.push_back(s);
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A PCM clip of `tenths` tenths of a second, 8000 Hz 16-bit stereo.
std::string make_tone_clip(int tenths)
{
    char* cwd = get_current_dir_name();
    std::string path = std::string(cwd ? cwd : ".") + "/ov8host_clip_" + std::to_string(getpid()) + ".avi";
    std::free(cwd);
    avi_mux_stream a = avi_mux_audio(1, 2, 8000, tenths, 3200, 800);
    for (avi_mux_frame& f : a.frames) {
        f.bytes.assign(3200, 0x11);
        f.size = 3200;
    }
    EXPECT_EQ(avi_mux_write_file(path.c_str(), avi_mux_options{}, {a}), 0);
    return path;
}

struct poll_line {
    long t = -1;
    std::string state, playtime, video_buf, audio_buf, bandwidth, status;
};

bool number_or_dash(const std::string& v)
{
    if (v == "-")
        return true;
    if (v.empty())
        return false;
    for (char c : v)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// True when line has exactly the host's poll form.
bool parse_poll(const std::string& line, poll_line* out)
{
    char state[32], playtime[32], vbuf[32], abuf[32], bw[32], status[512] = "";
    long t = -1;
    int n = std::sscanf(line.c_str(), "t=%ld state=%31s playtime=%31s video_buf=%31s audio_buf=%31s bandwidth=%31s status=\"%511[^\"]\"",
                        &t, state, playtime, vbuf, abuf, bw, status);
    if (n < 6)
        return false;
    out->t = t;
    out->state = state;
    out->playtime = playtime;
    out->video_buf = vbuf;
    out->audio_buf = abuf;
    out->bandwidth = bw;
    out->status = n == 7 ? status : "";
    std::string rebuilt = "t=" + std::to_string(t) + " state=" + out->state + " playtime=" + out->playtime +
                          " video_buf=" + out->video_buf + " audio_buf=" + out->audio_buf + " bandwidth=" +
                          out->bandwidth + " status=\"" + out->status + "\"";
    return rebuilt == line && number_or_dash(out->playtime) && number_or_dash(out->video_buf) &&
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
            EXPECT_NE(p.playtime, "-") << line; // the renderer answers its play time
            EXPECT_EQ(p.video_buf, "-") << line; // no video stream
        }
    }
    EXPECT_TRUE(played);
    EXPECT_EQ(p.state, "ended");
}

// An MQ6 clip of key frames from our encoder, 25 pictures a second, with PCM audio.
std::string make_mq6_clip(int frames)
{
    char* cwd = get_current_dir_name();
    std::string path = std::string(cwd ? cwd : ".") + "/ov8host_mq6_" + std::to_string(getpid()) + ".avi";
    std::free(cwd);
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
    struct Case {
        const char* args;
        const char* status_text;
    } cases[] = {
        {"--headless ftp://example/clip", "ERROR : Unknown scheme"},
        {"--headless file:///nonexistent/ov8host.avi", "ERROR : "},
    };
    for (const Case& c : cases) {
        run_result r = run_host(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        ASSERT_FALSE(r.lines.empty()) << c.args;
        poll_line last;
        ASSERT_TRUE(parse_poll(r.lines.back(), &last)) << r.lines.back();
        EXPECT_EQ(last.state, "error") << c.args;
        EXPECT_EQ(last.status.rfind(c.status_text, 0), 0u) << r.lines.back();
    }
    EXPECT_EQ(run_host("").status, 2);
}

// Two seconds of MQ7 video from our encoder at 15 pictures a second beside a PCM tone.
std::string make_mq7_clip()
{
    char* cwd = get_current_dir_name();
    std::string path = std::string(cwd ? cwd : ".") + "/ov8host_mq7_" + std::to_string(getpid()) + ".avi";
    std::free(cwd);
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

// The host played the clip to its end with pictures in its video buffer on the way.
void expect_played_video(const run_result& r)
{
    EXPECT_EQ(r.status, 0);
    bool video = false;
    poll_line p;
    for (const std::string& line : r.lines) {
        ASSERT_TRUE(parse_poll(line, &p)) << line;
        if (p.state == "playing" && p.video_buf != "-" && p.video_buf != "0")
            video = true;
    }
    EXPECT_TRUE(video);
    EXPECT_EQ(p.state, "ended");
}

TEST(Ov8Host, PlaysMq7VideoFromAFileOverHttpAndOverRtsp)
{
    std::string clip = make_mq7_clip();
    expect_played_video(run_host("--headless file://" + clip));

    std::ifstream in(clip, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
        http_test_server server([&](http_test_conn& c) { http_test_serve(c, bytes); });
        expect_played_video(run_host("--headless " + server.url("/clip.avi")));
    }
    {
        rtsp_server::clip c;
        rtsp_server::medium video;
        video.media_line = "video 0 RTP/AVP 96";
        video.rtpmap = "96 X-MQ70/90000";
        video.fmtp = "96 width=96;height=64;rate=15;scale=1;prebuffer=20000";
        video.control = "trackID=1";
        video.extra = "a=range:npt=0-2\r\n";
        c.media = {video};
        rtsp_server::server server(c);
        ASSERT_EQ(server.start(), 0);
        std::map<int, rtp_sender::stream_script> scripts;
        ASSERT_EQ(rtp_sender::scripts_from_file(clip, {90000.0}, &scripts), 0);
        rtp_sender::sender sender(server, {{0, scripts[0]}});
        expect_played_video(run_host("--headless " + server.url()));
        sender.stop();
        server.stop();
    }
    std::remove(clip.c_str());
}

TEST(Ov8Host, PlaysMq6VideoFromAFileOverHttpAndOverRtsp)
{
    std::string clip = make_mq6_clip(25);
    expect_played_video(run_host("--headless file://" + clip));

    std::ifstream in(clip, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
        http_test_server server([&](http_test_conn& c) { http_test_serve(c, bytes); });
        expect_played_video(run_host("--headless " + server.url("/clip.avi")));
    }
    {
        rtsp_server::clip c;
        rtsp_server::medium video;
        video.media_line = "video 0 RTP/AVP 96";
        video.rtpmap = "96 X-MQ62/90000";
        video.fmtp = "96 width=64;height=48;rate=25;scale=1;prebuffer=20000";
        video.control = "trackID=1";
        video.extra = "a=range:npt=0-1\r\n";
        c.media = {video};
        rtsp_server::server server(c);
        ASSERT_EQ(server.start(), 0);
        std::map<int, rtp_sender::stream_script> scripts;
        ASSERT_EQ(rtp_sender::scripts_from_file(clip, {90000.0}, &scripts), 0);
        rtp_sender::sender sender(server, {{0, scripts[0]}});
        expect_played_video(run_host("--headless " + server.url()));
        sender.stop();
        server.stop();
    }
    std::remove(clip.c_str());
}

TEST(Ov8Host, PlaysTheDemoClipsVideoAndTone)
{
    char* cwd = get_current_dir_name();
    std::string clip = std::string(cwd ? cwd : ".") + "/ov8host_demo_" + std::to_string(getpid()) + ".avi";
    std::free(cwd);
    ASSERT_EQ(std::system((std::string(DEMO_CLIP_PATH) + " " + clip + " 1").c_str()), 0);
    run_result r = run_host("--headless file://" + clip);
    std::remove(clip.c_str());
    expect_played_video(r);
    bool audio = false;
    poll_line p;
    for (const std::string& line : r.lines)
        if (parse_poll(line, &p) && p.state == "playing" && p.audio_buf != "-")
            audio = true;
    EXPECT_TRUE(audio);
}

} // namespace
