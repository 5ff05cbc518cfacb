// Arbitrary blocks through the xac adapter, as the audio decoder interface hands them over.
// Byte 0: bit 0 tag 0x501, bit 1 stereo, bit 2 the high rate class, bit 3 section lengths
// as they are; byte 1: frames per block for 0x501 (1 to 8); the rest, cut at every 0xFF 0xFE
// pair, are the blocks. Every block is decoded and taken in pieces; afterwards the same source
// must still decode a good block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder_framework/dxa_interface.h"
#include "xacDXcommon/xac_codec.h"
#include "xacDXcommon/xac_dxa.h"

namespace {

void le16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
}

// Takes a block's PCM in pieces; the result of the last call.
int drain(XSource* src, uint32_t channels)
{
    static int16_t out[4097 * 2];
    for (int guard = 0; guard < 10000; guard++) {
        uint32_t got = 0;
        out[4096 * channels] = 0x5a5a;
        int r = xacdxa_decompress(src, out, nullptr, 4096, &got);
        if (out[4096 * channels] != 0x5a5a || got > 4096) std::abort();
        if (r != DXA_MORE_OUTPUT) return r;
    }
    std::abort(); // a block that never ends
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One library reference for the whole run, so that each source's open does not build
    // the shared tables again.
    static bool ready = [] {
        XacDXError err;
        return xacdxa_register() == 0 && xacDXinit(&err) == 0;
    }();
    if (!ready || size < 2) return 0;
    const uint8_t config = data[0];
    const uint16_t tag = (config & 1) ? WAVE_FORMAT_XAC_MULTI : WAVE_FORMAT_XAC;
    const uint16_t channels = (config & 2) ? 2 : 1;
    const uint32_t rate = (config & 4) ? 48000 : 32000;
    const uint16_t perBlock = (uint16_t)(1 + data[1] % 8);
    std::vector<uint8_t> extra;
    le16(extra, 1024);
    le16(extra, perBlock);
    for (int i = 0; i < 8; i++) extra.push_back(0);
    extra.push_back((config >> 3) & 1);
    extra.push_back(0);
    extra.push_back(0);
    extra.push_back(0);

    XSource* src = nullptr;
    if (ZelDxa_CreateXSource(&src, tag) != 0) std::abort();
    if (ZelDxa_StartXSource(src, channels, rate, 0, 0, 16, extra.data(), (uint16_t)extra.size()) !=
        0)
        std::abort();
    size_t at = 2;
    while (at < size) {
        size_t end = at;
        while (end < size && !(end + 1 < size && data[end] == 0xFF && data[end + 1] == 0xFE)) end++;
        // An exact copy, so that a read past the block is caught.
        std::vector<uint8_t> block(data + at, data + end);
        if (!block.empty()) {
            ZelDxa_AlterXSource(src, block.data(), (uint32_t)block.size());
            drain(src, channels);
        }
        at = end + 2;
    }
    // Silence: one codebook-0 section over the 49 long bands per channel.
    std::vector<uint8_t> frame;
    const bool plain = (config >> 3) & 1;
    if (channels == 1)
        frame =
            plain ? std::vector<uint8_t>{0x00, 0x7e, 0x40} : std::vector<uint8_t>{0x00, 0x7e, 0x20};
    else
        frame = plain ? std::vector<uint8_t>{0x00, 0x7e, 0x41, 0xf9, 0x00}
                      : std::vector<uint8_t>{0x00, 0x7e, 0x21, 0xf8, 0x80};
    std::vector<uint8_t> good;
    if (tag == WAVE_FORMAT_XAC_MULTI) {
        le16(good, (uint32_t)frame.size());
    }
    good.insert(good.end(), frame.begin(), frame.end());
    ZelDxa_AlterXSource(src, good.data(), (uint32_t)good.size());
    if (drain(src, channels) != DXA_OK) std::abort();
    ZelDxa_StopXSource(src);
    ZelDxa_DestroyXSource(src);
    return 0;
}
