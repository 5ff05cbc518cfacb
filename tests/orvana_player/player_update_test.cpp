// Feeding the chains from a real zel_buffer: what each answer of an input leads to, pause
// ticks, state reports, end of stream and clearing.
#include <string>

#include "tests/orvana_player/player_fixture.h"

namespace {

// One input call written as a short token: D data, N NULL update, P pause tick,
// X discontinuity, E end of stream, T timestamp; followed by the payload's first byte
// when there is a payload.
std::string token(const scripted::call& c)
{
    // The call type is the index: 0 gives D, 1 gives N, up to 5 for T. A value outside that range
    // becomes a question mark instead of reading past the array.
    static const char letters[] = "DNPXET";
    std::string t(1, c.type >= 0 && c.type <= 5 ? letters[c.type] : '?');
    if (!c.data.empty()) t += std::to_string(c.data[0]);
    return t;
}

// Joins the tokens with single spaces, so a whole exchange compares as one string such as "D0 N N
// D1".
std::string tokens(const std::vector<scripted::call>& calls)
{
    std::string s;
    for (const scripted::call& c : calls) s += (s.empty() ? "" : " ") + token(c);
    return s;
}

class UpdateTest : public PlayerTest {
protected:
    // One renderer per stream: ren0 takes "s0", ren1 takes "s1" and so on.
    void open_streams(int n)
    {
        std::string format;
        for (int i = 0; i < n; i++) {
            // The formats are joined with &, one part per stream: n = 2 opens "s0&s1", and ren_[i]
            // is the renderer of stream i.
            std::string s = "s" + std::to_string(i);
            ren_.push_back(&add_renderer("ren" + std::to_string(i), s));
            format += (i ? "&" : "") + s;
        }
        ASSERT_EQ(0, open(format));
        // Drops whatever was reported while opening, so a test sees the reports of its own updates
        // alone.
        reports_.clear();
    }

