// The player wrapper: what a host (or the control) holds to play one URL. ov8p_create
// starts a player thread that registers every decoder and plugin, opens the URL through
// the playback core, plays it and polls play time, bandwidth, buffer levels and transport
// every 500 ms; ov8p_set_state and ov8p_stop are mailboxes the thread reads every 10 ms.
// Status changes arrive through status_cb (on the player thread and the core's handle
// thread); done_cb is called exactly once, last, after which the record is gone.
//
// One player runs per process at a time: create the next one only after done_cb.
//
// The wrapper calls the core, the plugins and the decoders by their link names only; the
// library does not link them, so the control's module links the engine in and a test links
// a fake of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "orvana/plugin_common.h"
#include "platform/win_gdi.h"

typedef void (*ov8p_done_cb)(void* ctx, int rv, const char* text);
typedef void (*ov8p_status_cb)(void* ctx, int status, const char* text);

// Status codes reported through ov8p_status_cb.
enum ov8p_status {
    OV8P_ERROR = -1,
    OV8P_PLAY = 1,
    OV8P_PAUSE = 2,
    OV8P_FF = 3,
    OV8P_RW = 4,
    OV8P_OPENING = 5,
    OV8P_CONNECTING = 6,
    OV8P_LOADING = 7,
    OV8P_BUFFERING = 8,
    OV8P_STOPPING = 9,
};

struct ov8p_video_info {
    int32_t width;
    int32_t height;
    double fps;
};

struct ov8p_media_info {
    double duration; // seconds, 0.0 until the stream tells its end of range
    uint8_t has_audio;
    uint8_t has_video;
    int32_t audio_type;
    int32_t channels;
    int32_t sample_rate;
    ov8p_video_info vi;
};

struct ov8p {
    char* params;
    char* url;
    ov8p_done_cb done_cb;
    void* done_ctx;
    ov8p_status_cb status_cb;
    void* status_ctx;
    // The request mailbox, written by the host's thread and taken by the player thread
    // under mailbox_mu so that a request is always seen whole.
    std::mutex mailbox_mu;
    uint8_t change_requested;
    std::atomic<uint8_t> has_state_data;
    std::atomic<int32_t> requested_state;
    std::atomic<int32_t> status;
    ov_state_data data;
    std::atomic<uint8_t> stop_requested;
    std::atomic<void*> handle;
    std::atomic<uint8_t> closed;         // the close completion arrived
    std::atomic<uint8_t> error_reported; // an error status went to status_cb
    HWND window;
    std::mutex mi_mu; // mi: filled on the player thread, duration on the host's thread
    ov8p_media_info mi;
    // renderer_id: made on the player thread, read for the play time on the handle thread.
    std::mutex renderer_mu;
    char* renderer_id;
    char* auth_file;
};

// -4 (OV_RESOURCE_LOCKED) at once while another player of the process has not called its
// done callback (or its thread has not ended within 10 s after it); -2 for bad arguments.
int ov8p_create(const char* url, const char* params, ov8p_done_cb done_cb, void* done_ctx,
                ov8p_status_cb status_cb, void* status_ctx, HWND window, ov8p** out);
// state: OVIS_PLAY to OVIS_RW; data may be NULL. -2 for a NULL or finished record.
int ov8p_set_state(ov8p* p, int state, const ov_state_data* data);
int ov8p_stop(ov8p* p);
// Recording is not supported: always -1.
int ov8p_recording(ov8p* p, const char* dir, int32_t max_space_low, int32_t max_space_high,
                   const char* name, int32_t max_file_size);

int ov8p_get_media_info(ov8p* p, ov8p_media_info* out);
// -1 without a player or while a seek or trick request waits for the player thread.
int ov8p_get_time(ov8p* p, int64_t* ms);
int ov8p_get_bandwidth(ov8p* p, double* out);
int ov8p_get_buffer_levels(ov8p* p, int32_t* video, int32_t* audio);
// *out stays valid on the calling thread until its next call.
int ov8p_get_transport(ov8p* p, const char** out);

// A player thread still returns after its done callback. Waits (at most ms) until the last
// one has returned, so that a process can end or unload cleanly: 0 or OV_TIMEDOUT, and
// OV_RESOURCE_LOCKED at once while a player runs (before its done callback). Never call it
// from a callback of the player.
int ov8p_wait_player_thread(unsigned ms);

// The folder authentication files may be read from; NULL or "" (the default) leaves it to
// the registry value "authDir" beside "logDir" (see ov8_log.h), and without that value no
// file is read. The host sets it before it creates a player.
void ov8p_set_auth_dir(const char* dir);

// --- inner steps, declared for the tests ---

void ov8p_req_comp(void* ctx, int reason, int rv, int flags, const char* info);
int set_video_window(ov8p* p);
int parse_clip_info(ov8p_media_info* mi, const char* text);
bool parse_clip_info_size(const char* text, int32_t* w, int32_t* h, int32_t* presw, int32_t* presh);
int parse_clip_info_fps(const char* text, double* fps);
const char* cb_reason_name(int reason);
const char* ov_result_name(int rv);

int setAuthFileName(ov8p* p);
int parseAuthFile(const char* name, char* url_out, int size);
int read_auth_file_url(const char* name, char* url_out, int size);
// Buffer sizes an option may ask for ("..._buf_size" keys, in bytes): the sources' bounds.
#define OV8P_MIN_BUF_SIZE OV_MIN_BUF_SIZE
#define OV8P_MAX_BUF_SIZE OV_MAX_BUF_SIZE
// The option text without the "..._buf_size" options whose value is no number within
// those bounds, so that no source allocates what an option string asks for unchecked.
std::string ov8p_bound_buffer_sizes(const std::string& params);
// The stream plugin type for a URL and the status that goes with it; NULL for none.
const char* ov8p_stream_type(const char* url, int* status);
// ov8p_init's registrations and the teardown's unregistrations.
int ov8p_init(void);
void ov8p_unregister_all(void);
