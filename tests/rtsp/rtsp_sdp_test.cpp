// SDP look-ups and the data format and clip-info texts built from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "stream_plugin/rtsp/rtsp_sdp.h"
#include "tools/rtsp_server/rtsp_server.h"
#include "zel_util/zel_mem.h"

namespace {

// A plugin record holding only an SDP, as the DESCRIBE reply leaves it.
struct described {
    // Value-initialised, so the fields the constructor does not set start at zero or NULL.
    RtspPlugin plug{};
    explicit described(const std::string& sdp)
    {
        plug.content.sdp = static_cast<char*>(zel_malloc(static_cast<uint32_t>(sdp.size() + 1)));
        memcpy(plug.content.sdp, sdp.c_str(), sdp.size() + 1);
        // Set before parsing, because a description without a usable range leaves it alone: -1.0
        // then means that the end is unknown.
        plug.range_end = -1.0;
        rtsp_ParseDescribeSdp(&plug);
    }
    // The record owns both texts, the SDP copied above and the clip info made by the parse. Do not
    // copy a described, as both copies would free the same pointers.
    ~described()
    {
        zel_free(plug.content.sdp);
        zel_free(plug.clipinfo_streams);
    }
    // clip 0 asks for the full data format and 1 for the shorter clip info. A missing text comes
    // back as "(null)", so the table rows that expect "" also require that a text was returned
    // along with the error.
    std::string format(int clip, int* rv = nullptr)
    {
        char* text = nullptr;
        const int r = rtsp_build_data_format(&plug, clip, &text);
        if (rv) *rv = r;
        std::string out = text ? text : "(null)";
        zel_free(text);
        return out;
    }
};

// Returns a copy, so that a test can change fields without touching the demo clip.
rtsp_server::medium video_medium()
{
    return rtsp_server::demo_clip().media[0];
}

rtsp_server::medium audio_medium()
{
    return rtsp_server::demo_clip().media[1];
}

TEST(RtspDataFormat, VideoAndAudioExample)
{
    described d(rtsp_server::demo_clip().sdp());
    EXPECT_EQ(d.plug.num_media, 2);
    EXPECT_EQ(d.format(0),
              "cf=OVRTP|media=video,type=MQ62,w=320,h=240,rate=25,scale=1,prebuffer=20000"
              "&cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,balgn=1024");
    // The clip info leaves out the cf=OVRTP| prefix and the prebuffer and balgn fields, but joins
    // the streams with '&' in the same way.
    EXPECT_STREQ(d.plug.clipinfo_streams, "media=video,type=MQ62,w=320,h=240,rate=25,scale=1"
                                          "&media=audio,type=1280,nc=2,sr=44100");
    EXPECT_DOUBLE_EQ(d.plug.range_start, 0.0);
    EXPECT_DOUBLE_EQ(d.plug.range_end, 95.5);
}

TEST(RtspDataFormat, TableOfMedia)
{
    rtsp_server::medium audio_no_tag = audio_medium();
    // Without a format tag the type falls back to the encoding name in the rtpmap, xac instead of
    // 1280. For audio, aspectwidth appears in neither text.
    audio_no_tag.fmtp = "97 channels=2;samplespersec=44100;aspectwidth=4";
    rtsp_server::medium blank_param = video_medium();
    // The blank after the semicolon becomes part of the name, so " height" matches no known key.
    // The full text carries it over unchanged and the clip info drops it.
    blank_param.fmtp = "96 width=320; height=240";
    rtsp_server::medium app;
    // Neither video nor audio: it adds no text of its own, but its separator stays, which gives
    // the "&&" in the row below.
    app.media_line = "application 0 RTP/AVP 98";
    app.rtpmap = "98 x-data/1000";
    app.fmtp = "98 a=1";
    app.control = "trackID=3";
    rtsp_server::medium no_fmtp = video_medium();
    no_fmtp.fmtp.clear();
    rtsp_server::medium no_rtpmap = video_medium();
    no_rtpmap.rtpmap.clear();
    rtsp_server::medium no_encoding = video_medium();
    // A payload number with no encoding name behind it, so there is nothing to build a type from.
    no_encoding.rtpmap = "96";
    rtsp_server::medium presentation = video_medium();
    // Mixes three kinds of key: aspect keys that both texts keep, an unknown key that only the
    // full text copies, and bitspersample, which is translated for the full text and dropped from
    // the clip info.
    presentation.fmtp = "96 aspectwidth=16;aspectheight=9;extra=3;bitspersample=8";

    // The separator is written before a medium is examined. A failure in the second medium
    // therefore leaves a trailing '&' behind the first, while a failure in the first leaves an
    // empty text. In both cases the text built so far is returned together with the error.
    struct row {
        const char* what;
        std::vector<rtsp_server::medium> media;
        std::string full;
        std::string clip;
        int rv;
    } rows[] = {
        {"audio type from the rtpmap, no presentation keys",
         {audio_no_tag},
         "cf=OVRTP|media=audio,type=xac,nc=2,sr=44100",
         "media=audio,type=xac,nc=2,sr=44100",
         OV_OK},
        {"a parameter with a blank is copied whole",
         {blank_param},
         "cf=OVRTP|media=video,type=MQ62,w=320, height=240",
         "media=video,type=MQ62,w=320",
         OV_OK},
        {"an application medium keeps its place",
         {video_medium(), app, audio_medium()},
         "cf=OVRTP|media=video,type=MQ62,w=320,h=240,rate=25,scale=1,prebuffer=20000&&"
         "cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,balgn=1024",
         "media=video,type=MQ62,w=320,h=240,rate=25,scale=1&&media=audio,type=1280,nc=2,sr=44100",
         OV_OK},
        {"no fmtp describes its medium without the fields",
         {no_fmtp, audio_medium()},
         "cf=OVRTP|media=video,type=MQ62&cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,balgn=1024",
         "media=video,type=MQ62&media=audio,type=1280,nc=2,sr=44100",
         OV_OK},
        {"no rtpmap ends the text before its medium",
         {audio_medium(), no_rtpmap},
         "cf=OVRTP|media=audio,type=1280,nc=2,sr=44100,balgn=1024&",
         "media=audio,type=1280,nc=2,sr=44100&",
         OV_INVALID_PARAMS},
        {"an rtpmap without an encoding ends the text", {no_encoding}, "", "", OV_INVALID_PARAMS},
        {"video keeps presentation keys, clip drops the others",
         {presentation},
         "cf=OVRTP|media=video,type=MQ62,presw=16,presh=9,extra=3,bits_ps=8",
         "media=video,type=MQ62,presw=16,presh=9",
         OV_OK},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rtsp_server::clip c;
        c.media = r.media;
        // Built anew for each row, since the parse writes its results into the plugin record.
        described d(c.sdp());
        int rv = 0;
        EXPECT_EQ(d.format(0, &rv), r.full);
        EXPECT_EQ(rv, r.rv);
        EXPECT_EQ(d.format(1), r.clip);
    }
}

TEST(RtspSdp, RangeIsReadFromTheFirstMediumOnly)
{
    rtsp_server::clip in_session = rtsp_server::demo_clip();
    // Takes the range away from the first medium, so that the session's line is the only one left.
    // It must be ignored, giving 0.0 and -1.0, while X-record is still honoured at session level.
    in_session.media[0].extra.clear();
    in_session.session_extra = "a=range:npt=0-95.5\r\na=X-record:ok\r\n";
    described session(in_session.sdp());
    EXPECT_DOUBLE_EQ(session.plug.range_start, 0.0);
    EXPECT_DOUBLE_EQ(session.plug.range_end, -1.0);
    EXPECT_EQ(session.plug.recordable, 1);

    // A missing start reads as 0.0 and a missing end as -1.0: "-30" gives 0 to 30, and "7" gives a
    // start with an open end. One unusable number discards the whole range, as in "0-1e300". The
    // last row shows that equal start and end are accepted.
    struct row {
        const char* value;
        double start, end;
    } rows[] = {{"0-95.5", 0.0, 95.5},
                {"12.5-", 12.5, -1.0},
                {"-30", 0.0, 30.0},
                {"7", 7.0, -1.0},
                // Numbers no clip can have are passed over as if the range were not there.
                {"99999999999.5-", 0.0, -1.0},
                {"0-1e300", 0.0, -1.0},
                {"nan-", 0.0, -1.0},
                {"0-inf", 0.0, -1.0},
                {"2147483-2147483", 2147483.0, 2147483.0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        rtsp_server::clip c = rtsp_server::demo_clip();
        c.media[0].extra = std::string("a=range:npt=") + r.value + "\r\n";
        described d(c.sdp());
        EXPECT_DOUBLE_EQ(d.plug.range_start, r.start);
        EXPECT_DOUBLE_EQ(d.plug.range_end, r.end);
        // The demo clip's session has no X-record line, unlike the clip above.
        EXPECT_EQ(d.plug.recordable, 0);
    }
}

// A section per medium: each is a stream, and each look-up walks the sections before it.
std::string sdp_of_media(int n)
{
    // The session part has no m= line, so n = 0 must count as no media.
    std::string sdp = "v=0\r\ns=many\r\nt=0 0\r\n";
    for (int i = 0; i < n; ++i)
        sdp += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 xac/44100\r\na=fmtp:97 channels=2\r\n"
               "a=control:trackID=" +
               std::to_string(i + 1) + "\r\n";
    return sdp;
}

TEST(RtspSdp, MediaAreCountedUpToOneBeyondTheLimit)
{
    // Counting stops one past the limit, which is enough to tell a full description from one with
    // too many media without walking all 600 sections.
    for (int n : {0, 2, SDP_MAX_MEDIA, SDP_MAX_MEDIA + 1, 600}) {
        SCOPED_TRACE(n);
        const std::string sdp = sdp_of_media(n);
        EXPECT_EQ(sdp_count_media(sdp.c_str()), std::min(n, SDP_MAX_MEDIA + 1));
    }
}

TEST(RtspSdp, LookupsByMedium)
{
    // Only the first two media have a control, and medium 0 and the text medium have no address of
    // their own. Medium 2 combines a group address with TCP, and the last is plain TCP without
    // RTP.
    const std::string sdp =
        "v=0\r\nc=IN IP4 127.0.0.1\r\na=control:*\r\n"
        "m=video 5004 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 X-MQ62/90000\r\n"
        "m=audio 5006 RTP/AVP/UDP 97\r\nc=IN IP4 239.1.2.3/16\r\na=control:trackID=2\r\n"
        "m=video 0 RTP/AVP/TCP 98\r\nc=IN IP4 230.0.0.9\r\n"
        "m=text 0 TCP 99\r\n";
    EXPECT_EQ(sdp_count_media(sdp.c_str()), 4);
    char field[RTSP_FIELD_SIZE];
    ASSERT_EQ(sdp_get_control(sdp.c_str(), 0, field, sizeof(field)), OV_OK);
    EXPECT_STREQ(field, "trackID=1");
    // Index -1 reads the part before the first m= line.
    ASSERT_EQ(sdp_get_control(sdp.c_str(), -1, field, sizeof(field)), OV_OK);
    EXPECT_STREQ(field, "*");
    // Medium 2 has no control line: the look-up fails instead of falling back to the session's
    // "*". Index 9 lies beyond the four media and fails in the same way.
    EXPECT_EQ(sdp_get_control(sdp.c_str(), 2, field, sizeof(field)), OV_INVALID_PARAMS);
    EXPECT_EQ(sdp_get_control(sdp.c_str(), 9, field, sizeof(field)), OV_INVALID_PARAMS);
    ASSERT_EQ(sdp_get_media_name(sdp.c_str(), 1, field, sizeof(field)), OV_OK);
    EXPECT_STREQ(field, "audio 5006 RTP/AVP/UDP 97");
    char* value = nullptr;
    ASSERT_EQ(sdp_get_attribute(sdp.c_str(), 0, "rtpmap", &value), OV_OK);
    // The value is everything behind the attribute's name, so the colon is still in it. It is
    // allocated for the caller, who frees it.
    EXPECT_STREQ(value, ":96 X-MQ62/90000");
    zel_free(value);
    // Medium 1 has no rtpmap, and the one in medium 0's section must not be found in its place.
    EXPECT_EQ(sdp_get_attribute(sdp.c_str(), 1, "a=rtpmap:", &value), OV_INVALID_PARAMS);

    struct row {
        // RTP/AVP with no suffix counts as UDP. Multicast depends on the address alone, so medium
        // 2 is multicast though it is not UDP.
        int index, rtp, udp, multicast;
    } rows[] = {{0, 1, 1, 0}, {1, 1, 1, 1}, {2, 1, 0, 1}, {3, 0, 0, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(sdp_media_is_rtp(sdp.c_str(), r.index), r.rtp);
        EXPECT_EQ(sdp_media_is_udp(sdp.c_str(), r.index), r.udp);
        EXPECT_EQ(sdp_media_is_multicast(sdp.c_str(), r.index), r.multicast);
    }
    char* address = nullptr;
    uint16_t port = 0;
    ASSERT_EQ(sdp_get_multicast_address(sdp.c_str(), 1, &address, &port), OV_OK);
    // The "/16" behind the group is cut off, and the port comes from the m= line, not from the c=
    // line.
    EXPECT_STREQ(address, "239.1.2.3");
    EXPECT_EQ(port, 5006);
    zel_free(address);
    // A medium without its own c= line takes the session's.
    ASSERT_EQ(sdp_get_multicast_address(sdp.c_str(), 0, &address, &port), OV_OK);
    // The look-up returns the address it finds without requiring a group; whether it is one is a
    // separate question for sdp_media_is_multicast.
    EXPECT_STREQ(address, "127.0.0.1");
    zel_free(address);
    // Only the session's own c= line decides, even though two of the media have group addresses.
    EXPECT_EQ(sdp_session_is_multicast(sdp.c_str()), 0);
    EXPECT_EQ(sdp_session_is_multicast("v=0\r\nc=IN IP4 224.2.2.2\r\nm=video 1 RTP/AVP 96\r\n"), 1);
    // Only the dotted group counts, not a text without a number.
    EXPECT_EQ(sdp_media_is_multicast("m=video 1 RTP/AVP 96\r\nc=IN IP4 host\r\n", 0), 0);
    // With no c= line in the medium or the session the result is OV_ERROR, not the
    // OV_INVALID_PARAMS of the failed look-ups above.
    EXPECT_EQ(sdp_get_multicast_address("m=video 1 RTP/AVP 96\r\n", 0, &address, &port), OV_ERROR);
}

TEST(RtspSdp, ControlAtItsLimit)
{
    // 254 characters are the most that is accepted. One more is refused with an error instead of
    // being cut short, as a shortened control would name a different track.
    std::string control(254, 'c');
    rtsp_server::clip c = rtsp_server::demo_clip();
    c.media[0].control = control;
    const std::string sdp = c.sdp();
    char field[RTSP_FIELD_SIZE];
    EXPECT_EQ(sdp_get_control(sdp.c_str(), 0, field, sizeof(field)), OV_OK);
    c.media[0].control = control + "c";
    const std::string longer = c.sdp();
    EXPECT_EQ(sdp_get_control(longer.c_str(), 0, field, sizeof(field)), OV_INVALID_PARAMS);
}

TEST(RtspSdp, TranslationRows)
{
    int found = 0;
    // The result is a format with its leading comma and a %s for the value, so width=320 becomes
    // ",w=320".
    EXPECT_STREQ(rtsp_translate_fmtp("width", 0, &found), ",w=%s");
    EXPECT_EQ(found, 1);
    // NULL alone is ambiguous, so found tells the cases apart: 1 is a known key left out of the
    // clip info, 0 an unknown key, which the full text copies as it stands.
    EXPECT_EQ(rtsp_translate_fmtp("blockalign", 1, &found), nullptr);
    EXPECT_EQ(found, 1);
    // Names are matched with their case. found was 1 before this call, so the 0 shows that it is
    // written on a miss too.
    EXPECT_EQ(rtsp_translate_fmtp("Width", 0, &found), nullptr);
    EXPECT_EQ(found, 0);
}

} // namespace
