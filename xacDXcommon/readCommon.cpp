/*
 * Turns one coded frame into scaled float coefficients, and builds the constant band layouts and
 * gain tables that this needs. readCXdata takes the window type from the first byte, then reads
 * grouping, M/S flags and, per channel, sections, scale factors and spectra through the bit reader
 * in the decoder. Each stage relies on what the earlier ones left, so their order is fixed.
 * xacDXcommonInit, the layout builders and setBandLayouts have to run before the first frame. M/S
 * flags are only stored here, not applied.
 */
#include "xacDXcommon/readCommon.h"

#include <cmath>
#include <cstdio>

#include "xacDXcommon/xacHuff.h"

// --- bit reader ---

void xacBitsStart(XacDXBitReader* bits, const uint8_t* frame, uint32_t length)
{
    bits->data = frame;
    bits->end = length;
    // readCXdata takes the top four bits of byte 0, the flag and the window type, directly, so the
    // reader starts with the four low bits pending and byte 1 next.
    bits->word = length > 0 ? frame[0] : 0;
    bits->pos = 1;
    bits->count = 4;
    bits->pad = 0;
}

bool xacBitsOverrun(const XacDXBitReader* bits)
{
    // Padding sits at the end of the look-ahead, so fewer unread bits than padding bits means that
    // some padding was consumed: with pad = 2, a count of 16 is no overrun and 15 is.
    return bits->pos > bits->end || (int64_t)bits->pad * 8 > bits->count;
}

// --- band layouts ---

XacBandLayout xacLayoutLong;
XacBandLayout xacLayoutShort;
XacBandLayout xacLayoutWave[2][3];

// Band ends from first up to and including last. step must not be 0, even for a single end, or
// appendRuns would not finish.
struct BandRun {
    uint16_t first, last, step;
};

// The runs give 10, 7, 5, 3, 3, 2, 2, 16 and 1 ends, 49 bands. The ends in all these tables are
// multiples of 4, which readSpectra needs to read whole quads and pairs without crossing a band.
static const BandRun kLong[] = {{4, 40, 4},     {48, 96, 8},    {108, 156, 12},
                                {172, 204, 16}, {224, 264, 20}, {288, 312, 24},
                                {340, 368, 28}, {400, 880, 32}, {1024, 1024, 1}};
static const BandRun kShort[] = {
    {4, 24, 4}, {32, 56, 8}, {68, 80, 12}, {108, 108, 1}, {128, 128, 1}};
static const BandRun kHalfDct[] = {
    {4, 28, 4}, {36, 44, 8}, {56, 80, 12}, {96, 432, 16}, {512, 512, 1}};
static const BandRun kWaveHigh[] = {{8, 512, 8}, {528, 640, 16}, {672, 768, 32}, {832, 1024, 64}};
static const BandRun kHalfWaveHigh[] = {
    {8, 256, 8}, {272, 320, 16}, {352, 384, 32}, {448, 512, 64}};
static const BandRun kWaveLow[] = {{8, 128, 8},    {144, 256, 16}, {264, 384, 8},
                                   {400, 512, 16}, {520, 768, 8},  {800, 1024, 32}};
static const BandRun kHalfWaveLow[] = {{8, 64, 8},     {80, 128, 16}, {136, 192, 8},
                                       {208, 256, 16}, {264, 384, 8}, {416, 512, 32}};

// Returns the index after the last end written, so that a second table can be appended with its
// offset. The high-rate half wavelet plus half DCT makes 40 + 35 = 75 bands, the 41st ending at
// 512 + 4 = 516.
template <size_t N>
static int32_t appendRuns(uint16_t* ends, int32_t at, const BandRun (&runs)[N], uint16_t offset)
{
    for (const BandRun& r : runs)
        for (uint32_t e = r.first; e <= r.last; e += r.step) ends[at++] = (uint16_t)(e + offset);
    return at;
}

