// Exposes the installed system video decompressors through the video decoder interface:
// one registry entry per installed decompressor's handler code, and on demand one for a
// stream FourCC that some installed decompressor accepts. Prints nothing.
#pragma once

#include <cstdint>

#include "decoder_framework/dxv_interface.h"

// Player thread, at its start and end. A FourCC that is already registered is no error.
int vfwdxv_register_all();
int vfwdxv_unregister_all();

// For a stream FourCC that no registered decoder serves: 0 when the adapter is registered
// for it, DXV_ERR_UNSUPPORTED when no installed decompressor accepts the format.
int vfwdxv_register_fourcc(const DxvInputFormat* format);

// The registry entry's functions.
void* vfwdxv_create(XImage* image);
int vfwdxv_query_outputs(const DxvInputFormat* format, uint32_t* list, uint32_t* size);
