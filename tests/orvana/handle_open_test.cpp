// Opening and closing handles, requests the handle refuses, options, play time and
// parameters through the public calls.
#include <cstring>

#include "orvana/orvana_state.h"
#include "platform/win_thread.h"
#include "stream_plugin/zel_network/zel_network.h"
#include "tests/orvana/handle_fixture.h"
#include "zel_util/zel_log.h"

namespace {

struct failed_open_case {
    const char* name;
    const char* url;
    bool unregister_streams;
    int fail_nth_create; // platform creation (mutex, thread) made to fail
    int expected;
};

class FailedOpenTest : public HandleTest, public ::testing::WithParamInterface<failed_open_case> {};

TEST_P(FailedOpenTest, ReportsOpenThenCloseOnTheCallersThread)
{
    const failed_open_case& t = GetParam();
    if (t.unregister_streams) OrvanaFreeStreamPlugins();
    if (t.fail_nth_create)
        win_thread_fail_call(WIN_THREAD_CALL_CREATE, t.fail_nth_create, ERROR_NOT_ENOUGH_MEMORY);
    handle_ = reinterpret_cast<void*>(1);
    int rv = open(t.url);
    win_thread_fail_call(WIN_THREAD_CALL_CREATE, 0, 0);
    EXPECT_EQ(rv, t.expected);
    EXPECT_EQ(handle_, nullptr);
    std::vector<app_event> events = app_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(app_.sequence(), "OPEN_CB(" + std::to_string(t.expected) + ") CLOSE_CB(" +
                                   std::to_string(t.expected) + ")");
    for (const app_event& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());
    EXPECT_TRUE(scripted_stream_calls().empty());
}

const std::string long_url = "test://host/" + std::string(ORVANA_MAX_URL_LENGTH, 'a');

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedOpenTest,
    ::testing::Values(
        failed_open_case{"NoPluginForScheme", "nope://host/clip", false, 0, OV_NO_PLUGIN},
        failed_open_case{"NoPluginsLoaded", "test://host/clip", true, 0, OV_INVALID_PARAMS},
        failed_open_case{"CarriageReturn", "test://host/clip\r\nX-Evil: 1", false, 0,
                         OV_INVALID_PARAMS},
        failed_open_case{"LineFeed", "test://host/a\nb", false, 0, OV_INVALID_PARAMS},
        failed_open_case{"TooLong", long_url.c_str(), false, 0, OV_INVALID_PARAMS},
        failed_open_case{"Empty", "", false, 0, OV_INVALID_PARAMS},
        failed_open_case{"MutexNotCreated", "test://host/clip", false, 1, OV_ERROR},
        failed_open_case{"ThreadNotStarted", "test://host/clip", false, 2, OV_ERROR}),
    [](const ::testing::TestParamInfo<failed_open_case>& i) { return std::string(i.param.name); });

TEST_F(HandleTest, OpenWithoutCallbackOrPlaceReportsNothing)
{
    EXPECT_EQ(Orvana_Open("test://host/clip", "scripted", "", nullptr, &app_, 1, 0, &handle_),
              OV_INVALID_PARAMS);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(Orvana_Open("test://host/clip", "scripted", "", app_recorder::callback, &app_, 1, 0,
                          nullptr),
              OV_INVALID_PARAMS);
    EXPECT_EQ(app_.sequence(), "OPEN_CB(-2) CLOSE_CB(-2)");
}

TEST_F(HandleTest, StreamThatFailsToOpenEndsTheHandle)
{
    ss_config c;
    c.reply[SS_OPEN] = ss_reply{SS_NEXT_UPDATE, OV_OK, OV_NOT_FOUND, 0, false};
    configure(c);
    scripted_stream_update_result(OV_NOT_FOUND, -1);
    ASSERT_EQ(open(), OV_OK);
    ASSERT_TRUE(app_.wait_reason(CLOSE_CB));
    EXPECT_EQ(app_.sequence(), "OPEN_CB(-404) CLOSE_CB(-404)");
    EXPECT_EQ(stream_calls(), "open test://host/clip  | close");
}

