#include "tools/xac_enc/xac_enc.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "xacDXcommon/readCommon.h"
#include "xacDXcommon/xacHuff.h"

void XacEncBitWriter::put(uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; i--) {
        if ((bits & 7) == 0) bytes.push_back(0);
        if ((value >> i) & 1u) bytes.back() |= (uint8_t)(0x80u >> (bits & 7));
        bits++;
    }
}

XacEncChannel::XacEncChannel()
{
    for (int8_t& c : codebook) c = -1;
}

// --- code tables from the constant streams ---

namespace {

struct StreamInfo {
    const unsigned char* stream;
    size_t bytes;
    int dims;
    int largest;
};

const StreamInfo kStreams[XAC_HUF_BOOKS + 1] = {
    {},
    {xacHufStream1, sizeof xacHufStream1, 4, 1},
    {xacHufStream2, sizeof xacHufStream2, 4, 1},
    {xacHufStream3, sizeof xacHufStream3, 4, 2},
    {xacHufStream4, sizeof xacHufStream4, 4, 2},
    {xacHufStream5, sizeof xacHufStream5, 4, 3},
    {xacHufStream6, sizeof xacHufStream6, 4, 3},
    {xacHufStream7, sizeof xacHufStream7, 4, 4},
    {xacHufStream8, sizeof xacHufStream8, 4, 4},
    {xacHufStream9, sizeof xacHufStream9, 2, 5},
    {xacHufStream10, sizeof xacHufStream10, 2, 5},
    {xacHufStream11, sizeof xacHufStream11, 2, 7},
    {xacHufStream12, sizeof xacHufStream12, 2, 10},
    {xacHufStream13, sizeof xacHufStream13, 2, 12},
    {xacHufStream14, sizeof xacHufStream14, 2, 13},
    {xacHufStream15, sizeof xacHufStream15, 2, 16},
    {xacHufStream16, sizeof xacHufStream16, 1, 60},
};

struct StreamWalk {
    const StreamInfo* info;
    int indexBits;
    size_t bit;
    XacEncBook* book;

    uint32_t take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, bit++) {
            if (bit >= info->bytes * 8) std::abort(); // our own constant data is broken
            v = v << 1 | ((info->stream[bit >> 3] >> (7 - (bit & 7))) & 1u);
        }
        return v;
    }
    void node(uint32_t code, int length)
    {
        if (take(1)) {
            uint32_t symbol = take(indexBits);
            if (symbol >= book->codes.size()) std::abort();
            book->codes[symbol] = {code, length};
            return;
        }
        node(code << 1, length + 1);
        node(code << 1 | 1u, length + 1);
    }
};

XacEncBook gBooks[XAC_HUF_BOOKS + 1];
std::once_flag gBooksOnce;

void loadBooks()
{
    for (int c = 1; c <= XAC_HUF_BOOKS; c++) {
        const StreamInfo& s = kStreams[c];
        XacEncBook& b = gBooks[c];
        b.number = c;
        b.dims = s.dims;
        b.largest = s.largest;
        int symbols = 1;
        if (s.dims == 1)
            symbols = 121;
        else
            for (int i = 0; i < s.dims; i++) symbols *= 2 * s.largest + 1;
        b.codes.assign((size_t)symbols, XacEncCode());
        int indexBits = 0;
        while ((1 << indexBits) < symbols) indexBits++;
        StreamWalk w = {&s, indexBits, 0, &b};
        w.node(0, 0);
    }
}

int power(int base, int exp)
{
    int r = 1;
    while (exp-- > 0) r *= base;
    return r;
}

// Index within the cube -L..L of the given values: base 2L + 1, first value most significant.
int cubeIndex(int dims, const int* v, int L)
{
    int index = 0;
    for (int i = 0; i < dims; i++) index = index * (2 * L + 1) + v[i] + L;
    return index;
}

