// The clip information the stream plugins write, read into the media information; the
// name tables of the debug log.
#include <gtest/gtest.h>

#include <string>

#include "ov8app/ov8_player.h"

namespace {

// Feeds clip information texts to parse_clip_info and checks its result and the fields it fills,
// then checks the debug log's name tables and the filter that drops buffer sizes out of bounds.
// The tests call these functions directly, start no player and share only this head, which opens
// every case text.
const std::string k_head = "media=clipinfo,range_start=0.000000,range_end=10.000000&";

struct clip_case {
    std::string text;
    // 0 when the entries are complete, -1 when one lacks a needed key or has scale=0, with the
    // other fields still filled, and -2 without a media entry.
    int rv;
    uint8_t has_video, has_audio;
    // presw and presh take the place of w and h, each by itself: presw=0 with presh=288 gives 320
    // by 288.
    int32_t width, height;
    double fps;
    int32_t audio_type, channels, sample_rate;
};

TEST(ClipInfoTest, EntriesFillTheMediaInformation)
{
    const clip_case cases[] = {
        {k_head + "media=video,type=MQ62,w=320,h=240,rate=25,scale=1", 0, 1, 0, 320, 240, 25.0, 7,
         7, 7},
        {k_head + "media=video,type=MQ62,w=320,h=240,presw=352,presh=288,rate=25,scale=1", 0, 1, 0,
         352, 288, 25.0, 7, 7, 7},
        {k_head + "media=video,type=MQ62,w=320,h=240,presw=0,presh=288,rate=25,scale=1", 0, 1, 0,
         320, 288, 25.0, 7, 7, 7},
        {k_head + "media=video,type=MQ62,w=320,h=240,rate=25,scale=0", -1, 1, 0, 320, 240, 0.0, 7,
         7, 7},
        {k_head + "media=video,type=MQ62,h=240,rate=25,scale=1", -1, 1, 0, 0, 240, 25.0, 7, 7, 7},
        {k_head + "media=audio,type=1280,nc=1,sr=8000", 0, 0, 1, 7, 7, 7.0, 1280, 1, 8000},
        {k_head + "media=audio,type=1280,nc=1", -1, 0, 1, 7, 7, 7.0, 1280, 1, 7},
        // A key missing from its entry is taken from a later one; keys ignore case.
        {k_head +
             "media=video,TYPE=MQ62,W=176,H=144,RATE=15&media=audio,type=1,nc=2,sr=44100,scale=1",
         0, 1, 1, 176, 144, 15.0, 1, 2, 44100},
        {k_head, -2, 0, 0, 7, 7, 7.0, 7, 7, 7},
    };
    for (const clip_case& c : cases) {
        SCOPED_TRACE(c.text);
        // The numbers start at 7, a value no case text gives, so an expected 7 means that the
        // parser left the field alone.
        ov8p_media_info mi{};
        mi.vi.width = mi.vi.height = 7;
        mi.vi.fps = 7.0;
        mi.audio_type = mi.channels = mi.sample_rate = 7;
        EXPECT_EQ(parse_clip_info(&mi, c.text.c_str()), c.rv);
        EXPECT_EQ(mi.has_video, c.has_video);
        EXPECT_EQ(mi.has_audio, c.has_audio);
        EXPECT_EQ(mi.vi.width, c.width);
        EXPECT_EQ(mi.vi.height, c.height);
        EXPECT_DOUBLE_EQ(mi.vi.fps, c.fps);
        EXPECT_EQ(mi.audio_type, c.audio_type);
        EXPECT_EQ(mi.channels, c.channels);
        EXPECT_EQ(mi.sample_rate, c.sample_rate);
    }
    ov8p_media_info mi{};
    EXPECT_EQ(parse_clip_info(&mi, nullptr), -2);
}

TEST(ClipInfoTest, NameTablesForTheLog)
{
    EXPECT_STREQ(cb_reason_name(0), "CLOSE_CB");
    EXPECT_STREQ(cb_reason_name(8), "INFO_CB");
    // Codes just past either end of the table get a fixed text, not a null pointer.
    EXPECT_STREQ(cb_reason_name(9), "huh?");
    EXPECT_STREQ(cb_reason_name(-1), "huh?");
    EXPECT_STREQ(ov_result_name(-101), "OV_TIMEDOUT");
    EXPECT_STREQ(ov_result_name(-203), "OV_BUFFER_UNDERRUN");
    EXPECT_STREQ(ov_result_name(-404), "huh?");
    EXPECT_STREQ(ov_result_name(-7), "huh?");
}

TEST(OptionBoundsTest, BufferSizesOutsideTheirBoundsAreDropped)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&video_buf_size=18388608&audio_buf_size=8388608&x=1",
         "&video_buf_size=18388608&audio_buf_size=8388608&x=1"},
        {"video_buf_size=99999999999&audio_buf_size=-5&rtsp_buf_size=65536&x=1",
         "rtsp_buf_size=65536&x=1"},
        {"storage_buf_size=12k&network_buf_size=&a=b", "a=b"},
        {"video_buf_size[live]=1&video_buf_size[vod]=4096", "video_buf_size[vod]=4096"},
        {"video_buf_size=67108865&audio_buf_size=1023&k=v", "k=v"},
        {"", ""},
        {"plain_text_without_pairs&buf_size=5", "plain_text_without_pairs&buf_size=5"},
    };
    // A size is dropped when it is not a plain number or lies out of bounds: 1023 and 67108865 (64
    // MiB plus 1) go, 4096 stays. The separator goes with it, so no leading "&" is left.
    for (const auto& c : cases) EXPECT_EQ(ov8p_bound_buffer_sizes(c.in), c.out) << c.in;
}

} // namespace
