// The plugin's slots driven directly by a test against our RTSP test server on loopback:
// completions are recorded, and update turns run until a condition holds (bounded).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "tools/rtsp_server/rtsp_server.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_result.h"

struct completion {
    int reason;
    int rv;
    int flags;
    std::string info;
};

class RtspSession : public ::testing::Test {
protected:
    static constexpr int kBoundMs = 10000;

    rtsp_server::server server;
    void* instance = nullptr;
    std::vector<completion> events;
    int last_update = OV_OK;

    explicit RtspSession(rtsp_server::clip c = rtsp_server::demo_clip()) : server(std::move(c)) {}

    void SetUp() override { ASSERT_EQ(server.start(), 0); }
    void TearDown() override
    {
        if (instance) rtsp_close(instance, nullptr, nullptr);
        instance = nullptr;
        server.stop();
    }

    static void record(void* ctx, int reason, int rv, int flags, const char* info)
    {
        static_cast<RtspSession*>(ctx)->events.push_back(
            completion{reason, rv, flags, info ? info : ""});
    }

    RtspPlugin* plug() const { return static_cast<RtspPlugin*>(instance); }

    int open(const std::string& options = "", const std::string& path = "clip",
             int loglevel = ZELLOG_NONE)
    {
        return rtsp_open(server.url(path).c_str(), options.c_str(), record, this, loglevel,
                         &instance);
    }

    // The first completion of reason from position from on, or NULL.
    const completion* find(int reason, size_t from = 0) const
    {
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].reason == reason) return &events[i];
        return nullptr;
    }

    // Runs update turns until pred holds or the bound passes; an update error ends the
    // turns too (it is kept in last_update).
    bool turn_until(const std::function<bool()>& pred, bool stop_on_error = true)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            last_update = rtsp_update(instance);
            if (pred()) return true;
            if (stop_on_error && last_update < 0) return false;
            std::this_thread::yield();
        }
        return false;
    }

    bool turn_until_reason(int reason, size_t from = 0)
    {
        return turn_until([&] { return find(reason, from) != nullptr; });
    }

    // Opens and waits for the open's completion; true when it succeeded.
    bool open_described(const std::string& options = "")
    {
        if (open(options) != OV_OK) return false;
        return turn_until_reason(OPEN_CB) && find(OPEN_CB)->rv == OV_OK;
    }

    // Open, play and wait for the play's completion.
    bool open_playing(const std::string& options = "")
    {
        if (!open_described(options)) return false;
        const size_t from = events.size();
        if (rtsp_play(instance, nullptr, record, this) != OV_OK) return false;
        return turn_until_reason(PLAY_CB, from) && find(PLAY_CB, from)->rv == OV_OK;
    }

    std::string request(size_t i) const
    {
        const std::vector<std::string> texts = server.request_texts();
        return i < texts.size() ? texts[i] : std::string("(none)");
    }

    std::string url(const std::string& path = "clip") const { return server.url(path); }

    // Ends every interleaved stream with one END_STREAM packet, so that buffering, which
    // waits for each stream's data, completes without media.
    void end_interleaved_streams()
    {
        for (const rtsp_server::setup_stream& s : server.streams()) {
            if (!s.tcp) continue;
            server.send_interleaved(uint8_t(s.rtp_channel), rtsp_server::end_stream_packet(s));
        }
    }
};
