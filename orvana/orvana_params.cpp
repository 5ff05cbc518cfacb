// Plugin lists and parameters through a handle, on the caller's thread under the handle
// mutex.
#include <cstring>

#include "orvana/orvana_handle_table.h"
#include "orvana/orvana_log.h"
#include "orvana/orvana_state.h"

namespace {
// orvana_with_handle passes a single void* to its function, so each public call packs its
// arguments into one of these structs on its own stack.
struct list_args {
    int type;
    char** out;
};
// Shared by reading and writing: a get fills value and size, a set fills cvalue and csize, and the
// unused pair stays null or 0. This keeps the caller's const input const.
struct pp_args {
    const char* id;
    const char* param;
    void* value;
    const void* cvalue;
    int* size;
    int csize;
};
struct sp_args {
    const char* param;
    void* value;
    const void* cvalue;
    int* size;
    int csize;
};
} // namespace

// Runs under the handle mutex, as do the other static functions here, so player_open cannot change
// between the test and the call if its writers hold that mutex too.
static int get_pp_list(ovstate* h, void* arg)
{
    const list_args* a = static_cast<const list_args*>(arg);
    if (!h->player_open) return OV_INVALID_PARAMS;
    return ovplayer_list(&h->player, a->type, a->out);
}

int Orvana_GetPPList(void* handle, int type, char** out)
{
    if (!out) return OV_INVALID_PARAMS;
    list_args a{type, out};
    return orvana_with_handle(handle, "Orvana: _GetPPList, error locking mutex\n", get_pp_list, &a);
}

static int get_pp_param(ovstate* h, void* arg)
{
    const pp_args* a = static_cast<const pp_args*>(arg);
    if (!h->player_open) return OV_INVALID_PARAMS;
    // "playtime" is answered here rather than by the plugin: the caller gets the position in the
    // stream, while the plugin would give only its rendered time.
    if (strcmp(a->param, "playtime") != 0)
        return ovplayer_get_param(&h->player, a->id, a->param, a->value, a->size);
    // The result is copied out as an int64_t, so the caller must announce exactly 8 bytes.
    if (!a->size || *a->size != 8 || !a->value) return OV_INVALID_PARAMS;
    // In the middle of a change, state, speed and rendered time may not belong together, so no
    // position is computed. A change waiting only for buffering is let through, because
    // get_play_time then uses the requested state and speed.
    if ((h->flags & OVF_CHANGE_REQUESTED) ||
        ((h->flags & OVF_CHANGE_PENDING) && !orvana_only_buffering_awaited(h)))
        return OV_RESOURCE_LOCKED;
    int64_t ms = 0;
    int rv = get_play_time(h, a->id, &ms, nullptr, nullptr);
    // Written only on success, so a failed call leaves the caller's value as it was; memcpy puts
    // no alignment demand on it.
    if (rv == OV_OK) memcpy(a->value, &ms, sizeof(ms));
    return rv;
}

int Orvana_GetPPParam(void* handle, const char* id, const char* param, void* value, int* size)
{
    if (!id || !param) return OV_INVALID_PARAMS;
    pp_args a{id, param, value, nullptr, size, 0};
    return orvana_with_handle(handle, "Orvana: _GetPPParam, error locking mutex\n", get_pp_param,
                              &a);
}

static int set_pp_param(ovstate* h, void* arg)
{
    const pp_args* a = static_cast<const pp_args*>(arg);
    if (!h->player_open) return OV_INVALID_PARAMS;
    return ovplayer_set_param(&h->player, a->id, a->param, a->cvalue, a->csize);
}

int Orvana_SetPPParam(void* handle, const char* id, const char* param, const void* value, int size)
{
    // Unlike the getter, this accepts a null id and hands it on to ovplayer_set_param.
    if (!param) return OV_INVALID_PARAMS;
    pp_args a{id, param, nullptr, value, nullptr, size};
    return orvana_with_handle(handle, "Orvana: _SetPPParam, error locking mutex\n", set_pp_param,
                              &a);
}

static int get_sp_param(ovstate* h, void* arg)
{
    const sp_args* a = static_cast<const sp_args*>(arg);
    // Must come first: the next line dereferences stream_plugin.
    if (!h->stream_open) return OV_INVALID_PARAMS;
    if (!h->stream_plugin->get_param) return OV_INVALID_PARAMS;
    return h->stream_plugin->get_param(h->stream_instance, a->param, a->value, a->size);
}

int Orvana_GetSPParam(void* handle, const char* param, void* value, int* size)
{
    if (!param) return OV_INVALID_PARAMS;
    sp_args a{param, value, nullptr, size, 0};
    return orvana_with_handle(handle, "Orvana: _GetSPParam, error locking mutex\n", get_sp_param,
                              &a);
}

static int set_sp_param(ovstate* h, void* arg)
{
    const sp_args* a = static_cast<const sp_args*>(arg);
    if (!h->stream_open) return OV_INVALID_PARAMS;
    // A stream plugin may come without set_param; the call is then refused like one with bad
    // arguments.
    if (!h->stream_plugin->set_param) return OV_INVALID_PARAMS;
    return h->stream_plugin->set_param(h->stream_instance, a->param, a->cvalue, a->csize);
}

int Orvana_SetSPParam(void* handle, const char* param, const void* value, int size)
{
    if (!param) return OV_INVALID_PARAMS;
    sp_args a{param, nullptr, value, nullptr, size};
    return orvana_with_handle(handle, "Orvana: _SetSPParam, error locking mutex\n", set_sp_param,
                              &a);
}
