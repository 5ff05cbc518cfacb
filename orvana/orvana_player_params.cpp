// Lists and parameters: the player's lists of plugins and chains, and getting and setting a
// live instance's parameters by its id.
#include "orvana/orvana_player.h"

#include <cstring>

#include "orvana/orvana_player_internal.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

using namespace orvana_player_internal;

namespace orvana_player_internal {

// Finds the live instance whose id ("name[%p]") is given. OV_NO_PLUGIN for a malformed id
// or one that names no live instance.
int find_instance(ovplayer* player, const char* id, actv_node** found)
{
    const char* open = strchr(id, '[');
    const char* close = open ? strchr(open + 1, ']') : nullptr;
    // Refuses an id without brackets and one with nothing between them, such as "name[]". Text
    // after the closing bracket is ignored, so an item of PLUGIN_LIST with its ",cl=" part still
    // works as an id.
    if (!open || !close || close == open + 1) {
        PLOG_ERROR("ovplayer: invalid plugin name:%s\n", id);
        return OV_NO_PLUGIN;
    }
    size_t addr_len = static_cast<size_t>(close - open - 1);
    for (ov_stream_node* sn = player->active.head; sn; sn = sn->next) {
        for (actv_node* n = sn->plugins.head; n; n = n->next) {
            const char* name = n->plug->name ? n->plug->name : "";
            // The name is only compared as a prefix of the id; the address below is what tells two
            // instances of one plugin apart.
            if (strncmp(id, name, strlen(name)) != 0) continue;
            char addr[64];
            // Prints each live instance's address and compares texts, so an address taken from the
            // caller's id is never turned into a pointer. The lengths must agree first, or one
            // address could match as the start of a longer one.
            int len = util_snprintf(addr, sizeof(addr), "%p", n->instance);
            if (len >= 0 && static_cast<size_t>(len) == addr_len &&
                memcmp(addr, open + 1, addr_len) == 0) {
                *found = n;
                return OV_OK;
            }
        }
    }
    return OV_NO_PLUGIN;
}

} // namespace orvana_player_internal

namespace {

// Carried through the whole recursion of collect_inputs, so that counts and write position
// continue across the branches of the output tree.
struct inputs_answer {
    const actv_node* target;
    int matches;
    int total;   // sum of (format length + 1)
    char* value; // NULL when only measuring
    int room;    // bytes left in value, terminator included
    int written;
    bool cut;
};

// Walks the output tree from the given list down. Each node owned by the target adds its format;
// any other owner's outputs are searched in turn, with the depth limit ending a chain that loops.
// The target's own outputs are not entered.
void collect_inputs(const ov_output_list* list, inputs_answer* a, int depth)
{
    for (const ov_output_node* o = list->head; o; o = o->next) {
        if (o->owner == a->target) {
            int len = static_cast<int>(strlen(o->pp_out.output_fmt));
            a->total += len + 1;
            if (a->value) {
                const char* sep = a->matches ? "&" : "";
                int need = static_cast<int>(strlen(sep)) + len;
                int n = 0;
                // With one byte left only the terminator fits, so nothing is printed and n stays
                // 0, which marks the text as cut below.
                if (a->room > 1)
                    n = util_snprintf(a->value + a->written, a->room, "%s%s", sep,
                                      o->pp_out.output_fmt);
                // Counts on util_snprintf returning the characters stored. With 8 bytes for "abc"
                // and "defg", the first takes 3 and leaves room 5; "&defg" needs 5 but only 4 fit,
                // giving "abc&def" and cut set.
                if (n < need) a->cut = true;
                a->written += n;
                a->room -= n;
            }
            a->matches++;
        } else if (o->owner && depth < max_chain_depth) {
            collect_inputs(&o->owner->outputs, a, depth + 1);
        }
    }
}

int get_inputs(ovplayer* player, const char* id, void* value, int* size)
{
    // "&" joins the items of ovplayer_list, so a whole list passed as an id is refused here
    // instead of quietly resolving to its first item.
    if (strchr(id, '&')) {
        PLOG_ERROR("ovplayer_get_param: name:%s, contains multiple plugins\n", id);
        return OV_INVALID_PARAMS;
    }
    if (!ASSERT_AS(size, "value_size")) return OV_INVALID_PARAMS;
    actv_node* target = nullptr;
    int rv = find_instance(player, id, &target);
    if (rv != OV_OK) return rv;
    inputs_answer a = {};
    a.target = target;
    if (value) {
        // At least one byte is needed, because the terminator is written before anything is
        // collected.
        if (*size < 1) return OV_INVALID_PARAMS;
        a.value = static_cast<char*>(value);
        a.room = *size;
        a.value[0] = '\0';
    }
    collect_inputs(&player->outputs, &a, 0);
    if (!a.matches) {
        PLOG_ERROR("ovplayer_get_param: plugin:%s not found in output list\n", id);
        return OV_NO_PLUGIN;
    }
    // Every format was counted with one separator, and the last has none: "abc" and "defg" give 4
    // + 5 - 1 = 8. The terminator is not included, so the caller needs a buffer one byte larger.
    if (!value) {
        *size = a.total - 1;
        return OV_OK;
    }
    *size = a.written;
    return a.cut ? OV_BUFFER_FULL : OV_OK;
}

} // namespace

