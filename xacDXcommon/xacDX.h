// Records shared by the xac decoder's stages: the error record, the creation parameters,
// the window types, the band layouts, the bit reader and the decoder instance.
#pragma once

#include <cstdint>

// Error codes of the xac codec; 0 is no error.
enum {
    XACDX_ERR_VERSION = 1,
    XACDX_ERR_CHANNELS = 4,
    XACDX_ERR_BAD_BLOCK = 5,
    XACDX_ERR_NO_MEMORY = 7,
};

struct XacDXError {
    int32_t code;
    const char* message;
    // Non-zero when message was allocated; every message of this codec is a constant.
    int32_t owned;
};

void xacDXclearError(XacDXError* err);
// Sets code and its constant message (an unknown code keeps an empty text).
void xacDXsetError(XacDXError* err, int32_t code);
// The constant text of a code, or "" for a code the codec does not use.
const char* xacDXerrorText(int32_t code);

struct XacDXParams {
    uint32_t version;    // must be 0
    uint32_t flags;      // bit 0: section lengths coded as they are (set) or minus one (clear)
    uint32_t parameter2; // carried, never read
    uint32_t sampleRate; // Hz
    uint32_t channels;   // 1 or 2
};

enum XacWindowType {
    XAC_WIN_LONG = 0,
    XAC_WIN_START = 1,
    XAC_WIN_STOP = 2,
    XAC_WIN_SHORT = 3,
    XAC_WIN_W11 = 4,
    XAC_WIN_W10 = 5,
    XAC_WIN_W01 = 6,
    XAC_WIN_W00 = 7,
};

enum {
    XAC_FRAME_SAMPLES = 1024,
    XAC_WINDOW_TYPES = 8,
    XAC_MAX_WINDOWS = 8,
    XAC_MAX_WINDOW_BANDS = 88, // the wavelet layout of the low rate class
    XAC_MAX_BANDS = 112,       // eight short windows of 14 bands
};

struct XacBandLayout {
    int32_t coefsPerWindow;
    int32_t windows;
    int32_t bandsPerWindow;
    int32_t totalBands;
    int32_t sectionBits;
    uint16_t windowEnds[XAC_MAX_WINDOW_BANDS]; // band ends of one window
    uint16_t bandEnds[XAC_MAX_BANDS];          // band ends over all windows
};

// Bits are taken most significant first; the next bit is bit (count - 1) of word.
struct XacDXBitReader {
    const uint8_t* data; // first byte of the frame
    uint32_t pos;        // next byte to take, may run past end (those bytes read as 0)
    uint32_t end;        // bytes of the frame's data
    uint32_t word;
    int32_t count; // bits of word not yet read
    // Zero bytes the Huffman look-ahead supplied at the end without moving pos. Codes may
    // end in them: only the bytes taken count against the frame's length.
    uint32_t pad;
};

struct XacDXDecoder;
struct XacDXCodecTable {
    uint32_t size; // bytes of the codec's own part behind the common part
    void (*close)(XacDXDecoder* dec);
    int32_t (*decodeFrame)(XacDXDecoder* dec, XacDXError* err, int16_t* out, const uint8_t* in,
                           uint32_t inLen, int32_t strict);
    XacDXDecoder* (*create)(XacDXError* err, const XacDXParams* params);
    int32_t (*init)(XacDXError* err);
    void (*term)(void);
};

// The common part of a decoder; the codec's part follows it in the same block.
struct alignas(16) XacDXDecoder {
    XacDXBitReader bits;
    XacDXParams params;
    int32_t mono;
    int32_t monomode;
    int32_t sectionAdjust; // added to every coded section length
    const XacBandLayout* layouts[XAC_WINDOW_TYPES];
    // Fields of the frame last read.
    int32_t windowType;
    int32_t groups;
    uint8_t groupEnds[XAC_MAX_WINDOWS];
    int32_t msPresent;
    uint8_t msFlags[XAC_MAX_BANDS]; // group g, band j at g x bands per window + j
    int32_t enh_flag;
    const XacDXCodecTable* codec;
};

inline void* xacDXcodecPart(XacDXDecoder* dec)
{
    return dec + 1;
}
