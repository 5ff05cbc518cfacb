// The file reader through its descriptor's slots, with real stream buffers, on muxer files.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "stream_plugin/avi_reader/avi_reader.h"
#include "tests/avi_source/avi_test_files.h"
#include "zel_util/zel_mem.h"

namespace {

// One callback report without its text. The equality operator lets a whole sequence of reports be
// compared with a literal list in one check, so a missing, extra or reordered report fails the
// test.
struct avir_event {
    int reason, rv, flags;
    bool operator==(const avir_event& o) const
    {
        return reason == o.reason && rv == o.rv && flags == o.flags;
    }
};

// The context must point to a vector of avir_event, since the cast is unchecked. The info text is
// dropped here; avir_text_cb further down keeps it for the tests that compare wording.
void avir_test_cb(void* ctx, int reason, int rv, int flags, const char*)
{
    static_cast<std::vector<avir_event>*>(ctx)->push_back({reason, rv, flags});
}

// An owned copy of one stream buffer entry: info and ts come out of the entry header in its meta
// data, and data is copied so that it stays valid after the entry has left the buffer.
struct avir_entry {
    uint8_t info;
    int64_t ts;
    std::vector<uint8_t> data;
};

// Opens a file on construction and closes it on destruction, so a test that stops at a failed
// assertion still closes its instance. The address of events is handed to the reader as callback
// context, so an object of this type has to stay where it was built.
struct reader {
    const ov_stream_plugin* d = aviReader_get_plugin();
    AviReader* r = nullptr;
    std::vector<avir_event> events;
    // Kept instead of asserted, because a constructor cannot use the fatal gtest assertions and
    // some tests expect the open to fail.
    int open_rv;
    reader(const std::string& path, const char* options = "", const char* prefix = "file://")
    {
        // Runs in the body, after d, r and events have been initialised, because the open may
        // report into events before it returns. That report is the OPEN_CB entry the tests find
        // first in the list.
        open_rv = d->open((prefix + path).c_str(), options, avir_test_cb, &events, 0,
                          reinterpret_cast<void**>(&r));
    }
    ~reader()
    {
        // After a failed open r is null and there is nothing to close. The null callback keeps the
        // close from reporting into events.
        if (r) d->close(r, nullptr, nullptr);
    }
    int buffers() { return zel_buffer_num_buffers(r->out_buffers); }
    // Every complete entry of stream buffer b, removed.
    std::vector<avir_entry> take(int b)
    {
        std::vector<avir_entry> out;
        zel_buffer_entry e;
        // A result of 0 means that an entry was at the front. The bytes are copied before
        // zel_buffer_rfe removes that entry, and the removal is what lets the loop advance to the
        // next one.
        while (zel_buffer_read_front(r->out_buffers, b, &e) == 0) {
            avir_entry x;
            read_entry_header(e.meta_data, &x.info, &x.ts, nullptr);
            x.data.assign(e.data, e.data + e.size);
            out.push_back(x);
            zel_buffer_rfe(r->out_buffers, b);
        }
        return out;
    }
    // Looks through the whole history, so the answer stays true after the first BUFFERING_CB until
    // a test clears events, even if a later play buffers again. The result code of the report is
    // not looked at.
    bool buffered() const
    {
        for (const avir_event& e : events)
            if (e.reason == BUFFERING_CB) return true;
        return false;
    }
    // Updates until the end, draining the buffers like a player once buffering is complete.
    // Answers the last update's result.
    int run(std::map<int, std::vector<avir_entry>>* got, int max_turns = 20000,
            bool drain_always = false)
    {
        // OV_BUFFER_FULL does not end the loop: the updates go on, and that code is returned only
        // if the last turn allowed still gives it. Any other negative result ends the run at once.
        // When max_turns runs out the caller gets a result other than OV_DONE, so a reader that
        // hangs fails its test instead of blocking it.
        int rv = 0;
        for (int turn = 0; turn < max_turns; turn++) {
            rv = d->update(r);
            if (rv < 0 && rv != OV_BUFFER_FULL) return rv;
            // Before buffering completes nothing is taken out, so that the stream buffers can fill
            // up to their targets. Tests with very small buffers pass drain_always, since theirs
            // may be full long before a target is met. The check for OV_DONE collects what is left
            // at the end.
            if (drain_always || buffered() || rv == OV_DONE)
                for (int b = 0; b < buffers(); b++)
                    for (avir_entry& e : take(b)) (*got)[b].push_back(std::move(e));
            if (rv == OV_DONE) return rv;
        }
        return rv;
    }
};

// Drops the timestamp and end markers. Discontinuity entries stay, because the first frame after a
// delay carries that info value together with its data; filtering on 0 alone would lose that frame
// from the count.
std::vector<avir_entry> avir_media(const std::vector<avir_entry>& v)
{
    std::vector<avir_entry> m;
    for (const avir_entry& e : v)
        if (e.info == 0 || e.info == OV_ENTRY_DISCONTINUITY) m.push_back(e);
    return m;
}

// Checks the media entries of stream s against the muxer's frames from frame `first`.
void avir_expect_stream(const std::vector<avir_entry>& entries, const avi_mux_stream& s, int stream,
                        int first)
{
    // The fatal assertions below leave only this helper, not the calling test, so the caller
    // continues with its next statement after a failure here.
    std::vector<avir_entry> m = avir_media(entries);
    ASSERT_EQ(m.size(), s.frames.size() - size_t(first)) << "stream " << stream;
    // Timestamps are in ticks of 90 kHz. For frame 10 at 25 frames per second this gives 10 / 25 *
    // 90000 = 36000.
    int64_t ts = int64_t(first / (double(s.rate) / s.scale) * 90000);
    for (size_t i = 0; i < m.size(); i++) {
        int f = first + int(i);
        EXPECT_EQ(m[i].ts, ts) << "stream " << stream << " frame " << f;
        ASSERT_FALSE(m[i].data.empty());
        // The reader puts one byte in front of the frame: 1 for a key frame, 0 for others. The
        // frame's own bytes start at index 1, which is why the comparison below skips the first
        // one.
        EXPECT_EQ(m[i].data[0], s.frames[size_t(f)].key ? 1 : 0) << "frame " << f;
        EXPECT_EQ(std::vector<uint8_t>(m[i].data.begin() + 1, m[i].data.end()),
                  avi_mux_frame_bytes(s, stream, f))
            << "stream " << stream << " frame " << f;
        // With a fixed sample size a chunk lasts as long as the samples in it, so 3200 bytes in
        // samples of 4 count as 800 units. With sample size 0 the whole chunk is one unit.
        uint32_t units = s.sample_size ? s.frames[size_t(f)].size / s.sample_size : 1;
        // The duration is cut to whole ticks per frame and then summed, which is how the reader's
        // times advance. An audio block of 1024 samples at 44100 Hz lasts 2089.8 ticks and adds
        // 2089, so the third block is expected at 4178 and not at 4179. Computing the time from
        // the frame number would not match.
        ts += int64_t(units / (double(s.rate) / s.scale) * 90000);
    }
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().info, OV_ENTRY_EOF);
}

// Builds a play request with both range and scale marked as set. An end of -1 leaves the range
// open, and a negative scale goes with rewinding.
playinfo avir_range(double start, double end = -1.0, int scale = 1)
{
    playinfo p = {};
    p.sdata.range_set = 1;
    p.sdata.scale_set = 1;
    p.sdata.scale = scale;
    p.sdata.start = start;
    p.sdata.end = end;
    return p;
}

