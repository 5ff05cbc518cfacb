// A handle's life through the public calls: open, state requests and their reports,
// rebuffering, end of stream, close.
#include <cstring>

#include "tests/orvana/handle_fixture.h"

namespace {

TEST_F(HandleTest, WholeLifeReportsEachChangeOnceInOrder)
{
    ss_config c;
    c.reply[SS_PLAY].buffering = false; // the first play waits for the test's buffering report
    configure(c);
    open_ok();

    size_t from = app_.count();
    ov_state_data d = plain();
    ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_OK);
    ASSERT_TRUE(scripted_stream_wait_call("play", kBoundMs));
    // Completed at the source but not yet buffered: the application hears nothing.
    long seen = scripted_stream_updates();
    ASSERT_TRUE(scripted_stream_wait_updates(seen + 20, kBoundMs));
    EXPECT_EQ(app_.sequence(from), "");
    scripted_stream_buffering();
    ASSERT_TRUE(app_.wait_reason(PLAY_CB, from));
    scripted_stream_set_reply(SS_PLAY, ss_reply());

    ASSERT_EQ(request(OVIS_PAUSE, plain()), OV_OK);
    ASSERT_EQ(request(OVIS_FF, at_scale(4)), OV_OK);
    set_rendered_ms(2000);
    // The same speed again changes nothing: reported at once, on this thread.
    size_t before = app_.count();
    ov_state_data ff = at_scale(4);
    ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_FF, &ff), OV_OK);
    ASSERT_EQ(app_.count(), before + 1);
    EXPECT_EQ(app_.events().back().reason, FF_CB);
    EXPECT_EQ(app_.events().back().thread, std::this_thread::get_id());

    ASSERT_EQ(request(OVIS_RW, at_scale(-2)), OV_OK);
    ASSERT_EQ(request(OVIS_PLAY, plain()), OV_OK);

    // The renderer runs dry while playing: a play from the current position.
    scripted_stream_set_reply(SS_PLAY, ss_reply{SS_HELD});
    size_t calls = scripted_stream_calls().size();
    from = app_.count();
    script_.dry = true;
    ASSERT_TRUE(scripted_stream_wait_call("play", kBoundMs, calls));
    script_.dry = false;
    scripted_stream_set_reply(SS_PLAY, ss_reply());
    scripted_stream_release(OV_OK, 0);
    ASSERT_TRUE(app_.wait_reason(PLAY_CB, from));

    // The stream plugin's buffer overfills: the same.
    from = app_.count();
    scripted_stream_update_result(OV_BUFFER_FULL, 1);
    ASSERT_TRUE(app_.wait_reason(PLAY_CB, from));

    ASSERT_EQ(Orvana_Close(handle_), OV_OK);
    ASSERT_TRUE(app_.wait_reason(CLOSE_CB));

    EXPECT_EQ(app_.sequence(),
              "OPEN_CB(0) PLAY_CB(0) PAUSE_CB(0) FF_CB(0) FF_CB(0) RW_CB(0) PLAY_CB(0) "
              "PLAY_CB(0) PLAY_CB(0) CLOSE_CB(0)");
    EXPECT_EQ(stream_calls(),
              "open test://host/clip  | play | pause | ff 0.000 -1.000 4 | rw 0.000 8.000 -2 | "
              "play 56.000 -1.000 1 | play 2.000 -1.000 1 | play 2.000 -1.000 1 | stop | close");
}

TEST_F(HandleTest, CompletionsFromLaterUpdatesGiveTheSameReports)
{
    ss_config c;
    for (ss_reply& r : c.reply) r.when = SS_NEXT_UPDATE;
    configure(c);
    open_ok();
    play_ok();
    ASSERT_EQ(request(OVIS_PAUSE, plain()), OV_OK);
    ASSERT_EQ(request(OVIS_FF, at_scale(8)), OV_OK);
    ASSERT_EQ(Orvana_Close(handle_), OV_OK);
    ASSERT_TRUE(app_.wait_reason(CLOSE_CB));
    EXPECT_EQ(app_.sequence(), "OPEN_CB(0) PLAY_CB(0) PAUSE_CB(0) FF_CB(0) CLOSE_CB(0)");
    EXPECT_EQ(stream_calls(),
              "open test://host/clip  | play | pause | ff 0.000 -1.000 8 | stop | close");
}

