// The player thread through a fake engine: the stream type a URL chooses, registration
// and teardown order, the authentication file, open failures, status sequences, the
// request mailbox, the 500 ms poll and the single done callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <fstream>

#include "ov8app/ov8_module.h"
#include "ov8app/ov8_player_internal.h"
#include "tests/ov8app/player_fixture.h"

namespace {

std::string open_line(const std::string& url, const std::string& type,
                      const std::string& options = "")
{
    return "open url=" + url + " type=" + type + " options=" + options + " level=3 modules=-1";
}

struct scheme_case {
    const char* url;
    const char* type; // nullptr: no open, "ERROR : Unknown scheme"
    int first_status;
};

TEST_F(PlayerTest, UrlChoosesTheStreamTypeInSearchOrder)
{
    const scheme_case cases[] = {
        {"rtsp://127.0.0.1/clip", "rtsp", 6},
        {"http://127.0.0.1/clip.avi", "aviReader", 7},
        {"file:///tmp/clip.avi", "aviReader", 7},
        {"rtsp://127.0.0.1/file://x", "aviReader", 7}, // the order of the searches decides
        {"Opened - DRM File", "rtsp", 6},
        {"/tmp/clip.avi", nullptr, -1},
        {"ftp://127.0.0.1/clip", nullptr, -1},
    };
    for (const scheme_case& c : cases) {
        SCOPED_TRACE(c.url);
        fake.reset();
        ev_.statuses.clear();
        ev_.done = 0;
        ASSERT_EQ(start(c.url), 0);
        if (c.type) {
            ASSERT_TRUE(ev_.wait_status(1));
            EXPECT_TRUE(fake.has_call(open_line(c.url, c.type)));
            stop_and_wait();
            EXPECT_EQ(ev_.codes(), (std::vector<int>{c.first_status, 1, 9}));
            EXPECT_EQ(fake.count_prefix("close"), 1);
        } else {
            ASSERT_TRUE(ev_.wait_done());
            EXPECT_EQ(fake.count_prefix("open"), 0);
            EXPECT_EQ(ev_.codes(), (std::vector<int>{-1, 9}));
            EXPECT_EQ(ev_.errors(), (std::vector<std::string>{"ERROR : Unknown scheme"}));
        }
        EXPECT_EQ(ev_.done_count(), 1);
    }
    p_ = nullptr;
}

// Every record of the wrapper, as the log would write it.
struct log_lines {
    std::mutex mu;
    std::string text;
    static int hook(void* ctx, int, const char* format, va_list args)
    {
        char line[512];
        vsnprintf(line, sizeof(line), format, args);
        log_lines* l = static_cast<log_lines*>(ctx);
        std::lock_guard<std::mutex> lock(l->mu);
        l->text += line;
        return 0;
    }
};

TEST_F(PlayerTest, AnUnknownSchemesUrlIsLoggedWithItsUserInfoMasked)
{
    log_lines log;
    zel_log_set_hook(log_lines::hook, &log);
    ov8p_loglevel.store(ZELLOG_ERROR);
    ASSERT_EQ(start("ftp://user:secret@127.0.0.1/clip"), 0);
    ASSERT_TRUE(ev_.wait_done());
    zel_log_set_hook(nullptr, nullptr);
    EXPECT_EQ(ev_.errors(), (std::vector<std::string>{"ERROR : Unknown scheme"}));
    EXPECT_NE(log.text.find("ftp://***@127.0.0.1/clip"), std::string::npos) << log.text;
    EXPECT_EQ(log.text.find("secret"), std::string::npos) << log.text;
    p_ = nullptr;
}

TEST_F(PlayerTest, RegistersInOrderAndUndoesEverythingAfterTheClose)
{
    start_playing();
    stop_and_wait();
    std::vector<std::string> want = {
        "register mq6",
        "register mq7",
        "register speex",
        "register acm",
        "register xac",
        "register vfw",
        "register stream rtsp|rtsp&|rtsp",
        "register stream aviReader|file&aviReader|http&|file",
        "register player dxa_pp",
        "register player av_render",
    };
    std::vector<std::string> calls = fake.calls();
    ASSERT_GE(calls.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + want.size()), want);
    // Only its own handle's thread is waited for before the registries go.
    std::vector<std::string> tail = {
        "handle: closed 0", "wait handle thread", "free stream plugins", "free player plugins",
        "unregister mq6",   "unregister mq7",     "unregister speex",    "unregister acm",
        "unregister xac",   "unregister vfw"};
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - tail.size(), calls.end()), tail);
    // The window goes to the renderer the list names, as the handle value itself.
    EXPECT_TRUE(fake.has_call("setpp av_render[0x2] disp_handle 77 size=4"));
    EXPECT_TRUE(fake.has_call("state 1 range_set=0 scale_set=0 scale=0 start=0.000"));
}

