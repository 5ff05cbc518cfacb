// The NULL renderer: takes a stream nothing else takes and discards its entries, so that a
// stream without a renderer does not hold the others back.
#include "orvana/orvana_player.h"

#include <cstring>

#include "orvana/orvana_player_internal.h"
#include "zel_util/zel_mem.h"

using namespace orvana_player_internal;

namespace orvana_player_internal {

namespace {

int null_renderer_open(const char* format, const char* options, void** instance)
{
    if (!instance) return OV_INVALID_PARAMS;
    // The instance is a single byte, the end-of-stream flag. It is stored through the caller's
    // pointer even when the allocation fails, so the caller then finds NULL there.
    auto* eof = static_cast<uint8_t*>(zel_malloc(1));
    *instance = eof;
    if (!eof) return OV_NO_MEM;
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
    if (!eof) return OV_OK;
    switch (type) {
    case OV_INPUT_DATA:
    case OV_INPUT_PAUSED:
    case OV_INPUT_DISCONTINUITY:
    case OV_INPUT_TIMESTAMP: *eof = 0; return OV_OK;
    case OV_INPUT_EOF: *eof = 1; return OV_OK;
    // OV_INPUT_EOF only sets the flag; the next null update turns it into OV_DONE. Later data, a
    // pause tick, a discontinuity or a timestamp clears it, and the stream counts as running
    // again.
    case OV_INPUT_NULL_UPDATE: return *eof ? OV_DONE : OV_OK;
    default: return OV_ERROR;
    }
}

} // namespace

const ov_input_fn null_renderer_inputs[1] = {null_renderer_input};

// Without a query slot reuse_instance passes over it, so each stream nothing takes gets an
// instance and flag of its own.
const ov_player_plugin null_renderer = {
    .name = OVPLAYER_NULL_RENDERER_NAME,
    .pclass = "undefined",
    .open = null_renderer_open,
    .close = null_renderer_close,
    .query = nullptr,
    .clear_data = nullptr,
    .input = null_renderer_inputs,
    .set_output = nullptr,
    .get_param = nullptr,
    .set_param = nullptr,
    .n_inputs = 1,
};

// Compares names because each instance holds a copied descriptor, whose address differs from that
// of null_renderer.
bool is_null_renderer(const actv_node* n)
{
    return n->plug && n->plug->name && strcmp(n->plug->name, OVPLAYER_NULL_RENDERER_NAME) == 0;
}

} // namespace orvana_player_internal
