/*
 * Keeps a process-wide linked list of video decoders keyed by upper-cased FourCC and routes a
 * player's calls to the decoder chosen for each instance. Creating an XImage looks the decoder up
 * and runs its create function, which installs callbacks in the instance's state record. From then
 * on the callbacks are reached through that record and the list is no longer consulted. A player
 * creates, starts, supplies data, decodes and destroys; decoding before a successful start is
 * refused. VScreen records are independent of the list and only describe memory that the caller
 * provides.
 */
#include "decoder_framework/dxv_interface.h"

#include "zel_util/zel_mem.h"

namespace {

// Filled by the player thread before any handle thread exists and emptied after the last
// one ended; handle threads only read it, so it needs no lock.
DxvDecoderEntry* dxv_registry_head = nullptr;

// Compares the upper 24 bits and ignores the lowest byte: 0x06000004 passes, 0x06000100 does not.
bool dxv_version_ok(uint32_t version)
{
    return (version & 0xFFFFFF00u) == 0x06000000u;
}

// Checks in the order callers rely on to tell the cases apart: handle, state, valid bit.
int dxv_check_image(XImage* image)
{
    if (image == nullptr) return DXV_ERR_NULL;
    if (image->state == nullptr) return DXV_ERR_NO_STATE;
    if ((image->state->flags & DXV_XIMAGE_VALID) == 0) return DXV_ERR_NOT_READY;
    return DXV_OK;
}

// There is no state record here, so a non-NULL screen can fail only on its valid bit, which
// creation sets and destruction clears.
int dxv_check_screen(VScreen* screen)
{
    if (screen == nullptr) return DXV_ERR_NULL;
    if ((screen->flags & DXV_VSCREEN_VALID) == 0) return DXV_ERR_NOT_READY;
    return DXV_OK;
}

// Keeps the low 16 bits and sign-extends them, the range the clip fields hold. 640 stays 640,
// while 70000 becomes 70000 - 65536 = 4464.
int32_t dxv_low16(int32_t value)
{
    return (int32_t)(int16_t)(uint16_t)(uint32_t)value;
}

} // namespace

// Registration and lookup both pass their key through here, so FourCCs match regardless of letter
// case. 'vidc' is 0x63646976 with its first character in the low byte and becomes 0x43444956,
// 'VIDC'. Digits, spaces and bytes above 'z' stay as they are.
uint32_t ZelDxv_UpperFourcc(uint32_t fourcc)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        unsigned int c = (fourcc >> shift) & 0xFFu;
        // Only a-z change: the C locale's upper-casing, byte by byte.
        if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
        out |= (uint32_t)c << shift;
    }
    return out;
}

int ZelDxv_RegisterDecoder(DxvCreateFn create, DxvQueryOutputsFn query_outputs, uint32_t fourcc,
                           uint32_t version)
{
    if (!dxv_version_ok(version)) return DXV_ERR_VERSION;
    uint32_t key = ZelDxv_UpperFourcc(fourcc);
    DxvDecoderEntry* last = nullptr;
    // One walk does two jobs: it rejects a key already present before anything is allocated, and
    // it leaves last at the tail, so that the new node is appended and registration order is kept.
    for (DxvDecoderEntry* node = dxv_registry_head; node != nullptr; node = node->next) {
        if (node->fourcc == key) return DXV_ERR_DUPLICATE;
        last = node;
    }
    DxvDecoderEntry* node = static_cast<DxvDecoderEntry*>(zel_calloc(1, sizeof(DxvDecoderEntry)));
    if (node == nullptr) return DXV_ERR_NO_MEMORY;
    node->fourcc = key;
    node->create = create;
    node->query_outputs = query_outputs;
    node->next = nullptr;
    if (last == nullptr)
        dxv_registry_head = node;
    else
        last->next = node;
    return DXV_OK;
}

int ZelDxv_UnregisterDecoder(uint32_t fourcc, uint32_t version)
{
    if (!dxv_version_ok(version)) return DXV_ERR_VERSION;
    uint32_t key = ZelDxv_UpperFourcc(fourcc);
    // link points at the pointer that leads to the current node, first the list head and then a
    // next field. Removing the first node therefore needs no special case.
    DxvDecoderEntry** link = &dxv_registry_head;
    while (*link != nullptr && (*link)->fourcc != key) link = &(*link)->next;
    if (*link == nullptr) return DXV_ERR_NOT_REGISTERED;
    DxvDecoderEntry* node = *link;
    *link = node->next;
    // Existing instances hold no pointer to the node; their callbacks sit in their own state
    // records.
    zel_free(node);
    return DXV_OK;
}

