// Our muxer writes the structures the container parser expects, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "stream_plugin/avi_source/hfb.h"
#include "tests/avi_source/avi_test_files.h"

namespace {

// Pins the muxer's output at byte level, then checks it by use. Two tests mux small synthetic
// streams and compare the bytes with the positions reported in the layout; another reads a clip
// back through the HFB reader and compares its frames with the generated source bytes. The last
// two compare file output with memory output and check what a refused write leaves on disk.
// Positions given to this helper must leave four bytes in the buffer.
std::string avi_test_id(const std::vector<uint8_t>& b, uint64_t at)
{
    return std::string(reinterpret_cast<const char*>(&b[at]), 4);
}

TEST(AviMux, HeaderSizesIndexAndPadBytes)
{
    std::vector<avi_mux_stream> s = avi_test_streams(5, 101, 2, 3);
    avi_mux_layout lay;
    std::vector<uint8_t> b = avi_test_mux({}, s, &lay);
    ASSERT_EQ(b.size(), lay.file_size);
    EXPECT_EQ(avi_test_id(b, 0), "RIFF");
    EXPECT_EQ(avi_test_get32(b, 4), b.size() - 8);
    EXPECT_EQ(avi_test_id(b, 8), "AVI ");
    for (const avi_mux_chunk_pos& c : lay.chunks) {
        EXPECT_EQ(avi_test_id(b, c.header_pos), c.id);
        EXPECT_EQ(avi_test_get32(b, size_t(c.header_pos + 4)), c.size) << c.id;
    }
    EXPECT_EQ(avi_test_id(b, lay.movi_type_pos), "movi");
    // Frame chunks: odd bodies are followed by a zero pad byte and then the next chunk.
    ASSERT_EQ(lay.frames.size(), 8u);
    for (size_t i = 0; i < lay.frames.size(); i++) {
        const avi_mux_frame_pos& p = lay.frames[i];
        uint32_t size = s[size_t(p.stream)].frames[size_t(p.frame)].size;
        EXPECT_EQ(avi_test_id(b, p.header_pos).substr(0, 2), p.stream == 0 ? "00" : "01");
        EXPECT_EQ(avi_test_get32(b, size_t(p.header_pos + 4)), size);
        // The last frame has no successor, so movi_end takes the place of the next header.
        uint64_t next = i + 1 < lay.frames.size() ? lay.frames[i + 1].header_pos : lay.movi_end;
        // A 101-byte body takes 8 + 101 + 1 = 110 bytes; the pad byte is not counted in the length
        // field.
        EXPECT_EQ(next, p.header_pos + 8 + size + (size & 1));
        if (size & 1) {
            EXPECT_EQ(b[size_t(p.header_pos + 8 + size)], 0);
        }
    }
    // Legacy index: id, key flag, offset from the list type.
    ASSERT_EQ(avi_test_id(b, lay.index_pos), "idx1");
    for (size_t i = 0; i < lay.frames.size(); i++) {
        // Entries are 16 bytes each after the 8-byte chunk header, in the order of lay.frames, so
        // entry 2 starts at index_pos + 40.
        size_t e = size_t(lay.index_pos + 8 + 16 * i);
        const avi_mux_frame_pos& p = lay.frames[i];
        EXPECT_EQ(avi_test_id(b, e), avi_test_id(b, p.header_pos));
        EXPECT_EQ(avi_test_get32(b, e + 4),
                  s[size_t(p.stream)].frames[size_t(p.frame)].key ? 0x10u : 0u);
        EXPECT_EQ(avi_test_get32(b, e + 8), p.header_pos - lay.movi_type_pos);
    }
}

TEST(AviMux, AbsoluteOffsetsAndKeyIndexFields)
{
    std::vector<avi_mux_stream> s = avi_test_streams(6, 10, 3, 0);
    avi_mux_options o;
    o.absolute_offsets = true;
    avi_mux_layout lay;
    std::vector<uint8_t> b = avi_test_mux(o, s, &lay);
    // Skips the chunk header, then the id and flags of entry 0, to reach its offset field.
    EXPECT_EQ(avi_test_get32(b, size_t(lay.index_pos + 8 + 8)), lay.frames[0].header_pos);

    o = {};
    o.index = AVI_MUX_KIDX;
    // Widths of 1, 2 and 3 bytes make a 6-byte record, and being distinct they expose swapped
    // fields.
    o.kidx_widths[0] = 1;
    o.kidx_widths[1] = 2;
    o.kidx_widths[2] = 3;
    o.kidx_time_unit = 20;
    b = avi_test_mux(o, s, &lay);
    ASSERT_EQ(avi_test_id(b, lay.index_pos), "kidx");
    size_t k = size_t(lay.index_pos + 8);
    EXPECT_EQ(avi_test_id(b, k), "khdr");
    EXPECT_EQ(b[k + 8], 1);
    EXPECT_EQ(b[k + 9], 1);
    EXPECT_EQ(b[k + 10], 2);
    EXPECT_EQ(b[k + 11], 3);
    EXPECT_EQ(b[k + 12], 20);
    // Second record: key frame 3, its length field's offset from the data, 120 ms / 20.
    size_t rec = k + 16 + 6;
    EXPECT_EQ(b[rec], 3);
    EXPECT_EQ(uint32_t(b[rec + 1] | b[rec + 2] << 8), lay.frames[3].header_pos + 4 - lay.movi_base);
    EXPECT_EQ(uint32_t(b[rec + 3] | b[rec + 4] << 8 | b[rec + 5] << 16), 6u);
    // A value that does not fit its field is refused.
    o.kidx_widths[1] = 1;
    // Three chunks of 8 + 300 bytes precede frame 3, so its offset is at least 924 and cannot fit
    // one byte.
    std::vector<avi_mux_stream> big = avi_test_streams(6, 300, 3, 0);
    std::vector<uint8_t> out;
    EXPECT_EQ(avi_mux_write(o, big, &out), -2);
}

TEST(AviMux, ChunkLargerThanTheDefaultReadAheadBufferReadsBack)
{
    std::vector<avi_mux_stream> s = avi_test_streams(3, 100, 1, 2);
    // The expected bytes are generated later from this same stream description, so changing the
    // size here changes both sides of the comparison.
    s[0].frames[1].size = 5 * 1024 * 1024 + 1;
    avi_test_file f(avi_test_mux({}, s));
    HfbBuffer* b = HFB_CreateBuffer(12 * 1024 * 1024, 0);
    HfbFile* file = HFB_OpenFile(f.c_str(), b, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(b->largest_chunk, 5u * 1024 * 1024 + 1);
    int n = 0;
    HfbStreamHandle** h = HFB_GetStreamArray(file, 0, &n);
    // The loop below makes no HFB_Fill call, so it relies on this seek to bring in all three
    // frames.
    ASSERT_EQ(HFB_Seek(b, file, 0, HFB_FILL_MOST), 0);
    for (int frame = 0; frame < 3; frame++) {
        uint8_t* data = nullptr;
        int size = 0;
        int e = HFB_GetNextFrame(h[0], &data, &size, 1, 1);
        ASSERT_GE(e, 0);
        EXPECT_EQ(std::vector<uint8_t>(data, data + size), avi_mux_frame_bytes(s[0], 0, frame));
        HFB_ReleaseFrame(b, e);
    }
    HFB_ReleaseStreamArray(h, n);
    HFB_CloseFile(file);
    HFB_DestroyBuffer(b);
}

TEST(AviMux, FileAndMemoryOutputAreTheSame)
{
    std::vector<avi_mux_stream> s = avi_test_streams(7, 55, 3, 5);
    avi_mux_options o;
    o.index = AVI_MUX_OPENDML;
    o.key_header_id = "DRMX";
    o.key_header = {1, 2, 3, 4, 5};
    std::vector<uint8_t> mem = avi_test_mux(o, s);
    avi_test_file f({});
    ASSERT_EQ(avi_mux_write_file(f.c_str(), o, s), 0);
    FILE* in = std::fopen(f.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The 16 spare bytes let a file that is too long show up as a mismatch; a buffer of exactly
    // mem.size() would hide the excess.
    std::vector<uint8_t> disk(mem.size() + 16);
    size_t got = std::fread(disk.data(), 1, disk.size(), in);
    std::fclose(in);
    disk.resize(got);
    EXPECT_EQ(disk, mem);
}

// A form that cannot hold the streams is refused before a byte is written: no file (nor a
// half-written one) appears, and a file already there keeps its contents.
TEST(AviMux, ARefusedFileLeavesNothingBehind)
{
    avi_mux_options o;
    o.index = AVI_MUX_KIDX;
    const std::vector<avi_mux_stream> audio_only = {avi_mux_audio(1, 2, 8000, 4, 3200, 800)};
    avi_test_file f({});
    // The constructor has already created an empty file, which would make the existence check
    // below meaningless.
    std::remove(f.c_str());
    EXPECT_EQ(avi_mux_write_file(f.c_str(), o, audio_only), -2);
    EXPECT_EQ(access(f.c_str(), F_OK), -1);
    FILE* old = std::fopen(f.c_str(), "wb");
    ASSERT_NE(old, nullptr);
    std::fputs("older", old);
    std::fclose(old);
    EXPECT_EQ(avi_mux_write_file(f.c_str(), o, audio_only), -2);
    // Zero filling and reading at most 15 bytes keep the text terminated for the string
    // comparison.
    char text[16] = {};
    FILE* in = std::fopen(f.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, in), 5u);
    std::fclose(in);
    EXPECT_STREQ(text, "older");
    // Nothing else of that name is left in the folder either.
    const std::string dir = f.path().substr(0, f.path().rfind('/') + 1);
    const std::string base = f.path().substr(dir.size());
    std::string listing;
    // Matching on the prefix also catches a temporary file named after the target plus a suffix.
    // If the listing cannot run, it stays empty and the comparison fails.
    if (FILE* ls = popen(("ls -a " + dir).c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, ls))
            if (std::string(line).rfind(base, 0) == 0) listing += line;
        pclose(ls);
    }
    EXPECT_EQ(listing, base + "\n");
}

} // namespace