// The standard clip of these tests. Key frames stand at every fifth video frame, so the last one
// is frame 25 of 30; several expected start positions depend on that.
std::vector<avi_mux_stream> avir_clip()
{
    return avi_test_streams(30, 700, 5, 40);
}

TEST(AviReaderOpen, DataFormatAndClipInfoTexts)
{
    std::vector<avi_mux_stream> s = avir_clip();
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path());
    ASSERT_EQ(rd.open_rv, 0);
    EXPECT_EQ(rd.events, (std::vector<avir_event>{{OPEN_CB, 0, 0}}));
    EXPECT_EQ(rd.buffers(), 2);
    char* df = rd.d->get_data_format(rd.r);
    ASSERT_NE(df, nullptr);
    // The two streams are joined by '&'. The extra field gives a byte count and then the bytes in
    // decimal, so "3 1 2 3" is three bytes. The average rate is the block of 417 bytes times 44100
    // / 1024 blocks per second, 17958.7, cut to 17958.
    std::string expected =
        "cf=OVRTP|media=video,type=MQ62,size=40,w=320,h=240,planes=1,bitCount=24,compression=" +
        std::to_string(avi_mux_fourcc("MQ62")) +
        ",sizeImage=115200,xPelsPerMeter=0,yPelsPerMeter=0,clrUsed=0,clrImportant=0,"
        "framerate=25.000,length=30,&cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,avg_bps=17958,"
        "balgn=417,bits_ps=0,extra=3 1 2 3,framerate=43.066406,length=40,";
    EXPECT_EQ(std::string(df), expected);
    zel_free(df);

    // The range ends with the longer stream: 30 video frames at 25 per second give 1.2 s, while
    // the 40 audio blocks end at about 0.93 s.
    const char* clip =
        "media=clipinfo,range_start=0.000000,range_end=1.200000&media=video,type=MQ62,w=320,h=240,"
        "rate=25,scale=1&media=audio,type=1280,nc=2,sr=44100,bits_ps=0";
    char text[512];
    // With a size of 0 the call succeeds and answers the room needed, terminator included, so a
    // host can ask first and then allocate.
    int size = 0;
    ASSERT_EQ(rd.d->get_param(rd.r, "clip-info", text, &size), 0);
    EXPECT_EQ(size, int(std::strlen(clip)) + 1);
    size = sizeof text;
    ASSERT_EQ(rd.d->get_param(rd.r, "clip-info", text, &size), 0);
    EXPECT_STREQ(text, clip);
    EXPECT_EQ(size, int(std::strlen(clip)) + 1);
    // A buffer that is too short gets a cut text that is still terminated: 20 bytes hold 19
    // characters and the zero, and size then reports the 20 bytes used.
    size = 20;
    ASSERT_EQ(rd.d->get_param(rd.r, "clip-info", text, &size), 0);
    EXPECT_EQ(std::string(text), std::string(clip, 19));
    EXPECT_EQ(size, 20);

    double v = -5;
    size = 8;
    ASSERT_EQ(rd.d->get_param(rd.r, "end-range", &v, &size), 0);
    EXPECT_DOUBLE_EQ(v, 1.2);
    // The range values are doubles, so a size of 4 is refused rather than filled with part of a
    // value.
    size = 4;
    EXPECT_EQ(rd.d->get_param(rd.r, "start-range", &v, &size), OV_INVALID_PARAMS);
    EXPECT_EQ(rd.d->get_param(rd.r, "bandwidth", &v, &size), OV_INVALID_PARAMS);
    EXPECT_EQ(rd.d->get_param(rd.r, "clip-info", nullptr, &size), OV_INVALID_PARAMS);
}

TEST(AviReaderOpen, BufferSizesOutsideTheirBoundsAreRefusedWhereverTheyStand)
{
    avi_test_file f(avi_test_mux({}, avi_test_streams(10, 300, 5, 10)));
    // Opened without options to learn the stream buffer sizes chosen for this file. The rows whose
    // options are refused must end up with these same sizes.
    reader plain(f.path());
    ASSERT_EQ(plain.open_rv, 0);
    const uint32_t video = plain.r->streams[0].buf_bytes, audio = plain.r->streams[1].buf_bytes;
    // The core appends a URL's options behind the option text: a later size that is out of
    // bounds must not replace a good one.
    struct row {
        // The option text followed by the sizes expected after the open. The rows probe both
        // edges: 1023 is refused and 1024 taken, 67108864 is taken and 67108865 refused. Text that
        // is not a number and negative values leave the earlier size in place.
        const char* options;
        uint32_t video, audio, hfb;
    } rows[] = {
        {"vid_buf_size=40000&aud_buf_size=30000&vid_buf_size=-5&aud_buf_size=2000000000", 40000,
         30000, AVIR_DEFAULT_HFB_SIZE},
        {"vid_buf_size=1023&aud_buf_size=abc&hfb_buf_size=-1", video, audio, AVIR_DEFAULT_HFB_SIZE},
        {"vid_buf_size=1024&aud_buf_size=67108864&hfb_buf_size=67108865", 1024, 67108864,
         AVIR_DEFAULT_HFB_SIZE},
        {"hfb_buf_size=65536", video, audio, 65536},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.options);
        reader rd(f.path(), w.options);
        ASSERT_EQ(rd.open_rv, 0);
        EXPECT_EQ(rd.r->streams[0].buf_bytes, w.video);
        EXPECT_EQ(rd.r->streams[1].buf_bytes, w.audio);
        EXPECT_EQ(rd.r->m_hfbBuffSize, w.hfb);
    }
}

