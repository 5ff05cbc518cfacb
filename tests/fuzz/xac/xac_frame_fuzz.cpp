// Arbitrary frames into the xac frame reader. Byte 0 picks the decoder: bit 0 stereo,
// bit 1 the high rate class, bit 2 section lengths as they are, bit 3 strict; the rest is
// the frame. After every input the same decoder must still read a good frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xacDXcommon/readCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        XacDXError err;
        return xacDXcommonInit(&err) == 0;
    }();
    if (!ready) std::abort();
    if (size < 1) return 0;
    const uint8_t config = data[0];
    XacDXDecoder dec;
    std::memset(&dec, 0, sizeof dec);
    dec.params.flags = (config >> 2) & 1u;
    dec.params.sampleRate = (config & 2) ? 44100 : 22050;
    dec.params.channels = (config & 1) ? 2 : 1;
    dec.mono = dec.params.channels == 1;
    setBandLayouts(&dec);

    // A copy of exactly the frame's size, so that any read past it is caught.
    std::vector<uint8_t> frame(data + 1, data + size);
    static float coef0[XAC_FRAME_SAMPLES], coef1[XAC_FRAME_SAMPLES];
    int32_t used = readCXdata(&dec, frame.empty() ? nullptr : frame.data(), (int32_t)frame.size(),
                              (config >> 3) & 1, coef0, coef1);
    if (used > (int32_t)frame.size() || used == 0) std::abort();

    // One codebook-0 section over the 49 long bands per channel: 31 (escape), then 17 or 18.
    static const uint8_t zero[2][3] = {{0x00, 0x7e, 0x20}, {0x00, 0x7e, 0x40}};
    static const uint8_t zeroStereo[2][5] = {{0x00, 0x7e, 0x21, 0xf8, 0x80},
                                             {0x00, 0x7e, 0x41, 0xf9, 0x00}};
    const int plain = (int)dec.params.flags;
    const uint8_t* good = dec.mono ? zero[plain] : zeroStereo[plain];
    const int32_t goodLen = dec.mono ? 3 : 5;
    std::vector<uint8_t> again(good, good + goodLen);
    if (readCXdata(&dec, again.data(), goodLen, 1, coef0, coef1) != goodLen) std::abort();
    for (float c : coef0)
        if (c != 0.0f) std::abort();
    return 0;
}
