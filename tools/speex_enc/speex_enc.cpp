/*
 * Generates a synthetic signal, encodes it with libspeex into packets of equal size, decodes such
 * packets again with libspeex as a reference, and packs them into the blocks of an AVI audio
 * stream. speex_enc_encode fills a speex_enc_stream with the packets and the format values that
 * the decoder and the AVI packing both read, so it has to succeed first. Samples are 16-bit and
 * interleaved by channel throughout.
 */
#include "tools/speex_enc/speex_enc.h"

#include <cmath>
#include <cstdlib>

#include <speex/speex.h>
#include <speex/speex_callbacks.h>
#include <speex/speex_header.h>
#include <speex/speex_stereo.h>

int speex_enc_mode_rate(int mode)
{
    return mode == 0 ? 8000 : mode == 1 ? 16000 : 32000;
}

// The result depends on the arguments alone. samples counts per channel, so the vector holds
// samples * channels values.
std::vector<int16_t> speex_enc_signal(int rate, int channels, int samples, int seed)
{
    std::vector<int16_t> pcm(size_t(samples) * size_t(channels));
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < samples; i++) {
        double t = double(i) / rate;
        // A chord with a slow tremolo, so that every frame is a little different.
        double env = 0.6 + 0.4 * std::sin(2 * pi * (1.3 + 0.1 * seed) * t);
        for (int c = 0; c < channels; c++) {
            // The channels differ in pitch and loudness, so a swapped or merged pair shows: with
            // seed 0 the first is at 220 Hz, the second at 330 Hz and a third of the level.
            double f = 220.0 * (1 + c * 0.5) + 30.0 * seed;
            double v = env * (std::sin(2 * pi * f * t) + 0.5 * std::sin(2 * pi * 2.7 * f * t));
            double level = c == 0 ? 9000.0 : 3000.0;
            // Fits 16 bits without clipping: env is at most 1.0 and the two sines sum to at most
            // 1.5, so the peak stays within 1.5 * 9000 = 13500.
            pcm[size_t(i) * channels + c] = int16_t(std::lround(v * level));
        }
    }
    return pcm;
}

