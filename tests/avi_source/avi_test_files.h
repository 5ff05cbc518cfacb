// Test files made by our muxer, written to the test's temporary folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/avi_mux/avi_mux.h"

// A file that removes itself when the test ends.
class avi_test_file {
public:
    // Creates the file at once, even for empty bytes, so a test that needs the name unused must
    // remove it first. The process id and counter keep names apart between parallel runs and
    // within one run: the second file of process 812 is avi_812_1_clip.avi.
    explicit avi_test_file(const std::vector<uint8_t>& bytes, const std::string& tag = "clip")
    {
        static int counter = 0;
        path_ = testing_dir() + "avi_" + std::to_string(getpid()) + "_" +
                std::to_string(counter++) + "_" + tag + ".avi";
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (f) {
            if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    ~avi_test_file() { std::remove(path_.c_str()); }
    // Two copies would share one path, and the first to be destroyed would delete the file under
    // the other.
    avi_test_file(const avi_test_file&) = delete;
    avi_test_file& operator=(const avi_test_file&) = delete;
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

private:
    static std::string testing_dir()
    {
        const char* t = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, which also guarantees that back() below has a character
        // to read.
        std::string d = t && *t ? t : "/tmp";
        if (d.back() != '/') d += '/';
        return d;
    }
    std::string path_;
};

// A video stream of n frames (key every gop) and, when audio_blocks > 0, a compressed audio
// stream beside it.
inline std::vector<avi_mux_stream> avi_test_streams(int frames, uint32_t frame_size, int gop,
                                                    int audio_blocks, uint32_t block_size = 417)
{
    std::vector<avi_mux_stream> s;
    s.push_back(avi_mux_video("MQ62", 320, 240, 25, 1, frames, frame_size, gop));
    if (audio_blocks > 0) {
        // Audio is added second, so it is stream 1 and its chunk ids start with "01".
        avi_mux_stream a = avi_mux_audio(0x500, 2, 44100, audio_blocks, block_size, 1024);
        a.extra = {1, 2, 3};
        s.push_back(a);
    }
    return s;
}

inline std::vector<uint8_t> avi_test_mux(const avi_mux_options& opt,
                                         const std::vector<avi_mux_stream>& s,
                                         avi_mux_layout* layout = nullptr)
{
    std::vector<uint8_t> out;
    // A refused mux returns an empty vector, so partial output cannot pass for a file.
    if (avi_mux_write(opt, s, &out, layout) != 0) out.clear();
    return out;
}

// Writes the low byte first: 0x01020304 becomes 04 03 02 01. The four bytes from at must already
// exist.
inline void avi_test_put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
inline uint32_t avi_test_get32(const std::vector<uint8_t>& b, size_t at)
{
    // Each byte is widened before shifting, because a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