// On a miss *out is left untouched. A NULL out is allowed and turns the call into a plain test for
// presence.
int ZelDxv_FindDecoder(uint32_t fourcc, DxvDecoderEntry** out)
{
    uint32_t key = ZelDxv_UpperFourcc(fourcc);
    for (DxvDecoderEntry* node = dxv_registry_head; node != nullptr; node = node->next) {
        if (node->fourcc == key) {
            if (out != nullptr) *out = node;
            return DXV_OK;
        }
    }
    return DXV_ERR_NOT_REGISTERED;
}

// The checks run in a fixed order: an empty registry is reported before a NULL format. Past them,
// list and size go to the decoder unchecked, and its result is returned as it is.
int ZelDxv_GetSupportedOutputListPtr(const DxvInputFormat* format, uint32_t* list, uint32_t* size,
                                     uint32_t version)
{
    if (!dxv_version_ok(version)) return DXV_ERR_VERSION;
    if (dxv_registry_head == nullptr) return DXV_ERR_NOT_REGISTERED;
    if (format == nullptr) return DXV_ERR_UNSUPPORTED;
    DxvDecoderEntry* node = nullptr;
    if (ZelDxv_FindDecoder(format->fourcc, &node) != DXV_OK) return DXV_ERR_NOT_REGISTERED;
    if (node->query_outputs == nullptr) return DXV_ERR_UNSUPPORTED;
    return node->query_outputs(format, list, size);
}

// A rejected version or an unknown FourCC leaves *out as it was; an allocation or create failure
// sets it to NULL. On success the caller owns the instance and ends it with ZelDxv_DestroyXImage.
int ZelDxv_CreateXImage(XImage** out, uint32_t fourcc, uint32_t version)
{
    if (!dxv_version_ok(version)) return DXV_ERR_VERSION;
    if (out == nullptr) return DXV_ERR_NULL;
    DxvDecoderEntry* node = nullptr;
    if (ZelDxv_FindDecoder(fourcc, &node) != DXV_OK) return DXV_ERR_NOT_REGISTERED;
    XImage* image = static_cast<XImage*>(zel_calloc(1, sizeof(XImage)));
    if (image == nullptr) {
        *out = nullptr;
        return DXV_ERR_NO_MEMORY;
    }
    image->version = version;
    image->state = static_cast<XImageState*>(zel_calloc(1, sizeof(XImageState)));
    if (image->state == nullptr) {
        zel_free(image);
        *out = nullptr;
        return DXV_ERR_NO_MEMORY;
    }
    // The state record must exist before this call, because create installs its callbacks there.
    // During create, priv is still NULL, the FourCC is not stored and the valid bit is clear, so
    // functions that check the instance answer DXV_ERR_NOT_READY.
    image->priv = node->create != nullptr ? node->create(image) : nullptr;
    // A missing create function and one that returned NULL end here alike. The free callback is
    // not run on this path, so a create that fails has to release its own allocations first.
    if (image->priv == nullptr) {
        zel_free(image->state);
        zel_free(image);
        *out = nullptr;
        return DXV_ERR_NO_MEMORY;
    }
    image->state->fourcc = ZelDxv_UpperFourcc(fourcc);
    // Set last, once priv and the FourCC are in place, since this bit opens the instance to the
    // checked calls.
    image->state->flags |= DXV_XIMAGE_VALID;
    *out = image;
    return DXV_OK;
}

int ZelDxv_StartXImage(XImage* image, const uint8_t* data, const DxvInputFormat* format)
{
    int rc = dxv_check_image(image);
    if (rc != DXV_OK) return rc;
    XImageState* state = image->state;
    if (state->start == nullptr) return DXV_ERR_UNSUPPORTED;
    // Data and format are stored before the callback runs, so the decoder's start can read them
    // through the getters. A NULL format keeps the one stored earlier, and data_length is not
    // changed here.
    state->data = data;
    if (format != nullptr) state->format = *format;
    rc = state->start(image);
    if (rc == DXV_OK) state->run_flags |= DXV_XIMAGE_STARTED;
    return rc;
}

