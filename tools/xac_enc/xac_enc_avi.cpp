/*
 * Packs coded frames into blocks and hands them over as one audio stream for the AVI muxer.
 * xacEncToneStream synthesises a sine, codes it with the signal encoder and passes the frames to
 * xacEncAviStream, which groups them, sizes the stream by its largest block and attaches the extra
 * format bytes. The codec library has to be initialised while the signal encoder runs; the packing
 * comes after xacDXterm.
 */
#include "tools/xac_enc/xac_enc_avi.h"

#include <cmath>

#include "tools/xac_enc/xac_enc.h"
#include "tools/xac_enc/xac_enc_signal.h"
#include "xacDXcommon/xac_codec.h"

avi_mux_stream xacEncAviStream(const std::vector<std::vector<uint8_t>>& frames, uint16_t channels,
                               uint32_t sampleRate, uint16_t framesPerBlock)
{
    const uint16_t perBlock = framesPerBlock ? framesPerBlock : 1;
    const uint16_t tag = perBlock == 1 ? 0x500 : 0x501;
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t i = 0; i < frames.size(); i += perBlock) {
        if (perBlock == 1) {
            blocks.push_back(xacEncBlock500(frames[i]));
            continue;
        }
        // Ten frames at four per block give blocks of 4, 4 and 2: the end is capped at the frame
        // count.
        const size_t end = std::min(frames.size(), i + perBlock);
        blocks.push_back(xacEncBlock501({frames.begin() + (long)i, frames.begin() + (long)end}));
    }
    uint32_t largest = 0;
    for (const auto& b : blocks) largest = std::max(largest, (uint32_t)b.size());
    avi_mux_stream s =
        avi_mux_audio(tag, channels, sampleRate, (int)blocks.size(), largest, 1024u * perBlock);
    s.extra = xacEncWaveExtra(1024, perBlock, 0, 0, 0);
    s.bits_per_sample = 16;
    for (size_t i = 0; i < blocks.size(); i++) {
        s.frames[i].bytes = blocks[i];
        s.frames[i].size = (uint32_t)blocks[i].size();
        s.frames[i].key = true;
    }
    return s;
}

avi_mux_stream xacEncToneStream(int seconds, uint16_t channels, uint32_t sampleRate,
                                uint16_t framesPerBlock)
{
    const size_t samples = (size_t)seconds * sampleRate;
    std::vector<double> pcm(samples * channels);
    for (size_t i = 0; i < samples; i++)
        for (uint16_t c = 0; c < channels; c++)
            pcm[i * channels + c] =
                std::sin(2.0 * M_PI * 440.0 * (double)i / sampleRate) * 0.25 * 32767.0;
    XacDXError err;
    xacDXinit(&err); // the encoder reads the codec's shared tables
    XacEncSignalParams p;
    p.sampleRate = sampleRate;
    p.channels = channels;
    // Both channels carry the same samples, so M/S leaves the first coded channel, (r - l) / 2, at
    // zero.
    p.msStereo = channels == 2;
    std::vector<std::vector<uint8_t>> frames;
    xacEncEncodeSignal(p, pcm, {}, &frames);
    xacDXterm();
    return xacEncAviStream(frames, channels, sampleRate, framesPerBlock);
}
