// Installable video decompressors: the calls the engine makes to find, open, query and
// drive a decompressor, over a table of installed codecs. A machine of ours has none
// installed; tests install codecs of their own, each a driver procedure that answers the
// messages below.
#pragma once

#include <cstddef>
#include <cstdint>

// Bitmap description of a compressed or decompressed picture (40 bytes). A negative
// biHeight is a picture stored top row first.
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

enum : uint32_t { BI_RGB = 0, BI_BITFIELDS = 3 };

#define VFW_FOURCC(a, b, c, d)                                                                     \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |     \
     ((uint32_t)(uint8_t)(d) << 24))

#define ICTYPE_VIDEO VFW_FOURCC('v', 'i', 'd', 'c')

// An open decompressor: an id into the layer's table, 0 for none.
typedef uint32_t HIC;

struct ICINFO {
    uint32_t dwSize;
    uint32_t fccType;
    uint32_t fccHandler;
    uint32_t dwFlags;
    uint32_t dwVersion;
    char szName[16];
    char szDescription[128];
};

enum : uint16_t { ICMODE_DECOMPRESS = 2 };

// Answers of a decompressor.
enum : int32_t {
    ICERR_OK = 0,
    ICERR_UNSUPPORTED = -1,
    ICERR_BADFORMAT = -2,
    ICERR_MEMORY = -3,
    ICERR_INTERNAL = -4,
    ICERR_BADFLAGS = -5,
    ICERR_BADPARAM = -6,
    ICERR_BADSIZE = -7,
    ICERR_ERROR = -100,
};

#define ICDECOMPRESS_HURRYUP 0x80000000u

// Messages. Query, begin and end take (input header, output header or NULL);
// ICM_DECOMPRESS takes (ICDECOMPRESS*, its size); the extended ones (ICDECOMPRESSEX*, its
// size). ICM_DRV_OPEN (mode, 0) and ICM_DRV_CLOSE (0, 0) frame the life of a handle; an
// answer other than 0 to ICM_DRV_OPEN refuses the open.
enum : uint32_t {
    ICM_DRV_OPEN = 0x0001,
    ICM_DRV_CLOSE = 0x0002,
    ICM_DECOMPRESS_QUERY = 0x4100,
    ICM_DECOMPRESS_BEGIN = 0x4101,
    ICM_DECOMPRESS = 0x4102,
    ICM_DECOMPRESS_END = 0x4103,
    ICM_DECOMPRESSEX_QUERY = 0x4110,
    ICM_DECOMPRESSEX_BEGIN = 0x4111,
    ICM_DECOMPRESSEX = 0x4112,
    ICM_DECOMPRESSEX_END = 0x4113,
};

struct ICDECOMPRESS {
    uint32_t dwFlags;
    BITMAPINFOHEADER* lpbiInput;
    const void* lpInput;
    BITMAPINFOHEADER* lpbiOutput;
    void* lpOutput;
    uint32_t ckid;
};

struct ICDECOMPRESSEX {
    uint32_t dwFlags;
    BITMAPINFOHEADER* lpbiSrc;
    const void* lpSrc;
    BITMAPINFOHEADER* lpbiDst;
    void* lpDst;
    int32_t xDst;
    int32_t yDst;
    int32_t dxDst;
    int32_t dyDst;
    int32_t xSrc;
    int32_t ySrc;
    int32_t dxSrc;
    int32_t dySrc;
};

// 1 and the description of installed codec number index of the type (in installation
// order), 0 when there is no such codec.
int ICInfo(uint32_t fcc_type, uint32_t index, ICINFO* info);

// Opens the first installed codec of the type (of that handler code, letter case aside,
// when fcc_handler is not 0) that answers 0 to ICM_DECOMPRESS_QUERY(in, out); 0 when none.
HIC ICLocate(uint32_t fcc_type, uint32_t fcc_handler, BITMAPINFOHEADER* in, BITMAPINFOHEADER* out,
             uint16_t mode);

// The codec's answer; ICERR_BADPARAM for a handle that is not open.
intptr_t ICSendMessage(HIC hic, uint32_t msg, uintptr_t param1, uintptr_t param2);

// Sends ICM_DECOMPRESS with a filled ICDECOMPRESS.
intptr_t ICDecompress(HIC hic, uint32_t flags, BITMAPINFOHEADER* in, const void* data,
                      BITMAPINFOHEADER* out, void* bits);

// Sends ICM_DRV_CLOSE and forgets the handle; ICERR_BADPARAM when it was not open.
intptr_t ICClose(HIC hic);

// An installed codec. The procedure is called with the codec's context, the handle the
// message is for, and the message; the layer holds no lock while it runs.
typedef intptr_t (*VfwDriverProc)(void* context, HIC hic, uint32_t msg, uintptr_t param1,
                                  uintptr_t param2);

struct VfwInstalledCodec {
    uint32_t fcc_type;
    uint32_t fcc_handler;
    const char* name; // copied; may be NULL
    VfwDriverProc proc;
    void* context;
};

// Test hooks. Install appends to the table (ICInfo order) and gives the codec's id (> 0),
// or -1 for a record without a procedure. Removing a codec leaves its open handles
// working until they are closed.
int win_vfw_install_codec(const VfwInstalledCodec* codec);
int win_vfw_remove_codec(int id);
void win_vfw_remove_all_codecs();
// Handles currently open, so that tests can see that every open was closed.
size_t win_vfw_open_handle_count();