struct open_failure {
    int call_rv;
    int open_rv;
    const char* info;
    std::vector<std::string> errors;
    const char* error_before_open = "";
    const char* url = "rtsp://127.0.0.1/x";
};

TEST_F(PlayerTest, OpenFailuresReportTheirTextsAndEndOnce)
{
    const open_failure cases[] = {
        {OV_NO_PLUGIN, 0, "", {"ERROR : Stream plugin not found!"}},
        {OV_NO_MEM, 0, "", {"ERROR : open failed (-3)"}},
        // The sentence names what was not found; a password in the URL never shows.
        {0, OV_NOT_FOUND, "", {"ERROR : File not found! (rtsp://127.0.0.1/x)"}},
        {0, OV_NOT_FOUND, "", {"ERROR : File not found! (/tmp/x.avi)"}, "", "file:///tmp/x.avi"},
        {0,
         OV_NOT_FOUND,
         "",
         {"ERROR : File not found! (http://***@127.0.0.1:8080/x.avi)"},
         "",
         "http://ann:secret@127.0.0.1:8080/x.avi"},
        {0,
         OV_ERROR,
         "connect failed: WSAHOST_NOT_FOUND",
         {"ERROR : Server not found! (nosuch.invalid)"},
         "",
         "rtsp://nosuch.invalid:554/x"},
        // The file reader's words for the same over HTTP give the same sentence.
        {0,
         OV_ERROR,
         "host not found",
         {"ERROR : Server not found! (nosuch.invalid)"},
         "",
         "http://ann:secret@nosuch.invalid:8080/clip.avi"},
        {0, OV_ERROR, "WSAECONNREFUSED", {"ERROR : connection refused (-1)"}},
        // A source's own sentence leads, the result follows in brackets.
        {0, OV_ERROR, "the file is empty", {"ERROR : the file is empty (-1)"}},
        {0, OV_TIMEDOUT, "", {"ERROR : open failed (-101)"}},
        // The source's own error on the way stands for the failed open.
        {0, OV_NO_PLUGIN, "", {"No streams could be setup"}, "No streams could be setup"},
    };
    for (const open_failure& c : cases) {
        SCOPED_TRACE(std::to_string(c.call_rv * 1000 + c.open_rv) + " " + c.url);
        fake.reset();
        ev_.statuses.clear();
        ev_.done = 0;
        fake.s.open_call_rv = c.call_rv;
        fake.s.open_rv = c.open_rv;
        fake.s.open_info = c.info;
        fake.s.error_before_open = c.error_before_open;
        ASSERT_EQ(start(c.url), 0);
        ASSERT_TRUE(ev_.wait_done());
        EXPECT_EQ(ev_.errors(), c.errors);
        EXPECT_EQ(ev_.codes().back(), 9);
        EXPECT_EQ(ev_.done_count(), 1);
        EXPECT_EQ(fake.count_prefix("state"), 0);
        EXPECT_TRUE(fake.has_call("unregister vfw"));
    }
    p_ = nullptr;
}

