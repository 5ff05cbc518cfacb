// Exposes the installed system audio codecs through the audio decoder interface: one
// registry entry per format tag (PCM excepted) of every enabled codec driver. An instance
// converts each block to 16-bit PCM of the same channels and rate and hands it out in the
// pieces the player asks for. Diagnostics go to the standard error stream.
#pragma once

#include <cstdint>

#include "decoder_framework/dxa_interface.h"

// Player thread, at its start and end: 0, -99 when the driver walk fails, or the
// registry error that stopped it (a tag already registered, or not registered when
// unregistering, is no error).
int acmdxa_register_all();
int acmdxa_unregister_all();

// The registry entry's create function.
void* acmdxa_create(XSource* source, uint32_t tag);
