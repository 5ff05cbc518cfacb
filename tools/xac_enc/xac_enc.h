// Bitstream layer of our xac test encoder: it writes frames and blocks from quantised
// spectra that a test gives, so that the decoder can be proven against known values.
#pragma once

#include <cstdint>
#include <vector>

#include "xacDXcommon/xacDX.h"

// Bits go out most significant first, from bit 7 of byte 0.
struct XacEncBitWriter {
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    void put(uint32_t value, int count);
};

struct XacEncCode {
    uint32_t bits = 0;
    int length = 0; // 0: the symbol has no code
};

struct XacEncBook {
    int number = 0;
    int dims = 0;                  // 4 quads, 2 pairs, 1 scale-factor differences
    int largest = 0;               // largest magnitude (16 for the escape codebook)
    std::vector<XacEncCode> codes; // by symbol
};

// Walks the constant code streams once; the books are then read-only.
const XacEncBook& xacEncBook(int number);
// Index of a tuple in the order of the decoder's value tables (zero tuple, then the shells).
int xacEncSymbolIndex(int dims, const int* values);

// What to break in a frame, to prove that the reader refuses it.
enum XacEncDamage {
    XAC_DAMAGE_NONE,
    XAC_DAMAGE_ENH_FLAG,          // the reserved flag bit of byte 0 set
    XAC_DAMAGE_SECTION_PAST_END,  // the last section one band longer than the frame has
    XAC_DAMAGE_SCALE_FIRST_RANGE, // the first scale factor written as 127
    XAC_DAMAGE_SCALE_DELTA_RANGE, // a difference that leaves 0..96
    XAC_DAMAGE_ESCAPE_TOO_LONG,   // an escape prefix giving 25 bits
};

struct XacEncChannel {
    int32_t q[XAC_FRAME_SAMPLES] = {}; // quantised values in coefficient order
    // Scale factor of band j of group g, for the bands that are coded.
    uint8_t scale[XAC_MAX_WINDOWS][XAC_MAX_WINDOW_BANDS] = {};
    // Codebook per band over all windows: -1 lets the encoder choose the cheapest.
    int8_t codebook[XAC_MAX_BANDS];
    XacEncChannel();
};

struct XacEncFrame {
    int windowType = XAC_WIN_LONG;
    // Short frames: join[w] set puts window w (1 to 7) into the group of window w - 1.
    bool join[XAC_MAX_WINDOWS] = {};
    bool msPresent = false;
    uint8_t msFlags[XAC_MAX_BANDS] = {}; // group g, band j at g x bands per window + j
    int channels = 1;
    uint32_t sampleRate = 44100;
    uint32_t flags = 0; // bit 0: section lengths as they are (set) or minus one (clear)
    XacEncChannel ch[2];
    XacEncDamage damage = XAC_DAMAGE_NONE;
    int damageChannel = 0;
};

// Layout the decoder uses for the frame's window type and rate.
const XacBandLayout* xacEncLayout(int windowType, uint32_t sampleRate);
// Group ends as the decoder derives them.
std::vector<int> xacEncGroupEnds(const XacEncFrame& frame);

// 0, or -1 when the frame cannot be written (a forced codebook that cannot hold a band's
// values, a scale-factor step outside -60..60, a value beyond the escape's range, a damage
// the frame has nothing to apply to).
int xacEncWriteFrame(const XacEncFrame& frame, std::vector<uint8_t>* out);

// Block layouts of the two wave format tags and their 16 extra format bytes.
std::vector<uint8_t> xacEncWaveExtra(uint16_t samplesPerFrame, uint16_t framesPerBlock,
                                     uint32_t version, uint32_t parameter2, uint32_t flags);
std::vector<uint8_t> xacEncBlock500(const std::vector<uint8_t>& frame);
// lengthDelta[i] is added to the length field of frame i (damaged variants); may be empty.
std::vector<uint8_t> xacEncBlock501(const std::vector<std::vector<uint8_t>>& frames,
                                    const std::vector<int>& lengthDelta = {});