// A done callback that holds the player thread at its very end until released.
struct held_end {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    static void on_done(void* ctx, int, const char*)
    {
        held_end* h = static_cast<held_end*>(ctx);
        std::unique_lock<std::mutex> lock(h->mu);
        h->entered = true;
        h->cv.notify_all();
        h->cv.wait_for(lock, std::chrono::seconds(30), [h] { return h->released; });
    }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mu);
        released = true;
        cv.notify_all();
    }
};

TEST_F(PlayerTest, TheModuleStaysWhileThePlayerThreadLives)
{
    held_end end;
    ov8p* p = nullptr;
    ASSERT_EQ(ov8p_create("rtsp://127.0.0.1/x", "", held_end::on_done, &end,
                          player_events::on_status, &ev_, 77, &p),
              0);
    ASSERT_TRUE(ev_.wait_status(1));
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a player runs";
    ov8p_stop(p);
    ASSERT_TRUE(end.wait_entered());
    // The record is gone, the thread still runs through the module's code.
    for (int i = 0; i < 3; i++) EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(ov8p_wait_player_thread(0), OV_TIMEDOUT);
    end.release();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    HRESULT hr = S_FALSE;
    while ((hr = DllCanUnloadNow()) != S_OK && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    EXPECT_EQ(hr, S_OK);
}

DWORD ends_at_once(LPVOID)
{
    return 0;
}

// Two callers wait for the same ended thread at once: each sees it ended, neither waits on
// a handle the other closed.
TEST_F(PlayerTest, TwoWaitersForThePlayerThreadBothSeeItEnd)
{
    int failures = 0;
    for (int round = 0; round < 2000 && failures == 0; round++) {
        HANDLE t = CreateThread(nullptr, 0, ends_at_once, nullptr, 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        {
            std::lock_guard<std::mutex> lock(ov8p_mod.mu);
            ASSERT_EQ(ov8p_mod.thread, nullptr);
            ov8p_mod.thread = t;
        }
        std::atomic<int> ready{0};
        int rv[2] = {-9, -9};
        auto waiter = [&](int i) {
            ready++;
            while (ready.load() < 2) {}
            rv[i] = ov8p_wait_player_thread(i == 0 ? 0 : 10000);
        };
        std::thread a(waiter, 0), b(waiter, 1);
        a.join();
        b.join();
        // The unload check may find the thread being waited for; the other always ends it.
        if (rv[1] != 0 || (rv[0] != 0 && rv[0] != OV_TIMEDOUT)) failures++;
        EXPECT_EQ(rv[1], 0) << "round " << round;
        std::lock_guard<std::mutex> lock(ov8p_mod.mu);
        EXPECT_EQ(ov8p_mod.thread, nullptr);
    }
}

TEST_F(PlayerTest, CreateRefusesMissingCallbacksWithoutAThread)
{
    ov8p* p = nullptr;
    EXPECT_EQ(ov8p_create("rtsp://127.0.0.1/x", "", player_events::on_done, &ev_, nullptr, nullptr,
                          0, &p),
              -2);
    EXPECT_EQ(ov8p_create("rtsp://127.0.0.1/x", "", nullptr, nullptr, player_events::on_status,
                          &ev_, 0, &p),
              -2);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(ov8p_set_state(nullptr, 1, nullptr), -2);
    EXPECT_EQ(ov8p_stop(nullptr), -2);
    EXPECT_EQ(ov8p_recording(nullptr, "/tmp", 0, 0, "x", 0), -1);
}

TEST_F(PlayerTest, AHandleThreadThatDoesNotEndKeepsTheRegistrations)
{
    fake.s.wait_thread_rv = OV_TIMEDOUT;
    start_playing();
    stop_and_wait();
    p_ = nullptr;
    EXPECT_TRUE(fake.has_call("wait handle thread"));
    EXPECT_EQ(fake.count_prefix("wait handle threads"), 0);
    // The thread might still reach them: nothing it can reach is freed.
    EXPECT_EQ(fake.count_prefix("free "), 0);
    EXPECT_EQ(fake.count_prefix("unregister"), 0);
    EXPECT_EQ(ev_.done_count(), 1);
}

TEST_F(PlayerTest, ASecondPlayerIsRefusedAtOnceAndTheFirstPlaysOn)
{
    start_playing();
    player_events second;
    ov8p* q = reinterpret_cast<ov8p*>(1);
    EXPECT_EQ(ov8p_create("rtsp://127.0.0.1/other", "", player_events::on_done, &second,
                          player_events::on_status, &second, 0, &q),
              OV_RESOURCE_LOCKED);
    EXPECT_EQ(q, reinterpret_cast<ov8p*>(1));
    EXPECT_EQ(fake.count_prefix("open"), 1);
    // The first player's record and mailbox are still its own.
    ASSERT_EQ(ov8p_set_state(p_, OVIS_PAUSE, nullptr), 0);
    ASSERT_TRUE(ev_.wait_status(2));
    stop_and_wait();
    EXPECT_EQ(fake.count_prefix("close"), 1);
    EXPECT_EQ(second.done_count(), 0);
    EXPECT_TRUE(second.codes().empty());
    p_ = nullptr;
}

// A host whose done callback holds the player thread until the test lets it go.
struct held_done {
    std::mutex mu;
    std::condition_variable cv;
    bool in_done = false;
    bool released = false;
    static void on_status(void*, int, const char*) {}
    static void on_done(void* ctx, int, const char*)
    {
        held_done* h = static_cast<held_done*>(ctx);
        std::unique_lock<std::mutex> lock(h->mu);
        h->in_done = true;
        h->cv.notify_all();
        h->cv.wait(lock, [&] { return h->released; });
    }
};

TEST_F(PlayerTest, TheNextPlayerIsRefusedWhileThePreviousThreadHasNotEnded)
{
    held_done held;
    ov8p* first = nullptr;
    ASSERT_EQ(ov8p_create("/no/scheme", "", held_done::on_done, &held, held_done::on_status, &held,
                          0, &first),
              0);
    {
        std::unique_lock<std::mutex> lock(held.mu);
        ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.in_done; }));
    }
    // The record is gone, its thread is not: refused after the wait, and the thread is
    // still there to be waited for.
    EXPECT_EQ(start("rtsp://127.0.0.1/clip"), OV_RESOURCE_LOCKED);
    EXPECT_EQ(p_, nullptr);
    EXPECT_EQ(fake.count_prefix("open"), 0);
    {
        std::lock_guard<std::mutex> lock(held.mu);
        held.released = true;
        held.cv.notify_all();
    }
    EXPECT_EQ(ov8p_wait_player_thread(10000), 0);
    ASSERT_EQ(start("rtsp://127.0.0.1/clip"), 0);
    ASSERT_TRUE(ev_.wait_status(1));
}