TEST_F(HandleTest, EntriesReachTheRendererWhilePlayingOnly)
{
    open_ok();
    scripted_stream_push(0, 0, 9000, "frame-1");
    long seen = scripted_stream_updates();
    ASSERT_TRUE(scripted_stream_wait_updates(seen + 20, kBoundMs));
    EXPECT_EQ(script_.data_entries, 0);
    play_ok();
    ASSERT_TRUE(renderer_.wait_until([](const std::vector<scripted::call>& calls) {
        for (const scripted::call& c : calls)
            if (c.op == "input" && c.type == OV_INPUT_DATA) return true;
        return false;
    }));
    std::vector<scripted::call> inputs = renderer_.inputs();
    for (const scripted::call& c : inputs) {
        if (c.type != OV_INPUT_DATA) continue;
        EXPECT_EQ(std::string(c.data.begin(), c.data.end()), "frame-1");
        EXPECT_EQ(c.timestamp, 9000);
    }
}

struct eof_case {
    const char* options;
    bool fast_forward_first;
    const char* stream_after_eof; // stream calls that end of stream leads to
    const char* app_after_eof;    // reports that follow
    bool closes;
};

class EndOfStreamTest : public HandleTest, public ::testing::WithParamInterface<eof_case> {};

TEST_P(EndOfStreamTest, ActsAsTheOptionSays)
{
    const eof_case& t = GetParam();
    open_ok("test://host/clip", t.options);
    play_ok();
    if (t.fast_forward_first) {
        ASSERT_EQ(request(OVIS_FF, at_scale(4)), OV_OK);
    }
    size_t calls = scripted_stream_calls().size();
    size_t from = app_.count();
    scripted_stream_end();
    if (t.closes) {
        ASSERT_TRUE(app_.wait_reason(CLOSE_CB, from));
    } else if (*t.app_after_eof) {
        ASSERT_TRUE(app_.wait_reason(PAUSE_CB, from));
    } else {
        ASSERT_TRUE(renderer_.wait_until([](const std::vector<scripted::call>& cs) {
            for (const scripted::call& c : cs)
                if (c.type == OV_INPUT_NULL_UPDATE && c.answer == OV_DONE) return true;
            return false;
        }));
        long seen = scripted_stream_updates();
        ASSERT_TRUE(scripted_stream_wait_updates(seen + 50, kBoundMs));
    }
    EXPECT_EQ(stream_calls(calls), t.stream_after_eof);
    EXPECT_EQ(app_.sequence(from), t.app_after_eof);
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, EndOfStreamTest,
    ::testing::Values(eof_case{"ov_eof_behavior=0", false, "pause", "PAUSE_CB(0)", false},
                      eof_case{"", false, "stop | close", "CLOSE_CB(0)", true},
                      eof_case{"ov_eof_behavior=1", false, "stop | close", "CLOSE_CB(0)", true},
                      eof_case{"ov_eof_behavior=2", false, "", "", false},
                      // A value the option does not know leaves the default: stop and close.
                      eof_case{"ov_eof_behavior=7", false, "stop | close", "CLOSE_CB(0)", true},
                      eof_case{"ov_eof_behavior=0x", false, "stop | close", "CLOSE_CB(0)", true},
                      eof_case{"ov_eof_behavior=1", true, "pause", "PAUSE_CB(0)", false}));

TEST_F(HandleTest, EndOfStreamPausesAPluginWithoutPauseSlot)
{
    ss_config c;
    c.has_pause = false;
    configure(c);
    open_ok("test://host/clip", "ov_eof_behavior=0");
    play_ok();
    ov_state_data d = plain();
    EXPECT_EQ(OrvanaSetPlayerState(handle_, OVIS_PAUSE, &d), OV_NOT_SUPPORTED);
    size_t from = app_.count();
    size_t calls = scripted_stream_calls().size();
    scripted_stream_end();
    ASSERT_TRUE(app_.wait_reason(PAUSE_CB, from));
    EXPECT_EQ(app_.sequence(from), "PAUSE_CB(0)");
    EXPECT_EQ(stream_calls(calls), "");
    // Paused for good: a play resumes it.
    play_ok();
}

TEST_F(HandleTest, DryStreamRebuffersOnlyWhenAllowedAndPlaying)
{
    open_ok("test://host/clip", "ov_empty_behavior=0");
    play_ok();
    size_t calls = scripted_stream_calls().size();
    script_.dry = true;
    ASSERT_TRUE(renderer_.wait_until([](const std::vector<scripted::call>& cs) {
        int dry = 0;
        for (const scripted::call& c : cs)
            if (c.type == OV_INPUT_NULL_UPDATE && c.answer == OV_BUFFER_EMPTY) dry++;
        return dry >= 20;
    }));
    EXPECT_EQ(stream_calls(calls), "");
    script_.dry = false;
}

