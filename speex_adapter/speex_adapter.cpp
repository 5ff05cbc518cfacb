/*
 * Decodes Speex packets into PCM held in one record per source. The create function hooks the
 * callbacks into the source and returns the record that the others fetch back from it. The open
 * builds a decoder from the header in the format's extra bytes, and the decompress call depends on
 * that decoder. Decompress takes in an input block when no PCM is buffered, decodes it into the
 * record, then delivers from the front of the buffer over as many calls as the caller needs. A
 * reset between calls empties that buffer, so the next call reads input again.
 */
#include "speex_adapter/speex_adapter.h"

#include <cstring>

#include <speex/speex_callbacks.h>
#include <speex/speex_header.h>

#include "speex_adapter/speex_quiet.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

std::atomic<int> speexdxa_loglevel{ZELLOG_ERROR};

// The level is tested before the printer is called, so the arguments of a suppressed line are not
// evaluated. The do-while makes the macro one statement, usable after an if without braces.
#define SPEEXDXA_LOG(level, printer, ...)                                                          \
    do {                                                                                           \
        if (speexdxa_loglevel.load(std::memory_order_relaxed) >= (level)) printer(__VA_ARGS__);    \
    } while (0)
#define SPEEXDXA_ERROR(...) SPEEXDXA_LOG(ZELLOG_ERROR, zel_log_error, __VA_ARGS__)
#define SPEEXDXA_DEBUG(...) SPEEXDXA_LOG(ZELLOG_DEBUG, zel_log_debug, __VA_ARGS__)

namespace {

SpeexDxaState* state_of(XSource* source)
{
    return static_cast<SpeexDxaState*>(ZelDxa_GetXSourcePrivate(source));
}

// Releases the parsed header on every path out of the header processing.
struct header_holder {
    SpeexHeader* header;
    ~header_holder()
    {
        if (header != nullptr) speex_header_free(header);
    }
};

} // namespace

int speexdxa_register(void)
{
    return ZelDxa_RegisterDecoder(speexdxa_create, WAVE_FORMAT_SPEEX);
}

int speexdxa_unregister(void)
{
    return ZelDxa_UnregisterDecoder(WAVE_FORMAT_SPEEX);
}

void* speexdxa_create(XSource* source, uint32_t tag)
{
    // Zero-filled memory matters: a null decoder and a null bits.chars are how the open and the
    // close recognise that nothing has been set up yet.
    SpeexDxaState* state = static_cast<SpeexDxaState*>(zel_calloc(1, sizeof(SpeexDxaState)));
    if (state == nullptr) {
        SPEEXDXA_ERROR("speexdxa_create: cannot allocate %u bytes\n",
                       unsigned(sizeof(SpeexDxaState)));
        return nullptr;
    }
    ZelDxa_SetOpenCallback(source, speexdxa_open);
    ZelDxa_SetCloseCallback(source, speexdxa_close);
    ZelDxa_SetFreeCallback(source, speexdxa_free);
    ZelDxa_SetFlushCallback(source, speexdxa_reset);
    ZelDxa_SetDecompressCallback(source, speexdxa_decompress);
    ZelDxa_SetResetCallback(source, speexdxa_reset);
    return state;
}

// Checks the header's mode, version id and bitstream version before a decoder is made, so a
// refusal has only the parsed header to release, which the holder does. The decoder returned
// belongs to the caller, who destroys it with speex_decoder_destroy.
void* speexdxa_process_header(const uint8_t* packet, int size, int enhancement, int* frame_size,
                              int* rate, int* channels, SpeexStereoState* stereo)
{
    header_holder held{nullptr};
    {
        // The inner braces end the diversion as soon as the library call returns, so the adapter's
        // own log lines are written outside it.
        speexdxa_quiet quiet;
        // libspeex takes the packet as writable text but only reads it.
        held.header =
            speex_packet_to_header(reinterpret_cast<char*>(const_cast<uint8_t*>(packet)), size);
    }
    SpeexHeader* header = held.header;
    if (header == nullptr) {
        SPEEXDXA_ERROR("speexdxa: no Speex header in the format\n");
        return nullptr;
    }
    // The mode comes from the stream and indexes speex_mode_list below, so its range is checked
    // first.
    if (header->mode < 0 || header->mode >= SPEEX_NB_MODES) {
        SPEEXDXA_ERROR("speexdxa: mode %d unknown\n", int(header->mode));
        return nullptr;
    }
    const SpeexMode* mode = speex_mode_list[header->mode];
    if (header->speex_version_id > 1) {
        SPEEXDXA_ERROR("speexdxa: version id %d unknown\n", int(header->speex_version_id));
        return nullptr;
    }
    if (mode->bitstream_version != header->mode_bitstream_version) {
        SPEEXDXA_ERROR("speexdxa: bitstream version %d, the decoder has %d\n",
                       int(header->mode_bitstream_version), mode->bitstream_version);
        return nullptr;
    }
    void* decoder;
    {
        speexdxa_quiet quiet;
        decoder = speex_decoder_init(mode);
        if (decoder != nullptr) {
            speex_decoder_ctl(decoder, SPEEX_SET_ENH, &enhancement);
            speex_decoder_ctl(decoder, SPEEX_GET_FRAME_SIZE, frame_size);
            if (*channels != 1) {
                SpeexCallback callback;
                callback.callback_id = SPEEX_INBAND_STEREO;
                callback.func = speex_std_stereo_request_handler;
                // The decoder calls the handler with this pointer while it decodes, so the stereo
                // state must live as long as the decoder. The open passes the one in the source's
                // own record.
                callback.data = stereo;
                callback.reserved1 = nullptr;
                callback.reserved2 = 0;
                speex_decoder_ctl(decoder, SPEEX_SET_HANDLER, &callback);
            }
            if (*rate == 0) *rate = int(header->rate);
            speex_decoder_ctl(decoder, SPEEX_SET_SAMPLING_RATE, rate);
        }
    }
    if (decoder == nullptr) {
        SPEEXDXA_ERROR("speexdxa: libspeex made no decoder\n");
        return nullptr;
    }
    SPEEXDXA_DEBUG("speexdxa: mode %d, frame size %d, rate %d, channels %d\n", int(header->mode),
                   *frame_size, *rate, *channels);
    return decoder;
}

