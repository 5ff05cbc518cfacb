/*
 * Makes the codecs of the Windows Audio Compression Manager usable as DXA decoders. A walk over
 * the enabled drivers registers acmdxa_create for their format tags, PCM aside, and that function
 * hangs the open, close, reset, decompress and free callbacks on a source. Open sets up a stream
 * from the source's format to 16-bit PCM; decompress then moves the current block through
 * src_buffer, the codec and dst_buffer to the caller. What one call leaves over, be it input,
 * converted bytes or a cut sample frame, waits in AcmDxaState for the next, so open has to succeed
 * before decompress.
 */
#include "decoder_framework/acm_adapter.h"

#include <cstdio>
#include <cstring>

#include "platform/win_acm.h"
#include "zel_util/zel_mem.h"

namespace {

// Room for 393216 bytes of converted output against 131072 bytes of input. The header is prepared
// with these full sizes, so the arrays and the header lengths have to change together.
constexpr uint32_t ACM_DST_SIZE = 0x60000;
constexpr uint32_t ACM_SRC_SIZE = 0x20000;

enum : int {
    ACMDXA_ERR_NO_MEMORY = DXA_ERR_NO_MEMORY,
    ACMDXA_ERR_NO_STATE = -9,
    ACMDXA_ERR_OPEN = -10,
    ACMDXA_ERR_CLOSE = -11,
    ACMDXA_ERR_OVERFLOW = -12,
    ACMDXA_ERR_CONVERT = -99,
};

// One per source, zeroed when made, so stream == 0 means that none is open. Between calls
// carry_len stays below frame_bytes, waiting stays within src_buffer, and read_pos with pending
// marks a range inside dst_buffer.
struct AcmDxaState {
    uint32_t tag;
    WAVEFORMATEX* src_format; // with its extra bytes; built by open
    uint32_t taken;           // bytes of the current block moved into src_buffer
    HACMSTREAM stream;
    ACMSTREAMHEADER header;
    uint32_t waiting;  // input bytes in src_buffer not yet consumed by the codec
    uint8_t* read_pos; // next converted byte to hand out
    uint32_t pending;  // converted bytes from read_pos not yet handed out
    // Output is handed out in whole sample frames; the bytes of a frame cut by the end of a
    // conversion wait here for the rest of it.
    uint8_t* carry;
    uint32_t carry_len;
    // Two bytes per channel, 4 for stereo; also the size of the carry allocation.
    uint32_t frame_bytes;
    uint8_t dst_buffer[ACM_DST_SIZE];
    uint8_t src_buffer[ACM_SRC_SIZE];
};

// Travels through acmDriverEnum as its instance value: register_flag picks registering or
// unregistering, and result brings the outcome back to acm_walk.
struct AcmWalkContext {
    int32_t result;
    int32_t register_flag;
};

AcmDxaState* acm_state(XSource* source)
{
    return static_cast<AcmDxaState*>(ZelDxa_GetXSourcePrivate(source));
}

// Prints the numeric values of the common codes, so that the number logged next to it can be
// matched to a name.
void acmdxa_print_mmsyserr()
{
    char text[512];
    std::snprintf(text, sizeof(text),
                  "MMSYSERR_INVALFLAG At least one flag is invalid = %ld\n"
                  "MMSYSERR_INVALHANDLE The specified handle is invalid = %ld\n"
                  "MMSYSERR_INVALPARAM At least one parameter is invalid = %ld\n"
                  "MMSYSERR_NOMEM The system is unable to allocate resources = %ld\n",
                  (long)MMSYSERR_INVALFLAG, (long)MMSYSERR_INVALHANDLE, (long)MMSYSERR_INVALPARAM,
                  (long)MMSYSERR_NOMEM);
    std::fprintf(stderr, "%s", text);
}

// ACM requires a header to be unprepared with the same buffers and lengths it was prepared with,
// but conversions shorten cbSrcLength. This puts the full values back.
void acm_restore_header(AcmDxaState* st)
{
    st->header.pbSrc = st->src_buffer;
    st->header.cbSrcLength = ACM_SRC_SIZE;
    st->header.pbDst = st->dst_buffer;
    st->header.cbDstLength = ACM_DST_SIZE;
}

// Also serves as cleanup for a half-finished open: the format and the carry are released first,
// and without a stream it stops there with success.
int acm_close_stream(AcmDxaState* st)
{
    zel_free(st->src_format);
    st->src_format = nullptr;
    zel_free(st->carry);
    st->carry = nullptr;
    st->carry_len = 0;
    st->pending = 0;
    if (st->stream == 0) return 0;
    acm_restore_header(st);
    // A failure here is only logged, so that the stream still gets closed.
    MMRESULT rc = acmStreamUnprepareHeader(st->stream, &st->header, 0);
    if (rc != MMSYSERR_NOERROR) {
        acmdxa_print_mmsyserr();
        std::fprintf(stderr, "\nacmStreamUnprepareHeader reports error = %ld", (long)rc);
    }
    rc = acmStreamClose(st->stream, 0);
    // Cleared whatever acmStreamClose returned, so that a later close or free does not use the
    // handle again.
    st->stream = 0;
    if (rc == ACMERR_BUSY) {
        std::fprintf(stderr, "\nacmStreamClose ... ACMERR_BUSY reported\n");
        return ACMDXA_ERR_CLOSE;
    }
    if (rc != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "\nacmStreamClose ... The error code =%ld\n", (long)rc);
        return ACMDXA_ERR_CLOSE;
    }
    return 0;
}