TEST_F(HandleTest, BufferedTimeAboveTheMaximumRebuffersOnce)
{
    ss_config c;
    c.buffer_ms[0] = 700;
    configure(c);
    set_rendered_ms(1500);
    open_ok("test://host/clip", "ov_max_buffer=900");
    play_ok();
    scripted_stream_set_reply(SS_PLAY, ss_reply{SS_HELD});
    size_t from = app_.count();
    size_t calls = scripted_stream_calls().size();
    // 700 ms at the source and 300 ms in the renderer exceed 900 ms: a play from the position.
    renderer_params::video_ms = 300;
    ASSERT_TRUE(scripted_stream_wait_call("play", kBoundMs, calls));
    scripted_stream_set_buffer_ms(100, 0);
    scripted_stream_set_reply(SS_PLAY, ss_reply());
    scripted_stream_release(OV_OK, 0);
    ASSERT_TRUE(app_.wait_reason(PLAY_CB, from));
    long seen = scripted_stream_updates();
    ASSERT_TRUE(scripted_stream_wait_updates(seen + 30, kBoundMs));
    EXPECT_EQ(stream_calls(calls), "play 1.500 -1.000 1");
    EXPECT_EQ(app_.sequence(from), "PLAY_CB(0)");
}

TEST_F(HandleTest, BufferedTimeIsNotCheckedWithoutAMaximum)
{
    ss_config c;
    c.buffer_ms[0] = 100000;
    c.buffer_ms[1] = 100000;
    configure(c);
    renderer_params::video_ms = 100000;
    open_ok("test://host/clip", "ov_max_buffer=0");
    play_ok();
    size_t calls = scripted_stream_calls().size();
    long seen = scripted_stream_updates();
    ASSERT_TRUE(scripted_stream_wait_updates(seen + 50, kBoundMs));
    EXPECT_EQ(stream_calls(calls), "");
}

TEST_F(HandleTest, FastForwardPlayTimeStopsAtTheClipsEnd)
{
    ss_config c;
    c.range_end = 10.0;
    configure(c);
    open_ok();
    play_ok();
    ASSERT_EQ(request(OVIS_FF, at_scale(5)), OV_OK);
    set_rendered_ms(1344);
    EXPECT_EQ(play_time(), 6720);
    // Five times 2.6 s rendered would be 13 s into a 10 s clip.
    set_rendered_ms(2600);
    EXPECT_EQ(play_time(), 10000);
    // The pause that ends a trick play at the end of the stream stays there too.
    size_t from = app_.count();
    scripted_stream_end();
    ASSERT_TRUE(app_.wait_reason(PAUSE_CB, from));
    EXPECT_EQ(play_time(), 10000);
}

TEST_F(HandleTest, PlayAfterFastForwardStartsFromThePosition)
{
    ss_config c;
    c.range_start = 10.0;
    configure(c);
    open_ok();
    play_ok();
    ASSERT_EQ(request(OVIS_FF, at_scale(4)), OV_OK);
    set_rendered_ms(1000);
    size_t calls = scripted_stream_calls().size();
    ASSERT_EQ(request(OVIS_PLAY, plain()), OV_OK);
    EXPECT_EQ(stream_calls(calls), "play 14.000 -1.000 1");
    // Back at normal speed, a pause and a plain play resume without a range.
    ASSERT_EQ(request(OVIS_PAUSE, plain()), OV_OK);
    calls = scripted_stream_calls().size();
    ASSERT_EQ(request(OVIS_PLAY, plain()), OV_OK);
    EXPECT_EQ(stream_calls(calls), "play");
}

TEST_F(HandleTest, PlayWithARangeIsIssuedAtNormalSpeed)
{
    open_ok();
    play_ok();
    size_t calls = scripted_stream_calls().size();
    ov_state_data d = plain();
    d.range_set = 1;
    d.start = 30.0;
    d.end = 0.0; // no end: open
    ASSERT_EQ(request(OVIS_PLAY, d), OV_OK);
    d.start = -3.0;
    d.end = 45.0;
    ASSERT_EQ(request(OVIS_PLAY, d), OV_OK);
    EXPECT_EQ(stream_calls(calls), "play 30.000 -1.000 1 | play -1.000 45.000 1");
}

