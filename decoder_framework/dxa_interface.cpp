/*
 * Keeps a list of decoder factories by tag and runs the audio sources they make through callbacks,
 * decoding 16-bit samples into a destination used as a ring. A decoder is registered first;
 * creating a source calls its factory, which can install the callbacks. Start then stores the
 * format and opens the decoder, Alter supplies input, and repeated dxS calls move decoded frames
 * into an AudioDst and advance its position. Registry nodes, sources, states and destinations are
 * allocated and freed here, whereas input, extra data and sample buffers are only pointed to and
 * stay the caller's.
 */
#include "decoder_framework/dxa_interface.h"

#include <cstddef>

#include "zel_util/zel_mem.h"

namespace {

// Filled by the player thread before any handle thread exists and emptied after the last
// one ended; handle threads only read it, so it needs no lock.
DxaDecoderEntry* dxa_registry_head = nullptr;

// At most one node can match, because registration refuses a tag already in the list.
DxaDecoderEntry* dxa_find(uint32_t tag)
{
    for (DxaDecoderEntry* node = dxa_registry_head; node != nullptr; node = node->next)
        if (node->tag == tag) return node;
    return nullptr;
}

// The valid flag is set as the last step of ZelDxa_CreateXSource, so functions using this check
// return DXA_ERR_INVALID if a decoder calls them from inside its create function.
int dxa_check_source(XSource* source)
{
    if (source == nullptr) return DXA_ERR_NULL;
    if (source->state == nullptr || (source->state->flags & DXA_XSOURCE_VALID) == 0)
        return DXA_ERR_INVALID;
    return DXA_OK;
}

} // namespace

// One walk both looks for a duplicate and finds the tail, so nodes stay in registration order. A
// null create is accepted here, but creating a source for that tag then fails.
int ZelDxa_RegisterDecoder(DxaCreateFn create, uint32_t tag)
{
    DxaDecoderEntry* last = nullptr;
    for (DxaDecoderEntry* node = dxa_registry_head; node != nullptr; node = node->next) {
        if (node->tag == tag) return DXA_ERR_DUPLICATE;
        last = node;
    }
    DxaDecoderEntry* node = static_cast<DxaDecoderEntry*>(zel_calloc(1, sizeof(DxaDecoderEntry)));
    if (node == nullptr) return DXA_ERR_NO_MEMORY;
    node->tag = tag;
    node->create = create;
    if (last == nullptr)
        dxa_registry_head = node;
    else
        last->next = node;
    return DXA_OK;
}

int ZelDxa_UnregisterDecoder(uint32_t tag)
{
    // Walks the address of each link instead of the node, so removing the head needs no special
    // case. Existing sources are unaffected, since creation stores no pointer to the node in them.
    DxaDecoderEntry** link = &dxa_registry_head;
    while (*link != nullptr && (*link)->tag != tag) link = &(*link)->next;
    if (*link == nullptr) return DXA_ERR_NOT_REGISTERED;
    DxaDecoderEntry* node = *link;
    *link = node->next;
    zel_free(node);
    return DXA_OK;
}

int ZelDxa_QueryFormat(uint32_t tag)
{
    return dxa_find(tag) != nullptr ? DXA_OK : DXA_ERR_NOT_REGISTERED;
}

// On success the caller owns *out and releases it with ZelDxa_DestroyXSource. An empty registry
// returns before *out is touched; the failures after that point set it to nullptr.
int ZelDxa_CreateXSource(XSource** out, uint32_t tag)
{
    if (out == nullptr) return DXA_ERR_NULL_ARG;
    if (dxa_registry_head == nullptr) return DXA_ERR_NOT_REGISTERED;
    DxaDecoderEntry* node = dxa_find(tag);
    if (node == nullptr) {
        *out = nullptr;
        return DXA_ERR_NOT_REGISTERED;
    }
    XSource* source = static_cast<XSource*>(zel_calloc(1, sizeof(XSource)));
    if (source == nullptr) {
        *out = nullptr;
        return DXA_ERR_NO_MEMORY;
    }
    source->version = DXA_INTERFACE_VERSION;
    source->state = static_cast<XSourceState*>(zel_calloc(1, sizeof(XSourceState)));
    if (source->state == nullptr) {
        zel_free(source);
        *out = nullptr;
        return DXA_ERR_NO_MEMORY;
    }
    // The state must exist before this call so that create can use the callback setters. A null
    // result means failure, and the free callback is not run on that path, so create has to
    // release its own allocations before returning nullptr.
    source->priv = node->create != nullptr ? node->create(source, tag) : nullptr;
    if (source->priv == nullptr) {
        zel_free(source->state);
        zel_free(source);
        *out = nullptr;
        return DXA_ERR_NO_MEMORY;
    }
    // Only the low 16 bits are kept, 0x12345 becoming 0x2345, while the registry lookup compares
    // all 32.
    source->state->tag = (uint16_t)tag;
    source->state->flags |= DXA_XSOURCE_VALID;
    *out = source;
    return DXA_OK;
}