// Fills the band ends over all windows from the ends of one window.
void finishLayout(XacBandLayout* layout)
{
    // Short frames have 14 bands per window, 112 in all; band 0 of window 2 is entry 28 and ends
    // at 4 + 2 x 128 = 260.
    layout->totalBands = layout->windows * layout->bandsPerWindow;
    for (int32_t w = 0; w < layout->windows; w++)
        for (int32_t j = 0; j < layout->bandsPerWindow; j++)
            layout->bandEnds[w * layout->bandsPerWindow + j] =
                (uint16_t)(layout->windowEnds[j] + w * layout->coefsPerWindow);
}

static void startLayout(XacBandLayout* layout, int32_t coefs, int32_t windows, int32_t sectionBits)
{
    *layout = XacBandLayout();
    layout->coefsPerWindow = coefs;
    layout->windows = windows;
    layout->sectionBits = sectionBits;
}

void buildWaveLayouts(int32_t highRate)
{
    XacBandLayout* w = xacLayoutWave[highRate ? 1 : 0];
    for (int32_t i = 0; i < 3; i++) startLayout(&w[i], 1024, 1, 5);
    uint16_t* e;
    if (highRate) {
        w[0].bandsPerWindow = appendRuns(w[0].windowEnds, 0, kWaveHigh, 0);
        e = w[1].windowEnds;
        w[1].bandsPerWindow = appendRuns(e, appendRuns(e, 0, kHalfWaveHigh, 0), kHalfDct, 512);
        e = w[2].windowEnds;
        w[2].bandsPerWindow = appendRuns(e, appendRuns(e, 0, kHalfDct, 0), kHalfWaveHigh, 512);
    } else {
        w[0].bandsPerWindow = appendRuns(w[0].windowEnds, 0, kWaveLow, 0);
        e = w[1].windowEnds;
        w[1].bandsPerWindow = appendRuns(e, appendRuns(e, 0, kHalfWaveLow, 0), kHalfDct, 512);
        e = w[2].windowEnds;
        w[2].bandsPerWindow = appendRuns(e, appendRuns(e, 0, kHalfDct, 0), kHalfWaveLow, 512);
    }
    for (int32_t i = 0; i < 3; i++) finishLayout(&w[i]);
}

void buildBandLayouts(void)
{
    startLayout(&xacLayoutLong, 1024, 1, 5);
    xacLayoutLong.bandsPerWindow = appendRuns(xacLayoutLong.windowEnds, 0, kLong, 0);
    finishLayout(&xacLayoutLong);
    startLayout(&xacLayoutShort, 128, 8, 3);
    xacLayoutShort.bandsPerWindow = appendRuns(xacLayoutShort.windowEnds, 0, kShort, 0);
    finishLayout(&xacLayoutShort);
    buildWaveLayouts(0);
    buildWaveLayouts(1);
}

// The decoder gets pointers to the shared layouts, not copies, so they must not change while it is
// in use. A rate of exactly 40000 Hz uses the low set.
void setBandLayouts(XacDXDecoder* dec)
{
    const XacBandLayout* wave = xacLayoutWave[dec->params.sampleRate > 40000 ? 1 : 0];
    dec->layouts[XAC_WIN_LONG] = &xacLayoutLong;
    dec->layouts[XAC_WIN_START] = &xacLayoutLong;
    dec->layouts[XAC_WIN_STOP] = &xacLayoutLong;
    dec->layouts[XAC_WIN_SHORT] = &xacLayoutShort;
    dec->layouts[XAC_WIN_W11] = &wave[0];
    dec->layouts[XAC_WIN_W10] = &wave[1];
    dec->layouts[XAC_WIN_W01] = &wave[2];
    dec->layouts[XAC_WIN_W00] = &xacLayoutLong;
    dec->sectionAdjust = (dec->params.flags & 1u) ? 0 : 1;
}

// --- reader tables ---