TEST(AviReaderOpen, DescriptionVariants)
{
    struct {
        const char* name;
        // Changes the clip or the muxer options before the file is written, so each case states
        // just its difference from avir_clip.
        std::function<void(std::vector<avi_mux_stream>&, avi_mux_options&)> make;
        const char* options;
        int buffers;
        const char* starts;   // the data format begins so
        const char* contains; // and holds this
    } cases[] = {
        {"uncompressed video",
         [](std::vector<avi_mux_stream>& s, avi_mux_options&) { s[0].fourcc = 0; }, "", 2,
         "cf=OVRTP|media=video,type=,size=40,", ",compression=0,"},
        {"no audio option", [](std::vector<avi_mux_stream>&, avi_mux_options&) {}, "noaudio=1", 1,
         "cf=OVRTP|media=video,type=MQ62,", ",length=30,"},
        {"video only", [](std::vector<avi_mux_stream>& s, avi_mux_options&) { s.pop_back(); }, "",
         1, "cf=OVRTP|media=video,type=MQ62,", ",length=30,"},
        {"key header",
         [](std::vector<avi_mux_stream>&, avi_mux_options& o) {
             o.key_header_id = "DRMX";
             // The first four bytes become the fourcc KEY1 in the format text. The extra field
             // still lists all six bytes, those four included: 75 69 89 49 are the codes of K, E,
             // Y and 1.
             o.key_header = {'K', 'E', 'Y', '1', 200, 7};
         },
         "", 2, "cf=ENCRYPTED,fourcc=KEY1,extra=6 75 69 89 49 200 7|cf=OVRTP|media=video,",
         "&cf=ENCRYPTED,fourcc=KEY1,extra=6 75 69 89 49 200 7|cf=OVRTP|media=audio,"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<avi_mux_stream> s = avir_clip();
        avi_mux_options o;
        c.make(s, o);
        avi_test_file f(avi_test_mux(o, s));
        reader rd(f.path(), c.options);
        ASSERT_EQ(rd.open_rv, 0);
        EXPECT_EQ(rd.buffers(), c.buffers);
        char* df = rd.d->get_data_format(rd.r);
        ASSERT_NE(df, nullptr);
        std::string text(df);
        zel_free(df);
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        EXPECT_NE(text.find(c.contains), std::string::npos) << text;
        // The separator stands between streams, so it must be present with two buffers and absent
        // with one. This catches a stray '&' left behind when the audio is missing.
        EXPECT_EQ(text.find('&') == std::string::npos, c.buffers == 1) << text;
    }
}

TEST(AviReaderOpen, FailuresAreReportedThroughTheCallback)
{
    struct {
        const char* name;
        std::string url;
        int rv;
    } cases[] = {
        {"missing file", "file:///nonexistent/dir/clip.avi", OV_NOT_FOUND},
        {"not a container", "", -1},
    };
    std::vector<uint8_t> junk(100, 'x');
    avi_test_file bad(junk);
    // Filled in here because the path is known only once the file exists. The object bad lives
    // until the test ends, so the path stays usable throughout the loop.
    cases[1].url = "file://" + bad.path();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<avir_event> events;
        // Starts with a value that is not null, so the check below proves that a failed open
        // writes null itself instead of leaving the caller's pointer untouched.
        void* inst = reinterpret_cast<void*>(1);
        EXPECT_EQ(aviReader_open(c.url.c_str(), "", avir_test_cb, &events, 0, &inst), c.rv);
        EXPECT_EQ(inst, nullptr);
        EXPECT_EQ(events, (std::vector<avir_event>{{OPEN_CB, c.rv, 0}}));
    }
    std::vector<avir_event> events;
    // Even with no URL and no place for the instance, the failure is still reported through the
    // callback as well as returned.
    EXPECT_EQ(aviReader_open(nullptr, "", avir_test_cb, &events, 0, nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(events, (std::vector<avir_event>{{OPEN_CB, OV_INVALID_PARAMS, 0}}));
    EXPECT_EQ(aviReader_update(nullptr), OV_INVALID_PARAMS);
    EXPECT_EQ(aviReader_get_data_format(nullptr), nullptr);
}

TEST(AviReaderUrl, FileUrlsPercentEscapesAndQuotes)
{
    std::vector<avi_mux_stream> s = avi_test_streams(3, 50, 1, 0);
    // The file name holds a blank and a percent sign, the two characters escaped below. All three
    // ways of writing the URL must lead back to this exact path.
    avi_test_file f(avi_test_mux({}, s), "a b%c");
    std::string escaped;
    for (char c : f.path()) {
        if (c == ' ')
            escaped += "%20";
        else if (c == '%')
            escaped += "%25";
        else
            escaped += c;
    }
    for (std::string url : {"file://" + escaped, "\"file://" + f.path() + "\"", f.path()}) {
        SCOPED_TRACE(url);
        // The empty prefix passes the URL through unchanged, since each form brings its own scheme
        // or quotes, or deliberately has none.
        reader rd(url, "", "");
        EXPECT_EQ(rd.open_rv, 0);
        if (rd.r) {
            EXPECT_STREQ(rd.r->m_pFilename, f.path().c_str());
        }
    }
}

TEST(AviReaderPlay, PlaysEveryFrameWithTimestampsKeyFlagsAndEnd)
{
    std::vector<avi_mux_stream> s = avir_clip();
    // The same clip must play identically whichever index layout the muxer wrote, so all the
    // expectations in the loop are independent of the kind.
    for (avi_mux_index_kind kind : {AVI_MUX_IDX1_AFTER, AVI_MUX_IDX1_BEFORE, AVI_MUX_OPENDML}) {
        SCOPED_TRACE(kind);
        avi_mux_options o;
        o.index = kind;
        avi_test_file f(avi_test_mux(o, s));
        reader rd(f.path());
        ASSERT_EQ(rd.open_rv, 0);
        ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
        // A first play reports no CB_CLEAR_DATA, as there is no earlier data for the host to drop.
        // A play after a stop does carry that flag.
        EXPECT_EQ(rd.events, (std::vector<avir_event>{
                                 {OPEN_CB, 0, 0}, {INFO_CB, 0, CB_PROGRESS}, {PLAY_CB, 0, 0}}));
        std::map<int, std::vector<avir_entry>> got;
        ASSERT_EQ(rd.run(&got), OV_DONE);
        EXPECT_TRUE(rd.buffered());
        for (int b = 0; b < 2; b++) {
            ASSERT_FALSE(got[b].empty());
            EXPECT_EQ(got[b].front().info, OV_ENTRY_TIMESTAMP);
            EXPECT_EQ(got[b].front().ts, 0);
            avir_expect_stream(got[b], s[size_t(b)], b, 0);
            const AviStream& a = rd.r->streams[b];
            // The end marker's time comes from the stream's length, not from the summed frame
            // times. For the audio, 40 blocks give about 83591 ticks, while 40 steps of 2089 add
            // up to 83560, so the marker lies slightly after the last block's computed end.
            EXPECT_EQ(got[b].back().ts, int64_t(a.length * a.frame_time * 90000));
        }
        // Updating past the end is allowed and repeats OV_DONE.
        EXPECT_EQ(rd.d->update(rd.r), OV_DONE);
    }
}

TEST(AviReaderPlay, BufferingEndsWhenTheTargetsAreMet)
{
    std::vector<avi_mux_stream> s = avi_test_streams(200, 500, 10, 300);
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path(), "vid_buf_milli=1000&aud_buf_milli=200");
    ASSERT_EQ(rd.open_rv, 0);
    EXPECT_EQ(rd.r->streams[0].buf_ms, 1000u);
    EXPECT_EQ(rd.r->streams[1].buf_ms, 200u);
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    int turns = 0;
    // Nothing is taken out of the buffers in this loop, so the fill level can rise to its target.
    // The turn limit ends the loop if buffering is never reported.
    while (!rd.buffered() && turns < 1000) {
        ASSERT_GE(rd.d->update(rd.r), 0);
        turns++;
    }
    ASSERT_TRUE(rd.buffered());
    EXPECT_EQ(rd.r->state, AVIR_PLAYING);
    // Read ahead plus held reaches the video target of one second.
    int held = zel_buffer_entry_count(rd.r->out_buffers, 0);
    int ahead = HFB_GetFramesBuffered(rd.r->stream_handles[0]);
    EXPECT_GE(held, 8);
    // Two of the held entries are timestamp markers and not frames, hence the subtraction. A frame
    // lasts 40 ms and the check allows for one frame less than the target, so at least 24 frames
    // must be held or read ahead.
    EXPECT_GE((held - 2 + ahead) * 40, 1000 - 40);
}

// The progress while buffering: "(N%)" of the least-filled stream, reported when it changes,
// from 0 at the play up to the end of buffering; a resume tells what is still held.
TEST(AviReaderPlay, BufferingReportsItsPercentage)
{
    // Collects the progress texts, which avir_test_cb would drop. A missing text is stored as
    // "(null)" because a std::string must not be built from a null pointer; the format check below
    // then rejects it.
    struct progress {
        std::vector<std::string> texts;
        bool buffered = false;
        static void cb(void* ctx, int reason, int, int flags, const char* info)
        {
            progress* p = static_cast<progress*>(ctx);
            if (reason == INFO_CB && flags == CB_PROGRESS)
                p->texts.push_back(info ? info : "(null)");
            if (reason == BUFFERING_CB) p->buffered = true;
        }
    };
    std::vector<avi_mux_stream> s = avi_test_streams(200, 500, 10, 300);
    avi_test_file f(avi_test_mux({}, s));
    progress pr;
    void* inst = nullptr;
    // Opened directly and not through the reader helper, since that helper passes its own callback
    // to the open. The instance therefore has to be closed by hand at the end of the test.
    ASSERT_EQ(aviReader_open(("file://" + f.path()).c_str(), "vid_buf_milli=1000&aud_buf_milli=200",
                             progress::cb, &pr, 0, &inst),
              0);
    AviReader* r = static_cast<AviReader*>(inst);
    const ov_stream_plugin* d = aviReader_get_plugin();
    ASSERT_EQ(d->play(r, nullptr, progress::cb, &pr), 0);
    ASSERT_EQ(pr.texts, std::vector<std::string>{"(0%)"});
    for (int turn = 0; turn < 1000 && !pr.buffered; turn++) ASSERT_GE(d->update(r), 0);
    ASSERT_TRUE(pr.buffered);
    ASSERT_GE(pr.texts.size(), 2u);
    for (size_t i = 0; i < pr.texts.size(); i++) {
        SCOPED_TRACE(pr.texts[i]);
        int percent = -1;
        char rest = 0;
        // The second conversion succeeds only if a character follows the closing bracket, which
        // would raise the result to 2. A result of 1 therefore also means that no text trails the
        // percentage.
        ASSERT_EQ(std::sscanf(pr.texts[i].c_str(), "(%d%%)%c", &percent, &rest), 1);
        // 100 is excluded because the end of buffering is told by BUFFERING_CB and not by a last
        // progress text.
        EXPECT_TRUE(percent >= 0 && percent < 100);
        if (i > 0) {
            EXPECT_NE(pr.texts[i], pr.texts[i - 1]);
        }
    }
    // Nothing was drained since buffering ended, so the resume finds the streams still full and
    // reports 100 at once.
    ASSERT_EQ(d->pause(r, progress::cb, &pr), 0);
    pr.texts.clear();
    ASSERT_EQ(d->play(r, nullptr, progress::cb, &pr), 0);
    EXPECT_EQ(pr.texts, std::vector<std::string>{"(100%)"});
    d->close(r, nullptr, nullptr);
}

TEST(AviReaderPlay, RangeStopPauseAndResume)
{
    std::vector<avi_mux_stream> s = avir_clip();
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path());
    ASSERT_EQ(rd.open_rv, 0);
    // A range from 0.5 s starts at the key frame before it (frame 10, at 0.4 s).
    playinfo p = avir_range(0.5);
    ASSERT_EQ(rd.d->play(rd.r, &p, avir_test_cb, &rd.events), 0);
    EXPECT_EQ(rd.events.back(), (avir_event{PLAY_CB, 0, 0}));
    // The parameter answers where the play really begins. The 0.5 s asked for falls in frame 12,
    // the key frame at or before it is 10, and 10 / 25 is 0.4 s.
    double start = 0;
    int size = 8;
    rd.d->get_param(rd.r, "start-range", &start, &size);
    EXPECT_DOUBLE_EQ(start, 0.4);
    for (int i = 0; i < 5; i++) rd.d->update(rd.r);
    rd.take(1);
    std::vector<avir_entry> v = avir_media(rd.take(0));
    ASSERT_FALSE(v.empty());
    // Video waits for the audio that starts before it: block 17 at 394.7 ms against frame 10 at 400 ms.
    double delay_ms = 400.0 - 17 * 1024 * 1000.0 / 44100;
    EXPECT_EQ(v.front().ts, int64_t(10 / 25.0 * 90000) + int64_t(90000 * delay_ms * 0.001));
    EXPECT_EQ(v.front().data[0], 1);
    EXPECT_EQ(std::vector<uint8_t>(v.front().data.begin() + 1, v.front().data.end()),
              avi_mux_frame_bytes(s[0], 0, 10));

    // Pause, then a plain resume keeps the position and clears nothing.
    ASSERT_EQ(rd.d->pause(rd.r, avir_test_cb, &rd.events), 0);
    EXPECT_EQ(rd.r->state, AVIR_PAUSED);
    // Remembers how many reports there are so far, so that just those of the resume are compared.
    size_t mark = rd.events.size();
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    EXPECT_EQ(std::vector<avir_event>(rd.events.begin() + long(mark), rd.events.end()),
              (std::vector<avir_event>{{INFO_CB, 0, CB_PROGRESS}, {PLAY_CB, 0, 0}}));
    rd.d->update(rd.r);
    std::vector<avir_entry> more = avir_media(rd.take(0));
    ASSERT_FALSE(more.empty());
    // The entries taken before the pause are gone from the buffer, so a first time later than the
    // last one seen shows that the resume went on and did not replay anything.
    EXPECT_GT(more.front().ts, v.back().ts);

    // Stop, then play without a range starts again at 0 and reports the cleared data.
    ASSERT_EQ(rd.d->stop(rd.r, avir_test_cb, &rd.events), 0);
    EXPECT_EQ(rd.events.back(), (avir_event{STOP_CB, 0, 0}));
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    EXPECT_EQ(rd.events.back(), (avir_event{PLAY_CB, 0, CB_CLEAR_DATA}));
    std::map<int, std::vector<avir_entry>> got;
    ASSERT_EQ(rd.run(&got), OV_DONE);
    avir_expect_stream(got[0], s[0], 0, 0);
    avir_expect_stream(got[1], s[1], 1, 0);
}

