/*
 * Turns sixteen serialised code trees into look-up tables and decodes Huffman symbols with them.
 * hufInitTables fills the shared value tables, then hufBuildCode walks each stream twice, first to
 * count the tree words and then to store them. A stream lists its tree in pre-order: a 1 bit and a
 * symbol index for a leaf, a 0 bit and then the 0 and 1 subtrees for an internal node. In
 * hufDecode, codes up to lutDepth bits resolve in one look-up and longer ones continue in the
 * flattened tree. Decoding needs a successful hufInitTables that the last hufTermTables has not
 * yet undone.
 */
#include "xacDXcommon/xacHuff.h"

#include "xacDXcommon/readCommon.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

int16_t xacHufVal2[XAC_HUF_VAL2_SIZE];
int16_t xacHufVal4[XAC_HUF_VAL4_SIZE];
int16_t xacHufValScale[XAC_HUF_SCALE_SIZE];

// treeDepth, lutDepth, largest, stream, values; the rest is filled in at init.
XacHufTable xacHufTables[XAC_HUF_BOOKS + 1] = {
    {},
    {9, 9, 1, xacHufStream1, xacHufVal4},
    {7, 7, 1, xacHufStream2, xacHufVal4},
    {17, 8, 2, xacHufStream3, xacHufVal4},
    {14, 8, 2, xacHufStream4, xacHufVal4},
    {18, 8, 3, xacHufStream5, xacHufVal4},
    {17, 8, 3, xacHufStream6, xacHufVal4},
    {17, 8, 4, xacHufStream7, xacHufVal4},
    {16, 8, 4, xacHufStream8, xacHufVal4},
    {13, 8, 5, xacHufStream9, xacHufVal2},
    {9, 9, 5, xacHufStream10, xacHufVal2},
    {12, 8, 7, xacHufStream11, xacHufVal2},
    {14, 8, 10, xacHufStream12, xacHufVal2},
    {16, 8, 12, xacHufStream13, xacHufVal2},
    {14, 8, 13, xacHufStream14, xacHufVal2},
    {17, 8, 16, xacHufStream15, xacHufVal2},
    {21, 8, 121, xacHufStream16, xacHufValScale},
};

// Indexed by codebook number. These must equal the array sizes declared in the header, because
// eight times the entry is the bit limit that walkBits checks; 46 bytes give 368 bits.
static const int32_t kStreamBytes[XAC_HUF_BOOKS + 1] = {
    0, 46, 46, 470, 470, 2102, 2102, 6152, 6152, 136, 136, 282, 607, 938, 1094, 1770, 136};

static int32_t hufUserCount;

int32_t hufUsers(void)
{
    return hufUserCount;
}

// Value tables. Entry 0 is the zero tuple, then the shells L = 1, 2, ... so that the first
// (2L + 1)^d entries are exactly the tuples with every value in -L..L.
struct ValueWriter {
    int16_t* table;
    int32_t next;
    int32_t dims;
};

// Packs a tuple, first value highest, into two's complement fields that hufQuadValue and
// hufPairValue sign-extend again. The quad (1, -1, 0, 0) becomes 0x1f00 and the pair (1, -2)
// becomes 1 << 6 | 62 = 126.
static void hufPut(ValueWriter* w, const int32_t* v)
{
    uint32_t packed = 0;
    for (int32_t i = 0; i < w->dims; i++) {
        if (w->dims == 4)
            packed = packed << 4 | ((uint32_t)v[i] & 15u);
        else
            packed = packed << 6 | ((uint32_t)v[i] & 63u);
    }
    w->table[w->next++] = (int16_t)(uint16_t)packed;
}

// Every tuple of the remaining d values in -L..L, lexicographic, the last value fastest.
static void hufCube(ValueWriter* w, int32_t* v, int32_t at, int32_t L)
{
    if (at == w->dims) {
        hufPut(w, v);
        return;
    }
    for (int32_t x = -L; x <= L; x++) {
        v[at] = x;
        hufCube(w, v, at + 1, L);
    }
}

