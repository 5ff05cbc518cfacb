/*
 * Lets installed Video for Windows decompressors serve as decoders of the ZelDxv interface.
 * Registration enters vfwdxv_create and vfwdxv_query_outputs under a handler code or stream
 * FourCC, and create hooks the callbacks that share one VfwDxvState. Start locates a decompressor
 * and prepares both headers, but the begin message waits for the first decompress call, because
 * the destination's pitch is known only then. The extended messages are tried first and the plain
 * ones serve as fallback. A frame goes straight to the destination when its pitch matches the
 * begin, otherwise through a temporary buffer. The handler option must be set before start to have
 * an effect on it.
 */
#include "decoder_framework/vfw_adapter.h"

#include <cstring>

#include "platform/win_vfw.h"
#include "zel_util/zel_mem.h"

namespace {

struct VfwOutputFormat {
    uint32_t compression;
    uint16_t bit_count;
    uint16_t planes;
    // Key of the lookup in vfwdxv_find_output_format; the three fields before it are what goes
    // into a bitmap header.
    DxvSurfaceType type;
};

// In order of preference. 16-bit BI_RGB stands for 5-6-5; 5-5-5 is not offered.
const VfwOutputFormat vfw_output_formats[] = {
    {ZELDXV_YV12, 12, 3, ZELDXV_YV12}, {ZELDXV_I420, 12, 1, ZELDXV_I420},
    {ZELDXV_YUY2, 16, 1, ZELDXV_YUY2}, {ZELDXV_YVYU, 16, 1, ZELDXV_YVYU},
    {ZELDXV_UYVY, 16, 1, ZELDXV_UYVY}, {BI_RGB, 32, 1, ZELDXV_RGB8888},
    {BI_RGB, 24, 1, ZELDXV_RGB888},    {BI_RGB, 16, 1, ZELDXV_RGB565},
};
// The row index doubles as a bit number in the 32-bit mask of vfwdxv_query_outputs, so the table
// may not grow past 32 rows.
constexpr int vfw_output_format_count = sizeof(vfw_output_formats) / sizeof(vfw_output_formats[0]);

// Start selects the extended mode; the switch to plain happens during a begin and lasts until the
// next start.
enum : uint32_t { VFW_MODE_PLAIN = 1, VFW_MODE_EXTENDED = 2 };

// Created zeroed, so a zero hic and a null temp mean that nothing is open or allocated yet.
struct VfwDxvState {
    BITMAPINFOHEADER input;
    BITMAPINFOHEADER output;
    HIC hic;
    // Owned here and image_size bytes long. It is allocated at the begin when temp_flag is set,
    // otherwise by the first frame whose pitch differs from begun_pitch.
    uint8_t* temp;
    // Forces each frame through temp, whatever the destination's pitch.
    uint8_t temp_flag;
    // Set by start and cleared by vfw_after_begin. A begin that fails leaves it set, so the next
    // frame tries again.
    uint32_t begin_pending;
    uint32_t mode;
    uint32_t handler;
    DxvSurfaceType output_type;
    // Fixed by the begin: the row pitch the decompressor writes and the picture's bytes.
    int32_t begun_pitch;
    // Kept in 64 bits because pitch times rows can exceed 32 bits; vfwdxv_alloc_temp refuses what
    // is too large.
    uint64_t image_size;
};

// Saturating, as sizes come from a stream's header.
int32_t vfw_abs(int32_t v)
{
    // Negating INT32_MIN would overflow, so it becomes INT32_MAX.
    return v >= 0 ? v : (v == INT32_MIN ? INT32_MAX : -v);
}

bool vfw_planar(const BITMAPINFOHEADER& header)
{
    return header.biCompression == ZELDXV_YV12 || header.biCompression == ZELDXV_I420;
}

// What one decode call works with: where the picture goes and how it is laid out.
struct VfwTarget {
    // Null when the caller passes no screen; the frame is then decoded without a picture being
    // delivered.
    uint8_t* address;
    // In bytes. A negative value means that successive rows lie at falling addresses.
    int32_t pitch;
    uint32_t flags;
};

// Copies the decoded picture from the temporary buffer into a destination whose pitch is
// not the one the decompressor was begun with; destination row r is at address + r x pitch.
int vfw_copy_rows(const VfwDxvState* state, const VfwTarget& target)
{
    // Where planar chroma planes of a bottom-up destination go is not defined.
    if (vfw_planar(state->output) && target.pitch < 0) return DXV_ERR_FORMAT;
    // The output height is stored negative to mean top-down, so the row count needs the absolute
    // value.
    int32_t rows = vfw_abs(state->output.biHeight);
    int32_t src_pitch = state->begun_pitch;
    int32_t dst_pitch = target.pitch;
    // The smaller pitch bounds the copy on both sides: 1280 decoded bytes against a pitch of -1024
    // copy 1024 per row.
    int32_t row_bytes = src_pitch < vfw_abs(dst_pitch) ? src_pitch : vfw_abs(dst_pitch);
    const uint8_t* src = state->temp;
    for (int32_t r = 0; r < rows; r++)
        std::memcpy(target.address + (intptr_t)r * dst_pitch, src + (intptr_t)r * src_pitch,
                    row_bytes);
    if (!vfw_planar(state->output)) return 0;
    // The two chroma planes follow the luma plane, each at half the pitch.
    int32_t chroma_rows = (rows + 1) / 2;
    int32_t src_cpitch = src_pitch / 2;
    int32_t dst_cpitch = (dst_pitch + 1) / 2;
    int32_t chroma_bytes = src_cpitch < dst_cpitch ? src_cpitch : dst_cpitch;
    // Chroma begins right after rows x pitch bytes on both sides, each side counted with its own
    // pitch.
    const uint8_t* src_plane = src + (intptr_t)rows * src_pitch;
    uint8_t* dst_plane = target.address + (intptr_t)rows * dst_pitch;
    // Both chroma planes have the same size, so one loop serves YV12 and I420 alike and keeps
    // whichever order the decompressor wrote.
    for (int plane = 0; plane < 2; plane++) {
        for (int32_t r = 0; r < chroma_rows; r++)
            std::memcpy(dst_plane + (intptr_t)r * dst_cpitch, src_plane + (intptr_t)r * src_cpitch,
                        chroma_bytes);
        src_plane += (intptr_t)chroma_rows * src_cpitch;
        dst_plane += (intptr_t)chroma_rows * dst_cpitch;
    }
    return 0;
}

// Replaces the temporary buffer. The old block is released first, so after a failure temp is null
// and the state can still be freed.
int vfwdxv_alloc_temp(VfwDxvState* state, uint64_t size)
{
    zel_free(state->temp);
    state->temp = nullptr;
    // Sizes come from the stream's header: one that no block can hold is refused.
    if (size > 0x7FFFFFFFu) return DXV_ERR_NO_MEMORY;
    // A size of zero still asks for one byte, so that a null result means failure alone.
    state->temp = static_cast<uint8_t*>(zel_calloc(1, size > 0 ? (uint32_t)size : 1));
    return state->temp != nullptr ? 0 : DXV_ERR_NO_MEMORY;
}

// Returns 1 and the header fields for a surface type, or 0 with the fields zeroed, which
// vfw_fill_output_header relies on as it ignores the result.
int vfwdxv_find_output_format(DxvSurfaceType type, uint32_t* compression, uint16_t* bit_count,
                              uint16_t* planes)
{
    for (const VfwOutputFormat& row : vfw_output_formats) {
        // ZELDXV_NULL ends the output lists, so it is not accepted as a format.
        if (row.type == type && type != ZELDXV_NULL) {
            *compression = row.compression;
            *bit_count = row.bit_count;
            *planes = row.planes;
            return 1;
        }
    }
    *compression = 0;
    *bit_count = 0;
    *planes = 0;
    return 0;
}

// Turns the accepted rows into a list in table order, which is the order of preference. The list
// needs room for count + 1 entries: a mask with bits 2 and 5 gives YUY2, RGB8888, ZELDXV_NULL.
void vfwdxv_fill_output_list(uint32_t mask, int count, uint32_t* list)
{
    int n = 0;
    for (int i = 0; i < vfw_output_format_count && n < count; i++)
        if (mask & (1u << i)) list[n++] = vfw_output_formats[i].type;
    list[n] = ZELDXV_NULL;
}

void vfw_fill_input_header(BITMAPINFOHEADER* header, const DxvInputFormat* format)
{
    std::memset(header, 0, sizeof(*header));
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = format->width;
    // The sign is kept as the stream gives it; code that needs a row count takes the absolute
    // value.
    header->biHeight = format->height;
    header->biPlanes = 1;
    header->biBitCount = (uint16_t)format->bit_count;
    header->biCompression = format->fourcc;
}

// The output header as begin and decode see it: top-down, the stream's width.
void vfw_fill_output_header(BITMAPINFOHEADER* header, const DxvInputFormat* format,
                            DxvSurfaceType type)
{
    std::memset(header, 0, sizeof(*header));
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = format->width;
    header->biHeight = -vfw_abs(format->height);
    // An unknown type leaves compression, bit count and planes at zero.
    vfwdxv_find_output_format(type, &header->biCompression, &header->biBitCount, &header->biPlanes);
}

// The picture's size for a row pitch; planar pictures carry two chroma planes of half
// the pitch and half the rows after the luma plane.
uint64_t vfw_image_size(const BITMAPINFOHEADER& header, int64_t pitch)
{
    uint64_t rows = (uint64_t)vfw_abs(header.biHeight);
    uint64_t size = rows * (uint64_t)pitch;
    // Halves are rounded up so that odd sizes keep their last chroma row and column. With 480 rows
    // at pitch 720 this adds 2 x 240 x 360 = 172800 to 345600, giving 518400.
    if (vfw_planar(header)) size += 2 * ((rows + 1) / 2) * (((uint64_t)pitch + 1) / 2);
    return size;
}

// Sets up the output header from the first target's pitch once the begin succeeded.
int vfw_after_begin(VfwDxvState* state, const VfwTarget& target)
{
    // Cleared before the allocation below, so a failed allocation does not cause a second begin on
    // the next frame.
    state->begin_pending = 0;
    int64_t pitch = vfw_abs(target.pitch);
    // The 12-bit planar formats give 1, which makes their pitch the luma width; a bit count below
    // 8 is raised to 1 so that the division below is defined.
    int32_t bytes_per_pixel = state->output.biBitCount / 8;
    if (bytes_per_pixel < 1) bytes_per_pixel = 1;
    // No VScreen yet: rows of packed pixels.
    if (pitch == 0) pitch = (int64_t)vfw_abs(state->output.biWidth) * bytes_per_pixel;
    if (pitch > 0x7FFFFFFF) pitch = 0x7FFFFFFF;
    state->begun_pitch = (int32_t)pitch;
    state->image_size = vfw_image_size(state->output, pitch);
    state->output.biSizeImage =
        state->image_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)state->image_size;
    // The bitmap header has no pitch field, so the pitch is expressed as a width in pixels: 2560
    // bytes at 32 bits become 640. This must follow the fallback above, which still needs the
    // stream's width.
    state->output.biWidth = (int32_t)(pitch / bytes_per_pixel);
    if (state->temp_flag) return vfwdxv_alloc_temp(state, state->image_size);
    return 0;
}

