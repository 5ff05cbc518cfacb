/*
 * Adapts the codec to a framework that pulls PCM through callbacks. Creation attaches the
 * callbacks and returns a zeroed record, open parses the extra format bytes and makes the decoder,
 * and decompress decodes a whole input block into the record's buffer, then serves it over as many
 * calls as the caller needs. bytesBuffered steers this: a new block is fetched only when it is
 * zero, and readPtr advances as it falls. A record holds at most one library reference and one
 * decoder, and both are given back by close.
 */
#include "xacDXcommon/xac_dxa.h"

#include <atomic>
#include <cstring>

#include "decoder_framework/dxa_interface.h"
#include "xacDXcommon/xac_codec.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

std::atomic<int> xacdxa_loglevel{ZELLOG_ERROR};

// The level is tested first, so the arguments of a suppressed line are not evaluated.
#define XACDXA_ERROR(...)                                                                          \
    do {                                                                                           \
        if (xacdxa_loglevel.load(std::memory_order_relaxed) >= ZELLOG_ERROR)                       \
            zel_log_error(__VA_ARGS__);                                                            \
    } while (0)

namespace {

uint16_t le16(const uint8_t* p)
{
    // Built from single bytes, so alignment and host byte order do not matter: bytes 01 05 give
    // 0x501.
    return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p)
{
    return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16;
}

XacDxaState* record(XSource* source)
{
    return source ? (XacDxaState*)ZelDxa_GetXSourcePrivate(source) : nullptr;
}

uint32_t framesPerBlock(const XacDxaState* s)
{
    // Tag 0x500 means one frame per block, whatever the frame count in its extra bytes says.
    return s->tag == WAVE_FORMAT_XAC_MULTI ? s->extra.framesPerBlock : 1u;
}

// Decodes the current block into the PCM buffer; true when it was good.
bool decodeBlock(XacDxaState* s, const uint8_t* data, uint32_t length, uint32_t channels)
{
    // A single frame has to use up its block exactly; any byte left over makes the block bad.
    if (s->tag != WAVE_FORMAT_XAC_MULTI) {
        const uint8_t* in = data;
        uint32_t left = length;
        int32_t r = xacDXdecompressFrame(&s->error, s->decoder, s->pcm, &in, &left, 0);
        if (r != 0 || left != 0) {
            XACDXA_ERROR("xacdxa: bad block of %u bytes (result %d, %u bytes left over)\n", length,
                         r, left);
            return false;
        }
        return true;
    }
    const uint32_t frames = s->extra.framesPerBlock;
    const size_t frameSamples = (size_t)s->extra.samplesPerFrame * channels;
    uint32_t pos = 0;
    uint64_t total = 0; // the lengths claimed so far, with their fields
    for (uint32_t i = 0; i < frames; i++) {
        // pos never gets ahead of total, which is at most length here, so the subtraction cannot
        // wrap. A lone trailing byte ends the loop and is then caught by the comparison of pos
        // with length.
        if (length - pos < 2) break;
        const uint32_t L = le16(data + pos);
        // In a block of 300 bytes, a first frame claiming 100 brings total to 102. The second may
        // then claim at most 196, since 102 + 2 + 196 = 300.
        total += (uint64_t)L + 2;
        if (total > length) {
            // The frame claims more than its block holds: the block goes, the stream stays.
            xacDXsetError(&s->error, XACDX_ERR_BAD_BLOCK);
            XACDXA_ERROR("xacdxa: frame %u claims %u bytes, more than its block of %u holds\n", i,
                         L, length);
            return false;
        }
        const uint8_t* in = data + pos + 2;
        uint32_t left = L;
        int32_t r =
            xacDXdecompressFrame(&s->error, s->decoder, s->pcm + i * frameSamples, &in, &left, 0);
        if (r != 0) {
            XACDXA_ERROR("xacdxa: frame %u of the block failed (%d: %s)\n", i, r, s->error.message);
            return false;
        }
        // The position follows the bytes the decoder used, so the next length field is read right
        // where this frame ended.
        pos = (uint32_t)(in - data);
    }
    if (pos != length) {
        XACDXA_ERROR("xacdxa: block of %u bytes ends after %u bytes of frames\n", length, pos);
        return false;
    }
    return true;
}

} // namespace

