// Container parser and read-ahead buffer, on files written by our muxer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "stream_plugin/avi_source/hfb.h"
#include "tests/avi_source/avi_test_files.h"

namespace {

// Holds the three objects a test needs, made in dependency order: the buffer, the file opened into
// it, then the stream handles. Each step runs only if the one before gave a result, so after a
// failed open file is null and count stays 0; the tests assert on file before they touch the
// handles. The destructor undoes the steps in the opposite order.
struct opened {
    HfbBuffer* buffer = nullptr;
    HfbFile* file = nullptr;
    HfbStreamHandle** handles = nullptr;
    int count = 0;
    opened(const char* path, int64_t size)
    {
        buffer = HFB_CreateBuffer(size, 0);
        if (buffer) file = HFB_OpenFile(path, buffer, nullptr);
        if (file) handles = HFB_GetStreamArray(file, 0, &count);
    }
    ~opened()
    {
        HFB_ReleaseStreamArray(handles, count);
        HFB_CloseFile(file);
        HFB_DestroyBuffer(buffer);
    }
};

// Every frame delivered through fill steps and the stream handles, per stream, in order.
struct drained {
    std::map<int, std::vector<std::vector<uint8_t>>> frames;
    bool ended_all = false;
    int errors = 0;
};

// Plays the part of a decoder: each turn does one fill, then takes frames from each unfinished
// stream until that stream has nothing more loaded. It stops when every stream has answered
// HFB_FRAME_END, when a turn moves nothing, or after max_turns; only the first case sets
// ended_all.
drained avi_test_drain(opened& o, int64_t step, int max_turns = 100000)
{
    drained d;
    std::vector<bool> ended(size_t(o.count), false);
    for (int turn = 0; turn < max_turns; turn++) {
        int64_t fill = HFB_Fill(o.buffer, step, HFB_FILL_ALWAYS);
        // -2 is the answer for a chunk that finds no room. It is not counted as an error because
        // the frames released below may free the space for the next turn.
        if (fill < 0 && fill != -2) d.errors++;
        bool progress = fill > 0;
        bool all = true;
        for (int i = 0; i < o.count; i++) {
            while (!ended[size_t(i)]) {
                uint8_t* data = nullptr;
                int size = 0;
                int e = HFB_GetNextFrame(o.handles[i], &data, &size, 1, 1);
                if (e >= 0) {
                    // The bytes are copied before the release, because after it a later fill may
                    // write over that part of the ring.
                    d.frames[i].emplace_back(data, data + size);
                    HFB_ReleaseFrame(o.buffer, e);
                    progress = true;
                } else if (e == HFB_FRAME_END) {
                    ended[size_t(i)] = true;
                } else {
                    if (e != HFB_FRAME_NOT_LOADED) d.errors++;
                    // A bad chunk counts as an error and also as progress, so the loop takes
                    // another turn; a chunk that is merely not loaded yet does neither.
                    if (e == HFB_FRAME_BAD_CHUNK) progress = true;
                    break;
                }
            }
            all = all && ended[size_t(i)];
        }
        if (all) {
            d.ended_all = true;
            break;
        }
        // Without this a reader that is stuck would repeat the same turn up to max_turns. Leaving
        // here keeps ended_all false, which avi_test_expect_frames reports.
        if (!progress) break;
    }
    return d;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, so a
// calling test goes on with its next statement.
void avi_test_expect_frames(const drained& d, const std::vector<avi_mux_stream>& s)
{
    ASSERT_TRUE(d.ended_all);
    for (size_t i = 0; i < s.size(); i++) {
        auto it = d.frames.find(int(i));
        // A stream that delivered nothing has no entry in the map, so it is counted as 0 frames
        // instead of being dereferenced.
        size_t got = it == d.frames.end() ? 0 : it->second.size();
        ASSERT_EQ(got, s[i].frames.size()) << "stream " << i;
        for (size_t f = 0; f < got; f++)
            ASSERT_EQ(it->second[f], avi_mux_frame_bytes(s[i], int(i), int(f)))
                << "stream " << i << " frame " << f;
    }
}

struct variant {
    const char* name;
    avi_mux_options opt;
};

// Builds the option sets in a chain. Assigning {} starts afresh, while a set without it inherits
// from the one before: riff_idx1_before changes only the index place of the defaults, and
// opendml_split is the opendml set with 7 entries per chunk.
std::vector<variant> avi_test_variants()
{
    std::vector<variant> v;
    avi_mux_options o;
    v.push_back({"riff_idx1_after", o});
    o.index = AVI_MUX_IDX1_BEFORE;
    v.push_back({"riff_idx1_before", o});
    o = {};
    o.absolute_offsets = true;
    v.push_back({"riff_absolute", o});
    o = {};
    o.magic = "ZEL ";
    o.form = "ZELf";
    o.main_header_id = "ZELh";
    o.junk_in_header = 10;
    o.junk_top_level = 300;
    o.crap_top_level = true;
    v.push_back({"own_form_with_junk", o});
    o = {};
    o.magic = "YELT";
    o.form = "MQ3 ";
    o.main_header_id = "mq3h";
    o.index = AVI_MUX_IDX1_BEFORE;
    o.absolute_offsets = true;
    v.push_back({"yelt_before_absolute", o});
    o = {};
    o.index = AVI_MUX_OPENDML;
    v.push_back({"opendml", o});
    o.opendml_entries_per_chunk = 7;
    v.push_back({"opendml_split", o});
    return v;
}

TEST(HfbParser, EveryIndexFormReadsBackEveryFrame)
{
    // 40 video frames with a key frame at every tenth, and 60 audio blocks. This gives the 100
    // index entries and the four key entries 0, 10, 20 and 30 checked below.
    std::vector<avi_mux_stream> s = avi_test_streams(40, 1500, 10, 60);
    s[0].name = "video one";
    for (const variant& v : avi_test_variants()) {
        SCOPED_TRACE(v.name);
        avi_mux_layout lay;
        avi_test_file f(avi_test_mux(v.opt, s, &lay), v.name);
        // A small buffer so that the ring wraps many times.
        opened o(f.c_str(), 20000);
        ASSERT_NE(o.file, nullptr);
        EXPECT_EQ(o.file->lNumStreams, 2);
        EXPECT_EQ(o.file->first_video, 0);
        EXPECT_EQ(o.file->first_audio, 1);
        EXPECT_EQ(o.buffer->index_count, 100);
        EXPECT_EQ(o.file->movi_data_start, int64_t(lay.movi_base));
        EXPECT_STREQ(o.file->streams[0].name, "video one");
        EXPECT_EQ(o.file->streams[0].bitmap.compression, avi_mux_fourcc("MQ62"));
        EXPECT_EQ(o.file->streams[0].bitmap.width, 320);
        ASSERT_NE(o.file->streams[1].format, nullptr);
        EXPECT_EQ(o.file->streams[1].format->format_tag, 0x500);
        EXPECT_EQ(o.file->streams[1].format->extra, (std::vector<uint8_t>{1, 2, 3}));
        // Index in file order, key table pointing at the first video stream's key entries.
        for (int i = 0; i < o.buffer->index_count; i++) {
            const avi_mux_frame_pos& p = lay.frames[size_t(i)];
            EXPECT_EQ(o.buffer->index[i].stream, p.stream);
            // Index offsets count from four bytes before movi_base, so a chunk header lying
            // exactly at movi_base has offset 4. The same sum must hold for the variants written
            // with absolute offsets, so the parser has to bring both kinds to one base.
            EXPECT_EQ(o.file->movi_base - 4 + o.buffer->index[i].offset, int64_t(p.header_pos));
        }
        ASSERT_EQ(o.buffer->key_table.size(), 4u);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(o.buffer->key_table[size_t(k)].frame, k * 10);
            // The index field is a position in the index of all streams, not a frame number. With
            // audio entries in between, key frame 10 lies further on than entry 10, hence the
            // look-up through the layout.
            int64_t e = o.buffer->key_table[size_t(k)].index;
            EXPECT_EQ(lay.frames[size_t(e)].stream, 0);
            EXPECT_EQ(lay.frames[size_t(e)].frame, k * 10);
        }
        // The seek sets where reading starts and has to come before the first fill of the drain.
        ASSERT_EQ(HFB_Seek(o.buffer, o.file, 0, 4096), 0);
        avi_test_expect_frames(avi_test_drain(o, 4096), s);
    }
}

TEST(HfbParser, KeyHeaderIsStoredWholeAndTheLaterOneWins)
{
    std::vector<avi_mux_stream> s = avi_test_streams(5, 100, 5, 0);
    avi_mux_options o;
    o.key_header_id = "drmx";
    o.key_header = {'K', 'E', 'Y', '1', 9, 8, 7};
    std::vector<uint8_t> bytes = avi_test_mux(o, s);
    avi_test_file f(bytes);
    opened a(f.c_str(), 1 << 16);
    ASSERT_NE(a.file, nullptr);
    uint32_t fcc = 0;
    int32_t len = 0;
    uint8_t* key = nullptr;
    HFB_GetKeyHeader(a.file, &fcc, &len, &key);
    // The first four bytes of the stored body double as its code, yet they stay part of the data:
    // the length is 7, not 3, and the bytes compared below start with KEY1 again.
    EXPECT_EQ(fcc, avi_mux_fourcc("KEY1"));
    ASSERT_EQ(len, 7);
    EXPECT_EQ(std::vector<uint8_t>(key, key + len), o.key_header);
}

TEST(HfbBuffer, OddChunkOccupiesItsSizePlusPadPlusHeader)
{
    std::vector<avi_mux_stream> s = {avi_mux_video("MQ62", 16, 16, 25, 1, 3, 0, 1)};
    s[0].frames[0].size = 101;
    s[0].frames[1].size = 50;
    s[0].frames[2].size = 7;
    avi_test_file f(avi_test_mux({}, s));
    opened o(f.c_str(), 1 << 16);
    ASSERT_NE(o.file, nullptr);
    ASSERT_EQ(HFB_Seek(o.buffer, o.file, 0, 1 << 14), 0);
    ASSERT_NE(o.buffer->data_pointers[0], nullptr);
    // The data pointers mark payloads, so the distance between two of them is the first payload,
    // its pad byte if the size is odd, and the 8-byte header of the next chunk: 101 + 1 + 8 = 110.
    // The even frame of 50 bytes needs no pad and gives 58.
    EXPECT_EQ(o.buffer->data_pointers[1] - o.buffer->data_pointers[0], 101 + 1 + 8);
    EXPECT_EQ(o.buffer->data_pointers[2] - o.buffer->data_pointers[1], 50 + 8);
}

TEST(HfbBuffer, BufferSmallerThanTheLargestChunkAnswersMinusTwo)
{
    std::vector<avi_mux_stream> s = avi_test_streams(3, 5000, 1, 0);
    avi_test_file f(avi_test_mux({}, s));
    opened o(f.c_str(), 4096);
    ASSERT_NE(o.file, nullptr);
    // HFB_FILL_NONE positions the reader without loading, so the explicit fill on the next line is
    // the first attempt to place a chunk.
    ASSERT_EQ(HFB_Seek(o.buffer, o.file, 0, HFB_FILL_NONE), 0);
    EXPECT_EQ(HFB_Fill(o.buffer, 0, HFB_FILL_ALWAYS), -2);
    uint8_t* data;
    int size;
    // The stream still has frames to come, so the failed fill must show up as not loaded and not
    // as the end of the stream.
    EXPECT_EQ(HFB_GetNextFrame(o.handles[0], &data, &size, 1, 1), HFB_FRAME_NOT_LOADED);
}

TEST(HfbBuffer, EntriesApartInTheFileLoadInTwoSteps)
{
    std::vector<avi_mux_stream> s = avi_test_streams(4, 200, 1, 0);
    avi_mux_layout lay;
    std::vector<uint8_t> bytes = avi_test_mux({}, s, &lay);
    // Hide frame 2's entry: its chunk becomes a gap between frames 1 and 3.
    size_t entry2 = lay.index_pos + 8 + 2 * 16;
    // An idx1 entry is 16 bytes and begins with the chunk id. Past the 8-byte header of the index
    // chunk, 2 * 16 bytes lead to the third entry, and with the id "rec " the parser leaves it
    // out, so three entries remain.
    std::memcpy(&bytes[entry2], "rec ", 4);
    avi_test_file f(bytes);
    opened o(f.c_str(), 1 << 16);
    ASSERT_NE(o.file, nullptr);
    ASSERT_EQ(o.buffer->index_count, 3);
    ASSERT_EQ(HFB_Seek(o.buffer, o.file, 0, HFB_FILL_NONE), 0);
    int64_t first = HFB_Fill(o.buffer, 1 << 15, HFB_FILL_ALWAYS);
    // The fill may take 32768 bytes but stops where the next indexed chunk does not follow
    // directly. It loads from the header of frame 0 up to the header of frame 2, which is frames 0
    // and 1.
    EXPECT_EQ(first, int64_t(lay.frames[2].header_pos - lay.frames[0].header_pos));
    EXPECT_EQ(o.buffer->load_position, 2);
    int64_t second = HFB_Fill(o.buffer, 1 << 15, HFB_FILL_ALWAYS);
    uint32_t size3 = s[0].frames[3].size;
    // The second fill resumes behind the gap with one chunk: payload, a pad byte if the size is
    // odd, and the 8-byte header.
    EXPECT_EQ(second, int64_t(size3 + (size3 & 1) + 8));
    EXPECT_EQ(o.buffer->load_position, 3);
    // Frame 3's bytes are those of the file's frame 3.
    uint8_t* data;
    int size;
    // The reader knows nothing of the hidden chunk, so its third delivery is frame 3 of the file.
    for (int k : {0, 1, 3}) {
        int e = HFB_GetNextFrame(o.handles[0], &data, &size, 1, 1);
        ASSERT_GE(e, 0);
        EXPECT_EQ(std::vector<uint8_t>(data, data + size), avi_mux_frame_bytes(s[0], 0, k));
    }
}

TEST(HfbBuffer, FramesBufferedLeavesOutTheNewestLoadedEntry)
{
    std::vector<avi_mux_stream> s = avi_test_streams(6, 100, 3, 0);
    avi_test_file f(avi_test_mux({}, s));
    opened o(f.c_str(), 1 << 16);
    ASSERT_NE(o.file, nullptr);
    ASSERT_EQ(HFB_Seek(o.buffer, o.file, 0, 1 << 14), 0);
    EXPECT_EQ(o.buffer->load_position, 6);
    // All six entries are loaded, but the count leaves out the last one and gives 5. Taking and
    // releasing one frame lowers it to 4.
    EXPECT_EQ(HFB_GetFramesBuffered(o.handles[0]), 5);
    uint8_t* data;
    int size;
    int e = HFB_GetNextFrame(o.handles[0], &data, &size, 1, 1);
    HFB_ReleaseFrame(o.buffer, e);
    EXPECT_EQ(HFB_GetFramesBuffered(o.handles[0]), 4);
}

TEST(HfbBuffer, SeekMarksEarlierAudioConsumedAndSetsStartTimes)
{
    // 25 fps video, audio blocks of 1024 samples at 44100 Hz.
    std::vector<avi_mux_stream> s = avi_test_streams(50, 300, 10, 90);
    avi_test_file f(avi_test_mux({}, s));
    opened o(f.c_str(), 1 << 20);
    ASSERT_NE(o.file, nullptr);
    // Key frames lie at every tenth frame, so the search goes back from 27 to 20, and the seek is
    // then given that key frame.
    ASSERT_EQ(HFB_FindKeyFrame(o.handles[0], 27), 20);
    ASSERT_EQ(HFB_Seek(o.buffer, o.file, 20, 1 << 16), 0);
    // Audio position for video frame 20 (0.8 s): trunc(20 * 44100 / (1024 * 25)) = 34 blocks.
    EXPECT_EQ(HFB_GetFrameTime(o.handles[0], -1), 20);
    // Entry -1 asks for the current position of the stream instead of the time of a given entry.
    EXPECT_EQ(HFB_GetFrameTime(o.handles[1], -1), 34);
    double a = 0, v = 0;
    HFB_GetStartTimes(o.file, &a, &v);
    EXPECT_DOUBLE_EQ(v, 800.0);
    // 34 blocks are 34816 samples, or about 789.5 ms. Rounding the block number down puts the
    // audio start before the 800 ms of the video, by less than one block.
    EXPECT_NEAR(a, 34 * 1024 * 1000.0 / 44100, 1e-9);
    uint8_t* data;
    int size;
    int e = HFB_GetNextFrame(o.handles[0], &data, &size, 1, 1);
    ASSERT_GE(e, 0);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), avi_mux_frame_bytes(s[0], 0, 20));
    EXPECT_EQ(HFB_GetFrameFlags(o.handles[0], 1, e) & HFB_ENTRY_KEY, HFB_ENTRY_KEY);
    e = HFB_GetNextFrame(o.handles[1], &data, &size, 1, 1);
    ASSERT_GE(e, 0);
    // Blocks 0 to 33 count as consumed, so the first block handed out is number 34.
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), avi_mux_frame_bytes(s[1], 1, 34));
}

