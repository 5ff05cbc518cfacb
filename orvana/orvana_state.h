// The handle record and the core's internal steps: the handle thread, state requests and
// their completions, rebuffering, end of stream, options and play time.
#pragma once

#include <cstdint>

#include "orvana/orvana.h"
#include "orvana/orvana_player.h"
#include "orvana/plugin_common.h"
#include "platform/win_thread.h"

// ovstate.flags
#define OVF_CHANGE_REQUESTED 0x01
#define OVF_CHANGE_PENDING 0x02
#define OVF_SP_DONE 0x04
#define OVF_REBUFFERING 0x08
#define OVF_AWAIT_BUFFERING 0x10
#define OVF_CLOSING 0x80

// Kinds of stream for tagged options.
#define OV_STREAM_LIVE 1
#define OV_STREAM_VOD 2
#define OV_STREAM_LOCAL 3

#define OV_NUM_REASONS 9

struct ovstate {
    char* url;
    char* options;
    char* renderer_ids;
    uint8_t force_rebuffer;
    uint8_t eof_behavior;
    uint8_t empty_behavior;
    int32_t max_buffer;
    ov_stream_plugin* stream_plugin;
    void* stream_instance;
    uint8_t flags;
    int32_t curr_state;
    int32_t requested;
    ov_state_data state_data;
    int32_t prev_scale;
    ov_callback cb;
    void* ctx;
    HANDLE mutex;
    uint32_t needed_completions;
    uint32_t completions[OV_NUM_REASONS];
    uint32_t sp_flags;
    ovplayer player;
    uint8_t player_open;
    uint8_t stream_open;
    int32_t sp_loglevel;
    // The opaque value handed to the application (see the handle table in orvana.cpp).
    uintptr_t id;
};

int Orvana_Create(ovstate** out);
void Orvana_Destroy(ovstate* handle, int cause);
DWORD plugin_control(LPVOID handle);
int orvana_set_log_level(ovstate* handle, int level, int modules);

int set_internal_state(ovstate* handle, int state, const ov_state_data* state_data);
int handle_state_data(ovstate* handle);
void SP_RequestComplete(void* handle, int reason, int rv, int flags, const char* info);
void Player_RequestComplete(void* handle, int reason, int rv, int flags, const char* info);

int process_update_result(ovstate* handle, int rv);
int rebuffer(ovstate* handle);
int get_play_time(ovstate* handle, const char* renderer_id, int64_t* ms, double* start,
                  double* end);
void parse_handle_options(ovstate* handle, const char* options);
int store_suboptions(ovstate* handle, int kind);

// Pure play-time formula: rendered ms r in the given state and speed over the range.
int64_t orvana_position_ms(int state, int32_t scale, int64_t rendered_ms, double range_start,
                           double range_end);

// Moves the URI's "ovopts=" part into the options and returns the URL to open (both
// zel_malloc'd) or a failure. No blank replacement.
int orvana_split_uri(const char* uri, const char* options, char** url_out, char** options_out);

// A copy of url with the password of its user-info replaced by "***" (zel_malloc'd), for logs.
char* orvana_masked_url(const char* url);

// True when the change in progress has completed at the source and only its buffering
// report is awaited.
inline bool orvana_only_buffering_awaited(const ovstate* h)
{
    return (h->flags & (OVF_SP_DONE | OVF_AWAIT_BUFFERING)) == (OVF_SP_DONE | OVF_AWAIT_BUFFERING);
}
