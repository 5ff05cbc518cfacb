/*
 * Runs a stream plugin whose slots and test-side controls meet in one process-wide script_state,
 * guarded by one mutex. A request slot records its line, then answer() picks the scripted reply
 * and reports it at once, queues it in due, or parks it in held. ss_update is the pump: it takes
 * what has come due, writes queued entries into the zel_buffer, then sends the callbacks.
 * Callbacks run with the mutex released, so they may call back into slots or controls. A test
 * calls reset before it takes the descriptor and opens.
 */
#include "tests/scripted_stream/scripted_stream.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "zel_util/zel_buffer.h"
#include "zel_util/zel_mem.h"

namespace {

struct queued_entry {
    int index;
    uint8_t info;
    int64_t timestamp;
    std::string payload;
};

// A callback waiting to be sent. buffering_after asks ss_update to schedule a BUFFERING_CB for the
// update that follows this one's delivery.
struct completion {
    int reason;
    int rv;
    int flags;
    std::string info;
    bool buffering_after;
};

struct script_state {
    std::mutex lock;
    std::condition_variable changed;
    ss_config config;
    std::vector<std::string> calls;
    std::deque<queued_entry> entries;
    std::deque<completion> due;  // reported at the next update
    std::deque<completion> held; // reported once released
    std::deque<completion> infos;
    int buffering_due = 0; // BUFFERING_CB to send at the next update
    int update_rv = OV_OK;
    // Updates still to answer update_rv: 0 means answer OV_OK, a negative count never runs out.
    int update_rv_times = 0;
    long updates = 0;
    zel_buffer* buf = nullptr;
    // Callback and context of the latest request; ss_update reports through these, so they are
    // null from a reset until the next request.
    ov_callback cb = nullptr;
    void* ctx = nullptr;
    bool open = false;
    std::string options_after_open;
};

script_state& state()
{
    static script_state s;
    return s;
}

// The caller must hold s.lock; the notify wakes tests blocked in scripted_stream_wait_call.
void record(script_state& s, const std::string& line)
{
    s.calls.push_back(line);
    s.changed.notify_all();
}

// Starts with a space so it can be appended to the verb: start 1.5, end 60, scale 2 after "play"
// gives "play 1.500 60.000 2".
std::string range_text(const playinfo* pi)
{
    char text[96];
    snprintf(text, sizeof(text), " %.3f %.3f %d", pi->sdata.start, pi->sdata.end, pi->sdata.scale);
    return text;
}

// Handles a request by its reply: the completion now, at the next update, or when released.
int answer(ss_request req, int reason, ov_callback cb, void* ctx)
{
    // Takes the lock itself, and std::mutex is not recursive, so slots must have released it
    // before they call here.
    script_state& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    s.cb = cb;
    s.ctx = ctx;
    ss_reply r = s.config.reply[req];
    // A refused call sends no completion at all; the caller learns of it from the return value
    // only.
    if (r.call_rv != OV_OK) return r.call_rv;
    // Only a successful play, ff or rw is followed by buffering; open, stop and pause ignore the
    // reply's flag.
    bool buffering = r.buffering && (reason == PLAY_CB || reason == FF_CB || reason == RW_CB) &&
                     r.cb_rv == OV_OK;
    completion c{reason, r.cb_rv, r.cb_flags, std::string(), buffering};
    if (r.when == SS_NEXT_UPDATE) {
        s.due.push_back(c);
        return OV_OK;
    }
    if (r.when == SS_HELD) {
        s.held.push_back(c);
        return OV_OK;
    }
    // Counted before the callback runs, so the very next update sends BUFFERING_CB, after this
    // completion.
    if (buffering) s.buffering_due++;
    lock.unlock();
    cb(ctx, reason, c.rv, c.flags, nullptr);
    return OV_OK;
}

int ss_open(const char* url, const char* options, ov_callback cb, void* ctx, int loglevel,
            void** instance_out)
{
    script_state& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    record(s, std::string("open ") + (url ? url : "") + " " + (options ? options : ""));
    *instance_out = nullptr;
    ss_reply r = s.config.reply[SS_OPEN];
    // Refused before the buffer exists, so *instance_out stays null and there is nothing to
    // destroy.
    if (r.call_rv != OV_OK) return r.call_rv;
    std::vector<int> sizes(static_cast<size_t>(s.config.num_streams), s.config.buffer_size);
    int rv = zel_buffer_create(&s.buf, s.config.num_streams, sizes.data());
    if (rv != OV_OK) return rv;
    s.open = true;
    *instance_out = &s;
    // The instance and its buffer are in place before the completion, since an OPEN_CB sent inside
    // answer() may already use them.
    lock.unlock();
    rv = answer(SS_OPEN, OPEN_CB, cb, ctx);
    // Read again after reporting: the caller's text must still be there.
    std::string again(options ? options : "");
    lock.lock();
    s.options_after_open = again;
    return rv;
}

int ss_close(void* instance, ov_callback cb, void* ctx)
{
    script_state& s = state();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        record(s, "close");
        // Destroyed and cleared under the lock, so a later ss_get_output_buffers answers OV_ERROR
        // and ss_update skips writing. Pointers handed out earlier end here.
        zel_buffer_destroy(s.buf);
        s.buf = nullptr;
        s.open = false;
    }
    cb(ctx, CLOSE_CB, OV_OK, 0, nullptr);
    return OV_OK;
}