// Only the pointer is kept, so the buffer must stay alive while the decoder may read it. Nothing
// is decoded until ZelDxv_dxImage.
int ZelDxv_AlterXImageData(XImage* image, const uint8_t* data, uint32_t length)
{
    int rc = dxv_check_image(image);
    if (rc != DXV_OK) return rc;
    image->state->data = data;
    image->state->data_length = length;
    return DXV_OK;
}

int ZelDxv_dxImage(XImage* image, VScreen* output)
{
    int rc = dxv_check_image(image);
    if (rc != DXV_OK) return rc;
    XImageState* state = image->state;
    // The started and valid bits have the same value, 0x01, but live in different fields, so
    // run_flags has to be tested here and not flags.
    if ((state->run_flags & DXV_XIMAGE_STARTED) == 0 || state->decompress == nullptr)
        return DXV_ERR_NOT_READY;
    return state->decompress(image, output);
}

int ZelDxv_SetXImageOption(XImage* image, uint32_t option, uint32_t value)
{
    int rc = dxv_check_image(image);
    if (rc != DXV_OK) return rc;
    // Callers cannot tell a missing set_option from a NULL handle; that is the interface.
    if (image->state->set_option == nullptr) return DXV_ERR_NULL;
    // The callback's result is dropped: DXV_OK means that the option was handed over, not that the
    // decoder knew it.
    image->state->set_option(image, option, value);
    return DXV_OK;
}

int ZelDxv_SetXImageOutputFormat(XImage* image, DxvSurfaceType type)
{
    int rc = dxv_check_image(image);
    if (rc != DXV_OK) return rc;
    if (image->state->set_output_format == nullptr) return DXV_ERR_UNSUPPORTED;
    return image->state->set_output_format(image, type);
}

int ZelDxv_DestroyXImage(XImage* image)
{
    int rc = dxv_check_image(image);
    if (rc != DXV_OK) return rc;
    // Runs while the state record and priv are still intact, because the decoder needs them to
    // find what it owns. The framework does not release priv itself.
    if (image->state->free != nullptr) image->state->free(image);
    zel_free(image->state);
    image->state = nullptr;
    zel_free(image);
    return DXV_OK;
}

// Needs a valid instance, so it works from the start callback but not from create. Each out
// pointer may be NULL; width and height are those of the input format.
int ZelDxv_GetXImageInfo(XImage* image, int32_t* x, int32_t* y, int32_t* width, int32_t* height)
{
    int rc = dxv_check_image(image);
    if (rc != DXV_OK) return rc;
    const XImageState* state = image->state;
    if (x != nullptr) *x = state->x;
    if (y != nullptr) *y = state->y;
    if (width != nullptr) *width = state->format.width;
    if (height != nullptr) *height = state->format.height;
    return DXV_OK;
}

// Checks only the handle and state, not the valid bit. NULL can mean a missing instance or simply
// that no data is set.
const uint8_t* ZelDxv_GetXImageData(XImage* image)
{
    if (image == nullptr || image->state == nullptr) return nullptr;
    return image->state->data;
}

uint32_t ZelDxv_GetXImageDataLength(XImage* image)
{
    if (image == nullptr || image->state == nullptr) return 0;
    return image->state->data_length;
}

void* ZelDxv_GetXImagePrivate(XImage* image)
{
    return image != nullptr ? image->priv : nullptr;
}

// Returns the stored record itself, not a copy: writes through the pointer change the instance,
// and it is dangling once the instance is destroyed.
DxvInputFormat* ZelDxv_GetXImageFormat(XImage* image)
{
    if (image == nullptr || image->state == nullptr) return nullptr;
    return &image->state->format;
}

// The setters run inside the decoder's create, before the instance is valid, so they check
// nothing beyond the handle and its state record.
int ZelDxv_SetStartCallback(XImage* image, DxvStartFn fn)
{
    if (image != nullptr && image->state != nullptr) image->state->start = fn;
    return 0;
}

int ZelDxv_SetStopCallback(XImage* image, DxvStopFn fn)
{
    if (image != nullptr && image->state != nullptr) image->state->stop = fn;
    return 0;
}

int ZelDxv_SetFreeCallback(XImage* image, DxvFreeFn fn)
{
    if (image != nullptr && image->state != nullptr) image->state->free = fn;
    return 0;
}

int ZelDxv_SetDecompressCallback(XImage* image, DxvDecompressFn fn)
{
    if (image != nullptr && image->state != nullptr) image->state->decompress = fn;
    return 0;
}

