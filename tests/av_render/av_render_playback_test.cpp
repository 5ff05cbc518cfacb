// A clip made by our muxer, with PCM audio and scripted-decoder video, played through the
// core and the file reader into av_render: every picture is presented once, in order, never
// before its time by the audio clock, the render thread never means to sleep past a picture's
// time, and the sound device plays every PCM byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "orvana/plugin_registry.h"
#include "platform/win_gdi.h"
#include "platform/win_waveout.h"
#include "player_plugin/av_render/av_render_thread.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "tests/av_render/scripted_video.h"
#include "tests/playback_fixture/playback_fixture.h"
#include "tests/playback_fixture/rtsp_video.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_server/rtsp_server.h"

// SDL keeps a few blocks of its audio set-up for the life of the process, even after
// SDL_Quit; they are not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libSDL2";
}

namespace {

constexpr int kFrames = 25;       // one second at 25 pictures a second
constexpr int64_t kPeriod = 3600; // one picture period, 90 kHz

struct presented {
    int64_t ts;
    int64_t now;
    uint32_t state;
};

// One look of the render thread at a ready picture, and the sleep it chose after it.
struct look {
    int64_t ts;
    int64_t now;
    bool due;
    uint32_t sleep_ms;
};

struct recorder {
    std::mutex mu;
    std::vector<presented> shown;
    std::vector<look> looks;

    static void on_present(void* ctx, int64_t ts, int64_t now, uint32_t state)
    {
        recorder* r = static_cast<recorder*>(ctx);
        std::lock_guard<std::mutex> lk(r->mu);
        r->shown.push_back(presented{ts, now, state});
    }
    static void on_look(void* ctx, int64_t ts, int64_t now, bool due, uint32_t sleep_ms)
    {
        recorder* r = static_cast<recorder*>(ctx);
        std::lock_guard<std::mutex> lk(r->mu);
        r->looks.push_back(look{ts, now, due, sleep_ms});
    }
};

std::vector<uint8_t> pcm_pattern(size_t bytes)
{
    // Non-zero high bytes, so the played bytes stand out from the device's silence.
    std::vector<uint8_t> v(bytes);
    for (size_t k = 0; k + 1 < bytes; k += 2) {
        int s = 0x0101 + int((k / 2) * 37 % 0x6000);
        v[k] = uint8_t(s & 0xff);
        v[k + 1] = uint8_t(s >> 8);
    }
    return v;
}

// Opens url through the core with the plugins registered and the further options, plays it
// to its end and checks what was presented and played.
void play_and_check(const std::string& url, const char* type, const std::string& options,
                    int64_t first_ts, const std::vector<uint8_t>& pcm,
                    const std::string& played_file)
{
    recorder rec;
    av_render_win32_set_present_hook(recorder::on_present, &rec);
    av_render_win32_set_look_hook(recorder::on_look, &rec);
    scripted_video_reset();
    const uint32_t opened = win_waveout_opened_total();
    playback_fixture::reports r;
    playback_fixture::play_to_end(r, url, type, options);
    // The hooks go before any way out of this function, since they point at this frame.
    av_render_win32_set_present_hook(nullptr, nullptr);
    av_render_win32_set_look_hook(nullptr, nullptr);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_GE(r.find(CLOSE_CB), 0);
    std::vector<std::string> errors = r.errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
    // One device open a play: every open of the disk driver starts its file again.
    EXPECT_EQ(win_waveout_opened_total() - opened, 1u);

    // Every picture decoded and presented once, in order, never early.
    std::vector<uint32_t> decoded = scripted_video_decoded();
    ASSERT_EQ(decoded.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++) EXPECT_EQ(decoded[size_t(i)], uint32_t(i));
    std::vector<presented> drawn;
    for (const presented& p : rec.shown)
        if (p.state == 2) drawn.push_back(p);
    ASSERT_EQ(drawn.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++) {
        SCOPED_TRACE(testing::Message() << "picture " << i);
        EXPECT_EQ(drawn[size_t(i)].ts, first_ts + int64_t(i) * kPeriod);
        EXPECT_GE(drawn[size_t(i)].now, drawn[size_t(i)].ts) << "shown early";
    }
    // On time is what the thread decides: at each look at a picture not yet due it chose to
    // wake by the picture's time. How late a loaded system then lets it run is not the
    // renderer's doing, so the clock at the present itself is not bounded here. The check
    // needs decisions to look at: every presented picture was a look that found it due, and
    // a play in real time meets pictures before their time (the first is due at once, the
    // next one a period later).
    for (const presented& p : drawn) {
        bool looked = false;
        for (const look& l : rec.looks) looked |= l.due && l.ts == p.ts;
        EXPECT_TRUE(looked) << "no decision recorded for the picture at " << p.ts;
    }
    size_t early_looks = 0;
    for (const look& l : rec.looks) {
        if (l.due) continue;
        early_looks++;
        SCOPED_TRACE(testing::Message() << "picture at " << l.ts << ", clock " << l.now);
        EXPECT_LE(l.now + int64_t(l.sleep_ms) * 90, l.ts)
            << "means to sleep past the picture's time";
    }
    EXPECT_GT(early_looks, 0u) << "no look at a picture before its time was recorded";

    // The device played every PCM byte, in order, between its silence.
    std::ifstream in(played_file, std::ios::binary);
    std::vector<uint8_t> played((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::remove(played_file.c_str());
    size_t first = 0;
    while (first < played.size() && played[first] == 0) first++;
    size_t end = played.size();
    while (end > first && played[end - 1] == 0) end--;
    ASSERT_EQ(end - first, pcm.size());
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), played.begin() + long(first)));
}

