// Damaged containers: each opens with a clear error or yields what is sound, and reading
// ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "stream_plugin/avi_source/hfb.h"
#include "tests/avi_source/avi_test_files.h"

namespace {

// Damages muxed clips in memory and checks how the HFB reader copes with them. Most tests patch or
// cut the bytes, using the muxer's layout or a search for a chunk id to find the spot, and pass
// them to avi_test_read. That helper writes a temporary file, opens it, drains its streams through
// the read-ahead buffer and sums up the run in this struct. Tests then compare the error, the
// index count and the delivered frames with what the damage should leave. Two tests drive the
// reader directly because they need its return codes or stream table.
struct outcome {
    bool opened = false;
    // Taken right after the open, so errors from later reading do not appear here.
    int error = 0;
    // Covers the entries of all streams together and stays 0 when the file is refused.
    int index_count = 0;
    int frames = 0;        // frames delivered whose bytes were right
    int wrong_frames = 0;  // frames delivered with other bytes
    bool finished = false; // every stream reached its end, or reading stopped making progress
};

// Opens the file and reads everything through the read-ahead buffer with a bounded number
// of turns; frames are checked against the streams they were made from.
outcome avi_test_read(const std::vector<uint8_t>& bytes, const std::vector<avi_mux_stream>& s,
                      int64_t buffer_size = 1 << 16)
{
    outcome out;
    avi_test_file f(bytes, "damaged");
    HfbBuffer* b = HFB_CreateBuffer(buffer_size, 0);
    HfbFile* file = HFB_OpenFile(f.c_str(), b, nullptr);
    out.error = b->error_code;
    // A failed open leaves the buffer with the caller, so it is destroyed here. A refusal counts
    // as finished because there is nothing to read.
    if (!file) {
        out.finished = true;
        HFB_DestroyBuffer(b);
        return out;
    }
    out.opened = true;
    out.index_count = b->index_count;
    int n = 0;
    HfbStreamHandle** h = HFB_GetStreamArray(file, 0, &n);
    // Counts the frames delivered per stream and serves as the number of the source frame expected
    // next. A withheld chunk does not advance it, so if frame 2 is skipped, frame 3 is compared
    // with the bytes of frame 2.
    std::vector<int> next(size_t(n), 0);
    std::vector<bool> ended(size_t(n), false);
    if (HFB_Seek(b, file, 0, 4096) == 0) {
        // The bound turns a reader that keeps reporting progress without ending into a failed
        // check: finished stays false after 10000 turns.
        for (int turn = 0; turn < 10000; turn++) {
            // Filling comes first in each turn, since the frames released in the turn before may
            // have made room for more data.
            int64_t fill = HFB_Fill(b, 4096, HFB_FILL_ALWAYS);
            bool progress = fill > 0;
            bool all = true;
            for (int i = 0; i < n; i++) {
                while (!ended[size_t(i)]) {
                    uint8_t* data = nullptr;
                    int size = 0;
                    int e = HFB_GetNextFrame(h[i], &data, &size, 1, 1);
                    if (e == HFB_FRAME_END) {
                        ended[size_t(i)] = true;
                        break;
                    }
                    // The reader has moved past the bad chunk, so this is progress and the same
                    // stream is asked again.
                    if (e == HFB_FRAME_BAD_CHUNK) {
                        progress = true;
                        continue;
                    }
                    // Any other negative result means no frame for this stream now. The next
                    // stream gets its chance, and this one is retried after the next fill.
                    if (e < 0) break;
                    progress = true;
                    // The order of the tests matters: the stream number and then the frame number
                    // are checked before either is used as an index, because a damaged file may
                    // yield more of them than the source had.
                    bool right = size_t(i) < s.size() &&
                                 size_t(next[size_t(i)]) < s[size_t(i)].frames.size() &&
                                 std::vector<uint8_t>(data, data + size) ==
                                     avi_mux_frame_bytes(s[size_t(i)], i, next[size_t(i)]);
                    (right ? out.frames : out.wrong_frames)++;
                    next[size_t(i)]++;
                    // Wrong frames are released too; otherwise they would keep their place in the
                    // buffer and could stall the following fills.
                    HFB_ReleaseFrame(b, e);
                }
                all = all && ended[size_t(i)];
            }
            // Reading stops when all streams have ended, or when a whole turn neither filled a
            // byte nor moved a stream. A file without streams stops in the first turn.
            if (all || !progress) {
                out.finished = true;
                break;
            }
        }
    } else {
        out.finished = true;
    }
    HFB_ReleaseStreamArray(h, n);
    HFB_CloseFile(file);
    HFB_DestroyBuffer(b);
    return out;
}

size_t avi_test_find(const std::vector<uint8_t>& b, const char* id, size_t from = 0)
{
    // Compares at every byte offset, not just at chunk starts, so the first match wins even inside
    // a body. Adding 4 to i, rather than subtracting it from the size, keeps buffers shorter than
    // four bytes from wrapping around.
    for (size_t i = from; i + 4 <= b.size(); i++)
        if (std::memcmp(&b[i], id, 4) == 0) return i;
    return std::string::npos;
}

TEST(HfbDamage, TruncatedAtEveryChunkBoundary)
{
    for (avi_mux_index_kind kind : {AVI_MUX_IDX1_AFTER, AVI_MUX_IDX1_BEFORE, AVI_MUX_OPENDML}) {
        std::vector<avi_mux_stream> s = avi_test_streams(12, 301, 4, 10);
        avi_mux_options o;
        o.index = kind;
        avi_mux_layout lay;
        std::vector<uint8_t> full = avi_test_mux(o, s, &lay);
        for (const avi_mux_chunk_pos& c : lay.chunks) {
            // The cuts fall before the header, one byte into it, and between the header and its
            // body.
            for (uint64_t cut : {c.header_pos, c.header_pos + 1, c.header_pos + 8}) {
                SCOPED_TRACE(testing::Message()
                             << "index " << kind << " cut at " << cut << " in " << c.id);
                std::vector<uint8_t> bytes(
                    full.begin(), full.begin() + long(std::min<uint64_t>(cut, full.size())));
                outcome r = avi_test_read(bytes, s);
                EXPECT_TRUE(r.finished);
                EXPECT_EQ(r.wrong_frames, 0);
                if (!r.opened) {
                    EXPECT_TRUE(r.error == HFB_ERR_PARSING_FILE || r.error == HFB_ERR_LOADING_INDEX)
                        << r.error;
                }
                // With the index before the data, what lies before the cut still plays.
                if (kind == AVI_MUX_IDX1_BEFORE && r.opened && cut > lay.movi_base) {
                    // Counts the frames whose body ends at or before the cut. A 301-byte body
                    // needs the cut to be at least 309 bytes past its header position; the pad
                    // byte is not required.
                    int whole = 0;
                    for (const avi_mux_frame_pos& p : lay.frames)
                        if (p.header_pos + 8 + s[size_t(p.stream)].frames[size_t(p.frame)].size <=
                            cut)
                            whole++;
                    EXPECT_EQ(r.frames, whole);
                }
            }
        }
    }
}

TEST(HfbDamage, ChunkSizesZeroOddHugeAndPastTheEnd)
{
    std::vector<avi_mux_stream> s = avi_test_streams(10, 200, 5, 8);
    avi_mux_layout lay;
    std::vector<uint8_t> full = avi_test_mux({}, s, &lay);
    for (const avi_mux_chunk_pos& c : lay.chunks) {
        // For an even size such as 200, both the second and third values give 201. An odd size is
        // left as it is by the second and made even by the third.
        for (uint32_t size :
             {0u, c.size | 1u, c.size + 1, 0xFFFFFFFFu, uint32_t(full.size() * 2), 7u}) {
            SCOPED_TRACE(testing::Message() << c.id << " at " << c.header_pos << " size " << size);
            std::vector<uint8_t> bytes = full;
            avi_test_put32(bytes, size_t(c.header_pos + 4), size);
            outcome r = avi_test_read(bytes, s);
            // Frame counts are left unchecked here, because a changed length can alter what is
            // delivered. The test asks only that reading ends and that a refusal carries one of
            // the two expected errors.
            EXPECT_TRUE(r.finished);
            if (!r.opened) {
                EXPECT_TRUE(r.error == HFB_ERR_PARSING_FILE || r.error == HFB_ERR_LOADING_INDEX)
                    << r.error;
            }
        }
    }
}

struct damage_case {
    const char* name;
    // Edits a copy of the sound file in place; the layout gives positions in the undamaged file.
    std::function<void(std::vector<uint8_t>&, const avi_mux_layout&)> damage;
    int error;       // 0: the file opens
    int index_count; // when it opens
};

TEST(HfbDamage, MendedFaultsRefuseTheFileOrSkipTheBadPart)
{
    // Six video frames and four audio blocks give 10 index entries, the number the cases below
    // start from.
    std::vector<avi_mux_stream> s = avi_test_streams(6, 100, 3, 4);
    s[1].extra = {1, 2, 3, 4, 5, 6};
    avi_mux_layout lay;
    std::vector<uint8_t> base = avi_test_mux({}, s, &lay);
    // Entry 3, for example, starts at index_pos + 8 + 48. Within an entry the id is at 0, the
    // offset at 8 and the size at 12.
    auto idx1_entry = [&](int i) { return size_t(lay.index_pos + 8 + size_t(i) * 16); };
    std::vector<damage_case> cases = {
        // The stream of that list is lost (its format describes nothing else); the rest opens.
        {"strf in the first stream list, after no strh",
         [](std::vector<uint8_t>& b, const avi_mux_layout&) {
             // The search finds the first stream's header. Its index entries still count, so the
             // total stays 10.
             std::memcpy(&b[avi_test_find(b, "strh")], "xxxx", 4);
         },
         0, 10},
        {"more streams than the table holds",
         [](std::vector<uint8_t>& b, const avi_mux_layout&) {
             // The stream count is 24 bytes into the main header's body. Only the claim changes;
             // the file still has two stream lists.
             avi_test_put32(b, avi_test_find(b, "avih") + 8 + 24, 17);
         },
         HFB_ERR_PARSING_FILE, 0},
        {"index entry of a stream outside the table",
         [&](std::vector<uint8_t>& b, const avi_mux_layout&) {
             // Streams 7 and 16 do not exist in a file with two, so these two entries are dropped
             // and 8 of 10 remain.
             std::memcpy(&b[idx1_entry(1)], "07dc", 4);
             std::memcpy(&b[idx1_entry(2)], "16wb", 4);
         },
         0, 8},
        {"wave extra size past its chunk",
         [](std::vector<uint8_t>& b, const avi_mux_layout&) {
             // Searching from "auds" onwards skips the video stream's format chunk and lands on
             // the audio one.
             size_t strf = avi_test_find(b, "strf", avi_test_find(b, "auds"));
             // Byte 16 of the wave format is the low byte of its extra size, so the chunk now
             // claims 200 extra bytes where it holds 6.
             b[strf + 8 + 16] = 200;
         },
         HFB_ERR_PARSING_FILE, 0},
        {"tag 0x501 with too few extra bytes",
         [](std::vector<uint8_t>& b, const avi_mux_layout&) {
             size_t strf = avi_test_find(b, "strf", avi_test_find(b, "auds"));
             // The format tag is stored low byte first, so 01 05 reads as 0x501.
             b[strf + 8] = 0x01;
             b[strf + 9] = 0x05;
             b[strf + 8 + 16] = 2;
         },
         HFB_ERR_PARSING_FILE, 0},
        {"index entry outside the data",
         [&](std::vector<uint8_t>& b, const avi_mux_layout&) {
             // One entry gets a bad offset and another a bad size, so both fields must be checked;
             // dropping the two leaves 8.
             avi_test_put32(b, idx1_entry(3) + 8, 0x7FFFFFF0u);
             avi_test_put32(b, idx1_entry(4) + 12, 0xFFFFFF00u);
         },
         0, 8},
        {"header list larger than the file",
         [](std::vector<uint8_t>& b, const avi_mux_layout&) { avi_test_put32(b, 16, 0x7FFFFFF0u); },
         HFB_ERR_PARSING_FILE, 0},
        {"index larger than the file",
         [&](std::vector<uint8_t>& b, const avi_mux_layout&) {
             // Only the length of the index chunk is wrong. The entries present in the file are
             // still used, so all 10 remain.
             avi_test_put32(b, size_t(lay.index_pos + 4), 0xFFFFFFF0u);
         },
         0, 10},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so damage does not add up between cases.
        std::vector<uint8_t> bytes = base;
        c.damage(bytes, lay);
        outcome r = avi_test_read(bytes, s);
        EXPECT_TRUE(r.finished);
        if (c.error) {
            EXPECT_FALSE(r.opened);
            EXPECT_EQ(r.error, c.error);
        } else {
            ASSERT_TRUE(r.opened);
            EXPECT_EQ(r.index_count, c.index_count);
        }
    }
}

TEST(HfbDamage, TooManyStreamHeadersAndBadKeyIndexWidths)
{
    std::vector<avi_mux_stream> many;
    // Here 17 stream lists are really present, unlike the case above where only the main header
    // claims them.
    for (int i = 0; i < 17; i++) many.push_back(avi_mux_video("MQ62", 8, 8, 25, 1, 1, 10, 1));
    outcome r = avi_test_read(avi_test_mux({}, many), many);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, HFB_ERR_PARSING_FILE);