int ss_stop(void* instance, ov_callback cb, void* ctx)
{
    {
        std::lock_guard<std::mutex> lock(state().lock);
        record(state(), "stop");
    }
    return answer(SS_STOP, STOP_CB, cb, ctx);
}

int ss_play(void* instance, playinfo* pi, ov_callback cb, void* ctx)
{
    {
        std::lock_guard<std::mutex> lock(state().lock);
        // A play without a range is recorded as plain "play"; ff and rw need a non-null pi.
        record(state(), pi ? "play" + range_text(pi) : std::string("play"));
    }
    return answer(SS_PLAY, PLAY_CB, cb, ctx);
}

int ss_pause(void* instance, ov_callback cb, void* ctx)
{
    {
        std::lock_guard<std::mutex> lock(state().lock);
        record(state(), "pause");
    }
    return answer(SS_PAUSE, PAUSE_CB, cb, ctx);
}

int ss_ff(void* instance, playinfo* pi, ov_callback cb, void* ctx)
{
    {
        std::lock_guard<std::mutex> lock(state().lock);
        record(state(), "ff" + range_text(pi));
    }
    return answer(SS_FF, FF_CB, cb, ctx);
}

int ss_rw(void* instance, playinfo* pi, ov_callback cb, void* ctx)
{
    {
        std::lock_guard<std::mutex> lock(state().lock);
        record(state(), "rw" + range_text(pi));
    }
    return answer(SS_RW, RW_CB, cb, ctx);
}

// Writes queued entries while they fit; false when the buffer is full.
bool write_entries(script_state& s)
{
    // Strictly first in, first out over all streams: if the front entry for stream 0 does not fit,
    // an entry for stream 1 behind it waits too.
    while (!s.entries.empty()) {
        const queued_entry& q = s.entries.front();
        zel_buffer_entry e;
        memset(&e, 0, sizeof(e));
        // No header data is attached, so the metadata part is exactly the fixed entry header.
        e.msize = OV_ENTRY_HEADER_SIZE;
        e.size = static_cast<int32_t>(q.payload.size());
        if (zel_buffer_get_write_buffer(s.buf, q.index, &e) != OV_OK) return false;
        write_entry_header(e.meta_data, q.info, q.timestamp, nullptr, 0);
        if (!q.payload.empty()) memcpy(e.data, q.payload.data(), q.payload.size());
        if (zel_buffer_commit(s.buf, q.index, &e, 1) != OV_OK) return false;
        // Removed only after the commit; an entry that failed stays in front and is tried again at
        // the next update.
        s.entries.pop_front();
    }
    return true;
}

