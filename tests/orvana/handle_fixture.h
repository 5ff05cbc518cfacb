// A handle opened through the public calls against the scripted stream plugin and one
// scripted renderer, with the application's callbacks recorded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "tests/scripted_players/scripted_players.h"
#include "tests/scripted_stream/scripted_stream.h"
#include "zel_util/zel_mem.h"

inline constexpr int kBoundMs = 10000;

inline const char* reason_name(int reason)
{
    static const char* names[] = {"CLOSE_CB", "OPEN_CB", "STOP_CB",      "PLAY_CB", "PAUSE_CB",
                                  "FF_CB",    "RW_CB",   "BUFFERING_CB", "INFO_CB"};
    return reason >= 0 && reason <= 8 ? names[reason] : "?";
}

struct app_event {
    int reason;
    int rv;
    int flags;
    std::string info;
    std::thread::id thread;
};

// Records what the core reports to the application.
class app_recorder {
public:
    static void callback(void* ctx, int reason, int rv, int flags, const char* info)
    {
        app_recorder* r = static_cast<app_recorder*>(ctx);
        std::lock_guard<std::mutex> lock(r->mu_);
        r->events_.push_back(
            app_event{reason, rv, flags, info ? info : "", std::this_thread::get_id()});
        r->changed_.notify_all();
    }

    std::vector<app_event> events() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }

    size_t count() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_.size();
    }

    // Waits until the n-th report (counting from 1) has arrived.
    bool wait_count(size_t n, int bound_ms = kBoundMs) const
    {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms),
                                 [&] { return events_.size() >= n; });
    }

    // Waits for a report of `reason` at position `from` or later.
    bool wait_reason(int reason, size_t from = 0, int bound_ms = kBoundMs) const
    {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (events_[i].reason == reason) return true;
            return false;
        });
    }

    // "OPEN_CB(0) PLAY_CB(0) ..." of the reports from position `from`, INFO_CB left out.
    std::string sequence(size_t from = 0) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::string s;
        for (size_t i = from; i < events_.size(); ++i) {
            if (events_[i].reason == INFO_CB) continue;
            if (!s.empty()) s += ' ';
            s += std::string(reason_name(events_[i].reason)) + "(" + std::to_string(events_[i].rv) +
                 ")";
        }
        return s;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<app_event> events_;
};

// The renderer's answers: consumes entries, reports done after end of stream, and runs
// dry on request.
struct renderer_script {
    std::atomic<bool> dry{false};
    std::atomic<bool> eof_seen{false};
    std::atomic<int> data_entries{0};

    int answer(const scripted::call& c)
    {
        switch (c.type) {
        case OV_INPUT_DATA:
        case OV_INPUT_DISCONTINUITY:
        case OV_INPUT_TIMESTAMP:
            data_entries++;
            eof_seen = false;
            return OV_OK;
        case OV_INPUT_EOF: eof_seen = true; return OV_OK;
        case OV_INPUT_NULL_UPDATE:
            if (eof_seen) return OV_DONE;
            return dry ? OV_BUFFER_EMPTY : OV_OK;
        default: return OV_OK;
        }
    }
};

// What the renderer reports through get_param; changed by the test at any time.
struct renderer_params {
    static inline std::atomic<int64_t> rendered_ms{0};
    static inline std::atomic<uint32_t> video_ms{0}; // buffered, second word of "vstats"
    static inline std::atomic<uint32_t> audio_ms{0}; // buffered, second word of "astats"

    static int get_param(void* instance, const char* name, void* value, int* size)
    {
        if (!value || !size) return OV_INVALID_PARAMS;
        if (!strcmp(name, "playtime")) {
            if (*size != 8) return OV_INVALID_PARAMS;
            int64_t ms = rendered_ms;
            memcpy(value, &ms, 8);
            return OV_OK;
        }
        if (!strcmp(name, "vstats") || !strcmp(name, "astats")) {
            if (*size != 16) return OV_INVALID_PARAMS;
            uint32_t words[4] = {0, !strcmp(name, "vstats") ? video_ms.load() : audio_ms.load(), 0,
                                 0};
            memcpy(value, words, 16);
            return OV_OK;
        }
        return OV_NOT_FOUND;
    }
};

class HandleTest : public ::testing::Test {
protected:
    HandleTest() : renderer_("renderer", "renderer") {}

    void SetUp() override { configure(ss_config()); }