    std::vector<avi_mux_stream> s = avi_test_streams(6, 20, 3, 0);
    avi_mux_options o;
    o.index = AVI_MUX_KIDX;
    std::vector<uint8_t> base = avi_test_mux(o, s);
    size_t khdr = avi_test_find(base, "khdr");
    for (uint8_t w : {0, 5}) {
        for (int field = 0; field < 3; field++) {
            std::vector<uint8_t> bytes = base;
            // The three widths follow the first byte of the header's body, hence 8 + 1 past the
            // chunk id.
            bytes[khdr + 9 + size_t(field)] = w;
            outcome k = avi_test_read(bytes, s, 32);
            EXPECT_FALSE(k.opened) << int(w) << " in field " << field;
            EXPECT_EQ(k.error, HFB_ERR_LOADING_INDEX);
        }
    }
}

TEST(HfbDamage, ExtendedIndexCountsPastTheirChunks)
{
    std::vector<avi_mux_stream> s = avi_test_streams(6, 20, 3, 3);
    avi_mux_options o;
    o.index = AVI_MUX_OPENDML;
    std::vector<uint8_t> base = avi_test_mux(o, s);
    // The super index claims more entries than its chunk holds.
    std::vector<uint8_t> bytes = base;
    // The entry count sits 4 bytes into the body of both the super index and the standard index.
    avi_test_put32(bytes, avi_test_find(bytes, "indx") + 8 + 4, 1000);
    outcome r = avi_test_read(bytes, s);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, HFB_ERR_LOADING_INDEX);
    // A standard index claims more entries than its chunk holds.
    bytes = base;
    // At 8 bytes an entry, 0x10000000 entries come to 0x80000000 bytes, which no longer fits a
    // signed 32-bit size.
    avi_test_put32(bytes, avi_test_find(bytes, "ix00") + 8 + 4, 0x10000000u);
    r = avi_test_read(bytes, s);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, HFB_ERR_LOADING_INDEX);
}

