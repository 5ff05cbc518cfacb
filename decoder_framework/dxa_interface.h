// The audio decoder interface: a process-wide registry of audio decoders keyed by wave
// format tag, decoder instances (XSource) that a player creates per stream, and the PCM
// destinations (AudioDst) they decode into. Output of a block that does not fit stays in the
// decoder until the next decode call. The framework holds no lock and prints nothing.
#pragma once

#include <cstdint>

// Result codes: a set of their own, apart from the DXV codes and the core's codes.
// Decoders add negative codes of their own, which pass through unchanged.
enum : int {
    DXA_OK = 0,                  // the current input block is used up, its output delivered
    DXA_MORE_OUTPUT = 1,         // output of the current block remains; give no new input yet
    DXA_ERR_INVALID = -1,        // source not valid; no decompress callback
    DXA_ERR_NULL = -2,           // NULL source
    DXA_ERR_FORMAT = -3,         // channel count 0, or input before any format was stored
    DXA_ERR_NULL_ARG = -4,       // NULL destination
    DXA_ERR_NOT_REGISTERED = -5, // registry empty, or no decoder for the tag
    DXA_ERR_DUPLICATE = -6,      // tag already registered
    DXA_ERR_NO_MEMORY = -7,      // allocation failed, or the decoder's create gave NULL
    DXA_ERR_NO_CALLBACK = -8,    // open/close missing; input of length 0; NULL out pointer
};

// Stored as the first field of every XSource; nothing checks it.
#define DXA_INTERFACE_VERSION 0x06000001u

struct XSource;

typedef void* (*DxaCreateFn)(XSource* source, uint32_t tag);
// Writes at most frames interleaved 16-bit sample frames at out, the count in *got.
// out2 is the second channel of a two-channel destination; no decoder writes it.
typedef int (*DxaDecompressFn)(XSource* source, int16_t* out, int16_t* out2, uint32_t frames,
                               uint32_t* got);
typedef int (*DxaFreeFn)(XSource* source);
typedef int (*DxaResetFn)(XSource* source);
typedef int (*DxaOpenFn)(XSource* source);
typedef int (*DxaCloseFn)(XSource* source);
typedef int (*DxaFlushFn)(XSource* source);

// Registry node; the list is kept in registration order, which is search order.
struct DxaDecoderEntry {
    uint32_t tag;
    DxaCreateFn create;
    DxaDecoderEntry* next;
};

enum : uint32_t {
    DXA_XSOURCE_VALID = 0x01,
    DXA_XSOURCE_STARTED = 0x08,
};

// The framework's part of an instance, zero-filled at creation. The extra format bytes
// are not copied: the caller keeps them alive as long as the source.
struct XSourceState {
    uint32_t flags;
    const uint8_t* data; // current input block
    uint32_t length;
    uint16_t tag;
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec;
    uint16_t block_align;
    uint16_t bits_per_sample;
    uint16_t extra_size;
    const uint8_t* extra;
    DxaDecompressFn decompress;
    DxaFreeFn free;
    DxaResetFn reset;
    DxaOpenFn open;
    DxaCloseFn close;
    DxaFlushFn flush;
};

struct XSource {
    uint32_t version;
    XSourceState* state;
    void* priv; // what the decoder's create returned
};

// A PCM destination of size sample frames of channels 16-bit samples. position is a
// running count of frames; the write index is position modulo size.
struct AudioDst {
    int16_t* buffer;
    int16_t* buffer2;
    int32_t size;
    int32_t position;
    int32_t bits;
    int32_t channels;
    int32_t samples_per_sec;
};

// Registry.
int ZelDxa_RegisterDecoder(DxaCreateFn create, uint32_t tag);
int ZelDxa_UnregisterDecoder(uint32_t tag);
int ZelDxa_QueryFormat(uint32_t tag);

// Sources (players).
int ZelDxa_CreateXSource(XSource** out, uint32_t tag);
int ZelDxa_StartXSource(XSource* source, uint16_t channels, uint32_t samples_per_sec,
                        uint32_t avg_bytes_per_sec, uint16_t block_align, uint16_t bits_per_sample,
                        const uint8_t* extra, uint16_t extra_size);
int ZelDxa_StopXSource(XSource* source);
// Makes data the current input block and resets the decoder.
int ZelDxa_AlterXSource(XSource* source, const uint8_t* data, uint32_t length);
int ZelDxa_ResetXSource(XSource* source);
int ZelDxa_FlushXSource(XSource* source);
// Decodes up to frames sample frames into the destination at its position, never past the
// end of its buffer; *done gets the frames written.
int ZelDxa_dxS(XSource* source, AudioDst* dst, uint32_t frames, uint32_t* done);
int ZelDxa_DestroyXSource(XSource* source);

// Decoder side.
int ZelDxa_GetXSourceFormat(XSource* source, uint16_t* channels, uint32_t* samples_per_sec,
                            uint32_t* avg_bytes_per_sec, uint16_t* block_align,
                            uint16_t* bits_per_sample, const uint8_t** extra, uint16_t* extra_size);
int ZelDxa_GetXSourceInputLength(XSource* source, uint32_t* out);
int ZelDxa_GetXSourceInputData(XSource* source, const uint8_t** out);
void* ZelDxa_GetXSourcePrivate(XSource* source);
int ZelDxa_SetDecompressCallback(XSource* source, DxaDecompressFn fn);
int ZelDxa_SetFreeCallback(XSource* source, DxaFreeFn fn);
int ZelDxa_SetResetCallback(XSource* source, DxaResetFn fn);
int ZelDxa_SetOpenCallback(XSource* source, DxaOpenFn fn);
int ZelDxa_SetCloseCallback(XSource* source, DxaCloseFn fn);
int ZelDxa_SetFlushCallback(XSource* source, DxaFlushFn fn);

// Destinations.
int ZelDxa_CreateAudioDst(AudioDst** out, int16_t* buffer, int16_t* buffer2, int32_t size,
                          int32_t bits, int32_t channels, int32_t samples_per_sec);
// A NULL buffer and values that are not positive keep their fields; the position becomes 0.
int ZelDxa_AlterAudioDst(AudioDst* dst, int16_t* buffer, int16_t* buffer2, int32_t size,
                         int32_t bits, int32_t channels, int32_t samples_per_sec);
int ZelDxa_GetAudioDst(AudioDst* dst, int16_t** buffer, int16_t** buffer2, int32_t* size,
                       int32_t* bits, int32_t* channels, int32_t* samples_per_sec,
                       int32_t* position);
int ZelDxa_SetAudioDstPosition(AudioDst* dst, int32_t position);
int ZelDxa_DestroyAudioDst(AudioDst* dst);
