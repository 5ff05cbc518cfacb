// The 16 Huffman codebooks of the xac bitstream (1 to 15 spectral values, 16 scale-factor
// differences), their value tables and the decode structure built from their code streams.
#pragma once

#include <cstdint>

#include "xacDXcommon/xacDX.h"

struct XacHufTable {
    int32_t treeDepth; // longest code in bits
    int32_t lutDepth;  // bits of the first-level look-up
    int32_t largest;   // largest magnitude coded directly; the symbol count for codebook 16
    const uint8_t* stream;
    const int16_t* values;
    int8_t* unused; // per look-up entry: look-up bits the code leaves, -1 into the tree
    uint16_t* lut;  // per look-up entry: packed value, or the tree word to continue from
    uint16_t* tree;
    // Sizes of the constant data and of what is built from it.
    int32_t symbols;
    int32_t indexBits;
    int32_t streamBytes;
    int32_t treeWords;
};

enum {
    XAC_HUF_BOOKS = 16,
    XAC_HUF_SCALE_BOOK = 16,
    XAC_HUF_ESCAPE_BOOK = 15,
    XAC_HUF_VAL2_SIZE = 33 * 33,
    XAC_HUF_VAL4_SIZE = 9 * 9 * 9 * 9,
    XAC_HUF_SCALE_SIZE = 121,
};

// Indexed by codebook number; entry 0 is empty.
extern XacHufTable xacHufTables[XAC_HUF_BOOKS + 1];

// Value tables: packed pairs (two signed 6-bit fields, first in bits 11..6), packed quads
// (four signed 4-bit fields, first in bits 15..12), and the scale-factor symbols.
extern int16_t xacHufVal2[XAC_HUF_VAL2_SIZE];
extern int16_t xacHufVal4[XAC_HUF_VAL4_SIZE];
extern int16_t xacHufValScale[XAC_HUF_SCALE_SIZE];

// Code streams (generated constant data).
extern const unsigned char xacHufStream1[46], xacHufStream2[46], xacHufStream3[470],
    xacHufStream4[470], xacHufStream5[2102], xacHufStream6[2102], xacHufStream7[6152],
    xacHufStream8[6152], xacHufStream9[136], xacHufStream10[136], xacHufStream11[282],
    xacHufStream12[607], xacHufStream13[938], xacHufStream14[1094], xacHufStream15[1770],
    xacHufStream16[136];

// Counts one more user; the first builds the band layouts, value tables and codebooks.
// 1 for the first user, 0 for later ones, -1 when a table cannot be allocated (then the
// user is not counted and nothing stays allocated).
int32_t hufInitTables(void);
// Counts one user less; the last frees the look-up tables and trees. Extra calls do nothing.
void hufTermTables(void);
int32_t hufUsers(void);

void hufInitValues(void);
// Builds unused, lut and tree of one codebook from its stream; 0, or -1 when memory runs
// out or the stream breaks an invariant of the tree.
int32_t hufBuildCode(XacHufTable* book);
void hufFreeCode(XacHufTable* book);

int16_t hufDecode(XacDXBitReader* bits, const XacHufTable* book);

inline int32_t hufQuadValue(int16_t packed, int i)
{
    return (int32_t)(int16_t)((uint16_t)packed << (4 * i)) >> 12;
}

inline int32_t hufPairValue(int16_t packed, int i)
{
    return (int32_t)((uint32_t)(uint16_t)packed << (20 + 6 * i)) >> 26;
}