TEST(HfbBuffer, KeyFramesTimesAndDurations)
{
    std::vector<avi_mux_stream> s = avi_test_streams(12, 50, 4, 0);
    s.push_back(avi_mux_audio(1, 2, 8000, 5, 400, 0)); // plain samples: 100 per chunk
    avi_test_file f(avi_test_mux({}, s));
    opened o(f.c_str(), 1 << 16);
    ASSERT_NE(o.file, nullptr);
    struct {
        // Each frame maps to the nearest key frame at or before it, with keys at 0, 4 and 8. Frame
        // 12 is one past the last and has no answer but -1.
        int frame, key;
    } cases[] = {{0, 0}, {3, 0}, {4, 4}, {7, 4}, {11, 8}, {12, -1}};
    for (auto c : cases) EXPECT_EQ(HFB_FindKeyFrame(o.handles[0], c.frame), c.key) << c.frame;
    EXPECT_EQ(HFB_IsKeyFrame(o.buffer, 8), 1);
    EXPECT_EQ(HFB_IsKeyFrame(o.buffer, 9), 0);
    // The two ends differ: a frame number beyond the last is simply not a key frame and gives 0,
    // while a negative one is an error and gives -1.
    EXPECT_EQ(HFB_IsKeyFrame(o.buffer, 100), 0);
    EXPECT_EQ(HFB_IsKeyFrame(o.buffer, -1), -1);
    // The audio's third chunk ends at sample 300: its time is 299.
    int third = -1, seen = 0;
    // Entries of both streams are mixed in file order. The counter advances only on audio entries,
    // so third receives the index position of the third audio chunk and is set once.
    for (int i = 0; i < o.buffer->index_count; i++)
        if (o.buffer->index[i].stream == 1 && ++seen == 3) third = i;
    ASSERT_GE(third, 0);
    EXPECT_EQ(HFB_GetFrameTime(o.handles[1], third), 299);
    // Durations are in units of the stream: 400 bytes at 4 bytes per stereo sample make 100
    // samples, while a video entry lasts 1 frame.
    EXPECT_EQ(HFB_GetFrameDuration(o.handles[1], third), 100);
    EXPECT_EQ(HFB_GetFrameDuration(o.handles[0], 0), 1);
    EXPECT_EQ(HFB_GetFrameTime(o.handles[0], o.buffer->index_count), -1);
}

