// Files written by another muxer (gst-launch-1.0's avimux, PCM audio and raw video only),
// made in the test and played through the core from a file and over HTTP: an index of file
// positions, no index at all, and the same files cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "stream_plugin/avi_reader/avi_reader.h"
#include "tests/http_source/http_test_server.h"
#include "tests/playback_fixture/scripted_playback.h"
#include "tests/scripted_players/scripted_players.h"

namespace {

constexpr auto kBound = playback_fixture::kReportBound;

// Walks PATH one directory at a time and returns the first executable match, or an empty string,
// on which SetUp skips the test.
std::string gst_launch()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/gst-launch-1.0";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        // After the last directory end is dirs.size(), so this steps past it and ends the loop.
        at = end + 1;
    }
    return "";
}

// Runs gst-launch-1.0 with the pipeline's words; true when it wrote a file.
bool gst_make(const std::vector<std::string>& words, const std::string& out)
{
    std::vector<std::string> args = {gst_launch(), "-q"};
    args.insert(args.end(), words.begin(), words.end());
    // Goes last, so it becomes a property of the pipeline's final element: words must end with
    // "filesink".
    args.push_back("location=" + out);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A failed exec leaves the child with status 127, which is reported here as false just like a
    // failing pipeline.
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return false;
    struct stat st;
    return ::stat(out.c_str(), &st) == 0 && st.st_size > 0;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Little-endian read; the caller makes sure that four bytes exist at `at`.
uint32_t rd32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// The bytes of every whole chunk of stream `stream` in the data list, in file order.
std::vector<uint8_t> chunk_bytes(const std::vector<uint8_t>& file, int stream)
{
    std::vector<uint8_t> out;
    const uint8_t movi[] = {'m', 'o', 'v', 'i'};
    auto it = std::search(file.begin(), file.end(), movi, movi + 4);
    if (it == file.end()) return out;
    // Now just past "movi". The list's size field lies 8 bytes back and counts from "movi" itself:
    // with "movi" at 300, at is 304, the size is read at 296 and the list ends at 300 + size. The
    // file's real length caps that, since a cut file still states its old size.
    size_t at = size_t(it - file.begin()) + 4;
    size_t end = std::min(file.size(), size_t(rd32(file, at - 8)) + at - 4);
    while (at + 8 <= end) {
        uint32_t size = rd32(file, at + 4);
        if (std::memcmp(&file[at], "LIST", 4) == 0) {
            // Steps over the nested list's id, size and type only, so the chunks inside it are
            // walked like the others.
            at += 12;
            continue;
        }
        // A chunk whose payload runs past the end is not whole, so the walk stops without taking
        // any of it.
        if (at + 8 + size > end) break;
        // Chunk ids begin with the stream number in two digits; the first is fixed at '0', so this
        // works for streams 0 to 9. The two type letters are not looked at.
        if (file[at] == '0' && file[at + 1] == char('0' + stream))
            out.insert(out.end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + size));
        // Chunks are padded to an even length: a payload of 5 bytes advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return out;
}

// A report whose text begins with `text`: the rest may name what was not set up.
bool said(playback_fixture::reports& r, const std::string& text)
{
    std::lock_guard<std::mutex> lock(r.mu);
    for (const playback_fixture::reports::report& e : r.list)
        if (e.info.rfind(text, 0) == 0) return true;
    return false;
}

// Only an audio renderer: a raw video stream finds no taker.
struct audio_playback {
    scripted::scripted_player audio{"audio_renderer", "renderer"};
    std::atomic<bool> eof{false};
    playback_fixture::reports app;
    void* handle = nullptr;

    audio_playback()
    {
        // Starts from empty registries, so that only the reader and the audio renderer registered
        // below can be chosen.
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        EXPECT_EQ(OrvanaRegisterStreamPlugin(aviReader_get_plugin()), OV_OK);
        audio.on_query(scripted::query_rule{"media=audio", OV_QUERY_RENDERS});
        audio.set_input_handler(
            [this](const scripted::call& c) { return playback_fixture::render_answer(c, &eof); });
        EXPECT_EQ(OrvanaRegisterPlayerPlugin(audio.descriptor()), OV_OK);
    }
    // With a handle, first waits for the close that the end of play brings, and closes by hand
    // only when no such report came. The handle's threads use app, audio and eof, so they are
    // waited for before the plugins are freed and the members go away.
    ~audio_playback()
    {
        if (handle && app.wait(CLOSE_CB) == playback_fixture::kNoReport) {
            Orvana_Close(handle);
            app.wait(CLOSE_CB);
        }
        EXPECT_EQ(Orvana_WaitHandleThreads(20000), OV_OK);
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
    }
    // Opening has two stages: an error returned at once, or else the result that arrives later
    // with OPEN_CB. ov_eof_behavior=1 makes the handle close itself at the end instead of pausing.
    int open(const std::string& url)
    {
        int rv = Orvana_Open(url.c_str(), "aviReader", "ov_eof_behavior=1",
                             playback_fixture::reports::callback, &app, 0, 0, &handle);
        if (rv != OV_OK) return rv;
        return app.wait(OPEN_CB);
    }
    int play()
    {
        ov_state_data d = playback_fixture::plain_state();
        int rv = OrvanaSetPlayerState(handle, OVIS_PLAY, &d);
        return rv != OV_OK ? rv : app.wait(PLAY_CB);
    }
    bool ended() { return audio.wait_until(playback_fixture::ended, kBound); }
    std::vector<uint8_t> audio_bytes()
    {
        std::vector<uint8_t> out;
        for (const scripted::call& c : audio.inputs())
            // Each entry begins with its framing byte.
            if (c.type == OV_INPUT_DATA && !c.data.empty())
                out.insert(out.end(), c.data.begin() + 1, c.data.end());
        return out;
    }
};

// Makes both files afresh for each test.
class AviReaderGst : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (gst_launch().empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
        audio_only_ = folder_.path() + "/pcm.avi";
        with_video_ = folder_.path() + "/pcm_raw_video.avi";
        // 40 buffers of 1024 samples, 2 channels and 2 bytes per sample: 163840 bytes of audio.
        ASSERT_TRUE(gst_make({"audiotestsrc", "num-buffers=40", "samplesperbuffer=1024", "!",
                              "audio/x-raw,format=S16LE,rate=44100,channels=2", "!", "avimux", "!",
                              "filesink"},
                             audio_only_));
        // The video is linked to the muxer first, so it is stream 0 and the audio stream 1. 20
        // frames at 25 fps last 0.8 s, and 34 audio buffers about 0.79 s, so the two run side by
        // side to the end.
        ASSERT_TRUE(gst_make({"videotestsrc", "num-buffers=20", "!",
                              "video/x-raw,format=I420,width=64,height=48,framerate=25/1", "!",
                              "mux.", "audiotestsrc", "num-buffers=34", "samplesperbuffer=1024",
                              "!", "audio/x-raw,format=S16LE,rate=44100,channels=2", "!", "mux.",
                              "avimux", "name=mux", "!", "filesink"},
                             with_video_));
    }
    // Plays url to its end; the audio bytes delivered.
    void play_through(const std::string& url, const std::vector<uint8_t>& expected,
                      bool some_streams_left)
    {
        // A new playback for each call. A failed ASSERT leaves only this helper, so the calling
        // test goes on to its next step.
        audio_playback p;
        ASSERT_EQ(p.open(url), OV_OK);
        ASSERT_EQ(p.play(), OV_OK);
        ASSERT_TRUE(p.ended());
        std::vector<uint8_t> got = p.audio_bytes();
        // Compared apart from the contents so that a failure shows both lengths rather than a dump
        // of the bytes.
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(said(p.app, "Not all streams could be setup"), some_streams_left);
    }
    temp_folder folder_;
    std::string audio_only_, with_video_;
};