float xacGain[XAC_GAIN_SIZE];
float xacPow15[XAC_POW15_SIZE];
int32_t maxfac;

static double roundHalfUp(double x)
{
    return std::trunc(x + 0.5);
}

void readCommonInit(void)
{
    for (int32_t i = 0; i < XAC_GAIN_SIZE; i++) {
        double p = std::pow(10.0, i / 10.0);
        // Entries below 20 are rounded to 1/32, the others to whole numbers: entry 1 is 20 / 32 =
        // 0.625, entry 20 is 50.
        xacGain[i] = (float)(i < 20 ? roundHalfUp(16.0 * p) / 32.0 : roundHalfUp(0.5 * p));
    }
    // Stops at 97, the first scale factor that readScaleFactors refuses: half of 10^9.6 is about
    // 1.99e9 and fits a signed 32-bit integer, half of 10^9.7 is about 2.51e9 and does not.
    maxfac = 20;
    while (0.5 * std::pow(10.0, maxfac / 10.0) <= 2147483647.0) maxfac++;
    for (int32_t i = 0; i < XAC_POW15_SIZE; i++) xacPow15[i] = (float)std::pow((double)i, 1.5);
}

int32_t xacDXcommonInit(XacDXError* err)
{
    xacDXclearError(err);
    int32_t first = hufInitTables();
    if (first < 0) {
        xacDXsetError(err, XACDX_ERR_NO_MEMORY);
        return -XACDX_ERR_NO_MEMORY;
    }
    // Only a result of 1 from hufInitTables computes the reader's own tables; any other
    // non-negative result skips that work.
    if (first == 1) readCommonInit();
    return 0;
}

void xacDXcommonTerm(void)
{
    hufTermTables();
}

// --- frame syntax ---

int32_t readGrouping(XacDXDecoder* dec, const XacBandLayout* layout)
{
    XacDXBitReader* bits = &dec->bits;
    int32_t groups = 0;
    if (layout->windows > 1) {
        // A 1 joins window w to the one before, a 0 ends a group at w: the bits 1 1 0 1 1 1 0 give
        // the group ends 3, 7 and 8.
        for (int32_t w = 1; w < layout->windows; w++)
            if (xacBitsRead1(bits) == 0) dec->groupEnds[groups++] = (uint8_t)w;
    }
    dec->groupEnds[groups++] = (uint8_t)layout->windows;
    dec->groups = groups;
    return groups;
}

void readMSFlags(XacDXDecoder* dec, const XacBandLayout* layout)
{
    XacDXBitReader* bits = &dec->bits;
    // Cleared first so that a frame without flags does not inherit those of the previous one. The
    // presence bit is read for mono frames as well.
    for (uint8_t& f : dec->msFlags) f = 0;
    dec->msPresent = (int32_t)xacBitsRead1(bits);
    if (!dec->msPresent) return;
    const int32_t nb = layout->bandsPerWindow;
    for (int32_t g = 0; g < dec->groups; g++)
        for (int32_t j = 0; j < nb; j++) dec->msFlags[g * nb + j] = (uint8_t)xacBitsRead1(bits);
}

int32_t readSections(XacDXDecoder* dec, const XacBandLayout* layout, XacSections* sections)
{
    XacDXBitReader* bits = &dec->bits;
    const int32_t NB = layout->totalBands;
    const int32_t sb = layout->sectionBits;
    const int32_t E = (1 << sb) - 1;
    int32_t base = 0;
    sections->count = 0;
    // The count limit matters when lengths are stored as they are: zero-length sections do not
    // advance base and could otherwise run past the arrays.
    while (sections->count < NB && base < NB) {
        uint32_t codebook = xacBitsRead(bits, 4);
        int32_t length = (int32_t)xacBitsRead(bits, sb);
        // An all-ones field adds E bands and continues in the next field. With 5 bits and lengths
        // stored minus one, 40 bands are the fields 31 and 8: 31 + 8 + 1.
        while (length == E && base < NB) {
            base += E;
            length = (int32_t)xacBitsRead(bits, sb);
        }
        base += length + dec->sectionAdjust;
        if (base > NB) return 0; // a section ending past the last band
        sections->codebook[sections->count] = (uint8_t)codebook;
        sections->end[sections->count] = (uint8_t)base;
        sections->count++;
    }
    return base == NB;
}

