// ov8host run as a program on a clip made by our muxer: its poll lines, its end and its exit
// status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>
#include <map>

#include "tests/http_source/http_test_server.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_server/rtsp_server.h"
#include "tools/speex_enc/speex_enc.h"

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

std::string scratch_path(const std::string& name)
{
    char* cwd = get_current_dir_name();
    std::string path = std::string(cwd ? cwd : ".") + "/" + name + "_" + std::to_string(getpid());
    std::free(cwd);
    return path;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

// A Speex stream from libspeex's encoder in an AVI-family file of our muxer: `packets`
// packets, `per_block` to a chunk, the stream header counting samples per chunk.
std::string make_speex_clip(const speex_enc_stream& s, int per_block)
{
    std::string path = scratch_path("ov8host_speex") + ".avi";
    uint32_t samples_per_block = uint32_t(s.frame_size * s.frames_per_packet * per_block);
    int blocks = int(s.packets.size()) / per_block;
    avi_mux_stream a = avi_mux_audio(0xA109, uint16_t(s.channels), uint32_t(s.rate), blocks,
                                     uint32_t(s.block_align) * uint32_t(per_block), samples_per_block);
    a.block_align = s.block_align;
    a.bits_per_sample = 16;
    a.extra = s.extra;
    for (int b = 0; b < blocks; b++) {
        avi_mux_frame& f = a.frames[size_t(b)];
        f.bytes.clear();
        for (int k = 0; k < per_block; k++) {
            const std::vector<uint8_t>& p = s.packets[size_t(b * per_block + k)];
            f.bytes.insert(f.bytes.end(), p.begin(), p.end());
        }
        f.size = uint32_t(f.bytes.size());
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

std::vector<int16_t> read_pcm(const std::string& path)
{
    std::vector<uint8_t> bytes = read_file(path);
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty())
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

speex_enc_stream one_second_of_speex(int mode, int channels)
{
    const int frame = mode == 0 ? 160 : 320;
    const int rate = speex_enc_mode_rate(mode);
    speex_enc_stream s;
    EXPECT_EQ(0, speex_enc_encode(mode, channels, 8, 1, speex_enc_signal(rate, channels, rate), &s));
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

// The same clip's packets served over RTSP, over UDP and TCP interleaved.
TEST(Ov8Host, PlaysSpeexOverRtspIntoTheSoundDevice)
{
    speex_enc_stream s = one_second_of_speex(1, 2);
    std::vector<int16_t> want = speex_enc_reference_decode(s);
    std::string clip = make_speex_clip(s, 10);
    std::map<int, rtp_sender::stream_script> scripts;
    ASSERT_EQ(0, rtp_sender::scripts_from_file(clip, {double(s.rate)}, &scripts));
    std::remove(clip.c_str());
    ASSERT_EQ(5u, scripts[0].frames.size());
    std::string extra = std::to_string(s.extra.size());
    for (uint8_t b : s.extra)
        extra += " " + std::to_string(b);
    rtsp_server::medium audio;
    audio.media_line = "audio 0 RTP/AVP 97";
    audio.rtpmap = "97 X-SPEEX/" + std::to_string(s.rate);
    audio.fmtp = "97 formattag=" + std::to_string(0xA109) + ";channels=2;samplespersec=" + std::to_string(s.rate) +
                 ";blockalign=" + std::to_string(s.block_align) +
                 ";avgbytespersec=" + std::to_string(s.block_align * s.rate / s.frame_size) + ";extra=" + extra;
    audio.control = "trackID=1";
    audio.extra = "a=range:npt=0-1.0\r\n";
    rtsp_server::clip c;
    c.media = {audio};
    for (const char* transport : {"udp", "interleaved"}) {
        rtsp_server::server server(c);
        ASSERT_EQ(server.start(), 0);
        rtp_sender::sender sender(server, scripts);
        std::string played = scratch_path("ov8host_rtsp_played") + ".pcm";
        std::remove(played.c_str());
        run_result r = run_host(std::string("--headless --pcm-dump ") + played + " --options default_trans=" +
                                transport + " " + server.url());
        sender.stop();
        server.stop();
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
}

} // namespace
