#include "orvana/orvana_player.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_string.h"

namespace {

int player_loglevel = ZELLOG_DEBUG;

#define PLOG_ERROR(...)                        \
    do {                                       \
        if (player_loglevel >= ZELLOG_ERROR)   \
            zel_log_error(__VA_ARGS__);        \
    } while (0)
#define PLOG_DEBUG(...)                        \
    do {                                       \
        if (player_loglevel >= ZELLOG_DEBUG)   \
            zel_log_debug(__VA_ARGS__);        \
    } while (0)
#define PLOG_TRACE(...)                        \
    do {                                       \
        if (player_loglevel >= ZELLOG_TRACE)   \
            zel_log_trace(__VA_ARGS__);        \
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

player_plugin_list* player_plugins = nullptr;

// ---- the NULL renderer: takes a stream nothing else takes and discards its entries ----

int null_renderer_open(const char* format, const char* options, void** instance)
{
    if (!instance)
        return OV_INVALID_PARAMS;
    auto* eof = static_cast<uint8_t*>(zel_malloc(1));
    *instance = eof;
    if (!eof)
        return OV_NO_MEM;
    *eof = 0;
    return OV_OK;
}

int null_renderer_close(void* instance)
{
    zel_free(instance);
    return OV_OK;
}

int null_renderer_input(void* instance, const uint8_t* data, int length, int64_t timestamp,
                        const char* mdata, int type)
{
    auto* eof = static_cast<uint8_t*>(instance);
    if (!eof)
        return OV_OK;
    switch (type) {
    case OV_INPUT_DATA:
    case OV_INPUT_PAUSED:
    case OV_INPUT_DISCONTINUITY:
    case OV_INPUT_TIMESTAMP:
        *eof = 0;
        return OV_OK;
    case OV_INPUT_EOF:
        *eof = 1;
        return OV_OK;
    case OV_INPUT_NULL_UPDATE:
        return *eof ? OV_DONE : OV_OK;
    default:
        return OV_ERROR;
    }
}

const ov_input_fn null_renderer_inputs[1] = {null_renderer_input};

const ov_player_plugin null_renderer = {
    OVPLAYER_NULL_RENDERER_NAME, // name
    "undefined",                 // pclass
    null_renderer_open,
    null_renderer_close,
    nullptr, // query
    nullptr, // clear_data
    null_renderer_inputs,
    nullptr, // set_output
    nullptr, // get_param
    nullptr, // set_param
    1,
};

bool is_null_renderer(const actv_node* n)
{
    return n->plug && n->plug->name && strcmp(n->plug->name, OVPLAYER_NULL_RENDERER_NAME) == 0;
}

// ---- chain records ----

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
        if (o->owner)
            free_output_list(&o->owner->outputs);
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
    if (!ZEL_ASSERT(actvn) || !ASSERT_AS(format, "dformat") || !list)
        return OV_INVALID_PARAMS;
    if (input_index >= 0 && static_cast<uint32_t>(input_index) >= actvn->plug->n_inputs) {
        PLOG_ERROR("add_output_node: plugin:%s has no input %d\n", actvn->plug->name,
                   input_index);
        return OV_INVALID_PARAMS;
    }
    if (sn)
        append_actv_node(sn, actvn);
    auto* o = static_cast<ov_output_node*>(zel_calloc(1, sizeof(ov_output_node)));
    if (!ZEL_ASSERT(o))
        return OV_NO_MEM;
    o->pp_out.output_fmt = zel_strdup(format);
    if (!ZEL_ASSERT(o->pp_out.output_fmt)) {
        zel_free(o);
        return OV_NO_MEM;
    }
    if (actvn->plug->input && input_index >= 0)
        o->pp_out.input = actvn->plug->input[input_index];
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
        if (sn->plugins.tail == acur)
            sn->plugins.tail = prev;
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
        if (list->tail == ocur)
            list->tail = oprev;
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
        if (player->active.head)
            ASSERT_AS(sn, "ln2");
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
            if (!n->plug->query)
                continue;
            int input_index = 0;
            char* answer = n->plug->query(n->instance, d, &input_index);
            if (!answer)
                continue;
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

int build_plugin_list(ovplayer* player, char* descriptions, ov_output_list* out, int depth);

// A registered plugin answered `answer` for D: a new instance of it takes D, and when it
// produces a further format the rest of its chain is built. Sets *taken when it took D.
int open_registered(ovplayer* player, const ov_player_plugin* registered, int plugin_no,
                    const char* d, char* answer, int input_index, ov_output_list* out,
                    int depth, int* taken)
{
    auto* actvn = static_cast<actv_node*>(zel_calloc(1, sizeof(actv_node)));
    if (!ZEL_ASSERT(actvn))
        return OV_NO_MEM;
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
        PLOG_ERROR("build_plugin_list: chain too long at plugin:%s dformat:%s\n",
                   registered->name, answer);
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
        PLOG_ERROR("build_plugin_list: the chain after plugin:%s failed, rv:%d\n", registered->name, rv);
    }
    return rv;
}

// Offers D to the registered plugins in order; 1 when one took it.
int take_by_registered(ovplayer* player, const char* d, ov_output_list* out, int depth, int* rv)
{
    if (!player_plugins)
        return 0;
    int plugin_no = 0;
    for (player_plugin_node* pn = player_plugins->head; pn && *rv == OV_OK;
         pn = pn->next, plugin_no++) {
        int input_index = 0;
        char* answer = pn->plugin->query(nullptr, d, &input_index);
        if (!answer)
            continue;
        int taken = 0;
        *rv = open_registered(player, pn->plugin, plugin_no, d, answer, input_index, out, depth,
                              &taken);
        zel_free(answer);
        if (taken)
            return 1;
    }
    return 0;
}

// The value of key ("type=") in the description d, up to its comma, into out.
bool description_value(const char* d, const char* key, char* out, size_t size)
{
    const char* at = d;
    const size_t n = strlen(key);
    while ((at = strstr(at, key)) && at != d && at[-1] != ',' && at[-1] != '|')
        at += n;
    if (!at)
        return false;
    at += n;
    size_t len = strcspn(at, ",");
    if (len >= size)
        len = size - 1;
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
        snprintf(player->setup_notes + used, sizeof player->setup_notes - used, "%s%s", used ? ", " : "", note);
}

int give_to_null_renderer(ovplayer* player, const char* d, ov_output_list* out)
{
    if (player_loglevel >= ZELLOG_INFO)
        zel_log_info("build_plugin_list: no player plugin takes dformat:%s, given to the NULL "
                     "renderer\n",
                     d);
    auto* actvn = static_cast<actv_node*>(zel_calloc(1, sizeof(actv_node)));
    if (!ZEL_ASSERT(actvn))
        return OV_NO_MEM;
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
        if (rest)
            *rest++ = '\0';
        char why[96] = "";
        if (depth == 0)
            unusable_format(d, why, sizeof why);
        int taken = 0;
        if (!why[0]) {
            taken = reuse_instance(player, d, out, &rv);
            if (taken && rv != OV_OK)
                return rv;
            if (!taken)
                taken = take_by_registered(player, d, out, depth, &rv);
        }
        if (!taken) {
            if (rv != OV_OK && rv != OV_NO_PLUGIN)
                return rv;
            if (depth > 0)
                return OV_NO_PLUGIN;
            if (player_loglevel >= ZELLOG_ERROR && why[0])
                zel_log_error("build_plugin_list: stream refused, it %s: %s\n", why, d);
            note_refused(player, d, why[0] ? why : "has no decoder");
            rv = give_to_null_renderer(player, d, out);
            if (rv != OV_OK)
                return rv;
        }
        if (!rest)
            return rv;
        rv = append_stream_node(player);
        if (rv != OV_OK)
            return rv;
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
    if (player_loglevel < ZELLOG_DEBUG)
        return;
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

// ---- the update ----

int send_pause_ticks(ovplayer* player)
{
    int stream = 0;
    for (ov_output_node* o = player->outputs.head; o; o = o->next, stream++) {
        if (!o->pp_out.input)
            continue;
        int rv = o->pp_out.input(o->pp_out.instance, nullptr, 0, 0, nullptr, OV_INPUT_PAUSED);
        if (rv != OV_OK && rv != OV_BUFFER_FULL && rv != OV_WOULDBLOCK) {
            PLOG_ERROR("handle_pause_state: output() input_fmt:%s stream:%d rv:%d!\n",
                       o->pp_out.output_fmt, stream, rv);
            return rv;
        }
    }
    return OV_OK;
}

int change_state(ovplayer* player)
{
    if (!ZEL_ASSERT(player))
        return OV_INVALID_PARAMS;
    switch (player->requested) {
    case OVIS_STOP:
        if (player->curr_state != OVIS_STOP) {
            player->curr_state = OVIS_STOP;
            if (player->cb)
                player->cb(player->ctx, STOP_CB, 0, 0, nullptr);
        }
        return OV_OK;
    case OVIS_PLAY:
    case OVIS_FF:
    case OVIS_RW:
        player->curr_state = player->requested;
        if (player->cb)
            player->cb(player->ctx, player->requested + 2, 0, 0, nullptr);
        return OV_OK;
    case OVIS_PAUSE: {
        int rv = send_pause_ticks(player);
        player->curr_state = OVIS_PAUSE;
        if (player->cb)
            player->cb(player->ctx, PAUSE_CB, rv, 0, nullptr);
        return rv;
    }
    default:
        ZEL_ASSERT(0);
        return OV_INVALID_PARAMS;
    }
}

// Reads the header of an entry. Header data is not terminated inside the entry and
// inputs take it as a text, so they get a terminated copy. A header whose lengths do not
// fit the entry is refused rather than read past.
int entry_header(ovplayer* player, const zel_buffer_entry* e, int stream, uint8_t* info,
                 int64_t* ts, const char** mdata)
{
    const uint8_t* m = e->meta_data;
    uint32_t mlen = 0;
    if (m && e->msize >= OV_ENTRY_HEADER_SIZE)
        mlen = static_cast<uint32_t>(m[1]) | static_cast<uint32_t>(m[2]) << 8 |
               static_cast<uint32_t>(m[3]) << 16 | static_cast<uint32_t>(m[4]) << 24;
    if (!m || e->msize < OV_ENTRY_HEADER_SIZE ||
        mlen > static_cast<uint32_t>(e->msize - OV_ENTRY_HEADER_SIZE)) {
        PLOG_ERROR("handle_play_state: stream:%d entry header of %d bytes is malformed\n", stream,
                   e->msize);
        return OV_ERROR;
    }
    read_entry_header(m, info, ts, nullptr);
    if (mlen == 0)
        return OV_OK;
    if (mlen + 1 > player->mdata_size) {
        char* grown = static_cast<char*>(zel_realloc(player->mdata, mlen + 1));
        if (!grown) {
            PLOG_ERROR("handle_play_state: stream:%d error allocating %u bytes for header data\n",
                       stream, mlen + 1);
            return OV_NO_MEM;
        }
        player->mdata = grown;
        player->mdata_size = mlen + 1;
    }
    memcpy(player->mdata, m + 5, mlen);
    player->mdata[mlen] = '\0';
    *mdata = player->mdata;
    return OV_OK;
}

int input_type_of(uint8_t info, int stream)
{
    if (info & OV_ENTRY_TIMESTAMP) {
        PLOG_DEBUG("handle_play_state: stream:%d info:%.2x (timestamp)\n", stream, info);
        return OV_INPUT_TIMESTAMP;
    }
    if (info & OV_ENTRY_EOF) {
        PLOG_DEBUG("handle_play_state: stream:%d info:%.2x (eof)\n", stream, info);
        return OV_INPUT_EOF;
    }
    if (info & OV_ENTRY_DISCONTINUITY) {
        PLOG_DEBUG("handle_play_state: stream:%d info:%.2x (discontinuity)\n", stream, info);
        return OV_INPUT_DISCONTINUITY;
    }
    return OV_INPUT_DATA;
}

int handle_play_state(ovplayer* player, uint8_t* idle)
{
    if (!player->buf || !player->status || !player->held)
        return OV_OK;
    int all_done = 1, null_update_sent = 0, underrun = 0;
    int rv = OV_OK;
    *idle = 1;
    ov_output_node* o = player->outputs.head;
    for (int i = 0; i < player->num_bufs && rv == OV_OK; i++, o = o ? o->next : nullptr) {
        if (!o || !o->pp_out.input)
            continue;
        ov_input_fn input = o->pp_out.input;
        void* instance = o->pp_out.instance;
        int32_t status = player->status[i];
        zel_buffer_entry e = {};
        const uint8_t* data = nullptr;
        int length = 0;
        int64_t ts = 0;
        const char* mdata = nullptr;
        int type;
        int held = 0;
        if (status == OV_OK || status == OV_BUFFER_FULL) {
            int r = zel_buffer_read_front(player->buf, i, &e);
            if (r == OV_BUFFER_EMPTY) {
                null_update_sent = 1;
                int a = input(instance, nullptr, 0, 0, nullptr, OV_INPUT_NULL_UPDATE);
                if (a == OV_BUFFER_EMPTY) {
                    underrun = 1;
                    PLOG_ERROR("handle_play_state: output(NULL_UPDATE) rv=OV_BUFFER_EMPTY "
                               "stream:%d\n",
                               i);
                    rv = OV_BUFFER_EMPTY;
                } else if (a == OV_OK || a == OV_BUFFER_FULL || a == OV_WOULDBLOCK) {
                    player->status[i] = a;
                    all_done = 0;
                } else if (a == OV_DONE) {
                    PLOG_TRACE("handle_play_state: output(NULL_UPDATE) rv=OV_DONE input_fmt:%s "
                               "stream:%d\n",
                               o->pp_out.output_fmt, i);
                } else {
                    PLOG_ERROR("handle_play_state: output(NULL_UPDATE) input_fmt:%s stream:%d "
                               "rv:%d!\n",
                               o->pp_out.output_fmt, i, a);
                    rv = a;
                }
                continue;
            }
            if (r != OV_OK) {
                rv = r;
                break;
            }
            uint8_t info = 0;
            r = entry_header(player, &e, i, &info, &ts, &mdata);
            if (r != OV_OK) {
                rv = r;
                break;
            }
            data = e.data;
            length = e.size;
            type = input_type_of(info, i);
        } else if (status == OV_WOULDBLOCK) {
            type = OV_INPUT_NULL_UPDATE;
            held = player->held[i];
        } else {
            rv = status;
            break;
        }
        int a = input(instance, data, length, ts, mdata, type);
        if (status == OV_WOULDBLOCK && !held && (a == OV_OK || a == OV_DONE)) {
            // Would-block came from a NULL update of a dry stream: the input holds no entry,
            // and the one now at the front has never been offered, so nothing is released.
            player->status[i] = OV_OK;
            if (a == OV_OK)
                all_done = 0;
        } else if (a == OV_OK || a == OV_DONE) {
            int r = zel_buffer_rfe(player->buf, i);
            if (!ZEL_ASSERT(!r))
                PLOG_ERROR("ovplayer: zel_buffer_rfe(), rv:%d stream:%d entries:%d\n", r, i,
                           zel_buffer_entry_count(player->buf, i));
            *idle = 0;
            player->status[i] = r;
            player->held[i] = 0;
            all_done = 0;
        } else if (a == OV_BUFFER_FULL || a == OV_WOULDBLOCK) {
            // An input that still holds its entry keeps it until it says it is finished:
            // offering it again as new data would hand over the same bytes twice.
            player->status[i] = held ? OV_WOULDBLOCK : a;
            if (status != OV_WOULDBLOCK) // an entry was offered
                player->held[i] = a == OV_WOULDBLOCK ? 1 : 0;
            all_done = 0;
        } else {
            PLOG_ERROR("handle_play_state: output() input_fmt:%s stream:%d rv:%d!\n",
                       o->pp_out.output_fmt, i, a);
            PLOG_DEBUG("handle_play_state: entry_count:%d\n",
                       zel_buffer_entry_count(player->buf, i));
            rv = a;
        }
    }
    if (rv == OV_OK && all_done) {
        PLOG_DEBUG("orvana_player: all streams returned OV_DONE\n");
        return OV_DONE;
    }
    if (null_update_sent) {
        *idle = 1;
        if (underrun)
            rv = OV_BUFFER_EMPTY;
    }
    return rv;
}

// Finds the live instance whose id ("name[%p]") is given. OV_NO_PLUGIN for a malformed id
// or one that names no live instance.
int find_instance(ovplayer* player, const char* id, actv_node** found)
{
    const char* open = strchr(id, '[');
    const char* close = open ? strchr(open + 1, ']') : nullptr;
    if (!open || !close || close == open + 1) {
        PLOG_ERROR("ovplayer: invalid plugin name:%s\n", id);
        return OV_NO_PLUGIN;
    }
    size_t addr_len = static_cast<size_t>(close - open - 1);
    for (ov_stream_node* sn = player->active.head; sn; sn = sn->next) {
        for (actv_node* n = sn->plugins.head; n; n = n->next) {
            const char* name = n->plug->name ? n->plug->name : "";
            if (strncmp(id, name, strlen(name)) != 0)
                continue;
            char addr[64];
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

struct inputs_answer {
    const actv_node* target;
    int matches;
    int total;       // sum of (format length + 1)
    char* value;     // NULL when only measuring
    int room;        // bytes left in value, terminator included
    int written;
    bool cut;
};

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
                if (a->room > 1)
                    n = util_snprintf(a->value + a->written, a->room, "%s%s", sep,
                                      o->pp_out.output_fmt);
                if (n < need)
                    a->cut = true;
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
    if (strchr(id, '&')) {
        PLOG_ERROR("ovplayer_get_param: name:%s, contains multiple plugins\n", id);
        return OV_INVALID_PARAMS;
    }
    if (!ASSERT_AS(size, "value_size"))
        return OV_INVALID_PARAMS;
    actv_node* target = nullptr;
    int rv = find_instance(player, id, &target);
    if (rv != OV_OK)
        return rv;
    inputs_answer a = {};
    a.target = target;
    if (value) {
        if (*size < 1)
            return OV_INVALID_PARAMS;
        a.value = static_cast<char*>(value);
        a.room = *size;
        a.value[0] = '\0';
    }
    collect_inputs(&player->outputs, &a, 0);
    if (!a.matches) {
        PLOG_ERROR("ovplayer_get_param: plugin:%s not found in output list\n", id);
        return OV_NO_PLUGIN;
    }
    if (!value) {
        *size = a.total - 1;
        return OV_OK;
    }
    *size = a.written;
    return a.cut ? OV_BUFFER_FULL : OV_OK;
}

} // namespace

// ---- registry ----

int validate_player_plugin(const ov_player_plugin* pp)
{
    if (!pp || !pp->name || !pp->pclass || !pp->open || !pp->close || !pp->query ||
        !pp->set_output || !pp->set_param || !pp->input || pp->n_inputs < 1)
        return OV_INVALID_PARAMS;
    return OV_OK;
}

ov_player_plugin* copy_player_plugin(const ov_player_plugin* pp)
{
    if (!ZEL_ASSERT(pp))
        return nullptr;
    auto* c = static_cast<ov_player_plugin*>(zel_calloc(1, sizeof(ov_player_plugin)));
    if (!c) {
        PLOG_ERROR("ovplayer: error allocating space for player plugin, %d bytes\n",
                   static_cast<int>(sizeof(ov_player_plugin)));
        return nullptr;
    }
    *c = *pp;
    c->name = zel_strdup(pp->name);
    c->pclass = zel_strdup(pp->pclass);
    uint64_t input_bytes = static_cast<uint64_t>(pp->n_inputs) * sizeof(ov_input_fn);
    ov_input_fn* inputs = nullptr;
    if (pp->input && input_bytes > 0 && input_bytes <= 0xffffffffu) {
        inputs = static_cast<ov_input_fn*>(zel_malloc(static_cast<uint32_t>(input_bytes)));
        if (inputs)
            memcpy(inputs, pp->input, static_cast<size_t>(input_bytes));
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
    if (!pp)
        return;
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
    bool new_list = false;
    if (!player_plugins) {
        player_plugins = static_cast<player_plugin_list*>(zel_calloc(1, sizeof(player_plugin_list)));
        if (!player_plugins) {
            PLOG_ERROR("ovplayer_register_plugin: could not allocate space for player plugins!\n");
            return OV_NO_MEM;
        }
        new_list = true;
    }
    auto* node = static_cast<player_plugin_node*>(zel_calloc(1, sizeof(player_plugin_node)));
    if (node)
        node->plugin = copy_player_plugin(pp);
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
    if (player_plugins->tail)
        player_plugins->tail->next = node;
    else
        player_plugins->head = node;
    player_plugins->tail = node;
    return OV_OK;
}

void ovplayer_free_plugins(void)
{
    if (!player_plugins)
        return;
    player_plugin_node* n = player_plugins->head;
    while (n) {
        player_plugin_node* next = n->next;
        free_player_plugin(n->plugin);
        zel_free(n);
        n = next;
    }
    zel_free(player_plugins);
    player_plugins = nullptr;
}

// ---- open and close ----

int ovplayer_open(ovplayer* player, const char* options, const char* data_format,
                  ov_callback cb, void* ctx)
{
    int rv = OV_OK;
    char* copy = nullptr;
    if (!player || !data_format) {
        rv = OV_INVALID_PARAMS;
    } else if (!player_plugins || !player_plugins->head) {
        PLOG_ERROR("ovplayer_open: no player plugins have been registered!\n");
        rv = OV_INVALID_PARAMS;
    } else {
        memset(player, 0, sizeof(*player));
        copy = zel_strdup(data_format);
        if (!copy || append_stream_node(player) != OV_OK) {
            PLOG_ERROR("ovplayer_open: error allocating space for data format and plugins, %d "
                       "bytes total\n",
                       static_cast<int>(strlen(data_format) + 1 + sizeof(ov_stream_node)));
            rv = OV_NO_MEM;
        } else {
            player->cb = cb;
            player->ctx = ctx;
            player->options = options;
            rv = build_plugin_list(player, copy, &player->outputs, 0);
            if (rv != OV_OK)
                PLOG_ERROR("ovplayer_open: the players could not be built for the streams (%d)\n", rv);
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
        const int more = player->setup_refused - 3;
        char rest[32] = "";
        if (more > 0)
            snprintf(rest, sizeof rest, " and %d more", more);
        if (null_nodes == nodes) {
            rv = OV_NO_PLUGIN;
            snprintf(text, sizeof text, "No streams could be setup (OV_NO_PLUGIN)%s%s%s",
                     player->setup_notes[0] ? ": " : "", player->setup_notes, rest);
            if (cb)
                cb(ctx, INFO_CB, OV_NO_PLUGIN, CB_ERROR, text);
        } else if (null_nodes > 0) {
            snprintf(text, sizeof text, "Not all streams could be setup%s%s%s", player->setup_notes[0] ? ": " : "",
                     player->setup_notes, rest);
            if (cb)
                cb(ctx, INFO_CB, 0, CB_ERROR, text);
        }
        player->curr_state = OVIS_STOP;
        player->requested = OVIS_STOP;
    }
    zel_free(copy);
    if (rv == OV_OK) {
        if (cb)
            cb(ctx, OPEN_CB, 0, 0, nullptr);
        return OV_OK;
    }
    ovplayer_close(player);
    if (cb)
        cb(ctx, OPEN_CB, rv, 0, nullptr);
    return rv;
}

void ovplayer_close(ovplayer* player)
{
    if (!player)
        return;
    ov_callback cb = player->cb;
    void* ctx = player->ctx;
    free_output_list(&player->outputs);
    ov_stream_node* sn = player->active.head;
    while (sn) {
        ov_stream_node* next_sn = sn->next;
        actv_node* n = sn->plugins.head;
        while (n) {
            actv_node* next = n->next;
            if (n->plug->close)
                n->plug->close(n->instance);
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
    if (cb)
        cb(ctx, CLOSE_CB, 0, 0, nullptr);
}

// ---- update, state and buffer ----

int ovplayer_update(ovplayer* player, uint8_t* idle)
{
    if (!ZEL_ASSERT(player) || !idle)
        return OV_INVALID_PARAMS;
    *idle = 0;
    if (player->curr_state != player->requested) {
        int rv = change_state(player);
        if (rv != OV_OK)
            return rv;
    }
    switch (player->curr_state) {
    case OVIS_STOP:
        *idle = 1;
        return OV_OK;
    case OVIS_PLAY:
    case OVIS_FF:
    case OVIS_RW:
        return handle_play_state(player, idle);
    case OVIS_PAUSE:
        *idle = 1;
        return send_pause_ticks(player);
    default:
        ZEL_ASSERT(0);
        return OV_INVALID_PARAMS;
    }
}

void ovplayer_set_state(ovplayer* player, int state)
{
    if (ZEL_ASSERT(player))
        player->requested = state;
}

int ovplayer_get_state(ovplayer* player)
{
    if (!ZEL_ASSERT(player))
        return OVIS_STOP;
    return player->curr_state;
}

int ovplayer_has_buf(ovplayer* player)
{
    return player && player->buf ? 1 : 0;
}

int ovplayer_set_buf(ovplayer* player, zel_buffer* zel_buf)
{
    if (!ZEL_ASSERT(player) || !ZEL_ASSERT(zel_buf))
        return OV_INVALID_PARAMS;
    if (player->buf)
        return OV_INVALID_PARAMS;
    int rv = zel_buffer_attach(zel_buf);
    if (rv != OV_OK) {
        PLOG_ERROR("ovplayer_set_buf: error attaching to zel_buffer handle, rv:%d\n", rv);
        return rv;
    }
    player->buf = zel_buf;
    player->num_bufs = zel_buffer_num_buffers(zel_buf);
    ZEL_ASSERT(player->num_bufs > 0);
    uint32_t n = player->num_bufs > 0 ? static_cast<uint32_t>(player->num_bufs) : 1;
    player->status = static_cast<int32_t*>(zel_calloc(n, sizeof(int32_t)));
    player->held = static_cast<uint8_t*>(zel_calloc(n, 1));
    if (!player->status || !player->held)
        return OV_NO_MEM;
    return OV_OK;
}

int ovplayer_clear_data(ovplayer* player, int unused)
{
    if (!ZEL_ASSERT(player))
        return OV_INVALID_PARAMS;
    PLOG_DEBUG("ovplayer_clear_data: curr_state:%d\n", player->curr_state);
    if (!ZEL_ASSERT(player->curr_state == OVIS_PAUSE || player->curr_state == OVIS_STOP))
        return OV_INVALID_PARAMS;
    PLOG_DEBUG("ovplayer: clearing all data\n");
    // A stream's status is reset only once its chain has let go of what it holds: an
    // entry that an input still holds must not be offered again nor released under it,
    // so it stays held when the holding instance has no clear_data.
    int i = 0;
    ov_output_node* o = player->outputs.head;
    for (ov_stream_node* sn = player->active.head; sn; sn = sn->next, i++) {
        for (actv_node* n = sn->plugins.head; n; n = n->next) {
            if (!n->plug->clear_data)
                continue;
            int rv = n->plug->clear_data(n->instance);
            if (rv != OV_OK) {
                PLOG_ERROR("ovplayer_clear_data: error clearing plugin data, rv:%d\n", rv);
                return rv;
            }
        }
        // The holder is stream i's first instance, created for this stream or an earlier
        // one: cleared by now either way.
        bool holder_cleared = o && o->owner && o->owner->plug->clear_data;
        if (player->status && player->held && i < player->num_bufs &&
            (holder_cleared || !player->held[i])) {
            player->status[i] = OV_OK;
            player->held[i] = 0;
        }
        o = o ? o->next : nullptr;
    }
    if (player->status && player->held) {
        for (; i < player->num_bufs; i++) {
            player->status[i] = OV_OK;
            player->held[i] = 0;
        }
    }
    return OV_OK;
}

void ovplayer_set_loglevel(int level)
{
    player_loglevel = level;
}

// ---- lists and parameters ----

int ovplayer_list(ovplayer* player, int type, char** out)
{
    if (!ZEL_ASSERT(player) || !ASSERT_AS(out, "list"))
        return OV_INVALID_PARAMS;
    const char* filter = nullptr;
    switch (type) {
    case PLUGIN_LIST:
        break;
    case OUTPUT_LIST:
        ZEL_ASSERT(type != OUTPUT_LIST);
        return OV_INVALID_PARAMS;
    case RENDERER_LIST:
        filter = "renderer";
        break;
    case DECODER_LIST:
        filter = "decoder";
        break;
    default:
        ZEL_ASSERT(0);
        PLOG_ERROR("ovplayer: unrecognized list request: %d\n", type);
        return OV_INVALID_PARAMS;
    }
    // Measured first, then written into a block of that length.
    char* text = nullptr;
    int length = 0;
    for (int pass = 0; pass < 2; pass++) {
        int at = 0;
        for (ov_stream_node* sn = player->active.head; sn; sn = sn->next) {
            for (actv_node* n = sn->plugins.head; n; n = n->next) {
                const char* pclass = n->plug->pclass ? n->plug->pclass : "";
                if (filter && !strstr(pclass, filter))
                    continue;
                char* dst = text ? text + at : nullptr;
                int room = text ? length + 1 - at : 0x7fffffff;
                if (filter)
                    at += util_snprintf(dst, room, "%s[%p]&", n->plug->name, n->instance);
                else
                    at += util_snprintf(dst, room, "%s[%p],cl=%s&", n->plug->name, n->instance,
                                        pclass);
            }
        }
        if (pass == 1)
            break;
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

int ovplayer_get_param(ovplayer* player, const char* id, const char* param, void* value,
                       int* size)
{
    if (!ZEL_ASSERT(player) || !ASSERT_AS(id, "name") || !ZEL_ASSERT(param))
        return OV_INVALID_PARAMS;
    if (strcmp(param, "inputs") == 0)
        return get_inputs(player, id, value, size);
    actv_node* n = nullptr;
    int rv = find_instance(player, id, &n);
    if (rv != OV_OK)
        return rv;
    if (!n->plug->get_param) {
        PLOG_ERROR("ovplayer_get_param: get_param not set for plugin:%s\n", id);
        return OV_INVALID_PARAMS;
    }
    return n->plug->get_param(n->instance, param, value, size);
}

int ovplayer_set_param(ovplayer* player, const char* id, const char* param, const void* value,
                       int size)
{
    if (!ZEL_ASSERT(player) || !ZEL_ASSERT(param))
        return OV_INVALID_PARAMS;
    if (id) {
        actv_node* n = nullptr;
        int rv = find_instance(player, id, &n);
        if (rv != OV_OK)
            return rv;
        if (!n->plug->set_param) {
            PLOG_ERROR("ovplayer_set_param: set_param not set for plugin:%s\n", id);
            return OV_INVALID_PARAMS;
        }
        return n->plug->set_param(n->instance, param, value, size);
    }
    if (strcmp(param, "loglevel") != 0)
        return OV_INVALID_PARAMS;
    for (ov_stream_node* sn = player->active.head; sn; sn = sn->next) {
        for (actv_node* n = sn->plugins.head; n; n = n->next) {
            if (!n->plug->set_param)
                continue;
            int rv = n->plug->set_param(n->instance, param, value, size);
            if (rv != OV_OK)
                return rv;
        }
    }
    return OV_OK;
}
