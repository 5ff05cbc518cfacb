// What the tests that play a clip through the core share: a recorder of a handle's reports
// that any thread may wait on, a play from open to close with the host thread serving its
// window messages, the registration of the sources and av_render, and a fixture for tests
// that play into host windows (quiet logs, the headless sound device, a window class, the
// plugins freed and the scratch files removed at the end).
//
// A test hands Orvana_Open reports::callback with its own reports, or lets play_to_end do
// the whole play; a test of host windows derives from HostWindowTest. scripted_playback.h
// plays into scripted renderers instead of av_render.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "orvana/plugin_common.h"
#include "platform/win_gdi.h"

namespace playback_fixture {

// What a wait answers when the report never came.
constexpr int kNoReport = -9999;
// How long a wait for a report lasts at most, unless it says otherwise.
constexpr std::chrono::milliseconds kReportBound = std::chrono::seconds(20);
// How long serve_until waits at most: a minute, for a whole play on a busy machine.
constexpr std::chrono::milliseconds kPlayBound = std::chrono::seconds(60);

int quiet_log(void* ctx, int level, const char* format, va_list args);

// The reports of one handle, in the order the callback got them.
struct reports {
    struct report {
        int reason;
        int rv;
        std::string info;
        int requests_done; // requests_done once the report was counted
    };

    std::mutex mu;
    std::condition_variable changed;
    std::vector<report> list;
    std::vector<std::string> error_texts;    // of the error reports (INFO_CB with CB_ERROR)
    std::vector<std::string> progress_texts; // of the progress reports (INFO_CB with CB_PROGRESS)
    // Completed requests (PLAY_CB to RW_CB): inputs and completions both run on the handle
    // thread, so an input that reads it knows which request it follows.
    std::atomic<int> requests_done{0};

    static void callback(void* ctx, int reason, int rv, int flags, const char* info);

    // The rv of the first report of `reason` from the `from`th report on; kNoReport when none
    // came within bound.
    int wait(int reason, size_t from = 0, std::chrono::milliseconds bound = kReportBound);
    // The same without waiting.
    int find(int reason, size_t from = 0);
    bool has(int reason) { return find(reason) != kNoReport; }
    // The requests done once the first report of `reason` from the `from`th on came, or -1.
    int phase_of(int reason, size_t from);
    size_t count();
    // error_texts, taken under the lock.
    std::vector<std::string> errors();
    // find with mu held.
    int find_locked(int reason, size_t from) const;
};

// Dispatches the host thread's queued window messages: renderers paint from them (the
// overlay's colour key among them).
void serve_messages();
// Waits for a report of `reason` while serving the window messages; its rv, or kNoReport.
int serve_until(reports& r, int reason, std::chrono::milliseconds bound = kPlayBound);

// The id of the handle's first renderer, or "" when it has none.
std::string renderer_id(void* handle);

// name in the working folder, as an absolute path.
std::string in_working_dir(const std::string& name);

// Registers the sources, then dxa_pp when the audio is to be decoded, then av_render.
void register_playback_plugins(std::initializer_list<const ov_stream_plugin*> sources,
                               bool decode_audio = false);

// Plays url to its end: opens it with "ov_eof_behavior=1" and `options` (so the handle closes
// at the end), hands the first renderer `window` when there is one, plays, and waits for
// the close and for the handle threads, serving window messages meanwhile. A failure closes
// the handle before it returns, so no report outlives `r`.
void play_to_end(reports& r, const std::string& url, const char* type, const std::string& options,
                 HWND window = 0);

// What a host window showed right after each picture was presented (repaints left out).
struct window_show {
    std::vector<std::vector<uint32_t>> pictures;
    std::vector<int64_t> stamps;
    uint32_t shown_without_ddraw = 0; // pictures shown while no DirectDraw object was alive
};

class HostWindowTest : public testing::Test {
protected:
    // A real display (SDL) instead of the headless one of 640 x 480 at 32 bits.
    explicit HostWindowTest(bool real_display = false) : real_display_(real_display) {}

    void SetUp() override;
    void TearDown() override;

    // A host window of the fixture's class.
    static HWND create_host_window(int width, int height);
    // Plays url to its end into a new host window of width x height, with no error reported.
    window_show play_in_window(const std::string& url, const char* type, const std::string& options,
                               int width, int height);
    // A file named after stem and this process in the working folder, removed at the end.
    std::string scratch_path(const std::string& stem);

private:
    bool real_display_;
    std::vector<std::string> files_;
};

} // namespace playback_fixture