// A play completion on the handle thread reads the renderer's id while the player thread
// hands the window over. The two meet through relaxed flags only, which order nothing, so
// the thread checker sees an access of the id that no lock guards.
TEST_F(PlayerTest, APlayCompletionDuringTheWindowHandOverReadsTheRendererIdUnderItsLock)
{
    static std::atomic<bool> at_window{false};
    static std::atomic<bool> delivered{false};
    at_window.store(false);
    delivered.store(false);
    auto spin_until = [](std::atomic<bool>& flag) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!flag.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return flag.load(std::memory_order_relaxed);
    };
    fake.s.playtime = 4321;
    fake.s.on_disp_handle = [spin_until] {
        at_window.store(true, std::memory_order_relaxed);
        spin_until(delivered);
    };
    ASSERT_EQ(start("rtsp://127.0.0.1/clip"), 0);
    ASSERT_TRUE(spin_until(at_window));
    ov8p_req_comp(p_, PLAY_CB, 0, 0, nullptr);
    // The id was there, so the completion read the renderer's play time (no poll has run:
    // the player thread is still handing the window over).
    int64_t ms = 0;
    EXPECT_EQ(ov8p_get_time(p_, &ms), 0);
    EXPECT_EQ(ms, 4321);
    delivered.store(true, std::memory_order_relaxed);
    ASSERT_TRUE(ev_.wait_status(1));
    stop_and_wait();
    p_ = nullptr;
}

