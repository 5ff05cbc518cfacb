// Chain records: the active plugin instances of each stream and the output lists between
// them, built by asking the registered plugins (and at last the NULL renderer) for a format.
#include "orvana/orvana_player.h"

#include <cstdio>
#include <cstring>

#include "orvana/orvana_player_internal.h"
#include "zel_util/zel_mem.h"

using namespace orvana_player_internal;

namespace orvana_player_internal {

void free_actv_node(actv_node* n)
{
    free_player_plugin(n->plug);
    zel_free(n);
}

// Frees the output nodes of a list and, depth first, those of the plugins they feed.
// Each list is detached before it is walked, so an instance fed by several nodes is
// freed once.
void free_output_list(ov_output_list* list)
{
    ov_output_node* o = list->head;
    list->head = list->tail = nullptr;
    while (o) {
        ov_output_node* next = o->next;
        if (o->owner) free_output_list(&o->owner->outputs);
        zel_free(o->pp_out.output_fmt);
        zel_free(o);
        o = next;
    }
}

void append_actv_node(ov_stream_node* sn, actv_node* n)
{
    n->next = nullptr;
    if (sn->plugins.tail)
        sn->plugins.tail->next = n;
    else
        sn->plugins.head = n;
    sn->plugins.tail = n;
}

int add_output_node(ov_output_list* list, actv_node* actvn, const char* format, int input_index,
                    ov_stream_node* sn)
{
    if (!ZEL_ASSERT(actvn) || !ASSERT_AS(format, "dformat") || !list) return OV_INVALID_PARAMS;
    if (input_index >= 0 && static_cast<uint32_t>(input_index) >= actvn->plug->n_inputs) {
        PLOG_ERROR("add_output_node: plugin:%s has no input %d\n", actvn->plug->name, input_index);
        return OV_INVALID_PARAMS;
    }
    if (sn) append_actv_node(sn, actvn);
    auto* o = static_cast<ov_output_node*>(zel_calloc(1, sizeof(ov_output_node)));
    if (!ZEL_ASSERT(o)) return OV_NO_MEM;
    o->pp_out.output_fmt = zel_strdup(format);
    if (!ZEL_ASSERT(o->pp_out.output_fmt)) {
        zel_free(o);
        return OV_NO_MEM;
    }
    if (actvn->plug->input && input_index >= 0) o->pp_out.input = actvn->plug->input[input_index];
    o->pp_out.instance = actvn->instance;
    o->owner = actvn;
    if (list->tail)
        list->tail->next = o;
    else
        list->head = o;
    list->tail = o;
    return OV_OK;
}

int remove_plugin_node(ov_output_list* list, actv_node* actvn, ov_stream_node* sn)
{
    actv_node* prev = nullptr;
    actv_node* acur = sn ? sn->plugins.head : nullptr;
    while (acur && acur != actvn) {
        prev = acur;
        acur = acur->next;
    }
    if (ZEL_ASSERT(acur)) {
        if (prev)
            prev->next = acur->next;
        else
            sn->plugins.head = acur->next;
        if (sn->plugins.tail == acur) sn->plugins.tail = prev;
    }
    ov_output_node* oprev = nullptr;
    ov_output_node* ocur = list->head;
    while (ocur && ocur->owner != actvn) {
        oprev = ocur;
        ocur = ocur->next;
    }
    if (ZEL_ASSERT(ocur)) {
        if (oprev)
            oprev->next = ocur->next;
        else
            list->head = ocur->next;
        if (list->tail == ocur) list->tail = oprev;
        zel_free(ocur->pp_out.output_fmt);
        zel_free(ocur);
    }
    if (acur) {
        free_output_list(&acur->outputs);
        free_actv_node(acur);
    }
    return OV_OK;
}

ov_stream_node* last_stream(ovplayer* player)
{
    return player->active.tail;
}

int append_stream_node(ovplayer* player)
{
    auto* sn = static_cast<ov_stream_node*>(zel_calloc(1, sizeof(ov_stream_node)));
    if (!sn) {
        if (player->active.head) ASSERT_AS(sn, "ln2");
        return OV_NO_MEM;
    }
    if (player->active.tail)
        player->active.tail->next = sn;
    else
        player->active.head = sn;
    player->active.tail = sn;
    return OV_OK;
}

// Asks the instances of the earlier streams for D; 1 when one took it.
int reuse_instance(ovplayer* player, const char* d, ov_output_list* out, int* rv)
{
    ov_stream_node* last = last_stream(player);
    for (ov_stream_node* sn = player->active.head; sn && sn != last; sn = sn->next) {
        for (actv_node* n = sn->plugins.head; n; n = n->next) {
            if (!n->plug->query) continue;
            int input_index = 0;
            char* answer = n->plug->query(n->instance, d, &input_index);
            if (!answer) continue;
            *rv = n->plug->open(d, player->options, &n->instance);
            if (*rv == OV_OK) {
                *rv = add_output_node(out, n, d, input_index, nullptr);
                if (*rv != OV_OK)
                    PLOG_ERROR("build_plugin_list: error adding output node to output list, "
                               "rv:%d\n",
                               *rv);
            } else {
                PLOG_ERROR("build_plugin_list: error opening active plugin:%d\n    name:%s\n"
                           "    handle:%p\n    dformat:%s\n",
                           *rv, n->plug->name, n->instance, d);
            }
            zel_free(answer);
            return 1;
        }
    }
    return 0;
}

// A registered plugin answered `answer` for D: a new instance of it takes D, and when it
// produces a further format the rest of its chain is built. Sets *taken when it took D.
int open_registered(ovplayer* player, const ov_player_plugin* registered, int plugin_no,
                    const char* d, char* answer, int input_index, ov_output_list* out, int depth,
                    int* taken)
{
    auto* actvn = static_cast<actv_node*>(zel_calloc(1, sizeof(actv_node)));
    if (!ZEL_ASSERT(actvn)) return OV_NO_MEM;
    actvn->plug = copy_player_plugin(registered);
    if (!ZEL_ASSERT(actvn->plug)) {
        zel_free(actvn);
        return OV_NO_MEM;
    }
    int rv = actvn->plug->open(d, player->options, &actvn->instance);
    if (rv != OV_OK) {
        PLOG_ERROR("build_plugin_list: error opening plugin:%d\n    name:%s\n    dformat:%s\n",
                   plugin_no, registered->name, d);
        // Never linked anywhere, so nothing else would free it.
        free_actv_node(actvn);
        return rv;
    }
    ov_stream_node* sn = last_stream(player);
    rv = add_output_node(out, actvn, d, input_index, sn);
    if (rv != OV_OK) {
        PLOG_ERROR("build_plugin_list: error adding output node to output and active list, "
                   "rv:%d\n",
                   rv);
        if (sn->plugins.tail != actvn) { // refused before it was linked
            actvn->plug->close(actvn->instance);
            free_actv_node(actvn);
        }
        return rv;
    }
    if (strcmp(answer, OV_QUERY_RENDERS) == 0) {
        *taken = 1;
        return OV_OK;
    }
    if (depth + 1 >= max_chain_depth) {
        PLOG_ERROR("build_plugin_list: chain too long at plugin:%s dformat:%s\n", registered->name,
                   answer);
        rv = OV_NO_PLUGIN;
    } else {
        // The answer is ours to free, so it is cut up in place.
        rv = build_plugin_list(player, answer, &actvn->outputs, depth + 1);
    }
    if (rv == OV_OK) {
        actvn->plug->set_output(actvn->instance, &actvn->outputs);
        *taken = 1;
    } else if (rv == OV_NO_PLUGIN) {
        actvn->plug->close(actvn->instance);
        remove_plugin_node(out, actvn, sn);
    } else {
        PLOG_ERROR("build_plugin_list: the chain after plugin:%s failed, rv:%d\n", registered->name,
                   rv);
    }
    return rv;
}

// Offers D to the registered plugins in order; 1 when one took it.
int take_by_registered(ovplayer* player, const char* d, ov_output_list* out, int depth, int* rv)
{
    if (!player_plugins) return 0;
    int plugin_no = 0;
    for (player_plugin_node* pn = player_plugins->head; pn && *rv == OV_OK;
         pn = pn->next, plugin_no++) {
        int input_index = 0;
        char* answer = pn->plugin->query(nullptr, d, &input_index);
        if (!answer) continue;
        int taken = 0;
        *rv = open_registered(player, pn->plugin, plugin_no, d, answer, input_index, out, depth,
                              &taken);
        zel_free(answer);
        if (taken) return 1;
    }
    return 0;
}

// The value of key ("type=") in the description d, up to its comma, into out.
bool description_value(const char* d, const char* key, char* out, size_t size)
{
    const char* at = d;
    const size_t n = strlen(key);
    while ((at = strstr(at, key)) && at != d && at[-1] != ',' && at[-1] != '|') at += n;
    if (!at) return false;
    at += n;
    size_t len = strcspn(at, ",");
    if (len >= size) len = size - 1;
    memcpy(out, at, len);
    out[len] = '\0';
    return true;
}

// Why a stream description cannot be played whatever plugin takes it ("" when it can): a
// format the file states but no device or decoder can use.
void unusable_format(const char* d, char* why, size_t size)
{
    char v[16];
    why[0] = '\0';
    // Larger than any decoder of ours draws; a header can claim up to 2^31.
    const long max_side = 16384;
    if (strncmp(d, "media=audio", 11) == 0 || strstr(d, "|media=audio")) {
        if (description_value(d, "nc=", v, sizeof v) && atol(v) <= 0)
            snprintf(why, size, "has %s channels", v);
        else if (description_value(d, "sr=", v, sizeof v) && atol(v) <= 0)
            snprintf(why, size, "has a sample rate of %s", v);
    } else if (strncmp(d, "media=video", 11) == 0 || strstr(d, "|media=video")) {
        char h[16];
        if (description_value(d, "w=", v, sizeof v) && description_value(d, "h=", h, sizeof h) &&
            (atol(v) <= 0 || atol(h) <= 0 || atol(v) > max_side || atol(h) > max_side))
            snprintf(why, size, "has a picture of %s x %s", v, h);
    }
}

// Adds "video QQ99 has no decoder" to the player's notes on what was not set up.
void note_refused(ovplayer* player, const char* d, const char* why)
{
    char media[16] = "stream", type[32] = "";
    description_value(d, "media=", media, sizeof media);
    description_value(d, "type=", type, sizeof type);
    char note[160];
    snprintf(note, sizeof note, "%s%s%s %s", media, type[0] ? " " : "", type, why);
    const size_t used = strlen(player->setup_notes);
    if (player->setup_refused++ < 3)
        snprintf(player->setup_notes + used, sizeof player->setup_notes - used, "%s%s",
                 used ? ", " : "", note);
}

int give_to_null_renderer(ovplayer* player, const char* d, ov_output_list* out)
{
    if (player_loglevel >= ZELLOG_INFO)
        zel_log_info("build_plugin_list: no player plugin takes dformat:%s, given to the NULL "
                     "renderer\n",
                     d);
    auto* actvn = static_cast<actv_node*>(zel_calloc(1, sizeof(actv_node)));
    if (!ZEL_ASSERT(actvn)) return OV_NO_MEM;
    actvn->plug = copy_player_plugin(&null_renderer);
    if (!ZEL_ASSERT(actvn->plug)) {
        zel_free(actvn);
        return OV_NO_MEM;
    }
    int rv = actvn->plug->open(d, player->options, &actvn->instance);
    if (rv != OV_OK) {
        PLOG_ERROR("build_plugin_list: error opening null plugin, rv:%d\n", rv);
        free_actv_node(actvn);
        return rv;
    }
    rv = add_output_node(out, actvn, d, 0, last_stream(player));
    if (rv != OV_OK)
        PLOG_ERROR("build_plugin_list: error adding null renderer output node to output and "
                   "active list, rv:%d\n",
                   rv);
    return rv;
}

// Builds the chain of every description of the text (cut up in place). At depth 0 out is
// the player's outputs and every description is a stream; deeper, out belongs to the
// instance that produces the descriptions.
int build_plugin_list(ovplayer* player, char* descriptions, ov_output_list* out, int depth)
{
    int rv = OV_OK;
    char* d = descriptions;
    for (;;) {
        char* rest = strchr(d, '&');
        if (rest) *rest++ = '\0';
        char why[96] = "";
        if (depth == 0) unusable_format(d, why, sizeof why);
        int taken = 0;
        if (!why[0]) {
            taken = reuse_instance(player, d, out, &rv);
            if (taken && rv != OV_OK) return rv;
            if (!taken) taken = take_by_registered(player, d, out, depth, &rv);
        }
        if (!taken) {
            if (rv != OV_OK && rv != OV_NO_PLUGIN) return rv;
            if (depth > 0) return OV_NO_PLUGIN;
            if (player_loglevel >= ZELLOG_ERROR && why[0])
                zel_log_error("build_plugin_list: stream refused, it %s: %s\n", why, d);
            note_refused(player, d, why[0] ? why : "has no decoder");
            rv = give_to_null_renderer(player, d, out);
            if (rv != OV_OK) return rv;
        }
        if (!rest) return rv;
        rv = append_stream_node(player);
        if (rv != OV_OK) return rv;
        d = rest;
    }
}

void log_output_chain(const ov_output_list* list, int depth)
{
    for (const ov_output_node* o = list->head; o; o = o->next) {
        zel_log_debug("-> [%s[0x%p]]", o->pp_out.output_fmt, o->pp_out.instance);
        if (o->owner && o->owner->outputs.head && depth < max_chain_depth)
            log_output_chain(&o->owner->outputs, depth + 1);
        else
            zel_log_debug("-> NULL|||\n");
    }
}

void log_lists(ovplayer* player, const char* data_format)
{
    if (player_loglevel < ZELLOG_DEBUG) return;
    zel_log_debug("\novplayer_open: active list:\n");
    for (ov_stream_node* sn = player->active.head; sn; sn = sn->next) {
        for (actv_node* n = sn->plugins.head; n; n = n->next)
            zel_log_debug("%s[0x%p]-> ", n->plug->name, n->instance);
        zel_log_debug("NULL|||\n");
    }
    zel_log_debug("ovplayer_open: data_format:%s\n", data_format);
    zel_log_debug("ovplayer_open: output list:\n");
    log_output_chain(&player->outputs, 0);
    zel_log_debug("\n");
}

} // namespace orvana_player_internal
