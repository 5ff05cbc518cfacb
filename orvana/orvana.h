// Public calls of the playback core: open a URL on its own handle thread, move it through
// play, pause, fast forward and rewind, read and write plugin parameters, close it.
//
// Handles are opaque values, never reused within a process. A call with a handle that
// has closed (its CLOSE_CB arrived) or is closing answers OV_INVALID_PARAMS; it never
// touches freed memory, so a poller on another thread may race a handle that closes by
// itself.
#pragma once

#include "orvana/plugin_common.h"

#define ORVANA_VERSION "8.0.2.6"

// Module bits of Orvana_SetLogLevel.
#define OVLOG_CORE 0x01
#define OVLOG_UTIL 0x02
#define OVLOG_NET 0x04
#define OVLOG_SP 0x10

// URLs longer than this are refused at open.
#define ORVANA_MAX_URL_LENGTH 4096

// Opens uri with the stream plugin registered for type and the URI's scheme. Returns once
// the handle thread runs; OPEN_CB reports the open later (it may arrive before the call
// returns; *handle_out is already set then). On failure *handle_out is NULL and cb has
// received OPEN_CB and then CLOSE_CB with the result, on the calling thread.
int Orvana_Open(const char* uri, const char* type, const char* options, ov_callback cb, void* ctx,
                int loglevel, int modules, void** handle_out);

// Asks the handle to stop and end; CLOSE_CB reports the end. A second call answers
// OV_INVALID_PARAMS.
int Orvana_Close(void* handle);

int Orvana_SetLogLevel(void* handle, int level, int modules);

// state: OVIS_PLAY, OVIS_PAUSE, OVIS_FF or OVIS_RW; data is required.
int OrvanaSetPlayerState(void* handle, int state, const ov_state_data* data);

// type: 0 every instance with its class, 2 renderers, 3 decoders (1 is refused).
// *out is allocated with zel_malloc; the caller frees it.
int Orvana_GetPPList(void* handle, int type, char** out);
int Orvana_GetPPParam(void* handle, const char* id, const char* param, void* value, int* size);
int Orvana_SetPPParam(void* handle, const char* id, const char* param, const void* value, int size);
int Orvana_GetSPParam(void* handle, const char* param, void* value, int* size);
int Orvana_SetSPParam(void* handle, const char* param, const void* value, int size);

// A handle thread still returns after reporting CLOSE_CB. Waits (at most ms) until every
// handle thread has returned, so that a process can end or unload cleanly; 0, or
// OV_TIMEDOUT. Never call it from a callback.
int Orvana_WaitHandleThreads(unsigned ms);
// The same for the thread of one handle (its id as Orvana_Open gave it, also after the
// handle has closed): 0 once it has returned or when no such thread is known, else
// OV_TIMEDOUT.
int Orvana_WaitHandleThread(void* handle, unsigned ms);