TEST_F(HandleTest, StreamsNoPluginTakesEndTheHandle)
{
    ss_config c;
    c.data_format = "media=audio,type=nothing";
    configure(c);
    ASSERT_EQ(open(), OV_OK);
    ASSERT_TRUE(app_.wait_reason(CLOSE_CB));
    EXPECT_EQ(app_.sequence(), "OPEN_CB(-5) CLOSE_CB(-5)");
    std::vector<app_event> events = app_.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].reason, INFO_CB);
    EXPECT_EQ(events[0].flags, CB_ERROR);
    EXPECT_EQ(events[0].info,
              "No streams could be setup (OV_NO_PLUGIN): audio nothing has no decoder");
}

TEST_F(HandleTest, RequestsAreRefusedUntilTheStreamIsOpenAndWhileAChangeRuns)
{
    ss_config c;
    c.reply[SS_OPEN].when = SS_HELD;
    c.has_rw = false;
    configure(c);
    ASSERT_EQ(open(), OV_OK);
    ov_state_data d = plain();
    ASSERT_TRUE(scripted_stream_wait_call("open", kBoundMs));
    EXPECT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_NOT_READY);
    char* list = nullptr;
    EXPECT_EQ(Orvana_GetPPList(handle_, 2, &list), OV_INVALID_PARAMS);
    double start = 0.0;
    int size = 8;
    EXPECT_EQ(Orvana_GetSPParam(handle_, "start-range", &start, &size), OV_INVALID_PARAMS);

    scripted_stream_release(OV_OK, 0);
    ASSERT_TRUE(app_.wait_reason(OPEN_CB));
    EXPECT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, nullptr), OV_NOT_READY);
    EXPECT_EQ(OrvanaSetPlayerState(handle_, OVIS_RW, &d), OV_NOT_SUPPORTED);
    EXPECT_EQ(OrvanaSetPlayerState(handle_, 9, &d), OV_INVALID_PARAMS);
    EXPECT_EQ(OrvanaSetPlayerState(nullptr, OVIS_PLAY, &d), OV_INVALID_PARAMS);

    // A play whose source has not answered blocks further requests and the play time.
    scripted_stream_set_reply(SS_PLAY, ss_reply{SS_HELD, OV_OK, OV_OK, 0, false});
    size_t from = app_.count();
    ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_OK);
    ASSERT_TRUE(scripted_stream_wait_call("play", kBoundMs));
    EXPECT_EQ(OrvanaSetPlayerState(handle_, OVIS_PAUSE, &d), OV_NOT_READY);
    std::string id = renderer_id();
    int64_t ms = 0;
    size = 8;
    EXPECT_EQ(Orvana_GetPPParam(handle_, id.c_str(), "playtime", &ms, &size), OV_RESOURCE_LOCKED);
    // Answered at the source, only buffering awaited: a new request is taken.
    scripted_stream_release(OV_OK, 0);
    ASSERT_TRUE(poll_until([&] {
        int r = OrvanaSetPlayerState(handle_, OVIS_PAUSE, &d);
        EXPECT_TRUE(r == OV_OK || r == OV_NOT_READY) << r;
        return r == OV_OK;
    }));
    ASSERT_TRUE(app_.wait_reason(PAUSE_CB, from));
    EXPECT_EQ(app_.sequence(from), "PAUSE_CB(0)");
}

TEST_F(HandleTest, RequestThatChangesNothingCompletesAtOnce)
{
    open_ok();
    play_ok();
    size_t calls = scripted_stream_calls().size();
    size_t before = app_.count();
    ov_state_data d = plain();
    ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_OK);
    ASSERT_EQ(app_.count(), before + 1);
    EXPECT_EQ(app_.events().back().reason, PLAY_CB);
    EXPECT_EQ(app_.events().back().thread, std::this_thread::get_id());
    ASSERT_EQ(request(OVIS_PAUSE, plain()), OV_OK);
    before = app_.count();
    ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PAUSE, &d), OV_OK);
    ASSERT_EQ(app_.count(), before + 1);
    EXPECT_EQ(app_.events().back().reason, PAUSE_CB);
    EXPECT_EQ(stream_calls(calls), "pause");
}

