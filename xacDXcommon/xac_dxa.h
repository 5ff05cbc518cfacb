// The xac decoder behind the audio decoder interface: xacdxa_register adds the wave format
// tags 0x500 (one frame per input block) and 0x501 (length-prefixed frames per block) to the
// audio decoder registry; the framework then creates one record per XSource, opens a codec
// decoder from the source's WAVE format and its 16 extra bytes, and every new block is
// decoded whole into the record's 1 MiB PCM buffer and handed out in pieces of the size each
// decompress call asks for. The player set-up registers it and unregisters it at the end.
#pragma once

#include <atomic>
#include <cstdint>

#include "xacDXcommon/xacDX.h"

struct XSource;

enum : uint16_t {
    WAVE_FORMAT_XAC = 0x500,
    WAVE_FORMAT_XAC_MULTI = 0x501,
};

// Results of the adapter beside the framework's own.
enum : int {
    XACDXA_ERR_NO_RECORD = -9,  // the source has no private record
    XACDXA_ERR_DECODER = -10,   // library set-up or decoder creation failed
    XACDXA_ERR_TOO_LARGE = -12, // a block's PCM cannot fit the PCM buffer
    XACDXA_ERR_BAD_INPUT = -99, // extra bytes not 16, or a bad block
};

enum { XACDXA_PCM_BYTES = 1048576, XACDXA_EXTRA_BYTES = 16 };

struct XacWaveExtra {
    uint16_t samplesPerFrame;
    uint16_t framesPerBlock; // 0x501 only
    uint32_t version;
    uint32_t parameter2;
    uint32_t flags;
};

struct XacDxaState {
    int16_t pcm[XACDXA_PCM_BYTES / 2];
    XacDXDecoder* decoder;
    XacDXError error;
    const uint8_t* readPtr;
    uint16_t tag;
    uint32_t bytesBuffered;
    XacWaveExtra extra;
    int32_t libraryRef;
};

// Level of the adapter's log lines (bad blocks and refused formats); ZELLOG_ERROR at start.
extern std::atomic<int> xacdxa_loglevel;

int xacdxa_register(void);
int xacdxa_unregister(void);
void* xacdxa_create(XSource* source, uint32_t tag);
int xacdxa_open(XSource* source);
int xacdxa_close(XSource* source);
int xacdxa_free(XSource* source);
int xacdxa_reset(XSource* source);
int xacdxa_decompress(XSource* source, int16_t* out, int16_t* out2, uint32_t frames, uint32_t* got);
