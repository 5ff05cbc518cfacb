// An xac clip from our encoder played by ov8host from a file, over HTTP and over RTSP: the
// PCM that reaches the headless sound device equals the codec's own decode of the frames.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/http_source/http_test_server.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_server/rtsp_server.h"
#include "tools/xac_enc/xac_enc.h"
#include "tools/xac_enc/xac_enc_avi.h"
#include "tools/xac_enc/xac_enc_signal.h"
#include "xacDXcommon/xac_codec.h"

namespace {

// The RTSP test repeats the rate and the channel count as text in its rtpmap and fmtp strings,
// which must be changed along with these.
const uint32_t kRate = 44100;
const int kChannels = 2;

// The process id keeps test processes that run at the same time in one directory apart. The
// directory string is allocated by the C library and has to be freed here.
std::string tempPath(const std::string& name)
{
    char* cwd = get_current_dir_name();
    std::string path =
        std::string(cwd ? cwd : ".") + "/xac_play_" + std::to_string(getpid()) + "_" + name;
    std::free(cwd);
    return path;
}

// A file that cannot be opened gives an empty vector, so a missing PCM dump shows up as a wrong
// size in expectDecodedPcm.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Clip {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> pcm; // the codec's decode, as bytes
};

// A chirp with switching windows, so that every synthesis path reaches the device.
const Clip& clip()
{
    // The clip is built on the first call and shared by all tests, so what is sent and what is
    // expected come from the same frames.
    static Clip c;
    if (!c.frames.empty()) return c;
    XacDXError err;
    xacDXinit(&err);
    const size_t samples = kRate * 3 / 2;
    std::vector<double> pcm(samples * kChannels);
    for (size_t i = 0; i < samples; i++) {
        const double t = (double)i / kRate;
        // The phase 200t + 900t^2 gives a frequency of 200 + 1800t, rising from 200 to 2900 Hz
        // over the 1.5 seconds.
        pcm[i * 2] = 7000.0 * std::sin(2 * M_PI * (200.0 + 900.0 * t) * t);
        pcm[i * 2 + 1] = 5000.0 * std::sin(2 * M_PI * 660.0 * t);
    }
    XacEncSignalParams p;
    p.sampleRate = kRate;
    p.channels = kChannels;
    p.msStereo = true;
    const size_t blocks = xacEncBlockCount(samples);
    EXPECT_EQ(xacEncEncodeSignal(p, pcm, xacEncPatternTypes(XAC_PATTERN_WAVELET_SWITCH, blocks),
                                 &c.frames),
              0);
    XacDXParams params = {0, 0, 0, kRate, kChannels};
    XacDXDecoder* d = xacDXcreate(&err, &params);
    std::vector<int16_t> one(1024 * kChannels);
    // One decoder takes all frames in order. The call gets the addresses of the pointer and the
    // length, so each frame has its own copies of both.
    for (const auto& f : c.frames) {
        const uint8_t* in = f.data();
        uint32_t len = (uint32_t)f.size();
        EXPECT_EQ(xacDXdecompressFrame(&err, d, one.data(), &in, &len, 0), 0);
        const uint8_t* bytes = (const uint8_t*)one.data();
        c.pcm.insert(c.pcm.end(), bytes, bytes + one.size() * 2);
    }
    xacDXdestroy(d);
    xacDXterm();
    return c;
}

std::vector<uint8_t> muxClip(uint16_t framesPerBlock)
{
    std::vector<uint8_t> bytes;
    EXPECT_EQ(avi_mux_write(avi_mux_options{},
                            {xacEncAviStream(clip().frames, kChannels, kRate, framesPerBlock)},
                            &bytes),
              0);
    return bytes;
}

struct HostRun {
    // Stays -1 if the host could not be started or did not exit normally.
    int status = -1;
    std::string output;
    std::vector<uint8_t> pcm;
};

// Runs the host through the shell and collects its output and the PCM it played. The output is
// read to its end first, so the host cannot block on a full pipe; pclose then waits for it to
// exit, and only after that is the dump complete and read.
HostRun runHost(const std::string& args)
{
    HostRun r;
    const std::string dump = tempPath("dump.pcm");
    std::string cmd =
        std::string(OV8HOST_PATH) + " --headless --pcm-dump " + dump + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) r.output += line;
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.pcm = readFile(dump);
    std::remove(dump.c_str());
    return r;
}

