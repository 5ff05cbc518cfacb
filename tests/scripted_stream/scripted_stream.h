// A stream plugin whose behaviour a test scripts: each request completes inside the call,
// on a later update or when the test says so, with the result the test chooses; the test
// queues entries for its zel_buffer, ends its streams and picks what update returns.
// One instance at a time, process-wide. Every slot records a line that tests can wait for.
//
// The plugin's slots run on the handle thread; the control functions below may be called
// from any thread and take effect at the plugin's next update.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvana/plugin_common.h"

enum ss_request { SS_OPEN, SS_STOP, SS_PLAY, SS_PAUSE, SS_FF, SS_RW, SS_NUM_REQUESTS };

enum ss_when {
    SS_IN_CALL,     // completion reported inside the slot
    SS_NEXT_UPDATE, // completion reported by the next update
    SS_HELD,        // completion waits for scripted_stream_release()
};

struct ss_reply {
    ss_when when = SS_IN_CALL;
    int call_rv = OV_OK;   // what the slot returns
    int cb_rv = OV_OK;     // rv of the completion
    int cb_flags = 0;      // flags of the completion
    bool buffering = true; // play, ff, rw: BUFFERING_CB at the update after the completion
};

struct ss_config {
    std::string format = "scripted|test&|test";
    bool has_pause = true;
    bool has_ff = true;
    bool has_rw = true;
    bool has_get_param = true;
    bool has_set_param = true;
    std::string data_format = "media=video,type=TEST";
    int num_streams = 1;
    int buffer_size = 64 * 1024;
    double range_start = 0.0;
    double range_end = 60.0;
    int32_t buffer_ms[2] = {0, 0};
    ss_reply reply[SS_NUM_REQUESTS];
};

// Forgets the previous instance's record and takes the configuration for the next open.
void scripted_stream_reset(const ss_config& config);
// The descriptor for the current configuration (slots left out as configured).
ov_stream_plugin scripted_stream_descriptor();

// Queues an entry for stream index: info bits of the entry header, a 90 kHz timestamp
// and the payload. Written at the next update while there is room.
void scripted_stream_push(int index, uint8_t info, int64_t timestamp, const std::string& payload);
// Queues an end-of-stream entry on every stream.
void scripted_stream_end();
// The next n updates return rv (n < 0: every update from now on).
void scripted_stream_update_result(int rv, int n);
// Sends INFO_CB with flags and text at the next update.
void scripted_stream_info(int flags, const std::string& text);
// Sends BUFFERING_CB at the next update (for replies scripted without it).
void scripted_stream_buffering();
// Completes the held request with rv and flags at the next update.
void scripted_stream_release(int rv, int flags);
// Changes a reply for later requests.
void scripted_stream_set_reply(ss_request request, const ss_reply& reply);
void scripted_stream_set_buffer_ms(int32_t video_ms, int32_t audio_ms);

// Lines recorded by the slots, in order: "open <url> <options>", "play", "play <start>
// <end> <scale>", "pause", "ff <start> <end> <scale>", "rw ...", "stop", "close",
// "set_param <name> <value>".
std::vector<std::string> scripted_stream_calls();
// Waits (at most timeout_ms) until a recorded line starts with prefix, counting from
// line `from`; true when one did.
bool scripted_stream_wait_call(const std::string& prefix, int timeout_ms, size_t from = 0);
// Number of updates so far.
long scripted_stream_updates();
// Waits until the update count reaches n.
bool scripted_stream_wait_updates(long n, int timeout_ms);
// The options argument of the last open, read again after its completion was reported.
std::string scripted_stream_options_after_open();
// Number of entries queued but not yet written.
size_t scripted_stream_pending_entries();
