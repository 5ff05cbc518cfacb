// The process-wide registries of stream plugins and player plugins. Registration copies
// the caller's descriptor with its texts; registration order is search order.
// The registries are not locked: the front end fills and frees them while no handle
// exists, and handles only read them.
#pragma once

#include "orvana/plugin_common.h"

// The core's log level (handles, state changes, stream-plugin registry); initially 3.
extern int orvana_loglevel;

// 0; OV_INVALID_PARAMS for NULL or a descriptor lacking stream_format, open, close, stop,
// play, update, get_data_format or get_output_buffers; OV_NO_MEM. Appends a copy.
int OrvanaRegisterStreamPlugin(const ov_stream_plugin* sp);
// The result of ovplayer_register_plugin (orvana/orvana_player.h).
int OrvanaRegisterPlayerPlugin(const ov_player_plugin* pp);
// Empty the registries; a later registration starts a new list.
void OrvanaFreeStreamPlugins(void);
void OrvanaFreePlayerPlugins(void);

// The first registered stream plugin with an entry of its stream_format matching the type
// and scheme (case-insensitive), or NULL. type or scheme may be NULL.
const ov_stream_plugin* find_stream_plugin(const char* type, const char* scheme);
// 1 when a stream plugin is registered.
int orvana_have_stream_plugins(void);

// 0 when every required slot is set, else OV_INVALID_PARAMS.
int validate_stream_plugin(const ov_stream_plugin* sp);
// Copies the thirteen fields and duplicates stream_format. 0 or OV_NO_MEM (dst zeroed),
// OV_INVALID_PARAMS for NULL arguments.
int copy_stream_plugin(ov_stream_plugin* dst, const ov_stream_plugin* src);
// Frees the copy's stream_format; the record itself belongs to its holder.
void free_stream_plugin(ov_stream_plugin* sp);
