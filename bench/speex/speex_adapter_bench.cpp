// Speex decoding through the adapter against libspeex called directly on the same packets,
// in the same run: a 16 kHz wide-band and an 8 kHz narrow-band stream of 10 s, 10 packets
// to a block, handed out in pieces of 1024 sample frames. Each iteration times both ways in
// turn. Counters: "x_realtime", seconds of audio the adapter decodes per second; "vs_direct",
// the adapter's throughput over the direct calls' (1.0 means no overhead).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "decoder_framework/dxa_interface.h"
#include "speex_adapter/speex_adapter.h"
#include "tools/speex_enc/speex_enc.h"

namespace {

const int kSeconds = 10;
const int kPerBlock = 10;
const uint32_t kPiece = 1024;

using clock_type = std::chrono::steady_clock;

// Joins each run of ten packets into one block. The inner bound lets the last block be shorter
// when the packet count is no multiple of ten.
std::vector<std::vector<uint8_t>> blocks_of(const speex_enc_stream& s)
{
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t i = 0; i < s.packets.size(); i += kPerBlock) {
        std::vector<uint8_t> b;
        for (size_t k = i; k < i + kPerBlock && k < s.packets.size(); k++)
            b.insert(b.end(), s.packets[k].begin(), s.packets[k].end());
        blocks.push_back(b);
    }
    return blocks;
}

// libspeex alone: the same reads and decodes, into one frame buffer.
double direct_seconds(const speex_enc_stream& s, const std::vector<std::vector<uint8_t>>& blocks,
                      void* dec, SpeexBits* bits, std::vector<int16_t>* pcm)
{
    auto t0 = clock_type::now();
    for (const std::vector<uint8_t>& b : blocks) {
        // Walks the block in steps of block_align, one packet each; a rest shorter than that is
        // not read.
        for (size_t at = 0; at + s.block_align <= b.size(); at += s.block_align) {
            speex_bits_read_from(bits, reinterpret_cast<const char*>(b.data() + at), s.block_align);
            // A packet may hold several frames, so decoding goes on while at least a byte's worth
            // of bits is left. A nonzero result, end of stream or corrupt data, ends this packet
            // only and the outer loop takes the next.
            while (speex_bits_remaining(bits) >= 8)
                if (speex_decode_int(dec, bits, pcm->data()) != 0) break;
        }
    }
    benchmark::DoNotOptimize(pcm->data());
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Feeds each block to the adapter and drains it before the next one; frames is added to, not
// reset, so it sums over all calls.
double adapter_seconds(const std::vector<std::vector<uint8_t>>& blocks, XSource* src, AudioDst* dst,
                       uint64_t* frames)
{
    auto t0 = clock_type::now();
    for (const std::vector<uint8_t>& b : blocks) {
        ZelDxa_AlterXSource(src, b.data(), uint32_t(b.size()));
        int rc;
        do {
            // Back to the start before each piece, because the output buffer has room for just one
            // piece of 1024. A block of 3200 samples therefore takes at least four calls.
            ZelDxa_SetAudioDstPosition(dst, 0);
            uint32_t got = 0;
            rc = ZelDxa_dxS(src, dst, kPiece, &got);
            *frames += got;
        } while (rc == DXA_MORE_OUTPUT);
    }
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void decode(benchmark::State& state)
{
    const int mode = int(state.range(0));
    const int rate = speex_enc_mode_rate(mode);
    // Speex frames last 20 ms: 160 samples at 8 kHz, 320 at 16 kHz. This sizes the buffer that
    // speex_decode_int fills with one frame per call.
    const int frame = mode == 0 ? 160 : 320;
    speex_enc_stream s;
    if (speex_enc_encode(mode, 1, 8, 1, speex_enc_signal(rate, 1, rate * kSeconds), &s) != 0) {
        state.SkipWithError("encoding failed");
        return;
    }
    std::vector<std::vector<uint8_t>> blocks = blocks_of(s);

    // Comes before the source is created, so that a decoder for the Speex tag is there to be
    // found.
    speexdxa_register();
    XSource* src = nullptr;
    AudioDst* dst = nullptr;
    std::vector<int16_t> out(kPiece);
    ZelDxa_CreateXSource(&src, WAVE_FORMAT_SPEEX);
    ZelDxa_CreateAudioDst(&dst, out.data(), nullptr, int32_t(kPiece), 16, 1, rate);
    if (ZelDxa_StartXSource(src, 1, uint32_t(rate), uint32_t(rate) * 2, s.block_align, 16,
                            s.extra.data(), uint16_t(s.extra.size())) != DXA_OK) {
        state.SkipWithError("the adapter does not open the stream");
        return;
    }
    void* dec = speex_decoder_init(speex_lib_get_mode(mode));
    int on = 1;
    // The perceptual enhancer adds work to each decoded frame, so this setting weighs on the
    // direct time and with it on vs_direct.
    speex_decoder_ctl(dec, SPEEX_SET_ENH, &on);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> pcm(static_cast<size_t>(frame));

    double adapter = 0, direct = 0;
    uint64_t frames = 0;
    // Taking turns within an iteration lets slow changes in machine speed fall on both sums alike.
    // Both decoders carry their state on from one pass to the next.
    for (auto _ : state) {
        direct += direct_seconds(s, blocks, dec, &bits, &pcm);
        adapter += adapter_seconds(blocks, src, dst, &frames);
    }
    // frames and adapter both cover all iterations, so their quotient needs no division by the
    // iteration count.
    const double audio_seconds = double(frames) / rate;
    state.counters["x_realtime"] = audio_seconds / adapter;
    // Both ways decode the same packets, so the inverse ratio of times is the ratio of
    // throughputs: 0.9 s direct against 1.0 s through the adapter gives 0.9.
    state.counters["vs_direct"] = direct / adapter;
    state.SetLabel(mode == 0 ? "8 kHz narrow-band" : "16 kHz wide-band");

    speex_bits_destroy(&bits);
    speex_decoder_destroy(dec);
    // The source is stopped and destroyed while its decoder is still registered.
    ZelDxa_StopXSource(src);
    ZelDxa_DestroyXSource(src);
    ZelDxa_DestroyAudioDst(dst);
    speexdxa_unregister();
}

BENCHMARK(decode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
