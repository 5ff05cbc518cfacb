/*
 * Keeps the process's stream plugins in one singly linked list and finds the one that serves a
 * type and scheme. Registering checks the descriptor, makes the list on first use, copies the
 * descriptor into a new node and appends that at the tail, so a search from the head meets earlier
 * registrations first. A search splits each plugin's stream_format at '&' into entries and each
 * entry at '|' into its two parts. Player plugins are not kept here: their two calls pass straight
 * on to the ovplayer functions.
 */
#include "orvana/plugin_registry.h"

#include <cstring>
#include <strings.h>

#include "orvana/orvana_player.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

int orvana_loglevel = ZELLOG_DEBUG;

namespace {

// The descriptor is held by value, but its stream_format is a separate allocation, so
// free_stream_plugin has to run before the node is freed.
struct stream_plugin_node {
    ov_stream_plugin plugin;
    stream_plugin_node* next;
};

struct stream_plugin_list {
    stream_plugin_node* head;
    stream_plugin_node* tail;
};

// NULL until the first registration and again after OrvanaFreeStreamPlugins.
stream_plugin_list* stream_plugins = nullptr;

// One part of a "type|scheme" entry against what was asked for, without regard to case.
bool part_equals(const char* part, size_t len, const char* asked)
{
    // part is a slice with no terminator at len. Comparing only len characters would let "rtsp"
    // match an asked "rtspx", so the lengths must agree first.
    return strlen(asked) == len && strncasecmp(part, asked, len) == 0;
}

bool entry_matches(const char* entry, size_t len, const char* type, const char* scheme)
{
    const char* bar = static_cast<const char*>(memchr(entry, '|', len));
    // An entry without a bar matches nothing.
    if (!bar) return false;
    const char* tpart = entry;
    size_t tlen = static_cast<size_t>(bar - entry);
    const char* spart = bar + 1;
    size_t slen = len - tlen - 1;
    if (type && scheme && part_equals(tpart, tlen, type) && part_equals(spart, slen, scheme))
        return true;
    // With an empty type part the scheme alone decides: "|rtsp" gives tlen 0 and slen 4 and
    // matches scheme "RTSP" even when type is NULL.
    if (tlen == 0 && scheme && part_equals(spart, slen, scheme)) return true;
    if (slen == 0 && type && part_equals(tpart, tlen, type)) return true;
    return false;
}

// Tries the entries from left to right. For "rtsp|rtsp&|rtsp" with a NULL type and scheme "rtsp",
// the first entry fails for want of a type and the second matches.
bool format_matches(const char* format, const char* type, const char* scheme)
{
    const char* p = format;
    for (;;) {
        const char* amp = strchr(p, '&');
        size_t len = amp ? static_cast<size_t>(amp - p) : strlen(p);
        if (entry_matches(p, len, type, scheme)) return true;
        if (!amp) return false;
        p = amp + 1;
    }
}

} // namespace

// pause, ff, rw, get_param and set_param are not checked, so a registered plugin may hold NULL
// there.
int validate_stream_plugin(const ov_stream_plugin* sp)
{
    if (!sp || !sp->stream_format || !sp->open || !sp->close || !sp->stop || !sp->play ||
        !sp->update || !sp->get_data_format || !sp->get_output_buffers)
        return OV_INVALID_PARAMS;
    return OV_OK;
}

int copy_stream_plugin(ov_stream_plugin* dst, const ov_stream_plugin* src)
{
    if (!ZEL_ASSERT(src) || !ZEL_ASSERT(dst)) return OV_INVALID_PARAMS;
    *dst = *src;
    // The assignment above also copied the caller's pointer. Dropping it first keeps dst from ever
    // owning the caller's text.
    dst->stream_format = nullptr;
    if (src->stream_format) {
        char* format = zel_strdup(src->stream_format);
        if (!format) {
            if (orvana_loglevel >= ZELLOG_ERROR)
                zel_log_error("copy_stream_plugin: error allocating %d bytes for stream_format\n",
                              static_cast<int>(strlen(src->stream_format) + 1));
            memset(dst, 0, sizeof(*dst));
            return OV_NO_MEM;
        }
        dst->stream_format = format;
    }
    return OV_OK;
}

