// The stream plugin for media files read from the local file system (and, through the same
// source layer, over HTTP): type "aviReader". Every request completes inside its call but an
// http:// open, which the updates complete (OPEN_CB) once its first bytes are in; each
// update moves the frames the read-ahead buffer has ready into one stream buffer per video
// and audio stream.
#pragma once

#include <cstdint>

#include "orvana/plugin_common.h"
#include "stream_plugin/avi_source/hfb.h"
#include "zel_util/zel_buffer.h"

// States of an instance.
#define AVIR_OPENED 0
#define AVIR_PLAYING 1
#define AVIR_BUFFERING 2
#define AVIR_PAUSED 3
#define AVIR_TRICK_PAUSED 4
#define AVIR_REWIND 5
#define AVIR_FAST_FORWARD 6
#define AVIR_STOPPED 7
#define AVIR_HFB_TOO_SMALL 8

// Positioning modes of aviReader_seek.
#define AVIR_SEEK_RANGE_ONLY 0
#define AVIR_SEEK_PLAY 2
#define AVIR_SEEK_REWIND 5
#define AVIR_SEEK_FAST_FORWARD 6

#define AVIR_DEFAULT_HFB_SIZE 0x400000u

struct AviStream {
    uint32_t rate;
    uint32_t scale;
    double fps;
    double duration;
    double frame_time;
    int32_t length;
    uint8_t ended;
    uint8_t pending;
    int32_t pending_index;
    uint8_t* pending_data;
    int32_t pending_size;
    uint32_t buf_bytes;
    uint32_t buf_ms;
    int32_t buf_index;
    int32_t last_result;
    int64_t next_ts;
    // Our own: a held frame copied out of a read-ahead buffer that was replaced.
    uint8_t* pending_copy;
    int32_t bad_chunks; // bad chunk headers in a row
    // Left out at set-up: its header gives it times or blocks no play can keep to. It gets no
    // stream buffer and its frames are dropped; why says so in words.
    uint8_t refused;
    char why[112];
    // Frames, or blocks, taken since the last positioning: where the stream ended, unblurred
    // by the timestamps' rounding.
    int64_t units_read;
};

struct AviReader {
    char* m_pFilename;
    HfbBuffer* hfb_buffer;
    HfbFile* hfb_file;
    double range_start;
    double range_end;
    double speed;
    int32_t trick_pos;
    int32_t trick_offset;
    zel_buffer* out_buffers;
    int32_t state;
    int32_t prev_state;
    ov_callback cb;
    void* cb_ctx;
    int32_t last_key_sent;
    uint32_t m_hfbBuffSize;
    uint32_t m_hfbFillSize;
    uint32_t m_vidBuffSize;
    uint32_t m_audBuffSize;
    uint32_t m_vidBuffMilli;
    uint32_t m_audBuffMilli;
    uint8_t m_noAudio;
    uint8_t m_keyFile;
    uint8_t warned_short; // the warning that the file ends before its header's length was given
    char open_error[160]; // a sentence on why the open failed, for the open's report
    int32_t stream_count;
    AviStream* streams;
    HfbStreamHandle** stream_handles;
    uint8_t interleaved_ok;
    uint8_t is_http;
    double video_delay_ms;
    double audio_delay_ms;
    uint8_t audio_discont;
    char* clip_info;
    uint32_t key_fourcc;
    int32_t key_len;
    uint8_t* key_bytes;
    uint32_t m_param_start_time;
    // Our own: the read-ahead buffer was replaced and has not been positioned since.
    uint8_t needs_position;
    // The buffering percentage last reported since the play; -1 for none yet.
    int32_t buffering_percent;
    // An http:// open under way: its source is connecting or taking its first fill.
    SalSource* opening;
    // The source failed for good: what was read plays out, then the play ends with
    // end_error, the sentence the core asks for as "end-error".
    uint8_t source_lost;
    char end_error[160];
    // The streams that open left out or could not read, as a warning for the first play.
    char warning[320];
    uint8_t warning_sent;
    double position_s; // the primary stream's position at the last positioning, in seconds
};

// How far buffering has come, in percent, as the RTSP source tells it: the least share of
// its target that a stream holds, below 100 while a stream has fewer than the 8 entries it
// needs (in key-file mode the first stream's entries of those 8).
int aviReader_buffering_percent(AviReader* r);
// The progress text "(N%)" as an information callback: the play's first report and the
// update's later ones must read alike.
void avir_send_progress(ov_callback cb, void* ctx, int percent);

// The descriptor: "aviReader|file&aviReader|http&|file" and the twelve slots.
const ov_stream_plugin* aviReader_get_plugin(void);

int aviReader_open(const char* url, const char* options, ov_callback cb, void* ctx, int loglevel,
                   void** instance_out);
int aviReader_close(void* instance, ov_callback cb, void* ctx);
int aviReader_stop(void* instance, ov_callback cb, void* ctx);
int aviReader_play(void* instance, playinfo* info, ov_callback cb, void* ctx);
int aviReader_pause(void* instance, ov_callback cb, void* ctx);
int aviReader_ff(void* instance, playinfo* info, ov_callback cb, void* ctx);
int aviReader_rew(void* instance, playinfo* info, ov_callback cb, void* ctx);
int aviReader_update(void* instance);
char* aviReader_get_data_format(void* instance);
int aviReader_get_output_buffers(void* instance, zel_buffer** out);
int aviReader_get_param(void* instance, const char* name, void* value, int* size);
int aviReader_set_param(void* instance, const char* name, const void* value, int size);

// Shared by the plugin's parts.
// The primary and the first audio stream skip the streams that open left out.
int aviReader_primary_stream(AviReader* r);
int aviReader_first_audio_stream(AviReader* r);
int aviReader_stream_type(AviReader* r, int i);
int aviReader_seek(AviReader* r, double start, double end, int mode);
int playInit(AviReader* r, playinfo* info, int mode);
void aviReader_set_state(AviReader* r, int state);
int aviReader_open_file(AviReader* r);
// The http:// open taken one slice further; 0 while it is under way, else its result
// (reported with OPEN_CB).
int aviReader_continue_open(AviReader* r);
// The result an open gives for a source or parser code, and the kind of failure for the log.
int aviReader_open_result(int code, const char** kind);
void aviReader_release_hfb(AviReader* r);
int aviReader_reserve_entry(AviReader* r, int stream, int data_size, zel_buffer_entry* e);
int aviReader_store_marker(AviReader* r, int stream, uint8_t info, int64_t timestamp);
int aviReader_clear_buffers(AviReader* r);
int aviReader_SeekKeyFrame(AviReader* r);
int aviReader_next_key_frame(AviReader* r, int pos);
int aviReader_read_blocking(AviReader* r);
int aviReader_all_streams_blocked(AviReader* r);
int aviReader_all_buffers_empty(AviReader* r);
// Times and timestamps made from a file's rates, held within +-AVIR_TIME_LIMIT (NaN gives 0):
// a file may claim rates that put them beyond int64_t.
#define AVIR_TIME_LIMIT (INT64_C(1) << 61)
int64_t aviReader_clamp_time(double value);
int64_t aviReader_add_time(int64_t time, double add);

// The module's log level and printers (errors from 1, information from 2).
void aviReader_set_loglevel(int level);
int aviReader_get_loglevel(void);
void avir_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void avir_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
