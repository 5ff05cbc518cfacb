// A play of the file reader through the core into two scripted renderers, one taking the
// video and one the audio: each takes everything and reports done after the end of its
// stream. The source and the renderers are registered for the object's life, which ends
// with the handle closed and its threads gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/playback_fixture/playback_fixture.h"
#include "tests/scripted_players/scripted_players.h"

namespace playback_fixture {

struct scripted_playback {
    scripted::scripted_player video{"video_renderer", "renderer"};
    scripted::scripted_player audio{"audio_renderer", "renderer"};
    std::atomic<bool> video_eof{false}, audio_eof{false};
    reports app;
    void* handle = nullptr;
    size_t mark = 0; // the reports there were before the last request
    int phase = -1;  // the requests done once the last request completed
    // When set (before the open): what the video renderer answers instead, given an input,
    // the requests done when it came and the usual answer.
    std::function<int(const scripted::call&, int phase, int answer)> video_answer;

    scripted_playback();
    ~scripted_playback();
    scripted_playback(const scripted_playback&) = delete;
    scripted_playback& operator=(const scripted_playback&) = delete;

    // Opens url with the file reader: Orvana_Open's failure, else the rv of OPEN_CB.
    int open(const std::string& url, const char* options);
    // Asks for state and waits for its completion; its rv.
    int request(int state, ov_state_data d);
    // The video frames that arrived after the request that made `phase`.
    std::vector<std::vector<uint8_t>> video_frames_of(int phase);
    // Waits until the video renderer saw the end of the stream in `phase`: an end left over
    // from the part before must not end the wait.
    bool video_ended_in(int phase);

private:
    std::mutex frames_mu_;
    std::condition_variable frames_changed_;
    std::vector<std::pair<int, std::vector<uint8_t>>> video_frames_; // phase, data
    std::vector<int> video_ends_; // the phase of each end of stream the video renderer saw
};

// What a renderer that takes everything answers: done at a null update once its stream has
// ended, until data or a new time comes after the end.
int render_answer(const scripted::call& c, std::atomic<bool>* eof);
// A request's data at scale with no range.
ov_state_data plain_state(int scale = 1);
// The renderer saw the end of its stream.
bool ended(const std::vector<scripted::call>& calls);

} // namespace playback_fixture