// Only for descriptors filled by copy_stream_plugin, since the text is released with zel_free.
void free_stream_plugin(ov_stream_plugin* sp)
{
    if (!sp) return;
    zel_free(const_cast<char*>(sp->stream_format));
    sp->stream_format = nullptr;
}

int OrvanaRegisterStreamPlugin(const ov_stream_plugin* sp)
{
    if (validate_stream_plugin(sp) != OV_OK) {
        if (orvana_loglevel >= ZELLOG_ERROR)
            zel_log_error("OrvanaRegisterStreamPlugin: stream plugin descriptor incomplete\n");
        return OV_INVALID_PARAMS;
    }
    bool new_list = false;
    if (!stream_plugins) {
        stream_plugins =
            static_cast<stream_plugin_list*>(zel_calloc(1, sizeof(stream_plugin_list)));
        if (!stream_plugins) {
            if (orvana_loglevel >= ZELLOG_ERROR)
                zel_log_error("OrvanaRegisterStreamPlugin: could not allocate space for stream "
                              "plugins, %d bytes\n",
                              static_cast<int>(sizeof(stream_plugin_list)));
            return OV_NO_MEM;
        }
        new_list = true;
    }
    // A failed registration leaves the registry as it was, so a list made for it goes too.
    auto undo_list = [&]() {
        if (new_list) {
            zel_free(stream_plugins);
            stream_plugins = nullptr;
        }
    };
    auto* node = static_cast<stream_plugin_node*>(zel_calloc(1, sizeof(stream_plugin_node)));
    if (!node) {
        if (orvana_loglevel >= ZELLOG_ERROR)
            zel_log_error("OrvanaRegisterStreamPlugin: could not allocate %d bytes!",
                          static_cast<int>(sizeof(ov_stream_plugin)));
        undo_list();
        return OV_NO_MEM;
    }
    int rv = copy_stream_plugin(&node->plugin, sp);
    if (rv != OV_OK) {
        if (orvana_loglevel >= ZELLOG_ERROR)
            zel_log_error("OrvanaRegisterStreamPlugin: error copying stream plugin\n");
        // A failed copy leaves no text behind, so only the node itself has to go.
        zel_free(node);
        undo_list();
        return rv;
    }
    if (stream_plugins->tail)
        stream_plugins->tail->next = node;
    else
        stream_plugins->head = node;
    stream_plugins->tail = node;
    return OV_OK;
}

void OrvanaFreeStreamPlugins(void)
{
    if (!stream_plugins) return;
    stream_plugin_node* n = stream_plugins->head;
    while (n) {
        // Read the link before the node that holds it is freed.
        stream_plugin_node* next = n->next;
        free_stream_plugin(&n->plugin);
        zel_free(n);
        n = next;
    }
    zel_free(stream_plugins);
    stream_plugins = nullptr;
}

// The result points into the list, so it is valid only until OrvanaFreeStreamPlugins.
const ov_stream_plugin* find_stream_plugin(const char* type, const char* scheme)
{
    if (!stream_plugins) return nullptr;
    for (stream_plugin_node* n = stream_plugins->head; n; n = n->next) {
        if (n->plugin.stream_format && format_matches(n->plugin.stream_format, type, scheme))
            return &n->plugin;
    }
    return nullptr;
}

int orvana_have_stream_plugins(void)
{
    return stream_plugins && stream_plugins->head ? 1 : 0;
}

int OrvanaRegisterPlayerPlugin(const ov_player_plugin* pp)
{
    return ovplayer_register_plugin(pp);
}

void OrvanaFreePlayerPlugins(void)
{
    ovplayer_free_plugins();
}
