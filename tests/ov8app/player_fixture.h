// What the wrapper's tests share: the host side of one player (its status reports and the
// done callback, waited on with a generous bound) and a fixture that resets the fake
// engine and gives each test an empty registry folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ov8app/ov8_log.h"
#include "ov8app/ov8_player.h"
#include "platform/win_registry.h"
#include "tests/ov8app/fake_engine.h"
#include "zel_util/zel_log.h"

// Both callbacks write under mu and notify cv, and the test thread waits or copies under the same
// lock, so statuses is never read in the middle of an append. The ctx given to the player must
// point to this object, which has to outlive the callbacks.
struct player_events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> statuses;
    int done = 0;

    static void on_status(void* ctx, int status, const char* text)
    {
        player_events* e = static_cast<player_events*>(ctx);
        std::lock_guard<std::mutex> lock(e->mu);
        // A null text becomes an empty string, since std::string can't be built from a null
        // pointer.
        e->statuses.emplace_back(status, text ? text : "");
        e->cv.notify_all();
    }
    static void on_done(void* ctx, int rv, const char* text)
    {
        player_events* e = static_cast<player_events*>(ctx);
        std::lock_guard<std::mutex> lock(e->mu);
        e->done++;
        e->cv.notify_all();
    }
    bool wait_done()
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is tested before sleeping, so a done that came earlier returns at once;
        // ten seconds without one gives false.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done > 0; });
    }
    bool wait_status(int status)
    {
        std::unique_lock<std::mutex> lock(mu);
        // Searches the whole history, so a status already followed by others still counts.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& s : statuses)
                if (s.first == status) return true;
            return false;
        });
    }
    // Waits until the player reported "Play" or ended.
    bool wait_playing_or_done()
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] {
            // An end without status 1 also finishes the wait with true, so a caller who cares must
            // check done_count() or codes().
            if (done > 0) return true;
            for (const auto& s : statuses)
                if (s.first == 1) return true;
            return false;
        });
    }
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<int> out;
        for (const auto& s : statuses) out.push_back(s.first);
        return out;
    }
    std::vector<std::string> errors()
    {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        for (const auto& s : statuses)
            if (s.first == -1) out.push_back(s.second);
        return out;
    }
    int done_count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return done;
    }
};

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.reset();
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/ov8app_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("OV_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
        ov8p_set_auth_dir(nullptr);
    }
    void TearDown() override
    {
        // Stops only a player that was created and has not reported done; a test that already used
        // stop_and_wait() skips this.
        if (p_ && !ev_.done_count()) {
            ov8p_stop(p_);
            ev_.wait_done();
        }
        // The player thread must be gone before the fake engine, the hooks and the folder are
        // reset beneath it.
        EXPECT_EQ(ov8p_wait_player_thread(10000), 0);
        fake.reset();
        zel_log_set_hook(nullptr, nullptr);
        zel_util_set_assert_callback(nullptr, nullptr);
        ov8p_loglevel.store(0);
        unsetenv("OV_REGISTRY_DIR");
        // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int start(const std::string& url, const std::string& params = "", HWND window = 77)
    {
        // Both callbacks get the same ev_, and p_ receives the handle that TearDown later stops.
        return ov8p_create(url.c_str(), params.c_str(), player_events::on_done, &ev_,
                           player_events::on_status, &ev_, window, &p_);
    }
    // Plays until the fake saw PLAY requested and its completion reported.
    void start_playing(const std::string& url = "rtsp://127.0.0.1/clip")
    {
        // A failed ASSERT returns from this helper only; the calling test runs on unless it checks
        // HasFatalFailure().
        ASSERT_EQ(start(url), 0);
        ASSERT_TRUE(ev_.wait_status(1));
    }
    // Writes a text value under the front end's registry key.
    void set_registry_value(const char* name, const std::string& value)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, OV8P_REGISTRY_KEY, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value counts the terminating null, so "abc" is written as 4 bytes.
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void stop_and_wait()
    {
        ASSERT_EQ(ov8p_stop(p_), 0);
        ASSERT_TRUE(ev_.wait_done());
    }
    std::string dir_;
    player_events ev_;
    ov8p* p_ = nullptr;
};
