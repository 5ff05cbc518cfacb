// The contract between the playback core, the stream plugins and the player plugins:
// result codes, the completion callback with its reasons and flags, playback states, the
// state data of a request, both plugin descriptors, output nodes and the player input.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "zel_util/zel_result.h"

struct zel_buffer;
struct actv_node;

// Buffer sizes an option may ask for ("..._buf_size" keys, in bytes), wherever the option
// comes from: the control's option text or a URL's "?ovopts=" part, which the core appends.
#define OV_MIN_BUF_SIZE 1024
#define OV_MAX_BUF_SIZE (64 * 1024 * 1024)

// True when text is a decimal number from OV_MIN_BUF_SIZE to OV_MAX_BUF_SIZE, or 0 (the
// source's default); *out then holds it.
inline bool ov_buf_size_option(const char* text, int32_t* out)
{
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (!*text || *end || errno != 0 || (n != 0 && (n < OV_MIN_BUF_SIZE || n > OV_MAX_BUF_SIZE)))
        return false;
    *out = static_cast<int32_t>(n);
    return true;
}

// Completion callback. rv is the result of what completed; info is a text or NULL.
typedef void (*ov_callback)(void* ctx, int reason, int rv, int flags, const char* info);

// Reasons. The reason completing a state is the state's value plus 2.
#define CLOSE_CB 0
#define OPEN_CB 1
#define STOP_CB 2
#define PLAY_CB 3
#define PAUSE_CB 4
#define FF_CB 5
#define RW_CB 6
#define BUFFERING_CB 7
#define INFO_CB 8

// Flags. CB_ERROR has bit 0 set too, so it also clears the players' data.
#define CB_CLEAR_DATA 1
#define CB_PROGRESS 2
#define CB_ERROR 3
// The INFO_CB text (CB_ERROR, rv 0) of a chain that plays without some of its streams: a
// warning, the play goes on.
#define OV_TEXT_NOT_ALL_STREAMS "Not all streams could be setup"

// Playback states.
#define OVIS_STOP 0
#define OVIS_PLAY 1
#define OVIS_PAUSE 2
#define OVIS_FF 3
#define OVIS_RW 4

// Travels with a state request and, inside playinfo, to a stream plugin's play, ff, rw.
struct ov_state_data {
    uint8_t range_set; // 1 when start and/or end carry a range
    uint8_t scale_set; // 1 when scale is given
    int32_t scale;     // 1 normal, above 1 fast forward, negative rewind
    double start;      // seconds from the beginning; -1.0 when not given
    double end;        // seconds; -1.0 for an open end
};
static_assert(sizeof(ov_state_data) == 24, "ov_state_data is 24 bytes");

// What the core hands to play, ff and rw.
struct playinfo {
    ov_state_data sdata;
    // 1 for the play of a rebuffer: a source may go on from the data it holds instead of
    // positioning again.
    uint8_t rebuffer;
};

// Stream plugin descriptor. stream_format: type|scheme pairs joined by "&", for instance
// "rtsp|rtsp&|rtsp"; an empty type serves any type, an empty scheme any scheme.
// Required: stream_format, open, close, stop, play, update, get_data_format,
// get_output_buffers.
struct ov_stream_plugin {
    const char* stream_format;
    int (*open)(const char* url, const char* options, ov_callback cb, void* ctx, int loglevel,
                void** instance_out);
    int (*close)(void* instance, ov_callback cb, void* ctx);
    int (*stop)(void* instance, ov_callback cb, void* ctx);
    int (*play)(void* instance, playinfo* info, ov_callback cb, void* ctx);
    int (*pause)(void* instance, ov_callback cb, void* ctx);
    int (*ff)(void* instance, playinfo* info, ov_callback cb, void* ctx);
    int (*rw)(void* instance, playinfo* info, ov_callback cb, void* ctx);
    int (*update)(void* instance);
    // Data format of every stream, zel_malloc'd; the core frees it.
    char* (*get_data_format)(void* instance);
    int (*get_output_buffers)(void* instance, zel_buffer** out);
    int (*get_param)(void* instance, const char* name, void* value, int* size);
    int (*set_param)(void* instance, const char* name, const void* value, int size);
};

// Player input types.
#define OV_INPUT_DATA 0
#define OV_INPUT_NULL_UPDATE 1
#define OV_INPUT_PAUSED 2
#define OV_INPUT_DISCONTINUITY 3
#define OV_INPUT_EOF 4
#define OV_INPUT_TIMESTAMP 5

// Player input: timestamp in 90 kHz ticks; mdata is the entry's header data or NULL.
// To an entry: 0 or OV_DONE consumed; OV_BUFFER_FULL not taken, offer again;
// OV_WOULDBLOCK taken but not finished with (NULL updates follow until 0 or OV_DONE).
typedef int (*ov_input_fn)(void* instance, const uint8_t* data, int length, int64_t timestamp,
                           const char* mdata, int type);

// The call into one input: its function, the data format it receives (a copy owned by the
// node) and the receiving instance.
struct ov_pp_out {
    ov_input_fn input;
    char* output_fmt;
    void* instance;
};

struct ov_output_node {
    ov_pp_out pp_out;
    actv_node* owner; // the receiving plugin's active node
    ov_output_node* next;
};

struct ov_output_list {
    ov_output_node* head;
    ov_output_node* tail;
};

// The answer of query that ends a chain: the plugin renders the format itself.
#define OV_QUERY_RENDERS "step3:profit"

// Player plugin descriptor. Required: all but clear_data and get_param, and n_inputs >= 1.
// query answers NULL (cannot take the format), OV_QUERY_RENDERS, or the data format it
// produces for a further plugin (zel_malloc'd; the core frees it) and sets *input_index.
struct ov_player_plugin {
    const char* name;
    const char* pclass; // contains "renderer" and/or "decoder"
    int (*open)(const char* data_format, const char* options, void** instance);
    int (*close)(void* instance);
    char* (*query)(void* instance, const char* data_format, int* input_index);
    int (*clear_data)(void* instance);
    const ov_input_fn* input; // n_inputs functions
    int (*set_output)(void* instance, ov_output_list* outputs);
    int (*get_param)(void* instance, const char* name, void* value, int* size);
    int (*set_param)(void* instance, const char* name, const void* value, int size);
    uint32_t n_inputs;
};