// Whether this call decodes into the temporary buffer and copies from there.
bool vfw_use_temp(const VfwDxvState* state, const VfwTarget& target)
{
    if (state->temp_flag) return true;
    // begun_pitch is an absolute value, so a bottom-up destination with its negative pitch does
    // not match and goes through temp. A null address needs no copy and is decoded directly.
    return target.address != nullptr && target.pitch != state->begun_pitch;
}

// The one step in which the plain and extended paths differ once the begin is done.
typedef intptr_t (*VfwDecodeFn)(VfwDxvState* state, const uint8_t* frame, uint32_t flags,
                                void* destination);

intptr_t vfw_decode_plain(VfwDxvState* state, const uint8_t* frame, uint32_t flags,
                          void* destination)
{
    return ICDecompress(state->hic, flags, &state->input, frame, &state->output, destination);
}

intptr_t vfw_decode_extended(VfwDxvState* state, const uint8_t* frame, uint32_t flags,
                             void* destination)
{
    ICDECOMPRESSEX ex;
    // Zeroing leaves the source and destination origins at 0,0, so the whole picture is decoded.
    std::memset(&ex, 0, sizeof(ex));
    ex.dwFlags = flags;
    ex.lpbiSrc = &state->input;
    ex.lpSrc = frame;
    ex.lpbiDst = &state->output;
    ex.lpDst = destination;
    // This is the width vfw_after_begin derived from the pitch, which can be larger than the
    // stream's width.
    ex.dxDst = state->output.biWidth;
    ex.dyDst = vfw_abs(state->output.biHeight);
    ex.dxSrc = state->input.biWidth;
    ex.dySrc = vfw_abs(state->input.biHeight);
    return ICSendMessage(state->hic, ICM_DECOMPRESSEX, (uintptr_t)&ex, sizeof(ex));
}