TEST_F(HandleTest, CloseTwiceAndCallsAfterTheEndAreRefused)
{
    open_ok();
    ASSERT_EQ(Orvana_Close(handle_), OV_OK);
    EXPECT_EQ(Orvana_Close(handle_), OV_INVALID_PARAMS);
    ASSERT_TRUE(app_.wait_reason(CLOSE_CB));
    // Never left OVIS_STOP: no stop is issued, the plugin is just closed.
    EXPECT_EQ(stream_calls(), "open test://host/clip  | close");
    ov_state_data d = plain();
    char* list = nullptr;
    int64_t ms = 0;
    int size = 8;
    int level = 2;
    EXPECT_EQ(Orvana_Close(handle_), OV_INVALID_PARAMS);
    EXPECT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_GetPPList(handle_, 2, &list), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_GetPPParam(handle_, "renderer[0x1]", "playtime", &ms, &size),
              OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_SetPPParam(handle_, nullptr, "loglevel", &level, 4), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_GetSPParam(handle_, "start-range", &ms, &size), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_SetSPParam(handle_, "loglevel", &level, 4), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_SetLogLevel(handle_, 2, OVLOG_SP), OV_INVALID_PARAMS);
    EXPECT_EQ(app_.sequence(), "OPEN_CB(0) CLOSE_CB(0)");
}

TEST_F(HandleTest, OptionsFromTheUrlAndBlanksReachTheStreamPlugin)
{
    open_ok("test://host/my clip?ovopts=k=v,m=w&z=1", "a=1");
    EXPECT_EQ(scripted_stream_calls().at(0), "open test://host/my%20clip?z=1 a=1&k=v&m=w&");
}

TEST_F(HandleTest, TaggedOptionsOfALiveStreamAreMergedAndApplied)
{
    ss_config c;
    c.format = "scripted|test&rtsp|rtsp";
    c.range_end = -1.0;
    configure(c);
    open_ok("test://host/live", "a=1&b[live]=2&c[vod]=3&ov_eof_behavior[live]=0");
    std::vector<std::string> calls = scripted_stream_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1], "set_param options a=1&&b=2&ov_eof_behavior=0");
    // The merge happened inside open; the plugin's own argument was left intact.
    EXPECT_EQ(scripted_stream_options_after_open(),
              "a=1&b[live]=2&c[vod]=3&ov_eof_behavior[live]=0");
    // ov_eof_behavior=0 now holds: the end pauses instead of closing.
    play_ok();
    size_t from = app_.count();
    scripted_stream_end();
    ASSERT_TRUE(app_.wait_reason(PAUSE_CB, from));
}

TEST_F(HandleTest, StreamOfUnknownKindKeepsItsOptions)
{
    open_ok("test://host/clip", "b[live]=2");
    for (const std::string& call : scripted_stream_calls())
        EXPECT_EQ(call.rfind("set_param options", 0), std::string::npos);
}

TEST_F(HandleTest, StreamLogLevelIsStoredBeforeOpenAndSentAfter)
{
    ss_config c;
    c.reply[SS_OPEN].when = SS_HELD;
    configure(c);
    ASSERT_EQ(open(), OV_OK);
    ASSERT_TRUE(scripted_stream_wait_call("open", kBoundMs));
    EXPECT_EQ(Orvana_SetLogLevel(handle_, 4, OVLOG_SP), OV_OK);
    EXPECT_EQ(Orvana_SetLogLevel(handle_, -1, OVLOG_SP), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_SetLogLevel(nullptr, 1, OVLOG_SP), OV_INVALID_PARAMS);
    scripted_stream_release(OV_OK, 0);
    ASSERT_TRUE(app_.wait_reason(OPEN_CB));
    size_t calls = scripted_stream_calls().size();
    EXPECT_EQ(Orvana_SetLogLevel(handle_, 2, OVLOG_SP), OV_OK);
    EXPECT_EQ(stream_calls(calls), "set_param loglevel 2");
}

TEST_F(HandleTest, LogLevelReachesTheModulesNamedByTheBits)
{
    open_ok();
    int net = zel_net_loglevel;
    ASSERT_EQ(Orvana_SetLogLevel(handle_, 3, OVLOG_NET), OV_OK);
    EXPECT_EQ(zel_net_loglevel, 3);
    EXPECT_EQ(orvana_loglevel, 1); // core level left alone
    ASSERT_EQ(Orvana_SetLogLevel(handle_, 0, OVLOG_NET | 0x08), OV_OK);
    EXPECT_EQ(zel_net_loglevel, 0);
    zel_net_set_loglevel(net);
}

struct play_time_case {
    const char* name;
    int state;
    int scale;
    int64_t rendered_ms;
    int64_t expected_ms;
};

class PlayTimeTest : public HandleTest, public ::testing::WithParamInterface<play_time_case> {};