    // Borrowed pointers: plugins_ owns the players. A test that calls reset() has to clear this
    // vector too, or open_streams would append behind dangling entries.
    std::vector<scripted::scripted_player*> ren_;
};

TEST_F(UpdateTest, DeliveryFollowsTheInputsAnswers)
{
    struct row {
        const char* what;
        // With several bits set, one call type is chosen: timestamp wins over end of stream, which
        // wins over discontinuity. The rows with combined bits pin this order.
        std::vector<uint8_t> entries; // info byte of each entry; payload {index}
        std::vector<int> answers;     // the input's answers, in order (then 0)
        std::vector<int> results;     // of each update
        const char* calls;
        const char* idles; // idle flag of each update
        int left;          // entries left in the buffer
    };
    const int FULL = OV_BUFFER_FULL, WB = OV_WOULDBLOCK, DONE = OV_DONE;
    // The would-block row shows how to read the table. D0 is answered with would-block, so the
    // input holds the entry and the flag is 1. The first NULL update gets would-block again, flag
    // 1. The second gets 0, which releases entry 0, flag 0. Then D1 is consumed, flag 0. That
    // makes "D0 N N D1" and "1100" with nothing left. After buffer full the entry itself is
    // offered again instead, so D0 repeats.
    const row rows[] = {
        {"consumed entries are released", {0, 0}, {0, 0}, {0, 0, 0}, "D0 D1 N", "001", 0},
        {"OV_DONE to an entry consumes it", {0, 0}, {DONE, 0}, {0, 0}, "D0 D1", "00", 0},
        {"buffer full offers the same entry again",
         {0, 0},
         {FULL, FULL, 0, 0},
         {0, 0, 0, 0},
         "D0 D0 D0 D1",
         "1100",
         0},
        {"would-block gets NULL updates until 0",
         {0, 0},
         {WB, WB, 0, 0},
         {0, 0, 0, 0},
         "D0 N N D1",
         "1100",
         0},
        {"would-block released by OV_DONE", {0, 0}, {WB, DONE, 0}, {0, 0, 0}, "D0 N D1", "100", 0},
        {"held entry stays held after buffer full",
         {0, 0},
         {WB, FULL, 0, 0},
         {0, 0, 0, 0},
         "D0 N N D1",
         "1100",
         0},
        {"held entry stays held after would-block",
         {0},
         {WB, WB, WB},
         {0, 0, 0},
         "D0 N N",
         "111",
         1},
        {"end-of-stream bit", {OV_ENTRY_EOF}, {0}, {0}, "E0", "0", 0},
        {"end of stream and discontinuity",
         {OV_ENTRY_EOF | OV_ENTRY_DISCONTINUITY},
         {0},
         {0},
         "E0",
         "0",
         0},
        {"discontinuity bit", {OV_ENTRY_DISCONTINUITY}, {0}, {0}, "X0", "0", 0},
        {"timestamp bit", {OV_ENTRY_TIMESTAMP}, {0}, {0}, "T0", "0", 0},
        {"every bit",
         {OV_ENTRY_TIMESTAMP | OV_ENTRY_EOF | OV_ENTRY_DISCONTINUITY},
         {0},
         {0},
         "T0",
         "0",
         0},
        {"failure ends the update and keeps the entry",
         {0},
         {OV_ERROR, 0},
         {OV_ERROR, 0},
         "D0 D0",
         "10",
         0},
        {"failure after would-block keeps the entry",
         {0},
         {WB, OV_NOT_READY},
         {0, OV_NOT_READY},
         "D0 N",
         "11",
         1},
        {"dry stream", {}, {OV_BUFFER_EMPTY}, {OV_BUFFER_EMPTY}, "N", "1", 0},
        {"done after end of stream", {}, {DONE}, {OV_DONE}, "N", "1", 0},
        {"failure to a NULL update", {}, {OV_NOT_READY}, {OV_NOT_READY}, "N", "1", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        open_streams(1);
        attach(1);
        play();
        // The payload is the index of the entry, so D1 in the expected calls means the second
        // entry.
        for (size_t i = 0; i < r.entries.size(); i++)
            put(0, r.entries[i], {static_cast<uint8_t>(i)});
        // Nothing has been updated yet, so the first queued answer meets the first input call of
        // the row.
        ren_[0]->queue_inputs(r.answers);
        std::string idles;
        for (size_t u = 0; u < r.results.size(); u++) {
            uint8_t idle = 0;
            EXPECT_EQ(r.results[u], update(&idle)) << "update " << u;
            idles += idle ? '1' : '0';
        }
        EXPECT_EQ(r.calls, tokens(ren_[0]->inputs()));
        EXPECT_EQ(r.idles, idles);
        // The count tells an entry that was let go from one the input still holds, which the calls
        // alone do not show.
        EXPECT_EQ(r.left, zel_buffer_entry_count(buf_, 0));
        // The reset destroys the scripted players, so the pointers in ren_ have to go with it
        // before the next row.
        reset();
        ren_.clear();
    }
}

TEST_F(UpdateTest, NullUpdateAnswersBecomeTheStreamsStatus)
{
    open_streams(1);
    attach(1);
    play();
    // Buffer full to a NULL update of a dry stream: the next entry is offered as data.
    ren_[0]->queue_inputs({OV_BUFFER_FULL});
    EXPECT_EQ(0, update());
    put(0, 0, {5});
    EXPECT_EQ(0, update());
    // Would-block to a NULL update: NULL updates follow even though an entry waits, and
    // since the input holds no entry, its final 0 releases nothing: the waiting entry is
    // offered next, not dropped unseen.
    ren_[0]->queue_inputs({OV_WOULDBLOCK, OV_WOULDBLOCK});
    EXPECT_EQ(0, update());
    put(0, 0, {6});
    EXPECT_EQ(0, update());
    EXPECT_EQ(0, update());
    // The fifth update only ended the would-block state. Entry 6 must still be in the buffer here,
    // because no input has seen it.
    EXPECT_EQ(1, zel_buffer_entry_count(buf_, 0));
    EXPECT_EQ(0, update());
    // By update: N answered buffer full, D5, N answered would-block, N answered would-block while
    // entry 6 waits, N answered 0, and D6.
    EXPECT_EQ("N D5 N N N D6", tokens(ren_[0]->inputs()));
    EXPECT_EQ(0, zel_buffer_entry_count(buf_, 0));
}

TEST_F(UpdateTest, OneEntryPerStreamPerUpdate)
{
    open_streams(2);
    attach(2);
    play();
    for (uint8_t i = 0; i < 3; i++) {
        put(0, 0, {i});
        // The second stream counts from 10, so an entry routed to the wrong renderer would show up
        // in its tokens.
        put(1, 0, {static_cast<uint8_t>(10 + i)});
    }
    for (int u = 0; u < 3; u++) {
        uint8_t idle = 1;
        EXPECT_EQ(0, update(&idle));
        // Both streams delivered an entry in this update, so nothing was idle.
        EXPECT_EQ(0, idle);
    }
    EXPECT_EQ("D0 D1 D2", tokens(ren_[0]->inputs()));
    EXPECT_EQ("D10 D11 D12", tokens(ren_[1]->inputs()));
}

TEST_F(UpdateTest, StreamWithoutCompleteEntryDoesNotHoldUpTheOthers)
{
    open_streams(2);
    attach(2);
    play();
    // Builds the entry by hand because put() could not leave it incomplete: the last argument of
    // the commit is 0 here, where a complete entry has 1.
    zel_buffer_entry e = {};
    e.msize = OV_ENTRY_HEADER_SIZE;
    e.size = 1;
    ASSERT_EQ(0, zel_buffer_get_write_buffer(buf_, 0, &e));
    write_entry_header(e.meta_data, 0, 0, nullptr, 0);
    e.data[0] = 7;
    ASSERT_EQ(0, zel_buffer_commit(buf_, 0, &e, 0)); // incomplete, so invisible
    put(1, 0, {1});
    uint8_t idle = 0;
    // Stream 0 gets a NULL update and answers 0, so the same update goes on to stream 1 and
    // delivers its entry.
    EXPECT_EQ(0, update(&idle));
    // One stream without data is enough to set the flag, even though the other stream consumed an
    // entry.
    EXPECT_EQ(1, idle) << "a stream had no complete entry";
    EXPECT_EQ("N", tokens(ren_[0]->inputs()));
    EXPECT_EQ("D1", tokens(ren_[1]->inputs()));

    // A dry stream ends the update there: later streams wait for the next one.
    put(1, 0, {2});
    ren_[0]->queue_inputs({OV_BUFFER_EMPTY});
    EXPECT_EQ(OV_BUFFER_EMPTY, update(&idle));
    EXPECT_EQ(1, idle);
    // Entry 2 was ready but is not delivered: the answer of stream 0 ended the update before
    // stream 1 had its turn.
    EXPECT_EQ("D1", tokens(ren_[1]->inputs()));
}

// The error records of one update, by level.
int errors_only(void* ctx, int level, const char* format, va_list args)
{
    // Drops the records of other levels, so a search in the text finds only what was logged as an
    // error.
    if (level != ZELLOG_ERROR) return 0;
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
    *static_cast<std::string*>(ctx) += line;
    return 0;
}

TEST_F(UpdateTest, ADryStreamIsAnErrorOnlyWhilePlaying)
{
    const struct {
        int state;
        bool error;
    } cases[] = {{OVIS_PLAY, true}, {OVIS_FF, false}, {OVIS_RW, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.state);
        // The reset stands at the start of the pass, so the last state is left to TearDown. On the
        // first pass there is no player or buffer yet, and the cleanup skips both.
        reset();
        ren_.clear();
        open_streams(1);
        attach(1);
        ovplayer_set_state(&player_, t.state);
        // This first update takes its NULL update with the default answer 0, so the state change
        // is over before the dry answer is queued.
        ASSERT_EQ(0, update()); // enters the state
        std::string errors;
        // Swapped in for the one update under test, so errors logged while opening or entering the
        // state do not count.
        zel_log_set_hook(errors_only, &errors);
        ren_[0]->queue_inputs({OV_BUFFER_EMPTY});
        EXPECT_EQ(OV_BUFFER_EMPTY, update());
        // The hook points at a local string, so it has to be replaced before the string goes out
        // of scope.
        zel_log_set_hook(capture_log, &log_);
        // The return value is OV_BUFFER_EMPTY in all three states. What differs is whether the
        // record about it has error level.
        EXPECT_EQ(errors.find("rv=OV_BUFFER_EMPTY") != std::string::npos, t.error) << errors;
    }
}

TEST_F(UpdateTest, EveryStreamDoneEndsTheUpdateWithDone)
{
    open_streams(2);
    attach(2);
    play();
    // Each renderer accepts data with 0 but answers OV_DONE as soon as its stream has nothing to
    // offer.
    for (auto* r : ren_)
        r->set_input_handler(
            [](const scripted::call& c) { return c.type == OV_INPUT_NULL_UPDATE ? OV_DONE : 0; });
    put(1, 0, {1});
    // Stream 0 is done and stream 1 still consumes an entry. A single done stream does not end
    // playback, so the result is 0.
    EXPECT_EQ(0, update()) << "one stream still delivers";
    EXPECT_EQ(OV_DONE, update());
    // The answer is repeatable: calling again after the end gives OV_DONE once more.
    EXPECT_EQ(OV_DONE, update());
}

TEST_F(UpdateTest, StateChangesAreReported)
{
    struct row {
        int state;
        int reason;
    };
    const row rows[] = {{OVIS_PLAY, PLAY_CB}, {OVIS_FF, FF_CB}, {OVIS_RW, RW_CB}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.state);
        open_streams(1);
        attach(1);
        // The entry is put in while the player is still stopped, so the next update proves that a
        // stopped player leaves it alone.
        put(0, 0, {1});
        uint8_t idle = 0;
        EXPECT_EQ(0, update(&idle));
        EXPECT_EQ(1, idle) << "stopped";
        EXPECT_TRUE(reports_.empty());
        // The request alone reports nothing. The next update enters the state, sends the report
        // and delivers the waiting entry in one go.
        ovplayer_set_state(&player_, r.state);
        EXPECT_EQ(0, update(&idle));
        ASSERT_EQ((std::vector<int>{r.reason}), reasons_of(reports_));
        EXPECT_EQ(0, reports_[0].rv);
        EXPECT_EQ(r.state, ovplayer_get_state(&player_));
        EXPECT_EQ("D1", tokens(ren_[0]->inputs())) << "the update that enters play delivers";
        EXPECT_EQ(0, update());
        // Staying in the same state adds no second report.
        EXPECT_EQ(1u, reports_.size());

        ovplayer_set_state(&player_, OVIS_STOP);
        put(0, 0, {2});
        EXPECT_EQ(0, update(&idle));
        EXPECT_EQ(1, idle);
        EXPECT_EQ(STOP_CB, reports_.back().reason);
        EXPECT_EQ(OVIS_STOP, ovplayer_get_state(&player_));
        // The N comes from the second update in the play state, when the buffer was empty. Entry 2
        // was added after the stop request and must not appear.
        EXPECT_EQ("D1 N", tokens(ren_[0]->inputs())) << "nothing delivered while stopped";
        reset();
        ren_.clear();
    }
}

TEST_F(UpdateTest, EnteringPauseSendsTwoTicksThenOnePerUpdate)
{
    open_streams(2);
    attach(2);
    play();
    // Enters play with an empty buffer, which accounts for the N at the front of the expected
    // tokens.
    EXPECT_EQ(0, update());
    reports_.clear();
    ovplayer_set_state(&player_, OVIS_PAUSE);
    put(0, 0, {1});
    uint8_t idle = 0;
    EXPECT_EQ(0, update(&idle));
    EXPECT_EQ(1, idle);
    ASSERT_EQ((std::vector<int>{PAUSE_CB}), reasons_of(reports_));
    EXPECT_EQ(0, reports_[0].rv);
    // The update that enters pause sends both ticks to each stream. The next one, below, adds a
    // single tick.
    EXPECT_EQ("N P P", tokens(ren_[0]->inputs()));
    EXPECT_EQ("N P P", tokens(ren_[1]->inputs()));
    EXPECT_EQ(0, update());
    EXPECT_EQ("N P P P", tokens(ren_[0]->inputs()));
    EXPECT_EQ(1, zel_buffer_entry_count(buf_, 0)) << "nothing delivered while paused";

    // Buffer full and would-block are fine answers to a tick; a failure ends the ticks.
    ren_[0]->queue_inputs({OV_BUFFER_FULL, OV_WOULDBLOCK, OV_ERROR});
    EXPECT_EQ(0, update());
    EXPECT_EQ(0, update());
    EXPECT_EQ(OV_ERROR, update());
    // Five ticks in all for stream 1: two on entering pause, one in the next update and two from
    // the updates where stream 0 answered buffer full and would-block. The sixth went to stream 0
    // alone, whose error ended the update.
    EXPECT_EQ("N P P P P P", tokens(ren_[1]->inputs())) << "no tick after the failing one";
}

TEST_F(UpdateTest, FailingTickIsReportedWithThePause)
{
    open_streams(1);
    attach(1);
    play();
    EXPECT_EQ(0, update());
    reports_.clear();
    ovplayer_set_state(&player_, OVIS_PAUSE);
    // Queued before the update that enters pause, so the failure hits the first tick.
    ren_[0]->queue_inputs({OV_NOT_READY});
    EXPECT_EQ(OV_NOT_READY, update());
    ASSERT_EQ((std::vector<int>{PAUSE_CB}), reasons_of(reports_));
    EXPECT_EQ(OV_NOT_READY, reports_[0].rv);
    // The failure is returned and reported, yet the player still counts as paused.
    EXPECT_EQ(OVIS_PAUSE, ovplayer_get_state(&player_));
}

TEST_F(UpdateTest, HeaderDataArrivesTerminatedAndOnlyWithItsEntry)
{
    open_streams(1);
    attach(1);
    play();
    // The bytes after the header data (the timestamp, the payload) are not a terminator.
    put(0, 0, {'A', 'A'}, 0x4141414141414141, "media=audio,type=pcm,sr=8000,nc=1");
    put(0, 0, {2}, 90000);
    EXPECT_EQ(0, update());
    EXPECT_EQ(0, update());
    auto in = ren_[0]->inputs();
    ASSERT_EQ(2u, in.size());
    EXPECT_TRUE(in[0].has_mdata);
    EXPECT_EQ("media=audio,type=pcm,sr=8000,nc=1", in[0].mdata);
    // The timestamp bytes are 0x41, the letter A, like the payload. Header data that ran past its
    // end would show extra letters in the text compared above. The timestamp arrives even though
    // the info byte of both entries is 0.
    EXPECT_EQ(0x4141414141414141, in[0].timestamp);
    // The second entry carries no header data, and that of the first must not be handed out again
    // with it.
    EXPECT_FALSE(in[1].has_mdata);
    EXPECT_EQ(90000, in[1].timestamp);
}

TEST_F(UpdateTest, EntryWhoseHeaderDataOverrunsItsHeaderIsRefused)
{
    open_streams(1);
    attach(1);
    play();
    zel_buffer_entry e = {};
    e.msize = OV_ENTRY_HEADER_SIZE;
    e.size = 4;
    ASSERT_EQ(0, zel_buffer_get_write_buffer(buf_, 0, &e));
    // A valid header is written first and then only its length is changed, so the overrun is the
    // one thing that can cause the refusal.
    write_entry_header(e.meta_data, 0, 0, nullptr, 0);
    e.meta_data[2] = 0x10; // claims 4096 bytes of header data
    ASSERT_EQ(0, zel_buffer_commit(buf_, 0, &e, 1));
    EXPECT_EQ(OV_ERROR, update());
    // The length is checked before the input is called, so the plugin never sees the entry.
    EXPECT_TRUE(ren_[0]->inputs().empty());
    EXPECT_NE(std::string::npos, log_.find("malformed"));
}

TEST_F(UpdateTest, NothingFlowsBeforeABufferIsAttached)
{
    open_streams(1);
    EXPECT_EQ(0, ovplayer_has_buf(&player_));
    play();
    uint8_t idle = 1;
    EXPECT_EQ(0, update(&idle));
    // Without a buffer the update succeeds and leaves the flag at 0, unlike a stopped player with
    // a buffer, which sets it to 1.
    EXPECT_EQ(0, idle);
    EXPECT_TRUE(ren_[0]->inputs().empty());
    attach(1);
    EXPECT_EQ(1, ovplayer_has_buf(&player_));
    // Even the buffer that is already attached is refused a second time.
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_set_buf(&player_, buf_)) << "one buffer only";
    // The idle pointer is not optional.
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_update(&player_, nullptr));
}

