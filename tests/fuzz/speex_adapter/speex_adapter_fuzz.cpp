// Wave formats and blocks into the Speex decoder through the audio decoder interface.
// Byte 0: bits 0-1 the channel count, bits 2-7 the frames asked for per call (1 + 61 x n);
// bytes 1-2 the block align (little-endian); byte 3 the extra size; then the extra bytes;
// then blocks, each behind a 2-byte little-endian length. Every block is decoded to its end
// (or an error), and each call must give no more frames than it was asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder_framework/dxa_interface.h"
#include "speex_adapter/speex_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        speexdxa_loglevel.store(0);
        return speexdxa_register() == DXA_OK;
    }();
    if (!ready) std::abort();
    if (size < 4) return 0;
    const uint16_t channels = data[0] & 3;
    const uint32_t piece = 1 + 61u * (data[0] >> 2);
    const uint16_t block_align = uint16_t(data[1] | data[2] << 8);
    size_t at = 4;
    size_t extra_size = data[3];
    if (extra_size > size - at) extra_size = size - at;
    // Copies of exactly their sizes, so that any read past them is caught.
    std::vector<uint8_t> extra(extra_size);
    if (extra_size) std::memcpy(extra.data(), data + at, extra_size);
    at += extra_size;

    XSource* src = nullptr;
    if (ZelDxa_CreateXSource(&src, WAVE_FORMAT_SPEEX) != DXA_OK) std::abort();
    const uint16_t out_channels = channels == 2 ? 2 : 1;
    std::vector<int16_t> out(size_t(piece) * out_channels);
    AudioDst* dst = nullptr;
    ZelDxa_CreateAudioDst(&dst, out.data(), nullptr, int32_t(piece), 16, out_channels, 8000);
    int rc = ZelDxa_StartXSource(src, channels, 8000, 16000, block_align, 16,
                                 extra.empty() ? nullptr : extra.data(), uint16_t(extra.size()));
    while (rc == DXA_OK && at + 2 <= size) {
        size_t length = size_t(data[at] | data[at + 1] << 8);
        at += 2;
        if (length > size - at) length = size - at;
        std::vector<uint8_t> block(length);
        if (length) std::memcpy(block.data(), data + at, length);
        at += length;
        if (block.empty()) continue;
        ZelDxa_AlterXSource(src, block.data(), uint32_t(block.size()));
        int step;
        do {
            ZelDxa_SetAudioDstPosition(dst, 0);
            uint32_t got = 0;
            step = ZelDxa_dxS(src, dst, piece, &got);
            if (got > piece) std::abort();
        } while (step == DXA_MORE_OUTPUT);
    }
    ZelDxa_StopXSource(src);
    ZelDxa_DestroyXSource(src);
    ZelDxa_DestroyAudioDst(dst);
    return 0;
}
