// System codecs that tests install into the platform layer. Each says which formats it
// accepts, which messages it knows, how much input it uses and output it gives, and which
// errors it returns, and records what it receives.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win_acm.h"
#include "platform/win_vfw.h"

// --- video ---

struct ScriptedVfwMessage {
    HIC hic;
    uint32_t msg;
    bool has_in = false;
    bool has_out = false;
    BITMAPINFOHEADER in{};
    BITMAPINFOHEADER out{};
    uint32_t flags = 0;
    const void* src = nullptr;
    void* dst = nullptr;
    int32_t dx_dst = 0, dy_dst = 0, dx_src = 0, dy_src = 0;
    uint32_t record_size = 0;
};

struct ScriptedVfwCodec {
    uint32_t handler = VFW_FOURCC('s', 'c', 'r', '1');
    uint32_t type = ICTYPE_VIDEO;
    std::vector<uint32_t> input_fourccs; // accepted stream FourCCs (exact)
    // Accepted outputs as (biCompression, biBitCount); empty accepts every output.
    std::vector<std::pair<uint32_t, uint16_t>> outputs;
    bool knows_extended = true;
    intptr_t begin_answer = ICERR_OK; // to both begin messages
    intptr_t decode_answer = ICERR_OK;
    std::vector<ScriptedVfwMessage> log;

    // Installs the codec (it must outlive its installation); gives the layer's id.
    int install();
    // Messages of one kind in the log.
    std::vector<ScriptedVfwMessage> of(uint32_t msg) const;
    std::vector<uint32_t> kinds() const; // the message ids, in order, open/close/query left out
};

// What a scripted decompressor writes for a frame: biSizeImage bytes, byte k being
// (first frame byte + k) & 0xFF.
uint8_t scripted_vfw_byte(uint8_t seed, uint32_t k);

// --- audio ---

struct ScriptedAcmMessage {
    uint32_t msg;
    HACMSTREAM stream = 0;           // for stream messages after the open
    std::vector<uint8_t> src_format; // the stream's source format with its extra bytes
    std::vector<uint8_t> dst_format;
    uint32_t open_flags = 0;
    uint32_t convert_flags = 0;
    uint32_t src_length = 0;        // cbSrcLength at the call
    uint32_t dst_length = 0;        // cbDstLength at the call
    std::vector<uint8_t> src_bytes; // the input offered to a conversion
};

struct ScriptedAcmDriver {
    uint32_t support = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    std::vector<uint32_t> tags;          // answered by index
    uint32_t declared_tags = UINT32_MAX; // cFormatTags; UINT32_MAX: tags.size()
    MMRESULT details_answer = MMSYSERR_NOERROR;
    MMRESULT driver_open_answer = MMSYSERR_NOERROR;
    MMRESULT stream_open_answer = MMSYSERR_NOERROR; // for a source tag in tags
    MMRESULT prepare_answer = MMSYSERR_NOERROR;
    MMRESULT convert_answer = MMSYSERR_NOERROR;
    MMRESULT unprepare_answer = MMSYSERR_NOERROR;
    MMRESULT close_answer = MMSYSERR_NOERROR;
    // Per conversion: input used (at most what is offered, unless use_more is set) and
    // output given. A negative use_per_call uses everything offered.
    int64_t use_per_call = -1;
    uint32_t use_more = 0; // reported beyond what was offered
    uint32_t out_per_call = 0;
    // Output bytes form one running sequence over the life of the driver: byte j is j & 0xFF.
    uint64_t out_counter = 0;
    std::vector<ScriptedAcmMessage> log;

    int install();
    std::vector<ScriptedAcmMessage> of(uint32_t msg) const;
};