TEST_F(UpdateTest, ClearDataOnlyWhilePausedOrStopped)
{
    open_streams(2);
    attach(2);
    play();
    EXPECT_EQ(0, update());
    EXPECT_EQ(OV_INVALID_PARAMS, ovplayer_clear_data(&player_, 0));
    // The refusal also goes through a failed check, which the fixture records instead of the test
    // reading it from the log.
    EXPECT_FALSE(asserts_.empty());
    EXPECT_TRUE(ren_[0]->calls_of("clear_data").empty());

    ovplayer_set_state(&player_, OVIS_PAUSE);
    // The pause takes effect in this update; until then the player has only been asked for it.
    EXPECT_EQ(0, update());
    EXPECT_EQ(0, ovplayer_clear_data(&player_, 0));
    EXPECT_EQ(1u, ren_[0]->calls_of("clear_data").size());
    EXPECT_EQ(1u, ren_[1]->calls_of("clear_data").size());

    ren_[0]->set_clear_data_answer(OV_ERROR);
    EXPECT_EQ(OV_ERROR, ovplayer_clear_data(&player_, 0));
    // Still the one call from the successful clear above: stream 0 failed first, so stream 1 was
    // not reached.
    EXPECT_EQ(1u, ren_[1]->calls_of("clear_data").size()) << "stops at the first failure";
}