// Every tuple of the remaining values whose largest magnitude is exactly L.
static void hufShell(ValueWriter* w, int32_t* v, int32_t at, int32_t L)
{
    if (at == w->dims - 1) {
        v[at] = -L;
        hufPut(w, v);
        v[at] = L;
        hufPut(w, v);
        return;
    }
    v[at] = -L;
    hufCube(w, v, at + 1, L);
    v[at] = L;
    hufCube(w, v, at + 1, L);
    // With this value inside the shell, a later one has to reach L. For pairs and L = 1 the two
    // cubes above give six tuples and this loop adds (0, -1) and (0, 1).
    for (int32_t x = -(L - 1); x <= L - 1; x++) {
        v[at] = x;
        hufShell(w, v, at + 1, L);
    }
}

// The shells end exactly at the table sizes, 33 * 33 = 1089 pairs and 9^4 = 6561 quads. Their
// order must not change, since the streams' leaves hold indexes into these tables.
void hufInitValues(void)
{
    int32_t v[4] = {0, 0, 0, 0};
    ValueWriter pairs = {xacHufVal2, 0, 2};
    hufPut(&pairs, v);
    for (int32_t L = 1; L <= 16; L++) hufShell(&pairs, v, 0, L);
    ValueWriter quads = {xacHufVal4, 0, 4};
    v[0] = v[1] = v[2] = v[3] = 0;
    hufPut(&quads, v);
    for (int32_t L = 1; L <= 4; L++) hufShell(&quads, v, 0, L);
    for (int32_t i = 0; i < XAC_HUF_SCALE_SIZE; i++) xacHufValScale[i] = (int16_t)i;
}

// One walk of a code stream. The first walk only counts tree words; the second fills them.
struct CodeWalk {
    XacHufTable* book;
    uint32_t bit;      // next bit of the stream
    uint32_t bitLimit; // bits in the stream
    int32_t words;     // tree words written (or counted)
    int32_t deepest;
    bool fill;
    bool broken;
};

static uint32_t walkBits(CodeWalk* w, int32_t n)
{
    uint32_t v = 0;
    for (int32_t i = 0; i < n; i++) {
        if (w->bit >= w->bitLimit) {
            // The 0 returned here reads as an internal node, and the recursion then stops at its
            // own broken checks.
            w->broken = true;
            return 0;
        }
        uint32_t byte = w->book->stream[w->bit >> 3];
        v = v << 1 | ((byte >> (7 - (w->bit & 7))) & 1u);
        w->bit++;
    }
    return v;
}

// Reads a leaf's symbol index; false (and the walk broken) when it is out of range.
static bool walkSymbol(CodeWalk* w, uint32_t* symbol)
{
    *symbol = walkBits(w, w->book->indexBits);
    if (*symbol >= (uint32_t)w->book->symbols) w->broken = true;
    return !w->broken;
}

static void walkPut(CodeWalk* w, int32_t at, uint32_t value)
{
    if (w->fill && at < w->book->treeWords) w->book->tree[at] = (uint16_t)value;
}