void expectDecodedPcm(const HostRun& r)
{
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("state=ended"), std::string::npos) << r.output;
    ASSERT_EQ(r.pcm.size(), clip().pcm.size()) << r.output;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both buffers.
    EXPECT_TRUE(r.pcm == clip().pcm);
}

TEST(XacPlay, FromAFileInBothBlockLayouts)
{
    for (uint16_t perBlock : {1, 5}) {
        SCOPED_TRACE(perBlock);
        const std::string path = tempPath("clip.avi");
        const std::vector<uint8_t> bytes = muxClip(perBlock);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the host opens it.
        std::ofstream(path, std::ios::binary)
            .write((const char*)bytes.data(), (std::streamsize)bytes.size());
        HostRun r = runHost("file://" + path);
        std::remove(path.c_str());
        if (perBlock == 1) {
            expectDecodedPcm(r);
        } else {
            // The last block holds fewer frames than announced and still counts its PCM
            // in full: what the frames decode to comes first, then the buffer's remainder.
            EXPECT_EQ(r.status, 0) << r.output;
            // The size must be checked first, as std::equal goes through the whole expected PCM
            // without looking at the end of the other buffer.
            ASSERT_GE(r.pcm.size(), clip().pcm.size());
            EXPECT_TRUE(std::equal(clip().pcm.begin(), clip().pcm.end(), r.pcm.begin()));
        }
    }
}

TEST(XacPlay, OverHttp)
{
    const std::vector<uint8_t> bytes = muxClip(1);
    // The handler refers to bytes, which is declared first and so outlives the server.
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, bytes); });
    expectDecodedPcm(runHost(server.url("/clip.avi")));
}

TEST(XacPlay, OverRtsp)
{
    const std::string path = tempPath("rtsp.avi");
    const std::vector<uint8_t> bytes = muxClip(1);
    std::ofstream(path, std::ios::binary)
        .write((const char*)bytes.data(), (std::streamsize)bytes.size());
    std::map<int, rtp_sender::stream_script> scripts;
    // The scripts are made from the muxed file before the host starts, and the file is then no
    // longer needed. The clock rate must match the one in the rtpmap.
    ASSERT_EQ(rtp_sender::scripts_from_file(path, {(double)kRate}, &scripts), 0);
    std::remove(path.c_str());

    rtsp_server::clip c;
    rtsp_server::medium audio;
    // The payload type 97 links this line with the rtpmap and the fmtp and must be the same in all
    // three.
    audio.media_line = "audio 0 RTP/AVP 97";
    audio.rtpmap = "97 xac/44100";
    // The extra field starts with its byte count, 16, followed by the bytes of xacEncWaveExtra as
    // decimal numbers.
    std::string extra = "16";
    for (uint8_t b : xacEncWaveExtra(1024, 1, 0, 0, 0)) extra += " " + std::to_string(b);
    audio.fmtp = "97 "
                 "formattag=1280;channels=2;samplespersec=44100;blockalign=4096;avgbytespersec="
                 "24000;extra=" +
                 extra;
    audio.control = "trackID=1";
    // The range is the play time in seconds: 1024 samples per frame divided by the rate.
    audio.extra = "a=range:npt=0-" + std::to_string(clip().frames.size() * 1024.0 / kRate) + "\r\n";
    c.media = {audio};
    for (const char* transport : {"default_trans=interleaved", "default_trans=udp"}) {
        SCOPED_TRACE(transport);
        // Each transport gets a new server and sender, so the second run starts from the beginning
        // of the clip.
        rtsp_server::server server(c);
        ASSERT_EQ(server.start(), 0);
        rtp_sender::sender sender(server, scripts);
        expectDecodedPcm(runHost(std::string("--options ") + transport + " " + server.url()));
        // The sender works on the server, so it is stopped first.
        sender.stop();
        server.stop();
    }
}

} // namespace
