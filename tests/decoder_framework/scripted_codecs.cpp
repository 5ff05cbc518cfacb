/*
 * Stands in for installed video and audio codecs: two callbacks receive platform-layer messages
 * and answer them from fields that a test sets. Installing hands the layer a callback plus the
 * object's own address, which comes back as the context of each call. The callbacks log a message
 * before they choose an answer, so refused calls appear in the log too. Decoded output follows
 * fixed formulas, so a test can compute the expected bytes without a real codec.
 */
#include "tests/decoder_framework/scripted_codecs.h"

#include <cstring>

namespace {

// The meaning of p1 and p2 depends on the message: format headers for query and begin, a parameter
// record and its size for the decode messages. Headers are copied into the log entry, while src
// and dst are kept as bare addresses to compare, not to read through later.
intptr_t vfw_proc(void* context, HIC hic, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    ScriptedVfwCodec* codec = static_cast<ScriptedVfwCodec*>(context);
    ScriptedVfwMessage m;
    m.hic = hic;
    m.msg = msg;
    switch (msg) {
    case ICM_DRV_OPEN:
    case ICM_DRV_CLOSE: codec->log.push_back(m); return 0;
    case ICM_DECOMPRESS_QUERY:
    case ICM_DECOMPRESS_BEGIN: {
        const BITMAPINFOHEADER* in = reinterpret_cast<const BITMAPINFOHEADER*>(p1);
        const BITMAPINFOHEADER* out = reinterpret_cast<const BITMAPINFOHEADER*>(p2);
        if (in != nullptr) m.in = *in, m.has_in = true;
        if (out != nullptr) m.out = *out, m.has_out = true;
        codec->log.push_back(m);
        // A scripted begin error wins over the format checks, so begin can fail for a format that
        // the query accepts. With ICERR_OK, begin passes through the same checks as a query.
        if (msg == ICM_DECOMPRESS_BEGIN && codec->begin_answer != ICERR_OK)
            return codec->begin_answer;
        if (in == nullptr) return ICERR_BADFORMAT;
        bool input_ok = false;
        for (uint32_t f : codec->input_fourccs) input_ok |= f == in->biCompression;
        if (!input_ok) return ICERR_BADFORMAT;
        // Without an output header the question is about the input alone, so an accepted FourCC is
        // enough.
        if (out == nullptr || codec->outputs.empty()) return ICERR_OK;
        for (const auto& o : codec->outputs)
            if (o.first == out->biCompression && o.second == out->biBitCount) return ICERR_OK;
        return ICERR_BADFORMAT;
    }
    case ICM_DECOMPRESS: {
        const ICDECOMPRESS* d = reinterpret_cast<const ICDECOMPRESS*>(p1);
        m.flags = d->dwFlags;
        m.in = *d->lpbiInput, m.has_in = true;
        m.out = *d->lpbiOutput, m.has_out = true;
        m.src = d->lpInput;
        m.dst = d->lpOutput;
        m.record_size = (uint32_t)p2;
        codec->log.push_back(m);
        if (codec->decode_answer != ICERR_OK) return codec->decode_answer;
        // The seed is the first byte of the frame, so an empty frame succeeds but writes nothing.
        if (d->lpOutput != nullptr && d->lpInput != nullptr && d->lpbiInput->biSizeImage > 0) {
            uint8_t seed = *static_cast<const uint8_t*>(d->lpInput);
            uint8_t* dst = static_cast<uint8_t*>(d->lpOutput);
            // The length comes from the output header, so the caller's buffer must hold
            // biSizeImage bytes from lpOutput on.
            for (uint32_t k = 0; k < d->lpbiOutput->biSizeImage; k++)
                dst[k] = scripted_vfw_byte(seed, k);
        }
        return ICERR_OK;
    }
    case ICM_DECOMPRESSEX_BEGIN:
    case ICM_DECOMPRESSEX: {
        const ICDECOMPRESSEX* d = reinterpret_cast<const ICDECOMPRESSEX*>(p1);
        m.flags = d->dwFlags;
        if (d->lpbiSrc != nullptr) m.in = *d->lpbiSrc, m.has_in = true;
        if (d->lpbiDst != nullptr) m.out = *d->lpbiDst, m.has_out = true;
        m.src = d->lpSrc;
        m.dst = d->lpDst;
        m.dx_dst = d->dxDst;
        m.dy_dst = d->dyDst;
        m.dx_src = d->dxSrc;
        m.dy_src = d->dySrc;
        m.record_size = (uint32_t)p2;
        codec->log.push_back(m);
        // The refusal comes after logging, so a test can see that the extended path was tried
        // first.
        if (!codec->knows_extended) return ICERR_UNSUPPORTED;
        // Unlike the plain begin, this one does not compare the formats with input_fourccs or
        // outputs.
        if (msg == ICM_DECOMPRESSEX_BEGIN) return codec->begin_answer;
        if (codec->decode_answer != ICERR_OK) return codec->decode_answer;
        if (d->lpDst != nullptr && d->lpSrc != nullptr && d->lpbiSrc->biSizeImage > 0) {
            uint8_t seed = *static_cast<const uint8_t*>(d->lpSrc);
            uint8_t* dst = static_cast<uint8_t*>(d->lpDst);
            for (uint32_t k = 0; k < d->lpbiDst->biSizeImage; k++)
                dst[k] = scripted_vfw_byte(seed, k);
        }
        return ICERR_OK;
    }
    case ICM_DECOMPRESSEX_END:
        codec->log.push_back(m);
        return codec->knows_extended ? ICERR_OK : ICERR_UNSUPPORTED;
    // ICM_DECOMPRESS_END ends up here and is logged with its handle and id only.
    default: codec->log.push_back(m); return ICERR_OK;
    }
}

// Copies the format with the cbSize extra bytes that follow it in memory; a cbSize of 12 gives
// sizeof(WAVEFORMATEX) + 12 bytes. A null format gives an empty vector.
std::vector<uint8_t> format_bytes(const WAVEFORMATEX* f)
{
    if (f == nullptr) return {};
    const uint8_t* b = reinterpret_cast<const uint8_t*>(f);
    return std::vector<uint8_t>(b, b + sizeof(WAVEFORMATEX) + f->cbSize);
}

MMRESULT acm_proc(void* context, uint32_t msg, uintptr_t p1, uintptr_t p2)
{
    ScriptedAcmDriver* drv = static_cast<ScriptedAcmDriver*>(context);
    ScriptedAcmMessage m;
    m.msg = msg;
    switch (msg) {
    case ACMDM_DRIVER_OPEN: drv->log.push_back(m); return drv->driver_open_answer;
    case ACMDM_DRIVER_CLOSE: drv->log.push_back(m); return MMSYSERR_NOERROR;
    case ACMDM_DRIVER_DETAILS: {
        drv->log.push_back(m);
        ACMDRIVERDETAILSA* d = reinterpret_cast<ACMDRIVERDETAILSA*>(p1);
        // The declared count can differ from tags.size(), which lets a driver announce more tags
        // than it can describe; the surplus indexes get MMSYSERR_INVALPARAM below.
        d->cFormatTags =
            drv->declared_tags == UINT32_MAX ? (uint32_t)drv->tags.size() : drv->declared_tags;
        std::strncpy(d->szShortName, "scripted", sizeof(d->szShortName) - 1);
        return drv->details_answer;
    }
    case ACMDM_FORMATTAG_DETAILS: {
        drv->log.push_back(m);
        ACMFORMATTAGDETAILSA* d = reinterpret_cast<ACMFORMATTAGDETAILSA*>(p1);
        if (d->dwFormatTagIndex >= drv->tags.size()) return MMSYSERR_INVALPARAM;
        d->dwFormatTag = drv->tags[d->dwFormatTagIndex];
        return MMSYSERR_NOERROR;
    }
    case ACMDM_STREAM_OPEN: {
        const AcmDriverStream* s = reinterpret_cast<const AcmDriverStream*>(p1);
        m.src_format = format_bytes(s->src);
        m.dst_format = format_bytes(s->dst);
        m.open_flags = s->open_flags;
        drv->log.push_back(m);
        bool known = false;
        for (uint32_t t : drv->tags) known |= t == s->src->wFormatTag;
        // An unlisted source tag is refused before stream_open_answer is considered.
        if (!known) return ACMERR_NOTPOSSIBLE;
        return drv->stream_open_answer;
    }
    case ACMDM_STREAM_CLOSE:
        m.stream = reinterpret_cast<const AcmDriverStream*>(p1)->id;
        drv->log.push_back(m);
        return drv->close_answer;
    case ACMDM_STREAM_PREPARE:
    case ACMDM_STREAM_UNPREPARE: {
        const ACMSTREAMHEADER* h = reinterpret_cast<const ACMSTREAMHEADER*>(p2);
        m.src_length = h->cbSrcLength;
        m.dst_length = h->cbDstLength;
        drv->log.push_back(m);
        return msg == ACMDM_STREAM_PREPARE ? drv->prepare_answer : drv->unprepare_answer;
    }
    case ACMDM_STREAM_CONVERT: {
        const AcmDriverStream* s = reinterpret_cast<const AcmDriverStream*>(p1);
        ACMSTREAMHEADER* h = reinterpret_cast<ACMSTREAMHEADER*>(p2);
        m.convert_flags = s->convert_flags;
        m.src_length = h->cbSrcLength;
        m.dst_length = h->cbDstLength;
        // The input is copied because the caller may reuse its buffer before the test reads the
        // log.
        m.src_bytes.assign(h->pbSrc, h->pbSrc + h->cbSrcLength);
        drv->log.push_back(m);
        // A scripted failure leaves both used-length fields as the caller set them.
        if (drv->convert_answer != MMSYSERR_NOERROR) return drv->convert_answer;
        uint32_t used = h->cbSrcLength;
        // The sign is tested first because a negative value cast to uint64_t would be huge. With
        // 64 bytes offered, 10 uses 10, 100 uses 64 and -1 uses 64.
        if (drv->use_per_call >= 0 && (uint64_t)drv->use_per_call < used)
            used = (uint32_t)drv->use_per_call;
        // Added after the limit, so the report can exceed the offer: 64 used plus a use_more of 4
        // reports 68.
        h->cbSrcLengthUsed = used + drv->use_more;
        uint32_t out = drv->out_per_call < h->cbDstLength ? drv->out_per_call : h->cbDstLength;
        // The counter carries on between conversions: two calls of 100 bytes give 0 to 99, then
        // 100 to 199, so a lost or repeated block shows up.
        for (uint32_t k = 0; k < out; k++) h->pbDst[k] = (uint8_t)(drv->out_counter++ & 0xFF);
        h->cbDstLengthUsed = out;
        return MMSYSERR_NOERROR;
    }
    default: drv->log.push_back(m); return MMSYSERR_NOTSUPPORTED;
    }
}

} // namespace