// Index within the shell of L (the tuples whose largest magnitude is exactly L).
int shellIndex(int dims, const int* v, int L)
{
    if (dims == 1) return v[0] == -L ? 0 : 1;
    const int cube = power(2 * L + 1, dims - 1);
    if (v[0] == -L) return cubeIndex(dims - 1, v + 1, L);
    if (v[0] == L) return cube + cubeIndex(dims - 1, v + 1, L);
    const int inner = power(2 * L + 1, dims - 1) - power(2 * L - 1, dims - 1);
    return 2 * cube + (v[0] + L - 1) * inner + shellIndex(dims - 1, v + 1, L);
}

} // namespace

const XacEncBook& xacEncBook(int number)
{
    std::call_once(gBooksOnce, loadBooks);
    return gBooks[number];
}

int xacEncSymbolIndex(int dims, const int* values)
{
    int L = 0;
    for (int i = 0; i < dims; i++) L = std::max(L, std::abs(values[i]));
    if (L == 0) return 0;
    return power(2 * L - 1, dims) + shellIndex(dims, values, L);
}

// --- frames ---

const XacBandLayout* xacEncLayout(int windowType, uint32_t sampleRate)
{
    static std::once_flag built;
    std::call_once(built, buildBandLayouts);
    const int high = sampleRate > 40000 ? 1 : 0;
    switch (windowType) {
    case XAC_WIN_SHORT: return &xacLayoutShort;
    case XAC_WIN_W11:
    case XAC_WIN_W10:
    case XAC_WIN_W01: return &xacLayoutWave[high][windowType - XAC_WIN_W11];
    default: return &xacLayoutLong;
    }
}

std::vector<int> xacEncGroupEnds(const XacEncFrame& frame)
{
    const XacBandLayout* layout = xacEncLayout(frame.windowType, frame.sampleRate);
    std::vector<int> ends;
    for (int w = 1; w < layout->windows; w++)
        if (!frame.join[w]) ends.push_back(w);
    ends.push_back(layout->windows);
    return ends;
}

