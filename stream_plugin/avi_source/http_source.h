// HTTP source: reads a resource from a web server as if it were a local file. One GET, then
// the body arrives without waiting into a receive ring; bytes already read stay in the ring
// as history, so short seeks back or forward send no request, and longer ones ask again
// with a Range header. The source layer picks it for URLs that contain "http://".
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_socket.h"
#include "stream_plugin/avi_source/sal_source.h"

// Waits for the header and for data are bounded like the RTSP plugin's replies.
#define HTTP_SOURCE_DEFAULT_TIMEOUT_MS 10000u
#define HTTP_SOURCE_DEFAULT_RING_BYTES 0x80000
// The reply header is collected across receives up to this many bytes.
#define HTTP_SOURCE_HEADER_MAX 16384
#define HTTP_RING_FILL_PERCENT 75

// Receive ring. The free space just before the read position holds the history: bytes
// already read and not yet overwritten.
struct HttpRing {
    uint32_t read_position;
    uint32_t count; // bytes held
    uint32_t size;
    uint64_t consumed; // bytes read out in total
    uint8_t* data;
    uint32_t fill_percent;
    uint32_t wrapped; // 1 once the receive position has passed the ring's end
};

int http_ring_init(HttpRing* r, uint32_t size, uint32_t percent);
// -1 when n exceeds the free space.
int http_ring_write(HttpRing* r, const uint8_t* bytes, uint32_t n);
// Up to n bytes (a NULL destination drops them); the bytes stay behind as history.
uint32_t http_ring_read(HttpRing* r, uint8_t* dst, uint32_t n);
// -1 unless fewer than count bytes are skipped.
int http_ring_skip_forward(HttpRing* r, uint32_t n);
// -1 unless n bytes of history lie before the read position.
int http_ring_skip_back(HttpRing* r, uint32_t n);
void http_ring_free(HttpRing* r);

// Millisecond stopwatch on the multimedia timer.
struct ms_stopwatch {
    uint32_t start;
};
void ms_stopwatch_start(ms_stopwatch* w);
uint32_t ms_stopwatch_elapsed(const ms_stopwatch* w);

struct HttpSource {
    uint32_t tag;   // SAL_TAG_HTTP
    char* path_url; // the URL cut at its first '?'
    char* full_url; // the URL as opened, answered as the source's name
    SOCKET socket;
    int32_t error_code;
    char error_text[256];
    uint32_t timeout; // ms, from the "timeout" query key
    char header[HTTP_SOURCE_HEADER_MAX + 1];
    int32_t header_length;
    int32_t status;         // status code of the reply
    int64_t content_length; // of this reply's body
    int64_t position;       // resource offset of the next byte a read delivers
    HttpRing ring;
    int32_t ring_size;       // bytes, from the "buffer" query key (KiB)
    int64_t body_received;   // body bytes received on this connection
    int64_t skip;            // bytes still to drop: the server answered a Range with the whole body
    uint32_t last_data_ms;   // when bytes last arrived (or the ring was last at its target)
    int32_t failed;          // the connection broke: the bytes held stay readable, then reads fail
    int64_t body_offset;     // resource offset of this connection's first body byte
    int64_t discard;         // bytes of a resumed answer to drop: its server ignored the Range
    int32_t resumes;         // resumes in a row that brought no byte
    int32_t resuming;        // a resume is connecting: its failures keep the bytes held
    int64_t resource_length; // the whole resource's, once a reply told it; 0 before
    // A request in progress, driven step by step so that a resume never waits long inside a
    // read: connecting, then reading the reply header.
    int32_t stage;
    uint32_t stage_start_ms;
    int64_t stage_offset;
    bool stage_ranged;
    std::string stage_request;
    // When the open's first request began: its reply header and first fill share one time-out,
    // so a server that trickles a byte at a time cannot hold the open for ever.
    uint32_t open_start_ms;
};

// What the first fill must hold when the open's time-out ends it early; with less the
// server is too slow to play from.
#define HTTP_SOURCE_OPEN_MIN_BYTES 16384

// A body that breaks off is asked for again from its first byte not received, at most this
// many times in a row without a byte arriving.
#define HTTP_SOURCE_MAX_RESUMES 3

extern const SalKind http_source_kind;

// Opens url as a new source; with a start record the request asks for its offset onwards.
int yelt_open(const char* url, SalSource** out, const SalStart* start);
void yelt_close(SalSource* s);
// An open taken step by step, so that no call waits on the network for longer than it asks:
// start (0 or a source code), then step until 1 (the reply header is accepted and the first
// fill is in: the ring at its target or the whole body) or a negative code (the source is
// still to be closed). Handed over, the source is what the next yelt_open of the same URL on
// this thread answers, instead of a new connection.
int http_source_open_start(const char* url, SalSource** out);
int http_source_open_step(SalSource* s, uint32_t wait_ms);
void http_source_hand_over(SalSource* s);
// Bytes already received, up to n (0 at the end); -1 once nothing is left after an error.
int yelt_read(SalSource* s, void* dst, int n);
// Waits for n bytes; fewer only at the end of the resource; -1 on error or time-out.
int yelt_read_full(SalSource* s, void* dst, int n);
int64_t yelt_seek(SalSource* s, int64_t offset, int whence);
int64_t yelt_remaining(SalSource* s);
int yelt_get_url(SalSource* s, char* dst, int size);
int yelt_get_error(SalSource* s, int* code, char* dst, int size);
// Receives what the socket has into the ring (with wait: until it is at its fill target);
// the bytes received, or a negative code.
int yelt_fill(SalSource* s, bool wait, int want);
int http_source_set_error(HttpSource* h, int code, const char* detail);
// Checks the status of the reply header held in h->header and takes the body's length and
// where it starts (a server that ignored a Range sends the whole body). 0 or a source code.
int http_source_parse_header(HttpSource* h, int64_t offset, bool ranged);

// A valid reply of a form this source does not read is refused with
// SAL_ERR_PARSING_HTTP_HEADER and the form as its detail: what the server does ("sends the
// file in chunks (chunked transfer coding)"), found here in a source's error text; NULL for
// any other error.
const char* http_source_unsupported_form(const char* error_text);

// Splits a URL into host, port (80 by default) and the path after the host's '/', without
// the query. 0, or SAL_ERR_RESOLVING_HOSTNAME for a missing or unusable host or port.
int http_source_split_url(const char* url, char* host, int host_size, uint16_t* port, char* path,
                          int path_size);