TEST_F(PlayerTest, StopBeforeTheOpenCompletesEndsWithoutAnError)
{
    fake.s.hold_open = true;
    ASSERT_EQ(start("rtsp://127.0.0.1/x"), 0);
    ASSERT_TRUE(ev_.wait_status(6));
    ASSERT_TRUE(fake.wait_call("open"));
    ASSERT_EQ(ov8p_stop(p_), 0);
    ASSERT_TRUE(ev_.wait_done());
    EXPECT_EQ(ev_.codes(), (std::vector<int>{6, 9}));
    EXPECT_EQ(ev_.done_count(), 1);
    EXPECT_EQ(fake.count_prefix("close"), 1);
    EXPECT_EQ(fake.count_prefix("state"), 0);
    // The record is gone: calls with it are refused, not carried out on freed memory.
    EXPECT_EQ(ov8p_set_state(p_, 2, nullptr), -2);
    EXPECT_EQ(ov8p_stop(p_), -2);
    p_ = nullptr;
}

TEST_F(PlayerTest, StopRightAfterCreateStillOpensThenEnds)
{
    ASSERT_EQ(start("rtsp://127.0.0.1/x"), 0);
    ASSERT_EQ(ov8p_stop(p_), 0);
    ASSERT_TRUE(ev_.wait_done());
    EXPECT_EQ(ev_.done_count(), 1);
    EXPECT_EQ(ev_.codes().back(), 9);
    EXPECT_TRUE(ev_.errors().empty());
    p_ = nullptr;
}

TEST_F(PlayerTest, StopDuringBufferingEndsOnce)
{
    start_playing();
    fake.inject(INFO_CB, 0, CB_PROGRESS, "Buffering 40%");
    ASSERT_TRUE(ev_.wait_status(8));
    stop_and_wait();
    EXPECT_EQ(ev_.codes(), (std::vector<int>{6, 1, 8, 9}));
    {
        std::lock_guard<std::mutex> lock(ev_.mu);
        EXPECT_EQ(ev_.statuses[2].second, "Buffering 40%");
    }
    EXPECT_EQ(ev_.done_count(), 1);
    p_ = nullptr;
}

TEST_F(PlayerTest, CompletionsBecomeStatuses)
{
    fake.s.state_cb_rv = OV_ERROR; // a failed play still reports "Play"
    start_playing();
    fake.inject(INFO_CB, 0, 0, "ignored");
    fake.inject(INFO_CB, 0, CB_CLEAR_DATA, "ignored");
    fake.inject(BUFFERING_CB, 0, 0, nullptr);
    fake.inject(STOP_CB, 0, 0, nullptr);
    fake.inject(INFO_CB, OV_ERROR, CB_ERROR, "stream error");
    fake.inject(PAUSE_CB, 0, 0, nullptr);
    fake.inject(FF_CB, 0, 0, nullptr);
    fake.inject(RW_CB, 0, 0, nullptr);
    ASSERT_TRUE(ev_.wait_status(4));
    fake.self_close(OV_TIMEDOUT);
    ASSERT_TRUE(ev_.wait_done());
    EXPECT_EQ(ev_.codes(), (std::vector<int>{6, 1, -1, 2, 3, 4, -1, 9}));
    EXPECT_EQ(ev_.errors(),
              (std::vector<std::string>{"stream error", "ERROR : Connection timed out!"}));
    // A handle that closed by itself is not closed again.
    EXPECT_EQ(fake.count_prefix("close"), 0);
    EXPECT_EQ(ev_.done_count(), 1);
    p_ = nullptr;
}

