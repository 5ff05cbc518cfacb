// Writes a clip of every codec the engine decodes as an AVI file made by our muxer, from our
// own encoders: by default a few seconds of MQ7 video (a textured disc moving over a
// textured background, 320 x 240 at 15 pictures a second) beside a 440 Hz tone (stereo,
// 44100 Hz) coded by our xac encoder; --pcm writes the tone as 16-bit PCM in blocks of
// 100 ms. The options choose each stream's codec, the picture's size and rate and the
// tone's sample rate.
//
//   demo_clip OUT.avi [SECONDS] [--pcm] [--video mq7|mq6|none] [--audio xac|speex|pcm|none]
//             [--size WxH] [--fps N] [--sample-rate HZ]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/avi_mux/avi_mux.h"
#include "tools/mq6_enc/mq6_enc.h"
#include "tools/mq6_enc/mq6e_picture.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "tools/speex_enc/speex_enc.h"
#include "tools/xac_enc/xac_enc_avi.h"

namespace {

// Builds a demo clip in memory and has the muxer write it. The arguments are parsed into one
// clip_options, the output path is probed, and then at most one video and one audio stream are
// encoded, video first, so it is stream 0 when present. Each builder returns a complete
// avi_mux_stream whose frames carry their own coded bytes, and the muxer sees them only once all
// encoding has succeeded. Exit codes are 2 for unusable arguments and 1 for a failed probe,
// encoding or write.
const char kUsage[] =
    "usage: demo_clip OUT.avi [SECONDS] [--pcm] [--video mq7|mq6|none] [--audio "
    "xac|speex|pcm|none]\n"
    "                 [--size WxH] [--fps N] [--sample-rate HZ]\n"
    "  SECONDS        1 to 600, default 3\n"
    "  --pcm          the tone as 16-bit PCM (the same as --audio pcm)\n"
    "  --video        MQ7 (default) or MQ6 key frames from our encoders, or no video\n"
    "  --audio        xac (default), Speex (libspeex's encoder), 16-bit PCM, or no audio\n"
    "  --size WxH     the picture, multiples of 16 from 16 to 1920 x 1088 (default 320x240)\n"
    "  --fps N        pictures a second, 1 to 60 (default 15)\n"
    "  --sample-rate  the tone's rate: 8000 to 48000 for xac and PCM (default 44100); Speex\n"
    "                 takes 8000, 16000 or 32000 (default 16000)\n";

// Filled by parse and only read afterwards. out points into argv rather than holding a copy.
struct clip_options {
    const char* out = nullptr;
    int seconds = 3;
    std::string video = "mq7", audio = "xac";
    int width = 320, height = 240, fps = 15;
    int sample_rate = 0; // 0: the codec's default
};

// Returns the exit code itself, so parse can print the reason and leave in one statement.
int refuse(const std::string& why)
{
    std::fprintf(stderr, "demo_clip: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Accepts text only if all of it is a number from low to high; *out is untouched otherwise.
bool whole_number(const char* text, long low, long high, long* out)
{
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // *end catches trailing characters, as in "15x", and !*text an empty argument, which strtol
    // would read as 0. A number too large for long comes back as the largest long and so fails the
    // range test.
    if (!*text || *end || n < low || n > high) return false;
    *out = n;
    return true;
}

// 0 to write, 1 for --help, 2 for arguments it cannot use (the reason printed).
int parse(int argc, char** argv, clip_options* o)
{
    // Counts the arguments that are not options: the first is the file, the second the seconds.
    int plain = 0;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        long n = 0;
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 1;
        } else if (a == "--pcm") {
            o->audio = "pcm";
        } else if (a == "--video" && has_value) {
            // Stepping i here consumes the value, so the loop does not take it for an argument of
            // its own.
            o->video = argv[++i];
            if (o->video != "mq7" && o->video != "mq6" && o->video != "none")
                return refuse("--video takes mq7, mq6 or none, not \"" + o->video + "\"");
        } else if (a == "--audio" && has_value) {
            o->audio = argv[++i];
            if (o->audio != "xac" && o->audio != "speex" && o->audio != "pcm" && o->audio != "none")
                return refuse("--audio takes xac, speex, pcm or none, not \"" + o->audio + "\"");
        } else if (a == "--size" && has_value) {
            const char* text = argv[++i];
            int w = 0, h = 0;
            char tail = 0;
            // The extra %c detects trailing text: "320x240" converts two items, "320x240p" three
            // and "320x" one, and only two is accepted.
            if (std::sscanf(text, "%dx%d%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 1920 ||
                h > 1088 || w % 16 || h % 16)
                return refuse(
                    std::string("--size takes WxH in multiples of 16 up to 1920x1088, not \"") +
                    text + "\"");
            o->width = w;
            o->height = h;
        } else if (a == "--fps" && has_value) {
            // The increment happens in the test, so argv[i] in the message below is already the
            // value.
            if (!whole_number(argv[++i], 1, 60, &n))
                return refuse(std::string("--fps takes 1 to 60, not \"") + argv[i] + "\"");
            o->fps = int(n);
        } else if (a == "--sample-rate" && has_value) {
            if (!whole_number(argv[++i], 8000, 48000, &n))
                return refuse(std::string("--sample-rate takes 8000 to 48000, not \"") + argv[i] +
                              "\"");
            o->sample_rate = int(n);
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is not an option and passes on as a plain argument. An option that lacks
            // its value also ends here, because its own branch requires one.
            return refuse("unknown option or missing value: " + a);
        } else if (plain == 0) {
            o->out = argv[i];
            plain++;
        } else if (plain == 1) {
            if (!whole_number(argv[i], 1, 600, &n)) return refuse("SECONDS must be 1 to 600");
            o->seconds = int(n);
            plain++;
        } else {
            return refuse("one file and one number of seconds only");
        }
    }
    if (!o->out) return refuse("no output file");
    if (o->video == "none" && o->audio == "none")
        return refuse("a clip needs a stream: --video and --audio are both none");
    // Checked after the loop because --audio and --sample-rate may come in either order. A rate of
    // 0 means none was given and passes.
    if (o->audio == "speex" && o->sample_rate && o->sample_rate != 8000 &&
        o->sample_rate != 16000 && o->sample_rate != 32000)
        return refuse("Speex takes a sample rate of 8000, 16000 or 32000");
    return 0;
}

// Sample n of a 440 Hz sine at a quarter of full scale. At 44100 Hz sample 0 is 0 and sample 25,
// close to the first crest, is 8192.
int16_t tone_sample(uint64_t n, uint32_t rate)
{
    return int16_t(std::lrint(std::sin(2.0 * M_PI * 440.0 * double(n) / rate) * 0.25 * 32767.0));
}

// The tone as stereo 16-bit PCM in blocks of 100 ms.
avi_mux_stream pcm_audio(int seconds, uint32_t rate)
{
    // A tenth of a second, so ten blocks make a second. At 44100 Hz a block has 4410 sample pairs
    // of 4 bytes, 17640 bytes.
    const uint32_t frames_per_block = rate / 10;
    avi_mux_stream a =
        avi_mux_audio(1, 2, rate, seconds * 10, frames_per_block * 4, frames_per_block);
    a.bits_per_sample = 16;
    a.block_align = 4;
    a.avg_bytes_per_sec = rate * 4;
    // Runs on across the blocks; restarting it in each would break the wave at block borders where
    // a block does not hold whole periods.
    uint64_t n = 0;
    for (avi_mux_frame& f : a.frames) {
        f.bytes.resize(frames_per_block * 4);
        for (uint32_t i = 0; i < frames_per_block; i++, n++) {
            const int16_t s = tone_sample(n, rate);
            for (int c = 0; c < 2; c++) {
                // Low byte first, as PCM in AVI is stored: 8192 (0x2000) becomes 00 20. Both
                // channels get the same sample.
                f.bytes[i * 4 + c * 2] = uint8_t(s & 0xff);
                f.bytes[i * 4 + c * 2 + 1] = uint8_t((s >> 8) & 0xff);
            }
        }
        f.size = uint32_t(f.bytes.size());
        f.key = true;
    }
    return a;
}

// libspeex's encoding of its stereo test signal, ten packets to a block.
int speex_audio(int seconds, int rate, avi_mux_stream* out)
{
    // Any rate other than 8000 and 32000 becomes mode 1, so this relies on parse having refused
    // the rest. The signal's length is then computed from the rate the mode reports.
    const int mode = rate == 8000 ? 0 : rate == 32000 ? 2 : 1;
    const int r = speex_enc_mode_rate(mode);
    speex_enc_stream s;
    if (speex_enc_encode(mode, 2, 8, 1, speex_enc_signal(r, 2, r * seconds), &s) != 0) return -1;
    *out = speex_enc_avi_stream(s, 10);
    for (avi_mux_frame& f : out->frames) f.key = true;
    return 0;
}

// Encodes the whole sequence first, then makes a stream with one frame per picture returned. *out
// is assigned only on success.
int mq7_video(const clip_options& o, avi_mux_stream* out)
{
    Mq7PictureOptions eo;
    eo.q_index = 24;
    std::vector<Mq7EncodedFrame> pictures;
    if (mq7e_encode_sequence(MQ7_SCENE_MOVING, o.width, o.height, o.seconds * o.fps, &eo,
                             &pictures) != MQ7E_OK)
        return -1;
    // The frame size 0 and key interval 1 are placeholders; the loop below replaces both with what
    // the encoder produced.
    avi_mux_stream v =
        avi_mux_video("MQ70", o.width, o.height, uint32_t(o.fps), 1, int(pictures.size()), 0, 1);
    // One and a half bytes per pixel: 320 x 240 gives 115200.
    v.size_image = uint32_t(o.width * o.height * 3 / 2);
    for (size_t i = 0; i < pictures.size(); i++) {
        // The size has to be read before the bytes are moved out, or it would no longer be that of
        // the picture.
        v.frames[i].size = uint32_t(pictures[i].bytes.size());
        v.frames[i].key = pictures[i].key;
        v.frames[i].bytes = std::move(pictures[i].bytes);
    }
    *out = std::move(v);
    return 0;
}

// MQ6 key frames of the same moving scene, each coded on its own.
int mq6_video(const clip_options& o, avi_mux_stream* out)
{
    const int count = o.seconds * o.fps;
    avi_mux_stream v = avi_mux_video("MQ60", o.width, o.height, uint32_t(o.fps), 1, count, 0, 1);
    v.size_image = uint32_t(o.width * o.height * 3 / 2);
    for (int i = 0; i < count; i++) {
        Mq7Picture scene;
        mq7e_scene_picture(MQ7_SCENE_MOVING, o.width, o.height, i, &scene);
        Mq6EncPicture pic;
        mq6e_picture_alloc(&pic, o.width, o.height);
        // The scene generator is the one behind the MQ7 clip; its three planes are handed to the
        // MQ6 picture, whose allocation must come first.
        pic.y = scene.y;
        pic.u = scene.u;
        pic.v = scene.v;
        Mq6EncFrame f;
        mq6e_frame_defaults(&f);
        if (mq6e_describe_key_picture(&pic, 30, &f) != MQ6E_OK) return -1;
        // A new encoder for each picture carries no state over from the one before, which lets
        // every frame be marked as a key frame.
        Mq6Encoder enc;
        mq6e_init(&enc);
        // A reference into the stream, so the encoder writes straight into the frame the muxer
        // will read.
        avi_mux_frame& frame = v.frames[size_t(i)];
        if (mq6e_write_frame(&enc, &f, &frame.bytes) != MQ6E_OK) return -1;
        frame.size = uint32_t(frame.bytes.size());
        frame.key = true;
    }
    *out = std::move(v);
    return 0;
}

// Why the clip could not be written to path, or "": the muxer writes a file beside it and
// renames that over it at the end. Asked before the encoding, which takes far longer.
std::string output_problem(const char* path)
{
    struct stat st;
    // A failing stat is no problem in itself, since the file need not exist yet; a missing folder
    // shows up in mkstemp below.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return "it is a folder";
    std::string probe = std::string(path) + ".partXXXXXX";
    // mkstemp overwrites the six X in place, so it needs the string's writable buffer, and it
    // creates the file. That tests the folder, which is what a rename depends on, and leaves an
    // existing clip untouched.
    const int fd = mkstemp(probe.data());
    if (fd < 0) return std::strerror(errno);
    close(fd);
    // The name is the one mkstemp filled in; without this each run would leave an empty file
    // behind.
    unlink(probe.c_str());
    return "";
}

} // namespace

int main(int argc, char** argv)
{
    clip_options o;
    const int parsed = parse(argc, argv, &o);
    // Help is a success for the shell although nothing is written.
    if (parsed != 0) return parsed == 1 ? 0 : 2;
    const std::string problem = output_problem(o.out);
    if (!problem.empty()) {
        std::fprintf(stderr, "demo_clip: cannot write %s: %s\n", o.out, problem.c_str());
        return 1;
    }
    std::vector<avi_mux_stream> streams;
    if (o.video != "none") {
        avi_mux_stream v;
        if ((o.video == "mq7" ? mq7_video(o, &v) : mq6_video(o, &v)) != 0) {
            std::fprintf(stderr, "demo_clip: the %s video could not be encoded\n", o.video.c_str());
            return 1;
        }
        streams.push_back(std::move(v));
    }
    if (o.audio == "pcm") {
        streams.push_back(pcm_audio(o.seconds, uint32_t(o.sample_rate ? o.sample_rate : 44100)));
    } else if (o.audio == "xac") {
        streams.push_back(
            xacEncToneStream(o.seconds, 2, uint32_t(o.sample_rate ? o.sample_rate : 44100), 1));
    } else if (o.audio == "speex") {
        avi_mux_stream a;
        if (speex_audio(o.seconds, o.sample_rate ? o.sample_rate : 16000, &a) != 0) {
            std::fprintf(stderr, "demo_clip: the Speex audio could not be encoded\n");
            return 1;
        }
        streams.push_back(std::move(a));
    }
    avi_mux_options opt;
    // Cleared so that a value left over from the encoding is not reported as the cause when the
    // muxer refuses the streams without a failing system call.
    errno = 0;
    if (avi_mux_write_file(o.out, opt, streams) != 0) {
        std::fprintf(stderr, "demo_clip: cannot write %s: %s\n", o.out,
                     errno ? std::strerror(errno) : "the muxer refused the streams");
        return 1;
    }
    return 0;
}
