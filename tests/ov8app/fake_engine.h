// A scripted stand-in for the playback core, the plugins' descriptors and the decoders'
// registrations, linked in the engine's place behind the player wrapper. It records every
// call as a line of text and runs one handle thread that completes requests as the core
// does: with its handle mutex held, except for the close completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvana/plugin_common.h"

// Script, set before the player starts.
struct fake_script {
    int open_call_rv = 0;   // nonzero: Orvana_Open fails on the calling thread
    bool hold_open = false; // the open completion waits for release_open()
    int open_rv = 0;        // result of the open completion
    std::string open_info = "";
    std::string error_before_open = ""; // an error the handle reports before its open completes
    int state_cb_rv = 0;                // result the state completions carry
    std::string clip_info = "media=clipinfo,range_start=0.000000,range_end=10.000000&media=video,"
                            "type=MQ62,w=320,h=240,rate=25,scale=1";
    std::string pp_list = "dxa_pp[0x1],cl=decoder&av_render[0x2],cl=renderer+decoder";
    int64_t playtime = 1234;
    int playtime_rv = 0;
    double end_range = 10.0;
    bool stream_params = true; // the stream answers bandwidth, buffer-levels and transport
    double bandwidth = 5000.5;
    uint16_t levels[2] = {40, 60};
    std::string transport = "UDP unicast";
    int transport_misses = 0; // transport is answered only after this many asks
    bool gate_polls = false;  // "bandwidth" reads block until release_polls()
    int wait_thread_rv = 0;   // what waiting for the handle's thread answers
    bool hold_close = false;  // a requested close completes only after release_close()
    // Called as the renderer is given the window, on the player thread, before anything
    // of the fake is locked.
    std::function<void()> on_disp_handle;
};

struct fake_engine {
    fake_script s;

    // What happened.
    std::vector<std::string> calls() const;
    bool has_call(const std::string& line) const;
    int count_prefix(const std::string& prefix) const;
    // Waits (at most 10 s) until a call line starting with prefix has been recorded.
    bool wait_call(const std::string& prefix) const;
    // Waits (at most 10 s) until line has been recorded n times.
    bool wait_count(const std::string& line, int n) const;

    void release_open();
    void release_polls();
    void release_close();
    // The handle thread delivers a completion as the core would.
    void inject(int reason, int rv, int flags, const char* info);
    // The handle closes by itself with cause rv (end of stream, network error).
    void self_close(int rv);

    void reset();
    void record(const std::string& line);
    // The folder last handed to the MQ6 decoder for its bad-frames statistics ("" for none).
    std::string mq6_log_folder() const;

    // Internals of the fake core.
    struct command {
        int kind; // 0 state, 1 inject, 2 close, 3 self close
        int reason, rv, flags;
        std::string info;
    };
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::recursive_mutex handle_mu;
    std::vector<std::string> log;
    std::string mq6_folder;
    std::deque<command> queue;
    bool open_released = false;
    bool polls_released = false;
    bool close_released = false;
    bool closing = false; // close requested or the handle closed by itself
    bool closed = false;
    int transport_asks = 0;
    ov_callback cb = nullptr;
    void* ctx = nullptr;
    std::thread thread;
    void push(command c);
    void run();
};

extern fake_engine fake;
// The value the fake hands out as the handle.
void* fake_handle();