// Returns -1 for bad arguments or a failed encoder, before *out is touched, and also when packet
// sizes differ, in which case *out is filled. Input shorter than one packet gives 0 with no
// packets and block_align 0.
int speex_enc_encode(int mode, int channels, int quality, int frames_per_packet,
                     const std::vector<int16_t>& pcm, speex_enc_stream* out)
{
    if (mode < 0 || mode >= SPEEX_NB_MODES || (channels != 1 && channels != 2) ||
        frames_per_packet < 1)
        return -1;
    const SpeexMode* m = speex_lib_get_mode(mode);
    void* enc = speex_encoder_init(m);
    if (!enc) return -1;
    // Variable bit rate is turned off so that the packets come out equally long, as the single
    // block_align requires.
    int vbr = 0;
    speex_encoder_ctl(enc, SPEEX_SET_VBR, &vbr);
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
    int frame_size = 0;
    speex_encoder_ctl(enc, SPEEX_GET_FRAME_SIZE, &frame_size);
    int rate = speex_enc_mode_rate(mode);
    speex_encoder_ctl(enc, SPEEX_SET_SAMPLING_RATE, &rate);

    *out = speex_enc_stream{};
    out->mode = mode;
    out->channels = channels;
    out->rate = rate;
    out->frame_size = frame_size;
    out->frames_per_packet = frames_per_packet;

    SpeexHeader header;
    speex_init_header(&header, rate, channels, m);
    header.frames_per_packet = frames_per_packet;
    header.vbr = 0;
    int header_size = 0;
    char* packet = speex_header_to_packet(&header, &header_size);
    // Two zero bytes go ahead of the Speex header packet. That packet is allocated by libspeex,
    // hence copied here and released with speex_header_free.
    out->extra.assign(2, 0);
    out->extra.insert(out->extra.end(), packet, packet + header_size);
    speex_header_free(packet);

    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> frame(size_t(frame_size) * channels);
    std::vector<char> bytes(4096);
    const size_t packet_samples = size_t(frame_size) * channels * frames_per_packet;
    int rc = 0;
    // Only whole packets are encoded and a shorter tail is dropped. Mono with 160-sample frames
    // and 2 frames per packet takes 320 samples at a time, so 1000 samples give 3 packets and
    // leave 40.
    for (size_t at = 0; at + packet_samples <= pcm.size(); at += packet_samples) {
        speex_bits_reset(&bits);
        for (int f = 0; f < frames_per_packet; f++) {
            frame.assign(pcm.begin() + long(at + size_t(f) * frame_size * channels),
                         pcm.begin() + long(at + size_t(f + 1) * frame_size * channels));
            // Must precede speex_encode_int: it writes the stereo information into the bits and
            // mixes the frame down to mono in place, which is what the encoder takes. frame is a
            // copy, so pcm keeps its samples.
            if (channels == 2) speex_encode_stereo_int(frame.data(), frame_size, &bits);
            speex_encode_int(enc, frame.data(), &bits);
        }
        int n = speex_bits_write(&bits, bytes.data(), int(bytes.size()));
        out->packets.emplace_back(bytes.begin(), bytes.begin() + n);
        // The first packet sets the size; a later one that differs makes the result -1, but
        // encoding goes on.
        if (out->block_align == 0) out->block_align = uint16_t(n);
        if (n != out->block_align) rc = -1;
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return rc;
}

// Returns the interleaved samples of all packets, or an empty vector when no decoder can be made.
std::vector<int16_t> speex_enc_reference_decode(const speex_enc_stream& s)
{
    std::vector<int16_t> pcm;
    void* dec = speex_decoder_init(speex_lib_get_mode(s.mode));
    if (!dec) return pcm;
    int on = 1;
    speex_decoder_ctl(dec, SPEEX_SET_ENH, &on);
    SpeexStereoState* stereo = speex_stereo_state_init();
    // The stereo information travels inside the bitstream. This handler stores it in stereo while
    // speex_decode_int runs, so the state must live as long as decoding does.
    if (s.channels == 2) {
        SpeexCallback cb{};
        cb.callback_id = SPEEX_INBAND_STEREO;
        cb.func = speex_std_stereo_request_handler;
        cb.data = stereo;
        speex_decoder_ctl(dec, SPEEX_SET_HANDLER, &cb);
    }
    SpeexBits bits;
    speex_bits_init(&bits);
    // Room for two channels, because speex_decode_stereo_int expands the mono frame in place.
    std::vector<int16_t> frame(size_t(s.frame_size) * 2);
    for (const std::vector<uint8_t>& p : s.packets) {
        speex_bits_read_from(&bits, reinterpret_cast<const char*>(p.data()), int(p.size()));
        for (int f = 0; f < s.frames_per_packet; f++) {
            // An error or the end of the bits gives up the rest of this packet only; decoding
            // resumes with the next.
            if (speex_decode_int(dec, &bits, frame.data()) != 0) break;
            if (s.channels == 2) speex_decode_stereo_int(frame.data(), s.frame_size, stereo);
            pcm.insert(pcm.end(), frame.begin(), frame.begin() + long(s.frame_size) * s.channels);
        }
    }
    speex_bits_destroy(&bits);
    speex_stereo_state_destroy(stereo);
    speex_decoder_destroy(dec);
    return pcm;
}

// Joins packets_per_block packets, which must be at least 1, into each AVI block. Left-over
// packets are dropped: 10 packets at 3 per block make 3 blocks.
avi_mux_stream speex_enc_avi_stream(const speex_enc_stream& s, int packets_per_block)
{
    const uint32_t samples_per_block =
        uint32_t(s.frame_size * s.frames_per_packet * packets_per_block);
    const int blocks = int(s.packets.size()) / packets_per_block;
    avi_mux_stream a =
        avi_mux_audio(0xA109, uint16_t(s.channels), uint32_t(s.rate), blocks,
                      uint32_t(s.block_align) * uint32_t(packets_per_block), samples_per_block);
    // Stays the size of one packet although a block holds several, so a reader can split the block
    // again.
    a.block_align = s.block_align;
    a.bits_per_sample = 16;
    a.extra = s.extra;
    for (int b = 0; b < blocks; b++) {
        avi_mux_frame& f = a.frames[size_t(b)];
        // The block's bytes are replaced by the real packets, and size is then set from what was
        // actually copied.
        f.bytes.clear();
        for (int k = 0; k < packets_per_block; k++) {
            const std::vector<uint8_t>& p = s.packets[size_t(b * packets_per_block + k)];
            f.bytes.insert(f.bytes.end(), p.begin(), p.end());
        }
        f.size = uint32_t(f.bytes.size());
    }
    return a;
}
