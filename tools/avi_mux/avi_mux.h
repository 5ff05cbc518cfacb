// Our AVI-family muxer: writes the container variants the file reader understands, from a
// list of frames per stream, so tests, fuzz seeds, benchmarks and the demo have real files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Where the frame index of the written file lives.
enum avi_mux_index_kind {
    AVI_MUX_INDEX_NONE = 0,  // no index at all
    AVI_MUX_IDX1_AFTER = 1,  // legacy index after the data list
    AVI_MUX_IDX1_BEFORE = 2, // legacy index before the data list
    AVI_MUX_OPENDML = 3,     // super index per stream plus standard index chunks
    AVI_MUX_KIDX = 4,        // key index of the first video stream ("kidx" with "khdr")
};

struct avi_mux_frame {
    uint32_t size = 0;
    bool key = false;
    // Exact bytes of the frame; when empty the frame is filled with avi_mux_pattern().
    std::vector<uint8_t> bytes;
};

struct avi_mux_stream {
    bool video = true;
    // Video: fields of the bitmap header.
    uint32_t fourcc = 0; // compression FourCC, 0 for uncompressed
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 1;
    uint16_t bit_count = 24;
    uint32_t size_image = 0;
    int32_t x_pels_per_meter = 0;
    int32_t y_pels_per_meter = 0;
    uint32_t clr_used = 0;
    uint32_t clr_important = 0;
    // Audio: fields of the wave header.
    uint16_t format_tag = 1;
    uint16_t channels = 0;
    uint32_t samples_per_sec = 0;
    uint32_t avg_bytes_per_sec = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    std::vector<uint8_t> extra;
    // Stream header.
    uint32_t handler = 0;
    uint32_t rate = 25;
    uint32_t scale = 1;
    uint32_t start = 0;
    uint32_t sample_size = 0;
    uint32_t suggested_buffer_size = 0; // 0: the largest frame of the stream
    int64_t length = -1;                // -1: frames, or bytes / sample_size when that is set
    std::string name;                   // "strn" body when not empty
    std::vector<avi_mux_frame> frames;
};

struct avi_mux_options {
    // Header form: "RIFF"/"AVI "/"avih" or our own ("ZEL "/"ZELf"/"ZELh", "YELT"/"MQ3 "/"mq3h").
    std::string magic = "RIFF";
    std::string form = "AVI ";
    std::string main_header_id = "avih";
    avi_mux_index_kind index = AVI_MUX_IDX1_AFTER;
    bool absolute_offsets = false; // legacy index offsets as file positions (main flag 0x10000)
    bool interleaved_flag = true;  // main flag 0x100
    bool interleave = true;        // frames in time order across streams; else stream by stream
    uint32_t opendml_entries_per_chunk = 0; // 0: one standard index chunk per stream
    uint8_t kidx_widths[3] = {4, 4, 4};     // frame number, offset, time; 1 to 4 bytes each
    uint8_t kidx_time_unit = 10;            // ms per unit of the time field
    std::string key_header_id;              // "DRMX" or "drmx" to write a key header in "hdrl"
    std::vector<uint8_t> key_header;        // its body; its first 4 bytes are the key FourCC
    uint32_t junk_in_header = 0;            // bytes of a "JUNK" chunk inside "hdrl" (even)
    uint32_t junk_top_level = 0;            // bytes of a "JUNK" chunk between "hdrl" and the data
    bool crap_top_level = false;            // a small "CRAP" chunk beside it
};

// Where the parts of the written file landed, for tests that damage or check it.
struct avi_mux_chunk_pos {
    uint64_t header_pos; // position of the 8-byte chunk header
    std::string id;
    uint32_t size;
};
struct avi_mux_frame_pos {
    int stream;
    int frame;
    uint64_t header_pos;
};
struct avi_mux_layout {
    uint64_t movi_type_pos = 0; // position of the "movi" list type
    uint64_t movi_base = 0;     // position right after it
    uint64_t movi_end = 0;      // first byte after the data list
    uint64_t index_pos = 0;     // header of the "idx1"/"kidx" chunk, 0 without one
    uint64_t file_size = 0;
    std::vector<avi_mux_chunk_pos> chunks; // every chunk header, nested ones too, file order
    std::vector<avi_mux_frame_pos> frames; // frame chunks in file order
};

// Byte i of frame f of stream s when the frame has no explicit bytes.
uint8_t avi_mux_pattern(int stream, int frame, uint32_t offset);

// The bytes of frame f of stream s as written (explicit or pattern).
std::vector<uint8_t> avi_mux_frame_bytes(const avi_mux_stream& s, int stream, int frame);

// Writes the file into out (replacing its contents). 0, or -2 for a description the chosen
// form cannot hold (more than 99 streams, a kidx value wider than its field...).
int avi_mux_write(const avi_mux_options& opt, const std::vector<avi_mux_stream>& streams,
                  std::vector<uint8_t>* out, avi_mux_layout* layout = nullptr);

// Same, streamed to a file without holding it in memory. 0, -2 as above, -1 on an I/O error.
int avi_mux_write_file(const char* path, const avi_mux_options& opt,
                       const std::vector<avi_mux_stream>& streams,
                       avi_mux_layout* layout = nullptr);

// FourCC from four characters, as stored little-endian in the file.
constexpr uint32_t avi_mux_fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Helpers that describe common streams: a video stream of n frames of the given sizes
// pattern (key every gop frames) and an audio stream of n blocks.
avi_mux_stream avi_mux_video(const char (&fourcc)[5], int width, int height, uint32_t rate,
                             uint32_t scale, int n, uint32_t frame_size, int gop);
avi_mux_stream avi_mux_audio(uint16_t tag, uint16_t channels, uint32_t sample_rate, int n,
                             uint32_t block_size, uint32_t samples_per_block);