TEST_F(PlayerTest, EndOfStreamEndsTheLoopWithoutAnError)
{
    start_playing();
    fake.self_close(0);
    ASSERT_TRUE(ev_.wait_done());
    EXPECT_EQ(ev_.codes(), (std::vector<int>{6, 1, 9}));
    EXPECT_EQ(fake.count_prefix("close"), 0);
    p_ = nullptr;
}

struct request_case {
    int state;
    bool with_data;
    ov_state_data data;
    const char* reaches;
};

TEST_F(PlayerTest, RequestsReachTheCoreAsTheLoopRebuildsThem)
{
    const request_case cases[] = {
        {2, false, {}, "state 2 range_set=0 scale_set=0 scale=0 start=0.000"},
        {1, true, {1, 0, 0, 12.5, 20.0}, "state 1 range_set=1 scale_set=0 scale=0 start=12.500"},
        {1, true, {0, 0, 0, -1.0, -1.0}, "state 1 range_set=0 scale_set=0 scale=0 start=0.000"},
        {3, true, {0, 1, -4, 0.0, -1.0}, "state 3 range_set=0 scale_set=1 scale=4 start=0.000"},
        {4, true, {0, 1, 2, 0.0, -1.0}, "state 4 range_set=0 scale_set=1 scale=-2 start=0.000"},
        {4, true, {0, 1, -8, 5.0, -1.0}, "state 4 range_set=0 scale_set=1 scale=-8 start=0.000"},
    };
    start_playing();
    ASSERT_TRUE(fake.wait_call("transport asked")); // the first poll is behind us
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.reaches);
        int before = fake.count_prefix("state");
        ASSERT_EQ(ov8p_set_state(p_, c.state, c.with_data ? &c.data : nullptr), 0);
        std::unique_lock<std::mutex> lock(fake.mu);
        ASSERT_TRUE(fake.cv.wait_for(lock, std::chrono::seconds(10), [&] {
            int n = 0;
            for (const auto& l : fake.log) n += l.rfind("state", 0) == 0;
            return n > before;
        }));
        EXPECT_EQ(fake.log.back(), c.reaches);
    }
    stop_and_wait();
    p_ = nullptr;
}

TEST_F(PlayerTest, ALaterRequestReplacesOneNotYetTaken)
{
    fake.s.gate_polls = true;
    ASSERT_EQ(start("rtsp://127.0.0.1/x"), 0);
    // The loop is held inside its first poll.
    ASSERT_TRUE(fake.wait_call("poll gate"));
    ov_state_data seek{1, 0, 0, 30.0, -1.0};
    ASSERT_EQ(ov8p_set_state(p_, 1, &seek), 0);
    int64_t t = 0;
    ASSERT_EQ(ov8p_get_time(p_, &t), 0);
    EXPECT_EQ(t, -1); // a seek waits for the player thread
    ASSERT_EQ(ov8p_set_state(p_, 2, nullptr), 0);
    fake.release_polls();
    ASSERT_TRUE(fake.wait_call("state 2"));
    stop_and_wait();
    EXPECT_EQ(fake.count_prefix("state 1 range_set=1"), 0);
    EXPECT_EQ(fake.count_prefix("state"), 2);
    p_ = nullptr;
}