TEST(AviReaderPlay, SeekBeyondTheEndStartsAtTheLastKeyFrame)
{
    std::vector<avi_mux_stream> s = avi_test_streams(30, 700, 5, 0);
    // Thirty frames with a key frame at every fifth. Frame 25 is the last place where decoding can
    // start, so five frames are left to play whatever the start asked for.
    avi_test_file f(avi_test_mux({}, s));
    // Starts far past any frame number an int holds, as a host may ask.
    for (double start : {50.0, 1e12, 1e300, HUGE_VAL}) {
        SCOPED_TRACE(start);
        reader rd(f.path());
        playinfo p = avir_range(start);
        ASSERT_EQ(rd.d->play(rd.r, &p, avir_test_cb, &rd.events), 0);
        std::map<int, std::vector<avir_entry>> got;
        ASSERT_EQ(rd.run(&got), OV_DONE);
        avir_expect_stream(got[0], s[0], 0, 25);
    }
}

TEST(AviReaderPlay, StartTimeOptionIsUsedOnceAndWritesNoMarkers)
{
    std::vector<avi_mux_stream> s = avi_test_streams(100, 300, 10, 0); // 4 s at 25 fps
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path(), "avir_start_time=3");
    ASSERT_EQ(rd.open_rv, 0);
    // Elsewhere the open itself leaves a timestamp marker in the stream buffer. With a start time
    // set the buffer must be empty until the first play.
    EXPECT_TRUE(rd.take(0).empty());
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    rd.d->update(rd.r);
    std::vector<avir_entry> v = avir_media(rd.take(0));
    ASSERT_FALSE(v.empty());
    // 3 s is frame 75, and with a key frame at every tenth frame the start falls back to 70, which
    // is 252000 ticks.
    EXPECT_EQ(v.front().ts, int64_t(70 / 25.0 * 90000)); // key frame 70 (2.8 s)
    // Stop and play must also work without a callback. The option was used up by the first play,
    // so this one starts at 0.
    ASSERT_EQ(rd.d->stop(rd.r, nullptr, nullptr), 0);
    ASSERT_EQ(rd.d->play(rd.r, nullptr, nullptr, nullptr), 0);
    rd.d->update(rd.r);
    v = avir_media(rd.take(0));
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front().ts, 0);
}

