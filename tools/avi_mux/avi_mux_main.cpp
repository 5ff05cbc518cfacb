// Writes a test or demo file: avi_mux_cmd OUT [--video ...] [--audio ...] [options].
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/avi_mux/avi_mux.h"

namespace {

// Command-line front end for the muxer: it turns arguments into a list of streams and one set of
// options, then hands both to avi_mux_write_file with the output path. Stream arguments are
// comma-separated lists split by avi_mux_numbers, and streams go into the file in the order they
// were given. Arguments it cannot use print the usage and exit with 2 before the muxer is called;
// a failed write exits with 1.
void avi_mux_usage(FILE* to = stderr)
{
    std::fprintf(to, "usage: avi_mux_cmd OUT.avi [streams] [options]\n"
                     "  --video FOURCC,W,H,RATE,SCALE,FRAMES,SIZE,GOP   a video stream\n"
                     "  --audio TAG,CHANNELS,RATE,BLOCKS,BLOCK_BYTES,SAMPLES_PER_BLOCK\n"
                     "  --index none|idx1|idx1-before|opendml|kidx    (default idx1)\n"
                     "  --absolute        legacy index offsets are file positions\n"
                     "  --form riff|zel|yelt                          header form\n"
                     "  --key-header HEX  key header bytes (first 4 are its FourCC)\n"
                     "  --junk N          a JUNK chunk of N bytes before the data\n"
                     "  --not-interleaved streams one after the other\n");
}

// Splits text at commas. With first_word set, the first item goes there as text and is left out of
// the result, so "MQ70,320,240,15,1,45,2000,15" gives the word MQ70 and seven numbers. Callers
// check the count, since an empty item still counts and reads as 0.
std::vector<long> avi_mux_numbers(const char* text, std::string* first_word)
{
    std::vector<long> v;
    std::string t(text);
    size_t pos = 0;
    bool first = true;
    // The test is <= so that a trailing comma, which leaves pos equal to the size, still yields a
    // last empty item.
    while (pos <= t.size()) {
        size_t comma = t.find(',', pos);
        std::string item =
            t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (first && first_word)
            *first_word = item;
        else
            v.push_back(std::strtol(item.c_str(), nullptr, 0));
        first = false;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    // Looked for in a pass of its own, so help wins wherever it stands, even after arguments that
    // would be refused.
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            avi_mux_usage(stdout);
            return 0;
        }
    // A leading dash here means the output name was left out; without this test an option would
    // become the file name.
    if (argc < 2 || argv[1][0] == '-') {
        avi_mux_usage();
        return 2;
    }
    avi_mux_options opt;
    std::vector<avi_mux_stream> streams;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // Null for the last argument, so an option that needs a value and has none falls through
        // to the usage at the end of the chain.
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--video" && next) {
            std::string fcc;
            std::vector<long> n = avi_mux_numbers(next, &fcc);
            if (n.size() != 7 || fcc.size() != 4) {
                avi_mux_usage();
                return 2;
            }
            // avi_mux_video takes a reference to exactly five characters, hence the copy with its
            // closing zero; the size test above makes the four reads valid.
            char f[5] = {fcc[0], fcc[1], fcc[2], fcc[3], 0};
            streams.push_back(avi_mux_video(f, int(n[0]), int(n[1]), uint32_t(n[2]), uint32_t(n[3]),
                                            int(n[4]), uint32_t(n[5]), int(n[6])));
            i++;
        } else if (a == "--audio" && next) {
            std::vector<long> n = avi_mux_numbers(next, nullptr);
            if (n.size() != 6) {
                avi_mux_usage();
                return 2;
            }
            streams.push_back(avi_mux_audio(uint16_t(n[0]), uint16_t(n[1]), uint32_t(n[2]),
                                            int(n[3]), uint32_t(n[4]), uint32_t(n[5])));
            i++;
        } else if (a == "--index" && next) {
            std::string k = next;
            if (k == "none")
                opt.index = AVI_MUX_INDEX_NONE;
            else if (k == "idx1")
                opt.index = AVI_MUX_IDX1_AFTER;
            else if (k == "idx1-before")
                opt.index = AVI_MUX_IDX1_BEFORE;
            else if (k == "opendml")
                opt.index = AVI_MUX_OPENDML;
            else if (k == "kidx")
                opt.index = AVI_MUX_KIDX;
            else {
                avi_mux_usage();
                return 2;
            }
            i++;
        } else if (a == "--absolute") {
            opt.absolute_offsets = true;
        } else if (a == "--not-interleaved") {
            // Both change together: one sets the order of the frames, the other the header flag
            // that announces it.
            opt.interleave = false;
            opt.interleaved_flag = false;
        } else if (a == "--form" && next) {
            std::string k = next;
            if (k == "zel") {
                // The three identifiers belong together as one header form; "riff" leaves the
                // defaults as they are.
                opt.magic = "ZEL ";
                opt.form = "ZELf";
                opt.main_header_id = "ZELh";
            } else if (k == "yelt") {
                opt.magic = "YELT";
                opt.form = "MQ3 ";
                opt.main_header_id = "mq3h";
            } else if (k != "riff") {
                avi_mux_usage();
                return 2;
            }
            i++;
        } else if (a == "--key-header" && next) {
            std::string hex = next;
            opt.key_header_id = "DRMX";
            // Two digits make one byte, so "0a1b" gives 0x0a and 0x1b.
            for (size_t p = 0; p + 1 < hex.size(); p += 2)
                opt.key_header.push_back(
                    uint8_t(std::strtoul(hex.substr(p, 2).c_str(), nullptr, 16)));
            i++;
        } else if (a == "--junk" && next) {
            // Clearing the lowest bit keeps the chunk size even: 7 becomes 6.
            opt.junk_top_level = uint32_t(std::strtoul(next, nullptr, 0)) & ~1u;
            i++;
        } else {
            avi_mux_usage();
            return 2;
        }
    }
    if (streams.empty()) {
        avi_mux_usage();
        return 2;
    }
    avi_mux_layout layout;
    int rv = avi_mux_write_file(argv[1], opt, streams, &layout);
    if (rv != 0) {
        // -2 means the description does not fit the chosen form, which other arguments can cure;
        // other codes are reported as a failed write.
        if (rv == -2)
            std::fprintf(stderr,
                         "avi_mux_cmd: %s: the chosen form cannot hold these streams (a kidx index "
                         "needs a video stream)\n",
                         argv[1]);
        else
            std::fprintf(stderr, "avi_mux_cmd: writing %s failed (%d)\n", argv[1], rv);
        return 1;
    }
    std::printf("%s: %llu bytes, %zu frame chunks\n", argv[1], (unsigned long long)layout.file_size,
                layout.frames.size());
    return 0;
}