int32_t readScaleFactors(XacDXDecoder* dec, const XacBandLayout* layout, const uint8_t* groupEnds,
                         const XacSections* sections, uint8_t* scale)
{
    XacDXBitReader* bits = &dec->bits;
    const int32_t nb = layout->bandsPerWindow;
    uint8_t bandBook[XAC_MAX_BANDS];
    int32_t band = 0;
    for (int32_t s = 0; s < sections->count; s++)
        for (; band < sections->end[s]; band++) bandBook[band] = sections->codebook[s];

    bool first = true;
    int32_t previous = 0;
    int32_t start = 0;
    for (int32_t g = 0; g < dec->groups; g++) {
        const int32_t end = groupEnds[g];
        for (int32_t j = 0; j < nb; j++) {
            bool coded = false;
            // The windows of a group share one scale factor, which is present if any of them codes
            // the band.
            for (int32_t w = start; w < end; w++) coded = coded || bandBook[w * nb + j] != 0;
            int32_t sf = 0;
            if (coded) {
                // The first factor is absolute; later ones are differences stored plus 60, so
                // symbol 63 after factor 50 gives 53. Bands without a factor get 0 and do not move
                // previous.
                if (first)
                    sf = (int32_t)xacBitsRead(bits, 7);
                else
                    sf = previous + hufDecode(bits, &xacHufTables[XAC_HUF_SCALE_BOOK]) - 60;
                if (sf < 0 || sf >= maxfac) return 0;
                first = false;
                previous = sf;
            }
            for (int32_t w = start; w < end; w++) scale[w * nb + j] = (uint8_t)sf;
        }
        start = end;
    }
    return 1;
}

// Each leading 1 lengthens the field, which starts at 4 bits: 1 0 00101 gives n = 5 and 32 + 5 =
// 37. Results run from 16 to 2^25 - 1; a longer prefix returns -1, which also bounds the loop.
int32_t readEscape(XacDXBitReader* bits)
{
    int32_t n = 4;
    while (xacBitsRead1(bits)) {
        if (++n > 24) return -1;
    }
    return (1 << n) + (int32_t)xacBitsRead(bits, n);
}

