// The player manager of the playback core: the registry of player plugins, and opening and
// closing a player. Its other concerns live in the orvana_player_*.cpp files.
#include "orvana/orvana_player.h"

#include <cstdio>
#include <cstring>

#include "orvana/orvana_player_internal.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_mem.h"

using namespace orvana_player_internal;

namespace orvana_player_internal {

int player_loglevel = ZELLOG_DEBUG;

// Null until the first registration and again after ovplayer_free_plugins. The list owns its nodes
// and their plugin copies, and runs in order of registration.
player_plugin_list* player_plugins = nullptr;

} // namespace orvana_player_internal

// --- registry ---

int validate_player_plugin(const ov_player_plugin* pp)
{
    // The minimum a plugin must bring. Registration checks this before copying, so
    // copy_player_plugin then works on a present name, class and input table with at least one
    // entry.
    if (!pp || !pp->name || !pp->pclass || !pp->open || !pp->close || !pp->query ||
        !pp->set_output || !pp->set_param || !pp->input || pp->n_inputs < 1)
        return OV_INVALID_PARAMS;
    return OV_OK;
}

// Makes a deep copy of the name, class and input table, so the caller's descriptor may go away
// after registration. All other members are copied as they are. The result belongs to the caller
// and is released with free_player_plugin.
ov_player_plugin* copy_player_plugin(const ov_player_plugin* pp)
{
    if (!ZEL_ASSERT(pp)) return nullptr;
    auto* c = static_cast<ov_player_plugin*>(zel_calloc(1, sizeof(ov_player_plugin)));
    if (!c) {
        PLOG_ERROR("ovplayer: error allocating space for player plugin, %d bytes\n",
                   static_cast<int>(sizeof(ov_player_plugin)));
        return nullptr;
    }
    *c = *pp;
    // The struct assignment left c pointing at the caller's strings and table. All three pointers
    // must be replaced, even by null, before free_player_plugin can run on c, or it would free
    // memory the caller owns.
    c->name = zel_strdup(pp->name);
    c->pclass = zel_strdup(pp->pclass);
    // Computed in 64 bits because zel_malloc takes a 32-bit size: three 8-byte pointers need 24
    // bytes, while a negative count turns into a huge value, fails the range test and ends as an
    // allocation error.
    uint64_t input_bytes = static_cast<uint64_t>(pp->n_inputs) * sizeof(ov_input_fn);
    ov_input_fn* inputs = nullptr;
    if (pp->input && input_bytes > 0 && input_bytes <= 0xffffffffu) {
        inputs = static_cast<ov_input_fn*>(zel_malloc(static_cast<uint32_t>(input_bytes)));
        if (inputs) memcpy(inputs, pp->input, static_cast<size_t>(input_bytes));
    }
    c->input = inputs;
    if ((pp->name && !c->name) || (pp->pclass && !c->pclass) ||
        (pp->input && input_bytes > 0 && !inputs)) {
        PLOG_ERROR("ovplayer: error allocating space for plugin, name len:%d pclass len:%d "
                   "input func size:%d\n",
                   pp->name ? static_cast<int>(strlen(pp->name)) : 0,
                   pp->pclass ? static_cast<int>(strlen(pp->pclass)) : 0,
                   static_cast<int>(input_bytes));
        free_player_plugin(c);
        return nullptr;
    }
    return c;
}

void free_player_plugin(ov_player_plugin* pp)
{
    if (!pp) return;
    zel_free(const_cast<char*>(pp->name));
    zel_free(const_cast<char*>(pp->pclass));
    zel_free(const_cast<ov_input_fn*>(pp->input));
    zel_free(pp);
}

int ovplayer_register_plugin(const ov_player_plugin* pp)
{
    if (validate_player_plugin(pp) != OV_OK) {
        PLOG_ERROR("ovplayer_register_plugin: player plugin descriptor incomplete\n");
        return OV_INVALID_PARAMS;
    }
    // Remembers whether the list was created by this call, since only then may a failure below
    // remove it.
    bool new_list = false;
    if (!player_plugins) {
        player_plugins =
            static_cast<player_plugin_list*>(zel_calloc(1, sizeof(player_plugin_list)));
        if (!player_plugins) {
            PLOG_ERROR("ovplayer_register_plugin: could not allocate space for player plugins!\n");
            return OV_NO_MEM;
        }
        new_list = true;
    }
    auto* node = static_cast<player_plugin_node*>(zel_calloc(1, sizeof(player_plugin_node)));
    if (node) node->plugin = copy_player_plugin(pp);
    if (!node || !node->plugin) {
        if (!node)
            PLOG_ERROR("ovplayer_register_plugin: error allocating %d bytes!",
                       static_cast<int>(sizeof(player_plugin_node)));
        zel_free(node);
        // A failed registration leaves the registry as it was.
        if (new_list) {
            zel_free(player_plugins);
            player_plugins = nullptr;
        }
        return OV_NO_MEM;
    }
    // Appending at the tail keeps registration order; node->next is already null from zel_calloc.
    if (player_plugins->tail)
        player_plugins->tail->next = node;
    else
        player_plugins->head = node;
    player_plugins->tail = node;
    return OV_OK;
}