int ZelDxa_StartXSource(XSource* source, uint16_t channels, uint32_t samples_per_sec,
                        uint32_t avg_bytes_per_sec, uint16_t block_align, uint16_t bits_per_sample,
                        const uint8_t* extra, uint16_t extra_size)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    XSourceState* state = source->state;
    if (state->open == nullptr) return DXA_ERR_NO_CALLBACK;
    if (channels == 0) return DXA_ERR_FORMAT;
    // The format is stored before open runs so that the callback can read it from the state. It
    // stays stored if open fails.
    state->channels = channels;
    state->samples_per_sec = samples_per_sec;
    state->avg_bytes_per_sec = avg_bytes_per_sec;
    state->block_align = block_align;
    state->bits_per_sample = bits_per_sample;
    // Only the pointer is kept, so the extra bytes must stay alive as long as the decoder or
    // ZelDxa_GetXSourceFormat may use them.
    state->extra = extra;
    state->extra_size = extra_size;
    rc = state->open(source);
    // A nonzero callback result goes to the caller unchanged, and the started flag is not set.
    if (rc != 0) return rc;
    state->flags |= DXA_XSOURCE_STARTED;
    return DXA_OK;
}

int ZelDxa_StopXSource(XSource* source)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    XSourceState* state = source->state;
    if (state->close == nullptr) return DXA_ERR_NO_CALLBACK;
    rc = state->close(source);
    // When close fails the source still counts as started.
    if (rc != 0) return rc;
    state->flags &= ~(uint32_t)DXA_XSOURCE_STARTED;
    return DXA_OK;
}

int ZelDxa_AlterXSource(XSource* source, const uint8_t* data, uint32_t length)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    // The channel count is zero until ZelDxa_StartXSource has stored a format, so input cannot be
    // attached before that.
    if (source->state->channels == 0) return DXA_ERR_FORMAT;
    // The bytes are not copied; the buffer has to outlive the decoding that reads it.
    source->state->data = data;
    source->state->length = length;
    // Comes after the two stores so that the reset callback sees the new input.
    ZelDxa_ResetXSource(source);
    return DXA_OK;
}

int ZelDxa_ResetXSource(XSource* source)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    // Reset is optional: a decoder without the callback reports success.
    if (source->state->reset == nullptr) return 0;
    return source->state->reset(source);
}

int ZelDxa_FlushXSource(XSource* source)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    // Flush is optional in the same way as reset.
    if (source->state->flush == nullptr) return 0;
    return source->state->flush(source);
}

