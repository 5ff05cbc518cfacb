// Installable audio codecs: the calls the engine makes to walk the codec drivers, read
// their format tags and convert a stream through one of them, over a table of installed
// drivers. A machine of ours has none installed; tests install drivers of their own, each a
// driver procedure that answers the messages below.
#pragma once

#include <cstddef>
#include <cstdint>

// Wave formats are laid out as in files: 18 bytes, followed directly by cbSize extra bytes.
#pragma pack(push, 1)
struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

struct MPEGLAYER3WAVEFORMAT {
    WAVEFORMATEX wfx;
    uint16_t wID;
    uint32_t fdwFlags;
    uint16_t nBlockSize;
    uint16_t nFramesPerBlock;
    uint16_t nCodecDelay;
};
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18, "wave format layout");
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30, "layer-3 wave format layout");

enum : uint16_t {
    WAVE_FORMAT_PCM = 1,
    WAVE_FORMAT_MPEGLAYER3 = 0x55,
    MPEGLAYER3_ID_MPEG = 1,
};

typedef uint32_t MMRESULT;
enum : MMRESULT {
    MMSYSERR_NOERROR = 0,
    MMSYSERR_ERROR = 1,
    MMSYSERR_INVALHANDLE = 5,
    MMSYSERR_NOTSUPPORTED = 8,
    MMSYSERR_NOMEM = 7,
    MMSYSERR_INVALFLAG = 10,
    MMSYSERR_INVALPARAM = 11,
    ACMERR_NOTPOSSIBLE = 512,
    ACMERR_BUSY = 513,
    ACMERR_UNPREPARED = 514,
};

// Ids into the layer's tables; 0 is none.
typedef uint32_t HACMDRIVERID;
typedef uint32_t HACMDRIVER;
typedef uint32_t HACMSTREAM;

enum : uint32_t {
    ACMDRIVERDETAILS_SUPPORTF_CODEC = 0x00000001u,
    ACMDRIVERDETAILS_SUPPORTF_DISABLED = 0x80000000u,
    ACM_FORMATTAGDETAILSF_INDEX = 0x00000000u,
    ACM_FORMATTAGDETAILSF_FORMATTAG = 0x00000001u,
    ACM_STREAMOPENF_QUERY = 0x00000001u,
    ACM_STREAMOPENF_NONREALTIME = 0x00000004u,
    ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004u,
    ACMSTREAMHEADER_STATUSF_DONE = 0x00010000u,
    ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000u,
};

struct ACMDRIVERDETAILSA {
    uint32_t cbStruct;
    uint32_t fccType;
    uint32_t fccComp;
    uint16_t wMid;
    uint16_t wPid;
    uint32_t vdwACM;
    uint32_t vdwDriver;
    uint32_t fdwSupport;
    uint32_t cFormatTags;
    uint32_t cFilterTags;
    char szShortName[32];
    char szLongName[128];
};

struct ACMFORMATTAGDETAILSA {
    uint32_t cbStruct;
    uint32_t dwFormatTagIndex;
    uint32_t dwFormatTag;
    uint32_t cbFormatSize;
    uint32_t fdwSupport;
    uint32_t cStandardFormats;
    char szFormatTag[48];
};

struct ACMSTREAMHEADER {
    uint32_t cbStruct;
    uint32_t fdwStatus;
    uintptr_t dwUser;
    uint8_t* pbSrc;
    uint32_t cbSrcLength;
    uint32_t cbSrcLengthUsed;
    uintptr_t dwSrcUser;
    uint8_t* pbDst;
    uint32_t cbDstLength;
    uint32_t cbDstLengthUsed;
    uintptr_t dwDstUser;
    uintptr_t dwReservedDriver[10];
};

// The walk's callback: TRUE (non-zero) to go on.
typedef int (*ACMDRIVERENUMCB)(HACMDRIVERID id, uintptr_t instance, uint32_t support);