TEST_P(PlayTimeTest, FollowsTheRangeAndTheSpeed)
{
    const play_time_case& t = GetParam();
    ss_config c;
    c.range_start = 10.0;
    c.range_end = 60.0;
    configure(c);
    open_ok();
    play_ok();
    if (t.state != OVIS_PLAY) {
        ASSERT_EQ(request(t.state, at_scale(t.scale)), OV_OK);
    }
    set_rendered_ms(t.rendered_ms);
    EXPECT_EQ(play_time(), t.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Formulas, PlayTimeTest,
    ::testing::Values(play_time_case{"Play", OVIS_PLAY, 1, 1000, 11000},
                      play_time_case{"FastForward", OVIS_FF, 4, 1000, 14000},
                      play_time_case{"Rewind", OVIS_RW, -2, 5000, 50000},
                      play_time_case{"RewindPastTheStart", OVIS_RW, -2, 40000, 0},
                      play_time_case{"Paused", OVIS_PAUSE, 1, 3000, 13000}),
    [](const ::testing::TestParamInfo<play_time_case>& i) { return std::string(i.param.name); });

TEST_F(HandleTest, ParametersGoToTheNamedPlugin)
{
    open_ok();
    std::string id = renderer_id();
    EXPECT_EQ(id.rfind("renderer[", 0), 0u);
    int64_t ms = 0;
    int size = 4;
    EXPECT_EQ(Orvana_GetPPParam(handle_, id.c_str(), "playtime", &ms, &size), OV_INVALID_PARAMS);
    size = 8;
    EXPECT_EQ(Orvana_GetPPParam(handle_, "renderer[]", "playtime", &ms, &size), OV_NO_PLUGIN);
    EXPECT_EQ(Orvana_GetPPParam(handle_, nullptr, "playtime", &ms, &size), OV_INVALID_PARAMS);
    uint8_t stats[16];
    size = 16;
    renderer_params::video_ms = 77;
    EXPECT_EQ(Orvana_GetPPParam(handle_, id.c_str(), "vstats", stats, &size), OV_OK);
    EXPECT_EQ(stats[4], 77);
    char* list = nullptr;
    EXPECT_EQ(Orvana_GetPPList(handle_, 1, &list), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_GetPPList(handle_, 0, nullptr), OV_INVALID_PARAMS);
    int level = 3;
    EXPECT_EQ(Orvana_SetPPParam(handle_, nullptr, "loglevel", &level, 4), OV_OK);
    EXPECT_EQ(renderer_.calls_of("set_param").size(), 1u);

    double end = 0.0;
    size = 8;
    EXPECT_EQ(Orvana_GetSPParam(handle_, "end-range", &end, &size), OV_OK);
    EXPECT_EQ(end, 60.0);
    EXPECT_EQ(Orvana_GetSPParam(handle_, nullptr, &end, &size), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_SetSPParam(handle_, "loglevel", &level, 4), OV_OK);
}

TEST_F(HandleTest, StreamParametersNeedTheSlots)
{
    ss_config c;
    c.has_get_param = false;
    c.has_set_param = false;
    configure(c);
    open_ok();
    double v = 0.0;
    int size = 8;
    EXPECT_EQ(Orvana_GetSPParam(handle_, "end-range", &v, &size), OV_INVALID_PARAMS);
    EXPECT_EQ(Orvana_SetSPParam(handle_, "loglevel", &size, 4), OV_INVALID_PARAMS);
}

// Captures every log line.
struct log_capture {
    std::mutex mu;
    std::string text;
    static int hook(void* ctx, int level, const char* format, va_list args)
    {
        log_capture* c = static_cast<log_capture*>(ctx);
        char line[4096];
        vsnprintf(line, sizeof(line), format, args);
        std::lock_guard<std::mutex> lock(c->mu);
        c->text += line;
        return 0;
    }
};

TEST_F(HandleTest, PasswordsInUrlsNeverReachTheLog)
{
    log_capture capture;
    struct hook_guard {
        explicit hook_guard(log_capture* c) { zel_log_set_hook(log_capture::hook, c); }
        ~hook_guard() { zel_log_set_hook(nullptr, nullptr); }
    } guard(&capture);
    // A failed open still sets the core's level, before the open that is looked at.
    Orvana_Open("bad://host/clip", "scripted", "", app_recorder::callback, &app_, 4, OVLOG_CORE,
                &handle_);
    size_t from = app_.count();
    ASSERT_EQ(Orvana_Open("test://bob:s3cret@host/clip", "scripted", "", app_recorder::callback,
                          &app_, 4, OVLOG_CORE, &handle_),
              OV_OK);
    ASSERT_TRUE(app_.wait_reason(OPEN_CB, from));
    Orvana_Close(handle_);
    ASSERT_TRUE(app_.wait_reason(CLOSE_CB, from));
    Orvana_Open("bad://bob:s3cret@host/clip", "scripted", "", app_recorder::callback, &app_, 4,
                OVLOG_CORE, &handle_);
    std::lock_guard<std::mutex> lock(capture.mu);
    EXPECT_NE(capture.text.find("test://***@host/clip"), std::string::npos);
    EXPECT_NE(capture.text.find("bad://***@host/clip"), std::string::npos);
    EXPECT_EQ(capture.text.find("s3cret"), std::string::npos);
    // The stream plugin itself needs the password.
    ASSERT_FALSE(scripted_stream_calls().empty());
    EXPECT_EQ(scripted_stream_calls().at(0), "open test://bob:s3cret@host/clip ");
}

// --- the internal steps on their own ---

struct split_case {
    const char* uri;
    const char* options;
    const char* url;
    const char* merged;
};

TEST(OrvanaSplitUri, MovesTheOvoptsPartIntoTheOptions)
{
    const split_case cases[] = {
        {"rtsp://h/c?ovopts=k=v,m=w&z=1", "a=1", "rtsp://h/c?z=1", "a=1&k=v&m=w&"},
        {"rtsp://h/c?y=2&ovopts=k=v", "a=1", "rtsp://h/c?y=2", "a=1&k=v"},
        {"rtsp://h/c?ovopts=k=v", nullptr, "rtsp://h/c", "&k=v"},
        {"rtsp://h/c?x=1", nullptr, "rtsp://h/c?x=1", ""},
        {"rtsp://h/ovopts=1/c", "a=1", "rtsp://h/ovopts=1/c", "a=1"},
        {"rtsp://h/c?a=1&ovopts=&b=2", "", "rtsp://h/c?a=1&b=2", "&&"},
    };
    for (const split_case& t : cases) {
        char* url = nullptr;
        char* opts = nullptr;
        ASSERT_EQ(orvana_split_uri(t.uri, t.options, &url, &opts), OV_OK) << t.uri;
        EXPECT_STREQ(url, t.url) << t.uri;
        EXPECT_STREQ(opts, t.merged) << t.uri;
        zel_free(url);
        zel_free(opts);
    }
}

TEST(OrvanaMaskedUrl, HidesTheUserInfo)
{
    const char* cases[][2] = {
        {"rtsp://bob:pw@host:554/c", "rtsp://***@host:554/c"},
        {"rtsp://bob@host/c", "rtsp://***@host/c"},
        {"rtsp://host/c?mail=a@b", "rtsp://host/c?mail=a@b"},
        {"file:///tmp/a b.avi", "file:///tmp/a b.avi"},
        {"a:b@c:d@host", "***@host"},
    };
    for (auto& t : cases) {
        char* m = orvana_masked_url(t[0]);
        EXPECT_STREQ(m, t[1]) << t[0];
        zel_free(m);
    }
}

struct suboption_case {
    int kind;
    const char* options;
    const char* merged;
};

TEST(OrvanaStoreSuboptions, KeepsThePlainItemsAndTheMatchingTaggedOnes)
{
    const suboption_case cases[] = {
        {OV_STREAM_LIVE, "a=1&b[live]=2&c[vod]=3&d=4", "a=1&d=4&b=2&"},
        {OV_STREAM_VOD, "a=1&b[live]=2&c[vod]=3&d=4", "a=1&d=4&c=3&"},
        {OV_STREAM_LOCAL, "x[local]&y=1", "y=1&x&"},
        {OV_STREAM_LOCAL, "x[local=1&y=2", "y=2&"},
        {OV_STREAM_LIVE, "[live]=5&k=1", "k=1&"},
        {OV_STREAM_LIVE, "k[liver]=1&k[live]=2", "k=2"},
        {OV_STREAM_LIVE, "", ""},
    };
    for (const suboption_case& t : cases) {
        ovstate h;
        memset(&h, 0, sizeof(h));
        size_t n = strlen(t.options) + 1;
        h.options = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n)));
        memcpy(h.options, t.options, n);
        ASSERT_EQ(store_suboptions(&h, t.kind), OV_OK) << t.options;
        EXPECT_STREQ(h.options, t.merged) << t.options;
        zel_free(h.options);
    }
    ovstate h;
    memset(&h, 0, sizeof(h));
    EXPECT_EQ(store_suboptions(&h, 7), OV_INVALID_PARAMS);
}