// Flattens the subtree of an internal node (its node bit already read) into tree words.
static void walkFlatten(CodeWalk* w, int32_t depth)
{
    if (w->broken) return;
    if (depth >= w->book->treeDepth) {
        w->broken = true; // an internal node cannot sit at the deepest level
        return;
    }
    int32_t at = w->words++;
    uint32_t leaf0 = 0, leaf1 = 0;
    bool isLeaf0 = walkBits(w, 1) != 0;
    int32_t start0 = w->words;
    if (isLeaf0) {
        if (!walkSymbol(w, &leaf0)) return;
        if (depth + 1 > w->deepest) w->deepest = depth + 1;
    } else {
        walkFlatten(w, depth + 1);
    }
    int32_t size0 = w->words - start0;
    bool isLeaf1 = walkBits(w, 1) != 0;
    if (isLeaf1) {
        if (!walkSymbol(w, &leaf1)) return;
        if (depth + 1 > w->deepest) w->deepest = depth + 1;
    } else {
        walkFlatten(w, depth + 1);
    }
    if (w->broken) return;
    if (isLeaf0 && isLeaf1) {
        // Two leaves need two words: the first leaf's index sits above the flags, and the second
        // leaf's packed value follows, where hufDecode reads it as tree[at + 1].
        walkPut(w, at, leaf0 << 2 | 3u);
        walkPut(w, w->words++, (uint16_t)w->book->values[leaf1]);
    } else if (isLeaf0) {
        walkPut(w, at, leaf0 << 2 | 1u);
    } else if (isLeaf1) {
        walkPut(w, at, leaf1 << 2 | 2u);
    } else {
        // Bits 2 to 15 hold the length of the 0 subtree, which a 1 bit must skip, so it has to fit
        // in 14 bits. With size0 = 5 the 1 subtree starts at word at + 6.
        if (size0 > 0x3fff) w->broken = true;
        walkPut(w, at, (uint32_t)size0 << 2);
    }
}

// Walks the subtree of the node whose bit comes next, at the given depth and code.
static void walkNode(CodeWalk* w, int32_t depth, uint32_t code)
{
    if (w->broken) return;
    XacHufTable* b = w->book;
    bool leaf = walkBits(w, 1) != 0;
    if (leaf) {
        uint32_t symbol;
        if (!walkSymbol(w, &symbol)) return;
        if (depth == 0) {
            w->broken = true; // a single-leaf tree codes nothing
            return;
        }
        if (depth > w->deepest) w->deepest = depth;
        // A short code owns each look-up entry that begins with it. Binary code 10 with lutDepth 8
        // gives first = 128 and n = 64, so entries 128 to 191 get the value and unused = 6.
        uint32_t first = code << (b->lutDepth - depth);
        uint32_t n = 1u << (b->lutDepth - depth);
        for (uint32_t i = 0; i < n; i++) {
            b->unused[first + i] = (int8_t)(b->lutDepth - depth);
            b->lut[first + i] = (uint16_t)b->values[symbol];
        }
        return;
    }
    if (depth == b->lutDepth) {
        // A longer code stores the index of its subtree's first word, which is the next one
        // walkFlatten will take.
        b->unused[code] = -1;
        b->lut[code] = (uint16_t)w->words;
        walkFlatten(w, depth);
        return;
    }
    walkNode(w, depth + 1, code << 1);
    walkNode(w, depth + 1, code << 1 | 1u);
}

static bool walkCode(XacHufTable* book, bool fill)
{
    CodeWalk w = {book, 0, (uint32_t)book->streamBytes * 8u, 0, 0, fill, false};
    uint32_t entries = 1u << book->lutDepth;
    for (uint32_t i = 0; i < entries; i++) book->unused[i] = -2; // not yet reached
    walkNode(&w, 0, 0);
    // The deepest leaf must match treeDepth, since hufDecode uses that as its loop bound.
    if (w.broken || w.deepest != book->treeDepth) return false;
    for (uint32_t i = 0; i < entries; i++)
        if (book->unused[i] == -2) return false;
    if (fill) return w.words == book->treeWords;
    book->treeWords = w.words;
    return true;
}

void hufFreeCode(XacHufTable* book)
{
    zel_free(book->unused);
    zel_free(book->lut);
    zel_free(book->tree);
    book->unused = nullptr;
    book->lut = nullptr;
    book->tree = nullptr;
    book->treeWords = 0;
}