int xacdxa_register(void)
{
    int r = ZelDxa_RegisterDecoder(xacdxa_create, WAVE_FORMAT_XAC);
    // The second tag is tried only after the first succeeded, and r carries the first failure.
    if (r == 0) r = ZelDxa_RegisterDecoder(xacdxa_create, WAVE_FORMAT_XAC_MULTI);
    return r;
}

int xacdxa_unregister(void)
{
    // Both tags are removed even when the first removal fails; the first nonzero result is
    // returned.
    int a = ZelDxa_UnregisterDecoder(WAVE_FORMAT_XAC);
    int b = ZelDxa_UnregisterDecoder(WAVE_FORMAT_XAC_MULTI);
    return a ? a : b;
}

void* xacdxa_create(XSource* source, uint32_t tag)
{
    // The zeroing matters: a null decoder and a libraryRef of 0 tell open and close that nothing
    // is held yet.
    XacDxaState* s = (XacDxaState*)zel_calloc(1, (uint32_t)sizeof(XacDxaState));
    if (!s) return nullptr;
    s->tag = (uint16_t)tag;
    s->readPtr = (const uint8_t*)s->pcm;
    ZelDxa_SetOpenCallback(source, xacdxa_open);
    ZelDxa_SetCloseCallback(source, xacdxa_close);
    ZelDxa_SetFreeCallback(source, xacdxa_free);
    ZelDxa_SetResetCallback(source, xacdxa_reset);
    ZelDxa_SetDecompressCallback(source, xacdxa_decompress);
    return s;
}

int xacdxa_open(XSource* source)
{
    XacDxaState* s = record(source);
    if (!s) return XACDXA_ERR_NO_RECORD;
    uint16_t channels = 0, extraSize = 0;
    uint32_t rate = 0;
    const uint8_t* extra = nullptr;
    int r = ZelDxa_GetXSourceFormat(source, &channels, &rate, nullptr, nullptr, nullptr, &extra,
                                    &extraSize);
    if (r != 0) return r;
    xacDXclearError(&s->error);
    // Taken once per record, so a second open does not raise the library's count again. If a later
    // step of open fails, the reference stays until close.
    if (!s->libraryRef) {
        if (xacDXinit(&s->error) != 0) return XACDXA_ERR_DECODER;
        s->libraryRef = 1;
    }
    if (extraSize != XACDXA_EXTRA_BYTES || !extra) {
        XACDXA_ERROR("xacdxa: %u extra format bytes, not 16\n", extraSize);
        return XACDXA_ERR_BAD_INPUT;
    }
    s->extra.samplesPerFrame = le16(extra);
    s->extra.framesPerBlock = le16(extra + 2);
    s->extra.version = le32(extra + 4);
    s->extra.parameter2 = le32(extra + 8);
    s->extra.flags = le32(extra + 12);
    // In 64 bits: the product of two 16-bit counts and 4 must not wrap past the bound.
    const uint64_t spf = s->extra.samplesPerFrame > 1024 ? s->extra.samplesPerFrame : 1024;
    // Each frame counts as at least 1024 samples, the codec's own frame size, at 4 bytes for a
    // 16-bit stereo pair. With 1024 samples, 256 frames need exactly 1048576 bytes and pass, while
    // 257 are refused.
    if ((uint64_t)framesPerBlock(s) * spf * 4 > XACDXA_PCM_BYTES) {
        XACDXA_ERROR("xacdxa: %u frames of %u samples do not fit the PCM buffer\n",
                     framesPerBlock(s), s->extra.samplesPerFrame);
        return XACDXA_ERR_TOO_LARGE;
    }
    if (s->decoder) {
        xacDXdestroy(s->decoder);
        s->decoder = nullptr;
    }
    // Only the low three flag bits are handed to the codec.
    XacDXParams params = {s->extra.version, s->extra.flags & 7u, s->extra.parameter2, rate,
                          channels};
    s->decoder = xacDXcreate(&s->error, &params);
    if (!s->decoder) {
        XACDXA_ERROR("xacdxa: no decoder (%d: %s)\n", s->error.code, s->error.message);
        return XACDXA_ERR_DECODER;
    }
    // PCM decoded under an earlier format is dropped, so the next decompress call starts with a
    // new block.
    s->bytesBuffered = 0;
    return 0;
}