TEST(HfbDamage, StandardIndexBaseBeyondAnyFileIsSkipped)
{
    std::vector<avi_mux_stream> s = avi_test_streams(6, 20, 3, 3);
    avi_mux_options o;
    o.index = AVI_MUX_OPENDML;
    std::vector<uint8_t> base = avi_test_mux(o, s);
    // The audio stream's standard index puts its chunks past any file; the video plays on.
    for (uint64_t at :
         {uint64_t(0x7FFFFFFFFFFFFF00u), uint64_t(0xFFFFFFFFFFFFFF00u), uint64_t(1) << 62 << 1}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> bytes = base;
        // The digits in the id are the stream number, so this is the index of the audio stream.
        size_t ix = avi_test_find(bytes, "ix01");
        ASSERT_NE(ix, std::string::npos);
        // The 64-bit base offset starts 12 bytes into the body and is written low half first. Read
        // as signed, the first value lies just below the maximum and the other two are negative,
        // so both overflow and sign are exercised.
        avi_test_put32(bytes, ix + 20, uint32_t(at));
        avi_test_put32(bytes, ix + 24, uint32_t(at >> 32));
        outcome r = avi_test_read(bytes, s);
        ASSERT_TRUE(r.opened);
        // The three audio entries are dropped and the six video entries stay.
        EXPECT_EQ(r.index_count, 6);
        EXPECT_EQ(r.frames, 6);
        EXPECT_EQ(r.wrong_frames, 0);
        EXPECT_TRUE(r.finished);
    }
}