// Drops what an earlier open left before it checks the format. A refused open therefore leaves an
// initialised bit reader but no decoder, and decompress answers SPEEXDXA_ERR_FORMAT until an open
// succeeds.
int speexdxa_open(XSource* source)
{
    SpeexDxaState* state = state_of(source);
    if (state == nullptr) return SPEEXDXA_ERR_NO_STATE;
    uint16_t channels = 0, block_align = 0, extra_size = 0;
    uint32_t rate = 0;
    const uint8_t* extra = nullptr;
    int rc = ZelDxa_GetXSourceFormat(source, &channels, &rate, nullptr, &block_align, nullptr,
                                     &extra, &extra_size);
    if (rc != DXA_OK) return rc;
    state->channels = channels;
    state->block_align = block_align;
    // These are libspeex's own starting values for a stereo state. Setting them here keeps the
    // balance of an earlier stream out of the new one.
    state->stereo = SpeexStereoState{1.0f, 0.5f, 1.0f, 1.0f, 0.0f, 0.0f};
    // A source started again after a stop opens again: its reader's buffer is not leaked.
    if (state->bits.chars != nullptr) speex_bits_destroy(&state->bits);
    speex_bits_init(&state->bits);
    // A second open replaces the first decoder rather than leaking it, and a refused one
    // leaves none to decode with.
    if (state->decoder != nullptr) {
        speex_decoder_destroy(state->decoder);
        state->decoder = nullptr;
    }
    // The extra bytes must number at least 82, which is 2 skipped and 80 of header. A block align
    // of 0 is refused because decompress divides the input length by it.
    if (extra == nullptr || extra_size < SPEEXDXA_EXTRA_SKIP + SPEEXDXA_HEADER_SIZE ||
        block_align == 0) {
        SPEEXDXA_ERROR("speexdxa_open: extra of %u bytes, block align %u\n", unsigned(extra_size),
                       unsigned(block_align));
        return SPEEXDXA_ERR_FORMAT;
    }
    // Delivery divides by the channel count and spreads to two channels at most: any other
    // count would divide by zero or hand out bytes never decoded.
    if (channels != 1 && channels != 2) {
        SPEEXDXA_ERROR("speexdxa_open: %u channels\n", unsigned(channels));
        return SPEEXDXA_ERR_FORMAT;
    }
    int frame_size = 0;
    int header_rate = int(rate);
    int header_channels = channels;
    void* decoder =
        speexdxa_process_header(extra + SPEEXDXA_EXTRA_SKIP, SPEEXDXA_HEADER_SIZE, 1, &frame_size,
                                &header_rate, &header_channels, &state->stereo);
    if (decoder == nullptr) return SPEEXDXA_ERR_FORMAT;
    state->decoder = decoder;
    state->frame_size = frame_size;
    state->bytes_buffered = 0;
    return 0;
}

// Empties the bit reader but keeps the decoder and the reader's memory; the next open or the free
// releases them.
int speexdxa_close(XSource* source)
{
    SpeexDxaState* state = state_of(source);
    if (state == nullptr) return SPEEXDXA_ERR_NO_STATE;
    // A source whose start the framework refused before the open is stopped all the same:
    // its reader was never set up.
    if (state->bits.chars != nullptr) speex_bits_reset(&state->bits);
    return 0;
}

int speexdxa_free(XSource* source)
{
    SpeexDxaState* state = state_of(source);
    if (state == nullptr) return 0;
    speex_bits_destroy(&state->bits);
    if (state->decoder != nullptr) speex_decoder_destroy(state->decoder);
    zel_free(state);
    source->priv = nullptr;
    return 0;
}