// Decodes one contiguous run of at most frames frames, ending at the end of the buffer at the
// latest. A request that crosses the end is cut short, so the caller reads *done and calls again
// for the rest.
int ZelDxa_dxS(XSource* source, AudioDst* dst, uint32_t frames, uint32_t* done)
{
    uint32_t ignored = 0;
    // Lets the rest of the function write *done without testing it.
    if (done == nullptr) done = &ignored;
    *done = 0;
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    XSourceState* state = source->state;
    if (dst == nullptr) return DXA_ERR_NULL_ARG;
    // Input that is present but has zero length ends the call before the decoder runs; null data
    // is passed on to the callback.
    if (state->data != nullptr && state->length == 0) return DXA_ERR_NO_CALLBACK;
    if (state->decompress == nullptr) return DXA_ERR_INVALID;
    // A destination without room or without a buffer cannot take a frame.
    if (dst->size <= 0 || dst->buffer == nullptr || dst->channels <= 0) return DXA_ERR_FORMAT;
    // Widening writes two samples per frame; any other mismatch would write a frame
    // layout the destination does not have.
    bool widen = state->channels == 1 && dst->channels == 2;
    if (!widen && dst->channels != state->channels) return DXA_ERR_FORMAT;

    uint32_t size = (uint32_t)dst->size;
    // Size and position count frames, not samples. With size 1000, position 2900 and 200 frames
    // wanted, index is 900 and n is 100.
    uint32_t index = (uint32_t)dst->position % size;
    uint32_t n = frames <= size - index ? frames : size - index;
    int16_t* out = dst->buffer + (size_t)index * (size_t)dst->channels;
    int16_t* out2 = nullptr;
    if (dst->channels == 2 && dst->buffer2 != nullptr) out2 = dst->buffer2 + index;

    uint32_t got = 0;
    rc = state->decompress(source, out, out2, n, &got);
    // DXA_MORE_OUTPUT still delivers its frames and is returned at the end. Any other code leaves
    // *done at 0 and the position where it was.
    if (rc != DXA_OK && rc != DXA_MORE_OUTPUT) return rc;
    if (got > n) got = n; // a decoder that claims more than it was given room for
    if (widen) {
        // Mono is widened in place, so it must run from the last frame down: frame 0 writes out[0]
        // and out[1], and going upwards would destroy sample 1 before it was read.
        for (uint32_t k = got; k-- > 0;) {
            int16_t sample = out[k];
            out[2 * k] = sample;
            out[2 * k + 1] = sample;
        }
    }
    // The position is not wrapped here; the modulo above does that on the next call, so 2900 plus
    // 100 becomes 3000 and then index 0.
    dst->position += (int32_t)got;
    *done = got;
    return rc;
}

int ZelDxa_DestroyXSource(XSource* source)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    // Runs while state and priv are still in place, so the decoder can reach its own data to
    // release it. The close callback is not called here.
    if (source->state->free != nullptr) source->state->free(source);
    zel_free(source->state);
    source->state = nullptr;
    zel_free(source);
    return DXA_OK;
}

int ZelDxa_GetXSourceFormat(XSource* source, uint16_t* channels, uint32_t* samples_per_sec,
                            uint32_t* avg_bytes_per_sec, uint16_t* block_align,
                            uint16_t* bits_per_sample, const uint8_t** extra, uint16_t* extra_size)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    const XSourceState* state = source->state;
    // Each output is optional. The extra pointer handed out is the one given to
    // ZelDxa_StartXSource, not a copy.
    if (channels != nullptr) *channels = state->channels;
    if (samples_per_sec != nullptr) *samples_per_sec = state->samples_per_sec;
    if (avg_bytes_per_sec != nullptr) *avg_bytes_per_sec = state->avg_bytes_per_sec;
    if (block_align != nullptr) *block_align = state->block_align;
    if (bits_per_sample != nullptr) *bits_per_sample = state->bits_per_sample;
    if (extra != nullptr) *extra = state->extra;
    if (extra_size != nullptr) *extra_size = state->extra_size;
    return DXA_OK;
}

int ZelDxa_GetXSourceInputLength(XSource* source, uint32_t* out)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    if (out == nullptr) return DXA_ERR_NO_CALLBACK;
    *out = source->state->length;
    return DXA_OK;
}

int ZelDxa_GetXSourceInputData(XSource* source, const uint8_t** out)
{
    int rc = dxa_check_source(source);
    if (rc != DXA_OK) return rc;
    if (out == nullptr) return DXA_ERR_NO_CALLBACK;
    *out = source->state->data;
    return DXA_OK;
}

// Makes no validity check, so callbacks can use it at any stage; creation assigns priv from the
// result of create.
void* ZelDxa_GetXSourcePrivate(XSource* source)
{
    return source != nullptr ? source->priv : nullptr;
}

// The setters skip the validity check because create runs before the flag is set. They return 0
// even when there is no state to store into. Without this callback ZelDxa_dxS returns
// DXA_ERR_INVALID.
int ZelDxa_SetDecompressCallback(XSource* source, DxaDecompressFn fn)
{
    if (source != nullptr && source->state != nullptr) source->state->decompress = fn;
    return 0;
}

// May stay unset; ZelDxa_DestroyXSource then frees just the state and the source.
int ZelDxa_SetFreeCallback(XSource* source, DxaFreeFn fn)
{
    if (source != nullptr && source->state != nullptr) source->state->free = fn;
    return 0;
}