// Steps 4 to 6 of a decode, common to both paths once the begin is done.
int vfw_decode_frame(XImage* image, VfwDxvState* state, const VfwTarget& target, VfwDecodeFn decode)
{
    const uint8_t* frame = ZelDxv_GetXImageData(image);
    // Compressed frames vary in length, so the input header is updated before each decode.
    state->input.biSizeImage = ZelDxv_GetXImageDataLength(image);
    if (!vfw_use_temp(state, target)) {
        return decode(state, frame, target.flags, target.address) != ICERR_OK ? -1 : 0;
    }
    // The first frame with a differing pitch allocates here; if that fails, a later such frame
    // tries again.
    if (state->temp == nullptr && !state->temp_flag) {
        int rc = vfwdxv_alloc_temp(state, state->image_size);
        if (rc != 0) return rc;
    }
    // Reached with a null buffer only when temp_flag is set and the allocation at the begin had
    // failed.
    if (state->temp == nullptr) return -1;
    if (decode(state, frame, target.flags, state->temp) != ICERR_OK) return -1;
    // The frame was still decoded, so the decompressor has seen it and later frames can build on
    // it.
    if (target.address == nullptr) return 0;
    // With equal pitches both layouts are identical, chroma included, so one block copy is enough.
    if (target.pitch == state->begun_pitch) {
        std::memcpy(target.address, state->temp, state->image_size);
        return 0;
    }
    return vfw_copy_rows(state, target);
}

