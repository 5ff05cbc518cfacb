// What the player thread, the completion callback and the getters share: the module-wide
// events, open result and polled values of the one player of the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ov8app/ov8_log.h"
#include "ov8app/ov8_player.h"
#include "platform/win_thread.h"

struct ov8p_module {
    // Guards the events' existence, the open result and text, and the live record: the
    // host's thread, the player thread and the handle thread all reach them.
    std::mutex mu;
    HANDLE open_event = nullptr;
    HANDLE close_event = nullptr;
    int open_rv = 0;
    bool opened = false; // the open completed; cleared when the handle closes
    char open_text[256] = {};
    ov8p* live = nullptr;    // the record of the running player, until its teardown frees it
    HANDLE thread = nullptr; // the last player thread, until someone waited for its end
    // Set (under mu) by whoever waits for that thread, through its wait and the close of
    // its handle; a second waiter waits on join_cv until it is clear.
    bool joining = false;
    std::condition_variable join_cv;

    std::atomic<int64_t> play_time{0};
    std::atomic<uint32_t> last_poll{0};
    std::atomic<double> bandwidth{0.0};
    std::atomic<uint16_t> video_level{0};
    std::atomic<uint16_t> audio_level{0};
    std::mutex transport_mu;
    char transport[256] = {};
};

extern ov8p_module ov8p_mod;

void ov8p_update_play_time(ov8p* p);
// Clears the polled values (not the events).
void ov8p_clear_polled(void);

// Reports a check that failed with the expression's text as the design names it.
#define OV8P_ASSERT_FAILED(text) zel_util_assert(text, __FILE__, __LINE__)

#define OV8P_LOG(level, printer, ...)                                                              \
    do {                                                                                           \
        if (ov8p_loglevel.load() >= (level)) printer(__VA_ARGS__);                                 \
    } while (0)
#define OV8P_ERROR(...) OV8P_LOG(ZELLOG_ERROR, zel_log_error, __VA_ARGS__)
#define OV8P_INFO(...) OV8P_LOG(ZELLOG_INFO, zel_log_info, __VA_ARGS__)
#define OV8P_DEBUG(...) OV8P_LOG(ZELLOG_DEBUG, zel_log_debug, __VA_ARGS__)
#define OV8P_TRACE(...) OV8P_LOG(ZELLOG_TRACE, zel_log_trace, __VA_ARGS__)
