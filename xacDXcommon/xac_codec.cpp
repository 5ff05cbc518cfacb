/*
 * Counts the users of the shared tables, creates and destroys decoders, and decodes one frame per
 * call. xacDXinit has to succeed before frames are decoded, and gUsers counts those calls, not
 * decoders. A decoder is one block, the common part followed by the codec's part, and keeps a
 * pointer to its codec table for closing and decoding. Each decode reads the frame into
 * coefficients on the stack and runs the synthesis only when the reader accepted the frame.
 */
#include "xacDXcommon/xac_codec.h"

#include <cstring>

#include "xacDXcommon/readCommon.h"
#include "xacDXcommon/xac_dct4.h"
#include "xacDXcommon/xac_synth.h"
#include "zel_util/zel_mem.h"

namespace {

int32_t gUsers;

} // namespace

const XacDXCodecTable xacDXcodec = {
    .size = (uint32_t)sizeof(XacDXSynth),
    .close = xacDXclose,
    .decodeFrame = xacDXdecodeFrame,
    .create = xacDXcreate,
    .init = xacDXinit,
    .term = xacDXterm,
};

int32_t xacDXinit(XacDXError* err)
{
    xacDXclearError(err);
    if (gUsers > 0) {
        gUsers++;
        return 0;
    }
    // The reader's tables come first and are given up again when the transform fails, so a failed
    // first call counts no user and the next one retries everything.
    if (xacDXcommonInit(err) != 0) return -XACDX_ERR_NO_MEMORY;
    if (transformInit() != 0) {
        xacDXcommonTerm();
        xacDXsetError(err, XACDX_ERR_NO_MEMORY);
        return -XACDX_ERR_NO_MEMORY;
    }
    initWindowTables();
    gUsers = 1;
    return 0;
}

void xacDXterm(void)
{
    if (gUsers <= 0) return;
    if (--gUsers > 0) return;
    transformTerm();
    xacDXcommonTerm();
}

int32_t xacDXusers(void)
{
    return gUsers;
}

// params and codec must not be null, while err may be.
XacDXDecoder* xacDXnew(XacDXError* err, const XacDXParams* params, const XacDXCodecTable* codec)
{
    xacDXclearError(err);
    if (params->version != 0) {
        xacDXsetError(err, XACDX_ERR_VERSION);
        return nullptr;
    }
    if (params->channels != 1 && params->channels != 2) {
        xacDXsetError(err, XACDX_ERR_CHANNELS);
        return nullptr;
    }
    // The record is 16-byte aligned, more than the plain allocator promises.
    const uint32_t size = (uint32_t)sizeof(XacDXDecoder) + codec->size;
    // The size of the common part is a multiple of 16, so the codec's part, which xacDXcodecPart
    // finds at dec + 1, is aligned as well.
    XacDXDecoder* dec = (XacDXDecoder*)zel_memalign(alignof(XacDXDecoder), size);
    if (!dec) {
        xacDXsetError(err, XACDX_ERR_NO_MEMORY);
        return nullptr;
    }
    std::memset((void*)dec, 0, size);
    dec->codec = codec;
    dec->params = *params;
    dec->mono = params->channels == 1 ? 1 : 0;
    dec->monomode = params->channels == 1 ? 2 : 0;
    return dec;
}

XacDXDecoder* xacDXcreate(XacDXError* err, const XacDXParams* params)
{
    XacDXDecoder* dec = xacDXnew(err, params, &xacDXcodec);
    if (!dec) return nullptr;
    setBandLayouts(dec);
    initWindows(dec);
    return dec;
}

void xacDXclose(XacDXDecoder* dec)
{
    (void)dec; // the codec's part holds nothing to release
}

void xacDXdestroy(XacDXDecoder* dec)
{
    if (!dec) return;
    dec->codec->close(dec);
    zel_free(dec);
}

namespace {

// The reader's result for the frame; coef receives both channels.
int32_t readFrame(XacDXDecoder* dec, XacDXError* err, const uint8_t* in, uint32_t inLen,
                  int32_t strict, float* coef)
{
    // Lengths beyond what the reader counts cannot belong to one frame.
    const int32_t length = inLen > 0x7fffffffu ? 0x7fffffff : (int32_t)inLen;
    // Channel 0 takes indexes 0 to 1023 of coef and channel 1 takes 1024 to 2047.
    const int32_t used = readCXdata(dec, in, length, strict, coef, coef + XAC_FRAME_SAMPLES);
    xacDXclearError(err);
    if (used < 0) {
        xacDXsetError(err, XACDX_ERR_BAD_BLOCK);
        return -XACDX_ERR_BAD_BLOCK;
    }
    return used;
}

} // namespace

int32_t xacDXdecodeFrame(XacDXDecoder* dec, XacDXError* err, int16_t* out, const uint8_t* in,
                         uint32_t inLen, int32_t strict)
{
    float coef[2 * XAC_FRAME_SAMPLES];
    const int32_t used = readFrame(dec, err, in, inLen, strict, coef);
    // A rejected frame skips the synthesis, so out is not written.
    if (used >= 0) synthFrame(dec, coef, out);
    return used;
}

int32_t xacDXdecodeFrameFloat(XacDXDecoder* dec, XacDXError* err, float* y0, float* y1,
                              const uint8_t* in, uint32_t inLen, int32_t strict)
{
    float coef[2 * XAC_FRAME_SAMPLES];
    float spare[XAC_FRAME_SAMPLES];
    const int32_t used = readFrame(dec, err, in, inLen, strict, coef);
    // y1 may be null; the second channel's output then goes to spare and is dropped.
    if (used >= 0) synthFrameFloat(dec, coef, y0, y1 ? y1 : spare);
    return used;
}

int32_t xacDXdecompressFrame(XacDXError* err, XacDXDecoder* dec, int16_t* out, const uint8_t** in,
                             uint32_t* inLen, int32_t strict)
{
    xacDXclearError(err);
    if (!dec || !in || !inLen) {
        xacDXsetError(err, XACDX_ERR_BAD_BLOCK);
        return XACDX_ERR_BAD_BLOCK;
    }
    const int32_t used = dec->codec->decodeFrame(dec, err, out, *in, *inLen, strict);
    // Errors turn positive here, so -5 becomes 5, and *in and *inLen stay unchanged for the
    // caller. On success with 1000 bytes and used = 300, *in moves on by 300 and *inLen becomes
    // 700.
    if (used < 0) return -used;
    *in += used;
    *inLen -= (uint32_t)used;
    return 0;
}
