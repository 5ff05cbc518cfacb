// The xac codec interface: the library's shared tables kept alive by a plain reference
// count (xacDXinit before the first decoder, xacDXterm after the last), decoders created
// from XacDXParams, and one compressed frame at a time decoded into 1024 PCM samples per
// channel (stereo interleaved left, right). Failures fill the caller's XacDXError with a
// code and its text. No locks: init and term must not run on two threads at once.
#pragma once

#include <cstdint>

#include "xacDXcommon/xacDX.h"

extern const XacDXCodecTable xacDXcodec;

// 0, or -XACDX_ERR_NO_MEMORY (error 7) when the first user's tables cannot be built; the
// library then does not count as initialised.
int32_t xacDXinit(XacDXError* err);
void xacDXterm(void);
int32_t xacDXusers(void);

XacDXDecoder* xacDXnew(XacDXError* err, const XacDXParams* params, const XacDXCodecTable* codec);
XacDXDecoder* xacDXcreate(XacDXError* err, const XacDXParams* params);
void xacDXclose(XacDXDecoder* dec);
void xacDXdestroy(XacDXDecoder* dec);
// 0 with *in and *inLen moved past the frame, or a positive error code with both unchanged.
int32_t xacDXdecompressFrame(XacDXError* err, XacDXDecoder* dec, int16_t* out, const uint8_t** in,
                             uint32_t* inLen, int32_t strict);
// Bytes used, or -XACDX_ERR_BAD_BLOCK. out NULL advances the decoder without PCM.
int32_t xacDXdecodeFrame(XacDXDecoder* dec, XacDXError* err, int16_t* out, const uint8_t* in,
                         uint32_t inLen, int32_t strict);
// The same frame decode, handing out the samples as floats before their 16-bit conversion
// (y1 unused for mono); for measurements that must not saturate.
int32_t xacDXdecodeFrameFloat(XacDXDecoder* dec, XacDXError* err, float* y0, float* y1,
                              const uint8_t* in, uint32_t inLen, int32_t strict);
