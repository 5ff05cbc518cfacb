// The xac frame reader: bit reader, band layouts, and the frame syntax from window type to
// dequantised spectra.
#pragma once

#include <cstdint>

#include "xacDXcommon/xacDX.h"

// The frame's first byte fills the word, with its low four bits as the first unread ones.
void xacBitsStart(XacDXBitReader* bits, const uint8_t* frame, uint32_t length);
// Ordinary reads take a byte beyond the end as 0 and still move on, so that the frame's
// used length shows the overrun. Inline: the Huffman tree walk reads one bit per node.
inline uint32_t xacBitsNextByte(XacDXBitReader* bits)
{
    uint32_t at = bits->pos++;
    return at < bits->end ? bits->data[at] : 0u;
}

inline uint32_t xacBitsRead1(XacDXBitReader* bits)
{
    if (--bits->count < 0) {
        bits->word = xacBitsNextByte(bits);
        bits->count = 7;
    }
    return (bits->word >> bits->count) & 1u;
}

// n from 1 to 25.
inline uint32_t xacBitsRead(XacDXBitReader* bits, int32_t n)
{
    bits->count -= n;
    while (bits->count < 0) {
        bits->word = bits->word << 8 | xacBitsNextByte(bits);
        bits->count += 8;
    }
    return (bits->word >> bits->count) & ((1u << n) - 1u);
}
// Makes more than 24 bits available when fewer than need are; never takes a byte past the end.
inline void xacBitsLookAhead(XacDXBitReader* bits, int32_t need)
{
    if (bits->count >= need) return;
    while (bits->count <= 24) {
        uint32_t byte = 0;
        if (bits->pos < bits->end)
            byte = bits->data[bits->pos++];
        else
            bits->pad++;
        bits->word = bits->word << 8 | byte;
        bits->count += 8;
    }
}
// True when the reader consumed bits that lie beyond the frame's data.
bool xacBitsOverrun(const XacDXBitReader* bits);

// Static band layouts, built by hufInitTables.
extern XacBandLayout xacLayoutLong;
extern XacBandLayout xacLayoutShort;
// [rate class: 0 up to 40000 Hz, 1 above][0 w11, 1 w10, 2 w01]
extern XacBandLayout xacLayoutWave[2][3];
void buildBandLayouts(void);
void buildWaveLayouts(int32_t highRate);
void finishLayout(XacBandLayout* layout);

void setBandLayouts(XacDXDecoder* dec);

// Tables of the reader, built by readCommonInit.
enum { XAC_GAIN_SIZE = 97, XAC_POW15_SIZE = 10000 };
extern float xacGain[XAC_GAIN_SIZE];
extern float xacPow15[XAC_POW15_SIZE];
extern int32_t maxfac;
void readCommonInit(void);

// The reader's share of the library set-up: one more user of the codebooks and reader
// tables. 0, or -XACDX_ERR_NO_MEMORY with err filled (the user is then not counted).
int32_t xacDXcommonInit(XacDXError* err);
void xacDXcommonTerm(void);

// Per-channel scratch of one frame, kept on the reader's stack.
struct XacSections {
    int32_t count;
    uint8_t codebook[XAC_MAX_BANDS];
    uint8_t end[XAC_MAX_BANDS];
};

// Bytes used, or -1 for an invalid frame. coef1 is only written by stereo decoders.
int32_t readCXdata(XacDXDecoder* dec, const uint8_t* frame, int32_t length, int32_t strict,
                   float* coef0, float* coef1);
int32_t decChan(XacDXDecoder* dec, const XacBandLayout* layout, const uint8_t* groupEnds,
                float* coef);
int32_t readGrouping(XacDXDecoder* dec, const XacBandLayout* layout);
void readMSFlags(XacDXDecoder* dec, const XacBandLayout* layout);
int32_t readSections(XacDXDecoder* dec, const XacBandLayout* layout, XacSections* sections);
int32_t readScaleFactors(XacDXDecoder* dec, const XacBandLayout* layout, const uint8_t* groupEnds,
                         const XacSections* sections, uint8_t* scale);
int32_t readSpectra(XacDXDecoder* dec, const XacBandLayout* layout, const XacSections* sections,
                    const uint8_t* scale, float* coef);
// The escape magnitude, or -1 when its prefix is too long.
int32_t readEscape(XacDXBitReader* bits);
