// Shared by the playback core's player files only: its log level and printers, the
// registered plugin list and what each part offers the others. The registry and open and
// close live in orvana_player.cpp, the NULL renderer in orvana_player_null.cpp, the chain
// records in orvana_player_chain.cpp, the update in orvana_player_update.cpp, and the lists
// and parameters in orvana_player_params.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvana/orvana_player.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"

namespace orvana_player_internal {

// Set by ovplayer_set_loglevel.
extern int player_loglevel;

#define PLOG_ERROR(...)                                                                            \
    do {                                                                                           \
        if (player_loglevel >= ZELLOG_ERROR) zel_log_error(__VA_ARGS__);                           \
    } while (0)
#define PLOG_DEBUG(...)                                                                            \
    do {                                                                                           \
        if (player_loglevel >= ZELLOG_DEBUG) zel_log_debug(__VA_ARGS__);                           \
    } while (0)
#define PLOG_TRACE(...)                                                                            \
    do {                                                                                           \
        if (player_loglevel >= ZELLOG_TRACE) zel_log_trace(__VA_ARGS__);                           \
    } while (0)

// Reports a failed check under the name the design gives it.
#define ASSERT_AS(expr, text) ((expr) ? true : (zel_util_assert(text, __FILE__, __LINE__), false))

// A chain deeper than this can only be plugins answering each other's formats in a loop.
const int max_chain_depth = 16;

struct player_plugin_node {
    ov_player_plugin* plugin;
    player_plugin_node* next;
};

struct player_plugin_list {
    player_plugin_node* head;
    player_plugin_node* tail;
};

// The registered plugins, in the order they were registered.
extern player_plugin_list* player_plugins;

// --- the NULL renderer (orvana_player_null.cpp) ---

extern const ov_player_plugin null_renderer;
bool is_null_renderer(const actv_node* n);

// --- chain records (orvana_player_chain.cpp) ---

void free_actv_node(actv_node* n);
// Frees the output nodes of a list and, depth first, those of the plugins they feed.
// Each list is detached before it is walked, so an instance fed by several nodes is
// freed once.
void free_output_list(ov_output_list* list);
void append_actv_node(ov_stream_node* sn, actv_node* n);
int add_output_node(ov_output_list* list, actv_node* actvn, const char* format, int input_index,
                    ov_stream_node* sn);
int remove_plugin_node(ov_output_list* list, actv_node* actvn, ov_stream_node* sn);
ov_stream_node* last_stream(ovplayer* player);
int append_stream_node(ovplayer* player);
// Asks the instances of the earlier streams for D; 1 when one took it.
int reuse_instance(ovplayer* player, const char* d, ov_output_list* out, int* rv);
// A registered plugin answered `answer` for D: a new instance of it takes D, and when it
// produces a further format the rest of its chain is built. Sets *taken when it took D.
int open_registered(ovplayer* player, const ov_player_plugin* registered, int plugin_no,
                    const char* d, char* answer, int input_index, ov_output_list* out, int depth,
                    int* taken);
// Offers D to the registered plugins in order; 1 when one took it.
int take_by_registered(ovplayer* player, const char* d, ov_output_list* out, int depth, int* rv);
// The value of key ("type=") in the description d, up to its comma, into out.
bool description_value(const char* d, const char* key, char* out, size_t size);
// Why a stream description cannot be played whatever plugin takes it ("" when it can): a
// format the file states but no device or decoder can use.
void unusable_format(const char* d, char* why, size_t size);
// Adds "video QQ99 has no decoder" to the player's notes on what was not set up.
void note_refused(ovplayer* player, const char* d, const char* why);
int give_to_null_renderer(ovplayer* player, const char* d, ov_output_list* out);
// Builds the chain of every description of the text (cut up in place). At depth 0 out is
// the player's outputs and every description is a stream; deeper, out belongs to the
// instance that produces the descriptions.
int build_plugin_list(ovplayer* player, char* descriptions, ov_output_list* out, int depth);
void log_output_chain(const ov_output_list* list, int depth);
void log_lists(ovplayer* player, const char* data_format);

// --- the update (orvana_player_update.cpp) ---

int send_pause_ticks(ovplayer* player);
int change_state(ovplayer* player);
// Reads the header of an entry. Header data is not terminated inside the entry and
// inputs take it as a text, so they get a terminated copy. A header whose lengths do not
// fit the entry is refused rather than read past.
int entry_header(ovplayer* player, const zel_buffer_entry* e, int stream, uint8_t* info,
                 int64_t* ts, const char** mdata);
int input_type_of(uint8_t info, int stream);
int handle_play_state(ovplayer* player, uint8_t* idle);

// --- lists and parameters (orvana_player_params.cpp) ---

// Finds the live instance whose id ("name[%p]") is given. OV_NO_PLUGIN for a malformed id
// or one that names no live instance.
int find_instance(ovplayer* player, const char* id, actv_node** found);

} // namespace orvana_player_internal