int vfwdxv_decompress_ic(XImage* image, VfwDxvState* state, const VfwTarget& target)
{
    if (state->begin_pending) {
        if (ICSendMessage(state->hic, ICM_DECOMPRESS_BEGIN, (uintptr_t)&state->input,
                          (uintptr_t)&state->output) != ICERR_OK)
            return DXV_ERR_DECODER;
        int rc = vfw_after_begin(state, target);
        if (rc != 0) return rc;
    }
    return vfw_decode_frame(image, state, target, vfw_decode_plain);
}

int vfwdxv_decompress_ex(XImage* image, VfwDxvState* state, const VfwTarget& target)
{
    if (state->begin_pending) {
        ICDECOMPRESSEX ex;
        std::memset(&ex, 0, sizeof(ex));
        // The begin carries the same flags as the first frame's decode.
        ex.dwFlags = target.flags;
        ex.lpbiSrc = &state->input;
        ex.lpbiDst = &state->output;
        ex.dxDst = state->input.biWidth;
        ex.dyDst = vfw_abs(state->input.biHeight);
        ex.dxSrc = state->input.biWidth;
        ex.dySrc = vfw_abs(state->input.biHeight);
        intptr_t answer =
            ICSendMessage(state->hic, ICM_DECOMPRESSEX_BEGIN, (uintptr_t)&ex, sizeof(ex));
        // begin_pending stays set here, so the plain path sends its own begin for the same frame.
        if (answer == ICERR_UNSUPPORTED) {
            // For good: the dispatcher retries this frame on the plain path.
            state->mode = VFW_MODE_PLAIN;
            return 0;
        }
        if (answer != ICERR_OK) return DXV_ERR_DECODER;
        int rc = vfw_after_begin(state, target);
        if (rc != 0) return rc;
    }
    return vfw_decode_frame(image, state, target, vfw_decode_extended);
}

// Ends the sequence with the message that matches the mode in use. The decompressor stays open;
// closing it is the job of vfw_close.
void vfw_end(VfwDxvState* state)
{
    if (state->hic == 0) return;
    ICSendMessage(state->hic,
                  state->mode == VFW_MODE_PLAIN ? ICM_DECOMPRESS_END : ICM_DECOMPRESSEX_END, 0, 0);
}

void vfw_close(VfwDxvState* state)
{
    if (state->hic == 0) return;
    vfw_end(state);
    ICClose(state->hic);
    // The zero handle turns a repeated close, or a free after a failed start, into a no-op.
    state->hic = 0;
}

