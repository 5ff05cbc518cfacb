// RTSP sessions of one video medium, for the tests that play our codecs over RTSP: the
// session's description, and the test server with the sender that streams a clip file's
// video in it. Header only: the tests that run the host as a program use it too.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "tools/rtp_sender/rtp_sender.h"
#include "tools/rtsp_server/rtsp_server.h"

namespace playback_fixture {

// A session whose one medium is video of payload type 96: encoding at 90 kHz with the fmtp
// parameters, and any further lines of the section.
inline rtsp_server::clip one_video_clip(const std::string& encoding, const std::string& params,
                                        const std::string& extra = "")
{
    rtsp_server::medium video;
    video.media_line = "video 0 RTP/AVP 96";
    video.rtpmap = "96 " + encoding + "/90000";
    video.fmtp = "96 " + params;
    video.control = "trackID=1";
    video.extra = extra;
    rtsp_server::clip c;
    c.media = {video};
    return c;
}

// The first stream of a clip file sent as the session's video.
class rtsp_file_video {
public:
    explicit rtsp_file_video(rtsp_server::clip c) : server_(std::move(c)) {}

    void start(const std::string& clip_path)
    {
        ASSERT_EQ(server_.start(), 0);
        std::map<int, rtp_sender::stream_script> scripts;
        ASSERT_EQ(rtp_sender::scripts_from_file(clip_path, {90000.0}, &scripts), 0);
        sender_ = std::make_unique<rtp_sender::sender>(
            server_, std::map<int, rtp_sender::stream_script>{{0, scripts[0]}});
    }
    std::string url() const { return server_.url(); }
    void stop()
    {
        if (sender_) sender_->stop();
        server_.stop();
    }

private:
    rtsp_server::server server_;
    std::unique_ptr<rtp_sender::sender> sender_;
};

} // namespace playback_fixture