// The sound device writes what it plays into a file; pictures go to headless windows.
std::string use_disk_sound(const std::string& name)
{
    std::string file = name + "_" + std::to_string(getpid()) + ".raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    win_waveout_select_backend(WIN_WAVEOUT_REAL);
    win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS);
    return file;
}

void unregister_plugins()
{
    OrvanaFreeStreamPlugins();
    OrvanaFreePlayerPlugins();
    win_waveout_select_backend(WIN_WAVEOUT_AUTO);
}

TEST(AvRenderPlayback, MuxedClipPlaysInStepThroughTheCore)
{
    ASSERT_EQ(scripted_video_register(), 0);
    std::string clip = "av_render_playback_" + std::to_string(getpid()) + ".avi";
    std::string played_file = use_disk_sound("av_render_playback");

    // 8000 Hz 16-bit mono in 100 ms chunks; video frames carry their number.
    const int blocks = 10;
    std::vector<uint8_t> pcm = pcm_pattern(size_t(blocks) * 1600);
    avi_mux_stream v = avi_mux_video("TSTV", 32, 24, 25, 1, kFrames, 16, 1);
    for (int i = 0; i < kFrames; i++) {
        v.frames[size_t(i)].bytes = scripted_video_frame(uint32_t(i));
        v.frames[size_t(i)].size = 16;
        v.frames[size_t(i)].key = i % 5 == 0;
    }
    avi_mux_stream a = avi_mux_audio(1, 1, 8000, blocks, 1600, 800);
    for (int i = 0; i < blocks; i++)
        a.frames[size_t(i)].bytes.assign(pcm.begin() + i * 1600, pcm.begin() + (i + 1) * 1600);
    ASSERT_EQ(avi_mux_write_file(clip.c_str(), avi_mux_options{}, {v, a}), 0);

    playback_fixture::register_playback_plugins({aviReader_get_plugin()});
    play_and_check("file://" + playback_fixture::in_working_dir(clip), "aviReader", "", 0, pcm,
                   played_file);
    unregister_plugins();
    std::remove(clip.c_str());
}

// The same media over RTSP from the test server, over UDP and TCP interleaved: the streams'
// bases come from RTP-Info (video rtptime 9000 at 90 kHz, audio 18000 at 8000 Hz).
TEST(AvRenderPlayback, RtspStreamPlaysInStep)
{
    ASSERT_EQ(scripted_video_register(), 0);
    const char* transports[] = {"default_trans=udp", "default_trans=interleaved"};
    for (const char* transport : transports) {
        SCOPED_TRACE(transport);
        std::string played_file = use_disk_sound("av_render_rtsp");
        rtsp_server::clip c = playback_fixture::one_video_clip(
            "X-TSTV", "width=32;height=24;rate=25;scale=1", "a=range:npt=0-1.0\r\n");
        rtsp_server::medium audio;
        audio.media_line = "audio 0 RTP/AVP 97";
        audio.rtpmap = "97 pcm/8000";
        audio.fmtp = "97 "
                     "formattag=1;channels=1;samplespersec=8000;blockalign=2;avgbytespersec=16000;"
                     "bitspersample=16";
        audio.control = "trackID=2";
        c.media.push_back(audio);
        rtsp_server::server srv(c);
        ASSERT_EQ(srv.start(), 0);

        const int blocks = 10;
        std::vector<uint8_t> pcm = pcm_pattern(size_t(blocks) * 1600);
        rtp_sender::stream_script vs, as;
        for (int i = 0; i < kFrames; i++) {
            rtp_sender::frame f;
            f.data = scripted_video_frame(uint32_t(i));
            f.key = i % 5 == 0;
            f.ts = uint32_t(i) * 3600;
            vs.frames.push_back(f);
        }
        for (int i = 0; i < blocks; i++) {
            rtp_sender::frame f;
            f.data.assign(pcm.begin() + i * 1600, pcm.begin() + (i + 1) * 1600);
            f.key = true;
            f.ts = uint32_t(i) * 800;
            as.frames.push_back(f);
        }
        rtp_sender::sender sender(srv, {{0, vs}, {1, as}});
        playback_fixture::register_playback_plugins({rtsp_get_plugin()});
        play_and_check(srv.url(), "rtsp", transport, 9000, pcm, played_file);
        unregister_plugins();
        sender.stop();
        srv.stop();
    }
}

} // namespace