TEST_F(PlayerTest, PollFillsTheGettersAndTransportIsAskedUntilKnown)
{
    fake.s.transport_misses = 2;
    fake.s.clip_info =
        "media=clipinfo,range_start=0.0,range_end=8.0&media=video,type=MQ62,w=320,h=240,presw=352,"
        "presh=288,rate=30000,scale=1001&media=audio,type=41225,nc=2,sr=16000";
    fake.s.end_range = 8.0;
    start_playing();
    // Three polls are more than 500 ms apart each.
    ASSERT_TRUE(fake.wait_count("transport asked", 3));
    // The third ask is seen before the player thread stores its answer, the poll's last value.
    const char* transport = nullptr;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        ASSERT_EQ(ov8p_get_transport(p_, &transport), 0);
        if (transport && std::strcmp(transport, "UDP unicast") == 0) break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < bound);
    EXPECT_STREQ(transport, "UDP unicast");
    int64_t t = 0;
    ASSERT_EQ(ov8p_get_time(p_, &t), 0);
    EXPECT_EQ(t, 1234);
    double bw = 0;
    ASSERT_EQ(ov8p_get_bandwidth(p_, &bw), 0);
    EXPECT_DOUBLE_EQ(bw, 5000.5);
    int32_t v = 0, a = 0;
    ASSERT_EQ(ov8p_get_buffer_levels(p_, &v, &a), 0);
    EXPECT_EQ(v, 40);
    EXPECT_EQ(a, 60);
    a = 0;
    ASSERT_EQ(ov8p_get_buffer_levels(p_, nullptr, &a), 0);
    EXPECT_EQ(a, 60);
    EXPECT_EQ(ov8p_get_buffer_levels(p_, nullptr, nullptr), -2);
    ov8p_media_info mi{};
    ASSERT_EQ(ov8p_get_media_info(p_, &mi), 0);
    EXPECT_EQ(mi.has_video, 1);
    EXPECT_EQ(mi.has_audio, 1);
    EXPECT_EQ(mi.vi.width, 352);
    EXPECT_EQ(mi.vi.height, 288);
    EXPECT_NEAR(mi.vi.fps, 29.97, 0.01);
    EXPECT_EQ(mi.audio_type, 41225);
    EXPECT_EQ(mi.channels, 2);
    EXPECT_EQ(mi.sample_rate, 16000);
    EXPECT_DOUBLE_EQ(mi.duration, 8.0);
    stop_and_wait();
    EXPECT_EQ(fake.count_prefix("transport asked"), fake.s.transport_misses + 1);
    // Between players the polled values are gone.
    ASSERT_EQ(ov8p_get_time(nullptr, &t), 0);
    EXPECT_EQ(t, -1);
    ASSERT_EQ(ov8p_get_bandwidth(nullptr, &bw), 0);
    EXPECT_EQ(bw, -1.0);
    EXPECT_EQ(ov8p_get_time(p_, nullptr), -2);
    p_ = nullptr;
}

TEST_F(PlayerTest, LockedPlayTimeReadsMinusOneAndAStreamWithoutParamsIsAskedAgain)
{
    fake.s.playtime_rv = OV_RESOURCE_LOCKED;
    fake.s.stream_params = false;
    fake.s.pp_list = "av_render[0x2],cl=renderer+decoder";
    start_playing();
    ASSERT_TRUE(fake.wait_count("transport asked", 2));
    int64_t t = 0;
    ASSERT_EQ(ov8p_get_time(p_, &t), 0);
    EXPECT_EQ(t, -1);
    double bw = 1;
    ASSERT_EQ(ov8p_get_bandwidth(p_, &bw), 0);
    EXPECT_EQ(bw, 0.0);
    stop_and_wait();
    p_ = nullptr;
}

// --- authentication file ---

class AuthFileTest : public PlayerTest {
protected:
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The URL the player opened, or "" when it ended with "ERROR : Unknown scheme".
    std::string play_with(const std::string& options)
    {
        fake.reset();
        ev_.statuses.clear();
        ev_.done = 0;
        EXPECT_EQ(start("", options), 0);
        if (!ev_.wait_playing_or_done()) return "timeout";
        std::string url;
        for (const auto& l : fake.calls())
            if (l.rfind("open url=", 0) == 0) url = l.substr(9, l.find(" type=") - 9);
        if (!ev_.done_count()) ov8p_stop(p_);
        EXPECT_TRUE(ev_.wait_done());
        EXPECT_EQ(ev_.done_count(), 1);
        p_ = nullptr;
        if (url.empty()) {
            EXPECT_EQ(ev_.errors(), (std::vector<std::string>{"ERROR : Unknown scheme"}));
        }
        return url;
    }
};