// Steps by 7 per byte, modulo 256: seed 3 gives 3, 10, 17. As 7 is odd, a value returns only after
// 256 bytes, so shifted rows are noticed.
uint8_t scripted_vfw_byte(uint8_t seed, uint32_t k)
{
    return (uint8_t)((seed + k * 7u) & 0xFF);
}

int ScriptedVfwCodec::install()
{
    // The record holds a raw pointer to this object, so it must not move while installed.
    VfwInstalledCodec record{type, handler, "scripted", vfw_proc, this};
    return win_vfw_install_codec(&record);
}

std::vector<ScriptedVfwMessage> ScriptedVfwCodec::of(uint32_t msg) const
{
    std::vector<ScriptedVfwMessage> out;
    for (const auto& m : log)
        if (m.msg == msg) out.push_back(m);
    return out;
}

// Both kinds of end message stay in the list, so it also shows how a decode session was closed.
std::vector<uint32_t> ScriptedVfwCodec::kinds() const
{
    std::vector<uint32_t> out;
    for (const auto& m : log)
        if (m.msg != ICM_DRV_OPEN && m.msg != ICM_DRV_CLOSE && m.msg != ICM_DECOMPRESS_QUERY)
            out.push_back(m.msg);
    return out;
}

int ScriptedAcmDriver::install()
{
    AcmInstalledDriver record{support, acm_proc, this};
    return win_acm_install_driver(&record);
}

// Returns copies in log order; messages that arrive later do not appear in them.
std::vector<ScriptedAcmMessage> ScriptedAcmDriver::of(uint32_t msg) const
{
    std::vector<ScriptedAcmMessage> out;
    for (const auto& m : log)
        if (m.msg == msg) out.push_back(m);
    return out;
}
