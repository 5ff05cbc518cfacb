// The read-ahead layer under the file reader: the container parser (HfbFile, the frame index
// and the key table) and the read-ahead buffer (HfbBuffer, stream handles, frame access).
// Single-threaded: everything runs on the thread that owns the reader instance.
#pragma once

#include <cstdint>
#include <vector>

#include "stream_plugin/avi_source/sal_source.h"

#define HFB_MAX_STREAMS 16

// Stream types, also the type argument of HFB_GetStreamArray (0 asks for all).
#define HFB_STREAM_OTHER 0
#define HFB_STREAM_AUDIO 1
#define HFB_STREAM_VIDEO 2

// Index entry flags.
#define HFB_ENTRY_LOADED 1
#define HFB_ENTRY_RELEASED 2
#define HFB_ENTRY_KEY 8

// Main header flags.
#define HFB_AVIF_HASINDEX 0x10
#define HFB_AVIF_INTERLEAVED 0x100
#define HFB_AVIF_ABSOLUTE_OFFSETS 0x10000

// Index kinds of HfbFile.
#define HFB_INDEX_KEY_INDEXED 4

// Parser error codes kept in the buffer's error code.
#define HFB_ERR_PARSING_FILE (-5)
#define HFB_ERR_LOADING_INDEX (-6)

// Fill sizes of HFB_Seek.
#define HFB_FILL_NONE (-3)
#define HFB_FILL_MOST (-2)
#define HFB_FILL_THREE_QUARTERS (-1)

// HFB_Fill request number that always fills.
#define HFB_FILL_ALWAYS (-2)

// Results of HFB_GetNextFrame.
#define HFB_FRAME_END (-1)
#define HFB_FRAME_NOT_LOADED (-2)
#define HFB_FRAME_RELEASED (-4)
#define HFB_FRAME_OUT_OF_RANGE (-5)
#define HFB_FRAME_BAD_HANDLE (-6)
#define HFB_FRAME_BAD_CHUNK (-7)

// Results of HFB_ReadData.
#define HFB_READ_BAD_ARGS (-1)
#define HFB_READ_SOURCE_ERROR (-2)
#define HFB_READ_END (-3)
#define HFB_READ_INCOMPLETE (-4)

struct HfbBuffer;
struct HfbFile;
struct HfbStreamHandle;

struct HfbMainHeader {
    uint32_t micro_sec_per_frame;
    uint32_t max_bytes_per_sec;
    uint32_t padding_granularity;
    uint32_t flags;
    uint32_t total_frames;
    uint32_t initial_frames;
    uint32_t streams;
    uint32_t suggested_buffer_size;
    uint32_t width;
    uint32_t height;
    uint32_t reserved[4]; // reserved[0] holds the data list's size once it was seen
};

struct HfbBitmapInfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bit_count;
    uint32_t compression;
    uint32_t size_image;
    int32_t x_pels_per_meter;
    int32_t y_pels_per_meter;
    uint32_t clr_used;
    uint32_t clr_important;
};

// The wave header with its extra bytes (PCM without extra size: extra_size 0).
struct HfbWaveFormat {
    uint16_t format_tag;
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec;
    uint16_t block_align;
    uint16_t bits_per_sample;
    uint16_t extra_size;
    std::vector<uint8_t> extra;
};

struct HfbStream {
    int32_t type;
    int32_t number;
    uint32_t start;
    uint32_t length;
    char name[24];
    HfbWaveFormat* format;      // audio streams
    HfbBitmapInfoHeader bitmap; // video streams
    HfbFile* file;
    HfbBuffer* buffer;
    int32_t first_entry;     // last entry consumed before the current position, -1 for none
    int64_t resume_position; // key-indexed files: where the stream's next chunk is searched
    uint32_t sample_size;
    uint32_t rate;
    uint32_t scale;
    HfbStreamHandle* handles;
    int32_t handle_count;
    int32_t handle_start;
    uint32_t fcc_type;
    uint32_t fcc_handler;
    std::vector<uint8_t> super_index; // copy of the "indx" body
    double start_time;                // ms
    uint32_t suggested_buffer_size;
    // Our own: its list holds no stream header that could be read; it keeps its number, so
    // that the streams after it keep theirs, and plays nothing (type 0).
    bool unreadable;
};

struct HfbFile {
    int32_t lNumStreams;
    SalSource* source;
    int32_t index_kind;
    HfbMainHeader main_header;
    int32_t first_audio;
    int32_t first_video;
    HfbBuffer* buffer;
    int64_t movi_base;
    int64_t last_length;
    int32_t stream_headers;
    HfbStream streams[HFB_MAX_STREAMS];
    uint32_t key_fourcc;
    int32_t key_length;
    uint8_t* key_bytes;
    int32_t opendml_index_bytes;
    // Our own bookkeeping.
    bool movi_seen;
    int64_t movi_data_start;      // source position after the data list's type
    int64_t source_size;          // -1 when the source cannot tell
    std::vector<uint8_t> scratch; // chunk bodies of the header walk
    int32_t strl_first;           // stream headers before the stream list being walked; -1 outside
};