TEST_F(UpdateTest, ClearDataKeepsTheEntriesAndResetsWhatTheInputsSaid)
{
    open_streams(2);
    attach(2);
    play();
    put(0, 0, {1});
    put(1, 0, {2});
    // The two inputs leave different states behind. After buffer full the entry would be offered
    // again anyway, but after would-block only NULL updates would follow unless the clear resets
    // it.
    ren_[0]->queue_inputs({OV_BUFFER_FULL});
    ren_[1]->queue_inputs({OV_WOULDBLOCK});
    EXPECT_EQ(0, update());
    ovplayer_set_state(&player_, OVIS_PAUSE);
    EXPECT_EQ(0, update());
    EXPECT_EQ(0, ovplayer_clear_data(&player_, 0));
    play();
    EXPECT_EQ(0, update());
    // The two ticks belong to the update that entered pause. Both entries stayed in the buffer
    // through the clear and are delivered again.
    EXPECT_EQ("D1 P P D1", tokens(ren_[0]->inputs()));
    // The would-block input let go of its entry when it cleared, so it gets it afresh.
    EXPECT_EQ("D2 P P D2", tokens(ren_[1]->inputs()));
}

TEST_F(UpdateTest, ClearDataLeavesAHeldEntryToAnInputThatCannotClear)
{
    // The holder is the stream's own instance, or one reused from an earlier stream.
    struct row {
        const char* format;
        int stream;
    };
    // In the second row both streams match the same rule and feed one instance, and the entry is
    // held on stream 1, which did not create that instance.
    const row rows[] = {{"video", 0}, {"video&video", 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.format);
        auto& ren = make("ren", "renderer");
        ren.on_query({"video", OV_QUERY_RENDERS});
        ren.without_clear_data();
        ASSERT_EQ(0, OrvanaRegisterPlayerPlugin(ren.descriptor()));
        ASSERT_EQ(0, open(r.format));
        attach(r.stream + 1);
        play();
        put(r.stream, 0, {1});
        put(r.stream, 0, {2});
        // Only entry 1 is answered with would-block. The NULL update that follows gets 0, which
        // lets the entry go.
        ren.set_input_handler([&](const scripted::call& c) {
            return c.type == OV_INPUT_DATA && c.data == std::vector<uint8_t>{1} ? OV_WOULDBLOCK : 0;
        });
        EXPECT_EQ(0, update());
        ovplayer_set_state(&player_, OVIS_PAUSE);
        EXPECT_EQ(0, update());
        // Forgets the first delivery of entry 1, so a D1 found later can only mean that it was
        // offered again.
        ren.clear_calls();
        EXPECT_EQ(0, ovplayer_clear_data(&player_, 0));
        play();
        EXPECT_EQ(0, update());
        // Two updates are needed: in the first a NULL update releases entry 1, in the second entry
        // 2 is delivered.
        EXPECT_EQ(0, update());
        // Searched rather than compared whole, because in the second row the NULL updates of
        // stream 0 land in the same list.
        const std::string got = tokens(ren.inputs());
        EXPECT_EQ(0, zel_buffer_entry_count(buf_, r.stream));
        // Held entry: NULL updates until it is let go, then the next entry; never entry 1 again.
        EXPECT_EQ(std::string::npos, got.find("D1"));
        EXPECT_NE(std::string::npos, got.find("D2"));
        reset();
    }
}

} // namespace
