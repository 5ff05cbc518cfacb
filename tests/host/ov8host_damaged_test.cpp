// Damaged copies of one of our clips (MQ7 video beside an xac tone) played through ov8host:
// each plays what it can and ends in order, or ends with an error and exit 1, within a
// bound and with no assertion report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/host/host_runner.h"
#include "tests/http_source/http_test_server.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "tools/speex_enc/speex_enc.h"
#include "tools/xac_enc/xac_enc_avi.h"

namespace {

using host_runner::field;
using host_runner::fields;
using host_runner::number;

const int kSeconds = 4;

struct clip {
    std::vector<uint8_t> bytes;
    avi_mux_layout layout;
};

avi_mux_stream make_video()
{
    Mq7PictureOptions eo;
    eo.q_index = 40;
    std::vector<Mq7EncodedFrame> pictures;
    EXPECT_EQ(mq7e_encode_sequence(MQ7_SCENE_MOVING, 96, 64, kSeconds * 10, &eo, &pictures),
              MQ7E_OK);
    avi_mux_stream v = avi_mux_video("MQ70", 96, 64, 10, 1, int(pictures.size()), 0, 1);
    v.size_image = 96 * 64 * 3 / 2;
    for (size_t i = 0; i < pictures.size(); i++) {
        v.frames[i].size = uint32_t(pictures[i].bytes.size());
        v.frames[i].key = pictures[i].key;
        v.frames[i].bytes = std::move(pictures[i].bytes);
    }
    return v;
}

clip make_clip(const std::vector<avi_mux_stream>& streams,
               const avi_mux_options& opt = avi_mux_options{})
{
    clip c;
    EXPECT_EQ(avi_mux_write(opt, streams, &c.bytes, &c.layout), 0);
    return c;
}

// Speex tones in blocks of 10 packets, as a file of the Speex wave format carries them.
avi_mux_stream make_speex()
{
    speex_enc_stream s;
    EXPECT_EQ(speex_enc_encode(0, 1, 8, 1, speex_enc_signal(8000, 1, 8000 * kSeconds), &s), 0);
    return speex_enc_avi_stream(s, 10);
}

// Plain samples of a 440 Hz tone.
avi_mux_stream make_pcm(uint16_t channels)
{
    const uint32_t rate = 8000, block = 800;
    avi_mux_stream a = avi_mux_audio(1, channels, rate, int(kSeconds * rate / block),
                                     block * 2u * channels, block);
    for (size_t b = 0; b < a.frames.size(); b++) {
        a.frames[b].bytes.resize(a.frames[b].size);
        for (uint32_t i = 0; i < block; i++) {
            const int16_t v = int16_t(8000 * std::sin((b * block + i) * 440.0 * 6.2832 / rate));
            for (uint16_t ch = 0; ch < channels; ch++) {
                a.frames[b].bytes[(i * channels + ch) * 2] = uint8_t(v);
                a.frames[b].bytes[(i * channels + ch) * 2 + 1] = uint8_t(uint16_t(v) >> 8);
            }
        }
    }
    return a;
}

// The body of the n-th chunk named id.
size_t chunk_body(const clip& c, const char* id, int n)
{
    for (const avi_mux_chunk_pos& p : c.layout.chunks)
        if (p.id == id && n-- == 0) return size_t(p.header_pos + 8);
    ADD_FAILURE() << "no chunk " << id;
    return 0;
}

// The body of frame f of stream s.
size_t frame_body(const clip& c, int s, int f)
{
    for (const avi_mux_frame_pos& p : c.layout.frames)
        if (p.stream == s && p.frame == f) return size_t(p.header_pos + 8);
    ADD_FAILURE() << "no frame " << f << " of stream " << s;
    return 0;
}

// The first position of the 4 bytes id in the clip.
size_t find(const clip& c, const char* id)
{
    for (size_t i = 0; i + 4 <= c.bytes.size(); i++)
        if (std::memcmp(&c.bytes[i], id, 4) == 0) return i;
    ADD_FAILURE() << "no " << id;
    return 0;
}

void put_le(std::vector<uint8_t>* b, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) (*b)[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A field of the stream header of stream s, at its offset in the header's body.
std::function<void(clip*)> set_strh(int s, size_t at, uint32_t v)
{
    return [=](clip* c) { put_le(&c->bytes, chunk_body(*c, "strh", s) + at, v, 4); };
}
const size_t kScale = 20, kRate = 24, kStart = 28;

// The size field of the stream header of stream s, or of the list that holds it.
std::function<void(clip*)> set_strh_size(int s, uint32_t v)
{
    return [=](clip* c) { put_le(&c->bytes, chunk_body(*c, "strh", s) - 4, v, 4); };
}
std::function<void(clip*)> set_strl_size(int s, uint32_t v)
{
    return [=](clip* c) { put_le(&c->bytes, chunk_body(*c, "strh", s) - 12 - 4, v, 4); };
}

// How a case must end: played to the end (with a warning containing the text, "" for none),
// or failed with an error containing it.
enum ending { ENDS_PLAYED, ENDS_ERROR, ENDS_PLAYED_OR_ERROR };

// The clip a case damages: MQ7 video beside an xac tone (also with a key index), the same
// video alone, plain samples alone, Speex alone.
enum source { PLAIN, KEYED, VIDEO_ONLY, PCM_ONLY, SPEEX_ONLY };

struct damage_case {
    const char* name;
    std::function<void(clip*)> damage;
    ending end;
    const char* text;                           // in the last status (warning or error)
    const char* options;                        // --options, "" for none
    long min_playtime;                          // the play time reached at least, when it plays
    bool video, audio;                          // the poll lines show these streams playing
    source from = PLAIN;                        // the clip damaged
    long max_playtime = kSeconds * 1000 + 1500; // the play time never passes this
};

TEST(Ov8HostDamaged, EachDamagedClipPlaysWhatItCanOrFailsInWords)
{
    const long whole = kSeconds * 1000 - 800;
    damage_case cases[] = {
        {"undamaged", [](clip*) {}, ENDS_PLAYED, "", "", whole, true, true},
        {"video alone", [](clip*) {}, ENDS_PLAYED, "", "", whole, true, false, VIDEO_ONLY},
        {"plain samples alone", [](clip*) {}, ENDS_PLAYED, "", "", whole, false, true, PCM_ONLY},
        {"Speex alone", [](clip*) {}, ENDS_PLAYED, "", "", whole, false, true, SPEEX_ONLY},
        // One bit of one xac block: that block is silence, both streams go on.
        {"xac bit flip", [](clip* c) { c->bytes[frame_body(*c, 1, 5) + 9] ^= 0x10; }, ENDS_PLAYED,
         "", "", whole, true, true},
        {"xac block of garbage",
         [](clip* c) {
             const size_t at = frame_body(*c, 1, 12);
             for (size_t i = 0; i < 64; i++) c->bytes[at + i] = uint8_t(i * 37 + 11);
         },
         ENDS_PLAYED, "", "", whole, true, true},
        {"0 channels", [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 1) + 2, 0, 2); },
         ENDS_PLAYED, "audio", "", whole, true, false},
        {"rate 0", [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 1) + 4, 0, 4); },
         ENDS_PLAYED, "audio", "", whole, true, false},
        {"width 0x7FFFFFFF",
         [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 0) + 4, 0x7FFFFFFF, 4); },
         ENDS_PLAYED, "video", "", whole, false, true},
        {"height 65535",
         [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 0) + 8, 65535, 4); }, ENDS_PLAYED,
         "video", "", whole, false, true},
        // Timing fields no play can keep to: the stream is left out, the others play and end.
        {"video scale 0xFFFFFFFF", set_strh(0, kScale, 0xFFFFFFFF), ENDS_PLAYED, "stream 0 (video)",
         "", whole, false, true},
        {"video start 0x7FFFFFFF", set_strh(0, kStart, 0x7FFFFFFF), ENDS_PLAYED, "stream 0 (video)",
         "", whole, false, true},
        {"video start 0xFFFFFFFF", set_strh(0, kStart, 0xFFFFFFFF), ENDS_PLAYED, "stream 0 (video)",
         "", whole, false, true},
        {"audio start 0x7FFFFFFF", set_strh(1, kStart, 0x7FFFFFFF), ENDS_PLAYED, "stream 1 (audio)",
         "", whole, true, false},
        {"audio start 0xFFFFFFFF", set_strh(1, kStart, 0xFFFFFFFF), ENDS_PLAYED, "stream 1 (audio)",
         "", whole, true, false},
        {"Speex block align 0xFFFF",
         [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 0) + 12, 0xFFFF, 2); }, ENDS_ERROR,
         "stream 0 (audio)", "", 0, false, false, SPEEX_ONLY},
        // Nothing left to play: the open fails and says why.
        {"video alone, rate 0", set_strh(0, kRate, 0), ENDS_ERROR, "stream 0 (video)", "", 0, false,
         false, VIDEO_ONLY},
        {"video alone, rate 0xFFFFFFFF", set_strh(0, kRate, 0xFFFFFFFF), ENDS_ERROR,
         "stream 0 (video)", "", 0, false, false, VIDEO_ONLY},
        {"video alone, scale 0", set_strh(0, kScale, 0), ENDS_ERROR, "stream 0 (video)", "", 0,
         false, false, VIDEO_ONLY},
        {"video alone, stream header size 0x7FFFFFFF", set_strh_size(0, 0x7FFFFFFF), ENDS_ERROR,
         "stream 0", "", 0, false, false, VIDEO_ONLY},
        {"video alone, stream header size 0xFFFFFFFF", set_strh_size(0, 0xFFFFFFFF), ENDS_ERROR,
         "stream 0", "", 0, false, false, VIDEO_ONLY},
        {"7 channels of plain samples in blocks of 4 bytes",
         [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 0) + 2, 7, 2); }, ENDS_ERROR,
         "channels", "", 0, false, false, PCM_ONLY},
        // A stream whose header cannot be read is named; the stream that can be read plays.
        {"video stream header size 0xFFFFFFFF", set_strh_size(0, 0xFFFFFFFF), ENDS_PLAYED,
         "stream 0", "", whole, false, true},
        {"audio stream header size 0", set_strh_size(1, 0), ENDS_PLAYED, "stream 1", "", whole,
         true, false},
        {"audio stream header size 0x7FFFFFFF", set_strh_size(1, 0x7FFFFFFF), ENDS_PLAYED,
         "stream 1", "", whole, true, false},
        {"audio stream list size 0", set_strl_size(1, 0), ENDS_PLAYED, "stream 1", "", whole, true,
         false},
        {"audio stream list size 0x7FFFFFFF", set_strl_size(1, 0x7FFFFFFF), ENDS_PLAYED, "stream 1",
         "", whole, true, false},
        // A chunk name of control bytes in the header.
        {"chunk name of control bytes",
         [](clip* c) {
             std::memcpy(&c->bytes[chunk_body(*c, "strh", 1) - 8], "\x01\xfe\x1b[", 4);
             set_strh_size(1, 0x7FFFFFFF)(c);
         },
         ENDS_PLAYED, "stream 1", "", whole, true, false},
        {"key index without keyFile=1", [](clip*) {}, ENDS_PLAYED_OR_ERROR, "keyFile", "", whole,
         true, true, KEYED},
        // Cut at half: the play ends after the last frame it holds, with a warning.
        {"cut at half", [](clip* c) { c->bytes.resize(c->bytes.size() / 2); }, ENDS_PLAYED,
         "The file ends early", "", kSeconds * 1000 / 2 - 800, true, true, PLAIN,
         kSeconds * 1000 * 2 / 3},
        {"key index with keyFile=1", [](clip*) {}, ENDS_PLAYED, "", "keyFile=1", whole, true, true,
         KEYED},
        {"key index of fields 0 bytes wide", [](clip* c) { c->bytes[find(*c, "khdr") + 9] = 0; },
         ENDS_ERROR, "the file's index cannot be read", "keyFile=1", 0, false, false, KEYED},
        // A start outside the option's range is refused: the play starts at 0 and plays whole.
        {"start time -1", [](clip*) {}, ENDS_PLAYED, "", "avir_start_time=-1", whole, true, true},
    };
    temp_folder folder;
    avi_mux_options kidx;
    kidx.index = AVI_MUX_KIDX;
    const avi_mux_stream video = make_video(), xac = xacEncToneStream(kSeconds, 2, 44100, 1);
    const clip clips[] = {make_clip({video, xac}), make_clip({video, xac}, kidx),
                          make_clip({video}), make_clip({make_pcm(2)}), make_clip({make_speex()})};
    // The runs go four at a time: each is a play in real time.
    const size_t n = sizeof cases / sizeof cases[0];
    std::vector<std::string> played(n);
    std::vector<std::future<host_runner::run>> runs(n);
    for (size_t i = 0; i < n; i++) {
        if (i >= 4) runs[i - 4].wait();
        clip c = clips[cases[i].from];
        cases[i].damage(&c);
        const std::string path = folder.write("damaged" + std::to_string(i) + ".avi", c.bytes);
        played[i] = folder.path() + "/played" + std::to_string(i) + ".pcm";
        std::vector<std::string> args = {"--headless", "--verbose", "--pcm-dump", played[i]};
        if (*cases[i].options) {
            args.push_back("--options");
            args.push_back(cases[i].options);
        }
        args.push_back(path);
        runs[i] = std::async(std::launch::async, [args] {
            return host_runner::run_host(OV8HOST_PATH, args, {}, {}, 40);
        });
    }
    for (size_t i = 0; i < n; i++) {
        const damage_case& dc = cases[i];
        SCOPED_TRACE(dc.name);
        const host_runner::run r = runs[i].get();
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.polls.empty());
        if (r.timed_out || r.polls.empty()) continue;
        for (size_t at = r.err.find("[assertion failed]"); at != std::string::npos;
             at = r.err.find("[assertion failed]", at + 1))
            ADD_FAILURE() << r.err.substr(at, 160);
        // Names and bytes from the file reach the log escaped.
        for (size_t k = 0; k < r.err.size(); k++) {
            const unsigned char ch = static_cast<unsigned char>(r.err[k]);
            if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch >= 0x7F) {
                ADD_FAILURE() << "byte " << int(ch)
                              << " in: " << r.err.substr(k > 60 ? k - 60 : 0, 120);
                break;
            }
        }
        const fields& last = r.polls.back();
        const std::string status = field(last, "status");
        long most = -1, least = 1 << 30;
        for (const fields& f : r.polls) {
            if (field(f, "state") != "playing") continue;
            least = std::min(least, number(f, "playtime"));
            // Played once: the play time never goes back.
            EXPECT_GE(number(f, "playtime"), most) << field(f, "t");
            most = std::max(most, number(f, "playtime"));
        }
        // Pictures drawn into the host's window, sound queued on its device.
        const size_t drawn_at = r.err.find(" pixels drawn at most");
        const size_t colon = r.err.rfind(": ", drawn_at);
        const bool video = drawn_at != std::string::npos && colon != std::string::npos &&
                           std::atol(r.err.c_str() + colon + 2) > 0;
        FILE* pcm = std::fopen(played[i].c_str(), "rb");
        long pcm_bytes = 0;
        if (pcm) {
            std::fseek(pcm, 0, SEEK_END);
            pcm_bytes = std::ftell(pcm);
            std::fclose(pcm);
        }
        const bool audio = pcm_bytes > 0;
        const bool failed = field(last, "state") == "error";
        if (dc.end == ENDS_ERROR || (dc.end == ENDS_PLAYED_OR_ERROR && failed)) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(field(last, "state"), "error");
            EXPECT_NE(status.find(dc.text), std::string::npos) << status;
            continue;
        }
        EXPECT_EQ(r.status, 0) << status;
        EXPECT_EQ(field(last, "state"), "ended") << status;
        // From the start: the first poll while playing comes within its half second.
        EXPECT_LT(least, 1500);
        EXPECT_GE(most, dc.min_playtime);
        EXPECT_LE(most, dc.max_playtime);
        EXPECT_EQ(video, dc.video);
        EXPECT_EQ(audio, dc.audio);
        if (*dc.text) {
            EXPECT_NE(status.find("; WARNING : "), std::string::npos) << status;
            EXPECT_NE(status.find(dc.text), std::string::npos) << status;
        } else {
            EXPECT_EQ(status.find("WARNING"), std::string::npos) << status;
        }
    }
}

// A server that stops sending in the middle of the file's index, also when asked to go on:
// the open fails with a sentence, not with a bare result.
TEST(Ov8HostDamaged, ServerThatStopsInTheIndexFailsTheOpenInWords)
{
    const clip c = make_clip({make_video(), xacEncToneStream(kSeconds, 2, 44100, 1)});
    ASSERT_GT(c.layout.index_pos, 0u);
    const size_t cut = size_t(c.layout.index_pos) + 8 + 16 * 20;
    // Every answer, resumed ones too, ends at the cut.
    http_test_server server([&](http_test_conn& conn) {
        if (!conn.read_request()) return;
        const size_t from = size_t(std::max<int64_t>(conn.range_start(), 0));
        conn.send(http_test_head(int64_t(from), c.bytes.size()));
        if (from < cut) conn.send(c.bytes.data() + from, cut - from);
    });
    host_runner::run r =
        host_runner::run_host(OV8HOST_PATH, {"--headless", server.url("/clip.avi")}, {}, {}, 40);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.polls.empty());
    EXPECT_EQ(field(r.polls.back(), "state"), "error");
    EXPECT_EQ(field(r.polls.back(), "status"),
              "ERROR : the connection was lost while the file's header was read (-1)");
}

} // namespace