TEST_F(AuthFileTest, AnEmptyUrlIsTakenFromTheFileOnlyWhereTheHostAllows)
{
    std::string auth = dir_ + "/auth";
    ov8p_set_auth_dir(auth.c_str());
    std::string good = write("auth/a.ov8", "rtsp://127.0.0.1/from-file more words\n");
    std::string crlf = write("auth/b.ov7", "rtsp://127.0.0.1/line-end\r\n");
    std::string ext = write("auth/c.ov8x", "rtsp://127.0.0.1/x");
    std::string folder_dot = write("auth/d.d/e.ov8", "rtsp://127.0.0.1/x");
    std::string outside = write("f.ov8", "rtsp://127.0.0.1/outside");
    std::string big = write("auth/g.ov8", "rtsp://127.0.0.1/" + std::string(5000, 'x'));
    std::string long_url = write("auth/h.ov8", "rtsp://127.0.0.1/" + std::string(500, 'x'));
    std::string escape = auth + "/link.ov8";
    std::filesystem::create_symlink(outside, escape);
    struct {
        std::string options;
        std::string url;
    } cases[] = {
        {"mimeType=x&authFile=" + good, "rtsp://127.0.0.1/from-file"},
        {"mimeType=x&authFile=" + crlf, "rtsp://127.0.0.1/line-end"},
        {"mimeType=x&authFile=" + ext, ""},
        {"mimeType=x&authFile=" + folder_dot, ""},
        {"mimeType=x&authFile=" + outside, ""},
        {"mimeType=x&authFile=" + escape, ""},
        {"mimeType=x&authFile=" + big, ""},
        {"mimeType=x&authFile=" + long_url, ""},
        {"authFile=" + good, ""},                   // no mimeType
        {"mimeType=x&authFile=" + good + "=y", ""}, // '=' in the value
        {"mimeType=x&xauthFile=" + outside + "&authFile=" + good, "rtsp://127.0.0.1/from-file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(play_with(c.options), c.url);
    }
    // Without a configured folder no file is read at all.
    ov8p_set_auth_dir(nullptr);
    EXPECT_EQ(play_with("mimeType=x&authFile=" + good), "");
}

TEST_F(AuthFileTest, TheRegistryNamesTheFolderWhenTheHostSetsNone)
{
    std::string auth = dir_ + "/auth";
    std::string good = write("auth/a.ov8", "rtsp://127.0.0.1/from-file more words\n");
    std::string outside = write("f.ov8", "rtsp://127.0.0.1/outside");
    set_registry_value("authDir", auth);
    EXPECT_EQ(play_with("mimeType=x&authFile=" + good), "rtsp://127.0.0.1/from-file");
    EXPECT_EQ(play_with("mimeType=x&authFile=" + outside), "");
    // A folder the host set takes the registry's place.
    std::string other = dir_ + "/other";
    std::filesystem::create_directories(other);
    ov8p_set_auth_dir(other.c_str());
    EXPECT_EQ(play_with("mimeType=x&authFile=" + good), "");
    ov8p_set_auth_dir(nullptr);
    set_registry_value("authDir", "");
    EXPECT_EQ(play_with("mimeType=x&authFile=" + good), "");
}

TEST(AuthFileNameTest, ExtensionIsTheTextBehindTheFirstDot)
{
    char url[512];
    EXPECT_EQ(parseAuthFile(nullptr, url, sizeof(url)), -2);
    EXPECT_EQ(parseAuthFile("/tmp/a.ov8.bak", url, sizeof(url)), -1);
    EXPECT_EQ(parseAuthFile("/tmp/a", url, sizeof(url)), -1);
    EXPECT_EQ(parseAuthFile("/tmp/a.ov9", url, sizeof(url)), -1);
}

} // namespace