TEST(AviReaderPlay, StartTimeOutsideItsRangeIsRefusedAndTheDefaultKept)
{
    std::vector<avi_mux_stream> s = avi_test_streams(100, 300, 10, 0); // 4 s at 25 fps
    avi_test_file f(avi_test_mux({}, s));
    struct {
        const char* options;
        uint32_t kept;
    } cases[] = {
        {"avir_start_time=-1", 0},
        {"avir_start_time=4294967296", 0},
        {"avir_start_time=3s", 0},
        {"avir_start_time=", 0},
        {"avir_start_time=3&avir_start_time=-1", 3},
        {"avir_start_time=4294967295", 4294967295u}, // the last second a start can name
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.options);
        reader rd(f.path(), c.options);
        ASSERT_EQ(rd.open_rv, 0);
        EXPECT_EQ(rd.r->m_param_start_time, c.kept);
        ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
        rd.d->update(rd.r);
        std::vector<avir_entry> v = avir_media(rd.take(0));
        ASSERT_FALSE(v.empty());
        // 0, the key frame at or before 3 s (70), or the last key frame (90).
        const int64_t want = c.kept == 0   ? 0
                             : c.kept == 3 ? int64_t(70 / 25.0 * 90000)
                                           : int64_t(90 / 25.0 * 90000);
        EXPECT_EQ(v.front().ts, want);
    }
    // Other numeric options take the same values.
    reader rd(f.path(), "vid_buf_milli=-5&aud_buf_milli=700&noaudio=-1");
    // A refused value leaves the field at 0, while the valid option between the two refused ones
    // still takes effect.
    EXPECT_EQ(rd.r->m_vidBuffMilli, 0u);
    EXPECT_EQ(rd.r->m_audBuffMilli, 700u);
    EXPECT_EQ(rd.r->m_noAudio, 0);
}

TEST(AviReaderPlay, AudioAfterVideoStartIsDelayedAndMarked)
{
    // Video starts at 0, audio at block 43 (about 1 s): the audio entries carry the delay.
    std::vector<avi_mux_stream> s = avir_clip();
    // Moves the audio's beginning 43 blocks later. At 1024 samples each that is 998.5 ms, so the
    // first block is expected with a delay of 89861 ticks.
    s[1].start = 43;
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path());
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    rd.d->update(rd.r);
    rd.d->update(rd.r);
    std::vector<avir_entry> a = rd.take(1);
    // The marker from open, the alignment marker, then the first block with the delay.
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[1].info, OV_ENTRY_TIMESTAMP);
    EXPECT_EQ(a[2].info, OV_ENTRY_DISCONTINUITY);
    double delay_ms = 43 * 1024 * 1000.0 / 44100;
    EXPECT_EQ(a[2].ts, int64_t(90000 * delay_ms * 0.001));
    // The delay is marked on the first block alone; the next one is an ordinary entry.
    EXPECT_EQ(a[3].info, 0);
}

TEST(AviReaderPlay, FullStreamBufferHoldsTheFrameAndLosesNothing)
{
    std::vector<avi_mux_stream> s = avi_test_streams(40, 900, 5, 0);
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path(), "vid_buf_size=4000");
    ASSERT_EQ(rd.open_rv, 0);
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    // Updates without taking anything out until the 4000 bytes are full. The frame already read
    // that no longer fits is then kept by the reader, which the pending field shows.
    for (int turn = 0; turn < 100 && !rd.r->streams[0].pending; turn++) rd.d->update(rd.r);
    EXPECT_EQ(rd.r->streams[0].pending, 1);
    std::map<int, std::vector<avir_entry>> got;
    // Draining from the first turn is needed here: otherwise run would wait for BUFFERING_CB while
    // the full buffer waits to be emptied.
    ASSERT_EQ(rd.run(&got, 20000, true), OV_DONE);
    avir_expect_stream(got[0], s[0], 0, 0);
}

TEST(AviReaderPlay, FrameLargerThanItsWholeStreamBufferIsDroppedNotHeldForEver)
{
    std::vector<avi_mux_stream> s = avi_test_streams(10, 300, 5, 0);
    // With 5000 bytes against a stream buffer of 3000 this frame cannot fit even when the buffer
    // is empty. Waiting for room would stall the stream, so it is skipped and nine of the ten
    // frames arrive.
    s[0].frames[4].size = 5000;
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path(), "vid_buf_size=3000");
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    std::map<int, std::vector<avir_entry>> got;
    ASSERT_EQ(rd.run(&got, 2000, true), OV_DONE);
    EXPECT_EQ(avir_media(got[0]).size(), 9u);
}

TEST(AviReaderRecovery, ReadAheadBufferTooSmallDoublesWhileBuffering)
{
    // A chunk larger than a sixteenth of 4 MiB cannot be read in one step.
    std::vector<avi_mux_stream> s = avi_test_streams(20, 2000, 5, 30);
    s[0].frames[7].size = 600000;
    s[0].suggested_buffer_size = 600000;
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path());
    ASSERT_EQ(rd.open_rv, 0);
    EXPECT_EQ(rd.r->m_hfbBuffSize, 0x400000u);
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    // Records each size the read-ahead buffer takes, beginning with the default, so the test sees
    // the steps of the growth and not just its result.
    std::vector<uint32_t> sizes = {rd.r->m_hfbBuffSize};
    std::map<int, std::vector<avir_entry>> got;
    int rv = 0;
    for (int turn = 0; turn < 5000 && rv != OV_DONE; turn++) {
        rv = rd.d->update(rd.r);
        ASSERT_GE(rv, 0);
        if (rd.r->m_hfbBuffSize != sizes.back()) {
            sizes.push_back(rd.r->m_hfbBuffSize);
            got.clear(); // the recovery starts again from the beginning
            EXPECT_EQ(rd.r->state, AVIR_BUFFERING);
        }
        if (rd.buffered() || rv == OV_DONE)
            for (int b = 0; b < 2; b++)
                for (avir_entry& e : rd.take(b)) got[b].push_back(std::move(e));
    }
    ASSERT_EQ(rv, OV_DONE);
    // A sixteenth of 4 MiB is 262144 bytes and of 8 MiB 524288, both less than the chunk of
    // 600000. A sixteenth of 16 MiB is 1048576, which holds it, so the size doubles twice and then
    // stays. The fill size checked next is that last sixteenth.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{0x400000u, 0x800000u, 0x1000000u}));
    EXPECT_EQ(rd.r->m_hfbFillSize, 0x100000u);
    avir_expect_stream(got[0], s[0], 0, 0);
    avir_expect_stream(got[1], s[1], 1, 0);
}