int vfwdxv_start(XImage* image)
{
    VfwDxvState* state = static_cast<VfwDxvState*>(ZelDxv_GetXImagePrivate(image));
    if (state == nullptr) return DXV_ERR_NO_STATE;
    // A second start opens afresh.
    vfw_close(state);
    // The old buffer was sized for the previous format and pitch, so it cannot be carried over.
    zel_free(state->temp);
    state->temp = nullptr;
    state->begin_pending = 1;
    state->mode = VFW_MODE_EXTENDED;
    state->begun_pitch = 0;
    state->image_size = 0;
    // Without a format from the image, the headers are built from zeros.
    DxvInputFormat format{};
    const DxvInputFormat* given = ZelDxv_GetXImageFormat(image);
    if (given != nullptr) format = *given;
    vfw_fill_input_header(&state->input, &format);
    // FourCC codes are compared exactly, so both spellings are listed.
    state->temp_flag = format.fourcc == DXV_FOURCC('c', 'v', 'i', 'd') ||
                       format.fourcc == DXV_FOURCC('C', 'V', 'I', 'D');
    // Rebuilds the whole header from output_type, which outlives a restart.
    vfw_fill_output_header(&state->output, &format, state->output_type);
    // No output format is passed, so only the input header restricts the choice of decompressor;
    // whether the chosen output is accepted shows at the begin.
    state->hic = ICLocate(ICTYPE_VIDEO, state->handler, &state->input, nullptr, ICMODE_DECOMPRESS);
    return state->hic != 0 ? 0 : DXV_ERR_DECODER;
}

// Keeps the handle and the buffer but does not set begin_pending, so decoding again calls for a
// new start.
int vfwdxv_stop(XImage* image)
{
    VfwDxvState* state = static_cast<VfwDxvState*>(ZelDxv_GetXImagePrivate(image));
    if (state != nullptr) vfw_end(state);
    return 0;
}

int vfwdxv_free(XImage* image)
{
    VfwDxvState* state = static_cast<VfwDxvState*>(ZelDxv_GetXImagePrivate(image));
    if (state == nullptr) return 0;
    // The close reads the handle and mode from the state, so it comes before the state is freed.
    vfw_close(state);
    zel_free(state->temp);
    zel_free(state);
    return 0;
}

int vfwdxv_decompress(XImage* image, VScreen* screen)
{
    VfwDxvState* state = static_cast<VfwDxvState*>(ZelDxv_GetXImagePrivate(image));
    if (state == nullptr) return DXV_ERR_NO_STATE;
    if (state->hic == 0) return DXV_ERR_DECODER;
    // Without a screen these values stand: no address, pitch 0, and a flag telling the
    // decompressor that it is behind and need not produce a picture.
    VfwTarget target{nullptr, 0, ICDECOMPRESS_HURRYUP};
    if (screen != nullptr) {
        int rc = ZelDxv_GetVScreenInfo(screen, &target.address, nullptr, nullptr, &target.pitch);
        if (rc != DXV_OK) return rc;
        target.flags = 0;
    }
    int rc = 0;
    if (state->mode == VFW_MODE_EXTENDED) rc = vfwdxv_decompress_ex(image, state, target);
    // Deliberately not an else: when the extended begin is unsupported, the call above changes the
    // mode and returns 0, and this line then decodes the same frame. After any other extended
    // error the mode is unchanged and rc survives.
    if (state->mode == VFW_MODE_PLAIN) rc = vfwdxv_decompress_ic(image, state, target);
    return rc;
}

int vfwdxv_set_option(XImage* image, uint32_t option, uint32_t value)
{
    VfwDxvState* state = static_cast<VfwDxvState*>(ZelDxv_GetXImagePrivate(image));
    if (state == nullptr) return DXV_ERR_NO_STATE;
    // Read by the next start only; other options are accepted and ignored.
    if (option == DXV_OPT_VFW_HANDLER) state->handler = value;
    return 0;
}

int vfwdxv_get_output_format(XImage* image, uint32_t* type)
{
    VfwDxvState* state = static_cast<VfwDxvState*>(ZelDxv_GetXImagePrivate(image));
    if (state == nullptr) return DXV_ERR_NO_STATE;
    if (type != nullptr) *type = state->output_type;
    return 0;
}

int vfwdxv_set_output_format(XImage* image, DxvSurfaceType type)
{
    VfwDxvState* state = static_cast<VfwDxvState*>(ZelDxv_GetXImagePrivate(image));
    if (state == nullptr) return DXV_ERR_NO_STATE;
    uint32_t compression;
    uint16_t bit_count, planes;
    // Checked before anything is stored, so a refused type leaves the previous choice in place.
    if (!vfwdxv_find_output_format(type, &compression, &bit_count, &planes))
        return DXV_ERR_UNSUPPORTED;
    // output_type serves a later start, while the header fields below serve a begin that is still
    // pending.
    state->output_type = type;
    state->output.biCompression = compression;
    state->output.biBitCount = bit_count;
    state->output.biPlanes = planes;
    return 0;
}

} // namespace

