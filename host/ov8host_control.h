// The host's side of the control: it registers the control's module into the registry
// folder, creates the control by ProgID, hands it the URL and options by name as a page
// script would, takes the host's verbs and reads back what the poll line shows.
//
// An error text after which the play goes on (its time moves on while it plays) is a
// warning; one after which the player ends without that is the play's error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_com.h"

struct host_poll {
    std::string
        state; // opening, buffering, playing, paused, fast_forward, rewind, stopping, ended, error
    std::string status;
    std::string playtime, video_buf, audio_buf, bandwidth; // numbers or "-"
    int32_t width = 0, height = 0, channels = 0, active = 0;
    std::string volume = "-"; // 0 to 10000, or "-" when the control cannot read it
    double fps = 0.0;
    std::string transport;
};

class host_control {
public:
    ~host_control();
    // Registers module when asked, or when the ProgID does not name it yet; then creates
    // the control. 0, or -1 with *why set.
    int create(const std::string& module, bool force_register, std::string* why);
    // options: the host's option text; ov_eof_behavior and default_trans go to their own
    // methods, the rest to SetParameter. window (0 for none) is handed over by
    // SetWindowHandle for the pictures.
    int play(const std::string& url, const std::string& options, uint32_t window = 0);
    // One verb of the host's input: play, pause, ff N, rw N, seek MS, vol N, stop. False, with
    // *why set and nothing changed, for a line that is no verb or a number out of its range.
    // A pause while the play still opens (or first buffers) is held and applied once it plays.
    bool verb(const std::string& line, std::string* why);
    void stop();
    // Releases the control (waiting for its player) and unloads its module.
    void release();
    // Reads the control; call often, so that no state change between polls is missed.
    void refresh();
    host_poll poll() const { return last_; }
    bool ended() const { return ended_; }
    bool failed() const { return ended_ && error_pending_; }

private:
    HRESULT call(const char* name, VARIANT* args = nullptr, UINT count = 0,
                 VARIANT* result = nullptr);
    int32_t get_long(const char* name);
    std::string get_text(const char* name);
    HRESULT call_long(const char* name, int32_t v);

    IDispatch* d_ = nullptr;
    bool rtsp_ = false;    // the URL is RTSP's, whose source alone has buffer levels
    bool started_ = false; // the player was active once
    bool ended_ = false;
    std::string error_;          // the last error text reported
    bool error_pending_ = false; // the play has not gone on since
    int32_t error_time_ = 0;     // the play time when it came
    bool played_ = false;        // the play has been playing once
    bool pause_held_ = false;    // a pause that came before, applied once it plays
    host_poll last_;
};