TEST(AviReaderRecovery, WhilePlayingTheUpdateAsksForARebuffer)
{
    std::vector<avi_mux_stream> s = avi_test_streams(30, 1000, 5, 0);
    s[0].frames[25].size = 100000;
    s[0].suggested_buffer_size = 100000;
    avi_test_file f(avi_test_mux({}, s));
    // One doubling makes the step (a sixteenth) hold the large chunk.
    reader rd(f.path(), "hfb_buf_size=1048576");
    ASSERT_EQ(rd.open_rv, 0);
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    int rv = 0;
    for (int turn = 0; turn < 1000 && rv != OV_BUFFER_FULL; turn++) {
        rv = rd.d->update(rd.r);
        ASSERT_GE(rv == OV_BUFFER_FULL ? 0 : rv, 0);
        // Emptying the video buffer once buffering is complete lets the play run on to the large
        // frame 25, so that the reader meets it in the playing state and not while buffering.
        if (rd.buffered()) {
            rd.take(0);
        }
    }
    ASSERT_EQ(rv, OV_BUFFER_FULL);
    // The state before the request was playing. In this case the reader does not restart by itself
    // as it does while buffering, but leaves the new play to the caller.
    EXPECT_EQ(rd.r->prev_state, AVIR_PLAYING);
    EXPECT_EQ(rd.r->m_hfbBuffSize, 2097152u);
    // The core's rebuffer: a play from where the stream stood.
    playinfo p = avir_range(double(rd.r->streams[0].next_ts) / 90000.0);
    ASSERT_EQ(rd.d->play(rd.r, &p, avir_test_cb, &rd.events), 0);
    EXPECT_EQ(rd.events.back(), (avir_event{PLAY_CB, 0, CB_CLEAR_DATA}));
    std::map<int, std::vector<avir_entry>> got;
    ASSERT_EQ(rd.run(&got, 5000, true), OV_DONE);
    avir_expect_stream(got[0], s[0], 0, 25);
}

TEST(AviReaderRecovery, NonInterleavedFileFailsOnlyWhenTheBufferStalls)
{
    std::vector<avi_mux_stream> s = avi_test_streams(20, 1000, 5, 30);
    avi_mux_options o;
    o.interleave = false;
    o.interleaved_flag = false;
    avi_test_file f(avi_test_mux(o, s));
    reader rd(f.path(), "hfb_buf_size=16384");
    ASSERT_EQ(rd.open_rv, 0);
    // The open accepts the file and merely notes the layout. The failure comes later, out of an
    // update, once the small read-ahead buffer can make no more progress.
    EXPECT_EQ(rd.r->interleaved_ok, 0);
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    std::map<int, std::vector<avir_entry>> got;
    EXPECT_EQ(rd.run(&got, 5000), -1);
}

TEST(AviReaderTrick, FastForwardAndRewindShowKeyFramesOnly)
{
    std::vector<avi_mux_stream> s = avi_test_streams(60, 400, 10, 80);
    avi_test_file f(avi_test_mux({}, s));
    struct {
        const char* name;
        int scale;
        double start, end;
        // The key frames expected, in the order of showing. The rewind begins at its range's end,
        // 2.0 s or frame 50, and works back to the range's start.
        std::vector<int> keys;
    } cases[] = {
        {"fast forward", 4, 0.0, -1.0, {0, 10, 20, 30, 40, 50}},
        {"rewind", -4, 0.0, 2.0, {50, 40, 30, 20, 10, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader rd(f.path());
        // Trick play needs a stream that is already playing, so a normal play is brought through
        // its buffering first. What it left in the buffers is then removed so that the entries
        // read later belong to the trick play.
        ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
        for (int turn = 0; turn < 1000 && !rd.buffered(); turn++) rd.d->update(rd.r);
        ASSERT_TRUE(rd.buffered());
        rd.take(0);
        rd.take(1);
        playinfo p = avir_range(c.start, c.end, c.scale);
        size_t mark = rd.events.size();
        int rv = c.scale > 0 ? rd.d->ff(rd.r, &p, avir_test_cb, &rd.events)
                             : rd.d->rw(rd.r, &p, avir_test_cb, &rd.events);
        ASSERT_EQ(rv, 0);
        // Buffering is reported complete within the call itself, right after the report of the
        // request, so the host need not wait for further updates.
        EXPECT_EQ(std::vector<avir_event>(rd.events.begin() + long(mark), rd.events.end()),
                  (std::vector<avir_event>{{c.scale > 0 ? FF_CB : RW_CB, 0, CB_CLEAR_DATA},
                                           {BUFFERING_CB, 0, 0}}));
        std::vector<avir_entry> audio = rd.take(1);
        // No audio plays at this speed. Its buffer gets an end marker straight away, so that a
        // player does not wait for sound.
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0].info, OV_ENTRY_EOF);
        std::vector<avir_entry> v;
        for (int turn = 0; turn < 200 && (v.empty() || v.back().info != OV_ENTRY_EOF); turn++) {
            ASSERT_GE(rd.d->update(rd.r), 0);
            for (avir_entry& e : rd.take(0)) v.push_back(e);
        }
        std::vector<avir_entry> shown;
        // Entries that carry no data are passed over, so just the frames that would be shown are
        // counted.
        for (const avir_entry& e : v)
            if (e.info == 0 && !e.data.empty()) shown.push_back(e);
        ASSERT_EQ(shown.size(), c.keys.size());
        for (size_t i = 0; i < shown.size(); i++) {
            EXPECT_EQ(shown[i].data[0], 1);
            EXPECT_EQ(std::vector<uint8_t>(shown[i].data.begin() + 1, shown[i].data.end()),
                      avi_mux_frame_bytes(s[0], 0, c.keys[i]))
                << i;
            if (i) {
                // The times rise in both directions: in a rewind they follow the order of showing
                // and not the frames' places in the file.
                EXPECT_GT(shown[i].ts, shown[i - 1].ts);
            }
        }
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.back().info, OV_ENTRY_EOF);
        // Paused during trick play, the update does nothing.
        ASSERT_EQ(rd.d->pause(rd.r, nullptr, nullptr), 0);
        EXPECT_EQ(rd.r->state, AVIR_TRICK_PAUSED);
    }
}

TEST(AviReaderTrick, RequestsThatCannotStart)
{
    std::vector<avi_mux_stream> audio_only = {avi_mux_audio(0x500, 2, 44100, 20, 300, 1024)};
    avi_test_file fa(avi_test_mux({}, audio_only));
    reader ra(fa.path());
    ASSERT_EQ(ra.open_rv, 0);
    ASSERT_EQ(ra.d->play(ra.r, nullptr, nullptr, nullptr), 0);
    ra.d->update(ra.r);
    // Put into the playing state by hand, so that the refusal below comes from the missing video
    // and not from the state.
    aviReader_set_state(ra.r, AVIR_PLAYING);
    playinfo p = avir_range(0, -1, 4);
    ra.events.clear();
    EXPECT_EQ(ra.d->ff(ra.r, &p, avir_test_cb, &ra.events), -1);
    // A refused request still sends both reports, each with the error, so a host waiting for the
    // end of buffering is released.
    EXPECT_EQ(ra.events, (std::vector<avir_event>{{FF_CB, -1, 0}, {BUFFERING_CB, -1, 0}}));

    std::vector<avi_mux_stream> s = avir_clip();
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path());
    rd.events.clear();
    EXPECT_EQ(rd.d->rw(rd.r, &p, avir_test_cb, &rd.events), -1); // still in the opened state
    EXPECT_EQ(rd.events, (std::vector<avir_event>{{RW_CB, -1, 0}, {BUFFERING_CB, -1, 0}}));
}