namespace {

constexpr int kEscapeLimit = 1 << 25;

int bandStart(const XacBandLayout* l, int band)
{
    return band == 0 ? 0 : l->bandEnds[band - 1];
}

// Bits the band takes in codebook c, or -1 when c cannot hold its values.
long bandCost(const int32_t* q, int start, int end, int c)
{
    const XacEncBook& b = xacEncBook(c);
    long bits = 0;
    for (int k = start; k < end; k += b.dims) {
        int v[4];
        for (int i = 0; i < b.dims; i++) {
            int m = std::abs(q[k + i]);
            if (c == XAC_HUF_ESCAPE_BOOK && m >= 16) {
                if (m >= kEscapeLimit) return -1;
                int n = 4;
                while ((m >> (n + 1)) != 0) n++;
                bits += (n - 4) + 1 + n;
                v[i] = q[k + i] < 0 ? -16 : 16;
            } else if (m > b.largest) {
                return -1;
            } else {
                v[i] = q[k + i];
            }
        }
        const XacEncCode& code = b.codes[(size_t)xacEncSymbolIndex(b.dims, v)];
        if (code.length == 0) return -1; // a quad of odd sum
        bits += code.length;
    }
    return bits;
}

void putEscape(XacEncBitWriter& w, int m, bool tooLong)
{
    int n = 4;
    while ((m >> (n + 1)) != 0) n++;
    if (tooLong) {
        w.put((1u << 21) - 1u, 21); // N would reach 25
        w.put(0, 1);
        return;
    }
    for (int i = 4; i < n; i++) w.put(1, 1);
    w.put(0, 1);
    w.put((uint32_t)(m - (1 << n)), n);
}

int writeChannel(XacEncBitWriter& w, const XacEncFrame& f, const XacEncChannel& ch,
                 const XacBandLayout* l, const std::vector<int>& groupEnds, XacEncDamage damage)
{
    const int NB = l->totalBands;
    const int nb = l->bandsPerWindow;
    int book[XAC_MAX_BANDS];
    for (int band = 0; band < NB; band++) {
        const int start = bandStart(l, band), end = l->bandEnds[band];
        if (ch.codebook[band] >= 0) {
            book[band] = ch.codebook[band];
            if (book[band] > 15 ||
                (book[band] == 0 &&
                 std::any_of(ch.q + start, ch.q + end, [](int32_t v) { return v != 0; })))
                return -1;
            if (book[band] > 0 && bandCost(ch.q, start, end, book[band]) < 0) return -1;
            continue;
        }
        if (std::all_of(ch.q + start, ch.q + end, [](int32_t v) { return v == 0; })) {
            book[band] = 0;
            continue;
        }
        long best = -1;
        for (int c = 1; c <= 15; c++) {
            long cost = bandCost(ch.q, start, end, c);
            if (cost >= 0 && (best < 0 || cost < best)) {
                best = cost;
                book[band] = c;
            }
        }
        if (best < 0) return -1;
    }

    // Sections: runs of one codebook.
    const int sb = l->sectionBits;
    const int E = (1 << sb) - 1;
    const int a = (f.flags & 1u) ? 0 : 1;
    std::vector<std::pair<int, int>> sections; // codebook, end band
    for (int band = 0; band < NB; band++) {
        if (!sections.empty() && sections.back().first == book[band])
            sections.back().second = band + 1;
        else
            sections.push_back({book[band], band + 1});
    }
    if (damage == XAC_DAMAGE_SECTION_PAST_END) sections.back().second++;
    int base = 0;
    for (auto& [c, end] : sections) {
        w.put((uint32_t)c, 4);
        int v = end - base - a;
        while (v >= E) {
            w.put((uint32_t)E, sb);
            v -= E;
        }
        w.put((uint32_t)v, sb);
        base = end;
    }
    if (damage == XAC_DAMAGE_SECTION_PAST_END) return 0; // the reader stops here

    // Scale factors of the coded bands, group by group.
    const XacEncBook& sfBook = xacEncBook(XAC_HUF_SCALE_BOOK);
    bool first = true;
    int previous = 0;
    int coded = 0;
    int start = 0;
    for (size_t g = 0; g < groupEnds.size(); g++) {
        for (int j = 0; j < nb; j++) {
            bool isCoded = false;
            for (int win = start; win < groupEnds[g]; win++)
                isCoded = isCoded || book[win * nb + j] != 0;
            if (!isCoded) continue;
            int sf = ch.scale[g][j];
            coded++;
            if (first) {
                if (sf > 127) return -1;
                w.put(damage == XAC_DAMAGE_SCALE_FIRST_RANGE ? 127u : (uint32_t)sf, 7);
                first = false;
            } else {
                int delta = sf - previous;
                if (damage == XAC_DAMAGE_SCALE_DELTA_RANGE && coded == 2)
                    delta = previous < 60 ? -60 : 60;
                if (delta < -60 || delta > 60) return -1;
                const XacEncCode& code = sfBook.codes[(size_t)(delta + 60)];
                w.put(code.bits, code.length);
            }
            previous = sf;
        }
        start = groupEnds[g];
    }
    if (damage == XAC_DAMAGE_SCALE_FIRST_RANGE && coded < 1) return -1;
    if (damage == XAC_DAMAGE_SCALE_DELTA_RANGE) {
        // A step of 60 from the previous factor must leave the range.
        if (coded < 2) return -1;
    }

    // Spectra.
    bool escapeDamaged = false;
    for (int band = 0; band < NB; band++) {
        const int c = book[band];
        if (c == 0) continue;
        const XacEncBook& b = xacEncBook(c);
        for (int k = bandStart(l, band); k < l->bandEnds[band]; k += b.dims) {
            int v[4];
            for (int i = 0; i < b.dims; i++) {
                int m = std::abs(ch.q[k + i]);
                v[i] = (c == XAC_HUF_ESCAPE_BOOK && m >= 16) ? (ch.q[k + i] < 0 ? -16 : 16)
                                                             : ch.q[k + i];
            }
            const XacEncCode& code = b.codes[(size_t)xacEncSymbolIndex(b.dims, v)];
            w.put(code.bits, code.length);
            if (c != XAC_HUF_ESCAPE_BOOK) continue;
            for (int i = 0; i < 2; i++) {
                int m = std::abs(ch.q[k + i]);
                if (m < 16) continue;
                bool breakIt = damage == XAC_DAMAGE_ESCAPE_TOO_LONG && !escapeDamaged;
                putEscape(w, m, breakIt);
                if (breakIt) {
                    escapeDamaged = true;
                    return 0; // the reader stops at the broken escape
                }
            }
        }
    }
    if (damage == XAC_DAMAGE_ESCAPE_TOO_LONG && !escapeDamaged) return -1;
    return 0;
}

} // namespace