void* vfwdxv_create(XImage* image)
{
    VfwDxvState* state = static_cast<VfwDxvState*>(zel_calloc(1, sizeof(VfwDxvState)));
    if (state == nullptr) return nullptr;
    ZelDxv_SetStartCallback(image, vfwdxv_start);
    ZelDxv_SetStopCallback(image, vfwdxv_stop);
    ZelDxv_SetFreeCallback(image, vfwdxv_free);
    ZelDxv_SetDecompressCallback(image, vfwdxv_decompress);
    ZelDxv_SetOptionCallback(image, vfwdxv_set_option);
    ZelDxv_SetOutputFormatCallbacks(image, vfwdxv_get_output_format, vfwdxv_set_output_format);
    return state;
}

// Works in two calls. With a null list it stores the needed bytes, 4 per accepted format plus 4
// for the terminator, so three formats give 16. The second call must pass that size back;
// otherwise the list receives just the terminator and the call fails.
int vfwdxv_query_outputs(const DxvInputFormat* format, uint32_t* list, uint32_t* size)
{
    if (format == nullptr || size == nullptr) return DXV_ERR_UNSUPPORTED;
    BITMAPINFOHEADER input;
    vfw_fill_input_header(&input, format);
    // A zero handler names no preference, so whichever decompressor takes the input format
    // answers.
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, &input, nullptr, ICMODE_DECOMPRESS);
    if (hic == 0) return DXV_ERR_UNSUPPORTED;
    uint32_t mask = 0;
    int count = 0;
    for (int i = 0; i < vfw_output_format_count; i++) {
        // Asked top-down, as the begin will ask.
        BITMAPINFOHEADER output;
        vfw_fill_output_header(&output, format, vfw_output_formats[i].type);
        if (ICSendMessage(hic, ICM_DECOMPRESS_QUERY, (uintptr_t)&input, (uintptr_t)&output) ==
            ICERR_OK) {
            mask |= 1u << i;
            count++;
        }
    }
    // Closed before the results are looked at, so that none of the returns below leaks the handle.
    ICClose(hic);
    if (list == nullptr) {
        *size = 4u * (uint32_t)count + 4u;
        return DXV_OK;
    }
    if (count > 0 && *size / 4 == (uint32_t)count + 1) {
        vfwdxv_fill_output_list(mask, count, list);
        return DXV_OK;
    }
    list[0] = ZELDXV_NULL;
    return DXV_ERR_UNSUPPORTED;
}

int vfwdxv_register_all()
{
    ICINFO info;
    for (uint32_t i = 0; ICInfo(ICTYPE_VIDEO, i, &info); i++) {
        int rc = ZelDxv_RegisterDecoder(vfwdxv_create, vfwdxv_query_outputs, info.fccHandler,
                                        DXV_INTERFACE_VERSION);
        // A duplicate is skipped, which lets the function run twice. Another error stops the loop
        // and leaves the earlier entries registered.
        if (rc != DXV_OK && rc != DXV_ERR_DUPLICATE) return rc;
    }
    return 0;
}

int vfwdxv_unregister_all()
{
    ICINFO info;
    for (uint32_t i = 0; ICInfo(ICTYPE_VIDEO, i, &info); i++) {
        int rc = ZelDxv_UnregisterDecoder(info.fccHandler, DXV_INTERFACE_VERSION);
        // Handlers that were not registered are passed over, so a partly completed registration
        // can be undone.
        if (rc != DXV_OK && rc != DXV_ERR_NOT_REGISTERED) return rc;
    }
    return 0;
}

int vfwdxv_register_fourcc(const DxvInputFormat* format)
{
    uint32_t size = 0;
    // Used to learn whether a decompressor can be located; the size itself is not examined. It
    // also rejects a null format before the FourCC is read below.
    int rc = vfwdxv_query_outputs(format, nullptr, &size);
    if (rc != DXV_OK) return rc;
    return ZelDxv_RegisterDecoder(vfwdxv_create, vfwdxv_query_outputs, format->fourcc,
                                  DXV_INTERFACE_VERSION);
}