int xacdxa_close(XSource* source)
{
    XacDxaState* s = record(source);
    if (!s) return 0;
    // The decoder goes before the library reference, because the last reference takes the shared
    // tables with it. Clearing both fields makes a repeated close do nothing.
    if (s->decoder) {
        xacDXdestroy(s->decoder);
        s->decoder = nullptr;
    }
    if (s->libraryRef) {
        xacDXterm();
        s->libraryRef = 0;
    }
    return 0;
}

int xacdxa_free(XSource* source)
{
    XacDxaState* s = record(source);
    if (!s) return 0;
    // A source destroyed while open still gives its decoder and reference back.
    xacdxa_close(source);
    zel_free(s);
    return 0;
}

int xacdxa_reset(XSource* source)
{
    XacDxaState* s = record(source);
    // Undelivered PCM is discarded and the next decompress call reads a new block; the decoder
    // itself is not touched.
    if (s) s->bytesBuffered = 0;
    return 0;
}

int xacdxa_decompress(XSource* source, int16_t* out, int16_t* out2, uint32_t frames, uint32_t* got)
{
    (void)out2;
    XacDxaState* s = record(source);
    if (!s) return XACDXA_ERR_NO_RECORD;
    uint16_t channels = 0;
    int r = ZelDxa_GetXSourceFormat(source, &channels, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
    if (r != 0) return r;
    // Bytes for one sample of every channel: 2 for mono, 4 for stereo.
    const uint32_t B = (uint32_t)channels * 2;
    if (s->bytesBuffered == 0) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        if ((r = ZelDxa_GetXSourceInputData(source, &data)) != 0) return r;
        if ((r = ZelDxa_GetXSourceInputLength(source, &length)) != 0) return r;
        s->readPtr = (const uint8_t*)s->pcm;
        bool good = false;
        if (!s->decoder) {
            XACDXA_ERROR("xacdxa: block given to a source that is not open\n");
        } else if (channels != s->decoder->params.channels) {
            XACDXA_ERROR("xacdxa: %u channels, the decoder was opened for %u\n", channels,
                         s->decoder->params.channels);
        } else {
            good = decodeBlock(s, data, length, channels);
        }
        // Taken from the format, not from the decode result. After a bad block the following calls
        // therefore still hand out the buffer for that block's nominal length before new input is
        // read.
        s->bytesBuffered = (uint32_t)s->extra.samplesPerFrame * framesPerBlock(s) * B;
        if (!s->decoder || channels != s->decoder->params.channels)
            s->bytesBuffered = 0; // nothing was decoded for this format
        if (!good) return XACDXA_ERR_BAD_INPUT;
    }
    const uint64_t requested = (uint64_t)B * frames;
    // A stereo block of 1024 samples buffers 4096 bytes. A request for 576 frames takes 2304 and
    // reports more output; the next one gets the remaining 1792 bytes, which is 448 frames, and
    // ends the block.
    const uint32_t n = requested < s->bytesBuffered ? (uint32_t)requested : s->bytesBuffered;
    // With a null out the samples are skipped but still count as delivered.
    if (n && out) std::memcpy(out, s->readPtr, n);
    s->readPtr += n;
    s->bytesBuffered -= n;
    *got = B ? n / B : 0;
    return s->bytesBuffered ? DXA_MORE_OUTPUT : DXA_OK;
}