int xacEncWriteFrame(const XacEncFrame& f, std::vector<uint8_t>* out)
{
    if (f.windowType < 0 || f.windowType > 7 || f.channels < 1 || f.channels > 2 || !out) return -1;
    const XacBandLayout* l = xacEncLayout(f.windowType, f.sampleRate);
    const std::vector<int> groupEnds = xacEncGroupEnds(f);
    XacEncBitWriter w;
    w.put(f.damage == XAC_DAMAGE_ENH_FLAG ? 1u : 0u, 1);
    w.put((uint32_t)f.windowType, 3);
    for (int win = 1; win < l->windows; win++) w.put(f.join[win] ? 1u : 0u, 1);
    w.put(f.msPresent ? 1u : 0u, 1);
    if (f.msPresent)
        for (size_t g = 0; g < groupEnds.size(); g++)
            for (int j = 0; j < l->bandsPerWindow; j++)
                w.put(f.msFlags[g * l->bandsPerWindow + j] ? 1u : 0u, 1);
    for (int c = 0; c < f.channels; c++) {
        XacEncDamage damage =
            c == f.damageChannel && f.damage != XAC_DAMAGE_ENH_FLAG ? f.damage : XAC_DAMAGE_NONE;
        if (writeChannel(w, f, f.ch[c], l, groupEnds, damage) != 0) return -1;
        if (damage != XAC_DAMAGE_NONE)
            break; // nothing the reader would look at follows a broken channel
    }
    *out = std::move(w.bytes);
    return 0;
}

// --- blocks ---

static void putLe16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
}

static void putLe32(std::vector<uint8_t>& v, uint32_t x)
{
    putLe16(v, x & 0xffffu);
    putLe16(v, x >> 16);
}

std::vector<uint8_t> xacEncWaveExtra(uint16_t samplesPerFrame, uint16_t framesPerBlock,
                                     uint32_t version, uint32_t parameter2, uint32_t flags)
{
    std::vector<uint8_t> v;
    putLe16(v, samplesPerFrame);
    putLe16(v, framesPerBlock);
    putLe32(v, version);
    putLe32(v, parameter2);
    putLe32(v, flags);
    return v;
}

std::vector<uint8_t> xacEncBlock500(const std::vector<uint8_t>& frame)
{
    return frame;
}

std::vector<uint8_t> xacEncBlock501(const std::vector<std::vector<uint8_t>>& frames,
                                    const std::vector<int>& lengthDelta)
{
    std::vector<uint8_t> block;
    for (size_t i = 0; i < frames.size(); i++) {
        int length = (int)frames[i].size() + (i < lengthDelta.size() ? lengthDelta[i] : 0);
        putLe16(block, (uint32_t)length & 0xffffu);
        block.insert(block.end(), frames[i].begin(), frames[i].end());
    }
    return block;
}
