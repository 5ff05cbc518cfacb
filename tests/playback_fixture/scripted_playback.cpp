/*
 * Drives the file reader into two scripted renderers and files the video input by phase, the
 * number of requests completed when it came. The video handler stores frames and ends under
 * frames_mu_; request makes a state change, waits for its completion and keeps the phase it
 * produced, which video_frames_of and video_ended_in then take to pick out that part of the play.
 */
#include "tests/playback_fixture/scripted_playback.h"

#include <cstring>

#include "orvana/orvana.h"
#include "orvana/plugin_registry.h"
#include "stream_plugin/avi_reader/avi_reader.h"

namespace playback_fixture {

scripted_playback::scripted_playback()
{
    OrvanaFreeStreamPlugins();
    OrvanaFreePlayerPlugins();
    EXPECT_EQ(OrvanaRegisterStreamPlugin(aviReader_get_plugin()), OV_OK);
    video.on_query(scripted::query_rule{"media=video", OV_QUERY_RENDERS});
    audio.on_query(scripted::query_rule{"media=audio", OV_QUERY_RENDERS});
    video.set_input_handler([this](const scripted::call& c) {
        int phase = app.requests_done.load();
        // Worked out even when video_answer replaces it, because it also keeps video_eof current.
        int answer = render_answer(c, &video_eof);
        std::lock_guard<std::mutex> lock(frames_mu_);
        if (c.type == OV_INPUT_DATA) video_frames_.push_back({phase, c.data});
        if (c.type == OV_INPUT_EOF) {
            video_ends_.push_back(phase);
            frames_changed_.notify_all();
        }
        // Called with frames_mu_ held, so video_answer must not call video_frames_of or
        // video_ended_in: they would lock the same mutex again.
        return video_answer ? video_answer(c, phase, answer) : answer;
    });
    audio.set_input_handler(
        [this](const scripted::call& c) { return render_answer(c, &audio_eof); });
    EXPECT_EQ(OrvanaRegisterPlayerPlugin(video.descriptor()), OV_OK);
    EXPECT_EQ(OrvanaRegisterPlayerPlugin(audio.descriptor()), OV_OK);
}

// A handle that closed by itself passes the first wait at once; one still open uses up the whole
// bound before it is closed here. The threads must end before the members go, as they call into
// app and the renderers.
scripted_playback::~scripted_playback()
{
    if (handle && app.wait(CLOSE_CB) == kNoReport) {
        Orvana_Close(handle);
        app.wait(CLOSE_CB);
    }
    EXPECT_EQ(Orvana_WaitHandleThreads(20000), OV_OK);
    OrvanaFreeStreamPlugins();
    OrvanaFreePlayerPlugins();
}

int scripted_playback::open(const std::string& url, const char* options)
{
    int rv = Orvana_Open(url.c_str(), "aviReader", options, reports::callback, &app, 0, 0, &handle);
    if (rv != OV_OK) return rv;
    return app.wait(OPEN_CB);
}

int scripted_playback::request(int state, ov_state_data d)
{
    // Counted before the request, so an earlier completion of the same kind cannot be taken for
    // this one.
    size_t from = app.count();
    mark = from;
    int rv = OrvanaSetPlayerState(handle, state, &d);
    if (rv != OV_OK) return rv;
    // The completion's reason is the state's number plus 2, so the two enumerations must stay in
    // step. A refused request returns earlier, with mark moved but phase unchanged.
    rv = app.wait(state + 2, from);
    phase = app.phase_of(state + 2, from);
    return rv;
}

std::vector<std::vector<uint8_t>> scripted_playback::video_frames_of(int phase)
{
    std::lock_guard<std::mutex> lock(frames_mu_);
    std::vector<std::vector<uint8_t>> v;
    for (auto& f : video_frames_)
        if (f.first == phase) v.push_back(f.second);
    return v;
}

bool scripted_playback::video_ended_in(int phase)
{
    std::unique_lock<std::mutex> lock(frames_mu_);
    return frames_changed_.wait_for(lock, kReportBound, [&] {
        for (int p : video_ends_)
            if (p == phase) return true;
        return false;
    });
}

int render_answer(const scripted::call& c, std::atomic<bool>* eof)
{
    if (c.type == OV_INPUT_EOF) *eof = true;
    if (c.type == OV_INPUT_DATA || c.type == OV_INPUT_TIMESTAMP || c.type == OV_INPUT_DISCONTINUITY)
        *eof = false;
    // A null update before any end gets OV_OK; after an end, OV_DONE on each one until data, a
    // timestamp or a discontinuity clears the flag.
    if (c.type == OV_INPUT_NULL_UPDATE && *eof) return OV_DONE;
    return OV_OK;
}

ov_state_data plain_state(int scale)
{
    ov_state_data d;
    std::memset(&d, 0, sizeof d);
    d.scale = scale;
    // Scale 1 counts as not set; plain_state(2) gives scale 2 with scale_set true.
    d.scale_set = scale != 1;
    d.start = -1.0;
    d.end = -1.0;
    return d;
}

bool ended(const std::vector<scripted::call>& calls)
{
    for (const scripted::call& c : calls)
        if (c.op == "input" && c.type == OV_INPUT_EOF) return true;
    return false;
}

} // namespace playback_fixture
