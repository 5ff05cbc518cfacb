// A server that misbehaves: each case ends in an error code (through the open's or the
// play's completion, or update's result), once, with no crash and no wait past the reply
// time-out.
#include <sys/ioctl.h>

#include <cstring>

#include "platform/win_time.h"
#include "tests/rtsp/rtsp_fixture.h"

namespace {

using rtsp_server::action;
using rtsp_server::rule;

// The call whose outcome is judged. For play, the open before it has to succeed.
enum class stage { open, play };
// With completion, the error comes while the clock stands still; with timeout, it comes only once
// the manual clock reaches the reply time-out.
enum class ends { completion, timeout };

// One row of the table: the clip the server offers, the rule that bends one of its replies, and
// the error expected. A default rule leaves the replies alone, so the clip itself is then what is
// wrong.
struct bad_case {
    const char* what;
    rtsp_server::clip clip;
    rule r;
    stage at;
    ends how;
    int rv;
};

// The length is text used as given and never computed from the body, so a case can announce a size
// that is negative, too large or not a number.
std::string describe_reply(const std::string& type, const std::string& length,
                           const std::string& body)
{
    return "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: " + type +
           "\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

std::vector<bad_case> cases()
{
    const rtsp_server::clip demo = rtsp_server::demo_clip();
    const std::string sdp = demo.sdp();
    rtsp_server::clip no_rtpmap = demo;
    // Only the first medium is spoilt, and in a copy, so the other cases still get the intact demo
    // clip.
    no_rtpmap.media[0].rtpmap.clear();
    rtsp_server::clip long_control = demo;
    long_control.media[0].control = std::string(300, 'k');
    rtsp_server::clip no_control = demo;
    no_control.media[1].control.clear();
    // Announces 400 bytes, sends 50 and closes. The close is what makes this end at once with
    // OV_ERROR; the case announcing 4000 bytes on an open connection has to run into the time-out.
    rule closed_mid_reply{"DESCRIBE", 1, action::raw, 0,
                          describe_reply("application/sdp", "400", sdp.substr(0, 50))};
    closed_mid_reply.close_after = true;
    std::string long_name(200, 'H');
    rtsp_server::clip many_media = demo;
    many_media.media.clear();
    // Each copy gets its own control, trackID=1 to trackID=600, so the media differ from one
    // another.
    for (int i = 0; i < 600; ++i) {
        rtsp_server::medium m = demo.media[1];
        m.control = "trackID=" + std::to_string(i + 1);
        many_media.media.push_back(m);
    }
    // The interleaved frame needs its explicit length of 10 (four header bytes, abcd, CRLF),
    // because a string built from the bare literal would stop at the first zero byte. Its literal
    // is split after \x04 since the letters abcd are hex digits and would be read as part of the
    // escape. The limit case announces 1048577 bytes, one more than 1024 * 1024.
    return {
        // Refused at once instead of each section being walked for every other.
        {"an SDP of 600 media", many_media, rule{}, stage::open, ends::completion,
         OV_NOT_SUPPORTED},
        {"no CRLF at all", demo, rule{"DESCRIBE", 1, action::raw, 0, "RTSP/1.0 200 OK"},
         stage::open, ends::timeout, OV_TIMEDOUT},
        {"a line longer than the reader takes", demo,
         rule{"DESCRIBE", 1, action::raw, 0, std::string(600, 'x')}, stage::open, ends::completion,
         OV_INVALID_PARAMS},
        {"a status line without a number", demo,
         rule{"DESCRIBE", 1, action::raw, 0, "RTSP/1.0 OK\r\nCSeq: {cseq}\r\n\r\n"}, stage::open,
         ends::completion, OV_ERROR},
        {"Content-Length larger than what arrives", demo,
         rule{"DESCRIBE", 1, action::raw, 0, describe_reply("application/sdp", "4000", sdp)},
         stage::open, ends::timeout, OV_TIMEDOUT},
        {"a negative Content-Length", demo,
         rule{"DESCRIBE", 1, action::raw, 0, describe_reply("application/sdp", "-5", sdp)},
         stage::open, ends::completion, OV_INVALID_PARAMS},
        {"a huge Content-Length", demo,
         rule{"DESCRIBE", 1, action::raw, 0, describe_reply("application/sdp", "99999999999", sdp)},
         stage::open, ends::completion, OV_INVALID_PARAMS},
        {"a Content-Length above the limit", demo,
         rule{"DESCRIBE", 1, action::raw, 0, describe_reply("application/sdp", "1048577", sdp)},
         stage::open, ends::completion, OV_INVALID_PARAMS},
        {"a Content-Length that is no number", demo,
         rule{"DESCRIBE", 1, action::raw, 0, describe_reply("application/sdp", "many", sdp)},
         stage::open, ends::completion, OV_INVALID_PARAMS},
        {"SDP with no media", demo,
         rule{"DESCRIBE", 1, action::raw, 0,
              describe_reply("application/sdp", "10", "v=0\r\ns=x\r\n")},
         stage::open, ends::completion, OV_ERROR},
        {"a body that is not SDP", demo,
         rule{"DESCRIBE", 1, action::raw, 0, describe_reply("text/plain", "4", "abcd")},
         stage::open, ends::completion, OV_ERROR},
        {"a reply with the wrong CSeq", demo, rule{"DESCRIBE", 1, action::wrong_cseq}, stage::open,
         ends::completion, OV_INVALID_PARAMS},
        {"a reply without CSeq value", demo,
         rule{"OPTIONS", 1, action::raw, 0, "RTSP/1.0 200 OK\r\nCSeq:\r\n\r\n"}, stage::open,
         ends::completion, OV_INVALID_PARAMS},
        {"a resource not found", demo, rule{"DESCRIBE", 1, action::status, 404}, stage::open,
         ends::completion, OV_NOT_FOUND},
        {"a server error", demo, rule{"OPTIONS", 1, action::status, 503}, stage::open,
         ends::completion, OV_ERROR},
        {"a silent server", demo, rule{"DESCRIBE", 1, action::silent}, stage::open, ends::timeout,
         OV_TIMEDOUT},
        {"a dropped connection", demo, rule{"DESCRIBE", 1, action::drop}, stage::open,
         ends::completion, OV_ERROR},
        {"a connection closed mid-reply", demo, closed_mid_reply, stage::open, ends::completion,
         OV_ERROR},
        {"a header name too long", demo,
         rule{"OPTIONS", 1, action::raw, 0, "RTSP/1.0 200 OK\r\n" + long_name + ": 1\r\n\r\n"},
         stage::open, ends::completion, OV_INVALID_PARAMS},
        {"a line that starts no reply", demo,
         rule{"OPTIONS", 1, action::raw, 0, "HTTP/1.1 200 OK\r\n\r\n"}, stage::open,
         ends::completion, OV_INVALID_PARAMS},
        {"an interleaved frame before any set-up", demo,
         rule{"OPTIONS", 1, action::raw, 0,
              std::string("$\x00\x00\x04"
                          "abcd\r\n",
                          10)},
         stage::open, ends::completion, OV_INVALID_PARAMS},
        {"media with no rtpmap", no_rtpmap, rule{}, stage::play, ends::completion,
         OV_INVALID_PARAMS},
        {"a control longer than its limit", long_control, rule{}, stage::play, ends::completion,
         OV_INVALID_PARAMS},
        {"media with no control", no_control, rule{}, stage::play, ends::completion,
         OV_INVALID_PARAMS},
        {"a silent SETUP", demo, rule{"SETUP", 1, action::silent}, stage::play, ends::timeout,
         OV_TIMEDOUT},
    };
}

class RtspBadInput : public RtspSession {
protected:
    // True once the server has logged as many requests of the rule's method as the rule's
    // occurrence asks for. An occurrence of 0 or less counts as 1, so at least one request is
    // always required.
    bool sent(const rule& r) const
    {
        int seen = 0;
        for (const rtsp_server::request& q : server.requests())
            if (q.method == r.method) ++seen;
        return seen >= (r.occurrence > 0 ? r.occurrence : 1);
    }

    // Text for a failed expectation: each completion as reason/result/info, then the last update
    // result, to show which extra event arrived.
    std::string reasons() const
    {
        std::string out = "completions:";
        for (const completion& e : events)
            out += " " + std::to_string(e.reason) + "/" + std::to_string(e.rv) + "/" + e.info;
        return out + " last update: " + std::to_string(last_update);
    }

    // Bytes waiting in the plugin's control socket.
    int unread_bytes() const
    {
        // A failed ioctl gives -1 and not 0, so a caller waiting for 0 does not take an error for
        // a drained socket.
        int n = 0;
        return ioctl(plug()->sock.socket, FIONREAD, &n) == 0 ? n : -1;
    }

    // An ASSERT that fails inside the loop returns from the test before the clock is switched
    // back, so it is done here too. Otherwise the manual clock would stay on for the tests that
    // follow.
    void TearDown() override
    {
        RtspSession::TearDown();
        win_time_manual_disable();
    }
};

// Runs the whole table on one fixture, rebuilding the server and session for each row. A failed
// ASSERT leaves the function, so the rows after it are not run; a failed EXPECT lets them go on.
TEST_F(RtspBadInput, EachEndsInItsErrorCode)
{
    for (const bad_case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Ends the session of the previous row, or the one from set-up, before its server is
        // destroyed. The qualified call runs only the base class part.
        RtspSession::TearDown();
        // Completions and results of the previous row would otherwise satisfy the waits below
        // straight away.
        events.clear();
        last_update = OV_OK;
        // The fixture holds the server by value, so it is destroyed and built again in the same
        // storage with this row's clip. The two lines belong together: the fixture's own
        // destructor needs a live object there.
        server.~server();
        new (&server) rtsp_server::server(c.clip);
        ASSERT_EQ(server.start(), 0);
        // Rows whose fault lies in the clip carry a default rule with an empty method, and none is
        // installed for them.
        if (!c.r.method.empty()) server.add_rule(c.r);
        // The reply time-out runs on the manual clock, so that it passes without waiting.
        win_time_manual_enable(0);
        ASSERT_EQ(open("rtsp_timeout=2000"), OV_OK);
        int reason = OPEN_CB;
        // Index of the first event that counts. For play it is moved past the events of the open,
        // so that only later ones are searched.
        size_t from = 0;
        if (c.at == stage::play) {
            ASSERT_TRUE(turn_until_reason(OPEN_CB));
            ASSERT_EQ(find(OPEN_CB)->rv, OV_OK);
            from = events.size();
            ASSERT_EQ(rtsp_play(instance, nullptr, record, this), OV_OK);
            reason = PLAY_CB;
            // Only what the play's turns return counts.
            last_update = OV_OK;
        }
        if (c.how == ends::completion) {
            // Stops on either form of failure: a completion with the awaited reason, or a negative
            // result from update. The branch below tells which one came.
            ASSERT_TRUE(
                turn_until([&] { return find(reason, from) != nullptr || last_update < 0; }));
            if (c.at == stage::play && !find(reason, from)) {
                // A set-up step that fails before anything is sent ends the turn instead.
                EXPECT_EQ(last_update, c.rv);
            } else {
                ASSERT_NE(find(reason, from), nullptr);
                EXPECT_EQ(find(reason, from)->rv, c.rv);
            }
        } else {
            // The request the misbehaviour answers is sent (its timer starts at manual time 0)
            // and everything the server wrote is read: a read after the clock moves would
            // start the reply timer again.
            ASSERT_TRUE(turn_until([&] { return sent(c.r); }));
            // The order matters: the request is seen, then the server has finished writing, then
            // the socket is empty. Checking the socket first could find it empty merely because
            // the reply had not been written yet.
            ASSERT_TRUE(server.wait_delivered());
            ASSERT_TRUE(turn_until([&] { return unread_bytes() == 0; }));
            // With the clock frozen, extra turns must neither fail nor complete anything: what has
            // arrived so far is an unfinished reply, not an error.
            for (int i = 0; i < 20; ++i) EXPECT_EQ(rtsp_update(instance), OV_OK);
            EXPECT_EQ(find(reason, from), nullptr);
            // The time-out is 2000 ms and the clock moves in microseconds. This stops at 1999 ms,
            // where update must still return OV_OK; the next 1000 microseconds reach 2000 ms
            // exactly, and that turn returns the error.
            win_time_manual_advance(1999 * 1000);
            EXPECT_EQ(rtsp_update(instance), OV_OK);
            win_time_manual_advance(1000);
            EXPECT_EQ(rtsp_update(instance), c.rv);
        }
        // Reported once; later turns add nothing and send nothing.
        const size_t count = events.size();
        const int cseq = plug()->cseq;
        for (int i = 0; i < 3; ++i) rtsp_update(instance);
        EXPECT_EQ(events.size(), count) << reasons();
        EXPECT_EQ(plug()->cseq, cseq);
        // The next row tears down and starts its server on the real clock, then begins again from
        // manual time 0.
        win_time_manual_disable();
    }
}

TEST_F(RtspBadInput, AnOverlongRequestIsRefusedNotCut)
{
    // The path alone is 265 characters, so a request containing it cannot fit in 255 whatever else
    // the line holds.
    const std::string path = "clip/" + std::string(260, 'p');
    // The open itself is accepted; the refusal arrives later through its completion.
    ASSERT_EQ(open("", path), OV_OK);
    ASSERT_TRUE(turn_until_reason(OPEN_CB));
    // The DESCRIBE would pass its 255 characters: refused, and only OPTIONS was sent.
    EXPECT_EQ(find(OPEN_CB)->rv, OV_INVALID_PARAMS);
    // A shortened DESCRIBE would show up here as a second request.
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