int ZelDxv_SetOptionCallback(XImage* image, DxvSetOptionFn fn)
{
    if (image != nullptr && image->state != nullptr) image->state->set_option = fn;
    return 0;
}

// Both fields are replaced together, so passing NULL for one clears it.
int ZelDxv_SetParamCallbacks(XImage* image, DxvGetParamFn get_param, DxvSetParamFn set_param)
{
    if (image != nullptr && image->state != nullptr) {
        image->state->get_param = get_param;
        image->state->set_param = set_param;
    }
    return 0;
}

int ZelDxv_SetOutputFormatCallbacks(XImage* image, DxvGetOutputFormatFn get_output_format,
                                    DxvSetOutputFormatFn set_output_format)
{
    if (image != nullptr && image->state != nullptr) {
        image->state->get_output_format = get_output_format;
        image->state->set_output_format = set_output_format;
    }
    return 0;
}

// On any failure *out is not written, so the caller has to go by the result code.
int ZelDxv_CreateVScreen(VScreen** out, uint8_t* address, int32_t width, int32_t height,
                         int32_t pitch, uint32_t version)
{
    if (!dxv_version_ok(version)) return DXV_ERR_VERSION;
    if (out == nullptr) return DXV_ERR_NULL;
    VScreen* screen = static_cast<VScreen*>(zel_calloc(1, sizeof(VScreen)));
    if (screen == nullptr) return DXV_ERR_NO_MEMORY;
    screen->version = version;
    screen->address = address;
    screen->width = width;
    screen->height = height;
    screen->pitch = pitch;
    screen->clip_x = 0;
    screen->clip_y = 0;
    // The clip starts as the whole picture, reduced to 16 bits like every later clip value.
    screen->clip_width = dxv_low16(width);
    screen->clip_height = dxv_low16(height);
    screen->flags = DXV_VSCREEN_VALID | DXV_VSCREEN_ALLOCATED;
    *out = screen;
    return DXV_OK;
}

// Size, pitch and clip stay, so the new memory must suit the same layout.
int ZelDxv_AlterVScreenAddr(VScreen* screen, uint8_t* address)
{
    int rc = dxv_check_screen(screen);
    if (rc != DXV_OK) return rc;
    screen->address = address;
    return DXV_OK;
}

int ZelDxv_SetVScreenClip(VScreen* screen, int32_t x, int32_t y, int32_t width, int32_t height)
{
    int rc = dxv_check_screen(screen);
    if (rc != DXV_OK) return rc;
    // The sign is tested on the full 32-bit argument, before the reduction to 16 bits.
    if (x >= 0) screen->clip_x = dxv_low16(x);
    if (y >= 0) screen->clip_y = dxv_low16(y);
    if (width >= 0) screen->clip_width = dxv_low16(width);
    if (height >= 0) screen->clip_height = dxv_low16(height);
    return DXV_OK;
}

int ZelDxv_GetVScreenClip(VScreen* screen, int32_t* x, int32_t* y, int32_t* width, int32_t* height)
{
    int rc = dxv_check_screen(screen);
    if (rc != DXV_OK) return rc;
    if (x != nullptr) *x = screen->clip_x;
    if (y != nullptr) *y = screen->clip_y;
    if (width != nullptr) *width = screen->clip_width;
    if (height != nullptr) *height = screen->clip_height;
    return DXV_OK;
}

int ZelDxv_GetVScreenInfo(VScreen* screen, uint8_t** address, int32_t* width, int32_t* height,
                          int32_t* pitch)
{
    int rc = dxv_check_screen(screen);
    if (rc != DXV_OK) return rc;
    if (address != nullptr) *address = screen->address;
    if (width != nullptr) *width = screen->width;
    if (height != nullptr) *height = screen->height;
    if (pitch != nullptr) *pitch = screen->pitch;
    return DXV_OK;
}

// Does not require the valid bit, unlike the other screen calls. The pixel memory is left to the
// caller.
int ZelDxv_DestroyVScreen(VScreen* screen)
{
    if (screen == nullptr) return DXV_ERR_NULL;
    screen->address = nullptr;
    // Clears just the valid bit: 0x09 becomes 0x08, so the allocated bit survives for the next
    // test. A record without that bit is invalidated but not freed.
    screen->flags &= (uint8_t)~DXV_VSCREEN_VALID;
    if (screen->flags & DXV_VSCREEN_ALLOCATED) zel_free(screen);
    return DXV_OK;
}
