// The video decoder interface: a process-wide registry of video decoders keyed by FourCC,
// decoder instances (XImage) that a player creates per stream, and the output descriptions
// (VScreen) that name the memory a picture is drawn into. The framework owns the instance
// handle, its state record and the output description; a decoder owns the private record
// its create function returns and installs its callbacks through the setters below.
// The framework holds no lock and prints nothing.
#pragma once

#include <cstdint>

// Result codes. They are a set of their own: the same number means something else among
// the DXA codes and the core's codes.
enum : int {
    DXV_OK = 0,
    DXV_ERR_NOT_READY = -2,    // instance not valid or not started, or no decompress callback
    DXV_ERR_NULL = -3,         // NULL instance or output; also: no set_option callback
    DXV_ERR_NO_MEMORY = -5,    // allocation failed, or the decoder's create gave NULL
    DXV_ERR_DECODE = -6,       // decoders: frame not decodable, or no picture yet
    DXV_ERR_FORMAT = -7,       // decoders: output type not offered, or no converter for it
    DXV_ERR_VERSION = -9,      // interface word rejected
    DXV_ERR_UNSUPPORTED = -10, // callback missing, NULL input format, list of the wrong size
    DXV_ERR_DECODER = -11,     // decoder start or decompressor begin failed
    DXV_ERR_NO_STATE = -12,    // instance without state record, or callback without private record
    DXV_ERR_NOT_REGISTERED = -13, // registry empty, or no decoder for the FourCC
    DXV_ERR_DUPLICATE = -14,      // FourCC already registered
};

// Every caller of registration, unregistration, instance and output creation and of the
// supported-output query passes this word. Accepted: top byte 6, middle bytes 0.
#define DXV_INTERFACE_VERSION 0x06000004u

// A FourCC with its first character in the low byte: DXV_FOURCC('v','i','d','c').
#define DXV_FOURCC(a, b, c, d)                                                                     \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |     \
     ((uint32_t)(uint8_t)(d) << 24))

// Pixel format of decoded output: a FourCC for the YUV formats, the bit layout for RGB.
typedef uint32_t DxvSurfaceType;
enum : uint32_t {
    ZELDXV_NULL = 0,           // no type; ends every list of types
    ZELDXV_YV12 = 0x32315659u, // planar 4:2:0, Y then V then U
    ZELDXV_I420 = 0x30323449u, // planar 4:2:0, Y then U then V
    ZELDXV_YUY2 = 0x32595559u, // packed 4:2:2, Y0 U Y1 V
    ZELDXV_YVYU = 0x55595659u, // packed 4:2:2, Y0 V Y1 U
    ZELDXV_UYVY = 0x59565955u, // packed 4:2:2, U Y0 V Y1
    ZELDXV_RGB555 = 0x555u,
    ZELDXV_RGB565 = 0x565u,
    ZELDXV_RGB888 = 0x888u,
    ZELDXV_RGB8888 = 0x8888u,
};

// Option ids of ZelDxv_SetXImageOption; each decoder takes the ids it knows.
enum : uint32_t {
    DXV_OPT_VFW_HANDLER = 0,      // system-codec adapter: FourCC of the decompressor to use
    DXV_OPT_PP_LEVEL = 1,         // post-processing level
    DXV_OPT_FRAME_STATE = 2,      // a non-zero value replaces the frame state the output reads
    DXV_OPT_DECODER_INSTANCE = 4, // use the given decoder instance instead of an own one
    DXV_OPT_DEINTERLACE = 10,
    DXV_OPT_ADD_NOISE = 11, // 1 adds noise to the luma plane of every output picture
};

// The compressed stream, copied by value at start.
struct DxvInputFormat {
    uint32_t fourcc;
    int32_t width;
    int32_t height;
    uint32_t bit_count;
};

struct XImage;
struct VScreen;

typedef void* (*DxvCreateFn)(XImage* image);
typedef int (*DxvQueryOutputsFn)(const DxvInputFormat* format, uint32_t* list, uint32_t* size);

typedef int (*DxvStartFn)(XImage* image);
typedef int (*DxvStopFn)(XImage* image);
typedef int (*DxvFreeFn)(XImage* image);
typedef int (*DxvDecompressFn)(XImage* image, VScreen* output);
typedef int (*DxvSetOptionFn)(XImage* image, uint32_t option, uint32_t value);
typedef int (*DxvGetParamFn)(XImage* image, uint32_t* value);
typedef int (*DxvSetParamFn)(XImage* image, uint32_t value);
typedef int (*DxvGetOutputFormatFn)(XImage* image, uint32_t* type);
typedef int (*DxvSetOutputFormatFn)(XImage* image, DxvSurfaceType type);

// Registry node; the list is kept in registration order, which is search order.
struct DxvDecoderEntry {
    uint32_t fourcc; // upper-cased
    DxvCreateFn create;
    DxvQueryOutputsFn query_outputs; // may be NULL
    DxvDecoderEntry* next;
};

