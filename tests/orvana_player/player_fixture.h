// What the player-manager tests share: a recorder for the manager's reports, and a fixture
// that registers scripted plugins, opens a player on a data format and feeds it from a
// real zel_buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvana/orvana_player.h"
#include "orvana/plugin_registry.h"
#include "tests/scripted_players/scripted_players.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

// One callback from the player, with its info text copied so that a test can read it later.
// has_info tells a null info from an empty one, since both leave info as an empty string.
struct report {
    int reason;
    int rv;
    int flags;
    bool has_info;
    std::string info;
};

// ctx is the vector passed to ovplayer_open next to this function, so that vector has to live as
// long as the open player.
inline void record_report(void* ctx, int reason, int rv, int flags, const char* info)
{
    static_cast<std::vector<report>*>(ctx)->push_back(
        {reason, rv, flags, info != nullptr, info ? info : ""});
}

// Reduces the reports to their reasons, so a test can compare the whole sequence at once and also
// notice a missing or extra report.
inline std::vector<int> reasons_of(const std::vector<report>& reports)
{
    std::vector<int> out;
    for (const report& r : reports) out.push_back(r.reason);
    return out;
}

inline int capture_log(void* ctx, int level, const char* format, va_list args)
{
    char line[512];
    // vsnprintf cuts the text at 511 characters plus the terminator, so a search in the log sees
    // just the start of a longer line.
    vsnprintf(line, sizeof(line), format, args);
    *static_cast<std::string*>(ctx) += line;
    return 0;
}

inline int capture_assert(void* ctx, const char* expression, const char* file, int line)
{
    static_cast<std::vector<std::string>*>(ctx)->push_back(expression);
    return 0;
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both hooks hold pointers to members of this fixture, so TearDown has to remove them
        // before the fixture is destroyed.
        zel_log_set_hook(capture_log, &log_);
        zel_util_set_assert_callback(capture_assert, &asserts_);
    }

    void TearDown() override
    {
        // Turns off a forced allocation failure that a test may have left armed when it ended
        // early, so that it does not strike during the cleanup.
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        // The player goes first because it still refers to the buffer and to the plugins, which
        // are released after it.
        if (opened_) ovplayer_close(&player_);
        if (buf_) zel_buffer_destroy(buf_);
        OrvanaFreePlayerPlugins();
        OrvanaFreeStreamPlugins();
        zel_log_set_hook(nullptr, nullptr);
        zel_util_set_assert_callback(nullptr, nullptr);
    }

    // Back to a fresh fixture, for tables whose rows each need their own player.
    void reset()
    {
        // The qualified calls skip the overrides of derived fixtures. ParamsTest, for one, would
        // otherwise register its plugins and open its player again.
        PlayerTest::TearDown();
        // Safe to drop the scripted players here because the player is closed and the registry
        // emptied by now. References from make() and add_renderer() dangle after this.
        plugins_.clear();
        opened_ = false;
        buf_ = nullptr;
        reports_.clear();
        log_.clear();
        asserts_.clear();
        PlayerTest::SetUp();
    }

    // A renderer taking formats that contain `needle`, registered now.
    scripted::scripted_player& add_renderer(const std::string& name, const std::string& needle)
    {
        auto& p = make(name, "renderer");
        p.on_query({needle, OV_QUERY_RENDERS});
        EXPECT_EQ(0, OrvanaRegisterPlayerPlugin(p.descriptor()));
        return p;
    }

    scripted::scripted_player& make(const std::string& name, const std::string& pclass,
                                    int n_inputs = 1)
    {
        // Each scripted player sits behind its own pointer, so references handed out earlier stay
        // valid when the vector grows.
        plugins_.push_back(std::make_unique<scripted::scripted_player>(name, pclass, n_inputs));
        return *plugins_.back();
    }

    int open(const std::string& data_format)
    {
        int rv = ovplayer_open(&player_, "opt=1", data_format.c_str(), record_report, &reports_);
        // Set even when opening failed, so TearDown closes the player in that case too.
        opened_ = true;
        return rv;
    }

    // A buffer of `streams` streams attached to the player, which is then set playing.
    void attach(int streams, int bytes = 4096)
    {
        std::vector<int> sizes(static_cast<size_t>(streams), bytes);
        ASSERT_EQ(0, zel_buffer_create(&buf_, streams, sizes.data()));
        ASSERT_EQ(0, ovplayer_set_buf(&player_, buf_));
    }

    void play() { ovplayer_set_state(&player_, OVIS_PLAY); }

    void put(int stream, uint8_t info, std::vector<uint8_t> payload, int64_t ts = 0,
             const std::string& mdata = "")
    {
        ASSERT_EQ(0, scripted::write_entry(buf_, stream, info, ts, mdata, payload));
    }

    int update(uint8_t* idle_out = nullptr)
    {
        // Starts at a value that is neither 0 nor 1, so a test that compares the flag notices an
        // update that left it unwritten.
        uint8_t idle = 0xff;
        int rv = ovplayer_update(&player_, &idle);
        if (idle_out) *idle_out = idle;
        return rv;
    }

    std::string list(int type)
    {
        char* text = nullptr;
        int rv = ovplayer_list(&player_, type, &text);
        if (rv != 0) return "error " + std::to_string(rv);
        // The list text belongs to the caller, so it is copied and then released with zel_free.
        std::string s = text;
        zel_free(text);
        return s;
    }

    ovplayer player_{};
    bool opened_ = false;
    zel_buffer* buf_ = nullptr;
    std::vector<report> reports_;
    std::string log_;                  // everything logged during the test
    std::vector<std::string> asserts_; // expressions of failed checks
    std::vector<std::unique_ptr<scripted::scripted_player>> plugins_;
};
