// dxa_pp: the player plugin of class "decoder" that turns a compressed audio stream into
// PCM through the audio decoder interface. Each entry is decoded into one of two output
// buffers, and each buffer is handed to the next plugin of the chain; a buffer the next
// plugin refuses is kept and offered again first, which passes back pressure to the core.
#pragma once

#include <atomic>
#include <cstdint>

#include "decoder_framework/dxa_interface.h"
#include "orvana/plugin_common.h"
#include "platform/win_acm.h"

struct DxaPPBuffer {
    uint8_t* address;
    uint32_t length; // bytes of PCM it holds
};

struct DxaPP {
    XSource* source;
    AudioDst* destination;
    WAVEFORMATEX* src_wave; // followed by its cbSize extra bytes
    ov_output_list* outputs;
    char* output_format;    // the query answer
    uint8_t* output_memory; // both buffers in one block
    DxaPPBuffer buffers[2];
    uint8_t set_up;
    uint8_t pending_discontinuity;
    uint8_t end_reached;
    int32_t alter_data;   // last answer of ZelDxa_dxS: DXA_OK, DXA_MORE_OUTPUT or an error
    uint32_t frame_bytes; // bytes per output sample frame
    uint32_t spb;         // samples per block
    uint32_t buffer_size; // spb x 8
    uint32_t current_buffer;
    int32_t stored_index; // the refused buffer, -1 for none
    uint32_t framing;
    uint32_t last_length;
    uint32_t output_bytes_per_sec;
    int64_t current_ts;
    const char* pending_format; // output_format, to go with the next output after a set-up
    uint32_t block_frames;      // frames decoded from the current block so far
    uint32_t last_block_frames; // frames of the last block that decoded, the length of its silence
    uint32_t bad_blocks;        // blocks the decoder refused, each played as silence
};

extern std::atomic<int> dxa_pp_loglevel;

ov_player_plugin* dxa_pp_get_plugin(void);
// Frees a descriptor built by dxa_pp_get_plugin or av_render_get_plugin.
void dxa_pp_free_plugin(ov_player_plugin* plugin);

// The output description for a compressed audio description, or NULL; with an instance a
// complete description also stores its format. *complete: 1 with rate, byte rate and channels.
char* dxa_pp_query_format(DxaPP* instance, const char* data_format, int* complete);
int dxa_pp_setup(DxaPP* instance, const char* data_format);

int dxa_pp_open(const char* data_format, const char* options, void** instance);
int dxa_pp_close(void* instance);
char* dxa_pp_query(void* instance, const char* data_format, int* input);
int dxa_pp_clear_data(void* instance);
int dxa_pp_input(void* instance, const uint8_t* data, int length, int64_t ts, const char* mdata,
                 int type);
int dxa_pp_set_output(void* instance, ov_output_list* outputs);
int dxa_pp_set_param(void* instance, const char* name, const void* value, int size);