int ZelDxa_SetResetCallback(XSource* source, DxaResetFn fn)
{
    if (source != nullptr && source->state != nullptr) source->state->reset = fn;
    return 0;
}

// Required before ZelDxa_StartXSource, which otherwise returns DXA_ERR_NO_CALLBACK.
int ZelDxa_SetOpenCallback(XSource* source, DxaOpenFn fn)
{
    if (source != nullptr && source->state != nullptr) source->state->open = fn;
    return 0;
}

// Required by ZelDxa_StopXSource in the same way.
int ZelDxa_SetCloseCallback(XSource* source, DxaCloseFn fn)
{
    if (source != nullptr && source->state != nullptr) source->state->close = fn;
    return 0;
}

int ZelDxa_SetFlushCallback(XSource* source, DxaFlushFn fn)
{
    if (source != nullptr && source->state != nullptr) source->state->flush = fn;
    return 0;
}

int ZelDxa_CreateAudioDst(AudioDst** out, int16_t* buffer, int16_t* buffer2, int32_t size,
                          int32_t bits, int32_t channels, int32_t samples_per_sec)
{
    if (out == nullptr) return DXA_ERR_NULL_ARG;
    if (channels == 0) return DXA_ERR_FORMAT;
    AudioDst* dst = static_cast<AudioDst*>(zel_calloc(1, sizeof(AudioDst)));
    if (dst == nullptr) {
        *out = nullptr;
        return DXA_ERR_NO_MEMORY;
    }
    // Must be set before the call below, which rejects a destination with zero channels. Other
    // fields whose arguments are not positive keep the zero from zel_calloc.
    dst->channels = channels;
    ZelDxa_AlterAudioDst(dst, buffer, buffer2, size, bits, channels, samples_per_sec);
    *out = dst;
    return DXA_OK;
}

// A null buffer or a number that is not positive means keep the present value. The position
// returns to 0 in each successful call.
int ZelDxa_AlterAudioDst(AudioDst* dst, int16_t* buffer, int16_t* buffer2, int32_t size,
                         int32_t bits, int32_t channels, int32_t samples_per_sec)
{
    if (dst == nullptr) return DXA_ERR_NULL_ARG;
    if (dst->channels == 0) return DXA_ERR_FORMAT;
    int32_t ch = channels > 0 ? channels : dst->channels;
    if (buffer != nullptr) dst->buffer = buffer;
    // Compares with the old channel count, so it must run before channels is updated. A null
    // buffer2 keeps the old one only if the count is unchanged; going from mono to stereo with
    // null clears it, and a count other than two takes buffer instead.
    if (!(buffer2 == nullptr && ch == dst->channels)) dst->buffer2 = ch == 2 ? buffer2 : buffer;
    dst->position = 0;
    if (size > 0) dst->size = size;
    if (bits > 0) dst->bits = bits;
    dst->channels = ch;
    if (samples_per_sec > 0) dst->samples_per_sec = samples_per_sec;
    return DXA_OK;
}

int ZelDxa_GetAudioDst(AudioDst* dst, int16_t** buffer, int16_t** buffer2, int32_t* size,
                       int32_t* bits, int32_t* channels, int32_t* samples_per_sec,
                       int32_t* position)
{
    if (dst == nullptr) return DXA_ERR_NULL_ARG;
    if (buffer != nullptr) *buffer = dst->buffer;
    if (buffer2 != nullptr) *buffer2 = dst->buffer2;
    if (size != nullptr) *size = dst->size;
    if (bits != nullptr) *bits = dst->bits;
    if (channels != nullptr) *channels = dst->channels;
    if (samples_per_sec != nullptr) *samples_per_sec = dst->samples_per_sec;
    // This is the running position, which can exceed size.
    if (position != nullptr) *position = dst->position;
    return DXA_OK;
}

int ZelDxa_SetAudioDstPosition(AudioDst* dst, int32_t position)
{
    if (dst == nullptr) return DXA_ERR_NULL_ARG;
    dst->position = position;
    return DXA_OK;
}

int ZelDxa_DestroyAudioDst(AudioDst* dst)
{
    if (dst == nullptr) return DXA_ERR_NULL_ARG;
    // Frees the descriptor alone; the sample buffers remain with the caller.
    zel_free(dst);
    return DXA_OK;
}