TEST(HfbDamage, BadChunkHeaderIsSkippedNotDelivered)
{
    std::vector<avi_mux_stream> s = avi_test_streams(6, 100, 3, 0);
    avi_mux_layout lay;
    std::vector<uint8_t> bytes = avi_test_mux({}, s, &lay);
    // The index still points at this chunk, so the mismatch shows only when the chunk's own header
    // is examined.
    std::memcpy(&bytes[size_t(lay.frames[2].header_pos)], "JUNK", 4);
    avi_test_file f(bytes);
    HfbBuffer* b = HFB_CreateBuffer(1 << 16, 0);
    HfbFile* file = HFB_OpenFile(f.c_str(), b, nullptr);
    ASSERT_NE(file, nullptr);
    int n = 0;
    HfbStreamHandle** h = HFB_GetStreamArray(file, 0, &n);
    ASSERT_EQ(HFB_Seek(b, file, 0, 1 << 14), 0);
    std::vector<int> results;
    // Six frames and the end marker make seven calls.
    for (int k = 0; k < 7; k++) {
        uint8_t* data = nullptr;
        int size = 0;
        int e = HFB_GetNextFrame(h[0], &data, &size, 1, 1);
        results.push_back(e);
        if (e >= 0) {
            // With a single stream, the entry number returned is also the frame number, so frames
            // after the bad chunk are checked against their own source.
            EXPECT_EQ(std::vector<uint8_t>(data, data + size), avi_mux_frame_bytes(s[0], 0, e));
            HFB_ReleaseFrame(b, e);
        }
    }
    EXPECT_EQ(results, (std::vector<int>{0, 1, HFB_FRAME_BAD_CHUNK, 3, 4, 5, HFB_FRAME_END}));
    // The withheld chunk does not hold the ring: the read position passes it.
    HFB_Fill(b, 4096, HFB_FILL_ALWAYS);
    EXPECT_EQ(b->read_position, b->index_count);
    HFB_ReleaseStreamArray(h, n);
    HFB_CloseFile(file);
    HFB_DestroyBuffer(b);
}

} // namespace

