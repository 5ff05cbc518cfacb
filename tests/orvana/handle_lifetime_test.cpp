// A handle that ends by itself while another thread keeps calling it: no call may reach
// freed memory or a destroyed mutex, and every call after the end is refused.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/orvana/handle_fixture.h"

namespace {

// Calls every public entry point on the handle until told to stop; counts the calls
// that were refused because the handle was gone.
struct poller {
    void* handle;
    std::string renderer_id;
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};

    void run()
    {
        ov_state_data d;
        memset(&d, 0, sizeof(d));
        d.scale = 1;
        while (!stop) {
            int64_t ms = 0;
            int size = 8;
            int rv = Orvana_GetPPParam(handle, renderer_id.c_str(), "playtime", &ms, &size);
            double start = 0.0;
            size = 8;
            Orvana_GetSPParam(handle, "start-range", &start, &size);
            char* list = nullptr;
            if (Orvana_GetPPList(handle, 0, &list) == OV_OK) zel_free(list);
            int level = 1;
            Orvana_SetPPParam(handle, nullptr, "loglevel", &level, 4);
            Orvana_SetSPParam(handle, "loglevel", &level, 4);
            OrvanaSetPlayerState(handle, OVIS_PLAY, &d);
            if (rv == OV_INVALID_PARAMS) refused++;
        }
    }
};

struct self_close_case {
    const char* name;
    int how; // 0: the stream's update fails, 1: end of stream closes, 2: the application closes
};

class HandleLifetimeTest : public HandleTest,
                           public ::testing::WithParamInterface<self_close_case> {};

TEST_P(HandleLifetimeTest, PollerRacingTheEndNeverTouchesAFreedHandle)
{
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        size_t from = app_.count();
        configure(ss_config());
        handle_ = nullptr;
        ASSERT_EQ(open(), OV_OK);
        ASSERT_TRUE(app_.wait_reason(OPEN_CB, from));
        ov_state_data d = plain();
        size_t before_play = app_.count();
        ASSERT_EQ(OrvanaSetPlayerState(handle_, OVIS_PLAY, &d), OV_OK);
        ASSERT_TRUE(app_.wait_reason(PLAY_CB, before_play));
        poller p;
        p.handle = handle_;
        p.renderer_id = renderer_id();
        std::thread t([&] { p.run(); });
        switch (GetParam().how) {
        case 0: scripted_stream_update_result(OV_ERROR, -1); break;
        case 1: scripted_stream_end(); break;
        default: Orvana_Close(handle_); break;
        }
        ASSERT_TRUE(app_.wait_reason(CLOSE_CB, from));
        // Calls made after the end are refused.
        int refused = p.refused;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (p.refused <= refused + 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_GT(p.refused, refused + 3);
        p.stop = true;
        t.join();
        renderer_.clear_calls();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, HandleLifetimeTest,
                         ::testing::Values(self_close_case{"StreamError", 0},
                                           self_close_case{"EndOfStream", 1},
                                           self_close_case{"Closed", 2}),
                         [](const ::testing::TestParamInfo<self_close_case>& i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

// An application whose close report blocks until released, so that its handle thread
// has not returned.
struct blocking_close {
    std::mutex mu;
    std::condition_variable cv;
    bool in_close = false;
    bool released = false;

    static void callback(void* ctx, int reason, int, int, const char*)
    {
        if (reason != CLOSE_CB) return;
        blocking_close* b = static_cast<blocking_close*>(ctx);
        std::unique_lock<std::mutex> lock(b->mu);
        b->in_close = true;
        b->cv.notify_all();
        b->cv.wait(lock, [&] { return b->released; });
    }
    bool wait_in_close()
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return in_close; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mu);
        released = true;
        cv.notify_all();
    }
};

TEST_F(HandleTest, WaitingForOneHandleThreadIgnoresTheOthersAndReportsItsTimeOut)
{
    blocking_close first;
    void* stuck = nullptr;
    ASSERT_EQ(Orvana_Open("test://host/clip", "scripted", "", blocking_close::callback, &first, 1,
                          OVLOG_CORE, &stuck),
              OV_OK);
    ASSERT_EQ(Orvana_Close(stuck), OV_OK);
    ASSERT_TRUE(first.wait_in_close());

    configure(ss_config());
    open_ok();
    ASSERT_EQ(Orvana_Close(handle_), OV_OK);
    ASSERT_TRUE(app_.wait_reason(CLOSE_CB));
    EXPECT_EQ(Orvana_WaitHandleThread(handle_, kBoundMs), OV_OK);
    EXPECT_EQ(Orvana_WaitHandleThread(stuck, 50), OV_TIMEDOUT);
    EXPECT_EQ(Orvana_WaitHandleThreads(50), OV_TIMEDOUT);

    first.release();
    EXPECT_EQ(Orvana_WaitHandleThread(stuck, kBoundMs), OV_OK);
    EXPECT_EQ(Orvana_WaitHandleThread(stuck, 0), OV_OK); // already seen to have returned
}

} // namespace
