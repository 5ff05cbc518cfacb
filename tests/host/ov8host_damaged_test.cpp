// Damaged copies of one of our clips (MQ7 video beside an xac tone) played through ov8host:
// each plays what it can and ends in order, or ends with an error and exit 1, within a
// bound and with no assertion report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/host_runner.h"
#include "tests/http_source/http_test_server.h"
#include "tools/avi_mux/avi_mux.h"
#include "tools/mq7_enc/mq7e_picture.h"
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

clip make_clip(const avi_mux_options& opt = avi_mux_options{})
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
    clip c;
    EXPECT_EQ(avi_mux_write(opt, {v, xacEncToneStream(kSeconds, 2, 44100, 1)}, &c.bytes, &c.layout),
              0);
    return c;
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

void put_le(std::vector<uint8_t>* b, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) (*b)[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// How a case must end: played to the end (with a warning containing the text, "" for none),
// or failed with an error containing it.
enum ending { ENDS_PLAYED, ENDS_ERROR, ENDS_PLAYED_OR_ERROR };

struct damage_case {
    const char* name;
    std::function<void(clip*)> damage;
    ending end;
    const char* text;            // in the last status (warning or error)
    const char* options;         // --options, "" for none
    long min_playtime;           // the play time reached at least, when it plays
    bool video, audio;           // the poll lines show these streams playing
    bool kidx = false;           // made with a key index
    long max_playtime = 1 << 30; // the play time never passes this
};

TEST(Ov8HostDamaged, EachDamagedClipPlaysWhatItCanOrFailsInWords)
{
    const damage_case cases[] = {
        {"undamaged", [](clip*) {}, ENDS_PLAYED, "", "", kSeconds * 1000 - 800, true, true},
        // One bit of one xac block: that block is silence, both streams go on.
        {"xac bit flip", [](clip* c) { c->bytes[frame_body(*c, 1, 5) + 9] ^= 0x10; }, ENDS_PLAYED,
         "", "", kSeconds * 1000 - 800, true, true},
        {"xac block of garbage",
         [](clip* c) {
             const size_t at = frame_body(*c, 1, 12);
             for (size_t i = 0; i < 64; i++) c->bytes[at + i] = uint8_t(i * 37 + 11);
         },
         ENDS_PLAYED, "", "", kSeconds * 1000 - 800, true, true},
        {"0 channels", [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 1) + 2, 0, 2); },
         ENDS_PLAYED, "audio", "", kSeconds * 1000 - 800, true, false},
        {"rate 0", [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 1) + 4, 0, 4); },
         ENDS_PLAYED, "audio", "", kSeconds * 1000 - 800, true, false},
        {"width 0x7FFFFFFF",
         [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 0) + 4, 0x7FFFFFFF, 4); },
         ENDS_PLAYED, "video", "", kSeconds * 1000 - 800, false, true},
        {"height 65535",
         [](clip* c) { put_le(&c->bytes, chunk_body(*c, "strf", 0) + 8, 65535, 4); }, ENDS_PLAYED,
         "video", "", kSeconds * 1000 - 800, false, true},
        {"key index without keyFile=1", [](clip*) {}, ENDS_PLAYED_OR_ERROR, "keyFile", "",
         kSeconds * 1000 - 800, true, true, true},
        // Cut at half: the play ends after the last frame it holds, with a warning.
        {"cut at half", [](clip* c) { c->bytes.resize(c->bytes.size() / 2); }, ENDS_PLAYED,
         "The file ends early", "", kSeconds * 1000 / 2 - 800, true, true, false,
         kSeconds * 1000 * 2 / 3},
        {"key index with keyFile=1", [](clip*) {}, ENDS_PLAYED, "", "keyFile=1",
         kSeconds * 1000 - 800, true, true, true},
    };
    temp_folder folder;
    avi_mux_options kidx;
    kidx.index = AVI_MUX_KIDX;
    const clip plain = make_clip(), keyed = make_clip(kidx);
    for (const damage_case& dc : cases) {
        SCOPED_TRACE(dc.name);
        clip c = dc.kidx ? keyed : plain;
        dc.damage(&c);
        const std::string path = folder.write("damaged.avi", c.bytes);
        const std::string played = folder.path() + "/played.pcm";
        std::remove(played.c_str());
        std::vector<std::string> args = {"--headless", "--verbose", "--pcm-dump", played};
        if (*dc.options) {
            args.push_back("--options");
            args.push_back(dc.options);
        }
        args.push_back(path);
        host_runner::run r = host_runner::run_host(OV8HOST_PATH, args, {}, {}, 40);
        ASSERT_FALSE(r.timed_out);
        ASSERT_FALSE(r.polls.empty());
        for (size_t at = r.err.find("[assertion failed]"); at != std::string::npos;
             at = r.err.find("[assertion failed]", at + 1))
            ADD_FAILURE() << r.err.substr(at, 160);
        const fields& last = r.polls.back();
        const std::string status = field(last, "status");
        long most = -1;
        for (const fields& f : r.polls) {
            if (field(f, "state") != "playing") continue;
            // Played once: the play time never goes back.
            EXPECT_GE(number(f, "playtime"), most) << field(f, "t");
            most = std::max(most, number(f, "playtime"));
        }
        // Pictures drawn into the host's window, sound queued on its device.
        const size_t drawn_at = r.err.find(" pixels drawn at most");
        const size_t colon = r.err.rfind(": ", drawn_at);
        const bool video = drawn_at != std::string::npos && colon != std::string::npos &&
                           std::atol(r.err.c_str() + colon + 2) > 0;
        FILE* pcm = std::fopen(played.c_str(), "rb");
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

} // namespace