TEST_F(AviReaderGst, PcmWithoutAnIndexPlaysFromAFileAndOverHttp)
{
    std::vector<uint8_t> file = read_file(audio_only_);
    ASSERT_EQ(std::search(file.begin(), file.end(), "idx1", "idx1" + 4), file.end())
        << "the muxer wrote an index";
    std::vector<uint8_t> audio = chunk_bytes(file, 0);
    // Checks chunk_bytes against the known amount of audio; otherwise an empty expectation could
    // match an empty playback.
    ASSERT_EQ(audio.size(), 40u * 1024 * 4);
    play_through("file://" + audio_only_, audio, false);
    // The handler refers to file, which is declared earlier and so outlives the server.
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, file); });
    play_through(server.url("/pcm.avi"), audio, false);
}

TEST_F(AviReaderGst, AnIndexOfFilePositionsIsReadAsSuch)
{
    std::vector<uint8_t> file = read_file(with_video_);
    ASSERT_NE(std::search(file.begin(), file.end(), "idx1", "idx1" + 4), file.end());
    std::vector<uint8_t> audio = chunk_bytes(file, 1);
    ASSERT_EQ(audio.size(), 34u * 1024 * 4);
    // The audio must arrive complete although the raw video finds no renderer, and the report must
    // say that a stream was left out.
    play_through("file://" + with_video_, audio, true);
    http_test_server server([&](http_test_conn& c) { http_test_serve(c, file); });
    play_through(server.url("/pcm_raw_video.avi"), audio, true);
}