struct handle_option_case {
    const char* options;
    int eof_behavior;
    int max_buffer;
    int empty_behavior;
};

TEST(OrvanaHandleOptions, ReadsTheCoreKeysAndIgnoresBadItems)
{
    const handle_option_case cases[] = {
        {"ov_eof_behavior=0&ov_max_buffer=2500&ov_empty_behavior=0", 0, 2500, 0},
        {"", 1, 0, 1},
        {"ov_eof_behavior&=0&ov_max_buffer", 1, 0, 1},
        {"ov_eof_behavior=99999999999999999999&ov_max_buffer=abc", 1, 0, 1},
        {"ov_eof_behavior=300&ov_empty_behavior=-1", 1, 0, 1},
        {"OV_EOF_BEHAVIOR=0&&&ov_max_buffer=-5", 1, -5, 1},
        // Only a whole number within the key's range counts.
        {"ov_eof_behavior=2x&ov_max_buffer=500ms&ov_empty_behavior=0 ", 1, 0, 1},
        {"ov_eof_behavior=7&ov_empty_behavior=256", 1, 0, 1},
        {"ov_eof_behavior=3&ov_max_buffer=2147483648", 1, 0, 1},
        {"ov_eof_behavior=-1&ov_max_buffer=", 1, 0, 1},
        {"ov_eof_behavior=2&ov_max_buffer=-2147483648&ov_empty_behavior=255", 2, INT32_MIN, 255},
        {"ov_max_buffer=1&ov_max_buffer=2", 1, 2, 1},
    };
    for (const handle_option_case& t : cases) {
        ovstate h;
        memset(&h, 0, sizeof(h));
        h.eof_behavior = 1;
        h.empty_behavior = 1;
        parse_handle_options(&h, t.options);
        EXPECT_EQ(h.eof_behavior, t.eof_behavior) << t.options;
        EXPECT_EQ(h.max_buffer, t.max_buffer) << t.options;
        EXPECT_EQ(h.empty_behavior, t.empty_behavior) << t.options;
    }
}