struct HfbIndexEntry {
    int64_t offset; // the chunk header lies at movi base - 4 + offset
    uint32_t size;
    uint8_t stream;
    uint8_t flags;
};

struct HfbKeyEntry {
    int32_t frame;
    int64_t index; // index entry number; in key-indexed files the chunk's offset
    int16_t time;
};

struct HfbStreamHandle {
    int32_t type;
    HfbStream* stream;
    HfbStreamHandle* next;
    int32_t current_entry;
    int32_t position;
};

struct HfbBuffer {
    HfbFile* file;
    uint8_t* block;     // the index entries, then the data area
    int64_t total;      // bytes of the block
    int64_t head_limit; // a read never starts beyond it
    int64_t data_size;
    uint8_t* data_start;
    HfbIndexEntry* index;
    int32_t pointer_room;
    int32_t index_count;
    int32_t load_position;
    int32_t read_position;
    uint32_t largest_chunk;
    uint32_t default_step;
    int64_t tail;
    int64_t head;
    int64_t bytes_loaded;
    int32_t fill_counter;
    int64_t last_read;
    std::vector<HfbKeyEntry> key_table;
    int32_t video_frames;
    std::vector<uint8_t*> data_pointers;
    std::vector<uint8_t> raw_block;
    uint8_t key_index_header[5]; // flag, three field widths, time unit
    int64_t index_room;          // bytes reserved for index entries
    int64_t requested_size;
    int32_t error_code;
    // The source was moved by a direct read; the next step seeks back to the load position.
    bool source_moved;
    // A reader asked for a frame that was not loaded yet: the next step reads whatever fits.
    bool frame_wanted;
};

// Container parser.
HfbFile* HFB_OpenFile(const char* url, HfbBuffer* buffer, const SalStart* start);
void HFB_CloseFile(HfbFile* file);
HfbFile* HFB_GetFileInfo(HfbFile* file);
int HFB_IsInterleaved(HfbFile* file);
int HFB_GetRateScale(HfbStreamHandle* handle, uint32_t* rate, uint32_t* scale);
uint32_t HFB_GetSampleSize(HfbStreamHandle* handle);
int HFB_GetKeyHeader(HfbFile* file, uint32_t* fourcc, int32_t* length, uint8_t** bytes);
int HFB_GetLastErrorText(HfbBuffer* buffer, int* code, char* text, int size);
int HFB_IsKeyFrame(HfbBuffer* buffer, int frame);
int64_t HFB_GetKeyFrameIndex(HfbBuffer* buffer, int frame);

// Read-ahead buffer and stream handles.
HfbBuffer* HFB_CreateBuffer(int64_t requested_size, int32_t entries);
void HFB_DestroyBuffer(HfbBuffer* buffer);
HfbStreamHandle** HFB_GetStreamArray(HfbFile* file, int type, int* count);
void HFB_ReleaseStreamArray(HfbStreamHandle** handles, int count);
HfbStream* HFB_GetStreamInfo(HfbStreamHandle* handle);
int HFB_GetSuggestedBufferSize(HfbStreamHandle* handle);
int HFB_Seek(HfbBuffer* buffer, HfbFile* file, int frame, int fill);
int64_t HFB_Fill(HfbBuffer* buffer, int64_t step, int request);
int HFB_GetNextFrame(HfbStreamHandle* handle, uint8_t** data, int* size, int mode, int n);
int HFB_ReleaseFrame(HfbBuffer* buffer, int entry);
uint32_t HFB_GetFrameSize(HfbBuffer* buffer, int64_t entry);
int HFB_GetFrameFlags(HfbStreamHandle* handle, int by_entry, int number);
int HFB_GetFramesBuffered(HfbStreamHandle* handle);
int64_t HFB_GetFrameTime(HfbStreamHandle* handle, int entry);
int64_t HFB_GetFrameDuration(HfbStreamHandle* handle, int entry);
int HFB_FindKeyFrame(HfbStreamHandle* handle, int frame);
int HFB_GetStartTimes(HfbFile* file, double* audio_ms, double* video_ms);
int HFB_GetIndexTime(HfbFile* file, double* ms);
int HFB_ReadData(HfbStreamHandle* handle, uint8_t* dst, int* size, int direction, int n);
int HFB_ReadDataBlocking(HfbStreamHandle* handle, uint8_t* dst, int* size, int direction, int n);
int64_t HFB_PeekFrameWord(HfbBuffer* buffer, int key_frame);

// Used between the parser and the buffer.
int hfb_index_reserve(HfbBuffer* buffer, int64_t entries);
int hfb_key_table_lookup(HfbBuffer* buffer, int frame);
int64_t hfb_key_frame_offset(HfbBuffer* buffer, int frame);
int hfb_key_frame_time(HfbBuffer* buffer, int frame);
bool hfb_is_data_chunk_id(const uint8_t* id);