// Setting the count to 0 is enough to drop the PCM. The decoder and the stereo state are left
// alone, so prediction carries on from the previous block.
int speexdxa_reset(XSource* source)
{
    SpeexDxaState* state = state_of(source);
    if (state == nullptr) return SPEEXDXA_ERR_NO_STATE;
    state->bytes_buffered = 0;
    return 0;
}

// Answers DXA_MORE_OUTPUT while PCM is left, and during that time the input is not looked at. *got
// counts sample frames, not bytes, and is 0 on every error return.
int speexdxa_decompress(XSource* source, int16_t* out, int16_t* out2, uint32_t frames,
                        uint32_t* got)
{
    if (got != nullptr) *got = 0;
    SpeexDxaState* state = state_of(source);
    if (state == nullptr) return SPEEXDXA_ERR_NO_STATE;
    // Only an open that succeeded leaves a decoder; the counts below come from it.
    if (state->decoder == nullptr || state->block_align == 0 ||
        (state->channels != 1 && state->channels != 2))
        return SPEEXDXA_ERR_FORMAT;
    const uint32_t channels = state->channels;
    // Bytes of one decoded frame over both channels: 320 samples in stereo give 2 x 320 x 2 =
    // 1280.
    const uint32_t frame_bytes = channels * uint32_t(state->frame_size) * 2;
    if (state->bytes_buffered == 0) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        int rc = ZelDxa_GetXSourceInputData(source, &data);
        if (rc != DXA_OK) return rc;
        rc = ZelDxa_GetXSourceInputLength(source, &length);
        if (rc != DXA_OK) return rc;
        // Counts whole packets; a shorter tail is ignored. A block of 150 bytes with a block align
        // of 70 gives 2 packets and leaves out 10 bytes.
        const uint32_t packets = data != nullptr ? length / state->block_align : 0;
        uint32_t decoded = 0;
        bool full = false;
        for (uint32_t p = 0; p < packets && !full; p++) {
            {
                speexdxa_quiet quiet;
                // Loading a packet replaces what the reader held, so padding bits left from the
                // previous packet are not decoded with this one.
                speex_bits_read_from(&state->bits,
                                     reinterpret_cast<const char*>(data) +
                                         size_t(p) * state->block_align,
                                     int(state->block_align));
            }
            // A packet may hold several frames. Fewer than 8 remaining bits are taken as padding.
            while (speex_bits_remaining(&state->bits) >= 8) {
                // The decoder writes straight into the record, so room for a whole frame is
                // checked first. With 1280-byte frames 102 fit (130560 bytes); another would end
                // at 131840, past 131072.
                if (state->bytes_buffered + frame_bytes > SPEEXDXA_PCM_BYTES) {
                    // The rest of the block is dropped: its PCM has no room.
                    SPEEXDXA_DEBUG(
                        "speexdxa: block's PCM beyond %u bytes, %u of %u packets decoded\n",
                        unsigned(SPEEXDXA_PCM_BYTES), unsigned(p), unsigned(packets));
                    full = true;
                    break;
                }
                int16_t* at = state->pcm + state->bytes_buffered / 2;
                int result;
                {
                    speexdxa_quiet quiet;
                    result = speex_decode_int(state->decoder, &state->bits, at);
                }
                if (result == -2) {
                    SPEEXDXA_ERROR("speexdxa: corrupt stream in packet %u of %u\n", unsigned(p),
                                   unsigned(packets));
                    return SPEEXDXA_ERR_CORRUPT;
                }
                // Only a result of 0 counts. Otherwise the write position stays, and the next
                // frame decoded reuses the same place.
                if (result == 0) {
                    decoded++;
                    // libspeex writes one channel and this call spreads it in place to left and
                    // right pairs, which is why frame_bytes reserves room for both.
                    if (channels == 2)
                        speex_decode_stereo_int(at, state->frame_size, &state->stereo);
                }
                state->bytes_buffered = frame_bytes * decoded;
            }
        }
    }
    const uint32_t frame_out = channels * 2;
    // The product is taken in 64 bits: 0x80000000 stereo frames of 4 bytes would wrap to 0 in 32.
    uint64_t want = uint64_t(frame_out) * frames;
    uint32_t n = want < state->bytes_buffered ? uint32_t(want) : state->bytes_buffered;
    if (n > 0) {
        std::memcpy(out, state->pcm, n);
        state->bytes_buffered -= n;
        // Moves the rest to the front, since delivery copies from the start of pcm. With 1280
        // bytes buffered, a request for 100 stereo frames takes 400 and leaves 880.
        std::memmove(state->pcm, reinterpret_cast<uint8_t*>(state->pcm) + n, state->bytes_buffered);
    }
    if (got != nullptr) *got = n / frame_out;
    return state->bytes_buffered > 0 ? DXA_MORE_OUTPUT : DXA_OK;
}