TEST(OrvanaPosition, FormulaByStateNeverBelowZeroNorPastTheEnd)
{
    struct {
        int state, scale;
        int64_t r;
        double start, end;
        int64_t expected;
    } cases[] = {
        {OVIS_PLAY, 1, 1000, 10.0, 60.0, 11000},
        {OVIS_FF, 4, 1000, 10.0, 60.0, 14000},
        {OVIS_RW, -2, 5000, 10.0, 60.0, 50000},
        {OVIS_RW, -2, 40000, 10.0, 60.0, 0},
        {OVIS_PAUSE, 1, 500, 10.0, 60.0, 10500},
        {OVIS_PAUSE, -2, 500, 10.0, 60.0, 59000},
        {OVIS_STOP, 3, 700, 10.0, 60.0, 700},
        {OVIS_PLAY, 1, 0, 1e300, 0.0, 9000000000000000},
        {OVIS_FF, 1 << 30, INT64_MAX / 4, 0.0, 0.0, INT64_MAX / 2},
        // Never past the clip's end: fast forward, the pause that ends it, a play.
        {OVIS_FF, 5, 2600, 0.0, 10.0, 10000},
        {OVIS_PAUSE, 5, 2600, 0.0, 10.0, 10000},
        {OVIS_PLAY, 1, 10320, 0.0, 10.0, 10000},
        {OVIS_FF, 2, 6500, 0.0, 10.0, 10000},
        // An open end bounds nothing, nor does an end before the start.
        {OVIS_FF, 5, 2600, 0.0, -1.0, 13000},
        {OVIS_PLAY, 1, 4000, 5.0, 3.0, 9000},
    };
    for (auto& t : cases)
        EXPECT_EQ(orvana_position_ms(t.state, t.scale, t.r, t.start, t.end), t.expected)
            << t.state << " " << t.r;
}

} // namespace