TEST(HfbBuffer, Tag501StreamsScaleTimesByTheirHeader)
{
    std::vector<avi_mux_stream> s = avi_test_streams(3, 50, 1, 0);
    avi_mux_stream a = avi_mux_audio(0x501, 2, 44100, 4, 100, 1024);
    // Read as little-endian 16-bit values the bytes hold 3 and 2, whose product is the duration of
    // 6 expected below.
    a.extra = {3, 0, 2, 0};
    s.push_back(a);
    avi_test_file f(avi_test_mux({}, s));
    opened o(f.c_str(), 1 << 16);
    ASSERT_NE(o.file, nullptr);
    EXPECT_EQ(HFB_GetFrameDuration(o.handles[1], 0), 6);
}

TEST(HfbBuffer, DirectReadsGiveTheFrameBytes)
{
    std::vector<avi_mux_stream> s = avi_test_streams(9, 333, 3, 5);
    avi_test_file f(avi_test_mux({}, s));
    opened o(f.c_str(), 1 << 16);
    ASSERT_NE(o.file, nullptr);
    ASSERT_EQ(HFB_Seek(o.buffer, o.file, 0, 1 << 14), 0);
    std::vector<uint8_t> dst(2000);
    int size = int(dst.size());
    // The size goes in as the room in dst and comes back as the length of the frame, so it has to
    // be set again before each call.
    ASSERT_GE(HFB_ReadData(o.handles[0], dst.data(), &size, 0, 6), 0);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + size),
              avi_mux_frame_bytes(s[0], 0, 6));
    size = 10;
    // Ten bytes of room cannot hold the frame, and the reader says so instead of reporting success
    // with a cut frame.
    EXPECT_EQ(HFB_ReadDataBlocking(o.handles[0], dst.data(), &size, 0, 1), HFB_READ_INCOMPLETE);
    // A size of 0 is accepted too, and the full length of the frame comes back in it.
    size = 0;
    ASSERT_GE(HFB_ReadData(o.handles[0], dst.data(), &size, 0, 3), 0);
    EXPECT_EQ(size, int(s[0].frames[3].size));
    size = int(dst.size());
    EXPECT_EQ(HFB_ReadData(o.handles[0], dst.data(), &size, 0, 9), HFB_READ_END);
    // The read-ahead goes on from where it was after the source moved.
    uint8_t* data;
    EXPECT_EQ(HFB_GetNextFrame(o.handles[0], &data, &size, 2, 0), -1);
    // The direct reads above moved the source but consumed nothing, so the drain still has to
    // deliver every frame from the first on.
    avi_test_expect_frames(avi_test_drain(o, 1 << 14), s);
}