struct failed_trick_case {
    ss_when when;
    int state;
};

class FailedTrickPlayTest : public HandleTest,
                            public ::testing::WithParamInterface<failed_trick_case> {};

TEST_P(FailedTrickPlayTest, ReachesTheApplicationAndThePlayerKeepsPlaying)
{
    const failed_trick_case& t = GetParam();
    ss_config c;
    c.reply[t.state == OVIS_FF ? SS_FF : SS_RW] = ss_reply{t.when, OV_OK, OV_ERROR, 0, true};
    configure(c);
    open_ok();
    play_ok();
    size_t from = app_.count();
    ov_state_data d = at_scale(t.state == OVIS_FF ? 4 : -4);
    ASSERT_EQ(OrvanaSetPlayerState(handle_, t.state, &d), OV_OK);
    ASSERT_TRUE(app_.wait_reason(t.state + 2, from));
    EXPECT_EQ(app_.sequence(from), std::string(reason_name(t.state + 2)) + "(-1)");
    // Still playing: new entries reach the renderer and play time is answered.
    int before = script_.data_entries;
    scripted_stream_push(0, 0, 0, "after");
    ASSERT_TRUE(renderer_.wait_until(
        [&](const std::vector<scripted::call>&) { return script_.data_entries > before; }));
    set_rendered_ms(500);
    EXPECT_EQ(play_time(), 500);
    // Not left half-changed: the next request is accepted and completes.
    ASSERT_EQ(request(OVIS_PAUSE, plain()), OV_OK);
    EXPECT_EQ(app_.sequence(from), std::string(reason_name(t.state + 2)) + "(-1) PAUSE_CB(0)");
}

INSTANTIATE_TEST_SUITE_P(Replies, FailedTrickPlayTest,
                         ::testing::Values(failed_trick_case{SS_IN_CALL, OVIS_FF},
                                           failed_trick_case{SS_NEXT_UPDATE, OVIS_FF},
                                           failed_trick_case{SS_IN_CALL, OVIS_RW},
                                           failed_trick_case{SS_NEXT_UPDATE, OVIS_RW}));

TEST_F(HandleTest, FailedPlayAndPauseReportsReachTheApplicationAtOnce)
{
    ss_config c;
    c.reply[SS_PAUSE] = ss_reply{SS_NEXT_UPDATE, OV_OK, OV_NOT_FOUND, 0, true};
    configure(c);
    open_ok();
    play_ok();
    size_t from = app_.count();
    ov_state_data d = plain();
    ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PAUSE, &d), OV_OK);
    ASSERT_TRUE(app_.wait_reason(PAUSE_CB, from));
    EXPECT_EQ(app_.sequence(from), "PAUSE_CB(-404)");
}

TEST_F(HandleTest, InfoReportsPassAtOnceWithoutEndingAPendingChange)
{
    ss_config c;
    c.reply[SS_PLAY].when = SS_HELD;
    configure(c);
    open_ok();
    ov_state_data d = plain();
    ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_OK);
    ASSERT_TRUE(scripted_stream_wait_call("play", kBoundMs));
    size_t from = app_.count();
    scripted_stream_info(CB_PROGRESS, "Buffering 50%");
    ASSERT_TRUE(app_.wait_reason(INFO_CB, from));
    app_event info = app_.events().back();
    EXPECT_EQ(info.flags, CB_PROGRESS);
    EXPECT_EQ(info.info, "Buffering 50%");
    // The play is still pending.
    EXPECT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_NOT_READY);
    scripted_stream_release(OV_OK, 0);
    ASSERT_TRUE(app_.wait_reason(PLAY_CB, from));
    EXPECT_EQ(app_.sequence(from), "PLAY_CB(0)");
}

TEST_F(HandleTest, ClearDataFromTheStreamClearsThePausedPlayers)
{
    ss_config c;
    c.reply[SS_PLAY] = ss_reply{SS_NEXT_UPDATE, OV_OK, OV_OK, CB_CLEAR_DATA, true};
    configure(c);
    open_ok();
    play_ok();
    ASSERT_EQ(request(OVIS_PAUSE, plain()), OV_OK);
    renderer_.clear_calls();
    ASSERT_EQ(request(OVIS_PLAY, plain()), OV_OK);
    EXPECT_EQ(renderer_.calls_of("clear_data").size(), 1u);
}

} // namespace