int32_t readSpectra(XacDXDecoder* dec, const XacBandLayout* layout, const XacSections* sections,
                    const uint8_t* scale, float* coef)
{
    XacDXBitReader* bits = &dec->bits;
    for (int32_t i = 0; i < XAC_FRAME_SAMPLES; i++) coef[i] = 0.0f;
    int32_t k = 0;
    int32_t band = 0;
    for (int32_t s = 0; s < sections->count; s++) {
        const int32_t c = sections->codebook[s];
        const int32_t e = sections->end[s];
        if (c == 0) {
            // Moves k past the silent bands, which keep the zeros written above; e is 0 only for
            // empty sections at the start.
            k = e > 0 ? layout->bandEnds[e - 1] : 0;
            band = e;
            continue;
        }
        const XacHufTable* book = &xacHufTables[c];
        const int32_t top = book->largest < 15 ? book->largest : 15;
        float positive[16], negative[16];
        int32_t lastScale = -1;
        float g = 0.0f;
        for (; band < e; band++) {
            // The scaled magnitudes are recomputed only when the scale factor changes. lastScale
            // starts at -1 in each section because top depends on the codebook.
            if (scale[band] != lastScale) {
                lastScale = scale[band];
                g = xacGain[lastScale];
                positive[0] = negative[0] = 0.0f;
                for (int32_t m = 1; m <= top; m++) {
                    positive[m] = xacPow15[m] * g;
                    negative[m] = -positive[m];
                }
            }
            const int32_t bandEnd = layout->bandEnds[band];
            if (c <= 8) {
                while (k < bandEnd) {
                    int16_t packed = hufDecode(bits, book);
                    for (int32_t i = 0; i < 4; i++) {
                        int32_t v = hufQuadValue(packed, i);
                        coef[k + i] = v < 0 ? negative[-v] : positive[v];
                    }
                    k += 4;
                }
                continue;
            }
            while (k < bandEnd) {
                int16_t packed = hufDecode(bits, book);
                for (int32_t i = 0; i < 2; i++) {
                    int32_t v = hufPairValue(packed, i);
                    int32_t m = v < 0 ? -v : v;
                    // For the escape marker v gives only the sign. When both values of a pair are
                    // markers, their escapes follow the pair's code, first value first.
                    if (m <= 15) {
                        coef[k + i] = v < 0 ? negative[m] : positive[m];
                        continue;
                    }
                    // Only the escape codebook holds magnitude 16: the escape marker.
                    int32_t big = readEscape(bits);
                    if (big < 0) return 0;
                    float mag =
                        big < XAC_POW15_SIZE
                            ? xacPow15[big] * g
                            : (float)((long double)big * sqrtl((long double)big) * (long double)g);
                    coef[k + i] = v < 0 ? -mag : mag;
                }
                k += 2;
            }
        }
    }
    return 1;
}

// Each channel has its own sections and scale factors, while the groups are shared. The right
// channel starts at the bit where the left one stopped, so it cannot be read after a failure in
// the left.
int32_t decChan(XacDXDecoder* dec, const XacBandLayout* layout, const uint8_t* groupEnds,
                float* coef)
{
    XacSections sections;
    uint8_t scale[XAC_MAX_BANDS];
    if (!readSections(dec, layout, &sections)) return 0;
    if (!readScaleFactors(dec, layout, groupEnds, &sections, scale)) return 0;
    return readSpectra(dec, layout, &sections, scale, coef);
}

static int32_t lengthError(int32_t length, int32_t used, int32_t unread)
{
    std::fprintf(stderr, "\nERROR in readCXdata, cxLen = %d, inPtr - cxFrame = %d, bits = %d\n",
                 length, used, unread);
    return -1;
}

// Returns the number of bytes taken, or -1. coef1 may be null only when the decoder is mono.
int32_t readCXdata(XacDXDecoder* dec, const uint8_t* frame, int32_t length, int32_t strict,
                   float* coef0, float* coef1)
{
    if (!dec || !coef0 || (!dec->mono && !coef1)) return -1;
    if (!frame || length < 1) return lengthError(length, 1, 4); // not even the first byte is there
    XacDXBitReader* bits = &dec->bits;
    xacBitsStart(bits, frame, (uint32_t)length);
    dec->enh_flag = frame[0] >> 7;
    dec->windowType = (frame[0] >> 4) & 7;
    const XacBandLayout* layout = dec->layouts[dec->windowType];
    if (!layout || layout->totalBands == 0) return -1; // the decoder's layouts were never set
    readGrouping(dec, layout);
    readMSFlags(dec, layout);
    if (dec->enh_flag) return -1;
    if (!decChan(dec, layout, dec->groupEnds, coef0)) {
        std::fputs("decChan Left failed\n", stderr);
        return -1;
    }
    if (!dec->mono && !decChan(dec, layout, dec->groupEnds, coef1)) {
        std::fputs("decChan Right failed\n", stderr);
        return -1;
    }
    const int32_t used = (int32_t)bits->pos;
    // Codes that end in the look-ahead's zero padding are accepted: only the bytes taken
    // count against the frame's length.
    if (used > length || (strict && used < length)) return lengthError(length, used, bits->count);
    return used;
}