int ss_update(void* instance)
{
    script_state& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    s.updates++;
    // Waiters need the lock to look at the count, so they see this update's entries already
    // written, but its callbacks may still be pending.
    s.changed.notify_all();
    std::deque<completion> now;
    // Emptying the shared queue first lets a callback below make a new request whose completion
    // then belongs to the next update.
    now.swap(s.due);
    int buffering = s.buffering_due;
    s.buffering_due = 0;
    // Added after the old count was taken, which puts buffering one update later: a play due now
    // sends PLAY_CB in this update and BUFFERING_CB in the next.
    for (const completion& c : now)
        if (c.buffering_after) s.buffering_due++;
    std::deque<completion> infos;
    infos.swap(s.infos);
    if (s.buf) write_entries(s);
    int rv = OV_OK;
    if (s.update_rv_times != 0) {
        rv = s.update_rv;
        // With a count of 2 the result is returned twice (2, 1, 0) and then OV_OK again; a
        // negative count is left as it is.
        if (s.update_rv_times > 0) s.update_rv_times--;
    }
    ov_callback cb = s.cb;
    void* ctx = s.ctx;
    lock.unlock();
    for (const completion& c : now) cb(ctx, c.reason, c.rv, c.flags, nullptr);
    for (int i = 0; i < buffering; ++i) cb(ctx, BUFFERING_CB, OV_OK, 0, nullptr);
    // The text lives in a local queue, so the pointer is good only during the callback.
    for (const completion& c : infos) cb(ctx, INFO_CB, c.rv, c.flags, c.info.c_str());
    return rv;
}

char* ss_get_data_format(void* instance)
{
    std::lock_guard<std::mutex> lock(state().lock);
    const std::string& f = state().config.data_format;
    // A separate zel_malloc copy with its terminator, so a later reset cannot change the text
    // under the caller; null when the allocation fails.
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(f.size() + 1)));
    if (out) memcpy(out, f.c_str(), f.size() + 1);
    return out;
}

int ss_get_output_buffers(void* instance, zel_buffer** out)
{
    std::lock_guard<std::mutex> lock(state().lock);
    *out = state().buf;
    return state().buf ? OV_OK : OV_ERROR;
}

int ss_get_param(void* instance, const char* name, void* value, int* size)
{
    script_state& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    if (!strcmp(name, "start-range") || !strcmp(name, "end-range")) {
        // The size must be exactly that of the one double, or below of the two int32 values, video
        // first; *size is only read.
        if (!value || !size || *size != 8) return OV_INVALID_PARAMS;
        double v = !strcmp(name, "start-range") ? s.config.range_start : s.config.range_end;
        memcpy(value, &v, 8);
        return OV_OK;
    }
    if (!strcmp(name, "buffer_ms")) {
        if (!value || !size || *size != 8) return OV_INVALID_PARAMS;
        memcpy(value, s.config.buffer_ms, 8);
        return OV_OK;
    }
    return OV_NOT_FOUND;
}

int ss_set_param(void* instance, const char* name, const void* value, int size)
{
    script_state& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    // A loglevel of another size falls through to OV_NOT_FOUND and records nothing.
    if (!strcmp(name, "loglevel") && size == 4) {
        int level;
        memcpy(&level, value, 4);
        record(s, "set_param loglevel " + std::to_string(level));
        return OV_OK;
    }
    if (!strcmp(name, "options")) {
        // Built from size bytes, so the value needs no terminator; one counted in size would
        // become part of the line.
        record(s, "set_param options " +
                      std::string(static_cast<const char*>(value), static_cast<size_t>(size)));
        return OV_OK;
    }
    return OV_NOT_FOUND;
}

} // namespace

void scripted_stream_reset(const ss_config& config)
{
    script_state& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    // Replacing the config also replaces the format string that earlier descriptors point to. An
    // open instance's buffer is left to its close.
    s.config = config;
    s.calls.clear();
    s.entries.clear();
    s.due.clear();
    s.held.clear();
    s.infos.clear();
    s.buffering_due = 0;
    s.update_rv = OV_OK;
    s.update_rv_times = 0;
    s.updates = 0;
    s.cb = nullptr;
    s.ctx = nullptr;
}

