// The Speex audio decoder: libspeex behind the audio decoder interface for the wave format
// tag 0xA109. The player registers it at start-up and unregisters it at shut-down; a source
// for the tag then opens a libspeex decoder from the Speex header in the format's extra
// bytes, decodes each input block (a run of block-align-sized packets) whole into a PCM
// buffer of its own, and hands the PCM out in pieces of whatever size the caller asks for.
//
// libspeex writes its warnings about corrupt packets to the standard error stream; while the
// adapter calls into it those texts go to the log instead, at the adapter's level.
#pragma once

#include <atomic>
#include <cstdint>

#include <speex/speex.h>
#include <speex/speex_stereo.h>

#include "decoder_framework/dxa_interface.h"

#define WAVE_FORMAT_SPEEX 0xA109u

// The adapter's own results, beside the DXA codes.
enum : int {
    SPEEXDXA_ERR_NO_STATE = -9, // no private record
    SPEEXDXA_ERR_FORMAT = -10,  // header missing or refused, block align 0, channels not 1 or 2
    SPEEXDXA_ERR_CORRUPT = -99, // libspeex found the stream corrupt
};

// The extra bytes: 2 skipped bytes, then the 80-byte Speex header.
#define SPEEXDXA_EXTRA_SKIP 2
#define SPEEXDXA_HEADER_SIZE 80
#define SPEEXDXA_PCM_BYTES 131072

// One source's record, zero-filled at creation.
struct SpeexDxaState {
    int16_t pcm[SPEEXDXA_PCM_BYTES / 2]; // interleaved left, right for two channels
    void* decoder;
    SpeexBits bits;
    SpeexStereoState stereo;
    uint16_t channels;
    uint16_t block_align;
    uint32_t bytes_buffered; // decoded and not yet delivered
    int32_t frame_size;      // samples per channel of one frame
};

// Gates the adapter's log lines (ZELLOG_ levels); any thread may change it.
extern std::atomic<int> speexdxa_loglevel;

int speexdxa_register(void);
int speexdxa_unregister(void);

void* speexdxa_create(XSource* source, uint32_t tag);
int speexdxa_open(XSource* source);
int speexdxa_close(XSource* source);
int speexdxa_free(XSource* source);
// Both the reset (every new input block) and the flush: drops the buffered PCM.
int speexdxa_reset(XSource* source);
int speexdxa_decompress(XSource* source, int16_t* out, int16_t* out2, uint32_t frames,
                        uint32_t* got);

// Parses an 80-byte header and makes a decoder for it, or NULL. *rate is the format's rate
// in (0: take the header's) and the rate set on the decoder out; *channels is the format's
// channel count (2 installs the in-band stereo handler with *stereo as its state).
void* speexdxa_process_header(const uint8_t* packet, int size, int enhancement, int* frame_size,
                              int* rate, int* channels, SpeexStereoState* stereo);