TEST(HfbKeyIndex, EveryFieldWidthFindsItsKeyFramesAndReadsFrameByFrame)
{
    for (uint8_t width = 1; width <= 4; width++) {
        SCOPED_TRACE(int(width));
        std::vector<avi_mux_stream> s = avi_test_streams(12, 3, 4, 6, 5);
        s[1].scale = 4096; // slow blocks, so that some lie after key frame 4
        avi_mux_options o;
        o.index = AVI_MUX_KIDX;
        o.kidx_widths[0] = o.kidx_widths[1] = o.kidx_widths[2] = width;
        o.kidx_time_unit = 40;
        std::vector<uint8_t> bytes = avi_test_mux(o, s);
        // Stops here if the muxer produced nothing for this field width, before the failure could
        // look like one of the parser.
        ASSERT_FALSE(bytes.empty());
        avi_test_file f(bytes);
        // 32 bytes is a size the buffer accepts, whereas 31 is refused, as ErrorTextsOfTheCodes
        // checks.
        opened a(f.c_str(), 32);
        ASSERT_NE(a.file, nullptr);
        EXPECT_EQ(a.file->index_kind, HFB_INDEX_KEY_INDEXED);
        // This form of index yields no entry per chunk, only the key table with frames 0, 4 and 8.
        // Other frames have to be found by reading on from a key frame.
        EXPECT_EQ(a.buffer->index_count, 0);
        ASSERT_EQ(a.buffer->key_table.size(), 3u);
        EXPECT_EQ(HFB_FindKeyFrame(a.handles[0], 6), 4);
        EXPECT_EQ(HFB_PeekFrameWord(a.buffer, 8), int64_t(s[0].frames[8].size));
        std::vector<uint8_t> dst(64);
        int size = int(dst.size());
        ASSERT_GE(HFB_ReadDataBlocking(a.handles[0], dst.data(), &size, 0, 8), 0);
        EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + size),
                  avi_mux_frame_bytes(s[0], 0, 8));
        // Sequential reading from key frame 4, each stream by itself.
        ASSERT_EQ(HFB_Seek(a.buffer, a.file, 4, 0), 0);
        double ms = -1;
        EXPECT_EQ(HFB_GetIndexTime(a.file, &ms), 0);
        // Key frame 4 at 40 ms per time unit gives 160 ms.
        EXPECT_DOUBLE_EQ(ms, 160.0);
        EXPECT_EQ(HFB_GetFrameTime(a.handles[0], -1), 4);
        for (int frame = 4; frame < 12; frame++) {
            size = int(dst.size());
            // The last two arguments choose the frame: 0 with a number reads that frame, as above,
            // and 1 with 0 reads the one after the last read.
            ASSERT_GE(HFB_ReadDataBlocking(a.handles[0], dst.data(), &size, 1, 0), 0);
            EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + size),
                      avi_mux_frame_bytes(s[0], 0, frame));
        }
        size = int(dst.size());
        EXPECT_EQ(HFB_ReadDataBlocking(a.handles[0], dst.data(), &size, 1, 0), HFB_READ_END);
        int blocks = 0;
        for (;;) {
            size = int(dst.size());
            int r = HFB_ReadDataBlocking(a.handles[1], dst.data(), &size, 1, 0);
            if (r < 0) {
                EXPECT_EQ(r, HFB_READ_END) << "after " << blocks;
                break;
            }
            blocks++;
        }
        // Where the audio starts after the seek depends on block times, so only bounds are
        // checked: at least one block is left, and no more than the 6 in the file.
        EXPECT_GT(blocks, 0);
        EXPECT_LE(blocks, 6);
    }
}