// Calls fn for every installed driver, disabled ones included, with its support flags.
MMRESULT acmDriverEnum(ACMDRIVERENUMCB fn, uintptr_t instance, uint32_t flags);
MMRESULT acmDriverDetailsA(HACMDRIVERID id, ACMDRIVERDETAILSA* details, uint32_t flags);
MMRESULT acmDriverOpen(HACMDRIVER* out, HACMDRIVERID id, uint32_t open_flags);
MMRESULT acmDriverClose(HACMDRIVER had, uint32_t flags);
MMRESULT acmFormatTagDetailsA(HACMDRIVER had, ACMFORMATTAGDETAILSA* details, uint32_t flags);
// With had 0 the first enabled codec driver that accepts the conversion is used. The
// formats are copied. The filter, callback and instance must be NULL/0.
MMRESULT acmStreamOpen(HACMSTREAM* out, HACMDRIVER had, const WAVEFORMATEX* src,
                       const WAVEFORMATEX* dst, const void* filter, uintptr_t callback,
                       uintptr_t instance, uint32_t flags);
MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* header, uint32_t flags);
MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* header, uint32_t flags);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* header, uint32_t flags);
MMRESULT acmStreamClose(HACMSTREAM has, uint32_t flags);

// What a driver procedure sees of one stream: the copied formats, stable until the close.
struct AcmDriverStream {
    HACMSTREAM id;
    const WAVEFORMATEX* src; // followed by its cbSize extra bytes
    const WAVEFORMATEX* dst;
    uint32_t open_flags;
    uint32_t convert_flags; // those of the acmStreamConvert call being answered
    void* driver_data;      // the driver's own, NULL at open
};

// Driver messages and their parameters. The answer is an MMRESULT.
enum : uint32_t {
    ACMDM_DRIVER_OPEN = 1,       // (0, 0); not 0 refuses acmDriverOpen
    ACMDM_DRIVER_CLOSE = 2,      // (0, 0)
    ACMDM_DRIVER_DETAILS = 3,    // (ACMDRIVERDETAILSA*, 0): fill it
    ACMDM_FORMATTAG_DETAILS = 4, // (ACMFORMATTAGDETAILSA*, flags): fill it
    ACMDM_STREAM_OPEN =
        5, // (AcmDriverStream*, 0); ACMERR_NOTPOSSIBLE for a conversion it cannot do
    ACMDM_STREAM_CLOSE = 6,     // (AcmDriverStream*, 0)
    ACMDM_STREAM_PREPARE = 7,   // (AcmDriverStream*, ACMSTREAMHEADER*)
    ACMDM_STREAM_UNPREPARE = 8, // (AcmDriverStream*, ACMSTREAMHEADER*)
    ACMDM_STREAM_CONVERT = 9,   // (AcmDriverStream*, ACMSTREAMHEADER*); flags in convert_flags
};

typedef MMRESULT (*AcmDriverProc)(void* context, uint32_t msg, uintptr_t param1, uintptr_t param2);

struct AcmInstalledDriver {
    uint32_t support; // ACMDRIVERDETAILS_SUPPORTF_* as reported to the walk
    AcmDriverProc proc;
    void* context;
};

// Test hooks. Install appends (walk order) and gives the driver's id (> 0), or -1 for a
// record without a procedure.
int win_acm_install_driver(const AcmInstalledDriver* driver);
int win_acm_remove_driver(int id);
void win_acm_remove_all_drivers();

// Makes the nth coming call (1 = the next one) of a layer function fail with result,
// before it reaches any driver; 0 for nth clears it.
enum WinAcmCall {
    WIN_ACM_DRIVER_ENUM = 0,
    WIN_ACM_DRIVER_DETAILS,
    WIN_ACM_DRIVER_OPEN,
    WIN_ACM_FORMAT_TAG_DETAILS,
    WIN_ACM_STREAM_OPEN,
    WIN_ACM_STREAM_PREPARE,
    WIN_ACM_STREAM_CONVERT,
    WIN_ACM_STREAM_UNPREPARE,
    WIN_ACM_STREAM_CLOSE,
    WIN_ACM_CALL_COUNT,
};
void win_acm_fail_call(WinAcmCall call, uint32_t nth, MMRESULT result);

// Streams and driver handles currently open.
size_t win_acm_open_stream_count();
size_t win_acm_open_driver_count();