int ovplayer_list(ovplayer* player, int type, char** out)
{
    if (!ZEL_ASSERT(player) || !ASSERT_AS(out, "list")) return OV_INVALID_PARAMS;
    const char* filter = nullptr;
    switch (type) {
    case PLUGIN_LIST: break;
    case OUTPUT_LIST: ZEL_ASSERT(type != OUTPUT_LIST); return OV_INVALID_PARAMS;
    case RENDERER_LIST: filter = "renderer"; break;
    case DECODER_LIST: filter = "decoder"; break;
    default:
        ZEL_ASSERT(0);
        PLOG_ERROR("ovplayer: unrecognized list request: %d\n", type);
        return OV_INVALID_PARAMS;
    }
    // Measured first, then written into a block of that length.
    char* text = nullptr;
    int length = 0;
    // Both passes must see the same chains, since the second writes into a block sized by the
    // first.
    for (int pass = 0; pass < 2; pass++) {
        int at = 0;
        for (ov_stream_node* sn = player->active.head; sn; sn = sn->next) {
            for (actv_node* n = sn->plugins.head; n; n = n->next) {
                const char* pclass = n->plug->pclass ? n->plug->pclass : "";
                // Matches anywhere in the class text. An instance with no class, or the NULL
                // renderer with its class "undefined", therefore shows up in PLUGIN_LIST only.
                if (filter && !strstr(pclass, filter)) continue;
                char* dst = text ? text + at : nullptr;
                int room = text ? length + 1 - at : 0x7fffffff;
                if (filter)
                    at += util_snprintf(dst, room, "%s[%p]&", n->plug->name, n->instance);
                else
                    at += util_snprintf(dst, room, "%s[%p],cl=%s&", n->plug->name, n->instance,
                                        pclass);
            }
        }
        if (pass == 1) break;
        // Also guarantees a length of at least 1, which the write at length - 1 after the loop
        // depends on.
        if (at == 0) {
            PLOG_ERROR("ovplayer: _plugin_list: nothing found in active list!\n");
            return OV_INVALID_PARAMS;
        }
        length = at;
        text = static_cast<char*>(zel_malloc(static_cast<uint32_t>(length) + 1));
        if (!text) {
            PLOG_ERROR("ovplayer: error allocating space for plugin list, %d bytes\n", length + 1);
            return OV_NO_MEM;
        }
    }
    text[length - 1] = '\0'; // the final "&"
    *out = text;
    return OV_OK;
}

int ovplayer_get_param(ovplayer* player, const char* id, const char* param, void* value, int* size)
{
    if (!ZEL_ASSERT(player) || !ASSERT_AS(id, "name") || !ZEL_ASSERT(param))
        return OV_INVALID_PARAMS;
    // Answered before the instance's get_param is considered, so a plugin never sees this name and
    // needs no get_param for it.
    if (strcmp(param, "inputs") == 0) return get_inputs(player, id, value, size);
    actv_node* n = nullptr;
    int rv = find_instance(player, id, &n);
    if (rv != OV_OK) return rv;
    if (!n->plug->get_param) {
        PLOG_ERROR("ovplayer_get_param: get_param not set for plugin:%s\n", id);
        return OV_INVALID_PARAMS;
    }
    return n->plug->get_param(n->instance, param, value, size);
}

int ovplayer_set_param(ovplayer* player, const char* id, const char* param, const void* value,
                       int size)
{
    if (!ZEL_ASSERT(player) || !ZEL_ASSERT(param)) return OV_INVALID_PARAMS;
    if (id) {
        actv_node* n = nullptr;
        int rv = find_instance(player, id, &n);
        if (rv != OV_OK) return rv;
        if (!n->plug->set_param) {
            PLOG_ERROR("ovplayer_set_param: set_param not set for plugin:%s\n", id);
            return OV_INVALID_PARAMS;
        }
        return n->plug->set_param(n->instance, param, value, size);
    }
    if (strcmp(param, "loglevel") != 0) return OV_INVALID_PARAMS;
    // Stops at the first instance that answers non-zero; those before it keep the new level.
    // Instances without set_param are skipped, and a player with no instances gives OV_OK.
    for (ov_stream_node* sn = player->active.head; sn; sn = sn->next) {
        for (actv_node* n = sn->plugins.head; n; n = n->next) {
            if (!n->plug->set_param) continue;
            int rv = n->plug->set_param(n->instance, param, value, size);
            if (rv != OV_OK) return rv;
        }
    }
    return OV_OK;
}