int32_t hufBuildCode(XacHufTable* book)
{
    // The symbol count bounds the leaf indexes and sets their width: largest 5 in pairs gives 11 *
    // 11 = 121 symbols and 7 index bits.
    book->symbols = book->values == xacHufValScale ? book->largest
                    : book->values == xacHufVal2
                        ? (2 * book->largest + 1) * (2 * book->largest + 1)
                        : (2 * book->largest + 1) * (2 * book->largest + 1) *
                              (2 * book->largest + 1) * (2 * book->largest + 1);
    book->indexBits = 0;
    while ((1 << book->indexBits) < book->symbols) book->indexBits++;
    // An index of 13 bits plus the two flag bits still fits a 16-bit tree word.
    if (book->lutDepth > book->treeDepth || book->lutDepth < 1 || book->indexBits > 13) {
        zel_util_assert("xac codebook dimensions", __FILE__, __LINE__);
        return -1;
    }
    uint32_t entries = 1u << book->lutDepth;
    book->unused = (int8_t*)zel_calloc(entries, 1);
    book->lut = (uint16_t*)zel_calloc(entries, 2);
    if (!book->unused || !book->lut) {
        hufFreeCode(book);
        return -1;
    }
    if (!walkCode(book, false)) {
        zel_util_assert("xac code stream forms a valid tree", __FILE__, __LINE__);
        hufFreeCode(book);
        return -1;
    }
    // When every code fits the look-up there are no tree words; tree stays null and hufDecode does
    // not follow it.
    if (book->treeWords > 0) {
        book->tree = (uint16_t*)zel_calloc((uint32_t)book->treeWords, 2);
        if (!book->tree) {
            hufFreeCode(book);
            return -1;
        }
    }
    if (!walkCode(book, true)) {
        zel_util_assert("xac code stream walks the same twice", __FILE__, __LINE__);
        hufFreeCode(book);
        return -1;
    }
    return 0;
}

int32_t hufInitTables(void)
{
    if (hufUserCount > 0) return hufUserCount++, 0;
    buildBandLayouts();
    hufInitValues();
    for (int32_t c = 1; c <= XAC_HUF_BOOKS; c++) {
        xacHufTables[c].streamBytes = kStreamBytes[c];
        if (hufBuildCode(&xacHufTables[c]) != 0) {
            // The books before c are complete and must go too; hufUserCount is still 0, so a later
            // call starts over.
            for (int32_t k = 1; k <= c; k++) hufFreeCode(&xacHufTables[k]);
            return -1;
        }
    }
    hufUserCount = 1;
    return 1;
}

void hufTermTables(void)
{
    if (hufUserCount <= 0) return;
    if (--hufUserCount > 0) return;
    for (int32_t c = 1; c <= XAC_HUF_BOOKS; c++) hufFreeCode(&xacHufTables[c]);
}

int16_t hufDecode(XacDXBitReader* bits, const XacHufTable* book)
{
    const int32_t depth = book->lutDepth;
    if (bits->count < depth) xacBitsLookAhead(bits, depth);
    uint32_t index = (bits->word >> (bits->count - depth)) & ((1u << depth) - 1u);
    int32_t unused = book->unused[index];
    if (unused >= 0) {
        // The peek above consumed nothing: a 2-bit code with lutDepth 8 has unused = 6, so count
        // drops by 2.
        bits->count -= depth - unused;
        return (int16_t)book->lut[index];
    }
    bits->count -= depth;
    const uint16_t* tree = book->tree;
    uint32_t at = book->lut[index];
    // Bounded by the tree's depth: every step moves one level down.
    for (int32_t step = depth; step < book->treeDepth; step++) {
        uint32_t node = tree[at];
        // A 0 subtree starts at the very next word, because walkFlatten takes a node's word before
        // its children's. A 1 bit skips that subtree, or only this word when the 0 child is a
        // leaf.
        if (xacBitsRead1(bits) == 0) {
            if (node & 1u) return book->values[node >> 2];
            at++;
        } else if (node & 2u) {
            return (node & 1u) ? (int16_t)tree[at + 1] : book->values[node >> 2];
        } else {
            at += (node & 1u) ? 1u : 1u + (node >> 2);
        }
    }
    // Not reached with a table that hufBuildCode accepted, because its leaves lie no deeper than
    // treeDepth.
    return 0;
}