namespace {

// The header of stream s's stream header chunk in the file.
size_t avi_test_strh(const avi_mux_layout& lay, int s)
{
    // The count goes down only on strh chunks, because the id is tested first. For s = 1 the first
    // one lowers it to 0 and the second one matches.
    for (const avi_mux_chunk_pos& c : lay.chunks)
        if (c.id == "strh" && s-- == 0) return size_t(c.header_pos);
    ADD_FAILURE() << "no strh";
    return 0;
}

} // namespace

TEST(HfbDamage, StreamListWithoutAReadableHeaderKeepsItsNumber)
{
    std::vector<avi_mux_stream> s = avi_test_streams(8, 100, 4, 8);
    avi_mux_layout lay;
    const std::vector<uint8_t> base = avi_test_mux({}, s, &lay);
    struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&, size_t)> damage; // at the strh chunk header
    } damages[] = {
        {"size 0", [](std::vector<uint8_t>& b, size_t at) { avi_test_put32(b, at + 4, 0); }},
        {"size past its list",
         [](std::vector<uint8_t>& b, size_t at) { avi_test_put32(b, at + 4, 0xFFFFFFFF); }},
        // Its format chunk then follows no stream header of its own list.
        {"name of control bytes",
         [](std::vector<uint8_t>& b, size_t at) { std::memcpy(&b[at], "\x01\xfe\x1b[", 4); }},
    };
    for (int bad = 0; bad < 2; bad++) {
        for (auto& d : damages) {
            SCOPED_TRACE(testing::Message() << "stream " << bad << ", " << d.name);
            std::vector<uint8_t> bytes = base;
            d.damage(bytes, avi_test_strh(lay, bad));
            avi_test_file f(bytes, "damaged");
            HfbBuffer* b = HFB_CreateBuffer(1 << 16, 0);
            HfbFile* file = HFB_OpenFile(f.c_str(), b, nullptr);
            ASSERT_NE(file, nullptr);
            // The damaged list must keep its slot. If it were dropped, stream 1 would move to slot
            // 0 and chunks with ids starting "01" would lose their stream.
            ASSERT_EQ(file->lNumStreams, 2);
            const HfbStream& lost = file->streams[bad];
            const HfbStream& kept = file->streams[1 - bad];
            EXPECT_TRUE(lost.unreadable);
            EXPECT_EQ(lost.type, HFB_STREAM_OTHER);
            EXPECT_FALSE(kept.unreadable);
            EXPECT_EQ(kept.number, 1 - bad);
            if (bad == 1) {
                EXPECT_EQ(kept.type, HFB_STREAM_VIDEO);
                EXPECT_EQ(kept.bitmap.width, 320);
                EXPECT_EQ(kept.bitmap.compression, avi_mux_fourcc("MQ62"));
            } else {
                EXPECT_EQ(kept.type, HFB_STREAM_AUDIO);
                ASSERT_NE(kept.format, nullptr);
                EXPECT_EQ(kept.format->format_tag, 0x500);
                // With the only video stream lost, no stream can be named as the first video,
                // which is reported as -1.
                EXPECT_EQ(file->first_video, -1);
            }
            HFB_CloseFile(file);
            HFB_DestroyBuffer(b);
            // Every frame reaches the stream it belongs to.
            outcome r = avi_test_read(bytes, s);
            EXPECT_EQ(r.wrong_frames, 0);
            // Eight video frames and eight audio blocks make 16, so the unreadable stream still
            // delivers its own frames.
            EXPECT_EQ(r.frames, 16);
        }
    }
}