enum : uint8_t {
    DXV_XIMAGE_VALID = 0x01,   // XImageState.flags
    DXV_XIMAGE_STARTED = 0x01, // XImageState.run_flags
};

// The framework's part of an instance, zero-filled at creation.
struct XImageState {
    uint8_t flags;
    uint8_t run_flags;
    int32_t x; // origin of the picture within the output; always 0
    int32_t y;
    const uint8_t* data; // current compressed frame (may be NULL)
    DxvInputFormat format;
    uint32_t fourcc; // upper-cased key the instance was created for
    uint32_t data_length;
    DxvStartFn start;
    DxvStopFn stop;
    DxvFreeFn free;
    DxvDecompressFn decompress;
    DxvSetOptionFn set_option;
    DxvGetParamFn get_param;
    DxvSetParamFn set_param;
    DxvGetOutputFormatFn get_output_format;
    DxvSetOutputFormatFn set_output_format;
};

struct XImage {
    uint32_t version;
    XImageState* state;
    void* priv; // what the decoder's create returned
};

enum : uint8_t {
    DXV_VSCREEN_VALID = 0x01,
    DXV_VSCREEN_ALLOCATED = 0x08,
};

// Memory that one decoded picture is drawn into; row r starts at address + r x pitch.
// The clip fields hold signed 16-bit values.
struct VScreen {
    uint32_t version;
    uint8_t* address;
    int32_t width;
    int32_t height;
    int32_t pitch;
    int32_t clip_x;
    int32_t clip_y;
    int32_t clip_width;
    int32_t clip_height;
    uint8_t flags;
};

// Registry.
int ZelDxv_RegisterDecoder(DxvCreateFn create, DxvQueryOutputsFn query_outputs, uint32_t fourcc,
                           uint32_t version);
int ZelDxv_UnregisterDecoder(uint32_t fourcc, uint32_t version);
int ZelDxv_FindDecoder(uint32_t fourcc, DxvDecoderEntry** out);
uint32_t ZelDxv_UpperFourcc(uint32_t fourcc);
// Two calls: with list NULL the decoder stores the bytes the list needs in *size; with a
// list of that size it fills it. Returns the decoder's answer.
int ZelDxv_GetSupportedOutputListPtr(const DxvInputFormat* format, uint32_t* list, uint32_t* size,
                                     uint32_t version);

// Instances (players).
int ZelDxv_CreateXImage(XImage** out, uint32_t fourcc, uint32_t version);
int ZelDxv_StartXImage(XImage* image, const uint8_t* data, const DxvInputFormat* format);
int ZelDxv_AlterXImageData(XImage* image, const uint8_t* data, uint32_t length);
// Decodes the current frame and draws it into output; with output NULL decodes only. A
// decoder that has no picture yet answers DXV_OK and clears the output's address, so the
// caller can tell that its buffer was not drawn into.
int ZelDxv_dxImage(XImage* image, VScreen* output);
int ZelDxv_SetXImageOption(XImage* image, uint32_t option, uint32_t value);
int ZelDxv_SetXImageOutputFormat(XImage* image, DxvSurfaceType type);
int ZelDxv_DestroyXImage(XImage* image);

// Decoder side.
int ZelDxv_GetXImageInfo(XImage* image, int32_t* x, int32_t* y, int32_t* width, int32_t* height);
const uint8_t* ZelDxv_GetXImageData(XImage* image);
uint32_t ZelDxv_GetXImageDataLength(XImage* image);
void* ZelDxv_GetXImagePrivate(XImage* image);
DxvInputFormat* ZelDxv_GetXImageFormat(XImage* image);
int ZelDxv_SetStartCallback(XImage* image, DxvStartFn fn);
int ZelDxv_SetStopCallback(XImage* image, DxvStopFn fn);
int ZelDxv_SetFreeCallback(XImage* image, DxvFreeFn fn);
int ZelDxv_SetDecompressCallback(XImage* image, DxvDecompressFn fn);
int ZelDxv_SetOptionCallback(XImage* image, DxvSetOptionFn fn);
int ZelDxv_SetParamCallbacks(XImage* image, DxvGetParamFn get_param, DxvSetParamFn set_param);
int ZelDxv_SetOutputFormatCallbacks(XImage* image, DxvGetOutputFormatFn get_output_format,
                                    DxvSetOutputFormatFn set_output_format);

// Output descriptions.
int ZelDxv_CreateVScreen(VScreen** out, uint8_t* address, int32_t width, int32_t height,
                         int32_t pitch, uint32_t version);
int ZelDxv_AlterVScreenAddr(VScreen* screen, uint8_t* address);
// A negative argument keeps its field.
int ZelDxv_SetVScreenClip(VScreen* screen, int32_t x, int32_t y, int32_t width, int32_t height);
int ZelDxv_GetVScreenClip(VScreen* screen, int32_t* x, int32_t* y, int32_t* width, int32_t* height);
int ZelDxv_GetVScreenInfo(VScreen* screen, uint8_t** address, int32_t* width, int32_t* height,
                          int32_t* pitch);
int ZelDxv_DestroyVScreen(VScreen* screen);