int acmdxa_open(XSource* source)
{
    AcmDxaState* st = acm_state(source);
    if (st == nullptr) return ACMDXA_ERR_NO_STATE;
    uint16_t channels = 0, block_align = 0, bits = 0, extra_size = 0;
    uint32_t rate = 0, avg = 0;
    const uint8_t* extra = nullptr;
    int rc = ZelDxa_GetXSourceFormat(source, &channels, &rate, &avg, &block_align, &bits, &extra,
                                     &extra_size);
    if (rc != DXA_OK) return rc;
    acm_close_stream(st); // a second open starts afresh

    // Layer-3 audio without its extension gets the standard one made up.
    uint8_t made_up[sizeof(MPEGLAYER3WAVEFORMAT) - sizeof(WAVEFORMATEX)];
    if (st->tag == WAVE_FORMAT_MPEGLAYER3 && extra_size == 0) {
        MPEGLAYER3WAVEFORMAT mp3;
        std::memset(&mp3, 0, sizeof(mp3));
        mp3.wID = MPEGLAYER3_ID_MPEG;
        mp3.fdwFlags = 0;
        mp3.nBlockSize = block_align;
        mp3.nFramesPerBlock = 1;
        mp3.nCodecDelay = 0;
        // Only the part behind the common WAVEFORMATEX fields is taken, 12 bytes in the standard
        // packed layouts (30 - 18). It lives on the stack, which suffices because it is copied
        // into src_format before open returns.
        std::memcpy(made_up, reinterpret_cast<const uint8_t*>(&mp3) + sizeof(WAVEFORMATEX),
                    sizeof(made_up));
        extra = made_up;
        extra_size = sizeof(made_up);
        bits = 0;
    }

    // One allocation holds the structure and its extra bytes directly behind it, where ACM looks
    // for them by cbSize.
    st->src_format =
        static_cast<WAVEFORMATEX*>(zel_calloc(1, (uint32_t)sizeof(WAVEFORMATEX) + extra_size));
    st->frame_bytes = 2u * channels;
    st->carry = static_cast<uint8_t*>(zel_calloc(1, st->frame_bytes));
    if (st->src_format == nullptr || st->carry == nullptr) {
        acm_close_stream(st);
        return ACMDXA_ERR_NO_MEMORY;
    }
    WAVEFORMATEX* src = st->src_format;
    src->wFormatTag = (uint16_t)st->tag;
    src->nChannels = channels;
    src->nSamplesPerSec = rate;
    src->nAvgBytesPerSec = avg;
    src->nBlockAlign = block_align;
    src->wBitsPerSample = bits;
    src->cbSize = extra_size;
    if (extra_size > 0)
        std::memcpy(reinterpret_cast<uint8_t*>(src) + sizeof(WAVEFORMATEX), extra, extra_size);

    // The target keeps the source's rate and channel count and fixes 16 bits: 44100 Hz stereo
    // gives a block of 4 bytes and 176400 bytes per second.
    WAVEFORMATEX dst;
    std::memset(&dst, 0, sizeof(dst));
    dst.wFormatTag = WAVE_FORMAT_PCM;
    dst.nChannels = channels;
    dst.nSamplesPerSec = rate;
    dst.wBitsPerSample = 16;
    dst.nBlockAlign = (uint16_t)(2 * channels);
    dst.nAvgBytesPerSec = 2u * channels * rate;
    dst.cbSize = 0;

    // The non-real-time flag lets ACM accept a codec that could not keep up with real-time
    // conversion, instead of refusing the format for that.
    MMRESULT mm =
        acmStreamOpen(&st->stream, 0, src, &dst, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    if (mm != MMSYSERR_NOERROR) {
        acmdxa_print_mmsyserr();
        if (mm == ACMERR_NOTPOSSIBLE)
            std::fprintf(stderr, "acmStreamOpen reports ACMERR_NOTPOSSIBLE (code = %ld)\n",
                         (long)mm);
        st->stream = 0;
        return ACMDXA_ERR_OPEN;
    }

    std::memset(&st->header, 0, sizeof(st->header));
    st->header.cbStruct = sizeof(ACMSTREAMHEADER);
    st->header.fdwStatus = 0;
    // The header has to show the full buffers when it is prepared, since later conversions may use
    // any length up to these.
    acm_restore_header(st);
    st->waiting = 0;
    st->pending = 0;
    st->taken = 0;
    mm = acmStreamPrepareHeader(st->stream, &st->header, 0);
    if (mm != MMSYSERR_NOERROR) {
        acmdxa_print_mmsyserr();
        return ACMDXA_ERR_OPEN;
    }
    st->header.cbSrcLength = 0;
    return 0;
}

int acmdxa_close(XSource* source)
{
    AcmDxaState* st = acm_state(source);
    if (st == nullptr) return ACMDXA_ERR_NO_STATE;
    return acm_close_stream(st);
}

int acmdxa_reset(XSource* source)
{
    AcmDxaState* st = acm_state(source);
    if (st == nullptr) return ACMDXA_ERR_NO_STATE;
    // Whole frames still pending are dropped; a cut frame at their end is kept so that what
    // follows stays aligned.
    if (st->pending > 0 && st->frame_bytes > 0) {
        // With 4-byte frames, 1 carried and 10 pending bytes make 11: two whole frames go and the
        // last 3 pending bytes become the carry. If both together are less than a frame, the
        // pending bytes are appended to the carry instead.
        uint32_t total = st->carry_len + st->pending;
        uint32_t rest = total % st->frame_bytes;
        if (total < st->frame_bytes) {
            std::memcpy(st->carry + st->carry_len, st->read_pos, st->pending);
        } else {
            std::memcpy(st->carry, st->read_pos + st->pending - rest, rest);
        }
        st->carry_len = rest;
    }
    st->pending = 0;
    // Lets acm_convert append the next block. waiting is left alone, so input the codec has not
    // consumed stays in front of that block.
    st->taken = 0;
    return 0;
}

// Converts what waits in the source buffer (the current block appended once).
int acm_convert(AcmDxaState* st, const uint8_t* data, uint32_t length)
{
    st->read_pos = st->dst_buffer;
    // taken jumps from 0 to the block's length in one step, so further calls for the same block
    // convert what still waits without appending it twice.
    if (data != nullptr && st->taken < length) {
        // Summed in 64 bits so that a huge length cannot wrap. With 1000 bytes waiting, a block of
        // 131000 makes 132000, over the 131072 available, and is refused before anything is
        // copied.
        if ((uint64_t)st->waiting + length > ACM_SRC_SIZE) return ACMDXA_ERR_OVERFLOW;
        std::memcpy(st->src_buffer + st->waiting, data, length);
        st->waiting += length;
        st->taken += length;
    }
    st->header.pbSrc = st->src_buffer;
    st->header.cbSrcLength = st->waiting;
    st->header.pbDst = st->dst_buffer;
    st->header.cbDstLength = ACM_DST_SIZE;
    // With the block-align flag the codec converts whole blocks only. Given 3000 bytes and a block
    // size of 1024 it can use at most 2048, and the other 952 wait for more input.
    if (acmStreamConvert(st->stream, &st->header, ACM_STREAMCONVERTF_BLOCKALIGN) !=
        MMSYSERR_NOERROR)
        return ACMDXA_ERR_CONVERT;
    uint32_t used = st->header.cbSrcLengthUsed;
    // Must be ruled out before the subtraction below, which would wrap around in unsigned
    // arithmetic.
    if (used > st->waiting) {
        std::fprintf(stderr, "\n Acm decoder used more data than available \n");
        return ACMDXA_ERR_CONVERT;
    }
    // A codec cannot have written more than the buffer it was given.
    if (st->header.cbDstLengthUsed > ACM_DST_SIZE) return ACMDXA_ERR_CONVERT;
    // The ranges may overlap, hence memmove. The rest moves to the front, where the next block is
    // appended to it.
    if (used < st->waiting) std::memmove(st->src_buffer, st->src_buffer + used, st->waiting - used);
    st->waiting -= used;
    st->pending = st->header.cbDstLengthUsed;
    return 0;
}

// Hands out up to frames whole sample frames and runs at most one conversion per call.
// DXA_MORE_OUTPUT says that at least one more whole frame is ready; DXA_OK says that less than a
// frame is left over.
int acmdxa_decompress(XSource* source, int16_t* out, int16_t* out2, uint32_t frames, uint32_t* got)
{
    uint32_t ignored = 0;
    if (got == nullptr) got = &ignored;
    *got = 0;
    AcmDxaState* st = acm_state(source);
    if (st == nullptr) return ACMDXA_ERR_NO_STATE;
    if (st->stream == 0 || st->carry == nullptr) return ACMDXA_ERR_OPEN;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ZelDxa_GetXSourceInputData(source, &data);
    ZelDxa_GetXSourceInputLength(source, &length);

    // Converting resets read_pos and overwrites dst_buffer, so it has to wait until the earlier
    // output is handed out.
    if (st->pending == 0) {
        int rc = acm_convert(st, data, length);
        if (rc != 0) return rc;
    }

    uint32_t fb = st->frame_bytes;
    // The product is formed in 64 bits, so a large frame count cannot overflow it.
    uint64_t wanted = (uint64_t)frames * fb;
    uint64_t available = (uint64_t)st->carry_len + st->pending;
    uint64_t n = wanted < available ? wanted : available;
    // Rounds down to whole frames. For stereo, 1024 frames wanted are 4096 bytes; 1 carried and
    // 2502 pending bytes make 2503, so n becomes 2500 and 625 frames go out. Of the pending bytes
    // 2499 are used, and the last 3 move to the carry below.
    n -= n % fb;
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
    if (n > 0) {
        // n is whole frames and the carry is less than one, so it goes out first and entirely.
        std::memcpy(dst, st->carry, st->carry_len);
        uint32_t from_pending = (uint32_t)n - st->carry_len;
        std::memcpy(dst + st->carry_len, st->read_pos, from_pending);
        st->carry_len = 0;
        st->read_pos += from_pending;
        st->pending -= from_pending;
    }
    *got = (uint32_t)(n / fb);
    // Returning here leaves the rest in dst_buffer, where the next call goes on from read_pos
    // without a conversion.
    if ((uint64_t)st->carry_len + st->pending >= fb) return DXA_MORE_OUTPUT;
    // Less than a frame left: keep it for the frames of the next conversion.
    std::memcpy(st->carry + st->carry_len, st->read_pos, st->pending);
    st->carry_len += st->pending;
    st->read_pos += st->pending;
    st->pending = 0;
    return DXA_OK;
}

int acmdxa_free(XSource* source)
{
    AcmDxaState* st = acm_state(source);
    if (st == nullptr) return 0;
    // A source destroyed without a stop would otherwise leave its stream open.
    acm_close_stream(st);
    zel_free(st);
    return 0;
}

// Returns 1 to go on to the next driver and 0 to stop the enumeration. Drivers that are no codecs,
// are disabled or cannot be queried or opened are passed over with result at 0, so they do not
// make the walk fail.
int acmdxa_driver_enum_cb(HACMDRIVERID id, uintptr_t instance, uint32_t support)
{
    AcmWalkContext* ctx = reinterpret_cast<AcmWalkContext*>(instance);
    ctx->result = 0;
    if (!(support & ACMDRIVERDETAILS_SUPPORTF_CODEC) ||
        (support & ACMDRIVERDETAILS_SUPPORTF_DISABLED))
        return 1;
    ACMDRIVERDETAILSA details;
    std::memset(&details, 0, sizeof(details));
    details.cbStruct = sizeof(details);
    if (acmDriverDetailsA(id, &details, 0) != MMSYSERR_NOERROR) return 1;
    HACMDRIVER had = 0;
    if (acmDriverOpen(&had, id, 0) != MMSYSERR_NOERROR) return 1;
    for (uint32_t i = 0; i < details.cFormatTags; i++) {
        ACMFORMATTAGDETAILSA tag;
        std::memset(&tag, 0, sizeof(tag));
        tag.cbStruct = sizeof(tag);
        tag.dwFormatTagIndex = i;
        if (acmFormatTagDetailsA(had, &tag, ACM_FORMATTAGDETAILSF_INDEX) != MMSYSERR_NOERROR) break;
        // PCM is what the streams convert to, so it is not claimed as a format to decode.
        if (tag.dwFormatTag == WAVE_FORMAT_PCM) continue;
        int rc;
        if (ctx->register_flag) {
            rc = ZelDxa_RegisterDecoder(acmdxa_create, tag.dwFormatTag);
            // Several drivers can offer the same tag; the one registered first stays, and the
            // repeat is no error. Unregistering likewise accepts a tag that is already gone.
            if (rc == DXA_ERR_DUPLICATE) rc = 0;
        } else {
            rc = ZelDxa_UnregisterDecoder(tag.dwFormatTag);
            if (rc == DXA_ERR_NOT_REGISTERED) rc = 0;
        }
        ctx->result = rc;
    }
    acmDriverClose(had, 0);
    return ctx->result == 0;
}

// Shared by both public entry points, so registering and unregistering visit drivers and tags by
// the same rules. A failed enumeration gives ACMDXA_ERR_CONVERT, otherwise the callback's result
// is passed on.
int acm_walk(int register_flag)
{
    AcmWalkContext ctx{0, register_flag};
    if (acmDriverEnum(acmdxa_driver_enum_cb, reinterpret_cast<uintptr_t>(&ctx), 0) !=
        MMSYSERR_NOERROR)
        return ACMDXA_ERR_CONVERT;
    return ctx.result;
}

} // namespace

int acmdxa_register_all()
{
    return acm_walk(1);
}

int acmdxa_unregister_all()
{
    return acm_walk(0);
}

// Allocates the state on the heap, where its two buffers alone take 512 KiB, and returns it for
// acm_state to find again as the source's private data. The tag is kept because open needs it for
// the source format. Returns null, with no callback set, when memory runs out.
void* acmdxa_create(XSource* source, uint32_t tag)
{
    AcmDxaState* st = static_cast<AcmDxaState*>(zel_calloc(1, sizeof(AcmDxaState)));
    if (st == nullptr) return nullptr;
    st->tag = tag;
    ZelDxa_SetOpenCallback(source, acmdxa_open);
    ZelDxa_SetCloseCallback(source, acmdxa_close);
    ZelDxa_SetFreeCallback(source, acmdxa_free);
    ZelDxa_SetResetCallback(source, acmdxa_reset);
    ZelDxa_SetDecompressCallback(source, acmdxa_decompress);
    return st;
}