void ovplayer_free_plugins(void)
{
    if (!player_plugins) return;
    player_plugin_node* n = player_plugins->head;
    while (n) {
        // next is read before the node that holds it is freed.
        player_plugin_node* next = n->next;
        free_player_plugin(n->plugin);
        zel_free(n);
        n = next;
    }
    zel_free(player_plugins);
    player_plugins = nullptr;
}

// --- open and close ---

int ovplayer_open(ovplayer* player, const char* options, const char* data_format, ov_callback cb,
                  void* ctx)
{
    // Builds the stream and plugin lists for data_format and reports the outcome through cb. Each
    // failure path runs ovplayer_close on player, including refusals that come before the memset,
    // so player must be zeroed or otherwise valid on entry.
    int rv = OV_OK;
    char* copy = nullptr;
    if (!player || !data_format) {
        rv = OV_INVALID_PARAMS;
    } else if (!player_plugins || !player_plugins->head) {
        PLOG_ERROR("ovplayer_open: no player plugins have been registered!\n");
        rv = OV_INVALID_PARAMS;
    } else {
        // Forgets whatever the struct held, so a player that is still open must be closed before
        // it is opened again.
        memset(player, 0, sizeof(*player));
        copy = zel_strdup(data_format);
        if (!copy || append_stream_node(player) != OV_OK) {
            PLOG_ERROR("ovplayer_open: error allocating space for data format and plugins, %d "
                       "bytes total\n",
                       static_cast<int>(strlen(data_format) + 1 + sizeof(ov_stream_node)));
            rv = OV_NO_MEM;
        } else {
            // Set only now: after an earlier failure ovplayer_close finds no callback and sends no
            // CLOSE_CB. After a later one CLOSE_CB arrives before the failing OPEN_CB.
            player->cb = cb;
            player->ctx = ctx;
            // Kept as a pointer, not copied, so the text must stay valid for as long as the player
            // uses it.
            player->options = options;
            rv = build_plugin_list(player, copy, &player->outputs, 0);
            if (rv != OV_OK)
                PLOG_ERROR("ovplayer_open: the players could not be built for the streams (%d)\n",
                           rv);
            log_lists(player, data_format);
        }
    }
    if (rv == OV_OK) {
        int nodes = 0, null_nodes = 0;
        for (ov_stream_node* sn = player->active.head; sn; sn = sn->next) {
            for (actv_node* n = sn->plugins.head; n; n = n->next) {
                nodes++;
                null_nodes += is_null_renderer(n) ? 1 : 0;
            }
        }
        char text[300];
        // Counts the refusals beyond three: setup_refused 5 adds " and 2 more", while 3 or fewer
        // add nothing.
        const int more = player->setup_refused - 3;
        char rest[32] = "";
        if (more > 0) snprintf(rest, sizeof rest, " and %d more", more);
        // Also true when there are no nodes at all (0 == 0), so an empty result fails with
        // OV_NO_PLUGIN. If only some nodes are null renderers, the player opens and a message with
        // code 0 tells of the missing streams.
        if (null_nodes == nodes) {
            rv = OV_NO_PLUGIN;
            snprintf(text, sizeof text, "No streams could be setup (OV_NO_PLUGIN)%s%s%s",
                     player->setup_notes[0] ? ": " : "", player->setup_notes, rest);
            if (cb) cb(ctx, INFO_CB, OV_NO_PLUGIN, CB_ERROR, text);
        } else if (null_nodes > 0) {
            snprintf(text, sizeof text, OV_TEXT_NOT_ALL_STREAMS "%s%s%s",
                     player->setup_notes[0] ? ": " : "", player->setup_notes, rest);
            if (cb) cb(ctx, INFO_CB, 0, CB_ERROR, text);
        }
        player->curr_state = OVIS_STOP;
        player->requested = OVIS_STOP;
    }
    zel_free(copy);
    if (rv == OV_OK) {
        if (cb) cb(ctx, OPEN_CB, 0, 0, nullptr);
        return OV_OK;
    }
    ovplayer_close(player);
    if (cb) cb(ctx, OPEN_CB, rv, 0, nullptr);
    return rv;
}

// Releases everything the player owns and leaves it zeroed. Null is ignored, and a repeated close
// finds empty lists and no callback, so CLOSE_CB is not sent twice.
void ovplayer_close(ovplayer* player)
{
    if (!player) return;
    // Saved because the memset at the end clears them, and CLOSE_CB has to go out last, when
    // nothing of the player is left in use.
    ov_callback cb = player->cb;
    void* ctx = player->ctx;
    free_output_list(&player->outputs);
    ov_stream_node* sn = player->active.head;
    while (sn) {
        ov_stream_node* next_sn = sn->next;
        actv_node* n = sn->plugins.head;
        while (n) {
            actv_node* next = n->next;
            // The plugin closes its instance while the node and its output list still exist; those
            // are freed only afterwards.
            if (n->plug->close) n->plug->close(n->instance);
            free_output_list(&n->outputs);
            free_actv_node(n);
            n = next;
        }
        zel_free(sn);
        sn = next_sn;
    }
    if (player->buf) {
        zel_buffer_dump(player->buf, -1);
        zel_buffer_destroy(player->buf);
    }
    zel_free(player->status);
    zel_free(player->held);
    zel_free(player->mdata);
    memset(player, 0, sizeof(*player));
    if (cb) cb(ctx, CLOSE_CB, 0, 0, nullptr);
}
