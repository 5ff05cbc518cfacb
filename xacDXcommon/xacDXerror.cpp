/*
 * Fills and clears the codec's error record from a fixed set of string constants, so owned stays 0
 * and no message has to be freed; a null record is accepted and ignored.
 */
#include "xacDXcommon/xacDX.h"

const char* xacDXerrorText(int32_t code)
{
    switch (code) {
    case XACDX_ERR_VERSION: return "Unsupported version of bitstream";
    case XACDX_ERR_CHANNELS: return "Must be 1 or 2 channels";
    case XACDX_ERR_BAD_BLOCK: return "Invalid compressed data block";
    case XACDX_ERR_NO_MEMORY: return "Unable to allocate memory\n";
    default: return "";
    }
}

void xacDXclearError(XacDXError* err)
{
    if (!err) return;
    err->code = 0;
    err->message = "";
    err->owned = 0;
}

void xacDXsetError(XacDXError* err, int32_t code)
{
    if (!err) return;
    err->code = code;
    err->message = xacDXerrorText(code);
    err->owned = 0;
}
