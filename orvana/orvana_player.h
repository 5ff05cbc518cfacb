// The player manager: builds one chain of player plugin instances per elementary stream
// from a stream plugin's data format, feeds each chain the entries of its stream buffer,
// moves the chains through the playback states and routes plugin parameters.
// Everything runs on the handle thread under the handle mutex, except ovplayer_close at
// the end of a handle and the parameter calls made by the core's public functions.
#pragma once

#include <cstdint>

#include "orvana/plugin_common.h"

struct zel_buffer;

// One player plugin instance.
struct actv_node {
    ov_player_plugin* plug; // the instance's own descriptor copy
    void* instance;
    ov_output_list outputs; // the inputs this instance feeds (handed over with set_output)
    actv_node* next;        // within its stream node
};

struct actv_list {
    actv_node* head;
    actv_node* tail;
};

// The instances created for one stream, in creation order.
struct ov_stream_node {
    actv_list plugins;
    ov_stream_node* next;
};

struct ov_stream_list {
    ov_stream_node* head;
    ov_stream_node* tail;
};

struct ovplayer {
    const char* options; // the handle's option string (not owned)
    zel_buffer* buf;     // attached stream buffer, or NULL
    ov_callback cb;      // where the player manager reports
    void* ctx;
    ov_output_list outputs; // the first input of each stream's chain, in stream order
    ov_stream_list active;  // one node per stream, in stream order
    int32_t* status;        // per stream: how the last update left it
    uint8_t* held;          // per stream: 1 while the input holds the front entry
    int32_t curr_state;
    int32_t requested;
    int32_t num_bufs;
    char* mdata; // terminated copy of the header data being offered
    uint32_t mdata_size;
    char setup_notes[200]; // what was not set up and why, for the open's warning or error
    int32_t setup_refused; // streams given to the NULL renderer
};

// List types of ovplayer_list.
#define PLUGIN_LIST 0   // every instance with its class
#define OUTPUT_LIST 1   // refused
#define RENDERER_LIST 2 // instances whose class contains "renderer"
#define DECODER_LIST 3  // instances whose class contains "decoder"

// The built-in renderer that takes a stream no registered plugin takes.
#define OVPLAYER_NULL_RENDERER_NAME "NULL renderer"

// Registry of player plugins (search order is registration order).
// 0, OV_INVALID_PARAMS (NULL, a required slot missing, n_inputs 0) or OV_NO_MEM.
int ovplayer_register_plugin(const ov_player_plugin* pp);
void ovplayer_free_plugins(void);
// 0 when every required slot is set, else OV_INVALID_PARAMS.
int validate_player_plugin(const ov_player_plugin* pp);
// A zel_malloc'd copy with its own name, pclass and input array, or NULL.
ov_player_plugin* copy_player_plugin(const ov_player_plugin* pp);
// Frees name, pclass, the input array and the record.
void free_player_plugin(ov_player_plugin* pp);

// Builds the chains for data_format (descriptions joined by "&"). Reports OPEN_CB with
// the result through cb before it returns, in every case; on failure the player is
// closed first (CLOSE_CB). 0, OV_INVALID_PARAMS, OV_NO_MEM, OV_NO_PLUGIN or a plugin's
// failure. Leaves the player in OVIS_STOP without buffer.
int ovplayer_open(ovplayer* player, const char* options, const char* data_format, ov_callback cb,
                  void* ctx);
// Closes every instance, frees the chains, drops the buffer, zeroes the record and
// reports CLOSE_CB. NULL is ignored.
void ovplayer_close(ovplayer* player);

// One turn: move to the requested state, then deliver at most one entry per stream
// (playing) or send pause ticks (paused). 0, OV_DONE (every stream done),
// OV_BUFFER_EMPTY (a stream ran dry), an input's failure, or OV_INVALID_PARAMS.
// *idle is 1 when nothing was consumed or a stream had no complete entry.
int ovplayer_update(ovplayer* player, uint8_t* idle);
void ovplayer_set_state(ovplayer* player, int state);
int ovplayer_get_state(ovplayer* player);
int ovplayer_has_buf(ovplayer* player);
// Attaches as the buffer's second owner. 0, OV_INVALID_PARAMS (one already attached),
// the attach's failure or OV_NO_MEM.
int ovplayer_set_buf(ovplayer* player, zel_buffer* buf);
// Drops the plugins' buffered data; only in OVIS_PAUSE or OVIS_STOP. The buffer's
// entries are not touched. The int is not examined.
int ovplayer_clear_data(ovplayer* player, int unused);
void ovplayer_set_loglevel(int level);

// Plugin ids are "name[%p]" of a live instance. The list text joins one item per
// instance with "&": "name[%p],cl=class" for PLUGIN_LIST, "name[%p]" for the filtered
// lists. *out is zel_malloc'd; the caller frees it. 0, OV_INVALID_PARAMS (bad type or
// nothing listed) or OV_NO_MEM.
int ovplayer_list(ovplayer* player, int type, char** out);
// "inputs" is answered here: the data formats feeding the instance joined by "&". With
// value NULL, *size gets their length; otherwise value holds *size bytes, gets the text
// (always terminated) and *size the characters written (OV_BUFFER_FULL when cut short).
// Any other name goes to the instance's get_param.
int ovplayer_get_param(ovplayer* player, const char* id, const char* param, void* value, int* size);
// With an id: the instance's set_param. Without: "loglevel" goes to every instance that
// has set_param until one answers non-zero; any other name is refused.
int ovplayer_set_param(ovplayer* player, const char* id, const char* param, const void* value,
                       int size);