    // Registers the scripted stream plugin with config (replacing an earlier one).
    void configure(const ss_config& config)
    {
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
        scripted_stream_reset(config);
        ov_stream_plugin sp = scripted_stream_descriptor();
        ASSERT_EQ(OrvanaRegisterStreamPlugin(&sp), OV_OK);
        renderer_.on_query(scripted::query_rule{"media=video", OV_QUERY_RENDERS});
        renderer_.set_input_handler([this](const scripted::call& c) { return script_.answer(c); });
        script_.dry = false;
        script_.eof_seen = false;
        script_.data_entries = 0;
        renderer_params::rendered_ms = 0;
        renderer_params::video_ms = 0;
        renderer_params::audio_ms = 0;
        ov_player_plugin pp = *renderer_.descriptor();
        pp.get_param = renderer_params::get_param;
        ASSERT_EQ(OrvanaRegisterPlayerPlugin(&pp), OV_OK);
    }

    void TearDown() override
    {
        if (handle_ && !closed()) {
            Orvana_Close(handle_);
            EXPECT_TRUE(app_.wait_reason(CLOSE_CB));
        }
        EXPECT_EQ(Orvana_WaitHandleThreads(kBoundMs), OV_OK);
        OrvanaFreeStreamPlugins();
        OrvanaFreePlayerPlugins();
    }

    bool closed() const
    {
        for (const app_event& e : app_.events())
            if (e.reason == CLOSE_CB) return true;
        return false;
    }

    // Evaluates pred after each update of the stream plugin until it holds (bounded).
    template <class Pred>
    static bool poll_until(Pred pred)
    {
        for (int i = 0; i < 100000; ++i) {
            if (pred()) return true;
            if (!scripted_stream_wait_updates(scripted_stream_updates() + 1, kBoundMs)) break;
        }
        return pred();
    }

    static void set_rendered_ms(int64_t ms) { renderer_params::rendered_ms = ms; }

    int open(const char* url = "test://host/clip", const char* options = "")
    {
        return Orvana_Open(url, "scripted", options, app_recorder::callback, &app_, 1, OVLOG_CORE,
                           &handle_);
    }

    // Opens and waits for the application's OPEN_CB.
    void open_ok(const char* url = "test://host/clip", const char* options = "")
    {
        ASSERT_EQ(open(url, options), OV_OK);
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(app_.wait_reason(OPEN_CB));
        ASSERT_EQ(app_.events().back().rv, OV_OK);
    }

    // Sends a request and waits for the report of its reason; returns that report's rv.
    int request(int state, ov_state_data data)
    {
        size_t from = app_.count();
        int rv = OrvanaSetPlayerState(handle_, state, &data);
        EXPECT_EQ(rv, OV_OK);
        if (rv != OV_OK) return rv;
        EXPECT_TRUE(app_.wait_reason(state + 2, from));
        for (const app_event& e : app_.events())
            if (e.reason == state + 2) rv = e.rv;
        return rv;
    }

    static ov_state_data plain()
    {
        ov_state_data d;
        memset(&d, 0, sizeof(d));
        d.scale = 1;
        d.start = -1.0;
        d.end = -1.0;
        return d;
    }
    static ov_state_data at_scale(int scale)
    {
        ov_state_data d = plain();
        d.scale_set = 1;
        d.scale = scale;
        return d;
    }

    void play_ok() { ASSERT_EQ(request(OVIS_PLAY, plain()), OV_OK); }

    std::string renderer_id()
    {
        char* list = nullptr;
        EXPECT_EQ(Orvana_GetPPList(handle_, 2, &list), OV_OK);
        std::string id = list ? list : "";
        zel_free(list);
        return id;
    }

    int64_t play_time()
    {
        std::string id = renderer_id();
        int64_t ms = -1;
        int size = 8;
        EXPECT_EQ(Orvana_GetPPParam(handle_, id.c_str(), "playtime", &ms, &size), OV_OK);
        return ms;
    }

    // Calls recorded by the stream plugin from position `from`, joined by " | ".
    static std::string stream_calls(size_t from = 0)
    {
        std::vector<std::string> calls = scripted_stream_calls();
        std::string s;
        for (size_t i = from; i < calls.size(); ++i) {
            if (!s.empty()) s += " | ";
            s += calls[i];
        }
        return s;
    }

    app_recorder app_;
    scripted::scripted_player renderer_;
    renderer_script script_;
    void* handle_ = nullptr;
};