TEST(AviReaderKeyFile, KeyIndexedFileReadsFrameByFrame)
{
    std::vector<avi_mux_stream> s = avi_test_streams(20, 300, 5, 30);
    avi_mux_options o;
    o.index = AVI_MUX_KIDX;
    o.kidx_widths[0] = 2;
    o.kidx_widths[1] = 3;
    o.kidx_widths[2] = 2;
    avi_test_file f(avi_test_mux(o, s));
    // With this option the reader takes single frames through the key index instead of filling a
    // large read-ahead buffer, which is why the buffer is tiny and the fill size 0.
    reader rd(f.path(), "keyFile=1");
    ASSERT_EQ(rd.open_rv, 0);
    EXPECT_EQ(rd.r->m_hfbBuffSize, 32u);
    EXPECT_EQ(rd.r->m_hfbFillSize, 0u);
    ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
    std::map<int, std::vector<avir_entry>> got;
    ASSERT_EQ(rd.run(&got), OV_DONE);
    avir_expect_stream(got[0], s[0], 0, 0);
    // Just the flag byte and the contents are compared for the audio, not the times, so
    // avir_expect_stream is not used here.
    std::vector<avir_entry> a = avir_media(got[1]);
    ASSERT_EQ(a.size(), s[1].frames.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].data[0], 0);
        EXPECT_EQ(std::vector<uint8_t>(a[i].data.begin() + 1, a[i].data.end()),
                  avi_mux_frame_bytes(s[1], 1, int(i)));
    }
}

TEST(AviReaderParams, LoglevelAndOptions)
{
    int level = 2;
    // The log level belongs to the whole plugin and is set without an instance. It is put back to
    // 0 below so that later tests in the same process are not affected. Options do need an
    // instance and are refused without one.
    EXPECT_EQ(aviReader_set_param(nullptr, "loglevel", &level, 4), 0);
    EXPECT_EQ(aviReader_get_loglevel(), 2);
    level = 0;
    EXPECT_EQ(aviReader_set_param(nullptr, "loglevel", &level, 4), 0);
    EXPECT_EQ(aviReader_set_param(nullptr, "options", "noaudio=1", 9), OV_INVALID_PARAMS);
    std::vector<avi_mux_stream> s = avir_clip();
    avi_test_file f(avi_test_mux({}, s));
    reader rd(f.path());
    // An item without a value is passed over and the ones after it still count. Of two values for
    // the same option the later one wins, so 800 stays.
    const char opts[] =
        "VID_BUF_MILLI=700&bogus&aud_buf_size=1234&hfb_buf_size=65536&vid_buf_milli=800";
    // The length passed leaves out the terminating zero, which sizeof would count.
    EXPECT_EQ(rd.d->set_param(rd.r, "options", opts, int(sizeof opts - 1)), 0);
    EXPECT_EQ(rd.r->m_vidBuffMilli, 800u);
    EXPECT_EQ(rd.r->m_audBuffSize, 1234u);
    EXPECT_EQ(rd.r->m_hfbBuffSize, 65536u);
    EXPECT_EQ(rd.d->set_param(rd.r, "volume", opts, 4), OV_INVALID_PARAMS);
    zel_buffer* out = nullptr;
    EXPECT_EQ(rd.d->get_output_buffers(rd.r, &out), 0);
    EXPECT_EQ(out, rd.r->out_buffers);
    EXPECT_EQ(rd.d->get_output_buffers(rd.r, nullptr), OV_INVALID_PARAMS);
    EXPECT_STREQ(rd.d->stream_format, "aviReader|file&aviReader|http&|file");
}

} // namespace

namespace {

// Opens and plays a damaged file to its end; answers the open's result, or the last update's.
int avir_play_damaged(const std::vector<uint8_t>& bytes, const char* options = "")
{
    avi_test_file f(bytes, "damaged");
    reader rd(f.path(), options);
    if (rd.open_rv != 0) return rd.open_rv;
    if (rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events) != 0) return -1;
    std::map<int, std::vector<avir_entry>> got;
    int rv = 0;
    // Limits the restarts. If the reader still asks for another one after eight rounds,
    // OV_BUFFER_FULL is returned and the calling test fails.
    for (int attempt = 0; attempt < 8; attempt++) {
        rv = rd.run(&got, 3000, true);
        if (rv != OV_BUFFER_FULL) break;
        // What the core does on a full answer: play again from where the stream stood.
        playinfo p = avir_range(double(rd.r->streams[0].next_ts) / 90000.0);
        if (rd.d->play(rd.r, &p, avir_test_cb, &rd.events) != 0) return -1;
    }
    return rv;
}

TEST(AviReaderDamage, DamagedFilesOpenWithAnErrorOrPlayToTheEnd)
{
    std::vector<avi_mux_stream> s = avi_test_streams(16, 400, 4, 20);
    for (avi_mux_index_kind kind : {AVI_MUX_IDX1_AFTER, AVI_MUX_IDX1_BEFORE, AVI_MUX_OPENDML}) {
        avi_mux_options o;
        o.index = kind;
        avi_mux_layout lay;
        std::vector<uint8_t> full = avi_test_mux(o, s, &lay);
        for (const avi_mux_chunk_pos& c : lay.chunks) {
            std::vector<std::vector<uint8_t>> damaged;
            // Cuts the file just before a chunk, one byte into its header, and right after the 8
            // bytes of id and size. The smaller of cut and file size keeps the copy within the
            // data.
            for (uint64_t cut : {c.header_pos, c.header_pos + 1, c.header_pos + 8})
                damaged.emplace_back(full.begin(),
                                     full.begin() + long(std::min<uint64_t>(cut, full.size())));
            // Four wrong sizes are written over the field that follows the 4-byte id: nothing, an
            // odd length, the largest 32-bit value, and twice the whole file. In the trace the
            // three cuts are cases 0 to 2 and these are 3 to 6.
            for (uint32_t size : {0u, c.size | 1u, 0xFFFFFFFFu, uint32_t(full.size() * 2)}) {
                damaged.push_back(full);
                avi_test_put32(damaged.back(), size_t(c.header_pos + 4), size);
            }
            for (size_t i = 0; i < damaged.size(); i++) {
                SCOPED_TRACE(testing::Message() << "index " << kind << " " << c.id << " at "
                                                << c.header_pos << " case " << i);
                int rv = avir_play_damaged(damaged[i]);
                // A result of 0 fails as well: it would mean that the updates ran out of turns
                // without reaching either an end or an error.
                EXPECT_TRUE(rv == OV_DONE || rv < 0) << rv;
                EXPECT_NE(rv, OV_BUFFER_FULL);
            }
        }
    }
}

// Texts of the reports, by reason.
void avir_text_cb(void* ctx, int reason, int, int, const char* info)
{
    if (info)
        static_cast<std::vector<std::pair<int, std::string>>*>(ctx)->push_back({reason, info});
}