ov_stream_plugin scripted_stream_descriptor()
{
    script_state& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    ov_stream_plugin d;
    memset(&d, 0, sizeof(d));
    // Points into the shared config, so the descriptor's format holds only until the next reset.
    d.stream_format = s.config.format.c_str();
    d.open = ss_open;
    d.close = ss_close;
    d.stop = ss_stop;
    d.play = ss_play;
    d.pause = s.config.has_pause ? ss_pause : nullptr;
    d.ff = s.config.has_ff ? ss_ff : nullptr;
    d.rw = s.config.has_rw ? ss_rw : nullptr;
    d.update = ss_update;
    d.get_data_format = ss_get_data_format;
    d.get_output_buffers = ss_get_output_buffers;
    d.get_param = s.config.has_get_param ? ss_get_param : nullptr;
    d.set_param = s.config.has_set_param ? ss_set_param : nullptr;
    return d;
}

void scripted_stream_push(int index, uint8_t info, int64_t timestamp, const std::string& payload)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().entries.push_back(queued_entry{index, info, timestamp, payload});
}

void scripted_stream_end()
{
    std::lock_guard<std::mutex> lock(state().lock);
    // Goes behind all entries already queued, so each stream ends after its data; with two streams
    // this adds one entry for 0 and one for 1.
    for (int i = 0; i < state().config.num_streams; ++i)
        state().entries.push_back(queued_entry{i, OV_ENTRY_EOF, 0, std::string()});
}

void scripted_stream_update_result(int rv, int n)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().update_rv = rv;
    state().update_rv_times = n;
}

void scripted_stream_info(int flags, const std::string& text)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().infos.push_back(completion{INFO_CB, OV_OK, flags, text, false});
}

void scripted_stream_buffering()
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().buffering_due++;
}

void scripted_stream_release(int rv, int flags)
{
    std::lock_guard<std::mutex> lock(state().lock);
    script_state& s = state();
    // Without a held request this does nothing, and the release is not remembered for a later one.
    if (s.held.empty()) return;
    completion c = s.held.front();
    s.held.pop_front();
    c.rv = rv;
    c.flags = flags;
    // A release can cancel buffering but not add it: a failing rv drops it, and a reply scripted
    // without it stays without.
    c.buffering_after = c.buffering_after && rv == OV_OK;
    s.due.push_back(c);
}

void scripted_stream_set_reply(ss_request request, const ss_reply& reply)
{
    std::lock_guard<std::mutex> lock(state().lock);
    // Replies are copied when a request is made, so completions already in due or held keep their
    // old values.
    state().config.reply[request] = reply;
}

void scripted_stream_set_buffer_ms(int32_t video_ms, int32_t audio_ms)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().config.buffer_ms[0] = video_ms;
    state().config.buffer_ms[1] = audio_ms;
}

std::vector<std::string> scripted_stream_calls()
{
    std::lock_guard<std::mutex> lock(state().lock);
    return state().calls;
}

bool scripted_stream_wait_call(const std::string& prefix, int timeout_ms, size_t from)
{
    script_state& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    // The condition is checked before waiting, so a line already recorded counts. To wait for a
    // new one, pass the earlier number of lines as from: with 2 lines recorded, 2 skips both.
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (size_t i = from; i < s.calls.size(); ++i)
            if (s.calls[i].compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    });
}

long scripted_stream_updates()
{
    std::lock_guard<std::mutex> lock(state().lock);
    return state().updates;
}

bool scripted_stream_wait_updates(long n, int timeout_ms)
{
    script_state& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    // n is a total since the last reset, not a number of further updates; add to
    // scripted_stream_updates() to wait for more.
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return s.updates >= n; });
}

std::string scripted_stream_options_after_open()
{
    std::lock_guard<std::mutex> lock(state().lock);
    return state().options_after_open;
}

size_t scripted_stream_pending_entries()
{
    std::lock_guard<std::mutex> lock(state().lock);
    return state().entries.size();
}