TEST_F(AviReaderGst, AFileCutShortPlaysWhatItHoldsOrFailsClearly)
{
    std::vector<uint8_t> file = read_file(audio_only_);
    std::vector<uint8_t> head(file.begin(), file.begin() + 300);
    const size_t movi =
        size_t(std::search(file.begin(), file.end(), "movi", "movi" + 4) - file.begin());
    // movi + 4 ends right after the list type, and movi + 12 has room for one 8-byte chunk header
    // but no payload. The later cuts leave more of the data list.
    for (size_t length :
         {size_t(300), movi + 4, movi + 12, movi + 5000, file.size() / 2, file.size() - 1}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> cut(file.begin(), file.begin() + long(length));
        // Each round writes the same name; p's destructor has waited for the previous round's
        // threads by then.
        std::string path = folder_.write("cut.avi", cut);
        // The expectation comes from the cut bytes themselves, and whether it is empty decides if
        // the open must fail or play.
        std::vector<uint8_t> audio = chunk_bytes(cut, 0);
        audio_playback p;
        int rv = p.open("file://" + path);
        if (audio.empty()) {
            // Headers without a single whole chunk: nothing to play, said so.
            EXPECT_LT(rv, 0);
            // The file does exist, so the error has to tell of its contents, not of a missing
            // file.
            EXPECT_NE(rv, OV_NOT_FOUND);
            // The open failed, so the destructor must not wait for this handle or close it.
            p.handle = nullptr;
            continue;
        }
        ASSERT_EQ(rv, OV_OK);
        ASSERT_EQ(p.play(), OV_OK);
        ASSERT_TRUE(p.ended());
        EXPECT_TRUE(p.audio_bytes() == audio);
    }
    // Too short to hold its headers.
    audio_playback p;
    // After the RIFF header (12 bytes), the header list's start (12) and the first chunk's header
    // (8), 40 bytes leave just 8 of the main header.
    int rv =
        p.open("file://" +
               folder_.write("short.avi", std::vector<uint8_t>(file.begin(), file.begin() + 40)));
    EXPECT_LT(rv, 0);
    EXPECT_NE(rv, OV_NOT_FOUND);
    p.handle = nullptr;
}

} // namespace