TEST(HfbParser, ErrorTextsOfTheCodes)
{
    HfbBuffer* b = HFB_CreateBuffer(1024, 0);
    ASSERT_NE(b, nullptr);
    struct {
        int code;
        const char* text;
    } cases[] = {{-5, "Error parsing file"},     {-6, "Error loading index"},
                 {-18, "Error file not found "}, {-22, "Error opening file"},
                 {-12, "Error with WSAStartup"}, {-21, "Error Connection timed out"}};
    for (auto c : cases) {
        b->error_code = c.code;
        int code = 0;
        char text[64];
        EXPECT_EQ(HFB_GetLastErrorText(b, &code, text, sizeof text), 0);
        EXPECT_EQ(code, c.code);
        EXPECT_STREQ(text, c.text);
    }
    char small[6];
    b->error_code = -5;
    EXPECT_EQ(HFB_GetLastErrorText(b, nullptr, small, sizeof small), 0);
    // Six bytes hold five characters and the terminator, so the text is cut to "Error" and the
    // call still succeeds. The code pointer may be null.
    EXPECT_STREQ(small, "Error");
    b->error_code = -1;
    // A code without a text is answered with 1 instead of 0.
    EXPECT_EQ(HFB_GetLastErrorText(b, nullptr, small, sizeof small), 1);
    HFB_DestroyBuffer(b);
    EXPECT_EQ(HFB_CreateBuffer(31, 0), nullptr);
}

TEST(HfbParser, MissingFileAndWrongFormFail)
{
    HfbBuffer* b = HFB_CreateBuffer(1 << 16, 0);
    EXPECT_EQ(HFB_OpenFile("/nonexistent/dir/clip.avi", b, nullptr), nullptr);
    // A file that cannot be opened leaves -1 in the buffer, distinct from the parsing code below.
    EXPECT_EQ(b->error_code, -1);
    std::vector<uint8_t> bytes = avi_test_mux({}, avi_test_streams(2, 10, 1, 0));
    // The form type follows the 4-byte RIFF id and the 4-byte size, so offset 8 turns the file
    // into another kind of RIFF. The same buffer serves both failed opens.
    std::memcpy(&bytes[8], "WAVE", 4);
    avi_test_file f(bytes);
    EXPECT_EQ(HFB_OpenFile(f.c_str(), b, nullptr), nullptr);
    EXPECT_EQ(b->error_code, HFB_ERR_PARSING_FILE);
    HFB_DestroyBuffer(b);
}

} // namespace