TEST(AviReaderDamage, StreamsWithTimesNoPlayCanKeepToAreLeftOutInWords)
{
    // avir_clip: 30 video frames at 25 fps (1.2 s), 40 audio blocks of 1024 samples (0.93 s).
    struct {
        const char* name;
        std::function<void(std::vector<avi_mux_stream>&)> make;
        // The index in the file of the stream that must be missing. As the clip has two streams,
        // the one that plays is 1 minus this.
        int left_out;
        const char* why;
    } cases[] = {
        {"video at a frame per 136 years",
         [](std::vector<avi_mux_stream>& s) {
             s[0].rate = 1;
             s[0].scale = 0xFFFFFFFFu;
         },
         0, "stream 0 (video) has unusable timing (rate 1, scale 4294967295)"},
        {"video length past int64_t at that rate",
         [](std::vector<avi_mux_stream>& s) {
             s[0].rate = 1;
             s[0].scale = 0xFFFFFFFFu;
             s[0].length = 0x7FFFFFFF;
         },
         0, "stream 0 (video) has unusable timing (rate 1, scale 4294967295)"},
        {"video frames shorter than a timestamp tick",
         [](std::vector<avi_mux_stream>& s) { s[0].rate = 0xFFFFFFFFu; }, 0,
         "stream 0 (video) has unusable timing (rate 4294967295, scale 1)"},
        {"audio rate 0", [](std::vector<avi_mux_stream>& s) { s[1].rate = 0; }, 1,
         "stream 1 (audio) has unusable timing (rate 0, scale 1024)"},
        {"audio starts past the end",
         [](std::vector<avi_mux_stream>& s) { s[1].start = 0xFFFFFFFFu; }, 1,
         "stream 1 (audio) starts at 99728945.8 s, after the file's end at 1.2 s"},
        {"video starts past the end",
         [](std::vector<avi_mux_stream>& s) { s[0].start = 0x7FFFFFFF; }, 0,
         "stream 0 (video) starts at 85899345.9 s, after the file's end at 1.2 s"},
        {"blocks larger than any chunk",
         [](std::vector<avi_mux_stream>& s) { s[1].block_align = 1000; }, 1,
         "stream 1 (audio) has blocks of 1000 bytes, larger than its chunks"},
        {"plain samples of 7 channels in blocks of 4 bytes",
         [](std::vector<avi_mux_stream>& s) {
             // Two channels of 16 bits fill a block of 4 bytes. Raising the channel count to 7
             // asks for 14 bytes, which contradicts the block size left in the header.
             s[1] = avi_mux_audio(1, 2, 8000, 10, 3200, 800);
             s[1].channels = 7;
         },
         1, "stream 1 (audio) has 7 channels of 16 bits in blocks of 4 bytes"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<avi_mux_stream> s = avir_clip();
        c.make(s);
        avi_test_file f(avi_test_mux({}, s));
        reader rd(f.path());
        ASSERT_EQ(rd.open_rv, 0);
        ASSERT_EQ(rd.buffers(), 1);
        char* format = rd.d->get_data_format(rd.r);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(std::strstr(format, "&"), nullptr) << format;
        EXPECT_NE(std::strstr(format, c.left_out ? "media=video" : "media=audio"), nullptr);
        zel_free(format);
        std::vector<std::pair<int, std::string>> texts;
        // The open had succeeded, so the stream left out is announced by the first play instead.
        // It comes as the last text, behind the progress and the play's own report.
        ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_text_cb, &texts), 0);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back().first, INFO_CB); // after the progress and the play's report
        EXPECT_EQ(texts.back().second, std::string("WARNING : Not all streams can play: ") + c.why);
        // The stream that plays keeps its own times and ends the play.
        std::map<int, std::vector<avir_entry>> got;
        ASSERT_EQ(rd.run(&got, 20000, true), OV_DONE);
        // The remaining stream moves up to buffer 0 whatever its place in the file, but the
        // muxer's frame bytes depend on its original number, so both are needed here.
        avir_expect_stream(got[0], s[size_t(1 - c.left_out)], 1 - c.left_out, 0);
        // Said once.
        texts.clear();
        ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_text_cb, &texts), 0);
        for (auto& t : texts) EXPECT_EQ(t.second.find("WARNING"), std::string::npos);
    }
    // With nothing left, the open fails and says why.
    std::vector<avi_mux_stream> s = avir_clip();
    // Audio has two defects: the start is beyond any end, and a block of 1024 / 4294967295 s is
    // shorter than a tick. The timing is the one reported, so it is checked before the start.
    s[0].scale = 0;
    s[1].start = 0xFFFFFFFFu;
    s[1].rate = 0xFFFFFFFFu;
    avi_test_file f(avi_test_mux({}, s));
    std::vector<std::pair<int, std::string>> texts;
    void* inst = nullptr;
    EXPECT_EQ(aviReader_open(("file://" + f.path()).c_str(), "", avir_text_cb, &texts, 0, &inst),
              -1);
    EXPECT_EQ(inst, nullptr);
    // A single report carries the reasons for both streams, joined by a semicolon.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, OPEN_CB);
    EXPECT_EQ(texts[0].second, "No stream can play: stream 0 (video) has unusable timing (rate 25, "
                               "scale 0); stream 1 (audio) has unusable timing (rate 4294967295, "
                               "scale 1024)");
}

TEST(AviReaderDamage, TheFileEndsEarlyOnlyWhenItDoes)
{
    struct {
        const char* name;
        std::function<void(std::vector<avi_mux_stream>&)> make;
        const char* warning; // "" for none
    } cases[] = {
        {"whole", [](std::vector<avi_mux_stream>&) {}, ""},
        // Each chunk lasts less than a tick: the timestamps cannot tell how far it got.
        {"audio chunks shorter than a tick",
         [](std::vector<avi_mux_stream>& s) {
             // A chunk lasts 90000 / 500000 = 0.18 of a tick, which is cut to 0. The timestamps
             // therefore stay behind although all the data was read, and that must not be taken
             // for an early end.
             s[1].rate = 500000;
             s[1].scale = 1;
         },
         ""},
        {"header longer than the frames", [](std::vector<avi_mux_stream>& s) { s[0].length = 60; },
         "WARNING : The file ends early, at 1.2 s of its 2.4 s"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<avi_mux_stream> s = avir_clip();
        c.make(s);
        avi_test_file f(avi_test_mux({}, s));
        reader rd(f.path());
        ASSERT_EQ(rd.open_rv, 0);
        std::vector<std::pair<int, std::string>> texts;
        ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_text_cb, &texts), 0);
        // Reports made during the updates must reach the text list as well, while the open was
        // given the callback that drops texts. From here on events gets nothing from those
        // reports, so the run below has to drain without waiting for buffered().
        rd.r->cb = avir_text_cb;
        rd.r->cb_ctx = &texts;
        std::map<int, std::vector<avir_entry>> got;
        ASSERT_EQ(rd.run(&got, 20000, true), OV_DONE);
        std::vector<std::string> warnings;
        for (auto& t : texts)
            if (t.second.rfind("WARNING", 0) == 0) warnings.push_back(t.second);
        if (*c.warning)
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
}

TEST(AviReaderDamage, BadChunkHeadersAreSkippedThenEndTheStream)
{
    std::vector<avi_mux_stream> s = avi_test_streams(12, 300, 4, 0);
    avi_mux_layout lay;
    std::vector<uint8_t> base = avi_test_mux({}, s, &lay);
    struct {
        // The video frames whose chunk ids are overwritten, with the number of media entries still
        // expected. One or two bad chunks in a row cost just themselves, leaving 11 and 10 of 12.
        // A third in a row ends the stream, so just frames 0 to 2 arrive.
        std::vector<int> bad;
        size_t frames;
    } cases[] = {{{3}, 11}, {{3, 4}, 10}, {{3, 4, 5}, 3}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.bad.size());
        std::vector<uint8_t> bytes = base;
        for (int f : c.bad)
            std::memcpy(&bytes[size_t(lay.frames[size_t(f)].header_pos)], "JUNK", 4);
        avi_test_file f(bytes);
        reader rd(f.path());
        ASSERT_EQ(rd.d->play(rd.r, nullptr, avir_test_cb, &rd.events), 0);
        std::map<int, std::vector<avir_entry>> got;
        ASSERT_EQ(rd.run(&got, 2000, true), OV_DONE);
        EXPECT_EQ(avir_media(got[0]).size(), c.frames);
        // The stream given up early still ends with a proper end marker, so a player finishes as
        // it would after a complete file.
        EXPECT_EQ(got[0].back().info, OV_ENTRY_EOF);
    }
}

} // namespace
